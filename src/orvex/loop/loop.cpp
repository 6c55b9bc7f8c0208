#include "orvex/loop/loop.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/loop/thread.hpp"

namespace orvex::loop {
namespace {

namespace asio = boost::asio;
using detail::TaskState;
using TaskList = std::list<std::shared_ptr<TaskState>>;

/// Asio closes the descriptors it is given, so it gets copies.
asio::posix::stream_descriptor watch(asio::io_context& io, int file) {
    const int copy = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw_errno("dup");
    }
    return {io, copy};
}

asio::steady_timer start_timer(Seconds span) {
    constexpr Seconds FOR_EVER = std::chrono::years(100);  // Longer spans overflow the timer's clock.
    return asio::steady_timer(context(), std::chrono::ceil<std::chrono::nanoseconds>(std::min(span, FOR_EVER)));
}

}  // namespace

namespace detail {

class Loop {
public:
    /// Made on first use. Throws when the system has no descriptor for it, and then again at the next use.
    static const std::shared_ptr<Loop>& current() {
        auto& loop = of_this_thread().loop;
        if (!loop) {
            loop = std::make_shared<Loop>();
        }
        return loop;
    }

    /// Null until `current` has made one: for the clean-up that must not fail for want of a loop that it would make.
    static Loop* existing() { return of_this_thread().loop.get(); }

    Loop() {
        if (const int file = interrupt::descriptor(); file >= 0) {
            interrupts_.emplace(watch(io, file));
        }
    }

    /// Runs one handler, waiting for it if need be.
    void turn() {
        // Asio counts what a handler posts only when that handler returns, but uncounts it as soon as a nested turn
        // has run it. A handler that nests often enough so brings the count to zero, which stops the context.
        if (io.stopped()) {
            io.get_executor().on_work_started();
            io.restart();
        }
        watch_interrupts();
        // Inside a handler, only poll_one sees what that handler has posted, and only run_one waits. Outside one,
        // run_one alone does both, and spares a look at the descriptors that would only find them quiet, unless mail
        // is held until nothing is ready.
        if (!io.get_executor().running_in_this_thread()) {
            if (!may_hold_mail() || io.poll_one() == 0) {
                send_held_mail();
                io.run_one();
            }
        } else if (io.poll_one() == 0) {
            io.run_one();
        }
    }

    /// Holds `action` for the loop `to` while this one is busy, so that it wakes the other once for many actions.
    /// Outside a handler it goes at once, as no turn may follow; the drivers of turns send what is held when they stop.
    void deliver_when_idle(std::weak_ptr<Loop> to, std::function<void()> action) {
        if (held_mail_.empty()) {
            held_since_ = std::chrono::steady_clock::now();
        }
        held_mail_.emplace_back(std::move(to), std::move(action));
        if (!io.get_executor().running_in_this_thread()) {
            send_held_mail();
        }
    }

    /// What is held for a loop whose thread has ended is dropped, as its other mail is.
    void send_held_mail() {
        for (auto& [to, action] : std::exchange(held_mail_, {})) {
            if (const auto loop = to.lock()) {
                loop->deliver(std::move(action));
            }
        }
    }

    /// Runs `action` on this loop's thread. Those that come while others wait run in one handler with them, since
    /// each handler that another thread posts may have to wake this one. From any thread.
    void deliver(std::function<void()> action) {
        bool is_first = false;
        {
            const std::lock_guard lock(mail_mutex_);
            is_first = mail_.empty();
            mail_.push_back(std::move(action));
        }
        if (is_first) {
            asio::post(io, [this] { run_mail(); });
        }
    }

    asio::io_context io{1};
    TaskList tasks;
    TaskState* running = nullptr;

private:
    /// Mail that waits for this loop to be idle stays no longer than this, and no more of it than this.
    static constexpr std::chrono::milliseconds MOST_HOLDING_TIME{1};
    static constexpr std::size_t MOST_HELD_MAIL = 32;

    struct Owner {
        std::shared_ptr<Loop> loop;
        ~Owner() {
            if (loop) {
                loop->send_held_mail();
                loop->abandon_tasks();
            }
        }
    };

    static Owner& of_this_thread() {
        thread_local Owner owner;
        return owner;
    }

    void abandon_tasks();

    bool may_hold_mail() const {
        return !held_mail_.empty() && held_mail_.size() < MOST_HELD_MAIL &&
               std::chrono::steady_clock::now() - held_since_ < MOST_HOLDING_TIME;
    }

