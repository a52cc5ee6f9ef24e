// The server's commands: subscribe and unsubscribe (usable from command files), connect,
// disconnect, examine and run (for the operator, at the prompt of command mode and from control
// messages), the dump output of examine and the printer of the server graph.
//
// The parse functions read their arguments from the interpreter's lexer, whose error function
// leaves by a long jump: while they read, their frames hold only plain values; everything that
// needs C++ objects runs in helpers between two lexer calls.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kind.h"

extern "C" {

// Heap copy from TutStrDup, owned here and released by forget_saved_project. It is a global and
// not a local because a lexer error jumps out of the parse function: no local cleanup would run
// then, while this pointer stays reachable and the next command that saves a name frees it first.
T_STR srvSavedProjectName = nullptr;

}  // extern "C"

namespace qs::srv::cmd {

// Looks at the token the lexer already holds and consumes nothing, so a caller may test for more
// arguments and then still read them.
bool at_end(T_LEXER lx) { return lx->token == T_TOK_SEMICOLON || lx->token == T_TOK_EOF; }

void usage(const char *command) {
  TutOut("\nCommand Usage:\n");
  TutCommandHelpPrint(command);
}

}  // namespace qs::srv::cmd

namespace {

using qs::srv::cmd::at_end;
using qs::srv::cmd::kSeparator;
using qs::srv::cmd::usage;


// Clears the pointer after the free, so a second call in a row does nothing. The parse functions
// rely on that: they call this before reading and again when they are done.
void forget_saved_project() {
  if (srvSavedProjectName != nullptr) T_FREE(srvSavedProjectName, "saved project name");
  srvSavedProjectName = nullptr;
}

// A table that was never created counts as empty, so loops bounded by this count do not touch a
// NULL table.
T_INT4 count(T_PTR_ARY ary) { return ary != nullptr ? T_GPA_COUNT(ary) : 0; }

// Walks from the node after head until it comes back to head or meets NULL. Head itself is not
// counted: a head linked only to itself gives 0, a head followed by two nodes gives 2.
T_INT4 deque_count(T_DEQUE head) {
  T_INT4 n = 0;
  if (head == nullptr) return 0;
  for (T_DEQUE d = head->next; d != nullptr && d != head; d = d->next) ++n;
  return n;
}

// ---- subscribe and unsubscribe ----

void print_server_subscriptions() {
  // Must come before the count and the loop, so that both read the table as the settling leaves
  // it; srvCommandPrintGlobals keeps the same order.
  qs::srv::server_table_settle();
  if (count(TsrvServerSubscribeTable) == 0) {
    TutOut("No server subscriptions.\n");
    return;
  }
  TutOut("Current server subscriptions:\n");
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvServerSubscribeTable); ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(TsrvServerSubscribeTable, i));
    TutOut("  project <%s>, subject <%s>\n", subject->app->name, subject->name);
  }
}

// Creates the project and the subject when the lookups find none, so a name not known yet can be
// subscribed to. The std::string is allowed here because the lexer has finished reading: no long
// jump can skip its destructor.
void server_subscribe(const char *project_name, const char *typed) {
  std::string name = qs::srv::absolute_subject(typed);
  qs::ErrStateGuard keep;
  T_SRV_PROJECT project = TsrvProjectLookup(project_name);
  if (project == nullptr) project = TsrvProjectCreate(project_name);
  if (project == nullptr) return;
  T_SRV_SUBJECT subject = TsrvSubjectLookup(project, name.c_str());
  if (subject == nullptr) subject = TsrvSubjectCreate(project, name.c_str());
  if (subject == nullptr) return;
  // A repeated subscribe is only reported and does not reach TsrvSubjectServerSetSubscribe.
  if (subject->server_subscribe) {
    TutOut("Already subscribing to subject <%s> in project <%s>.\n", subject->name, project->name);
    return;
  }
  TsrvSubjectServerSetSubscribe(subject, nullptr, nullptr, T_TRUE);
}

