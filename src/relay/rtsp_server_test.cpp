// The RTSP server in process, with the test as the stream's publisher (it
// knows the relay's secret), so it can send more than a camera would.
#include "relay/rtsp_server.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "relay/relay.h"
#include "relay/rtsp_client.h"
#include "support/temp_dir.h"

namespace morvane::relay {
namespace {

using namespace std::chrono_literals;

class RtspServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the source's ffmpeg: it runs until stopped and never
    // publishes, which the test does instead.
    std::string fake = tmp_.file("ffmpeg");
    testing::writeFile(fake, "#!/bin/sh\nexec sleep 600\n");
    ::chmod(fake.c_str(), 0700);

    auto listener = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    address_ = localAddress(listener->get());
    RelayOptions options;
    options.publishAddress = address_;
    options.ffmpeg = fake;
    relay_ = std::make_unique<Relay>(base::Context::background(), options);
    relay_->setStream("cam", *parseSource("rtsp://camera.invalid/live", Origin::ConfigFile));
    server_ = std::make_unique<RtspServer>(*relay_, std::move(*listener));
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    server_->stop();
    thread_.join();
    relay_->close();
  }

  std::string url(const std::string& path) const { return "rtsp://" + address_ + "/" + path; }

  // Publishes one H.264 track the way the relay's own ffmpeg does, once the
  // source run waits for it.
  Result<RtspClient> publish() {
    std::string key = relay_->secret() + "-1";
    auto stream = relay_->find("cam");
    for (int i = 0; i < 100 && !stream->expectsPublisher(key); i++) std::this_thread::sleep_for(50ms);
    std::string base = url(key + "/cam");
    auto c = RtspClient::connect(base);
    if (!c) return c;
    std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";
    for (auto [method, uri, headers, body] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::pair<std::string, std::string>>, std::string>>{
             {"ANNOUNCE", base, {{"Content-Type", "application/sdp"}}, sdp},
             {"SETUP", base + "/streamid=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"}}, ""},
             {"RECORD", base, {{"Range", "npt=0.000-"}}, ""}}) {
      auto r = c->request(method, uri, headers, body);
      if (!r) return fail(r.error());
      if (r->status != 200) return fail(method + " answered " + std::to_string(r->status));
    }
    return c;
  }

  testing::TempDir tmp_;
  std::string address_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<RtspServer> server_;
  std::thread thread_;
};

// An interleaved RTP packet of 1400 bytes with the sequence number.
std::string frame(uint16_t seq) {
  std::string f(4 + 1400, '\x41');
  f[0] = '$';
  f[1] = 0;
  f[2] = static_cast<char>(1400 >> 8);
  f[3] = static_cast<char>(1400 & 0xff);
  const char header[] = {'\x80', 96, static_cast<char>(seq >> 8), static_cast<char>(seq), 0, 0, 0, 1, 1, 2, 3, 4};
  f.replace(4, sizeof header, header, sizeof header);
  return f;
}

TEST_F(RtspServerTest, ResponsesToAPlayingReaderWaitForPacketBoundaries) {
  std::optional<RtspClient> reader;
  std::thread play([&] {
    auto c = RtspClient::connect(url("cam"));
    if (c && c->play()) reader.emplace(std::move(*c));
  });
  auto publisher = publish();
  ASSERT_TRUE(publisher) << publisher.error().message();
  play.join();
  ASSERT_TRUE(reader);

  // Far more than the reader's socket holds, while it does not read: the
  // relay is left in the middle of a packet when the request comes.
  constexpr int kPackets = 6000;
  std::string burst;
  for (int i = 0; i < kPackets; i++) burst += frame(static_cast<uint16_t>(i));
  ASSERT_EQ(::send(publisher->fd(), burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
  std::this_thread::sleep_for(300ms);

  std::vector<uint16_t> seqs;
  auto note = [&](std::span<const uint8_t> p) {
    if (p.size() == 1400 && p[0] == 0x80) seqs.push_back(static_cast<uint16_t>((p[2] << 8) | p[3]));
  };
  auto r = reader->request("GET_PARAMETER", url("cam"), {}, {}, note);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  while (seqs.size() < kPackets) {
    auto f = reader->next();
    ASSERT_TRUE(f) << f.error().message() << " after " << seqs.size() << " packets";
    ASSERT_EQ(f->channel, 0);
    size_t before = seqs.size();
    note(f->data);
    ASSERT_EQ(seqs.size(), before + 1) << "a frame that is not one of the packets sent";
  }
  // Every packet, whole and in order: the response went in between two.
  for (int i = 0; i < kPackets; i++) ASSERT_EQ(seqs[i], i);
}

}  // namespace
}  // namespace morvane::relay
