#include "support/support.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/core.h>

#include "orvex/base/installation.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

// The stand-ins' records use ASCII's unit and record separators, which no argument holds.
constexpr char END_OF_ARGUMENT = '\037';
constexpr char END_OF_CALL = '\036';

void assign(const std::string& name, const std::optional<std::string>& value) {
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
}

// The destructor's body runs before the members are destroyed, so tasks are cancelled while their
// scratch folder is still there.
struct Sandbox {
    ~Sandbox() {
        loop::cancel_all();
        loop::set_clock_speed(1);
        interrupt::take();
        for (const auto& [name, value] : original_variables) {
            assign(name, value);
        }
    }

    files::TemporaryFolder folder;
    std::map<std::string, std::optional<std::string>> original_variables;
};

// Not an object with a destructor: a forked child that exits must leave its parent's sandbox alone.
Sandbox* sandbox = nullptr;

class SandboxListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override {
        // The sandbox must exist before the lines below, since set_variable and scratch both
        // dereference it.
        sandbox = new Sandbox;
        set_variable("ORVEX_HOME", scratch() / "home");
        set_variable("ORVEX_PUBLIC_IP_CHECK_URL", "http://127.0.0.1:1/");
        // StandIn writes its programs to this folder, so they are found before the machine's own
        // of the same name.
        set_variable("PATH", (scratch() / "bin").string() + ":" + settings::required_variable("PATH"));
        set_variable("no_proxy", "*");
        set_variable("PYTHONDONTWRITEBYTECODE", "1");
        set_variable("GCLOUD_VM_NAME", std::nullopt);
    }

    void OnTestEnd(const testing::TestInfo& /*test*/) override { delete sandbox; }
};

}  // namespace

const fs::path& scratch() {
    return sandbox->folder.path();
}

fs::path source_file(const fs::path& relative) {
    return ORVEX_SOURCE_FOLDER / relative;
}

std::string program(const std::string& name) {
    return installation::library_folder().parent_path() / "bin" / name;
}

std::string python() {
    return ORVEX_PYTHON_PROGRAM;
}

std::optional<std::string> python_with_pypi_packages(std::string& reason) {
    const auto environment = source_file("build/python");
    if (!fs::exists(environment / "requirements.txt")) {
        reason = "the PyPI packages are not installed: `scripts/python-env` installs them, where PyPI can be reached";
        return std::nullopt;
    }
    return environment / "bin" / "python";
}

void set_variable(const std::string& name, const std::optional<std::string>& value) {
    // try_emplace keeps the first value it is given. If a test changes PATH again after
    // OnTestStart did, the value from before the test is still the one restored.
    sandbox->original_variables.try_emplace(name, settings::variable(name));
    assign(name, value);
}

fs::path write_file(const fs::path& path, std::string_view bytes) {
    auto full_path = scratch() / path;
    fs::create_directories(full_path.parent_path());
    files::write(full_path, bytes);
    return full_path;
}

std::vector<std::string> list_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // is_directory follows links but the iterator doesn't, so a link to a folder is neither
        // listed nor entered.
        if (!entry.is_directory()) {
            names.push_back(entry.path().lexically_relative(folder));
        }
    }
    // The iterator's order is unspecified, and sorting makes the result comparable.
    std::ranges::sort(names);
    return names;
}

std::map<std::string, std::string> read_files(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& path : list_files(folder)) {
        contents[path] = files::read(folder / path);
    }
    return contents;
}

bool eventually(const std::function<bool()>& condition, Seconds patience) {
    const auto start = std::chrono::steady_clock::now();
    // The condition is tested before the time, so it is tried at least once, even with no
    // patience.
    while (!condition()) {
        if (std::chrono::steady_clock::now() - start > patience) {
            return false;
        }
        // The loop's clock may run faster than real time, so the pause is scaled to stay at about
        // 2 ms. At a speed of 100, one loop second takes 0.01 real seconds, and the sleep becomes
        // 0.2 loop seconds.
        const double clock_speed = Seconds(1) / loop::real_time(Seconds(1));
        loop::run_until_complete(loop::sleep(Seconds(0.002) * clock_speed));
    }
    return true;
}

// The shell script ends each argument with one separator and the call with the other, and appends
// the call before it runs `script`, so a script that exits early is still recorded.
StandIn::StandIn(const std::string& name, const std::string& script) : record_(write_file("calls/" + name, "")) {
    const auto path = write_file("bin/" + name, fmt::format(R"(#!/bin/sh
call=
for argument; do call="$call$argument{}"; done
printf '%s{}' "$call" >>'{}'
{}
)",
                                                            END_OF_ARGUMENT, END_OF_CALL, record_.string(), script));
    fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::vector<std::string>> StandIn::calls() const {
    const auto record = files::read(record_);
    std::vector<std::vector<std::string>> calls;
    // Separators end their items, so each split leaves an empty last piece, which is dropped.
    // Arguments "a" and "b" split into "a", "b" and "", while an empty record gives one empty
    // piece and so no calls.
    for (const auto call : text::split(record, END_OF_CALL)) {
        const auto arguments = text::split(call, END_OF_ARGUMENT);
        calls.emplace_back(arguments.begin(), arguments.end() - 1);
    }
    calls.pop_back();
    return calls;
}

LogCapture::LogCapture() {
    // The sink holds `this`, so it has to be replaced before the object goes. Nested captures must
    // end in reverse order, as each puts back the sink it found.
    previous_ = log::set_sink([this](const log::Line& line) {
        const auto* operation = line.is_dated ? (line.is_error ? "dated_error" : "dated")  //
                                              : (line.is_error ? "error" : "info");
        // Lines may be logged on one thread while another reads them through `lines`.
        const std::scoped_lock lock(mutex_);
        lines_.push_back(fmt::format("{}: {}{}", operation, line.start, line.message));
    });
}

LogCapture::~LogCapture() {
    log::set_sink(std::move(previous_));
}

std::vector<std::string> LogCapture::lines() const {
    const std::scoped_lock lock(mutex_);
    return lines_;
}

std::unique_ptr<testing::TestEventListener> make_sandbox_listener() {
    return std::make_unique<SandboxListener>();
}

}  // namespace orvex::test
