#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvex/base/json.hpp"

/// The `orvex` program. Commands are described as plain values, so that only main.cpp has to compile the parser.
namespace orvex::cli {

struct Parameter {
    /// A required text may not be empty, and a name must be one plain file name.
    enum class Kind { TEXT, NAME, POSITIVE_NUMBER, FLAG };

    /// "--name" for an option, "NAME" for a positional argument.
    std::string name;
    std::string help;
    Kind kind = Kind::TEXT;
    bool required = false;
    /// The value when none is given, if there is one.
    std::string fallback;
    /// When not empty, the only values allowed.
    std::vector<std::string> choices;
};

/// The parameters that have a value, by name. A flag is present when it was given.
using Arguments = std::map<std::string, std::string>;

/// Arguments that make no sense together: the program ends with status 2.
struct UsageError : Error {
    using Error::Error;
};

struct Command {
    std::string name;
    std::string help;
    std::vector<Parameter> parameters;
    /// Runs on the main thread, where SIGINT and SIGTERM are a KeyboardInterrupt. Fails by throwing.
    std::function<void(const Arguments&)> run;
    /// Those of a group, which has no `run`.
    std::vector<Command> commands;
};

/// Print a line, and a record as JSON, on standard output. They throw when it can't be written.
void print_result(const std::string& line);
void print_record(const Json& record);

// One source for each topic.
std::vector<Command> account_commands();
Command setup_command();
Command system_command();
Command containers_command();
Command machine_command();
Command dataset_command();

}  // namespace orvex::cli
