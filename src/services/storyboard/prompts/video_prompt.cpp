/*
 * Turns one storyboard unit into the Chinese prompt for a video model and, separately, into a JSON
 * object of prompt blocks. For the prompt, the bindings are first filtered and sorted; a binding's
 * position in that list plus one is its picture number, so the reference, lighting and continuity
 * sections must receive the same list. The sections then add their lines in a fixed order, and the
 * timeline carries the last known scene from segment to segment to choose transitions. The lists
 * hold pointers into the unit, which must outlive them. The prompt blocks read the bindings
 * directly, with a wider filter.
 */
#include "services/storyboard/prompts/video_prompt.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/knowledge/prompt_timing.h"
#include "services/storyboard/knowledge/unit_request_rules.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/prompts/voice_locks.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorvan::storyboard {

namespace {

using prompt_timing::duration_of;
using prompt_timing::seconds_of;
using prompt_timing::seconds_text;
using prompt_timing::tail_start;
using prompt_timing::unit_index_of;

// A unit without a length counts as this many seconds.
constexpr long long DEFAULT_DURATION = 10;

// Used when the unit names no time, and also when its time text turns out to be the name of a
// location.
constexpr std::string_view GENERIC_TIME_LIGHT =
    "按当前剧本和视觉档案中的时代、季节、时间、天气及光线方向执行，保持前后镜头连续。";
constexpr std::string_view NO_REFERENCES_LINE = "本单元无独立绑定参考图；人物、场景和道具以镜头正文为准。";

std::string name_of(const Json& binding) {
    return text::trim(Readers::_as_text(member(binding, "name")));
}

const Json& list_of(const Json& unit, std::string_view key) {
    // Callers bind the result to a reference and take addresses of its elements, so the fallback
    // is static and the unit's own array is returned without a copy.
    static const Json empty = Json::array();
    const Json& value = member(unit, key);
    return value.is_array() ? value : empty;
}

// Distinct non-empty trimmed texts in order of first appearance.
// The unit's negative rules as non-empty trimmed texts.
std::vector<std::string> negative_texts(const Json& unit) {
    std::vector<std::string> texts;
    // The rules may be an array or one plain text; other types give none. Repeated rules stay in
    // the result: the prompt section removes them itself, while the prompt blocks pass them on.
    const Json& value = member(unit, "negative_constraints");
    if (value.is_array()) {
        for (const auto& item : value) {
            std::string rule = text_of(item);
            if (!rule.empty()) {
                texts.push_back(std::move(rule));
            }
        }
    } else if (value.is_string()) {
        std::string rule = text_of(value);
        if (!rule.empty()) {
            texts.push_back(std::move(rule));
        }
    }
    return texts;
}

// The second parameter is a const reference, so callers can pass a braced list of a heading, a
// text and an empty string for the blank line.
void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
}

// The scene a segment is in: its scene id, else its scene name.
std::string scene_of(const Json& segment) {
    // The results are compared to detect a change of place, so segments in one place should carry
    // the same id, or the same name if they have no id.
    std::string scene = text::trim(text_of(member(segment, "scene_id")));
    return scene.empty() ? text::trim(text_of(member(segment, "scene_name"))) : scene;
}

// A prompt-block reference label: the role's label, the role code when it has none, "参考" without the
// key; an empty role falls back to the decision.
std::string reference_role_label(const Json& binding) {
    if (!binding.contains("asset_role")) {
        return "参考";
    }
    std::string role = text_of(binding.at("asset_role"));
    std::string label = role;
    for (const auto& [code, display] : WorkspaceRecords::DISPLAY_ROLES()) {
        if (code == role) {
            label = display;
            break;
        }
    }
    if (!label.empty()) {
        return label;
    }
    std::string decision = binding.contains("decision") ? text_of(binding.at("decision")) : "";
    return decision.empty() ? "参考" : decision;
}

// The names are gathered from the character bindings, including those marked NO_ASSET, because
// they serve to remove people from location descriptions and not to list references.
std::vector<std::string> character_names(const Json& unit) {
    std::vector<std::string> names;
    for (const auto& binding : list_of(unit, "asset_bindings")) {
        if (binding.is_object() && upper_of(member(binding, "asset_type")) == "CHARACTER") {
            add_distinct(names, name_of(binding));
        }
    }
    return names;
}

} // namespace

// ---- layout -------------------------------------------------------------------------------------

std::string VideoPrompt::_compile_short_narrative_prompt(const Json& unit) {
    return _compile_executable_storyboard_prompt(unit);
}

std::string VideoPrompt::_compile_30s_narrative_prompt(const Json& unit) {
    return _compile_executable_storyboard_prompt(unit);
}

std::string VideoPrompt::_compile_executable_storyboard_prompt(const Json& unit) {
    // The selection is made once and shared by three sections. Selecting again with another rule
    // in one of them would shift the picture numbers against the others.
    BindingRefs assets = assets_for_video_prompt(unit);
    std::vector<std::string> lines = _compile_visual_style_requirements(unit);
    // The reference section brings no blank line of its own, unlike the later sections, which
    // start with an empty string.
    lines.emplace_back();
    append(lines, _compile_reference_bindings(unit, assets));
    append(lines, _compile_time_light_requirements(unit));
    append(lines, _compile_character_lighting(unit, assets));
    append(lines, _compile_continuity_requirements(unit, assets));
    append(lines, VoiceLocks::_compile_voice_lock_requirements(unit));
    append(lines, _compile_timeline_beats(unit));
    append(lines, _compile_negative_constraints(unit));
    return text::trim(text::join(lines, "\n"));
}

