/* Links and link drivers.  A link is the byte transport under a connection: a listening
 * endpoint, an accepted endpoint or a client endpoint.  A link driver is a record of nine
 * operations registered under a name; every endpoint is written as a link name
 * driver:node:address (tcp:hostA:5101, local:_node:QSSERVER).  Shorter names (a driver alone,
 * a node alone, `_node`) are completed from the driver's default address for the kind of
 * process being reached (`QSserver`, `QSbroker`) and, without a driver, tried over a list of
 * protocols.
 *
 * The registry is built on first use and then holds the drivers `local`, `tcp`, `decnet` and
 * `udp_broadcast` (registered in that order) with their default addresses.  Driver names
 * compare without regard to case; logical names of defaults with regard to case.
 *
 * Link operations take no lock: the owner of a link (normally a connection) serialises its
 * use. */
#ifndef QSIPC_LINK_H
#define QSIPC_LINK_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

typedef struct T_IPC_LINK_DRIVER_STRUCT T_IPC_LINK_DRIVER_STRUCT, *T_IPC_LINK_DRIVER;
typedef struct T_IPC_LINK_DEFAULT_STRUCT T_IPC_LINK_DEFAULT_STRUCT, *T_IPC_LINK_DEFAULT;
typedef struct T_IPC_LINK_STRUCT T_IPC_LINK_STRUCT, *T_IPC_LINK;

/* The nine driver operations.  send gives the bytes taken or -1; recv the bytes received (at
 * least 1) or -1, a peer that closed the link being -1 with error 10, never 0. */
typedef T_BOOL (*T_IPC_LINK_CREATE_SERVER_FUNC)(T_IPC_LINK link, T_CONST_STR address);
typedef T_BOOL (*T_IPC_LINK_CREATE_CLIENT_FUNC)(T_IPC_LINK link, T_CONST_STR node, T_CONST_STR address);
typedef T_BOOL (*T_IPC_LINK_ACCEPT_CLIENT_FUNC)(T_IPC_LINK listening_link, T_IPC_LINK new_link);
typedef T_BOOL (*T_IPC_LINK_DESTROY_FUNC)(T_IPC_LINK link);
typedef T_BOOL (*T_IPC_LINK_CHECK_FUNC)(T_IPC_LINK link, T_IO_CHECK_MODE check_mode, T_REAL8 timeout);
typedef T_INT4 (*T_IPC_LINK_SEND_FUNC)(T_IPC_LINK link, T_PTR buffer, T_INT4 size);
typedef T_INT4 (*T_IPC_LINK_RECV_FUNC)(T_IPC_LINK link, T_PTR buffer, T_INT4 size);
typedef T_BOOL (*T_IPC_LINK_SET_BLOCK_MODE_FUNC)(T_IPC_LINK link, T_BOOL block_mode);
typedef T_BOOL (*T_IPC_LINK_GET_MULTIPLEX_SOURCE_FUNC)(T_IPC_LINK link, T_INT4 *source_return);

/* A registered driver, owned by the registry.  multiplex_mode 0: get_multiplex_source gives a
 * descriptor that can be waited on (the only mode the session dispatcher takes); network_flag
 * 1: the driver reaches other nodes.  The two reserved words are 0 and travel unchanged to the
 * dispatcher objects made for links of the driver.  defaults: logical name -> default. */
struct T_IPC_LINK_DRIVER_STRUCT {
  T_STR name;
  T_INT4 multiplex_mode;
  T_INT4 network_flag;
  T_IPC_LINK_CREATE_SERVER_FUNC create_server;
  T_IPC_LINK_CREATE_CLIENT_FUNC create_client;
  T_IPC_LINK_ACCEPT_CLIENT_FUNC accept_client;
  T_IPC_LINK_DESTROY_FUNC destroy;
  T_IPC_LINK_CHECK_FUNC check;
  T_IPC_LINK_SEND_FUNC send;
  T_IPC_LINK_RECV_FUNC recv;
  T_IPC_LINK_SET_BLOCK_MODE_FUNC set_block_mode;
  T_IPC_LINK_GET_MULTIPLEX_SOURCE_FUNC get_multiplex_source;
  T_PTR reserved1;
  T_PTR reserved2;
  T_HASH_TABLE defaults;
  T_PTR user_prop;
};

/* The default address of one kind of process (its logical name) for one driver: a port number
 * as decimal text for tcp and udp_broadcast, a socket name for local and decnet. */
struct T_IPC_LINK_DEFAULT_STRUCT {
  T_STR name;
  T_STR value;
  T_IPC_LINK_DRIVER driver;
};

