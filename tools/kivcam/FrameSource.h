#pragma once

// Real input of `kivcam run --input`: a video file, a still image or a numbered image sequence
// (a path with a printf field, e.g. frame_%04d.png), decoded with OpenCV and converted to each
// stream's NV12 at that stream's size. Used on the feeding thread only.

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "framework/Buffer.h"

namespace kiv::kivcam {

class FrameSource {
public:
    // Opens `path` and decodes its first frame; null with one line on `err` (naming the file and
    // the reason) when it cannot be opened or decoded.
    static std::unique_ptr<FrameSource> open(const std::string& path, bool loop, std::ostream& err);

    // Moves to the next frame (the first call keeps the first). A still image stays; a sequence
    // starts again after its last frame; a video ends, unless looping. False at the end.
    bool advance();
    // Writes the current frame into `entry`'s memory as NV12 at the entry's size (scaled).
    void fill(GraphicBufferEntry& entry);
    const std::string& path() const { return mPath; }

private:
    enum class Kind { Still, Sequence, Video };
    FrameSource(std::string path, Kind kind, bool loop);
    bool read();

    std::string mPath;
    Kind mKind;
    bool mLoop;
    bool mStarted = false;
    cv::VideoCapture mCapture;
    cv::Mat mFrame;
    // The current frame converted per size, made on first use.
    std::map<std::pair<int, int>, std::vector<unsigned char>> mConverted;
};

// Converts a BGR image to NV12 of `width` x `height` (scaled) into `out`.
void bgrToNv12(const cv::Mat& bgr, int width, int height, std::vector<unsigned char>& out);

}  // namespace kiv::kivcam