// ---- sections -----------------------------------------------------------------------------------

std::vector<std::string> VideoPrompt::_compile_visual_style_requirements(const Json& unit) {
    std::string look = _unit_visual_style_text(unit);
    // The style is normalised before it is used, because the comparison with the POV constant
    // below needs the canonical form.
    std::string camera =
        VisualStylePreferenceService::normalize_camera_style(text_of(member(unit, "camera_style_text")));
    std::string style = VisualStylePreferenceService::compose_storyboard_style(look, camera);
    // With neither a look nor a camera style to compose, a general reference to the visual dossier
    // fills the heading.
    if (style.empty()) {
        style = "按本剧视觉档案的画风、时代材质和色彩执行";
    }
    std::vector<std::string> lines = {
        "【画面风格】", style,
        "全单元人物、场景、道具和光线都按上述画风执行，不要改成另一种题材或渲染体系。"};
    // The opening rule has an exception built in: segments that name another camera position may
    // leave the first-person view.
    if (camera == VisualStylePreferenceService::CAMERA_STYLE_POV) {
        lines.emplace_back(
            "全单元默认第一视角（POV）；未标明改用其他机位时，不要切成过肩、第三人称跟拍或旁观全景。");
    }
    return lines;
}

std::vector<std::string> VideoPrompt::_compile_reference_bindings(const Json& unit,
                                                                  const BindingRefs& assets) {
    std::vector<std::string> lines = {"【本单元参考图绑定】"};
    // For a later unit this line can stand next to a picture number: with no assets, the previous
    // tail frame becomes 图1.
    if (assets.empty()) {
        lines.emplace_back(NO_REFERENCES_LINE);
    }
    // Picture numbers start at 1 and follow the list order, so the first kept asset is 图1. A
    // missing name is replaced to keep the line complete.
    for (std::size_t i = 0; i < assets.size(); ++i) {
        std::string name = name_of(*assets[i]);
        lines.push_back(_format_reference_binding_line(static_cast<long long>(i + 1),
                                                       name.empty() ? "未命名" : name,
                                                       _asset_reference_kind_label(*assets[i])));
    }
    // From the second unit on, the last frame of the previous unit is an additional picture after
    // the assets: three assets make it 图4. The continuity section computes the same number for its
    // opening line.
    if (unit_index_of(unit) > 1) {
        lines.push_back(_continuity_frame_label(unit, assets));
    }
    return lines;
}

std::vector<std::string> VideoPrompt::_compile_time_light_requirements(const Json& unit) {
    std::string time = _prompt_time_light(unit);
    // Units after the first are told to match the light of the one before, both in the time line
    // and in the main light line.
    bool continued = unit_index_of(unit) > 1;
    std::vector<std::string> lines = {"", "【时间光线要求】",
                                      "- 当前时间：" + time + (continued ? "，与上一单元完全连续" : "")};
    static const std::vector<std::string_view> day_words = {"白日", "白天", "午前", "午后",
                                                            "上午", "清晨", "日光", "晴天"};
    static const std::vector<std::string_view> dusk_words = {"夜", "黄昏", "傍晚", "凌晨"};
    // Plain substring search in the time text; the single character 夜 also covers words such as
    // 深夜.
    auto holds = [&](const std::vector<std::string_view>& words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view word) { return text::contains(time, word); });
    };
    // The exclusion is written only for a clear daytime. 清晨 alone gets it, while a text that holds
    // both 清晨 and 傍晚 does not, since the line would contradict it. The generic time text holds
    // none of the day words and gets no exclusion either.
    if (holds(day_words) && !holds(dusk_words)) {
        lines.emplace_back("- 时间排除：非黄昏、非傍晚、非夜晚");
    }
    lines.emplace_back(continued ? "- 主光源：按当前场景已有的自然光方向，与上一镜头连续"
                                 : "- 主光源：按当前场景已有的自然光方向");
    lines.emplace_back("- 人物面部、服装、场景结构和关键道具必须清楚可读");
    lines.emplace_back("- 禁止：黑洞化、把当前时段拍成另一种时段、人物主体发黑、无来源色光、棚拍平光");
    return lines;
}

std::vector<std::string> VideoPrompt::_compile_character_lighting(const Json& /*unit*/,
                                                                  const BindingRefs& assets) {
    std::vector<std::string> lines = {"", "【人物光影要求】"};
    // The loop runs over the whole list and skips other types, so that i + 1 remains the number
    // printed in the reference section.
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const Json& asset = *assets[i];
        if (upper_of(member(asset, "asset_type")) != "CHARACTER") {
            continue;
        }
        std::string name = name_of(asset);
        lines.push_back(fmt::format("{}（参考图{}）", name.empty() ? "未命名" : name, i + 1));
        // Animals get lines on position, being held and fur colour; the lines on brow, nose and
        // jaw are written for people.
        if (_asset_reference_kind_label(asset) == "动物") {
            lines.emplace_back("- 按本单元正文站位和持抱关系连续，不无理由进场、离场或新增异常表现");
            lines.emplace_back("- 参考图只锁定外观、比例和毛色，不继承棚拍平光");
        } else {
            lines.emplace_back("- 站在当前场景光线中；面部一侧受光、一侧柔和暗部");
            lines.emplace_back("- 眉骨、鼻梁、脸颊、下颌保留自然塑形；观察时眼神清晰，禁止整张脸压黑");
            lines.emplace_back("- 深色服装与背景保持轮廓分离");
            lines.emplace_back("- 按本单元正文站位连续，未写进入的人物不得无理由进场");
        }
    }
    // The closing rule is written even if the unit has no characters, so the section is not left
    // with a bare heading.
    lines.emplace_back("参考图光影隔离");
    lines.emplace_back(
        "人物与动物参考图只锁定外观、服装、比例和毛色，不继承棚拍平光；最终光影服从当前场景。");
    return lines;
}

