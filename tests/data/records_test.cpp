/*
 * Exercises what is kept on disk between runs: accounts and tokens, algorithms, and usage
 * counters. Plain calls check the rules for missing, repeated and unnamed entries. The harder
 * tests disturb the store itself, with threads that write together, a file that may not grow and a
 * writer that is killed halfway, and then read back what survived. Two tests run code in a process
 * of its own, since what they check happens when a process starts or exits.
 */
#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/data/accounts.hpp"
#include "orvex/data/algorithms.hpp"
#include "orvex/data/config.hpp"
#include "orvex/data/environment.hpp"
#include "orvex/data/usage.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/io/files.hpp"

#include "support/support.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using accounts::Account;
using algorithms::Algorithm;
using test::throws;

TEST(EnvironmentDeathTest, TheNameIsWhatTheProcessStartedWith) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // Starts this program anew, where there is no sandbox.
    // Runs in the new process, which picks up the variable set below. The brackets make an empty
    // name visible, and the text goes to the error stream because that is what EXPECT_EXIT
    // matches.
    const auto print_name = [] {
        std::cerr << '<' << environment::NAME << '>';
        std::_Exit(0);
    };
    // Set but empty is not the same as unset: "" gives "<>", and only a missing variable gives
    // "<production>".
    for (const auto& name : std::vector<std::optional<std::string>>{"staging", "", std::nullopt}) {
        name ? ::setenv("ORVEX_ENVIRONMENT", name->c_str(), 1) : ::unsetenv("ORVEX_ENVIRONMENT");
        EXPECT_EXIT(print_name(), testing::ExitedWithCode(0), "<" + name.value_or("production") + ">");
    }
}

TEST(Accounts, AnEmptyStoreHasNobody) {
    // Without an account this does nothing, whereas update() and remove() throw.
    accounts::update_project("p1");
    EXPECT_FALSE(accounts::at_least_one_exists());
    EXPECT_EQ(accounts::get(), std::nullopt);
    EXPECT_THAT([] { accounts::update("t", "anna"); }, throws<AccountDoesNotExist>("the account anna does not exist"));
    EXPECT_THROW(accounts::remove(), AccountDoesNotExist);
    EXPECT_THAT(user_auth::require_authorization_token, throws<AssertionError>("you are not logged in"));
}

TEST(Accounts, NoNameMeansTheMainAccount) {
    // The quote and the SQL in this name must be stored as plain text. With false, the account
    // isn't the main one, so get() without a name finds nobody.
    const std::string other = "x'; DROP TABLE accounts; --";
    accounts::save(other, "t1", false);
    EXPECT_TRUE(accounts::at_least_one_exists());
    EXPECT_EQ(accounts::get(), std::nullopt);

    accounts::save("anna", "t2");
    EXPECT_THAT([] { accounts::save("anna", "t3"); },
                throws<AlgorithmAlreadyExists>("the account anna already exists"));
    // An empty name stands for the main account, which exists by now. The message prints the name
    // as given, hence the two spaces.
    EXPECT_THAT([] { accounts::save("", "t3"); }, throws<AlgorithmAlreadyExists>("the account  already exists"));
    accounts::update_project("p1");
    EXPECT_EQ(accounts::get(), (Account{"anna", "t2", true, "p1"}));
    EXPECT_EQ(accounts::get("nobody"), std::nullopt);

    accounts::remove();
    // Updating a token also makes that account the main one. The project belonged to anna and went
    // with her, so none is set.
    accounts::update("t4", other);
    EXPECT_EQ(accounts::get(), (Account{other, "t4", true, std::nullopt}));
}

