/*
 * Pins down the JSON text that the envelope builders produce, key order included, and the way
 * read_command sorts incoming JSON. The first test dumps each built envelope and compares it with
 * a shortened expected string, which it expands first. The second hands read_command parsed text
 * and expects either a false result or a KeyError that names the missing key.
 */
#include "orvex/agent/messages.hpp"

#include "orvex/base/text.hpp"

#include "support/support.hpp"

namespace orvex::machines {
namespace {

using testing::HasSubstr;

TEST(Messages, EnvelopesHaveTheirKeysInOrder) {
    const Address plain{.subfield = "S", .namespace_ = "N"};
    const Address full{.subfield = "S", .namespace_ = "N", .experiment_id = 0, .channel_name = "c"};
    const std::vector<std::pair<Json, std::string>> cases{
        {envelopes::status(plain, nullptr), R"({@"T_STATUS", "content": null}, "channel_name": ""})"},
        {envelopes::status(full, "W"), R"({@"T_STATUS", "content": "W", "experiment_id": 0}, "channel_name": "c"})"},
        {envelopes::download_progress(full, {{"downloaded", 1}}),
         R"({@"T_DOWNLOAD_PROGRESS", "content": {"downloaded": 1}, "experiment_id": 0}, "channel_name": "c"})"},
        {envelopes::metrics_update(full, Json::array({"a", 1})),
         R"({@"T_METRICS_UPDATE", "content": ["a", 1], "experiment_id": 0}, "channel_name": "c"})"},
        {envelopes::conflict(full, "W"), R"({@"T_CONFLICT", "content": "W"}, "channel_name": "c"})"},
        {envelopes::response(full, "R", Json::array()),
         R"({@"T_RESPONSE", "response": {"type": "R", "content": []}}, "channel_name": "c"})"},
        {envelopes::notice(plain, "OUT_OF_MEMORY", "why"),
         R"({"content": {@"T_OUT_OF_MEMORY", "content": "why", "experiment_id": null}}})"},
        {envelopes::success("m"),
         R"({"namespace": "NOTIFICATION", "data": {"type": "SUCCESS", "message": "m"}, "channel_name": ""})"},
        {envelopes::warning("m", "c"),
         R"({"namespace": "NOTIFICATION", "data": {"type": "WARNING", "message": "m"}, "channel_name": "c"})"},
        {envelopes::error("\xff", "c"),
         R"({"namespace": "NOTIFICATION", "data": {"type": "ERROR", "message": "\ufffd"}, "channel_name": "c"})"},
    };
    for (const auto& [envelope, expected] : cases) {
        const auto with_head =
            text::replace_all(expected, "@", R"("subfield": "S", "namespace": "N", "data": {"type": )");
        // The opening quote belongs to the pattern because OUT_OF_MEMORY itself contains "T_",
        // which has to stay as it is.
        EXPECT_EQ(json::dump(envelope), text::replace_all(with_head, "\"T_", "\"TRAINING_SESSION_EXPERIMENT_API_"));
    }
}

TEST(Messages, OtherNamespacesAreIgnoredAndAMalformedCommandNamesWhatItLacks) {
    EXPECT_FALSE(read_command(json::parse(R"({"namespace": "NOTIFICATION"})")));
    // A namespace that isn't text is ignored like a foreign one and doesn't throw.
    EXPECT_FALSE(read_command(json::parse(R"({"namespace": 3})")));

    // The third command lacks both channel_name and command, and its error has to name
    // channel_name, so the order of the checks matters.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[]", "namespace"},
        {R"({"namespace": "TRAINING_SESSION", "channel_name": ""})", "content"},
        {R"({"namespace": "TRAINING_SESSION", "content": {}})", "channel_name"},
        {R"({"namespace": "TRAINING_SESSION", "channel_name": "", "content": {"args": {}}})", "command"},
        {R"({"namespace": "TRAINING_SESSION", "channel_name": "", "content": {"command": "STOP"}})", "args"},
        {R"({"namespace": "INFERENCE_SESSION", "channel_name": "", "content": {"command": "START", "args": {}}})",
         "subfield"},
    };
    for (const auto& malformed : cases) {
        EXPECT_THAT([&] { read_command(json::parse(malformed.first)); },
                    test::throws<KeyError>(HasSubstr(malformed.second)));
    }
}

}  // namespace
}  // namespace orvex::machines
