// Finding, starting and connecting to a session's peer (a server or a broker): the rounds over
// the session's names with their start prefixes, completing a name over the protocols, starting
// the peer program, the connect_call exchange, the order of names after `_random`, the check
// whether a peer runs, and the exit handler that closes the peer link.
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "conn_io.h"
#include "conn_record.h"
#include "srvfind_internal.h"

namespace {

using qs::ipc::srv::Session;

// kNone and kAlways lead to the same behaviour in conn_create_new, which tests just for kNever and
// kOnDemand; an entry without a prefix is therefore started as readily as one marked start_always.
enum class StartPrefix { kNone, kAlways, kNever, kOnDemand };

// Splits a server_names entry into its start prefix and the name after it.
StartPrefix split_prefix(const char *entry, std::string *rest) {
  // Only the text before the first colon is compared, since link names contain colons themselves.
  // "start_never:tcp:node1" gives kNever and "tcp:node1"; "tcp:node1" has the head "tcp", which
  // matches no prefix, so the entry is kept whole.
  const char *colon = std::strchr(entry, ':');
  if (colon != nullptr) {
    std::string head(entry, static_cast<size_t>(colon - entry));
    StartPrefix prefix = StartPrefix::kNone;
    if (TutStrCmpi(head.c_str(), "start_always") == 0) prefix = StartPrefix::kAlways;
    if (TutStrCmpi(head.c_str(), "start_never") == 0) prefix = StartPrefix::kNever;
    if (TutStrCmpi(head.c_str(), "start_on_demand") == 0) prefix = StartPrefix::kOnDemand;
    if (prefix != StartPrefix::kNone) {
      *rest = colon + 1;
      return prefix;
    }
  }
  *rest = entry;
  return StartPrefix::kNone;
}

// The option's value: the stored list of a list option, or NULL when it has none.
T_OPTION_LIST_NODE option_list(const char *name, bool enumerated) {
  // A missing option is a normal case here, so whatever error number the lookup leaves is undone
  // on return. The list returned is the option's own and callers must not free it.
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup(name);
  T_OPTION_LIST_NODE list = nullptr;
  if (option == nullptr) return nullptr;
  if (enumerated ? !TutOptionGetEnumList(option, &list) : !TutOptionGetStrList(option, &list)) return nullptr;
  return list;
}

// The value of an enumerated option, or dflt when it has none.
std::string option_enum(const char *name, const char *dflt) {
  qs::ErrStateGuard keep;
  T_OPTION option = TutOptionLookup(name);
  const char *value = nullptr;
  if (option == nullptr || !TutOptionGetEnum(option, &value) || value == nullptr) return dflt;
  return value;
}

// The reset to dflt matters because option_num has the address of value and may have written to it
// before reporting something other than kValue.
T_REAL8 option_real(const char *name, T_REAL8 dflt) {
  qs::ErrStateGuard keep;
  T_REAL8 value = dflt;
  if (qs::option_num(name, dflt, &value) != qs::OptionRead::kValue) value = dflt;
  return value;
}

// A connect reply that is not one the exchange can read: warned about, error 505.
T_BOOL bad_connect_reply(Session &s) {
  TutWarning("Bad connect reply from %s.\n", s.traits.logical_name);
  return qs::fail(T_ERR_MSG_CORRUPT, T_FALSE);
}

// Destroys a connection made by the search, keeping the caller's error number.
void conn_discard(T_IPC_CONN conn) {
  qs::ErrStateGuard keep;
  TipcConnDestroy(conn);
}

// Called after each successful connect exchange, so it has to be repeatable: the flag stops a
// second registration, and it stays false when TutAtExit fails, which lets the next exchange try
// again.
void register_exit_handler(Session &s) {
  auto &st = s.st;
  if (st.exit_handler_registered) return;
  qs::ErrStateGuard keep;
  if (TutAtExit(s.traits.finalizer)) st.exit_handler_registered = true;
}

// A connection to the name, with the connect exchange when asked for.  *denied is set when the
// peer refused the client.
T_IPC_CONN try_name(Session &s, const std::string &name, bool with_connect_call, bool *denied) {
  // When no completion of the name connects, *denied is left as the caller set it; it becomes true
  // only through a refusal in the connect exchange. Without that exchange no exit handler is
  // registered either.
  T_IPC_CONN conn = qs::ipc::srv::expand_connect(s, name.c_str());
  if (conn == nullptr || !with_connect_call) return conn;
  // The logs see the connect exchange.
  qs::ipc::srv::log_cb_create(s, conn);
  if (qs::ipc::srv::conn_init(s, conn)) {
    register_exit_handler(s);
    return conn;
  }
  // Read before the connection is destroyed, because this number tells a refusal, which ends the
  // whole search, from other failures, after which the search goes on.
  T_INT4 err = TutErrNumGet();
  conn_discard(conn);
  if (err == T_ERR_SRV_ACCESS_DENIED) *denied = true;
  TutErrNumSet(err);
  return nullptr;
}

// Handed to expand_connect_tf through the traversal's untyped pointer. It lives on the stack of
// expand_connect, so nothing may keep the pointer after the traversal returns.
struct ExpandArg {
  Session *s;
  std::string project;
};

// Discovery is not entered again from the names a discovery answer lists.
thread_local int g_discovery_depth = 0;

// Tries one completion of a name; NULL means this completion gave no connection. For udp_broadcast
// the control path is a loop: broadcast calls expand_connect for each name in an answer, which
// comes back here with a depth of 1, and a further udp_broadcast completion is then turned down.
// The counter is per thread, so discovery in one thread does not block it in another.
T_PTR expand_connect_tf(T_IPC_LINK_DRIVER driver, T_IPC_LINK_EXPAND_DATA data, T_PTR arg) {
  auto *expand = static_cast<ExpandArg *>(arg);
  const char *peer = expand->s->traits.logical_name;
  if (TutStrCmpi(driver->name, "udp_broadcast") == 0) {
    if (g_discovery_depth > 0) return nullptr;
    ++g_discovery_depth;
    T_IPC_CONN conn = qs::ipc::srv::broadcast(*expand->s, data->expanded_name);
    --g_discovery_depth;
    return conn;
  }
  TutOut("Connecting to project <%s> on <%s> %s.\n", expand->project.c_str(), data->name, peer);
  TutOut("Using %s protocol.\n", driver->name);
  T_IPC_CONN conn = TipcConnCreateClient(data->expanded_name);
  if (conn == nullptr) TutOut("Could not connect to <%s> %s.\n", data->name, peer);
  return conn;
}

// Picks the node for an automatic start. Discovery names no single server, so it is passed over. A
// driver whose network_flag is not 1 reaches just this machine, so its completion counts only if
// it names this node; otherwise a start would be aimed at a host the link cannot reach.
T_PTR node_name_tf(T_IPC_LINK_DRIVER driver, T_IPC_LINK_EXPAND_DATA data, T_PTR) {
  if (TutStrCmpi(driver->name, "udp_broadcast") == 0) return nullptr;
  qs::ipc::LinkNameParts parts;
  if (!qs::ipc::split_link_name(data->expanded_name, &parts)) return nullptr;
  if (driver->network_flag != 1) {
    T_STRING here;
    if (TutStrCmpi(parts.node.c_str(), TutGetNodeName(here)) != 0) return nullptr;
  }
  // parts ends with this call, so the node is returned as a new string, which conn_create_new
  // releases with T_FREE.
  return TutStrDup(parts.node.c_str());
}

// Frees a list made by the ordering of names at the end of a scope.
struct NameListHold {
  T_OPTION_LIST_NODE list = nullptr;
  // An empty hold is fine: the free loop does nothing for NULL.
  ~NameListHold() { TipcSrvServerNamesFree(list); }
};

// The cast to unsigned char is needed because isalnum has undefined behaviour for negative values,
// which a plain char can hold for bytes above 127.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// A new list of nodes referring to the strings of `order`.
T_OPTION_LIST_NODE copy_list(const std::vector<T_OPTION_LIST_NODE> &order) {
  // tail points at the link to fill next, first head and then the next field of the latest node,
  // so the order is kept without a special case for the first node. An empty vector gives NULL.
  T_OPTION_LIST_NODE head = nullptr;
  T_OPTION_LIST_NODE *tail = &head;
  for (T_OPTION_LIST_NODE node : order) {
    auto *copy = static_cast<T_OPTION_LIST_NODE>(T_CALLOC(sizeof(T_OPTION_LIST_NODE_STRUCT), "server names node"));
    // The string is shared, not copied: the copied list must not outlive the list it was made
    // from, and freeing it must release the nodes alone.
    copy->string = node->string;
    *tail = copy;
    tail = &copy->next;
  }
  return head;
}

// A random number below n from the system's cryptographic generator (0 when it has none), so
// that the choice of peer neither repeats the process's own random sequence nor reseeds it.
size_t csprng_below(size_t n) {
  uint64_t r = 0;
  // With fewer than two choices nothing is drawn. A result of 0 makes order_names skip the
  // rotation, so a failing generator leaves the names in their configured order.
  if (n < 2 || RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1) return 0;
  return static_cast<size_t>(r % n);
}

}  // namespace

