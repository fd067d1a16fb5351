// The window while long runs go on, at 120 episodes: the real step-4 and step-5 pages, offscreen, on a
// series as a real run leaves it (plans, archive, approved scripts), with a model that answers at once,
// so that only the program's own work is timed.
//
// Step 5 first: "生成全部" over every episode, with a script service that writes each episode's new
// version at once, REPEATS times (the scripts sent back for revision again between batches). Step 4:
// REPEATS AI planning runs on one page (the loopback fake model answers each with a plan of every episode
// over the planning blocks it was given); then REPEATS times the step opened again (showing the pending
// candidate), the candidate adopted (the question answered yes) and the formal plans shown, each time
// after a further planning run has left a new candidate (the first takes the last run's).
//
// Blocks are the lateness of a 5 ms timer on the GUI thread. candidate_block_ms: the longest over a
// planning run's end and the candidate's showing, and over the opening that shows it again; adopt_block_ms:
// over the adoption until the formal plans show; batch_block_ms_max: over a whole batch;
// batch_gui_ms_per_script: the GUI thread's CPU time over a batch per script; rss_growth_mb_per_run:
// resident memory (VmRSS) after the last of the first REPEATS planning runs less after the second, per
// run, rss_anon_growth_mb_per_run the same of anonymous memory (RssAnon, without the mapped libraries);
// adopt_result_ms: from the click until the adopted plans show (with the message that says so);
// adopt_rss_growth_mb: RssAnon once the adoption has ended and handed back what it no longer needs, less
// before the click; adopt_rss_peak_growth_mb: the most RssAnon during the adoption less before. Every
// action is repeated (n >= 5) and each kind printed with its median, 95th percentile and worst; the
// line gives the worst for batch_block_ms_max and adopt_rss_peak_growth_mb and the median of the others,
// then the batch blocks' median and 95th percentile, the worst candidate and adoption blocks and the
// adoption results' 95th percentile and worst.
// Aims: candidate and adopt blocks <= 150 ms, batch block <= 50 ms, <= 10 ms per script, <= 10 MB per
// run, adoption result <= 150 ms, its growth <= 10 MB and its peak <= 100 MB. Last line:
//   RUNS-WINDOW episodes=120 candidate_block_ms=.. adopt_block_ms=.. batch_block_ms_max=..
//               batch_gui_ms_per_script=.. rss_growth_mb_per_run=.. adopt_result_ms=..
//               adopt_rss_growth_mb=.. adopt_rss_peak_growth_mb=.. rss_anon_growth_mb_per_run=..
//               batch_block_ms_median=.. batch_block_ms_p95=.. candidate_block_ms_max=..
//               adopt_block_ms_max=.. adopt_result_ms_p95=.. adopt_result_ms_max=..
//
//   ui_runs_bench [--episodes N]
//   ui_runs_bench --make-project DIR [--episodes N] [--local-app-data DIR]
//       only makes the series in DIR and, given a local application-data folder, lists it there as the
//       recent project (for bench/runs_window_check.sh).
//   ui_runs_bench --measure PROJECT_FOLDER [--episodes N] [--result FILE]
#include "series_workspace.h"
#include "ui_bench_support.h"

#include "core/files.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "db/mapping.h"
#include "db/session.h"
#include "fakes/fake_text_model.h"
#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "services/ai/ai_credential_service.h"
#include "services/scripts/episode_script_service.h"
#include "support/plan_model_answer.h"
#include "support/storyboard_model_answers.h"
#include "ui/planning/episode_balance_task_manager.h"
#include "ui/planning/episode_candidate_review.h"
#include "ui/planning/episode_plan_page.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/light_modal_dialog.h"
#include "ui/shell/prompter.h"
#include "ui_shell/fake_prompter.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace zorvan;
using namespace zorvan::series_bench;
using namespace zorvan::ui_bench;
namespace fs = std::filesystem;

