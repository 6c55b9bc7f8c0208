/*
 * Checks the command guards, and runs login, profile and dataset manifest calls against a local
 * HTTP server. A test lists the replies it wants, makes the client call, then compares the outcome
 * and, where it matters, the request targets the server recorded. The saved token, the profile and
 * the environment variables live outside the test objects, so the order of setup and calls
 * matters.
 */
#include "orvex/data/config.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/net/server.hpp"
#include "orvex/platform/asserts.hpp"
#include "orvex/platform/authentication.hpp"
#include "orvex/platform/connector.hpp"
#include "orvex/platform/dataset.hpp"
#include "orvex/platform/profile.hpp"

#include "support/support.hpp"

namespace orvex {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

/// A platform that gives these replies in turn, and interrupts the program when it is asked for more.
class ScriptedPlatform {
public:
    explicit ScriptedPlatform(std::vector<net::Response> replies) : replies_(std::move(replies)) {
        // The client needs this address and a saved token before its first call, so a test builds
        // the platform before calling anything.
        test::set_variable("ORVEX_API_BASE_URL", server_.url());
        authentication::save_token("anna", "token");
        loop::set_clock_speed(1000);
    }

    std::vector<std::string> targets() const {
        // The handler appends to targets_ on the server's thread, so the copy is made there too
        // instead of racing with it.
        return server_.thread().call([this] { return targets_; });
    }

private:
    Task<> serve(net::Exchange& exchange) {
        targets_.push_back(exchange.request().target);
        // The target is stored before this check, so with one reply the first request gets
        // replies_[0], and the second finds 2 > 1 and interrupts without an answer.
        if (targets_.size() > replies_.size()) {
            interrupt::request();
        } else {
            co_await exchange.respond(replies_[targets_.size() - 1]);
        }
    }

    std::vector<net::Response> replies_;
    std::vector<std::string> targets_;
    // Declared last so that both vectors exist before the handler can run and are destroyed only
    // after the server.
    net::BackgroundServer server_{[this](net::Exchange& exchange) { return serve(exchange); }};
};

TEST(Guards, NameTheCommandToRunFirst) {
    test::set_variable("ORVEX_SIGN_UP_URL", "https://here");
    EXPECT_THAT(
        asserts::is_authenticated,
        test::throws<AssertionError>("authentication credentials were not provided. Please login first. (if you "
                                     "don't have an account, create one at https://here)\n\n    Usage: orvex login\n"));
    EXPECT_THAT(asserts::setup_completed,
                test::throws<AssertionError>(
                    "please run the orvex setup before running this command.\n\n    Usage: orvex setup\n"));
    // Passes only while no token is saved; saving one below reverses this guard and
    // is_authenticated.
    authentication::assert_able_to_login();

    authentication::save_token("anna", "token");
    config::create_system_folder();
    asserts::is_authenticated();
    asserts::setup_completed();
    EXPECT_THAT(authentication::assert_able_to_login,
                test::throws<AssertionError>("please logout before logging in again.\n\n    Usage: orvex logout\n"));
}

TEST(Login, ThePasswordFollowsNoRedirect) {
    // A 307 redirect keeps the method and body, so following it would pass the password on to
    // /elsewhere/. The second reply would then answer with a token, and a second target would be
    // recorded.
    const ScriptedPlatform platform(
        {{.status = 307, .headers = {{"Location", "/elsewhere/"}}}, net::json_response({{"token", "planted"}})});
    EXPECT_THROW(authentication::login("anna", "secret"), connector::RequestError);
    EXPECT_THAT(platform.targets(), ElementsAre("/auth/login/"));
}

TEST(Profile, IsKeptWholeOrNotAtAll) {
    const ScriptedPlatform platform({{.body = R"({"id": 1, "plan_name": "free"})"},
                                     {.body = R"({"id": 0, "plan_name": null, "error_logging": true})"},
                                     {.body = R"({"id": 0, "plan_name": "", "error_logging": false})"}});
    user_profile_data() = {};
    // The reply has an id but lacks error_logging, and the id must not be stored on its own.
    EXPECT_THAT(profile::get_and_save, test::throws<KeyError>(HasSubstr("error_logging")));
    EXPECT_TRUE(user_profile_data().user_id.is_null());

    profile::get_and_save();
    // Null values leave the profile not loaded, whereas the id 0, empty plan name and false of the
    // third reply count as loaded.
    EXPECT_FALSE(profile::is_loaded());
    EXPECT_EQ(profile::get_and_save().error_logging, false);
    EXPECT_TRUE(profile::is_loaded());
}

const net::Response TASK{.body = R"({"task_id": 7})"};

TEST(Manifest, PollsUntilTheBuildIsCompleteAndPausesAfterEachReply) {
    // SUCCESS supplies the result, but a set "complete" ends the loop. The third poll therefore
    // keeps "address" and goes on, and the fourth stops without taking "not this". The 502 is
    // polled past.
    const ScriptedPlatform platform({TASK,
                                     {.body = R"({"progress": {"percent": 40.5}, "complete": null})"},
                                     {.status = 502, .body = "bad gateway"},
                                     {.body = R"({"state": "SUCCESS", "result": "address", "progress": {}})"},
                                     {.body = R"({"state": "OTHER", "result": "not this", "complete": "yes"})"}});
    const test::LogCapture log;
    const auto start = loop::now();
    EXPECT_EQ(dataset::get_dataset_manifest_url("p1", "my cats"), "address");
    // Four polls have only three gaps between them, so the fourth interval must come from a pause
    // outside those gaps.
    EXPECT_GE(loop::now() - start, 4 * dataset::MANIFEST_POLL_INTERVAL);
    EXPECT_THAT(platform.targets(), ElementsAre("/projects/p1/datasets/image/my%20cats/manifest/", "/tasks/7/",
                                                "/tasks/7/", "/tasks/7/", "/tasks/7/"));
    EXPECT_THAT(log.lines(), ElementsAre("info: creating my cats dataset manifest:"));
}

TEST(Manifest, TellsAFailedBuildFromAnInterruptAndAnError) {
    const auto outcome_of = [](std::vector<net::Response> replies) {
        const ScriptedPlatform platform(std::move(replies));
        return dataset::get_dataset_manifest_url("p1", "cats");
    };
    // A failed build gives an empty string, without its reason, while an interrupt during polling
    // gives nullopt.
    EXPECT_EQ(outcome_of({TASK, {.body = R"({"state": "FAILURE", "result": "why", "complete": true})"}}), "");
    EXPECT_EQ(outcome_of({TASK}), std::nullopt);
    // Here the interrupt hits the request that starts the build, and it propagates instead of
    // becoming nullopt.
    EXPECT_THROW(outcome_of({}), KeyboardInterrupt);
    EXPECT_THAT([&] { outcome_of({{.status = 404, .body = R"({"detail": "no such dataset"})"}}); },
                test::throws<connector::RequestError>("no such dataset"));
    EXPECT_THROW(outcome_of({{.body = "{}"}}), KeyError);
    // An empty progress object is accepted in the polling test, but null or a percent that is text
    // is an error.
    EXPECT_THROW(outcome_of({TASK, {.body = R"({"progress": null})"}}), JsonError);
    EXPECT_THROW(outcome_of({TASK, {.body = R"({"progress": {"percent": "half"}})"}}), JsonError);
}

}  // namespace
}  // namespace orvex
