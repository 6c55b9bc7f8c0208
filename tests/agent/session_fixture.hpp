#pragma once

#include <functional>
#include <string>
#include <vector>

#include "local_platform/local_platform.hpp"
#include "support/support.hpp"

namespace orvex::machines {

inline constexpr double CLOCK_SPEED = 50;

using Lines = std::vector<std::string>;

/// A logged-in machine, and a platform that offers the algorithm "probe" (probe_algorithm.py) and the dataset "shapes".
class SessionTest : public testing::Test {
protected:
    explicit SessionTest(std::string namespace_);

    /// Has a machine listen on this thread while `script` plays the platform on another, and then interrupts it.
    void serve(const std::function<void()>& script);

    void send(const std::string& command, const Json& args = Json::object(), const std::string& channel = "web");
    void start(const Json& session_args, const std::string& key = "k");

    /// One line for each message, session post and new link since the last `heard`, download progress aside.
    /// Statuses have "T_" and "I_" for their prefixes, and a channel other than "web" follows an "@".
    Lines lines() const;

    /// Waits until `lines` has `last`, and takes them up to there.
    Lines heard(const std::string& last);

    /// As `heard`, for lines that come over separate connections and so in no fixed order: waits until `lines` has
    /// each of `lasts`, and takes them up to the one that came last.
    Lines heard_all(const Lines& lasts);

    /// What still comes from a machine that is meant to be idle. A machine that isn't answers with more than nothing.
    Lines aftermath();

    /// The probe's steps so far, and the ways to steer it.
    static Lines calls();
    static void await_call(const std::string& call);
    static void hold(const std::string& step);
    static void release(const std::string& step);
    static void fail(const std::string& step, const std::string& message);

    void await_request(const std::string& path);
    static void write_image(const std::string& relative, int width);

    const test::LogCapture log;
    local_platform::LocalPlatform platform;
    const std::string machine = platform.add_machine();
    std::string subfield = "OBJECT_DETECTION";

private:
    std::string namespace_;
    std::size_t taken_ = 0;
};

}  // namespace orvex::machines
