/*
 * Lists the messages one client receives or sends, for the types the operator picks. OnInitDialog
 * polls the client's types, and OnTypes answers by filling the type list and enabling the buttons.
 * Picking types goes through ModifyWatchList or OnWatchAll, which update the library's watch, this
 * window's m_watched and the counts all windows share in watchers(). Status messages then reach
 * OnRecvStatus or OnSendStatus, which add rows through AddRow. Each row's item data points to a
 * record owned by m_records, so a row and its record have to go together, through DeleteRow.
 */
#include "watchmsg.h"

#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "msgtypes.h"
#include "qsmondoc.h"
#include "viewmsg.h"

namespace {

// The open windows that watch each direction, client and type: the library keeps one watch per
// client and type, so a type goes off only when the last window that watches it lets it go.
std::map<std::tuple<int, std::string, std::string>, int> &watchers() {
  static std::map<std::tuple<int, std::string, std::string>, int> counts;
  return counts;
}

constexpr UINT kTemplate = 163, kViewerTemplate = 169;
constexpr int kTypeList = 1060, kTypeGroup = 1059, kWatch = 1061, kUnwatch = 1062, kWatchAll = 1057;
constexpr int kMsgList = 1056, kMsgGroup = 1084, kClear = 1063, kDelete = 1064, kClose = 1058;
// Matches the last column OnInitDialog adds for received messages; a window on sent messages has
// no such column.
constexpr int kStatusColumn = 5;

const char *const kTypesWho = "CPollClMsgTrafficCb";
const char *const kRecvWarning = "WMsgRcvMsgStatusCb: could not parse message.\n";
const char *const kSendWarning = "WMsgSndMsgStatusCb: could not parse message.\n";

// Every registered type without a leading "_", in the registry's order.
std::vector<CString> visible_types() {
  std::vector<CString> names;
  TipcMtTraverse(
      [](T_STR name, T_IPC_MT, T_PTR arg) -> T_PTR {
        // The lambda captures nothing, so that it converts to the plain function pointer the
        // library takes; the vector travels through arg instead. Returning null lets the traversal
        // go on to the next type.
        if (name != nullptr && TipcMonIgnoreHiddenSf(name)) static_cast<std::vector<CString> *>(arg)->push_back(name);
        return nullptr;
      },
      &names);
  return names;
}

CString number(long n) {
  CString s;
  s.Format("%ld", n);
  return s;
}

}  // namespace

// ---- records ----

CObWatchMsg::CObWatchMsg(T_IPC_MSG msg, const void *id, T_INT4 id_size, int seq) : m_seq(seq), m_msg(TipcMsgClone(msg)) {
  // Copies at most 8 bytes. A shorter id leaves the rest of m_id at its initial zeros, for example
  // a 4-byte id fills only the first four, and without an id all eight stay zero.
  if (id != nullptr && id_size > 0) std::memcpy(m_id, id, static_cast<size_t>(id_size < 8 ? id_size : 8));
}

CObWatchMsg::~CObWatchMsg() {
  // The clone made in the constructor belongs to this record alone, which is why copying a record
  // is forbidden: two copies would destroy the same message twice.
  if (m_msg != nullptr) TipcMsgDestroy(m_msg);
}

bool CObWatchMsg::HasId(const void *id, T_INT4 size) const { return size == 8 && id != nullptr && std::memcmp(m_id, id, 8) == 0; }

// ---- the window ----

BEGIN_MESSAGE_MAP(CQsmWatchMsgRecv, CQsmDialog)
  ON_BN_CLICKED(kClose, OnCloseButton)
  ON_BN_CLICKED(kWatch, AddSelectedToWatchedList)
  ON_BN_CLICKED(kUnwatch, RemoveSelectedFromWatchList)
  ON_BN_CLICKED(kWatchAll, OnWatchAll)
  ON_BN_CLICKED(kClear, OnClearMsg)
  ON_BN_CLICKED(kDelete, OnDelMsg)
  ON_NOTIFY(NM_DBLCLK, kTypeList, OnDblclkTypeList)
  ON_NOTIFY(NM_DBLCLK, kMsgList, OnDblclkMsgList)
  ON_MESSAGE(WM_QSM_RECONNECT, OnReconnect)
END_MESSAGE_MAP()

CQsmWatchMsgRecv::CQsmWatchMsgRecv(CQsmonDoc *doc, const char *name, int send_flag)
    : CQsmDialog(kTemplate, doc, name), m_send(send_flag), m_mon(m_name) {}

