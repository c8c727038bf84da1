// The host buffer manager: wraps caller memory without copying, hands out pooled buffers that own
// their memory, and accounts for every buffer of either kind.

#include "framework/BufferManager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/services/HostAccess.h"
#include "host/services/HostBuffers.h"
#include "host/services/OutstandingSet.h"
#include "runtime/KivLog.h"
#include "runtime/Mutex.h"
#include "runtime/SpareNodes.h"
#include "runtime/SpinLock.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

namespace {
// The tag of this part of the host framework's log lines.
constexpr const char kHostTag[] = "HostBufferManager";
}  // namespace

namespace {

// Free pooled buffers kept for reuse, at most this many and this many bytes in all; the oldest
// are freed when more come back.
constexpr size_t kPoolLimit = 32;
constexpr uint64_t kPoolByteLimit = 64ull << 20;
// Largest buffer getBuffer() makes (a 8192 x 8192 frame).
constexpr uint64_t kMaxBufferBytes = 8192ull * 8192ull * 3 / 2;

// Shards of the bookkeeping: more than the threads that feed sessions at once on a phone.
constexpr size_t kShards = 16;
// Addresses are taken in steps of this many bytes (about one buffer) when they are spread over
// the shards.
constexpr unsigned kShardShift = 8;
// Places in each shard's table of outstanding buffers: 2^kTableBits.
constexpr unsigned kTableBits = 6;

// A buffer with the manager's bookkeeping: the descriptor it points at, its usage, whether it wraps
// caller memory or owns pooled memory, and how many bytes that memory holds.
struct HostBuffer : Buffer {
    buffer_desc_t descStorage;
    buffer_usage_t usage = BUFFER_USAGE_NONE;
    bool imported = false;
    std::unique_ptr<unsigned char[]> storage;
    uint32_t capacity = 0;
};

// Returned buffers that made room among the spares or in the pool, collected under a shard's spin
// lock without allocating and destroyed when this goes, after the lock is let go.
class Evicted {
public:
    Evicted() = default;
    Evicted(const Evicted&) = delete;
    Evicted& operator=(const Evicted&) = delete;
    ~Evicted() {
        for (size_t i = 0; i < mCount; ++i) {
            delete mItems[i];
        }
    }
    // At most kCapacity per collection: a return evicts at most the whole pool, or one wrapper.
    void add(std::unique_ptr<HostBuffer> evicted) noexcept { mItems[mCount++] = evicted.release(); }

    static constexpr size_t kCapacity = kPoolLimit + 1;

private:
    // Only the first mCount are set.
    HostBuffer* mItems[kCapacity];
    size_t mCount = 0;
};

// Describes a pooled buffer as a fresh one; its descriptor states its capacity unless
// `sizeStated` is false (size 0, as a framework that does not say). Allocates and frees nothing
// (the info list keeps its storage).
void describeFresh(HostBuffer& made, buffer_usage_t usage, int width, int height,
                   bool sizeStated) noexcept {
    std::vector<kiv_info_t> infos = std::move(made.descStorage.infos);
    infos.clear();
    made.imported = false;
    made.mEntry = nullptr;
    made.usage = usage;
    made.descStorage = buffer_desc_t();
    made.descStorage.infos = std::move(infos);
    made.mDesc = &made.descStorage;
    made.descStorage.size = sizeStated ? made.capacity : 0;
    made.descStorage.vaddr = made.storage.get();
    made.descStorage.width = width;
    made.descStorage.height = height;
}

// One part of the manager's bookkeeping. A buffer belongs to the shard its address falls in
// (shardOf) for as long as it exists: its entry while it is outstanding, its place among the spare
// wrappers or the free pooled buffers while it is not. Each thread makes its buffers in a shard of
// its own (homeShard), so that threads that each feed their own sessions take different locks and
// write different cache lines on every frame.
struct alignas(64) BufferShard {
    BufferShard() {
        // Room for all they may hold, so that nothing grows under the spin lock.
        freePool.reserve(kPoolLimit + 1);
        spareWrappers.reserve();
    }

