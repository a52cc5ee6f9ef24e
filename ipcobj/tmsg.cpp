// TipcMsg: a message of the library as a counted reference, with its named field operations
// and stream operators.
#include "internal.h"

using qs::obj::Access;
using qs::obj::call;
using qs::obj::get;

namespace {

// Wraps a message handle of the library in an object that holds a reference to it: construction,
// copying and assignment take one, and destroyMsg gives it back. Fields are written and read in
// two ways, by stream operators that run through step and stop after the first failure, and by
// named methods that go straight to the library. Both report in status, but the stream also keeps
// its failure in _stream_error until ResetCheck or a newly taken message clears it. _array_size
// links the array operators: a read leaves its count there and a write takes its count from there.
T_BOOL truth(bool b) { return b ? T_TRUE : T_FALSE; }

// One stream step: skipped once the stream failed; a failing step makes the failure sticky.
template <class F>
void step(T_BOOL &status, T_BOOL &stream_error, F f) {
  // Returning before f runs leaves status at the FALSE of the failed step. In m << a << b << c
  // with b failing, c is not appended, so the message ends after a instead of having a gap.
  if (stream_error) return;
  status = f();
  stream_error = truth(status == T_FALSE);
}

// Reads a scalar or a string into the target only when the read worked.
template <class T, class Fn>
T_BOOL read_value(T_IPC_MSG msg, T &target, Fn fn) {
  T value{};
  T_BOOL ok = fn(msg, &value);
  if (ok) target = value;
  return ok;
}

// Reads an array (or binary data) and its count into the target and the count only when the
// read worked.
template <class T, class Fn>
T_BOOL read_array(T_IPC_MSG msg, T &target, T_INT4 &count, Fn fn) {
  T value{};
  T_INT4 n = 0;
  T_BOOL ok = fn(msg, &value, &n);
  // Target and count change together, so after a failed read _array_size still belongs to the last
  // array that was read successfully.
  if (ok) {
    target = value;
    count = n;
  }
  return ok;
}

}  // namespace

// ---- the reference rules ----

// Drops this object's reference; a read-only message belongs to its enclosing message.
void TipcMsg::destroyMsg() noexcept {
  if (_msg == nullptr) return;
  // Starting from T_TRUE means that a failed query destroys nothing. The function leaves _msg as
  // it is, so a caller that goes on using the object must replace or clear the pointer, or the
  // same reference would be dropped twice.
  T_BOOL read_only = T_TRUE;
  T_BOOL ok = TipcMsgGetReadOnly(_msg, &read_only);
  QS_OBJ_EXPECT(ok == T_TRUE, "status == TRUE");
  if (ok && !read_only) {
    ok = TipcMsgDestroy(_msg);
    QS_OBJ_EXPECT(ok == T_TRUE, "status == TRUE");
  }
}

// Takes over a reference the caller holds, with a fresh stream state.
void TipcMsg::absorb(T_IPC_MSG m) noexcept {
  // No reference is added here. A caller that only borrows m has to call TipcMsgIncrRefCount
  // itself, and one that wants to report a failure must write status after this call, because it
  // is set to T_TRUE here.
  status = T_TRUE;
  _stream_error = T_FALSE;
  _array_size = 0;
  _msg = m;
}

TipcMsg::TipcMsg() noexcept : _array_size(0), _msg(nullptr), _stream_error(T_FALSE) {}

TipcMsg::TipcMsg(const TipcMt &mt) noexcept : TipcMsg() {
  _msg = TipcMsgCreate(Access::mt(mt));
  status = truth(_msg != nullptr);
}

// An unknown type number gives an object without a message and status FALSE. A null dest or sender
// is simply not set. If setting one of them fails, status turns FALSE but the message stays in the
// object.
TipcMsg::TipcMsg(T_INT4 num, T_CONST_STR dest, T_CONST_STR sender) noexcept : TipcMsg() {
  T_IPC_MT mt = TipcMtLookupByNum(num);
  _msg = mt != nullptr ? TipcMsgCreate(mt) : nullptr;
  status = truth(_msg != nullptr);
  if (_msg != nullptr && dest != nullptr && !TipcMsgSetDest(_msg, dest)) status = T_FALSE;
  if (_msg != nullptr && sender != nullptr && !TipcMsgSetSender(_msg, sender)) status = T_FALSE;
}