CQsmWatchMsgRecv::~CQsmWatchMsgRecv() {
  // Every watched name goes off whatever the connection: without one the library only forgets
  // the watch, so that no later connection brings it back for a window that is gone.
  while (m_watched.GetSize() > 0) {
    // Takes a copy of the name, because RemoveNamed deletes that element from the array before
    // Watch uses the name. Each pass removes at least this one entry, so the loop ends.
    const CString name = m_watched.GetAt(0);
    if (RemoveNamed(name)) Watch(name, T_FALSE);
  }
  if (Connected()) TipcSrv::Instance()->Flush();
  // The list holds bare pointers, so RemoveAll on its own would leak the records and their message
  // copies.
  for (POSITION pos = m_records.GetHeadPosition(); pos != nullptr;) delete m_records.GetNext(pos);
  m_records.RemoveAll();
}

CListCtrl *CQsmWatchMsgRecv::Types() { return dynamic_cast<CListCtrl *>(GetDlgItem(kTypeList)); }
CListCtrl *CQsmWatchMsgRecv::Messages() { return dynamic_cast<CListCtrl *>(GetDlgItem(kMsgList)); }

BOOL CQsmWatchMsgRecv::OnInitDialog() {
  CDialog::OnInitDialog();
  CString title;
  title.Format(m_send ? "Watching messages sent by '%s'" : "Watching messages received by '%s'", static_cast<LPCTSTR>(m_name));
  SetWindowText(title);
  if (CListCtrl *types = Types()) {
    types->InsertColumn(0, "Message Type Name", LVCFMT_LEFT, 225);
    types->InsertColumn(1, "Watch Status", LVCFMT_LEFT, 120);
  }
  if (CListCtrl *msgs = Messages()) {
    msgs->InsertColumn(0, "Seq #", LVCFMT_CENTER, 50);
    msgs->InsertColumn(1, "Type Name", LVCFMT_LEFT, 150);
    msgs->InsertColumn(2, "Msg #", LVCFMT_CENTER, 80);
    // Columns 0 to 2 are common to both directions and filled by AddRow; from column 3 on, the two
    // status handlers write by index, so a change here needs the same change there.
    if (m_send) {
      msgs->InsertColumn(3, "Destination", LVCFMT_LEFT, 210);
    } else {
      msgs->InsertColumn(3, "Queue Position", LVCFMT_CENTER, 90);
      msgs->InsertColumn(4, "Sender", LVCFMT_LEFT, 120);
      msgs->InsertColumn(5, "Status", LVCFMT_CENTER, 80);
    }
  }
  TakeAnchor(kMsgList, Anchor::kStretch);
  TakeAnchor(kMsgGroup, Anchor::kStretch);
  TakeAnchor(kTypeList, Anchor::kWiden);
  TakeAnchor(kTypeGroup, Anchor::kWiden);
  for (int id : {kClose, kWatch, kUnwatch, kClear, kDelete}) TakeAnchor(id, Anchor::kMove);
  // Nothing can be picked until the types are known: OnTypes enables these buttons. This has to
  // come before the poll, since its answer may arrive while PollMsgTypes waits and the buttons
  // would then be disabled again.
  for (int id : {kWatch, kUnwatch, kWatchAll})
    if (CWnd *c = GetDlgItem(id)) c->EnableWindow(FALSE);
  PollMsgTypes();
  return TRUE;
}

// The three callbacks get the window back from the argument registered in PollMsgTypes and pass
// the message on to the member that parses it.
void CQsmWatchMsgRecv::TypesCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmWatchMsgRecv *>(arg)->OnTypes(zebmon::CbMsg(data)); }
void CQsmWatchMsgRecv::RecvCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmWatchMsgRecv *>(arg)->OnRecvStatus(zebmon::CbMsg(data)); }
void CQsmWatchMsgRecv::SendCb(T_PTR, T_CB_DATA data, T_PTR arg) { static_cast<CQsmWatchMsgRecv *>(arg)->OnSendStatus(zebmon::CbMsg(data)); }

