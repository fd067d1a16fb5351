/*
 * Writes labelled prompt text for single units, batches and optimisation requests, and merges an
 * optimisation answer into a copy of the stored unit. The single-unit builders share one head and
 * look up neighbouring units by unit_index; the 30-second prompt and the optimisation also draw on
 * the script's beat ledger. The optimisation prompt and the merge form a pair: both number the
 * object segments from 1 and both decide in the same way whether the length changes. They
 * therefore have to be given the same stored unit and the same target length.
 */
#include "services/storyboard/prompts/unit_prompts.h"

#include "core/errors.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/prompt_timing.h"
#include "services/storyboard/knowledge/script_ledger.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace zorvan::storyboard {

namespace {

std::string one_line(const Json& value) {
    return json_text::dumps(value, json_text::Profile::plain);
}

// The value under the key, or the fallback when it is missing or null.
Json value_or(const Json& record, std::string_view key, Json fallback) {
    // Null alone selects the fallback; an empty text, a zero or an empty array that is present is
    // returned as it stands.
    const Json& value = member(record, key);
    return value.is_null() ? std::move(fallback) : value;
}

std::string style_text(const Json& visual_dossier) {
    const Json& profile = member(visual_dossier, "style_profile");
    return one_line(profile.is_null() ? Json::object() : profile);
}

std::string cards_text(const Json& asset_cards) {
    return one_line(asset_cards.is_null() ? Json::array() : asset_cards);
}

// The beat ledger of the script; a script whose scenes cannot be read gives no beats, so that a prompt
// is still written.
Json ledger_of(const Json& script) {
    try {
        // Only ValueError counts as an unreadable script; an exception of another type passes
        // through to the caller.
        return ScriptLedger::_script_beat_ledger(script);
    } catch (const ValueError&) {
        return Json::array();
    }
}

// The ledger rows of the item's beats, in the item's order; beats the ledger lacks are left out.
std::vector<const Json*> item_beat_rows(const Json& ledger, const Json& coverage_item) {
    // The pointers refer into the ledger, so it has to stay alive and unchanged while the rows are
    // in use. Both callers keep it in a local variable for that reason.
    std::vector<const Json*> rows;
    for (const auto& id :
         ScriptLedger::_normalize_source_beat_ids(member(coverage_item, "source_beat_ids"))) {
        for (const auto& row : ledger) {
            // The first row with the id is taken and the search stops, so a beat id that occurs
            // twice in the ledger still gives one row.
            if (Readers::_as_text(member(row, "beat_id")) == id) {
                rows.push_back(&row);
                break;
            }
        }
    }
    return rows;
}

const Json& plan_items(const Json& coverage_plan) {
    // The result is a reference, so the empty fallback has to be static; a local array would be
    // gone when the caller reads it.
    static const Json empty = Json::array();
    const Json& items = member(coverage_plan, "coverage_items");
    return items.is_array() ? items : empty;
}

// The neighbour context of the plan item with the given index; {} when there is none.
Json neighbour_context(const Json& coverage_plan, std::optional<long long> index) {
    // The search goes by unit_index and not by position in the plan. For unit 1 the previous index
    // is 0, which gives {} unless the plan holds an item numbered 0.
    const Json* item = index ? find_indexed(plan_items(coverage_plan), "unit_index", *index) : nullptr;
    return item ? UnitPrompts::_compact_coverage_context(*item) : Json::object();
}

// An unreadable index stays empty, so the neighbour lookup is skipped and no arithmetic is done on
// a made-up number.
std::optional<long long> shifted(std::optional<long long> index, long long by) {
    return index ? std::optional<long long>(*index + by) : std::nullopt;
}

// "【当前项目】…", "【当前集】…" and "【当前单元】…": the head of both single-unit prompts.
std::string unit_head(std::string_view project_name, const Json& script, const Json& coverage_plan,
                      const Json& coverage_item, int rule_duration_seconds) {
    // The item's own duration takes precedence and the rule duration stands in for null only. The
    // total after the slash is the size of the plan's list: unit 3 of a plan with 12 items reads
    // 第3/12个.
    const Json& duration = member(coverage_item, "duration_seconds");
    std::string actual = duration.is_null() ? std::to_string(rule_duration_seconds) : py::text_form(duration);
    return "【当前项目】" + std::string(project_name) + "\n【当前集】第" +
           py::text_form(member(script, "episode_index")) + "集｜" + text_of(member(script, "title")) +
           "\n【当前单元】第" + py::text_form(member(coverage_item, "unit_index")) + "/" +
           std::to_string(plan_items(coverage_plan).size()) + "个，实际" + actual + "秒";
}

// Tells whether an optimisation also changes the unit's length. A stored length that cannot be
// read is replaced by the target and so counts as unchanged; stored 10 with target 15 gives true.
// The optimisation prompt and the merge both ask this function, which keeps the times requested in
// step with the times accepted.
bool duration_changes(const Json& stored_unit, int target_duration_seconds) {
    auto stored = prompt_timing::seconds_of(member(stored_unit, "duration_seconds"));
    return stored.value_or(target_duration_seconds) != static_cast<double>(target_duration_seconds);
}

} // namespace

