// The monitor's document, frame and view in process, as the program makes them, for tests on
// Qt's offscreen platform: the resource block, the library's start, the message-box hooks,
// and a wait that reads the server connection while the window events run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "clntinfo.h"
#include "mainfrm.h"
#include "qsmondoc.h"
#include "qsmonview.h"
#include "qstest.h"
#include "resource.h"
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

}  // namespace zwtest
