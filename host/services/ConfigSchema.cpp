// The loader's schema: every record's fields with their types and ranges, and unique names.

#include "host/services/ConfigSchema.h"

#include <functional>
#include <limits>
#include <map>
#include <utility>

namespace kiv::host::config {

namespace {

using json = nlohmann::json;

// Deeper `params` trees are refused; the configuration has no use for them and the conversion
// is recursive.
constexpr int kMaxParamsDepth = 64;
// Quoted values in messages are cut to this many bytes.
constexpr size_t kQuoteLimit = 60;

// `text` as a JSON string: quoted, control characters escaped, cut when long.
std::string quote(const std::string& text) {
    // Cuts first and escapes afterwards, so the result can be longer than the limit. The `replace`
    // handler matters: with the default one, dump() throws on bytes that are not UTF-8.
    return json(clipUtf8(text, kQuoteLimit)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::null:
            return "null";
        case json::value_t::string:
            return "string " + quote(value.get<std::string>());
        case json::value_t::boolean:
            return std::string("boolean ") + (value.get<bool>() ? "true" : "false");
        default:
            return "number " + clipUtf8(value.dump(), kQuoteLimit);
    }
}

// Reads values into records, collecting a diagnostic for every field it rejects.
class Reader {
public:
    using Handler = std::function<void(const json&, const std::string&)>;
    struct Field {
        const char* name;
        Handler handler;
    };

    // Keeps references, so all three must outlive the reader. `config` serves only to look up
    // places by path.
    Reader(const std::string& file, const HostConfig& config, std::vector<Diagnostic>& out)
        : mFile(file), mConfig(config), mOut(out) {}

    void error(const std::string& path, std::string message, std::string hint = {}) {
        report(mConfig.locationOf(path), path, std::move(message), std::move(hint));
    }

    // Takes the place as given. The duplicate-field check needs this, because a lookup by path
    // would give the first occurrence instead of the repeated one.
    void report(SourceLocation at, const std::string& path, std::string message, std::string hint) {
        Diagnostic diagnostic;
        diagnostic.file = mFile;
        diagnostic.at = at;
        diagnostic.path = path;
        diagnostic.message = std::move(message);
        diagnostic.hint = std::move(hint);
        mOut.push_back(std::move(diagnostic));
    }

    // Walks the members that are present, so an absent field is no error and its record keeps the
    // value it had. An unknown field is reported and the rest are still read. Members come in key
    // order, not text order, which is one reason why the loader sorts the diagnostics afterwards.
    void object(const json& value, const std::string& path, const std::vector<Field>& fields) {
        if (!value.is_object()) {
            error(path, "expected an object, got " + describe(value));
            return;
        }
        for (auto it = value.begin(); it != value.end(); ++it) {
            const Field* field = nullptr;
            for (const Field& candidate : fields) {
                if (it.key() == candidate.name) {
                    field = &candidate;
                    break;
                }
            }
            if (field == nullptr) {
                unknownField(childPath(path, it.key()), it.key(), fields);
                continue;
            }
            field->handler(it.value(), childPath(path, it.key()));
        }
    }

    // On a wrong type `out` keeps its old value and reading goes on, so one run can report several
    // errors.
    void string(const json& value, const std::string& path, std::string& out) {
        if (!value.is_string()) {
            error(path, "expected a string, got " + describe(value));
            return;
        }
        out = value.get<std::string>();
    }

    // T follows from the target field, and fits() checks the range for it. `what` only goes into
    // the message, so it must be kept in line with T by hand.
    template <typename T>
    void integer(const json& value, const std::string& path, T& out, const char* what) {
        if (!fits<T>(value, out)) {
            error(path, std::string("expected ") + what + ", got " + describe(value));
        }
    }

