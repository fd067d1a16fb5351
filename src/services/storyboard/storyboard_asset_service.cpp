#include "services/storyboard/storyboard_asset_service.h"

#include "core/background_work.h"
#include "core/completion_pool.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "core/py_values.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/rules/tri_core_orchestrator.h"
#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/assets/visual_style_preference_service.h"
#include "services/storyboard/generation/storyboard_request_telemetry.h"
#include "services/storyboard/workspace/episode_list_memo.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvan {

namespace {

// The failure's message as the user sees it.
bool has_saved_dossier(const Json* current) {
    if (!current || !current->is_object()) {
        return false;
    }
    const Json& dossier = storyboard::Readers::_member(*current, "visual_world_dossier");
    if (!dossier.is_object()) {
        return false;
    }
    for (const char* key : {"characters", "locations", "props"}) {
        const Json& items = storyboard::Readers::_member(dossier, key);
        if (items.is_array() && !items.empty()) {
            return true;
        }
    }
    return false;
}

} // namespace

StoryboardAssetService::StoryboardAssetService(storyboard::TextClientFactory client_factory,
                                               Collaborators collaborators)
    : client_factory_(std::move(client_factory)),
      dossier_service_(collaborators.dossier_service ? std::move(collaborators.dossier_service)
                                                     : std::make_shared<StoryDossierService>()),
      rule_pack_service_(std::move(collaborators.rule_pack_service)),
      orchestrator_(std::move(collaborators.core_orchestrator)) {}

RulePackService& StoryboardAssetService::rule_pack_service() const {
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!rule_pack_service_) {
        rule_pack_service_ = std::make_shared<RulePackService>();
    }
    return *rule_pack_service_;
}

TriCoreOrchestrator& StoryboardAssetService::core_orchestrator() const {
    RulePackService& rule_packs = rule_pack_service();
    std::lock_guard<std::mutex> guard(services_lock_);
    if (!orchestrator_) {
        // The rule-pack service is built by now; the ledger shares it and the dossier service.
        (void)rule_packs;
        orchestrator_ = std::make_shared<TriCoreOrchestrator>(dossier_service_, rule_pack_service_);
    }
    return *orchestrator_;
}

void StoryboardAssetService::_save_workspace(const ProjectContext& ctx, Json workspace,
                                             const std::string& change_summary,
                                             const std::optional<std::vector<std::string>>& sources,
                                             const std::string& base_revision_id) const {
    dossier_service_->create_revision(ctx, ::zorvan::dossier::PRODUCTION, std::move(workspace),
                                      change_summary, sources, true, base_revision_id);
}

std::string StoryboardAssetService::_save_tree(const ProjectContext& ctx,
                                               const storyboard::NodePtr& workspace,
                                               const std::string& change_summary,
                                               const std::string& base_revision_id) const {
    // Built from a shaped workspace by replacing parts with parts in the same shape.
    workspace->mark(storyboard::SHAPED_WORKSPACE);
    return dossier_service_
        ->create_revision(ctx, ::zorvan::dossier::PRODUCTION, workspace, change_summary, std::nullopt, true,
                          base_revision_id)
        .id;
}

void StoryboardAssetService::_carry_episode_list(const ProjectContext& ctx, const DossierTree& before,
                                                 const storyboard::NodePtr& after,
                                                 const std::string& revision_id) const {
    using storyboard::Node;
    using storyboard::Ref;
    if (revision_id.empty() || revision_id == before.revision_id) {
        return;
    }
    const std::optional<std::string> scripts =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::ADAPTATION);
    if (!scripts) {
        return;
    }
    std::optional<Json> rows = storyboard::read_episode_list_memo(ctx.root, {before.revision_id, *scripts});
    const storyboard::NodePtr old_list = before.root->member("episodes");
    const storyboard::NodePtr new_list = after->member("episodes");
    if (!rows || !old_list || !new_list || old_list->kind() != Node::Kind::array ||
        new_list->kind() != Node::Kind::array || old_list->items().size() != new_list->items().size()) {
        return;
    }
    // Parts an edit did not replace are shared with the revision it read: only the others are read.
    const Node::Items& old_items = old_list->items();
    const Node::Items& new_items = new_list->items();
    for (std::size_t i = 0; i < new_items.size(); ++i) {
        if (old_items[i] == new_items[i]) {
            continue;
        }
        const Ref was(old_items[i].get());
        const Ref now(new_items[i].get());
        const Json index = now["episode_index"].to_json();
        if (!was.is_object() || !now.is_object() ||
            !dossier_pieces::same_text(index, was["episode_index"].to_json())) {
            return; // the list would now tell other episodes
        }
        const auto number = py::read_int(index);
        if (!number || storyboard::position_of_indexed(Ref(new_list.get()), "episode_index", *number) != i) {
            return; // the listing reads the first episode of an index only
        }
        Json* row = storyboard::find_indexed(*rows, "episode_index", *number);
        if (!row) {
            continue; // an episode without a script is not listed
        }
        _set_listed_progress(*row, now);
    }
    storyboard::keep_episode_list_memo(ctx.root, {revision_id, *scripts}, std::move(*rows));
}

void StoryboardAssetService::_carry_episode_asset_index(const ProjectContext& ctx, const DossierTree& before,
                                                        const storyboard::NodePtr& after,
                                                        const std::string& revision_id,
                                                        bool same_assets) const {
    using storyboard::Node;
    if (revision_id.empty() || revision_id == before.revision_id) {
        return;
    }
    const std::shared_ptr<const storyboard::EpisodeAssetIndex> kept =
        storyboard::read_episode_asset_index(ctx.root, before.revision_id);
    const storyboard::NodePtr old_list = before.root->member("episodes");
    const storyboard::NodePtr new_list = after->member("episodes");
    if (!kept || !old_list || !new_list || old_list->kind() != Node::Kind::array ||
        new_list->kind() != Node::Kind::array || old_list->items().size() != kept->episodes.size() ||
        new_list->items().size() != kept->episodes.size()) {
        return;
    }
    // The episodes the edit did not replace are shared with the revision it read: their entries stay.
    auto carried = std::make_shared<storyboard::EpisodeAssetIndex>(*kept);
    const Node::Items& old_items = old_list->items();
    const Node::Items& new_items = new_list->items();
    std::vector<std::size_t> replaced;
    for (std::size_t i = 0; i < new_items.size(); ++i) {
        if (old_items[i] != new_items[i]) {
            replaced.push_back(i);
        }
    }
    if (same_assets) {
        for (const std::size_t i : replaced) {
            carried->episodes[i].text_bytes = new_items[i]->text_bytes();
            carried->episodes[i].refreshed = new_items[i]->marked(storyboard::REFRESHED_EPISODE);
        }
        storyboard::keep_episode_asset_index(ctx.root, revision_id, std::move(carried));
        return;
    }
    // An edit that reaches every episode (a bind of a master) indexes them beside each other.
    storyboard::parallel_for(replaced.size(), ctx.db_path, [&](std::size_t k) {
        carried->episodes[replaced[k]] = storyboard::index_episode(new_items[replaced[k]]);
    });
    storyboard::keep_episode_asset_index(ctx.root, revision_id, std::move(carried));
}

std::unique_lock<std::mutex> StoryboardAssetService::_lock_workspace_saves() {
    static std::mutex saves;
    return std::unique_lock<std::mutex>(saves);
}

void StoryboardAssetService::_edit_workspace(
    const ProjectContext& ctx,
    const std::function<WorkspaceChange(const std::shared_ptr<const DossierTree>&)>& change) const {
    const std::unique_lock<std::mutex> saving = _lock_workspace_saves();
    for (int attempt = 1;; ++attempt) {
        std::shared_ptr<const DossierTree> workspace = _shaped_workspace(ctx);
        const WorkspaceChange made = change(workspace);
        if (!made.root) {
            return;
        }
        if (auto& hook = workspace_save_hook_for_tests()) {
            hook();
        }
        std::string saved;
        try {
            saved = _save_tree(ctx, made.root, made.change_summary, workspace->revision_id);
        } catch (const StaleRevisionError&) {
            storyboard::release_in_background(std::move(workspace));
            if (attempt == EDIT_TRIES) {
                throw;
            }
            continue;
        }
        try {
            _carry_episode_list(ctx, *workspace, made.root, saved);
        } catch (const std::exception&) {
            // The list is worked out again when it is next read.
        }
        try {
            _carry_episode_asset_index(ctx, *workspace, made.root, saved, made.same_assets);
        } catch (const std::exception&) {
            // The index is worked out again when it is next needed.
        }
        // What the edit replaced is freed off its path.
        storyboard::release_in_background(std::move(workspace));
        return;
    }
}

StoryboardAssetService::SavedWorkspace
StoryboardAssetService::_saved_workspace(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree =
        dossier_service_->get_active_tree(ctx, ::zorvan::dossier::PRODUCTION);
    if (!tree) {
        return {};
    }
    return storyboard::read_pieces(ctx.db_path, [&] {
        SavedWorkspace saved{tree->revision_id, std::nullopt};
        if (_as_text(storyboard::Ref(tree->root.get())["record_type"].to_json()) == RECORD_TYPE) {
            saved.document = tree->root->to_json();
        }
        return saved;
    });
}

void StoryboardAssetService::_save_on_newest(const ProjectContext& ctx,
                                             const std::function<void(const SavedWorkspace*)>& save) const {
    const std::unique_lock<std::mutex> saving = _lock_workspace_saves();
    std::optional<SavedWorkspace> newest;
    for (int attempt = 1;; ++attempt) {
        try {
            save(newest ? &*newest : nullptr);
            return;
        } catch (const StaleRevisionError&) {
            if (attempt == EDIT_TRIES) {
                throw;
            }
        }
        newest = _saved_workspace(ctx);
    }
}

std::function<void()>& workspace_save_hook_for_tests() {
    static std::function<void()> hook;
    return hook;
}

std::unique_ptr<TextModelClient>
StoryboardAssetService::_make_text_client(const storyboard::TextClientSetup& setup) const {
    return storyboard::make_text_client(client_factory_, setup);
}

std::pair<Json, Json> StoryboardAssetService::_ensure_visual_world_dossier(
    const ProjectContext& ctx, const DossierLayerSnapshot& adaptation, const std::string& api_key,
    const std::string& provider, const std::string& model, const storyboard::VisualDossierOptions& options) {
    const std::string user_style = text::trim(options.visual_style_override);
    const std::string mode =
        user_style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM;
    const std::string signature = VisualStylePreferenceService::signature(mode, user_style);
    std::string pack_version = text::trim(Readers::_as_text(
        Readers::_member(rule_pack_service().get_pack(std::string(ASSET_RULE_PACK_ID), ctx), "version")));
    if (pack_version.empty()) {
        pack_version = "unknown";
    }

    if (options.built_on_revision_id) {
        *options.built_on_revision_id = options.current_revision_id.value_or("");
    }
    if (has_saved_dossier(options.current) && !options.force_rebuild) {
        return _reuse_visual_world_dossier(*options.current, adaptation.content, user_style,
                                           options.progress_callback);
    }

    _report(options.progress_callback, 4, "AI智能引擎首次建立本剧视觉世界档案；完成后所有分集都会直接复用……");
    // Preparing and starting the run may fail on their own; nothing is recorded as a result then.
    PreparedCoreRun run = core_orchestrator().prepare(
        ctx, core::ASSET_EXTRACTION, std::string(DOSSIER_TASK_NAME),
        Json{{"mode", DOSSIER_TASK_MODE}, {"adaptation_revision_id", adaptation.revision_id}});
    core_orchestrator().mark_running(ctx, run.run_id);
    if (options.run_id) {
        *options.run_id = run.run_id;
    }

    Json workspace;
    Json dossier;
    try {
        std::unique_ptr<TextModelClient> owned;
        TextModelClient* client = options.client;
        if (!client) {
            storyboard::TextClientSetup setup{provider, api_key, model, VISUAL_DOSSIER_SCHEMA(), {}};
            setup.options.status_callback = options.status_callback;
            setup.options.auto_fallback = false;
            setup.options.stream_response = true;
            setup.options.network_attempts = 1;
            setup.options.request_timeout = DOSSIER_REQUEST_TIMEOUT_SECONDS;
            owned = _make_text_client(setup);
            client = owned.get();
        }
        Json answer = StoryboardRequestTelemetry::generate(
            ctx, *client, _visual_dossier_system_prompt(run.instructions),
            _visual_dossier_user_prompt(ctx, adaptation.content, user_style),
            StoryboardRequestOptions{
                .stage = std::string(DOSSIER_STAGE), .provider = provider, .model = model});

        dossier = _normalize_visual_dossier(answer, _visual_dossier_evidence_text(adaptation.content));
        dossier["generation_route"] = Json{{"provider", provider}, {"model", model}};
        const Json profile = Readers::_member(dossier, "style_profile");
        _enrich_auto_visual_style(dossier, profile);
        _apply_visual_style_override(dossier, user_style);
        _apply_scene_reuse_policy(dossier, adaptation.content);

        const std::string asset_version =
            text::trim(run.rule_pack_version).empty() ? pack_version : run.rule_pack_version;
        dossier["asset_rule_pack_id"] = ASSET_RULE_PACK_ID;
        dossier["asset_rule_pack_version"] = asset_version;
        dossier["visual_style_mode"] = mode;
        dossier["visual_style_signature"] = signature;
        // The dossier goes into the workspace read before the request, or into the newest one when
        // another save replaced that one during the request.
        _save_on_newest(ctx, [&](const SavedWorkspace* newest) {
            const Json* current =
                newest ? (newest->document ? &*newest->document : nullptr) : options.current;
            const bool saved = current && current->is_object();
            workspace = saved ? *current
                              : _new_workspace(adaptation.revision_id, RULE_PACK_ID, run.rule_pack_version,
                                               DEFAULT_DURATION_SECONDS);
            workspace["record_type"] = RECORD_TYPE;
            workspace["schema_version"] = SCHEMA_VERSION;
            workspace["adaptation_revision_id"] = adaptation.revision_id;
            workspace["asset_rule_pack_id"] = ASSET_RULE_PACK_ID;
            workspace["asset_rule_pack_version"] = asset_version;
            workspace["visual_style_mode"] = mode;
            workspace["visual_style_signature"] = signature;
            workspace["visual_world_dossier"] = dossier;
            // A forced rebuild starts every master unbound; otherwise saved images carry over.
            workspace["asset_library"] =
                _rebuild_master_asset_library(workspace, dossier, !options.force_rebuild);
            workspace["asset_catalog"] = _organize_asset_catalog(workspace);

            CoreResult result;
            result.status = "COMPLETED";
            result.output = workspace;
            result.publish_layer = ::zorvan::dossier::PRODUCTION;
            result.activate_revision = true;
            result.change_summary = std::string(DOSSIER_CHANGE_SUMMARY);
            result.base_revision_id =
                newest ? std::optional<std::string>(newest->revision_id) : options.current_revision_id;
            const db::CoreRun closed = core_orchestrator().finish(ctx, run.run_id, result);
            if (options.built_on_revision_id) {
                *options.built_on_revision_id = closed.output_revision_id.value_or("");
            }
        });
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        CoreResult failed;
        failed.status = "FAILED";
        failed.severity = "RED";
        failed.output = Json{{"error", error_text(failure)}, {"provider", provider}, {"model", model}};
        try {
            core_orchestrator().finish(ctx, run.run_id, failed);
        } catch (const std::exception&) {
            // The caller needs the first failure, not the failure to record it.
        }
        std::rethrow_exception(failure);
    }
    _report(options.progress_callback, 10, "本剧视觉世界档案已建立，正在按定稿剧本制作当前分集……");
    return {std::move(workspace), std::move(dossier)};
}

} // namespace zorvan

// Opening step 7, reading the storyboard workspace back, and the user's own video prompt beside the
// engine's: what leaves the system is always effective_video_prompt of a unit.

