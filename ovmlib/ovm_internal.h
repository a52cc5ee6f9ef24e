// Private helpers of the extension kit.  Not a public header.
#pragma once

#include <string>

#include "internal.h"
#include "qsovm.h"
