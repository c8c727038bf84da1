#pragma once

// Reads a parsed JSON document into a HostConfig, checking each field's type and range and the
// uniqueness of names. Internal to the loader.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/services/ConfigScanner.h"
#include "host/services/HostConfig.h"

namespace kiv::host::config {

// Fills `config` from `root` as far as its fields are valid (a rejected field keeps its default)
// and adds one diagnostic per problem, placed by `config.locations`. `repeated` are the keys that
// the scanner found twice in one object.
void readDocument(const nlohmann::json& root, const std::vector<RepeatedKey>& repeated,
                  const std::string& file, HostConfig& config,
                  std::vector<Diagnostic>& diagnostics);

// Converts a params value; false (with diagnostics) when it holds what params cannot.
bool readParams(const nlohmann::json& value, const std::string& file, parser_data_t& out,
                std::vector<Diagnostic>& diagnostics);

}  // namespace kiv::host::config