namespace zorvan {

namespace {

using S = StoryboardAssetService;

using storyboard::find_indexed;
using storyboard::member;
using storyboard::NONE;

using storyboard::Node;
using storyboard::NodePtr;
using storyboard::Ref;

// The value a look at a small member sees (null when there is none).
Json json_of(const Ref& ref) {
    return ref.json() ? *ref.json() : ref.to_json();
}

// The AI baseline of a unit: its trimmed ai_prompt_original, else its trimmed copy_prompt, else a fresh
// compile.
std::string prompt_baseline(const Json& unit) {
    std::string baseline = text::trim(S::_as_text(member(unit, "ai_prompt_original")));
    if (baseline.empty()) {
        baseline = text::trim(S::_as_text(member(unit, "copy_prompt")));
    }
    if (baseline.empty()) {
        baseline = S::compile_video_prompt(unit);
    }
    return baseline;
}

} // namespace

void StoryboardAssetService::begin(const ProjectContext& ctx) const {
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto row = db::get_by_id<db::Project>(c, ctx.project_id);
        if (!row) {
            throw ValueError("找不到当前项目。");
        }
        if (row->project_status == project_status::STORYBOARD_COMPLETED ||
            row->project_status == project_status::STORYBOARD_ASSET_READY) {
            return;
        }
        row->project_status = project_status::STORYBOARD_ASSET_STARTED;
        db::update(c, *row);
    });
}

namespace {

// Refuses an ADAPTATION document that is not the whole set of approved scripts.
void require_approved_scripts(const Json* content) {
    if (!content || S::_as_text(member(*content, "record_type")) != "APPROVED_EPISODE_SCRIPTS") {
        throw ValueError("请先在第5步确认整部剧本。");
    }
    const Json& episodes = member(*content, "episodes");
    bool complete = episodes.is_array() && !episodes.empty();
    if (complete) {
        for (const auto& script : episodes) {
            if (text::trim(S::_as_text(member(script, "full_script"))).empty()) {
                complete = false;
                break;
            }
        }
    }
    if (!complete) {
        throw ValueError("定稿剧本内容不完整，请返回第5步检查。");
    }
}

} // namespace

DossierLayerSnapshot StoryboardAssetService::_approved_adaptation(const ProjectContext& ctx) const {
    const std::optional<DossierLayerSnapshot> adaptation =
        dossier_service_->get_active_snapshot(ctx)[::zorvan::dossier::ADAPTATION];
    require_approved_scripts(adaptation ? &adaptation->content : nullptr);
    return *adaptation;
}

std::shared_ptr<const Json> StoryboardAssetService::_approved_scripts(const ProjectContext& ctx) const {
    std::shared_ptr<const Json> adaptation =
        dossier_service_->get_active_content(ctx, ::zorvan::dossier::ADAPTATION);
    require_approved_scripts(adaptation.get());
    return adaptation;
}

std::size_t StoryboardAssetService::_approved_script_count(const ProjectContext& ctx) const {
    // A revision never changes: its count holds for as long as its id names the active scripts.
    static std::mutex lock;
    static std::pair<std::string, std::size_t> last;
    const std::optional<std::string> active =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::ADAPTATION);
    const std::string prefix = ctx.db_path.string() + '\n';
    if (active) {
        const std::lock_guard<std::mutex> guard(lock);
        if (last.first == prefix + *active) {
            return last.second;
        }
    }
    const StoryDossierService::ActiveContent adaptation =
        dossier_service_->get_active_content_of(ctx, ::zorvan::dossier::ADAPTATION);
    require_approved_scripts(adaptation.content.get());
    const std::size_t count = adaptation.content->at("episodes").size();
    const std::lock_guard<std::mutex> guard(lock);
    last = {prefix + adaptation.revision_id, count};
    return count;
}

std::shared_ptr<const DossierTree> StoryboardAssetService::_workspace_tree(const ProjectContext& ctx) const {
    std::shared_ptr<const DossierTree> tree =
        dossier_service_->get_active_tree(ctx, ::zorvan::dossier::PRODUCTION);
    if (!tree) {
        return nullptr;
    }
    auto is_workspace = [&] {
        return _as_text(json_of(Ref(tree->root.get())["record_type"])) == RECORD_TYPE;
    };
    // A shaped tree has every part read already.
    const bool workspace = tree->root->marked(storyboard::SHAPED_WORKSPACE)
                               ? is_workspace()
                               : storyboard::read_pieces(ctx.db_path, is_workspace);
    return workspace ? tree : nullptr;
}

std::shared_ptr<const DossierTree>
StoryboardAssetService::_shaped_workspace(const ProjectContext& ctx) const {
    std::shared_ptr<const DossierTree> tree = _workspace_tree(ctx);
    if (!tree || tree->root->marked(storyboard::SHAPED_WORKSPACE)) {
        return tree;
    }
    // One shaping at a time: an edit that comes while the page's preparation runs waits for it.
    static std::mutex shaping;
    const std::lock_guard<std::mutex> guard(shaping);
    tree = _workspace_tree(ctx);
    if (!tree || tree->root->marked(storyboard::SHAPED_WORKSPACE)) {
        return tree;
    }
    auto shaped = std::make_shared<DossierTree>(*tree);
    shaped->root =
        storyboard::read_pieces(ctx.db_path, [&] { return storyboard::shape_workspace(tree->root); });
    // An edit's store measures the whole workspace: the episodes it leaves as they are are measured from
    // the index kept for the revision instead of being read. What an earlier session learned of them (the
    // refresh leaves them as they are) holds for them now.
    const NodePtr episodes = shaped->root->member("episodes");
    const auto index = storyboard::read_episode_asset_index(ctx.root, shaped->revision_id);
    if (index && episodes && episodes->kind() == Node::Kind::array &&
        episodes->items().size() == index->episodes.size()) {
        for (std::size_t i = 0; i < index->episodes.size(); ++i) {
            const NodePtr& episode = episodes->items()[i];
            episode->note_text_bytes(index->episodes[i].text_bytes);
            if (index->episodes[i].refreshed) {
                episode->mark(storyboard::REFRESHED_EPISODE);
            }
        }
    }
    dossier_service_->keep_tree(ctx, shaped);
    return shaped;
}

std::shared_ptr<const storyboard::EpisodeAssetIndex>
StoryboardAssetService::_episode_asset_index(const ProjectContext& ctx, const DossierTree& workspace) const {
    const NodePtr episodes = workspace.root->member("episodes");
    const std::size_t count =
        episodes && episodes->kind() == Node::Kind::array ? episodes->items().size() : 0;
    auto fits = [&](const std::shared_ptr<const storyboard::EpisodeAssetIndex>& index) {
        return index && index->episodes.size() == count;
    };
    std::shared_ptr<const storyboard::EpisodeAssetIndex> index =
        storyboard::read_episode_asset_index(ctx.root, workspace.revision_id);
    if (fits(index)) {
        return index;
    }
    // Worked out once: an edit that comes while the page's preparation works it out waits for it.
    static std::mutex indexing;
    const std::lock_guard<std::mutex> guard(indexing);
    index = storyboard::read_episode_asset_index(ctx.root, workspace.revision_id);
    if (fits(index)) {
        return index;
    }
    auto made = std::make_shared<storyboard::EpisodeAssetIndex>();
    made->episodes.resize(count);
    storyboard::for_each_episode_parallel(workspace.root, ctx.db_path,
                                          [&](std::size_t i, const NodePtr& episode) {
                                              made->episodes[i] = storyboard::index_episode(episode);
                                          });
    storyboard::keep_episode_asset_index(ctx.root, workspace.revision_id, made);
    return made;
}

void StoryboardAssetService::prepare_workspace_edits(const ProjectContext& ctx) const {
    // Done ahead of the user, beside what the user does meanwhile; with an index kept for the revision,
    // nothing is read but the workspace's top.
    storyboard::run_in_background([&] {
        if (const std::shared_ptr<const DossierTree> tree = _shaped_workspace(ctx)) {
            _episode_asset_index(ctx, *tree);
        }
        // An approval counts the scripts; scripts that are not approved are an error the approval tells.
        try {
            (void)_approved_script_count(ctx);
        } catch (const ValueError&) {
            // Only a warm-up: the approval itself reads the scripts again and tells this error.
        }
    });
}

void StoryboardAssetService::prepare_asset_edit(const ProjectContext& ctx,
                                                const std::string& asset_id) const {
    storyboard::run_in_background([&] {
        const std::shared_ptr<const DossierTree> tree = _shaped_workspace(ctx);
        if (!tree) {
            return;
        }
        const std::vector<std::size_t> holding = _episode_asset_index(ctx, *tree)->holding(asset_id);
        // The parts read stay in the kept workspace, where the edit reads its bindings, its store measures
        // the episodes and the digest after it reads everything.
        const NodePtr list = tree->root->member("episodes");
        std::vector<NodePtr> shaped(holding.size());
        storyboard::parallel_for(holding.size(), ctx.db_path, [&](std::size_t i) {
            const NodePtr& episode = list->items().at(holding[i]);
            storyboard::read_every_part(episode);
            const NodePtr units = episode->member("units");
            if (units && units->kind() == Node::Kind::array) {
                for (const NodePtr& unit : units->items()) {
                    (void)unit->text_bytes();
                }
            }
            // An episode no edit has refreshed yet (one a run made) is refreshed here in a copy: when the
            // copy reads the same, the edit refreshes only the progress of its bindings.
            if (!episode->marked(storyboard::REFRESHED_EPISODE)) {
                const Json stored = episode->to_json();
                Json refreshed = stored;
                _refresh_episode(refreshed);
                if (dossier_pieces::same_text(refreshed, stored)) {
                    episode->mark(storyboard::REFRESHED_EPISODE);
                }
            }
            // In the edits' shape (what it knows of the episode carried over), with what the edit reads of
            // each binding, and the copies of one binding one part.
            shaped[i] = storyboard::share_equal_bindings(storyboard::shape_episode(episode));
        });
        // The kept workspace of this revision holds them so: the edit does not shape them again.
        std::vector<dossier_pieces::TreeEdit> edits;
        for (std::size_t i = 0; i < holding.size(); ++i) {
            if (shaped[i] != list->items()[holding[i]]) {
                edits.push_back({Json::array({"episodes", holding[i]}),
                                 [episode = shaped[i]](const NodePtr&) { return episode; }});
            }
        }
        if (!edits.empty()) {
            auto kept = std::make_shared<DossierTree>(*tree);
            kept->root = dossier_pieces::edit_tree(tree->root, std::move(edits));
            kept->root->mark(storyboard::SHAPED_WORKSPACE);
            dossier_service_->keep_tree(ctx, std::move(kept));
        }
    });
}

std::shared_ptr<const Json> StoryboardAssetService::_current_shared(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree = _workspace_tree(ctx);
    if (!tree) {
        return nullptr;
    }
    return storyboard::read_pieces(ctx.db_path,
                                   [&] { return std::make_shared<const Json>(tree->root->to_json()); });
}

std::optional<Json> StoryboardAssetService::get_current(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree = _workspace_tree(ctx);
    if (!tree) {
        return std::nullopt;
    }
    return storyboard::read_pieces(ctx.db_path, [&] { return std::optional<Json>(tree->root->to_json()); });
}

Json StoryboardAssetService::get_visual_world_dossier(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree = _workspace_tree(ctx);
    if (!tree) {
        return Json::object();
    }
    return storyboard::read_pieces(ctx.db_path, [&] {
        Json dossier = Ref(tree->root.get())["visual_world_dossier"].to_json();
        return dossier.is_object() ? dossier : Json::object();
    });
}

Json StoryboardAssetService::latest_asset_records(
    const ProjectContext& ctx, const std::vector<std::pair<std::string, std::string>>& keys) const {
    Json out = Json::array();
    const std::shared_ptr<const DossierTree> tree = keys.empty() ? nullptr : _workspace_tree(ctx);
    if (!tree) {
        return out;
    }
    using Key = std::pair<std::string, std::string>;
    std::map<Key, const Json*> latest;
    for (const Key& key : keys) {
        latest.emplace(key, nullptr);
    }
    auto enter = [&](const Ref& record) {
        if (const Json* json = record.json(); json && json->is_object()) {
            std::string state = text::trim(_as_text(member(*json, "state_name")));
            Key key{text::trim(_as_text(member(*json, "asset_id"))),
                    state.empty() ? std::string(BASE_STATE_NAME) : state};
            if (auto found = latest.find(key); found != latest.end()) {
                found->second = json;
            }
        }
    };
    return storyboard::read_pieces(ctx.db_path, [&] {
        const Ref root(tree->root.get());
        root["asset_library"].for_each_item(enter);
        root["episodes"].for_each_item([&](Ref episode) {
            episode["units"].for_each_item([&](Ref unit) { unit["asset_bindings"].for_each_item(enter); });
        });
        for (const auto& [key, record] : latest) {
            if (record) {
                out.push_back(Json::array({key.first, key.second, *record}));
            }
        }
        return out;
    });
}

Json StoryboardAssetService::list_episodes(const ProjectContext& ctx) const {
    // A list kept for the workspace and the scripts as they are now is read back: working it out reads
    // every script and every episode. It is looked up by the two revisions' ids alone (a list is kept
    // only for a revision that is a workspace): the workspace's tree is read only to work it out.
    storyboard::EpisodeListKey key;
    key.workspace_revision_id =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::PRODUCTION).value_or("");
    key.scripts_revision_id =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::ADAPTATION).value_or("");
    if (std::optional<Json> kept = storyboard::read_episode_list_memo(ctx.root, key)) {
        return std::move(*kept);
    }
    const std::shared_ptr<const DossierTree> workspace = _workspace_tree(ctx);
    if (workspace) {
        key.workspace_revision_id = workspace->revision_id;
    }
    // The scripts are read shared and the workspace as a tree: only each episode's own members and its
    // list of units are read, never a unit.
    const StoryDossierService::ActiveContent adaptation =
        dossier_service_->get_active_content_of(ctx, ::zorvan::dossier::ADAPTATION);
    require_approved_scripts(adaptation.content.get());
    const std::shared_ptr<const Json> scripts = adaptation.content;
    // Kept only for the scripts it was worked out from.
    if (adaptation.revision_id != key.scripts_revision_id) {
        key.scripts_revision_id.clear();
    }
    Json rows = storyboard::read_pieces(ctx.db_path, [&] {
        const Ref saved = workspace ? Ref(workspace->root.get())["episodes"] : Ref();
        Json rows = Json::array();
        for (const auto& script : scripts->at("episodes")) {
            const Json& index_value = member(script, "episode_index");
            const long long index = py::read_int(index_value).value_or(0);
            const auto position = storyboard::position_of_indexed(saved, "episode_index", index);
            const Ref episode = position ? saved.at(*position) : Ref();
            long long duration = py::read_int(member(script, "estimated_duration_seconds")).value_or(0);
            Json row{{"episode_index", index},
                     {"title", script.is_object() && script.contains("title")
                                   ? Json(_as_text(script.at("title")))
                                   : Json(fmt::format("第{}集", index))},
                     {"duration_seconds", duration == 0 ? 60 : duration}};
            _set_listed_progress(row, episode);
            rows.push_back(std::move(row));
        }
        return rows;
    });
    if (workspace) {
        storyboard::keep_episode_list_memo(ctx.root, key, rows);
    }
    return rows;
}

void StoryboardAssetService::_set_listed_progress(Json& row, const Ref& episode) {
    const Ref units = episode["units"];
    const std::string status = episode.exists() ? _as_text(json_of(episode["status"])) : std::string();
    row["status"] = !status.empty() ? status : std::string("NOT_STARTED");
    row["unit_count"] = units.is_array() ? units.size() : 0;
}

namespace {

// Units as get_episode prepares them for display, each under the stored part it was made from and what
// else the preparation read: an edit shares the parts it did not replace, so that showing the edited
// episode again prepares only the units the edit replaced.
class PreparedUnits {
public:
    // A unit prepared before, as kept.
    struct Kept {
        NodePtr unit;
        std::shared_ptr<const Json> scripts;
        std::shared_ptr<const Json> prepared;
    };