std::vector<std::string> VideoPrompt::_compile_continuity_requirements(const Json& unit,
                                                                       const BindingRefs& assets) {
    long long duration = duration_of(unit, DEFAULT_DURATION);
    // The tail start comes from the same helper as in the negative constraints, which lets both
    // sections name the same silent span.
    std::string tail = seconds_text(tail_start(duration));
    std::string opening = text_of(member(unit, "opening_continuity"));
    std::string ending = text_of(member(unit, "ending_continuity"));
    std::vector<std::string> lines = {"", "【连续性要求】"};
    if (unit_index_of(unit) > 1) {
        // This has to match the number in _continuity_frame_label: two assets make the previous
        // tail frame 图3. A new picture between the assets and the frame would have to be counted
        // in both places.
        std::size_t frame = assets.size() + 1;
        lines.push_back(opening.empty() ? fmt::format("- 开场严格承接图{}上一单元尾帧状态", frame)
                                        : fmt::format("- 开场严格承接图{}：{}", frame, opening));
        lines.emplace_back("- 本单元不重复上一单元已经完成的完整过程，只从指定开场状态继续");
    } else if (!opening.empty()) {
        lines.push_back("- 开场状态：" + opening);
    }
    lines.emplace_back(
        "- 未标明物理换场、回忆或梦境转场的片段必须待在同一物理空间，只允许过肩、推近、侧拍、"
        "拉回；过肩和推近必须沿用本单元第一段已出现的门窗、桌椅、左右方位和主光方向，只改变取景，"
        "不得另起一条空间轴线去重画空间或重抽人物");
    lines.emplace_back(
        "- 剧本明确换地点时，用离场遮挡或压缩转场进入对应场景参考图，不要把两个地点画进同一连续空间");
    lines.emplace_back("- 关键道具的持有者、左右手和是否在画面中必须连续；不得无触发换手、凭空出现或消失");
    if (!ending.empty()) {
        lines.push_back("- 本单元结尾：" + ending);
    }
    lines.emplace_back("- 说话的人才能出现对应口型；旁白、内心独白和界面提示期间人物嘴部保持自然静止");
    // The tail time appears twice through {0}: speech ends before it, and from there to the unit's
    // end the picture is held without speech.
    lines.push_back(fmt::format("- 全部语音在{0}秒前结束；{0}—{1}秒固定无语音稳定尾帧", tail, duration));
    lines.emplace_back(
        "- 画面内禁止出现任何字幕文字、台词文字、配音字幕、自动识别字幕。角色台词仅通过语音和口型表现，"
        "不生成底部字幕。");
    return lines;
}

// Writes the segments in stored order, each with its time range followed by those parts that have
// text. Every part ends with an empty string, which becomes a blank line when the prompt is
// joined.
std::vector<std::string> VideoPrompt::_compile_timeline_beats(const Json& unit) {
    long long duration = duration_of(unit, DEFAULT_DURATION);
    std::vector<std::string> lines = {"", fmt::format("0—{}秒", duration), "", _compile_timeline_intro(unit),
                                      ""};
    std::string previous_scene;
    const Json& segments = list_of(unit, "segments");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Json& segment = segments[i];
        if (!segment.is_object()) {
            continue;
        }
        // A missing start reads as 0 and a missing end as the unit's length. The {:g} format drops
        // needless zeros, so 0.0 and 2.5 print as 0—2.5秒.
        double start = seconds_of(member(segment, "start_sec")).value_or(0.0);
        double end = seconds_of(member(segment, "end_sec")).value_or(static_cast<double>(duration));
        lines.push_back(fmt::format("{:g}—{:g}秒", start, end));
        lines.emplace_back();
        // The transition is chosen before previous_scene is updated below; the other way round, a
        // segment would be compared with its own scene.
        std::string transition =
            _compile_segment_transition_line(_classify_shot_transition(segment, previous_scene), i == 0);
        if (!transition.empty()) {
            append(lines, {transition, ""});
        }
        std::string scene_name = text_of(member(segment, "scene_name"));
        if (!scene_name.empty()) {
            append(lines, {"物理场景：" + scene_name, ""});
        }
        // Picture numbers written into the segment text need not match the order computed for this
        // prompt, so they are taken out and the numbering stays with the reference section.
        std::string image = _strip_model_picture_references(member(segment, "image"));
        if (!image.empty()) {
            append(lines, {"画面：", image, ""});
        }
        std::string action = _strip_model_picture_references(member(segment, "action"));
        if (!action.empty()) {
            append(lines, {"人物动作：", action, ""});
        }
        // Audio and performance go in together because the place of the acting note depends on
        // whether there is a voice-over.
        append(lines, _format_segment_speech(member(segment, "audio"), member(segment, "performance")));
        std::string camera = text_of(member(segment, "camera"));
        if (!camera.empty()) {
            append(lines, {"运镜：", camera, ""});
        }
        std::string scene = scene_of(segment);
        // A segment without a scene leaves the last known one in place. In the sequence A, none, B
        // the third segment is still compared with A and marked as a change of place.
        if (!scene.empty()) {
            previous_scene = scene;
        }
    }
    return lines;
}

