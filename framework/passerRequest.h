#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/Buffer.h"
#include "runtime/LifetimeGuard.h"

namespace kiv {

class PipelineContext;

// The request that carries the buffers of one frame through a graph. Created by a pipeline
// context, shared by the nodes it passes through; completed exactly once, back to its owner.
class passerRequest : public std::enable_shared_from_this<passerRequest> {
public:
    explicit passerRequest(PipelineContext* owner);
    ~passerRequest();
    passerRequest(const passerRequest&) = delete;
    passerRequest& operator=(const passerRequest&) = delete;

    std::vector<Buffer*> mInputBuffers;
    std::vector<Buffer*> mOutputBuffers;
    int32_t mCancel = 0;
    int32_t mFrameId = 0;

    PipelineContext* owner() const { return mOwner; }
    // The owner's liveness (null without an owner): a completion reaches the owner only while
    // the guard admits it.
    const std::shared_ptr<LifetimeGuard>& ownerGuard() const { return mOwnerGuard; }

    // Node runtime bookkeeping: branches of the graph still holding the request, and whether its
    // completion has been delivered.
    std::atomic<int> mPendingBranches{0};
    std::atomic<bool> mCompleted{false};
    // Set by any branch that was cancelled (flush, stopped node); copied into mCancel by the
    // branch that completes the request, so that no two threads write mCancel.
    std::atomic<bool> mCancelRequested{false};

private:
    PipelineContext* mOwner;
    std::shared_ptr<LifetimeGuard> mOwnerGuard;
};

}  // namespace kiv
