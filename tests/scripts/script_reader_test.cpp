// Tolerant reading of script answers: aliases, rosters, dialogue split, purposes, repair notes, errors.

#include "script_fixture.h"

#include <gtest/gtest.h>

namespace zorvan::test_scripts {
namespace {

// Feeds altered model answers to the reader, S::_normalize_result_shape, and compares the cleaned
// document, its repair notes or the error text. Most tests start from the valid answer() and
// replace the part under test. The reader settles shape: it maps aliases, splits lines, fills
// rosters and records repairs in self_check.auto_fixes. Judging content, such as a null title or
// missing evidence, is left to S::_validate_and_check, which has to run on the reader's result and
// changes it in place.
Json one_scene_answer(Json scene_value) {
    Json a = answer();
    a["scenes"] = Json::array({std::move(scene_value)});
    return a;
}

// The plan supplies more than the episode number used for cleaning the title: its core event is
// also what scene purposes are compared with.
Json read(const Json& raw, int episode = 1) {
    return S::_normalize_result_shape(raw, plan(episode));
}

TEST(ScriptReader, AliasKeysReadLikeCanonicalOnes) {
    const Json canonical = answer();
    Json aliased = Json::object();
    aliased["script_title"] = canonical["title"];
    aliased["opening"] = canonical["opening_hook"];
    aliased["scene_list"] = canonical["scenes"];
    aliased["ending_hook"] = canonical["ending_cliffhanger"];
    aliased["evidence"] = canonical["source_evidence"];
    aliased["changes"] = canonical["adaptation_changes"];
    aliased["continuity"] = canonical["continuity_ledger"];
    aliased["quality_check"] = canonical["self_check"];
    // An unknown key is dropped without an error or a note; the equality below would fail if it
    // were carried along.
    aliased["extra"] = "dropped";
    const Json doc = read(aliased);
    EXPECT_EQ(doc, read(canonical));
    // Pins one real value, because two documents that were wrong in the same way would still be
    // equal.
    EXPECT_EQ(doc["title"], "夜探");
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        keys.push_back(it.key());
    }
    // This order is not alphabetical, so the check also needs Json to keep keys in the order of
    // insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "opening_hook", "scenes", "ending_cliffhanger",
                                              "source_evidence", "adaptation_changes", "continuity_ledger",
                                              "self_check"}));
}

TEST(ScriptReader, MissingKeysAreNamedInTableOrderAndNullCountsAsPresent) {
    Json a = answer();
    // Erased in the reverse of the expected order, to show that the message follows the reader's
    // own field order.
    a.erase("self_check");
    a.erase("opening_hook");
    EXPECT_EQ(error_of([&] { read(a); }), "剧本顶层缺少字段：opening_hook、self_check");

    Json null_title = answer();
    null_title.erase("title");
    null_title["episode_title"] = nullptr; // an accepted alias, present with null
    Json doc = read(null_title);
    EXPECT_TRUE(doc["title"].is_null());
    // The reader lets the null through and the check rejects it. A missing key and an empty value
    // thus fail at different stages with different messages.
    EXPECT_EQ(error_of([&] { S::_validate_and_check(doc, SOURCE, 60, 45, 75); }), "title不能为空。");
}

TEST(ScriptReader, TitleRule) {
    struct Case {
        std::string title;
        int episode;
        std::string expected;
    };
    // The prefix goes when its number equals the episode and a title remains behind it. A bare 第3集
    // is kept, since removing it would leave nothing. 第30集 read as episode 3 must not match on its
    // first digit.
    for (const Case& c : std::vector<Case>{{"第3集：夜探", 3, "夜探"},
                                           {"第3集：夜探", 4, "第3集：夜探"},
                                           {"第3集", 3, "第3集"},
                                           {"第 3 集 ｜ 夜探 ", 3, "夜探"},
                                           {"第3集—夜探", 3, "夜探"},
                                           {"第30集 夜探", 3, "第30集 夜探"},
                                           {"  夜探  ", 3, "夜探"}}) {
        EXPECT_EQ(S::_clean_episode_title(c.title, c.episode), c.expected) << c.title;
    }
}

