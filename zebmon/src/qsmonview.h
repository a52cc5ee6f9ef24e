// The one view of the document: a tree with every known server at the root and every client
// under its server, active or inactive, with a project box above it.  It carries the
// connection and console commands, keeps the tree in step with the monitor model and removes
// servers and clients that stayed inactive for the object timeout.
#pragma once

#include "zwin.h"

class CQsmonDoc;
class QsmMon;

class CQsmonTreeView : public CTreeView {
  DECLARE_DYNCREATE(CQsmonTreeView)
 public:
  CQsmonTreeView() = default;
  ~CQsmonTreeView() override;
  CQsmonDoc *GetDocument() const;
  BOOL PreCreateWindow(CREATESTRUCT &cs) override;
  void OnInitialUpdate() override;
  void OnUpdate(CView *sender, LPARAM hint, CObject *hint_object) override;
  BOOL DestroyWindow() override;

  // Switches the frame's Connection menu between "Connect" and "&Disconnect".
  void FlipConnMenu(BOOL connected);
  // Picks the item at the client point; TRUE when the point lies on one.
  BOOL GetMonObjSelected(CPoint point);
  char GetSelectedType() const { return m_selType; }
  const CString &GetSelectedName() const { return m_selName; }

  // The mouse at a client point (the tree's right click and double click come here).
  void OnRButtonDown(UINT flags, CPoint point);
  void OnLButtonDblClk(UINT flags, CPoint point);
  void OnTimer(UINT id) override;
  LRESULT OnReconnect(WPARAM wp, LPARAM lp);
  CDialogBar &GetProjectBar() { return m_projectBar; }

 protected:
  void OnViewSyslog();
  void OnConnectConn();
  void OnConnectDisconn();
  void OnConnectAutoconn();
  void OnUpdateConnectAutoconn(CCmdUI *ui);
  void OnOptionsQscmd();
  // The message composer for the picked client (32782), or from the Options menu (32781).
  void OnClSendMsg();
  void OnOptionsSendmsg();
  void OnClPollInfo();
  void OnClPollMsgt();
  void OnClWatchTime();
  void OnClWatchBuffers();
  void OnClWatchSubjects();
  void OnClWatchMsgrecv();
  void OnClWatchMsgsend();
  void OnServermenuPollserverinfo();
  void OnSrvPollBuffers();
  void OnItemExpanded(NMHDR *hdr, LRESULT *result);
  void OnRightClick(NMHDR *hdr, LRESULT *result);
  void OnDoubleClick(NMHDR *hdr, LRESULT *result);
  void OnProjectDropDown();
  void OnProjectSelEnd();
  void OnProjectEditChange();
  BOOL OnToolTipText(UINT id, NMHDR *hdr, LRESULT *result);
  DECLARE_MESSAGE_MAP()

 private:
  QsmMon &Mon();
  CComboBox *ProjectBox();
  void OpenComposer(const CString &client);

  char m_selType = 0;
  UINT m_timer = 0;
  CWnd m_toolTip;  // exists, never created as a window
  CImageList m_images;
  CDialogBar m_projectBar;
  CString m_selName;
};
