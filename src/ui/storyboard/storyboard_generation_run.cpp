// Generation runs of the step-7 page: the start checks, the worker, the live preview of delivered units,
// completion and failure, the running state and the step-navigation lock.
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/storyboard/reference_drop_zone.h"
#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_episode_worker.h"
#include "ui/storyboard/storyboard_media_windows.h"
#include "ui/storyboard/storyboard_mode_bar.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_prompt_editor.h"
#include "ui/storyboard/storyboard_shot_list.h"
#include "ui/storyboard/storyboard_workspace_page.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::non_blank;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::set_look;
using storyboard_ui::truthy;
using storyboard_ui::unit_duration;
using storyboard_ui::unit_list;
using storyboard_ui::whole;

namespace {

const char* const DEFAULT_RULE_PACK_ID = "doubao_storyboard_10s";

QString progress_look(const QString& chunk) {
    return QStringLiteral("QProgressBar { border: 1px solid #dfe5ee; border-radius: 5px; text-align: center;"
                          " min-height: 20px; max-height: 20px; background: #f0f2f5; }"
                          "QProgressBar::chunk { border-radius: 5px; background: %1; }")
        .arg(chunk);
}

bool contains_any(const QString& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return text.contains(QString::fromUtf8(word)); });
}

} // namespace

// ---- starting a run ----