namespace qs::ipc::srv {

// The value becomes the argument after "-node", where a leading '-' could be taken for another
// option. Empty and NULL are refused; start accepts a NULL node by not calling this check.
bool node_name_valid(const char *node) {
  if (node == nullptr || node[0] == '\0' || node[0] == '-') return false;
  size_t n = 0;
  for (const char *p = node; *p != '\0'; ++p, ++n) {
    // n counts the characters already accepted, so a name of 255 characters passes and the 256th
    // character is refused.
    if (!host_char(*p) || n >= 255) return false;
  }
  return true;
}

std::vector<std::string> server_start_argv(const char *command, const char *node, const char *extra_args,
                                           const char *program) {
  std::vector<std::string> argv;
  if (command != nullptr) {
    // The last "sh" becomes $0 of the shell, so "$@" begins with the first word appended below.
    // Without it the shell would take "-node" as $0 and drop it from the arguments. Command "run",
    // node "n1" and extra words "-a  b" give: sh, -c, run "$@", sh, -node, n1, -a, b.
    argv = {"sh", "-c", std::string(command) + " \"$@\"", "sh"};
  } else {
    argv = {program};
  }
  if (node != nullptr) {
    argv.emplace_back("-node");
    argv.emplace_back(node);
  }
  if (extra_args != nullptr) {
    std::string word;
    for (const char *p = extra_args;; ++p) {
      // The ending NUL is handled as a separator too, so that the last word is stored before the
      // loop ends. Runs of blanks yield no empty arguments. Quotes have no meaning here: a quoted
      // phrase with a blank becomes two words.
      if (*p == '\0' || std::isspace(static_cast<unsigned char>(*p)) != 0) {
        if (!word.empty()) argv.push_back(word);
        word.clear();
        if (*p == '\0') break;
      } else {
        word += *p;
      }
    }
  }
  return argv;
}

// ---- the search ------------------------------------------------------------------------------

T_IPC_CONN expand_connect(Session &s, T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  ExpandArg arg{&s, option_enum("project", "quistor")};
  T_OPTION_LIST_NODE protocols = option_list("default_protocols", true);
  return static_cast<T_IPC_CONN>(
      TipcLinkNameExpandTraverse(name, s.traits.logical_name, protocols, expand_connect_tf, &arg));
}

// Goes through the same completions as expand_connect but makes no connection; the result is a new
// string owned by the caller.
T_STR node_name_for(Session &s, T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_STR>(nullptr));
  T_OPTION_LIST_NODE protocols = option_list("default_protocols", true);
  return static_cast<T_STR>(
      TipcLinkNameExpandTraverse(name, s.traits.logical_name, protocols, node_name_tf, nullptr));
}

