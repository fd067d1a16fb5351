/*
 * Links a page to the shared manager of script batches: it starts batches for one project and
 * turns the manager's signals into status text, a progress bar and button states. A start has two
 * halves, a background read of everything it depends on and a checked continuation that hands the
 * batch to the manager, which answers with started or start_failed. Signal handlers first drop
 * keys of other projects. A batch that is already running is taken over from the manager's state
 * instead of being started again. The buttons and the progress bar must be built before a start or
 * a takeover, since both write to them.
 */
#include "ui/scripts/script_batch_controller.h"

#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/project/project_service.h"
#include "ui/scripts/script_episode_table_model.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/page_support.h"

#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <exception>

namespace zorvan {

using planning_ui::q;

namespace {

// The episode of a status text's "第{n}集｜" prefix, or nothing.
std::optional<int> episode_prefix(const QString& text) {
    // Anchored at the start, so a number further inside the text does not count: \"第12集｜…\" gives
    // 12, while \"第1/5步｜…\" gives nothing. Static, so the pattern is built once.
    static const QRegularExpression prefix(QStringLiteral("^第(\\d+)集｜"));
    const auto m = prefix.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    // The pattern accepts any number of digits; one too large for an int fails here and counts as
    // no prefix.
    bool ok = false;
    const int episode = m.captured(1).toInt(&ok);
    return ok ? std::optional<int>(episode) : std::nullopt;
}

// How often a running batch's progress is shown at most.
constexpr int PROGRESS_MS = 100;

} // namespace

// The page is the QObject parent, so the controller is destroyed with it at the latest. No widgets
// are made here.
ScriptBatchController::ScriptBatchController(const ProjectContext& ctx,
                                             std::shared_ptr<EpisodeScriptService> service, QWidget* page)
    : QObject(page), ctx_(ctx), service_(std::move(service)), page_(page),
      manager_(script_generation_task_manager()) {
    setObjectName(QStringLiteral("scriptBatchController"));
    key_ = QString::fromStdString(ScriptGenerationTaskManager::project_key(ctx_));
    // A page opened in the middle of a batch follows it from the start; otherwise on_route_status
    // would drop the status lines of its episodes.
    follows_batch_ = manager_.is_active(ctx_);
    connect_manager();
}

// Connected for the controller's whole life, whether or not it started a batch itself. This is how
// a page built during a batch hears about it, and why the handlers check the key.
void ScriptBatchController::connect_manager() {
    using M = ScriptGenerationTaskManager;
    using C = ScriptBatchController;
    connect(&manager_, &M::episode_started, this, &C::on_episode_started);
    connect(&manager_, &M::route_status, this, &C::on_route_status);
    connect(&manager_, &M::context_started, this, &C::on_context_started);
    connect(&manager_, &M::context_ready, this, &C::on_context_ready);
    connect(&manager_, &M::context_failed, this, &C::on_context_failed);
    connect(&manager_, &M::episode_succeeded, this, &C::on_episode_succeeded);
    connect(&manager_, &M::episode_failed, this, &C::on_episode_failed);
    connect(&manager_, &M::progress, this, &C::on_progress);
    connect(&manager_, &M::completed, this, &C::on_completed);
    connect(&manager_, &M::started, this, &C::on_started);
    connect(&manager_, &M::start_failed, this, &C::on_start_failed);
}

void ScriptBatchController::build_pause_stop() {
    pause_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("暂停"), page_));
    pause_button_->setObjectName(QStringLiteral("scriptPauseButton"));
    stop_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("停止"), page_));
    stop_button_->setObjectName(QStringLiteral("scriptStopButton"));
    // Off until set_busy(true), which comes with a started or a taken-over batch.
    pause_button_->setEnabled(false);
    stop_button_->setEnabled(false);
    connect(pause_button_, &QPushButton::clicked, this, [this] { toggle_pause(); });
    connect(stop_button_, &QPushButton::clicked, this, [this] { stop_generation(); });
}

