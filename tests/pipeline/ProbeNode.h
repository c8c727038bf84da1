#pragma once

// A recording node type whose configuration tests can observe and hold back.
//
// ProbeNode is a RecordingNode (requests, results, listeners recorded) that also reports to the
// process-wide ProbeBoard: which node ids were configured and on which thread, so that a test
// can wait for configuration with waitConfigured(); configuration of chosen ids blocks until the
// board's gate opens; and a hook runs when a node is destroyed. Registered as "probe".

#include <pthread.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/services/HostNodes.h"
#include "runtime/Mutex.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingNode.h"

namespace kiv::test {

class ProbeBoard {
public:
    struct Configured {
        std::string id;
        std::string thread;
    };

    static ProbeBoard& instance() {
        static ProbeBoard board;
        return board;
    }

    void reset() {
        MutexLock lock(mMutex);
        mConfigured.clear();
        mHeld.clear();
        mGateOpen = true;
        mEntered = 0;
        mOnDestroy = nullptr;
    }

    // Configuration of these ids waits in onConfigure until openGate().
    void holdConfigure(std::set<std::string> ids) {
        MutexLock lock(mMutex);
        mHeld = std::move(ids);
        mGateOpen = false;
    }
    void openGate() {
        MutexLock lock(mMutex);
        mGateOpen = true;
        mChanged.notify_all();
    }
    void setOnDestroy(std::function<void(const std::string& id)> hook) {
        MutexLock lock(mMutex);
        mOnDestroy = std::move(hook);
    }

    // Returns once `count` configurations are held at the gate.
    void waitHeld(size_t count) {
        MutexLock lock(mMutex);
        boundedWait(mChanged, lock, [&]() KIV_REQUIRES(mMutex) { return mEntered >= count; });
    }
    // Returns once `count` configurations have finished.
    void waitConfigured(size_t count) {
        MutexLock lock(mMutex);
        boundedWait(mChanged, lock,
                    [&]() KIV_REQUIRES(mMutex) { return mConfigured.size() >= count; });
    }
    std::vector<Configured> configured() const {
        MutexLock lock(mMutex);
        return mConfigured;
    }

    void onConfigure(const std::string& id) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        MutexLock lock(mMutex);
        if (mHeld.count(id) != 0) {
            ++mEntered;
            mChanged.notify_all();
            boundedWait(mChanged, lock, [&]() KIV_REQUIRES(mMutex) { return mGateOpen; });
        }
        mConfigured.push_back({id, name});
        mChanged.notify_all();
    }
    void onDestroy(const std::string& id) {
        std::function<void(const std::string&)> hook;
        {
            MutexLock lock(mMutex);
            hook = mOnDestroy;
        }
        if (hook) {
            hook(id);
        }
    }

private:
    mutable Mutex mMutex;
    ConditionVariable mChanged;
    std::vector<Configured> mConfigured KIV_GUARDED_BY(mMutex);
    std::set<std::string> mHeld KIV_GUARDED_BY(mMutex);
    bool mGateOpen KIV_GUARDED_BY(mMutex) = true;
    size_t mEntered KIV_GUARDED_BY(mMutex) = 0;
    std::function<void(const std::string&)> mOnDestroy KIV_GUARDED_BY(mMutex);
};

class ProbeNode : public RecordingNode {
public:
    explicit ProbeNode(const std::string& id) : RecordingNode(id, "probe") {}
    ~ProbeNode() override { ProbeBoard::instance().onDestroy(mName); }

protected:
    void onConfigure() override { ProbeBoard::instance().onConfigure(mName); }
};

inline void registerProbeNodeType() {
    host::registerNodeType("probe", [](const std::string&, const std::string& id) {
        return std::unique_ptr<Node>(new ProbeNode(id));
    });
}

}  // namespace kiv::test
