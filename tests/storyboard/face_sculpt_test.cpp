/*
 * Checks the face sculpting service through its static helpers: wording is turned into slider
 * steps 0 to 4, loose slider values are brought into that range, and moved sliders are written
 * back into a character descriptor and its master prompt. The tests share one fixture descriptor,
 * built afresh on each call, and keep their other data in local tables, so they can run in any
 * order. Step 2 has a double part: it is the answer when nothing is recognised, and the position
 * that keeps the master's look.
 */
#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/storyboard_asset_service.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using F = FaceSculptService;

// skin_tone is empty and no other field speaks of skin, so the skin slider reads as 2. brows_eyes
// holds a third fragment besides brows and eyes, which gives the sculpting cases something that
// must survive a rewrite. Changing a wording here shifts the steps expected below.
Json lin() {
    return {{"asset_id", "CHAR_LIN"},
            {"name", "林晚"},
            {"master_level", "MULTI_VIEW"},
            {"base_age", "十七岁"},
            {"stable_identity", "少女"},
            {"face_shape", "鹅蛋脸"},
            {"brows_eyes", "细淡眉，细长眼，眼角微垂"},
            {"nose_mouth", "小巧鼻，薄唇"},
            {"hairstyle", "黑色齐肩短发"},
            {"skin_tone", ""},
            {"body_proportions", "身材偏高，清瘦"},
            {"master_prompt", "黑色齐肩短发，鹅蛋脸，细长眼"}};
}

// Detection cannot settle for the first short word it finds: 略细眉 contains 细眉, yet is step 1 and
// not 0. Word order counts too, as 浅小麦肤色 is 1 while 小麦肤色浅 is 2.
TEST(FaceSculpt, DetectionClampAndCaptions) {
    struct Case {
        const char* text;
        const char* dimension;
        int step;
    };
    for (const Case& c : std::vector<Case>{{"略细眉", "brows", 1},
                                           {"细眉", "brows", 0},
                                           {"小麦肤色浅", "skin", 2},
                                           {"小麦色皮肤", "skin", 3},
                                           {"浅小麦肤色", "skin", 1},
                                           {"方脸", "face_shape", 4},
                                           {"略方的下颌", "face_shape", 3},
                                           {"鹅蛋脸", "face_shape", 1},
                                           {"粗眉毛", "brows", 4},
                                           {"眼角微垂", "eyes", 2},
                                           {"圆脸", "unknown", 2}}) {
        EXPECT_EQ(F::detect_index(c.text, c.dimension), c.step) << c.text;
    }
    // Every written wording reads back as its own step.
    for (const auto& dimension : F::DIMENSIONS()) {
        // Step 2 is left out because it stands for keeping the master, not for a look that could
        // be read back.
        for (int step : {0, 1, 3, 4}) {
            EXPECT_EQ(F::detect_index(dimension.wordings[step], dimension.key), step)
                << dimension.wordings[step];
        }
    }
    struct Clamp {
        Json value;
        int step;
    };
    // Numbers are cut, not rounded, and then limited: 3.9 gives 3, 7 gives 4, -1 gives 0. Text
    // counts only when it holds a whole number, outer spaces allowed, so "3.5" falls back to 2
    // although the number 3.9 does not.
    for (const Clamp& c : std::vector<Clamp>{{"3", 3},
                                             {3.9, 3},
                                             {7, 4},
                                             {"abc", 2},
                                             {-1, 0},
                                             {Json(), 2},
                                             {Json::array({1}), 2},
                                             {" 1 ", 1},
                                             {"3.5", 2}}) {
        EXPECT_EQ(F::_clamp(c.value), c.step) << c.value.dump();
    }
    EXPECT_EQ(F::slider_caption("skin", 3), "小麦肤色");
    EXPECT_EQ(F::slider_caption("skin", "2"), "保持母版");
    // 9 is clamped to 4 before the caption is chosen, so an out-of-range step still gets a
    // wording.
    EXPECT_EQ(F::slider_caption("face_shape", 9), "修长脸");
    EXPECT_EQ(F::default_sliders().size(), 8u);
    EXPECT_EQ(F::DIMENSIONS()[5].group, "身高肤色体型");
}

// The asset must be a mapping with the master role and the CHARACTER type; the optional second
// argument can still rule it out by kind. Letter case does not matter for role or kind:
// character_master and humanoid both pass.
TEST(FaceSculpt, Eligibility) {
    const Json master = {{"asset_role", "character_master"}, {"asset_type", "CHARACTER"}};
    EXPECT_TRUE(F::can_sculpt(master));
    EXPECT_TRUE(F::can_sculpt(master, "HUMAN_CHILD"));
    EXPECT_TRUE(F::can_sculpt(master, "humanoid"));
    EXPECT_FALSE(F::can_sculpt(master, "ANIMAL"));
    EXPECT_FALSE(F::can_sculpt(master, "formless"));
    EXPECT_FALSE(F::can_sculpt(master, "MECHANICAL"));
    EXPECT_FALSE(F::can_sculpt({{"asset_role", "CHARACTER_STATE"}, {"asset_type", "CHARACTER"}}));
    EXPECT_FALSE(F::can_sculpt({{"asset_role", "CHARACTER_MASTER"}, {"asset_type", "PROP"}}));
    EXPECT_FALSE(F::can_sculpt("CHARACTER_MASTER"));
}

