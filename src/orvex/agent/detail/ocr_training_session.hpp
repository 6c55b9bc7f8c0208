#pragma once

#include "orvex/agent/detail/training_session.hpp"

namespace orvex::machines::detail {

/// Trains on the loop's own thread, so commands are heard only when the algorithm logs metrics. A training that fails
/// leaves the session in place until a STOP.
class OCRTrainingSession final : public TrainingSession {
public:
    explicit OCRTrainingSession(SessionSetup setup);

private:
    Task<> start_training(TrainingPlan plan) override;
    /// Tells the algorithm where its code is, and gives it a logger.
    std::shared_ptr<OCRLogger> set_up(TrainingPlan& plan);
    Task<> train(RawCodeAlgorithm& algorithm, std::shared_ptr<OCRLogger> logger, TrainingRequest request);
};

}  // namespace orvex::machines::detail