TipcMsg::TipcMsg(T_CONST_STR name) noexcept : TipcMsg() {
  T_IPC_MT mt = TipcMtLookup(name);
  _msg = mt != nullptr ? TipcMsgCreate(mt) : nullptr;
  status = truth(_msg != nullptr);
}

// Both objects share one message, so a field appended through one is seen through the other; Clone
// makes a separate message. The stream state is copied too, so a copy of a failed stream also
// skips its steps. Without a message there is no reference to take.
TipcMsg::TipcMsg(const TipcMsg &other) noexcept
    : Tobj(other), _array_size(other._array_size), _msg(other._msg), _stream_error(other._stream_error) {
  if (_msg != nullptr) status = TipcMsgIncrRefCount(_msg);
}

// The object takes its own reference beside the caller's, so a handle with count 1 goes to 2 and
// the caller must still destroy its own.
TipcMsg::TipcMsg(T_IPC_MSG m) noexcept : TipcMsg() {
  absorb(m);
  if (m != nullptr) status = TipcMsgIncrRefCount(m);
}

// The new reference is taken before the old one goes, so that assigning a message the object
// already holds (with its last reference) never frees it on the way.
TipcMsg &TipcMsg::operator=(const TipcMsg &src) noexcept {
  if (this == &src) return *this;
  // The result is kept in a local and stored last, so that status describes taking the new
  // reference. An empty source has no reference to take and passes on its own status.
  T_BOOL st = src.status;
  if (src._msg != nullptr) st = TipcMsgIncrRefCount(src._msg);
  _stream_error = src._stream_error;
  destroyMsg();
  _array_size = src._array_size;
  _msg = src._msg;
  status = st;
  return *this;
}

// Assigning the handle already held is fine even with a single reference: the count goes from 1 to
// 2, then back to 1. The other order would free the message before it is taken again. Unlike
// assignment from an object, this one starts with a fresh stream state.
TipcMsg &TipcMsg::operator=(T_IPC_MSG m) noexcept {
  T_BOOL st = m != nullptr ? TipcMsgIncrRefCount(m) : T_TRUE;
  destroyMsg();
  // This sets status to T_TRUE, which is why the saved result of the increment is written only
  // afterwards.
  absorb(m);
  status = st;
  return *this;
}

TipcMsg::~TipcMsg() noexcept { destroyMsg(); }

// ---- stream operators ----

TipcMsg &TipcMsg::operator>>(T_PTR &value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextBinary); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(char &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextChar); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_INT2 &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextInt2); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_INT2 *&value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextInt2Array); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_INT4 &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextInt4); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_INT4 *&value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextInt4Array); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(TipcMsg &target) noexcept {
  step(status, _stream_error, [&] {
    // An object cannot become a part of the message it holds: that message would go with it.
    if (&target == this) {
      TutErrNumSet(T_ERR_VAL_INVALID);
      return T_FALSE;
    }
    T_IPC_MSG nested = nullptr;
    T_BOOL ok = TipcMsgNextMsg(_msg, &nested);
    // Assigning a handle makes target drop its previous message, take its own reference to the
    // nested one and start with a fresh stream state.
    if (ok) target = nested;
    return ok;
  });
  return *this;
}
TipcMsg &TipcMsg::operator>>(TipcMsg *&objects) noexcept {
  step(status, _stream_error, [&] {
    T_IPC_MSG *handles = nullptr;
    T_INT4 count = 0;
    if (!TipcMsgNextMsgArray(_msg, &handles, &count)) return T_FALSE;
    TipcMsg *array = Access::objects(handles, count);
    // The count and the caller's pointer are stored only after the object array exists, so running
    // out of memory leaves both as they were.
    if (array == nullptr) {
      TutErrNumSet(T_ERR_NO_MEMORY);
      return T_FALSE;
    }
    _array_size = count;
    objects = array;
    return T_TRUE;
  });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_REAL4 &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextReal4); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_REAL4 *&value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextReal4Array); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_REAL8 &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextReal8); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_REAL8 *&value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextReal8Array); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_STR &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextStr); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_STR *&value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextStrArray); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_INT8 &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextInt8); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_INT8 *&value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextInt8Array); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_REAL16 &value) noexcept {
  step(status, _stream_error, [&] { return read_value(_msg, value, TipcMsgNextReal16); });
  return *this;
}
TipcMsg &TipcMsg::operator>>(T_REAL16 *&value) noexcept {
  step(status, _stream_error, [&] { return read_array(_msg, value, _array_size, TipcMsgNextReal16Array); });
  return *this;
}
// The function runs without going through step, so it is called even when the stream has failed.
// That lets a function with the signature of Check stand inside a chain and look at the failure. A
// null function does nothing.
TipcMsg &TipcMsg::operator>>(T_IPC_OBJ_MSG_FUNC fn) noexcept { return fn != nullptr ? fn(*this) : *this; }

