#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "orvex/base/error.hpp"
#include "orvex/loop/clock.hpp"
#include "orvex/loop/task.hpp"

namespace boost::asio {
class io_context;
}

/// The event loop. Every thread has its own, made on first use, and everything here belongs to the thread that made
/// it; thread.hpp has the ways across. Tasks take turns and change over only where one suspends, so they need no
/// locks.
namespace orvex::loop {
namespace detail {

class TaskState;

}  // namespace detail

/// Refers to a task that runs on its own. Dropping the handle leaves the task running.
class TaskHandle {
public:
    /// Refers to no task, and counts as done.
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    /// Throws Cancelled into the task where it waits, or where it next would; a task that has not started never
    /// does. Returns at once. Only the first call counts, so a task may go on awaiting while it cleans up.
    void cancel() const;

    bool done() const;

    /// Waits for the task's end and throws what it threw. Cancelling this wait leaves the task running.
    Task<> join() const;

private:
    std::shared_ptr<detail::TaskState> state_;
};

/// Schedules `task`, which starts when the loop next gets control. It must own what it touches. A failure that
/// nobody is joining is logged; a KeyboardInterrupt is passed on to whoever runs the loop.
TaskHandle create_task(Task<> task);

/// The form for coroutine lambdas: keeps `body`, and so its captures, alive until the task has ended.
TaskHandle create_task(std::function<Task<>()> body);

/// Runs the loop until `task` has ended and returns its result. May be called from inside the loop, whose other
/// tasks keep running; nested calls return last in, first out. An interrupt is thrown into `task` where it waits.
void run_until_complete(Task<> task);

/// Cancels every task and runs the loop until they have ended. Not for use from inside a task.
void cancel_all();

/// Gives the loop back for `interval`; with zero, for one turn.
Task<> sleep(Seconds interval);

/// Awaits `task`. Once `limit` has passed in real time, cancels it and throws TimeoutError.
Task<> with_timeout(Task<> task, Seconds limit);

/// Waits until the descriptor can be read.
Task<> readable(int file);

/// Keeps a descriptor watched by the loop, for a reader that waits on it again and again: to watch it for each wait
/// takes several system calls, and for an epoll descriptor a search through all the epoll sets of the process.
/// Leaves the descriptor open. Belongs to the thread that made it.
class Watch {
public:
    explicit Watch(int file);
    ~Watch();

    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    /// Waits until the descriptor can be read. Gives the loop a turn even when it can be read at once.
    Task<> readable();

private:
    struct Watched;
    std::unique_ptr<Watched> watched_;
};

/// Awaits `task` and returns the `std::exception` that it threw, if any: a handler can't await, its caller can.
Task<std::exception_ptr> failure_of(Task<> task);

/// Ends one suspension of one task. It does nothing once that suspension is over, so it may be called late or twice.
class Waker {
public:
    Waker(std::weak_ptr<detail::TaskState> task, std::uint64_t suspension)
        : task_(std::move(task)), suspension_(suspension) {}

    /// The task goes on at a later turn of the loop, never inside this call.
    void operator()() const;

    bool expired() const;

private:
    std::weak_ptr<detail::TaskState> task_;
    std::uint64_t suspension_;
};

/// The wait that all others are made of: hands a Waker to `arrange` and suspends until it is called. Cancellation
/// ends the wait early, so whatever was arranged must not refer to the coroutine's variables.
Task<> suspend(std::function<void(Waker)> arrange);

/// The Asio context under this thread's loop, for sockets and timers. They must not outlive the thread.
boost::asio::io_context& context();

namespace detail {

template <typename T>
Task<> store(Task<T> task, std::optional<T>& result) {
    result.emplace(co_await task);
}

}  // namespace detail

template <typename T>
T run_until_complete(Task<T> task) {
    std::optional<T> result;
    run_until_complete(detail::store(std::move(task), result));
    return std::move(*result);
}

template <typename T>
Task<T> with_timeout(Task<T> task, Seconds limit) {
    std::optional<T> result;
    co_await with_timeout(detail::store(std::move(task), result), limit);
    co_return std::move(*result);
}

}  // namespace orvex::loop
