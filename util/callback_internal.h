// What the callback module tells other modules of its lists without running them.
#pragma once

#include "qsutil.h"

namespace qs {

// Whether TutCbTypeCall of the type for the object would run a callback.
bool cb_type_has_callbacks(T_CB_TYPE type, T_PTR object);

}  // namespace qs
