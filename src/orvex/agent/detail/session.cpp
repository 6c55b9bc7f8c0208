/*
 * Carries a machine session from its start to its release. `start` runs the subclass's `bring_up`
 * and turns a failure into an error message, while `wind_down`, called by a stop, sets `stopped_`
 * and wakes a start that is waiting. The two share `installing_` and `algorithm_`, which settle
 * whether the stop or the unwinding start releases the client. The senders pass messages to the
 * setup's callbacks, and `keeping_alive` holds the session while such work is suspended.
 */
#include "orvex/agent/detail/session.hpp"

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/transport/farewell.hpp"

namespace orvex::machines::detail {
namespace {

/// Ends the start of a session that was stopped meanwhile. That is no failure, so it is no `std::exception`.
struct Stopped {};

// An exception_ptr shows its type only by being rethrown. `failure` must not be null, which
// `std::rethrow_exception` doesn't allow.
bool is_logged(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const LoggedFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

// `session` is taken by value so that the coroutine's frame owns a reference until `work` is done;
// `work` itself may hold a bare `this`.
Task<> keeping_alive([[maybe_unused]] std::shared_ptr<MachineSession> session, Task<> work) {
    co_await work;
}

}  // namespace

AlgorithmChoice read_algorithm_choice(const Json& session_args) {
    const auto& algorithm = json::at(session_args, "algorithm");
    return {.name = json::to_text(json::at(algorithm, "path_name")),
            .version = json::to_text(json::at(algorithm, "version_path_name"))};
}

void log_failure(std::string_view purpose, const std::exception_ptr& failure) {
    log::dated_error(fmt::format("couldn't {}: {}", purpose, describe(failure)));
}

void attempt(std::string_view purpose, const std::function<void()>& step) {
    if (const auto failure = failure_of(step)) {
        log_failure(purpose, failure);
    }
}

// Unlike `attempt`, this holds back nothing but `TimeUp`; another failure reaches the stop's
// caller.
void unless_time_is_up(std::string_view purpose, const std::function<void()>& step) {
    try {
        step();
    } catch (const farewell::TimeUp&) {
        log_failure(purpose, std::current_exception());
    }
}

MachineSession::MachineSession(SessionSetup setup, std::string command_prefix)
    : setup_(std::move(setup)), command_prefix_(std::move(command_prefix)) {}

Task<> MachineSession::start(std::string channel_name) {
    try {
        leave_if_stopped();
        if (const auto failure = co_await loop::failure_of(bring_up(channel_name))) {
            co_await report_failed_start(failure, channel_name);
        }
    } catch (const Stopped&) {
        if (!algorithm_) {  // Otherwise the stop has found it, and released the client with it.
            release();
        }
    }
}

Task<> MachineSession::send_status(std::string status, std::string channel_name) {
    // Kept before the send suspends, so that a repeated START arriving meanwhile is answered with
    // this word.
    status_ = status;
    co_await callbacks().session_send_status(address(std::move(channel_name)), get_prefixed_command(status));
}

Task<> MachineSession::send_download_progress(Json content, std::string channel_name) {
    co_await callbacks().send_download_progress(address(std::move(channel_name)), std::move(content));
}

Task<> MachineSession::send_metrics_update(Json content, std::string channel_name) {
    co_await callbacks().send_metrics_update(address(std::move(channel_name)), std::move(content));
}

Task<> MachineSession::send_response(std::string response_type, Json content, std::string channel_name) {
    co_await callbacks().send_response(address(std::move(channel_name)), get_prefixed_command(response_type),
                                       std::move(content));
}

Task<> MachineSession::report_failed_start(std::exception_ptr failure, std::string channel_name) {
    return report(std::move(failure), std::move(channel_name));
}

Task<> MachineSession::report(std::exception_ptr failure, std::string channel_name) const {
    if (!is_logged(failure)) {
        log::dated_error(describe(failure));
    }
    co_await callbacks().send_error(with_advice_on_limits(message_of(failure), failure), std::move(channel_name));
}

void MachineSession::leave_if_stopped() const {
    if (stopped_) {
        throw Stopped{};
    }
}

void MachineSession::wind_down() {
    stopped_ = true;
    stopping_.set();
    // While the start waits in `wait_for`, its preparation has yet to be cancelled, so the release
    // is left to `start`, which does it on `Stopped`.
    if (!std::exchange(installing_, false)) {
        release();
    }
    running_ = false;
}

Remote MachineSession::remote(std::string channel_name) {
    // Each sender holds the session strongly, as an installer may use it after the client has
    // dropped the session. `std::invoke` accepts the shared_ptr in place of the object.
    const auto through = [self = shared_from_this()](auto sender) {
        return [self, sender](auto... arguments) {
            return keeping_alive(self, std::invoke(sender, self, std::move(arguments)...));
        };
    };
    return {
        .send_status = through(&MachineSession::send_status),
        .send_download_progress = through(&MachineSession::send_download_progress),
        .send_error = callbacks().send_error,
        .channel_name = std::move(channel_name),
    };
}

void MachineSession::schedule(Task<> work) {
    loop::create_task(keeping_alive(shared_from_this(), std::move(work)));
}

// Unloads before closing, and a failed unload doesn't keep the client open. `algorithm_` stays set
// afterwards, which `start` relies on when it decides whether the stop has released already.
void MachineSession::release() {
    if (algorithm_) {
        attempt("unload the algorithm", [this] { algorithm_->unload(); });
    }
    if (client_) {
        attempt("close the algorithm's client", [this] { client_->close(); });
    }
}

std::string MachineSession::get_prefixed_command(std::string_view word) const {
    return fmt::format("{}_{}", command_prefix_, word);
}

}  // namespace orvex::machines::detail
