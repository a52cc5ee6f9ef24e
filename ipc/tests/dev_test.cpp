// The development-interface channel: starting the interface program, the time to wait for the
// interface, the private directory of its socket, and a connect that finds nobody.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "dev/dev_internal.h"
#include "ipctest.h"
#include "devtest.h"
#include "qschild.h"

namespace {

class DevTest : public qstest::IpcTest {};

// The exit status of the program TipcDevFork started last, or -1.
int reap_started() {
  pid_t pid = qs::ipc::dev::forked_child();
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using StartFunc = T_BOOL (*)(T_CONST_STR, T_STR *);

// The program is found on PATH or by its path, gets the caller's arguments with its own name
// first, word by word as given (no shell sees them), and the caller's array stays as it was.
TEST_F(DevTest, TheStartedProgramGetsTheArgumentsWithItsNameFirst) {
  std::string bin_dir = std::filesystem::path(QS_TEST_DEV).parent_path().string();
  std::string old_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (bin_dir + ":" + old_path).c_str(), 1);
  struct Case {
    const char *what;
    StartFunc start;
    std::string program;
  } cases[] = {{"TovDevFork on PATH", TovDevFork, "qsipc_test_dev"},
               {"TovDevFork by path", TovDevFork, QS_TEST_DEV},
               {"TipcDevFork on PATH", TipcDevFork, "qsipc_test_dev"}};
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = path("args" + std::to_string(round++));
    qstest::Argv argv({"caller", "args", file, "two words", "$HOME;echo x>y", ""});
    ASSERT_TRUE(c.start(c.program.c_str(), argv.ptrs.data())) << TutErrStrGet();
    EXPECT_EQ(reap_started(), 0);
    std::vector<std::string> expected = {c.program, "args", file, "two words", "$HOME;echo x>y", ""};
    std::string want;
    for (auto &e : expected) want += e + "\n";
    EXPECT_EQ(qstest::read_file(file), want);
    EXPECT_STREQ(argv.ptrs[0], "caller");
    EXPECT_FALSE(std::filesystem::exists(path("y")));
  }
  setenv("PATH", old_path.c_str(), 1);
}

