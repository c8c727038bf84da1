// Resources that run out give errors, not hangs or aborts. Each margin runs in a child process
// whose address space or file descriptors are limited to what it uses plus the margin; the child
// creates, starts, feeds, stops and destroys a session and reports what each call returned. The
// parent waits for it (bounded) and checks that it exited on its own with documented results.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/HalFrame.h"
#include "tests/support/HalHarness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The query sits in its own nested #if because a preprocessor without __has_feature cannot parse
// the call, even after a defined() test in the same expression.
#define KIV_TEST_SANITIZED 1
#endif
#endif

namespace kiv::test {
namespace {

using nlohmann::json;

const std::vector<stream_t> kOneStream = {{0, 64, 48, 35, 0}};

enum class Limit { AddressSpace, FileDescriptors };

struct ExhaustionCase {
    const char* name;
    Limit limit;
    // Added to what the child uses when the limit is set: bytes or descriptors.
    long margin;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the struct's raw bytes.
void PrintTo(const ExhaustionCase& c, std::ostream* out) {
    *out << c.name;
}

// Reads this process's VmSize, which the kernel gives in KiB, and returns bytes: 100000 kB becomes
// 102400000. The result is 0 if the file cannot be opened or holds no such line.
long currentAddressSpace() {
    FILE* status = fopen("/proc/self/status", "r");
    long kib = 0;
    char line[256];
    while (status != nullptr && fgets(line, sizeof(line), status) != nullptr) {
        if (sscanf(line, "VmSize: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib * 1024;
}

// Counts directory entries, so the result includes ".", ".." and the descriptor opendir itself
// holds while reading. With 0, 1, 2 and one pipe end open it returns 7.
long openDescriptors() {
    long count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// The child: limits itself, runs a session's life and writes one line of results.
[[noreturn]] void child(const ExhaustionCase& c, int out) {
    rlimit limit{};
    if (c.limit == Limit::AddressSpace) {
        // The limit is relative to current use because the forked child inherits the parent's
        // mappings. Lowering the hard limit together with the soft one keeps an unprivileged child
        // from raising it again.
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(currentAddressSpace() + c.margin);
        setrlimit(RLIMIT_AS, &limit);
    } else {
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(openDescriptors() + c.margin);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    host::LogCapture failures(1);
    char report[512];
    int created = 0;
    // The start values -1 and -2 lie outside what the code below or the parent's checks expect, so
    // the report shows which calls were not reached.
    int started = -1;
    int enqueued = -2;
    {
        // The inner block destroys the session before the outstanding buffers are counted, so the
        // count covers teardown too.
        std::shared_ptr<CameraSession> session = CameraSession::createSession(kOneStream, 0);
        created = session ? 1 : 0;
        if (session) {
            session->mCallback = [](PipeLineType, Buffer* buffer, void*) {
                BufferManager::getInstance()->returnBuffer(buffer, BUFFER_USAGE_STREAM, false);
            };
            started = session->start() ? 1 : 0;
            static HalFrame frame;
            // Feeding and stopping go ahead even if start() returned false, so both calls are
            // exercised on a session that did not start.
            enqueued =
                session->enqueueBuffer(PIPE_TYPE_PREVIEW, frame.fill(1, 0, 64, 48, 7), nullptr);
            session->stop();
        }
    }
    // The first failure line names the cause, for the record.
    const std::vector<host::LogLine> lines = failures.lines();
    // Capping the log text at 300 characters leaves room in the 512 bytes for the four numbers and
    // the newline.
    snprintf(report, sizeof(report),
             "created %d started %d enqueued %d outstanding %d; first failure: %.300s\n", created,
             started, enqueued, static_cast<int>(host::buffersOutstanding()),
             lines.empty() ? "none" : lines.front().text.c_str());
    (void)!write(out, report, strlen(report));
    // _exit skips atexit handlers, static destructors and stdio flushing, which belong to the test
    // process this child was copied from.
    _exit(0);
}

class ExhaustionTest : public HostFixture, public ::testing::WithParamInterface<ExhaustionCase> {};

TEST_P(ExhaustionTest, RunsOutWithErrorsNotHangsOrAborts) {
#ifdef KIV_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve address space beyond any limit worth setting";
#endif
    const ExhaustionCase& c = GetParam();
    // Loading before the fork lets the child inherit the configuration, so only the session's own
    // work runs under the limit.
    load(configJson({sessionJson("s", kOneStream, {"p", "a"})},
                    json::array({pipelineJson("p", "p_id", "preview_stream"),
                                 pipelineJson("a", "a_id", "async_stream")})));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Pending stdio output would otherwise be copied into the child and could be printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        child(c, pipeFds[1]);
    }
    // With the parent's write end closed, a child that dies without reporting leaves no writer, so
    // poll wakes on the hang-up at once and does not sit out the 20 seconds.
    close(pipeFds[1]);
    pollfd readable{pipeFds[0], POLLIN, 0};
    const int ready = poll(&readable, 1, 20000);
    // Zero filling and reading one byte less than the size keep the report terminated, and empty
    // if nothing arrived.
    char report[512] = {};
    if (ready > 0) {
        (void)!read(pipeFds[0], report, sizeof(report) - 1);
    }
    close(pipeFds[0]);
    if (ready <= 0) {
        // A hung child must be killed first, or the waitpid below would block forever. The
        // assertions come after it so that a failing case still reaps its child.
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(ready, 0) << c.name << ": the child hung";
    ASSERT_TRUE(WIFEXITED(status))
        << c.name << ": the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    printf("%s: %s", c.name, report);
    int created = -1;
    int started = -1;
    int enqueued = -1;
    int outstanding = -1;
    // An empty or cut-off report yields fewer than four conversions and fails here, before the
    // numbers are judged.
    ASSERT_EQ(sscanf(report, "created %d started %d enqueued %d outstanding %d", &created, &started,
                     &enqueued, &outstanding),
              4)
        << report;
    // The documented results: a session or null; start true or false; enqueueBuffer 0 or -1;
    // and whatever happened, no buffer stays out.
    if (created == 1) {
        EXPECT_TRUE(started == 0 || started == 1);
        EXPECT_TRUE(enqueued == 0 || enqueued == -1);
    }
    EXPECT_EQ(outstanding, 0);
}

constexpr long kMiB = 1024 * 1024;

// The margins step by 1 MiB between 80 and 84 MiB and more coarsely elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Margins, ExhaustionTest,
    ::testing::Values(ExhaustionCase{"AddressSpacePlus0", Limit::AddressSpace, 0},
                      ExhaustionCase{"AddressSpacePlus64KiB", Limit::AddressSpace, 64 * 1024},
                      ExhaustionCase{"AddressSpacePlus1MiB", Limit::AddressSpace, kMiB},
                      ExhaustionCase{"AddressSpacePlus9MiB", Limit::AddressSpace, 9 * kMiB},
                      ExhaustionCase{"AddressSpacePlus20MiB", Limit::AddressSpace, 20 * kMiB},
                      ExhaustionCase{"AddressSpacePlus40MiB", Limit::AddressSpace, 40 * kMiB},
                      ExhaustionCase{"AddressSpacePlus48MiB", Limit::AddressSpace, 48 * kMiB},
                      ExhaustionCase{"AddressSpacePlus56MiB", Limit::AddressSpace, 56 * kMiB},
                      ExhaustionCase{"AddressSpacePlus64MiB", Limit::AddressSpace, 64 * kMiB},
                      ExhaustionCase{"AddressSpacePlus72MiB", Limit::AddressSpace, 72 * kMiB},
                      ExhaustionCase{"AddressSpacePlus76MiB", Limit::AddressSpace, 76 * kMiB},
                      ExhaustionCase{"AddressSpacePlus80MiB", Limit::AddressSpace, 80 * kMiB},
                      ExhaustionCase{"AddressSpacePlus81MiB", Limit::AddressSpace, 81 * kMiB},
                      ExhaustionCase{"AddressSpacePlus82MiB", Limit::AddressSpace, 82 * kMiB},
                      ExhaustionCase{"AddressSpacePlus83MiB", Limit::AddressSpace, 83 * kMiB},
                      ExhaustionCase{"AddressSpacePlus84MiB", Limit::AddressSpace, 84 * kMiB},
                      ExhaustionCase{"AddressSpacePlus88MiB", Limit::AddressSpace, 88 * kMiB},
                      ExhaustionCase{"DescriptorsPlus0", Limit::FileDescriptors, 0},
                      ExhaustionCase{"DescriptorsPlus1", Limit::FileDescriptors, 1},
                      ExhaustionCase{"DescriptorsPlus8", Limit::FileDescriptors, 8}),
    [](const ::testing::TestParamInfo<ExhaustionCase>& param) {
        // The name becomes part of the test's name, so it must be unique and free of spaces and
        // punctuation.
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace kiv::test
