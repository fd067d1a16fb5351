/*
 * Pins how the loose prose of a character dossier is reduced to one stable identity. Age words are
 * parsed, one master age is chosen, wording that belongs to another life stage is removed, and the
 * rest is composed into face facts, an age clause and an anchor. Two of the functions,
 * _ingest_labeled_appearance and _lock_character_master_age, change the dossier in place and leave
 * values that are already set; the others are checked by what they return. The last two tests
 * cover how concrete clothing text is and which kind of being a character is.
 */
#include "services/storyboard/storyboard_asset_service.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

using S = StoryboardAssetService;

TEST(CharacterIdentity, ParsesAgeTokens) {
    // 十 carries the tens, so 二十五 is 2 * 10 + 5 and a bare 十 is 10, while 二五 without it is no age.
    // 两 reads as 2, and 岁 and the space before it are optional. Zero, 250 and 一百 are rejected
    // instead of being clamped.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {{"二十五岁", 25},
                                                                           {"十五", 15},
                                                                           {"两岁", 2},
                                                                           {"25 岁", 25},
                                                                           {"十岁", 10},
                                                                           {"三十", 30},
                                                                           {"零岁", std::nullopt},
                                                                           {"0", std::nullopt},
                                                                           {"250", std::nullopt},
                                                                           {"一百岁", std::nullopt},
                                                                           {"二五岁", std::nullopt},
                                                                           {"", std::nullopt},
                                                                           {"岁", std::nullopt}};
    for (const auto& [token, expected] : cases) {
        EXPECT_EQ(S::_parse_age_years(token), expected) << token;
    }
}

TEST(CharacterIdentity, CanonicalMasterAge) {
    struct Case {
        std::string text;
        std::string kind;
        std::string expected;
    };
    // The ages in the text compete. In the first row 16, 20 and 35 give 20, because a master shows
    // the adult at the earliest point. A settled age is rewritten in digits (二十五 becomes 25岁),
    // unlike 十岁. The word human_child counts as the kind argument but not as text.
    const std::vector<Case> cases = {
        {"16岁高中生，20岁进厂，35岁成为店主", "", "20岁"}, // the smallest adult age
        {"16岁；17岁", "", "17岁"},                         // no stage word: the largest
        {"8岁入学，10岁转学", "", "10岁"},                  // a child: the largest
        {"8岁入学，十岁转学", "", "十岁"},                  // the token keeps its written form
        {"爱哭的孩子", "HUMAN_CHILD", "儿童阶段"},
        {"human_child", "", ""},
        {"少年时期15岁，成年后25岁。成年定型25岁", "", "25岁"}, // an explicitly settled age wins
        {"定型后约 二十五 岁", "", "25岁"},
        {"机械体最终机型", "", "定型形态"},
        {"青年男性", "", "成年"},
        {"从少年至成年的成长", "", "成年"}, // growth wording: only the last rule names the adult
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_canonical_master_age(c.text, c.kind), c.expected) << c.text;
    }
    // The kind can overrule the number: 25岁 is adult by itself but not for a human_child. The age
    // may also be a stage word, as the last two checks show.
    EXPECT_TRUE(S::_canonical_is_adult_stage("25岁", ""));
    EXPECT_FALSE(S::_canonical_is_adult_stage("17岁", ""));
    EXPECT_FALSE(S::_canonical_is_adult_stage("25岁", "human_child"));
    EXPECT_TRUE(S::_canonical_is_adult_stage("定型形态", ""));
    EXPECT_FALSE(S::_canonical_is_adult_stage("儿童阶段", ""));
}

