/*
 * Polls one server about itself and shows the answers on the seven pages of a property sheet.
 * Opening the sheet sends both polls; the answers come back through static callbacks that carry
 * the sheet as their argument, and are stored in the pages' members. Those members are the source
 * for what is shown, since a page may have no window yet when an answer arrives. Pages that exist
 * are refreshed directly or through WM_QSM_RELOADDLG, and a page opened later fills itself from
 * its members. The sheet deletes itself with its window.
 */
#include "srvinfo.h"

#include "qsmondoc.h"

namespace {

const char *const kNameWarning = "SrvPollInfoCb: could not parse message.\n";
const char *const kGeneralWarning = "SPollInfoCb: could not parse message.\n";
const char *const kOptionWarning = "SrvPollOptionCb: could not parse message.\n";

// Any nonzero flag counts as TRUE, not just 1.
const char *true_false(T_INT4 flag) { return flag ? "TRUE" : "FALSE"; }

// The name of a format code; a code without one shows as "<unknown N>".
CString format_name(T_BOOL (*to_str)(int, T_STR *), int code) {
  T_STR name = nullptr;
  // The caller's error state is saved around the lookup and put back, so a code without a name
  // leaves no trace in it.
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  const bool known = to_str(code, &name) && name != nullptr;
  TutErrNumRestore(&saved);
  CString s;
  if (known) s = name;
  else s.Format("<unknown %d>", code);
  return s;
}

// These adapters give both lookups the one signature that format_name accepts, casting the plain
// int to each enumeration.
T_BOOL int_format(int code, T_STR *name) { return TutIntFormatToStr(static_cast<T_INT_FORMAT>(code), name); }
T_BOOL real_format(int code, T_STR *name) { return TutRealFormatToStr(static_cast<T_REAL_FORMAT>(code), name); }

const char *option_type_name(int type) { return TutOptionTypeToStr(static_cast<T_OPT_TYPE>(type)); }

}  // namespace

// ---- pages ----

IMPLEMENT_DYNCREATE(CPSInfoPgGen, CPropertyPage)
BEGIN_MESSAGE_MAP(CPSInfoPgGen, CPropertyPage)
END_MESSAGE_MAP()

CPSInfoPgGen::CPSInfoPgGen() : CPropertyPage(150) {}

// Runs inside CPropertyPage::OnInitDialog as well as on UpdateData(FALSE), so values that arrived
// before this page was first opened still show.
void CPSInfoPgGen::DoDataExchange(CDataExchange *dx) {
  DDX_Text(dx, 1020, m_serverName);
  DDX_Text(dx, 1021, m_nodeName);
  DDX_Text(dx, 1022, m_cmdFile);
  DDX_Text(dx, 1023, m_userName);
  DDX_Text(dx, 1024, m_pid);
  DDX_Text(dx, 1025, m_ident);
  DDX_Text(dx, 1026, m_cmdMode);
  DDX_Text(dx, 1027, m_noDaemon);
}

IMPLEMENT_DYNCREATE(CPSInfoPgHWare, CPropertyPage)
BEGIN_MESSAGE_MAP(CPSInfoPgHWare, CPropertyPage)
END_MESSAGE_MAP()

CPSInfoPgHWare::CPSInfoPgHWare() : CPropertyPage(151) {}

void CPSInfoPgHWare::DoDataExchange(CDataExchange *dx) {
  DDX_Text(dx, 1028, m_arch);
  DDX_Text(dx, 1029, m_intFormat);
  DDX_Text(dx, 1030, m_realFormat);
}

IMPLEMENT_DYNCREATE(CPSInfoPgOpts, CPropertyPage)
BEGIN_MESSAGE_MAP(CPSInfoPgOpts, CPropertyPage)
  ON_MESSAGE(WM_QSM_RELOADDLG, OnReloadDlg)
END_MESSAGE_MAP()

CPSInfoPgOpts::CPSInfoPgOpts() : CPropertyPage(152) {}

// The sheet's destructor has already called DeleteAllOptions when this runs for its member page,
// so that call must leave the array fit for a second one.
CPSInfoPgOpts::~CPSInfoPgOpts() { DeleteAllOptions(); }

