/*
 * Starts, lists and kills algorithm containers through the library, and uses the docker client as
 * a second opinion on what the engine really holds. The images are tiny ones made on the spot from
 * a shell and sleep, so their scripts decide how long a container lives and how it ends. The last
 * test needs no engine: it points DOCKER_HOST at sockets that can't answer and checks the errors.
 */
#include "orvex/containers/container.hpp"

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "orvex/base/file_descriptor.hpp"

#include "support/docker.hpp"

namespace orvex::container {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

struct Containers : test::DockerTest {
    // The script follows CMD as plain text, not as a JSON list, so the engine runs it through
    // /bin/sh -c. That is why each such image needs the shell.
    static void import_script(const std::string& name, const std::string& script) {
        import_image(name, {"/bin/sh", "/bin/sleep"}, {"CMD " + script});
    }

    // Idles for ten minutes but ends at once on TERM. The shell is the container's first process,
    // so without the trap TERM would do nothing. It runs a trap only between foreground commands,
    // so sleep goes to the background and the shell stays in wait, which a signal interrupts.
    static void import_idler(const std::string& name) { import_script(name, "trap exit TERM; /bin/sleep 600 & wait"); }
};

TEST_F(Containers, StartWithoutARuntimeThatIsMissing) {
    import_idler("orvex/boxes");
    // The colon in the folder's name would split a mount written as source:target, so this folder
    // mounts only if its path is passed on whole.
    const auto folder = test::write_file("a:b/file", "").parent_path();

    const auto [container, cuda_available] =
        run_algorithm("boxes", {{.container_port = 5000}}, "nvidia", {{folder, "/inputs/", true}});
    EXPECT_FALSE(cuda_available);
    EXPECT_TRUE(container.is_running());
    // Just one container exists, so the attempt with the missing runtime has left none behind, not
    // even a stopped one.
    EXPECT_EQ(docker({"ps", "--all", "--quiet"}), container.short_id());
    EXPECT_EQ(docker({"port", container.id()}),
              fmt::format("5000/tcp -> 127.0.0.1:{}", container.host_port(5000).value()));
    EXPECT_EQ(docker({"inspect", "--format={{.HostConfig.IpcMode}}", container.id()}), "host");
    // Succeeds only if the file is visible and no new one can be made, as the mount is read-only.
    // The subshell matters: a failed redirection on the builtin ":" may end the shell that runs
    // it.
    docker({"exec", container.id(), "/bin/sh", "-c", "[ -f /inputs/file ] && ! (: >/inputs/new)"});

    // The engine knows runc, so the flag is true with no GPU involved: it follows from the runtime
    // being accepted.
    EXPECT_TRUE(run_algorithm("boxes", {}, "runc", {}).cuda_available);
    kill_all_algorithms();
}

TEST_F(Containers, OfAlgorithmsAloneAreListedAndKilled) {
    import_idler("other/boxes");
    const auto other = docker({"run", "--detach", "other/boxes"});
    import_idler("orvex/boxes");
    const auto first = run_algorithm("boxes", {}, "", {}).container.short_id();
    import_idler("orvex/boxes");  // The name moves on to a newer image.
    docker({"run", "--detach", "--name=by-name", "orvex/boxes:latest"});
    // Started by image ID, not by name. Together with the renamed image and the :latest tag, this
    // covers three ways in which an algorithm's container can refer to its image.
    const auto last = docker({"run", "--detach", docker({"images", "--quiet", "orvex/boxes"})}).substr(0, 12);

    EXPECT_EQ(get_all().size(), 4);
    EXPECT_THAT(get_all_algorithms_running(),
                ElementsAre(RunningAlgorithm{last, "boxes"}, RunningAlgorithm{get("by-name").short_id(), "boxes"},
                            RunningAlgorithm{first, "boxes"}));

    const auto not_found = [](const std::string& id) { return "no algorithm with ID " + id + " was found"; };
    // This container exists but runs another image. The message is the same as for an unknown ID,
    // and only the exception's type tells the two apart.
    EXPECT_THAT([&] { kill_algorithm(other); }, test::throws<DockerImageNotFound>(not_found(other)));
    // Pasted unchanged into a request's path, some of these would lead to another address, such as
    // x/../by-name to the container by-name, which does exist here.
    for (const std::string id : {"absent", "", "..", "x/../by-name", "by-name/json?"}) {
        EXPECT_THROW(get(id), docker::NotFound) << id;
        EXPECT_THAT([&] { kill_algorithm(id); }, test::throws<DockerContainerNotFound>(not_found(id)));
    }

    const test::LogCapture log;
    kill_algorithm("by-name");
    kill_all_algorithms();
    EXPECT_THAT(log.lines(),
                ElementsAre("info: killing boxes with ID by-name...", "info: killing boxes with ID " + last + "...",
                            "info: killing boxes with ID " + first + "..."));
    // Killed containers are removed too, as --all would still show stopped ones. What isn't an
    // algorithm survives, so the test removes it itself.
    EXPECT_EQ(docker({"ps", "--all", "--quiet", "--no-trunc"}), other);
    docker({"rm", "--force", other});
}

TEST_F(Containers, ThatCannotStartLeaveNothingBehind) {
    EXPECT_THAT([] { run_algorithm("absent", {}, "", {}); },
                test::throws<DockerImageNotFound>("docker image orvex/absent not found"));

    // The image exists but its program doesn't, so the start fails with the nvidia runtime and
    // again without it. The error has to tell of both failures.
    import_image("orvex/broken", {"/bin/sleep"}, {R"(CMD ["/absent"])"});
    EXPECT_THAT([] { run_algorithm("broken", {}, "nvidia", {}); },
                testing::Throws<docker::EngineError>(
                    testing::ResultOf([](const std::exception& error) { return describe(error); },
                                      testing::ContainsRegex("/absent.*: Unknown runtime specified nvidia"))));
    EXPECT_EQ(docker({"ps", "--all", "--quiet"}), "");
}

TEST_F(Containers, ThatAreNotDetachedAreWaitedFor) {
    // The last command sets the exit status: 0 with /inputs mounted, 1 without it, which the
    // second run below turns into an error.
    import_script("orvex/job", "echo one; /bin/sleep 0.2; echo two >&2; [ -d /inputs ]");
    const auto finished = run_algorithm("job", {}, "", {{test::scratch(), "/inputs"}}, false).container;
    EXPECT_FALSE(finished.is_running());
    // "one", a line break and "two" make 7 characters, so both output streams are kept and the
    // final line break is dropped.
    EXPECT_THAT(finished.last_output(), testing::AllOf(HasSubstr("one"), HasSubstr("two"), testing::SizeIs(7)));

    EXPECT_THAT([] { run_algorithm("job", {}, "", {}, false); },
                test::throws<docker::EngineError>(HasSubstr("ended with status 1")));
}

/// A socket file that nobody listens on, as a stopped engine leaves behind.
std::string abandoned_socket() {
    const auto path = test::scratch() / "engine.sock";
    sockaddr_un address{.sun_family = AF_UNIX};
    // copy() adds no terminator. The structure starts out zeroed and its last byte is left alone,
    // so the path stays terminated even if it is cut.
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    // Binding creates the file and nothing listens on it. The descriptor closes on return but the
    // file stays, so a later connection is refused instead of finding no file.
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw_errno("bind");
    }
    return path;
}

