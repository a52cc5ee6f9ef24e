// Options: the registry, typed values with their install step (read-only, verify function,
// change callbacks), the value syntax read from a lexer, printing and the real-number format.
//
// The value parser runs accept calls whose error function may leave through longjmp, so its
// frames hold only trivially destructible objects and no lock.
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "option_table.h"

namespace {

// The registry and what it keeps beside the table, under the process mutex.
T_HASH_TABLE g_table = nullptr;
// The callback type that install uses to announce changes. ensure_registry sets it before the
// built-in options are made, so it is ready when their defaults are installed.
T_CB_TYPE g_change_type = nullptr;
// The option named "subjects", remembered by address so that the enum-list calls can hand it to
// the string-list calls. Set by new_option, cleared on destruction.
T_OPTION g_subjects = nullptr;
// The option named "unique_subject"; the enum calls hand it to the string calls in the same way.
T_OPTION g_unique_subject = nullptr;
// The option that holds the real-number format, found on first use to spare a table lookup for
// each number written.
T_OPTION g_real_format = nullptr;
// Kept apart from the pointer, so that a lookup that found nothing is not repeated.
bool g_real_format_looked_up = false;
// The one buffer behind TutOptionValToStr, created on first use and cleared for each later call.
T_SAFE_STRING g_val_str{};
// Counts the creations and destructions of options and the values given to them: what was read
// under one count holds while the count stays.
std::atomic<uint64_t> g_generation{1};
// The one buffer behind TutRealToStr; each call overwrites it.
char g_real_buf[T_STRING_SIZE];

bool is_list(T_OPT_TYPE type) { return type == T_OPT_TYPE_ENUM_LIST || type == T_OPT_TYPE_STRING_LIST; }

// Translates three alternative names, for example "datagroups" to "subjects". Other names come
// back as the caller's own pointer, so the result may live no longer than the argument.
const char *current_name(const char *name) {
  if (TutStrCmpi(name, "application") == 0) return "project";
  if (TutStrCmpi(name, "datagroups") == 0) return "subjects";
  if (TutStrCmpi(name, "unique_datagroup") == 0) return "unique_subject";
  return name;
}

// ---- values ---------------------------------------------------------------------------------

void free_list(T_OPTION_LIST_NODE node) {
  // Frees both the strings and the nodes. The next pointer must be read before its node is freed.
  // A null list is simply empty.
  while (node != nullptr) {
    T_OPTION_LIST_NODE next = node->next;
    T_FREE(node->string, "option list string");
    T_FREE(node, "option list node");
    node = next;
  }
}

// Gives free_list the signature that qs::lex_hold expects for its clean-up function.
void free_list_ptr(T_PTR list) { free_list(static_cast<T_OPTION_LIST_NODE>(list)); }

// The type decides how the value is released: a list node by node, the others as one block. Null
// stands for an unknown value and needs nothing.
void free_value(T_OPT_TYPE type, T_PTR value) {
  if (value == nullptr) return;
  if (is_list(type))
    free_list(static_cast<T_OPTION_LIST_NODE>(value));
  else
    T_FREE(value, "option value");
}

// Values live on the heap even when small, because a null value pointer is how an option says
// "unknown".
T_PTR copy_bool(T_BOOL v) {
  auto *p = static_cast<T_BOOL *>(T_MALLOC(sizeof(T_BOOL), "option value"));
  *p = v;
  return p;
}

T_PTR copy_num(T_REAL8 v) {
  auto *p = static_cast<T_REAL8 *>(T_MALLOC(sizeof(T_REAL8), "option value"));
  *p = v;
  return p;
}

// Copies the terminator too, so "abc" takes 4 bytes. An empty string still gets a one-byte block
// and therefore counts as known, not as unknown.
T_PTR copy_str(const char *s) {
  size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(T_MALLOC(n, "option value"));
  std::memcpy(p, s, n);
  return p;
}

// Appends a node holding a copy of s after *tail (the list's last node, or nullptr).
void list_append(T_OPTION_LIST_NODE *head, T_OPTION_LIST_NODE *tail, const char *s) {
  auto *node = static_cast<T_OPTION_LIST_NODE>(T_MALLOC(sizeof(T_OPTION_LIST_NODE_STRUCT), "option list node"));
  node->next = nullptr;
  node->string = static_cast<char *>(copy_str(s));
  // A null tail means that the list is empty, so the new node also becomes its head.
  if (*tail == nullptr)
    *head = node;
  else
    (*tail)->next = node;
  *tail = node;
}

// Makes a deep copy in the same order, sharing nothing with the source. A node without a string is
// copied with an empty one, so copied nodes have a string that can be printed.
T_PTR copy_list(T_OPTION_LIST_NODE list) {
  T_OPTION_LIST_NODE head = nullptr;
  T_OPTION_LIST_NODE tail = nullptr;
  for (; list != nullptr; list = list->next) list_append(&head, &tail, list->string != nullptr ? list->string : "");
  return head;
}

// The one step through which every value change goes.
T_BOOL install(T_OPTION option, T_PTR candidate) {
  // install owns candidate from here on: it either becomes the option's value or is freed on the
  // failing paths. Callers must not touch it after a failure. A null candidate makes the option
  // unknown.
  if (option->read_only) {
    free_value(option->type, candidate);
    return qs::fail(T_ERR_READ_ONLY, T_FALSE);
  }
  if (option->verify_func != nullptr) {
    // The error number is cleared first, so that after a refusal a non-zero number can only have
    // been set during the verify call. That number is kept; otherwise T_ERR_VERIFY_FAILED is used.
    TutErrNumSet(0);
    if (!option->verify_func(option, candidate, option->verify_arg)) {
      if (TutErrNumGet() == 0) TutErrNumSet(T_ERR_VERIFY_FAILED);
      free_value(option->type, candidate);
      return T_FALSE;
    }
  }
  // The old value dies here, and with it any pointer that a getter handed out earlier. Nothing
  // before this point changes the option, so a refused candidate leaves the old value in force.
  free_value(option->type, option->value);
  option->value = candidate;
  // Raised after the new value is in place, so whoever sees the new count through
  // option_generation also sees the value stored before it.
  g_generation.fetch_add(1, std::memory_order_release);
  if (g_change_type != nullptr) {
    // The callbacks run last and find the new value already installed. The value they receive is
    // the option's own, not a copy, and is null when the option became unknown.
    T_OPTION_CHANGE_CB_DATA_STRUCT data = {nullptr, candidate};
    TutCbTypeCall(g_change_type, option, reinterpret_cast<T_CB_DATA>(&data));
  }
  return T_TRUE;
}

// ---- registry -------------------------------------------------------------------------------

// Caller holds the process mutex and the registry exists.
T_OPTION lookup_locked(const char *name) {
  return static_cast<T_OPTION>(TutHashLookup(g_table, const_cast<char *>(current_name(name))));
}


// The zeroed block starts the option as unknown, not required and not read-only, with no verify
// function and no legal values. The caller must have checked that the name is free.
T_OPTION new_option(const char *name, T_OPT_TYPE type) {
  auto *option = static_cast<T_OPTION>(T_CALLOC(sizeof(T_OPTION_STRUCT), "T_OPTION"));
  option->name = TutStrDup(name);
  TutStrLwr(option->name, option->name);
  option->type = type;
  // The table key is option->name itself, not another copy. The name must therefore not be freed
  // or changed while the entry exists.
  TutHashInsert(g_table, option->name, option);
  g_generation.fetch_add(1, std::memory_order_release);
  // Compared after lower-casing, so "Subjects" is recognised as well.
  if (std::strcmp(option->name, "subjects") == 0) g_subjects = option;
  if (std::strcmp(option->name, "unique_subject") == 0) g_unique_subject = option;
  return option;
}

// Looks the name up without disturbing the caller's error number.
T_OPTION find_locked(const char *name) {
  qs::ErrStateGuard keep;
  return lookup_locked(name);
}

// The order matters: legal values and the verify function are in place before the default is set,
// so the default passes the same checks as a later value. The row's after hook runs last and sees
// the finished option.
void create_builtin(const qs::OptionRow &row) {
  T_OPTION option = new_option(row.name, row.type);
  // Being required does not demand a value here: a row of kind kNone leaves even a required option
  // unknown until someone sets it.
  if (row.required) TutOptionSetRequired(option, T_TRUE);
  // Either the array pointer is null or the array ends with a null entry.
  for (const char *const *v = row.legal_values; v != nullptr && *v != nullptr; ++v) {
    T_BOOL added = TutOptionLegValAdd(option, *v);
    QS_ASSERT(added, "built-in legal value added");
    (void)added;
  }
  if (row.verify != nullptr) TutOptionSetVerifyFunc(option, row.verify, const_cast<char *>(row.verify_arg));
  T_BOOL ok = T_TRUE;
  switch (row.default_kind) {
    case qs::OptionDefault::kNone: break;
    // The row has one numeric field for both kinds, so any number other than 0.0 means TRUE.
    case qs::OptionDefault::kBool: ok = TutOptionSetBool(option, row.default_num != 0.0 ? T_TRUE : T_FALSE); break;
    case qs::OptionDefault::kNum: ok = TutOptionSetNum(option, row.default_num); break;
    case qs::OptionDefault::kStr: ok = TutOptionSetStr(option, row.default_text); break;
    case qs::OptionDefault::kEnum: ok = TutOptionSetEnum(option, row.default_text); break;
    // The text goes through the value syntax, which also allows lists, such as two names with a
    // comma between them.
    case qs::OptionDefault::kText: ok = qs::option_parse_text(option, row.default_text) ? T_TRUE : T_FALSE; break;
  }
  QS_ASSERT(ok, "built-in option default installed");
  (void)ok;
  if (row.after != nullptr) row.after(option);
}

// Caller holds the process mutex.  The table pointer is set first, so that the built-in
// options, created through the ordinary calls, find the registry in place.
void ensure_registry() {
  // Also ends the nested calls: while the built-in options are being created, the table is already
  // set and the inner call returns at once.
  if (g_table != nullptr) return;
  g_table = TutHashCreateStri(32);
  g_change_type = qs::cb_type_ensure(T_CB_TYPE_OPTION_CHANGE, "option_change", T_CB_GLOBALS_OK, T_CB_INDIRECT);
  // Errors met while the built-in options are set up do not reach the caller, who may only have
  // asked for a lookup.
  qs::ErrStateGuard keep;
  for (const qs::OptionRow &row : qs::builtin_option_rows()) create_builtin(row);
}

// The format real numbers are written with; the caller holds the process mutex.
const char *real_format_locked() {
  ensure_registry();
  if (!g_real_format_looked_up) {
    g_real_format = find_locked("real_number_format");
    g_real_format_looked_up = true;
  }
  T_OPTION option = g_real_format;
  QS_ASSERT(option != nullptr, "utRealNumberFormat != NULL");
  // Without a usable option, numbers are still written, in the plain "%g" form.
  if (option == nullptr) return "%g";
  QS_ASSERT(option->type == T_OPT_TYPE_STRING, "T_GOPT_TYPE(utRealNumberFormat) == T_OPT_TYPE_STRING");
  QS_ASSERT(option->value != nullptr, "T_GOPT_KNOWN(utRealNumberFormat)");
  if (option->type != T_OPT_TYPE_STRING || option->value == nullptr) return "%g";
  const char *format = static_cast<const char *>(option->value);
  // The stored value keeps its prefix, so it is skipped on each use: "OVERRIDE:%5.2f" yields
  // "%5.2f". The prefix is 9 characters long.
  if (TutStrNCmpi(format, "OVERRIDE:", 9) == 0) format += 9;
  return format;
}

// ---- the real-number format -----------------------------------------------------------------

enum class FormatProblem { kNone, kNoConversion, kIllegal, kMissing, kSecond };

// The result of check_real_format. The field bad is 0 unless the problem is kIllegal or kSecond.
struct RealFormat {
  FormatProblem problem;
  char bad;          // the offending character
  bool long_double;  // the conversion takes a long double (L)
};

// Accepts text with exactly one conversion that takes a real number. "%6.2f" passes, "%d" is
// kIllegal with 'd', "%5" is kMissing, "%f %g" is kSecond and "abc" is kNoConversion. A '*' width
// is kIllegal too, since snprintf would expect another argument for it.
RealFormat check_real_format(const char *f) {
  RealFormat r{FormatProblem::kNone, 0, false};
  int conversions = 0;
  const char *p = f;
  while (*p != '\0') {
    if (*p != '%') {
      ++p;
      continue;
    }
    // "%%" prints a percent sign and takes no argument, so it does not count as a conversion and
    // may stand before or after the real one.
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    // A second conversion would make snprintf read an argument that format_real does not pass.
    if (conversions == 1) return {FormatProblem::kSecond, '%', r.long_double};
    ++p;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == 'l' || *p == 'L') {
      // Only 'L' changes the argument type; "%lf" takes an ordinary double, just like "%f".
      r.long_double = *p == 'L';
      ++p;
    }
    // Must come before the strchr test, because strchr also finds the terminator and would accept
    // the end of the text as a conversion character.
    if (*p == '\0') return {FormatProblem::kMissing, 0, r.long_double};
    if (std::strchr("efgEG", *p) == nullptr) return {FormatProblem::kIllegal, *p, r.long_double};
    ++p;
    ++conversions;
  }
  if (conversions == 0) r.problem = FormatProblem::kNoConversion;
  return r;
}