    // The frame path's lock, taken once per import, get and return: held for a table look-up, a
    // spare's or a free buffer's move and a few counts. Nothing is allocated, freed, logged or
    // called under it, and the overflow's mutex is never taken under it. The shard's users are
    // the feeding thread and the one that completes the frame, one at a time nearly always: a
    // spin lock costs 7.3 ns against std::mutex's 14.5 ns alone and 10.4 against 38.9 ns with two
    // threads at it (BM_Lock), and took the hand-off from 4,425 to 3,999 instructions and the
    // synchronous frame from 2,489 to 2,331 (scripts/bench.py --instructions). A thread of normal
    // priority waits at most 0.3-0.45 ms for one against threads of the lowest holding it in a
    // loop (BM_LockWorstWaitOfNormalPriority).
    SpinLock lock;
    // Outstanding buffers of both kinds, by address, owning them.
    OutstandingSet<Buffer, HostBuffer, kTableBits> outstanding KIV_GUARDED_BY(lock);
    // Outstanding buffers in the table and the overflow, of each kind.
    size_t importedOutstanding KIV_GUARDED_BY(lock) = 0;
    size_t pooledOutstanding KIV_GUARDED_BY(lock) = 0;
    // Reserved for kPoolLimit + 1: it never grows.
    std::vector<std::unique_ptr<HostBuffer>> freePool KIV_GUARDED_BY(lock);
    // Bytes held by freePool.
    uint64_t freeBytes KIV_GUARDED_BY(lock) = 0;
    host::BufferStats stats KIV_GUARDED_BY(lock);
    // Wrappers of caller memory kept for the next imports, at most this many, so that an import
    // and its return allocate nothing.
    static constexpr size_t kSpareLimit = 64;
    SpareNodes<std::unique_ptr<HostBuffer>, kSpareLimit> spareWrappers KIV_GUARDED_BY(lock);
    // Outstanding buffers whose place in the table was taken (rare: more than one outstanding
    // buffer on the same place), by address, owning them; under a mutex of their own, as filing
    // one may allocate. Never held together with `lock`.
    Mutex overflowMutex;
    std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> overflow KIV_GUARDED_BY(overflowMutex);

    // Takes a free buffer of exactly `bytes` (so that the descriptor's size is always the
    // frame's); null when none is free.
    std::unique_ptr<HostBuffer> takeFreeLocked(uint64_t bytes) KIV_REQUIRES(lock) {
        // The newest first: a stream's buffers come back and go out again in turn.
        for (size_t i = freePool.size(); i-- > 0;) {
            if (freePool[i]->capacity == bytes) {
                std::unique_ptr<HostBuffer> found = std::move(freePool[i]);
                freePool.erase(freePool.begin() + static_cast<std::ptrdiff_t>(i));
                freeBytes -= bytes;
                return found;
            }
        }
        return nullptr;
    }
    // Counts a buffer as outstanding and files it in the table; false, the buffer left in
    // `made`, when its place is taken: fileInOverflow() then, once the lock is let go.
    bool fileLocked(std::unique_ptr<HostBuffer>& made) KIV_REQUIRES(lock) {
        ++(made->imported ? importedOutstanding : pooledOutstanding);
        return outstanding.tryInsert(made);
    }
    // Out of memory, the buffer is not filed: it is no longer counted, and the caller's call
    // fails with the exception.
    void fileInOverflow(std::unique_ptr<HostBuffer> made) KIV_EXCLUDES(lock) {
        Buffer* raw = made.get();
        const bool imported = made->imported;
        try {
            MutexLock guard(overflowMutex);
            overflow.emplace(raw, std::move(made));
        } catch (...) {
            SpinLockGuard guard(lock);
            --(imported ? importedOutstanding : pooledOutstanding);
            throw;
        }
    }
    // The outstanding buffer `buffer` taken out of the overflow, or null; counted by the caller.
    std::unique_ptr<HostBuffer> takeFromOverflow(const Buffer* buffer) KIV_EXCLUDES(lock) {
        MutexLock guard(overflowMutex);
        const auto found = overflow.find(const_cast<Buffer*>(buffer));
        if (found == overflow.end()) {
            return nullptr;
        }
        std::unique_ptr<HostBuffer> taken = std::move(found->second);
        overflow.erase(found);
        return taken;
    }
    // Counts the return of a buffer taken out of the table or the overflow.
    void countReturnLocked(const HostBuffer& returned) KIV_REQUIRES(lock) {
        --(returned.imported ? importedOutstanding : pooledOutstanding);
        ++stats.returns;
    }

