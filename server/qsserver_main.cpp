// The message server program.
#include "qsserver.h"

int main(int /*argc*/, char ** /*argv*/) { return 0; }
