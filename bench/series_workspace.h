// The step-7 workspace of a whole series, made once by the real engine and told as every episode: the
// benchmarks of the engine's edits and of the step-7 page measure on the same project.
#pragma once

#include "services/storyboard/storyboard_asset_service.h"

#include "core/ids.h"
#include "core/json.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/planning/adaptation_analysis_service.h"
#include "services/planning/adaptation_blueprint_service.h"
#include "services/planning/adaptation_plan_service.h"
#include "services/planning/requirement_service.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/source/license_service.h"
#include "services/source/source_service.h"
#include "services/source/story_context_service.h"
#include "support/storyboard_scripted_model.h"
#include "support/test_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::series_bench {

using S = StoryboardAssetService;

// The fixture's approved script with its three scenes told `repeats` times (8 beats each time), renumbered
// and rendered again, at that target duration.
inline Json long_script(int repeats, long long target_seconds, long long episode_index) {
    const Json base = test::storyboard_script();
    Json scenes = Json::array();
    std::string full = fmt::format("第{}集：旧钥匙\n", episode_index);
    for (int r = 0; r < repeats; ++r) {
        for (const auto& scene : base["scenes"]) {
            Json copy = scene;
            copy["scene_no"] = static_cast<long long>(scenes.size()) + 1;
            const std::string time = copy["time"].get<std::string>();
            full += fmt::format("场景{}：{}{}\n", copy["scene_no"].get<long long>(),
                                copy["location"].get<std::string>(), time.empty() ? "" : "（" + time + "）");
            for (const auto& beat : copy["beats"]) {
                const std::string type = beat["type"].get<std::string>();
                const std::string content = beat["content"].get<std::string>();
                if (type == "DIALOGUE") {
                    full += "对白｜" + beat["speaker"].get<std::string>() + "：" + content + "\n";
                } else {
                    full += (type == "NARRATION" ? "旁白：" : "动作：") + content + "\n";
                }
            }
            scenes.push_back(std::move(copy));
        }
    }
    Json script = base;
    script["episode_index"] = episode_index;
    script["script_revision_id"] = fmt::format("REV_BENCH{:03d}", episode_index);
    script["estimated_duration_seconds"] = target_seconds;
    script["scenes"] = std::move(scenes);
    script["full_script"] = full.substr(0, full.size() - 1);
    return script;
}

// A project with approved scripts and the fixture's visual dossier saved in its workspace. It lives in a
// temporary folder removed with it, or, given `folder`, is made inside that folder and kept.
struct Project {
    test::EnvGuard built_in_rules{RulePackService::ENV_NAME, std::nullopt};
    std::unique_ptr<test::TempDir> own_folder;
    std::filesystem::path folder; // the project's parent folder
    ProjectContext ctx;
    StoryDossierService dossiers;
    std::shared_ptr<test::ScriptedModel> model = std::make_shared<test::ScriptedModel>();
    std::map<long long, Json> scripts;

    explicit Project(const std::vector<Json>& episodes,
                     const std::optional<std::filesystem::path>& in_folder = std::nullopt,
                     const std::string& name = "旧钥匙") {
        if (in_folder) {
            folder = *in_folder;
            std::filesystem::create_directories(folder);
        } else {
            own_folder = std::make_unique<test::TempDir>();
            folder = own_folder->path();
        }
        ctx = ProjectService().create_project(folder, name);
        dossiers.create_revision(ctx, "ORIGINAL", {{"record_type", "ORIGINAL_FACTS"}}, "原著", {}, true);
        Json list = Json::array();
        for (const auto& script : episodes) {
            scripts[script["episode_index"].get<long long>()] = script;
            list.push_back(script);
        }
        dossiers.create_revision(ctx, "ADAPTATION",
                                 {{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", list}},
                                 "确认完整漫剧剧本", {}, true);
        store(
            test::storyboard_dossier_workspace(dossiers.get_active_snapshot(ctx)["ADAPTATION"]->revision_id));
    }
    void store(const Json& workspace) {
        dossiers.create_revision(ctx, "PRODUCTION", workspace, "基准工作区", {}, true);
    }
    S engine() const { return S(test::scripted_client_factory(model)); }
    const Json& script_of(const test::ModelRequest& request) const {
        auto found = scripts.find(request.episode);
        return found == scripts.end() ? scripts.begin()->second : found->second;
    }
    static StoryboardGenerateOptions options(int duration) {
        StoryboardGenerateOptions o;
        o.api_key = "sk-bench";
        o.model = "qwen-plus";
        o.provider = "bailian";
        o.duration_seconds = duration;
        o.rule_pack_id = duration == 30 ? "doubao_storyboard_30s" : "doubao_storyboard_10s";
        return o;
    }
};

constexpr std::size_t UNITS = 12;
constexpr std::size_t BINDINGS = 6;
constexpr int DEFAULT_SHOWN_EPISODE = 20;

// What make_workspace makes. The defaults are the engine benchmark's series.
struct SeriesOptions {
    int episodes = 40;
    // Must be approvable, and its first unit must hold a prop that needs an image (the skip edit's).
    int shown_episode = DEFAULT_SHOWN_EPISODE;
    // Episodes whose props keep waiting for their picture instead of being skipped (not approvable).
    std::set<int> props_awaiting;
    // Where the project is made and kept; none: a temporary folder.
    std::optional<std::filesystem::path> folder;
    std::string project_name = "旧钥匙";
};

// Episode 1 made by the engine (12 ten-second units over the fixture's dossier), each unit brought to six
// bindings (trimmed, or filled with props of the library), then told as every episode of the series; the
// props of each episode get ids of their own (as a series' props mostly belong to one episode), while
// characters and places are shared. Every binding that needs an image is skipped (but the props of the
// episodes in `props_awaiting`), so that any other episode can be approved.
struct Workspace {
    std::unique_ptr<Project> project;
    std::filesystem::path picture;
    std::string error;
    // A prop of the shown episode that the skip edit marks, and a counter that makes each edit differ.
    std::string episode_prop;
    std::string episode_prop_state;
    int next_edit = 0;
};

// Every "asset_id" in `value` (bindings and their depends_on) that names a prop gets the suffix.
inline void rename_props(Json& value, const std::set<std::string>& props, const std::string& suffix) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "asset_id" && it->is_string() && props.count(it->get<std::string>())) {
                *it = it->get<std::string>() + suffix;
            } else {
                rename_props(*it, props, suffix);
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            rename_props(item, props, suffix);
        }
    }
}

