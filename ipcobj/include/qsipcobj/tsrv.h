// TipcSrv: the process's server session as a connection object.  Its operations call the
// session's calls (TipcSrv...), which take no handle; every object acts on the one session.
// Write and WriteVa fail (status FALSE, the error T_ERR_OBJ_SRV_WRITE, whose text names
// SrvWrite): a message for the session needs a destination, which SrvWrite and SrvWriteVa take.
// The encode and decode callbacks stay those of TipcConn: they act on the object's own
// connection record, which is not the session.
//
// Instance() keeps one process-wide object, made on first use on one thread before others use
// it.  Deleting any TipcSrv object while the instance exists ends the session completely;
// deleting the instance also forgets it, so a later Instance() makes a new one.
#ifndef QSIPCOBJ_TSRV_H
#define QSIPCOBJ_TSRV_H

#include "qsipcobj/tconn.h"

/* The error of TipcSrv::Write and TipcSrv::WriteVa. */
#define T_ERR_OBJ_SRV_WRITE 1101

class TipcSrv : public TipcConnClient {
 public:
  // With create TRUE, creates the session in state s unless one exists.
  TipcSrv(T_IPC_SRV_CONN_STATUS s, T_BOOL create) noexcept;

  // 1
  ~TipcSrv() noexcept override;
  // 2-22
  T_BOOL Check(T_IO_CHECK_MODE mode, T_REAL8 timeout) noexcept override;
  T_BOOL Flush() noexcept override;
  T_INT4 AutoFlushSize() noexcept override;
  T_BOOL AutoFlushSize(T_INT4 size) noexcept override;
  T_BOOL BlockMode() noexcept override;
  T_BOOL BlockMode(T_BOOL mode) noexcept override;
  T_REAL8 Timeout(T_IPC_TIMEOUT kind) noexcept override;
  T_BOOL Timeout(T_IPC_TIMEOUT kind, T_REAL8 value) noexcept override;
  T_INT4 Socket() noexcept override;
  T_BOOL Socket(T_INT4 descriptor) noexcept override;
  T_INT4 NumQueued() noexcept override;
  T_INT4 XtSource() noexcept override;
  T_BOOL KeepAlive() noexcept override;
  T_BOOL MainLoop(T_REAL8 timeout) noexcept override;
  T_BOOL Insert(TipcMsg &msg, T_INT4 pos) noexcept override;
  T_BOOL Process(TipcMsg &msg) noexcept override;
  TipcMsg &Next(T_REAL8 timeout) noexcept override;
  TipcMsg &Search(T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC fn, T_PTR arg) noexcept override;
  TipcMsg &SearchType(T_REAL8 timeout, TipcMt &mt) noexcept override;
  // With check TRUE and the option server_msg_send FALSE nothing is sent.
  T_BOOL Send(TipcMsg &msg, T_BOOL check) noexcept override;
  TipcMsg &SendRpc(TipcMsg &call, T_REAL8 timeout) noexcept override;
  // 23-24: no message reaches the session without a destination (see SrvWrite).
  T_BOOL Write(TipcMt &mt, ...) noexcept override;
  T_BOOL WriteVa(TipcMt &mt, va_list args) noexcept override;
  // 25-38
  T_BOOL Print(T_OUT_FUNC fn) noexcept override;
  T_CB ErrorCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB ErrorCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB DefaultCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB DefaultCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB ProcessCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB ProcessCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB QueueCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB QueueCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_BOOL Read(T_REAL8 timeout) noexcept override;
  T_CB ReadCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB ReadCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB WriteCbCreate(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  T_CB WriteCbLookup(TipcMt &mt, T_CB_FUNC fn, T_PTR arg) noexcept override;
  // 43-58
  T_STR UniqueSubject() noexcept override;
  T_STR UniqueDatagroup() noexcept override;
  T_STR Node() noexcept override;
  T_STR User() noexcept override;
  T_INT4 Pid() noexcept override;
  T_STR Arch() noexcept override;
  T_BOOL Lock() noexcept override;
  T_BOOL Unlock() noexcept override;
  T_BOOL GmdFileCreate() noexcept override;
  T_BOOL GmdFileDelete() noexcept override;
  T_BOOL GmdResend() noexcept override;
  T_BOOL GmdMsgDelete(TipcMsg &msg) noexcept override;
  T_BOOL GmdMsgResend(TipcMsg &msg) noexcept override;
  uint32_t GmdMaxSize() noexcept override;
  T_BOOL GmdMaxSize(uint32_t size) noexcept override;
  T_INT4 GmdNumPending() noexcept override;  // 0 on failure
  // 59-61
  // Builds a message of the type from field tags and values (ended by 0) and sends it to dest.
  virtual T_BOOL SrvWrite(T_CONST_STR dest, TipcMt &mt, T_BOOL check, ...) noexcept;
  virtual T_BOOL SrvWriteVa(T_CONST_STR dest, TipcMt &mt, T_BOOL check, va_list args) noexcept;
  virtual T_IPC_SRV_CONN_STATUS ConnStatus() noexcept;  // none on failure

  // The session's own operations.
  T_BOOL Create(T_IPC_SRV_CONN_STATUS s) noexcept;
  T_BOOL SubjectSubscribe(T_CONST_STR subject) noexcept;  // FALSE on failure
  T_BOOL SubjectSubscribe(T_CONST_STR subject, T_BOOL on) noexcept;
  // Stores whether the process subscribes through subscribed; returns the load-balancing flag
  // (FALSE on failure).
  T_BOOL SubjectSubscribeLb(T_CONST_STR subject, T_BOOL *subscribed) noexcept;
  T_BOOL SubjectSubscribeLb(T_CONST_STR subject, T_BOOL on, T_BOOL lb) noexcept;
  T_BOOL SubjectRetrieve(T_CONST_STR subject) noexcept;
  T_BOOL SubjectGmdInit(T_CONST_STR subject) noexcept;
  T_BOOL SubjectLbInit(T_CONST_STR subject) noexcept;
  T_BOOL GmdMsgServerDelete(TipcMsg &msg) noexcept;
  T_BOOL GmdMsgStatus(TipcMsg &msg) noexcept;
  // Older names.
  T_BOOL DgRecv(T_CONST_STR subject) noexcept;
  T_BOOL DgRecv(T_CONST_STR subject, T_BOOL on) noexcept;
  T_BOOL DgRetrieve(T_CONST_STR subject) noexcept;

  // Class-level operations: the library's results.
  static TipcSrv *Instance() noexcept;  // makes the instance without connecting
  static TipcSrv *InstanceCreate(T_IPC_SRV_CONN_STATUS s) noexcept;
  static T_BOOL Destroy(T_IPC_SRV_CONN_STATUS s) noexcept;
  static T_CB CreateCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept;
  static T_CB CreateCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept;
  static T_CB DestroyCbCreate(T_CB_FUNC fn, T_PTR arg) noexcept;
  static T_CB DestroyCbLookup(T_CB_FUNC fn, T_PTR arg) noexcept;
  static T_PTR SubjectTraverseSubscribe(T_IPC_SRV_SUBJECT_TRAV_FUNC fn, T_PTR arg) noexcept;
  static T_BOOL IsRunning() noexcept;
  static T_BOOL LogAddMt(T_IPC_SRV_LOG_TYPE type, TipcMt &mt) noexcept;
  static T_BOOL LogRemoveMt(T_IPC_SRV_LOG_TYPE type, TipcMt &mt) noexcept;
  static T_BOOL StdSubjectRetrieve(T_BOOL time) noexcept;
  // Starts (on TRUE) or stops the subscriptions to the standard subjects, the time subject
  // among them when time is TRUE.
  static T_BOOL StdSubjectSetSubscribe(T_BOOL on, T_BOOL time) noexcept;
  static T_BOOL Stop(T_IPC_SRV_STOP_TYPE type) noexcept;
  static T_PTR DgTraverseRecv(T_IPC_SRV_SUBJECT_TRAV_FUNC fn, T_PTR arg) noexcept;
  static T_BOOL StdDgRetrieve(T_BOOL time) noexcept;
  static T_BOOL StdDgSetRecv(T_BOOL on, T_BOOL time) noexcept;

 protected:
  static TipcSrv *_instance;
};

#endif