std::vector<std::string> VideoPrompt::_compile_negative_constraints(const Json& unit) {
    long long duration = duration_of(unit, DEFAULT_DURATION);
    // The span without speech is stated here as a ban, using the same tail start as the continuity
    // section.
    std::string rules =
        fmt::format("禁止无剧本依据的系统UI；禁止参考图棚拍平光；禁止把当前时段拍成另一种时段；"
                    "禁止人物黑脸、灰脸；禁止{}—{}秒生成任何语音。",
                    seconds_text(tail_start(duration)), duration);
    std::vector<std::string> extra;
    for (const auto& rule : negative_texts(unit)) {
        // A rule the unit lists twice is written once, in the order of first appearance.
        add_distinct(extra, rule);
    }
    if (!extra.empty()) {
        rules += "；" + text::join(extra, "；");
    }
    return {"", "【负面约束】",
            "无字幕、无台词文字、无对白文字、无旁白文字、无配音字幕、无自动识别字幕、无歌词字幕、无底部文字、"
            "无居中文字、无角标文字、无水印、无无关汉字、无无关英文字符。",
            rules};
}

// ---- lines --------------------------------------------------------------------------------------

std::string VideoPrompt::_format_reference_binding_line(long long index, std::string_view name,
                                                        std::string_view kind) {
    // The number is printed at both ends of the line: index 2 with 客厅 and 场景 gives
    // 图2：客厅——场景（参考图2）.
    return fmt::format("图{0}：{1}——{2}（参考图{0}）", index, name, kind);
}

std::string VideoPrompt::_asset_reference_kind_label(const Json& asset) {
    std::string type = upper_of(member(asset, "asset_type"));
    std::string name = name_of(asset);
    if (type == "CHARACTER") {
        // The kind is looked up for the whole binding and then for the name by itself; one hit is
        // enough for 动物.
        bool animal = CharacterIdentity::_character_kind(asset) == "ANIMAL" ||
                      CharacterIdentity::_character_kind(Json(name)) == "ANIMAL";
        return animal ? "动物" : "人物";
    }
    // The type decides before the name is looked at, so a location whose name contains 界面 is still
    // labelled 场景.
    if (type == "LOCATION") {
        return "场景";
    }
    if (text::contains(upper_of(member(asset, "asset_role")), "UI") || text::contains(name, "界面") ||
        text::contains(text::to_upper(name), "UI")) {
        return "界面";
    }
    // What remains is labelled as a prop, including bindings of an unknown type.
    return "道具";
}

std::string VideoPrompt::_continuity_frame_label(const Json& unit, const BindingRefs& assets) {
    // The frame belongs to the unit before this one, and the number is kept at 1 or above. Unit 5
    // of episode 2 gives 第2集-4最后一帧; without an episode the label speaks of the previous unit.
    long long previous = std::max<long long>(1, unit_index_of(unit) - 1);
    std::string episode = text::trim(Readers::_as_text(member(unit, "episode_index")));
    std::string name = episode.empty() ? std::string("上一单元最后一帧")
                                       : fmt::format("第{}集-{}最后一帧", episode, previous);
    return _format_reference_binding_line(static_cast<long long>(assets.size() + 1), name, "连续性");
}

std::string VideoPrompt::_unit_visual_style_text(const Json& unit) {
    // Closing punctuation and spaces are removed because the text is combined with a camera style
    // afterwards. Working in UTF-32 lets pop_back remove a full-width mark as one character, where
    // bytes would leave a broken sequence.
    std::u32string look = text::to_u32(text_of(member(unit, "visual_style_text")));
    while (!look.empty() && (look.back() == U'。' || look.back() == U'.' || look.back() == U';' ||
                             look.back() == U'；' || text::is_space(look.back()))) {
        look.pop_back();
    }
    return text::to_utf8(look);
}

std::string VideoPrompt::_prompt_time_light(const Json& unit) {
    std::string time = text_of(member(unit, "time_and_light"));
    if (time.empty()) {
        return std::string(GENERIC_TIME_LIGHT);
    }
    for (const auto& binding : list_of(unit, "asset_bindings")) {
        // A location name in the time field says nothing about time or light, so the general
        // instruction replaces it.
        if (binding.is_object() && upper_of(member(binding, "asset_type")) == "LOCATION" &&
            name_of(binding) == time) {
            return std::string(GENERIC_TIME_LIGHT);
        }
    }
    return time;
}

std::string VideoPrompt::_compile_timeline_intro(const Json& unit) {
    long long duration = duration_of(unit, DEFAULT_DURATION);
    // The enhanced pack adds a check of speech length line by line and tells the model to keep
    // controls that did not apply out of the text.
    if (UnitRequestRules::_is_lens_enhanced(Readers::_as_text(member(unit, "rule_pack_id")))) {
        return fmt::format("这{}秒内部自动执行：首尾帧连续、人物光影塑形、逐句语音时长校验、尾帧拼接缓冲。"
                           "未触发的控制不要写进正文。",
                           duration);
    }
    return fmt::format("这{}秒内部自动执行首尾帧连续、人物光影塑形、逐句语音与尾帧拼接缓冲规则。", duration);
}

std::string VideoPrompt::_compile_segment_transition_line(std::string_view kind, bool is_opening) {
    // Memory and change of place are tested before the opening, so a unit that starts in a
    // flashback or a new place still gets its notice. The opening suppresses only the same-space
    // line, which refers back to a first segment.
    if (kind == SHOT_MEMORY) {
        return "转场：回忆或时间跳转。用压缩转场或匹配切进入；不得把另一时间层的人物当成同场过肩凭空出现。";
    }
    if (kind == SHOT_LOCATION) {
        return "转场：物理换场。用离场遮挡或压缩转场进入对应场景参考图，不要把两个地点画进同一连续空间。";
    }
    if (is_opening) {
        return {};
    }
    return "转场：同场机位。沿用本单元第一段已出现的门窗、桌椅、左右方位和主光方向；过肩、推近、侧拍、拉回只"
           "改变取景，"
           "不得另起一条空间轴线去重画房间或重抽人物。";
}

