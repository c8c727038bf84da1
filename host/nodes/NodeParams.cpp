/*
 * Reads typed values from a node's parsed params and checks those params against a table of known
 * keys. The record's type is inferred from which of its fields are set, and readers and checks
 * share the same predicates for that. The readers return the fallback for a missing key or a wrong
 * type and ignore ranges, while checkImageNodeParams looks the node type up in keyTable and
 * reports each problem found.
 */
#include "host/nodes/NodeParams.h"

#include <fstream>
#include <map>
#include <vector>

#include <opencv2/objdetect.hpp>

#include "host/nodes/ImageNodes.h"

namespace kiv::host {

namespace {

// Integer is a Number without a fraction; File is a Text that must also name a readable cascade
// that loads.
enum class Kind { Number, Integer, Text, File, Flag };

// The bounds are inclusive and apply to Number and Integer; the other kinds leave them at 0.
struct Key {
    const char* name;
    Kind kind;
    double low;
    double high;
};

// The keys each image node type takes besides "inline", "cost_us" and its own id.
const std::map<std::string, std::vector<Key>>& keyTable() {
    // Built on the first call and never changed, so pointers to its keys stay valid. A key that a
    // node reads but that is not listed here is reported as unknown.
    static const std::map<std::string, std::vector<Key>> table = {
        {"facedetect",
         {{"cascade", Kind::File, 0, 0},
          {"scale", Kind::Number, 0.01, 1},
          {"min_face", Kind::Integer, 1, 4096},
          {"target", Kind::Text, 0, 0},
          {"publish", Kind::Flag, 0, 0}}},
        {"bokeh", {{"strength", Kind::Integer, 1, 64}}},
        {"scale", {{"width", Kind::Integer, 2, 16384}, {"height", Kind::Integer, 2, 16384}}},
        {"jpeg", {{"quality", Kind::Integer, 1, 100}}},
        {"overlay", {{"thickness", Kind::Integer, 1, 32}}},
    };
    return table;
}

// std::to_string writes six decimals, so 0.01 arrives as "0.010000" and is cut to "0.01".
// Stripping zeros stops at the point: "100.000000" becomes "100." and then "100", keeping its own
// zeros.
std::string range(const Key& key) {
    auto text = [](double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
        return s;
    };
    return text(key.low) + " to " + text(key.high);
}

// Loads into a throwaway classifier; an OpenCV exception counts as a failed load, as it does in
// the facedetect node.
bool cascadeLoads(const std::string& path) {
    try {
        cv::CascadeClassifier classifier;
        return classifier.load(path);
    } catch (const cv::Exception&) {
        return false;
    }
}

void checkValue(const Key& key, const parser_data_t& value, std::vector<ParamProblem>& problems) {
    const std::string name = key.name;
    if (key.kind == Kind::Flag) {
        if (!isFlagParam(value)) {
            problems.push_back(
                {name, "\"" + name + "\" must be true or false", "write it as a JSON boolean"});
        }
        return;
    }
    if (key.kind == Kind::Text || key.kind == Kind::File) {
        if (!isTextParam(value)) {
            problems.push_back(
                {name, "\"" + name + "\" must be a non-empty string",
                 key.kind == Kind::File ? "give the path of a cascade file" : "give a node id"});
            return;
        }
        if (key.kind == Kind::File) {
            // Opening the file first gives a missing file its own message, apart from one that
            // opens but is no cascade.
            if (!std::ifstream(value.strValue).good()) {
                problems.push_back({name, "cascade file \"" + value.strValue + "\" cannot be read",
                                    "give an existing cascade, e.g. " + defaultCascadePath()});
            } else if (!cascadeLoads(value.strValue)) {
                problems.push_back({name, "cascade file \"" + value.strValue + "\" does not load",
                                    "give an OpenCV cascade XML file"});
            }
        }
        return;
    }
    // Same choice of field as in numberParam, so the value checked is the value a node will read.
    const double number =
        value.auxValue != 0 ? value.auxValue : static_cast<double>(value.intValue);
    // A non-zero auxValue marks a fraction: 2.5 for "strength" lies within 1 to 64 but is still
    // rejected.
    const bool integral = key.kind != Kind::Integer || value.auxValue == 0;
    if (!isNumberParam(value) || !integral || number < key.low || number > key.high) {
        problems.push_back({name,
                            "\"" + name + "\" must be " +
                                (key.kind == Kind::Integer ? "a whole number" : "a number") +
                                " from " + range(key),
                            "write it as a JSON number in that range"});
    }
}

}  // namespace

// Recognised by exclusion: no text, items, children or set flag. A record with all tested fields
// empty or zero passes as 0, and passes isFlagParam as false.
bool isNumberParam(const parser_data_t& value) {
    return value.strValue.empty() && value.items.empty() && value.children.empty() &&
           value.flag == 0;
}

// An empty string does not count as text, so textParam answers it with the fallback.
bool isTextParam(const parser_data_t& value) {
    return !value.strValue.empty() && value.items.empty() && value.children.empty();
}

bool isFlagParam(const parser_data_t& value) {
    return value.strValue.empty() && value.items.empty() && value.children.empty() &&
           value.intValue == 0 && value.auxValue == 0;
}

bool flagParam(const parser_data_t& params, const char* key, bool fallback) {
    auto found = params.children.find(key);
    if (found == params.children.end() || !isFlagParam(found->second)) {
        return fallback;
    }
    return found->second.flag != 0;
}

// A non-zero auxValue wins over intValue; a plain 0 has both at zero and comes out as 0.
double numberParam(const parser_data_t& params, const char* key, double fallback) {
    auto found = params.children.find(key);
    if (found == params.children.end() || !isNumberParam(found->second)) {
        return fallback;
    }
    return found->second.auxValue != 0 ? found->second.auxValue
                                       : static_cast<double>(found->second.intValue);
}

std::string textParam(const parser_data_t& params, const char* key, const std::string& fallback) {
    auto found = params.children.find(key);
    return found == params.children.end() || !isTextParam(found->second) ? fallback
                                                                         : found->second.strValue;
}

bool isImageNodeType(const std::string& type) {
    return keyTable().count(type) != 0;
}

std::vector<ParamProblem> checkImageNodeParams(const node_info_t& node) {
    std::vector<ParamProblem> problems;
    auto type = keyTable().find(node.type);
    if (type == keyTable().end()) {
        return problems;
    }
    // Text for the hint on unknown keys; a jpeg node gets "inline, quality".
    std::string known = "inline";
    for (const Key& key : type->second) {
        known += std::string(", ") + key.name;
    }
    for (const auto& [name, value] : node.params.children) {
        // Accepted for every image node type, and their values are not checked here.
        if (name == node.id || name == "inline" || name == "cost_us") {
            continue;
        }
        const Key* key = nullptr;
        for (const Key& candidate : type->second) {
            if (name == candidate.name) {
                key = &candidate;
            }
        }
        if (key == nullptr) {
            problems.push_back({name,
                                "unknown parameter \"" + name + "\" of a " + node.type + " node",
                                "the parameters are: " + known});
            continue;
        }
        checkValue(*key, value, problems);
    }
    // Without a "cascade" key the node loads the default file, which the loop above never looked
    // at. Here it is only opened, not loaded.
    if (node.type == "facedetect" && node.params.children.count("cascade") == 0 &&
        !std::ifstream(defaultCascadePath()).good()) {
        problems.push_back({"cascade",
                            "the default cascade " + defaultCascadePath() + " is not installed",
                            "install opencv-data, or give \"cascade\""});
    }
    return problems;
}

std::string defaultCascadePath() {
    return "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
}

}  // namespace kiv::host