void format_real(char *buffer, size_t cap, const char *format, T_REAL8 real) {
  // The format is checked again at each use, since it goes to snprintf as a run-time string and
  // must fit the single argument. A format that fails is replaced by "%g".
  RealFormat check = check_real_format(format);
  int n;
  if (check.problem != FormatProblem::kNone)
    n = std::snprintf(buffer, cap, "%g", real);
  else if (check.long_double)
    n = std::snprintf(buffer, cap, format, static_cast<long double>(real));
  else
    n = std::snprintf(buffer, cap, format, real);
  // A negative result means that snprintf could not format the value, so the buffer is written
  // again with "%g". Text longer than cap is cut off and still terminated.
  if (n < 0) std::snprintf(buffer, cap, "%g", real);
}

// ---- printing -------------------------------------------------------------------------------

void append_quoted(T_SAFE_STRING *out, const char *s) {
  TutSafeStringAppendChar(out, '"');
  TutSafeStringAppend(out, s);
  TutSafeStringAppendChar(out, '"');
}

// Writes the value roughly as the value syntax reads it: strings in quotes, enumerated values
// bare, list elements separated by commas. A string list of a and b gives "a", "b" and an
// enumerated list gives a, b.
void append_value(T_SAFE_STRING *out, T_OPTION option) {
  if (option->value == nullptr) {
    TutSafeStringAppend(out, "UNKNOWN");
    return;
  }
  switch (option->type) {
    case T_OPT_TYPE_BOOLEAN:
      TutSafeStringAppend(out, *static_cast<T_BOOL *>(option->value) ? "TRUE" : "FALSE");
      break;
    case T_OPT_TYPE_ENUM:
      TutSafeStringAppend(out, static_cast<const char *>(option->value));
      break;
    case T_OPT_TYPE_NUMERIC:
      // TutRealToStr returns the shared number buffer, so its text is appended at once.
      TutSafeStringAppend(out, TutRealToStr(*static_cast<T_REAL8 *>(option->value)));
      break;
    case T_OPT_TYPE_STRING:
      append_quoted(out, static_cast<const char *>(option->value));
      break;
    case T_OPT_TYPE_ENUM_LIST:
    case T_OPT_TYPE_STRING_LIST:
      for (auto node = static_cast<T_OPTION_LIST_NODE>(option->value); node != nullptr; node = node->next) {
        // The option's value is the first node, so the separator goes before the nodes after it.
        if (node != option->value) TutSafeStringAppend(out, ", ");
        if (option->type == T_OPT_TYPE_STRING_LIST)
          append_quoted(out, node->string);
        else
          TutSafeStringAppend(out, node->string);
      }
      break;
    default:
      TutWarning("TutOptionValToStr: bad type %d for option %s.\n", static_cast<int>(option->type), option->name);
      break;
  }
}