// Cleans the audio text, splits it at semicolons and sorts the clauses into voice-over, dialogue
// and effects, which are then written in that order. The acting note follows the voice-over if
// there is one and otherwise comes last.
std::vector<std::string> VideoPrompt::_format_segment_speech(const Json& audio, const Json& performance) {
    static const text::Regex no_music("(?:无背景音乐|无乐器声)[；;。]?");
    static const text::Regex clause_separators("[；;]");
    static const text::Regex voice_over("旁白|内心|独白|画外音|V\\.O\\.|VO", text::Regex::IGNORECASE);
    static const text::Regex spoken_line("[\\x{4E00}-\\x{9FFF}]{1,8}\\s*[:：].+", text::Regex::DOTALL);
    static const text::Regex dialogue_label("^对白\\s*[｜|:：]?\\s*");
    // These phrases are compared with the whole cleaned text. One of them next to other clauses
    // does not match and is treated as a clause of its own.
    static const std::vector<std::string_view> generic = {"当前场景环境声保持连续",
                                                          "按现场环境声和人物台词执行", "环境声", "无对白"};

    std::string speech = VoiceLocks::_split_voice_lock_from_audio(audio).second;
    // The music phrases go first and the loose separators after them, so that the comparison with
    // the stock phrases can succeed: 无背景音乐；环境声。 becomes 环境声。 and then 环境声, which writes no audio
    // lines.
    speech = no_music.sub(speech, [](const text::Match&) { return std::string(); });
    speech = text::strip_chars(speech, "；;。", true);
    std::string acting = text_of(performance);
    bool acting_written = false;

    std::vector<std::string> lines;
    bool is_generic = std::find(generic.begin(), generic.end(), speech) != generic.end();
    if (!speech.empty() && !is_generic) {
        std::vector<std::string> voice_overs, dialogue, effects;
        for (const auto& piece : clause_separators.split(speech)) {
            std::string clause = text::trim(piece);
            if (clause.empty()) {
                continue;
            }
            // Voice-over has to be tested first. 内心独白：走 also fits the pattern for a speaker with a
            // colon and would otherwise be written as dialogue, with lip movement.
            if (voice_over.contains_in(clause)) {
                std::string payload = _speech_payload(clause);
                // A label with nothing after it, such as 旁白：, leaves an empty payload; the clause
                // itself is then kept.
                voice_overs.push_back(payload.empty() ? clause : payload);
            } else if (text::starts_with(clause, "对白") || text::starts_with(clause, "系统音") ||
                       spoken_line.contains_in(clause)) {
                // Only the leading 对白 label is removed and the speaker stays: 对白｜母亲：走吧 becomes
                // 母亲：走吧. A clause starting with 系统音 keeps its label.
                dialogue.push_back(
                    dialogue_label.sub(clause, [](const text::Match&) { return std::string(); }));
            } else {
                // A clause with neither a speech label nor a speaker in front of a colon is taken
                // as a sound effect.
                effects.push_back(clause);
            }
        }
        if (!voice_overs.empty()) {
            std::vector<std::string> quoted;
            for (const auto& payload : voice_overs) {
                // The payload normally arrives without quotes, which are put back here; a clause
                // kept whole may already open with one and is not quoted twice.
                bool already = text::starts_with(payload, "“") || text::starts_with(payload, "\"");
                quoted.push_back(already ? payload : "“" + payload + "”");
            }
            append(lines, {"音频内容｜旁白（仅画外声音，不显示文字）：", text::join(quoted, "；"), ""});
            if (!acting.empty()) {
                append(lines, {"台词表演：", acting, ""});
                // The flag stops the acting note from appearing again at the end when it has been
                // written under the voice-over.
                acting_written = true;
            }
            append(lines, {"画面文字约束：",
                           "仅生成画外声音；人物嘴部保持自然静止；画面中不得出现本句任何文字。", ""});
        }
        if (!dialogue.empty()) {
            append(lines, {"对话：", text::join(dialogue, "；"), ""});
        }
        if (!effects.empty()) {
            append(lines, {"音效：", text::join(effects, "；"), ""});
        }
    }
    // This also runs when the audio is empty or a stock phrase, so a silent performance is still
    // described.
    if (!acting.empty() && !acting_written) {
        append(lines, {"台词表演：", acting, ""});
    }
    return lines;
}

// Removes the label in front of spoken words, with an optional 音频内容 prefix and a bracketed note:
// 音频内容｜旁白（低声）：天亮了 gives 天亮了. Text without such a label loses only its outer spaces and quotes.
std::string VideoPrompt::_speech_payload(std::string_view part) {
    static const text::Regex label("^(?:音频内容｜)?(?:对白|旁白|内心独白|独白|画外音|系统音)(?:\\s*[（(][^"
                                   "）)]*[）)])?\\s*[｜|:：]\\s*");
    static const text::Regex dialogue_label("^对白\\s*[｜|:：]\\s*");
    auto none = [](const text::Match&) { return std::string(); };
    std::string payload = text::trim(part);
    payload = label.sub(payload, none);
    // The second pass handles a label nested in another one: 旁白｜对白：走 is 对白：走 after the first pass
    // and 走 after this one.
    payload = dialogue_label.sub(payload, none);
    payload = text::trim(payload);
    return text::strip_chars(payload, "\"“”", false);
}

// ---- transitions and picture numbers ------------------------------------------------------------