inline Workspace make_workspace(const SeriesOptions& options) {
    Workspace out;
    const int episode_count = options.episodes;
    std::vector<Json> scripts;
    for (int e = 1; e <= episode_count; ++e) {
        scripts.push_back(long_script(2, static_cast<long long>(UNITS) * 10, e));
    }
    out.project = std::make_unique<Project>(scripts, options.folder, options.project_name);
    Project& p = *out.project;
    p.model->respond = [&p](const test::ModelRequest& request) {
        return test::scripted_storyboard_answer(request, p.script_of(request), 10);
    };
    p.engine().generate_episode(p.ctx, 1, Project::options(10));
    Json current = *p.engine().get_current(p.ctx);
    Json first = current["episodes"][0];
    if (first["units"].size() != UNITS) {
        out.error = "the first episode has another number of units";
        return out;
    }
    const Json& library = current["asset_library"];
    for (auto& unit : first["units"]) {
        // Trimmed from the end, keeping only cuts after which the unit stays valid.
        for (std::size_t i = unit["asset_bindings"].size();
             i-- > 0 && unit["asset_bindings"].size() > BINDINGS;) {
            Json cut = unit;
            cut["asset_bindings"].erase(cut["asset_bindings"].begin() + static_cast<long>(i));
            S::_refresh_unit_checks(cut);
            if (S::_unit_is_valid(cut)) {
                unit = std::move(cut);
            }
        }
        Json& bindings = unit["asset_bindings"];
        for (const auto& entry : library) {
            if (bindings.size() >= BINDINGS) {
                break;
            }
            const bool present = std::any_of(bindings.begin(), bindings.end(), [&](const Json& binding) {
                return S::_asset_state_key(binding) == S::_asset_state_key(entry);
            });
            if (entry.value("asset_type", "") == "PROP" && !present) {
                bindings.push_back(entry);
            }
        }
        if (bindings.size() != BINDINGS) {
            out.error = "a unit cannot be brought to six bindings";
            return out;
        }
    }
    std::set<std::string> props;
    for (const auto& unit : first["units"]) {
        for (const auto& binding : unit["asset_bindings"]) {
            if (binding.value("asset_type", "") == "PROP") {
                props.insert(binding.value("asset_id", ""));
            }
        }
    }
    Json episodes = Json::array();
    for (int e = 1; e <= episode_count; ++e) {
        Json episode = first;
        episode["episode_index"] = e;
        episode["script_revision_id"] = p.scripts[e]["script_revision_id"];
        rename_props(episode["units"], props, fmt::format("_E{:03d}", e));
        const bool props_wait = options.props_awaiting.count(e) > 0;
        for (auto& unit : episode["units"]) {
            // Each episode's units carry its own number, as a run stores them.
            unit["episode_index"] = e;
            for (auto& binding : unit["asset_bindings"]) {
                if (props_wait && binding.value("asset_type", "") == "PROP") {
                    continue;
                }
                if (S::_asset_requires_reference(binding) && binding["preparation_status"] != "BOUND") {
                    binding["preparation_status"] = "SKIPPED";
                }
            }
        }
        episodes.push_back(std::move(episode));
    }
    current["episodes"] = std::move(episodes);
    S::_refresh_workspace_episodes(current);
    p.store(current);
    const Json& shown = current["episodes"][options.shown_episode - 1];
    if (shown["checks"]["assets_bound"] != true) {
        out.error = "the episodes cannot be approved";
        return out;
    }
    for (const auto& binding : shown["units"][0]["asset_bindings"]) {
        if (binding.value("asset_type", "") == "PROP" && S::_asset_requires_reference(binding)) {
            out.episode_prop = binding.value("asset_id", "");
            out.episode_prop_state = S::_asset_state_key(binding).second;
            break;
        }
    }
    if (out.episode_prop.empty()) {
        out.error = "the shown episode's first unit has no prop that needs an image";
        return out;
    }
    out.picture = p.folder / "pictures" / "linwan.png";
    std::filesystem::create_directories(out.picture.parent_path());
    // A real picture (binds read its header) padded to a photo's size with bytes after its end.
    std::string picture = zorvan::test::picture_bytes("PNG", 64, 48);
    picture.resize(200 * 1024, '\0');
    std::ofstream(out.picture, std::ios::binary) << picture;
    return out;
}

