/*
 * Checks the text that the log and the progress bar produce, by capturing the standard streams and
 * comparing what arrived there.
 */
#include "orvex/base/log.hpp"
#include "orvex/base/progress_bar.hpp"

#include "support/support.hpp"

namespace orvex {
namespace {

TEST(Log, WritesPlainLinesToStandardError) {
    testing::internal::CaptureStderr();
    log::info("done", "\n");
    log::dated_error("broken");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::MatchesRegex("\n\\[\\*\\] done\n\\[!\\] [0-9-]{10} [0-9:]{8} broken\n"));
}

TEST(ProgressBar, CountsButDrawsNothingOffATerminal) {
    testing::internal::CaptureStdout();
    // The total is 4 << 20 bytes; setting 1 << 20 and advancing by as much makes 2 << 20, hence
    // 50% and 2.0M/4.0M below.
    ProgressBar bar({.total = 4 << 20, .unit = "B", .scale = true, .ascii = true});
    bar.set_count(1 << 20);
    bar.advance(1 << 20);
    bar.close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const auto line = bar.render(60);
    EXPECT_THAT(line, testing::MatchesRegex(R"( 50%\|#+ +\| 2\.0M/4\.0M \[.*B/s\])"));
    EXPECT_EQ(line.size(), 60);
}

}  // namespace
}  // namespace orvex