TEST(ScriptReader, SpeakerLabelsSplitIntoOwnLines) {
    Json a = one_scene_answer(
        scene("仓库", Json::array({line("DIALOGUE", "", "张三：你好。李四：好的。")}), Json::array()));
    const Json doc = read(a);
    const Json& s = doc["scenes"][0];
    EXPECT_EQ(s["beats"],
              Json::array({line("DIALOGUE", "张三", "你好。"), line("DIALOGUE", "李四", "好的。")}));
    // The scene came with an empty roster, which is filled from the speakers after the split, in
    // order of speaking.
    EXPECT_EQ(s["characters"], Json::array({"张三", "李四"}));
    // The counts have different units. The first is scenes, so two added names still count as 1;
    // the second is lines gained, and one line turned into two gains 1.
    EXPECT_EQ(doc["self_check"]["auto_fixes"],
              Json::array({"已根据对白说话人自动补齐1个场景的人物名单。",
                           "已把混在同一行的多人对白拆开，新增1条独立对白。"}));

    // Text before the first label belongs to the line's own speaker, or leaves the line whole without one.
    EXPECT_EQ(S::_split_labeled_dialogue(line("DIALOGUE", "张三", "你好。李四：好的。")),
              Json::array({line("DIALOGUE", "张三", "你好。"), line("DIALOGUE", "李四", "好的。")}));
    const Json unlabelled = line("DIALOGUE", "", "你好。李四：好的。");
    // Splitting would leave 你好。 without an owner, so the line is returned as it was, inside a list
    // of one.
    EXPECT_EQ(S::_split_labeled_dialogue(unlabelled), Json::array({unlabelled}));
    // The line that could not be split keeps its empty speaker, and the reader rejects the answer
    // instead of guessing who talks.
    EXPECT_EQ(error_of([&] { read(one_scene_answer(scene("仓库", Json::array({unlabelled})))); }),
              "第1个场景存在没有说话人的对白，无法可靠拆分人物和分镜。");
    // Labels that name no speaker do not split.
    const Json narration_label = line("DIALOGUE", "张三", "旁白：夜深了。");
    // 旁白 is a narration label, not a person, so the line stays with 张三 and the label stays in the
    // content.
    EXPECT_EQ(S::_split_labeled_dialogue(narration_label), Json::array({narration_label}));
    // A label with a bracket part keeps it.
    EXPECT_EQ(S::_split_labeled_dialogue(line("DIALOGUE", "", "王五（电话）：快走！")),
              Json::array({line("DIALOGUE", "王五（电话）", "快走！")}));
}

TEST(ScriptReader, RemoteSpeakersMoveOffScreen) {
    // The caller appears twice, in the roster and as a speaker. The speaker line must not put the
    // name back into the on-site roster after it has been moved out.
    Json a = one_scene_answer(scene(
        "仓库",
        Json::array({line("ACTION", "", "林舟接起电话。"), line("DIALOGUE", "王五（电话）", "别进去。")}),
        Json::array({"林舟", "王五（电话）"})));
    const Json doc = read(a);
    EXPECT_EQ(doc["scenes"][0]["characters"], Json::array({"林舟"}));
    EXPECT_EQ(doc["scenes"][0]["offscreen_characters"], Json::array({"王五（电话）"}));
    EXPECT_EQ(doc["self_check"]["auto_fixes"],
              Json::array({"已将1处带传播媒介标记的人物移入远程/画外名单。"}));

    // The medium has to stand in brackets at the very end. Full-width and ASCII brackets,
    // lower-case qq and outer spaces are accepted; a bracket with another word, a bare 电话 and text
    // behind the bracket are not.
    for (const auto& [label, remote] : std::vector<std::pair<std::string, bool>>{{"王五（电话）", true},
                                                                                 {"李四(微信语音)", true},
                                                                                 {" 李四（qq消息） ", true},
                                                                                 {"李四（画外）", true},
                                                                                 {"王五（朋友）", false},
                                                                                 {"电话", false},
                                                                                 {"王五（电话）说", false}}) {
        EXPECT_EQ(S::_is_remote_character_label(label), remote) << label;
    }
}

