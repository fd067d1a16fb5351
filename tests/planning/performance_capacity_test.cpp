/*
 * Pins the numbers that PerformanceCapacityAnalyzer derives from a text: character counts, action
 * beats, transitions, spoken characters, a range of seconds and the strength of the closing
 * boundary. analyze profiles one text, to_dict turns the profile into Json, and aggregate combines
 * the stored profiles of several blocks into one of the same shape. The expected values are exact,
 * so a change to a weight, a word list or the rounding shows up here.
 */
#include "core/files.h"
#include "services/planning/performance_capacity_analyzer.h"

#include <gtest/gtest.h>

namespace zorvan {
namespace {

// Inserts the fields in the order given, which the comparison of dumped text relies on.
Json profile(std::initializer_list<std::pair<const char*, Json>> fields) {
    Json p = Json::object();
    for (const auto& [k, v] : fields) {
        p[k] = v;
    }
    return p;
}

// The low and high seconds never drop below 1, while the nominal value may be 0. An empty text
// therefore has a nominal below its own low bound.
TEST(PerformanceCapacity, EmptyText) {
    const Json d = PerformanceCapacityAnalyzer::analyze("").to_dict();
    const Json expected = profile({{"source_chars", 0},
                                   {"dialogue_chars", 0},
                                   {"narrative_chars", 0},
                                   {"action_beats", 0},
                                   {"transition_cost", 0},
                                   {"spoken_chars_low", 0},
                                   {"spoken_chars_nominal", 0},
                                   {"spoken_chars_high", 0},
                                   {"performance_seconds_low", 1},
                                   {"performance_seconds_nominal", 0},
                                   {"performance_seconds_high", 1},
                                   {"boundary_strength", 0.25},
                                   {"source_hash", files::sha256_hex("")}});
    EXPECT_EQ(d.dump(), expected.dump()); // same values in the same field order
}

// A text without quotation marks or a speaker line counts wholly as narration, punctuation
// included: 3 + 6 + 5 + 6 = 20 characters.
TEST(PerformanceCapacity, NarrativeExample) {
    const std::string text = "后来，他走进房间，看着窗外，沉默了很久。";
    const PerformanceCapacity p = PerformanceCapacityAnalyzer::analyze(text);
    EXPECT_EQ(p.source_chars, 20);
    EXPECT_EQ(p.dialogue_chars, 0);
    EXPECT_EQ(p.narrative_chars, 20);
    EXPECT_EQ(p.action_beats, 3);
    EXPECT_EQ(p.transition_cost, 2);
    EXPECT_EQ(p.spoken_chars_low, 6);
    EXPECT_EQ(p.spoken_chars_nominal, 8);
    EXPECT_EQ(p.spoken_chars_high, 11);
    EXPECT_EQ(p.performance_seconds_low, 6);
    EXPECT_EQ(p.performance_seconds_nominal, 8);
    EXPECT_EQ(p.performance_seconds_high, 11);
    // The base of 0.25 plus 0.18 for ending on a full stop.
    EXPECT_DOUBLE_EQ(p.boundary_strength, 0.43);
    EXPECT_EQ(p.source_hash, files::sha256_hex(text));
    // White space is not counted, but it is part of the hash.
    const PerformanceCapacity spaced =
        PerformanceCapacityAnalyzer::analyze("后来，他走进房间，\n 看着窗外，沉默了很久。");
    EXPECT_EQ(spaced.source_chars, 20);
    EXPECT_NE(spaced.source_hash, p.source_hash);
}

// A speaker line whose speech is also in quotes matches two patterns, and both matches are added
// up without removing the overlap.
TEST(PerformanceCapacity, TaggedQuoteCountsUnderBothPatterns) {
    const PerformanceCapacity p =
        PerformanceCapacityAnalyzer::analyze("张三：“你好，我们终于见面了。”李四点头，却没有说话。");
    EXPECT_EQ(p.source_chars, 27);
    EXPECT_EQ(p.dialogue_chars, 22); // 11 inside the quotes + 11 after the colon up to the full stop
    // Narration is what dialogue leaves over, 27 - 22 = 5, so the double count also makes it
    // smaller than the text outside the quotes.
    EXPECT_EQ(p.narrative_chars, 5);
    EXPECT_EQ(p.action_beats, 1);
    EXPECT_EQ(p.transition_cost, 0);
    EXPECT_EQ(p.spoken_chars_nominal, 21); // 22 * 0.92 + 5 * 0.14 = 20.94
    EXPECT_EQ(p.spoken_chars_low, 15);
    EXPECT_EQ(p.spoken_chars_high, 28);
    EXPECT_EQ(p.performance_seconds_low, 5); // 21 / 3.2 + 0.95 = 7.5125 s
    EXPECT_EQ(p.performance_seconds_nominal, 8);
    EXPECT_EQ(p.performance_seconds_high, 10);
    EXPECT_DOUBLE_EQ(p.boundary_strength, 0.65);
}

// Each row isolates one way of recognising speech. The first row gives 10 and not 11 because the
// space between the words is not counted; the last gives 2 because the closing mark ends the
// speaker line and is left out.
TEST(PerformanceCapacity, DialogueRecognition) {
    struct Case {
        const char* text;
        int dialogue_chars;
    };
    const Case cases[] = {
        {"他说\"hello there\"然后走了", 10},   // ASCII quotes after a CJK character: dialogue
        {"the word\"hello there\"went by", 0}, // opened right after a Latin letter
        {"他说\"hello\nthere\"然后走了", 0},   // runs over a line break
        {"她回头「别走」又『等等』", 4},       // corner brackets
        {"旁白：夜深了", 3},                   // speaker line at the start
        {"窗外下雨。\n老人：走吧！", 2},       // after a line break, up to the sentence end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PerformanceCapacityAnalyzer::analyze(c.text).dialogue_chars, c.dialogue_chars) << c.text;
    }
}

TEST(PerformanceCapacity, TransitionsStopAtEightAndLevelsIgnoreCase) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
        text += "次日，他来到城里，回到家中。";
    }
    const PerformanceCapacity p = PerformanceCapacityAnalyzer::analyze(text);
    // Six equal sentences would add up to a multiple of six, so 8 can only be the limit.
    EXPECT_EQ(p.transition_cost, 8);

