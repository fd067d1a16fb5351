// A working day in the real main window (offscreen): a series of 120 episodes as a real run leaves it
// at step 7 (novel, rights, requirement, plan, one plan and one approved script per episode, the
// storyboard workspace), opened from the home page, then every step visited 1 -> 7 through the
// workflow header's navigate_to_step for 30 rounds, each page waited for until its content shows, one
// typical action on steps 4 (select an episode), 5 (show another episode's script) and 7 (switch the
// episode); then the window sits idle for 10 s.
//
// Per opening: the longest time the GUI thread stayed away from its event loop (a 5 ms timer's
// lateness, over the opening and the moments after its content showed) and the time until the page
// shows its content. Memory: resident size after the first round and at the end, whole (VmRSS) and
// anonymous (RssAnon: without the mapped libraries); idle: the GUI thread's CPU time per second of the
// idle end. Aims: every opening blocks <= 150 ms and shows its content <= 300 ms; rss_last <= 300 MB
// and <= 20 MB above rss_first; idle <= 5 ms/s.
//
// The novel of steps 1-3 is the shared test novel when ZORVAN_TEST_DATA names the test data folder (as
// for the tests), else one the series maker writes. The series is made by one process and measured by
// another (neither the maker's heap nor its project
// lock is in the figures). Last line:
//   SESSION-SOAK episodes=120 visits=N open_block_ms_max=.. open_result_ms_max=.. rss_first_mb=..
//                rss_last_mb=.. idle_gui_ms_per_s=.. rss_anon_first_mb=.. rss_anon_last_mb=..
//                warm_visit_result_ms_p95=.. warm_visit_result_ms_median=.. warm_visit_block_ms_p95=..
// (warm: the visits after the first round; a visit's result is when the page shows its content and its own
// reads have answered); each step's and the actions' median and 95th percentile are
// printed above it.
//
//   ui_session_soak_bench [--episodes N] [--rounds R] [--idle-s S]
//   ui_session_soak_bench --make-project DIR [--episodes N] [--local-app-data DIR]
//       only makes the series in DIR and, given a local application-data folder, lists it there as the
//       recent project (for a check of the real window under Xvfb).
//   ui_session_soak_bench --measure PROJECT_FOLDER [--episodes N] [--rounds R] [--idle-s S]
//       [--trace 1] [--result FILE]
//       --trace 1 lists every stall of 15 ms or more of each action, from the action's start.
#include "series_workspace.h"
#include "ui_bench_support.h"

#include "core/files.h"
#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "services/project/recent_project_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/planning/adaptation_plan_page.h"
#include "ui/planning/episode_plan_page.h"
#include "ui/planning/requirements_page.h"
#include "ui/scripts/delivery_export_page.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/main_window.h"
#include "ui/shell/project_home_page.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/source/source_license_page.h"
#include "ui/storyboard/storyboard_workspace_page.h"
#include "ui_shell/fake_prompter.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace zorvan;
using namespace zorvan::series_bench;
namespace fs = std::filesystem;
using namespace zorvan::ui_bench;

namespace {

constexpr int SETTLE_BEFORE_MS = 100;
// After the content shows: work the page does right after (the header, a late refill) counts too.
constexpr int SETTLE_AFTER_MS = 250;
constexpr int ACTION_BOUND_MS = 60000;

// The episode chooser of the step-7 page.
QComboBox* episodes_of(const QWidget* page) {
    return page->findChild<QComboBox*>(QStringLiteral("storyboardEpisodeCombo"));
}

// ---- the series ---------------------------------------------------------------------------------

std::string project_name(int episodes) {
    return fmt::format("水浒{}集", episodes);
}

// Makes the series in `folder`, as the real flow leaves it when step 7 has begun.
ProjectContext make_project(const fs::path& folder, int episodes) {
    SeriesOptions options;
    options.episodes = episodes;
    options.shown_episode = std::min(DEFAULT_SHOWN_EPISODE, episodes);
    options.folder = folder;
    options.project_name = project_name(episodes);
    Workspace made = make_series_with_earlier_steps(options);
    const ProjectContext ctx = made.project->ctx;
    StoryboardAssetService().begin(ctx);
    if (ProjectService().get_resume_step(ctx) != 7) {
        throw std::runtime_error("the series does not resume at step 7");
    }
    return ctx;
}

// ---- measuring ----------------------------------------------------------------------------------

// Runs the event loop until `done` holds; the milliseconds from `from` when it did.
std::optional<double> run_until(const std::function<bool()>& done, Clock::time_point from) {
    return ui_bench::run_until(done, from, ACTION_BOUND_MS);
}

struct Figures {
    double block = 0.0;
    double result = 0.0;
    int count = 0;
    bool failed = false;
    Samples blocks, results;
    void add(double b, double r, bool ok) {
        block = std::max(block, b);
        result = std::max(result, r);
        ++count;
        failed = failed || !ok;
        blocks.add(b);
        results.add(r);
    }
};

class SessionRun {
public:
    SessionRun(int episodes, bool trace) : episodes_(episodes), trace_(trace) {
        credential_vault::set_vault_for_tests(vault_);
        MainWindow::Options options;
        options.quit_application = [] {};
        window_ = std::make_unique<MainWindow>(std::move(options));
        window_->resize(1360, 880);
        window_->show();
        probe_.start();
        run_for(300);
    }
    ~SessionRun() {
        window_->close();
        run_for(100);
        window_.reset();
        credential_vault::set_vault_for_tests(nullptr);
    }