std::string VideoPrompt::_classify_shot_transition(const Json& segment, std::string_view previous_scene) {
    std::string labelled = text_of(member(segment, "scene_transition"));
    std::string visual = Readers::_join_prompt({member(segment, "image"), member(segment, "action")});
    // A shift in time is looked for in the label and in the picture and action texts, and it
    // outranks a change of place. A flashback set elsewhere is therefore marked as memory.
    if (WorkspaceRecords::TIME_SHIFT_PATTERN().contains_in(labelled + " " + visual)) {
        return std::string(SHOT_MEMORY);
    }
    // Here the label alone is searched, so a description that merely mentions going somewhere does
    // not count as a change of place.
    if (WorkspaceRecords::LOCATION_SHIFT_PATTERN().contains_in(labelled)) {
        return std::string(SHOT_LOCATION);
    }
    std::string previous = text::trim(previous_scene);
    std::string scene = scene_of(segment);
    // Both scenes have to be known before a difference counts. For the first segment the previous
    // scene is empty, so without a matching label it is classed as the same space.
    if (!previous.empty() && !scene.empty() && previous != scene) {
        return std::string(SHOT_LOCATION);
    }
    return std::string(SHOT_SAME_SPACE);
}

std::string VideoPrompt::_strip_model_picture_references(const Json& value, std::string_view replacement) {
    // Covers the tagged form, the bare English form and 图 with a number. The lookbehind keeps the
    // bare form from matching at the end of a longer Latin word.
    static const text::Regex numbers("<\\s*Picture\\s*\\d+\\s*>|(?<![A-Za-z])Picture\\s*\\d+|图\\s*\\d+",
                                     text::Regex::IGNORECASE);
    static const text::Regex spaces("\\s{2,}");
    std::string replaced =
        numbers.sub(text_of(value), [&](const text::Match&) { return std::string(replacement); });
    // Cutting out a number can leave two spaces side by side; runs of two or more whitespace
    // characters, line breaks included, become one space.
    replaced = spaces.sub(replaced, [](const text::Match&) { return std::string(" "); });
    return text::trim(replaced);
}

// ---- references ---------------------------------------------------------------------------------

BindingRefs VideoPrompt::assets_for_video_prompt(const Json& unit) {
    // Filters the bindings in several steps and sorts what is left. The image and action texts of
    // the segments are joined beforehand because the last test searches them for the asset's name.
    std::vector<Json> visual_parts;
    for (const auto& segment : list_of(unit, "segments")) {
        visual_parts.push_back(member(segment, "image"));
        visual_parts.push_back(member(segment, "action"));
    }
    std::string visual = Readers::_join_prompt(visual_parts);
    std::vector<std::string> visible_ids;
    for (const auto& id : list_of(unit, "script_visible_character_ids")) {
        add_distinct(visible_ids, text::trim(Readers::_as_text(id)));
    }

    BindingRefs kept;
    for (const auto& binding : list_of(unit, "asset_bindings")) {
        // Bindings without an asset are dropped first; the tests for video use, need of a
        // reference and a name follow, and failing one of them excludes even a location.
        if (!binding.is_object() || upper_of(member(binding, "decision")) == "NO_ASSET") {
            continue;
        }
        // An absent flag is true; present, every empty or zero value is false.
        auto in_video = binding.find("use_in_video");
        if ((in_video != binding.end() && py::is_falsy(*in_video)) ||
            !Readers::_asset_requires_reference(binding)) {
            continue;
        }
        // The name is printed in the reference line and searched for in the pictures, so a binding
        // without one is of no use here.
        if (name_of(binding).empty()) {
            continue;
        }
        std::string type = upper_of(member(binding, "asset_type"));
        std::string id = text::trim(Readers::_as_text(member(binding, "asset_id")));
        // One reason suffices: a location, a character whose id the script lists as visible, a
        // flag that is the JSON value true, or a mention in the pictures. The text search comes
        // last, as it is needed only when the other reasons fail.
        bool keep = type == "LOCATION" ||
                    (type == "CHARACTER" &&
                     std::find(visible_ids.begin(), visible_ids.end(), id) != visible_ids.end()) ||
                    member(binding, "script_evidenced_visible") == Json(true) ||
                    _asset_is_visually_present(binding, visual);
        if (keep) {
            // The address of the element inside the unit is stored and not a copy, so changing the
            // unit's bindings afterwards would invalidate the result.
            kept.push_back(&binding);
        }
    }
    auto rank = [](const Json* binding) {
        std::string type = upper_of(member(*binding, "asset_type"));
        return type == "CHARACTER" ? 0 : type == "LOCATION" ? 1 : type == "PROP" ? 2 : 3;
    };
    // The sort is stable, so assets of the same type keep their order in the unit and the picture
    // numbers stay predictable. A prop, a location and characters A and B become A, B, location,
    // prop, numbered 1 to 4.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const Json* a, const Json* b) { return rank(a) < rank(b); });
    return kept;
}

