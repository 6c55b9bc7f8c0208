#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/loop/clock.hpp"
#include "orvex/loop/task.hpp"
#include "orvex/vision/algorithm_object.hpp"

namespace orvex {

/// Whose training it is, for an algorithm that uploads its own results.
struct ExperimentIdentity {
    std::string token;
    Json project_id;
    Json key;
    Json experiment_id;
};

/// Collects a training's metrics records. Any thread may call.
class TrainingLogger : public AlgorithmLogger {
public:
    void log_metrics(Json record) override;

    /// Writes to the log.
    void error(const std::string& message) override;

    Json attributes() const override { return attributes_; }

    /// The list of the records that have come since the last call. Each record is taken exactly once.
    Json take_buffer();

    /// Returns records that could not be delivered to the front of the buffer.
    void put_back(Json records);

    /// Later records are dropped; those collected can still be taken. Closing again is harmless.
    virtual void close();

protected:
    /// `setting` is one more attribute.
    TrainingLogger(const ExperimentIdentity& identity, const std::string& setting, Json value);

private:
    Json attributes_;
    std::mutex mutex_;
    Json buffer_ = Json::array();
    bool closed_ = false;
};

/// For a training on a thread of its own, whose session takes the records from time to time.
class ObjectDetectionLogger final : public TrainingLogger {
public:
    explicit ObjectDetectionLogger(const ExperimentIdentity& identity, Json upload_tfjs = false)
        : TrainingLogger(identity, "upload_tfjs", std::move(upload_tfjs)) {}
};

/// For a training that blocks the loop of the thread that builds the logger. When a record comes on that thread, the
/// logger runs the loop for a moment, which lets a stop through, and posts what it has if the interval has passed.
class OCRLogger final : public TrainingLogger {
public:
    /// Is given a list of records, each without its "summary". After a failure they go again with the next ones.
    using PostMetrics = std::function<Task<>(Json records)>;

    OCRLogger(PostMetrics post_metrics_update, const ExperimentIdentity& identity, Seconds update_interval);

    void log_metrics(Json record) override;

    /// Posts the remaining records first. For the loop's thread.
    void close() override;

private:
    void flush();

    PostMetrics post_metrics_update_;
    Seconds update_interval_;
    std::thread::id loop_thread_ = std::this_thread::get_id();
    std::optional<Seconds> last_post_;
    std::optional<Seconds> last_turn_;
};

}  // namespace orvex
