#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/base/json.hpp"
#include "orvex/loop/clock.hpp"

/// A small stand-in for the platform, on loopback: the CMake target orvex::local_platform. docs/local-platform.md lists
/// its calls.
namespace orvex::local_platform {

/// One thing that reached the platform. It never holds the password or the token.
struct Received {
    enum class Kind { REQUEST, CONNECTED, MESSAGE, DISCONNECTED };

    Kind kind = Kind::REQUEST;
    /// Empty but for requests.
    std::string method;
    /// Of the request or of the machine's channel, decoded and without the query.
    std::string path;
    /// The body or the message: null when empty, and a text when it wasn't JSON.
    Json data;
    /// A request's "Range" header, if it had one.
    std::string range;
};

/// {"kind", "method", "path", "data"}, the kind in lower case.
Json to_json(const Received& received);

struct Options {
    /// Zero takes a free one.
    std::uint16_t port = 0;
    std::string username = "demo";
    /// Each is made up when left empty.
    std::string password;
    std::string token;

    /// What is served, read anew at every call. Links are followed.
    ///
    ///     datasets/<dataset>/          the files; "classes.json" among them is the manifest's "classes" instead,
    ///                                  and a "manifest.json" is handed out as it stands in place of a built one
    ///     algorithms/<name>/           the code, zipped on demand; a folder in it named after the version wins.
    ///                                  "platform.json" in it is laid over the reply, whose defaults are
    ///                                  "computer-vision", "object-detection" and "yolo_darknet"
    ///     weights/<name>/<tag>         a file, or a folder that is zipped on demand
    ///     images/                      anything
    ///
    /// A file's address is "/files/" and its path in here; zips and manifests are below "/built/".
    std::filesystem::path folder;

    /// Called on the platform's thread for everything received.
    std::function<void(const Received&)> on_received;
};

/// Something that goes wrong with requests, a channel's handshake included. They are recorded all the same.
struct Fault {
    static constexpr int ALWAYS = -1;

    /// Strikes the requests whose path contains this.
    std::string path;
    int times = 1;

    /// Wait this long first, in real time, or until `clear_faults`.
    Seconds delay{0};
    /// Hold the request until `clear_faults`.
    bool hold = false;
    /// Close the connection without a reply.
    bool drop = false;
    /// Unless zero, answer with this status and `body`, and do nothing else.
    int status = 0;
    std::string body = R"({"detail": "injected fault"})";
    /// Drop the connection after this many bytes of the body.
    std::optional<std::uint64_t> cut_after;
    bool ignore_range = false;
};

/// The message that gives a session a command. `subfield` matters to START alone.
Json session_command(std::string_view namespace_, std::string_view command, Json args = Json::object(),
                     std::string_view subfield = "OBJECT_DETECTION", std::string_view channel_name = "local");

/// Serves on a thread of its own for as long as it exists. Any other thread may call.
class LocalPlatform {
public:
    /// Throws Error when it can't listen.
    explicit LocalPlatform(Options options = {});
    ~LocalPlatform();

    LocalPlatform(const LocalPlatform&) = delete;
    LocalPlatform& operator=(const LocalPlatform&) = delete;

    /// The values for ORVEX_API_BASE_URL and ORVEX_WS_API_BASE_URL. `url() + "/ip/"` echoes the caller's address.
    std::string url() const;
    std::string ws_url() const;

    /// The address of a file, given by its path in the folder, such as "images/cat.jpg".
    std::string file_url(std::string_view relative) const;

    const std::string& username() const;
    const std::string& password() const;
    const std::string& token() const;

    /// Registers a machine as the registry call would, and returns its identifier. Only a registered machine may open
    /// its channel. Every project exists.
    std::string add_machine(const std::string& project = "demo");

    bool is_connected(const std::string& machine) const;

    /// Queue a message on the machine's channel. Throw Error when it is not connected.
    void send(const std::string& machine, const Json& message);
    void send_text(const std::string& machine, const std::string& text);

    /// Everything so far, in order of arrival.
    std::vector<Received> received() const;

    /// The requests whose path contains `part`.
    std::vector<Received> requests(std::string_view part = {}) const;

    /// What the machines sent on their channels.
    std::vector<Json> messages() const;

    void forget_received();

    /// A request meets the first fault that fits it and isn't used up.
    void inject(Fault fault);
    void clear_faults();

    /// Drops the machines' channels without a word.
    void drop_links();

    /// While away, every connection is dropped, open or new, and nothing is recorded.
    void set_away(bool away);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace orvex::local_platform
