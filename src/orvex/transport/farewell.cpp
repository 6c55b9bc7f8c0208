/*
 * Keeps one process-wide deadline in atomics, so that calls on different threads measure against
 * the same instant. A Scope arms it, the first begin fixes the deadline, and the query functions
 * derive the remaining time from it; without a deadline they impose no limit.
 */
#include "orvex/transport/farewell.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace orvex::farewell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::rep NO_DEADLINE = 0;

std::atomic<bool> scoped = false;
std::atomic<Clock::rep> limit_ticks = 0;
/// In the clock's ticks since its epoch.
std::atomic<Clock::rep> deadline = NO_DEADLINE;

Clock::rep ticks(Seconds span) {
    return std::chrono::ceil<Clock::duration>(span).count();
}

/// Negative once the deadline has passed.
std::optional<Seconds> left() {
    const auto ends = deadline.load();
    if (ends == NO_DEADLINE) {
        return std::nullopt;
    }
    return Clock::duration(ends) - Clock::now().time_since_epoch();
}

}  // namespace

Scope::Scope(Seconds limit) {
    // The limit is stored before the flag is raised, so a begin that sees the flag finds this
    // scope's limit.
    limit_ticks = ticks(limit);
    deadline = NO_DEADLINE;
    scoped = true;
}

Scope::~Scope() {
    scoped = false;
    deadline = NO_DEADLINE;
}

void begin() {
    if (!scoped) {
        return;
    }
    // A failed exchange overwrites its first argument, hence the copy; a repeated begin leaves the
    // first deadline standing.
    auto none = NO_DEADLINE;
    deadline.compare_exchange_strong(none, Clock::now().time_since_epoch().count() + limit_ticks);
}

std::optional<Seconds> time_left() {
    const auto remaining = left();
    if (remaining && *remaining <= Seconds::zero()) {
        throw TimeUp();
    }
    return remaining;
}

Seconds bounded(Seconds limit) {
    const auto remaining = time_left();
    return remaining ? std::min(limit, *remaining) : limit;
}

bool ends_within(Seconds interval) {
    const auto remaining = left();
    return remaining && *remaining < loop::real_time(interval);
}

}  // namespace orvex::farewell
