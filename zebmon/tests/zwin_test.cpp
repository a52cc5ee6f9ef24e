// The window layer's behaviour on Qt's offscreen platform: handles, message maps, sending and
// posting, self-deleting windows, dialog keys and close box, notifications, timers, hooks, the
// frame's menus and status bar, the profile, documents and the dump.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QTreeWidget>

#include <regex>

#include <sys/stat.h>

#include "resource.h"
#include "zwin_internal.h"
#include "zwtest.h"

// Drives the window layer from both of its sides, through its own calls on windows and controls
// and through Qt events and signals that stand for the user, and checks what comes back. Dialog
// templates built in memory are registered once for the suite, and the dialogs made from them have
// handlers that append a short text to a shared log. Tests clear that log, act, and compare it as
// a whole sequence, so an extra, missing or reordered notification fails. Posted work runs when
// pending events are processed, which lets a test look at the state before and after delivery.
// Document, view and frame classes tied to one application object cover menus, command routing,
// files and the profile.
ZWTEST_ENVIRONMENT();

namespace {

constexpr UINT kTestDlg = 9001;
constexpr UINT WM_TEST = WM_USER + 1;
// These ids tie the template's items to the message map entries and to the GetDlgItem calls, so an
// item, its handlers and the tests must keep using the same constant.
constexpr int kEdit = 1001, kCheck = 1002, kGo = 1003, kList = 1004, kPick = 1005, kEntry = 1006, kRows = 1007;

// Shared by the handlers and the tests. Being global, it can still be written from a destructor
// and read after the dialog object is gone.
std::vector<std::string> g_log;

// A tree handle is the address of the Qt item, so this cast holds only while the item lives. Use
// it for items still in the tree, not for one already deleted.
QTreeWidgetItem *item_from(HTREEITEM h) { return reinterpret_cast<QTreeWidgetItem *>(h); }

// Builds the template in dialog units. The dump test expects the OK button's 140,10,50,14 to
// become 210,16,75,23 pixels: x and width times 1.5, y and height times 1.625, rounded. Moving
// that item or changing the font may break those numbers.
zres::Dialog test_dialog() {
  zres::Dialog d;
  d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
  d.cx = 200;
  d.cy = 100;
  d.caption = "Test";
  d.point_size = 8;
  d.face = "MS Sans Serif";
  // Adds WS_CHILD but not WS_VISIBLE, so each call decides whether its control shows. The atom
  // picks the control class: 0x80 is a button, 0x81 an edit, 0x83 a list box and 0x85 a combo box.
  auto item = [&](uint16_t atom, const char *text, int id, int x, int y, int cx, int cy, uint32_t style) {
    zres::DialogItem i;
    i.class_atom = atom;
    i.text = text;
    i.id = static_cast<uint16_t>(id);
    i.x = static_cast<int16_t>(x);
    i.y = static_cast<int16_t>(y);
    i.cx = static_cast<int16_t>(cx);
    i.cy = static_cast<int16_t>(cy);
    i.style = WS_CHILD | style;
    d.items.push_back(i);
  };
  item(0x81, "", kEdit, 10, 10, 80, 12, WS_VISIBLE | WS_TABSTOP);
  item(0x80, "Check", kCheck, 10, 30, 80, 10, WS_VISIBLE | BS_AUTOCHECKBOX);
  // Leaving out WS_VISIBLE is deliberate: the Enter case and the dump both depend on a default
  // button that is enabled but not shown.
  item(0x80, "OK", IDOK, 140, 10, 50, 14, BS_DEFPUSHBUTTON);  // hidden default button
  item(0x80, "Cancel", IDCANCEL, 140, 30, 50, 14, WS_VISIBLE);
  item(0x80, "Go", kGo, 140, 50, 50, 14, WS_VISIBLE);
  item(0x83, "", kList, 10, 45, 60, 40, WS_VISIBLE | LBS_SORT | LBS_NOTIFY);
  // Sorted and without an edit field, while the next combo is unsorted and has one. The pair lets
  // one test compare the two orders and reach CBN_EDITCHANGE.
  item(0x85, "", kPick, 75, 45, 60, 50, WS_VISIBLE | CBS_DROPDOWNLIST | CBS_SORT);
  item(0x85, "", kEntry, 75, 65, 60, 50, WS_VISIBLE | CBS_DROPDOWN);
  // The report list is chosen by class name and not by atom, so it can't go through the lambda and
  // is filled in by hand.
  zres::DialogItem rows;
  rows.class_name = "SysListView32";
  rows.id = kRows;
  rows.x = 10;
  rows.y = 90;
  rows.cx = 180;
  rows.cy = 60;
  rows.style = WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SORTASCENDING | LVS_SINGLESEL | LVS_EDITLABELS;
  d.items.push_back(rows);
  // The report list ends at 90 + 60 = 150, below the height of 100 set at the top, so the dialog
  // is made taller to hold it.
  d.cy = 160;
  return d;
}

constexpr UINT kTreeDlg = 9002;
constexpr int kTree = 1010;

zres::Dialog tree_dialog() {
  zres::Dialog d;
  d.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
  d.cx = 200;
  d.cy = 150;
  d.caption = "Tree";
  zres::DialogItem t;
  t.class_name = "SysTreeView32";
  t.id = kTree;
  t.x = 5;
  t.y = 5;
  t.cx = 190;
  t.cy = 140;
  t.style = WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT;
  d.items.push_back(t);
  return d;
}

class TreeDlg : public CDialog {
 public:
  TreeDlg() : CDialog(kTreeDlg) {}
  // Logs the action, the expanded bit alone and the item's data. Masking the state keeps other
  // state bits, such as selection, from changing the logged text.
  void OnExpanded(NMHDR *h, LRESULT *) {
    auto *nm = reinterpret_cast<NMTREEVIEW *>(h);
    g_log.push_back("expanded " + std::to_string(nm->action) + " state " + std::to_string(nm->itemNew.state & TVIS_EXPANDED) +
                    " data " + std::to_string(nm->itemNew.lParam));
  }
  void OnDbl(NMHDR *, LRESULT *) { g_log.push_back("dblclk"); }
  void OnRight(NMHDR *, LRESULT *) { g_log.push_back("rclick"); }

 protected:
  DECLARE_MESSAGE_MAP()
};
// Entries match on both the notification code and the control id, so the same codes from a control
// with another id would not reach these handlers.
BEGIN_MESSAGE_MAP(TreeDlg, CDialog)
  ON_NOTIFY(TVN_ITEMEXPANDED, kTree, OnExpanded)
  ON_NOTIFY(NM_DBLCLK, kTree, OnDbl)
  ON_NOTIFY(NM_RCLICK, kTree, OnRight)
END_MESSAGE_MAP()

class TestDlg : public CDialog {
 public:
  // Pass true only for an object made with new: PostNcDestroy then deletes it when its window
  // goes. A dialog on the stack must keep the default false, or it would be destroyed twice.
  explicit TestDlg(bool self_delete = false) : CDialog(kTestDlg), self_delete_(self_delete) {}
  // Logging here lets a test prove that a self-deleting dialog was freed, and how many times. For
  // a dialog on the stack the entry comes only after the test body, and the next SetUp clears it.
  ~TestDlg() override { g_log.push_back("deleted"); }
  bool self_delete_;
  CString text_;
  int check_ = 0;
  int timer_count_ = 0;
  bool veto_ = false, accept_ = false;  // answers to LVN_ITEMCHANGING and LVN_ENDLABELEDIT
  bool take_keys_ = false;              // the answer to LVN_KEYDOWN