TEST(TokenStore, KeepsTheTokenPrivateAndForgetsItOnLogout) {
    // Looks through the raw bytes of every file in the home folder, so a deleted token that still
    // lingers in unused space would be found as well.
    const auto stored_anywhere = [](const std::string& token) {
        return std::ranges::any_of(test::list_files(config::home_path()), [&](const std::string& name) {
            return files::read(config::home_path() / name).find(token) != std::string::npos;
        });
    };
    user_auth::save_authorization_token("anna", "first-secret-token");
    user_auth::save_authorization_token("ben", "second-secret-token");
    user_auth::save_authorization_token("anna", "third-secret");
    EXPECT_EQ(user_auth::get_authorization_token(), "third-secret");
    // Shows that the search does find a stored token; without this, finding none after the logout
    // would prove little.
    EXPECT_TRUE(stored_anywhere("secret"));
    EXPECT_EQ(fs::status(config::home_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(config::home_path() / "records.db").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    // Forgets ben's account too, not only the one used last.
    user_auth::remove_authorization_token();
    EXPECT_FALSE(accounts::at_least_one_exists());
    EXPECT_FALSE(stored_anywhere("secret"));
}

TEST(Algorithms, SavingReplacesAndOnlyWhatIsThereCanBeDeleted) {
    algorithms::save("finder", "computer-vision", "object-detection", "yolo_darknet");
    // Unlike an account, an algorithm may be saved again under the same name, and the later record
    // wins.
    algorithms::save("finder", "computer-vision", "ocr", "paddleocr");
    EXPECT_EQ(algorithms::get("finder"), (Algorithm{"finder", "computer-vision", "ocr", "paddleocr"}));
    algorithms::delete_("finder");
    EXPECT_EQ(algorithms::get("finder"), std::nullopt);
    EXPECT_THROW(algorithms::delete_("finder"), AlgorithmDoesNotExist);
}

TEST(RecordStore, ThreadsWaitForEachOther) {
    // The threads are joined when the vector goes out of scope. An exception that left one of them
    // would end the whole program, so a store that failed when busy instead of waiting couldn't go
    // unnoticed.
    std::vector<std::jthread> writers;
    for (const char* name : {"a", "b", "c", "d"}) {
        writers.emplace_back([name] {
            for (int i = 0; i < 5; ++i) {
                algorithms::save(name, "", "", std::to_string(i));
                EXPECT_EQ(algorithms::get(name)->label_format, std::to_string(i));
            }
        });
    }
}

TEST(RecordStore, AWriteThatRunsOutOfRoomLosesNothing) {
    algorithms::save("finder", "", "", "old");
    {
        rlimit original{};
        ::getrlimit(RLIMIT_FSIZE, &original);
        // The limit is the file's present size, so it can't grow by the 100,000 characters written
        // below. The hard limit stays, because a process without privileges couldn't raise it
        // again.
        const rlimit tight{.rlim_cur = fs::file_size(config::home_path() / "records.db"),
                           .rlim_max = original.rlim_max};
        // By default this signal ends the process. Once it is ignored, the write fails with an
        // error that the store can report.
        std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &tight);
        const ScopeExit restore([&] { ::setrlimit(RLIMIT_FSIZE, &original); });
        EXPECT_THROW(algorithms::save("finder", "", "", std::string(100'000, 'x')), RecordStoreError);
    }
    EXPECT_EQ(algorithms::get("finder")->label_format, "old");
}

TEST(RecordStore, AWriterThatIsKilledLeavesTheOldRecordOrTheNew) {
    // The versions differ in letter and length, so a mixture of the two or a shortened one equals
    // neither.
    const std::array<std::string, 2> versions{std::string(300'000, 'a'), std::string(200'000, 'b')};
    user_auth::save_authorization_token("anna", "token");
    algorithms::save("finder", "", "", versions[0]);
    for (int round = 0; round < 20; ++round) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Overwrites the record in turns until it is killed, starting with versions[1].
            for (unsigned i = 1;; ++i) {
                algorithms::save("finder", "", "", versions[i % 2]);
            }
        }
        // The pause grows from 3 to 41 milliseconds over the 20 rounds, so that the kill falls at
        // different points of a write.
        loop::pause(std::chrono::milliseconds(3 + 2 * round));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);

        const auto record = algorithms::get("finder");
        ASSERT_TRUE(record && std::ranges::count(versions, record->label_format) == 1) << "round " << round;
    }
    EXPECT_EQ(user_auth::get_authorization_token(), "token");
}

// The store belongs to a whole process, and is written back when that process exits.
TEST(UsageDeathTest, CountersAreEnteredOnceAndSurviveTheProcess) {
    const auto process = [] {
        // A folder in the file's place keeps the store from opening. After its removal the same
        // process can open it, so the refusal isn't remembered.
        fs::create_directories(config::algorithms_usage_shelve_path());
        const bool refused = usage::get_shelve() == nullptr;
        fs::remove(config::algorithms_usage_shelve_path());

        usage::get_usage_from_shelve({"finder", "vision", "detection"});
        usage::get_shelve()->at("vision")["detection"]["finder"]["inference_count"] = 7;
        // Asking again for a known algorithm must not set its 7 back to 0.
        usage::get_usage_from_shelve({"finder", "vision", "detection"});
        usage::get_usage_from_shelve({"reader", "vision", "ocr"});
        // std::exit runs the exit handlers and static destructors, which std::_Exit would skip.
        // The status carries the result of the first check to the parent.
        std::exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(process(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(json::dump(Shelve(config::algorithms_usage_shelve_path()).at("vision")),
              R"({"detection": {"finder": {"inference_count": 7, "inference_time": 0}}, )"
              R"("ocr": {"reader": {"inference_count": 0, "inference_time": 0}}})");
}

}  // namespace
}  // namespace orvex
