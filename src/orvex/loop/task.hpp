#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace orvex {
namespace loop::detail {

/// What a coroutine produced: a value or an exception.
template <typename T>
class Outcome {
public:
    void return_value(T value) { value_.emplace(std::move(value)); }
    void unhandled_exception() { failure_ = std::current_exception(); }

    T take() {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
    std::exception_ptr failure_;
};

template <>
class Outcome<void> {
public:
    void return_void() {}
    void unhandled_exception() { failure_ = std::current_exception(); }

    void take() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    std::exception_ptr failure_;
};

}  // namespace loop::detail

/// An asynchronous operation. Calling a coroutine only makes the operation; it runs when it is awaited, once, or
/// handed to the loop (see loop.hpp).
///
/// A coroutine outlives the call that made it, so it takes its arguments by value. References and `this` are safe
/// only where the caller awaits the operation at once.
template <typename T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : loop::detail::Outcome<T> {
        struct ResumeCaller : std::suspend_always {
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> finished) noexcept {
                return finished.promise().caller;
            }
        };

        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        ResumeCaller final_suspend() noexcept { return {}; }

        std::coroutine_handle<> caller = std::noop_coroutine();
    };

    Task(Task&& other) noexcept : coroutine_(std::exchange(other.coroutine_, nullptr)) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (coroutine_) {
            coroutine_.destroy();
        }
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        coroutine_.promise().caller = caller;
        return coroutine_;
    }
    T await_resume() { return coroutine_.promise().take(); }

private:
    explicit Task(std::coroutine_handle<promise_type> coroutine) : coroutine_(coroutine) {}

    std::coroutine_handle<promise_type> coroutine_;
};

}  // namespace orvex
