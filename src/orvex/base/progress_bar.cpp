#include "orvex/base/progress_bar.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "orvex/base/console.hpp"

namespace orvex {
namespace {

constexpr std::chrono::milliseconds REFRESH_INTERVAL{100};
constexpr int DEFAULT_COLUMNS = 80;

int terminal_columns() {
    winsize size{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : DEFAULT_COLUMNS;
}

}  // namespace

ProgressBar::ProgressBar(ProgressBarOptions options)
    : options_(std::move(options)), visible_(console::is_terminal(stdout)) {
    draw();
}

ProgressBar::~ProgressBar() {
    close();
}

void ProgressBar::set_count(std::int64_t count) {
    done_earlier_ += count - count_;
    count_ = count;
    draw();
}

void ProgressBar::advance(std::int64_t amount) {
    count_ += amount;
    if (visible_ && Clock::now() - drawn_ >= REFRESH_INTERVAL) {
        draw();
    }
}

void ProgressBar::close() {
    draw();
    if (std::exchange(visible_, false)) {
        console::print_line();
    }
}

std::string ProgressBar::render(int columns) const {
    const std::chrono::duration<double> elapsed = Clock::now() - opened_;
    const auto seconds = static_cast<int>(elapsed.count());
    const auto count = static_cast<double>(count_);
    const double rate = static_cast<double>(count_ - done_earlier_) / std::max(elapsed.count(), 1e-3);
    const auto pace = fmt::format("[{:02}:{:02}, {}{}/s]", seconds / 60, seconds % 60, amount(rate), options_.unit);
    if (options_.total <= 0) {
        return fmt::format("{}{} {}", amount(count), options_.unit, pace);
    }

    const auto total = static_cast<double>(options_.total);
    const double share = std::clamp(count / total, 0.0, 1.0);
    auto line = fmt::format("{:3}%|", static_cast<int>(share * 100));
    const auto figures = fmt::format("| {}/{} {}", amount(count), amount(total), pace);
    const int cells = std::max(columns - static_cast<int>(line.size() + figures.size()), 1);
    const char* const filled = options_.ascii ? "#" : "█";
    for (int cell = 1; cell <= cells; ++cell) {
        line += cell <= share * cells ? filled : " ";
    }
    return line + figures;
}

void ProgressBar::draw() {
    if (visible_) {
        // The last column stays free, or some terminals would wrap.
        console::write(stdout, fmt::format("\r{}\x1b[K", render(terminal_columns() - 1)));
        drawn_ = Clock::now();
    }
}

std::string ProgressBar::amount(double value) const {
    if (options_.scale && value >= 1024) {
        for (const char prefix : {'k', 'M', 'G', 'T'}) {
            value /= 1024;
            if (value < 1024 || prefix == 'T') {
                return fmt::format("{:.1f}{}", value, prefix);
            }
        }
    }
    return fmt::format("{:.0f}", value);
}

}  // namespace orvex
