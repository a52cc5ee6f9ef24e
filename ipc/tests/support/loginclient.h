// Test support for logins: the login-client program (support/login_client_main.cpp,
// QS_TEST_LOGIN_CLIENT) started on one link of a broker, and its answer to a command.
#pragma once

#include <string>

#include "peer.h"

namespace qstest {

// Starts the login client on `link` (its broker read timeout `timeout` seconds) and waits until
// it is ready.
inline bool start_login_client(PeerProcess &client, const std::string &link, const char *timeout = "20") {
  return client.start({link, timeout}, QS_TEST_LOGIN_CLIENT) && client.wait_line("ready");
}

// The client's answer to a command: its first line that begins with the command's word (the
// session's own texts come on the same output); "" when none came.
inline std::string ask(PeerProcess &client, const std::string &cmd) {
  if (!client.send_line(cmd)) return "";
  const std::string word = cmd.substr(0, cmd.find(' ')) + " ";
  for (;;) {
    std::string line = client.read_line();
    if (line.empty() || line.rfind(word, 0) == 0) return line;
  }
}

}  // namespace qstest
