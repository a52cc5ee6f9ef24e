// The monitor's printers in process: crafted statuses and poll results (the text message-file
// form by type number, which takes any fields in any order) handed to each printer with the
// output captured and compared with the exact text; the registration order; the default
// callback; the server-create handler's registrations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "monitor.h"
#include "qstest.h"

namespace {

// Reads one message from text in the message-file form, for example "-436 _null { str_array { }
// }". The string's own buffer serves as the file, so nothing goes to disk and the text has to live
// only as long as the call. Returns null when the stream, the message file or the read fails;
// otherwise the caller owns the message and ends it with TipcMsgDestroy.
T_IPC_MSG craft(const std::string &text) {
  // The cast is there because fmemopen takes a non-const buffer; mode "r" means the string is read
  // and not written.
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (f == nullptr) return nullptr;
  T_IPC_MSG_FILE mf = TipcMsgFileCreateFromFile(f, T_IPC_MSG_FILE_CREATE_READ);
  T_IPC_MSG msg = nullptr;
  if (mf != nullptr) {
    // A failed read resets msg, so whatever the call may have left in it is not handed back and
    // the caller's null check catches the failure.
    if (!TipcMsgFileRead(mf, &msg)) msg = nullptr;
    // The message file goes before the stream it reads from; fclose comes last, on the path where
    // the message file could not be created as well.
    TipcMsgFileDestroy(mf);
  }
  std::fclose(f);
  return msg;
}

// Gives the library's own print of a message, caught by the capture that is set up before the
// call. The raw parts of the expected texts are made from it, so they follow the library's format
// instead of repeating it here.
std::string printed(T_IPC_MSG msg) {
  qstest::OutputCapture out;
  TipcMsgPrint(msg, TutOut);
  return out.text();
}

// Searches the monitor's own table by message type number and returns a pointer into that table,
// which the caller does not free. If a type stood there twice the first entry would win; null
// means no printer has that type.
const qsmon::Printer *printer_for(T_INT4 type) {
  size_t n = 0;
  const qsmon::Printer *p = qsmon::printers(&n);
  for (size_t i = 0; i < n; ++i)
    if (p[i].type == type) return &p[i];
  return nullptr;
}

// The raw print of a message shows its field cursor, which depends on how far the reads got:
// that one number is masked.
std::string cursor_masked(const std::string &text) {
  // The pattern needs a line break directly before "current", so "  current sbrk = 100" and "
  // current time = 2.5 now" stay as they are. The cursor line of a nested message, indented by
  // four blanks, does not match either and is compared with its number. Both sides of a comparison
  // must pass through here.
  return std::regex_replace(text, std::regex("\ncurrent = [0-9]+\n"), "\ncurrent = <n>\n");
}

// The time stamp of an event line is the monitor's clock when it prints: masked as <now>.
std::string run_printer(T_CB_FUNC func, T_IPC_MSG msg) {
  // The capture must exist before the callback runs, as it collects what the callback prints.
  qstest::OutputCapture out;
  // The callback gets its message through this structure, as in a real dispatch, but the other
  // member and the first and last arguments of the call are null. A printer tested here therefore
  // has to work from the message alone.
  T_IPC_CONN_MSG_CB_DATA_STRUCT data{nullptr, msg};
  func(nullptr, reinterpret_cast<T_CB_DATA>(&data), nullptr);
  // The pattern begins with " at ", so an event line's stamp such as " at 2026-12-28 01:06:40.250"
  // becomes " at <now>", while the same date after "wall time = " is left and compared exactly.
  return std::regex_replace(cursor_masked(out.text()), std::regex(" at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}"),
                            " at <now>");
}

// Every line of the text with four blanks before it.
std::string indented(const std::string &text) {
  // The blanks are added when a line's first character arrives, not when the line break is seen.
  // So "a\nb\n" becomes "    a\n    b\n" with nothing after the last break, an empty line still
  // gets its four blanks, and empty text stays empty.
  std::string out;
  bool start = true;
  for (char c : text) {
    if (start) out += "    ";
    out += c;
    start = c == '\n';
  }
  return out;
}

// In the expected text, {RAW} stands for the whole message as TipcMsgPrint prints it and
// {NESTED} for its message field, printed with each line indented by four blanks.
std::string expand(std::string expected, T_IPC_MSG msg) {
  // Each pass replaces one marker of 5 characters and searches again from the start, so the loop
  // ends because the printed message does not itself contain the marker.
  for (size_t at; (at = expected.find("{RAW}")) != std::string::npos;) expected.replace(at, 5, printed(msg));
  size_t at = expected.find("{NESTED}");
  if (at != std::string::npos) {
    // Field numbers count from 0: field 0 is the client's name and field 1 the message inside, as
    // in "str /c1 msg info /s hi". This moves the cursor of the very message the printer reads, so
    // a printer has to set the cursor itself before it reads.
    TipcMsgSetCurrent(msg, 1);
    T_IPC_MSG nested = nullptr;
    // An EXPECT and not an ASSERT, because ASSERT cannot be used in a function that returns a
    // value. If the read fails, nested stays null and the substitute text below makes the
    // comparison fail too. The nested message is not destroyed here.
    EXPECT_TRUE(TipcMsgNextMsg(msg, &nested));
    expected.replace(at, 8, nested != nullptr ? indented(printed(nested)) : "<no nested message>");
  }
  // Masked last, so that the cursor line brought in by {RAW} is covered and matches what
  // run_printer returns.
  return cursor_masked(expected);
}

// One row of the table test: a message to craft and the exact text its printer must give. The
// row's type number picks the printer and also becomes the type of the crafted message, so the two
// cannot disagree.
struct Case {
  // Shown with a failure through SCOPED_TRACE; it is what tells apart rows that share a type
  // number.
  const char *what;
  T_INT4 type;
  const char *fields;  // the fields between the braces of the message-file form
  // May hold the markers {RAW} and {NESTED}, which expand fills from the crafted message. An empty
  // text means the printer must print nothing.
  const char *expected;
};

// Joins string literals at compile time, so the argument must be a literal. It prefixes one line:
// a two-line warning needs two uses, as in the row that expects "error code was 510".
#define W(s) "WARNING: " s
// Wall times are dates (the tests run with TZ=UTC): 1798420000.25 is 2026-12-28 01:06:40.250.
const char *const kTime7 = "str /c1 real8 0 str \"\" real8 1798420000.25 str Mon real8 0.25 int4 0";
// The counterpart of kTime7, used for the status and the poll result alike. Here 2.5 and now print
// as "current time = 2.5 now" and the last field as "frame count = 7", where the zeros of kTime7
// print as <Unknown>. The fifth field, Mon, appears in no expected text.
const char *const kTime7Known = "str /c1 real8 2.5 str now real8 1798420000.25 str Mon real8 0.25 int4 7";
// Holds only in UTC, which PrinterTest::SetUp sets; the fraction .25 is printed with three digits,
// as .250.
#define WALL "  wall time = 2026-12-28 01:06:40.250\n"
// The fields are in message order, which is not the order of printing: i86 comes after /srv here
// but is printed before the project. The pair int2 0 and int2 2 prints as LITTLE_ENDIAN and IEEE.
// There is no blank at the end, since EXTENDED brings its own.
#define GENERAL_CLIENT \
  "str /c1 str ident str node str user int4 42 str proj str /srv str i86 int4 100 int4 5 int2 0 int2 2 str tcp:n:1 " \
  "str_array { /a /b }"
// Ends with a line break so that EXTENDED_TEXT can follow directly for type 39. A change to a
// value in GENERAL_CLIENT needs the same change here.
#define GENERAL_CLIENT_TEXT                                                                                    \
  "POLL> General Info From Client /c1\n  ident = ident, node = node, user = user, pid = 42\n"                \
  "  arch = i86, project = proj, QSserver name = /srv\n  logical conn name to QSserver: tcp:n:1\n"           \
  "  subject subscribe: /a /b\n  int format = LITTLE_ENDIAN, real format = IEEE\n"                            \
  "  current sbrk = 100, delta sbrk = 5\n"
// The four arrays at the end are, in order, direct clients, direct servers, server subscriptions
// and client subscriptions. The second is empty on purpose, to show that its heading is still
// printed with nothing after it. The int4 1 and int4 0 before them become the flags TRUE and
// FALSE, and -5 checks a negative delta.
#define GENERAL_SERVER                                                                                         \
  "str /srv str QSserver str node str user int4 7 str i86 int4 100 int4 -5 int2 0 int2 2 str srv.cm int4 1 " \
  "int4 0 str_array { /c1 /c2 } str_array { } str_array { /s/x } str_array { /c/y }"
#define GENERAL_SERVER_TEXT                                                                                    \
  "POLL> General Info From Server /srv\n  ident = QSserver, node = node, user = user, pid = 7\n"             \
  "  arch = i86, cmd file name = srv.cm\n  direct client names: /c1 /c2\n  direct server names:\n"           \
  "  server subscribes: /s/x\n  client subscribes: /c/y\n  int format = LITTLE_ENDIAN, real format = IEEE\n" \
  "  current sbrk = 100, delta sbrk = -5\n  no daemon flag = TRUE, cmd mode flag = FALSE\n"
// The seven fields that types 39 and 40 carry after the general ones; the leading blank separates
// them from the last general field. The row "client general ex, short" leaves them out and expects
// a warning and the raw message, with none of the general text.
#define EXTENDED " str i86 str Intel str linux str \"Linux os\" int4 4 int4 2 str p1"
#define EXTENDED_TEXT \
  "  arch name = i86 (Intel)\n  os name = linux (Linux os)\n  major version = 4, minor version = 2, patch level = p1\n"
// One group of 15 fields: seven with the type's properties, then the eight counters 1 to 8. The
// arguments are string literals, and name must be a single word because it is not quoted in the
// message text. With known as 0 the priority 5 is still in the message but is expected to print as
// unknown; mode 2 prints as all and 9 as <unknown 9>.
#define MSG_TYPE_GROUP(name, known, mode) \
  " str " name " int4 1 str str int4 " known " int2 5 int4 " mode " int4 7 int4 1 int4 2 int4 3 int4 4 int4 5 int4 6 int4 7 int4 8"
// The lines expected for one MSG_TYPE_GROUP. Here prio and mode are the printed words, so the
// group ("other", "0", "9") pairs with the text ("other", "unknown", "<unknown 9>"). The counters
// differ from each other so that two swapped fields would show.
#define MSG_TYPE_TEXT(name, prio, mode)                                                                    \
  "  msg type name = " name ", num = 1\n    grammar = str\n    priority = " prio ", delivery_mode = " mode \
  ", user_prop = 7\n    num read cb = 1, num write cb = 2\n    num process cb = 3, num queue cb = 4\n"     \
  "    total msg send = 5, total msg recv = 6\n    total byte send = 7, total byte recv = 8\n"

// A message with missing fields or unequal arrays must give a warning and the raw message, with no
// part of the block before it. For client options, two groups need 1 + 2 * 5 = 11 fields, so 10
// fields print neither group. A wrong field type inside complete groups is different: in the -440
// row the four fields make two groups, the first is printed, and the warnings follow when int4 5
// stands where an array is due.
const Case kCases[] = {
    // project names status
    {"projects, created", -401, "str_array { a b } str b str \"\"",
     "WATCH> Current Projects: a b\n  Created Project: b\n"},
    {"projects, both changes: the first wins", -401, "str_array { } str x str y",
     "WATCH> Current Projects:\n  Created Project: x\n"},
    {"projects, destroyed", -401, "str_array { a } str \"\" str y", "WATCH> Current Projects: a\n  Destroyed Project: y\n"},
    {"projects, short", -401, "str_array { a }", W("monCbProcessProjectNamesStatus: could not parse message.\n") "{RAW}"},
    // client names status
    {"clients", -403, "str_array { /c1 /c2 } str_array { i1 i2 } str_array { /s1 /s1 } str \"\" str /c0",
     "WATCH> Current Clients:\n /c1 [i1]\n   connected to QSserver /s1\n /c2 [i2]\n   connected to QSserver /s1\n"
     "  Destroyed Client: /c0\n"},
    {"clients, none", -403, "str_array { } str_array { } str_array { } str \"\" str \"\"", "WATCH> Current Clients:\n"},
    {"clients, unequal arrays", -403, "str_array { /c1 /c2 } str_array { i1 } str_array { /s1 /s1 } str \"\" str \"\"",
     W("monCbProcessClientNamesStatus: could not parse message.\n") "{RAW}"},
    // server names status
    {"servers", -405, "str_array { /srv } str_array { \"QSserver x\" } str /srv str \"\"",
     "WATCH> Current Servers:\n /srv [QSserver x]\n  Created Server: /srv\n"},
    {"servers, unequal arrays", -405, "str_array { /srv } str_array { } str \"\" str \"\"",
     W("monCbProcessServerNamesStatus: could not parse message.\n") "{RAW}"},
    // subject names status
    {"subjects", -407, "str_array { /a/b } str \"\" str /a/c",
     "WATCH> Current Subjects: /a/b\n  Destroyed Subjects: /a/c\n"},
    // subject subscribe status
    {"subscribers, none", -409, "str /s str_array { } str \"\" str \"\"", "WATCH> Current Subscribers for Subject /s:\n \n"},
    {"subscribers, started", -409, "str /s str_array { /c1 } str /c1 str \"\"",
     "WATCH> Current Subscribers for Subject /s:\n  /c1\n  Started Subscribing: /c1\n"},
    // client subscribe status
    {"client subjects, stopped", -411, "str /c1 str_array { /a /b } str \"\" str /z",
     "WATCH> Current Subjects Being Subscribed to by Client /c1:\n  /a /b\n  Stopped Subscribing: /z\n"},
    // client time status
    {"time, unknowns", -413, kTime7,
     "WATCH> Time Info From Client /c1\n  current time = <Unknown>\n" WALL "  CPU time = 0.25\n"
     "  frame count = <Unknown>\n"},
    {"time, known", -413, kTime7Known,
     "WATCH> Time Info From Client /c1\n  current time = 2.5 now\n" WALL "  CPU time = 0.25\n"
     "  frame count = 7\n"},
    {"time, short", -413, "str /c1 real8 0", W("monCbProcessClientTimeStatus: could not parse message.\n") "{RAW}"},
    // client buffer status
    {"buffer", -415, "str /c1 int4 1 int4 2 int4 3 int4 4",
     "WATCH> Msg Queue Info From Client /c1\n  msg queue count = 1, msg queue byte count = 2\n"
     "  read buffer count = 3, write buffer count = 4\n"},
    // received message status (the binary fields are not read): one line per queue event, the
    // message under the event of its arrival only
    {"received", -417, "str /c1 msg info /s hi int4 1 int4 0 binary { } binary { }",
     "WATCH> Message Received By Client /c1 at <now>: entered the queue at position 0\n{NESTED}"},
    {"received, taken", -417, "str /c1 msg info /s hi int4 0 int4 3 binary { } binary { }",
     "WATCH> Message Received By Client /c1 at <now>: left the queue from position 3\n"},
    {"received, no message", -417, "str /c1 int4 1 int4 0",
     W("monCbProcessClientMsgRecvStatus: could not parse message.\n") "{RAW}"},
    // sent message status
    {"sent", -419, "str /c1 msg info /s hi", "WATCH> Message Sent From Client /c1 at <now>\n{NESTED}"},
    // server connection status
    {"conns, started", -421,
     "str_array { /s1 } str_array { /s2 } str_array { tcp:x:1 } int4_array { 3 } str /s1 str /s2 str \"\" str \"\"",
     "WATCH> Server Conns:\n server1 = /s1, server2 = /s2\n   conn name = tcp:x:1, weight = 3\n  Start Servers: /s1, /s2\n"},
    {"conns, stopped", -421, "str_array { } str_array { } str_array { } int4_array { } str \"\" str \"\" str /s1 str /s2",
     "WATCH> Server Conns:\n  Stop Servers: /s1, /s2\n"},
    {"conns, weights short", -421,
     "str_array { /s1 } str_array { /s2 } str_array { tcp:x:1 } int4_array { } str \"\" str \"\" str \"\" str \"\"",
     W("monCbProcessServerConnStatus: could not parse message.\n") "{RAW}"},
    // project names result
    {"projects poll", -430, "str_array { p1 p2 }", "POLL> Current Projects: p1 p2\n"},
    // client names result
    {"clients poll", -432, "str_array { /c1 } str_array { i1 } str_array { /s }",
     "POLL> Current Clients:\n /c1 [i1]\n   connected to QSserver /s\n"},
    {"clients poll, unequal arrays", -432, "str_array { /c1 } str_array { } str_array { /s }",
     W("monCbProcessClientNamesPollResult: could not parse message.\n") "{RAW}"},
    // server names result
    {"servers poll", -434, "str_array { /s } str_array { inf }", "POLL> Current Servers:\n /s [inf]\n"},
    // subject names result
    {"subjects poll, empty list", -436, "str_array { }", "POLL> Current Subjects:\n"},
    // subject subscribe result (groups of 2)
    {"subscribers poll", -438, "str /s1 str_array { /c1 } str /s2 str_array { }",
     "POLL> Current Subscribers for Subject /s1:\n  /c1\nPOLL> Current Subscribers for Subject /s2:\n \n"},
    {"subscribers poll, no fields", -438, "", ""},
    {"subscribers poll, uneven group", -438, "str /s1 str_array { /c1 } str /s2",
     W("monCbProcessSubjectSubscribePollResult: could not parse message.\n") "{RAW}"},
    // client subscribe result
    {"client subjects poll", -440, "str /c1 str_array { /a }",
     "POLL> Current Subjects Being Subscribed to by Client /c1:\n  /a\n"},
    {"client subjects poll, wrong field in a group", -440, "str /c1 str_array { /a } str /c2 int4 5",
     "POLL> Current Subjects Being Subscribed to by Client /c1:\n  /a\n"
     W("monCbProcessClientSubscribePollResult: did not reach end of message.\n") W("error code was 510\n") "{RAW}"},
    // client general results
    {"client general", -442, GENERAL_CLIENT, GENERAL_CLIENT_TEXT},
    {"client general, unknown formats", -442,
     "str /c1 str i str n str u int4 1 str p str /s str a int4 0 int4 0 int2 99 int2 -3 str l str_array { }",
     "POLL> General Info From Client /c1\n  ident = i, node = n, user = u, pid = 1\n  arch = a, project = p, QSserver name = /s\n"
     "  logical conn name to QSserver: l\n  subject subscribe:\n  int format = <unknown 99>, real format = <unknown -3>\n"
     "  current sbrk = 0, delta sbrk = 0\n"},
    {"client general ex", 39, GENERAL_CLIENT EXTENDED, GENERAL_CLIENT_TEXT EXTENDED_TEXT},
    {"client general ex, short", 39, GENERAL_CLIENT,
     W("monCbProcessClientGeneralPollExResult: could not parse message.\n") "{RAW}"},
    // client time and buffer results
    {"time poll", -444, kTime7Known,
     "POLL> Time Info From Client /c1\n  current time = 2.5 now\n" WALL "  CPU time = 0.25\n"
     "  frame count = 7\n"},
    {"buffer poll", -446, "str /c1 int4 0 int4 0 int4 9 int4 -1",
     "POLL> Msg Queue Info From Client /c1\n  msg queue count = 0, msg queue byte count = 0\n"
     "  read buffer count = 9, write buffer count = -1\n"},
    // client option result (groups of 5 after 1)
    {"client options", -448,
     "str /c1 str verbose int2 0 str FALSE int4 1 str_array { } str mode int2 1 str b int4 0 str_array { a b }",
     "POLL> Option Info From Client /c1\n  option name = verbose, type = boolean, value = FALSE\n    required = TRUE\n"
     "  option name = mode, type = enumerated, value = b\n    required = FALSE, legal values = a, b\n"},
    {"client options, 10 fields", -448, "str /c1 str verbose int2 0 str FALSE int4 1 str_array { } str mode int2 1 str b int4 0",
     W("monCbProcessClientOptionPollResult: could not parse message.\n") "{RAW}"},
    {"client options, unknown type", -448, "str /c1 str x int2 42 str v int4 0 str_array { }",
     "POLL> Option Info From Client /c1\n  option name = x, type = <unknown 42>, value = v\n    required = FALSE\n"},
    // message type result (groups of 15 after 1)
    {"message types", -450, "str /c1" MSG_TYPE_GROUP("info", "1", "2") MSG_TYPE_GROUP("other", "0", "9"),
     "POLL> Msg Type Info From Client /c1\n" MSG_TYPE_TEXT("info", "5", "all") MSG_TYPE_TEXT("other", "unknown", "<unknown 9>")},
    // callback result
    {"callbacks", -452, "str /c1 int4 1 int4 2 int4 3 int4 4 int4 5 int4 6 int4 7 int4 8",
     "POLL> Cb Info From Client /c1\n  num global read cb = 1, num global write cb = 2\n"
     "  num global process cb = 3, num global queue cb = 4\n  num default cb = 5, num error cb = 6\n"
     "  num server create cb = 7, num server destroy cb = 8\n"},
    // client traffic result
    {"client traffic", -454, "str /c1 int4 1 int4 2 int4 3 int4 4",
     "POLL> Msg Traffic Info From Client /c1\n  total msg send = 1, total msg recv = 2\n"
     "  total byte send = 3, total byte recv = 4\n"},
    // client subject result (groups of 5 after 1)
    {"client subjects traffic", -456, "str /c1 str /a int4 1 int4 2 int4 3 int4 4",
     "POLL> Subject Info From Client /c1\n  subject name = /a\n    total msg send = 1, total msg recv = 2\n"
     "    total byte send = 3, total byte recv = 4\n"},
    {"client subjects traffic, only the leading field", -456, "str /c1", "POLL> Subject Info From Client /c1\n"},
    // server general results
    {"server general", -458, GENERAL_SERVER, GENERAL_SERVER_TEXT},
    {"server general ex", 40, GENERAL_SERVER EXTENDED, GENERAL_SERVER_TEXT EXTENDED_TEXT},
    // server time result
    {"server time", -460, "str /srv real8 1798420000.25 str now real8 0.5",
     "POLL> Time Info From Server /srv\n" WALL "  CPU time = 0.5\n"},
    // server buffer result
    {"server buffers", -462, "str /srv str /c1 int4 1 int4 2 int4 3 int4 4 str /c2 int4 0 int4 0 int4 0 int4 0",
     "POLL> Write Buffer Info From Server /srv\n  process name = /c1\n    msg queue count = 1, msg queue byte count = 2\n"
     "    read buffer count = 3, write buffer count = 4\n  process name = /c2\n"
     "    msg queue count = 0, msg queue byte count = 0\n    read buffer count = 0, write buffer count = 0\n"},
    // server traffic result
    {"server traffic", -470, "str /srv str /c1 int4 1 int4 2 int4 3 int4 4",
     "POLL> Msg Traffic Info From Server /srv\n  process name = /c1\n    total msg send = 1, total msg recv = 2\n"
     "    total byte send = 3, total byte recv = 4\n"},
    {"server traffic, short group", -470, "str /srv str /c1 int4 1 int4 2",
     W("monCbProcessServerMsgTrafficPollResult: could not parse message.\n") "{RAW}"},
    // server option result
    {"server options", -464, "str /srv str conn_names int2 6 str \"tcp, local\" int4 0 str_array { }",
     "POLL> Option Info From Server /srv\n  option name = conn_names, type = string list, value = tcp, local\n"
     "    required = FALSE\n"},
    // server connection result
    {"conns poll", -466, "str_array { /a } str_array { /b } str_array { c } int4_array { 1 }",
     "POLL> Server Conns:\n server1 = /a, server2 = /b\n   conn name = c, weight = 1\n"},
    {"conns poll, unequal arrays", -466, "str_array { /a } str_array { /b /c } str_array { c } int4_array { 1 }",
     W("monCbProcessServerConnPollResult: could not parse message.\n") "{RAW}"},
    // route result (groups of 4 after 1)
    {"route", -468, "str /a str /b str_array { /b /c } int4 1 str_array { /a /b }",
     "POLL> Route Info From Server /a\n  dest server = /b\n    connected servers = /b, /c\n    distance = 1\n"
     "    path = /a, /b\n"},
    {"route, last path missing", -468, "str /a str /b str_array { /b } int4 1 str_array { /a /b } str /c str_array { } int4 2",
     W("monCbProcessServerRoutePollResult: could not parse message.\n") "{RAW}"},
};

// Fixes the time zone before each test, since the printers turn wall times into local dates and
// the expected texts contain them.
class PrinterTest : public qstest::QsTest {
 protected:
  void SetUp() override {
    qstest::QsTest::SetUp();
    // The last argument, 1, replaces a TZ already set in the environment; with 0 the tester's own
    // zone would stay and the WALL lines would differ.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ now; localtime_r, unlike localtime, is not required
    // to look at it again.
    tzset();
  }
};

// Walks the whole table. A text that differs is reported and the walk goes on, but a missing
// printer or a message that cannot be crafted stops the test, because the steps after it would use
// a null pointer.
TEST_F(PrinterTest, EveryPrinterPrintsItsExactText) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const qsmon::Printer *p = printer_for(c.type);
    ASSERT_NE(p, nullptr) << c.type;
    // Builds the full message-file line, for example "-430 _null { str_array { p1 p2 } }", with
    // _null in the place of the destination. Empty fields leave just the braces, a message without
    // fields.
    T_IPC_MSG msg = craft(std::to_string(c.type) + " _null { " + c.fields + " }\n");
    ASSERT_NE(msg, nullptr) << c.fields;
    // C++ does not fix which of the two arguments is evaluated first, so the raw print in expand
    // may happen before or after the printer has moved the cursor. That is why the cursor's number
    // is masked on both sides.
    EXPECT_EQ(run_printer(p->func, msg), expand(c.expected, msg));
    // A message read before is read again from its first field.
    EXPECT_EQ(run_printer(p->func, msg), expand(c.expected, msg));
    // Destroyed after the second comparison, because expand reads the message as well as the
    // printer.
    TipcMsgDestroy(msg);
  }
}

