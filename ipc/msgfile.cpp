// Message files: the binary form (a header and wire packets) and the text form (written after
// the message types' grammars, read back with the lexer).
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "msgfile_internal.h"
#include "wire_internal.h"

// Saves IPC messages to files and reads them back through one handle, which stands in one of three
// states. A binary handle has `file` and `binary_buf` and moves one packet per call; a text writer
// has just `file`; a text reader has just `lexer`. Text output walks a message's fields and
// matches them against its type's grammar, while text input walks the same grammar and pulls
// tokens from the lexer. The create calls choose the state, the read and write calls branch on it,
// and the destroy call releases what the handle owns. A failed create releases the handle itself
// and returns NULL.
struct T_IPC_MSG_FILE_STRUCT {
  T_STR name;             // own copy; "<NONE>" on a caller's stream
  T_INT4 create_mode;     // T_IPC_MSG_FILE_CREATE_MODE
  T_BOOL close_flag;      // the stream was opened here and is closed here
  FILE *file;             // NULL while a text file is read: the lexer holds the stream
  T_LEXER lexer;          // reading text; NULL otherwise, and after a syntax error
  T_BOOL lexer_borrowed;  // the lexer is the caller's (a command's own input): never destroyed here
  T_IPC_MSG building;     // the top-level message a read is building, while it builds it
  T_BOOL binary;
  T_IPC_BUF_STRUCT binary_buf;  // one packet at a time, binary form only
};

namespace {

using qs::ipc::Order;

// Its four bytes are equal, so the magic reads the same in either byte order. A header from a
// machine of the other order passes this test and is told apart by the version: 2 stored as 00 02
// reads there as 512.
constexpr uint32_t kMagic = 0xCACACACA;
constexpr int32_t kVersion = 2;
// The header buffers here have this size, but `msg_file_header` clears `kMsgFileHeaderBytes` of
// them, so this constant must not be the smaller of the two.
constexpr size_t kFileHeaderBytes = 16;
// A starting size, not a limit: `read_binary` reserves room for a larger packet before it reads
// the body.
constexpr int32_t kBinaryBufBytes = 128;
// The largest packet a binary file may hold; a larger size word is taken as corruption.
constexpr int64_t kMaxFilePacket = int64_t{64} << 20;
const char *const kNoName = "<NONE>";

// Returns false so that a caller can set the C error and leave in one statement.
bool fail_c() {
  TutErrNumSetC(0);
  return false;
}

// ---- creation ----------------------------------------------------------------------------------

bool write_file_header(FILE *f) {
  // The flush puts the header in the file before any message, and makes a full disk or a bad
  // stream show up at creation instead of at the first write.
  unsigned char h[kFileHeaderBytes];
  qs::ipc::msg_file_header(h);
  return std::fwrite(h, 1, sizeof(h), f) == sizeof(h) && std::fflush(f) == 0;
}

// Opens a binary file and checks its header; the stream stands after the header.
FILE *open_binary(const char *name, const char *mode) {
  FILE *f = TutOpenFile(name, mode);
  if (f == nullptr) return nullptr;
  unsigned char h[kFileHeaderBytes];
  // The error is held here until the stream is closed, so that closing cannot replace it.
  // `TipcMsgFileCreate` looks at the number afterwards: T_ERR_TYPE_INVALID ends its attempt, while
  // a bad magic or a file shorter than 16 bytes lets it go on to the text form.
  T_INT4 err = 0;
  if (std::fread(h, 1, sizeof(h), f) != sizeof(h)) {
    err = T_ERR_C;
  } else {
    err = qs::ipc::msg_file_header_error(h);
  }
  if (err == 0) return f;
  TutCloseFile(f);
  if (err == T_ERR_C) {
    TutErrNumSetC(0);
  } else {
    TutErrNumSet(err);
  }
  return nullptr;
}

// A lexer over a file or stream whose errors print and end the parse (no jump).
T_LEXER text_lexer(T_INT4 source, T_PTR what) {
  T_LEXER lx = TutLexCreate(source, what, T_LEX_ATT_ERROR_FUNC, TutLexLongjmpErrorFunc, 0);
  // A lexer can come back already failed. It is destroyed here, so a caller gets either a usable
  // lexer or NULL.
  if (lx != nullptr && qs::lex_failed(lx)) {
    TutLexDestroy(lx);
    return qs::fail<T_LEXER>(T_ERR_MSG_CORRUPT, nullptr);
  }
  return lx;
}

// The fields not set here start zeroed. `give_up` and `free_file` depend on that: they test `file`
// and `binary_buf.data` for NULL to learn how far the setup came.
T_IPC_MSG_FILE new_file(T_CONST_STR name, T_INT4 mode, T_BOOL close_flag) {
  auto mf = static_cast<T_IPC_MSG_FILE>(T_CALLOC(sizeof(T_IPC_MSG_FILE_STRUCT), "message file"));
  mf->name = TutStrDup(name);
  mf->create_mode = mode;
  mf->close_flag = close_flag;
  return mf;
}

// Frees the memory of the handle but neither closes the stream nor destroys the lexer; callers do
// that first, while the handle still exists.
void free_file(T_IPC_MSG_FILE mf) {
  if (mf->binary_buf.data != nullptr && !mf->binary_buf.static_flag) T_FREE(mf->binary_buf.data, "message file buffer");
  T_FREE(mf->name, "message file name");
  T_FREE(mf, "message file");
}

// Undoes a half-made handle and returns NULL for the caller to pass on. The guard keeps the error
// already set from being replaced by the cleanup. A caller's own stream stays open because its
// `close_flag` is false. The lexer is not looked at, so this must be called before one is
// attached.
T_IPC_MSG_FILE give_up(T_IPC_MSG_FILE mf) {
  qs::ErrStateGuard keep;
  if (mf->file != nullptr && mf->close_flag) TutCloseFile(mf->file);
  free_file(mf);
  return nullptr;
}

// To be called last in the setup, once the header has been written or checked: from here on the
// read and write calls take the binary path.
void make_binary(T_IPC_MSG_FILE mf) {
  mf->binary = T_TRUE;
  mf->binary_buf.data = T_MALLOC(kBinaryBufBytes, "message file buffer");
  mf->binary_buf.max = kBinaryBufBytes;
}

// ---- writing text ------------------------------------------------------------------------------

void put(FILE *f, const char *format, ...) __attribute__((format(printf, 2, 3)));
void put(FILE *f, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
}

// Whether a text reads back unchanged as a flexible string of the lexer: characters that make
// single tokens, no comment opener, no leading "-" (a property would start there).
bool reads_back_bare(const char *s) {
  // For example, `host/app_1` goes out bare, while `-x`, `a//b` and the empty string go through
  // `TutDumpString`. Looking at `p[1]` is in bounds even for the last character, since it then
  // sees the terminator.
  if (s[0] == '\0' || s[0] == '-') return false;
  for (const char *p = s; *p != '\0'; ++p) {
    const char c = *p;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '/' || c == '*' || c == '?' || c == '-';
    if (!plain || (c == '/' && (p[1] == '*' || p[1] == '/'))) return false;
  }
  return true;
}

void put_flexible(FILE *f, const char *s) {
  if (reads_back_bare(s)) {
    std::fputs(s, f);
  } else {
    TutDumpString(f, s);
  }
}

// Gives the shape that the reader's `braced` expects, such as ` -scope_list { ... }`. A NULL entry
// is written as an empty string, so the number of entries stays the same.
void put_names(FILE *f, const char *property, T_STR *names, T_INT4 n) {
  put(f, " -%s {", property);
  for (T_INT4 i = 0; i < n; ++i) {
    std::fputc(' ', f);
    TutDumpString(f, names[i] != nullptr ? names[i] : "");
  }
  std::fputs(" }", f);
}

// Each property is written just when its own environment setting is present, so by default a
// message carries none of these. The names must match those in `TextReader::properties`, which
// refuses a name it does not know. A delivery or balancing mode without a name is left out.
void put_properties(FILE *f, T_IPC_MSG msg) {
  if (qs::env_set("QSMSGFILEDESTSERVERLIST")) put_names(f, "dest_server_list", msg->dest_server_list, msg->num_dest_servers);
  if (qs::env_set("QSMSGFILESENDERSERVER")) {
    std::fputs(" -sender_server ", f);
    put_flexible(f, msg->sender_server != nullptr ? msg->sender_server : "_null");
  }
  if (qs::env_set("QSMSGFILESCOPELIST")) put_names(f, "scope_list", msg->scope_list, msg->num_scopes);
  if (qs::env_set("QSMSGFILEDESTCLIENTLIST")) put_names(f, "dest_client_list", msg->dest_client_list, msg->num_dest_clients);
  if (qs::env_set("QSMSGFILEPRIORITY")) put(f, " -priority %d", static_cast<int>(msg->priority));
  if (qs::env_set("QSMSGFILESEQNUM")) put(f, " -seq_num %ld", static_cast<long>(msg->seq_num));
  if (qs::env_set("QSMSGFILESERVERSEQNUM")) put(f, " -server_seq_num %ld", static_cast<long>(msg->server_seq_num));
  T_STR name = nullptr;
  if (qs::env_set("QSMSGFILEDELIVERYMODE") && qs::ipc::delivery_mode_name(msg->delivery_mode, &name)) {
    put(f, " -delivery_mode %s", name);
  }
  if (qs::env_set("QSMSGFILELBMODE") && qs::ipc::lb_mode_name(msg->lb_mode, &name)) {
    put(f, " -lb_mode %s", name);
  }
  if (qs::env_set("QSMSGFILEDELIVERYTIMEOUT")) put(f, " -delivery_timeout %s", TutRealToStr(msg->delivery_timeout));
  if (qs::env_set("QSMSGFILEUSERPROP")) put(f, " -user_prop %ld", static_cast<long>(msg->user_prop));
}

// Elements are copied out with memcpy, so `data` need not be aligned for T. With 20 elements and
// 16 per line, the first line holds 16 and the second 4. The closing brace is written here, the
// opening one by the caller.
template <typename T, typename F>
void put_elements(FILE *f, const void *data, T_INT4 n, T_INT4 per_line, F put_one) {
  for (T_INT4 i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, static_cast<const char *>(data) + sizeof(T) * i, sizeof(T));
    put_one(v);
    if ((i + 1) % per_line == 0) std::fputc('\n', f);
  }
  std::fputs("\n}\n", f);
}

