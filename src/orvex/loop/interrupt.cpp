/*
 * Turns SIGINT and SIGTERM into a KeyboardInterrupt on the main thread. The handler raises an
 * atomic counter and an eventfd; the eventfd ends a blocked poll, and take drains both, so
 * requests that pile up yield one exception. Scope installs the handler and puts back what it
 * replaced, so nested Scopes must end in reverse order.
 */
#include "orvex/loop/interrupt.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "orvex/base/error.hpp"

namespace orvex::interrupt {
namespace {

// The descriptor's counter holds the pending interrupts. This upper bound on it spares `take` a system call.
std::atomic<eventfd_t> pending_requests = 0;
const int wake_up = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

std::atomic<pid_t> handling_process = 0;
std::atomic<bool> signalled = false;
std::atomic<bool> terminated = false;

bool on_main_thread() {
    return ::gettid() == ::getpid();
}

void on_signal(int number) {
    // A child that an algorithm has forked inherits this handler and the descriptor, but the interrupt is not its own.
    if (::getpid() != handling_process || signalled.exchange(true)) {
        ::signal(number, SIG_DFL);
        ::raise(number);
        // The signal stays blocked while its handler runs, so the raised one takes effect only
        // after this return.
        return;
    }
    if (number == SIGTERM) {
        terminated = true;
    }
    const int saved_errno = errno;
    request();
    errno = saved_errno;
}

// Rounding down keeps tv_nsec from 0 to 999999999, as ppoll demands: 1.25 s gives 1 and 250000000.
timespec to_timespec(Seconds span) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(span);
    return {.tv_sec = whole.count(), .tv_nsec = std::chrono::floor<std::chrono::nanoseconds>(span - whole).count()};
}

}  // namespace

Scope::Scope()
    : previously_signalled_(signalled.exchange(false)), previous_process_(handling_process.exchange(::getpid())) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_interrupt_);
    ::sigaction(SIGTERM, &action, &previous_terminate_);
}

Scope::~Scope() {
    ::sigaction(SIGINT, &previous_interrupt_, nullptr);
    ::sigaction(SIGTERM, &previous_terminate_, nullptr);
    signalled = previously_signalled_;
    handling_process = previous_process_;
}

bool in_scope() noexcept {
    return handling_process == ::getpid();
}

void request() noexcept {
    // Counted before it is written: the other way round, take could subtract more than was counted
    // and wrap below zero.
    ++pending_requests;
    ::eventfd_write(wake_up, 1);
}

bool terminating() noexcept {
    return terminated;
}

int exit_status() noexcept {
    constexpr int SIGNALLED = 128;
    return SIGNALLED + (terminated ? SIGTERM : SIGINT);
}

bool take() noexcept {
    eventfd_t requests = 0;
    if (pending_requests == 0 || !on_main_thread() || ::eventfd_read(wake_up, &requests) != 0) {
        return false;
    }
    // Subtracting, not zeroing, keeps a request that arrived after the read.
    pending_requests -= requests;
    return true;
}

void check() {
    if (take()) {
        throw KeyboardInterrupt{};
    }
}

bool pending() noexcept {
    return pending_requests != 0 && on_main_thread();
}

int descriptor() {
    return on_main_thread() ? wake_up : -1;
}

bool wait_readable(int file, std::optional<Seconds> limit) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        const Seconds spent = std::chrono::steady_clock::now() - start;
        // With a limit of 2 s and 0.5 s spent, 1.5 s are left; a negative rest would make ppoll
        // fail.
        const auto left = to_timespec(std::max(limit.value_or(spent) - spent, Seconds::zero()));
        std::array<pollfd, 2> watched{{{.fd = file, .events = POLLIN}, {.fd = descriptor(), .events = POLLIN}}};
        const int ready = ::ppoll(watched.data(), watched.size(), limit ? &left : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) {
            throw_errno("poll");
        }
        check();
        // After a signal or a wake-up that check found nothing for, the wait goes on with the time
        // left.
        if (ready == 0 || watched[0].revents != 0) {
            return ready != 0;
        }
    }
}

}  // namespace orvex::interrupt
