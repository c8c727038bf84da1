// Reads the JSON configuration file into a HostConfig: parse errors with line and column, schema
// errors with the JSON path, every problem collected.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/services/HostConfig.h"

namespace kiv::host {

namespace {

using json = nlohmann::json;

// Deeper `params` trees are refused; the configuration has no use for them and the conversion
// is recursive.
constexpr int kMaxParamsDepth = 64;
// The locator records places only this deep; deeper values are skipped without recursion.
constexpr int kMaxLocateDepth = 96;

std::string childPath(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
}

std::string indexPath(const std::string& parent, size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// Walks text that the JSON parser accepted and records where each element begins (for object
// members: where the key begins), and which keys occur twice in one object.
class Locator {
public:
    Locator(const std::string& text, std::map<std::string, SourceLocation>& places)
        : mText(text), mPlaces(places) {}

    void run() {
        skipSpace();
        value("", here(), 0);
    }

    // Paths of repeated keys, with the place of the repetition.
    std::vector<std::pair<std::string, SourceLocation>> duplicates;

private:
    SourceLocation here() const { return SourceLocation{mLine, mColumn}; }
    bool atEnd() const { return mPos >= mText.size(); }
    char peek() const { return atEnd() ? '\0' : mText[mPos]; }

    void advance() {
        if (atEnd()) {
            return;
        }
        if (mText[mPos] == '\n') {
            ++mLine;
            mColumn = 1;
        } else if ((static_cast<unsigned char>(mText[mPos]) & 0xC0) != 0x80) {
            ++mColumn;  // columns count characters, not UTF-8 continuation bytes
        }
        ++mPos;
    }

    void skipSpace() {
        while (!atEnd() && std::isspace(static_cast<unsigned char>(peek()))) {
            advance();
        }
    }

    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::string string() {
        std::string out;
        advance();  // opening quote
        while (!atEnd() && peek() != '"') {
            if (peek() == '\\') {
                advance();
                const char escaped = peek();
                advance();
                switch (escaped) {
                    case 'n':
                        out += '\n';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'u': {
                        unsigned code = 0;
                        for (int i = 0; i < 4 && !atEnd(); ++i) {
                            const char h = peek();
                            const unsigned digit =
                                std::isdigit(static_cast<unsigned char>(h))
                                    ? static_cast<unsigned>(h - '0')
                                    : static_cast<unsigned>(std::tolower(h) - 'a' + 10);
                            code = code * 16 + digit;
                            advance();
                        }
                        appendUtf8(out, code);
                        break;
                    }
                    default:
                        out += escaped;
                        break;
                }
            } else {
                out += peek();
                advance();
            }
        }
        advance();  // closing quote
        return out;
    }

    // Skips one value without recursion.
    void skipValue() {
        int depth = 0;
        do {
            const char c = peek();
            if (c == '"') {
                string();
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            } else if (depth == 0 && (c == ',' || std::isspace(static_cast<unsigned char>(c)))) {
                return;
            }
            advance();
        } while (!atEnd() && depth > 0);
        if (depth == 0) {
            // A scalar at top level of the skipped value: run to its end.
            while (!atEnd() && peek() != ',' && peek() != '}' && peek() != ']' &&
                   !std::isspace(static_cast<unsigned char>(peek()))) {
                advance();
            }
        }
    }

    void value(const std::string& path, SourceLocation at, int depth) {
        mPlaces.emplace(path, at);
        if (depth > kMaxLocateDepth) {
            skipValue();
            return;
        }
        const char c = peek();
        if (c == '{') {
            advance();
            std::set<std::string> seen;
            skipSpace();
            while (!atEnd() && peek() != '}') {
                const SourceLocation keyAt = here();
                const std::string key = string();
                const std::string child = childPath(path, key);
                if (!seen.insert(key).second) {
                    duplicates.emplace_back(child, keyAt);
                }
                skipSpace();
                advance();  // ':'
                skipSpace();
                value(child, keyAt, depth + 1);
                skipSpace();
                if (peek() == ',') {
                    advance();
                    skipSpace();
                }
            }
            advance();
        } else if (c == '[') {
            advance();
            skipSpace();
            size_t index = 0;
            while (!atEnd() && peek() != ']') {
                value(indexPath(path, index++), here(), depth + 1);
                skipSpace();
                if (peek() == ',') {
                    advance();
                    skipSpace();
                }
            }
            advance();
        } else if (c == '"') {
            string();
        } else {
            while (!atEnd() && peek() != ',' && peek() != '}' && peek() != ']' &&
                   !std::isspace(static_cast<unsigned char>(peek()))) {
                advance();
            }
        }
    }

    const std::string& mText;
    std::map<std::string, SourceLocation>& mPlaces;
    size_t mPos = 0;
    int mLine = 1;
    int mColumn = 1;
};

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::null:
            return "null";
        case json::value_t::string: {
            std::string text = value.dump();
            if (text.size() > 40) {
                text = text.substr(0, 37) + "...";
            }
            return "string " + text;
        }
        case json::value_t::boolean:
            return std::string("boolean ") + value.dump();
        default: {
            std::string text = value.dump();
            if (text.size() > 40) {
                text = text.substr(0, 37) + "...";
            }
            return "number " + text;
        }
    }
}

class Checker {
public:
    using Handler = std::function<void(const json&, const std::string&)>;
    struct Field {
        const char* name;
        Handler handler;
    };

