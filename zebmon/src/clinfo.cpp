/*
 * Fills a three-page property sheet from two asynchronous polls of one client. Opening the sheet
 * registers callbacks and sends both polls; each answer is parsed into the sheet's members, and a
 * WM_QSM_RELOADDLG is posted to the sheet, which passes it on to its pages. The pages then copy
 * from the sheet again, so the two answers may come in either order. The sheet lives on the heap
 * and deletes itself when its window is gone.
 */
#include "clinfo.h"

#include "qsmondoc.h"

namespace {

const char *const kGeneralWarning = "CPollClInfoCb: could not parse message.\n";
const char *const kOptionWarning = "CPollClOptionCb: could not parse message.\n";
const char *const kUnknown = "<Unknown>";

}  // namespace

// ---- pages ----

IMPLEMENT_DYNCREATE(CPCInfoPgGen, CPropertyPage)
BEGIN_MESSAGE_MAP(CPCInfoPgGen, CPropertyPage)
  ON_MESSAGE(WM_QSM_RELOADDLG, OnReloadDlg)
END_MESSAGE_MAP()

CPCInfoPgGen::CPCInfoPgGen() : CPropertyPage(106) {}

void CPCInfoPgGen::DoDataExchange(CDataExchange *dx) {
  DDX_Text(dx, 1005, m_clientName);
  DDX_Text(dx, 1006, m_nodeName);
  DDX_Text(dx, 1007, m_project);
  DDX_Text(dx, 1008, m_userName);
  DDX_Text(dx, 1009, m_pid);
  DDX_Text(dx, 1010, m_ident);
  DDX_Text(dx, 1011, m_serverName);
  DDX_Text(dx, 1012, m_serverConn);
}

BOOL CPCInfoPgGen::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetAllData();
  return TRUE;
}

void CPCInfoPgGen::SetAllData() {
  // A page created through its dynamic class information has no sheet until one is assigned.
  if (m_sheet == nullptr) return;
  m_clientName = m_sheet->m_clientName;
  m_nodeName = m_sheet->m_nodeName;
  m_project = m_sheet->m_project;
  m_userName = m_sheet->m_userName;
  // The process id is kept as text for the dialog field; until an answer arrives it reads "-1".
  m_pid.Format("%d", static_cast<int>(m_sheet->m_pid));
  m_ident = m_sheet->m_ident;
  m_serverName = m_sheet->m_serverName;
  m_serverConn = m_sheet->m_serverConn;
}

LRESULT CPCInfoPgGen::OnReloadDlg(WPARAM, LPARAM) {
  // The members must be refreshed first, since UpdateData(FALSE) copies them into the controls;
  // the other order would show the previous values.
  SetAllData();
  UpdateData(FALSE);
  return 0;
}

IMPLEMENT_DYNCREATE(CPCInfoPgSubj, CPropertyPage)
BEGIN_MESSAGE_MAP(CPCInfoPgSubj, CPropertyPage)
  ON_MESSAGE(WM_QSM_RELOADDLG, OnReloadDlg)
END_MESSAGE_MAP()

CPCInfoPgSubj::CPCInfoPgSubj() : CPropertyPage(132) {}

BOOL CPCInfoPgSubj::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  SetAllData();
  return TRUE;
}

void CPCInfoPgSubj::SetAllData() {
  if (m_sheet != nullptr) zebmon::FillListBox(dynamic_cast<CListBox *>(GetDlgItem(1014)), m_sheet->m_subjects);
}

LRESULT CPCInfoPgSubj::OnReloadDlg(WPARAM, LPARAM) {
  SetAllData();
  return 0;
}

IMPLEMENT_DYNCREATE(CPCInfoPgOpts, CPropertyPage)
BEGIN_MESSAGE_MAP(CPCInfoPgOpts, CPropertyPage)
  ON_MESSAGE(WM_QSM_RELOADDLG, OnReloadDlg)
END_MESSAGE_MAP()

CPCInfoPgOpts::CPCInfoPgOpts() : CPropertyPage(133) {}

BOOL CPCInfoPgOpts::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  // The columns have to exist before SetAllData puts rows into the list.
  if (auto *list = dynamic_cast<CListCtrl *>(GetDlgItem(1016))) {
    list->InsertColumn(0, "Name", LVCFMT_LEFT, 125);
    list->InsertColumn(1, "Type", LVCFMT_LEFT, 125);
    list->InsertColumn(2, "Value", LVCFMT_LEFT, 125);
  }
  SetAllData();
  return TRUE;
}

void CPCInfoPgOpts::SetAllData() {
  // TypeWord is passed as a function, so the shared fill routine can name this sheet's option
  // types.
  if (m_sheet != nullptr) zebmon::FillOptions(dynamic_cast<CListCtrl *>(GetDlgItem(1016)), m_sheet->m_options, CQsmDlgPollClInfo::TypeWord);
}

LRESULT CPCInfoPgOpts::OnReloadDlg(WPARAM, LPARAM) {
  SetAllData();
  return 0;
}

// ---- the sheet ----

IMPLEMENT_DYNAMIC(CQsmDlgPollClInfo, CPropertySheet)
BEGIN_MESSAGE_MAP(CQsmDlgPollClInfo, CPropertySheet)
  ON_MESSAGE(WM_QSM_RELOADDLG, OnReloadDlg)
END_MESSAGE_MAP()

