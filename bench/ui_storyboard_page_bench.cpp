// What the user waits for on the step-7 page of a series, in the real main window (offscreen): the
// project of 40 and 120 episodes x 12 units x 6 bindings that storyboard_generation_bench edits, with a
// real picture bound to the heroine's face master (as the user binds it; she is in every episode), opened
// at step 7, then five episode switches, a reference bound in five episodes, a key skipped in five, five
// approved episodes and five saved prompt overrides, each through the page's own controls and workers,
// and at last step 7 opened again through the header (the kept page reads the series anew).
//
// Per action: the longest time the GUI thread stayed away from its event loop (a 5 ms timer's lateness,
// the worst over the action and the moments after its result) and the time until the page shows the
// result (the openings' from the opening call until the chosen episode is shown), each kind's median,
// 95th percentile and worst printed; resident memory after the binds and the most over the whole run,
// every edit included, as VmRSS and as RssAnon (without the mapped libraries); the CPU time of every
// thread in the 2 s from the opening's start (the first switch included). Aims at 120 episodes: every
// block <= 50 ms but the opening (<= 100 ms, the page's widgets; the workspace is read on a worker),
// the edits' results (switch, bind, skip, approve, override together) <= 100 ms at the 95th percentile,
// both openings' <= 300 ms, the VmRSS figures <= 300 MB.
// The page shows the result when, with no edit running or queued and no busy line ("正在…"):
//   open, open again: the chooser lists every episode and the shot list has rows;
//   switch: the page's episode, the chooser's and a shot list of 12 rows are the new episode's;
//   bind / skip: the asset table shows the binding bound / skipped, the line says so;
//   approve: the chooser's row of the episode says 已确认; override: the line says 已保存.
// A message box during an action marks it FAILED (so does a result not shown within two minutes).
//
// Each size runs in a process of its own (made by one, measured by another, so that neither the maker's
// heap nor the project lock of its process is in the figures); the last lines are one per size:
//   STEP7-PAGE episodes=120 open_block_ms=… switch_block_ms=… bind_block_ms=… skip_block_ms=…
//              approve_block_ms=… override_block_ms=… result_ms_max=… rss_mb=… open_result_ms=…
//              rss_peak_mb=… reopen_result_ms=… rss_anon_mb=… rss_anon_peak_mb=… edit_result_ms_p95=…
//              edit_result_ms_median=… after_open_cpu_ms=…
//
//   ui_storyboard_page_bench [--episodes N]...     both sizes (40 and 120) unless told
//   ui_storyboard_page_bench --make-project DIR --episodes N [--local-app-data DIR]
//       only makes the project in DIR (resumable at step 7) and, given a local application-data folder,
//       lists it there as the recent project, so that the program started with that LOCALAPPDATA shows
//       it on its home page (bench/window_check.sh).
//   ui_storyboard_page_bench --measure PROJECT_FOLDER --episodes N [--result FILE]
#include "series_workspace.h"
#include "ui_bench_support.h"

#include "core/files.h"
#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "services/storyboard/workspace/episode_list_memo.h"
#include "ui/shell/main_window.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/storyboard/reference_drop_zone.h"
#include "ui/storyboard/storyboard_workspace_page.h"
#include "ui_shell/fake_prompter.h"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace zorvan;
using namespace zorvan::series_bench;
namespace fs = std::filesystem;
using namespace zorvan::ui_bench;
using Page = StoryboardWorkspacePage;

// A widget of the page by its object name.
template <typename T> T* part(const QWidget* page, const char* name) {
    return page->findChild<T*>(QString::fromLatin1(name));
}
// An edit of the page runs or waits for the one before it.
bool editing(const QWidget* page) {
    return part<StoryboardEditQueue>(page, "storyboardEditQueue")->active();
}
// The approve button keeps the primary look's name: the primary button of the progress row.
QPushButton* approve_button(const QWidget* page) {
    return part<QPushButton>(part<QWidget>(page, "storyboardProgressRow"), "primaryButton");
}

