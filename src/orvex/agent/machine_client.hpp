#pragma once

#include <memory>
#include <string>

#include "orvex/agent/messages.hpp"
#include "orvex/loop/task.hpp"
#include "orvex/transport/farewell.hpp"

namespace orvex::websocket {
class AsyncWebsocketClient;
}

namespace orvex::machines {
namespace detail {

struct SessionCallbacks;
class TrainingThreads;

}  // namespace detail

/// The live presence of one registered machine: it holds the machine's channel, and runs the sessions that the
/// platform asks for, one at a time. It belongs to the thread that made it, whose loop carries the sessions.
///
///     const interrupt::Scope interrupts;
///     MachineClient machine(uuid);
///     machine.connect();
///     machine.listen();
///     loop::cancel_all();
class MachineClient {
public:
    /// Connects nothing yet. With no account, throws the AssertionError "you are not logged in".
    explicit MachineClient(const std::string& machine_uuid);

    /// Blocks until every training that runs on a thread has returned, so that none is cut off while it saves.
    ~MachineClient();

    MachineClient(const MachineClient&) = delete;
    MachineClient& operator=(const MachineClient&) = delete;

    /// Blocks until the channel is open, however long that takes. Throws KeyboardInterrupt.
    void connect();

    /// Serves the platform's commands until an interrupt, then stops the session, if there is one, and returns. What
    /// that session still has on the loop stays there: cancelling it sends a training's last metrics. From the
    /// interrupt on, and for as long as the client exists, calls to a platform that doesn't answer give up after
    /// farewell::LIMIT; what they couldn't deliver is logged.
    void listen();

    /// From when a session is ready until it is over.
    bool session_started() const;

private:
    struct Current;

    Task<> on_message(Json message);
    Task<> handle_start(const SessionCommand& start);
    Task<> handle_stop(const SessionCommand& stop);
    Task<> handle_other(const SessionCommand& command);
    void start_session(const SessionCommand& start);
    detail::SessionCallbacks callbacks_for(const std::weak_ptr<Current>& place) const;
    Task<> refuse(std::string reason, std::string channel_name);

    /// Outlives the rest, whose last words it bounds.
    farewell::Scope farewell_;
    std::shared_ptr<websocket::AsyncWebsocketClient> ws_;
    std::shared_ptr<Current> current_;
    std::shared_ptr<detail::TrainingThreads> training_threads_;
};

}  // namespace orvex::machines
