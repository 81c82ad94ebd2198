// SocketStream: a connected stream socket (TCP or unix) seen as a Beast
// synchronous stream, with a read deadline enforced by poll instead of a timer
// thread. Not thread-safe; the caller serialises. Another thread may still
// shutdown(2) the socket to wake a blocked call. Used by the server's
// connections and by the tests' client.
#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace morvane::http {

class SocketStream {
 public:
  // Puts fd into non-blocking mode; does not take ownership.
  explicit SocketStream(int fd);
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Reads that have not completed by the deadline fail with
  // boost::beast::error::timeout. Writes have no deadline.
  void setReadDeadline(std::optional<base::Clock::time_point> deadline) { deadline_ = deadline; }

  // Waits, without reading, until the socket has bytes or an end to report.
  // False when the deadline passed first.
  bool waitReadable(std::optional<base::Clock::time_point> deadline);

  // Writes every byte of the pieces, in order.
  Status writeAll(std::initializer_list<std::string_view> pieces);

  // The Beast SyncReadStream and SyncWriteStream requirements.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    Iovecs v = gather(buffers);
    return readv(v, ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    Iovecs v = gather(buffers);
    return writev(v, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr int kMaxIovecs = 16;
  struct Iovecs {
    iovec v[kMaxIovecs];
    int n = 0;
  };

  // A partial read or write is allowed, so buffers past kMaxIovecs are left
  // for the next call.
  template <class Sequence>
  static Iovecs gather(const Sequence& buffers) {
    Iovecs out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && out.n < kMaxIovecs; ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      out.v[out.n++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
    return out;
  }

  size_t readv(Iovecs& v, boost::system::error_code& ec);
  size_t writev(Iovecs& v, boost::system::error_code& ec);
  // Polls for events; false when the deadline passed first.
  bool waitFor(short events, std::optional<base::Clock::time_point> deadline);

  int fd_;
  std::optional<base::Clock::time_point> deadline_;
};

}  // namespace morvane::http
