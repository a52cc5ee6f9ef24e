// The monitor's frame window: menu 128 and a status bar with the lock indicators.
#pragma once

#include "zwin.h"

class CMainFrame : public CFrameWnd {
  DECLARE_DYNCREATE(CMainFrame)
 public:
  BOOL PreCreateWindow(CREATESTRUCT &cs) override;

 protected:
  CStatusBar m_wndStatusBar;
  CToolBar m_wndToolBar;  // exists, never created
  int OnCreate(LPCREATESTRUCT cs);
  DECLARE_MESSAGE_MAP()
};
