/*
 * Runs the kivcam binary as a child process and returns its exit status with all it wrote to
 * stdout and stderr, each captured through a pipe or a pseudo-terminal. The parent prepares
 * arguments and environment before the fork, then polls both channels until they end or the
 * deadline passes, sending the requested signals as their trigger texts appear on stderr. The
 * child is reaped last, under the same deadline, and killed if it overruns it.
 */
#include "tests/kivcam/KivCamProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace kiv::kivcam::test {

namespace {

using Clock = std::chrono::steady_clock;

// A parent of -1 marks a channel that is finished, which is how drain tells the polling loop to
// stop waiting for it.
struct Channel {
    int parent = -1;  // what the test reads
    int child = -1;   // what the process writes to
    bool terminal = false;
    std::string text;
};

bool openChannel(Channel& channel, bool terminal) {
    channel.terminal = terminal;
    if (terminal) {
        return openpty(&channel.parent, &channel.child, nullptr, nullptr, nullptr) == 0;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    channel.parent = fds[0];
    channel.child = fds[1];
    return true;
}

// The environment of the child: ours with `changes` applied.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    for (const std::string& change : changes) {
        // The name keeps its "=", so changing "A=1" replaces "A=0" but leaves "AB=0" alone. A
        // change that ends at the "=" only removes the variable.
        const std::string name = change.substr(0, change.find('=') + 1);
        std::vector<std::string> kept;
        for (const std::string& entry : result) {
            if (entry.compare(0, name.size(), name) != 0) {
                kept.push_back(entry);
            }
        }
        result.swap(kept);
        if (change.size() > name.size()) {
            result.push_back(change);
        }
    }
    return result;
}

// A terminal turns each newline into carriage return and newline; this undoes it and keeps a
// carriage return that stands alone.
std::string fromTerminal(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

// Reads whatever is there; false once the channel is at its end.
bool drain(Channel& channel) {
    char buffer[4096];
    const ssize_t got = read(channel.parent, buffer, sizeof(buffer));
    if (got > 0) {
        channel.text.append(buffer, static_cast<size_t>(got));
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    close(channel.parent);  // a terminal reports EIO once the child has closed its side
    channel.parent = -1;
    return false;
}

// An exit gives its own status and a death by signal gives 128 plus its number, so SIGTERM (15)
// becomes 143. Past the deadline the child is killed and still waited for, so that no zombie
// remains.
int waitBounded(pid_t pid, Clock::time_point deadline, bool& timedOut) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timedOut = true;
            return -1;
        }
        poll(nullptr, 0, 10);  // the child has closed its output; it is about to end
    }
}

}  // namespace

ProcessOutcome runKivcamBinary(const std::vector<std::string>& args,
                               const ProcessOptions& options) {
    ProcessOutcome outcome;
    Channel out;
    Channel err;
    if (!openChannel(out, options.stdoutTerminal) || !openChannel(err, options.stderrTerminal)) {
        outcome.err = std::string("cannot make the channels: ") + std::strerror(errno);
        return outcome;
    }
    // In a cross build the binary runs through the emulator (found on PATH).
    std::vector<std::string> argStrings;
    std::istringstream emulator(KIVCAM_EMULATOR);
    for (std::string word; emulator >> word;) {
        argStrings.push_back(word);
    }
    argStrings.push_back(KIVCAM_BINARY);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These pointers lead into argStrings, which must not change from here until exec. The list
    // ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environmentWith(options.environment);
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        dup2(out.child, STDOUT_FILENO);
        dup2(err.child, STDERR_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only if exec failed. Unlike exit, _exit does not run the exit handlers or flush
        // the stdio buffers copied from the test process.
        _exit(127);
    }
    // While the parent holds a writing end open, the channel never reports its end and the loop
    // below would run to the deadline.
    close(out.child);
    close(err.child);
    const Clock::time_point deadline = Clock::now() + options.timeout;
    size_t searchFrom = 0;
    while ((out.parent >= 0 || err.parent >= 0) && Clock::now() < deadline) {
        // poll ignores negative descriptors, so a finished channel can stay in the array. The 50
        // ms limit keeps the deadline checked while the child is silent.
        pollfd fds[2] = {{out.parent, POLLIN, 0}, {err.parent, POLLIN, 0}};
        if (poll(fds, 2, 50) > 0) {
            for (int i = 0; i < 2; ++i) {
                // Any event counts, not just POLLIN: a hang-up must reach drain too, or the
                // channel would never be closed.
                if (fds[i].revents != 0) {
                    drain(i == 0 ? out : err);
                }
            }
        }
        if (outcome.signalled < options.signals.size()) {
            const ProcessOptions::SignalStep& step = options.signals[outcome.signalled];
            const size_t found = err.text.find(step.after, searchFrom);
            if (found != std::string::npos) {
                kill(pid, step.signal);
                // The next step looks only behind this match, so two steps waiting for the same
                // text need it to appear twice.
                searchFrom = found + step.after.size();
                ++outcome.signalled;
            }
        }
    }
    for (Channel* channel : {&out, &err}) {
        if (channel->parent >= 0) {
            close(channel->parent);
        }
    }
    outcome.status = waitBounded(pid, deadline, outcome.timedOut);
    outcome.out = out.terminal ? fromTerminal(out.text) : out.text;
    outcome.err = err.terminal ? fromTerminal(err.text) : err.text;
    return outcome;
}

}  // namespace kiv::kivcam::test
