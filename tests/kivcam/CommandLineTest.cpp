// kivcam's conventions, from the binary: exit statuses 0, 1, 2 and 130 only; a usage error
// names the word at fault and points to --help; --version; progress only on a terminal's stderr.

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/kivcam/KivCamProcess.h"
#include "tests/kivcam/KivCamTestUtil.h"

namespace kiv::kivcam::test {
namespace {

using nlohmann::json;

// The end of a long output, for failure messages.
std::string tail(const std::string& text) {
    // Texts of up to 600 bytes come back whole. A 1000-byte text becomes "..." plus the bytes from
    // offset 400 on. The size test also keeps the unsigned subtraction from wrapping round on
    // short texts.
    return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text;
}

// One row of the table below: a command line and two texts that must both appear on stderr. The
// two pointers refer to string literals, so a row owns only its arguments.
struct UsageCase {
    std::vector<std::string> args;
    // The word at fault as the message quotes it, and the help it points to.
    const char* word;
    // Written without the leading "see ", which the loop adds before it searches.
    const char* help;
};

// Every row goes through the same five checks, so a new usage error needs only a new row. A row
// whose message should stay free to change quotes just the option, as the ones for a missing value
// of --frames and for 1e3 do.
TEST(CommandLineTest, UsageErrorsExitWith2NamingTheWordAndTheHelp) {
    const UsageCase cases[] = {
        {{}, "a command is required", "kivcam --help"},
        {{"frob"}, "unknown command \"frob\"", "kivcam --help"},
        {{"--bogus"}, "unknown option \"--bogus\"", "kivcam --help"},
        {{"run", "--bogus"}, "unknown option \"--bogus\"", "kivcam run --help"},
        // check takes several files; the other commands one.
        {{"graph", "a.json", "b.json"}, "unexpected argument \"b.json\"", "kivcam graph --help"},
        {{"run", "--frames", "-1"},
         "--frames \"-1\": expected a whole number from 0 to 10000000",
         "kivcam run --help"},
        {{"run", "--fps", "fast"},
         "--fps \"fast\": expected a number from 0 to 10000",
         "kivcam run --help"},
        {{"run", "--cameras", "0"},
         "--cameras \"0\": expected a whole number from 1 to 256",
         "kivcam run --help"},
        {{"run", "--drain-timeout", "1e3"}, "--drain-timeout \"1e3\"", "kivcam run --help"},
        {{"run", "--frames"}, "--frames", "kivcam run --help"},
        {{"run", "--streams", "big"},
         "--streams \"big\": expected DIR:WIDTHxHEIGHT:FMT",
         "kivcam run --help"},
        {{"run", "--prop", "novalue"},
         "--prop \"novalue\": expected KEY=VALUE",
         "kivcam run --help"},
        {{"run", "--session", "a", "--streams", "0:1x1:1"},
         "--session excludes --streams",
         "kivcam run --help"},
        {{"graph", "--json"}, "unknown option \"--json\"", "kivcam graph --help"},
    };
    for (const UsageCase& c : cases) {
        // The empty argument list of the first row stands for kivcam called with no command at
        // all.
        const ProcessOutcome outcome = runKivcamBinary(c.args);
        // The rows have no names, so the message itself tells which one failed.
        SCOPED_TRACE(outcome.err);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.word), std::string::npos);
        // The help pointer names the command once that is known: "kivcam run --help" after run,
        // and plain "kivcam --help" when the command itself is missing or unknown.
        EXPECT_NE(outcome.err.find(std::string("see ") + c.help), std::string::npos);
        // A usage error must leave stdout empty, so that a program reading the output never takes
        // the message for a result.
        EXPECT_EQ(outcome.out, "");
        // The limit covers all of stderr, so printing a long help text along with the error would
        // break it.
        EXPECT_LT(outcome.err.size(), 300u) << "one short line";
    }
}

