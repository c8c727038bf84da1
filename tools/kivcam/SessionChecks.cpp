// The checks of the sessions: what they name, what they serve, and which of them the store's
// matching rule lets an earlier one win.

#include <algorithm>

#include "tools/kivcam/CheckerRun.h"

namespace kiv::kivcam {

using text::cameraList;
using text::child;
using text::element;
using text::joined;
using text::quote;
using text::useOneOf;

// Walks the sessions in file order and gathers in `used` the pipeline names they resolve to. An
// empty session list is reported but does not end the method: the loop then has nothing to do, and
// unusedPipelines warns about each pipeline as well.
void ConfigChecker::Run::sessions() {
    if (config.sessions.empty()) {
        error("sessions", "",
              "the configuration holds no session, so no stream list can be matched",
              "add a session that names its streams and pipelines to \"sessions\"");
    }
    std::set<std::string> used;
    for (size_t i = 0; i < config.sessions.size(); ++i) {
        const session_info_t& session = config.sessions[i];
        const std::string path = element("sessions", i);
        const std::string subject = "session " + quote(session.name);
        // Only a warning, because an empty stream list can still select such a session. Without
        // pipelines it cannot be created at all, which is why the next check reports an error.
        if (session.streams.empty()) {
            warning(child(path, "streams"), subject,
                    "the session lists no streams, so only an empty stream list matches it",
                    "list the streams (dir, width, height, fmt) that select it");
        }
        if (session.pipelines.empty()) {
            error(child(path, "pipelines"), subject,
                  "the session names no pipeline, so it cannot be created",
                  "name its pipelines in \"pipelines\"");
        }
        sessionPipelines(session, path, subject, used);
        shadowed(i, path, subject);
    }
    // Has to follow the loop, since a pipeline counts as unused only after all sessions have been
    // seen.
    unusedPipelines(used);
}

// Takes each pipeline name of the session through up to three checks: that it exists, that no
// earlier entry serves its stream, and that it covers the same cameras as the session's first
// pipeline. Names that resolve are added to `used`.
void ConfigChecker::Run::sessionPipelines(const session_info_t& session, const std::string& path,
                                          const std::string& subject, std::set<std::string>& used) {
    // Collected only to word the hint for a name that is not found.
    std::vector<std::string> pipelineNames;
    for (const pipeline_info_t& pipeline : config.pipelines) {
        pipelineNames.push_back(pipeline.name);
    }
    // Maps a stream to the first pipeline of this session that serves it.
    std::map<std::string, std::string> byStream;
    const pipeline_info_t* first = nullptr;
    for (size_t p = 0; p < session.pipelines.size(); ++p) {
        const std::string& name = session.pipelines[p];
        const std::string entryPath = element(child(path, "pipelines"), p);
        const pipeline_info_t* pipeline = config.findPipeline(name);
        if (pipeline == nullptr) {
            error(entryPath, subject,
                  "no pipeline is named " + quote(name) + ", so the session cannot be created",
                  useOneOf(name, pipelineNames, "the pipelines are"), pipelineNamePaths());
            // An unknown name gets no further checks: it is not marked as used and cannot become
            // the pipeline that the others are compared with.
            continue;
        }
        // Marked before the remaining checks, so a pipeline that clashes with another here is not
        // reported as unused too.
        used.insert(name);
        if (streamTable.count(pipeline->stream) != 0) {
            // emplace leaves an existing entry alone, so later clashes are all reported against
            // the first holder: if A, B and C serve one stream, the errors pair A with B and A
            // with C. Streams that streamTable does not know are not compared.
            auto [it, inserted] = byStream.emplace(pipeline->stream, name);
            if (!inserted) {
                error(entryPath, subject,
                      "the pipelines " + quote(it->second) + " and " + quote(name) +
                          " both serve " + pipeline->stream + ", so " + quote(name) +
                          " is left out of the session",
                      "give " + quote(name) + " another stream, or drop it from the session",
                      {child(pipelinePath(it->second), "stream"),
                       child(pipelinePath(name), "stream")});
            }
        }
        // The first pipeline that resolves is the yardstick, not the previous one. With cameras
        // {0}, {0, 1} and {0, 1}, both the second and the third pipeline get a warning.
        if (first == nullptr) {
            first = pipeline;
        } else if (camerasOf(*pipeline) != camerasOf(*first)) {
            warning(entryPath, subject,
                    "the pipeline " + quote(name) + " serves " + cameraList(camerasOf(*pipeline)) +
                        " but " + quote(first->name) + " serves " + cameraList(camerasOf(*first)) +
                        "; a pipeline completes a frame from a camera it does not serve "
                        "at once as cancelled (on the asynchronous stream the gate then "
                        "closes)",
                    "give every pipeline of the session a root node for each camera",
                    {child(pipelinePath(name), "rootNodes"), child(pipelinePath(name), "nodes"),
                     child(pipelinePath(first->name), "rootNodes"),
                     child(pipelinePath(first->name), "nodes")});
        }
    }
}

// The store takes the first session that its rule matches, so an earlier session with the same
// streams takes from this one every mode that both accept.
void ConfigChecker::Run::shadowed(size_t index, const std::string& path,
                                  const std::string& subject) {
    const session_info_t& mine = config.sessions[index];
    // The configuration paths that the verdict rests on, handed to whichever warning is given.
    // Each earlier session with the same streams adds its own two.
    std::vector<std::string> from{child(path, "streams"), child(path, "modes")};
    // The modes to ask the store about: this session's own, or (when it accepts every mode) the
    // modes that earlier sessions with its streams name.
    std::vector<int32_t> modes = mine.modes;
    for (size_t earlier = 0; earlier < index; ++earlier) {
        const session_info_t& theirs = config.sessions[earlier];
        if (!host::sameStreams(theirs.streams, mine.streams)) {
            continue;
        }
        from.push_back(child(element("sessions", earlier), "streams"));
        from.push_back(child(element("sessions", earlier), "modes"));
        // Such a session takes every mode there is, so the answer is settled without asking about
        // single modes, and one warning is enough.
        if (host::acceptsEveryMode(theirs)) {
            warning(path, subject,
                    "the earlier session " + quote(theirs.name) +
                        " has the same streams and accepts every mode, so this session is "
                        "never matched",
                    "change its streams, or remove it", from);
            return;
        }
        // The same mode may be added more than once, which does no harm because `taken` is a set:
        // earlier sessions with modes {1, 2} and {2, 3} lead to questions about 1, 2, 2 and 3.
        if (host::acceptsEveryMode(mine)) {
            modes.insert(modes.end(), theirs.modes.begin(), theirs.modes.end());
        }
    }
    std::vector<std::string> winners;
    std::set<int32_t> taken;
    for (int32_t mode : modes) {
        // Asks the configuration's own matching instead of repeating its rule here. The test
        // against &mine compares addresses, so it needs matchSession to return a pointer into
        // config.sessions.
        const session_info_t* winner = config.matchSession(mine.streams, mode);
        // The insertion stands last on purpose: a mode enters `taken` only after it is known that
        // another session wins it. A mode that is already there is skipped.
        if (winner == nullptr || winner == &mine || !taken.insert(mode).second) {
            continue;
        }
        const std::string name = quote(winner->name);
        // A vector with a search keeps the winners in the order they were found, each named once.
        if (std::find(winners.begin(), winners.end(), name) == winners.end()) {
            winners.push_back(name);
        }
    }
    if (taken.empty()) {
        return;
    }
    const bool one = winners.size() == 1;
    const std::string who = (one ? "the earlier session " : "the earlier sessions ") +
                            joined(winners) + (one ? " has" : " have");
    // As a set, so that a mode listed twice counts once and the sizes can be compared: modes [4,
    // 4] with 4 taken means that all are taken. With no modes listed there is no full set to lose,
    // and the partial warning below applies.
    const std::set<int32_t> myModes(mine.modes.begin(), mine.modes.end());
    if (!myModes.empty() && taken.size() == myModes.size()) {
        warning(path, subject,
                who + " the same streams and accept" + (one ? "s" : "") +
                    " all its modes, so this session is never matched",
                "change its streams or modes, or remove it", from);
        return;
    }
    std::vector<std::string> names;
    names.reserve(taken.size());
    for (int32_t mode : taken) {
        names.push_back(std::to_string(mode));
    }
    const bool single = names.size() == 1;
    // Reached when only some modes are lost: for modes 1, 2 and 3 with 1 and 3 taken, the session
    // still matches in mode 2. The advice depends on whether the session has a mode list from
    // which entries can be dropped.
    warning(path, subject,
            who + " the same streams and take" + (one ? "s" : "") +
                (single ? " mode " : " modes ") + joined(names) + ", so in " +
                (single ? "that mode" : "those modes") + " this session is never matched",
            myModes.empty() ? "list in \"modes\" the modes it is meant for, or change its streams"
                            : "drop those modes from it, or change its streams",
            from);
}

// Compares by name, so pipelines that share a name count as used together.
void ConfigChecker::Run::unusedPipelines(const std::set<std::string>& used) {
    for (size_t i = 0; i < config.pipelines.size(); ++i) {
        if (used.count(config.pipelines[i].name) != 0) {
            continue;
        }
        std::vector<std::string> from{"sessions", child(element("pipelines", i), "name")};
        // The finding rests on every session's list, since a mention in any one of them would have
        // prevented it.
        for (size_t s = 0; s < config.sessions.size(); ++s) {
            from.push_back(child(element("sessions", s), "pipelines"));
        }
        warning(element("pipelines", i), "pipeline " + quote(config.pipelines[i].name),
                "no session uses this pipeline", "name it in a session, or remove it", from);
    }
}

}  // namespace kiv::kivcam
