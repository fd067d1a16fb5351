/*
 * Makes the storyboard units of one episode from the approved script and saves them into the
 * workspace. generate_episode checks the request, obtains the visual dossier, plans the units,
 * keeps saved ones that still fit and has the rest generated, mostly on pool threads that read one
 * shared EpisodeRun and hand back values. Back on the calling thread the units are harmonised,
 * assembled and merged into the newest workspace revision. Two nets surround this: a catch block
 * that records the run as failed, and a guard that puts a replaced dossier back unless the run
 * stored something of its own.
 */
#include "services/storyboard/generation/episode_generation.h"

#include "core/completion_pool.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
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
#include "services/storyboard/assets/asset_library.h"
#include "services/storyboard/assets/asset_selection.h"
#include "services/storyboard/assets/visual_dossier.h"
#include "services/storyboard/generation/engine_services.h"
#include "services/storyboard/generation/storyboard_request_telemetry.h"
#include "services/storyboard/generation/visual_dossier_build.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/knowledge/visual_style.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/prompts/unit_prompts.h"
#include "services/storyboard/prompts/voice_locks.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/asset_closure.h"
#include "services/storyboard/units/asset_harmonization.h"
#include "services/storyboard/units/coverage_plan.h"
#include "services/storyboard/units/device_continuity.h"
#include "services/storyboard/units/episode_assembly.h"
#include "services/storyboard/units/scene_binding.h"
#include "services/storyboard/units/script_fidelity.h"
#include "services/storyboard/units/unit_checks.h"
#include "services/storyboard/units/unit_normalization.h"
#include "services/storyboard/workspace/workspace_reader.h"
#include "services/storyboard/workspace/workspace_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

namespace fs = std::filesystem;

namespace {

using StatusCallback = std::function<void(const std::string&)>;

// A missing or unreadable index reads as 0, so such records share that number in sorting and
// lookup.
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
        // An index written as 3.0 is accepted as 3, while 3.5 is refused. Below 9e15 a double
        // still holds whole numbers exactly, so the cast loses nothing and cannot overflow.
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
    // When the project root cannot be resolved, no picture is offered at all.
    if (ec || root.empty()) {
        return kept;
    }
    const fs::path assets = fs::weakly_canonical(root / "assets", ec);
    // Both paths are resolved first, so an "assets" folder that is a link to a place outside the
    // root, or to the root itself, yields no pictures.
    if (ec || !files::is_inside(root, assets) || assets == root) {
        return kept;
    }
    for (const auto& path : paths) {
        std::string extension = text::to_lower(path.extension().string());
        const bool image =
            extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".webp";
        // Each file has its own error code: one that cannot be examined is skipped and the others
        // still count.
        std::error_code file_error;
        if (image && files::is_inside(assets, path) && fs::is_regular_file(path, file_error)) {
            kept.push_back(path);
        }
    }
    return kept;
}

// The index and message of a unit that could not be made. After sorting, the first of these is
// what the user reads in the run's error.
struct UnitFailure {
    long long unit_index = 0;
    std::string message;
};

// Units and failures stand side by side, because part of a batch can succeed: generate_singly adds
// to one list or the other and does not throw a unit's error onwards.
struct BatchResult {
    std::vector<Json> units;
    std::vector<UnitFailure> failures;
};

// What every task of one run reads; shared by the pool threads and never changed while they run.
struct EpisodeRun {
    // These pointers borrow objects that generate_episode owns, so a run must not outlive that
    // call, and neither may a pool that works with it.
    const EngineServices* services = nullptr;
    const ProjectContext* ctx = nullptr;
    const StoryboardGenerateOptions* options = nullptr;
    int episode_index = 0;
    // The unit length of the chosen rules. A plan item can carry a length of its own, which
    // generate_unit then uses as the actual one.
    int duration = 10;
    std::string pack;
    std::string variant;
    bool strict = false;
    std::string asset_version;
    // Pointing at NONE until they are set lets the members below be dereferenced without a null
    // check.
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

    bool lens() const { return UnitRequestRules::_is_lens_enhanced(pack); }
    bool short_units() const { return duration == 10 || duration == 15; }

    const Json* saved_unit(long long unit_index) const {
        // Null both when no saved episode is at hand and when it lacks this index; generate_unit
        // takes either as a unit without an earlier version.
        return saved_units ? storyboard::find_indexed(*saved_units, "unit_index", unit_index) : nullptr;
    }

    StatusCallback prefixed_status(const std::string& prefix) const {
        const StatusCallback& status = options->status_callback;
        // An unset callback stays unset. Wrapping it would give the client a function that looks
        // callable but throws when it calls the empty one inside.
        if (!status) {
            return {};
        }
        // The lambda holds copies of the callback and the prefix, so it does not depend on this
        // object.
        return [status, prefix](const std::string& line) { status(prefix + line); };
    }

