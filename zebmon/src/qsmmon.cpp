/*
 * Keeps the monitor's model of projects, servers and clients, fed by status messages from the
 * server connection. On connecting, ServerCreateCb registers the status callbacks and starts the
 * watches; each status then goes through a static callback into ProjectNames, ServerNames or
 * ClientNames. Servers and clients live as heap objects in maps keyed by name, and callers work on
 * copies that they write back with Update. Objects reported destroyed stay in their map as
 * inactive and are counted, and the document's views are told after a change.
 */
#include "qsmmon.h"

#include <initializer_list>
#include <vector>

#include "msgcmd.h"
#include "qsmoncmd.h"
#include "qsmondoc.h"

// ---- objects ----

CQsMonObject &CQsMonObject::operator=(const CQsMonObject &o) {
  // The fields are copied by hand, so a field added to the class has to be added here as well.
  m_deactiveTime = o.m_deactiveTime;
  m_expanded = o.m_expanded;
  m_itemState = o.m_itemState;
  m_type = o.m_type;
  m_treeItem = o.m_treeItem;
  m_info = o.m_info;
  m_active = o.m_active;
  m_name = o.m_name;
  return *this;
}

void CQsMonObject::SetActiveState(BOOL active) {
  m_active = active;
  // Each call with FALSE restarts the time of deactivation, which is why the status handlers call
  // it only for an object still active.
  m_deactiveTime = active ? 0 : time(nullptr);
}

// ---- the maps ----

namespace {

template <class T>
void store(CMapStringToOb &map, const T &o) {
  CObject *old = nullptr;
  // The map owns its objects, so the old one is freed before its pointer is overwritten. The
  // argument must be a copy and not the stored object itself, because it is still read after the
  // delete.
  if (map.Lookup(o.GetName(), old)) delete old;
  map.SetAt(o.GetName(), new T(o));
}

template <class T>
BOOL fetch(const CMapStringToOb &map, const CString &name, T &out) {
  CObject *o = nullptr;
  if (!map.Lookup(name, o)) return FALSE;
  // The cast is unchecked: a map may hold objects of one class only. The caller gets a copy, and
  // changes to it reach the map only through store.
  out = *static_cast<T *>(o);
  return TRUE;
}

void erase(CMapStringToOb &map, const CString &name) {
  CObject *old = nullptr;
  if (!map.Lookup(name, old)) return;
  map.RemoveKey(name);
  delete old;
}

void clear(CMapStringToOb &map) {
  POSITION pos = map.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject *o = nullptr;
    map.GetNextAssoc(pos, key, o);
    delete o;
  }
  map.RemoveAll();
}

// The fields of a names status read in order; false (after the message the monitor prints)
// when one cannot be read.
struct Field {
  // Selects which pointer is used: values for an array, value for a single string. The other one
  // may be null.
  bool array;
  std::vector<CString> *values;
  CString *value;
};

bool read_fields(T_IPC_MSG msg, std::initializer_list<Field> fields, const char *array_error) {
  // Reading starts at the first field, whatever was read before, and the list's order must be the
  // message's order. Outputs read before a failure stay filled, so callers must drop them all.
  if (!TipcMsgSetCurrent(msg, 0)) {
    TutOut("Error current\n");
    return false;
  }
  for (const Field &f : fields) {
    if (f.array) {
      T_STR *arr = nullptr;
      T_INT4 n = 0;
      if (!TipcMsgNextStrArray(msg, &arr, &n)) {
        TutOut("%s", array_error);
        return false;
      }
      f.values->clear();
      // A null element becomes an empty string, which keeps the positions of parallel arrays
      // aligned.
      for (T_INT4 i = 0; i < n; ++i) f.values->push_back(CString(arr[i] != nullptr ? arr[i] : ""));
    } else {
      T_STR s = nullptr;
      if (!TipcMsgNextStr(msg, &s)) {
        TutOut("%s", array_error);
        return false;
      }
      *f.value = s != nullptr ? s : "";
    }
  }
  return true;
}

// The index of the name in the list, 0 when it is not there.
size_t index_of(const std::vector<CString> &names, const CString &name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return 0;
}

// The entry at the index, empty when the list has none there.
CString at(const std::vector<CString> &v, size_t i) { return i < v.size() ? v[i] : CString(); }

}  // namespace