Json UnitPrompts::_compact_coverage_context(const Json& coverage_item) {
    Json context = Json::object();
    if (!coverage_item.is_object()) {
        return context;
    }
    for (const char* key : {"unit_index", "core_event", "opening_state", "ending_state"}) {
        auto it = coverage_item.find(key);
        // The end test has to come first because the other two read through the iterator. Null and
        // empty texts are skipped, while a zero or an empty array would be kept.
        if (it == coverage_item.end() || it->is_null() ||
            (it->is_string() && it->get_ref<const std::string&>().empty())) {
            continue;
        }
        context[key] = *it;
    }
    return context;
}

// ---- unit requests ------------------------------------------------------------------------------

std::string UnitPrompts::_unit_user_prompt(std::string_view project_name, const Json& script,
                                           const Json& previous, const Json& following,
                                           const Json& visual_dossier, const Json& asset_cards,
                                           const Json& coverage_plan, const Json& coverage_item,
                                           int rule_duration_seconds, std::string_view rule_pack_id,
                                           std::string_view asset_rule_version,
                                           std::string_view prompt_variant) {
    // The 30-second pack leaves here with its own layout. The prompt variant is not handed on, and
    // the short-unit writing instructions added at the end of this function do not apply to it.
    if (rule_pack_id == WorkspaceRecords::NARRATIVE_30S_RULE_PACK_ID) {
        return _unit_user_prompt_30s(project_name, script, previous, following, visual_dossier, asset_cards,
                                     coverage_plan, coverage_item, rule_duration_seconds, asset_rule_version);
    }
    // The index may be unreadable; both neighbour lines then show {} and the rest of the prompt is
    // written as usual.
    auto index = py::read_int(member(coverage_item, "unit_index"));
    std::string prompt = unit_head(project_name, script, coverage_plan, coverage_item, rule_duration_seconds);
    prompt += "\n【对应剧本场景】" + one_line(value_or(coverage_item, "source_scene_nos", Json::array()));
    // This prompt shows source_beat_range, whereas the 30-second prompt and the batch task cards
    // show source_beat_ids.
    prompt += "\n【对应剧本节拍】" + one_line(value_or(coverage_item, "source_beat_range", Json::array()));
    prompt += "\n【本单元唯一核心事件】" + text_of(member(coverage_item, "core_event"));
    prompt += "\n【剧本覆盖依据】" + text_of(member(coverage_item, "script_evidence"));
    prompt += "\n【指定开场状态】" + text_of(member(coverage_item, "opening_state"));
    prompt += "\n【指定结尾状态】" + text_of(member(coverage_item, "ending_state"));
    // The neighbours give the model the states this unit has to join on to: unit 4 shows the
    // compacted items 3 and 5, without their other plan fields.
    prompt += "\n【上一单元目标状态】" + one_line(neighbour_context(coverage_plan, shifted(index, -1)));
    prompt += "\n【下一单元目标状态】" + one_line(neighbour_context(coverage_plan, shifted(index, 1)));
    prompt += "\n\n【上一集连续状态】\n" + one_line(previous);
    prompt += "\n\n【下一集衔接提示】\n" + one_line(following);
    prompt += "\n\n【本剧精简画风卡】\n" + style_text(visual_dossier);
    prompt += "\n\n【当前单元相关资产】\n" + cards_text(asset_cards);
    prompt += "\n\n以上资料已经过软件筛选，只生成当前单元。外形由参考图锁定。"
              "每个镜头段只写人物站位、可执行动作和运镜，只有人物开口说话时才写台词和口型；"
              "同一场景只切换机位，后续镜头段必须沿用第一段已出现的门窗、桌椅、左右方位和主光方向，"
              "不得另起一条空间轴线；"
              "前一日、回忆和闪回画面的scene_transition填写回忆或画面转场，用压缩转场或匹配切进入，"
              "不得写成同场过肩镜头；"
              "更换地点时scene_transition填写物理场景转场；"
              "资产先检查能否复用；"
              "与当前空间相连但功能独立的子空间按NEW新场景处理，不要当作运镜；"
              "凹痕、碎石、藤蔓、灰尘和裂缝属于场景本身，不得拆成道具；"
              "画面中出现的服装必须写明颜色和款式，不得只写上衣、下装、鞋袜；"
              "不写人物评价，也不要特写尚未发生的事情。";
    // The rule pack and the variant have not shaped the text so far; what depends on them is added
    // here, after the material.
    return UnitRequestRules::_append_short_unit_writing_instructions(prompt, rule_pack_id, prompt_variant);
}

