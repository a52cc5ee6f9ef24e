// The checks made before each command: control messages against enable_control_msgs, and every
// command against the gate of allowed_commands.  Each case runs in a process of its own, since a
// gate, once installed, stays.
#include <fstream>

#include "../internal.h"
#include "qschild.h"
#include "qstest.h"

using qstest::run_in_child;

namespace {

class GateTest : public qstest::QsTest {};

int discard(const char *, va_list) { return 0; }

// Runs the setup as a plain command string without output, then the line with the control flag
// given; the output is that of the line alone.
std::string run_case(const char *setup, bool control, const char *line) {
  auto r = run_in_child([=] {
    TutSetOutputFunc(discard);
    TutCommandParseStr(setup);
    TutSetOutputFunc(vprintf);
    TutCommandParseStrInternal(line, control ? T_TRUE : T_FALSE);
    return 0;
  });
  EXPECT_TRUE(r.exited) << line;
  return r.out;
}

const char kNoMatch[] = "Enable_Control_Msgs no match: disallow command <";

TEST_F(GateTest, ControlMessagesRunOnlyWhatEnableControlMsgsAllows) {
  std::ofstream(path("ctl.cm")) << "sh echo bad\necho in\nsource ctl2.cm\n";
  std::ofstream(path("ctl2.cm")) << "sh echo nested\necho in2\n";
  struct Case {
    const char *setup;
    bool control;
    const char *line;
    std::string out;
  } cases[] = {
      {"", true, "echo hi", "hi\n"},
      {"", true, "sh echo x", std::string(kNoMatch) + "sh echo x>.\n"},
      // Nothing after a refused command runs.
      {"", true, "echo a; sh x; echo b", "a\n" + std::string(kNoMatch) + "echo a; sh x; echo b>.\n"},
      {"", false, "sh echo x", "x\n"},
      {"setopt enable_control_msgs echo, SH", true, "sh echo x", "x\n"},
      {"setopt enable_control_msgs _all", true, "sh echo x", "x\n"},
      {"unsetopt enable_control_msgs", true, "echo hi", "Enable_Control_Msgs is UNKNOWN: disallow command <echo hi>.\n"},
      {"unsetopt enable_control_msgs", false, "echo hi", "hi\n"},
      // An alias expands into commands that are checked like any other.
      {"", true, "ls", std::string(kNoMatch) + "sh ls >.\n"},
      // A sourced file keeps the control origin, nested files too.
      {"setopt enable_control_msgs source, echo", true, "source ctl.cm",
       std::string(kNoMatch) + "sh echo bad>.\nin\n" + kNoMatch + "sh echo nested>.\nin2\n"},
      {"setopt enable_control_msgs source, echo", false, "source ctl.cm", "bad\nin\nnested\nin2\n"},
      // Commands that decide what control messages may do, or that write files, must be named.
      {"setopt enable_control_msgs _all", true, "_debug_set x.dbg", std::string(kNoMatch) + "_debug_set x.dbg>.\n"},
      {"setopt enable_control_msgs _all, _debug_set", true, "_debug_set x.dbg; echo ok", "ok\n"},
      {"setopt enable_control_msgs _all", true, "setopt prompt x; echo ok", "ok\n"},
      {"setopt enable_control_msgs _all", true, "setopt editor ed; echo after",
       "setopt: a control message may set option <editor> only when enable_control_msgs names setopt.\nafter\n"},
      {"setopt enable_control_msgs _all", true, "setopt log_in_data x.log",
       "setopt: a control message may set option <log_in_data> only when enable_control_msgs names setopt.\n"},
      {"setopt enable_control_msgs _all", true, "setopt Enable_Control_Msgs _all, sh",
       "setopt: a control message may set option <enable_control_msgs> only when enable_control_msgs names "
       "setopt.\n"},
      {"setopt enable_control_msgs _all", true, "setopt allowed_commands echo",
       "setopt: a control message may set option <allowed_commands> only when enable_control_msgs names setopt.\n"},
      {"setopt enable_control_msgs _all", true, "setopt trusted_control_senders /p/x",
       "setopt: a control message may set option <trusted_control_senders> only when enable_control_msgs names "
       "setopt.\n"},
      {"setopt enable_control_msgs setopt, echo", true, "setopt editor ed; setopt editor", "editor \"ed\"\n"},
      // Nobody can answer the question for a control message.
      {"", true, "quit", "quit: a control message cannot answer \"Really quit? \": send quit force.\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(run_case(c.setup, c.control, c.line), c.out) << c.setup << " / " << c.line;
}

// A limit to one command narrows what enable_control_msgs allows, for control messages alone,
// aliases and sourced files included, and ends with its scope.
TEST_F(GateTest, ALimitToOneCommandRefusesTheOthers) {
  std::ofstream(path("lim.cm")) << "echo in\n";
  struct Case {
    bool control;
    const char *line;
    std::string out;
  } cases[] = {
      {true, "echo hi; echo again", "hi\nagain\n"},
      {true, "echo a; setopt prompt x; echo b", "a\n" + std::string(kNoMatch) + "echo a; setopt prompt x; echo b>.\n"},
      {true, "ls", std::string(kNoMatch) + "sh ls >.\n"},
      {true, "source lim.cm", std::string(kNoMatch) + "source lim.cm>.\n"},
      {false, "sh echo x", "x\n"},
  };
  for (const auto &c : cases) {
    auto r = run_in_child([&] {
      TutSetOutputFunc(discard);
      TutCommandParseStr("setopt enable_control_msgs _all");
      TutSetOutputFunc(vprintf);
      {
        qs::ControlCommandLimit only_echo("echo");
        TutCommandParseStrInternal(c.line, c.control ? T_TRUE : T_FALSE);
      }
      // Past the scope the option alone decides again.
      TutSetOutputFunc(discard);
      TutCommandParseStrInternal("setopt prompt y", T_TRUE);
      const char *prompt = nullptr;
      return TutOptionGetStr(TutOptionLookup("prompt"), &prompt) && std::string(prompt) == "y" ? 0 : 1;
    });
    EXPECT_TRUE(r.exited) << c.line;
    EXPECT_EQ(r.code, 0) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
}

TEST_F(GateTest, AllowedCommandsBarsTheRest) {
  const char *gate = "setopt allowed_commands echo, quit";
  struct Case {
    const char *setup;
    bool control;
    const char *line;
    const char *out;
  } cases[] = {
      // A barred command ends the string unless nothing of it is left to read.
      {gate, false, "ECHO a; alias x y; echo z", "a\nCommand <alias> has been disable.\n"},
      {gate, false, "stats; echo z", "Command <stats> has been disable.\nz\n"},
      {gate, false, "setopt prompt x; setopt allowed_commands echo; echo z",
       "Cannot set <allowed_commands>: option is currently read only.\nz\n"},
      {gate, false, "unsetopt allowed_commands; echo z", "Command <unsetopt> has been disable.\n"},
      {"setopt allowed_commands echo, unsetopt", false, "unsetopt allowed_commands; echo z",
       "Cannot unset <allowed_commands>: option is currently read only.\nz\n"},
      {"setopt enable_control_msgs _all; setopt allowed_commands echo", true, "sh x; echo z",
       "Command <sh> has been disable.\n"},
      // A list with a name that is no command is refused and leaves every command allowed.
      {"", false, "setopt allowed_commands echo, nosuch; alias q echo r; q",
       "The option <allowed_commands> contains command <nosuch> which is not a valid command.\nr\n"},
      {"", false, "unsetopt allowed_commands; stats now", "WARNING: stats: too many arguments\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(run_case(c.setup, c.control, c.line), c.out) << c.setup << " / " << c.line;
}

TEST_F(GateTest, GateCalls) {
  auto r = run_in_child([] {
    T_OPTION option = TutOptionLookup("allowed_commands");
    if (!TutIsCommandAllowed("anything") || TutIsCommandAllowed(nullptr) || TutErrNumGet() != T_ERR_NULL_PTR)
      return 1;
    if (!TutOptionSetUnknown(option)) return 2;
    T_OPTION_LIST_NODE_STRUCT bad2 = {nullptr, const_cast<char *>("nosuch")};
    T_OPTION_LIST_NODE_STRUCT bad1 = {&bad2, const_cast<char *>("echo")};
    if (TutOptionSetStrList(option, &bad1) || TutErrNumGet() != T_ERR_VAL_INVALID || T_GOPT_KNOWN(option)) return 3;
    if (!TutIsCommandAllowed("sh")) return 4;
    T_OPTION_LIST_NODE_STRUCT good2 = {nullptr, const_cast<char *>("quit")};
    T_OPTION_LIST_NODE_STRUCT good1 = {&good2, const_cast<char *>("echo")};
    if (!TutOptionSetStrList(option, &good1)) return 5;
    T_BOOL read_only = T_FALSE;
    TutOptionGetReadOnly(option, &read_only);
    if (!read_only) return 6;
    if (!TutIsCommandAllowed("SETOPT") || !TutIsCommandAllowed("Echo") || !TutIsCommandAllowed("quit")) return 7;
    if (TutIsCommandAllowed("sh") || TutIsCommandAllowed("unsetopt")) return 8;
    if (TutOptionSetUnknown(option) || TutErrNumGet() != T_ERR_READ_ONLY) return 9;
    if (TutOptionSetStrList(option, &good2) || TutErrNumGet() != T_ERR_READ_ONLY) return 10;
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << r.out;
}

}  // namespace
