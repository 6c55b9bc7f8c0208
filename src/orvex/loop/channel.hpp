#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include <sys/eventfd.h>

#include "orvex/base/error.hpp"
#include "orvex/base/file_descriptor.hpp"
#include "orvex/loop/interrupt.hpp"

namespace orvex {

/// A queue without a bound, from any threads to one that blocks for its items.
template <typename T>
class Channel {
public:
    /// Dropped once the channel is closed.
    void push(T item) {
        const std::lock_guard lock(mutex_);
        if (!closed_) {
            items_.push_back(std::move(item));
            ::eventfd_write(changed_.get(), 1);
        }
    }

    /// Only the first call counts.
    void close(std::exception_ptr failure = nullptr) {
        const std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            failure_ = std::move(failure);
            ::eventfd_write(changed_.get(), 1);
        }
    }

    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return items_.size();
    }

    /// Blocks for the oldest item. Once the channel is closed and empty, throws its failure or returns nothing. On
    /// the main thread it throws KeyboardInterrupt.
    std::optional<T> take() {
        interrupt::check();
        std::unique_lock lock(mutex_);
        while (items_.empty() && !closed_) {
            eventfd_t earlier_changes = 0;
            ::eventfd_read(changed_.get(), &earlier_changes);
            lock.unlock();
            interrupt::wait_readable(changed_.get());
            lock.lock();
        }
        if (items_.empty()) {
            if (failure_) {
                std::rethrow_exception(failure_);
            }
            return std::nullopt;
        }
        std::optional<T> item(std::in_place, std::move(items_.front()));
        items_.pop_front();
        return item;
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    std::exception_ptr failure_;
    /// A descriptor, because unlike a condition variable it can be waited for together with the interrupt.
    FileDescriptor changed_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"};
};

}  // namespace orvex
