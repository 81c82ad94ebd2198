// Packet and PacketRef: one RTP or RTCP packet from a publisher, immutable
// once made and shared by reference between the keyframe cache and every
// reader queue, so fan-out never copies media. The count, the fields and the
// bytes live in a single allocation. The reference count is atomic, so refs
// may be copied and dropped on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace morvane::relay {

class PacketRef;

class Packet {
 public:
  // track: the stream's track number; rtcp: a control packet of that track.
  static PacketRef make(uint8_t track, bool rtcp, std::span<const uint8_t> bytes);

  uint8_t track() const { return track_; }
  bool rtcp() const { return rtcp_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }

  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

 private:
  friend class PacketRef;
  Packet(uint8_t track, bool rtcp, uint16_t size) : size_(size), track_(track), rtcp_(rtcp) {}

  std::atomic<uint32_t> refs_{1};
  uint16_t size_;
  uint8_t track_;
  bool rtcp_;
  // The bytes follow the object in the same allocation.
};

class PacketRef {
 public:
  PacketRef() = default;
  ~PacketRef() { release(); }
  PacketRef(const PacketRef& o) : p_(o.p_) {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  PacketRef(PacketRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PacketRef& operator=(const PacketRef& o) {
    PacketRef copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  PacketRef& operator=(PacketRef&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }

  const Packet* operator->() const { return p_; }
  const Packet& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  const Packet* get() const { return p_; }

 private:
  friend class Packet;
  explicit PacketRef(Packet* p) : p_(p) {}
  void release() {
    if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      p_->~Packet();
      ::operator delete(p_);
    }
    p_ = nullptr;
  }

  Packet* p_ = nullptr;
};

// Interleaved frames carry at most 65535 bytes, so the size always fits.
inline PacketRef Packet::make(uint8_t track, bool rtcp, std::span<const uint8_t> bytes) {
  void* mem = ::operator new(sizeof(Packet) + bytes.size());
  Packet* p = new (mem) Packet(track, rtcp, static_cast<uint16_t>(bytes.size()));
  std::memcpy(reinterpret_cast<uint8_t*>(p + 1), bytes.data(), bytes.size());
  return PacketRef(p);
}

}  // namespace morvane::relay
