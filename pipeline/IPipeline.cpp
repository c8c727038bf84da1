/*
 * Turns a pipeline description into an object that is ready to be configured but has no nodes yet.
 * The node, link and root lists stored here are what PipelineImpl::configure later builds the
 * graph from. addPlugin has to come before configure, which hands the stored plugin to every node.
 */
#include "pipeline/IPipeline.h"

#include <utility>

#include "pipeline/PipelineImpl.h"
#include "runtime/KivLog.h"

namespace kiv {

std::shared_ptr<IPipeline> IPipeline::createPipeline(const pipeline_info_t& info) {
    if (info.id.empty()) {
        return nullptr;
    }
    KIV_LOG(kContextTag, 4, "pipe id %s stream %s", info.id.c_str(), info.stream.c_str());

    std::shared_ptr<PipelineImpl> impl = std::make_shared<PipelineImpl>(info.stream);
    if (!impl->ready()) {
        KIV_LOG(kContextTag, 1, "pipe id %s: no worker of its pool could start", info.id.c_str());
        return nullptr;
    }
    std::shared_ptr<IPipeline> pipe = std::move(impl);
    // Keeps the whole description; configure works from the separate list copies made below.
    pipe->setIpipeInfo(info);
    if (!info.nodes.empty()) {
        pipe->mNodeInfoVec = info.nodes;
    }
    if (!info.links.empty()) {
        pipe->mLinkInfoVec = info.links;
    }
    if (!info.rootNodes.empty()) {
        for (const std::string& root : info.rootNodes) {
            KIV_LOG(kContextTag, 4, "rootNode %s", root.c_str());
        }
        // Order matters: when two roots name the same camera, rootFor takes the earlier one.
        pipe->mRootNodes = info.rootNodes;
    }
    return pipe;
}

IPipeline::IPipeline(const std::string& streamName) : mStreamName(streamName) {
    // Must run before the lookup below, or even a known stream name would get type 0.
    fillStreamNameTable(mNameTypeMap);
    // Subscript on purpose: an unknown stream name joins this pipeline's table with type 0.
    mPipeType = mNameTypeMap[mStreamName];
    KIV_LOG_FN(kContextTag, 4, "IPipeline", "mPipeType%d, %p", mPipeType,
               static_cast<void*>(&mPipeType));
}

IPipeline::~IPipeline() = default;

void IPipeline::msgEvent(ResultMsg& /*msg*/, void* /*priv*/) {}

void IPipeline::setIpipeInfo(const pipeline_info_t& info) {
    mPipelineInfo = info;
}

void IPipeline::addPlugin(std::shared_ptr<plugin_info_t> plugin) {
    // A null plugin still replaces the one held; only the logging is skipped.
    mPluginInfo = std::move(plugin);
    if (!mPluginInfo) {
        return;
    }
    for (const pluginCase_info_t& pluginCase : mPluginInfo->cases) {
        KIV_LOG(kContextTag, 4, "plugin.src_node is %s", pluginCase.src_node.c_str());
    }
}

int IPipeline::setResultCallback(ResultEvent event, std::function<void(ResultMsg&, void*)> callback,
                                 void* priv) {
    return mResultNotifier.registerEvent(event, std::move(callback), priv);
}

}  // namespace kiv
