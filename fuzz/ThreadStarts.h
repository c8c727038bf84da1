#pragma once

// The API fuzzer's hold on thread starts: it stands in for pthread_create (and, where threads are
// reused, pthread_join and pthread_detach) in its own executable, so that a script can make the
// process run out of threads, and so that, under libFuzzer, a thread that ends goes back to a
// cache to run the next thread's body instead of being joined and started anew.
//
// Why the cache: under ASan every thread start and exit maps and unmaps memory under the
// process's memory-map lock and flushes the other CPUs' TLBs, about 250 us a thread on a VM
// against a few us for a hand-over; a fuzz input starts and joins threads by the dozen (five a
// pipeline, fixed by the library). What a cached thread does not do: run the thread_local
// destructors of the body that ended on it (they run when the cached thread itself ends, at
// exit), so a thread_local left set by one body is seen by the next body on that thread. The
// library's thread_locals are scopes that a body leaves balanced and caches bounded per thread;
// the replay builds (every preset of `make test`) start and join real threads for every body.
//
// Every function may be called on any thread.

#include <cstddef>

namespace kiv::fuzz {

// From now on, after `skip` more thread starts succeed, the next `count` fail as when the process
// is out of threads (EAGAIN; std::thread throws std::system_error). `count` 0 ends an outage.
void failThreadStarts(unsigned skip, unsigned count);

}  // namespace kiv::fuzz
