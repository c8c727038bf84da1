#pragma once

// The host framework's way into the private state of the framework classes it implements. Used
// by host/ only.

#include <memory>

#include "framework/BufferManager.h"
#include "framework/ConfigurationManager.h"
#include "framework/passerRequest.h"

namespace kiv {

struct HostAccess {
    using BufferManagerImpl = BufferManager::Impl;
    using ConfigurationManagerImpl = ConfigurationManager::Impl;

    template <typename Manager>
    static typename Manager::Impl& impl(Manager& manager) {
        return *manager.mImpl;
    }
    template <typename Manager>
    static Manager* make(std::unique_ptr<typename Manager::Impl> impl) {
        return new Manager(std::move(impl));
    }
};

// The node runtime's bookkeeping of a request.
struct RequestRuntimeAccess {
    static PipelineContext* owner(const passerRequest& request) { return request.mOwner; }
    static std::atomic<int>& pendingBranches(passerRequest& request) {
        return request.mPendingBranches;
    }
    static std::atomic<bool>& completed(passerRequest& request) { return request.mCompleted; }
    static std::atomic<bool>& cancelRequested(passerRequest& request) {
        return request.mCancelRequested;
    }
};

}  // namespace kiv
