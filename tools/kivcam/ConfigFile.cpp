#include "tools/kivcam/ConfigFile.h"

#include <algorithm>
#include <cctype>

#include "tools/kivcam/BuiltinConfig.h"

namespace kiv::kivcam {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// True when `path` is `record` or lies inside it; everything lies inside the root "".
bool within(const std::string& path, const std::string& record) {
    return record.empty() ||
           (startsWith(path, record) && (path.size() == record.size() ||
                                         path[record.size()] == '.' || path[record.size()] == '['));
}

// Splits a loader message "<file>:<line>:<col>: <path>: <what>" (place and path optional) into
// the place prefix and the rest, and extracts the path.
struct LoaderMessage {
    std::string place;  // "<file>:<line>:<col>" or "<file>"
    std::string rest;   // "<path>: <what>" or "<what>"
    std::string path;   // empty when the message has none
    bool hasPath = false;
};

LoaderMessage splitLoaderMessage(const std::string& message, const std::string& file) {
    LoaderMessage split;
    if (!startsWith(message, file + ":")) {
        split.rest = message;
        return split;
    }
    size_t pos = file.size() + 1;
    // Optional ":<line>:<col>".
    size_t scan = pos;
    int numbers = 0;
    while (numbers < 2) {
        const size_t digits = scan;
        while (scan < message.size() && std::isdigit(static_cast<unsigned char>(message[scan]))) {
            ++scan;
        }
        if (scan == digits || scan >= message.size() || message[scan] != ':') {
            break;
        }
        ++scan;
        ++numbers;
    }
    if (numbers == 2) {
        pos = scan;
    }
    split.place = message.substr(0, pos - 1);
    split.rest = message.substr(pos);
    if (!split.rest.empty() && split.rest[0] == ' ') {
        split.rest.erase(0, 1);
    }
    // A path has no blanks; "parse error: ..." and "cannot open file: ..." are not paths.
    const size_t colon = split.rest.find(": ");
    if (colon != std::string::npos) {
        const std::string candidate = split.rest.substr(0, colon);
        if (candidate.find(' ') == std::string::npos) {
            split.path = candidate == "(root)" ? "" : candidate;
            split.hasPath = true;
        }
    }
    return split;
}

}  // namespace

std::string ConfigFile::builtInText() {
    return std::string(kBuiltinConfig, kBuiltinConfigSize);
}

std::string ConfigFile::builtInName() {
    return kBuiltinConfigName;
}

ConfigFile ConfigFile::load(const std::string& path) {
    ConfigFile file;
    if (path.empty()) {
        file.builtIn = true;
        file.displayName = "<built-in " + builtInName() + ">";
        file.parsed = host::parseConfigText(builtInText(), file.displayName);
    } else {
        file.displayName = path;
        file.parsed = host::parseConfigFile(path);
    }
    return file;
}

std::string ConfigFile::format(const Finding& finding) const {
    std::string line = displayName;
    const host::SourceLocation at = parsed.config.locationOf(finding.path);
    if (at.line > 0) {
        line += ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
    }
    line += finding.severity == Severity::Error ? ": error: " : ": warning: ";
    line += (finding.path.empty() ? std::string("(root)") : finding.path) + ": ";
    if (!finding.subject.empty()) {
        line += finding.subject + ": ";
    }
    line += finding.message;
    if (!finding.fix.empty()) {
        line += "; " + finding.fix;
    }
    return line;
}

std::vector<std::string> ConfigFile::problems(const std::vector<Finding>& findings) const {
    std::vector<std::string> lines;
    // Paths the loader rejected; each of those fields (and whatever it encloses) holds its
    // default, so a finding about it or drawn from it would only repeat the loader.
    std::vector<std::string> rejected;
    for (const std::string& message : parsed.errors) {
        const LoaderMessage split = splitLoaderMessage(message, displayName);
        lines.push_back((split.place.empty() ? displayName : split.place) +
                        ": error: " + split.rest);
        if (split.hasPath) {
            rejected.push_back(split.path);
        }
    }
    const auto echoes = [&rejected](const std::string& path) {
        return std::any_of(rejected.begin(), rejected.end(),
                           [&path](const std::string& r) { return within(path, r); });
    };
    for (const Finding& finding : findings) {
        const bool repeated = echoes(finding.path) || std::any_of(finding.dependsOn.begin(),
                                                                  finding.dependsOn.end(), echoes);
        if (!repeated) {
            lines.push_back(format(finding));
        }
    }
    return lines;
}

}  // namespace kiv::kivcam
