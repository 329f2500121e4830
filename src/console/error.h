#pragma once

// Transitional: the error type now lives in the base layer.
#include "base/error.h"

namespace dbupdate {
using Error = base::Error;
}  // namespace dbupdate