// Walks the names once per round, and for each name connects, then, where permitted, starts the
// peer and connects again. The first connection ends the search and belongs to the caller; a
// refusal ends it too, without trying further names.
T_IPC_CONN conn_create_new(Session &s, bool with_connect_call, bool allow_start) {
  const char *peer = s.traits.logical_name;
  T_REAL8 tries = option_real("server_start_max_tries", 1.0);
  T_REAL8 delay = option_real("server_start_delay", 1.0);
  // A fraction is cut off, so 2.7 gives 2 rounds and 0.5 gives none; zero, negative values and NaN
  // also give none, and the search then fails without a single attempt. The upper bound is tested
  // first because converting a double beyond the range of int is undefined.
  int rounds = tries >= 2147483647.0 ? 2147483647 : (tries > 0.0 ? static_cast<int>(tries) : 0);
  T_OPTION_LIST_NODE names = option_list(s.traits.names_option, false);
  // Declared outside the block below because names may point into this list during all rounds. The
  // order is drawn once, so each round tries the names in the same order.
  NameListHold random_names;
  if (names != nullptr) {
    qs::ErrStateGuard keep;
    if (order_names(s, names, &random_names.list) && random_names.list != nullptr) names = random_names.list;
  }
  for (int round = 0; round < rounds; ++round) {
    for (T_OPTION_LIST_NODE node = names; node != nullptr; node = node->next) {
      if (node->string == nullptr) continue;
      std::string rest;
      StartPrefix prefix = split_prefix(node->string, &rest);
      bool denied = false;
      T_IPC_CONN conn = try_name(s, rest, with_connect_call, &denied);
      if (conn != nullptr) return conn;
      if (denied) return qs::fail(T_ERR_SRV_ACCESS_DENIED, static_cast<T_IPC_CONN>(nullptr));
      // start_on_demand lets a peer be started from the second round on. With
      // server_start_max_tries at 2, round 0 only connects, and round 1 connects, starts the peer
      // and connects again. With the default of 1 there is no second round, so such an entry is
      // not started at all.
      if (prefix == StartPrefix::kNever || (prefix == StartPrefix::kOnDemand && round == 0) || !allow_start) {
        TutOut("Skipping starting <%s> %s.\n", node->string, peer);
        continue;
      }
      // NULL means that no completion of this name gives a node to start on, so the search moves
      // to the next name.
      T_STR start_node = node_name_for(s, rest.c_str());
      if (start_node == nullptr) continue;
      TutOut("Attempting auto-start of %s.\n", peer);
      {
        qs::ErrStateGuard keep;
        // The result is not examined: the connection attempt that follows decides, since a peer
        // may be reachable even if the start command reported a failure.
        start(s, start_node, nullptr);
      }
      T_FREE(start_node, "server node name");
      conn = try_name(s, rest, with_connect_call, &denied);
      if (conn != nullptr) return conn;
      if (denied) return qs::fail(T_ERR_SRV_ACCESS_DENIED, static_cast<T_IPC_CONN>(nullptr));
    }
    if (delay > 0.0) TutSleep(delay);
  }
  return qs::fail(T_ERR_SRV_NOT_CONNECTED, static_cast<T_IPC_CONN>(nullptr));
}

