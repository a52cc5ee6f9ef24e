/* Sockets: the directory of local sockets, host parsing and comparison, sleeping, waiting on a
 * descriptor, receiving, and listening and connecting sockets for local (Unix-domain), TCP and
 * UDP-broadcast links.  Addresses are IPv4.  Every socket created here ignores SIGPIPE, gets
 * the option _socket_buffer_size applied and is close-on-exec; a socket is a descriptor, -1
 * for none. */
#ifndef QSUTIL_SOCKET_H
#define QSUTIL_SOCKET_H

#include <netinet/in.h>
#include "qsutil/types.h"

T_EXTERN_C_BEGIN

typedef enum {
  T_IO_CHECK_READ = 0,
  T_IO_CHECK_WRITE = 1
} T_IO_CHECK_MODE;

/* The socket directory: QSSOCKETDIR, else "/tmp/quistor"; fixed by the first call. */
const char *TutGetSocketDir(void);

/* The first IPv4 address of a host name, or a full dotted quad; in network byte order. */
T_BOOL TutSocketParseIpAddr(const char *host, struct in_addr *addr_return);
T_BOOL TutGetHostByName(const char *host, struct in_addr *addr_return);
/* *same_return tells whether the two texts name the same host. */
T_BOOL TutCompareNodeNames(const char *name1, const char *name2, T_BOOL *same_return);

T_BOOL TutSleep(T_REAL8 seconds);
/* TRUE when the socket is ready within the timeout (-1.0 waits without limit); FALSE with
 * error 9 on timeout. */
T_BOOL TutSocketCheck(T_INT4 sock, T_IO_CHECK_MODE mode, T_REAL8 timeout);
/* The bytes received (fewer than size on timeout or end of stream), or -1. */
T_INT4 TutSocketRecvTimeout(T_INT4 sock, void *buf, T_INT4 size, T_INT4 flags, T_REAL8 timeout,
                            T_BOOL *timed_out);
T_INT4 TutSocketRecvAll(T_INT4 sock, void *buf, T_INT4 size, T_INT4 flags);

T_INT4 TutSocketCreateServerLocal(const char *name);
T_INT4 TutSocketCreateClientLocal(const char *name);
T_INT4 TutSocketCreateServerTcp(T_INT4 port);
T_INT4 TutSocketCreateClientTcp(const char *host, T_INT4 port);
/* DECnet is not available: both fail. */
T_INT4 TutSocketCreateServerDecnet(const char *object_name);
T_INT4 TutSocketCreateClientDecnet(const char *node, const char *object_name);
T_INT4 TutSocketCreateServerBcast(T_INT4 port);
/* A UDP socket allowed to broadcast, and in *dest the broadcast address for the host. */
T_INT4 TutSocketCreateClientBcast(const char *host, T_INT4 port, struct sockaddr_in *dest);
T_INT4 TutSocketAccept(T_INT4 sock);

/* Block mode: TRUE means blocking. */
T_BOOL TutSocketGetBlockMode(T_INT4 sock, T_BOOL *mode_return);
T_BOOL TutSocketSetBlockMode(T_INT4 sock, T_BOOL mode);
T_BOOL TutSocketGetRecvBufSize(T_INT4 sock, T_INT4 *size_return);
T_BOOL TutSocketSetRecvBufSize(T_INT4 sock, T_INT4 size);
T_BOOL TutSocketGetSendBufSize(T_INT4 sock, T_INT4 *size_return);
T_BOOL TutSocketSetSendBufSize(T_INT4 sock, T_INT4 size);

T_EXTERN_C_END

#endif
