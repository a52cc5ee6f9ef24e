/* Publishes one `info` message with the given text to a subject through the message server.
 *
 *   qs_publish [-command <file>] <subject> <text>
 *
 * -h, -help or --help prints the usage.  Options come from the command file given with
 * -command; the server is found through
 * server_names, as for every client. */
#include <qsipc.h>
#include <stdio.h>
#include <string.h>

static void usage(void) { fprintf(stderr, "usage: qs_publish [-command <file>] <subject> <text>\n"); }

/* -h, -help and --help ask for the usage. */
static int is_help(const char *arg) {
  return strcmp(arg, "-h") == 0 || strcmp(arg, "-help") == 0 || strcmp(arg, "--help") == 0;
}

int main(int argc, char **argv) {
  const char *commands = NULL;
  if (argc > 2 && strcmp(argv[1], "-command") == 0) {
    commands = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || is_help(argv[1])) {
    usage();
    return 2;
  }
  TutInit("qs_publish");
  if (commands != NULL && !TutCommandParseFile(commands)) {
    fprintf(stderr, "qs_publish: cannot read %s: %s\n", commands, TutErrStrGet());
    return 2;
  }
  if (!TipcSrvCreate(T_IPC_SRV_CONN_FULL)) {
    fprintf(stderr, "qs_publish: no server: %s\n", TutErrStrGet());
    return 1;
  }
  if (!TipcSrvMsgWrite(argv[1], TipcMtLookupByNum(T_MT_INFO), T_TRUE, T_IPC_FT_STR, argv[2], 0) ||
      !TipcSrvFlush()) {
    fprintf(stderr, "qs_publish: cannot publish to %s: %s\n", argv[1], TutErrStrGet());
    return 1;
  }
  TipcSrvDestroy(T_IPC_SRV_CONN_NONE);
  return 0;
}
