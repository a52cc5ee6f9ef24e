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
// registered: the rows this server serves and, for every request of the group it does not
// serve yet (guaranteed delivery across the group, unique names, subscriptions, priming, stop
// relays and the monitoring relays), the one pending handler, which drops the message and warns
// once per server.
const std::vector<MonHandler> &server_handlers();
void server_not_available(T_PTR conn, T_CB_DATA data, T_PTR server);
// Forgets the warning given to a server record that is freed.
void forget_server_warnings(T_SRV_SERVER server);

}  // namespace qs::srv
