// TipcConn: a connection of the library.  An owning object (made from a link name, by Accept
// or by TipcConn()) ends its connection when it is destroyed; one made with owned FALSE leaves
// the connection to its creator.  The last message handed out by Next, Search, SearchType or
// SendRpc is kept in the object: the reference returned is valid until the next of these calls
// on the same object; copy the message object to keep the message longer.
//
// Callbacks, predicates and output functions are the library's C function pointers, passed on
// unchanged: they must not throw.  Connection objects cannot be copied.
#ifndef QSIPCOBJ_TCONN_H
#define QSIPCOBJ_TCONN_H

#include "qsipcobj/tmsg.h"

class TipcConn : public Tobj {
  friend struct qs::obj::Access;

 public:
  TipcConn() noexcept;                                // a connection record without a link
  TipcConn(T_IPC_CONN conn, T_BOOL owned) noexcept;   // wraps conn
  TipcConn(const TipcConn &) = delete;
  TipcConn &operator=(const TipcConn &) = delete;

  // 1
  ~TipcConn() noexcept override;
  // 2-15
  virtual T_BOOL Check(T_IO_CHECK_MODE mode, T_REAL8 timeout) noexcept;
  virtual T_BOOL Flush() noexcept;
  virtual T_INT4 AutoFlushSize() noexcept;  // -1 on failure
  virtual T_BOOL AutoFlushSize(T_INT4 size) noexcept;
  virtual T_BOOL BlockMode() noexcept;      // TRUE on failure
  virtual T_BOOL BlockMode(T_BOOL mode) noexcept;
  virtual T_REAL8 Timeout(T_IPC_TIMEOUT kind) noexcept;  // -1.0 on failure
  virtual T_BOOL Timeout(T_IPC_TIMEOUT kind, T_REAL8 value) noexcept;
  virtual T_INT4 Socket() noexcept;         // -1 on failure
  virtual T_BOOL Socket(T_INT4 descriptor) noexcept;
  virtual T_INT4 NumQueued() noexcept;      // -1 on failure
  virtual T_INT4 XtSource() noexcept;       // -1 on failure
  virtual T_BOOL KeepAlive() noexcept;
  virtual T_BOOL MainLoop(T_REAL8 timeout) noexcept;
  // 16-24
  // pos -1 inserts by priority; on success the queue holds msg's reference and msg is vacant.
  virtual T_BOOL Insert(TipcMsg &msg, T_INT4 pos) noexcept;
  virtual T_BOOL Process(TipcMsg &msg) noexcept;
  virtual TipcMsg &Next(T_REAL8 timeout) noexcept;
  virtual TipcMsg &Search(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg) noexcept;
  virtual TipcMsg &SearchType(T_REAL8 timeout, TipcMt &mt) noexcept;
  virtual T_BOOL Send(TipcMsg &msg, T_BOOL check) noexcept;  // check is not used here
  virtual TipcMsg &SendRpc(TipcMsg &call, T_REAL8 timeout) noexcept;
  virtual T_BOOL Write(TipcMt &mt, ...) noexcept;             // field tags and values, then 0
  virtual T_BOOL WriteVa(TipcMt &mt, va_list args) noexcept;
  // 25-42
  virtual T_BOOL Print(T_OUT_FUNC fn) noexcept;
  virtual T_CB ErrorCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB ErrorCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB DefaultCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB DefaultCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB ProcessCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB ProcessCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB QueueCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB QueueCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_BOOL Read(T_REAL8 timeout) noexcept;
  virtual T_CB ReadCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB ReadCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB WriteCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB WriteCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB EncodeCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB EncodeCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB DecodeCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept;
  virtual T_CB DecodeCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept;
  // 43-50: the peer's identity ("" or -1 on failure) and the connection's locks
  virtual T_STR UniqueSubject() noexcept;
  virtual T_STR UniqueDatagroup() noexcept;  // whatever UniqueSubject() gives
  virtual T_STR Node() noexcept;
  virtual T_STR User() noexcept;
  virtual T_INT4 Pid() noexcept;
  virtual T_STR Arch() noexcept;
  virtual T_BOOL Lock() noexcept;
  virtual T_BOOL Unlock() noexcept;
  // 51-58: guaranteed delivery
  virtual T_BOOL GmdFileCreate() noexcept;
  virtual T_BOOL GmdFileDelete() noexcept;
  virtual T_BOOL GmdResend() noexcept;
  virtual T_BOOL GmdMsgDelete(TipcMsg &msg) noexcept;
  virtual T_BOOL GmdMsgResend(TipcMsg &msg) noexcept;
  virtual uint32_t GmdMaxSize() noexcept;     // 0 on failure
  virtual T_BOOL GmdMaxSize(uint32_t size) noexcept;
  virtual T_INT4 GmdNumPending() noexcept;    // 0 on failure

  // The guaranteed-delivery directory, or NULL.
  static T_STR GmdDir() noexcept;

 protected:
  // For derived classes: with defer TRUE the derived constructor makes the connection.
  TipcConn(T_BOOL defer) noexcept;

  T_IPC_CONN _connection;
  T_BOOL _owned;
  TipcMsg _result;
};

// A client connection made from a link name: connects and shakes hands.
class TipcConnClient : public TipcConn {
 public:
  TipcConnClient(T_CONST_STR link_name) noexcept;          // status FALSE when not connected
  TipcConnClient(T_IPC_CONN conn, T_BOOL owned) noexcept;  // wraps conn
  TipcConnClient() noexcept;                               // as TipcConn()
  ~TipcConnClient() noexcept override;
};

// A listening connection made from a link name.
class TipcConnServer : public TipcConn {
 public:
  TipcConnServer(T_CONST_STR link_name) noexcept;          // status FALSE when not listening
  TipcConnServer(T_IPC_CONN conn, T_BOOL owned) noexcept;  // wraps conn
  ~TipcConnServer() noexcept override;

  // 59: waits for and admits one client; a new object owning the accepted connection, which
  // the caller deletes (NULL and status FALSE on failure).
  virtual TipcConn *Accept() noexcept;
};

#endif
