// The login and certificate broker program.
#include "qsbroker.h"

int main(int argc, char **argv) {
  TbrkStart(TbrkInit(argc, argv));
  return 0;
}
