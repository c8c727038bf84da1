/*
 * Turns the argument list into an Invocation, or into a settled exit status with a message. The
 * first word is checked by hand, then CLI11 splits the rest and writes straight into the Parser's
 * members, and the leftovers and the options of `run` are read last. Numbers, streams and
 * properties stay text until that last step, so that a bad value can be quoted in the message.
 * Problems found on the way are thrown as UsageError and meet in Parser::parse, which prints one
 * line and sets the exit status.
 */
#include "tools/kivcam/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/kivcam/ConfigFile.h"

namespace kiv::kivcam {

namespace {

// Lets checkFirstWord judge the command before CLI11 sees the line. A subcommand that is
// registered in Parser but absent here is refused as unknown.
const char* const kCommands[] = {"check", "graph", "run", "test", "list"};

// A usage error: one line that names the word at fault, exit status 2.
class UsageError {
public:
    // Not derived from std::exception: Parser::parse catches this type by name, so code that
    // throws it has to run inside that function's outer try block.
    explicit UsageError(std::string text) : mText(std::move(text)) {}
    const std::string& text() const { return mText; }

private:
    std::string mText;
};

std::string quotedWord(const std::string& word) {
    return "\"" + word + "\"";
}

// The numeric options are taken as text and read here, so that a bad value gets a message that
// names it and the range.
struct NumberOption {
    const char* name;
    std::string text;
    // Set by addNumber and null before that. CLI11 keeps a reference to the text above, so the
    // struct must stay where it is once the option has been added.
    CLI::Option* option = nullptr;
};

// Reads the whole text as a decimal number within low..high, both included. "12x" fails because
// parsing stops at the x, and "0x10" fails the same way since the base is fixed at 10.
long long wholeNumber(const NumberOption& number, long long low, long long high) {
    const std::string& text = number.text;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs a test of its own: nothing is converted, and end then points at the
    // terminating zero just as it does after a good number.
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        throw UsageError(std::string(number.name) + " " + quotedWord(text) +
                         ": expected a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return value;
}

// The counterpart of wholeNumber for fractions; exponents work too, so "3e1" reads as 30.
double realNumber(const NumberOption& number, double low, double high) {
    const std::string& text = number.text;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod accepts "nan" and "inf". A NaN compares false with both bounds and would slip through
    // the range test, hence the isfinite check.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < low ||
        value > high) {
        throw UsageError(std::string(number.name) + " " + quotedWord(text) +
                         ": expected a number from " + CLI::detail::to_string(low) + " to " +
                         CLI::detail::to_string(high));
    }
    return value;
}

// True when the user wrote the option. A default shown in the help does not count, so readRun then
// leaves the value that RunOptions already holds.
bool given(const NumberOption& number) {
    return number.option != nullptr && number.option->count() != 0;
}

// The text options of `run`, read once CLI11 has split the line.
struct RunTexts {
    std::vector<std::string> streams;
    std::vector<std::string> properties;
    NumberOption mode{"--mode", ""};
    NumberOption frames{"--frames", ""};
    NumberOption fps{"--fps", ""};
    NumberOption cameras{"--cameras", ""};
    NumberOption cancelEvery{"--cancel-every", ""};
    NumberOption drainTimeout{"--drain-timeout", ""};
    // Kept so that readRun can tell whether --streams was used, and so that --session can exclude
    // it.
    CLI::Option* streamsOption = nullptr;
};

class Parser {
public:
    Parser() : mApp("kivcam: check, draw, run and test camera sessions from a configuration file") {
        mApp.set_version_flag("--version", std::string("kivcam ") + KIVCAM_VERSION);
        // Zero subcommands are allowed here so that a missing command is reported by parse in this
        // tool's own words.
        mApp.require_subcommand(0, 1);
        mApp.fallthrough(false);
        // The order of these calls is fixed: parsedCommand pairs the subcommands with its own
        // array by position, and parse finds a subcommand by its Command value minus one. A new
        // command needs the same place in the enum, in that array and here.
        addCheck();
        addGraph();
        addRun();
        addTest();
        addList();
    }

