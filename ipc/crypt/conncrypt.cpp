// Connection encryption: switching it on and off with messages of type 3, the per-direction keys
// agreed by an X25519 exchange, the frame cipher behind the connection's encode and decode
// callbacks, and the registry of pre-shared keys an answering end accepts.
//
// Commands of type 3 (int4 command, then for 2 and 3 a binary exchange):
//   0 switch off, answered by 1 (off);  2 switch on with this exchange, answered by 3 (on, with
//   the answering end's exchange) or by 1 when the answering end refuses (an unknown key id).
// An exchange is: format byte 1, a flag byte (1: a key id follows), the ephemeral X25519 public
// key (32 bytes), 16 random bytes, the key id (16 bytes, zero without a pre-shared key).  The id
// is an HKDF fingerprint of the pre-shared key, which never travels.  Both ends derive, by
// HKDF-SHA256 over the shared secret and the pre-shared key, salted by both random parts, with
// both public keys in the info, one key for each direction.  A frame is then the ciphertext and
// tag of one packet; its nonce is the direction's frame count, never sent, so that a changed,
// replayed, reordered, dropped or cut frame fails to decode.
//
// The answering end sends its answer before it switches; the asking end switches when it
// processes the answer, holding its write side meanwhile and reading nothing past the answer
// until then.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "../conn_io.h"
#include "../internal.h"
#include "cipher.h"
#include "crypt_internal.h"