TEST(CharacterIdentity, SettlesOneAdultIdentity) {
    // The prose names two ages, 15 and 25. The settled 25 stands only in possible_states, so the
    // choice has to look beyond master_prompt.
    const Json descriptor = {{"name", "林晚"},
                             {"master_prompt", "少年时期15岁，成年后25岁，中国女性，鹅蛋脸"},
                             {"body_proportions", "肩窄、偏瘦"},
                             {"possible_states", Json::array({"成年定型25岁"})},
                             {"extra", "kept"}};
    const Json settled = S::_settle_character_for_master(descriptor);
    EXPECT_EQ(settled["base_age"], "25岁");
    // The clause about the boyhood goes, and 成年后25岁 is reduced to the age itself, so the master
    // text describes a single person.
    EXPECT_EQ(settled["master_prompt"], "25岁；中国女性；鹅蛋脸");
    // 肩窄 is dropped because the settled age is adult.
    EXPECT_EQ(settled["body_proportions"], "偏瘦");
    EXPECT_EQ(settled["stable_identity"], "中国女性"); // taken from the prose when empty
    EXPECT_EQ(settled["extra"], "kept");
    // The input has no face_shape; the settled dossier holds the field with an empty string, so it
    // can be read without a check.
    EXPECT_EQ(settled["face_shape"], "");
    EXPECT_TRUE(S::_canonical_is_adult_stage(settled["base_age"].get<std::string>(), ""));
    // Anything that is not an object settles to an empty object, not to null.
    EXPECT_EQ(S::_settle_character_for_master("not a mapping"), Json::object());

    // Under the adult lock narrow shoulders yield to broad ones; without it nothing is dropped.
    EXPECT_EQ(S::_keep_settled_identity_text("肩宽中等、肩窄", "25岁", ""), "肩宽中等");
    EXPECT_EQ(S::_keep_settled_identity_text("肩窄，肩宽中等", "25岁", ""), "肩宽中等");
    // At 12 the adult lock does not apply, and the text even keeps its original separator.
    EXPECT_EQ(S::_keep_settled_identity_text("肩窄、偏瘦", "12岁", ""), "肩窄、偏瘦");
    // No age is given, so the growth phrase is not deleted but replaced with its end point, 成年.
    EXPECT_EQ(S::_keep_settled_identity_text("从少年到成年外貌变化，黑发", "", ""), "成年；黑发");
    // What is worn on first appearance is no part of the identity and goes; glasses stay. The 仍为
    // before 单眼皮 is cut, since it compares with an earlier stage.
    EXPECT_EQ(S::_keep_settled_identity_text("黑发，出场时穿校服、戴眼镜，仍为单眼皮", "30岁", ""),
              "黑发；戴眼镜；单眼皮");
}

TEST(CharacterIdentity, FaceFactsAndMasterText) {
    // permanent_features repeats the face and the hair and adds a facial expression; just the mole
    // is new. brows_eyes already carries its own label.
    const Json descriptor = {{"face_shape", "鹅蛋脸"},
                             {"brows_eyes", "眉眼：细长眉，丹凤眼"},
                             {"hairstyle", "黑色短发"},
                             {"stable_identity", "中国男性"},
                             {"permanent_features", "鹅蛋脸、左眉尾小痣、中性表情、黑色短发"}};
    // The label 眉眼 appears once, the repeated features are left out, and 中性表情 is dropped because
    // an expression is not a lasting feature.
    EXPECT_EQ(S::_compose_character_face_facts(descriptor),
              "脸型：鹅蛋脸；眉眼：细长眉，丹凤眼；发型：黑色短发；左眉尾小痣");
    // Settling turns the commas of a field into "；".
    EXPECT_EQ(S::_character_master_appearance_facts(descriptor),
              "中国男性。脸型：鹅蛋脸；眉眼：细长眉；丹凤眼；发型：黑色短发；左眉尾小痣");
    // Without facts there are no labels and no full stop, just an empty string.
    EXPECT_EQ(S::_compose_character_face_facts(Json::object()), "");
    EXPECT_EQ(S::_character_master_appearance_facts(Json::object()), "");

    // The square-face word is dropped like the other face shapes once the facts name the face.
    EXPECT_EQ(S::_drop_covered_prompt_text("偏窄方脸；鼻梁高", "脸型：宽"), "鼻梁高");
    EXPECT_EQ(S::_drop_covered_prompt_text("方脸；鼻梁高", "体型：中等"), "方脸；鼻梁高");

    // The words for "about" are removed on both sides of the number, so the clause states one firm
    // age.
    EXPECT_EQ(S::_character_age_clause("约 25 岁左右"),
              "基础年龄：25岁，保持该年龄段的面部成熟度和身体发育比例稳定");
    EXPECT_EQ(S::_character_age_clause("老年"),
              "基础年龄：老年阶段，保持该年龄段的面部成熟度和身体发育比例稳定");
    // The kind alone gives no age; the clause then refers to the dossier instead of inventing a
    // number.
    EXPECT_EQ(S::_character_age_clause("", "HUMAN_CHILD"),
              "基础年龄：以角色档案确定的年龄段为准，保持面部成熟度和身体发育比例稳定");
    EXPECT_EQ(S::_character_age_clause("一只猫"),
              "基础年龄：以角色档案确定的年龄段为准，保持面部成熟度和身体发育比例稳定");

    // Of the three sources one fact is already in the appearance text passed below (the height)
    // and one is lock wording; the mole and the earring remain, permanent features first.
    const Json with_anchor = {{"permanent_features", "左眉尾小痣"},
                              {"body_proportions", "身高一米八"},
                              {"consistency_anchor", "身份锁定：不得换脸；银色耳钉"}};
    EXPECT_EQ(S::_character_master_anchor(with_anchor, "穿黑色外套，身高一米八"), "左眉尾小痣、银色耳钉");
}

