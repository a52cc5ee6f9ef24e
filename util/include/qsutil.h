/* libqsutil: the utility library under every program of the system. */
#ifndef QSUTIL_H
#define QSUTIL_H

#include "qsutil/types.h"
#include "qsutil/macros.h"
#include "qsutil/errors.h"
#include "qsutil/diag.h"
#include "qsutil/memory.h"
#include "qsutil/thread.h"
#include "qsutil/rwmutex.h"
#include "qsutil/numfmt.h"
#include "qsutil/list.h"
#include "qsutil/hash.h"
#include "qsutil/charfmt.h"
#include "qsutil/timeutil.h"
#include "qsutil/strutil.h"
#include "qsutil/lobe.h"
#include "qsutil/callback.h"
#include "qsutil/ptrary.h"
#include "qsutil/graph.h"
#include "qsutil/lexer.h"
#include "qsutil/option.h"
#include "qsutil/ident.h"
#include "qsutil/files.h"
#include "qsutil/socket.h"
#include "qsutil/interrupt.h"
#include "qsutil/ring.h"
#include "qsutil/func.h"
#include "qsutil/playback.h"
#include "qsutil/command.h"
#include "qsutil/optverify.h"

#endif