namespace qs::ipc::crypt {

constexpr size_t kRandomSize = 16;
constexpr size_t kKeyIdSize = 16;
constexpr size_t kExchangeSize = 2 + kX25519Size + kRandomSize + kKeyIdSize;
constexpr uint8_t kExchangeFormat = 1;

enum Command : T_INT4 { kOffCall = 0, kOffResult = 1, kOnCall = 2, kOnResult = 3 };

struct Exchange {
  bool has_id = false;
  std::array<uint8_t, kX25519Size> pub{};
  std::array<uint8_t, kRandomSize> random{};
  std::array<uint8_t, kKeyIdSize> id{};
};

struct ConnCrypt {
  T_OV_KEY_STRUCT pub{};  // first: the key record that the type-3 handler's argument points at
  Aead send;
  Aead recv;
  uint64_t send_count = 0;
  uint64_t recv_count = 0;
  // What this end asked for and waits to be answered (-1: nothing).
  T_INT4 pending = -1;
  std::unique_ptr<X25519Key> own_key;
  Exchange own;
  std::vector<uint8_t> psk;  // the pre-shared key of the asked or running exchange
  bool refused = false;      // the last switch-on this end asked for was answered off
  T_CB encode_cb = nullptr;
  T_CB decode_cb = nullptr;
  std::vector<uint8_t> out_frame;
  std::vector<uint64_t> in_frame;  // the last opened packet, 8-aligned for parsing where it lies
  // Encryption was on when the link ended: the next link of the same session is switched on
  // again with this pre-shared key (empty: none) before anything else goes out on it.
  bool resume = false;
  std::vector<uint8_t> resume_psk;
  ~ConnCrypt() {
    wipe(psk);
    wipe(resume_psk);
    wipe(in_frame);
  }
};

namespace {

constexpr char kKeyIdInfo[] = "qs conn key id v1";
constexpr char kKeysInfo[] = "qs conn keys v1";

Bytes text_bytes(const char *s, size_t n) { return Bytes(reinterpret_cast<const uint8_t *>(s), n); }

bool key_id(Bytes psk, std::array<uint8_t, kKeyIdSize> *id) {
  return hkdf_sha256(psk, {}, text_bytes(kKeyIdInfo, sizeof kKeyIdInfo - 1), *id);
}

// ---- the registry of pre-shared keys ----

struct PskRegistry {
  std::mutex mutex;
  struct Entry {
    std::array<uint8_t, kKeyIdSize> id;
    std::vector<uint8_t> key;
  };
  std::vector<Entry> entries;
};

PskRegistry &registry() {
  static PskRegistry *r = new PskRegistry;  // lives as long as the process
  return *r;
}

bool psk_find(const std::array<uint8_t, kKeyIdSize> &id, std::vector<uint8_t> *key) {
  PskRegistry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto &e : r.entries) {
    if (e.id == id) {
      *key = e.key;
      return true;
    }
  }
  return false;
}

// ---- exchanges ----

std::vector<uint8_t> exchange_bytes(const Exchange &x) {
  std::vector<uint8_t> b(kExchangeSize, 0);
  b[0] = kExchangeFormat;
  b[1] = x.has_id ? 1 : 0;
  std::copy(x.pub.begin(), x.pub.end(), b.begin() + 2);
  std::copy(x.random.begin(), x.random.end(), b.begin() + 2 + kX25519Size);
  std::copy(x.id.begin(), x.id.end(), b.begin() + 2 + kX25519Size + kRandomSize);
  return b;
}

bool exchange_parse(const void *data, T_INT4 n, Exchange *x) {
  const auto *p = static_cast<const uint8_t *>(data);
  if (p == nullptr || n != static_cast<T_INT4>(kExchangeSize) || p[0] != kExchangeFormat || p[1] > 1) return false;
  x->has_id = p[1] == 1;
  std::copy(p + 2, p + 2 + kX25519Size, x->pub.begin());
  std::copy(p + 2 + kX25519Size, p + 2 + kX25519Size + kRandomSize, x->random.begin());
  std::copy(p + 2 + kX25519Size + kRandomSize, p + kExchangeSize, x->id.begin());
  return true;
}

// Reads the exchange of a type-3 message at its read position; false when there is none or it
// does not hold together.
bool exchange_read(T_IPC_MSG msg, Exchange *x) {
  T_PTR data = nullptr;
  T_INT4 n = 0;
  qs::ErrStateGuard keep;
  return TipcMsgNextBinary(msg, &data, &n) && exchange_parse(data, n, x);
}

// A fresh exchange of this end, with the key id of psk when one is given.
bool exchange_make(ConnCrypt *c, Bytes psk) {
  c->own_key = std::make_unique<X25519Key>();
  c->own = Exchange{};
  if (!c->own_key->generate() || !random_bytes(c->own.random.data(), c->own.random.size())) return false;
  c->own.pub = c->own_key->public_key();
  if (!psk.empty()) {
    c->own.has_id = true;
    if (!key_id(psk, &c->own.id)) return false;
  }
  return true;
}

// Derives both directions' keys from the two exchanges and installs them; requester tells which
// end this is.  The frame counts start again.
bool keys_install(T_IPC_CONN conn, ConnCrypt *c, const Exchange &req, const Exchange &ans, bool requester) {
  // Frames packed under the old keys leave under them.
  send_side_settle(conn);
  if (conn->write_unsealed > 0) frames_seal_pending(conn, conn->write_buf.size);
  const Exchange &peer = requester ? ans : req;
  std::array<uint8_t, kX25519Size> secret{};
  if (c->own_key == nullptr || !c->own_key->derive(peer.pub.data(), &secret)) return false;
  std::vector<uint8_t> ikm(secret.begin(), secret.end());
  ikm.insert(ikm.end(), c->psk.begin(), c->psk.end());
  wipe(secret.data(), secret.size());
  std::vector<uint8_t> salt(req.random.begin(), req.random.end());
  salt.insert(salt.end(), ans.random.begin(), ans.random.end());
  std::vector<uint8_t> info(kKeysInfo, kKeysInfo + sizeof kKeysInfo - 1);
  info.insert(info.end(), req.pub.begin(), req.pub.end());
  info.insert(info.end(), ans.pub.begin(), ans.pub.end());
  std::array<uint8_t, 2 * kKeySize> keys{};
  bool ok = hkdf_sha256(ikm, salt, info, keys);
  wipe(ikm);
  // The ephemeral private key has done its work.
  c->own_key.reset();
  if (ok) {
    const uint8_t *to_answerer = keys.data();
    const uint8_t *to_requester = keys.data() + kKeySize;
    ok = c->send.set_key(requester ? to_answerer : to_requester, true) &&
         c->recv.set_key(requester ? to_requester : to_answerer, false);
  }
  wipe(keys.data(), keys.size());
  if (!ok) {
    c->send.clear();
    c->recv.clear();
    return false;
  }
  c->send_count = 0;
  c->recv_count = 0;
  return true;
}

ConnCrypt *record_of(T_IPC_CONN conn) {
  if (conn->crypt == nullptr) conn->crypt = new ConnCrypt;
  return conn->crypt;
}

// Installs the frame callbacks (once) with the record as their argument, and marks it on.
bool callbacks_install(T_IPC_CONN conn, ConnCrypt *c) {
  if (c->encode_cb == nullptr) c->encode_cb = TipcConnEncodeCbCreate(conn, TovEncodeCb, c);
  if (c->decode_cb == nullptr) c->decode_cb = TipcConnDecodeCbCreate(conn, TovDecodeCb, c);
  if (c->encode_cb == nullptr || c->decode_cb == nullptr) return false;
  c->pub.on = 1;
  return true;
}

void switch_off(T_IPC_CONN conn, ConnCrypt *c) {
  qs::ErrStateGuard keep;
  if (c->encode_cb != nullptr) {
    qs::ProcessLock lock;
    TutCbTypeNumCbDestroy(T_CB_TYPE_CONN_ENCODE, conn, TovEncodeCb, c);
  }
  if (c->decode_cb != nullptr) {
    qs::ProcessLock lock;
    TutCbTypeNumCbDestroy(T_CB_TYPE_CONN_DECODE, conn, TovDecodeCb, c);
  }
  c->encode_cb = nullptr;
  c->decode_cb = nullptr;
  // Frames packed while on leave sealed.
  send_side_settle(conn);
  if (conn->write_unsealed > 0) frames_seal_pending(conn, conn->write_buf.size);
  c->send.clear();
  c->recv.clear();
  c->pub.on = 0;
  c->pub.key_length = 0;
  c->pub.key = nullptr;
  wipe(c->psk);
  c->psk.clear();
}

T_IPC_MT crypt_mt() {
  T_IPC_MT mt = TipcMtLookupByNum(kMtConnCrypt);
  if (mt != nullptr) return mt;
  qs::ErrStateGuard keep;
  mt = TipcMtCreate("ovm_conn_crypt", kMtConnCrypt, "int4 binary");
  return mt != nullptr ? mt : TipcMtLookupByNum(kMtConnCrypt);
}

// Sends one type-3 message and flushes it.
bool command_send(T_IPC_CONN conn, T_INT4 command, const std::vector<uint8_t> *exchange) {
  T_IPC_MT mt = crypt_mt();
  if (mt == nullptr) return false;
  T_IPC_MSG msg = TipcMsgCreate(mt);
  if (msg == nullptr) return false;
  bool ok = TipcMsgAppendInt4(msg, command) &&
            (exchange == nullptr || TipcMsgAppendBinary(msg, exchange->data(), static_cast<T_INT4>(exchange->size())));
  ok = ok && TipcConnMsgSend(conn, msg) && TipcConnFlush(conn);
  qs::ErrStateGuard keep;
  TipcMsgDestroy(msg);
  return ok;
}

// The answering end of a switch-on.  False when the request is refused or cannot be served
// (the off answer is sent then).
bool answer_on(T_IPC_CONN conn, ConnCrypt *c, T_IPC_MSG msg) {
  Exchange req;
  bool ok = exchange_read(msg, &req);
  std::vector<uint8_t> psk;
  if (ok && req.has_id && !psk_find(req.id, &psk)) {
    TutWarning("Connection <%s>: encryption refused, the peer's key is not known here.\n", conn->name);
    ok = false;
  } else if (!ok) {
    TutWarning("Connection <%s>: encryption refused, the request does not hold together.\n", conn->name);
  }
  if (ok) {
    wipe(c->psk);
    c->psk = psk;
    ok = exchange_make(c, {});
    if (ok) {
      c->own.has_id = req.has_id;
      c->own.id = req.id;
    }
  }
  wipe(psk);
  if (!ok) {
    // Refused: the off answer, and this end off too.
    if (command_send(conn, kOffResult, nullptr)) switch_off(conn, c);
    return false;
  }
  const std::vector<uint8_t> answer = exchange_bytes(c->own);
  const Exchange own = c->own;
  // The answer still travels as the connection is now; the new keys hold from the next frame.
  if (!command_send(conn, kOnResult, &answer)) return false;
  if (!keys_install(conn, c, req, own, false) || !callbacks_install(conn, c)) {
    TutWarning("Connection <%s>: the encryption keys could not be set up.\n", conn->name);
    switch_off(conn, c);
    TipcConnErrorCbCall(conn);
    return false;
  }
  return true;
}

// The asking end processes the answer to its switch-on.
bool on_answered(T_IPC_CONN conn, ConnCrypt *c, T_IPC_MSG msg) {
  Exchange ans;
  bool ok = exchange_read(msg, &ans) && ans.has_id == c->own.has_id && ans.id == c->own.id &&
            keys_install(conn, c, c->own, ans, true) && callbacks_install(conn, c);
  if (!ok) {
    TutWarning("Connection <%s>: the peer's encryption answer does not hold together.\n", conn->name);
    switch_off(conn, c);
  }
  return ok;
}

// Sends a request and waits for its answer, processing it; the connection sends nothing else
// meanwhile (both its locks are held, read first).
bool request(T_IPC_CONN conn, T_INT4 command, Bytes psk) {
  qs::ipc::ConnLock lock(conn);
  ConnCrypt *c = record_of(conn);
  std::vector<uint8_t> exchange;
  if (command == kOnCall) {
    if (!exchange_make(c, psk)) return qs::fail(T_ERR_VAL_INVALID, false);
    exchange = exchange_bytes(c->own);
  }
  c->refused = false;
  c->pending = command;
  if (!command_send(conn, command, command == kOnCall ? &exchange : nullptr)) {
    c->pending = -1;
    c->own_key.reset();
    return false;
  }
  // The key is kept for the answer and, once on, for switching a new link of the same session
  // on again.
  if (command == kOnCall) {
    wipe(c->psk);
    c->psk.assign(psk.begin(), psk.end());
  }
  T_INT4 type = kMtConnCrypt;
  T_IPC_MSG answer = qs::ipc::conn_search(conn, 30.0, qs::ipc::conn_msg_type_is, &type);
  if (answer == nullptr) {
    c->pending = -1;
    c->own_key.reset();
    conn->crypt_hold = T_FALSE;
    return false;
  }
  T_BOOL processed = TipcConnMsgProcess(conn, answer);
  {
    qs::ErrStateGuard keep;
    TipcMsgDestroy(answer);
  }
  if (!processed) return false;
  if (command == kOnCall) return c->pub.on == 1 && !c->refused;
  return c->pub.on == 0;
}

}  // namespace