template <class T>
BOOL QsmMon::Next(const CMapStringToOb &map, Cursor &cursor, T &out, bool inactive_only) {
  // Each call searches from the start for the first key behind the last one visited, instead of
  // keeping a map position. Entries may therefore be added or removed between calls. It relies on
  // the map giving its keys in ascending order: with a, b, c and last b, the next is c.
  POSITION pos = map.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject *o = nullptr;
    map.GetNextAssoc(pos, key, o);
    if (cursor.started && !(cursor.last < key.str())) continue;
    cursor.started = true;
    cursor.last = key.str();
    const T &entry = *static_cast<T *>(o);
    // The cursor has already moved onto an active entry passed over here, so it is not looked at
    // again.
    if (inactive_only && entry.IsActive()) continue;
    out = entry;
    return TRUE;
  }
  cursor.started = true;
  // After last was "c" it becomes "\xffc", which sorts behind ordinary names, so further calls
  // keep returning FALSE until Rewind.
  cursor.last = std::string(1, '\xff') + cursor.last;  // past every key: at the end
  return FALSE;
}

QsmMon::QsmMon() {
  const char *project = nullptr;
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  T_OPTION opt = TutOptionLookup("project");
  // Without a usable project option the list starts with this name, until a project status
  // replaces it.
  if (opt == nullptr || !TutOptionGetEnum(opt, &project) || project == nullptr) project = "quistor";
  TutErrNumRestore(&saved);
  m_projects.Add(project);
  m_mon = new TipcMon();
}

QsmMon::~QsmMon() {
  // The callbacks carry this object as their argument, so they go before any of the model is
  // freed.
  m_cbList.DeleteAll();
  TmonSessionDestroy();
  // The library's create and destroy callbacks must not outlive the model they point at.
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  if (T_CB cb = TipcSrvCreateCbLookup(QsmServerCreateCb, this)) TutCbDestroy(cb);
  if (T_CB cb = TipcSrvDestroyCbLookup(QsmServerDestroyCb, this)) TutCbDestroy(cb);
  TutErrNumRestore(&saved);
  delete m_mon;
  clear(m_servers);
  clear(m_clients);
  m_projects.RemoveAll();
}

void QsmMon::Add(CQsMonServer &s, const CString &name) {
  s.SetName(name);
  s.SetActiveState(TRUE);
  s.SetType('S');
  CQsMonServer old;
  // Adding a name that was stored as inactive brings it back, so it leaves the inactive count.
  // This must be checked before store replaces the old entry.
  if (fetch(m_servers, name, old) && !old.IsActive() && m_inactiveServers > 0) --m_inactiveServers;
  store(m_servers, s);
}
BOOL QsmMon::Get(CQsMonServer &s, const CString &name) const { return fetch(m_servers, name, s); }
// Only the entry is replaced. A caller that changes the active state adjusts the inactive count
// itself.
void QsmMon::Update(const CQsMonServer &s) { store(m_servers, s); }
void QsmMon::Remove(const CQsMonServer &s) { erase(m_servers, s.GetName()); }
// The argument only selects the server overload; its contents are not used.
void QsmMon::Rewind(const CQsMonServer &) { m_serverPos = Cursor(); }
BOOL QsmMon::Get(CQsMonServer &s) { return Next(m_servers, m_serverPos, s, false); }
// Shares its cursor with the plain Get, so a walk with one moves the other; call Rewind before
// starting a new walk.
BOOL QsmMon::GetNextInActive(CQsMonServer &s) { return Next(m_servers, m_serverPos, s, true); }

void QsmMon::Add(CQsMonClient &c, const CString &name) {
  c.SetName(name);
  // Unlike for a server, the active state is left as the caller set it.
  c.SetType('C');
  CQsMonClient old;
  if (fetch(m_clients, name, old) && !old.IsActive() && m_inactiveClients > 0) --m_inactiveClients;
  store(m_clients, c);
}
BOOL QsmMon::Get(CQsMonClient &c, const CString &name) const { return fetch(m_clients, name, c); }
void QsmMon::Update(const CQsMonClient &c) { store(m_clients, c); }
void QsmMon::Remove(const CQsMonClient &c) { erase(m_clients, c.GetName()); }
void QsmMon::Rewind(const CQsMonClient &) { m_clientPos = Cursor(); }
BOOL QsmMon::Get(CQsMonClient &c) { return Next(m_clients, m_clientPos, c, false); }
BOOL QsmMon::GetNextInActive(CQsMonClient &c) { return Next(m_clients, m_clientPos, c, true); }

BOOL QsmMon::Connect(T_IPC_SRV_CONN_STATUS status) {
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  T_OPTION opt = TutOptionLookup("project");
  TutErrNumRestore(&saved);
  // The document's project has to be in the option before the connection is created below.
  if (opt != nullptr && m_doc != nullptr) TutOptionSetEnum(opt, m_doc->GetProjectName());
  return TipcSrv::Instance()->Create(status) ? TRUE : FALSE;
}

BOOL QsmMon::Disconnect(T_IPC_SRV_CONN_STATUS status) {
  TmonSessionDestroy();
  TipcSrv::Destroy(status);
  return TRUE;
}

