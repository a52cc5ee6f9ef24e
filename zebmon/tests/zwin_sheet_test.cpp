// Property sheets, the dialog bar with its tool tips, control objects bound to a dialog's
// controls, the tree's selection and pointer arrays, on Qt's offscreen platform.
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QToolTip>
#include <QTreeWidget>

#include <memory>

#include <regex>
#include <QWindow>

#include "resource.h"
#include "zwin_internal.h"
#include "zwtest.h"

ZWTEST_ENVIRONMENT();

namespace {

constexpr UINT WM_RELOAD = WM_USER + 7;
std::vector<std::string> g_log;

bool logged(const std::string &s) { return std::find(g_log.begin(), g_log.end(), s) != g_log.end(); }
QWidget *widget(HWND h) {
  WndRec *r = ZwinCore::rec(h);
  return r ? r->widget.data() : nullptr;
}

// ---- a sheet of three of the server sheet's pages ----

class Page : public CPropertyPage {
 public:
  explicit Page(UINT id) : CPropertyPage(id) {}
  CString value_;
  bool keep_ = false;  // OnKillActive answers FALSE
  BOOL OnSetActive() override {
    g_log.push_back("active " + std::to_string(GetTemplateId()));
    return TRUE;
  }
  BOOL OnKillActive() override {
    g_log.push_back("leave " + std::to_string(GetTemplateId()));
    return keep_ ? FALSE : CPropertyPage::OnKillActive();
  }
  LRESULT OnReload(WPARAM, LPARAM) {
    g_log.push_back("reload " + std::to_string(GetTemplateId()));
    return 0;
  }

 protected:
  BOOL OnInitDialog() override {
    g_log.push_back("init " + std::to_string(GetTemplateId()));
    return CPropertyPage::OnInitDialog();
  }
  void DoDataExchange(CDataExchange *dx) override {
    if (GetTemplateId() == 150) DDX_Text(dx, 1020, value_);
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Page, CPropertyPage)
  ON_MESSAGE(WM_RELOAD, OnReload)
END_MESSAGE_MAP()

class Sheet : public CPropertySheet {
 public:
  Sheet() : general_(150), clients_(154), options_(152) {
    AddPage(&general_);
    AddPage(&clients_);
    AddPage(&options_);
  }
  ~Sheet() override { g_log.push_back("sheet deleted"); }
  Page general_, clients_, options_;
  BOOL OnInitDialog() override {
    BOOL r = CPropertySheet::OnInitDialog();
    SetWindowText("Polling Server Information for srv1");
    return r;
  }

 protected:
  void PostNcDestroy() override { delete this; }
};

// ---- a dialog whose tree and list are bound to objects of its own ----

constexpr UINT kBoundDlg = 9101;
constexpr int kTree = 1010, kRows = 1011;

zres::Dialog bound_dialog() {
  zres::Dialog d;
  d.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
  d.cx = 200;
  d.cy = 150;
  d.caption = "Bound";
  auto add = [&](const char *cls, int id, int y, uint32_t style) {
    zres::DialogItem i;
    i.class_name = cls;
    i.id = static_cast<uint16_t>(id);
    i.x = 5;
    i.y = static_cast<int16_t>(y);
    i.cx = 190;
    i.cy = 65;
    i.style = WS_CHILD | WS_VISIBLE | style;
    d.items.push_back(i);
  };
  add("SysTreeView32", kTree, 5, TVS_HASBUTTONS | TVS_LINESATROOT);
  add("SysListView32", kRows, 75, LVS_REPORT | LVS_SINGLESEL);
  return d;
}

class SelTree : public CTreeCtrl {
 public:
  void OnSelChanged(NMHDR *h, LRESULT *) {
    auto *nm = reinterpret_cast<NMTREEVIEW *>(h);
    g_log.push_back("selchanged from " + std::to_string(nm->itemOld.lParam) + " to " + std::to_string(nm->itemNew.lParam) +
                    (nm->itemNew.state & TVIS_SELECTED ? " selected" : ""));
  }