// Declared early because the calls form a loop: a message field in `put_value` leads to
// `write_message`, which traverses the nested message and comes back to `put_value`.
bool write_message(FILE *f, T_IPC_MSG msg);

// One field value: in the verbose layout (after the field's type name) or in the grammar
// layout (each value after one blank), for the grammar item `item`.  False when the value has
// no text form here or a nested message fails.
bool put_value(FILE *f, T_IPC_MSG_TRAV trav, bool grammar, T_INT4 item) {
  const void *v = trav->value;
  // Scalar fields may have no size pointer; the count is then 0 and is not used by their cases.
  const T_INT4 n = trav->size != nullptr ? *trav->size : 0;
  // In the verbose layout the field's type name has already been written with a blank after it, so
  // the value needs no lead but ends its line. In the grammar layout values share a line and each
  // brings its own blank.
  const char *lead = grammar ? " " : "";
  const char *end = grammar ? "" : "\n";
  const int type = *trav->type;
  if ((type == T_IPC_FT_STR || type == T_IPC_FT_MSG) && v == nullptr) return false;  // the read failed
  // T_IPC_FT_BOOL and T_IPC_FT_ID are grammar items that refine a stored int4 and a stored string,
  // so they are handled before the switch on the stored type. Any nonzero int4 is written as TRUE,
  // which reads back as 1: a stored 5 becomes 1.
  if (item == T_IPC_FT_BOOL) {
    put(f, " %s", *static_cast<const T_INT4 *>(v) != 0 ? "TRUE" : "FALSE");
    return true;
  }
  if (item == T_IPC_FT_ID) {
    std::fputc(' ', f);
    const char *s = static_cast<const char *>(v);
    // The validity check is a question, not a failure of the write, so the error state is kept as
    // it was around it.
    qs::ErrStateGuard keep;
    if (TutIdIsValid(s)) {
      std::fputs(s, f);
    } else {
      TutDumpString(f, s);
    }
    return true;
  }
  switch (type) {
    // Written as an unsigned number, so a byte 0xE9 gives 233 whether or not plain char is signed;
    // the reader's cast to char brings the same byte back.
    case T_IPC_FT_CHAR: put(f, "%s%d%s", lead, *static_cast<const unsigned char *>(v), end); return true;
    case T_IPC_FT_STR:
      std::fputs(lead, f);
      TutDumpString(f, static_cast<const char *>(v));
      std::fputs(end, f);
      return true;
    case T_IPC_FT_INT2: put(f, "%s%d%s", lead, static_cast<int>(*static_cast<const T_INT2 *>(v)), end); return true;
    case T_IPC_FT_INT4: put(f, "%s%ld%s", lead, static_cast<long>(*static_cast<const T_INT4 *>(v)), end); return true;
    case T_IPC_FT_REAL4: put(f, "%s%s%s", lead, TutRealToStr(*static_cast<const T_REAL4 *>(v)), end); return true;
    case T_IPC_FT_REAL8: put(f, "%s%s%s", lead, TutRealToStr(*static_cast<const T_REAL8 *>(v)), end); return true;
    case T_IPC_FT_BINARY:
      put(f, "%s{\n", lead);
      put_elements<unsigned char>(f, v, n, 16, [&](unsigned char b) { put(f, " %d", b); });
      return true;
    case T_IPC_FT_INT2_ARRAY:
      put(f, "%s{\n", lead);
      put_elements<T_INT2>(f, v, n, 10, [&](T_INT2 x) { put(f, " %d", static_cast<int>(x)); });
      return true;
    case T_IPC_FT_INT4_ARRAY:
      put(f, "%s{\n", lead);
      put_elements<T_INT4>(f, v, n, 5, [&](T_INT4 x) { put(f, " %ld", static_cast<long>(x)); });
      return true;
    case T_IPC_FT_REAL4_ARRAY:
      put(f, "%s{\n", lead);
      put_elements<T_REAL4>(f, v, n, 2, [&](T_REAL4 x) { put(f, " %s", TutRealToStr(x)); });
      return true;
    case T_IPC_FT_REAL8_ARRAY:
      put(f, "%s{\n", lead);
      put_elements<T_REAL8>(f, v, n, 2, [&](T_REAL8 x) { put(f, " %s", TutRealToStr(x)); });
      return true;
    case T_IPC_FT_STR_ARRAY: {
      put(f, "%s{\n", lead);
      for (T_INT4 i = 0; i < n; ++i) {
        std::fputc(' ', f);
        TutDumpString(f, static_cast<T_STR const *>(v)[i]);
        std::fputc('\n', f);
      }
      std::fputs("}\n", f);
      return true;
    }
    case T_IPC_FT_MSG:
      if (grammar) std::fputc('\n', f);
      return write_message(f, static_cast<T_IPC_MSG>(const_cast<void *>(v)));
    case T_IPC_FT_MSG_ARRAY: {
      put(f, "%s{\n", lead);
      for (T_INT4 i = 0; i < n; ++i) {
        // Stopping in the middle of the list leaves an open brace in `f`. That does no harm to the
        // message file because `TipcMsgFileWrite` composes in memory and drops the text of a
        // failed message.
        if (!write_message(f, static_cast<T_IPC_MSG const *>(v)[i])) return false;
      }
      std::fputs("}\n", f);
      return true;
    }
    default:
      // int8, int8_array, real16 and real16_array have no text form.
      if (!grammar) put(f, "bad_field_type_%d\n", type);
      // The verbose layout marks the field and carries on with the rest of the message; the
      // grammar layout reports failure, which makes the whole message fail.
      return grammar ? false : true;
  }
}

