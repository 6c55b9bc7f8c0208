#include <fmt/core.h>
#include <unistd.h>

#include "orvex/system/detail/host.hpp"
#include "orvex/system/system.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::system {
namespace {

using testing::ElementsAre;

constexpr auto TWO_GPUS = R"(cat <<END
0, GPU-a, 12.344, 16384, 384, 16000, 41, Tesla T4
1, GPU-b, [N/A], 16384, 0, 16384, 39, Tesla T4
END)";

std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

/// The kernel's files of a machine with one core that runs two threads.
void write_kernel_files() {
    const auto cpu = [](int number) {
        return fmt::format("processor\t: {}\nmodel name\t: Fast: 3 GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n", number);
    };
    test::write_file("proc/cpuinfo", cpu(0) + cpu(1));
    test::write_file("proc/stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 1 1 1\nbtime 1700000000\n");
    test::write_file("proc/meminfo", "MemTotal:  3000 kB\nMemAvailable:  1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    test::write_file("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "1234567\n");
    test::write_file("sys/devices/system/cpu/cpufreq/policy0/scaling_min_freq", "800000\n");
    test::write_file("sys/devices/system/cpu/cpufreq/policy0/scaling_max_freq", "3000000\n");
}

TEST(Facts, DescribeThisMachineAsPythonDoes) {
    const test::StandIn nvidia_smi("nvidia-smi", TWO_GPUS);
    const auto peer = json::parse(test::run_python(R"(
import json, os, platform, shutil
print(json.dumps([platform.node(), platform.release(), shutil.disk_usage("/").total, os.cpu_count()])))"));

    const auto machine = get_machine_specifications();
    EXPECT_THAT(keys_of(machine), ElementsAre("name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"));
    EXPECT_THAT(keys_of(machine["disk"]), ElementsAre("total", "used", "free"));
    EXPECT_THAT(machine["private_ip"], testing::MatchesRegex(R"([0-9]+(\.[0-9]+){3})"));
    EXPECT_EQ(machine["os"], "linux");
    EXPECT_EQ(json::dump(machine["gpus"]), R"({"Tesla T4": 2})");

    const auto all = get_all_information();
    EXPECT_EQ(all["System Name"], machine["name"]);
    EXPECT_EQ(
        Json({all["System Name"], all["System Release"], machine["disk"]["total"], all["System CPU Total Cores"]}),
        peer);
}

TEST(Facts, MakeOneRecordInOrder) {
    write_kernel_files();
    test::set_variable("TZ", "JST-9");
    const test::StandIn nvidia_smi("nvidia-smi", TWO_GPUS);
    const detail::Disguise mac("Darwin", test::scratch());
    get_cpu_information();
    test::write_file("proc/stat", "cpu  120 0 105 770 105 0 0 0 60 0\nbtime 1700000000\n");

    auto all = get_all_information();
    for (const auto* key : {"System Name", "System Release", "System Version", "System Machine", "System Processor"}) {
        all.at(key) = "";
    }
    EXPECT_EQ(json::dump(all, 1), json::dump(json::parse(R"json({
        "OS": "Mac OS X", "System Name": "", "System Release": "", "System Version": "", "System Machine": "",
        "System Processor": "", "System CPU Physical Cores": 1, "System CPU Total Cores": 2,
        "System CPU Max Frequency (Mhz)": 3000.0, "System CPU Min Frequency (Mhz)": 800.0,
        "System CPU Current Frequency (Mhz)": 1234.567, "System Total CPU Usage (%)": 25.0,
        "System GPU Count": 2,
        "System GPU 0 | Name": "Tesla T4", "System GPU 0 | Usage (MB)": 384.0, "System GPU 0 | Usage (%)": 12.34,
        "System GPU 0 | Free (MB)": 16000.0, "System GPU 0 | Total (MB)": 16384.0,
        "System GPU 0 | Temperature (C)": 41.0, "System GPU 0 | UUID": "GPU-a",
        "System GPU 1 | Name": "Tesla T4", "System GPU 1 | Usage (MB)": 0.0, "System GPU 1 | Usage (%)": null,
        "System GPU 1 | Free (MB)": 16384.0, "System GPU 1 | Total (MB)": 16384.0,
        "System GPU 1 | Temperature (C)": 39.0, "System GPU 1 | UUID": "GPU-b",
        "System Total Virtual Memory (B)": 3072000, "System Available Virtual Memory (B)": 1024000,
        "System Used Virtual Memory (B)": 2048000, "System Used Virtual Memory (%)": 66.7,
        "System Total Swap Memory (B)": 0, "System Available Swap Memory (B)": 0,
        "System Used Swap Memory (B)": 0, "System Used Swap Memory (%)": 0.0,
        "System Boot Timestamp": 1700000000.0, "System Boot Time (UTC)": "2023-11-14T22:13:20"})json"),
                                             1));

    const auto machine = get_machine_specifications();
    EXPECT_EQ(machine["os"], "macos");
    EXPECT_EQ(machine["cpu"], "Fast: 3 GHz");
}