CQsmDlgPollClInfo::CQsmDlgPollClInfo(const char *name, CQsmonDoc *doc) : m_name(name), m_doc(doc), m_mon(m_name) {
  // m_mon is built from m_name, which works because the class declares m_name before m_mon;
  // members are initialised in declaration order.
  CString title;
  title.Format("Polling Client Information for '%s'", name);
  SetTitle(title);
  InitMemberVars(name);
  // Each page needs its sheet pointer before its window is made, because its OnInitDialog reads
  // the data through it. The pages are members, so the pointer stays valid as long as they exist.
  m_general.m_sheet = this;
  m_subjectsPage.m_sheet = this;
  m_optionsPage.m_sheet = this;
  AddPage(&m_general);
  AddPage(&m_subjectsPage);
  AddPage(&m_optionsPage);
}

// A CPtrArray does not delete what its pointers refer to, so the option records are freed
// explicitly.
CQsmDlgPollClInfo::~CQsmDlgPollClInfo() { zebmon::DeleteOptions(m_options); }

// Sets what the pages show until the first answer: the client name is already known, other strings
// read "<Unknown>" and numbers are -1.
void CQsmDlgPollClInfo::InitMemberVars(const char *name) {
  m_clientName = name;
  for (CString *s : {&m_project, &m_nodeName, &m_ident, &m_userName, &m_serverName, &m_serverConn, &m_arch}) *s = kUnknown;
  m_pid = m_sbrk = m_sbrkDelta = -1;
  m_intFormat = m_realFormat = -1;
}

const char *CQsmDlgPollClInfo::TypeWord(int type) {
  static const char *const words[] = {"Boolean", "Enumerated", "Numeric", "String", "Enumerated List", "Numeric List", "String List"};
  // The bound must match the table: 0 gives "Boolean", 6 "String List", and 7 or -1 "UNKNOWN".
  return type >= 0 && type < 7 ? words[type] : "UNKNOWN";
}

BOOL CQsmDlgPollClInfo::OnInitDialog() {
  const BOOL result = CPropertySheet::OnInitDialog();
  // Polled only after the base class has set up the window, because the answers post messages to
  // it.
  Poll();
  return result;
}

// The library calls plain functions, so the sheet travels as the callback argument and is cast
// back here.
void CQsmDlgPollClInfo::GeneralCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmDlgPollClInfo *>(arg)->OnGeneral(zebmon::CbMsg(data)); }
void CQsmDlgPollClInfo::OptionsCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmDlgPollClInfo *>(arg)->OnOptions(zebmon::CbMsg(data)); }

void CQsmDlgPollClInfo::Poll() {
  // Both callbacks are registered before the polls go out, so that an answer finds its handler.
  m_cbList.Add(T_MT_MON_CLIENT_GENERAL_POLL_RESULT, GeneralCb, this);
  m_cbList.Add(T_MT_MON_CLIENT_OPTION_POLL_RESULT, OptionsCb, this);
  m_mon.OptionPoll("@");
  m_mon.GeneralPoll();
  zebmon::RequestWait();
}

void CQsmDlgPollClInfo::OnGeneral(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kGeneralWarning, true)) return;
  // The numbers are kept as they are read, the strings once the whole answer has been read.
  T_STR ident = nullptr, node = nullptr, user = nullptr, project = nullptr, server = nullptr, arch = nullptr, conn = nullptr;
  T_STR *subjects = nullptr;
  T_INT4 count = 0;
  // The fields are read in the order they have in the message, and the chain stops at the first
  // failure. If project cannot be read, m_pid already has its new value while the strings keep
  // their old ones, and no reload is posted.
  const bool ok = msg.Next(&ident) && msg.Next(&node) && msg.Next(&user) && msg.Next(&m_pid) && msg.Next(&project) &&
                  msg.Next(&server) && msg.Next(&arch) && msg.Next(&m_sbrk) && msg.Next(&m_sbrkDelta) && msg.Next(&m_intFormat) &&
                  msg.Next(&m_realFormat) && msg.Next(&conn) && msg.Next(&subjects, &count);
  if (!ok) {
    zebmon::ParseFailed(kGeneralWarning, true);
    return;
  }
  m_clientName = m_name;
  m_ident = ident;
  m_nodeName = node;
  m_userName = user;
  m_project = project;
  m_serverName = server;
  m_arch = arch;
  m_serverConn = conn;
  zebmon::SetStrings(m_subjects, subjects, count);
  // Posted, not sent, so the pages are refreshed from the message loop after this callback has
  // returned.
  PostMessage(WM_QSM_RELOADDLG, 0, 0);
}

void CQsmDlgPollClInfo::OnOptions(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kOptionWarning, false)) return;
  zebmon::ReadOptions(msg, m_options);
  PostMessage(WM_QSM_RELOADDLG, 0, 0);
}

LRESULT CQsmDlgPollClInfo::OnReloadDlg(WPARAM wp, LPARAM lp) {
  // FALSE limits the message to direct children, which are the pages. A page whose window does not
  // exist yet gets nothing and reads the sheet in its own OnInitDialog.
  SendMessageToDescendants(WM_QSM_RELOADDLG, wp, lp, FALSE);
  return 0;
}

void CQsmDlgPollClInfo::PostNcDestroy() {
  // The document is told while the sheet still exists. After delete this no member may be touched,
  // and the sheet must have been created with new.
  if (m_doc != nullptr) m_doc->DeleteDlg(this);
  delete this;
}