void CQsmWatchMsgRecv::PollMsgTypes() {
  // The callbacks are registered before the poll goes out, so its answer finds them. Only the
  // status type of this window's own direction is registered.
  m_cbList.Add(T_MT_MON_CLIENT_MSG_TYPE_POLL_RESULT, TypesCb, this);
  if (m_send) m_cbList.Add(T_MT_MON_CLIENT_MSG_SEND_STATUS, SendCb, this);
  else m_cbList.Add(T_MT_MON_CLIENT_MSG_RECV_STATUS, RecvCb, this);
  TipcMonClientMsgTypePoll(const_cast<T_STR>(static_cast<LPCTSTR>(m_name)), const_cast<T_STR>("@"));
  zebmon::RequestWait();
}

void CQsmWatchMsgRecv::OnTypes(T_IPC_MSG raw) {
  // The client's types not known here are registered (those the registry refuses skipped).
  switch (zebmon::LearnClientMsgTypes(raw, m_name, kTypesWho)) {
    case zebmon::TypeAnswer::kUnreadable: TutExpect(T_FALSE, "T_TRUE == status", __FILE__, __LINE__); return;
    case zebmon::TypeAnswer::kOtherClient: return;
    case zebmon::TypeAnswer::kRead: break;
  }
  if (CListCtrl *types = Types()) {
    // The names come from the local registry after it has learnt the client's types, so types
    // already registered here are listed too. A reconnect polls again, and rows already present
    // are skipped to keep their watch mark and item data.
    for (const CString &name : visible_types()) {
      LVFINDINFO find{LVFI_STRING, name, 0};
      if (types->FindItem(&find, -1) >= 0) continue;
      const int row = types->InsertItem(types->GetItemCount(), name);
      if (row < 0) continue;
      // Item data holds the watch flag of a type row: 0 here, later the flag ModifyWatchList sets,
      // which a double click reads to decide which way to switch.
      types->SetItemData(row, 0);
      types->SetItemText(row, 1, "");
    }
  }
  auto *all = dynamic_cast<CButton *>(GetDlgItem(kWatchAll));
  if (all == nullptr) return;
  all->EnableWindow(TRUE);
  // While the watch-all box is ticked the single-type buttons stay disabled, as OnWatchAll left
  // them; without this test the poll after a reconnect would enable them.
  if (all->GetCheck() != BST_CHECKED)
    for (int id : {kWatch, kUnwatch})
      if (CWnd *c = GetDlgItem(id)) c->EnableWindow(TRUE);
}

// Returns null, with no record made, when the list is missing or the row cannot be inserted; a
// caller may use row only after a non-null result.
CObWatchMsg *CQsmWatchMsgRecv::AddRow(T_IPC_MSG nested, const void *id, T_INT4 id_size, int &row) {
  CListCtrl *msgs = Messages();
  row = -1;
  if (msgs == nullptr) return nullptr;
  ++m_seq;
  // With the limit of 200, the 201st message first deletes row 0, the oldest one left, and then
  // goes in at index 199. Deleting first matters because the insert position is taken from the
  // count afterwards.
  if (msgs->GetItemCount() >= m_rowLimit) DeleteRow(0);
  row = msgs->InsertItem(msgs->GetItemCount(), number(m_seq));
  if (row < 0) return nullptr;
  auto *rec = new CObWatchMsg(nested, id, id_size, m_seq);
  m_records.AddHead(rec);
  // The row only borrows the pointer; m_records is the owner and deletes whatever is left when the
  // window goes.
  msgs->SetItemData(row, reinterpret_cast<LPARAM>(rec));
  T_IPC_MT mt = nullptr;
  T_STR type_name = nullptr;
  T_INT4 type_num = 0;
  // A message whose type cannot be read still gets its row, with an empty type name and the number
  // 0.
  if (TipcMsgGetType(nested, &mt) && mt != nullptr) {
    TipcMtGetName(mt, &type_name);
    TipcMtGetNum(mt, &type_num);
  }
  msgs->SetItemText(row, 1, type_name != nullptr ? type_name : "");
  msgs->SetItemText(row, 2, number(type_num));
  return rec;
}

void CQsmWatchMsgRecv::DeleteRow(int row) {
  CListCtrl *msgs = Messages();
  if (msgs == nullptr || row < 0 || row >= msgs->GetItemCount()) return;
  // Fetched before DeleteItem, after which the same index means the next row.
  auto *rec = reinterpret_cast<CObWatchMsg *>(msgs->GetItemData(row));
  msgs->DeleteItem(row);
  if (rec == nullptr) return;
  // Taken out of the list before the delete, or the destructor would delete the record a second
  // time.
  if (POSITION pos = m_records.Find(rec)) m_records.RemoveAt(pos);
  delete rec;
}