void conn_crypt_destroy(T_IPC_CONN conn) {
  delete conn->crypt;
  conn->crypt = nullptr;
}

namespace {

// The nonce of a direction's frame: its count, big-endian in the last eight bytes.  Both
// directions and both ends build it here, so that they agree.
void frame_nonce(uint64_t count, uint8_t (&nonce)[kNonceSize]) {
  std::fill(std::begin(nonce), std::end(nonce), uint8_t{0});
  qs::store_uint<uint64_t>(nonce + 4, count, true);
}

}  // namespace

bool frame_cbs_sole(T_IPC_CONN conn, T_CB_LIST list, bool encode) {
  return conn->crypt != nullptr && qs::cb_list_sole(list, encode ? TovEncodeCb : TovDecodeCb, conn->crypt);
}

namespace {

// Fail closed: only the connection's own running record seals, and only what a frame can hold.
bool can_seal(T_IPC_CONN conn, const ConnCrypt *c, const void *in, T_INT4 n) {
  return conn != nullptr && c != nullptr && c == conn->crypt && c->pub.on == 1 && c->send.ready() && in != nullptr &&
         n >= 0 && n <= INT32_MAX - static_cast<T_INT4>(kTagSize);
}

// Seals the direction's next frame of n bytes from in to out (which may be in itself).
bool seal_next(ConnCrypt *c, const void *in, T_INT4 n, uint8_t *out) {
  uint8_t nonce[kNonceSize];
  frame_nonce(c->send_count, nonce);
  if (!c->send.seal(nonce, {}, static_cast<const uint8_t *>(in), static_cast<size_t>(n), out)) return false;
  ++c->send_count;
  return true;
}

}  // namespace