    Checker(std::string file, const HostConfig& config, std::vector<std::string>& errors)
        : mFile(std::move(file)), mConfig(config), mErrors(errors) {}

    void error(const std::string& path, const std::string& what) {
        report(mConfig.locationOf(path), path, what);
    }

    void report(SourceLocation at, const std::string& path, const std::string& what) {
        std::string line = mFile;
        if (at.line > 0) {
            line += ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
        }
        line += ": " + (path.empty() ? std::string("(root)") : path) + ": " + what;
        mFound.push_back({at, std::move(line)});
    }

    // Hands the problems over in file order (those without a place last).
    void finish() {
        std::stable_sort(mFound.begin(), mFound.end(), [](const Found& a, const Found& b) {
            const auto key = [](const SourceLocation& at) {
                return std::make_pair(at.line > 0 ? at.line : std::numeric_limits<int>::max(),
                                      at.column);
            };
            return key(a.at) < key(b.at);
        });
        for (Found& found : mFound) {
            mErrors.push_back(std::move(found.message));
        }
        mFound.clear();
    }

    void object(const json& value, const std::string& path, const std::vector<Field>& fields) {
        if (!value.is_object()) {
            error(path, "expected an object, got " + describe(value));
            return;
        }
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string child = childPath(path, it.key());
            const Field* field = nullptr;
            for (const Field& candidate : fields) {
                if (it.key() == candidate.name) {
                    field = &candidate;
                    break;
                }
            }
            if (field == nullptr) {
                std::string known;
                for (const Field& candidate : fields) {
                    known += known.empty() ? "" : ", ";
                    known += candidate.name;
                }
                error(child, "unknown field \"" + it.key() + "\" (expected one of: " + known + ")");
                continue;
            }
            field->handler(it.value(), child);
        }
    }

    void string(const json& value, const std::string& path, std::string& out) {
        if (!value.is_string()) {
            error(path, "expected a string, got " + describe(value));
            return;
        }
        out = value.get<std::string>();
    }

