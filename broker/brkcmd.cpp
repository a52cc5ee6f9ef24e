// The broker's operator commands connect, disconnect and examine (typed at the prompt of
// command mode), and the broker's project print, which shows the subject lists it keeps.  The
// broker's subscribe, unsubscribe and run are the server's; the listings go through the
// server's dump output and viewer.
//
// As in the server's commands, the parse functions read their arguments from the
// interpreter's lexer, whose error function leaves by a long jump: their frames hold plain
// values only while they read.
#include "internal.h"
#include "kind.h"
#include "qsbroker.h"

namespace {

using qs::srv::cmd::at_end;

T_INT4 count(T_PTR_ARY ary) { return ary != nullptr ? T_GPA_COUNT(ary) : 0; }

// The subject as the broker keeps it: no route caches, no load-balancing lists; its guaranteed
// delivery lists and its peers only while it has them.
void print_broker_subject(T_SRV_SUBJECT s, T_OUT_FUNC out) {
  using namespace qs::srv::print;
  subject_head(s, out);
  members(out, "    server_subscribe_table\n", s->server_subscribe_table, server_name);
  members(out, "    recv_table\n", s->recv_table, client_name);
  members(out, "    wacl_recv_table\n", s->wacl_recv_table, wacl_name);
  if (s->gmd_recv_table != nullptr) members(out, "    gmd_recv_table\n", s->gmd_recv_table, gmd_client_name);
  if (s->gmd_sender_servers != nullptr)
    members(out, "    gmd_sender_servers\n", s->gmd_sender_servers, server_name);
  if (s->peer_table != nullptr) members(out, "    peer_table\n", s->peer_table, subject_name);
  members(out, "    match_table\n", s->match_table, subject_name);
  subject_callbacks(s, out);
}

void connect_link(const char *name) {
  TutOut("Attempting to connect to %s\n", name);
  TutOut(TsrvServerConnect(name, T_FALSE) ? "Connect succeeded.\n" : "Connect failed.\n");
}

// A broker by its name, else the direct broker one of whose link names it is.
void disconnect_name(const char *name) {
  T_SRV_SERVER server = nullptr;
  {
    qs::ErrStateGuard keep;
    server = TsrvServerLookup(name);
    if (server == nullptr) server = TsrvServerLookupDirectByConn(name);
  }
  if (server == nullptr) {
    TutOut("disconnect: server <%s> does not exist.\n", name);
  } else if (server->conn == nullptr) {
    TutOut("disconnect: not directly connected to server <%s>.\n", name);
  } else {
    TutOut("Disconnecting from %s.\n", server->name);
    TsrvServerDestroy(server, qs::srv::cmd::manual_reconnect_flag());
  }
}

// The direct client of that name, whatever its project.
void examine_client(const char *name) {
  T_SRV_CLIENT client = nullptr;
  {
    qs::ErrStateGuard keep;
    client = TsrvClientLookup(nullptr, name);
  }
  if (client == nullptr) {
    TutOut("ERROR: Client <%s> does not exist\n", name);
    return;
  }
  TsrvClientPrint(client, TsrvDumpOut);
  TsrvDumpView();
}

}  // namespace

extern "C" {

T_BOOL TbrkProjectPrint(T_SRV_PROJECT project, T_OUT_FUNC out) {
  return qs::srv::print::project(project, out, print_broker_subject);
}

void brkCommandParseConnect(T_LEXER lx) {
  if (at_end(lx)) {
    if (count(TsrvDirectServerTable) > 0) {
      TutOut("connect: already connected.\n");
      return;
    }
    qs::srv::kind().group_create(T_FALSE);
    return;
  }
  TutLexAcceptFileName(lx);
  if (lx->failed) return;
  connect_link(lx->str.str);
}

void brkCommandParseDisconnect(T_LEXER lx) {
  if (at_end(lx)) {
    if (count(TsrvDirectServerTable) == 0)
      TutOut("disconnect: not connected.\n");
    else
      TsrvServerGroupDestroy(qs::srv::cmd::manual_reconnect_flag());
    return;
  }
  TutLexAcceptFileName(lx);
  if (lx->failed) return;
  disconnect_name(lx->str.str);
}

void brkCommandParseExamine(T_LEXER lx) {
  char what[T_LEX_MAX_ID_LEN + 1];
  TutLexAcceptId(lx);
  if (lx->failed) return;
  qs::copy_bounded(what, sizeof what, lx->id);
  if (TutStrCmpi(what, "client") == 0) {
    TutLexAcceptFileName(lx);
    if (!lx->failed) examine_client(lx->str.str);
    return;
  }
  qs::srv::cmd::examine(what, lx, TbrkProjectPrint);
}

void TbrkCommandInit(void) {
  TutCommandCreate("connect", brkCommandParseConnect);
  TutCommandCreate("disconnect", brkCommandParseDisconnect);
  TutCommandCreate("examine", brkCommandParseExamine);
  TutCommandCreate("run", srvCommandParseRun);
}

}  // extern "C"
