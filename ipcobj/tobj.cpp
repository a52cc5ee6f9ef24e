// Tobj, the base of every class of the binding.
#include "internal.h"

Tobj::~Tobj() noexcept = default;
