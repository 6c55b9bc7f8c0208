#pragma once

#include <atomic>

#include "orvex/agent/detail/training_session.hpp"

namespace orvex::machines::detail {

/// Trains in one of two ways. In raw-code mode the algorithm runs on a thread, while a task posts its metrics in
/// batches and then ends the session. In container mode each record is passed on over the channel as it comes, the
/// loop is blocked in between, and the session stays until a STOP.
class ObjectDetectionTrainingSession final : public TrainingSession {
public:
    explicit ObjectDetectionTrainingSession(SessionSetup setup);

private:
    Task<> start_training(TrainingPlan plan) override;

    /// The thread keeps `layout` until the training has returned, which may be long after a stop.
    void start_training_thread(TrainingRequest request, setup::LayoutHold layout);
    void threaded_train(RawCodeAlgorithm& algorithm, const TrainingRequest& request);
    /// Posts the records in batches, and ends the session's training once the thread is done or the session has
    /// stopped. Throws the training's failure.
    Task<> handle_training_metrics(Seconds update_interval);
    Task<> flush_metrics();
    void send_logger_metrics();

    Task<> train_in_container(TrainingRequest request);

    std::shared_ptr<ObjectDetectionLogger> logger_;

    // How the training thread tells its outcome: it clears the first or sets the second, after writing the failure.
    std::atomic<bool> training_ = false;
    std::atomic<bool> training_error_ = false;
    std::exception_ptr failure_;
};

}  // namespace orvex::machines::detail
