#include "services/storyboard/storyboard_asset_service.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace voice_locks_test {
namespace {

using S = StoryboardAssetService;
using Locks = std::vector<storyboard::VoiceLock>;

const std::string LENS(S::LENS_ENHANCED_RULE_PACK_ID);
const std::string STANDARD(S::RULE_PACK_ID);

Json character(const std::string& name, Json extra = Json::object()) {
    Json binding = {{"asset_id", "CHR_" + name}, {"asset_type", "CHARACTER"}, {"name", name}};
    binding.update(extra);
    return binding;
}

// A unit of the given pack with one segment per audio text and one character binding per name.
Json unit_with(const std::string& pack, std::vector<std::string> audios,
               std::vector<std::string> names = {}) {
    Json unit = {{"unit_index", 1},
                 {"rule_pack_id", pack},
                 {"segments", Json::array()},
                 {"asset_bindings", Json::array()}};
    for (const auto& audio : audios) {
        unit["segments"].push_back(Json{{"image", "画面"}, {"audio", audio}});
    }
    for (const auto& name : names) {
        unit["asset_bindings"].push_back(character(name));
    }
    return unit;
}

TEST(StoryboardVoiceLocks, LockClausesLeaveTheAudio) {
    struct Case {
        std::string audio;
        Locks locks;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"音色固定｜林晚：成年女性年龄感，声线清亮；风声", {{"林晚", "成年女性年龄感，声线清亮"}}, "风声"},
        // A spoken line written into the clause stays in the audio.
        {"音色固定｜周远：成年男性年龄感，声线低沉。周远说：“快走”",
         {{"周远", "成年男性年龄感，声线低沉"}},
         "周远说：“快走”"},
        {"音色固定｜周远：低沉男声，周远在门口低声说：走吧",
         {{"周远", "低沉男声"}},
         "周远在门口低声说：走吧"},
        {"音色固定：沉稳男声，语速稍慢", {{"", "沉稳男声，语速稍慢"}}, ""},
        {"【角色音色固定】林晚：清亮女声，本集后续分镜必须沿用此音色。；雨声",
         {{"林晚", "清亮女声"}},
         "雨声"},
        {"音色固定｜林晚：清亮女声，伴随雨声", {{"林晚", "清亮女声"}}, "伴随雨声"},
        {"音色固定｜；，环境声，", {}, "环境声"},
        {"林晚：“走吧”; 无背景音乐", {}, "林晚：“走吧”；无背景音乐"},
    };
    for (const auto& c : cases) {
        auto [locks, rest] = S::_split_voice_lock_from_audio(c.audio);
        EXPECT_EQ(locks, c.locks) << c.audio;
        EXPECT_EQ(rest, c.rest) << c.audio;
    }
    // The given speaker name is matched literally, never as a pattern.
    EXPECT_EQ(S::_split_voice_identity_and_speech("低沉男声。AxB说：走", "A.B").second, "");
    EXPECT_EQ(S::_split_voice_identity_and_speech("低沉男声。A.B说：走", "A.B"),
              (std::pair<std::string, std::string>{"低沉男声", "A.B说：走"}));

    // Back in canonical form: invalid identities dropped, the rest of the audio last.
    EXPECT_EQ(S::_join_voice_lock_audio({{"林晚", "声线清亮"}, {"", "温柔平静"}, {"", "沉稳男声"}}, "风声"),
              "音色固定｜林晚：声线清亮；音色固定：沉稳男声；风声");
    EXPECT_EQ(S::_join_voice_lock_audio({{"林晚", "全单元保持同一把声音"}}, " "), "");
}

TEST(StoryboardVoiceLocks, IdentityTest) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"声线清亮", true},
        {"音色固定｜成年女性，咬字清楚。", true},
        {"全单元保持同一把声音", false},
        {"全单元使用同一把旁白声线，不随镜头改声", false},
        {"按该角色稳定音色", false},
        {"有台词的角色各自锁一把声线", false},
        {"温柔平静", false},
        {"", false},
    };
    for (const auto& [identity, valid] : cases) {
        EXPECT_EQ(S::_is_voice_lock_result(identity), valid) << identity;
    }
    EXPECT_EQ(S::_voice_lock_identity_text("【角色音色固定】林晚：清亮女声。", "林晚"), "清亮女声");
}

TEST(StoryboardVoiceLocks, BindingALensUnit) {
    Json unit = unit_with(LENS, {"音色固定｜林晚：成年女性年龄感，声线清亮；风声"}, {"林晚"});
    S::_bind_character_voice_locks(unit);
    EXPECT_EQ(unit["character_voice_locks"], (Json{{"林晚", "成年女性年龄感，声线清亮"}}));
    EXPECT_EQ(unit["asset_bindings"][0]["voice_lock"], "成年女性年龄感，声线清亮");
    EXPECT_EQ(unit["segments"][0]["audio"], "风声");
    EXPECT_EQ(unit[S::OWN_VOICE_LOCK_NAMES_KEY], Json::array({"林晚"}));

    // Unnamed clauses are the narrator's; of two, the longer identity stays.
    Json narrated = unit_with(LENS, {"音色固定：低沉男声", "音色固定：低沉沙哑的中年男声，语速缓慢；雨声"});
    S::_bind_character_voice_locks(narrated);
    EXPECT_EQ(narrated["narration_voice_lock"], "低沉沙哑的中年男声，语速缓慢");
    EXPECT_EQ(narrated["character_voice_locks"], (Json{{"旁白", "低沉沙哑的中年男声，语速缓慢"}}));
    EXPECT_EQ(narrated["segments"][0]["audio"], "");
    EXPECT_EQ(narrated["segments"][1]["audio"], "雨声");
    EXPECT_EQ(
        S::_compile_voice_lock_requirements(narrated),
        (std::vector<std::string>{"", "【角色音色固定】", "旁白：低沉沙哑的中年男声，语速缓慢",
                                  "以上音色本集各分镜必须沿用，禁止另起声线。未写开口的角色不要出声。"}));

    // The standard pack keeps its clauses and writes no section.
    Json standard = unit_with(STANDARD, {"音色固定｜林晚：声线清亮；风声"}, {"林晚"});
    const Json before = standard;
    S::_ensure_prompt_blocks(standard);
    EXPECT_EQ(standard["segments"], before["segments"]);
    EXPECT_EQ(standard["asset_bindings"], before["asset_bindings"]);
    EXPECT_TRUE(S::_compile_voice_lock_requirements(standard).empty());
    EXPECT_EQ(standard["copy_prompt"].get<std::string>().find("【角色音色固定】"), std::string::npos);
}