void ScriptBatchController::build_progress_bar() {
    progress_bar_ = theme::style_progress_bar(new QProgressBar(page_));
    progress_bar_->setObjectName(QStringLiteral("scriptBatchProgress"));
    progress_timer_ = new QTimer(this);
    // Each run shows one update: on_progress starts the timer again when the next one arrives, so
    // it does not tick while nothing happens.
    progress_timer_->setSingleShot(true);
    progress_timer_->setInterval(PROGRESS_MS);
    connect(progress_timer_, &QTimer::timeout, this, [this] { show_pending_progress(); });
    progress_bar_->setMinimumWidth(130);
    progress_bar_->setMaximumWidth(180);
}

// Asks the manager each time, so the answer does not depend on this page's busy_ flag.
bool ScriptBatchController::manager_active() const {
    return manager_.is_active(ctx_);
}

// Throws away a waiting update first. Otherwise the timer could fire later and put an older count
// over the value set here.
void ScriptBatchController::set_progress(int maximum, int value) {
    progress_timer_->stop();
    pending_progress_.reset();
    // A maximum of 0 gives the range 0 to 0, which Qt draws as a moving bar without a percentage.
    progress_bar_->setRange(0, maximum);
    progress_bar_->setValue(value);
}

// Going idle also resets the pause state and its caption for the next batch. Going busy leaves
// is_paused_ alone, because restore_shared_task sets it just before calling this.
void ScriptBatchController::set_busy(bool busy) {
    busy_ = busy;
    pause_button_->setEnabled(busy);
    stop_button_->setEnabled(busy);
    emit controls_changed();
    if (!busy) {
        is_paused_ = false;
        pause_button_->setText(QStringLiteral("暂停"));
    }
}

// ---- batch starts ------------------------------------------------------------------------------------

void ScriptBatchController::generate_all() {
    // Passes no episodes but a function that chooses them. It runs in the background read on a
    // fresh list, so it must depend on the items alone and not on the page.
    request_start(
        "generate", Json::object(), {},
        [](const std::vector<ScriptWorkspaceItem>& items) {
            std::vector<int> episodes;
            for (const auto& item : items) {
                // Takes an episode without a script, with a context that is no longer valid, or
                // marked for regeneration. One of these is enough; a script that meets none of
                // them is left as it is.
                if (!item.script || !ScriptEpisodeTableModel::item_has_valid_context(item) ||
                    ScriptEpisodeTableModel::item_needs_regeneration(item)) {
                    episodes.push_back(item.episode.episode_index);
                }
            }
            return episodes;
        },
        [this] {
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("无需生成"),
                               QStringLiteral("所有分集都已有剧本；可选择某集重新生成。"));
        });
}

// The set is moved into the choosing function because that runs after this call has returned.
void ScriptBatchController::optimize_all_advisory(const Json& guidance, std::set<int> imbalanced) {
    request_start(
        "optimize", guidance, {},
        [imbalanced = std::move(imbalanced)](const std::vector<ScriptWorkspaceItem>& items) {
            std::vector<int> episodes;
            for (const auto& item : items) {
                // All five conditions must hold, and the script is tested first because the others
                // read it. Example: a YELLOW script of episode 4 is still left out when 4 is in
                // the imbalanced set.
                if (item.script && !EpisodeScriptService::is_manual_import(&*item.script) &&
                    item.script->risk_level == "YELLOW" &&
                    !ScriptEpisodeTableModel::item_needs_regeneration(item) &&
                    imbalanced.count(item.episode.episode_index) == 0) {
                    episodes.push_back(item.episode.episode_index);
                }
            }
            return episodes;
        },
        [this] {
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("无需优化"),
                               QStringLiteral("当前没有黄色建议需要AI智能引擎处理。"));
        });
}

// Starts a batch for episodes the caller names. With no choosing function, request_start skips the
// listing and uses them as given.
void ScriptBatchController::start(const std::vector<int>& episodes, const std::string& operation,
                                  const Json& guidance) {
    // An earlier click is still waiting for its answer, so this one is ignored.
    if (starting_) {
        return;
    }
    // A project with a running batch gets that batch shown instead of a second one.
    if (manager_.is_active(ctx_)) {
        restore_shared_task();
        return;
    }
    request_start(operation, guidance, episodes, {}, {});
}

