/*
 * Exercises Stream as the hub of a relay: a run is begun with a key, one publisher per run is
 * admitted and given a generation number, and publish, play and endPublish all take that
 * generation. Each reader gets a ReaderQueue filtered by a track bitmask. With the keyframe cache
 * on, a new reader first receives the packets from the start of the last keyframe access unit. The
 * tests also cover per-reader queue overflow and how demand, idle time, runner exit and removal
 * end a run.
 */
#include "relay/stream.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "relay/net.h"

namespace morvane::relay {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Video is the first media section and audio the second, so in the packets below track 0 is video
// and track 1 is audio. The parsed description is copied into one shared const Description.
std::shared_ptr<const Description> h264WithAudio() {
  auto d = parseDescription(
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:streamid=1\r\n");
  return std::make_shared<const Description>(*d);
}

// An RTP packet of `track` with the timestamp and payload.
PacketRef rtp(uint8_t track, uint32_t ts, Bytes payload) {
  // Twelve header bytes with the timestamp big-endian at bytes 4 to 7, so ts 7000 becomes 0, 0,
  // 0x1b, 0x58, followed by the payload.
  Bytes p = {0x80, 96, 0, 0, uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 1, 2, 3, 4};
  p.insert(p.end(), payload.begin(), payload.end());
  return Packet::make(track, false, p);
}

// Pops batches of up to 16 until pop returns 0, keeping raw pointers so results compare by
// identity with the packets the test sent.
std::vector<const Packet*> drain(ReaderQueue& q) {
  std::vector<const Packet*> out;
  std::array<PacketRef, 16> batch;
  while (size_t n = q.pop(batch)) {
    for (size_t i = 0; i < n; i++) out.push_back(batch[i].get());
  }
  return out;
}

struct Publishing {
  std::shared_ptr<Stream> stream;
  uint64_t generation;
};

// Sets up the state most tests need: a run begun with key-1 and that key's publisher accepted. It
// returns the generation that every later publish and play must pass.
Publishing publishing(StreamLimits limits = {}) {
  auto s = std::make_shared<Stream>("cam", Source{}, limits);
  s->beginRun("key-1");
  auto gen = s->startPublish("key-1", h264WithAudio());
  EXPECT_TRUE(gen);
  return {s, *gen};
}

TEST(Stream, NewReaderStartsAtTheLastKeyframeAccessUnit) {
  auto [s, gen] = publishing();
  // A reader that came before any keyframe gets nothing from the cache.
  auto early = s->play(gen, 0b11);
  ASSERT_TRUE(early);
  std::vector<PacketRef> sent = {
      rtp(0, 1000, {0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce}),  // 0: SPS+PPS of the first keyframe
      rtp(0, 1000, {0x7c, 0x85, 1}),                            // 1: FU-A IDR start
      rtp(0, 1000, {0x7c, 0x45, 2}),                            // 2: FU-A IDR end
      rtp(1, 500, {0xaa}),                                      // 3: audio
      rtp(0, 4000, {0x41, 3}),                                  // 4: P frame
      rtp(0, 7000, {0x67, 0x42}),                               // 5: SPS of the second keyframe
      rtp(1, 800, {0xab}),                                      // 6: audio between SPS and IDR
      rtp(0, 7000, {0x68, 0xce}),                               // 7: PPS
      rtp(0, 7000, {0x65, 4}),                                  // 8: IDR
      rtp(0, 7000, {0x65, 5}),                                  // 9: second slice of that IDR
      rtp(1, 1100, {0xac}),                                     // 10: audio
      rtp(0, 10000, {0x41, 6}),                                 // 11: P frame
  };
  for (auto& p : sent) ASSERT_TRUE(s->publish(gen, p));

  // Packet 8 is the last IDR, but its access unit begins with the SPS of packet 5 at the same
  // timestamp 7000. A late reader therefore gets packets 5 through 11, including audio packet 6,
  // and then the live packet.
  auto late = s->play(gen, 0b11);
  ASSERT_TRUE(late);
  // Mask 0b01 selects only track 0, so this reader gets the same packets minus audio packets 6 and
  // 10.
  auto videoOnly = s->play(gen, 0b01);
  ASSERT_TRUE(videoOnly);
  PacketRef live = rtp(0, 13000, {0x41, 7});
  ASSERT_TRUE(s->publish(gen, live));

  std::vector<const Packet*> want;
  for (size_t i = 5; i < sent.size(); i++) want.push_back(sent[i].get());
  want.push_back(live.get());
  EXPECT_EQ(drain(**late), want);

  std::vector<const Packet*> wantVideo;
  for (const Packet* p : want) {
    if (p->track() == 0) wantVideo.push_back(p);
  }
  EXPECT_EQ(drain(**videoOnly), wantVideo);
  // The early reader was attached before anything was published, so it saw all twelve packets live
  // plus the thirteenth.
  EXPECT_EQ(drain(**early).size(), sent.size() + 1);
}

TEST(Stream, WithoutTheCacheReadersStartLive) {
  StreamLimits limits;
  limits.keyframeCache = false;
  auto [s, gen] = publishing(limits);
  // With the cache off, this IDR is not replayed to a reader that comes later, so the queue holds
  // only the packet published after play.
  s->publish(gen, rtp(0, 1000, {0x65, 1}));
  auto q = s->play(gen, 0b11);
  ASSERT_TRUE(q);
  PacketRef live = rtp(0, 4000, {0x41, 2});
  s->publish(gen, live);
  EXPECT_EQ(drain(**q), std::vector<const Packet*>{live.get()});
}

TEST(Stream, KeyframesTooFarApartLeaveNoCache) {
  StreamLimits limits;
  limits.cachePackets = 4;
  auto [s, gen] = publishing(limits);
  s->publish(gen, rtp(0, 1000, {0x65, 1}));
  // The IDR plus four P frames make five packets, more than the four the cache may hold, so a new
  // reader starts with an empty queue.
  for (uint32_t i = 1; i <= 4; i++) s->publish(gen, rtp(0, 1000 + 3000 * i, {0x41, 2}));
  auto q = s->play(gen, 0b11);
  ASSERT_TRUE(q);
  EXPECT_TRUE(drain(**q).empty());
}

TEST(Stream, ASlowReaderIsDroppedWhileTheOthersGetEverything) {
  StreamLimits limits;
  limits.queuePackets = 8;
  auto [s, gen] = publishing(limits);
  auto fast = *s->play(gen, 0b11);
  auto slow = *s->play(gen, 0b11);
  size_t received = 0;
  // The fast reader is drained after every publish and never nears its 8-packet limit. The slow
  // reader is never drained and overflows partway through the 40 packets.
  for (uint32_t i = 0; i < 40; i++) {
    ASSERT_TRUE(s->publish(gen, rtp(0, 3000 * i, {0x41})));
    received += drain(*fast).size();
  }
  EXPECT_EQ(received, 40u);
  EXPECT_EQ(slow->state(), ReaderQueue::State::Overflowed);
  // An overflowed queue pops nothing, and the reader no longer counts in info().playing.
  EXPECT_TRUE(drain(*slow).empty());
  // The overflow woke the slow reader, so its connection can close at once.
  EXPECT_EQ(waitFd(slow->wakeFd(), POLLIN, 0ms) & POLLIN, POLLIN);
  EXPECT_EQ(s->info().playing, 1);
  EXPECT_EQ(fast->state(), ReaderQueue::State::Open);
}

TEST(Stream, OnlyTheRunsPublisherIsAcceptedAndItsEndDisconnectsReaders) {
  auto s = std::make_shared<Stream>("cam", Source{}, StreamLimits{});
  EXPECT_FALSE(s->startPublish("key-1", h264WithAudio()));  // no run expects a publisher
  s->beginRun("key-1");
  EXPECT_FALSE(s->expectsPublisher("key-2"));
  // The key must match in full; a prefix of the run's key is refused.
  EXPECT_FALSE(s->startPublish("key-", h264WithAudio()));
  auto gen = s->startPublish("key-1", h264WithAudio());
  ASSERT_TRUE(gen);
  // While the first publisher is active, a second one with the same key fails with Exists.
  auto second = s->startPublish("key-1", h264WithAudio());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrorKind::Exists));

