// The qsmon program's command line: argument vectors to exact output and exit status, the
// graphical mode starting the program named ZEBmon (a stand-in script first on PATH that writes
// its arguments to a file) with this program's arguments, and the command files read under
// QSHOME (the own file given by -command; the old second name qsmonitor).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "monproc.h"
#include "qsipc.h"
#include "qstest.h"

namespace {

using montest::kUsage;

class QsmonProgramTest : public qstest::QsTest {
 protected:
  std::string next_dir() { return dir() + "/run" + std::to_string(++runs_); }

  // A stand-in graphical monitor in <dir>/bin: it writes each argument on a line of
  // <dir>/zebmon.args, then "end".
  std::vector<std::string> fake_zebmon_env() {
    std::filesystem::create_directories(dir() + "/bin");
    std::string script = dir() + "/bin/ZEBmon";
    montest::write_file(script, "#!/bin/sh\n: > '" + args_file() + ".tmp'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                    args_file() + ".tmp'; done\necho end >> '" + args_file() + ".tmp'\nmv '" +
                                    args_file() + ".tmp' '" + args_file() + "'\n");
    chmod(script.c_str(), 0755);
    return {"PATH=" + dir() + "/bin:/usr/bin:/bin", "DISPLAY=:99"};
  }
  std::string args_file() const { return dir() + "/zebmon.args"; }
  // The arguments the stand-in got, once it has written them.
  std::string zebmon_args() {
    std::string text;
    qstest::wait_until([&] {
      text = qstest::read_file(args_file());
      return text.size() >= 4 && text.compare(text.size() - 4, 4, "end\n") == 0;
    });
    return text;
  }

  int runs_ = 0;
};

struct Line {
  std::vector<std::string> args;
  const char *output;
  int status;
};

TEST_F(QsmonProgramTest, ArgumentVectorsGiveTheirExactOutputAndStatus) {
  const std::string not_enough_command = "Not enough arguments (-command needs a <file_name>).\n";
  const std::string not_enough_xrm = "Not enough arguments (-xrm needs a <resourcestring>).\n";
  // A piped run prints no greeting: a run with nothing to do prints nothing.
  const std::string ready;
  const std::vector<std::pair<Line, std::string>> table = {
      {{{"-help"}, nullptr, 2}, kUsage},
      {{{"-runtime", "-help"}, nullptr, 2}, kUsage},
      {{{"-runtime", "-command"}, nullptr, 2}, not_enough_command + kUsage},
      {{{"-runtime", "-xrm"}, nullptr, 2}, not_enough_xrm + kUsage},
      {{{"-runtime", "-verbose"}, nullptr, 2}, std::string("Bad command-line argument: -verbose\n") + kUsage},
      {{{"-RUNTIME", "plain"}, nullptr, 2}, std::string("Bad command-line argument: plain\n") + kUsage},
      {{{"-RUNTIME"}, nullptr, 0}, ready},
      {{{"-dev", "-Runtime"}, nullptr, 0}, ready},
      {{{"-runtime", "-nofork"}, nullptr, 0}, ready},
      {{{"-runtime", "-xrm", "*font: fixed"}, nullptr, 0}, ready},
  };
  for (const auto &[line, expected] : table) {
    SCOPED_TRACE(::testing::PrintToString(line.args));
    montest::Monitor mon(next_dir());
    EXPECT_EQ(mon.run(line.args), line.status);
    EXPECT_EQ(mon.output(), expected);
  }
}

TEST_F(QsmonProgramTest, TheGraphicalModeStartsZebmonWithTheArguments) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{}, "end\n"},
      {{"-xrm", "*font: fixed"}, "-xrm\n*font: fixed\nend\n"},
      {{"-runtime", "-dev"}, "-runtime\n-dev\nend\n"},
      {{"-NOFORK"}, "-NOFORK\nend\n"},
  };
  const std::vector<std::string> env = fake_zebmon_env();
  for (const auto &[args, expected] : table) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::filesystem::remove(args_file());
    montest::Monitor mon(next_dir());
    EXPECT_EQ(mon.run(args, "", env), 0);
    EXPECT_EQ(zebmon_args(), expected);
    EXPECT_EQ(mon.output(), "");
  }
}

