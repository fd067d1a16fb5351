/*
 * Carries the shots of the shown episode to a canvas board and brings the generated files back. A
 * push takes two worker runs: inspect_push looks at the state of the board, then on_completed
 * settles any conflicts with the user and starts push_batch with the answers. A pull is a single
 * run, for the shown shot, and needs the board id remembered from an earlier push. A non-null
 * worker_ marks a run in progress and blocks the next one, while payload_ keeps what was sent for
 * the completion handler. Control enablement comes together in sync_buttons, which has to be
 * called again whenever ticks, runs or the push memory change.
 */
#include "ui/storyboard/storyboard_canvas_panel.h"

#include "services/canvas/infinite_canvas_preference.h"
#include "ui/canvas/canvas_push_result_dialog.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/storyboard/infinite_canvas_bridge_worker.h"
#include "ui/storyboard/storyboard_exporter.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_panel_widgets.h"
#include "ui/storyboard/storyboard_shot_list.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <exception>

namespace zorvan {

namespace fs = std::filesystem;

using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::unit_duration;
using storyboard_ui::whole;

namespace {

// Cut length for the board title. The project name comes first in it, so a very long name squeezes
// out the suffix and then the episode number.
constexpr std::size_t MAX_BOARD_TITLE = 80;

// One set of hooks shared by all panels of the process, built on first use. A hook left empty
// means that the real dialog, window or folder is opened.
CanvasPanelHooks& canvas_hooks() {
    static CanvasPanelHooks hooks;
    return hooks;
}

// An absent result means the user cancelled, which is not the same as an empty set of decisions:
// on_completed gives up the push for the first and goes on with its defaults for the second.
std::optional<Json> run_conflict_dialog(QWidget* parent, const Json& conflicts) {
    if (canvas_hooks().resolve_conflicts) {
        return canvas_hooks().resolve_conflicts(parent, conflicts);
    }
    CanvasPushConflictDialog dialog(parent, conflicts);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.decisions();
}

void run_result_dialog(QWidget* parent, const QString& page_url, bool reused, const Json& counts) {
    if (canvas_hooks().show_push_result) {
        canvas_hooks().show_push_result(parent, page_url, reused, counts);
        return;
    }
    CanvasPushResultDialog dialog(parent, page_url, reused, counts);
    dialog.exec();
}

void open_canvas_window(QWidget* parent, const QString& url) {
    if (canvas_hooks().show_canvas_page) {
        canvas_hooks().show_canvas_page(parent, url);
        return;
    }
    show_canvas_page(parent, url);
}

// fromLocalFile is needed because a bare path is not a URL: a drive letter would be read as a
// scheme, and characters such as # or % would change the meaning.
void open_folder(const QString& folder) {
    if (canvas_hooks().open_folder) {
        canvas_hooks().open_folder(folder);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// An empty result is how the callers recognise that no board is known. The trim makes an id of
// mere spaces count as none too.
std::string board_id_of(const Json& record) {
    return text::trim(scalar_form(member(record, "canvas_id")));
}

long long count_of(const Json& counts, const char* key) {
    return whole(member(counts, key));
}

} // namespace

// The page is the QObject parent and so deletes the panel; shot_list and exporter are borrowed and
// must stay alive as long as the panel uses them. The buttons are not created here, so
// build_buttons has to run before the first tick arrives, because on_check_changed leads to
// sync_buttons, which uses them.
StoryboardCanvasPanel::StoryboardCanvasPanel(ProjectContext ctx, StoryboardShotList* shot_list, Shown shown,
                                             const StoryboardExporter* exporter, QWidget* page)
    : QObject(page), ctx_(std::move(ctx)), shot_list_(shot_list), shown_(std::move(shown)),
      exporter_(exporter), page_(page) {
    connect(shot_list_, &StoryboardShotList::unit_check_changed, this,
            [this](const Json& unit, bool checked) { on_check_changed(unit, checked); });
}

// Must be called before sync_buttons, tools or apply_busy_look, which use the button pointers
// without a null check. The buttons belong to `parent`, not to this panel.
std::vector<QPushButton*> StoryboardCanvasPanel::build_buttons(QWidget* parent) {
    push_ = storyboard_ui::tool_button(
        QStringLiteral("送到智能画布"),
        QStringLiteral(
            "勾选多个单元后，会把它们的参考图和分镜词推到本集同一张智能画布。在那边生图或生视频后，"
            "可下载或点「从画布拉回结果」。"),
        false, parent);
    push_->setObjectName(QStringLiteral("storyboardPushCanvasButton"));
    select_all_ = storyboard_ui::tool_button(
        QStringLiteral("全选本集"), QStringLiteral("勾选本集全部分镜单元用于批量推送"), true, parent);
    select_all_->setObjectName(QStringLiteral("storyboardCanvasSelectAllButton"));
    clear_selection_ = storyboard_ui::tool_button(QStringLiteral("清空勾选"), QString(), true, parent);
    clear_selection_->setObjectName(QStringLiteral("storyboardCanvasClearButton"));
    pull_ = storyboard_ui::tool_button(QStringLiteral("从画布拉回结果"),
                                       QStringLiteral("把这张画布上新生成的图或视频保存到本项目。"), false,
                                       parent);
    pull_->setObjectName(QStringLiteral("storyboardPullCanvasButton"));
    settings_ = storyboard_ui::tool_button(
        QStringLiteral("画布地址"), QStringLiteral("设置vuda的本机地址，默认 127.0.0.1:3000"), true, parent);
    settings_->setObjectName(QStringLiteral("storyboardCanvasSettingsButton"));
    connect(push_, &QPushButton::clicked, this, [this] { push_units(); });
    connect(select_all_, &QPushButton::clicked, this, [this] { set_all_checks(true); });
    connect(clear_selection_, &QPushButton::clicked, this, [this] { set_all_checks(false); });
    connect(pull_, &QPushButton::clicked, this, [this] { pull_unit(); });
    connect(settings_, &QPushButton::clicked, this, [this] { open_settings(); });
    return {push_, select_all_, clear_selection_, pull_, settings_};
}

// Replaces the whole set at once, for all panels; passing a default CanvasPanelHooks brings the
// real dialogs back.
void StoryboardCanvasPanel::set_hooks_for_tests(CanvasPanelHooks hooks) {
    canvas_hooks() = std::move(hooks);
}

// ---- controls and ticks ----

void StoryboardCanvasPanel::sync_buttons(bool can_operate) {
    // Busy has three sources: the page, a running generation and this panel's own worker.
    // `can_operate` is the caller's extra condition and does not touch the settings button, which
    // depends on busy alone.
    const bool busy = shown_.page_busy() || shown_.generating() || worker_ != nullptr;
    const bool enabled = can_operate && !busy;
    // The count comes from the rows ticked in the list, not from checked_.
    const std::size_t ticked = checked_units().size();
    const std::optional<Json>& current_episode = shown_.episode();
    const std::optional<Json>& current_unit = shown_.unit();
    const Json& segments = member(current_unit, "segments");
    const bool current_has_segments = segments.is_array() && !segments.empty();

    // With no ticks a push falls back to the shown shot, so that shot must have segments. For
    // example, 0 ticks and a shot with segments enable the button under its plain label, while 3
    // ticks enable it as 批量推送 3 个单元.
    push_->setEnabled(enabled && (ticked > 0 || current_has_segments));
    if (ticked > 1) {
        push_->setText(QStringLiteral("批量推送 %1 个单元").arg(ticked));
    } else if (ticked == 1) {
        push_->setText(QStringLiteral("推送所选 1 个单元"));
    } else {
        push_->setText(QStringLiteral("送到智能画布"));
    }

    bool pushed = false;
    // The push memory is read only when the button could be enabled at all. If reading fails, the
    // shot counts as not pushed, so the refresh goes on with the pull button off.
    if (enabled && current_episode && current_unit) {
        try {
            pushed = !board_id_of(InfiniteCanvasPreferenceService::last_push_for(
                                      ctx_, whole(member(*current_episode, "episode_index")),
                                      whole(member(*current_unit, "unit_index"))))
                          .empty();
        } catch (const std::exception&) {
            pushed = false;
        }
    }
    pull_->setEnabled(enabled && pushed);
    select_all_->setEnabled(enabled && shot_list_->row_count() > 0);
    clear_selection_->setEnabled(enabled && ticked > 0);
    settings_->setEnabled(!busy);
}

std::vector<QWidget*> StoryboardCanvasPanel::tools() const {
    return {push_, select_all_, clear_selection_, pull_, settings_};
}

// Turning busy off restores only the settings button. The others depend on ticks, segments and the
// push memory, so they stay off until sync_buttons decides about them.
void StoryboardCanvasPanel::apply_busy_look(bool busy) {
    if (busy) {
        for (QWidget* tool : tools()) {
            tool->setEnabled(false);
        }
    } else {
        settings_->setEnabled(true);
    }
}

std::vector<Json> StoryboardCanvasPanel::checked_units() const {
    return shot_list_->checked_units();
}

long long StoryboardCanvasPanel::shown_episode_index() const {
    return whole(member(shown_.episode(), "episode_index"));
}

// The key holds the episode as well as the unit, since unit numbers can repeat between episodes:
// unit 3 of episode 1 is {1, 3}, that of episode 2 is {2, 3}.
void StoryboardCanvasPanel::on_check_changed(const Json& unit, bool checked) {
    const UnitKey key{shown_episode_index(), whole(member(unit, "unit_index"))};
    if (checked) {
        checked_.insert(key);
    } else {
        checked_.erase(key);
    }
    sync_buttons(!shown_.generating());
}

void StoryboardCanvasPanel::set_all_checks(bool ticked) {
    // The list is changed first and checked_ is then rebuilt from the rows it reports as ticked,
    // so the set matches the list whether or not the list signals each row on the way.
    shot_list_->set_all_checked(ticked);
    checked_.clear();
    if (ticked) {
        const long long episode_index = shown_episode_index();
        for (const Json& unit : checked_units()) {
            checked_.insert({episode_index, whole(member(unit, "unit_index"))});
        }
    }
    sync_buttons(!shown_.generating());
}

QString StoryboardCanvasPanel::base_url() const {
    return canvas_base_url(ctx_);
}

// A false result makes push and pull stop before a worker is created.
bool StoryboardCanvasPanel::ensure_reachable() {
    return ensure_canvas_available(page_, base_url());
}

void StoryboardCanvasPanel::open_settings() {
    InfiniteCanvasSettingsDialog dialog(ctx_, page_);
    dialog.exec();
    sync_buttons(!shown_.generating());
}

void StoryboardCanvasPanel::warn(const QString& title, const QString& text) {
    prompter().message(page_, Prompter::Icon::Warning, title, text);
}

void StoryboardCanvasPanel::inform(const QString& title, const QString& text) {
    prompter().message(page_, Prompter::Icon::Information, title, text);
}

// ---- push ----

Json StoryboardCanvasPanel::unit_payload(const Json& unit, std::vector<QString>& problems) const {
    // Problems are appended to `problems` instead of ending the build, and the payload is returned
    // even when it is incomplete. The caller must check `problems` before it sends anything.
    const long long index = whole(member(unit, "unit_index"));
    const long long duration = unit_duration(unit);
    // Opens each problem line so that the user can tell the shots of a batch apart: unit 3 of 15
    // seconds gives 第3个15秒单元：.
    const QString prefix = QStringLiteral("第%1个%2秒单元：").arg(index).arg(duration);
    std::string title = scalar_form(member(unit, "title"));
    if (title.empty()) {
        title = scalar_form(member(unit, "core_event"));
    }
    const std::string prompt = shown_.prompt_text(unit);
    if (prompt.empty()) {
        problems.push_back(prefix + QStringLiteral("分镜词尚未生成"));
    }
    const auto [records, missing] = exporter_->assets_for_unit(unit);
    for (const std::string& line : missing) {
        problems.push_back(prefix + q(line));
    }
    // Skipped references have no image and keep their gap, so the labels match 图N of the prompt.
    Json images = Json::array();
    for (const UnitExportRecord& record : records) {
        // With three references of which the second was skipped, the labels are 图1 and 图3.
        // Renumbering them would make 图3 in the prompt point at nothing.
        if (!record.image) {
            continue;
        }
        std::string name = scalar_form(member(record.binding, "name"));
        // Each entry is a pair of label and file path; a binding without a name at position 2
        // becomes 图2｜参考图.
        images.push_back(
            Json::array({"图" + std::to_string(record.position) + "｜" + (name.empty() ? "参考图" : name),
                         record.image->string()}));
    }
    // The payload is a self-contained value, so the page may move to another shot while the worker
    // uses it.
    return Json{{"project_id", ctx_.project_id},
                {"project_name", text::trim(ctx_.name)},
                {"episode_index", shown_episode_index()},
                {"unit_index", index},
                {"duration_seconds", duration},
                {"title", title},
                {"prompt", prompt},
                {"images", std::move(images)}};
}

void StoryboardCanvasPanel::push_units() {
    const std::optional<Json>& current_episode = shown_.episode();
    const std::optional<Json>& current_unit = shown_.unit();
    // Tests the state itself instead of relying on the button being disabled. A second run started
    // here would overwrite worker_ and payload_ of the first.
    if (shown_.page_busy() || shown_.generating() || worker_ != nullptr || !current_unit ||
        !current_episode) {
        return;
    }
    // Ticked shots take precedence; the shown shot is then included only if it is ticked as well.
    std::vector<Json> units = checked_units();
    if (units.empty()) {
        units.push_back(*current_unit);
    }
    // Ticks on units 5, 2 and 9 are sent as 2, 5, 9. The problem list and the search for a
    // remembered board below follow the same order.
    std::stable_sort(units.begin(), units.end(), [](const Json& a, const Json& b) {
        return whole(member(a, "unit_index")) < whole(member(b, "unit_index"));
    });

    std::vector<QString> problems;
    Json payloads = Json::array();
    // All payloads are built before the check, so that one message names the gaps of the whole
    // batch.
    for (const Json& unit : units) {
        payloads.push_back(unit_payload(unit, problems));
    }
    // All or nothing: a single shot with a gap holds back the complete ones too, and no worker has
    // been started yet.
    if (!problems.empty()) {
        QStringList lines(problems.begin(), problems.end());
        inform(QStringLiteral("所选分镜暂时不能送到画布"),
               QStringLiteral("以下内容还没有准备好：\n") + lines.join(QLatin1Char('\n')) +
                   QStringLiteral("\n\n请补齐后再批量推送，本次没有提交任何分镜。"));
        return;
    }
    // Comes after the content check, so the canvas is not asked for when the shots could not be
    // sent anyway.
    if (!ensure_reachable()) {
        return;
    }

    const long long episode_index = whole(member(*current_episode, "episode_index"));
    std::string project_name = text::trim(ctx_.name);
    if (project_name.empty()) {
        project_name = "Pelmora";
    }
    // The title also serves to find the board when no id is known, so changing this format would
    // lose the match with boards made earlier. Project A, episode 2 gives A｜第2集｜制作画布.
    const std::string title =
        text::left(project_name + "｜第" + std::to_string(episode_index) + "集｜制作画布", MAX_BOARD_TITLE);
    std::string canvas_id;
    try {
        // The board remembered for the episode wins; otherwise the shots are tried in unit order
        // and the first one with a board decides. If unit 2 has none and unit 5 has one, that of
        // unit 5 is used and the loop ends.
        canvas_id = board_id_of(InfiniteCanvasPreferenceService::episode_canvas_for(ctx_, episode_index));
        for (std::size_t i = 0; i < units.size() && canvas_id.empty(); ++i) {
            canvas_id = board_id_of(InfiniteCanvasPreferenceService::last_push_for(
                ctx_, episode_index, whole(member(units[i], "unit_index"))));
        }
    } catch (const std::exception&) {
        // Without the push memory the client finds the board by its title.
    }
    // First of the two runs. The payload already holds the complete units, because on_completed
    // builds the push_batch payload from it.
    start_worker(QStringLiteral("inspect_push"), Json{{"title", title},
                                                      {"episode_index", episode_index},
                                                      {"canvas_id", canvas_id},
                                                      {"units", payloads}});
    emit status(QStringLiteral("正在检查所选%1个分镜是否在画布中被修改……").arg(units.size()));
}

// ---- pull ----

void StoryboardCanvasPanel::pull_unit() {
    const std::optional<Json>& current_episode = shown_.episode();
    const std::optional<Json>& current_unit = shown_.unit();
    if (shown_.page_busy() || shown_.generating() || worker_ != nullptr || !current_episode ||
        !current_unit) {
        return;
    }
    const long long episode_index = whole(member(*current_episode, "episode_index"));
    const long long unit_index = whole(member(*current_unit, "unit_index"));
    Json record = Json::object();
    // An unreadable push memory is treated like a shot that was never pushed: the record stays
    // empty and the user is told to push first.
    try {
        record = InfiniteCanvasPreferenceService::last_push_for(ctx_, episode_index, unit_index);
    } catch (const std::exception&) {
        record = Json::object();
    }
    if (board_id_of(record).empty()) {
        inform(QStringLiteral("还没有可拉回的画布"),
               QStringLiteral("请先把当前单元送到智能画布，在里面生成后再拉回或下载。"));
        return;
    }
    if (!ensure_reachable()) {
        return;
    }
    fs::path root;
    // The results folder is prepared before the run, so a folder that cannot be used ends the pull
    // here and not after the results have been fetched.
    try {
        root = StorageSettingsService::ensure_directory(storage_settings_.canvas_results_root(),
                                                        StorageSettingsService::CANVAS_LABEL);
    } catch (const std::exception& error) {
        warn(QStringLiteral("画布结果无法保存"), failure_text(error));
        return;
    }
    // Each shot has its own folder under the project's, for example 第2集_第5单元 for unit 5 of episode
    // 2, and pulling that shot again names the same one.
    const fs::path save_dir =
        root / StoryboardExporter::safe_name(ctx_.name, "项目") /
        ("第" + std::to_string(episode_index) + "集_第" + std::to_string(unit_index) + "单元");
    // The URLs remembered from the push go along so that the material sent up can be told from new
    // results. A record without such a list gives an empty array.
    Json skip_urls = Json::array();
    const Json& pushed = member(record, "pushed_urls");
    if (pushed.is_array()) {
        skip_urls = pushed;
    }
    start_worker(QStringLiteral("pull"), Json{{"canvas_id", board_id_of(record)},
                                              {"save_dir", save_dir.string()},
                                              {"skip_urls", skip_urls},
                                              {"episode_index", episode_index},
                                              {"unit_index", unit_index}});
    emit status(QStringLiteral("正在从vuda拉回生成结果……"));
}

// ---- the worker ----

void StoryboardCanvasPanel::start_worker(const QString& action, const Json& payload) {
    // The worker has no parent and is deleted through its own finished signal, so it can outlast
    // this panel.
    auto* worker = new InfiniteCanvasBridgeWorker(action, base_url(), payload);
    // Set before sync_buttons and active_changed below, so that both already see the panel as
    // busy.
    worker_ = worker;
    payload_ = payload;
    // Held as QPointer, which turns null when the worker is deleted; mute and wait can therefore
    // go through old entries.
    started_.emplace_back(worker);
    PageWork::of(page_)->follow(worker);
    connect(worker, &InfiniteCanvasBridgeWorker::completed, this, &StoryboardCanvasPanel::on_completed);
    connect(worker, &InfiniteCanvasBridgeWorker::failed, this, &StoryboardCanvasPanel::on_failed);
    connect(worker, &InfiniteCanvasBridgeWorker::finished, worker, &QObject::deleteLater);
    // The false switches off four of the buttons; the settings button goes off because worker_ is
    // set by now.
    sync_buttons(false);
    emit active_changed();
    worker->start();
}

// Cuts only the connections to this panel. The workers run on and still delete themselves, but
// neither handler clears worker_ any more, so a panel muted during a run stays busy.
void StoryboardCanvasPanel::mute() {
    for (const QPointer<InfiniteCanvasBridgeWorker>& worker : started_) {
        if (worker) {
            disconnect(worker, nullptr, this, nullptr);
        }
    }
}

// The limit applies to each worker in turn, so two running workers and 500 ms can take about 1000
// ms. The loop goes on after a timeout, and workers already deleted count as ended.
bool StoryboardCanvasPanel::wait(int ms) {
    bool ended = true;
    for (const QPointer<InfiniteCanvasBridgeWorker>& started : started_) {
        if (started && !started->wait(ms)) {
            ended = false;
        }
    }
    return ended;
}

void StoryboardCanvasPanel::on_completed(const QString& action, const Json& result) {
    // Cleared first, so that sync_buttons and the listeners see the run as over. A push therefore
    // reports idle between its two runs and active again once start_worker is called below.
    worker_ = nullptr;
    sync_buttons(!shown_.generating());
    emit active_changed();
    // A copy, because start_worker puts the payload of the next run into payload_.
    const Json payload = payload_;

    if (action == QLatin1String("inspect_push")) {
        Json decisions = Json::object();
        Json tokens = Json::object();
        Json conflicts = Json::array();
        const Json& items = member(result, "items");
        if (items.is_array()) {
            for (const Json& item : items) {
                const std::string key = scalar_form(member(item, "unit_key"));
                const std::string status = scalar_form(member(item, "status"));
                // Anything but preserve starts as update, conflicts included; the user's choices
                // replace these defaults further down. With unit a on preserve, b in conflict and
                // c on another status, the start is preserve, update, update, and choosing
                // preserve for b changes b alone.
                decisions[key] = status == "preserve" ? "preserve" : "update";
                // The token stands for the state seen by the inspection. It goes back as
                // expected_tokens, so that the push can be compared with that state.
                tokens[key] = member(item, "state_token");
                if (status == "conflict") {
                    conflicts.push_back(item);
                }
            }
        }
        if (!conflicts.empty()) {
            // Cancelling ends the push here: the inspection is over and push_batch has not been
            // started.
            const std::optional<Json> chosen = run_conflict_dialog(page_, conflicts);
            if (!chosen) {
                emit status(QStringLiteral("已取消推送，画布内容没有改变。"));
                return;
            }
            if (chosen->is_object()) {
                for (const auto& [key, value] : chosen->items()) {
                    decisions[key] = value;
                }
            }
        }
        // Title, episode and units are taken over from the inspected payload, so what is pushed is
        // what was inspected, even if the page shows another shot by now.
        Json batch = payload.is_object() ? payload : Json::object();
        const std::string board = text::trim(scalar_form(member(result, "canvas_id")));
        // A board id reported by the inspection replaces the remembered one; an empty one leaves
        // the payload's id as it was.
        if (!board.empty()) {
            batch["canvas_id"] = board;
        }
        batch["decisions"] = decisions;
        batch["expected_tokens"] = tokens;
        const std::size_t count = member(batch, "units").is_array() ? member(batch, "units").size() : 0;
        start_worker(QStringLiteral("push_batch"), batch);
        emit status(QStringLiteral("正在把所选%1个分镜单元送到本集智能画布……").arg(count));
        return;
    }

    if (action == QLatin1String("push_batch")) {
        // Taken from the payload and not from the page, since the user may have moved to another
        // episode during the run.
        const long long payload_episode = whole(member(payload, "episode_index"));
        const std::string board = scalar_form(member(result, "canvas_id"));
        const std::string title = scalar_form(member(result, "title"));
        try {
            InfiniteCanvasPreferenceService::remember_episode_canvas(ctx_, payload_episode, board, title);
            const Json& unit_results = member(result, "unit_results");
            if (unit_results.is_array()) {
                for (const Json& unit : unit_results) {
                    // A preserved shot was left as it stood on the board, so the memory of its
                    // earlier push, with its URLs, must stay.
                    if (scalar_form(member(unit, "outcome")) == "preserved") {
                        continue;
                    }
                    std::vector<std::string> urls;
                    const Json& pushed = member(unit, "pushed_urls");
                    if (pushed.is_array()) {
                        for (const Json& url : pushed) {
                            if (url.is_string()) {
                                urls.push_back(url.get<std::string>());
                            }
                        }
                    }
                    InfiniteCanvasPreferenceService::remember_push(
                        ctx_, whole(member(unit, "episode_index"), payload_episode),
                        whole(member(unit, "unit_index")), board, title, urls);
                }
            }
        } catch (const std::exception& error) {
            // The board holds the push; only the memory of it could not be written.
            warn(QStringLiteral("vuda操作失败"), failure_text(error));
        }
        const QString page_url = q(text::trim(scalar_form(member(result, "page_url"))));
        if (!page_url.isEmpty()) {
            // The page is opened before the result dialog, so that the dialog can take the canvas
            // window as its parent. If opening fails, the user is warned and the result is still
            // shown.
            try {
                open_canvas_window(page_, page_url);
            } catch (const std::exception& error) {
                warn(QStringLiteral("vuda操作失败"), failure_text(error));
            }
        }
        const Json& counts = member(result, "counts");
        const bool reused = storyboard_ui::truthy(member(result, "reused"));
        emit status((reused ? QStringLiteral("已更新本集智能画布") : QStringLiteral("已创建本集智能画布")) +
                    QStringLiteral("：处理%1个分镜，自动更新%2个，保留%3个，确认覆盖%4个。")
                        .arg(whole(member(result, "unit_count")))
                        .arg(count_of(counts, "updated"))
                        .arg(count_of(counts, "preserved"))
                        .arg(count_of(counts, "overwritten")));
        QWidget* parent = page_;
        // The page carries the canvas window as a QPointer property. It is null when the window is
        // gone or was never opened, and the dialog then belongs to the page.
        const QPointer<QWidget> window = page_->property(CANVAS_DIALOG_PROPERTY).value<QPointer<QWidget>>();
        if (window) {
            parent = window.data();
        }
        run_result_dialog(parent, page_url, reused, counts.is_object() ? counts : Json::object());
        // The refresh at the top ran before this push was remembered. Without this second one, a
        // shot pushed for the first time would keep its pull button off.
        sync_buttons(!shown_.generating());
        return;
    }

    if (action == QLatin1String("pull")) {
        std::vector<fs::path> saved;
        if (result.is_array()) {
            for (const Json& path : result) {
                if (path.is_string()) {
                    saved.emplace_back(path.get<std::string>());
                }
            }
        }
        fs::path folder;
        // The folder of the first saved file comes first, then the folder the pull was asked to
        // save to, then the project root. A pull that saved nothing thus still has a folder to
        // open and reports 0 files.
        if (!saved.empty()) {
            folder = saved.front().parent_path();
        } else if (const std::string dir = scalar_form(member(payload, "save_dir")); !dir.empty()) {
            folder = dir;
        } else {
            folder = ctx_.root;
        }
        const QString folder_text = QString::fromStdString(folder.string());
        open_folder(folder_text);
        emit status(QStringLiteral("已从画布拉回%1个文件：").arg(saved.size()) + folder_text);
        inform(QStringLiteral("已从画布拉回"),
               QStringLiteral("已保存%1个生成结果到：\n").arg(saved.size()) + folder_text +
                   QStringLiteral("\n\n视频也可直接在智能画布里下载。尾帧图可拖到右侧资产上绑定。"));
    }
}

// Shared by the three actions. A push that fails in either run leaves the push memory as it was,
// because that is written only after push_batch completes. The buttons are refreshed before the
// warning is shown, so they do not wait for it to be closed.
void StoryboardCanvasPanel::on_failed(const QString& message) {
    worker_ = nullptr;
    sync_buttons(!shown_.generating());
    emit active_changed();
    emit status(QStringLiteral("vuda操作没有完成。"));
    warn(QStringLiteral("vuda操作失败"), message);
}

} // namespace zorvan