struct VerboseState {
  FILE *f;
  bool failed;
};

// Writes one line, the type name and then the value, so the layout needs no grammar and suits
// types that have none. Returning NULL goes on to the next field; `arg` signals the failure also
// noted in `failed`.
T_PTR verbose_field(T_IPC_MSG, T_IPC_MSG_TRAV trav, T_PTR arg) {
  auto *st = static_cast<VerboseState *>(arg);
  T_STR name = nullptr;
  if (TipcFtToStr(static_cast<T_IPC_FT>(*trav->type), &name)) {
    put(st->f, "  %s ", name);
  } else {
    put(st->f, "  bad_field_type_%d ", static_cast<int>(*trav->type));
  }
  if (put_value(st->f, trav, false, *trav->type)) return nullptr;
  st->failed = true;
  return arg;
}

// The traversal callback sees one field at a time, so the place in the grammar is kept here
// between calls. A NULL `cursor` means that the grammar is used up.
struct GrammarState {
  FILE *f;
  const IpcGrammarEl *cursor;  // the next grammar item
  const IpcGrammarEl *group;   // the group being repeated, or NULL
  bool stopped;
};

// Matches one field with the grammar item at the cursor and moves the cursor on. Take a grammar of
// int4 followed by a group of str and real8: the first field is written as int4, the second opens
// the brace and is matched with str, the third with real8. The cursor then wraps to str and a new
// line starts the next repetition. A field that arrives when the grammar is used up does not fit.
T_PTR grammar_field(T_IPC_MSG, T_IPC_MSG_TRAV trav, T_PTR arg) {
  auto *st = static_cast<GrammarState *>(arg);
  if (st->cursor != nullptr && st->cursor->type == T_IPC_FT_GROUP) {
    std::fputs(" {\n", st->f);
    st->group = st->cursor;
    st->cursor = st->group->members;
  }
  const IpcGrammarEl *item = st->cursor;
  const T_INT4 type = *trav->type;
  // A plain item must equal the stored type exactly. The two refined items accept the type they
  // are stored as: BOOL an int4, ID a string.
  const bool fits = item != nullptr && ((item->type >= T_IPC_FT_CHAR && item->type <= T_IPC_FT_MSG_ARRAY && item->type == type) ||
                                        (item->type == T_IPC_FT_BOOL && type == T_IPC_FT_INT4) ||
                                        (item->type == T_IPC_FT_ID && type == T_IPC_FT_STR));
  if (!fits || !put_value(st->f, trav, true, item->type)) {
    st->stopped = true;
    return arg;
  }
  st->cursor = item->next;
  if (st->cursor == nullptr && st->group != nullptr) {
    st->cursor = st->group->members;
    std::fputc('\n', st->f);
  }
  return nullptr;
}