void frame_seal(T_IPC_CONN conn, ConnCrypt *c, T_PTR in, T_INT4 n, T_PTR *out, T_INT4 *out_n) {
  *out = nullptr;
  *out_n = -1;
  if (conn != nullptr) send_side_settle(conn);
  if (!can_seal(conn, c, in, n)) return;
  c->out_frame.resize(static_cast<size_t>(n) + kTagSize);
  if (!seal_next(c, in, n, c->out_frame.data())) return;
  *out = c->out_frame.data();
  *out_n = static_cast<T_INT4>(c->out_frame.size());
}

bool frame_seal_in_place(T_IPC_CONN conn, ConnCrypt *c, void *data, T_INT4 n) {
  if (conn != nullptr) send_side_settle(conn);
  return can_seal(conn, c, data, n) && seal_next(c, data, n, static_cast<uint8_t *>(data));
}

void frame_open(T_IPC_CONN conn, ConnCrypt *c, T_PTR in, T_INT4 n, T_PTR *out, T_INT4 *out_n) {
  *out = nullptr;
  *out_n = 0;
  if (conn == nullptr || c == nullptr || c != conn->crypt || c->pub.on != 1 || !c->recv.ready() || in == nullptr) return;
  if (n < static_cast<T_INT4>(kTagSize)) {
    TutWarning("Connection <%s>: an encrypted frame was cut short: refused.\n", conn->name);
    return;
  }
  uint8_t nonce[kNonceSize];
  frame_nonce(c->recv_count, nonce);
  const size_t size = static_cast<size_t>(n) - kTagSize;
  // Grown, never shrunk: a stream of frames reuses one buffer.
  if (c->in_frame.size() * 8 < size) {
    wipe(c->in_frame);
    c->in_frame.assign(size / 8 + 1, 0);
  }
  auto *packet = reinterpret_cast<uint8_t *>(c->in_frame.data());
  if (!c->recv.open(nonce, {}, static_cast<const uint8_t *>(in), static_cast<size_t>(n), packet)) {
    wipe(packet, size);
    TutWarning("Connection <%s>: a frame failed to decrypt (changed, replayed, out of order or not encrypted): refused.\n",
               conn->name);
    return;
  }
  ++c->recv_count;
  *out = packet;
  *out_n = static_cast<T_INT4>(size);
}

