#include "qsmon.h"

#include "clntinfo.h"
#include "qsipc.h"
#include "mainfrm.h"
#include "msgcmd.h"
#include "qsmondoc.h"
#include "qsmonview.h"
#include "resource.h"

CQsmonApp theApp;

namespace {
T_OUT_VA_FUNC g_default_output = nullptr;
}

BEGIN_MESSAGE_MAP(CQsmonApp, CWinApp)
  ON_COMMAND(ID_APP_ABOUT, OnAppAbout)
  ON_COMMAND(ID_FILE_NEW, CWinApp::OnFileNew)
  ON_COMMAND(ID_FILE_OPEN, CWinApp::OnFileOpen)
  ON_COMMAND(ID_FILE_PRINT_SETUP, CWinApp::OnFilePrintSetup)
END_MESSAGE_MAP()

BOOL CQsmonApp::InitInstance() {
  Enable3dControls();
  LoadStdProfileSettings(4);

  AddDocTemplate(new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CQsmonDoc), RUNTIME_CLASS(CMainFrame),
                                        RUNTIME_CLASS(CQsmonTreeView)));

  CCommandLineInfo cmdInfo;
  ParseCommandLine(cmdInfo);

  SetRegistryKey("ORVENDAL");

  // The identity monitors see, and the utility library as the command-line monitor's (its
  // debug file is that program's).
  TipcMonSetIdentStr(const_cast<T_STR>("QsMonitor"));
  TutInit("qsmon");
  qsmon::use_absolute_default_name();
  T_OPTION option = TutOptionCreate("monitor_poll_timeout", T_OPT_TYPE_NUMERIC);
  if (option == nullptr) TutFatalError("option != NULL\n");
  TutCommandParseStr("setopt monitor_poll_timeout 5.0");
  // The command files of both names under QSHOME and in HOME, then qsmon.cm; their output
  // still goes to the library's default output.
  TutCommandParseStdInternal("qsmon", 0, "qsmon.cm", "qsmonitor", nullptr);
  g_default_output = TutGetOutputFunc();
  TutSetOutputFunc(QsmOutput);

  if (!ProcessShellCommand(cmdInfo)) return FALSE;
  return TRUE;
}

int CQsmonApp::ExitInstance() {
  // Nothing prints into the list boxes any more.
  if (g_default_output != nullptr) TutSetOutputFunc(g_default_output);
  QsmRemoveAllOutputHwnd();
  return CWinApp::ExitInstance();
}

void CQsmonApp::OnAppAbout() {
  CAboutDlg aboutDlg;
  aboutDlg.DoModal();
}

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
