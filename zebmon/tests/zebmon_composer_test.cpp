// The message composer, the array editor and the field editor in process on Qt's offscreen
// platform, against a real qsserver and a real subscriber (the test client, which prints every
// message it gets in the text message-file form): the type box from the client's type answer,
// the subject box from its subscriptions, rows laid out from the grammar, edits in place and
// their checks with the message boxes' texts, group rows, the priority's range, the array
// editor, the limits, and messages composed and sent arriving field by field.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QWindow>
#include <QTreeWidget>

#include <filesystem>
#include <memory>

#include "clntinfo.h"
#include "fieldedit.h"
#include "mainfrm.h"
#include "peer.h"
#include "qsmmon.h"
#include "qsmoncmd.h"
#include "qsmondoc.h"
#include "qsmonview.h"
#include "qstest.h"
#include "resource.h"
#include "sendmsg.h"
#include "srvgroupproc.h"
#include "srvproc.h"
#include "zwin_internal.h"
#include "monfixture.h"
#include "zwtest.h"

// Drives the composer and its editors through window messages and judges them by control contents,
// by the message boxes recorded in the hook log, and by what the subscriber process prints. In
// ComposerTest, start() brings up server, subscriber and monitor in that order, compose() opens
// the dialog on the monitor's document, and TearDown() takes things down from the dialog back to
// the servers. The hook log is shared, so tests call boxes() before a step to drop old entries and
// after it to read new ones. EditorTest borrows the helpers without calling start(), and
// EditorsOnX takes screenshots in a separate run under Xvfb.
ZWTEST_ENVIRONMENT();

namespace {

using Clock = std::chrono::steady_clock;

// The subscriber gets this as its unique name. The composer is opened for it, and it also turns up
// as an entry in the subject box.
constexpr const char *kClient = "/zc_sub";
constexpr const char *kSubject = "/zc/subject";
// The test types of the subscriber: every plain field kind, a group, the arrays, an empty grammar.
// (8-byte integers have no text message-file form: the subscriber prints those as the library
// prints a message.)
constexpr const char *kPlainGrammar = "char binary str int2 int4 real4 real8 bool id";
constexpr const char *kInt8Grammar = "int8 int8_array";
// The group lays out as two rows, the int4 and the iteration count, plus three rows for each
// iteration.
constexpr const char *kGroupGrammar = "int4 { int2 str real8 }";
// The order fixes the row numbers used in the tests: 0 str, 1 int2, 2 int4, 3 real4, 4 real8.
constexpr const char *kArrayGrammar = "str_array int2_array int4_array real4_array real8_array";

// Owns the processes and the open composer for one test. Which members are filled depends on the
// helpers the test calls; the rest stay null, and TearDown() copes with that.
class ComposerTest : public zwtest::MonitorTest {
 protected:
  void TearDown() override {
    // The dialog goes before close() because it was built on the monitor's document. The check
    // uses the saved handle, so it does not read the handle through dlg_, and a window already
    // closed is not destroyed again.
    if (dlg_ != nullptr && IsWindow(dlg_hwnd_)) dlg_->DestroyWindow();
    close();
    client_.reset();
    server_.reset();
    group_.reset();
    zwtest::MonitorTest::TearDown();
  }
  // A server, the subscriber with its types and subject, and the monitor connected to it.
  void start() {
    server_ = srvtest::test_server();
    ASSERT_TRUE(server_->serve()) << server_->output();
    // A fatal assertion leaves only the function it stands in. The wrapper makes start() stop here
    // too, instead of connecting a monitor when the subscriber failed.
    ASSERT_NO_FATAL_FAILURE(subscriber("local:_node:QSSERVER", kSubject));
    ASSERT_NO_FATAL_FAILURE(monitor("local:_node:QSSERVER"));
  }
  // The subscriber on `link` with its types, subscribing to `subject`.
  void subscriber(const std::string &link, const std::string &subject) {
    client_ = std::make_unique<qstest::PeerProcess>();
    // The unique name must be kClient, since the composer is later opened by that name. The two
    // environment entries go with the -priority and -delivery_mode parts of the expected message
    // texts.
    ASSERT_TRUE(client_->start({link, std::string("--unique=") + kClient}, QS_TEST_SESSION,
                               {"QSMSGFILEPRIORITY=1", "QSMSGFILEDELIVERYMODE=1"}));
    ASSERT_TRUE(client_->wait_line("ready"));
    for (const std::string &c : {std::string("mt zc_plain 7101 ") + kPlainGrammar, std::string("mt zc_group 7102 ") + kGroupGrammar,
                                 std::string("mt zc_arrays 7103 ") + kArrayGrammar, std::string("mt zc_empty 7104 "),
                                 std::string("mt zc_int8 7106 ") + kInt8Grammar,
                                 // A type that would take a standard type's name, and one its number.
                                 std::string("mt Info 7105 int4"), std::string("mt zc_thief -40 int4")}) {
      ASSERT_TRUE(client_->send_line(c));
      // A definition that fails prints an "error mt" line first and "ok mt" after it. Both must be
      // read here, or the leftover line would be taken for the answer to the next command.
      const std::string answer = client_->read_line();
      ASSERT_TRUE(answer == "ok mt" || answer.rfind("error mt", 0) == 0) << c << ": " << answer;
      if (answer != "ok mt") {
        ASSERT_EQ(client_->read_line(), "ok mt");
      }
    }
    // Waiting for the answer makes sure the subscription has been handled before a composer asks
    // for the client's subjects.
    ASSERT_TRUE(client_->send_line("sub " + subject));
    ASSERT_TRUE(client_->wait_line("ok sub"));
  }
  // The monitor's document, frame and view, connected through `link`.
  void monitor(const std::string &link) {
    // The link has to be in the session options before the connect command below, which takes no
    // link itself.
    ASSERT_TRUE(srvtest::client_session_options(link, "/zebcomposer"));
    ASSERT_NO_FATAL_FAILURE(open());
    command(ID_CONNECTION_CONNECT);
    ASSERT_TRUE(doc_->GetQsmMon().IsConnected());
  }
  // The composer for the subscriber, with both polls answered.
  void compose(const char *client = kClient, bool answered = true) {
    // The dialog is entered in the document's list before its window is created. Tests that close
    // it then expect GetDlgCount() to fall back to 0.
    dlg_ = new CDlgSendMessage(doc_, client);
    doc_->AddDlg(dlg_);
    ASSERT_TRUE(dlg_->Create());
    dlg_hwnd_ = dlg_->m_hWnd;
    if (answered) {
      // Types and subjects arrive as separate answers, so one being there says nothing about the
      // other. Pass answered as false where no subject can become chosen, or this wait would run
      // out and fail.
      ASSERT_TRUE(pump_until([&] { return types()->GetCount() > 0 && dlg_->HasSubject(); })) << zwin::DumpWindows();
    }
  }
  // Control ids of the composer used throughout: 1037 subject box, 1038 type box, 1085 delivery
  // box, 1090 priority, 1092 the button that opens the array editor.
  CComboBox *types() { return dynamic_cast<CComboBox *>(dlg_->GetDlgItem(1038)); }
  CComboBox *subjects() { return dynamic_cast<CComboBox *>(dlg_->GetDlgItem(1037)); }
  CListCtrl *list() { return dlg_->List(); }
  // The Qt widget behind the list control, for tests that send key events or emit signals below
  // the window message layer.
  QTreeWidget *list_widget() { return qobject_cast<QTreeWidget *>(ZwinCore::rec(list()->m_hWnd)->widget.data()); }
  std::vector<std::string> box_entries(CComboBox *b) {
    std::vector<std::string> v;
    for (int i = 0; i < b->GetCount(); ++i) {
      CString t;
      b->GetLBText(i, t);
      v.push_back(t.str());
    }
    return v;
  }
  // Chooses a type as the user does (selection end).
  void choose_type(const char *name) {
    // FindStringExact gives -1 for an absent name. Passing that on to SetCurSel would clear the
    // selection and hide the real failure.
    ASSERT_GE(types()->FindStringExact(-1, name), 0) << name;
    types()->SetCurSel(types()->FindStringExact(-1, name));
    // In Win32 a selection made from code sends no notification, so it is sent by hand to make the
    // dialog lay out the rows of the new type.
    dlg_->SendMessage(WM_COMMAND, MAKEWPARAM(1038, CBN_SELENDOK), reinterpret_cast<LPARAM>(types()->m_hWnd));
  }
  void choose_delivery(const char *text) {
    auto *b = dynamic_cast<CComboBox *>(dlg_->GetDlgItem(1085));
    b->SetCurSel(b->FindStringExact(-1, text));
    // The delivery box is driven with the selection change, whereas the type box above uses the
    // selection end. The code has to match the one the dialog handles for that control.
    dlg_->SendMessage(WM_COMMAND, MAKEWPARAM(1085, CBN_SELCHANGE), reinterpret_cast<LPARAM>(b->m_hWnd));
  }
  // Types the text into the row's label editor and leaves it (the focus goes to Send).
  void edit_row(int row, const std::string &text) {
    // EditLabel opens the row's in-place editor, and moving the focus away is what ends the edit.
    // The editor must be gone whether the text was accepted or refused, so callers tell the two
    // apart with value() and boxes().
    CEdit *e = list()->EditLabel(row);
    ASSERT_NE(e, nullptr);
    e->SetWindowText(text.c_str());
    dlg_->GetDlgItem(IDOK)->SetFocus();
    zwin::ProcessPending();
    ASSERT_EQ(list()->GetEditControl(), nullptr) << "the edit ended";
  }
  // Column 0 holds the editable value and column 1 the type label, matching the headers "Value"
  // and "Type".
  std::string value(int row) { return list()->GetItemText(row, 0).str(); }
  std::string label(int row) { return list()->GetItemText(row, 1).str(); }
  // The texts of the message boxes shown since the last call.
  std::vector<std::string> boxes() {
    std::vector<std::string> v;
    for (const zwin::HookRecord &h : zwin::HookLog())
      if (h.kind == "msgbox") v.push_back(h.text);
    // This empties the whole log, not just the message boxes, so read any other kind of hook
    // record before calling boxes().
    zwin::ClearHooks();
    return v;
  }
  // The next message the subscriber printed, without "msg " (or with "msgprint ").
  std::string received(double seconds = 20) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // Reads in slices of 0.2 seconds until the deadline and passes over lines that are not
    // messages, such as a late "ok" answer. If no message comes, the result is an empty string,
    // which no expected text equals.
    while (Clock::now() < end) {
      const std::string line = client_->read_line(0.2);
      if (line.rfind("msgprint ", 0) == 0) return line;
      if (line.rfind("msg ", 0) != 0) continue;
      // The text form's line breaks became blanks: one blank between items.
      return zwtest::one_blank(line.substr(4));
      TipcSrvMainLoop(0.0);
    }
    return "";
  }

