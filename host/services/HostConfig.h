#pragma once

// The host configuration store: what it holds, how a JSON configuration file is read into it, and
// the controls that tests and tools use. Thread-safe; readers see either the old or the new
// configuration, never a mix.
//
// Reading a file never throws and never aborts: every input gives either a configuration or
// diagnostics, each a record of the file, line and column, JSON path (like
// `sessions[0].pipelines[1]`), severity, message and hint. Every problem of a file is reported,
// not only the first, and a file with any problem is not installed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/ConfigRecords.h"

namespace kiv::host {

struct SourceLocation {
    int line = 0;    // 1-based; 0 when unknown
    int column = 0;  // 1-based, in characters
};

enum class Severity { Error, Warning };

// One problem of a configuration, for people: printed as text or JSON, never parsed back.
struct Diagnostic {
    // The source as messages name it (a path, or "<built-in NAME>").
    std::string file;
    SourceLocation at;
    // Whether the problem concerns one element (`path`) or the text as a whole (it cannot be read
    // or is not JSON).
    bool hasPath = true;
    // JSON path of the element concerned; "" for the root.
    std::string path;
    Severity severity = Severity::Error;
    // What it concerns, e.g. 'pipeline "preview", node "isp0"'; may be empty.
    std::string subject;
    // What is wrong.
    std::string message;
    // What to change; may be empty.
    std::string hint;
    // Whether the loader left the element at `path` at its default because of this problem
    // (a schema error); false for elements read as written that are wrong only together, such as
    // links that form a cycle.
    bool fieldRejected = true;
};

// "<file>[:<line>:<column>]: error|warning: [<path>: ][<subject>: ]<message>[; <hint>]", the path
// of the root written "(root)".
std::string formatDiagnostic(const Diagnostic& diagnostic);
const char* severityName(Severity severity);

// The store's session-matching rule, the one place it is written: a session is matched for
// `streams` in `mode` when its modes contain the mode (a session listing none accepts every mode)
// and its streams equal `streams` as a multiset of (dir, width, height, fmt); `extra` is ignored.
bool acceptsEveryMode(const session_info_t& session);
bool acceptsMode(const session_info_t& session, int mode);
bool sameStreams(const std::vector<stream_t>& a, const std::vector<stream_t>& b);
bool sessionMatches(const session_info_t& session, const std::vector<stream_t>& streams, int mode);

struct HostConfig {
    // Answer of matchPriority().
    std::string priority;
    std::vector<priority_info_t> priorities;
    std::optional<plugin_info_t> plugin;
    // In file order; matchSession() takes the first that fits.
    std::vector<session_info_t> sessions;
    std::vector<pipeline_info_t> pipelines;
    // Where each element of the file began, by JSON path ("" for the root,
    // "pipelines[0].nodes[1]", "pipelines[0].nodes[1].id"). Empty for configurations made in code.
    std::map<std::string, SourceLocation> locations;

    // The place of `path`, or of its closest enclosing element that has one.
    SourceLocation locationOf(const std::string& path) const;
    const session_info_t* findSession(const std::string& name) const;
    const pipeline_info_t* findPipeline(const std::string& name) const;
    // The first session in file order that the rule above matches; null when none does.
    const session_info_t* matchSession(const std::vector<stream_t>& streams, int mode) const;
};

struct ParseResult {
    // True when the text was read and has no error (warnings do not count).
    bool ok = false;
    // False when the file could not be read at all.
    bool readable = true;
    // True when the text is JSON that could be read at all: `config` holds what it says, as far
    // as its fields were valid (a rejected field keeps its default).
    bool parsed = false;
    std::vector<Diagnostic> diagnostics;
    // The same, formatted one per line, for logs.
    std::vector<std::string> errors;
    HostConfig config;
};

struct LoadResult {
    bool ok = false;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> errors;
};

// The largest configuration file the loader reads. Configurations are a few kilobytes; the bound
// keeps a wrong path (a device such as /dev/zero, a log file) from exhausting memory.
inline constexpr uint64_t kMaxConfigFileBytes = 64ull << 20;

// Parses and checks a configuration without installing it. `displayName` names the source in
// the diagnostics. A file is read only when it is a regular file of at most kMaxConfigFileBytes;
// anything else (a directory, a device, a FIFO, a socket, a larger file) is answered at once
// with a diagnostic (`readable` false). Nothing throws, also when memory runs out.
ParseResult parseConfigText(const std::string& text, const std::string& displayName);
ParseResult parseConfigFile(const std::string& path);

// Parses and, only when there is no problem, installs the configuration.
LoadResult loadConfigText(const std::string& text, const std::string& displayName);
LoadResult loadConfigFile(const std::string& path);

void setConfig(HostConfig config);
void clearConfig();
HostConfig currentConfig();

// The first node (in file order) of the installed configuration with this type and id; false
// when there is none. Lets the node factory give a node its configured parameters.
bool findConfiguredNode(const std::string& type, const std::string& id, node_info_t* node);

// While false, ConfigurationManager::getInstance() returns null. Default true.
void setConfigStoreAvailable(bool available);

// While set, getSessionInfo() answers null for this session name although matchSession() still
// matches it (a store whose index and records disagree). Empty: off, the default; setConfig and
// clearConfig reset it.
void setMissingSessionInfo(const std::string& sessionName);

// Converts a JSON-like tree: integers to intValue, other numbers to auxValue, booleans to flag,
// strings to strValue, arrays to items, objects to children (exposed for tools that build
// parameters). `ok` is false when the text is not JSON or holds what params cannot (integers
// beyond 64 bits, nesting deeper than the loader allows).
parser_data_t parseParams(const std::string& jsonText, bool* ok = nullptr);

}  // namespace kiv::host