void StoryboardWorkspacePage::generate_episode(const StoryboardRunRequest& request) {
    if (running_ || worker_ != nullptr) {
        return;
    }
    // An edit saved during the run would be replaced by the run's final save: settle it first.
    if (!_confirm_unsaved_prompt()) {
        return;
    }
    // The run reads the workspace at its start: it waits for the edits clicked before it, and for the
    // episode just chosen to be shown. A run of one unit or asset belongs to the episode shown when it
    // was asked for: once another episode is chosen it is not started.
    if (switch_reading_ && request.unit_index) {
        return;
    }
    if (edit_active() || switch_reading_) {
        edits_->hold_run(request);
        return;
    }
    const std::optional<StoryboardModeBar::Mode> mode = mode_bar_->selected_mode();
    if (!mode) {
        inform(QStringLiteral("请先选择分镜模式"),
               QStringLiteral("生成分镜前，请先在下拉框中选择一种分镜模式。选择后会固定保存到当前项目，只有你"
                              "手动切换时才会改变。"));
        return;
    }

    std::string custom_style;
    if (mode_bar_->custom_style_chosen()) {
        const std::optional<std::string> saved = mode_bar_->save_visual_style(true);
        if (!saved) {
            return;
        }
        custom_style = *saved;
    } else {
        mode_bar_->save_visual_style(false);
    }

    std::optional<TextApiRoute> route;
    try {
        route = preferred_route(*credential_service_, "storyboard_generation",
                                route_preferences_->get_provider());
    } catch (const std::exception& error) {
        warn(QStringLiteral("智能引擎服务尚未配置"), failure_text(error));
        return;
    }
    if (!route) {
        inform(QStringLiteral("智能引擎服务尚未配置"),
               QStringLiteral("当前固定线路尚未配置API密钥。请点击窗口顶部的“AI线路设置”后再生成分镜；线路失"
                              "败时不会自动切换。"));
        return;
    }
    const std::optional<int> episode_index = chosen_episode_index();
    if (!episode_index) {
        return;
    }

    int duration = mode->duration_seconds;
    std::string rule_pack = mode->rule_pack_id.empty() ? DEFAULT_RULE_PACK_ID : mode->rule_pack_id;
    std::string variant = mode->prompt_variant;

    const Json episode = current_episode_.value_or(Json::object());
    const Json& units = unit_list(episode);
    std::string episode_pack = scalar_form(member(episode, "rule_pack_id"));
    if (episode_pack.empty()) {
        episode_pack = DEFAULT_RULE_PACK_ID;
    }
    const long long episode_duration = whole(member(episode, "duration_seconds"));
    std::string episode_variant = scalar_form(member(episode, "prompt_variant"));
    if (episode_variant.empty() && units.is_array() && !units.empty()) {
        episode_variant = scalar_form(member(units.front(), "prompt_variant"));
    }

    if (request.unit_index) {
        rule_pack = episode_pack;
        variant = episode_variant;
        if (episode_duration != 0 && !request.optimize_duration_seconds) {
            duration = static_cast<int>(episode_duration);
        }
    } else if (units.is_array() && !units.empty() &&
               (rule_pack != episode_pack || duration != episode_duration || variant != episode_variant)) {
        // A remake in another mode replaces every unit of the episode with what they hold of the user's.
        QString text = QStringLiteral("切换模式会重新生成本集全部分镜和关联资产。");
        const QString replaced = storyboard_ui::remade_work_note(episode, std::nullopt);
        if (!replaced.isEmpty()) {
            text += QStringLiteral("\n本集已完成的%1个分镜单元会被替换，").arg(units.size()) + replaced +
                    QStringLiteral("新分镜保存之前，原有分镜保持不变。\n");
        }
        if (!prompter().question_default_no(this, QStringLiteral("切换分镜模式"),
                                            text + QStringLiteral("是否继续？"))) {
            mode_bar_->restore_mode();
            return;
        }
    } else if (units.is_array() && !units.empty() && !request.force_rebuild_visual_dossier) {
        // Another style remakes every finished unit of the episode in the same mode: the prompt edits
        // saved on them go too, so the user is asked first (a rebuilt dossier asks its own question).
        const std::string signature = VisualStylePreferenceService::signature(
            custom_style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM,
            custom_style);
        const std::string stored = scalar_form(member(episode, "visual_style_signature"));
        const bool remade =
            custom_style.empty() ? !stored.empty() && stored != signature : stored != signature;
        if (remade) {
            const long long edits = std::count_if(units.begin(), units.end(), [](const Json& unit) {
                return non_blank(member(unit, "manual_prompt_override"));
            });
            QString text = QStringLiteral("画面风格已经改变，开始制作会重新生成本集已完成的%1个分镜单元")
                               .arg(units.size());
            if (edits > 0) {
                text += QStringLiteral("，其中%1个单元保存的分镜词修改也会被新生成的分镜词替换").arg(edits);
            }
            if (scalar_form(member(episode, "status")) == "APPROVED") {
                text += QStringLiteral("；本集已经确认，重新生成后需要再次确认本集");
            }
            text += QStringLiteral("。新分镜保存之前，原有分镜保持不变。是否继续？");
            if (!prompter().question_default_no(this, QStringLiteral("重新制作本集"), text)) {
                return;
            }
        }
    }

    active_task_route_ = StoryboardEpisodeWorker::route_text(route->provider, route->model);
    _set_running(true);
    live_units_.clear();
    _update_progress(2);
    QString status = QStringLiteral("正在准备本集制作资料……");
    if (request.unit_index) {
        if (request.asset_only) {
            status = QStringLiteral("正在重新生成第%1个单元的当前资产提示词……").arg(*request.unit_index);
        } else if (request.optimize_unit) {
            status = QStringLiteral("正在优化第%1个%2秒单元的分镜词及关联资产……")
                         .arg(*request.unit_index)
                         .arg(duration);
        } else {
            status = QStringLiteral("正在重新生成第%1个%2秒单元的分镜词及关联资产……")
                         .arg(*request.unit_index)
                         .arg(duration);
        }
    }
    progress_label_->setText(status);

    StoryboardEpisodeRun run;
    run.episode_index = *episode_index;
    run.duration = duration;
    run.rule_pack_id = rule_pack;
    run.provider = route->provider;
    run.model = route->model;
    run.api_key = route->api_key;
    run.force_unit_index = request.unit_index;
    run.force_asset_id = request.asset_id;
    run.force_asset_state_name = request.asset_state_name;
    run.visual_style_override = custom_style;
    run.optimize_unit = request.optimize_unit;
    run.optimize_duration_seconds = request.optimize_duration_seconds;
    run.asset_only = request.asset_only;
    run.force_rebuild_visual_dossier = request.force_rebuild_visual_dossier;
    run.prompt_variant = variant;

    auto* worker = new StoryboardEpisodeWorker(ctx_, std::move(run), engine_factory_);
    worker_ = worker;
    started_workers_.emplace_back(worker);
    PageWork::of(this)->follow(worker);
    connect(worker, &StoryboardEpisodeWorker::progress_changed, this, &StoryboardWorkspacePage::on_progress);
    connect(worker, &StoryboardEpisodeWorker::route_status, this, &StoryboardWorkspacePage::on_route_status);
    connect(worker, &StoryboardEpisodeWorker::unit_ready, this, &StoryboardWorkspacePage::on_unit_ready);
    connect(worker, &StoryboardEpisodeWorker::completed, this, &StoryboardWorkspacePage::on_completed);
    connect(worker, &StoryboardEpisodeWorker::failed, this, &StoryboardWorkspacePage::on_failed);
    connect(worker, &StoryboardEpisodeWorker::finished, worker, &QObject::deleteLater);
    _sync_navigation_lock();
    worker->start();
}

