#include "orvex/loop/clock.hpp"

#include <mutex>

#include "orvex/loop/interrupt.hpp"

namespace orvex::loop {
namespace {

Seconds real_now() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

/// The clock shows `speed * real time + offset`; the offset keeps it from jumping when the speed changes.
struct {
    std::mutex mutex;
    double speed = 1;
    Seconds offset{};
} dial;

}  // namespace

Seconds now() {
    const std::scoped_lock lock(dial.mutex);
    return dial.speed * real_now() + dial.offset;
}

void pause(Seconds interval) {
    interrupt::wait_readable(-1, real_time(interval));
}

void set_clock_speed(double factor) {
    const std::scoped_lock lock(dial.mutex);
    dial.offset += (dial.speed - factor) * real_now();
    dial.speed = factor;
}

Seconds real_time(Seconds interval) {
    const std::scoped_lock lock(dial.mutex);
    return interval / dial.speed;
}

}  // namespace orvex::loop