TipcMsg &TipcMsg::operator<<(T_PTR value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendBinary(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(char value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendChar(_msg, value); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_INT2 value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendInt2(_msg, value); });
  return *this;
}
// The element count is not an argument but the current _array_size, which must be right before the
// operator runs. After an array of 3 values was read from this object, it appends 3 elements; on a
// newly made message the count is 0.
TipcMsg &TipcMsg::operator<<(T_INT2 *value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendInt2Array(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_INT4 value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendInt4(_msg, value); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_INT4 *value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendInt4Array(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(TipcMsg &other) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendMsg(_msg, other._msg); });
  return *this;
}
// Uses the named Append, which needs a temporary array of handles; its result then decides whether
// the stream goes on.
TipcMsg &TipcMsg::operator<<(TipcMsg *objects) noexcept {
  step(status, _stream_error, [&] { return TipcMsg::Append(objects, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_REAL4 value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendReal4(_msg, value); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_REAL4 *value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendReal4Array(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_REAL8 value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendReal8(_msg, value); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_REAL8 *value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendReal8Array(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_CONST_STR value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendStr(_msg, value); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_STR *value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendStrArray(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_INT8 value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendInt8(_msg, value); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_INT8 *value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendInt8Array(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_REAL16 value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendReal16(_msg, value); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_REAL16 *value) noexcept {
  step(status, _stream_error, [&] { return TipcMsgAppendReal16Array(_msg, value, _array_size); });
  return *this;
}
TipcMsg &TipcMsg::operator<<(T_IPC_OBJ_MSG_FUNC fn) noexcept { return fn != nullptr ? fn(*this) : *this; }

// Only the sticky flag is cleared. status keeps the value of the last operation until the next one
// sets it, and fields skipped in the meantime are not made up for.
TipcMsg &TipcMsg::ResetCheck() noexcept {
  _stream_error = T_FALSE;
  return *this;
}

// Sets status from the sticky flag, since a named call in between may have replaced it. If a <<
// fails and a later Dest call succeeds, status can read TRUE; Check turns it back to FALSE. The
// flag itself stays set.
TipcMsg &Check(TipcMsg &m) noexcept {
  m.status = truth(m._stream_error == T_FALSE);
  return m;
}

// ---- named field operations ----

T_BOOL TipcMsg::Append(T_PTR data, T_INT4 size) noexcept { return call(*this, TipcMsgAppendBinary(_msg, data, size)); }
T_BOOL TipcMsg::Append(char value) noexcept { return call(*this, TipcMsgAppendChar(_msg, value)); }
T_BOOL TipcMsg::Append(T_INT2 value) noexcept { return call(*this, TipcMsgAppendInt2(_msg, value)); }
T_BOOL TipcMsg::Append(T_INT2 *values, T_INT4 count) noexcept {
  return call(*this, TipcMsgAppendInt2Array(_msg, values, count));
}
T_BOOL TipcMsg::Append(T_INT4 value) noexcept { return call(*this, TipcMsgAppendInt4(_msg, value)); }
T_BOOL TipcMsg::Append(T_INT4 *values, T_INT4 count) noexcept {
  return call(*this, TipcMsgAppendInt4Array(_msg, values, count));
}
T_BOOL TipcMsg::Append(TipcMsg &other) noexcept { return call(*this, TipcMsgAppendMsg(_msg, other._msg)); }
// Objects are not handles, so their handles are first collected in a temporary array for the
// library.
T_BOOL TipcMsg::Append(TipcMsg *objects, T_INT4 count) noexcept {
  bool allocated = false;
  T_IPC_MSG *handles = Access::handles(objects, count, &allocated);
  // The separate flag, not the pointer, tells whether memory ran out, because a missing array must
  // get through to the library.
  if (!allocated) return qs::obj::fail(*this, T_ERR_NO_MEMORY);
  // The library refuses a missing array and a bad count itself.
  T_BOOL ok = TipcMsgAppendMsgArray(_msg, handles, count);
  // Frees only the temporary array; the messages still belong to the objects. The library's result
  // was saved before, so it can be reported after the memory is gone.
  delete[] handles;
  return call(*this, ok);
}
T_BOOL TipcMsg::Append(T_REAL4 value) noexcept { return call(*this, TipcMsgAppendReal4(_msg, value)); }
T_BOOL TipcMsg::Append(T_REAL4 *values, T_INT4 count) noexcept {
  return call(*this, TipcMsgAppendReal4Array(_msg, values, count));
}
T_BOOL TipcMsg::Append(T_REAL8 value) noexcept { return call(*this, TipcMsgAppendReal8(_msg, value)); }
T_BOOL TipcMsg::Append(T_REAL8 *values, T_INT4 count) noexcept {
  return call(*this, TipcMsgAppendReal8Array(_msg, values, count));
}
T_BOOL TipcMsg::Append(T_CONST_STR value) noexcept { return call(*this, TipcMsgAppendStr(_msg, value)); }
T_BOOL TipcMsg::Append(T_STR *values, T_INT4 count) noexcept {
  return call(*this, TipcMsgAppendStrArray(_msg, values, count));
}
T_BOOL TipcMsg::Append(T_CONST_STR str, T_REAL8 value) noexcept {
  return call(*this, TipcMsgAppendStrReal8(_msg, str, value));
}
T_BOOL TipcMsg::Append(T_INT8 value) noexcept { return call(*this, TipcMsgAppendInt8(_msg, value)); }
T_BOOL TipcMsg::Append(T_INT8 *values, T_INT4 count) noexcept {
  return call(*this, TipcMsgAppendInt8Array(_msg, values, count));
}
T_BOOL TipcMsg::Append(T_REAL16 value) noexcept { return call(*this, TipcMsgAppendReal16(_msg, value)); }
T_BOOL TipcMsg::Append(T_REAL16 *values, T_INT4 count) noexcept {
  return call(*this, TipcMsgAppendReal16Array(_msg, values, count));
}

// Because the field points at the string, the caller must keep it alive and in place for as long
// as the message uses that field. Append has no such field argument and is the plain way to add a
// string.
T_BOOL TipcMsg::AppendPtr(T_CONST_STR value, T_IPC_MSG_FIELD *field) noexcept {
  // The field points at the caller's string, which the message only reads.
  return call(*this, TipcMsgAppendStrPtr(_msg, const_cast<T_STR>(value), field));
}
T_BOOL TipcMsg::AppendPtr(T_PTR data, T_INT4 size, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendBinaryPtr(_msg, data, size, field));
}
T_BOOL TipcMsg::AppendPtr(T_IPC_MSG nested, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendMsgPtr(_msg, nested, field));
}
T_BOOL TipcMsg::AppendPtr(T_INT2 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendInt2ArrayPtr(_msg, values, count, field));
}
T_BOOL TipcMsg::AppendPtr(T_INT4 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendInt4ArrayPtr(_msg, values, count, field));
}
T_BOOL TipcMsg::AppendPtr(T_INT8 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendInt8ArrayPtr(_msg, values, count, field));
}
T_BOOL TipcMsg::AppendPtr(T_REAL4 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendReal4ArrayPtr(_msg, values, count, field));
}
T_BOOL TipcMsg::AppendPtr(T_REAL8 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendReal8ArrayPtr(_msg, values, count, field));
}
T_BOOL TipcMsg::AppendPtr(T_REAL16 *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendReal16ArrayPtr(_msg, values, count, field));
}
T_BOOL TipcMsg::AppendPtr(T_STR *values, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendStrArrayPtr(_msg, values, count, field));
}
// Takes raw handles, so unlike Append with an object array it builds and frees no temporary array
// here.
T_BOOL TipcMsg::AppendPtr(T_IPC_MSG *handles, T_INT4 count, T_IPC_MSG_FIELD *field) noexcept {
  return call(*this, TipcMsgAppendMsgArrayPtr(_msg, handles, count, field));
}

