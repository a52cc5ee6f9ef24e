// The server group as far as this server has it: no server records, so joining a group (over
// server_names or one link name) warns and fails, and the graph holds only this server.
#include "internal.h"

namespace qs::srv {

namespace {

void group_not_available() { TutWarning("Joining a server group is not available in this server.\n"); }

}  // namespace

bool group_create(bool /*init*/) {
  group_not_available();
  return false;
}

bool group_server_connect(const char * /*link_name*/) {
  group_not_available();
  return false;
}

const char *group_vertex_name(T_GRAPH_VERTEX /*vertex*/) { return nullptr; }

}  // namespace qs::srv
