/*
 * With MORVANE_LOCK_ORDER_CHECKS, each thread keeps a list of the ranked locks it holds. Acquiring
 * a lock aborts if any held lock has a higher rank, and releasing removes the most recent entry of
 * that rank. Without the macro, both hooks do nothing.
 */
#include "base/mutex.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace morvane::base {

namespace lockorder {

#ifdef MORVANE_LOCK_ORDER_CHECKS
namespace {
struct Held {
  int rank;
  const char* name;
  std::source_location where;
};
thread_local std::vector<Held> held;
}  // namespace

void acquired(int rank, const char* name, std::source_location where) {
  if (rank == 0) return;
  for (const Held& h : held) {
    // Equal ranks pass, so two locks of the same rank may be held together in either order.
    if (h.rank > rank) {
      std::fprintf(stderr,
                   "lock order violation: %s (rank %d) taken at %s:%u while holding %s (rank %d) "
                   "taken at %s:%u\n",
                   name, rank, where.file_name(), static_cast<unsigned>(where.line()), h.name,
                   h.rank, h.where.file_name(), static_cast<unsigned>(h.where.line()));
      std::abort();
    }
  }
  held.push_back({rank, name, where});
}

void released(int rank) {
  if (rank == 0) return;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->rank == rank) {
      // std::next(it).base() is the forward iterator to the element that it points at.
      held.erase(std::next(it).base());
      return;
    }
  }
}
#else
void acquired(int, const char*, std::source_location) {}
void released(int) {}
#endif

}  // namespace lockorder

void Mutex::check(std::source_location where) { lockorder::acquired(rank_, name_, where); }
void Mutex::release() { lockorder::released(rank_); }
void SharedMutex::check(std::source_location where) { lockorder::acquired(rank_, name_, where); }
void SharedMutex::release() { lockorder::released(rank_); }

}  // namespace morvane::base
