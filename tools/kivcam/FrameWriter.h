#pragma once

// Real output of `kivcam run --output DIR`: the frames that come back through the HAL callback,
// one video file per stream type (or PNG frames), at the stream's size, with the faces that nodes
// found for each frame drawn on it when asked. The callback copies a frame into a bounded queue
// (it waits while the queue is full, which holds the delivering node back as a slow display
// would); one writer thread of its own converts and encodes. onCompleted is safe from any
// thread; open and finish run on the feeding thread.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/Buffer.h"
#include "tools/kivcam/FrameLedger.h"

namespace kiv::kivcam {

class FrameWriter {
public:
    struct Options {
        std::string dir;
        // PNG frames instead of a video file per stream.
        bool frames = false;
        bool drawResults = false;
        double fps = 30;
    };

    virtual ~FrameWriter() = default;

    // Makes DIR when it does not exist; null with one line on `err` when it cannot be made.
    static std::unique_ptr<FrameWriter> open(const Options& options,
                                             const std::vector<FrameLedger::Stream>& streams,
                                             std::ostream& err);

    // A completed, not cancelled frame: copied for writing.
    virtual void onCompleted(const Buffer& buffer) = 0;
    // Writes what is queued, closes the files and returns them with the frames each holds.
    // False (with one line on `err`) when a file could not be written.
    virtual bool finish(std::vector<std::pair<std::string, uint64_t>>& files,
                        std::ostream& err) = 0;
};

}  // namespace kiv::kivcam
