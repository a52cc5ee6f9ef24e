// The server's writer threads: the waiting output of many client connections written at once.
//
// The server routes on one thread.  At the end of a pass it writes what each busy client is
// owed; with many such clients (a fan-out) those writes, and the kernel's wake-up of each
// receiving process behind them, are most of the pass.  write_all() hands a batch of
// connections to the writer threads and the calling thread, each connection to exactly one of
// them, and returns once every write is made: for that time the connections' write sides
// belong to the writers, and the calling thread touches none of them (the hand-off: the batch
// is published by an atomic ticket from which each thread claims connections, and each write
// is counted finished with release order, which the caller acquires before it goes on).  The
// caller writes too and never waits for a writer thread to wake: a thread that comes late
// finds every connection claimed and takes nothing.  A writer only writes
// (qs::ipc::conn_write_out): no callback runs on it, and what follows a write (flow control,
// write-readiness waits, destruction of a client whose write failed) stays with the caller.
// Everything else of the server stays on its one thread.
#pragma once

#include <vector>

#include "internal.h"

namespace qs::srv::writers {

// How many threads write a batch, the calling one included (1: it alone, as a server without
// writer threads): the option _server_writer_threads, 0 meaning what suits the machine.
int count();
// Batches smaller than this are written by the calling thread alone (a hand-off costs more
// than a few writes).
constexpr size_t kMinBatch = 4;

// Writes the waiting bytes of each connection once (see qs::ipc::conn_write_out); written[i]
// tells whether conns[i] took all of them.
void write_all(const std::vector<T_IPC_CONN> &conns, std::vector<char> &written);

}  // namespace qs::srv::writers