TEST(ScriptReader, RostersFromStringsAndSupplementedSpeakers) {
    Json raw_scene =
        scene("仓库", Json::array({line("DIALOGUE", "甲", "走。"), line("DIALOGUE", "乙", "好。"),
                                   line("DIALOGUE", "旁白", "夜深了。")}));
    raw_scene.erase("characters");
    // One string with mixed separators, a duplicate and a medium. It reads as 甲 and 丙: the second
    // 甲 is merged and 广播 is not taken as a person.
    raw_scene["cast"] = "甲，甲、 丙 ;广播";
    raw_scene.erase("props");
    raw_scene["道具"] = "手电/钥匙/手电";
    const Json doc = read(one_scene_answer(raw_scene));
    const Json& s = doc["scenes"][0];
    // Names from the roster come first and the missing speaker 乙 is appended. 旁白 speaks as well
    // but is not added.
    EXPECT_EQ(s["characters"], Json::array({"甲", "丙", "乙"}));
    EXPECT_EQ(s["props"], Json::array({"手电", "钥匙"}));
    // The wording differs from the note for an empty roster: here names were present and one was
    // missing.
    EXPECT_EQ(doc["self_check"]["auto_fixes"], Json::array({"已补充1个场景中遗漏的对白人物。"}));
}

TEST(ScriptReader, DuplicatePurposesAreDerivedPerScene) {
    const Json beats = Json::array({line("ACTION", "", "林舟推开门。")});
    Json first = scene("仓库", beats);
    first["purpose"] = "林舟夜探仓库发现暗格"; // the core event
    // Both scenes carry the plan's core event as their purpose, so both purposes are replaced by
    // one built from location and beats.
    Json second = first;
    Json a = answer();
    a["scenes"] = Json::array({first, second});
    const Json doc = read(a);
    EXPECT_EQ(doc["scenes"][0]["purpose"], "在仓库中推进：林舟推开门。");
    // The derived text would equal that of the first scene, so the scene number is added to keep
    // the purposes distinct.
    EXPECT_EQ(doc["scenes"][1]["purpose"], "在仓库中推进：林舟推开门。（场景2）");

    // Opening and ending differ; long contents are cut to 72 characters; no content and no location.
    Json two_lines =
        scene("", Json::array({line("ACTION", "", std::string(80, 'a')), line("ACTION", "", "结束。")}));
    // The 80 letters are cut to 72, and the empty location is replaced by 当前场景. The ending is
    // named separately because the last line differs from the first.
    EXPECT_EQ(S::_derive_scene_purpose(two_lines, 1),
              "在当前场景中推进：" + std::string(72, 'a') + "；并以结束。收束本场景");
    EXPECT_EQ(S::_derive_scene_purpose(scene("院子", Json::array()), 3), "在院子中完成第3个场景的剧情推进");
}

TEST(ScriptReader, BlankLinesAndScenesAreDroppedAndNoted) {
    // Both forms of blank line are used, a bare string and a line object with blank content.
    // Losing the two empties the scene, so it is dropped as well, which gives the counts 2 and 1
    // below.
    Json blank = scene("门口", Json::array({"  ", line("ACTION", "", " ")}));
    Json a = answer();
    a["scenes"] = Json::array({blank, answer()["scenes"][0]});
    const Json doc = read(a);
    ASSERT_EQ(doc["scenes"].size(), 1u);
    EXPECT_EQ(doc["scenes"][0]["scene_no"], 2); // position in the answer until the check renumbers
    EXPECT_EQ(doc["self_check"]["auto_fixes"],
              Json::array({"已自动移除AI返回的2条空白剧本行、1个空白场景。"}));
    // The check renumbers scenes in place, so it runs on a copy and doc keeps the reader's output.
    Json copy = doc;
    S::_validate_and_check(copy, SOURCE, 60, 45, 75);
    EXPECT_EQ(copy["scenes"][0]["scene_no"], 1);

    // Dropping blanks may not end in an empty scene list; if nothing is left, the reader fails.
    a["scenes"] = Json::array({blank});
    EXPECT_EQ(error_of([&] { read(a); }), "AI返回的场景全部为空，无法组成可制作剧本。");
}