  // A zero timeout succeeds at once because a publisher is active, and it reports that publisher's
  // generation.
  auto published = s->waitPublished(base::Context::background(), 0ms);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->generation, *gen);
  auto q = *s->play(*gen, 0b01);

  // Ending the publish closes the reader with SourceEnded and retires the generation. After that,
  // publish with it fails, play gets Closed, and waitPublished times out because no new publisher
  // arrives.
  s->endPublish(*gen);
  EXPECT_EQ(q->state(), ReaderQueue::State::SourceEnded);
  EXPECT_FALSE(s->publish(*gen, rtp(0, 1, {0x41})));
  auto stale = s->play(*gen, 0b01);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrorKind::Closed));
  auto none = s->waitPublished(base::Context::background(), 10ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::DeadlineExceeded));

  // Once the stream is removed, waiting reports NotFound instead of a timeout.
  s->remove();
  auto removed = s->waitPublished(base::Context::background(), 10ms);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(ErrorKind::NotFound));
}

TEST(Stream, ARunEndsWhenIdleWhenItsProcessesExitOrWhenRemoved) {
  StreamLimits limits;
  limits.idleStop = 100ms;
  auto s = std::make_shared<Stream>("cam", Source{}, limits);
  ASSERT_TRUE(s->addDemand());   // the first reader starts the runner
  EXPECT_FALSE(s->addDemand());  // a second one finds it running

  s->beginRun("k-1");
  // runExited ends the run as Ended even though both readers still hold demand.
  s->runExited();
  EXPECT_EQ(s->waitRunEnd(), Stream::RunEnd::Ended);
  s->endRun();

  // Readers still there: the run lasts; once they leave it ends idle, no
  // earlier than the idle time.
  s->beginRun("k-2");
  // Both readers leave after 50ms, and only then does the 100ms idle time start, so the wait lasts
  // at least 150ms.
  std::thread leave([&] {
    std::this_thread::sleep_for(50ms);
    s->dropDemand();
    s->dropDemand();
  });
  auto start = base::Clock::now();
  EXPECT_EQ(s->waitRunEnd(), Stream::RunEnd::Idle);
  EXPECT_GE(base::Clock::now() - start, 150ms);
  leave.join();
  s->endRun();
  // With no demand left, finishRunner succeeds and the stream goes back to Idle.
  EXPECT_TRUE(s->finishRunner());
  EXPECT_EQ(s->info().state, StreamState::Idle);

  // A reader arriving while the runner winds down keeps it going.
  ASSERT_TRUE(s->addDemand());
  // New demand makes finishRunner return false, so the runner keeps going into the next run.
  EXPECT_FALSE(s->finishRunner());
  s->beginRun("k-3");
  std::thread remover([&] {
    std::this_thread::sleep_for(20ms);
    s->remove();
  });
  EXPECT_EQ(s->waitRunEnd(), Stream::RunEnd::Removed);
  remover.join();
  // After removal, waitRestart reports that no restart is coming.
  EXPECT_FALSE(s->waitRestart(1s));
  EXPECT_TRUE(s->finishRunner());
}

}  // namespace
}  // namespace morvane::relay