// The caller's pointers go to the library as they are, without the temporary that the >> operators
// use, and the size goes to the caller instead of to _array_size.
T_BOOL TipcMsg::Next(T_PTR *data, T_INT4 *size) noexcept { return call(*this, TipcMsgNextBinary(_msg, data, size)); }
T_BOOL TipcMsg::Next(char *value) noexcept { return call(*this, TipcMsgNextChar(_msg, value)); }
T_BOOL TipcMsg::Next(T_INT2 *value) noexcept { return call(*this, TipcMsgNextInt2(_msg, value)); }
T_BOOL TipcMsg::Next(T_INT2 **values, T_INT4 *count) noexcept {
  return call(*this, TipcMsgNextInt2Array(_msg, values, count));
}
T_BOOL TipcMsg::Next(T_INT4 *value) noexcept { return call(*this, TipcMsgNextInt4(_msg, value)); }
T_BOOL TipcMsg::Next(T_INT4 **values, T_INT4 *count) noexcept {
  return call(*this, TipcMsgNextInt4Array(_msg, values, count));
}
T_BOOL TipcMsg::Next(TipcMsg *target) noexcept {
  // Reading into an object respects the stream's failure, unlike the scalar and array forms of
  // Next: after a failed step nothing is read and the present status is returned.
  if (_stream_error) return status;
  // Assigning the nested message to this very object would drop the enclosing message that it
  // lives in.
  if (target == this) return qs::obj::fail(*this, T_ERR_VAL_INVALID);
  T_IPC_MSG nested = nullptr;
  // A missing target makes the library refuse the read.
  T_BOOL ok = TipcMsgNextMsg(_msg, target != nullptr ? &nested : nullptr);
  // Dereferencing target relies on the library having refused the null pointer passed above. The
  // assignment takes a reference for target.
  if (ok) *target = nested;
  return call(*this, ok);
}
T_BOOL TipcMsg::Next(TipcMsg **objects, T_INT4 *count) noexcept {
  T_IPC_MSG *handles = nullptr;
  // A null objects pointer is passed on as null, so that the library refuses it and neither
  // objects nor count is dereferenced below.
  T_BOOL ok = TipcMsgNextMsgArray(_msg, objects != nullptr ? &handles : nullptr, count);
  if (ok) {
    TipcMsg *array = Access::objects(handles, *count);
    // By now the library has already written *count, so after this failure the caller must go by
    // the result and not by the count; *objects is unchanged.
    if (array == nullptr) return qs::obj::fail(*this, T_ERR_NO_MEMORY);
    *objects = array;
  }
  return call(*this, ok);
}
T_BOOL TipcMsg::Next(T_REAL4 *value) noexcept { return call(*this, TipcMsgNextReal4(_msg, value)); }
T_BOOL TipcMsg::Next(T_REAL4 **values, T_INT4 *count) noexcept {
  return call(*this, TipcMsgNextReal4Array(_msg, values, count));
}
T_BOOL TipcMsg::Next(T_REAL8 *value) noexcept { return call(*this, TipcMsgNextReal8(_msg, value)); }
T_BOOL TipcMsg::Next(T_REAL8 **values, T_INT4 *count) noexcept {
  return call(*this, TipcMsgNextReal8Array(_msg, values, count));
}
T_BOOL TipcMsg::Next(T_STR *value) noexcept { return call(*this, TipcMsgNextStr(_msg, value)); }
T_BOOL TipcMsg::Next(T_STR **values, T_INT4 *count) noexcept {
  return call(*this, TipcMsgNextStrArray(_msg, values, count));
}
T_BOOL TipcMsg::Next(T_STR *str, T_REAL8 *value) noexcept { return call(*this, TipcMsgNextStrReal8(_msg, str, value)); }
T_BOOL TipcMsg::Next(T_INT8 *value) noexcept { return call(*this, TipcMsgNextInt8(_msg, value)); }
T_BOOL TipcMsg::Next(T_INT8 **values, T_INT4 *count) noexcept {
  return call(*this, TipcMsgNextInt8Array(_msg, values, count));
}
T_BOOL TipcMsg::Next(T_REAL16 *value) noexcept { return call(*this, TipcMsgNextReal16(_msg, value)); }
T_BOOL TipcMsg::Next(T_REAL16 **values, T_INT4 *count) noexcept {
  return call(*this, TipcMsgNextReal16Array(_msg, values, count));
}

