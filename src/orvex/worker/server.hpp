#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvex/worker/redis.hpp"

namespace orvex {

struct AlgorithmServerOptions {
    std::string host = "127.0.0.1";
    /// Zero takes any free port.
    std::uint16_t port = 5000;
    redis::Address redis;
    /// Told when the server can no longer hear the workers for want of descriptors.
    redis::BrokenHandler on_broken;
};

/// The server of an algorithm container. It pairs each HTTP request and each client event with its task in the queue,
/// and relays the workers' events to every client. A task that fails, or that Redis can't carry, is answered with
/// {"error": text} or "error_ocurred". It serves on threads of its own for as long as it exists.
class AlgorithmServer {
public:
    /// Listens once Redis answers. Throws RedisError, and Error when it can't listen.
    explicit AlgorithmServer(const AlgorithmServerOptions& options);
    ~AlgorithmServer();

    std::uint16_t port() const;

private:
    class Implementation;

    std::unique_ptr<Implementation> implementation_;
};

}  // namespace orvex
