#pragma once

#include <utility>

namespace orvex {

/// Runs an action, which must not throw, when the scope is left in any way.
template <typename Action>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() {
        if (armed_) {
            action_();
        }
    }

    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    /// The action is no longer wanted.
    void release() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

}  // namespace orvex