TEST(Engine, OutOfReachIsNotAMissingContainerAndNamesItsSocket) {
    for (const auto& [socket, reason] : {std::pair<std::string, std::string>{"/absent", "No such file or directory"},
                                         {abandoned_socket(), "Connection refused"}}) {
        test::set_variable("DOCKER_HOST", "unix://" + socket);
        const auto out_of_reach = test::throws<docker::EngineError>(
            AllOf(HasSubstr(fmt::format(
                      "unix://{0} can't be reached: couldn't connect to the socket {0}: {1}. Check DOCKER_HOST", socket,
                      reason)),
                  Not(HasSubstr("port 80"))));
        EXPECT_THAT([] { kill_algorithm("any"); }, out_of_reach);
        EXPECT_THAT([] { run_algorithm("any", {}, "", {}); }, out_of_reach);
    }
    // The variable counts anew for each call, so changing it within one process is enough. A bare
    // path is turned down even though it could name a real socket.
    test::set_variable("DOCKER_HOST", "/var/run/docker.sock");
    EXPECT_THAT([] { kill_algorithm("any"); },
                test::throws<docker::EngineError>(HasSubstr(
                    "DOCKER_HOST is /var/run/docker.sock: the container engine's address must begin with unix://")));
}

}  // namespace
}  // namespace orvex::container
