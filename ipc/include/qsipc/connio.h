/* Moving messages on a connection: sending through the write buffer, reading into the priority
 * queue, waiting for readability with the read, write and keep-alive timeouts, remote
 * procedure calls, and making connections from link names.
 *
 * The byte stream of a connection is a sequence of frames, back to back.  A plain frame is one
 * wire packet (qsipc/packet.h) whose first four bytes are its size, a multiple of 8 and at
 * least 40.  On a connection with encode callbacks a frame may instead be a 4-byte length n + 4
 * followed by the n bytes the callbacks produced.  Numbers are in the sender's formats.  A
 * receiver refuses, with error 505, a length that is not positive, that a plain packet cannot
 * have, or that exceeds the option `_conn_max_frame_size` (16 MiB when unset).
 *
 * Timeouts are seconds: -1.0 waits for ever, 0.0 does not wait, a positive value waits at most
 * that long; other negative values fail with error 4 (TipcConnMainLoop also takes -2.0).  With
 * thread support on, a call that waits also waits for the connection's mutex with its timeout.
 * A wait made of several reads counts all of them against the one timeout. */
#ifndef QSIPC_CONNIO_H
#define QSIPC_CONNIO_H

#include "qsipc/conn.h"

T_EXTERN_C_BEGIN

/* Accepts a queued message for TipcConnMsgSearch. */
typedef T_BOOL (*T_IPC_CONN_MSG_SEARCH_FUNC)(T_IPC_CONN conn, T_IPC_MSG msg, T_PTR arg);

/* ---- sending ---- */

/* TipcConnMsgSend (qsipc/conn.h) runs the write callbacks, packs the message into the write
 * buffer, runs the encode callbacks on the packet and flushes when the buffer holds more than
 * the auto-flush size.  The message stays the caller's.  A failed automatic flush returns
 * FALSE although the message is packed; a later flush sends it. */
/* Creates a message of the type, appends the fields of the list (pairs of field type and
 * value, ended by 0, as TipcMsgWrite takes them), sends and destroys it. */
T_BOOL TipcConnMsgWrite(T_IPC_CONN conn, T_IPC_MT mt, ...);
T_BOOL TipcConnMsgWriteVa(T_IPC_CONN conn, T_IPC_MT mt, va_list args);
/* Writes the whole write buffer to the link.  On a blocking link, or without a write timeout,
 * one attempt; otherwise a link that cannot take more is waited on until the write timeout,
 * counted from the last successful write, runs out (error 514).  Bytes the link did not take
 * stay at the front of the buffer.  The error callbacks run on every failure except a
 * would-block on a connection with a write timeout.  Error 15 without a link. */
T_BOOL TipcConnFlush(T_IPC_CONN conn);

/* ---- reading and the queue ---- */

/* Flushes, receives what the link offers within the timeout and queues every complete frame.
 * TRUE when bytes were received or a message was queued.  A read started from inside a read,
 * decode or queue callback of the same connection fails with 512.  The error callbacks run on
 * failures other than a plain timeout. */
T_BOOL TipcConnRead(T_IPC_CONN conn, T_REAL8 timeout);
/* Removes the first queued message, reading while the queue is empty, rewound to its first
 * field; the taker owns it.  NULL with 9 when the time ran out. */
T_IPC_MSG TipcConnMsgNext(T_IPC_CONN conn, T_REAL8 timeout);
/* Queues a message (the queue owns it): by priority for position -1, else at the position (0 the
 * head, up to the number queued, the tail).  Error 7 for other positions. */
T_BOOL TipcConnMsgInsert(T_IPC_CONN conn, T_IPC_MSG msg, T_INT4 position);
/* Removes and returns the first queued message func accepts, reading until one arrives; the
 * others keep their places. */
