/*
 * Checks the English prompt that compile_video_prompt builds for units with the h3_en variant, and
 * the helpers behind its sections. The builders at the top give a complete default unit, and a
 * case replaces just the fields it is about. The first test looks for single lines in the full
 * prompt, the next three call the helpers for speech timing, voices and wording directly, and the
 * last compares one entire prompt. Times, picture numbers and fallback sentences have to agree
 * between these levels, so a change of wording usually touches several tests.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <functional>

namespace zorvan {
namespace english_prompt_test {
namespace {

using S = StoryboardAssetService;
using Strings = std::vector<std::string>;
using storyboard::SpeechWindow;
using storyboard::SpeechWindows;

// The voice lock is written for this pack id. VoiceLocks has a case with the other id, which gets
// no lines.
const std::string LENS(S::LENS_ENHANCED_RULE_PACK_ID);

// Fields are applied over the defaults, so a shot has its text keys even when a case names just
// one of them. An empty text leaves its heading out of the prompt.
Json shot(double start, double end, Json fields = Json::object()) {
    Json segment = {{"start_sec", start}, {"end_sec", end}, {"image", "Lin waits"}, {"action", ""},
                    {"camera", ""},       {"audio", ""},    {"performance", ""}};
    segment.update(fields);
    return segment;
}

// Unit 1 has no predecessor, so by default there is no continuity picture. A key in extra replaces
// the default value as a whole: a case that passes segments gets exactly those shots, not the
// default one as well.
Json h3_unit(Json extra = Json::object()) {
    Json unit = {{"unit_index", 1},
                 {"duration_seconds", 15},
                 {"rule_pack_id", LENS},
                 {"prompt_variant", "h3_en"},
                 {"segments", Json::array({shot(0, 15)})},
                 {"asset_bindings", Json::array()}};
    unit.update(extra);
    return unit;
}

// The default decision and state suit most cases. Characters add asset_role through extra, because
// the voice lock depends on it.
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

Strings lines_of(const std::string& prompt) {
    return text::split(prompt, "\n");
}

// Compares whole lines, so a sentence with extra text before or after it does not pass. The check
// for absent text searches the entire prompt instead.
bool has_line(const std::string& prompt, const std::string& line) {
    Strings lines = lines_of(prompt);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Repeats one Chinese character. Its number sets the speaking time, at four characters a second in
// the windows tested below: 40 characters need 10 seconds.
std::string chinese(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        s += "字";
    }
    return s;
}

TEST(StoryboardEnglishPrompt, EdgeCases) {
    struct Case {
        std::string name;
        Json unit;
        Strings present; // whole lines of the prompt
        // Searched as parts of the prompt, so a short beginning such as "Look: " rules out the
        // whole kind of line.
        Strings absent;
    };
    // Stands in when the opening text is missing or contains Chinese, since the control lines of
    // this prompt are to be English.
    const std::string fallback_opening = "Open on the first written beat; do not invent a prior action.";
    // The continuity frame takes the number after the last reference: two locations make it
    // Picture 3. Unit 1 has no such frame and says "Opening state" instead. Forty characters from
    // second 2 run to 12, across the next beat, while dialogue of twenty would need 5 seconds but
    // is held to its 3-second beat. The silent tail is 0.6 seconds, so a 15-second unit ends
    // speech at 14.4 and a 10-second one at 9.4. Repeated or empty negatives are dropped.
    const std::vector<Case> cases = {
        {"unit 3 with two references",
         h3_unit({{"unit_index", 3},
                  {"episode_index", 2},
                  {"asset_bindings", Json::array({binding("LOC_A", "LOCATION", "教室"),
                                                  binding("LOC_B", "LOCATION", "走廊")})}}),
         {"<Picture 1> locks 教室 — location / set only. Use its identity/design only; preserve the shot's "
          "lighting and "
          "perspective.",
          "<Picture 2> locks 走廊 — location / set only. Use its identity/design only; preserve the shot's "
          "lighting and "
          "perspective.",
          "<Picture 3> locks episode 2 unit 2 last frame — continuity. Open from this state; do not replay "
          "the previous "
          "complete action.",
          "- Open from <Picture 3>: " + fallback_opening},
         {"No extra reference stills; follow the shot text."}},
        {"Chinese opening of the first unit",
         h3_unit({{"opening_continuity", "林舟站在窗边"}}),
         {"- Opening state: " + fallback_opening, "No extra reference stills; follow the shot text."},
         {"- Open from <Picture 1>: " + fallback_opening}},
        {"second unit without an episode, Chinese time",
         h3_unit({{"unit_index", 2}, {"time_and_light", "黄昏，暖光"}}),
         {"- Now: Follow each beat's established time, weather, and key-light direction.; continuous with "
          "the previous "
          "unit",
          "<Picture 1> locks previous unit last frame — continuity. Open from this state; do not replay the "
          "previous "
          "complete action."},
         {}},
        {"English time and ending pass",
         h3_unit({{"time_and_light", "Late afternoon, sun from the left."},
                  {"ending_continuity", "Lin  holds the box."}}),
         {"- Now: Late afternoon, sun from the left.", "- Ending state: Lin holds the box."},
         {}},
        {"15 s silent tail",
         h3_unit({{"negative_constraints", Json::array({"禁止手机", "No phones", "禁止手机", ""})}}),
         {"- All speech ends before 14.4s; 14.4–15s is a silent hold.",
          "No on-screen captions, lyrics, watermarks, extra faces, identity swap, studio flat light, extra "
          "cuts, BGM. No "
          "speech from 14.4–15s.; 禁止手机; No phones",
          "0–15s MiniMax H3 shot"},
         {}},
        {"zero duration counts as 15",
         h3_unit({{"duration_seconds", 0}}),
         {"Render one continuous 15s shot. Use no cut in one location; At most one hard cut, only for an "
          "explicit "
          "location/time change."},
         {}},
        {"10 s unit",
         h3_unit({{"duration_seconds", 10}}),
         {"- All speech ends before 9.4s; 9.4–10s is a silent hold."},
         {}},
        {"look with camera style",
         h3_unit({{"visual_style_text", "二维动漫，电影感，水墨晕染。"},
                  {"camera_style_text", "第一视角（POV）"}}),
         {"Look: 2D animation, cinematic；第一视角（POV）"},
         {}},
        {"no translatable look", h3_unit({{"visual_style_text", "水墨晕染"}}), {}, {"Look: "}},
        {"voice-over runs past its beat",
         h3_unit({{"segments",
                   Json::array({shot(0, 2), shot(2, 5, {{"audio", "旁白：" + chinese(40)}}), shot(5, 15)})}}),
         {"Voice-over (2–12s; may continue over the following visual beat; spoken, not on-screen):",
          "“" + chinese(40) + "”"},
         {}},
        {"dialogue ends with its beat",
         h3_unit({{"segments",
                   Json::array({shot(0, 3, {{"audio", "对白：“" + chinese(20) + "”"}}), shot(3, 15)})}}),
         {"Spoken dialogue (0–3s, Chinese ok, not on-screen):", chinese(20)},
         {}},
        {"transitions and locations",
         h3_unit(
             {{"asset_bindings", Json::array({binding("LOC_A", "LOCATION", "教室")})},
              {"segments", Json::array({shot(0, 5, {{"scene_id", "LOC_A"}, {"scene_name", "教室"}}),
                                        shot(5, 10, {{"scene_id", "LOC_A"}, {"scene_name", "教室"}}),
                                        shot(10, 12, {{"image", "他回忆起那天"}}),
                                        shot(12, 15, {{"scene_id", "LOC_X"}, {"scene_name", "走廊"}})})}}),
         {"Location: <Picture 1> location set",
          "Same space, no cut. Keep doors, furniture, left/right, and key light from the first beat; only "
          "reframing is "
          "allowed.",
          "Transition: flashback / time jump. One match cut or smash cut in; do not treat the other time "
          "layer as a "
          "same-space over-shoulder.",
          "Transition: location change. One hard cut into the matching location still. Do not merge two "
          "places into "
          "one continuous space.",
          "Location: the approved location for this beat"},
         {}},
        {"picture numbers and empty conflict",
         h3_unit({{"segments", Json::array({shot(0, 15,
                                                 {{"image", "Lin sits at the empty desk near 图2"},
                                                  {"action", "He opens <Picture 3>"}})})}}),
         {"Lin sits at the desk near the assigned reference", "He opens the assigned reference"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compiled once per case, then searched for all its lines.
        std::string prompt = S::compile_video_prompt(c.unit);
        for (const auto& line : c.present) {
            // The full prompt goes into the message, because a missing line alone does not show
            // what was written in its place.
            EXPECT_TRUE(has_line(prompt, line)) << line << "\n---\n" << prompt;
        }
        for (const auto& line : c.absent) {
            EXPECT_EQ(prompt.find(line), std::string::npos) << line;
        }
    }
}

TEST(StoryboardEnglishPrompt, SpeechWindows) {
    // Four shots for four situations: a voice-over followed by dialogue, dialogue too long for its
    // beat, a shot with sound but no speech, and a voice-over that starts at the very end of the
    // unit.
    Json segments =
        Json::array({shot(0, 2, {{"audio", "旁白：" + chinese(8)}}),
                     shot(2, 4, {{"audio", "对白：“" + chinese(12) + "”"}}),
                     shot(4, 15, {{"audio", "脚步声"}}), shot(15, 0, {{"audio", "画外音：" + chinese(4)}})});
    SpeechWindows windows = S::_h3_audio_windows(segments, 15);
    // Windows are keyed by segment index, and the shot with footsteps gets none. The assertion is
    // fatal because at() throws for a missing key.
    ASSERT_EQ(windows.size(), 3u);
    // Voice-over stops where the next dialogue starts.
    EXPECT_EQ(windows.at(0).kind, "voiceover");
    // Eight characters need 2 seconds, exactly the room left before the dialogue at second 2, so
    // required and available meet.
    EXPECT_DOUBLE_EQ(windows.at(0).end, 2.0);
    EXPECT_DOUBLE_EQ(windows.at(0).available, 2.0);
    EXPECT_DOUBLE_EQ(windows.at(0).required, 2.0);
    // Dialogue is held to its beat.
    EXPECT_EQ(windows.at(1).kind, "dialogue");
    EXPECT_DOUBLE_EQ(windows.at(1).start, 2.0);
    // Twelve characters would need 3 seconds, but dialogue belongs to visible lips and may not
    // leave its shot, so it ends at 4 with 2 seconds available.
    EXPECT_DOUBLE_EQ(windows.at(1).end, 4.0);
    EXPECT_DOUBLE_EQ(windows.at(1).available, 2.0);
    EXPECT_FALSE(windows.at(1).crosses_visual_beat);
    // A zero end counts as the duration; the window stops at the silent tail.
    EXPECT_DOUBLE_EQ(windows.at(3).start, 15.0);
    // Speech has to stop at 14.4, which lies before this start of 15. The available time is held
    // at 0 instead of becoming negative.
    EXPECT_DOUBLE_EQ(windows.at(3).end, 14.4);
    EXPECT_DOUBLE_EQ(windows.at(3).available, 0.0);
    EXPECT_TRUE(windows.count(2) == 0);
}

TEST(StoryboardEnglishPrompt, VoiceLocks) {
    // The locks are keyed by character name, not by asset id, and are written in Chinese. The test
    // expects short English profiles from them.
    Json locks = {{"林舟", "成年男性年龄感，声线低沉"}, {"阿远", "少年年龄感，声线清亮"}};
    // Varies what decides the result: the audio, the rule pack and the role of 林舟. 阿远 has a lock
    // too but is bound as a master, so he must not turn up in any list.
    auto unit = [&](const std::string& audio, const std::string& pack, const std::string& role) {
        return h3_unit(
            {{"rule_pack_id", pack},
             {"character_voice_locks", locks},
             {"narration_voice_lock", "成年女性年龄感，声线清亮，语速平稳，带一点鼻音"},
             {"asset_bindings",
              Json::array({binding("CHR_LIN", "CHARACTER", "林舟", {{"asset_role", role}}),
                           binding("CHR_YUAN", "CHARACTER", "阿远", {{"asset_role", "CHARACTER_MASTER"}})})},
             {"segments", Json::array({shot(0, 15, {{"audio", audio}})})}});
    };
    const std::string footer = "Keep these voices stable. Characters without written dialogue stay silent.";
    struct Case {
        std::string name;
        Json unit;
        Strings lines;
    };
    // The leading empty string is the blank line that separates this block from the section before
    // it. Narration lists the narrator alone, and dialogue lists the character who is bound as a
    // state. With just master bindings, no speech, or the other pack, the whole block is missing,
    // including heading and footer.
    const std::vector<Case> cases = {
        {"narration only",
         unit("旁白：风停了", LENS, "CHARACTER_STATE"),
         {"", "Voice lock", "- Narrator: adult female, clear bright voice, steady pace", footer}},
        {"dialogue of a visible character",
         unit("对白：“走吧”", LENS, "CHARACTER_STATE"),
         {"", "Voice lock", "- 林舟: adult male, deep voice", footer}},
        {"quoted Chinese line",
         unit("林舟：“我们走吧”", LENS, "CHARACTER_STATE"),
         {"", "Voice lock", "- 林舟: adult male, deep voice", footer}},
        {"only a master binding", unit("对白：“走吧”", LENS, "CHARACTER_MASTER"), {}},
        {"no speech", unit("脚步声", LENS, "CHARACTER_STATE"), {}},
        {"not lens-enhanced", unit("旁白：风停了", std::string(S::RULE_PACK_ID), "CHARACTER_STATE"), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_compile_h3_en_voice_lock(c.unit), c.lines) << c.name;
    }

    // Known phrases are translated one by one and joined in order. 带一点鼻音 has no translation and is
    // left out, and if nothing remains the neutral default is used. In the third row the English
    // tail adds nothing to the profile. 十六岁少年 becomes an age group instead of a number.
    const std::vector<std::pair<std::string, std::string>> profiles = {
        {"成年女性年龄感，声线清亮，语速平稳，带一点鼻音", "adult female, clear bright voice, steady pace"},
        {"十六岁少年年龄感；音高中等偏低。厚薄适中，沙哑",
         "teenage male, medium-low pitch, medium vocal weight, slightly husky"},
        {"声线低沉，温润。Dialogue, calm and slow", "deep voice, warm tone"},
        {"带一点鼻音", "stable natural voice"},
        {"", "stable natural voice"},
    };
    for (const auto& [identity, profile] : profiles) {
        EXPECT_EQ(S::_h3_en_voice_profile(Json(identity)), profile) << identity;
    }
}

TEST(StoryboardEnglishPrompt, ControlTextAndSpeechLines) {
    // Makes the words w1 to w50 with a comma after every seventh. The limit falls on w42, which
    // has such a comma since 42 is 6 times 7.
    std::string fifty;
    for (int i = 1; i <= 50; ++i) {
        fifty += "w" + std::to_string(i) + (i % 7 == 0 ? ", " : " ");
    }
    std::string compact = S::_h3_compact_control_text(Json(fifty));
    // The default limit is 42 words. The cut ends in "w42." because the comma left at the end is
    // replaced by a full stop.
    EXPECT_EQ(text::split(compact, " ").size(), 42u);
    EXPECT_TRUE(text::ends_with(compact, "w42."));
    // Whole sentences are preferred to a cut. With a limit of 5, the first sentence takes 3 words,
    // the second would bring it to 7 and is skipped, and the third fits with 2.
    EXPECT_EQ(S::_h3_compact_control_text(Json("One two three. Four five six seven. Eight nine."), 5),
              "One two three. Eight nine.");
    // Text within the limit just has its whitespace collapsed. No full stop is added.
    EXPECT_EQ(S::_h3_compact_control_text(Json("  a \n b  ")), "a b");
    // A single Chinese word rejects the whole text. Keeping the English half would give a control
    // line that says only part of what was meant.
    EXPECT_EQ(S::_h3_en_fixed_control(Json("Dusk light, 黄昏"), "FALLBACK"), "FALLBACK");
    EXPECT_EQ(S::_h3_en_fixed_control(Json(""), "FALLBACK"), "FALLBACK");

    // Someone sitting at a desk contradicts calling it empty, so the adjective goes and the rest
    // of the sentence stays.
    EXPECT_EQ(S::_h3_remove_obvious_empty_conflict(Json("Lin sits at the empty desk"), Json("")),
              "Lin sits at the desk");
    // Nobody sits here, so "empty" is a true description and is kept. Just the double spaces are
    // reduced.
    EXPECT_EQ(S::_h3_remove_obvious_empty_conflict(Json("An  empty room,  nobody placed in it"), Json("")),
              "An empty room, nobody placed in it");
    // The sitting is told in the second text, so both must be read together. The match ignores
    // case and allows further adjectives between EMPTY and the chair.
    EXPECT_EQ(S::_h3_remove_obvious_empty_conflict(Json("The EMPTY old wooden chair"),
                                                   Json("Mei is seated on the chair")),
              "The old wooden chair");
    EXPECT_EQ(S::_h3_en_style_text(Json("写实光影；真实，电影感")),
              "realistic cinematic lighting, realistic, cinematic");

    // Filled by position: kind, start, end, required, available and whether it crosses a beat. The
    // 12.4 available seconds run from 2 to the silent tail at 14.4, and the last flag brings in
    // the words about the following beat.
    SpeechWindow window{"voiceover", 2.0, 12.0, 10.0, 12.4, true};
    // Audio is taken apart at ；. The note on voice colour and the request for no music disappear,
    // the quoted line becomes speech, and the aside and the door sound go to the effects. In the
    // performance text a quoted line is replaced by "the spoken line", so that words meant for the
    // voice are not written a second time.
    EXPECT_EQ(
        S::_format_h3_en_segment_speech(
            Json("音色固定｜旁白：声线清亮；旁白：“风停了”（轻声）；门响；无背景音乐。"),
            Json("内心独白（V.O.）：“我知道”；低头"), &window),
        (Strings{"Voice-over (2–12s; may continue over the following visual beat; spoken, not on-screen):",
                 "“风停了”", "", "Audio / SFX:", "（轻声）; 门响", "",
                 "Performance:", "the spoken line; 低头", ""}));
    // A note that ambience goes on is turned into an English sentence, while 无对白 in the next check
    // describes nothing audible and gives no section at all.
    EXPECT_EQ(S::_format_h3_en_segment_speech(Json("当前环境声保持连续，无新增台词"), Json("")),
              (Strings{"Audio / SFX:", "Continuous location ambience. No dialogue", ""}));
    EXPECT_EQ(S::_format_h3_en_segment_speech(Json("无对白"), Json("")), Strings{});
    EXPECT_EQ(S::_format_h3_en_segment_speech(Json("林舟：“走吧”"), Json("")),
              (Strings{"Spoken dialogue ( Chinese ok, not on-screen):", "走吧", ""}));
}

// A whole 15-second lens unit against the text built from the layout's lines.
TEST(StoryboardEnglishPrompt, GoldenLensUnit) {
    // Combines the features tested singly above: narration, dialogue, a location change, Chinese
    // control text and a picture number inside the image. The bindings stand in the order
    // location, prop, character, which is not the order of the pictures in the prompt.
    Json unit = {
        {"unit_index", 2},
        {"episode_index", 1},
        {"duration_seconds", 15},
        {"rule_pack_id", LENS},
        {"prompt_variant", "h3_en"},
        {"visual_style_text", "二维动漫，电影感，水墨晕染"},
        {"camera_style_text", ""},
        {"time_and_light", "黄昏"},
        {"opening_continuity", "Lin stands by the window."},
        {"ending_continuity", "林舟合上木盒"},
        {"negative_constraints", Json::array({"No phones"})},
        {"script_visible_character_ids", Json::array({"CHR_LIN"})},
        {"character_voice_locks", Json{{"林舟", "成年男性年龄感，声线低沉，语速平稳"}}},
        {"narration_voice_lock", "成年女性年龄感，声线清亮"},
        {"asset_bindings",
         Json::array({binding("LOC_CLASS", "LOCATION", "教室"), binding("PRP_BOX", "PROP", "木盒"),
                      binding("CHR_LIN", "CHARACTER", "林舟", {{"asset_role", "CHARACTER_STATE"}})})},
        {"segments", Json::array({shot(0, 4,
                                       {{"scene_id", "LOC_CLASS"},
                                        {"scene_name", "教室"},
                                        {"image", "Lin sits at the empty desk, 图1 beside him"},
                                        {"action", "He opens 木盒"},
                                        {"camera", "static wide"},
                                        {"audio", "旁白：“那天的风很大”；无背景音乐"},
                                        {"performance", "旁白：calm"}}),
                                  shot(4, 10,
                                       {{"scene_id", "LOC_CLASS"},
                                        {"scene_name", "教室"},
                                        {"image", "Lin looks up"},
                                        {"action", "He stands"},
                                        {"camera", "slow push in"},
                                        {"audio", "对白｜林舟：“我们走吧”；脚步声"},
                                        {"performance", "“我们走吧”说得很轻"}}),
                                  shot(10, 15,
                                       {{"scene_id", "LOC_HALL"},
                                        {"scene_name", "走廊"},
                                        {"image", "Empty corridor"},
                                        {"camera", "lateral drift"},
                                        {"audio", "环境声保持连续，无新增台词"}})})}};
    // The character becomes Picture 1, then location and prop, and the previous frame takes 4. The
    // narration has six characters, hence 0–1.5s, and the dialogue four, hence 4–5s. 黄昏 and the
    // Chinese ending give way to fallback sentences, and 水墨晕染 drops out of the look. In a raw
    // string every blank line counts, also the double one before Negatives, and there is no line
    // break at the end.
    const std::string golden = R"(Reference lock
Upload images in this order. Each tag below matches that slot.
<Picture 1> locks 林舟 — character identity (face, hair, body, clothing). Use its identity/design only; preserve the shot's lighting and perspective.
<Picture 2> locks 教室 — location / set only. Use its identity/design only; preserve the shot's lighting and perspective.
<Picture 3> locks 木盒 — prop. Use its identity/design only; preserve the shot's lighting and perspective.
<Picture 4> locks episode 1 unit 1 last frame — continuity. Open from this state; do not replay the previous complete action.
Render one continuous 15s shot. Use no cut in one location; At most one hard cut, only for an explicit location/time change.

Time and light
- Now: Follow each beat's established time, weather, and key-light direction.; continuous with the previous unit
- Key light follows the existing scene direction; faces readable, no black-face, no studio flat light.
- No on-screen captions, subtitles, watermarks, or burned-in dialogue text.

Continuity
- Open from <Picture 4>: Lin stands by the window.
- Stay in one physical space unless the beat is a location change or flashback.
- Same-space: no extra cuts; over-shoulder / push / side angle only if needed, keep the first-shot axis.
- Held props keep the same hand and stay visible or absent as written.
- Ending state: Hold the final written pose, gaze, and prop state; do not start the next action.
- Only the speaking character gets lip motion. Voice-over: mouth stays still.
- All speech ends before 14.4s; 14.4–15s is a silent hold.
- Spoken lines are audio only, never on-screen text.

Voice lock
- 林舟: adult male, deep voice, steady pace
- Narrator: adult female, clear bright voice
Keep these voices stable. Characters without written dialogue stay silent.

0–15s MiniMax H3 shot

Generate this shot directly. Follow the timed beats as one continuous performance. Use the Picture locks above. No BGM. No on-screen text.

Look: 2D animation, cinematic

0–4s

Location: <Picture 2> location set

Image:
Lin sits at the desk, the assigned reference beside him

Action:
He opens 木盒

Voice-over (0–1.5s; spoken, not on-screen):
“那天的风很大”

Performance:
calm

Camera:
static wide

4–10s

Same space, no cut. Keep doors, furniture, left/right, and key light from the first beat; only reframing is allowed.

Location: <Picture 2> location set

Image:
Lin looks up

Action:
He stands

Spoken dialogue (4–5s, Chinese ok, not on-screen):
我们走吧

Audio / SFX:
脚步声

Performance:
the spoken line说得很轻

Camera:
slow push in

10–15s

Transition: location change. One hard cut into the matching location still. Do not merge two places into one continuous space.

Location: the approved location for this beat

Image:
Empty corridor

Audio / SFX:
Continuous location ambience. No dialogue

Camera:
lateral drift


Negatives
No on-screen captions, lyrics, watermarks, extra faces, identity swap, studio flat light, extra cuts, BGM. No speech from 14.4–15s.; No phones)";
    // Kept to show that compiling reads the unit without changing it. The last check depends on
    // this, as it compiles the same unit once more with an empty variant that overrides h3_en.
    const Json before = unit;
    EXPECT_EQ(S::compile_video_prompt(unit), golden);
    EXPECT_EQ(unit, before);
    // The same unit asked for in Chinese gets the Chinese layout.
    EXPECT_NE(S::compile_video_prompt(unit, std::nullopt, "").find("【本单元参考图绑定】"),
              std::string::npos);
}

} // namespace
} // namespace english_prompt_test
} // namespace zorvan