    template <typename T>
    void integer(const json& value, const std::string& path, T& out, const char* what) {
        bool fits = false;
        if (value.is_number_unsigned()) {
            const uint64_t number = value.get<uint64_t>();
            fits = number <= static_cast<uint64_t>(std::numeric_limits<T>::max());
            if (fits) {
                out = static_cast<T>(number);
            }
        } else if (value.is_number_integer()) {
            const int64_t number = value.get<int64_t>();
            fits = std::numeric_limits<T>::is_signed
                       ? number >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                             number <= static_cast<int64_t>(std::numeric_limits<T>::max())
                       : number >= 0 && static_cast<uint64_t>(number) <=
                                            static_cast<uint64_t>(std::numeric_limits<T>::max());
            if (fits) {
                out = static_cast<T>(number);
            }
        }
        if (!fits) {
            error(path, std::string("expected ") + what + ", got " + describe(value));
        }
    }

    template <typename T>
    void list(const json& value, const std::string& path, std::vector<T>& out,
              const std::function<void(const json&, const std::string&, T&)>& element) {
        if (!value.is_array()) {
            error(path, "expected an array, got " + describe(value));
            return;
        }
        out.clear();
        for (size_t i = 0; i < value.size(); ++i) {
            T item{};
            element(value[i], indexPath(path, i), item);
            out.push_back(std::move(item));
        }
    }

    void strings(const json& value, const std::string& path, std::vector<std::string>& out) {
        list<std::string>(value, path, out,
                          [this](const json& item, const std::string& at, std::string& target) {
                              string(item, at, target);
                          });
    }

    void params(const json& value, const std::string& path, parser_data_t& out, int depth) {
        if (depth > kMaxParamsDepth) {
            error(path, "expected at most " + std::to_string(kMaxParamsDepth) +
                            " levels of nesting in params");
            return;
        }
        switch (value.type()) {
            case json::value_t::number_integer:
                out.intValue = value.get<int64_t>();
                break;
            case json::value_t::number_unsigned:
                out.intValue = static_cast<int64_t>(value.get<uint64_t>());
                break;
            case json::value_t::number_float:
                out.auxValue = value.get<double>();
                break;
            case json::value_t::boolean:
                out.flag = value.get<bool>() ? 1 : 0;
                break;
            case json::value_t::string:
                out.strValue = value.get<std::string>();
                break;
            case json::value_t::array:
                for (size_t i = 0; i < value.size(); ++i) {
                    out.items.emplace_back();
                    params(value[i], indexPath(path, i), out.items.back(), depth + 1);
                }
                break;
            case json::value_t::object:
                for (auto it = value.begin(); it != value.end(); ++it) {
                    params(it.value(), childPath(path, it.key()), out.children[it.key()],
                           depth + 1);
                }
                break;
            default:
                break;
        }
    }

    // Reports every name of `names` (with their element paths) that occurs before.
    void unique(const std::vector<std::pair<std::string, std::string>>& names, const char* what) {
        std::map<std::string, std::string> first;
        for (const auto& entry : names) {
            if (entry.first.empty()) {
                continue;
            }
            auto inserted = first.emplace(entry.first, entry.second);
            if (!inserted.second) {
                error(entry.second, std::string("duplicate ") + what + " \"" + entry.first +
                                        "\" (first at " + inserted.first->second +
                                        "); expected unique names");
            }
        }
    }

private:
    struct Found {
        SourceLocation at;
        std::string message;
    };

    std::string mFile;
    const HostConfig& mConfig;
    std::vector<std::string>& mErrors;
    std::vector<Found> mFound;
};

void checkStream(Checker& c, const json& value, const std::string& path, stream_t& stream) {
    c.object(
        value, path,
        {{"dir", [&](const json& v,
                     const std::string& p) { c.integer(v, p, stream.dir, "a 32-bit integer"); }},
         {"width",
          [&](const json& v, const std::string& p) {
              c.integer(v, p, stream.width, "an unsigned 32-bit integer");
          }},
         {"height",
          [&](const json& v, const std::string& p) {
              c.integer(v, p, stream.height, "an unsigned 32-bit integer");
          }},
         {"fmt", [&](const json& v,
                     const std::string& p) { c.integer(v, p, stream.fmt, "a 32-bit integer"); }},
         {"extra", [&](const json& v, const std::string& p) {
              c.integer(v, p, stream.extra, "a 32-bit integer");
          }}});
}

