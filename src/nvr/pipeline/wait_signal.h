// waitSignal: waits for one of two contexts, the usual shape of "wait until
// the other side closed its done signal, unless we are cancelled first".
// Safe for concurrent use. Used by the camera save path and camera workers.
#pragma once

#include "base/context.h"

namespace morvane::nvr {

// Blocks until signal or ctx ends. True when signal ended (whatever ctx did).
inline bool waitSignal(const base::Context& signal, const base::Context& ctx) {
  base::Context either = ctx.withCancel();
  base::OnCancel link(signal, [either] { either.cancel(); });
  either.waitDone();
  return signal.done();
}

}  // namespace morvane::nvr
