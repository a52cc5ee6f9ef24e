// File-transfer throughput: a real qsserver, 1 or more real qsftpd receivers and a file of random
// bytes, sent by the real qsftp (whole run) and by TovFtpSend in this process (the transfer
// alone), beside the baselines `cat file > /dev/null` and `cp file <receive root>` on the same
// file and disk.  Prints MB/s per row and checks that every receiver holds the same bytes.
//
//   ftp_bench [--size-mb N] [--receivers 1,3] [--dir D] [--smoke]
//
// --smoke: a small file and one receiver; the exit status says whether the bytes arrived.  Times
// are reported, never checked.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qsovm.h"
#include "srvproc.h"

namespace {

// Seconds on a clock that is never set back or adjusted; only differences between two calls mean
// anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The text of an orvendal.cm for one client of the bench's server: the loopback port, no server
// start of its own, and a single try without delay, so that a lost server shows at once. Each
// extra command becomes a line of its own.
std::string kit_commands(int port, const std::vector<std::string> &extra) {
  std::string text = "setopt server_names start_never:tcp:127.0.0.1:" + std::to_string(port) +
                     "\nsetopt server_start_delay 0\nsetopt server_start_max_tries 1\n";
  for (const auto &l : extra) text += l + "\n";
  return text;
}

// Compares block by block, 1 MiB at a time, so large files need little memory. A file of 2.5 MiB
// gives two full blocks, one of 524288 bytes and then a count of 0, which means equal. Differing
// lengths show up as differing counts, and a file that can't be opened counts as different.
bool same_file(const std::string &a, const std::string &b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

struct Row {
  std::string what;
  double seconds;
  bool ok;
};

// A time of zero or less gives 0.0, so the -1 that timed_shell returns for a failed command prints
// as no throughput. 100 MB in 0.5 s gives 200.
double mbps(double bytes, double seconds) { return seconds > 0 ? bytes / (1024.0 * 1024.0) / seconds : 0.0; }

// The time includes starting the shell, which weighs more the smaller the file is.
double timed_shell(const std::string &command) {
  const double t0 = now();
  int rc = std::system(command.c_str());
  const double t = now() - t0;
  return rc == 0 ? t : -1.0;
}

}  // namespace

int main(int argc, char **argv) {
  double size_mb = 100;
  std::vector<int> counts{1, 3};
  std::string base = "/tmp";
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but stands last fails the test on argc and ends in the usage
    // message.
    if (a == "--size-mb" && i + 1 < argc) size_mb = std::atof(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else if (a == "--smoke") smoke = true;
    else if (a == "--receivers" && i + 1 < argc) {
      counts.clear();
      std::string list = argv[++i];
      // For "1,3" the first round takes 1 and moves to position 2; the second finds no comma, uses
      // the end of the text, takes 3 and moves to 4, past the end.
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        counts.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: ftp_bench [--size-mb N] [--receivers 1,3] [--dir D] [--smoke]\n");
      return 2;
    }
  }
  // Applied after the whole command line is read, so --smoke wins over --size-mb and --receivers
  // wherever they stand.
  if (smoke) {
    size_mb = 2;
    counts = {1};
  }
  std::string tmpl = base + "/qsftp_bench.XXXXXX";
  // mkdtemp writes the final name over the X's in the string's own buffer, so tmpl is the real
  // directory only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string sockets = dir + "/sockets";
  std::filesystem::create_directories(sockets);
  std::filesystem::create_directories(dir + "/qshome/standard");
  setenv("QSHOME", (dir + "/qshome").c_str(), 1);
  setenv("QSSOCKETDIR", sockets.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  unsetenv("QSDEBUGFILENAME");

  const double bytes = size_mb * 1024 * 1024;
  const std::string file = dir + "/payload";
  {
    // The size is cut to whole bytes, as head takes no fraction: 2 MB becomes 2097152.
    std::string cmd = "head -c " + std::to_string(static_cast<long long>(bytes)) + " /dev/urandom > " + file;
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  std::vector<Row> rows;
  timed_shell("cat " + file + " > /dev/null");  // warms the page cache for every row alike
  rows.push_back({"cat file > /dev/null", timed_shell("cat " + file + " > /dev/null"), true});
  std::filesystem::create_directories(dir + "/cp_root");
  rows.push_back({"cp file into a receive root", timed_shell("cp " + file + " " + dir + "/cp_root/payload"), true});

  srvtest::ServerProcess server(dir + "/server");
  server.use_socket_dir(sockets);
  if (!server.serve()) {
    std::fprintf(stderr, "the server did not start:\n%s", server.output().c_str());
    return 1;
  }
  const int port = server.tcp_port();
  // Written once the server's port is known and before TovInit; it lies in dir, which HOME names
  // for this process.
  std::ofstream(dir + "/orvendal.cm") << kit_commands(port, {});
  setenv("QS_FORCE_NODE_NAME", "benchsender", 1);
  TutOptionSetStr(TutOptionLookup("unique_subject"), "_ftp_bench");
  if (TovInit("qsftp", "bench") != T_OVM_OK) {
    std::fprintf(stderr, "the kit did not start\n");
    return 1;
  }
  bool all_ok = true;
  // Each count gets fresh receivers in directories of its own, such as recv3_0 to recv3_2, so
  // files left by an earlier count can't satisfy the comparison.
  for (int n : counts) {
    std::vector<std::unique_ptr<srvtest::ServerProcess>> receivers;
    std::string nodes;
    for (int r = 0; r < n; ++r) {
      const std::string rdir = dir + "/recv" + std::to_string(n) + "_" + std::to_string(r);
      auto p = std::make_unique<srvtest::ServerProcess>(rdir);
      std::filesystem::create_directories(rdir + "/home/in");
      p->set_program(QSFTPD_PROGRAM);
      p->use_socket_dir(sockets);
      // The sender names one destination, %HOME%/in/, for every receiver. Expansion is switched on
      // here so that each one resolves it to its own home, whose in directory is also its
      // permitted root.
      std::ofstream(rdir + "/home/orvendal.cm")
          << kit_commands(port, {"setopt ovm_ftp_roots " + rdir + "/home/in", "setopt ovm_ftp_expand_vars true"});
      const std::string node = "bench" + std::to_string(r);
      // Waiting for the ready line keeps a receiver's start out of the measured times.
      if (!p->start({}, {"QS_FORCE_NODE_NAME=" + node}, true) || !p->wait_for_output("qsftpd ready ")) {
        std::fprintf(stderr, "a receiver did not start:\n%s", p->output().c_str());
        return 1;
      }
      nodes += (r == 0 ? "" : ",") + node;
      receivers.push_back(std::move(p));
    }
    // Looks at every receiver, since same_file stands before ok in the expression. It serves both
    // transfers below, which differ in the file's name.
    auto check = [&](const char *name) {
      bool ok = true;
      for (auto &p : receivers) ok = same_file(file, p->dir() + "/home/in/" + name) && ok;
      return ok;
    };
    // The whole program: start, resolution, transfer and stop.
    std::filesystem::copy_file(file, dir + "/payload_qsftp", std::filesystem::copy_options::overwrite_existing);
    srvtest::ServerProcess run(dir + "/qsftp" + std::to_string(n));
    run.set_program(QSFTP_PROGRAM);
    run.use_socket_dir(sockets);
    std::ofstream(run.dir() + "/home/orvendal.cm") << kit_commands(port, {});
    const double t0 = now();
    bool started = run.start({"ftp_files=" + dir + "/payload_qsftp", "ftp_nodes=" + nodes, "ftp_dest=%HOME%/in/"},
                             {"QS_FORCE_NODE_NAME=benchsender"}, true);
    const int status = started ? run.wait_exit(600.0) : -1;
    const double whole = now() - t0;
    // The exit status and the output come first, and files are compared only if both are good. The
    // copy has its own name so that this transfer can't leave a payload file that the later check
    // would accept.
    bool ok = status == 0 && run.output().find("Failed") == std::string::npos && check("payload_qsftp");
    rows.push_back({"qsftp, " + std::to_string(n) + " receiver(s), whole run", whole, ok});
    all_ok = all_ok && ok;
    if (!ok) std::fprintf(stderr, "%s", run.output().c_str());

    // The transfer alone, in this process.
    T_OVM_FTP_STATUS table = TovFtpStatusCreate();
    // The names must be those the receivers were given through QS_FORCE_NODE_NAME.
    for (int r = 0; r < n; ++r) TovFtpStatusAddNode(table, ("bench" + std::to_string(r)).c_str());
    // The subjects are resolved once before the clock starts, as qsftp's own start is not the
    // transfer; TovFtpSend resolves them again.
    TovFtpStatusSubjectRefresh(table, "ftprecv");
    const double t1 = now();
    TovFtpSend(file.c_str(), table, 30.0, "%HOME%/in/", "ftprecv");
    const double inside = now() - t1;
    bool sent_ok = true;
    for (int r = 0; r < n; ++r) {
      T_INT4 success = 0;
      // success is reset for each node and sent_ok stands last, so every node is asked and one
      // failure is kept to the end.
      sent_ok = TovFtpGetNodeStatus(table, ("bench" + std::to_string(r)).c_str(), &success) && success == 1 && sent_ok;
    }
    TovFtpStatusRemoveNode(table);
    TovFtpStatusDestroy(table);
    // A reported success is not enough: the bytes on disk must match as well.
    sent_ok = sent_ok && check("payload");
    rows.push_back({"TovFtpSend, " + std::to_string(n) + " receiver(s)", inside, sent_ok});
    all_ok = all_ok && sent_ok;
  }
  TovTerm();

  std::printf("file: %.0f MB of random bytes in %s\n", size_mb, dir.c_str());
  std::printf("%-44s %10s %10s %s\n", "run", "seconds", "MB/s", "bytes");
  // The rate counts the file once, whatever the number of receivers: 100 MB sent to three in 2 s
  // shows as 50, not 150.
  for (const Row &r : rows)
    std::printf("%-44s %10.3f %10.1f %s\n", r.what.c_str(), r.seconds, mbps(bytes, r.seconds),
                r.ok ? "identical" : "DIFFERENT");
  // With an error code remove_all does not throw, so a failed cleanup can't change the exit
  // status, which depends on the transfers alone.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return all_ok ? 0 : 1;
}
