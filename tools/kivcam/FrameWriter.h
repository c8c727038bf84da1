#pragma once

// Real output of `kivcam run --output DIR`: the frames that come back through the HAL callback,
// one video file per stream type (or PNG frames), at the stream's size, with the faces that nodes
// found for each frame drawn on it when asked. The callback copies a frame into a bounded queue
// (it waits while the queue is full, which holds the delivering node back as a slow display
// would); one writer thread of its own converts and encodes. onCompleted is safe from any
// thread; open and finish run on the feeding thread.

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "framework/Buffer.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"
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

    // Makes DIR when it does not exist; null with one line on `err` when it cannot be made.
    static std::unique_ptr<FrameWriter> open(const Options& options,
                                             const std::vector<FrameLedger::Stream>& streams,
                                             std::ostream& err);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // A completed, not cancelled frame: copied for writing.
    void onCompleted(const Buffer& buffer);
    // Writes what is queued, closes the files and returns them with the frames each holds.
    // False (with one line on `err`) when a file could not be written.
    bool finish(std::vector<std::pair<std::string, uint64_t>>& files, std::ostream& err);

private:
    struct Frame {
        size_t stream = 0;
        int32_t frameId = 0;
        std::vector<unsigned char> nv12;
    };
    struct Output {
        FrameLedger::Stream stream;
        std::string path;
        cv::VideoWriter video;
        uint64_t written = 0;
        bool failed = false;
    };

    FrameWriter(Options options, const std::vector<FrameLedger::Stream>& streams);
    void writerLoop();
    void write(Frame& frame);

    const Options mOptions;
    // Touched by the writer thread only, and by finish() after it ended.
    std::vector<Output> mOutputs;
    Mutex mMutex;
    ConditionVariable mChanged;
    std::deque<Frame> mQueue KIV_GUARDED_BY(mMutex);
    bool mClosing KIV_GUARDED_BY(mMutex) = false;
    std::thread mThread;
};

}  // namespace kiv::kivcam