// Unlike server_subscribe this creates nothing: a missing project, a missing subject and a subject
// without a server subscription each get their own message and leave everything as it was.
void server_unsubscribe(const char *project_name, const char *typed) {
  std::string name = qs::srv::absolute_subject(typed);
  qs::ErrStateGuard keep;
  T_SRV_PROJECT project = TsrvProjectLookup(project_name);
  if (project == nullptr) {
    TutOut("Project <%s> does not exist.\n", project_name);
    return;
  }
  T_SRV_SUBJECT subject = TsrvSubjectLookup(project, name.c_str());
  if (subject == nullptr) {
    TutOut("Subject <%s> does not exist in project <%s>.\n", name.c_str(), project->name);
    return;
  }
  if (!subject->server_subscribe) {
    TutOut("Not currently subscribed to subject <%s> in project <%s>.\n", subject->name, project->name);
    return;
  }
  TsrvSubjectServerSetSubscribe(subject, nullptr, nullptr, T_FALSE);
}

// Reads "project subject" into srvSavedProjectName and the lexer's string; false (after the
// usage) when more follows.  A lexer error has left the command by then.
bool read_project_and_subject(T_LEXER lx, const char *command) {
  forget_saved_project();
  TutLexAcceptId(lx);
  // Covers a lexer call that comes back with an error instead of jumping out; nothing read by it
  // may be used.
  if (lx->failed) return false;
  // Copied before the next lexer call. Should that call jump out, the copy waits in the global
  // until a later forget_saved_project.
  srvSavedProjectName = TutStrDup(lx->id);
  TutLexAcceptFileName(lx);
  if (lx->failed) return false;
  // The token after the subject is already in the lexer. For "subscribe p s x" it is x, so the
  // usage is printed and the command does nothing; the saved name stays until the next
  // forget_saved_project.
  if (!at_end(lx)) {
    TutOut("ERROR: Too many arguments.\nCommand Usage:\n");
    TutCommandHelpPrint(command);
    return false;
  }
  return true;
}

// ---- connect and disconnect ----

T_OPTION_LIST_NODE default_protocols() {
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup("default_protocols");
  T_OPTION_LIST_NODE list = nullptr;
  // An unknown option and one that cannot be read as a list both give NULL, which expand_link_name
  // hands on as its protocol list.
  if (option == nullptr || !TutOptionGetEnumList(option, &list)) return nullptr;
  return list;
}

// Every completion of a typed link name over default_protocols, as full link names.
std::vector<std::string> expand_link_name(const char *typed) {
  std::vector<std::string> names;
  qs::ErrStateGuard keep;
  TipcLinkNameExpandTraverse(
      typed, qs::srv::kind().logical_name, default_protocols(),
      [](T_IPC_LINK_DRIVER, T_IPC_LINK_EXPAND_DATA data, T_PTR arg) -> T_PTR {
        // Each name is copied into a string of its own. The callers act on the finished list, so
        // no connection is opened or destroyed while the traversal is still running.
        static_cast<std::vector<std::string> *>(arg)->emplace_back(data->expanded_name);
        return nullptr;
      },
      &names);
  return names;
}

void connect_link(const char *typed) {
  // Tries every completion and does not stop at the first success, so one typed name may open
  // several connections. A name without completions prints nothing.
  for (const std::string &name : expand_link_name(typed)) {
    TutOut("Attempting to connect to %s\n", name.c_str());
    TutOut(TsrvServerConnect(name.c_str(), T_FALSE) ? "Connect succeeded.\n" : "Connect failed.\n");
  }
}

using qs::srv::cmd::manual_reconnect_flag;

void disconnect_name(const char *typed) {
  // Servers are looked up by their names, and the link name is tried when none has it.
  const std::string name = qs::srv::absolute_subject(typed);
  T_SRV_SERVER server = nullptr;
  {
    qs::ErrStateGuard keep;
    server = TsrvServerLookup(name.c_str());
  }
  if (server != nullptr) {
    // A server can be known by name without a connection of its own. The search ends here in that
    // case too: the text matched a server, so it is not tried as a link name.
    if (server->conn == nullptr) {
      TutOut("disconnect: not directly connected to server <%s>.\n", typed);
      return;
    }
    // The name is printed first because the server must not be used after TsrvServerDestroy.
    TutOut("Disconnecting from %s.\n", server->name);
    TsrvServerDestroy(server, manual_reconnect_flag());
    return;
  }
  for (const std::string &link : expand_link_name(typed)) {
    // Looked up afresh for each link, so a server destroyed in an earlier round is not reached
    // through an old pointer.
    T_SRV_SERVER by_conn = nullptr;
    {
      qs::ErrStateGuard keep;
      by_conn = TsrvServerLookupDirectByConn(link.c_str());
    }
    if (by_conn == nullptr) {
      TutOut("disconnect: server conn <%s> does not exist.\n", link.c_str());
    } else if (by_conn->conn == nullptr) {
      TutOut("disconnect: not directly connected to server conn <%s>.\n", link.c_str());
    } else {
      TutOut("Disconnecting from %s.\n", by_conn->name);
      TsrvServerDestroy(by_conn, manual_reconnect_flag());
    }
  }
}

