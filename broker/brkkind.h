// The broker's process kind: the names, options and operations with which the server's modules
// run as the broker.  Not a public header.
#pragma once

#include <vector>

#include "kind.h"

namespace qs::brk {

const qs::srv::ProcessKind &broker_kind();

// The broker's own handler of a monitoring request relayed by another broker (the subject
// subscribe poll, the client polls), or NULL where the server's serves.
T_CB_FUNC mon_handler(T_INT4 type);
// The broker's own handler of another broker's guaranteed-delivery message (gmd_ack,
// gmd_srv_init, gmd_srv_init_delete_result), or NULL where the server's serves.
T_CB_FUNC gmd_handler(T_INT4 type);

// The subject, then those of its match table, then those of its peer table.
inline std::vector<T_SRV_SUBJECT> with_links(T_SRV_SUBJECT subject) {
  std::vector<T_SRV_SUBJECT> out{subject};
  for (T_PTR_ARY table : {subject->match_table, subject->peer_table})
    for (T_INT4 i = 0; table != nullptr && i < T_GPA_COUNT(table); ++i)
      out.push_back(static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(table, i)));
  return out;
}

// A receiver of guaranteed messages: a client (its name and disconnect mode) or a warm client
// (its name, mode 1); neither: no name.
struct Receiver {
  const char *name = nullptr;
  T_INT4 mode = 0;
  bool warm = false;
};
inline Receiver receiver_of(T_SRV_CLIENT client, T_SRV_WACL wacl) {
  if (client != nullptr) return {client->name, client->disconnect_mode, false};
  if (wacl != nullptr) return {wacl->name, 1, true};
  return {};
}

}  // namespace qs::brk
