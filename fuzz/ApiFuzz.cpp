// Drives the library's whole API as a HAL (and the framework around it) could, from a script of
// operations read out of the input: createSession with a stream set and mode, start, bursts of
// enqueueBuffer with any type, camera, cancelled frames, null, empty and short memory and null
// entries, stop, destroy, completions from a framework thread, and host failures (getBuffer
// failing, copies too small or of no stated size, no buffer manager, no configuration store, no
// priority record, a session index without its record), and calls back in from inside the HAL
// callback.
// After every operation it checks that every buffer handed to the library has come back at most
// once and only while it was out, that no HAL callback ran after stop returned or after the
// session was gone, and after a destroy that every frame of that session has come back. Any
// broken rule aborts with a line that names it.
//
// The script is a sequence of operations, one byte for the operation (modulo 8) and one byte per
// argument: 0 create (slot, stream set with "fresh" from kFreshSet on, mode), 1 start (slot),
// 2 enqueue (slot, type, camera, shape, count), 3 stop (slot), 4 destroy (slot), 5 framework
// completion (slot, type; an operation byte of 0x80 or more runs the next operation out of
// threads instead, or with 0x08 set out of memory: after the number of thread starts in the low
// four bits of its byte, or 2^n - 1 of the library's allocations, the number in the upper four,
// plus one, fail, 16 being all), 6 host setting (which, on/off in the top bit;
// an operation byte of 0x80 or more arms a call from inside the slot's next HAL callback instead:
// slot, then the call in the low two bits, enqueue of a frame of the callback's type, stop, start
// or dropping the last reference, and the enqueued frame's shape in the rest), 7 wait for the
// slot's frames. Missing bytes read as 0; fuzz/corpus/api holds seeds. With KIV_LOG_LEVEL set, the
// library's log goes to stderr.
//
// Speed: the threads that every pipeline starts (and joins) are most of what a session costs,
// so sessions outlive an input. A create without "fresh", on a host as every input starts it,
// takes a warm session: created and started once per (stream set, mode, node mode) for the whole
// process and idle between inputs, so that it is the same for every input that asks for it (the
// gate open, no frame in it). A warm session that an input stops or destroys is spent and goes
// the real way (a later input builds a new one). A "fresh" create, or one on a host whose store,
// configuration or buffer manager the input changed, calls createSession itself and the session
// ends with the input, as every session did before. Between inputs the host is set back to one
// known state (below) instead of being rebuilt, which would drop what the warm sessions use.
// Under libFuzzer (LLVMFuzzerInitialize, below), threads get a small stack, which ASan starts and
// ends faster, a thread that ends carries the next thread's body (fuzz/ThreadStarts.h), and the
// process keeps to one CPU.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "framework/BufferManager.h"
#include "framework/KivMsgBus.h"
#include "fuzz/AllocationFaults.h"
#include "fuzz/ThreadStarts.h"
#include "host/platform/HostLog.h"
#include "host/platform/HostProperties.h"
#include "host/platform/HostTrace.h"
#include "host/services/HostBuffers.h"
#include "host/services/HostConfig.h"
#include "host/services/HostNodes.h"
#include "host/services/HostParams.h"
#include "host/services/HostUtils.h"
#include "session/CameraSession.h"
#include "tests/support/BufferLedger.h"
#include "tests/support/HalFrame.h"

