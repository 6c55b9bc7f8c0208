#pragma once

#include <chrono>

namespace orvex {

using Seconds = std::chrono::duration<double>;

/// The one seam for time. Intervals (`loop::sleep`, `loop::pause`, `loop::now`) follow a clock that tests can speed
/// up. Time limits, which are there to catch a peer that hangs, always run in real time.
namespace loop {

/// Steady time since an arbitrary start. Any thread may ask.
Seconds now();

/// Blocks the calling thread, and with it that thread's loop. On the main thread it throws KeyboardInterrupt.
void pause(Seconds interval);

/// Makes every interval that begins from now on pass `factor` times faster, on all threads.
void set_clock_speed(double factor);

/// How long `interval` takes in real time, for waits on condition variables and the like.
Seconds real_time(Seconds interval);

}  // namespace loop
}  // namespace orvex
