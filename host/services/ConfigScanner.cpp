// The loader's position scanner: the places of a document's elements, and of a parser's error.

#include "host/services/ConfigScanner.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

namespace kiv::host::config {

namespace {

// The scanner records places only this deep; deeper values are skipped without recursion.
constexpr int kMaxLocateDepth = 96;

// Every byte of a UTF-8 character after its first has the form 10xxxxxx, so the top two bits
// decide.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Splits the code into six-bit groups behind a lead byte that tells the length. U+20AC takes the
// third branch: 0x20AC >> 12 is 2, giving 0xE2, then 0x82 and 0xAC.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// One pass over text that the parser has already accepted, so syntax is not checked and the
// helpers only guard against running past the end. The object keeps references: the text and both
// outputs must outlive it.
class Scanner {
public:
    Scanner(const std::string& text, std::map<std::string, SourceLocation>& places,
            std::vector<RepeatedKey>& repeated)
        : mText(text), mPlaces(places), mRepeated(repeated) {}

    void run() {
        skipSpace();
        value("", here(), 0);
    }

private:
    SourceLocation here() const { return SourceLocation{mLine, mColumn}; }
    bool atEnd() const { return mPos >= mText.size(); }
    char peek() const { return atEnd() ? '\0' : mText[mPos]; }
    bool isScalarEnd(char c) const {
        return c == ',' || c == '}' || c == ']' || std::isspace(static_cast<unsigned char>(c));
    }

    // The only place that moves mPos, so line and column stay in step with it. The byte being left
    // decides: a newline starts the next line at column 1, and a two-byte "é" adds one column for
    // its lead byte and none for the second.
    void advance() {
        if (atEnd()) {
            return;
        }
        if (mText[mPos] == '\n') {
            ++mLine;
            mColumn = 1;
        } else if (!isContinuationByte(mText[mPos])) {
            ++mColumn;  // columns count characters, not UTF-8 continuation bytes
        }
        ++mPos;
    }

    void skipSpace() {
        while (!atEnd() && std::isspace(static_cast<unsigned char>(peek()))) {
            advance();
        }
    }

    // Four hex digits after "\u"; the parser accepted them, so they are well formed.
    unsigned hex4() {
        unsigned code = 0;
        for (int i = 0; i < 4 && !atEnd(); ++i) {
            const char h = peek();
            const unsigned digit = std::isdigit(static_cast<unsigned char>(h))
                                       ? static_cast<unsigned>(h - '0')
                                       : static_cast<unsigned>(std::tolower(h) - 'a' + 10);
            code = code * 16 + digit;
            advance();
        }
        return code;
    }

    // "\uXXXX" after the backslash and 'u': a character of the basic plane, or the high half of
    // a surrogate pair whose low half "\uXXXX" follows.
    unsigned unicodeEscape() {
        const unsigned code = hex4();
        if (code < 0xD800 || code > 0xDBFF || peek() != '\\') {
            return code;
        }
        advance();  // '\\'
        advance();  // 'u'
        const unsigned low = hex4();
        // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }

    void escape(std::string& out) {
        const char escaped = peek();
        // Consumed before the switch, so that unicodeEscape() starts on the first hex digit.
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
            case 'u':
                appendUtf8(out, unicodeEscape());
                break;
            default:  // '"', '\\', '/'
                out += escaped;
                break;
        }
    }

    // Returns the decoded text, which object() needs for its keys; for string values only the
    // cursor movement counts. An escaped quote is consumed by escape() and so does not end the
    // loop.
    std::string string() {
        std::string out;
        advance();  // opening quote
        while (!atEnd() && peek() != '"') {
            if (peek() == '\\') {
                advance();
                escape(out);
            } else {
                out += peek();
                advance();
            }
        }
        advance();  // closing quote
        return out;
    }

    void scalar() {
        while (!atEnd() && !isScalarEnd(peek())) {
            advance();
        }
    }

    // Skips one value without recursion.
    void skipValue() {
        // Counts the open brackets; strings are consumed whole, so a bracket inside one is not
        // counted. For [1,[2]] the loop ends after the second ']', when the count is back at 0. A
        // number such as 123 leaves the loop after its first digit, and scalar() below takes the
        // rest.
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
            } else if (depth == 0 && isScalarEnd(c)) {
                return;
            }
            advance();
        } while (!atEnd() && depth > 0);
        if (depth == 0) {
            scalar();  // a scalar at the top of the skipped value
        }
    }

    // Takes the comma and the space around it, so the loops in object() and array() next see an
    // element or the closing bracket.
    void separator() {
        skipSpace();
        if (peek() == ',') {
            advance();
            skipSpace();
        }
    }