// ---- the connect exchange ----------------------------------------------------------------------

T_INT2 disconnect_mode_option() {
  // The number goes into the connect call. An unset option and an unknown word both give 0, the
  // same as gmd_failure.
  const std::string mode = option_enum("server_disconnect_mode", "gmd_failure");
  if (TutStrCmpi(mode.c_str(), "warm") == 0) return 1;
  if (TutStrCmpi(mode.c_str(), "gmd_success") == 0) return 2;
  return 0;
}

// Sends the session's identity and subscriptions and judges the reply. It does not destroy conn on
// failure; that is left to the caller, as in try_name. The error number carries the verdict:
// try_name looks for T_ERR_SRV_ACCESS_DENIED there.
T_BOOL conn_init(Session &s, T_IPC_CONN conn) {
  if (conn == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!ensure_init(s)) return T_FALSE;
  const char *peer = s.traits.logical_name;
  std::string project = option_enum("project", "quistor");
  T_STR ident_text = nullptr;
  std::string ident = TipcMonGetIdentStr(&ident_text) && ident_text != nullptr ? ident_text : "<bad ident str>";
  T_INT2 mode = disconnect_mode_option();

  T_STR unique_text = TipcSubjectGetUnique();
  if (unique_text == nullptr) return T_FALSE;
  std::string unique = unique_text;
  // Added before the table is sorted, so that the unique subject is among the names sent in this
  // call.
  subscription_add(s, unique.c_str(), 1);

  std::vector<T_STR> names;
  std::vector<T_INT4> lbs;
  T_INT4 count = 0;
  T_PTR *sorted = nullptr;
  {
    qs::ErrStateGuard keep;
    sorted = TutHashSort(s.st.subscribe_table, &count, nullptr, nullptr);
  }
  for (T_INT4 i = 0; i < count; ++i) {
    auto *entry = static_cast<IpcSrvSubscription *>(sorted[i]);
    // These are the pointers held by the table entries, not copies, so no subscription may be
    // removed until the message has been built.
    names.push_back(entry->name);
    lbs.push_back(entry->lb);
  }

  // A session with load balancing speaks the older form to a peer of protocol 66 or older, and
  // adds the load-balancing words otherwise; one without always sends the names alone.
  const bool lb = s.traits.load_balancing;
  // The boundary is inclusive: version 66 gets the older message without the load-balancing words,
  // version 67 the current one with them.
  const bool old_peer = lb && conn->peer_protocol_version <= 66;
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(old_peer ? T_MT__CONNECT_CALL_66 : T_MT_CONNECT_CALL));
  // The order of the fields is the message layout, and the chain stops at the first append that
  // fails, so a partly filled message is not sent.
  bool built = call != nullptr && TipcMsgAppendStr(call, const_cast<T_STR>(project.c_str())) &&
               TipcMsgAppendStr(call, const_cast<T_STR>(ident.c_str())) && TipcMsgAppendInt2(call, mode) &&
               TipcMsgAppendStrArray(call, names.data(), static_cast<T_INT4>(names.size())) &&
               (old_peer || !lb || TipcMsgAppendInt4Array(call, lbs.data(), static_cast<T_INT4>(lbs.size())));
  if (sorted != nullptr) T_FREE(sorted, "sorted subscriptions");
  if (!built) {
    if (call != nullptr) {
      qs::ErrStateGuard keep;
      TipcMsgDestroy(call);
    }
    return T_FALSE;
  }

  // Each read takes at most one packet header from the link, so that nothing after the reply
  // is read before the session has its callbacks in place.
  T_INT4 read_size = 0;
  TipcConnGetReadSize(conn, &read_size);
  TipcConnSetReadSize(conn, 40);
  T_IPC_MSG reply = qs::ipc::conn_msg_next_rpc(conn, call, option_real("_server_connect_timeout", 30.0),
                                                s.st.after_connect_call, s.st.after_connect_call_arg);
  {
    qs::ErrStateGuard keep;
    // Restored before the reply is looked at, so every outcome, a missing reply included, leaves
    // the connection with its former read size.
    TipcConnSetReadSize(conn, read_size);
    TipcMsgDestroy(call);
  }
  // An error other than a type mismatch, such as a timeout, goes to the caller unchanged.
  if (reply == nullptr) {
    // The next message was something other than the reply: a reply that is no reply.
    if (TutErrNumGet() != T_ERR_TYPE_MISMATCH) return T_FALSE;
    return bad_connect_reply(s);
  }

  T_INT4 status = 0;
  T_STR info = nullptr;
  T_STR prefix = nullptr;
  T_IPC_FT type = T_IPC_FT_INVALID;
  bool well_formed = false;
  {
    qs::ErrStateGuard keep;
    // The field type is checked before the value is read, and a status other than T_TRUE or
    // T_FALSE counts as malformed rather than as a refusal. The distinction matters to the search:
    // a refusal stops it, a malformed reply lets it go on with the next name.
    well_formed = TipcMsgSetCurrent(reply, 0) && TipcMsgNextType(reply, &type) && type == T_IPC_FT_INT4 &&
                  TipcMsgNextInt4(reply, &status) && (status == T_TRUE || status == T_FALSE) &&
                  TipcMsgNextStr(reply, &info) && TipcMsgNextStr(reply, &prefix);
  }
  if (!well_formed) {
    {
      qs::ErrStateGuard keep;
      TipcMsgDestroy(reply);
    }
    return bad_connect_reply(s);
  }

  if (status != T_TRUE) {
    // info and prefix come out of reply and are not copied here, so both branches finish using
    // them before reply is destroyed.
    TutOut("%s denied access.\nMessage: %s", peer, info);
    {
      qs::ErrStateGuard keep;
      TipcMsgDestroy(reply);
      // Takes back the unique subject that was added above for this exchange.
      subscription_remove(s, unique.c_str());
    }
    return qs::fail(T_ERR_SRV_ACCESS_DENIED, T_FALSE);
  }

  TutOut("Message from %s: %s", peer, info);
  std::string have_prefix;
  {
    qs::ErrStateGuard keep;
    // The peer's prefix is taken over only if it is not empty and the process has no value of its
    // own, so a configured prefix is not overridden.
    if (prefix[0] != '\0' && qs::option_str("default_subject_prefix", "", &have_prefix) == qs::OptionRead::kUnknown) {
      if (!s.traits.sets_prefix_option) {
        // The names are completed for this peer; the process's own prefix stays unset.
        subscriptions_prefix(s, prefix);
      } else {
        T_OPTION option = TutOptionLookup("default_subject_prefix");
        T_BOOL read_only = T_FALSE;
        TutOptionGetReadOnly(option, &read_only);
        // A read-only option refuses a new value, so the mark is lifted for the one assignment and
        // put back whether or not it succeeded. The subscriptions follow only when the option was
        // really set, which keeps the two in agreement.
        if (read_only) TutOptionSetReadOnly(option, T_FALSE);
        bool set = TutOptionSetStr(option, prefix) == T_TRUE;
        if (read_only) TutOptionSetReadOnly(option, T_TRUE);
        if (set) subscriptions_prefix(s, prefix);
      }
    }
    TipcMsgDestroy(reply);
  }
  TipcConnSetBlockMode(conn, T_FALSE);
  return T_TRUE;
}