/* One endpoint.  name is the link name as its creator gave it (an accepted link has a copy of
 * its listening link's name); device is the driver's own data (for the socket drivers a 4-byte
 * cell holding the descriptor); block_mode is TRUE (blocking) at creation. */
struct T_IPC_LINK_STRUCT {
  T_STR name;
  T_IPC_LINK_DRIVER driver;
  T_PTR device;
  T_BOOL block_mode;
  T_PTR user_prop;
};

/* What TipcLinkNameExpandTraverse hands to its function for each completed name: the name as
 * the caller gave it, the completed driver:node:address (valid only during that call; copy it
 * to keep it), and whether the driver came from the protocol list. */
typedef struct T_IPC_LINK_EXPAND_DATA_STRUCT {
  T_STR name;
  T_STR expanded_name;
  T_BOOL from_protocols;
} T_IPC_LINK_EXPAND_DATA_STRUCT, *T_IPC_LINK_EXPAND_DATA;

typedef T_PTR (*T_IPC_LINK_DRIVER_TRAV_FUNC)(T_STR name, T_IPC_LINK_DRIVER driver, T_PTR arg);
typedef T_PTR (*T_IPC_LINK_EXPAND_FUNC)(T_IPC_LINK_DRIVER driver, T_IPC_LINK_EXPAND_DATA data, T_PTR arg);

/* ---- the driver registry ---- */

/* Checks, in this order: NULL name 3; multiplex mode outside 0..7 or network flag outside 0..1
 * 7; a NULL operation 3; a reserved word not 0 7; a driver of that name (any case) 6. */
T_IPC_LINK_DRIVER TipcLinkDriverCreate(T_CONST_STR name, T_INT4 multiplex_mode, T_INT4 network_flag,
                                       T_IPC_LINK_CREATE_SERVER_FUNC create_server,
                                       T_IPC_LINK_CREATE_CLIENT_FUNC create_client,
                                       T_IPC_LINK_ACCEPT_CLIENT_FUNC accept_client, T_IPC_LINK_DESTROY_FUNC destroy,
                                       T_IPC_LINK_CHECK_FUNC check, T_IPC_LINK_SEND_FUNC send,
                                       T_IPC_LINK_RECV_FUNC recv, T_IPC_LINK_SET_BLOCK_MODE_FUNC set_block_mode,
                                       T_IPC_LINK_GET_MULTIPLEX_SOURCE_FUNC get_multiplex_source, T_PTR reserved1,
                                       T_PTR reserved2);
/* NULL without an error number when no driver has the name. */
T_IPC_LINK_DRIVER TipcLinkDriverLookup(T_CONST_STR name);
/* Removes the driver and frees it with its defaults; links still using it are not looked for. */
T_BOOL TipcLinkDriverDestroy(T_IPC_LINK_DRIVER driver);
/* Calls func(name, driver, arg) per driver until one returns non-NULL; NULL with error 18 after
 * the last. */
T_PTR TipcLinkDriverTraverse(T_IPC_LINK_DRIVER_TRAV_FUNC func, T_PTR arg);
T_BOOL TipcLinkDriverGetName(T_IPC_LINK_DRIVER driver, T_STR *name_return);
T_BOOL TipcLinkDriverGetMultiplexMode(T_IPC_LINK_DRIVER driver, T_INT4 *mode_return);
T_BOOL TipcLinkDriverGetUserProp(T_IPC_LINK_DRIVER driver, T_PTR *prop_return);
T_BOOL TipcLinkDriverSetUserProp(T_IPC_LINK_DRIVER driver, T_PTR prop);

/* Error 6 when the driver already has a default of that logical name. */
T_IPC_LINK_DEFAULT TipcLinkDefaultCreate(T_IPC_LINK_DRIVER driver, T_CONST_STR logical_name, T_CONST_STR value);
/* NULL without an error number when the driver has none. */
T_IPC_LINK_DEFAULT TipcLinkDefaultLookup(T_IPC_LINK_DRIVER driver, T_CONST_STR logical_name);

/* ---- link names ---- */

/* Completes the name for the process kind `logical_name` and calls func for it (a name with a
 * driver) or for each protocol of the list in order (a name without one), returning the first
 * non-NULL result.  A name with an unregistered driver gives NULL without an error number; a
 * driver followed by a colon and nothing 7; no protocols for a name without a driver 7; every
 * call returning NULL 18.  protocols is the value of an enumerated-list option or NULL. */
T_PTR TipcLinkNameExpandTraverse(T_CONST_STR name, T_CONST_STR logical_name, T_OPTION_LIST_NODE protocols,
                                 T_IPC_LINK_EXPAND_FUNC func, T_PTR arg);
