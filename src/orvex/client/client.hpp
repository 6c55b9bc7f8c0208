#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/vision/algorithm_object.hpp"

namespace orvex {

struct ClientOptions {
    /// The client serves a session of the platform, which reports the progress itself, so nothing is logged.
    bool remote = false;
};

/// Hands out the algorithms that are installed on this machine. Any thread may call.
class Client {
public:
    explicit Client(ClientOptions options = {}) : options_(options) {}

    /// Closes the client, and logs a failure to.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Blocks until the algorithm is ready for use, as a RawCodeAlgorithm. In container mode an object detector is an
    /// ObjectDetectionAlgorithm instead, with a container of its own. Throws AlgorithmDoesNotExist,
    /// AlgorithmVersionNotFound, and whatever the algorithm's own code or the start of its container raises.
    std::shared_ptr<AlgorithmObject> get(const std::string& name, const std::string& version = "default");

    /// Releases every algorithm handed out so far, whose operations fail from then on, and removes their containers.
    /// It does not wait for a training in this process, which is told to stop. Closing again is harmless.
    void close();

private:
    ClientOptions options_;
    std::mutex mutex_;
    std::vector<std::function<void()>> releases_;
};

}  // namespace orvex