  std::unique_ptr<srvtest::ServerProcess> server_;
  // Used in place of server_ by the test that needs two linked servers.
  std::unique_ptr<srvtest::ServerGroup> group_;
  std::unique_ptr<qstest::PeerProcess> client_;
  // A test that closes the composer itself sets this back to nullptr, so that TearDown() and a
  // second compose() do not work with the closed one.
  CDlgSendMessage *dlg_ = nullptr;
  HWND dlg_hwnd_ = nullptr;
};

TEST_F(ComposerTest, OpensWithTheClientsTypesAndSubjectsAndLaysOutRows) {
  start();
  compose();
  const std::vector<std::string> t = box_entries(types());
  auto has = [&](const char *n) { return std::find(t.begin(), t.end(), n) != t.end(); };
  EXPECT_TRUE(has("zc_plain") && has("zc_group") && has("zc_arrays") && has("zc_empty")) << zwtest::joined(t);
  EXPECT_TRUE(has("info")) << "a standard type the monitor knows";
  // Hidden names and the ten numbers the composer never offers.
  for (const std::string &n : t) EXPECT_NE(n[0], '_') << n;
  for (T_INT4 num : {-437, -436, -435, -434, -433, -432, -18, -19, -13, -28}) {
    T_STR name = nullptr;
    TipcMtGetName(TipcMtLookupByNum(num), &name);
    // The type has to exist in this process, otherwise its absence from the box would prove
    // nothing.
    ASSERT_NE(name, nullptr) << num;
    EXPECT_FALSE(has(name)) << name;
  }
  // The client's types never replace the standard ones.
  T_INT4 num = 0;
  // The subscriber tried to define Info as 7105 and zc_thief as -40. Had either been taken over,
  // info would have another number, 7105 would resolve, or zc_thief would be on offer.
  TipcMtGetNum(TipcMtLookup("info"), &num);
  EXPECT_EQ(num, -40);
  EXPECT_EQ(TipcMtLookupByNum(7105), nullptr);
  EXPECT_FALSE(has("zc_thief"));
  // Both names begin with "/zc", and '/' sorts before '_', so "/zc/subject" comes first. The first
  // entry is also the one chosen when the dialog opens.
  EXPECT_EQ(box_entries(subjects()), (std::vector<std::string>{kSubject, kClient})) << "its own and its unique subject, sorted";
  EXPECT_EQ(dlg_->GetSubject(), kSubject);
  EXPECT_EQ(dlg_->GetDelivery(), "Best Effort");
  EXPECT_EQ(box_entries(dynamic_cast<CComboBox *>(dlg_->GetDlgItem(1085))), (std::vector<std::string>{"Best Effort", "Some", "All"}));

  choose_type("zc_plain");
  // One row for each grammar item, in grammar order. Numbers start at 0 and the Boolean at FALSE,
  // while character, binary, string and id start empty.
  const std::vector<std::pair<std::string, std::string>> rows{{"", "Character"}, {"", "Binary"}, {"", "String"},
                                                              {"0", "Int2"}, {"0", "Int4"}, {"0", "Real4"},
                                                              {"0", "Real8"}, {"FALSE", "Boolean"}, {"", "id"}};
  ASSERT_EQ(list()->GetItemCount(), static_cast<int>(rows.size()));
  for (int i = 0; i < list()->GetItemCount(); ++i) EXPECT_EQ(std::make_pair(value(i), label(i)), rows[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(list_widget()->headerItem()->text(0).toStdString(), "Value");
  EXPECT_EQ(list_widget()->headerItem()->text(1).toStdString(), "Type");
  CString priority;
  dlg_->GetDlgItem(1090)->GetWindowText(priority);
  EXPECT_EQ(priority, "0");
  choose_type("zc_arrays");
  // An array takes a single row whose value is its element count; the elements themselves are kept
  // apart from the list.
  ASSERT_EQ(list()->GetItemCount(), 5);
  EXPECT_EQ(label(0), "# of String Array elements");
  EXPECT_EQ(label(4), "# of Real8 Array elements");
  EXPECT_EQ(value(3), "0");
  choose_type("zc_empty");
  // An empty grammar must also remove the five rows of the type chosen before.
  EXPECT_EQ(list()->GetItemCount(), 0);
}

// One edit and its expected outcome. A refusal need not show a box: "yes" in the Boolean row is
// turned down silently.
struct RowEdit {
  const char *type;
  int row;
  const char *text;
  bool accepted;
  const char *box;  // "" for none
};

// The table sets each limit beside the next value past it, such as 32767 and 32768. For Real4 the
// accepted limit is the largest float, and the refused value is 2 to the power 128.
// 9007199254740993 is 2 to the power 53 plus 1, which a double cannot hold, so a check that went
// through floating point would risk changing it.
TEST_F(ComposerTest, RowEditsAreCheckedWithTheirMessages) {
  start();
  compose();
  choose_type("zc_plain");
  // Rows of zc_plain: 0 char, 3 int2, 4 int4, 5 real4, 6 real8, 7 bool; of zc_int8: 0 int8.
  const RowEdit cases[] = {
      {"zc_plain", 6, "1.5", true, ""},
      {"zc_plain", 6, "1x", false, "Field requires a floating point value."},
      {"zc_plain", 6, "1.2.3", false, "Field requires a floating point value."},
      {"zc_plain", 6, "-", false, "Field requires a floating point value."},
      {"zc_plain", 6, ".", false, "Field requires a floating point value."},
      {"zc_plain", 6, "-0.25", true, ""},
      {"zc_plain", 0, "ab", true, ""},
      {"zc_plain", 0, "abc", false, "Only a character value may be entered."},
      {"zc_plain", 7, "yes", false, ""},
      {"zc_plain", 7, "TRUE", true, ""},
      {"zc_plain", 3, "32767", true, ""},
      {"zc_plain", 3, "32768", false, "Value is not within range of Int2"},
      {"zc_plain", 3, "-32768", true, ""},
      {"zc_plain", 3, "-32769", false, "Value is not within range of Int2"},
      {"zc_plain", 3, "+12", true, ""},
      {"zc_plain", 4, "2147483647", true, ""},
      {"zc_plain", 4, "2147483648", false, "Value is not within range of Int4"},
      {"zc_plain", 4, "-2147483648", true, ""},
      {"zc_plain", 4, "-2147483649", false, "Value is not within range of Int4"},
      {"zc_plain", 4, "1.5", false, "Field requires an integer value"},
      // Real4 holds to the float range, not the int4 one.
      {"zc_plain", 5, "3000000000", true, ""},
      {"zc_plain", 5, "340282346638528859811704183484516925440", true, ""},
      {"zc_plain", 5, "-340282346638528859811704183484516925440", true, ""},
      {"zc_plain", 5, "340282366920938463463374607431768211456", false, "Value is not within range of Real4"},
      {"zc_int8", 0, "9223372036854775807", true, ""},
      {"zc_int8", 0, "9223372036854775808", false, "Value is not within range of Int8"},
      {"zc_int8", 0, "-9223372036854775808", true, ""},
      {"zc_int8", 0, "9007199254740993", true, ""},
  };

  for (const RowEdit &c : cases) {
    // A type is chosen again only when it changes, so the rows keep what earlier cases left. After
    // 32767 is accepted in row 3, the refused 32768 must leave 32767 there, not the initial 0.
    if (CString now; types()->GetLBText(types()->GetCurSel(), now), now != c.type) choose_type(c.type);
    const std::string before = value(c.row);
    // Drops boxes from earlier steps, so that the list read after the edit belongs to this case
    // alone.
    boxes();
    edit_row(c.row, c.text);
    EXPECT_EQ(value(c.row), c.accepted ? std::string(c.text) : before) << label(c.row) << " \"" << c.text << "\"";
    const std::vector<std::string> shown = boxes();
    EXPECT_EQ(shown, *c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{}) << label(c.row) << " \"" << c.text << "\"";
  }
  // The character a typed key starts an edit with, and the double click on a Boolean row.
  choose_type("zc_plain");
  // The key below carries no row of its own; it acts on the row that is selected and focused.
  list()->SetItemState(3, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  QKeyEvent minus(QEvent::KeyPress, Qt::Key_Minus, Qt::NoModifier, "-");
  QApplication::sendEvent(list_widget(), &minus);
  CEdit *e = list()->GetEditControl();
  ASSERT_NE(e, nullptr) << "a printable key starts an edit";
  CString typed;
  e->GetWindowText(typed);
  // The key that opened the editor must not be lost: its character is already the editor's text.
  EXPECT_EQ(typed, "-");
  e->SetWindowText("-7");
  dlg_->GetDlgItem(IDOK)->SetFocus();
  EXPECT_EQ(value(3), "-7");
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(list_widget(), &down);
  EXPECT_EQ(list()->GetEditControl(), nullptr) << "a key without a character starts nothing";
  list()->SetItemState(7, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  // The table set this row to TRUE, but it ended on zc_int8, so choosing zc_plain again laid out
  // new rows with FALSE.
  ASSERT_EQ(value(7), "FALSE");
  // Emitting the signal stands in for a mouse double click and needs no screen position. Two of
  // them must bring the value back to where it was.
  emit list_widget()->itemDoubleClicked(list_widget()->topLevelItem(7), 0);
  zwin::ProcessPending();
  EXPECT_EQ(value(7), "TRUE");
  emit list_widget()->itemDoubleClicked(list_widget()->topLevelItem(7), 0);
  zwin::ProcessPending();
  EXPECT_EQ(value(7), "FALSE");
  EXPECT_EQ(list()->GetEditControl(), nullptr);
  list()->SetItemState(3, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  emit list_widget()->itemDoubleClicked(list_widget()->topLevelItem(3), 0);
  EXPECT_EQ(list()->GetEditControl(), nullptr) << "only Boolean and Verbose rows toggle";
  // An array's count is held to what a row can store.
  choose_type("zc_arrays");
  boxes();
  // The limit applies to the count: 101 is refused and the old 0 stays, while 100 is the largest
  // accepted.
  edit_row(0, "101");
  EXPECT_EQ(value(0), "0");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"An array can have at most 100 elements."}));
  edit_row(0, "100");
  EXPECT_EQ(value(0), "100");
}

TEST_F(ComposerTest, GroupRowsFollowTheIterationCount) {
  start();
  compose();
  choose_type("zc_group");
  ASSERT_EQ(list()->GetItemCount(), 2);
  EXPECT_EQ(label(1), "# of Group iterations");
  edit_row(1, "2");
  // Two fixed rows plus 2 iterations of 3 fields make 8.
  ASSERT_EQ(list()->GetItemCount(), 8);
  const std::vector<std::string> group{"int2", "str", "real8"};
  // Group rows start at row 2 and repeat every three, so i % 3 picks the expected field: i = 4 is
  // row 6, a str again.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(label(2 + i), group[static_cast<size_t>(i % 3)]) << i;
  EXPECT_EQ(value(2), "0");
  EXPECT_EQ(value(3), "");
  // This text is there to be lost: the change of count below rebuilds the group rows, and row 3
  // must come back empty.
  edit_row(3, "kept?");
  edit_row(1, "1");
  ASSERT_EQ(list()->GetItemCount(), 5);
  EXPECT_EQ(label(4), "real8");
  EXPECT_EQ(value(3), "") << "the rows are laid out again";
  // A group row's own checks come from its label.
  boxes();
  // Row 2 is the group's int2, whose largest value is 32767.
  edit_row(2, "40000");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Value is not within range of Int2"}));
  // At most 100 rows: 2 + 32 * 3 fit, 2 + 33 * 3 do not.
  edit_row(1, "32");
  EXPECT_EQ(list()->GetItemCount(), 98);
  boxes();
  // 33 iterations would need 2 + 99 = 101 rows. The refusal must leave both the count and the 98
  // rows as they were.
  edit_row(1, "33");
  EXPECT_EQ(value(1), "32");
  EXPECT_EQ(list()->GetItemCount(), 98);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"A message can have at most 100 rows."}));
  edit_row(1, "0");
  EXPECT_EQ(list()->GetItemCount(), 2);
}

