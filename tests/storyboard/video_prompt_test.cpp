#include "services/storyboard/storyboard_asset_service.h"

#include "core/text.h"
#include "support/storyboard_script_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace zorvan {
namespace video_prompt_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;

const std::string STANDARD(S::RULE_PACK_ID);
const std::string LENS(S::LENS_ENHANCED_RULE_PACK_ID);
const std::string THIRTY(S::NARRATIVE_30S_RULE_PACK_ID);

Json segment(double start, double end, const std::string& image, const std::string& action,
             const std::string& camera, const std::string& audio, const std::string& performance) {
    return Json{{"start_sec", start},         {"end_sec", end},        {"image", image},
                {"action", action},           {"camera", camera},      {"audio", audio},
                {"performance", performance}, {"scene_id", "SCENE_1"}, {"scene_name", "旧书店"},
                {"scene_transition", ""}};
}

// The two-segment 旧书店 unit of the standard pack.
Json bookshop_unit() {
    return Json{{"unit_index", 1},
                {"duration_seconds", 10},
                {"rule_duration_seconds", 10},
                {"rule_pack_id", STANDARD},
                {"segments",
                 Json::array({segment(0, 4, "旧书店门口，林晚推门", "林晚推门进入", "中景跟拍", "环境声", ""),
                              segment(4, 10, "林晚走到书架前", "抽出一本旧书", "缓慢推近",
                                      "林晚：“就是这本。”", "轻声自语")})},
                {"asset_bindings", Json::array()}};
}

Json binding(const std::string& id, const std::string& type, const std::string& name,
             Json extra = Json::object()) {
    Json b = {{"asset_id", id},
              {"asset_type", type},
              {"name", name},
              {"decision", "NEW"},
              {"state_name", "基础状态"}};
    b.update(extra);
    return b;
}

