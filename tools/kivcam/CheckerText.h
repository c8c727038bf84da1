#pragma once

// How the checker writes paths, names and suggestions in its findings.

#include <set>
#include <string>
#include <vector>

namespace kiv::kivcam::text {

// "parent.key" ("key" under the root) and "parent[index]", as the loader writes JSON paths.
std::string child(const std::string& parent, const std::string& key);
std::string element(const std::string& parent, size_t index);

// `text` in double quotes, control characters escaped and long texts cut.
std::string quote(const std::string& text);
// "a, b, c"; "(none)" for no items.
std::string joined(const std::vector<std::string>& items);
// "camera 0, 1" or "no camera".
std::string cameraList(const std::set<int>& cameras);

// What to write instead of `wrong`: the closest allowed value when it looks like a typo, then
// `what` and the allowed values ("did you mean "x"? the node ids are: a, b").
std::string useOneOf(const std::string& wrong, const std::vector<std::string>& allowed,
                     const std::string& what);

}  // namespace kiv::kivcam::text
