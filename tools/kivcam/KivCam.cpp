#include "tools/kivcam/KivCam.h"

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/services/HostNodes.h"
#include "tools/kivcam/ConfigChecker.h"
#include "tools/kivcam/ConfigFile.h"
#include "tools/kivcam/DotWriter.h"
#include "tools/kivcam/SessionRunner.h"

namespace kiv::kivcam {

namespace {

std::string plural(size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::set<std::string> nodeTypes() {
    const std::vector<std::string> types = host::registeredNodeTypes();
    return std::set<std::string>(types.begin(), types.end());
}

int check(const std::string& path, std::ostream& out) {
    const ConfigFile file = ConfigFile::load(path);
    const bool parsed = !file.parsed.config.locations.empty();
    std::vector<Finding> findings;
    if (parsed) {
        findings = ConfigChecker(nodeTypes()).check(file.parsed.config);
    }
    const std::vector<std::string> lines = file.problems(findings);
    size_t errors = 0;
    size_t warnings = 0;
    for (const std::string& line : lines) {
        out << line << "\n";
        (line.find(": error: ") != std::string::npos ? errors : warnings) += 1;
    }
    const ConfigCounts counts = ConfigChecker::count(file.parsed.config);
    const std::string holds = plural(counts.sessions, "session") + ", " +
                              plural(counts.pipelines, "pipeline") + ", " +
                              plural(counts.nodes, "node") + ", " + plural(counts.links, "link");
    if (errors != 0) {
        out << file.displayName << ": " << plural(errors, "error") << ", "
            << plural(warnings, "warning") << "\n";
        return 1;
    }
    out << file.displayName << ": ok"
        << (warnings != 0 ? " with " + plural(warnings, "warning") : std::string()) << ": " << holds
        << "\n";
    return 0;
}

int graph(const std::string& path, const std::string& sessionName, std::ostream& out,
          std::ostream& err) {
    const ConfigFile file = ConfigFile::load(path);
    if (file.parsed.config.locations.empty()) {
        for (const std::string& line : file.problems({})) {
            err << line << "\n";
        }
        return 1;
    }
    const host::HostConfig& config = file.parsed.config;
    std::vector<const pipeline_info_t*> pipelines;
    bool missingPipeline = false;
    std::string title = file.displayName;
    if (!sessionName.empty()) {
        const session_info_t* session = config.findSession(sessionName);
        if (session == nullptr) {
            std::string names;
            for (const session_info_t& s : config.sessions) {
                names += (names.empty() ? "" : ", ") + s.name;
            }
            err << "kivcam graph: no session named \"" << sessionName
                << "\"; the sessions are: " << (names.empty() ? "(none)" : names) << "\n";
            return 2;
        }
        for (const std::string& name : session->pipelines) {
            const pipeline_info_t* pipeline = config.findPipeline(name);
            if (pipeline != nullptr) {
                pipelines.push_back(pipeline);
            } else {
                err << "kivcam graph: session \"" << sessionName
                    << "\" names the unknown pipeline \"" << name
                    << "\"; it is left out of the graph (`kivcam check` lists the pipelines)\n";
                missingPipeline = true;
            }
        }
        title = "session " + sessionName + " (" + file.displayName + ")";
    } else {
        for (const pipeline_info_t& pipeline : config.pipelines) {
            pipelines.push_back(&pipeline);
        }
    }
    out << DotWriter::write(title, pipelines);
    // A file with schema errors is drawn as far as it loaded, and says so.
    for (const std::string& line : file.problems({})) {
        err << line << "\n";
    }
    return file.parsed.ok && !missingPipeline ? 0 : 1;
}

}  // namespace

int kivcamMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               bool terminal) {
    CLI::App app{"kivcam: check, draw and run camera sessions from a configuration file"};
    app.require_subcommand(1);
    app.fallthrough(false);

    std::string configPath;
    const std::string configHelp =
        "configuration file (JSON); without it, the built-in " + ConfigFile::builtInName();

    CLI::App* checkCommand = app.add_subcommand(
        "check", "report every problem of a configuration; non-zero exit status on errors");
    checkCommand->add_option("CONFIG", configPath, configHelp);

    std::string graphSession;
    CLI::App* graphCommand =
        app.add_subcommand("graph", "print the pipelines as Graphviz DOT (render: dot -Tsvg)");
    graphCommand->add_option("CONFIG", configPath, configHelp);
    graphCommand->add_option("--session", graphSession, "draw only the pipelines of this session");

    RunOptions options;
    std::vector<std::string> streamTexts;
    std::vector<std::string> propertyTexts;
    int mode = 0;
    int cameras = 0;
    CLI::App* runCommand = app.add_subcommand(
        "run", "drive a session with synthetic frames as a HAL does and account for every buffer");
    runCommand->add_option("CONFIG", configPath, configHelp);
    CLI::Option* sessionOption = runCommand->add_option(
        "--session", options.session, "session to create (default: the first of the file)");
    CLI::Option* streamsOption =
        runCommand
            ->add_option("--streams", streamTexts,
                         "streams to configure instead, DIR:WIDTHxHEIGHT:FMT separated by commas; "
                         "the store picks the session")
            ->delimiter(',')
            ->allow_extra_args(false);
    sessionOption->excludes(streamsOption);
    CLI::Option* modeOption = runCommand->add_option(
        "--mode", mode,
        "operation mode (default: the session's first mode that no earlier session with the same "
        "streams takes, or the smallest such mode when it lists none; with --streams, the first "
        "mode of the first session in the file with those streams, 0 when it lists none or no "
        "session has them)");
    runCommand->add_option("--frames", options.frames, "frames per stream type")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    runCommand->add_option("--fps", options.fps, "frames per second per stream; 0: unpaced")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    CLI::Option* camerasOption = runCommand->add_option(
        "--cameras", cameras,
        "frames take camera indexes 0..N-1 in turn (default: the cameras every pipeline serves)");
    camerasOption->check(CLI::Range(1, 256));
    runCommand
        ->add_option("--cancel-every", options.cancelEvery,
                     "make every K-th frame of a stream a cancelled one (frame type 15)")
        ->check(CLI::NonNegativeNumber);
    runCommand
        ->add_option("--prop", propertyTexts,
                     "set a system property for the run, KEY=VALUE (repeat for more)")
        ->check([](const std::string& text) {
            return text.find('=') == std::string::npos || text.front() == '='
                       ? std::string("expected KEY=VALUE")
                       : std::string();
        })
        ->allow_extra_args(false);
    runCommand
        ->add_option("--drain-timeout", options.drainTimeoutMs,
                     "milliseconds to wait for the frames in flight before stopping")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    runCommand->add_option("--trace", options.traceFile,
                           "write the run's trace as Chrome trace-event JSON to FILE");
    runCommand->add_flag("--json", options.json, "print the summary as one JSON object");
    runCommand->add_flag("-v,--verbose", options.verbosity,
                         "log the library's lifecycle steps; twice: every buffer");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }

    if (*checkCommand) {
        return check(configPath, out);
    }
    if (*graphCommand) {
        return graph(configPath, graphSession, out, err);
    }

    const ConfigFile file = ConfigFile::load(configPath);
    if (!file.parsed.ok) {
        for (const std::string& line : file.problems({})) {
            err << line << "\n";
        }
        err << "kivcam run: " << file.displayName << " has errors; fix them first\n";
        return 2;
    }
    for (const std::string& text : streamTexts) {
        stream_t stream;
        if (!parseStream(text, stream)) {
            err << "kivcam run: --streams: \"" << text
                << "\" is not DIR:WIDTHxHEIGHT:FMT (e.g. 0:1920x1080:35)\n";
            return 2;
        }
        options.streams.push_back(stream);
    }
    options.byStreams = streamsOption->count() != 0;
    for (const std::string& text : propertyTexts) {
        const size_t equals = text.find('=');
        options.properties.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    if (modeOption->count() != 0) {
        options.mode = mode;
    }
    if (camerasOption->count() != 0) {
        options.cameras = cameras;
    }
    options.progress = terminal;
    SessionRunner runner(file.parsed.config, options);
    return runner.run(out, err);
}

}  // namespace kiv::kivcam