namespace {

constexpr int SETTLE_MS = 300;
// Time for a background release of freed memory to end before what stays is read.
constexpr int RELEASE_MS = 700;
constexpr int RUN_BOUND_MS = 600000;
// How often each action is repeated.
constexpr int REPEATS = 5;
constexpr const char* PROVIDER = "deepseek";
constexpr const char* API_KEY = "sk-0123456789abcdef0123456789abcdef";

// ---- the series ---------------------------------------------------------------------------------

// The series at step 7, every script then sent back for revision, so that "生成全部" takes them all; the
// chosen adaptation plan asks for as many episodes as the series has.
ProjectContext make_project(const fs::path& folder, int episodes) {
    SeriesOptions options;
    options.episodes = episodes;
    options.shown_episode = std::min(DEFAULT_SHOWN_EPISODE, episodes);
    options.folder = folder;
    options.project_name = fmt::format("旧钥匙{}集运行", episodes);
    Workspace made = make_series_with_earlier_steps(options);
    const ProjectContext ctx = made.project->ctx;
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        db::execute(c,
                    "UPDATE episode_script_revisions SET human_review_status = 'NEEDS_REVISION' "
                    "WHERE project_id = ?",
                    ctx.project_id);
        db::execute(c, "UPDATE adaptation_plan_selections SET target_episode_count = ? WHERE project_id = ?",
                    episodes, ctx.project_id);
    });
    return ctx;
}

// ---- the fakes ----------------------------------------------------------------------------------

// A planning request answered with exactly the episodes it asks for, spread evenly over its blocks.
std::optional<test::FakeReply> plan_reply(const test::RecordedRequest& request) {
    try {
        const auto [system_prompt, user_prompt] = test::chat_prompts(request.json());
        return test::FakeReply::chat_stream({json_text::dumps(test::plan_answer_for_prompt(user_prompt))});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Writes each episode's next version at once, as a finished request would.
class InstantScriptService : public EpisodeScriptService {
public:
    db::StoryContextProfile prepare_story_context(const ProjectContext& ctx, const std::string&,
                                                  const std::string&, const std::string&,
                                                  const ScriptStatusCallback&, CancelFlag) const override {
        return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            return *db::query_one<db::StoryContextProfile>(c, "WHERE project_id = ? ORDER BY version_no DESC",
                                                           ctx.project_id);
        });
    }
    db::EpisodeScriptRevision generate_episode(const ProjectContext& ctx, int episode, const std::string&,
                                               const std::string&, const std::string&, bool,
                                               const ScriptStatusCallback& status, CancelFlag,
                                               const ScriptSeriesInputs*) const override {
        if (status) {
            status("第2/5步｜本集剧本生成中");
        }
        return db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            const auto plan = db::query_one<db::EpisodePlan>(c, "WHERE project_id = ? AND episode_index = ?",
                                                             ctx.project_id, episode);
            auto latest = db::query_one<db::EpisodeScriptRevision>(
                c, "WHERE episode_plan_id = ? ORDER BY version_no DESC", plan->id);
            db::EpisodeScriptRevision r = *latest;
            r.id = new_id("SCR");
            r.version_no = latest->version_no + 1;
            r.status = "DRAFT";
            r.human_review_status = "PENDING";
            r.full_script_text = fmt::format("第{}集 新稿\n", episode) + latest->full_script_text;
            db::insert(c, r);
            for (auto link : db::query<db::EpisodeScriptContextLink>(
                     c, "WHERE episode_script_revision_id = ?", latest->id)) {
                link.id = new_id("SCL");
                link.episode_script_revision_id = r.id;
                db::insert(c, link);
            }
            return r;
        });
    }
};

// ---- measuring ----------------------------------------------------------------------------------

struct Figures {
    Samples candidate_block, adopt_block, batch_block, batch_gui_per_script, adopt_result, adopt_rss_growth,
        adopt_rss_peak_growth;
    double rss_growth_per_run = 0.0;
    double anon_growth_per_run = 0.0;
    bool failed = false;

    void print() const {
        fmt::print("  {:<22} {}\n", "batch", batch_block.summary("block"));
        fmt::print("  {:<22} n={} median={:.1f} max={:.1f}\n", "batch gui ms/script",
                   batch_gui_per_script.count(), batch_gui_per_script.median(), batch_gui_per_script.max());
        fmt::print("  {:<22} {}\n", "candidate", candidate_block.summary("block"));
        fmt::print("  {:<22} {}  {}\n", "adoption", adopt_block.summary("block"),
                   adopt_result.summary("result"));
        fmt::print("  {:<22} growth median {:.1f} MB max {:.1f} MB, peak median {:.1f} MB max {:.1f} MB\n",
                   "adoption anon", adopt_rss_growth.median(), adopt_rss_growth.max(),
                   adopt_rss_peak_growth.median(), adopt_rss_peak_growth.max());
    }
};

class RunsBench {
public:
    RunsBench(const ProjectContext& ctx, int episodes) : ctx_(ctx), episodes_(episodes) {
        credential_vault::set_vault_for_tests(vault_);
        AiCredentialService(vault_).save_api_key(API_KEY, PROVIDER);
        model_.set_responder(plan_reply);
        ::setenv("PELMORA_HOST_DEEPSEEK", model_.base_url().c_str(), 1);
        probe_.start();
    }
    ~RunsBench() { credential_vault::set_vault_for_tests(nullptr); }

