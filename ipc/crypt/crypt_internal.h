// What the connection layer and the server need of sealing and connection encryption.  Private
// header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../conn_record.h"
#include "cipher.h"

namespace qs::ipc::crypt {

// ---- the encrypt server ----
// Whether the option use_encrypt_server is on.
bool use_encrypt_server();
// Encodes or decodes through the encrypt server on the local link "vodadar.crypt", starting it
// once when it cannot be reached; the request carries the data and the key.  False with the
// failure printed.
bool encrypt_server_call(bool encode, Bytes data, Bytes key, Bytes aad, std::vector<uint8_t> *out);
// The local link name of the encrypt server and the types of its requests.
constexpr const char *kEncryptServerLink = "vodadar.crypt";
constexpr T_INT4 kMtEncrypt = 2;
constexpr T_INT4 kMtDecrypt = 1;
T_IPC_MT encrypt_server_mt(bool encode);
// Whether a peer's user id may use the encrypt server (this process's own, or root).
bool encrypt_server_peer_ok(T_IPC_CONN conn);

// ---- sealing on connections ----
// Whether any message type has its sealing flag set (until one has, nothing is sealed).
inline bool any_type_sealed() { return g_sealed_types.load(std::memory_order_acquire); }
// Whether messages of the type are sealed by the connection (a flag test while no type has its
// sealing flag set).
bool type_sealed(T_INT4 type);
// The form in which a message of a sealed type leaves: *out receives a new sealed message the
// caller destroys; for other types *out stays NULL and true is returned.  False (error 8) when
// the type is sealed and no key is found, or when sealing fails: the message must not leave.
// The guaranteed-delivery spool stores this form (numbered before it is sealed) and every
// resend sends it, so that nothing is sealed twice and no plaintext is kept.
// (Inline: while no type is sealed, nothing but the flag test runs for each message.)
bool msg_seal_typed_for_send(T_IPC_MSG msg, T_IPC_MSG *out);
inline bool msg_seal_for_send(T_IPC_MSG msg, T_IPC_MSG *out) {
  *out = nullptr;
  return !any_type_sealed() || msg_seal_typed_for_send(msg, out);
}
// A received message of a sealed type: its unsealed form replaces *msg (the received one is
// destroyed) and true is returned; one that is not sealed or does not unseal is destroyed,
// with a warning naming its type and sender, *msg becomes NULL and false is returned.
// Other types pass unchanged.
bool msg_unseal_typed_received(T_IPC_MSG *msg);
inline bool msg_unseal_received(T_IPC_MSG *msg) { return !any_type_sealed() || msg_unseal_typed_received(msg); }

// Prints a message for diagnostics (connection prints, warnings): a message of a sealed type
// only in its sealed form (sealed on the fly with its destination's key when it is plaintext),
// or its header without its fields when no key is found, so that no plaintext is shown.
void msg_print_diag(T_IPC_MSG msg, T_OUT_FUNC func);

// ---- connection encryption ----
// Frees the connection's encryption record (at its destruction).
void conn_crypt_destroy(T_IPC_CONN conn);
// Whether the reader must stop unpacking after a message of this type (a type-3 message
// changes how the next frames are read); conn_crypt_resume unpacks what was held.
constexpr T_INT4 kMtConnCrypt = 3;
// Whether the connection waits for the answer to its own type-3 request: the reader then stops
// unpacking after a type-3 message until the handler has processed it.
bool conn_crypt_awaiting(T_IPC_CONN conn);
// The frame cipher of a connection's running encryption (what TovEncodeCb and TovDecodeCb do
// with the record as argument).  The connection calls it itself when the record's callback is
// the only one of its kind (frame_cbs_sole), the hot path of an encrypted connection.
// frame_seal: *out and *out_n designate the frame body (ciphertext and tag, in the record),
// or NULL and -1 when it cannot be sealed.  frame_open takes a frame body and gives the packet,
// 8-aligned in a buffer of the record that the next frame reuses (NULL and 0 when it does not
// open, with a warning).
bool frame_cbs_sole(T_IPC_CONN conn, T_CB_LIST list, bool encode);
void frame_seal(T_IPC_CONN conn, ConnCrypt *c, T_PTR in, T_INT4 n, T_PTR *out, T_INT4 *out_n);
// The same in place: data holds the n bytes of the packet and room for kTagSize more, and
// receives the frame body (ciphertext, then tag).  False when it cannot be sealed (data is then
// not to be sent).
bool frame_seal_in_place(T_IPC_CONN conn, ConnCrypt *c, void *data, T_INT4 n);
void frame_open(T_IPC_CONN conn, ConnCrypt *c, T_PTR in, T_INT4 n, T_PTR *out, T_INT4 *out_n);

// Seals the frames a connection that seals late packed (conn->write_unsealed bytes of them, which
// end at `end` in the write buffer), in buffer order, each with its count.  When they cannot be
// sealed (encryption went off, a cipher failure) they are wiped and taken out of the buffer,
// with the warning and error 505 of a refused encode, and false is returned.  The caller holds
// the write side.
bool frames_seal_pending(T_IPC_CONN conn, T_INT4 end);
// Seals the whole frames that lie in data[start, end) (length words of this process's format,
// each packet followed by room for its tag) in order, with the direction's next counts.  False
// when any cannot be sealed: the count is then unchanged and the range not to be sent.  Touches
// only the bytes and the connection's send cipher state: a thread that holds that state for the
// time (a write owner's) may call it.
bool frames_seal_range(T_IPC_CONN conn, uint8_t *data, T_INT4 start, T_INT4 end);
// Before the send cipher state is used or changed here: a write owner's frames are sealed first.
inline void send_side_settle(T_IPC_CONN conn) {
  if (conn->write_owner != nullptr) conn->write_owner->settle(conn);
}

// Whether the connection's frames are encrypted.
bool conn_encrypted(T_IPC_CONN conn);
// The pre-shared key the connection's encryption was switched on with (empty: none), so that a
// new link of the same session can be switched on again.
std::vector<uint8_t> conn_crypt_psk(T_IPC_CONN conn);
// The connection's link has ended (its record stays, as a warm session's does): the keys end
// with it and the record is off; when encryption was on, the next link is to be switched on
// again with the same pre-shared key.
void conn_crypt_link_ended(T_IPC_CONN conn);
// On a new link of a record whose encryption was on when its old link ended: switches it on
// again (the caller holds none of the connection's locks) and waits for the answer.  True when
// nothing was to be done or encryption is on again; false (with a warning) otherwise, and the
// record still asks to be switched on at its next link.
bool conn_crypt_resume(T_IPC_CONN conn);
// Adds a pre-shared key to the process's registry.
bool psk_add(const void *key, size_t n);
// Reads the pre-shared keys of the key files (each a private file: regular, 0600 or stricter,
// owned by this user, in a directory only its owner or root may write) into the registry;
// false with a warning naming the file that failed.
bool psk_load_files(const std::vector<std::string> &files);

}  // namespace qs::ipc::crypt