TEST(CommandLineTest, VersionAndHelpSucceed) {
    const ProcessOutcome version = runKivcamBinary({"--version"});
    EXPECT_EQ(version.status, 0);
    // This compares the whole output, final newline included, so any extra line fails.
    EXPECT_EQ(version.out, std::string("kivcam ") + KIVCAM_VERSION + "\n");
    // The first element spells out its type because the loop must deduce one for the braced list;
    // the two nested lists then convert to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"run", "--help"}, {"test", "--help"}}) {
        const ProcessOutcome help = runKivcamBinary(args);
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
    }
}

// The status depends on the command as well as on the file. The out-of-range number is a finding
// for check and graph, which exit with 1, but stops run and test before they start, so those exit
// with 2. A file that cannot be opened gives 2 even from check.
TEST(CommandLineTest, SetupErrorsExitWith2AndFindingsWith1) {
    // Well-formed JSON with the wrong type under "sessions", so the error comes from reading the
    // configuration and not from the JSON syntax.
    const std::string broken = writeTemp("cli_broken.json", R"({ "sessions": 3 })");
    const std::string huge = writeTemp("cli_huge.json", R"({ "priority": 1e999999 })");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* fragment;
    } cases[] = {
        {{"check", "/nonexistent/kiv.json"}, 2, "cannot open file"},
        {{"check", broken}, 1, "sessions: expected an array"},
        // A number beyond a double is a located error like any other.
        {{"check", huge}, 1, ":1:15: error: parse error: the number 1e999999 is out of range"},
        {{"run", huge}, 2, "the number 1e999999 is out of range"},
        {{"graph", huge}, 1, "the number 1e999999 is out of range"},
        {{"test", huge}, 2, "the number 1e999999 is out of range"},
        {{"run", "--session", "nope"}, 2, "no session named \"nope\""},
        {{"test", "--session", "nope"}, 2, "no session named \"nope\""},
        {{"run", "--trace", "/nonexistent-dir/t.json"}, 2, "--trace: cannot open"},
    };
    for (const auto& c : cases) {
        const ProcessOutcome outcome = runKivcamBinary(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        // Both streams are searched together, so a row fixes the text and the status but not which
        // stream carries the message.
        EXPECT_NE((outcome.out + outcome.err).find(c.fragment), std::string::npos)
            << outcome.out << outcome.err;
    }
}