bool holds(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

Strings names_of(const storyboard::BindingRefs& refs) {
    Strings names;
    for (const Json* b : refs) {
        names.push_back((*b)["name"].get<std::string>());
    }
    return names;
}

TEST(StoryboardVideoPrompt, BookshopUnitWholeLayout) {
    const std::string expected =
        "【画面风格】\n"
        "按本剧视觉档案的画风、时代材质和色彩执行\n"
        "全单元人物、场景、道具和光线都按上述画风执行，不要改成另一种题材或渲染体系。\n"
        "\n"
        "【本单元参考图绑定】\n"
        "本单元无独立绑定参考图；人物、场景和道具以镜头正文为准。\n"
        "\n"
        "【时间光线要求】\n"
        "- 当前时间：按当前剧本和视觉档案中的时代、季节、时间、天气及光线方向执行，保持前后镜头连续。\n"
        "- 主光源：按当前场景已有的自然光方向\n"
        "- 人物面部、服装、场景结构和关键道具必须清楚可读\n"
        "- 禁止：黑洞化、把当前时段拍成另一种时段、人物主体发黑、无来源色光、棚拍平光\n"
        "\n"
        "【人物光影要求】\n"
        "参考图光影隔离\n"
        "人物与动物参考图只锁定外观、服装、比例和毛色，不继承棚拍平光；最终光影服从当前场景。\n"
        "\n"
        "【连续性要求】\n"
        "- 未标明物理换场、回忆或梦境转场的片段必须待在同一物理空间，只允许过肩、推近、侧拍、拉回；"
        "过肩和推近必须沿用本单元第一段已出现的门窗、桌椅、左右方位和主光方向，只改变取景，"
        "不得另起一条空间轴线去重画空间或重抽人物\n"
        "- 剧本明确换地点时，用离场遮挡或压缩转场进入对应场景参考图，不要把两个地点画进同一连续空间\n"
        "- 关键道具的持有者、左右手和是否在画面中必须连续；不得无触发换手、凭空出现或消失\n"
        "- 说话的人才能出现对应口型；旁白、内心独白和界面提示期间人物嘴部保持自然静止\n"
        "- 全部语音在9.4秒前结束；9.4—10秒固定无语音稳定尾帧\n"
        "- 画面内禁止出现任何字幕文字、台词文字、配音字幕、自动识别字幕。角色台词仅通过语音和口型表现，"
        "不生成底部字幕。\n"
        "\n"
        "0—10秒\n"
        "\n"
        "这10秒内部自动执行首尾帧连续、人物光影塑形、逐句语音与尾帧拼接缓冲规则。\n"
        "\n"
        "0—4秒\n"
        "\n"
        "物理场景：旧书店\n"
        "\n"
        "画面：\n"
        "旧书店门口，林晚推门\n"
        "\n"
        "人物动作：\n"
        "林晚推门进入\n"
        "\n"
        "运镜：\n"
        "中景跟拍\n"
        "\n"
        "4—10秒\n"
        "\n"
        "转场：同场机位。沿用本单元第一段已出现的门窗、桌椅、左右方位和主光方向；过肩、推近、侧拍、"
        "拉回只改变取景，不得另起一条空间轴线去重画房间或重抽人物。\n"
        "\n"
        "物理场景：旧书店\n"
        "\n"
        "画面：\n"
        "林晚走到书架前\n"
        "\n"
        "人物动作：\n"
        "抽出一本旧书\n"
        "\n"
        "对话：\n"
        "林晚：“就是这本。”\n"
        "\n"
        "台词表演：\n"
        "轻声自语\n"
        "\n"
        "运镜：\n"
        "缓慢推近\n"
        "\n"
        "\n"
        "【负面约束】\n"
        "无字幕、无台词文字、无对白文字、无旁白文字、无配音字幕、无自动识别字幕、无歌词字幕、无底部文字、"
        "无居中文字、无角标文字、无水印、无无关汉字、无无关英文字符。\n"
        "禁止无剧本依据的系统UI；禁止参考图棚拍平光；禁止把当前时段拍成另一种时段；禁止人物黑脸、灰脸；"
        "禁止9.4—10秒生成任何语音。";
    EXPECT_EQ(S::compile_video_prompt(bookshop_unit()), expected);
}

TEST(StoryboardVideoPrompt, EdgeCases) {
    using Edit = std::function<void(Json&)>;
    struct Case {
        std::string label;
        Edit edit;
        Strings present;
        Strings absent;
    };
    auto with_location = [](Json& unit) {
        unit["asset_bindings"].push_back(binding("L1", "LOCATION", "旧书店"));
    };
    const std::vector<Case> cases = {
        {"first unit",
         [](Json& unit) { unit["opening_continuity"] = "林晚站在门外"; },
         {"- 开场状态：林晚站在门外", "- 主光源：按当前场景已有的自然光方向\n"},
         {"最后一帧", "开场严格承接", "与上一镜头连续", "与上一单元完全连续"}},
        {"index 4 without references",
         [](Json& unit) { unit["unit_index"] = 4; },
         {"本单元无独立绑定参考图；人物、场景和道具以镜头正文为准。\n图1：上一单元最后一帧——连续性（参考图1"
          "）",
          "- 开场严格承接图1上一单元尾帧状态\n- 本单元不重复上一单元已经完成的完整过程，只从指定开场状态继续",
          "- 主光源：按当前场景已有的自然光方向，与上一镜头连续"},
         {}},
        {"episode names the previous frame",
         [&](Json& unit) {
             unit["unit_index"] = 3;
             unit["episode_index"] = 2;
             unit["opening_continuity"] = "书架前";
             with_location(unit);
         },
         {"图1：旧书店——场景（参考图1）\n图2：第2集-2最后一帧——连续性（参考图2）",
          "- 开场严格承接图2：书架前"},
         {}},
        {"30-second tail",
         [](Json& unit) { unit["duration_seconds"] = 30; },
         {"- 全部语音在29.4秒前结束；29.4—30秒固定无语音稳定尾帧", "禁止29.4—30秒生成任何语音。", "0—30秒"},
         {"在9.4秒"}},
        {"generic time continued",
         [&](Json& unit) {
             unit["unit_index"] = 2;
             unit["time_and_light"] = " 旧书店 ";
             with_location(unit);
         },
         {"- "
          "当前时间：按当前剧本和视觉档案中的时代、季节、时间、天气及光线方向执行，保持前后镜头连续。，与上一"
          "单元完全连续"},
         {}},
        {"day exclusion",
         [](Json& unit) { unit["time_and_light"] = "清晨，薄雾"; },
         {"- 当前时间：清晨，薄雾\n- 时间排除：非黄昏、非傍晚、非夜晚\n- 主光源"},
         {}},
        {"no day exclusion at night",
         [](Json& unit) { unit["time_and_light"] = "清晨前的夜色"; },
         {"- 当前时间：清晨前的夜色"},
         {"时间排除"}},
        {"memory and place changes",
         [](Json& unit) {
             unit["segments"][0]["scene_id"] = "SCENE_0";
             unit["segments"][1]["image"] = "林晚回忆外婆在书架前";
             Json third = unit["segments"][1];
             third["image"] = "街口";
             third["scene_id"] = "SCENE_2";
             unit["segments"].push_back(third);
         },
         {"转场：回忆或时间跳转。用压缩转场或匹配切进入；不得把另一时间层的人物当成同场过肩凭空出现。",
          "转场：物理换场。用离场遮挡或压缩转场进入对应场景参考图，不要把两个地点画进同一连续空间。"},
         {"转场：同场机位"}},
        {"model picture numbers",
         [](Json& unit) {
             unit["segments"][0]["image"] = "林晚走向图2的门";
             unit["segments"][0]["action"] = "看向<Picture 3>  和 picture4";
         },
         {"画面：\n林晚走向参考图的门\n", "人物动作：\n看向参考图 和 参考图\n"},
         {"图2"}},
        {"voice-over with performance",
         [](Json& unit) {
             unit["segments"][1]["audio"] = "旁白：她终于明白了；风声";
             unit["segments"][1]["performance"] = "声音低缓";
         },
         {"音频内容｜旁白（仅画外声音，不显示文字）：\n“她终于明白了”\n\n台词表演：\n声音低缓\n\n画面文字约束"
          "：\n"
          "仅生成画外声音；人物嘴部保持自然静止；画面中不得出现本句任何文字。\n\n音效：\n风声\n\n运镜："},
         {"对话："}},
        {"ambient sound and no music",
         [](Json& unit) {
             unit["segments"][0]["audio"] = "环境声；无背景音乐";
             unit["segments"][1]["audio"] = "无乐器声；林晚：“就是这本。”；无背景音乐";
         },
         {"对话：\n林晚：“就是这本。”\n"},
         {"无背景音乐", "无乐器声", "音效："}},
        {"negative rules appended",
         [](Json& unit) {
             unit["negative_constraints"] = Json::array({" 禁止手机 ", "", "禁止手机", "禁止路人"});
         },
         {"禁止9.4—10秒生成任何语音。；禁止手机；禁止路人"},
         {}},
        {"first-person camera",
         [](Json& unit) {
             unit["visual_style_text"] = "水彩质感。";
             unit["camera_style_text"] = "POV";
         },
         {"【画面风格】\n水彩质感；第一视角（POV）\n",
          "全单元默认第一视角（POV）；未标明改用其他机位时，不要切成过肩、第三人称跟拍或旁观全景。"},
         {}},
    };
    for (const auto& c : cases) {
        Json unit = bookshop_unit();
        c.edit(unit);
        std::string prompt = S::compile_video_prompt(unit);
        for (const auto& piece : c.present) {
            EXPECT_TRUE(holds(prompt, piece)) << c.label << "\n--- missing:\n"
                                              << piece << "\n--- in:\n"
                                              << prompt;
        }
        for (const auto& piece : c.absent) {
            EXPECT_FALSE(holds(prompt, piece)) << c.label << ": " << piece;
        }
    }
    // The performance is printed once when it sits in the voice-over block.
    Json voiced = bookshop_unit();
    voiced["segments"][1]["audio"] = "旁白：她终于明白了；风声";
    EXPECT_EQ(count_of(S::compile_video_prompt(voiced), "台词表演："), 1u);
}

TEST(StoryboardVideoPrompt, ReferenceOrderAndKinds) {
    Json unit = bookshop_unit();
    unit["segments"][0]["image"] = "林晚推门，柜台上摆着旧钥匙";
    unit["script_visible_character_ids"] = Json::array({" CHR_ZHOU "});
    unit["asset_bindings"] = Json::array({
        binding("P1", "PROP", "旧钥匙"),
        binding("C1", "CHARACTER", "林晚"),
        binding("L1", "LOCATION", "阁楼"), // not named in any text
        binding("P2", "PROP", "铜铃"),     // only next to an absence word
        binding("P3", "PROP", "怀表", {{"script_evidenced_visible", true}}),
        binding("C2", "CHARACTER", "周远", {{"asset_id", "CHR_ZHOU"}}), // script puts him on screen
        binding("C3", "CHARACTER", "店主"),                             // not on screen
        binding("C4", "CHARACTER", "林晚", {{"decision", "NO_ASSET"}}),
        binding("C5", "CHARACTER", "林晚", {{"use_in_video", 0}}),
        binding("C6", "CHARACTER", "林晚", {{"requires_reference", false}}),
        binding("P4", "PROP", "手机界面"),
        binding("A1", "CHARACTER", "小猫", {{"character_kind", "ANIMAL"}}),
        binding("X1", "CHARACTER", " "),
    });
    unit["segments"][1]["image"] = "林晚走到书架前，小猫跳上书架，翻开手机界面";
    unit["segments"][1]["action"] = "抽出一本泛黄的旧书慢慢翻看。远处柜台空荡，铜铃不见了，怀表早已离开";
    storyboard::BindingRefs refs = S::assets_for_video_prompt(unit);
    EXPECT_EQ(names_of(refs), (Strings{"林晚", "周远", "小猫", "阁楼", "旧钥匙", "怀表", "手机界面"}));
    // The unit's own records, not copies.
    EXPECT_EQ(refs[0], &unit["asset_bindings"][1]);
    EXPECT_EQ(refs[3], &unit["asset_bindings"][2]);

    std::string prompt = S::compile_video_prompt(unit);
    EXPECT_TRUE(holds(prompt,
                      "图1：林晚——人物（参考图1）\n图2：周远——人物（参考图2）\n图3：小猫——动物（参考图3）\n"
                      "图4：阁楼——场景（参考图4）\n图5：旧钥匙——道具（参考图5）\n图6：怀表——道具（参考图6）\n"
                      "图7：手机界面——界面（参考图7）\n\n【时间光线要求】"))
        << prompt;
    EXPECT_TRUE(holds(prompt,
                      "小猫（参考图3）\n- 按本单元正文站位和持抱关系连续，不无理由进场、离场或新增异常表现\n"
                      "- 参考图只锁定外观、比例和毛色，不继承棚拍平光\n参考图光影隔离"));
    EXPECT_TRUE(holds(prompt, "林晚（参考图1）\n- 站在当前场景光线中；面部一侧受光、一侧柔和暗部\n"));

    // Presence looks 12 characters either side of each occurrence.
    const std::vector<std::pair<std::string, bool>> presence = {
        {"铜铃在柜台上", true},
        {"铜铃不见了", false},
        {"不见了很久以后，一只铜铃", false},
        {"不见了很久很久很久以后，一只铜铃", true},
        {"铜铃不见了。后来柜台上又放着一只铜铃", true},
        {"", false},
    };
    for (const auto& [text, present] : presence) {
        EXPECT_EQ(S::_asset_is_visually_present(binding("P", "PROP", "铜铃"), text), present) << text;
    }
}

TEST(StoryboardVideoPrompt, PanelSet) {
    Json unit = bookshop_unit();
    unit["asset_bindings"] = Json::array({
        binding(
            "C1", "CHARACTER", "林晚",
            {{"asset_role", "CHARACTER_MASTER"}, {"state_name", "五官身份母版"}, {"use_in_video", false}}),
        binding(
            "C2", "CHARACTER", "周远",
            {{"asset_role", "CHARACTER_MASTER"}, {"state_name", "五官身份母版"}, {"use_in_video", false}}),
        binding(
            "L1", "LOCATION", "旧书店",
            {{"asset_role", "SCENE_MASTER_VIEW"}, {"state_name", "空间母版·正面"}, {"use_in_video", false}}),
        binding("C1", "CHARACTER", "林晚",
                {{"asset_role", "CHARACTER_STATE"},
                 {"state_name", "雨夜湿发"},
                 {"depends_on", Json::array({Json{{"asset_id", "C1"}, {"state_name", "五官身份母版"}}})}}),
        binding("P1", "PROP", "铜铃", {{"asset_role", "PROP_MASTER"}}),
        binding(
            "L1", "LOCATION", "旧书店",
            {{"asset_role", "SCENE_STATE"},
             {"state_name", "雨夜"},
             {"depends_on", Json::array({Json{{"asset_id", " L1 "}, {"state_name", "空间母版·正面 "}}})}}),
    });
    storyboard::BindingRefs panel = S::assets_for_unit_panel(unit);
    ASSERT_EQ(panel.size(), 4u);
    EXPECT_EQ(panel[0], &unit["asset_bindings"][0]);
    EXPECT_EQ(panel[1], &unit["asset_bindings"][2]);
    EXPECT_EQ(panel[2], &unit["asset_bindings"][3]);
    EXPECT_EQ(panel[3], &unit["asset_bindings"][5]);
}

TEST(StoryboardVideoPrompt, Transitions) {
    struct Case {
        Json segment;
        std::string previous;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {Json{{"image", "林晚在书店"}, {"scene_id", "S2"}}, "S2", "same_space"},
        {Json{{"image", "林晚在书店"}, {"scene_name", "阁楼"}}, "S2", "location"},
        {Json{{"image", "林晚在书店"}, {"scene_id", "S2"}}, "", "same_space"},
        {Json{{"image", "闪回：外婆年轻时"}, {"scene_id", "S2"}}, "S2", "memory"},
        {Json{{"image", "林晚"}, {"scene_transition", "回忆或画面转场"}}, "", "memory"},
        {Json{{"image", "林晚"}, {"scene_transition", "物理场景转场"}, {"scene_id", "S2"}}, "S2", "location"},
        {Json{{"image", "林晚"}, {"action", "想象外婆"}, {"scene_id", "S9"}}, "S2", "memory"},
        {Json("不是片段"), "S2", "same_space"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_classify_shot_transition(c.segment, c.previous), c.kind) << c.segment.dump();
    }
    EXPECT_EQ(S::_strip_model_picture_references("见 参考图1 与<picture 2>，Picture 3 和 xPicture4", "[图]"),
              "见 参考[图] 与[图]，[图] 和 xPicture4");
}

TEST(StoryboardVideoPrompt, SpeechPayloadsAndLines) {
    const std::vector<std::pair<std::string, std::string>> payloads = {
        {"旁白：她终于明白了", "她终于明白了"}, {"音频内容｜内心独白（压低）： “我不怕”", "我不怕"},
        {"对白｜对白：你好", "你好"},           {"系统音|\"任务完成\"", "任务完成"},
        {"林晚：你好", "林晚：你好"},
    };
    for (const auto& [part, payload] : payloads) {
        EXPECT_EQ(S::_speech_payload(part), payload) << part;
    }
    EXPECT_EQ(S::_format_segment_speech("对白｜林晚：快走；系统音：叮；门铃响；画外音：“已经晚了”", ""),
              (Strings{"音频内容｜旁白（仅画外声音，不显示文字）：", "“已经晚了”", "", "画面文字约束：",
                       "仅生成画外声音；人物嘴部保持自然静止；画面中不得出现本句任何文字。", "", "对话：",
                       "林晚：快走；系统音：叮", "", "音效：", "门铃响", ""}));
    // Voice-lock clauses never reach the printed speech; generic sound writes nothing, acting still shows.
    EXPECT_EQ(S::_format_segment_speech("音色固定｜林晚：声线清亮；无对白", "屏住呼吸"),
              (Strings{"台词表演：", "屏住呼吸", ""}));
    EXPECT_TRUE(S::_format_segment_speech("按现场环境声和人物台词执行", Json()).empty());
}

TEST(StoryboardVideoPrompt, PromptBlocks) {
    Json unit = bookshop_unit();
    unit["unit_index"] = 2;
    unit["core_event"] = "林晚找到旧书";
    unit["visual_style_text"] = "水彩质感";
    unit["negative_constraints"] = Json::array({" 禁止手机 ", ""});
    unit["asset_bindings"] = Json::array({
        binding("C1", "CHARACTER", "林晚", {{"asset_role", "CHARACTER_STATE"}, {"state_name", "雨夜湿发"}}),
        binding("C1", "CHARACTER", "林晚", {{"asset_role", "CHARACTER_STATE"}, {"state_name", "雨夜湿发"}}),
        binding("L1", "LOCATION", "旧书店",
                {{"asset_role", "SCENE_MASTER_VIEW"},
                 {"consistency_anchor", "木质书架；林晚站在柜台后"},
                 {"image_prompt", "暖黄吊灯"}}),
        binding("L1", "LOCATION", "旧书店", {{"asset_role", "SCENE_STATE"}, {"image_prompt", "地面积水"}}),
        binding("P1", "PROP", "旧书"),
        binding("P2", "PROP", "铜铃", {{"asset_role", ""}, {"decision", "REUSE"}}),
        binding("P3", "PROP", "雨伞", {{"decision", "NO_ASSET"}}),
        binding("P4", "prop", "怀表", {{"asset_role", "PROP_REFERENCE"}}),
    });
    Json blocks = S::build_prompt_blocks(unit);
    Strings keys;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (Strings{"schema_version", "scene_context", "active_references", "location_map",
                             "first_frame_and_blocking", "format_mode", "optics_and_camera", "action_timing",
                             "physics", "lighting", "audio", "character_acting", "style_and_quality",
                             "positive_constraints", "continuity", "negative_constraints"}));
    EXPECT_EQ(blocks["schema_version"], "CINEMATIC_SHOT_V1");
    EXPECT_EQ(blocks["scene_context"], "第2镜，10秒；核心事件：林晚找到旧书");
    EXPECT_EQ(blocks["active_references"],
              Json::array({"林晚｜雨夜湿发｜当前人物状态", "旧书店｜基础状态｜场景空间模板",
                           "旧书店｜基础状态｜场景当前状态", "旧书｜基础状态｜参考", "铜铃｜基础状态｜REUSE",
                           "怀表｜基础状态｜PROP_REFERENCE"}));
    ASSERT_EQ(blocks["location_map"].size(), 1u);
    std::string anchor = blocks["location_map"][0];
    EXPECT_TRUE(holds(anchor, "旧书店") && holds(anchor, "木质书架") && holds(anchor, "地面积水")) << anchor;
    EXPECT_FALSE(holds(anchor, "林晚")) << anchor;
    EXPECT_EQ(blocks["first_frame_and_blocking"], "承接上一镜头的尾帧状态，首帧先固定人物和空间位置");
    EXPECT_EQ(blocks["optics_and_camera"], "中景跟拍；缓慢推近");
    EXPECT_EQ(
        blocks["action_timing"][1],
        (Json{
            {"start_sec", 4.0}, {"end_sec", 10.0}, {"image", "林晚走到书架前"}, {"action", "抽出一本旧书"}}));
    EXPECT_EQ(blocks["audio"], Json::array({"环境声", "林晚：“就是这本。”"}));
    EXPECT_EQ(blocks["character_acting"], Json::array({"轻声自语"}));
    EXPECT_EQ(blocks["style_and_quality"], "水彩质感；画面稳定、无身份漂移、无空间镜像");
    EXPECT_EQ(blocks["positive_constraints"],
              Json::array({"画面只出现明确绑定的人物：林晚", "关键场景保持：旧书店",
                           "关键道具保持：旧书, 铜铃", "人物、道具和空间状态与参考图及上一镜尾帧一致"}));
    EXPECT_EQ(blocks["negative_constraints"], Json::array({"禁止手机"}));

    Json bare = S::build_prompt_blocks(Json::object());
    EXPECT_EQ(bare["scene_context"], "第镜，10秒；核心事件：");
    EXPECT_EQ(bare["positive_constraints"][0], "不额外增加人物");
    EXPECT_EQ(bare["lighting"], "按当前剧情时间与场景档案保持光线连续");
}

