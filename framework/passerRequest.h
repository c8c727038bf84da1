#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/Buffer.h"

namespace kiv {

class PipelineContext;

// The request that carries the buffers of one frame through a graph. Created by a pipeline
// context, which it keeps as its owner; shared by the nodes it passes through and completed back
// to its owner.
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

private:
    // The framework's bookkeeping: the owning context, the branches of the graph still holding
    // the request, whether its completion has been delivered, and whether a branch was cancelled.
    PipelineContext* mOwner;
    std::atomic<int> mPendingBranches{0};
    std::atomic<bool> mCompleted{false};
    std::atomic<bool> mCancelRequested{false};
    friend struct RequestRuntimeAccess;
};

struct RequestRuntimeAccess;

}  // namespace kiv