// ---- the value syntax -----------------------------------------------------------------------

// One value as read from the lexer, before it is installed.
struct Parsed {
  // When set, apply_value ignores the other fields and makes the option unknown.
  bool unknown;
  T_BOOL boolean;
  T_REAL8 num;
  const char *text;           // in the lexer, valid until its next accept
  T_OPTION_LIST_NODE list;    // owned by the reader until installed
};

// Takes a quoted string or, without quotes, what the lexer accepts as a file name. In both cases
// the callers pick the text up from lx->str.
void read_string(T_LEXER lx) {
  if (lx->token == T_TOK_STRING)
    TutLexAccept(lx, T_TOK_STRING);
  else
    TutLexAcceptFileName(lx);
}

// Reads elements until no comma follows. After a comma another element is required, so a list that
// ends in a comma fails as a whole. On success the list has at least one element, which matters
// because a null list would mean "unknown".
bool read_list(T_OPTION option, T_LEXER lx, Parsed *p) {
  T_OPTION_LIST_NODE head = nullptr;
  T_OPTION_LIST_NODE tail = nullptr;
  for (;;) {
    if (option->type == T_OPT_TYPE_ENUM_LIST) {
      TutLexAcceptId(lx);
      if (qs::lex_failed(lx)) break;
      list_append(&head, &tail, lx->id);
    } else {
      read_string(lx);
      if (qs::lex_failed(lx)) break;
      list_append(&head, &tail, lx->str.str);
    }
    // The lexer frees the elements read so far if an error function leaves through it.
    qs::lex_hold(lx, head, free_list_ptr);
    TutLexGobbleWhitespace(lx);
    if (lx->token != T_TOK_COMMA) break;
    TutLexAccept(lx, T_TOK_COMMA);
    TutLexGobbleWhitespace(lx);
  }
  // The hold ends before the list is freed here or handed to p; otherwise the lexer and this code
  // would both own it.
  qs::lex_release(lx);
  // Catches a failure at any element or comma. The elements read before it are dropped, so the
  // caller never gets part of a list.
  if (qs::lex_failed(lx)) {
    free_list(head);
    return false;
  }
  p->list = head;
  return true;
}

