/*
 * Each method holds mu_ for its whole body; remove and beginShutdown notify cv_ so that waitRoom
 * and waitEmpty, which sleep on it, check their condition again.
 */
#include "http/conn_table.h"

#include <sys/socket.h>

namespace morvane::http {

bool ConnTable::waitRoom() {
  base::MutexLock lock(mu_);
  while (!shutting_ && conns_.size() >= max_) cv_.wait(mu_);
  return !shutting_;
}

std::optional<uint64_t> ConnTable::add(int fd) {
  base::MutexLock lock(mu_);
  if (shutting_) return std::nullopt;
  uint64_t id = next_++;
  conns_.emplace(id, Entry{fd, false});
  return id;
}

bool ConnTable::setBusy(uint64_t id) {
  base::MutexLock lock(mu_);
  if (shutting_) return false;
  conns_.at(id).busy = true;
  return true;
}

void ConnTable::setIdle(uint64_t id) {
  base::MutexLock lock(mu_);
  conns_.at(id).busy = false;
}

void ConnTable::remove(uint64_t id) {
  base::MutexLock lock(mu_);
  conns_.erase(id);
  cv_.notify_all();
}

bool ConnTable::shuttingDown() const {
  base::MutexLock lock(mu_);
  return shutting_;
}

void ConnTable::beginShutdown() {
  base::MutexLock lock(mu_);
  shutting_ = true;
  for (auto& [id, e] : conns_) {
    // Busy sockets are left to finish their request; setBusy then refuses their next one.
    if (!e.busy) ::shutdown(e.fd, SHUT_RDWR);
  }
  cv_.notify_all();
}

bool ConnTable::waitEmpty(base::Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  while (!conns_.empty()) {
    // On timeout the table may have emptied just then, so emptiness is checked once more under the
    // lock.
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return conns_.empty();
  }
  return true;
}

void ConnTable::cutAll() {
  base::MutexLock lock(mu_);
  for (auto& [id, e] : conns_) ::shutdown(e.fd, SHUT_RDWR);
}

}  // namespace morvane::http
