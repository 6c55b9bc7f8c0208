#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvex/loop/loop.hpp"
#include "orvex/transport/remote.hpp"

namespace orvex::setup::detail {

/// One run of a pull or a translation, between its two statuses. Shared by its owner and its task.
class Job : public std::enable_shared_from_this<Job> {
public:
    struct Statuses {
        std::string opening;
        std::string closing;
    };

    /// Schedules `work`, which must own what it touches. Throws Error when the job has been started before.
    void start(Task<> work, std::optional<Remote> remote, Statuses statuses);

    void cancel() const { task_.cancel(); }

    /// Started, and the work has not succeeded.
    bool unfinished() const { return unfinished_; }

    std::exception_ptr error() const { return error_; }

    /// The work has ended, one way or another.
    bool ended() const { return task_.done(); }

    /// Waits for the end, and throws what ended the run.
    Task<> wait() const;

private:
    Task<> run(Task<> work, std::optional<Remote> remote, Statuses statuses);

    bool started_ = false;
    bool unfinished_ = false;
    std::exception_ptr error_;
    loop::TaskHandle task_;
};

}  // namespace orvex::setup::detail