 protected:
  // Logs before the base call, which fills the controls from the members. With text_ left empty no
  // "change" follows, so tests that compare the whole log after Create see "init" alone; a
  // non-empty text_ adds "change".
  BOOL OnInitDialog() override {
    g_log.push_back("init");
    return CDialog::OnInitDialog();
  }
  // One routine serves both directions: creating the dialog copies the members into the controls,
  // and UpdateData(TRUE) copies the controls back into the members.
  void DoDataExchange(CDataExchange *dx) override {
    DDX_Text(dx, kEdit, text_);
    DDX_Check(dx, kCheck, check_);
  }
  // The base call does the real work of hiding a modeless dialog or ending a modal one; the entry
  // is written first so that it precedes whatever that causes.
  void OnOK() override {
    g_log.push_back("ok");
    CDialog::OnOK();
  }
  void OnCancel() override {
    g_log.push_back("cancel");
    CDialog::OnCancel();
  }
  // With self_delete_ set, DestroyWindow ends in PostNcDestroy and frees this object, so the log
  // entry comes first and nothing after the call may touch a member.
  void OnGo() {
    g_log.push_back("go");
    if (self_delete_) DestroyWindow();
  }
  void OnEditChange() { g_log.push_back("change"); }
  void OnListSel() { g_log.push_back("list selchange"); }
  void OnListDbl() { g_log.push_back("list dblclk"); }
  void OnPickDrop() { g_log.push_back("pick dropdown"); }
  void OnPickOk() { g_log.push_back("pick selendok"); }
  void OnPickSel() { g_log.push_back("pick selchange"); }
  void OnEntryEdit() { g_log.push_back("entry editchange"); }
  // A result of 1 refuses the change. The numbers are row, changed fields and new state: "0 1 0"
  // is row 0 with its text (LVIF_TEXT is 1) changing, "1 8 2" is row 1 with its state (LVIF_STATE
  // is 8) becoming selected (LVIS_SELECTED is 2).
  void OnRowChanging(NMHDR *h, LRESULT *result) {
    auto *nm = reinterpret_cast<NMLISTVIEW *>(h);
    g_log.push_back("changing " + std::to_string(nm->iItem) + " " + std::to_string(nm->uChanged) + " " + std::to_string(nm->uNewState));
    *result = veto_ ? 1 : 0;
  }
  // Comes after a change that was let through. A vetoed change leaves "changing" in the log with
  // no "changed" behind it.
  void OnRowChanged(NMHDR *h, LRESULT *) {
    auto *nm = reinterpret_cast<NMLISTVIEW *>(h);
    g_log.push_back("changed " + std::to_string(nm->iItem) + " " + std::to_string(nm->uChanged) + " " + std::to_string(nm->uNewState));
  }
  // A null text means the edit was abandoned, and must be tested before it is made into a string.
  // A result of 1 accepts the new label, 0 keeps the old one.
  void OnRowEdited(NMHDR *h, LRESULT *result) {
    auto *di = reinterpret_cast<LV_DISPINFO *>(h);
    g_log.push_back(std::string("endedit ") + (di->item.pszText ? di->item.pszText : "(none)"));
    *result = accept_ ? 1 : 0;
  }
  // Logs the virtual key and the character it gives. The blank key state means no Shift, so the
  // character is the unshifted one. A key without a character logs "-", which is also what the
  // real minus key logs, told apart by its code 189.
  void OnRowKey(NMHDR *h, LRESULT *result) {
    *result = take_keys_ ? 1 : 0;
    auto *k = reinterpret_cast<NMLVKEYDOWN *>(h);
    BYTE state[256] = {};
    WORD c = 0;
    int n = ToAscii(k->wVKey, 0, state, &c, 0);
    g_log.push_back("key " + std::to_string(k->wVKey) + " " + (n ? std::string(1, static_cast<char>(c)) : std::string("-")));
  }
  // The added 100 makes the reply recognisable: sending 4 returns 104, while a send to a window
  // that is gone returns 0.
  LRESULT OnTest(WPARAM wp, LPARAM) {
    g_log.push_back("test " + std::to_string(wp));
    return static_cast<LRESULT>(wp) + 100;
  }
  void OnTimer(UINT id) override {
    ++timer_count_;
    g_log.push_back("timer " + std::to_string(id));
  }
  // Runs as the window's last step, when the handle is already finished with, which is why the
  // object may free itself here. A dialog on the stack passes through unchanged.
  void PostNcDestroy() override {
    if (self_delete_) delete this;
  }
  DECLARE_MESSAGE_MAP()
};

// The control id matters in the ON_CONTROL entries: LBN_SELCHANGE and CBN_SELCHANGE have the same
// number, so only kList and kPick tell the two handlers apart.
BEGIN_MESSAGE_MAP(TestDlg, CDialog)
  ON_BN_CLICKED(kGo, OnGo)
  ON_EN_CHANGE(kEdit, OnEditChange)
  ON_CONTROL(LBN_SELCHANGE, kList, OnListSel)
  ON_CONTROL(LBN_DBLCLK, kList, OnListDbl)
  ON_CONTROL(CBN_DROPDOWN, kPick, OnPickDrop)
  ON_CONTROL(CBN_SELENDOK, kPick, OnPickOk)
  ON_CONTROL(CBN_SELCHANGE, kPick, OnPickSel)
  ON_CONTROL(CBN_EDITCHANGE, kEntry, OnEntryEdit)
  ON_NOTIFY(LVN_ITEMCHANGING, kRows, OnRowChanging)
  ON_NOTIFY(LVN_ITEMCHANGED, kRows, OnRowChanged)
  ON_NOTIFY(LVN_ENDLABELEDIT, kRows, OnRowEdited)
  ON_NOTIFY(LVN_KEYDOWN, kRows, OnRowKey)
  ON_MESSAGE(WM_TEST, OnTest)
  ON_WM_TIMER()
END_MESSAGE_MAP()

// A document, view and frame shaped like the program's.
class TestDoc : public CDocument {
  // The document template is given RUNTIME_CLASS(TestDoc) and makes the object from that, so the
  // class needs this macro and its IMPLEMENT partner below.
  DECLARE_DYNCREATE(TestDoc)
 public:
  ~TestDoc() override { g_log.push_back("doc deleted"); }
  // Holds both the content of a saved file and the state behind the Auto Connect check mark.
  LONG value_ = 0;
  // Reads and writes the same single LONG, so a file is exactly four bytes. Another field here
  // would change the length that the document file test accepts.
  void Serialize(CArchive &ar) override {
    if (ar.IsStoring()) ar << value_;
    else ar >> value_;
  }
  // Only the value 1 counts as on. The command below follows the same rule: 1 becomes 0, and
  // anything else, not just 0, becomes 1.
  void OnUpdateAuto(CCmdUI *ui) { ui->SetCheck(value_ == 1); }
  void OnAuto() { value_ = value_ == 1 ? 0 : 1; }

 protected:
  DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(TestDoc, CDocument)
BEGIN_MESSAGE_MAP(TestDoc, CDocument)
  ON_UPDATE_COMMAND_UI(ID_CONNECTION_AUTOCONNECT, OnUpdateAuto)
  ON_COMMAND(ID_CONNECTION_AUTOCONNECT, OnAuto)
END_MESSAGE_MAP()

class TestView : public CTreeView {
  DECLARE_DYNCREATE(TestView)
 public:
  void OnConnect() { g_log.push_back("view connect"); }
  // Reached by reflection: the tree's notification, which is meant for its parent, is handed back
  // to the view itself.
  void OnExpanded(NMHDR *, LRESULT *) { g_log.push_back("view expanded"); }
  // Logs the point and the key flags. A left press at 12,34 with Shift held gives "lbutton 12,34
  // keys 5", which is MK_LBUTTON (1) plus MK_SHIFT (4).
  void OnLButtonDown(UINT keys, CPoint pt) {
    g_log.push_back("lbutton " + std::to_string(pt.x) + "," + std::to_string(pt.y) + " keys " + std::to_string(keys));
  }