void checkSession(Checker& c, const json& value, const std::string& path, session_info_t& s) {
    c.object(value, path,
             {{"name", [&](const json& v, const std::string& p) { c.string(v, p, s.name); }},
              {"modes",
               [&](const json& v, const std::string& p) {
                   c.list<int32_t>(v, p, s.modes,
                                   [&](const json& item, const std::string& at, int32_t& mode) {
                                       c.integer(item, at, mode, "a 32-bit integer");
                                   });
               }},
              {"streams",
               [&](const json& v, const std::string& p) {
                   c.list<stream_t>(v, p, s.streams,
                                    [&](const json& item, const std::string& at, stream_t& st) {
                                        checkStream(c, item, at, st);
                                    });
               }},
              {"pipelines",
               [&](const json& v, const std::string& p) { c.strings(v, p, s.pipelines); }}});
}

void checkNode(Checker& c, const json& value, const std::string& path, node_info_t& n) {
    c.object(
        value, path,
        {{"type", [&](const json& v, const std::string& p) { c.string(v, p, n.type); }},
         {"id", [&](const json& v, const std::string& p) { c.string(v, p, n.id); }},
         {"desc", [&](const json& v, const std::string& p) { c.string(v, p, n.desc); }},
         {"attr", [&](const json& v,
                      const std::string& p) { c.integer(v, p, n.attr, "a 32-bit integer"); }},
         {"inputs", [&](const json& v, const std::string& p) { c.strings(v, p, n.inputs); }},
         {"outputs", [&](const json& v, const std::string& p) { c.strings(v, p, n.outputs); }},
         {"params", [&](const json& v, const std::string& p) { c.params(v, p, n.params, 0); }}});
    std::vector<std::pair<std::string, std::string>> inputs;
    for (size_t i = 0; i < n.inputs.size(); ++i) {
        inputs.emplace_back(n.inputs[i], indexPath(childPath(path, "inputs"), i));
    }
    c.unique(inputs, "input port");
    std::vector<std::pair<std::string, std::string>> outputs;
    for (size_t i = 0; i < n.outputs.size(); ++i) {
        outputs.emplace_back(n.outputs[i], indexPath(childPath(path, "outputs"), i));
    }
    c.unique(outputs, "output port");
}

void checkLink(Checker& c, const json& value, const std::string& path, link_info_t& l) {
    c.object(
        value, path,
        {{"srcNode", [&](const json& v, const std::string& p) { c.string(v, p, l.srcNode); }},
         {"srcPort", [&](const json& v, const std::string& p) { c.string(v, p, l.srcPort); }},
         {"dstNode", [&](const json& v, const std::string& p) { c.string(v, p, l.dstNode); }},
         {"dstPort", [&](const json& v, const std::string& p) { c.string(v, p, l.dstPort); }}});
}

void checkPipeline(Checker& c, const json& value, const std::string& path, pipeline_info_t& pl) {
    c.object(
        value, path,
        {{"name", [&](const json& v, const std::string& p) { c.string(v, p, pl.name); }},
         {"type", [&](const json& v, const std::string& p) { c.string(v, p, pl.type); }},
         {"id", [&](const json& v, const std::string& p) { c.string(v, p, pl.id); }},
         {"stream", [&](const json& v, const std::string& p) { c.string(v, p, pl.stream); }},
         {"rootNodes", [&](const json& v, const std::string& p) { c.strings(v, p, pl.rootNodes); }},
         {"nodes",
          [&](const json& v, const std::string& p) {
              c.list<node_info_t>(v, p, pl.nodes,
                                  [&](const json& item, const std::string& at, node_info_t& node) {
                                      checkNode(c, item, at, node);
                                  });
          }},
         {"links", [&](const json& v, const std::string& p) {
              c.list<link_info_t>(v, p, pl.links,
                                  [&](const json& item, const std::string& at, link_info_t& link) {
                                      checkLink(c, item, at, link);
                                  });
          }}});
    std::vector<std::pair<std::string, std::string>> ids;
    for (size_t i = 0; i < pl.nodes.size(); ++i) {
        ids.emplace_back(pl.nodes[i].id, childPath(indexPath(childPath(path, "nodes"), i), "id"));
    }
    c.unique(ids, "node id");
}

