// What a HAL does from inside its completion callback, on every thread that delivers one: call
// back into the session or drop its last reference to it. Every case must return; a hang ends
// the process from a watchdog instead of stalling the suite.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "framework/BufferManager.h"
#include "host/platform/HostProperties.h"
#include "host/services/HostNode.h"
#include "host/services/HostNodes.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/HalHarness.h"
#include "tests/support/Sync.h"

namespace kiv::test {
namespace {

using nlohmann::json;

const std::vector<stream_t> kOneStream = {{0, 64, 48, 35, 0}};

// Runs `body` on a thread of its own; if it does not end within the limit, the process ends
// with a line naming the case (a hung thread could not be joined, nor the process exit).
void underWatchdog(const std::string& name, const std::function<void()>& body) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread runner([body, finished] {
        body();
        finished->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fprintf(stderr, "case %s hung for 10 s: a call from the callback did not return\n",
                name.c_str());
        fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
}

// A node at work until it is flushed: the completion of its request then arrives while stop()
// is flushing.
class UntilFlushedNode : public host::HostNode {
public:
    UntilFlushedNode(const std::string& type, const std::string& id, Latch& working)
        : HostNode(type, id), mWorking(working) {}

protected:
    void onProcess(passerRequest& /*request*/) override {
        mWorking.countDown();
        waitUnlessFlushed(std::chrono::seconds(20));
    }

private:
    Latch& mWorking;
};

// root -> sink on camera 0, the nodes threaded or inline.
json pipeline(const std::string& name, const std::string& stream, bool runInline,
              const std::string& rootType = "passthrough") {
    auto node = [&](const std::string& id, bool root) {
        json params = json::object();
        if (root) {
            params[id] = 0;
        }
        params["inline"] = runInline;
        return json{{"type", root ? rootType : "passthrough"},
                    {"id", id},
                    {"params", params},
                    {root ? "outputs" : "inputs", json::array({root ? "out" : "in"})}};
    };
    return {{"name", name},
            {"id", name + "_id"},
            {"stream", stream},
            {"rootNodes", json::array({name + "_root"})},
            {"nodes", json::array({node(name + "_root", true), node(name + "_sink", false)})},
            {"links", json::array({{{"srcNode", name + "_root"},
                                    {"srcPort", "out"},
                                    {"dstNode", name + "_sink"},
                                    {"dstPort", "in"}}})}};
}

enum class Call { Enqueue, Stop, Start, Destroy };
// Where the completion that makes the call is delivered: the HAL's own thread inside
// enqueueBuffer (a cancelled frame), a node's thread, a node's thread while the HAL's thread is
// inside stop() (the flush ends the node's work), the asynchronous context's worker (inline
// nodes), that worker with more asynchronous jobs queued behind the one that calls (the
// callback waits until they are), or a framework thread that completes a buffer through the
// context's entry.
enum class Deliverer {
    HalCancelPath,
    NodeThread,
    NodeThreadDuringStop,
    ContextWorker,
    ContextWorkerJobsQueued,
    FrameworkThread
};

struct ReentryCase {
    const char* name;
    Call call;
    Deliverer deliverer;
    // What the call returns (enqueueBuffer's int, start's and stop's bool as 0/1); unused for
    // Destroy.
    int expected;
};

void PrintTo(const ReentryCase& c, std::ostream* out) {
    *out << c.name;
}

// Fulfils a promise when the last copy of the HAL callback goes, that is when the session that
// held it is destroyed.
struct DestroyedSignal {
    std::promise<void> promise;
    ~DestroyedSignal() { promise.set_value(); }
};

// Makes `call` on the session from inside its callback; what it returned (0 for Destroy).
int callIn(Call call, CameraSession& session, std::shared_ptr<CameraSession>& owner,
           GraphicBufferEntry* next) {
    switch (call) {
        case Call::Enqueue:
            return session.enqueueBuffer(PIPE_TYPE_PREVIEW, next, nullptr);
        case Call::Stop:
            return session.stop() ? 1 : 0;
        case Call::Start:
            return session.start() ? 1 : 0;
        case Call::Destroy:
            owner.reset();
            return 0;
    }
    return 0;
}

class CallbackReentryTest : public HostFixture, public ::testing::WithParamInterface<ReentryCase> {
protected:
    void runCase(const ReentryCase& c);
    // Brings the first completion to the callback on the thread `deliverer` names.
    void deliver(Deliverer deliverer, CameraSession& session,
                 const std::shared_ptr<CameraSession>& owner, Latch& working, Gate& queued);
};

void CallbackReentryTest::deliver(Deliverer deliverer, CameraSession& session,
                                  const std::shared_ptr<CameraSession>& owner, Latch& working,
                                  Gate& queued) {
    switch (deliverer) {
        case Deliverer::HalCancelPath:
            EXPECT_EQ(session.enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0, 15), nullptr),
                      0);
            break;
        case Deliverer::NodeThread:
            EXPECT_EQ(session.enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0), nullptr), 0);
            break;
        case Deliverer::NodeThreadDuringStop: {
            EXPECT_EQ(session.enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0), nullptr), 0);
            working.wait();
            // The HAL holds its reference while it calls stop, as it must.
            std::shared_ptr<CameraSession> caller = owner;
            EXPECT_FALSE(caller->stop());
            break;
        }
        case Deliverer::ContextWorker:
            EXPECT_EQ(session.enqueueBuffer(PIPE_TYPE_ASYNC, hal.makeEntry(1, 0), nullptr), 0);
            break;
        case Deliverer::ContextWorkerJobsQueued:
            // The first job's callback waits; the next two jobs queue behind it and run after
            // the session (and its context) went from inside that callback.
            for (int32_t id = 1; id <= 3; ++id) {
                EXPECT_EQ(session.enqueueBuffer(PIPE_TYPE_ASYNC, hal.makeEntry(id, 0), nullptr), 0);
            }
            queued.open();
            break;
        case Deliverer::FrameworkThread: {
            std::shared_ptr<PipelineContext> ctx = session.pipelineContexts().at(PIPE_TYPE_PREVIEW);
            std::thread framework([ctx] {
                Buffer* buffer = nullptr;
                BufferManager::getInstance()->getBuffer(BUFFER_USAGE_STREAM, 64, 48, buffer, false);
                ctx->bufferCompleted(buffer, nullptr);
            });
            framework.join();
            break;
        }
    }
}