    // Never destroyed: emptied at quit instead.
    static PreparedUnits& instance() { return background_work::lasting_cache<PreparedUnits>(); }
    std::optional<Json> find(const Node* unit, const std::string& context) {
        const std::lock_guard<std::mutex> guard(lock_);
        for (const Entry& entry : entries_) {
            if (entry.kept.unit.get() == unit && entry.context == context) {
                return *entry.kept.prepared;
            }
        }
        return std::nullopt;
    }
    // The units prepared under `context`, the newest first.
    std::vector<Kept> under(const std::string& context) {
        const std::lock_guard<std::mutex> guard(lock_);
        std::vector<Kept> out;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (it->context == context) {
                out.push_back(it->kept);
            }
        }
        return out;
    }
    void put(NodePtr unit, std::string context, std::shared_ptr<const Json> scripts, Json prepared) {
        const std::lock_guard<std::mutex> guard(lock_);
        if (entries_.size() == KEPT) {
            entries_.pop_front();
        }
        entries_.push_back(
            Entry{std::move(context), Kept{std::move(unit), std::move(scripts),
                                           std::make_shared<const Json>(std::move(prepared))}});
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(lock_);
        entries_.clear();
    }

private:
    // Three episodes' units: the one shown, the one before and the next one, made ready ahead.
    static constexpr std::size_t KEPT = 96;
    struct Entry {
        std::string context;
        // The scripts the context names by address are held in `kept`, so that the address stays theirs.
        Kept kept;
    };
    std::mutex lock_;
    std::deque<Entry> entries_;
};

// A unit's bindings as values, whether the list is stored as one value or as a part of its own per
// binding (an edit reshapes the units it changes so); nothing when it is neither.
std::optional<std::vector<const Json*>> binding_values(const Node& list) {
    using Kind = Node::Kind;
    std::vector<const Json*> values;
    if (list.kind() == Kind::value) {
        if (!list.json().is_array()) {
            return std::nullopt;
        }
        for (const Json& binding : list.json()) {
            values.push_back(&binding);
        }
        return values;
    }
    if (list.kind() != Kind::array) {
        return std::nullopt;
    }
    for (const NodePtr& binding : list.items()) {
        if (binding->kind() != Kind::value) {
            return std::nullopt;
        }
        values.push_back(&binding->json());
    }
    return values;
}

// `before` prepared as `prepared`, when `after` is the same unit changed only in how far its pictures
// have come (its bindings' progress members and its checks, which the preparation neither reads nor
// writes): `after` as the preparation makes it. Nothing when they differ in anything else. Members
// that read the same are shared between the two parts, so only the replaced ones are looked at.
std::optional<Json> progress_patched(const Node& before, const Node& after, const Json& prepared) {
    using Kind = Node::Kind;
    if (before.kind() != Kind::object || after.kind() != Kind::object || !prepared.is_object()) {
        return std::nullopt;
    }
    const Node::Members& old_members = before.members();
    const Node::Members& new_members = after.members();
    if (old_members.size() != new_members.size()) {
        return std::nullopt;
    }
    // The changed bindings, each with its value now.
    std::vector<std::pair<std::size_t, const Json*>> bindings_changed;
    NodePtr checks; // set when they changed
    for (std::size_t m = 0; m < old_members.size(); ++m) {
        const auto& [key, old_part] = old_members[m];
        const NodePtr& new_part = new_members[m].second;
        if (key != new_members[m].first) {
            return std::nullopt;
        }
        if (old_part == new_part) {
            continue;
        }
        if (key == "checks") {
            checks = new_part;
            continue;
        }
        if (key != "asset_bindings") {
            return std::nullopt;
        }
        const auto old_values = binding_values(*old_part);
        const auto new_values = binding_values(*new_part);
        if (!old_values || !new_values || old_values->size() != new_values->size()) {
            return std::nullopt;
        }
        const bool both_parts = old_part->kind() == Kind::array && new_part->kind() == Kind::array;
        for (std::size_t b = 0; b < old_values->size(); ++b) {
            if (both_parts && old_part->items()[b] == new_part->items()[b]) {
                continue;
            }
            const Json& was = *(*old_values)[b];
            const Json& now = *(*new_values)[b];
            if (!storyboard::differ_in_progress_only(was, now)) {
                return std::nullopt;
            }
            bindings_changed.emplace_back(b, &now);
        }
    }
    Json out = prepared;
    if (checks) {
        out["checks"] = checks->to_json();
    }
    if (!bindings_changed.empty()) {
        Json* list = nullptr;
        if (auto found = out.find("asset_bindings"); found != out.end() && found->is_array()) {
            list = &*found;
        }
        for (const auto& [b, now] : bindings_changed) {
            if (list == nullptr || b >= list->size() || !(*list)[b].is_object()) {
                return std::nullopt;
            }
            // The stored binding as it is now, with what the preparation added to it before.
            Json binding = *now;
            for (auto it = (*list)[b].begin(); it != (*list)[b].end(); ++it) {
                if (!storyboard::is_progress_member(it.key())) {
                    binding[it.key()] = it.value();
                }
            }
            (*list)[b] = std::move(binding);
        }
    }
    return out;
}

} // namespace

std::optional<Json> StoryboardAssetService::get_episode(const ProjectContext& ctx, int episode_index) const {
    // Read through the tree: only the episode asked for is read and copied.
    const std::shared_ptr<const DossierTree> workspace = _workspace_tree(ctx);
    if (!workspace) {
        return std::nullopt;
    }
    std::string style_text;
    // The parts the episode's units were read from, when the tree holds each as a part of its own; their
    // places in the copy stay empty until each is known to be needed (a unit prepared before is not
    // copied again).
    Node::Items unit_parts;
    std::vector<std::optional<long long>> part_unit_indexes;
    std::optional<Json> saved = storyboard::read_pieces(ctx.db_path, [&]() -> std::optional<Json> {
        const Ref root(workspace->root.get());
        const auto position =
            storyboard::position_of_indexed(root["episodes"], "episode_index", episode_index);
        if (!position) {
            return std::nullopt;
        }
        const Ref dossier = root["visual_world_dossier"];
        style_text =
            dossier.json() ? _asset_style_text(*dossier.json()) : _asset_style_text(dossier.to_json());
        const NodePtr episodes = workspace->root->member("episodes");
        const NodePtr episode =
            episodes && episodes->kind() == Node::Kind::array ? episodes->items().at(*position) : nullptr;
        const NodePtr units =
            episode && episode->kind() == Node::Kind::object ? episode->member("units") : nullptr;
        if (!units || units->kind() != Node::Kind::array) {
            return root["episodes"].at(*position).to_json();
        }
        unit_parts = units->items();
        for (const NodePtr& part : unit_parts) {
            const Ref unit(part.get());
            const Json* index = unit.is_object() ? unit["unit_index"].json() : nullptr;
            part_unit_indexes.push_back(index != nullptr ? py::read_int(*index) : std::nullopt);
        }
        Json copy = Json::object();
        for (const auto& [key, part] : episode->members()) {
            copy[key] = part == units ? Json(Json::array_t(unit_parts.size())) : part->to_json();
        }
        return copy;
    });
    if (!saved) {
        return std::nullopt;
    }
    Json episode = std::move(*saved);

    Json script;
    std::shared_ptr<const Json> adaptation;
    if (_as_text(member(episode, "rule_pack_id")) == NARRATIVE_30S_RULE_PACK_ID) {
        adaptation = _approved_scripts(ctx);
        if (const Json* found = find_indexed(adaptation->at("episodes"), "episode_index", episode_index)) {
            script = *found;
        }
    }
    const std::string camera_style = _project_camera_style(&ctx);
    const Json& items = member(member(episode, "coverage_plan"), "coverage_items");
    if (!episode.contains("units") || !episode["units"].is_array()) {
        return episode;
    }
    Json& units = episode["units"];
    const bool by_part = !unit_parts.empty() && unit_parts.size() == units.size();
    // The units not prepared before, copied from their parts in one read.
    std::vector<std::size_t> missing;
    std::vector<std::string> contexts(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (!by_part) {
            missing.push_back(i);
            continue;
        }
        const Node& part = *unit_parts[i];
        const std::optional<long long>& unit_index = part_unit_indexes[i];
        const Json* item =
            !script.is_null() && unit_index ? find_indexed(items, "unit_index", *unit_index) : nullptr;
        // What the preparation reads besides the unit.
        contexts[i] =
            fmt::format("{}\x1f{}\x1f{}\x1f{}", style_text, camera_style,
                        static_cast<const void*>(item ? adaptation.get() : nullptr),
                        item ? fmt::format("{}\x1f{}", episode_index, json_text::dumps(*item)) : "");
        if (std::optional<Json> kept = PreparedUnits::instance().find(&part, contexts[i])) {
            units[i] = std::move(*kept);
        } else {
            missing.push_back(i);
        }
    }
    if (by_part && !missing.empty()) {
        // A unit an edit changed only in how far its pictures have come (a bind or skip of an asset it
        // shows) is taken from its preparation before the edit; the others are copied to be prepared.
        std::vector<std::size_t> unprepared;
        storyboard::read_pieces(ctx.db_path, [&] {
            for (const std::size_t i : missing) {
                bool patched = false;
                for (const PreparedUnits::Kept& kept : PreparedUnits::instance().under(contexts[i])) {
                    if (std::optional<Json> unit =
                            progress_patched(*kept.unit, *unit_parts[i], *kept.prepared)) {
                        PreparedUnits::instance().put(unit_parts[i], contexts[i], kept.scripts, *unit);
                        units[i] = std::move(*unit);
                        patched = true;
                        break;
                    }
                }
                if (!patched) {
                    units[i] = unit_parts[i]->to_json();
                    unprepared.push_back(i);
                }
            }
            return 0;
        });
        missing = std::move(unprepared);
    }
    for (const std::size_t i : missing) {
        Json& unit = units[i];
        if (!unit.is_object()) {
            continue;
        }
        const Json* item = nullptr;
        if (!script.is_null()) {
            auto unit_index = py::read_int(member(unit, "unit_index"));
            item = unit_index ? find_indexed(items, "unit_index", *unit_index) : nullptr;
        }
        unit["visual_style_text"] = style_text;
        unit["camera_style_text"] = camera_style;
        if (item) {
            _sanitize_unlicensed_fact_text(unit, script, *item);
        }
        _ensure_prompt_blocks(unit);
        if (by_part) {
            PreparedUnits::instance().put(unit_parts[i], contexts[i], item ? adaptation : nullptr, unit);
        }
    }
    return episode;
}

namespace {

// Where a unit stands in the shaped workspace: its episode's and its own position; nothing when the
// workspace has no such unit.
std::optional<std::pair<std::size_t, std::size_t>> unit_position(const NodePtr& root, int episode_index,
                                                                 int unit_index) {
    const Ref episodes = Ref(root.get())["episodes"];
    const auto episode = storyboard::position_of_indexed(episodes, "episode_index", episode_index);
    if (!episode) {
        return std::nullopt;
    }
    const auto unit =
        storyboard::position_of_indexed(episodes.at(*episode)["units"], "unit_index", unit_index);
    if (!unit) {
        return std::nullopt;
    }
    return std::make_pair(*episode, *unit);
}

// The unit at `at`, as a document of its own.
Json unit_at(const NodePtr& root, std::pair<std::size_t, std::size_t> at) {
    return Ref(root.get())["episodes"].at(at.first)["units"].at(at.second).to_json();
}

// The workspace with the unit at `at` replaced by `unit` (the parts that read the same are kept).
NodePtr with_unit(const NodePtr& root, std::pair<std::size_t, std::size_t> at, Json unit) {
    return dossier_pieces::edit_tree(
        root, {dossier_pieces::TreeEdit{
                  Json::array({"episodes", at.first, "units", at.second}), [&unit](const NodePtr& old) {
                      return storyboard::shape_unit(storyboard::node_like(std::move(unit), old));
                  }}});
}

} // namespace

Json StoryboardAssetService::save_unit_prompt_override(const ProjectContext& ctx, int episode_index,
                                                       int unit_index, const std::string& prompt_text) const {
    const std::string prompt = text::trim(prompt_text);
    if (prompt.empty()) {
        throw ValueError("分镜词不能为空，不能保存空内容。");
    }
    Json stored;
    _edit_workspace(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可编辑的分镜数据。");
        }
        const auto at = unit_position(workspace->root, episode_index, unit_index);
        if (!at) {
            throw ValueError("找不到要保存的分镜单元。");
        }
        Json unit = unit_at(workspace->root, *at);
        const std::string baseline = prompt_baseline(unit);
        unit["ai_prompt_original"] = baseline;
        if (prompt == baseline) {
            unit.erase("manual_prompt_override");
        } else {
            unit["manual_prompt_override"] = prompt;
        }
        unit["copy_prompt"] = prompt;
        stored = unit;
        return {with_unit(workspace->root, *at, std::move(unit)),
                fmt::format("保存第{}集第{}个分镜的手动修改", episode_index, unit_index)};
    });
    return stored;
}

Json StoryboardAssetService::restore_unit_prompt_original(const ProjectContext& ctx, int episode_index,
                                                          int unit_index) const {
    Json stored;
    _edit_workspace(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可恢复的分镜数据。");
        }
        const auto at = unit_position(workspace->root, episode_index, unit_index);
        if (!at) {
            throw ValueError("找不到要恢复的分镜单元。");
        }
        Json unit = unit_at(workspace->root, *at);
        const std::string baseline = prompt_baseline(unit);
        unit["ai_prompt_original"] = baseline;
        unit.erase("manual_prompt_override");
        unit["copy_prompt"] = baseline;
        stored = unit;
        return {with_unit(workspace->root, *at, std::move(unit)),
                fmt::format("恢复第{}集第{}个分镜的AI原版", episode_index, unit_index)};
    });
    return stored;
}

} // namespace zorvan

// The user's edits between storyboard runs: approving an episode, binding or skipping a reference image,
// sculpting a face and recomposing one asset prompt. Each reads the active workspace (as a tree of shared
// parts), makes new parts for what it changes, rebuilds the records of the episodes it changed and stores
// the result as a new activated revision; none asks a model.

