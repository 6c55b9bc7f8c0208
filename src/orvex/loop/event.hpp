#pragma once

#include <vector>

#include "orvex/loop/loop.hpp"

namespace orvex::loop {

/// A flag that the tasks of one loop can wait for.
class Event {
public:
    bool is_set() const { return set_; }

    /// Sets the flag and wakes every waiting task; they go on even if it is cleared again before their turn.
    void set();
    void clear() { set_ = false; }

    /// Wakes every waiting task and leaves the flag alone: for `while (!condition) co_await event.wait();`.
    void notify();

    /// Returns at once when the flag is set, else waits for `set` or `notify`.
    Task<> wait();

private:
    bool set_ = false;
    std::vector<Waker> waiting_;
};

}  // namespace orvex::loop
