#include "orvex/client/installer.hpp"

#include <cstdio>

#include <fcntl.h>
#include <fmt/core.h>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/client/detail/algorithm_container.hpp"
#include "orvex/data/algorithms.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/loop/thread.hpp"
#include "orvex/platform/connector.hpp"
#include "orvex/runtime/runtime.hpp"
#include "orvex/vision/computer_vision_api.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

/// Lies in the code folder, so that it is replaced along with the code that it describes.
constexpr auto STAMP_FILE = ".installed";

/// A folder that is being prepared beside the installed ones. Work that runs on a thread shares it.
struct Draft {
    Draft(const fs::path& algorithm_folder, fs::path final_place)
        : workshop(algorithm_folder), destination(std::move(final_place)) {
        fs::create_directory(folder);
    }

    files::TemporaryFolder workshop;
    fs::path folder = workshop.path() / "draft";
    fs::path archive = workshop.path() / "download.zip";
    fs::path destination;
};

std::string plain_name(std::string_view name, std::string_view kind) {
    if (!paths::is_plain_component(name)) {
        throw InstallationError(fmt::format("\"{}\" is not a valid {}", name, kind));
    }
    return std::string(name);
}

std::vector<std::string> weights_tags(const Json& list) {
    std::vector<std::string> tags;
    for (const auto& weights : list) {
        if (!json::is_truthy(weights)) {
            continue;
        }
        for (const auto part : text::split(tags.emplace_back(json::to_text(weights)), ':')) {
            plain_name(part, "part of a weights tag");
        }
    }
    return tags;
}

/// Requirements go into one interpreter, and a container brings its own.
std::string stamp_of(const Json& code, bool in_container) {
    return fmt::format("{}\n{}\n", text::lower(json::text_at(code, "sha256")),
                       in_container ? "" : python::executable());
}

bool has_code(const fs::path& folder, const std::string& stamp) {
    return fs::exists(folder / "algorithm.py") && fs::exists(folder / STAMP_FILE) &&
           files::read(folder / STAMP_FILE) == stamp;
}

/// What the files in a weights folder are called is up to the algorithm.
bool has_weights(const fs::path& folder) {
    return fs::is_directory(folder) && !fs::is_empty(folder);
}

void verify(const fs::path& path, const Json& file, const std::string& subject) {
    if (const auto size = fs::file_size(path); static_cast<double>(size) != json::number_at(file, "size")) {
        throw InstallationError(
            fmt::format("{} came as {} bytes in place of {}", subject, size, json::to_text(json::at(file, "size"))));
    }
    if (files::sha256(path) != text::lower(json::text_at(file, "sha256"))) {
        throw InstallationError(fmt::format("{} came with the wrong SHA-256", subject));
    }
}

/// Whatever is in place counts as complete, so it must survive a power cut.
void sync_files(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(entry.symlink_status())) {
            files::File(entry.path(), O_RDONLY).sync();
        }
    }
}

/// What was there before goes with the workshop.
void put_in_place(const Draft& draft) {
    fs::create_directories(draft.destination.parent_path());
    if (::renameat2(AT_FDCWD, draft.folder.c_str(), AT_FDCWD, draft.destination.c_str(), RENAME_EXCHANGE) == 0) {
        return;
    }
    // Nothing was there, or the file system can't exchange.
    if (fs::exists(draft.destination)) {
        fs::rename(draft.destination, draft.workshop.path() / "previous");
    }
    fs::rename(draft.folder, draft.destination);
}

/// The failure at the bottom of a chain of causes.
std::exception_ptr root_cause(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::nested_exception& outer) {
        return outer.nested_ptr() ? root_cause(outer.nested_ptr()) : failure;
    } catch (const std::exception&) {
        return failure;
    }
}

Task<> install_requirements(fs::path requirements) {
    if (const auto pip = co_await system::install_packages(std::move(requirements)); pip.status != 0) {
        throw InstallationError("couldn't install the algorithm's requirements: " +
                                text::to_valid_utf8(text::trim(pip.err)));
    }
}

}  // namespace

struct AlgorithmInstaller::Work {
    Task<> run() {
        const auto description = co_await ask(connector::path({"algorithms", name, "versions", version}));
        const ComputerVisionAPI api(name, plain_name(json::text_at(description, "subfield_name"), "subfield"), version);
        const auto& label_format = json::text_at(description, "label_format");
        if (const auto& field = json::text_at(description, "field_name"); field != api.field_name()) {
            throw InstallationError(fmt::format("algorithms of the field \"{}\" are not supported", field));
        }

        const auto algorithm_folder = api.get_code_path().parent_path();
        fs::create_directories(algorithm_folder);
        std::vector<std::shared_ptr<Draft>> drafts;
        for (const auto& tag : weights) {
            if (const auto path = api.get_weights_destination(tag); !has_weights(path.parent_path())) {
                drafts.push_back(std::make_shared<Draft>(algorithm_folder, path.parent_path()));
                co_await prepare_weights(tag, path.filename(), drafts.back());
            }
        }
        const bool in_container = detail::runs_in_container(api);
        // The code comes last, for its requirements can't be taken back.
        if (const auto& code = json::object_at(description, "code");
            !has_code(api.get_code_path(), stamp_of(code, in_container))) {
            drafts.push_back(std::make_shared<Draft>(algorithm_folder, api.get_code_path()));
            co_await prepare_code(code, in_container, drafts.back());
        }

        fs::create_directories(api.version_path());
        for (const auto& draft : drafts) {
            put_in_place(*draft);
        }
        algorithms::save(name, api.field_name(), api.subfield_name(), label_format);
    }

