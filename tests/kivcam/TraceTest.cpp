// kivcam run --trace: Chrome trace-event JSON that viewers load: sections matched per thread,
// every end event named and categorised like its begin, metadata that names the process and
// every thread, and one span per node per request.

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/kivcam/KivCamProcess.h"
#include "tests/kivcam/KivCamTestUtil.h"

namespace kiv::kivcam::test {
namespace {

using nlohmann::json;

json traceOfRun(const std::string& name) {
    const std::string path = ::testing::TempDir() + name;
    const ProcessOutcome outcome =
        runKivcamBinary({"run", "--frames", "3", "--fps", "0", "--trace", path});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

TEST(TraceTest, EveryEndCarriesTheNameAndCategoryOfItsBegin) {
    const json trace = traceOfRun("kivcam_trace_pairs.json");
    ASSERT_TRUE(trace.is_object());
    std::map<int64_t, std::vector<const json*>> open;
    size_t enqueueSections = 0;
    size_t nodeSpans = 0;
    for (const json& event : trace.at("traceEvents")) {
        const std::string phase = event.at("ph");
        const int64_t tid = event.at("tid");
        ASSERT_TRUE(event.at("ts").is_number()) << event.dump();
        ASSERT_TRUE(event.contains("name")) << event.dump();
        if (phase == "B") {
            open[tid].push_back(&event);
            enqueueSections += event.at("name").get<std::string>().rfind(
                                   "CameraSession::enqueueBuffer:cam", 0) == 0;
        } else if (phase == "E") {
            ASSERT_FALSE(open[tid].empty()) << "an end without a begin on thread " << tid;
            const json& begin = *open[tid].back();
            EXPECT_EQ(event.at("name"), begin.at("name"));
            EXPECT_EQ(event.at("cat"), begin.at("cat"));
            EXPECT_GE(event.at("ts").get<double>(), begin.at("ts").get<double>());
            open[tid].pop_back();
        } else if (phase == "X") {
            if (event.at("cat") == "node") {
                ++nodeSpans;
                // Named after the node, with the request's frame, camera and fd.
                EXPECT_EQ(event.at("name").get<std::string>().rfind("node ", 0), std::string::npos);
                EXPECT_TRUE(event.at("args").at("frame").is_number()) << event.dump();
                EXPECT_TRUE(event.at("args").at("camera").is_number()) << event.dump();
                EXPECT_TRUE(event.at("args").at("fd").is_number()) << event.dump();
            }
            EXPECT_TRUE(event.at("dur").is_number());
        } else {
            EXPECT_EQ(phase, "M") << event.dump();
        }
    }
    for (const auto& [tid, sections] : open) {
        EXPECT_TRUE(sections.empty()) << "sections left open on thread " << tid;
    }
    EXPECT_EQ(enqueueSections, 9u);  // 3 frames of 3 stream types
    EXPECT_GT(nodeSpans, 0u);
}

TEST(TraceTest, MetadataNamesTheProcessAndEveryThread) {
    const json trace = traceOfRun("kivcam_trace_names.json");
    ASSERT_TRUE(trace.is_object());
    std::set<int64_t> withEvents;
    std::map<int64_t, std::string> threadNames;
    std::string processName;
    for (const json& event : trace.at("traceEvents")) {
        if (event.at("ph") != "M") {
            withEvents.insert(event.at("tid").get<int64_t>());
            continue;
        }
        const std::string name = event.at("args").at("name");
        if (event.at("name") == "process_name") {
            processName = name;
        } else {
            ASSERT_EQ(event.at("name"), "thread_name");
            EXPECT_TRUE(threadNames.emplace(event.at("tid").get<int64_t>(), name).second);
        }
    }
    EXPECT_EQ(processName, "kivcam");
    for (int64_t tid : withEvents) {
        EXPECT_FALSE(threadNames[tid].empty()) << "thread " << tid << " has no name";
    }
    // Node workers are named after their node (cut to the kernel's 15 characters), so a node's
    // slices and its thread carry the same name.
    std::set<std::string> names;
    for (const auto& [tid, name] : threadNames) {
        names.insert(name);
    }
    for (const char* node : {"isp0", "fd_src0", "async_FaceDetec"}) {
        EXPECT_EQ(names.count(node), 1u) << node << " in " << ::testing::PrintToString(names);
    }
}

}  // namespace
}  // namespace kiv::kivcam::test
