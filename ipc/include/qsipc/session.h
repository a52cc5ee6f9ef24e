/* The session dispatcher: the event loop of the server, the broker and the graphical monitor.
 *
 * A session holds objects (links, connections and raw descriptors called sources), each waiting
 * for one direction (T_IO_CHECK_READ or T_IO_CHECK_WRITE) with a priority and a callback.  One
 * dispatch waits until some objects are ready or the timeout passes, then calls the ready
 * objects' callbacks in descending priority; among equal priorities in the order the objects
 * were added or last re-prioritised.  Descriptors of any number may be waited on, and one wait
 * costs in proportion to the objects that became ready, not to all the objects held.
 *
 * Timeouts are seconds: -1.0 waits for ever; other negative values fail with error 7.
 *
 * A session takes no locks: it is used by one thread.  Callbacks may add and remove objects of
 * their own session, themselves included; an object removed while its callback runs, or while a
 * dispatch still means to visit it, is freed once nothing refers to it any more, and a removed
 * object that had not been called yet in the running dispatch is not called. */
#ifndef QSIPC_SESSION_H
#define QSIPC_SESSION_H

#include "qsipc/types.h"
#include "qsipc/link.h"

T_EXTERN_C_BEGIN

typedef struct T_IPC_SESSION_STRUCT *T_IPC_SESSION;
typedef struct T_IPC_SESSION_OBJECT_STRUCT *T_IPC_SESSION_OBJECT;

typedef enum {
  T_IPC_SESSION_OBJECT_LINK = 0,
  T_IPC_SESSION_OBJECT_CONN = 1,
  T_IPC_SESSION_OBJECT_SOURCE = 2
} T_IPC_SESSION_OBJECT_TYPE;

/* What a callback receives: its session, the direction the object became ready for, and the
 * session object. */
typedef struct T_IPC_SESSION_DISPATCH_DATA_STRUCT {
  T_IPC_SESSION session;
  T_IO_CHECK_MODE check_mode;
  T_IPC_SESSION_OBJECT object;
} T_IPC_SESSION_DISPATCH_DATA_STRUCT, *T_IPC_SESSION_DISPATCH_DATA;

/* Called as callback(object, data, arg): object is the link, the connection, or for a source the
 * address of the caller's descriptor variable. */
typedef void (*T_IPC_SESSION_FUNC)(T_PTR object, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg);
/* A multiplex hook, called when an object is queued as ready without waiting: (object, its check
 * mode, the session, 0, 0). */
typedef T_BOOL (*T_IPC_SESSION_MULTIPLEX_HOOK)(T_IPC_SESSION_OBJECT object, T_IO_CHECK_MODE check_mode,
                                               T_IPC_SESSION session, T_PTR arg1, T_PTR arg2);
/* Called per object in dispatch order; a non-NULL result stops the traversal. */
typedef T_PTR (*T_IPC_SESSION_TRAV_FUNC)(T_IPC_SESSION session, T_IPC_SESSION_OBJECT object, T_PTR arg);

T_IPC_SESSION TipcSessionCreate(void);
/* Removes every object and frees the session (deferred to the end of the running dispatch when
 * called from one of its callbacks). */
T_BOOL TipcSessionDestroy(T_IPC_SESSION session);

/* Add an object with priority 0, behind every object of priority 0 or more.  Errors: NULL
 * session, link, connection, descriptor address or callback 3; check mode not 0 or 1 (or a
 * source's multiplex mode outside 0..7) 7; a multiplex mode other than 0, or a connection
 * without a link, 15; the same link, connection or descriptor variable already added for that
 * check mode 6; a descriptor that cannot be waited on, the system's error.  A descriptor that
 * refers to a plain file is always ready, as such files are. */
T_IPC_SESSION_OBJECT TipcSessionLinkAdd(T_IPC_SESSION session, T_IPC_LINK link,
                                        T_IO_CHECK_MODE check_mode, T_IPC_SESSION_FUNC callback, T_PTR arg);
T_IPC_SESSION_OBJECT TipcSessionConnAdd(T_IPC_SESSION session, T_IPC_CONN conn, T_IO_CHECK_MODE check_mode,
                                        T_IPC_SESSION_FUNC callback, T_PTR arg);
/* The descriptor is read through fd when the source is added; lookups match the address. */
T_IPC_SESSION_OBJECT TipcSessionSourceAdd(T_IPC_SESSION session, T_INT4 *fd, T_INT4 multiplex_mode,
                                          T_IPC_SESSION_MULTIPLEX_HOOK hook, T_PTR data, T_IO_CHECK_MODE check_mode,
                                          T_IPC_SESSION_FUNC callback, T_PTR arg);

