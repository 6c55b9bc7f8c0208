/*
 * Runs one piece of work as a task, sends optional statuses around it, and keeps its failure for
 * wait to rethrow.
 */
#include "orvex/dataset/detail/job.hpp"

namespace orvex::setup::detail {

void Job::start(Task<> work, std::optional<Remote> remote, Statuses statuses) {
    if (std::exchange(started_, true)) {
        throw Error("this work has been started already");
    }
    unfinished_ = true;
    // The job comes in as a parameter because a coroutine's frame keeps its parameters, while a
    // lambda's captures would die when start returns.
    const auto keep_failure = [](std::shared_ptr<Job> job, Task<> steps) -> Task<> {
        job->error_ = co_await loop::failure_of(std::move(steps));
    };
    task_ = loop::create_task(
        keep_failure(shared_from_this(), run(std::move(work), std::move(remote), std::move(statuses))));
}

Task<> Job::run(Task<> work, std::optional<Remote> remote, Statuses statuses) {
    if (remote) {
        co_await remote->send_status(statuses.opening, remote->channel_name);
    }
    co_await work;
    // Cleared before the closing status, so a failure to send that one still finds the work
    // finished.
    unfinished_ = false;
    if (remote) {
        co_await remote->send_status(statuses.closing, remote->channel_name);
    }
}

Task<> Job::wait() const {
    return [](std::shared_ptr<const Job> job) -> Task<> {
        co_await job->task_.join();
        if (job->error_) {
            std::rethrow_exception(job->error_);
        }
    }(shared_from_this());
}

}  // namespace orvex::setup::detail
