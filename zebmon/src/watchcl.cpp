/*
 * Follows one client's times, buffers and subscriptions, each in its own window fed by a watch. A
 * window's OnInitDialog prepares the controls and then calls StartWatch, which registers StatusCb
 * for the window's answer type, switches the watch on and waits. StatusCb hands each answer to the
 * window's own OnStatus, which parses it and updates the controls. A reconnect runs StartWatch
 * again. All windows share the counts in open_watches(), raised in the base constructor and
 * lowered in its destructor.
 */
#include "watchcl.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "qsmondoc.h"

namespace {

// These numbers have to match the dialog templates in the program's resources and the control ids
// inside them, as GetDlgItem and DDX_Text find the controls by nothing else.
constexpr UINT kTimeTemplate = 160, kBuffersTemplate = 161, kSubjectsTemplate = 162;
constexpr int kTimeClose = 1019, kBuffersClose = 1049, kSubjectsClose = 1051;
constexpr int kTimeName = 1043, kTimeCurrent = 1044, kTimeWall = 1045, kTimeCpu = 1046, kTimeFrames = 1047;
constexpr int kBuffersList = 1048, kSubjectsList = 1050;
// The time window always waits this long after starting its watch.
constexpr double kTimeWait = 5.0;

const char *const kTimeWarning = "ClWatchTimeCb: could not parse message.\n";
const char *const kBuffersWarning = "CWatchClBuffersCb: could not parse message.\n";
const char *const kSubjectsWarning = "CWatchClSubjectsCb: could not parse message.\n";

// The open windows of each watch kind (by its answer type) and client: the library keeps one
// watch per client and kind, so it goes off only when the last window that follows it closes.
std::map<std::pair<T_INT4, std::string>, int> &open_watches() {
  // Built on first use, so it exists before the first window counts itself in.
  static std::map<std::pair<T_INT4, std::string>, int> counts;
  return counts;
}

}  // namespace

// ---- the common watch ----

BEGIN_MESSAGE_MAP(CQsmClientWatch, CQsmDialog)
  ON_MESSAGE(WM_QSM_RECONNECT, OnReconnect)
END_MESSAGE_MAP()

CQsmClientWatch::CQsmClientWatch(UINT template_id, CQsmonDoc *doc, const char *name, T_INT4 answer_type, WatchFn watch, double wait)
    : CQsmDialog(template_id, doc, name), m_mon(m_name), m_answerType(answer_type), m_watch(watch), m_wait(wait) {
  // Counted at construction, not when the watch starts, so the destructor's decrement has its
  // match even if OnInitDialog never ran.
  ++open_watches()[{m_answerType, std::string(m_name)}];
}

CQsmClientWatch::~CQsmClientWatch() {
  auto &counts = open_watches();
  auto it = counts.find({m_answerType, std::string(m_name)});
  // With two time windows on one client the count is 2: closing the first lowers it to 1 and
  // leaves here, closing the second reaches 0, drops the entry and goes on to switch the watch
  // off.
  if (it != counts.end() && --it->second > 0) return;  // another window still follows it
  if (it != counts.end()) counts.erase(it);
  // Without a connection the library only forgets the watch, so that no later connection
  // brings it back for a window that is gone; with a warm one the request is buffered.
  (m_mon.*m_watch)(T_FALSE);
  // Sends the buffered request now instead of leaving it for some later traffic to carry.
  if (Connected()) TipcSrv::Instance()->Flush();
}

// The library knows only a plain function and an argument; the argument is the window given in
// StartWatch, and the virtual call picks the right parser.
void CQsmClientWatch::StatusCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmClientWatch *>(arg)->OnStatus(zebmon::CbMsg(data)); }

void CQsmClientWatch::StartWatch() {
  // The callback comes before the watch, so an answer that arrives during the wait below already
  // has a receiver.
  m_cbList.Add(m_answerType, StatusCb, this);
  (m_mon.*m_watch)(T_TRUE);
  zebmon::RequestWait(m_wait);
}

LRESULT CQsmClientWatch::OnReconnect(WPARAM, LPARAM) {
  StartWatch();
  return 0;
}

// ---- time ----

BEGIN_MESSAGE_MAP(CQsmWatchClientTime, CQsmClientWatch)
  ON_BN_CLICKED(kTimeClose, OnCloseButton)
END_MESSAGE_MAP()

CQsmWatchClientTime::CQsmWatchClientTime(CQsmonDoc *doc, const char *name)
    : CQsmClientWatch(kTimeTemplate, doc, name, T_MT_MON_CLIENT_TIME_STATUS, &TipcMonClient::TimeWatch, kTimeWait) {}

// Runs when OnStatus calls UpdateData(FALSE), which copies the member strings into the controls;
// setting a member alone changes nothing on screen.
void CQsmWatchClientTime::DoDataExchange(CDataExchange *dx) {
  DDX_Text(dx, kTimeName, m_clientName);
  DDX_Text(dx, kTimeCurrent, m_currentTime);
  DDX_Text(dx, kTimeWall, m_wallTime);
  DDX_Text(dx, kTimeCpu, m_cpuTime);
  DDX_Text(dx, kTimeFrames, m_frames);
}