    void run_mail() {
        std::vector<std::function<void()>> mail;
        {
            const std::lock_guard lock(mail_mutex_);
            mail.swap(mail_);
        }
        for (auto action = mail.begin(); action != mail.end(); ++action) {
            try {
                (*action)();
            } catch (const std::exception& failure) {
                log::dated_error("a background task failed: " + describe(failure));
            } catch (...) {
                // Leaves through the loop, as from a handler of its own; what came after it still runs, first.
                const std::lock_guard lock(mail_mutex_);
                if (mail_.empty() && action + 1 != mail.end()) {
                    asio::post(io, [this] { run_mail(); });
                }
                mail_.insert(mail_.begin(), std::make_move_iterator(action + 1), std::make_move_iterator(mail.end()));
                throw;
            }
        }
    }

    /// The handler has nothing to do: it is there to end the turn.
    void watch_interrupts() {
        if (interrupts_ && !std::exchange(watching_, true)) {
            interrupts_->async_wait(asio::posix::descriptor_base::wait_read, [this](auto) { watching_ = false; });
        }
    }

    asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io.get_executor()};
    std::optional<asio::posix::stream_descriptor> interrupts_;
    bool watching_ = false;
    std::vector<std::pair<std::weak_ptr<Loop>, std::function<void()>>> held_mail_;
    std::chrono::steady_clock::time_point held_since_;
    std::mutex mail_mutex_;
    std::vector<std::function<void()>> mail_;
};

/// A chain of coroutines that runs on its own. The loop owns it until it has ended.
class TaskState : public std::enable_shared_from_this<TaskState> {
public:
    static std::shared_ptr<TaskState> start(Task<> task) {
        auto state = std::make_shared<TaskState>();
        auto& tasks = state->loop_.tasks;
        state->place_ = tasks.insert(tasks.end(), state);
        state->root_.emplace(state->run(std::move(task)));
        state->park(state->root_->await_suspend(std::noop_coroutine()))();
        return state;
    }

    /// Throws `exception` at the task's current or next wait.
    void raise(std::exception_ptr exception) {
        raised_.push_back(std::move(exception));
        wake();
    }

    void withdraw(const std::exception_ptr& exception) { std::erase(raised_, exception); }

    void throw_if_raised() {
        if (!raised_.empty()) {
            const auto exception = raised_.front();
            raised_.erase(raised_.begin());
            std::rethrow_exception(exception);
        }
    }

    void cancel() {
        if (!std::exchange(cancelled_, true)) {
            raise(std::make_exception_ptr(Cancelled{}));
        }
    }

    Waker park(std::coroutine_handle<> coroutine) {
        parked_ = coroutine;
        return {weak_from_this(), ++suspension_};
    }

    void unpark() { parked_ = nullptr; }

    bool is_parked_in(std::uint64_t suspension) const { return parked_ && suspension == suspension_; }

    void wake() {
        if (parked_) {
            asio::post(loop_.io, [self = shared_from_this(), coroutine = std::exchange(parked_, nullptr)] {
                self->resume(coroutine);
            });
        }
    }

    /// Destroys the coroutines without running them further.
    void abandon() {
        unpark();
        root_.reset();
    }

    bool done() const { return ended.is_set(); }

    void rethrow_failure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    Event ended;
    int joiners = 0;

private:
    Task<> run(Task<> task) {
        try {
            throw_if_raised();
            co_await task;
        } catch (...) {
            failure_ = std::current_exception();
        }
        ended.set();
    }

    void resume(std::coroutine_handle<> coroutine) {
        TaskState* const outer = std::exchange(loop_.running, this);
        coroutine.resume();
        loop_.running = outer;
        if (done()) {
            root_.reset();
            loop_.tasks.erase(place_);
            pass_on_interrupt();
            if (joiners == 0) {
                report_failure();
            }
        }
    }

    /// An interrupt that came too late for this task belongs to the next wait.
    void pass_on_interrupt() {
        while (!raised_.empty()) {
            try {
                throw_if_raised();
            } catch (const KeyboardInterrupt&) {
                interrupt::request();
            } catch (const Cancelled&) {
            }
        }
    }

    void report_failure() const {
        try {
            rethrow_failure();
        } catch (const Cancelled&) {
        } catch (const KeyboardInterrupt&) {
            interrupt::request();
        } catch (...) {
            log::dated_error("a background task failed: " + describe(failure_));
        }
    }

    Loop& loop_ = *Loop::current();
    TaskList::iterator place_;
    std::optional<Task<>> root_;
    std::coroutine_handle<> parked_;
    std::uint64_t suspension_ = 0;
    std::vector<std::exception_ptr> raised_;
    std::exception_ptr failure_;
    bool cancelled_ = false;
};

void Loop::abandon_tasks() {
    for (; !tasks.empty(); tasks.pop_front()) {
        tasks.front()->abandon();
    }
}

}  // namespace detail

void TaskHandle::cancel() const {
    if (!done()) {
        state_->cancel();
    }
}

bool TaskHandle::done() const {
    return !state_ || state_->done();
}

