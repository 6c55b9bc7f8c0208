/*
 * Puts task calls on a Redis list and hands back what the workers publish. A call goes from the
 * caller's thread to the listener's, where submit notes its handler in pending_, and on to the
 * sender's, which does the LPUSH. Its result comes back through the subscription:
 * listen_until_failure reads the notices, handle_notice sorts them, and finish calls the handler.
 * Since pending_, subscription_ and outage_ are touched on the listener's thread alone, they need
 * no lock.
 */
#include "orvex/worker/task_client.hpp"

#include <utility>

#include "orvex/base/log.hpp"
#include "orvex/base/uuid.hpp"

namespace orvex {
namespace {

using messages::TaskFailure;
using messages::TaskResult;

/// Real time of silence after which Redis is asked whether it is still there.
constexpr Seconds PING_INTERVAL{5};

}  // namespace

// commands_ is built from address_ because the parameter has been moved from by then. That works
// while address_ is declared first.
TaskClient::TaskClient(redis::Address address, EventHandler on_event, redis::BrokenHandler on_broken)
    : address_(std::move(address)),
      on_event_(std::move(on_event)),
      on_broken_(std::move(on_broken)),
      commands_(address_) {
    listener_.run([this]() -> Task<> {
        co_await subscribe_within(redis::TIME_LIMIT);
        loop::create_task(listen());
    });
}

void TaskClient::start(std::string name, Json kwargs, ResultHandler on_result) {
    messages::TaskCall call{.id = make_uuid(), .name = std::move(name), .kwargs = std::move(kwargs)};
    listener_.post([this, owned = std::move(call), handler = std::move(on_result)] { submit(owned, handler); });
}

// subscription_ is set once PSUBSCRIBE has succeeded, so a failed try leaves it empty and submit
// goes on refusing tasks with outage_ as the reason.
bool TaskClient::try_subscribe() {
    try {
        redis::Connection connection(address_);
        connection.command({"PSUBSCRIBE", messages::EVENT_CHANNEL, std::string(messages::RESULT_PREFIX) + '*'});
        subscription_ = std::move(connection);
        return true;
    } catch (const RedisError& failure) {
        if (is_out_of_files(std::current_exception())) {
            throw;  // No later try would find a descriptor either.
        }
        outage_ = failure.what();
        return false;
    }
}

Task<> TaskClient::subscribe_within(Seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (!try_subscribe()) {
        if (std::chrono::steady_clock::now() - start > limit) {
            throw RedisError(outage_);
        }
        co_await loop::sleep(redis::RETRY_INTERVAL);
    }
}

Task<> TaskClient::listen() {
    while (true) {
        auto failure = co_await loop::failure_of(listen_until_failure());
        outage_ = message_of(failure);
        log::dated_error(outage_);
        // Emptied before the wait below, or submit would queue tasks whose results nobody hears.
        subscription_.reset();
        // Whatever these tasks say from now on may go unheard.
        for (const auto& [id, on_result] : std::exchange(pending_, {})) {
            (*on_result)({.id = id, .failure = TaskFailure{outage_}});
        }
        if (!is_out_of_files(failure)) {
            // A failure that comes again at once would make a busy loop of this.
            co_await loop::sleep(redis::RETRY_INTERVAL);
            failure = co_await loop::failure_of(subscribe_within(Seconds::max()));
        }
        // A failure left here, such as running out of descriptors, ends the listening for good:
        // subscription_ stays empty, so later tasks fail at once.
        if (failure && on_broken_) {
            co_return on_broken_(failure);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        log::dated("redis is available again.");
    }
}

Task<> TaskClient::listen_until_failure() {
    while (true) {
        handle_notice(co_await next_notice());
    }
}

// Silence alone proves nothing, so after PING_INTERVAL the connection is tested. The answer to
// PING hasn't four parts, and handle_notice passes over it; what the command throws goes up to
// listen.
Task<redis::Reply> TaskClient::next_notice() {
    try {
        co_return co_await loop::with_timeout(subscription_->receive(), PING_INTERVAL);
    } catch (const TimeoutError&) {
        co_return subscription_->command({"PING"});
    }
}

void TaskClient::handle_notice(const redis::Reply& notice) {
    // A published message comes as "pmessage", pattern, channel and text.
    if (notice.size() != 4) {
        return;
    }
    try {
        if (notice[2] != messages::EVENT_CHANNEL) {
            if (auto result = messages::read_result(notice[3])) {
                finish(std::move(*result));
            }
        } else if (auto event = messages::read_event(notice[3])) {
            on_event_(std::move(*event));
        }
    } catch (const Error& failure) {
        log::dated_error("dropped a message from redis: " + describe(failure));
        // The channel still names the task when its text can't be read: what follows RESULT_PREFIX
        // is the id, so the caller hears of a failure instead of waiting on.
        if (notice[2].starts_with(messages::RESULT_PREFIX)) {
            finish({.id = notice[2].substr(messages::RESULT_PREFIX.size()), .failure = TaskFailure{failure.what()}});
        }
    }
}

void TaskClient::submit(messages::TaskCall call, ResultHandler on_result) {
    if (!subscription_) {
        on_result({.id = call.id, .failure = TaskFailure{outage_}});
        return;
    }
    // The handler is in pending_ before the LPUSH, so even the quickest result finds it. pending_
    // holds the one lasting reference, so an expired `wanted` means that the task has been
    // finished already.
    const std::weak_ptr wanted = pending_[call.id] = std::make_shared<ResultHandler>(std::move(on_result));
    sender_.post([this, wanted, owned = std::move(call), listener = loop::Mailbox()] {
        try {
            // A task must not start after its caller has been told that it failed.
            if (!wanted.expired()) {
                commands_.command({"LPUSH", messages::TASK_LIST, messages::write(owned)});
            }
        } catch (const std::exception& failure) {
            listener.post(
                [this, id = owned.id, reason = TaskFailure{failure.what()}] { finish({.id = id, .failure = reason}); });
        }
    });
}

void TaskClient::finish(TaskResult result) {
    // Extracting makes the handler's call a single one: a second result for the same id finds no
    // entry.
    const auto entry = pending_.extract(result.id);
    if (!entry) {
        return;
    }
    (*entry.mapped())(std::move(result));
    // A day's detections would fill the memory before they expire.
    sender_.post([this, key = std::string(messages::RESULT_PREFIX) + entry.key()] {
        try {
            commands_.command({"DEL", key});
        } catch (const RedisError&) {
            // It expires instead.
        }
    });
}

}  // namespace orvex
