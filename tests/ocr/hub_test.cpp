/*
 * Runs ModelFiles against a local server that plays the hub, and checks the cache that it fills on
 * disk. SetUp points the environment at that server and at an empty cache in the scratch folder,
 * and answer() then decides each reply. The tests change the replies through arrange(), or make
 * the server unreachable, and fetch again with a new ModelFiles, so that nothing but the cache
 * carries over between fetches.
 */
#include "orvex/io/files.hpp"
#include "orvex/net/server.hpp"
#include "orvex/ocr/detail/model_files.hpp"

#include "ocr/fixtures.hpp"

namespace orvex::ocr {
namespace {

namespace fs = std::filesystem;
using detail::ModelFiles;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

const std::string COMMIT(40, 'c');
const std::string SETTINGS = "{}\n";
// Git hashes a header with the length before the content, so this is not the plain SHA-1 of
// SETTINGS. The two must change together.
const std::string SETTINGS_GIT_HASH = "0967ef424bce6791893e9a57bb952f80fd536e93";
const std::string WEIGHTS(100'000, 'w');

/// Serves one model as the hub does: a small file by itself, and a large one through a redirect to its storage.
class Hub : public testing::Test {
protected:
    void SetUp() override {
        test::set_variable("ORVEX_OCR_MODELS_FOLDER", std::nullopt);
        test::set_variable("HF_HUB_OFFLINE", "0");
        test::set_variable("HF_HUB_CACHE", test::scratch() / "hub");
        // The paths that answer() knows have a single slash after the host, so the one at the end
        // here must not be doubled.
        test::set_variable("HF_ENDPOINT", server_.url() + "/");
    }

    // Runs on the server's thread, which is why the tests touch `storage_`, `settings_tag_` and
    // `ranges_` through arrange().
    net::Response answer(const net::Request& request) {
        if (request.path() == "/storage") {
            ranges_.emplace_back(request.header("range").value_or(""));
            return storage_;
        }
        const fs::path path = request.path();
        // By the name `main` only config.json is to be had. Any other file must be asked for by
        // the commit that an earlier reply named, or the answer is 401.
        if (path.parent_path() != "/owner/model/resolve/" + COMMIT && path != "/owner/model/resolve/main/config.json") {
            return {.status = 401};
        }
        if (path.filename() == "config.json") {
            return {.headers = {{"X-Repo-Commit", COMMIT}, {"ETag", settings_tag_}}, .body = SETTINGS};
        }
        if (path.filename() == "weights.bin") {
            return {.status = 302,
                    .headers = {{"X-Repo-Commit", COMMIT},
                                {"X-Linked-Etag", '"' + weights_hash_ + '"'},
                                {"X-Linked-Size", std::to_string(WEIGHTS.size())},
                                {"Location", server_.url() + "/storage"}}};
        }
        // A cache in front of the hub may answer for a missing file with nothing but the status.
        if (path.filename() == "cached.json") {
            return {.status = 404};
        }
        // With the commit in the reply, the hub itself says that the file doesn't exist.
        return {.status = 404, .headers = {{"X-Repo-Commit", COMMIT}}};
    }

    /// Changes what the server does, on its own thread.
    void arrange(const std::function<void()>& change) { server_.thread().call(change); }

    static ModelFiles model() { return {"owner/model", "owner/model"}; }

    const fs::path cache_ = test::scratch() / "hub/models--owner--model";
    const std::string weights_hash_ = files::sha256(test::write_file("weights", WEIGHTS));
    std::string settings_tag_ = "W/\"" + SETTINGS_GIT_HASH + '"';
    net::Response storage_{.body = WEIGHTS};
    std::vector<std::string> ranges_;
    // Declared last, so that it starts after the members that its handler uses and stops before
    // they are destroyed.
    net::BackgroundServer server_{
        [this](net::Exchange& exchange) { return exchange.respond(answer(exchange.request())); }};
};

TEST_F(Hub, FillsTheStandardCacheAndThenDoesWithoutTheHub) {
    // The second round has only the cache to go by, and must also know from it that optional.json
    // doesn't exist.
    for (const bool reachable : {true, false}) {
        server_.set_reachable(reachable);
        auto files = model();
        EXPECT_EQ(files::read(files.get({"config.json"})), SETTINGS);
        EXPECT_EQ(files.find({"optional.json"}), std::nullopt);
        EXPECT_EQ(files.get({"cached.json", "config.json"}).filename(), "config.json");
        const auto weights = files.get({"weights.safetensors", "weights.bin"});
        EXPECT_EQ(weights, cache_ / "snapshots" / COMMIT / "weights.bin");
        // The link is relative to snapshots/<commit>, two folders below the cache of the model.
        EXPECT_EQ(fs::read_symlink(weights), "../../blobs/" + weights_hash_);
        EXPECT_EQ(files::read(weights), WEIGHTS);
    }
    EXPECT_EQ(files::read(cache_ / "refs/main"), COMMIT);
}

TEST_F(Hub, ResumesAndKeepsOnlyWhatHasTheRightHash) {
    const auto fetch = [] { model().get({"weights.bin"}); };
    // Leaves the commit in the cache, without which the weights would be asked for under `main`
    // and refused.
    model().get({"config.json"});

    // The length stays right, so only the hash can tell. The bad download must go, or the next
    // attempt would build on it.
    arrange([&] { storage_.body.back() = 'x'; });
    EXPECT_THAT(model_error_of(fetch), HasSubstr("does not have the hash"));
    EXPECT_THAT(test::list_files(cache_ / "blobs"), ElementsAre(SETTINGS_GIT_HASH));

    arrange([&] { storage_ = {.body = WEIGHTS, .cut_after = 30'000}; });
    EXPECT_THAT(model_error_of(fetch), HasSubstr("connection error"));
    arrange([&] { storage_.cut_after.reset(); });
    EXPECT_EQ(files::read(model().get({"weights.bin"})), WEIGHTS);
    // The 30,000 bytes that arrived are offsets 0 to 29,999, so the next request starts at 30,000.
    // The check runs on the thread that fills `ranges_`.
    arrange([&] { EXPECT_EQ(ranges_.back(), "bytes=30000-"); });
}

TEST_F(Hub, SaysWhatToPutWhereWhenAModelCannotBeHad) {
    const auto fetch = [] { model().get({"config.json"}); };
    const auto advice = AllOf(HasSubstr("config.json"), HasSubstr("into $ORVEX_OCR_MODELS_FOLDER/owner/model"));

    test::set_variable("HF_HUB_OFFLINE", "Yes");
    EXPECT_THAT(model_error_of(fetch), AllOf(advice, HasSubstr("offline mode is on (HF_HUB_OFFLINE)")));
    test::set_variable("HF_HUB_OFFLINE", "0");

    // The tag names the blob's file in the cache, so one that is a path must not be used: it would
    // lead out of the folder.
    arrange([&] { settings_tag_ = "../../escaped"; });
    EXPECT_THAT(model_error_of(fetch), AllOf(advice, HasSubstr("did not identify")));
    server_.set_reachable(false);
    EXPECT_THAT(model_error_of(fetch), AllOf(advice, Not(HasSubstr("offline"))));
    EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace
}  // namespace orvex::ocr