// Gathers in the background what a start depends on and reports nothing itself. The messages are
// left to continue_start, which receives the results.
void ScriptBatchController::request_start(const std::string& operation, const Json& guidance,
                                          std::vector<int> episodes, EpisodeChoice choose,
                                          std::function<void()> nothing) {
    // The click is taken: the batch buttons go quiet until the start is answered.
    starting_ = true;
    emit controls_changed();
    // The context is copied and the service is shared, so the background half needs no members of
    // the controller.
    BackgroundCall::start(
        this,
        [this, ctx = ctx_, service = service_, operation, guidance, episodes = std::move(episodes),
         choose = std::move(choose), nothing = std::move(nothing)]() -> std::function<void()> {
            auto read = std::make_shared<StartRead>();
            read->episodes = episodes;
            // Copies what it needs, as it runs after the background half has ended; read is shared
            // so that it sees the values filled in below.
            const auto answer = [this, read, operation, guidance, nothing] {
                continue_start(*read, operation, guidance, nothing);
            };
            if (choose) {
                // Tells continue_start that an empty list means there is nothing to do, and not
                // that the caller passed none.
                read->chosen = true;
                try {
                    read->episodes = choose(service->list_latest(ctx));
                } catch (const std::exception& error) {
                    read->list_failure = failure_text(error);
                }
                // The step and the route need not be read, because continue_start returns for both
                // of these cases before it looks at them.
                if (!read->list_failure.isEmpty() || read->episodes.empty()) {
                    return answer;
                }
            }
            try {
                read->resume_step = ProjectService().get_resume_step(ctx);
                // The route is looked up from step 5 on. Below that, continue_start refuses
                // because of the step before it asks for a route.
                if (read->resume_step >= 5) {
                    AiCredentialService credentials;
                    read->has_route = has_preferred_route(
                        credentials, operation == "optimize" ? "script_optimization" : "script_generation",
                        AiRoutePreferenceService().get_provider());
                }
            } catch (const std::exception& error) {
                read->failure = failure_text(error);
            }
            return answer;
        });
}

// The order of the checks decides which message the user sees when several apply. Each refusal
// calls end_start first, so the batch buttons are released before a box opens.
void ScriptBatchController::continue_start(const StartRead& read, const std::string& operation,
                                           const Json& guidance, const std::function<void()>& nothing) {
    const bool optimize = operation == "optimize";
    const QString failure_title = optimize ? QStringLiteral("无法开始优化") : QStringLiteral("无法开始生成");
    if (!read.list_failure.isEmpty()) {
        end_start();
        prompter().message(page_, Prompter::Icon::Warning, failure_title, read.list_failure);
        return;
    }
    if (read.chosen && read.episodes.empty()) {
        end_start();
        if (nothing) {
            nothing();
        }
        return;
    }
    // Asked again because another batch for the project may have begun while the background read
    // was running.
    if (manager_.is_active(ctx_)) {
        end_start();
        restore_shared_task();
        return;
    }
    if (!read.failure.isEmpty()) {
        end_start();
        prompter().message(page_, Prompter::Icon::Warning, failure_title, read.failure);
        return;
    }
    if (read.resume_step < 5) {
        end_start();
        prompter().message(
            page_, Prompter::Icon::Warning, QStringLiteral("请先确认第4步分集"),
            QStringLiteral("第4步尚未确认完成。请先完成AI智能分集，并在第4步点击“确认当前方案并进入第5步”，"
                           "再生成剧本。"));
        return;
    }
    if (!read.has_route) {
        end_start();
        // No fallback to another provider: the user tests one fixed route at a time.
        prompter().message(
            page_, Prompter::Icon::Warning, QStringLiteral("开发版需要配置一次智能引擎服务"),
            QStringLiteral("请点击窗口顶部的“软件设置”按钮，在“API设置”页选择固定线路并保存API密钥。"
                           "当前线路失败时不会自动切换，方便你分别测试阿里云百炼和快连。"));
        return;
    }
    // The batch writes new versions and keeps the editor read-only until it ends: typed text is
    // settled now, after every check that could still refuse the start.
    if (start_allowed_ && !start_allowed_()) {
        end_start();
        return;
    }

    const std::vector<int>& episodes = read.episodes;
    // Results of the last batch are cleared before the manager is called; a finished episode left
    // in the set would make on_route_status drop the new batch's lines for it.
    failures_.clear();
    emit batch_starting(episodes);
    set_progress(static_cast<int>(episodes.size()), 0);
    finished_episodes_.clear();
    batch_complete_ = false;

    script_batch::Request request;
    request.episode_indices = episodes;
    request.operation = operation;
    request.guidance = guidance;
    request.service = service_;
    // A refusal by the manager is answered by showing the batch it already has;
    // restore_shared_task changes nothing if there is no state.
    if (!manager_.start(ctx_, std::move(request))) {
        end_start();
        restore_shared_task();
        return;
    }
    // The task row is recorded, then the batch starts: on_started or on_start_failed.
    follows_batch_ = true;
    // Later handlers choose their wording from this, as the signals do not carry the operation.
    active_operation_ = operation;
    // Taken before the manager's status replaces it, so that on_start_failed can put the old text
    // back.
    status_before_start_ = read_status_ ? read_status_() : QString();
    if (const auto state = manager_.state(ctx_)) {
        set_status(q(state->status));
    }
    // starting_ is still true at this point; on_started or on_start_failed clears it.
    emit controls_changed();
}

