// stop() is bounded whatever the nodes do: slow nodes that honour a flush, a node that ignores
// it (one pipeline or three), and a very long chain. The bounds are contract checks with room
// to spare; each case prints what it measured.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/HalHarness.h"
#include "tests/support/Sync.h"

namespace kiv::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::vector<stream_t> kOneStream = {{0, 64, 48, 35, 0}};

// A node that ignores its flush: it holds the request it runs until the test lets it go.
class StuckNode : public host::HostNode {
public:
    StuckNode(const std::string& type, const std::string& id, Latch& entered, Gate& release)
        : HostNode(type, id), mEntered(entered), mRelease(release) {}

protected:
    void onProcess(passerRequest& /*request*/) override {
        mEntered.countDown();
        mRelease.wait();
    }

private:
    Latch& mEntered;
    Gate& mRelease;
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A chain of `length` nodes of `type` (the first the root of camera 0).
json chainPipeline(const std::string& name, const std::string& stream, int length,
                   const std::string& type = "passthrough") {
    json nodes = json::array();
    json links = json::array();
    for (int i = 0; i < length; ++i) {
        const std::string id = name + "_n" + std::to_string(i);
        json node = {{"type", i == 0 ? type : "passthrough"}, {"id", id}};
        if (i == 0) {
            node["params"] = {{id, 0}};
        }
        if (i > 0) {
            node["inputs"] = json::array({"in"});
            links.push_back({{"srcNode", name + "_n" + std::to_string(i - 1)},
                             {"srcPort", "out"},
                             {"dstNode", id},
                             {"dstPort", "in"}});
        }
        if (i + 1 < length) {
            node["outputs"] = json::array({"out"});
        }
        nodes.push_back(node);
    }
    return {{"name", name},     {"id", name + "_id"},
            {"stream", stream}, {"rootNodes", json::array({name + "_n0"})},
            {"nodes", nodes},   {"links", links}};
}

class StopBoundsTest : public HostFixture {};

// 50 ms nodes: the flush ends the simulated work, so stop does not wait for it.
TEST_F(StopBoundsTest, SlowNodesThatHonourTheirFlushStopWithin100Ms) {
    load(configJson({sessionJson("s", kOneStream, {"p"})},
                    json::array({chainPipeline("p", "preview_stream", 3)})));
    for (int i = 0; i < 3; ++i) {
        host::setNodeCost("p_n" + std::to_string(i), 50000);
    }
    std::shared_ptr<CameraSession> session = startedSession(kOneStream);
    ASSERT_TRUE(session);
    for (int32_t frame = 0; frame < 6; ++frame) {
        ASSERT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(frame, 0), nullptr), 0);
    }
    const Clock::time_point start = Clock::now();
    session->stop();
    const double elapsed = millisSince(start);
    printf("stop with 50 ms nodes, 6 frames in flight: %.1f ms\n", elapsed);
#ifdef KIV_EMULATED
    // An emulated, sanitized run is several times slower than a device; the bound is the
    // device's, so here it only has to stay well below a node's 50 ms per frame in flight.
    EXPECT_LT(elapsed, 250.0);
#else
    EXPECT_LT(elapsed, 100.0);
#endif
    session.reset();
    EXPECT_EQ(hal.count(), 6u);
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

class StuckNodeTest : public HostFixture, public ::testing::WithParamInterface<int> {};

// Flush timeouts do not add up over pipelines; the held buffer goes back to the buffer manager
// when the node lets go, never to the HAL after stop.
TEST_P(StuckNodeTest, StopReturnsWithin1000MsAndTheHeldBufferComesBackLater) {
    const int pipelines = GetParam();
    const char* const streams[] = {"preview_stream", "capture_stream", "video_stream"};
    const PipeLineType types[] = {PIPE_TYPE_PREVIEW, PIPE_TYPE_CAPTURE, PIPE_TYPE_VIDEO};
    Latch entered(pipelines);
    Gate release;
    host::registerNodeType("stuck", [&](const std::string& type, const std::string& id) {
        return std::unique_ptr<Node>(new StuckNode(type, id, entered, release));
    });
    json all = json::array();
    std::vector<std::string> names;
    for (int i = 0; i < pipelines; ++i) {
        names.push_back("p" + std::to_string(i));
        all.push_back(chainPipeline(names.back(), streams[i], 2, "stuck"));
    }
    load(configJson({sessionJson("s", kOneStream, names)}, all));
    std::shared_ptr<CameraSession> session = startedSession(kOneStream);
    ASSERT_TRUE(session);
    for (int i = 0; i < pipelines; ++i) {
        ASSERT_EQ(session->enqueueBuffer(types[i], hal.makeEntry(i, 0), nullptr), 0);
    }
    entered.wait();

    std::promise<void> handedBack;
    std::atomic<int> returns{0};
    host::setBufferObserver([&](const host::BufferEvent& event) {
        if (event.kind == host::BufferEvent::Kind::Returned && ++returns == pipelines) {
            handedBack.set_value();
        }
    });
    const Clock::time_point start = Clock::now();
    session->stop();
    const double elapsed = millisSince(start);
    printf("stop with a stuck node in each of %d pipelines: %.1f ms\n", pipelines, elapsed);
    EXPECT_LT(elapsed, 1000.0);
    EXPECT_EQ(returns.load(), 0);

    release.open();
    ASSERT_TRUE(boundedWait(handedBack.get_future()));
    host::setBufferObserver(nullptr);
    EXPECT_EQ(hal.count(), 0u) << "a completion reached the HAL after stop";
    EXPECT_EQ(log.count("the session is stopped; handed back to the buffer manager"), 1u);
    session.reset();
    EXPECT_EQ(host::buffersOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, StuckNodeTest, ::testing::Values(1, 3));

// Flushing a chain visits each node once: stop stays linear in the number of nodes.
TEST_F(StopBoundsTest, StopOnA10000NodeChainTakesUnderASecond) {
    // Failures only: the lifecycle lines of 10,000 nodes would overflow the fixture's capture.
    host::LogCapture failures(1);
    load(configJson({sessionJson("s", kOneStream, {"p"})},
                    json::array({chainPipeline("p", "preview_stream", 10000)})));
    std::shared_ptr<CameraSession> session = startedSession(kOneStream);
    ASSERT_TRUE(session);
    const Clock::time_point start = Clock::now();
    session->stop();
    const double elapsed = millisSince(start);
    printf("stop on an idle 10,000-node chain: %.1f ms\n", elapsed);
#ifdef KIV_EMULATED
    // Emulated and sanitized, linear is still seconds, not the minutes of a quadratic walk.
    EXPECT_LT(elapsed, 5000.0);
#else
    EXPECT_LT(elapsed, 1000.0);
#endif
}

}  // namespace
}  // namespace kiv::test
