// The HTTP code's name for the shared descriptor owner.
#pragma once

#include "base/fd.h"

namespace morvane::http {
using base::Fd;
}  // namespace morvane::http
