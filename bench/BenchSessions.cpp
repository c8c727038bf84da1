/*
 * Turns a Shape into a host configuration, opens a camera session on it and accounts for the
 * frames that go through. open() stores the configuration before it creates the session, then
 * installs the callback and starts it. send() numbers a frame and enqueues it; onCompleted(),
 * possibly on another thread, matches that number, hands the buffer back and wakes waitAll(). The
 * atomic counters mSent, mCompleted, mReturned and mStray link the two sides, and close() judges
 * the run by them. recordLatencies() belongs between waitAll() and the next send(), because its
 * vectors have no lock.
 */
#include "bench/BenchSessions.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "framework/BufferManager.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostUtils.h"
#include "session/CameraSession.h"

namespace kiv::bench {

namespace {

// Shared by the configured stream, the stream list given to createSession and the entry, so that
// all three name the same format.
constexpr int32_t kNv12 = 35;

// Node `id`, a passthrough that runs inline when asked; `camera` >= 0 makes it a root of that
// camera.
node_info_t passthrough(const std::string& id, int camera, bool runInline) {
    node_info_t node;
    node.type = "passthrough";
    node.id = id;
    if (camera >= 0) {
        node.params.children[id].intValue = camera;
    }
    if (runInline) {
        node.params.children["inline"].intValue = 1;
    }
    return node;
}

// The further pipelines of a shape with several: one inline root node each, on stream types
// that the frames never take.
void addIdlePipelines(const Shape& shape, host::HostConfig& config) {
    static const char* const kStreams[] = {"video_stream", "callback_stream", "capture_stream"};
    session_info_t& session = config.sessions.front();
    // p - 1 indexes kStreams, hence the limit of 3: pipelines = 4 adds bench1 to bench3, and
    // pipelines = 1 adds nothing.
    for (int p = 1; p < shape.pipelines && p <= 3; ++p) {
        pipeline_info_t pipeline;
        pipeline.name = "bench" + std::to_string(p);
        pipeline.id = "b" + std::to_string(p);
        pipeline.stream = kStreams[p - 1];
        const std::string id = "idle" + std::to_string(p);
        pipeline.nodes.push_back(passthrough(id, 0, true));
        pipeline.rootNodes.push_back(id);
        // One more stream per added pipeline, matching the number of streams open() passes to
        // createSession.
        session.streams.push_back(session.streams.front());
        session.pipelines.push_back(pipeline.name);
        config.pipelines.push_back(std::move(pipeline));
    }
}

host::HostConfig configFor(const Shape& shape) {
    host::HostConfig config;
    config.priority = "default";
    config.priorities.push_back(priority_info_t{"default"});

    session_info_t session;
    session.name = "bench";
    session.streams.push_back(stream_t{0, shape.width, shape.height, kNv12, 0});
    session.pipelines.push_back("bench");
    config.sessions.push_back(session);

    pipeline_info_t pipeline;
    pipeline.name = "bench";
    pipeline.id = "b0";
    pipeline.stream = shape.kind == Shape::Kind::Async ? "async_stream" : "preview_stream";
    const int count = shape.kind == Shape::Kind::Async ? 1 : shape.count;
    for (int i = 0; i < count; ++i) {
        // A chain has its root only at node 0, while with Roots node i is the root of camera i.
        // The other chain nodes get camera -1, which leaves the camera parameter out.
        const bool root = i == 0 || shape.kind == Shape::Kind::Roots;
        const std::string id =
            (shape.kind == Shape::Kind::Roots ? "root" : "node") + std::to_string(i);
        node_info_t node = passthrough(id, root ? i : -1, shape.inlineNodes);
        // For chain:3, node0 has only an output, node1 has both ends and node2 has only an input;
        // the links are node0 to node1 and node1 to node2.
        if (shape.kind == Shape::Kind::Chain && i > 0) {
            node.inputs.push_back("in");
            pipeline.links.push_back(
                link_info_t{"node" + std::to_string(i - 1), "out", node.id, "in"});
        }
        if (shape.kind == Shape::Kind::Chain && i + 1 < count) {
            node.outputs.push_back("out");
        }
        if (root) {
            pipeline.rootNodes.push_back(id);
        }
        pipeline.nodes.push_back(std::move(node));
    }
    config.pipelines.push_back(std::move(pipeline));
    // Runs last because it copies the session's first stream, and so that the shape's own pipeline
    // stays first.
    addIdlePipelines(shape, config);
    return config;
}

bool parseCount(const std::string& text, int* count) {
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    // Text with a tail such as "12x" leaves end short of the terminator and fails. An overflowing
    // number is clamped by strtol to a long far above 256 and fails too. With at most 256 cameras
    // the highest id is 255, which still fits the uint8_t that send() takes.
    if (text.empty() || *end != '\0' || value < 1 || value > 256) {
        return false;
    }
    *count = static_cast<int>(value);
    return true;
}

}  // namespace

// Builds the result in a local and moves it out only on success, so a rejected name leaves
// *scenario untouched.
bool parseScenario(const std::string& name, Scenario* scenario) {
    Scenario parsed;
    parsed.name = name;
    const size_t colon = name.find(':');
    // Without a colon this is the whole name and arg is empty, so a bare "chain" fails in
    // parseCount.
    const std::string kind = name.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : name.substr(colon + 1);
    int count = 1;
    if (name == "sync") {
        parsed.shape.kind = Shape::Kind::Chain;
    } else if (kind == "chain" && parseCount(arg, &count)) {
        parsed.shape.kind = Shape::Kind::Chain;
        parsed.shape.count = count;
    } else if (kind == "roots" && parseCount(arg, &count)) {
        parsed.shape.kind = Shape::Kind::Roots;
        parsed.shape.count = count;
        // roots:8 gives firstCamera 7 and keeps cameras at 1, so the frames all go to camera 7;
        // cameras:3 keeps firstCamera 0 and cycles through 0, 1, 2.
        parsed.firstCamera = count - 1;
    } else if (kind == "cameras" && parseCount(arg, &count)) {
        parsed.shape.kind = Shape::Kind::Roots;
        parsed.shape.count = count;
        parsed.cameras = count;
    } else if (name == "handoff") {
        parsed.shape.kind = Shape::Kind::Async;
        // A frame here is 32 * 32 * 3 / 2 = 1536 bytes against 3110400 for async1080p, with the
        // same pipeline shape.
        parsed.shape.width = 32;
        parsed.shape.height = 32;
    } else if (name == "async1080p") {
        parsed.shape.kind = Shape::Kind::Async;
        parsed.shape.width = 1920;
        parsed.shape.height = 1080;
    } else {
        return false;
    }
    *scenario = std::move(parsed);
    return true;
}

const char* scenarioUsage() {
    return "sync | chain:K | roots:R | cameras:C | handoff | async1080p";
}

std::unique_ptr<BenchSession> BenchSession::open(const Shape& shape, bool installHost) {
    if (installHost) {
        host::resetHost();
        host::setTracingEnabled(false);
        // The asynchronous stream stays open: the face-detection gate would otherwise close
        // after the first frame and hand every later one straight back.
        host::setProperty("persist.vendor.cam.kivbypass", "async_FaceDetect");
        host::setConfig(configFor(shape));
    }

    // The constructor is private, so make_unique cannot be used. On the early returns below, the
    // destructor runs close(), which copes with a null mSession.
    std::unique_ptr<BenchSession> bench(new BenchSession());
    bench->mOwnsHost = installHost;
    bench->mType = shape.kind == Shape::Kind::Async ? PIPE_TYPE_ASYNC : PIPE_TYPE_PREVIEW;
    // NV12 takes a full-size luma plane plus half as much chroma: 64 x 48 gives 4608 bytes. The
    // cast comes first so that the product is computed in size_t.
    bench->mImage.assign(static_cast<size_t>(shape.width) * shape.height * 3 / 2, 16);
    bench->mSession = CameraSession::createSession(
        std::vector<stream_t>(static_cast<size_t>(std::clamp(shape.pipelines, 1, 4)),
                              stream_t{0, shape.width, shape.height, kNv12, 0}),
        0);
    if (!bench->mSession) {
        fprintf(stderr, "bench: no session for the %ux%u shape\n", shape.width, shape.height);
        return nullptr;
    }
    // The callback keeps a raw pointer, which stays valid because the object lives on the heap,
    // cannot be copied, and stops its session in close() before it goes away.
    BenchSession* self = bench.get();
    bench->mSession->mCallback = [self](PipeLineType, Buffer* buffer, void* priv) {
        self->onCompleted(buffer, priv);
    };
    if (!bench->mSession->start()) {
        fprintf(stderr, "bench: the session did not start\n");
        bench->close();
        return nullptr;
    }

    GraphicBufferEntry& entry = bench->mEntry;
    entry.fd = 7;
    entry.size = static_cast<uint32_t>(bench->mImage.size());
    // Points into mImage, which must not be resized from here on; copies of the entry share the
    // same pixels.
    entry.vaddr = bench->mImage.data();
    entry.width = static_cast<int32_t>(shape.width);
    entry.height = static_cast<int32_t>(shape.height);
    entry.format = kNv12;
    entry.streamType = bench->mType;
    return bench;
}

BenchSession::~BenchSession() {
    close();
}

bool BenchSession::close() {
    if (mClosed) {
        return true;
    }
    mClosed = true;
    // Waits while the session still runs, since frames in flight need it to reach the callback.
    // Teardown goes ahead even if the wait fails.
    const bool allBack = waitAll();
    if (mSession) {
        mSession->stop();
        mSession.reset();
    }
    // The buffer manager and host are shared, so a session that did not install the host judges
    // only its own counters. The owner should therefore close last.
    if (!mOwnsHost) {
        return allBack && mStray.load() == 0;
    }
    const size_t outstanding = host::buffersOutstanding();
    host::resetHost();
    if (!allBack || outstanding != 0 || mStray.load() != 0) {
        fprintf(stderr,
                "bench: %llu frames sent, %llu completed (%llu stray), %llu dropped, %zu buffers "
                "outstanding\n",
                static_cast<unsigned long long>(mSent.load()),
                static_cast<unsigned long long>(mCompleted.load()),
                static_cast<unsigned long long>(mStray.load()),
                static_cast<unsigned long long>(dropped()), outstanding);
        return false;
    }
    return true;
}

int BenchSession::send(uint8_t camera) {
    return send(camera, mEntry);
}

int BenchSession::send(uint8_t camera, GraphicBufferEntry& entry) {
    // Ids start at 1, leaving 0 for a completion without an id. The atomic step gives concurrent
    // senders distinct ids, and counting before the enqueue means that a completion arriving at
    // once already finds its id within mSent.
    const int32_t frame = static_cast<int32_t>(mSent.fetch_add(1) + 1);
    entry.frameId = frame;
    entry.cameraId = camera;
    // A frame before the recorded range gives a negative difference, which becomes a huge size_t
    // and fails the bound check. With mFirstRecorded 257, frame 257 takes slot 0 and frame 256 is
    // skipped.
    const size_t slot = static_cast<size_t>(frame - mFirstRecorded);
    if (slot < mSentNs.size()) {
        mSentNs[slot] = nowNs();
    }
    return mSession->enqueueBuffer(mType, &entry, nullptr);
}

void BenchSession::onCompleted(Buffer* buffer, void* priv) {
    const int32_t frame = priv != nullptr ? *static_cast<int32_t*>(priv) : 0;
    const size_t slot = static_cast<size_t>(frame - mFirstRecorded);
    if (slot < mLatencyNs.size()) {
        mLatencyNs[slot] = nowNs() - mSentNs[slot];
    }
    if (frame <= 0 || static_cast<uint64_t>(frame) > mSent.load()) {
        mStray.fetch_add(1);
    }
    // Counted before the buffer goes back, so that an empty buffer manager means that every
    // completion has been counted.
    mCompleted.fetch_add(1);
    BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
    mReturned.fetch_add(1);
    if (mWaiting.load() != 0) {
        // Taking the mutex keeps the notification from falling between the waiter's check and its
        // sleep.
        std::lock_guard<std::mutex> lock(mMutex);
        mDone.notify_all();
    }
}

bool BenchSession::waitAll() {
    const bool async = mType == PIPE_TYPE_ASYNC;
    auto back = [this, async] {
        // A dropped copy never reaches the callback; it is back once the buffer manager holds
        // nothing of this session's (the HAL's buffers are returned inside enqueueBuffer).
        return mReturned.load() >= mSent.load() || (async && host::buffersOutstanding() == 0);
    };
    std::unique_lock<std::mutex> lock(mMutex);
    mWaiting.store(1);
    bool done = back();
    // Up to 10000 waits of 1 ms make the 10 s limit. The short steps matter because a dropped
    // frame signals nothing, so its return is only noticed by checking again.
    for (int waited = 0; !done && waited < 10000; ++waited) {
        done = mDone.wait_for(lock, std::chrono::milliseconds(1), back);
    }
    mWaiting.store(0);
    return done && mCompleted.load() <= mSent.load();
}

void BenchSession::recordLatencies(size_t frames) {
    mFirstRecorded = static_cast<int32_t>(mSent.load() + 1);
    // Zero marks a frame without a latency, such as a dropped one; the driver removes zeros before
    // it takes percentiles.
    mSentNs.assign(frames, 0);
    mLatencyNs.assign(frames, 0);
}

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepUntilNs(int64_t deadlineNs) {
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
    deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    // The deadline is absolute, so a retry after a signal does not lengthen the sleep, and a time
    // already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
    }
}

int64_t processCpuNs() {
    // The scheduler's own account of every thread of the process; getrusage's tick-sampled
    // figures overcharge threads that wake on timers.
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return static_cast<int64_t>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
}

}  // namespace kiv::bench
