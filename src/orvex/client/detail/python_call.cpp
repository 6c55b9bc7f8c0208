#include "orvex/client/detail/python_call.hpp"

#include <condition_variable>
#include <csignal>
#include <optional>

#include <poll.h>
#include <pybind11/pybind11.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/client/detail/bridge.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/runtime/python.hpp"
#include "orvex/vision/errors.hpp"

namespace orvex::detail {
namespace {

namespace py = pybind11;

constexpr std::chrono::milliseconds WATCH_INTERVAL{50};

}  // namespace

thread_local PythonCall* PythonCall::current_ = nullptr;

PythonCall::PythonCall(std::stop_token stop) : stop_(std::move(stop)), interrupts_(interrupt::descriptor()) {}

void PythonCall::run(const std::function<void()>& action, std::stop_token stop) {
    PythonCall call(std::move(stop));
    try {
        std::jthread watcher;
        if (call.interrupts_ >= 0 || call.stop_.stop_possible()) {
            watcher = std::jthread([&](const std::stop_token& finished) { call.watch(finished); });
        }
        python::call([&] { call.enter(action); });
    } catch (const KeyboardInterrupt&) {
        if (call.interrupts_ < 0) {
            throw python::PythonError("KeyboardInterrupt", "KeyboardInterrupt", "");  // No other thread expects one.
        }
        call.ending_ = Ending::INTERRUPT;
    } catch (const std::exception&) {
        call.throw_if_ended();
        throw;
    }
    call.throw_if_ended();
}

void PythonCall::call_back(const std::function<void()>& action) {
    PythonCall* const call = current_;
    {
        // The action may run the loop, and the loop other code.
        const bool was_in_code = call != nullptr && call->in_code_.exchange(false);
        const ScopeExit back([&] {
            if (was_in_code) {
                call->in_code_ = true;
            }
        });
        const py::gil_scoped_release unlocked;
        try {
            action();
        } catch (const KeyboardInterrupt&) {
            interrupt::request();
        }
    }
    if (call == nullptr) {
        return;
    }
    if (call->is_interrupted()) {
        call->ending_ = Ending::INTERRUPT;
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    if (call->stop_.stop_requested()) {
        call->ending_ = Ending::STOP;
        PyErr_SetNone(bridge::stop_exception());
        throw py::error_already_set();
    }
}

void PythonCall::enter(const std::function<void()>& action) {
    bridge::prepare();
    PythonCall* const outer = std::exchange(current_, this);
    in_code_ = true;
    const ScopeExit leave([&] {
        in_code_ = false;
        current_ = outer;
        if (ending_ != Ending::NONE) {
            PyThreadState_SetAsyncExc(thread_, nullptr);  // It may have come too late for the code.
        }
    });
    action();
}

void PythonCall::watch(const std::stop_token& finished) {
    std::mutex mutex;
    std::condition_variable_any tick;
    std::unique_lock lock(mutex);
    std::optional<Seconds> deadline;

    while (!tick.wait_for(lock, finished, WATCH_INTERVAL, [&] { return finished.stop_requested(); })) {
        if (!deadline && stop_.stop_requested()) {
            deadline = loop::now() + STOP_GRACE;
        }
        // Each is raised once at most, so that the code's own clean-up can run.
        if (ending_ != Ending::INTERRUPT && is_interrupted()) {
            try_to_end(Ending::INTERRUPT);
        } else if (ending_ == Ending::NONE && deadline && loop::now() >= *deadline) {
            try_to_end(Ending::STOP);
        }
    }
}

void PythonCall::try_to_end(Ending ending) {
    if (!in_code_) {
        return;
    }
    const python::Gil gil;
    if (in_code_) {
        ending_ = ending;
        PyThreadState_SetAsyncExc(thread_, ending == Ending::STOP ? bridge::stop_exception() : PyExc_KeyboardInterrupt);
        if (interrupts_ >= 0) {
            ::pthread_kill(thread_, bridge::WAKE_SIGNAL);
        }
    }
}

/// Leaves the interrupt pending, so that it survives code that swallows the exception.
bool PythonCall::is_interrupted() const {
    pollfd watched{.fd = interrupts_, .events = POLLIN};
    return ::poll(&watched, 1, 0) > 0;
}

void PythonCall::throw_if_ended() const {
    if (ending_ == Ending::INTERRUPT) {
        interrupt::take();
        throw KeyboardInterrupt{};
    }
    if (ending_ == Ending::STOP) {
        throw TrainingStopped("the training was stopped");
    }
}

}  // namespace orvex::detail
