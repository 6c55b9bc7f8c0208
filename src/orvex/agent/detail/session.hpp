#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvex/agent/messages.hpp"
#include "orvex/client/client.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/transport/remote.hpp"

namespace orvex::machines::detail {

class TrainingThreads;

/// The time between two looks at an installation or translation that is under way.
inline constexpr Seconds PREPARATION_POLL_INTERVAL{1};

/// A session's ways to the machine client. A sender returns once its message is out, however long the link is down.
struct SessionCallbacks {
    using Sender = std::function<Task<>(Address, Json content)>;

    std::function<void()> session_started_callback;
    /// Frees the machine. Calling it again is harmless.
    std::function<void()> session_stopped_callback;
    Sender session_send_status;
    Sender send_download_progress;
    Sender send_metrics_update;
    std::function<Task<>(Address, std::string response_type, Json content)> send_response;
    std::function<Task<>(std::string message, std::string channel_name)> send_error;
};

struct SessionSetup {
    Json session_args;
    Json key;
    Json project_id;
    SessionCallbacks callbacks;
    std::weak_ptr<TrainingThreads> training_threads;
};

struct AlgorithmChoice {
    std::string name;
    std::string version;
};

/// Throws KeyError.
AlgorithmChoice read_algorithm_choice(const Json& session_args);

/// Runs `step` and returns the `std::exception` that it threw, if any: a handler can't await, its caller can.
std::exception_ptr failure_of(std::invocable auto&& step) {
    try {
        step();
    } catch (const std::exception&) {
        return std::current_exception();
    }
    return nullptr;
}

/// Logs that what `purpose` names failed, and why.
void log_failure(std::string_view purpose, const std::exception_ptr& failure);

/// Runs a step whose failure must not hold up the steps after it, and logs that failure.
void attempt(std::string_view purpose, const std::function<void()>& step);

/// Runs a step of a stop that calls the platform. Should the program be ending while the platform is out of reach,
/// the step gives up at the farewell's deadline; that is logged, and the stop goes on.
void unless_time_is_up(std::string_view purpose, const std::function<void()>& step);

/// A failure that was logged where it happened: `report` only passes it on.
struct LoggedFailure : Error {
    using Error::Error;
};

/// What all sessions share: a start that a stop can cut short, the senders, and the algorithm with its client. A
/// session serves one START. It lives on the loop's thread, and whoever awaits one of its operations keeps it alive.
class MachineSession : public std::enable_shared_from_this<MachineSession> {
public:
    virtual ~MachineSession() = default;

    /// The last status word sent, without prefix.
    const std::optional<std::string>& status() const { return status_; }

    /// Brings the session up and calls the started callback, or reports why it couldn't and calls neither callback.
    /// Ends silently, wherever it next resumes, once the session has been stopped.
    Task<> start(std::string channel_name);

    /// Always gets as far as the stopped callback, unless the platform can't be told. During a farewell, what the
    /// platform hasn't taken by its deadline is logged and left.
    virtual Task<> stop(std::string channel_name) = 0;

    /// The link is back. Blocks.
    virtual void connected() {}

    Task<> send_status(std::string status, std::string channel_name);
    Task<> send_download_progress(Json content, std::string channel_name);
    Task<> send_metrics_update(Json content, std::string channel_name);
    Task<> send_response(std::string response_type, Json content, std::string channel_name);

protected:
    /// `command_prefix` goes before the session's status words and response types.
    MachineSession(SessionSetup setup, std::string command_prefix);

    virtual Address address(std::string channel_name) const = 0;

    /// The steps of the start. Wherever they have suspended, they go on through `leave_if_stopped`.
    virtual Task<> bring_up(std::string channel_name) = 0;

    virtual Task<> report_failed_start(std::exception_ptr failure, std::string channel_name);

    /// Logs the failure, unless it is a LoggedFailure, and sends it as an error notification.
    Task<> report(std::exception_ptr failure, std::string channel_name) const;

    void leave_if_stopped() const;

    /// Waits for an installer or translator that has been started, and cancels it if the session is stopped first.
    /// Throws what it failed with.
    template <typename Preparation>
    Task<> wait_for(Preparation& preparation, bool (Preparation::*is_busy)() const) const {
        while ((preparation.*is_busy)()) {
            if (stopped_) {
                co_await preparation.cancel();
                break;
            }
            if (const auto failure = preparation.error()) {
                std::rethrow_exception(failure);
            }
            // A stop cuts the pause short, so that the preparation goes on no further than it must.
            co_await loop::failure_of(loop::with_timeout(stopping_.wait(), loop::real_time(PREPARATION_POLL_INTERVAL)));
        }
        leave_if_stopped();
    }

    /// The part of a stop that every session has. Blocks; what fails in it is logged.
    void wind_down();

    /// How installers report to the requester through this session.
    Remote remote(std::string channel_name);

    /// Runs `work`, one of this session's own coroutines, as a task that keeps the session alive.
    void schedule(Task<> work);

    const SessionSetup& setup() const { return setup_; }
    const SessionCallbacks& callbacks() const { return setup_.callbacks; }

    /// While the start waits for installers and the translator.
    bool installing_ = false;
    /// From the algorithm being ready until a stop.
    bool running_ = false;

    /// Each is set once, by the start.
    std::optional<Client> client_;
    std::shared_ptr<AlgorithmObject> algorithm_;

private:
    void release();
    std::string get_prefixed_command(std::string_view word) const;

    SessionSetup setup_;
    std::string command_prefix_;
    std::optional<std::string> status_;
    bool stopped_ = false;
    /// Set along with `stopped_`; waiting for it changes nothing.
    mutable loop::Event stopping_;
};

/// `algorithm` as a RawCodeAlgorithm or a ContainerAlgorithm. Throws Error when it is the other.
template <std::derived_from<AlgorithmObject> Kind>
Kind& as(AlgorithmObject& algorithm) {
    if (auto* const wanted = dynamic_cast<Kind*>(&algorithm)) {
        return *wanted;
    }
    throw Error(std::same_as<Kind, RawCodeAlgorithm> ? "this needs an algorithm that runs from its code"
                                                     : "this needs an algorithm that runs in a container");
}

}  // namespace orvex::machines::detail
