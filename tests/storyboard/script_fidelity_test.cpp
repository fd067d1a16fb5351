/*
 * Checks that the text of a storyboard unit keeps to the script it was made from. The sanitiser
 * takes out speech and writing the bound beats do not allow, the validator orders the beats and
 * warns or throws, and the restoring methods put missing dialogue and narration back into the
 * audio. They all change the unit in place and leave their notes in it, so the tests build a unit,
 * run one step and read the same Json again. The last test runs a canned answer through the whole
 * normalisation, where the results of these steps meet in the prompt caches.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "fidelity_script.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace script_fidelity_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
using test::beat_segment;
using test::coverage_item;

Json unit_of(Json segments, Json extra = Json::object()) {
    Json unit = {{"unit_index", 1},
                 {"duration_seconds", 10},
                 {"segments", std::move(segments)},
                 {"asset_bindings", Json::array()}};
    // `extra` is merged last and replaces whole top-level values, so a test that passes
    // `asset_bindings` gets its own list in place of the empty one.
    unit.update(extra);
    return unit;
}

Strings corrections_of(const Json& unit) {
    // A missing list reads as an empty one, so this helper cannot show that the key itself was
    // removed; that is tested directly further down.
    return unit.contains("fact_boundary_corrections") ? unit["fact_boundary_corrections"].get<Strings>()
                                                      : Strings{};
}

TEST(StoryboardScriptFidelity, FactKey) {
    // The key drops spaces and punctuation, both ASCII and full-width, and lowers Latin letters,
    // so lines that differ in punctuation alone compare as equal. An object is read through its
    // `description`, and null gives an empty key.
    EXPECT_EQ(S::_fact_text_key(Json("Hello, 世界！ 123")), "hello世界123");
    EXPECT_EQ(S::_fact_text_key(Json(42)), "42");
    EXPECT_EQ(S::_fact_text_key(Json{{"description", "“好”"}}), "好");
    EXPECT_EQ(S::_fact_text_key(Json()), "");
}

// One field of one shot through the sanitiser: the beats it is bound to, the field, what goes in and
// what must come out, and the corrections recorded.
TEST(StoryboardScriptFidelity, SanitiserTable) {
    // Filled by position in the table. `audio` comes last because it has a default, so most rows
    // can leave it out.
    struct Case {
        std::string name;
        Strings beats;
        std::string field;
        std::string input;
        std::string output;
        Strings corrections;
        std::string audio = "环境声"; // the shot's audio when the field is another one
    };
    // Audio is judged clause by clause between ；marks. In the first row the beat S1-B1 holds 我们走吧,
    // so that clause stays, and 你先走 goes with one correction. Pictures are stricter: the licensed
    // 我们走吧 is removed from an image too, leaving 林舟开口说话. When no clause is left, a fixed ambience
    // sentence fills the audio, but audio that came in empty stays empty.
    const std::vector<Case> cases = {
        // ---- audio ----
        {"character line not in the beat",
         {"S1-B1"},
         "audio",
         "林舟：我们走吧；林舟：你先走",
         "林舟：我们走吧",
         {"第1段删除未授权角色台词：林舟：你先走"}},
        {"sound quotation kept, spoken one removed",
         {"S1-B2"},
         "audio",
         "“砰砰”；“你好吗”",
         "“砰砰”",
         {"第1段删除未授权引语：你好吗"}},
        {"quotation found in the action beat", {"S1-B2"}, "audio", "“推开教室门”", "“推开教室门”", {}},
        {"long unlabelled clause of an action shot",
         {"S1-B2"},
         "audio",
         "门外传来敲门声；林舟心想这件事一定有蹊跷；好",
         "门外传来敲门声；好",
         {"第1段删除未授权口播句：林舟心想这件事一定有蹊跷"}},
        {"spoken words with a verb label",
         {"S1-B2"},
         "audio",
         "窗外风声；老师说：明天交作业",
         "窗外风声",
         {"第1段删除未授权口播：明天交作业"}},
        {"unlabelled voice of a narration shot",
         {"S1-B3"},
         "audio",
         "窗外雨声；他终于明白了",
         "窗外雨声；旁白（V.O.）：他终于明白了",
         {"第1段将未标注的人声还原为剧本旁白"}},
        {"voice lock kept in front, canonical",
         {"S1-B1"},
         "audio",
         "林舟：我们走吧；【角色音色固定】林舟：成年男性，声线低沉，语速平稳",
         "音色固定｜林舟：成年男性，声线低沉，语速平稳；林舟：我们走吧",
         {}},
        {"nothing to correct re-joins trimmed clauses",
         {"S1-B1"},
         "audio",
         " 脚步声 ； 风声 ；",
         "脚步声；风声",
         {}},
        {"empty audio", {"S1-B1"}, "audio", "", "", {}},
        {"everything removed",
         {"S1-B2"},
         "audio",
         "林舟：你先走",
         "环境声保持连续，无新增台词",
         {"第1段删除未授权角色台词：林舟：你先走"}},
        // ---- picture ----
        {"spoken words in the picture, even when licensed",
         {"S1-B1"},
         "image",
         "林舟说：我们走吧",
         "林舟开口说话",
         {"第1段移除画面口播文字：我们走吧"}},
        {"asking in the picture",
         {"S1-B1"},
         "image",
         "林舟问道：你去哪",
         "林舟开口询问",
         {"第1段移除画面口播文字：你去哪"}},
        {"writing on a carrier",
         {"S1-B2"},
         "action",
         "纸条上写着明天见",
         "纸条上写着文字内容不可辨识",
         {"第1段隐藏载体文字：明天见"}},
        {"writing hidden earlier stays as it is",
         {"S1-B2"},
         "action",
         "纸条上写着文字内容不可辨识",
         "纸条上写着文字内容不可辨识",
         {}},
        {"a screen is a carrier, not the verb",
         {"S1-B2"},
         "image",
         "显示器上写着明天见",
         "显示器上写着文字内容不可辨识",
         {"第1段隐藏载体文字：明天见"}},
        {"quoted writing on a carrier",
         {"S1-B2"},
         "image",
         "信封上印着“旧城路七号”",
         "信封上印着文字内容不可辨识",
         {"第1段隐藏载体文字：旧城路七号"}},
        {"quoted speech in the picture",
         {"S1-B2"},
         "image",
         "“你好”他说",
         "他",
         {"第1段移除画面口播文字：你好"}},
        {"legacy speech placeholder",
         {"S1-B2"},
         "image",
         "林舟说道：具体文字不可辨识”他转身",
         "林舟开口说话，他转身",
         {"第1段修复旧版口播占位内容"}},
        {"legacy placeholder on a letter",
         {"S1-B2"},
         "image",
         "他低头看信，信上写着：具体文字不可辨识。",
         "他低头看信，信上写着，文字内容不可辨识。",
         {"第1段修复旧版文字占位内容"}},
        {"legacy placeholder elsewhere",
         {"S1-B2"},
         "image",
         "他沉默，具体文字不可辨识",
         "他沉默",
         {"第1段修复旧版文字占位内容"}},
        {"nothing to correct comes back as it came",
         {"S1-B2"},
         "image",
         " 林舟推开门，，看向窗外 ",
         " 林舟推开门，，看向窗外 ",
         {}},
        {"English apostrophes are not quotations",
         {"S1-B2"},
         "image",
         "Lin's hand rests on Mei's desk",
         "Lin's hand rests on Mei's desk",
         {}},
        // ---- speech acts follow removed speech ----
        {"speech act removed after unlicensed speech",
         {"S1-B2"},
         "action",
         "她低声道谢",
         "她",
         {"第1段删除未授权角色台词：林舟：你先走", "第1段删除未授权语言行为：低声道谢"},
         "林舟：你先走"},
        {"speech act the beat holds stays",
         {"S1-B4"},
         "action",
         "她低声道谢",
         "她低声道谢",
         {"第1段删除未授权角色台词：林舟：你先走"},
         "林舟：你先走"},
        {"speech act stays while the audio is clean", {"S1-B2"}, "action", "她低声道谢", "她低声道谢", {}},
    };
    const Json script = test::fidelity_script();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json segment = beat_segment(c.beats, {{"audio", c.audio}});
        // Set after the default audio, so in the audio rows the input replaces 环境声. In the other
        // rows the audio stays beside the field, which is how an unlicensed line there can cause
        // 低声道谢 to be cut from the action.
        segment[c.field] = c.input;
        Json unit = unit_of(Json::array({segment}));
        // The item covers exactly the beats of the one shot, so nothing from another beat of the
        // unit can license its text.
        S::_sanitize_unlicensed_fact_text(unit, script, coverage_item(c.beats));
        const std::string out = unit["segments"][0][c.field].get<std::string>();
        EXPECT_EQ(out, c.output);
        // Checked by itself because a NUL character left in the text would be easy to miss in the
        // printed difference of the check above.
        EXPECT_EQ(out.find('\0'), std::string::npos);
        // The order counts: the correction for the audio comes before the speech act that was cut
        // because of it.
        EXPECT_EQ(corrections_of(unit), c.corrections);
    }
}

TEST(StoryboardScriptFidelity, SanitiserUnitLevel) {
    const Json script = test::fidelity_script();
    // A run that corrects nothing removes the corrections of an earlier run.
    Json clean =
        unit_of(Json::array({beat_segment({"S1-B1"})}), {{"fact_boundary_corrections", Json::array({"旧"})}});
    S::_sanitize_unlicensed_fact_text(clean, script, coverage_item({"S1-B1"}));
    EXPECT_FALSE(clean.contains("fact_boundary_corrections"));

    // Corrections of all shots in order; a field that is absent stays absent; a performance that
    // quotes speech is cleaned, one that does not is left alone.
    Json first =
        beat_segment({"S1-B1"}, {{"audio", "林舟：你先走"}, {"performance", "林舟低声说：“我们走吧”"}});
    // Reading a missing key through a non-const Json creates it as null. Without the field here,
    // the test notices if the sanitiser adds it by looking.
    first.erase("action");
    Json second = beat_segment({"S2-B1"}, {{"image", "“站住”他喊"}, {"performance", "压低声音，快步离开"}});
    Json unit = unit_of(Json::array({first, second}));
    S::_sanitize_unlicensed_fact_text(unit, script, coverage_item({"S1-B1", "S2-B1"}));
    EXPECT_EQ(corrections_of(unit),
              (Strings{"第1段删除未授权角色台词：林舟：你先走", "第2段移除画面口播文字：站住"}));
    EXPECT_FALSE(unit["segments"][0].contains("action"));
    // The quoted words are the line of S1-B1, to which this shot is bound, and they stay in the
    // performance, although the same line in an image would be removed.
    EXPECT_EQ(unit["segments"][0]["performance"], "林舟低声说：“我们走吧”");
    // Just the quotation goes and the verb 喊 stays, unlike “你好”他说 in the table, where 说 goes as
    // well.
    EXPECT_EQ(unit["segments"][1]["image"], "他喊");
    EXPECT_EQ(unit["segments"][1]["performance"], "压低声音，快步离开");

    // The script's facts follow its content, also when the same script is changed between calls.
    Json changing = test::fidelity_script();
    for (const char* line : {"我们走吧", "你先走"}) {
        // The same object is edited between the calls, so facts remembered by the script's address
        // would be stale in the second round. The line 你先走 is removed while the beat says 我们走吧 and
        // kept once the beat says 你先走.
        changing["scenes"][0]["beats"][0]["content"] = line;
        Json speech = unit_of(Json::array({beat_segment({"S1-B1"}, {{"audio", "林舟：你先走"}})}));
        S::_sanitize_unlicensed_fact_text(speech, changing, coverage_item({"S1-B1"}));
        EXPECT_EQ(speech["segments"][0]["audio"],
                  std::string(line) == "你先走" ? "林舟：你先走" : "环境声保持连续，无新增台词");
    }

    // Bound character names join the script's speakers.
    Json named =
        unit_of(Json::array({beat_segment({"S1-B2"}, {{"audio", "脚步声；阿远：快跑"}})}),
                {{"asset_bindings", Json::array({Json{{"asset_type", "CHARACTER"}, {"name", "阿远"}}})}});
    // The binding makes 阿远 a known speaker, so 阿远：快跑 is taken for a character line. S1-B2 does not
    // hold it and it goes, while the sound before it stays.
    S::_sanitize_unlicensed_fact_text(named, script, coverage_item({"S1-B2"}));
    EXPECT_EQ(named["segments"][0]["audio"], "脚步声");
}

TEST(StoryboardScriptFidelity, ValidationOrdersAndWarns) {
    const Json script = test::fidelity_script();
    const Json item = coverage_item({"S1-B1", "S1-B2", "S1-B3"});
    Json unit =
        unit_of(Json::array({beat_segment({"S1-B1"}), beat_segment({"S1-B3"}), beat_segment({"S1-B2"})}));
    // The item gives the order B1, B2, B3 and the shots show B1, B3, B2. Jumping ahead to B3 is
    // not marked; the shot that goes back to B2 is. The same message lands on the shot and in the
    // unit's list, next to a flag.
    S::_validate_segment_beat_bindings(unit, script, item);
    const std::string warning = "镜头表现存在节拍回切或重复展开：S1-B2；剧情覆盖仍以第5步剧本节拍为准。";
    EXPECT_FALSE(unit["segments"][1].contains("beat_order_warning"));
    EXPECT_EQ(unit["segments"][2]["beat_order_warning"], warning);
    EXPECT_EQ(unit["beat_order_warning"], true);
    EXPECT_EQ(unit["beat_order_warnings"], Json::array({warning}));

    Json sorted = unit_of(Json::array({beat_segment({"S1-B3", "S1-B1"}), beat_segment({"S1-B1", "S1-B2"})}));
    // Beats inside a shot are put into script order, so B3, B1 becomes B1, B3. The second shot
    // shows B1 again and is marked as a repeat for that beat alone, not for B2, which is new.
    S::_validate_segment_beat_bindings(sorted, script, item);
    EXPECT_EQ(sorted["segments"][0]["source_beat_ids"], Json::array({"S1-B1", "S1-B3"}));
    EXPECT_EQ(sorted["segments"][1]["beat_repeat"], true);
    EXPECT_EQ(sorted["segments"][1]["beat_repeat_ids"], Json::array({"S1-B1"}));
    EXPECT_EQ(sorted["beat_order_warnings"].size(), 1u);

    // Place conflicts: two places in one shot; a scene named after another place than the beat's.
    Json places =
        unit_of(Json::array({beat_segment({"S1-B4", "S2-B1"}),
                             beat_segment({"S3-B1"}, {{"scene_name", "走廊"}, {"image", "他在走廊里"}})}));
    // S1-B4 plays in 教室 and S2-B1 in 走廊, so the first shot holds two places. Both conflicts end as
    // warnings on the shot and do not stop the validation.
    S::_validate_segment_beat_bindings(places, script, coverage_item({"S1-B4", "S2-B1", "S3-B1"}));
    EXPECT_EQ(places["segments"][0]["scene_validation_warning"],
              "同一镜头段包含多个连续物理地点：教室、走廊；请在导出前确认是否需要拆分镜头。");
    EXPECT_EQ(places["segments"][1]["scene_validation_warning"], "节拍地点与分镜场景用词不同：学校天台");

    // Without expected beats nothing happens.
    Json untouched = unit_of(Json::array({beat_segment({})}));
    const Json before = untouched;
    S::_validate_segment_beat_bindings(untouched, script, coverage_item({}));
    EXPECT_EQ(untouched, before);
}

TEST(StoryboardScriptFidelity, ValidationErrors) {
    const Json script = test::fidelity_script();
    struct Case {
        std::vector<Strings> segments;
        std::string error;
    };
    // Each inner list holds the beats of one shot, checked against S1-B1 to S1-B3. The first two
    // rows also leave beats uncovered, yet they report the unbound shot and the foreign beats, so
    // coverage is judged after those. Of four foreign beats the message names the first three.
    const std::vector<Case> cases = {
        {{{"S1-B1"}, {}}, "第2个镜头段没有绑定第5步剧本节拍。"},
        {{{"S2-B1", "S2-B2", "S3-B1", "S3-B2"}},
         "第1个镜头段引用了本单元之外的剧本节拍：S2-B1、S2-B2、S3-B1"},
        {{{"S1-B1"}, {"S1-B2"}}, "分镜镜头段遗漏第5步剧本节拍：S1-B3"},
    };
    for (const auto& c : cases) {
        Json segments = Json::array();
        for (const auto& beats : c.segments) {
            segments.push_back(beat_segment(beats));
        }
        Json unit = unit_of(segments);
        EXPECT_EQ(
            test::error_of([&] {
                S::_validate_segment_beat_bindings(unit, script, coverage_item({"S1-B1", "S1-B2", "S1-B3"}));
            }),
            c.error);
    }
}

TEST(StoryboardScriptFidelity, DialogueRestoration) {
    const Json script = test::fidelity_script();
    // Already heard (compared without punctuation): nothing appended.
    Json heard = unit_of(Json::array({beat_segment({"S1-B2"}, {{"audio", "林舟：我们走吧！"}})}));
    S::_restore_missing_dialogue_locally(heard, script, coverage_item({"S1-B1", "S1-B2"}));
    // The audio keeps its own ！ and is not rewritten to the script's form; just the clause that
    // rules out music is added.
    EXPECT_EQ(heard["segments"][0]["audio"], "林舟：我们走吧！；无背景音乐");

    // Missing: the last shot bound to the beat, its dangling label replaced; caches refreshed.
    Json bound = unit_of(Json::array({beat_segment({"S1-B1"}, {{"audio", "脚步声"}}),
                                      beat_segment({"S1-B1", "S1-B2"}, {{"audio", "对话：林舟："}}),
                                      beat_segment({"S1-B4"}, {{"audio", "风声"}})}));
    S::_restore_missing_dialogue_locally(bound, script, coverage_item({"S1-B1", "S1-B2", "S1-B4"}));
    // Shots 1 and 2 are both bound to S1-B1, and the later one gets the line. Its 对话：林舟： is a
    // label with no words, so it is replaced; keeping it would leave the speaker named twice.
    EXPECT_EQ(bound["segments"][1]["audio"], "对话（仅声音，不显示文字）：林舟：我们走吧；无背景音乐");
    EXPECT_EQ(bound["segments"][0]["audio"], "脚步声；无背景音乐");
    EXPECT_TRUE(bound.contains("prompt_blocks"));
    EXPECT_EQ(bound["copy_prompt"], bound["ai_prompt_original"]);

    // Not bound anywhere: the last shot whose picture names the speaker.
    Json mentioned = unit_of(Json::array({beat_segment({"S1-B2"}, {{"image", "林舟推门"}}),
                                          beat_segment({"S1-B4"}, {{"image", "老师点头"}})}));
    // S1-B1 is in the item but on no shot. The first picture names its speaker 林舟 and the later
    // one shows 老师, so the line goes to the first shot and not simply to the end.
    S::_restore_missing_dialogue_locally(mentioned, script, coverage_item({"S1-B1", "S1-B2", "S1-B4"}));
    EXPECT_EQ(mentioned["segments"][0]["audio"],
              "环境声；对话（仅声音，不显示文字）：林舟：我们走吧；无背景音乐");

    // A beat without a speaker and one of punctuation only go by position.
    Json custom = test::fidelity_script();
    // The second scene is replaced, so these two beats are S2-B1 and S2-B2. The type may be
    // written 对白 or DIALOGUE.
    custom["scenes"][1]["beats"] =
        Json::array({Json{{"type", "对白"}, {"speaker", ""}, {"content", "快走"}},
                     Json{{"type", "DIALOGUE"}, {"speaker", "林舟"}, {"content", "……"}}});
    Json positional = unit_of(Json::array({beat_segment({}, {{"audio", "快走吧"}}), beat_segment({})}));
    // 快走 counts as heard because 快走吧 contains it. A line of …… leaves nothing to compare once
    // punctuation is dropped, and an empty text is found in any other, so it must not pass as
    // heard and is appended.
    S::_restore_missing_dialogue_locally(positional, custom, coverage_item({"S2-B1", "S2-B2"}));
    EXPECT_EQ(positional["segments"][0]["audio"], "快走吧；无背景音乐");
    EXPECT_EQ(positional["segments"][1]["audio"], "环境声；对话（仅声音，不显示文字）：林舟：……；无背景音乐");

    // Without dialogue beats the unit is returned unchanged.
    Json none = unit_of(Json::array({beat_segment({"S1-B2"})}));
    const Json before = none;
    S::_restore_missing_dialogue_locally(none, script, coverage_item({"S1-B2"}));
    // Not even the clause against music is added, so the method has to leave before it touches any
    // audio.
    EXPECT_EQ(none, before);
}

TEST(StoryboardScriptFidelity, NarrationRestoration) {
    const Json script = test::fidelity_script();
    Json unit = unit_of(
        Json::array({beat_segment({"S1-B3"}, {{"audio", "旁白（V.O.）：远处传来脚步声；；画外音：风声"}}),
                     beat_segment({"S1-B2"}, {{"audio", "旁白：那天很冷"}})}));
    // In the shot bound to S1-B3 the narration labels before other sounds are taken off and the
    // empty clause between ；； is dropped; then the real narration is added under its label. The
    // shot not bound to S1-B3 keeps its 旁白 label.
    S::_restore_missing_narration_locally(unit, script, coverage_item({"S1-B3", "S1-B2"}));
    EXPECT_EQ(unit["segments"][0]["audio"],
              "远处传来脚步声；风声；旁白（V.O.）：他终于明白了那封信的意思；无背景音乐");
    EXPECT_EQ(unit["segments"][1]["audio"], "旁白：那天很冷；无背景音乐");

    // Present already: not appended; an unbound beat lands on the last shot.
    Json heard =
        unit_of(Json::array({beat_segment({"S1-B2"}, {{"audio", "旁白：他终于明白了那封信的意思。"}})}));
    // The audio ends in 。 and still counts as the scripted sentence, because the comparison leaves
    // punctuation out. The mark itself stays in the audio.
    S::_restore_missing_narration_locally(heard, script, coverage_item({"S1-B3"}));
    EXPECT_EQ(heard["segments"][0]["audio"], "旁白：他终于明白了那封信的意思。；无背景音乐");
    Json last = unit_of(Json::array({beat_segment({"S1-B2"}), beat_segment({"S1-B4"})}));
    // No shot is bound to S1-B3, so the last one takes the narration; otherwise the line would be
    // missing from the unit.
    S::_restore_missing_narration_locally(last, script, coverage_item({"S1-B3"}));
    EXPECT_EQ(last["segments"][1]["audio"], "环境声；旁白（V.O.）：他终于明白了那封信的意思；无背景音乐");
}

TEST(StoryboardScriptFidelity, AudioAndSceneLinks) {
    const Json script = test::fidelity_script();
    struct Case {
        std::string name;
        Json segments;
        Strings audio;
    };
    // In the first row 走廊 does not fit a shot in 教室, so that sound turns into neutral ambience and
    // 铃声 stays. In the second, 我们走吧 is kept in shot 1 and removed from shot 2, even under another
    // label, so repeats are tracked across the unit. In the third no spoken beat is bound, so the
    // unscripted line stays once and its copy, different just in the ！, goes.
    const std::vector<Case> cases = {
        {"ambient cue of another place",
         Json::array({beat_segment({"S1-B2"}, {{"scene_name", "教室"}, {"audio", "走廊里的脚步声；铃声"}})}),
         {"当前场景环境声保持连续；铃声；无背景音乐"}},
        {"unscripted and repeated spoken clauses",
         Json::array({beat_segment({"S1-B1"},
                                   {{"audio", "旁白：我们走吧；林舟说：你先走；音色固定｜林舟：声线低沉"}}),
                      beat_segment({"S1-B2"}, {{"audio", "画外音：我们走吧"}})}),
         {"旁白：我们走吧；音色固定｜林舟：声线低沉；无背景音乐", "当前场景环境声保持连续；无背景音乐"}},
        {"no spoken beat bound: only repeats go",
         Json::array({beat_segment({"S1-B2"}, {{"audio", "林舟说：你先走；林舟说：你先走！"}})}),
         {"林舟说：你先走；无背景音乐"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json unit = unit_of(c.segments);
        // Unlike the sanitiser, this method gets no coverage item; what may be spoken comes from
        // the beat ids on the shots and the script.
        S::_sanitize_unit_audio_and_scene_links(unit, script);
        Strings audio;
        for (const auto& segment : unit["segments"]) {
            audio.push_back(segment["audio"].get<std::string>());
        }
        EXPECT_EQ(audio, c.audio);
    }

    // An authorised line of punctuation only authorises nothing.
    Json custom = test::fidelity_script();
    custom["scenes"][1]["beats"] =
        Json::array({Json{{"type", "DIALOGUE"}, {"speaker", "林舟"}, {"content", "……"}},
                     Json{{"type", "DIALOGUE"}, {"speaker", "林舟"}, {"content", "站住"}}});
    Json unit =
        unit_of(Json::array({beat_segment({"S2-B1", "S2-B2"}, {{"audio", "林舟说：你先走；林舟说：站住"}})}));
    // An empty key from …… would match any clause and let 你先走 through. It has to be skipped, so
    // that 站住 is the one line allowed here.
    S::_sanitize_unit_audio_and_scene_links(unit, custom);
    EXPECT_EQ(unit["segments"][0]["audio"], "林舟说：站住；无背景音乐");

    Json empty = unit_of(Json::array());
    S::_sanitize_unit_audio_and_scene_links(empty, script);
    // A unit without shots gets no prompt caches, so a caller cannot count on `copy_prompt` being
    // there after this call.
    EXPECT_FALSE(empty.contains("copy_prompt"));
}

// The ten steps of normalising one answer, on a canned answer: the plan decides, shots are bound to
// beats, unlicensed speech goes, dense shots are flagged and the prompt caches are filled.
TEST(StoryboardScriptFidelity, NormalizeSingleUnitEndToEnd) {
    // The answer disagrees with the plan on purpose: it has its own title and index 7. The first
    // shot has no action and the second no beat ids, so both gaps must be filled on the way.
    const Json answer = {
        {"data",
         {{"units",
           Json::array({Json{{"title", "镜头1"},
                             {"unit_index", 7},
                             {"segments", Json::array({Json{{"time_range", "0-4秒"},
                                                            {"image", "林舟说：我们走吧"},
                                                            {"audio", "林舟：我们走吧；林舟：你先走"},
                                                            {"source_beat_ids", Json::array({"S1-B1"})}},
                                                       Json{{"time_range", "4-10秒"},
                                                            {"image", "林舟推开教室门，砰砰两声"},
                                                            {"action", "然后推门，接着回头，最后离开"},
                                                            {"audio", "“砰砰”"}}})}}})}}}};
    const Json plan = {{"unit_index", 1},
                       {"core_event", "林舟离开教室。"},
                       {"source_scene_nos", Json::array({1})},
                       {"source_beat_ids", Json::array({"S1-B1", "S1-B2"})},
                       {"opening_state", "林舟站在门口"},
                       {"ending_state", "门关上"}};
    Json unit = S::_normalize_single_unit(answer, test::fidelity_script(), 10, plan);
    EXPECT_EQ(unit["unit_index"], 1);
    // The title is the plan's `core_event` without its closing 。, and 镜头1 from the answer is
    // dropped.
    EXPECT_EQ(unit["title"], "林舟离开教室");
    EXPECT_EQ(unit["segments"][0]["source_beat_ids"], Json::array({"S1-B1"}));
    // The answer gave this shot no beats. Its picture has 推开教室门, which the beat S1-B2 also holds,
    // so it is bound there and the validation can pass.
    EXPECT_EQ(unit["segments"][1]["source_beat_ids"], Json::array({"S1-B2"}));
    EXPECT_EQ(unit["segments"][0]["audio"], "林舟：我们走吧");
    EXPECT_EQ(unit["segments"][0]["image"], "林舟开口说话");
    EXPECT_EQ(unit["segments"][1]["audio"], "“砰砰”");
    // The action took the image text, so both lose the spoken words.
    EXPECT_EQ(unit["segments"][0]["action"], "林舟开口说话");
    EXPECT_EQ(corrections_of(unit),
              (Strings{"第1段删除未授权角色台词：林舟：你先走", "第1段移除画面口播文字：我们走吧",
                       "第1段移除画面口播文字：我们走吧"}));
    // The second shot runs from 4 to 10 seconds, hence the 6秒 in the message. Its action strings
    // several moves together with 然后, 接着 and 最后; the first shot is not flagged.
    EXPECT_EQ(
        unit["narrative_density_advisories"],
        Json::array({"镜头2（6秒）叙事信息较密，建议在不改变本单元时长和生成次数的前提下压缩动作表达。"}));
    EXPECT_EQ(unit["checks"]["narrative_density_ok"], false);
    EXPECT_EQ(unit["checks"]["unit_structure_valid"], true);
    // Both caches are built again from the finished unit and compared, so they must be filled
    // after the last change to its text. A step added behind them would leave the prompts out of
    // date.
    EXPECT_EQ(unit["prompt_blocks"], S::build_prompt_blocks(unit));
    EXPECT_EQ(unit["ai_prompt_original"], S::compile_video_prompt(unit));
    EXPECT_EQ(unit["copy_prompt"], unit["ai_prompt_original"]);
    // Removing the line from the audio is not enough: it must not reach the compiled prompt by
    // another field either.
    EXPECT_EQ(unit["ai_prompt_original"].get<std::string>().find("你先走"), std::string::npos);

    // A 30-second answer whose shot shows no beat fails the validation.
    Json thirty = plan;
    thirty["rule_duration_seconds"] = 30;
    Json shots = Json::array();
    // The first picture fits the door beat, but 空镜 matches none. Matching does not force a beat
    // onto such a shot, so the validation throws and names shot 2.
    for (const char* image : {"林舟推开教室门", "空镜", "窗外", "走廊"}) {
        shots.push_back(Json{{"image", image}});
    }
    // Here `units` stands at the top level, while the first answer had it under `data`; both
    // shapes are read. The error leaves `_normalize_single_unit` as an exception and is not turned
    // into a warning.
    EXPECT_EQ(test::error_of([&] {
                  S::_normalize_single_unit(Json{{"units", Json::array({Json{{"segments", shots}}})}},
                                            test::fidelity_script(), 30, thirty);
              }),
              "第2个镜头段没有绑定第5步剧本节拍。");
}

} // namespace
} // namespace script_fidelity_test
} // namespace zorvan
