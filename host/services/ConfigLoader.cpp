// Reads a JSON configuration text into a HostConfig. The parse builds the document through the
// parser's event interface, so that every parse failure (a syntax error, a truncated text,
// invalid UTF-8, a number beyond the range of a double) arrives as a value with its position
// instead of an exception; the schema then reads the document field by field.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/services/ConfigScanner.h"
#include "host/services/ConfigSchema.h"
#include "host/services/HostConfig.h"
#include "host/services/LinkCycle.h"

namespace kiv::host {

namespace {

using json = nlohmann::json;

// Builds a document from the parser's events and keeps its first error instead of throwing.
class DocumentBuilder : public nlohmann::json_sax<json> {
public:
    explicit DocumentBuilder(json& root) : mRoot(root) {}

    bool null() override { return add(nullptr) != nullptr; }
    bool boolean(bool value) override { return add(value) != nullptr; }
    bool number_integer(number_integer_t value) override { return add(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return add(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override {
        return add(value) != nullptr;
    }
    bool string(string_t& value) override { return add(std::move(value)) != nullptr; }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& name) override {
        mKey = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) override {
        mFailed = true;
        mPosition = position;
        mToken = token;
        mErrorId = error.id;
        mWhat = error.what();
        return false;
    }

    bool failed() const { return mFailed; }
    size_t position() const { return mPosition; }
    const std::string& token() const { return mToken; }
    int errorId() const { return mErrorId; }
    const std::string& what() const { return mWhat; }

private:
    // Puts `value` where the document is at: the root, the end of the open array, or the member
    // of the open object named by the last key (a repeated key keeps its last value).
    json* add(json value) {
        if (mOpen.empty()) {
            mRoot = std::move(value);
            return &mRoot;
        }
        json& parent = *mOpen.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& member = parent[mKey];
        member = std::move(value);
        return &member;
    }
    bool open(json container) {
        json* added = add(std::move(container));
        mOpen.push_back(added);
        return true;
    }
    bool close() {
        if (!mOpen.empty()) {
            mOpen.pop_back();
        }
        return true;
    }

    json& mRoot;
    std::vector<json*> mOpen;
    std::string mKey;
    bool mFailed = false;
    size_t mPosition = 0;
    std::string mToken;
    int mErrorId = 0;
    std::string mWhat;
};

// The parser's exception ids (nlohmann: 101 parse error, 406 number overflow).
constexpr int kNumberOverflow = 406;

Diagnostic parseFailure(const std::string& text, const DocumentBuilder& builder,
                        const std::string& file) {
    Diagnostic diagnostic;
    diagnostic.file = file;
    diagnostic.hasPath = false;
    diagnostic.at = config::locateOffset(text, config::tokenStart(text, builder.position()));
    if (builder.errorId() == kNumberOverflow) {
        diagnostic.message = "parse error: the number " +
                             config::validUtf8(config::clipUtf8(builder.token(), 60)) +
                             " is out of range";
        diagnostic.hint = "numbers must lie within about ±1.8e308";
        return diagnostic;
    }
    std::string what = builder.what();
    const size_t reason = what.find("syntax error");
    if (reason != std::string::npos) {
        what = what.substr(reason);
    }
    // The parser quotes the text it stopped at, which may be any bytes.
    diagnostic.message = "parse error: " + config::validUtf8(config::clipUtf8(what, 300));
    return diagnostic;
}

// Reads `text` into a document; false with one diagnostic when it is not JSON.
bool parseDocument(const std::string& text, const std::string& file, json& root,
                   std::vector<Diagnostic>& diagnostics) {
    DocumentBuilder builder(root);
    const bool parsed = json::sax_parse(text, &builder) && !builder.failed();
    if (!parsed) {
        diagnostics.push_back(parseFailure(text, builder, file));
    }
    return parsed;
}

std::vector<std::string> formatted(const std::vector<Diagnostic>& diagnostics) {
    std::vector<std::string> lines;
    lines.reserve(diagnostics.size());
    for (const Diagnostic& diagnostic : diagnostics) {
        lines.push_back(formatDiagnostic(diagnostic));
    }
    return lines;
}

bool hasError(const std::vector<Diagnostic>& diagnostics) {
    for (const Diagnostic& diagnostic : diagnostics) {
        if (diagnostic.severity == Severity::Error) {
            return true;
        }
    }
    return false;
}

// A file that cannot be read as a configuration: one diagnostic naming the file and the cause.
ParseResult unreadable(const std::string& path, const std::string& message, const char* hint) {
    ParseResult result;
    result.readable = false;
    Diagnostic diagnostic;
    diagnostic.file = path;
    diagnostic.hasPath = false;
    diagnostic.message = message;
    diagnostic.hint = hint;
    result.diagnostics.push_back(std::move(diagnostic));
    result.errors = formatted(result.diagnostics);
    return result;
}

constexpr const char kReadableHint[] = "give the path of a readable configuration file";

// Reads the whole of a regular file of at most kMaxConfigFileBytes into `text`; otherwise false
// with `error` saying why. Opened without blocking, so that a FIFO without a writer (or any
// other special file) is answered at once instead of hanging the caller.
bool readRegularFile(const std::string& path, std::string& text, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open file: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool ok = fstat(fd, &status) == 0;
    if (!ok) {
        error = std::string("cannot read file: ") + std::strerror(errno);
    } else if (S_ISDIR(status.st_mode)) {
        error = "not a regular file but a directory";
        ok = false;
    } else if (!S_ISREG(status.st_mode)) {
        error = "not a regular file (a device, FIFO or socket)";
        ok = false;
    } else if (static_cast<uint64_t>(status.st_size) > kMaxConfigFileBytes) {
        error = "the file holds " + std::to_string(status.st_size) + " bytes, more than the " +
                std::to_string(kMaxConfigFileBytes) + " a configuration may have";
        ok = false;
    }
    // Read up to one byte past the limit, so that a file that grew since fstat is caught too.
    const size_t capacity = ok ? static_cast<size_t>(status.st_size) + 1 : 0;
    if (ok) {
        text.resize(capacity);
    }
    size_t filled = 0;
    while (ok && filled < capacity) {
        const ssize_t got = read(fd, &text[filled], capacity - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = std::string("cannot read file: ") + std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else {
            filled += static_cast<size_t>(got);
        }
    }
    close(fd);
    if (ok && filled > kMaxConfigFileBytes) {
        error = "the file grew past the " + std::to_string(kMaxConfigFileBytes) +
                " bytes a configuration may have while it was read";
        ok = false;
    }
    text.resize(ok ? filled : 0);
    return ok;
}

LoadResult install(ParseResult parsed) {
    if (parsed.ok) {
        setConfig(std::move(parsed.config));
    }
    return LoadResult{parsed.ok, std::move(parsed.diagnostics), std::move(parsed.errors)};
}

}  // namespace

namespace {

ParseResult parseText(const std::string& withMark, const std::string& displayName) {
    // A UTF-8 byte-order mark is not part of the document; left in, it would shift every column
    // of the first line.
    static const std::string kByteOrderMark = "\xEF\xBB\xBF";
    const std::string text = withMark.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0
                                 ? withMark.substr(kByteOrderMark.size())
                                 : withMark;
    ParseResult result;
    json root;
    if (parseDocument(text, displayName, root, result.diagnostics)) {
        result.parsed = true;
        std::vector<config::RepeatedKey> repeated;
        config::scanPositions(text, result.config.locations, repeated);
        config::readDocument(root, repeated, displayName, result.config, result.diagnostics);
        addCycleErrors(result.config, displayName, result.diagnostics);
        config::sortByPlace(result.diagnostics);
    }
    result.ok = result.parsed && !hasError(result.diagnostics);
    result.errors = formatted(result.diagnostics);
    return result;
}

constexpr const char kOutOfMemory[] = "out of memory while reading the configuration";

}  // namespace

ParseResult parseConfigText(const std::string& text, const std::string& displayName) {
    try {
        return parseText(text, displayName);
    } catch (const std::bad_alloc&) {
        // An answer, never an exception out of the loader.
        return unreadable(displayName, kOutOfMemory, kReadableHint);
    }
}

ParseResult parseConfigFile(const std::string& path) {
    try {
        std::string text;
        std::string error;
        if (!readRegularFile(path, text, error)) {
            return unreadable(path, error, kReadableHint);
        }
        return parseConfigText(text, path);
    } catch (const std::bad_alloc&) {
        return unreadable(path, kOutOfMemory, kReadableHint);
    }
}

LoadResult loadConfigText(const std::string& text, const std::string& displayName) {
    try {
        return install(parseConfigText(text, displayName));
    } catch (const std::bad_alloc&) {
        return install(unreadable(displayName, kOutOfMemory, kReadableHint));
    }
}

LoadResult loadConfigFile(const std::string& path) {
    try {
        return install(parseConfigFile(path));
    } catch (const std::bad_alloc&) {
        return install(unreadable(path, kOutOfMemory, kReadableHint));
    }
}

parser_data_t parseParams(const std::string& jsonText, bool* ok) {
    parser_data_t out;
    std::vector<Diagnostic> diagnostics;
    json value;
    const bool read = parseDocument(jsonText, "params", value, diagnostics) &&
                      config::readParams(value, "params", out, diagnostics);
    if (ok != nullptr) {
        *ok = read;
    }
    return out;
}

}  // namespace kiv::host
