#include "orvex/client/client.hpp"

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/client/detail/algorithm_container.hpp"
#include "orvex/client/python_algorithm.hpp"
#include "orvex/data/algorithms.hpp"
#include "orvex/detection/algorithm.hpp"

namespace orvex {
namespace {

/// An algorithm that is ready for use, and the way to give back what it took.
struct Opened {
    std::shared_ptr<AlgorithmObject> algorithm;
    std::function<void()> release;
};

ComputerVisionAPI find_installed(const std::string& name, const std::string& version) {
    const auto record = algorithms::get(name);
    if (!record) {
        throw AlgorithmDoesNotExist(fmt::format("no algorithm named {} is installed", name));
    }
    ComputerVisionAPI api(name, record->subfield_name);
    api.set_version(version);
    return api;
}

Opened open_raw_code(const ComputerVisionAPI& api) {
    const auto algorithm = std::make_shared<PythonAlgorithm>(api);
    algorithm->set_version(api.version());
    return {.algorithm = algorithm, .release = [algorithm] { algorithm->close(); }};
}

Opened open_container(const ComputerVisionAPI& api) {
    const auto container = detail::start_container(api.algorithm_name());
    ScopeExit abandon([&] { detail::abandon_container(container.id); });
    const auto algorithm = std::make_shared<ObjectDetectionAlgorithm>(
        api.field_name(), api.subfield_name(), api.algorithm_name(), container.base_url, container.cuda_available,
        container.id, api.version());
    abandon.release();
    return {.algorithm = algorithm, .release = [id = container.id] { detail::kill_container(id); }};
}

}  // namespace

Client::~Client() {
    try {
        close();
    } catch (const std::exception& failure) {
        log::dated_error(describe(failure));
    }
}

std::shared_ptr<AlgorithmObject> Client::get(const std::string& name, const std::string& version) {
    const auto api = find_installed(name, version);
    if (!options_.remote) {
        log::info(fmt::format("loading {}...", name));
    }
    auto opened = detail::runs_in_container(api) ? open_container(api) : open_raw_code(api);

    const std::lock_guard lock(mutex_);
    releases_.push_back(std::move(opened.release));
    return opened.algorithm;
}

void Client::close() {
    std::unique_lock lock(mutex_);
    const auto releases = std::exchange(releases_, {});
    lock.unlock();

    std::exception_ptr failure;
    for (const auto& release : releases) {
        try {
            release();
        } catch (const std::exception&) {
            failure = std::current_exception();  // The others hold containers and GPU memory too.
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace orvex
