#pragma once

#include <cstdint>
#include <memory>

#include "framework/Buffer.h"

namespace kiv {

// The framework's buffer manager: wraps caller buffers and hands out buffers of its own.
// All operations are safe to call from any thread.
class BufferManager {
public:
    // Makes a manager available to later getInstance() calls; returns it.
    static BufferManager* createInstance();
    // The manager, or null when there is none.
    static BufferManager* getInstance();

    // Wraps `entry` without copying its memory. `buffer` is set to the wrapper, or left null.
    int importBuffer(GraphicBufferEntry* entry, Buffer*& buffer);
    uint64_t getGraphicBufferHandle(int size, int fd);
    // Hands out a buffer that owns memory for at least a width x height frame; 0 on success.
    int getBuffer(buffer_usage_t usage, int width, int height, Buffer*& buffer, bool flag);
    // Takes back a buffer of either kind.
    int returnBuffer(Buffer* buffer, buffer_usage_t usage, bool flag);

    ~BufferManager();
    BufferManager(const BufferManager&) = delete;
    BufferManager& operator=(const BufferManager&) = delete;

private:
    struct Impl;
    explicit BufferManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
    friend struct HostAccess;
};

struct HostAccess;

}  // namespace kiv
