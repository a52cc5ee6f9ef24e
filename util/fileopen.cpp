// Opening of the files that the library reads by name.
#include "internal.h"

namespace qs {

FILE *open_input_file(const char *name, const char *mode) { return std::fopen(name, mode); }

void close_input_file(FILE *file) {
  if (file != nullptr) std::fclose(file);
}

}  // namespace qs
