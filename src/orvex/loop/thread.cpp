#include "orvex/loop/thread.hpp"

#include <sys/eventfd.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/interrupt.hpp"

namespace orvex::loop {

Thread::Thread() {
    std::promise<void> started;
    auto running = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable {
        Event stopping;
        try {
            mailbox_.emplace();  // Makes the loop, which needs descriptors that may not be there.
        } catch (...) {
            started.set_exception(std::current_exception());
            return;
        }
        stop_ = [&stopping] { stopping.set(); };
        started.set_value();
        run_until_complete(stopping.wait());
        cancel_all();
    });
    try {
        running.get();
    } catch (...) {
        thread_.join();
        throw;
    }
}

Thread::~Thread() {
    post(stop_);
    thread_.join();
}

void Thread::run(const std::function<Task<>()>& body) const {
    // A descriptor, because unlike a future it can be waited for together with the interrupt.
    const FileDescriptor ended(::eventfd(0, EFD_CLOEXEC), "eventfd");
    std::exception_ptr failure = std::make_exception_ptr(Cancelled{});
    const auto task = call([&] {
        // Fires when the task's body is destroyed, which also covers a task cancelled before its start.
        const std::shared_ptr<void> announce(nullptr, [file = ended.get()](void*) { ::eventfd_write(file, 1); });
        return create_task([&, announce]() -> Task<> { failure = co_await failure_of(body()); });
    });

    const auto await_end = [&] {
        eventfd_t count = 0;
        ::eventfd_read(ended.get(), &count);
        call([] {});  // The descriptor was written from a handler; this one runs after it.
    };
    ScopeExit on_interrupt([&] {
        post([task] { task.cancel(); });
        await_end();
    });
    interrupt::wait_readable(ended.get());
    on_interrupt.release();
    await_end();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Task<> Thread::async_run(std::function<Task<>()> body) const {
    // Each field has one owner thread; the end is handed over through the caller's mailbox.
    struct Run {
        TaskHandle task;  // The thread's.
        std::exception_ptr failure;
        bool ended = false;
        std::optional<Waker> waiter;
    };
    const auto run = std::make_shared<Run>();
    // The thread may be gone before the wait ends, so the wait holds on to its mailbox alone.
    const Mailbox worker = *mailbox_;
    worker.post([run, body = std::move(body), home = Mailbox()]() mutable {
        // The end is told when the task's body is destroyed, which also covers a task cancelled before its start:
        // that one never runs its body.
        auto failure = std::make_shared<std::exception_ptr>();
        const std::shared_ptr<void> announce(nullptr, [run, failure, home](void*) {
            home.post_when_idle([run, failure] {
                run->failure = std::move(*failure);
                run->ended = true;
                if (run->waiter) {
                    (*run->waiter)();
                }
            });
        });
        run->task = create_task([body = std::move(body), failure, announce]() mutable -> Task<> {
            try {
                co_await std::exchange(body, {})();
            } catch (...) {
                *failure = std::current_exception();
            }
        });
    });

    bool cancelled = false;
    while (!run->ended) {
        try {
            co_await suspend([&](Waker wake) { run->waiter = std::move(wake); });
        } catch (const Cancelled&) {
            cancelled = true;
            worker.post([run] { run->task.cancel(); });
        }
    }
    if (run->failure) {
        std::rethrow_exception(std::exchange(run->failure, nullptr));
    }
    if (cancelled) {
        throw Cancelled{};
    }
}

}  // namespace orvex::loop
