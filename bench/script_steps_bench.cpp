// Steps 5 and 6 on a project of 200 episodes with 5 script versions each. Both run on the GUI thread:
// the step-5 table reload reads the newest versions and the plan imbalance after every episode report,
// and step 6 builds its package and writes both files in one click; each should stay under 100 ms.

#include "scripts/pipeline_fixture.h"

#include "services/scripts/delivery_export_service.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace zorvan;
using namespace zorvan::test_pipeline;

namespace {

constexpr int EPISODES = 200;
// Five versions for each of 200 plans make 1,000 script revisions and as many profile links.
constexpr int VERSIONS = 5;

// The project, written once: every version linked to one story profile, the newest one approved.
ScriptProject& project() {
    // The project is built on the first call and kept until the program ends, so both benchmarks
    // read the same data and neither pays for the setup in its loop.
    static std::unique_ptr<ScriptProject> p = [] {
        auto made = std::make_unique<ScriptProject>(EPISODES);
        const std::string profile = made->add_profile();
        std::string script;
        // Whole passages are appended until the length reaches 2,000, so the text may run slightly
        // over; all revisions share it.
        while (text::length(script) < 2000) {
            script += "林舟：有人吗？\n动作：林舟推开仓库的门，举起手电照见墙上的暗格。\n";
        }
        made->write([&](db::Connection& c) {
            for (const auto& plan :
                 db::query<db::EpisodePlan>(c, "WHERE project_id = ?", made->ctx.project_id)) {
                for (int v = 1; v <= VERSIONS; ++v) {
                    db::EpisodeScriptRevision r;
                    r.id = new_id("SCR");
                    r.project_id = made->ctx.project_id;
                    r.episode_plan_id = plan.id;
                    r.version_no = v;
                    // Version 5 is approved and versions 1 to 4 are superseded.
                    // human_review_status below follows the same rule, and the two must stay in
                    // step: the step-5 count reads the review status.
                    r.status = v == VERSIONS ? "APPROVED" : "SUPERSEDED";
                    r.model = MODEL;
                    r.rule_pack_id = "novel_to_manga_self_check";
                    r.rule_pack_version = "1";
                    r.script_title = "第" + std::to_string(plan.episode_index) + "集：夜探仓库";
                    r.target_duration_seconds = 60;
                    r.estimated_spoken_chars = 160;
                    r.opening_hook = "仓库门被推开。";
                    r.ending_cliffhanger = "暗格里传出敲击声。";
                    r.scenes_json = "[{\"scene_no\": 1, \"location\": \"仓库\", \"purpose\": \"找到暗格\"}]";
                    r.full_script_text = script;
                    r.source_evidence_json = "[\"林舟推开仓库的门\"]";
                    r.adaptation_changes_json = "[]";
                    r.continuity_ledger_json = "{}";
                    r.self_check_json = "{}";
                    r.risk_level = "GREEN";
                    r.issues_json = "[]";
                    r.auto_fixes_json = "[]";
                    r.human_review_status = v == VERSIONS ? "APPROVED" : "SUPERSEDED";
                    db::insert(c, r);
                    // The link is inserted after its revision because it stores that revision's
                    // id. The step-5 count takes only items that have a context profile, which
                    // these links supply.
                    db::EpisodeScriptContextLink l;
                    l.id = new_id("SCL");
                    l.project_id = made->ctx.project_id;
                    l.episode_script_revision_id = r.id;
                    l.story_context_profile_id = profile;
                    db::insert(c, l);
                }
            }
        });
        return made;
    }();
    return *p;
}

// What the step-5 table reload reads and counts.
void BM_Step5TableReload(benchmark::State& state) {
    ScriptProject& p = project();
    EpisodeScriptService service;
    for (auto _ : state) {
        const auto items = service.list_latest(p.ctx);
        const auto pairs = service.detect_episode_plan_imbalance(p.ctx);
        int approved = 0;
        for (const auto& item : items) {
            // Each item adds 1 or 0. The script is tested first, so its status is not read for an
            // episode without one.
            approved +=
                item.script && item.context_profile_id && item.script->human_review_status == "APPROVED";
        }
        benchmark::DoNotOptimize(approved);
        benchmark::DoNotOptimize(pairs.size());
    }
}
BENCHMARK(BM_Step5TableReload)->Unit(benchmark::kMillisecond);

// Each iteration builds the package anew and then exports it, so the time covers the whole click.
// Every export goes to the same folder inside the project's directory.
void BM_Step6PackageAndFiles(benchmark::State& state) {
    ScriptProject& p = project();
    DeliveryExportService service;
    const auto out = p.dir.path() / "delivery";
    for (auto _ : state) {
        const DeliveryPackage package = service.build_package(p.ctx);
        // A package that is not ready stops the run with an error, so a fixture that no longer
        // meets the delivery conditions cannot pass for a fast result.
        if (!package.is_ready()) {
            state.SkipWithError("package not ready");
            break;
        }
        benchmark::DoNotOptimize(service.export_all(package, out));
    }
}
BENCHMARK(BM_Step6PackageAndFiles)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
