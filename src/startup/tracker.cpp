#include "startup/tracker.h"

#include <atomic>
#include <thread>

#include "auth/atomic_json.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "startup/process_stats.h"
#include "startup/snapshot_json.h"

namespace morvane::startup {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPublishEvery = std::chrono::seconds(5);
constexpr size_t kMaxStages = 24;

int64_t millisSince(Clock::time_point from, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
}

}  // namespace

// Lock rule: mu_ is held across every publish, including the file write and
// the call of the database figures function, so that function must not call
// back into the tracker. end() waits for the publisher thread before taking
// mu_, so it must never run with mu_ held.
class Tracker {
 public:
  explicit Tracker(std::string path) : path_(std::move(path)), began_(Clock::now()) {
    snapshot_.RunID = base::newID();
    snapshot_.StartedAt = std::chrono::system_clock::now();
    snapshot_.State = "starting";
    stageBegan_ = began_;
  }
  // A tracker dropped without end() still stops its publisher; it writes
  // nothing more.
  ~Tracker() { stopPublisher(); }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Called once by Start, before the tracker is shared with other threads.
  void startPublisher() {
    publisher_ = std::thread([this] {
      while (done_.wait(kPublishEvery)) {
        base::MutexLock lock(mu_);
        publishLocked();
      }
    });
  }

  void begin(std::string_view phase) {
    if (!isKnownPhase(phase)) return;
    base::MutexLock lock(mu_);
    if (snapshot_.State != "starting" || snapshot_.Stages.size() >= kMaxStages) return;
    auto now = Clock::now();
    finishStageLocked(now);
    stageBegan_ = now;
    Stage st;
    st.Phase = phase;
    st.StartedAt = std::chrono::system_clock::now();
    snapshot_.Stages.push_back(std::move(st));
    publishLocked();
  }

  // Counts ride along with the next publish; writing here would cost a file
  // write with two flushes per recovered item.
  void count(std::string_view kind) {
    base::MutexLock lock(mu_);
    if (snapshot_.State != "starting" || snapshot_.Stages.empty()) return;
    Counts& c = snapshot_.Stages.back().counts;
    if (kind == "scanned") {
      ++c.Scanned;
    } else if (kind == "skipped") {
      ++c.Skipped;
    } else if (kind == "recovered") {
      ++c.Recovered;
    } else if (kind == "partial") {
      ++c.Partial;
    }
  }

  void observeDatabase(std::function<Database()> figures) {
    base::MutexLock lock(mu_);
    database_ = std::move(figures);
  }

  void end(std::string_view state) {
    if (ended_.exchange(true)) return;
    // No periodic publish may overwrite the final one.
    stopPublisher();
    base::MutexLock lock(mu_);
    std::string final = state == "ready" || state == "failed" ? std::string(state) : "interrupted";
    // Only a ready start completes its last phase; otherwise that phase stays
    // open to show where the start stopped.
    if (final == "ready") finishStageLocked(Clock::now());
    snapshot_.State = std::move(final);
    publishLocked();
  }

  Snapshot current() {
    base::MutexLock lock(mu_);
    return snapshot_;
  }

 private:
  void stopPublisher() {
    done_.cancel();
    if (publisher_.joinable()) publisher_.join();
  }

  void finishStageLocked(Clock::time_point now) REQUIRES(mu_) {
    if (snapshot_.Stages.empty()) return;
    Stage& last = snapshot_.Stages.back();
    last.ElapsedMS = millisSince(stageBegan_, now);
    last.Complete = true;
  }

  // A failed write is dropped: the snapshot in memory stays current and the
  // next publish writes it again.
  void publishLocked() REQUIRES(mu_) {
    auto now = Clock::now();
    snapshot_.UpdatedAt = std::chrono::system_clock::now();
    snapshot_.ElapsedMS = millisSince(began_, now);
    if (!snapshot_.Stages.empty() && !snapshot_.Stages.back().Complete) {
      snapshot_.Stages.back().ElapsedMS = millisSince(stageBegan_, now);
    }
    snapshot_.HeapBytes = heapBytes();
    snapshot_.Tasks = liveThreads();
    if (database_) snapshot_.Database = database_();
    (void)auth::AtomicJSON(path_, toJSON(snapshot_));
  }

  base::Mutex mu_;
  const std::string path_;
  Snapshot snapshot_ GUARDED_BY(mu_);
  const Clock::time_point began_;
  Clock::time_point stageBegan_ GUARDED_BY(mu_);
  std::function<Database()> database_ GUARDED_BY(mu_);

  // done_ tells the publisher to stop; joining it is the "stopped" signal.
  base::Context done_ = base::Context::background().withCancel();
  std::thread publisher_;
  std::atomic<bool> ended_{false};
};

std::shared_ptr<Tracker> Start(const std::string& path) {
  auto t = std::make_shared<Tracker>(path);
  t->begin("dependencies");
  t->startPublisher();
  return t;
}

void Begin(Tracker* t, std::string_view phase) {
  if (t) t->begin(phase);
}

void Count(Tracker* t, std::string_view kind) {
  if (t) t->count(kind);
}

void ObserveDatabase(Tracker* t, std::function<startup::Database()> figures) {
  if (t) t->observeDatabase(std::move(figures));
}

void End(Tracker* t, std::string_view state) {
  if (t) t->end(state);
}

Snapshot Current(Tracker* t) { return t ? t->current() : Snapshot{}; }

}  // namespace morvane::startup