 protected:
  DECLARE_MESSAGE_MAP()
};
// The view has a command handler for Connect but no update handler. The handler alone is enough
// for the menu to show the item enabled.
IMPLEMENT_DYNCREATE(TestView, CTreeView)
BEGIN_MESSAGE_MAP(TestView, CTreeView)
  ON_COMMAND(ID_CONNECTION_CONNECT, OnConnect)
  ON_NOTIFY_REFLECT(TVN_ITEMEXPANDED, OnExpanded)
  ON_WM_LBUTTONDOWN()
END_MESSAGE_MAP()

class TestFrame : public CFrameWnd {
  DECLARE_DYNCREATE(TestFrame)
 protected:
  CStatusBar bar_;
  // The base class goes first, then the bar, then its panes, since the bar is a child of this
  // frame and the panes belong to the bar. Returning -1 at any step reports that creation failed.
  int OnCreate(LPCREATESTRUCT cs) {
    // The separator comes first and makes pane 0, where menu prompts and "Ready" appear. The count
    // of 4 passed to SetIndicators must match this array.
    static const UINT ind[] = {ID_SEPARATOR, ID_INDICATOR_CAPS, ID_INDICATOR_NUM, ID_INDICATOR_SCRL};
    if (CFrameWnd::OnCreate(cs) == -1) return -1;
    if (!bar_.Create(this) || !bar_.SetIndicators(ind, 4)) return -1;
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(TestFrame, CFrameWnd)
BEGIN_MESSAGE_MAP(TestFrame, CFrameWnd)
  ON_WM_CREATE()
END_MESSAGE_MAP()

class TestApp : public CWinApp {
 public:
  TestApp() : CWinApp("zwtest") {}
};
// One object serves the tests of this file that need an application, so a document template,
// registry key or recent-file list set by one test is still there for the next.
TestApp theTestApp;

class Layer : public ::testing::Test {
 protected:
  // Runs once for the suite. The two test templates are loaded together with the program's own
  // resource block, which is why IDD_ABOUTBOX and IDR_MAINFRAME can be used beside them.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(zwtest::load_block_with({zwtest::dialog_entry(kTestDlg, test_dialog()), zwtest::dialog_entry(kTreeDlg, tree_dialog())},
                                        &error))
        << error;
  }
  // The log and the hooks outlive a test, so both are reset here. Hooks start switched off; a test
  // that would open a message box or a file dialog turns them on itself.
  void SetUp() override {
    g_log.clear();
    zwin::ClearHooks();
    zwin::SetHooks(false);
  }
  // Delivers what a test left in the queue, so that late messages don't write into the next test's
  // log.
  void TearDown() override { zwin::ProcessPending(); }
  // Gives null for a handle without a record, so callers that may hold a stale handle must check
  // the result.
  static QWidget *widget(HWND h) {
    WndRec *r = ZwinCore::rec(h);
    return r ? r->widget.data() : nullptr;
  }
  // The event goes straight to the window's widget and is handled before the call returns. It
  // carries a key code but no text.
  static void key(HWND h, int k) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(widget(h), &e);
  }
  // Tells only that an entry is present, not where or how often. Tests that care about order or
  // count compare the whole log or use std::count.
  static bool logged(const std::string &s) { return std::find(g_log.begin(), g_log.end(), s) != g_log.end(); }
};

TEST_F(Layer, HandlesAreNeverReusedAndMessagesToGoneWindowsAreDropped) {
  std::vector<HWND> seen;
  for (int i = 0; i < 3; ++i) {
    auto *d = new TestDlg(true);
    ASSERT_TRUE(d->Create(kTestDlg));
    HWND h = d->m_hWnd;
    EXPECT_TRUE(IsWindow(h));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0);
    seen.push_back(h);
    // Posted, then the window goes (and its object with it) before the queue runs.
    EXPECT_TRUE(::PostMessage(h, WM_TEST, 7, 0));
    // This frees d as well, so from here on the test uses only the copied handle h.
    d->DestroyWindow();
    EXPECT_FALSE(IsWindow(h));
    // Posting to a gone window reports failure at once, while the message posted earlier was
    // accepted and has to be dropped later. Sending gives 0 and not 109, which shows OnTest did
    // not run.
    EXPECT_FALSE(::PostMessage(h, WM_TEST, 8, 0));
    EXPECT_EQ(::SendMessage(h, WM_TEST, 9, 0), 0);
  }
  zwin::ProcessPending();
  EXPECT_FALSE(logged("test 7"));
  // Exactly three: each object was freed, and none of them twice.
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "deleted"), 3);
}

TEST_F(Layer, SendRunsAtOncePostKeepsOrder) {
  TestDlg d;
  ASSERT_TRUE(d.Create(kTestDlg));
  // These wait in the queue, so the message sent on the next line overtakes them: 4 is logged
  // first, and 1, 2, 3 follow in posting order once the queue runs.
  for (WPARAM i = 1; i <= 3; ++i) d.PostMessage(WM_TEST, i);
  EXPECT_EQ(d.SendMessage(WM_TEST, 4), 104);
  EXPECT_EQ(g_log, (std::vector<std::string>{"init", "test 4"}));
  zwin::ProcessPending();
  EXPECT_EQ(g_log, (std::vector<std::string>{"init", "test 4", "test 1", "test 2", "test 3"}));
  d.DestroyWindow();
}

TEST_F(Layer, DialogKeysCloseBoxAndModelessOkCancel) {
  TestDlg d;
  ASSERT_TRUE(d.Create(kTestDlg));
  HWND h = d.m_hWnd;
  EXPECT_TRUE(d.IsWindowVisible());
  EXPECT_FALSE(d.GetDlgItem(IDOK)->IsWindowVisible());
  struct Case {
    const char *what;
    std::function<void()> act;
    const char *expect;
  } cases[] = {
      {"Enter: the hidden default button's command", [&] { key(h, Qt::Key_Return); }, "ok"},
      {"Escape: Cancel", [&] { key(h, Qt::Key_Escape); }, "cancel"},
      {"close box: Cancel", [&] { widget(h)->close(); }, "cancel"},
  };
  for (const Case &c : cases) {
    // The previous case hid the dialog, so it is shown again; without this, the later check that
    // it became hidden would prove nothing.
    d.ShowWindow(1);
    g_log.clear();
    c.act();
    zwin::ProcessPending();
    // Comparing the whole log also shows that the command ran once, not once for the key and again
    // for the hiding.
    EXPECT_EQ(g_log, std::vector<std::string>{c.expect}) << c.what;
    // A modeless dialog is hidden by OK and Cancel, never destroyed.
    EXPECT_TRUE(IsWindow(h)) << c.what;
    EXPECT_FALSE(d.IsWindowVisible()) << c.what;
  }
  d.DestroyWindow();
}

TEST_F(Layer, ButtonThatDestroysItsDialogLeavesNothingBehind) {
  auto *d = new TestDlg(true);
  ASSERT_TRUE(d->Create(kTestDlg));
  HWND h = d->m_hWnd;
  // Both handles are taken before the click, since d can't be asked for them afterwards.
  HWND go = d->GetDlgItem(kGo)->m_hWnd;
  auto *button = qobject_cast<QAbstractButton *>(widget(go));
  ASSERT_NE(button, nullptr);
  button->click();  // the handler destroys the dialog and its object
  zwin::ProcessPending();
  EXPECT_EQ(g_log, (std::vector<std::string>{"init", "go", "deleted"}));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(IsWindow(go));
}

TEST_F(Layer, DataExchangeAndEditNotifications) {
  TestDlg d;
  d.text_ = "first";
  d.check_ = 1;
  ASSERT_TRUE(d.Create(kTestDlg));
  CString t;
  d.GetDlgItem(kEdit)->GetWindowText(t);
  EXPECT_EQ(t, "first");
  EXPECT_TRUE(logged("change")) << "SetWindowText on an edit sends EN_CHANGE";
  g_log.clear();
  d.GetDlgItem(kEdit)->SetWindowText("second");
  EXPECT_EQ(g_log, std::vector<std::string>{"change"});
  auto *box = qobject_cast<QAbstractButton *>(widget(d.GetDlgItem(kCheck)->m_hWnd));
  // Changes the widget only; check_ stays 1 until UpdateData(TRUE) copies the control's state
  // back.
  box->setChecked(false);
  EXPECT_TRUE(d.UpdateData(TRUE));
  EXPECT_EQ(d.text_, "second");
  EXPECT_EQ(d.check_, 0);
  d.DestroyWindow();
}