// ---- what the worker reports ----

void StoryboardWorkspacePage::on_progress(int percent, const QString& text) {
    _update_progress(percent);
    progress_label_->setText(text);
}

void StoryboardWorkspacePage::on_route_status(const QString& text) {
    progress_label_->setText(text);
}

void StoryboardWorkspacePage::on_unit_ready(const Json& unit) {
    if (!unit.is_object()) {
        return;
    }
    const long long index = whole(member(unit, "unit_index"));
    live_units_.erase(
        std::remove_if(live_units_.begin(), live_units_.end(),
                       [&](const Json& held) { return whole(member(held, "unit_index")) == index; }),
        live_units_.end());
    Json shown = unit;
    storyboard_ui::annotate_for_display(*engine_, shown);
    live_units_.push_back(std::move(shown));

    if (!current_episode_) {
        current_episode_ =
            Json{{"episode_index", chosen_episode_index().value_or(0)}, {"units", Json::array()}};
    }
    std::map<long long, Json> merged;
    const Json& stored = unit_list(*current_episode_);
    if (stored.is_array()) {
        for (const Json& held : stored) {
            merged.emplace(whole(member(held, "unit_index")), held);
        }
    }
    for (const Json& live : live_units_) {
        merged[whole(member(live, "unit_index"))] = live;
    }
    Json units = Json::array();
    for (auto& [key, value] : merged) {
        units.push_back(std::move(value));
    }
    (*current_episode_)["units"] = std::move(units);

    _fill_shots();
    _refresh_selected_shot_after_reload();
    const Json& raw_index = member(unit, "unit_index");
    const QString index_text = raw_index.is_null() ? QStringLiteral("?") : q(scalar_form(raw_index));
    progress_label_->setText(QStringLiteral("已收到第%1个完整%2秒分镜单元，正在继续生成；当前仅供预览。")
                                 .arg(index_text)
                                 .arg(unit_duration(unit)));
}

void StoryboardWorkspacePage::on_completed(const Json& result) {
    worker_ = nullptr;
    active_task_route_.clear();
    // Binds that arrived during the run are stored now, on top of what the run saved; the page stays
    // locked until they have been.
    apply_deferred_binds();
    _set_running(false);

    if (result.is_object() && result.size() == 1 && result.contains("_asset_only_result")) {
        _load_episode_choices(chosen_episode_index());
        _refresh_selected_shot_after_reload();
        // Says where else the new prompt went, as its question did.
        progress_label_->setText(asset_run_done_text_.isEmpty()
                                     ? QStringLiteral("当前资产提示词已重新生成，其他分镜和资产未改变。")
                                     : asset_run_done_text_);
        asset_run_done_text_.clear();
        if (on_dossier_changed_) {
            on_dossier_changed_();
        }
        return;
    }

    const Json& assets = member(result, "asset_progress");
    const long long bound = whole(member(assets, "bound"));
    const long long required = whole(member(assets, "required"));
    const int percent = required == 0
                            ? 100
                            : static_cast<int>(std::nearbyint(65.0 + 35.0 * static_cast<double>(bound) /
                                                                         static_cast<double>(required)));
    _update_progress(percent);
    live_units_.clear();
    _load_episode_choices(static_cast<int>(whole(member(result, "episode_index"))));
    _refresh_selected_shot_after_reload();
    progress_label_->setText(
        QStringLiteral("分镜生成：已完成｜参考图准备：%1/%2 已绑定。").arg(bound).arg(required));
    if (on_dossier_changed_) {
        on_dossier_changed_();
    }
}

