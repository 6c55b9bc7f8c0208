/*
 * Provides what tests of the worker talk to: a Redis process on loopback, an algorithm that
 * records its calls and can be made to fail, and a container that joins them to a worker and a
 * server. Calls may come from other threads than the test's, so a mutex guards the hook and the
 * record of calls, while the detections are counted atomically.
 */
#include "support/algorithm_container.hpp"

#include <fmt/core.h>
#include <opencv2/videoio.hpp>

#include "orvex/system/system.hpp"

namespace orvex::test {

// The channels weigh differently so that swapping them changes the result: sums of 10, 20 and 30
// give 10 + 60 + 210 = 280, but 30, 20 and 10 give 160.
double fingerprint(const cv::Mat& image) {
    const auto sums = cv::sum(image);
    return sums[0] + 3 * sums[1] + 7 * sums[2];
}

std::vector<double> fingerprints(const std::filesystem::path& video) {
    std::vector<double> all;
    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    for (cv::Mat frame; capture.read(frame);) {
        all.push_back(fingerprint(frame));
    }
    return all;
}

RedisServer::RedisServer() : address_{.host = "127.0.0.1", .database = 1} {
    // A port that was free when it was chosen may have been taken by another test before Redis binds it.
    constexpr int MOST_TRIES = 3;
    for (int tries = 1;; ++tries) {
        address_.port = system::get_free_tcp_port();
        if (try_start()) {
            return;
        }
        if (tries == MOST_TRIES) {
            throw Error("redis did not start: " + process_->out());
        }
    }
}

std::string RedisServer::url() const {
    return fmt::format("redis://{}:{}/{}", address_.host, address_.port, address_.database);
}

void RedisServer::start() {
    if (!try_start()) {
        throw Error("redis did not start: " + process_->out());
    }
}

bool RedisServer::try_start() {
    // Emplacing first destroys the previous Child, which kills and reaps the old server, so the
    // port is released before the new one binds it.
    process_.emplace(std::vector<std::string>{"redis-server", "--bind", address_.host, "--port",
                                              std::to_string(address_.port), "--save", "", "--dir", scratch()});
    const auto said = [&](std::string_view words) { return process_->out().find(words) != std::string::npos; };
    // Waiting for either message lets a taken port return false at once. If neither comes, this
    // throws, and the constructor makes no further try.
    if (!eventually([&] { return said("Ready to accept") || said("Failed listening"); })) {
        throw Error("redis did not start: " + process_->out());
    }
    return said("Ready to accept");
}

void ScriptedAlgorithm::set_hook(Hook hook) {
    const std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void ScriptedAlgorithm::fail(const std::string& operation, const std::string& message, int after) {
    // The hook is copied for each run, so the copies share one counter. With `after` at 2,
    // matching calls see 2, 1 and 0: two pass, and the third and later ones throw.
    set_hook([=, left = std::make_shared<std::atomic<int>>(after)](const std::string& called) {
        if (called == operation && (*left)-- <= 0) {
            throw Error(message);
        }
    });
}

Json ScriptedAlgorithm::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

Json ScriptedAlgorithm::detect(const cv::Mat& image) {
    run_hook("detect");
    ++detections_;
    return Json::array({{{"class", "box"},
                         {"confidence", 0.5},
                         {"x", 40},
                         {"y", 40},
                         {"width", 100},
                         {"height", 100},
                         {"fingerprint", fingerprint(image)}}});
}

void ScriptedAlgorithm::train(const TrainingRequest& request) {
    for (int epoch = 0; epoch < request.kwargs.value("epochs", 0); ++epoch) {
        logger_->log_metrics({{"epoch", epoch}});
    }
    record({"train", request.dataset, request.experiment, request.hyperparameters, request.weights, request.kwargs});
}

void ScriptedAlgorithm::record(const Json& call) {
    {
        // The lock must end before run_hook, which takes the same mutex and would deadlock. A call
        // is recorded even when its hook throws.
        const std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    run_hook(call[0]);
}

void ScriptedAlgorithm::run_hook(const std::string& operation) const {
    std::unique_lock lock(mutex_);
    // The hook runs from a copy without the lock, so one that blocks doesn't hold up `calls` or
    // `set_hook` on other threads.
    const auto hook = hook_;
    lock.unlock();
    if (hook) {
        hook(operation);
    }
}

AlgorithmContainer::AlgorithmContainer() {
    worker.deploy(algorithm);
    set_variable("ORVEX_MEDIA_FOLDER", SAMPLES);
}

}  // namespace orvex::test
