// The server's sealing writers: the output of encrypted clients sealed and written off the
// routing thread.
//
// An encrypted client's frames wait in its connection's write buffer as plain packets until
// they are written (the connection seals late, qs::ipc::conn_set_seal_late).  Without sealing
// writers the routing thread seals and writes them at the end of its pass; with them the
// client's connection has a write owner (qs::ipc::WriteOwner), a pipe pinned to one sealing
// thread for the client's life, so that the frame counts stay in order: the routing thread's
// write attempt hands the pipe the waiting bytes and goes on, and the sealing thread seals and
// writes them while the routing thread packs the next ones into the emptied write buffer (the
// two buffers trade places; nothing is copied unless the thread is still behind).
//
// The hand-off: the pipe's mutex guards its buffer of handed bytes and its state.  The routing
// thread alone (or a writer thread that holds the client's write side for a batch) touches the
// connection's write buffer; it appends to the pipe's buffer under the mutex.  The sealing
// thread takes that buffer under the mutex and, while it is marked busy, alone uses the bytes it
// took, the connection's send cipher state (key and frame count) and the socket's sends.  A
// thread that must change the send keys or end the connection first waits under the mutex until
// the sealing thread is not busy (a seal and one non-blocking send, never a wait for the peer)
// and seals what is left itself (WriteOwner::settle, reclaim).  A sealing thread runs no
// callback and prints nothing: what follows its writes (the flow control release of held
// publishers, the destruction of a client whose write failed) is told to the routing thread
// through a pipe of the dispatcher and done there.  A client is destroyed on the routing thread
// only after its pipe was reclaimed: the sealing thread then lets go of the connection.
#pragma once

#include "internal.h"

namespace qs::srv::sealers {

// How many threads seal and write encrypted clients' output beside the routing thread: the
// option _server_seal_threads less one (1: none, the routing thread seals and writes them; 0:
// what suits the machine).
int count();

// Gives a new client's connection its pipe when there are sealing threads (the pipe takes bytes
// only while the connection is encrypted or it still holds some).
void attach(T_SRV_CLIENT client);

}  // namespace qs::srv::sealers
