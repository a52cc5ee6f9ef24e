// The client information sheet: what one client reports about itself (identity, node, project,
// user, process id and server connection; its subjects; its options), from one general and one
// option poll made when it opens.  The sheet holds the data; its pages read it from the sheet.
#pragma once

#include "qsmwnd.h"

class CQsmDlgPollClInfo;

class CPCInfoPgGen : public CPropertyPage {
  DECLARE_DYNCREATE(CPCInfoPgGen)
 public:
  CPCInfoPgGen();
  BOOL OnInitDialog() override;
  void SetAllData();
  CQsmDlgPollClInfo *m_sheet = nullptr;
  CString m_clientName, m_nodeName, m_project, m_userName, m_pid, m_ident, m_serverName, m_serverConn;

 protected:
  void DoDataExchange(CDataExchange *dx) override;
  LRESULT OnReloadDlg(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()
};

// The Subjects and Options pages show the sheet's data when they are made and again after
// every answer (an answer may come after the page was first shown).
class CPCInfoPgSubj : public CPropertyPage {
  DECLARE_DYNCREATE(CPCInfoPgSubj)
 public:
  CPCInfoPgSubj();
  BOOL OnInitDialog() override;
  void SetAllData();
  CQsmDlgPollClInfo *m_sheet = nullptr;

 protected:
  LRESULT OnReloadDlg(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()
};

class CPCInfoPgOpts : public CPropertyPage {
  DECLARE_DYNCREATE(CPCInfoPgOpts)
 public:
  CPCInfoPgOpts();
  BOOL OnInitDialog() override;
  void SetAllData();
  CQsmDlgPollClInfo *m_sheet = nullptr;

 protected:
  LRESULT OnReloadDlg(WPARAM wp, LPARAM lp);
  DECLARE_MESSAGE_MAP()
};

class CQsmDlgPollClInfo : public CPropertySheet {
  DECLARE_DYNAMIC(CQsmDlgPollClInfo)
 public:
  CQsmDlgPollClInfo(const char *name, CQsmonDoc *doc);
  ~CQsmDlgPollClInfo() override;
  BOOL OnInitDialog() override;
  void Poll();
  void OnGeneral(T_IPC_MSG msg);
  void OnOptions(T_IPC_MSG msg);
  // The type word of an option type.
  static const char *TypeWord(int type);

  CPtrArray m_options;  // CQsOption records, owned
  CStringArray m_subjects;
  CString m_project, m_nodeName, m_clientName, m_ident, m_userName, m_serverName, m_serverConn, m_arch;
  T_INT4 m_pid = -1, m_sbrk = -1, m_sbrkDelta = -1;
  T_INT2 m_intFormat = -1, m_realFormat = -1;

  CPCInfoPgGen m_general;
  CPCInfoPgSubj m_subjectsPage;
  CPCInfoPgOpts m_optionsPage;

 protected:
  LRESULT OnReloadDlg(WPARAM wp, LPARAM lp);
  void PostNcDestroy() override;
  DECLARE_MESSAGE_MAP()

 private:
  void InitMemberVars(const char *name);
  static void GeneralCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void OptionsCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  CString m_name;
  CQsmonDoc *m_doc;
  CQsCbList m_cbList;
  TipcMonClient m_mon;
};