void QsmMon::Updated(LPARAM hint) {
  if (m_doc != nullptr) m_doc->UpdateAllViews(nullptr, hint, nullptr);
}

// ---- callbacks ----

void QsmServerCreateCb(T_PTR conn, T_CB_DATA data, T_PTR arg) { QsmMon::ServerCreateCb(conn, data, arg); }
void QsmServerDestroyCb(T_PTR conn, T_CB_DATA data, T_PTR arg) { QsmMon::ServerDestroyCb(conn, data, arg); }

void QsmSrvDefaultCb(T_PTR, T_CB_DATA data, T_PTR) {
  // A request the server refused as untrusted would otherwise go unanswered: the user reads
  // why in the log.  Other messages without a callback of their own are dropped.
  qsmon::print_refusal(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg);
}

void QsmMon::ServerCreateCb(T_PTR conn, T_CB_DATA, T_PTR arg) {
  auto *m = static_cast<QsmMon *>(arg);
  {
    // Registered once: from the second connection on it is there already.
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    if (TipcSrvDestroyCbLookup(QsmServerDestroyCb, m) == nullptr) TipcSrvDestroyCbCreate(QsmServerDestroyCb, m);
    // The default callback goes with each connection: a new one needs it again.
    if (TipcSrvDefaultCbLookup(QsmSrvDefaultCb, nullptr) == nullptr) TipcSrvDefaultCbCreate(QsmSrvDefaultCb, nullptr);
    TutErrNumRestore(&saved);
  }
  TipcSrv::StdSubjectSetSubscribe(T_TRUE, T_FALSE);
  m->m_connected = TRUE;
  // The session is made once and gets the connection to watch for readable data. A connection made
  // while a session exists skips this.
  if (!TmonIsInSession() && conn != nullptr) {
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    TipcSessionConnAdd(TmonSessionCreate(), static_cast<T_IPC_CONN>(conn), T_IO_CHECK_READ, QsmSendDataReady, nullptr);
    TutErrNumRestore(&saved);
  }
  // The callbacks come before the watches, so that the first status finds its handler.
  // ServerDestroyCb removed them, so every connection registers them anew.
  m->m_cbList.Add(T_MT_MON_PROJECT_NAMES_STATUS, WatchProjNamesCb, m);
  m->m_cbList.Add(T_MT_MON_SERVER_NAMES_STATUS, WatchServNamesCb, m);
  m->m_cbList.Add(T_MT_MON_CLIENT_NAMES_STATUS, WatchClientNamesCb, m);
  {
    // After a reconnection the library has replayed the watches already and refuses a second
    // start; that is harmless.
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    m->m_mon->ProjectNamesWatch(T_TRUE);
    m->m_mon->ServerNamesWatch(T_TRUE);
    m->m_mon->ClientNamesWatch(T_TRUE);
    TutErrNumRestore(&saved);
  }
  zebmon::FlushAndDispatch();
  m->Updated(1);
  if (m->m_doc != nullptr) m->m_doc->PostMsgToAllDlgs(WM_QSM_RECONNECT, 0, 0);
}

void QsmMon::ServerDestroyCb(T_PTR, T_CB_DATA data, T_PTR arg) {
  auto *m = static_cast<QsmMon *>(arg);
  auto *d = reinterpret_cast<T_IPC_SRV_DESTROY_CB_DATA>(data);
  // Missing callback data counts as a full disconnection.
  const T_IPC_SRV_CONN_STATUS now = d != nullptr ? d->new_conn_status : T_IPC_SRV_CONN_NONE;
  m->m_connected = FALSE;
  // Servers are forgotten only when no connection remains; with any other status they stay, while
  // the clients are dropped in both cases. Each count and cursor is reset together with its map.
  if (now == T_IPC_SRV_CONN_NONE) {
    clear(m->m_servers);
    m->m_inactiveServers = 0;
    m->m_serverPos = Cursor();
  }
  clear(m->m_clients);
  m->m_inactiveClients = 0;
  m->m_clientPos = Cursor();
  m->m_cbList.DeleteAll();
  m->Updated(2);
  if (m->m_doc != nullptr) m->m_doc->PostMsgToAllDlgs(WM_QSM_DISCONNECT, 0, static_cast<LPARAM>(now));
}

void QsmMon::WatchProjNamesCb(T_PTR, T_CB_DATA data, T_PTR arg) {
  static_cast<QsmMon *>(arg)->ProjectNames(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg);
}
void QsmMon::WatchServNamesCb(T_PTR, T_CB_DATA data, T_PTR arg) {
  static_cast<QsmMon *>(arg)->ServerNames(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg);
}
void QsmMon::WatchClientNamesCb(T_PTR, T_CB_DATA data, T_PTR arg) {
  static_cast<QsmMon *>(arg)->ClientNames(reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg);
}

