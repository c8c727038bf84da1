#pragma once

// Real input of `kivcam run --input`: a video file, a still image or a numbered image sequence
// (a path with a printf field, e.g. frame_%04d.png), decoded with OpenCV and converted to each
// stream's NV12 at that stream's size. Used on the feeding thread only.

#include <iosfwd>
#include <memory>
#include <string>

#include "framework/Buffer.h"

namespace kiv::kivcam {

class FrameSource {
public:
    virtual ~FrameSource() = default;

    // Opens `path` and decodes its first frame; null with one line on `err` (naming the file and
    // the reason) when it cannot be opened or decoded.
    static std::unique_ptr<FrameSource> open(const std::string& path, bool loop, std::ostream& err);

    // Moves to the next frame (the first call keeps the first). A still image stays; a sequence
    // starts again after its last frame; a video ends, unless looping. False at the end.
    virtual bool advance() = 0;
    // Writes the current frame into `entry`'s memory as NV12 at the entry's size (scaled).
    virtual void fill(GraphicBufferEntry& entry) = 0;
};

}  // namespace kiv::kivcam