TEST_F(ComposerTest, PriorityStaysWithinInt2) {
  start();
  compose();
  choose_type("zc_plain");
  struct {
    const char *text;
    const char *after;
    int kept;
    bool box;
  } cases[] = {{"32767", "32767", 32767, false}, {"-32768", "-32768", -32768, false}, {"32768", "0", 0, true},
               {"-40000", "0", 0, true}, {"99999999999999999999", "0", 0, true}, {"12", "12", 12, false}};
  for (const auto &c : cases) {
    boxes();
    // Setting the text is the only step taken before the checks, so the range test has to run on
    // the change itself and not on Send. A refused text becomes "0", and the kept priority follows
    // it. The value of twenty nines is also beyond 64 bits, so it must be caught as out of range
    // rather than wrap around.
    dlg_->SetDlgItemText(1090, c.text);
    CString now;
    dlg_->GetDlgItem(1090)->GetWindowText(now);
    EXPECT_EQ(now, c.after) << c.text;
    EXPECT_EQ(dlg_->GetPriority(), c.kept) << c.text;
    EXPECT_EQ(boxes(), c.box ? std::vector<std::string>{"Priority must be in range of Int2"} : std::vector<std::string>{}) << c.text;
  }
}

TEST_F(ComposerTest, SendRefusesWhatCannotBeSent) {
  start();
  // No process has this name, so neither poll gets an answer and the wait in compose() is switched
  // off.
  compose("/zc_nobody", false);
  EXPECT_FALSE(dlg_->HasSubject()) << "no client answered: no subject";
  boxes();
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"You Must Select a Subject."}));
  dlg_->DestroyWindow();
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetDlgCount(), 0) << "closing takes it out of the document's list";
  // The closed dialog must be forgotten before compose() opens a second one.
  dlg_ = nullptr;
  // A subject longer than 199 characters is refused when chosen; the one before stays.
  const std::string long_subject = "/zc/" + std::string(196, 'l'), fits = "/zc/" + std::string(195, 'm');
  // The lengths are 4 + 196 = 200 and 4 + 195 = 199, one past the limit and exactly on it.
  for (const std::string &subject : {long_subject, fits}) {
    ASSERT_TRUE(client_->send_line("sub " + subject));
    ASSERT_TRUE(client_->wait_line("ok sub"));
  }
  boxes();
  // The wait is switched off because the first subject is going to be refused, and HasSubject()
  // would stay false.
  compose(kClient, false);
  // The long one sorts first: taken at the start, it is refused.
  ASSERT_TRUE(pump_until([&] { return types()->GetCount() > 0 && subjects()->FindStringExact(-1, long_subject.c_str()) == 0; }));
  EXPECT_EQ(boxes(), (std::vector<std::string>{"A subject can have at most 199 characters."}));
  EXPECT_FALSE(dlg_->HasSubject());
  // Selects and notifies as choose_type() does. The box itself may show a refused entry, so the
  // checks read GetSubject() instead.
  auto choose_subject = [&](const std::string &subject) {
    subjects()->SetCurSel(subjects()->FindStringExact(-1, subject.c_str()));
    dlg_->SendMessage(WM_COMMAND, MAKEWPARAM(1037, CBN_SELCHANGE), reinterpret_cast<LPARAM>(subjects()->m_hWnd));
  };
  choose_subject(fits);
  EXPECT_EQ(dlg_->GetSubject(), fits.c_str()) << "199 characters fit";
  choose_subject(long_subject);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"A subject can have at most 199 characters."}));
  EXPECT_EQ(dlg_->GetSubject(), fits.c_str()) << "the one before stays";
  choose_subject(kSubject);
  EXPECT_TRUE(boxes().empty());
  choose_type("zc_empty");
  boxes();
  // The checks on Send come one at a time. With a subject chosen, a type without fields fails on
  // its grammar, and the next type fails on its empty rows.
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Message Grammar is Bad."}));
  choose_type("zc_plain");
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"All field items must contain values."})) << "Character and Binary are empty";
  edit_row(0, "x");
  edit_row(1, "b");
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Message has been sent"})) << "String and id may stay empty";
  // Confirms the send and also takes the message out of the subscriber's output.
  EXPECT_NE(received(), "");
  // Index -1 leaves the type box without a selection, which Send must notice even though the rows
  // were filled a moment ago.
  types()->SetCurSel(-1);
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"You must select a message type."}));
  // Close (button 2) ends it.
  dlg_->SendMessage(WM_COMMAND, IDCANCEL, 0);
  zwin::ProcessPending();
  EXPECT_FALSE(IsWindow(dlg_hwnd_));
  EXPECT_EQ(doc_->GetDlgCount(), 0);
  dlg_ = nullptr;
}

