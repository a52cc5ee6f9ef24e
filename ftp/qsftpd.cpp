// qsftpd: the file-transfer receiver of a node.  It starts the kit as "ov_qsftp://<node>/<name>"
// (the name from its option qsftpd_subject_name, "ftprecv" by default), reads the command file
// named on its command line once the kit's options exist, switches receiving on and serves until SIGINT or SIGTERM, reaping
// the children that run remote commands.
//
//   qsftpd [<command file>]
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "qsovm.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 2) {
    std::fprintf(stderr, "Usage: qsftpd [<command file>]\n");
    return 2;
  }
  T_OPTION name = TutOptionCreate("qsftpd_subject_name", T_OPT_TYPE_STRING);
  if (name == nullptr || !TutOptionSetStr(name, "ftprecv")) {
    std::fprintf(stderr, "qsftpd: could not create the option qsftpd_subject_name.\n");
    return 1;
  }
  // The receiver's own command file may set any option of the kit (ovm_ftp_roots and the
  // others), so the kit makes its options (and reads its command files) first, and the own file
  // is read before the kit connects.  The kit's start reads its own files once more: an option
  // set both there and in the own file keeps the kit file's value.
  if (argc == 2 && (!TovCommandParseStdFiles("qsftp") || !TutCommandParseFile(argv[1]))) {
    std::fprintf(stderr, "qsftpd: could not read the command file <%s>.\n", argv[1]);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const T_INT4 rc = TovInit("qsftp", "%OPT qsftpd_subject_name%");
  if (rc != T_OVM_OK) {
    std::fprintf(stderr, "qsftpd: could not start the kit (%d).\n", static_cast<int>(rc));
    TovTerm();
    return 1;
  }
  if (!TovFtpSetReceive(T_TRUE)) {
    std::fprintf(stderr, "qsftpd: could not switch receiving on.\n");
    TovTerm();
    return 1;
  }
  T_STR unique = TipcSubjectGetUnique();
  std::printf("qsftpd ready %s\n", unique != nullptr ? unique : "");
  while (g_stop == 0) {
    TipcSrvMainLoop(0.2);
    reap_children();
  }
  TovFtpSetReceive(T_FALSE);
  TovTerm();
  reap_children();
  std::printf("qsftpd stopped\n");
  return 0;
}
