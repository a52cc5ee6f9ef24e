// The monitoring requests of a client connection, in the order they are registered: the rows
// of server monitoring's front end.
#pragma once

#include <vector>

#include "internal.h"

namespace qs::srv {

struct MonHandler {
  T_INT4 type;
  T_CB_FUNC func;
};
const std::vector<MonHandler> &mon_handlers();
// The front end's handlers of the client requests, in its table's order.
std::vector<MonHandler> mon_client_handlers();

}  // namespace qs::srv

namespace qs::srv {

// The handlers of a server connection after its default handler, in the order they are
// registered.
const std::vector<MonHandler> &server_handlers();

}  // namespace qs::srv