TEST(Facts, TellNoGpuFromAFailedQuery) {
    for (const auto& [script, record] :
         {std::pair{"", R"({"System GPU Count": 0})"}, {"exit 9", "{}"}, {"echo ?", "{}"}}) {
        const test::StandIn nvidia_smi("nvidia-smi", script);
        EXPECT_EQ(json::dump(get_gpu_information()), record);
        EXPECT_EQ(json::dump(get_machine_specifications()["gpus"]), "{}");
    }
}

TEST(Facts, ThatCannotBeReadCostTheirPartOrTheWholeRecord) {
    write_kernel_files();
    const detail::Disguise host("Linux", test::scratch());

    delete_file(test::scratch() / "proc/cpuinfo");
    EXPECT_EQ(json::dump(get_cpu_information()), "{}");
    EXPECT_TRUE(get_all_information().contains("System Boot Timestamp"));
    EXPECT_THROW(get_machine_specifications(), std::system_error);

    delete_file(test::scratch() / "proc/meminfo");
    EXPECT_THROW(get_memory_information(), std::system_error);
    EXPECT_EQ(json::dump(get_all_information()), "{}");
}

TEST(Facts, NameTheCpuWhateverTheKernelCallsIt) {
    const detail::Disguise host("Linux", test::scratch());
    test::write_file("sys/devices/system/cpu/possible", "0\n");  // Where lscpu counts the CPUs.
    const auto architecture = test::run_python("import platform; print(platform.machine(), end='')");
    const auto* const raspberry_pi_4 =
        "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\nCPU implementer\t: 0x41\n"
        "CPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd08\nCPU revision\t: 3\n\n"
        "Hardware\t: BCM2835\nRevision\t: c03114\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n";
    const std::vector<std::pair<std::string, std::string>> names{
        {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n"
         "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\ncpu MHz\t\t: 2200.000\n",
         "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {"processor\t: 0\nmodel name\t: ARMv7 Processor rev 3 (v7l)\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n"
         "Hardware\t: BCM2711\n",
         "ARMv7 Processor rev 3 (v7l)"},
        {"Processor\t: ARMv7 Processor rev 10 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 1581.05\n\n"
         "Hardware\t: Freescale i.MX 6Quad\n",
         "ARMv7 Processor rev 10 (v7l)"},
        {"system type\t\t: Atheros AR9344\nprocessor\t\t: 0\ncpu model\t\t: MIPS 74Kc V5.0\n", "MIPS 74Kc V5.0"},
        {raspberry_pi_4, "ARM Cortex-A72"},
        {"processor\t: 0\nmodel name\t:\nBogoMIPS\t: 50.00\n\n", architecture},
    };
    for (const auto& [cpuinfo, name] : names) {
        test::write_file("proc/cpuinfo", cpuinfo);
        EXPECT_EQ(get_machine_specifications()["cpu"], name) << cpuinfo;
    }

    test::write_file("proc/cpuinfo", raspberry_pi_4);
    const test::StandIn lscpu("lscpu", "exit 1");
    EXPECT_EQ(get_machine_specifications()["cpu"], architecture);
}

