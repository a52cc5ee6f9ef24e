// The monitor's model of the server group it watches: the connection to one server, the
// projects, and every server and client the server announced, each active or inactive.  It is
// filled by the project, server and client names watches, read by the tree view, and lives in
// the document.
#pragma once

#include <ctime>
#include <string>

#include "qscblist.h"
#include "qsipcobj.h"
#include "zwin.h"

class CQsmonDoc;

// A server or client as the model keeps it; copied in and out of the maps.
class CQsMonObject : public CObject {
 public:
  CQsMonObject() = default;
  CQsMonObject(const CQsMonObject &o) : CObject() { *this = o; }
  CQsMonObject &operator=(const CQsMonObject &o);

  // TRUE: active (deactivation time 0); FALSE: inactive since now.
  void SetActiveState(BOOL active);
  BOOL IsActive() const { return m_active; }
  time_t GetDeactiveTime() const { return m_deactiveTime; }
  const CString &GetName() const { return m_name; }
  void SetName(const CString &n) { m_name = n; }
  HTREEITEM GetTreeHandle() const { return m_treeItem; }
  void SetTreeHandle(HTREEITEM h) { m_treeItem = h; }
  char GetType() const { return m_type; }
  void SetType(char t) { m_type = t; }
  const CString &GetInfoStr() const { return m_info; }
  void SetInfoStr(const CString &s) { m_info = s; }
  UINT GetItemState() const { return m_itemState; }
  void SetItemState(UINT s) { m_itemState = s; }
  BOOL IsExpanded() const { return m_expanded; }
  void SetExpanded(BOOL e) { m_expanded = e; }
  // For tests: the deactivation time as if it had happened at `t`.
  void SetDeactiveTime(time_t t) { m_deactiveTime = t; }

 private:
  time_t m_deactiveTime = 0;
  BOOL m_expanded = FALSE;
  UINT m_itemState = 0;
  char m_type = 0;
  HTREEITEM m_treeItem = nullptr;
  CString m_info;
  BOOL m_active = FALSE;
  CString m_name;
};

class CQsMonServer : public CQsMonObject {};

class CQsMonClient : public CQsMonObject {
 public:
  CQsMonClient() = default;
  CQsMonClient(const CQsMonClient &o) : CQsMonObject(o), m_serverName(o.m_serverName) {}
  CQsMonClient &operator=(const CQsMonClient &o) {
    CQsMonObject::operator=(o);
    m_serverName = o.m_serverName;
    return *this;
  }
  const CString &GetServerName() const { return m_serverName; }
  void SetServerName(const CString &s) { m_serverName = s; }

 private:
  CString m_serverName;
};

class QsmMon : public CObject {
 public:
  QsmMon();
  ~QsmMon() override;
  QsmMon(const QsmMon &) = delete;
  QsmMon &operator=(const QsmMon &) = delete;

  // Servers.
  void Add(CQsMonServer &s, const CString &name);
  BOOL Get(CQsMonServer &s, const CString &name) const;
  void Update(const CQsMonServer &s);
  void Remove(const CQsMonServer &s);
  void Rewind(const CQsMonServer &);
  BOOL Get(CQsMonServer &s);
  BOOL GetNextInActive(CQsMonServer &s);
  // Clients.
  void Add(CQsMonClient &c, const CString &name);
  BOOL Get(CQsMonClient &c, const CString &name) const;
  void Update(const CQsMonClient &c);
  void Remove(const CQsMonClient &c);
  void Rewind(const CQsMonClient &);
  BOOL Get(CQsMonClient &c);
  BOOL GetNextInActive(CQsMonClient &c);

  BOOL IsConnected() const { return m_connected; }
  void SetDoc(CQsmonDoc *doc) { m_doc = doc; }
  CQsmonDoc *GetDoc() const { return m_doc; }
  // Creates the server session with that status (the document's project first goes into the
  // option `project`); TRUE when it worked.  The server-create callback does the rest.
  BOOL Connect(T_IPC_SRV_CONN_STATUS status);
  // Destroys the dispatch session, then the server session down to the status.
  BOOL Disconnect(T_IPC_SRV_CONN_STATUS status);

  const CStringArray &GetProjectNames() const { return m_projects; }
  int GetInactiveServerCount() const { return m_inactiveServers; }
  int GetInactiveClientCount() const { return m_inactiveClients; }
  void SetInactiveServerCount(int n) { m_inactiveServers = n; }
  void SetInactiveClientCount(int n) { m_inactiveClients = n; }
  int GetServerCount() const { return m_servers.GetCount(); }
  int GetClientCount() const { return m_clients.GetCount(); }

  // The callbacks, by the names the messaging library calls them with.
  static void ServerCreateCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void ServerDestroyCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void WatchProjNamesCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void WatchServNamesCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
  static void WatchClientNamesCb(T_PTR conn, T_CB_DATA data, T_PTR arg);

  // What the callbacks do with a names status (also reachable without a connection).
  void ProjectNames(T_IPC_MSG msg);
  void ServerNames(T_IPC_MSG msg);
  void ClientNames(T_IPC_MSG msg);

 private:
  void Updated(LPARAM hint);
  // A map's cursor: the key visited last (none before the first); entries removed or added
  // while a traversal runs do not disturb it.
  struct Cursor {
    bool started = false;
    std::string last;
  };
  template <class T>
  static BOOL Next(const CMapStringToOb &map, Cursor &cursor, T &out, bool inactive_only);

  BOOL m_connected = FALSE;
  CQsCbList m_cbList;
  TipcMon *m_mon = nullptr;
  int m_inactiveServers = 0;
  int m_inactiveClients = 0;
  CStringArray m_projects;
  CQsmonDoc *m_doc = nullptr;
  Cursor m_serverPos;
  Cursor m_clientPos;
  CMapStringToOb m_servers;
  CMapStringToOb m_clients;
};

// The callbacks under the names the rest of the program uses.
void QsmServerCreateCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
void QsmServerDestroyCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
// The server connection's default callback: shows a request the server refused.
void QsmSrvDefaultCb(T_PTR conn, T_CB_DATA data, T_PTR arg);
