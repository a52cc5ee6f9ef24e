// The monitor's document, frame and view in process, as the program makes them, for tests on
// Qt's offscreen platform: the resource block, the library's start, the message-box hooks,
// and a wait that reads the server connection while the window events run.
#pragma once

#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clntinfo.h"
#include "mainfrm.h"
#include "qsmondoc.h"
#include "qsmonview.h"
#include "peer.h"
#include "qstest.h"
#include "resource.h"
#include "srvproc.h"
#include "syslog.h"
#include "zwin_internal.h"
#include "zwtest.h"

namespace zwtest {

class MonitorTest : public qstest::QsTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(zwtest::load_block_with({}, &error)) << error;
  }
  void SetUp() override {
    qstest::QsTest::SetUp();
    // Once per process, after the fixture has given the process its own socket directory (the
    // library fixes it at its first use).
    static bool started = [] {
      TutInit("qsmon");
      TutOptionCreate("monitor_poll_timeout", T_OPT_TYPE_NUMERIC);
      return true;
    }();
    (void)started;
    std::filesystem::create_directories(TutGetSocketDir());
    TutCommandParseStr("setopt monitor_poll_timeout 0.2");
    zwin::ClearHooks();
    zwin::SetHooks(true);
  }
  void TearDown() override {
    close();
    delete tpl_;
    tpl_ = nullptr;
    zwin::SetHooks(false);
    qstest::QsTest::TearDown();
  }
  // The document, frame and view, with the monitor's output.
  void open() {
    previous_output_ = TutGetOutputFunc();
    output_set_ = true;
    TutSetOutputFunc(QsmOutput);
    tpl_ = new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CQsmonDoc), RUNTIME_CLASS(CMainFrame), RUNTIME_CLASS(CQsmonTreeView));
    doc_ = static_cast<CQsmonDoc *>(tpl_->OpenDocumentFile(nullptr));
    ASSERT_NE(doc_, nullptr);
    view_ = static_cast<CQsmonTreeView *>(doc_->GetFirstView());
    frame_ = view_->GetParentFrame();
    frame_hwnd_ = frame_->m_hWnd;
  }
  // The document first (its model takes its callbacks away), then the frame with the view;
  // the server connection and the output as they were.
  void close() {
    delete doc_;
    doc_ = nullptr;
    if (frame_ != nullptr && IsWindow(frame_hwnd_)) frame_->DestroyWindow();
    frame_ = nullptr;
    zwin::ProcessPending();
    T_IPC_SRV_CONN_STATUS s = T_IPC_SRV_CONN_NONE;
    TipcSrvGetConnStatus(&s);
    if (s != T_IPC_SRV_CONN_NONE) TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
    if (output_set_) TutSetOutputFunc(previous_output_);
    output_set_ = false;
  }
  void command(UINT id) { view_->SendMessage(WM_COMMAND, id, 0); }
  // Reads the server connection (as the view's timer does) and runs the window events until
  // the condition holds.
  bool pump_until(const std::function<bool()> &cond, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      zwin::ProcessPending();
      if (cond()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      if (TipcSrvGetConn() != nullptr) TipcSrvMainLoop(0.05);
    }
  }

  CSingleDocTemplate *tpl_ = nullptr;
  CQsmonDoc *doc_ = nullptr;
  CQsmonTreeView *view_ = nullptr;
  CFrameWnd *frame_ = nullptr;
  HWND frame_hwnd_ = nullptr;
  T_OUT_VA_FUNC previous_output_ = nullptr;
  bool output_set_ = false;
};

// The same against a real qsserver on the local link and real test clients, with the tree, the
// log and the windows the view opens.
class ServedMonitorTest : public MonitorTest {
 protected:
  void TearDown() override {
    close();
    clients_.clear();
    server_.reset();
    MonitorTest::TearDown();
  }
  void serve() {
    server_ = srvtest::test_server();
    ASSERT_TRUE(server_->serve()) << server_->output();
    ASSERT_TRUE(srvtest::client_session_options("local:_node:QSSERVER", "/zebview"));
  }
  qstest::PeerProcess &client(const std::string &name, const std::string &project = "") {
    clients_.push_back(std::make_unique<qstest::PeerProcess>());
    qstest::PeerProcess &p = *clients_.back();
    std::vector<std::string> args{"local:_node:QSSERVER", "--unique=" + name};
    if (!project.empty()) args.push_back("--project=" + project);
    EXPECT_TRUE(p.start(args, QS_TEST_SESSION));
    EXPECT_TRUE(p.wait_line("ready")) << server_->output();
    return p;
  }
  QTreeWidget *tree() { return qobject_cast<QTreeWidget *>(ZwinCore::rec(view_->m_hWnd)->widget.data()); }
  QTreeWidgetItem *find_item(const std::string &prefix) {
    for (QTreeWidgetItemIterator it(tree()); *it; ++it)
      if ((*it)->text(0).toStdString().rfind(prefix, 0) == 0) return *it;
    return nullptr;
  }
  int image_of(QTreeWidgetItem *i) {
    int image = -1, sel = -1;
    view_->GetTreeCtrl().GetItemImage(reinterpret_cast<HTREEITEM>(i), image, sel);
    return image;
  }
  CListBox *log_list() { return dynamic_cast<CListBox *>(doc_->GetSyslog()->GetDlgItem(1000)); }
  std::vector<std::string> lines(CListBox *l) {
    std::vector<std::string> v;
    for (int i = 0; l != nullptr && i < l->GetCount(); ++i) {
      CString t;
      l->GetText(i, t);
      v.push_back(t.str());
    }
    return v;
  }
  CMenu *menu() { return frame_->GetMenu(); }
  // Picks the tree item whose text begins with `prefix` as a click on its icon does (its
  // server is expanded first, so that it has a place).
  bool pick(const std::string &prefix) {
    QTreeWidgetItem *it = find_item(prefix);
    if (it == nullptr) return false;
    for (QTreeWidgetItem *p = it->parent(); p != nullptr; p = p->parent()) p->setExpanded(true);
    zwin::ProcessPending();
    const QRect r = tree()->visualItemRect(it);
    const QPoint at = tree()->viewport()->mapTo(tree(), QPoint(r.left() + 4, r.center().y()));
    return view_->GetMonObjSelected(CPoint{at.x(), at.y()}) && view_->GetSelectedName().str() + " [" == prefix;
  }
  // Runs a command of the view that opens a window; the window it opened.
  template <class W>
  W *open_window(UINT id) {
    HWND before = zwin::LastTopWindow();
    command(id);
    HWND h = zwin::LastTopWindow();
    return h != before ? dynamic_cast<W *>(CWnd::FromHandle(h)) : nullptr;
  }
  // The lines of the system log that hold `text`.
  int log_count(const std::string &text) {
    int n = 0;
    for (const std::string &l : lines(log_list())) n += l.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<srvtest::ServerProcess> server_;
  std::vector<std::unique_ptr<qstest::PeerProcess>> clients_;
};

}  // namespace zwtest