    const std::string line = "他低头不语，她笑着递过茶杯。";
    // Lower and upper case must give the same profile, as levels may be stored in either form.
    const Json lower = PerformanceCapacityAnalyzer::analyze(line, "high", "none").to_dict();
    EXPECT_EQ(lower, PerformanceCapacityAnalyzer::analyze(line, "HIGH", "NONE").to_dict());
    // An unknown level takes the default factors.
    EXPECT_EQ(PerformanceCapacityAnalyzer::analyze(line, "LOUD", "LOUD").to_dict(),
              PerformanceCapacityAnalyzer::analyze(line).to_dict());
}

TEST(PerformanceCapacity, BoundaryStrengthByMarkersAndEnding) {
    struct Case {
        const char* text;
        double strength;
    };
    const Case cases[] = {
        {"他们一起吃饭", 0.25},
        {"他们一起吃饭。”", 0.43},     // a sentence end followed by a closing quote
        {"但是他最终决定离开。", 1.0}, // four markers
        {"可是她拒绝了", 0.69},        // two markers, no terminal ending
        {"直到她答应了却", 0.91},      // three markers, no terminal ending
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(PerformanceCapacityAnalyzer::analyze(c.text).boundary_strength, c.strength)
            << c.text;
    }
}

// Counts and seconds are summed, but the boundary strength and the hash depend on the order of the
// blocks, so callers must pass them in reading order.
TEST(PerformanceCapacity, AggregateSumsInOrder) {
    const Json empty = PerformanceCapacityAnalyzer::analyze("").to_dict();
    EXPECT_EQ(PerformanceCapacityAnalyzer::aggregate(Json::array()), empty);
    // Entries that are not objects, have no profile or hold a profile that is not an object are
    // skipped. When nothing is left, the result equals the profile of an empty text.
    EXPECT_EQ(PerformanceCapacityAnalyzer::aggregate(
                  Json::array({Json::object(), 3, Json{{"capacity_profile", "x"}}, Json{{"other", 1}}})),
              empty);

    const Json a = PerformanceCapacityAnalyzer::analyze("后来，他走进房间，看着窗外，沉默了很久。").to_dict();
    const Json b =
        PerformanceCapacityAnalyzer::analyze("张三：“你好，我们终于见面了。”李四点头，却没有说话。")
            .to_dict();
    const Json ab = PerformanceCapacityAnalyzer::aggregate(Json::array(
        {Json{{"capacity_profile", a}}, Json{{"title", "no profile"}}, Json{{"capacity_profile", b}}}));
    // 20 + 27 characters; the entry without a profile adds nothing.
    EXPECT_EQ(ab["source_chars"], 47);
    EXPECT_EQ(ab["dialogue_chars"], 22);
    EXPECT_EQ(ab["performance_seconds_high"], 21);
    // The strength is that of the last profile, since the combined range ends where its last block
    // ends. Reversing the two blocks below gives 0.43 instead.
    EXPECT_EQ(ab["boundary_strength"], 0.65);
    // The hash covers the joined hashes of the blocks, not their texts, so it can be computed from
    // stored profiles alone.
    EXPECT_EQ(ab["source_hash"],
              files::sha256_hex(a["source_hash"].get<std::string>() + b["source_hash"].get<std::string>()));
    const Json ba = PerformanceCapacityAnalyzer::aggregate(
        std::vector<Json>{Json{{"capacity_profile", b}}, Json{{"capacity_profile", a}}});
    EXPECT_EQ(ba["source_chars"], 47);
    EXPECT_EQ(ba["boundary_strength"], 0.43);
    EXPECT_NE(ba["source_hash"], ab["source_hash"]);

    // Loose stored values: numbers as text, floats, missing fields.
    const Json loose = PerformanceCapacityAnalyzer::aggregate(Json::array(
        {Json{{"capacity_profile",
               Json{{"source_chars", "12"}, {"action_beats", 2.9}, {"boundary_strength", "0.5"}}}}}));
    // Text that holds a number is converted, a fraction is cut off (2.9 becomes 2) and a missing
    // count is 0.
    EXPECT_EQ(loose["source_chars"], 12);
    EXPECT_EQ(loose["action_beats"], 2);
    EXPECT_EQ(loose["dialogue_chars"], 0);
    EXPECT_EQ(loose["boundary_strength"], 0.5);
    EXPECT_EQ(loose["source_hash"], files::sha256_hex(""));
}

} // namespace
} // namespace zorvan