// ---- examine ----

T_PTR print_project_tf(T_PTR /*key*/, T_PTR value, T_PTR arg) {
  TsrvDumpOut("%s", kSeparator);
  // The traversal passes one plain pointer, so examine_projects sends the print function through
  // arg. The cast here must name the same function type as the one given there.
  reinterpret_cast<qs::srv::cmd::ProjectPrint>(arg)(static_cast<T_SRV_PROJECT>(value), TsrvDumpOut);
  return nullptr;
}

T_INT4 project_count() { return TsrvProjectTable != nullptr ? TutHashGetSize(TsrvProjectTable) : 0; }

// With a NULL project_name the client is looked up by its name alone. A project that was named but
// does not exist ends the command instead of falling back to that wider search.
void examine_client(const char *project_name, const char *name) {
  qs::ErrStateGuard keep;
  T_SRV_PROJECT project = nullptr;
  if (project_name != nullptr) {
    project = TsrvProjectLookup(project_name);
    if (project == nullptr) {
      TutOut("ERROR: Project <%s> does not exist\n", project_name);
      return;
    }
  }
  T_SRV_CLIENT client = TsrvClientLookup(project, name);
  if (client == nullptr) {
    // The line is left open on purpose: the branch below ends it with the project's name or with a
    // full stop.
    TutOut("ERROR: Client <%s> does not exist", name);
    if (project != nullptr)
      TutOut(" in project <%s>\n", project->name);
    else
      TutOut(".\n");
    return;
  }
  TsrvClientPrint(client, TsrvDumpOut);
  TsrvDumpView();
}

void examine_conn(const char *name) {
  qs::ErrStateGuard keep;
  T_SRV_CONN sconn = TsrvConnLookup(name);
  // The full link name takes precedence: the short name is tried only when no listening connection
  // matches the text as a full name.
  if (sconn == nullptr) sconn = TsrvConnLookupByShortName(name);
  if (sconn == nullptr) {
    TutOut("ERROR: Conn <%s> does not exist\n", name);
    return;
  }
  TsrvConnPrint(sconn, TsrvDumpOut);
  TsrvDumpView();
}

// A table's count line ("<kind> <what> (<n> entries).\n"), then each record after the
// separator.
template <typename Record>
void print_records(const char *what, T_PTR_ARY table, T_BOOL (*print)(Record, T_OUT_FUNC)) {
  // The count is cast to long because a variadic call does not convert its arguments to what %ld
  // expects. A NULL table prints 0 entries and no records.
  TsrvDumpOut("%s %s (%ld entries).\n", qs::srv::kind().name, what, static_cast<long>(count(table)));
  for (T_INT4 i = 0; i < count(table); ++i) {
    TsrvDumpOut("%s", kSeparator);
    print(static_cast<Record>(T_GPA_ITEM(table, i)), TsrvDumpOut);
  }
}

template <typename Record>
void examine_records(const char *what, T_PTR_ARY table, T_BOOL (*print)(Record, T_OUT_FUNC)) {
  print_records(what, table, print);
  TsrvDumpView();
}

// Writes both tables before one TsrvDumpView, so the operator sees them together. Two calls of
// examine_records would show and remove the dump after the first table.
void examine_servers() {
  print_records("direct server table", TsrvDirectServerTable, TsrvServerPrint);
  print_records("indirect server table", TsrvIndirectServerTable, TsrvServerPrint);
  TsrvDumpView();
}

// examine debug and files show a file in the editor: only at the operator's prompt.  Elsewhere
// (a control message) the server would wait on an editor without a terminal.
void examine_in_editor(bool debug) {
  if (!TsrvCmdModeFlag) {
    TsrvVerbose("examine %s shows a file only in command mode.\n", debug ? "debug" : "files");
    return;
  }
  if (debug) {
    const char *name = TutDebugFileName();
    if (name != nullptr) TutEditFile(name, 1);
  } else {
    TutFileExamine();
  }
}

