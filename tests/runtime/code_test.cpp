/*
 * Checks how folders of Python code are loaded, imported from and unloaded in the embedded
 * interpreter, and how Python errors and objects cross into C++. The fixture loads one folder
 * before a test and unloads it afterwards; tests write modules there, import members and inspect
 * the interpreter through evaluate. The import path, module table and PATH are shared by the whole
 * process, so what a load adds must be taken out again.
 */
#include <csignal>
#include <future>

#include <pybind11/eval.h>

#include "orvex/base/settings.hpp"
#include "orvex/runtime/runtime.hpp"

#include "support/support.hpp"

namespace orvex::system {
namespace {

namespace py = pybind11;
using python::PythonError;
using testing::HasSubstr;

/// The text of a Python expression, in which `it` is `object`.
std::string evaluate(const char* expression, const python::Object& object = {}) {
    // The Python objects made here are destroyed inside the call too; only a std::string leaves
    // it.
    return python::call([&] {
        py::dict names;
        py::exec("import os, sys", names);
        names["it"] = object ? py::handle(object.get()) : py::none();
        return std::string(py::str(py::eval(expression, names)));
    });
}

struct Code : testing::Test {
    void SetUp() override { load_code_path(folder); }
    // Some tests have already unloaded the folder, so a surplus unload must be harmless.
    void TearDown() override { unload_code_path(folder); }

    std::filesystem::path folder = test::write_file("code/readme", "").parent_path();
};

TEST_F(Code, IsLoadedAfreshAfterAnUnload) {
    test::write_file("code/shapes/__init__.py", "");
    test::write_file("code/shapes/box.py", "SIDE = 1\nclass Box:\n  def side(self): return SIDE");
    test::write_file("code/unused/__init__.py", "");
    // Importing this package raises, yet the unload and second load below must both get through.
    test::write_file("code/broken/__init__.py", "import absent");
    test::write_file("code/loose/helper.py", "VALUE = 1");
    EXPECT_EQ(evaluate("sys.path[1]"), folder);
    EXPECT_THAT(settings::required_variable("PATH"), testing::EndsWith(":" + folder.string()));
    EXPECT_EQ(evaluate("os.environ['PATH']"), settings::variable("PATH"));

    const auto old_box = import_class("shapes.box", "Box");
    import_class("loose.helper", "VALUE");
    EXPECT_EQ(import_class("shapes.box", "Box").get(), old_box.get());
    EXPECT_EQ(evaluate("it().side()", old_box), "1");

    // The new source is as long as the old. Python checks cached bytecode by modification time and
    // size, so a stale cache could pass as current and give 1 instead of 2.
    test::write_file("code/shapes/box.py", "SIDE = 2\nclass Box:\n  def side(self): return SIDE");
    unload_code_path(folder);
    EXPECT_EQ(evaluate("{'shapes', 'shapes.box', 'unused', 'loose.helper'} & set(sys.modules)"), "{'loose.helper'}");
    // old_box keeps the class alive, but its module's globals are gone, so side() cannot find
    // SIDE.
    EXPECT_THAT([&] { evaluate("it().side()", old_box); },
                test::throws<PythonError>(HasSubstr("'SIDE' is not defined")));
    EXPECT_THROW(import_class("shapes.box", "Box"), PythonError);

    load_code_path(folder);
    EXPECT_EQ(evaluate("it().side()", import_class("shapes.box", "Box")), "2");
}

TEST_F(Code, ThatWasLoadedTwiceNeedsTwoUnloads) {
    load_code_path(folder);
    // SetUp and the line above make two entries; the unloads leave 1, then 0, and the third finds
    // nothing to remove.
    for (const auto* count : {"1", "0", "0"}) {
        unload_code_path(folder);
        EXPECT_EQ(evaluate("sum(entry.endswith('/code') for entry in sys.path)"), count);
    }
}

TEST_F(Code, NamedLikeTheRuntimesOwnLeavesThatIntact) {
    test::write_file("code/types.py", "");
    test::write_file("code/time.py", "");
    // Both names are already in sys.modules for Python's own modules, so a matching file name
    // alone must not get an entry dropped.
    unload_code_path(folder);
    EXPECT_EQ(evaluate("hasattr(sys.modules['types'], 'ModuleType'), hasattr(sys.modules['time'], 'sleep')"),
              "(True, True)");
}

TEST_F(Code, FailsWithPythonsOwnText) {
    // Python drops a module whose import fails, so each round reads the new source. The empty one
    // imports successfully and would stay cached, so it comes last.
    for (const auto& [source, message] : {std::pair{"raise RuntimeError('CUDA out of memory')", "CUDA out of memory"},
                                          {"raise MemoryError", "MemoryError"},
                                          {"raise SystemExit(3)", "3"},
                                          {"raise ValueError('\\udc80')", "?"},
                                          {"", "module 'failing' has no attribute 'Member'"}}) {
        test::write_file("code/failing.py", source);
        EXPECT_THAT([] { import_class("failing", "Member"); }, test::throws<PythonError>(message));
    }
    EXPECT_THAT([] { import_class("absent", "Member"); },
                testing::Throws<PythonError>(testing::Field(&PythonError::type, "ModuleNotFoundError")));

    test::write_file("code/interrupted.py", "raise KeyboardInterrupt");
    EXPECT_THROW(import_class("interrupted", "Member"), KeyboardInterrupt);

    // Without PATH a load fails, but the unload must still work.
    test::set_variable("PATH", std::nullopt);
    EXPECT_THAT([&] { load_code_path(folder); }, test::throws<KeyError>(HasSubstr("PATH")));
    unload_code_path(folder);
}

TEST(Interpreter, ServesAnyThreadAndLeavesTheInterruptAlone) {
    const auto before = std::signal(SIGINT, SIG_DFL);
    auto arange = std::async(std::launch::async, import_class, "numpy", "arange").get();
    EXPECT_EQ(evaluate("__import__('subprocess') and it(4).sum()", arange), "6");
    // The object was imported on one thread and used on another; its last reference is dropped on
    // a third.
    std::thread([dropped = std::move(arange)] {}).join();
    // This call returns the handler in force, which must still be the default, and puts the
    // earlier one back.
    EXPECT_EQ(std::signal(SIGINT, before), SIG_DFL);
}

}  // namespace
}  // namespace orvex::system