// Fills rows, sends, and compares the subscriber's text form item by item. The expected texts show
// the conversions: the character row "ab" arrives as 97, the code of 'a' alone, "bytes" arrives as
// the five codes 98 121 116 101 115, and quotes inside a string are escaped.
TEST_F(ComposerTest, ComposedMessagesArriveFieldByField) {
  start();
  compose();
  choose_type("zc_plain");
  const std::vector<std::string> values{"ab", "bytes", "a \"quoted\" text", "-32768", "2147483647", "1.5", "-0.125", "TRUE", "name_1"};
  for (int i = 0; i < static_cast<int>(values.size()); ++i) edit_row(i, values[static_cast<size_t>(i)]);
  // Each delivery mode, with a priority.
  struct {
    const char *delivery;
    const char *mode;
    const char *priority;
  } sends[] = {{"Best Effort", "best_effort", "3"}, {"Some", "some", "-2"}, {"All", "all", ""}};
  // The rows are filled once and sent three times, so a send must leave the values in place.
  for (const auto &s : sends) {
    choose_delivery(s.delivery);
    dlg_->SetDlgItemText(1090, s.priority);
    boxes();
    dlg_->SendMessage(WM_COMMAND, IDOK, 0);
    ASSERT_EQ(boxes(), (std::vector<std::string>{"Message has been sent"})) << s.delivery;
    // An empty priority is sent as 0.
    const std::string prio = *s.priority ? s.priority : "0";
    EXPECT_EQ(received(), std::string("zc_plain -priority ") + prio + " -delivery_mode " + s.mode + " " + kSubject +
                              " 97 { 98 121 116 101 115 } \"a \\\"quoted\\\" text\" -32768 2147483647 1.5 -0.125 TRUE name_1")
        << s.delivery;
  }
  // A group of two iterations; arrays left at 0 and filled.
  choose_delivery("Best Effort");
  choose_type("zc_group");
  edit_row(0, "5");
  edit_row(1, "2");
  const std::vector<std::string> group{"1", "one", "1.25", "2", "", "2.5"};
  // Rows 0 and 1 hold the int4 and the count, so group values start at row 2. The empty text at
  // index 4 is the second iteration's str and must arrive as "" without shifting the fields after
  // it.
  for (int i = 0; i < 6; ++i) edit_row(2 + i, group[static_cast<size_t>(i)]);
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(received(), std::string("zc_group -priority 0 -delivery_mode best_effort ") + kSubject + " 5 { 1 \"one\" 1.25 2 \"\" 2.5 }");
  choose_type("zc_arrays");
  edit_row(1, "2");
  // Elements go in directly, without the array editor. The count has to be set first, because
  // changing it discards the elements stored for that row.
  dlg_->StoreElements(1, {"-7", "32767"});
  edit_row(2, "1");
  dlg_->StoreElements(2, {"-3.9"});
  edit_row(4, "2");
  dlg_->StoreElements(4, {"0.5", "-2"});
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(received(), std::string("zc_arrays -priority 0 -delivery_mode best_effort ") + kSubject +
                            " { \"<NULL>\" } { -7 32767 } { -3 } { 0 } { 0.5 -2 }")
      << "a string array left at 0 is one \"<NULL>\", a number array one 0, int4 elements truncated";
  // 8-byte integers past 2^53 keep every digit.
  choose_type("zc_int8");
  edit_row(0, "9007199254740993");
  edit_row(1, "2");
  // Rounded through a double, the first element would end in 992 instead of 993, so the printed
  // digits show whether the value stayed an integer all the way.
  dlg_->StoreElements(1, {"-9007199254740993", "5"});
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  const std::string printed = received();
  // Here received() returns the library's printed form, whose layout is looser, so the test looks
  // for single pieces instead of comparing the whole text.
  EXPECT_NE(printed.find("type = zc_int8"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  int8 9007199254740993 |"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  int8_array -9007199254740993 5"), std::string::npos) << printed;
}