namespace kiv::fuzz {
namespace {

using nlohmann::json;

// root node per camera -> `last` node type (a sink), in one pipeline.
json pipeline(const std::string& name, const std::string& stream, std::vector<int> cameras,
              const std::string& rootType = "passthrough", const std::string& last = "passthrough",
              const std::string& lastId = "") {
    const std::string sink = lastId.empty() ? name + "_sink" : lastId;
    json nodes = json::array();
    json links = json::array();
    json roots = json::array();
    for (int camera : cameras) {
        const std::string root = name + "_root" + std::to_string(camera);
        roots.push_back(root);
        nodes.push_back(
            {{"type", rootType}, {"id", root}, {"outputs", {"out"}}, {"params", {{root, camera}}}});
        links.push_back(
            {{"srcNode", root}, {"srcPort", "out"}, {"dstNode", sink}, {"dstPort", "in"}});
    }
    nodes.push_back({{"type", last}, {"id", sink}, {"inputs", {"in"}}});
    return {{"name", name},       {"id", name + "_id"}, {"stream", stream},
            {"rootNodes", roots}, {"nodes", nodes},     {"links", links}};
}

// The stream sets a script picks from, and the session of the configuration each one matches.
// Every pipeline costs the threads of its pools, so most sessions are small.
const std::vector<std::vector<stream_t>> kStreamSets = {
    {{0, 64, 48, 35, 0}},                                           // "preview": preview
    {{0, 32, 24, 35, 0}},                                           // "fd": async
    {{0, 64, 48, 35, 0}, {0, 128, 96, 33, 0}, {0, 32, 24, 35, 0}},  // "pcf" (mode 0) and
                                                                    // "portrait" (10, 15)
    {{0, 96, 64, 35, 0}},                                           // "video", mode 1 only
    {{0, 48, 32, 35, 0}},                                           // "others": two more types
    {{0, 16, 16, 35, 0}},                                           // "empty": no pipelines
    {{0, 20, 20, 35, 0}},                                           // "ghost": unknown pipeline
    {{0, 24, 24, 35, 0}},                                           // "broken": unknown node type
    {{1, 1, 1, 1, 0}},                                              // matches nothing
    {},                                                             // empty
};
const int kModes[] = {0, 1, 10, 15, 7};
// A create whose stream-set byte is this or more calls createSession itself (the low four bits
// pick the set): rare, since most of what an input does needs a started session, not a new one.
constexpr uint8_t kFreshSet = 0xF0;
const int32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 11, 12, 14, -1, 99};

std::string configText(const std::string& priority) {
    auto streams = [](size_t set) {
        json list = json::array();
        for (const stream_t& s : kStreamSets[set]) {
            list.push_back(
                {{"dir", s.dir}, {"width", s.width}, {"height", s.height}, {"fmt", s.fmt}});
        }
        return list;
    };
    json pipelines = json::array({
        pipeline("prv", "preview_stream", {0, 1}),
        pipeline("cap", "capture_stream", {0}),
        pipeline("fd", "async_stream", {0, 1}, "passthrough", "facedetect", "async_FaceDetect"),
        pipeline("vid", "video_stream", {0}),
        pipeline("cb", "callback_stream", {0, 1}),
        pipeline("rep", "reprocess_stream", {0}),
        pipeline("rvd", "raw_video_stream", {1}),
        pipeline("bad", "nozsl_stream", {0}, "no_such_node_type"),
    });
    json sessions = json::array({
        {{"name", "preview"}, {"streams", streams(0)}, {"pipelines", {"prv"}}},
        {{"name", "fd"}, {"streams", streams(1)}, {"pipelines", {"fd"}}},
        {{"name", "pcf"},
         {"modes", {0}},
         {"streams", streams(2)},
         {"pipelines", {"prv", "cap", "fd"}}},
        {{"name", "portrait"},
         {"modes", {10, 15}},
         {"streams", streams(2)},
         {"pipelines", {"prv", "fd"}}},
        {{"name", "video"}, {"modes", {1}}, {"streams", streams(3)}, {"pipelines", {"vid", "cb"}}},
        {{"name", "others"}, {"streams", streams(4)}, {"pipelines", {"rep", "rvd"}}},
        {{"name", "empty"}, {"streams", streams(5)}, {"pipelines", json::array()}},
        {{"name", "ghost"}, {"streams", streams(6)}, {"pipelines", {"prv", "ghost"}}},
        {{"name", "broken"}, {"streams", streams(7)}, {"pipelines", {"prv", "bad", "fd"}}},
    });
    const json plugin = {
        {"name", "KivPlugin"},
        {"cases", {{{"name", "fd"}, {"src_node", "async_FaceDetect"}, {"dst_node", "fd_root0"}}}}};
    return json{{"priority", priority},
                {"priorities", {{{"name", "default"}}}},
                {"plugin", plugin},
                {"sessions", sessions},
                {"pipelines", pipelines}}
        .dump();
}

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "api fuzz: %s\n", what.c_str());
    abort();
}

host::HostConfig parsed(const std::string& priority) {
    host::ParseResult result = host::parseConfigText(configText(priority), "api.json");
    if (!result.ok) {
        fail("the configuration does not load: " + result.errors.front());
    }
    // Places in the text are of no use here, and copying them would cost more than a run.
    result.config.locations.clear();
    return result.config;
}

const host::HostConfig& config(bool withPriority) {
    static const host::HostConfig good = parsed("default");
    static const host::HostConfig noPriority = parsed("missing");
    return withPriority ? good : noPriority;
}

