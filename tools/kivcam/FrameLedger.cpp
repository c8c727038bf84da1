#include "tools/kivcam/FrameLedger.h"

#include <algorithm>

#include "framework/BufferManager.h"

namespace kiv::kivcam {

namespace {

// Set while this thread hands a completed buffer back itself, so that the observer does not
// take the return for one the library made.
thread_local bool tOwnReturn = false;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A buffer of the HAL side: the entry and the synthetic image memory it points at.
struct FrameLedger::Slot {
    GraphicBufferEntry entry;
    std::unique_ptr<unsigned char[]> memory;
    // The frame that holds it, or 0 when it is free.
    int32_t frameId = 0;
};

struct FrameLedger::Frame {
    size_t stream = 0;
    int index = 0;
    uint8_t camera = 0;
    int cameraIndex = 0;
    bool cancelled = false;
    Slot* slot = nullptr;
    int64_t enqueuedNs = 0;
    int64_t completedNs = 0;
    bool enqueueReturned = false;
    int result = 0;
    // The library made an asynchronous copy of the frame.
    bool copied = false;
    // The imported buffer, or the copy, went back to the buffer manager without a completion.
    bool incomingReturned = false;
    bool copyReturned = false;
    int completions = 0;
    bool settled = false;
    // Not settled when the books were closed: lost, whatever became of it later.
    bool late = false;
};

FrameLedger::FrameLedger(std::vector<Stream> streams, std::chrono::milliseconds bufferWait,
                         size_t buffersPerStream)
    : mStreams(std::move(streams)),
      mBufferWait(bufferWait),
      mBuffersPerStream(std::max<size_t>(buffersPerStream, 1)),
      mSlots(mStreams.size()),
      mBegun(mStreams.size(), 0) {}

void FrameLedger::setAbort(std::function<bool()> abort) {
    mAbort = std::move(abort);
}

bool FrameLedger::waitLocked(kiv::MutexLock& lock, std::chrono::milliseconds timeout,
                             const std::function<bool()>& done) {
    // Without an abort function one wait does; with one, the wait is cut into slices so that an
    // abort is seen soon.
    constexpr std::chrono::milliseconds kSlice(20);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || (mAbort && mAbort())) {
            return false;
        }
        const auto wait =
            mAbort ? std::min<std::chrono::steady_clock::duration>(left, kSlice) : left;
        mChanged.wait_for(lock, wait);
    }
}

FrameLedger::~FrameLedger() = default;

FrameLedger::Slot* FrameLedger::makeSlotLocked(size_t stream) {
    std::vector<std::unique_ptr<Slot>>& slots = mSlots[stream];
    const Stream& info = mStreams[stream];
    auto made = std::make_unique<Slot>();
    const size_t bytes = static_cast<size_t>(info.width) * static_cast<size_t>(info.height) * 3 / 2;
    made->memory.reset(new unsigned char[std::max<size_t>(bytes, 1)]);
    // A luma ramp and neutral chroma, so that nodes that look at the image see a picture.
    const size_t width = static_cast<size_t>(std::max(info.width, 1));
    const size_t luma = std::min(bytes, width * static_cast<size_t>(std::max(info.height, 0)));
    for (size_t x = 0; x < width && x < luma; ++x) {
        made->memory[x] = static_cast<unsigned char>(x * 255 / width);
    }
    for (size_t row = width; row < luma; row += width) {
        std::copy(made->memory.get(), made->memory.get() + std::min(width, luma - row),
                  made->memory.get() + row);
    }
    std::fill(made->memory.get() + luma, made->memory.get() + bytes, 128);
    made->entry.fd = 100 + static_cast<int32_t>(stream * 64 + slots.size());
    made->entry.size = static_cast<uint32_t>(bytes);
    made->entry.vaddr = made->memory.get();
    made->entry.width = info.width;
    made->entry.height = info.height;
    made->entry.format = info.format;
    made->entry.streamType = info.type;
    slots.push_back(std::move(made));
    return slots.back().get();
}

GraphicBufferEntry* FrameLedger::beginFrame(size_t stream, uint8_t cameraId, bool cancelled) {
    kiv::MutexLock lock(mMutex);
    std::vector<std::unique_ptr<Slot>>& slots = mSlots[stream];
    auto freeSlot = [&slots]() -> Slot* {
        for (auto& slot : slots) {
            if (slot->frameId == 0) {
                return slot.get();
            }
        }
        return nullptr;
    };
    Slot* slot = freeSlot();
    if (slot == nullptr && slots.size() >= mBuffersPerStream) {
        // Like a HAL with a fixed set of buffers: wait for one to come back. A buffer that never
        // comes back must not stall the run, so after a while a new one is made anyway.
        waitLocked(lock, mBufferWait, [&] { return (slot = freeSlot()) != nullptr; });
    }
    if (slot == nullptr) {
        slot = makeSlotLocked(stream);
    }
    const int32_t frameId = mNextFrameId++;
    slot->frameId = frameId;
    slot->entry.cameraId = cameraId;
    slot->entry.frameId = frameId;
    slot->entry.frameType = cancelled ? 15 : 0;
    // The frame number in the first luma bytes, as a sensor's embedded line would carry it.
    for (size_t i = 0; i < sizeof(frameId) && i < slot->entry.size; ++i) {
        slot->memory[i] = static_cast<unsigned char>(static_cast<uint32_t>(frameId) >> (8 * i));
    }

    Frame frame;
    frame.stream = stream;
    frame.index = mBegun[stream]++;
    frame.camera = cameraId;
    frame.cameraIndex = mBegunByCamera[{stream, cameraId}]++;
    frame.cancelled = cancelled;
    frame.slot = slot;
    frame.enqueuedNs = nowNs();
    mFrames.emplace(frameId, frame);
    ++mUnsettled;
    mPeakUnsettled = std::max(mPeakUnsettled, mUnsettled);
    mFeeding = frameId;
    mFeeder = std::this_thread::get_id();
    return &slot->entry;
}