    // A value that is no array leaves `out` alone; an array replaces its content. Each element
    // starts from a default T and is appended even if `element` rejected it. So index i in `out`
    // is index i in the document, which namesOf() and entriesOf() rely on to build paths.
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
        // T is spelled out because it cannot be deduced through a lambda argument. A rejected item
        // stays as an empty string, which unique() passes over.
        list<std::string>(value, path, out,
                          [this](const json& item, const std::string& at, std::string& target) {
                              string(item, at, target);
                          });
    }

    void params(const json& value, const std::string& path, parser_data_t& out, int depth);

    // Reports every name of `names` (with their element paths) that occurs before.
    void unique(const std::vector<std::pair<std::string, std::string>>& names, const char* what) {
        std::map<std::string, std::string> first;
        for (const auto& [name, path] : names) {
            // A name that was absent or rejected is empty too; two of those are no duplicates.
            if (name.empty()) {
                continue;
            }
            // emplace does not overwrite, so a third occurrence points to the first as well. For
            // inputs a, b, a the error sits at inputs[2] and names inputs[0].
            auto inserted = first.emplace(name, path);
            if (!inserted.second) {
                error(path,
                      std::string("duplicate ") + what + " " + quote(name) + " (first at " +
                          inserted.first->second + ")",
                      "expected unique names");
            }
        }
    }

private:
    void unknownField(const std::string& path, const std::string& key,
                      const std::vector<Field>& fields) {
        std::string known;
        for (const Field& candidate : fields) {
            known += known.empty() ? "" : ", ";
            known += candidate.name;
        }
        error(path, "unknown field " + quote(key), "expected one of: " + known);
    }

    // Whether `value` is an integer that T holds; stores it when it is.
    template <typename T>
    static bool fits(const json& value, T& out) {
        // The parser stores integers without a minus sign as unsigned and those with one as
        // signed. This test must come first, since is_number_integer() is true for both. The
        // comparison is done in 64 bits: for int32_t, 2147483647 passes and 2147483648 does not.
        if (value.is_number_unsigned()) {
            const uint64_t number = value.get<uint64_t>();
            if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                return false;
            }
            out = static_cast<T>(number);
            return true;
        }
        // Refuses 1.0 as well as 1.5. An integer too large for 64 bits also ends here, because the
        // parser stores it as a floating-point number.
        if (!value.is_number_integer()) {
            return false;
        }
        const int64_t number = value.get<int64_t>();
        // For an unsigned T a negative number fails at `number >= 0`, before the cast to uint64_t
        // could turn it into a huge one.
        const bool inRange =
            std::numeric_limits<T>::is_signed
                ? number >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                      number <= static_cast<int64_t>(std::numeric_limits<T>::max())
                : number >= 0 && static_cast<uint64_t>(number) <=
                                     static_cast<uint64_t>(std::numeric_limits<T>::max());
        if (inRange) {
            out = static_cast<T>(number);
        }
        return inRange;
    }

    const std::string& mFile;
    const HostConfig& mConfig;
    std::vector<Diagnostic>& mOut;
};

// Stores the value in the field of `out` that goes with its JSON type and recurses for arrays and
// objects, so one parser_data_t mirrors one JSON value. Null stores nothing. Member names are free
// here, unlike in the records read through object().
void Reader::params(const json& value, const std::string& path, parser_data_t& out, int depth) {
    // The outermost value has depth 0, so depth 64 is still read and 65 is refused. With 65 nested
    // arrays the innermost is accepted, but an element in it is an error.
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
            // An unsigned value can exceed the signed range, so it goes through the check in
            // integer(). The negative numbers of the case above were parsed as 64-bit signed and
            // need none.
            integer(value, path, out.intValue, "an integer that fits 64 bits signed (params)");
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
                // The entry is made first and filled in place. The reference to it stays valid,
                // since the recursion adds to the entry's own lists and not to `out.items`.
                out.items.emplace_back();
                params(value[i], indexPath(path, i), out.items.back(), depth + 1);
            }
            break;
        case json::value_t::object:
            for (auto it = value.begin(); it != value.end(); ++it) {
                // The index operator creates the child even when the value is null, so the key is
                // still there to be found.
                params(it.value(), childPath(path, it.key()), out.children[it.key()], depth + 1);
            }
            break;
        default:
            break;
    }
}