// The progress line goes to stderr, only when that is a terminal that understands escape codes;
// stdout carries the summary alone.
TEST(CommandLineTest, ProgressOnlyOnATerminalsStderr) {
    // Twenty frames at 200 per second keep each run to about a tenth of a second of feeding, and
    // --json gives a stdout that can be parsed as a whole.
    const std::vector<std::string> args = {"run", "--frames", "20", "--fps", "200", "--json"};
    // The rows vary one condition at a time: which stream is a terminal, and what TERM says.
    // Progress is expected only with a terminal on stderr and TERM=xterm; an empty TERM counts
    // like a dumb one.
    const struct {
        const char* name;
        bool stdoutTerminal;
        bool stderrTerminal;
        const char* term;
        bool progress;
    } cases[] = {
        {"StderrTerminal", false, true, "TERM=xterm", true},
        {"BothTerminals", true, true, "TERM=xterm", true},
        {"DumbTerminal", false, true, "TERM=dumb", false},
        {"NoTerm", false, true, "TERM=", false},
        {"StdoutTerminalOnly", true, false, "TERM=xterm", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.stdoutTerminal = c.stdoutTerminal;
        options.stderrTerminal = c.stderrTerminal;
        options.environment = {c.term};
        const ProcessOutcome outcome = runKivcamBinary(args, options);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // With false as the third argument the parser returns a discarded value where it would
        // otherwise throw. Any progress text mixed into stdout would make the parse fail here.
        EXPECT_FALSE(json::parse(outcome.out, nullptr, false).is_discarded()) << outcome.out;
        // Holds for the rows with a terminal on stdout too: the JSON never carries escape codes.
        EXPECT_EQ(outcome.out.find('\033'), std::string::npos);
        // Comparing with the expected flag tests both directions at once: the last frame's
        // progress must show when progress is due and must be absent otherwise.
        EXPECT_EQ(outcome.err.find("frame 20/20") != std::string::npos, c.progress)
            << tail(outcome.err);
        EXPECT_EQ(outcome.err.find('\033') != std::string::npos, c.progress) << tail(outcome.err);
    }
}

// SIGINT or SIGTERM: feeding stops, the session stops, the summary of what was sent is printed,
// the trace written, and the status is 128 + the signal: 130 after SIGINT, 143 after SIGTERM.
TEST(CommandLineTest, InterruptedRunReportsWritesTheTraceAndExitsWithTheSignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::string trace = tempPath("interrupted.json");
        // Both passes use the same path, so without this the trace left by the SIGINT pass could
        // satisfy the checks of the SIGTERM pass.
        std::remove(trace.c_str());
        ProcessOptions options;
        options.stderrTerminal = true;
        options.environment = {"TERM=xterm"};
        options.signals = {{"in flight", signal}};
        // 100000 frames at 200 per second would take 500 seconds, so the run cannot end by itself
        // before the signal arrives.
        const ProcessOutcome outcome = runKivcamBinary(
            {"run", "--frames", "100000", "--fps", "200", "--trace", trace}, options);
        // If no signal was sent, the checks below would say nothing about interruption, so the
        // test stops here.
        ASSERT_EQ(outcome.signalled, 1u) << tail(outcome.err);
        EXPECT_EQ(outcome.status, signal == SIGTERM ? 143 : 130)
            << outcome.out << tail(outcome.err);
        EXPECT_NE(outcome.err.find("kivcam run: interrupted; stopping the session"),
                  std::string::npos);
        EXPECT_NE(outcome.out.find("result: interrupted after "), std::string::npos) << outcome.out;
        // An interrupted run still has to get every buffer back before it reports.
        EXPECT_NE(outcome.out.find("buffers outstanding after teardown: 0"), std::string::npos)
            << outcome.out;
        std::ifstream in(trace);
        // A missing or cut-off trace gives a discarded value, which the next line reports as a
        // plain failure.
        const json written = json::parse(in, nullptr, false);
        ASSERT_FALSE(written.is_discarded());
        EXPECT_GT(written.at("traceEvents").size(), 3u);
    }
}

TEST(CommandLineTest, SecondInterruptEndsTheRunAtOnce) {
    // A node that holds each frame for ten seconds, flush or not: after the first signal kivcam
    // waits for the frame it holds, after the second it does not.
    const std::string file = writeTemp("slow_node.json", R"({
      "priority": "default", "priorities": [ { "name": "default" } ],
      "sessions": [ { "name": "slow", "streams": [ { "width": 64, "height": 48, "fmt": 35 } ],
                      "pipelines": ["p"] } ],
      "pipelines": [ { "name": "p", "id": "p0", "stream": "preview_stream", "rootNodes": ["s"],
                       "nodes": [ { "type": "passthrough", "id": "s",
                                    "params": { "s": 0, "cost_us": 10000000,
                                                "ignore_flush": true } } ] } ] })");
    ProcessOptions options;
    options.stderrTerminal = true;
    options.environment = {"TERM=xterm"};
    // The second signal is tied to the hint that kivcam prints after the first, so the two cannot
    // arrive as one.
    options.signals = {{"in flight", SIGINT}, {"interrupt again to quit at once", SIGINT}};
    // Shorter than the ten seconds (10000000 microseconds) for which the node holds a frame, so a
    // kivcam that still waited for that frame would hit this limit and set timedOut.
    options.timeout = std::chrono::milliseconds(8000);
    const ProcessOutcome outcome =
        runKivcamBinary({"run", file, "--frames", "1000", "--fps", "100"}, options);
    ASSERT_EQ(outcome.signalled, 2u) << tail(outcome.err);
    EXPECT_FALSE(outcome.timedOut);
    // The second signal changes how fast the run ends but not its status, which stays 128 + 2.
    EXPECT_EQ(outcome.status, 130);
    EXPECT_EQ(outcome.out, "") << "no summary after the second signal";
}

}  // namespace
}  // namespace kiv::kivcam::test