// The text of one message; false when its fields do not fit (the text so far stays in `f`).
bool write_text(FILE *f, T_IPC_MSG msg) {
  // Restores the error state on return, so a failed type lookup leaves no trace. `write_message`
  // sets its error after this guard has ended, which is why the error of the outermost message
  // survives.
  qs::ErrStateGuard keep;
  T_IPC_MT mt = TipcMtLookupByNum(msg->type);
  if (mt != nullptr) {
    std::fputs(mt->name, f);
  } else {
    // A type without a definition is written by number. A leading number also tells the reader to
    // expect the verbose body, which is what the test on `mt` below chooses.
    put(f, "%ld", static_cast<long>(msg->type));
  }
  if (qs::env_set("QSMSGFILESENDER")) {
    std::fputs(" -sender ", f);
    put_flexible(f, msg->sender != nullptr ? msg->sender : "_null");
  }
  put_properties(f, msg);
  std::fputc(' ', f);
  // The destination has no property name: it stands after the properties and before the fields,
  // and the reader expects exactly this order. `_null` stands for no destination and is turned
  // back into that by the reader.
  put_flexible(f, msg->dest != nullptr ? msg->dest : "_null");
  bool ok;
  if (mt == nullptr || (mt->grammar != nullptr && mt->grammar->type == T_IPC_FT_VERBOSE)) {
    std::fputs(" {\n", f);
    VerboseState st{f, false};
    TipcMsgTraverse(msg, verbose_field, &st);
    std::fputs("}\n", f);
    ok = !st.failed;
  } else {
    GrammarState st{f, mt->grammar, nullptr, false};
    TipcMsgTraverse(msg, grammar_field, &st);
    // Once the fields have run out, the cursor decides whether they were enough. With a group of
    // str and int4, four fields bring it back to str and are accepted; three leave it on int4 and
    // the message is refused.
    if (st.stopped) {
      std::fputc('\n', f);
      ok = false;
    } else if (st.group != nullptr) {
      // Only whole repetitions of the group.
      ok = st.cursor == st.group->members;
      if (ok) std::fputs("}\n", f);
    } else if (st.cursor == nullptr) {
      std::fputc('\n', f);
      ok = true;
    } else {
      // The fields ended before the grammar did. That is allowed where the next item is a group,
      // which then has zero repetitions and is written as empty braces; any other item means a
      // missing field.
      ok = st.cursor->type == T_IPC_FT_GROUP;
      if (ok) std::fputs(" {\n}\n", f);
    }
  }
  return ok;
}

// One message in the text form; false with error 510 when its fields do not fit.
bool write_message(FILE *f, T_IPC_MSG msg) { return write_text(f, msg) || qs::fail(T_ERR_FT_MISMATCH, false); }

// ---- reading text ------------------------------------------------------------------------------

// The data of a list read from the text (an empty list too: the append calls refuse a NULL
// array even with a count of 0).
template <typename T>
T *list_data(std::vector<T> &values) {
  // Static, so the address stays valid after the return. With a count of 0 it is there just to be
  // non-NULL.
  static T none{};
  return values.empty() ? &none : values.data();
}

// A recursive descent reader with one token of lookahead: `lx_->token` is the next token, not yet
// consumed, and the accept calls consume it. The methods return false for two kinds of failure,
// and `failed()` tells them apart: true means that the lexer itself reported a syntax error, false
// that the text was well formed but its content was refused.
class TextReader {
 public:
  // building: where the top-level message under construction is kept while it is read, or NULL.
  // Whoever takes it from there (a lexer error function) destroys it; the reader then does not.
  TextReader(T_LEXER lx, T_IPC_MSG *building) : lx_(lx), building_(building) {}

  // The next message, or NULL: a syntax error leaves the lexer failed; anything else sets 505.
  T_IPC_MSG message(int depth) {
    // Each nested message passes through `field` and comes back here one level deeper, so this
    // bounds the recursion that a file can cause.
    if (depth > qs::ipc::kMaxNesting) {
      TutLexError(lx_, "ERROR: messages nested deeper than %d levels", qs::ipc::kMaxNesting);
      return nullptr;
    }
    T_IPC_MT mt = nullptr;
    // A minus sign counts as the start of a number because message type numbers may be negative.
    bool by_number = lx_->token == T_TOK_MINUS || lx_->token == T_TOK_NUMBER;
    {
      // The guard lives in its own block so that it ends before `corrupt()` sets its error; in the
      // same scope it would undo that error on return.
      qs::ErrStateGuard keep;
      if (by_number) {
        int64_t num;
        if (!integer(&num)) return nullptr;
        // The range is tested before the cast, so 3000000000 finds no type instead of wrapping
        // round to some other one.
        mt = (num >= INT32_MIN && num <= INT32_MAX) ? TipcMtLookupByNum(static_cast<T_INT4>(num)) : nullptr;
      } else {
        TutLexAcceptId(lx_);
        if (failed()) return nullptr;
        mt = TipcMtLookup(lx_->id);
      }
    }
    if (mt == nullptr) return corrupt();
    T_IPC_MSG msg = TipcMsgCreate(mt);
    const bool top = depth == 0 && building_ != nullptr;
    // Published before any more tokens are read, because an error function of the lexer may leave
    // without returning here and then needs to find the message.
    if (top) *building_ = msg;
    // Set before the properties, so that a `-sender` property replaces it.
    if (!by_number) TipcMsgSetSender(msg, "_file");
    bool ok = properties(msg);
    if (ok) {
      TutLexAcceptFileName(lx_);
      ok = !failed();
    }
    if (ok) {
      const char *dest = lx_->str.str != nullptr ? lx_->str.str : "";
      // An empty destination or `_null`, in any letter case, leaves the destination unset.
      if (dest[0] != '\0' && TutStrCmpi(dest, "_null") != 0) ok = TipcMsgSetDest(msg, dest) != 0;
    }
    // For a type given by number the sender is set after the properties, so here `_file` replaces
    // a `-sender` property.
    if (ok && by_number) TipcMsgSetSender(msg, "_file");
    if (ok) {
      // This choice must agree with the one in `write_text`, or a written message could not be
      // read back.
      if (by_number || (mt->grammar != nullptr && mt->grammar->type == T_IPC_FT_VERBOSE)) {
        ok = verbose_fields(msg, depth);
      } else {
        ok = grammar_fields(msg, mt->grammar, depth);
      }
    }
    if (top) {
      // If the slot no longer holds this message, someone took it and owns it now, so `msg` must
      // not be used or destroyed from here on.
      const bool taken = *building_ != msg;
      *building_ = nullptr;
      if (taken) return ok ? corrupt() : nullptr;
    }
    if (ok) return msg;
    qs::ErrStateGuard keep;
    TipcMsgDestroy(msg);
    return nullptr;
  }

