#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/client/python_algorithm.hpp"
#include "orvex/loop/channel.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/worker/server.hpp"
#include "orvex/worker/tasks.hpp"

namespace orvex {
namespace {

constexpr int FAILURE = 1;
constexpr int BAD_USAGE = 2;

struct Arguments {
    std::string name;
    std::optional<std::filesystem::path> code;
    AlgorithmServerOptions server;
};

/// Ends only by throwing: at a signal, or when a part of it runs out of descriptors.
void serve(Arguments arguments) {
    Channel<std::exception_ptr> broken;
    const auto stop = [&broken](std::exception_ptr failure) { broken.push(std::move(failure)); };
    arguments.server.on_broken = stop;
    const auto address = arguments.server.redis = redis::configured_address();
    const auto algorithm =
        std::make_shared<PythonAlgorithm>(ComputerVisionAPI(arguments.name, "object-detection"), arguments.code);
    tasks::Worker worker(redis_emitter(address), tasks::configured_inputs_folder());
    worker.deploy(algorithm);

    const TaskApp app(address, tasks::definitions(worker), stop);
    // The app waits for its tasks, and videos and trainings would not end by themselves.
    const ScopeExit end_tasks([&] {
        worker.stop();
        algorithm->close();
    });
    const AlgorithmServer server(arguments.server);
    console::print_line(fmt::format("http://{}:{}", arguments.server.host, server.port()));

    std::rethrow_exception(broken.take().value());
}

int run(int argc, char** argv) {
    Arguments arguments;
    CLI::App parser(
        "Serves one object-detection algorithm until SIGINT or SIGTERM. Needs a Redis at ORVEX_REDIS_URL. "
        "Prints its address once it is ready.",
        "orvex-algorithm-server");
    parser.add_option("--name", arguments.name, "The algorithm's name")->required();
    parser.add_option("--code", arguments.code, "The folder of its algorithm.py, in place of the installed code");
    parser.add_option("--host", arguments.server.host, "The address to listen on")->capture_default_str();
    parser.add_option("--port", arguments.server.port, "The port; 0 takes a free one")->capture_default_str();
    try {
        parser.parse(argc, argv);
        std::signal(SIGPIPE, SIG_IGN);
        const interrupt::Scope interrupts;
        serve(std::move(arguments));
    } catch (const CLI::ParseError& outcome) {
        return parser.exit(outcome) == 0 ? 0 : BAD_USAGE;
    } catch (const KeyboardInterrupt&) {
        return 0;
    } catch (...) {
        log::error(explain(std::current_exception()));
    }
    return FAILURE;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
    // OpenCV's parallel loops may fail to start a thread on one of their own, where nothing could catch it.
    orvex::log::end_uncaught_failures_with_a_line();
    return orvex::run(argc, argv);
}
