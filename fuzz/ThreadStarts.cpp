#include "fuzz/ThreadStarts.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

// A sanitizer's own entry points (ASan and TSan define them as the thread functions that the
// process sees): a thread started or joined around them would be unknown to the sanitizer.
// Null without a sanitizer runtime, and the C library's functions are found by name instead.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));
extern "C" int __interceptor_pthread_join(pthread_t, void**) __attribute__((weak));
extern "C" int __interceptor_pthread_detach(pthread_t) __attribute__((weak));

namespace kiv::fuzz {
namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFn = int (*)(pthread_t, void**);
using DetachFn = int (*)(pthread_t);

template <typename Fn>
Fn next(Fn intercepted, const char* name) {
    if (intercepted != nullptr) {
        return intercepted;
    }
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

CreateFn realCreate() {
    static const CreateFn fn = next<CreateFn>(&__interceptor_pthread_create, "pthread_create");
    return fn;
}

// The outage a script asked for: starts to let through first, then starts to refuse.
struct Outage {
    std::mutex mutex;
    unsigned skip = 0;
    unsigned count = 0;
};

Outage& outage() {
    static Outage* const made = new Outage();
    return *made;
}

// Whether this start is one the outage refuses.
bool refuseStart() {
    Outage& now = outage();
    std::lock_guard<std::mutex> lock(now.mutex);
    if (now.count == 0) {
        return false;
    }
    if (now.skip > 0) {
        --now.skip;
        return false;
    }
    --now.count;
    return true;
}

#ifdef KIV_FUZZ_REUSE_THREADS

// One thread of the process that runs thread bodies one after another. Every field is guarded
// by the cache's mutex.
struct Carrier {
    enum class State { Idle, Running, Done, Exit };
    pthread_t handle{};
    State state = State::Idle;
    void* (*body)(void*) = nullptr;
    void* argument = nullptr;
    void* result = nullptr;
    // The body's thread was detached: nobody joins it, and the carrier goes back on its own.
    bool detached = false;
    std::condition_variable changed;
};

// Idle carriers, and the carrier of every body's thread until it is joined or detached and done.
struct Cache {
    // More idle threads than an input ever ends at once are let go.
    static constexpr size_t kMaxIdle = 96;
    std::mutex mutex;
    std::vector<Carrier*> idle;
    std::unordered_map<pthread_t, Carrier*> live;
};

Cache* gCache = new Cache();

// A forked child has only the forking thread: the carriers of the parent are not there.
[[maybe_unused]] const int gAtFork = pthread_atfork(nullptr, nullptr, [] { gCache = new Cache(); });

// The body's thread is over (joined, or detached and done): the carrier waits for the next body,
// or ends when enough others wait. Called with the cache's mutex held.
void retire(Cache& cache, Carrier& carrier) {
    cache.live.erase(carrier.handle);
    carrier.detached = false;
    carrier.body = nullptr;
    if (cache.idle.size() < Cache::kMaxIdle) {
        carrier.state = Carrier::State::Idle;
        cache.idle.push_back(&carrier);
    } else {
        carrier.state = Carrier::State::Exit;
        carrier.changed.notify_all();
    }
}

void* carry(void* opaque) {
    Carrier& carrier = *static_cast<Carrier*>(opaque);
    Cache& cache = *gCache;
    std::unique_lock<std::mutex> lock(cache.mutex);
    for (;;) {
        carrier.changed.wait(lock, [&] {
            return carrier.state == Carrier::State::Running ||
                   carrier.state == Carrier::State::Exit;
        });
        if (carrier.state == Carrier::State::Exit) {
            break;
        }
        void* (*const body)(void*) = carrier.body;
        void* const argument = carrier.argument;
        lock.unlock();
        void* const result = body(argument);
        pthread_setname_np(pthread_self(), "fuzz_idle");
        lock.lock();
        carrier.result = result;
        carrier.state = Carrier::State::Done;
        if (carrier.detached) {
            retire(cache, carrier);
        } else {
            carrier.changed.notify_all();
        }
    }
    lock.unlock();
    delete &carrier;
    return nullptr;
}

// An idle carrier, or a new one on a thread of its own (detached: it is never joined).
Carrier* takeCarrier(Cache& cache) {
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.idle.empty()) {
            Carrier* carrier = cache.idle.back();
            cache.idle.pop_back();
            return carrier;
        }
    }
    auto* carrier = new Carrier();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const int started = realCreate()(&carrier->handle, &attributes, carry, carrier);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        delete carrier;
        errno = started;
        return nullptr;
    }
    return carrier;
}

#endif

}  // namespace

void failThreadStarts(unsigned skip, unsigned count) {
    Outage& now = outage();
    std::lock_guard<std::mutex> lock(now.mutex);
    now.skip = skip;
    now.count = count;
}

}  // namespace kiv::fuzz

using kiv::fuzz::realCreate;
using kiv::fuzz::refuseStart;

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*body)(void*), void* argument) {
    if (refuseStart()) {
        return EAGAIN;
    }
#ifdef KIV_FUZZ_REUSE_THREADS
    // A start with attributes of its own (a stack size, detached) gets a thread of its own.
    if (attributes == nullptr) {
        kiv::fuzz::Cache& cache = *kiv::fuzz::gCache;
        kiv::fuzz::Carrier* carrier = kiv::fuzz::takeCarrier(cache);
        if (carrier == nullptr) {
            return errno;
        }
        std::lock_guard<std::mutex> lock(cache.mutex);
        carrier->body = body;
        carrier->argument = argument;
        carrier->state = kiv::fuzz::Carrier::State::Running;
        cache.live[carrier->handle] = carrier;
        *thread = carrier->handle;
        carrier->changed.notify_all();
        return 0;
    }
#endif
    return realCreate()(thread, attributes, body, argument);
}

#ifdef KIV_FUZZ_REUSE_THREADS

extern "C" int pthread_join(pthread_t thread, void** result) {
    kiv::fuzz::Cache& cache = *kiv::fuzz::gCache;
    {
        std::unique_lock<std::mutex> lock(cache.mutex);
        auto found = cache.live.find(thread);
        if (found != cache.live.end()) {
            kiv::fuzz::Carrier& carrier = *found->second;
            if (carrier.handle == pthread_self()) {
                return EDEADLK;
            }
            carrier.changed.wait(lock,
                                 [&] { return carrier.state == kiv::fuzz::Carrier::State::Done; });
            if (result != nullptr) {
                *result = carrier.result;
            }
            kiv::fuzz::retire(cache, carrier);
            return 0;
        }
    }
    static const kiv::fuzz::JoinFn real =
        kiv::fuzz::next<kiv::fuzz::JoinFn>(&__interceptor_pthread_join, "pthread_join");
    return real(thread, result);
}

extern "C" int pthread_detach(pthread_t thread) {
    kiv::fuzz::Cache& cache = *kiv::fuzz::gCache;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto found = cache.live.find(thread);
        if (found != cache.live.end()) {
            kiv::fuzz::Carrier& carrier = *found->second;
            if (carrier.state == kiv::fuzz::Carrier::State::Done) {
                kiv::fuzz::retire(cache, carrier);
            } else {
                carrier.detached = true;
            }
            return 0;
        }
    }
    static const kiv::fuzz::DetachFn real =
        kiv::fuzz::next<kiv::fuzz::DetachFn>(&__interceptor_pthread_detach, "pthread_detach");
    return real(thread);
}

#endif