namespace zorvan {

namespace fs = std::filesystem;

namespace {

using S = StoryboardAssetService;
using Key = std::pair<std::string, std::string>;

constexpr std::string_view SKIP_REASON = "用户选择跳过本次上传";

using storyboard::find_indexed;
using storyboard::member;
using storyboard::NONE;
using storyboard::readable_text;

using storyboard::binding_facts;
using storyboard::BindingFacts;
using storyboard::Node;
using storyboard::NodePtr;
using storyboard::Ref;

bool same_index(const Ref& value, long long index) {
    auto read = value.json() ? py::read_int(*value.json()) : std::nullopt;
    return read && *read == index;
}

Key requested_key(const std::string& asset_id, const std::string& state_name) {
    return {asset_id, state_name.empty() ? std::string(S::BASE_STATE_NAME) : state_name};
}

// A binding's new value at its place in its episode: the unit's and the binding's positions. Bindings
// that read the same before the change share one new value (a master seen in every unit of every
// episode is one record made once).
struct BindingChange {
    std::size_t unit = 0;
    std::size_t binding = 0;
    NodePtr value;
    // The new value differs from the binding in how far its picture has come only.
    bool progress_only = false;
};

// What marking the records of one asset state found, as new values: per episode (by position, in
// document order; only these can read differently after the refresh, since an episode's derived fields
// come from its own units) its changed bindings, a copy of the named unit's first marked binding and the
// changed library entries.
struct Marked {
    std::map<std::size_t, std::vector<BindingChange>> episodes;
    std::optional<Json> named;
    std::vector<std::pair<std::size_t, Json>> library;
    // Set by apply_marked: every episode it replaced changed in how far its pictures have come only.
    bool same_assets = false;
    bool any() const { return !episodes.empty(); }
};

std::function<bool(const Json&)> holds_key(const Key& key) {
    return [key](const Json& record) {
        // Most records are of another asset, which their id (a text) tells without the whole key.
        const auto id = record.find("asset_id");
        if (id != record.end() && id->is_string() && id->get_ref<const std::string&>() != key.first) {
            return false;
        }
        return S::_asset_state_key(record) == key;
    };
}

// Which bindings an edit marks: those of one asset state (told by the facts kept with each binding part),
// or those a test accepts.
struct Selection {
    template <class Accepts>
    requires std::is_invocable_r_v<bool, const Accepts&, const Json&> Selection(Accepts accepts)
        : accepts(std::move(accepts)) {}
    static Selection of_state(const Key& key) {
        Selection selection(holds_key(key));
        selection.key = key;
        return selection;
    }
    // `binding` is what `ref` looks at.
    bool selects(const Ref& ref, const Json& binding) const {
        if (key && ref.owner() != nullptr) {
            return binding_facts(*ref.owner()).key == *key;
        }
        return accepts(binding);
    }
    std::function<bool(const Json&)> accepts;
    std::optional<Key> key;
};

// Marks (in copies) every binding that `selection` selects, in every unit of the episodes at `positions`
// (those that hold the asset; every episode when null) of the shaped workspace. Episodes are looked
// through beside each other; bindings of one episode that read the same share one new value.
void mark_bindings(Marked& marked, const std::filesystem::path& db_path, const NodePtr& root,
                   int episode_index, int unit_index, const Selection& selection,
                   const std::function<void(Json&)>& mark, const std::vector<std::size_t>* positions) {
    // The last few bindings of an episode marked that read differently, each with its marked value.
    constexpr std::size_t KEPT = 16;
    struct Value {
        NodePtr node;
        bool progress_only = false;
    };
    using Made = std::vector<std::pair<const Json*, Value>>;
    struct Found {
        std::vector<BindingChange> changes;
        std::optional<Json> named;
        std::vector<NodePtr> made; // every new value, once
    };
    auto marked_value = [&](Made& made, Found& found, const Json& binding) {
        for (const auto& [before, after] : made) {
            if (dossier_pieces::same_text(*before, binding)) {
                return after;
            }
        }
        Json changed = binding;
        mark(changed);
        const bool progress_only = storyboard::differ_in_progress_only(binding, changed);
        Value value{Node::value(std::move(changed)), progress_only};
        if (made.size() == KEPT) {
            made.erase(made.begin());
        }
        made.emplace_back(&binding, value);
        found.made.push_back(value.node);
        return value;
    };
    const Ref episodes = Ref(root.get())["episodes"];
    std::vector<std::size_t> looked;
    for (std::size_t e = 0; e < episodes.size(); ++e) {
        if (!positions || std::binary_search(positions->begin(), positions->end(), e)) {
            looked.push_back(e);
        }
    }
    std::vector<Found> found(episodes.size());
    storyboard::parallel_for(looked.size(), db_path, [&](std::size_t i) {
        const std::size_t e = looked[i];
        Made made;
        const Ref episode = episodes.at(e);
        const Ref units = episode["units"];
        if (!episode.is_object() || !units.is_array()) {
            return;
        }
        const bool named_episode = same_index(episode["episode_index"], episode_index);
        for (std::size_t u = 0; u < units.size(); ++u) {
            const Ref unit = units.at(u);
            const Ref bindings = unit["asset_bindings"];
            if (!unit.is_object() || !bindings.is_array()) {
                continue;
            }
            const bool named_unit = named_episode && same_index(unit["unit_index"], unit_index);
            for (std::size_t b = 0; b < bindings.size(); ++b) {
                const Ref ref = bindings.at(b);
                const Json* binding = ref.json();
                if (!binding || !binding->is_object() || !selection.selects(ref, *binding)) {
                    continue;
                }
                Value changed = marked_value(made, found[e], *binding);
                if (named_unit && !found[e].named) {
                    found[e].named = changed.node->json();
                }
                found[e].changes.push_back(
                    BindingChange{u, b, std::move(changed.node), changed.progress_only});
            }
        }
    });
    // Values that read the same in several episodes become one.
    std::vector<NodePtr> shared;
    for (std::size_t e = 0; e < found.size(); ++e) {
        std::vector<std::pair<const Node*, NodePtr>> swapped;
        for (NodePtr& value : found[e].made) {
            const auto same = std::find_if(shared.begin(), shared.end(), [&](const NodePtr& kept) {
                return dossier_pieces::same_text(kept->json(), value->json());
            });
            if (same != shared.end()) {
                swapped.emplace_back(value.get(), *same);
                continue;
            }
            if (shared.size() == KEPT) {
                shared.erase(shared.begin());
            }
            shared.push_back(value);
        }
        for (BindingChange& change : found[e].changes) {
            for (const auto& [made, kept] : swapped) {
                if (change.value.get() == made) {
                    change.value = kept;
                }
            }
        }
        if (found[e].named && !marked.named) {
            marked.named = std::move(found[e].named);
        }
        if (!found[e].changes.empty()) {
            marked.episodes[e] = std::move(found[e].changes);
        }
    }
}

// Marks (in copies) every library entry that `selects` accepts.
void mark_library(Marked& marked, const NodePtr& root, const std::function<bool(const Json&)>& selects,
                  const std::function<void(Json&)>& mark) {
    const Ref library = Ref(root.get())["asset_library"];
    for (std::size_t i = 0; i < library.size(); ++i) {
        const Json* entry = library.at(i).json();
        if (entry && entry->is_object() && selects(*entry)) {
            Json changed = *entry;
            mark(changed);
            marked.library.emplace_back(i, std::move(changed));
        }
    }
}

// The episode refreshed after changes to its bindings that touch only how far their pictures have come,
// read from the shared parts of an episode the refresh leaves as it is: the dependency pass over the
// changed bindings, then the picture checks of the units whose bindings changed, and the episode's asset
// progress, checks and status. Nothing else the refresh makes reads those members (the prompts, the
// other checks, the coverage), so the result is the full refresh's. Null when the episode or a change is
// of another kind, which the full refresh then handles.
//
// The refresh left every other binding as the stored states had it done: the dependency pass can give
// one of them another status only when a state it depends on changes between done and not done, so only
// those are passed again.
NodePtr refresh_progress_only(const NodePtr& before, const std::vector<BindingChange>& changes) {
    using Kind = Node::Kind;
    const NodePtr units_node = before->member("units");
    if (!before->marked(storyboard::REFRESHED_EPISODE) || !units_node || units_node->kind() != Kind::array) {
        return nullptr;
    }
    const Node::Items& units = units_node->items();
    // Each unit's bindings before and after the change.
    std::vector<Node::Items> originals(units.size());
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (units[u]->kind() != Kind::object) {
            return nullptr;
        }
        if (const NodePtr list = units[u]->member("asset_bindings")) {
            if (list->kind() != Kind::array) {
                return nullptr;
            }
            originals[u] = list->items();
        }
        for (const NodePtr& binding : originals[u]) {
            if (binding->kind() != Kind::value) {
                return nullptr;
            }
        }
    }
    std::vector<Node::Items> bindings = originals;
    storyboard::StateKeyViews keys;
    // The states whose being done may differ after the changes.
    std::vector<storyboard::StateKeyViews::Key> turned;
    for (const BindingChange& change : changes) {
        if (!change.progress_only) {
            return nullptr;
        }
        const BindingFacts& was = binding_facts(*originals.at(change.unit).at(change.binding));
        const BindingFacts& now = binding_facts(*change.value);
        if (was.done != now.done) {
            for (const storyboard::StateKeyViews::Key& key :
                 {storyboard::StateKeyViews::Key(was.key), storyboard::StateKeyViews::Key(now.key)}) {
                if (std::find(turned.begin(), turned.end(), key) == turned.end()) {
                    turned.push_back(key);
                }
            }
        }
        bindings[change.unit][change.binding] = change.value;
    }
    // The states done after the changes, read when first asked for.
    std::optional<std::vector<storyboard::StateKeyViews::Key>> done;
    auto is_done = [&](const Json& dependency) {
        if (!done) {
            done.emplace();
            for (const Node::Items& list : bindings) {
                for (const NodePtr& binding : list) {
                    if (const BindingFacts& facts = binding_facts(*binding); facts.mapping && facts.done) {
                        done->push_back(facts.key);
                    }
                }
            }
        }
        return std::find(done->begin(), done->end(), keys.of(dependency)) != done->end();
    };
    auto depends_on_turned = [&](const Json& binding) {
        if (turned.empty()) {
            return false;
        }
        const Json& depends = member(binding, "depends_on");
        if (!depends.is_array()) {
            return false;
        }
        return std::any_of(depends.begin(), depends.end(), [&](const Json& dependency) {
            return dependency.is_object() &&
                   std::find(turned.begin(), turned.end(), keys.of(dependency)) != turned.end();
        });
    };
    std::vector<dossier_pieces::TreeEdit> edits;
    auto replace = [&](Json path, NodePtr value) {
        edits.push_back({std::move(path), [value = std::move(value)](const NodePtr&) { return value; }});
    };
    std::vector<S::RequiredBinding> required;
    bool all_units_valid = true;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Node::Items& original = originals[u];
        std::vector<S::PictureFacts> own;
        bool changed = false;
        for (std::size_t b = 0; b < bindings[u].size(); ++b) {
            NodePtr& binding = bindings[u][b];
            const BindingFacts* facts = &binding_facts(*binding);
            if (facts->mapping) {
                if (binding != original[b] || (facts->depends && depends_on_turned(binding->json()))) {
                    if (auto status = S::_dependency_status(binding->json(), is_done);
                        status && member(binding->json(), "preparation_status") != Json(*status)) {
                        Json waiting = binding->json();
                        waiting["preparation_status"] = std::move(*status);
                        binding = Node::value(std::move(waiting));
                        facts = &binding_facts(*binding);
                    }
                }
                own.push_back(facts->picture);
                if (facts->picture.requires_reference) {
                    required.push_back({facts->key, facts->done});
                }
            }
            if (binding != original[b]) {
                replace(Json::array({"units", u, "asset_bindings", b}), binding);
                changed = true;
            }
        }
        const Ref stored_checks = Ref(units[u].get())["checks"];
        if (!changed) {
            // Read only while every unit so far is valid, and without a copy when it is a value.
            if (all_units_valid) {
                const Json* value = stored_checks.json();
                all_units_valid =
                    value ? S::_checks_are_valid(*value) : S::_checks_are_valid(stored_checks.to_json());
            }
            continue;
        }
        // Read in place when a value; copied only when the two picture checks read differently.
        const Json* stored = stored_checks.json();
        const Json copied = stored != nullptr ? Json() : stored_checks.to_json();
        const Json& checks = stored != nullptr ? *stored : copied;
        if (!checks.is_object()) {
            return nullptr;
        }
        const auto [prepared, bound] = S::_picture_check_values(checks, own);
        const auto reads = [&checks](const char* key, bool value) {
            const auto found = checks.find(key);
            return found != checks.end() && found->is_boolean() && found->get<bool>() == value;
        };
        if (reads("assets_prepared", prepared) && reads("assets_bound", bound)) {
            all_units_valid = all_units_valid && S::_checks_are_valid(checks);
            continue;
        }
        Json fresh = checks;
        fresh["assets_prepared"] = prepared;
        fresh["assets_bound"] = bound;
        all_units_valid = all_units_valid && S::_checks_are_valid(fresh);
        replace(Json::array({"units", u, "checks"}), Node::value(std::move(fresh)));
    }
    // The coverage reads the units' indices and the plan, neither of which changed.
    const Ref episode(before.get());
    const Json coverage_complete = episode["coverage_progress"]["complete"].to_json();
    if (!coverage_complete.is_boolean()) {
        return nullptr;
    }
    all_units_valid = coverage_complete.get<bool>() && all_units_valid;
    const Json assets = S::_asset_progress(required);
    const bool assets_bound = assets.at("bound") == assets.at("required");
    const std::string status = readable_text(episode["status"].to_json());
    auto update = [&](const char* key, Json value) {
        if (!dossier_pieces::same_text(episode[key].to_json(), value)) {
            replace(Json::array({key}), Node::value(std::move(value)));
        }
    };
    update("asset_progress", assets);
    update("checks", Json{{"script_coverage_complete", coverage_complete},
                          {"all_units_valid", all_units_valid},
                          {"assets_bound", assets_bound}});
    if (status != "APPROVED") {
        update("status", S::_episode_status(status == "PARTIAL", all_units_valid, assets_bound));
    }
    return dossier_pieces::edit_tree(before, std::move(edits));
}

// The shaped workspace with the marked records in place and every changed episode refreshed; episodes
// are refreshed each on its own, an edit that reaches many of them (a bind of a character seen in every
// episode) shares them out among a few threads.
NodePtr apply_marked(const std::filesystem::path& db_path, const NodePtr& root, Marked& marked) {
    std::vector<std::pair<std::size_t, std::vector<BindingChange>>> changed(
        std::make_move_iterator(marked.episodes.begin()), std::make_move_iterator(marked.episodes.end()));
    marked.episodes.clear();
    const Node::Items& episodes = root->member("episodes")->items();
    std::vector<NodePtr> fresh(changed.size());
    std::atomic<bool> same_assets{true};
    storyboard::parallel_for(changed.size(), db_path, [&](std::size_t i) {
        // Episodes are shaped when an edit first replaces them.
        const NodePtr before = storyboard::shape_episode(episodes[changed[i].first]);
        fresh[i] = refresh_progress_only(before, changed[i].second);
        if (fresh[i]) {
            // Made from the shaped episode by putting values in place of values.
            fresh[i]->mark(storyboard::SHAPED_EPISODE);
        } else {
            same_assets = false;
            Json episode = before->to_json();
            for (BindingChange& change : changed[i].second) {
                episode["units"][change.unit]["asset_bindings"][change.binding] = change.value->json();
            }
            S::_refresh_episode(episode);
            fresh[i] = storyboard::shape_episode(storyboard::node_like(std::move(episode), before));
        }
        fresh[i]->mark(storyboard::REFRESHED_EPISODE);
        // Measured here, beside the others, rather than one by one when the workspace is stored.
        fresh[i]->text_bytes();
    });
    marked.same_assets = same_assets;
    std::vector<dossier_pieces::TreeEdit> edits;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        NodePtr episode = fresh[i];
        edits.push_back(
            {Json::array({"episodes", changed[i].first}), [episode](const NodePtr&) { return episode; }});
    }
    for (auto& [position, entry] : marked.library) {
        auto value = std::make_shared<Json>(std::move(entry));
        edits.push_back({Json::array({"asset_library", position}),
                         [value](const NodePtr&) { return Node::value(std::move(*value)); }});
    }
    return dossier_pieces::edit_tree(root, std::move(edits));
}

// "{id with other characters as _, at most 60}_{8 hex of a random UUID}{extension}".
std::string reference_file_name(const std::string& asset_id, const std::string& extension) {
    std::string stem;
    bool in_run = false;
    for (unsigned char c : asset_id) {
        const bool kept = std::isalnum(c) != 0 || c == '_' || c == '-';
        if (kept) {
            stem.push_back(static_cast<char>(c));
            in_run = false;
        } else if (!in_run) {
            stem.push_back('_');
            in_run = true;
        }
    }
    if (stem.size() > 60) {
        stem.resize(60);
    }
    if (stem.empty()) {
        stem = "asset";
    }
    return stem + "_" + uuid4_hex().substr(0, 8) + extension;
}

// What a failed bind says after it removed its copy, in place of the system's own words.
constexpr const char* NOT_SAVED_TEXT = "参考图没有保存，项目里也没有留下它的副本：";

// Removes the picture `target` that could not be written whole and says so.
[[noreturn]] void refuse_written(const fs::path& target, int err, std::size_t size) {
    std::error_code ignored;
    fs::remove(target, ignored);
    throw SystemFailure(trouble_of_errno(err), std::string(NOT_SAVED_TEXT) + "写入项目的参考图目录失败。\n" +
                                                   errno_message(err, size));
}

