// The recorder's database schema as one batch of idempotent statements (every
// CREATE is IF NOT EXISTS), run on every open by openStore. Constant data;
// safe for concurrent use.
#pragma once

namespace morvane::nvr {

// Connection settings first (they last as long as the single connection),
// then tables with their indexes, the recording_files view, the totals row
// and the triggers that keep it current.
extern const char kSchema[];

}  // namespace morvane::nvr