    Task<> prepare_code(Json file, bool in_container, std::shared_ptr<Draft> draft) const {
        const auto subject = "the code of " + name;
        co_await fetch(file, subject, draft, draft->archive);
        if (!fs::is_regular_file(draft->folder / "algorithm.py")) {
            throw InstallationError(subject + " holds no algorithm.py");
        }
        const auto requirements = draft->folder / "requirements.txt";
        if (!in_container && fs::exists(requirements)) {
            co_await install_requirements(requirements);
        }
        files::replace(draft->folder / STAMP_FILE, stamp_of(file, in_container));
    }

    Task<> prepare_weights(std::string tag, fs::path file_name, std::shared_ptr<Draft> draft) const {
        const auto file = co_await ask(connector::path({"algorithms", name, "versions", version, "weights", tag}));
        co_await fetch(file, "the weights " + tag, draft,
                       options.zip_weights ? draft->archive : draft->folder / file_name);
    }

    /// Downloads and checks `file`, and unpacks it if `path` is the draft's archive.
    Task<> fetch(Json file, std::string subject, std::shared_ptr<Draft> draft, fs::path path) const {
        const http::DownloadOptions download{.remote = options.remote,
                                             .with_progress_bar = console::is_terminal(stdout)};
        co_await persist([&] { return http::download_file_from_url(json::text_at(file, "url"), path, download); },
                         "couldn't download " + subject);
        co_await loop::to_thread([=] {
            verify(path, file, subject);
            if (path == draft->archive) {
                operations::unzip_file(path, draft->folder);
            }
            sync_files(draft->folder);
        });
    }

    /// HttpRequest's own calls would hold up the loop, and with it a stop.
    Task<Json> ask(std::string path) const {
        const http::HttpRequest request(connector::api_base_url() + path, {.with_auth = true});
        const net::HttpCall call{.url = request.url(), .headers = request.headers(), .body = request.data()};
        net::WholeReply reply;
        co_await persist([&]() -> Task<> { reply = co_await net::async_send(call); }, "couldn't reach the platform");
        co_return connector::checked({reply.status, json::try_parse(reply.body).value_or(Json::object())});
    }

    /// Repeats `attempt` for as long as its peer is out of reach, if the options say so.
    Task<> persist(std::function<Task<>()> attempt, std::string complaint) const {
        for (bool is_first = true;; is_first = false) {
            const auto failure = co_await loop::failure_of(attempt());
            if (!failure) {
                co_return;
            }
            try {
                std::rethrow_exception(root_cause(failure));
            } catch (const std::exception& cause) {
                const auto message = fmt::format("{}: {}", complaint, cause.what());
                if (!options.retry || dynamic_cast<const net::TransferError*>(&cause) == nullptr) {
                    throw InstallationError(message);
                }
                if (is_first) {
                    log::dated_error(message + "; retrying");
                }
            }
            co_await loop::sleep(http::RETRY_INTERVAL);
        }
    }

    std::string name;
    std::string version;
    std::vector<std::string> weights;
    AlgorithmInstallerOptions options;
    bool installing = false;
    std::exception_ptr error;
};

AlgorithmInstaller::AlgorithmInstaller(const Json& args, AlgorithmInstallerOptions options)
    : work_(std::make_shared<Work>(Work{.name = plain_name(json::text_at(args, "algorithm_name"), "algorithm name"),
                                        .version = plain_name(json::text_at(args, "version"), "version"),
                                        .weights = weights_tags(json::list_at(args, "weights")),
                                        .options = std::move(options)})) {}

AlgorithmInstaller::~AlgorithmInstaller() {
    task_.cancel();
}

Task<> AlgorithmInstaller::install() {
    if (task_.done()) {
        work_->installing = true;
        work_->error = nullptr;
        task_ = loop::create_task([work = work_]() -> Task<> {
            work->error = co_await loop::failure_of(work->run());
            work->installing = work->error != nullptr;
        });
    }
    co_return;
}

bool AlgorithmInstaller::installing() const {
    return work_->installing;
}

std::exception_ptr AlgorithmInstaller::error() const {
    return work_->error;
}

Task<> AlgorithmInstaller::cancel() {
    task_.cancel();
    co_return;
}

}  // namespace orvex