void checkCase(Checker& c, const json& value, const std::string& path, pluginCase_info_t& pc) {
    c.object(
        value, path,
        {{"name", [&](const json& v, const std::string& p) { c.string(v, p, pc.name); }},
         {"type", [&](const json& v, const std::string& p) { c.string(v, p, pc.type); }},
         {"desc", [&](const json& v, const std::string& p) { c.string(v, p, pc.desc); }},
         {"flags",
          [&](const json& v, const std::string& p) {
              c.integer(v, p, pc.flags, "an unsigned 64-bit integer");
          }},
         {"priority",
          [&](const json& v, const std::string& p) {
              c.integer(v, p, pc.priority, "a 32-bit integer");
          }},
         {"src_node", [&](const json& v, const std::string& p) { c.string(v, p, pc.src_node); }},
         {"dst_node", [&](const json& v, const std::string& p) { c.string(v, p, pc.dst_node); }},
         {"port", [&](const json& v, const std::string& p) { c.string(v, p, pc.port); }},
         {"nodes", [&](const json& v, const std::string& p) { c.strings(v, p, pc.nodes); }}});
}

template <typename Record>
std::vector<std::pair<std::string, std::string>> namesOf(const std::vector<Record>& records,
                                                         const std::string& listPath) {
    std::vector<std::pair<std::string, std::string>> names;
    for (size_t i = 0; i < records.size(); ++i) {
        names.emplace_back(records[i].name, childPath(indexPath(listPath, i), "name"));
    }
    return names;
}

void checkRoot(Checker& c, const json& root, HostConfig& config) {
    c.object(
        root, "",
        {{"priority",
          [&](const json& v, const std::string& p) { c.string(v, p, config.priority); }},
         {"priorities",
          [&](const json& v, const std::string& p) {
              c.list<priority_info_t>(
                  v, p, config.priorities,
                  [&](const json& item, const std::string& at, priority_info_t& prio) {
                      c.object(item, at, {{"name", [&](const json& nv, const std::string& np) {
                                               c.string(nv, np, prio.name);
                                           }}});
                  });
          }},
         {"plugin",
          [&](const json& v, const std::string& p) {
              plugin_info_t plugin;
              c.object(v, p,
                       {{"name", [&](const json& nv,
                                     const std::string& np) { c.string(nv, np, plugin.name); }},
                        {"cases", [&](const json& cv, const std::string& cp) {
                             c.list<pluginCase_info_t>(
                                 cv, cp, plugin.cases,
                                 [&](const json& item, const std::string& at,
                                     pluginCase_info_t& pc) { checkCase(c, item, at, pc); });
                         }}});
              c.unique(namesOf(plugin.cases, childPath(p, "cases")), "plugin case");
              config.plugin = std::move(plugin);
          }},
         {"sessions",
          [&](const json& v, const std::string& p) {
              c.list<session_info_t>(v, p, config.sessions,
                                     [&](const json& item, const std::string& at,
                                         session_info_t& s) { checkSession(c, item, at, s); });
          }},
         {"pipelines", [&](const json& v, const std::string& p) {
              c.list<pipeline_info_t>(v, p, config.pipelines,
                                      [&](const json& item, const std::string& at,
                                          pipeline_info_t& pl) { checkPipeline(c, item, at, pl); });
          }}});
    c.unique(namesOf(config.priorities, "priorities"), "priority");
    c.unique(namesOf(config.sessions, "sessions"), "session");
    c.unique(namesOf(config.pipelines, "pipelines"), "pipeline");
}

