#include "orvex/agent/detail/ocr_training_session.hpp"

#include "orvex/platform/constants.hpp"
#include "orvex/transport/farewell.hpp"

namespace orvex::machines::detail {

OCRTrainingSession::OCRTrainingSession(SessionSetup setup)
    : TrainingSession(std::move(setup), {.name = constants::OCR, .path_name = "ocr", .zip_weights = true}) {}

Task<> OCRTrainingSession::start_training(TrainingPlan plan) {
    std::shared_ptr<OCRLogger> logger;
    if (unless_interrupted([&] { logger = set_up(plan); })) {
        co_await train(as<RawCodeAlgorithm>(*algorithm_), logger, std::move(plan.request));
    }
}

std::shared_ptr<OCRLogger> OCRTrainingSession::set_up(TrainingPlan& plan) {
    auto& algorithm = algorithm_for(plan.request);
    // The session owns the algorithm, which owns the logger: a strong reference would close the circle.
    const auto post = [this, session = weak_from_this()](Json metrics) -> Task<> {
        if (const auto alive = session.lock()) {
            post_metrics_update(std::move(metrics));
        }
        co_return;
    };
    auto logger = std::make_shared<OCRLogger>(post, identity(), plan.update_interval);
    algorithm.set_logger(logger);
    return logger;
}

Task<> OCRTrainingSession::train(RawCodeAlgorithm& algorithm, std::shared_ptr<OCRLogger> logger,
                                 TrainingRequest request) {
    // Closing posts the records that the logger still holds, which are wanted however the training ends.
    const auto close_logger = [&] { attempt("post the training's last metrics", [&] { logger->close(); }); };
    bool trained = false;
    try {
        train_until_done_or_stopped(algorithm, request);
        logger->close();
        trained = true;
        callbacks().session_stopped_callback();
        notify_experiment_finished();
        leave_cloud_machine();
    } catch (const KeyboardInterrupt&) {
        // It is meant for the machine, which is ending: these are the first of its last words.
        farewell::begin();
        close_logger();
        throw;
    } catch (const std::exception& error) {
        const auto failure = handle_training_failure(error, close_logger);
        close_logger();
        if (!trained) {  // What goes wrong once the training has ended is no failure of the training.
            std::rethrow_exception(failure);
        }
    }
    co_return;
}

}  // namespace orvex::machines::detail