    void object(const std::string& path, int depth) {
        advance();
        std::set<std::string> seen;
        skipSpace();
        while (!atEnd() && peek() != '}') {
            const SourceLocation keyAt = here();
            const std::string key = string();
            const std::string child = childPath(path, key);
            // The set belongs to one object, so the same key in a nested object is no repeat. Each
            // occurrence after the first is recorded.
            if (!seen.insert(key).second) {
                mRepeated.push_back(RepeatedKey{child, keyAt});
            }
            skipSpace();
            advance();  // ':'
            skipSpace();
            value(child, keyAt, depth + 1);
            separator();
        }
        advance();
    }

    void array(const std::string& path, int depth) {
        advance();
        skipSpace();
        size_t index = 0;
        while (!atEnd() && peek() != ']') {
            value(indexPath(path, index++), here(), depth + 1);
            separator();
        }
        advance();
    }

    // Expects the cursor on the value's first character; `at` may lie earlier, at the key.
    // object() and array() call back here one level deeper, so the depth test bounds the
    // recursion.
    void value(const std::string& path, SourceLocation at, int depth) {
        // Recorded before the depth test, so a value that is skipped still has a place and only
        // its contents have none. emplace keeps the first place of a path when a key is repeated.
        mPlaces.emplace(path, at);
        if (depth > kMaxLocateDepth) {
            skipValue();
            return;
        }
        const char c = peek();
        if (c == '{') {
            object(path, depth);
        } else if (c == '[') {
            array(path, depth);
        } else if (c == '"') {
            string();
        } else {
            scalar();
        }
    }

    const std::string& mText;
    std::map<std::string, SourceLocation>& mPlaces;
    std::vector<RepeatedKey>& mRepeated;
    size_t mPos = 0;
    int mLine = 1;
    int mColumn = 1;
};

}  // namespace

// The schema reader builds its paths with these two functions as well, so that a path in a
// diagnostic matches the one stored by the scanner.
std::string childPath(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
}

std::string indexPath(const std::string& parent, size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

void scanPositions(const std::string& text, std::map<std::string, SourceLocation>& places,
                   std::vector<RepeatedKey>& repeated) {
    Scanner(text, places, repeated).run();
}

SourceLocation locateOffset(const std::string& text, size_t offset) {
    SourceLocation at{1, 1};
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else if (!isContinuationByte(text[i])) {
            ++at.column;
        }
    }
    return at;
}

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
    // The token is a string: go back to the nearest quote without a backslash before it. For {"a"
    // "b"} and byte 8, last is 7 and the result is 5.
    if (text[last] == '"' && last > 0) {
        size_t open = last - 1;
        while (open > 0 && !(text[open] == '"' && text[open - 1] != '\\')) {
            --open;
        }
        return open;
    }
    // For [1 23] and byte 5, last is 4 and steps back to 3, where 23 begins.
    if (literal(text[last])) {
        while (last > 0 && literal(text[last - 1])) {
            --last;
        }
    }
    return last;
}

void sortByPlace(std::vector<Diagnostic>& diagnostics) {
    const auto key = [](const SourceLocation& at) {
        // A line of 0 or less means no place and sorts as the largest line. Pairs compare by line
        // first, then by column.
        return std::make_pair(at.line > 0 ? at.line : std::numeric_limits<int>::max(), at.column);
    };
    std::stable_sort(
        diagnostics.begin(), diagnostics.end(),
        [&key](const Diagnostic& a, const Diagnostic& b) { return key(a.at) < key(b.at); });
}

namespace {

// The length of the well-formed UTF-8 character at `pos`, or 0.
size_t characterLength(const std::string& text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so they get 0 below, as do stray continuation
    // bytes and 0xF5 and up.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first, so that a character cut off at the end of the text is not read
    // past it.
    if (pos + length > text.size() || byte(pos + 1) < low || byte(pos + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuationByte(text[pos + i])) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = characterLength(text, pos);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Goes on at the very next byte, which may begin a good character. A cut-off E2 82
            // therefore gives two replacement characters.
            ++pos;
        } else {
            out.append(text, pos, length);
            pos += length;
        }
    }
    return out;
}

std::string clipUtf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    const size_t end = limit > 3 ? limit - 3 : 0;
    size_t cut = end;
    // A character is at most four bytes long; further back the text is not UTF-8 anyway.
    while (cut > 0 && end - cut < 3 && isContinuationByte(text[cut])) {
        // The byte at `cut` is the first one dropped; if it continues a character, that character
        // must go whole. With limit 60, end is 57; a three-byte character at 56 to 58 moves cut to
        // 56.
        --cut;
    }
    return text.substr(0, cut) + "...";
}

}  // namespace kiv::host::config