TEST_F(QsmonProgramTest, WhatKeepsZebmonFromStartingIsOneLineAndStatusTwo) {
  const std::string tail = "; qsmon -runtime runs the command-line monitor.\n";
  std::vector<std::string> with_zebmon = fake_zebmon_env();
  const std::string path = with_zebmon[0];
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"PATH=" + dir() + "/nothing", "DISPLAY=:99"}, "ZEBmon is not on PATH"},
      {{path, "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "there is no display (DISPLAY is not set)"},
  };
  for (const auto &[env, cause] : table) {
    SCOPED_TRACE(cause);
    std::filesystem::remove(args_file());
    montest::Monitor mon(next_dir());
    EXPECT_EQ(mon.run({}, "", env), 2);
    EXPECT_EQ(mon.output(), "qsmon: cannot start the graphical monitor: " + cause + tail);
    EXPECT_FALSE(std::filesystem::exists(args_file()));
  }
  // A platform named for Qt is a display too.
  std::filesystem::remove(args_file());
  montest::Monitor mon(next_dir());
  EXPECT_EQ(mon.run({}, "", {path, "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}), 0);
  EXPECT_EQ(zebmon_args(), "end\n");
}

TEST_F(QsmonProgramTest, CommandFilesAreReadUnderQshome) {
  {
    // The own file given by -command; the second name's files beside the first name's own.
    montest::Monitor mon(next_dir());
    const std::string qshome = mon.dir() + "/qshome";
    montest::write_file(qshome + "/standard/qsmon.cm", "echo standard qsmon\n");
    montest::write_file(qshome + "/standard/qsmonitor.cm", "echo standard qsmonitor\n");
    montest::write_file(mon.dir() + "/my.cm", "echo own my.cm\n");
    montest::write_file(mon.dir() + "/qsmonitor.cm", "echo own qsmonitor\n");
    EXPECT_EQ(mon.run({"-runtime", "-command", "my.cm"}), 0);
    EXPECT_EQ(mon.output(), "standard qsmon\nWARNING: Both old <" + qshome + "/standard/qsmonitor.cm> and new <" + qshome +
                                "/standard/qsmon.cm> exist: please rename old one.\nown my.cm\n");
  }
  {
    // QSMON.CM is the default name in capitals: the own qsmonitor.cm is still read.
    montest::Monitor mon(next_dir());
    std::filesystem::remove(mon.dir() + "/qsmon.cm");
    montest::write_file(mon.dir() + "/qsmonitor.cm", "echo own qsmonitor\n");
    EXPECT_EQ(mon.run({"-runtime", "-command", "QSMON.CM"}), 0);
    EXPECT_EQ(mon.output(), "own qsmonitor\n");
  }
  {
    // Any other name: only that file is the own file.
    montest::Monitor mon(next_dir());
    montest::write_file(mon.dir() + "/qsmonitor.cm", "echo own qsmonitor\n");
    montest::write_file(mon.dir() + "/other.cm", "echo own other\n");
    EXPECT_EQ(mon.run({"-runtime", "-command", "other.cm"}), 0);
    EXPECT_EQ(mon.output(), "own other\n");
  }
  {
    // No command file is read without QSHOME, not even the one of -command.
    montest::Monitor mon(next_dir());
    montest::write_file(mon.dir() + "/my.cm", "echo own my.cm\n");
    EXPECT_EQ(mon.run({"-runtime", "-command", "my.cm"}, "", {"QSHOME"}), 0);
    EXPECT_EQ(mon.output(), "WARNING: QSHOME is not set: command file <my.cm> is not read.\n");
  }
}

}  // namespace