void CQsmWatchMsgRecv::OnRecvStatus(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kRecvWarning, false)) return;
  T_IPC_MSG nested = nullptr;
  T_INT4 insert = 0, position = 0, id_size = 0;
  T_PTR id = nullptr;
  // The reads follow the order of the fields: the message itself, the insert flag, the queue
  // position and the id. If one is missing, no row is added or marked.
  if (!TipcMsgNextMsg(raw, &nested) || nested == nullptr || !msg.Next(&insert) || !msg.Next(&position) || !msg.Next(&id, &id_size)) {
    zebmon::ParseFailed(kRecvWarning, false);
    return;
  }
  CListCtrl *msgs = Messages();
  if (msgs == nullptr) return;
  if (insert) {
    int row = -1;
    if (AddRow(nested, id, id_size, row) == nullptr) return;
    T_STR sender = nullptr;
    TipcMsgGetSender(nested, &sender);
    msgs->SetItemText(row, 3, number(position));
    msgs->SetItemText(row, 4, sender != nullptr ? sender : "");
    return;
  }
  // The message left the client's queue: the row of that very message is marked.
  for (POSITION pos = m_records.GetHeadPosition(); pos != nullptr;) {
    auto *rec = static_cast<CObWatchMsg *>(m_records.GetNext(pos));
    // The search runs from the newest record. If the message's row was deleted, cleared or pushed
    // out by the limit, no record matches and the answer has no effect.
    if (!rec->HasId(id, id_size)) continue;
    // A record does not store its row, since deletions shift the indexes; the row is found by
    // comparing the item data.
    for (int row = 0; row < msgs->GetItemCount(); ++row)
      if (reinterpret_cast<CObWatchMsg *>(msgs->GetItemData(row)) == rec) msgs->SetItemText(row, kStatusColumn, "Processed");
    return;
  }
}

void CQsmWatchMsgRecv::OnSendStatus(T_IPC_MSG raw) {
  TipcMsg msg(raw);
  if (!zebmon::AnswerFor(msg, m_name, kSendWarning, false)) return;
  T_IPC_MSG nested = nullptr;
  if (!TipcMsgNextMsg(raw, &nested) || nested == nullptr) {
    zebmon::ParseFailed(kSendWarning, false);
    return;
  }
  int row = -1;
  // A sent message comes without an id, and no later answer changes its row.
  if (AddRow(nested, nullptr, 0, row) == nullptr) return;
  T_STR dest = nullptr;
  TipcMsgGetDest(nested, &dest);
  // Messages() cannot be null here, because AddRow returns a record only after inserting into that
  // list.
  Messages()->SetItemText(row, 3, dest != nullptr ? dest : "");
}

T_BOOL CQsmWatchMsgRecv::Watch(const char *type_name, T_BOOL flag) {
  return m_send ? m_mon.MsgSendWatch(type_name, flag) : m_mon.MsgRecvWatch(type_name, flag);
}

void CQsmWatchMsgRecv::AddNamed(const char *name) {
  // A window counts once per name however often the operator watches it. Counting twice would
  // leave the shared count at 1 after this window had closed, because RemoveNamed lowers it only
  // once.
  for (int i = 0; i < m_watched.GetSize(); ++i)
    if (m_watched.GetAt(i) == name) return;
  m_watched.Add(name);
  ++watchers()[{m_send, std::string(m_name), std::string(name)}];
}

bool CQsmWatchMsgRecv::RemoveNamed(const char *name) {
  bool listed = false;
  // Runs from the end, so that RemoveAt does not shift entries still to be checked.
  for (int i = m_watched.GetUpperBound(); i >= 0; --i)
    if (m_watched.GetAt(i) == name) {
      m_watched.RemoveAt(i);
      listed = true;
    }
  if (!listed) return true;
  auto &counts = watchers();
  auto it = counts.find({m_send, std::string(m_name), std::string(name)});
  // With two windows on one name the count goes from 2 to 1 and the result is false, so the caller
  // leaves the library's watch on. The second removal reaches 0, erases the entry and returns
  // true.
  if (it == counts.end() || --it->second <= 0) {
    if (it != counts.end()) counts.erase(it);
    return true;
  }
  return false;
}