BOOL CQsmWatchClientTime::OnInitDialog() {
  CDialog::OnInitDialog();
  CString title;
  title.Format("Watching Client time information for '%s'", static_cast<LPCTSTR>(m_name));
  SetWindowText(title);
  StartWatch();
  return TRUE;
}

void CQsmWatchClientTime::OnStatus(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kTimeWarning, true)) return;
  T_REAL8 current = 0, wall = 0, cpu = 0;
  T_STR current_text = nullptr, wall_text = nullptr;
  T_INT4 frames = 0;
  // The reads follow the order of the fields in the message, so none may be dropped: current and
  // wall are shown by their texts, and their numbers are read only to step past them. The members
  // are set after the last read, so a short message leaves the old values on display.
  if (!msg.Next(&current) || !msg.Next(&current_text) || !msg.Next(&wall) || !msg.Next(&wall_text) || !msg.Next(&cpu) ||
      !msg.Next(&frames)) {
    zebmon::ParseFailed(kTimeWarning, true);
    return;
  }
  m_clientName = m_name;
  m_currentTime = current_text;
  m_wallTime = wall_text;
  m_frames.Format("%d", static_cast<int>(frames));
  m_cpuTime.Format("%f", cpu);
  UpdateData(FALSE);
}

// ---- buffers ----

BEGIN_MESSAGE_MAP(CQsmWatchClientBuffers, CQsmClientWatch)
  ON_BN_CLICKED(kBuffersClose, OnCloseButton)
END_MESSAGE_MAP()

CQsmWatchClientBuffers::CQsmWatchClientBuffers(CQsmonDoc *doc, const char *name)
    : CQsmClientWatch(kBuffersTemplate, doc, name, T_MT_MON_CLIENT_BUFFER_STATUS, &TipcMonClient::BufferWatch, -1) {}

BOOL CQsmWatchClientBuffers::OnInitDialog() {
  CDialog::OnInitDialog();
  CString title;
  title.Format("Watching Client buffers for '%s'", static_cast<LPCTSTR>(m_name));
  SetWindowText(title);
  if (auto *list = dynamic_cast<CListCtrl *>(GetDlgItem(kBuffersList))) {
    list->InsertColumn(0, "Client Name", LVCFMT_LEFT, 125);
    list->InsertColumn(1, "Queue Count", LVCFMT_LEFT, 80);
    list->InsertColumn(2, "# of bytes", LVCFMT_LEFT, 80);
    list->InsertColumn(3, "Read Buffer", LVCFMT_LEFT, 80);
    list->InsertColumn(4, "Write Buffer", LVCFMT_LEFT, 80);
  }
  // Comes after the columns are in place, because answers may add rows while StartWatch waits.
  StartWatch();
  return TRUE;
}

void CQsmWatchClientBuffers::OnStatus(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kBuffersWarning, true)) return;
  auto *list = dynamic_cast<CListCtrl *>(GetDlgItem(kBuffersList));
  T_INT4 counts[4];
  // The message is a run of four-integer groups of unstated length. Each full group is handed on
  // as one row and an incomplete one is dropped: six integers give one row, and the last two are
  // ignored.
  while (msg.Next(&counts[0]) && msg.Next(&counts[1]) && msg.Next(&counts[2]) && msg.Next(&counts[3]))
    zebmon::SetListRow(list, m_name, counts, 4);
}

// ---- subscriptions ----

BEGIN_MESSAGE_MAP(CQsmWatchClientSubjects, CQsmClientWatch)
  ON_BN_CLICKED(kSubjectsClose, OnCloseButton)
END_MESSAGE_MAP()

CQsmWatchClientSubjects::CQsmWatchClientSubjects(CQsmonDoc *doc, const char *name)
    : CQsmClientWatch(kSubjectsTemplate, doc, name, T_MT_MON_CLIENT_SUBSCRIBE_STATUS, &TipcMonClient::SubscribeWatch, -1) {}

BOOL CQsmWatchClientSubjects::OnInitDialog() {
  CDialog::OnInitDialog();
  CString title;
  title.Format("Watching subjects subscribed to by '%s'", static_cast<LPCTSTR>(m_name));
  SetWindowText(title);
  TakeAnchor(kSubjectsList, Anchor::kStretch);
  TakeAnchor(kSubjectsClose, Anchor::kMove);
  StartWatch();
  return TRUE;
}

void CQsmWatchClientSubjects::OnStatus(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kSubjectsWarning, true)) return;
  T_STR *subjects = nullptr;
  T_INT4 count = 0;
  T_STR started = nullptr, stopped = nullptr;
  // The subject array is followed by two strings that are not displayed; reading them only checks
  // that the message is complete before the list is touched.
  if (!msg.Next(&subjects, &count) || !msg.Next(&started) || !msg.Next(&stopped)) {
    zebmon::ParseFailed(kSubjectsWarning, false);
    return;
  }
  CStringArray all;
  zebmon::SetStrings(all, subjects, count);
  zebmon::FillListBox(dynamic_cast<CListBox *>(GetDlgItem(kSubjectsList)), all);
}