void StoryboardWorkspacePage::on_failed(const QString& message) {
    worker_ = nullptr;
    asset_run_done_text_.clear();
    apply_deferred_binds();
    _set_running(false);
    live_units_.clear();
    if (const std::optional<int> index = chosen_episode_index()) {
        _load_episode_choices(*index);
        _refresh_selected_shot_after_reload();
    }
    QString detail = message.trimmed();
    if (!active_task_route_.isEmpty()) {
        detail = QStringLiteral("本次任务线路：%1\n").arg(active_task_route_) + detail;
    }
    active_task_route_.clear();
    // A failed optimisation or regeneration of one unit stores nothing: the episode is not partial, so the
    // bar and the status card keep what the reload computed from it, and nothing is left to continue.
    if (message.contains(QStringLiteral("这次没有更新成功"))) {
        progress_label_->setText(
            QStringLiteral("这次没有更新该分镜单元；原来的分镜已保留，本集保持原来的状态，仍可确认本集。"));
        warn(QStringLiteral("本单元这次没有更新"),
             QStringLiteral("这次尝试没有更新该分镜单元，原来的分镜已保留。本集保持原来的状态，"
                            "没有变成未完成，仍可确认本集；需要时可稍后再试。\n\n详细原因：") +
                 detail);
        return;
    }
    // A remake that failed before replacing every unit stored nothing of itself: the episode as it was
    // is shown again, and the next click makes it again from the start.
    if (message.contains(QStringLiteral("这次新生成的单元没有替换它们"))) {
        progress_label_->setText(QStringLiteral("本集这次没有重新制作完成，原有分镜保持不变。"));
        warn(QStringLiteral("本集没有重新制作完成"),
             QStringLiteral("这次没有重新制作完成。本集原有的分镜、保存过的分镜词修改和已绑定的参考图都"
                            "保持不变；需要时可再次点击“开始制作本集”重新制作。\n\n详细原因：") +
                 detail);
        return;
    }
    _update_progress(0);
    progress_label_->setText(QStringLiteral("本次没有全部完成，已完成单元和上游档案均已保留，可继续生成。"));
    if (contains_any(detail, {"绑定", "节拍", "结构", "资产"})) {
        inform(
            QStringLiteral("已保存，可继续生成"),
            QStringLiteral("部分分镜已经保存。系统刚才尝试自动整理失败单元，但仍有一个单元需要继续生成。\n\n"
                           "请再次点击“开始制作本集”，系统会从未完成的位置继续，不会重复已保存内容。\n\n"
                           "详细原因：") +
                detail);
    } else {
        warn(QStringLiteral("本集暂未全部完成"),
             QStringLiteral("已完成的分镜不会丢失。请稍后再次点击“开始制作本集”继续。\n\n详细原因：") +
                 detail);
    }
}

void StoryboardWorkspacePage::_refresh_selected_shot_after_reload() {
    if (shot_list_->row_count() == 0) {
        current_unit_.reset();
        asset_panel_->reset();
        return;
    }
    if (shot_list_->current_row() < 0) {
        shot_list_->select_row(0, true);
    }
    show_selected_shot();
}

// ---- progress, running state and lock ----

void StoryboardWorkspacePage::_update_progress(int percent) {
    progress_->setValue(std::clamp(percent, 0, 100));
    if (percent <= 0) {
        set_look(progress_, progress_look(QStringLiteral("#98c8f5")));
    } else if (percent < 100) {
        set_look(progress_, progress_look(QStringLiteral("#1769e0")));
    }
}