    storyboard::TextClientSetup client_setup(Json schema) const {
        storyboard::TextClientSetup setup{
            options->provider, options->api_key, options->model, std::move(schema), {}};
        // Each client of the run starts from these two settings, the planner's included; the
        // callers add token limits and status callbacks to the setup they get back.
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
    // An item without a readable length takes the length of the rules.
    const long long unit_index = index_of(item, "unit_index");
    const int actual =
        static_cast<int>(py::read_int(member(item, "duration_seconds")).value_or(run.duration));
    const Json* previous = run.saved_unit(unit_index);
    // Optimising needs an earlier version to patch. When the option is set but the unit was never
    // saved, the unit is generated in full.
    const bool optimise = run.options->optimize_unit && previous != nullptr;

    std::unique_ptr<TextModelClient> client;
    std::string system_prompt;
    Json answer;
    Json targets = Json::array();
    // With a batch answer no client is made and nothing is asked. The client therefore stays null
    // on that path, and the error handling below must not use it there.
    if (!batch_answer) {
        storyboard::TextClientSetup setup =
            run.client_setup(optimise ? WorkspaceRecords::_unit_optimization_patch_schema()
                                      : WorkspaceRecords::_unit_schema(run.strict));
        setup.options.status_callback =
            run.prefixed_status(fmt::format("第{}集｜第{}个分镜｜", run.episode_index, unit_index));
        // Short units get a token limit by kind: 2800 for a patch, 5500 for a full unit with the
        // lens rules, 4200 for one without. A patch of a longer unit gets 4200, and a longer unit
        // made in full keeps the default of the options.
        if (optimise) {
            setup.options.structure_attempts = 1;
            setup.options.max_completion_tokens = run.short_units() ? 2800 : 4200;
        } else if (run.short_units()) {
            setup.options.max_completion_tokens = run.lens() ? 5500 : 4200;
        }
        client = run.services->make_text_client(setup);

        const Json relevant = AssetSelection::_relevant_asset_index(*run.known, *run.script, item, run.strict,
                                                                    Json(run.duration));
        std::string user_prompt;
        if (optimise) {
            // The advisories are worked out on a copy, since the saved unit is shared with the
            // other threads. They become the targets that the patch prompt asks the model to
            // settle; when there are none, the target list stays empty.
            Json annotated = *previous;
            UnitChecks::_annotate_narrative_density(annotated);
            UnitChecks::_annotate_unit_quality_advisories(annotated, *run.script, item);
            if (member(annotated, "unit_quality_advisories").is_array()) {
                targets = annotated["unit_quality_advisories"];
            }
            std::tie(system_prompt, user_prompt) = UnitPrompts::_unit_optimization_prompts(
                *run.script, *run.dossier, relevant, item, annotated, targets, actual, run.pack, run.variant);
        } else {
            const Json cards = AssetSelection::_asset_cards(relevant, run.asset_version);
            system_prompt = UnitRequestRules::_system_prompt(run.runtime_rules, run.duration, actual);
            user_prompt = UnitPrompts::_unit_user_prompt(
                run.ctx->name, *run.script, run.previous_context, run.following_context, *run.dossier, cards,
                *run.plan, item, run.duration, run.pack, run.asset_version, run.variant);
        }
        std::optional<std::vector<fs::path>> images;
        // Pictures go along only with a full 30-second unit. The note is added only when at least
        // one path passed the filter, as it tells the model that pictures are attached.
        if (!optimise && run.duration == 30) {
            std::vector<fs::path> paths = uploadable_reference_images(
                *run.ctx, DeviceContinuity::_reference_image_paths(*run.ctx, relevant));
            if (!paths.empty()) {
                user_prompt += "\n\n";
                user_prompt += REFERENCE_IMAGE_NOTE;
                images = std::move(paths);
            }
        }
        Json raw = run.request(*client, system_prompt, user_prompt,
                               optimise ? "UNIT_OPTIMIZATION_PATCH" : "UNIT_GENERATION", unit_index,
                               std::move(images));
        // A patch is not a unit by itself: it is applied to the saved version, and from here on
        // the result is handled like a full answer.
        answer =
            optimise ? UnitPrompts::_apply_unit_optimization_patch(*previous, raw, actual) : std::move(raw);
    }
    const Json& input = batch_answer ? *batch_answer : answer;

    Json unit;
    try {
        unit = UnitNormalization::_normalize_single_unit(input, *run.script, actual, item, run.duration,
                                                         run.pack, run.variant);
    } catch (const ValueError& e) {
        // A batch answer that cannot be normalised is asked for again as a single unit. The
        // recursion ends after one step, because the second call has no batch answer.
        if (batch_answer) {
            return generate_unit(run, item, nullptr);
        }
        // Only a missing picture text is worth a repair request. Other structural errors go to the
        // caller, which records the unit as failed.
        if (!text::contains(e.what(), UnitNormalization::MISSING_IMAGE_MARKER)) {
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
        // One repair is tried, with the same client and system prompt. If the repaired answer
        // fails to normalise as well, its error leaves this function.
        Json repaired =
            run.request(*client, system_prompt, repair_prompt, "UNIT_STRUCTURE_REPAIR", unit_index);
        unit = UnitNormalization::_normalize_single_unit(repaired, *run.script, actual, item, run.duration,
                                                         run.pack, run.variant);
    }
    if (optimise) {
        unit["optimization_targets"] = targets;
    }

    // Local completion comes before the strict checks, so that they judge the unit with its assets
    // closed and its dialogue and narration restored, not the bare model answer.
    AssetClosure::_ensure_local_unit_asset_closure(unit, *run.known, *run.dossier, *run.script, item,
                                                   run.episode_index);
    ScriptFidelity::_restore_missing_dialogue_locally(unit, *run.script, item);
    ScriptFidelity::_restore_missing_narration_locally(unit, *run.script, item);
    if (run.strict) {
        ScriptFidelity::_validate_segment_beat_bindings(unit, *run.script, item);
        SceneBinding::_validate_unit_scene_bindings_step7(unit, *run.script, item);
    }
    UnitChecks::_validate_step7_unit_quality(unit);
    AssetPrompts::_fill_asset_prompts_from_dossier(unit, *run.dossier);

    // A local copy, because run.voice_sources is read by the other threads. The unit's own saved
    // version comes last in the list.
    Json sources = run.voice_sources;
    if (previous) {
        sources.push_back(*previous);
    }
    VoiceLocks::_bind_character_voice_locks(unit, sources, *run.known);
    CopyPrompt::_ensure_prompt_blocks(unit, sources, *run.known);

    Json result = std::move(unit);
    const std::optional<std::string>& force_asset = run.options->force_asset_id;
    // When one asset of one unit is to be remade, only that asset's binding is taken from the new
    // answer and the rest of the saved unit stays. All three conditions are needed: an asset, this
    // unit's index and a saved version to go back to.
    if (force_asset && run.options->force_unit_index && *run.options->force_unit_index == unit_index &&
        previous) {
        const std::string state = run.options->force_asset_state_name.value_or("").empty()
                                      ? std::string(WorkspaceRecords::BASE_STATE_NAME)
                                      : *run.options->force_asset_state_name;
        const std::pair<std::string, std::string> key{*force_asset, state};
        const Json* fresh = nullptr;
        for (const auto& binding : member(result, "asset_bindings")) {
            if (binding.is_object() && WorkspaceRecords::_asset_state_key(binding) == key) {
                fresh = &binding;
                break;
            }
        }
        // If the new unit has no binding for the asset and state, the new unit itself is returned.
        if (fresh) {
            Json kept = *previous;
            if (kept.contains("asset_bindings") && kept["asset_bindings"].is_array()) {
                for (auto& binding : kept["asset_bindings"]) {
                    if (binding.is_object() && WorkspaceRecords::_asset_state_key(binding) == key) {
                        binding = *fresh;
                    }
                }
            }
            // The prompt blocks are made again, since the ones in the saved unit were written for
            // the binding just replaced.
            CopyPrompt::_ensure_prompt_blocks(kept, sources, *run.known);
            result = std::move(kept);
        }
    }
    // The callback gets its own copy and is called on the thread that made the unit, so with a
    // pool it must bear calls from several threads at once. An exception from it counts as a
    // failure of the unit. The unit is not final yet: the local pass over the whole episode still
    // follows.
    if (run.options->unit_ready_callback) {
        run.options->unit_ready_callback(Json(result));
    }
    return result;
}

// One item generated on its own; its failure is recorded and the others go on.
void generate_singly(const EpisodeRun& run, const Json& item, BatchResult& out) {
    // The catch takes any exception, so a failing unit cannot end the batch it belongs to.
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
    // A group of one, as left over when the pending units do not divide by three, uses the plain
    // single request and its larger choice of repairs.
    if (items.size() == 1) {
        generate_singly(run, *items.front(), out);
        return out;
    }
    const long long first = index_of(*items.front(), "unit_index");
    const long long last = index_of(*items.back(), "unit_index");
    storyboard::TextClientSetup setup =
        run.client_setup(WorkspaceRecords::_fast_10s_batch_schema(Json(items.size())));
    setup.options.max_completion_tokens = run.lens() ? 7500 : 6500;
    setup.options.status_callback =
        run.prefixed_status(fmt::format("第{}集｜第{}–{}个分镜｜", run.episode_index, first, last));

    // Each asset once (by id, by type and name when it has none), in item order; at most 24 cards.
    Json assets = Json::array();
    std::set<std::string> seen;
    for (const Json* item : items) {
        // Strict is passed as false because batches are made only for 10 or 15 seconds, while
        // strict mode demands 30.
        for (const auto& asset : AssetSelection::_relevant_asset_index(*run.known, *run.script, *item, false,
                                                                       Json(run.duration))) {
            const std::string id = readable_text(member(asset, "asset_id"));
            // The separator keeps type and name apart: without it type AB with name C and type A
            // with name BC would give one key. The leading one also sets these keys apart from
            // plain ids.
            const std::string key = id.empty() ? "\x1f" + readable_text(member(asset, "asset_type")) +
                                                     "\x1f" + readable_text(member(asset, "name"))
                                               : id;
            if (seen.insert(key).second) {
                assets.push_back(asset);
            }
        }
    }
    // The cut keeps the front of the list. Since assets were added in item order, those needed
    // only by the last unit of the batch are the first to go.
    if (assets.size() > 24) {
        assets.erase(assets.begin() + 24, assets.end());
    }
    const Json cards = AssetSelection::_asset_cards(assets, run.asset_version);

    // The indices are written into the system prompt, and the answer's units are matched against
    // the same numbers below.
    Json indices = Json::array();
    Json plan_items = Json::array();
    for (const Json* item : items) {
        indices.push_back(index_of(*item, "unit_index"));
        plan_items.push_back(*item);
    }
    const std::string system_prompt =
        UnitRequestRules::_system_prompt(run.runtime_rules, run.duration, run.duration) + "\n" +
        fmt::format("【批量硬规则】本次必须输出{}个units，每个都是独立{}秒单元，unit_index依次为{}"
                    "。批量只为减少网络往返，"
                    "绝对不能合并时长、合并核心事件或跨单元重演。资产只返回简短身份和状态字段，禁止重复完整生"
                    "图提示词。",
                    items.size(), run.duration, json_text::dumps(indices, json_text::Profile::plain));
    const std::string user_prompt = UnitPrompts::_unit_batch_user_prompt(
        run.ctx->name, *run.script, run.previous_context, run.following_context, *run.dossier, cards,
        *run.plan, plan_items, run.pack, run.duration, run.variant);

    Json answer;
    // If the client cannot be made or the request fails, nothing has been added to the result yet,
    // so asking for each item singly cannot produce a unit twice.
    try {
        std::unique_ptr<TextModelClient> client = run.services->make_text_client(setup);
        answer = run.request(*client, system_prompt, user_prompt, "UNIT_BATCH_GENERATION", first);
    } catch (...) {
        for (const Json* item : items) {
            generate_singly(run, *item, out);
        }
        return out;
    }

    const Json unwrapped = Readers::_unwrap_result(answer);
    const Json* listed = Readers::_first_present(unwrapped, Readers::UNIT_LIST_KEYS());
    const Json& returned = listed && listed->is_array() ? *listed : NONE;
    // The map holds pointers into the unwrapped answer, which must stay alive and unchanged until
    // the loop below is done. When two units carry the same index, the first one counts.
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
        // The index decides first and the position in the answer second. For items 4, 5 and 6, an
        // answer numbered 1, 2 and 3 has no matching index, so its units are taken in order.
        if (auto found = by_index.find(index_of(item, "unit_index")); found != by_index.end()) {
            unit = found->second;
        } else if (returned.is_array() && position < returned.size()) {
            unit = &returned[position];
        }
        // An answer that is too short, or holds something other than an object at this place,
        // costs one single request for this item; the rest of the batch is still used.
        if (!unit || !unit->is_object()) {
            generate_singly(run, item, out);
            continue;
        }
        // Characters are bound locally from the script, never from a batch answer.
        Json copy = *unit;
        // Bindings that are not objects are carried over as they are; only those whose normalised
        // type is CHARACTER are left out. The work is done on a copy, as the answer itself is
        // const here.
        if (copy.contains("asset_bindings") && copy["asset_bindings"].is_array()) {
            Json kept = Json::array();
            for (const auto& binding : copy["asset_bindings"]) {
                if (!binding.is_object() ||
                    WorkspaceRecords::_normalize_asset_type(member(binding, "asset_type")) != "CHARACTER") {
                    kept.push_back(binding);
                }
            }
            copy["asset_bindings"] = std::move(kept);
        }
        const Json wrapped = {{"episode_title", title}, {"units", Json::array({std::move(copy)})}};
        // Any error leads to one more single attempt, also one from the single request that
        // generate_unit makes by itself after a failed normalisation. generate_singly then records
        // a failure instead of throwing it.
        try {
            out.units.push_back(generate_unit(run, item, &wrapped));
        } catch (...) {
            generate_singly(run, item, out);
        }
    }
    return out;
}

Json sorted_by_unit_index(std::vector<Json> units) {
    // A stable sort, so units with equal indices keep the order in which they came in.
    std::stable_sort(units.begin(), units.end(), [](const Json& a, const Json& b) {
        return index_of(a, "unit_index") < index_of(b, "unit_index");
    });
    return Json(std::move(units));
}

} // namespace

