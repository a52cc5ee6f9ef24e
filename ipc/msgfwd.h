// Forwarding a received message without packing its fields again: the message's descriptor and
// data areas, as a received packet left them, already are the field area of the packet a send
// would build.  Not a public header.
#pragma once

#include <atomic>

#include "internal.h"

namespace qs::ipc {

// Whether the message's descriptors and variable data are, byte for byte, the field area that
// packing would write: every field inline or at an offset, the offsets in packing order at
// their alignment, padding and unused descriptor bytes zero, string-array slots zero, the data
// ending at the next multiple of 8.  What a checked packet unpacked into a message keeps as long
// as nothing changes its fields.
bool fields_packed(T_IPC_MSG msg);

// Appends the message's descriptors and variable data to the buffer as they are (the caller
// checked fields_packed); false when the buffer cannot grow.
bool put_packed_fields(T_IPC_BUF buf, T_IPC_MSG msg);

// The message whose sends copy its fields as they are (see ForwardScope); NULL for none.  One
// for the process rather than one per thread: a send in another thread compares its own
// message with it and finds another one, and were it the same message the copy it made would
// still be byte for byte what packing writes (fields_packed decides that, not the scope).
extern std::atomic<T_IPC_MSG> g_forwarded_msg;

// While a scope lives, packing the given message copies its fields as they are when
// fields_packed holds, instead of packing them one by one.  The header is written for each
// connection as always.  Scopes nest; the innermost message counts.
class ForwardScope {
 public:
  explicit ForwardScope(T_IPC_MSG msg) : previous_(g_forwarded_msg.load(std::memory_order_relaxed)) {
    g_forwarded_msg.store(msg, std::memory_order_relaxed);
  }
  ~ForwardScope() { g_forwarded_msg.store(previous_, std::memory_order_relaxed); }
  ForwardScope(const ForwardScope &) = delete;
  ForwardScope &operator=(const ForwardScope &) = delete;

 private:
  T_IPC_MSG previous_;
};

// The message of the innermost forward scope (NULL outside one).
inline T_IPC_MSG forwarded_msg() { return g_forwarded_msg.load(std::memory_order_relaxed); }

}  // namespace qs::ipc
