/*
 * Parks waiting tasks as Wakers in a list that set and notify empty.
 */
#include "orvex/loop/event.hpp"

namespace orvex::loop {

void Event::set() {
    set_ = true;
    notify();
}

void Event::notify() {
    for (const Waker& wake : std::exchange(waiting_, {})) {
        wake();
    }
}

Task<> Event::wait() {
    if (!set_) {
        // Cancelled waits leave expired wakers, which would otherwise pile up.
        std::erase_if(waiting_, [](const Waker& waker) { return waker.expired(); });
        co_await suspend([this](Waker wake) { waiting_.push_back(std::move(wake)); });
    }
}

}  // namespace orvex::loop
