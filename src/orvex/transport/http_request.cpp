/*
 * Turns a call's options into a fixed exchange and runs it, repeating it when asked. The
 * constructor builds headers and body once; send then loops over attempt, which trims the time
 * limits to the farewell and wraps transfer failures, and decides from the reply or the exception
 * whether to return, throw or pause. Both write to the stored call, so two threads must not use
 * one request object at once.
 */
#include <algorithm>
#include <exception>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/transport/farewell.hpp"
#include "orvex/transport/http.hpp"

namespace orvex::http {
namespace {

/// A header that is there already, in whatever case, keeps its place.
void set_header(net::HttpFields& headers, const std::string& name, const std::string& value) {
    const auto found =
        std::ranges::find(headers, text::lower(name), [](auto& field) { return text::lower(field.first); });
    if (found == headers.end()) {
        headers.emplace_back(name, value);
    } else {
        found->second = value;
    }
}

// Later fields win: a caller's "content-type" replaces the value of the default field, and the
// login token, set last, replaces an Authorization that the caller gave.
net::HttpFields headers_for(const RequestOptions& options) {
    net::HttpFields headers{{"Content-Type", "application/json"}};
    for (const auto& [name, value] : options.headers) {
        set_header(headers, name, value);
    }
    if (options.with_auth) {
        set_header(headers, "Authorization", "Token " + user_auth::require_authorization_token());
    }
    return headers;
}

}  // namespace

std::string cause_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpConnectionException& advice) {
        // std::throw_with_nested throws a type derived from both classes, so the cause is reached
        // by a cast across; an exception thrown plainly has none and is described itself.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&advice);
        return nested != nullptr && nested->nested_ptr() ? describe(nested->nested_ptr()) : describe(failure);
    } catch (...) {
        return describe(failure);
    }
}

// The address is moved into call_ first, so the default name is read from there; this relies on
// call_ being declared before name_.
HttpRequest::HttpRequest(std::string url, RequestOptions options)
    : call_{.url = std::move(url),
            .headers = headers_for(options),
            .body = json::dump(options.data),
            .follow_redirects = options.follow_redirects},
      limits_(options.limits),
      retry_(options.retry),
      retry_interval_(options.retry_interval),
      retry_statuses_(std::move(options.retry_statuses)),
      name_(options.name.empty() ? call_.url : std::move(options.name)) {}

Reply HttpRequest::send(const std::string& method) {
    call_.method = method;
    // Whether the attempt after a pause still begins, or ends, before the deadline is up to the scheduler; what the
    // caller gets must not be.
    std::optional<Reply> last_reply;
    while (true) {
        try {
            auto reply = attempt();
            // The emptiness test must precede the call, since calling an empty std::function
            // throws. A status worth repeating is still returned when the pause would outlast the
            // farewell.
            if (!retry_ || !retry_statuses_ || !retry_statuses_(reply.status_code) ||
                farewell::ends_within(retry_interval_)) {
                return reply;
            }
            log::error(fmt::format("the platform answered {} with status {}. Retrying in {} seconds...", name_,
                                   reply.status_code, retry_interval_.count()));
            last_reply = std::move(reply);
        } catch (const farewell::TimeUp&) {
            if (last_reply) {
                return *std::move(last_reply);
            }
            throw;
        } catch (const std::exception&) {
            if (!retry_ || is_out_of_files(std::current_exception())) {
                throw;  // Without a descriptor to spare, each attempt would fail alike, for ever.
            }
            if (farewell::ends_within(retry_interval_)) {
                if (last_reply) {
                    return *std::move(last_reply);
                }
                std::throw_with_nested(farewell::TimeUp());
            }
            log::error(fmt::format("connection error. Retrying in {} seconds... ({}: {})", retry_interval_.count(),
                                   call_.url, cause_of(std::current_exception())));
        }
        loop::pause(retry_interval_);
    }
}

Reply HttpRequest::attempt() {
    // Each attempt starts again from the configured limits, so an earlier cut doesn't carry over.
    // With 4 seconds left, a connect limit of 10 becomes 4, one of 2 stays, and an absent total
    // becomes 4.
    call_.limits = limits_;
    if (const auto left = farewell::time_left()) {
        call_.limits.connect = std::min(limits_.connect, *left);
        call_.limits.total = std::min(limits_.total.value_or(*left), *left);
    }
    try {
        const auto reply = pool_.send(call_);
        return {.status_code = reply.status, .data = json::try_parse(reply.body).value_or(Json::object())};
    } catch (const net::TransferError&) {
        std::throw_with_nested(HttpConnectionException());
    }
}

}  // namespace orvex::http