/* NULL with error 8 when absent. */
T_IPC_SESSION_OBJECT TipcSessionLinkLookup(T_IPC_SESSION session, T_IPC_LINK link,
                                           T_IO_CHECK_MODE check_mode);
T_IPC_SESSION_OBJECT TipcSessionConnLookup(T_IPC_SESSION session, T_IPC_CONN conn, T_IO_CHECK_MODE check_mode);
T_IPC_SESSION_OBJECT TipcSessionSourceLookup(T_IPC_SESSION session, T_INT4 *fd, T_INT4 multiplex_mode,
                                             T_IO_CHECK_MODE check_mode);

/* Error 7 for an object of another session, 8 for one already removed. */
T_BOOL TipcSessionObjectRemove(T_IPC_SESSION session, T_IPC_SESSION_OBJECT object);

/* One wait and one round of callbacks.  Objects already queued as ready are called without
 * waiting (TRUE).  Otherwise TRUE when some object was ready; error 9 is set at the end of every
 * round, so FALSE with 9 means that nothing was ready.  A signal counted by the interrupt
 * counter ends the wait with error 16; any other failure of the wait gives the system's error. */
T_BOOL TipcSessionDispatch(T_IPC_SESSION session, T_REAL8 timeout);
/* Dispatches until the time is used up (TRUE) or a dispatch fails with an error other than 9
 * (FALSE).  With -1.0 it dispatches until a dispatch returns FALSE. */
T_BOOL TipcSessionMainLoop(T_IPC_SESSION session, T_REAL8 timeout);
/* One ready object, taken from the ready list, whose callback is not called; NULL with 9 when
 * nothing became ready within the timeout. */
T_IPC_SESSION_OBJECT TipcSessionObjectNext(T_IPC_SESSION session, T_REAL8 timeout);
/* Marks an object ready without waiting (error 6 when it is already marked) and calls its
 * multiplex hook; the next dispatch calls it. */
T_BOOL TipcSessionQueueReadyObject(T_IPC_SESSION_OBJECT object);
/* NULL with error 18 when every call returned NULL. */
T_PTR TipcSessionObjectTraverse(T_IPC_SESSION session, T_IPC_SESSION_TRAV_FUNC func, T_PTR arg);
/* Sets the priority and moves the object behind every object of equal or higher priority. */
T_BOOL TipcSessionObjectSetPriority(T_IPC_SESSION_OBJECT object, T_INT4 priority);

T_BOOL TipcSessionObjectGetType(T_IPC_SESSION_OBJECT object, T_IPC_SESSION_OBJECT_TYPE *type_return);
T_BOOL TipcSessionObjectGetMultiplexMode(T_IPC_SESSION_OBJECT object, T_INT4 *mode_return);
T_BOOL TipcSessionObjectGetPriority(T_IPC_SESSION_OBJECT object, T_INT4 *priority_return);
T_BOOL TipcSessionObjectGetCheckMode(T_IPC_SESSION_OBJECT object, T_IO_CHECK_MODE *mode_return);
T_BOOL TipcSessionObjectGetSession(T_IPC_SESSION_OBJECT object, T_IPC_SESSION *session_return);
/* The address of the object's stored link, connection or descriptor-variable pointer. */
T_BOOL TipcSessionObjectGetObject(T_IPC_SESSION_OBJECT object, T_PTR **object_return);
T_BOOL TipcSessionObjectGetUserProp(T_IPC_SESSION_OBJECT object, T_PTR *prop_return);
T_BOOL TipcSessionObjectSetUserProp(T_IPC_SESSION_OBJECT object, T_PTR prop);
T_BOOL TipcSessionGetUserProp(T_IPC_SESSION session, T_PTR *prop_return);
T_BOOL TipcSessionSetUserProp(T_IPC_SESSION session, T_PTR prop);

/* A callback for objects that should never become ready: a warning and the object printed to
 * the debug output. */
void TipcSessionNoDispatchDf(T_PTR object, T_IPC_SESSION_DISPATCH_DATA data, T_PTR arg);

T_BOOL TipcSessionPrint(T_IPC_SESSION session, T_OUT_FUNC func);
T_BOOL TipcSessionObjectPrint(T_IPC_SESSION_OBJECT object, T_OUT_FUNC func);

T_EXTERN_C_END

#endif