    Figures figures;

    void run() {
        // The batch first, on the series as made: adopting a step-4 candidate sends it back to step 4.
        step5();
        step4();
    }

private:
    void fail(const std::string& what) {
        fmt::print("  FAILED: {}\n", what);
        for (const auto& box : prompts_->messages) {
            fmt::print("    box: {}｜{}\n", box.title.toStdString(), box.text.toStdString());
        }
        figures.failed = true;
    }

    // The GUI thread's stalls of 15 ms or more since the probe's restart, from then.
    void print_stalls() const {
        for (const auto& stall : probe_.stalls()) {
            fmt::print("    stall at {:>6.0f} ms: {:>4.0f} ms\n", stall.at_ms, stall.ms);
        }
    }

    // Accepts the next light confirmation dialog as soon as it is modal.
    void accept_next_dialog() {
        auto* poll = new QTimer(qApp);
        poll->setInterval(2);
        QObject::connect(poll, &QTimer::timeout, poll, [poll] {
            if (auto* dialog = qobject_cast<LightConfirmDialog*>(QApplication::activeModalWidget())) {
                poll->stop();
                poll->deleteLater();
                dialog->confirm_button()->click();
            }
        });
        poll->start();
    }

    // A new page of step 4, shown, once its opening has ended.
    std::unique_ptr<EpisodePlanPage> open_page(const std::function<bool(EpisodePlanPage&)>& shown,
                                               std::optional<double>* took = nullptr) {
        auto page = std::make_unique<EpisodePlanPage>(ctx_);
        page->resize(1360, 880);
        page->show();
        const std::optional<double> done =
            run_until([&] { return !page->loading() && shown(*page); }, Clock::now(), RUN_BOUND_MS);
        if (took != nullptr) {
            *took = done;
        }
        if (!done) {
            page.reset();
        }
        return page;
    }

    // One planning run on `page` until its candidate shows; false (after fail()) when it did not.
    bool planning_run(EpisodePlanPage& page, const std::string& name) {
        EpisodeBalanceTaskManager& manager = episode_balance_task_manager();
        run_for(SETTLE_MS);
        const std::size_t requests = model_.request_count();
        accept_next_dialog();
        const Clock::time_point start = Clock::now();
        page.start_ai_balance();
        if (!run_until([&] { return manager.is_active(page.ctx()) || model_.request_count() > requests; },
                       start, 10000)) {
            fail(fmt::format("{} did not start: {}", name,
                             page.findChild<QLabel*>(QStringLiteral("planSummary"))->text().toStdString()));
            return false;
        }
        // Only the run's end is measured: the request itself waits on the model.
        probe_.restart();
        const std::optional<double> took =
            run_until([&] { return !manager.is_active(page.ctx()) && !page.loading(); }, start, RUN_BOUND_MS);
        run_for(SETTLE_MS);
        if (!took || page.findChild<QPushButton*>(QStringLiteral("applyCandidateButton"))->isHidden()) {
            fail(fmt::format("{} showed no candidate: {}", name,
                             page.findChild<QLabel*>(QStringLiteral("planSummary"))->text().toStdString()));
            return false;
        }
        figures.candidate_block.add(probe_.worst());
        fmt::print("  {}: until the candidate {:.0f} ms, block_ms={:.0f}\n", name, *took, probe_.worst());
        print_stalls();
        return true;
    }

    void step4() {
        auto page = open_page([&](EpisodePlanPage& p) {
            return p.findChild<QTableWidget*>(QStringLiteral("episodePlanTable"))->rowCount() == episodes_;
        });
        if (!page) {
            return fail("step 4 did not show its plans");
        }
        std::vector<long> rss_after, anon_after_run;
        for (int run = 1; run <= REPEATS; ++run) {
            if (!planning_run(*page, fmt::format("planning run {}", run))) {
                return;
            }
            run_for(500);
            rss_after.push_back(resident_kb());
            anon_after_run.push_back(anon_kb());
            fmt::print("    rss_mb={:.0f}, anon_mb={:.0f}\n", mb(rss_after.back()),
                       mb(anon_after_run.back()));
        }
        const double runs = static_cast<double>(REPEATS - 2);
        figures.rss_growth_per_run = mb(rss_after.back() - rss_after[1]) / runs;
        figures.anon_growth_per_run = mb(anon_after_run.back() - anon_after_run[1]) / runs;

        for (int round = 1; round <= REPEATS; ++round) {
            if (round > 1 && !planning_run(*page, fmt::format("planning run before adoption {}", round))) {
                return;
            }
            if (!adopt_on_a_new_page(page, round)) {
                return;
            }
        }
        page.reset();
        run_for(SETTLE_MS);
    }