    // Keeps a returned buffer for reuse: a wrapper among the spares, pooled memory as free.
    // What does not fit goes to `evicted`.
    void keepReturnedLocked(std::unique_ptr<HostBuffer> returned, Evicted& evicted)
        KIV_REQUIRES(lock) {
        if (returned->imported) {
            if (!spareWrappers.keep(returned)) {
                evicted.add(std::move(returned));
            }
        } else {
            poolLocked(std::move(returned), evicted);
        }
    }

    // Files a returned pooled buffer as free; the oldest free buffers that no longer fit go to
    // `evicted`.
    void poolLocked(std::unique_ptr<HostBuffer> returned, Evicted& evicted) KIV_REQUIRES(lock) {
        freeBytes += returned->capacity;
        freePool.push_back(std::move(returned));
        while (freePool.size() > kPoolLimit || freeBytes > kPoolByteLimit) {
            freeBytes -= freePool.front()->capacity;
            evicted.add(std::move(freePool.front()));
            freePool.erase(freePool.begin());
        }
    }
};

size_t shardOf(const Buffer* buffer) {
    return (reinterpret_cast<uintptr_t>(buffer) >> kShardShift) % kShards;
}

// The shard in which the calling thread makes its buffers; threads take the shards in turn.
size_t homeShard() {
    static std::atomic<size_t> nextHome{0};
    thread_local const size_t home = nextHome.fetch_add(1, std::memory_order_relaxed) % kShards;
    return home;
}

// A new buffer whose address falls in shard `home`. Tried a few times (the allocator hands out
// neighbouring addresses, so a few tries reach every shard); any shard does after that. Only when
// no spare is left: a thread's buffers are reused once it has made them.
std::unique_ptr<HostBuffer> makeInShard(size_t home) {
    constexpr int kTries = 48;
    std::vector<std::unique_ptr<HostBuffer>> misses;
    for (int i = 0; i < kTries; ++i) {
        auto made = std::make_unique<HostBuffer>();
        if (shardOf(made.get()) == home) {
            return made;
        }
        misses.push_back(std::move(made));
    }
    return std::make_unique<HostBuffer>();
}

}  // namespace

// The largest imported frame of each width and height that held more than width x height x 3/2
// bytes (padded rows, stride, sizes rounded up), so that getBuffer() hands out buffers that such a
// frame can be copied into. Frames of their plain size, the common case, never take its lock.
class LargestImports {
public:
    // Notes an import of `entry`.
    void note(const GraphicBufferEntry& entry) {
        if (entry.size <= plainBytes(entry.width, entry.height)) {
            return;
        }
        const uint64_t key = sizeKey(entry.width, entry.height);
        MutexLock lock(mMutex);
        uint32_t& largest = mRecords[key];
        largest = std::max(largest, entry.size);
        mAny.store(true, std::memory_order_release);
    }
    // What a frame of this width and height has held at most; 0 when none was larger than its
    // plain size.
    uint32_t of(int width, int height) {
        if (!mAny.load(std::memory_order_acquire)) {
            return 0;
        }
        MutexLock lock(mMutex);
        const auto found = mRecords.find(sizeKey(width, height));
        return found == mRecords.end() ? 0 : found->second;
    }
    void clear() {
        std::map<uint64_t, uint32_t> records;
        MutexLock lock(mMutex);
        records.swap(mRecords);
        mAny.store(false, std::memory_order_release);
    }

private:
    static uint64_t plainBytes(int width, int height) {
        return width > 0 && height > 0
                   ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2
                   : 0;
    }
    static uint64_t sizeKey(int width, int height) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) |
               static_cast<uint32_t>(height);
    }

    Mutex mMutex;
    std::map<uint64_t, uint32_t> mRecords KIV_GUARDED_BY(mMutex);
    // Whether mRecords holds anything: without a record, a get costs no lock.
    std::atomic<bool> mAny{false};
};