void CallbackReentryTest::runCase(const ReentryCase& c) {
    Latch working(1);
    host::registerNodeType("until_flushed", [&](const std::string& type, const std::string& id) {
        return std::unique_ptr<Node>(new UntilFlushedNode(type, id, working));
    });
    const bool duringStop = c.deliverer == Deliverer::NodeThreadDuringStop;
    load(configJson({sessionJson("s", kOneStream, {"p", "a"})},
                    json::array({pipeline("p", "preview_stream", false,
                                          duringStop ? "until_flushed" : "passthrough"),
                                 pipeline("a", "async_stream", true)})));
    host::setProperty("persist.vendor.cam.kivbypass", "async_FaceDetect");
    std::shared_ptr<CameraSession> owner = CameraSession::createSession(kOneStream, 0);
    ASSERT_TRUE(owner);
    std::weak_ptr<CameraSession> watched = owner;
    CameraSession* session = owner.get();

    auto signal = std::make_shared<DestroyedSignal>();
    std::future<void> destroyed = signal->promise.get_future();
    std::promise<int> acted;
    std::future<int> actedResult = acted.get_future();
    std::atomic<bool> first{true};
    CameraSession::Callback record = hal.callback();
    GraphicBufferEntry* next = hal.makeEntry(50, 0);
    Gate queued;
    session->mCallback = [&, record, signal](PipeLineType type, Buffer* buffer, void* priv) {
        record(type, buffer, priv);
        if (!first.exchange(false)) {
            return;
        }
        if (c.deliverer == Deliverer::ContextWorkerJobsQueued) {
            queued.wait();
        }
        acted.set_value(callIn(c.call, *session, owner, next));
    };
    signal.reset();
    ASSERT_TRUE(session->start());

    deliver(c.deliverer, *session, owner, working, queued);
    ASSERT_TRUE(boundedWait(actedResult));
    const int result = actedResult.get();
    if (c.call != Call::Destroy) {
        EXPECT_EQ(result, c.expected);
        // The HAL's own teardown, after the case.
        owner->stop();
        owner.reset();
    }
    ASSERT_TRUE(boundedWait(destroyed));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(host::buffersOutstanding(), 0u);
    for (const Hal::Completion& done : hal.completions()) {
        EXPECT_NE(done.buffer, nullptr);
    }
}