// Writes the checked bytes as a new file (the target must not exist yet) and returns it open;
// finish_reference makes it last.
int write_reference(const fs::path& target, std::string_view bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        throw SystemFailure(trouble_of_errno(err), std::string(NOT_SAVED_TEXT) +
                                                       "无法在项目的参考图目录里建立文件。\n" +
                                                       errno_message(err, bytes.size()));
    }
    const int failed = files::write_fully(fd, bytes);
    if (failed != 0) {
        ::close(fd);
        refuse_written(target, failed, bytes.size());
    }
    return fd;
}

// Makes the picture written to `fd` last on disk, gives it the times of `source` (as a copy keeps them)
// and closes it; one that cannot be made to last is removed. It may run beside the edit that binds it: the
// edit is stored only once this has returned.
void finish_reference(int fd, const fs::path& target, std::size_t size, const fs::path& source) {
    int failed = ::fsync(fd) != 0 ? errno : 0;
    struct stat info {};
    if (failed == 0 && ::stat(source.c_str(), &info) == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0 && failed == 0) {
        failed = errno;
    }
    if (failed != 0) {
        refuse_written(target, failed, size);
    }
}

} // namespace

void StoryboardAssetService::_refresh_workspace_episodes(Json& workspace) {
    if (!workspace.is_object() || !workspace.contains("episodes") || !workspace["episodes"].is_array()) {
        return;
    }
    for (auto& saved : workspace["episodes"]) {
        _refresh_episode(saved);
    }
}

void StoryboardAssetService::_refresh_episode(Json& saved) {
    if (!saved.is_object()) {
        return;
    }
    // The record is rebuilt below: its units move out instead of being copied.
    Json units = member(saved, "units").is_array() ? std::move(saved["units"]) : Json::array();
    _apply_dependency_status(units);
    // The build refreshes every unit's checks and prompt: doing it here first would only repeat it (a
    // refreshed unit reads the same when refreshed again).
    const std::string status = readable_text(member(saved, "status"));
    storyboard::EpisodeBuildOptions options;
    options.partial = status == "PARTIAL";
    auto text_or = [&](std::string_view key, std::string fallback) {
        return saved.contains(std::string(key)) ? readable_text(saved[std::string(key)]) : fallback;
    };
    options.rule_pack_id = text_or("rule_pack_id", std::string(RULE_PACK_ID));
    options.rule_pack_version = text_or("rule_pack_version", "");
    options.duration_seconds =
        static_cast<int>(py::read_int(member(saved, "duration_seconds")).value_or(DEFAULT_DURATION_SECONDS));
    options.asset_rule_pack_id = text_or("asset_rule_pack_id", options.asset_rule_pack_id);
    options.asset_rule_pack_version = text_or("asset_rule_pack_version", options.asset_rule_pack_version);
    options.visual_style_mode = text_or("visual_style_mode", options.visual_style_mode);
    options.visual_style_signature = text_or("visual_style_signature", options.visual_style_signature);
    const Json script = {{"episode_index", member(saved, "episode_index")},
                         {"title", member(saved, "title")},
                         {"script_revision_id", member(saved, "script_revision_id")}};
    Json rebuilt = _build_episode(script, member(saved, "coverage_plan"), std::move(units), options);
    if (saved.contains("prompt_variant")) {
        rebuilt["prompt_variant"] = std::move(saved["prompt_variant"]);
    }
    if (status == "APPROVED") {
        rebuilt["status"] = "APPROVED";
    }
    saved = std::move(rebuilt);
}

Json StoryboardAssetService::approve_episode(const ProjectContext& ctx, int episode_index) const {
    Json approved;
    NodePtr current;
    _edit_workspace(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        // The checks read the episode's own members; only the episode's status is replaced.
        const Ref episodes = workspace ? Ref(workspace->root.get())["episodes"] : Ref();
        const auto position = storyboard::position_of_indexed(episodes, "episode_index", episode_index);
        const Ref episode = position ? episodes.at(*position) : Ref();
        if (!episode.exists() || !episode["units"].is_array() || episode["units"].size() == 0) {
            throw ValueError("请先生成本集分镜。");
        }
        auto small = [&](std::string_view key) { return episode[key].to_json(); };
        const Json checks = small("checks");
        auto count = [&](std::string_view progress, std::string_view key) {
            return py::read_int(member(small(progress), key)).value_or(0);
        };
        if (py::is_falsy(member(checks, "script_coverage_complete"))) {
            throw ValueError(fmt::format("本集剧情只覆盖{}/{}个单元，不能确认，请先继续生成未完成部分。",
                                         count("coverage_progress", "covered"),
                                         count("coverage_progress", "total")));
        }
        if (py::is_falsy(member(checks, "all_units_valid"))) {
            throw ValueError("本集仍有分镜结构或连续性问题，AI智能引擎修正后才能确认。");
        }
        if (py::is_falsy(member(checks, "assets_bound"))) {
            throw ValueError(
                fmt::format("本集专属资产只绑定{}/{}项。请先复制生图提示词并上传生成好的参考图。",
                            count("asset_progress", "bound"), count("asset_progress", "required")));
        }
        current = workspace->root;
        if (small("status") == "APPROVED") {
            // Approving again would store the same document, which the store keeps as it is.
            approved = episode.to_json();
            return {};
        }
        const NodePtr before = workspace->root->member("episodes")->items()[*position];
        NodePtr after = dossier_pieces::edit_tree(
            before, {{Json::array({"status"}), [](const NodePtr&) { return Node::value("APPROVED"); }}});
        // The refresh keeps an approval: what it left as it was, it still leaves.
        if (before->marked(storyboard::REFRESHED_EPISODE)) {
            after->mark(storyboard::REFRESHED_EPISODE);
        }
        approved = after->to_json();
        current = dossier_pieces::edit_tree(
            current, {{Json::array({"episodes", *position}), [after](const NodePtr&) { return after; }}});
        return {current, fmt::format("确认第{}集分镜与资产", episode_index)};
    });

    // The approval stays saved even when the scripts cannot be counted; the project status then waits.
    const Ref stored = Ref(current.get())["episodes"];
    bool all_approved = stored.size() == _approved_script_count(ctx);
    for (std::size_t i = 0; all_approved && i < stored.size(); ++i) {
        all_approved = readable_text(stored.at(i)["status"].to_json()) == "APPROVED";
    }
    if (all_approved) {
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                        std::string(project_status::STORYBOARD_COMPLETED), ctx.project_id);
        });
    }
    return approved;
}

Json StoryboardAssetService::bind_asset_reference(const ProjectContext& ctx, int episode_index,
                                                  int unit_index, const std::string& asset_id,
                                                  const std::string& state_name,
                                                  const fs::path& source_path) const {
    std::error_code ec;
    const fs::path source = fs::absolute(source_path, ec);
    if (ec || source_path.empty()) {
        throw FileNotFoundError(pictures::MISSING_TEXT);
    }
    // The file is read once and those bytes are checked and stored: a file replaced meanwhile is either
    // refused or stored as it was checked, never as something else. The content decides, not the name: a
    // text file named .png is refused before anything is written, and a JPEG named .png is stored as .jpg.
    pictures::Reference picture = pictures::load_reference(source);
    // Links are resolved on both sides and the paths compared by components: a linked "assets" or
    // "reference" folder that leads elsewhere is refused.
    const fs::path root = fs::weakly_canonical(fs::absolute(ctx.root, ec), ec);
    const fs::path folder = ec ? fs::path() : fs::weakly_canonical(root / "assets" / "reference", ec);
    if (ec || root.empty() || folder.empty() || folder == root || !files::is_inside(root, folder)) {
        throw ValueError("参考图目录不在当前项目中。");
    }
    constexpr const char* NOTHING_TO_BIND = "当前还没有可绑定的分镜资产。";
    if (!_shaped_workspace(ctx)) {
        throw ValueError(NOTHING_TO_BIND);
    }

    fs::create_directories(folder, ec);
    if (ec) {
        throw SystemFailure(trouble_of_errno(ec.value()), std::string(NOT_SAVED_TEXT) +
                                                              "无法建立项目的参考图目录。\n" +
                                                              errno_message(ec.value()));
    }
    // The picture is written once; only the marking is applied again when another save lands first.
    const fs::path target = folder / reference_file_name(asset_id, picture.extension);
    const int written = write_reference(target, picture.bytes);
    const std::size_t size = picture.bytes.size();
    picture.bytes = std::string(); // the copy is on disk; a large photo need not stay in memory
    // The picture is made to last while the edit is worked out; the edit is stored only after it.
    std::future<void> lasting;
    try {
        lasting = std::async(std::launch::async, [written, target, size, source] {
            finish_reference(written, target, size, source);
        });
    } catch (const std::system_error&) {
        finish_reference(written, target, size, source); // no thread to spare: here, first
    }
    auto wait_lasting = [&] {
        if (lasting.valid()) {
            lasting.get();
        }
    };
    // Before a failed bind removes the picture: its failure, if any, is the bind's already.
    auto let_lasting_end = [&] {
        if (lasting.valid()) {
            lasting.wait();
        }
    };
    try {
        const std::string relative = fs::relative(target, root).generic_string();
        const Key key = requested_key(asset_id, state_name);
        auto bind = [&](Json& record) {
            record["reference_image_path"] = relative;
            record["preparation_status"] = "BOUND";
        };
        std::optional<Json> named;
        _edit_workspace(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
            if (!workspace) {
                throw ValueError(NOTHING_TO_BIND);
            }
            Marked marked;
            mark_library(marked, workspace->root, holds_key(key), bind);
            const auto holding = _episode_asset_index(ctx, *workspace)->holding(key.first);
            mark_bindings(marked, ctx.db_path, workspace->root, episode_index, unit_index,
                          Selection::of_state(key), bind, &holding);
            if (!marked.any()) {
                throw ValueError("没有找到需要绑定的当前资产。");
            }
            named = std::move(marked.named);
            NodePtr changed = apply_marked(ctx.db_path, workspace->root, marked);
            wait_lasting();
            return {std::move(changed), fmt::format("绑定第{}集第{}镜参考图", episode_index, unit_index),
                    marked.same_assets};
        });
        wait_lasting();
        return named.value_or(Json::object());
    } catch (const Error&) {
        // The bind promises that a failed bind leaves no file behind, the failed save included.
        let_lasting_end();
        files::remove_quietly(target);
        throw;
    } catch (const std::exception& error) {
        let_lasting_end();
        files::remove_quietly(target);
        // The system's own words (a file-system or database error) say nothing to the user.
        throw SystemFailure(classify_failure(error),
                            std::string(NOT_SAVED_TEXT) + "保存绑定时出错，请重试。\n" + user_message(error));
    }
}

Json StoryboardAssetService::skip_asset_reference(const ProjectContext& ctx, int episode_index,
                                                  int unit_index, const std::string& asset_id,
                                                  const std::string& state_name) const {
    const Key key = requested_key(asset_id, state_name);
    auto skip = [](Json& record) {
        record["preparation_status"] = "SKIPPED";
        record["skip_reason"] = SKIP_REASON;
    };
    std::optional<Json> named;
    _edit_workspace(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可跳过的分镜资产。");
        }
        Marked marked;
        mark_library(marked, workspace->root, holds_key(key), skip);
        const auto holding = _episode_asset_index(ctx, *workspace)->holding(key.first);
        mark_bindings(marked, ctx.db_path, workspace->root, episode_index, unit_index,
                      Selection::of_state(key), skip, &holding);
        if (!marked.any()) {
            throw ValueError("没有找到需要跳过的当前资产。");
        }
        named = std::move(marked.named);
        NodePtr changed = apply_marked(ctx.db_path, workspace->root, marked);
        return {std::move(changed), fmt::format("跳过第{}集第{}镜参考图", episode_index, unit_index),
                marked.same_assets};
    });
    return named.value_or(Json::object());
}

Json StoryboardAssetService::apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                                               const std::string& asset_id, const std::string& state_name,
                                               const Json& sliders) const {
    Json sculpted_master;
    _edit_workspace(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可捏脸的人物母版。");
        }
        const NodePtr& root = workspace->root;
        Json dossier = Ref(root.get())["visual_world_dossier"].to_json();
        Json* character = nullptr;
        if (dossier.is_object() && dossier.contains("characters")) {
            character = _find_descriptor(dossier["characters"], Json(asset_id), Json(""));
        }
        if (!character || !character->is_object()) {
            throw ValueError("没有找到可捏脸的人物母版档案。");
        }
        const Json original = *character;
        const Json sculpted = FaceSculptService::apply_to_descriptor(original, sliders);
        for (const char* field :
             {"face_shape", "brows_eyes", "nose_mouth", "skin_tone", "body_proportions"}) {
            if (member(sculpted, field) != member(original, field)) {
                (*character)[field] = member(sculpted, field);
            }
        }
        (*character)["master_prompt"] = _character_master_appearance_facts(*character);
        (*character)["permanent_features"] = _compose_character_face_facts(*character);
        const std::string prompt = FaceSculptService::build_master_prompt(original, sliders);

        const std::string wanted_state = state_name.empty() ? std::string(BASE_STATE_NAME) : state_name;
        auto is_master = [&](const Json& binding) {
            return readable_text(member(binding, "asset_id")) == asset_id &&
                   text::to_upper(readable_text(member(binding, "asset_role"))) == "CHARACTER_MASTER";
        };
        const auto holding = _episode_asset_index(ctx, *workspace)->holding(asset_id);
        Marked marked;
        mark_bindings(
            marked, ctx.db_path, root, episode_index, unit_index, is_master,
            [&](Json& binding) {
                binding["image_prompt"] = prompt;
                binding["face_sculpt"] = sliders;
            },
            &holding);
        // The selected master: the first of the named unit's masters of that asset in the asked state.
        std::optional<Json> result;
        {
            Marked named_only;
            mark_bindings(
                named_only, ctx.db_path, root, episode_index, unit_index,
                [&](const Json& binding) {
                    return is_master(binding) && _asset_state_key(binding).second == wanted_state;
                },
                [&](Json& binding) {
                    binding["image_prompt"] = prompt;
                    binding["face_sculpt"] = sliders;
                },
                &holding);
            result = named_only.named;
        }
        if (!result) {
            throw ValueError("没有找到需要捏脸的人物母版。");
        }
        NodePtr sculpted_root = apply_marked(ctx.db_path, root, marked);

        // The library from the sculpted dossier (keeping bound images), then the catalog over it and every
        // binding of the refreshed episodes: what these two read of the workspace is all they get.
        Json library = _rebuild_master_asset_library(
            Json{{"asset_library", Ref(sculpted_root.get())["asset_library"].to_json()}}, dossier, true);
        Json listing = Json::object();
        listing["asset_library"] = library;
        Json episodes = Json::array();
        Ref(sculpted_root.get())["episodes"].for_each_item([&](Ref episode) {
            if (!episode.is_object()) {
                episodes.push_back(episode.to_json());
                return;
            }
            Json units = Json::array();
            Ref units_ref = episode["units"];
            if (!units_ref.is_array()) {
                episodes.push_back(Json{{"episode_index", episode["episode_index"].to_json()},
                                        {"units", units_ref.to_json()}});
                return;
            }
            units_ref.for_each_item([&](Ref unit) {
                units.push_back(unit.is_object() ? Json{{"asset_bindings", unit["asset_bindings"].to_json()}}
                                                 : unit.to_json());
            });
            episodes.push_back(
                Json{{"episode_index", episode["episode_index"].to_json()}, {"units", std::move(units)}});
        });
        listing["episodes"] = std::move(episodes);
        Json catalog = _organize_asset_catalog(listing);

        auto library_node = std::make_shared<Json>(std::move(library));
        auto catalog_value = std::make_shared<Json>(std::move(catalog));
        auto dossier_value = std::make_shared<Json>(std::move(dossier));
        sculpted_root = dossier_pieces::edit_tree(
            sculpted_root,
            {{Json::array({"visual_world_dossier"}),
              [dossier_value](const NodePtr&) { return Node::value(std::move(*dossier_value)); }},
             {Json::array({"asset_library"}),
              [library_node](const NodePtr&) {
                  Node::Items items;
                  for (Json& entry : *library_node) {
                      items.push_back(Node::value(std::move(entry)));
                  }
                  return Node::array(std::move(items));
              }},
             {Json::array({"asset_catalog"}),
              [catalog_value](const NodePtr&) { return Node::value(std::move(*catalog_value)); }}});
        sculpted_master = std::move(*result);
        return {sculpted_root, fmt::format("捏脸更新第{}集人物母版", episode_index)};
    });
    return sculpted_master;
}

