// libqsipcobj: the object binding of the messaging library, classes over the handles and calls
// of libqsipc.  Every operation calls the matching library function and records in the
// object's `status` whether it worked; no operation throws.
#ifndef QSIPCOBJ_H
#define QSIPCOBJ_H

#include "qsipcobj/tobj.h"
#include "qsipcobj/tmt.h"
#include "qsipcobj/tmsg.h"
#include "qsipcobj/tmsgmanp.h"
#include "qsipcobj/tmsgfile.h"
#include "qsipcobj/tconn.h"
#include "qsipcobj/tipccw.h"
#include "qsipcobj/tlocclt.h"
#include "qsipcobj/tlocsrv.h"
#include "qsipcobj/ttcpclt.h"
#include "qsipcobj/ttcpsrv.h"
#include "qsipcobj/tdecclt.h"
#include "qsipcobj/tdecsrv.h"
#include "qsipcobj/tsrv.h"
#include "qsipcobj/tmon.h"
#include "qsipcobj/tmonclt.h"
#include "qsipcobj/tmonsrv.h"

#endif
