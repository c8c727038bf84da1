/*
 * Copies completed frames into a bounded queue and lets a single thread turn them into video files
 * or numbered PNG images, one output per stream. The delivering callback validates and copies,
 * while the slow conversion, drawing and encoding happen on the writer thread outside the lock.
 * One mutex and one condition variable serve both directions: callbacks wait for room, the writer
 * waits for work. Closing, by finish or the destructor, lets the writer drain the queue before it
 * is joined, and finish reads the outputs only after that join.
 */
#include "tools/kivcam/FrameWriter.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <ostream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "host/nodes/ResultLog.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv::kivcam {

namespace {

// Frames queued for writing before the callback waits.
constexpr size_t kQueuedFrames = 8;

class OpenCvWriter : public FrameWriter {
public:
    OpenCvWriter(Options options, const std::vector<FrameLedger::Stream>& streams);
    ~OpenCvWriter() override;
    OpenCvWriter(const OpenCvWriter&) = delete;
    OpenCvWriter& operator=(const OpenCvWriter&) = delete;

    void onCompleted(const Buffer& buffer) override;
    bool finish(std::vector<std::pair<std::string, uint64_t>>& files, std::ostream& err) override;
    // Kept apart from the constructor, so the thread runs only once every member it uses has been
    // built.
    void start() {
        mThread = std::thread([this] { writerLoop(); });
    }

private:
    struct Frame {
        size_t stream = 0;
        int32_t frameId = 0;
        // An owned copy of the pixels, so that writing does not depend on the buffer's memory
        // after the callback has returned.
        std::vector<unsigned char> nv12;
    };
    struct Output {
        FrameLedger::Stream stream;
        std::string path;
        cv::VideoWriter video;
        uint64_t written = 0;
        // Once set it stays set: later frames of this output are dropped, and finish reports it.
        bool failed = false;
    };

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

}  // namespace

OpenCvWriter::OpenCvWriter(Options options, const std::vector<FrameLedger::Stream>& streams)
    : mOptions(std::move(options)) {
    for (const FrameLedger::Stream& stream : streams) {
        Output output;
        output.stream = stream;
        // With PNG output the path is a pattern, such as DIR/name_%05d.png, used for reporting;
        // write builds the real file names with the same numbering.
        output.path = mOptions.dir + "/" + stream.name + (mOptions.frames ? "_%05d.png" : ".mp4");
        mOutputs.push_back(std::move(output));
    }
}

std::unique_ptr<FrameWriter> FrameWriter::open(const Options& options,
                                               const std::vector<FrameLedger::Stream>& streams,
                                               std::ostream& err) {
    std::error_code error;
    // A directory that already exists is no error here, so repeated runs can use the same one.
    std::filesystem::create_directories(options.dir, error);
    if (error || !std::filesystem::is_directory(options.dir)) {
        err << "kivcam run: --output " << options.dir << ": cannot make the directory"
            << (error ? ": " + error.message() : std::string()) << "\n";
        return nullptr;
    }
    auto writer = std::make_unique<OpenCvWriter>(options, streams);
    writer->start();
    return writer;
}

// Also covers a writer that is dropped without finish. After finish the thread is no longer
// joinable, so the join is skipped; destroying a std::thread that is still joinable would end the
// program.
OpenCvWriter::~OpenCvWriter() {
    {
        MutexLock lock(mMutex);
        mClosing = true;
        mChanged.notify_all();
    }
    if (mThread.joinable()) {
        mThread.join();
    }
}

void OpenCvWriter::onCompleted(const Buffer& buffer) {
    const buffer_desc_t* desc = buffer.mDesc;
    if (desc == nullptr || desc->vaddr == nullptr || desc->frameType == 15) {
        return;
    }
    // The size of mOutputs stands for "no match". The stream descriptions read here are set in the
    // constructor and not changed afterwards, which is why this lookup takes no lock.
    size_t stream = mOutputs.size();
    for (size_t i = 0; i < mOutputs.size(); ++i) {
        if (mOutputs[i].stream.type == desc->streamType) {
            stream = i;
        }
    }
    const FrameLedger::Stream* info = stream < mOutputs.size() ? &mOutputs[stream].stream : nullptr;
    if (info == nullptr || desc->width != info->width || desc->height != info->height) {
        return;
    }
    // The NV12 size of the frame, 1382400 bytes for 1280x720. A buffer that states less is
    // skipped, since the copy below would read past its end.
    const size_t bytes =
        static_cast<size_t>(desc->width) * static_cast<size_t>(desc->height) * 3 / 2;
    if (desc->size < bytes) {
        return;
    }
    Frame frame;
    frame.stream = stream;
    frame.frameId = desc->frameId;
    frame.nv12.assign(desc->vaddr, desc->vaddr + bytes);
    // The lock is taken only after the pixels are copied, so several callbacks can copy at once
    // and the writer is not held up meanwhile.
    MutexLock lock(mMutex);
    mChanged.wait(lock,
                  [&]() KIV_REQUIRES(mMutex) { return mClosing || mQueue.size() < kQueuedFrames; });
    // Closing also wakes callbacks that wait for room; their frames are dropped, because the
    // writer may already have drained the queue and ended.
    if (mClosing) {
        return;
    }
    mQueue.push_back(std::move(frame));
    mChanged.notify_all();
}

void OpenCvWriter::writerLoop() {
    MutexLock lock(mMutex);
    for (;;) {
        mChanged.wait(lock, [&]() KIV_REQUIRES(mMutex) { return mClosing || !mQueue.empty(); });
        // The wait ends on an empty queue only when closing, so this is the exit, and frames
        // queued before closing are still written.
        if (mQueue.empty()) {
            return;
        }
        Frame frame = std::move(mQueue.front());
        mQueue.pop_front();
        // Wakes callbacks waiting for the freed place. Callbacks and writer share mChanged, so
        // waking just one waiter could pick one that cannot go on.
        mChanged.notify_all();
        // Unlocked while converting and encoding, so callbacks can go on filling the queue;
        // `frame` has been moved out and belongs to this thread alone.
        lock.unlock();
        write(frame);
        lock.lock();
    }
}

void OpenCvWriter::write(Frame& frame) {
    Output& output = mOutputs[frame.stream];
    if (output.failed) {
        return;
    }
    const int width = output.stream.width;
    const int height = output.stream.height;
    // Wraps the queued bytes without copying them: one row per luma line, then half as many rows
    // of interleaved chroma, so a 1280x720 frame is 1080 rows of 1280 bytes.
    cv::Mat planes(height * 3 / 2, width, CV_8UC1, frame.nv12.data());
    cv::Mat bgr;
    cv::cvtColor(planes, bgr, cv::COLOR_YUV2BGR_NV12);
    int facesWidth = 0;
    int facesHeight = 0;
    std::vector<host::FaceRect> faces;
    if (mOptions.drawResults &&
        host::facesOfFrame(frame.frameId, &facesWidth, &facesHeight, &faces)) {
        // Face rectangles are relative to the image size reported with them, so they are scaled to
        // this stream: a face found at x = 100 in a 640 wide image is drawn at x = 300 on a 1920
        // wide one. An unknown size leaves them unscaled. The line is 6 pixels thick at width 1920
        // and never thinner than 2.
        const double sx = facesWidth > 0 ? double(width) / facesWidth : 1;
        const double sy = facesHeight > 0 ? double(height) / facesHeight : 1;
        for (const host::FaceRect& f : faces) {
            cv::rectangle(
                bgr, cv::Rect(int(f.x * sx), int(f.y * sy), int(f.width * sx), int(f.height * sy)),
                cv::Scalar(0, 255, 0), std::max(2, width / 320));
        }
    }
    if (mOptions.frames) {
        char name[64];
        // Numbered by frames written to this output and not by frameId, so the files count up from
        // 00000 without gaps.
        snprintf(name, sizeof(name), "_%05llu.png",
                 static_cast<unsigned long long>(output.written));
        output.failed = !cv::imwrite(mOptions.dir + "/" + output.stream.name + name, bgr);
    } else {
        // The video file is opened with the first frame, so a stream that delivers none creates no
        // file. A rate of zero or less falls back to 30.
        if (!output.video.isOpened() &&
            !output.video.open(output.path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                               mOptions.fps > 0 ? mOptions.fps : 30, cv::Size(width, height))) {
            output.failed = true;
            return;
        }
        output.video.write(bgr);
    }
    if (!output.failed) {
        ++output.written;
    }
}

bool OpenCvWriter::finish(std::vector<std::pair<std::string, uint64_t>>& files, std::ostream& err) {
    {
        MutexLock lock(mMutex);
        mClosing = true;
        mChanged.notify_all();
    }
    // After the join no other thread changes mOutputs, so the loop below needs no lock.
    if (mThread.joinable()) {
        mThread.join();
    }
    bool ok = true;
    for (Output& output : mOutputs) {
        // Releasing the video completes the file on disk; it does nothing for an output that was
        // never opened.
        output.video.release();
        if (output.failed) {
            err << "kivcam run: --output: cannot write " << output.path << "\n";
            ok = false;
        }
        // An output that failed later on is still listed with the frames written before that,
        // while the result is false.
        if (output.written > 0) {
            files.emplace_back(output.path, output.written);
        }
    }
    return ok;
}

}  // namespace kiv::kivcam