T_BOOL TipcMsg::NextType(T_IPC_FT *type) noexcept { return call(*this, TipcMsgNextType(_msg, type)); }
T_BOOL TipcMsg::Print(T_OUT_FUNC fn) noexcept { return call(*this, TipcMsgPrint(_msg, fn)); }
T_BOOL TipcMsg::PrintError() noexcept { return call(*this, TipcMsgPrintError(_msg)); }

// ---- message life ----

// Create, Clone and PacketToMsg start a new message: the old reference goes, the stream state
// is fresh.
T_BOOL TipcMsg::Create(TipcMt &mt) noexcept {
  destroyMsg();
  absorb(TipcMsgCreate(Access::mt(mt)));
  // absorb has set status to T_TRUE, so it is worked out again from the handle. The old message is
  // gone even when creation fails; the object is then empty with status FALSE.
  return status = truth(_msg != nullptr);
}

T_BOOL TipcMsg::Create(T_INT4 num) noexcept {
  destroyMsg();
  // Clears the dropped handle before the lookup, so that an unknown type number leaves an empty
  // object and not one that still points at the old message.
  absorb(nullptr);
  T_IPC_MT mt = TipcMtLookupByNum(num);
  if (mt != nullptr) _msg = TipcMsgCreate(mt);
  return status = truth(_msg != nullptr);
}