std::string UnitPrompts::_unit_user_prompt_30s(std::string_view project_name, const Json& script,
                                               const Json& previous, const Json& following,
                                               const Json& visual_dossier, const Json& asset_cards,
                                               const Json& coverage_plan, const Json& coverage_item,
                                               int rule_duration_seconds,
                                               std::string_view /*asset_rule_version*/) {
    auto index = py::read_int(member(coverage_item, "unit_index"));
    Json ledger = ledger_of(script);
    // The facts are whole ledger rows in the order of the item's beat ids. An unreadable script,
    // or ids the ledger lacks, leaves an empty array and the prompt is still written.
    Json facts = Json::array();
    for (const Json* row : item_beat_rows(ledger, coverage_item)) {
        facts.push_back(*row);
    }
    std::string prompt = unit_head(project_name, script, coverage_plan, coverage_item, rule_duration_seconds);
    // This line names the length of the rule pack, while the head names the item's own length. A
    // closing unit of 20 seconds under a 30-second rule therefore reads 实际20秒 above and 沿用30秒
    // here, and the text forbids padding it out.
    prompt += "\n【分镜规则】沿用" + std::to_string(rule_duration_seconds) +
              "秒叙事规则；尾段不得补时、拉长或新增剧情";
    prompt += "\n【对应剧本场景】" + one_line(value_or(coverage_item, "source_scene_nos", Json::array()));
    prompt += "\n【对应剧本节拍】" + one_line(value_or(coverage_item, "source_beat_ids", Json::array()));
    prompt += "\n【唯一叙事目标】" + text_of(member(coverage_item, "core_event"));
    prompt += "\n【准确剧本依据】" + text_of(member(coverage_item, "script_evidence"));
    prompt += "\n【指定开场状态】" + text_of(member(coverage_item, "opening_state"));
    prompt += "\n【指定结尾状态】" + text_of(member(coverage_item, "ending_state"));
    prompt += "\n【上一单元】" + one_line(neighbour_context(coverage_plan, shifted(index, -1)));
    prompt += "\n【下一单元】" + one_line(neighbour_context(coverage_plan, shifted(index, 1)));
    prompt += "\n【本单元逐节拍事实卡】" + one_line(facts);
    prompt += "\n【本剧精简画风卡】" + style_text(visual_dossier);
    prompt += "\n【本单元标准资产卡】" + cards_text(asset_cards);
    prompt += "\n\n【上一集连续状态】" + one_line(previous);
    prompt += "\n【下一集衔接提示】" + one_line(following);
    prompt += "\n以上资料已经过软件筛选，只生成当前单元。外形由参考图锁定。每段只写画面站位、可执行动作和运镜"
              "；同一场景只换机位。";
    return prompt;
}