void CQsmWatchMsgRecv::ModifyWatchList(const char *text, T_BOOL flag) {
  CListCtrl *types = Types();
  if (types == nullptr) return;
  for (int row = types->GetNextItem(-1, LVNI_SELECTED); row >= 0; row = types->GetNextItem(row, LVNI_SELECTED)) {
    // Deselecting the row does not disturb the loop, because the next search starts after this row
    // and not from the top.
    types->SetItemState(row, 0, LVIS_SELECTED);
    types->SetItemText(row, 1, text);
    types->SetItemData(row, flag);
    const CString name = types->GetItemText(row, 0);
    if (flag) {
      Watch(name, flag);
      // The name is kept whatever Watch returned, so that OnReconnect can ask for it again.
      AddNamed(name);
    } else if (RemoveNamed(name)) {
      Watch(name, flag);
    }
  }
  zebmon::RequestWait();
}

void CQsmWatchMsgRecv::OnWatchAll() {
  auto *all = dynamic_cast<CButton *>(GetDlgItem(kWatchAll));
  if (all == nullptr) return;
  const bool on = all->GetCheck() == BST_CHECKED;
  if (on) {
    // Here "@" stands for all types. It is kept in m_watched like any type name, so the destructor
    // and OnReconnect handle it without a special case. Names picked one by one stay listed beside
    // it.
    Watch("@", T_TRUE);
    AddNamed("@");
  } else if (RemoveNamed("@")) {
    Watch("@", T_FALSE);
  }
  for (int id : {kTypeList, kWatch, kUnwatch})
    if (CWnd *c = GetDlgItem(id)) c->EnableWindow(on ? FALSE : TRUE);
  zebmon::RequestWait();
}

void CQsmWatchMsgRecv::WatchAllNames(T_BOOL flag) {
  // Without a connection nothing is sent, but m_watched is left as it is, and OnReconnect goes
  // through it once the server is back.
  if (!Connected()) return;
  for (int i = 0; i < m_watched.GetSize(); ++i) Watch(m_watched.GetAt(i), flag);
  TipcSrv::Instance()->Flush();
}

LRESULT CQsmWatchMsgRecv::OnReconnect(WPARAM, LPARAM) {
  PollMsgTypes();
  WatchAllNames(T_TRUE);
  return 0;
}

void CQsmWatchMsgRecv::OnClearMsg() {
  CListCtrl *msgs = Messages();
  if (msgs == nullptr) return;
  // Row 0 is deleted as often as there were rows at the start, so the loop ends even if a deletion
  // fails. m_seq is not reset: after clearing 12 rows the next message is number 13 or later.
  for (int n = msgs->GetItemCount(); n > 0; --n) DeleteRow(0);
}

void CQsmWatchMsgRecv::OnDelMsg() {
  CListCtrl *msgs = Messages();
  if (msgs == nullptr) return;
  // Each search starts from the top again because deleting moves later rows up. With rows 2 and 3
  // selected, the old row 3 becomes row 2, and a search after row 2 would miss it.
  for (int row = msgs->GetNextItem(-1, LVNI_SELECTED); row >= 0; row = msgs->GetNextItem(-1, LVNI_SELECTED)) DeleteRow(row);
}

void CQsmWatchMsgRecv::OnDblclkTypeList(NMHDR *, LRESULT *result) {
  *result = 0;
  CListCtrl *types = Types();
  const int first = types != nullptr ? types->GetNextItem(-1, LVNI_SELECTED) : -1;
  if (first < 0) return;
  // The first selected row decides the direction for the whole selection: if it is watched, all
  // selected types are unwatched, including those that were not.
  if (types->GetItemData(first)) RemoveSelectedFromWatchList();
  else AddSelectedToWatchedList();
}

void CQsmWatchMsgRecv::OnDblclkMsgList(NMHDR *, LRESULT *result) {
  *result = 0;
  CListCtrl *msgs = Messages();
  const int first = msgs != nullptr ? msgs->GetNextItem(-1, LVNI_SELECTED) : -1;
  if (first < 0) return;
  auto *rec = reinterpret_cast<CObWatchMsg *>(msgs->GetItemData(first));
  if (rec == nullptr || rec->m_msg == nullptr) return;
  // The viewer is given the record's own message, not a further clone, and so must not destroy it.
  auto *viewer = new CQsmViewMessage(m_doc, rec->m_msg);
  zebmon::OpenWindow(m_doc, viewer, [viewer, this] { return viewer->Create(this); });
}