TEST(ScriptReader, ShapeErrors) {
    auto with = [](const char* key, Json value) {
        Json a = answer();
        a[key] = std::move(value);
        return a;
    };
    Json bad_line = scene("仓库", Json::array({line("ACTION", "", "走。"), 5}));
    struct Case {
        Json raw;
        std::string message;
    };
    // An empty beats array is an error here, unlike a scene whose lines are all blank, which is
    // dropped when another scene remains.
    for (const Case& c : std::vector<Case>{
             {Json::array(), "剧本结果不是JSON对象。"},
             {with("scenes", "一场戏"), "场景列表格式不正确。"},
             {with("scenes", Json::array({answer()["scenes"][0], "第二场"})), "第2个场景不是结构化内容。"},
             {with("scenes", Json::array({scene("仓库", Json::array())})),
              "第1个场景缺少可制作的动作或对白。"},
             {with("scenes", Json::array({bad_line})), "第1个场景第2行格式不正确。"},
             {with("continuity_ledger", Json::array()), "连续性账本格式不正确。"},
             {with("self_check", "GREEN"), "深度自检格式不正确。"},
         }) {
        EXPECT_EQ(error_of([&] { read(c.raw); }), c.message);
    }
}

TEST(ScriptReader, LooseShapesOfEvidenceChangesLedgerAndSelfCheck) {
    Json a = answer();
    // Four cases: an object with a text key is unwrapped and trimmed, a blank string is dropped,
    // an object without such a key is dropped, and the number 7 becomes the string "7".
    a["source_evidence"] = Json::array({Json{{"text", " 林舟推开仓库的门 "}}, "  ", Json{{"note", "x"}}, 7});
    a["adaptation_changes"] =
        Json::array({"合并两场", Json{{"change_type", "删减"}, {"changed_to", "一句话"}}, 3});
    a["continuity_ledger"] =
        Json{{"place", "仓库外"}, {"characters", "林舟：受伤"}, {"hooks", Json::array({"敲击", "敲击"})}};
    a["self_check"] =
        Json{{"risk", "红色"}, {"problems", "核心事件缺失"}, {"fixes", Json::array({"已修正", "已修正"})}};
    const Json doc = read(a);
    EXPECT_EQ(doc["source_evidence"], Json::array({"林舟推开仓库的门", "7"}));
    // A plain string becomes the adaptation text and the other fields get defaults. The object
    // keeps its type and gets a different default reason. The number 3 is dropped, although a
    // number in the evidence list is kept.
    EXPECT_EQ(doc["adaptation_changes"], Json::array({Json{{"type", "改编说明"},
                                                           {"source", "原文对应内容"},
                                                           {"adaptation", "合并两场"},
                                                           {"reason", "适配单集时长和漫剧节奏"}},
                                                      Json{{"type", "删减"},
                                                           {"source", "原文对应内容"},
                                                           {"adaptation", "一句话"},
                                                           {"reason", "适配漫剧节奏"}}}));
    // Missing lists come back empty and a single string becomes a list of one. The repeated hook
    // is kept here, while the repeated entry in auto_fixes is merged.
    EXPECT_EQ(doc["continuity_ledger"], (Json{{"time", "夜"},
                                              {"location", "仓库外"},
                                              {"character_states", Json::array({"林舟：受伤"})},
                                              {"abilities", Json::array()},
                                              {"props", Json::array()},
                                              {"foreshadowing", Json::array({"敲击", "敲击"})}}));
    EXPECT_EQ(doc["self_check"], (Json{{"risk_level", "RED"},
                                       {"issues", Json::array({"核心事件缺失"})},
                                       {"auto_fixes", Json::array({"已修正"})},
                                       {"decision_question", ""}}));

    // A single string is one evidence entry; a number passes on and fails the check.
    a["source_evidence"] = "林舟推开仓库的门";
    EXPECT_EQ(read(a)["source_evidence"], Json::array({"林舟推开仓库的门"}));
    a["source_evidence"] = 3;
    Json doc2 = read(a);
    EXPECT_EQ(error_of([&] { S::_validate_and_check(doc2, SOURCE, 60, 45, 75); }), "缺少原文依据。");
}