class Script {
public:
    Script(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool done() const { return mAt >= mSize; }
    uint8_t next() { return mAt < mSize ? mData[mAt++] : 0; }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[next() % N];
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

// A thread of the framework's, kept for the whole fuzzing process (a thread per operation would
// cost more than the rest of a run): runs one task at a time for the caller, who waits for it.
class FrameworkThread {
public:
    static void run(const std::function<void()>& task) {
        static FrameworkThread* thread = new FrameworkThread();
        std::unique_lock<std::mutex> lock(thread->mMutex);
        thread->mTask = &task;
        thread->mChanged.notify_all();
        thread->mChanged.wait(lock, [&] { return thread->mTask == nullptr; });
    }

private:
    FrameworkThread() {
        std::thread([this] {
            std::unique_lock<std::mutex> lock(mMutex);
            for (;;) {
                mChanged.wait(lock, [&] { return mTask != nullptr; });
                (*mTask)();
                mTask = nullptr;
                mChanged.notify_all();
            }
        }).detach();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    const std::function<void()>* mTask = nullptr;
};

// What the HAL keeps for one frame until the library is done with it.
struct HalFrame : test::HalFrame {
    std::vector<kiv_info_t> infos;
};

// A call that a session's next HAL callback makes on that session.
enum class Reentry : int { None, Enqueue, Stop, Start, Destroy };

// One session's side of its HAL callbacks: whether they may still run, and the call armed for
// the next one.
struct CallbackWindow {
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> destroyed{false};
    // The session, for the armed call; set before its first callback can run.
    std::weak_ptr<CameraSession> session;

    std::mutex mutex;
    std::condition_variable idle;
    Reentry armed = Reentry::None;
    // The enqueue's frame shape byte.
    uint8_t shape = 0;
    // A callback is making the armed call.
    bool running = false;
    // Reentry::Destroy: the session's last reference, which the callback drops.
    std::shared_ptr<CameraSession> handOff;

    // Takes the armed call for the running callback (None: nothing armed). A callback that
    // finds nothing armed leaves `running` alone: the one making the call may still be inside
    // it, on another thread or further out on this one (a completion delivered inside its stop).
    Reentry take(uint8_t& shapeOut) {
        std::lock_guard<std::mutex> lock(mutex);
        const Reentry call = armed;
        armed = Reentry::None;
        if (call != Reentry::None) {
            running = true;
        }
        shapeOut = shape;
        return call;
    }
    void taken() {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        idle.notify_all();
    }
    // Disarms the call and waits until no callback is making one, so that the script's reference
    // is the session's last when it drops it.
    void disarm() {
        std::unique_lock<std::mutex> lock(mutex);
        armed = Reentry::None;
        if (!idle.wait_for(lock, std::chrono::seconds(10), [&] { return !running; })) {
            lock.unlock();
            fprintf(stderr, "api fuzz: a call from inside a callback never returned\n");
            abort();
        }
    }
    // The handed-off session, when its callback never came; dropped outside the lock.
    std::shared_ptr<CameraSession> reclaim() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(handOff);
    }
};

// The host as every input starts from: the configuration loaded, the store and the buffer
// manager there, no failure injected, inline nodes, no property, tracing off. Made once with a
// full reset; afterwards only what an input can change is set back, so that the warm sessions
// keep their listeners and node settings.
struct KnownHost {
    KnownHost() {
        static const bool once = [] {
            host::resetHost();
            BufferManager::createInstance();
            // Started now, so that no outage of a script's finds it missing.
            FrameworkThread::run([] {});
            return true;
        }();
        (void)once;
        host::setConfigStoreAvailable(true);
        host::setConfig(config(true));
        host::setBufferManagerPresence(host::BufferManagerPresence::Present);
        host::setGetBufferFails(false);
        host::setForcedBufferCapacity(0);
        host::setGotBufferSizeUnstated(false);
        host::clearParamCalls();
        host::setMultiNodeBypass("");
        host::clearProperties();
        host::setTracingEnabled(false);
        host::clearTraceEvents();
        host::setDefaultInline(true);
    }
};

// Where the HAL callback of a warm session leads during the input that holds it.
struct CallbackTarget {
    std::function<void(PipeLineType, Buffer*, void*)> deliver;
};

// Sessions kept across inputs, by (stream set, mode, node mode). Used by the fuzzing thread only.
class WarmSessions {
public:
    struct Warm {
        std::shared_ptr<CameraSession> session;
        // The callback's target, swapped per input; null between inputs.
        std::shared_ptr<std::shared_ptr<CallbackTarget>> target;
        size_t nodes = 0;
        size_t busListeners = 0;
        // Held by a slot of the running input; the other slot gets a session of its own.
        bool held = false;
    };
    struct Entry {
        // False: createSession or start failed for this key, deterministically; no session.
        bool made = false;
        Warm warm;
    };

    static WarmSessions& get() {
        static WarmSessions* sessions = [] {
            // Ended before the host's own statics, so that no thread of theirs outlives the
            // process's last checks.
            std::atexit([] { get().mEntries.clear(); });
            return new WarmSessions();
        }();
        return *sessions;
    }

    // The warm session for the key, built on first use; null when it cannot be made. `busy`:
    // it is held already.
    Warm* take(size_t set, int mode, bool inlineNodes, bool& busy) {
        const Key key{set, mode, inlineNodes};
        auto found = mEntries.find(key);
        if (found == mEntries.end()) {
            found = mEntries.emplace(key, build(set, mode)).first;
        }
        Warm& warm = found->second.warm;
        busy = found->second.made && warm.held;
        if (!found->second.made || busy) {
            return nullptr;
        }
        warm.held = true;
        return &warm;
    }
    // The session is spent (stopped or destroyed): a later input builds a new one.
    void retire(const CameraSession* session) {
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
            if (it->second.made && it->second.warm.session.get() == session) {
                mEntries.erase(it);
                return;
            }
        }
    }
    size_t nodes() const {
        size_t count = 0;
        for (const auto& entry : mEntries) {
            count += entry.second.warm.nodes;
        }
        return count;
    }
    size_t busListeners() const {
        size_t count = 0;
        for (const auto& entry : mEntries) {
            count += entry.second.warm.busListeners;
        }
        return count;
    }
    // Opens every warm asynchronous context's gate, as the face detector does when it is done.
    void openGates() const {
        if (busListeners() != 0) {
            KivGlobalMsg_t done{"FdSDKFlag", {1}};
            gKivMsgBus.notifyMessage(GLOBAL_EVENT_SDK_FLAG, done);
        }
    }

private:
    struct Key {
        size_t set;
        int mode;
        bool inlineNodes;
        bool operator<(const Key& other) const {
            return std::tie(set, mode, inlineNodes) <
                   std::tie(other.set, other.mode, other.inlineNodes);
        }
    };

    static Entry build(size_t set, int mode) {
        Entry entry;
        const size_t nodesBefore = host::liveNodeCount();
        const size_t listenersBefore = gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG);
        std::shared_ptr<CameraSession> session =
            CameraSession::createSession(kStreamSets[set], mode);
        if (!session) {
            return entry;
        }
        auto target = std::make_shared<std::shared_ptr<CallbackTarget>>();
        session->mCallback = [target](PipeLineType type, Buffer* buffer, void* priv) {
            std::shared_ptr<CallbackTarget> now = std::atomic_load(target.get());
            if (!now) {
                fail("a warm session's HAL callback ran between inputs");
            }
            now->deliver(type, buffer, priv);
        };
        if (!session->start()) {
            return entry;
        }
        entry.made = true;
        entry.warm.session = std::move(session);
        entry.warm.target = std::move(target);
        entry.warm.nodes = host::liveNodeCount() - nodesBefore;
        entry.warm.busListeners = gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG) - listenersBefore;
        return entry;
    }

    std::map<Key, Entry> mEntries;
};

