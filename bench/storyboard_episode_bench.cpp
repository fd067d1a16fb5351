// What the step-7 page repeats on the GUI thread at each episode switch and unit listing, on its own
// copies of the units: the fact sanitiser (30-second episodes are sanitised on read), the prompt blocks
// and caches, the density annotation and the advisories. One episode of 30 lens-enhanced 30-second
// units with 7 shots and 12 bindings each, in the Chinese and the English prompt variant. Aim: under
// 100 ms per episode on a 2-core machine.
#include "services/storyboard/storyboard_asset_service.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

using namespace zorvan;
using S = StoryboardAssetService;

namespace {

// Builds a made-up script and thirty units that cite its scenes, then times the storyboard
// service's display steps on them. One benchmark runs the four steps in sequence on each unit, as
// a whole episode; the other runs a single chosen step, to show where the time goes. Both prepare
// the script and units before the loop and work on a new copy in each pass, so the passes start
// from equal input.
constexpr int UNITS = 30;
constexpr int SHOTS = 7;
constexpr int SCENES = 10;
constexpr int BEATS_PER_SCENE = 8;

// Indexed directly by scene, 0 to SCENES - 1, so it needs at least SCENES entries; raising SCENES
// alone would read past the end.
const char* const PLACES[] = {"教室", "走廊", "旧书店", "老街", "天台",
                              "客厅", "车站", "医院",   "宿舍", "广场"};

// An approved script of 10 scenes with 8 beats each: action, dialogue and narration.
Json episode_script() {
    Json scenes = Json::array();
    for (int s = 0; s < SCENES; ++s) {
        Json beats = Json::array();
        for (int b = 0; b < BEATS_PER_SCENE; ++b) {
            // The kinds repeat every four beats: with b from 0 to 7, beats 1 and 5 are dialogue, 3
            // and 7 narration, and the other four action. The two dialogue beats go to different
            // speakers, since only b = 1 gives b % 8 == 1.
            if (b % 4 == 1) {
                beats.push_back(
                    Json{{"type", "DIALOGUE"},
                         {"speaker", b % 8 == 1 ? "林舟" : "阿远"},
                         {"content", fmt::format("第{}场第{}句台词，我们先离开这里", s + 1, b + 1)}});
            } else if (b % 4 == 3) {
                beats.push_back(
                    Json{{"type", "NARRATION"},
                         {"speaker", ""},
                         {"content", fmt::format("那天在{}，他终于明白了那封信的意思", PLACES[s])}});
            } else {
                beats.push_back(
                    Json{{"type", "ACTION"},
                         {"speaker", ""},
                         {"content", fmt::format("林舟在{}里推开门，看向窗外，手里握着木盒", PLACES[s])}});
            }
        }
        scenes.push_back(Json{{"scene_no", s + 1}, {"location", PLACES[s]}, {"beats", std::move(beats)}});
    }
    return Json{{"episode_index", 1}, {"title", "基准"}, {"full_script", ""}, {"scenes", std::move(scenes)}};
}

Json episode_unit(int index, const std::string& variant) {
    // Scene numbers start at 1 and wrap: units 0, 10 and 20 use scene 1, so each scene serves
    // three of the thirty units.
    int scene = index % SCENES + 1;
    Json segments = Json::array();
    double cursor = 0.0;
    for (int k = 0; k < SHOTS; ++k) {
        // Shots 0 to 5 last 4 seconds each and reach 24; the last is stretched to end at exactly
        // 30, the unit's duration.
        double end = k + 1 == SHOTS ? 30.0 : cursor + 4.0;
        int beat = k % BEATS_PER_SCENE + 1;
        // The texts mix lines the script has, such as 我们先离开这里, with ones it lacks, such as 明天见 and
        // 你先走, so the sanitiser meets both kinds. Shots 0, 3 and 6 carry a voice description with
        // dialogue; the others carry narration and a sound.
        segments.push_back(Json{
            {"start_sec", cursor},
            {"end_sec", end},
            {"image",
             fmt::format("林舟站在{}窗边，纸条上写着明天见，Lin sits at the empty desk", PLACES[scene - 1])},
            {"action", "他推开门，然后转身，随后跑出房间，她低声道谢"},
            {"camera", k % 2 ? "static wide, 切到近景" : "slow push in"},
            {"audio", k % 3 == 0
                          ? "音色固定｜林舟：成年男性年龄感，声线低沉；林舟：我们先离开这里；林舟：你先走"
                          : "旁白：那天他终于明白了那封信的意思；走廊里的脚步声"},
            {"performance", "林舟低声说：“快走”"},
            {"scene_id", "LOC_" + std::to_string(scene)},
            {"scene_name", PLACES[scene - 1]},
            {"scene_transition", ""},
            {"source_beat_ids", Json::array({fmt::format("S{}-B{}", scene, beat)})}});
        cursor = end;
    }
    Json bindings = Json::array();
    for (int b = 0; b < 12; ++b) {
        // Four bindings of each type: 0 to 3 characters, 4 to 7 places, 8 to 11 props. Characters
        // come in pairs, a master at the even index and a state at the odd one, so 0 and 1 are
        // both 林舟. The places are the first four of the list, whatever the unit's scene.
        const char* type = b < 4 ? "CHARACTER" : b < 8 ? "LOCATION" : "PROP";
        bindings.push_back(Json{{"asset_id", fmt::format("AST_{:02d}", b)},
                                {"asset_type", type},
                                {"asset_role", b < 4 ? (b % 2 ? "CHARACTER_STATE" : "CHARACTER_MASTER") : ""},
                                {"name", b < 4   ? (b < 2 ? "林舟" : "阿远")
                                         : b < 8 ? PLACES[b - 4]
                                                 : "木盒"},
                                {"decision", "NEW"},
                                {"state_name", b % 2 ? "校服" : "五官身份母版"},
                                {"image_prompt", "深蓝色立领校服外套，黑色直筒长裤，白色帆布鞋"},
                                {"consistency_anchor", "短发，清瘦"},
                                {"preparation_status", "PENDING_IMAGE"}});
    }
    return Json{{"unit_index", index + 1},
                {"title", fmt::format("林舟推门{}", index + 1)},
                {"duration_seconds", 30},
                {"rule_duration_seconds", 30},
                {"rule_pack_id", std::string(S::LENS_ENHANCED_RULE_PACK_ID)},
                {"prompt_variant", variant},
                {"visual_style_text", "二维动漫，电影感"},
                {"opening_continuity", "承接上一单元"},
                {"ending_continuity", "林舟停在门口"},
                {"time_and_light", "黄昏，暖光"},
                {"source_scene_nos", Json::array({scene})},
                {"source_beat_ids", Json::array({fmt::format("S{}-B1", scene)})},
                {"segments", std::move(segments)},
                {"asset_bindings", std::move(bindings)}};
}

void BM_EpisodeDisplay(benchmark::State& state) {
    const std::string variant = state.range(0) ? "h3_en" : "";
    const Json script = episode_script();
    Json episode = Json::array();
    for (int i = 0; i < UNITS; ++i) {
        episode.push_back(episode_unit(i, variant));
    }
    for (auto _ : state) {
        // The steps write into the units, so without a new copy later passes would measure units
        // already processed. The copying is part of the measured time.
        Json units = episode;
        for (auto& unit : units) {
            Json item = {{"source_beat_ids", unit["source_beat_ids"]},
                         {"source_scene_nos", unit["source_scene_nos"]}};
            // Goes first, so the prompt blocks are made from the unit as the sanitiser left it.
            S::_sanitize_unlicensed_fact_text(unit, script, item);
            S::_ensure_prompt_blocks(unit);
            S::_annotate_narrative_density(unit);
            S::_annotate_unit_quality_advisories(unit);
        }
        benchmark::DoNotOptimize(units);
    }
    state.SetLabel(variant.empty() ? "Chinese" : "English H3");
}

// The same, one stage at a time: 0 sanitiser, 1 prompt blocks, 2 density, 3 advisories.
void BM_EpisodeStage(benchmark::State& state) {
    const std::string variant = state.range(0) ? "h3_en" : "";
    const Json script = episode_script();
    Json episode = Json::array();
    for (int i = 0; i < UNITS; ++i) {
        episode.push_back(episode_unit(i, variant));
    }
    for (auto _ : state) {
        // The chosen stage gets units that no other stage has touched, so stages 1 to 3 run on
        // unsanitised text here. Each stage's time also includes this copy, so the four times need
        // not add up to that of the full display.
        Json units = episode;
        for (auto& unit : units) {
            switch (state.range(1)) {
            case 0:
                S::_sanitize_unlicensed_fact_text(unit, script,
                                                  Json{{"source_beat_ids", unit["source_beat_ids"]},
                                                       {"source_scene_nos", unit["source_scene_nos"]}});
                break;
            case 1:
                S::_ensure_prompt_blocks(unit);
                break;
            case 2:
                S::_annotate_narrative_density(unit);
                break;
            default:
                S::_annotate_unit_quality_advisories(unit);
                break;
            }
        }
        benchmark::DoNotOptimize(units);
    }
}

BENCHMARK(BM_EpisodeDisplay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The first argument picks the prompt variant and the second the stage, giving eight runs; stage 3
// is reached through the switch's default.
BENCHMARK(BM_EpisodeStage)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
