// TipcMsg: one message of the library as a counted reference.  Copying the object shares the
// message and adds a library reference; destroying the object drops it (a read-only message,
// one read out of another message, is never destroyed by the object).  Fields are appended and
// read by the named operations, which report each call in `status`, or by the stream operators,
// which chain and keep a sticky error flag that Check() turns into `status`.
#ifndef QSIPCOBJ_TMSG_H
#define QSIPCOBJ_TMSG_H

#include "qsipcobj/tmt.h"

class TipcMsg;

// A manipulator's or Check's function: takes and returns the message object.
typedef TipcMsg &(*T_IPC_OBJ_MSG_FUNC)(TipcMsg &);

class TipcMsg : public Tobj {
  friend struct qs::obj::Access;
  friend TipcMsg &Check(TipcMsg &m) noexcept;

 public:
  TipcMsg() noexcept;                                    // vacant
  TipcMsg(const TipcMt &mt) noexcept;                    // a new message of the type
  TipcMsg(T_INT4 num, T_CONST_STR dest, T_CONST_STR sender) noexcept;  // dest, sender may be NULL
  TipcMsg(T_CONST_STR name) noexcept;                    // a new message of the named type
  TipcMsg(const TipcMsg &other) noexcept;                // shares the message
  TipcMsg(T_IPC_MSG m) noexcept;                         // shares m; the caller keeps its reference
  TipcMsg &operator=(const TipcMsg &src) noexcept;
  TipcMsg &operator=(T_IPC_MSG m) noexcept;

  // 1
  ~TipcMsg() noexcept override;

  // 2-20: reading the next field.  An array's count (a binary field's size) goes into the
  // object's array size, which GetSize() fetches.  Strings and arrays point into the message.
  virtual TipcMsg &operator>>(T_PTR &value) noexcept;  // binary
  virtual TipcMsg &operator>>(char &value) noexcept;
  virtual TipcMsg &operator>>(T_INT2 &value) noexcept;
  virtual TipcMsg &operator>>(T_INT2 *&value) noexcept;
  virtual TipcMsg &operator>>(T_INT4 &value) noexcept;
  virtual TipcMsg &operator>>(T_INT4 *&value) noexcept;
  // A msg field: the target wraps the read-only nested message (its status FALSE, error 28).
  virtual TipcMsg &operator>>(TipcMsg &target) noexcept;
  // A msg array field: a new array of objects, one per element, which the caller deletes with
  // delete[]; the elements are read-only and belong to this message.
  virtual TipcMsg &operator>>(TipcMsg *&objects) noexcept;
  virtual TipcMsg &operator>>(T_REAL4 &value) noexcept;
  virtual TipcMsg &operator>>(T_REAL4 *&value) noexcept;
  virtual TipcMsg &operator>>(T_REAL8 &value) noexcept;
  virtual TipcMsg &operator>>(T_REAL8 *&value) noexcept;
  virtual TipcMsg &operator>>(T_STR &value) noexcept;
  virtual TipcMsg &operator>>(T_STR *&value) noexcept;
  virtual TipcMsg &operator>>(T_INT8 &value) noexcept;
  virtual TipcMsg &operator>>(T_INT8 *&value) noexcept;
  virtual TipcMsg &operator>>(T_REAL16 &value) noexcept;
  virtual TipcMsg &operator>>(T_REAL16 *&value) noexcept;
  virtual TipcMsg &operator>>(T_IPC_OBJ_MSG_FUNC fn) noexcept;  // calls fn; must not throw

  // 21-39: appending a field.  An array takes the count (binary data the size) set by SetSize().
  virtual TipcMsg &operator<<(T_PTR value) noexcept;  // binary
  virtual TipcMsg &operator<<(char value) noexcept;
  virtual TipcMsg &operator<<(T_INT2 value) noexcept;
  virtual TipcMsg &operator<<(T_INT2 *value) noexcept;
  virtual TipcMsg &operator<<(T_INT4 value) noexcept;
  virtual TipcMsg &operator<<(T_INT4 *value) noexcept;
  virtual TipcMsg &operator<<(TipcMsg &other) noexcept;    // other's message as a msg field
  virtual TipcMsg &operator<<(TipcMsg *objects) noexcept;  // the first SetSize objects
  virtual TipcMsg &operator<<(T_REAL4 value) noexcept;
  virtual TipcMsg &operator<<(T_REAL4 *value) noexcept;
  virtual TipcMsg &operator<<(T_REAL8 value) noexcept;
  virtual TipcMsg &operator<<(T_REAL8 *value) noexcept;
  virtual TipcMsg &operator<<(T_CONST_STR value) noexcept;
  virtual TipcMsg &operator<<(T_STR *value) noexcept;
  virtual TipcMsg &operator<<(T_INT8 value) noexcept;
  virtual TipcMsg &operator<<(T_INT8 *value) noexcept;
  virtual TipcMsg &operator<<(T_REAL16 value) noexcept;
  virtual TipcMsg &operator<<(T_REAL16 *value) noexcept;
  virtual TipcMsg &operator<<(T_IPC_OBJ_MSG_FUNC fn) noexcept;  // calls fn; must not throw

