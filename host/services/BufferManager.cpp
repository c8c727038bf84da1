// The host buffer manager: wraps caller memory without copying, hands out pooled buffers that own
// their memory, and accounts for every buffer of either kind.

#include "framework/BufferManager.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/services/HostAccess.h"
#include "host/services/HostBuffers.h"
#include "runtime/KivLog.h"
#include "runtime/Mutex.h"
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

// A buffer with the manager's bookkeeping: the descriptor it points at, its usage, whether it wraps
// caller memory or owns pooled memory, and how many bytes that memory holds.
struct HostBuffer : Buffer {
    buffer_desc_t descStorage;
    buffer_usage_t usage = BUFFER_USAGE_NONE;
    bool imported = false;
    std::unique_ptr<unsigned char[]> storage;
    uint32_t capacity = 0;
};

}  // namespace

struct BufferManager::Impl {
    // Held for a lookup or two per call, on every frame.
    mutable SpinLock mutex;
    // Outstanding buffers of both kinds, by address, owning them; how many of them wrap caller
    // memory.
    std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> outstanding KIV_GUARDED_BY(mutex);
    size_t importedOutstanding KIV_GUARDED_BY(mutex) = 0;
    std::vector<std::unique_ptr<HostBuffer>> freePool KIV_GUARDED_BY(mutex);
    // Bytes held by freePool.
    uint64_t freeBytes KIV_GUARDED_BY(mutex) = 0;
    host::BufferStats stats KIV_GUARDED_BY(mutex);
    bool getFails KIV_GUARDED_BY(mutex) = false;
    uint32_t forcedCapacity KIV_GUARDED_BY(mutex) = 0;
    bool sizeUnstated KIV_GUARDED_BY(mutex) = false;
    std::function<void(const host::BufferEvent&)> observer KIV_GUARDED_BY(mutex);
    // Whether `observer` is set: without one (the common case) an event costs no lock.
    std::atomic<bool> observed{false};
    // Wrappers of caller memory and map nodes of `outstanding` kept for the next imports and
    // gets, so that an import or a get and its return allocate nothing.
    std::vector<std::unique_ptr<HostBuffer>> spareWrappers KIV_GUARDED_BY(mutex);
    std::vector<std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>>::node_type> spareNodes
        KIV_GUARDED_BY(mutex);
    // The largest imported frame of each width and height that held more than width x height x
    // 3/2 bytes (padded rows, stride, sizes rounded up), so that getBuffer() hands out buffers
    // that such a frame can be copied into. A map, so that a record made outside the lock is
    // filed under it without allocating.
    using SizeRecords = std::map<uint64_t, uint32_t>;
    SizeRecords largestImports KIV_GUARDED_BY(mutex);