  bool failed() const { return qs::lex_failed(lx_); }

 private:
  T_IPC_MSG corrupt() { return qs::fail<T_IPC_MSG>(T_ERR_MSG_CORRUPT, nullptr); }
  bool refuse() { return qs::fail(T_ERR_MSG_CORRUPT, false); }

  bool integer(int64_t *value) {
    TutLexAcceptSignedInt(lx_);
    if (failed()) return false;
    const double n = lx_->num;
    // The lexer delivers a double, so integers beyond 2^53 may already be rounded. The bounds lie
    // just inside the int64 range of about 9.22e18, which keeps the cast defined, and the negated
    // test also turns away NaN.
    if (!(n >= -9.2e18 && n <= 9.2e18)) {
      TutLexError(lx_, "ERROR: integer %s out of range", lx_->token_buffer);
      return false;
    }
    *value = static_cast<int64_t>(n);
    return true;
  }
  bool real(T_REAL8 *value) {
    TutLexAcceptSignedReal(lx_);
    *value = lx_->num;
    return !failed();
  }
  bool flexible() {
    TutLexAcceptFileName(lx_);
    return !failed();
  }
  const char *text() const { return lx_->str.str != nullptr ? lx_->str.str : ""; }

  // A brace-enclosed list: `element` is called until the closing brace.
  template <typename F>
  bool braced(F element) {
    // `element` must consume a token or return false on each call, as nothing else moves the loop
    // towards the closing brace. Empty braces are accepted without calling it.
    TutLexAccept(lx_, T_TOK_LBRACE);
    while (!failed() && lx_->token != T_TOK_RBRACE) {
      if (!element()) return false;
    }
    if (failed()) return false;
    TutLexAccept(lx_, T_TOK_RBRACE);
    return !failed();
  }

  bool properties(T_IPC_MSG msg) {
    while (lx_->token == T_TOK_MINUS) {
      TutLexAccept(lx_, T_TOK_MINUS);
      TutLexAcceptId(lx_);
      if (failed()) return false;
      const std::string name = lx_->id;
      auto is = [&](const char *p) { return TutStrCmpi(name.c_str(), p) == 0; };
      int64_t i = 0;
      T_REAL8 r = 0;
      bool ok;
      qs::ErrStateGuard keep;
      if (is("delivery_mode")) {
        TutLexAcceptId(lx_);
        T_IPC_DELIVERY_MODE mode;
        ok = !failed() && TipcStrToDeliveryMode(lx_->id, &mode) && TipcMsgSetDeliveryMode(msg, mode);
      } else if (is("delivery_timeout")) {
        ok = real(&r) && TipcMsgSetDeliveryTimeout(msg, r);
      } else if (is("lb_mode")) {
        TutLexAcceptId(lx_);
        T_IPC_LB_MODE mode;
        ok = !failed() && TipcStrToLbMode(lx_->id, &mode) && TipcMsgSetLbMode(msg, mode);
      } else if (is("header_encode")) {
        ok = TipcMsgSetHeaderStrEncode(msg, T_TRUE);
      } else if (is("priority")) {
        // Tested before the narrowing cast, so a priority of 40000 is refused and not stored as a
        // negative number.
        ok = integer(&i) && i >= INT16_MIN && i <= INT16_MAX && TipcMsgSetPriority(msg, static_cast<T_INT2>(i));
      } else if (is("sender")) {
        ok = flexible() && (text()[0] == '\0' || TipcMsgSetSender(msg, text()));
      } else if (is("user_prop")) {
        ok = integer(&i) && i >= INT32_MIN && i <= INT32_MAX && TipcMsgSetUserProp(msg, static_cast<T_INT4>(i));
      } else if (is("dest_server_list") || is("scope_list") || is("dest_client_list")) {
        // Written on request for people to read; the reader takes them in and leaves them.
        ok = braced([&] { return flexible(); });
      } else if (is("sender_server")) {
        ok = flexible();
      } else if (is("seq_num") || is("server_seq_num")) {
        ok = integer(&i);
      } else {
        ok = false;
      }
      if (!ok) return failed() ? false : refuse();
    }
    return !failed();
  }

  bool verbose_fields(T_IPC_MSG msg, int depth) {
    // The body is a run of pairs, a type name and then a value of that type. An unknown type name
    // refuses the message.
    return braced([&] {
      TutLexAcceptId(lx_);
      if (failed()) return false;
      T_IPC_FT type;
      qs::ErrStateGuard keep;
      if (!TipcStrToFt(lx_->id, &type)) return false;
      return field(msg, type, depth);
    }) || (failed() ? false : refuse());
  }

  bool grammar_fields(T_IPC_MSG msg, const IpcGrammarEl *grammar, int depth) {
    // Walks the grammar item by item, and the text must supply a value for each. A group is the
    // one item that may repeat.
    for (const IpcGrammarEl *el = grammar; el != nullptr; el = el->next) {
      if (el->type != T_IPC_FT_GROUP) {
        if (!field(msg, el->type, depth)) return failed() ? false : refuse();
        continue;
      }
      auto once = [&] {
        for (const IpcGrammarEl *m = el->members; m != nullptr; m = m->next) {
          if (!field(msg, m->type, depth)) return false;
        }
        return true;
      };
      // Without a brace the group is read exactly once. With one, it repeats until the closing
      // brace: for str and int4, `{ a 1 b 2 }` gives two repetitions and `{ }` none, while `{ a 1
      // b }` fails because the brace stands where an integer is due.
      if (lx_->token != T_TOK_LBRACE) {
        if (!once()) return failed() ? false : refuse();
        continue;
      }
      if (!braced(once)) return failed() ? false : refuse();
    }
    return true;
  }

  // Collects the whole list before a single append call, which needs a pointer and a count. A list
  // that breaks off therefore adds nothing to the message. `read` fills one element and `append`
  // fixes the element type.
  template <typename T, typename Read>
  bool array(T_IPC_MSG msg, Read read, T_BOOL (*append)(T_IPC_MSG, const T *, T_INT4)) {
    std::vector<T> values;
    if (!braced([&] {
          T v;
          if (!read(&v)) return false;
          values.push_back(v);
          return true;
        })) {
      return false;
    }
    return append(msg, list_data(values), static_cast<T_INT4>(values.size())) != 0;
  }

