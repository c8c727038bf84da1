#pragma once

// The API fuzzer's hold on memory: its executables replace the global operator new and delete
// (on malloc and free, which the sanitizers still watch), so that a script can make the library's
// own allocations fail as when the process is out of memory. Only allocations that the library's
// code makes itself fail (its containers, shared pointers, functions, tasks), on the thread that
// armed the failure and inside a LibraryCall there: the host framework, the fuzzer's books and the
// standard library's own compiled code keep allocating, so that what fails is what the library
// must survive (bad_alloc at any of its allocations) and nothing of the harness's.

#include <cstddef>

namespace kiv::fuzz {

// On the calling thread, from now on: after `skip` more of the library's allocations succeed,
// the next `count` fail (std::bad_alloc). `count` 0 ends it.
void failAllocations(unsigned skip, unsigned count);

// A call into the library by the script: the calling thread's armed failures apply inside it.
class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
};

// The fuzzer's own code inside a library call (a HAL callback on the calling thread): nothing
// fails in it.
class HarnessCode {
public:
    HarnessCode();
    ~HarnessCode();
    HarnessCode(const HarnessCode&) = delete;
    HarnessCode& operator=(const HarnessCode&) = delete;

private:
    int mSavedDepth;
};

}  // namespace kiv::fuzz