struct Slot {
    std::shared_ptr<CameraSession> session;
    std::shared_ptr<CallbackWindow> window;
    int owner = 0;
    bool started = false;
    // Held for this input only: kept warm for the next one unless the input spent it.
    WarmSessions::Warm* warm = nullptr;
};

class ApiRun {
public:
    ApiRun() { WarmSessions::get().openGates(); }

    ~ApiRun() {
        endOutage();
        for (Slot& slot : mSlots) {
            release(slot);
        }
        reclaimHandOffs();
        if (!mLedger.waitSettled(std::chrono::seconds(10))) {
            fail(std::to_string(mLedger.unsettled()) + " frames never came back");
        }
        check("after the last destroy");
        if (host::buffersOutstanding() != 0) {
            fail(std::to_string(host::buffersOutstanding()) +
                 " buffers outstanding after every session is gone");
        }
        // What is left is the warm sessions' own. A session dropped inside a callback on a
        // node's thread finishes its teardown once that callback has returned, a moment after
        // its last frame is on the books: its nodes and listeners get a bounded while to go.
        const WarmSessions& warm = WarmSessions::get();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((host::liveNodeCount() != warm.nodes() ||
                gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG) != warm.busListeners()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (host::liveNodeCount() != warm.nodes()) {
            fail(std::to_string(host::liveNodeCount()) +
                 " nodes alive after every session is gone (" + std::to_string(warm.nodes()) +
                 " of warm sessions)");
        }
        if (gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG) != warm.busListeners()) {
            fail(std::to_string(gKivMsgBus.listenerCount(GLOBAL_EVENT_SDK_FLAG)) +
                 " listeners left on the global bus after every session is gone (" +
                 std::to_string(warm.busListeners()) + " of warm sessions)");
        }
    }