  // One field value of the type or grammar item.
  bool field(T_IPC_MSG msg, T_INT4 type, int depth) {
    int64_t i = 0;
    T_REAL8 r = 0;
    auto int_as = [&](auto *out) {
      if (!integer(&i)) return false;
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(i);
      return true;
    };
    auto real_as = [&](auto *out) {
      if (!real(&r)) return false;
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(r);
      return true;
    };
    qs::ErrStateGuard keep;
    switch (type) {
      case T_IPC_FT_CHAR: return integer(&i) && TipcMsgAppendChar(msg, static_cast<char>(i));
      case T_IPC_FT_INT2: return integer(&i) && TipcMsgAppendInt2(msg, static_cast<T_INT2>(i));
      case T_IPC_FT_INT4: return integer(&i) && TipcMsgAppendInt4(msg, static_cast<T_INT4>(i));
      case T_IPC_FT_BOOL: {
        // Stored as an int4 of 1 or 0, the same pairing of BOOL and int4 that `grammar_field`
        // accepts when writing.
        T_BOOL b = TutLexAcceptBool(lx_);
        return !failed() && TipcMsgAppendInt4(msg, b ? 1 : 0);
      }
      case T_IPC_FT_REAL4: return real(&r) && TipcMsgAppendReal4(msg, static_cast<T_REAL4>(r));
      case T_IPC_FT_REAL8: return real(&r) && TipcMsgAppendReal8(msg, r);
      case T_IPC_FT_STR:
      case T_IPC_FT_ID: return flexible() && TipcMsgAppendStr(msg, text());
      case T_IPC_FT_BINARY: {
        std::vector<unsigned char> bytes;
        return braced([&] {
                 if (!integer(&i)) return false;
                 bytes.push_back(static_cast<unsigned char>(i));
                 return true;
               }) &&
               TipcMsgAppendBinary(msg, list_data(bytes), static_cast<T_INT4>(bytes.size()));
      }
      case T_IPC_FT_INT2_ARRAY: return array<T_INT2>(msg, [&](T_INT2 *v) { return int_as(v); }, TipcMsgAppendInt2Array);
      case T_IPC_FT_INT4_ARRAY: return array<T_INT4>(msg, [&](T_INT4 *v) { return int_as(v); }, TipcMsgAppendInt4Array);
      case T_IPC_FT_REAL4_ARRAY:
        return array<T_REAL4>(msg, [&](T_REAL4 *v) { return real_as(v); }, TipcMsgAppendReal4Array);
      case T_IPC_FT_REAL8_ARRAY:
        return array<T_REAL8>(msg, [&](T_REAL8 *v) { return real_as(v); }, TipcMsgAppendReal8Array);
      case T_IPC_FT_STR_ARRAY: {
        std::vector<std::string> strings;
        if (!braced([&] {
              if (!flexible()) return false;
              // Copied into a string of its own, since the lexer uses the same text buffer again
              // for the next token.
              strings.emplace_back(text());
              return true;
            })) {
          return false;
        }
        // The pointers are collected after the last string is in place. While `strings` grows its
        // elements may move, and a short string keeps its characters inside the object, so earlier
        // pointers would dangle.
        std::vector<T_STR> ptrs;
        for (std::string &s : strings) ptrs.push_back(s.data());
        return TipcMsgAppendStrArray(msg, list_data(ptrs), static_cast<T_INT4>(ptrs.size()));
      }
      case T_IPC_FT_MSG: {
        T_IPC_MSG nested = message(depth + 1);
        if (nested == nullptr) return false;
        T_BOOL ok = TipcMsgAppendMsg(msg, nested);
        // The nested message stays the reader's own and is destroyed whether or not the append
        // worked.
        TipcMsgDestroy(nested);
        return ok;
      }
      case T_IPC_FT_MSG_ARRAY: {
        std::vector<T_IPC_MSG> nested;
        // Only complete messages enter the vector, so the loop after the append can destroy all of
        // them, also when the list broke off halfway.
        bool ok = braced([&] {
          T_IPC_MSG m = message(depth + 1);
          if (m != nullptr) nested.push_back(m);
          return m != nullptr;
        });
        if (ok) ok = TipcMsgAppendMsgArray(msg, list_data(nested), static_cast<T_INT4>(nested.size()));
        for (T_IPC_MSG m : nested) TipcMsgDestroy(m);
        return ok;
      }
      default:
        // int8, int8_array, real16, real16_array and the header keywords have no text form.
        return false;
    }
  }

  T_LEXER lx_;
  T_IPC_MSG *building_;
};

// ---- binary ------------------------------------------------------------------------------------

bool read_binary(T_IPC_MSG_FILE mf, T_IPC_MSG *msg_return) {
  // Reads the size word first, then the rest of the packet, and hands the whole to the packet
  // decoder.
  FILE *f = mf->file;
  unsigned char word[4];
  const size_t got = std::fread(word, 1, sizeof(word), f);
  // No bytes at all, without a stream error, is the regular end of the file between two packets.
  // One to three bytes mean a packet cut short, which counts as corruption.
  if (got == 0) {
    if (std::ferror(f)) return fail_c();
    return qs::fail(T_ERR_END_OF_FILE, false);
  }
  if (got < sizeof(word)) return std::ferror(f) ? fail_c() : qs::fail(T_ERR_MSG_CORRUPT, false);
  const int64_t size = Order::local().i32(word);
  // Checked before any memory is reserved, so a damaged size word cannot ask for a huge buffer.
  // The upper bound of 67108864 bytes also lets the size fit the T_INT4 it is cast to below.
  if (size < qs::ipc::kHeaderBytes || size % 8 != 0 || size > kMaxFilePacket) return qs::fail(T_ERR_MSG_CORRUPT, false);
  T_IPC_BUF buf = &mf->binary_buf;
  buf->size = 0;
  buf->current = 0;
  if (!qs::ipc::buf_reserve(buf, size)) return false;
  auto *p = static_cast<unsigned char *>(buf->data);
  // The size counts its own word, so that word goes back in front of the packet. For a size of 96,
  // 4 bytes are already here and 92 remain to be read.
  std::memcpy(p, word, sizeof(word));
  const size_t rest = static_cast<size_t>(size) - sizeof(word);
  if (std::fread(p + sizeof(word), 1, rest, f) != rest) {
    return std::ferror(f) ? fail_c() : qs::fail(T_ERR_MSG_CORRUPT, false);
  }
  // Set once the packet is complete; a read that fails earlier leaves the buffer marked empty.
  buf->size = static_cast<T_INT4>(size);
  return TipcBufPacketToMsg(buf, msg_return, T_FALSE, nullptr, T_FALSE) != 0;
}

