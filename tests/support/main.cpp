#include <csignal>
#include <cstdlib>
#include <string>

#include "support/support.hpp"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the leak check asks for its options by this name.
extern "C" const char* __lsan_default_options() {
    return ORVEX_LEAK_OPTIONS;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): ThreadSanitizer asks for them by this name.
extern "C" const char* __tsan_default_suppressions() {
    // OpenCV's first image starts GDAL, which takes two locks of its own in both orders, on one thread, as races.txt
    // tells the programs that the tests run.
    return "deadlock:libgdal.so\n";
}

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // For the programs that tests run, which the suppressions above don't reach.
    ::setenv("LSAN_OPTIONS", ORVEX_LEAK_OPTIONS, 0);
    const char* race_options = std::getenv("TSAN_OPTIONS");
    std::string races = race_options != nullptr ? std::string(race_options) + ":" : "";
    races += "suppressions=" ORVEX_RACE_SUPPRESSIONS;
    ::setenv("TSAN_OPTIONS", races.c_str(), 1);
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(orvex::test::make_sandbox_listener().release());
    return RUN_ALL_TESTS();
}
