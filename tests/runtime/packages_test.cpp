#include "orvex/runtime/runtime.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::system {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// RECORD is written last because it lists the members added before it, with their hashes and sizes
// left empty.
constexpr auto BUILD_WHEEL = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as wheel:
    wheel.writestr("tiny.py", "")
    wheel.writestr("tiny-1.dist-info/METADATA", "Metadata-Version: 2.1\nName: tiny\nVersion: 1\n")
    wheel.writestr("tiny-1.dist-info/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    wheel.writestr("tiny-1.dist-info/RECORD", "".join(name + ",,\n" for name in wheel.namelist())))";

TEST(Packages, ComeAndGoInAVirtualEnvironment) {
    const auto environment = test::scratch() / "my environment";
    const std::string interpreter = environment / "bin/python";
    // The environment gets no pip of its own but sees the base interpreter's through the system
    // site packages, so that interpreter must have one.
    test::run({test::python(), "-m", "venv", "--without-pip", "--system-site-packages", environment});
    test::run_python(BUILD_WHEEL, {test::scratch() / "tiny-1-py3-none-any.whl"});
    test::set_variable("ORVEX_PYTHON", interpreter);
    // pip reads its options from PIP_ variables too. These two keep it off the package index and
    // point it at the folder with the wheel.
    test::set_variable("PIP_NO_INDEX", "1");
    test::set_variable("PIP_FIND_LINKS", test::scratch());
    const auto requirements = test::write_file("what's needed.txt", "tiny\n");

    const auto installed = loop::run_until_complete(install_packages(requirements));
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(test::run({interpreter, "-c", "import tiny"}).status, 0);

    uninstall_packages(requirements);
    EXPECT_EQ(test::run({interpreter, "-c", "import tiny"}).status, 1);
}

TEST(Packages, OnlyAFailedRemovalIsAnError) {
    const test::StandIn python("my python", "echo working; echo broken >&2; exit 1");
    test::set_variable("ORVEX_PYTHON", "my python");

    testing::internal::CaptureStdout();
    package_install("--upgrade 'a>=1'");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nworking\n\n");
    // "a b" reaches pip as two arguments, as the second recorded call below shows.
    EXPECT_THAT(loop::run_until_complete(install_package_list({"a b", "c"})),
                testing::FieldsAre("working\n", "broken\n", 1));
    // The 7 arguments are the interpreter and the six recorded below. Here "a b" is a file's name
    // and stays whole.
    EXPECT_THAT([] { uninstall_packages("a b"); }, testing::Throws<CommandError>(testing::AllOf(
                                                       testing::Field(&CommandError::status, 1),
                                                       testing::Field(&CommandError::arguments, testing::SizeIs(7)))));

    EXPECT_EQ(python.calls(), (Calls{{"-m", "pip", "install", "--upgrade", "a>=1"},
                                     {"-m", "pip", "install", "a", "b", "c"},
                                     {"-m", "pip", "uninstall", "-r", "a b", "-y"}}));
}

TEST(Packages, AnInterpreterThatIsNoneIsNamed) {
    test::write_file("folder/python", "");
    const std::string folder = test::scratch() / "folder";
    // None, unknown on PATH, a folder and a file that can't be run.
    for (const auto& chosen :
         {std::string("/nonexistent/python"), std::string("no-such-python"), folder, folder + "/python"}) {
        test::set_variable("ORVEX_PYTHON", chosen);
        EXPECT_THAT([] { package_install("a"); },
                    testing::ThrowsMessage<Error>(testing::HasSubstr("ORVEX_PYTHON names " + chosen)));
    }
}

}  // namespace
}  // namespace orvex::system