TEST_P(CallbackReentryTest, EveryCallFromTheCallbackReturns) {
    const ReentryCase& c = GetParam();
    underWatchdog(c.name, [&] { runCase(c); });
}

// On the HAL's thread inside enqueueBuffer the session's mutex is held: enqueueBuffer, start and
// stop are refused there (-1, false). Elsewhere enqueueBuffer is served (refused while the session
// stops), start finds the session started and stop stops it (or leaves it to the stop under way).
INSTANTIATE_TEST_SUITE_P(
    Calls, CallbackReentryTest,
    ::testing::Values(
        ReentryCase{"EnqueueOnHalCancelPath", Call::Enqueue, Deliverer::HalCancelPath, -1},
        ReentryCase{"EnqueueOnNodeThread", Call::Enqueue, Deliverer::NodeThread, 0},
        ReentryCase{"EnqueueOnNodeThreadDuringStop", Call::Enqueue, Deliverer::NodeThreadDuringStop,
                    -1},
        ReentryCase{"EnqueueOnContextWorker", Call::Enqueue, Deliverer::ContextWorker, 0},
        ReentryCase{"EnqueueOnFrameworkThread", Call::Enqueue, Deliverer::FrameworkThread, 0},
        ReentryCase{"StopOnHalCancelPath", Call::Stop, Deliverer::HalCancelPath, 0},
        ReentryCase{"StopOnNodeThread", Call::Stop, Deliverer::NodeThread, 0},
        ReentryCase{"StopOnNodeThreadDuringStop", Call::Stop, Deliverer::NodeThreadDuringStop, 0},
        ReentryCase{"StopOnContextWorker", Call::Stop, Deliverer::ContextWorker, 0},
        ReentryCase{"StopOnFrameworkThread", Call::Stop, Deliverer::FrameworkThread, 0},
        ReentryCase{"StartOnHalCancelPath", Call::Start, Deliverer::HalCancelPath, 0},
        ReentryCase{"StartOnNodeThread", Call::Start, Deliverer::NodeThread, 0},
        ReentryCase{"StartOnNodeThreadDuringStop", Call::Start, Deliverer::NodeThreadDuringStop, 0},
        ReentryCase{"StartOnContextWorker", Call::Start, Deliverer::ContextWorker, 0},
        ReentryCase{"StartOnFrameworkThread", Call::Start, Deliverer::FrameworkThread, 0},
        ReentryCase{"DestroyOnHalCancelPath", Call::Destroy, Deliverer::HalCancelPath, 0},
        ReentryCase{"DestroyOnNodeThread", Call::Destroy, Deliverer::NodeThread, 0},
        ReentryCase{"DestroyOnNodeThreadDuringStop", Call::Destroy, Deliverer::NodeThreadDuringStop,
                    0},
        ReentryCase{"DestroyOnContextWorker", Call::Destroy, Deliverer::ContextWorker, 0},
        ReentryCase{"DestroyOnContextWorkerWithJobsQueued", Call::Destroy,
                    Deliverer::ContextWorkerJobsQueued, 0},
        ReentryCase{"DestroyOnFrameworkThread", Call::Destroy, Deliverer::FrameworkThread, 0}),
    [](const ::testing::TestParamInfo<ReentryCase>& param) {
        return std::string(param.param.name);
    });

