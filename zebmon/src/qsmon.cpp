#include "qsmon.h"

#include "mainfrm.h"
#include "qsmondoc.h"
#include "qsmonview.h"
#include "resource.h"

CQsmonApp theApp;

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

  if (!ProcessShellCommand(cmdInfo)) return FALSE;
  return TRUE;
}

int CQsmonApp::ExitInstance() { return CWinApp::ExitInstance(); }

void CQsmonApp::OnAppAbout() {
  CAboutDlg aboutDlg;
  aboutDlg.DoModal();
}

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