void CPSInfoPgOpts::DoDataExchange(CDataExchange *dx) { DDX_Control(dx, 1031, m_list); }

BOOL CPSInfoPgOpts::OnInitDialog() {
  // The base call comes first because its data exchange attaches m_list to the control; columns
  // can be inserted only after that.
  CPropertyPage::OnInitDialog();
  m_list.InsertColumn(0, "Name", LVCFMT_LEFT, 125);
  m_list.InsertColumn(1, "Type", LVCFMT_LEFT, 125);
  m_list.InsertColumn(2, "Value", LVCFMT_LEFT, 125);
  SetAllData();
  return TRUE;
}

void CPSInfoPgOpts::SetAllData() {
  // m_list has no window until the page is created; until then the options simply wait in
  // m_options.
  if (m_list.m_hWnd != nullptr) zebmon::FillOptions(&m_list, m_options, option_type_name);
}

LRESULT CPSInfoPgOpts::OnReloadDlg(WPARAM, LPARAM) {
  SetAllData();
  UpdateData(FALSE);
  return 0;
}

BEGIN_MESSAGE_MAP(CPSInfoListPage, CPropertyPage)
  ON_MESSAGE(WM_QSM_RELOADDLG, OnReloadDlg)
END_MESSAGE_MAP()

BOOL CPSInfoListPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetAllData();
  return TRUE;
}

// The list box is found by the id the derived page gave the constructor; the cast yields null if
// that control is not a list box.
void CPSInfoListPage::SetAllData() { zebmon::FillListBox(dynamic_cast<CListBox *>(GetDlgItem(m_listId)), m_strings); }

LRESULT CPSInfoListPage::OnReloadDlg(WPARAM, LPARAM) {
  SetAllData();
  UpdateData(FALSE);
  return 0;
}

IMPLEMENT_DYNCREATE(CPSInfoPgDirClients, CPropertyPage)
IMPLEMENT_DYNCREATE(CPSInfoPgDirServers, CPropertyPage)
IMPLEMENT_DYNCREATE(CPSInfoClSubscribes, CPropertyPage)
IMPLEMENT_DYNCREATE(CPSInfoPgSrvSubscribes, CPropertyPage)

// ---- the sheet ----

IMPLEMENT_DYNAMIC(CQsmPSrvInfo, CPropertySheet)
BEGIN_MESSAGE_MAP(CQsmPSrvInfo, CPropertySheet)
  ON_MESSAGE(WM_QSM_RELOADDLG, OnReloadDlg)
END_MESSAGE_MAP()

CQsmPSrvInfo::CQsmPSrvInfo(CQsmonDoc *doc, const char *name) : m_name(name), m_doc(doc) {
  // The order here is the order of the tabs. AddPage keeps only pointers, so the pages must live
  // as long as the sheet, which being members they do.
  for (CPropertyPage *p : std::initializer_list<CPropertyPage *>{&m_general, &m_hardware, &m_options, &m_clients, &m_servers,
                                                                  &m_clientSubs, &m_serverSubs})
    AddPage(p);
}

CQsmPSrvInfo::~CQsmPSrvInfo() {
  m_options.DeleteAllOptions();
  delete m_mon;
}

BOOL CQsmPSrvInfo::OnInitDialog() {
  const BOOL result = CPropertySheet::OnInitDialog();
  CString title;
  title.Format("Polling Server Information for %s", static_cast<LPCTSTR>(m_name));
  SetWindowText(title);
  // Polling waits until the window exists, because both answer handlers post a message to it.
  Poll();
  return result;
}

void CQsmPSrvInfo::GeneralCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmPSrvInfo *>(arg)->OnGeneral(zebmon::CbMsg(data)); }
void CQsmPSrvInfo::OptionsCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmPSrvInfo *>(arg)->OnOptions(zebmon::CbMsg(data)); }