inline Workspace make_workspace(int episode_count) {
    SeriesOptions options;
    options.episodes = episode_count;
    return make_workspace(options);
}

// The novel the earlier steps import: the shared test novel when the test data folder is known
// (ZORVAN_TEST_DATA), else one written into `folder` with a chapter per episode.
inline std::filesystem::path series_novel(const std::filesystem::path& folder, int episodes) {
    const std::filesystem::path data = test::test_data_dir();
    if (!data.empty() && std::filesystem::is_regular_file(data / "novels" / "shuihuzhuan.txt")) {
        return data / "novels" / "shuihuzhuan.txt";
    }
    const std::filesystem::path novel = folder / "novel.txt";
    std::ofstream out(novel, std::ios::binary);
    for (int c = 1; c <= episodes; ++c) {
        out << fmt::format("第{}章 旧钥匙之{}\n", c, c);
        for (int line = 0; line < 120; ++line) {
            out << "林晚在旧书店的阁楼里找到外婆留下的木箱，钥匙转动，往事被一页页打开。\n";
        }
    }
    return novel;
}

// Steps 1 to 6 as a real run leaves them under the series' project: the novel imported and authorised,
// the requirement saved, the adaptation assessed and a plan chosen, a ready story archive and the
// blueprint over it, one plan per episode (a chapter each, the last chapters when the novel has more)
// and each episode's approved script linked to a story profile; then the approved scripts published
// again with the storyboard workspace on top, as publishing leaves the dossier. Empty, or what went
// wrong.
inline std::string add_earlier_steps(Workspace& made, const std::filesystem::path& novel) {
    Project& p = *made.project;
    const ProjectContext& ctx = p.ctx;
    const int episodes = static_cast<int>(p.scripts.size());
    // The workspace as it stands; it goes on top again at the end.
    std::optional<Json> workspace = p.engine().get_current(ctx);
    if (!workspace) {
        return "the series has no workspace";
    }
    const ImportResult imported = SourceService().import_document(ctx, novel);
    LicenseService().replace_ranges(
        ctx, {LicenseRangeInput{1, static_cast<int>(imported.chapter_count), "AUTHORIZED"}});
    RequirementInput requirement;
    requirement.raw_request = "节奏要快，前三集要抓人。";
    requirement.target_total_minutes = episodes;
    requirement.episode_duration_seconds = 60;
    requirement.adaptation_type = "COMPRESSION";
    requirement.plot_retention = "HIGH";
    requirement.pacing = "FAST";
    requirement.dialogue_level = "MEDIUM";
    requirement.narration_level = "LOW";
    RequirementService().save(ctx, requirement);
    AdaptationAnalysisService().assess(ctx);
    const db::AdaptationPlanSelection selection = AdaptationPlanService().select(ctx, "A");
    const std::string archive_hash = StoryContextService().load_source_inputs(ctx).archive_hash;

    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        const auto chapters =
            db::query<db::SourceChapter>(c, "WHERE project_id = ? ORDER BY chapter_index", ctx.project_id);
        db::StoryContextProfile profile;
        profile.id = new_id("CTX");
        profile.project_id = ctx.project_id;
        profile.source_document_id = imported.document_id;
        profile.context_hash = new_id("H");
        profile.version_no = 1;
        profile.model = "qwen-plus";
        profile.profile_json = "{\"story_premise\": \"林晚循着外婆的旧钥匙找回往事\"}";
        profile.prompt_summary = "{}";
        db::insert(c, profile);

        db::StorySourceArchive archive;
        archive.id = new_id("ARC");
        archive.project_id = ctx.project_id;
        archive.source_document_id = imported.document_id;
        archive.archive_hash = archive_hash;
        archive.version_no = 1;
        archive.model = "qwen-plus";
        archive.schema_version = StoryContextService::SOURCE_ARCHIVE_SCHEMA_VERSION;
        archive.status = "READY";
        archive.source_char_count = static_cast<int>(imported.total_chars);
        archive.segment_count = episodes;
        archive.completed_segment_count = episodes;
        archive.profile_json = profile.profile_json;
        db::insert(c, archive);

        const std::size_t first_chapter =
            chapters.size() > static_cast<std::size_t>(episodes) ? chapters.size() - episodes : 0;
        for (const auto& [index, script] : p.scripts) {
            const db::SourceChapter& chapter =
                chapters[std::min(chapters.size() - 1, first_chapter + static_cast<std::size_t>(index - 1))];
            db::EpisodePlan plan;
            plan.id = new_id("EP");
            plan.project_id = ctx.project_id;
            plan.selection_id = selection.id;
            plan.episode_index = static_cast<int>(index);
            plan.episode_title = script.value("title", fmt::format("第{}集", index));
            plan.source_start_chapter_index = chapter.chapter_index;
            plan.source_end_chapter_index = chapter.chapter_index;
            plan.source_chapter_title = chapter.chapter_title;
            plan.source_end_offset = chapter.char_count;
            plan.source_char_count = chapter.char_count;
            plan.planned_duration_seconds = 60;
            plan.core_event = script["scenes"][0].value("purpose", "");
            plan.opening_hook = script.value("opening_hook", "");
            plan.ending_suspense = script.value("ending_cliffhanger", "");
            plan.authorization_status = "AUTHORIZED";
            plan.plan_status = "AI_BALANCED";
            db::insert(c, plan);

            db::EpisodeScriptRevision revision;
            revision.id = new_id("SCR");
            revision.project_id = ctx.project_id;
            revision.episode_plan_id = plan.id;
            revision.version_no = 1;
            revision.status = "APPROVED";
            revision.model = "qwen-plus";
            revision.rule_pack_id = "novel_to_manga_self_check";
            revision.rule_pack_version = "1";
            revision.script_title = plan.episode_title;
            revision.target_duration_seconds =
                static_cast<int>(script.value("estimated_duration_seconds", 60));
            revision.estimated_spoken_chars = 160;
            revision.opening_hook = plan.opening_hook;
            revision.ending_cliffhanger = plan.ending_suspense;
            revision.scenes_json = script["scenes"].dump();
            revision.full_script_text = script.value("full_script", "");
            revision.source_evidence_json = "[]";
            revision.adaptation_changes_json = "[]";
            revision.continuity_ledger_json = "{}";
            revision.self_check_json = "{}";
            revision.risk_level = "GREEN";
            revision.issues_json = "[]";
            revision.auto_fixes_json = "[]";
            revision.human_review_status = "APPROVED";
            db::insert(c, revision);

            db::EpisodeScriptContextLink link;
            link.id = new_id("SCL");
            link.project_id = ctx.project_id;
            link.episode_script_revision_id = revision.id;
            link.story_context_profile_id = profile.id;
            db::insert(c, link);
        }
        SQLite::Statement status(c, "UPDATE projects SET project_status = ? WHERE id = ?");
        status.bind(1, std::string(project_status::SCRIPTS_APPROVED));
        status.bind(2, ctx.project_id);
        status.exec();
    });

    // Step 3's blueprint over the ready archive (a later visit of step 3 finds it current).
    AdaptationBlueprintService().ensure(ctx);

    // Publishing: the approved scripts on top of the adaptation layer, the workspace on top of them.
    Json list = Json::array();
    for (const auto& [index, script] : p.scripts) {
        list.push_back(script);
    }
    const std::string adaptation =
        p.dossiers
            .create_revision(ctx, "ADAPTATION",
                             {{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", list}},
                             "确认完整漫剧剧本", {}, true)
            .id;
    (*workspace)["adaptation_revision_id"] = adaptation;
    p.store(*workspace);
    return {};
}

// The series as `options` say (in the folder they name), with steps 1 to 6 under it; throws what went
// wrong.
inline Workspace make_series_with_earlier_steps(const SeriesOptions& options) {
    Workspace made = make_workspace(options);
    if (!made.error.empty()) {
        throw std::runtime_error(made.error);
    }
    if (const std::string error =
            add_earlier_steps(made, series_novel(options.folder.value(), options.episodes));
        !error.empty()) {
        throw std::runtime_error(error);
    }
    return made;
}

} // namespace zorvan::series_bench
