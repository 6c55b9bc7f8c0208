#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "orvex/loop/loop.hpp"

/// The ways from one thread to another's loop.
namespace orvex::loop {
namespace detail {

class Loop;

}  // namespace detail

/// The address of the loop of the thread that made it. Any thread may copy it and post to it.
class Mailbox {
public:
    Mailbox();

    /// Runs `action` on the loop's thread, in the order of posting. Dropped if that thread has ended.
    void post(std::function<void()> action) const;

    /// As `post`, for news that nothing blocks on: from a handler on another loop's thread, it may wait until that
    /// loop has nothing else to run, so that a busy loop wakes this one once for many. So it may follow later posts.
    void post_when_idle(std::function<void()> action) const;

private:
    std::weak_ptr<detail::Loop> loop_;
};

/// Runs the blocking `work` on a thread of its own, and waits for it without holding up the loop. Cancelling ends
/// only the wait, so `work` must own what it touches. Otherwise it has let go of all that when the wait ends.
template <std::invocable Work>
Task<std::invoke_result_t<Work>> to_thread(Work work) {
    std::packaged_task<std::invoke_result_t<Work>()> job(
        [owned = std::make_unique<Work>(std::move(work))]() mutable { return (*std::exchange(owned, nullptr))(); });
    auto result = job.get_future();
    co_await suspend([&](Waker wake) {
        std::thread([run = std::move(job), wake, mailbox = Mailbox()]() mutable {
            std::exchange(run, {})();  // The result, and any exception in it, is left to the waiting side alone.
            mailbox.post(wake);
        }).detach();
    });
    co_return result.get();
}

/// As `to_thread`, for `work` that can stop part-way: it is given a token to heed. Cancelling the wait, or an interrupt
/// thrown into it, stops the token; the wait then lasts until `work` has ended, and throws what ended it in place of
/// what `work` gave. So `work` has let go of all it touches when the wait ends, however it ends.
template <typename Work>
    requires std::invocable<Work, std::stop_token>
Task<std::invoke_result_t<Work, std::stop_token>> to_stoppable_thread(Work work) {
    struct Run {
        std::stop_source stop;
        /// These two on the loop's thread.
        bool ended = false;
        std::optional<Waker> wake;
    };
    const auto run = std::make_shared<Run>();
    std::packaged_task<std::invoke_result_t<Work, std::stop_token>()> job(
        [owned = std::make_unique<Work>(std::move(work)), stop = run->stop.get_token()]() mutable {
            return (*std::exchange(owned, nullptr))(stop);
        });
    auto result = job.get_future();
    std::thread([job = std::move(job), run, mailbox = Mailbox()]() mutable {
        std::exchange(job, {})();
        mailbox.post([run] {
            run->ended = true;
            if (run->wake) {
                (*run->wake)();
            }
        });
    }).detach();
    const auto end_of = [](std::shared_ptr<Run> run) -> Task<> {
        while (!run->ended) {
            co_await suspend([&](Waker wake) { run->wake = std::move(wake); });
        }
    };
    std::exception_ptr stopped;
    try {
        co_await end_of(run);
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) {
        run->stop.request_stop();
        co_await end_of(run);
        std::rethrow_exception(stopped);
    }
    co_return result.get();
}

/// A thread that runs a loop: the home of a server, or of a connection whose user blocks.
class Thread {
public:
    Thread();

    /// Cancels the loop's tasks, waits for their end and joins. Must not run on the thread itself.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void post(std::function<void()> action) const { mailbox_->post(std::move(action)); }

    /// Runs the short `action` on the thread, blocks until it is done and returns its result. From other threads.
    template <std::invocable Action>
    std::invoke_result_t<Action> call(Action action) const {
        // The job stays here, so that its result is destroyed on the thread that uses it.
        std::packaged_task<std::invoke_result_t<Action>()> job(std::move(action));
        auto result = job.get_future();
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        post([&job, signal = std::move(done)] {
            job();
            signal->set_value();
        });
        ended.get();
        return result.get();
    }

    /// Runs `body` as a task on the thread, blocks until it has ended and throws what it threw. From other threads.
    /// An interrupt cancels the task, waits for its end and throws KeyboardInterrupt.
    void run(const std::function<Task<>()>& body) const;

    /// Runs `body` as a task on the thread, and waits for its end without holding up the caller's loop; throws what
    /// it threw. Cancelling the wait cancels the task, and the wait still lasts until that has ended. The thread's end
    /// cancels the task too, and the wait may outlast the thread. For tasks of other threads' loops. `body` must own
    /// what it touches, and it is destroyed on the thread.
    Task<> async_run(std::function<Task<>()> body) const;

private:
    std::optional<Mailbox> mailbox_;
    std::function<void()> stop_;
    std::thread thread_;
};

}  // namespace orvex::loop
