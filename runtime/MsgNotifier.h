#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/SmallVector.h"
#include "runtime/SpareNodes.h"

// The platform log, for the one line that bypasses the framework's sink. Only its function is
// needed: this header is part of the library's interface and defines nothing that the platform
// headers define.
#if __has_include(<android/log.h>)
#include <android/log.h>
#else
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#endif

namespace kiv {

// What a delivery does with the listeners it calls.
enum class NotifierDelivery {
    // Calls a copy of them; they stay registered.
    Keep,
    // Takes them, and erases the key.
    Once,
};

namespace notifier_detail {

// The members a notifier shares with the framework's binary, in this order and type: a notifier
// of the framework's own (the global bus, a node's notifier) is built there, from a declaration
// that holds these two members only. Held only to look up, copy or move listeners (and, on the
// rare paths, while a map node is made or the missing event is logged): never while a listener
// runs. A plain std::mutex: the analysis of lock annotations does not see it, so the members it
// guards say so in words.
template <typename Event, typename Msg>
struct SharedMembers {
    struct MsgListener {
        int32_t id;
        std::function<void(Msg&, void*)> callback;
        void* priv;
    };
    using ListenerMap = std::map<Event, std::vector<MsgListener>>;

    mutable std::mutex mMutex;
    // Guarded by mMutex.
    ListenerMap mListenerMap;
};

// What only a once-delivering notifier adds after the shared members: map nodes of erased keys
// kept for reuse, so that a key per request costs no allocation. Such a notifier (a context's
// request notifier) is always built by the library; a keeping one adds nothing, so that one
// built by the framework is read and written only where its declaration has members.
template <typename ListenerMap, NotifierDelivery D>
struct OnceMembers {};

template <typename ListenerMap>
struct OnceMembers<ListenerMap, NotifierDelivery::Once> {
    // Map nodes of erased keys kept for reuse, at most this many.
    static constexpr size_t kSpareNodes = 8;
    // Guarded by mMutex.
    SpareNodes<typename ListenerMap::node_type, kSpareNodes> mSpareNodes;
};

}  // namespace notifier_detail

// Maps an event key to an ordered list of listeners and delivers a message to every listener of
// a key. Thread-safe: every operation may be called from any thread, also from inside a
// listener. Listeners run on the notifying thread, outside the lock, on a snapshot of the list:
// a listener added during a delivery is not called by it, one removed during it still is.
//
// A notifier of NotifierDelivery::Once serves keys that are notified once each (a request's
// completion): a delivery takes the key's listeners out of the map instead of copying them, so
// the key is gone as soon as its delivery starts and a second notification of it finds nothing.
//
// A key with one listener costs no allocation once the notifier has warmed up: registering
// reuses the map node (and its listener storage) of a key erased earlier, and a delivery or a
// removal holds that listener inline instead of in a copied vector. This holds for callbacks
// whose captures fit std::function's own buffer (a pointer or two).
template <typename Event, typename Msg, NotifierDelivery D = NotifierDelivery::Keep>
class MsgNotifier : private notifier_detail::SharedMembers<Event, Msg>,
                    private notifier_detail::OnceMembers<
                        typename notifier_detail::SharedMembers<Event, Msg>::ListenerMap, D> {
    using Shared = notifier_detail::SharedMembers<Event, Msg>;
    using Shared::mListenerMap;
    using Shared::mMutex;

public:
    using Callback = std::function<void(Msg&, void*)>;
    using typename Shared::MsgListener;
    using Delivery = NotifierDelivery;

    MsgNotifier() = default;
    MsgNotifier(const MsgNotifier&) = delete;
    MsgNotifier& operator=(const MsgNotifier&) = delete;

    // The byte offsets of mMutex and mListenerMap in the object, which the framework's binary
    // shares (see the members); for the layout checks.
    std::pair<size_t, size_t> sharedMemberOffsets() const {
        const char* self = reinterpret_cast<const char*>(this);
        return {static_cast<size_t>(reinterpret_cast<const char*>(&mMutex) - self),
                static_cast<size_t>(reinterpret_cast<const char*>(&mListenerMap) - self)};
    }

    // Adds a listener for `event`; returns its position among the event's listeners.
    int registerEvent(Event event, Callback callback, void* priv) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<MsgListener>& listeners = entryLocked(event);
        const int32_t id = static_cast<int32_t>(listeners.size());
        MsgListener& added = listeners.emplace_back();
        added.id = id;
        added.priv = priv;
        // Swapped in: the parameter, empty afterwards, is destroyed by the caller, unlocked.
        added.callback.swap(callback);
        return id;
    }