// ---- names, starting and checking ----------------------------------------------------------------

T_BOOL order_names(Session &s, T_OPTION_LIST_NODE names, T_OPTION_LIST_NODE *result_return) {
  // T_TRUE with a NULL result means the list has no marker and the caller should go on using its
  // own list.
  if (names == nullptr || result_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *result_return = nullptr;
  std::vector<T_OPTION_LIST_NODE> order;
  size_t random_at = 0;
  bool found = false;
  for (T_OPTION_LIST_NODE node = names; node != nullptr; node = node->next) {
    if (!found && node->string != nullptr && TutStrCmpi(node->string, "_random") == 0) {
      found = true;
      // The marker itself is left out, so this index is where the names to be mixed begin. For "a
      // b _random c d e" the order is a b c d e, random_at is 2 and n is 3; names before the
      // marker keep their places.
      random_at = order.size();
      continue;
    }
    order.push_back(node);
  }
  if (!found) return T_TRUE;
  const size_t n = order.size() - random_at;
  if (s.traits.name_order == NameOrder::kRotate) {
    // The names after the marker in one of their rotations.
    if (n < 2) {
      TutWarning("Not randomizing server_names. Need at least 2 server names after \"_random\".\n");
    } else if (size_t k = csprng_below(n); k != 0) {
      // In the example above, k = 1 turns c d e into d e c, giving a b d e c.
      std::rotate(order.begin() + static_cast<std::ptrdiff_t>(random_at),
                  order.begin() + static_cast<std::ptrdiff_t>(random_at + k), order.end());
    }
  } else if (n > 1) {
    // The conversion goes through wider and unsigned types so that a time beyond the range of
    // T_INT4 keeps its low 32 bits instead of overflowing.
    TutRandomSeed(static_cast<T_INT4>(static_cast<uint32_t>(static_cast<int64_t>(TutGetWallTime()))));
    // Fisher-Yates over the names after `_random`: every order is possible, the last name's
    // place included.
    for (size_t i = order.size() - 1; i > random_at; --i) {
      // Counts the places from random_at to i, both included. With random_at 2 and i 4 it is 3, so
      // j lies between 2 and 4; j equal to i leaves the name where it is. The cast before the
      // remainder keeps j from falling below random_at.
      size_t left = i - random_at + 1;
      size_t j = random_at + static_cast<size_t>(TutRandom()) % left;
      std::swap(order[i], order[j]);
    }
  }
  *result_return = copy_list(order);
  return T_TRUE;
}

// Runs the start command and waits for it to end within server_start_timeout. Success means that
// the command exited with status 0, not that a connection is possible; conn_create_new finds that
// out by connecting.
T_BOOL start(Session &s, T_CONST_STR node, T_CONST_STR extra_args) {
  const char *peer = s.traits.logical_name;
  if (node != nullptr && !node_name_valid(node)) {
    TutWarning("%sStart: <%s> is not a host name; no %s started.\n", s.traits.call_prefix, node, peer);
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  const char *command = std::getenv(s.traits.start_env);
  if (command != nullptr) TutOut("Using %s <%s>.\n", s.traits.start_env, command);
  std::vector<std::string> args = server_start_argv(command, node, extra_args, s.traits.start_program);
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not be changed or go out of scope before
  // run_timeout returns. The NULL after the last pointer marks the end of the vector.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  T_REAL8 timeout = option_real("server_start_timeout", 30.0);
  int status = 0;
  if (!qs::run_timeout(command != nullptr ? "/bin/sh" : s.traits.start_program, argv.data(), timeout, T_TRUE,
                       &status)) {
    T_INT4 err = TutErrNumGet();
    if (err == T_ERR_TIMEOUT_REACHED) {
      TutOut("Could not start %s within %s seconds.\n", peer, TutRealToStr(timeout));
    } else if (s.traits.start_failed_error_text) {
      // start_failed is itself the format string: with the flag set it must expect a string,
      // without it a long. A session's flag and format have to be changed together.
      TutWarning(s.traits.start_failed, TutErrNumToStr(err));
    } else {
      TutWarning(s.traits.start_failed, static_cast<long>(err));
    }
    return qs::fail(err, T_FALSE);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  return T_TRUE;
}

// A stored connection is taken as proof without contacting the peer. Otherwise a trial connection
// is made without the connect exchange and without starting anything, then destroyed. The trial
// uses the ordinary search, so its rounds and delays apply here as well.
T_BOOL is_running(Session &s) {
  SrvLock lock(s, false);
  if (s.st.conn != nullptr) return T_TRUE;
  T_IPC_CONN conn = conn_create_new(s, false, false);
  if (conn == nullptr) return qs::fail(T_ERR_SRV_NOT_CONNECTED, T_FALSE);
  TipcConnDestroy(conn);
  return T_TRUE;
}

void conn_finalize(Session &s) {
  T_IPC_CONN conn = s.st.conn;
  if (conn == nullptr) return;
  T_IPC_LINK link = nullptr;
  if (!TipcConnGetLink(conn, &link) || link == nullptr) return;
  // The link is detached first, so that the connection object, which stays in place, no longer
  // refers to the link destroyed below.
  TipcConnSetLink(conn, nullptr);
  TipcLinkSetBlockMode(link, T_TRUE);
  TipcLinkDestroy(link);
}

}  // namespace qs::ipc::srv

namespace srv = qs::ipc::srv;

T_IPC_CONN ipcSrvExpandConnect(T_CONST_STR name) { return srv::expand_connect(srv::server(), name); }
T_IPC_CONN ipcBrkExpandConnect(T_CONST_STR name) { return srv::expand_connect(srv::broker(), name); }

T_STR ipcSrvGetNodeName(T_CONST_STR name) { return srv::node_name_for(srv::server(), name); }

T_IPC_CONN ipcSrvConnCreateNew(T_BOOL with_connect_call, T_BOOL allow_start) {
  // Only the exact value T_TRUE switches a flag on; any other nonzero number counts as false.
  return srv::conn_create_new(srv::server(), with_connect_call == T_TRUE, allow_start == T_TRUE);
}

T_BOOL ipcSrvConnCreate(T_BOOL with_connect_call, T_BOOL allow_start) {
  T_IPC_CONN conn = ipcSrvConnCreateNew(with_connect_call, allow_start);
  if (conn == nullptr) return T_FALSE;
  // Reached only with a new connection, so a failed search leaves the stored one as it was.
  srv::state().conn = conn;
  return T_TRUE;
}

T_BOOL ipcSrvConnInit(T_IPC_CONN conn) { return srv::conn_init(srv::server(), conn); }

extern "C" {

T_BOOL TipcSrvRandomizeServerNames(T_OPTION_LIST_NODE names, T_OPTION_LIST_NODE *result_return) {
  return srv::order_names(srv::server(), names, result_return);
}

// Frees the nodes alone, since the strings belong to the list the copy was made from. It must not
// be given an option's own list.
void TipcSrvServerNamesFree(T_OPTION_LIST_NODE list) {
  while (list != nullptr) {
    // Read before the node is freed, as the node may not be touched afterwards.
    T_OPTION_LIST_NODE next = list->next;
    T_FREE(list, "server names node");
    list = next;
  }
}

T_BOOL TipcSrvStart(T_CONST_STR node, T_CONST_STR extra_args) { return srv::start(srv::server(), node, extra_args); }

T_BOOL TipcSrvIsRunning(void) { return srv::is_running(srv::server()); }

}  // extern "C"
