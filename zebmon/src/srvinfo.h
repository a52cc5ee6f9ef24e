// The server information sheet: seven pages of what one server reports about itself (its
// identity and start flags, hardware formats, options, direct clients and servers, and the
// subscriptions it knows), from one general and one option poll made when it opens.
#pragma once

#include "qsmwnd.h"

class CQsmPSrvInfo;

class CPSInfoPgGen : public CPropertyPage {
  DECLARE_DYNCREATE(CPSInfoPgGen)
 public:
  CPSInfoPgGen();
  // All are text, the pid and the two flags included: OnGeneral does the formatting and DDX_Text
  // only moves the strings.
  CString m_serverName, m_nodeName, m_cmdFile, m_userName, m_pid, m_ident, m_cmdMode, m_noDaemon;

 protected:
  void DoDataExchange(CDataExchange *dx) override;
  DECLARE_MESSAGE_MAP()
};

class CPSInfoPgHWare : public CPropertyPage {
  DECLARE_DYNCREATE(CPSInfoPgHWare)
 public:
  CPSInfoPgHWare();
  // The two formats hold a name, or for instance "<unknown 7>" when code 7 has none.
  CString m_arch, m_intFormat, m_realFormat;

 protected:
  void DoDataExchange(CDataExchange *dx) override;
  DECLARE_MESSAGE_MAP()
};

class CPSInfoPgOpts : public CPropertyPage {
  DECLARE_DYNCREATE(CPSInfoPgOpts)
 public:
  CPSInfoPgOpts();
  ~CPSInfoPgOpts() override;
  BOOL OnInitDialog() override;
  // Refills the list from m_options; without a window it does nothing.
  void SetAllData();
  void DeleteAllOptions() { zebmon::DeleteOptions(m_options); }
  CPtrArray m_options;  // CQsOption records, owned

 protected:
  void DoDataExchange(CDataExchange *dx) override;
  LRESULT OnReloadDlg(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()
  CListCtrl m_list;
};

// A page of one sorted list box filled from a string array.
class CPSInfoListPage : public CPropertyPage {
 public:
  // A derived page supplies only its template and list box ids; filling and reloading are done
  // here for all four.
  CPSInfoListPage(UINT template_id, int list_id) : CPropertyPage(template_id), m_listId(list_id) {}
  BOOL OnInitDialog() override;
  void SetAllData();
  CStringArray m_strings;

 protected:
  LRESULT OnReloadDlg(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()
  int m_listId;
};

class CPSInfoPgDirClients : public CPSInfoListPage {
  DECLARE_DYNCREATE(CPSInfoPgDirClients)
 public:
  CPSInfoPgDirClients() : CPSInfoListPage(154, 1033) {}
};
class CPSInfoPgDirServers : public CPSInfoListPage {
  DECLARE_DYNCREATE(CPSInfoPgDirServers)
 public:
  CPSInfoPgDirServers() : CPSInfoListPage(155, 1034) {}
};
class CPSInfoClSubscribes : public CPSInfoListPage {
  DECLARE_DYNCREATE(CPSInfoClSubscribes)
 public:
  CPSInfoClSubscribes() : CPSInfoListPage(156, 1035) {}
};
class CPSInfoPgSrvSubscribes : public CPSInfoListPage {
  DECLARE_DYNCREATE(CPSInfoPgSrvSubscribes)
 public:
  CPSInfoPgSrvSubscribes() : CPSInfoListPage(157, 1036) {}
};

class CQsmPSrvInfo : public CPropertySheet {
  DECLARE_DYNAMIC(CQsmPSrvInfo)
 public:
  // The name is copied into m_name, so the caller's string may go away afterwards.
  CQsmPSrvInfo(CQsmonDoc *doc, const char *name);
  ~CQsmPSrvInfo() override;
  BOOL OnInitDialog() override;
  void Poll();
  // Takes the whole answer or nothing: one unreadable field leaves every page as it was.
  void OnGeneral(T_IPC_MSG msg);
  void OnOptions(T_IPC_MSG msg);
  const CString &GetObjectName() const { return m_name; }

  // Public because the handlers of the sheet write the answers straight into the pages.
  CPSInfoPgGen m_general;
  CPSInfoPgHWare m_hardware;
  CPSInfoPgOpts m_options;
  CPSInfoPgDirClients m_clients;
  CPSInfoPgDirServers m_servers;
  CPSInfoClSubscribes m_clientSubs;
  CPSInfoPgSrvSubscribes m_serverSubs;

 protected:
  LRESULT OnReloadDlg(WPARAM wp, LPARAM lp);
  void PostNcDestroy() override;
  DECLARE_MESSAGE_MAP()

 private:
  static void GeneralCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void OptionsCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  CString m_name;
  // Not owned. It may be null, in which case closing the sheet notifies no document.
  CQsmonDoc *m_doc;
  // Declared after the pages and so destroyed before them, which are what its callbacks write to.
  CQsCbList m_cbList;
  // Owned; null until the first Poll.
  TipcMonServer *m_mon = nullptr;
};
