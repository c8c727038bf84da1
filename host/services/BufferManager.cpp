// The host buffer manager: wraps caller memory without copying, hands out pooled buffers that own
// their memory, and accounts for every buffer of either kind.

#include "framework/BufferManager.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/services/HostAccess.h"
#include "host/services/HostBuffers.h"
#include "runtime/KivLog.h"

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
    mutable std::mutex mutex;
    // Outstanding buffers, by address, owning them.
    std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> imported;
    std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> pooled;
    std::vector<std::unique_ptr<HostBuffer>> freePool;
    // Bytes held by freePool.
    uint64_t freeBytes = 0;
    host::BufferStats stats;
    bool getFails = false;
    uint32_t forcedCapacity = 0;
    std::function<void(const host::BufferEvent&)> observer;

    void notify(const host::BufferEvent& event) {
        std::function<void(const host::BufferEvent&)> callback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            callback = observer;
        }
        if (callback) {
            callback(event);
        }
    }
};

namespace {

// Orders presence changes; getInstance reads the presence without it (it is called per frame).
std::mutex gInstanceMutex;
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
    std::lock_guard<std::mutex> lock(gInstanceMutex);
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

int BufferManager::importBuffer(GraphicBufferEntry* entry, Buffer*& buffer) {
    buffer = nullptr;
    if (entry == nullptr) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "null entry");
        return -1;
    }
    auto made = std::make_unique<HostBuffer>();
    made->mEntry = entry;
    made->mDesc = &made->descStorage;
    made->imported = true;
    made->usage = BUFFER_USAGE_STREAM;
    made->capacity = entry->size;
    // Only the fields a wrapped buffer is known by; the caller of importBuffer sets the rest.
    buffer_desc_t& desc = made->descStorage;
    desc.fd = entry->fd;
    desc.size = entry->size;
    desc.vaddr = entry->vaddr;
    desc.cameraId = entry->cameraId;
    desc.width = entry->width;
    desc.height = entry->height;
    desc.frameId = entry->frameId;
    desc.frameType = entry->frameType;
    Buffer* raw = made.get();
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->imported.emplace(raw, std::move(made));
        ++mImpl->stats.imports;
    }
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
    std::unique_ptr<HostBuffer> made;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->forcedCapacity != 0) {
            bytes = mImpl->forcedCapacity;
        }
        failed = mImpl->getFails || bytes > kMaxBufferBytes;
        if (failed) {
            ++mImpl->stats.failedGets;
        } else {
            // Only a buffer of exactly this size is reused, so that the descriptor's size is
            // always the frame's.
            for (auto it = mImpl->freePool.begin(); it != mImpl->freePool.end(); ++it) {
                if ((*it)->capacity == bytes) {
                    made = std::move(*it);
                    mImpl->freePool.erase(it);
                    mImpl->freeBytes -= bytes;
                    break;
                }
            }
        }
    }
    if (failed) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "no buffer for %dx%d (%llu bytes)", width, height,
                static_cast<unsigned long long>(bytes));
        return -1;
    }
    if (!made) {
        made = std::make_unique<HostBuffer>();
        made->storage.reset(new unsigned char[bytes]());
        made->capacity = static_cast<uint32_t>(bytes);
    }
    made->imported = false;
    made->mEntry = nullptr;
    made->usage = usage;
    made->descStorage = buffer_desc_t();
    made->mDesc = &made->descStorage;
    made->descStorage.size = made->capacity;
    made->descStorage.vaddr = made->storage.get();
    made->descStorage.width = width;
    made->descStorage.height = height;
    Buffer* raw = made.get();
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->pooled.emplace(raw, std::move(made));
        ++mImpl->stats.gets;
    }
    buffer = raw;
    mImpl->notify({host::BufferEvent::Kind::Got, raw, false, 0, 0, 0});
    return 0;
}

int BufferManager::returnBuffer(Buffer* buffer, buffer_usage_t /*usage*/, bool /*flag*/) {
    std::unique_ptr<HostBuffer> taken;
    host::BufferEvent event{host::BufferEvent::Kind::Returned, buffer, false, 0, 0, 0};
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        auto imported = mImpl->imported.find(buffer);
        if (imported != mImpl->imported.end()) {
            taken = std::move(imported->second);
            mImpl->imported.erase(imported);
        } else {
            auto pooled = mImpl->pooled.find(buffer);
            if (pooled != mImpl->pooled.end()) {
                taken = std::move(pooled->second);
                mImpl->pooled.erase(pooled);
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
    if (taken->imported) {
        return 0;
    }
    std::vector<std::unique_ptr<HostBuffer>> freed;
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        mImpl->freeBytes += taken->capacity;
        mImpl->freePool.push_back(std::move(taken));
        // The oldest free buffers make room (freed below, outside the lock).
        while (mImpl->freePool.size() > kPoolLimit || mImpl->freeBytes > kPoolByteLimit) {
            mImpl->freeBytes -= mImpl->freePool.front()->capacity;
            freed.push_back(std::move(mImpl->freePool.front()));
            mImpl->freePool.erase(mImpl->freePool.begin());
        }
    }
    return 0;
}

}  // namespace kiv

namespace kiv::host {

void setBufferManagerPresence(BufferManagerPresence presence) {
    manager();
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    gPresence.store(presence, std::memory_order_release);
}

void setGetBufferFails(bool fails) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.getFails = fails;
}

void setForcedBufferCapacity(uint32_t bytes) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.forcedCapacity = bytes;
}

BufferStats bufferStats() {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::lock_guard<std::mutex> lock(impl.mutex);
    BufferStats stats = impl.stats;
    stats.importedOutstanding = impl.imported.size();
    stats.pooledOutstanding = impl.pooled.size();
    return stats;
}

size_t buffersOutstanding() {
    const BufferStats stats = bufferStats();
    return stats.importedOutstanding + stats.pooledOutstanding;
}

void setBufferObserver(std::function<void(const BufferEvent&)> observer) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.observer = std::move(observer);
}

void resetBufferManager() {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> imported;
    std::unordered_map<Buffer*, std::unique_ptr<HostBuffer>> pooled;
    std::vector<std::unique_ptr<HostBuffer>> freePool;
    std::function<void(const BufferEvent&)> observer;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        imported.swap(impl.imported);
        pooled.swap(impl.pooled);
        freePool.swap(impl.freePool);
        impl.freeBytes = 0;
        observer.swap(impl.observer);
        impl.stats = BufferStats();
        impl.getFails = false;
        impl.forcedCapacity = 0;
    }
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    gPresence.store(BufferManagerPresence::AbsentUntilCreate, std::memory_order_release);
}

bool isImportedBuffer(const Buffer* buffer) {
    HostAccess::BufferManagerImpl& impl = managerImpl();
    std::lock_guard<std::mutex> lock(impl.mutex);
    return impl.imported.count(const_cast<Buffer*>(buffer)) != 0;
}

}  // namespace kiv::host