// The names of `records` with the paths of their "name" fields.
template <typename Record>
std::vector<std::pair<std::string, std::string>> namesOf(const std::vector<Record>& records,
                                                         const std::string& listPath) {
    // Paths come from the index, which holds because Reader::list() keeps rejected records. An
    // error then points at the field itself, such as sessions[1].name.
    std::vector<std::pair<std::string, std::string>> names;
    for (size_t i = 0; i < records.size(); ++i) {
        names.emplace_back(records[i].name, childPath(indexPath(listPath, i), "name"));
    }
    return names;
}

// `items` with the paths of their elements in the list at `listPath`.
std::vector<std::pair<std::string, std::string>> entriesOf(const std::vector<std::string>& items,
                                                           const std::string& listPath) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i < items.size(); ++i) {
        entries.emplace_back(items[i], indexPath(listPath, i));
    }
    return entries;
}

// i32 and u32 each make a handler bound to one field of `stream`. The handlers refer to `r` and
// the field, so they must not outlive either; here they are used up within the object() call. With
// u32 a width of -1 is refused, while dir, fmt and extra may be negative.
void readStream(Reader& r, const json& value, const std::string& path, stream_t& stream) {
    const auto i32 = [&r](int32_t& field) {
        return [&r, &field](const json& v, const std::string& p) {
            r.integer(v, p, field, "a 32-bit integer");
        };
    };
    const auto u32 = [&r](uint32_t& field) {
        return [&r, &field](const json& v, const std::string& p) {
            r.integer(v, p, field, "an unsigned 32-bit integer");
        };
    };
    r.object(value, path,
             {{"dir", i32(stream.dir)},
              {"width", u32(stream.width)},
              {"height", u32(stream.height)},
              {"fmt", i32(stream.fmt)},
              {"extra", i32(stream.extra)}});
}

void readSession(Reader& r, const json& value, const std::string& path, session_info_t& s) {
    r.object(value, path,
             {{"name", [&](const json& v, const std::string& p) { r.string(v, p, s.name); }},
              {"modes",
               [&](const json& v, const std::string& p) {
                   r.list<int32_t>(v, p, s.modes,
                                   [&](const json& item, const std::string& at, int32_t& mode) {
                                       r.integer(item, at, mode, "a 32-bit integer");
                                   });
               }},
              {"streams",
               [&](const json& v, const std::string& p) {
                   r.list<stream_t>(v, p, s.streams,
                                    [&](const json& item, const std::string& at, stream_t& st) {
                                        readStream(r, item, at, st);
                                    });
               }},
              {"pipelines",
               [&](const json& v, const std::string& p) { r.strings(v, p, s.pipelines); }}});
}

void readNode(Reader& r, const json& value, const std::string& path, node_info_t& n) {
    r.object(
        value, path,
        {{"type", [&](const json& v, const std::string& p) { r.string(v, p, n.type); }},
         {"id", [&](const json& v, const std::string& p) { r.string(v, p, n.id); }},
         {"desc", [&](const json& v, const std::string& p) { r.string(v, p, n.desc); }},
         {"attr", [&](const json& v,
                      const std::string& p) { r.integer(v, p, n.attr, "a 32-bit integer"); }},
         {"inputs", [&](const json& v, const std::string& p) { r.strings(v, p, n.inputs); }},
         {"outputs", [&](const json& v, const std::string& p) { r.strings(v, p, n.outputs); }},
         {"params", [&](const json& v, const std::string& p) { r.params(v, p, n.params, 0); }}});
    // Checked after object() has returned, when both lists are complete. Inputs and outputs are
    // checked apart, so an input and an output may share a name.
    r.unique(entriesOf(n.inputs, childPath(path, "inputs")), "input port");
    r.unique(entriesOf(n.outputs, childPath(path, "outputs")), "output port");
}