// ---- frames sealed when they are written ----

bool frames_seal_range(T_IPC_CONN conn, uint8_t *data, T_INT4 start, T_INT4 end) {
  ConnCrypt *c = conn->crypt;
  const bool big = TutGetIntFormat() == T_INT_BIG_ENDIAN;
  // The frames as they lie: their bodies' offsets and packet sizes.
  thread_local std::vector<std::pair<T_INT4, T_INT4>> frames;
  frames.clear();
  for (T_INT4 at = start; at < end;) {
    const auto len = static_cast<T_INT4>(qs::load_uint<uint32_t>(data + at, big));
    const T_INT4 packet = len - 4 - static_cast<T_INT4>(kTagSize);
    if (packet < 0 || len > end - at || !can_seal(conn, c, data + at + 4, packet)) return false;
    frames.emplace_back(at + 4, packet);
    at += len;
  }
  const uint64_t first = c != nullptr ? c->send_count : 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    uint8_t nonce[kNonceSize];
    frame_nonce(first + i, nonce);
    uint8_t *body = data + frames[i].first;
    if (!c->send.seal(nonce, {}, body, static_cast<size_t>(frames[i].second), body)) return false;
  }
  // Nothing of a failed run leaves, so the peer still expects the first frame's count.
  if (c != nullptr) c->send_count = first + frames.size();
  return true;
}

