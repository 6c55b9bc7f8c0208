/*
 * Starts a training over an event connection and hands its metrics to the caller one record at a
 * time. Event handlers push records into a channel and close it at the end, with an exception if
 * the job failed. The consumer takes from that channel, and whichever call first meets its end
 * disconnects and logs the outcome.
 */
#include <utility>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/detection/detail/jobs.hpp"
#include "orvex/loop/channel.hpp"
#include "orvex/net/socketio_client.hpp"

namespace orvex::detection {
namespace {

/// The state behind a metrics stream, which the event thread fills and the consumer empties.
class TrainingIterator {
public:
    explicit TrainingIterator(std::string algorithm_name) : algorithm_name_(std::move(algorithm_name)) {
        // The handlers are in place before `start` connects, so no event can arrive unheard.
        sio_.on("new_metrics", [this](const Json& metrics) { add_metrics(metrics); });
        sio_.on("finished_training", [this](const Json&) { stop(); });
        sio_.on("error_ocurred", [this](const Json& message) { error(error_text(message)); });
        sio_.on("disconnect", [this](const Json&) { error(CONNECTION_LOST); });
    }

    void start(const std::string& url, const TrainingRequest& request) {
        sio_.connect(url);
        announce(request);
        sio_.emit("train", Json{{"dataset", request.dataset},
                                {"experiment", request.experiment},
                                {"hyperparameters", request.hyperparameters},
                                {"weights", request.weights},
                                {"kwargs", request.kwargs}});
    }

    /// The next record, or nothing after the last.
    std::optional<Json> get_metrics() {
        try {
            auto metrics = buffer_.take();
            // `end` runs only when the channel gave nothing. Calling again after the last record
            // returns nothing again, without a second log line.
            if (!metrics && end()) {
                log::info(algorithm_name_ + " finished training", "\n");
            }
            return metrics;
        } catch (const TrainingError& failure) {
            if (end()) {
                log::error(failure.what());
            }
            throw;
        }
    }

private:
    void announce(const TrainingRequest& request) const {
        log::info("new training session:");
        log::info("- dataset = " + json::to_text(request.dataset));
        log::info("- weights = " + json::to_text(request.weights));
        for (const auto& [name, value] : request.kwargs.items()) {
            log::info(fmt::format("- {} = {}", name, json::to_text(value)));
        }
        log::info("started training " + algorithm_name_);
        log::info("waiting for training metrics...");
    }

    void add_metrics(const Json& metrics) { buffer_.push(metrics); }
    void stop() { buffer_.close(); }

    void error(const std::string& message) {
        // An event without a payload arrives here as empty text, which is replaced so that the
        // exception still says something.
        const TrainingError failure(message.empty() ? algorithm_name_ + " failed to train." : message);
        buffer_.close(std::make_exception_ptr(failure));
    }

    /// True the first time.
    bool end() {
        sio_.disconnect();
        // `ended_` is a plain bool because the consumer alone touches it; two threads must not
        // read one stream at once.
        return !std::exchange(ended_, true);
    }

    const std::string algorithm_name_;
    Channel<Json> buffer_;
    bool ended_ = false;
    // Declared last so that it is destroyed first, while the buffer that its handlers push into
    // still exists.
    net::socketio::Client sio_;
};

}  // namespace

MetricsStream stream_metrics(const ObjectDetectionAlgorithm& algorithm, const TrainingRequest& request) {
    // The handlers hold the iterator's address, so it must stay in one place. Copies of the
    // returned function share it, and the connection goes with the last copy.
    const auto iterator = std::make_shared<TrainingIterator>(algorithm.algorithm_name());
    iterator->start(algorithm.base_url(), request);
    return [iterator] { return iterator->get_metrics(); };
}

}  // namespace orvex::detection