// A program that cannot run is a failure the caller sees (FALSE, error 1 with the system's
// reason) with the texts of a failed start; nothing is run through a shell.
TEST_F(DevTest, AProgramThatCannotRunIsAFailureWithItsReason) {
  std::string plain = path("plain.txt");  // a file without the right to run it
  { std::ofstream(plain) << "data\n"; }
  chmod(plain.c_str(), 0600);
  std::string script = path("noshell");  // a shell command without an interpreter line
  { std::ofstream(script) << "touch " << path("ran") << "\n"; }
  chmod(script.c_str(), 0700);
  struct Case {
    std::string program;
    int err;
  } cases[] = {{"qs-no-such-program", ENOENT},
               {path("missing/prog"), ENOENT},
               {plain, EACCES},
               {script, ENOEXEC},
               {"qsipc_test_dev;touch " + path("ran"), ENOENT}};
  for (StartFunc start : {TovDevFork, TipcDevFork}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.program + (start == TovDevFork ? " (TovDevFork)" : " (TipcDevFork)"));
      qstest::Argv argv({"caller", "x"});
      qstest::OutputCapture out;
      testing::internal::CaptureStdout();
      T_BOOL started = start(c.program.c_str(), argv.ptrs.data());
      int err = TutErrNumGet(), sys = TutErrNumGetC();
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_FALSE(started);
      EXPECT_EQ(err, T_ERR_C);
      EXPECT_EQ(sys, c.err);
      EXPECT_NE(out.text().find(std::string("execvp: ") + strerrordesc_np(c.err)), std::string::npos) << out.text();
      EXPECT_NE(out.text().find("TipcDevFork: child could not execvp <" + c.program + ">.\nCannot continue.\n"),
                std::string::npos)
          << out.text();
      EXPECT_EQ(printed, start == TovDevFork ? "Could not create child process.\n" : "");
      EXPECT_EQ(qs::ipc::dev::forked_child(), -1);
      EXPECT_STREQ(argv.ptrs[0], "caller");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path("ran")));
  EXPECT_FALSE(TovDevFork(nullptr, nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
}

TEST_F(DevTest, ConnectTimeoutFromTheEnvironment) {
  struct Case {
    const char *value;  // nullptr: unset
    double expected;
    bool warns;
  } cases[] = {{nullptr, 60.0, false}, {"abc", 60.0, true}, {"-1", 60.0, true}, {"0", 0.0, false}, {"2.5", 2.5, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr)
      setenv("T_GDI_CONNECT_TIMEOUT", c.value, 1);
    else
      unsetenv("T_GDI_CONNECT_TIMEOUT");
    qstest::OutputCapture out;
    T_REAL8 t = -5.0;
    ASSERT_TRUE(TipcDevGetConnTimeout(&t));
    EXPECT_DOUBLE_EQ(t, c.expected);
    EXPECT_EQ(out.text().find("used in environment variable T_GDI_CONNECT_TIMEOUT") != std::string::npos, c.warns)
        << out.text();
  }
  unsetenv("T_GDI_CONNECT_TIMEOUT");
  EXPECT_FALSE(TipcDevGetConnTimeout(nullptr));
}

// The listening socket lies in this user's private directory (0700), not the shared one; a
// connect with nobody waiting and no time fails at once; destroying removes the socket file.
TEST_F(DevTest, TheChannelListensInThePrivateDirectory) {
  T_IPC_CONN server = TipcDevServerCreate("TEST", 7);
  ASSERT_NE(server, nullptr) << TutErrStrGet();
  std::string dir = std::string(TutGetSocketDir()) + "/user-" + std::to_string(geteuid());
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lstat((dir + "/TEST_DE_7").c_str(), &st), 0);
  EXPECT_NE(lstat((std::string(TutGetSocketDir()) + "/TEST_DE_7").c_str(), &st), 0);
  EXPECT_FALSE(TipcDevConnect(server, 0.0, T_FALSE));
  EXPECT_EQ(TipcDevGetConn(), nullptr);
  EXPECT_TRUE(TipcDevServerDestroy(server, "TEST", 7));
  EXPECT_NE(lstat((dir + "/TEST_DE_7").c_str(), &st), 0);
}

}  // namespace

