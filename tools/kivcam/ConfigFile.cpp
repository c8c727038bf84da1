/*
 * Turns a source of configuration text into a loader result and a checked report. load() picks the
 * source (built-in example, standard input or a file) and leaves the parsing to the host; a
 * directory gets a result made here. check() then runs ConfigChecker over the parsed records and
 * passes the findings through diagnostics(), which merges them with the loader's and drops those
 * that merely echo a rejected field.
 */
#include "tools/kivcam/ConfigFile.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "host/services/HostNodes.h"
#include "tools/kivcam/BuiltinConfig.h"

namespace kiv::kivcam {

namespace {

// True when `path` is `record` or lies inside it; everything lies inside the root "".
bool within(const std::string& path, const std::string& record) {
    // The character after the prefix decides: "plugin" encloses "plugin.cases[0]" but not
    // "pluginCase", whose next character is 'C'. It is read only when `path` is longer than
    // `record`.
    return record.empty() || (path.compare(0, record.size(), record) == 0 &&
                              (path.size() == record.size() || path[record.size()] == '.' ||
                               path[record.size()] == '['));
}

}  // namespace

std::string ConfigFile::builtInText() {
    // The length is passed along, so the text does not end at a first zero byte.
    return std::string(kBuiltinConfig, kBuiltinConfigSize);
}

std::string ConfigFile::builtInName() {
    return kBuiltinConfigName;
}

ConfigFile ConfigFile::fromText(const std::string& text, const std::string& displayName) {
    ConfigFile file;
    file.displayName = displayName;
    file.parsed = host::parseConfigText(text, displayName);
    return file;
}

ConfigFile ConfigFile::load(const std::string& path) {
    ConfigFile file;
    std::error_code error;
    if (path.empty()) {
        file = fromText(builtInText(), "<built-in " + builtInName() + ">");
        // Set after the assignment, because fromText() returns a fresh record with the flag false.
        file.builtIn = true;
    } else if (path == "-") {
        // Reads to end of input; empty input gives an empty text, which is parsed like any other.
        std::ostringstream text;
        text << std::cin.rdbuf();
        file = fromText(text.str(), "<stdin>");
    } else if (std::filesystem::is_directory(path, error)) {
        // The parser is not run for a directory, so its result is filled in by hand, with the
        // problem both as a record and as formatted text.
        file.displayName = path;
        host::Diagnostic diagnostic;
        diagnostic.file = path;
        // Without a path this error never counts as a rejected field in diagnostics().
        diagnostic.hasPath = false;
        diagnostic.message = "is a directory, not a configuration file";
        diagnostic.hint = "give the path of a JSON configuration file";
        file.parsed.readable = false;
        file.parsed.diagnostics.push_back(diagnostic);
        file.parsed.errors.push_back(host::formatDiagnostic(diagnostic));
    } else {
        file.displayName = path;
        file.parsed = host::parseConfigFile(path);
    }
    return file;
}

std::vector<host::Diagnostic> ConfigFile::diagnostics(const std::vector<Finding>& findings) const {
    std::vector<host::Diagnostic> all = parsed.diagnostics;
    // Paths the loader rejected; each of those fields (and whatever it encloses) holds its
    // default, so a finding about it or drawn from it would only repeat the loader.
    std::vector<std::string> rejected;
    for (const host::Diagnostic& diagnostic : parsed.diagnostics) {
        // Warnings are passed over here, so a field that only drew a warning still gets its
        // findings.
        if (diagnostic.hasPath && diagnostic.fieldRejected &&
            diagnostic.severity == host::Severity::Error) {
            rejected.push_back(diagnostic.path);
        }
    }
    // With "pipelines[0].nodes" rejected, a finding that depends on "pipelines[0].nodes[2].id" is
    // dropped; a rejected empty path drops every finding.
    const auto echoes = [&rejected](const std::string& path) {
        return std::any_of(rejected.begin(), rejected.end(),
                           [&path](const std::string& r) { return within(path, r); });
    };
    for (const Finding& finding : findings) {
        if (echoes(finding.diagnostic.path) ||
            std::any_of(finding.dependsOn.begin(), finding.dependsOn.end(), echoes)) {
            continue;
        }
        all.push_back(finding.diagnostic);
        all.back().file = displayName;
    }
    return all;
}

CheckReport ConfigFile::check() const {
    std::vector<Finding> findings;
    // Without a parsed configuration the report holds just the loader's diagnostics.
    if (parsed.parsed) {
        const std::vector<std::string> types = host::registeredNodeTypes();
        findings =
            ConfigChecker(std::set<std::string>(types.begin(), types.end())).check(parsed.config);
    }
    CheckReport report;
    report.diagnostics = diagnostics(findings);
    // The conditional yields a reference to one of the counters; whatever is not an Error counts
    // as a warning.
    for (const host::Diagnostic& diagnostic : report.diagnostics) {
        (diagnostic.severity == host::Severity::Error ? report.errors : report.warnings) += 1;
    }
    report.counts = ConfigChecker::count(parsed.config);
    return report;
}

}  // namespace kiv::kivcam