TEST(Facts, NameTheDistribution) {
    const detail::Disguise host("Linux", test::scratch());
    EXPECT_THAT(get_linux_distribution_info(), testing::FieldsAre("", ""));
    for (const auto& [long_name, name] : {std::pair{"\"Debian GNU/Linux\"", "debian"},
                                          {"Kubuntu", "ubuntu"},
                                          {"'Ubuntu on Debian'", "debian"},
                                          {"\"Fedora Linux\"", "fedora linux"}}) {
        test::write_file("etc/os-release", fmt::format("PRETTY_NAME=x\nNAME={}\nVERSION_ID=\"20.10\"\n", long_name));
        EXPECT_THAT(get_linux_distribution_info(), testing::FieldsAre(name, "20.10"));
    }
}

TEST(Facts, ComeFromTheEnvironmentAtEachCall) {
    for (const auto& [variable, is_inside] : {std::pair{"COLAB_GPU", &is_inside_google_colab},
                                              {"GCLOUD_VM_NAME", &is_inside_gcloud_vm},
                                              {"ORVEX_ALGORITHM_CONTAINER", &is_inside_container}}) {
        test::set_variable(variable, std::nullopt);
        EXPECT_FALSE(is_inside());
        test::set_variable(variable, "");
        EXPECT_TRUE(is_inside());
    }

    for (const auto* variable : {"LOGNAME", "USER", "LNAME", "USERNAME", "HOME"}) {
        test::set_variable(variable, std::nullopt);
    }
    EXPECT_EQ(get_os_user_name() + " " + get_home_path().string(),
              test::run_python("import getpass, os; print(getpass.getuser(), os.path.expanduser('~'), end='')"));
    test::set_variable("USER", "ada");
    EXPECT_EQ(get_os_user_name(), "ada");
}

// An answer is kept for the life of the process, so this is the only test that may let one arrive.
TEST(Addresses, ThePublicOneIsAskedForUntilItIsKnown) {
    const test::Child echo({test::python(), "-u", "-c", R"(
import http.server
answers = [(503, b"try later"), (200, b'{"ip": "203.0.113.6"}'), (200, b"<html>203.0.113.6</html>"),
           (200, b" 203.0.113.7\n"), (200, b"203.0.113.8")]
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status, body = answers.pop(0)
        self.send_response(status)
        self.end_headers()
        self.wfile.write(body)
server = http.server.HTTPServer(("127.0.0.1", 0), Echo)
print(server.server_port)
server.serve_forever())"});

    EXPECT_EQ(get_public_ip(), std::nullopt);
    test::set_variable("ORVEX_PUBLIC_IP_CHECK_URL", "http://127.0.0.1:" + echo.first_line());
    EXPECT_EQ(get_public_ip(), std::nullopt);
    EXPECT_EQ(get_public_ip(), std::nullopt) << "only an address is an answer";
    EXPECT_EQ(get_public_ip(), std::nullopt);
    EXPECT_EQ(get_public_ip(), "203.0.113.7");
    EXPECT_EQ(get_public_ip(), "203.0.113.7");
}

TEST(Addresses, AFreePortCanBeBound) {
    const auto port = get_free_tcp_port();
    EXPECT_GE(port, 1024);
    test::run_python("import socket, sys; socket.socket().bind(('127.0.0.1', int(sys.argv[1])))",
                     {std::to_string(port)});
}

TEST(Addresses, EndInAFileName) {
    for (const auto& [url, name] : {std::pair{"https://example.com/datasets/images.zip?a=b/c#d/e", "images.zip"},
                                    {"HTTP://example.com/a;x/b%20c.zip;type=i", "b%20c.zip"},
                                    {"gs://bucket/a;b", "a;b"},
                                    {"http://[::1]:80/folder/", ""},
                                    {"https://example.com", ""},
                                    {"//example.com?x/y", ""},
                                    {"images.zip", "images.zip"},
                                    {"", ""}}) {
        EXPECT_EQ(get_filename_from_url(url), name) << url;
    }
    EXPECT_THROW(get_filename_from_url("http://[::1/a"), Error);
}

}  // namespace
}  // namespace orvex::system