    void step(Script& script) {
        const uint8_t op = script.next();
        // Arguments are read one statement at a time: the order in which a call's arguments are
        // evaluated differs between compilers, and an input must mean the same under each.
        switch (op % 8) {
            case 0: {
                Slot& slot = mSlots[script.next() % 2];
                const uint8_t set = script.next();
                create(slot, set, script.pick(kModes));
                break;
            }
            case 1:
                start(mSlots[script.next() % 2]);
                break;
            case 2:
                enqueueBurst(script);
                break;
            case 3:
                stop(mSlots[script.next() % 2]);
                break;
            case 4:
                destroy(mSlots[script.next() % 2]);
                break;
            case 5: {
                if (op >= 0x80) {
                    runOut((op & 0x08) != 0 ? Resource::Memory : Resource::Threads, script.next());
                    return;
                }
                Slot& slot = mSlots[script.next() % 2];
                completeFromFrameworkThread(slot, script.pick(kTypes));
                break;
            }
            case 6:
                if (op >= 0x80) {
                    Slot& slot = mSlots[script.next() % 2];
                    armReentry(slot, script.next());
                } else {
                    inject(script.next());
                }
                break;
            default:
                // Lets threaded nodes catch up, so that a later stop may find nothing in flight.
                if (!mLedger.waitSettled(std::chrono::seconds(10),
                                         mSlots[script.next() % 2].owner)) {
                    fail("frames of a started session never came back");
                }
                break;
        }
        // An outage lasts for the one operation after it.
        if (mOutage) {
            endOutage();
        }
        check("after an operation");
    }

private:
    void check(const char* when) {
        const std::string broken = mLedger.violation();
        if (!broken.empty()) {
            fail(std::string(when) + ": " + broken);
        }
    }

    void create(Slot& slot, uint8_t set, int mode) {
        // A session costs the threads of its pipelines; more of them in one run find no more.
        constexpr int kMaxCreates = 3;
        if (slot.session || mCreates == kMaxCreates) {
            return;
        }
        ++mCreates;
        const size_t streams = (set & 0x0F) % kStreamSets.size();
        slot.owner = ++mOwners;
        slot.window = std::make_shared<CallbackWindow>();
        mWindows.push_back({slot.window, slot.owner});
        auto deliver = [this, owner = slot.owner, window = slot.window](
                           PipeLineType type, Buffer* buffer, void* priv) {
            onCallback(owner, *window, type, buffer, priv);
        };
        bool busy = false;
        // A session made while thread starts fail is not the one every input starts from.
        if (set < kFreshSet && !mHostChanged && !mTornDownInCallback && !mOutage) {
            slot.warm = WarmSessions::get().take(streams, mode, host::defaultInline(), busy);
            if (slot.warm != nullptr) {
                slot.session = slot.warm->session;
                slot.window->session = slot.session;
                std::atomic_store(slot.warm->target.get(),
                                  std::make_shared<CallbackTarget>(CallbackTarget{deliver}));
                slot.started = true;
                return;
            }
            if (!busy) {
                return;  // createSession fails for these streams and mode
            }
        }
        {
            LibraryCall call;
            slot.session = CameraSession::createSession(kStreamSets[streams], mode);
        }
        if (slot.session) {
            slot.started = false;
            slot.window->session = slot.session;
            slot.session->mCallback = deliver;
        }
    }

    // Every HAL callback of a session of `owner`, on whatever thread delivers it.
    void onCallback(int owner, CallbackWindow& window, PipeLineType type, Buffer* buffer,
                    void* priv) {
        // Delivered inside a call of the script's, on its thread, too.
        HarnessCode harness;
        if (window.destroyed.load()) {
            mLedger.noteLateCallback("after its session was destroyed");
        } else if (window.stopReturned.load()) {
            mLedger.noteLateCallback("after stop returned");
        }
        reenter(owner, window, type);
        // Last: once the frame is on the books as back, the input may end.
        mLedger.onCompleted(type, buffer, priv);
    }

    void start(Slot& slot) {
        if (slot.session) {
            LibraryCall call;
            slot.session->start();
            slot.started = slot.session->status() == CameraSession::STARTED;
        }
    }

    void stop(Slot& slot) {
        if (slot.session) {
            spend(slot);
            LibraryCall call;
            slot.session->stop();
            slot.window->stopReturned.store(true);
            slot.started = false;
        }
    }

    // A warm session stopped or destroyed is no longer the one every input starts from; its
    // callback still leads to this input, which now ends it like a session of its own.
    void spend(Slot& slot) {
        if (slot.warm != nullptr) {
            WarmSessions::get().retire(slot.session.get());
            slot.warm = nullptr;
        }
    }

    void destroy(Slot& slot) {
        if (!slot.session) {
            return;
        }
        spend(slot);
        // A callback making its armed call holds the session too; the script's reference is
        // the last once it is done.
        slot.window->disarm();
        {
            LibraryCall call;
            slot.session.reset();
        }
        slot.window->destroyed.store(true);
        slot.started = false;
        expectSettled(slot.owner);
    }

