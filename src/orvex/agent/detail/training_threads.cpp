/*
 * Runs each training on a `std::async` thread and keeps its future. Destroying such a future
 * blocks until the thread returns, so the destructor's wait happens as `threads_` is destroyed,
 * after the log line.
 */
#include "orvex/agent/detail/training_threads.hpp"

#include <utility>

#include "orvex/base/log.hpp"

namespace orvex::machines::detail {

TrainingThreads::~TrainingThreads() {
    forget_ended();
    if (!threads_.empty()) {
        log::info("waiting for the training to return. Interrupt again to end it at once.");
    }
}

void TrainingThreads::start(std::function<void()> training) {
    forget_ended();
    // The exchange moves the training into a temporary that dies with the call, though the future
    // may be kept longer.
    threads_.push_back(
        std::async(std::launch::async, [body = std::move(training)]() mutable { std::exchange(body, nullptr)(); }));
}

void TrainingThreads::forget_ended() {
    std::erase_if(threads_, [](const auto& thread) {
        return thread.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
    });
}

}  // namespace orvex::machines::detail
