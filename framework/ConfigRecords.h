#pragma once

// Records in which the configuration store describes sessions, pipelines, nodes, links and
// plugins, and in which the caller describes its streams and per-frame information. All are plain
// values: copies are deep and independent.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

// One stream that the caller configured.
struct stream_t {
    int32_t dir = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t fmt = 0;
    int32_t extra = 0;  // passed on to the configuration store, not read by the library
};
static_assert(std::is_trivially_copyable<stream_t>::value, "stream_t is copied bytewise");

// Per-frame information that travels beside a buffer. Only `value` is read by the library.
struct kiv_info_t {
    int32_t id = 0;
    int32_t type = 0;
    int32_t value = 0;
    int32_t reserved[5] = {0, 0, 0, 0, 0};
};
static_assert(sizeof(kiv_info_t) == 8 * sizeof(int32_t), "kiv_info_t is eight 32-bit words");
static_assert(std::is_trivially_copyable<kiv_info_t>::value, "kiv_info_t is copied bytewise");

namespace kiv {

// A node of the parsed configuration tree.
struct parser_data_t {
    int64_t intValue = 0;
    double auxValue = 0;
    uint8_t flag = 0;
    std::string strValue;
    std::vector<parser_data_t> items;
    std::map<std::string, parser_data_t> children;
};

struct node_info_t {
    std::string type;
    std::string id;
    std::string desc;
    int32_t attr = 0;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    parser_data_t params;
};

struct link_info_t {
    std::string srcNode;
    std::string srcPort;
    std::string dstNode;
    std::string dstPort;
};

struct pipeline_info_t {
    std::string name;
    std::string type;
    std::string id;
    std::string stream;
    std::vector<std::string> rootNodes;
    std::vector<node_info_t> nodes;
    std::vector<link_info_t> links;
};

struct pluginCase_info_t {
    std::string name;
    std::string type;
    std::string desc;
    uint64_t flags = 0;
    int32_t priority = 0;
    std::string src_node;
    std::string dst_node;
    std::string port;
    std::vector<std::string> nodes;
};

struct plugin_info_t {
    std::string name;
    std::vector<pluginCase_info_t> cases;
};

struct session_info_t {
    std::string name;
    std::vector<int32_t> modes;
    std::vector<stream_t> streams;
    std::vector<std::string> pipelines;
};

struct priority_info_t {
    std::string name;
};

}  // namespace kiv