// An asset counts as present if at least one mention of its name has no word of absence nearby. A
// single mention such as 玉佩不见 is not enough, but a second one further away from that word is.
bool VideoPrompt::_asset_is_visually_present(const Json& asset, std::string_view visual_text) {
    static const std::vector<std::u32string> absence = {U"不见",   U"消失",   U"不在", U"没有", U"空置",
                                                        U"空荡",   U"空出",   U"被送", U"送往", U"下落不明",
                                                        U"未现身", U"仅作为", U"提及", U"离开"};
    // Both texts are converted to UTF-32 so that the distance of 12 below counts characters and
    // not bytes.
    std::u32string name = text::to_u32(name_of(asset));
    std::u32string haystack = text::to_u32(visual_text);
    // An empty name would be found at every position, so it is ruled out before the search.
    if (name.empty() || haystack.empty()) {
        return false;
    }
    // The search resumes one character further on, so overlapping mentions are examined too.
    for (auto at = haystack.find(name); at != std::u32string::npos; at = haystack.find(name, at + 1)) {
        // The window reaches 12 characters to each side and is cut at the ends of the text. A name
        // of 2 characters at position 20 gives the range 8 to 34; at position 5 the range starts
        // at 0, which also avoids unsigned underflow.
        std::size_t from = at >= 12 ? at - 12 : 0;
        std::size_t to = std::min(haystack.size(), at + name.size() + 12);
        std::u32string window = haystack.substr(from, to - from);
        bool absent = std::any_of(absence.begin(), absence.end(), [&](const std::u32string& word) {
            return window.find(word) != std::u32string::npos;
        });
        if (!absent) {
            return true;
        }
    }
    return false;
}

BindingRefs VideoPrompt::assets_for_unit_panel(const Json& unit) {
    // The panel shows the prompt's references plus the bindings they rest on: masters of the same
    // character and assets named as dependencies. Those may be bindings the prompt filter left
    // out.
    BindingRefs references = assets_for_video_prompt(unit);
    std::vector<std::string> character_ids;
    std::vector<std::pair<std::string, std::string>> masters;
    for (const Json* reference : references) {
        if (upper_of(member(*reference, "asset_type")) == "CHARACTER") {
            character_ids.push_back(text::trim(Readers::_as_text(member(*reference, "asset_id"))));
        }
        const Json& depends_on = member(*reference, "depends_on");
        if (!depends_on.is_array()) {
            continue;
        }
        for (const auto& dependency : depends_on) {
            if (dependency.is_object()) {
                // A dependency is recorded as id and state name together, so another state of the
                // same asset does not match.
                masters.emplace_back(text::trim(Readers::_as_text(member(dependency, "asset_id"))),
                                     text::trim(Readers::_as_text(member(dependency, "state_name"))));
            }
        }
    }
    BindingRefs listed;
    for (const auto& binding : list_of(unit, "asset_bindings")) {
        if (!binding.is_object()) {
            continue;
        }
        // Bindings are compared by content and not by address, so a second binding with identical
        // fields is listed as well.
        bool is_reference = std::any_of(references.begin(), references.end(),
                                        [&](const Json* reference) { return *reference == binding; });
        std::string id = text::trim(Readers::_as_text(member(binding, "asset_id")));
        // A master is tied to its character by the asset id and needs no depends_on entry.
        bool identity_master =
            upper_of(member(binding, "asset_role")) == "CHARACTER_MASTER" &&
            std::find(character_ids.begin(), character_ids.end(), id) != character_ids.end();
        std::pair<std::string, std::string> key{id,
                                                text::trim(Readers::_as_text(member(binding, "state_name")))};
        bool dependency = std::find(masters.begin(), masters.end(), key) != masters.end();
        if (is_reference || identity_master || dependency) {
            // The order is that of the unit's bindings, so positions in this list are not the
            // picture numbers of the prompt.
            listed.push_back(&binding);
        }
    }
    return listed;
}

// ---- prompt blocks and cache --------------------------------------------------------------------

