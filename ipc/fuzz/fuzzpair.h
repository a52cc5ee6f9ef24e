// The "fuzzpair" link driver of the connection fuzz targets: the address of a link is the number
// of a socket the target already holds (one end of a socket pair), so a connection can be made
// over it without listening anywhere.  init() also silences the library's output.
#pragma once

#include <cstdarg>
#include <string>

#include "conn_record.h"

namespace fuzzpair {

inline int discard_va(const char *, va_list) { return 0; }

inline T_BOOL adopt(T_IPC_LINK link, T_CONST_STR, T_CONST_STR address) {
  auto cell = static_cast<T_INT4 *>(T_CALLOC(sizeof(T_INT4), "fuzz link device"));
  *cell = std::stoi(address);
  link->device = cell;
  return T_TRUE;
}

inline T_BOOL no_server(T_IPC_LINK, T_CONST_STR) { return T_FALSE; }

inline void init() {
  TutSetOutputFunc(discard_va);
  TutPerrorSetEnable(T_FALSE);
  TipcLinkDriverCreate("fuzzpair", 0, 0, no_server, adopt, TipcLinkSocketAcceptClient, TipcLinkSocketDestroy,
                       TipcLinkSocketCheck, TipcLinkSocketSend, TipcLinkSocketRecv, TipcLinkSocketSetBlockMode,
                       TipcLinkSocketGetMultiplexSource, nullptr, nullptr);
}

}  // namespace fuzzpair