// Encodes the message in memory before touching the file, so an encoding error writes nothing. The
// flush after each message hands it to the system without waiting for the handle to be destroyed.
bool write_binary(T_IPC_MSG_FILE mf, T_IPC_MSG msg) {
  T_IPC_BUF buf = &mf->binary_buf;
  buf->size = 0;
  buf->current = 0;
  if (!TipcBufMsgInsertRecursive(buf, msg, nullptr, nullptr, nullptr)) return false;
  const size_t n = static_cast<size_t>(buf->size);
  if (std::fwrite(buf->data, 1, n, mf->file) != n) return fail_c();
  return TutFlushFile(mf->file) != 0;
}

}  // namespace

namespace qs::ipc {

// The layout is the magic at byte 0, the version at 4, the integer format at 6 and the real format
// at 8; the remaining bytes are zero. `msg_file_header_error` reads the same offsets, so the two
// must change together.
void msg_file_header(unsigned char *h) {
  std::memset(h, 0, kMsgFileHeaderBytes);
  const Order o = Order::local();
  o.put32(h, kMagic);
  o.put16(h + 4, kVersion);
  o.put16(h + 6, TutGetIntFormat());
  o.put16(h + 8, TutGetRealFormat());
}

// Builds in `out` what a binary file with this one message would hold: the header, then the
// packet. `out` is left untouched when the message cannot be encoded.
bool msg_file_bytes(T_IPC_MSG msg, std::string *out) {
  T_IPC_BUF buf = TipcBufCreate(kBinaryBufBytes);
  if (buf == nullptr) return false;
  const bool ok = TipcBufMsgInsertRecursive(buf, msg, nullptr, nullptr, nullptr) != 0;
  if (ok) {
    unsigned char h[kMsgFileHeaderBytes];
    msg_file_header(h);
    out->assign(reinterpret_cast<const char *>(h), sizeof h);
    out->append(static_cast<const char *>(buf->data), static_cast<size_t>(buf->size));
  }
  TipcBufDestroy(buf);
  return ok;
}

// The two errors mean different things to callers. T_ERR_TYPE_MISMATCH says that this is no binary
// message file, so a text reading may be tried; T_ERR_TYPE_INVALID says that it is one, but of a
// version or number format that cannot be read here. The magic must be tested first for that to
// hold.
T_INT4 msg_file_header_error(const unsigned char *h) {
  const Order o = Order::local();
  if (o.u32(h) != kMagic) return T_ERR_TYPE_MISMATCH;
  if (o.i16(h + 4) != kVersion || o.i16(h + 6) != TutGetIntFormat() || o.i16(h + 8) != TutGetRealFormat()) {
    return T_ERR_TYPE_INVALID;
  }
  return 0;
}

// Reads messages from the caller's lexer, starting at its current token. The lexer must outlive
// the handle, and destroying the handle leaves it alone.
T_IPC_MSG_FILE msg_file_lexer_reader(T_LEXER lexer) {
  if (lexer == nullptr) return qs::fail<T_IPC_MSG_FILE>(T_ERR_NULL_PTR, nullptr);
  T_IPC_MSG_FILE mf = new_file("<none>", T_IPC_MSG_FILE_CREATE_READ, T_FALSE);
  mf->lexer = lexer;
  mf->lexer_borrowed = T_TRUE;
  return mf;
}

// Hands the message under construction, if there is one, to the caller, who must destroy it.
// Clearing the slot is what tells `TextReader::message` that it no longer owns the message.
T_IPC_MSG msg_file_take_building(T_IPC_MSG_FILE mf) {
  if (mf == nullptr) return nullptr;
  T_IPC_MSG msg = mf->building;
  mf->building = nullptr;
  return msg;
}

// Binary form only: there is no attempt at text, and the text write mode is refused. The header is
// read or written at the stream's current position. The stream remains the caller's and is not
// closed, even on failure.
T_IPC_MSG_FILE msg_file_on_private_stream(FILE *file, T_IPC_MSG_FILE_CREATE_MODE mode) {
  if (file == nullptr) return qs::fail<T_IPC_MSG_FILE>(T_ERR_NULL_PTR, nullptr);
  if (mode == T_IPC_MSG_FILE_CREATE_WRITE) return qs::fail<T_IPC_MSG_FILE>(T_ERR_VAL_INVALID, nullptr);
  T_IPC_MSG_FILE mf = new_file(kNoName, mode, T_FALSE);
  mf->file = file;
  if (mode == T_IPC_MSG_FILE_CREATE_WRITE_BINARY) {
    if (!write_file_header(file)) {
      fail_c();
      return give_up(mf);
    }
  } else {
    unsigned char h[kFileHeaderBytes];
    if (std::fread(h, 1, sizeof(h), file) != sizeof(h)) {
      if (std::ferror(file)) {
        fail_c();
      } else {
        TutErrNumSet(T_ERR_TYPE_MISMATCH);
      }
      return give_up(mf);
    }
    const T_INT4 err = msg_file_header_error(h);
    if (err != 0) {
      TutErrNumSet(err);
      return give_up(mf);
    }
    // Appending has to start at the end, and C requires a reposition between reading and writing
    // on an update stream.
    if (mode == T_IPC_MSG_FILE_CREATE_APPEND && std::fseek(file, 0, SEEK_END) != 0) {
      fail_c();
      return give_up(mf);
    }
  }
  make_binary(mf);
  return mf;
}

}  // namespace qs::ipc

