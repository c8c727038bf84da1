// What a HostConfig answers: places, records by name, the session-matching rule; and how a
// diagnostic reads.

#include <algorithm>
#include <tuple>

#include "host/services/HostConfig.h"

namespace kiv::host {

namespace {

using StreamKey = std::tuple<int32_t, uint32_t, uint32_t, int32_t>;

// Sorting removes the order but keeps duplicates, so two identical streams stay two keys. `extra`
// is left out of the key and thus cannot affect a match.
std::vector<StreamKey> sortedKeys(const std::vector<stream_t>& streams) {
    std::vector<StreamKey> keys;
    keys.reserve(streams.size());
    for (const stream_t& stream : streams) {
        keys.emplace_back(stream.dir, stream.width, stream.height, stream.fmt);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

const char* severityName(Severity severity) {
    return severity == Severity::Error ? "error" : "warning";
}

std::string formatDiagnostic(const Diagnostic& diagnostic) {
    std::string line = diagnostic.file;
    if (diagnostic.at.line > 0) {
        line +=
            ":" + std::to_string(diagnostic.at.line) + ":" + std::to_string(diagnostic.at.column);
    }
    line += std::string(": ") + severityName(diagnostic.severity) + ": ";
    // An empty path is still a path, the root; only hasPath being false leaves this part out.
    if (diagnostic.hasPath) {
        line += (diagnostic.path.empty() ? std::string("(root)") : diagnostic.path) + ": ";
    }
    if (!diagnostic.subject.empty()) {
        line += diagnostic.subject + ": ";
    }
    line += diagnostic.message;
    if (!diagnostic.hint.empty()) {
        line += "; " + diagnostic.hint;
    }
    return line;
}

bool acceptsEveryMode(const session_info_t& session) {
    return session.modes.empty();
}

bool acceptsMode(const session_info_t& session, int mode) {
    return acceptsEveryMode(session) ||
           std::find(session.modes.begin(), session.modes.end(), mode) != session.modes.end();
}

bool sameStreams(const std::vector<stream_t>& a, const std::vector<stream_t>& b) {
    // The size test comes first to spare building and sorting both key lists when the counts
    // already differ.
    return a.size() == b.size() && sortedKeys(a) == sortedKeys(b);
}

bool sessionMatches(const session_info_t& session, const std::vector<stream_t>& streams, int mode) {
    return acceptsMode(session, mode) && sameStreams(session.streams, streams);
}

// Tries the path itself, then shortens it step by step: "pipelines[0].nodes[1]" leads to
// "pipelines[0].nodes", "pipelines[0]", "pipelines" and finally "".
SourceLocation HostConfig::locationOf(const std::string& path) const {
    std::string at = path;
    for (;;) {
        auto it = locations.find(at);
        if (it != locations.end()) {
            return it->second;
        }
        if (at.empty()) {
            return SourceLocation{};
        }
        // Cutting at the last "." or "[" drops one key or one index. With neither left, the path
        // becomes the root, so the loop ends.
        const size_t cut = at.find_last_of(".[");
        at = cut == std::string::npos ? std::string() : at.substr(0, cut);
    }
}

// The pointer refers into `sessions`: it holds only while this HostConfig lives and the vector is
// not changed. With duplicate names the first one wins.
const session_info_t* HostConfig::findSession(const std::string& name) const {
    for (const session_info_t& session : sessions) {
        if (session.name == name) {
            return &session;
        }
    }
    return nullptr;
}

const pipeline_info_t* HostConfig::findPipeline(const std::string& name) const {
    for (const pipeline_info_t& pipeline : pipelines) {
        if (pipeline.name == name) {
            return &pipeline;
        }
    }
    return nullptr;
}

const session_info_t* HostConfig::matchSession(const std::vector<stream_t>& streams,
                                               int mode) const {
    // Order decides between overlapping sessions: one that lists no modes, placed first, hides a
    // later one with the same streams and a specific mode.
    for (const session_info_t& session : sessions) {
        if (sessionMatches(session, streams, mode)) {
            return &session;
        }
    }
    return nullptr;
}

}  // namespace kiv::host
