// kivcam on real images: face detection on the shipped portrait, the bokeh and output files
// measured on pixels, node libraries, and the setup errors of broken sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>

#include "host/nodes/FaceBoard.h"
#include "tests/kivcam/KivCamProcess.h"
#include "tests/kivcam/KivCamTestUtil.h"

namespace kiv::kivcam::test {
namespace {

using json = nlohmann::json;

const std::string kPortrait = std::string(KIVCAM_TEST_DATA_DIR) + "/astronaut_256.jpg";
// Where the face of the portrait is, found by eye on the 256 x 256 copy.
const cv::Rect kFace(86, 31, 52, 52);

// One stream of WIDTH x HEIGHT: facedetect (root) -> NEXT. NEXT is "bokeh" or "passthrough".
std::string faceConfig(int width, int height, const std::string& next,
                       const std::string& fdParams = "\"scale\": 1, \"min_face\": 24") {
    const std::string size =
        "\"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height);
    return R"({ "priority": "default", "priorities": [ { "name": "default" } ],
  "sessions": [ { "name": "s", "modes": [0], "streams": [ { "dir": 0, )" +
           size + R"(, "fmt": 35 } ], "pipelines": ["p"] } ],
  "pipelines": [ { "name": "p", "type": "realtime", "id": "p0", "stream": "preview_stream",
    "rootNodes": ["fd"],
    "nodes": [
      { "type": "facedetect", "id": "fd", "outputs": ["out"],
        "params": { "fd": 0, "target": "next", )" +
           fdParams + R"( } },
      { "type": ")" +
           next +
           R"(", "id": "next", "inputs": ["in"] } ],
    "links": [ { "srcNode": "fd", "srcPort": "out", "dstNode": "next", "dstPort": "in" } ] } ] })";
}

// The faces that node "fd" found, per frame, from `kivcam run --json`.
std::vector<std::vector<cv::Rect>> facesPerFrame(const Outcome& run) {
    const json summary = json::parse(run.out, nullptr, false);
    std::vector<std::vector<cv::Rect>> frames;
    if (!summary.is_object() || !summary.contains("results")) {
        ADD_FAILURE() << "no results in " << run.out << run.err;
        return frames;
    }
    for (const json& producer : summary["results"]["producers"]) {
        if (producer["node"] != "fd") {
            continue;
        }
        for (const json& frame : producer["frames"]) {
            std::vector<cv::Rect> faces;
            for (const json& f : frame["faces"]) {
                faces.emplace_back(f["x"], f["y"], f["width"], f["height"]);
            }
            frames.push_back(faces);
        }
    }
    return frames;
}

double overlap(const cv::Rect& a, const cv::Rect& b) {
    return static_cast<double>((a & b).area()) / static_cast<double>((a | b).area());
}

// The sharpness of a region: the variance of its Laplacian.
double sharpness(const cv::Mat& gray, const cv::Rect& region) {
    cv::Mat laplacian;
    cv::Laplacian(gray(region), laplacian, CV_64F);
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = tempPath("images");
        std::filesystem::remove_all(mDir);
        std::filesystem::create_directories(mDir);
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }
    std::string path(const std::string& name) const { return mDir + "/" + name; }

    std::string mDir;
};

TEST_F(ImageTest, FindsTheOneFaceOfThePortraitAndNoneWhereThereIsNone) {
    const cv::Mat portrait = cv::imread(kPortrait);
    ASSERT_FALSE(portrait.empty()) << kPortrait;
    // The suit and the flag below the face: a photograph without a face.
    cv::Mat noFace;
    cv::resize(portrait(cv::Rect(0, 128, 128, 128)), noFace, cv::Size(256, 256));
    ASSERT_TRUE(cv::imwrite(path("no_face.png"), noFace));
    struct Case {
        std::string image;
        size_t faces;
    };
    const std::string config = writeTemp("faces.json", faceConfig(256, 256, "passthrough"));
    for (const Case& c : {Case{kPortrait, 1}, Case{path("no_face.png"), 0}}) {
        SCOPED_TRACE(c.image);
        const Outcome run =
            kivcam({"run", config, "--input", c.image, "--frames", "2", "--fps", "0", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto frames = facesPerFrame(run);
        ASSERT_EQ(frames.size(), 2u);
        for (const auto& faces : frames) {
            ASSERT_EQ(faces.size(), c.faces);
            if (c.faces == 1) {
                EXPECT_GT(overlap(faces[0], kFace), 0.6) << faces[0];
            }
        }
    }
}

TEST_F(ImageTest, KeepsFindingTheFaceAsItMovesAndGrowsAcrossAClip) {
    const cv::Mat portrait = cv::imread(kPortrait);
    ASSERT_FALSE(portrait.empty());
    constexpr int kFrames = 12;
    cv::VideoWriter clip(path("clip.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                         cv::Size(400, 300));
    ASSERT_TRUE(clip.isOpened());
    std::vector<cv::Rect> truth;
    for (int i = 0; i < kFrames; ++i) {
        const int side = 200 + 6 * i;
        const cv::Point at(8 * i, 30 - 2 * i);
        cv::Mat frame(300, 400, CV_8UC3, cv::Scalar(80, 72, 64));
        cv::Mat placed;
        cv::resize(portrait, placed, cv::Size(side, side));
        placed.copyTo(frame(cv::Rect(at, placed.size())));
        clip.write(frame);
        const double k = side / 256.0;
        truth.emplace_back(at.x + int(kFace.x * k), at.y + int(kFace.y * k), int(kFace.width * k),
                           int(kFace.height * k));
    }
    clip.release();
    const std::string config = writeTemp("clip.json", faceConfig(400, 300, "passthrough"));
    const Outcome run = kivcam(
        {"run", config, "--input", path("clip.avi"), "--frames", "100", "--fps", "0", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The video ends after its frames: no more are fed.
    const auto frames = facesPerFrame(run);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(frames[i].size(), 1u) << "frame " << i;
        EXPECT_GT(overlap(frames[i][0], truth[i]), 0.5) << "frame " << i << " " << frames[i][0];
    }
}

TEST_F(ImageTest, BokehBlursAroundTheFaceAndKeepsItSharp) {
    const std::string config = writeTemp("bokeh.json", faceConfig(256, 256, "bokeh"));
    const Outcome run = kivcam({"run", config, "--input", kPortrait, "--frames", "3", "--fps", "0",
                                "--output", path("out"), "--output-frames", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    cv::Mat before = cv::imread(kPortrait, cv::IMREAD_GRAYSCALE);
    // The first frame's faces reach the bokeh node before it runs on that frame.
    cv::Mat after = cv::imread(path("out/preview_stream_00000.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(after.empty()) << run.out;
    const cv::Rect face(kFace.x + 6, kFace.y + 6, kFace.width - 12, kFace.height - 12);
    const cv::Rect background(180, 0, 76, 120);  // the shuttle and the wall
    EXPECT_GT(sharpness(after, face), 0.7 * sharpness(before, face));
    EXPECT_LT(sharpness(after, background), 0.2 * sharpness(before, background));
}

TEST_F(ImageTest, OutputFilesHoldEveryCompletedFrameAtTheStreamSize) {
    const std::string config = example("portrait_real.json");
    const Outcome run = kivcam({"run", config, "--input", kPortrait, "--frames", "5", "--fps", "0",
                                "--output", path("video"), "--draw-results"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct Expected {
        std::string file;
        cv::Size size;
    };
    for (const Expected& e : {Expected{"preview_stream.mp4", {1920, 1080}},
                              Expected{"yuv_capture_stream.mp4", {1280, 720}}}) {
        SCOPED_TRACE(e.file);
        EXPECT_NE(run.out.find("wrote " + path("video/" + e.file) + " (5 frames)"),
                  std::string::npos)
            << run.out;
        cv::VideoCapture video(path("video/" + e.file));
        ASSERT_TRUE(video.isOpened());
        int frames = 0;
        for (cv::Mat frame; video.read(frame); ++frames) {
            EXPECT_EQ(frame.size(), e.size);
        }
        EXPECT_EQ(frames, 5);
    }
}

// The portrait example as a device lays it out: the one detector runs on the asynchronous
// stream's copies and publishes to the face board; the capture stream's bokeh applies those
// faces to its own frames, some frames later. Each run leaves the board empty.
TEST_F(ImageTest, CaptureBokehAppliesTheFacesOfTheAsynchronousStream) {
    constexpr int kFrames = 30;
    // The portrait at the height of a 16:9 frame, so that every stream scales it unstretched.
    const cv::Mat portrait = cv::imread(kPortrait);
    ASSERT_FALSE(portrait.empty());
    cv::Mat wide(720, 1280, CV_8UC3, cv::Scalar(80, 72, 64));
    cv::resize(portrait, wide(cv::Rect(280, 0, 720, 720)), cv::Size(720, 720));
    ASSERT_TRUE(cv::imwrite(path("wide.png"), wide));
    const double k = 720 / 256.0;
    auto placed = [&](const cv::Rect& r) {
        return cv::Rect(280 + int(r.x * k), int(r.y * k), int(r.width * k), int(r.height * k));
    };
    const cv::Rect face =
        placed(cv::Rect(kFace.x + 6, kFace.y + 6, kFace.width - 12, kFace.height - 12));
    const cv::Rect background = placed(cv::Rect(180, 0, 76, 120));
    cv::Mat before;
    cv::cvtColor(wide, before, cv::COLOR_BGR2GRAY);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string out = path("portrait" + std::to_string(run));
        const Outcome result = kivcam(
            {"run", example("portrait_real.json"), "--input", path("wide.png"), "--frames",
             std::to_string(kFrames), "--fps", "10", "--output", out, "--output-frames", "--json"});
        ASSERT_EQ(result.status, 0) << result.err;
        const json summary = json::parse(result.out, nullptr, false);
        ASSERT_TRUE(summary.contains("results")) << result.out;
        const json* flow = nullptr;
        for (const json& f : summary["results"]["flows"]) {
            if (f["to"] == "cap_bokeh") {
                flow = &f;
            }
        }
        ASSERT_NE(flow, nullptr) << result.out;
        EXPECT_EQ((*flow)["from"], "async_FaceDetect");
        EXPECT_EQ((*flow)["via"], "board");
        ASSERT_FALSE((*flow)["applied"].empty());
        std::set<int> appliedTo;
        for (const json& applied : (*flow)["applied"]) {
            EXPECT_EQ(applied["computed_on"]["stream"], "async_stream") << applied;
            EXPECT_EQ(applied["applied_to"]["stream"], "yuv_capture_stream") << applied;
            EXPECT_GE(applied["lag_frames"].get<double>(), 0) << applied;
            EXPECT_GE(applied["lag_ms"].get<double>(), 0) << applied;
            appliedTo.insert(applied["applied_to"]["index"].get<int>());
        }
        EXPECT_GE((*flow)["lag_frames"]["max"].get<double>(), 0);
        // Paced as a sensor would (unpaced, the capture stream finishes before the first
        // detection), the last capture frame comes three seconds after the first copy, time
        // for a detection even under a sanitizer on a busy machine: its bokeh kept the face
        // (found on a 640 x 360 copy, applied to the 1280 x 720 frame) sharp and blurred the rest.
        ASSERT_EQ(appliedTo.count(kFrames - 1), 1u) << *flow;
        char last[64];
        snprintf(last, sizeof(last), "/yuv_capture_stream_%05d.png", kFrames - 1);
        const cv::Mat after = cv::imread(out + last, cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(after.size(), cv::Size(1280, 720));
        EXPECT_GT(sharpness(after, face), 0.7 * sharpness(before, face));
        // Upscaled 2.8 times, the background has little fine detail left to lose; unblurred it
        // keeps all of it.
        EXPECT_LT(sharpness(after, background), 0.35 * sharpness(before, background));
        // The detector withdrew its faces with its session: the next run starts with none.
        EXPECT_EQ(host::boardSize(), 0u);
    }
}

TEST_F(ImageTest, NodeLibraryTypesRunInKivcam) {
    const std::string config = writeTemp("invert.json", faceConfig(256, 256, "invert"));
    const ProcessOutcome run = runKivcamBinary(
        {"run", config, "--node-lib", KIVCAM_EXAMPLE_NODE_LIB, "--input", kPortrait, "--frames",
         "2", "--fps", "0", "--output", path("inv"), "--output-frames"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const cv::Mat before = cv::imread(kPortrait, cv::IMREAD_GRAYSCALE);
    const cv::Mat after = cv::imread(path("inv/preview_stream_00000.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(after.empty());
    // Inverted luma: the bright wall turns dark.
    EXPECT_LT(cv::mean(after(cv::Rect(200, 10, 40, 40)))[0],
              255 - 0.8 * cv::mean(before(cv::Rect(200, 10, 40, 40)))[0]);
    const ProcessOutcome test =
        runKivcamBinary({"test", config, "--node-lib", KIVCAM_EXAMPLE_NODE_LIB});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
}

TEST_F(ImageTest, CheckLocatesBadFaceDetectParams) {
    struct Case {
        std::string params;
        // Empty: the file is clean.
        std::string error;
    };
    const Case cases[] = {
        {"\"publish\": true", ""},
        {"\"publish\": false", ""},
        {"\"publish\": \"yes\"", "\"publish\" must be true or false"},
        {"\"publish\": 1", "\"publish\" must be true or false"},
        {"\"scale\": 2", "\"scale\" must be a number from 0.01 to 1"},
        {"\"board\": true", "unknown parameter \"board\" of a facedetect node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string config =
            writeTemp("params.json", faceConfig(256, 256, "passthrough", c.params));
        const Outcome check = kivcam({"check", config});
        EXPECT_EQ(check.status, c.error.empty() ? 0 : 1) << check.out << check.err;
        if (!c.error.empty()) {
            EXPECT_NE(check.out.find("pipelines[0].nodes[0].params"), std::string::npos)
                << check.out;
            EXPECT_NE(check.out.find(c.error), std::string::npos) << check.out;
        }
    }
}

TEST_F(ImageTest, BrokenSourcesAreSetupErrorsOfOneLine) {
    std::ofstream(path("broken.mp4")) << "not a video";
    std::ofstream(path("broken.so")) << "not a library";
    std::ofstream(path("broken.xml")) << "<opencv_storage></opencv_storage>";
    const std::string plain = writeTemp("plain.json", faceConfig(256, 256, "passthrough"));
    const std::string badCascade = writeTemp(
        "cascade.json",
        faceConfig(256, 256, "passthrough", "\"cascade\": \"" + path("broken.xml") + "\""));
    struct Case {
        std::vector<std::string> args;
        std::string names;
        // A cascade is a check error: its line, then the refusal to run a file with errors.
        long lines;
    };
    const Case cases[] = {
        {{"run", plain, "--input", path("broken.mp4")}, path("broken.mp4"), 1},
        {{"run", plain, "--input", path("missing.png")}, path("missing.png"), 1},
        {{"run", plain, "--node-lib", path("broken.so")}, path("broken.so"), 1},
        {{"run", badCascade, "--input", kPortrait}, path("broken.xml"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3]);
        const ProcessOutcome run = runKivcamBinary(c.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.lines) << run.err;
    }
}

}  // namespace
}  // namespace kiv::kivcam::test