void StoryboardWorkspacePage::_set_running(bool running) {
    running_ = running;
    _apply_busy_look();
}

void StoryboardWorkspacePage::_apply_busy_look() {
    const bool running = busy();
    const bool idle = !running;
    const std::initializer_list<QWidget*> run_settings{generate_button_, episode_combo_,
                                                       rebuild_dossier_button_};
    const std::vector<QWidget*> mode_controls = mode_bar_->controls();
    const std::initializer_list<QWidget*> page_tools{
        regenerate_unit_button_, optimize_unit_button_,     export_unit_button_,
        push_canvas_button_,     canvas_select_all_button_, canvas_clear_selection_button_,
        pull_canvas_button_,     canvas_settings_button_,   image_plugin_button_,
        approve_button_};
    const std::vector<QWidget*> prompt_tools = prompt_editor_->tools();
    const std::vector<QWidget*> asset_tools = asset_panel_->tools();
    if (running) {
        // A control disabled while it has the keyboard focus hands it on to the next one, often a table,
        // which then repaints all its rows while the edit runs. The focus waits instead, and comes back
        // when the page is idle again.
        QWidget* focused = QApplication::focusWidget();
        const auto among = [focused](const auto& controls) {
            return std::any_of(controls.begin(), controls.end(), [focused](QWidget* control) {
                return control == focused || control->isAncestorOf(focused); // a box's own button
            });
        };
        if (focused != nullptr && (among(run_settings) || among(mode_controls) || among(prompt_tools) ||
                                   among(page_tools) || among(asset_tools))) {
            focus_held_ = focused;
            focused->clearFocus();
        }
    }
    for (QWidget* control : run_settings) {
        control->setEnabled(idle);
    }
    mode_bar_->set_locked(running);
    if (running) {
        for (QWidget* control : page_tools) {
            control->setEnabled(false);
        }
        asset_panel_->apply_busy_look(true);
        prompt_editor_->apply_busy_look(true, running_);
    } else {
        prompt_editor_->apply_busy_look(false, running_);
        // The shot's tools come back as the selected shot allows (a stored prompt edit changes none of
        // them, so nothing else would).
        _sync_shot_buttons();
        const Json& units = unit_list(current_episode_);
        asset_panel_->set_episode_exportable(units.is_array() && !units.empty());
        canvas_settings_button_->setEnabled(true);
        asset_panel_->apply_busy_look(false);
    }
    approve_button_->setEnabled(idle && episode_approvable() && !episode_approved());
    if (idle && focus_held_) {
        _give_back_held_focus();
    }
    _sync_navigation_lock(running);
}

void StoryboardWorkspacePage::_give_back_held_focus() {
    QWidget* held = focus_held_;
    focus_held_.clear();
    // A control the user has put the focus on meanwhile keeps it.
    if (QApplication::focusWidget() != nullptr || !isVisible()) {
        return;
    }
    if (held->isEnabled() && held->isVisible()) {
        held->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Where the held control stays disabled, the focus goes on as it would have gone: to the next control
    // that takes it by Tab.
    for (QWidget* next = held->nextInFocusChain(); next != nullptr && next != held;
         next = next->nextInFocusChain()) {
        if (next->isEnabled() && next->isVisible() && (next->focusPolicy() & Qt::TabFocus) != 0 &&
            isAncestorOf(next)) {
            next->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

// ---- edits ----

void StoryboardWorkspacePage::resume_deferred_run() {
    if (edits_->has_held_run() && !running_ && !edit_active() && !switch_reading_) {
        generate_episode(*edits_->take_held_run());
    }
}

void StoryboardWorkspacePage::_sync_navigation_lock(std::optional<bool> generation_forced) {
    const bool generation = generation_forced.value_or(worker_ != nullptr) || edit_active();
    const bool images = media_->any_request_running();
    const bool canvas = canvas_job_ && canvas_job_->active && canvas_job_->active();
    const bool locked = generation || canvas || images;
    if (locked == navigation_locked_) {
        return;
    }
    navigation_locked_ = locked;
    emit navigation_lock_changed(locked);
}

} // namespace zorvan
