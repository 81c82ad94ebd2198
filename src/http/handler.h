// Handler: what the server runs for each request, on the connection's own
// thread. A handler may be called concurrently for different requests, so it
// must be safe for concurrent use.
#pragma once

#include <functional>

namespace morvane::http {

class Request;
class ResponseWriter;

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace morvane::http