Task<> TaskHandle::join() const {
    return [](std::shared_ptr<TaskState> state) -> Task<> {
        if (state) {
            ++state->joiners;
            const ScopeExit leave([&] { --state->joiners; });
            co_await state->ended.wait();
            state->rethrow_failure();
        }
    }(state_);
}

TaskHandle create_task(Task<> task) {
    return TaskHandle(TaskState::start(std::move(task)));
}

TaskHandle create_task(std::function<Task<>()> body) {
    return create_task([](auto owned) -> Task<> { co_await owned(); }(std::move(body)));
}

void run_until_complete(Task<> task) {
    const auto state = TaskState::start(std::move(task));
    ++state->joiners;
    const ScopeExit send_held_mail([] { detail::Loop::current()->send_held_mail(); });
    while (!state->done()) {
        if (interrupt::take()) {
            state->raise(std::make_exception_ptr(KeyboardInterrupt{}));
        }
        detail::Loop::current()->turn();
    }
    state->rethrow_failure();
}

void cancel_all() {
    auto* const existing = detail::Loop::existing();
    if (existing == nullptr) {
        return;  // No task has run on this thread.
    }
    auto& loop = *existing;
    const ScopeExit send_held_mail([&] { loop.send_held_mail(); });
    bool interrupted = false;
    while (!loop.tasks.empty()) {
        // Tasks that are started meanwhile join the list at its end.
        const auto last = loop.tasks.back();
        for (const auto& task : loop.tasks) {
            task->cancel();
        }
        while (!loop.tasks.empty() && loop.tasks.back() == last) {
            interrupted |= interrupt::take();
            loop.turn();
        }
    }
    if (interrupted) {
        interrupt::request();
    }
}

Task<> sleep(Seconds interval) {
    auto timer = start_timer(real_time(interval));
    co_await suspend([&](Waker wake) { timer.async_wait([wake](auto) { wake(); }); });
}

Task<> with_timeout(Task<> task, Seconds limit) {
    struct Expired : Cancelled {};

    // The handler may already be queued when this scope ends; it then finds its exception gone.
    const auto expired = std::make_shared<std::exception_ptr>(std::make_exception_ptr(Expired{}));
    TaskState* const self = detail::Loop::current()->running;
    auto timer = start_timer(limit);
    timer.async_wait([self, wanted = std::weak_ptr(expired)](auto) {
        if (const auto exception = wanted.lock()) {
            self->raise(*exception);
        }
    });
    const ScopeExit withdraw([&] { self->withdraw(*expired); });

    try {
        co_await task;
    } catch (const Expired&) {
        if (std::current_exception() != *expired) {
            throw;  // The limit of an enclosing wait.
        }
        throw TimeoutError(fmt::format("no answer within {} seconds", limit.count()));
    }
}

Task<> readable(int file) {
    Watch watched(file);
    co_await watched.readable();
}

struct Watch::Watched {
    asio::posix::stream_descriptor descriptor;
};

Watch::Watch(int file) : watched_(std::make_unique<Watched>(watch(context(), file))) {}

Watch::~Watch() = default;

/// Asio asks epoll afresh at each wait, so readiness that came before it counts too.
Task<> Watch::readable() {
    auto& watched = watched_->descriptor;
    pollfd state{.fd = watched.native_handle(), .events = POLLIN};
    // Asio recycles its records of descriptors, so a wait can be ended by an event that was meant for an earlier one.
    do {
        co_await suspend([&](Waker wake) { watched.async_wait(watched.wait_read, [wake](auto) { wake(); }); });
    } while (::poll(&state, 1, 0) <= 0);
}

Task<std::exception_ptr> failure_of(Task<> task) {
    try {
        co_await task;
    } catch (const std::exception&) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

void Waker::operator()() const {
    if (!expired()) {
        task_.lock()->wake();
    }
}

bool Waker::expired() const {
    const auto task = task_.lock();
    return !task || !task->is_parked_in(suspension_);
}

Task<> suspend(std::function<void(Waker)> arrange) {
    struct Park : std::suspend_always {
        void await_suspend(std::coroutine_handle<> coroutine) const { arrange(task.park(coroutine)); }

        TaskState& task;
        const std::function<void(Waker)>& arrange;
    };

    TaskState& self = *detail::Loop::current()->running;
    self.throw_if_raised();
    const ScopeExit unpark([&] { self.unpark(); });  // `arrange` may throw.
    co_await Park{{}, self, arrange};
    self.throw_if_raised();
}

asio::io_context& context() {
    return detail::Loop::current()->io;
}

Mailbox::Mailbox() : loop_(detail::Loop::current()) {}

void Mailbox::post(std::function<void()> action) const {
    if (const auto loop = loop_.lock()) {
        loop->deliver(std::move(action));
    }
}

void Mailbox::post_when_idle(std::function<void()> action) const {
    detail::Loop::current()->deliver_when_idle(loop_, std::move(action));
}

}  // namespace orvex::loop
