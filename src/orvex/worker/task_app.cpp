/*
 * Takes calls from the Redis list, runs them and stores what comes out. On the consumer's thread,
 * `consume` restarts `consume_until_failure` after trouble, and that hands each message to
 * `dispatch`. Instant tasks run right there, others on a runner's thread, which is claimed first
 * and freed once the task is done. `store` saves the outcome and announces it, and keeps at it
 * through failures until `stopping_` is set.
 */
#include "orvex/worker/task_app.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "orvex/base/log.hpp"

namespace orvex {
namespace {

using messages::TaskCall;
using messages::TaskFailure;
using messages::TaskResult;

/// In seconds. A wait for a task is renewed this often, which shows that Redis still answers.
constexpr int POP_TIMEOUT = 5;

/// In seconds: a day, as with Celery.
constexpr std::string_view RESULT_EXPIRY = "86400";

/// The arguments by name, if the call gives each parameter once and nothing else.
std::optional<Json> bind_arguments(const std::vector<std::string>& parameters, const TaskCall& call) {
    // With equal counts, finding every parameter below leaves no room for extra or repeated ones.
    // For parameters a and b, the call [1], {"a": 2} has the right count, but b is not found, so
    // it is refused.
    if (call.args.size() + call.kwargs.size() != parameters.size()) {
        return std::nullopt;
    }
    auto arguments = Json::object();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // Positional arguments fill the first parameters, and the rest are looked up by name.
        const auto* value = i < call.args.size() ? &call.args[i] : json::find(call.kwargs, parameters[i]);
        if (value == nullptr) {
            return std::nullopt;
        }
        arguments[parameters[i]] = *value;
    }
    return arguments;
}

TaskResult execute(const TaskDefinition& task, const TaskCall& call) {
    const auto arguments = bind_arguments(task.parameters, call);
    if (!arguments) {
        const auto message = fmt::format("{} takes the arguments {}.", task.name, json::dump(task.parameters));
        // The type that Python itself raises for wrong arguments.
        return {.id = call.id, .failure = TaskFailure{.message = message, .type = "TypeError"}};
    }
    try {
        return {.id = call.id, .value = task.run(*arguments)};
    } catch (...) {
        // Whatever a task throws becomes its result, so it can't end the thread that runs it.
        return {.id = call.id, .failure = TaskFailure{message_of(std::current_exception())}};
    }
}

std::string write_or_fail(const TaskResult& result) {
    try {
        // A value that can't be expressed in JSON is replaced by a failure that says so, and the
        // caller still gets an answer.
        return messages::write(result);
    } catch (const JsonError& failure) {
        return messages::write(TaskResult{.id = result.id, .failure = TaskFailure{failure.what()}});
    }
}

}  // namespace

TaskApp::TaskApp(redis::Address address, std::vector<TaskDefinition> tasks, redis::BrokenHandler on_broken)
    : address_(std::move(address)), tasks_(std::move(tasks)), on_broken_(std::move(on_broken)), results_(address_) {
    // Posted because the coroutine has to start on the consumer's own thread.
    consumer_.post([this] { loop::create_task(consume()); });
}

TaskApp::~TaskApp() {
    // Set before the members are destroyed, so that a `store` that keeps failing gives up and its
    // thread can end.
    stopping_ = true;
}

Task<> TaskApp::consume() {
    while (true) {
        // The inner loop has no normal end, so there is a failure whenever this returns.
        const auto failure = co_await loop::failure_of(consume_until_failure());
        if (on_broken_ && is_out_of_files(failure)) {
            // Ends the consumption for good. Without a handler, this case is retried like the
            // others.
            co_return on_broken_(failure);
        }
        // Stays false until a reply arrives again, so a long outage is logged once and not at
        // every try.
        if (std::exchange(is_consuming_, false)) {
            log::dated_error("couldn't take tasks: " + describe(failure));
        }
        co_await loop::sleep(redis::RETRY_INTERVAL);
    }
}

Task<> TaskApp::consume_until_failure() {
    redis::Connection connection(address_);
    while (true) {
        connection.send({"BRPOP", messages::TASK_LIST, std::to_string(POP_TIMEOUT)});
        // Redis answers after 5 seconds even if no task came, so silence for 5 + 10 = 15 seconds
        // means that it is gone. `receive` has no limit of its own.
        const auto reply = co_await loop::with_timeout(connection.receive(), Seconds(POP_TIMEOUT) + redis::TIME_LIMIT);
        is_consuming_ = true;
        // Empty when the wait ran out. Otherwise the reply holds the name of the list and then the
        // message.
        if (!reply.empty()) {
            dispatch(reply.back());
        }
    }
}

void TaskApp::dispatch(const std::string& message) {
    try {
        auto call = messages::read_call(message);
        const auto task = std::ranges::find(tasks_, call.name, &TaskDefinition::name);
        if (task == tasks_.end()) {
            throw Error(fmt::format("there is no task named {}.", call.name));
        }
        if (task->is_instant) {
            // Holds up the taking of further tasks until the result is stored, so instant tasks
            // have to be short.
            store(execute(*task, call));
            return;
        }
        auto& runner = claim_runner();
        runner.thread.post([this, &runner, task, owned = std::move(call)] {
            const auto result = execute(*task, owned);
            // Before the caller hears of it, so that its next task gets this thread, whose caches are warm.
            runner.is_busy = false;
            store(result);
        });
    } catch (const std::exception& failure) {
        log::dated_error("couldn't start a task: " + describe(failure));
        // Read from the message again, since the failure may come from `read_call` itself. Without
        // an identifier nobody can be told, and the log entry is all that remains.
        if (const auto id = messages::read_call_id(message)) {
            store({.id = *id, .failure = TaskFailure{failure.what()}});
        }
    }
}

TaskApp::Runner& TaskApp::claim_runner() {
    const auto idle = std::ranges::find_if(runners_, [](const Runner& runner) { return !runner.is_busy; });
    // A thread is added when all are busy, so their number grows to the most tasks that ran at
    // once. Posted work keeps a reference to its runner, so `runners_` must not move its elements
    // as it grows.
    auto& runner = idle != runners_.end() ? *idle : runners_.emplace_back();
    runner.is_busy = true;
    return runner;
}

/// Keeps trying, since a caller may be waiting that has not noticed any trouble.
void TaskApp::store(const TaskResult& result) {
    const auto key = std::string(messages::RESULT_PREFIX) + result.id;
    const auto record = write_or_fail(result);
    for (bool is_reported = false;; loop::pause(redis::RETRY_INTERVAL)) {
        try {
            // Saved before it is announced, so whoever hears of the result can also find it under
            // the key. If the announcement fails, both steps are repeated, which writes the same
            // record again.
            results_.command({"SETEX", key, RESULT_EXPIRY, record});
            results_.command({"PUBLISH", key, record});
            return;
        } catch (const RedisError& failure) {
            if (!std::exchange(is_reported, true)) {
                log::dated_error("couldn't store the result of a task: " + describe(failure));
            }
        }
        // Looked at after a failed attempt, so even during shutdown a result gets one try.
        if (stopping_) {
            return;
        }
    }
}

}  // namespace orvex
