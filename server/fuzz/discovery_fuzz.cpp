// Fuzzes the server's reading of a discovery datagram: the input is the datagram, handed over in
// a buffer of exactly its size so that any read past it is caught.  An accepted request has a
// version the server answers and a node name of characters the datagram held; one that is no
// text comes with a printable, bounded rendering of its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> datagram(data, data + size);
  qs::srv::DiscoveryRequest request = qs::srv::parse_discovery_request(datagram.data(), datagram.size());
  using R = qs::srv::DiscoveryRequest;
  if (request.status == R::kNotText) {
    if (size > 0 && std::memchr(datagram.data(), '\0', size) != nullptr) std::abort();
    // What a warning prints of it: printable, bounded.
    if (request.text.size() > qs::srv::kPeerTextMax * 4 + 32) std::abort();
    for (char c : request.text)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
    return 0;
  }
  if (request.text.size() >= size) std::abort();
  if (request.status == R::kAccepted) {
    if (request.fields != 2 || request.version < T_SRV_BCAST_PROTOCOL_VERSION) std::abort();
    if (request.node.empty() || request.node.size() > request.text.size()) std::abort();
    if (request.text.find(request.node) == std::string::npos) std::abort();
  }
  return 0;
}