    Invocation parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

private:
    static std::string configHelp() {
        return "configuration file (JSON), - for standard input; without it, the built-in " +
               ConfigFile::builtInName();
    }
    // Creates a subcommand with its CONFIG argument and records it in mSubcommands.
    CLI::App* command(const char* name, const char* help, bool severalConfigs = false) {
        CLI::App* sub = mApp.add_subcommand(name, help);
        // Leftover words are collected and not refused by CLI11, so that rejectExtras can name the
        // first one.
        sub->allow_extras();
        if (severalConfigs) {
            // Fills configPaths, while the other commands fill configPath; parse copies the first
            // path over afterwards, so later code can read configPath for each command.
            sub->add_option("CONFIG", mInvocation.configPaths,
                            configHelp() + "; several are checked in turn")
                ->allow_extra_args(true);
        } else {
            sub->add_option("CONFIG", mInvocation.configPath, configHelp());
        }
        mSubcommands.emplace_back(name, sub);
        return sub;
    }
    // Registers a numeric option as text and remembers it for given(). The default text is for the
    // help alone and is not stored in number.text, so it has to be kept equal to the default in
    // RunOptions by hand.
    void addNumber(CLI::App* sub, NumberOption& number, const std::string& help,
                   const std::string& defaultText = "") {
        number.option = sub->add_option(number.name, number.text, help)->type_name("NUMBER");
        if (!defaultText.empty()) {
            number.option->default_str(defaultText);
        }
    }
    void addCheck();
    void addGraph();
    void addRun();
    void addTest();
    void addList();
    void addNodeLib(CLI::App* sub);
    void addMedia(CLI::App* run);
    void readRun();
    // The first word that CLI11 left over, as a usage error.
    void rejectExtras(CLI::App* sub) const;
    Command parsedCommand(std::string* name) const;

