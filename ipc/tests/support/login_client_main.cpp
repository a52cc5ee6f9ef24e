// A client of the login layer for end-to-end tests, a process of the test's process group (so
// it shares the group's credentials file): `qsipc_test_login_client BROKER_NAMES [TIMEOUT
// [UNIQUE]]` sets broker_names (never starting a broker), server_read_timeout and (given UNIQUE)
// unique_subject, prints "ready", then
// takes commands on its standard input, one a line, and answers each on one line:
//   loggedin          -> "loggedin 1|0" (TovIsLoggedIn)
//   login USER PASS   -> "login 1|0" (TovLoginCreate)
//   logoff            -> "logoff 1|0" (TovLoginDestroy)
//   user              -> "user NAME" of the login data ("-" when none)
//   verify FILE       -> "verify 1 TEXT" with the first string of the message the first message
//                        of the binary message file FILE wraps (TovMsgVerifyAuthentication), or
//                        "verify 0 ERRNUM"
//   stop TYPE         -> "stop TEXT": a server_stop_call holding the int4 TYPE ("bad": a string
//                        instead) and the text of the broker's answer without its closing
//                        newline ("stop -" when none came)
//   run SECONDS       -> "run 1|0" (TipcBrkMainLoop): what the broker sends is processed, a
//                        control "quit force" included, which ends the process
//   quit              exits 0
// It exits 2 on a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "login/login_internal.h"
#include "qsipc.h"

namespace {

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Verifies the authentication message of the file.
std::string verify(const std::string &file) {
  T_IPC_MSG_FILE mf = TipcMsgFileCreate(file.c_str(), T_IPC_MSG_FILE_CREATE_READ);
  T_IPC_MSG auth = nullptr;
  const bool read = mf != nullptr && TipcMsgFileRead(mf, &auth);
  if (mf != nullptr) TipcMsgFileDestroy(mf);
  if (!read) return "verify 0 " + std::to_string(TutErrNumGet());
  TutErrNumSet(0);
  T_IPC_MSG plain = TovMsgVerifyAuthentication(auth);
  const T_INT4 err = TutErrNumGet();
  TipcMsgDestroy(auth);
  if (plain == nullptr) return "verify 0 " + std::to_string(err);
  T_STR text = nullptr;
  TipcMsgSetCurrent(plain, 0);
  const std::string out = TipcMsgNextStr(plain, &text) && text != nullptr ? text : "-";
  TipcMsgDestroy(plain);
  return "verify 1 " + out;
}

// Sends a stop call of the type given (or an unreadable one) and waits for the answer's text.
std::string stop(std::istream &in) {
  std::string type;
  in >> type;
  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(T_MT_SERVER_STOP_CALL));
  TipcMsgSetDest(call, "_broker");
  if (type == "bad") TipcMsgAppendStr(call, "bad");
  else TipcMsgAppendInt4(call, std::atoi(type.c_str()));
  const bool sent = TipcBrkMsgSend(call, T_TRUE) && TipcBrkFlush();
  TipcMsgDestroy(call);
  if (!sent) return "-";
  T_IPC_MSG reply = TipcBrkMsgSearchType(20.0, TipcMtLookupByNum(T_MT_SERVER_STOP_RESULT));
  if (reply == nullptr) return "-";
  T_STR text = nullptr;
  TipcMsgSetCurrent(reply, 0);
  std::string out = TipcMsgNextStr(reply, &text) && text != nullptr ? text : "-";
  TipcMsgDestroy(reply);
  // One line: a refusal's text ends with a newline.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: qsipc_test_login_client BROKER_NAMES [TIMEOUT [UNIQUE]]\n");
    return 2;
  }
  TutInit("qsipc_test_login_client");
  TutCommandParseStr((std::string("setopt broker_names start_never:") + argv[1]).c_str());
  TutCommandParseStr((std::string("setopt server_read_timeout ") + (argc >= 3 ? argv[2] : "20")).c_str());
  if (argc == 4) TutOptionSetStr(TutOptionLookup("unique_subject"), argv[3]);
  TutCommandParseStr("setopt server_start_delay 0");
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "loggedin") {
      say(std::string("loggedin ") + (TovIsLoggedIn() ? "1" : "0"));
    } else if (cmd == "login") {
      // The password is the rest of the line.
      std::string user, pass;
      in >> user;
      std::getline(in >> std::ws, pass);
      say(std::string("login ") + (TovLoginCreate(user.c_str(), pass.c_str(), nullptr, nullptr) ? "1" : "0"));
    } else if (cmd == "logoff") {
      say(std::string("logoff ") + (TovLoginDestroy() ? "1" : "0"));
    } else if (cmd == "user") {
      const auto &d = qs::ipc::login::login_data();
      say("user " + (d.has_user ? d.user : std::string("-")));
    } else if (cmd == "verify") {
      std::string file;
      in >> file;
      say(verify(file));
    } else if (cmd == "stop") {
      say("stop " + stop(in));
    } else if (cmd == "run") {
      double seconds = 0.0;
      in >> seconds;
      say(std::string("run ") + (TipcBrkMainLoop(seconds) ? "1" : "0"));
    } else if (cmd == "quit") {
      return 0;
    } else {
      say("unknown " + cmd);
    }
  }
  return 0;
}
