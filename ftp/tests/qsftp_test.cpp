// qsftp end to end: the real program sends files to real qsftpd receivers on three nodes
// through the real server; its output, exit status and argument errors.
#include "ftpproc.h"
#include "srvgroupproc.h"

namespace {

using ftptest::FtpTest;

// Covers an empty file up to one of 3200001 bytes, all sent in a single run to three receivers.
TEST_F(FtpTest, FilesOfEverySizeArriveByteIdenticalOnThreeNodes) {
  // Every receiver has its own HOME, so one destination with %HOME% names three roots.
  std::vector<ftptest::Receiver *> nodes;
  // The addresses are kept so that the loops at the end can ask each receiver for its home and
  // node name.
  for (const char *n : {"nodeA", "nodeB", "nodeC"}) nodes.push_back(&receiver(n, {"setopt ovm_ftp_expand_vars true"}));
  const size_t sizes[] = {0, 1, 32000, 32001, 100 * 32000 + 1};
  std::string files, want;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string name = path("file" + std::to_string(sizes[i]));
    // The second argument differs per file, and the check below passes the same i + 1, so both
    // sides build the same bytes.
    std::ofstream(name, std::ios::binary) << ftptest::pattern(sizes[i], static_cast<unsigned>(i + 1));
    files += (i == 0 ? "" : ",") + name;
    // The expected text grows in the order of the file list and is searched as one block, so the
    // order of files and nodes counts, and nothing may be printed between them.
    want += "File: " + name + "\n\tnodeA: Succedded\n\tnodeB: Succedded\n\tnodeC: Succedded\n\n";
  }
  std::string out;
  // The slash at the end of ftp_dest matters: the receiver joins destination and name as they
  // come, so "in" without it would give "infile0" instead of "in/file0".
  EXPECT_EQ(qsftp({"ftp_files=" + files, "ftp_nodes=nodeA,nodeB,nodeC", "ftp_dest=%HOME%/in/"}, &out), 0);
  EXPECT_NE(out.find(want), std::string::npos) << out;
  for (ftptest::Receiver *r : nodes) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      const std::string got = ftptest::read_file(r->home() + "/in/file" + std::to_string(sizes[i]));
      // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not megabytes of file
      // content.
      EXPECT_TRUE(got == ftptest::pattern(sizes[i], static_cast<unsigned>(i + 1)))
          << r->node() << " size " << sizes[i] << " got " << got.size();
    }
    EXPECT_EQ(ftptest::entries(r->home() + "/in").size(), std::size(sizes)) << "no temporary file is left";
  }
}

// Across a line of three servers: qsftp on the first finds the receiver on the third by name
// (the merged subject names poll of the group) and sends it the file through the middle one.
TEST_F(FtpTest, AReceiverOnAnotherServerOfTheGroupGetsTheFile) {
  srvtest::ServerGroup g(path("group"), 3);
  ASSERT_TRUE(g.start_line(0, 1, 2));
  // The first server reports the third although the line links them through the middle one.
  // Waiting for this keeps the receiver from starting before the group is complete.
  ASSERT_TRUE(g.proc(0).wait_for_output("A new server <" + g.name(2) + "> has connected to this group.\n"))
      << g.proc(0).output();
  // The receiver is attached to the third server by its port, while qsftp below gets the port of
  // the first.
  ftptest::Receiver &far = receiver("nodeC", {}, {}, g.port(2));
  // The first server knows the receiver's subject once the third has told the group of it.
  ASSERT_TRUE(g.proc(0).wait_for_output("Server <" + g.name(2) + "> subscribing to subject <" + far.subject() + ">"))
      << g.proc(0).output();
  const std::string file = path("far");
  std::ofstream(file, std::ios::binary) << ftptest::pattern(70000);
  std::string out;
  EXPECT_EQ(qsftp({"ftp_files=" + file, "ftp_nodes=nodeC", "ftp_dest=" + far.root() + "/"}, &out, {}, g.port(0)), 0);
  EXPECT_NE(out.find("File: " + file + "\n\tnodeC: Succedded\n\n"), std::string::npos)
      << out << g.proc(0).output() << far.proc().output();
  EXPECT_TRUE(ftptest::read_file(far.root() + "/far") == ftptest::pattern(70000));
}