// Reads one value in the syntax of the option's type; false when the text holds none.
bool read_value(T_OPTION option, T_LEXER lx, Parsed *p) {
  *p = Parsed{false, T_FALSE, 0.0, nullptr, nullptr};
  if (qs::lex_failed(lx)) return false;
  // The bare word is tested before the type is looked at, so it means "no value" for options of
  // any type. This is why TutOptionLegValAdd refuses "unknown" as a legal value.
  if (lx->token >= T_TOK_IDENTIFIER && TutStrCmpi(lx->token_buffer, "unknown") == 0) {
    TutLexAcceptId(lx);
    p->unknown = true;
    return !qs::lex_failed(lx);
  }
  switch (option->type) {
    case T_OPT_TYPE_BOOLEAN:
      TutLexAcceptId(lx);
      if (qs::lex_failed(lx)) return false;
      if (std::strcmp(lx->id, "true") == 0) {
        p->boolean = T_TRUE;
      } else if (std::strcmp(lx->id, "false") == 0) {
        p->boolean = T_FALSE;
      } else {
        TutWarning("Bad boolean value <%s> for option <%s>.\n", lx->id, option->name);
        return false;
      }
      return true;
    case T_OPT_TYPE_ENUM:
      TutLexAcceptId(lx);
      // Points into the lexer, so the value must be applied before the lexer reads on or is
      // destroyed.
      p->text = lx->id;
      return !qs::lex_failed(lx);
    case T_OPT_TYPE_NUMERIC:
      TutLexAcceptSignedReal(lx);
      p->num = lx->num;
      return !qs::lex_failed(lx);
    case T_OPT_TYPE_STRING:
      read_string(lx);
      p->text = lx->str.str;
      return !qs::lex_failed(lx);
    case T_OPT_TYPE_ENUM_LIST:
    case T_OPT_TYPE_STRING_LIST:
      return read_list(option, lx, p);
    default:
      TutWarning("TutOptionParseValue: bad type %d for option %s.\n", static_cast<int>(option->type), option->name);
      return false;
  }
}

// Returns null so that the traversal goes on to the next value.
T_PTR print_legal_value(const char *value, const char *, T_PTR) {
  TutOut(" %s", value);
  return nullptr;
}

// Installs a value that read_value produced.
T_BOOL apply_value(T_OPTION option, Parsed *p) {
  // Goes through TutOptionSetUnknown, so a required option refuses the word "unknown".
  if (p->unknown) return TutOptionSetUnknown(option);
  switch (option->type) {
    case T_OPT_TYPE_BOOLEAN:
      return TutOptionSetBool(option, p->boolean);
    case T_OPT_TYPE_ENUM: {
      if (TutOptionSetEnum(option, p->text)) return T_TRUE;
      // The user sees the legal values only when the value itself was refused, not for a read-only
      // option, for instance.
      if (TutErrNumGet() == T_ERR_VAL_INVALID) {
        TutOut("<%s> is not a legal value for enumerated option %s.\n", p->text, option->name);
        TutOut("Legal values:");
        TutOptionLegValTraverse(option, print_legal_value, nullptr);
        TutOut("\n");
        // Printing the legal values walks a hash table, which can change the error number, so the
        // cause of the refusal is set again.
        TutErrNumSet(T_ERR_VAL_INVALID);
      }
      return T_FALSE;
    }
    case T_OPT_TYPE_NUMERIC:
      return TutOptionSetNum(option, p->num);
    case T_OPT_TYPE_STRING:
      return TutOptionSetStr(option, p->text);
    default: {
      // read_value has turned away other types, so only lists get here. The list is given to
      // install without a copy. Clearing p->list first keeps the caller's free_list from freeing
      // it a second time, whether or not install accepts it.
      T_OPTION_LIST_NODE list = p->list;
      p->list = nullptr;
      return install(option, list);
    }
  }
}

// Reads and installs one value from a text. The lexer's error function jumps to the caller's jump
// buffer, in which case nothing below the failing call runs.
bool parse_text_with(T_OPTION option, const char *text, jmp_buf *jump) {
  T_LEXER lx = TutLexCreate(T_LEX_ATT_STRING, text, T_LEX_ATT_ERROR_FUNC, TutLexQuietLongjmpErrorFunc,
                            T_LEX_ATT_ERROR_ARG, jump, 0);
  Parsed p;
  // The value must use up the whole text: for a boolean, "true" is accepted but "true false" is
  // not, because a token is left over.
  bool ok = read_value(option, lx, &p) && lx->token == T_TOK_EOF;
  T_BOOL installed = ok ? apply_value(option, &p) : T_FALSE;
  // A list is still here when it was read well but followed by extra text. After apply_value has
  // taken it, the pointer is null and this does nothing.
  free_list(p.list);
  // Destroyed only after the value is applied, since p.text points into the lexer.
  TutLexDestroy(lx);
  // Only a syntax failure is reported this way; when the install step refused the value, its own
  // error number is left alone.
  if (!ok) TutErrNumSet(T_ERR_VAL_INVALID);
  return installed != T_FALSE;
}

}  // namespace

