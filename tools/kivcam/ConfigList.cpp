/*
 * Renders the sessions and pipelines of a loaded configuration, as indented text or as JSON. Both
 * forms take their stream types, stream texts and camera lists from the same helpers here, so they
 * agree on the values and differ only in how a missing one is shown: a word in brackets or
 * "unknown" in the text, an empty array or null in the JSON. Nothing is checked or reported on the
 * way.
 */
#include "tools/kivcam/ConfigList.h"

#include <map>

#include <nlohmann/json.hpp>

#include "framework/PipeLineType.h"
#include "tools/kivcam/ConfigChecker.h"
#include "tools/kivcam/JsonSchema.h"
#include "tools/kivcam/SessionSetup.h"

namespace kiv::kivcam {

namespace {

using ordered_json = nlohmann::ordered_json;

// The stream type of a pipeline's stream name, -1 for a name outside the table.
int streamType(const std::string& name) {
    // The table is filled anew on each call, so nothing is shared between calls.
    std::map<std::string, PipeLineType> table;
    fillStreamNameTable(table);
    auto found = table.find(name);
    return found == table.end() ? -1 : static_cast<int>(found->second);
}

// Joins with ", ": {"0", "2"} gives "0, 2", and an empty list gives `empty`.
std::string joined(const std::vector<std::string>& words, const char* empty) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text.empty() ? empty : text;
}

std::vector<std::string> numbers(const std::vector<int>& values) {
    std::vector<std::string> words;
    words.reserve(values.size());
    for (int value : values) {
        words.push_back(std::to_string(value));
    }
    return words;
}

std::vector<std::string> streamTexts(const session_info_t& session) {
    std::vector<std::string> words;
    for (const stream_t& stream : session.streams) {
        words.push_back(streamText(stream));
    }
    return words;
}

// The set makes the cameras ascending and free of repeats, whatever the order of the root nodes.
std::vector<int> cameras(const pipeline_info_t& pipeline) {
    const std::set<int> served = ConfigChecker::camerasOf(pipeline);
    return std::vector<int>(served.begin(), served.end());
}

}  // namespace

std::string listText(const ConfigFile& file) {
    const host::HostConfig& config = file.parsed.config;
    std::string text = file.displayName + "\nsessions:\n";
    for (const session_info_t& session : config.sessions) {
        // A session without modes is listed as "(every)", whereas missing streams or pipelines
        // read "(none)".
        text += "  " + session.name + "  modes " +
                joined(numbers(std::vector<int>(session.modes.begin(), session.modes.end())),
                       "(every)") +
                "  streams " + joined(streamTexts(session), "(none)") + "  pipelines " +
                joined(session.pipelines, "(none)") + "\n";
    }
    text += "pipelines:\n";
    for (const pipeline_info_t& pipeline : config.pipelines) {
        // -1 stands for a name outside the table and must not be printed as a type; listJson()
        // makes the same test.
        const int type = streamType(pipeline.stream);
        text += "  " + pipeline.name + "  " + pipeline.type + "  stream " + pipeline.stream +
                " (type " + (type < 0 ? std::string("unknown") : std::to_string(type)) +
                ")  cameras " + joined(numbers(cameras(pipeline)), "(none)") + "\n";
    }
    return text;
}

std::string listJson(const ConfigFile& file) {
    const host::HostConfig& config = file.parsed.config;
    ordered_json sessions = ordered_json::array();
    for (const session_info_t& session : config.sessions) {
        // A braced list of pairs that each start with a string becomes a JSON object, and
        // ordered_json keeps the keys in the order written here.
        sessions.push_back({{"name", session.name},
                            {"modes", session.modes},
                            {"streams", streamTexts(session)},
                            {"pipelines", session.pipelines}});
    }
    ordered_json pipelines = ordered_json::array();
    for (const pipeline_info_t& pipeline : config.pipelines) {
        const int type = streamType(pipeline.stream);
        pipelines.push_back({{"name", pipeline.name},
                             {"id", pipeline.id},
                             {"type", pipeline.type},
                             {"stream", pipeline.stream},
                             {"stream_type", type < 0 ? ordered_json(nullptr) : ordered_json(type)},
                             {"cameras", cameras(pipeline)}});
    }
    const ordered_json json = {{"schema_version", kJsonSchemaVersion},
                               {"file", file.displayName},
                               {"sessions", sessions},
                               {"pipelines", pipelines}};
    // Names and paths may hold bytes that are not valid UTF-8. By default dump() throws on those;
    // with `replace` it writes the replacement character instead. Valid non-ASCII text is left
    // unescaped.
    return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kiv::kivcam