TEST_F(ComposerTest, OpenedFromTheClientMenuAndTheOptionsCommand) {
  start();
  // The client appears in the tree only after the monitor has polled, so the test keeps pumping
  // until an item with its name is there.
  ASSERT_TRUE(pump_until([&] {
    for (QTreeWidgetItemIterator it(qobject_cast<QTreeWidget *>(ZwinCore::rec(view_->m_hWnd)->widget.data())); *it; ++it)
      if ((*it)->text(0).startsWith(kClient)) return true;
    return false;
  }));
  auto *tree = qobject_cast<QTreeWidget *>(ZwinCore::rec(view_->m_hWnd)->widget.data());
  frame_->ShowWindow(SW_SHOW);
  // An item under a collapsed parent has no usable rectangle, and the click position below is
  // computed from one.
  tree->expandAll();
  zwin::ProcessPending();
  QTreeWidgetItem *item = nullptr;
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if ((*it)->text(0).startsWith(kClient)) item = *it;
  ASSERT_NE(item, nullptr);
  const QRect r = tree->visualItemRect(item);
  // On the item's label (past its icon).
  const QPoint at = tree->viewport()->mapTo(tree, QPoint(r.left() + tree->iconSize().width() + 10, r.center().y()));
  // The client menu's "S&end Message", grayed in the resource, is enabled by its handler.
  zwin::ScriptAnswer("popup", std::to_string(ID_CLIENT_SEND_MESSAGE));
  view_->OnRButtonDown(0, CPoint{at.x(), at.y()});
  ASSERT_EQ(view_->GetSelectedName(), kClient) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << "\n" << zwin::DumpWindows();
  ASSERT_TRUE(pump_until([&] { return doc_->GetDlgCount() == 1; })) << zwin::DumpWindows();
  // This composer was opened by the program and not by compose(), so dlg_ stays null. The test
  // finds it as the last top window and has to close it itself.
  auto *opened = dynamic_cast<CDlgSendMessage *>(CWnd::FromHandle(zwin::LastTopWindow()));
  ASSERT_NE(opened, nullptr);
  // Two subjects are expected: the one subscribed to and the client's unique name.
  ASSERT_TRUE(pump_until([&] { return opened->GetSubjects().GetSize() == 2; }));
  opened->SendMessage(WM_COMMAND, IDCANCEL, 0);
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetDlgCount(), 0);
  // The Options command: for the picked client too.
  view_->SendMessage(WM_COMMAND, ID_OPTIONS_SEND_MESSAGE, 0);
  ASSERT_EQ(doc_->GetDlgCount(), 1);
  opened = dynamic_cast<CDlgSendMessage *>(CWnd::FromHandle(zwin::LastTopWindow()));
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(pump_until([&] { return opened->GetSubjects().GetSize() == 2; }));
  EXPECT_EQ(opened->GetSubject(), kSubject);
  // Disconnected and connected again: the callbacks went with the old connection, and
  // closing the composer afterwards destroys none of them.
  view_->SendMessage(WM_COMMAND, ID_CONNECTION_DISCONNECT, 0);
  zwin::ProcessPending();
  view_->SendMessage(WM_COMMAND, ID_CONNECTION_CONNECT, 0);
  ASSERT_TRUE(doc_->GetQsmMon().IsConnected());
  zwin::ProcessPending();
  // Goes through WM_CLOSE, where the first composer was ended with the Cancel command; both ways
  // must take the dialog off the document's list.
  opened->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetDlgCount(), 0) << "the close box ends it";
}