// The HAL's drop is not always the session's end: a callback on another thread that holds a
// reference of its own (a weak pointer locked for the call) keeps the session alive past it, even
// while that callback is inside enqueueBuffer with asynchronous copies queued behind it. The
// session then goes when the callback lets go, on the context's worker, and by the time it is
// gone every buffer is back: the copies still queued to the buffer manager, none to the HAL.
class CallbackReferenceTest : public HostFixture {};

TEST_F(CallbackReferenceTest, ACallbacksOwnReferenceOutlivesTheHalsDrop) {
    underWatchdog("ACallbacksOwnReferenceOutlivesTheHalsDrop", [&] {
        load(configJson({sessionJson("s", kOneStream, {"a"})},
                        json::array({pipeline("a", "async_stream", true)})));
        host::setProperty("persist.vendor.cam.kivbypass", "async_FaceDetect");
        std::shared_ptr<CameraSession> owner = CameraSession::createSession(kOneStream, 0);
        ASSERT_TRUE(owner);
        const std::weak_ptr<CameraSession> watched = owner;

        // The worker's enqueueBuffer stops inside, at the import of its frame, until the HAL
        // has dropped its reference.
        constexpr int32_t kFromCallback = 50;
        Latch insideEnqueue(1);
        Gate dropped;
        host::setBufferObserver([&](const host::BufferEvent& event) {
            if (event.kind == host::BufferEvent::Kind::Imported && event.frameId == kFromCallback) {
                insideEnqueue.countDown();
                dropped.wait();
            }
        });
        auto signal = std::make_shared<DestroyedSignal>();
        std::future<void> destroyed = signal->promise.get_future();
        std::promise<int> enqueued;
        std::future<int> enqueueResult = enqueued.get_future();
        Gate queued;
        std::atomic<bool> first{true};
        GraphicBufferEntry* next = hal.makeEntry(kFromCallback, 0);
        CameraSession::Callback record = hal.callback();
        owner->mCallback = [&, record, signal, watched](PipeLineType type, Buffer* buffer,
                                                        void* priv) {
            record(type, buffer, priv);
            if (!first.exchange(false)) {
                return;
            }
            std::shared_ptr<CameraSession> held = watched.lock();
            queued.wait();
            enqueued.set_value(held->enqueueBuffer(PIPE_TYPE_ASYNC, next, nullptr));
            // The last reference, when the HAL's has gone: the session goes as this returns.
            held.reset();
        };
        signal.reset();
        ASSERT_TRUE(owner->start());

        // Frame 1's callback runs on the worker; the copies of 2 to 4 queue behind it.
        for (int32_t id = 1; id <= 4; ++id) {
            EXPECT_EQ(owner->enqueueBuffer(PIPE_TYPE_ASYNC, hal.makeEntry(id, 0), nullptr), 0);
        }
        queued.open();
        insideEnqueue.wait();
        owner.reset();
        EXPECT_FALSE(watched.expired()) << "the callback's reference keeps the session";
        EXPECT_NE(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        dropped.open();

        ASSERT_TRUE(boundedWait(destroyed));
        ASSERT_TRUE(boundedWait(enqueueResult));
        EXPECT_EQ(enqueueResult.get(), 0) << "served: the session was alive and started";
        EXPECT_TRUE(watched.expired());
        EXPECT_EQ(host::buffersOutstanding(), 0u);
        EXPECT_EQ(host::bufferStats().refusedReturns, 0u) << "a buffer came back twice";
        EXPECT_EQ(hal.count(), 1u) << "only frame 1 reached the HAL";
        host::setBufferObserver(nullptr);
    });
}

// A pipeline whose last node reference is a configure task's would lose that node on a
// "kiv_Impl" worker, which then joins the node's thread. Destroyed from inside a callback on that
// very thread, the pipeline waits for its pool there: the two threads would wait for each other.
// The node types below hold a configure task open until the pool stops (the end of a worker is
// the pool stopping).
struct PoolStopWatch {
    Latch configuring{1};
    Latch armed{1};
    Gate stopping;
};

// Opens the watch's gate when the thread it belongs to ends.
struct OpensAtThreadEnd {
    Gate* gate = nullptr;
    ~OpensAtThreadEnd() {
        if (gate != nullptr) {
            gate->open();
        }
    }
};

// Configured until the pool stops.
class ConfiguredUntilPoolStopsNode : public host::HostNode {
public:
    ConfiguredUntilPoolStopsNode(const std::string& type, const std::string& id,
                                 PoolStopWatch& watch)
        : HostNode(type, id), mWatch(watch) {}

protected:
    void onConfigure() override {
        mWatch.configuring.countDown();
        mWatch.stopping.wait();
    }

private:
    PoolStopWatch& mWatch;
};

// Leaves a mark on the worker that configures it, which opens the watch's gate when that worker
// ends. Configured after the node above, so on another worker of the same pool.
class PoolStopSignalNode : public host::HostNode {
public:
    PoolStopSignalNode(const std::string& type, const std::string& id, PoolStopWatch& watch)
        : HostNode(type, id), mWatch(watch) {}

protected:
    void onConfigure() override {
        thread_local OpensAtThreadEnd mark;
        mark.gate = &mWatch.stopping;
        mWatch.armed.countDown();
    }

private:
    PoolStopWatch& mWatch;
};

TEST_F(CallbackReferenceTest, DestroyedOnANodeThreadWhileThatNodeIsStillBeingConfigured) {
    underWatchdog("DestroyedOnANodeThreadWhileThatNodeIsStillBeingConfigured", [&] {
        PoolStopWatch watch;
        host::registerNodeType(
            "configured_until_pool_stops", [&](const std::string& type, const std::string& id) {
                return std::unique_ptr<Node>(new ConfiguredUntilPoolStopsNode(type, id, watch));
            });
        host::registerNodeType(
            "pool_stop_signal", [&](const std::string& type, const std::string& id) {
                return std::unique_ptr<Node>(new PoolStopSignalNode(type, id, watch));
            });
        // Two unlinked roots, on their own threads: a frame of camera 0 completes on a_root's.
        const json nodes = json::array(
            {{{"type", "configured_until_pool_stops"},
              {"id", "a_root"},
              {"params", {{"a_root", 0}}}},
             {{"type", "pool_stop_signal"}, {"id", "b_root"}, {"params", {{"b_root", 1}}}}});
        const json config = {{"name", "p"},
                             {"id", "p_id"},
                             {"stream", "preview_stream"},
                             {"rootNodes", json::array({"a_root", "b_root"})},
                             {"nodes", nodes},
                             {"links", json::array()}};
        load(configJson({sessionJson("s", kOneStream, {"p"})}, json::array({config})));
        std::shared_ptr<CameraSession> owner = CameraSession::createSession(kOneStream, 0);
        ASSERT_TRUE(owner);
        const std::weak_ptr<CameraSession> watched = owner;
        auto signal = std::make_shared<DestroyedSignal>();
        std::future<void> destroyed = signal->promise.get_future();
        CameraSession::Callback record = hal.callback();
        Gate enqueued;
        owner->mCallback = [&owner, &enqueued, record, signal](PipeLineType type, Buffer* buffer,
                                                               void* priv) {
            record(type, buffer, priv);
            // The HAL's last reference goes on a_root's thread, once its own call has returned.
            enqueued.wait();
            owner.reset();
        };
        signal.reset();
        ASSERT_TRUE(owner->start());
        watch.configuring.wait();
        watch.armed.wait();

        CameraSession* session = owner.get();
        EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_PREVIEW, hal.makeEntry(1, 0), nullptr), 0);
        enqueued.open();
        ASSERT_TRUE(boundedWait(destroyed));
        EXPECT_TRUE(watched.expired());
        EXPECT_EQ(hal.count(), 1u);
        EXPECT_EQ(host::buffersOutstanding(), 0u);
    });
}