// ---- run ----

void run_passes(T_REAL8 number) {
  // The cast drops the fraction, so a number that changes by it is refused: 2.5 becomes 2 and is
  // an error, 3.0 stays 3 and runs three passes. -2 gets through as an integer, and the loop below
  // then runs nothing.
  if (static_cast<T_REAL8>(static_cast<long long>(number)) != number) {
    TutOut("ERROR: Number of selects (was %s) must be an integer.\n", TutRealToStr(number));
    return;
  }
  for (long long i = 0; i < static_cast<long long>(number); ++i) {
    TsrvRunOne();
    // Tested after each pass, so the interrupted pass has still run but is not reported. With "run
    // 5" and an interrupt in the second pass, "Ran select." appears once, then the interrupt
    // message, and three passes are dropped. The reset keeps this interrupt from ending the next
    // run as well.
    if (TutInterruptGet() > 0) {
      TutOut("*** Received interrupt from user. ***\n");
      TutInterruptReset();
      return;
    }
    TutOut("Ran select.\n");
  }
}

// A run may come from a control message read during a pass: it runs no pass of its own.
bool run_allowed() {
  if (!TsrvCmdModeFlag) {
    TsrvVerbose("run command invalid when cmd_mode false.\n");
    return false;
  }
  if (qs::srv::run_pass_active()) {
    TsrvVerbose("run command ignored during a pass of the main loop.\n");
    return false;
  }
  return true;
}

}  // namespace

namespace qs::srv::cmd {

// Asked again at every disconnect, so disconnecting one server and disconnecting the whole group
// go by the same setting.
T_INT4 manual_reconnect_flag() { return qs::env_set("RECONNECT_AFTER_MANUAL_DISCONNECT") ? 1 : 0; }

void examine_project(const char *name, ProjectPrint print) {
  qs::ErrStateGuard keep;
  T_SRV_PROJECT project = TsrvProjectLookup(name);
  if (project == nullptr) {
    TutOut("ERROR: Project <%s> does not exist\n", name);
    return;
  }
  print(project, TsrvDumpOut);
  TsrvDumpView();
}

void examine_projects(ProjectPrint print) {
  TsrvDumpOut("%s project table (%ld entries).\n", kind().name, static_cast<long>(project_count()));
  // The header line above is printed even without a table, with 0 entries; only the traversal
  // needs the table to exist.
  if (TsrvProjectTable != nullptr) {
    qs::ErrStateGuard keep;
    TutHashTraverse(TsrvProjectTable, print_project_tf, reinterpret_cast<T_PTR>(print));
  }
  TsrvDumpView();
}

// Compares what without regard to case and reads a further argument only for the words that need
// one. The text of what must outlast those lexer calls, so the caller passes its own buffer and
// not lx->id. The lambda holds only a pointer, so a long jump out of this frame skips no
// destructor. The word "client" is handled by srvCommandParseExamine before it calls this.
void examine(const char *what, T_LEXER lx, ProjectPrint print) {
  auto is = [what](const char *name) { return TutStrCmpi(what, name) == 0; };
  if (is("project") || is("app") || is("application")) {
    TutLexAcceptFileName(lx);
    if (!lx->failed) examine_project(lx->str.str, print);
  } else if (is("projects") || is("apps") || is("applications")) {
    examine_projects(print);
  } else if (is("clients")) {
    examine_records("direct client table", TsrvDirectClientTable, TsrvClientPrint);
  } else if (is("conn")) {
    TutLexAcceptFileName(lx);
    if (!lx->failed) examine_conn(lx->str.str);
  } else if (is("conns")) {
    examine_records("conn table", TsrvConnTable, TsrvConnPrint);
  } else if (is("debug")) {
    examine_in_editor(true);
  } else if (is("files")) {
    examine_in_editor(false);
  } else if (is("globals")) {
    srvCommandPrintGlobals();
  } else if (is("server")) {
    TutLexAcceptFileName(lx);
    if (lx->failed) return;
    T_SRV_SERVER server = nullptr;
    {
      qs::ErrStateGuard keep;
      server = TsrvServerLookup(lx->str.str);
    }
    if (server == nullptr) {
      TutOut("ERROR: Server <%s> does not exist\n", lx->str.str);
    } else {
      TsrvServerPrint(server, TsrvDumpOut);
      TsrvDumpView();
    }
  } else if (is("servers")) {
    examine_servers();
  } else if (is("gmd_clients")) {
    examine_records("gmd client table", TsrvGmdClientTable, TsrvGmdClientPrint);
  } else if (is("warm_clients")) {
    examine_records("warm client table", TsrvWaclTable, TsrvWaclPrint);
  } else {
    TutOut("ERROR: Don't know how to examine <%s>\n", what);
    usage("examine");
  }
}

}  // namespace qs::srv::cmd