    bool failed = false;
    int visits = 0;
    Figures open_home, opens, actions;
    // The visits after the first round: every page has been shown once before.
    Figures warm_visits;
    std::array<Figures, 8> per_step; // 1-7
    long rss_first_kb = 0, rss_last_kb = 0;
    long anon_first_kb = 0, anon_last_kb = 0;
    double idle_ms_per_s = 0.0;

    void run(int rounds, int idle_s) {
        open_from_home();
        if (window_->stack()->currentWidget() == window_->home()) {
            failed = true;
            return;
        }
        for (int round = 0; round < rounds; ++round) {
            for (int step = 1; step <= 7; ++step) {
                visit(step, round);
            }
            if (round == 0) {
                rss_first_kb = resident_kb();
                anon_first_kb = anon_kb();
            }
            fmt::print("round {:>2}: rss_mb={:.0f}\n", round + 1,
                       static_cast<double>(resident_kb()) / 1024.0);
            std::fflush(stdout);
        }
        idle(idle_s);
        rss_last_kb = resident_kb();
        anon_last_kb = anon_kb();
    }

private:
    struct Outcome {
        double block = 0.0;
        double result = -1.0;
        bool ok = false;
    };

    QWidget* current() const { return window_->stack()->currentWidget(); }
    template <class Page> Page* page() const { return qobject_cast<Page*>(current()); }

    // The page of `step` is current and shows its content, read for this visit: a page kept from an earlier
    // visit shows content at once, so its own reads (PageWork) must have answered too.
    bool shows(int step) const {
        const PageWork* work = current() != nullptr ? PageWork::find(current()) : nullptr;
        return (work == nullptr || !work->running()) && shows_content(step);
    }

    bool shows_content(int step) const {
        switch (step) {
        case 1: {
            auto* p = page<SourceLicensePage>();
            return p != nullptr &&
                   p->findChild<QTableView*>(QStringLiteral("rightsTable"))->model()->rowCount() > 0 &&
                   p->findChild<QLabel*>(QStringLiteral("novelInfo"))->text() !=
                       QStringLiteral("尚未导入小说");
        }
        case 2: {
            auto* p = page<RequirementsPage>();
            return p != nullptr && p->source_summary().has_value() &&
                   !p->findChild<QPlainTextEdit*>(QStringLiteral("requestEdit"))->toPlainText().isEmpty();
        }
        case 3: {
            auto* p = page<AdaptationPlanPage>();
            return p != nullptr && p->findChildren<QGroupBox*>(QStringLiteral("planCard")).size() == 3 &&
                   p->findChild<QLabel*>(QStringLiteral("blueprintLine"))
                       ->text()
                       .startsWith(QStringLiteral("改编蓝图：已建立"));
        }
        case 4: {
            auto* p = page<EpisodePlanPage>();
            return p != nullptr &&
                   p->findChild<QTableWidget*>(QStringLiteral("episodePlanTable"))->rowCount() == episodes_;
        }
        case 5: {
            auto* p = page<ScriptGenerationPage>();
            return p != nullptr &&
                   p->findChild<QTableView*>(QStringLiteral("scriptTable"))->model()->rowCount() == episodes_;
        }
        case 6: {
            auto* p = page<DeliveryExportPage>();
            return p != nullptr &&
                   p->findChild<QTableWidget*>(QStringLiteral("episodeTable"))->rowCount() == episodes_;
        }
        case 7: {
            auto* p = page<StoryboardWorkspacePage>();
            return p != nullptr && !p->loading() && episodes_of(p)->count() == episodes_ &&
                   p->findChild<QTableView*>(QStringLiteral("storyboardShotTable"))->model()->rowCount() > 0;
        }
        default:
            return false;
        }
    }