// Holds the asynchronous job of frame 2 inside the pipeline, on the context's worker, until the
// context has let go of its pipeline (its teardown has begun).
class HoldsFrameTwoNode : public host::HostNode {
public:
    HoldsFrameTwoNode(const std::string& type, const std::string& id, Latch& inside,
                      PipelineContext*& context)
        : HostNode(type, id), mInside(inside), mContext(context) {}

protected:
    void onProcess(passerRequest& request) override {
        if (request.mFrameId == 2) {
            mInside.countDown();
            yieldUntil([this] { return mContext->pipeline() == nullptr; });
        }
    }

private:
    Latch& mInside;
    PipelineContext*& mContext;
};

// The session dropped in a callback on a node's thread while a job on the context's worker still
// holds the pipeline: that job's reference must not be the pipeline's last, or the worker would
// destroy the nodes and join the node's thread, which is joining the worker.
TEST_F(CallbackReferenceTest, DestroyedOnANodeThreadWhileAnAsynchronousJobHoldsThePipeline) {
    underWatchdog("DestroyedOnANodeThreadWhileAnAsynchronousJobHoldsThePipeline", [&] {
        Latch jobInside(1);
        PipelineContext* context = nullptr;
        host::registerNodeType(
            "holds_frame_two", [&](const std::string& type, const std::string& id) {
                return std::unique_ptr<Node>(new HoldsFrameTwoNode(type, id, jobInside, context));
            });
        // An inline root on the worker, then a sink on its own thread that completes the frames.
        json async = pipeline("a", "async_stream", false, "holds_frame_two");
        async["nodes"][0]["params"]["inline"] = true;
        load(configJson({sessionJson("s", kOneStream, {"a"})}, json::array({async})));
        host::setProperty("persist.vendor.cam.kivbypass", "async_FaceDetect");
        std::shared_ptr<CameraSession> owner = CameraSession::createSession(kOneStream, 0);
        ASSERT_TRUE(owner);
        context = owner->pipelineContexts().at(PIPE_TYPE_ASYNC).get();
        const std::weak_ptr<CameraSession> watched = owner;
        auto signal = std::make_shared<DestroyedSignal>();
        std::future<void> destroyed = signal->promise.get_future();
        CameraSession::Callback record = hal.callback();
        Gate enqueued;
        std::atomic<bool> first{true};
        owner->mCallback = [&, record, signal](PipeLineType type, Buffer* buffer, void* priv) {
            record(type, buffer, priv);
            if (!first.exchange(false)) {
                return;
            }
            // Frame 1 on the sink's thread, once frame 2's job holds the pipeline on the worker
            // and the HAL's own calls have returned: the HAL's last reference goes here.
            jobInside.wait();
            enqueued.wait();
            owner.reset();
        };
        signal.reset();
        ASSERT_TRUE(owner->start());

        CameraSession* session = owner.get();
        for (int32_t id = 1; id <= 2; ++id) {
            EXPECT_EQ(session->enqueueBuffer(PIPE_TYPE_ASYNC, hal.makeEntry(id, 0), nullptr), 0);
        }
        enqueued.open();
        ASSERT_TRUE(boundedWait(destroyed));
        EXPECT_TRUE(watched.expired());
        EXPECT_EQ(hal.count(), 1u) << "frame 2 went back to the buffer manager";
        EXPECT_EQ(host::buffersOutstanding(), 0u);
    });
}

}  // namespace
}  // namespace kiv::test