T_BOOL TipcMsg::Create(T_CONST_STR name) noexcept {
  destroyMsg();
  absorb(nullptr);
  T_IPC_MT mt = TipcMtLookup(name);
  if (mt != nullptr) _msg = TipcMsgCreate(mt);
  return status = truth(_msg != nullptr);
}

// The copy is made before this object's message goes, so that a.Clone(a) copies a live message.
T_BOOL TipcMsg::Clone(TipcMsg &other) noexcept {
  // Saved because in a.Clone(a) absorb overwrites other._msg. If that copy failed, reading
  // other._msg afterwards would give null, and the result below would take the failure for an
  // empty source.
  T_IPC_MSG source = other._msg;
  T_IPC_MSG copy = source != nullptr ? TipcMsgClone(source) : nullptr;
  destroyMsg();
  absorb(copy);
  // Cloning an empty object succeeds and leaves this one empty; only a source that could not be
  // copied gives FALSE.
  return status = truth(source == nullptr || copy != nullptr);
}

// Unlike destroyMsg this does not ask whether the message is read-only; it leaves that to the
// library and reports its answer. An empty object keeps its present status.
T_BOOL TipcMsg::Destroy() noexcept {
  if (_msg == nullptr) return status;
  status = TipcMsgDestroy(_msg);
  // Clearing the handle keeps the destructor from dropping a second reference. After a failure the
  // object still holds the message.
  if (status) _msg = nullptr;
  return status;
}

// The extra reference is the caller's to give back. The destructor drops just one, so a message
// raised from 1 to 2 here is left with 1 when the object goes.
T_BOOL TipcMsg::IncrRefCount() noexcept { return call(*this, TipcMsgIncrRefCount(_msg)); }

