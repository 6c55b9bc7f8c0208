#pragma once

#include <exception>
#include <memory>
#include <optional>

#include "orvex/base/json.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/transport/remote.hpp"

namespace orvex {

/// What the platform sent can't be installed, or its requirements can't.
struct InstallationError : Error {
    using Error::Error;
};

struct AlgorithmInstallerOptions {
    /// Is sent the downloads' progress.
    std::optional<Remote> remote;
    /// Wait for a platform that is out of reach, without limit. A refusal or a damaged file is never retried.
    bool retry = false;
    /// The weights come as zips, to be unpacked into their folders.
    bool zip_weights = false;
};

/// Brings one version of an algorithm onto this machine: its code, its requirements, the weights that aren't here yet,
/// and its local record. Files are checked against their size and SHA-256 before they are unpacked, and nothing is put
/// in place until everything has arrived, so a failed or cancelled installation leaves the earlier one usable.
class AlgorithmInstaller {
public:
    /// Reads "algorithm_name", "version" and "weights", a list of tags in which null and the empty text mean none.
    /// Throws KeyError or JsonError when they are not there, and InstallationError for one that is no plain name.
    explicit AlgorithmInstaller(const Json& args, AlgorithmInstallerOptions options = {});

    /// Cancels the work.
    ~AlgorithmInstaller();

    AlgorithmInstaller(const AlgorithmInstaller&) = delete;
    AlgorithmInstaller& operator=(const AlgorithmInstaller&) = delete;

    /// Starts the work as a task of its own, and returns without waiting for it.
    Task<> install();

    /// True from `install` until the work has succeeded. It stays true after a failure or a cancellation.
    bool installing() const;

    /// What the work failed with, or null. It is neither logged nor sent: that is up to the caller.
    std::exception_ptr error() const;

    /// Ends the work at its next wait. Harmless at any time.
    Task<> cancel();

private:
    struct Work;

    std::shared_ptr<Work> work_;
    loop::TaskHandle task_;
};

}  // namespace orvex
