// Links and link drivers: the driver registry with its default addresses, the link record and
// its generic operations, and the parsing, completion and comparison of link names.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "conn_internal.h"

namespace {

using qs::ipc::LinkNameParts;

// Driver name (case-insensitive, the driver's own copy) -> T_IPC_LINK_DRIVER.
T_HASH_TABLE g_drivers = nullptr;
std::atomic<bool> g_ready{false};
// Read and written with the process mutex held. While it is true, a driver's init function that
// registers its driver comes back into registry() and must not start the building a second time.
bool g_building = false;

// The registry, built with the four socket drivers on first use.  The builder holds the process
// mutex throughout, so another thread sees the registry only once it is complete; the builder's
// own registrations come back here and get the table while it is being filled.
T_HASH_TABLE registry() {
  // This acquire load pairs with the release store below: a thread that sees true also sees the
  // filled table, so later calls skip the mutex.
  if (g_ready.load(std::memory_order_acquire)) return g_drivers;
  qs::ProcessLock lock;
  if (g_drivers == nullptr) g_drivers = TutHashCreateStri(4);
  // Checked again under the mutex, since another thread may have finished the building while this
  // one waited. The relaxed load is enough here because the mutex already orders the two threads.
  if (!g_ready.load(std::memory_order_relaxed) && !g_building) {
    g_building = true;
    TipcLinkDriverLocalInit();
    TipcLinkDriverTcpInit();
    TipcLinkDriverDecnetInit();
    TipcLinkDriverUdpBroadcastInit();
    g_building = false;
    // Set last, after the four registrations. Set earlier, it would let another thread take the
    // fast path and look up a driver that is not there yet.
    g_ready.store(true, std::memory_order_release);
  }
  return g_drivers;
}

// Holds the process mutex for lookups and traversals once thread support is on.
using RegistryReadLock = qs::ipc::MsgLock;

// Copies the view first, because the table wants a NUL-terminated key and a view cut from
// "tcp:hostb:7000" goes on after "tcp". The registry is fetched before the read lock, so the first
// lookup also builds it.
T_IPC_LINK_DRIVER find_driver(std::string_view name) {
  std::string key(name);
  T_HASH_TABLE table = registry();
  RegistryReadLock lock;
  return static_cast<T_IPC_LINK_DRIVER>(qs::hash_find(table, key.data()));
}

// The length is tested first, so that the five-character comparison stays inside the view and
// "_node1" is not taken for the keyword. Case is ignored: "_NODE" counts too.
bool is_node_keyword(std::string_view s) { return s.size() == 5 && TutStrNCmpi(s.data(), "_node", 5) == 0; }

std::string this_node() {
  T_STRING name;
  TutGetNodeName(name);
  return name;
}

// With TRANSLATE_NODE_NAME set, a node that names an environment variable becomes its value.
std::string translate_node(const std::string &node) {
  // The switch counts as set whatever its value is, even an empty one. With it set and a variable
  // alpha holding "beta", node "alpha" becomes "beta"; that result is not looked up again, and a
  // node without a variable stays as it is.
  if (std::getenv("TRANSLATE_NODE_NAME") == nullptr) return node;
  const char *value = std::getenv(node.c_str());
  return value != nullptr ? value : node;
}

// The link owns its copy of the name but borrows the driver, which must therefore outlive it.
// Block mode is set before the driver's create or accept function sees the record.
T_IPC_LINK new_link(const char *name, T_IPC_LINK_DRIVER driver) {
  auto link = static_cast<T_IPC_LINK>(T_CALLOC(sizeof(T_IPC_LINK_STRUCT), "link"));
  link->name = TutStrDup(name);
  link->driver = driver;
  link->block_mode = T_TRUE;
  return link;
}

// Frees just the name and the record. Whatever the driver hung on the link has to be released by
// the driver beforehand, and the driver itself is left alone because other links share it.
void free_link(T_IPC_LINK link) {
  T_FREE(link->name, "link name");
  T_FREE(link, "link");
}

// Parses a full name for the create calls: the three parts (error 7 when one is missing) and
// the registered driver of the first (error 7 when there is none); the node translated.
T_IPC_LINK_DRIVER parse_full_name(const char *name, LinkNameParts *parts) {
  if (!qs::ipc::split_link_name(name, parts)) return qs::fail(T_ERR_VAL_INVALID, nullptr);
  T_IPC_LINK_DRIVER driver = find_driver(parts->driver);
  if (driver == nullptr) return qs::fail(T_ERR_VAL_INVALID, nullptr);
  // Done before the callers test for `_node`, so a variable whose value is "_node" also means this
  // node.
  parts->node = translate_node(parts->node);
  return driver;
}

// Decides how nodes are compared when a server link is made: tcp nodes go through
// TutCompareNodeNames, those of other drivers are compared as text.
bool is_tcp(T_IPC_LINK_DRIVER driver) { return TutStrCmpi(driver->name, "tcp") == 0; }

// Completes `rest` (the name after its driver and colon, or the whole name without a driver)
// for one driver.  false without an error number when the driver has no default for the kind of
// process and the rest gives no address; false with error 7 when the rest ends at its colon.
bool complete_for_driver(T_IPC_LINK_DRIVER driver, std::string_view rest, const char *logical_name,
                         std::string *expanded) {
  T_IPC_LINK_DEFAULT dflt = TipcLinkDefaultLookup(driver, logical_name);
  size_t colon = rest.find(':');
  // This test protects the uses of dflt->value below: both branches that read it run when the rest
  // has no colon, and then a default is known to exist. An empty rest has no colon either.
  if (dflt == nullptr && colon == std::string_view::npos) return false;
  std::string out = driver->name;
  out += ':';
  // With driver tcp and default "6000", an empty rest gives "tcp:", this node's name and ":6000";
  // "hostb" gives "tcp:hostb:6000"; "hostb:7000" gives "tcp:hostb:7000" and needs no default.
  if (rest.empty()) {
    out += this_node();
    out += ':';
    out += dflt->value;
  } else if (colon == std::string_view::npos) {
    out += is_node_keyword(rest) ? this_node() : std::string(rest);
    out += ':';
    out += dflt->value;
  } else {
    if (colon + 1 == rest.size()) return qs::fail(T_ERR_VAL_INVALID, false);
    if (is_node_keyword(rest.substr(0, colon))) {
      out += this_node();
      // The cut starts at the colon itself, so no separator is added here as it is in the branches
      // above.
      out += rest.substr(colon);
    } else {
      out += rest;
    }
  }
  *expanded = std::move(out);
  return true;
}

// Hands the callback the name as the caller wrote it beside the completed one, and whether the
// driver came from the protocol list. The data record and the expanded text live on the callers'
// stacks, so a callback that wants to keep them must copy them.
T_PTR call_expand(T_IPC_LINK_EXPAND_FUNC func, T_IPC_LINK_DRIVER driver, const char *name, std::string *expanded,
                  bool from_protocols, T_PTR arg) {
  T_IPC_LINK_EXPAND_DATA_STRUCT data;
  data.name = const_cast<T_STR>(name);
  data.expanded_name = expanded->data();
  data.from_protocols = from_protocols ? T_TRUE : T_FALSE;
  return func(driver, &data, arg);
}

// A link argument and a buffer for the byte-moving calls: -1 with 3 or 4 when they are bad.
bool io_args_ok(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  if (link == nullptr || buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  if (size < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, false);
  return true;
}

}  // namespace

namespace qs::ipc {

// Colons before a part are skipped as a run, and text after the third part is ignored:
// "tcp::hostb:7000:x" gives tcp, hostb and 7000. "tcp:hostb" fails, because the end of the text is
// reached while looking for the third part.
bool split_link_name(const char *name, LinkNameParts *parts) {
  std::string_view s(name);
  std::string_view tokens[3];
  size_t pos = 0;
  for (auto &token : tokens) {
    while (pos < s.size() && s[pos] == ':') ++pos;
    if (pos == s.size()) return false;
    size_t end = s.find(':', pos);
    if (end == std::string_view::npos) end = s.size();
    token = s.substr(pos, end - pos);
    pos = end;
  }
  // Written once three parts are found, so a failed split leaves the caller's record unchanged.
  parts->driver = tokens[0];
  parts->node = tokens[1];
  parts->address = tokens[2];
  return true;
}

// Unlike the server path, which accepts `_node` as it stands, a client's driver is given the real
// name of this machine to connect to.
T_IPC_LINK_DRIVER client_link_target(const char *name, LinkNameParts *parts) {
  T_IPC_LINK_DRIVER driver = parse_full_name(name, parts);
  if (driver != nullptr && is_node_keyword(parts->node)) parts->node = this_node();
  return driver;
}

// Collects up to `size` bytes, checking the link before each receive. Without a deadline each
// check gets the full timeout, so data arriving in three pieces with a timeout of 2.0 may take
// close to 6 seconds in all. With a deadline the pieces share the time that is left.
T_INT4 link_recv_wait(T_IPC_LINK link, T_PTR buffer, T_INT4 size, T_REAL8 timeout, const qs::Deadline *deadline) {
  auto *bytes = static_cast<char *>(buffer);
  T_INT4 total = 0;
  while (total < size) {
    T_REAL8 wait = timeout;
    // A timeout of -1.0 is a special value that goes to the check as it is, even when a deadline
    // was given.
    if (deadline != nullptr && timeout != -1.0) wait = deadline->remaining() > 0.0 ? deadline->remaining() : 0.0;
    if (!TipcLinkCheck(link, T_IO_CHECK_READ, wait)) break;
    T_INT4 n = TipcLinkRecv(link, bytes + total, size - total);
    if (n <= 0) break;
    total += n;
  }
  // Bytes already taken off the link are reported even when a later check or receive failed, so a
  // caller that needs the full size must compare the count with it. -1 means that nothing was
  // received.
  return total > 0 ? total : -1;
}

}  // namespace qs::ipc

extern "C" {

// ---- the driver registry -------------------------------------------------------------------

T_IPC_LINK_DRIVER TipcLinkDriverCreate(T_CONST_STR name, T_INT4 multiplex_mode, T_INT4 network_flag,
                                       T_IPC_LINK_CREATE_SERVER_FUNC create_server,
                                       T_IPC_LINK_CREATE_CLIENT_FUNC create_client,
                                       T_IPC_LINK_ACCEPT_CLIENT_FUNC accept_client, T_IPC_LINK_DESTROY_FUNC destroy,
                                       T_IPC_LINK_CHECK_FUNC check, T_IPC_LINK_SEND_FUNC send,
                                       T_IPC_LINK_RECV_FUNC recv, T_IPC_LINK_SET_BLOCK_MODE_FUNC set_block_mode,
                                       T_IPC_LINK_GET_MULTIPLEX_SOURCE_FUNC get_multiplex_source, T_PTR reserved1,
                                       T_PTR reserved2) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  if (multiplex_mode < 0 || multiplex_mode > 7 || network_flag < 0 || network_flag > 1) {
    return qs::fail(T_ERR_VAL_INVALID, nullptr);
  }
  // The nine functions are all required because the link calls below go through the driver's
  // pointers without testing them.
  if (create_server == nullptr || create_client == nullptr || accept_client == nullptr || destroy == nullptr ||
      check == nullptr || send == nullptr || recv == nullptr || set_block_mode == nullptr ||
      get_multiplex_source == nullptr) {
    return qs::fail(T_ERR_NULL_PTR, nullptr);
  }
  if (reserved1 != nullptr || reserved2 != nullptr) return qs::fail(T_ERR_VAL_INVALID, nullptr);
  // Held from the lookup to the insertion, so two threads cannot both find a name free and
  // register it. registry() takes the same lock again inside, so it has to be one that a thread
  // can take more than once.
  qs::ProcessLock lock;
  T_HASH_TABLE table = registry();
  if (qs::hash_find(table, const_cast<T_STR>(name)) != nullptr) return qs::fail(T_ERR_ALREADY_EXISTS, nullptr);
  auto driver = static_cast<T_IPC_LINK_DRIVER>(T_CALLOC(sizeof(T_IPC_LINK_DRIVER_STRUCT), "link driver"));
  driver->name = TutStrDup(name);
  driver->multiplex_mode = multiplex_mode;
  driver->network_flag = network_flag;
  driver->create_server = create_server;
  driver->create_client = create_client;
  driver->accept_client = accept_client;
  driver->destroy = destroy;
  driver->check = check;
  driver->send = send;
  driver->recv = recv;
  driver->set_block_mode = set_block_mode;
  driver->get_multiplex_source = get_multiplex_source;
  driver->defaults = TutHashCreateStr(4);
  // The table's key is the driver's own copy of the name, so the entry has to leave the table
  // before that copy is freed.
  TutHashInsert(table, driver->name, driver);
  return driver;
}

T_IPC_LINK_DRIVER TipcLinkDriverLookup(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  return find_driver(name);
}

// Ends the life of the driver, its defaults and the name that TipcLinkDriverGetName gave out.
// Links keep a plain pointer to their driver and call through it even to be destroyed, so they
// must be destroyed first.
T_BOOL TipcLinkDriverDestroy(T_IPC_LINK_DRIVER driver) {
  if (driver == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ProcessLock lock;
  T_HASH_TABLE table = registry();
  // The entry is removed only when it is this very driver, so a different driver registered under
  // the same name stays. It happens before the name, which is the key, is freed.
  if (qs::hash_find(table, driver->name) == driver) TutHashDelete(table, driver->name);
  // The defaults belong to the driver: each one's two strings and its record are freed along with
  // the table.
  TutHashDestroy(
      driver->defaults,
      [](T_PTR, T_PTR value, T_PTR) -> T_PTR {
        auto dflt = static_cast<T_IPC_LINK_DEFAULT>(value);
        T_FREE(dflt->name, "link default name");
        T_FREE(dflt->value, "link default value");
        T_FREE(dflt, "link default");
        return nullptr;
      },
      nullptr);
  T_FREE(driver->name, "link driver name");
  T_FREE(driver, "link driver");
  return T_TRUE;
}

T_PTR TipcLinkDriverTraverse(T_IPC_LINK_DRIVER_TRAV_FUNC func, T_PTR arg) {
  if (func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  T_HASH_TABLE table = registry();
  // With thread support on, the callback runs while the process mutex is held, so other threads'
  // driver lookups wait until the traversal ends.
  RegistryReadLock lock;
  // The function and its argument travel in one record because a lambda passed as a plain function
  // pointer cannot capture them.
  struct Visit {
    T_IPC_LINK_DRIVER_TRAV_FUNC func;
    T_PTR arg;
  } visit{func, arg};
  return TutHashTraverse(
      table,
      [](T_PTR key, T_PTR value, T_PTR v) -> T_PTR {
        auto *p = static_cast<Visit *>(v);
        return p->func(static_cast<T_STR>(key), static_cast<T_IPC_LINK_DRIVER>(value), p->arg);
      },
      &visit);
}

// Gives out the driver's own string, not a copy: the caller must not free it.
T_BOOL TipcLinkDriverGetName(T_IPC_LINK_DRIVER driver, T_STR *name_return) {
  if (driver == nullptr || name_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *name_return = driver->name;
  return T_TRUE;
}

T_BOOL TipcLinkDriverGetMultiplexMode(T_IPC_LINK_DRIVER driver, T_INT4 *mode_return) {
  if (driver == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *mode_return = driver->multiplex_mode;
  return T_TRUE;
}

T_BOOL TipcLinkDriverGetUserProp(T_IPC_LINK_DRIVER driver, T_PTR *prop_return) {
  if (driver == nullptr || prop_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *prop_return = driver->user_prop;
  return T_TRUE;
}

// The pointer is just stored. Destroying the driver does not free what it points to, which stays
// the caller's business.
T_BOOL TipcLinkDriverSetUserProp(T_IPC_LINK_DRIVER driver, T_PTR prop) {
  if (driver == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  driver->user_prop = prop;
  return T_TRUE;
}

// Copies both strings and gives the record to the driver, which frees it when destroyed. An
// existing default is not replaced: a second one under the same logical name fails and the first
// keeps its value.
T_IPC_LINK_DEFAULT TipcLinkDefaultCreate(T_IPC_LINK_DRIVER driver, T_CONST_STR logical_name, T_CONST_STR value) {
  if (driver == nullptr || logical_name == nullptr || value == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  if (qs::hash_find(driver->defaults, const_cast<T_STR>(logical_name)) != nullptr) {
    return qs::fail(T_ERR_ALREADY_EXISTS, nullptr);
  }
  auto dflt = static_cast<T_IPC_LINK_DEFAULT>(T_CALLOC(sizeof(T_IPC_LINK_DEFAULT_STRUCT), "link default"));
  dflt->name = TutStrDup(logical_name);
  dflt->value = TutStrDup(value);
  dflt->driver = driver;
  TutHashInsert(driver->defaults, dflt->name, dflt);
  return dflt;
}

T_IPC_LINK_DEFAULT TipcLinkDefaultLookup(T_IPC_LINK_DRIVER driver, T_CONST_STR logical_name) {
  if (driver == nullptr || logical_name == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  return static_cast<T_IPC_LINK_DEFAULT>(qs::hash_find(driver->defaults, const_cast<T_STR>(logical_name)));
}

// ---- link names ----------------------------------------------------------------------------------

T_PTR TipcLinkNameExpandTraverse(T_CONST_STR name, T_CONST_STR logical_name, T_OPTION_LIST_NODE protocols,
                                 T_IPC_LINK_EXPAND_FUNC func, T_PTR arg) {
  // A name with a colon must begin with a driver. One without a colon is first tried as a driver
  // name, as in "tcp", and otherwise completed for each listed protocol in turn: "hostb" with tcp
  // in the list and a default of "6000" is offered as "tcp:hostb:6000".
  if (name == nullptr || logical_name == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  std::string_view whole(name);
  size_t colon = whole.find(':');
  T_IPC_LINK_DRIVER driver = nullptr;
  std::string_view rest;
  if (colon != std::string_view::npos) {
    driver = find_driver(whole.substr(0, colon));
    // The protocols are not tried in this case: "hostb:7000" is read as a driver called hostb, not
    // as a node with an address.
    if (driver == nullptr) return nullptr;
    rest = whole.substr(colon + 1);
    // "tcp:" is refused although "tcp" alone is accepted and completed from the default.
    if (rest.empty()) return qs::fail(T_ERR_VAL_INVALID, nullptr);
  } else {
    driver = find_driver(whole);
  }
  std::string expanded;
  if (driver != nullptr) {
    if (!complete_for_driver(driver, rest, logical_name, &expanded)) return nullptr;
    T_PTR result = call_expand(func, driver, name, &expanded, false, arg);
    // A null result from the callback means that it did not accept the name, which is reported as
    // the end of the traversal, just as when the protocol list runs out.
    return result != nullptr ? result : qs::fail(T_ERR_END_OF_TRAVERSAL, nullptr);
  }
  if (protocols == nullptr) return qs::fail(T_ERR_VAL_INVALID, nullptr);
  for (T_OPTION_LIST_NODE p = protocols; p != nullptr; p = p->next) {
    // Empty entries and protocols without a registered driver are passed over, so one unknown name
    // in the list does not stop the others from being tried.
    if (p->string == nullptr) continue;
    T_IPC_LINK_DRIVER proto = find_driver(p->string);
    if (proto == nullptr) continue;
    {
      // The guard covers the completion alone. Its scope closes before the callback is called, so
      // error numbers set by the callback are outside it.
      qs::ErrStateGuard keep;
      if (!complete_for_driver(proto, whole, logical_name, &expanded)) continue;
    }
    T_PTR result = call_expand(func, proto, name, &expanded, true, arg);
    // The first protocol whose callback returns something ends the search, so the order of the
    // list is an order of preference.
    if (result != nullptr) return result;
  }
  return qs::fail(T_ERR_END_OF_TRAVERSAL, nullptr);
}

T_BOOL TipcLinkNameCompare(T_CONST_STR name1, T_CONST_STR name2, T_BOOL *same_return) {
  if (name1 == nullptr || name2 == nullptr || same_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  LinkNameParts a, b;
  if (!qs::ipc::split_link_name(name1, &a) || !qs::ipc::split_link_name(name2, &b)) {
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  // Driver and address are compared first, as text without regard to case, so nodes are compared
  // only when they can still matter. Addresses "7000" and "07000" therefore differ.
  bool same = TutStrCmpi(a.driver.c_str(), b.driver.c_str()) == 0 &&
              TutStrCmpi(a.address.c_str(), b.address.c_str()) == 0;
  if (same) {
    if (TutStrCmpi(a.driver.c_str(), "tcp") == 0) {
      T_BOOL hosts_same = T_FALSE;
      // A node comparison that fails counts as different nodes; the call still succeeds, with
      // T_FALSE in *same_return.
      same = TutCompareNodeNames(a.node.c_str(), b.node.c_str(), &hosts_same) && hosts_same;
    } else {
      same = TutStrCmpi(a.node.c_str(), b.node.c_str()) == 0;
    }
  }
  *same_return = same ? T_TRUE : T_FALSE;
  return T_TRUE;
}

// ---- links ----------------------------------------------------------------------------------------

T_IPC_LINK TipcLinkCreateServer(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  LinkNameParts parts;
  T_IPC_LINK_DRIVER driver = parse_full_name(name, &parts);
  if (driver == nullptr) return nullptr;
  // A server link can only be made on this node.  `_node` is taken at its word before any host
  // lookup (it is no host name).
  if (!is_node_keyword(parts.node)) {
    std::string here = this_node();
    bool here_too;
    if (is_tcp(driver)) {
      T_BOOL same = T_FALSE;
      here_too = TutCompareNodeNames(parts.node.c_str(), here.c_str(), &same) && same;
    } else {
      here_too = TutStrCmpi(parts.node.c_str(), here.c_str()) == 0;
    }
    if (!here_too) return qs::fail(T_ERR_VAL_INVALID, nullptr);
  }
  T_IPC_LINK link = new_link(name, driver);
  // The driver gets just the address, the node being known to be this one. On failure its destroy
  // function is not called, so create_server must itself release what it had opened.
  if (!driver->create_server(link, parts.address.c_str())) {
    free_link(link);
    return nullptr;
  }
  return link;
}

T_IPC_LINK TipcLinkCreateClient(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  LinkNameParts parts;
  T_IPC_LINK_DRIVER driver = qs::ipc::client_link_target(name, &parts);
  if (driver == nullptr) return nullptr;
  // The link keeps the name as the caller gave it, while the driver below gets the translated node
  // with `_node` resolved.
  T_IPC_LINK link = new_link(name, driver);
  if (!driver->create_client(link, parts.node.c_str(), parts.address.c_str())) {
    free_link(link);
    return nullptr;
  }
  return link;
}

T_IPC_LINK TipcLinkAcceptClient(T_IPC_LINK listening_link) {
  if (listening_link == nullptr) return qs::fail(T_ERR_NULL_PTR, nullptr);
  // The accepted link takes the listener's name and driver but not its block mode, which starts as
  // T_TRUE.
  T_IPC_LINK link = new_link(listening_link->name, listening_link->driver);
  if (!listening_link->driver->accept_client(listening_link, link)) {
    free_link(link);
    return nullptr;
  }
  return link;
}

T_BOOL TipcLinkDestroy(T_IPC_LINK link) {
  if (link == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The record is freed whatever the driver reports, so the link is gone even when the result is
  // T_FALSE.
  T_BOOL result = link->driver->destroy(link);
  free_link(link);
  return result;
}

T_BOOL TipcLinkCheck(T_IPC_LINK link, T_IO_CHECK_MODE check_mode, T_REAL8 timeout) {
  if (link == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Written as the negation of what is allowed, so that a NaN timeout, for which both comparisons
  // are false, is refused as well.
  if ((check_mode != T_IO_CHECK_READ && check_mode != T_IO_CHECK_WRITE) || !(timeout == -1.0 || timeout >= 0.0)) {
    return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  }
  return link->driver->check(link, check_mode, timeout);
}

T_INT4 TipcLinkSend(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  if (!io_args_ok(link, buffer, size)) return -1;
  // An empty send is a success that does not reach the driver.
  if (size == 0) return 0;
  return link->driver->send(link, buffer, size);
}

T_INT4 TipcLinkRecv(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  if (!io_args_ok(link, buffer, size)) return -1;
  if (size == 0) return 0;
  return link->driver->recv(link, buffer, size);
}

T_INT4 TipcLinkRecvTimeout(T_IPC_LINK link, T_PTR buffer, T_INT4 size, T_REAL8 timeout) {
  if (link == nullptr || buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, -1);
  // Zero is an error here, unlike in TipcLinkRecv: the wait loop would return -1 for it without
  // any error number having been set.
  if (size <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, -1);
  return qs::ipc::link_recv_wait(link, buffer, size, timeout, nullptr);
}

T_INT4 TipcLinkRecvAll(T_IPC_LINK link, T_PTR buffer, T_INT4 size) {
  if (link == nullptr || buffer == nullptr) return qs::fail(T_ERR_NULL_PTR, -1);
  if (size <= 0) return qs::fail(T_ERR_VAL_TOO_SMALL, -1);
  auto *bytes = static_cast<char *>(buffer);
  T_INT4 total = 0;
  while (total < size) {
    // Receives without checking the link first, so whether it waits is up to the driver. With size
    // 10 and pieces of 4 and 3 followed by a 0, the result is 7, not an error.
    T_INT4 n = link->driver->recv(link, bytes + total, size - total);
    if (n <= 0) break;
    total += n;
  }
  return total > 0 ? total : -1;
}

T_BOOL TipcLinkGetBlockMode(T_IPC_LINK link, T_BOOL *mode_return) {
  if (link == nullptr || mode_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *mode_return = link->block_mode;
  return T_TRUE;
}

T_BOOL TipcLinkSetBlockMode(T_IPC_LINK link, T_BOOL mode) {
  if (link == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (mode != T_TRUE && mode != T_FALSE) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The link's block_mode field is not written here. What TipcLinkGetBlockMode reports changes
  // only when the driver's function stores the new mode.
  return link->driver->set_block_mode(link, mode);
}

T_BOOL TipcLinkGetDevice(T_IPC_LINK link, T_PTR *device_return) {
  if (link == nullptr || device_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *device_return = link->device;
  return T_TRUE;
}

T_BOOL TipcLinkSetDevice(T_IPC_LINK link, T_PTR device) {
  // A null device is refused, so this call cannot clear the field, whereas TipcLinkSetUserProp
  // accepts null. The pointer held before is overwritten without being released.
  if (link == nullptr || device == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  link->device = device;
  return T_TRUE;
}

T_BOOL TipcLinkGetDriver(T_IPC_LINK link, T_IPC_LINK_DRIVER *driver_return) {
  if (link == nullptr || driver_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *driver_return = link->driver;
  return T_TRUE;
}

T_BOOL TipcLinkGetUserProp(T_IPC_LINK link, T_PTR *prop_return) {
  if (link == nullptr || prop_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *prop_return = link->user_prop;
  return T_TRUE;
}

T_BOOL TipcLinkSetUserProp(T_IPC_LINK link, T_PTR prop) {
  if (link == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  link->user_prop = prop;
  return T_TRUE;
}

T_BOOL TipcLinkGetMultiplexSource(T_IPC_LINK link, T_INT4 *source_return) {
  if (link == nullptr || source_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  return link->driver->get_multiplex_source(link, source_return);
}

}  // extern "C"