 protected:
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(SelTree, CTreeCtrl)
  ON_NOTIFY_REFLECT(TVN_SELCHANGED, OnSelChanged)
END_MESSAGE_MAP()

class BoundDlg : public CDialog {
 public:
  BoundDlg() : CDialog(kBoundDlg) {}
  SelTree tree_;
  CListCtrl rows_;

 protected:
  BOOL OnInitDialog() override {
    tree_.SubclassDlgItem(kTree, this);
    return CDialog::OnInitDialog();
  }
  void DoDataExchange(CDataExchange *dx) override { DDX_Control(dx, kRows, rows_); }
};

// ---- a frame whose view makes the project bar ----

class BarDoc : public CDocument {
  DECLARE_DYNCREATE(BarDoc)
};
IMPLEMENT_DYNCREATE(BarDoc, CDocument)

class BarView : public CTreeView {
  DECLARE_DYNCREATE(BarView)
 public:
  CDialogBar bar_;
  void OnInitialUpdate() override {
    CTreeView::OnInitialUpdate();
    ASSERT_TRUE(bar_.Create(GetParentFrame(), 153, CBRS_TOP, 0));
    bar_.EnableToolTips(TRUE);
  }
  void OnDropDown() { g_log.push_back("view dropdown"); }
  void OnEditChange() { g_log.push_back("view editchange"); }
  // The project box's tool tip; other tools are not answered here.
  BOOL OnToolTip(UINT id, NMHDR *h, LRESULT *result) {
    auto *ttt = reinterpret_cast<TOOLTIPTEXT *>(h);
    if (!(ttt->uFlags & TTF_IDISHWND) || ::GetDlgCtrlID(reinterpret_cast<HWND>(static_cast<uintptr_t>(h->idFrom))) != 1032)
      return FALSE;
    static char text[] = "Active Projects";
    ttt->lpszText = text;
    *result = 0;
    g_log.push_back("tip asked with id " + std::to_string(id));
    return TRUE;
  }

