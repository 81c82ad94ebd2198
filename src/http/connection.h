// Connection: serves the requests of one accepted connection, one after the
// other, on the calling thread: header and idle timeouts, 400 and 431
// replies, the handler call with its exception boundary, keep-alive and the
// hand-over of a hijacked socket. Not thread-safe; one thread runs serve().
// Started by the server for every connection it accepts.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>

#include "base/context.h"
#include "http/conn_table.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/peer_watcher.h"
#include "http/server.h"
#include "http/socket_stream.h"

namespace morvane::http {

class Exchange;
class ResponseWriter;
class Request;

class Connection {
 public:
  Connection(Conn conn, uint64_t id, const Options& options, const Handler& handler,
             PeerWatcher& watcher, ConnTable& table, const base::Context& serverCtx);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Returns when the connection is closed or has been hijacked.
  void serve();

 private:
  // Reads and answers one request. False when the connection must not carry
  // another one.
  bool serveOne(base::Clock::time_point headerDeadline);
  // Runs the handler; false when it threw after its response had begun.
  bool runHandler(ResponseWriter& w, Request& r, Exchange& ex);
  // A reply the server writes itself, followed by the end of the connection.
  void replyAndClose(int status, std::string_view text);
  // Ends the connection after a response in a way that lets the client read
  // it: our side is shut for writing, then unread input is drained briefly,
  // so closing does not reset the connection under the client.
  void closeGently();

  Conn conn_;
  const uint64_t id_;
  const Options& options_;
  const Handler& handler_;
  PeerWatcher& watcher_;
  ConnTable& table_;
  const base::Context& serverCtx_;
  SocketStream stream_;
  boost::beast::flat_buffer buffer_;
  bool hijacked_ = false;
};

}  // namespace morvane::http
