#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/ConfigRecords.h"
#include "framework/PipeLineType.h"
#include "framework/ResultMsg.h"
#include "framework/passerRequest.h"
#include "runtime/Export.h"
#include "runtime/KivLog.h"
#include "runtime/MsgNotifier.h"

namespace kiv {

// A pipeline: the graph of nodes that serves one stream type. Holds what is known before the
// graph exists (stream name and type, copies of the description, the plugin description) and the
// result listeners of its users. Made by createPipeline, owned through shared pointers. getID and
// getPipeType may be called from any thread; setResultCallback is thread-safe.
class KIV_EXPORT IPipeline : public std::enable_shared_from_this<IPipeline> {
public:
    // A pipeline for the description, or empty when its pipe id is empty.
    static std::shared_ptr<IPipeline> createPipeline(const pipeline_info_t& info);

    explicit IPipeline(const std::string& streamName);

    virtual void msgEvent(ResultMsg& msg, void* priv);
    virtual int configure() = 0;
    virtual int enqueueRequest(std::shared_ptr<passerRequest> request) = 0;
    virtual int flush() = 0;
    virtual ~IPipeline();

    IPipeline(const IPipeline&) = delete;
    IPipeline& operator=(const IPipeline&) = delete;

    void setIpipeInfo(const pipeline_info_t& info);
    void addPlugin(std::shared_ptr<plugin_info_t> plugin);
    std::string getID() const { return mStreamName; }

    // The pipeline's stream type, with a level-5 line under the "PipelineContext" tag; the
    // second form writes the line under `logTag`, so that the session's reads show up under
    // its own tag.
    PipeLineType getPipeType() { return getPipeType(kContextTag); }
    PipeLineType getPipeType(const char* logTag) {
        const PipeTypeRead read = readPipeType();
        logPipeTypeRead(logTag, read);
        return read.type;
    }
    // getPipeType in two halves, for a caller that reads the type where it must not log (under
    // a spin lock) and writes getPipeType's line afterwards.
    struct PipeTypeRead {
        PipeLineType type;
        const void* field;
    };
    PipeTypeRead readPipeType() const { return {mPipeType, &mPipeType}; }
    static void logPipeTypeRead(const char* logTag, const PipeTypeRead& read) {
        KIV_LOG_FN(logTag, 5, "getPipeType", "getPipeType%d, %p", read.type, read.field);
    }

    int setResultCallback(ResultEvent event, std::function<void(ResultMsg&, void*)> callback,
                          void* priv);

    // For tests and tools only: read-only views that no part of the library relies on.
    const std::map<std::string, PipeLineType>& nameTypeMap() const { return mNameTypeMap; }
    const std::shared_ptr<plugin_info_t>& pluginInfo() const { return mPluginInfo; }
    const pipeline_info_t& pipelineInfo() const { return mPipelineInfo; }
    const std::vector<node_info_t>& nodeInfos() const { return mNodeInfoVec; }
    const std::vector<link_info_t>& linkInfos() const { return mLinkInfoVec; }
    const std::vector<std::string>& rootNodes() const { return mRootNodes; }
    const MsgNotifier<ResultEvent, ResultMsg>& resultNotifier() const { return mResultNotifier; }

protected:
    std::string mStreamName;
    std::shared_ptr<plugin_info_t> mPluginInfo;
    std::map<std::string, PipeLineType> mNameTypeMap;
    PipeLineType mPipeType;
    pipeline_info_t mPipelineInfo;
    std::vector<node_info_t> mNodeInfoVec;
    std::vector<link_info_t> mLinkInfoVec;
    std::vector<std::string> mRootNodes;
    MsgNotifier<ResultEvent, ResultMsg> mResultNotifier;
};

}  // namespace kiv