    CLI::App mApp;
    std::vector<std::pair<std::string, CLI::App*>> mSubcommands;
    Invocation mInvocation;
    RunTexts mRun;
};

void Parser::addCheck() {
    CLI::App* check =
        command("check", "report every problem of a configuration; exit status 1 on errors", true);
    check->add_flag("--json", mInvocation.json, "print the diagnostics as one JSON object");
}

void Parser::addGraph() {
    CLI::App* graph = command("graph", "print the pipelines as Graphviz DOT (render: dot -Tsvg)");
    // `graph` and `test` share this field, which is harmless as at most one subcommand is
    // accepted; `run` keeps its session in RunOptions.
    graph->add_option("--session", mInvocation.session, "draw only the pipelines of this session");
}

void Parser::addTest() {
    CLI::App* test = command("test",
                             "run the compliance scenarios on each session of a configuration; "
                             "exit status 1 on any failure");
    test->add_option("--session", mInvocation.session, "test only this session");
    test->add_flag("--json", mInvocation.json, "print the results as one JSON object");
    test->add_flag("--list", mInvocation.listScenarios, "list the scenarios and exit");
    test->add_option("--scenario", mInvocation.scenario, "run only this scenario (see --list)")
        ->type_name("NAME");
    addNodeLib(test);
}

void Parser::addList() {
    CLI::App* list = command("list",
                             "list the sessions (modes, streams) and pipelines (stream "
                             "type, cameras) of a configuration");
    list->add_flag("--json", mInvocation.json, "print the list as one JSON object");
}

void Parser::addNodeLib(CLI::App* sub) {
    // One value per use of the option. Otherwise, in "run --node-lib a.so cam.json", the option
    // would also swallow cam.json, which is meant as CONFIG.
    sub->add_option("--node-lib", mInvocation.nodeLibs,
                    "load node types from this shared library (entry point "
                    "kiv_register_node_types; repeat for more)")
        ->allow_extra_args(false)
        ->type_name("PATH.so");
}

void Parser::addRun() {
    // Options bound through this reference land in the Invocation directly; those bound to mRun
    // wait for readRun.
    RunOptions& options = mInvocation.run;
    CLI::App* run =
        command("run",
                "drive a session with synthetic or real frames as a HAL does and account for every "
                "buffer");
    CLI::Option* session = run->add_option("--session", options.session,
                                           "session to create (default: the first of the file)");
    // The delimiter splits one argument into several entries: "0:640x480:35,1:640x480:35" becomes
    // two, each parsed on its own in readRun.
    mRun.streamsOption =
        run->add_option("--streams", mRun.streams,
                        "streams to configure instead, DIR:WIDTHxHEIGHT:FMT separated by commas; "
                        "the store picks the session")
            ->delimiter(',')
            ->allow_extra_args(false);
    // Giving both is a CLI11 parse error, which parse reports like other usage errors.
    session->excludes(mRun.streamsOption);
    addNumber(run, mRun.mode,
              "operation mode (default: the session's first mode that no earlier session with the "
              "same streams takes; with --streams, the first mode of the first session with them)");
    addNumber(run, mRun.frames, "frames per stream type", "30");
    addNumber(run, mRun.fps, "frames per second per stream; 0: unpaced", "30");
    addNumber(run, mRun.cameras,
              "frames take camera indexes 0..N-1 in turn (default: the cameras every pipeline "
              "serves)");
    addNumber(run, mRun.cancelEvery,
              "make every K-th frame of a stream a cancelled one (frame type 15)");
    run->add_option("--prop", mRun.properties,
                    "set a system property for the run, KEY=VALUE (repeat for more)")
        ->allow_extra_args(false);
    addNumber(run, mRun.drainTimeout,
              "milliseconds to wait for the frames in flight; frames not back by then are lost",
              "10000");
    run->add_option("--trace", options.traceFile,
                    "write the run's trace as Chrome trace-event JSON to FILE");
    run->add_flag("--stats", options.stats,
                  "add request count and latency per node, from the node spans");
    addMedia(run);
    addNodeLib(run);
    run->add_flag("--force", mInvocation.force, "run a configuration that has check errors");
    run->add_flag("--json", options.json, "print the summary as one JSON object");
    run->add_flag("-v,--verbose", options.verbosity,
                  "log the library's lifecycle steps; twice: every buffer");
}

// That --output-frames and --draw-results need --output is stated here in the help and enforced by
// readRun.
void Parser::addMedia(CLI::App* run) {
    RunOptions& options = mInvocation.run;
    run->add_option("--input", options.inputs,
                    "feed real images: a video file, a still image or a numbered sequence "
                    "(frame_%04d.png); repeat for one per camera")
        ->allow_extra_args(false)
        ->type_name("SOURCE");
    run->add_flag("--loop", options.loop, "start a video input again at its end");
    run->add_option("--output", options.outputDir,
                    "write the completed frames of each stream into DIR (a video per stream)")
        ->type_name("DIR");
    run->add_flag("--output-frames", options.outputFrames,
                  "with --output: PNG frames instead of a video per stream");
    run->add_flag("--draw-results", options.drawResults,
                  "with --output: draw the faces that nodes found on each frame");
}

// Checks and converts what CLI11 left as text. The first bad value throws, which can leave
// RunOptions partly filled; the exit status set in parse tells the caller not to use it.
void Parser::readRun() {
    // When both flags are given without --output, the message names --output-frames.
    if ((mInvocation.run.outputFrames || mInvocation.run.drawResults) &&
        mInvocation.run.outputDir.empty()) {
        throw UsageError(
            std::string(mInvocation.run.outputFrames ? "--output-frames" : "--draw-results") +
            " needs --output DIR");
    }
    RunOptions& options = mInvocation.run;
    for (const std::string& text : mRun.streams) {
        stream_t stream;
        if (!parseStream(text, stream)) {
            throw UsageError("--streams " + quotedWord(text) +
                             ": expected DIR:WIDTHxHEIGHT:FMT, e.g. 0:1920x1080:35");
        }
        options.streams.push_back(stream);
    }
    options.byStreams = mRun.streamsOption->count() != 0;
    for (const std::string& text : mRun.properties) {
        // Splits at the first '=', so "a=b=c" sets a to "b=c" and "a=" sets an empty value. "=b"
        // has no key and is refused.
        const size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw UsageError("--prop " + quotedWord(text) + ": expected KEY=VALUE");
        }
        options.properties.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    // Upper bound for options without a tighter limit; with it the conversions from long long to
    // int below lose nothing.
    constexpr long long kInt = std::numeric_limits<int>::max();
    if (given(mRun.mode)) {
        // The whole int range is accepted, negative modes included.
        options.mode =
            static_cast<int>(wholeNumber(mRun.mode, std::numeric_limits<int>::min(), kInt));
    }
    if (given(mRun.frames)) {
        options.frames = static_cast<int>(wholeNumber(mRun.frames, 0, 10000000));
    }
    if (given(mRun.fps)) {
        options.fps = realNumber(mRun.fps, 0, 10000);
    }
    if (given(mRun.cameras)) {
        options.cameras = static_cast<int>(wholeNumber(mRun.cameras, 1, 256));
    }
    if (given(mRun.cancelEvery)) {
        options.cancelEvery = static_cast<int>(wholeNumber(mRun.cancelEvery, 0, kInt));
    }
    if (given(mRun.drainTimeout)) {
        options.drainTimeoutMs = static_cast<int>(wholeNumber(mRun.drainTimeout, 0, 3600000));
    }
}

// Reports the first word that the subcommand could not place. It reads configPath, so for `check`
// that field must have been filled from configPaths beforehand.
void Parser::rejectExtras(CLI::App* sub) const {
    const std::vector<std::string> extras = sub->remaining();
    if (extras.empty()) {
        return;
    }
    const std::string& word = extras.front();
    // A lone "-" is one character long and does not count as an option; as CONFIG it stands for
    // standard input.
    if (word.size() > 1 && word[0] == '-') {
        throw UsageError("unknown option " + quotedWord(word));
    }
    // Shows which word was taken as CONFIG, since the surplus one is often a value whose option
    // was mistyped or left out.
    throw UsageError("unexpected argument " + quotedWord(word) + " (CONFIG is " +
                     quotedWord(mInvocation.configPath) + ")");
}

// Finds the subcommand CLI11 entered and stores its name; without one it returns None and leaves
// the name untouched.
Command Parser::parsedCommand(std::string* name) const {
    // Parallel to mSubcommands, so it must list the commands in the order the constructor adds
    // them.
    const Command commands[] = {Command::Check, Command::Graph, Command::Run, Command::Test,
                                Command::List};
    for (size_t i = 0; i < mSubcommands.size(); ++i) {
        if (mSubcommands[i].second->parsed()) {
            *name = mSubcommands[i].first;
            return commands[i];
        }
    }
    return Command::None;
}

// The first word, when it names neither a command nor a top-level option.
void checkFirstWord(int argc, const char* const* argv) {
    // Tested first because argv[1] is read below.
    if (argc < 2) {
        throw UsageError("a command is required: check, graph, list, run or test");
    }
    const std::string word = argv[1];
    // These are left to CLI11, which answers them by throwing CLI::Success.
    if (word == "-h" || word == "--help" || word == "--version") {
        return;
    }
    if (word.size() > 1 && word[0] == '-') {
        throw UsageError("unknown option " + quotedWord(word));
    }
    for (const char* command : kCommands) {
        if (word == command) {
            return;
        }
    }
    throw UsageError("unknown command " + quotedWord(word) +
                     "; the commands are: check, graph, list, run, test");
}

// Runs the steps in order and gathers the outcome in mInvocation. exitStatus keeps its initial -1
// when the line is good. After a late error command may already be set, so a caller has to look at
// exitStatus before command.
Invocation Parser::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    std::string name;
    try {
        checkFirstWord(argc, argv);
        try {
            mApp.parse(argc, argv);
        } catch (const CLI::Success& e) {  // --help, --version
            // CLI::Success derives from CLI::ParseError, so its handler must come first or a
            // request for help would end as a usage error. command stays None here.
            mInvocation.exitStatus = mApp.exit(e, out, err);
            return mInvocation;
        } catch (const CLI::ParseError& e) {
            // Called for the name alone: if CLI11 had already entered a subcommand, the message
            // starts with "kivcam run" and points to that command's help.
            parsedCommand(&name);
            throw UsageError(e.what());
        }
        mInvocation.command = parsedCommand(&name);
        // Also protects the index below, where None would give 0 - 1 and wrap around to a huge
        // size_t.
        if (mInvocation.command == Command::None) {
            throw UsageError("a command is required: check, graph, list, run or test");
        }
        // Has to precede rejectExtras, which quotes configPath.
        if (!mInvocation.configPaths.empty()) {
            mInvocation.configPath = mInvocation.configPaths.front();
        }
        // Command values start at None = 0, so Check (1) maps to entry 0 and List (5) to entry 4.
        rejectExtras(mSubcommands[static_cast<size_t>(mInvocation.command) - 1].second);
        if (mInvocation.command == Command::Run) {
            readRun();
        }
    } catch (const UsageError& e) {
        const std::string who = name.empty() ? "kivcam" : "kivcam " + name;
        err << who << ": " << e.text() << "; see " << who << " --help\n";
        mInvocation.exitStatus = kExitUsage;
    }
    return mInvocation;
}

}  // namespace

Invocation parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                            std::ostream& err) {
    // A fresh Parser per call, so nothing carries over from one command line to the next.
    Parser parser;
    return parser.parse(argc, argv, out, err);
}

}  // namespace kiv::kivcam