TEST_F(ComposerTest, EditArrayStoresTheRowsElements) {
  // A type of 101 rows: the 101st has no storage.
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += "int4_array ";
  // Created in the test's own process, so the subscriber does not know it. It is destroyed at the
  // end, as message types are shared by the whole process.
  ASSERT_NE(TipcMtCreate("zc_wide", 7107, wide.c_str()), nullptr);
  start();
  compose();
  choose_type("zc_arrays");
  edit_row(1, "2");
  // The array button works on the selected row, so the selection has to be set again after an
  // edit.
  list()->SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  // The editor runs modally: the steps run inside its loop.
  std::vector<std::string> seen;
  // Queues the steps before the editor is opened, since SendMessage does not return until the
  // modal loop ends. The timer fires inside that loop, notes the caption and the entries as they
  // were on opening, and then runs the steps. The steps are copied because drive() has returned by
  // then, and they must end by closing the editor, or the loop would go on.
  auto drive = [&](std::function<void(CDlgAddArray *)> steps) {
    QTimer::singleShot(0, [&, steps] {
      auto *ed = dynamic_cast<CDlgAddArray *>(CWnd::FromHandle(zwin::LastTopWindow()));
      if (ed == nullptr) return;
      CString caption;
      ed->GetWindowText(caption);
      seen.push_back(caption.str());
      auto *l = dynamic_cast<CListBox *>(ed->GetDlgItem(1086));
      for (int i = 0; i < l->GetCount(); ++i) {
        CString t;
        l->GetText(i, t);
        seen.push_back(t.str());
      }
      steps(ed);
    });
  };
  // 1087 is the editor's text field and 1088 its Add Item button. 1089, used below, is its OK
  // button.
  auto add = [](CDlgAddArray *ed, const char *text) {
    ed->GetDlgItem(1087)->SetWindowText(text);
    ed->SendMessage(WM_COMMAND, 1088, 0);
  };
  drive([&](CDlgAddArray *ed) {
    add(ed, "4");
    add(ed, "-4");
    ed->SendMessage(WM_COMMAND, 1089, 0);
  });
  dlg_->SendMessage(WM_COMMAND, 1092, 0);
  // Only the caption was recorded, so the list was empty on the first opening.
  EXPECT_EQ(seen, (std::vector<std::string>{"Edit Int2 Array"}));
  EXPECT_EQ(dlg_->StoredElements(1), (std::vector<CString>{"4", "-4"}));
  // Opened again: the stored elements; Cancel keeps them.
  seen.clear();
  drive([&](CDlgAddArray *ed) {
    // Clear empties the editor's own list. Cancelling afterwards must leave the composer's stored
    // elements alone, which shows that they are handed over on OK only.
    ed->SendMessage(WM_COMMAND, 1093, 0);
    ed->SendMessage(WM_COMMAND, IDCANCEL, 0);
  });
  dlg_->SendMessage(WM_COMMAND, 1092, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Edit Int2 Array", "4", "-4"}));
  EXPECT_EQ(dlg_->StoredElements(1), (std::vector<CString>{"4", "-4"}));
  // Another count: the stored elements go.
  edit_row(1, "1");
  list()->SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  seen.clear();
  drive([&](CDlgAddArray *ed) {
    add(ed, "9");
    ed->SendMessage(WM_COMMAND, 1089, 0);
  });
  dlg_->SendMessage(WM_COMMAND, 1092, 0);
  // With the count changed from 2 to 1, the editor opens empty again instead of offering "4" and
  // "-4".
  EXPECT_EQ(seen, (std::vector<std::string>{"Edit Int2 Array"}));
  EXPECT_EQ(dlg_->StoredElements(1), (std::vector<CString>{"9"}));
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(received(), std::string("zc_arrays -priority 0 -delivery_mode best_effort ") + kSubject +
                            " { \"<NULL>\" } { 9 } { 0 } { 0 } { 0 }");
  // A row left at 0 opens nothing; the 101st row has no storage.
  seen.clear();
  list()->SetItemState(0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  dlg_->SendMessage(WM_COMMAND, 1092, 0);
  choose_type("zc_wide");
  ASSERT_EQ(list()->GetItemCount(), 101);
  // Rows count from 0, so row 100 is the 101st. The count itself can be edited; it is the opening
  // of the array editor that is refused.
  edit_row(100, "2");
  list()->SetItemState(100, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  boxes();
  dlg_->SendMessage(WM_COMMAND, 1092, 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(boxes(), (std::vector<std::string>{"A message can have at most 100 rows."}));
  TipcMtDestroy(TipcMtLookup("zc_wide"));
}

// A client of another server of the group: its types come from its own answer, routed to
// it; its subjects from the merged subscription poll; the message reaches it across the link.
TEST_F(ComposerTest, AClientOfAnotherServer) {
  group_ = std::make_unique<srvtest::ServerGroup>(path("group"), 2);
  group_->set_names(0, {"connect_one:" + group_->link(1)});
  // Server 1 starts first because server 0 is set to connect to its link.
  ASSERT_TRUE(group_->start(1));
  ASSERT_TRUE(group_->start(0));
  ASSERT_NO_FATAL_FAILURE(subscriber(group_->link(1), "/zc/far"));
  // Server 0 reports the far subscription once it has crossed the link. Without this wait the
  // monitor could poll server 0 before it knows the subject.
  ASSERT_TRUE(group_->proc(0).wait_for_output("Server <" + group_->name(1) + "> subscribing to subject </zc/far>"))
      << group_->proc(0).output();
  ASSERT_NO_FATAL_FAILURE(monitor(group_->link(0)));
  compose();
  EXPECT_GE(types()->FindStringExact(-1, "zc_plain"), 0);
  EXPECT_EQ(box_entries(subjects()), (std::vector<std::string>{"/zc/far", kClient}));
  EXPECT_EQ(dlg_->GetSubject(), "/zc/far");
  choose_type("zc_group");
  edit_row(0, "-1");
  edit_row(1, "1");
  // Row 3 is the group's str. Rows 2 and 4 are left alone, so their initial zeros must arrive
  // around it.
  edit_row(3, "far away");
  boxes();
  dlg_->SendMessage(WM_COMMAND, IDOK, 0);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Message has been sent"}));
  EXPECT_EQ(received(), "zc_group -priority 0 -delivery_mode best_effort /zc/far -1 { 0 \"far away\" 0 }");
}

// The editors alone, without a server.
class EditorTest : public ComposerTest {};

TEST_F(EditorTest, ArrayEditorChecksFillsPicksAndReplaces) {
  // The count and the type are set before Create(), as the caption already depends on the type.
  // Create() opens the editor without a modal loop, so the test can go on step by step.
  CDlgAddArray ed(nullptr);
  ed.m_required = 3;
  ed.m_type = T_IPC_FT_INT2_ARRAY;
  ASSERT_TRUE(ed.Create(186, nullptr));
  CString caption;
  ed.GetWindowText(caption);
  EXPECT_EQ(caption, "Edit Int2 Array");
  CWnd *edit = ed.GetDlgItem(1087);
  auto *l = dynamic_cast<CListBox *>(ed.GetDlgItem(1086));
  auto *line = qobject_cast<QLineEdit *>(ZwinCore::rec(edit->m_hWnd)->widget.data());
  auto entries = [&] {
    std::vector<std::string> v;
    for (int i = 0; i < l->GetCount(); ++i) {
      CString t;
      l->GetText(i, t);
      v.push_back(t.str());
    }
    return v;
  };
  auto add = [&](const char *text) {
    edit->SetWindowText(text);
    ed.SendMessage(WM_COMMAND, 1088, 0);
  };
  // Typed out of range: the message, and the text becomes "0", selected.
  boxes();
  // Setting the text alone triggers the range check, before any Add. The replacement "0" is
  // selected so that the next typed key overwrites it.
  edit->SetWindowText("70000");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Value is not within range of Int2"}));
  EXPECT_EQ(line->text().toStdString(), "0");
  EXPECT_EQ(line->selectedText().toStdString(), "0");
  // 0 is a value like any other; a text that is not a number is refused.
  ed.SendMessage(WM_COMMAND, 1088, 0);
  add("abc");
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Value is not within range of Int2"}));
  // An empty text is dropped without a box: the next boxes() call, after OK, finds just the
  // message about filling the array.
  add("");
  EXPECT_EQ(entries(), (std::vector<std::string>{"0"}));
  // Enter adds too (the default button).
  edit->SetWindowText("-32768");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(line, &enter);
  EXPECT_EQ(entries(), (std::vector<std::string>{"0", "-32768"}));
  // Two of the three required elements are there, so OK is refused and the editor stays open.
  ed.SendMessage(WM_COMMAND, 1089, 0);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"You must Fill the Array"}));
  EXPECT_TRUE(ed.IsWindowVisible());
  add("5");
  EXPECT_EQ(ed.GetEnteredCount(), 3);
  // Full: a further Add Item only makes the edit read-only.
  add("6");
  EXPECT_EQ(entries(), (std::vector<std::string>{"0", "-32768", "5"}));
  EXPECT_TRUE(line->isReadOnly());
  // A double click picks an entry: it can be replaced in place, the count stays.
  l->SetCurSel(1);
  // The handler reads the list's current selection, so SetCurSel(1) has to come first. Picking an
  // entry makes the edit writable again although the array is full.
  ed.SendMessage(WM_COMMAND, MAKEWPARAM(1086, LBN_DBLCLK), reinterpret_cast<LPARAM>(l->m_hWnd));
  EXPECT_FALSE(line->isReadOnly());
  EXPECT_EQ(line->text().toStdString(), "-32768");
  add("7");
  EXPECT_EQ(entries(), (std::vector<std::string>{"0", "7", "5"}));
  EXPECT_EQ(ed.GetElements(), (std::vector<CString>{"0", "7", "5"}));
  EXPECT_EQ(ed.GetEnteredCount(), 3);
  // Replacing the entry ends the pick, so a later Add would not overwrite the same entry again.
  EXPECT_EQ(ed.GetPicked(), -1);
  boxes();
  ed.SendMessage(WM_COMMAND, 1089, 0);
  EXPECT_TRUE(boxes().empty());
  EXPECT_FALSE(ed.IsWindowVisible()) << "OK ends it";
  // Clear empties everything and makes the edit writable.
  ed.SendMessage(WM_COMMAND, 1093, 0);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(ed.GetEnteredCount(), 0);
  EXPECT_FALSE(line->isReadOnly());
  ed.DestroyWindow();
}

TEST_F(EditorTest, ArrayEditorCaptionsAndRanges) {
  struct {
    int type;
    const char *caption;
    const char *out;  // a value out of the type's range ("" for none)
    const char *message;
    const char *in;
  } cases[] = {
      {T_IPC_FT_STR_ARRAY, "Edit String Array", "", "", "any text"},
      {T_IPC_FT_INT2_ARRAY, "Edit Int2 Array", "-32769", "Value is not within range of Int2", "-32768"},
      {T_IPC_FT_INT4_ARRAY, "Edit Int4 Array", "2147483648", "Value is not within range of Int4", "2147483647"},
      {T_IPC_FT_INT8_ARRAY, "Edit Int8 Array", "9223372036854775808", "Value is not within range of Int8", "9223372036854775807"},
      {T_IPC_FT_REAL4_ARRAY, "Edit Real4 Array", "1e39", "Value is not within range of Real4", "3e9"},
      {T_IPC_FT_REAL8_ARRAY, "Edit Real8 Array", "1e309", "Value is not within range of Real8", "1e308"},
  };
  for (const auto &c : cases) {
    CDlgAddArray ed(nullptr);
    // Three are required while at most two are added, so the editor does not fill up and turn its
    // edit read-only.
    ed.m_required = 3;
    ed.m_type = c.type;
    ASSERT_TRUE(ed.Create(186, nullptr));
    CString caption;
    ed.GetWindowText(caption);
    EXPECT_EQ(caption, c.caption);
    boxes();
    for (const char *text : {c.out, c.in}) {
      // A string array has no range, so there is no bad value to try for it.
      if (*text == '\0') continue;
      ed.GetDlgItem(1087)->SetWindowText(text);
      ed.SendMessage(WM_COMMAND, 1088, 0);
    }
    // Exactly one box over both texts shows that the value in range passed silently. 1e39 is past
    // the float limit of about 3.4e38, and 1e309 is past the double limit of about 1.8e308.
    EXPECT_EQ(boxes(), *c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{}) << c.caption;
    // A value out of range became "0", which was added; then the value in range.
    EXPECT_EQ(ed.GetElements(), (*c.out ? std::vector<CString>{"0", c.in} : std::vector<CString>{c.in})) << c.caption;
    ed.DestroyWindow();
  }
}

TEST_F(EditorTest, FieldEditorOffersTheVisibleTypesForAMessageField) {
  // One type that must be offered and one that must not, because its name begins with an
  // underscore.
  ASSERT_NE(TipcMtCreate("zc_field_type", 7108, "int4"), nullptr);
  ASSERT_NE(TipcMtCreate("_zc_hidden", 7109, "int4"), nullptr);
  {
    // The field type decides which controls show: 1077 lists message types, 1080 is a plain edit,
    // 1079 names the field's type, and 1076 lists field types when the type is unknown.
    CQsmEditField f(nullptr, T_IPC_FT_MSG, "info");
    ASSERT_TRUE(f.Create(183, nullptr));
    auto *box = dynamic_cast<CComboBox *>(f.GetDlgItem(1077));
    EXPECT_TRUE(box->IsWindowVisible());
    EXPECT_FALSE(f.GetDlgItem(1080)->IsWindowVisible());
    EXPECT_TRUE(f.GetDlgItem(1079)->IsWindowVisible());
    CString shown;
    f.GetDlgItem(1079)->GetWindowText(shown);
    EXPECT_EQ(shown, "msg");
    std::vector<std::string> names = box_entries(box);
    EXPECT_NE(std::find(names.begin(), names.end(), "zc_field_type"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "info"), names.end());
    for (const std::string &n : names) EXPECT_NE(n[0], '_') << n;
    CString selected;
    box->GetLBText(box->GetCurSel(), selected);
    EXPECT_EQ(selected, "info");
    box->SetCurSel(box->FindStringExact(-1, "zc_field_type"));
    // OK is what copies the selection into the field value, so GetFieldValue() is read after it.
    f.SendMessage(WM_COMMAND, IDOK, 0);
    EXPECT_EQ(f.GetFieldValue(), "zc_field_type");
    f.DestroyWindow();
  }
  {
    CQsmEditField f(nullptr, T_IPC_FT_INT4, "42");
    ASSERT_TRUE(f.Create(183, nullptr));
    EXPECT_FALSE(f.GetDlgItem(1077)->IsWindowVisible());
    CString text;
    f.GetDlgItem(1080)->GetWindowText(text);
    EXPECT_EQ(text, "42");
    f.GetDlgItem(1080)->SetWindowText("43");
    f.SendMessage(WM_COMMAND, IDOK, 0);
    EXPECT_EQ(f.GetFieldValue(), "43");
    f.DestroyWindow();
  }
  {
    // A field of unknown type: the field types char to msg to choose from.
    CQsmEditField f(nullptr, T_IPC_FT_INVALID, "");
    ASSERT_TRUE(f.Create(183, nullptr));
    auto *types = dynamic_cast<CComboBox *>(f.GetDlgItem(1076));
    EXPECT_TRUE(types->IsWindowVisible());
    EXPECT_FALSE(f.GetDlgItem(1079)->IsWindowVisible());
    EXPECT_EQ(types->GetCount(), 17);
    EXPECT_GE(types->FindStringExact(-1, "real16_array"), 0);
    f.DestroyWindow();
  }
  // Types outlive the dialogs and would otherwise show up in the type boxes of later tests in this
  // process.
  TipcMtDestroy(TipcMtLookup("zc_field_type"));
  TipcMtDestroy(TipcMtLookup("_zc_hidden"));
}

// The two editors on a real X server (Qt's X11 platform under Xvfb): grabbed and checked. No
// window of the program opens the field editor, so it is shown here.
TEST(EditorsOnX, FieldAndArrayEditorsShotChecked) {
  // Outside Xvfb the test starts itself again under it, expects exit code 0 and returns. The
  // second run finds the display and takes the path below.
  if (!zwtest::under_xvfb()) {
    EXPECT_EQ(zwtest::rerun_under_xvfb("EditorsOnX.*"), 0);
    return;
  }
  std::string error;
  // This test has no fixture, so it loads the resource block itself before creating a dialog.
  ASSERT_TRUE(zwtest::load_block_with({}, &error)) << error;
  ASSERT_NE(TipcMtCreate("zx_field_type", 7110, "int4"), nullptr);
  auto shot = [](CWnd &w, const std::string &title, const std::string &name) {
    QWidget *q = ZwinCore::rec(w.m_hWnd)->widget;
    // A window that is not yet exposed may have nothing drawn, so grabbing waits for that.
    ASSERT_TRUE(zwtest::wait_for([q] { return q->windowHandle() && q->windowHandle()->isExposed(); }));
    zwtest::Picture pic;
    // Painting and the window's title may lag behind, so the grab is repeated with pending events
    // handled in between. The window is looked up by title.
    ASSERT_TRUE(zwtest::wait_for([&] {
      zwin::ProcessPending();
      return zwtest::grab(title, zwtest::shots_dir() + "/" + name + ".ppm", &pic);
    })) << title;
    // check_shot returns a list of complaints; joined to an empty text it means there were none,
    // and otherwise the failure prints them.
    EXPECT_EQ(zwtest::joined(zwtest::check_shot(pic, zwin::DumpWindows(), title, name)), "") << name;
  };
  CQsmEditField field(nullptr, T_IPC_FT_MSG, "zx_field_type");
  ASSERT_TRUE(field.Create(183, nullptr));
  shot(field, "Message Field Editor", "field-editor-msg");
  // Destroyed before the next one opens, because both field editors have the same title and the
  // grab could not tell them apart.
  field.DestroyWindow();
  CQsmEditField text(nullptr, T_IPC_FT_STR, "a value");
  ASSERT_TRUE(text.Create(183, nullptr));
  shot(text, "Message Field Editor", "field-editor-str");
  text.DestroyWindow();
  CDlgAddArray array(nullptr);
  array.m_required = 3;
  array.m_type = T_IPC_FT_REAL8_ARRAY;
  // Set before Create(), so the editor opens with these two entries of the three required.
  array.SetElements({"1.5", "-2"});
  ASSERT_TRUE(array.Create(186, nullptr));
  shot(array, "Edit Real8 Array", "array-editor");
  array.DestroyWindow();
  TipcMtDestroy(TipcMtLookup("zx_field_type"));
}

}  // namespace
