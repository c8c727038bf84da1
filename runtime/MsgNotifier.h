#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "framework/Platform.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

// Maps an event key to an ordered list of listeners and delivers a message to every listener of
// a key. Thread-safe: every operation may be called from any thread, also from inside a
// listener. Listeners run on the notifying thread, outside the lock, on a snapshot of the list:
// a listener added during a delivery is not called by it, one removed during it still is.
template <typename Event, typename Msg>
class MsgNotifier {
public:
    using Callback = std::function<void(Msg&, void*)>;

    struct MsgListener {
        int32_t id;
        Callback callback;
        void* priv;
    };

    MsgNotifier() = default;
    MsgNotifier(const MsgNotifier&) = delete;
    MsgNotifier& operator=(const MsgNotifier&) = delete;

    // Adds a listener for `event`; returns its position among the event's listeners.
    int registerEvent(Event event, Callback callback, void* priv) {
        MutexLock lock(mMutex);
        std::vector<MsgListener>& listeners = mListenerMap[event];
        const int32_t id = static_cast<int32_t>(listeners.size());
        listeners.push_back(MsgListener{id, std::move(callback), priv});
        return id;
    }

    // Calls every listener of `event` with (msg, its priv), in registration order.
    void notifyMessage(Event event, Msg& msg) {
        std::vector<MsgListener> snapshot;
        {
            MutexLock lock(mMutex);
            auto it = mListenerMap.find(event);
            if (it == mListenerMap.end()) {
                __android_log_print(ANDROID_LOG_ERROR, "PipelineContext",
                                    "the event is null, return");
                return;
            }
            snapshot = it->second;
        }
        for (MsgListener& listener : snapshot) {
            listener.callback(msg, listener.priv);
        }
    }

    // Drops every listener of `event`; the (now empty) entry stays.
    void removeListenersForEvent(Event event) { takeListeners(event, false); }

    // Drops the listeners of `event` registered with this id and priv; the others stay. Ids are
    // positions at registration and can repeat once listeners are gone, so the priv tells whose
    // listener it is.
    void removeListener(Event event, int32_t id, void* priv) {
        std::vector<MsgListener> dropped;
        MutexLock lock(mMutex);
        auto it = mListenerMap.find(event);
        if (it == mListenerMap.end()) {
            return;
        }
        std::vector<MsgListener>& listeners = it->second;
        for (auto listener = listeners.begin(); listener != listeners.end();) {
            if (listener->id == id && listener->priv == priv) {
                dropped.push_back(std::move(*listener));
                listener = listeners.erase(listener);
            } else {
                ++listener;
            }
        }
    }
    // Erases the entry of `event` altogether, so that per-request keys do not accumulate.
    void eraseEvent(Event event) { takeListeners(event, true); }

    // Number of event entries, empty ones included.
    size_t eventCount() const {
        MutexLock lock(mMutex);
        return mListenerMap.size();
    }

    // Number of listeners of `event`; 0 when it has no entry.
    size_t listenerCount(Event event) const {
        MutexLock lock(mMutex);
        auto it = mListenerMap.find(event);
        return it == mListenerMap.end() ? 0 : it->second.size();
    }

private:
    // Empties (or erases) the entry of `event`. The listeners are destroyed after the lock is
    // released: what their callbacks hold may call back into this notifier.
    void takeListeners(Event event, bool erase) {
        std::vector<MsgListener> dropped;
        MutexLock lock(mMutex);
        auto it = mListenerMap.find(event);
        if (it == mListenerMap.end()) {
            return;
        }
        dropped.swap(it->second);
        if (erase) {
            mListenerMap.erase(it);
        }
    }

    mutable Mutex mMutex;
    std::map<Event, std::vector<MsgListener>> mListenerMap KIV_GUARDED_BY(mMutex);
};

}  // namespace kiv