    // The step opened again (the page shows the pending candidate), the candidate adopted and the formal
    // plans shown again; `page` is the new page after it.
    bool adopt_on_a_new_page(std::unique_ptr<EpisodePlanPage>& page, int round) {
        page.reset();
        run_for(SETTLE_MS);
        probe_.restart();
        std::optional<double> shown;
        page = open_page(
            [](EpisodePlanPage& p) {
                return !p.findChild<QPushButton*>(QStringLiteral("applyCandidateButton"))->isHidden();
            },
            &shown);
        run_for(SETTLE_MS);
        if (!page) {
            fail("the opened step did not show the candidate");
            return false;
        }
        figures.candidate_block.add(probe_.worst());
        fmt::print("  step opened again ({}), the candidate shown: {:.0f} ms, block_ms={:.0f}\n", round,
                   *shown, probe_.worst());

        // Adoption: the question answered yes; its result is the adopted plans shown with the message
        // that says so (shown after them). Then the formal plans shown again.
        const std::size_t boxes = prompts_->messages.size();
        prompts_->answers.push_back(true);
        const long anon_before = anon_kb();
        anon_peak_.start();
        probe_.restart();
        const Clock::time_point start = Clock::now();
        page->findChild<EpisodeCandidateReview*>()->apply_pending_candidate();
        const std::optional<double> adopted =
            run_until([&] { return prompts_->messages.size() > boxes; }, start, RUN_BOUND_MS);
        run_for(SETTLE_MS);
        double block = probe_.worst();
        if (!adopted || prompts_->messages[boxes].title != QStringLiteral("候选已采用")) {
            fail("the candidate was not adopted");
            return false;
        }
        figures.adopt_result.add(*adopted);
        fmt::print("  adoption {}: {:.0f} ms, block_ms={:.0f}\n", round, *adopted, block);
        print_stalls();
        probe_.restart();
        page->show_current_plan();
        run_until([&] { return !page->loading(); }, Clock::now(), RUN_BOUND_MS);
        run_for(SETTLE_MS);
        block = std::max(block, probe_.worst());
        figures.adopt_block.add(block);
        // What the adoption keeps once it has handed back what it no longer needs (on a background call).
        run_for(RELEASE_MS);
        const long anon_after = anon_kb();
        figures.adopt_rss_growth.add(mb(anon_after - anon_before));
        figures.adopt_rss_peak_growth.add(mb(anon_peak_.stop() - anon_before));
        fmt::print(
            "    formal plans shown: block_ms={:.0f}; anon_mb before {:.0f}, after {:.0f}, peak +{:.0f}\n",
            probe_.worst(), mb(anon_before), mb(anon_after), mb(anon_peak_.stop() - anon_before));
        return true;
    }

    // Sends every newest script back for revision, so that "生成全部" takes them all again.
    void send_scripts_back() {
        db::make_session_factory(ctx_.db_path).write([&](db::Connection& c) {
            db::execute(c,
                        "UPDATE episode_script_revisions SET human_review_status = 'NEEDS_REVISION' "
                        "WHERE project_id = ?",
                        ctx_.project_id);
        });
    }

    void step5() {
        auto service = std::make_shared<InstantScriptService>();
        ScriptGenerationTaskManager& manager = script_generation_task_manager();
        auto page =
            std::make_unique<ScriptGenerationPage>(ctx_, std::function<void()>{}, std::function<void()>{},
                                                   std::function<void()>{}, nullptr, service);
        page->resize(1360, 880);
        page->show();
        const auto* table = page->findChild<QTableView*>(QStringLiteral("scriptTable"));
        if (!run_until([&] { return table->model()->rowCount() == episodes_; }, Clock::now(), RUN_BOUND_MS)) {
            return fail("step 5 did not show its table");
        }
        for (int batch = 1; batch <= REPEATS; ++batch) {
            if (batch > 1) {
                send_scripts_back();
            }
            run_for(SETTLE_MS);
            const std::size_t boxes = prompts_->messages.size();
            probe_.restart();
            const double cpu_before = thread_cpu_ms();
            const Clock::time_point start = Clock::now();
            page->generate_all();
            if (!run_until([&] { return manager.is_active(ctx_); }, start, 10000)) {
                return fail("the batch did not start");
            }
            const std::optional<double> took =
                run_until([&] { return !manager.is_active(ctx_); }, start, RUN_BOUND_MS);
            run_for(SETTLE_MS);
            const double cpu = thread_cpu_ms() - cpu_before;
            figures.batch_block.add(probe_.worst());
            figures.batch_gui_per_script.add(cpu / episodes_);
            const bool boxed = prompts_->messages.size() > boxes &&
                               prompts_->messages.back().title != QStringLiteral("剧本生成完成");
            if (!took || boxed) {
                return fail("the batch did not finish");
            }
            fmt::print("  batch {} of {}: {:.0f} ms, block_ms_max={:.0f}, gui_ms={:.0f}\n", batch, episodes_,
                       *took, probe_.worst(), cpu);
            print_stalls();
        }
        page.reset();
        run_for(SETTLE_MS);
    }

