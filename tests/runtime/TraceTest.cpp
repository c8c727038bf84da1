/*
 * Checks scoped trace sections from the tag property that enables them to the JSON file they are
 * exported to. A test sets the property through a ScopedProperty, lets CamTrace objects open and
 * close, and compares the events the host recorder kept: 'B' at construction, 'E' at scope exit.
 * The recorder is reached through free functions and shared by the tests, so the TraceTest fixture
 * starts it before a test and stops and empties it afterwards. The export tests write a file,
 * parse it back and let checkMatched balance begins and ends per thread.
 */
#include "runtime/CamTrace.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "framework/Platform.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/platform/HostTrace.h"
#include "tests/support/Sync.h"

namespace {

using kiv::host::ScopedProperty;
using kiv::host::TraceEvent;

// CamTrace records when bit 0x400 or 0x800 is set in this property's value; the Off and On suites
// try both sides.
constexpr const char* kTagProperty = "debug.atrace.tags.enableflags";

int64_t currentTid() {
    return static_cast<int64_t>(syscall(SYS_gettid));
}

// Four bytes without a terminating NUL at the very end of a readable page that is followed by an
// inaccessible one: formatting them with %s faults at once.
class UnterminatedText {
public:
    // The text ends exactly at the page border: with 4096-byte pages it fills offsets 4092 to
    // 4095, and reading offset 4096 faults. If the mapping fails, mBase stays null and get()
    // returns null, which the test checks before use.
    UnterminatedText() {
        mPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mapped =
            mmap(nullptr, 2 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mBase = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
        if (mBase != nullptr) {
            mprotect(mBase + mPage, mPage, PROT_NONE);
            memset(mBase + mPage - 4, 'x', 4);
        }
    }
    ~UnterminatedText() {
        if (mBase != nullptr) {
            munmap(mBase, 2 * mPage);
        }
    }
    const char* get() const { return mBase == nullptr ? nullptr : mBase + mPage - 4; }

private:
    size_t mPage = 0;
    char* mBase = nullptr;
};

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { kiv::host::startTraceRecording(); }
    // Stopping comes first, so nothing is added after the clear and the next test starts with an
    // empty list.
    void TearDown() override {
        kiv::host::stopTraceRecording();
        kiv::host::clearTraceEvents();
    }
};

// A recording keeps its first events up to its limit and says once that it dropped the rest.
TEST_F(TraceTest, RecordingStaysWithinItsLimit) {
    ScopedProperty tags(kTagProperty, "0xC00");
    kiv::host::setTraceEventLimit(4);
    kiv::host::startTraceRecording();
    kiv::host::LogCapture log(1);
    for (int i = 0; i < 4; ++i) {
        CamTrace trace("%s %d", "section", i);
    }
    const std::vector<TraceEvent> events = kiv::host::traceEvents();
    // Restored before the first assertion, because a failing ASSERT returns at once and would
    // leave later tests with a limit of 4.
    kiv::host::setTraceEventLimit(kiv::host::kTraceEventLimit);
    ASSERT_EQ(events.size(), 4u);
    // Four sections make eight events. The first four are kept, begin 0, end 0, begin 1, end 1, so
    // index 2 is the begin of section 1 and the other four count as dropped.
    EXPECT_EQ(events[2].name, "section 1");
    EXPECT_EQ(kiv::host::droppedTraceEvents(), 4u);
    EXPECT_EQ(log.count("trace recording is full (4 events); later events are dropped"), 1u);
}

class CamTraceOffTest : public TraceTest, public ::testing::WithParamInterface<const char*> {};

// Formatting the arguments before looking at the tags would fault on the text and end the process,
// so passing also proves the order of the two steps.
TEST_P(CamTraceOffTest, RecordsNothingAndReadsNoArgument) {
    ScopedProperty tags(kTagProperty, GetParam());
    UnterminatedText text;
    ASSERT_NE(text.get(), nullptr);
    { CamTrace trace("%s::%s", "CameraSession", text.get()); }
    EXPECT_TRUE(kiv::host::traceEvents().empty());
}

// Bits 10 and 11 are clear in each value: 0x3ff stops at bit 9, 0x1000 is bit 12 alone, and the
// last sets all but those two.
INSTANTIATE_TEST_SUITE_P(TagsWithoutCameraOrHal, CamTraceOffTest,
                         ::testing::Values("0", "0x3ff", "0x1000", "0xfffffffffffff3ff"));

class CamTraceOnTest : public TraceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CamTraceOnTest, BeginsWithTheFormattedNameAndEndsAtScopeExit) {
    ScopedProperty tags(kTagProperty, GetParam());
    std::vector<TraceEvent> inside;
    {
        CamTrace trace("%s::%s:cam%d:pipe-%d:fd-0x%x", "CameraSession", "enqueueBuffer", 1, 4, 31);
        // Taken while the section is still open, so it holds the begin without its end.
        inside = kiv::host::traceEvents();
    }
    const std::vector<TraceEvent> after = kiv::host::traceEvents();

    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].phase, 'B');
    EXPECT_EQ(inside[0].name, "CameraSession::enqueueBuffer:cam1:pipe-4:fd-0x1f");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].phase, 'E');
    EXPECT_EQ(after[0].tid, currentTid());
    EXPECT_EQ(after[1].tid, currentTid());
}