 protected:
  DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(BarView, CTreeView)
BEGIN_MESSAGE_MAP(BarView, CTreeView)
  ON_CBN_DROPDOWN(1032, OnDropDown)
  ON_CBN_EDITCHANGE(1032, OnEditChange)
  ON_NOTIFY_EX(TTN_NEEDTEXT, 0, OnToolTip)
END_MESSAGE_MAP()

class BarFrame : public CFrameWnd {
  DECLARE_DYNCREATE(BarFrame)
};
IMPLEMENT_DYNCREATE(BarFrame, CFrameWnd)

class BarApp : public CWinApp {
 public:
  BarApp() : CWinApp("zwsheet") {}
};
BarApp theBarApp;

class Sheets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(zwtest::load_block_with({zwtest::dialog_entry(kBoundDlg, bound_dialog())}, &error)) << error;
  }
  void SetUp() override {
    g_log.clear();
    zwin::SetHooks(true);
  }
  void TearDown() override { zwin::ProcessPending(); }
};

TEST_F(Sheets, APageIsMadeWhenItsTabIsFirstSelectedAndTheCaptionClosesTheSheet) {
  auto *sheet = new Sheet;
  sheet->general_.value_ = "srv1";  // data held before the page exists shows when it is made
  ASSERT_TRUE(sheet->Create());
  HWND sh = sheet->m_hWnd;
  auto *tabs = widget(sh)->findChild<QTabWidget *>();
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), "General");
  EXPECT_EQ(tabs->tabText(1), "Direct Clients");
  EXPECT_EQ(tabs->tabText(2), "Options");
  EXPECT_EQ(ZwinCore::text(widget(sh)), "Polling Server Information for srv1");
  // Centred with its final size: wholly on the screen.
  {
    QWidget *w = widget(sh);
    const QRect area = w->screen()->availableGeometry(), g(w->mapToGlobal(QPoint(0, 0)), w->size());
    EXPECT_TRUE(area.contains(g)) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
    EXPECT_LE(std::abs(g.center().x() - area.center().x()), 2) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
    EXPECT_LE(std::abs(g.center().y() - area.center().y()), 2) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
  }
  if (zwtest::under_xvfb()) {
    // A picture of the sheet on the real X server, for review.
    QWidget *w = widget(sh);
    ASSERT_TRUE(zwtest::wait_for([w] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
    zwin::ProcessPending();
    EXPECT_EQ(zwtest::run("import -window root '" + zwtest::shots_dir() + "/property_sheet.png'"), 0);
  }
  // Only the first page exists; it shows the data it held.
  EXPECT_EQ(g_log, (std::vector<std::string>{"init 150", "active 150"}));
  EXPECT_NE(sheet->general_.m_hWnd, nullptr);
  EXPECT_EQ(sheet->clients_.m_hWnd, nullptr);
  EXPECT_EQ(sheet->GetActiveIndex(), 0);
  auto *name = qobject_cast<QLabel *>(widget(sheet->general_.GetDlgItem(1020)->m_hWnd));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "srv1");
  // Messages for the pages reach those that exist.
  sheet->SendMessageToDescendants(WM_RELOAD);
  EXPECT_TRUE(logged("reload 150"));
  EXPECT_FALSE(logged("reload 154"));

  // The user picks the second tab: the first page is left (its data exchanged back), the second
  // made once; going back makes nothing new.
  g_log.clear();
  tabs->setCurrentIndex(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"leave 150", "init 154", "active 154"}));
  HWND clients = sheet->clients_.m_hWnd;
  ASSERT_NE(clients, nullptr);
  EXPECT_NE(sheet->clients_.GetDlgItem(1033), nullptr);
  g_log.clear();
  tabs->setCurrentIndex(0);
  EXPECT_EQ(g_log, (std::vector<std::string>{"leave 154", "active 150"}));
  EXPECT_EQ(sheet->clients_.m_hWnd, clients);
  // A page that keeps the focus keeps its tab.
  sheet->general_.keep_ = true;
  tabs->setCurrentIndex(2);
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(sheet->options_.m_hWnd, nullptr);
  EXPECT_EQ(sheet->GetActivePage(), &sheet->general_);
  sheet->general_.keep_ = false;
  EXPECT_TRUE(sheet->SetActivePage(&sheet->options_));
  EXPECT_EQ(tabs->currentIndex(), 2);
  EXPECT_NE(sheet->options_.GetDlgItem(1031), nullptr);
  const std::string dump = zwin::DumpWindows();
  EXPECT_NE(dump.find("kind=sheet"), std::string::npos) << dump;
  // Each tab with its place in the sheet, side by side.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex("  tab 1 \"Direct Clients\" px=(\\d+),(\\d+),(\\d+),(\\d+)\n"
                                                    "  tab 2 \"Options\" active px=(\\d+),(\\d+),(\\d+),(\\d+)\n")))
      << dump;
  EXPECT_GT(std::stoi(m[3]), 0);
  EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[3]), std::stoi(m[5])) << "tab 2 follows tab 1";
  EXPECT_EQ(m[2], m[6]);
  EXPECT_NE(dump.find("class=CPropertyPage kind=page id=154"), std::string::npos) << dump;

  // The caption's close box destroys the sheet with its pages; the sheet deletes itself.
  HWND general = sheet->general_.m_hWnd;
  QCloseEvent close;
  QApplication::sendEvent(widget(sh), &close);
  EXPECT_TRUE(logged("sheet deleted"));
  for (HWND h : {sh, general, clients}) EXPECT_FALSE(IsWindow(h));
}

// A sheet of seven pages is as wide as its seven tabs: each lies wholly inside it.
TEST_F(Sheets, EveryTabOfAWideSheetIsShown) {
  struct Wide : CPropertySheet {
    std::vector<std::unique_ptr<CPropertyPage>> pages;
    Wide() {
      for (UINT id : {150, 151, 152, 154, 155, 156, 157}) {
        pages.push_back(std::make_unique<CPropertyPage>(id));
        AddPage(pages.back().get());
      }
    }
  } sheet;
  ASSERT_TRUE(sheet.Create());
  QWidget *w = widget(sheet.m_hWnd);
  auto *tabs = w->findChild<QTabWidget *>();
  ASSERT_EQ(tabs->count(), 7);
  for (int i = 0; i < 7; ++i) {
    const QRect r(tabs->tabBar()->mapTo(w, tabs->tabBar()->tabRect(i).topLeft()), tabs->tabBar()->tabRect(i).size());
    EXPECT_TRUE(w->rect().contains(r)) << "tab " << i << " at " << r.x() << "," << r.width() << " of " << w->width();
  }
  sheet.DestroyWindow();
}