TEST(ScriptReader, StringListAndFirstValue) {
    EXPECT_EQ(S::_string_list(nullptr), std::vector<std::string>{});
    EXPECT_EQ(S::_string_list("  "), std::vector<std::string>{});
    EXPECT_EQ(S::_string_list(" a "), std::vector<std::string>{"a"});
    // The list helper trims and drops blanks and null but keeps duplicates; merging is up to
    // whoever uses the list. The boolean is written as True with a capital letter.
    EXPECT_EQ(S::_string_list(Json::array({" a", "", "a", 2, true, nullptr})),
              (std::vector<std::string>{"a", "a", "2", "True"}));
    EXPECT_EQ(S::_string_list(1.5), std::vector<std::string>{"1.5"});
    const Json m = Json{{"a", nullptr}, {"b", ""}, {"c", 1}};
    // Null is skipped but an empty string counts as found, so the result is b's empty string and
    // not the 1 under c.
    EXPECT_EQ(S::_first_value(m, {"a", "b", "c"}), "");
    // A null value and an absent key both lead to the default.
    EXPECT_EQ(S::_first_value(m, {"a", "x"}, "d"), "d");
    EXPECT_EQ(S::_first_value("not a mapping", {"a"}, 9), 9);
}

// Every wrong JSON type in any place ends in a ValueError of the reader or the check, never in another
// exception: the pipeline retries on exactly these.
TEST(ScriptReader, AnyShapeEndsInValueErrorOrADocument) {
    // Covers null, booleans, numbers, strings, arrays and objects, with empty and nested variants.
    // They are placed at the top level, inside scenes, lines, ledger and self-check, and finally
    // used as the entire answer.
    const std::vector<Json> values = {nullptr,
                                      true,
                                      0,
                                      -3,
                                      2.5,
                                      "",
                                      "文本",
                                      Json::array(),
                                      Json::array({nullptr, 1, "x", Json::object()}),
                                      Json::object(),
                                      Json{{"a", Json::array({1})}}};
    // Catches ValueError and nothing else, so a type error from the JSON library would pass
    // through and fail EXPECT_NO_THROW. A normal return is accepted too; the test does not say
    // which values must be rejected.
    auto survive = [](const Json& raw) {
        try {
            Json doc = S::_normalize_result_shape(raw, plan());
            S::_validate_and_check(doc, SOURCE, 60, 45, 75, false);
        } catch (const ValueError&) {
        }
    };
    const Json base = answer();
    for (const auto& value : values) {
        for (auto it = base.begin(); it != base.end(); ++it) {
            // A fresh copy for each field keeps one bad value from hiding another, and leaves base
            // unchanged while it is being iterated.
            Json a = base;
            a[it.key()] = value;
            EXPECT_NO_THROW(survive(a)) << it.key() << " = " << value.dump();
        }
        for (const char* key : {"scene_no", "location", "time", "characters", "offscreen_characters", "props",
                                "purpose", "beats"}) {
            Json a = base;
            a["scenes"][0][key] = value;
            EXPECT_NO_THROW(survive(a)) << key << " = " << value.dump();
        }
        for (const char* key : {"type", "speaker", "content"}) {
            Json a = base;
            // Index 1 means that the fixture's first scene must keep at least two lines.
            a["scenes"][0]["beats"][1][key] = value;
            EXPECT_NO_THROW(survive(a)) << key << " = " << value.dump();
        }
        for (const char* part : {"continuity_ledger", "self_check"}) {
            for (auto it = base[part].begin(); it != base[part].end(); ++it) {
                Json a = base;
                a[part][it.key()] = value;
                EXPECT_NO_THROW(survive(a)) << part << "." << it.key() << " = " << value.dump();
            }
        }
        Json a = base;
        a["scenes"][0]["beats"] = Json::array({value});
        EXPECT_NO_THROW(survive(a)) << "line = " << value.dump();
        a = base;
        a["scenes"] = Json::array({value});
        EXPECT_NO_THROW(survive(a)) << "scene = " << value.dump();
        a = base;
        a["adaptation_changes"] = Json::array({value});
        EXPECT_NO_THROW(survive(a)) << "change = " << value.dump();
        EXPECT_NO_THROW(survive(value));
    }
}

} // namespace
} // namespace zorvan::test_scripts