// Line and column (1-based) of byte `offset` of `text`.
SourceLocation locate(const std::string& text, size_t offset) {
    SourceLocation at{1, 1};
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++at.column;
        }
    }
    return at;
}

// Where the token that the parser stopped at begins. The parser counts bytes from 1 and points
// at the last character it read, which for a string or a literal is its end.
size_t tokenStart(const std::string& text, size_t byte) {
    if (byte == 0) {
        return 0;
    }
    size_t last = byte - 1;
    if (last >= text.size()) {
        return text.size();
    }
    const auto literal = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
    };
    if (text[last] == '"' && last > 0) {
        size_t open = last - 1;
        while (open > 0 && !(text[open] == '"' && text[open - 1] != '\\')) {
            --open;
        }
        return open;
    }
    if (literal(text[last])) {
        while (last > 0 && literal(text[last - 1])) {
            --last;
        }
    }
    return last;
}

}  // namespace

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
        const size_t cut = at.find_last_of(".[");
        at = cut == std::string::npos ? std::string() : at.substr(0, cut);
    }
}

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

ParseResult parseConfigText(const std::string& withMark, const std::string& displayName) {
    // A UTF-8 byte-order mark is not part of the document; left in, it would shift every column
    // of the first line.
    static const std::string kByteOrderMark = "\xEF\xBB\xBF";
    const std::string text = withMark.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0
                                 ? withMark.substr(kByteOrderMark.size())
                                 : withMark;
    ParseResult result;
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error& e) {
        const SourceLocation at = locate(text, tokenStart(text, e.byte));
        std::string what = e.what();
        const size_t reason = what.find("syntax error");
        if (reason != std::string::npos) {
            what = what.substr(reason);
        }
        result.errors.push_back(displayName + ":" + std::to_string(at.line) + ":" +
                                std::to_string(at.column) + ": parse error: " + what);
        return result;
    }
    Locator locator(text, result.config.locations);
    locator.run();
    Checker checker(displayName, result.config, result.errors);
    for (const auto& repeated : locator.duplicates) {
        const size_t cut = repeated.first.find_last_of('.');
        const std::string key =
            cut == std::string::npos ? repeated.first : repeated.first.substr(cut + 1);
        checker.report(repeated.second, repeated.first,
                       "duplicate field \"" + key + "\"; expected each field once");
    }
    checkRoot(checker, root, result.config);
    checker.finish();
    result.ok = result.errors.empty();
    return result;
}

ParseResult parseConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ParseResult result;
        result.errors.push_back(path + ": cannot open file: " + std::strerror(errno));
        return result;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return parseConfigText(content.str(), path);
}

LoadResult loadConfigText(const std::string& text, const std::string& displayName) {
    ParseResult parsed = parseConfigText(text, displayName);
    if (parsed.ok) {
        setConfig(std::move(parsed.config));
    }
    return LoadResult{parsed.ok, std::move(parsed.errors)};
}

LoadResult loadConfigFile(const std::string& path) {
    ParseResult parsed = parseConfigFile(path);
    if (parsed.ok) {
        setConfig(std::move(parsed.config));
    }
    return LoadResult{parsed.ok, std::move(parsed.errors)};
}

parser_data_t parseParams(const std::string& jsonText, bool* ok) {
    parser_data_t out;
    std::vector<std::string> errors;
    HostConfig scratch;
    json value = json::parse(jsonText, nullptr, false);
    if (value.is_discarded()) {
        if (ok != nullptr) {
            *ok = false;
        }
        return out;
    }
    Checker checker("params", scratch, errors);
    checker.params(value, "", out, 0);
    if (ok != nullptr) {
        *ok = errors.empty();
    }
    return out;
}

}  // namespace kiv::host