/* *same_return: whether two full link names denote the same endpoint (drivers and addresses
 * compared without case, tcp nodes as hosts).  Error 7 when either name lacks a part. */
T_BOOL TipcLinkNameCompare(T_CONST_STR name1, T_CONST_STR name2, T_BOOL *same_return);

/* ---- links ---- */

/* A listening link for a full link name on this node (error 7 for another node). */
T_IPC_LINK TipcLinkCreateServer(T_CONST_STR name);
T_IPC_LINK TipcLinkCreateClient(T_CONST_STR name);
T_IPC_LINK TipcLinkAcceptClient(T_IPC_LINK listening_link);
/* The driver's result; the link is freed whatever it is. */
T_BOOL TipcLinkDestroy(T_IPC_LINK link);
/* Waits until the link is readable (T_IO_CHECK_READ) or writable; timeout -1.0 for ever or at
 * least 0.0; error 9 when the time ran out. */
T_BOOL TipcLinkCheck(T_IPC_LINK link, T_IO_CHECK_MODE check_mode, T_REAL8 timeout);
/* Byte counts or -1; a size of 0 gives 0 without calling the driver. */
T_INT4 TipcLinkSend(T_IPC_LINK link, T_PTR buffer, T_INT4 size);
T_INT4 TipcLinkRecv(T_IPC_LINK link, T_PTR buffer, T_INT4 size);
/* Reads until size bytes arrived, waiting up to `timeout` before each piece (the full value
 * for every piece).  The bytes read when a wait ran out (error 9) or a read failed; -1 when
 * nothing was read. */
T_INT4 TipcLinkRecvTimeout(T_IPC_LINK link, T_PTR buffer, T_INT4 size, T_REAL8 timeout);
/* Reads without waiting first until size bytes arrived or a read failed. */
T_INT4 TipcLinkRecvAll(T_IPC_LINK link, T_PTR buffer, T_INT4 size);
T_BOOL TipcLinkGetBlockMode(T_IPC_LINK link, T_BOOL *mode_return);
T_BOOL TipcLinkSetBlockMode(T_IPC_LINK link, T_BOOL mode);
/* The device pointer itself. */
T_BOOL TipcLinkGetDevice(T_IPC_LINK link, T_PTR *device_return);
T_BOOL TipcLinkSetDevice(T_IPC_LINK link, T_PTR device);
T_BOOL TipcLinkGetDriver(T_IPC_LINK link, T_IPC_LINK_DRIVER *driver_return);
T_BOOL TipcLinkGetUserProp(T_IPC_LINK link, T_PTR *prop_return);
T_BOOL TipcLinkSetUserProp(T_IPC_LINK link, T_PTR prop);
T_BOOL TipcLinkGetMultiplexSource(T_IPC_LINK link, T_INT4 *source_return);

/* ---- the socket drivers ---- */

/* Register one built-in driver with its defaults (the registry calls them when it is built). */
T_BOOL TipcLinkDriverLocalInit(void);
T_BOOL TipcLinkDriverTcpInit(void);
T_BOOL TipcLinkDriverDecnetInit(void);
T_BOOL TipcLinkDriverUdpBroadcastInit(void);

/* The operations shared by the socket drivers; the device is a 4-byte descriptor cell.  Send
 * and receive map EAGAIN to 25, EPIPE and ECONNRESET (and a receive of 0 bytes) to 10, EINTR
 * with a counted interrupt to 16 and other failures to 1; an EINTR that the interrupt counter
 * did not see is retried. */
T_BOOL TipcLinkSocketAcceptClient(T_IPC_LINK listening_link, T_IPC_LINK new_link);
T_BOOL TipcLinkSocketDestroy(T_IPC_LINK link);
T_BOOL TipcLinkSocketCheck(T_IPC_LINK link, T_IO_CHECK_MODE check_mode, T_REAL8 timeout);
T_INT4 TipcLinkSocketSend(T_IPC_LINK link, T_PTR buffer, T_INT4 size);
T_INT4 TipcLinkSocketRecv(T_IPC_LINK link, T_PTR buffer, T_INT4 size);
T_BOOL TipcLinkSocketSetBlockMode(T_IPC_LINK link, T_BOOL block_mode);
T_BOOL TipcLinkSocketGetMultiplexSource(T_IPC_LINK link, T_INT4 *source_return);

/* A port from an address: all decimal digits (an empty text gives 0) up to 65535, else a
 * service name of the services database for protocol tcp; error 7 otherwise. */
T_BOOL TipcLinkSocketParsePort(T_CONST_STR text, T_INT4 *port_return);
/* Nothing to set on this platform: always error 15. */
T_BOOL TipcWinLinkSocketSetMultiplex(void);

T_EXTERN_C_END

#endif
