// The monitor's document: the monitor model, the list of open monitoring windows, the system
// log and the command console, the monitored project and the AutoConnect flag (kept in the
// profile between runs).
#pragma once

#include "qsmmon.h"
#include "zwin.h"

// The private window messages of the connection state, and the tree view's expiry timer.
constexpr UINT WM_QSM_RELOADDLG = WM_USER + 213;
constexpr UINT WM_QSM_RECONNECT = WM_USER + 214;
constexpr UINT IDT_QSM_OBJECT_TIMER = WM_USER + 215;
constexpr UINT WM_QSM_DISCONNECT = WM_USER + 216;

class CQsCommand;
class CSyslog;

class CQsmonDoc : public CDocument {
  DECLARE_DYNCREATE(CQsmonDoc)
 public:
  CQsmonDoc();
  ~CQsmonDoc() override;
  BOOL OnNewDocument() override;
  void Serialize(CArchive &ar) override;

  // Every caller fetches the model through this; it sets the document's title "ZEB".
  QsmMon &GetQsmMon();
  void AddDlg(CObject *dlg);
  void DeleteDlg(CObject *dlg);
  BOOL HasDlg(CObject *dlg) const { return m_dlgList->Find(dlg) != nullptr; }
  int GetDlgCount() const { return m_dlgList->GetCount(); }
  void PostMsgToAllDlgs(UINT message, WPARAM wp, LPARAM lp);

  void SetAutoConnect(int flag) { m_autoConnect = flag; }
  int IsAutoConnect() const { return m_autoConnect; }
  void SetProjectName(const CString &name) { m_project = name; }
  const CString &GetProjectName() const { return m_project; }
  int GetObjectTimeout() const { return m_objTimeout; }
  void SetObjectTimeout(int seconds) { m_objTimeout = seconds; }
  CSyslog *GetSyslog() const { return m_syslog; }
  CQsCommand *GetConsole() const { return m_console; }
  void SetConsole(CQsCommand *c) { m_console = c; }

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  CQsCommand *m_console = nullptr;
  CSyslog *m_syslog = nullptr;
  int m_objTimeout = 15;
  CString m_project;
  int m_autoConnect = 0;
  CObList *m_dlgList = nullptr;
  QsmMon m_mon;
};