    ProjectContext ctx_;
    int episodes_;
    test::FakeTextModelService model_;
    std::shared_ptr<test::FakePrompter> prompts_ = std::make_shared<test::FakePrompter>();
    ScopedPrompter prompter_scope_{prompts_};
    std::shared_ptr<credential_vault::InMemoryVault> vault_ =
        std::make_shared<credential_vault::InMemoryVault>();
    StallProbe probe_;
    AnonPeak anon_peak_;
};

int measure(const fs::path& root, int episodes, const std::optional<fs::path>& result_file, int argc,
            char** argv) {
    const fs::path base = files::make_private_temp_dir("runs-bench-");
    use_private_user_folders(base);
    int code = 0;
    {
        QApplication app(argc, argv);
        settings_store::set_file_for_tests(base / "settings.ini");
        ::setenv("PELMORA_AI_PROVIDER", PROVIDER, 1);
        ::setenv("PELMORA_USE_SYSTEM_PROXY", "0", 1);
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                                 "ALL_PROXY", "DEEPSEEK_API_KEY"}) {
            ::unsetenv(name);
        }
        RunsBench bench(context_of(root), episodes);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        fmt::print("episodes={} project={}\n", episodes, root.string());
        bench.run();
        const Figures& f = bench.figures;
        f.print();
        const std::string line = fmt::format(
            "RUNS-WINDOW episodes={} candidate_block_ms={:.0f} adopt_block_ms={:.0f} "
            "batch_block_ms_max={:.0f} "
            "batch_gui_ms_per_script={:.1f} rss_growth_mb_per_run={:.1f} adopt_result_ms={:.0f} "
            "adopt_rss_growth_mb={:.1f} adopt_rss_peak_growth_mb={:.1f} rss_anon_growth_mb_per_run={:.1f} "
            "batch_block_ms_median={:.0f} batch_block_ms_p95={:.0f} candidate_block_ms_max={:.0f} "
            "adopt_block_ms_max={:.0f} adopt_result_ms_p95={:.0f} adopt_result_ms_max={:.0f}",
            episodes, f.candidate_block.median(), f.adopt_block.median(), f.batch_block.max(),
            f.batch_gui_per_script.median(), f.rss_growth_per_run, f.adopt_result.median(),
            f.adopt_rss_growth.median(), f.adopt_rss_peak_growth.max(), f.anon_growth_per_run,
            f.batch_block.median(), f.batch_block.p95(), f.candidate_block.max(), f.adopt_block.max(),
            f.adopt_result.p95(), f.adopt_result.max());
        hand_in(result_file, line, f.failed);
        code = f.failed ? 1 : 0;
        settings_store::set_file_for_tests({});
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return code;
}

int run_both(int episodes) {
    const fs::path base = files::make_private_temp_dir("runs-bench-series-");
    std::string line;
    const int code = make_then_measure(base / "series", "RUNS-WINDOW", episodes, {}, line);
    std::error_code ec;
    fs::remove_all(base, ec);
    fmt::print("{}\n", line);
    return code;
}

int usage() {
    std::cerr << "usage: ui_runs_bench [--episodes N]\n"
                 "       ui_runs_bench --make-project DIR [--episodes N] [--local-app-data DIR]\n"
                 "       ui_runs_bench --measure PROJECT_FOLDER [--episodes N] [--result FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int episodes = 120;
    ProcessOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--episodes") {
            episodes = std::atoi(value.c_str());
            if (episodes < DEFAULT_SHOWN_EPISODE) {
                return usage();
            }
        } else if (!options.take(arg, value)) {
            return usage();
        }
    }
    if (const auto code =
            run_as_maker_or_measurer(options, episodes, make_project, [&](const fs::path& root) {
                return measure(root, episodes, options.result_file, argc, argv);
            })) {
        return *code;
    }
    return run_both(episodes);
}
