/* libqsipc: the messaging library (messages, message types, connections and the server
 * session), on top of the utility library. */
#ifndef QSIPC_H
#define QSIPC_H

#include "qsutil.h"

#include "qsipc/types.h"
#include "qsipc/threads.h"
#include "qsipc/mt.h"
#include "qsipc/mtstd.h"
#include "qsipc/srvlog.h"
#include "qsipc/msg.h"
#include "qsipc/msgprop.h"
#include "qsipc/msgappend.h"
#include "qsipc/msgread.h"
#include "qsipc/subject.h"
#include "qsipc/buf.h"
#include "qsipc/packet.h"
#include "qsipc/msgext.h"
#include "qsipc/link.h"
#include "qsipc/conn.h"
#include "qsipc/gmd.h"
#include "qsipc/msgprint.h"
#include "qsipc/msgfile.h"
#include "qsipc/connio.h"
#include "qsipc/session.h"
#include "qsipc/srv.h"
#include "qsipc/srvfind.h"
#include "qsipc/brk.h"
#include "qsipc/mon.h"
#include "qsipc/dev.h"
#include "qsipc/crypt.h"
#include "qsipc/login.h"

#endif
