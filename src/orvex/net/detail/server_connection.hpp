#pragma once

#include "orvex/base/file_descriptor.hpp"
#include "orvex/net/server.hpp"

namespace orvex::net::detail {

/// Hands the requests that come over the non-blocking `socket` to `handler`, until either side is done with it.
Task<> serve_connection(FileDescriptor socket, std::shared_ptr<const Handler> handler);

}  // namespace orvex::net::detail
