#pragma once

// Host controls and views of the buffer manager. Thread-safe.

#include <cstdint>
#include <functional>

#include "framework/Buffer.h"

namespace kiv::host {

enum class BufferManagerPresence {
    Present,            // getInstance() returns the manager
    AbsentUntilCreate,  // getInstance() returns null until createInstance() is called (default,
                        // and after resetBufferManager())
    Absent,             // getInstance() returns null, createInstance() too
};
void setBufferManagerPresence(BufferManagerPresence presence);

// While true, getBuffer() fails (returns -1, logs, leaves the buffer null).
void setGetBufferFails(bool fails);
// When non-zero, getBuffer() hands out buffers of exactly this many bytes whatever the frame
// size (descriptor `size` says so), to provoke too-small copies. 0 restores normal sizing.
// Normal sizing: width x height x 3/2 bytes, or the largest frame of that width and height
// imported so far when one was larger (padded or strided frames).
void setForcedBufferCapacity(uint32_t bytes);
// While true, getBuffer() leaves the fresh descriptor's `size` at 0, as a framework that does not
// state a buffer's capacity would; the buffer holds as much as normal sizing gives. Turning it
// on clears a forced capacity, and forcing a capacity turns it off: a buffer that states no size
// still keeps the promise to hold the frame.
void setGotBufferSizeUnstated(bool unstated);

struct BufferStats {
    size_t importedOutstanding = 0;
    size_t pooledOutstanding = 0;
    uint64_t imports = 0;
    uint64_t gets = 0;
    uint64_t returns = 0;
    // returnBuffer() calls refused because the buffer was unknown or already returned.
    uint64_t refusedReturns = 0;
    // getBuffer() calls that failed.
    uint64_t failedGets = 0;
};
BufferStats bufferStats();
size_t buffersOutstanding();

struct BufferEvent {
    enum class Kind { Imported, Got, Returned };
    Kind kind;
    // Identifies the buffer; for Returned it is no longer the caller's, so compare it, never
    // dereference it. The address is not handed out again before the Returned event's observer
    // call has returned, so events of one address arrive in the order the buffer was used.
    Buffer* buffer;
    bool imported;
    int32_t frameId;
    int32_t streamType;
    uint8_t cameraId;
};
// Called after every successful import, get and return, outside the manager's lock, on the
// calling thread. An empty function removes the observer.
void setBufferObserver(std::function<void(const BufferEvent&)> observer);

// True while `buffer` is an outstanding wrapper of caller memory made by importBuffer().
bool isImportedBuffer(const Buffer* buffer);

// Frees every buffer (outstanding ones too), clears the counters, the controls and the observer;
// getInstance() is null again until the next createInstance().
void resetBufferManager();

}  // namespace kiv::host