void FrameLedger::restampFrame() {
    kiv::MutexLock lock(mMutex);
    auto it = mFrames.find(mFeeding);
    if (it != mFrames.end()) {
        it->second.enqueuedNs = nowNs();
    }
}

std::map<int32_t, FrameLedger::FrameRef> FrameLedger::frameRefs() const {
    kiv::MutexLock lock(mMutex);
    std::map<int32_t, FrameRef> refs;
    for (const auto& [id, frame] : mFrames) {
        refs[id] =
            FrameRef{frame.stream, frame.index, frame.enqueuedNs, frame.camera, frame.cameraIndex};
    }
    return refs;
}

void FrameLedger::endFrame(int result) {
    kiv::MutexLock lock(mMutex);
    auto it = mFrames.find(mFeeding);
    mFeeding = 0;
    if (it == mFrames.end()) {
        return;
    }
    Frame& frame = it->second;
    frame.enqueueReturned = true;
    frame.result = result;
    // A refused frame whose buffer the library kept keeps its memory: nothing may write to
    // memory that the buffer manager may still hand out.
    updateLocked(frame);
}

void FrameLedger::onCompleted(PipeLineType /*type*/, Buffer* buffer, void* priv) {
    const int32_t reported = priv != nullptr ? *static_cast<int32_t*>(priv) : 0;
    int32_t frameId = 0;
    // Read now: once handed back, the buffer may be freed.
    const bool imported = buffer != nullptr && buffer->mEntry != nullptr;
    {
        kiv::MutexLock lock(mMutex);
        if (imported) {
            // An imported buffer: its entry is one of ours.
            for (const auto& slots : mSlots) {
                for (const auto& slot : slots) {
                    if (&slot->entry == buffer->mEntry) {
                        frameId = slot->frameId;
                    }
                }
            }
        } else if (buffer != nullptr) {
            auto copy = mCopies.find(buffer);
            if (copy != mCopies.end()) {
                frameId = copy->second;
                mCopies.erase(copy);
            }
        }
        if (frameId == 0) {
            frameId = reported;
        }
        auto it = mFrames.find(frameId);
        if (it == mFrames.end()) {
            ++mWrongFrameIds;
        } else {
            Frame& frame = it->second;
            if (reported != frameId) {
                ++mWrongFrameIds;
            }
            if (++frame.completions > 1) {
                ++mDuplicates;
            } else {
                frame.completedNs = nowNs();
                ++mCompleted;
            }
        }
    }
    if (buffer != nullptr) {
        BufferManager* manager = BufferManager::getInstance();
        if (manager != nullptr) {
            tOwnReturn = true;
            manager->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
            tOwnReturn = false;
        }
    }
    kiv::MutexLock lock(mMutex);
    auto it = mFrames.find(frameId);
    if (it != mFrames.end()) {
        if (imported) {
            releaseSlotLocked(it->second);
        }
        updateLocked(it->second);
    }
}

void FrameLedger::onBufferEvent(const host::BufferEvent& event) {
    if (tOwnReturn || event.kind == host::BufferEvent::Kind::Imported) {
        return;
    }
    kiv::MutexLock lock(mMutex);
    if (event.kind == host::BufferEvent::Kind::Got) {
        // The only buffers the library asks for are the copies of asynchronous frames, made
        // inside enqueueBuffer on the feeding thread.
        if (mFeeding != 0 && std::this_thread::get_id() == mFeeder) {
            mCopies[event.buffer] = mFeeding;
            mFrames[mFeeding].copied = true;
        }
        return;
    }
    if (event.imported) {
        auto it = mFrames.find(event.frameId);
        if (it == mFrames.end() || it->second.slot == nullptr) {
            return;
        }
        Frame& frame = it->second;
        frame.incomingReturned = true;
        // The library is done with the entry's memory.
        releaseSlotLocked(frame);
        updateLocked(frame);
        return;
    }
    // A copy handed back without completing. The address may already belong to a newer copy, so
    // it only counts when the frame id matches too.
    auto copy = mCopies.find(event.buffer);
    if (copy == mCopies.end() || copy->second != event.frameId) {
        return;
    }
    auto it = mFrames.find(copy->second);
    mCopies.erase(copy);
    if (it != mFrames.end()) {
        it->second.copyReturned = true;
        updateLocked(it->second);
    }
}