// For starts refused before the manager took them. The flag changes before the signal, so
// listeners see the new state.
void ScriptBatchController::end_start() {
    starting_ = false;
    emit controls_changed();
}

void ScriptBatchController::on_started(const QString& key) {
    // Only the page that asked for the start goes busy here.
    if (!is_mine(key) || !starting_) {
        return;
    }
    starting_ = false;
    set_busy(true);
}

void ScriptBatchController::on_start_failed(const QString& key, const QString& message) {
    if (!is_mine(key)) {
        return;
    }
    // The batch never started.
    follows_batch_ = false;
    if (!starting_) {
        // A page that only showed the start (built meanwhile) goes idle.
        set_busy(false);
        return;
    }
    starting_ = false;
    // The old status is back and the buttons are idle before the box opens, so the page behind it
    // already looks right.
    set_status(status_before_start_);
    set_busy(false);
    prompter().message(page_, Prompter::Icon::Warning,
                       active_operation_ == "optimize" ? QStringLiteral("无法开始优化")
                                                       : QStringLiteral("无法开始生成"),
                       message);
    // Reset after the title above has used it.
    active_operation_ = "generate";
}

// Rebuilds this page's view from the manager's record, for a batch started elsewhere or before the
// page existed. Without a record nothing changes.
void ScriptBatchController::restore_shared_task() {
    const auto state = manager_.state(ctx_);
    if (!state) {
        return;
    }
    follows_batch_ = true;
    // A record without an operation is treated as a generation.
    active_operation_ = state->operation.empty() ? "generate" : state->operation;
    is_paused_ = state->paused;
    failures_ = state->failures;
    context_failure_message_ = state->context_failure;
    finished_episodes_ = state->finished_indices;
    batch_complete_ = false;
    emit failures_restored(failures_);
    // A total of 0 is raised to 1, since a maximum of 0 would turn the bar into the moving one.
    set_progress(std::max(1, state->total), state->finished);
    set_status(state->status.empty() ? QStringLiteral("正在后台处理剧本……") : q(state->status));
    set_busy(true);
    // set_busy does not touch the caption when going busy, so a paused batch needs it set here.
    if (is_paused_) {
        pause_button_->setText(QStringLiteral("继续"));
    }
}

// ---- pause and stop ------------------------------------------------------------------------------------

