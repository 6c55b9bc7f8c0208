#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "orvex/loop/thread.hpp"
#include "orvex/worker/messages.hpp"
#include "orvex/worker/redis.hpp"

namespace orvex {

struct TaskDefinition {
    std::string name;
    /// A call must give exactly these, by position or by name.
    std::vector<std::string> parameters;
    /// Receives the arguments by name. What it throws becomes the task's failure.
    std::function<Json(const Json&)> run;
    /// It never blocks, so it runs before the next task is taken: such tasks take effect in the order of the queue.
    bool is_instant = false;
};

/// The worker's end of the task queue: for as long as it exists, takes tasks from Redis, runs each on a thread that
/// is free or new, and stores their results. It outlasts a Redis that goes away. Without descriptors it stops taking
/// tasks and tells `on_broken`, when there is one.
class TaskApp {
public:
    TaskApp(redis::Address address, std::vector<TaskDefinition> tasks, redis::BrokenHandler on_broken = nullptr);

    /// Takes no more tasks and waits for those that run.
    ~TaskApp();

    TaskApp(const TaskApp&) = delete;
    TaskApp& operator=(const TaskApp&) = delete;

private:
    struct Runner {
        std::atomic<bool> is_busy = false;
        loop::Thread thread;
    };

    Task<> consume();
    Task<> consume_until_failure();
    void dispatch(const std::string& message);
    Runner& claim_runner();
    void store(const messages::TaskResult& result);

    const redis::Address address_;
    const std::vector<TaskDefinition> tasks_;
    const redis::BrokenHandler on_broken_;
    redis::Client results_;
    std::atomic<bool> stopping_ = false;
    /// Keeps an outage to one line of the log.
    bool is_consuming_ = true;
    std::list<Runner> runners_;
    loop::Thread consumer_;
};

}  // namespace orvex
