/*
 * Keeps a short queue of recent face results for each camera, shared by the whole process, so that
 * a reader can get the result that fits its frame. Publishing appends to a camera's queue, lookup
 * searches it from the back, and withdrawal or reset filters every queue. Each queue has its own
 * mutex; the count of held results spans them all and changes only under one of those mutexes.
 */
#include "host/nodes/FaceBoard.h"

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <utility>

#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv::host {

namespace {

struct Publication {
    // Only compared, never dereferenced.
    const void* owner = nullptr;
    FaceResult faces;
};

struct Shard {
    Mutex mutex;
    // Oldest first, at most kFaceBoardDepth.
    std::deque<std::shared_ptr<const Publication>> latest KIV_GUARDED_BY(mutex);
};

struct Board {
    // One shard for every uint8_t value, so a camera number needs no range check.
    std::array<Shard, 256> cameras;
    // Publications held: the readers of a process where no detector publishes take no lock.
    std::atomic<size_t> held{0};
};

Board& board() {
    // Never deleted, so threads still running at exit can use it.
    static Board* b = new Board();
    return *b;
}

}  // namespace

void publishFaces(const void* owner, FaceResult faces) {
    auto publication = std::make_shared<Publication>();
    publication->owner = owner;
    // Read before the move below empties `faces`.
    const uint8_t camera = faces.camera;
    publication->faces = std::move(faces);
    Board& b = board();
    Shard& shard = b.cameras[camera];
    std::shared_ptr<const Publication> dropped;
    {
        MutexLock lock(shard.mutex);
        shard.latest.push_back(std::move(publication));
        if (shard.latest.size() > kFaceBoardDepth) {
            // Freed after the lock is let go.
            dropped = std::move(shard.latest.front());
            shard.latest.pop_front();
        } else {
            // A push that evicts leaves the total unchanged, so only a growing queue counts.
            b.held.fetch_add(1);
        }
    }
}

bool boardFaces(uint8_t camera, int32_t frameId, FaceResult* faces) {
    Board& b = board();
    if (b.held.load(std::memory_order_acquire) == 0) {
        return false;
    }
    Shard& shard = b.cameras[camera];
    // Shares ownership, so the copy below stays valid without the lock even if the publication is
    // evicted meanwhile.
    std::shared_ptr<const Publication> found;
    {
        MutexLock lock(shard.mutex);
        // Newest published first: with frames 10 and 12 held, 13 gets 12, 11 gets 10 and 9 gets
        // nothing.
        for (auto it = shard.latest.rbegin(); it != shard.latest.rend(); ++it) {
            if ((*it)->faces.frameId <= frameId) {
                found = *it;
                break;
            }
        }
    }
    if (!found) {
        return false;
    }
    *faces = found->faces;
    return true;
}

namespace {

// Drops the publications of `owner`, or all of them. What is dropped is freed after the lock.
void dropWhere(const void* owner, bool all) {
    Board& b = board();
    for (Shard& shard : b.cameras) {
        std::deque<std::shared_ptr<const Publication>> kept;
        std::deque<std::shared_ptr<const Publication>> dropped;
        {
            MutexLock lock(shard.mutex);
            if (shard.latest.empty()) {
                continue;
            }
            for (std::shared_ptr<const Publication>& p : shard.latest) {
                (all || p->owner == owner ? dropped : kept).push_back(std::move(p));
            }
            // Survivors keep their order; the moved-from pointers leave with `kept`.
            shard.latest.swap(kept);
            b.held.fetch_sub(dropped.size());
        }
    }
}

}  // namespace

void withdrawFaces(const void* owner) {
    dropWhere(owner, false);
}

void resetFaceBoard() {
    dropWhere(nullptr, true);
}

size_t boardSize() {
    return board().held.load();
}

}  // namespace kiv::host