TEST_F(Sheets, BoundControlObjectsAndTheTreesSelection) {
  BoundDlg d;
  ASSERT_TRUE(d.Create(kBoundDlg));
  // The dialog's controls are the objects bound to them.
  EXPECT_EQ(d.GetDlgItem(kTree), &d.tree_);
  EXPECT_EQ(d.GetDlgItem(kRows), &d.rows_);
  EXPECT_FALSE(d.tree_.SubclassDlgItem(kTree, &d));  // already bound
  d.rows_.InsertColumn(0, "Name", LVCFMT_LEFT, 80);
  EXPECT_EQ(d.rows_.InsertItem(0, "row"), 0);
  EXPECT_EQ(d.rows_.GetItemCount(), 1);

  // Items with an image and a selected image: the selected item shows its selected image.
  CBitmap a, b;
  ASSERT_TRUE(a.LoadBitmap(137));
  ASSERT_TRUE(b.LoadBitmap(140));
  CImageList images;
  ASSERT_TRUE(images.Create(21, 23, ILC_MASK | ILC_COLOR4, 1, 1));
  images.Add(&a, RGB(255, 255, 255));
  images.Add(&b, RGB(255, 255, 255));
  d.tree_.SetImageList(&images, TVSIL_NORMAL);
  HTREEITEM one = d.tree_.InsertItem("one", 0, 1);
  HTREEITEM two = d.tree_.InsertItem("two", 0, 1);
  d.tree_.SetItemData(one, 1);
  d.tree_.SetItemData(two, 2);
  auto *t = qobject_cast<QTreeWidget *>(widget(d.tree_.m_hWnd));
  auto *i1 = reinterpret_cast<QTreeWidgetItem *>(one);
  auto *i2 = reinterpret_cast<QTreeWidgetItem *>(two);
  const auto &pix = *ZwinCore::tree_images(t);
  auto shows = [](QTreeWidgetItem *i, const QPixmap &p) { return i->icon(0).pixmap(p.size()).toImage() == p.toImage(); };
  EXPECT_TRUE(d.tree_.SelectItem(one));
  EXPECT_TRUE(g_log.empty()) << "a call notifies nobody";
  EXPECT_TRUE(shows(i1, pix[1]));
  EXPECT_TRUE(shows(i2, pix[0]));
  // The user's selection: TVN_SELCHANGED with both items, to the bound tree object.
  t->setCurrentItem(i2);
  EXPECT_EQ(g_log, std::vector<std::string>{"selchanged from 1 to 2 selected"});
  EXPECT_TRUE(shows(i1, pix[0]));
  EXPECT_TRUE(shows(i2, pix[1]));
  EXPECT_EQ(d.tree_.GetSelectedItem(), two);

  // Given back, the control has an object of the layer again; destroyed, the objects are
  // left (they are the dialog's members) without a window.
  HWND th = d.tree_.m_hWnd;
  EXPECT_EQ(d.tree_.UnsubclassWindow(), th);
  EXPECT_NE(CWnd::FromHandle(th), &d.tree_);
  EXPECT_NE(dynamic_cast<CTreeCtrl *>(CWnd::FromHandle(th)), nullptr);
  d.DestroyWindow();
  EXPECT_EQ(d.rows_.m_hWnd, nullptr);
  EXPECT_FALSE(IsWindow(th));
}

