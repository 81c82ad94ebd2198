// The JSON form of a startup Snapshot: the encoder the tracker publishes with
// and the strict decoder Read uses (also for any other file that stores
// snapshots, such as a history of start attempts), plus the RFC 3339 time
// parser that pairs with formatTime. Stateless; safe for concurrent use.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "startup/tracker.h"

namespace morvane::startup {

// Keys in the file's fixed order; "database" only when the snapshot has one.
nlohmann::ordered_json toJSON(const Snapshot& s);

// Accepts only the keys the records define, at every level, with values of the
// declared types (integers in range, no fractions, times as RFC 3339 text).
// Keys left out keep their defaults. Nothing here checks the rules of Valid.
std::optional<Snapshot> snapshotFromJSON(const nlohmann::json& doc);

// "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|±hh:mm)", with a real calendar date, inside
// the range the clock can hold. Anything else is nullopt.
std::optional<WallTime> parseTime(std::string_view text);

}  // namespace morvane::startup
