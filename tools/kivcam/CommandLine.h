#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tools/kivcam/ExitStatus.h"
#include "tools/kivcam/SessionRunner.h"

namespace kiv::kivcam {

enum class Command { None, Check, Graph, Run, Test, List };

// What the command line asks for.
struct Invocation {
    Command command = Command::None;
    // Empty: the built-in configuration; "-": standard input.
    std::string configPath;
    // check: every CONFIG given (configPath is the first).
    std::vector<std::string> configPaths;
    // test: list the scenarios instead of running them; run only this scenario.
    bool listScenarios = false;
    std::string scenario;
    // graph, test: only this session.
    std::string session;
    // check, test: print JSON instead of text.
    bool json = false;
    // run: everything else it takes.
    RunOptions run;
    // run, test: shared libraries of node types to load first.
    std::vector<std::string> nodeLibs;
    // run: run a configuration that has check errors.
    bool force = false;
    // Set when parsing already settled the outcome (help, version, a usage error).
    int exitStatus = -1;
};

// Parses the command line. Help and the version go to `out`; a usage error is one line on `err`
// that names the word at fault and points to --help, with exitStatus kExitUsage.
Invocation parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                            std::ostream& err);

}  // namespace kiv::kivcam