TEST_F(Layer, ListAndComboBoxesSortIgnoringCaseAndOnlyTheUserNotifies) {
  TestDlg d;
  ASSERT_TRUE(d.Create(kTestDlg));
  auto *list = dynamic_cast<CListBox *>(d.GetDlgItem(kList));
  auto *pick = dynamic_cast<CComboBox *>(d.GetDlgItem(kPick));
  auto *entry = dynamic_cast<CComboBox *>(d.GetDlgItem(kEntry));
  ASSERT_TRUE(list && pick && entry) << "control wrappers are of the control's class";
  ASSERT_NE(dynamic_cast<CButton *>(d.GetDlgItem(kCheck)), nullptr);
  g_log.clear();
  // The getter is passed as a member pointer because list boxes use GetText and combo boxes
  // GetLBText, with the same arguments.
  auto texts = [](auto *box, auto get) {
    std::vector<std::string> out;
    for (int i = 0; i < box->GetCount(); ++i) {
      CString t;
      (box->*get)(i, t);
      out.push_back(t.str());
    }
    return out;
  };
  for (const char *t : {"beta", "Alpha", "gamma", "alpha2", "Beta"}) {
    list->AddString(t);
    pick->AddString(t);
    entry->AddString(t);
  }
  // Case is ignored, so "beta" and "Beta" compare equal and stay in the order they were added.
  const std::vector<std::string> sorted = {"Alpha", "alpha2", "beta", "Beta", "gamma"};
  EXPECT_EQ(texts(list, &CListBox::GetText), sorted);
  EXPECT_EQ(texts(pick, &CComboBox::GetLBText), sorted);
  EXPECT_EQ(texts(entry, &CComboBox::GetLBText), (std::vector<std::string>{"beta", "Alpha", "gamma", "alpha2", "Beta"}));
  EXPECT_EQ(pick->InsertString(0, "zulu"), 0) << "InsertString keeps its index in a sorted combo";
  EXPECT_EQ(list->InsertString(1, "zulu"), 1);
  // With "zulu" put at 0 the combo holds zulu, Alpha, alpha2, beta, Beta, gamma, so gamma, found
  // regardless of case, is at 5.
  EXPECT_EQ(pick->FindStringExact(-1, "GAMMA"), 5);
  EXPECT_EQ(list->FindStringExact(-1, "nothing"), LB_ERR);
  EXPECT_EQ(pick->GetCurSel(), CB_ERR) << "adding selects nothing";
  EXPECT_EQ(list->SetCurSel(2), 2);
  EXPECT_EQ(pick->SetCurSel(3), 3);
  // DeleteString returns how many are left: five strings plus the inserted "zulu" make six, less
  // one gives 5.
  EXPECT_EQ(list->DeleteString(0), 5);
  EXPECT_TRUE(g_log.empty()) << "calls notify nobody";

  // What the user does.
  auto *ql = qobject_cast<QListWidget *>(widget(list->m_hWnd));
  auto *qp = qobject_cast<QComboBox *>(widget(pick->m_hWnd));
  auto *qe = qobject_cast<QComboBox *>(widget(entry->m_hWnd));
  ql->setCurrentRow(3);
  QMetaObject::invokeMethod(ql, "itemDoubleClicked", Q_ARG(QListWidgetItem *, ql->item(3)));
  qp->showPopup();
  qp->hidePopup();
  // A single choice by the user gives two notifications, CBN_SELENDOK and then CBN_SELCHANGE, and
  // the expected log fixes that order.
  QMetaObject::invokeMethod(qp, "activated", Q_ARG(int, 2));
  // Qt emits textEdited for typing but not for setText, so raising it here stands for the user and
  // not for a call.
  QMetaObject::invokeMethod(qe->lineEdit(), "textEdited", Q_ARG(QString, QStringLiteral("x")));
  EXPECT_EQ(g_log, (std::vector<std::string>{"list selchange", "list dblclk", "pick dropdown", "pick selendok", "pick selchange",
                                             "entry editchange"}));
  list->ResetContent();
  pick->ResetContent();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(pick->GetCurSel(), CB_ERR);
  d.DestroyWindow();
}