// Guards the printer table and kCases together: a printer added, removed or moved fails here until
// the order below is changed, and a printer without a row in kCases fails too.
TEST_F(PrinterTest, TheTableCoversEveryStatusAndResultInRegistrationOrder) {
  // The order is not numeric: 39 follows -442 and 40 follows -458, each extended result right
  // after its plain one, and -470 stands between -462 and -464.
  const T_INT4 order[] = {-401, -403, -405, -407, -409, -411, -413, -415, -417, -419, -421, -430,
                          -432, -434, -436, -438, -440, -442, 39,   -444, -446, -448, -450, -452,
                          -454, -456, -458, 40,   -460, -462, -470, -464, -466, -468};
  size_t n = 0;
  const qsmon::Printer *p = qsmon::printers(&n);
  // Must stop the test when the counts differ, since the loop runs to n and would otherwise read
  // past the end of order.
  ASSERT_EQ(n, sizeof order / sizeof order[0]);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(p[i].type, order[i]) << i;
    // The type must also be known to the library under this number.
    EXPECT_NE(TipcMtLookupByNum(p[i].type), nullptr) << p[i].name;
    bool tested = false;
    // One row in kCases is enough to count as tested; a new printer needs at least one there.
    for (const Case &c : kCases) tested = tested || c.type == p[i].type;
    EXPECT_TRUE(tested) << p[i].name;
  }
  EXPECT_STREQ(p[0].name, "monCbProcessProjectNamesStatus");
  // Index 30 is the seventh entry of the third line of order, 12 + 12 + 6, which is -470. Together
  // with index 0 it checks that names stay with their types.
  EXPECT_STREQ(p[30].name, "monCbProcessServerMsgTrafficPollResult");
}

// The default callback is named directly and not looked up with printer_for, as it belongs to no
// single type. The message is written with its type's name, info, instead of a number.
TEST_F(PrinterTest, AnUnexpectedMessageIsPrintedWhole) {
  T_IPC_MSG msg = craft("info /x/y \"some text\"\n");
  ASSERT_NE(msg, nullptr);
  // The expected text does not pass through expand here, so it has to be masked explicitly to
  // match the masking in run_printer.
  EXPECT_EQ(run_printer(monCbSrvDefault, msg), cursor_masked("Received an unexpected message.\n" + printed(msg)));
  TipcMsgDestroy(msg);
}

}  // namespace
