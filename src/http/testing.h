// Test support for HTTP code: a server on a real socket run on its own thread,
// and a raw client that sends bytes as written and parses the reply. Not
// thread-safe; each test thread uses its own objects. Linked only into tests.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "http/fd.h"
#include "http/server.h"
#include "http/socket_stream.h"

namespace morvane::http::testing {

struct Reply {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::string header(std::string_view name) const;
};

class Client {
 public:
  // Connects at once; ok() tells whether it worked.
  Client(const std::string& network, const std::string& address);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_.valid(); }
  Status send(std::string_view raw);
  // Reads one response; head: it answers a HEAD request (no body follows).
  Result<Reply> read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads exactly n bytes as they come, for a connection that left HTTP.
  Result<std::string> readRaw(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection within timeout, without
  // sending anything more.
  bool closedWithin(std::chrono::milliseconds timeout);
  void close() { fd_.reset(); }

 private:
  Fd fd_;
  std::unique_ptr<SocketStream> stream_;
  boost::beast::flat_buffer buffer_;
};

// Sends raw on a new connection and reads one response.
Result<Reply> roundTrip(const std::string& network, const std::string& address, std::string_view raw,
                        bool head = false);

// "GET <target> HTTP/1.1" with a Host header and any extra header lines.
std::string get(std::string_view target, std::string_view extraHeaders = "");

// A Server serving one listener on its own thread; shut down (1 s grace) when
// destroyed unless the test did it.
class ServerThread {
 public:
  explicit ServerThread(Handler handler, Options options = {}, const std::string& network = "tcp",
                        const std::string& address = "127.0.0.1:0");
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }
  Server& server() { return *server_; }
  // Waits for serve() to return and gives its result.
  Status join();

 private:
  std::string network_;
  std::string address_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Server> server_;
  Status served_;
  std::thread thread_;
};

}  // namespace morvane::http::testing
