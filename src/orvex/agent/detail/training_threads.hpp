#pragma once

#include <functional>
#include <future>
#include <vector>

namespace orvex::machines::detail {

/// The threads that trainings run on. A STOP only asks a training to end, so its thread may outlive the session.
class TrainingThreads {
public:
    TrainingThreads() = default;

    /// Waits for all of them.
    ~TrainingThreads();

    TrainingThreads(const TrainingThreads&) = delete;
    TrainingThreads& operator=(const TrainingThreads&) = delete;

    /// `training` must not throw. What it owns is let go as soon as it returns.
    void start(std::function<void()> training);

private:
    void forget_ended();

    std::vector<std::future<void>> threads_;
};

}  // namespace orvex::machines::detail