std::string UnitPrompts::_unit_batch_user_prompt(std::string_view project_name, const Json& script,
                                                 const Json& previous, const Json& following,
                                                 const Json& visual_dossier, const Json& asset_cards,
                                                 const Json& coverage_plan, const Json& coverage_items,
                                                 std::string_view rule_pack_id, int rule_duration_seconds,
                                                 std::string_view prompt_variant) {
    // Zero or a negative length falls back to 10 seconds.
    const int duration = rule_duration_seconds > 0 ? rule_duration_seconds : 10;
    const bool lens = UnitRequestRules::_is_lens_enhanced(rule_pack_id);
    Json tasks = Json::array();
    // A value that is not an array gives no task cards, and the prompt then asks for 0 units.
    if (coverage_items.is_array()) {
        for (const auto& item : coverage_items) {
            // Skipped entries do not count: the number of units asked for below comes from the
            // finished cards and not from the incoming list.
            if (!item.is_object()) {
                continue;
            }
            auto index = py::read_int(member(item, "unit_index"));
            // A missing or zero duration is replaced by the batch duration on the card, so the
            // model does not receive a task without a length.
            Json seconds = member(item, "duration_seconds");
            // The unit_index is copied untouched because the prompt demands it back unchanged. The
            // two neighbour contexts come from the whole plan, so they can describe units that are
            // not part of this batch.
            tasks.push_back(Json{
                {"unit_index", member(item, "unit_index")},
                {"duration_seconds", py::is_falsy(seconds) ? Json(duration) : seconds},
                {"core_event", value_or(item, "core_event", "")},
                {"script_evidence", value_or(item, "script_evidence", "")},
                {"source_scene_nos", value_or(item, "source_scene_nos", Json::array())},
                {"source_beat_ids", value_or(item, "source_beat_ids", Json::array())},
                {"opening_state", value_or(item, "opening_state", "")},
                {"ending_state", value_or(item, "ending_state", "")},
                {"previous_unit", neighbour_context(coverage_plan, shifted(index, -1))},
                {"next_unit", neighbour_context(coverage_plan, shifted(index, 1))},
            });
        }
    }
    std::string prompt = "【当前项目】" + std::string(project_name) + "\n【当前集】第" +
                         py::text_form(member(script, "episode_index")) + "集｜" +
                         text_of(member(script, "title"));
    // The count and length are repeated in words: three cards at 10 seconds ask for 3 independent
    // 10-second units and rule out joining them into one of 30.
    prompt +=
        fmt::format("\n【本批任务】按任务卡顺序生成{}个相互独立的{}秒分镜单元；units必须与任务卡数量相同、"
                    "unit_index原样返回，不能合并成30秒单元。",
                    tasks.size(), duration);
    prompt += "\n【分镜任务卡】" + one_line(tasks);
    prompt += "\n【本剧精简画风卡】" + style_text(visual_dossier);
    prompt += "\n【本批相关资产卡】" + cards_text(asset_cards);
    // The previous and next episode share one JSON object here, whereas the single-unit prompts
    // give them a line each.
    prompt += "\n【跨集承接】" + one_line(Json{{"previous_episode", previous}, {"next_episode", following}});
    prompt += "\n每个unit必须独立连续覆盖自己的0至duration_seconds。";
    // The segment count is the main difference between the packs: 2 to 6 segments with
    // camera-language enhancement, otherwise 1 to 3 with the batch length written in. Both texts
    // allow at most one physical change of place.
    prompt +=
        lens ? std::string("当前是镜头语言强化：按剧情密度用2至6段，默认四段骨架，不要机械限制为1至3段；"
                           "最多只允许一次明确物理场景转场。")
             : fmt::format("每个{}秒unit优先使用1至3个镜头段，最多只允许一次明确物理场景转场；", duration);
    prompt += "电话、语音消息或画外回话的远端物理场景没有提供时，只表现声音和在场人物的反应，"
              "不得单独给远端人物特写或分屏；"
              "明确进入新物理地点的镜头要填写自己的scene_id和scene_name，不得沿用上一地点；"
              "外形由参考图锁定；";
    // The limit to positions, actions and camera moves is left out for the enhanced pack.
    if (!lens) {
        prompt += "每段只写用到的人物站位、动作和运镜；";
    }
    prompt += "同一场景只换机位，沿用第一段的门窗、桌椅、左右方位和主光方向；"
              "前一日、回忆和闪回填写回忆或画面转场，不得写成同场过肩镜头；"
              "相连但功能独立的子空间按NEW新场景处理；"
              "凹痕、碎石、藤蔓、灰尘和裂缝属于场景；"
              "asset_bindings只返回asset_id、asset_type、name、decision、state_name；"
              "不要输出资产长提示词、负面词或解释，软件会从本地视觉档案补齐。";
    return UnitRequestRules::_append_short_unit_writing_instructions(prompt, rule_pack_id, prompt_variant);
}

