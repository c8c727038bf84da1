/*
 * Checks the host's log sink and property store through the calls that code under test makes:
 * KIV_LOG, KIV_LOG_FN, __android_log_print and property_get. A log line first passes a level
 * check, then is formatted, and the tests look for it on stderr or in the innermost live
 * LogCapture. Property tests write with setProperty, clearProperty or a ScopedProperty and read
 * the result back, mostly through property_get. The log level and the properties outlast a single
 * test, so the fixture and the scoped objects put earlier values back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/Platform.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "runtime/KivLog.h"

namespace {

using kiv::host::LogCapture;
using kiv::host::ScopedProperty;

// TearDown also runs after a fatal assertion in the test body, so a failing test does not leave
// its threshold to the next one.
class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override { mSavedLevel = kiv::host::logLevel(); }
    void TearDown() override { kiv::host::setLogLevel(mSavedLevel); }

    // An argument whose evaluation is visible.
    int countedArgument() { return ++mEvaluations; }

    // gtest builds a new fixture for each test, so the first countedArgument() in a test returns
    // 1.
    int mEvaluations = 0;

private:
    int mSavedLevel = 1;
};

// A line passes when its level is not above the threshold: 4 against 4 is printed, 2 against 1 is
// not, and threshold 0 silences even level 1.
TEST_F(LogSinkTest, LineAboveTheThresholdIsNotFormatted) {
    struct Case {
        int threshold;
        int level;
        bool formatted;
    };
    for (const Case c : {Case{1, 5, false}, Case{1, 2, false}, Case{4, 5, false}, Case{0, 1, false},
                         Case{4, 4, true}}) {
        kiv::host::setLogLevel(c.threshold);
        // The counter runs on across lines and cases, so only its difference counts.
        const uint64_t before = kiv::host::formattedLineCount();
        // gtest allows one stderr capture at a time; GetCapturedStderr() must end this one before
        // the next case starts.
        testing::internal::CaptureStderr();
        KIV_LOG("PipelineContext", c.level, "frame %d", countedArgument());
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kiv::host::formattedLineCount() - before, c.formatted ? 1U : 0U)
            << "threshold " << c.threshold << " level " << c.level;
        EXPECT_EQ(printed.empty(), !c.formatted);
    }
}

// Levels 5 and 3 are recorded although the threshold is 1: a capture made without a level takes
// lines that the threshold alone would drop.
TEST_F(LogSinkTest, CaptureRecordsTagLevelAndPrefixedText) {
    kiv::host::setLogLevel(1);
    LogCapture capture;
    // The log call must stay on the very next line, because __LINE__ + 1 is the number expected in
    // its prefix. The same holds for second and third.
    const int first = __LINE__ + 1;
    KIV_LOG("CameraSession", 5, "frame %d of %s", countedArgument(), "preview_stream");
    const int second = __LINE__ + 1;
    KIV_LOG_FN("PipelineContext", 3, "~CameraSession", "E");
    int third = 0;
    [&third] {
        third = __LINE__ + 1;
        KIV_LOG("PipelineContext", 1, "inside");
    }();

    EXPECT_EQ(mEvaluations, 1);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].tag, "CameraSession");
    EXPECT_EQ(lines[0].level, 5);
    EXPECT_FALSE(lines[0].platform);
    EXPECT_EQ(lines[0].text, std::to_string(first) + ", TestBody: frame 1 of preview_stream");
    EXPECT_EQ(lines[1].tag, "PipelineContext");
    EXPECT_EQ(lines[1].level, 3);
    // KIV_LOG_FN puts the name it is given in the prefix, where KIV_LOG puts the enclosing
    // function: TestBody above, operator() in the lambda below.
    EXPECT_EQ(lines[1].text, std::to_string(second) + ", ~CameraSession: E");
    EXPECT_EQ(lines[2].text, std::to_string(third) + ", operator(): inside");
}

TEST_F(LogSinkTest, PlatformLogAndNestedCaptures) {
    LogCapture outer;
    {
        LogCapture inner;
        __android_log_print(ANDROID_LOG_ERROR, "PipelineContext", "code %d", 6);
        const auto lines = inner.lines();
        ASSERT_EQ(lines.size(), 1u);
        // A platform line carries no line number or function prefix.
        EXPECT_EQ(lines[0].text, "code 6");
        EXPECT_EQ(lines[0].level, ANDROID_LOG_ERROR);
        EXPECT_TRUE(lines[0].platform);
    }
    // Only the innermost capture records; the outer one takes over again once inner is destroyed.
    EXPECT_TRUE(outer.lines().empty());
    KIV_LOG("PipelineContext", 4, "after");
    EXPECT_EQ(outer.count("after"), 1u);
}

// A capture for failures only formats nothing above its level, and a long run keeps only the
// most recent lines.
TEST_F(LogSinkTest, CaptureKeepsItsLevelAndABoundedHistory) {
    kiv::host::setLogLevel(1);
    LogCapture capture(1);
    const uint64_t before = kiv::host::formattedLineCount();
    KIV_LOG("PipelineContext", 2, "frame %d", countedArgument());
    EXPECT_EQ(kiv::host::formattedLineCount(), before);
    EXPECT_TRUE(capture.lines().empty());

    constexpr size_t kExtra = 3;
    for (size_t i = 0; i < LogCapture::kHistory + kExtra; ++i) {
        KIV_LOG("PipelineContext", 1, "line %zu", i);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), LogCapture::kHistory);
    EXPECT_NE(lines.front().text.find(": line " + std::to_string(kExtra)), std::string::npos);
    EXPECT_EQ(capture.droppedCount(), kExtra);
    capture.clear();
    EXPECT_EQ(capture.droppedCount(), 0u);
}

TEST(PropertiesTest, UnsetKeyGivesTheDefault) {
    kiv::host::clearProperty("persist.vendor.cam.kivbypass");
    char value[PROPERTY_VALUE_MAX];
    // The return value is the length of the text written, 1 for the default "0"; a null default
    // gives an empty string and 0.
    EXPECT_EQ(property_get("persist.vendor.cam.kivbypass", value, "0"), 1);
    EXPECT_STREQ(value, "0");
    EXPECT_EQ(property_get("persist.vendor.cam.kivbypass", value, nullptr), 0);
    EXPECT_STREQ(value, "");
}

TEST(PropertiesTest, ValuesAreCutTo91Characters) {
    // Length 0 shows that a key set to empty text counts as set: the read gives 0 characters, not
    // the default. Lengths 91 and 92 lie on either side of the cut.
    for (const size_t length : {size_t{0}, size_t{91}, size_t{92}, size_t{300}}) {
        const std::string text(length, 'v');
        ScopedProperty property("ro.vendor.cam.kiv.debug", text);
        // The extra bytes hold a marker, so a write past PROPERTY_VALUE_MAX shows up without
        // leaving the array.
        char value[PROPERTY_VALUE_MAX + 8];
        memset(value, '#', sizeof(value));
        const size_t kept = length < 91 ? length : 91;
        EXPECT_EQ(property_get("ro.vendor.cam.kiv.debug", value, "0"), static_cast<int>(kept));
        EXPECT_EQ(std::string(value), text.substr(0, kept));
        EXPECT_EQ(value[PROPERTY_VALUE_MAX], '#') << "wrote past the platform maximum";
    }
}

TEST(PropertiesTest, ScopedPropertyRestoresTheEarlierState) {
    const std::string key = "persist.vendor.cam.markafroi.enable";
    const std::string earlier = "an earlier value longer than a short string";
    struct Case {
        bool wasSet;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        if (c.wasSet) {
            kiv::host::setProperty(key, earlier);
        } else {
            kiv::host::clearProperty(key);
        }
        {
            ScopedProperty outer(key, "1");
            // Destroyed in reverse order, inner puts back "1" and then outer puts back the state
            // from before the block.
            ScopedProperty inner(key, "2");
            EXPECT_EQ(kiv::host::getProperty(key), "2");
        }
        char value[PROPERTY_VALUE_MAX];
        // The default "unset" tells a cleared key from one restored to some value.
        property_get(key.c_str(), value, "unset");
        EXPECT_EQ(std::string(value), c.wasSet ? earlier : "unset");
    }
    kiv::host::clearProperty(key);
}

// A read is answered by what is set at that moment, whatever other keys (of the same length or
// not, short or past the store's length classes) are set or were set before.
TEST(PropertiesTest, ReadsFollowEverySetAndClear) {
    const std::string frameKey = "persist.vendor.cam.markafroi.enable";
    const std::string sameLength = "persist.vendor.cam.markafroi.enablf";
    const std::string otherLength = "persist.vendor.cam.kivbypass";
    const std::string longKey(70, 'k');
    const std::string otherLongKey(80, 'k');
    enum Step { Set, Clear };
    struct Case {
        Step step;
        std::string key;
        const char* value;  // of the step
        std::string readKey;
        const char* expected;
    };
    // The rows run in order on one store, each relying on what earlier rows left: row three sets a
    // key differing only in its last character and still expects the "1" of row two. Every key set
    // here is cleared by a later row.
    const Case cases[] = {
        {Set, otherLength, "x", frameKey, "0"},  {Set, frameKey, "1", frameKey, "1"},
        {Set, sameLength, "2", frameKey, "1"},   {Clear, frameKey, "", frameKey, "0"},
        {Clear, sameLength, "", frameKey, "0"},  {Set, frameKey, "3", frameKey, "3"},
        {Clear, otherLength, "", frameKey, "3"}, {Clear, frameKey, "", frameKey, "0"},
        {Set, longKey, "4", otherLongKey, "0"},  {Set, otherLongKey, "5", otherLongKey, "5"},
        {Clear, otherLongKey, "", longKey, "4"}, {Clear, longKey, "", longKey, "0"},
    };
    char value[PROPERTY_VALUE_MAX];
    for (const Case& c : cases) {
        if (c.step == Set) {
            kiv::host::setProperty(c.key, c.value);
        } else {
            kiv::host::clearProperty(c.key);
        }
        // Twice: the second read may come from what the first left behind.
        for (int read = 0; read < 2; ++read) {
            property_get(c.readKey.c_str(), value, "0");
            EXPECT_STREQ(value, c.expected)
                << (c.step == Set ? "after setting " : "after clearing ") << c.key << ", read "
                << read << " of " << c.readKey;
        }
    }
}

}  // namespace
