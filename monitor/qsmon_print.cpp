// What the server and the polled clients send back, printed as text: the server-create
// handler that installs the printers on every new session, the default callback for messages
// nobody expects, and one printer per watch status ("WATCH> " lines) and poll result ("POLL> "
// lines).  A printer reads its whole message (or, for results made of repeated groups, checks
// the field count first and then reads group by group); a message it cannot read is reported
// with a warning and printed raw, never indexed past an end.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "monitor.h"

namespace {

// An array field as pointer and count. The printers only read through v and nothing here frees it;
// the defaults make an empty array, over which the loops run zero times.
struct Strs {
  T_STR *v = nullptr;
  T_INT4 n = 0;
};
// The same pair for 4-byte integers; server_conns reads its weights this way, in step with the
// string arrays beside them.
struct Ints {
  T_INT4 *v = nullptr;
  T_INT4 n = 0;
};

// Reads the fields of one message in order; the first failed read sticks, and later reads
// return empty values.
class Reader {
 public:
  // Moves to the first field, so a message that was read before is read again from its start. An
  // empty message has no first field, so the move is skipped.
  explicit Reader(T_IPC_MSG msg) : msg_(msg) {
    T_INT4 n = 0;
    if (TipcMsgGetNumFields(msg, &n) && n > 0) TipcMsgSetCurrent(msg, 0);
  }
  bool ok() const { return ok_; }
  // The error number saved at the first failed read, or 0 while no read has failed.
  T_INT4 error() const { return error_; }

  // Gives an empty string instead of null, both after a failure and for a null field, so callers
  // can pass the result to %s or test its first character directly.
  const char *str() {
    T_STR s = nullptr;
    if (ok_ && !TipcMsgNextStr(msg_, &s)) fail();
    return s != nullptr ? s : "";
  }
  Strs strs() {
    Strs a;
    if (ok_ && !TipcMsgNextStrArray(msg_, &a.v, &a.n)) fail();
    // A failed read may have left the pair partly filled, so an empty one is returned and no loop
    // can run over it.
    return ok_ ? a : Strs{};
  }
  Ints ints() {
    Ints a;
    if (ok_ && !TipcMsgNextInt4Array(msg_, &a.v, &a.n)) fail();
    return ok_ ? a : Ints{};
  }
  // Widened to long to match the %ld conversions in the printing code.
  long int4() {
    T_INT4 v = 0;
    if (ok_ && !TipcMsgNextInt4(msg_, &v)) fail();
    return v;
  }
  int int2() {
    T_INT2 v = 0;
    if (ok_ && !TipcMsgNextInt2(msg_, &v)) fail();
    return v;
  }
  // A bool field travels as a 4-byte integer.
  bool boolean() { return int4() != 0; }
  T_REAL8 real8() {
    T_REAL8 v = 0;
    if (ok_ && !TipcMsgNextReal8(msg_, &v)) fail();
    return v;
  }
  // Null after a failure, so ok() must be tested before the nested message is used. Neither the
  // Reader nor the printers destroy it.
  T_IPC_MSG msg() {
    T_IPC_MSG m = nullptr;
    if (ok_ && !TipcMsgNextMsg(msg_, &m)) fail();
    return m;
  }