namespace {

// Attaches an interface the way a runtime process does: the channel's types, the listener, the
// interface program started with the steps (its output is this process's), the connect, the
// listener gone, the callbacks.  Run in a child: the channel's end ends the process.
bool attach_started(const std::vector<std::string> &steps, bool forward, T_PTR quit_func = nullptr) {
  TipcDevInitMonMt();
  T_IPC_CONN server = TipcDevServerCreate("T", getpid());
  if (server == nullptr) return false;
  // The started program finds the socket directory this process uses.
  setenv("QSSOCKETDIR", TutGetSocketDir(), 1);
  std::vector<std::string> args = qstest::interface_args(steps);
  args.insert(args.begin(), "x");
  qstest::Argv argv(args);
  if (!TipcDevFork(QS_TEST_DEV, argv.ptrs.data())) return false;
  T_BOOL connected = TipcDevConnect(server, 20.0, forward ? T_TRUE : T_FALSE);
  TipcDevServerDestroy(server, "T", getpid());
  if (!connected) return false;
  qstest::register_dev_callbacks(quit_func);
  return true;
}

void quit_function() {
  const char text[] = "quit function ran\n";
  if (write(1, text, sizeof text - 1) < 0) _exit(9);
}

// quit without an argument asks the interface and the process goes on; "quit FORCE" (any case)
// announces the end and exits 0, as does _do_quit from the interface after the caller's function;
// another word is refused.  Output of commands reaches the interface, not standard output.
TEST_F(DevTest, QuitAsksTheInterfaceAndTheEndsExitZero) {
  struct Case {
    const char *what;
    const char *last_step;
    const char *expected;  // a line the run must print at its end
  } cases[] = {{"quit FORCE", "typed=quit FORCE", "iface: got _do_quit"},
               {"quit force", "typed=quit force", "iface: got _do_quit"},
               {"_do_quit", "doquit", "quit function ran"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qstest::ChildRun run = qstest::run_in_child([&] {
      // The process takes the steps' messages in order: each runs after the ones before it.
      std::vector<std::string> steps = {"typed=quit", "wait=_confirm_quit", "typed=quit later",
                                        "typed=echo still here", c.last_step};
      if (!attach_started(steps, true, reinterpret_cast<T_PTR>(quit_function))) return 5;
      TipcDevMainLoop();
      return 6;
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0) << run.out;
    for (const char *line : {"iface: got _confirm_quit\n", "iface: got _stdout_data|Don't know how to quit <later>\\n\n",
                             "iface: got _stdout_data|still here\\n\n", "iface: got _stdout_data|> \n",
                             "iface: got _stdout_data|echo still here\n", "iface: got _stdout_data|\\n\n",
                             "iface: got _current_state|Waiting For Command\n", "iface: closed\n"})
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    EXPECT_NE(run.out.find(std::string(c.expected) + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(qstest::occurrences(run.out, "iface: got _confirm_quit"), 1u) << run.out;
    // Nothing went to standard output of the runtime process itself but the quit function.
    EXPECT_EQ(run.out.find("\nstill here\n"), std::string::npos) << run.out;
  }
}

// The interface goes: standard output prints again (the warning arrives there, the text before
// it went to the interface) and the process exits 2.
TEST_F(DevTest, ALostInterfaceRestoresOutputAndExitsTwo) {
  qstest::ChildRun run = qstest::run_in_child([] {
    if (!attach_started({"typed=echo before", "wait=_stdout_data|before\\n", "exit"}, true)) return 5;
    TipcDevMainLoop();
    return 6;
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.code, 2) << run.out;
  EXPECT_NE(run.out.find("iface: got _stdout_data|before\\n\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("WARNING: The Graphical Development Interface process died abnormally.\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("\nbefore\n"), std::string::npos) << run.out;
}

// The interface's side exits 2 with its texts when no runtime process listens.
TEST_F(DevTest, AnInterfaceWithoutItsRuntimeProcessExitsTwo) {
  qstest::ChildRun run = qstest::run_in_child([] {
    TipcDevClientCreate("NOBODY", 3);
    return 0;
  });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.out.find("ERROR: Could not connect to runtime process.\nConnection name was <NOBODY_DE_3>.  Cannot "
                         "continue.\n"),
            std::string::npos)
      << run.out;
}

// The runtime process is this test; the interface is a program the test drives step by step.
class DevChannelTest : public DevTest {
 protected:
  void SetUp() override {
    DevTest::SetUp();
    TipcDevInitMonMt();
    server_ = TipcDevServerCreate("T", getpid());
    ASSERT_NE(server_, nullptr) << TutErrStrGet();
  }
  void TearDown() override {
    qs::ipc::dev::detach();
    if (server_ != nullptr) TipcDevServerDestroy(server_, "T", getpid());
    iface_.proc.stop();
    DevTest::TearDown();
  }
  void attach(bool forward) { iface_.attach(server_, forward); }
  void step(const std::string &s) { iface_.step(s); }
  static void process_next(const char *type) { qstest::DevInterface::process_next(type); }
  std::vector<std::string> lines_until(const std::string &last) { return iface_.lines_until(last); }
  // Reads the channel until n messages are queued (up to 20 s).
  bool queued(T_INT4 n) {
    return qstest::wait_until([&] {
      T_INT4 have = -1;
      TipcConnRead(TipcDevGetConn(), 0.05);
      TipcConnGetNumQueued(TipcDevGetConn(), &have);
      return have == n;
    });
  }
  T_IPC_CONN server_ = nullptr;
  qstest::DevInterface iface_;
};

bool g_internal_flag = false;
int g_flag_runs = 0;
void parse_flag(T_LEXER) {
  g_internal_flag = TipcDevGetInternalCommand() == T_TRUE;
  ++g_flag_runs;
  TutOut("flag %d\n", g_internal_flag ? 1 : 0);
}

// A typed command is echoed after the prompt, recorded and run between the two states; an
// internal one runs with the flag set and no echo; unreadable commands give the warnings.
TEST_F(DevChannelTest, TypedAndInternalCommandsRun) {
  if (TutCommandLookup("devflag") == nullptr) TutCommandCreate("devflag", parse_flag);
  g_flag_runs = 0;
  if (TutOptionLookup("prompt") != nullptr) TutOptionUnset("prompt");
  attach(true);
  step("typed=devflag");
  process_next("_typed_command");
  EXPECT_EQ(lines_until("iface: got _current_state|Waiting For Command"),
            (std::vector<std::string>{"iface: got _current_state|", "iface: got _stdout_data|> ",
                                      "iface: got _stdout_data|devflag", "iface: got _stdout_data|\\n",
                                      "iface: got _stdout_data|flag 0\\n",
                                      "iface: got _current_state|Waiting For Command"}));
  EXPECT_FALSE(TipcDevGetInternalCommand());

  qstest::test_option("prompt", T_OPT_TYPE_STRING);
  ASSERT_TRUE(TutOptionSetStr(TutOptionLookup("prompt"), "qs> "));
  step("typed=devflag");
  process_next("_typed_command");
  std::vector<std::string> second = lines_until("iface: got _current_state|Waiting For Command");
  EXPECT_NE(std::find(second.begin(), second.end(), "iface: got _stdout_data|qs> "), second.end());

  step("internal=devflag");
  process_next("_internal_command");
  EXPECT_EQ(iface_.read_line(), "iface: got _stdout_data|flag 1\\n");
  EXPECT_FALSE(TipcDevGetInternalCommand());
  EXPECT_EQ(g_flag_runs, 3);

  // A command without its text: the warning, nothing runs.
  struct Bad {
    const char *type;
    T_CB_FUNC func;
    const char *warning;
  } bad[] = {{"_typed_command", TipcDevRecvTypedCommand, "TipcDevRecvTypedCommand: could read command from message.\n"},
             {"_internal_command", TipcDevRecvInternalCommand,
              "TipcDevRecvInternalCommand: could read command from message.\n"}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.type);
    T_IPC_MSG empty = TipcMsgCreate(qstest::dev_mt(b.type));
    T_IPC_CONN_MSG_CB_DATA_STRUCT data{};
    data.msg = empty;
    qstest::OutputCapture out;
    b.func(TipcDevGetConn(), reinterpret_cast<T_CB_DATA>(&data), nullptr);
    EXPECT_NE(out.text().find(b.warning), std::string::npos) << out.text();
    TipcMsgDestroy(empty);
  }
  EXPECT_EQ(g_flag_runs, 3);
  TutOptionUnset("prompt");
}

// Time texts on request (none when the call has no time); interrupts counted.
TEST_F(DevChannelTest, TimeTextsAndInterrupts) {
  attach(false);
  char want[256];
  TutTimeToString(90061.5, want);
  step("time=90061.5");
  process_next("_time_to_string_call");
  EXPECT_EQ(iface_.read_line(), std::string("iface: got _time_to_string_result|") + want);
  {
    qstest::OutputCapture out;
    step("badtime");
    process_next("_time_to_string_call");
    EXPECT_NE(out.text().find("TipcDevRecvTimeToStringCall: could not parse message.\n"), std::string::npos);
  }
  EXPECT_EQ(iface_.read_line(), "iface: got _time_to_string_result");
  TutInterruptReset();
  step("interrupt");
  process_next("_interrupt");
  EXPECT_EQ(TutInterruptGet(), 1);
}

// Typed commands stay queued while the other messages are processed; the interrupt check takes
// an interrupt only.
TEST_F(DevChannelTest, TypedCommandsWaitWhileTheOthersAreProcessed) {
  if (TutCommandLookup("devflag") == nullptr) TutCommandCreate("devflag", parse_flag);
  g_flag_runs = 0;
  attach(false);
  TutInterruptReset();
  for (const char *s : {"interrupt", "typed=devflag", "internal=devflag", "interrupt"}) step(s);
  ASSERT_TRUE(queued(4));
  TipcDevInterruptCheck();
  T_INT4 left = -1;
  TipcConnGetNumQueued(TipcDevGetConn(), &left);
  EXPECT_EQ(left, 3);
  EXPECT_EQ(TutInterruptGet(), 1);
  EXPECT_EQ(g_flag_runs, 0);
  TipcDevProcessNonTyped();
  TipcConnGetNumQueued(TipcDevGetConn(), &left);
  ASSERT_EQ(left, 1);
  EXPECT_EQ(TutInterruptGet(), 2);
  EXPECT_EQ(g_flag_runs, 1);
  EXPECT_TRUE(g_internal_flag);
  T_IPC_MSG typed = TipcConnMsgNext(TipcDevGetConn(), 0.0);
  ASSERT_NE(typed, nullptr);
  T_INT4 type = 0;
  TipcMsgGetTypeNum(typed, &type);
  EXPECT_EQ(type, -100);
  TipcMsgDestroy(typed);
  TipcDevInterruptCheck();  // nothing queued: nothing happens
  EXPECT_EQ(TutInterruptGet(), 2);
}

T_PTR cvt_named_test(const char *name, T_TIME_CVTR cvtr, T_PTR arg) {
  return std::strcmp(name, "test_cvt") == 0 ? TipcDevAddOneCvt(name, cvtr, arg) : nullptr;
}

// What the process sends: states, control lines, time-format names, options and their changes,
// whole messages, each arriving as one message; a remote call returns the answer and processes
// what else came; printed text arrives as one piece each, cut at 8191 characters.
TEST_F(DevChannelTest, WhatTheProcessSends) {
  attach(true);
  TipcDevSetStateLoading();
  TipcDevSetStateAcquiring();
  TipcDevSetStateDelaying();
  TipcDevSetState("mine");
  TipcDevSendControl("connect %s %d", "there", 7);
  T_OPTION opt = qstest::test_option("dev_test_option", T_OPT_TYPE_STRING);
  ASSERT_TRUE(TutOptionSetStr(opt, "first"));
  T_OPT_TYPE opt_type = 0;
  TutOptionGetType(opt, &opt_type);
  TipcDevAddOneOption("dev_test_option", opt, nullptr);
  TipcDevPrimeOneOption("dev_test_option", opt, nullptr);
  T_CB change = TutOptionChangeCbCreate(opt, TipcDevSendOneOption, nullptr);
  ASSERT_NE(change, nullptr);
  ASSERT_TRUE(TutOptionSetStr(opt, "second"));
  TutCbDestroy(change);
  TutTimeCvtTraverse(cvt_named_test, nullptr);  // none of that name: nothing sent
  TipcDevAddOneCvt("test_cvt", nullptr, nullptr);
  TipcDevSendInt4(qstest::dev_mt("_var_ready"), 42);
  T_IPC_MSG kept = TipcMsgCreate(qstest::dev_mt("_dg_created"));
  TipcMsgAppendStr(kept, "kept");
  EXPECT_TRUE(TipcDevMsgForward(kept));
  EXPECT_TRUE(TipcDevMsgSend(kept));  // sent again, then destroyed
  TutOut("one %s line\n", "printed");
  std::string longer(9000, 'x');
  TutOut("%s", longer.c_str());
  std::vector<std::string> got = lines_until("iface: got _stdout_data|" + std::string(8191, 'x'));
  got.pop_back();  // the longer text, cut
  EXPECT_EQ(got, (std::vector<std::string>{"iface: got _current_state|Loading Variable Table",
                                           "iface: got _current_state|Acquiring Frame Of Data",
                                           "iface: got _current_state|Delaying Between Frames",
                                           "iface: got _current_state|mine", "iface: got control|connect there 7",
                                           "iface: got _option_name|dev_test_option|" + std::to_string(opt_type),
                                           "iface: got _option_changed|dev_test_option|\"first\"",
                                           "iface: got _option_changed|dev_test_option|\"second\"",
                                           "iface: got _time_format_name|test_cvt", "iface: got _var_ready|42",
                                           "iface: got _dg_created|kept", "iface: got _dg_created|kept",
                                           "iface: got _stdout_data|one printed line\\n"}));

  // The call's answer comes back; a message sent ahead of it is processed on the way.
  step("interrupt");
  TutInterruptReset();
  T_IPC_MSG answer = TipcDevMsgWriteRPC(qstest::dev_mt("_var_info_call"), T_IPC_FT_STR, "v1", 0);
  ASSERT_NE(answer, nullptr) << TutErrStrGet();
  T_INT4 type = 0;
  TipcMsgGetTypeNum(answer, &type);
  EXPECT_EQ(type, -123);
  T_STR text = nullptr;
  TipcMsgSetCurrent(answer, 0);
  ASSERT_TRUE(TipcMsgNextStr(answer, &text));
  EXPECT_STREQ(text, "answer to _var_info_call");
  TipcMsgDestroy(answer);
  EXPECT_EQ(TutInterruptGet(), 1);
  EXPECT_EQ(iface_.read_line(), "iface: got _var_info_call|v1");

  // A call whose result type does not exist is not sent.
  T_IPC_MT lonely = TipcMtLookupByNum(9301);
  if (lonely == nullptr) lonely = TipcMtCreate("dev_test_lonely_call", 9301, "verbose");
  EXPECT_EQ(TipcDevMsgWriteRPC(lonely, T_IPC_FT_STR, "v2", 0), nullptr);
  TipcDevSetState("after");
  EXPECT_EQ(iface_.read_line(), "iface: got _current_state|after");
}

// Without a channel every send fails with error 3 and output goes to standard output.
TEST_F(DevTest, WithoutAChannelSendsFail) {
  TipcDevInitMonMt();
  ASSERT_EQ(TipcDevGetConn(), nullptr);
  EXPECT_FALSE(TipcDevSetConn(nullptr));
  EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  struct Case {
    const char *what;
    std::function<bool()> send;
  } cases[] = {{"null", [] { return TipcDevSendNull(qstest::dev_mt("_interrupt")) == T_TRUE; }},
               {"str", [] { return TipcDevSendStr(qstest::dev_mt("_current_state"), "x") == T_TRUE; }},
               {"int4", [] { return TipcDevSendInt4(qstest::dev_mt("_var_ready"), 1) == T_TRUE; }},
               {"control", [] { return TipcDevSendControl("x") == T_TRUE; }},
               {"rpc", [] { return TipcDevMsgWriteRPC(qstest::dev_mt("_var_info_call"), 0) != nullptr; }},
               {"forward", [] {
                  T_IPC_MSG m = TipcMsgCreate(qstest::dev_mt("_interrupt"));
                  bool sent = TipcDevMsgForward(m) == T_TRUE || TipcDevMsgSend(m) == T_TRUE;
                  TipcMsgDestroy(m);  // kept by the failed sends
                  return sent;
                }}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TutErrNumSet(0);
    EXPECT_FALSE(c.send());
    EXPECT_EQ(TutErrNumGet(), T_ERR_NULL_PTR);
  }
  // A state is kept without a channel.
  EXPECT_TRUE(TipcDevSetState("kept"));
  EXPECT_EQ(TipcDevProcessCbCreate(qstest::dev_mt("_interrupt"), TipcDevRecvInterrupt, nullptr), nullptr);
}

// Only the program this process started is taken as its interface: another process of the
// user that connects first is refused with a warning and the wait goes on.
TEST_F(DevChannelTest, AnotherProcessIsRefusedAsTheStartedInterface) {
  ASSERT_TRUE(iface_.proc.start(qstest::interface_args(), QS_TEST_DEV));
  // Its connection waits on the listener before the started program's.
  ASSERT_TRUE(TipcConnCheck(server_, T_IO_CHECK_READ, 20.0));
  setenv("QSSOCKETDIR", TutGetSocketDir(), 1);
  std::vector<std::string> args = qstest::interface_args({});
  args.insert(args.begin(), "x");
  qstest::Argv argv(args);
  ASSERT_TRUE(TipcDevFork(QS_TEST_DEV, argv.ptrs.data()));
  pid_t started = qs::ipc::dev::forked_child();
  qstest::OutputCapture out;
  ASSERT_TRUE(TipcDevConnect(server_, 20.0, T_FALSE)) << TutErrStrGet();
  EXPECT_NE(out.text().find("Development interface: a connection from process " + std::to_string(iface_.proc.pid()) +
                            " of user " + std::to_string(geteuid()) + " was refused.\n"),
            std::string::npos)
      << out.text();
  T_INT4 uid = -1, pid = -1;
  T_STR addr = nullptr;
  ASSERT_TRUE(TipcConnGetPeerCredentials(TipcDevGetConn(), &uid, &pid, &addr));
  EXPECT_EQ(pid, started);
  // The refused one sees its connection closed.
  EXPECT_TRUE(iface_.proc.wait_line("iface: closed"));
  qs::ipc::dev::detach();
  int status = 0;
  ASSERT_EQ(waitpid(started, &status, 0), started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