TEST_F(Sheets, TheDialogBarRoutesToTheViewAndItsToolTipsAskTheOwner) {
  auto *tpl = new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(BarDoc), RUNTIME_CLASS(BarFrame), RUNTIME_CLASS(BarView));
  theBarApp.AddDocTemplate(tpl);
  theBarApp.OnFileNew();
  auto *frame = dynamic_cast<CFrameWnd *>(AfxGetMainWnd());
  ASSERT_NE(frame, nullptr);
  auto *view = dynamic_cast<BarView *>(frame->GetActiveView());
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->bar_.m_hWnd, nullptr);
  EXPECT_EQ(view->bar_.GetParent(), frame);
  CWnd *box = view->bar_.GetDlgItem(1032);
  ASSERT_NE(box, nullptr);
  auto *combo = qobject_cast<QComboBox *>(widget(box->m_hWnd));
  ASSERT_NE(combo, nullptr);
  // The bar lies above the view.
  EXPECT_LT(widget(view->bar_.m_hWnd)->mapTo(widget(frame->m_hWnd), QPoint(0, 0)).y(),
            widget(view->m_hWnd)->mapTo(widget(frame->m_hWnd), QPoint(0, 0)).y());

  // The box's notifications reach the view through the frame.
  combo->showPopup();
  combo->hidePopup();
  QMetaObject::invokeMethod(combo->lineEdit(), "textEdited", Q_ARG(QString, QStringLiteral("proj")));  // as typing does
  EXPECT_TRUE(logged("view dropdown"));
  EXPECT_TRUE(logged("view editchange"));

  // Resting on the box asks the view (id 0, the box's handle in the request): the tip shows its
  // answer.  The label beside it gets no answer and shows none.
  QHelpEvent ask(QEvent::ToolTip, QPoint(5, 5), widget(frame->m_hWnd)->mapToGlobal(QPoint(50, 50)));
  QApplication::sendEvent(combo, &ask);
  EXPECT_TRUE(logged("tip asked with id 0"));
  EXPECT_EQ(QToolTip::text(), "Active Projects");
  EXPECT_EQ(ZwinCore::tool_tip_text(box->m_hWnd), "Active Projects");
  HWND label = nullptr;
  for (auto &[h, r] : ZwinCore::windows())
    if (r.parent == view->bar_.m_hWnd && r.cls == "static") label = h;
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(ZwinCore::tool_tip_text(label), "");

  HWND bar = view->bar_.m_hWnd;
  frame->SendMessage(WM_COMMAND, ID_APP_EXIT);
  EXPECT_FALSE(IsWindow(bar));
}

TEST_F(Sheets, PointerArrays) {
  int a = 1, b = 2, c = 3;
  CPtrArray arr;
  EXPECT_TRUE(arr.IsEmpty());
  EXPECT_EQ(arr.Add(&a), 0);
  EXPECT_EQ(arr.Add(&c), 1);
  arr.InsertAt(1, &b);
  ASSERT_EQ(arr.GetSize(), 3);
  EXPECT_EQ(arr[0], &a);
  EXPECT_EQ(arr.GetAt(1), &b);
  EXPECT_EQ(arr.GetUpperBound(), 2);
  arr.SetAt(2, nullptr);
  EXPECT_EQ(arr[2], nullptr);
  arr.InsertAt(9, &a);  // out of range: nothing
  arr.RemoveAt(0, 5);   // likewise
  EXPECT_EQ(arr.GetSize(), 3);
  arr.RemoveAt(0);
  EXPECT_EQ(arr[0], &b);
  arr.SetSize(4);
  EXPECT_EQ(arr.GetSize(), 4);
  EXPECT_EQ(arr[3], nullptr);
  arr.RemoveAll();
  EXPECT_EQ(arr.GetSize(), 0);
  EXPECT_EQ(c, 3);  // the array never owned anything
}

// The same behaviour on a real X server (Qt's X11 platform under Xvfb).
TEST(SheetsOnX, PassUnderXvfb) {
  if (zwtest::under_xvfb()) GTEST_SKIP() << "already inside the virtual X server";
  EXPECT_EQ(zwtest::rerun_under_xvfb("Sheets.*"), 0);
}

}  // namespace
