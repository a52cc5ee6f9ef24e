/*
 * Passes the command line to zwin::WinMain and returns its result as the exit code.
 */
#include "zwin.h"

int main(int argc, char **argv) { return zwin::WinMain(argc, argv); }
