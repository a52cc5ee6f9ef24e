// qsmon: the command-line monitor (with -runtime) or the starter of the graphical monitor.
#include "monitor.h"

int main(int argc, char **argv) {
  TmonInit(argc, argv);
  TmonStart();
  return 0;
}