    // One measured action: quiet, the action, the event loop until `shown` holds (or a message box),
    // quiet again.
    Outcome act(const std::string& name, const std::function<void()>& action,
                const std::function<bool()>& shown, bool verbose) {
        run_for(SETTLE_BEFORE_MS);
        const std::size_t boxes = prompts_->messages.size();
        probe_.restart();
        const Clock::time_point start = Clock::now();
        action();
        const std::optional<double> took =
            run_until([&] { return prompts_->messages.size() > boxes || shown(); }, start);
        run_for(SETTLE_AFTER_MS);
        Outcome out;
        out.block = probe_.worst();
        out.result = took.value_or(-1.0);
        out.ok = took.has_value() && prompts_->messages.size() == boxes;
        std::string problem;
        if (prompts_->messages.size() > boxes) {
            const auto& box = prompts_->messages[boxes];
            problem = " FAILED: " + box.title.toStdString() + "｜" + box.text.toStdString();
        } else if (!took) {
            problem = " FAILED: the page did not show its content";
        }
        if (verbose || !out.ok || trace_) {
            fmt::print("  {:<32} block_ms={:>6.0f} result_ms={:>6.0f}{}\n", name, out.block, out.result,
                       problem);
            if (trace_) {
                for (const StallProbe::Stall& stall : probe_.stalls()) {
                    fmt::print("      stall at {:>5.0f} ms: {:>4.0f} ms\n", stall.at_ms, stall.ms);
                }
            }
            std::fflush(stdout);
        }
        failed = failed || !out.ok;
        return out;
    }

    void open_from_home() {
        window_->refresh_home();
        const int resume = 7;
        const Outcome o = act(
            "open from the home page",
            [&] { window_->home()->findChild<QPushButton*>(QStringLiteral("continueButton"))->click(); },
            [&] { return shows(resume); }, true);
        open_home.add(o.block, o.result, o.ok);
        opens.add(o.block, o.result, o.ok);
    }

    void visit(int step, int round) {
        const bool verbose = round < 2;
        const Outcome o = act(
            fmt::format("round {} step {}", round + 1, step), [&] { window_->navigate_to_step(step); },
            [&] { return shows(step); }, verbose);
        ++visits;
        opens.add(o.block, o.result, o.ok);
        if (round > 0) {
            warm_visits.add(o.block, o.result, o.ok);
        }
        per_step[static_cast<std::size_t>(step)].add(o.block, o.result, o.ok);
        if (!o.ok) {
            return;
        }
        // Episodes spread over the series, another each round.
        const int episode = 1 + (round * 37 + 11) % episodes_;
        if (step == 4) {
            auto* p = page<EpisodePlanPage>();
            QTableWidget* plans = p->findChild<QTableWidget*>(QStringLiteral("episodePlanTable"));
            const Outcome a = act(
                fmt::format("round {} step 4: select episode {}", round + 1, episode),
                [&] { plans->selectRow(episode - 1); },
                [&] { return page<EpisodePlanPage>() == p && plans->currentRow() == episode - 1; }, verbose);
            actions.add(a.block, a.result, a.ok);
        } else if (step == 5) {
            auto* p = page<ScriptGenerationPage>();
            const Outcome a = act(
                fmt::format("round {} step 5: show episode {}", round + 1, episode),
                [&] { p->findChild<QTableView*>(QStringLiteral("scriptTable"))->selectRow(episode - 1); },
                [&] {
                    return page<ScriptGenerationPage>() == p &&
                           p->findChild<QPlainTextEdit*>(QStringLiteral("scriptEditor"))
                               ->toPlainText()
                               .startsWith(QStringLiteral("第%1集").arg(episode));
                },
                verbose);
            actions.add(a.block, a.result, a.ok);
        } else if (step == 7) {
            auto* p = page<StoryboardWorkspacePage>();
            const Outcome a = act(
                fmt::format("round {} step 7: switch to episode {}", round + 1, episode),
                [&] { episodes_of(p)->setCurrentIndex(episodes_of(p)->findData(episode)); },
                [&] {
                    if (page<StoryboardWorkspacePage>() != p) {
                        return false;
                    }
                    const std::optional<Json>& shown = p->current_episode();
                    return shown && shown->value("episode_index", 0) == episode &&
                           p->findChild<QTableView*>(QStringLiteral("storyboardShotTable"))
                                   ->model()
                                   ->rowCount() == static_cast<int>(UNITS);
                },
                verbose);
            actions.add(a.block, a.result, a.ok);
        }
    }

    // The window left alone: the GUI thread's CPU time per second, without the probe's own timer.
    void idle(int seconds) {
        probe_.stop();
        run_for(1000);
        const double cpu_before = thread_cpu_ms();
        const Clock::time_point start = Clock::now();
        run_for(seconds * 1000);
        idle_ms_per_s = (thread_cpu_ms() - cpu_before) / (ms_since(start) / 1000.0);
        probe_.start();
    }

