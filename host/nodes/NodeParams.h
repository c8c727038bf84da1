#pragma once

// Reading the params of image nodes: typed values with defaults, and the table of the keys each
// type takes, shared by the nodes and by checkImageNodeParams.

#include <string>

#include "framework/ConfigRecords.h"

namespace kiv::host {

// A value given as a JSON number (integer or not).
bool isNumberParam(const parser_data_t& value);
// A value given as a non-empty JSON string.
bool isTextParam(const parser_data_t& value);
// A value given as JSON true or false (false reads as the number 0, which is taken for it).
bool isFlagParam(const parser_data_t& value);
// True when `key` is given as true; `fallback` when it is not given.
bool flagParam(const parser_data_t& params, const char* key, bool fallback = false);
double numberParam(const parser_data_t& params, const char* key, double fallback);
std::string textParam(const parser_data_t& params, const char* key, const std::string& fallback);

}  // namespace kiv::host