    // Every frame of `owner` is back once its session is gone.
    void expectSettled(int owner) {
        const size_t left = mLedger.unsettled(owner);
        if (left != 0) {
            fail(std::to_string(left) + " frames still out after their session was destroyed:\n" +
                 mLedger.describeUnsettled(owner));
        }
    }

    // End of the input: a warm session that the input did not spend stays for the next one, once
    // its frames are back; every other session is destroyed.
    void release(Slot& slot) {
        if (slot.warm == nullptr) {
            destroy(slot);
            return;
        }
        slot.window->disarm();
        if (!mLedger.waitSettled(std::chrono::seconds(10), slot.owner)) {
            fail("frames of a warm session never came back");
        }
        std::atomic_store(slot.warm->target.get(), std::shared_ptr<CallbackTarget>());
        slot.warm->held = false;
        slot.warm = nullptr;
        slot.session.reset();
    }

    // Sessions handed to a callback that never came: the script drops them now.
    void reclaimHandOffs() {
        for (const auto& [window, owner] : mWindows) {
            window->disarm();
            if (std::shared_ptr<CameraSession> last = window->reclaim()) {
                last.reset();
                window->destroyed.store(true);
                expectSettled(owner);
            }
        }
    }

    // Arms the slot's next HAL callback with a call on its own session; the byte's upper bits
    // shape an enqueued frame.
    void armReentry(Slot& slot, uint8_t what) {
        if (!slot.session) {
            return;
        }
        CallbackWindow& window = *slot.window;
        std::lock_guard<std::mutex> lock(window.mutex);
        if (window.running || window.handOff) {
            return;
        }
        const Reentry call = static_cast<Reentry>(what % 4 + 1);
        if (call == Reentry::Destroy || call == Reentry::Stop) {
            spend(slot);
            mTornDownInCallback = true;
        }
        if (call == Reentry::Destroy) {
            // The callback drops the last reference; the script no longer holds the session.
            window.handOff = std::move(slot.session);
            slot.started = false;
        }
        window.armed = call;
        window.shape = what >> 2;
    }

    // The armed call, made once from inside a callback of `type`.
    void reenter(int owner, CallbackWindow& window, PipeLineType type) {
        uint8_t shape = 0;
        const Reentry call = window.take(shape);
        if (call == Reentry::None) {
            return;
        }
        std::shared_ptr<CameraSession> session;
        if (call == Reentry::Destroy) {
            session = window.reclaim();
        } else {
            session = window.session.lock();
        }
        if (session && call == Reentry::Stop) {
            session->stop();
            // Served off the HAL's thread: no callback enters after it returns (refused only
            // inside enqueueBuffer, where the script's own stop decides).
            if (std::this_thread::get_id() != mScriptThread &&
                session->status() != CameraSession::STARTED) {
                window.stopReturned.store(true);
            }
        } else if (session && call == Reentry::Start) {
            session->start();
        } else if (session && call == Reentry::Enqueue) {
            // The next frame of the same type, as a HAL feeds its pipeline from the callback.
            const int32_t frameId = ++mFrameIds;
            HalFrame& frame = makeFrame(frameId, 0, shape);
            const bool noEntry = (shape & 0x7) == 7;
            mLedger.beginEnqueue(frameId, type, frame.entry.frameType >= 15, owner);
            const int result = session->enqueueBuffer(type, noEntry ? nullptr : &frame.entry,
                                                      (shape & 0x10) != 0 ? &frame.infos : nullptr);
            mLedger.endEnqueue(result);
        }
        // Reentry::Destroy: the last reference goes here, inside the callback.
        session.reset();
        window.taken();
    }