void ScriptBatchController::toggle_pause() {
    // A click can arrive when the batch has just ended; it then does nothing.
    if (!manager_.is_active(ctx_)) {
        return;
    }
    if (is_paused_) {
        manager_.resume(ctx_);
        pause_button_->setText(QStringLiteral("暂停"));
        is_paused_ = false;
    } else {
        manager_.pause(ctx_);
        pause_button_->setText(QStringLiteral("继续"));
        set_status(QStringLiteral("已暂停；当前请求完成后会等待。"));
        is_paused_ = true;
    }
}

void ScriptBatchController::stop_generation() {
    if (!manager_.is_active(ctx_)) {
        return;
    }
    // Only asks the manager to stop. The buttons change when on_completed arrives, so the batch
    // still counts as running until then.
    manager_.cancel(ctx_);
    set_status(QStringLiteral("正在安全停止，已完成的剧本会保留……"));
}

// ---- relayed signals -------------------------------------------------------------------------------------

void ScriptBatchController::on_episode_started(const QString& key, int episode) {
    if (!is_mine(key)) {
        return;
    }
    set_status(active_operation_ == "optimize"
                   ? QStringLiteral("正在按建议优化第%1集并重新自检……").arg(episode)
                   : QStringLiteral("正在生成第%1集完整剧本并自检……").arg(episode));
}

void ScriptBatchController::on_route_status(const QString& key, const QString& text) {
    // After the last episode a late status line would cover the final result, so it is dropped.
    if (!is_mine(key) || batch_complete_) {
        return;
    }
    const auto episode = episode_prefix(text);
    // Example: \"第3集｜…\" is ignored once episode 3 is in finished_episodes_, and any line with an
    // episode prefix is ignored while no batch is followed. Lines without a prefix pass.
    if (episode && (finished_episodes_.count(*episode) || !follows_batch_)) {
        return;
    }
    set_status(text);
    if (!episode) {
        // Only the story-context steps without an episode prefix move the bar.
        static const QRegularExpression step(QStringLiteral("第([1-5])/5步"));
        // \"第3/5步\" sets the bar to 3 of 5; a text without such a step leaves it alone.
        const auto m = step.match(text);
        if (m.hasMatch()) {
            set_progress(5, m.captured(1).toInt());
        }
    }
}

void ScriptBatchController::on_context_started(const QString& key) {
    if (!is_mine(key)) {
        return;
    }
    // An earlier failure must not survive a new attempt, because on_completed reports a stored one
    // before anything else.
    context_failure_message_.clear();
    set_progress(5, 1);
    set_status(QStringLiteral("第1/5步｜正在读取原著基础档案……"));
}

void ScriptBatchController::on_context_ready(const QString& key, int version) {
    if (!is_mine(key)) {
        return;
    }
    emit context_changed(version);
    const auto state = manager_.state(ctx_);
    // Changes the bar from the five context steps to episodes: a followed batch of 20 gives 0 of
    // 20. Without one the maximum is 0 and the bar just moves.
    set_progress(follows_batch_ && state ? static_cast<int>(state->episode_indices.size()) : 0, 0);
    set_status(QStringLiteral("原著轻量事实索引已保存，正在准备生成第1集……"));
    emit dossier_changed();
}

void ScriptBatchController::on_context_failed(const QString& key, const QString& message) {
    if (!is_mine(key)) {
        return;
    }
    // Kept for on_completed, which uses it as the reason for the whole batch. Listeners get an
    // empty version, meaning no context.
    context_failure_message_ = message.toStdString();
    set_status(message);
    emit context_changed(std::nullopt);
}

void ScriptBatchController::on_episode_succeeded(const QString& key, int episode) {
    if (!is_mine(key)) {
        return;
    }
    // From now on status lines that still arrive for this episode are dropped.
    finished_episodes_.insert(episode);
    emit episode_succeeded(episode);
}

void ScriptBatchController::on_episode_failed(const QString& key, int episode, const QString& message) {
    if (!is_mine(key)) {
        return;
    }
    finished_episodes_.insert(episode);
    // Kept in order of arrival; on_completed lists the first five.
    failures_.emplace_back(episode, message.toStdString());
    emit episode_failed(episode, message);
}