TEST(FaceSculpt, ReadingAndApplyingSliders) {
    const Json descriptor = lin();
    const Json sliders = F::parse_sliders(descriptor);
    // Each step comes from one fragment of the fixture: 鹅蛋脸 gives 1, 细淡眉 and 细长眼 give 0, 身材偏高
    // gives 4 and 清瘦 gives 0.
    EXPECT_EQ(sliders, (Json{{"face_shape", 1},
                             {"brows", 0},
                             {"eyes", 0},
                             {"nose", 0},
                             {"mouth", 0},
                             {"height", 4},
                             {"skin", 2},
                             {"body", 0}}));
    // Nothing moved: the same descriptor and the same identity-master prompt as the library's.
    EXPECT_EQ(F::apply_to_descriptor(descriptor, sliders), descriptor);
    // An absent slider counts as unmoved, so a caller may pass just the ones it changed.
    EXPECT_EQ(F::apply_to_descriptor(descriptor, Json::object()), descriptor);
    const Json dossier = {{"characters", Json::array({descriptor})}};
    EXPECT_EQ(F::build_master_prompt(descriptor, sliders),
              StoryboardAssetService::_master_asset_library(dossier)[0]["image_prompt"]);

    struct Case {
        const char* name;
        Json field_values; // fields set on the descriptor before sculpting
        Json moved;        // sliders given
        const char* field;
        const char* expected;
    };
    // A slider counts as moved when it differs from the step detected in the descriptor. 粗眉毛 reads
    // as 4, so brows at 2 is a move, yet the result 粗浓眉 is still thick: 2 keeps the look and only
    // normalises the wording. In the last row 方脸 reads as 4; if it read as 3, the slider would be
    // unmoved and the field would stay as it was.
    const std::vector<Case> cases = {
        {"eyes only, brows and the unrelated fragment kept",
         Json::object(),
         {{"eyes", 4}},
         "brows_eyes",
         "细淡眉，圆大眼，眼角微垂"},
        {"a detected step 4 moved to 2 is rebuilt in the step wording",
         {{"brows_eyes", "粗眉毛，细长眼"}},
         {{"brows", 2}},
         "brows_eyes",
         "粗浓眉，细长眼"},
        {"an empty skin field is read from the blob and filled",
         Json::object(),
         {{"skin", 3}},
         "skin_tone",
         "小麦肤色"},
        {"a hair colour in the eye field survives",
         {{"brows_eyes", "浓眉，黑发"}},
         {{"brows", 0}},
         "brows_eyes",
         "细淡眉，黑发"},
        {"height and build share the body field",
         Json::object(),
         {{"height", 1}, {"body", "4"}},
         "body_proportions",
         "身材略矮，健壮结实体型"},
        {"a slider at its detected step changes nothing",
         Json::object(),
         {{"nose", 0}, {"mouth", 0}},
         "nose_mouth",
         "小巧鼻，薄唇"},
        {"the square-face word reads as step 4",
         {{"face_shape", "方脸，下颌分明"}},
         {{"face_shape", 3}},
         "face_shape",
         "略修长脸，下颌分明"},
    };
    for (const Case& c : cases) {
        Json before = descriptor;
        for (auto it = c.field_values.begin(); it != c.field_values.end(); ++it) {
            before[it.key()] = it.value();
        }
        // Steps are detected from the descriptor passed in, so the row's own field values must be
        // set before this call.
        Json after = F::apply_to_descriptor(before, c.moved);
        EXPECT_EQ(after[c.field], c.expected) << c.name;
        // Only the fields of moved dimensions change.
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (it.key() != c.field) {
                EXPECT_EQ(after[it.key()], it.value()) << c.name << " touched " << it.key();
            }
        }
    }
    // A moved slider shows in the master prompt; a non-mapping descriptor is read as its extra text.
    EXPECT_NE(F::build_master_prompt(descriptor, {{"eyes", 4}}), F::build_master_prompt(descriptor, sliders));
    EXPECT_EQ(F::parse_sliders("not a descriptor", "圆脸，浓眉")["face_shape"], 0);
    EXPECT_EQ(F::parse_sliders("not a descriptor", "圆脸，浓眉")["brows"], 4);
    EXPECT_EQ(F::_descriptor_blob(Json{{"master_prompt", " 短发 "}, {"hairstyle", ""}}, "补充"),
              "短发；补充");
    // The text is split at 、 。 and ；, and fragments that match a listed dimension are dropped.
    // 眼角微垂 stays although it speaks of the eyes, because it matches no eye step.
    EXPECT_EQ(F::_unrelated_fragments("细淡眉、 圆眼。；眼角微垂", {"brows", "eyes"}),
              std::vector<std::string>{"眼角微垂"});
}

} // namespace
} // namespace zorvan
