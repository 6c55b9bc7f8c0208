/*
 * Turns task calls, results and events into JSON texts and back. A call is nested: its arguments
 * form a JSON text of their own, which travels in base64 inside the envelope, so reading one takes
 * two parses. Failures are written in the shape of a Python exception and read back from it. The
 * readers check the parts they use and ignore other keys.
 */
#include "orvex/worker/messages.hpp"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/core.h>

#include "orvex/base/base64.hpp"
#include "orvex/base/text.hpp"
#include "orvex/base/uuid.hpp"

namespace orvex::messages {
namespace {

// The try block spans the whole function to turn a decoding error into JsonError, which is what
// callers of the readers expect.
std::string decode_body(const std::string& encoded) try { return base64::decode(encoded); } catch (const Error&) {
    throw JsonError("the body of a task is not base64");
}

std::string utc_now() {
    using namespace std::chrono;
    // Cut to microseconds so that the fraction fits six digits: 45 microseconds past a second give
    // ".000045". Date and time both derive from this one reading, so they can't fall on different
    // sides of midnight.
    const auto now = floor<microseconds>(system_clock::now());
    const year_month_day date(floor<days>(now));
    const hh_mm_ss time(now - floor<days>(now));
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

Json to_exception(const TaskFailure& failure) {
    // The message goes into a list because a Python exception takes a list of arguments.
    return {{"exc_type", failure.type},
            {"exc_message", Json::array({text::to_valid_utf8(failure.message)})},
            {"exc_module", "builtins"}};
}

TaskFailure from_exception(const Json& exception) {
    // A single argument is unwrapped, so ["no such file"] yields the bare text, while a list of
    // two stays a list and is turned into text as a whole.
    const auto& arguments = json::at(exception, "exc_message");
    return {.message = json::to_text(arguments.is_array() && arguments.size() == 1 ? arguments[0] : arguments),
            .type = json::text_at(exception, "exc_type")};
}

Json value_or_null(const Json& object, std::string_view key) {
    // A missing key and an explicit null look the same to the caller.
    const auto* value = json::find(object, key);
    return value != nullptr ? *value : Json();
}

}  // namespace

std::string write(const TaskCall& call) {
    // Third element of the body, after the two kinds of arguments. `read_call` accepts a body
    // without it and ignores it otherwise.
    const Json no_workflow = {{"callbacks", nullptr}, {"errbacks", nullptr}, {"chain", nullptr}, {"chord", nullptr}};
    return json::dump({
        {"body", base64::encode(json::dump(Json::array({call.args, call.kwargs, no_workflow})))},
        {"content-encoding", "utf-8"},
        {"content-type", "application/json"},
        {"headers", {{"lang", "py"}, {"task", call.name}, {"id", call.id}}},
        {"properties",
         {{"correlation_id", call.id},
          {"delivery_tag", call.id},
          {"delivery_info", {{"exchange", ""}, {"routing_key", TASK_LIST}}},
          {"body_encoding", "base64"}}},
    });
}

std::string write(const TaskResult& result) {
    return json::dump({
        {"status", result.failure ? "FAILURE" : "SUCCESS"},
        {"result", result.failure ? to_exception(*result.failure) : result.value},
        {"traceback", nullptr},
        {"children", Json::array()},
        {"date_done", utc_now()},
        {"task_id", result.id},
    });
}

std::string write(const SocketEvent& event) {
    // Made with the first event and then kept, so all events of this process carry the same
    // identifier.
    static const std::string host_id = make_uuid();
    return json::dump({
        {"method", "emit"},
        {"event", event.name},
        {"data", event.payload.value_or(nullptr)},
        {"namespace", "/"},
        {"room", nullptr},
        {"skip_sid", nullptr},
        {"callback", nullptr},
        {"host_id", host_id},
    });
}

TaskCall read_call(std::string_view message) {
    const auto envelope = json::parse(message);
    if (json::text_at(envelope, "content-type") != "application/json") {
        throw JsonError("the body of a task must be JSON");
    }
    const auto& encoded = json::text_at(envelope, "body");
    // The properties must be there, but without a "body_encoding" of "base64" the body is taken as
    // plain JSON text.
    const bool is_base64 = value_or_null(json::at(envelope, "properties"), "body_encoding") == "base64";
    auto body = json::parse(is_base64 ? decode_body(encoded) : encoded);
    // The size is checked before the elements are looked at, and both kinds of arguments must be
    // present even when empty, as in [[], {}].
    if (!body.is_array() || body.size() < 2 || !body[0].is_array() || !body[1].is_object()) {
        throw JsonError("the body of a task must hold a list and a mapping of arguments");
    }
    const auto& headers = json::at(envelope, "headers");
    return {.id = json::text_at(headers, "id"),
            .name = json::text_at(headers, "task"),
            .args = std::move(body[0]),
            .kwargs = std::move(body[1])};
}

std::optional<std::string> read_call_id(std::string_view message) {
    // Null stands in for whatever is missing or can't be parsed on the way, and what is not a
    // string in the end counts as no identifier.
    const auto id = value_or_null(value_or_null(json::try_parse(message).value_or(nullptr), "headers"), "id");
    return id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt;
}

std::optional<TaskResult> read_result(std::string_view message) {
    const auto record = json::parse(message);
    const auto& status = json::text_at(record, "status");
    if (status == "SUCCESS") {
        return TaskResult{.id = json::text_at(record, "task_id"), .value = json::at(record, "result")};
    }
    // A revoked task carries an exception as its result just as a failed one does, so callers see
    // both as a failure.
    if (status == "FAILURE" || status == "REVOKED") {
        return TaskResult{.id = json::text_at(record, "task_id"),
                          .failure = from_exception(json::at(record, "result"))};
    }
    return std::nullopt;
}

std::optional<SocketEvent> read_event(std::string_view message) {
    const auto record = json::parse(message);
    const auto space = value_or_null(record, "namespace");
    // An event is for everyone if it names no room and either no namespace or the root one.
    if (json::text_at(record, "method") != "emit" || !value_or_null(record, "room").is_null() ||
        !(space.is_null() || space == "/")) {
        return std::nullopt;
    }
    SocketEvent event{.name = json::text_at(record, "event")};
    // `write` puts null for an absent payload, so null is read back as absent.
    if (auto data = value_or_null(record, "data"); !data.is_null()) {
        event.payload.emplace(std::move(data));
    }
    return event;
}

}  // namespace orvex::messages