struct BufferManager::Impl {
    std::array<BufferShard, kShards> shards;
    LargestImports largestImports;
    // The controls and the observer; read without a lock on the frame path.
    std::atomic<bool> getFails{false};
    std::atomic<uint32_t> forcedCapacity{0};
    std::atomic<bool> sizeUnstated{false};
    Mutex observerMutex;
    std::function<void(const host::BufferEvent&)> observer KIV_GUARDED_BY(observerMutex);
    // Whether `observer` is set: without one (the common case) an event costs no lock.
    std::atomic<bool> observed{false};

    BufferShard& shardFor(const Buffer* buffer) { return shards[shardOf(buffer)]; }

    void notify(const host::BufferEvent& event) {
        if (!observed.load(std::memory_order_acquire)) {
            return;
        }
        std::function<void(const host::BufferEvent&)> callback;
        {
            MutexLock lock(observerMutex);
            callback = observer;
        }
        if (callback) {
            callback(event);
        }
    }
};

namespace {

// Orders presence changes; getInstance reads the presence without it (it is called per frame).
Mutex gInstanceMutex;
// As on a device, there is no manager until the first createInstance().
std::atomic<host::BufferManagerPresence> gPresence{host::BufferManagerPresence::AbsentUntilCreate};

BufferManager& manager() {
    // Made once, on first use, and never destroyed: buffers may be returned until the process
    // ends.
    static BufferManager* const made =
        HostAccess::make<BufferManager>(std::make_unique<HostAccess::BufferManagerImpl>());
    return *made;
}

HostAccess::BufferManagerImpl& managerImpl() {
    return HostAccess::impl(manager());
}

}  // namespace

BufferManager::BufferManager(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
BufferManager::~BufferManager() = default;

BufferManager* BufferManager::createInstance() {
    BufferManager& made = manager();
    MutexLock lock(gInstanceMutex);
    if (gPresence.load() == host::BufferManagerPresence::Absent) {
        return nullptr;
    }
    gPresence.store(host::BufferManagerPresence::Present, std::memory_order_release);
    return &made;
}

BufferManager* BufferManager::getInstance() {
    BufferManager& made = manager();
    return gPresence.load(std::memory_order_acquire) == host::BufferManagerPresence::Present
               ? &made
               : nullptr;
}

namespace {

// Describes `entry` in a wrapper: only the fields a wrapped buffer is known by; the caller of
// importBuffer sets the rest, which start out empty.
void wrapEntry(HostBuffer& made, GraphicBufferEntry* entry) {
    made.mEntry = entry;
    made.mDesc = &made.descStorage;
    made.imported = true;
    made.usage = BUFFER_USAGE_STREAM;
    made.capacity = entry->size;
    buffer_desc_t& desc = made.descStorage;
    desc.fd = entry->fd;
    desc.graphicHandle = 0;
    desc.size = entry->size;
    desc.vaddr = entry->vaddr;
    desc.cameraId = entry->cameraId;
    desc.width = entry->width;
    desc.height = entry->height;
    desc.format = 0;
    desc.frameId = entry->frameId;
    desc.frameType = entry->frameType;
    desc.meta0 = desc.meta1 = desc.meta2 = desc.meta3 = 0;
    desc.infos.clear();
    desc.streamType = 0;
}

}  // namespace

int BufferManager::importBuffer(GraphicBufferEntry* entry, Buffer*& buffer) {
    buffer = nullptr;
    if (entry == nullptr) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "null entry");
        return -1;
    }
    Buffer* raw = nullptr;
    // A wrapper whose place in its shard's table was taken, and that shard.
    std::unique_ptr<HostBuffer> spilled;
    BufferShard* filedIn = &mImpl->shards[homeShard()];
    {
        // A wrapper kept from an earlier return makes an import allocation-free; the wrappers of
        // the calling thread's shard are filed in that shard.
        BufferShard& shard = *filedIn;
        SpinLockGuard lock(shard.lock);
        if (!shard.spareWrappers.empty()) {
            std::unique_ptr<HostBuffer> made = shard.spareWrappers.take();
            wrapEntry(*made, entry);
            raw = made.get();
            ++shard.stats.imports;
            if (!shard.fileLocked(made)) {
                spilled = std::move(made);
            }
        }
    }
    if (raw == nullptr) {
        std::unique_ptr<HostBuffer> made = makeInShard(homeShard());
        wrapEntry(*made, entry);
        raw = made.get();
        filedIn = &mImpl->shardFor(raw);
        SpinLockGuard lock(filedIn->lock);
        ++filedIn->stats.imports;
        if (!filedIn->fileLocked(made)) {
            spilled = std::move(made);
        }
    }
    if (spilled) {
        filedIn->fileInOverflow(std::move(spilled));
    }
    mImpl->largestImports.note(*entry);
    buffer = raw;
    mImpl->notify({host::BufferEvent::Kind::Imported, raw, true, entry->frameId, entry->streamType,
                   entry->cameraId});
    return 0;
}