namespace {

// Quiet before an action, so that the probe's last tick is fresh; after the result, so that work the
// page does right after showing it (the header, a late refill) counts for the action.
constexpr int SETTLE_BEFORE_MS = 150;
constexpr int SETTLE_AFTER_MS = 300;
constexpr int ACTION_BOUND_MS = 120000;
// The span after the opening whose CPU time is told.
constexpr double AFTER_OPEN_MS = 2000.0;

// ---- the series ---------------------------------------------------------------------------------

// Which episodes each action works on, spread over the series.
struct Plan {
    int episodes = 0;
    std::vector<int> switches;
    std::vector<int> binds;    // their props wait for a picture
    std::vector<int> skips;    // their props wait for a picture
    std::vector<int> approves; // every key skipped: approvable
    // Five of each, apart from each other at every size from 24 episodes.
    explicit Plan(int count) : episodes(count) {
        switches = {count / 2, count, 2, count - 1, count / 4};
        binds = {3, 11, count / 2 + 1, count - 5, count - 2};
        skips = {5, 6, 8, 10, 12};
        approves = {7, 9, 14, 16, 18};
    }
};

std::string project_name(int episodes) {
    return fmt::format("旧钥匙{}集", episodes);
}

// A real picture bound to the heroine's face master, as the user binds it on the page: she is in every
// episode, so the bind reaches a binding in every unit of the series.
void bind_heroine_face(const ProjectContext& ctx, const fs::path& folder) {
    const fs::path picture = folder / "heroine.png";
    QImage face(512, 512, QImage::Format_RGB32);
    face.fill(QColor(212, 168, 140));
    if (!face.save(QString::fromStdString(picture.string()), "PNG")) {
        throw std::runtime_error("the heroine's picture could not be written");
    }
    const S engine;
    const Json episode = engine.get_episode(ctx, 1).value_or(Json::object());
    for (const Json& unit : episode.value("units", Json::array())) {
        for (const Json& binding : unit.value("asset_bindings", Json::array())) {
            if (binding.value("asset_role", "") == "CHARACTER_MASTER" &&
                binding.value("name", "") == "林晚") {
                engine.bind_asset_reference(ctx, 1, static_cast<int>(unit.value("unit_index", 0)),
                                            binding.value("asset_id", ""), binding.value("state_name", ""),
                                            picture);
                return;
            }
        }
    }
    throw std::runtime_error("the first episode does not show the heroine's face master");
}

// Makes the project in `folder`, as the real flow leaves it when step 7 has begun, with the heroine's
// face bound to a real picture.
ProjectContext make_project(const fs::path& folder, int episodes) {
    const Plan plan(episodes);
    SeriesOptions options;
    options.episodes = episodes;
    options.props_awaiting.insert(plan.binds.begin(), plan.binds.end());
    options.props_awaiting.insert(plan.skips.begin(), plan.skips.end());
    options.folder = folder;
    options.project_name = project_name(episodes);
    Workspace made = make_workspace(options);
    if (!made.error.empty()) {
        throw std::runtime_error(made.error);
    }
    const ProjectContext ctx = made.project->ctx;
    bind_heroine_face(ctx, folder);
    StoryboardAssetService().begin(ctx);
    // The page lists the episodes again after each change it makes, and the list is kept for the next
    // opening: as after binding the face through the page.
    StoryboardAssetService().list_episodes(ctx);
    storyboard::wait_for_episode_list_memos();
    if (ProjectService().get_resume_step(ctx) != 7) {
        throw std::runtime_error("the project does not resume at step 7");
    }
    return ctx;
}

// ---- measuring ----------------------------------------------------------------------------------

// Runs the event loop until `done` holds; the milliseconds from `from` when it did.
std::optional<double> run_until(const std::function<bool()>& done, Clock::time_point from) {
    return ui_bench::run_until(done, from, ACTION_BOUND_MS);
}

// Every sample of one kind of action; `block` and `result` are the worst.
struct Worst {
    double block = 0.0;
    double result = 0.0;
    bool failed = false;
    Samples blocks, results;
    void add(double b, double r, bool ok) {
        block = std::max(block, b);
        result = std::max(result, r);
        failed = failed || !ok;
        blocks.add(b);
        results.add(r);
    }
    void print(const std::string& name) const {
        fmt::print("  {:<10} {}  {}\n", name, blocks.summary("block"), results.summary("result"));
    }
};

class PageRun {
public:
    PageRun(int episodes, fs::path picture) : plan_(episodes), picture_(std::move(picture)) {
        credential_vault::set_vault_for_tests(vault_);
        MainWindow::Options options;
        options.quit_application = [] {};
        window_ = std::make_unique<MainWindow>(std::move(options));
        window_->resize(1360, 880);
        window_->show();
        probe_.start();
        anon_peak_.start();
        run_for(300);
    }
    ~PageRun() {
        window_->close();
        run_for(100);
        window_.reset();
        credential_vault::set_vault_for_tests(nullptr);
    }