namespace qs {

bool option_parse_text(T_OPTION option, const char *text) {
  if (option == nullptr || text == nullptr) return fail(T_ERR_NULL_PTR, false);
  jmp_buf jump;
  // An error in the lexer comes back here through longjmp. The setjmp is in its own frame, which
  // must stay active while parse_text_with runs, and this branch reads no local that changed after
  // setjmp.
  if (setjmp(jump) != 0) return fail(T_ERR_VAL_INVALID, false);
  return parse_text_with(option, text, &jump);
}

// Judges the format exactly as given: a leading "OVERRIDE:" is not removed but counts as literal
// text.
bool real_format_ok(const char *format) {
  return format != nullptr && check_real_format(format).problem == FormatProblem::kNone;
}

void format_real_with(char *buffer, size_t cap, const char *format, T_REAL8 real) {
  format_real(buffer, cap, format, real);
}

}  // namespace qs

extern "C" {

// ---- registry -------------------------------------------------------------------------------

T_HASH_TABLE TutGetOptionTable(void) {
  // The caller gets the live table, not a copy, and the mutex is released on return.
  qs::ProcessLock lock;
  ensure_registry();
  return g_table;
}

T_OPTION TutOptionCreate(const char *name, T_OPT_TYPE type) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_OPTION>(nullptr));
  if (type < T_OPT_TYPE_BOOLEAN || type > T_OPT_TYPE_STRING_LIST)
    return qs::fail(T_ERR_VAL_INVALID, static_cast<T_OPTION>(nullptr));
  qs::ProcessLock lock;
  ensure_registry();
  // The search goes through current_name, so "application" is refused while "project" exists. A
  // failed search is the good case here and leaves no error number behind.
  if (find_locked(name) != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, static_cast<T_OPTION>(nullptr));
  return new_option(name, type);
}

T_BOOL TutOptionDestroy(T_OPTION option) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  ensure_registry();
  qs::ErrStateGuard keep;
  // The entry goes first, because its key is option->name, which is freed further down.
  TutHashDelete(g_table, option->name);
  g_generation.fetch_add(1, std::memory_order_release);
  // The remembered pointers are cleared, so that a later option placed at the same address is not
  // mistaken for this one.
  if (option == g_subjects) g_subjects = nullptr;
  if (option == g_unique_subject) g_unique_subject = nullptr;
  if (option == g_real_format) g_real_format = nullptr;
  free_value(option->type, option->value);
  // Freeing the keys is enough: each legal value uses one string as both key and value.
  if (option->legal_values != nullptr) TutHashDestroyFreeKey(option->legal_values);
  if (g_change_type != nullptr) TutCbObjClear(g_change_type, option);
  T_FREE(option->name, "option name");
  T_FREE(option, "T_OPTION");
  return T_TRUE;
}

T_OPTION TutOptionLookup(const char *name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_OPTION>(nullptr));
  qs::ProcessLock lock;
  ensure_registry();
  // Unlike qs::option_find, this call lets the error of a failed lookup reach the caller.
  return lookup_locked(name);
}

// The caller frees the returned array with T_FREE, as TutOptionDump does. The options it points to
// still belong to the registry.
T_OPTION *TutOptionSort(T_INT4 *count_return) {
  if (count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_OPTION *>(nullptr));
  qs::ProcessLock lock;
  ensure_registry();
  return reinterpret_cast<T_OPTION *>(TutHashSort(g_table, count_return, nullptr, nullptr));
}

T_PTR TutOptionTraverse(T_OPTION_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  qs::ProcessLock lock;
  ensure_registry();
  // The hash table passes on a single argument, so the function and its argument travel together.
  // The struct may live on the stack because the traversal ends before this call returns.
  struct Visit {
    T_OPTION_TRAV_FUNC func;
    T_PTR arg;
  } visit{func, arg};
  // The process mutex stays locked while func runs. A null result from func lets the walk go on.
  return TutHashTraverse(
      g_table,
      [](T_PTR key, T_PTR value, T_PTR a) -> T_PTR {
        auto *v = static_cast<Visit *>(a);
        return v->func(static_cast<const char *>(key), static_cast<T_OPTION>(value), v->arg);
      },
      &visit);
}

T_BOOL TutOptionDump(const char *name, T_OUT_FUNC out) {
  if (out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  auto print = [out](T_OPTION option) {
    out("%s ", option->name);
    out("%s\n", TutOptionValToStr(option));
  };
  // With a name, one option is printed, even if its name starts with an underscore. Without one,
  // the options are printed from the sorted array and names that start with an underscore are left
  // out.
  if (name != nullptr) {
    T_OPTION option = TutOptionLookup(name);
    if (option == nullptr) {
      out("No option named <%s>\n", name);
      return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
    }
    print(option);
    return T_TRUE;
  }
  // Held over the whole loop, so that no option is destroyed between sorting and printing. The
  // nested calls lock the same mutex again, so it has to be recursive.
  qs::ProcessLock lock;
  T_INT4 count = 0;
  T_OPTION *all = TutOptionSort(&count);
  for (T_INT4 i = 0; i < count; ++i)
    if (all[i]->name[0] != '_') print(all[i]);
  if (all != nullptr) T_FREE(all, "option sort");
  return T_TRUE;
}

// ---- attributes -----------------------------------------------------------------------------

T_BOOL TutOptionSetRequired(T_OPTION option, T_BOOL flag) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (flag != T_FALSE && flag != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  option->required = flag;
  return T_TRUE;
}

// The flag blocks value changes in install. It does not block this call, so an option can be
// unlocked, changed and locked again.
T_BOOL TutOptionSetReadOnly(T_OPTION option, T_BOOL flag) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (flag != T_FALSE && flag != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  option->read_only = flag;
  return T_TRUE;
}

// A null func removes the check. The present value is not verified again; only later changes are.
// The argument is kept as a bare pointer and must outlive its use.
T_BOOL TutOptionSetVerifyFunc(T_OPTION option, T_OPTION_VERIFY_FUNC func, T_PTR arg) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  option->verify_func = func;
  option->verify_arg = arg;
  return T_TRUE;
}