// ---- optimisation -------------------------------------------------------------------------------

std::pair<std::string, std::string> UnitPrompts::_unit_optimization_prompts(
    const Json& script, const Json& visual_dossier, const Json& relevant_assets, const Json& coverage_item,
    const Json& stored_unit, const Json& optimization_targets, int target_duration_seconds,
    std::string_view rule_pack_id, std::string_view prompt_variant) {
    const int target = target_duration_seconds;
    const Json& stored_duration = member(stored_unit, "duration_seconds");
    // The stored length is quoted in its stored form. It reaches the text only when the length
    // changes, and that requires a stored value that can be read as seconds.
    std::string original =
        prompt_timing::seconds_of(stored_duration) ? py::text_form(stored_duration) : std::to_string(target);
    // With stored 10 and target 15 the model is told to spread the same number of segments over 0
    // to 15 seconds. Otherwise the times have to stay exactly as they are, and the merge ignores
    // times in the patches.
    std::string timing =
        duration_changes(stored_unit, target)
            ? fmt::format("本次经用户确认从{}秒调整为{}秒；保持镜头段数量不变，重新分配连续时间，"
                          "使第一段从0秒开始、最后一段结束于目标时长。",
                          original, target)
            : std::string("镜头段数量、顺序、start_sec和end_sec必须与现有单元完全一致。");
    // The answer format described here is the one the merge accepts: title plus segment_patches,
    // numbered from 1, with the text fields it copies. A change to the keys or the numbering has
    // to be made in both functions.
    std::string system =
        fmt::format(
            "你只负责优化一个{}秒漫剧分镜单元，只修复【待优化问题】中列出的问题，不要重写整个单元。"
            "第5步权威节拍、核心事件、台词、旁白、镜头段数量、资产ID和参考图都是不可变事实；"
            "不得新增剧情、人物、地点、道具、台词或旁白。"
            "只输出一个标准JSON对象，包含title和segment_patches；segment_patches只放真正需要修改的镜头段，"
            "segment_index从1开始计数，每个补丁都要返回该段完整的start_sec、end_sec、image、action、camera、"
            "audio、performance、scene_transition、scene_id、scene_name；"
            "不要输出完整单元，不要输出asset_bindings，不要输出解释、Markdown或自检文字。",
            target) +
        timing;

    Json beats = Json::array();
    Json ledger = ledger_of(script);
    for (const Json* row : item_beat_rows(ledger, coverage_item)) {
        // Four fields of the ledger row are passed on, enough to check wording and speaker; the
        // 30-second prompt sends the complete row.
        beats.push_back(Json{{"beat_id", member(*row, "beat_id")},
                             {"type", member(*row, "type")},
                             {"speaker", member(*row, "speaker")},
                             {"content", member(*row, "content")}});
    }
    Json segments = Json::array();
    const Json& stored_segments = member(stored_unit, "segments");
    if (stored_segments.is_array()) {
        for (const auto& segment : stored_segments) {
            // Entries that are not objects get no card and no number, just as the merge leaves
            // them out of its targets.
            if (!segment.is_object()) {
                continue;
            }
            // The number is the position among the cards and not in the stored array. With an
            // object, a null and another object the cards are numbered 1 and 2, and the merge
            // resolves 2 to the same third entry.
            Json card = {{"segment_index", segments.size() + 1},
                         {"start_sec", value_or(segment, "start_sec", 0)},
                         {"end_sec", value_or(segment, "end_sec", 0)}};
            for (const char* key : {"image", "action", "camera", "audio", "performance", "scene_transition",
                                    "scene_id", "scene_name"}) {
                card[key] = value_or(segment, key, "");
            }
            // The beat ids are shown for reference; the merge does not take them from a patch.
            card["source_beat_ids"] = value_or(segment, "source_beat_ids", Json::array());
            segments.push_back(std::move(card));
        }
    }
    Json assets = Json::array();
    if (relevant_assets.is_array()) {
        for (const auto& asset : relevant_assets) {
            if (!asset.is_object()) {
                continue;
            }
            // A missing flag means the asset is used in the video; a flag that is present with an
            // empty or zero value means it is not.
            auto in_video = asset.find("use_in_video");
            assets.push_back(Json{{"asset_id", value_or(asset, "asset_id", "")},
                                  {"asset_type", value_or(asset, "asset_type", "")},
                                  {"name", value_or(asset, "name", "")},
                                  {"state_name", value_or(asset, "state_name", "")},
                                  {"asset_role", value_or(asset, "asset_role", "")},
                                  {"use_in_video", in_video == asset.end() || !py::is_falsy(*in_video)}});
        }
    }
    Json style = Json::object();
    const Json& profile = member(visual_dossier, "style_profile");
    // Unlike the other prompts, which send the complete style profile, this one sends four keys
    // and drops those that are empty or blank.
    for (const char* key : {"genre", "era", "visual_style", "color_system"}) {
        const Json& value = member(profile, key);
        if (!py::is_falsy(value) &&
            !(value.is_string() && text::is_blank(value.get_ref<const std::string&>()))) {
            style[key] = value;
        }
    }

    std::string user =
        "【待优化问题】" + one_line(optimization_targets.is_null() ? Json::array() : optimization_targets);
    user += "\n【不可变核心事件】" + text_of(member(coverage_item, "core_event"));
    user += "\n【第5步权威节拍】" + one_line(beats);
    user += "\n【现有标题】" + text_of(member(stored_unit, "title"));
    user += "\n【现有镜头段】" + one_line(segments);
    user += "\n【当前单元可用资产】" + one_line(assets);
    user += "\n【精简画风】" + one_line(style);
    user += "\n只改与待优化问题直接相关的段。台词和旁白必须逐字保持第5步权威节拍原文；没有台词的段不得新增说"
            "话内容。"
            "同一空间只调整机位，不得换成新地点。";
    // The writing instructions are added for the enhanced pack or the English variant; other
    // optimisation requests end with the rules above.
    if (UnitRequestRules::_is_lens_enhanced(rule_pack_id) || UnitRequestRules::_is_h3_en(prompt_variant)) {
        user = UnitRequestRules::_append_short_unit_writing_instructions(user + "\n", rule_pack_id,
                                                                         prompt_variant);
    }
    return {std::move(system), std::move(user)};
}

