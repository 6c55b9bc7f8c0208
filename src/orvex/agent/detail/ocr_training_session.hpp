#pragma once

#include "orvex/agent/detail/training_session.hpp"

namespace orvex::machines::detail {

/// Trains on the loop's own thread, so commands are heard only when the algorithm logs metrics. A training that fails
/// leaves the session in place until a STOP.
class OCRTrainingSession final : public TrainingSession {
public:
    explicit OCRTrainingSession(SessionSetup setup);

private:
    Task<> start_training(TrainingPlan plan, std::string channel_name) override;
    Task<> train(RawCodeAlgorithm& algorithm, std::shared_ptr<OCRLogger> logger, TrainingRequest request,
                 std::string channel_name);
};

}  // namespace orvex::machines::detail
