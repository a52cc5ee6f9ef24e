/* Subscribes to one subject through the message server and prints the text of every `info`
 * message that arrives, until the given number of messages came or nothing arrived for the
 * given number of seconds.
 *
 *   qs_subscribe [-command <file>] <subject> [count [seconds]]
 *
 * -h, -help or --help prints the usage.  Every message read is also processed, so that the
 * library answers the polls and watches of a monitor.
 *
 * Options come from the command file given with -command (for example
 * "setopt server_names tcp:127.0.0.1:5101"); the server is found through server_names. */
#include <qsipc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void usage(void) { fprintf(stderr, "usage: qs_subscribe [-command <file>] <subject> [count [seconds]]\n"); }

/* -h, -help and --help ask for the usage. */
static int is_help(const char *arg) {
  return strcmp(arg, "-h") == 0 || strcmp(arg, "-help") == 0 || strcmp(arg, "--help") == 0;
}

int main(int argc, char **argv) {
  long want = 1, got = 0;
  double seconds = 10.0;
  const char *commands = NULL;
  if (argc > 2 && strcmp(argv[1], "-command") == 0) {
    commands = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2 || argc > 4 || is_help(argv[1])) {
    usage();
    return 2;
  }
  if (argc > 2) want = atol(argv[2]);
  if (argc > 3) seconds = atof(argv[3]);
  TutInit("qs_subscribe");
  if (commands != NULL && !TutCommandParseFile(commands)) {
    fprintf(stderr, "qs_subscribe: cannot read %s: %s\n", commands, TutErrStrGet());
    return 2;
  }
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) {
    fprintf(stderr, "qs_subscribe: no server: %s\n", TutErrStrGet());
    return 1;
  }
  if (!TipcSrvSubjectSetSubscribe(argv[1], T_TRUE) || !TipcSrvFlush()) {
    fprintf(stderr, "qs_subscribe: cannot subscribe to %s: %s\n", argv[1], TutErrStrGet());
    return 1;
  }
  printf("subscribed to %s\n", argv[1]);
  fflush(stdout);
  while (got < want) {
    T_IPC_MSG msg = TipcSrvMsgNext(seconds);
    T_STR dest = NULL, sender = NULL, text = NULL;
    T_INT4 type = 0;
    if (msg == NULL) {
      fprintf(stderr, "qs_subscribe: nothing arrived for %g seconds\n", seconds);
      TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
      return 1;
    }
    TipcMsgGetDest(msg, &dest);
    TipcMsgGetSender(msg, &sender);
    /* Only info messages are printed: the library's own (a monitor's poll) are not. */
    if (TipcMsgGetTypeNum(msg, &type) && type == T_MT_INFO && TipcMsgNextStr(msg, &text)) {
      printf("%s from %s: %s\n", dest != NULL ? dest : "?", sender != NULL ? sender : "?", text);
      fflush(stdout);
      ++got;
    }
    /* The library's own callbacks see every message too: they answer the polls and watches of a
     * monitor. */
    TipcSrvMsgProcess(msg);
    TipcMsgDestroy(msg);
  }
  TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  return 0;
}
