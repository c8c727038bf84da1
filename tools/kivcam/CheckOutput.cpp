/*
 * Renders a finished check report as text for people or as JSON for programs. checkText and
 * checkJson each take one configuration file with its report and return a string; nothing is
 * printed here. checkJsonOfFiles works on strings that checkJson returned and parses them again to
 * merge them, so the keys it reads and removes must stay the ones checkJson writes.
 */
#include "tools/kivcam/CheckOutput.h"

#include <nlohmann/json.hpp>

#include "tools/kivcam/JsonSchema.h"

namespace kiv::kivcam {

namespace {

using ordered_json = nlohmann::ordered_json;

// Appends a bare "s" unless the count is 1: 0 gives "0 errors", 1 gives "1 error".
std::string plural(size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

ordered_json diagnosticJson(const host::Diagnostic& d) {
    return ordered_json{{"file", d.file},
                        {"line", d.at.line},
                        {"column", d.at.column},
                        {"path", d.hasPath ? ordered_json(d.path) : ordered_json(nullptr)},
                        {"severity", host::severityName(d.severity)},
                        {"subject", d.subject},
                        {"message", d.message},
                        {"hint", d.hint}};
}

}  // namespace

std::string checkText(const ConfigFile& file, const CheckReport& report) {
    std::string text;
    for (const host::Diagnostic& diagnostic : report.diagnostics) {
        text += host::formatDiagnostic(diagnostic) + "\n";
    }
    if (!report.ok()) {
        return text + file.displayName + ": " + plural(report.errors, "error") + ", " +
               plural(report.warnings, "warning") + "\n";
    }
    // An ok report can still carry warnings: 2 of them give "cam.json: ok with 2 warnings: 1
    // session, ...", none give "cam.json: ok: 1 session, ...".
    return text + file.displayName + ": ok" +
           (report.warnings != 0 ? " with " + plural(report.warnings, "warning") : "") + ": " +
           plural(report.counts.sessions, "session") + ", " +
           plural(report.counts.pipelines, "pipeline") + ", " +
           plural(report.counts.nodes, "node") + ", " + plural(report.counts.links, "link") + "\n";
}

std::string checkJson(const ConfigFile& file, const CheckReport& report) {
    // Starts as an explicit array so that a report without diagnostics prints [] and not null.
    ordered_json diagnostics = ordered_json::array();
    for (const host::Diagnostic& diagnostic : report.diagnostics) {
        diagnostics.push_back(diagnosticJson(diagnostic));
    }
    const ordered_json json = {{"schema_version", kJsonSchemaVersion},
                               {"file", file.displayName},
                               {"ok", report.ok()},
                               {"errors", report.errors},
                               {"warnings", report.warnings},
                               {"sessions", report.counts.sessions},
                               {"pipelines", report.counts.pipelines},
                               {"nodes", report.counts.nodes},
                               {"links", report.counts.links},
                               {"diagnostics", diagnostics}};
    // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
    // throw on them.
    return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string checkJsonOfFiles(const std::vector<std::string>& files) {
    // A single text goes out unchanged and so keeps its own schema_version.
    if (files.size() == 1) {
        return files.front();
    }
    ordered_json list = ordered_json::array();
    bool ok = true;
    for (const std::string& text : files) {
        ordered_json one = ordered_json::parse(text);
        // The version moves to the enclosing object, which states it once for the whole list.
        one.erase("schema_version");
        // One file that is not ok makes the total false; an empty list leaves it true.
        ok = ok && one["ok"].get<bool>();
        list.push_back(std::move(one));
    }
    const ordered_json json = {{"schema_version", kJsonSchemaVersion}, {"ok", ok}, {"files", list}};
    return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kiv::kivcam