// Returns what the library's traversal returns and leaves status untouched.
T_PTR TipcMsg::Traverse(T_IPC_MSG_TRAV_FUNC fn, T_PTR arg) noexcept { return TipcMsgTraverse(_msg, fn, arg); }

T_BOOL TipcMsg::PacketToMsg(T_PTR packet) noexcept {
  destroyMsg();
  T_IPC_MSG m = nullptr;
  T_BOOL ok = TipcPacketToMsg(packet, &m);
  if (ok) {
    // The reference that comes with the new message is taken over, so no increment follows.
    absorb(m);
  } else {
    // The old handle was already dropped above, so it must not stay for the destructor.
    _msg = nullptr;
  }
  return status = ok;
}

// A buffer larger than the library's sizes can name is offered as the largest size it takes.
T_BOOL TipcMsg::MsgToPacket(T_PTR buffer, uint32_t size) noexcept {
  // A plain cast would turn a size such as 3000000000 into a negative number; it is offered as
  // 2147483647 instead, while 4096 stays 4096.
  const T_INT4 bytes = size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<T_INT4>(size);
  return call(*this, TipcMsgToPacket(_msg, buffer, bytes));
}

T_BOOL TipcMsg::Ack() noexcept { return call(*this, TipcMsgAck(_msg)); }

// ---- header ----

T_PTR TipcMsg::DataPtr() noexcept { return get<T_PTR>(*this, nullptr, TipcMsgGetDataPtr, _msg); }
// The third argument is the value for a failed read. Here it is -1, because 0 is a possible size;
// getters that use 0, such as SeqNum and Priority, need a look at status to tell a failure from a
// real 0.
T_INT4 TipcMsg::DataSize() noexcept { return get<T_INT4>(*this, -1, TipcMsgGetDataSize, _msg); }
// A failed query answers T_TRUE, the same cautious side that destroyMsg takes.
T_BOOL TipcMsg::ReadOnly() noexcept { return get<T_BOOL>(*this, T_TRUE, TipcMsgGetReadOnly, _msg); }
T_INT2 TipcMsg::RefCount() noexcept { return get<T_INT2>(*this, 0, TipcMsgGetRefCount, _msg); }
T_INT4 TipcMsg::SeqNum() noexcept { return get<T_INT4>(*this, 0, TipcMsgGetSeqNum, _msg); }
T_INT4 TipcMsg::PacketSize() noexcept { return get<T_INT4>(*this, 0, TipcMsgGetPacketSize, _msg); }
// The fallback is an empty string and not null, so the result can be compared or printed without a
// null check.
T_STR TipcMsg::Dest() noexcept { return get(*this, qs::obj::empty_str(), TipcMsgGetDest, _msg); }
T_STR TipcMsg::Sender() noexcept { return get(*this, qs::obj::empty_str(), TipcMsgGetSender, _msg); }
T_INT4 TipcMsg::Current() noexcept { return get<T_INT4>(*this, -1, TipcMsgGetCurrent, _msg); }
T_INT4 TipcMsg::DataMax() noexcept { return get<T_INT4>(*this, -1, TipcMsgGetDataMax, _msg); }
T_INT4 TipcMsg::NumFields() noexcept { return get<T_INT4>(*this, -1, TipcMsgGetNumFields, _msg); }
T_INT2 TipcMsg::Priority() noexcept { return get<T_INT2>(*this, 0, TipcMsgGetPriority, _msg); }
T_INT4 TipcMsg::UserProp() noexcept { return get<T_INT4>(*this, 0, TipcMsgGetUserProp, _msg); }
// The fallback is also a real mode, so only status tells a failed read from a best-effort message.
// LbMode has the same limit with its T_IPC_LB_NONE.
T_IPC_DELIVERY_MODE TipcMsg::DeliveryMode() noexcept {
  return get(*this, T_IPC_DELIVERY_BEST_EFFORT, TipcMsgGetDeliveryMode, _msg);
}
T_REAL8 TipcMsg::DeliveryTimeout() noexcept { return get<T_REAL8>(*this, -1.0, TipcMsgGetDeliveryTimeout, _msg); }
T_IPC_LB_MODE TipcMsg::LbMode() noexcept { return get(*this, T_IPC_LB_NONE, TipcMsgGetLbMode, _msg); }
// The fallback is -1 and not T_FALSE, so look at status before using the result as a flag.
T_BOOL TipcMsg::HeaderStrEncode() noexcept { return get<T_BOOL>(*this, -1, TipcMsgGetHeaderStrEncode, _msg); }