Json UnitPrompts::_apply_unit_optimization_patch(const Json& stored_unit, const Json& answer,
                                                 int target_duration_seconds) {
    // Validates the answer step by step and edits a copy, so an exception at any step discards the
    // partial edits and leaves the stored unit as it was.
    Json patch = Readers::_unwrap_result(answer);
    // One of these keys is enough to refuse the answer, even if it also holds usable patches,
    // because the merge accepts changes to segments and title and nothing wider.
    if (patch.contains("unit") || patch.contains("units") || patch.contains("asset_bindings")) {
        throw ValueError("AI智能优化返回了完整单元，系统已拒绝覆盖原分镜。");
    }
    // An empty array passes this check. It can still succeed through a new title, provided the
    // length stays the same; with no new title it ends in the error for an unchanged unit.
    const Json& patches = member(patch, "segment_patches");
    if (!patches.is_array()) {
        throw ValueError("AI智能优化没有返回镜头段补丁。");
    }

    Json merged = stored_unit.is_object() ? stored_unit : Json::object();
    // The pointers lead into the segments array of the copy. That array must not grow, shrink or
    // move while they are in use; title and duration are written after the loop that needs them.
    std::vector<Json*> targets;
    auto segments = merged.find("segments");
    if (segments != merged.end() && segments->is_array()) {
        for (auto& segment : *segments) {
            if (segment.is_object()) {
                targets.push_back(&segment);
            }
        }
    }
    // Without an object segment there is nothing a patch number could refer to.
    if (targets.empty()) {
        throw ValueError("当前分镜没有可安全优化的镜头段。");
    }
    const bool retimed = duration_changes(stored_unit, target_duration_seconds);

    // One flag per target serves two checks: it catches a segment patched twice, and after the
    // loop it shows whether a change of length covered all segments.
    std::vector<bool> patched(targets.size(), false);
    for (const auto& segment_patch : patches) {
        if (!segment_patch.is_object()) {
            throw ValueError("AI智能优化返回了无效的镜头段补丁。");
        }
        const Json& raw_index = member(segment_patch, "segment_index");
        // A missing number becomes 0 and fails the range check below. A number that is present but
        // unreadable gets its own message.
        auto index = raw_index.is_null() ? std::optional<long long>(0) : py::read_int(raw_index);
        if (!index) {
            throw ValueError("AI智能优化的镜头段序号无效。");
        }
        // The range is tested before the flag is read, which keeps the access inside the vector.
        // With three targets, 1 to 3 are accepted once each; 0, 4 or a second 2 is refused.
        if (*index < 1 || *index > static_cast<long long>(targets.size()) || patched[*index - 1]) {
            throw ValueError("AI智能优化试图修改不存在或重复的镜头段。");
        }
        patched[*index - 1] = true;
        Json& target = *targets[*index - 1];
        // Times are taken over only when the length changes, and then the patch needs both of
        // them. In the other case start_sec and end_sec in the answer have no effect.
        if (retimed) {
            auto start = prompt_timing::seconds_of(member(segment_patch, "start_sec"));
            auto end = prompt_timing::seconds_of(member(segment_patch, "end_sec"));
            if (!start || !end) {
                throw ValueError("调整时长时镜头补丁必须包含有效时间范围。");
            }
            target["start_sec"] = *start;
            target["end_sec"] = *end;
        }
        for (const char* key : {"image", "action", "camera", "audio", "performance", "scene_transition",
                                "scene_id", "scene_name"}) {
            auto it = segment_patch.find(key);
            // A field the patch leaves out keeps its stored text.
            if (it == segment_patch.end()) {
                continue;
            }
            // Null is treated like an empty text, so it meets the same rules for clearing a field.
            std::string value = it->is_null() ? std::string() : text::trim(Readers::_as_text(*it));
            std::string_view field = key;
            if (value.empty() && (field == "image" || field == "action" || field == "camera")) {
                throw ValueError("AI智能优化不能清空镜头画面、动作或运镜。");
            }
            // An empty scene id or name means that the stored one stays, so a careless patch
            // cannot detach the segment from its place.
            if (value.empty() && (field == "scene_id" || field == "scene_name")) {
                continue;
            }
            // An empty text can reach this line for audio, performance and scene_transition, and
            // it clears the stored value there.
            target[key] = value;
        }
    }

    std::string title = text::trim(Readers::_as_text(member(patch, "title")));
    // An empty title in the answer keeps the stored one, and an equal one is no change.
    if (!title.empty() && title != Readers::_as_text(member(stored_unit, "title"))) {
        merged["title"] = title;
    }
    if (retimed) {
        // A segment without a patch would keep its times from the old length. Going from 10 to 15
        // seconds with three segments, patches for the first two alone are refused.
        if (std::find(patched.begin(), patched.end(), false) != patched.end()) {
            throw ValueError("调整单元时长必须返回全部镜头段的时间补丁。");
        }
        merged["duration_seconds"] = target_duration_seconds;
    }
    // An answer that merely repeats the stored content is an error, so the caller does not take it
    // for an improvement. This comparison has to follow the title and duration edits, which count
    // as changes too.
    if (merged == stored_unit) {
        throw ValueError("AI智能优化没有产生可验证的有效修改，原分镜已保留。");
    }
    // The merged unit is wrapped like an answer with a single unit; the empty episode title
    // carries no new name.
    return Json{{"episode_title", ""}, {"units", Json::array({std::move(merged)})}};
}

} // namespace zorvan::storyboard