    // One to eight frames of one type and camera; the shape byte picks cancelled frames, info
    // lists, and memory that is missing, empty or shorter than the frame, or no entry at all.
    void enqueueBurst(Script& script) {
        Slot& slot = mSlots[script.next() % 2];
        const PipeLineType type = static_cast<PipeLineType>(script.pick(kTypes));
        const uint8_t camera = script.next() % 3;
        const uint8_t shape = script.next();
        const int count = script.next() % 8 + 1;
        // A session handed to its callback for the last drop is fed too, through a reference of
        // the burst's own: whichever goes last tears it down.
        std::shared_ptr<CameraSession> session =
            slot.session ? slot.session : (slot.window ? slot.window->session.lock() : nullptr);
        if (!session) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            const int32_t frameId = ++mFrameIds;
            HalFrame& frame = makeFrame(frameId, camera, shape);
            const bool noEntry = (shape & 0x7) == 7;
            const bool withInfos = (shape & 0x10) != 0;
            mLedger.beginEnqueue(frameId, type, frame.entry.frameType >= 15, slot.owner);
            int result = -1;
            {
                LibraryCall call;
                result = session->enqueueBuffer(type, noEntry ? nullptr : &frame.entry,
                                                withInfos ? &frame.infos : nullptr);
            }
            mLedger.endEnqueue(result);
        }
    }

    // On the script's thread or inside a callback.
    HalFrame& makeFrame(int32_t frameId, uint8_t camera, uint8_t shape) {
        HalFrame* made = nullptr;
        {
            std::lock_guard<std::mutex> lock(mFramesMutex);
            made = &mFrames.emplace_back();
        }
        HalFrame& frame = *made;
        GraphicBufferEntry& entry =
            *frame.fill(frameId, camera, 32, 24, static_cast<unsigned char>(frameId));
        const uint32_t full = entry.size;
        switch (shape & 0x7) {
            case 1:  // fd only
                entry.vaddr = nullptr;
                break;
            case 2:
                entry.size = 0;
                break;
            case 3:
                entry.size = full - 1;
                break;
            case 4:  // memory without a frame size
                entry.width = 0;
                entry.height = 0;
                break;
            default:
                break;
        }
        entry.frameType = (shape & 0x8) != 0 ? 15 : 0;
        entry.streamType = shape >> 5;
        frame.infos.resize((shape >> 6) & 1);
        for (kiv_info_t& info : frame.infos) {
            info.value = 200 + frameId;
        }
        return frame;
    }

    // The framework completes a buffer of its own through a context, on a thread of its own.
    void completeFromFrameworkThread(Slot& slot, int32_t type) {
        if (!slot.session) {
            return;
        }
        const auto& contexts = slot.session->pipelineContexts();
        auto it = contexts.find(static_cast<PipeLineType>(type));
        if (it == contexts.end()) {
            return;
        }
        std::shared_ptr<PipelineContext> context = it->second;
        const int32_t key = -(++mFrameIds);
        const int owner = slot.owner;
        FrameworkThread::run([&] {
            BufferManager* manager = BufferManager::getInstance();
            Buffer* buffer = nullptr;
            if (manager == nullptr ||
                manager->getBuffer(BUFFER_USAGE_STREAM, 8, 8, buffer, false) != 0) {
                return;
            }
            mLedger.adopt(buffer, key, 0, owner);
            context->bufferCompleted(buffer, nullptr);
        });
    }

    enum class Resource { Threads, Memory };

    // The next operation runs with the process out of threads or memory: after `what`'s low four
    // bits of thread starts (n), or 2^n - 1 of the library's allocations on this thread, the
    // next (upper four bits + 1) fail; 16 of them is an outage.
    void runOut(Resource resource, uint8_t what) {
        const unsigned count = (what >> 4) + 1U;
        const unsigned all = count == 16 ? ~0U : count;
        if (resource == Resource::Threads) {
            failThreadStarts(what & 0x0F, all);
        } else {
            failAllocations((1U << (what & 0x0F)) - 1, all);
        }
        mOutage = true;
    }
    void endOutage() {
        failThreadStarts(0, 0);
        failAllocations(0, 0);
        mOutage = false;
    }

    void inject(uint8_t what) {
        const bool on = (what & 0x80) != 0;
        switch (what % 8) {
            case 0:
                host::setGetBufferFails(on);
                break;
            case 1:
                // A fresh buffer that states too small a capacity, or none at all.
                if ((what & 0x40) != 0) {
                    host::setGotBufferSizeUnstated(on);
                } else {
                    host::setForcedBufferCapacity(on ? 16 : 0);
                }
                break;
            case 2:
                setBufferManager(static_cast<host::BufferManagerPresence>((what >> 3) % 3));
                break;
            case 3:
                host::setConfigStoreAvailable(!on);
                mHostChanged = true;
                break;
            case 4:
                // A store without the priority record, or one whose index names a session it
                // holds no record of.
                if ((what & 0x40) != 0) {
                    host::setMissingSessionInfo(on ? "preview" : "");
                } else {
                    host::setConfig(config(!on));
                }
                mHostChanged = true;
                break;
            case 5:
                host::setProperty("persist.vendor.cam.kivbypass", on ? "async_FaceDetect" : "0");
                break;
            case 6:
                host::setProperty("persist.vendor.cam.markafroi.enable", on ? "1" : "0");
                break;
            default:
                // Sessions created from now on: threaded nodes, or inline ones; tracing on or off.
                host::setDefaultInline(!on);
                host::setTracingEnabled((what & 0x40) != 0);
                break;
        }
    }

    // A device has its buffer manager or not; it does not lose it while buffers are out. So the
    // presence changes only while no session is started and every frame has come back.
    void setBufferManager(host::BufferManagerPresence presence) {
        for (const Slot& slot : mSlots) {
            if (slot.started) {
                return;
            }
        }
        if (!mLedger.waitSettled(std::chrono::seconds(10))) {
            fail("frames of stopped sessions never came back");
        }
        host::setBufferManagerPresence(presence);
        mHostChanged = true;
    }

    KnownHost mHost;
    // Every line is formatted, as on a device with the log turned up, but kept off stderr
    // unless KIV_LOG_LEVEL asks for it (to read what a failing input did).
    host::LogCapture mLog{getenv("KIV_LOG_LEVEL") != nullptr ? 0 : host::LogCapture::kAllLevels};
    test::BufferLedger mLedger;
    Slot mSlots[2];
    // Frames live until every session is gone; a deque keeps their addresses.
    std::mutex mFramesMutex;
    std::deque<HalFrame> mFrames;
    std::atomic<int32_t> mFrameIds{0};
    const std::thread::id mScriptThread = std::this_thread::get_id();
    // Every session's callback side of this input, with its owner.
    std::vector<std::pair<std::shared_ptr<CallbackWindow>, int>> mWindows;
    int mOwners = 0;
    int mCreates = 0;
    // The input changed what createSession or start depend on: no warm session fits.
    bool mHostChanged = false;
    // Thread starts or the library's allocations fail during the next operation (runOut).
    bool mOutage = false;
    // A session of this input is stopped or dropped inside its callback, on whatever thread
    // delivers it: its bus listeners and nodes may go while the script goes on (nodes even after
    // its last frame came back), so no warm session is built in this input (it counts its nodes
    // and listeners by how much the live counts grow); the next input starts once they are gone.
    bool mTornDownInCallback = false;
};

}  // namespace
}  // namespace kiv::fuzz

