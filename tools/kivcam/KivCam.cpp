/*
 * Runs one kivcam command and turns its outcome into the exit status. kivcamMain registers the
 * image node types, parses the arguments and loads the node libraries before it hands the parsed
 * Invocation to the function of the chosen command. Those functions load a ConfigFile, write
 * results to `out` and, apart from check, problems to `err`. run and test both pass through
 * loadRunnable, which decides whether a configuration may start, and they keep an InterruptScope
 * alive around their runner.
 */
#include "tools/kivcam/KivCam.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "host/nodes/ImageNodes.h"
#include "host/nodes/NodeLibrary.h"
#include "tools/kivcam/CheckOutput.h"
#include "tools/kivcam/CommandLine.h"
#include "tools/kivcam/ComplianceRunner.h"
#include "tools/kivcam/ConfigFile.h"
#include "tools/kivcam/ConfigList.h"
#include "tools/kivcam/DotWriter.h"
#include "tools/kivcam/Interrupt.h"
#include "tools/kivcam/SessionRunner.h"

namespace kiv::kivcam {

namespace {

// Adds the "s" for every count but 1: "1 check error", "0 check errors", "3 check errors".
std::string plural(size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Checks every file given (the built-in configuration when none is); the exit status is the
// worst of them.
int check(const Invocation& invocation, std::ostream& out) {
    std::vector<std::string> paths = invocation.configPaths;
    if (paths.empty()) {
        paths.push_back(invocation.configPath);
    }
    // Taking the maximum works because the exit codes grow with severity: one good file, one with
    // findings and one unreadable give kExitUsage, in whatever order they were named.
    int status = kExitOk;
    // Held back until the loop ends because the JSON of all files is joined into one output, while
    // the text reports are written file by file.
    std::vector<std::string> json;
    for (const std::string& path : paths) {
        const ConfigFile file = ConfigFile::load(path);
        const CheckReport report = file.check();
        if (invocation.json) {
            json.push_back(checkJson(file, report));
        } else {
            out << checkText(file, report);
        }
        // A file that cannot be read is a setup error, not a finding.
        const int own = report.ok() ? kExitOk : file.parsed.readable ? kExitFindings : kExitUsage;
        status = std::max(status, own);
    }
    if (invocation.json) {
        out << checkJsonOfFiles(json);
    }
    return status;
}

void printDiagnostics(const std::vector<host::Diagnostic>& diagnostics, std::ostream& err) {
    for (const host::Diagnostic& diagnostic : diagnostics) {
        err << host::formatDiagnostic(diagnostic) << "\n";
    }
}

int graph(const Invocation& invocation, std::ostream& out, std::ostream& err) {
    const ConfigFile file = ConfigFile::load(invocation.configPath);
    // Without a parsed configuration there is nothing to draw. An unreadable file is a usage
    // error; one that was read but did not parse counts as findings.
    if (!file.parsed.parsed) {
        printDiagnostics(file.parsed.diagnostics, err);
        return file.parsed.readable ? kExitFindings : kExitUsage;
    }
    const DotWriter::Selection selection =
        DotWriter::select(file.parsed.config, invocation.session, file.displayName, err);
    // select was handed `err`, so no message is added here.
    if (!selection.found) {
        return kExitUsage;
    }
    out << DotWriter::write(file.parsed.config, selection);
    // A file with schema errors is drawn as far as it loaded, and says so.
    printDiagnostics(file.parsed.diagnostics, err);
    // The drawing has been written by now; kExitFindings tells a script that it may lack
    // something, either through schema errors or an incomplete selection.
    return file.parsed.ok && selection.complete ? kExitOk : kExitFindings;
}

// Loads a configuration for `run` or `test`: refused (exit status 2, the problems on `err`) when
// the loader rejects it, or when the checker finds errors and `force` is not given.
bool loadRunnable(const Invocation& invocation, const char* command, ConfigFile& file,
                  std::ostream& err) {
    // `file` is filled in before the verdict, since the callers build their runner from its
    // configuration and the messages below need its display name.
    file = ConfigFile::load(invocation.configPath);
    const CheckReport report = file.check();
    if (report.ok()) {
        return true;
    }
    printDiagnostics(report.diagnostics, err);
    // Tested ahead of `force`, so --force cannot get a configuration past the loader's errors.
    if (!file.parsed.ok) {
        err << "kivcam " << command << ": " << file.displayName
            << " has errors the loader rejects; fix them first\n";
        return false;
    }
    // Decided by command name, so the hint about --force in the last message is not shown to users
    // of test.
    if (std::string(command) == "test") {
        err << "kivcam test: " << file.displayName << " has "
            << plural(report.errors, "check error") << "; fix them first\n";
        return false;
    }
    if (invocation.force) {
        err << "kivcam " << command << ": " << file.displayName << " has "
            << plural(report.errors, "check error") << "; running it anyway (--force)\n";
        return true;
    }
    err << "kivcam " << command << ": " << file.displayName << " has "
        << plural(report.errors, "check error") << "; fix them, or pass --force to run it anyway\n";
    return false;
}

int run(const Invocation& invocation, std::ostream& out, std::ostream& err, bool progress) {
    ConfigFile file;
    if (!loadRunnable(invocation, "run", file, err)) {
        return kExitUsage;
    }
    RunOptions options = invocation.run;
    options.progress = progress;
    // Must come before the runner: threads inherit the signal mask, so the signals have to be
    // blocked before the session starts any. Being declared first, it is also destroyed last,
    // after the runner.
    InterruptScope interrupt;
    SessionRunner runner(file.parsed.config, options);
    return runner.run(out, err);
}

int test(const Invocation& invocation, std::ostream& out, std::ostream& err) {
    ConfigFile file;
    Invocation strict = invocation;
    // Cleared in a copy, as the invocation is const; a compliance result should not rest on a
    // configuration with check errors.
    strict.force = false;
    if (!loadRunnable(strict, "test", file, err)) {
        return kExitUsage;
    }
    InterruptScope interrupt;
    ComplianceRunner runner(file.parsed.config, file.displayName);
    runner.setScenario(invocation.scenario);
    return runner.run(invocation.session, invocation.json, out, err);
}

int listScenarios(std::ostream& out) {
    for (const std::string& name : ComplianceRunner::scenarioNames()) {
        out << name << "\n";
    }
    return kExitOk;
}

int list(const Invocation& invocation, std::ostream& out, std::ostream& err) {
    const ConfigFile file = ConfigFile::load(invocation.configPath);
    if (!file.parsed.parsed) {
        printDiagnostics(file.parsed.diagnostics, err);
        return file.parsed.readable ? kExitFindings : kExitUsage;
    }
    out << (invocation.json ? listJson(file) : listText(file));
    // Unlike graph, a file that parsed with schema errors still ends with kExitOk here.
    return kExitOk;
}

}  // namespace

int kivcamMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               bool progress) {
    host::registerImageNodeTypes();
    const Invocation invocation = parseCommandLine(argc, argv, out, err);
    // A negative status means "carry on"; 0 and above is final, so parsing can also end the
    // program with success.
    if (invocation.exitStatus >= 0) {
        return invocation.exitStatus;
    }
    // Loaded in the order given; the first failure ends the program before any command has
    // started.
    for (const std::string& library : invocation.nodeLibs) {
        std::string error;
        if (!host::loadNodeLibrary(library, &error)) {
            err << "kivcam: --node-lib " << library << ": " << error << "\n";
            return kExitUsage;
        }
    }
    switch (invocation.command) {
        case Command::Check:
            return check(invocation, out);
        case Command::Graph:
            return graph(invocation, out, err);
        case Command::Run:
            return run(invocation, out, err, progress);
        case Command::Test:
            return invocation.listScenarios ? listScenarios(out) : test(invocation, out, err);
        case Command::List:
            return list(invocation, out, err);
        case Command::None:
            break;
    }
    return kExitUsage;
}

}  // namespace kiv::kivcam
