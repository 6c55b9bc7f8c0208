#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvex/loop/thread.hpp"
#include "orvex/worker/messages.hpp"
#include "orvex/worker/redis.hpp"

namespace orvex {

/// The caller's end of the task queue, which also hears the workers' events. Results and events are handed over on a
/// thread of its own, in the order in which Redis got them. It outlasts a Redis that goes away.
class TaskClient {
public:
    using EventHandler = std::function<void(messages::SocketEvent)>;
    using ResultHandler = std::function<void(messages::TaskResult)>;

    /// Blocks until Redis answers, which may be starting at the same time. Throws RedisError after redis::TIME_LIMIT,
    /// and at once without descriptors. Should it run out of them later, it stops listening, fails the tasks under
    /// way, and tells `on_broken`, when there is one.
    TaskClient(redis::Address address, EventHandler on_event, redis::BrokenHandler on_broken = nullptr);

    TaskClient(const TaskClient&) = delete;
    TaskClient& operator=(const TaskClient&) = delete;

    /// Queues a task behind those started earlier. Any thread may call, and it doesn't block. Unless this object goes
    /// first, `on_result` is called once: with a failure if Redis is gone, or goes before the task has ended.
    void start(std::string name, Json kwargs, ResultHandler on_result);

private:
    bool try_subscribe();
    Task<> subscribe_within(Seconds limit);
    Task<> listen();
    Task<> listen_until_failure();
    Task<redis::Reply> next_notice();
    void handle_notice(const redis::Reply& notice);
    void submit(messages::TaskCall call, ResultHandler on_result);
    void finish(messages::TaskResult result);

    const redis::Address address_;
    const EventHandler on_event_;
    const redis::BrokenHandler on_broken_;
    redis::Client commands_;

    // These belong to the listener's thread.
    std::optional<redis::Connection> subscription_;
    std::string outage_;
    std::map<std::string, std::shared_ptr<ResultHandler>> pending_;

    /// Commands block, so they have a thread of their own.
    loop::Thread sender_;
    loop::Thread listener_;
};

}  // namespace orvex