TEST(CharacterIdentity, IngestsLabelsAndLocksAgeWithoutOverwriting) {
    // Labels are read out of the prose into fields. An empty field is filled and an absent one is
    // created, but 长脸 stays against 圆脸 in the prose.
    Json descriptor = {{"master_prompt", "年龄：28岁。发型：黑色短发；肤色：白皙；脸型：圆脸"},
                       {"face_shape", "长脸"},
                       {"hairstyle", ""}};
    S::_ingest_labeled_appearance(descriptor);
    EXPECT_EQ(descriptor["hairstyle"], "黑色短发");
    EXPECT_EQ(descriptor["skin_tone"], "白皙");
    EXPECT_EQ(descriptor["face_shape"], "长脸");
    EXPECT_EQ(descriptor["base_age"], "28岁");
    // A feature the prose has no label for does not get an empty key.
    EXPECT_FALSE(descriptor.contains("brows_eyes"));

    // master_prompt gives no age, so it is taken from the state description.
    Json aged = {{"master_prompt", "退伍军人"}, {"possible_states", Json::array({"中年｜45岁，旧军装"})}};
    S::_lock_character_master_age(aged);
    EXPECT_EQ(aged["base_age"], "45岁");
    // An age that is already set wins over the prose and keeps its written form.
    Json kept = {{"base_age", "三十岁"}, {"master_prompt", "45岁"}};
    S::_lock_character_master_age(kept);
    EXPECT_EQ(kept["base_age"], "三十岁");
    // Text in place of a dossier is left alone by both functions.
    Json text_value = "不是档案";
    S::_ingest_labeled_appearance(text_value);
    S::_lock_character_master_age(text_value);
    EXPECT_EQ(text_value, "不是档案");
}

TEST(CharacterIdentity, ClothingLayersScoresAndPaintability) {
    struct Case {
        std::string text;
        int score;
        bool paintable;
    };
    // The scores add up by layer: 3 for a garment with a qualifier such as a colour, 1 for a bare
    // one. Three qualified layers make 9, and those are the rows that count as paintable;
    // 外套，长裤，运动鞋 gives 1 + 1 + 3 = 5.
    const std::vector<Case> cases = {
        {"白色短袖衬衫", 3, false},
        {"白色衬衫配深蓝长裤", 6, false},
        {"上衣", 1, false},
        {"黑色外套，深蓝牛仔裤，白色运动鞋", 9, true},
        // 运动鞋 is itself a qualifier, so only the feet layer qualifies.
        {"外套，长裤，运动鞋", 5, false},
        {"穿白色短袖衬衫、深蓝长裤、白色运动鞋", 9, true},
        {"16岁，短发，校服", 1, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::_character_clothing_specificity_score(c.text), c.score) << c.text;
        EXPECT_EQ(S::_character_clothing_is_paintable(c.text), c.paintable) << c.text;
    }
    // Bare feet count as a statement about the feet, so that layer is set although no shoe is
    // named; nothing is said about the legs.
    EXPECT_EQ(S::_character_clothing_layer_hits("灰色卫衣，赤脚"),
              (storyboard::ClothingLayers{true, false, true}));
    // The text is cut at commas, semicolons and full stops alike, and both lists keep the order of
    // the text.
    auto [other, garments] = S::_split_character_state_appearance("16岁；短发，白色衬衫。黑色皮鞋");
    EXPECT_EQ(other, (std::vector<std::string>{"16岁", "短发"}));
    EXPECT_EQ(garments, (std::vector<std::string>{"白色衬衫", "黑色皮鞋"}));
}

TEST(CharacterIdentity, CharacterKinds) {
    // An explicit kind goes before the prose, in any letter case, and robot is mapped to
    // MECHANICAL. Without one the words decide, then the age: 9 gives a child, 19 an adult. Animal
    // characters inside other words are not enough, so 白狐 and 犬牙交错 stay human while 狐狸 and 警犬 do
    // not. Null falls back to HUMAN_ADULT.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"character_kind", "robot"}}, "MECHANICAL"},
        {{{"name", "小满"}, {"master_prompt", "十岁的小女孩"}}, "HUMAN_CHILD"},
        {"白狐", "HUMAN_ADULT"},
        {"狐狸", "ANIMAL"},
        {{{"character_kind", "animal"}, {"master_prompt", "机器人"}}, "ANIMAL"},
        // A present but empty kind still wins over the later keys and falls through to the words.
        {{{"character_kind", ""}, {"species_type", "ROBOT"}, {"master_prompt", "一条小狗"}}, "ANIMAL"},
        {{{"角色种类", "无固定形态"}}, "FORMLESS"},
        {{{"master_prompt", "背生翅膀的少年"}}, "HUMANOID"},
        {{{"name", "阿宁"}, {"base_age", "9岁"}}, "HUMAN_CHILD"},
        {{{"name", "阿宁"}, {"base_age", "19岁"}}, "HUMAN_ADULT"},
        {"警犬", "ANIMAL"},
        {"犬牙交错", "HUMAN_ADULT"},
        {nullptr, "HUMAN_ADULT"},
    };
    for (const auto& [value, kind] : cases) {
        EXPECT_EQ(S::_character_kind(value), kind) << value.dump();
    }
}

} // namespace
} // namespace zorvan