extern "C" {

T_IPC_MSG_FILE TipcMsgFileCreate(T_CONST_STR file_name, T_IPC_MSG_FILE_CREATE_MODE mode) {
  if (file_name == nullptr) return qs::fail<T_IPC_MSG_FILE>(T_ERR_NULL_PTR, nullptr);
  if (mode < T_IPC_MSG_FILE_CREATE_READ || mode > T_IPC_MSG_FILE_CREATE_APPEND) {
    return qs::fail<T_IPC_MSG_FILE>(T_ERR_VAL_INVALID, nullptr);
  }
  // From here on a failure must go through `give_up`, which reads the error state as set and
  // releases the handle.
  T_IPC_MSG_FILE mf = new_file(file_name, mode, T_TRUE);
  switch (mode) {
    case T_IPC_MSG_FILE_CREATE_READ:
      mf->file = open_binary(file_name, "r");
      if (mf->file != nullptr) {
        make_binary(mf);
        break;
      }
      // The binary attempt failed. A binary file of another version or format must not be parsed
      // as text; other failures fall through to the text form, provided that the file exists.
      if (TutErrNumGet() == T_ERR_TYPE_INVALID) return give_up(mf);
      if (!TutFileExists(file_name)) return give_up(mf);
      // The lexer opens the file again by name and owns that stream, so `mf->file` stays NULL.
      mf->lexer = text_lexer(T_LEX_ATT_FILE_NAME, const_cast<T_STR>(file_name));
      if (mf->lexer == nullptr) return give_up(mf);
      break;
    case T_IPC_MSG_FILE_CREATE_WRITE:
      mf->file = TutOpenFile(file_name, "w");
      if (mf->file == nullptr) return give_up(mf);
      break;
    case T_IPC_MSG_FILE_CREATE_WRITE_BINARY:
      mf->file = TutOpenFile(file_name, "w");
      if (mf->file == nullptr) return give_up(mf);
      if (!write_file_header(mf->file)) {
        fail_c();
        return give_up(mf);
      }
      make_binary(mf);
      break;
    default:  // T_IPC_MSG_FILE_CREATE_APPEND
      // Appending keeps the form that the file already has. `r+` allows both the header check and
      // the later writes, and it does not create a missing file.
      mf->file = open_binary(file_name, "r+");
      if (mf->file != nullptr) {
        if (std::fseek(mf->file, 0, SEEK_END) != 0) {
          fail_c();
          return give_up(mf);
        }
        make_binary(mf);
        break;
      }
      if (TutErrNumGet() == T_ERR_TYPE_INVALID) return give_up(mf);
      // Reached when there is no binary header, so a missing or empty file is continued in the
      // text form; `a` creates it if needed.
      mf->file = TutOpenFile(file_name, "a");
      if (mf->file == nullptr) return give_up(mf);
      break;
  }
  return mf;
}

// Text form only, so the binary write mode is refused and no header is looked for. The stream
// stays open when the handle is destroyed.
T_IPC_MSG_FILE TipcMsgFileCreateFromFile(FILE *file, T_IPC_MSG_FILE_CREATE_MODE mode) {
  if (file == nullptr) return qs::fail<T_IPC_MSG_FILE>(T_ERR_NULL_PTR, nullptr);
  if (mode != T_IPC_MSG_FILE_CREATE_READ && mode != T_IPC_MSG_FILE_CREATE_WRITE && mode != T_IPC_MSG_FILE_CREATE_APPEND) {
    return qs::fail<T_IPC_MSG_FILE>(T_ERR_VAL_INVALID, nullptr);
  }
  T_IPC_MSG_FILE mf = new_file(kNoName, mode, T_FALSE);
  if (mode == T_IPC_MSG_FILE_CREATE_READ) {
    mf->lexer = text_lexer(T_LEX_ATT_FILE, file);
    if (mf->lexer == nullptr) return give_up(mf);
  } else {
    mf->file = file;
  }
  return mf;
}

T_BOOL TipcMsgFileDestroy(T_IPC_MSG_FILE mf) {
  if (mf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // After a syntax error `TipcMsgFileRead` has already destroyed the lexer and cleared the
  // pointer, so it is not destroyed twice.
  if (mf->lexer != nullptr && !mf->lexer_borrowed) TutLexDestroy(mf->lexer);
  if (mf->file != nullptr && mf->close_flag) TutCloseFile(mf->file);
  free_file(mf);
  return T_TRUE;
}

T_BOOL TipcMsgFileWrite(T_IPC_MSG_FILE mf, T_IPC_MSG msg) {
  if (mf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Relies on the order of the mode values: the three writing modes lie between WRITE and APPEND,
  // and READ lies below them.
  if (mf->create_mode < T_IPC_MSG_FILE_CREATE_WRITE || mf->create_mode > T_IPC_MSG_FILE_CREATE_APPEND) {
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  if (mf->file == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  if (mf->binary) return write_binary(mf, msg);
  // The text is made in memory and goes into the file only whole: a message whose fields do
  // not fit its grammar would otherwise leave half a line that the next message runs into.
  char *text = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&text, &size);
  if (mem == nullptr) return qs::fail(T_ERR_NO_MEMORY, T_FALSE);
  bool ok = write_message(mem, msg);
  // Saved at once, because the calls that follow may change the error state; it is put back after
  // the flush.
  T_ERR_STATE err;
  TutErrNumSave(&err);
  // `text` and `size` are final only after the close, so this must come before the write. The
  // buffer belongs to this function and is released with free.
  if (std::fclose(mem) != 0) {
    std::free(text);
    return qs::fail(T_ERR_NO_MEMORY, T_FALSE);
  }
  if (ok && std::fwrite(text, 1, size, mf->file) != size) {
    ok = fail_c();
    TutErrNumSave(&err);
  }
  std::free(text);
  const bool flushed = TutFlushFile(mf->file) != 0;
  if (!ok) TutErrNumRestore(&err);
  return ok && flushed;
}

T_BOOL TipcMsgFileRead(T_IPC_MSG_FILE mf, T_IPC_MSG *msg_return) {
  if (mf == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (mf->binary) {
    if (msg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
    return read_binary(mf, msg_return);
  }
  if (mf->create_mode != T_IPC_MSG_FILE_CREATE_READ) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (mf->lexer == nullptr || msg_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The lexer looks one token ahead, so the end of the text shows here before a message is begun.
  if (mf->lexer->token == T_TOK_EOF) return qs::fail(T_ERR_END_OF_FILE, T_FALSE);
  TextReader reader(mf->lexer, &mf->building);
  T_IPC_MSG msg = reader.message(0);
  if (msg == nullptr) {
    if (reader.failed()) {
      // The error was printed with its place; the rest of the file is not to be trusted.
      if (!mf->lexer_borrowed) TutLexDestroy(mf->lexer);
      // Later reads on this handle stop at the NULL lexer test above. When the content was refused
      // without a syntax error, the lexer is kept and the next read goes on from its current
      // token.
      mf->lexer = nullptr;
    }
    return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
  }
  *msg_return = msg;
  return T_TRUE;
}

}  // extern "C"