void FrameLedger::releaseSlotLocked(Frame& frame) {
    if (frame.slot != nullptr) {
        frame.slot->frameId = 0;
        frame.slot = nullptr;
        mChanged.notify_all();
    }
}

bool FrameLedger::settledLocked(const Frame& frame) const {
    if (frame.completions > 0 || frame.copyReturned) {
        return true;
    }
    if (!frame.enqueueReturned) {
        return false;
    }
    if (frame.result != 0) {
        return true;
    }
    // Returned to the manager without a copy: gated (asynchronous) or dropped.
    return frame.incomingReturned && !frame.copied;
}

void FrameLedger::updateLocked(Frame& frame) {
    if (!frame.settled && settledLocked(frame)) {
        frame.settled = true;
        --mUnsettled;
        mChanged.notify_all();
    }
}

bool FrameLedger::waitSettled(std::chrono::milliseconds timeout) {
    kiv::MutexLock lock(mMutex);
    return waitLocked(lock, timeout, [this]() KIV_REQUIRES(mMutex) { return mUnsettled == 0; });
}

size_t FrameLedger::peakUnsettled() const {
    kiv::MutexLock lock(mMutex);
    return mPeakUnsettled;
}

size_t FrameLedger::closeBooks() {
    kiv::MutexLock lock(mMutex);
    size_t late = 0;
    for (auto& [id, frame] : mFrames) {
        if (!frame.settled && !frame.late) {
            frame.late = true;
            ++late;
        }
    }
    return late;
}

size_t FrameLedger::unsettled() const {
    kiv::MutexLock lock(mMutex);
    return mUnsettled;
}

uint64_t FrameLedger::completedCount() const {
    kiv::MutexLock lock(mMutex);
    return mCompleted;
}

void FrameLedger::summarize(RunSummary& summary) const {
    kiv::MutexLock lock(mMutex);
    summary.streams.clear();
    std::vector<std::vector<double>> latencies(mStreams.size());
    std::vector<int64_t> first(mStreams.size(), 0);
    std::vector<int64_t> last(mStreams.size(), 0);
    for (const Stream& stream : mStreams) {
        StreamSummary s;
        s.type = stream.type;
        s.name = stream.name;
        summary.streams.push_back(s);
    }
    for (const auto& [id, frame] : mFrames) {
        StreamSummary& s = summary.streams[frame.stream];
        ++s.enqueued;
        if (first[frame.stream] == 0 || frame.enqueuedNs < first[frame.stream]) {
            first[frame.stream] = frame.enqueuedNs;
        }
        // A late frame is lost whatever came back afterwards, so it is tested first.
        if (frame.late) {  // NOLINT(bugprone-branch-clone)
            ++s.lost;
        } else if (frame.completions > 0) {
            ++s.completed;
            s.cancelled += frame.cancelled ? 1 : 0;
            latencies[frame.stream].push_back(
                static_cast<double>(frame.completedNs - frame.enqueuedNs) / 1000.0);
            last[frame.stream] = std::max(last[frame.stream], frame.completedNs);
        } else if (frame.enqueueReturned && frame.result != 0) {
            ++s.refused;
        } else if (frame.incomingReturned && !frame.copied &&
                   mStreams[frame.stream].type == PIPE_TYPE_ASYNC) {
            ++s.gated;
        } else if (frame.copyReturned || (frame.incomingReturned && !frame.copied)) {
            ++s.dropped;
        } else {
            ++s.lost;
        }
    }
    StreamSummary total;
    total.name = "total";
    std::vector<double> all;
    int64_t firstAll = 0;
    int64_t lastAll = 0;
    for (size_t i = 0; i < summary.streams.size(); ++i) {
        StreamSummary& s = summary.streams[i];
        s.latency = latencyOf(latencies[i]);
        if (s.completed > 0 && last[i] > first[i]) {
            s.fps =
                static_cast<double>(s.completed) * 1e9 / static_cast<double>(last[i] - first[i]);
        }
        total.enqueued += s.enqueued;
        total.completed += s.completed;
        total.cancelled += s.cancelled;
        total.gated += s.gated;
        total.refused += s.refused;
        total.dropped += s.dropped;
        total.lost += s.lost;
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        if (first[i] != 0 && (firstAll == 0 || first[i] < firstAll)) {
            firstAll = first[i];
        }
        lastAll = std::max(lastAll, last[i]);
    }
    total.latency = latencyOf(all);
    if (total.completed > 0 && lastAll > firstAll) {
        total.fps =
            static_cast<double>(total.completed) * 1e9 / static_cast<double>(lastAll - firstAll);
    }
    summary.total = total;
    summary.duplicateCompletions = mDuplicates;
    summary.wrongFrameIds = mWrongFrameIds;
}

}  // namespace kiv::kivcam