    bool failed = false;
    double open_block = 0.0, open_result = 0.0, reopen_result = 0.0;
    // CPU of every thread of the process from the opening's start until 2 s later (the first switch,
    // made meanwhile as a user would, included).
    double after_open_cpu = 0.0;
    Worst switches, binds, skip, approve, override_;
    long rss_after_binds_kb = 0, anon_after_binds_kb = 0;
    // The most anonymous memory over the whole run.
    long anon_peak() { return anon_peak_.stop(); }

    void run(const fs::path& project_root) {
        const double cpu_before = process_cpu_ms();
        const Clock::time_point opening = Clock::now();
        open(project_root);
        if (page() == nullptr) {
            return;
        }
        bool cpu_read = false;
        for (const int episode : plan_.switches) {
            const Outcome o = act(
                fmt::format("switch to episode {}", episode), [&] { choose_episode(episode); },
                [&] { return shows_episode(episode); });
            switches.add(o.block, o.result, o.ok);
            if (!cpu_read) {
                run_for(static_cast<int>(std::max(0.0, AFTER_OPEN_MS - ms_since(opening))));
                after_open_cpu = process_cpu_ms() - cpu_before;
                cpu_read = true;
            }
        }
        for (const int episode : plan_.binds) {
            bind_in(episode);
        }
        rss_after_binds_kb = resident_kb();
        anon_after_binds_kb = anon_kb();
        for (const int episode : plan_.skips) {
            skip_in(episode);
        }
        for (const int episode : plan_.approves) {
            approve_episode(episode);
        }
        for (int shot = 1; shot <= 5; ++shot) {
            save_override(shot);
        }
        reopen();
    }

private:
    struct Outcome {
        double block = 0.0;
        double result = -1.0;
        bool ok = false;
    };

    Page* page() const { return qobject_cast<Page*>(window_->stack()->currentWidget()); }
    QString label() const { return part<QLabel>(page(), "storyboardProgressLabel")->text(); }
    // Every busy text of an edit starts so ("正在保存参考图……").
    bool edit_shown() const { return !editing(page()) && !label().startsWith(QStringLiteral("正在")); }

    // One action: quiet, the action, the event loop until `shown` holds (or a message box), quiet again.
    Outcome act(const std::string& name, const std::function<void()>& action,
                const std::function<bool()>& shown) {
        run_for(SETTLE_BEFORE_MS);
        const std::size_t boxes = prompts_->messages.size();
        probe_.restart();
        const Clock::time_point start = Clock::now();
        action();
        const std::optional<double> took =
            run_until([&] { return prompts_->messages.size() > boxes || shown(); }, start);
        run_until([&] { return page() == nullptr || !editing(page()); }, Clock::now());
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
            problem = " FAILED: the page did not show the result";
        }
        fmt::print("  {:<28} block_ms={:>6.0f} result_ms={:>6.0f}{}\n", name, out.block, out.result, problem);
        std::fflush(stdout);
        failed = failed || !out.ok;
        return out;
    }

    // A page of step 7 that is not `before` lists every episode and has shot rows.
    bool opened(const Page* before = nullptr) const {
        Page* p = page();
        return p != nullptr && p != before &&
               part<QComboBox>(p, "storyboardEpisodeCombo")->count() == plan_.episodes &&
               part<QTableView>(p, "storyboardShotTable")->model()->rowCount() > 0;
    }