// Either bit is enough: 1024 is 0x400 in decimal, and 0x1c00 shows that an extra bit does no harm.
INSTANTIATE_TEST_SUITE_P(CameraOrHalTag, CamTraceOnTest,
                         ::testing::Values("0x400", "0x800", "0xC00", "1024", "0x1c00"));

TEST_F(TraceTest, LongNameIsCutTo249Characters) {
    ScopedProperty tags(kTagProperty, "0x800");
    const std::string name(300, 'n');
    { CamTrace trace("%s", name.c_str()); }
    const auto events = kiv::host::traceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, name.substr(0, 249));
}

struct TagCase {
    const char* text;
    uint64_t tags;
};

TEST(TraceTagsTest, TagPropertyAcceptsHexAndDecimal) {
    // 3072 is 2048 + 1024, hence 0xC00. Empty or non-numeric text enables no tag.
    const TagCase cases[] = {
        {"0xC00", 0xC00}, {"0xc00", 0xC00}, {"3072", 3072}, {"1024", 0x400},
        {"0", 0},         {"", 0},          {"camera", 0},
    };
    for (const TagCase& c : cases) {
        ScopedProperty tags(kTagProperty, c.text);
        EXPECT_EQ(atrace_get_enabled_tags(), c.tags) << c.text;
    }
    kiv::host::clearProperty(kTagProperty);
    EXPECT_EQ(atrace_get_enabled_tags(), 0u);
}

// Checks that every thread's begin/end events nest and close; returns the begin names.
std::vector<std::string> checkMatched(const nlohmann::json& events) {
    // Depth is kept per thread because events of several threads may interleave in the file. B B E
    // E runs 1, 2, 1, 0; an end at depth 0 fails even if a later begin evens out the sum.
    std::map<int64_t, int> depth;
    std::vector<std::string> begins;
    for (const auto& event : events) {
        EXPECT_TRUE(event.contains("ts"));
        EXPECT_TRUE(event.contains("pid"));
        const std::string phase = event.at("ph").get<std::string>();
        const int64_t tid = event.at("tid").get<int64_t>();
        if (phase == "B") {
            ++depth[tid];
            begins.push_back(event.at("name").get<std::string>());
        } else if (phase == "E") {
            EXPECT_GT(depth[tid], 0) << "end without begin on thread " << tid;
            --depth[tid];
        }
    }
    for (const auto& [tid, open] : depth) {
        EXPECT_EQ(open, 0) << "unclosed begin on thread " << tid;
    }
    return begins;
}

nlohmann::json writeAndParse(const std::string& file) {
    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string path =
        ::testing::TempDir() + std::to_string(static_cast<long>(getpid())) + "_" + file;
    std::string error;
    EXPECT_TRUE(kiv::host::writeChromeTrace(path, &error)) << error;
    std::ifstream in(path);
    // With exceptions off, bad JSON gives a discarded value, so the file is still removed before
    // the check reports it.
    nlohmann::json trace = nlohmann::json::parse(in, nullptr, false);
    std::remove(path.c_str());
    EXPECT_FALSE(trace.is_discarded());
    return trace;
}

TEST_F(TraceTest, ChromeTraceParsesWithMatchedSections) {
    ScopedProperty tags(kTagProperty, "0xC00");
    auto nested = [] {
        CamTrace outer("%s::%s", "CameraSession", "enqueueBuffer");
        CamTrace inner("%s::%s:queue first node", "PipelineContext", "request");
    };
    std::thread other(nested);
    nested();
    other.join();
    kiv::host::traceComplete("node", kiv::host::traceNowNs(), 1000);

    const nlohmann::json trace = writeAndParse("kiv_trace_matched.json");
    ASSERT_TRUE(trace.contains("traceEvents"));
    const auto begins = checkMatched(trace["traceEvents"]);
    EXPECT_EQ(begins.size(), 4u);
    size_t events = 0;
    for (const auto& event : trace["traceEvents"]) {
        events += event.at("ph") != "M";  // metadata names the process and the threads
    }
    // Two threads with two sections each give 4 begins and 4 ends; the complete event makes 9 and
    // is no begin.
    EXPECT_EQ(events, 9u);
}

TEST_F(TraceTest, ChromeTraceClosesSectionsCutByRecording) {
    ScopedProperty tags(kTagProperty, "0xC00");
    kiv::host::stopTraceRecording();
    {
        // This section's begin falls before the recording and its end inside it, while the one
        // below is still open during the write. The file must drop the lone end and close the open
        // begin.
        CamTrace before("begun before recording");
        kiv::host::startTraceRecording();
    }
    CamTrace open("still open");
    const nlohmann::json trace = writeAndParse("kiv_trace_cut.json");
    EXPECT_EQ(checkMatched(trace["traceEvents"]), (std::vector<std::string>{"still open"}));
}

TEST_F(TraceTest, ChromeTraceReportsAnUnwritablePath) {
    std::string error;
    EXPECT_FALSE(kiv::host::writeChromeTrace("/nonexistent-dir/trace.json", &error));
    EXPECT_NE(error.find("/nonexistent-dir/trace.json"), std::string::npos);
}

}  // namespace
