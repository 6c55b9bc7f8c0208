#pragma once

#include "orvex/detection/algorithm.hpp"
#include "orvex/loop/channel.hpp"

#include "support/algorithm_container.hpp"

namespace orvex::test {

/// An algorithm object in front of a server, a worker and a Redis.
class ContainerTest : public testing::Test {
protected:
    ~ContainerTest() override { gate.close(); }

    void place() {
        algorithm.load_weights("");
        algorithm.to_cpu();
    }

    /// Holds `operation` up at the gate once it has succeeded `after` times.
    void hold(const std::string& operation, int after = 0) {
        deployed.set_hook([this, operation, left = std::make_shared<int>(after)](const std::string& called) {
            if (called == operation && (*left)-- == 0) {
                held.push(true);
                gate.take();
            }
        });
    }

    std::string last_line() const { return log.lines().back(); }

    const LogCapture log;
    Channel<bool> held;
    Channel<bool> gate;
    AlgorithmContainer container;
    ScriptedAlgorithm& deployed = *container.algorithm;
    ObjectDetectionAlgorithm algorithm{"computer-vision", "object-detection", "boxes", container.url, true, "c0ffee"};
};

}  // namespace orvex::test