  // 40-58
  virtual T_BOOL Append(T_PTR data, T_INT4 size) noexcept;  // binary
  virtual T_BOOL Append(char value) noexcept;
  virtual T_BOOL Append(T_INT2 value) noexcept;
  virtual T_BOOL Append(T_INT2 *values, T_INT4 count) noexcept;
  virtual T_BOOL Append(T_INT4 value) noexcept;
  virtual T_BOOL Append(T_INT4 *values, T_INT4 count) noexcept;
  virtual T_BOOL Append(TipcMsg &other) noexcept;
  virtual T_BOOL Append(TipcMsg *objects, T_INT4 count) noexcept;
  virtual T_BOOL Append(T_REAL4 value) noexcept;
  virtual T_BOOL Append(T_REAL4 *values, T_INT4 count) noexcept;
  virtual T_BOOL Append(T_REAL8 value) noexcept;
  virtual T_BOOL Append(T_REAL8 *values, T_INT4 count) noexcept;
  virtual T_BOOL Append(T_CONST_STR value) noexcept;
  virtual T_BOOL Append(T_STR *values, T_INT4 count) noexcept;
  virtual T_BOOL Append(T_CONST_STR str, T_REAL8 value) noexcept;  // str real8
  virtual T_BOOL Append(T_INT8 value) noexcept;
  virtual T_BOOL Append(T_INT8 *values, T_INT4 count) noexcept;
  virtual T_BOOL Append(T_REAL16 value) noexcept;
  virtual T_BOOL Append(T_REAL16 *values, T_INT4 count) noexcept;

