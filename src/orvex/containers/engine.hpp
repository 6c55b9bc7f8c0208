#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvex/base/json.hpp"

/// A client of Docker Engine's HTTP API. Every call blocks until the engine has answered and throws EngineError.
/// The objects are plain values, which any thread may use.
namespace orvex::docker {

/// The engine is out of reach, or refused a request.
struct EngineError : Error {
    using Error::Error;
};

/// The engine knows no such container or image.
struct NotFound : EngineError {
    using EngineError::EngineError;
};

struct Image {
    std::string id;
    /// What the container was asked to run: a name, which may have moved to a newer image since, or an identifier.
    std::string reference;
};

struct PortBinding {
    std::uint16_t container_port = 0;
    std::string host_address = "127.0.0.1";
    /// With zero the engine picks a free one; `Container::host_port` tells which.
    std::uint16_t host_port = 0;
};

struct VolumeBinding {
    /// Absolute, and must exist.
    std::filesystem::path host_path;
    std::filesystem::path container_path;
    bool read_only = false;
};

struct RunOptions {
    std::vector<PortBinding> ports;
    /// Empty for the engine's default.
    std::string runtime;
    std::vector<VolumeBinding> volumes;
    std::string ipc_mode;
    /// Without it, `run` waits for the container's end, and an exit status other than zero is an error.
    bool detach = true;
};

class Container;

class Engine {
public:
    /// `address` is "unix://<socket file>" or "tcp://<host>:<port>". `setting` names where it came from, if it
    /// was chosen, for the errors that it may have caused.
    explicit Engine(std::string address, std::string setting = {});

    /// The running containers, newest first.
    std::vector<Container> list() const;

    /// By identifier, whole or short, or by name.
    Container get(const std::string& id_or_name) const;

    /// Creates and starts a container. One that can't be started is removed again.
    Container run(const std::string& image_name, const RunOptions& options) const;

    /// The names of an image, with their tags.
    std::vector<std::string> image_names(const std::string& id_or_name) const;

private:
    friend class Container;

    struct Request;
    std::string send(const Request& request) const;

    std::string address_;
    std::string setting_;
};

class Container {
public:
    const std::string& id() const { return id_; }
    std::string short_id() const;
    const Image& image() const { return image_; }

    bool is_running() const;

    /// Where the engine published `container_port`. Nothing when it didn't, or the container has ended.
    std::optional<std::uint16_t> host_port(std::uint16_t container_port) const;

    /// The last lines that it wrote, to either output.
    std::string last_output() const;

    /// Asks it to end, and kills it if it hasn't after ten seconds. Harmless when it has ended already.
    void stop() const;

    /// A running container is only removed with `force`.
    void remove(bool force) const;

private:
    friend class Engine;

    Container(Engine engine, std::string id, Image image);

    Json inspect() const;
    void wait_for_success() const;

    Engine engine_;
    std::string id_;
    Image image_;
};

namespace client {

/// The engine that DOCKER_HOST names, or else the local one.
Engine get();

}  // namespace client
}  // namespace orvex::docker