TEST(StoryboardVoiceLocks, EarlierUnitsAndTheLibrary) {
    Json first = unit_with(LENS, {"音色固定｜林晚：成年女性年龄感，声线清亮"}, {"林晚"});
    S::_bind_character_voice_locks(first);
    Json quiet = unit_with(LENS, {"风声"}, {"林晚"});
    Json workspace = {
        {"episodes",
         Json::array({Json{{"episode_index", 1}, {"units", Json::array({first, "不是单元"})}},
                      Json{{"episode_index", 2}, {"units", Json::array({quiet})}},
                      Json{{"episode_index", 3}, {"units", Json::array({quiet, quiet})}}, "不是分集"})}};
    Json sources = S::_workspace_voice_lock_sources(workspace, 3);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0], first);
    EXPECT_TRUE(S::_workspace_voice_lock_sources(workspace, 1).empty());

    // The library fills only names that no earlier unit fixed.
    Json library = Json::array({character("林晚", {{"voice_lock", "少女声线"}}),
                                character("周远", {{"voice_lock", "低沉男声"}}), "不是资产"});
    EXPECT_EQ(S::_inherited_character_voice_locks(sources, library),
              (Json{{"林晚", "成年女性年龄感，声线清亮"}, {"周远", "低沉男声"}}));

    Json later = unit_with(LENS, {"周远：快走"}, {"林晚", "周远"});
    S::_bind_character_voice_locks(later, sources, library);
    EXPECT_EQ(later["asset_bindings"][0]["voice_lock"], "成年女性年龄感，声线清亮");
    EXPECT_EQ(later["asset_bindings"][1]["voice_lock"], "低沉男声");
    EXPECT_FALSE(later.contains(S::OWN_VOICE_LOCK_NAMES_KEY));
    EXPECT_EQ(S::_character_voice_lock_results(later),
              (Locks{{"林晚", "成年女性年龄感，声线清亮"}, {"周远", "低沉男声"}}));
}

// Episode 1 fixes 林晚's voice; episode 3 inherits it, then one unit writes a new clause that must hold
// for that unit and the next through both binding passes of the pipeline (after generation, with the
// earlier episodes; after assembly, with the units before it as well).
TEST(StoryboardVoiceLocks, ANewClauseInALaterEpisodeHolds) {
    const std::string old_voice = "成年女性年龄感，声线清亮";
    const std::string new_voice = "成年女性年龄感，声线沙哑低沉";
    Json first = unit_with(LENS, {"音色固定｜林晚：" + old_voice + "；风声"}, {"林晚"});
    S::_bind_character_voice_locks(first);
    Json workspace = {{"episodes", Json::array({Json{{"episode_index", 1}, {"units", Json::array({first})}},
                                                Json{{"episode_index", 2}, {"units", Json::array()}}})}};
    const Json earlier = S::_workspace_voice_lock_sources(workspace, 3);

    Json opening = unit_with(LENS, {"林晚：“我回来了”"}, {"林晚"});
    Json turning = unit_with(LENS, {"音色固定｜林晚：" + new_voice + "；林晚：“别过来”"}, {"林晚"});
    Json after = unit_with(LENS, {"雨声"}, {"林晚"});
    auto voice_of = [](const Json& unit) {
        return unit["asset_bindings"][0]["voice_lock"].get<std::string>();
    };

    // Generation: each unit against the earlier episodes.
    for (Json* unit : {&opening, &turning, &after}) {
        S::_ensure_prompt_blocks(*unit, earlier);
    }
    EXPECT_EQ(voice_of(opening), old_voice);
    EXPECT_EQ(voice_of(turning), new_voice);
    EXPECT_EQ(turning["segments"][0]["audio"], "林晚：“别过来”");

    // Assembly, twice over: unit by unit with the units before it.
    for (int pass = 0; pass < 2; ++pass) {
        Json sources = earlier;
        for (Json* unit : {&opening, &turning, &after}) {
            S::_ensure_prompt_blocks(*unit, sources);
            sources.push_back(*unit);
        }
        EXPECT_EQ(voice_of(opening), old_voice) << pass;
        EXPECT_EQ(voice_of(turning), new_voice) << pass;
        EXPECT_EQ(turning["character_voice_locks"]["林晚"], new_voice) << pass;
        EXPECT_EQ(voice_of(after), new_voice) << pass;
    }
    EXPECT_NE(turning["ai_prompt_original"].get<std::string>().find("林晚：" + new_voice), std::string::npos);

    // A later clause in the unit's own audio replaces its earlier one.
    turning["segments"][0]["audio"] = "音色固定｜林晚：清冷女声，语速偏快；林晚：“别过来”";
    S::_bind_character_voice_locks(turning, earlier);
    EXPECT_EQ(voice_of(turning), "清冷女声，语速偏快");
}

} // namespace
} // namespace voice_locks_test
} // namespace zorvan
