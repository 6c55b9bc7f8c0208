#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvex {

struct ProgressBarOptions {
    /// Zero when the total is not known.
    std::int64_t total = 0;
    std::string unit = "it";
    /// Show amounts and rates in powers of 1024.
    bool scale = false;
    /// Draw with ASCII characters only.
    bool ascii = false;
};

/// A progress bar on standard output. It always counts, but draws only on a terminal. For one thread at a time.
class ProgressBar {
public:
    explicit ProgressBar(ProgressBarOptions options);
    ~ProgressBar();

    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    std::int64_t count() const { return count_; }

    /// Moves the bar to work that was done earlier, which does not count towards the rate.
    void set_count(std::int64_t count);

    /// A negative amount moves the bar back.
    void advance(std::int64_t amount = 1);

    /// Draws the last state and ends the line. Later calls only count.
    void close();

    /// The bar as a line of `columns` characters, or as near to that as its figures allow.
    std::string render(int columns) const;

private:
    using Clock = std::chrono::steady_clock;

    void draw();
    std::string amount(double value) const;

    ProgressBarOptions options_;
    bool visible_;
    std::int64_t count_ = 0;
    std::int64_t done_earlier_ = 0;
    Clock::time_point opened_ = Clock::now();
    Clock::time_point drawn_;
};

}  // namespace orvex