T_IPC_MSG TipcConnMsgSearch(T_IPC_CONN conn, T_REAL8 timeout, T_IPC_CONN_MSG_SEARCH_FUNC func, T_PTR arg);
T_IPC_MSG TipcConnMsgSearchType(T_IPC_CONN conn, T_REAL8 timeout, T_IPC_MT mt);
/* Runs the message's process callbacks (or default callbacks) and the all-types process
 * callbacks; the message stays the caller's. */
T_BOOL TipcConnMsgProcess(T_IPC_CONN conn, T_IPC_MSG msg);
/* Takes, processes and destroys messages: 0.0 what can be had without waiting (TRUE), -2.0 only
 * what is queued (TRUE), -1.0 for ever, t for t seconds.  After -1.0 or t: TRUE when the time
 * was used up, FALSE on a failure of the connection (its error callbacks have run). */
T_BOOL TipcConnMainLoop(T_IPC_CONN conn, T_REAL8 timeout);

/* ---- timeouts and keep-alive ---- */

/* TRUE when the connection can be read (T_IO_CHECK_READ) or written within the timeout.  The
 * read check flushes first and, with a read timeout, asks a silent peer for a sign of life
 * (TipcConnKeepAlive) each time the read timeout has passed since the last data; a peer that
 * does not answer is error 514 with the error callbacks run.  The write check fails with 514
 * when the write timeout, counted from the last successful write, runs out.  A plain 9 means
 * only that the caller's own timeout ran out.  Error 7 for another mode, 15 without a link. */
T_BOOL TipcConnCheck(T_IPC_CONN conn, T_IO_CHECK_MODE check_mode, T_REAL8 timeout);
/* Sends a keep_alive_call.  In blocking mode waits up to the keep-alive timeout for the
 * keep_alive_result, answering the peer's own calls meanwhile (other messages stay queued in
 * order); otherwise arms a one-shot process callback for the answer and swaps the read and
 * keep-alive timeouts until it is processed.  Error 512 while one is outstanding, 7 without a
 * keep-alive timeout. */
T_BOOL TipcConnKeepAlive(T_IPC_CONN conn);

/* ---- remote procedure calls ---- */

/* Sends the call and waits for the reply, the message whose type number is the call's plus
 * one; messages of other types stay queued in order.  Nothing is sent when no such type is
 * registered.  The reply belongs to the caller. */
T_IPC_MSG TipcConnMsgSendRpc(T_IPC_CONN conn, T_IPC_MSG call, T_REAL8 timeout);
/* Sends the call and takes the very next message; when it is not the reply it goes back to the
 * head of the queue and the call fails with 15. */
T_IPC_MSG TipcConnMsgNextRpc(T_IPC_CONN conn, T_IPC_MSG call, T_REAL8 timeout);

/* ---- connections from link names ---- */

/* A listening connection named "server:" and the link name; it never shakes hands. */
T_IPC_CONN TipcConnCreateServer(T_CONST_STR link_name);
/* A connection to the link name, named "client:" and the link name, that has shaken hands with
 * its peer; error 500 when the handshake failed. */
T_IPC_CONN TipcConnCreateClient(T_CONST_STR link_name);
T_IPC_CONN TipcConnCreateServerLocal(T_CONST_STR name);
T_IPC_CONN TipcConnCreateClientLocal(T_CONST_STR name);
T_IPC_CONN TipcConnCreateServerTcp(T_INT4 port);
T_IPC_CONN TipcConnCreateClientTcp(T_CONST_STR node, T_INT4 port);
T_IPC_CONN TipcConnCreateServerDecnet(T_CONST_STR object);
T_IPC_CONN TipcConnCreateClientDecnet(T_CONST_STR node, T_CONST_STR object);
/* Accepts one peer on a listening connection and shakes hands with it; the new connection is
 * named after the listening one with ":" and a process-wide counter, and belongs to the caller.
 * Error 500 when the handshake failed (the counter still moved), 25 on a non-blocking listening
 * link with nobody waiting, 15 without a link. */
T_IPC_CONN TipcConnAccept(T_IPC_CONN server_conn);

T_EXTERN_C_END

#endif
