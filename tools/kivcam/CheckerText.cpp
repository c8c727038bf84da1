/*
 * Builds the pieces of text that findings are made of: JSON paths, quoted values, lists and typo
 * suggestions. useOneOf ties most of it together: it picks the closest allowed value by edit
 * distance, quotes it and appends the joined list of allowed values. The functions keep no state,
 * and the limits on quoted bytes, listed items and compared name lengths bound the size of a
 * message and the cost of making it.
 */
#include "tools/kivcam/CheckerText.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kiv::kivcam::text {

namespace {

// Names longer than this are not compared for typos: the comparison costs the product of the
// lengths, and no one mistypes a name that long.
constexpr size_t kMaxSuggestionLength = 64;
// Quoted texts are cut to this many bytes.
constexpr size_t kQuoteLimit = 80;
// Lists in messages name at most this many items.
constexpr size_t kMaxListed = 24;

// Levenshtein distance with one row of the table kept. For "ab" and "b" the row starts as 0 1,
// becomes 1 1 after "a" and 2 1 after "b", so the distance is 1.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the cell is overwritten, because the next column needs the old value as
            // its diagonal.
            const size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string child(const std::string& parent, const std::string& key) {
    return parent.empty() ? key : parent + "." + key;
}

std::string element(const std::string& parent, size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

std::string quote(const std::string& text) {
    std::string cut = text;
    if (cut.size() > kQuoteLimit) {
        // Leaves room for the dots: 77 bytes plus "..." make 80. When the first dropped byte
        // continues a UTF-8 character, the cut moves back by up to 3 bytes, so that valid text is
        // not split inside a character.
        size_t end = kQuoteLimit - 3;
        while (end > kQuoteLimit - 6 && isContinuationByte(cut[end])) {
            --end;
        }
        cut = cut.substr(0, end) + "...";
    }
    return nlohmann::json(cut).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size() && i < kMaxListed; ++i) {
        text += (text.empty() ? "" : ", ") + items[i];
    }
    // With 30 items the text names 24 and ends in ", ... (6 more)".
    if (items.size() > kMaxListed) {
        text += ", ... (" + std::to_string(items.size() - kMaxListed) + " more)";
    }
    return text.empty() ? "(none)" : text;
}

std::string cameraList(const std::set<int>& cameras) {
    std::vector<std::string> items;
    items.reserve(cameras.size());
    for (int camera : cameras) {
        items.push_back(std::to_string(camera));
    }
    return items.empty() ? "no camera" : "camera " + joined(items);
}

std::string useOneOf(const std::string& wrong, const std::vector<std::string>& allowed,
                     const std::string& what) {
    std::string best;
    // One more than the largest distance accepted, since the comparison below is strict: a word of
    // 10 bytes allows 5 edits, one of 3 bytes allows 2. On a tie the earlier candidate stays.
    size_t bestDistance = std::max<size_t>(2, wrong.size() / 2) + 1;
    if (wrong.size() <= kMaxSuggestionLength) {
        for (const std::string& candidate : allowed) {
            if (candidate.size() > kMaxSuggestionLength) {
                continue;
            }
            const size_t distance = editDistance(wrong, candidate);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = candidate;
            }
        }
    }
    std::string fix = best.empty() ? "" : "did you mean " + quote(best) + "? ";
    return fix + what + ": " + joined(allowed);
}

}  // namespace kiv::kivcam::text
