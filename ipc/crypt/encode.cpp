// The encode and decode calls: the cipher in process (TovUserEncode/TovUserDecode) or through the
// encrypt server, and the 6-bit text form of encoded data.
#include <cstring>
#include <string>
#include <vector>

#include "cipher.h"
#include "crypt_internal.h"

namespace {

namespace crypt = qs::ipc::crypt;

// Result buffers of the calling thread, one per kind of call; each call replaces (and wipes) the
// previous result of its kind.
struct ThreadBuffers {
  // Shared by TovUserEncode, TovEncode and, with a record that is on, TovEncodeBCD: any of them
  // replaces the result the others left here.
  std::vector<uint8_t> encoded;
  std::vector<uint8_t> decoded;
  // Holds the binary form taken from the text while TovDecode fills decoded. The two must stay
  // separate, because TovDecode wipes decoded before it reads its input.
  std::vector<uint8_t> bcd_decoded;
  std::string bcd_text;
  // Only the buffers that receive decoded data are wiped when the thread ends.
  ~ThreadBuffers() {
    crypt::wipe(decoded);
    crypt::wipe(bcd_decoded);
  }
};

// A returned pointer belongs to the calling thread: it holds until that thread's next call of the
// same kind, and no longer than the thread.
ThreadBuffers &buffers() {
  thread_local ThreadBuffers b;
  return b;
}

// Clears both outputs before anything else can fail, so a refused call leaves NULL and 0 rather
// than old values.
bool outputs_ok(T_PTR *data_return, T_INT4 *length_return) {
  if (data_return == nullptr || length_return == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  *data_return = nullptr;
  *length_return = 0;
  return true;
}

// Calls the message functions directly with the raw key, so use_encrypt_server has no effect here.
// Empty data may be NULL, but a key of at least one byte is required.
T_BOOL user_call(bool encode, T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_PTR key,
                 T_INT4 key_length) {
  if (!outputs_ok(data_return, length_return)) return T_FALSE;
  if ((data == nullptr && length != 0) || key == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (length < 0 || key_length <= 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  ThreadBuffers &b = buffers();
  std::vector<uint8_t> &out = encode ? b.encoded : b.decoded;
  // The old plaintext goes before the new attempt, so a failed decode leaves none behind. The
  // input must therefore not lie in the previous decoded result.
  if (!encode) crypt::wipe(out);
  crypt::Bytes in(static_cast<const uint8_t *>(data), static_cast<size_t>(length));
  crypt::Bytes k(static_cast<const uint8_t *>(key), static_cast<size_t>(key_length));
  bool ok = encode ? crypt::message_encode(in, k, {}, &out) : crypt::message_decode(in, k, {}, &out);
  if (!ok || out.size() > INT32_MAX) return qs::fail(encode ? T_ERR_VAL_INVALID : T_ERR_MSG_CORRUPT, T_FALSE);
  // An empty result still gets a valid address.
  if (out.capacity() == 0) out.reserve(1);
  *data_return = out.data();
  *length_return = static_cast<T_INT4>(out.size());
  return T_TRUE;
}

// As user_call, but the key comes from a record and the work goes through cipher_call. With the
// record off, the caller's own pointer comes back with no check of data or length, and no thread
// buffer is touched.
T_BOOL encode_call(bool encode, T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_OV_KEY key) {
  if (data_return == nullptr || length_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // A record that is off hands the data back unchanged.
  if (key == nullptr || key->on != 1) {
    *data_return = data;
    *length_return = length;
    return T_TRUE;
  }
  *data_return = nullptr;
  *length_return = 0;
  if ((data == nullptr && length != 0) || key->key == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (length < 0 || key->key_length <= 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  ThreadBuffers &b = buffers();
  std::vector<uint8_t> &out = encode ? b.encoded : b.decoded;
  if (!encode) crypt::wipe(out);
  crypt::Bytes in(static_cast<const uint8_t *>(data), static_cast<size_t>(length));
  crypt::Bytes k(static_cast<const uint8_t *>(key->key), static_cast<size_t>(key->key_length));
  if (!crypt::cipher_call(encode, in, k, {}, &out) || out.size() > INT32_MAX) {
    return qs::fail(encode ? T_ERR_VAL_INVALID : T_ERR_MSG_CORRUPT, T_FALSE);
  }
  if (out.capacity() == 0) out.reserve(1);
  *data_return = out.data();
  *length_return = static_cast<T_INT4>(out.size());
  return T_TRUE;
}

// ---- the text form -------------------------------------------------------------------------------

constexpr T_INT4 kBcdHeader = 8;

// Value 0 would become a space, so it is written as a backquote; 1 to 63 become '!' to '_'.
char bcd_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }
// The mask keeps any character within six bits; NUL gives 32, not 0.
unsigned bcd_value(char c) { return c == '`' ? 0u : (static_cast<unsigned>(static_cast<unsigned char>(c)) - 32u) & 63u; }

// Splits 24 bits into four 6-bit values, high bits first: 0x4D 0x61 0x6E gives 19, 22, 5, 46,
// written "36%N".
void encode_group(const uint8_t in[3], char out[4]) {
  out[0] = bcd_char(in[0] >> 2);
  out[1] = bcd_char(((in[0] & 3u) << 4) | (in[1] >> 4));
  out[2] = bcd_char(((in[1] & 15u) << 2) | (in[2] >> 6));
  out[3] = bcd_char(in[2] & 63u);
}

// Decodes up to four characters (missing ones count as NUL) into three bytes.
void decode_group(const char *in, size_t n, uint8_t out[3]) {
  unsigned v[4];
  for (size_t i = 0; i < 4; ++i) v[i] = i < n ? bcd_value(in[i]) : bcd_value('\0');
  out[0] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
  out[1] = static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2));
  out[2] = static_cast<uint8_t>((v[2] << 6) | v[3]);
}

}  // namespace

namespace qs::ipc::crypt {

// The option is asked on each call. When the server path fails, the call fails; there is no
// fallback to the cipher in process.
bool cipher_call(bool encode, Bytes in, Bytes key, Bytes aad, std::vector<uint8_t> *out) {
  if (use_encrypt_server()) return encrypt_server_call(encode, in, key, aad, out);
  return encode ? message_encode(in, key, aad, out) : message_decode(in, key, aad, out);
}

}  // namespace qs::ipc::crypt

extern "C" {

T_BOOL TovUserEncode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_PTR key,
                     T_INT4 key_length) {
  return user_call(true, data, length, data_return, length_return, key, key_length);
}

T_BOOL TovUserDecode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_PTR key,
                     T_INT4 key_length) {
  return user_call(false, data, length, data_return, length_return, key, key_length);
}

T_BOOL TovEncode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_OV_KEY key) {
  return encode_call(true, data, length, data_return, length_return, key);
}

T_BOOL TovDecode(T_PTR data, T_INT4 length, T_PTR *data_return, T_INT4 *length_return, T_OV_KEY key) {
  return encode_call(false, data, length, data_return, length_return, key);
}

// Upper bound of the text size: length 5 gives 2 groups * 4 + 20 = 28, while the text takes 8 + 8
// characters and a NUL. The 20 also covers the header and the one group of an empty input.
T_INT4 TovEncodeBCDSize(T_INT4 length) {
  if (length < 0) return qs::fail(T_ERR_VAL_INVALID, 0);
  return static_cast<T_INT4>((static_cast<int64_t>(length) + 2) / 3 * 4 + 20);
}

// The header is the length, high byte first: three bytes in the first group, the low byte in the
// second. Length 5 is "````!0``". A damaged header can give a negative value, which TovDecodeBCD
// refuses.
T_INT4 TovDecodeBCDSize(T_CONST_STR text) {
  if (text == nullptr) return qs::fail(T_ERR_NULL_PTR, 0);
  const size_t n = strnlen(text, kBcdHeader);
  uint8_t first[3], second[3];
  decode_group(text, n, first);
  // Text of four characters or fewer has no second group, so text + 4 is not read.
  decode_group(n > 4 ? text + 4 : "", n > 4 ? n - 4 : 0, second);
  const uint32_t v = (static_cast<uint32_t>(first[0]) << 24) | (static_cast<uint32_t>(first[1]) << 16) |
                     (static_cast<uint32_t>(first[2]) << 8) | second[0];
  return static_cast<T_INT4>(v);
}

T_BOOL TovEncodeBCD(T_PTR data, T_INT4 length, T_STR *text_return, T_OV_KEY key) {
  if (text_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *text_return = nullptr;
  T_PTR enc = nullptr;
  T_INT4 n = 0;
  if (!TovEncode(data, length, &enc, &n, key)) return T_FALSE;
  // A record that is off passes length and pointer through unchecked, so they are tested here. The
  // upper limit keeps the result of TovEncodeBCDSize within T_INT4.
  if (n < 0 || (n > 0 && enc == nullptr) || n > (INT32_MAX - 20) / 4 * 3) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  std::string &text = buffers().bcd_text;
  text.assign(static_cast<size_t>(TovEncodeBCDSize(n)), '\0');
  const auto len = static_cast<uint32_t>(n);
  const uint8_t head[3] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8)};
  const uint8_t tail[3] = {static_cast<uint8_t>(len), 0, 0};
  encode_group(head, &text[0]);
  encode_group(tail, &text[4]);
  const auto *p = static_cast<const uint8_t *>(enc);
  size_t at = kBcdHeader;
  // An empty input still makes one data group.
  for (T_INT4 i = 0; i < n || i == 0; i += 3) {
    // The last group is padded with zeros; only the header tells how many bytes are real. For n =
    // 4 the second group is p[3], 0, 0.
    uint8_t g[3] = {0, 0, 0};
    for (T_INT4 j = 0; j < 3 && i + j < n; ++j) g[j] = p[i + j];
    encode_group(g, &text[at]);
    at += 4;
  }
  // Drops the unused part of the estimate, so the terminating NUL directly follows the last group.
  text.resize(at);
  *text_return = text.data();
  return T_TRUE;
}