bool frames_seal_pending(T_IPC_CONN conn, T_INT4 end) {
  send_side_settle(conn);
  T_IPC_BUF_STRUCT &buf = conn->write_buf;
  const T_INT4 start = end - conn->write_unsealed;
  conn->write_unsealed = 0;
  if (start >= end || start < buf.current || end > buf.size) return true;
  auto *data = static_cast<uint8_t *>(buf.data);
  if (frames_seal_range(conn, data, start, end)) return true;
  wipe(data + start, static_cast<size_t>(end - start));
  std::memmove(data + start, data + end, static_cast<size_t>(buf.size - end));
  buf.size -= end - start;
  return conn_encode_refused(conn);
}

bool conn_encrypted(T_IPC_CONN conn) { return conn->crypt != nullptr && conn->crypt->pub.on == 1; }

void conn_crypt_link_ended(T_IPC_CONN conn) {
  ConnCrypt *c = conn->crypt;
  if (c == nullptr) return;
  if (c->pub.on == 1) {
    wipe(c->resume_psk);
    c->resume_psk = c->psk;
    c->resume = true;
  }
  // The keys belonged to the link: what is written from now on (the warm buffer) is plain.
  switch_off(conn, c);
  c->pending = -1;
  c->own_key.reset();
  c->send_count = 0;
  c->recv_count = 0;
  conn->crypt_hold = T_FALSE;
}

bool conn_crypt_resume(T_IPC_CONN conn) {
  ConnCrypt *c = conn->crypt;
  if (c == nullptr || !c->resume) return true;
  std::vector<uint8_t> psk = c->resume_psk;
  const bool ok = request(conn, kOnCall, psk);
  wipe(psk);
  if (!ok) {
    const T_INT4 err = TutErrNumGet();
    {
      qs::ErrStateGuard keep;
      TutWarning("Connection <%s>: encryption could not be switched on again on the new link.\n", conn->name);
    }
    return qs::fail(err != 0 ? err : T_ERR_VAL_INVALID, false);
  }
  c->resume = false;
  wipe(c->resume_psk);
  c->resume_psk.clear();
  return true;
}

bool conn_crypt_awaiting(T_IPC_CONN conn) { return conn->crypt != nullptr && conn->crypt->pending >= 0; }

std::vector<uint8_t> conn_crypt_psk(T_IPC_CONN conn) {
  return conn->crypt != nullptr ? conn->crypt->psk : std::vector<uint8_t>();
}

bool psk_add(const void *key, size_t n) {
  if (key == nullptr || n == 0) return false;
  PskRegistry::Entry e;
  e.key.assign(static_cast<const uint8_t *>(key), static_cast<const uint8_t *>(key) + n);
  if (!key_id(e.key, &e.id)) return false;
  PskRegistry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto &old : r.entries)
    if (old.id == e.id) return true;
  r.entries.push_back(std::move(e));
  return true;
}

