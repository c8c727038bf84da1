#pragma once

// The host configuration store: what it holds, how a JSON configuration file is read into it, and
// the controls that tests and tools use. Thread-safe; readers see either the old or the new
// configuration, never a mix.
//
// Error messages have the form
//   "<file>:<line>:<column>: <json path>: <what was found and what was expected>"
// (the path is left out for parse errors, line and column when the place is unknown), where a JSON
// path looks like `sessions[0].pipelines[1]`. Every problem of a file is reported, not only the
// first, and a file with any problem is not installed.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/ConfigRecords.h"

namespace kiv::host {

struct SourceLocation {
    int line = 0;    // 1-based; 0 when unknown
    int column = 0;  // 1-based
};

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
};

struct LoadResult {
    bool ok = false;
    std::vector<std::string> errors;
};

struct ParseResult {
    bool ok = false;
    std::vector<std::string> errors;
    HostConfig config;
};

// Parses and checks a configuration without installing it. `displayName` names the source in
// the messages.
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
// parameters).
parser_data_t parseParams(const std::string& jsonText, bool* ok = nullptr);

}  // namespace kiv::host
