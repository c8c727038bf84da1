// The layouts that the framework's binary shares with the library: the notifier template (the
// global bus and a node's notifier are built by the framework, a context's request notifier is
// reached into by it), a context's first member, and the boundary records. Each is compared with
// a record that declares the listed members in the listed order and types; a drift fails here
// rather than as memory corruption on a device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/PipelineContext.h"
#include "framework/Buffer.h"
#include "framework/ConfigRecords.h"
#include "framework/KivMsgBus.h"
#include "framework/Node.h"
#include "framework/ResultMsg.h"
#include "framework/passerRequest.h"
#include "runtime/MsgNotifier.h"

namespace kiv {
namespace {

template <typename Object, typename Member>
size_t offsetIn(const Object& object, const Member& member) {
    return static_cast<size_t>(reinterpret_cast<const char*>(&member) -
                               reinterpret_cast<const char*>(&object));
}

// The notifier as the framework declares it: a mutex, then the listener map.
template <typename Event, typename Msg>
struct SharedNotifier {
    std::mutex mMutex;
    std::map<Event, std::vector<typename MsgNotifier<Event, Msg>::MsgListener>> mListenerMap;
};

template <typename Event, typename Msg, NotifierDelivery D>
void expectSharedNotifierLayout(const MsgNotifier<Event, Msg, D>& notifier, const char* which) {
    SharedNotifier<Event, Msg> shared;
    const auto offsets = notifier.sharedMemberOffsets();
    EXPECT_EQ(offsets.first, offsetIn(shared, shared.mMutex)) << which;
    EXPECT_EQ(offsets.second, offsetIn(shared, shared.mListenerMap)) << which;
    if (D == NotifierDelivery::Keep) {
        // The framework builds notifiers of this kind from its own declaration: nothing past
        // its members may be read or written.
        EXPECT_EQ(sizeof(notifier), sizeof(shared)) << which << ": nothing added";
    } else {
        EXPECT_GE(sizeof(notifier), sizeof(shared)) << which << ": additions come after";
    }
}

TEST(SharedLayoutTest, NotifiersStartWithTheMutexAndTheListenerMap) {
    MsgNotifier<KivGlobalEvent_t, KivGlobalMsg_t> bus;
    MsgNotifier<passerRequest*, Buffer*, NotifierDelivery::Once> requests;
    MsgNotifier<ResultEvent, ResultMsg> results;
    MsgNotifier<Node::NodeData*, ResultMsg&> node;
    expectSharedNotifierLayout(bus, "global bus");
    expectSharedNotifierLayout(requests, "request notifier");
    expectSharedNotifierLayout(results, "result notifier");
    expectSharedNotifierLayout(node, "node notifier");
    const MsgNotifier<passerRequest*, Buffer*>::MsgListener listener{};
    struct Listener {
        int32_t id;
        std::function<void(Buffer*&, void*)> callback;
        void* priv;
    } part{};
    EXPECT_EQ(offsetIn(listener, listener.callback), offsetIn(part, part.callback));
    EXPECT_EQ(offsetIn(listener, listener.priv), offsetIn(part, part.priv));
    EXPECT_EQ(sizeof(listener), sizeof(part));
}

TEST(SharedLayoutTest, RequestNotifierIsTheContextsFirstMember) {
    std::shared_ptr<PipelineContext> context = PipelineContext::create("preview_stream");
    ASSERT_NE(context, nullptr);
    // Right after the enable_shared_from_this base, then mCallback.
    EXPECT_EQ(offsetIn(*context, context->mRequestNotifier),
              sizeof(std::enable_shared_from_this<PipelineContext>));
    EXPECT_GT(offsetIn(*context, context->mCallback),
              offsetIn(*context, context->mRequestNotifier));
}

// Configuration records: every field, in order and type.
TEST(SharedLayoutTest, ConfigurationRecordsKeepTheirFields) {
    struct Pipeline {
        std::string name, type, id, stream;
        std::vector<std::string> rootNodes;
        std::vector<node_info_t> nodes;
        std::vector<link_info_t> links;
    };
    const pipeline_info_t pipeline{};
    const Pipeline pipelineParts{};
    EXPECT_EQ(sizeof(pipeline), sizeof(pipelineParts));
    EXPECT_EQ(offsetIn(pipeline, pipeline.stream), offsetIn(pipelineParts, pipelineParts.stream));
    EXPECT_EQ(offsetIn(pipeline, pipeline.links), offsetIn(pipelineParts, pipelineParts.links));

    struct NodeInfo {
        std::string type, id, desc;
        int32_t attr;
        std::vector<std::string> inputs, outputs;
        parser_data_t params;
    };
    const node_info_t node{};
    const NodeInfo nodeParts{};
    EXPECT_EQ(sizeof(node), sizeof(nodeParts));
    EXPECT_EQ(offsetIn(node, node.attr), offsetIn(nodeParts, nodeParts.attr));
    EXPECT_EQ(offsetIn(node, node.params), offsetIn(nodeParts, nodeParts.params));

    struct Parsed {
        int64_t intValue;
        int64_t auxValue;
        int8_t flag;
        std::string strValue;
        std::vector<parser_data_t> items;
        std::map<std::string, parser_data_t> children;
    };
    const parser_data_t parsed{};
    const Parsed parsedParts{};
    EXPECT_EQ(sizeof(parsed), sizeof(parsedParts));
    EXPECT_EQ(offsetIn(parsed, parsed.flag), offsetIn(parsedParts, parsedParts.flag));
    EXPECT_EQ(offsetIn(parsed, parsed.children), offsetIn(parsedParts, parsedParts.children));

    struct Link {
        std::string srcNode, srcPort, dstNode, dstPort;
    };
    const link_info_t link{};
    const Link linkParts{};
    EXPECT_EQ(sizeof(link), sizeof(linkParts));
    EXPECT_EQ(offsetIn(link, link.dstPort), offsetIn(linkParts, linkParts.dstPort));

    struct Stream {
        int32_t dir;
        uint32_t width, height;
        int32_t fmt, extra;
    };
    const stream_t stream{};
    const Stream streamParts{};
    EXPECT_EQ(sizeof(stream), sizeof(streamParts));
    EXPECT_EQ(offsetIn(stream, stream.fmt), offsetIn(streamParts, streamParts.fmt));
    EXPECT_EQ(offsetIn(stream, stream.extra), offsetIn(streamParts, streamParts.extra));
}

// Runtime records: the members the library touches, in their order (the framework's own members
// may lie between them).
TEST(SharedLayoutTest, RuntimeRecordsKeepTheirMembersInOrder) {
    const buffer_desc_t desc{};
    const std::vector<size_t> descOrder = {
        offsetIn(desc, desc.fd),       offsetIn(desc, desc.graphicHandle),
        offsetIn(desc, desc.size),     offsetIn(desc, desc.vaddr),
        offsetIn(desc, desc.cameraId), offsetIn(desc, desc.width),
        offsetIn(desc, desc.height),   offsetIn(desc, desc.format),
        offsetIn(desc, desc.frameId),  offsetIn(desc, desc.frameType),
        offsetIn(desc, desc.meta0),    offsetIn(desc, desc.meta1),
        offsetIn(desc, desc.meta2),    offsetIn(desc, desc.meta3),
        offsetIn(desc, desc.infos),    offsetIn(desc, desc.streamType)};
    EXPECT_TRUE(std::is_sorted(descOrder.begin(), descOrder.end())) << "buffer_desc_t";

    const GraphicBufferEntry entry{};
    const std::vector<size_t> entryOrder = {
        offsetIn(entry, entry.fd),    offsetIn(entry, entry.size),   offsetIn(entry, entry.vaddr),
        offsetIn(entry, entry.width), offsetIn(entry, entry.height), offsetIn(entry, entry.format)};
    EXPECT_TRUE(std::is_sorted(entryOrder.begin(), entryOrder.end())) << "GraphicBufferEntry";

    const Buffer buffer{};
    EXPECT_LT(offsetIn(buffer, buffer.mDesc), offsetIn(buffer, buffer.mEntry)) << "Buffer";

    const ResultMsg result{};
    EXPECT_LT(offsetIn(result, result.event), offsetIn(result, result.direction)) << "ResultMsg";
    EXPECT_LT(offsetIn(result, result.direction), offsetIn(result, result.msgType)) << "ResultMsg";
    static_assert(sizeof(result.event) == 4, "ResultEvent is 32-bit");
    static_assert(sizeof(result.msgType) == 8, "msgType is 64-bit");

    const KivGlobalMsg_t message{};
    EXPECT_LT(offsetIn(message, message.name), offsetIn(message, message.data)) << "KivGlobalMsg_t";
}

}  // namespace
}  // namespace kiv
