#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include "orvex/loop/clock.hpp"

namespace orvex::detail {

/// How long code that was told to stop may take to reach its logger, where ending it is always safe.
inline constexpr Seconds STOP_GRACE{5};

/// One call into an algorithm's code, which can be ended from outside: by an interrupt when it is made on the main
/// thread, and by `stop`. Either is raised in the code as an exception that `except Exception` lets through.
class PythonCall {
public:
    /// Runs `action` under the GIL, which the caller must not hold. Throws PythonError, KeyboardInterrupt and
    /// TrainingStopped, the last two also when the code has swallowed them.
    static void run(const std::function<void()>& action, std::stop_token stop = {});

    /// For what the code calls in turn: runs `action` without the GIL, and then raises in the code what has come up.
    static void call_back(const std::function<void()>& action);

private:
    enum class Ending { NONE, INTERRUPT, STOP };

    explicit PythonCall(std::stop_token stop);

    void enter(const std::function<void()>& action);
    void watch(const std::stop_token& finished);
    void try_to_end(Ending ending);
    bool is_interrupted() const;
    void throw_if_ended() const;

    static thread_local PythonCall* current_;

    std::stop_token stop_;
    int interrupts_;
    pthread_t thread_ = ::pthread_self();
    std::atomic<Ending> ending_ = Ending::NONE;
    /// True while an exception would reach this call's code and no other. Changes only under the GIL.
    std::atomic<bool> in_code_ = false;
};

}  // namespace orvex::detail
