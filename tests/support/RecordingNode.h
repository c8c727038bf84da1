#pragma once

// Node types for tests, header-only.
//
// RecordingNode records every call the graph makes on it, with its arguments:
//   processRequest (the request), registerResultListener (owner, priv), the requests it ran
//   (onProcess) and the results directed to it (onResult). configure, flush, addPluginFlow and
//   setPipeType are not virtual; every node keeps what they were called with, read through
//   configureCount(), flushCount(), pluginInfo(), pluginCases(), pipeType() and pipeTable(). It
//   behaves like any host node (worker thread, links, completion) and can be made to run inline
//   (setInline(true)), to block in onProcess until released (holdRequests()/releaseRequests()), and
//   to emit a result on demand (emitResult()). Register it as a node type with
//   registerRecordingNodeType() and find the instances that NodeCreator made with
//   RecordingNode::find(id). Thread-safe.
//
// TerminalNode completes every request it receives (it has no outputs); it counts them and lets a
// test wait for a number of them (waitProcessed). Registered as "terminal" by
// registerRecordingNodeType().

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/Node.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"
#include "runtime/Mutex.h"
#include "tests/support/BoundedWait.h"

namespace kiv::test {

class RecordingNode : public host::HostNode {
public:
    struct ListenerCall {
        void* owner;
        void* priv;
    };

    explicit RecordingNode(const std::string& id, const std::string& type = "recording")
        : HostNode(type, id) {
        Registry& nodes = registry();
        MutexLock lock(nodes.mutex);
        nodes.byId[id] = this;
    }
    ~RecordingNode() override {
        Registry& nodes = registry();
        MutexLock lock(nodes.mutex);
        auto it = nodes.byId.find(mName);
        if (it != nodes.byId.end() && it->second == this) {
            nodes.byId.erase(it);
        }
    }

    // The live RecordingNode with this id (the newest one), or null.
    static RecordingNode* find(const std::string& id) {
        Registry& nodes = registry();
        MutexLock lock(nodes.mutex);
        auto it = nodes.byId.find(id);
        return it == nodes.byId.end() ? nullptr : it->second;
    }

    int processRequest(std::shared_ptr<passerRequest> request) override {
        {
            MutexLock lock(mMutex);
            mReceived.push_back(request);
        }
        return Node::processRequest(std::move(request));
    }

    int registerResultListener(void* owner, std::function<void(ResultMsg&, void*)> callback,
                               void* priv) override {
        {
            MutexLock lock(mMutex);
            mListenerCalls.push_back({owner, priv});
        }
        return Node::registerResultListener(owner, std::move(callback), priv);
    }

    // Non-virtual in Node; the graph calls them on a Node pointer, so they are recorded through
    // the hooks and the Node views (configureCount(), flushCount(), pipeType(), pluginInfo()).
    int configureCalls() const { return configureCount(); }
    int flushCalls() const { return flushCount(); }

    // Requests handed to processRequest (roots only), in call order.
    std::vector<std::shared_ptr<passerRequest>> received() const {
        MutexLock lock(mMutex);
        return mReceived;
    }
    // Frame ids of the requests this node ran (also those that arrived through its inputs).
    std::vector<int32_t> processedFrames() const {
        MutexLock lock(mMutex);
        return mProcessed;
    }
    std::vector<ListenerCall> listenerCalls() const {
        MutexLock lock(mMutex);
        return mListenerCalls;
    }
    std::vector<ResultMsg> results() const {
        MutexLock lock(mMutex);
        return mResults;
    }

    // Reports a result to the registered listeners now, on the calling thread.
    void emitResult(ResultEvent event, const std::string& direction, int32_t frameId = 0) {
        ResultMsg msg;
        msg.event = event;
        std::snprintf(msg.direction, sizeof(msg.direction), "%s", direction.c_str());
        msg.frameId = frameId;
        reportResult(msg);
    }

    // While held, onProcess waits until releaseRequests(); waitRunning() returns once that many
    // requests have entered onProcess.
    void holdRequests() {
        MutexLock lock(mMutex);
        mHold = true;
    }
    void releaseRequests() {
        MutexLock lock(mMutex);
        mHold = false;
        mChanged.notify_all();
    }
    void waitRunning(size_t count) {
        MutexLock lock(mMutex);
        boundedWait(mChanged, lock, [&]() KIV_REQUIRES(mMutex) { return mEntered >= count; });
    }
    void waitProcessed(size_t count) {
        MutexLock lock(mMutex);
        boundedWait(mChanged, lock,
                    [&]() KIV_REQUIRES(mMutex) { return mProcessed.size() >= count; });
    }
    // Runs in onProcess before the request moves on (for example to emit a result per frame).
    void setOnProcess(std::function<void(passerRequest&)> action) {
        MutexLock lock(mMutex);
        mAction = std::move(action);
    }

protected:
    void onProcess(passerRequest& request) override {
        std::function<void(passerRequest&)> action;
        {
            MutexLock lock(mMutex);
            ++mEntered;
            mChanged.notify_all();
            boundedWait(mChanged, lock, [&]() KIV_REQUIRES(mMutex) { return !mHold; });
            action = mAction;
        }
        if (action) {
            action(request);
        }
        MutexLock lock(mMutex);
        mProcessed.push_back(request.mFrameId);
        mChanged.notify_all();
    }

    void onResult(ResultMsg& msg) override {
        MutexLock lock(mMutex);
        mResults.push_back(msg);
    }

private:
    // The live nodes by id, process-wide.
    struct Registry {
        Mutex mutex;
        std::map<std::string, RecordingNode*> byId KIV_GUARDED_BY(mutex);
    };
    static Registry& registry() {
        static Registry nodes;
        return nodes;
    }

    mutable Mutex mMutex;
    ConditionVariable mChanged;
    std::vector<std::shared_ptr<passerRequest>> mReceived KIV_GUARDED_BY(mMutex);
    std::vector<int32_t> mProcessed KIV_GUARDED_BY(mMutex);
    std::vector<ListenerCall> mListenerCalls KIV_GUARDED_BY(mMutex);
    std::vector<ResultMsg> mResults KIV_GUARDED_BY(mMutex);
    std::function<void(passerRequest&)> mAction KIV_GUARDED_BY(mMutex);
    bool mHold KIV_GUARDED_BY(mMutex) = false;
    size_t mEntered KIV_GUARDED_BY(mMutex) = 0;
};

// A sink: runs nothing, has no outputs, so each request that reaches it ends there.
class TerminalNode : public RecordingNode {
public:
    explicit TerminalNode(const std::string& id) : RecordingNode(id, "terminal") {}
};

// Registers "recording" (RecordingNode) and "terminal" (TerminalNode) with the node factory.
inline void registerRecordingNodeType() {
    host::registerNodeType("recording", [](const std::string&, const std::string& id) {
        return std::unique_ptr<Node>(new RecordingNode(id));
    });
    host::registerNodeType("terminal", [](const std::string&, const std::string& id) {
        return std::unique_ptr<Node>(new TerminalNode(id));
    });
}

}  // namespace kiv::test