// A warm session's threads live across inputs. What such a thread keeps in a thread_local (the
// list of destructors glibc runs at its exit, the host node runtime's stack of running nodes) is
// reachable only through the live thread's TLS, which the per-input leak check would take for a
// leak of the input that first used it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:__cxa_thread_atexit_impl\n"
           "leak:InsideScope::InsideScope\n";
}

namespace {

// Whether this process starts fuzzing processes of its own (-fork=N, -jobs=N): those pick their
// CPUs themselves, from the set this one leaves them.
bool startsJobs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        for (const char* parent : {"-fork=", "-jobs=", "-workers="}) {
            if (flag.rfind(parent, 0) == 0 && flag != std::string(parent) + "0") {
                return true;
            }
        }
    }
    return false;
}

// Every thread of the process on one of the CPUs it may use: the one it runs on now, where the
// scheduler put the new process (an idle one, as a rule, so that forked jobs spread over the
// CPUs), or one picked by its pid. An input is a chain of hand-overs between threads, and waking a
// thread that sleeps on another CPU of a VM costs tens of microseconds: on one CPU an input takes a
// third of the time or less (550-900 inputs a second against 310). Threads still interleave, at
// every wake and time slice, though not at the same instant; KIV_FUZZ_ALL_CPUS=1 keeps them on
// every CPU.
void keepToOneCpu(int argc, char** argv) {
    if (getenv("KIV_FUZZ_ALL_CPUS") != nullptr || startsJobs(argc, argv)) {
        return;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
        return;
    }
    int chosen = sched_getcpu();
    if (chosen < 0 || chosen >= CPU_SETSIZE || !CPU_ISSET(chosen, &allowed)) {
        chosen = -1;
        int pick = static_cast<int>(getpid() % CPU_COUNT(&allowed));
        for (int cpu = 0; cpu < CPU_SETSIZE && chosen < 0; ++cpu) {
            if (CPU_ISSET(cpu, &allowed) && pick-- == 0) {
                chosen = cpu;
            }
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) {
        fprintf(stderr, "api fuzz: threads stay on every CPU\n");
    }
}

}  // namespace

// Under ASan a thread's start and exit cost in proportion to its stack (the sanitizer clears the
// stack's shadow, mapping it afresh when it is large, under the process's memory-map lock, which
// every other thread's start, exit and page fault then waits for), and an input starts and joins
// threads by the dozen. Half a megabyte is ample for every thread of the library and the host.
// Set for the libFuzzer target only, as is the single CPU; the replay keeps the system's default.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    keepToOneCpu(*argc, *argv);
    constexpr size_t kThreadStack = 512 * 1024;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        if (pthread_attr_setstacksize(&attributes, kThreadStack) != 0 ||
            pthread_setattr_default_np(&attributes) != 0) {
            fprintf(stderr, "api fuzz: threads keep the default stack size\n");
        }
        pthread_attr_destroy(&attributes);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Long scripts only repeat what short ones do, slower.
    constexpr int kMaxSteps = 48;
    kiv::fuzz::Script script(data, size);
    {
        kiv::fuzz::ApiRun run;
        for (int steps = 0; steps < kMaxSteps && !script.done(); ++steps) {
            run.step(script);
        }
    }
    return 0;
}
