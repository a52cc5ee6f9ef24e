// The process kind that the server's modules run as: the names they print and use, and the
// operations in which a program built on those modules (the broker) differs from the server.
// One kind per process, chosen before start-up; the server's own is the default.  The
// operations are called where a record is made or handlers are registered, never per message.
// Not a public header.
#pragma once

#include "qsserver.h"

namespace qs::srv {

struct ProcessKind {
  // ---- names ----
  const char *program;       // TutInit's process type and the stem of its command files: "qsserver"
  const char *name;          // in printed texts: "QSserver"
  const char *init_name;     // the start-up's name in its warnings: "TsrvInit"
  const char *plural;        // "QSservers"
  const char *logical_name;  // the logical name of link names' default addresses: "QSserver"
  const char *prompt;        // the option prompt: "SERVER> "
  const char *debug_stem;    // the debug file "<stem>_<node>_<pid>.dbg" in the socket directory: "srv"
  const char *banner;        // with the version name: "ORVENDAL Sendaris QSserver %s\n"
  const char *conn_names_option;          // the links listened on: "conn_names"
  const char *group_names_option;         // the group joined through: "server_names"
  const char *reconnect_interval_option;  // "server_reconnect_interval"
  const char *remote_program;             // started through qsrsh on another node: "qsremsrv"
  // The handlers of the older group's unique-name check in their warnings and traces, and the
  // check's name in the parse warning: "TsrvCbServerUniqueSubjectCheckCall67",
  // "SRV_UNIQUE_SUBJECT_CHECK_CALL_67", "TsrvCbServerUniqueSubjectCheckResult"; the handler of
  // messages other servers route to clients here: "TsrvCbServerClientRouteMsg".
  const char *unique_check_handler;
  const char *unique_check_type;
  const char *unique_result_handler;
  const char *client_route_handler;
  const char *const *usage;               // the usage lines, NULL-ended
  // The stop switches besides -stop (-stop_all, -stop_clients, -stop_servers).
  bool group_stop_switches;
  // -stop's session: the calls that reach a running process of the kind.
  T_BOOL (*peer_is_running)(void);
  T_BOOL (*peer_create)(T_IPC_SRV_CONN_STATUS status);
  T_BOOL (*peer_stop)(T_INT4 stop_type);
  T_BOOL (*peer_destroy)(T_IPC_SRV_CONN_STATUS status);

  // ---- operations ----
  void (*create_new_options)(void);
  T_BOOL (*init_mt)(void);
  // After the command files were read, before the command line's settings run (NULL: none).
  void (*after_command_files)(void);
  // Joins the group (at start-up: first TRUE; then at every reconnect due).
  void (*group_create)(T_BOOL first);
  // Subjects (NULL: the server's own).  Another kind keeps its subjects in a form of its own:
  // the server's functions TsrvSubjectCreate, TsrvSubjectDestroy, TsrvSubjectClientSetSubscribe,
  // TsrvSubjectServerSetSubscribe and TsrvServerSubjectSetSubscribe hand over to these.
  T_SRV_SUBJECT (*subject_create)(T_SRV_PROJECT project, T_CONST_STR name);
  T_BOOL (*subject_destroy)(T_SRV_SUBJECT subject);
  T_BOOL (*subject_client_set_subscribe)(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_BOOL on);
  T_BOOL (*subject_server_set_subscribe)(T_SRV_SUBJECT subject, T_SRV_CLIENT client, T_SRV_WACL wacl, T_BOOL on);
  T_BOOL (*server_subject_set_subscribe)(T_CONST_STR server_name, T_CONST_STR project_name, T_CONST_STR subject_name,
                                         T_BOOL on);
  // Guaranteed delivery (NULL: the server's own).  The end of a subject's publishing state
  // (TsrvGmdPublishSubjectDestroy hands over), and the completion of a gmd_srv_init this
  // process sent to other processes of the kind.
  T_BOOL (*gmd_publish_subject_destroy)(T_SRV_SUBJECT subject);
  void (*gmd_init_complete)(T_IPC_MSG init);
  // Registers the operator commands (connect, disconnect, examine, run) after the command files.
  void (*command_init)(void);
  // Monitoring: the priming statuses of a subject subscribe watch (local or relayed), and the
  // answer part of a subject subscribe poll.
  T_BOOL (*mon_prime_subject_subscribe)(T_CONST_STR subject_name, T_IPC_MSG set_watch_msg, T_SRV_PROJECT project,
                                        T_SRV_MON_WATCH local_watch, T_SRV_SERVER_MON_WATCH relayed_watch);
  T_CB_FUNC mon_subject_subscribe_answer;
  // The handlers of a new client's connection.
  T_BOOL (*client_create_all_cb)(T_SRV_CLIENT client);
  // Called when a client's record ends, before its connection closes (NULL: nothing).
  void (*client_destroy)(T_SRV_CLIENT client);
  // Called once a pass of the main loop has handled what it read and written its replies (NULL:
  // nothing): for work of the kind that no message's handling should wait on.
  void (*pass_end)(void);
  // The handlers of a direct server's connection, made when its record becomes direct.
  T_BOOL (*server_create_all_cb)(T_SRV_SERVER server);
  // Whether another process of the kind may join on a listening link (srv_connect_call), and
  // whether clients of the older connect form are accepted.
  bool accepts_servers;
  bool accepts_old_clients;
  // Whether clients' subscriptions carry load-balancing flags (the broker's clients send none).
  bool load_balancing;
  // Whether a client's name is unique among all direct clients whatever their project (the
  // server: within the client's project).
  bool client_names_across_projects;
  // Whether a stop call of a trusted client ends the process whatever it asked for (a request
  // that does not parse counts as type 1, an unknown type is answered and ends it too).
  bool stop_whatever_type;
  // Whether only the older server-to-server message set (-300 to -315) is spoken: every other
  // process of the kind counts as one of a protocol version that knows no later form, whatever
  // version its handshake gave, so that each choice of a form by the peer's version takes the
  // older one.
  bool older_server_messages;
};

// The protocol version by which the forms sent to another process of the kind are chosen: the
// version its handshake gave, or at most the last one before load-balancing flags when the kind
// speaks the older message set only.
T_INT2 server_protocol_version(T_INT4 handshake_version);

// The kind of this process.
const ProcessKind &kind();
// Chooses the kind of this process; called before start-up, once.
void set_kind(const ProcessKind &k);
// The server's kind.
extern const ProcessKind kServerKind;

}  // namespace qs::srv
