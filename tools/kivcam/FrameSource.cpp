/*
 * Decodes a still image, a numbered sequence or a video into one current BGR frame and hands it
 * out as NV12 at whatever size an entry asks for. Opening picks the kind and decodes the first
 * frame at once, so an unreadable input is reported before feeding starts. After that the caller
 * alternates advance, which replaces the current frame, with fill, which converts it. Conversions
 * are cached per size until the frame changes, so entries of equal size share one conversion.
 */
#include "tools/kivcam/FrameSource.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace kiv::kivcam {

namespace {

// Converts a BGR image to NV12 of `width` x `height` (scaled) into `out`.
void bgrToNv12(const cv::Mat& bgr, int width, int height, std::vector<unsigned char>& out) {
    cv::Mat sized;
    // At the right size the Mat assignment shares the pixels rather than copying them. Otherwise
    // the image is stretched to fit, without keeping its aspect ratio; a narrower target uses area
    // averaging, which limits aliasing when shrinking.
    if (bgr.cols == width && bgr.rows == height) {
        sized = bgr;
    } else {
        cv::resize(bgr, sized, cv::Size(width, height), 0, 0,
                   width < bgr.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    cv::Mat i420;
    cv::cvtColor(sized, i420, cv::COLOR_BGR2YUV_I420);
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    // NV12 takes one byte of luma per pixel plus half as much chroma. For 640x480 that is 307200 +
    // 153600 = 460800 bytes, with U and V of 76800 bytes each in the I420 image, so V starts at
    // offset 384000.
    out.resize(luma * 3 / 2);
    std::memcpy(out.data(), i420.data, luma);
    // I420 keeps U and V in planes of their own; NV12 interleaves them.
    const unsigned char* u = i420.data + luma;
    const unsigned char* v = u + luma / 4;
    unsigned char* uv = out.data() + luma;
    for (size_t i = 0; i < luma / 4; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
}

class OpenCvSource : public FrameSource {
public:
    enum class Kind { Still, Sequence, Video };
    OpenCvSource(std::string path, Kind kind, bool loop)
        : mPath(std::move(path)), mKind(kind), mLoop(loop) {}

    bool advance() override;
    void fill(GraphicBufferEntry& entry) override;
    bool read();

    std::string mPath;
    Kind mKind;
    bool mLoop;
    // False until the first advance, which must not read because open has already decoded the
    // first frame; reading there would skip it.
    bool mStarted = false;
    cv::VideoCapture mCapture;
    cv::Mat mFrame;
    // The current frame converted per size, made on first use.
    std::map<std::pair<int, int>, std::vector<unsigned char>> mConverted;
};

}  // namespace

std::unique_ptr<FrameSource> FrameSource::open(const std::string& path, bool loop,
                                               std::ostream& err) {
    // A path with a '%' is a pattern and not the name of one file, so the regular file check is
    // left out for it and the capture decides whether anything opens.
    const bool sequence = path.find('%') != std::string::npos;
    std::error_code error;
    if (!sequence && !std::filesystem::is_regular_file(path, error)) {
        err << "kivcam run: --input " << path << ": "
            << (std::filesystem::exists(path, error) ? "not a regular file" : "no such file")
            << "\n";
        return nullptr;
    }
    // OpenCV's own warnings (one per backend it tries) would bury the one line that says why.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // The same for the decoder library behind videoio (read when it is first set up).
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
    std::unique_ptr<OpenCvSource> source;
    // The image readers are asked first, so a file that one of them recognises becomes a still;
    // any other single file is tried as a video.
    if (!sequence && cv::haveImageReader(path)) {
        source.reset(new OpenCvSource(path, OpenCvSource::Kind::Still, loop));
        source->mFrame = cv::imread(path, cv::IMREAD_COLOR);
        if (source->mFrame.empty()) {
            err << "kivcam run: --input " << path << ": the image cannot be decoded\n";
            return nullptr;
        }
        return source;
    }
    source.reset(new OpenCvSource(
        path, sequence ? OpenCvSource::Kind::Sequence : OpenCvSource::Kind::Video, loop));
    if (!source->mCapture.open(path, sequence ? cv::CAP_IMAGES : cv::CAP_FFMPEG)) {
        err << "kivcam run: --input " << path << ": "
            << (sequence ? "no image of the sequence opens" : "not a video that can be opened")
            << "\n";
        return nullptr;
    }
    // Decodes the first frame now, so that fill has a picture after the first advance and a file
    // that opens but holds no decodable frame fails here.
    if (!source->read()) {
        err << "kivcam run: --input " << path << ": no frame can be decoded\n";
        return nullptr;
    }
    return source;
}

// Decodes into a local Mat first, so a failed read leaves mFrame as it was. Gray and four-channel
// images are brought to three-channel BGR, the layout that bgrToNv12 expects.
bool OpenCvSource::read() {
    cv::Mat next;
    if (!mCapture.read(next) || next.empty()) {
        return false;
    }
    if (next.channels() == 1) {
        cv::cvtColor(next, mFrame, cv::COLOR_GRAY2BGR);
    } else if (next.channels() == 4) {
        cv::cvtColor(next, mFrame, cv::COLOR_BGRA2BGR);
    } else {
        mFrame = next;
    }
    return true;
}

bool OpenCvSource::advance() {
    if (!mStarted) {
        mStarted = true;
        return true;
    }
    if (mKind == Kind::Still) {
        return true;
    }
    // The cached conversions belong to the old frame; if they stayed, fill would keep copying that
    // picture. A still returns before this point and so keeps its conversions for the whole run.
    mConverted.clear();
    if (read()) {
        return true;
    }
    if (mKind == Kind::Video && !mLoop) {
        return false;
    }
    // Start again from the first frame.
    mCapture.release();
    // Going back to the start is done by reopening the path. A sequence gets here whatever mLoop
    // says, a video only when looping; if the reopened input yields no frame, advance returns
    // false.
    if (!mCapture.open(mPath, mKind == Kind::Sequence ? cv::CAP_IMAGES : cv::CAP_FFMPEG)) {
        return false;
    }
    return read();
}

void OpenCvSource::fill(GraphicBufferEntry& entry) {
    if (entry.vaddr == nullptr || entry.width <= 0 || entry.height <= 0) {
        return;
    }
    // Sizes are rounded down to even numbers, because 4:2:0 chroma covers blocks of 2x2 pixels and
    // the I420 conversion needs even sides: 641x361 is converted as 640x360.
    const auto key = std::make_pair(entry.width & ~1, entry.height & ~1);
    auto found = mConverted.find(key);
    if (found == mConverted.end()) {
        found = mConverted.emplace(key, std::vector<unsigned char>()).first;
        bgrToNv12(mFrame, key.first, key.second, found->second);
    }
    // The smaller of the two sizes bounds the copy, so it stays within the entry's stated size;
    // bytes beyond the converted image are left as they were.
    std::memcpy(entry.vaddr, found->second.data(),
                std::min<size_t>(entry.size, found->second.size()));
}

}  // namespace kiv::kivcam