// The node without a receiver is listed first, so nodeA gets the file only if the failure before
// it does not end the send.
TEST_F(FtpTest, ANodeWithoutReceiverFailsAndTheOthersStillGetTheFile) {
  ftptest::Receiver &a = receiver("nodeA");
  const std::string file = path("one");
  std::ofstream(file) << "x";
  std::string out;
  // Also checks that an upper-case keyword is accepted and that the empty pieces after the
  // trailing commas add no files. The short timeout keeps the vain search for nodeQ brief.
  EXPECT_EQ(qsftp({"FTP_NODES=nodeQ,nodeA", "ftp_files=" + file + ",,", "ftp_dest=" + a.root() + "/", "timeout=0.5"},
                  &out),
            1);
  EXPECT_NE(out.find("WARNING: File <" + file + "> did not reach node nodeQ: no receiver found on the node.\n"),
            std::string::npos)
      << out;
  // The nodes are printed in the order of the argument, the failed one included.
  EXPECT_NE(out.find("File: " + file + "\n\tnodeQ: Failed\n\tnodeA: Succedded\n\n"), std::string::npos) << out;
  EXPECT_EQ(ftptest::read_file(a.root() + "/one"), "x");
}

// A missing file is a failed transfer and not an argument error, hence status 1 and not 2. The
// unreadable timeout is tested along with it: it only warns, and the run goes on.
TEST_F(FtpTest, AMissingFileIsWarnedAndFailsOnEveryNode) {
  ftptest::Receiver &a = receiver("nodeA");
  std::string out;
  const std::string missing = path("nothere");
  EXPECT_EQ(qsftp({"ftp_files=" + missing, "ftp_nodes=nodeA", "ftp_dest=" + a.root() + "/", "timeout=abc"}, &out), 1);
  EXPECT_NE(out.find("Unable to decode timeout option. Using 30 seconds as default.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("File <" + missing + "> does not exists.\n"), std::string::npos) << out;
  // The node still gets its line, because qsftp enters all nodes in the status table before it
  // tries to send.
  EXPECT_NE(out.find("File: " + missing + "\n\tnodeA: Failed\n\n"), std::string::npos) << out;
}

// A receiver configured by its own command file (named on its command line) takes the kit's
// options there: its roots let the file in.
TEST_F(FtpTest, TheReceiversOwnCommandFileSetsItsRoots) {
  ftptest::Receiver &a = receiver("nodeA", {"setopt ovm_ftp_expand_vars true"}, {}, 0, true);
  // An "unknown option" message would mean that the file was read before the kit had made its
  // options; qsftpd calls TovCommandParseStdFiles first for this reason.
  EXPECT_EQ(a.proc().output().find("unknown option"), std::string::npos) << a.proc().output();
  EXPECT_EQ(a.proc().output().find("every file transfer to this process is refused"), std::string::npos)
      << a.proc().output();
  const std::string file = path("own");
  std::ofstream(file) << "configured";
  std::string out;
  // Expansion is off unless set, as the nodeV case of the next test shows, so %HOME% works here
  // only if the setopt line of the receiver's own file took effect.
  EXPECT_EQ(qsftp({"ftp_files=" + file, "ftp_nodes=nodeA", "ftp_dest=%HOME%/in/"}, &out), 0) << out;
  EXPECT_NE(out.find("File: " + file + "\n\tnodeA: Succedded\n\n"), std::string::npos) << out;
  EXPECT_EQ(ftptest::read_file(a.root() + "/own"), "configured");
}

// Every failure says why, on the sender and in the receiver's output, and fails the run.
TEST_F(FtpTest, EachFailureNamesItsCause) {
  const std::string file = path("f");
  std::ofstream(file) << "bytes";
  struct Case {
    const char *node;
    // Option lines that give this case's receiver the setting which makes it refuse; empty where
    // the destination alone is the reason.
    std::vector<std::string> commands;
    std::string dest;  // "" for the receiver's own root
    // Without the final period, which both expectations below add. The sender and the receiver
    // must give the same wording.
    std::string cause;
  };
  const std::string elsewhere = path("elsewhere");
  // The directory exists, so the refusal can only come from the roots and not from a missing path.
  // It must still be empty after the loop.
  std::filesystem::create_directories(elsewhere);
  const Case cases[] = {
      {"nodeR", {}, elsewhere + "/", "refused: <" + elsewhere + "/> is not below the receiver's ovm_ftp_roots"},
      {"nodeV", {}, "%HOME%/in/",
       "refused: <%HOME%/in/> is not expanded (the receiver's ovm_ftp_expand_vars is off) and is not below its "
       "ovm_ftp_roots"},
      {"nodeS", {"setopt ovm_ftp_senders \"/ov_qsftp://*/somebody-else\""}, "",
       "refused: the sender is not one of the receiver's ovm_ftp_senders"},
      {"nodeE", {"unsetopt ovm_ftp_roots"}, "", "refused: the receiver has no ovm_ftp_roots"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    // Each case has its own node name, so a receiver started for an earlier case is not the one
    // addressed.
    ftptest::Receiver &r = receiver(c.node, c.commands);
    std::string out;
    const std::string dest = c.dest.empty() ? r.root() + "/" : c.dest;
    EXPECT_EQ(qsftp({"ftp_files=" + file, "ftp_nodes=" + std::string(c.node), "ftp_dest=" + dest}, &out), 1);
    EXPECT_NE(out.find("WARNING: File <" + file + "> did not reach node " + c.node + ": " + c.cause + ".\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("File: " + file + "\n\t" + c.node + ": Failed\n\n"), std::string::npos) << out;
    // Checked in two parts because the sender's name stands between them and is not known here.
    // The receiver knows the file as <f>, while the sender's warning gives the full path.
    EXPECT_TRUE(r.proc().wait_for_output("WARNING: File transfer of <f> from <"));
    EXPECT_TRUE(r.proc().wait_for_output("> failed: " + c.cause + ".\n")) << r.proc().output();
    // Nothing may be left in the root, not even a temporary file.
    EXPECT_TRUE(ftptest::entries(r.root()).empty());
  }
  EXPECT_TRUE(ftptest::entries(elsewhere).empty());
  // A receiver that does not answer (stopped after it was found) fails by the timeout.
  ftptest::Receiver &stopped = receiver("nodeT");
  // SIGSTOP freezes the process without ending it, so its connection stays open and the sender
  // meets silence. This gives a different cause from the "no receiver found" of a node that has
  // none.
  ASSERT_EQ(kill(stopped.proc().pid(), SIGSTOP), 0);
  std::string out;
  EXPECT_EQ(qsftp({"ftp_files=" + file, "ftp_nodes=nodeT", "ftp_dest=" + stopped.root() + "/", "timeout=0.5"}, &out),
            1);
  // Woken before the checks, since a stopped process would not act on a SIGTERM until it is
  // continued.
  kill(stopped.proc().pid(), SIGCONT);
  EXPECT_NE(out.find("WARNING: File <" + file + "> did not reach node nodeT: no answer within 0.5 seconds.\n"),
            std::string::npos)
      << out;
}

// Each case must end with status 2 before a transfer starts. The first five stop in FtpInit; the
// last two pass it and fail in main, where a list of nothing but commas yields no items.
TEST_F(FtpTest, ArgumentErrors) {
  // Must stay equal to the text printed by Usage in qsftp.cpp.
  const std::string usage =
      "Usage: qsftp ftp_files=<file1,file2,...> ftp_nodes=<node1,node2,...> ftp_dest=<dest directory> "
      "[timeout=<seconds>]\n";
  struct Case {
    std::vector<std::string> args;
    std::string text;
    // True only for a missing keyword; the other errors print their own line without the usage
    // text.
    bool with_usage;
  } cases[] = {
      {{}, "Error: ftp_dest has not been specified in the command line.\n", true},
      {{"ftp_files=a", "ftp_nodes=b"}, "Error: ftp_dest has not been specified in the command line.\n", true},
      {{"ftp_dest=/d", "ftp_files=a"}, "Error: ftp_nodes has not been specified in the command line.\n", true},
      {{"ftp_dest=/d", "ftp_nodes=a"}, "Error: ftp_files has not been specified in the command line.\n", true},
      {{"ftp_dest=/d", "nonsense"}, "Error: \"nonsense\" is not in the form of <keyword>=<value>.\n", false},
      {{"ftp_dest=/d", "ftp_nodes=a", "ftp_files=,,"}, "No files were found in the ftp_files parameter.\n", false},
      {{"ftp_dest=/d", "ftp_nodes=,", "ftp_files=a"}, "No nodes were found in the ftp_nodes parameter.\n", false},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(qsftp(c.args, &out), 2) << c.text;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    // Tests both directions: the usage text has to appear where it is expected and be absent
    // elsewhere.
    EXPECT_EQ(out.find(usage) != std::string::npos, c.with_usage) << out;
    // "File: " opens the report of each file, so its absence shows that the send loop was not
    // reached.
    EXPECT_EQ(out.find("File: "), std::string::npos) << out;
  }
}

}  // namespace
