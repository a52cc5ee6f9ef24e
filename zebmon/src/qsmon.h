// The graphical monitor's application object.
#pragma once

#include "zwin.h"

class CQsmonApp : public CWinApp {
 public:
  CQsmonApp() = default;
  BOOL InitInstance() override;
  int ExitInstance() override;
  void OnAppAbout();

 protected:
  DECLARE_MESSAGE_MAP()
};

extern CQsmonApp theApp;

// The about box, template 100.
class CAboutDlg : public CDialog {
 public:
  CAboutDlg();
};
