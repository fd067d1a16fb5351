#pragma once

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/json.h"
#include "db/models.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/project/project_context.h"
#include "services/source/archive_output_adapter.h"
#include "services/source/source_reading_plan.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorvan {

// Another build of the same authorised text holds the archive lock.
class ArchiveAlreadyRunningError : public RuntimeError {
public:
    ArchiveAlreadyRunningError() : RuntimeError("当前项目已有建档请求正在运行，未重复调用 API。") {}
};

using ArchiveStatusCallback = std::function<void(const std::string&)>;

// The part of a text client that an archive build uses.
class ArchiveTextClient {
public:
    virtual ~ArchiveTextClient() = default;
    virtual Json generate(const std::string& system_prompt, const std::string& user_prompt) = 0;
    virtual std::string last_model() const = 0;
};

struct ArchiveRoute {
    std::string provider;
    std::string model;
    std::string api_key;
};

// Settings of one archive request.
struct ArchiveRequestSettings {
    Json schema;
    int max_completion_tokens = 0;
    ArchiveStatusCallback status_callback;
    CancelFlag cancel_event;
};

using ArchiveClientFactory =
    std::function<std::unique_ptr<ArchiveTextClient>(const ArchiveRoute&, const ArchiveRequestSettings&)>;

// The text-model client of the system, configured as archive requests need it.
std::unique_ptr<ArchiveTextClient> make_archive_client(const ArchiveRoute& route, const ArchiveRequestSettings& settings);

// What the whole-story profile needs of the story dossier.
class StoryContextDossier {
public:
    virtual ~StoryContextDossier() = default;
    // True when ADAPTATION or PRODUCTION has an active revision.
    virtual bool later_layer_active(const ProjectContext& ctx) const;
    // Creates and activates an ORIGINAL revision holding the record.
    virtual void publish_original(const ProjectContext& ctx, const Json& record, const std::string& summary) const;
    // True when some ORIGINAL revision holds the profile row with this id.
    virtual bool profile_published(const ProjectContext& ctx, const std::string& profile_id) const;
};

// The story-context archive of the authorised source and the whole-story profile built on it.
class StoryContextService {
public:
    static constexpr const char* SOURCE_ARCHIVE_SCHEMA_VERSION = "STORY_SOURCE_V7_INFERENCE_QUARANTINED";
    static constexpr const char* SCHEMA_VERSION = "STORY_CONTEXT_V6_INFERENCE_QUARANTINED";
    static constexpr const char* ADAPTATION_MAP_SCHEMA_VERSION = "STORY_ADAPTATION_MAP_V1";
    static const std::set<std::string> READY_STATUSES;
    static constexpr long long DIRECT_SOURCE_LIMIT = reading_plan::DIRECT_SOURCE_LIMIT;
    static constexpr long long CHUNK_SIZE = reading_plan::CHUNK_SIZE;
    static constexpr long long CHUNK_OVERLAP = reading_plan::CHUNK_OVERLAP;
    static constexpr int MAX_CONCURRENT_CHUNKS = 3;

    explicit StoryContextService(std::shared_ptr<const StoryContextDossier> dossier = nullptr,
                                 ArchiveClientFactory client_factory = {});

    // The reading plan of the authorised source; no model call, nothing written.
    Json inspect_authorized_source(const ProjectContext& ctx) const;

    db::StorySourceArchive ensure_original(const ProjectContext& ctx, const std::string& api_key,
                                           const std::string& model,
                                           const std::string& provider = provider::BAILIAN,
                                           std::shared_ptr<ArchiveTextClient> client = nullptr,
                                           const ArchiveStatusCallback& status_callback = {},
                                           CancelFlag cancel_event = {}) const;

    std::optional<db::StorySourceArchive> get_original_archive(const ProjectContext& ctx, bool fresh_only = false) const;

    db::StoryContextProfile ensure(const ProjectContext& ctx, const std::string& api_key,
                                   const std::string& model, const std::string& provider = provider::BAILIAN,
                                   std::shared_ptr<ArchiveTextClient> client = nullptr,
                                   const ArchiveStatusCallback& status_callback = {},
                                   CancelFlag cancel_event = {}) const;

    std::optional<db::StoryContextProfile> get_current(const ProjectContext& ctx) const;

    static Json context_for_episode(const db::StoryContextProfile& profile, const db::EpisodePlan& plan);
    static Json optimization_context_for_episode(const db::StoryContextProfile& profile, const db::EpisodePlan& plan,
                                                 const std::string& relevance);

    // The authorised inputs of a project.
    struct SourceInputs {
        db::SourceDocument document;
        std::vector<db::LicenseRange> ranges;
        std::vector<db::SourceChapter> chapters;
        std::vector<archive_adapter::ArchiveChapter> archive_chapters;
        std::string archive_hash;
    };
    SourceInputs load_source_inputs(const ProjectContext& ctx) const;

private:
    std::shared_ptr<const StoryContextDossier> dossier_;
    ArchiveClientFactory factory_;

    db::StorySourceArchive build_original_archive(const ProjectContext& ctx, const SourceInputs& inputs,
                                                  const std::vector<reading_plan::SourceReadingSegment>& segments,
                                                  db::StorySourceArchive archive, const ArchiveRoute& route,
                                                  const std::shared_ptr<ArchiveTextClient>& client,
                                                  const ArchiveStatusCallback& emit, const CancelFlag& cancel) const;
};

} // namespace zorvan