void CQsmPSrvInfo::Poll() {
  // The monitor object is made once and kept for any later poll. The callbacks are registered
  // before the polls go out, so that no answer arrives without a handler.
  if (m_mon == nullptr) m_mon = new TipcMonServer(m_name);
  m_cbList.Add(T_MT_MON_SERVER_GENERAL_POLL_RESULT, GeneralCb, this);
  m_cbList.Add(T_MT_MON_SERVER_OPTION_POLL_RESULT, OptionsCb, this);
  m_mon->OptionPoll("@");
  m_mon->GeneralPoll();
  zebmon::RequestWait();
}

void CQsmPSrvInfo::OnGeneral(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kNameWarning, true)) return;
  T_STR ident = nullptr, node = nullptr, user = nullptr, arch = nullptr, cmd_file = nullptr;
  // sbrk and sbrk_delta are read only to get past them to the fields that follow; no page shows
  // them.
  T_INT4 pid = 0, sbrk = 0, sbrk_delta = 0, no_daemon = 0, cmd_mode = 0;
  T_INT2 int_fmt = 0, real_fmt = 0;
  T_STR *lists[4] = {};
  T_INT4 counts[4] = {};
  // The reads must follow the order of the fields in the answer. The chain stops at the first
  // failure, and no page is touched until everything has been read, so a malformed answer leaves
  // the earlier values standing.
  bool ok = msg.Next(&ident) && msg.Next(&node) && msg.Next(&user) && msg.Next(&pid) && msg.Next(&arch) && msg.Next(&sbrk) &&
            msg.Next(&sbrk_delta) && msg.Next(&int_fmt) && msg.Next(&real_fmt) && msg.Next(&cmd_file) && msg.Next(&no_daemon) &&
            msg.Next(&cmd_mode);
  for (int i = 0; ok && i < 4; ++i) ok = msg.Next(&lists[i], &counts[i]);
  if (!ok) {
    zebmon::ParseFailed(kGeneralWarning, true);
    return;
  }
  m_general.m_serverName = m_name;
  m_general.m_cmdFile = cmd_file;
  m_general.m_ident = ident;
  m_general.m_nodeName = node;
  m_general.m_userName = user;
  m_general.m_noDaemon = true_false(no_daemon);
  m_general.m_cmdMode = true_false(cmd_mode);
  m_general.m_pid.Format("%d", static_cast<int>(pid));
  m_hardware.m_arch = arch;
  m_hardware.m_intFormat = format_name(int_format, int_fmt);
  m_hardware.m_realFormat = format_name(real_format, real_fmt);
  // In the answer: direct clients, direct servers, server subscribes, client subscribes.
  zebmon::SetStrings(m_clients.m_strings, lists[0], counts[0]);
  zebmon::SetStrings(m_servers.m_strings, lists[1], counts[1]);
  // The server page takes the third list and the client page the fourth, the reverse of the order
  // of their tabs.
  zebmon::SetStrings(m_serverSubs.m_strings, lists[2], counts[2]);
  zebmon::SetStrings(m_clientSubs.m_strings, lists[3], counts[3]);
  // The general and hardware pages have no reload handler, so they are updated here, and only if
  // they have been opened.
  if (m_general.m_hWnd != nullptr) m_general.UpdateData(FALSE);
  if (m_hardware.m_hWnd != nullptr) m_hardware.UpdateData(FALSE);
  // Posted rather than sent, so the lists are refilled from the message loop after this handler
  // has returned.
  PostMessage(WM_QSM_RELOADDLG, 0, 0);
}

void CQsmPSrvInfo::OnOptions(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kOptionWarning, false)) return;
  zebmon::ReadOptions(msg, m_options.m_options);
  PostMessage(WM_QSM_RELOADDLG, 0, 0);
}

LRESULT CQsmPSrvInfo::OnReloadDlg(WPARAM wp, LPARAM lp) {
  // FALSE limits the message to direct children, which the pages are; the controls inside them do
  // not receive it.
  SendMessageToDescendants(WM_QSM_RELOADDLG, wp, lp, FALSE);
  return 0;
}

// The last call the window makes. The document hears of it while the pointer is still valid, and
// nothing may touch the sheet after the delete, so it has to be created with new.
void CQsmPSrvInfo::PostNcDestroy() {
  if (m_doc != nullptr) m_doc->DeleteDlg(this);
  delete this;
}