    void open(const fs::path& root) {
        const Outcome o = act(
            "open at step 7", [&] { window_->open_recent_project(QString::fromStdString(root.string())); },
            [&] { return opened(); });
        open_block = o.block;
        open_result = o.result;
    }

    // After the edits, step 7 opened again through the header: the page kept by the window reads the
    // series anew, so the visit is done when its own reads have answered.
    void reopen() {
        const Outcome o = act(
            "open step 7 again", [&] { window_->navigate_to_step(7); },
            [&] {
                // The click may first read the furthest step (something was stored since its last read).
                if (window_->navigation_pending()) {
                    return false;
                }
                const PageWork* work = page() != nullptr ? PageWork::find(page()) : nullptr;
                return (work == nullptr || !work->running()) && opened();
            });
        reopen_result = o.result;
    }

    void choose_episode(int episode) {
        QComboBox* chooser = part<QComboBox>(page(), "storyboardEpisodeCombo");
        if (!chooser->isEnabled()) {
            fmt::print("  the episode chooser is locked\n");
        }
        chooser->setCurrentIndex(chooser->findData(episode));
    }

    bool shows_episode(int episode) const {
        Page* p = page();
        const std::optional<Json>& shown = p->current_episode();
        return shown && shown->value("episode_index", 0) == episode &&
               part<QComboBox>(p, "storyboardEpisodeCombo")->currentData().toInt() == episode &&
               part<QTableView>(p, "storyboardShotTable")->model()->rowCount() == static_cast<int>(UNITS);
    }

    // A switch that prepares an action; not measured.
    bool go_to(int episode) {
        run_for(SETTLE_BEFORE_MS);
        if (shows_episode(episode)) {
            return true;
        }
        choose_episode(episode);
        return run_until([&] { return shows_episode(episode); }, Clock::now()).has_value();
    }

    static QString preparation(const std::string& code) {
        return StoryboardLabels::label_for(StoryboardLabels::PREPARATION_LABELS(), code);
    }

    // Selects, in the shown episode, the first asset row that waits for a picture and can take one:
    // its (name, state) as the table shows them.
    std::optional<std::pair<QString, QString>> select_waiting_asset() {
        Page* p = page();
        const QStringList waiting{preparation("PENDING_IMAGE"), preparation("MISSING_REFERENCE")};
        for (int shot = 0; shot < part<QTableView>(p, "storyboardShotTable")->model()->rowCount(); ++shot) {
            part<QTableView>(p, "storyboardShotTable")->selectRow(shot);
            run_for(20);
            QTableView* assets = part<QTableView>(p, "storyboardAssetTable");
            for (int row = 0; row < assets->model()->rowCount(); ++row) {
                if (!waiting.contains(cell(row, "准备状态"))) {
                    continue;
                }
                assets->selectRow(row);
                run_for(20);
                if (part<ReferenceDropZone>(p, "storyboardReferenceDropZone")->isEnabled() &&
                    part<QPushButton>(p, "storyboardSkipAssetButton")->isEnabled()) {
                    return std::make_pair(cell(row, "名称"), cell(row, "剧情状态"));
                }
            }
        }
        return std::nullopt;
    }

    // The text of an asset-table cell, its column found by its header.
    QString cell(int row, const char* header) const {
        const QAbstractItemModel* assets = part<QTableView>(page(), "storyboardAssetTable")->model();
        for (int column = 0; column < assets->columnCount(); ++column) {
            if (assets->headerData(column, Qt::Horizontal).toString() == QString::fromUtf8(header)) {
                return assets->index(row, column).data().toString();
            }
        }
        return {};
    }

    // The asset table shows the binding (name, story state) in that preparation state.
    bool asset_shows(const std::pair<QString, QString>& asset, const QString& state) const {
        for (int row = 0; row < part<QTableView>(page(), "storyboardAssetTable")->model()->rowCount();
             ++row) {
            if (cell(row, "名称") == asset.first && cell(row, "剧情状态") == asset.second &&
                cell(row, "准备状态") == state) {
                return true;
            }
        }
        return false;
    }

    void not_prepared(const std::string& what) {
        fmt::print("  {}: FAILED to prepare\n", what);
        failed = true;
    }

