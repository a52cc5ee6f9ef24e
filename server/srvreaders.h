// The server's reader threads: the receives of client connections, and the check of every packet
// they bring, made off the routing thread.
//
// The server routes on one thread (the routing thread: the dispatcher's, which runs every
// callback, the flow control, the group, monitoring, guaranteed delivery and the prompt).  With
// reader threads, each plain TCP or local-link client is pinned to one reader when it has
// connected (one connection, one reader: its bytes are received in order by one thread).  The
// reader waits for its connections with epoll, receives what each has, cuts the bytes into
// frames and checks each plain packet in full (qs::ipc::frame_view, the check unpacking makes),
// and hands the bytes, the views of the packets that passed and the end of the stream (end of
// file or the receive's error) to the routing thread: per connection, under the connection's
// own lock, and one wake of the routing thread per batch (an eventfd of the reader in the
// dispatcher, written when the reader's list of connections with something new was empty).
// The routing thread then reads the connection exactly as it reads a link of its own
// (qs::ipc::conn_set_recv_source): the bytes enter the read buffer, unpacking cuts the same
// frames, and a packet the reader checked is routed with the reader's view instead of being
// checked again; every other step (the routing decision, the messages built of what is not
// routed as bytes, their callbacks, refusals with their errors, end of file) is the one it makes
// for bytes it received itself.
//
// A reader stops reading a connection that has handed more than it lets wait (kPauseBytes): the
// routing thread takes the bytes only when it reads the client, so a publisher held back by
// flow control is not taken from, its reader stops, its socket fills and its sends wait as
// before, and what was read waits in order.  A reader stops for good behind a packet it
// refused (the routing thread refuses it too, at its place, and drops the client) and behind a
// type-3 packet (what follows may be encoded otherwise): once the routing thread has taken all
// it read, the connection goes back to the dispatcher and the routing thread reads it itself.
// Destruction of a client first stops its reader (stop(), waiting while the reader is in a
// receive of it) and drops what it had not handed; the socket is closed after.
//
// Which connections get a reader: clients on a stream socket link (TCP, local) that do not
// block, whose peer writes this process's formats, without encryption or a decode callback
// and with nothing left in the read buffer when they connected.  The links of the group's
// servers, listening and discovery sockets, clients being accepted, and everything else stay on
// the routing thread.  Everything but what is said here runs on the routing thread; a reader
// touches only its own state, the pinned connection's link (its receives) and the hand-off.
//
// Measured against the server with writer threads alone (scripts/broker_bench.sh --qs-only,
// rows 1->1, 1->5, 5->5, 1->100 over TCP, 3 runs of 3 s per cell, the server on 4 CPUs, the
// option at 1 and at 3 alternated, on a shared machine with a load of 45 to 70): three readers
// delivered (three runs each) 0.64-0.90 of one thread's messages per second on 1->1, 0.58-0.93
// on 1->5 and 5->5 at 16 bytes, 0.84-1.17 on 1->5 and 0.53-0.97 on 5->5 at 128 bytes, and
// 0.77-1.18 on 1->100 (above 1 in five of its six cells); the server's CPU per message rose from about 480 to 780-870 ns on 1->1 (the readers'
// receives, epoll re-arms and wakes besides the routing thread's unchanged routing).  Per
// message the routing thread saves the receive and the check, but a hand-off per batch, the
// extra thread on the same CPUs and the routing thread's own pass per batch cost more where
// one publisher feeds few receivers.  So the default is 1: every connection is read on the
// routing thread, as without reader threads; _server_reader_threads n (n >= 2) has n readers.
#pragma once

#include "internal.h"

namespace qs::srv::readers {

// How many threads read client connections: the option _server_reader_threads, 0 meaning what
// suits the machine (measured above: 1); 1 (or less) reads every connection on the routing
// thread, as a server without reader threads.  Read when a client connects.
int count();

// A client that has just connected: pinned to a reader when it is of the kind that gets one
// (its dispatcher read object is then removed); false when it stays on the routing thread.
bool start(T_SRV_CLIENT client);
// Whether the client's connection is read by a reader thread.
bool pinned(T_SRV_CLIENT client);
// Ends the reading of the connection by its reader, if it has one: waits while the reader
// receives on it, drops what was not handed, and leaves the connection read from its link.
// Called before the connection is closed.
void stop(T_IPC_CONN conn);
// The routing thread reads the connection on its own from now on: first what its reader
// received (also a receive in progress when it is called), then the socket.  For the last
// reads of a client that is about to go, so that nothing its peer sent before it closed is lost
// to a reader that had not come to it yet.
void take_back(T_IPC_CONN conn);
// Flow control of a pinned client: while held, the routing thread does not read it; resumed, it
// is read in the next dispatch even with nothing new (its queue may hold what the hold left).
void hold(T_SRV_CLIENT client);
void resume(T_SRV_CLIENT client);
// Has a pinned client read in the next dispatch (as TipcSessionQueueReadyObject does for one
// that the dispatcher reads).
void ready(T_SRV_CLIENT client);

}  // namespace qs::srv::readers
