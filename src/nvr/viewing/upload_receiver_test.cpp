#include "nvr/viewing/upload_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "http/testing.h"

namespace morvane::nvr {
namespace {

namespace ht = http::testing;

class UploadReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = UploadReceiver::start(base::Context::background(), buffer_, "tok123");
    ASSERT_TRUE(r) << r.error().message();
    receiver_ = std::move(*r);
    const std::string& base = receiver_->base();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    ASSERT_TRUE(base.ends_with("/tok123/")) << base;
    address_ = base.substr(7, base.size() - 7 - 8);
  }

  Result<ht::Reply> send(const std::string& method, const std::string& path, const std::string& body) {
    return ht::roundTrip("tcp", address_,
                         method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  LiveBuffer buffer_;
  std::unique_ptr<UploadReceiver> receiver_;
  std::string address_;
};

TEST_F(UploadReceiverTest, StoresUploadsUnderItsTokenAndRefusesEverythingElse) {
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"PUT", "/tok123/p-1.m4s", "fragment", 204},
      {"PUT", "/tok124/p-2.m4s", "fragment", 404},
      {"PUT", "/p-2.m4s", "fragment", 404},
      {"PUT", "/tok123/P-2.m4s", "fragment", 404},
      {"PUT", "/tok123/sub/p-2.m4s", "fragment", 404},
      {"PUT", "/tok123/p-2.mkv", "fragment", 404},
      {"POST", "/tok123/p-2.m4s", "fragment", 405},
      {"GET", "/tok123/p-1.m4s", "", 405},
      {"PUT", "/tok123/index.m3u8", "not a playlist", 400},
  };
  for (const Case& c : cases) {
    auto reply = send(c.method, c.path, c.body);
    ASSERT_TRUE(reply) << c.method << " " << c.path << ": " << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path << ": " << reply->body;
  }
  auto stored = buffer_.get("p-1.m4s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->data, "fragment");
  EXPECT_FALSE(buffer_.get("p-2.m4s"));
  EXPECT_EQ(send("PUT", "/tok123/index.m3u8", "oops")->body, "invalid playlist\n");
}

TEST_F(UploadReceiverTest, BoundsBodySizesByKind) {
  const size_t playlistMax = 64 * 1024, chunkMax = LiveBuffer::kMaxChunkBytes;
  auto body = [](const std::string& name, size_t size) {
    return name == "index.m3u8" ? "#EXTM3U\n" + std::string(size - 8, '\n') : std::string(size, 'x');
  };
  struct Case {
    std::string name;
    size_t size;
    int status;
  } cases[] = {
      {"index.m3u8", playlistMax, 204},
      {"index.m3u8", playlistMax + 1, 413},
      {"big.m4s", chunkMax, 204},
      {"bigger.m4s", chunkMax + 1, 413},
  };
  for (const Case& c : cases) {
    // A refused body is declared but not sent: the receiver answers from
    // the declared length without reading it.
    const std::string head = "PUT /tok123/" + c.name + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(c.size) + "\r\n\r\n";
    auto reply = ht::roundTrip("tcp", address_, c.status == 204 ? head + body(c.name, c.size) : head);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.name << " of " << c.size << " bytes";
  }
  EXPECT_EQ(buffer_.stats().bytes, chunkMax);

  // A body that never declares its length is cut off at the same limit.
  auto chunked = ht::roundTrip("tcp", address_,
                               "PUT /tok123/index.m3u8 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "10001\r\n" + std::string(playlistMax + 1, 'x') + "\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->status, 413);
}

TEST_F(UploadReceiverTest, RefusesAFifthUploadInProgress) {
  std::vector<base::Slot> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(*buffer_.requests.tryTake());
  auto reply = send("PUT", "/tok123/p-1.m4s", "fragment");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 503);
  busy.clear();
  EXPECT_EQ(send("PUT", "/tok123/p-1.m4s", "fragment")->status, 204);
}

// ffmpeg closes its sending side after the body and only then reads the
// reply; the upload must still be stored and answered, also when it had to
// wait for its turn.
TEST_F(UploadReceiverTest, AnswersAClientThatClosedItsSendingSide) {
  std::optional<base::Slot> turn = buffer_.uploads.tryTake();
  ASSERT_TRUE(turn);

  base::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address_.substr(address_.find(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "PUT /tok123/p-1.m4s HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\ndata";
  ASSERT_EQ(::send(sock.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_EQ(::shutdown(sock.get(), SHUT_WR), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server notices the half-close
  turn.reset();

  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::recv(sock.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 204")) << reply;
  auto stored = buffer_.get("p-1.m4s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->data, "data");
}

}  // namespace
}  // namespace morvane::nvr