    // The picture dropped on the drop zone, as a file manager drops it.
    void drop_picture() {
        ReferenceDropZone* zone = part<ReferenceDropZone>(page(), "storyboardReferenceDropZone");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(picture_.string()))});
        const QPoint at = zone->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(zone, &drop);
    }

    void bind_in(int episode) {
        const std::string name = fmt::format("bind in episode {}", episode);
        std::optional<std::pair<QString, QString>> asset;
        if (!go_to(episode) || !(asset = select_waiting_asset())) {
            not_prepared(name);
            return;
        }
        const Outcome o = act(
            name, [&] { drop_picture(); },
            [&] {
                return edit_shown() && label().contains(QStringLiteral("参考图已保存")) &&
                       asset_shows(*asset, preparation("BOUND"));
            });
        binds.add(o.block, o.result, o.ok);
    }

    void skip_in(int episode) {
        const std::string name = fmt::format("skip a key in episode {}", episode);
        std::optional<std::pair<QString, QString>> asset;
        if (!go_to(episode) || !(asset = select_waiting_asset())) {
            not_prepared(name);
            return;
        }
        // A key used in several places is skipped everywhere after a question: the user says Yes.
        const Outcome o = act(
            name,
            [&] {
                prompts_->answers.push_back(true);
                part<QPushButton>(page(), "storyboardSkipAssetButton")->click();
            },
            [&] {
                return edit_shown() && asset_shows(*asset, preparation("SKIPPED")) &&
                       (label().contains(QStringLiteral("跳过")) ||
                        label().contains(QStringLiteral("处理完成")));
            });
        prompts_->answers.clear();
        skip.add(o.block, o.result, o.ok);
    }

    void approve_episode(int episode) {
        const std::string name = fmt::format("approve episode {}", episode);
        if (!go_to(episode) || !approve_button(page())->isEnabled()) {
            not_prepared(name);
            return;
        }
        const QString approved =
            StoryboardLabels::label_for(StoryboardLabels::EPISODE_STATUS_LABELS(), "APPROVED");
        const Outcome o = act(
            name, [&] { approve_button(page())->click(); },
            [&] {
                QComboBox* chooser = part<QComboBox>(page(), "storyboardEpisodeCombo");
                const int row = chooser->findData(episode);
                return edit_shown() && row >= 0 && chooser->itemText(row).endsWith(approved);
            });
        approve.add(o.block, o.result, o.ok);
    }

    // A shot of the shown episode, its prompt edited as typed at its end, then saved.
    void save_override(int shot) {
        Page* p = page();
        const std::string name = fmt::format("save a prompt override {}", shot);
        part<QTableView>(p, "storyboardShotTable")->selectRow(shot);
        run_for(20);
        QPlainTextEdit* editor = part<QPlainTextEdit>(p, "storyboardVideoPrompt");
        if (editor->isReadOnly() || editor->toPlainText().isEmpty()) {
            not_prepared(name);
            return;
        }
        QTextCursor cursor = editor->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("\n镜头最后停在旧钥匙上。"));
        editor->setTextCursor(cursor);
        if (!part<QPushButton>(p, "storyboardSavePromptButton")->isEnabled()) {
            not_prepared(name);
            return;
        }
        const Outcome o = act(
            name, [&] { part<QPushButton>(page(), "storyboardSavePromptButton")->click(); },
            [&] { return edit_shown() && label().contains(QStringLiteral("已保存")); });
        override_.add(o.block, o.result, o.ok);
    }

    Plan plan_;
    fs::path picture_;
    std::shared_ptr<test::FakePrompter> prompts_ = std::make_shared<test::FakePrompter>();
    ScopedPrompter prompter_scope_{prompts_};
    std::shared_ptr<credential_vault::InMemoryVault> vault_ =
        std::make_shared<credential_vault::InMemoryVault>();
    StallProbe probe_;
    AnonPeak anon_peak_;
    std::unique_ptr<MainWindow> window_;
};