T_BOOL TutOptionGetRequired(T_OPTION option, T_BOOL *flag_return) {
  if (option == nullptr || flag_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *flag_return = option->required;
  return T_TRUE;
}

T_BOOL TutOptionGetReadOnly(T_OPTION option, T_BOOL *flag_return) {
  if (option == nullptr || flag_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *flag_return = option->read_only;
  return T_TRUE;
}

T_BOOL TutOptionGetType(T_OPTION option, T_OPT_TYPE *type_return) {
  if (option == nullptr || type_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *type_return = option->type;
  return T_TRUE;
}

T_BOOL TutOptionGetKnown(T_OPTION option, T_BOOL *known_return) {
  if (option == nullptr || known_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *known_return = option->value != nullptr ? T_TRUE : T_FALSE;
  return T_TRUE;
}

T_BOOL TutOptionGetVerifyFunc(T_OPTION option, T_OPTION_VERIFY_FUNC *func_return) {
  if (option == nullptr || func_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *func_return = option->verify_func;
  return T_TRUE;
}

// The name is the option's own lower-case copy and is valid until the option is destroyed.
const char *TutOptionGetName(T_OPTION option) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<const char *>(nullptr));
  return option->name;
}

T_BOOL TutOptionLegValAdd(T_OPTION option, const char *value) {
  if (option == nullptr || value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (option->type != T_OPT_TYPE_ENUM) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  // The value syntax takes this word for "no value", so a legal value of that name could not be
  // entered as text.
  if (TutStrCmpi(value, "unknown") == 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (option->legal_values == nullptr) option->legal_values = TutHashCreateStri(5);
  bool present;
  {
    // Finding nothing is the normal case here, so the lookup's error is kept from the caller.
    qs::ErrStateGuard keep;
    present = TutHashLookup(option->legal_values, const_cast<char *>(value)) != nullptr;
  }
  if (present) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  char *copy = TutStrDup(value);
  TutStrLwr(copy, copy);
  // One lower-case copy is both key and value; destroying the option frees it once, through the
  // key.
  TutHashInsert(option->legal_values, copy, copy);
  return T_TRUE;
}

T_PTR TutOptionLegValTraverse(T_OPTION option, T_OPTION_LEGVAL_TRAV_FUNC func, T_PTR arg) {
  if (option == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  // An option without legal values is not an error: the walk is simply empty.
  if (option->type != T_OPT_TYPE_ENUM || option->legal_values == nullptr) return nullptr;
  struct Visit {
    T_OPTION_LEGVAL_TRAV_FUNC func;
    T_PTR arg;
  } visit{func, arg};
  return TutHashTraverse(
      option->legal_values,
      [](T_PTR key, T_PTR value, T_PTR a) -> T_PTR {
        auto *v = static_cast<Visit *>(a);
        return v->func(static_cast<const char *>(key), static_cast<const char *>(value), v->arg);
      },
      &visit);
}

const char *TutOptionTypeToStr(T_OPT_TYPE type) {
  // Indexed directly by the type code, so the order must follow the T_OPT_TYPE values.
  static const char *const names[] = {"boolean",      "enumerated",   "numeric",    "string",
                                      "enumerated list", "numeric list", "string list"};
  if (type >= T_OPT_TYPE_BOOLEAN && type <= T_OPT_TYPE_STRING_LIST) return names[type];
  TutWarning("TutOptionTypeToStr: bad option type %d.\n", static_cast<int>(type));
  return "bad type";
}

// ---- typed values ---------------------------------------------------------------------------

namespace {

// The common checks of the getters: a known value of the given type.
T_BOOL get_check(T_OPTION option, const void *out, T_OPT_TYPE type) {
  if (option == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (option->type != type) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  if (option->value == nullptr) return qs::fail(T_ERR_VAL_UNKNOWN, T_FALSE);
  return T_TRUE;
}

// Null is refused as a value because it stands for "unknown", which has its own call,
// TutOptionSetUnknown.
T_BOOL set_check(T_OPTION option, const void *value, T_OPT_TYPE type) {
  if (option == nullptr || value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (option->type != type) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  return T_TRUE;
}

}  // namespace

T_BOOL TutOptionGetBool(T_OPTION option, T_BOOL *value_return) {
  if (!get_check(option, value_return, T_OPT_TYPE_BOOLEAN)) return T_FALSE;
  *value_return = *static_cast<T_BOOL *>(option->value);
  return T_TRUE;
}

T_BOOL TutOptionSetBool(T_OPTION option, T_BOOL value) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Other non-zero integers are not taken for true; only the two constants pass.
  if (value != T_FALSE && value != T_TRUE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (option->type != T_OPT_TYPE_BOOLEAN) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  return install(option, copy_bool(value));
}

T_BOOL TutOptionGetEnum(T_OPTION option, const char **value_return) {
  // "unique_subject" holds a string, so without this detour the type check would refuse the enum
  // calls for it.
  if (option != nullptr && option == g_unique_subject) return TutOptionGetStr(option, value_return);
  if (!get_check(option, value_return, T_OPT_TYPE_ENUM)) return T_FALSE;
  *value_return = static_cast<const char *>(option->value);
  return T_TRUE;
}

T_BOOL TutOptionSetEnum(T_OPTION option, const char *value) {
  if (option != nullptr && option == g_unique_subject) return TutOptionSetStr(option, value);
  if (!set_check(option, value, T_OPT_TYPE_ENUM)) return T_FALSE;
  // An option for which no legal value was added accepts any text.
  if (option->legal_values != nullptr && TutHashGetSize(option->legal_values) > 0) {
    bool legal;
    {
      qs::ErrStateGuard keep;
      legal = TutHashLookup(option->legal_values, const_cast<char *>(value)) != nullptr;
    }
    if (!legal) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  // Stores the caller's spelling, not the lower-case form kept among the legal values.
  return install(option, copy_str(value));
}

T_BOOL TutOptionGetNum(T_OPTION option, T_REAL8 *value_return) {
  if (!get_check(option, value_return, T_OPT_TYPE_NUMERIC)) return T_FALSE;
  *value_return = *static_cast<T_REAL8 *>(option->value);
  return T_TRUE;
}

T_BOOL TutOptionSetNum(T_OPTION option, T_REAL8 value) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (option->type != T_OPT_TYPE_NUMERIC) return qs::fail(T_ERR_TYPE_INVALID, T_FALSE);
  return install(option, copy_num(value));
}

T_BOOL TutOptionGetStr(T_OPTION option, const char **value_return) {
  if (!get_check(option, value_return, T_OPT_TYPE_STRING)) return T_FALSE;
  *value_return = static_cast<const char *>(option->value);
  return T_TRUE;
}

T_BOOL TutOptionSetStr(T_OPTION option, const char *value) {
  if (!set_check(option, value, T_OPT_TYPE_STRING)) return T_FALSE;
  // The copy is made before install frees the old value, so the option's own present text may be
  // passed in.
  return install(option, copy_str(value));
}

T_BOOL TutOptionGetEnumList(T_OPTION option, T_OPTION_LIST_NODE *value_return) {
  // "subjects" holds a string list, and the enum-list calls are passed on so that they work for it
  // too.
  if (option != nullptr && option == g_subjects) return TutOptionGetStrList(option, value_return);
  if (!get_check(option, value_return, T_OPT_TYPE_ENUM_LIST)) return T_FALSE;
  *value_return = static_cast<T_OPTION_LIST_NODE>(option->value);
  return T_TRUE;
}

T_BOOL TutOptionSetEnumList(T_OPTION option, T_OPTION_LIST_NODE value) {
  if (option != nullptr && option == g_subjects) return TutOptionSetStrList(option, value);
  if (!set_check(option, value, T_OPT_TYPE_ENUM_LIST)) return T_FALSE;
  // The option gets a deep copy; the list passed in still belongs to the caller.
  return install(option, copy_list(value));
}

T_BOOL TutOptionGetStrList(T_OPTION option, T_OPTION_LIST_NODE *value_return) {
  if (!get_check(option, value_return, T_OPT_TYPE_STRING_LIST)) return T_FALSE;
  *value_return = static_cast<T_OPTION_LIST_NODE>(option->value);
  return T_TRUE;
}

T_BOOL TutOptionSetStrList(T_OPTION option, T_OPTION_LIST_NODE value) {
  if (!set_check(option, value, T_OPT_TYPE_STRING_LIST)) return T_FALSE;
  return install(option, copy_list(value));
}

T_BOOL TutOptionSetUnknown(T_OPTION option) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (option->required) return qs::fail(T_ERR_VAL_REQUIRED, T_FALSE);
  // Goes through install like other changes, so a read-only option refuses it, and a verify
  // function is called with a null value and may refuse it as well.
  return install(option, nullptr);
}

// ---- by name --------------------------------------------------------------------------------

T_PTR TutOptionGetValue(const char *name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) {
    TutWarning("TutOptionGetValue: unknown option <%s>.\n", name);
    return nullptr;
  }
  // Gives the option's own storage, to be read according to its type and not to be freed. Null has
  // two meanings: no such option, which also gives a warning, or a value that is unknown.
  return option->value;
}

namespace {

// The numeric option of that name, or nullptr after the message of the by-name numeric calls.
T_OPTION numeric_by_name(const char *name) {
  T_OPTION option = name != nullptr ? TutOptionLookup(name) : nullptr;
  if (option == nullptr) {
    TutOut("TutOptionSetNumValue: Unknown option: %s\n", name != nullptr ? name : "(null)");
    return nullptr;
  }
  if (option->type != T_OPT_TYPE_NUMERIC) {
    TutOut("TutOptionSetNumValue: option %s not numeric\n", name);
    return nullptr;
  }
  return option;
}

}  // namespace

T_REAL8 TutOptionGetNumValue(const char *name) {
  T_OPTION option = numeric_by_name(name);
  // The result 0.0 can therefore be a real value, an unknown one or a failed lookup; only the
  // failed lookup prints a message.
  if (option == nullptr || option->value == nullptr) return 0.0;
  return *static_cast<T_REAL8 *>(option->value);
}

// The type of the option decides what value must point to: a T_BOOL, a T_REAL8, a terminated
// string or the first node of a list. The data is copied, so the caller keeps its own.
T_PTR TutOptionSet(const char *name, T_PTR value) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) {
    TutOut("TutOptionSet: unknown option <%s>\n", name);
    return nullptr;
  }
  if (value == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_PTR>(nullptr));
  T_PTR candidate;
  switch (option->type) {
    case T_OPT_TYPE_BOOLEAN: candidate = copy_bool(*static_cast<T_BOOL *>(value)); break;
    case T_OPT_TYPE_NUMERIC: candidate = copy_num(*static_cast<T_REAL8 *>(value)); break;
    case T_OPT_TYPE_ENUM:
    case T_OPT_TYPE_STRING: candidate = copy_str(static_cast<const char *>(value)); break;
    case T_OPT_TYPE_ENUM_LIST:
    case T_OPT_TYPE_STRING_LIST: candidate = copy_list(static_cast<T_OPTION_LIST_NODE>(value)); break;
    default:
      TutWarning("utOptionSet: cannot set option <%s>.\n", option->name);
      TutWarning("utOptionSet: setting type %d not implemented.\n", static_cast<int>(option->type));
      return qs::fail(T_ERR_TYPE_INVALID, static_cast<T_PTR>(nullptr));
  }
  // Reads the option again after install, so the result is the value in force after the change
  // callbacks have run.
  return install(option, candidate) ? option->value : nullptr;
}

void TutOptionSetNumValue(const char *name, T_REAL8 value) {
  // TutOptionSet copies the number, so the address of the parameter is good enough.
  if (numeric_by_name(name) != nullptr) TutOptionSet(name, &value);
}

T_BOOL TutOptionUnset(const char *name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_OPTION option = TutOptionLookup(name);
  if (option == nullptr) {
    TutOut("Cannot unset <%s>: no such option.\n", name);
    return T_FALSE;
  }
  return TutOptionSetUnknown(option);
}

// ---- text -----------------------------------------------------------------------------------

T_BOOL TutOptionParseValue(T_OPTION option, T_LEXER lexer) {
  if (option == nullptr || lexer == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  Parsed p;
  // Reads from the caller's lexer and leaves what follows the value unread, whereas
  // option_parse_text demands the end of the text.
  if (!read_value(option, lexer, &p)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_BOOL ok = apply_value(option, &p);
  // Frees only what was not handed over; for a list that went to install the pointer is already
  // null.
  free_list(p.list);
  return ok;
}

// The text is in one buffer shared by the process, so the next call overwrites it. Copy it if it
// must last.
const char *TutOptionValToStr(T_OPTION option) {
  if (option == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<const char *>(nullptr));
  qs::ProcessLock lock;
  if (g_val_str.str == nullptr)
    g_val_str = TutSafeStringCreate();
  else
    TutSafeStringClear(&g_val_str);
  append_value(&g_val_str, option);
  return g_val_str.str;
}

char *TutRealToStrCopy(T_REAL8 real, char *buffer) {
  if (buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<char *>(nullptr));
  qs::ProcessLock lock;
  // The buffer must have room for T_STRING_SIZE characters, since that size is assumed here.
  format_real(buffer, T_STRING_SIZE, real_format_locked(), real);
  return buffer;
}

const char *TutRealToStr(T_REAL8 real) {
  qs::ProcessLock lock;
  // TutRealToStrCopy locks the mutex again, which needs a recursive lock. The result is good until
  // the next call.
  return TutRealToStrCopy(real, g_real_buf);
}

T_BOOL TutOptionRealNumberFormatVf(T_OPTION option, T_PTR value, T_PTR /*arg*/) {
  const char *name = option != nullptr && option->name != nullptr ? option->name : "";
  // A null value means that someone wants to make the option unknown; refusing it keeps a format
  // set while this function is installed.
  if (value == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  const char *text = static_cast<const char *>(value);
  // The prefix does not skip the check: the rest must still be a valid format. It only adds a
  // message that the override was accepted.
  bool override_value = TutStrNCmpi(text, "OVERRIDE:", 9) == 0;
  const char *format = override_value ? text + 9 : text;
  RealFormat check = check_real_format(format);
  switch (check.problem) {
    case FormatProblem::kNone:
      if (override_value) TutOut("Accepting override value for %s of <%s>\n", name, format);
      return T_TRUE;
    case FormatProblem::kNoConversion:
      TutOut("The option <%s> must start with '%%'.\n", name);
      break;
    case FormatProblem::kIllegal:
      TutOut("Illegal character '%c' in option <%s>.\n", check.bad, name);
      break;
    case FormatProblem::kMissing:
      TutOut("Missing conversion character at the end of option <%s>.\n", name);
      break;
    case FormatProblem::kSecond:
      TutOut("Bad character '%c' in option <%s> after end of valid format.\n", check.bad, name);
      break;
  }
  // install sees this error number and keeps it in place of T_ERR_VERIFY_FAILED.
  return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
}

// ---- change callbacks -----------------------------------------------------------------------

T_CB TutOptionChangeCbCreate(T_OPTION option, T_CB_FUNC func, T_PTR arg) {
  if (option == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  {
    // Needed because g_change_type exists only once the registry does. The lock ends before the
    // callback itself is created.
    qs::ProcessLock lock;
    ensure_registry();
  }
  return TutCbTypeCbCreate(g_change_type, option, func, arg);
}

T_CB TutOptionChangeCbLookup(T_OPTION option, T_CB_FUNC func, T_PTR arg) {
  if (option == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_CB>(nullptr));
  {
    qs::ProcessLock lock;
    ensure_registry();
  }
  return TutCbTypeCbLookup(g_change_type, option, func, arg);
}

// Copies a changed boolean into the T_BOOL that arg points to. It must be attached to a boolean
// option, as the data does not tell the type. When the option becomes unknown, the target keeps
// its last value.
void TutCbOptionCopyBool2(T_PTR /*option*/, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (d == nullptr || arg == nullptr || d->value == nullptr) return;
  *static_cast<T_BOOL *>(arg) = *static_cast<T_BOOL *>(d->value);
}

void TutCbOptionCopyInt42(T_PTR /*option*/, T_CB_DATA data, T_PTR arg) {
  auto *d = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (d == nullptr || arg == nullptr || d->value == nullptr) return;
  T_REAL8 v = *static_cast<T_REAL8 *>(d->value);
  // NaN has no integer form, so the target keeps its old value.
  if (std::isnan(v)) return;
  // Converting a double that does not fit the integer type is undefined in C++, so the value is
  // limited first: 3e9 becomes 2147483647.
  if (v < -2147483648.0) v = -2147483648.0;
  if (v > 2147483647.0) v = 2147483647.0;
  *static_cast<T_INT4 *>(arg) = static_cast<T_INT4>(v);
}

}  // extern "C"

namespace qs {

// The quiet lookup for use inside the library: a null or unknown name gives null and leaves the
// error number as it was.
T_OPTION option_find(const char *name) {
  if (name == nullptr) return nullptr;
  qs::ProcessLock lock;
  ensure_registry();
  return find_locked(name);
}

// Pairs with the release increments: a caller that reads a new count also sees the change made
// before it. An unchanged count lets the caller keep what it read earlier.
uint64_t option_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace qs
