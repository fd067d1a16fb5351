#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "core/utc_time.h"
#include "services/ai/service_api_client.h"
#include "services/project/project_context.h"
#include "services/rules/rule_signature.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zorvan {

class RulePackError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Named, versioned rule texts for the generating services, pinned per project on first use. Packs come
// from a local rule-pack folder or, in cloud mode, from the vendor service as signed packs kept in the
// sealed per-user cache.
class RulePackService {
public:
    static constexpr const char* ENV_NAME = "PELMORA_RULE_PACK_DIR";
    static constexpr const char* LOCK_DIR = "cache/rule_locks";

    struct Options {
        std::optional<std::filesystem::path> root;
        std::shared_ptr<const ServiceApiClient> client;
        std::optional<RuleSignatureVerifier> verifier;
        std::shared_ptr<SignedRuleCache> cache;
        // Time source of the in-memory cache and the pins (tests).
        std::function<UtcTime()> clock;
    };

    // Builds the service from the installation settings. In cloud mode a damaged rule key raises
    // RuleSignatureError and missing secure storage RuleCacheError.
    RulePackService();
    explicit RulePackService(Options options);

    // The catalog entry with the project's pinned `version` and `locked` true.
    Json get_pack(const std::string& rule_id, const ProjectContext& ctx);
    // The pinned rule text ("" when the pin holds none).
    std::string load(const std::string& rule_id, const ProjectContext& ctx);
    // Local mode: the project's lock record; cloud mode: the resolved pack of the pinned version.
    // Afterwards the project manifest's rule_locks entry of the pack mirrors the lock file, also when an
    // earlier pin was cut short between the two writes.
    Json ensure_lock(const ProjectContext& ctx, const std::string& rule_id);

    // Brings the project manifest's rule_locks into agreement with the lock files under LOCK_DIR, writing
    // the manifest only when the two differ; lock files are never changed. A manifest that cannot be read
    // is left alone. Needs no service object, so that opening a project never depends on rule-pack
    // settings.
    static void settle_manifest_locks(const ProjectContext& ctx);

    bool cloud_mode() const { return cloud_mode_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path manifest_path() const { return root_ / "manifest.json"; }
    const std::string& rule_channel() const { return rule_channel_; }

    // ---- steps, open for tests ----
    Json _catalog_pack(const std::string& rule_id);
    Json _read_manifest() const;
    std::string _load_current(const Json& entry) const;
    Json _remote_catalog();
    Json _remote_resolve(const std::string& rule_id, const std::string& version);
    void _verify_signed_pack(const Json& pack, const std::string& rule_id, const std::string& version) const;

    // The default rule-pack folder ("rule_packs" beside the resources folder).
    static std::filesystem::path default_root();

private:
    std::filesystem::path lock_path(const ProjectContext& ctx, const std::string& rule_id) const;
    Json read_lock_file(const ProjectContext& ctx, const std::string& rule_id) const;
    void write_lock_file(const ProjectContext& ctx, const std::string& rule_id, const Json& record) const;
    void record_manifest_lock(const ProjectContext& ctx, const std::string& rule_id,
                              const Json& record) const;
    // The mirror of a pin found in place, completed when an earlier pin was cut short before it.
    void complete_manifest_lock(const ProjectContext& ctx, const std::string& rule_id,
                                const Json& record) const;
    UtcTime now() const { return clock_(); }

    std::filesystem::path root_;
    std::shared_ptr<const ServiceApiClient> client_;
    bool cloud_mode_ = false;
    std::string rule_channel_ = "stable";
    std::optional<RuleSignatureVerifier> rule_verifier_;
    std::shared_ptr<SignedRuleCache> rule_cache_;
    std::function<UtcTime()> clock_;

    // (rule id, requested version) -> (time of resolution, pack); shared by the threads of one job.
    mutable std::mutex memory_lock_;
    std::map<std::pair<std::string, std::string>, std::pair<UtcTime, Json>> memory_;
};

} // namespace zorvan