// The setters hand their argument to the library unchanged. A null dest is passed on too, whereas
// the constructor with a destination skips the call for null.
T_BOOL TipcMsg::Dest(T_CONST_STR dest) noexcept { return call(*this, TipcMsgSetDest(_msg, dest)); }
T_BOOL TipcMsg::Sender(T_CONST_STR sender) noexcept { return call(*this, TipcMsgSetSender(_msg, sender)); }
// Moves the position that the reading calls start from; Current(0) goes back to the first field.
T_BOOL TipcMsg::Current(T_INT4 index) noexcept { return call(*this, TipcMsgSetCurrent(_msg, index)); }
T_BOOL TipcMsg::DataMax(T_INT4 max) noexcept { return call(*this, TipcMsgSetDataMax(_msg, max)); }
T_BOOL TipcMsg::NumFields(T_INT4 num) noexcept { return call(*this, TipcMsgSetNumFields(_msg, num)); }
T_BOOL TipcMsg::Priority(T_INT2 priority) noexcept { return call(*this, TipcMsgSetPriority(_msg, priority)); }
T_BOOL TipcMsg::UserProp(T_INT4 user_prop) noexcept { return call(*this, TipcMsgSetUserProp(_msg, user_prop)); }
T_BOOL TipcMsg::DeliveryMode(T_IPC_DELIVERY_MODE mode) noexcept {
  return call(*this, TipcMsgSetDeliveryMode(_msg, mode));
}
T_BOOL TipcMsg::DeliveryTimeout(T_REAL8 timeout) noexcept {
  return call(*this, TipcMsgSetDeliveryTimeout(_msg, timeout));
}
T_BOOL TipcMsg::LbMode(T_IPC_LB_MODE mode) noexcept { return call(*this, TipcMsgSetLbMode(_msg, mode)); }
T_BOOL TipcMsg::HeaderStrEncode(T_BOOL flag) noexcept { return call(*this, TipcMsgSetHeaderStrEncode(_msg, flag)); }

TipcMt &TipcMsg::Type() noexcept {
  // Cleared first, so that a failed read gives an empty type and not the one from an earlier call.
  // The result refers to a member of this object: the next Type() changes what an earlier returned
  // reference shows, so copy it to keep it.
  Access::mt_ref(_type) = nullptr;
  status = TipcMsgGetType(_msg, &Access::mt_ref(_type));
  return _type;
}
T_BOOL TipcMsg::Type(TipcMt &mt) noexcept { return call(*this, TipcMsgSetType(_msg, Access::mt(mt))); }

// ---- conversions ----

T_BOOL TipcMsg::ModeToStr(T_IPC_DELIVERY_MODE mode, T_STR *name) noexcept { return TipcDeliveryModeToStr(mode, name); }
T_BOOL TipcMsg::StrToMode(T_CONST_STR name, T_IPC_DELIVERY_MODE *mode) noexcept {
  return TipcStrToDeliveryMode(name, mode);
}
T_BOOL TipcMsg::FtToStr(T_IPC_FT ft, T_STR *name) noexcept { return TipcFtToStr(ft, name); }
T_BOOL TipcMsg::StrToFt(T_CONST_STR name, T_IPC_FT *ft) noexcept { return TipcStrToFt(name, ft); }
T_BOOL TipcMsg::LbModeToStr(T_IPC_LB_MODE mode, T_STR *name) noexcept { return call(*this, TipcLbModeToStr(mode, name)); }
T_BOOL TipcMsg::StrToLbMode(T_CONST_STR name, T_IPC_LB_MODE *mode) noexcept {
  return call(*this, TipcStrToLbMode(name, mode));
}
