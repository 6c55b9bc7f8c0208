#include "orvex/agent/detail/object_detection_training_session.hpp"

#include "orvex/agent/detail/training_threads.hpp"
#include "orvex/base/console.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/platform/constants.hpp"
#include "orvex/system/system.hpp"
#include "orvex/transport/farewell.hpp"

namespace orvex::machines::detail {
namespace {

/// The loop's turn between two records of a container: enough for a STOP that is waiting to be heard.
constexpr Seconds RECORD_PAUSE{0.01};

/// Takes the line that is meant for the console out of a metrics record.
std::optional<Json> take_summary(Json& record) {
    const auto entry = record.find("summary");
    if (entry == record.end()) {
        return std::nullopt;
    }
    std::optional<Json> summary(std::in_place, std::move(*entry));
    record.erase(entry);
    return summary;
}

Json container_options(const Json& kwargs) {
    auto options = Json::object();
    for (const auto* key : {"epochs", "batch_size", "device"}) {
        options[key] = json::at(kwargs, key);
    }
    return options;
}

/// An interrupt during this wait only ends the stream. The scope keeps the next one, which stops the machine in good
/// order, from counting as the second, which would end the process on the spot.
std::optional<Json> next_record(const MetricsStream& stream) {
    const interrupt::Scope interrupts;
    std::optional<Json> record;
    unless_interrupted([&] { record = stream(); });
    return record;
}

}  // namespace

ObjectDetectionTrainingSession::ObjectDetectionTrainingSession(SessionSetup setup)
    : TrainingSession(std::move(setup), {.name = constants::OBJECT_DETECTION, .path_name = "object-detection"}) {}

Task<> ObjectDetectionTrainingSession::start_training(TrainingPlan plan) {
    if (!system::is_using_raw_code()) {
        co_await train_in_container(std::move(plan.request));
    } else if (unless_interrupted([&] { start_training_thread(std::move(plan.request), std::move(plan.layout)); })) {
        co_await handle_training_metrics(plan.update_interval);
    }
}

void ObjectDetectionTrainingSession::start_training_thread(TrainingRequest request, setup::LayoutHold layout) {
    auto& algorithm = algorithm_for(request);
    logger_ = std::make_shared<ObjectDetectionLogger>(identity(), json::at(request.kwargs, "convert_to_tfjs"));
    algorithm.set_logger(logger_);
    training_ = true;
    console::print_line();
    std::shared_ptr(setup().training_threads)
        ->start([this, alive = shared_from_this(), &algorithm, request = std::move(request),
                 layout = std::move(layout)] { threaded_train(algorithm, request); });
}

void ObjectDetectionTrainingSession::threaded_train(RawCodeAlgorithm& algorithm, const TrainingRequest& request) {
    try {
        train_until_done_or_stopped(algorithm, request);
        logger_->close();
        training_ = false;
    } catch (const std::exception& failure) {
        failure_ = handle_training_failure(failure, [this] { logger_->close(); });
        training_error_ = true;
    }
}

Task<> ObjectDetectionTrainingSession::handle_training_metrics(Seconds update_interval) {
    try {
        while (running_ && training_ && !training_error_) {
            co_await flush_metrics();
            if (!training_error_) {
                co_await loop::sleep(update_interval);
            }
        }
        co_await flush_metrics();
    } catch (const Cancelled&) {
        send_logger_metrics();  // The program is ending, and would take these records with it.
        throw;
    }
    callbacks().session_stopped_callback();
    if (!training_error_) {
        notify_experiment_finished();
    }
    leave_cloud_machine();  // However the training ended.
    if (training_error_) {
        std::rethrow_exception(failure_);
    }
}

Task<> ObjectDetectionTrainingSession::flush_metrics() {
    while (true) {
        try {
            co_return send_logger_metrics();
        } catch (const KeyboardInterrupt&) {
            // It is meant for the machine, whose last act is to post these records.
            farewell::begin();
            interrupt::request();
        }
        co_await loop::sleep(Seconds::zero());
    }
}

void ObjectDetectionTrainingSession::send_logger_metrics() {
    auto records = logger_->take_buffer();
    if (records.empty()) {
        return;
    }
    for (auto& record : records) {
        take_summary(record);
    }
    ScopeExit keep_if_interrupted([&] { logger_->put_back(records); });
    attempt("post the training's metrics", [&] { post_metrics_update(records); });
    keep_if_interrupted.release();
}

Task<> ObjectDetectionTrainingSession::train_in_container(TrainingRequest request) {
    request.kwargs = container_options(request.kwargs);
    MetricsStream stream;
    if (!unless_interrupted([&] { stream = as<ContainerAlgorithm>(*algorithm_).train(request); })) {
        co_return;
    }
    while (running_) {  // A stop takes the container away.
        auto record = next_record(stream);
        if (!record) {
            break;
        }
        if (const auto summary = take_summary(*record)) {
            console::print_line(json::to_text(*summary));
        }
        co_await send_metrics_update(std::move(*record), {});
        co_await loop::sleep(RECORD_PAUSE);
    }
}

}  // namespace orvex::machines::detail
