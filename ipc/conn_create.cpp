// Connections made from link names: listening connections, which only accept, and connecting
// ones, which shake hands with their peer at once; accepting yields a connection that has shaken
// hands too.
#include <atomic>
#include <string>

#include "conn_io.h"

namespace {

// Accepted connections of this process, numbered from 1 in the order their links were accepted
// (a failed handshake uses up its number too).
std::atomic<T_INT4> g_accepted{0};

std::string id_file_name(std::string text) {
  TutStrToIdFileName(text.data());
  return text.c_str();
}

// A peer's unique subject as part of a file name, injectively: every byte outside
// [A-Za-z0-9_-] becomes %XX, so "/a.b" and "/a_b" name different files.
std::string escape_subject(const char *subject) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char *p = subject; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string this_node() {
  T_STRING node;
  TutGetNodeName(node);
  return node;
}

T_IPC_CONN conn_on_link(T_IPC_LINK link, const std::string &name, const std::string &gmd_base_name) {
  T_IPC_CONN conn = TipcConnCreate();
  conn->link = link;
  TipcConnSetName(conn, name.c_str());
  TipcConnSetGmdBaseName(conn, gmd_base_name.c_str());
  return conn;
}

// Shakes hands on a new connection; a failure destroys it (and its link): error 500.
T_IPC_CONN shake_hands(T_IPC_CONN conn) {
  if (TipcConnSendInit(conn)) return conn;
  {
    qs::ErrStateGuard keep;
    TipcConnDestroy(conn);
  }
  return qs::fail(T_ERR_CONN_INIT_FAILED, static_cast<T_IPC_CONN>(nullptr));
}

}  // namespace

namespace qs::ipc {

T_IPC_CONN conn_accept_link(T_IPC_CONN server_conn) {
  T_IPC_LINK link = TipcLinkAcceptClient(server_conn->link);
  if (link == nullptr) return nullptr;
  T_INT4 number = g_accepted.fetch_add(1) + 1;
  return conn_on_link(link, std::string(server_conn->name) + ":" + std::to_string(number), server_conn->gmd_base_name);
}

void conn_accept_finish(T_IPC_CONN server_conn, T_IPC_CONN conn) {
  // The peer's unique subject is its own claim: a direct peer that claims another's name gets
  // that peer's files.
  TipcConnSetGmdBaseName(conn, (std::string(server_conn->gmd_base_name) + ":" + escape_subject(conn->unique_subject)).c_str());
  conn_accept_cb_call(server_conn, conn);
}

}  // namespace qs::ipc

extern "C" {

T_IPC_CONN TipcConnCreateServer(T_CONST_STR link_name) {
  if (link_name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  T_IPC_LINK link = TipcLinkCreateServer(link_name);
  if (link == nullptr) return nullptr;
  return conn_on_link(link, std::string("server:") + link_name, id_file_name(link_name));
}

T_IPC_CONN TipcConnCreateClient(T_CONST_STR link_name) {
  if (link_name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  T_IPC_LINK link = TipcLinkCreateClient(link_name);
  if (link == nullptr) return nullptr;
  return shake_hands(conn_on_link(link, std::string("client:") + link_name, id_file_name(link_name)));
}

T_IPC_CONN TipcConnCreateServerLocal(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  return TipcConnCreateServer(("local:" + this_node() + ":" + name).c_str());
}

T_IPC_CONN TipcConnCreateClientLocal(T_CONST_STR name) {
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  return TipcConnCreateClient(("local:" + this_node() + ":" + name).c_str());
}

T_IPC_CONN TipcConnCreateServerTcp(T_INT4 port) {
  if (port < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_CONN>(nullptr));
  return TipcConnCreateServer(("tcp:" + this_node() + ":" + std::to_string(port)).c_str());
}

T_IPC_CONN TipcConnCreateClientTcp(T_CONST_STR node, T_INT4 port) {
  if (node == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  if (port < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, static_cast<T_IPC_CONN>(nullptr));
  return TipcConnCreateClient((std::string("tcp:") + node + ":" + std::to_string(port)).c_str());
}

T_IPC_CONN TipcConnCreateServerDecnet(T_CONST_STR object) {
  if (object == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  return TipcConnCreateServer(("decnet:" + this_node() + ":" + object).c_str());
}

T_IPC_CONN TipcConnCreateClientDecnet(T_CONST_STR node, T_CONST_STR object) {
  if (node == nullptr || object == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  return TipcConnCreateClient((std::string("decnet:") + node + ":" + object).c_str());
}

T_IPC_CONN TipcConnAccept(T_IPC_CONN server_conn) {
  if (server_conn == nullptr) return qs::fail(T_ERR_NULL_PTR, static_cast<T_IPC_CONN>(nullptr));
  if (server_conn->link == nullptr) return qs::fail(T_ERR_TYPE_MISMATCH, static_cast<T_IPC_CONN>(nullptr));
  qs::ipc::MutexHold hold(qs::ipc::read_mutex(server_conn));
  T_IPC_CONN conn = qs::ipc::conn_accept_link(server_conn);
  if (conn == nullptr) return nullptr;
  conn = shake_hands(conn);
  if (conn == nullptr) return nullptr;
  qs::ipc::conn_accept_finish(server_conn, conn);
  return conn;
}

}  // extern "C"