Json VideoPrompt::build_prompt_blocks(const Json& unit) {
    long long duration = duration_of(unit, DEFAULT_DURATION);
    const Json& bindings = list_of(unit, "asset_bindings");
    const Json& segments = list_of(unit, "segments");
    // This filter drops only NO_ASSET entries and things that are not objects. The blocks can
    // therefore name assets that the video prompt leaves out.
    auto wanted = [](const Json& binding) {
        return binding.is_object() && upper_of(member(binding, "decision")) != "NO_ASSET";
    };

    Json references = Json::array();
    std::vector<std::string> seen_references;
    for (const auto& binding : bindings) {
        if (!wanted(binding)) {
            continue;
        }
        // The fallbacks apply when the key is absent; a key that is present with an empty text
        // stays empty in the entry.
        std::string name = binding.contains("name") ? text_of(binding.at("name")) : "未命名";
        std::string state = binding.contains("state_name") ? text_of(binding.at("state_name")) : "基础状态";
        std::string entry = name + "｜" + state + "｜" + reference_role_label(binding);
        // Duplicates are judged by the whole entry, so the same asset in two states appears twice.
        if (std::find(seen_references.begin(), seen_references.end(), entry) == seen_references.end()) {
            seen_references.push_back(entry);
            references.push_back(entry);
        }
    }

    // Location anchors: per place its first master and first state description, people left out.
    std::vector<std::string> people = character_names(unit);
    struct Place {
        std::string name;
        std::vector<std::string> masters;
        std::vector<std::string> states;
    };
    std::vector<Place> places;
    for (const auto& binding : bindings) {
        if (!wanted(binding) || upper_of(member(binding, "asset_type")) != "LOCATION") {
            continue;
        }
        std::string name = name_of(binding);
        if (name.empty()) {
            name = "未命名场景";
        }
        // The description is cleaned with the character names of the unit, so that an anchor
        // describes the place and not who stands in it.
        std::string detail = AssetPrompts::_sanitize_location_prompt(
            Json(Readers::_join_prompt(
                {member(binding, "consistency_anchor"), member(binding, "image_prompt")})),
            people);
        // A location without a usable description creates no place and so has no anchor.
        if (detail.empty()) {
            continue;
        }
        // Bindings with the same name are gathered in one place; a vector keeps the places in the
        // order in which they first appear.
        auto place =
            std::find_if(places.begin(), places.end(), [&](const Place& p) { return p.name == name; });
        if (place == places.end()) {
            places.push_back(Place{name, {}, {}});
            // The iterator is fetched again because push_back may have moved the vector's storage.
            place = std::prev(places.end());
        }
        // A role that contains STATE files the text under states, and other roles count as
        // masters.
        bool state = text::contains(upper_of(member(binding, "asset_role")), "STATE");
        (state ? place->states : place->masters).push_back(std::move(detail));
    }
    Json location_map = Json::array();
    for (const auto& place : places) {
        std::vector<std::string> parts;
        // The master comes before the state, and one of each is used even if more were collected.
        // Either may be missing, but not both, since a place is created together with its first
        // text.
        if (!place.masters.empty()) {
            parts.push_back(place.masters.front());
        }
        if (!place.states.empty()) {
            parts.push_back(place.states.front());
        }
        // The joined text is cleaned once more before the name of the place is put in front of it.
        std::string merged = AssetPrompts::_sanitize_location_prompt(Json(text::join(parts, "；")), people);
        std::string anchor = AssetPrompts::_asset_anchor({Json(place.name), Json(merged)});
        if (!anchor.empty()) {
            location_map.push_back(anchor);
        }
    }

    std::vector<std::string> cameras, audio, acting;
    Json timing = Json::array();
    for (const auto& segment : segments) {
        if (!segment.is_object()) {
            continue;
        }
        // Camera, audio and acting are collected as distinct texts over the whole unit, so two
        // segments with the same camera move add it once.
        add_distinct(cameras, text_of(member(segment, "camera")));
        add_distinct(audio, text_of(member(segment, "audio")));
        add_distinct(acting, text_of(member(segment, "performance")));
        // Timing keeps one entry per segment, repeats included. The times are copied as stored,
        // without the defaults the timeline puts in for missing values.
        timing.push_back(Json{{"start_sec", member(segment, "start_sec")},
                              {"end_sec", member(segment, "end_sec")},
                              {"image", Readers::_as_text(member(segment, "image"))},
                              {"action", Readers::_as_text(member(segment, "action"))}});
    }

    // Collects the distinct names of one type into a single text; an empty result selects the
    // general wording in the positive constraints below.
    auto names_of_type = [&](std::string_view type) {
        std::vector<std::string> names;
        for (const auto& binding : bindings) {
            if (wanted(binding) && Readers::_as_text(member(binding, "asset_type")) == type) {
                add_distinct(names, name_of(binding));
            }
        }
        return text::join(names, ", ");
    };
    std::string characters = names_of_type("CHARACTER");
    std::string locations = names_of_type("LOCATION");
    std::string props = names_of_type("PROP");

    const Json& index = member(unit, "unit_index");
    std::string opening = text_of(member(unit, "opening_continuity"));
    std::string lighting = text_of(member(unit, "time_and_light"));
    std::string style = text_of(member(unit, "visual_style_text"));
    std::string optics = text::join(cameras, "；");

    Json blocks = Json::object();
    blocks["schema_version"] = std::string(WorkspaceRecords::PROMPT_SCHEMA_VERSION);
    blocks["scene_context"] = fmt::format("第{}镜，{}秒；核心事件：{}", py::text_form(index), duration,
                                          text_of(member(unit, "core_event")));
    blocks["active_references"] = std::move(references);
    blocks["location_map"] = std::move(location_map);
    // An empty source text is replaced by a general instruction, here and in the camera, lighting
    // and style blocks, so that these do not go out empty.
    blocks["first_frame_and_blocking"] =
        opening.empty() ? std::string("承接上一镜头的尾帧状态，首帧先固定人物和空间位置") : opening;
    blocks["format_mode"] =
        fmt::format("{}秒，实时速度；由分段动作决定连续镜头或自然切换，不擅自改变时长", duration);
    blocks["optics_and_camera"] =
        optics.empty() ? std::string("按分镜动作采用稳定、可复现的镜头运动") : optics;
    blocks["action_timing"] = std::move(timing);
    blocks["physics"] = "动作遵循真实重量、接触、惯性和遮挡关系；手持物、衣物和身体运动不得漂浮或瞬移";
    blocks["lighting"] = lighting.empty() ? std::string("按当前剧情时间与场景档案保持光线连续") : lighting;
    // Audio and acting are arrays of distinct texts and may be empty; they have no substitute
    // wording.
    blocks["audio"] = audio;
    blocks["character_acting"] = acting;
    blocks["style_and_quality"] =
        (style.empty() ? std::string("保持本剧视觉档案的题材、时代、材质和色彩系统") : style) +
        "；画面稳定、无身份漂移、无空间镜像";
    // Each type either lists its bound names or gets a sentence that limits it: without props the
    // block says 不擅自增加关键道具 in place of a list with nothing in it.
    blocks["positive_constraints"] = Json::array({
        characters.empty() ? std::string("不额外增加人物") : "画面只出现明确绑定的人物：" + characters,
        locations.empty() ? std::string("保持当前场景空间连续") : "关键场景保持：" + locations,
        props.empty() ? std::string("不擅自增加关键道具") : "关键道具保持：" + props,
        "人物、道具和空间状态与参考图及上一镜尾帧一致",
    });
    // The opening is stored as the unit gives it, possibly empty; the substitute wording is
    // confined to first_frame_and_blocking.
    blocks["continuity"] = Json{{"opening", opening}, {"ending", text_of(member(unit, "ending_continuity"))}};
    blocks["negative_constraints"] = negative_texts(unit);
    return blocks;
}

} // namespace zorvan::storyboard