TEST_F(Layer, ReportListRowsNotificationsAndLabelEdits) {
  TestDlg d;
  ASSERT_TRUE(d.Create(kTestDlg));
  widget(d.m_hWnd)->activateWindow();
  auto *rows = dynamic_cast<CListCtrl *>(d.GetDlgItem(kRows));
  ASSERT_NE(rows, nullptr);
  auto *t = qobject_cast<QTreeWidget *>(widget(rows->m_hWnd));
  g_log.clear();
  EXPECT_EQ(rows->InsertColumn(0, "Subject", LVCFMT_LEFT, 125), 0);
  EXPECT_EQ(rows->InsertColumn(1, "Msgs Sent", LVCFMT_CENTER, 80), 1);
  EXPECT_EQ(rows->GetColumnWidth(0), 125);
  EXPECT_EQ(rows->GetColumnWidth(1), 80);
  // The list sorts, so a row may not land at the index asked for: "Alpha" is asked for at 1 and
  // goes to 0. The data is therefore set through the index InsertItem returns.
  for (const char *l : {"beta", "Alpha", "gamma"}) rows->SetItemData(rows->InsertItem(rows->GetItemCount(), l), l[0]);
  EXPECT_EQ(rows->GetItemText(0, 0), "Alpha") << "sorted by label ignoring case";
  EXPECT_EQ(rows->GetItemText(2, 0), "gamma");
  EXPECT_EQ(rows->GetItemData(1), 'b');
  EXPECT_TRUE(rows->SetItemText(1, 1, "12"));
  EXPECT_EQ(t->topLevelItem(1)->textAlignment(1) & Qt::AlignHCenter, Qt::AlignHCenter);
  LVFINDINFO find{LVFI_STRING, "BETA", 0};
  EXPECT_EQ(rows->FindItem(&find), 1);
  find.psz = "delta";
  EXPECT_EQ(rows->FindItem(&find), -1);
  rows->SetItemState(2, LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(rows->GetNextItem(-1, LVNI_SELECTED), 2);
  // This also covers the SetItemText on column 1 above: text in a later column notifies nobody,
  // whereas a new label in column 0, tested next, does.
  EXPECT_TRUE(g_log.empty()) << "calls notify nobody";
  EXPECT_NE(zwin::DumpWindows().find("row 1 \"beta\" \"12\" px="), std::string::npos) << zwin::DumpWindows();

  // A new label is asked for; a veto keeps the old one.
  EXPECT_TRUE(rows->SetItemText(0, 0, "alpha!"));
  EXPECT_EQ(g_log, (std::vector<std::string>{"changing 0 1 0", "changed 0 1 0"}));
  g_log.clear();
  d.veto_ = true;
  EXPECT_FALSE(rows->SetItemText(0, 0, "other"));
  EXPECT_EQ(rows->GetItemText(0, 0), "alpha!");
  EXPECT_EQ(g_log, std::vector<std::string>{"changing 0 1 0"});
  d.veto_ = false;
  g_log.clear();

  // The user's selection and keys.
  t->setCurrentItem(t->topLevelItem(1));
  // Row 1 gains the selection (state 2) before row 2, selected earlier by a call, loses it (state
  // 0). Each step is a changing and changed pair.
  EXPECT_EQ(g_log, (std::vector<std::string>{"changing 1 8 2", "changed 1 8 2", "changing 2 8 0", "changed 2 8 0"}));
  g_log.clear();
  QKeyEvent b(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
  QApplication::sendEvent(t, &b);
  // The letter also feeds the list's own search, but "beta" is already the current row, so no
  // selection entries follow.
  EXPECT_EQ(g_log, std::vector<std::string>{"key 66 b"});

  // Label edits: Enter and leaving the editor give its text, Escape gives none; the owner's
  // answer decides whether the label changes.
  struct Case {
    // The cases build on each other: each finds its row by the label the one before left, going
    // beta, delta, delta, delta, zeta. Reordering them would break the lookup.
    const char *what;
    const char *from, *typed;
    int key;  // 0: the editor loses the focus
    bool accept;
    const char *log;
    const char *label;
  } cases[] = {
      {"Enter, accepted", "beta", "delta", Qt::Key_Return, true, "endedit delta", "delta"},
      {"Enter, refused", "delta", "omega", Qt::Key_Return, false, "endedit omega", "delta"},
      {"Escape", "delta", "sigma", Qt::Key_Escape, true, "endedit (none)", "delta"},
      {"focus lost", "delta", "zeta", 0, true, "endedit zeta", "zeta"},
  };
  for (const Case &c : cases) {
    g_log.clear();
    d.accept_ = c.accept;
    find = {LVFI_STRING, c.from, 0};
    int row = rows->FindItem(&find);
    ASSERT_GE(row, 0) << c.what;
    rows->EditLabel(row);
    auto *editor = t->findChild<QLineEdit *>();
    ASSERT_NE(editor, nullptr) << c.what;
    editor->setText(QString::fromLatin1(c.typed));
    if (c.key) {
      QKeyEvent k(QEvent::KeyPress, c.key, Qt::NoModifier);
      QApplication::sendEvent(editor, &k);
    } else {
      QWidget *other = widget(d.GetDlgItem(kEdit)->m_hWnd);
      other->setFocus();
      // The focus-out event is also sent by hand, so the case does not depend on setFocus alone
      // producing one.
      QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
      QApplication::sendEvent(editor, &out);
    }
    zwin::ProcessPending();
    ASSERT_FALSE(g_log.empty()) << c.what;
    // Only the first entry is checked, because an accepted edit goes on to log the changing and
    // changed pair for the new text.
    EXPECT_EQ(g_log.front(), c.log) << c.what;
    find = {LVFI_STRING, c.label, 0};
    EXPECT_GE(rows->FindItem(&find), 0) << c.what;
    EXPECT_EQ(t->findChild<QLineEdit *>(), nullptr) << c.what << ": the editor closed";
  }
  d.DestroyWindow();
}

// The label editor as an edit object (its text, its selection), ended by a focus moved
// elsewhere even in a window that is not active; a key the owner takes goes no further; the
// keys of punctuation; single selection kept by the calls.
TEST_F(Layer, LabelEditorObjectKeysAndSingleSelection) {
  TestDlg d;
  ASSERT_TRUE(d.Create(kTestDlg));
  auto *rows = dynamic_cast<CListCtrl *>(d.GetDlgItem(kRows));
  ASSERT_NE(rows, nullptr);
  auto *t = qobject_cast<QTreeWidget *>(widget(rows->m_hWnd));
  rows->InsertColumn(0, "Value", LVCFMT_LEFT, 100);
  for (const char *l : {"alpha", "beta", "gamma"}) rows->InsertItem(rows->GetItemCount(), l);
  // There are rows 0 to 2, so 7 is out of range: no editor opens and GetEditControl stays null.
  EXPECT_EQ(rows->EditLabel(7), nullptr);
  EXPECT_EQ(rows->GetEditControl(), nullptr);
  CEdit *e = rows->EditLabel(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(rows->GetEditControl(), e);
  auto *editor = t->findChild<QLineEdit *>();
  ASSERT_NE(editor, nullptr);
  e->SetWindowText("b2");
  // Equal ends place the caret without selecting anything; 0 and -1, used further down, select the
  // whole text.
  e->SetSel(1, 1);
  EXPECT_EQ(editor->text().toStdString(), "b2");
  EXPECT_EQ(editor->cursorPosition(), 1);
  EXPECT_FALSE(editor->hasSelectedText());
  e->SetSel(0, -1);
  EXPECT_EQ(editor->selectedText().toStdString(), "b2");
  d.accept_ = true;
  g_log.clear();
  d.GetDlgItem(kEdit)->SetFocus();
  // Checked without processing pending events, so moving the focus must finish the edit at once:
  // the owner is asked about the text first, then the label change is announced.
  EXPECT_EQ(g_log, (std::vector<std::string>{"endedit b2", "changing 1 1 0", "changed 1 1 0"}));
  EXPECT_EQ(rows->GetItemText(1, 0), "b2");
  EXPECT_EQ(rows->GetEditControl(), nullptr);
  // A second edit opened while one is open ends the first with its text.
  rows->EditLabel(0)->SetWindowText("a2");
  g_log.clear();
  rows->EditLabel(2);
  EXPECT_EQ(g_log.front(), "endedit a2");
  ASSERT_NE(rows->GetEditControl(), nullptr);
  d.GetDlgItem(kEdit)->SetFocus();
  zwin::ProcessPending();

  // Keys: the character each gives, shifted or not; the owner's nonzero answer takes the key
  // (the list's own search by typed letters does not move the current row).
  struct {
    int qt_key;
    // The log holds the key's own code and its unshifted character. Key_Plus becomes 187, which
    // gives "=" without Shift, and Key_Exclam becomes 49, which gives "1".
    const char *log;
  } keys[] = {{Qt::Key_Period, "key 190 ."}, {Qt::Key_Minus, "key 189 -"}, {Qt::Key_Plus, "key 187 ="},
              {Qt::Key_Exclam, "key 49 1"}, {Qt::Key_Slash, "key 191 /"}};
  for (const auto &k : keys) {
    g_log.clear();
    QKeyEvent ev(QEvent::KeyPress, k.qt_key, Qt::NoModifier);
    QApplication::sendEvent(t, &ev);
    EXPECT_EQ(g_log, std::vector<std::string>{k.log});
  }
  struct {
    UINT vk;
    bool shift;
    int ch;  // 0: none
  } chars[] = {{'A', false, 'a'}, {'A', true, 'A'}, {'1', true, '!'}, {'0', true, ')'}, {0xBD, false, '-'},
               {0xBD, true, '_'}, {0xBE, false, '.'}, {0xBB, true, '+'}, {0xDE, true, '"'}, {0x26, false, 0}};
  for (const auto &c : chars) {
    BYTE state[256] = {};
    // The high bit marks a key as held down in a key state array, which is what makes '1' give
    // '!'.
    if (c.shift) state[VK_SHIFT] = 0x80;
    WORD out = 0;
    // For an entry without a character the call returns 0 and out keeps the 0 it was set to, so
    // the comparison below works for that entry too.
    EXPECT_EQ(ToAscii(c.vk, 0, state, &out, 0), c.ch ? 1 : 0) << c.vk;
    EXPECT_EQ(out, c.ch) << c.vk;
  }
  BYTE state[256];
  ASSERT_TRUE(GetKeyboardState(state));
  EXPECT_EQ(state[VK_SHIFT], 0) << "no key is down";
  t->setCurrentItem(t->topLevelItem(0));
  QKeyEvent g(QEvent::KeyPress, Qt::Key_G, Qt::NoModifier, QStringLiteral("g"));
  d.take_keys_ = true;
  QApplication::sendEvent(t, &g);
  // The rows are now a2, b2 and gamma with row 0 current. Had the list seen the "g", it would have
  // moved to row 2, as it does once the owner stops taking keys.
  EXPECT_EQ(rows->GetNextItem(-1, LVNI_FOCUSED), 0) << "the key was taken";
  d.take_keys_ = false;
  QApplication::sendEvent(t, &g);
  EXPECT_EQ(rows->GetNextItem(-1, LVNI_FOCUSED), 2) << "the list's own search found \"gamma\"";

  // Single selection: selecting a row by a call leaves no other selected.
  rows->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
  rows->SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(rows->GetNextItem(-1, LVNI_SELECTED), 1);
  // The search starts after row 1, and the first search found row 1 and not row 0, so together
  // they show that exactly one row is selected.
  EXPECT_EQ(rows->GetNextItem(1, LVNI_SELECTED), -1);
  EXPECT_EQ(rows->GetNextItem(-1, LVNI_FOCUSED), 1);
  d.DestroyWindow();
}

TEST_F(Layer, TreeItemsImagesExpansionAndHitZones) {
  TreeDlg d;
  ASSERT_TRUE(d.Create(kTreeDlg));
  auto *tree = dynamic_cast<CTreeCtrl *>(d.GetDlgItem(kTree));
  ASSERT_NE(tree, nullptr);
  auto *t = qobject_cast<QTreeWidget *>(widget(tree->m_hWnd));

  // Images: the tree's bitmaps with white as the mask colour; a 21 by 21 bitmap in a 21 by 23
  // list leaves its missing rows in the mask colour; an unmasked list ignores the colour.
  CBitmap server, client;
  ASSERT_TRUE(server.LoadBitmap(137));
  ASSERT_TRUE(client.LoadBitmap(139));
  CImageList masked, plain;
  ASSERT_TRUE(masked.Create(21, 23, ILC_MASK | ILC_COLOR4, 1, 1));
  ASSERT_TRUE(plain.Create(21, 23, ILC_COLOR4, 1, 1));
  EXPECT_EQ(masked.Add(&server, RGB(255, 255, 255)), 0);
  EXPECT_EQ(masked.Add(&client, RGB(255, 255, 255)), 1);
  EXPECT_EQ(plain.Add(&server, RGB(255, 255, 255)), 0);
  tree->SetImageList(&plain, TVSIL_NORMAL);
  EXPECT_EQ(qAlpha(ZwinCore::tree_images(t)->at(0).toImage().pixel(0, 0)), 255) << "unmasked: white stays";
  // Setting a list hands back the one it replaces.
  EXPECT_EQ(tree->SetImageList(&masked, TVSIL_NORMAL), &plain);
  const auto &imgs = *ZwinCore::tree_images(t);
  EXPECT_EQ(qAlpha(imgs[0].toImage().pixel(0, 0)), 0) << "white is clear";
  EXPECT_EQ(qAlpha(imgs[0].toImage().pixel(10, 10)), 255);
  // The bitmap fills rows 0 to 20 of the 23, so row 22 has no picture of its own.
  EXPECT_EQ(qAlpha(imgs[1].toImage().pixel(10, 22)), 0) << "a missing row takes the mask colour";

  HTREEITEM root = tree->InsertItem("qsserver [tcp]", 0, 0);
  tree->SetItemData(root, 'S');
  HTREEITEM c1 = tree->InsertItem("client b", 1, 1, root);
  // Inserted after "client b" but placed before it by TVI_FIRST, so creation order and sibling
  // order differ in the checks below.
  HTREEITEM c0 = tree->InsertItem("client a", 1, 1, root, TVI_FIRST);
  tree->SetItemData(c1, 'C');
  EXPECT_EQ(tree->GetChildItem(root), c0);
  EXPECT_EQ(tree->GetNextSiblingItem(c0), c1);
  EXPECT_EQ(tree->GetParentItem(c1), root);
  EXPECT_EQ(tree->GetCount(), 3u);
  EXPECT_EQ(tree->GetItemData(c1), 'C');
  EXPECT_TRUE(tree->ItemHasChildren(root));
  g_log.clear();

  // Calls notify nobody, not even an expansion; the user's expansion is notified.
  EXPECT_TRUE(tree->Expand(root, TVE_EXPAND));
  EXPECT_EQ(tree->GetItemState(root, TVIS_EXPANDED), TVIS_EXPANDED);
  EXPECT_TRUE(tree->Expand(root, TVE_COLLAPSE));
  EXPECT_TRUE(g_log.empty());
  t->expandItem(item_from(root));
  // 2 is TVE_EXPAND, 32 is the TVIS_EXPANDED bit and 83 is the 'S' stored as the root's data.
  EXPECT_EQ(g_log, std::vector<std::string>{"expanded 2 state 32 data 83"});
  QMetaObject::invokeMethod(t, "itemDoubleClicked", Q_ARG(QTreeWidgetItem *, item_from(c1)), Q_ARG(int, 0));
  QMetaObject::invokeMethod(t, "customContextMenuRequested", Q_ARG(QPoint, QPoint(1, 1)));
  EXPECT_EQ(g_log.back(), "rclick");
  EXPECT_EQ(g_log[1], "dblclk");

  // Hit zones of an item: icon, label, right of it; nothing below the last item.
  zwin::ProcessPending();
  QRect r = t->visualItemRect(item_from(c1));
  // visualItemRect answers in the viewport's coordinates, while HitTest is given points of the
  // tree widget, so the corner is converted first.
  QPoint base = t->viewport()->mapTo(t, r.topLeft());
  UINT flags = 0;
  EXPECT_EQ(tree->HitTest(CPoint{base.x() + 3, base.y() + r.height() / 2}, &flags), c1);
  EXPECT_EQ(flags, TVHT_ONITEMICON);
  // The icon is 21 pixels wide, so 21 + 8 lies past it and inside the label, while the 3 used
  // above lies within the icon.
  EXPECT_EQ(tree->HitTest(CPoint{base.x() + 21 + 8, base.y() + r.height() / 2}, &flags), c1);
  EXPECT_EQ(flags, TVHT_ONITEMLABEL);
  EXPECT_EQ(tree->HitTest(CPoint{base.x() + r.width() - 2, base.y() + r.height() / 2}, &flags), c1);
  EXPECT_EQ(flags, TVHT_ONITEMRIGHT);
  EXPECT_EQ(tree->HitTest(CPoint{base.x() + 5, base.y() + 200}, &flags), nullptr);
  EXPECT_EQ(flags, TVHT_NOWHERE);

  // A deleted item's handle is refused, never followed.
  EXPECT_TRUE(tree->DeleteItem(c0));
  EXPECT_EQ(tree->GetItemText(c0), "");
  EXPECT_FALSE(tree->SetItemData(c0, 1));
  EXPECT_EQ(tree->GetCount(), 2u);
  // The image lists are declared after d and so are destroyed before it. Closing the window here
  // means the tree is gone while they still exist.
  d.DestroyWindow();
}

TEST_F(Layer, ListsAndMapsOfObjects) {
  CObject a, b, c;
  CObList list(20);
  list.AddHead(&a);
  list.AddHead(&b);  // the newest first
  list.AddTail(&c);
  std::vector<CObject *> order;
  // GetNext returns the object at p and moves p on; p becomes null after the last one, which ends
  // the loop and also covers an empty list.
  for (POSITION p = list.GetHeadPosition(); p;) order.push_back(list.GetNext(p));
  EXPECT_EQ(order, (std::vector<CObject *>{&b, &a, &c}));
  POSITION at = list.Find(&a);
  ASSERT_NE(at, nullptr);
  list.RemoveAt(at);
  EXPECT_EQ(list.Find(&a), nullptr);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetHead(), &b);

  // Keys come back in byte order: upper case before lower case, shorter before longer.
  CMapStringToOb map;
  for (const char *k : {"beta", "Alpha", "alpha", "B", "b2"}) map.SetAt(k, &a);
  // Setting an existing key replaces its object, so the walk below still finds five keys.
  map.SetAt("beta", &c);
  std::vector<std::string> keys;
  CString key;
  CObject *o = nullptr;
  for (POSITION p = map.GetStartPosition(); p;) {
    map.GetNextAssoc(p, key, o);
    keys.push_back(key.str());
  }
  // Capitals have lower codes than small letters, which puts "B" before "alpha"; "b2" precedes
  // "beta" because '2' is lower than 'e'.
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "B", "alpha", "b2", "beta"}));
  ASSERT_TRUE(map.Lookup("beta", o));
  EXPECT_EQ(o, &c);
  EXPECT_TRUE(map.RemoveKey("B"));
  EXPECT_FALSE(map.Lookup("B", o));
  CMapWordToOb words;
  for (WORD w : {17, 3, 11}) words.SetAt(w, &b);
  WORD k = 0;
  std::vector<int> wk;
  for (POSITION p = words.GetStartPosition(); p;) {
    words.GetNextAssoc(p, k, o);
    wk.push_back(k);
  }
  EXPECT_EQ(wk, (std::vector<int>{3, 11, 17}));
}

