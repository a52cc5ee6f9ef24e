// The message server program.
#include "qsserver.h"

int main(int argc, char **argv) {
  TsrvInit(argc, argv);
  TsrvStart();
  return 0;
}