    static uint64_t sizeKey(int width, int height) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) |
               static_cast<uint32_t>(height);
    }
    // Raises the record of `key` to `bytes`; false when there is no record of it yet.
    bool raiseLocked(uint64_t key, uint32_t bytes) KIV_REQUIRES(mutex) {
        auto found = largestImports.find(key);
        if (found == largestImports.end()) {
            return false;
        }
        found->second = std::max(found->second, bytes);
        return true;
    }
    // What a frame of this width and height has held at most; 0 when none was larger than its
    // plain size.
    uint32_t largestImportLocked(int width, int height) const KIV_REQUIRES(mutex) {
        auto found = largestImports.find(sizeKey(width, height));
        return found == largestImports.end() ? 0 : found->second;
    }
    // Notes an import of `entry`: only a frame larger than its plain size needs a record.
    void noteImport(const GraphicBufferEntry& entry) {
        const uint64_t plain =
            entry.width > 0 && entry.height > 0
                ? static_cast<uint64_t>(entry.width) * static_cast<uint64_t>(entry.height) * 3 / 2
                : 0;
        if (entry.size <= plain) {
            return;
        }
        const uint64_t key = sizeKey(entry.width, entry.height);
        {
            SpinLockGuard lock(mutex);
            if (raiseLocked(key, entry.size)) {
                return;
            }
        }
        // The first of its size: the record is made here and filed under the lock.
        SizeRecords made;
        made.emplace(key, entry.size);
        SpinLockGuard lock(mutex);
        if (!raiseLocked(key, entry.size)) {
            largestImports.insert(made.extract(made.begin()));
        }
    }

    void notify(const host::BufferEvent& event) {
        if (!observed.load(std::memory_order_acquire)) {
            return;
        }
        std::function<void(const host::BufferEvent&)> callback;
        {
            SpinLockGuard lock(mutex);
            callback = observer;
        }
        if (callback) {
            callback(event);
        }
    }

    // Takes a free buffer of exactly `bytes` (so that the descriptor's size is always the
    // frame's) and hands it out; null when none is free.
    Buffer* reuseLocked(uint64_t bytes, buffer_usage_t usage, int width, int height)
        KIV_REQUIRES(mutex) {
        // The newest first: a stream's buffers come back and go out again in turn.
        for (size_t i = freePool.size(); i-- > 0;) {
            if (freePool[i]->capacity == bytes) {
                std::unique_ptr<HostBuffer> found = std::move(freePool[i]);
                freePool.erase(freePool.begin() + static_cast<std::ptrdiff_t>(i));
                freeBytes -= bytes;
                return handOutLocked(std::move(found), usage, width, height);
            }
        }
        return nullptr;
    }
    // Describes a pooled buffer as a fresh one and files it as outstanding.
    Buffer* handOutLocked(std::unique_ptr<HostBuffer> made, buffer_usage_t usage, int width,
                          int height) KIV_REQUIRES(mutex) {
        made->imported = false;
        made->mEntry = nullptr;
        made->usage = usage;
        made->descStorage = buffer_desc_t();
        made->mDesc = &made->descStorage;
        made->descStorage.size = sizeUnstated ? 0 : made->capacity;
        made->descStorage.vaddr = made->storage.get();
        made->descStorage.width = width;
        made->descStorage.height = height;
        Buffer* raw = made.get();
        if (!spareNodes.empty()) {
            auto node = std::move(spareNodes.back());
            spareNodes.pop_back();
            node.key() = raw;
            node.mapped() = std::move(made);
            outstanding.insert(std::move(node));
        } else {
            outstanding.emplace(raw, std::move(made));
        }
        ++stats.gets;
        return raw;
    }

    // Keeps a returned wrapper and its map node for reuse; the caller holds `mutex`.
    void keepSpare(std::unique_ptr<HostBuffer> wrapper) KIV_REQUIRES(mutex) {
        if (spareWrappers.size() < kSpareLimit) {
            spareWrappers.push_back(std::move(wrapper));
        }
    }
    static constexpr size_t kSpareLimit = 64;

    // Keeps a returned buffer for reuse: a wrapper among the spares, pooled memory as free.
    void keepReturnedLocked(std::unique_ptr<HostBuffer> returned,
                            std::vector<std::unique_ptr<HostBuffer>>& evicted) KIV_REQUIRES(mutex) {
        if (returned->imported) {
            keepSpare(std::move(returned));
        } else {
            poolLocked(std::move(returned), evicted);
        }
    }

    // Files a returned pooled buffer as free; the oldest free buffers that no longer fit go to
    // `evicted`, for the caller to destroy outside the lock.
    void poolLocked(std::unique_ptr<HostBuffer> returned,
                    std::vector<std::unique_ptr<HostBuffer>>& evicted) KIV_REQUIRES(mutex) {
        freeBytes += returned->capacity;
        freePool.push_back(std::move(returned));
        while (freePool.size() > kPoolLimit || freeBytes > kPoolByteLimit) {
            freeBytes -= freePool.front()->capacity;
            evicted.push_back(std::move(freePool.front()));
            freePool.erase(freePool.begin());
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
    {
        // A wrapper and a map node kept from earlier returns make an import allocation-free.
        SpinLockGuard lock(mImpl->mutex);
        if (!mImpl->spareWrappers.empty() && !mImpl->spareNodes.empty()) {
            auto node = std::move(mImpl->spareNodes.back());
            mImpl->spareNodes.pop_back();
            node.mapped() = std::move(mImpl->spareWrappers.back());
            mImpl->spareWrappers.pop_back();
            wrapEntry(*node.mapped(), entry);
            raw = node.mapped().get();
            node.key() = raw;
            mImpl->outstanding.insert(std::move(node));
            ++mImpl->importedOutstanding;
            ++mImpl->stats.imports;
        }
    }
    if (raw == nullptr) {
        auto made = std::make_unique<HostBuffer>();
        wrapEntry(*made, entry);
        raw = made.get();
        SpinLockGuard lock(mImpl->mutex);
        mImpl->outstanding.emplace(raw, std::move(made));
        ++mImpl->importedOutstanding;
        ++mImpl->stats.imports;
    }
    mImpl->noteImport(*entry);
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
    Buffer* raw = nullptr;
    bool failed = false;
    {
        SpinLockGuard lock(mImpl->mutex);
        // At least the largest frame of this size that was imported, which may be copied here.
        bytes = std::max<uint64_t>(bytes, mImpl->largestImportLocked(width, height));
        if (mImpl->forcedCapacity != 0) {
            bytes = mImpl->forcedCapacity;
        }
        failed = mImpl->getFails || bytes > kMaxBufferBytes;
        if (failed) {
            ++mImpl->stats.failedGets;
        } else {
            raw = mImpl->reuseLocked(bytes, usage, width, height);
        }
    }
    if (failed) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "no buffer for %dx%d (%llu bytes)", width, height,
                static_cast<unsigned long long>(bytes));
        return -1;
    }
    if (raw == nullptr) {
        // None of that size is free: a new one, made outside the lock.
        auto made = std::make_unique<HostBuffer>();
        made->storage.reset(new unsigned char[bytes]());
        made->capacity = static_cast<uint32_t>(bytes);
        SpinLockGuard lock(mImpl->mutex);
        raw = mImpl->handOutLocked(std::move(made), usage, width, height);
    }
    buffer = raw;
    mImpl->notify({host::BufferEvent::Kind::Got, raw, false, 0, 0, 0});
    return 0;
}

