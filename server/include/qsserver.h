/* libqsserver: the message server's modules, for the program qsserver and the programs built
 * on the server (server monitoring, the broker). */
#ifndef QSSERVER_H
#define QSSERVER_H

#include "qsipc.h"

#include "qsserver/types.h"
#include "qsserver/srvmt.h"
#include "qsserver/srvopts.h"
#include "qsserver/srvapp.h"
#include "qsserver/srvcl.h"
#include "qsserver/srvdg.h"
#include "qsserver/srvroute.h"
#include "qsserver/srvinit.h"
#include "qsserver/srvconn.h"
#include "qsserver/srvmain.h"
#include "qsserver/srvcmd.h"
#include "qsserver/srvlog.h"
#include "qsserver/srvsrvr.h"
#include "qsserver/srvmon.h"
#include "qsserver/srvgmd.h"

#endif
