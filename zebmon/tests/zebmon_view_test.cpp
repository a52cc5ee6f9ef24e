// The monitor's document, tree view, system log and console in process on Qt's offscreen
// platform, against a real qsserver and real test clients: "name [info]" items with their
// images, a server's expansion kept across rebuilds, the Connection menu's switch, the
// failed connect's message box, expiry of inactive objects, the log's line limit, Clear and
// Save, the console's history and output, and a change of project.
#include <QApplication>
#include <QComboBox>
#include <QTreeWidget>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "clntinfo.h"
#include "mainfrm.h"
#include "peer.h"
#include "qscommand.h"
#include "qsmmon.h"
#include "qsmoncmd.h"
#include "qsmondoc.h"
#include "qsmonview.h"
#include "qstest.h"
#include "resource.h"
#include "srvproc.h"
#include "syslog.h"
#include "zwin_internal.h"
#include "monfixture.h"
#include "zwtest.h"

ZWTEST_ENVIRONMENT();

namespace {

using ViewTest = zwtest::ServedMonitorTest;

TEST_F(ViewTest, TreeItemsImagesExpansionMenuSwitchAndExpiry) {
  serve();
  client("/zv_a");
  qstest::PeerProcess &b = client("/zv_b");
  open();
  EXPECT_EQ(menu()->GetMenuState(ID_CONNECTION_CONNECT, MF_BYCOMMAND), 0u) << "Connect before connecting";
  command(ID_CONNECTION_CONNECT);
  ASSERT_TRUE(doc_->GetQsmMon().IsConnected());
  ASSERT_TRUE(pump_until([&] { return find_item("/zv_a [") && find_item("/zv_b [") && tree()->topLevelItemCount() == 1; }))
      << zwin::DumpWindows();
  // The switched menu: Disconnect in place of Connect.
  EXPECT_EQ(menu()->GetMenuState(ID_CONNECTION_CONNECT, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_NE(zwin::DumpWindows().find("item id=32774 \"&Disconnect\""), std::string::npos);

  QTreeWidgetItem *server = tree()->topLevelItem(0);
  CQsMonServer s;
  doc_->GetQsmMon().Rewind(s);
  ASSERT_TRUE(doc_->GetQsmMon().Get(s));
  EXPECT_EQ(server->text(0).toStdString(), (s.GetName() + " [" + s.GetInfoStr() + "]").str());
  EXPECT_EQ(image_of(server), 0);
  EXPECT_EQ(server->childCount(), 3) << "the two clients and the monitor itself";
  EXPECT_EQ(image_of(find_item("/zv_a [")), 1);
  EXPECT_EQ(find_item("/zv_a [")->parent(), server);

  // The user expands the server: kept across every rebuild that follows.
  server->setExpanded(true);
  zwin::ProcessPending();
  view_->OnUpdate(nullptr, 0, nullptr);
  ASSERT_EQ(tree()->topLevelItemCount(), 1);
  EXPECT_TRUE(tree()->topLevelItem(0)->isExpanded());
  // A killed client turns inactive: image 3.
  kill(b.pid(), SIGKILL);
  ASSERT_TRUE(pump_until([&] { return find_item("/zv_b [") && image_of(find_item("/zv_b [")) == 3; }));
  EXPECT_TRUE(tree()->topLevelItem(0)->isExpanded());
  // Expiry: once it has been inactive for the object timeout, the timer's pass removes it and
  // draws the tree again (the other client and the server stay).
  CQsMonClient c;
  ASSERT_TRUE(doc_->GetQsmMon().Get(c, "/zv_b"));
  view_->OnTimer(IDT_QSM_OBJECT_TIMER);
  EXPECT_NE(find_item("/zv_b ["), nullptr) << "not yet expired";
  c.SetDeactiveTime(time(nullptr) - doc_->GetObjectTimeout());
  doc_->GetQsmMon().Update(c);
  view_->OnTimer(IDT_QSM_OBJECT_TIMER);
  EXPECT_EQ(find_item("/zv_b ["), nullptr);
  EXPECT_NE(find_item("/zv_a ["), nullptr);
  EXPECT_EQ(doc_->GetQsmMon().GetInactiveClientCount(), 0);

  // Disconnect from the menu: empty tree, "&Connect" back.
  command(ID_CONNECTION_DISCONNECT);
  EXPECT_FALSE(doc_->GetQsmMon().IsConnected());
  EXPECT_EQ(tree()->topLevelItemCount(), 0);
  EXPECT_NE(zwin::DumpWindows().find("item id=32772 \"&Connect\""), std::string::npos);
  // Auto Connect toggles the flag and its check mark.
  EXPECT_EQ(doc_->IsAutoConnect(), 0);
  command(ID_CONNECTION_AUTOCONNECT);
  EXPECT_EQ(doc_->IsAutoConnect(), 1);
}

TEST_F(ViewTest, FailedConnectShowsTheBox) {
  ASSERT_TRUE(srvtest::client_session_options("tcp:127.0.0.1:" + std::to_string(srvtest::free_port()), "/zebview"));
  open();
  command(ID_CONNECTION_CONNECT);
  bool shown = false;
  for (const zwin::HookRecord &h : zwin::HookLog()) shown = shown || (h.kind == "msgbox" && h.text == "Could not connect to QSserver.");
  EXPECT_TRUE(shown) << zwin::DumpWindows();
  EXPECT_FALSE(doc_->GetQsmMon().IsConnected());
  EXPECT_EQ(tree()->topLevelItemCount(), 0);
}

TEST_F(ViewTest, SystemLogKeepsTheLast501LinesClearsAndSaves) {
  open();
  CListBox *l = log_list();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(lines(l).front(), "QSmon System Log Initialized");
  for (int i = 0; i < 600; ++i) TutOut("line %d\n", i);
  std::vector<std::string> v = lines(l);
  ASSERT_EQ(v.size(), 501u);
  EXPECT_EQ(v.front(), "line 99");
  EXPECT_EQ(v.back(), "line 599");
  // C&lear carries the cancel identifier (Escape clears too); the count starts again.
  doc_->GetSyslog()->SendMessage(WM_COMMAND, IDCANCEL, 0);
  EXPECT_EQ(l->GetCount(), 0);
  EXPECT_EQ(QsmGetOutputHwndMsgCnt(l->m_hWnd), 0);
  TutOut("a\n\nb\n");
  EXPECT_EQ(lines(l), (std::vector<std::string>{"a", "b"}));
  // A text longer than any fixed buffer arrives whole.
  std::string long_line(5000, 'x');
  TutOut("%s\n", long_line.c_str());
  EXPECT_EQ(lines(l).back(), long_line);
  // Save: the lines, then the closing line; a private file, replacing an old one.
  const std::string file = path("saved.log");
  std::ofstream(file) << "old contents\n";
  ASSERT_TRUE(doc_->GetSyslog()->SaveLogAsFile(file.c_str()));
  std::string saved = zwtest::read_file(file);
  EXPECT_EQ(saved.rfind("a\nb\n" + long_line + "\nQSmon system log saved at ", 0), 0u) << saved;
  EXPECT_EQ(saved.back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving an empty log writes only the closing line.
  doc_->GetSyslog()->SendMessage(WM_COMMAND, IDCANCEL, 0);
  ASSERT_TRUE(doc_->GetSyslog()->SaveLogAsFile(file.c_str()));
  EXPECT_EQ(zwtest::read_file(file).rfind("QSmon system log saved at ", 0), 0u);
  // The close box hides the log; the View menu shows it again.
  doc_->GetSyslog()->SendMessage(WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(doc_->GetSyslog()->m_hWnd));
  EXPECT_FALSE(doc_->GetSyslog()->IsWindowVisible());
  command(ID_VIEW_SYSLOG);
  EXPECT_TRUE(doc_->GetSyslog()->IsWindowVisible());
}

TEST_F(ViewTest, ConsoleHistoryOutputAndClose) {
  open();
  command(ID_OPTIONS_ENTER_COMMANDS);
  CQsCommand *c = doc_->GetConsole();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(doc_->GetDlgCount(), 1);
  command(ID_OPTIONS_ENTER_COMMANDS);
  EXPECT_EQ(doc_->GetConsole(), c) << "the open console comes to the front, no second one";
  auto *box = dynamic_cast<CComboBox *>(c->GetDlgItem(1069));
  auto *out = dynamic_cast<CListBox *>(c->GetDlgItem(1070));
  ASSERT_NE(box, nullptr);
  ASSERT_NE(out, nullptr);
  // A command that prints three lines: in the console and in the log.
  c->IssueCmd("echo one ; echo two ; echo three", box);
  EXPECT_EQ(lines(out), (std::vector<std::string>{"one", "two", "three"}));
  std::vector<std::string> log = lines(log_list());
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), (std::vector<std::string>{"one", "two", "three"}));
  // Output while no console command runs goes only to the log.
  TutOut("outside\n");
  EXPECT_EQ(out->GetCount(), 3);
  EXPECT_EQ(lines(log_list()).back(), "outside");
  // History: most recent first, the same command twice in a row once, at most 20.
  c->IssueCmd("echo one ; echo two ; echo three", box);
  EXPECT_EQ(box->GetCount(), 1);
  for (int i = 0; i < 21; ++i) c->IssueCmd(CString("echo h") + std::to_string(i).c_str(), box);
  EXPECT_EQ(box->GetCount(), 20);
  CString first, last;
  box->GetLBText(0, first);
  box->GetLBText(19, last);
  EXPECT_EQ(first, "echo h20");
  EXPECT_EQ(last, "echo h1");
  // Enter on the typed line: trimmed, run, the line empties.
  box->SetWindowText("   echo typed   ");
  c->SendMessage(WM_COMMAND, 1075, 0);
  EXPECT_EQ(lines(out).back(), "typed");
  CString now;
  box->GetWindowText(now);
  EXPECT_EQ(now, "");
  box->GetLBText(0, first);
  EXPECT_EQ(first, "echo typed");
  // The close box ends the console: it leaves the document's list.
  c->SendMessage(WM_CLOSE, 0, 0);
  zwin::ProcessPending();
  EXPECT_EQ(doc_->GetConsole(), nullptr);
  EXPECT_EQ(doc_->GetDlgCount(), 0);
}

TEST_F(ViewTest, ChoosingAnotherProjectReconnectsWarmThenFull) {
  serve();
  client("/zv_here");
  client("/zv_there", "zv_other");
  open();
  command(ID_CONNECTION_CONNECT);
  ASSERT_TRUE(pump_until([&] { return find_item("/zv_here [") != nullptr; }));
  ASSERT_TRUE(pump_until([&] {
    const CStringArray &p = doc_->GetQsmMon().GetProjectNames();
    for (int i = 0; i < p.GetSize(); ++i)
      if (p.GetAt(i) == "zv_other") return true;
    return false;
  })) << "no project names status naming the other project: " << [&] {
    std::string all;
    const CStringArray &p = doc_->GetQsmMon().GetProjectNames();
    for (int i = 0; i < p.GetSize(); ++i) all += p.GetAt(i).str() + " ";
    return all;
  }();
  auto *combo = qobject_cast<QComboBox *>(ZwinCore::rec(view_->GetProjectBar().GetDlgItem(IDC_PROJECT_BOX)->m_hWnd)->widget.data());
  ASSERT_NE(combo, nullptr);
  HWND box = view_->GetProjectBar().GetDlgItem(IDC_PROJECT_BOX)->m_hWnd;
  frame_->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PROJECT_BOX, CBN_DROPDOWN), reinterpret_cast<LPARAM>(box));
  ASSERT_GE(combo->findText("zv_other"), 0) << zwin::DumpWindows();
  // The same project again changes nothing.
  combo->setCurrentIndex(combo->findText("quistor"));
  frame_->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PROJECT_BOX, CBN_SELENDOK), reinterpret_cast<LPARAM>(box));
  EXPECT_EQ(doc_->GetProjectName(), "quistor");
  EXPECT_NE(find_item("/zv_here ["), nullptr);
  // Another: the tree empties at once, the view reconnects warm then full in that project.
  combo->setCurrentIndex(combo->findText("zv_other"));
  frame_->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PROJECT_BOX, CBN_SELENDOK), reinterpret_cast<LPARAM>(box));
  EXPECT_EQ(doc_->GetProjectName(), "zv_other");
  ASSERT_TRUE(pump_until([&] { return find_item("/zv_there [") != nullptr && find_item("/zv_here [") == nullptr; }))
      << zwin::DumpWindows();
  const char *project = nullptr;
  TutOptionGetEnum(TutOptionLookup("project"), &project);
  EXPECT_STREQ(project, "zv_other");
}

}  // namespace