void QsmMon::ProjectNames(T_IPC_MSG msg) {
  std::vector<CString> names;
  if (!TipcMsgSetCurrent(msg, 0)) {
    TutOut("Error current\n");
    return;
  }
  T_STR *arr = nullptr;
  T_INT4 n = 0;
  if (!TipcMsgNextStrArray(msg, &arr, &n)) {
    TutOut("Error In ProjectNames: Next\n");
    return;
  }
  // The old list is emptied only once the new array was read, so an unreadable status leaves the
  // projects as they were.
  m_projects.RemoveAll();
  for (T_INT4 i = 0; i < n; ++i) m_projects.Add(arr[i] != nullptr ? arr[i] : "");
}

void QsmMon::ServerNames(T_IPC_MSG msg) {
  std::vector<CString> names, infos;
  CString created, destroyed;
  if (!read_fields(msg, {{true, &names, nullptr}, {true, &infos, nullptr}, {false, nullptr, &created}, {false, nullptr, &destroyed}},
                   "Error next\n"))
    return;
  if (names.size() != infos.size()) {
    // Lists of unequal length: the status is as unreadable as one cut short.
    TutOut("Error next\n");
    return;
  }
  // With neither name set, the status is a full listing and every entry is added. Otherwise only
  // the named server is handled, and the lists serve to look up its info.
  if (created.IsEmpty() && destroyed.IsEmpty()) {
    for (size_t i = 0; i < names.size(); ++i) {
      CQsMonServer s;
      s.SetInfoStr(infos[i]);
      Add(s, names[i]);
    }
  }
  if (!created.IsEmpty()) {
    const size_t i = index_of(names, created);
    CQsMonServer s;
    if (Get(s, created)) {
      const BOOL was_active = s.IsActive();
      s.SetActiveState(TRUE);
      Update(s);
      // With two inactive servers, the return of one makes the count 1. A server that was active
      // already leaves it alone.
      if (!was_active && m_inactiveServers > 0) --m_inactiveServers;
    } else {
      s.SetInfoStr(at(infos, i));
      Add(s, created);
    }
  }
  if (!destroyed.IsEmpty()) {
    CQsMonServer s;
    // A second report of the same end is ignored; it would count the server twice and restart its
    // deactivation time.
    if (Get(s, destroyed) && s.IsActive()) {
      s.SetActiveState(FALSE);
      Update(s);
      ++m_inactiveServers;
    }
  }
  Updated(0);
}

void QsmMon::ClientNames(T_IPC_MSG msg) {
  std::vector<CString> names, infos, servers;
  CString created, destroyed;
  if (!read_fields(msg,
                   {{true, &names, nullptr},
                    {true, &infos, nullptr},
                    {true, &servers, nullptr},
                    {false, nullptr, &created},
                    {false, nullptr, &destroyed}},
                   "Error next\n"))
    return;
  // The three arrays are parallel, with one index meaning one client in each, so unequal lengths
  // make the status unusable.
  if (names.size() != infos.size() || names.size() != servers.size()) {
    TutOut("Error next\n");
    return;
  }
  if (created.IsEmpty() && destroyed.IsEmpty()) {
    for (size_t i = 0; i < names.size(); ++i) {
      CQsMonClient c;
      c.SetInfoStr(infos[i]);
      c.SetServerName(servers[i]);
      // Needed here because Add does not activate a client.
      c.SetActiveState(TRUE);
      Add(c, names[i]);
    }
  }
  if (!created.IsEmpty()) {
    const size_t i = index_of(names, created);
    CQsMonClient c;
    if (Get(c, created)) {
      const BOOL was_active = c.IsActive();
      c.SetActiveState(TRUE);
      // A returning client may be on another server, so its server and info are both refreshed,
      // whereas a returning server keeps its stored info.
      c.SetServerName(at(servers, i));
      c.SetInfoStr(at(infos, i));
      Update(c);
      if (!was_active && m_inactiveClients > 0) --m_inactiveClients;
    } else {
      c.SetInfoStr(at(infos, i));
      c.SetServerName(at(servers, i));
      c.SetActiveState(TRUE);
      Add(c, created);
    }
  }
  if (!destroyed.IsEmpty()) {
    CQsMonClient c;
    // Only the change from active to inactive is counted, as for servers; an unknown name is
    // ignored.
    if (Get(c, destroyed) && c.IsActive()) {
      c.SetActiveState(FALSE);
      Update(c);
      ++m_inactiveClients;
    }
  }
  // The views are told once per readable status, after all its changes, even if nothing changed.
  Updated(0);
}