uint64_t BufferManager::getGraphicBufferHandle(int size, int fd) {
    // A stable, non-zero handle per (fd, size).
    return (static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32) |
           static_cast<uint64_t>(static_cast<uint32_t>(size)) | (1ull << 63);
}

int BufferManager::getBuffer(buffer_usage_t usage, int width, int height, Buffer*& buffer,
                             bool /*flag*/) {
    buffer = nullptr;
    uint64_t bytes = 1;
    if (width > 0 && height > 0) {
        bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
        if (bytes == 0) {
            bytes = 1;
        }
    }
    // At least the largest frame of this size that was imported, which may be copied here.
    bytes = std::max<uint64_t>(bytes, mImpl->largestImports.of(width, height));
    const uint32_t forced = mImpl->forcedCapacity.load(std::memory_order_relaxed);
    const bool sizeStated = !mImpl->sizeUnstated.load(std::memory_order_relaxed);
    if (forced != 0) {
        bytes = forced;
    }
    BufferShard& home = mImpl->shards[homeShard()];
    const bool failed = mImpl->getFails.load(std::memory_order_relaxed) || bytes > kMaxBufferBytes;
    Buffer* raw = nullptr;
    // A buffer whose place in its shard's table was taken, and that shard.
    std::unique_ptr<HostBuffer> spilled;
    BufferShard* filedIn = &home;
    {
        SpinLockGuard lock(home.lock);
        if (failed) {
            ++home.stats.failedGets;
        } else if (std::unique_ptr<HostBuffer> found = home.takeFreeLocked(bytes)) {
            describeFresh(*found, usage, width, height, sizeStated);
            raw = found.get();
            ++home.stats.gets;
            if (!home.fileLocked(found)) {
                spilled = std::move(found);
            }
        }
    }
    if (failed) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "no buffer for %dx%d (%llu bytes)", width, height,
                static_cast<unsigned long long>(bytes));
        return -1;
    }
    if (raw == nullptr) {
        // None of that size is free: a new one, made outside the lock.
        std::unique_ptr<HostBuffer> made = makeInShard(homeShard());
        made->storage.reset(new unsigned char[bytes]());
        made->capacity = static_cast<uint32_t>(bytes);
        describeFresh(*made, usage, width, height, sizeStated);
        raw = made.get();
        filedIn = &mImpl->shardFor(raw);
        SpinLockGuard lock(filedIn->lock);
        ++filedIn->stats.gets;
        if (!filedIn->fileLocked(made)) {
            spilled = std::move(made);
        }
    }
    if (spilled) {
        filedIn->fileInOverflow(std::move(spilled));
    }
    buffer = raw;
    mImpl->notify({host::BufferEvent::Kind::Got, raw, false, 0, 0, 0});
    return 0;
}

int BufferManager::returnBuffer(Buffer* buffer, buffer_usage_t /*usage*/, bool /*flag*/) {
    // Declared first, so that what it holds is destroyed after every lock is let go.
    Evicted evicted;
    BufferShard& shard = mImpl->shardFor(buffer);
    const bool observed = mImpl->observed.load(std::memory_order_acquire);
    std::unique_ptr<HostBuffer> taken;
    {
        SpinLockGuard lock(shard.lock);
        taken = shard.outstanding.take(buffer);
        if (taken) {
            shard.countReturnLocked(*taken);
            if (!observed) {
                // Nobody hears of the return: the wrapper can be reused, or the buffer handed
                // out again, at once.
                shard.keepReturnedLocked(std::move(taken), evicted);
                return 0;
            }
        }
    }
    if (!taken) {
        taken = shard.takeFromOverflow(buffer);
        SpinLockGuard lock(shard.lock);
        if (taken) {
            shard.countReturnLocked(*taken);
        } else {
            ++shard.stats.refusedReturns;
        }
    }
    if (!taken) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "buffer %p is unknown or already returned",
                static_cast<void*>(buffer));
        return -1;
    }
    if (observed) {
        // The observer hears of the return while the buffer is neither outstanding nor free, so
        // that no import or get can hand the same address out before the event has been seen.
        mImpl->notify({host::BufferEvent::Kind::Returned, buffer, taken->imported,
                       taken->mDesc->frameId, taken->mDesc->streamType, taken->mDesc->cameraId});
    }
    SpinLockGuard lock(shard.lock);
    shard.keepReturnedLocked(std::move(taken), evicted);
    return 0;
}

}  // namespace kiv

