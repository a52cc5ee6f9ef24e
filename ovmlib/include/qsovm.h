/* The extension kit: process names and their resolution through the server, peer connections
 * negotiated through the server, header, container and user messages with transactions,
 * conversions of integer, real and character formats, token and environment expansion, log
 * lines, small system and memory helpers, and file transfer with remote commands. */
#ifndef QSOVM_H
#define QSOVM_H

#include "qsovm/conv.h"
#include "qsovm/helpers.h"
#include "qsovm/kit.h"
#include "qsovm/names.h"
#include "qsovm/peer.h"
#include "qsovm/hdrmsg.h"
#include "qsovm/ftp.h"

#endif
