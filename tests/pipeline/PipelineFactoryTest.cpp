/*
 * Builds pipelines through IPipeline::createPipeline from small descriptions and checks what the
 * object holds before it is configured: its type and name table, its copies of the description,
 * its result callbacks and its plugin. None of these tests calls configure() or sends a request.
 * Log lines captured by the fixture serve as a second result, so a test clears the capture before
 * it counts the lines of its next step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pipeline/PipelineFixture.h"

namespace kiv::test {
namespace {

using PipelineFactoryTest = PipelineTest;

TEST_F(PipelineFactoryTest, EmptyPipeIdBuildsNothingAndLogsNothing) {
    pipeline_info_t info = pipelineDesc({rootDesc("a", 0)}, {}, {"a"});
    info.id.clear();
    EXPECT_EQ(IPipeline::createPipeline(info), nullptr);
    EXPECT_TRUE(mLog.lines().empty());
}

TEST_F(PipelineFactoryTest, StreamNameResolvesThroughThePipelinesOwnTable) {
    struct Case {
        std::string stream;
        PipeLineType type;
        size_t tableSize;
    };
    // A known stream name leaves the table at 12 entries. An unknown one falls back to preview and
    // is added to the pipeline's own table, which makes 13, so the lookup by the same name below
    // succeeds in both cases.
    const std::vector<Case> cases = {
        {"capture_stream", PIPE_TYPE_CAPTURE, 12},
        {"preview_raw_stream", PIPE_TYPE_PREVIEW_RAW, 12},
        {"no_such_stream", PIPE_TYPE_PREVIEW, 13},
        {"", PIPE_TYPE_PREVIEW, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        pipeline_info_t info = pipelineDesc({}, {}, {}, c.stream);
        std::shared_ptr<IPipeline> pipe = IPipeline::createPipeline(info);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(pipe->getPipeType(), c.type);
        EXPECT_EQ(pipe->nameTypeMap().size(), c.tableSize);
        EXPECT_EQ(pipe->nameTypeMap().at(c.stream), c.type);
        // The stream name, not the pipe id, identifies the pipeline.
        EXPECT_EQ(pipe->getID(), c.stream);
        // The pipeline's shared ownership reaches the object itself.
        EXPECT_EQ(pipe->shared_from_this(), pipe);
    }
}

TEST_F(PipelineFactoryTest, CopiesDescriptionsAndLogsEveryRootInOrder) {
    // The roots are deliberately in another order than the nodes, so a log written in node order
    // would not match.
    const std::vector<std::string> roots = {"r2", "r0", "r1"};
    pipeline_info_t info = pipelineDesc({rootDesc("r0", 0), rootDesc("r1", 1), rootDesc("r2", 2)},
                                        {linkDesc("r0", "out", "r1", "in")}, roots);
    std::shared_ptr<IPipeline> pipe = IPipeline::createPipeline(info);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->rootNodes(), roots);
    EXPECT_EQ(pipe->nodeInfos().size(), 3u);
    EXPECT_EQ(pipe->linkInfos().size(), 1u);
    EXPECT_EQ(pipe->pipelineInfo().id, "p0");

    std::vector<std::string> logged;
    for (const host::LogLine& line : mLog.find("rootNode ")) {
        // The 9 skips "rootNode " with its trailing space and leaves just the id, such as "r2".
        logged.push_back(line.text.substr(line.text.find("rootNode ") + 9));
    }
    EXPECT_EQ(logged, roots);

    mLog.clear();
    ASSERT_NE(IPipeline::createPipeline(pipelineDesc({rootDesc("r0", 0)})), nullptr);
    EXPECT_EQ(mLog.count("rootNode "), 0u);
}

TEST_F(PipelineFactoryTest, ResultCallbackIdsCountPerEvent) {
    std::shared_ptr<IPipeline> pipe = IPipeline::createPipeline(pipelineDesc({}));
    auto noop = [](ResultMsg&, void*) {};
    EXPECT_EQ(pipe->setResultCallback(ResultReady, noop, nullptr), 0);
    EXPECT_EQ(pipe->setResultCallback(ResultReady, noop, nullptr), 1);
    // Ids start at 0 for each event, so an id identifies a callback only together with its event.
    EXPECT_EQ(pipe->setResultCallback(ResultForward, noop, nullptr), 0);
    EXPECT_EQ(pipe->resultNotifier().listenerCount(ResultReady), 2u);
}

TEST_F(PipelineFactoryTest, LaterPluginReplacesEarlierAndEmptyLogsNothing) {
    std::shared_ptr<IPipeline> pipe = IPipeline::createPipeline(pipelineDesc({}));
    auto first = std::make_shared<plugin_info_t>();
    first->cases.resize(2);
    first->cases[0].src_node = "fd0";
    first->cases[1].src_node = "fd1";
    pipe->addPlugin(first);
    // One line is logged for each plugin case, and both source nodes here begin with "fd".
    EXPECT_EQ(mLog.count("plugin.src_node is fd"), 2u);

    mLog.clear();
    pipe->addPlugin(nullptr);
    EXPECT_EQ(pipe->pluginInfo(), nullptr);
    // The count of 1 is the test's own pointer: replacing the plugin, even with null, drops the
    // pipeline's share of the old one.
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_TRUE(mLog.lines().empty());
}

}  // namespace
}  // namespace kiv::test
