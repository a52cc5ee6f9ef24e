// The calling rules that every class of the binding follows, and the access of the binding's
// own code to the handles its objects wrap.
#pragma once

#include <new>

#include "qsipcobj.h"

namespace qs::obj {

// The empty string that failed string getters return (the caller never writes to it).
inline T_STR empty_str() noexcept { return const_cast<T_STR>(""); }

// A string the binding takes as T_CONST_STR for a library call that takes T_STR and only reads
// it (or copies it).
inline T_STR text(T_CONST_STR s) noexcept { return const_cast<T_STR>(s); }

// A library call that returns T_BOOL: status takes the result, which is returned.
inline T_BOOL call(Tobj &o, T_BOOL result) noexcept {
  o.status = result;
  return result;
}

// A getter: the value fetched, or the default when the library getter failed without writing.
template <class T, class Fn, class... Args>
T get(Tobj &o, T fallback, Fn fn, Args... args) noexcept {
  T value = fallback;
  o.status = fn(args..., &value);
  return value;
}

// A call that returns a pointer (a callback, a message, a connection): status TRUE for one
// that is not NULL.
template <class P>
P ptr(Tobj &o, P result) noexcept {
  o.status = result != nullptr ? T_TRUE : T_FALSE;
  return result;
}

// A failure of the binding's own making: status FALSE and the error number.
inline T_BOOL fail(Tobj &o, T_INT4 err) noexcept {
  TutErrNumSet(err);
  o.status = T_FALSE;
  return T_FALSE;
}

// The guaranteed-delivery size limit as the binding gives it (unsigned) and as the library
// keeps it (a signed 32-bit count): a limit beyond the library's range is its largest.
inline uint32_t gmd_size_from(T_INT4 size) noexcept { return size > 0 ? static_cast<uint32_t>(size) : 0u; }
inline T_INT4 gmd_size_to(uint32_t size) noexcept {
  return size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<T_INT4>(size);
}

struct Access {
  static T_IPC_MT mt(const TipcMt &m) noexcept { return m._mt; }
  static T_IPC_MT &mt_ref(TipcMt &m) noexcept { return m._mt; }
  static T_IPC_MSG msg(const TipcMsg &m) noexcept { return m._msg; }
  static void vacate(TipcMsg &m) noexcept { m._msg = nullptr; }
  static T_INT4 &array_size(TipcMsg &m) noexcept { return m._array_size; }
  static void release(TipcMsg &m) noexcept { m.destroyMsg(); }
  static void absorb(TipcMsg &m, T_IPC_MSG handle) noexcept { m.absorb(handle); }
  static T_IPC_CONN conn(const TipcConn &c) noexcept { return c._connection; }

  // The steps of every call that hands out a message (Next, Search, SearchType, SendRpc):
  // the previous result is released, the library's result (NULL on failure) adopted, and
  // status tells whether a message came.
  template <class Fn>
  static TipcMsg &result(TipcConn &c, Fn fetch) noexcept {
    c.status = T_FALSE;
    c._result.destroyMsg();
    c._result.absorb(nullptr);
    T_IPC_MSG m = fetch();
    c._result.absorb(m);
    c.status = m != nullptr ? T_TRUE : T_FALSE;
    return c._result;
  }

  // Handles of the first count objects (NULL for a vacant one) in a new array, or NULL with
  // error 30 when it cannot be allocated; *ok tells which.  The caller delete[]s it.
  static T_IPC_MSG *handles(const TipcMsg *objects, T_INT4 count, bool *ok) noexcept {
    *ok = true;
    if (objects == nullptr || count <= 0) return nullptr;
    T_IPC_MSG *array = new (std::nothrow) T_IPC_MSG[static_cast<size_t>(count)];
    if (array == nullptr) {
      *ok = false;
      return nullptr;
    }
    for (T_INT4 i = 0; i < count; ++i) array[i] = objects[i]._msg;
    return array;
  }

  // A new array of count objects, element i adopting handles[i] without a reference (the
  // elements are read-only messages of their enclosing message), or NULL when it cannot be
  // allocated.
  static TipcMsg *objects(T_IPC_MSG *handles, T_INT4 count) noexcept {
    if (count < 0) count = 0;
    TipcMsg *array = new (std::nothrow) TipcMsg[static_cast<size_t>(count)];
    if (array == nullptr) return nullptr;
    for (T_INT4 i = 0; i < count; ++i) array[i].absorb(handles[i]);
    return array;
  }
};

// Accept() of the listening classes: waits for and admits one client; a new object of class T
// owns the accepted connection (the caller deletes it), or NULL with status FALSE.
template <class T>
T *accept(TipcConn &server) noexcept {
  T_IPC_CONN accepted = TipcConnAccept(Access::conn(server));
  if (accepted == nullptr) {
    server.status = T_FALSE;
    return nullptr;
  }
  T *object = new (std::nothrow) T(accepted, T_TRUE);
  if (object == nullptr) {
    TipcConnDestroy(accepted);
    fail(server, T_ERR_NO_MEMORY);
    return nullptr;
  }
  server.status = T_TRUE;
  return object;
}

}  // namespace qs::obj

// Internal checks of the checked build (reported without stopping); none in the _o build.
#ifdef T_OPTIMIZED
#define QS_OBJ_EXPECT(cond, text) ((void)0)
#else
#define QS_OBJ_EXPECT(cond, text) ((cond) ? (void)0 : TutExpect(T_FALSE, (text), __FILE_NAME__, (T_INT4)__LINE__))
#endif
