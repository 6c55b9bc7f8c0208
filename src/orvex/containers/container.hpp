#pragma once

#include <string>
#include <vector>

#include "orvex/containers/engine.hpp"

/// Algorithm containers. Every call blocks, works on what the engine reports at that moment, and lets the engine's
/// errors through.
namespace orvex::container {

struct DockerImageNotFound : Error {
    using Error::Error;
};

struct DockerContainerNotFound : Error {
    using Error::Error;
};

/// The running containers, of whatever image.
std::vector<docker::Container> get_all();

docker::Container get(const std::string& image_id_or_name);

struct RunningAlgorithm {
    /// The container's short identifier.
    std::string id;
    std::string name;

    bool operator==(const RunningAlgorithm&) const = default;
};

std::vector<RunningAlgorithm> get_all_algorithms_running();

/// Stops and removes a container. Throws DockerContainerNotFound when there is none by this identifier or name, and
/// DockerImageNotFound, leaving it alone, when it is not an algorithm's.
void kill_algorithm(const std::string& algorithm_id);

/// The first failure ends it.
void kill_all_algorithms();

struct RunResult {
    docker::Container container;
    /// False when the container could only be started without the runtime that was asked for.
    bool cuda_available = false;
};

/// Starts the image "orvex/<algorithm_name>", sharing the host's IPC. If that fails, tries once more without
/// `runtime`, and nests the first failure in the second. Throws DockerImageNotFound.
RunResult run_algorithm(const std::string& algorithm_name, const std::vector<docker::PortBinding>& ports,
                        const std::string& runtime, const std::vector<docker::VolumeBinding>& volumes,
                        bool detach = true);

}  // namespace orvex::container