// Keeps just the newest count and leaves drawing it to the timer, so quick signals do not redraw
// the page each time.
void ScriptBatchController::on_progress(const QString& key, int finished, int total, int episode,
                                        int succeeded, int failed, int eta) {
    if (!is_mine(key)) {
        return;
    }
    finished_episodes_.insert(episode);
    // Set at once and not with the delayed display, so that late status lines are already refused.
    // The test for total keeps 0 of 0 from counting as complete.
    if (total > 0 && finished >= total) {
        batch_complete_ = true;
    }
    pending_progress_ = std::make_pair(
        finished,
        QStringLiteral("已处理 %1/%2 集｜成功 %3｜失败 %4｜预计还需 %5｜已完成剧本可在左侧点击实时查看")
            .arg(finished)
            .arg(total)
            .arg(succeeded)
            .arg(failed)
            .arg(q(ScriptGenerationTaskManager::eta_text(eta))));
    // A running timer is not restarted, or a steady stream of signals could put off the display
    // again and again. With signals at 0, 30 and 60 ms it fires at about 100 ms and shows the
    // third.
    if (!progress_timer_->isActive()) {
        progress_timer_->start();
    }
}

// Called by the timer and by on_completed. Stopping the timer and clearing the value keeps one
// update from being shown twice.
void ScriptBatchController::show_pending_progress() {
    progress_timer_->stop();
    if (pending_progress_) {
        progress_bar_->setValue(pending_progress_->first);
        set_status(pending_progress_->second);
        pending_progress_.reset();
    }
}

void ScriptBatchController::on_completed(const QString& key, int succeeded, int failed, bool cancelled) {
    if (!is_mine(key)) {
        return;
    }
    batch_complete_ = true;
    follows_batch_ = false;
    // Shows a waiting count now; left to the timer, it would replace the closing status about 100
    // ms later.
    show_pending_progress();
    set_busy(false);
    emit completed();

    const bool optimize = active_operation_ == "optimize";
    QString title;
    QString text;
    // The first case that fits wins: a context failure explains the outcome better than the
    // cancelled flag or the failure count that may come with it.
    if (!context_failure_message_.empty()) {
        title = QStringLiteral("原著基础档案未完成");
        text = q(context_failure_message_) +
               QStringLiteral("\n\n已成功分析的原文分段均已保存，再次生成时只重试未完成部分。");
    } else if (cancelled) {
        title = QStringLiteral("已安全停止");
        text = QStringLiteral("已经完成的结果已保存，其余剧本没有变化。");
    } else if (failed > 0) {
        title = optimize ? QStringLiteral("部分剧本未优化") : QStringLiteral("部分剧本未完成");
        QStringList lines;
        // Keeps the box short: of eight failures five are listed, while the sentence below still
        // gives the full count.
        for (std::size_t i = 0; i < failures_.size() && i < 5; ++i) {
            // The message is filled in last, so a percent sign in it is not taken for a
            // placeholder.
            lines << QStringLiteral("第%1集：%2").arg(failures_[i].first).arg(q(failures_[i].second));
        }
        text = QStringLiteral("成功%1集，失败%2集。旧版本均已保留。\n\n").arg(succeeded).arg(failed) +
               lines.join(QLatin1Char('\n'));
    } else if (optimize) {
        title = QStringLiteral("AI智能引擎优化完成");
        text = QStringLiteral("已按具体建议优化%1集，并生成更好的新版本和重新自检结果。").arg(succeeded);
    } else {
        title = QStringLiteral("剧本生成完成");
        text = QStringLiteral("已生成%1集完整剧本，并完成自动深度自检。").arg(succeeded);
    }
    // Back to the default only after the title and text have been chosen.
    active_operation_ = "generate";
    context_failure_message_.clear();
    // The status line takes the text up to its first line break, so the list of failures appears
    // in the box alone.
    set_status(text.section(QLatin1Char('\n'), 0, 0));
    // A hidden page keeps the result in its status line and opens no box over whatever the user is
    // doing.
    if (page_->isVisible()) {
        prompter().message(page_, Prompter::Icon::Information, title, text);
    }
}

} // namespace zorvan
