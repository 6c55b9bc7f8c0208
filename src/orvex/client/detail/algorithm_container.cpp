#include "orvex/client/detail/algorithm_container.hpp"

#include <future>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/containers/container.hpp"
#include "orvex/data/config.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/system/system.hpp"
#include "orvex/vision/media.hpp"

namespace orvex::detail {
namespace {

// What docker/Dockerfile promises of an image.
constexpr std::uint16_t SERVER_PORT = 5000;
constexpr auto INPUTS_FOLDER = "/inputs/";
constexpr auto SYSTEM_FOLDER = "/var/lib/orvex/system";

constexpr auto GPU_RUNTIME = "nvidia";

/// In real time. The server answers once it has loaded the algorithm's code and all that this imports.
constexpr Seconds START_TIME_LIMIT{300};
constexpr Seconds PROBE_TIME_LIMIT{5};
constexpr Seconds PROBE_INTERVAL{0.1};

/// The engine would carry out a request that an interrupt cut short, and leave a container that nobody knows of.
/// Only the main thread is ever interrupted.
auto uninterrupted(std::invocable auto request) {
    return std::async(std::launch::async, request).get();
}

std::vector<docker::VolumeBinding> shared_folders() {
    const auto system = config::get_system_folder_path();
    const auto media = std::filesystem::absolute(media_folder());
    std::filesystem::create_directories(media);

    // The image's own settings lead to the one place, and paths that were made on this machine to the other.
    std::vector<docker::VolumeBinding> volumes{{media, INPUTS_FOLDER}, {system, SYSTEM_FOLDER}};
    if (system != SYSTEM_FOLDER) {
        volumes.push_back({system, system});
    }
    return volumes;
}

/// Connecting proves nothing: the engine accepts on a published port before anything listens behind it.
bool answers(const std::string& base_url) {
    try {
        net::HttpClient().send({.url = base_url, .limits = {.total = PROBE_TIME_LIMIT}});
        return true;
    } catch (const net::TransferError&) {
        return false;
    }
}

/// Returns the server's address.
std::string wait_for_server(const docker::Container& container, const std::string& algorithm_name) {
    const auto failure = [&](std::string_view event) {
        return fmt::format("the container of {} {}. Its last output: {}", algorithm_name, event,
                           container.last_output());
    };
    const auto started = std::chrono::steady_clock::now();
    while (const auto port = container.host_port(SERVER_PORT)) {
        if (auto base_url = fmt::format("http://127.0.0.1:{}", *port); answers(base_url)) {
            return base_url;
        }
        if (std::chrono::steady_clock::now() - started > START_TIME_LIMIT) {
            throw TimeoutError(failure(fmt::format("did not answer within {} seconds", START_TIME_LIMIT.count())));
        }
        interrupt::wait_readable(-1, PROBE_INTERVAL);
    }
    throw Error(failure("ended before its server answered"));
}

}  // namespace

bool runs_in_container(const ComputerVisionAPI& api) {
    return !system::is_using_raw_code() && api.subfield_name() == "object-detection";
}

AlgorithmContainer start_container(const std::string& algorithm_name) {
    const auto run = uninterrupted([&] {
        return container::run_algorithm(algorithm_name, {{.container_port = SERVER_PORT, .host_address = "127.0.0.1"}},
                                        GPU_RUNTIME, shared_folders());
    });
    const auto id = run.container.short_id();
    ScopeExit abandon([&] { abandon_container(id); });
    const auto base_url = wait_for_server(run.container, algorithm_name);
    abandon.release();
    return {.id = id, .base_url = base_url, .cuda_available = run.cuda_available};
}

void kill_container(const std::string& id) {
    try {
        uninterrupted([&] { container::kill_algorithm(id); });
    } catch (const container::DockerContainerNotFound&) {
        // Somebody was quicker, with `orvex containers kill` perhaps.
    }
}

void abandon_container(const std::string& id) noexcept {
    try {
        kill_container(id);
    } catch (const std::exception& failure) {
        log::error(fmt::format("container {} could not be removed: {}", id, describe(failure)));
    }
}

}  // namespace orvex::detail
