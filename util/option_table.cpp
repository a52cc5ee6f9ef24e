// The rows of the built-in option table, in creation order.
#include "option_table.h"

namespace qs {

namespace {

const OptionRow kRows[] = {
    {"real_number_format", T_OPT_TYPE_STRING, true, nullptr, TutOptionRealNumberFormatVf, nullptr,
     OptionDefault::kStr, 0.0, "%g", nullptr},
};

}  // namespace

std::span<const OptionRow> builtin_option_rows() { return kRows; }

}  // namespace qs