int measure(const fs::path& project_root, int episodes, const std::optional<fs::path>& result_file, int argc,
            char** argv) {
    const fs::path base = files::make_private_temp_dir("step7-page-bench-");
    use_private_user_folders(base);
    int code = 0;
    {
        QApplication app(argc, argv);
        settings_store::set_file_for_tests(base / "settings.ini");
        const fs::path picture = base / "reference.png";
        QImage image(256, 256, QImage::Format_RGB32);
        image.fill(QColor(120, 96, 64));
        image.save(QString::fromStdString(picture.string()), "PNG");

        PageRun run(episodes, picture);
        fmt::print("episodes={} project={}\n", episodes, project_root.string());
        run.run(project_root);
        const double result_max = std::max({run.switches.result, run.binds.result, run.skip.result,
                                            run.approve.result, run.override_.result});
        Samples edits;
        for (const Worst* kind : {&run.switches, &run.binds, &run.skip, &run.approve, &run.override_}) {
            edits.add_all(kind->results);
        }
        run.switches.print("switch");
        run.binds.print("bind");
        run.skip.print("skip");
        run.approve.print("approve");
        run.override_.print("override");
        fmt::print("  {:<10} {}\n", "all edits", edits.summary("result"));
        const std::string line = fmt::format(
            "STEP7-PAGE episodes={} open_block_ms={:.0f} switch_block_ms={:.0f} bind_block_ms={:.0f} "
            "skip_block_ms={:.0f} approve_block_ms={:.0f} override_block_ms={:.0f} result_ms_max={:.0f} "
            "rss_mb={:.0f} open_result_ms={:.0f} rss_peak_mb={:.0f} reopen_result_ms={:.0f} "
            "rss_anon_mb={:.0f} rss_anon_peak_mb={:.0f} edit_result_ms_p95={:.0f} "
            "edit_result_ms_median={:.0f} "
            "after_open_cpu_ms={:.0f}",
            episodes, run.open_block, run.switches.block, run.binds.block, run.skip.block, run.approve.block,
            run.override_.block, result_max, mb(run.rss_after_binds_kb), run.open_result,
            mb(status_kb("VmHWM:")), run.reopen_result, mb(run.anon_after_binds_kb), mb(run.anon_peak()),
            edits.p95(), edits.median(), run.after_open_cpu);
        fmt::print("  open result_ms={:.0f}, again result_ms={:.0f}{}\n", run.open_result, run.reopen_result,
                   run.failed ? "; some action FAILED" : "");
        hand_in(result_file, line, run.failed);
        code = run.failed ? 1 : 0;
        settings_store::set_file_for_tests({});
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return code;
}

// ---- the processes ------------------------------------------------------------------------------

int run_sizes(const std::vector<int>& sizes) {
    const fs::path base = files::make_private_temp_dir("step7-page-series-");
    std::vector<std::string> lines;
    int code = 0;
    for (const int episodes : sizes) {
        const fs::path folder = base / std::to_string(episodes);
        std::string line;
        const int measured = make_then_measure(folder, "STEP7-PAGE", episodes, {}, line);
        lines.push_back(line);
        code = code != 0 ? code : measured;
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    for (const std::string& line : lines) {
        fmt::print("{}\n", line);
    }
    return code;
}

int usage() {
    std::cerr << "usage: ui_storyboard_page_bench [--episodes N]...\n"
                 "       ui_storyboard_page_bench --make-project DIR --episodes N [--local-app-data DIR]\n"
                 "       ui_storyboard_page_bench --measure PROJECT_FOLDER --episodes N [--result FILE]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    ProcessOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--episodes") {
            sizes.push_back(std::atoi(value.c_str()));
            if (sizes.back() < 24) {
                return usage(); // the plan's episodes must exist and stay apart
            }
        } else if (!options.take(arg, value)) {
            return usage();
        }
    }
    if ((options.make_into || options.measure_root) && sizes.size() != 1) {
        return usage();
    }
    if (const auto code = run_as_maker_or_measurer(
            options, sizes.empty() ? 0 : sizes[0], make_project,
            [&](const fs::path& root) { return measure(root, sizes[0], options.result_file, argc, argv); })) {
        return *code;
    }
    if (sizes.empty()) {
        sizes = {40, 120};
    }
    return run_sizes(sizes);
}
