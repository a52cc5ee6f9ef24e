// Start-up: the command line, the usage and its exit code, the banner and the debug file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qstest.h"
#include "qschild.h"
#include "srvproc.h"
#include "srvtest.h"

namespace {

using qstest::run_in_child;
using srvtest::ServerProcess;

// Checks the server's start-up from two sides. Some tests start the real server through
// ServerProcess and judge it by its exit status, its output or its state under /proc. Others call
// the srvInit functions directly inside run_in_child, because those set process-wide state or are
// followed by an exit. Such a child reports through its return code and standard output, and files
// it leaves behind are read by the parent afterwards.
class SrvInitTest : public qstest::QsTest {};

// Compared as a whole, spaces and line ends included, so a change to the server's usage text has
// to be repeated here.
const char kUsage[] =
    "Usage: qsserver [ -cmd_mode ]\n"
    "                [ -command <file_name> ]\n"
    "                [ -help ]\n"
    "                [ -no_daemon ]\n"
    "                [ -node <node_name> ]\n"
    "                [ -server_names <name_list> ]\n"
    "                [ -stop ]\n"
    "                [ -stop_all ]\n"
    "                [ -stop_clients ]\n"
    "                [ -stop_servers ]\n"
    "                [ -verbose ]\n";

using qstest::read_file;

TEST_F(SrvInitTest, UsageAndExitCodeOfABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // -command, -node and -Server_Names stand last, with no value after them. Asking for -help ends
  // with status 2 just like an error, but without a "Bad command-line arg" line.
  const Case cases[] = {
      {{"-help"}, kUsage},
      {{"-HELP"}, kUsage},
      {{"-command"}, kUsage},
      {{"-node"}, kUsage},
      {{"-Server_Names"}, kUsage},
      {{"-verbose", "-bogus"}, std::string("Bad command-line arg: -bogus\n") + kUsage},
      {{"stray"}, std::string("Bad command-line arg: stray\n") + kUsage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    ServerProcess server(path("run"));
    // Placed first so that the output can be compared exactly: the last but one row runs as
    // -no_banner -verbose -bogus and must print only the complaint and the usage.
    std::vector<std::string> args{"-no_banner"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(server.start(args, {}, true));
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_EQ(server.output(), c.output);
  }
}

TEST_F(SrvInitTest, BannerUnlessNoBannerIsGivenInAnyCase) {
  ServerProcess with_banner(path("a"));
  ASSERT_TRUE(with_banner.start({"-help"}, {}, true));
  EXPECT_EQ(with_banner.wait_exit(), 2);
  EXPECT_EQ(with_banner.output(), std::string("ORVENDAL Sendaris QSserver Version 4.2.97r \n") + TutGetCopyrightNotice() +
                                         srvtest::kSupportNotice + kUsage);

  ServerProcess quiet(path("b"));
  // The switch is given twice in different case, so a repeat must be accepted and not reported as
  // a bad argument.
  ASSERT_TRUE(quiet.start({"-no_banner", "-NO_BANNER", "-help"}, {}, true));
  EXPECT_EQ(quiet.wait_exit(), 2);
  EXPECT_EQ(quiet.output(), kUsage);
}

// A product home without the optional support notice says nothing of it, and a server in the
// foreground starts with its ready line only; -verbose shows both.
TEST_F(SrvInitTest, OptionalFilesAndTheForegroundStartAreQuietUnlessVerbose) {
  const std::string banner = std::string("ORVENDAL Sendaris QSserver Version 4.2.97r \n") + TutGetCopyrightNotice();
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool noisy;
  } cases[] = {{"quiet", {}, false}, {"verbose", {"-verbose"}, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(path(c.name));
    // Has to happen before serve(), so that the server finds no notice when it starts.
    std::filesystem::remove(server.dir() + "/qshome/standard/support.txt");
    ASSERT_TRUE(server.serve({}, 0, c.args)) << server.output();
    const std::string out = server.output();
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    // Comparing with c.noisy makes one line check both ways: the text must be there with -verbose
    // and absent without it.
    EXPECT_EQ(out.find("support.txt") != std::string::npos, c.noisy) << out;
    EXPECT_EQ(out.find("No child process being created.\n") != std::string::npos, c.noisy) << out;
    if (!c.noisy) {
      EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    }
  }
}

TEST_F(SrvInitTest, SwitchesSetTheStartUpState) {
  auto run = run_in_child([this] {
    // Opened before parsing so that the trace line written for -dbg_hash lands in parse.dbg, which
    // the parent reads at the end.
    TutDebugOpen(path("parse.dbg").c_str());
    srvInitGlobals();
    srvInitCreateNewOptions();
    // The expected text shows how repeats resolve: the first -server_node gives node=alpha, while
    // the second becomes "setopt server_names beta"; -stop followed by -stop_all leaves stop=2.
    // The remote arguments keep the original spelling but leave out the node, server name and stop
    // switches.
    std::vector<std::string> args{"qsserver",    "-server_node", "alpha",   "-Command",   "my.cm",
                                  "-NoDaemon",    "-server_names", "tcp:alpha:5101", "-stop",
                                  "-server_node", "beta",          "-stop_all",      "-VERBOSE", "-dbg_hash"};
    // The pointers refer into the strings of args, so args must not change from here on. The
    // closing null follows the argv convention and is not counted in the argc passed below.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    srvInitParseCmdLine(static_cast<int>(args.size()), argv.data());
    T_BOOL verbose = T_FALSE;
    TutOptionGetBool(TsrvVerboseOpt, &verbose);
    std::printf("node=%s file=%s stop=%d daemon=%d cmd=%d verbose=%d hash=%d\n", TsrvNodeName, TsrvCmdFileName,
                static_cast<int>(TsrvStopType), static_cast<int>(TsrvNoDaemonFlag), static_cast<int>(TsrvCmdModeFlag),
                static_cast<int>(verbose), static_cast<int>(TutGetDebugFlags()[T_DBG_HASH]));
    std::printf("options=<%s>\nremote=<%s>\n", srvCmdLineOptions.str, srvRemoteCmdLineArgs.str);
    return 0;
  });
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "node=alpha file=my.cm stop=2 daemon=1 cmd=0 verbose=1 hash=1\n"
            "options=<setopt server_names tcp:alpha:5101; setopt server_names beta; setopt verbose true>\n"
            "remote=< -Command my.cm -NoDaemon -VERBOSE -dbg_hash>\n");
  EXPECT_EQ(read_file(path("parse.dbg")), "setting T_DBG_HASH\n");
}

// The debug file's name in the socket directory, for a process id.
std::string debug_path(pid_t pid) {
  T_STRING node;
  TutGetNodeName(node);
  // For node "alpha" and process 321 the name is srv_alpha_321.dbg in the socket directory.
  return std::string(TutGetSocketDir()) + "/srv_" + node + "_" + std::to_string(pid) + ".dbg";
}

TEST_F(SrvInitTest, TheDebugFileIsPrivateAndNeverFollowsALink) {
  std::string victim = path("victim");
  std::ofstream(victim) << "keep me\n";
  // The name contains the process id, so it must be worked out in the child. Codes 10 to 14 tell
  // which step failed.
  auto run = run_in_child([&] {
    std::string name = debug_path(getpid());
    // Something planted under the predictable name is replaced, not followed.
    if (symlink(victim.c_str(), name.c_str()) != 0) return 10;
    srvInitOpenDebugFile();
    if (TutDebugFileName() == nullptr || name != TutDebugFileName()) return 11;
    TutDebug("traced\n");
    struct stat st {};
    // lstat looks at the name itself, so a link still in place fails the regular file check; stat
    // would have followed it to the victim.
    if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 12;
    if ((st.st_mode & 0777) != 0600) return 13;
    if (read_file(name) != "traced\n") return 14;
    return 0;
  });
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(read_file(victim), "keep me\n");
}

TEST_F(SrvInitTest, AnEmptyDebugFileIsRemovedAtExit) {
  struct Case {
    const char *what;
    bool write;
    bool gone;
  };
  for (const Case &c : {Case{"empty", false, true}, Case{"written", true, false}}) {
    SCOPED_TRACE(c.what);
    std::string name;
    auto run = run_in_child([&] {
      srvInitOpenDebugFile();
      if (c.write) TutDebug("something\n");
      TutAtExit(srvRemoveDebugFileIfEmpty);
      std::printf("%s\n", TutDebugFileName());
      std::fflush(stdout);
      // A real exit is needed here, since the removal is registered as an exit handler.
      std::exit(0);
      // Not reached; it only gives the lambda its int result.
      return 0;
    });
    ASSERT_EQ(run.code, 0);
    // Cuts off the newline that the child printed after the name.
    name = run.out.substr(0, run.out.size() - 1);
    EXPECT_EQ(access(name.c_str(), F_OK) != 0, c.gone);
  }
  // With the debug output on standard error nothing is removed.
  auto run = run_in_child([] {
    // Must be set before the debug file is opened, as the opening is what it redirects.
    setenv("QSDEBUGFILENAME", "stderr", 1);
    srvInitOpenDebugFile();
    srvRemoveDebugFileIfEmpty();
    return TutDebugFilePtr() == stderr ? 0 : 1;
  });
  EXPECT_EQ(run.code, 0);
}

}  // namespace

namespace {

// The soft limit of open descriptors of a running process, from /proc.
long soft_fd_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // A line with 256 and 4096 after the label yields 256. The word "unlimited" would fail to
    // parse and yield 0, while -1 means that the line or the whole file could not be read.
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    long soft = -1;
    fields >> soft;
    return soft;
  }
  return -1;
}

// A server started with a low soft limit of open descriptors raises it to the hard limit.
TEST_F(SrvInitTest, TheDescriptorLimitIsRaisedToTheHardLimitAtStartUp) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit must be finite to be compared as a number, and above 256 so that the raise can be
  // seen.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit above 256";
  struct rlimit lowered = saved;
  lowered.rlim_cur = 256;
  // Lowered in this process because a child inherits its parent's limits.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServerProcess server(path("fds"));
  // The result is kept and asserted only after the limit is restored; a failed assertion here
  // would leave the test with the limit still at 256.
  const bool served = server.serve({"setopt unique_subject /_srv_fds"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(served) << server.output();
  EXPECT_EQ(soft_fd_limit(server.pid()), static_cast<long>(saved.rlim_max));
}

}  // namespace