Json StoryboardAssetService::regenerate_asset_prompt(const ProjectContext& ctx, int episode_index,
                                                     int unit_index, const std::string& asset_id,
                                                     const std::string& state_name, const std::string&,
                                                     const std::string&, const std::string&, TextModelClient*,
                                                     const std::function<void(const std::string&)>&) const {
    Json regenerated;
    _edit_workspace(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可重新生成的分镜资产。");
        }
        const NodePtr& root = workspace->root;
        const Key key = requested_key(asset_id, state_name);
        const Ref episodes = Ref(root.get())["episodes"];
        const auto episode = storyboard::position_of_indexed(episodes, "episode_index", episode_index);
        const auto unit_at = episode ? storyboard::position_of_indexed(episodes.at(*episode)["units"],
                                                                       "unit_index", unit_index)
                                     : std::nullopt;
        Json unit = unit_at ? episodes.at(*episode)["units"].at(*unit_at).to_json() : Json();
        const Json* binding = nullptr;
        const Json& bindings = member(unit, "asset_bindings");
        if (bindings.is_array()) {
            for (const auto& candidate : bindings) {
                if (candidate.is_object() && _asset_state_key(candidate) == key) {
                    binding = &candidate;
                    break;
                }
            }
        }
        if (!binding) {
            throw ValueError("没有找到需要重新生成的当前资产。");
        }
        Json replacement = *binding;
        const Ref dossier = Ref(root.get())["visual_world_dossier"];
        const std::string prompt = _compose_binding_image_prompt(
            *binding, dossier.json() ? *dossier.json() : dossier.to_json(), unit);
        replacement["image_prompt"] = prompt;
        replacement["consistency_anchor"] =
            _compose_consistency_anchor({member(*binding, "consistency_anchor")}, prompt);
        replacement["negative_prompt"] =
            _compact_asset_negative_prompt({member(*binding, "negative_prompt")});
        replacement["reference_image_path"] = "";
        replacement["preparation_status"] = "PENDING_IMAGE";

        auto take_replacement = [&](Json& record) {
            for (const char* field : {"image_prompt", "consistency_anchor", "negative_prompt"}) {
                record[field] = _description_text(replacement[field]);
            }
            record["reference_image_path"] = replacement["reference_image_path"];
            record["preparation_status"] = replacement["preparation_status"];
        };
        Marked marked;
        const auto holding = _episode_asset_index(ctx, *workspace)->holding(key.first);
        mark_bindings(marked, ctx.db_path, root, episode_index, unit_index, Selection::of_state(key),
                      take_replacement, &holding);
        mark_library(marked, root, holds_key(key), take_replacement);
        NodePtr regenerated_root = apply_marked(ctx.db_path, root, marked);
        regenerated = std::move(replacement);
        return {std::move(regenerated_root),
                fmt::format("重新生成第{}集第{}镜单项资产提示词", episode_index, unit_index)};
    });
    return regenerated;
}

} // namespace zorvan

// The episode pipeline of step 7: one approved script becomes a saved storyboard episode. Everything it
// decides rests on the approved scripts; the model is asked only how to shoot what the plan fixes, and
// every answer is repaired and completed locally before anything is saved.

namespace zorvan {

namespace fs = std::filesystem;

namespace {

using S = StoryboardAssetService;
using StatusCallback = std::function<void(const std::string&)>;

using storyboard::member;
using storyboard::NONE;
using storyboard::readable_text;

long long index_of(const Json& record, std::string_view key) {
    return py::read_int(member(record, key)).value_or(0);
}

// A whole, positive unit index as a batch answer wrote it; absent otherwise.
std::optional<long long> answer_unit_index(const Json& unit) {
    const Json& value = member(unit, "unit_index");
    if (value.is_number_integer()) {
        long long index = value.get<long long>();
        return index > 0 ? std::optional<long long>(index) : std::nullopt;
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (std::isfinite(number) && number > 0 && number == std::floor(number) && number < 9e15) {
            return static_cast<long long>(number);
        }
    }
    return std::nullopt;
}

// Only pictures of the project's own "assets" folder in an image format go to a model service: a path
// that a model answer wrote into a binding cannot send the database, a log or a cache file along.
std::vector<fs::path> uploadable_reference_images(const ProjectContext& ctx,
                                                  const std::vector<fs::path>& paths) {
    std::vector<fs::path> kept;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(ctx.root, ec), ec);
    if (ec || root.empty()) {
        return kept;
    }
    const fs::path assets = fs::weakly_canonical(root / "assets", ec);
    if (ec || !files::is_inside(root, assets) || assets == root) {
        return kept;
    }
    for (const auto& path : paths) {
        std::string extension = text::to_lower(path.extension().string());
        const bool image =
            extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".webp";
        std::error_code file_error;
        if (image && files::is_inside(assets, path) && fs::is_regular_file(path, file_error)) {
            kept.push_back(path);
        }
    }
    return kept;
}

struct UnitFailure {
    long long unit_index = 0;
    std::string message;
};

struct BatchResult {
    std::vector<Json> units;
    std::vector<UnitFailure> failures;
};

// What every task of one run reads; shared by the pool threads and never changed while they run.
struct EpisodeRun {
    const StoryboardAssetService* service = nullptr;
    const ProjectContext* ctx = nullptr;
    const StoryboardGenerateOptions* options = nullptr;
    int episode_index = 0;
    int duration = 10;
    std::string pack;
    std::string variant;
    bool strict = false;
    std::string asset_version;
    const Json* script = &NONE;
    const Json* plan = &NONE;
    const Json* dossier = &NONE;
    const Json* known = &NONE;
    Json previous_context;
    Json following_context;
    // The units of the saved episode at hand (null when there is none).
    const Json* saved_units = nullptr;
    // The earlier episodes' units and the kept units.
    Json voice_sources = Json::array();
    std::string runtime_rules;

    bool lens() const { return S::_is_lens_enhanced(pack); }
    bool short_units() const { return duration == 10 || duration == 15; }

    const Json* saved_unit(long long unit_index) const {
        return saved_units ? storyboard::find_indexed(*saved_units, "unit_index", unit_index) : nullptr;
    }

    StatusCallback prefixed_status(const std::string& prefix) const {
        const StatusCallback& status = options->status_callback;
        if (!status) {
            return {};
        }
        return [status, prefix](const std::string& line) { status(prefix + line); };
    }

    storyboard::TextClientSetup client_setup(Json schema) const {
        storyboard::TextClientSetup setup{
            options->provider, options->api_key, options->model, std::move(schema), {}};
        setup.options.auto_fallback = false;
        setup.options.stream_response = true;
        return setup;
    }

    Json request(TextModelClient& client, const std::string& system_prompt, const std::string& user_prompt,
                 const char* stage, long long unit_index,
                 std::optional<std::vector<fs::path>> images = std::nullopt) const {
        return StoryboardRequestTelemetry::generate(
            *ctx, client, system_prompt, user_prompt,
            StoryboardRequestOptions{.stage = stage,
                                     .episode_index = episode_index,
                                     .unit_index = static_cast<int>(unit_index),
                                     .provider = options->provider,
                                     .model = options->model,
                                     .reference_images = std::move(images)});
    }
};

constexpr const char* REFERENCE_IMAGE_NOTE = "【已上传的真实参考图】本次请求随附项目中已绑定的参考图。人物、"
                                             "场景和道具的外观以图片为最高视觉依据；文字仅用于"
                                             "说明当前剧情状态，不得重新设计已锁定的外观。";

// One unit of the plan: asked of the model (or taken from a batch answer), normalised, completed locally,
// voiced and prompted. Runs on a pool thread or the calling thread; it changes nothing shared.
Json generate_unit(const EpisodeRun& run, const Json& item, const Json* batch_answer) {
    const long long unit_index = index_of(item, "unit_index");
    const int actual =
        static_cast<int>(py::read_int(member(item, "duration_seconds")).value_or(run.duration));
    const Json* previous = run.saved_unit(unit_index);
    const bool optimise = run.options->optimize_unit && previous != nullptr;

    std::unique_ptr<TextModelClient> client;
    std::string system_prompt;
    Json answer;
    Json targets = Json::array();
    if (!batch_answer) {
        storyboard::TextClientSetup setup =
            run.client_setup(optimise ? S::_unit_optimization_patch_schema() : S::_unit_schema(run.strict));
        setup.options.status_callback =
            run.prefixed_status(fmt::format("第{}集｜第{}个分镜｜", run.episode_index, unit_index));
        if (optimise) {
            setup.options.structure_attempts = 1;
            setup.options.max_completion_tokens = run.short_units() ? 2800 : 4200;
        } else if (run.short_units()) {
            setup.options.max_completion_tokens = run.lens() ? 5500 : 4200;
        }
        client = run.service->_make_text_client(setup);

        const Json relevant =
            S::_relevant_asset_index(*run.known, *run.script, item, run.strict, Json(run.duration));
        std::string user_prompt;
        if (optimise) {
            Json annotated = *previous;
            S::_annotate_narrative_density(annotated);
            S::_annotate_unit_quality_advisories(annotated, *run.script, item);
            if (member(annotated, "unit_quality_advisories").is_array()) {
                targets = annotated["unit_quality_advisories"];
            }
            std::tie(system_prompt, user_prompt) = S::_unit_optimization_prompts(
                *run.script, *run.dossier, relevant, item, annotated, targets, actual, run.pack, run.variant);
        } else {
            const Json cards = S::_asset_cards(relevant, run.asset_version);
            system_prompt = S::_system_prompt(run.runtime_rules, run.duration, actual);
            user_prompt = S::_unit_user_prompt(run.ctx->name, *run.script, run.previous_context,
                                               run.following_context, *run.dossier, cards, *run.plan, item,
                                               run.duration, run.pack, run.asset_version, run.variant);
        }
        std::optional<std::vector<fs::path>> images;
        if (!optimise && run.duration == 30) {
            std::vector<fs::path> paths =
                uploadable_reference_images(*run.ctx, S::_reference_image_paths(*run.ctx, relevant));
            if (!paths.empty()) {
                user_prompt += "\n\n";
                user_prompt += REFERENCE_IMAGE_NOTE;
                images = std::move(paths);
            }
        }
        Json raw = run.request(*client, system_prompt, user_prompt,
                               optimise ? "UNIT_OPTIMIZATION_PATCH" : "UNIT_GENERATION", unit_index,
                               std::move(images));
        answer = optimise ? S::_apply_unit_optimization_patch(*previous, raw, actual) : std::move(raw);
    }
    const Json& input = batch_answer ? *batch_answer : answer;

    Json unit;
    try {
        unit =
            S::_normalize_single_unit(input, *run.script, actual, item, run.duration, run.pack, run.variant);
    } catch (const ValueError& e) {
        if (batch_answer) {
            return generate_unit(run, item, nullptr);
        }
        if (!text::contains(e.what(), S::MISSING_IMAGE_MARKER)) {
            throw;
        }
        const std::string repair_prompt =
            fmt::format(
                "你刚才返回的{}"
                "秒分镜结构不完整。请只修复JSON结构并重新输出完整单元。要求segments数组每一个时间段"
                "都必须填写非空image（画面内容），即使画面没有变化也要明确描述当前画面；禁止空字符串、null"
                "或省略字段。",
                actual) +
            "\n原返回JSON：\n" + json_text::dumps(input, json_text::Profile::plain);
        Json repaired =
            run.request(*client, system_prompt, repair_prompt, "UNIT_STRUCTURE_REPAIR", unit_index);
        unit = S::_normalize_single_unit(repaired, *run.script, actual, item, run.duration, run.pack,
                                         run.variant);
    }
    if (optimise) {
        unit["optimization_targets"] = targets;
    }

    S::_ensure_local_unit_asset_closure(unit, *run.known, *run.dossier, *run.script, item, run.episode_index);
    S::_restore_missing_dialogue_locally(unit, *run.script, item);
    S::_restore_missing_narration_locally(unit, *run.script, item);
    if (run.strict) {
        S::_validate_segment_beat_bindings(unit, *run.script, item);
        S::_validate_unit_scene_bindings_step7(unit, *run.script, item);
    }
    S::_validate_step7_unit_quality(unit);
    S::_fill_asset_prompts_from_dossier(unit, *run.dossier);

    Json sources = run.voice_sources;
    if (previous) {
        sources.push_back(*previous);
    }
    S::_bind_character_voice_locks(unit, sources, *run.known);
    S::_ensure_prompt_blocks(unit, sources, *run.known);

    Json result = std::move(unit);
    const std::optional<std::string>& force_asset = run.options->force_asset_id;
    if (force_asset && run.options->force_unit_index && *run.options->force_unit_index == unit_index &&
        previous) {
        const std::string state = run.options->force_asset_state_name.value_or("").empty()
                                      ? std::string(S::BASE_STATE_NAME)
                                      : *run.options->force_asset_state_name;
        const std::pair<std::string, std::string> key{*force_asset, state};
        const Json* fresh = nullptr;
        for (const auto& binding : member(result, "asset_bindings")) {
            if (binding.is_object() && S::_asset_state_key(binding) == key) {
                fresh = &binding;
                break;
            }
        }
        if (fresh) {
            Json kept = *previous;
            if (kept.contains("asset_bindings") && kept["asset_bindings"].is_array()) {
                for (auto& binding : kept["asset_bindings"]) {
                    if (binding.is_object() && S::_asset_state_key(binding) == key) {
                        binding = *fresh;
                    }
                }
            }
            S::_ensure_prompt_blocks(kept, sources, *run.known);
            result = std::move(kept);
        }
    }
    if (run.options->unit_ready_callback) {
        run.options->unit_ready_callback(Json(result));
    }
    return result;
}

// One item generated on its own; its failure is recorded and the others go on.
void generate_singly(const EpisodeRun& run, const Json& item, BatchResult& out) {
    try {
        out.units.push_back(generate_unit(run, item, nullptr));
    } catch (...) {
        out.failures.push_back({index_of(item, "unit_index"), error_text(std::current_exception())});
    }
}

// One to three consecutive short units in one request; whatever the answer cannot give is asked for
// singly.
BatchResult generate_batch(const EpisodeRun& run, const std::vector<const Json*>& items) {
    BatchResult out;
    if (items.size() == 1) {
        generate_singly(run, *items.front(), out);
        return out;
    }
    const long long first = index_of(*items.front(), "unit_index");
    const long long last = index_of(*items.back(), "unit_index");
    storyboard::TextClientSetup setup = run.client_setup(S::_fast_10s_batch_schema(Json(items.size())));
    setup.options.max_completion_tokens = run.lens() ? 7500 : 6500;
    setup.options.status_callback =
        run.prefixed_status(fmt::format("第{}集｜第{}–{}个分镜｜", run.episode_index, first, last));

    // Each asset once (by id, by type and name when it has none), in item order; at most 24 cards.
    Json assets = Json::array();
    std::set<std::string> seen;
    for (const Json* item : items) {
        for (const auto& asset :
             S::_relevant_asset_index(*run.known, *run.script, *item, false, Json(run.duration))) {
            const std::string id = readable_text(member(asset, "asset_id"));
            const std::string key = id.empty() ? "\x1f" + readable_text(member(asset, "asset_type")) +
                                                     "\x1f" + readable_text(member(asset, "name"))
                                               : id;
            if (seen.insert(key).second) {
                assets.push_back(asset);
            }
        }
    }
    if (assets.size() > 24) {
        assets.erase(assets.begin() + 24, assets.end());
    }
    const Json cards = S::_asset_cards(assets, run.asset_version);

    Json indices = Json::array();
    Json plan_items = Json::array();
    for (const Json* item : items) {
        indices.push_back(index_of(*item, "unit_index"));
        plan_items.push_back(*item);
    }
    const std::string system_prompt =
        S::_system_prompt(run.runtime_rules, run.duration, run.duration) + "\n" +
        fmt::format("【批量硬规则】本次必须输出{}个units，每个都是独立{}秒单元，unit_index依次为{}"
                    "。批量只为减少网络往返，"
                    "绝对不能合并时长、合并核心事件或跨单元重演。资产只返回简短身份和状态字段，禁止重复完整生"
                    "图提示词。",
                    items.size(), run.duration, json_text::dumps(indices, json_text::Profile::plain));
    const std::string user_prompt = S::_unit_batch_user_prompt(
        run.ctx->name, *run.script, run.previous_context, run.following_context, *run.dossier, cards,
        *run.plan, plan_items, run.pack, run.duration, run.variant);

    Json answer;
    try {
        std::unique_ptr<TextModelClient> client = run.service->_make_text_client(setup);
        answer = run.request(*client, system_prompt, user_prompt, "UNIT_BATCH_GENERATION", first);
    } catch (...) {
        for (const Json* item : items) {
            generate_singly(run, *item, out);
        }
        return out;
    }

    const Json unwrapped = S::_unwrap_result(answer);
    const Json* listed = S::_first_present(unwrapped, S::UNIT_LIST_KEYS());
    const Json& returned = listed && listed->is_array() ? *listed : NONE;
    std::map<long long, const Json*> by_index;
    if (returned.is_array()) {
        for (const auto& unit : returned) {
            if (auto index = answer_unit_index(unit); index && !by_index.count(*index)) {
                by_index[*index] = &unit;
            }
        }
    }
    const Json title = member(*run.script, "title");
    for (std::size_t position = 0; position < items.size(); ++position) {
        const Json& item = *items[position];
        const Json* unit = nullptr;
        if (auto found = by_index.find(index_of(item, "unit_index")); found != by_index.end()) {
            unit = found->second;
        } else if (returned.is_array() && position < returned.size()) {
            unit = &returned[position];
        }
        if (!unit || !unit->is_object()) {
            generate_singly(run, item, out);
            continue;
        }
        // Characters are bound locally from the script, never from a batch answer.
        Json copy = *unit;
        if (copy.contains("asset_bindings") && copy["asset_bindings"].is_array()) {
            Json kept = Json::array();
            for (const auto& binding : copy["asset_bindings"]) {
                if (!binding.is_object() ||
                    S::_normalize_asset_type(member(binding, "asset_type")) != "CHARACTER") {
                    kept.push_back(binding);
                }
            }
            copy["asset_bindings"] = std::move(kept);
        }
        const Json wrapped = {{"episode_title", title}, {"units", Json::array({std::move(copy)})}};
        try {
            out.units.push_back(generate_unit(run, item, &wrapped));
        } catch (...) {
            generate_singly(run, item, out);
        }
    }
    return out;
}

Json sorted_by_unit_index(std::vector<Json> units) {
    std::stable_sort(units.begin(), units.end(), [](const Json& a, const Json& b) {
        return index_of(a, "unit_index") < index_of(b, "unit_index");
    });
    return Json(std::move(units));
}

} // namespace