TEST_F(Layer, SaveDialogFilterExtensionAndOverwritePrompt) {
  zwin::SetHooks(true);
  std::string dir = zwtest::temp_dir("save");
  std::ofstream(dir + "/old.log") << "x";
  const char *filter = "Log Files (*.log)|*.log|All Files (*.*)|*.*||";
  struct Case {
    const char *what;
    // An empty answer is not scripted at all; with hooks on, that makes the dialog return as
    // cancelled.
    std::string answer;  // the file dialog's scripted answer
    const char *msgbox;  // the overwrite question's answer, when asked
    int result;
    std::string path;
    size_t questions;
  } cases[] = {
      {"cancelled", "", nullptr, IDCANCEL, "", 0},
      {"extension added", dir + "/new", nullptr, IDOK, dir + "/new.log", 0},
      {"extension kept", dir + "/new.txt", nullptr, IDOK, dir + "/new.txt", 0},
      {"existing file, replaced", dir + "/old.log", "6", IDOK, dir + "/old.log", 1},
      {"existing file, kept", dir + "/old", "7", IDCANCEL, "", 1},
  };
  for (const Case &c : cases) {
    // Clears the answers and the log of the case before, so that the questions counted below
    // belong to this case alone.
    zwin::ClearHooks();
    if (!c.answer.empty()) zwin::ScriptAnswer("filedialog", c.answer);
    if (c.msgbox) zwin::ScriptAnswer("msgbox", c.msgbox);
    CFileDialog dlg(FALSE, "log", "syslog", OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY, filter);
    EXPECT_EQ(dlg.QtFilter(), "Log Files (*.log);;All Files (*.*)");
    // Trace of the last case: the answer "old" gets the default extension and becomes old.log,
    // which exists, so the overwrite question is asked. Its answer 7 is IDNO, and the dialog ends
    // as cancelled with an empty path.
    EXPECT_EQ(dlg.DoModal(), c.result) << c.what;
    EXPECT_EQ(dlg.GetPathName(), c.path.c_str()) << c.what;
    size_t asked = 0;
    for (const auto &h : zwin::HookLog()) asked += h.kind == "msgbox" && h.text.find("already exists") != std::string::npos;
    EXPECT_EQ(asked, c.questions) << c.what;
  }
}