TEST(StoryboardVideoPrompt, CacheOverridesAndPackOverride) {
    Json unit = bookshop_unit();
    const Json before = unit;
    std::string longer = S::compile_video_prompt(unit, THIRTY);
    EXPECT_FALSE(longer.empty());
    EXPECT_TRUE(holds(S::compile_video_prompt(unit, LENS), "这10秒内部自动执行：首尾帧连续"));
    EXPECT_TRUE(holds(S::compile_video_prompt(unit, std::nullopt, "h3_en"), "Reference lock"));
    EXPECT_EQ(unit, before);

    S::_ensure_prompt_blocks(unit);
    const std::string baseline = unit["ai_prompt_original"];
    EXPECT_EQ(unit["copy_prompt"], baseline);
    EXPECT_EQ(unit["prompt_blocks"], S::build_prompt_blocks(unit));

    unit["manual_prompt_override"] = "  手改的分镜词  ";
    unit["segments"][0]["camera"] = "手持跟拍";
    S::_ensure_prompt_blocks(unit);
    EXPECT_EQ(unit["copy_prompt"], "手改的分镜词");
    EXPECT_NE(unit["ai_prompt_original"], baseline);
    EXPECT_TRUE(holds(unit["ai_prompt_original"].get<std::string>(), "手持跟拍"));
    EXPECT_EQ(S::_refresh_copy_prompt(unit), "手改的分镜词");

    unit.erase("manual_prompt_override");
    EXPECT_EQ(S::_refresh_copy_prompt(unit), S::compile_video_prompt(unit));
    EXPECT_EQ(unit["copy_prompt"], unit["ai_prompt_original"]);
}