Json StoryboardAssetService::_neighbor_context(const Json& scripts, long long episode_index) {
    const Json* found = storyboard::find_indexed(scripts, "episode_index", episode_index);
    if (!found) {
        return Json::object();
    }
    const Json& ledger = member(*found, "continuity_ledger");
    const std::string full = readable_text(member(*found, "full_script"));
    const std::size_t length = text::length(full);
    return Json{{"episode_index", member(*found, "episode_index")},
                {"title", member(*found, "title")},
                {"continuity_ledger", ledger.is_object() ? ledger : Json::object()},
                {"ending_excerpt", length > 500 ? text::substr(full, length - 500) : full}};
}

Json StoryboardAssetService::generate_episode(const ProjectContext& ctx, int episode_index,
                                              const StoryboardGenerateOptions& options) {
    const storyboard::ProgressCallback& progress = options.progress_callback;
    // ---- 1. the request itself ----
    const int duration = options.duration_seconds;
    if (duration != 10 && duration != 15 && duration != 30) {
        throw ValueError("当前只支持10秒、15秒或30秒分镜单元。");
    }
    std::string pack = text::trim(options.rule_pack_id);
    if (pack.empty()) {
        pack = RULE_PACK_ID;
    }
    if (std::find(SUPPORTED_RULE_PACK_IDS.begin(), SUPPORTED_RULE_PACK_IDS.end(), pack) ==
        SUPPORTED_RULE_PACK_IDS.end()) {
        throw ValueError("当前不支持所选分镜规则模式。");
    }
    const std::string variant = text::trim(options.prompt_variant);
    if (!variant.empty() && variant != PROMPT_VARIANT_H3_EN) {
        throw ValueError("当前不支持所选分镜词语言。");
    }
    if (variant == PROMPT_VARIANT_H3_EN && (duration != 15 || pack != LENS_ENHANCED_RULE_PACK_ID)) {
        throw ValueError("H3英文分镜词目前只支持15秒镜头语言强化。");
    }
    if (pack == NARRATIVE_30S_RULE_PACK_ID && duration != 30) {
        throw ValueError("30秒叙事分镜必须使用30秒单元。");
    }
    if (options.optimize_duration_seconds) {
        if (!options.optimize_unit || !options.force_unit_index) {
            throw ValueError("调整单元时长只能用于用户主动选择的AI智能优化。");
        }
        if (*options.optimize_duration_seconds < 1 || *options.optimize_duration_seconds > duration) {
            throw ValueError("优化后的单元时长不能超过用户选择的叙事规则上限。");
        }
    }

    // ---- 2. asset rules ----
    std::string asset_version = text::trim(
        _as_text(_member(rule_pack_service().get_pack(std::string(ASSET_RULE_PACK_ID), ctx), "version")));
    if (asset_version.empty()) {
        asset_version = "unknown";
    }
    const bool strict = pack == NARRATIVE_30S_RULE_PACK_ID;

    // ---- 3. script ----
    const DossierLayerSnapshot adaptation = _approved_adaptation(ctx);
    const Json& scripts = adaptation.content.at("episodes");
    const Json* found_script = storyboard::find_indexed(scripts, "episode_index", episode_index);
    if (!found_script) {
        throw ValueError("找不到需要生成的分集剧本。");
    }
    const Json script = *found_script;

    // ---- 4. style ----
    const std::string style = text::trim(options.visual_style_override);
    if (text::length(style) > VisualStylePreferenceService::MAX_STYLE_LENGTH) {
        throw ValueError(
            fmt::format("自定义视觉风格不能超过{}个字符。", VisualStylePreferenceService::MAX_STYLE_LENGTH));
    }
    const std::string style_mode =
        style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM;
    const std::string signature = VisualStylePreferenceService::signature(style_mode, style);

    // ---- 5. the saved episode ----
    // The run builds on this revision; its save goes into the workspace as it is by then.
    const SavedWorkspace read = _saved_workspace(ctx);
    const std::optional<Json>& current = read.document;
    std::optional<Json> saved;
    // The finished units of the episode as stored, whether or not the run builds on it: a failed run
    // keeps them all unless each has a new unit to take its place.
    std::set<long long> stored_indices;
    if (const Json* found =
            current ? storyboard::find_indexed(_member(*current, "episodes"), "episode_index", episode_index)
                    : nullptr) {
        saved = *found;
        for (const auto& unit : _member(*found, "units")) {
            if (unit.is_object() && !py::is_falsy(_member(_member(unit, "checks"), "unit_structure_valid"))) {
                stored_indices.insert(index_of(unit, "unit_index"));
            }
        }
    }
    if (saved) {
        std::string saved_pack = _as_text(_member(*saved, "rule_pack_id"));
        if (saved_pack.empty()) {
            saved_pack = RULE_PACK_ID;
        }
        if (options.force_unit_index && saved_pack != pack) {
            throw ValueError("局部重新生成必须沿用本集原有的分镜规则模式。");
        }
        const std::string saved_signature = _as_text(_member(*saved, "visual_style_signature"));
        const bool style_changed = style_mode == VisualStylePreferenceService::CUSTOM
                                       ? saved_signature != signature
                                       : !saved_signature.empty() && saved_signature != signature;
        if (saved_pack != pack || style_changed) {
            saved.reset();
        }
    }

    // ---- 6. visual dossier ----
    storyboard::VisualDossierOptions dossier_options;
    dossier_options.current = current ? &*current : nullptr;
    dossier_options.progress_callback = progress;
    dossier_options.status_callback = options.status_callback;
    dossier_options.visual_style_override = style;
    dossier_options.force_rebuild = options.force_rebuild_visual_dossier;
    dossier_options.current_revision_id = read.revision_id;
    std::string base_revision_id;
    dossier_options.built_on_revision_id = &base_revision_id;
    std::string dossier_run_id;
    dossier_options.run_id = &dossier_run_id;
    Json workspace;
    Json dossier;
    std::tie(workspace, dossier) = _ensure_visual_world_dossier(
        ctx, adaptation, options.api_key, options.provider, options.model, dossier_options);
    if (options.force_rebuild_visual_dossier) {
        saved.reset();
    }
    // A rebuilt dossier is stored before the episode is made, over the user's asset prompts, sculpted
    // faces and library pictures: a run that then stores nothing of its own puts them back.
    bool stored_own = false;
    const bool replaced_dossier =
        options.force_rebuild_visual_dossier && current && base_revision_id != read.revision_id;
    const Json rebuilt = replaced_dossier ? workspace : Json();
    const auto put_back_dossier = [&] {
        _save_on_newest(ctx, [&](const SavedWorkspace* newest) {
            if (newest && !newest->document) {
                return;
            }
            Json restored = newest ? *newest->document : rebuilt;
            std::set<std::string> keys;
            for (const Json* document : {&*current, &rebuilt}) {
                for (auto it = document->begin(); it != document->end(); ++it) {
                    keys.insert(it.key());
                }
            }
            bool changed = false;
            for (const auto& key : keys) {
                if (key == "episodes" || _member(restored, key) != _member(rebuilt, key)) {
                    // What was saved since the dossier was rebuilt stays.
                    continue;
                }
                if (current->contains(key)) {
                    changed = changed || restored[key] != current->at(key);
                    restored[key] = current->at(key);
                } else {
                    changed = changed || restored.erase(key) > 0;
                }
            }
            if (changed) {
                _save_workspace(ctx, std::move(restored), "视觉档案重建未完成，恢复原有视觉档案与资产库",
                                std::vector<std::string>{adaptation.revision_id},
                                newest ? newest->revision_id : base_revision_id);
            }
        });
        // The rebuild's run stays in the ledger, as failed: what it stored is no longer the dossier.
        core_orchestrator().withdraw(
            ctx, dossier_run_id,
            Json{{"error", "本集没有制作完成，重建的视觉档案没有保留，已恢复原有视觉档案与资产库。"},
                 {"withdrawn_revision_id", base_revision_id},
                 {"provider", options.provider},
                 {"model", options.model}});
    };
    struct PutBackOnFailure {
        std::function<void()> put_back;
        ~PutBackOnFailure() {
            try {
                put_back();
            } catch (...) {
                // The caller needs the run's own failure, not the failure to put the dossier back.
            }
        }
    } dossier_guard{[&] {
        if (replaced_dossier && !stored_own) {
            put_back_dossier();
        }
    }};
    // The workspace-wide members of the revision the run builds on (a dossier saved just now, else the
    // one read), against which its own changes of them are told when its save is rebased.
    Json base_members = Json::object();
    const Json& base_document = base_revision_id == read.revision_id && current ? *current : workspace;
    if (base_document.is_object()) {
        for (auto it = base_document.begin(); it != base_document.end(); ++it) {
            if (it.key() != "episodes") {
                base_members[it.key()] = it.value();
            }
        }
    }
    std::tie(workspace, dossier) = _ensure_character_dossier_split(ctx, workspace, dossier);

    // ---- 7. strict mode keeps only episodes of the same asset rules ----
    if (saved && strict &&
        (_as_text(_member(*saved, "asset_rule_pack_id")) != ASSET_RULE_PACK_ID ||
         _as_text(_member(*saved, "asset_rule_pack_version")) != asset_version)) {
        saved.reset();
    }

    // ---- 8. known assets ----
    Json known = options.force_rebuild_visual_dossier ? Json::array() : _existing_asset_index(workspace);
    if (!known.is_array()) {
        known = Json::array();
    }
    {
        std::set<std::pair<std::string, std::string>> present;
        for (const auto& entry : known) {
            present.insert(_asset_state_key(entry));
        }
        for (const auto& card : _temporary_location_index(dossier)) {
            if (present.insert(_asset_state_key(card)).second) {
                known.push_back(card);
            }
        }
    }

    // ---- 9, 10. neighbours and unit bounds ----
    EpisodeRun run;
    run.service = this;
    run.ctx = &ctx;
    run.options = &options;
    run.episode_index = episode_index;
    run.duration = duration;
    run.pack = pack;
    run.variant = variant;
    run.strict = strict;
    run.asset_version = asset_version;
    run.script = &script;
    run.dossier = &dossier;
    run.known = &known;
    run.previous_context = _neighbor_context(scripts, episode_index - 1);
    run.following_context = _neighbor_context(scripts, episode_index + 1);

    double estimated = py::read_float(_member(script, "estimated_duration_seconds")).value_or(0.0);
    if (!std::isfinite(estimated) || estimated == 0.0) {
        estimated = 60.0;
    }
    const long long requested =
        std::max<long long>(1, static_cast<long long>(std::ceil(estimated / duration)));
    const long long minimum_units = std::max<long long>(1, requested - 2);
    const long long maximum_units = std::min<long long>(30, requested + 3);

    // ---- 11. the core run ----
    _report(progress, 5, "正在核对定稿剧本、视觉档案和跨集状态……");
    const Json payload = {{"episode_index", episode_index},
                          {"duration_seconds", duration},
                          {"requested_units", requested},
                          {"mode", "SHOT_FIRST_ASSET_BINDING"},
                          {"rule_pack_id", pack},
                          {"asset_rule_pack_id", ASSET_RULE_PACK_ID},
                          {"asset_rule_pack_version", asset_version}};
    const PreparedCoreRun prepared = core_orchestrator().prepare(
        ctx, core::STORYBOARD, fmt::format("生成第{}集的{}秒分镜与对应资产", episode_index, duration),
        payload, std::nullopt, pack);
    core_orchestrator().mark_running(ctx, prepared.run_id);

    std::optional<Json> raw_plan_response;
    Json episode;
    try {
        // ---- 12, 13. coverage plan ----
        // The planner client is made only when the plan is asked of the model.
        auto ask_plan = [&]() {
            storyboard::TextClientSetup setup = run.client_setup(PLAN_SCHEMA());
            setup.options.status_callback = options.status_callback;
            std::unique_ptr<TextModelClient> planner = _make_text_client(setup);
            raw_plan_response = StoryboardRequestTelemetry::generate(
                ctx, *planner, _coverage_system_prompt(duration),
                _coverage_user_prompt(ctx.name, script, run.previous_context, run.following_context, duration,
                                      requested),
                StoryboardRequestOptions{.stage = "COVERAGE_PLAN",
                                         .episode_index = episode_index,
                                         .provider = options.provider,
                                         .model = options.model});
            return *raw_plan_response;
        };
        auto local_plan = [&]() {
            return _normalize_coverage_plan(_local_coverage_result(script, duration), script, duration,
                                            minimum_units, maximum_units);
        };
        const std::vector<long long> schedule =
            _unit_duration_schedule(_script_target_duration(script), duration);
        Json plan;
        const Json* saved_plan = saved ? &_member(*saved, "coverage_plan") : nullptr;
        const bool reuse =
            saved_plan && saved_plan->is_object() &&
            _as_text(_member(*saved, "script_revision_id")) ==
                _as_text(_member(script, "script_revision_id")) &&
            _member(*saved_plan, "coverage_items").is_array() &&
            (schedule.empty() || _member(*saved_plan, "coverage_items").size() == schedule.size()) &&
            (!strict ||
             _as_text(_member(*saved_plan, "beat_ledger_version")) == COVERAGE_BEAT_LEDGER_VERSION);
        if (reuse) {
            plan = *saved_plan;
            _report(progress, 12, std::string(PLAN_REUSED_PROGRESS));
        } else if (pack != NARRATIVE_30S_RULE_PACK_ID && run.short_units()) {
            _report(progress, 12, std::string(PLAN_LOCAL_PROGRESS));
            try {
                plan = local_plan();
                plan["planning_mode"] = LOCAL_PLANNING_MODE;
            } catch (const ValueError&) {
                _report(progress, 14, std::string(PLAN_LEGACY_PROGRESS));
                plan = _normalize_coverage_plan(ask_plan(), script, duration, minimum_units, maximum_units);
                plan["planning_mode"] = LEGACY_PLANNING_MODE;
            }
        } else {
            _report(progress, 12, std::string(PLAN_MODEL_PROGRESS));
            const Json answer = ask_plan();
            try {
                plan = _normalize_coverage_plan(answer, script, duration, minimum_units, maximum_units);
            } catch (const ValueError& e) {
                if (!_is_unit_count_rejection(e.what())) {
                    throw;
                }
                _report(progress, 15, std::string(PLAN_LOCAL_REPAIR_PROGRESS));
                plan = local_plan();
            }
        }
        if (!plan.contains("coverage_items") || !plan["coverage_items"].is_array()) {
            plan["coverage_items"] = Json::array();
        }
        Json& items = plan["coverage_items"];

        // ---- 14. durations ----
        for (std::size_t i = 0; i < schedule.size() && i < items.size(); ++i) {
            if (items[i].is_object()) {
                items[i]["duration_seconds"] = schedule[i];
                items[i]["rule_duration_seconds"] = duration;
            }
        }
        if (options.optimize_duration_seconds) {
            // Applied whatever the schedule: an ignored duration would be a failure reported as success.
            Json* target = storyboard::find_indexed(items, "unit_index", *options.force_unit_index);
            if (!target) {
                throw ValueError("找不到需要调整时长的分镜单元。");
            }
            (*target)["duration_seconds"] = *options.optimize_duration_seconds;
        }
        run.plan = &plan;
        auto item_for = [&](long long unit_index) -> const Json* {
            return storyboard::find_indexed(std::as_const(items), "unit_index", unit_index);
        };

        // ---- 15. units kept from the saved episode ----
        const Json saved_units =
            saved && _member(*saved, "units").is_array() ? _member(*saved, "units") : Json::array();
        run.saved_units = saved ? &saved_units : nullptr;
        std::set<std::string> ledger_beats;
        if (strict) {
            for (const auto& row : _script_beat_ledger(script)) {
                ledger_beats.insert(_as_text(_member(row, "beat_id")));
            }
        }
        std::vector<Json> kept;
        for (const auto& unit : saved_units) {
            if (!unit.is_object() || py::is_falsy(_member(_member(unit, "checks"), "unit_structure_valid"))) {
                continue;
            }
            const long long unit_index = index_of(unit, "unit_index");
            if (options.force_unit_index && *options.force_unit_index == unit_index) {
                continue;
            }
            const Json* item = item_for(unit_index);
            if (!item) {
                continue;
            }
            const double planned = py::read_float(_member(*item, "duration_seconds")).value_or(duration);
            const double made = py::read_float(_member(unit, "duration_seconds")).value_or(duration);
            if (planned != made) {
                continue;
            }
            if (strict) {
                bool beats_ok = true;
                for (const auto& segment : _member(unit, "segments")) {
                    const auto ids = _normalize_source_beat_ids(_member(segment, "source_beat_ids"));
                    beats_ok = beats_ok && std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
                                   return ledger_beats.count(id) > 0;
                               });
                }
                if (!beats_ok) {
                    continue;
                }
            }
            kept.push_back(unit);
        }
        if (strict) {
            for (auto& unit : kept) {
                const long long unit_index = index_of(unit, "unit_index");
                const Json* item = item_for(unit_index);
                if (!item) {
                    throw ValueError(
                        fmt::format("第{}集第{}个分镜缺少对应的剧本覆盖项，系统不会复用无法追溯的旧分镜。",
                                    episode_index, unit_index));
                }
                _sanitize_unlicensed_fact_text(unit, script, *item);
                _ensure_local_unit_asset_closure(unit, known, dossier, script, *item, episode_index);
                _fill_asset_prompts_from_dossier(unit, dossier);
            }
        }

        // ---- 16. pending units and the rules for the model ----
        std::set<long long> kept_indices;
        for (const auto& unit : kept) {
            kept_indices.insert(index_of(unit, "unit_index"));
        }
        std::vector<const Json*> pending;
        for (const auto& item : items) {
            if (item.is_object() && !kept_indices.count(index_of(item, "unit_index"))) {
                pending.push_back(&item);
            }
        }
        run.runtime_rules =
            _runtime_rules_for_unit(_compile_model_rules(prepared.instructions), pack, duration, variant);
        // The earlier episodes' units: the voice sources of every pass below.
        const Json earlier_units = _workspace_voice_lock_sources(workspace, episode_index);
        run.voice_sources = earlier_units;
        for (const auto& unit : kept) {
            run.voice_sources.push_back(unit);
        }

        // ---- 17. generation ----
        std::vector<Json> fresh;
        std::vector<UnitFailure> failures;
        const std::size_t total = items.size();
        std::size_t completed = kept.size();
        auto report_done = [&](const std::string& text) {
            const double percent = total == 0 ? 20.0 : 20.0 + 42.0 * static_cast<double>(completed) / total;
            _report(progress, std::nearbyint(percent), text);
        };
        auto pooled_text = [&] {
            return fmt::format("已完成{}/{}个分镜单元，正在检查三核联动结果……", completed, total);
        };
        const bool batched =
            run.short_units() && !options.optimize_unit && !options.force_unit_index && pending.size() > 1;
        if (pending.empty()) {
            // Nothing to ask: the saved units are re-assembled.
        } else if (batched) {
            std::vector<std::vector<const Json*>> batches;
            for (std::size_t i = 0; i < pending.size(); i += 3) {
                batches.emplace_back(pending.begin() + i, pending.begin() + std::min(pending.size(), i + 3));
            }
            CompletionPool<std::vector<const Json*>, BatchResult> pool(
                batches, static_cast<int>(batches.size()),
                [&run](const std::vector<const Json*>& batch) { return generate_batch(run, batch); },
                "storyboard-unit");
            for (std::size_t n = 0; n < pool.total(); ++n) {
                auto outcome = pool.next();
                if (outcome.ok()) {
                    completed += outcome.value->units.size();
                    for (auto& unit : outcome.value->units) {
                        fresh.push_back(std::move(unit));
                    }
                    for (auto& failure : outcome.value->failures) {
                        failures.push_back(std::move(failure));
                    }
                } else {
                    failures.push_back({index_of(*batches[outcome.position].front(), "unit_index"),
                                        error_text(outcome.error)});
                }
                report_done(pooled_text());
            }
        } else if (pending.size() == 1) {
            try {
                fresh.push_back(generate_unit(run, *pending.front(), nullptr));
                ++completed;
            } catch (...) {
                failures.push_back(
                    {index_of(*pending.front(), "unit_index"), error_text(std::current_exception())});
            }
            report_done(
                fmt::format("正在生成第{}/{}个{}秒分镜，并联动判断专属资产……", completed, total, duration));
        } else {
            CompletionPool<const Json*, Json> pool(
                pending, static_cast<int>(pending.size()),
                [&run](const Json* const& item) { return generate_unit(run, *item, nullptr); },
                "storyboard-unit");
            for (std::size_t n = 0; n < pool.total(); ++n) {
                auto outcome = pool.next();
                if (outcome.ok()) {
                    ++completed;
                    fresh.push_back(std::move(*outcome.value));
                } else {
                    failures.push_back(
                        {index_of(*pending[outcome.position], "unit_index"), error_text(outcome.error)});
                }
                report_done(pooled_text());
            }
        }
        std::stable_sort(failures.begin(), failures.end(), [](const UnitFailure& a, const UnitFailure& b) {
            return a.unit_index < b.unit_index;
        });

        // A forced unit whose new version failed keeps its saved version: a failed retry never deletes it.
        std::set<long long> kept_after_failure;
        if (options.force_unit_index) {
            const long long forced = *options.force_unit_index;
            const bool forced_failed =
                std::any_of(failures.begin(), failures.end(),
                            [&](const UnitFailure& f) { return f.unit_index == forced; });
            if (const Json* previous = run.saved_unit(forced); forced_failed && previous) {
                kept.push_back(*previous);
                kept_after_failure.insert(forced);
            }
        }
        // Only a failure that leaves its unit missing makes the episode partial.
        const bool units_missing = std::any_of(failures.begin(), failures.end(), [&](const UnitFailure& f) {
            return !kept_after_failure.count(f.unit_index);
        });
        if (!failures.empty() && !units_missing && fresh.empty()) {
            // The one unit asked for failed and nothing else was made: the saved episode stays exactly as it
            // was (units, status, approval), so that it can still be confirmed.
            throw RuntimeError(
                fmt::format("第{}个分镜这次没有更新成功，原来的分镜和本集状态保持不变。原因：{}",
                            failures.front().unit_index, failures.front().message));
        }

        // ---- 18. local pass over all units ----
        std::vector<Json> all = kept;
        for (auto& unit : fresh) {
            all.push_back(std::move(unit));
        }
        Json units = _enforce_adjacent_device_continuity(sorted_by_unit_index(std::move(all)), dossier);
        _expand_master_assets(units, dossier);
        std::string regenerate_key;
        if (options.force_asset_id) {
            const std::string state = options.force_asset_state_name.value_or("").empty()
                                          ? std::string(BASE_STATE_NAME)
                                          : *options.force_asset_state_name;
            regenerate_key = *options.force_asset_id + "|" + state;
        }
        _harmonize_assets(units, known, regenerate_key);
        Json voice_sources = earlier_units;
        for (auto& unit : units) {
            const Json* item = item_for(index_of(unit, "unit_index"));
            const Json& plan_item = item ? *item : NONE;
            unit["rule_pack_id"] = pack;
            unit["prompt_variant"] = variant;
            _ensure_cross_scene_continuity_prop_bindings(unit, script, item ? *item : Json::object());
            _ensure_visible_asset_references(unit, dossier);
            _sanitize_unit_audio_and_scene_links(unit, script);
            _bind_character_voice_locks(unit, voice_sources, known);
            voice_sources.push_back(unit);
            _annotate_narrative_density(unit);
            _annotate_unit_quality_advisories(unit, item ? script : NONE, plan_item);
            _refresh_unit_checks(unit);
        }

        // ---- 19. assembly ----
        storyboard::EpisodeBuildOptions build;
        build.partial = units_missing;
        build.rule_pack_id = prepared.rule_pack_id;
        build.rule_pack_version = prepared.rule_pack_version;
        build.duration_seconds = duration;
        build.asset_rule_pack_id = ASSET_RULE_PACK_ID;
        build.asset_rule_pack_version = asset_version;
        build.visual_style_mode = style_mode;
        build.visual_style_signature = signature;
        episode = _build_episode(script, plan, units, build);
        episode["prompt_variant"] = variant;
        const std::string style_text = _asset_style_text(dossier);
        const std::string camera_style = _project_camera_style(&ctx);
        Json earlier = earlier_units;
        for (auto& unit : episode["units"]) {
            unit["visual_style_text"] = style_text;
            unit["camera_style_text"] = camera_style;
            _bind_character_voice_locks(unit, earlier, known);
            _ensure_prompt_blocks(unit, earlier, known);
            earlier.push_back(unit);
        }
        const std::size_t unit_count = episode["units"].size();
        // The episode goes into the workspace as it is when it is saved: the one the run read, or, when
        // another save landed during the run, the newest with the run's own workspace-wide changes.
        auto merged_into = [&](const SavedWorkspace* newest) {
            if (!newest) {
                return std::make_pair(_merge_workspace(workspace, adaptation, episode, prepared.rule_pack_id,
                                                       prepared.rule_pack_version, duration),
                                      base_revision_id);
            }
            if (!newest->document ||
                _as_text(_member(*newest->document, "adaptation_revision_id")) != adaptation.revision_id) {
                throw RuntimeError("本集生成期间剧本已重新确认，分镜工作区已随之更换，本次结果没有保存，"
                                   "请重新生成本集。");
            }
            return std::make_pair(
                _merge_workspace(_rebase_workspace(base_members, workspace, *newest->document), adaptation,
                                 episode, prepared.rule_pack_id, prepared.rule_pack_version, duration),
                newest->revision_id);
        };

        // ---- 20. partial save ----
        if (!failures.empty()) {
            // A run that remakes the episode (another style or mode, a rebuilt dossier, a new plan) saves
            // a part only when it replaces every stored unit: otherwise the stored episode, with its
            // prompt edits and bindings, stays exactly as it was.
            std::set<long long> made;
            for (const auto& unit : episode["units"]) {
                made.insert(index_of(unit, "unit_index"));
            }
            const std::size_t dropped =
                static_cast<std::size_t>(std::count_if(stored_indices.begin(), stored_indices.end(),
                                                       [&](long long index) { return !made.count(index); }));
            if (dropped > 0) {
                throw RuntimeError(fmt::format(
                    "第{}个分镜暂未生成成功。本集原有的{}个分镜单元保持不变，这次新生成的单元没有替换它们；"
                    "再次点击会重新制作本集。原因：{}",
                    failures.front().unit_index, stored_indices.size(), failures.front().message));
            }
            _save_on_newest(ctx, [&](const SavedWorkspace* newest) {
                auto [merged, base] = merged_into(newest);
                _save_workspace(
                    ctx, std::move(merged),
                    fmt::format("保存第{}集已完成的{}/{}个分镜单元", episode_index, unit_count, total),
                    std::vector<std::string>{adaptation.revision_id}, base);
            });
            stored_own = true;
            throw RuntimeError(fmt::format(
                "第{}个分镜暂未生成成功。已完成的{}个单元已经保存，再次点击会从失败位置继续。原因：{}",
                failures.front().unit_index, unit_count, failures.front().message));
        }

        // ---- 21. success ----
        _report(progress, 63, "正在核对剧情覆盖、连续性和资产准备状态……");
        _save_on_newest(ctx, [&](const SavedWorkspace* newest) {
            auto [merged, base] = merged_into(newest);
            CoreResult result;
            result.status = "COMPLETED";
            result.output = std::move(merged);
            result.publish_layer = ::zorvan::dossier::PRODUCTION;
            result.activate_revision = true;
            result.change_summary =
                fmt::format("生成第{}集{}个{}秒分镜并建立逐镜资产清单", episode_index, unit_count, duration);
            result.base_revision_id = std::move(base);
            core_orchestrator().finish(ctx, prepared.run_id, result);
        });
        stored_own = true;
    } catch (...) {
        // ---- 23. failure guard ----
        std::exception_ptr failure = std::current_exception();
        CoreResult failed;
        failed.status = "FAILED";
        failed.severity = "RED";
        failed.output = Json{{"error", error_text(failure)}};
        if (raw_plan_response) {
            failed.output["raw_plan_response"] = *raw_plan_response;
        }
        try {
            core_orchestrator().finish(ctx, prepared.run_id, failed);
        } catch (...) {
            // The caller needs the run's own failure, not the failure to record it.
        }
        std::rethrow_exception(failure);
    }

    // ---- 22. after the guard ----
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                    std::string(project_status::STORYBOARD_ASSET_READY), ctx.project_id);
    });
    const Json& assets = _member(episode, "asset_progress");
    const long long bound = py::read_int(_member(assets, "bound")).value_or(0);
    const long long required = py::read_int(_member(assets, "required")).value_or(0);
    _report(progress, required > 0 ? 65 : 100,
            fmt::format("本集{}个分镜已生成；进入资产准备阶段，已绑定{}/{}。", episode["units"].size(), bound,
                        required));
    return episode;
}

} // namespace zorvan
