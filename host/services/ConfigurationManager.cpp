// The host configuration store: answers the store calls from the installed HostConfig.

#include "framework/ConfigurationManager.h"

#include <mutex>

#include "host/services/HostAccess.h"
#include "host/services/HostConfig.h"
#include "runtime/Mutex.h"
#include "runtime/ThreadAnnotations.h"

namespace kiv {

namespace host {
std::string missingSessionInfo();
}  // namespace host

// The mutex guards only the pointer. The configuration behind it is const, so a reader needs the
// lock just long enough to copy the pointer.
struct ConfigurationManager::Impl {
    mutable Mutex mutex;
    // Replaced as a whole, so that a reader works on one consistent configuration.
    std::shared_ptr<const host::HostConfig> config KIV_GUARDED_BY(mutex) =
        std::make_shared<host::HostConfig>();

    // The returned copy shares ownership, so raw pointers that the find and match calls give into
    // the configuration stay valid while the caller holds it, even if setConfig() swaps in another
    // meanwhile.
    std::shared_ptr<const host::HostConfig> snapshot() const {
        MutexLock lock(mutex);
        return config;
    }
};

namespace {

// Guards the two test controls below and is separate from Impl::mutex. No function here holds both
// at once, so there is no lock order to keep.
Mutex gInstanceMutex;
bool gAvailable KIV_GUARDED_BY(gInstanceMutex) = true;
// Session whose record getSessionInfo() pretends not to have.
std::string gMissingSessionInfo KIV_GUARDED_BY(gInstanceMutex);

// Created on first use and never deleted, so the store stays usable during static destruction. It
// ignores gAvailable, which lets the host functions below set and read the configuration while
// getInstance() answers null.
std::shared_ptr<ConfigurationManager>& store() {
    static auto* instance =
        new std::shared_ptr<ConfigurationManager>(HostAccess::make<ConfigurationManager>(
            std::make_unique<HostAccess::ConfigurationManagerImpl>()));
    return *instance;
}

}  // namespace

ConfigurationManager::ConfigurationManager(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
ConfigurationManager::~ConfigurationManager() = default;

std::shared_ptr<ConfigurationManager> ConfigurationManager::getInstance() {
    MutexLock lock(gInstanceMutex);
    if (!gAvailable) {
        return nullptr;
    }
    return store();
}

// An empty result means no session matched. The name is copied out before the snapshot is
// released.
std::string ConfigurationManager::matchSession(const std::vector<stream_t>& streams, int mode) {
    const auto config = mImpl->snapshot();
    const session_info_t* session = config->matchSession(streams, mode);
    return session == nullptr ? std::string() : session->name;
}

// There is at most one plugin record, and only its exact name finds it. The caller gets its own
// copy, so changing it leaves the store untouched.
std::shared_ptr<plugin_info_t> ConfigurationManager::getPluginInfo(const std::string& name) {
    const auto config = mImpl->snapshot();
    if (!config->plugin || config->plugin->name != name) {
        return nullptr;
    }
    return std::make_shared<plugin_info_t>(*config->plugin);
}

std::shared_ptr<session_info_t> ConfigurationManager::getSessionInfo(
    const std::string& sessionName) {
    // An empty control means off; without the first test, a lookup of the empty name would equal
    // it and be refused before the records are searched.
    if (!sessionName.empty() && sessionName == host::missingSessionInfo()) {
        return nullptr;
    }
    const auto config = mImpl->snapshot();
    const session_info_t* found = config->findSession(sessionName);
    return found == nullptr ? nullptr : std::make_shared<session_info_t>(*found);
}

std::shared_ptr<pipeline_info_t> ConfigurationManager::getPipelineInfo(
    const std::string& pipelineName) {
    const auto config = mImpl->snapshot();
    const pipeline_info_t* found = config->findPipeline(pipelineName);
    return found == nullptr ? nullptr : std::make_shared<pipeline_info_t>(*found);
}

std::string ConfigurationManager::matchPriority() {
    // The temporary snapshot lives until the end of the full expression, so the string is copied
    // while its owner still exists.
    return mImpl->snapshot()->priority;
}

std::shared_ptr<priority_info_t> ConfigurationManager::getPriorityInfo(
    const std::string& priorityName) {
    const auto config = mImpl->snapshot();
    for (const priority_info_t& priority : config->priorities) {
        if (priority.name == priorityName) {
            return std::make_shared<priority_info_t>(priority);
        }
    }
    return nullptr;
}

}  // namespace kiv

namespace kiv::host {

void setConfig(HostConfig config) {
    // Takes and releases gInstanceMutex before impl.mutex is locked below.
    setMissingSessionInfo("");
    // Built before locking, so readers wait only for a pointer swap.
    auto installed = std::make_shared<const HostConfig>(std::move(config));
    HostAccess::ConfigurationManagerImpl& impl = HostAccess::impl(*store());
    MutexLock lock(impl.mutex);
    // After the swap, `installed` holds the earlier configuration. It is declared before `lock`
    // and so destroyed after it, which means a large configuration is freed with the mutex already
    // released.
    impl.config.swap(installed);
    // The earlier configuration goes when the last reader lets go of it.
}

void clearConfig() {
    setConfig(HostConfig());
}

HostConfig currentConfig() {
    return *HostAccess::impl(*store()).snapshot();
}

// `node` may be null to ask only whether the node exists; it is left unchanged when the result is
// false.
bool findConfiguredNode(const std::string& type, const std::string& id, node_info_t* node) {
    const auto config = HostAccess::impl(*store()).snapshot();
    for (const pipeline_info_t& pipeline : config->pipelines) {
        for (const node_info_t& candidate : pipeline.nodes) {
            if (candidate.id == id && candidate.type == type) {
                if (node != nullptr) {
                    *node = candidate;
                }
                return true;
            }
        }
    }
    return false;
}

// Affects later getInstance() calls only; a pointer obtained earlier keeps answering.
void setConfigStoreAvailable(bool available) {
    MutexLock lock(gInstanceMutex);
    gAvailable = available;
}

void setMissingSessionInfo(const std::string& sessionName) {
    MutexLock lock(gInstanceMutex);
    gMissingSessionInfo = sessionName;
}

std::string missingSessionInfo() {
    MutexLock lock(gInstanceMutex);
    return gMissingSessionInfo;
}

}  // namespace kiv::host