int BufferManager::returnBuffer(Buffer* buffer, buffer_usage_t /*usage*/, bool /*flag*/) {
    // Free buffers that made room in the pool; destroyed after the lock is let go.
    std::vector<std::unique_ptr<HostBuffer>> evicted;
    std::unique_ptr<HostBuffer> taken;
    host::BufferEvent event{host::BufferEvent::Kind::Returned, buffer, false, 0, 0, 0};
    {
        SpinLockGuard lock(mImpl->mutex);
        auto found = mImpl->outstanding.find(buffer);
        if (found != mImpl->outstanding.end()) {
            auto node = mImpl->outstanding.extract(found);
            taken = std::move(node.mapped());
            if (mImpl->spareNodes.size() < Impl::kSpareLimit) {
                mImpl->spareNodes.push_back(std::move(node));
            }
            if (taken->imported) {
                --mImpl->importedOutstanding;
            }
            if (!mImpl->observed.load(std::memory_order_acquire)) {
                // Nobody hears of the return: the wrapper can be reused, or the buffer handed
                // out again, at once.
                ++mImpl->stats.returns;
                mImpl->keepReturnedLocked(std::move(taken), evicted);
                return 0;
            }
        }
        if (!taken) {
            ++mImpl->stats.refusedReturns;
        } else {
            event.imported = taken->imported;
            event.frameId = taken->mDesc->frameId;
            event.streamType = taken->mDesc->streamType;
            event.cameraId = taken->mDesc->cameraId;
            ++mImpl->stats.returns;
        }
    }
    if (!taken) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "buffer %p is unknown or already returned",
                static_cast<void*>(buffer));
        return -1;
    }
    // The observer hears of the return while the buffer is neither outstanding nor free, so that
    // no import or get can hand the same address out before the event has been seen.
    mImpl->notify(event);
    SpinLockGuard lock(mImpl->mutex);
    mImpl->keepReturnedLocked(std::move(taken), evicted);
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
    HostAccess::BufferManagerImpl& impl = managerImpl();
    SpinLockGuard lock(impl.mutex);
    impl.getFails = fails;
}

void setForcedBufferCapacity(uint32_t bytes) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    SpinLockGuard lock(impl.mutex);
    impl.forcedCapacity = bytes;
    // A stated capacity, however small, is what the copy is checked against.
    if (bytes != 0) {
        impl.sizeUnstated = false;
    }
}

void setGotBufferSizeUnstated(bool unstated) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    SpinLockGuard lock(impl.mutex);
    impl.sizeUnstated = unstated;
    // A buffer whose size is not stated must hold the frame, or the framework breaks its word.
    if (unstated) {
        impl.forcedCapacity = 0;
    }
}

BufferStats bufferStats() {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    SpinLockGuard lock(impl.mutex);
    BufferStats stats = impl.stats;
    stats.importedOutstanding = impl.importedOutstanding;
    stats.pooledOutstanding = impl.outstanding.size() - impl.importedOutstanding;
    return stats;
}

size_t buffersOutstanding() {
    const BufferStats stats = bufferStats();
    return stats.importedOutstanding + stats.pooledOutstanding;
}

void setBufferObserver(std::function<void(const BufferEvent&)> observer) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    SpinLockGuard lock(impl.mutex);
    impl.observed.store(static_cast<bool>(observer), std::memory_order_release);
    impl.observer = std::move(observer);
}

void resetBufferManager() {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> outstanding;
    std::vector<std::unique_ptr<HostBuffer>> freePool;
    std::function<void(const BufferEvent&)> observer;
    HostAccess::BufferManagerImpl::SizeRecords largestImports;
    {
        SpinLockGuard lock(impl.mutex);
        outstanding.swap(impl.outstanding);
        impl.importedOutstanding = 0;
        freePool.swap(impl.freePool);
        impl.freeBytes = 0;
        largestImports.swap(impl.largestImports);
        observer.swap(impl.observer);
        impl.observed.store(false, std::memory_order_release);
        impl.stats = BufferStats();
        impl.getFails = false;
        impl.forcedCapacity = 0;
        impl.sizeUnstated = false;
    }
    MutexLock lock(gInstanceMutex);
    gPresence.store(BufferManagerPresence::AbsentUntilCreate, std::memory_order_release);
}

bool isImportedBuffer(const Buffer* buffer) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    SpinLockGuard lock(impl.mutex);
    auto found = impl.outstanding.find(const_cast<Buffer*>(buffer));
    return found != impl.outstanding.end() && found->second->imported;
}

}  // namespace kiv::host