  // 59-69: fields that point at the caller's memory (not copied); the new field is returned.
  virtual T_BOOL AppendPtr(T_CONST_STR value, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_PTR data, T_INT4 size, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_IPC_MSG nested, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_INT2 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_INT4 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_INT8 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_REAL4 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_REAL8 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_REAL16 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_STR *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;
  virtual T_BOOL AppendPtr(T_IPC_MSG *handles, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept;

  // 70-88
  virtual T_BOOL Next(T_PTR *data, T_INT4 *size) noexcept;  // binary
  virtual T_BOOL Next(char *value) noexcept;
  virtual T_BOOL Next(T_INT2 *value) noexcept;
  virtual T_BOOL Next(T_INT2 **values, T_INT4 *count) noexcept;
  virtual T_BOOL Next(T_INT4 *value) noexcept;
  virtual T_BOOL Next(T_INT4 **values, T_INT4 *count) noexcept;
  virtual T_BOOL Next(TipcMsg *target) noexcept;  // as >> of a message object
  virtual T_BOOL Next(TipcMsg **objects, T_INT4 *count) noexcept;  // as >> of an object array
  virtual T_BOOL Next(T_REAL4 *value) noexcept;
  virtual T_BOOL Next(T_REAL4 **values, T_INT4 *count) noexcept;
  virtual T_BOOL Next(T_REAL8 *value) noexcept;
  virtual T_BOOL Next(T_REAL8 **values, T_INT4 *count) noexcept;
  virtual T_BOOL Next(T_STR *value) noexcept;
  virtual T_BOOL Next(T_STR **values, T_INT4 *count) noexcept;
  virtual T_BOOL Next(T_STR *str, T_REAL8 *value) noexcept;  // str real8
  virtual T_BOOL Next(T_INT8 *value) noexcept;
  virtual T_BOOL Next(T_INT8 **values, T_INT4 *count) noexcept;
  virtual T_BOOL Next(T_REAL16 *value) noexcept;
  virtual T_BOOL Next(T_REAL16 **values, T_INT4 *count) noexcept;

  // 89-91
  virtual T_BOOL NextType(T_IPC_FT *type) noexcept;
  virtual T_BOOL Print(T_OUT_FUNC fn) noexcept;
  virtual T_BOOL PrintError() noexcept;

  // Message life.
  T_BOOL Create(TipcMt &mt) noexcept;
  T_BOOL Create(T_INT4 num) noexcept;
  T_BOOL Create(T_CONST_STR name) noexcept;
  T_BOOL Clone(TipcMsg &other) noexcept;  // a deep copy of other's message
  T_BOOL Destroy() noexcept;              // drops the reference whatever the read-only flag
  T_BOOL IncrRefCount() noexcept;         // the extra reference is the caller's to drop
  T_BOOL Vacant() const noexcept { return _msg == nullptr; }
  T_PTR Traverse(T_IPC_MSG_TRAV_FUNC fn, T_PTR arg) noexcept;  // fn must not throw
  T_BOOL PacketToMsg(T_PTR packet) noexcept;
  T_BOOL MsgToPacket(T_PTR buffer, uint32_t size) noexcept;
  T_BOOL Ack() noexcept;

  // Header accessors: getters give the default shown when the call fails (status FALSE).
  T_PTR DataPtr() noexcept;       // NULL
  T_INT4 DataSize() noexcept;     // -1
  T_BOOL ReadOnly() noexcept;     // TRUE
  T_INT2 RefCount() noexcept;     // 0
  T_INT4 SeqNum() noexcept;       // 0
  T_INT4 PacketSize() noexcept;   // 0
  T_STR Dest() noexcept;          // ""
  T_STR Sender() noexcept;        // ""
  T_INT4 Current() noexcept;      // -1
  T_INT4 DataMax() noexcept;      // -1
  T_INT4 NumFields() noexcept;    // -1
  T_INT2 Priority() noexcept;     // 0
  T_INT4 UserProp() noexcept;     // 0
  T_IPC_DELIVERY_MODE DeliveryMode() noexcept;  // best_effort
  T_REAL8 DeliveryTimeout() noexcept;           // -1.0
  T_IPC_LB_MODE LbMode() noexcept;              // none
  T_BOOL HeaderStrEncode() noexcept;            // -1
  T_BOOL Dest(T_CONST_STR dest) noexcept;
  T_BOOL Sender(T_CONST_STR sender) noexcept;
  T_BOOL Current(T_INT4 index) noexcept;
  T_BOOL DataMax(T_INT4 max) noexcept;
  T_BOOL NumFields(T_INT4 num) noexcept;
  T_BOOL Priority(T_INT2 priority) noexcept;
  T_BOOL UserProp(T_INT4 user_prop) noexcept;
  T_BOOL DeliveryMode(T_IPC_DELIVERY_MODE mode) noexcept;
  T_BOOL DeliveryTimeout(T_REAL8 timeout) noexcept;
  T_BOOL LbMode(T_IPC_LB_MODE mode) noexcept;
  T_BOOL HeaderStrEncode(T_BOOL flag) noexcept;
  // The message's type, in a cache valid while this object lives (vacant on failure).
  TipcMt &Type() noexcept;
  T_BOOL Type(TipcMt &mt) noexcept;

  // Conversions.
  static T_BOOL ModeToStr(T_IPC_DELIVERY_MODE mode, T_STR *name) noexcept;
  static T_BOOL StrToMode(T_CONST_STR name, T_IPC_DELIVERY_MODE *mode) noexcept;
  static T_BOOL FtToStr(T_IPC_FT ft, T_STR *name) noexcept;
  static T_BOOL StrToFt(T_CONST_STR name, T_IPC_FT *ft) noexcept;
  T_BOOL LbModeToStr(T_IPC_LB_MODE mode, T_STR *name) noexcept;
  T_BOOL StrToLbMode(T_CONST_STR name, T_IPC_LB_MODE *mode) noexcept;

  // Clears the sticky stream error without touching the message.
  TipcMsg &ResetCheck() noexcept;

 protected:
  T_INT4 _array_size;
  T_IPC_MSG _msg;
  TipcMt _type;
  T_BOOL _stream_error;

 private:
  void destroyMsg() noexcept;
  void absorb(T_IPC_MSG m) noexcept;
};

// Sets m's status to whether every stream step since the last ResetCheck (or new message)
// worked: msg << a << b << Check.
TipcMsg &Check(TipcMsg &m) noexcept;

#include "qsipcobj/tmsgmanp.h"

#endif
