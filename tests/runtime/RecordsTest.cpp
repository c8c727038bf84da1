/*
 * Checks the configuration records: the numbers behind stream names, the independence of copied
 * nodes and pipelines, self-assignment, and where one field lies in a raw record. The copy tests
 * compare text: makeNode builds a nested sample, render flattens it to a string, and mutateDeeply
 * changes a copy, after which the source must still render as before.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include "framework/ConfigRecords.h"
#include "framework/PipeLineType.h"

namespace {

using kiv::node_info_t;
using kiv::parser_data_t;
using kiv::pipeline_info_t;

struct StreamCase {
    const char* name;
    int type;
};

TEST(StreamNameTableTest, ResolvesEveryNameAndAddsUnknownOnesAsZero) {
    const StreamCase cases[] = {
        {"preview_stream", 0},       {"capture_stream", 1},    {"callback_stream", 2},
        {"video_stream", 3},         {"async_stream", 4},      {"reprocess_stream", 5},
        {"preview_video_stream", 6}, {"nozsl_stream", 7},      {"raw_stream", 8},
        {"yuv_capture_stream", 9},   {"raw_video_stream", 10}, {"preview_raw_stream", 13},
    };
    std::map<std::string, PipeLineType> table;
    kiv::fillStreamNameTable(table);
    ASSERT_EQ(table.size(), std::size(cases));
    for (const StreamCase& c : cases) {
        EXPECT_EQ(static_cast<int>(table[c.name]), c.type) << c.name;
    }
    // operator[] adds a missing name with value 0, which would pass for "preview_stream" above.
    // The unchanged size shows that every name was already in the table.
    EXPECT_EQ(table.size(), std::size(cases));
    EXPECT_EQ(static_cast<int>(PIPE_TYPE_NONE), 14);

    // The second name differs from a known one only in its capital letter, so lookup is
    // case-sensitive. Each lookup inserts its name, which takes the table from 12 entries to 14.
    for (const char* unknown : {"", "Capture_stream"}) {
        EXPECT_EQ(static_cast<int>(table[unknown]), 0) << unknown;
        ASSERT_EQ(table.count(unknown), 1u);
    }
    EXPECT_EQ(table.size(), std::size(cases) + 2);
}

// Renders a tree so that two trees compare equal exactly when every field matches.
std::string render(const parser_data_t& data) {
    std::string out = std::to_string(data.intValue) + "/" + std::to_string(data.auxValue) + "/" +
                      std::to_string(data.flag) + "/'" + data.strValue + "'[";
    // Items are rendered between square brackets and children between braces, so a record moved
    // from one to the other changes the text.
    for (const parser_data_t& item : data.items) {
        out += render(item) + ",";
    }
    out += "]{";
    for (const auto& [key, child] : data.children) {
        out += key + ":" + render(child) + ",";
    }
    return out + "}";
}

std::string render(const node_info_t& node) {
    std::string out =
        node.type + "|" + node.id + "|" + node.desc + "|" + std::to_string(node.attr) + "|";
    for (const std::string& port : node.inputs) {
        out += port + ",";
    }
    out += "|";
    for (const std::string& port : node.outputs) {
        out += port + ",";
    }
    return out + "|" + render(node.params);
}

node_info_t makeNode() {
    node_info_t node;
    node.type = "passthrough";
    node.id = "isp0";
    node.desc = "first stage";
    node.attr = 3;
    node.inputs = {"in"};
    node.outputs = {"out", "aux"};
    parser_data_t leaf;
    leaf.strValue = "leaf";
    leaf.auxValue = 0.5;
    parser_data_t list;
    list.items = {leaf, leaf};
    list.children["deep"].items.push_back(leaf);
    node.params.children["isp0"].intValue = 1;
    // The same list is stored here by value and again in params.items below, so a copy has to
    // duplicate nested data along both routes.
    node.params.children["isp0"].children["list"] = list;
    node.params.items.push_back(list);
    return node;
}

// Changes every level of the copy that a shallow copy would share with its source.
void mutateDeeply(node_info_t& node) {
    // Relies on the shape makeNode builds: an output, two leaves in the list, one item under
    // "deep" and one entry in params.items. A node without them would be indexed out of range.
    node.outputs[0] = "changed";
    parser_data_t& isp = node.params.children["isp0"];
    isp.intValue = 2;
    isp.children["list"].items[1].strValue = "changed";
    isp.children["list"].children["deep"].items[0].flag = 1;
    node.params.items[0].children["deep"].items.clear();
    node.params.children["added"].intValue = 9;
}

TEST(ConfigRecordsTest, CopiesAreDeepAndIndependent) {
    const node_info_t source = makeNode();
    const std::string before = render(source);

    node_info_t copied(source);
    node_info_t assigned;
    assigned.id = "other";
    // Gives the target content of its own, so an assignment that merged instead of replacing would
    // leave "stale" in the rendered text.
    assigned.params.children["stale"].items.resize(3);
    assigned = source;
    for (node_info_t* copy : {&copied, &assigned}) {
        // The second round runs after the first copy was changed, so it also shows that the two
        // copies share nothing with each other.
        EXPECT_EQ(render(*copy), before);
        mutateDeeply(*copy);
        EXPECT_NE(render(*copy), before);
    }
    EXPECT_EQ(render(source), before);

    pipeline_info_t pipeline;
    pipeline.nodes.push_back(source);
    pipeline_info_t pipelineCopy = pipeline;
    mutateDeeply(pipelineCopy.nodes[0]);
    EXPECT_EQ(render(pipeline.nodes[0]), before);
}

TEST(ConfigRecordsTest, SelfAssignmentLeavesTheRecordUnchanged) {
    node_info_t node = makeNode();
    const std::string before = render(node);
    const node_info_t& alias = node;
    // Both sides are the same object, so an assignment that cleared its target before reading the
    // source would lose the data. The nested params record is put through the same check below.
    node = alias;
    EXPECT_EQ(render(node), before);

    parser_data_t& params = node.params;
    const parser_data_t& paramsAlias = params;
    params = paramsAlias;
    EXPECT_EQ(render(node), before);
}

TEST(ConfigRecordsTest, FrameInfoValueIsTheThirdWord) {
    // Only the third word is -15, so reading any other position gives a different number.
    const int32_t words[8] = {1, 2, -15, 4, 5, 6, 7, 8};
    kiv_info_t info;
    // The memcpy below writes all 32 bytes, so the record must be exactly that size; the third
    // word then lands at byte offset 8.
    static_assert(sizeof(info) == sizeof(words), "eight 32-bit words");
    std::memcpy(&info, words, sizeof(words));
    EXPECT_EQ(info.value, -15);
}

}  // namespace
