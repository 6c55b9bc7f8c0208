#include "orvex/client/loggers.hpp"

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/loop.hpp"

namespace orvex {
namespace {

/// An OCR training gives the loop a turn this long, at most this often.
constexpr Seconds TURN_LENGTH{0.002};
constexpr Seconds TURN_INTERVAL{0.1};

/// True, and counted as done, when `interval` has passed since the last time.
bool take_if_due(std::optional<Seconds>& last_time, Seconds interval) {
    if (last_time && loop::now() - *last_time < interval) {
        return false;
    }
    last_time = loop::now();
    return true;
}

}  // namespace

TrainingLogger::TrainingLogger(const ExperimentIdentity& identity, const std::string& setting, Json value)
    : attributes_{{"token", identity.token},
                  {"project_id", identity.project_id},
                  {"key", identity.key},
                  {"experiment_id", identity.experiment_id},
                  {setting, std::move(value)}} {}

void TrainingLogger::log_metrics(Json record) {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
        buffer_.push_back(std::move(record));
    }
}

void TrainingLogger::error(const std::string& message) {
    log::error(message);
}

Json TrainingLogger::take_buffer() {
    const std::lock_guard lock(mutex_);
    return std::exchange(buffer_, Json::array());
}

void TrainingLogger::put_back(Json records) {
    const std::lock_guard lock(mutex_);
    records.insert(records.end(), buffer_.begin(), buffer_.end());
    buffer_ = std::move(records);
}

void TrainingLogger::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
}

OCRLogger::OCRLogger(PostMetrics post_metrics_update, const ExperimentIdentity& identity, Seconds update_interval)
    : TrainingLogger(identity, "update_interval", update_interval.count()),
      post_metrics_update_(std::move(post_metrics_update)),
      update_interval_(update_interval) {}

void OCRLogger::log_metrics(Json record) {
    if (record.is_object()) {
        record.erase("summary");
    }
    TrainingLogger::log_metrics(std::move(record));
    if (std::this_thread::get_id() != loop_thread_) {
        return;
    }
    if (take_if_due(last_post_, update_interval_)) {
        flush();
    }
    if (take_if_due(last_turn_, TURN_INTERVAL)) {
        loop::run_until_complete(loop::sleep(TURN_LENGTH));
    }
}

void OCRLogger::close() {
    TrainingLogger::close();
    flush();
}

void OCRLogger::flush() {
    const auto records = take_buffer();
    if (records.empty()) {
        return;
    }
    ScopeExit keep([&] { put_back(records); });
    try {
        loop::run_until_complete(post_metrics_update_(records));
        keep.release();
    } catch (const std::exception& failure) {
        log::dated_error("couldn't post the metrics: " + describe(failure));
    }
}

}  // namespace orvex