TEST_F(Layer, AtMostOneTimerMessageWaits) {
  TestDlg d;
  ASSERT_TRUE(d.Create(kTestDlg));
  // The interval is 100 seconds, so no real tick interferes while the test raises timeouts by
  // hand.
  EXPECT_EQ(d.SetTimer(5, 100000), 5u);
  QTimer *t = ZwinCore::rec(d.m_hWnd)->timers[5];
  // Three timeouts before the queue runs must leave a single waiting message, so the count goes to
  // 1 and not 3.
  for (int i = 0; i < 3; ++i) QMetaObject::invokeMethod(t, "timeout", Qt::DirectConnection);
  zwin::ProcessPending();
  EXPECT_EQ(d.timer_count_, 1);
  // Killed with a message waiting: the message goes too.
  QMetaObject::invokeMethod(t, "timeout", Qt::DirectConnection);
  EXPECT_TRUE(d.KillTimer(5));
  zwin::ProcessPending();
  EXPECT_EQ(d.timer_count_, 1);
  // Real ticks arrive.
  d.SetTimer(6, 1);
  // The count already stands at 1, so this waits for at least two real ticks.
  EXPECT_TRUE(zwtest::wait_for([&] { return d.timer_count_ >= 3; }));
  d.DestroyWindow();
}

TEST_F(Layer, MessageBoxesAnsweredByHooks) {
  zwin::SetHooks(true);
  struct Case {
    UINT type;
    const char *script;
    int expect;
  } cases[] = {
      {MB_OK, nullptr, IDOK},
      {MB_YESNO | MB_ICONQUESTION, nullptr, IDYES},
      {MB_OKCANCEL | MB_DEFBUTTON2, nullptr, IDCANCEL},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, nullptr, IDCANCEL},
      {MB_YESNO, "7", IDNO},
  };
  for (const Case &c : cases) {
    if (c.script) zwin::ScriptAnswer("msgbox", c.script);
    // Without a script the default button answers: the first one, or the one MB_DEFBUTTON2 or
    // MB_DEFBUTTON3 names. A scripted answer is the button's id as text, so "7" is IDNO.
    EXPECT_EQ(AfxMessageBox("Question?", c.type), c.expect) << c.type;
  }
  auto log = zwin::HookLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].kind, "msgbox");
  EXPECT_EQ(log[0].text, "Question?");
  EXPECT_EQ(log[4].answer, "7");
  EXPECT_NE(zwin::DumpWindows().find("hook msgbox"), std::string::npos);
}

TEST_F(Layer, ModalDialogRunsUntilEnded) {
  TestDlg d;
  // Queued before DoModal, because that call doesn't return until the dialog ends; the key is sent
  // once the modal loop starts running events.
  QTimer::singleShot(0, [] { key(zwin::LastTopWindow(), Qt::Key_Escape); });
  EXPECT_EQ(d.DoModal(), IDCANCEL);
  EXPECT_EQ(d.m_hWnd, nullptr);
  EXPECT_TRUE(logged("cancel"));
  // The about box of the real block, ended by Enter on its OK button.
  CDialog about(IDD_ABOUTBOX);
  std::string dump;
  QTimer::singleShot(0, [&] {
    // The dump has to be taken while the box is still open, before the key that ends it.
    dump = zwin::DumpWindows();
    key(zwin::LastTopWindow(), Qt::Key_Return);
  });
  EXPECT_EQ(about.DoModal(), IDOK);
  EXPECT_NE(dump.find("text=\"About ZEBmon\" px="), std::string::npos) << dump;
  // Same scale as the test dialog: 40,10,119,8 units times 1.5 across and 1.625 down give
  // 60,16,179,13 pixels after rounding.
  EXPECT_NE(dump.find("text=\"ZEB Monitor Version " ZW_VERSION "\" px=60,16,179,13 du=40,10,119,8"), std::string::npos) << dump;
  EXPECT_NE(dump.find("kind=button id=1 text=\"OK\" px=267,11,48,23 du=178,7,32,14 state=visible,enabled,default"), std::string::npos) << dump;
}

// Returns the first dump line for this id, from "item id=" up to the line's end, or an empty
// string if there is none. The space after the number keeps an id from matching a longer one that
// starts with the same digits.
std::string menu_line(const std::string &dump, UINT id) {
  std::string key = "item id=" + std::to_string(id) + " ";
  size_t p = dump.find(key);
  return p == std::string::npos ? "" : dump.substr(p, dump.find('\n', p) - p);
}