namespace kiv::host {

void setBufferManagerPresence(BufferManagerPresence presence) {
    manager();
    MutexLock lock(gInstanceMutex);
    gPresence.store(presence, std::memory_order_release);
}

void setGetBufferFails(bool fails) {
    managerImpl().getFails.store(fails);
}

void setForcedBufferCapacity(uint32_t bytes) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    impl.forcedCapacity.store(bytes);
    // A stated capacity, however small, is what the copy is checked against.
    if (bytes != 0) {
        impl.sizeUnstated.store(false);
    }
}

void setGotBufferSizeUnstated(bool unstated) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    impl.sizeUnstated.store(unstated);
    // A buffer whose size is not stated must hold the frame, or the framework breaks its word.
    if (unstated) {
        impl.forcedCapacity.store(0);
    }
}

BufferStats bufferStats() {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    BufferStats stats;
    for (BufferShard& shard : impl.shards) {
        SpinLockGuard lock(shard.lock);
        stats.importedOutstanding += shard.importedOutstanding;
        stats.pooledOutstanding += shard.pooledOutstanding;
        stats.imports += shard.stats.imports;
        stats.gets += shard.stats.gets;
        stats.returns += shard.stats.returns;
        stats.refusedReturns += shard.stats.refusedReturns;
        stats.failedGets += shard.stats.failedGets;
    }
    return stats;
}

size_t buffersOutstanding() {
    const BufferStats stats = bufferStats();
    return stats.importedOutstanding + stats.pooledOutstanding;
}

void setBufferObserver(std::function<void(const BufferEvent&)> observer) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    MutexLock lock(impl.observerMutex);
    impl.observed.store(static_cast<bool>(observer), std::memory_order_release);
    impl.observer = std::move(observer);
}

void resetBufferManager() {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::function<void(const BufferEvent&)> observer;
    for (BufferShard& shard : impl.shards) {
        // Freed when they go, after the locks; the shard gets a pool reserved as its own was.
        std::array<std::unique_ptr<HostBuffer>, decltype(shard.outstanding)::kSlots> table;
        std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> overflow;
        std::vector<std::unique_ptr<HostBuffer>> freePool;
        freePool.reserve(kPoolLimit + 1);
        {
            MutexLock lock(shard.overflowMutex);
            overflow.swap(shard.overflow);
        }
        SpinLockGuard lock(shard.lock);
        shard.outstanding.takeAll(table);
        shard.importedOutstanding = 0;
        shard.pooledOutstanding = 0;
        freePool.swap(shard.freePool);
        shard.freeBytes = 0;
        shard.stats = BufferStats();
    }
    {
        MutexLock lock(impl.observerMutex);
        observer.swap(impl.observer);
        impl.observed.store(false, std::memory_order_release);
    }
    impl.largestImports.clear();
    impl.getFails.store(false);
    impl.forcedCapacity.store(0);
    impl.sizeUnstated.store(false);
    MutexLock lock(gInstanceMutex);
    gPresence.store(BufferManagerPresence::AbsentUntilCreate, std::memory_order_release);
}

bool isImportedBuffer(const Buffer* buffer) {
    BufferShard& shard = managerImpl().shardFor(buffer);
    {
        SpinLockGuard lock(shard.lock);
        if (const HostBuffer* found = shard.outstanding.find(buffer)) {
            return found->imported;
        }
    }
    MutexLock lock(shard.overflowMutex);
    const auto found = shard.overflow.find(const_cast<Buffer*>(buffer));
    return found != shard.overflow.end() && found->second->imported;
}

}  // namespace kiv::host
