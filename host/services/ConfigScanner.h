#pragma once

// Where things are in a configuration text: the position scanner that records where each element
// of a JSON document begins, and the helpers that place a parser's error. Internal to the loader.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/services/HostConfig.h"

namespace kiv::host::config {

// "parent.key" ("key" under the root) and "parent[index]": the loader's JSON paths.
std::string childPath(const std::string& parent, const std::string& key);
std::string indexPath(const std::string& parent, size_t index);

struct RepeatedKey {
    std::string path;
    SourceLocation at;
};

// Walks `text`, which the JSON parser accepted, and records in `places` where each element
// begins by JSON path (for object members: where the key begins); object keys that occur twice
// in one object go to `repeated`. Keys are decoded as the parser decodes them (escapes included),
// so that the paths agree. Iterative below a fixed depth: any nesting is safe.
void scanPositions(const std::string& text, std::map<std::string, SourceLocation>& places,
                   std::vector<RepeatedKey>& repeated);

// Line and column (1-based, columns in characters) of byte `offset` of `text`.
SourceLocation locateOffset(const std::string& text, size_t offset);

// Where the token that a parser stopped at begins. The parser counts bytes from 1 and points at
// the last character it read, which for a string or a literal is its end.
size_t tokenStart(const std::string& text, size_t byte);

// Puts diagnostics in file order, those without a place last; otherwise keeps their order.
void sortByPlace(std::vector<Diagnostic>& diagnostics);

// `text` with every byte that is not part of a well-formed UTF-8 character replaced by U+FFFD.
std::string validUtf8(const std::string& text);

// At most `limit` bytes of `text`, cut at a character boundary, "..." appended when cut.
std::string clipUtf8(const std::string& text, size_t limit);

}  // namespace kiv::host::config