T_BOOL TovDecodeBCD(T_CONST_STR text, T_PTR *data_return, T_INT4 *length_return, T_OV_KEY key) {
  // outputs_ok runs first, so the outputs are cleared even when text is NULL.
  if (!outputs_ok(data_return, length_return) || text == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  std::vector<uint8_t> &out = buffers().bcd_decoded;
  crypt::wipe(out);
  const size_t text_len = std::strlen(text);
  const T_INT4 n = TovDecodeBCDSize(text);
  // The stored length is outside input: it may claim no more than the text's groups hold.
  const int64_t groups = text_len > kBcdHeader ? static_cast<int64_t>(text_len - kBcdHeader) : 0;
  // A cut last group counts for its whole bytes only: 10 characters leave 2 after the header, and
  // 3 * 2 / 4 allows 1 byte. The filler that decode_group uses for missing characters thus never
  // reaches a stored byte.
  if (text_len < kBcdHeader || n < 0 || static_cast<int64_t>(n) > 3 * groups / 4) {
    return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  }
  // The spare bytes give even an empty result a valid address.
  out.assign(static_cast<size_t>(n) + 10, 0);
  size_t stored = 0;
  for (size_t at = kBcdHeader; at < text_len && stored < static_cast<size_t>(n); at += 4) {
    uint8_t g[3];
    decode_group(text + at, text_len - at < 4 ? text_len - at : 4, g);
    for (size_t j = 0; j < 3 && stored < static_cast<size_t>(n); ++j) out[stored++] = g[j];
  }
  out[static_cast<size_t>(n)] = 0;
  // With the record off, the result points into bcd_decoded itself; otherwise it lies in decoded.
  return TovDecode(out.data(), n, data_return, length_return, key);
}

}  // extern "C"
