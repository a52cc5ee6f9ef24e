// Safe strings, string utilities, quoted strings and the one-wildcard pattern match.
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"

namespace {

// Growth step of the safe strings whose callers give none, and the fallback in ensure_room for a
// step below 1.
constexpr T_INT4 kStep = T_SAFE_STRING_STEP;
// Capacity, NUL included, of the per-thread replacement buffers and of the buffers that callers
// hand to TutReadString and TutMatchPattern. Longer text is cut to kBufSize - 1 characters.
constexpr size_t kBufSize = T_STRING_SIZE;

// Character classes of the POSIX locale; bytes 128 to 255 are none of them.
inline bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_alnum(char c) { return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9'); }
inline char fold_lower(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
inline char fold_upper(char c) { return is_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c; }

// Makes room for `extra` more characters plus the NUL, growing in whole steps with one
// reallocation.  False (after the fatal-error report) when the text would outgrow a T_INT4.
bool ensure_room(T_SAFE_STRING *ss, size_t extra, T_INT4 step) {
  // A step of 0 would divide by zero below, and a negative one would shrink the block.
  if (step < 1) step = kStep;
  // A string without a block gets an empty one here, which also resets its size and length before
  // they are used below.
  if (ss->str == nullptr) *ss = TutSafeStringQCreate(step);
  // Summed in 64 bits, so that a length near the T_INT4 limit cannot wrap and pass the test.
  const int64_t need = static_cast<int64_t>(ss->length) + static_cast<int64_t>(extra) + 1;
  if (need <= ss->size) return true;
  // Rounds the shortfall up to whole steps. With size 10, length 8, extra 6 and step 4, need is
  // 15, steps is (5 + 3) / 4 = 2, and the new size is 18.
  const int64_t steps = (need - ss->size + step - 1) / step;
  const int64_t size = ss->size + steps * step;
  // Tested before the reallocation, so a refused request leaves text, size and length as they
  // were.
  if (size > INT32_MAX) {
    TutFatalError("safe string of %ld bytes cannot grow by %ld characters", static_cast<long>(ss->size),
                  static_cast<long>(extra));
    return false;
  }
  ss->str = static_cast<char *>(T_REALLOC(ss->str, size, "ss->str"));
  ss->size = static_cast<T_INT4>(size);
  return true;
}

// Copies the text into a new block from the checked allocator.
char *dup_n(const char *s, size_t n) {
  // n is a byte count and not a promise that the text has no NUL inside. The caller owns the
  // block.
  auto *copy = static_cast<char *>(T_MALLOC(n + 1, "copy"));
  if (n > 0) std::memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}

// Orders two strings without regard to ASCII case, looking at no more than limit bytes. "abc"
// against "ABD" passes two folded pairs and returns 'c' - 'd' = -1.
int cmp_folded(const char *a, const char *b, int64_t limit) {
  // Null sorts before text and two nulls are equal, but the error number is set in both cases.
  if (a == nullptr || b == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return a == b ? 0 : (a == nullptr ? -1 : 1);
  }
  for (int64_t i = 0; i < limit; ++i) {
    // Equal bytes fold alike: only differing ones are folded.
    if (a[i] == b[i]) {
      // A shared NUL ends both strings. If one string ends first, its NUL differs from the other
      // byte and the difference is returned below, so the loop does not run past the shorter one.
      if (a[i] == '\0') break;
      continue;
    }
    // Compared as signed values, so bytes 128 to 255 sort before the ASCII characters whatever the
    // sign of plain char is.
    const auto ca = static_cast<signed char>(fold_lower(a[i]));
    const auto cb = static_cast<signed char>(fold_lower(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) break;
  }
  return 0;
}

// Copies src into dst (which may be src) through a per-character mapping.
char *map_chars(char *dst, const char *src, char (*map)(char)) {
  if (dst == nullptr || src == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  size_t i = 0;
  // Each byte is read before its own position is written, which is what lets dst be src. Otherwise
  // dst needs room for the whole text and its NUL.
  for (; src[i] != '\0'; ++i) dst[i] = map(src[i]);
  dst[i] = '\0';
  return dst;
}

// A null argument gives false without an error number. An empty prefix matches every string.
bool starts_with(const char *s, const char *prefix, bool fold) {
  if (s == nullptr || prefix == nullptr) return false;
  size_t n = std::strlen(prefix);
  // Rules out the longer prefix first, so both comparisons can work on exactly n characters.
  if (n > std::strlen(s)) return false;
  return fold ? cmp_folded(s, prefix, static_cast<int64_t>(n)) == 0 : std::strncmp(s, prefix, n) == 0;
}

// Compares the last n characters of s. For "report.TXT" and ".txt" the lengths are 10 and 4, so
// the comparison starts at offset 6, and it succeeds only with fold set.
bool ends_with(const char *s, const char *suffix, bool fold) {
  if (s == nullptr || suffix == nullptr) return false;
  size_t ls = std::strlen(s);
  size_t n = std::strlen(suffix);
  if (n > ls) return false;
  return fold ? cmp_folded(s + ls - n, suffix, static_cast<int64_t>(n)) == 0 : std::strcmp(s + ls - n, suffix) == 0;
}

// Appends bytes to a bounded buffer, dropping what does not fit.
struct BoundedText {
  // Belongs to the caller and holds no NUL until the first add, so a user that may add nothing
  // must terminate it beforehand.
  char *buf;
  size_t cap;  // bytes, NUL included
  size_t len = 0;
  void add(const char *p, size_t n) {
    // Relies on len <= cap - 1, which add keeps, and on a cap of at least 1; otherwise the
    // unsigned subtraction would wrap. With cap 8 and len 5 there is room for 2 more characters.
    size_t room = cap - 1 - len;
    if (n > room) n = room;
    if (n > 0) std::memcpy(buf + len, p, n);
    len += n;
    buf[len] = '\0';
  }
};

// Reads one quoted string, handing each character to `put`.  0 on success, else the error.
template <typename Put>
T_INT4 read_quoted(FILE *stream, Put put) {
  // An int, because EOF has to stay distinct from every byte value.
  int c;
  do {
    c = std::getc(stream);
  } while (c == ' ' || c == '\t' || c == '\n');
  if (c == EOF) return T_ERR_END_OF_FILE;
  if (c != '"') {
    // The character goes back, so the caller can still read what stands there instead of a quoted
    // string.
    std::ungetc(c, stream);
    return T_ERR_VAL_INVALID;
  }
  for (;;) {
    c = std::getc(stream);
    // Characters read before the early end have already gone to `put`; the caller decides what
    // becomes of them.
    if (c == EOF) return T_ERR_END_OF_FILE;
    if (c == '"') return 0;
    if (c == '\\') {
      c = std::getc(stream);
      if (c == EOF) return T_ERR_END_OF_FILE;
      if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
    }
    put(static_cast<char>(c));
  }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Safe strings

T_SAFE_STRING TutSafeStringQCreate(T_INT4 initial_size) {
  // Even an empty string needs one byte for its NUL.
  if (initial_size < 1) initial_size = 1;
  T_SAFE_STRING ss;
  ss.str = static_cast<char *>(T_MALLOC(initial_size, "ss.str"));
  ss.str[0] = '\0';
  // size counts the bytes of the block, NUL included, while length leaves the NUL out, so length <
  // size holds from here on.
  ss.size = initial_size;
  ss.length = 0;
  return ss;
}

T_SAFE_STRING TutSafeStringCreate(void) { return TutSafeStringQCreate(kStep); }

T_SAFE_STRING *TutSafeStringDestroy(T_SAFE_STRING *ss) {
  if (ss == nullptr) return qs::fail(T_ERR_NULL_PTR, ss);
  // Frees the text but not the struct, which is the caller's. The cleared fields make a second
  // call harmless and let TutSafeStringClear start a new block.
  if (ss->str != nullptr) T_FREE(ss->str, "ss->str");
  ss->str = nullptr;
  ss->size = 0;
  ss->length = 0;
  return ss;
}

// src must not point into ss->str: growing may move that block, and memcpy needs ranges that do
// not overlap.
T_SAFE_STRING *TutSafeStringQAppend(T_SAFE_STRING *ss, const char *src, T_INT4 step) {
  QS_ASSERT(ss != nullptr, "dest != NULL");
  QS_ASSERT(src != nullptr, "text != NULL");
  if (ss == nullptr || src == nullptr) return qs::fail(T_ERR_NULL_PTR, ss);
  QS_ASSERT(ss->str != nullptr, "dest->str != NULL");
  size_t n = std::strlen(src);
  // The string comes back even when it could not grow, so the return value does not tell the
  // caller that the text is unchanged.
  if (!ensure_room(ss, n, step)) return ss;
  // The n + 1 bytes bring the NUL along, so the new text is terminated without a further write.
  std::memcpy(ss->str + ss->length, src, n + 1);
  ss->length += static_cast<T_INT4>(n);
  return ss;
}

T_SAFE_STRING *TutSafeStringAppend(T_SAFE_STRING *ss, const char *src) { return TutSafeStringQAppend(ss, src, kStep); }

T_SAFE_STRING *TutSafeStringQAppendChar(T_SAFE_STRING *ss, char c, T_INT4 step) {
  QS_ASSERT(ss != nullptr, "dest != NULL");
  QS_ASSERT(c != '\0', "c != '\\0'");
  if (ss == nullptr) return qs::fail(T_ERR_NULL_PTR, ss);
  // A stored NUL would end the text early for C functions while length went on counting.
  if (c == '\0') return qs::fail(T_ERR_VAL_INVALID, ss);
  QS_ASSERT(ss->str != nullptr, "dest->str != NULL");
  if (!ensure_room(ss, 1, step)) return ss;
  // The character overwrites the old NUL, and ensure_room has kept a byte for the new one.
  ss->str[ss->length++] = c;
  ss->str[ss->length] = '\0';
  return ss;
}

T_SAFE_STRING *TutSafeStringAppendChar(T_SAFE_STRING *ss, char c) { return TutSafeStringQAppendChar(ss, c, kStep); }

T_SAFE_STRING *TutSafeStringClear(T_SAFE_STRING *ss) {
  if (ss == nullptr) return qs::fail(T_ERR_NULL_PTR, ss);
  // A destroyed string is given a new block; a live one keeps its block and size, so refilling it
  // may need no allocation.
  if (ss->str == nullptr) {
    *ss = TutSafeStringCreate();
    return ss;
  }
  ss->str[0] = '\0';
  ss->length = 0;
  return ss;
}

T_SAFE_STRING *TutSafeStringQCopy(T_SAFE_STRING *ss, const char *src, T_INT4 step) {
  // Clearing comes first, so a null src leaves an empty string and not the old text. The block is
  // reused, and step matters only if the new text does not fit.
  if (TutSafeStringClear(ss) == nullptr) return nullptr;
  return TutSafeStringQAppend(ss, src, step);
}

T_SAFE_STRING *TutSafeStringCopy(T_SAFE_STRING *ss, const char *src) { return TutSafeStringQCopy(ss, src, kStep); }

T_BOOL TutSafeStringResize(T_SAFE_STRING *ss, T_INT4 new_size) {
  if (ss == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // This call only grows: an equal or smaller size returns T_FALSE without an error number.
  if (new_size <= ss->size) return T_FALSE;
  // Rounds the total up to a multiple of kStep, whereas ensure_room adds whole steps to the
  // present size. With a step of 100, a request for 250 would give 349 / 100 * 100 = 300.
  const int64_t rounded = (static_cast<int64_t>(new_size) + kStep - 1) / kStep * kStep;
  if (rounded > INT32_MAX) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  // Noted before the pointer is replaced: a block that did not exist before holds no text yet and
  // must be given its NUL and a length of 0.
  const bool fresh = ss->str == nullptr;
  ss->str = static_cast<char *>(T_REALLOC(ss->str, rounded, "ss->str"));
  if (fresh) {
    ss->str[0] = '\0';
    ss->length = 0;
  }
  ss->size = static_cast<T_INT4>(rounded);
  return T_TRUE;
}

T_BOOL TutSafeStringShorten(T_SAFE_STRING *ss, T_INT4 n) {
  if (ss == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (n < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  // Asking for more characters than there are changes nothing; asking for exactly length leaves an
  // empty string. The block keeps its size.
  if (ss->str == nullptr || ss->length < n) return T_FALSE;
  ss->length -= n;
  ss->str[ss->length] = '\0';
  return T_TRUE;
}

// ---------------------------------------------------------------------------------------------
// String utilities

T_BOOL TutIsWhiteEmptyOrNullStr(const char *s) {
  if (s == nullptr) return T_TRUE;
  for (; *s != '\0'; ++s)
    if (!is_white(*s)) return T_FALSE;
  return T_TRUE;
}

char *TutStrStripChar(const char *s, char c) {
  if (s == nullptr) return nullptr;
  size_t n = std::strlen(s);
  // Sized for the case that nothing is removed, so the result may have spare bytes at its end. The
  // caller owns it.
  auto *copy = static_cast<char *>(T_MALLOC(n + 1, "copy"));
  char *out = copy;
  for (; *s != '\0'; ++s)
    if (*s != c) *out++ = *s;
  *out = '\0';
  return copy;
}

char *TutStrReplaceOne(const char *s, const char *old_str, const char *new_str, T_BOOL *replaced) {
  // A successful replacement is returned in this buffer, which belongs to the thread and is
  // overwritten by its next successful call. Without a match the caller gets s itself back.
  // Neither may be freed as a new string.
  thread_local char result[kBufSize];
  if (replaced != nullptr) *replaced = T_FALSE;
  if (s == nullptr || old_str == nullptr || new_str == nullptr) return qs::fail(T_ERR_NULL_PTR, const_cast<char *>(s));
  // The text to find is the first argument. An empty old_str is found at the end of s, so new_str
  // is then appended.
  T_INT4 p = TutFindSubString(old_str, s);
  if (p < 0) return const_cast<char *>(s);
  // Assembled in a work buffer first: s may be the result buffer of an earlier call.
  char work[kBufSize];
  BoundedText out{work, sizeof work};
  // Head, new text and remainder are joined in turn. "a-b" with "-" replaced by "+=" has p = 1 and
  // becomes "a", "+=" and "b", or "a+=b".
  out.add(s, static_cast<size_t>(p));
  out.add(new_str, std::strlen(new_str));
  const char *rest = s + p + std::strlen(old_str);
  out.add(rest, std::strlen(rest));
  std::memcpy(result, work, out.len + 1);
  if (replaced != nullptr) *replaced = T_TRUE;
  return result;
}

char *TutStrReplaceAll(const char *s, const char *old_str, const char *new_str) {
  thread_local char buf[kBufSize];
  if (s == nullptr || old_str == nullptr || new_str == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  // The passes work on this copy, so s stays as it was. A text that does not fit is cut here
  // already.
  qs::copy_bounded(buf, sizeof buf, s);
  // An empty old text, or a new text that holds the old one, would replace for ever: the
  // passes stop once the text no longer changes (the length limit has been reached), and a
  // replacement that keeps the length and cycles is cut off by the pass limit.
  constexpr int kMaxPasses = 65536;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    T_BOOL replaced = T_FALSE;
    // Each pass searches from the start again, so text joined by a replacement can match too:
    // removing "ab" from "aabb" gives "ab" and then an empty string.
    char *r = TutStrReplaceOne(buf, old_str, new_str, &replaced);
    if (!replaced || std::strcmp(r, buf) == 0) break;
    // r points to the other function's result buffer, so it is brought back before the next pass
    // overwrites it.
    std::memcpy(buf, r, std::strlen(r) + 1);
  }
  return buf;
}

char *TutStrLwr(char *dst, const char *src) { return map_chars(dst, src, fold_lower); }

char *TutStrUpr(char *dst, const char *src) { return map_chars(dst, src, fold_upper); }

int TutStrCmpi(const char *a, const char *b) { return cmp_folded(a, b, INT64_MAX); }

// A count of 0 or less means equal before the pointers are looked at, so nulls set no error number
// then.
int TutStrNCmpi(const char *a, const char *b, T_INT4 n) { return n <= 0 ? 0 : cmp_folded(a, b, n); }

char *TutStrDup(const char *s) {
  QS_ASSERT(s != nullptr, "s != NULL");
  if (s == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  return dup_n(s, std::strlen(s));
}

T_BOOL TutGetSubStr(const char *s, char *sub, T_INT4 start, T_INT4 len) {
  if (s == nullptr || sub == nullptr) {
    if (sub != nullptr) sub[0] = '\0';
    return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  // Set before the range test, so a refused request leaves an empty string in sub.
  sub[0] = '\0';
  size_t n = std::strlen(s);
  if (start < 1 || static_cast<size_t>(start) > n || len < 1) return T_FALSE;
  // start counts from 1. For "abcdef" with start 5 and len 4, avail is 6 - 4 = 2, so sub becomes
  // "ef" and the result is T_FALSE because fewer than len characters were there.
  size_t avail = n - static_cast<size_t>(start - 1);
  size_t take = static_cast<size_t>(len) < avail ? static_cast<size_t>(len) : avail;
  std::memcpy(sub, s + start - 1, take);
  sub[take] = '\0';
  return take == static_cast<size_t>(len) ? T_TRUE : T_FALSE;
}

T_INT4 TutFindSubString(const char *sub, const char *s) {
  if (sub == nullptr || s == nullptr) return qs::fail(T_ERR_NULL_PTR, -1);
  size_t ls = std::strlen(s);
  size_t lsub = std::strlen(sub);
  // An empty text counts as found at the end, not at the start; TutStrReplaceOne appends because
  // of this.
  if (lsub == 0) return static_cast<T_INT4>(ls);
  if (lsub > ls) return -1;
  // The bound keeps memcmp inside s. The position returned counts from 0.
  for (size_t i = 0; i + lsub <= ls; ++i)
    if (s[i] == sub[0] && std::memcmp(s + i, sub, lsub) == 0) return static_cast<T_INT4>(i);
  return -1;
}

T_BOOL utSubString(const char *s, T_INT4 index, const char *sub) {
  if (s == nullptr || sub == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An index equal to the length is allowed; only an empty sub matches there.
  if (index < 0 || static_cast<size_t>(index) > std::strlen(s)) return T_FALSE;
  return std::strncmp(s + index, sub, std::strlen(sub)) == 0 ? T_TRUE : T_FALSE;
}

T_BOOL TutDumpString(FILE *stream, const char *s) {
  if (stream == nullptr || s == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The whole quoted text is built first and written with one call. The escapes are those
  // read_quoted undoes, so newlines, quotes and backslashes survive a round trip; tabs are written
  // as they are.
  std::string q;
  q.reserve(std::strlen(s) + 2);
  q += '"';
  for (; *s != '\0'; ++s) {
    if (*s == '\n') q += "\\n";
    else if (*s == '"') q += "\\\"";
    else if (*s == '\\') q += "\\\\";
    else q += *s;
  }
  q += '"';
  if (std::fwrite(q.data(), 1, q.size(), stream) != q.size()) {
    TutErrNumSetC(0);
    return T_FALSE;
  }
  return T_TRUE;
}

char *TutDumpStringToString(char *dst, const char *s) {
  if (dst == nullptr || s == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  // dst must hold up to 2 * strlen(s) + 3 bytes, for the case that each character is escaped, and
  // must not overlap s, since the output runs ahead of the input.
  char *out = dst;
  *out++ = '"';
  for (; *s != '\0'; ++s) {
    if (*s == '\n') {
      *out++ = '\\';
      *out++ = 'n';
    } else if (*s == '"' || *s == '\\') {
      *out++ = '\\';
      *out++ = *s;
    } else {
      *out++ = *s;
    }
  }
  *out++ = '"';
  *out = '\0';
  return dst;
}

FILE *TutReadString(FILE *stream, char *buf) {
  if (stream == nullptr || buf == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<FILE *>(nullptr));
  // buf must have kBufSize bytes. What does not fit is dropped but still read, so the stream ends
  // up behind the closing quote.
  BoundedText out{buf, kBufSize};
  // An empty quoted string adds no character, so the NUL has to be written here. After an error
  // buf may hold the part read so far.
  buf[0] = '\0';
  T_INT4 err = read_quoted(stream, [&out](char c) { out.add(&c, 1); });
  return err == 0 ? stream : qs::fail(err, static_cast<FILE *>(nullptr));
}

char *TutReadStringPtr(FILE *stream) {
  if (stream == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  // Collected without a length limit, unlike TutReadString. A failed read discards the partial
  // text; a good one is copied for the caller to free.
  std::string text;
  T_INT4 err = read_quoted(stream, [&text](char c) { text += c; });
  if (err != 0) return qs::fail(err, static_cast<char *>(nullptr));
  return dup_n(text.data(), text.size());
}

T_BOOL TutStrStartsWith(const char *s, const char *prefix) { return starts_with(s, prefix, false) ? T_TRUE : T_FALSE; }
T_BOOL TutStriStartsWith(const char *s, const char *prefix) { return starts_with(s, prefix, true) ? T_TRUE : T_FALSE; }
T_BOOL TutStrEndsWith(const char *s, const char *suffix) { return ends_with(s, suffix, false) ? T_TRUE : T_FALSE; }
T_BOOL TutStriEndsWith(const char *s, const char *suffix) { return ends_with(s, suffix, true) ? T_TRUE : T_FALSE; }

char *TutStrTok(char *s, char **next) {
  // The caller passes *next back as s, so the null stored after the last token ends the sequence
  // here.
  if (s == nullptr) return nullptr;
  if (next == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  while (is_white(*s)) ++s;
  if (*s == '\0') {
    *next = nullptr;
    return nullptr;
  }
  char *token = s;
  while (*s != '\0' && !is_white(*s)) ++s;
  // A NUL is written over the white space behind the token, so s must be writable. From "ab cd"
  // the first call returns "ab" with *next at "cd"; the second returns "cd" and sets *next to
  // null.
  if (*s == '\0') {
    *next = nullptr;
  } else {
    *s = '\0';
    *next = s + 1;
  }
  return token;
}

T_BOOL TutStrToIdFileName(char *s) {
  if (s == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Works in place and keeps the length: "my-file.v2" becomes "my_file_v2". Bytes 128 to 255 are
  // replaced one by one, so a UTF-8 character turns into several underscores.
  for (; *s != '\0'; ++s)
    if (!is_alnum(*s)) *s = '_';
  return T_TRUE;
}

char **TutStrListDup(char **list, T_INT4 n) {
  if (list == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char **>(nullptr));
  if (n < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<char **>(nullptr));
  // Limits the array to INT32_MAX bytes, not entries.
  if (static_cast<size_t>(n) > INT32_MAX / sizeof(char *)) return qs::fail(T_ERR_VAL_TOO_LARGE, static_cast<char **>(nullptr));
  auto **copy = static_cast<char **>(T_MALLOC(static_cast<size_t>(n) * sizeof(char *), "copy"));
  // The strings are copied along with the array, so the caller has to free both. Null entries stay
  // null.
  for (T_INT4 i = 0; i < n; ++i) copy[i] = list[i] != nullptr ? TutStrDup(list[i]) : nullptr;
  return copy;
}

T_BOOL TutStrListEquali(char **a, T_INT4 na, char **b, T_INT4 nb) {
  if (a == nullptr || b == nullptr || na < 0 || nb < 0) {
    TutWarning("TutStrListEquali: invalid list (%p, %ld, %p, %ld)\n", static_cast<void *>(a), static_cast<long>(na),
               static_cast<void *>(b), static_cast<long>(nb));
    return T_FALSE;
  }
  // Entries are compared by position, so the same strings in another order are not equal. Two null
  // entries are equal, through cmp_folded.
  if (na != nb) return T_FALSE;
  for (T_INT4 i = 0; i < na; ++i)
    if (TutStrCmpi(a[i], b[i]) != 0) return T_FALSE;
  return T_TRUE;
}

// ---------------------------------------------------------------------------------------------
// Pattern matching

T_BOOL TutMatchPattern(const char *pattern, const char *match, char *instance_return) {
  QS_ASSERT(pattern != nullptr && pattern[0] != '\0', "pattern != NULL && *pattern != '\\0'");
  QS_ASSERT(match != nullptr, "match != NULL");
  QS_ASSERT(instance_return != nullptr, "instance_return != NULL");
  // The text between the two marks is a name that is not compared with match. Pattern "img?n?.dat"
  // against "img12.dat" walks past "img", finds ".dat" at the end and returns "12" as the
  // instance.
  if (pattern == nullptr || match == nullptr || instance_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (pattern[0] == '\0') return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const bool dbg = QS_DBG(T_DBG_PATTERN);
  if (dbg) TutDebug("Entering TutMatchPattern(%s, %s)\n", pattern, match);

  const char *first = std::strchr(pattern, '?');
  // Without a mark this is a plain comparison and instance_return is left untouched.
  if (first == nullptr) {
    T_BOOL same = std::strcmp(pattern, match) == 0 ? T_TRUE : T_FALSE;
    if (dbg) TutDebug("  no pattern: returning <<%d>>\n", same);
    return same;
  }
  QS_ASSERT(std::strchr(first + 1, '?') != nullptr, "second '?' in pattern");
  if (std::strchr(first + 1, '?') == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);

  // A match that holds '?' itself agrees with the pattern's marks character by character;
  // the walk below treats it as text and ends in a plain FALSE, never in a crash.
  const char *p = pattern;
  const char *m = match;
  while (*p != '\0') {
    if (dbg) TutDebug("  while loop: *pattern_ptr = %c, *match_ptr = %c\n", *p, *m);
    // If match ends first, its NUL differs from *p, so m does not move beyond it; a mark in the
    // pattern then meets an empty rest.
    if (*p == *m) {
      if (dbg) TutDebug("    pattern_ptr and match_ptr are the same\n");
      ++p;
      ++m;
      continue;
    }
    if (*p != '?') {
      if (dbg) TutDebug("    characters do not match (returning FALSE)\n");
      return T_FALSE;
    }
    if (dbg) TutDebug("    found start of wildcard in *pattern_ptr\n");
    const char *end = std::strchr(p + 1, '?');
    if (end == nullptr) break;  // the pattern's first mark was taken up by a '?' of match
    const char *suffix = end + 1;
    const size_t lsuffix = std::strlen(suffix);
    const size_t lrest = std::strlen(m);
    // Keeps the suffix from sharing characters with the prefix: "ab?x?bc" does not match "abc",
    // where only "c" is left for "bc".
    if (lsuffix > lrest) return T_FALSE;
    // The suffix is tied to the end of match, so the wildcard takes as much as it can: "a?x?.c"
    // against "ab.c.c" gives "b.c".
    const char *tail = m + (lrest - lsuffix);
    if (dbg) TutDebug("    calling T_STREQ(%s,%s)\n", tail, suffix);
    if (std::strcmp(tail, suffix) != 0) return T_FALSE;
    // instance_return must have kBufSize bytes. A longer instance is cut and still counts as a
    // match; an empty one does too.
    BoundedText out{instance_return, kBufSize};
    instance_return[0] = '\0';
    out.add(m, static_cast<size_t>(tail - m));
    if (dbg) TutDebug("    wildcard:instance_return=<<%s>>\n", instance_return);
    return T_TRUE;
  }
  // Also reached when match equals a pattern with marks: "a?b?" against itself pairs every
  // character and leaves the loop at the end.
  TutWarning("TutMatchPattern(%s, %s) fell through while loop.\n", pattern, match);
  return T_FALSE;
}

}  // extern "C"