bool psk_load_files(const std::vector<std::string> &files) {
  for (const std::string &file : files) {
    std::string bytes, why;
    if (!qs::read_private_file(file.c_str(), &bytes, &why)) {
      TutWarning("Encryption key file <%s> not used: %s.\n", file.c_str(), why.c_str());
      return false;
    }
    // A key written as a line of text: its line end is not part of it.
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    const bool ok = !bytes.empty() && psk_add(bytes.data(), bytes.size());
    wipe(bytes.data(), bytes.size());
    if (!ok) {
      TutWarning("Encryption key file <%s> not used: it holds no key.\n", file.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace qs::ipc::crypt

using qs::ipc::crypt::ConnCrypt;

extern "C" {

void TovConnMsgEncodeCb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto conn = static_cast<T_IPC_CONN>(object);
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  if (conn == nullptr || d == nullptr || d->msg == nullptr) return;
  ConnCrypt *c = qs::ipc::crypt::record_of(conn);
  if (arg == nullptr && d->cb != nullptr) TutCbSetArgument(d->cb, c);
  T_IPC_MSG msg = d->msg;
  T_INT4 command = -1;
  {
    qs::ErrStateGuard keep;
    TipcMsgSetCurrent(msg, 0);
    if (!TipcMsgNextInt4(msg, &command)) command = -1;
  }
  const T_INT4 pending = c->pending;
  {
    // Nothing else leaves between the answer and the switch.
    qs::ipc::MutexHold hold(qs::ipc::write_mutex(conn));
    switch (command) {
      case qs::ipc::crypt::kOffCall:
        if (qs::ipc::crypt::command_send(conn, qs::ipc::crypt::kOffResult, nullptr)) qs::ipc::crypt::switch_off(conn, c);
        break;
      case qs::ipc::crypt::kOffResult:
        if (pending == qs::ipc::crypt::kOnCall) c->refused = true;
        if (pending >= 0) qs::ipc::crypt::switch_off(conn, c);
        break;
      case qs::ipc::crypt::kOnCall:
        qs::ipc::crypt::answer_on(conn, c, msg);
        break;
      case qs::ipc::crypt::kOnResult:
        if (pending == qs::ipc::crypt::kOnCall) {
          qs::ipc::crypt::on_answered(conn, c, msg);
        } else {
          TutWarning("Connection <%s>: an encryption answer nobody asked for was ignored.\n", conn->name);
        }
        break;
      default:
        break;
    }
  }
  TipcMsgSetCurrent(msg, 0);
  if (command == qs::ipc::crypt::kOffResult || command == qs::ipc::crypt::kOnResult) c->pending = -1;
  // Frames read behind an answer were held back until now: they are unpacked with the new keys.
  if (conn->crypt_hold) {
    qs::ipc::MutexHold hold(qs::ipc::read_mutex(conn));
    conn->crypt_hold = T_FALSE;
    qs::ipc::conn_unpack_held(conn);
  }
}

T_BOOL TovSetEncryptionOn(T_IPC_CONN conn, T_PTR key, T_INT4 key_length) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (key == nullptr && key_length != 0) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (key_length < 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  qs::ipc::crypt::Bytes psk(static_cast<const uint8_t *>(key), static_cast<size_t>(key_length));
  return qs::ipc::crypt::request(conn, qs::ipc::crypt::kOnCall, psk) ? T_TRUE : T_FALSE;
}

T_BOOL TovSetEncryptionOff(T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, T_FALSE);
  return qs::ipc::crypt::request(conn, qs::ipc::crypt::kOffCall, {}) ? T_TRUE : T_FALSE;
}

T_BOOL TovConnCryptKeyAdd(T_PTR key, T_INT4 key_length) {
  if (key == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (key_length <= 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return qs::ipc::crypt::psk_add(key, static_cast<size_t>(key_length)) ? T_TRUE : T_FALSE;
}

void TovEncodeCb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_ENCODE_CB_DATA>(data);
  if (d == nullptr) return;
  qs::ipc::crypt::frame_seal(static_cast<T_IPC_CONN>(object), static_cast<ConnCrypt *>(arg), d->packet, d->packet_size,
                             &d->packet, &d->packet_size);
}

void TovDecodeCb(T_PTR object, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_IPC_CONN_DECODE_CB_DATA>(data);
  if (d == nullptr) return;
  qs::ipc::crypt::frame_open(static_cast<T_IPC_CONN>(object), static_cast<ConnCrypt *>(arg), d->packet, d->packet_size,
                             &d->packet, &d->packet_size);
}

}  // extern "C"
