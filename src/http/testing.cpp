/*
 * Implements the test client and server runner. Client connects in its constructor over a unix
 * path or TCP host:port and wraps the socket in a SocketStream. send writes the raw bytes; read
 * parses one response with Beast through buffer_; readRaw drains buffer_ before reading the
 * socket; closedWithin checks for end of stream. ServerThread binds a listener, runs Server::serve
 * on a thread, and its destructor shuts the server down and joins.
 */
#include "http/testing.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <stdexcept>

namespace morvane::http::testing {

namespace h = boost::beast::http;

// A missing header gives an empty string, so tests compare absent headers with "".
std::string Reply::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

// On any failure fd_ stays invalid and stream_ stays null, which is what ok() reports.
Client::Client(const std::string& network, const std::string& address) {
  if (network == "unix") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy stops one byte short, so sun_path always ends in a NUL.
    std::strncpy(addr.sun_path, address.c_str(), sizeof addr.sun_path - 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) fd_ = std::move(fd);
  } else {
    size_t colon = address.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &list) == 0) {
      Fd fd(::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), list->ai_addr, list->ai_addrlen) == 0) fd_ = std::move(fd);
      ::freeaddrinfo(list);
    }
  }
  if (fd_.valid()) stream_ = std::make_unique<SocketStream>(fd_.get());
}

Status Client::send(std::string_view raw) {
  if (!ok()) return fail("not connected");
  return stream_->writeAll({raw});
}

Result<Reply> Client::read(bool head, std::chrono::milliseconds timeout) {
  if (!ok()) return fail("not connected");
  h::response_parser<h::string_body> parser;
  parser.body_limit(boost::none);
  // skip(head) makes the parser expect no body, which a HEAD reply's Content-Length would
  // otherwise demand.
  parser.skip(head);
  stream_->setReadDeadline(base::Clock::now() + timeout);
  boost::system::error_code ec;
  h::read(*stream_, buffer_, parser, ec);
  // Every read failure, a timeout included, is reported as Closed.
  if (ec) return fail("read response: " + ec.message(), ErrorKind::Closed);
  Reply out;
  auto msg = parser.release();
  out.status = static_cast<int>(msg.result_int());
  out.body = std::move(msg.body());
  out.headers = std::move(msg.base());
  return out;
}

Result<std::string> Client::readRaw(size_t n, std::chrono::milliseconds timeout) {
  if (!ok()) return fail("not connected");
  stream_->setReadDeadline(base::Clock::now() + timeout);
  std::string out(n, '\0');
  // Bytes that an earlier read left in buffer_ come first, then the rest are read from the socket.
  size_t got = std::min(n, buffer_.size());
  boost::asio::buffer_copy(boost::asio::buffer(out.data(), got), buffer_.data());
  buffer_.consume(got);
  while (got < n) {
    boost::system::error_code ec;
    got += stream_->read_some(boost::asio::buffer(out.data() + got, n - got), ec);
    if (ec) return fail("read: " + ec.message(), ErrorKind::Closed);
  }
  return out;
}

bool Client::closedWithin(std::chrono::milliseconds timeout) {
  if (!ok()) return true;
  stream_->setReadDeadline(base::Clock::now() + timeout);
  char byte;
  boost::system::error_code ec;
  size_t n = stream_->read_some(boost::asio::buffer(&byte, 1), ec);
  // Only end of stream counts as closed; a received byte or a timeout gives false.
  return n == 0 && ec && ec != boost::beast::error::timeout;
}

Result<Reply> roundTrip(const std::string& network, const std::string& address, std::string_view raw,
                        bool head) {
  Client c(network, address);
  if (auto st = c.send(raw); !st) return fail(st.error());
  return c.read(head);
}

std::string get(std::string_view target, std::string_view extraHeaders) {
  // get("/x") gives "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n".
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extraHeaders);
}

ServerThread::ServerThread(Handler handler, Options options, const std::string& network,
                           const std::string& address)
    : network_(network) {
  auto l = listen(network, address);
  if (!l) throw std::runtime_error(l.error().message());
  listener_ = std::move(*l);
  // Taken from the bound listener, so port 0 in the requested address becomes the real port.
  address_ = listener_->address();
  server_ = std::make_unique<Server>(std::move(handler), options);
  // The thread writes served_, and join() reads it only after joining.
  thread_ = std::thread([this] { served_ = server_->serve(*listener_); });
}

Status ServerThread::join() {
  if (thread_.joinable()) thread_.join();
  return served_;
}

ServerThread::~ServerThread() {
  (void)server_->shutdown(std::chrono::seconds(1));
  join();
}

}  // namespace morvane::http::testing
