// The request object and the one place where a finished request reaches its owning context.

#include <mutex>

#include "context/PipelineContext.h"
#include "framework/passerRequest.h"
#include "host/services/HostAccess.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"
#include "runtime/KivLog.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

namespace {
// The tag of this part of the host framework's log lines.
constexpr const char kHostTag[] = "HostRequests";
}  // namespace

// A null owner is allowed: completion then goes to the orphan hook.
passerRequest::passerRequest(PipelineContext* owner) : mOwner(owner) {}

passerRequest::~passerRequest() = default;

}  // namespace kiv

namespace kiv::host {

namespace {

Mutex gHookMutex;
OrphanCompletionHook& orphanHook() KIV_REQUIRES(gHookMutex) {
    static OrphanCompletionHook* hook = new OrphanCompletionHook();
    return *hook;
}

}  // namespace

// A completion that has already copied the previous hook may still call it after this returns.
void setOrphanCompletionHook(OrphanCompletionHook hook) {
    MutexLock lock(gHookMutex);
    orphanHook() = std::move(hook);
}

// Returns true only for the call that completes the request; null or an already completed request
// gives false.
bool completeRequest(const std::shared_ptr<passerRequest>& request) {
    if (!request) {
        return false;
    }
    // The exchange is atomic, so when two threads race here just one sees false and goes on to
    // notify.
    if (RequestRuntimeAccess::completed(*request).exchange(true)) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "request %p frame %d already completed",
                static_cast<void*>(request.get()), request->mFrameId);
        return false;
    }
    // Done before the notification, so the listener sees the cancellation in mCancel.
    if (RequestRuntimeAccess::cancelRequested(*request).load()) {
        request->mCancel = 1;
    }
    Buffer* buffer = request->mOutputBuffers.empty() ? nullptr : request->mOutputBuffers.front();
    // `request` keeps the object alive while the owner's listener reads it.
    PipelineContext* owner = RequestRuntimeAccess::owner(*request);
    if (owner != nullptr) {
        owner->mRequestNotifier.notifyMessage(request.get(), buffer);
        return true;
    }
    OrphanCompletionHook hook;
    {
        // The hook is copied under the lock and called outside it, so it may itself set a new hook
        // or complete another ownerless request without deadlocking.
        MutexLock lock(gHookMutex);
        hook = orphanHook();
    }
    if (hook) {
        hook(request.get(), buffer);
    } else {
        KIV_LOG(kHostTag, PIPELINE_LOG_DEBUG, "request %p frame %d has no owner",
                static_cast<void*>(request.get()), request->mFrameId);
    }
    return true;
}

PipelineContext* requestOwner(const passerRequest& request) {
    return RequestRuntimeAccess::owner(request);
}

// Ends one branch; the one that brings the count to zero completes the request. A request entering
// a node (1) that feeds two ports (+2) stands at 3, and its three releases leave 2, 1 and 0. One
// cancelled branch marks the whole request cancelled.
void releaseBranch(const std::shared_ptr<passerRequest>& request, bool cancelled) {
    if (cancelled) {
        // Stored before the count drops, so whichever thread takes it to zero sees the flag.
        RequestRuntimeAccess::cancelRequested(*request).store(true);
    }
    // fetch_sub returns the count before the subtraction, hence the extra 1 taken off.
    const int left =
        RequestRuntimeAccess::pendingBranches(*request).fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        completeRequest(request);
    } else if (left < 0) {
        KIV_LOG(kHostTag, PIPELINE_LOG_ERROR, "request %p frame %d: branch count %d",
                static_cast<void*>(request.get()), request->mFrameId, left);
    }
}

}  // namespace kiv::host
