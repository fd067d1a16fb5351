/*
 * Turns clicks on the selected shot's tools and on the confirm button into work for the page.
 * State is read through the Page callbacks at the moment of the click, and each action checks it
 * again instead of relying on a button being disabled. Regenerate and optimize fill a
 * StoryboardRunRequest for start_run, export goes to the exporter, and confirming becomes a
 * PageEdit whose outcome comes back through its shown, done and failed callbacks. Both build
 * methods must have run before the buttons are listed, enabled or disabled.
 */
#include "ui/storyboard/storyboard_unit_actions.h"

#include "core/text.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_exporter.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_page_view.h"
#include "ui/storyboard/storyboard_panel_widgets.h"
#include "ui/storyboard/storyboard_shot_list_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>

#include <utility>

namespace zorvan {

using storyboard_ui::alias_map;
using storyboard_ui::member;
using storyboard_ui::non_blank;
using storyboard_ui::q;
using storyboard_ui::remade_work_note;
using storyboard_ui::scalar_form;
using storyboard_ui::truthy;
using storyboard_ui::unit_duration;
using storyboard_ui::whole;

// The page widget is the QObject parent and so deletes this object; the exporter is only borrowed.
// No callback may be called from here: the page creates its shot router and episode chooser, which
// some of them use, after this constructor has returned.
StoryboardUnitActions::StoryboardUnitActions(ProjectContext ctx, Page page, StoryboardExporter* exporter,
                                             QWidget* page_widget)
    : QObject(page_widget), ctx_(std::move(ctx)), page_(std::move(page)), exporter_(exporter),
      page_widget_(page_widget) {}

std::vector<QPushButton*> StoryboardUnitActions::build_shot_tools(QWidget* parent) {
    regenerate_ =
        storyboard_ui::tool_button(QStringLiteral("重新生成本单元分镜词"), QString(), false, parent);
    regenerate_->setObjectName(QStringLiteral("storyboardRegenerateUnitButton"));
    optimize_ = storyboard_ui::tool_button(
        QStringLiteral("AI智能优化本单元"),
        QStringLiteral("自动修正当前单元检出的镜头、声音和资产关系问题，保持定稿剧本、时长和生成次数不变"),
        false, parent);
    optimize_->setObjectName(QStringLiteral("storyboardOptimizeUnitButton"));
    export_ = storyboard_ui::tool_button(QStringLiteral("导出所选分镜单元"),
                                         QStringLiteral("导出当前分镜提示词和对应资产图"), false, parent);
    export_->setObjectName(QStringLiteral("storyboardExportUnitButton"));
    connect(regenerate_, &QPushButton::clicked, this, [this] { regenerate_current_unit(); });
    connect(optimize_, &QPushButton::clicked, this, [this] { optimize_current_unit(); });
    connect(export_, &QPushButton::clicked, this, [this] { export_selected_unit(); });
    return {regenerate_, optimize_, export_};
}

QPushButton* StoryboardUnitActions::build_approve_button(QWidget* parent) {
    // Named by its primary look (the theme styles it by that name).
    approve_ = theme::style_primary_button(new QPushButton(QStringLiteral("确认本集并进入下一集"), parent));
    approve_->setToolTip(QStringLiteral("确认当前分镜与资产准备结果，继续制作下一集"));
    // Stays disabled until the page calls set_approvable with the checks of a shown episode.
    approve_->setEnabled(false);
    connect(approve_, &QPushButton::clicked, this, [this] { approve_and_next(); });
    return approve_;
}

std::vector<QWidget*> StoryboardUnitActions::tools() const {
    return {regenerate_, optimize_, export_, approve_};
}

// Each tool has its own condition on top of `allowed`: regenerate needs nothing more, optimize
// needs at least one advisory to work on, and export needs a non-empty segments array. The test of
// `unit` must stay ahead of the dereference, since no shot may be selected.
void StoryboardUnitActions::sync_shot_tools(bool allowed) {
    const std::optional<Json>& unit = page_.unit();
    regenerate_->setEnabled(allowed);
    optimize_->setEnabled(allowed && unit && StoryboardShotListModel::advisory_count(*unit) > 0);
    const Json& segments = member(unit, "segments");
    export_->setEnabled(allowed && segments.is_array() && !segments.empty());
}

void StoryboardUnitActions::set_approvable(bool approvable) {
    approve_->setEnabled(approvable);
}

void StoryboardUnitActions::warn(const QString& title, const QString& text) {
    prompter().message(page_widget_, Prompter::Icon::Warning, title, text);
}

// ---- the targeted runs ----

void StoryboardUnitActions::regenerate_current_unit() {
    const std::optional<Json>& unit = page_.unit();
    const std::optional<Json>& episode = page_.episode();
    if (page_.busy() || !unit || !episode) {
        return;
    }
    // Both numbers are copied before the box opens, so the request names the unit the question was
    // about.
    const long long d = unit_duration(*unit);
    const long long unit_index = whole(member(*unit, "unit_index"));
    if (!prompter().question_default_no(
            page_widget_, QStringLiteral("重新生成本单元分镜词"),
            QStringLiteral("将只重新生成当前%1秒分镜单元，并同步刷新它对应的人物、场景和道具关系。\n这是完"
                           "整重新生成，不是局部优化。%2是否继续？")
                .arg(d)
                .arg(remade_work_note(*episode, unit_index)))) {
        return;
    }
    StoryboardRunRequest request;
    // Only the unit is set: optimize_unit keeps its default, and that flag is what marks the other
    // kind of run.
    request.unit_index = static_cast<int>(unit_index);
    // This asks for a run but does not guarantee one: the page still settles unsaved prompt text,
    // may hold the request behind running edits, and returns without a run when no storyboard mode
    // is chosen.
    page_.start_run(request);
}

void StoryboardUnitActions::optimize_current_unit() {
    if (page_.busy() || !page_.unit() || !page_.episode()) {
        return;
    }
    // Comes before the advisories are read, because the count and the summary in the question are
    // taken from the annotated unit.
    page_.annotate_unit();
    const Json& unit = *page_.unit();
    const Json& episode = *page_.episode();
    const Json& advisories = member(unit, "unit_quality_advisories");
    if (!advisories.is_array() || advisories.empty()) {
        return;
    }
    const long long d = unit_duration(unit);
    // The longest duration to offer comes from the unit's rule, then from the episode, then from
    // the unit itself; zero counts as not given. With a rule of 0 and an episode value of 15, r is
    // 15. If both are 0, r equals d and no extension is offered below.
    long long r = whole(member(unit, "rule_duration_seconds"));
    if (r == 0) {
        r = whole(member(episode, "duration_seconds"));
    }
    if (r == 0) {
        r = d;
    }
    long long target = d;
    QString note;
    const Json& density = member(unit, "narrative_density_advisories");
    // Only a dense unit below the limit gets this extra question. With d = 10 and r = 15, yes
    // makes the target 15 and fills the note, while no keeps 10 and an empty note; both answers go
    // on to the confirmation.
    if (d < r && density.is_array() && !density.empty()) {
        if (prompter().question(
                page_widget_, QStringLiteral("当前时长可能不足"),
                QStringLiteral(
                    "系统检测到当前%1秒内容较密，可能无法完整演绎。\n是否按所选叙事规则上限调整为%2"
                    "秒？\n\n选择“是”：增加本单元时长，但不增加生成次数。\n选择“否”：仍在"
                    "当前时长内压缩优化。")
                    .arg(d)
                    .arg(r))) {
            target = r;
            note = QStringLiteral("，并调整为%1秒").arg(r);
        }
    }
    // The five strings go into a single arg call, which replaces all markers in one pass: a
    // percent sign with a digit inside the advisory summary is not taken for a marker.
    if (!prompter().question_default_no(
            page_widget_, QStringLiteral("AI智能优化本单元"),
            QStringLiteral("系统已检出%1项可优化问题：\n\n%2\n\n将定向修正当前%3秒单元的镜头、声音和资产关"
                           "系%4。\n保留第5步定稿剧本、核心事件和生成次数不变。\n%5是否继续？")
                .arg(QString::number(advisories.size()), StoryboardShotListModel::advisory_summary(unit),
                     QString::number(d), note,
                     remade_work_note(episode, whole(member(unit, "unit_index")))))) {
        return;
    }
    StoryboardRunRequest request;
    request.unit_index = static_cast<int>(whole(member(unit, "unit_index")));
    request.optimize_unit = true;
    // Sent even when the duration stays as it is; the target then equals the unit's current
    // duration.
    request.optimize_duration_seconds = static_cast<int>(target);
    page_.start_run(request);
}

// ---- export and copy ----

void StoryboardUnitActions::export_selected_unit() {
    // Tests for a run, not for busy, so an edit in progress does not block the export.
    if (!page_.running() && page_.unit()) {
        exporter_->export_unit(*page_.unit());
    }
}

void StoryboardUnitActions::copy_video_prompt() {
    const std::optional<Json>& unit = page_.unit();
    const Json aliases = alias_map(unit.value_or(Json()));
    // Takes the editor's text as it stands, typed changes included, and cleans it with the unit's
    // aliases. Without a unit the alias map is built from a null value. If nothing but whitespace
    // is left, the clipboard keeps its content.
    const std::string text = text::trim(
        StoryboardAssetService::sanitize_display_text(Json(page_.prompt_text().toStdString()), aliases));
    if (text.empty()) {
        return;
    }
    QGuiApplication::clipboard()->setText(q(text));
    // Decides only the wording of the status line; the text has been copied by now. No unit counts
    // as not bound.
    const bool bound = unit && truthy(member(member(*unit, "checks"), "assets_bound"));
    emit status(bound ? QStringLiteral("已复制当前镜头的完整视频提示词。")
                      : QStringLiteral("已复制完整分镜提示词；生成视频前请按右侧提示补齐参考图。"));
}

// ---- confirming the episode ----

void StoryboardUnitActions::approve_and_next() {
    // The approval shows the next episode: typed prompt text is saved or dropped first.
    if (!page_.episode() || page_.running() || !page_.confirm_unsaved_prompt()) {
        return;
    }
    // Copied now, because showing the new view replaces the episode this is read from.
    const int episode_index = static_cast<int>(whole(member(*page_.episode(), "episode_index")));
    const std::optional<int> next_episode = page_.next_episode();
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在确认本集……");
    // Captures copies and works on the engine it is handed, so it touches neither the page nor
    // this object.
    edit.call = [ctx = ctx_, episode_index](StoryboardEngine& engine) {
        return engine.approve_episode(ctx, episode_index);
    };
    // After the chooser's last row the page opens the first episode still to be confirmed, if any.
    edit.reads_view = true;
    edit.view_episode = next_episode;
    edit.keeps_dossier = true;
    // The view is shown before any status is emitted: showing another episode writes that
    // episode's own status to the same line and would overwrite the message.
    edit.shown = [this, episode_index, next_episode](const StoryboardPageView& view) {
        page_.show_view(view);
        long long remaining = 0;
        // Counts in the view read after the approval. If the last of three episodes is confirmed
        // while the second is still open, remaining is 1 and the message names the episode the
        // view opened.
        for (const Json& summary : view.summaries) {
            if (scalar_form(member(summary, "status")) != "APPROVED") {
                ++remaining;
            }
        }
        // A following row decides first, so this message appears even if earlier episodes are
        // still unconfirmed.
        if (next_episode) {
            emit status(QStringLiteral("本集已确认，已进入下一集。"));
        } else if (remaining == 0) {
            emit status(QStringLiteral("全部分集已确认，第7步制作完成。"));
        } else {
            emit status(QStringLiteral("第%1集已确认；还有%2集待确认，已为你打开第%3集。")
                            .arg(episode_index)
                            .arg(remaining)
                            .arg(view.episode_index.value_or(episode_index)));
        }
    };
    // The page passes this on to its dossier-changed callback.
    edit.done = [this](const Json&) { emit episode_approved(); };
    edit.failed = [this](const QString& message) { warn(QStringLiteral("本集无法确认"), message); };
    page_.queue_edit(std::move(edit));
}

} // namespace zorvan