TEST(StoryboardVideoPrompt, NormalisationFillsTransitionsAndCaches) {
    Json answer = {
        {"units",
         Json::array({Json{
             {"title", "雨夜"},
             {"segments", Json::array({
                              Json{{"image", "林晚在房间"}, {"scene_id", "A"}},
                              Json{{"image", "林晚走上老街"}, {"scene_id", "B"}},
                              Json{{"image", "林晚回忆外婆"}, {"scene_id", "B"}},
                              Json{{"image", "林晚停下"}, {"audio", "音色固定｜林晚：清亮女声；风声"}},
                          })},
             {"asset_bindings", Json::array({binding("C1", "CHARACTER", "林晚")})},
         }})}};
    Json item = {{"unit_index", 1}, {"core_event", "林晚出门"}, {"duration_seconds", 10}};
    Json unit = S::_normalize_single_unit(answer, test::storyboard_script(), 10, item, 10, LENS);
    Strings transitions;
    for (const auto& s : unit["segments"]) {
        transitions.push_back(s["scene_transition"]);
    }
    EXPECT_EQ(transitions, (Strings{"", "物理场景转场", "回忆或画面转场", ""}));
    EXPECT_EQ(unit["segments"][3]["audio"], "风声");
    EXPECT_EQ(unit["asset_bindings"][0]["voice_lock"], "清亮女声");
    EXPECT_EQ(unit["prompt_blocks"], S::build_prompt_blocks(unit));
    EXPECT_EQ(unit["ai_prompt_original"], S::compile_video_prompt(unit));
    EXPECT_EQ(unit["copy_prompt"], unit["ai_prompt_original"]);
    EXPECT_TRUE(holds(unit["copy_prompt"].get<std::string>(), "【角色音色固定】\n林晚：清亮女声\n"));
}

} // namespace
} // namespace video_prompt_test
} // namespace zorvan
