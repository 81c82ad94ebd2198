/*
 * Keeps the named streams in a map under mu_ and starts one source runner per stream when demand()
 * reports that a stream needs a source. Stream objects are shared: the map, Demand holders and
 * runner lambdas each hold a reference, so a stream removed from the map stays valid for whoever
 * still holds it. setStream, removeStream and close take streams out of the map under mu_, then
 * call Stream::remove() after releasing it. close() marks the relay closed before cancelling ctx_,
 * so demand() can no longer start runners while runners_.wait() runs.
 */
#include "relay/relay.h"

#include "base/ids.h"
#include "relay/log.h"
#include "relay/source_runner.h"

namespace morvane::relay {

Relay::Relay(base::Context ctx, RelayOptions options)
    : ctx_(ctx.withCancel()), options_(std::move(options)), secret_(base::randomHex(16)) {}

void Relay::setStream(const std::string& name, Source source) {
  std::shared_ptr<Stream> old;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    auto it = streams_.find(name);
    if (it != streams_.end()) {
      // Identical source text returns early, keeping the existing Stream object and its readers
      // untouched.
      if (it->second->source().text == source.text) return;
      old = std::move(it->second);
    }
    streams_[name] = std::make_shared<Stream>(name, std::move(source), options_.limits);
  }
  // Called after mu_ is released, keeping Relay::mu_ out of whatever locking or waiting remove()
  // does.
  if (old) old->remove();
  logAt(LogLevel::Info, "stream {}: {}", name, old ? "replaced" : "added");
}

bool Relay::removeStream(const std::string& name) {
  std::shared_ptr<Stream> old;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return false;
    old = std::move(it->second);
    streams_.erase(it);
  }
  old->remove();
  logAt(LogLevel::Info, "stream {}: removed", name);
  return true;
}

std::shared_ptr<Stream> Relay::find(const std::string& name) const {
  base::MutexLock lock(mu_);
  auto it = streams_.find(name);
  // Returns a shared reference, so the stream stays usable even if it is removed right after.
  return it == streams_.end() ? nullptr : it->second;
}

std::map<std::string, StreamInfo> Relay::list() const {
  std::vector<std::shared_ptr<Stream>> all;
  {
    base::MutexLock lock(mu_);
    for (auto& [name, s] : streams_) all.push_back(s);
  }
  std::map<std::string, StreamInfo> out;
  // info() runs outside mu_ on the copied references.
  for (auto& s : all) out.emplace(s->name(), s->info());
  return out;
}

Result<Demand> Relay::demand(const std::string& name) {
  // Under mu_ so that no runner can start once close() has begun waiting.
  base::MutexLock lock(mu_);
  auto it = streams_.find(name);
  if (closed_ || it == streams_.end()) return fail("stream not found", ErrorKind::NotFound);
  std::shared_ptr<Stream> s = it->second;
  // A true result from addDemand() starts a runner; the lambda holds s, keeping the stream alive
  // for the runner's whole run.
  if (s->addDemand()) {
    runners_.go([this, s] { runSource(ctx_, s, options_, secret_); });
  }
  return Demand(std::move(s));
}

void Relay::close() {
  std::map<std::string, std::shared_ptr<Stream>> all;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    all.swap(streams_);
  }
  ctx_.cancel();
  // A second close() finds the map already empty, so nothing is removed twice.
  for (auto& [name, s] : all) s->remove();
  runners_.wait();
}

}  // namespace morvane::relay
