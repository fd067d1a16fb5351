#pragma once

#include "core/json.h"
#include "services/storyboard/records/readers.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvan {
struct ProjectContext;
class TextModelClient;
} // namespace zorvan

namespace zorvan::storyboard {

// What a storyboard run hands to the dossier ensure besides the route.
struct VisualDossierOptions {
    // The saved workspace, or null for none.
    const Json* current = nullptr;
    // The active PRODUCTION revision `current` was read from ("" for none): a dossier built by a request
    // goes into the newest workspace when another save has replaced that one meanwhile. Not checked when
    // not given.
    std::optional<std::string> current_revision_id;
    // Receives the id of the revision the returned workspace is built on: the one saved with the dossier,
    // else `current_revision_id`.
    std::string* built_on_revision_id = nullptr;
    // Receives the id of the core run that builds a new dossier (left alone when the saved one is reused).
    std::string* run_id = nullptr;
    // A ready text client; when null the engine makes one for the route.
    TextModelClient* client = nullptr;
    ProgressCallback progress_callback;
    // Streaming status lines of the text client.
    std::function<void(const std::string&)> status_callback;
    // The user's style text ("" for the automatic style).
    std::string visual_style_override;
    bool force_rebuild = false;
};

// The project-wide art bible of step 7: one visual world dossier built by a single model request from
// the approved scripts, normalised locally and deterministically (wrappers and key variants accepted,
// importance and master levels settled, stable identifiers, location views filled up, unconfirmed
// identity marks removed), and made fit for reuse on every run (style, master and state split, scene
// reuse by how often the scripts show a place). The build itself is an instance operation of the
// engine (StoryboardAssetService::_ensure_visual_world_dossier); everything here is pure.
struct VisualDossier {
    static constexpr std::string_view DOSSIER_TASK_NAME = "建立题材自适应的本剧视觉世界档案与资产母版计划";
    static constexpr std::string_view DOSSIER_TASK_MODE = "VISUAL_WORLD_DOSSIER";
    static constexpr std::string_view DOSSIER_CHANGE_SUMMARY = "建立本剧视觉世界档案与人物场景道具母版计划";
    static constexpr std::string_view DOSSIER_STAGE = "VISUAL_DOSSIER";
    static constexpr int DOSSIER_REQUEST_TIMEOUT_SECONDS = 180;
    // View letters run from A to Z.
    static constexpr int MAX_LOCATION_VIEWS = 26;
    static constexpr std::string_view EMPTY_DOSSIER_MESSAGE =
        "重新建立视觉档案时没有抽出人物、场景或道具，原档案未改动。请再点一次“重新建立视觉档案”。";
    static constexpr std::string_view SPLIT_STATE_PREFIX = "母版分离补充｜";

    // The answer contract of the dossier request.
    static const Json& VISUAL_DOSSIER_SCHEMA();
    static const std::string& ASSET_EXTRACTION_RULES();
    static const std::vector<std::string>& IDENTITY_MARK_WORDS();

    // ---- prompts and evidence ----
    static std::string _visual_dossier_system_prompt(std::string_view rule_text);
    static std::string _visual_dossier_user_prompt(const ProjectContext& ctx, const Json& adaptation_content,
                                                   std::string_view user_style = "");
    // The approved scripts as JSON text (episode_index, title, full_script, continuity_ledger each), from
    // the content of the approved-scripts revision.
    static std::string _visual_dossier_evidence_text(const Json& adaptation_content);
    // The episode records of an approved-scripts document (its `episodes` mappings).
    static std::vector<Json> _approved_episode_scripts(const Json& adaptation_content);

    // ---- normalising the answer ----
    // {schema_version, style_profile, characters, locations, props}; ValueError when no asset is left or
    // a location's minimum_views is no number.
    static Json _normalize_visual_dossier(const Json& answer, std::string_view evidence_text);
    // The asset list of a category (CHARACTER, LOCATION or PROP), found depth first (depth <= 6).
    static Json _dossier_items(const Json& answer, std::string_view category);
    static std::string _importance(const Json& value, const std::vector<std::string>& allowed,
                                   std::string_view default_value);
    // The supplied identifier upper-cased when it is 3..80 of A-Z, 0-9, "_", "-"; else the prefix, "_"
    // and 10 upper-case hex digits of SHA-1 of "PREFIX|name".
    static std::string _stable_asset_id(std::string_view prefix, const Json& supplied, std::string_view name);

    // ---- identity marks ----
    static std::string _remove_unconfirmed_identity_marks(const Json& value, std::string_view evidence_text);
    static void _enforce_character_feature_evidence(Json& dossier, std::string_view evidence_text);

    // ---- scene reuse ----
    static Json _location_match_record(const Json& location);
    // Sets reuse_policy, script_occurrence_count and script_occurrences of every location in place.
    static void _apply_scene_reuse_policy(Json& dossier, const Json& adaptation_content);
    // One binding-shaped card per ONE_OFF location, in dossier order.
    static Json _temporary_location_index(const Json& dossier);

    // ---- masters and plot states ----
    static bool _character_master_has_state_leak(const Json& character);
    // (kept master text, states with the moved fragments appended once).
    static std::pair<std::string, std::vector<std::string>>
    _separate_character_master_state(std::string_view master_text, const std::vector<std::string>& states);
    // Every run: characters settled for their masters, library and catalog rebuilt; nothing saved and no
    // request made. Returns (workspace, dossier).
    static std::pair<Json, Json> _ensure_character_dossier_split(const ProjectContext& ctx,
                                                                 const Json& workspace, const Json& dossier);
    // The reuse path: the saved dossier made fit for this run on copies. Returns (workspace, dossier).
    static std::pair<Json, Json> _reuse_visual_world_dossier(const Json& current,
                                                             const Json& adaptation_content,
                                                             std::string_view user_style,
                                                             const ProgressCallback& progress_callback);
};

} // namespace zorvan::storyboard