TEST_F(Layer, FrameMenusStatusBarRoutingAndExit) {
  zwin::SetHooks(true);
  auto *tpl = new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(TestDoc), RUNTIME_CLASS(TestFrame), RUNTIME_CLASS(TestView));
  theTestApp.AddDocTemplate(tpl);
  theTestApp.OnFileNew();
  auto *frame = dynamic_cast<CFrameWnd *>(AfxGetMainWnd());
  ASSERT_NE(frame, nullptr);
  HWND fh = frame->m_hWnd;
  EXPECT_EQ(ZwinCore::text(widget(fh)), "Untitled - ZEBmon");
  auto *doc = static_cast<TestDoc *>(frame->GetActiveDocument());
  ASSERT_NE(doc, nullptr);

  // Showing each pop-up runs the update handlers: check marks from the document, the status
  // bar's item from the frame, commands nobody handles grayed.
  HMENU bar = ZwinCore::rec(fh)->menu;
  // Popping a menu up is what triggers its update handlers, so the flags in a dump are as fresh as
  // the last call of this. Run it again after changing the document's value.
  auto show_all = [&] {
    for (MenuItemRec &it : ZwinCore::menu(bar)->items) {
      QMenu *q = ZwinCore::menu(it.sub)->qmenu;
      q->popup(QPoint(0, 0));
      q->hide();
    }
  };
  doc->value_ = 1;
  show_all();
  std::string dump = zwin::DumpWindows();
  EXPECT_EQ(menu_line(dump, ID_CONNECTION_AUTOCONNECT), "item id=32773 \"&Auto Connect\" flags=checked");
  EXPECT_EQ(menu_line(dump, ID_VIEW_STATUS_BAR), "item id=59393 \"&Status Bar\" flags=checked");
  // Nothing in the view, document or frame here handles this command, so it appears grayed.
  EXPECT_EQ(menu_line(dump, ID_VIEW_SYSLOG), "item id=32771 \"System &Log\" flags=grayed");
  EXPECT_EQ(menu_line(dump, ID_CONNECTION_CONNECT), "item id=32772 \"C&onnect\" flags=enabled");
  EXPECT_EQ(menu_line(dump, ID_APP_EXIT), "item id=57665 \"E&xit\" flags=enabled");
  doc->value_ = 0;
  show_all();
  EXPECT_EQ(menu_line(zwin::DumpWindows(), ID_CONNECTION_AUTOCONNECT), "item id=32773 \"&Auto Connect\" flags=enabled");

  // Hovering an item shows its prompt up to the line break; closing the menu shows "Ready".
  MenuItemRec *view_menu = &ZwinCore::menu(bar)->items[1];
  MenuRec *vm = ZwinCore::menu(view_menu->sub);
  vm->qmenu->popup(QPoint(0, 0));
  vm->items[0].action->hover();
  EXPECT_NE(zwin::DumpWindows().find("pane 0 id=0 \"Show or hide the status bar\""), std::string::npos);
  vm->qmenu->hide();
  EXPECT_NE(zwin::DumpWindows().find("pane 0 id=0 \"Ready\""), std::string::npos);

  // Commands: the view's own, the document's, the frame's (View > Status Bar).
  vm->items[0].action->trigger();
  // The units are derived back from pixels: 640 / 1.5 gives 427, 460 / 1.625 gives 283 and 20 /
  // 1.625 gives 12.
  EXPECT_NE(zwin::DumpWindows().find("class=CStatusBar kind=statusbar id=59393 text=\"\" px=0,460,640,20 du=0,283,427,12 state=hidden"),
            std::string::npos)
      << zwin::DumpWindows();
  // The command toggles, so this second trigger shows the bar again.
  vm->items[0].action->trigger();
  frame->SendMessage(WM_COMMAND, ID_CONNECTION_CONNECT);
  frame->SendMessage(WM_COMMAND, ID_CONNECTION_AUTOCONNECT);
  EXPECT_TRUE(logged("view connect"));
  EXPECT_EQ(doc->value_, 1);

  // The view is a tree; its expansions come back to it reflected.
  auto *tv = static_cast<TestView *>(frame->GetActiveView());
  CTreeCtrl &tc = tv->GetTreeCtrl();
  HTREEITEM top = tc.InsertItem("top");
  tc.InsertItem("under", top);
  qobject_cast<QTreeWidget *>(widget(tv->m_hWnd))->expandItem(item_from(top));
  EXPECT_TRUE(logged("view expanded"));
  // Each node with its image index and its place in the tree; the child below its parent.
  std::smatch m;
  dump = zwin::DumpWindows();
  // Groups 1 to 3 are the parent's x, y and height, 4 and 5 the child's x and y. The match refers
  // into dump, so dump must not be reassigned while m is read.
  ASSERT_TRUE(std::regex_search(dump, m, std::regex("  node \"top\" expanded image=0 px=(\\d+),(\\d+),\\d+,(\\d+)\n"
                                                    "      node \"under\" image=0 px=(\\d+),(\\d+),\\d+,\\d+\n")))
      << dump;
  EXPECT_GT(std::stoi(m[4]), std::stoi(m[1])) << "the child is indented";
  EXPECT_EQ(std::stoi(m[5]), std::stoi(m[2]) + std::stoi(m[3])) << "the child's row follows its parent's";

  // Mouse messages reach the view with their point.
  QWidget *vw = widget(frame->GetActiveView()->m_hWnd);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(12, 34), Qt::LeftButton, Qt::LeftButton, Qt::ShiftModifier);
  QApplication::sendEvent(vw, &press);
  EXPECT_TRUE(logged("lbutton 12,34 keys 5"));

  // Exit: the frame goes with its document, and the program's loop is told to end.
  frame->SendMessage(WM_COMMAND, ID_APP_EXIT);
  // The frame, view and document pointers are no longer usable after the exit command, so only the
  // saved handle is tested.
  EXPECT_FALSE(IsWindow(fh));
  EXPECT_EQ(AfxGetMainWnd(), nullptr);
  EXPECT_TRUE(logged("doc deleted"));
}

TEST_F(Layer, DocumentFilesHoldOneLongAndOthersAreRefused) {
  zwin::SetHooks(true);
  std::string dir = zwtest::temp_dir("doc");
  TestDoc doc;
  // Four different bytes make the byte order visible: the file must start with the lowest, 04 03
  // 02 01.
  doc.value_ = 0x01020304;
  ASSERT_TRUE(doc.OnSaveDocument((dir + "/a.qsm").c_str()));
  EXPECT_EQ(zwtest::read_file(dir + "/a.qsm"), std::string("\x04\x03\x02\x01", 4));
  struct Case {
    const char *bytes;
    // The length is given separately because the bytes contain zeros, at which a plain C string
    // would end.
    size_t n;
    bool ok;
  } cases[] = {{"\x01\0\0\0", 4, true}, {"\x01\0\0", 3, false}, {"\x01\0\0\0\0", 5, false}, {"", 0, false}};
  for (const Case &c : cases) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is opened below.
    std::ofstream(dir + "/b.qsm", std::ios::binary | std::ios::trunc) << std::string(c.bytes, c.n);
    TestDoc d;
    EXPECT_EQ(d.OnOpenDocument((dir + "/b.qsm").c_str()) != 0, c.ok) << c.n;
    if (c.ok) {
      EXPECT_EQ(d.value_, 1);
    }
  }
  // The lengths 3, 5 and 0 are refused and 4 is accepted, which makes three message boxes.
  EXPECT_EQ(zwin::HookLog().size(), 3u) << "each refusal is reported";
}

TEST_F(Layer, ProfileIsPrivateAndBadValuesGiveTheDefault) {
  theTestApp.SetRegistryKey("ORVENDAL");
  std::string path = theTestApp.ProfilePath();
  EXPECT_NE(path.find("/ORVENDAL/"), std::string::npos);
  ASSERT_TRUE(theTestApp.WriteProfileInt("Settings", "AutoConnect", 1));
  EXPECT_EQ(theTestApp.GetProfileInt("Settings", "AutoConnect", 0), 1u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Now the directory that holds the profile: it too is open to its owner only.
  ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char *bad : {"abc", "12x", "", "99999999999"}) {
    ASSERT_TRUE(theTestApp.WriteProfileString("Settings", "AutoConnect", bad));
    // The default of 7 differs from the 1 stored earlier, so a result of 7 can only be the default
    // and not an old value. The last text is a number too large for 32 bits.
    EXPECT_EQ(theTestApp.GetProfileInt("Settings", "AutoConnect", 7), 7u) << bad;
  }
  // A value with a line break is refused, since the part after it would read as a section heading.
  EXPECT_FALSE(theTestApp.WriteProfileString("Settings", "AutoConnect", "1\n[Other]"));
  // The recent-file list keeps four, newest first.
  theTestApp.LoadStdProfileSettings(4);
  // After /e the list is e, d, c, b, with /a pushed out. Adding /c again moves it to the front and
  // doesn't repeat it, leaving c, e, d, b.
  for (const char *f : {"/a", "/b", "/c", "/d", "/e", "/c"}) theTestApp.AddToRecentFileList(f);
  theTestApp.LoadStdProfileSettings(4);
  const CStringArray &r = theTestApp.RecentFiles();
  ASSERT_EQ(r.GetSize(), 4);
  EXPECT_EQ(r[0], "/c");
  EXPECT_EQ(r[1], "/e");
  EXPECT_EQ(r[3], "/b");
}

TEST_F(Layer, DumpFileIsPrivateAndReplaced) {
  std::string dir = zwtest::temp_dir("dump");
  std::string path = dir + "/dump";
  std::ofstream(path) << "old";
  // The old file is made readable to others first, so the 0600 found below shows that writing the
  // dump doesn't keep the earlier mode.
  chmod(path.c_str(), 0644);
  TestDlg d;
  ASSERT_TRUE(d.Create(kTestDlg));
  ASSERT_TRUE(zwin::WriteDump(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = zwtest::read_file(path);
  EXPECT_NE(text.find("class=CDialog kind=dialog id=9001 text=\"Test\""), std::string::npos) << text;
  // A hidden control is still listed, with its place in pixels and in units; its state says that
  // it is hidden.
  EXPECT_NE(text.find("kind=button id=1 text=\"OK\" px=210,16,75,23 du=140,10,50,14 state=hidden,enabled,default"), std::string::npos)
      << text;
  d.DestroyWindow();
}

}  // namespace
