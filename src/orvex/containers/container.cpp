#include "orvex/containers/container.hpp"

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/containers/image.hpp"

namespace orvex::container {
namespace {

namespace image = docker::image;

std::optional<std::string> algorithm_of(const docker::Container& container) {
    const auto image_name = image::get_name(container.image());
    return image::is_an_algorithm(image_name) ? std::optional(image::get_algorithm_name(image_name)) : std::nullopt;
}

}  // namespace

std::vector<docker::Container> get_all() {
    return docker::client::get().list();
}

docker::Container get(const std::string& image_id_or_name) {
    return docker::client::get().get(image_id_or_name);
}

std::vector<RunningAlgorithm> get_all_algorithms_running() {
    std::vector<RunningAlgorithm> running;
    for (const auto& container : get_all()) {
        if (const auto name = algorithm_of(container)) {
            running.push_back({.id = container.short_id(), .name = *name});
        }
    }
    return running;
}

void kill_algorithm(const std::string& algorithm_id) {
    const auto not_found = fmt::format("no algorithm with ID {} was found", algorithm_id);
    try {
        const auto container = get(algorithm_id);
        const auto name = algorithm_of(container);
        if (!name) {
            throw DockerImageNotFound(not_found);
        }
        log::info(fmt::format("killing {} with ID {}...", *name, algorithm_id));
        container.stop();
        container.remove(/*force=*/true);
    } catch (const docker::NotFound&) {
        std::throw_with_nested(DockerContainerNotFound(not_found));
    }
}

void kill_all_algorithms() {
    for (const auto& algorithm : get_all_algorithms_running()) {
        kill_algorithm(algorithm.id);
    }
}

RunResult run_algorithm(const std::string& algorithm_name, const std::vector<docker::PortBinding>& ports,
                        const std::string& runtime, const std::vector<docker::VolumeBinding>& volumes, bool detach) {
    const auto image_name = std::string(image::ALGORITHM_PREFIX) + algorithm_name;
    if (!image::exists(image_name)) {
        throw DockerImageNotFound(fmt::format("docker image {} not found", image_name));
    }

    const auto engine = docker::client::get();
    docker::RunOptions options{
        .ports = ports, .runtime = runtime, .volumes = volumes, .ipc_mode = "host", .detach = detach};
    std::exception_ptr first_failure;
    try {
        return {.container = engine.run(image_name, options), .cuda_available = true};
    } catch (const std::exception&) {
        first_failure = std::current_exception();
    }

    options.runtime.clear();
    try {
        return {.container = engine.run(image_name, options), .cuda_available = false};
    } catch (const docker::NotFound& error) {
        throw_with_cause(error, first_failure);
    } catch (const docker::EngineError& error) {
        throw_with_cause(error, first_failure);
    }
}

}  // namespace orvex::container