// A link is read on its own, without the node list at hand, so its node and port names are only
// checked to be strings.
void readLink(Reader& r, const json& value, const std::string& path, link_info_t& l) {
    r.object(
        value, path,
        {{"srcNode", [&](const json& v, const std::string& p) { r.string(v, p, l.srcNode); }},
         {"srcPort", [&](const json& v, const std::string& p) { r.string(v, p, l.srcPort); }},
         {"dstNode", [&](const json& v, const std::string& p) { r.string(v, p, l.dstNode); }},
         {"dstPort", [&](const json& v, const std::string& p) { r.string(v, p, l.dstPort); }}});
}

// The handlers run in key order, so links are read before nodes, whatever the text says. A handler
// here must not rely on another field having been read already.
void readPipeline(Reader& r, const json& value, const std::string& path, pipeline_info_t& pl) {
    r.object(
        value, path,
        {{"name", [&](const json& v, const std::string& p) { r.string(v, p, pl.name); }},
         {"type", [&](const json& v, const std::string& p) { r.string(v, p, pl.type); }},
         {"id", [&](const json& v, const std::string& p) { r.string(v, p, pl.id); }},
         {"stream", [&](const json& v, const std::string& p) { r.string(v, p, pl.stream); }},
         {"rootNodes", [&](const json& v, const std::string& p) { r.strings(v, p, pl.rootNodes); }},
         {"nodes",
          [&](const json& v, const std::string& p) {
              r.list<node_info_t>(v, p, pl.nodes,
                                  [&](const json& item, const std::string& at, node_info_t& node) {
                                      readNode(r, item, at, node);
                                  });
          }},
         {"links", [&](const json& v, const std::string& p) {
              r.list<link_info_t>(v, p, pl.links,
                                  [&](const json& item, const std::string& at, link_info_t& link) {
                                      readLink(r, item, at, link);
                                  });
          }}});
    // namesOf() reads `name`, but nodes go by `id`, so the list is built here. It covers one
    // pipeline only: two pipelines may use the same node id.
    std::vector<std::pair<std::string, std::string>> ids;
    for (size_t i = 0; i < pl.nodes.size(); ++i) {
        ids.emplace_back(pl.nodes[i].id, childPath(indexPath(childPath(path, "nodes"), i), "id"));
    }
    r.unique(ids, "node id");
}

// Names must match exactly: a case has "src_node" and "dst_node", while a link has "srcNode" and
// "dstNode". The other spelling is reported as an unknown field.
void readCase(Reader& r, const json& value, const std::string& path, pluginCase_info_t& pc) {
    r.object(
        value, path,
        {{"name", [&](const json& v, const std::string& p) { r.string(v, p, pc.name); }},
         {"type", [&](const json& v, const std::string& p) { r.string(v, p, pc.type); }},
         {"desc", [&](const json& v, const std::string& p) { r.string(v, p, pc.desc); }},
         {"flags",
          [&](const json& v, const std::string& p) {
              r.integer(v, p, pc.flags, "an unsigned 64-bit integer");
          }},
         {"priority",
          [&](const json& v, const std::string& p) {
              r.integer(v, p, pc.priority, "a 32-bit integer");
          }},
         {"src_node", [&](const json& v, const std::string& p) { r.string(v, p, pc.src_node); }},
         {"dst_node", [&](const json& v, const std::string& p) { r.string(v, p, pc.dst_node); }},
         {"port", [&](const json& v, const std::string& p) { r.string(v, p, pc.port); }},
         {"nodes", [&](const json& v, const std::string& p) { r.strings(v, p, pc.nodes); }}});
}