    int episodes_;
    bool trace_;
    std::shared_ptr<test::FakePrompter> prompts_ = std::make_shared<test::FakePrompter>();
    ScopedPrompter prompter_scope_{prompts_};
    std::shared_ptr<credential_vault::InMemoryVault> vault_ =
        std::make_shared<credential_vault::InMemoryVault>();
    StallProbe probe_;
    std::unique_ptr<MainWindow> window_;
};

struct Settings {
    int episodes = 120;
    int rounds = 30;
    int idle_s = 10;
    bool trace = false; // every stall of an action, not only the figures
};

int measure(const fs::path& project_root, const Settings& settings,
            const std::optional<fs::path>& result_file, int argc, char** argv) {
    const fs::path base = files::make_private_temp_dir("session-soak-bench-");
    use_private_user_folders(base);
    int code = 0;
    {
        QApplication app(argc, argv);
        settings_store::set_file_for_tests(base / "settings.ini");
        // The home page lists the series as the last project used.
        RecentProjectService().remember(context_of(project_root));

        SessionRun run(settings.episodes, settings.trace);
        fmt::print("episodes={} rounds={} project={}\n", settings.episodes, settings.rounds,
                   project_root.string());
        run.run(settings.rounds, settings.idle_s);
        for (int step = 1; step <= 7; ++step) {
            const Figures& f = run.per_step[static_cast<std::size_t>(step)];
            fmt::print("  step {}: visits={} block_ms_max={:.0f} result_ms_max={:.0f}{}\n", step, f.count,
                       f.block, f.result, f.failed ? " FAILED" : "");
            fmt::print("          {}  {}\n", f.blocks.summary("block"), f.results.summary("result"));
        }
        fmt::print("  open from home: block_ms={:.0f} result_ms={:.0f}\n", run.open_home.block,
                   run.open_home.result);
        fmt::print("  actions (steps 4, 5, 7): block_ms_max={:.0f} result_ms_max={:.0f}\n", run.actions.block,
                   run.actions.result);
        fmt::print("          {}  {}\n", run.actions.blocks.summary("block"),
                   run.actions.results.summary("result"));
        fmt::print("  warm visits: {}  {}\n", run.warm_visits.blocks.summary("block"),
                   run.warm_visits.results.summary("result"));
        const std::string line = fmt::format(
            "SESSION-SOAK episodes={} visits={} open_block_ms_max={:.0f} open_result_ms_max={:.0f} "
            "rss_first_mb={:.0f} rss_last_mb={:.0f} idle_gui_ms_per_s={:.1f} rss_anon_first_mb={:.0f} "
            "rss_anon_last_mb={:.0f} warm_visit_result_ms_p95={:.0f} warm_visit_result_ms_median={:.0f} "
            "warm_visit_block_ms_p95={:.0f}",
            settings.episodes, run.visits, run.opens.block, run.opens.result,
            static_cast<double>(run.rss_first_kb) / 1024.0, static_cast<double>(run.rss_last_kb) / 1024.0,
            run.idle_ms_per_s, mb(run.anon_first_kb), mb(run.anon_last_kb), run.warm_visits.results.p95(),
            run.warm_visits.results.median(), run.warm_visits.blocks.p95());
        hand_in(result_file, line, run.failed);
        code = run.failed ? 1 : 0;
        settings_store::set_file_for_tests({});
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return code;
}

// ---- the processes ------------------------------------------------------------------------------

int run_both(const Settings& settings) {
    const fs::path base = files::make_private_temp_dir("session-soak-series-");
    std::string line;
    const int code = make_then_measure(
        base / "series", "SESSION-SOAK", settings.episodes,
        {"--rounds", std::to_string(settings.rounds), "--idle-s", std::to_string(settings.idle_s)}, line);
    std::error_code ec;
    fs::remove_all(base, ec);
    fmt::print("{}\n", line);
    return code;
}

int usage() {
    std::cerr
        << "usage: ui_session_soak_bench [--episodes N] [--rounds R] [--idle-s S]\n"
           "       ui_session_soak_bench --make-project DIR [--episodes N] [--local-app-data DIR]\n"
           "       ui_session_soak_bench --measure PROJECT_FOLDER [--episodes N] [--rounds R] [--idle-s S]"
           " [--trace 1] [--result FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    ProcessOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--episodes") {
            settings.episodes = std::atoi(value.c_str());
            if (settings.episodes < DEFAULT_SHOWN_EPISODE) {
                return usage();
            }
        } else if (arg == "--rounds") {
            settings.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--idle-s") {
            settings.idle_s = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--trace") {
            settings.trace = value == "1";
        } else if (!options.take(arg, value)) {
            return usage();
        }
    }
    if (const auto code =
            run_as_maker_or_measurer(options, settings.episodes, make_project, [&](const fs::path& root) {
                return measure(root, settings, options.result_file, argc, argv);
            })) {
        return *code;
    }
    return run_both(settings);
}
