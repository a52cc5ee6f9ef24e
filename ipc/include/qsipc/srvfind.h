/* Finding, starting and connecting to a server.
 *
 * The server session connects by walking the names of the option server_names for up to
 * server_start_max_tries rounds, server_start_delay seconds apart.  A name may carry the prefix
 * start_always, start_never or start_on_demand and a colon; without a driver it is tried over
 * every protocol of default_protocols; the driver udp_broadcast asks the network for servers.
 * When nothing answered and the prefix allows it, a server is started on the name's node and
 * the name tried once more.  A connection counts only after the connect_call exchange; a server
 * that refuses the client (error 504) ends the search. */
#ifndef QSIPC_SRVFIND_H
#define QSIPC_SRVFIND_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* names: the node list of a string-list option.  *result_return gets a new list (new nodes
 * holding the same strings) without the first `_random` entry and with the names after it in
 * random order, or NULL when the list has no `_random` entry.  The caller frees the nodes with
 * TipcSrvServerNamesFree.  Error 3 for NULL arguments (an empty list included). */
T_BOOL TipcSrvRandomizeServerNames(T_OPTION_LIST_NODE names, T_OPTION_LIST_NODE *result_return);
/* Frees the nodes of a list made by TipcSrvRandomizeServerNames (not the strings). */
void TipcSrvServerNamesFree(T_OPTION_LIST_NODE list);

/* Starts a server program for the node (NULL: no -node argument) with optional extra
 * arguments (blank-separated words) and waits up to server_start_timeout seconds for it (a
 * server started as a daemon ends its first process once it is ready).  QSSERVER_CMD, when
 * set, is the command, run by the shell with the arguments as its own arguments; otherwise the
 * program qsserver is run.  A node that does not look like a host name (letters, digits, '-',
 * '.', '_') is refused with error 7.  FALSE with error 9 on timeout, with the error number of
 * a failed start, or when the command ended with a non-zero status. */
T_BOOL TipcSrvStart(T_CONST_STR node, T_CONST_STR extra_args);

/* TRUE when the session is connected, or when a server answers one of server_names (the
 * connection made to find out is closed at once); FALSE with error 502 otherwise. */
T_BOOL TipcSrvIsRunning(void);

T_EXTERN_C_END

#endif
