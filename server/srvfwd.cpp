// Forwarding without repacking: the facts by which the rule (srvfwd.h) chooses the path of a
// message a client sent.  The received packet was checked in full when it was unpacked (frame
// bounds, header, extensions, field count, every descriptor and its data, nested packets); the
// copy of its fields is made only while the message still holds them in the packed form, so
// that a receiver gets the bytes the full path would write.  The field area does not depend on
// the receiver (the server writes its own formats; receivers of other formats convert on
// reading), so only the header is written per connection.
#include "srvfwd.h"

#include "crypt/crypt_internal.h"

namespace qs::srv::fwd {

Facts facts_of(T_SRV_CLIENT client, T_IPC_MSG msg, const RouteOptions &options) {
  Facts facts;
  facts.enabled = options.forward_fields;
  // Asked for every routed message: the usual answers without a call.
  T_CB_LIST every_type = client->conn != nullptr ? client->conn->global_process_cbs : nullptr;
  facts.server_reads = every_type != nullptr && qs::ipc::cb_list_count(every_type) > 0;
  facts.sealed_type = qs::ipc::g_sealed_types.load(std::memory_order_acquire) && qs::ipc::crypt::type_sealed(msg->type);
  return facts;
}

}  // namespace qs::srv::fwd