Json EpisodeGeneration::neighbor_context(const Json& scripts, long long episode_index) {
    const Json* found = storyboard::find_indexed(scripts, "episode_index", episode_index);
    // The first episode has no predecessor and the last no successor; both get an empty object as
    // context.
    if (!found) {
        return Json::object();
    }
    const Json& ledger = member(*found, "continuity_ledger");
    const std::string full = readable_text(member(*found, "full_script"));
    const std::size_t length = text::length(full);
    // The last 500 characters are the part next to the following episode: a script of length 1200
    // is cut from position 700, and one of 500 or less is given whole.
    return Json{{"episode_index", member(*found, "episode_index")},
                {"title", member(*found, "title")},
                {"continuity_ledger", ledger.is_object() ? ledger : Json::object()},
                {"ending_excerpt", length > 500 ? text::substr(full, length - 500) : full}};
}

// Returns the finished episode, or throws. The checks of steps 1 to 5 throw before the dossier is
// built or a model is asked. A throw later on does not mean that nothing was stored: a partial
// save also ends in an error, so that the caller learns which unit is missing.
Json EpisodeGeneration::generate_episode(const ProjectContext& ctx, int episode_index,
                                         const StoryboardGenerateOptions& options) const {
    const storyboard::ProgressCallback& progress = options.progress_callback;
    // ---- 1. the request itself ----
    const int duration = options.duration_seconds;
    if (duration != 10 && duration != 15 && duration != 30) {
        throw ValueError("当前只支持10秒、15秒或30秒分镜单元。");
    }
    std::string pack = text::trim(options.rule_pack_id);
    // An empty pack id means the default pack; the check against the supported list then runs on
    // the final value.
    if (pack.empty()) {
        pack = WorkspaceRecords::RULE_PACK_ID;
    }
    if (std::find(WorkspaceRecords::SUPPORTED_RULE_PACK_IDS.begin(),
                  WorkspaceRecords::SUPPORTED_RULE_PACK_IDS.end(),
                  pack) == WorkspaceRecords::SUPPORTED_RULE_PACK_IDS.end()) {
        throw ValueError("当前不支持所选分镜规则模式。");
    }
    const std::string variant = text::trim(options.prompt_variant);
    if (!variant.empty() && variant != WorkspaceRecords::PROMPT_VARIANT_H3_EN) {
        throw ValueError("当前不支持所选分镜词语言。");
    }
    if (variant == WorkspaceRecords::PROMPT_VARIANT_H3_EN &&
        (duration != 15 || pack != WorkspaceRecords::LENS_ENHANCED_RULE_PACK_ID)) {
        throw ValueError("H3英文分镜词目前只支持15秒镜头语言强化。");
    }
    // Only this direction is checked. Another supported pack may run with 30 seconds, and strict
    // then stays false although the units are long.
    if (pack == WorkspaceRecords::NARRATIVE_30S_RULE_PACK_ID && duration != 30) {
        throw ValueError("30秒叙事分镜必须使用30秒单元。");
    }
    // The changed length belongs to one unit, so both the optimise option and a unit index must be
    // given. With 15-second rules 12 is accepted and 16 refused; step 14 relies on the index being
    // there.
    if (options.optimize_duration_seconds) {
        if (!options.optimize_unit || !options.force_unit_index) {
            throw ValueError("调整单元时长只能用于用户主动选择的AI智能优化。");
        }
        if (*options.optimize_duration_seconds < 1 || *options.optimize_duration_seconds > duration) {
            throw ValueError("优化后的单元时长不能超过用户选择的叙事规则上限。");
        }
    }

    // ---- 2. asset rules ----
    std::string asset_version = text::trim(Readers::_as_text(Readers::_member(
        services_.rule_pack_service().get_pack(std::string(WorkspaceRecords::ASSET_RULE_PACK_ID), ctx),
        "version")));
    // The version is stored with the episode and compared in step 7, so a pack without one needs a
    // fixed word to compare by.
    if (asset_version.empty()) {
        asset_version = "unknown";
    }
    const bool strict = pack == WorkspaceRecords::NARRATIVE_30S_RULE_PACK_ID;

    // ---- 3. script ----
    const DossierLayerSnapshot adaptation = reader_.approved_adaptation(ctx);
    const Json& scripts = adaptation.content.at("episodes");
    const Json* found_script = storyboard::find_indexed(scripts, "episode_index", episode_index);
    if (!found_script) {
        throw ValueError("找不到需要生成的分集剧本。");
    }
    // The shared run points at this copy until the end of the call.
    const Json script = *found_script;

    // ---- 4. style ----
    const std::string style = text::trim(options.visual_style_override);
    if (text::length(style) > VisualStylePreferenceService::MAX_STYLE_LENGTH) {
        throw ValueError(
            fmt::format("自定义视觉风格不能超过{}个字符。", VisualStylePreferenceService::MAX_STYLE_LENGTH));
    }
    const std::string style_mode =
        style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM;
    // The signature is stored with the episode. Step 5 compares it with the saved one to tell
    // whether the style has changed.
    const std::string signature = VisualStylePreferenceService::signature(style_mode, style);

    // ---- 5. the saved episode ----
    // The run builds on this revision; its save goes into the workspace as it is by then.
    const SavedWorkspace read = store_.saved_workspace(ctx);
    const std::optional<Json>& current = read.document;
    std::optional<Json> saved;
    // The finished units of the episode as stored, whether or not the run builds on it: a failed run
    // keeps them all unless each has a new unit to take its place.
    std::set<long long> stored_indices;
    if (const Json* found = current ? storyboard::find_indexed(Readers::_member(*current, "episodes"),
                                                               "episode_index", episode_index)
                                    : nullptr) {
        saved = *found;
        // A unit counts as finished only when its checks say that its structure is valid; others
        // do not stand in the way of a partial save.
        for (const auto& unit : Readers::_member(*found, "units")) {
            if (unit.is_object() &&
                !py::is_falsy(Readers::_member(Readers::_member(unit, "checks"), "unit_structure_valid"))) {
                stored_indices.insert(index_of(unit, "unit_index"));
            }
        }
    }
    // stored_indices is complete at this point. The resets here and in later steps only drop what
    // the run builds on, not the record of what the workspace holds.
    if (saved) {
        std::string saved_pack = Readers::_as_text(Readers::_member(*saved, "rule_pack_id"));
        if (saved_pack.empty()) {
            saved_pack = WorkspaceRecords::RULE_PACK_ID;
        }
        // Remaking one unit under another pack would mix two sets of rules in one episode, so the
        // request is refused instead of dropping the saved units.
        if (options.force_unit_index && saved_pack != pack) {
            throw ValueError("局部重新生成必须沿用本集原有的分镜规则模式。");
        }
        const std::string saved_signature =
            Readers::_as_text(Readers::_member(*saved, "visual_style_signature"));
        // With a custom style, a saved episode without a signature counts as changed. With the
        // automatic style it counts as unchanged, and only a different, non-empty signature makes
        // the run start anew.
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
    // Filled by the dossier build with the revision that its workspace stands on. Below, a value
    // equal to the revision read in step 5 is taken to mean that no new dossier was stored.
    std::string base_revision_id;
    dossier_options.built_on_revision_id = &base_revision_id;
    std::string dossier_run_id;
    dossier_options.run_id = &dossier_run_id;
    Json workspace;
    Json dossier;
    std::tie(workspace, dossier) = dossier_build_.ensure(ctx, adaptation, options.api_key, options.provider,
                                                         options.model, dossier_options);
    // The saved units show the looks of the old dossier, so after a forced rebuild none is kept
    // and the whole episode is made again.
    if (options.force_rebuild_visual_dossier) {
        saved.reset();
    }
    // A rebuilt dossier is stored before the episode is made, over the user's asset prompts, sculpted
    // faces and library pictures: a run that then stores nothing of its own puts them back.
    bool stored_own = false;
    // There is something to put back only if a document existed before and the rebuild led to
    // another revision.
    const bool replaced_dossier =
        options.force_rebuild_visual_dossier && current && base_revision_id != read.revision_id;
    // A copy of the workspace as the rebuild left it. The variable itself changes below when the
    // character dossiers are split, and put_back_dossier needs the earlier form to see what was
    // changed since.
    const Json rebuilt = replaced_dossier ? workspace : Json();
    const auto put_back_dossier = [&] {
        store_.save_on_newest(ctx, [&](const SavedWorkspace* newest) {
            if (newest && !newest->document) {
                return;
            }
            // Without a newer revision, the rebuilt workspace itself is the one to restore from.
            Json restored = newest ? *newest->document : rebuilt;
            std::set<std::string> keys;
            // The keys of both documents are needed: members the rebuild added must be removed
            // again, and members it dropped must return.
            for (const Json* document : {&*current, &rebuilt}) {
                for (auto it = document->begin(); it != document->end(); ++it) {
                    keys.insert(it.key());
                }
            }
            bool changed = false;
            for (const auto& key : keys) {
                // A member goes back only while it still equals what the rebuild wrote. If the
                // rebuild changed two members and one was edited afterwards, the first returns to
                // its old value and the edited one stays. Episodes are left alone.
                if (key == "episodes" || Readers::_member(restored, key) != Readers::_member(rebuilt, key)) {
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
            // Without a real difference no further revision is written.
            if (changed) {
                store_.save_workspace(ctx, std::move(restored),
                                      "视觉档案重建未完成，恢复原有视觉档案与资产库",
                                      std::vector<std::string>{adaptation.revision_id},
                                      newest ? newest->revision_id : base_revision_id);
            }
        });
        // The rebuild's run stays in the ledger, as failed: what it stored is no longer the dossier.
        services_.core_orchestrator().withdraw(
            ctx, dossier_run_id,
            Json{{"error", "本集没有制作完成，重建的视觉档案没有保留，已恢复原有视觉档案与资产库。"},
                 {"withdrawn_revision_id", base_revision_id},
                 {"provider", options.provider},
                 {"model", options.model}});
    };
    struct PutBackOnFailure {
        std::function<void()> put_back;
        // Runs on each way out of generate_episode, including a normal return; the function it
        // calls decides whether there is work. Nothing may escape from here, because an exception
        // leaving a destructor ends the program.
        ~PutBackOnFailure() {
            try {
                put_back();
            } catch (...) {
                // The caller needs the run's own failure, not the failure to put the dossier back.
            }
        }
    } dossier_guard{[&] {
        // The lambda refers to locals by reference. The guard is declared after them and is
        // therefore destroyed first, while they are still alive.
        if (replaced_dossier && !stored_own) {
            put_back_dossier();
        }
    }};
    // The workspace-wide members of the revision the run builds on (a dossier saved just now, else the
    // one read), against which its own changes of them are told when its save is rebased.
    Json base_members = Json::object();
    // Taken before the character split below, so that what the split changes in the workspace
    // shows up as the run's own change when the save is rebased. Taken afterwards, those changes
    // would look like part of the base and could be lost.
    const Json& base_document = base_revision_id == read.revision_id && current ? *current : workspace;
    if (base_document.is_object()) {
        for (auto it = base_document.begin(); it != base_document.end(); ++it) {
            if (it.key() != "episodes") {
                base_members[it.key()] = it.value();
            }
        }
    }
    std::tie(workspace, dossier) = VisualDossier::_ensure_character_dossier_split(ctx, workspace, dossier);

    // ---- 7. strict mode keeps only episodes of the same asset rules ----
    if (saved && strict &&
        (Readers::_as_text(Readers::_member(*saved, "asset_rule_pack_id")) !=
             WorkspaceRecords::ASSET_RULE_PACK_ID ||
         Readers::_as_text(Readers::_member(*saved, "asset_rule_pack_version")) != asset_version)) {
        saved.reset();
    }

    // ---- 8. known assets ----
    Json known = options.force_rebuild_visual_dossier ? Json::array()
                                                      : AssetSelection::_existing_asset_index(workspace);
    if (!known.is_array()) {
        known = Json::array();
    }
    {
        std::set<std::pair<std::string, std::string>> present;
        for (const auto& entry : known) {
            present.insert(WorkspaceRecords::_asset_state_key(entry));
        }
        for (const auto& card : VisualDossier::_temporary_location_index(dossier)) {
            // An asset already known under the same key wins; a temporary card only fills a gap.
            if (present.insert(WorkspaceRecords::_asset_state_key(card)).second) {
                known.push_back(card);
            }
        }
    }

    // ---- 9, 10. neighbours and unit bounds ----
    EpisodeRun run;
    run.services = &services_;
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
    run.previous_context = neighbor_context(scripts, episode_index - 1);
    run.following_context = neighbor_context(scripts, episode_index + 1);

    double estimated = py::read_float(Readers::_member(script, "estimated_duration_seconds")).value_or(0.0);
    // Without a usable estimate the episode is taken to last 60 seconds.
    if (!std::isfinite(estimated) || estimated == 0.0) {
        estimated = 60.0;
    }
    // Rounded up, so that a remainder gets its own unit: 65 seconds in units of 10 ask for 7 and
    // allow 5 to 10; in units of 30 they ask for 3 and allow 1 to 6.
    const long long requested =
        std::max<long long>(1, static_cast<long long>(std::ceil(estimated / duration)));
    const long long minimum_units = std::max<long long>(1, requested - 2);
    const long long maximum_units = std::min<long long>(30, requested + 3);

    // ---- 11. the core run ----
    Readers::_report(progress, 5, "正在核对定稿剧本、视觉档案和跨集状态……");
    const Json payload = {{"episode_index", episode_index},
                          {"duration_seconds", duration},
                          {"requested_units", requested},
                          {"mode", "SHOT_FIRST_ASSET_BINDING"},
                          {"rule_pack_id", pack},
                          {"asset_rule_pack_id", WorkspaceRecords::ASSET_RULE_PACK_ID},
                          {"asset_rule_pack_version", asset_version}};
    const PreparedCoreRun prepared = services_.core_orchestrator().prepare(
        ctx, core::STORYBOARD, fmt::format("生成第{}集的{}秒分镜与对应资产", episode_index, duration),
        payload, std::nullopt, pack);
    // From here the ledger shows the run as running. The try block starts right after, so that
    // each later error up to the save also closes the run.
    services_.core_orchestrator().mark_running(ctx, prepared.run_id);

    // Declared outside the try block so that the failure record can include the planner's answer.
    std::optional<Json> raw_plan_response;
    Json episode;
    try {
        // ---- 12, 13. coverage plan ----
        // The planner client is made only when the plan is asked of the model.
        auto ask_plan = [&]() {
            storyboard::TextClientSetup setup = run.client_setup(WorkspaceRecords::PLAN_SCHEMA());
            setup.options.status_callback = options.status_callback;
            std::unique_ptr<TextModelClient> planner = services_.make_text_client(setup);
            raw_plan_response = StoryboardRequestTelemetry::generate(
                ctx, *planner, CoveragePlan::_coverage_system_prompt(duration),
                CoveragePlan::_coverage_user_prompt(ctx.name, script, run.previous_context,
                                                    run.following_context, duration, requested),
                StoryboardRequestOptions{.stage = "COVERAGE_PLAN",
                                         .episode_index = episode_index,
                                         .provider = options.provider,
                                         .model = options.model});
            return *raw_plan_response;
        };
        // The local result passes through the same normaliser and the same unit bounds as a model
        // answer, so it can be rejected with a ValueError too.
        auto local_plan = [&]() {
            return CoveragePlan::_normalize_coverage_plan(
                CoveragePlan::_local_coverage_result(script, duration), script, duration, minimum_units,
                maximum_units);
        };
        const std::vector<long long> schedule =
            CoveragePlan::_unit_duration_schedule(CoveragePlan::_script_target_duration(script), duration);
        Json plan;
        const Json* saved_plan = saved ? &Readers::_member(*saved, "coverage_plan") : nullptr;
        // A saved plan is used again only for the same script revision and, if there is a
        // schedule, with the same number of units. Strict mode also wants the current beat ledger
        // version, because the kept units are checked against that ledger's beat ids.
        const bool reuse =
            saved_plan && saved_plan->is_object() &&
            Readers::_as_text(Readers::_member(*saved, "script_revision_id")) ==
                Readers::_as_text(Readers::_member(script, "script_revision_id")) &&
            Readers::_member(*saved_plan, "coverage_items").is_array() &&
            (schedule.empty() || Readers::_member(*saved_plan, "coverage_items").size() == schedule.size()) &&
            (!strict || Readers::_as_text(Readers::_member(*saved_plan, "beat_ledger_version")) ==
                            WorkspaceRecords::COVERAGE_BEAT_LEDGER_VERSION);
        if (reuse) {
            plan = *saved_plan;
            Readers::_report(progress, 12, std::string(CoveragePlan::PLAN_REUSED_PROGRESS));
        } else if (pack != WorkspaceRecords::NARRATIVE_30S_RULE_PACK_ID && run.short_units()) {
            Readers::_report(progress, 12, std::string(CoveragePlan::PLAN_LOCAL_PROGRESS));
            try {
                plan = local_plan();
                plan["planning_mode"] = CoveragePlan::LOCAL_PLANNING_MODE;
            } catch (const ValueError&) {
                Readers::_report(progress, 14, std::string(CoveragePlan::PLAN_LEGACY_PROGRESS));
                plan = CoveragePlan::_normalize_coverage_plan(ask_plan(), script, duration, minimum_units,
                                                              maximum_units);
                plan["planning_mode"] = CoveragePlan::LEGACY_PLANNING_MODE;
            }
        } else {
            Readers::_report(progress, 12, std::string(CoveragePlan::PLAN_MODEL_PROGRESS));
            const Json answer = ask_plan();
            // Here the order is reversed: the model plans first, and the local plan steps in only
            // if the answer has a wrong number of units. Any other rejection ends the run.
            try {
                plan = CoveragePlan::_normalize_coverage_plan(answer, script, duration, minimum_units,
                                                              maximum_units);
            } catch (const ValueError& e) {
                if (!CoveragePlan::_is_unit_count_rejection(e.what())) {
                    throw;
                }
                Readers::_report(progress, 15, std::string(CoveragePlan::PLAN_LOCAL_REPAIR_PROGRESS));
                plan = local_plan();
            }
        }
        if (!plan.contains("coverage_items") || !plan["coverage_items"].is_array()) {
            plan["coverage_items"] = Json::array();
        }
        // A reference into the plan. The pending list below holds pointers to its elements, so
        // nothing may be added or removed here once that list is made.
        Json& items = plan["coverage_items"];

        // ---- 14. durations ----
        for (std::size_t i = 0; i < schedule.size() && i < items.size(); ++i) {
            if (items[i].is_object()) {
                items[i]["duration_seconds"] = schedule[i];
                items[i]["rule_duration_seconds"] = duration;
            }
        }
        // Placed after the schedule so that the user's length overrides the planned one.
        if (options.optimize_duration_seconds) {
            // Applied whatever the schedule: an ignored duration would be a failure reported as success.
            Json* target = storyboard::find_indexed(items, "unit_index", *options.force_unit_index);
            if (!target) {
                throw ValueError("找不到需要调整时长的分镜单元。");
            }
            (*target)["duration_seconds"] = *options.optimize_duration_seconds;
        }
        run.plan = &plan;
        // The const view makes the lookup return a pointer through which the plan cannot be
        // changed.
        auto item_for = [&](long long unit_index) -> const Json* {
            return storyboard::find_indexed(std::as_const(items), "unit_index", unit_index);
        };

        // ---- 15. units kept from the saved episode ----
        const Json saved_units = saved && Readers::_member(*saved, "units").is_array()
                                     ? Readers::_member(*saved, "units")
                                     : Json::array();
        // Null when no saved episode remains after the resets above, which makes generate_unit
        // treat each unit as new. The copy it points to lives until the try block ends, longer
        // than the pools.
        run.saved_units = saved ? &saved_units : nullptr;
        std::set<std::string> ledger_beats;
        if (strict) {
            for (const auto& row : ScriptLedger::_script_beat_ledger(script)) {
                ledger_beats.insert(Readers::_as_text(Readers::_member(row, "beat_id")));
            }
        }
        std::vector<Json> kept;
        for (const auto& unit : saved_units) {
            if (!unit.is_object() ||
                py::is_falsy(Readers::_member(Readers::_member(unit, "checks"), "unit_structure_valid"))) {
                continue;
            }
            const long long unit_index = index_of(unit, "unit_index");
            // The unit to be remade is left out here and so turns up among the pending ones.
            if (options.force_unit_index && *options.force_unit_index == unit_index) {
                continue;
            }
            const Json* item = item_for(unit_index);
            // The plan no longer has this index, so the saved unit has no place in the episode.
            if (!item) {
                continue;
            }
            const double planned =
                py::read_float(Readers::_member(*item, "duration_seconds")).value_or(duration);
            const double made = py::read_float(Readers::_member(unit, "duration_seconds")).value_or(duration);
            // A unit of another length cannot fill the planned slot: one saved with 15 seconds is
            // made again if its item now says 10. A missing length on either side counts as the
            // length of the rules.
            if (planned != made) {
                continue;
            }
            if (strict) {
                bool beats_ok = true;
                for (const auto& segment : Readers::_member(unit, "segments")) {
                    const auto ids = ScriptLedger::_normalize_source_beat_ids(
                        Readers::_member(segment, "source_beat_ids"));
                    // Each segment must name at least one beat that the script's ledger still
                    // knows. A single segment without one sends the whole unit back to be
                    // generated.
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
            // Kept units do not pass through generate_unit, so the local clean-up and asset
            // closure are applied to them here, against the present script and dossier.
            for (auto& unit : kept) {
                const long long unit_index = index_of(unit, "unit_index");
                const Json* item = item_for(unit_index);
                if (!item) {
                    throw ValueError(
                        fmt::format("第{}集第{}个分镜缺少对应的剧本覆盖项，系统不会复用无法追溯的旧分镜。",
                                    episode_index, unit_index));
                }
                ScriptFidelity::_sanitize_unlicensed_fact_text(unit, script, *item);
                AssetClosure::_ensure_local_unit_asset_closure(unit, known, dossier, script, *item,
                                                               episode_index);
                AssetPrompts::_fill_asset_prompts_from_dossier(unit, dossier);
            }
        }

        // ---- 16. pending units and the rules for the model ----
        std::set<long long> kept_indices;
        for (const auto& unit : kept) {
            kept_indices.insert(index_of(unit, "unit_index"));
        }
        std::vector<const Json*> pending;
        for (const auto& item : items) {
            // Whatever the plan holds without a kept unit is generated, even when only one unit
            // was asked for.
            if (item.is_object() && !kept_indices.count(index_of(item, "unit_index"))) {
                pending.push_back(&item);
            }
        }
        run.runtime_rules = UnitRequestRules::_runtime_rules_for_unit(
            UnitRequestRules::_compile_model_rules(prepared.instructions), pack, duration, variant);
        // The earlier episodes' units: the voice sources of every pass below.
        const Json earlier_units = VoiceLocks::_workspace_voice_lock_sources(workspace, episode_index);
        // The earlier episodes' units stay available by themselves, because the two passes after
        // generation start from them again and add this episode's units one at a time.
        run.voice_sources = earlier_units;
        for (const auto& unit : kept) {
            run.voice_sources.push_back(unit);
        }

        // ---- 17. generation ----
        std::vector<Json> fresh;
        std::vector<UnitFailure> failures;
        const std::size_t total = items.size();
        // Kept units count as done, so a continued run shows its progress from where it stands.
        std::size_t completed = kept.size();
        auto report_done = [&](const std::string& text) {
            // Generation fills the range from 20 to 62 percent: 3 of 6 units give 20 + 42 * 0.5 =
            // 41. An empty plan stays at 20 and avoids the division by zero.
            const double percent = total == 0 ? 20.0 : 20.0 + 42.0 * static_cast<double>(completed) / total;
            Readers::_report(progress, std::nearbyint(percent), text);
        };
        auto pooled_text = [&] {
            return fmt::format("已完成{}/{}个分镜单元，正在检查三核联动结果……", completed, total);
        };
        // A forced or optimised unit goes by itself, as a batch request has neither a patch form
        // nor a single target.
        const bool batched =
            run.short_units() && !options.optimize_unit && !options.force_unit_index && pending.size() > 1;
        if (pending.empty()) {
            // Nothing to ask: the saved units are re-assembled.
        } else if (batched) {
            std::vector<std::vector<const Json*>> batches;
            // Seven pending units become groups of 3, 3 and 1.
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
                    // Failures inside a batch arrive as part of a successful outcome, so both
                    // lists have to be collected.
                    for (auto& failure : outcome.value->failures) {
                        failures.push_back(std::move(failure));
                    }
                } else {
                    // An error here arose outside the handling of single units, for instance while
                    // the batch prompt was put together. It is listed under the first index of the
                    // batch.
                    failures.push_back({index_of(*batches[outcome.position].front(), "unit_index"),
                                        error_text(outcome.error)});
                }
                report_done(pooled_text());
            }
        } else if (pending.size() == 1) {
            // A single unit is made on the calling thread, without a pool.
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
            // The remaining case is several units that may not be batched; each is a job of its
            // own, and the outcome's position leads back to its plan item.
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
        // Jobs finish in any order. Sorting makes the first failure the one with the lowest index,
        // which the messages below quote.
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
        // This takes the catch block's path as well: the run is recorded as failed, but no episode
        // is written.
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
        // Sorted first, because device continuity is enforced between neighbouring units and the
        // voice pass below also depends on the order.
        Json units = DeviceContinuity::_enforce_adjacent_device_continuity(
            sorted_by_unit_index(std::move(all)), dossier);
        AssetLibrary::_expand_master_assets(units, dossier);
        // Uses the same rule as generate_unit: an empty state name means the base state. The key
        // stays empty when no asset is to be remade.
        std::string regenerate_key;
        if (options.force_asset_id) {
            const std::string state = options.force_asset_state_name.value_or("").empty()
                                          ? std::string(WorkspaceRecords::BASE_STATE_NAME)
                                          : *options.force_asset_state_name;
            regenerate_key = *options.force_asset_id + "|" + state;
        }
        AssetHarmonization::_harmonize_assets(units, known, regenerate_key);
        // Each unit becomes a voice source for the ones after it, once its own voices are bound. A
        // character's first unit in the episode can thus set the voice for the later ones.
        Json voice_sources = earlier_units;
        for (auto& unit : units) {
            const Json* item = item_for(index_of(unit, "unit_index"));
            const Json& plan_item = item ? *item : NONE;
            unit["rule_pack_id"] = pack;
            unit["prompt_variant"] = variant;
            AssetClosure::_ensure_cross_scene_continuity_prop_bindings(unit, script,
                                                                       item ? *item : Json::object());
            AssetClosure::_ensure_visible_asset_references(unit, dossier);
            ScriptFidelity::_sanitize_unit_audio_and_scene_links(unit, script);
            VoiceLocks::_bind_character_voice_locks(unit, voice_sources, known);
            voice_sources.push_back(unit);
            UnitChecks::_annotate_narrative_density(unit);
            // A unit without a plan item is judged without the script, as there is no item to
            // measure it by.
            UnitChecks::_annotate_unit_quality_advisories(unit, item ? script : NONE, plan_item);
            // Comes last so that the checks describe the unit after the changes made above.
            UnitChecks::_refresh_unit_checks(unit);
        }

        // ---- 19. assembly ----
        storyboard::EpisodeBuildOptions build;
        build.partial = units_missing;
        build.rule_pack_id = prepared.rule_pack_id;
        build.rule_pack_version = prepared.rule_pack_version;
        build.duration_seconds = duration;
        build.asset_rule_pack_id = WorkspaceRecords::ASSET_RULE_PACK_ID;
        build.asset_rule_pack_version = asset_version;
        build.visual_style_mode = style_mode;
        build.visual_style_signature = signature;
        episode = EpisodeAssembly::_build_episode(script, plan, units, build);
        episode["prompt_variant"] = variant;
        const std::string style_text = VisualStyle::_asset_style_text(dossier);
        const std::string camera_style = VisualStyle::_project_camera_style(&ctx);
        // The pass starts again from the earlier episodes and works on the units of the assembled
        // episode. The style texts are set before the prompt blocks are built from the unit.
        Json earlier = earlier_units;
        for (auto& unit : episode["units"]) {
            unit["visual_style_text"] = style_text;
            unit["camera_style_text"] = camera_style;
            VoiceLocks::_bind_character_voice_locks(unit, earlier, known);
            CopyPrompt::_ensure_prompt_blocks(unit, earlier, known);
            earlier.push_back(unit);
        }
        const std::size_t unit_count = episode["units"].size();
        // The episode goes into the workspace as it is when it is saved: the one the run read, or, when
        // another save landed during the run, the newest with the run's own workspace-wide changes.
        auto merged_into = [&](const SavedWorkspace* newest) {
            // Without a newer revision the run's own workspace is merged, on top of the revision
            // it was built on.
            if (!newest) {
                return std::make_pair(EpisodeAssembly::_merge_workspace(workspace, adaptation, episode,
                                                                        prepared.rule_pack_id,
                                                                        prepared.rule_pack_version, duration),
                                      base_revision_id);
            }
            // Units made from a script that has since been replaced must not enter the new
            // workspace, so the run fails and asks for a new start.
            if (!newest->document ||
                Readers::_as_text(Readers::_member(*newest->document, "adaptation_revision_id")) !=
                    adaptation.revision_id) {
                throw RuntimeError("本集生成期间剧本已重新确认，分镜工作区已随之更换，本次结果没有保存，"
                                   "请重新生成本集。");
            }
            // The run's own changes are found by comparing base_members with its workspace, and
            // they are applied to the newest document. What another save changed in the meantime
            // is thus carried into the result.
            return std::make_pair(
                EpisodeAssembly::_merge_workspace(
                    EpisodeAssembly::_rebase_workspace(base_members, workspace, *newest->document),
                    adaptation, episode, prepared.rule_pack_id, prepared.rule_pack_version, duration),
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
            // Counts the stored units that the new episode lacks. With 1 to 6 stored and 1 to 4
            // made, two would disappear, so nothing is saved.
            const std::size_t dropped =
                static_cast<std::size_t>(std::count_if(stored_indices.begin(), stored_indices.end(),
                                                       [&](long long index) { return !made.count(index); }));
            if (dropped > 0) {
                throw RuntimeError(fmt::format(
                    "第{}个分镜暂未生成成功。本集原有的{}个分镜单元保持不变，这次新生成的单元没有替换它们；"
                    "再次点击会重新制作本集。原因：{}",
                    failures.front().unit_index, stored_indices.size(), failures.front().message));
            }
            store_.save_on_newest(ctx, [&](const SavedWorkspace* newest) {
                auto [merged, base] = merged_into(newest);
                store_.save_workspace(
                    ctx, std::move(merged),
                    fmt::format("保存第{}集已完成的{}/{}个分镜单元", episode_index, unit_count, total),
                    std::vector<std::string>{adaptation.revision_id}, base);
            });
            // Set before the throw: the saved part uses the new dossier, so the guard must not put
            // the old one back. The throw still marks the run as failed in the ledger.
            stored_own = true;
            throw RuntimeError(fmt::format(
                "第{}个分镜暂未生成成功。已完成的{}个单元已经保存，再次点击会从失败位置继续。原因：{}",
                failures.front().unit_index, unit_count, failures.front().message));
        }

        // ---- 21. success ----
        Readers::_report(progress, 63, "正在核对剧情覆盖、连续性和资产准备状态……");
        // Finishing the run and publishing the workspace are one call here, made against the
        // revision that the merge was based on.
        store_.save_on_newest(ctx, [&](const SavedWorkspace* newest) {
            auto [merged, base] = merged_into(newest);
            CoreResult result;
            result.status = "COMPLETED";
            result.output = std::move(merged);
            result.publish_layer = ::zorvan::dossier::PRODUCTION;
            result.activate_revision = true;
            result.change_summary =
                fmt::format("生成第{}集{}个{}秒分镜并建立逐镜资产清单", episode_index, unit_count, duration);
            result.base_revision_id = std::move(base);
            services_.core_orchestrator().finish(ctx, prepared.run_id, result);
        });
        // Reached only once the save has gone through; an error in it leaves the flag false and
        // lets the guard restore a replaced dossier.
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
            services_.core_orchestrator().finish(ctx, prepared.run_id, failed);
        } catch (...) {
            // The caller needs the run's own failure, not the failure to record it.
        }
        // Rethrowing the stored exception keeps its original type, so callers can still tell a
        // ValueError from a RuntimeError.
        std::rethrow_exception(failure);
    }

    // ---- 22. after the guard ----
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                    std::string(project_status::STORYBOARD_ASSET_READY), ctx.project_id);
    });
    const Json& assets = Readers::_member(episode, "asset_progress");
    const long long bound = py::read_int(Readers::_member(assets, "bound")).value_or(0);
    const long long required = py::read_int(Readers::_member(assets, "required")).value_or(0);
    // With assets required the bar stops at 65, whatever is already bound, because preparing them
    // comes next; with none required the episode is at 100.
    Readers::_report(progress, required > 0 ? 65 : 100,
                     fmt::format("本集{}个分镜已生成；进入资产准备阶段，已绑定{}/{}。",
                                 episode["units"].size(), bound, required));
    return episode;
}

} // namespace zorvan::storyboard