    // Calls every listener of `event` with (msg, its priv), in registration order.
    void notifyMessage(Event event, Msg& msg) {
        if constexpr (D == Delivery::Once) {
            notifyOnce(event, msg);
        } else {
            Held snapshot;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mListenerMap.find(event);
                if (it == mListenerMap.end()) {
                    logMissingEventLocked();
                    return;
                }
                snapshot.copyOf(it->second);
            }
            snapshot.deliver(msg);
        }
    }

    // Drops every listener of `event`; the (now empty) entry stays.
    void removeListenersForEvent(Event event) { takeListeners(event, false); }

    // Drops the listeners of `event` registered with this id and priv; the others stay. Ids are
    // positions at registration and can repeat once listeners are gone, so the priv tells whose
    // listener it is.
    void removeListener(Event event, int32_t id, void* priv) {
        Held dropped;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mListenerMap.find(event);
        if (it == mListenerMap.end()) {
            return;
        }
        std::vector<MsgListener>& listeners = it->second;
        for (auto listener = listeners.begin(); listener != listeners.end();) {
            if (listener->id == id && listener->priv == priv) {
                dropped.take(*listener);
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
        std::lock_guard<std::mutex> lock(mMutex);
        return mListenerMap.size();
    }

    // Number of listeners of `event`; 0 when it has no entry.
    size_t listenerCount(Event event) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mListenerMap.find(event);
        return it == mListenerMap.end() ? 0 : it->second.size();
    }

private:
    using ListenerMap = typename Shared::ListenerMap;

    // The platform log's priority of a failure (ANDROID_LOG_ERROR).
    static constexpr int kLogPriorityError = 6;

    // Listeners held outside the lock, for one delivery or one removal: one inline, more on the
    // heap. A listener taken out of the map leaves an empty callback behind (swapped, not
    // moved: a moved-from std::function may still hold its target), so the last copy of what a
    // callback owns is released after the lock is.
    class Held {
    public:
        void copyOf(const std::vector<MsgListener>& listeners) {
            if (listeners.size() > 1) {
                mHeld.reserve(listeners.size());
            }
            for (const MsgListener& listener : listeners) {
                mHeld.push_back(listener);
            }
        }
        // Leaves `listeners` empty, with its storage.
        void takeAll(std::vector<MsgListener>& listeners) {
            if (listeners.size() > 1) {
                mHeld.reserve(listeners.size());
            }
            for (MsgListener& listener : listeners) {
                take(listener);
            }
            listeners.clear();
        }
        void take(MsgListener& listener) {
            MsgListener& held = mHeld.emplace_back();
            held.id = listener.id;
            held.priv = listener.priv;
            held.callback.swap(listener.callback);
        }
        void deliver(Msg& msg) {
            for (MsgListener& listener : mHeld) {
                listener.callback(msg, listener.priv);
            }
        }

    private:
        SmallVector<MsgListener, 1> mHeld;
    };

    // The missing event's line, written while the lock is held.
    static void logMissingEventLocked() {
        __android_log_print(kLogPriorityError, "PipelineContext", "the event is null, return");
    }

    // A once-delivering notification: takes the key's listeners and erases the key. The usual
    // key has one listener (a request's completion), held in a plain local rather than in the
    // snapshot, which saves the snapshot's bookkeeping on every frame. Both are destroyed after
    // the delivery: what the listeners hold may call back into this notifier.
    void notifyOnce(Event event, Msg& msg) {
        MsgListener single{};
        Held several;
        bool one = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mListenerMap.find(event);
            if (it == mListenerMap.end()) {
                logMissingEventLocked();
                return;
            }
            std::vector<MsgListener>& listeners = it->second;
            one = listeners.size() == 1;
            if (one) {
                single.id = listeners.front().id;
                single.priv = listeners.front().priv;
                single.callback.swap(listeners.front().callback);
                listeners.clear();
            } else {
                several.takeAll(listeners);
            }
            eraseLocked(it);
        }
        if (one) {
            single.callback(msg, single.priv);
        } else {
            several.deliver(msg);
        }
    }

    // The listeners of `event`, in an entry made (from a spare node when there is one) if the
    // key has none.
    std::vector<MsgListener>& entryLocked(Event event) {
        auto it = mListenerMap.lower_bound(event);
        if (it != mListenerMap.end() && !mListenerMap.key_comp()(event, it->first)) {
            return it->second;
        }
        if constexpr (D == Delivery::Once) {
            if (!this->mSpareNodes.empty()) {
                typename ListenerMap::node_type node = this->mSpareNodes.take();
                node.key() = event;
                return mListenerMap.insert(it, std::move(node))->second;
            }
        }
        return mListenerMap.emplace_hint(it, event, std::vector<MsgListener>())->second;
    }

    // Empties (or erases) the entry of `event`. The listeners are destroyed after the lock is
    // released: what their callbacks hold may call back into this notifier.
    void takeListeners(Event event, bool erase) {
        Held dropped;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mListenerMap.find(event);
        if (it == mListenerMap.end()) {
            return;
        }
        dropped.takeAll(it->second);
        if (erase) {
            eraseLocked(it);
        }
    }

    // Erases an entry whose listeners are gone; its node, with the storage of its empty listener
    // vector, serves a later key.
    void eraseLocked(typename ListenerMap::iterator it) {
        typename ListenerMap::node_type node = mListenerMap.extract(it);
        if constexpr (D == Delivery::Once) {
            // A node that finds no room is freed here, empty.
            this->mSpareNodes.keep(node);
        }
    }

    static_assert(std::is_same_v<decltype(Shared::mMutex), std::mutex>,
                  "the shared layout's mutex");
    static_assert(
        std::is_same_v<decltype(Shared::mListenerMap), std::map<Event, std::vector<MsgListener>>>,
        "the shared layout's listener map");
};

}  // namespace kiv