extern "C" {

void srvCommandParseSubscribe(T_LEXER lx) {
  // Needed for the branch below, which returns without reaching read_project_and_subject and would
  // otherwise keep a name left by a command that ended early.
  forget_saved_project();
  if (at_end(lx)) {
    print_server_subscriptions();
    return;
  }
  if (!read_project_and_subject(lx, "subscribe")) return;
  server_subscribe(srvSavedProjectName, lx->str.str);
  forget_saved_project();
}

// Has no form without arguments: with nothing typed, the first read in read_project_and_subject
// meets the end of the command and no unsubscribe takes place.
void srvCommandParseUnsubscribe(T_LEXER lx) {
  if (!read_project_and_subject(lx, "unsubscribe")) return;
  server_unsubscribe(srvSavedProjectName, lx->str.str);
  forget_saved_project();
}

void srvCommandParseConnect(T_LEXER lx) {
  if (at_end(lx)) {
    // Only the form without an argument is refused while a direct server exists. "connect" with a
    // link name skips this test, so further connections can be added to the present ones.
    if (count(TsrvDirectServerTable) > 0) {
      TutOut("connect: already connected.\n");
      return;
    }
    TsrvServerGroupCreate(T_FALSE);
    return;
  }
  TutLexAcceptFileName(lx);
  if (lx->failed) return;
  connect_link(lx->str.str);
}

void srvCommandParseDisconnect(T_LEXER lx) {
  if (at_end(lx)) {
    if (count(TsrvDirectServerTable) == 0)
      TutOut("disconnect: not connected.\n");
    else
      TsrvServerGroupDestroy(manual_reconnect_flag());
    return;
  }
  TutLexAcceptFileName(lx);
  if (lx->failed) return;
  disconnect_name(lx->str.str);
}

void srvCommandParseExamine(T_LEXER lx) {
  // One byte more than the longest identifier, for the ending NUL. A plain array needs no cleanup
  // if a later lexer call jumps out, and it keeps the word while lx goes on reading.
  char what[T_LEX_MAX_ID_LEN + 1];
  TutLexAcceptId(lx);
  if (lx->failed) return;
  qs::copy_bounded(what, sizeof what, lx->id);
  auto is = [&what](const char *name) { return TutStrCmpi(what, name) == 0; };
  if (is("client")) {
    TutLexAcceptFileName(lx);
    if (lx->failed) return;
    // What the first argument means depends on whether a second follows. In "examine client c" c
    // is the client; in "examine client p c" p is the project and c the client.
    if (at_end(lx)) {
      examine_client(nullptr, lx->str.str);
      return;
    }
    forget_saved_project();
    // Both arguments arrive in lx->str, so the project name has to be copied before the second
    // read replaces it.
    srvSavedProjectName = TutStrDup(lx->str.str);
    TutLexAcceptFileName(lx);
    if (!lx->failed) examine_client(srvSavedProjectName, lx->str.str);
    forget_saved_project();
  } else {
    qs::srv::cmd::examine(what, lx, TsrvProjectPrint);
  }
}

void srvCommandParseRun(T_LEXER lx) {
  if (at_end(lx)) {
    if (run_allowed()) TsrvRunAll();
    return;
  }
  // A signed number, so that a negative count is read (and runs nothing).
  TutLexAcceptSignedReal(lx);
  if (lx->failed) return;
  // Checked only after the number has been read, so a refused run has still consumed its argument
  // from the command.
  if (run_allowed()) run_passes(lx->num);
}

void TsrvCommandInitForCmd(void) {
  TutCommandCreate("subscribe", srvCommandParseSubscribe);
  TutCommandCreate("unsubscribe", srvCommandParseUnsubscribe);
}

void TsrvCommandInit(void) {
  TutCommandCreate("connect", srvCommandParseConnect);
  TutCommandCreate("disconnect", srvCommandParseDisconnect);
  TutCommandCreate("examine", srvCommandParseExamine);
  TutCommandCreate("run", srvCommandParseRun);
}

// Serves as the output function for the print routines. The flag sends the text to the dump in
// command mode and to the debug output otherwise; TsrvDumpView tests the same flag, so it shows a
// dump only where one was written.
void TsrvDumpOut(T_CONST_STR format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  if (TsrvCmdModeFlag)
    TutDumpOutVa(format, args);
  else
    TutVDebug(format, args);
  va_end(args);
}

void TsrvDumpView(void) {
  if (!TsrvCmdModeFlag) return;
  qs::ErrStateGuard keep;
  TutDumpView();
  // Removed after it has been shown, so the next examine starts with an empty dump.
  TutDumpRemove();
}

// Never returns NULL, so callers may pass the result straight to %s; a missing vertex, server or
// name gives "<NONE>". This server's own vertex is tested first, because its name comes from
// TipcSubjectGetUnique and not from a server record in vertex_id.
T_CONST_STR TsrvGraphGetVertexString(T_GRAPH_VERTEX vertex) {
  if (vertex == nullptr) return "<NONE>";
  if (vertex == TsrvThisVertex) {
    qs::ErrStateGuard keep;
    const char *unique = TipcSubjectGetUnique();
    return unique != nullptr ? unique : "<NONE>";
  }
  const auto server = static_cast<T_SRV_SERVER>(vertex->vertex_id);
  return server != nullptr && server->name != nullptr ? server->name : "<NONE>";
}

T_BOOL TsrvGraphDump(T_GRAPH graph, T_OUT_FUNC out) {
  if (graph == nullptr || out == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  out("   Vertex count = %ld \n", static_cast<long>(graph->vertex_count));
  out("   Vertex add count = %ld \n", static_cast<long>(graph->vertex_add_count));
  out("   Origin vertex  = %s\n", TsrvGraphGetVertexString(graph->origin_vertex));
  for (T_GRAPH_VERTEX v = graph->vertices; v != nullptr; v = v->next) {
    out("Vertex: %s\n", TsrvGraphGetVertexString(v));
    out("  distance = %ld \n", static_cast<long>(v->distance));
    out("  path predecessor: %s\n", TsrvGraphGetVertexString(v->path_predecessor));
    out("  first hop: %s\n", TsrvGraphGetVertexString(v->first_hop_vertex));
    for (T_GRAPH_EDGE e = v->edges; e != nullptr; e = e->next) {
      // This call leaves the line open and the next one ends it with the weight, so nothing may be
      // printed between the two.
      out("  edge: %s to %s ", e->edge_id != nullptr ? static_cast<const char *>(e->edge_id) : "<NONE>",
          TsrvGraphGetVertexString(e->to_vertex));
      out(" wt = %ld \n", static_cast<long>(e->weight));
    }
  }
  return T_TRUE;
}

}  // extern "C"

namespace {

T_PTR print_project_name_tf(T_PTR /*key*/, T_PTR value, T_PTR /*arg*/) {
  TsrvDumpOut("  %s\n", static_cast<T_SRV_PROJECT>(value)->name);
  return nullptr;
}

// The format must contain exactly one %ld, which receives the number of entries. Each entry must
// be a subject whose app is set, since both names are read without a test.
void print_subject_table(const char *format, T_PTR_ARY table) {
  TsrvDumpOut(format, static_cast<long>(count(table)));
  for (T_INT4 i = 0; i < count(table); ++i) {
    auto subject = static_cast<T_SRV_SUBJECT>(T_GPA_ITEM(table, i));
    TsrvDumpOut("  project <%s>, subject <%s>\n", subject->app->name, subject->name);
  }
}

}  // namespace

extern "C" {

void srvCommandPrintGlobals(void) {
  TsrvDumpOut("QSserver global variables.\n\n");
  // Strings that may be unset are replaced before they reach %s, which must not be given NULL.
  TsrvDumpOut("TsrvCmdFileName = <%s>\n", TsrvCmdFileName != nullptr ? TsrvCmdFileName : "");
  TsrvDumpOut("TsrvNoDaemonFlag = %ld\n", static_cast<long>(TsrvNoDaemonFlag));
  TsrvDumpOut("TsrvClientMaxBuffer = %ld\n", static_cast<long>(TsrvClientMaxBuffer));
  TsrvDumpOut("TsrvCmdModeFlag = %ld\n\n", static_cast<long>(TsrvCmdModeFlag));
  TsrvDumpOut("TsrvStopType = %d\n", static_cast<int>(TsrvStopType));
  TsrvDumpOut("TsrvNodeName = <%s>\n", TsrvNodeName != nullptr ? TsrvNodeName : "NONE");
  TsrvDumpOut("TsrvBcastSocketDevice.socket_fd = %ld\n", static_cast<long>(TsrvBcastSocketDevice.socket_fd));
  TsrvDumpOut("TsrvInitConnectDoneFlag = %ld\n", static_cast<long>(TsrvInitConnectDoneFlag));
  TsrvDumpOut("TsrvServerHsn = %ld\n", static_cast<long>(TsrvServerHsn));
  TsrvDumpOut("TsrvClientCount = %ld\n", static_cast<long>(TsrvClientCount));
  TsrvDumpOut("TsrvServerReconnectCount = %ld\n", static_cast<long>(TsrvServerReconnectCount));
  TsrvDumpOut("\n");
  TsrvDumpOut("\nTsrvProjectTable has %ld entries.\n", static_cast<long>(project_count()));
  if (TsrvProjectTable != nullptr) {
    qs::ErrStateGuard keep;
    TutHashTraverse(TsrvProjectTable, print_project_name_tf, nullptr);
  }
  TsrvDumpOut("TsrvDirectClientTable has %ld entries.\n", static_cast<long>(count(TsrvDirectClientTable)));
  for (T_INT4 i = 0; i < count(TsrvDirectClientTable); ++i)
    TsrvDumpOut("  %s\n", static_cast<T_SRV_CLIENT>(T_GPA_ITEM(TsrvDirectClientTable, i))->name);
  TsrvDumpOut("TsrvConnTable has %ld entries.\n", static_cast<long>(count(TsrvConnTable)));
  for (T_INT4 i = 0; i < count(TsrvConnTable); ++i) {
    T_IPC_CONN conn = static_cast<T_SRV_CONN>(T_GPA_ITEM(TsrvConnTable, i))->conn;
    // A connection without a link or a link name prints an empty line, so the number of lines
    // still matches the count printed above.
    TsrvDumpOut("  %s\n", conn != nullptr && conn->link != nullptr && conn->link->name != nullptr ? conn->link->name : "");
  }
  TsrvDumpOut("TsrvDirectServerTable has %ld entries.\n", static_cast<long>(count(TsrvDirectServerTable)));
  TsrvDumpOut("TsrvIndirectServerTable has %ld entries.\n", static_cast<long>(count(TsrvIndirectServerTable)));
  TsrvDumpOut("TsrvServerSendAck has %ld entries.\n", static_cast<long>(deque_count(TsrvServerSendAck)));
  qs::srv::server_table_settle();
  print_subject_table("TsrvServerSubscribeTable has %ld entries.\n", TsrvServerSubscribeTable);
  TsrvDumpOut("TsrvGmdClientTable has %ld entries).\n", static_cast<long>(count(TsrvGmdClientTable)));
  for (T_INT4 i = 0; i < count(TsrvGmdClientTable); ++i)
    TsrvGmdClientPrint(static_cast<T_SRV_GMD_CLIENT>(T_GPA_ITEM(TsrvGmdClientTable, i)), TsrvDumpOut);
  print_subject_table("TsrvGmdSubjectPublishTable has %ld entries).\n", TsrvGmdSubjectPublishTable);
  TsrvDumpOut("TsrvSession\n");
  if (TsrvSession != nullptr) {
    qs::ErrStateGuard keep;
    TipcSessionPrint(TsrvSession, TsrvDumpOut);
  }
  TsrvDumpOut("\nTsrvServerGraph\n");
  if (TsrvServerGraph != nullptr) TsrvGraphDump(TsrvServerGraph, TsrvDumpOut);
  // The one view for the whole listing: the parts above, the session and the graph included, only
  // add to the dump, so the operator gets them as a single text.
  TsrvDumpView();
}

}  // extern "C"