void readPlugin(Reader& r, const json& value, const std::string& path, HostConfig& config) {
    // A fresh plugin is filled and then moved into the config, so a "plugin" that is no object
    // leaves an empty one there, with the error reported.
    plugin_info_t plugin;
    r.object(value, path,
             {{"name", [&](const json& v, const std::string& p) { r.string(v, p, plugin.name); }},
              {"cases", [&](const json& v, const std::string& p) {
                   r.list<pluginCase_info_t>(
                       v, p, plugin.cases,
                       [&](const json& item, const std::string& at, pluginCase_info_t& pc) {
                           readCase(r, item, at, pc);
                       });
               }}});
    // Must come before the move below, which takes the cases away from `plugin`.
    r.unique(namesOf(plugin.cases, childPath(path, "cases")), "plugin case");
    config.plugin = std::move(plugin);
}

// The root path is empty, so childPath() gives plain "priority" or "sessions" for the top fields.
// A root that is no object is reported under the empty path, which the scanner recorded too.
void readRoot(Reader& r, const json& root, HostConfig& config) {
    r.object(root, "",
             {{"priority",
               [&](const json& v, const std::string& p) { r.string(v, p, config.priority); }},
              {"priorities",
               [&](const json& v, const std::string& p) {
                   r.list<priority_info_t>(
                       v, p, config.priorities,
                       [&](const json& item, const std::string& at, priority_info_t& prio) {
                           // A priority is an object with one field; a bare "high" in the list is
                           // answered with: expected an object, got string "high".
                           r.object(item, at, {{"name", [&](const json& nv, const std::string& np) {
                                                    r.string(nv, np, prio.name);
                                                }}});
                       });
               }},
              {"plugin", [&](const json& v, const std::string& p) { readPlugin(r, v, p, config); }},
              {"sessions",
               [&](const json& v, const std::string& p) {
                   r.list<session_info_t>(v, p, config.sessions,
                                          [&](const json& item, const std::string& at,
                                              session_info_t& s) { readSession(r, item, at, s); });
               }},
              {"pipelines", [&](const json& v, const std::string& p) {
                   r.list<pipeline_info_t>(
                       v, p, config.pipelines,
                       [&](const json& item, const std::string& at, pipeline_info_t& pl) {
                           readPipeline(r, item, at, pl);
                       });
               }}});
    // These run last, once the lists are complete. Each list is checked alone, so a session and a
    // pipeline may share a name.
    r.unique(namesOf(config.priorities, "priorities"), "priority");
    r.unique(namesOf(config.sessions, "sessions"), "session");
    r.unique(namesOf(config.pipelines, "pipelines"), "pipeline");
}

}  // namespace

// Needs config.locations filled by scanPositions() from the same text, so that errors can be
// placed. The reader sees `config` as const for these lookups while readRoot() fills its other
// fields.
void readDocument(const json& root, const std::vector<RepeatedKey>& repeated,
                  const std::string& file, HostConfig& config,
                  std::vector<Diagnostic>& diagnostics) {
    Reader reader(file, config, diagnostics);
    // The document holds only the last value of a repeated key, so repeats cannot be seen in
    // `root` and come from the scanner.
    for (const RepeatedKey& key : repeated) {
        // Takes the last part of the path: "plugin.cases[0].name" gives "name", and a path without
        // a dot is the name already.
        const size_t cut = key.path.find_last_of('.');
        const std::string name = cut == std::string::npos ? key.path : key.path.substr(cut + 1);
        reader.report(key.at, key.path, "duplicate field " + quote(name),
                      "expected each field once");
    }
    readRoot(reader, root, config);
}

// Reads a params value that stands alone, with no configuration around it; the scratch config has
// no recorded places. `out` may be partly filled when the result is false.
bool readParams(const json& value, const std::string& file, parser_data_t& out,
                std::vector<Diagnostic>& diagnostics) {
    // Success means that this call added nothing; entries the caller already had do not count.
    const size_t before = diagnostics.size();
    HostConfig scratch;
    Reader reader(file, scratch, diagnostics);
    reader.params(value, "", out, 0);
    return diagnostics.size() == before;
}

}  // namespace kiv::host::config