 private:
  // Runs at most once per Reader, since each read tests ok_ first. The number is copied here
  // because later library calls may change the shared one, and groups_end must know which error
  // ended the reading.
  void fail() {
    ok_ = false;
    error_ = TutErrNumGet();
  }
  T_IPC_MSG msg_;
  // Nothing sets this back to true. That is why a printer can make a whole row of reads and test
  // ok() once at the end: after a failure the remaining reads do not touch the message.
  bool ok_ = true;
  T_INT4 error_ = 0;
};

// The data must come from a message callback; monCbServerCreate gets another structure and casts
// its data itself.
T_IPC_MSG msg_of(T_CB_DATA data) { return reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg; }

const char *tf(bool b) { return b ? "TRUE" : "FALSE"; }

// The result is held in a std::string, so it stays valid after buf goes out of scope.
std::string real_text(T_REAL8 r) {
  char buf[T_STRING_SIZE];
  return TutRealToStrCopy(r, buf);
}

// A wall-clock time (seconds since the epoch) as a local date: "2026-12-28 09:30:15.250".
std::string date_text(T_REAL8 seconds) {
  // Written as a negated range so that NaN, for which both comparisons are false, is turned away
  // too. Such values, negative ones and huge ones are shown as plain numbers and do not reach the
  // cast to time_t.
  if (!(seconds >= 0.0 && seconds < 4.0e12)) return real_text(seconds);
  auto whole = static_cast<time_t>(seconds);
  // The fraction is cut, not rounded: 1000.25 gives whole 1000 and ms 250.
  int ms = static_cast<int>((seconds - static_cast<T_REAL8>(whole)) * 1000.0);
  struct tm local {};
  char buf[64];
  // A time that cannot be converted, or a text that does not fit buf (strftime then gives 0),
  // falls back to the plain number.
  if (localtime_r(&whole, &local) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return real_text(seconds);
  char out[80];
  // Three digits with leading zeros, so 5 ms prints as .005; the clamp keeps the field within 0 to
  // 999.
  std::snprintf(out, sizeof out, "%s.%03d", buf, ms < 0 ? 0 : (ms > 999 ? 999 : ms));
  return out;
}

// The time this monitor prints an event it was told of (the statuses carry none).
std::string now_text() { return date_text(TutGetWallTime()); }

// Prints through TutOut with four blanks before every line: a message under its event line.
bool g_at_line_start = true;
// Lets the compiler check each call's arguments against its format; the attribute in this position
// needs a declaration separate from the definition.
void indented(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats the piece, then copies it character by character and puts the blanks in where a line
// begins. A message may arrive in several calls, so g_at_line_start remembers whether the last
// piece ended its line. With the flag set, "a\nb" becomes "    a\n    b" and leaves the flag
// false.
void indented(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list again;
  // The first vsnprintf uses up args, so a second pass over the same arguments needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  // vsnprintf returns the full length without the terminating zero, so 256 or more means small was
  // too short. A text of 300 characters gets 301 bytes for the second pass and is then cut back to
  // 300. A negative n, a formatting error, leaves text empty.
  if (n >= static_cast<int>(sizeof small)) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  } else if (n > 0) {
    text.assign(small, static_cast<size_t>(n));
  }
  va_end(again);
  std::string out;
  for (char c : text) {
    if (g_at_line_start) out += "    ";
    out += c;
    g_at_line_start = c == '\n';
  }
  // Passed through %s so that a percent sign in the message's own data is not taken for a
  // conversion.
  TutOut("%s", out.c_str());
}

// Sets the flag first so that the first line is indented, and closes a line the message left open
// so that the next event line starts in the first column. The flag is shared state, so two
// messages cannot be printed through it at the same time.
void print_indented(T_IPC_MSG msg) {
  g_at_line_start = true;
  TipcMsgPrint(msg, indented);
  if (!g_at_line_start) TutOut("\n");
  g_at_line_start = true;
}

// Printers call this before they print any formatted line of the part they could not read, then
// return or report failure, so the raw message stands in place of that part.
void cannot_parse(const char *name, T_IPC_MSG msg) {
  TutWarning("%s: could not parse message.\n", name);
  TipcMsgPrint(msg, TutOut);
}

// The heading, then " <element>" for each element, then the end of the line.
void list(const std::string &heading, const Strs &a) {
  TutOut("%s", heading.c_str());
  // With elements a and b, the heading "WATCH> Current Projects:" becomes "WATCH> Current
  // Projects: a b". An empty array leaves the heading alone on its line.
  for (T_INT4 i = 0; i < a.n; ++i) TutOut(" %s", a.v[i]);
  TutOut("\n");
}

// The elements with ", " between them.
void joined(const Strs &a) {
  // The separator goes before every element but the first, so a single element has none. Ending
  // the line is left to the caller.
  for (T_INT4 i = 0; i < a.n; ++i) TutOut("%s%s", i > 0 ? ", " : "", a.v[i]);
}

// Fills a heading in before it goes to list, which prints it as plain text. The format must
// contain %s: without it find gives npos and replace throws. Only the first %s is replaced.
std::string text(const char *format, const char *arg) {
  std::string out(format);
  out.replace(out.find("%s"), 2, arg);
  return out;
}

// The change line of a status: the first of the pair wins, an empty name means none.
void change(const char *first, const char *first_format, const char *second, const char *second_format) {
  // Reads the first character of each name, so neither may be null; Reader::str and the empty
  // strings used for poll results keep to that. Each format must take exactly one string.
  if (first[0] != '\0') {
    TutOut(first_format, first);
  } else if (second[0] != '\0') {
    TutOut(second_format, second);
  }
}

// A code the library has no name for is still printed, 9999 for instance as "<unknown 9999>" if it
// is not known, so a strange value does not stop the rest of the message.
std::string int_format_name(int code) {
  T_STR name = nullptr;
  if (TutIntFormatToStr(static_cast<T_INT_FORMAT>(code), &name) && name != nullptr) return name;
  return "<unknown " + std::to_string(code) + ">";
}
std::string real_format_name(int code) {
  T_STR name = nullptr;
  if (TutRealFormatToStr(static_cast<T_REAL_FORMAT>(code), &name) && name != nullptr) return name;
  return "<unknown " + std::to_string(code) + ">";
}
std::string delivery_mode_name(long code) {
  T_STR name = nullptr;
  T_ERR_STATE saved;
  // The error number is put back after the lookup, so an unknown code only changes the text
  // returned and not the process's error state.
  TutErrNumSave(&saved);
  bool known = TipcDeliveryModeToStr(static_cast<T_IPC_DELIVERY_MODE>(code), &name) && name != nullptr;
  TutErrNumRestore(&saved);
  if (known) return name;
  return "<unknown " + std::to_string(code) + ">";
}
std::string option_type_name(int type) {
  // Only codes inside the enumeration's range are handed to the library's lookup; the others come
  // from the message as they are and get the "<unknown ...>" form.
  if (type >= T_OPT_TYPE_BOOLEAN && type <= T_OPT_TYPE_STRING_LIST) return TutOptionTypeToStr(type);
  return "<unknown " + std::to_string(type) + ">";
}

// Parallel arrays must be as long as the first; a message that breaks this is not parsed
// (never indexed past the end of a shorter one).
bool same_length(const Strs &first, std::initializer_list<T_INT4> others) {
  // Callers loop up to the first array's length and use the same index in the others, so a longer
  // array is refused just like a shorter one.
  for (T_INT4 n : others)
    if (n != first.n) return false;
  return true;
}

// ---- results made of repeated groups ----

// Checks the field count against the leading fields and the group size; false (after the
// parse warning and the raw message) when the count does not fit.
bool groups_fit(const char *name, T_IPC_MSG msg, T_INT4 leading, T_INT4 group) {
  T_INT4 n = 0;
  // With one leading field and groups of five, 11 fields fit as two groups, while 12 leave a
  // remainder of 1 and are refused. With no leading field an empty message fits as zero groups.
  // The group size must not be zero.
  if (!TipcMsgGetNumFields(msg, &n) || n < leading || (n - leading) % group != 0) {
    cannot_parse(name, msg);
    return false;
  }
  return true;
}

// A result of one name, then groups of `group` fields: the layout checked, the name read and
// printed by the first line; false (the warning and the raw message printed) when it does not fit.
bool named_groups_start(const char *name, T_IPC_MSG msg, T_INT4 group, const char *first_line, Reader &r) {
  // Only the field count is looked at here, so the reader the caller made stays at the first
  // field.
  if (!groups_fit(name, msg, 1, group)) return false;
  const char *owner = r.str();
  if (!r.ok()) {
    cannot_parse(name, msg);
    return false;
  }
  // Printed only once the name has been read. The reader then stands at the first field of the
  // first group, where the caller's loop goes on.
  TutOut(first_line, owner);
  return true;
}

// After the loop over the groups: a read that failed for another reason than the end of the
// message is reported with the raw message; the groups printed before stay printed.
void groups_end(const char *name, T_IPC_MSG msg, const Reader &r) {
  // The loops have no counter and stop at a failed read. Since groups_fit has checked the count,
  // running out of fields is the normal way to stop; another error, such as a field of the wrong
  // type, is reported below.
  if (r.error() == T_ERR_MSG_EOM) return;
  TutWarning("%s: did not reach end of message.\n", name);
  TutWarning("error code was %ld\n", static_cast<long>(r.error()));
  TipcMsgPrint(msg, TutOut);
}

// ---- shared layouts ----

void time_info(const char *name, const char *first_line, T_IPC_MSG msg) {
  // Shared by the client time status and poll result, which differ only in their first line. All
  // fields are read before the first is printed, so an unreadable message gives no half-finished
  // report.
  Reader r(msg);
  const char *client = r.str();
  T_REAL8 current = r.real8();
  const char *current_str = r.str();
  T_REAL8 wall = r.real8();
  r.str();  // the wall time as text: the date printed is made from the number, to the millisecond
  T_REAL8 cpu = r.real8();
  long frames = r.int4();
  if (!r.ok()) return cannot_parse(name, msg);
  TutOut(first_line, client);
  // Zero stands for a time that is not known, so the number and its text are both left out; the
  // frame count below treats zero the same way.
  if (current == 0.0) {
    TutOut("  current time = <Unknown>\n");
  } else {
    TutOut("  current time = %s %s\n", real_text(current).c_str(), current_str);
  }
  TutOut("  wall time = %s\n", date_text(wall).c_str());
  TutOut("  CPU time = %s\n", real_text(cpu).c_str());
  if (frames == 0) {
    TutOut("  frame count = <Unknown>\n");
  } else {
    TutOut("  frame count = %ld\n", frames);
  }
}

void queue_info(const char *name, const char *first_line, T_IPC_MSG msg) {
  Reader r(msg);
  const char *client = r.str();
  // Initialisers in one declaration run from left to right, so these reads follow the field order.
  // As arguments of a single call their order would not be fixed.
  long q = r.int4(), qb = r.int4(), rb = r.int4(), wb = r.int4();
  if (!r.ok()) return cannot_parse(name, msg);
  TutOut(first_line, client);
  TutOut("  msg queue count = %ld, msg queue byte count = %ld\n", q, qb);
  TutOut("  read buffer count = %ld, write buffer count = %ld\n", rb, wb);
}

void client_names(const char *name, const char *heading, T_IPC_MSG msg, bool with_change) {
  Reader r(msg);
  // Three parallel arrays: entry i of each describes the same client.
  Strs names = r.strs(), infos = r.strs(), servers = r.strs();
  // A poll result has no change fields, so reading them would fail and reject the whole message.
  // The empty strings make change() print nothing.
  const char *created = with_change ? r.str() : "";
  const char *destroyed = with_change ? r.str() : "";
  // Must come before the loop, which uses the index of names in infos and servers as well. Three
  // names with two infos are refused and printed raw.
  if (!r.ok() || !same_length(names, {infos.n, servers.n})) return cannot_parse(name, msg);
  TutOut("%s", heading);
  for (T_INT4 i = 0; i < names.n; ++i) {
    TutOut(" %s [%s]\n", names.v[i], infos.v[i]);
    TutOut("   connected to QSserver %s\n", servers.v[i]);
  }
  change(created, "  Created Client: %s\n", destroyed, "  Destroyed Client: %s\n");
}

void server_names(const char *name, const char *heading, T_IPC_MSG msg, bool with_change) {
  Reader r(msg);
  Strs names = r.strs(), infos = r.strs();
  // As in client_names, the two change fields are read only for the status and stay empty for the
  // poll result.
  const char *created = with_change ? r.str() : "";
  const char *destroyed = with_change ? r.str() : "";
  if (!r.ok() || !same_length(names, {infos.n})) return cannot_parse(name, msg);
  TutOut("%s", heading);
  for (T_INT4 i = 0; i < names.n; ++i) TutOut(" %s [%s]\n", names.v[i], infos.v[i]);
  change(created, "  Created Server: %s\n", destroyed, "  Destroyed Server: %s\n");
}

void server_conns(const char *name, const char *heading, T_IPC_MSG msg, bool with_change) {
  Reader r(msg);
  Strs s1 = r.strs(), s2 = r.strs(), conns = r.strs();
  Ints weights = r.ints();
  // The four change names come in pairs, the two servers of a started connection and then the two
  // of a stopped one. They stay empty for the poll result.
  const char *start1 = with_change ? r.str() : "";
  const char *start2 = with_change ? r.str() : "";
  const char *stop1 = with_change ? r.str() : "";
  const char *stop2 = with_change ? r.str() : "";
  // The weights are checked with the string arrays, because the loop indexes all four by the
  // length of s1.
  if (!r.ok() || !same_length(s1, {s2.n, conns.n, weights.n})) return cannot_parse(name, msg);
  TutOut("%s", heading);
  for (T_INT4 i = 0; i < s1.n; ++i) {
    TutOut(" server1 = %s, server2 = %s\n", s1.v[i], s2.v[i]);
    TutOut("   conn name = %s, weight = %ld\n", conns.v[i], static_cast<long>(weights.v[i]));
  }
  // The first name of a pair decides whether the pair is printed, and a start wins over a stop.
  // This does not go through change() because each line takes two names.
  if (start1[0] != '\0') {
    TutOut("  Start Servers: %s, %s\n", start1, start2);
  } else if (stop1[0] != '\0') {
    TutOut("  Stop Servers: %s, %s\n", stop1, stop2);
  }
}

// The project and subject names statuses: the names, then the change line.
void names_status(const char *name, const char *heading, const char *created_line, const char *destroyed_line,
                  T_IPC_MSG msg) {
  Reader r(msg);
  Strs names = r.strs();
  const char *created = r.str(), *destroyed = r.str();
  // No length check is needed, as names is the only array.
  if (!r.ok()) return cannot_parse(name, msg);
  list(heading, names);
  change(created, created_line, destroyed, destroyed_line);
}

// The project and subject names results: the names.
void names_result(const char *name, const char *heading, T_IPC_MSG msg) {
  Reader r(msg);
  Strs names = r.strs();
  if (!r.ok()) return cannot_parse(name, msg);
  list(heading, names);
}

// The subject subscribe and client subscribe statuses: a name, then the names subscribed.
void subscribers(const char *name, const char *heading, T_IPC_MSG msg) {
  Reader r(msg);
  const char *subject = r.str();
  Strs names = r.strs();
  const char *start = r.str();
  const char *stop = r.str();
  if (!r.ok()) return cannot_parse(name, msg);
  // The heading ends with a line break and a blank, and list puts a blank before each name, so the
  // names stand on a line of their own, two blanks in.
  list(text(heading, subject), names);
  change(start, "  Started Subscribing: %s\n", stop, "  Stopped Subscribing: %s\n");
}

void subscriber_groups(const char *name, const char *heading, T_IPC_MSG msg) {
  // There is no leading name: the whole message is pairs of a subject or client and an array of
  // names, so an odd field count is refused before anything is printed.
  if (!groups_fit(name, msg, 0, 2)) return;
  Reader r(msg);
  for (;;) {
    const char *subject = r.str();
    Strs names = r.strs();
    // Tested after the whole group is read and before it is printed, so a group that fails halfway
    // is not shown in part.
    if (!r.ok()) break;
    list(text(heading, subject), names);
  }
  groups_end(name, msg, r);
}

void option_groups(const char *name, const char *first_line, T_IPC_MSG msg) {
  Reader r(msg);
  // The 5 must equal the number of reads in the loop below; a field added to the group has to
  // change both.
  if (!named_groups_start(name, msg, 5, first_line, r)) return;
  for (;;) {
    const char *option = r.str();
    int type = r.int2();
    const char *value = r.str();
    bool required = r.boolean();
    Strs legal = r.strs();
    if (!r.ok()) break;
    TutOut("  option name = %s, type = %s, value = %s\n", option, option_type_name(type).c_str(), value);
    TutOut("    required = %s", tf(required));
    // Without legal values the line ends after the required flag; otherwise they follow on the
    // same line, separated by commas.
    if (legal.n == 0) {
      TutOut("\n");
    } else {
      TutOut(", legal values = ");
      joined(legal);
      TutOut("\n");
    }
  }
  groups_end(name, msg, r);
}

// A client or server, then per subject or connected process four counts (the client subject,
// server buffer and server traffic results).
void count_groups(const char *name, const char *first_line, const char *item_line, const char *line1,
                  const char *line2, T_IPC_MSG msg) {
  Reader r(msg);
  // Five fields make a group: the item's name and its four counts.
  if (!named_groups_start(name, msg, 5, first_line, r)) return;
  for (;;) {
    const char *item = r.str();
    long a = r.int4(), b = r.int4(), c = r.int4(), d = r.int4();
    if (!r.ok()) break;
    // The formats come from the caller: item_line must take one string, line1 and line2 two long
    // values each. The first two counts go to line1 and the last two to line2.
    TutOut(item_line, item);
    TutOut(line1, a, b);
    TutOut(line2, c, d);
  }
  groups_end(name, msg, r);
}

// The three lines the extended general results add.
struct Extended {
  // Filled by read() with what the Reader hands out and not copied, so print() belongs in the same
  // callback, while the message still exists.
  const char *arch, *arch_desc, *os, *os_desc, *patch;
  long major, minor;
  // The calls follow the order of the seven fields at the end of the message, which is not the
  // order of the printed lines. Moving one would shift all the reads after it.
  void read(Reader &r) {
    arch = r.str();
    arch_desc = r.str();
    os = r.str();
    os_desc = r.str();
    major = r.int4();
    minor = r.int4();
    patch = r.str();
  }
  void print() const {
    TutOut("  arch name = %s (%s)\n", arch, arch_desc);
    TutOut("  os name = %s (%s)\n", os, os_desc);
    TutOut("  major version = %ld, minor version = %ld, patch level = %s\n", major, minor, patch);
  }
};

// Serves the plain and the extended result: the extended one has the same fields first and seven
// more after them. The reads follow the message, while the printed lines are arranged differently.
void client_general(const char *name, T_IPC_MSG msg, bool extended) {
  Reader r(msg);
  const char *client = r.str(), *ident = r.str(), *node = r.str(), *user = r.str();
  long pid = r.int4();
  const char *project = r.str(), *server = r.str(), *arch = r.str();
  long sbrk = r.int4(), delta = r.int4();
  int int_format = r.int2(), real_format = r.int2();
  const char *logical = r.str();
  Strs subjects = r.strs();
  // Starts with null pointers and zeros, so print() may run only when read() has; both hang on the
  // same flag.
  Extended ex{};
  if (extended) ex.read(r);
  // One test covers the base and the extended fields, so an extended result that lacks its last
  // fields is printed raw and not as a plain one.
  if (!r.ok()) return cannot_parse(name, msg);
  TutOut("POLL> General Info From Client %s\n", client);
  TutOut("  ident = %s, node = %s, user = %s, pid = %ld\n", ident, node, user, pid);
  TutOut("  arch = %s, project = %s, QSserver name = %s\n", arch, project, server);
  TutOut("  logical conn name to QSserver: %s\n", logical);
  list("  subject subscribe:", subjects);
  TutOut("  int format = %s, real format = %s\n", int_format_name(int_format).c_str(),
         real_format_name(real_format).c_str());
  TutOut("  current sbrk = %ld, delta sbrk = %ld\n", sbrk, delta);
  if (extended) ex.print();
}

// Built like client_general, with the server's own fields: the command file, two flags and four
// name arrays. The arrays are printed as separate lists, so their lengths need not agree.
void server_general(const char *name, T_IPC_MSG msg, bool extended) {
  Reader r(msg);
  const char *server = r.str(), *ident = r.str(), *node = r.str(), *user = r.str();
  long pid = r.int4();
  const char *arch = r.str();
  long sbrk = r.int4(), delta = r.int4();
  int int_format = r.int2(), real_format = r.int2();
  const char *cmd_file = r.str();
  bool no_daemon = r.boolean(), cmd_mode = r.boolean();
  Strs clients = r.strs(), servers = r.strs(), server_subs = r.strs(), client_subs = r.strs();
  Extended ex{};
  if (extended) ex.read(r);
  if (!r.ok()) return cannot_parse(name, msg);
  TutOut("POLL> General Info From Server %s\n", server);
  TutOut("  ident = %s, node = %s, user = %s, pid = %ld\n", ident, node, user, pid);
  TutOut("  arch = %s, cmd file name = %s\n", arch, cmd_file);
  list("  direct client names:", clients);
  list("  direct server names:", servers);
  list("  server subscribes:", server_subs);
  list("  client subscribes:", client_subs);
  TutOut("  int format = %s, real format = %s\n", int_format_name(int_format).c_str(),
         real_format_name(real_format).c_str());
  TutOut("  current sbrk = %ld, delta sbrk = %ld\n", sbrk, delta);
  TutOut("  no daemon flag = %s, cmd mode flag = %s\n", tf(no_daemon), tf(cmd_mode));
  if (extended) ex.print();
}

}  // namespace

// Gives each printer the callback signature and names only data, since the connection and the user
// argument are not used. The functions are static and are reached from outside through the
// addresses in kPrinters.
#define MON_PRINTER(fn) static void fn(T_PTR, T_CB_DATA data, T_PTR)

extern "C" {

// ---- watch statuses ----

MON_PRINTER(monCbProcessProjectNamesStatus) {
  names_status("monCbProcessProjectNamesStatus", "WATCH> Current Projects:", "  Created Project: %s\n",
               "  Destroyed Project: %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessClientNamesStatus) {
  // The last argument says that the created and destroyed names follow the arrays. The matching
  // poll result passes false for the same layout without them.
  client_names("monCbProcessClientNamesStatus", "WATCH> Current Clients:\n", msg_of(data), true);
}

MON_PRINTER(monCbProcessServerNamesStatus) {
  server_names("monCbProcessServerNamesStatus", "WATCH> Current Servers:\n", msg_of(data), true);
}

MON_PRINTER(monCbProcessSubjectNamesStatus) {
  names_status("monCbProcessSubjectNamesStatus", "WATCH> Current Subjects:", "  Created Subjects: %s\n",
               "  Destroyed Subjects: %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessSubjectSubscribeStatus) {
  subscribers("monCbProcessSubjectSubscribeStatus", "WATCH> Current Subscribers for Subject %s:\n ", msg_of(data));
}

MON_PRINTER(monCbProcessClientSubscribeStatus) {
  subscribers("monCbProcessClientSubscribeStatus", "WATCH> Current Subjects Being Subscribed to by Client %s:\n ",
              msg_of(data));
}

MON_PRINTER(monCbProcessClientTimeStatus) {
  time_info("monCbProcessClientTimeStatus", "WATCH> Time Info From Client %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessClientBufferStatus) {
  queue_info("monCbProcessClientBufferStatus", "WATCH> Msg Queue Info From Client %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessClientMsgRecvStatus) {
  T_IPC_MSG msg = msg_of(data);
  Reader r(msg);
  const char *client = r.str();
  // Read even when the event is a departure and the message will not be printed, because the flag
  // and the position come after it.
  T_IPC_MSG recv = r.msg();
  bool insert = r.boolean();
  long pos = r.int4();
  if (!r.ok()) return cannot_parse("monCbProcessClientMsgRecvStatus", msg);
  // One line per queue event; the message itself under the event of its arrival.
  TutOut("WATCH> Message Received By Client %s at %s: %s position %ld\n", client, now_text().c_str(),
         insert ? "entered the queue at" : "left the queue from", pos);
  // A message that leaves the queue was already printed when it entered, so only its event line
  // appears.
  if (insert) print_indented(recv);
}

MON_PRINTER(monCbProcessClientMsgSendStatus) {
  T_IPC_MSG msg = msg_of(data);
  Reader r(msg);
  const char *client = r.str();
  T_IPC_MSG sent = r.msg();
  // Must be tested before sent is used, as a failed read leaves it null.
  if (!r.ok()) return cannot_parse("monCbProcessClientMsgSendStatus", msg);
  TutOut("WATCH> Message Sent From Client %s at %s\n", client, now_text().c_str());
  print_indented(sent);
}

MON_PRINTER(monCbProcessServerConnStatus) {
  server_conns("monCbProcessServerConnStatus", "WATCH> Server Conns:\n", msg_of(data), true);
}

// ---- poll results ----

MON_PRINTER(monCbProcessProjectNamesPollResult) {
  names_result("monCbProcessProjectNamesPollResult", "POLL> Current Projects:", msg_of(data));
}

MON_PRINTER(monCbProcessClientNamesPollResult) {
  client_names("monCbProcessClientNamesPollResult", "POLL> Current Clients:\n", msg_of(data), false);
}

MON_PRINTER(monCbProcessServerNamesPollResult) {
  server_names("monCbProcessServerNamesPollResult", "POLL> Current Servers:\n", msg_of(data), false);
}

MON_PRINTER(monCbProcessSubjectNamesPollResult) {
  names_result("monCbProcessSubjectNamesPollResult", "POLL> Current Subjects:", msg_of(data));
}

MON_PRINTER(monCbProcessSubjectSubscribePollResult) {
  // The poll result repeats pairs of a subject and its subscribers and has no start or stop names,
  // so it is read group by group and not through subscribers().
  subscriber_groups("monCbProcessSubjectSubscribePollResult", "POLL> Current Subscribers for Subject %s:\n ",
                    msg_of(data));
}

MON_PRINTER(monCbProcessClientSubscribePollResult) {
  subscriber_groups("monCbProcessClientSubscribePollResult",
                    "POLL> Current Subjects Being Subscribed to by Client %s:\n ", msg_of(data));
}

MON_PRINTER(monCbProcessClientGeneralPollResult) {
  client_general("monCbProcessClientGeneralPollResult", msg_of(data), false);
}

MON_PRINTER(monCbProcessClientGeneralPollExResult) {
  // The flag makes the shared function read and print the seven extra fields.
  client_general("monCbProcessClientGeneralPollExResult", msg_of(data), true);
}

MON_PRINTER(monCbProcessClientTimePollResult) {
  time_info("monCbProcessClientTimePollResult", "POLL> Time Info From Client %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessClientBufferPollResult) {
  queue_info("monCbProcessClientBufferPollResult", "POLL> Msg Queue Info From Client %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessClientOptionPollResult) {
  option_groups("monCbProcessClientOptionPollResult", "POLL> Option Info From Client %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessClientMsgTypePollResult) {
  const char *name = "monCbProcessClientMsgTypePollResult";
  T_IPC_MSG msg = msg_of(data);
  Reader r(msg);
  // Each message type takes 15 fields: seven that describe it, four callback counts and four
  // traffic totals. A message with two types therefore has 1 + 30 = 31 fields.
  if (!named_groups_start(name, msg, 15, "POLL> Msg Type Info From Client %s\n", r)) return;
  for (;;) {
    const char *type_name = r.str();
    long num = r.int4();
    const char *grammar = r.str();
    bool priority_known = r.boolean();
    // Read even when priority_known is false, because the field is in the message either way;
    // skipping it would shift every read after it.
    int priority = r.int2();
    long mode = r.int4(), user_prop = r.int4();
    long read_cb = r.int4(), write_cb = r.int4(), process_cb = r.int4(), queue_cb = r.int4();
    long msg_send = r.int4(), msg_recv = r.int4(), byte_send = r.int4(), byte_recv = r.int4();
    // Leaves the loop before a line of this type is printed; the types printed earlier stay on the
    // screen.
    if (!r.ok()) break;
    TutOut("  msg type name = %s, num = %ld\n", type_name, num);
    TutOut("    grammar = %s\n", grammar);
    if (priority_known) {
      TutOut("    priority = %d, delivery_mode = %s, user_prop = %ld\n", priority, delivery_mode_name(mode).c_str(),
             user_prop);
    } else {
      TutOut("    priority = unknown, delivery_mode = %s, user_prop = %ld\n", delivery_mode_name(mode).c_str(),
             user_prop);
    }
    TutOut("    num read cb = %ld, num write cb = %ld\n", read_cb, write_cb);
    TutOut("    num process cb = %ld, num queue cb = %ld\n", process_cb, queue_cb);
    TutOut("    total msg send = %ld, total msg recv = %ld\n", msg_send, msg_recv);
    TutOut("    total byte send = %ld, total byte recv = %ld\n", byte_send, byte_recv);
  }
  groups_end(name, msg, r);
}

MON_PRINTER(monCbProcessClientCbPollResult) {
  T_IPC_MSG msg = msg_of(data);
  Reader r(msg);
  const char *client = r.str();
  // Eight counts in message order, printed two to a line below. If a read fails, the rest become
  // 0, and the check after the loop stops them from being shown.
  long n[8];
  for (long &v : n) v = r.int4();
  if (!r.ok()) return cannot_parse("monCbProcessClientCbPollResult", msg);
  TutOut("POLL> Cb Info From Client %s\n", client);
  TutOut("  num global read cb = %ld, num global write cb = %ld\n", n[0], n[1]);
  TutOut("  num global process cb = %ld, num global queue cb = %ld\n", n[2], n[3]);
  TutOut("  num default cb = %ld, num error cb = %ld\n", n[4], n[5]);
  TutOut("  num server create cb = %ld, num server destroy cb = %ld\n", n[6], n[7]);
}

MON_PRINTER(monCbProcessClientMsgTrafficPollResult) {
  T_IPC_MSG msg = msg_of(data);
  Reader r(msg);
  const char *client = r.str();
  long a = r.int4(), b = r.int4(), c = r.int4(), d = r.int4();
  if (!r.ok()) return cannot_parse("monCbProcessClientMsgTrafficPollResult", msg);
  TutOut("POLL> Msg Traffic Info From Client %s\n", client);
  TutOut("  total msg send = %ld, total msg recv = %ld\n", a, b);
  TutOut("  total byte send = %ld, total byte recv = %ld\n", c, d);
}

MON_PRINTER(monCbProcessClientSubjectPollResult) {
  count_groups("monCbProcessClientSubjectPollResult", "POLL> Subject Info From Client %s\n", "  subject name = %s\n",
               "    total msg send = %ld, total msg recv = %ld\n", "    total byte send = %ld, total byte recv = %ld\n",
               msg_of(data));
}

MON_PRINTER(monCbProcessServerGeneralPollResult) {
  server_general("monCbProcessServerGeneralPollResult", msg_of(data), false);
}

MON_PRINTER(monCbProcessServerGeneralPollExResult) {
  server_general("monCbProcessServerGeneralPollExResult", msg_of(data), true);
}

MON_PRINTER(monCbProcessServerTimePollResult) {
  // Has its own reads and not time_info, because a server's result carries no current time and no
  // frame count.
  T_IPC_MSG msg = msg_of(data);
  Reader r(msg);
  const char *server = r.str();
  T_REAL8 wall = r.real8();
  r.str();  // the wall time as text: the date printed is made from the number, to the millisecond
  T_REAL8 cpu = r.real8();
  if (!r.ok()) return cannot_parse("monCbProcessServerTimePollResult", msg);
  TutOut("POLL> Time Info From Server %s\n", server);
  TutOut("  wall time = %s\n", date_text(wall).c_str());
  TutOut("  CPU time = %s\n", real_text(cpu).c_str());
}

MON_PRINTER(monCbProcessServerBufferPollResult) {
  // The same group of a name and four counts as the traffic result, here with queue and buffer
  // figures for each connected process.
  count_groups("monCbProcessServerBufferPollResult", "POLL> Write Buffer Info From Server %s\n", "  process name = %s\n",
                 "    msg queue count = %ld, msg queue byte count = %ld\n",
                 "    read buffer count = %ld, write buffer count = %ld\n", msg_of(data));
}

MON_PRINTER(monCbProcessServerMsgTrafficPollResult) {
  count_groups("monCbProcessServerMsgTrafficPollResult", "POLL> Msg Traffic Info From Server %s\n", "  process name = %s\n",
                 "    total msg send = %ld, total msg recv = %ld\n",
                 "    total byte send = %ld, total byte recv = %ld\n", msg_of(data));
}

MON_PRINTER(monCbProcessServerOptionPollResult) {
  option_groups("monCbProcessServerOptionPollResult", "POLL> Option Info From Server %s\n", msg_of(data));
}

MON_PRINTER(monCbProcessServerConnPollResult) {
  server_conns("monCbProcessServerConnPollResult", "POLL> Server Conns:\n", msg_of(data), false);
}

MON_PRINTER(monCbProcessServerRoutePollResult) {
  const char *name = "monCbProcessServerRoutePollResult";
  T_IPC_MSG msg = msg_of(data);
  Reader r(msg);
  // Four fields a group: the destination, the connected servers, the distance and the path. The
  // two arrays are printed as separate lists, so they may differ in length.
  if (!named_groups_start(name, msg, 4, "POLL> Route Info From Server %s\n", r)) return;
  for (;;) {
    const char *dest = r.str();
    Strs connected = r.strs();
    long distance = r.int4();
    Strs route = r.strs();
    if (!r.ok()) break;
    TutOut("  dest server = %s\n", dest);
    TutOut("    connected servers = ");
    joined(connected);
    TutOut("\n");
    TutOut("    distance = %ld\n", distance);
    TutOut("    path = ");
    joined(route);
    TutOut("\n");
  }
  groups_end(name, msg, r);
}

// ---- the default callback and the server-create handler ----

void monCbSrvDefault(T_PTR, T_CB_DATA data, T_PTR) {
  T_IPC_MSG msg = msg_of(data);
  // A request the server refused is one line, in place of the answer that will not come.
  if (qsmon::print_refusal(msg)) return;
  // The message is shown raw because no printer is known for it here.
  TutOut("Received an unexpected message.\n");
  TipcMsgPrint(msg, TutOut);
}

}  // extern "C"

namespace {

// Turns the function's name into the text of the row as well, so the name shown in a registration
// warning cannot drift from the function registered.
#define ROW(num, fn) {num, #fn, fn}
// The one list of message types and their printers: monCbServerCreate registers from it and
// printers() hands it out. A new printer needs a row here to be called. Each type must stand
// beside the printer that reads its layout.
const qsmon::Printer kPrinters[] = {
    ROW(T_MT_MON_PROJECT_NAMES_STATUS, monCbProcessProjectNamesStatus),
    ROW(T_MT_MON_CLIENT_NAMES_STATUS, monCbProcessClientNamesStatus),
    ROW(T_MT_MON_SERVER_NAMES_STATUS, monCbProcessServerNamesStatus),
    ROW(T_MT_MON_SUBJECT_NAMES_STATUS, monCbProcessSubjectNamesStatus),
    ROW(T_MT_MON_SUBJECT_SUBSCRIBE_STATUS, monCbProcessSubjectSubscribeStatus),
    ROW(T_MT_MON_CLIENT_SUBSCRIBE_STATUS, monCbProcessClientSubscribeStatus),
    ROW(T_MT_MON_CLIENT_TIME_STATUS, monCbProcessClientTimeStatus),
    ROW(T_MT_MON_CLIENT_BUFFER_STATUS, monCbProcessClientBufferStatus),
    ROW(T_MT_MON_CLIENT_MSG_RECV_STATUS, monCbProcessClientMsgRecvStatus),
    ROW(T_MT_MON_CLIENT_MSG_SEND_STATUS, monCbProcessClientMsgSendStatus),
    ROW(T_MT_MON_SERVER_CONN_STATUS, monCbProcessServerConnStatus),
    ROW(T_MT_MON_PROJECT_NAMES_POLL_RESULT, monCbProcessProjectNamesPollResult),
    ROW(T_MT_MON_CLIENT_NAMES_POLL_RESULT, monCbProcessClientNamesPollResult),
    ROW(T_MT_MON_SERVER_NAMES_POLL_RESULT, monCbProcessServerNamesPollResult),
    ROW(T_MT_MON_SUBJECT_NAMES_POLL_RESULT, monCbProcessSubjectNamesPollResult),
    ROW(T_MT_MON_SUBJECT_SUBSCRIBE_POLL_RESULT, monCbProcessSubjectSubscribePollResult),
    ROW(T_MT_MON_CLIENT_SUBSCRIBE_POLL_RESULT, monCbProcessClientSubscribePollResult),
    ROW(T_MT_MON_CLIENT_GENERAL_POLL_RESULT, monCbProcessClientGeneralPollResult),
    ROW(T_MT_MON_CLIENT_GENERAL_POLL_EX_RESULT, monCbProcessClientGeneralPollExResult),
    ROW(T_MT_MON_CLIENT_TIME_POLL_RESULT, monCbProcessClientTimePollResult),
    ROW(T_MT_MON_CLIENT_BUFFER_POLL_RESULT, monCbProcessClientBufferPollResult),
    ROW(T_MT_MON_CLIENT_OPTION_POLL_RESULT, monCbProcessClientOptionPollResult),
    ROW(T_MT_MON_CLIENT_MSG_TYPE_POLL_RESULT, monCbProcessClientMsgTypePollResult),
    ROW(T_MT_MON_CLIENT_CB_POLL_RESULT, monCbProcessClientCbPollResult),
    ROW(T_MT_MON_CLIENT_MSG_TRAFFIC_POLL_RESULT, monCbProcessClientMsgTrafficPollResult),
    ROW(T_MT_MON_CLIENT_SUBJECT_POLL_RESULT, monCbProcessClientSubjectPollResult),
    ROW(T_MT_MON_SERVER_GENERAL_POLL_RESULT, monCbProcessServerGeneralPollResult),
    ROW(T_MT_MON_SERVER_GENERAL_POLL_EX_RESULT, monCbProcessServerGeneralPollExResult),
    ROW(T_MT_MON_SERVER_TIME_POLL_RESULT, monCbProcessServerTimePollResult),
    ROW(T_MT_MON_SERVER_BUFFER_POLL_RESULT, monCbProcessServerBufferPollResult),
    ROW(T_MT_MON_SERVER_MSG_TRAFFIC_POLL_RESULT, monCbProcessServerMsgTrafficPollResult),
    ROW(T_MT_MON_SERVER_OPTION_POLL_RESULT, monCbProcessServerOptionPollResult),
    ROW(T_MT_MON_SERVER_CONN_POLL_RESULT, monCbProcessServerConnPollResult),
    ROW(T_MT_MON_SERVER_ROUTE_POLL_RESULT, monCbProcessServerRoutePollResult),
};
#undef ROW

}  // namespace

namespace qsmon {

// The count is worked out from the table, so it follows when rows are added. The pointer is to
// static data that the caller must not free, and count must not be null.
const Printer *printers(size_t *count) {
  *count = sizeof kPrinters / sizeof kPrinters[0];
  return kPrinters;
}

}  // namespace qsmon

extern "C" {

// Runs when a server session is created and registers everything the monitor listens with. A step
// that fails gives a warning and the next ones still run, so one missing callback does not cost
// the others.
void monCbServerCreate(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_SRV_CREATE_CB_DATA>(data);
  // From warm to full: what was registered with the warm session is still in place.
  if (d->old_conn_status == T_IPC_SRV_CONN_WARM) return;
  if (!TipcSrvStdSubjectSetSubscribe(T_FALSE, T_TRUE))
    TutWarning("could not subscribe to the standard subjects: error code = %ld.\n", static_cast<long>(TutErrNumGet()));
  if (TipcSrvDefaultCbCreate(monCbSrvDefault, nullptr) == nullptr)
    TutWarning("could not create the default callback: error code = %ld.\n", static_cast<long>(TutErrNumGet()));
  for (const qsmon::Printer &p : kPrinters) {
    T_IPC_MT mt = TipcMtLookupByNum(p.type);
    // A type that cannot be found skips the registration and leads to the same warning, which
    // names the printer; the loop then goes on with the next row.
    if (mt == nullptr || TipcSrvProcessCbCreate(mt, p.func, nullptr) == nullptr)
      TutWarning("could not create the process callback %s: error code = %ld.\n", p.name,
                 static_cast<long>(TutErrNumGet()));
  }
}

// Installs the handler for sessions still to come, then makes up for one that already exists,
// because its creation happened before the handler was there to see it.
void TmonSrvCbInit(void) {
  if (TipcSrvCreateCbCreate(monCbServerCreate, nullptr) == nullptr)
    TutWarning("could not create the server-create callback: error code = %ld.\n", static_cast<long>(TutErrNumGet()));
  T_IPC_SRV_CONN_STATUS status = T_IPC_SRV_CONN_NONE;
  // A warm session counts as existing too. The callbacks are registered for it now, and the later
  // step from warm to full returns early in the handler, so they are not registered twice.
  if (TipcSrvGetConnStatus(&status) && status != T_IPC_SRV_CONN_NONE) {
    // Describes the session as a change from no connection to the present status, so the handler's
    // test for an old warm status lets the call through.
    T_IPC_SRV_CREATE_CB_DATA_STRUCT d{nullptr, T_IPC_SRV_CONN_NONE, status};
    monCbServerCreate(nullptr, reinterpret_cast<T_CB_DATA>(&d), nullptr);
  }
}

}  // extern "C"
