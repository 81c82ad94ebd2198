#include "http/splice.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <thread>

#include "http/socket_stream.h"

namespace morvane::http {

namespace {

// Shutting both sockets wakes whichever copy is still blocked on either one.
void shutBoth(int a, int b) {
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

void copy(int from, int to) {
  SocketStream in(from);
  SocketStream out(to);
  std::string buf(32 * 1024, '\0');
  for (;;) {
    boost::system::error_code ec;
    size_t n = in.read_some(boost::asio::buffer(buf), ec);
    if (ec || !out.writeAll({std::string_view(buf.data(), n)})) return;
  }
}

}  // namespace

void splice(const base::Context& ctx, int a, int b) {
  // One thread per direction: a single thread blocked writing to one side
  // could stall while that side waits for its own writes to be read.
  base::OnCancel cut(ctx, [a, b] { shutBoth(a, b); });
  std::jthread back([a, b] {
    copy(b, a);
    shutBoth(a, b);
  });
  copy(a, b);
  shutBoth(a, b);
}

}  // namespace morvane::http
