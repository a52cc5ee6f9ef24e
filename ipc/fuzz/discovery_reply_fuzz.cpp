// Fuzzes the client's reading of a discovery answer: the input is the datagram, handed over in
// a buffer of exactly its size so that any read past it is caught.  An accepted answer has a
// version the client understands, a host, and no more names than are tried, none of them empty.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "srvfind_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using qs::ipc::srv::DiscoveryReply;
  std::vector<char> datagram(data, data + size);
  DiscoveryReply reply = qs::ipc::srv::parse_discovery_reply(datagram.data(), datagram.size());
  if (reply.status != DiscoveryReply::kAccepted) return 0;
  if (reply.version < qs::ipc::srv::kDiscoveryVersion || reply.host.empty()) std::abort();
  if (reply.names.size() > qs::ipc::srv::kReplyMaxNames) std::abort();
  size_t total = reply.host.size();
  for (const std::string &name : reply.names) {
    if (name.empty()) std::abort();
    total += name.size();
  }
  if (total >= size) std::abort();
  return 0;
}
