/*
 * Shows one episode's script for reading and editing, with its review and source basis beside it,
 * and keeps typed text from being overwritten by a version that arrives meanwhile. The editor's
 * text belongs to held_; when a different version comes in over unsaved typing, it waits in newer_
 * behind a notice until the user keeps the typed text or takes the new one. Both ways of saving go
 * through store(), which makes the written version the held one. Changes of newer_ and of the lock
 * state end in apply_controls(), which derives the buttons from them.
 */
#include "ui/scripts/script_editor_panel.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/planning/requirement_service.h"
#include "ui/scripts/script_labels.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/shell/unsaved_text_notice.h"
#include "ui/shell/widgets/page_support.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace zorvan {

using planning_ui::EN_DASH;
using planning_ui::q;
using planning_ui::set_look;

namespace {

const QString EDITOR_READ_ONLY_LOOK =
    QStringLiteral("QPlainTextEdit { background: #f2f4f7; color: #475467; }");

// A risk code without a label is shown as it is, so an unknown level stays visible.
QString risk_label(const std::string& risk) {
    const auto found = script_risk_labels().find(risk);
    return found != script_risk_labels().end() ? found->second : q(risk);
}

} // namespace

const QString ScriptEditorPanel::BATCH_LOCK_TEXT =
    QStringLiteral("只读：本批次剧本仍在生成，全部完成后才能修改、确认或重新生成。");
const QString ScriptEditorPanel::REDO_LOCK_TEXT =
    QStringLiteral("只读：本集已标记重做（分集规划已经更新），请先重新生成本集，再进行人工修改或确认。");

ScriptEditorPanel::ScriptEditorPanel(const ProjectContext& ctx, std::shared_ptr<EpisodeScriptService> service,
                                     QWidget* parent)
    : QWidget(parent), ctx_(ctx), service_(std::move(service)) {
    build_layout();
}

// Widgets are made in the order they are laid out, which is also the order Tab walks them as long
// as no other order is set.
void ScriptEditorPanel::build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    notice_ = new UnsavedTextNotice(this);
    layout->addWidget(notice_);

    lock_line_ = new QLabel(BATCH_LOCK_TEXT, this);
    lock_line_->setObjectName(QStringLiteral("scriptEditorLockLine"));
    lock_line_->setTextFormat(Qt::PlainText);
    lock_line_->setWordWrap(true);
    lock_line_->setStyleSheet(QStringLiteral("color: #475467;"));
    lock_line_->hide();
    layout->addWidget(lock_line_);

    detail_tabs_ = new QTabWidget(this);
    detail_tabs_->setObjectName(QStringLiteral("scriptDetailTabs"));
    script_editor_ = new QPlainTextEdit(detail_tabs_);
    script_editor_->setObjectName(QStringLiteral("scriptEditor"));
    script_editor_->setPlaceholderText(QStringLiteral("生成后，这里会显示可直接阅读和修改的完整分集剧本。"));
    review_view_ = new QPlainTextEdit(detail_tabs_);
    review_view_->setObjectName(QStringLiteral("scriptReview"));
    review_view_->setReadOnly(true);
    basis_view_ = new QPlainTextEdit(detail_tabs_);
    basis_view_->setObjectName(QStringLiteral("scriptBasis"));
    basis_view_->setReadOnly(true);
    detail_tabs_->addTab(script_editor_, QStringLiteral("完整剧本"));
    // This tab has to stay at index 1: clear() and fill_review() rename it by that number.
    detail_tabs_->addTab(review_view_, QStringLiteral("剧情审核"));
    detail_tabs_->addTab(basis_view_, QStringLiteral("专业依据"));
    layout->addWidget(detail_tabs_, 1);

    auto* review_row = new QHBoxLayout();
    review_row->setSpacing(8);
    save_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("保存我的修改"), this));
    approve_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("通过并看下一集"), this));
    redo_button_ = theme::style_secondary_button(new QPushButton(QStringLiteral("标记本集重做"), this));
    review_row->addWidget(save_button_);
    review_row->addWidget(approve_button_);
    review_row->addWidget(redo_button_);
    review_row->addStretch(1);
    layout->addLayout(review_row);

    connect(save_button_, &QPushButton::clicked, this, &ScriptEditorPanel::save_clicked);
    connect(approve_button_, &QPushButton::clicked, this, &ScriptEditorPanel::approve_clicked);
    connect(redo_button_, &QPushButton::clicked, this, &ScriptEditorPanel::redo_clicked);
    // The result can be dropped: when keeping fails, newer_ is still set and the notice stays up
    // for another try.
    connect(notice_->keep_button(), &QPushButton::clicked, this, [this] { keep_typed_text(); });
    connect(notice_->take_button(), &QPushButton::clicked, this, [this] { take_newer_version(); });
    // setPlainText() emits textChanged too. putting_text_ marks such changes, so that text put in
    // by the panel is not mistaken for the user typing back to the held version.
    connect(script_editor_, &QPlainTextEdit::textChanged, this, [this] {
        // Typing back to the text of the held version leaves nothing to choose about.
        if (newer_ && !putting_text_ && !has_unsaved_edit()) {
            take_newer_version();
        }
    });
}

// ---- what the editor holds -----------------------------------------------------------------------

bool ScriptEditorPanel::has_unsaved_edit() const {
    // Compares with clean_text, which is read back from the editor, and not with the stored text:
    // the editor turns "\r\n" into "\n", so a raw comparison could report an edit nobody typed.
    // With nothing held there is nothing unsaved.
    return held_.has_value() && script_editor_->toPlainText() != held_->clean_text;
}

std::optional<int> ScriptEditorPanel::held_episode() const {
    return held_ ? std::optional<int>(held_->episode) : std::nullopt;
}

// textChanged is delivered inside setPlainText(), so the flag has to be up before the call and
// down after it. The call also clears the undo history: undo cannot bring back the text of the
// version shown before.
void ScriptEditorPanel::put_text(const QString& text) {
    putting_text_ = true;
    script_editor_->setPlainText(text);
    putting_text_ = false;
}

// The item must have a script. Whatever was typed is replaced without asking, so callers decide
// beforehand whether it may go.
void ScriptEditorPanel::hold(const ScriptWorkspaceItem& item) {
    const db::EpisodeScriptRevision& script = *item.script;
    put_text(q(script.full_script_text));
    // Built after put_text(), since the last member is the text as the editor now gives it back.
    held_ = ScriptEditorVersion{
        item.episode.episode_index, item.episode.id,         script.id,
        script.version_no,          script.full_script_text, script_editor_->toPlainText()};
    hide_notice();
}

// Needs held_ to be set. The editor's text is left alone; a further version arriving later simply
// replaces the one waiting.
void ScriptEditorPanel::note_newer(const db::EpisodeScriptRevision& newest) {
    // The clean text is provisional here, because this version has not been through the editor;
    // take_newer_version() reads the final one back.
    newer_ = ScriptEditorVersion{held_->episode,    held_->episode_plan_id,  newest.id,
                                 newest.version_no, newest.full_script_text, q(newest.full_script_text)};
    // An equal number means the held version itself was rewritten: with V3 held, another V3 gives
    // the first wording and V4 the second.
    const QString arrived =
        newest.version_no == held_->version_no
            ? QStringLiteral("第%1集的V%2刚被改写。").arg(held_->episode).arg(newest.version_no)
            : QStringLiteral("第%1集刚有了新版本V%2。").arg(held_->episode).arg(newest.version_no);
    // These arg() calls bind to this literal alone, before the concatenation: its %1 is the held
    // version number, while %1 in `arrived` was the episode.
    notice_->show_text(arrived + QStringLiteral("编辑框里仍是你在V%1上未保存的修改，还没有写入任何版本。"
                                                "可以保留你的修改（存为V%2之后的人工修改新版本，V%2保留在"
                                                "历史中），或采用新版本（放弃你的修改）。")
                                     .arg(held_->version_no)
                                     .arg(newest.version_no));
    detail_tabs_->setCurrentWidget(script_editor_);
    apply_controls();
}

// newer_ must be reset before apply_controls(), which keeps the review buttons off as long as a
// version is waiting.
void ScriptEditorPanel::hide_notice() {
    newer_.reset();
    notice_->hide();
    apply_controls();
}

// The item must have a script. Typing is protected only for the episode already held: showing a
// different episode goes through hold() and replaces the text, so a caller that wants it kept
// calls settle() first.
void ScriptEditorPanel::show_script(const ScriptWorkspaceItem& item, const ScriptItemFlags& flags) {
    const db::EpisodeScriptRevision& script = *item.script;
    const bool typing = held_ && held_->episode == item.episode.episode_index && has_unsaved_edit();
    if (!typing) {
        hold(item);
    } else if (script.id != held_->revision_id || script.full_script_text != held_->stored_text) {
        // Both the revision id and the stored text are compared, because a revision can be
        // rewritten under the same id. If V3 keeps its id but its text changes, the user still
        // gets the notice.
        note_newer(script);
    } else if (newer_) {
        // The version the text was typed on is the newest again (a newer one went away).
        hide_notice();
    }
    // The review describes the newest item even when the editor still holds typing based on an
    // older version.
    fill_review(item, flags);
    if (newer_) {
        detail_tabs_->setCurrentWidget(script_editor_);
    } else if (!typing) {
        // Reached only when the text was just put in afresh; during typing with no version waiting
        // the current tab is left alone. A red or yellow script opens on its review, except an
        // imported one, which opens on its text.
        const bool imported = EpisodeScriptService::is_manual_import(&script);
        if (!imported && (script.risk_level == "RED" || script.risk_level == "YELLOW")) {
            detail_tabs_->setCurrentWidget(review_view_);
        } else {
            detail_tabs_->setCurrentWidget(script_editor_);
        }
    }
}

// Drops whatever the editor held, typed text included. An empty `failure` means there is no error
// to report, and the panes stay blank.
void ScriptEditorPanel::show_missing(const QString& failure) {
    clear();
    if (!failure.isEmpty()) {
        review_view_->setPlainText(QStringLiteral("本集尚未生成成功。\n\n失败原因：\n") + failure +
                                   QStringLiteral("\n\n请点击“重新生成本集”；已经完成的其他集不会丢失。"));
        detail_tabs_->setCurrentWidget(review_view_);
    }
}

// held_ goes first, so the emptied editor does not count as an unsaved edit. Whether a script
// exists is not changed here; that comes from set_state().
void ScriptEditorPanel::clear() {
    held_.reset();
    put_text(QString());
    review_view_->clear();
    basis_view_->clear();
    detail_tabs_->setTabText(1, QStringLiteral("剧情审核"));
    hide_notice();
}

void ScriptEditorPanel::show_review_tab() {
    detail_tabs_->setCurrentWidget(review_view_);
}

// ---- saving and the notice -----------------------------------------------------------------------

bool ScriptEditorPanel::store(const ScriptEditorVersion& version, const QString& text, bool as_new_version) {
    // `version` is the revision the write is based on. held_ is replaced only after the service
    // has returned, so a failed write leaves the typed text in the editor and still unsaved.
    db::EpisodeScriptRevision stored;
    try {
        stored = as_new_version ? service_->save_manual_version(ctx_, version.revision_id, text.toStdString())
                                : service_->save_manual_text(ctx_, version.revision_id, text.toStdString());
    } catch (const NewerScriptVersionError& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("无法保存"), failure_text(error));
        // The page has not shown the newer version yet: the notice offers it now.
        std::optional<db::EpisodeScriptRevision> newest;
        // This read can fail as well. The notice is then left out, but the signal below is sent
        // all the same.
        try {
            newest = service_->get_latest(ctx_, version.episode_plan_id);
        } catch (const std::exception&) {
            newest.reset();
        }
        // note_newer() words its text from held_, so it cannot be called without one.
        if (newest && held_) {
            note_newer(*newest);
        }
        emit newer_version_found(version.episode);
        return false;
    } catch (const std::exception& error) {
        prompter().message(
            this, Prompter::Icon::Warning, QStringLiteral("无法保存"),
            failure_text(error, QStringLiteral("你的修改没有保存，仍在编辑框中，请稍后再保存。")));
        return false;
    }
    // The stored text comes from the returned revision, so showing that revision next raises no
    // notice. The clean text is what was sent from the editor, so the editor counts as unchanged
    // at once.
    held_ = ScriptEditorVersion{version.episode,   version.episode_plan_id, stored.id,
                                stored.version_no, stored.full_script_text, text};
    hide_notice();
    emit saved(version.episode);
    return true;
}

// Returns false without a message when nothing is held or a newer version waits. write_refused_ is
// not asked here; settle() asks it before calling.
bool ScriptEditorPanel::save() {
    // With a newer version waiting, the notice's choice comes first.
    if (!held_ || newer_) {
        return false;
    }
    return store(*held_, script_editor_->toPlainText());
}

// Stores the typed text on top of the waiting revision, not the one it was typed on: with V3 held
// and V4 waiting, it is saved as a new manual version against V4's id. Without a write_refused_
// callback nothing is refused at this point.
bool ScriptEditorPanel::keep_typed_text() {
    if (!held_ || !newer_ || (write_refused_ && write_refused_())) {
        return false;
    }
    return store(*newer_, script_editor_->toPlainText(), true);
}

void ScriptEditorPanel::take_newer_version() {
    if (!newer_) {
        return;
    }
    // Worked on as a copy, because its clean text must be read back from the editor before it
    // becomes the held version. This can run from inside textChanged; put_text() raises
    // putting_text_, which stops the handler from entering again.
    ScriptEditorVersion newest = *newer_;
    put_text(newest.clean_text);
    newest.clean_text = script_editor_->toPlainText();
    held_ = std::move(newest);
    hide_notice();
}

// Returns true when the caller may go on: nothing was unsaved, the text was saved, or it was
// discarded. A cancel, a refused write or a failed save returns false and leaves the typed text in
// place.
bool ScriptEditorPanel::settle(const QString& note) {
    // Reset on every call, so the flag tells a settle by saving from one by discarding or with
    // nothing to do, and no earlier save lingers in it.
    settled_by_saving_ = false;
    if (!has_unsaved_edit()) {
        return true;
    }
    QString text = QStringLiteral("第%1集的剧本有未保存的修改。是否先保存？").arg(held_->episode);
    if (newer_) {
        text += QStringLiteral("\n本集已有新版本V%1：保存会把你的修改存为V%1之后的人工修改新版本，V%1保留在"
                               "历史中；不保存则显示新版本。")
                    .arg(newer_->version_no);
    }
    text += note;
    switch (prompter().save_discard_stay(this, QStringLiteral("剧本尚未保存"), text)) {
    case Prompter::SaveChoice::Save:
        // Asked after the box has been answered, so the state at that moment decides.
        if (write_refused_ && write_refused_()) {
            return false;
        }
        // save() refuses while a newer version waits, so that case has to go through
        // keep_typed_text().
        settled_by_saving_ = newer_ ? keep_typed_text() : save();
        return settled_by_saving_;
    case Prompter::SaveChoice::Discard:
        // Nothing typed stays behind unsaved: the held version's text, or the newer one, comes back.
        if (newer_) {
            take_newer_version();
        } else {
            put_text(held_->clean_text);
            held_->clean_text = script_editor_->toPlainText();
        }
        return true;
    case Prompter::SaveChoice::Cancel:
        break;
    }
    return false;
}

// ---- enablement and the read-only look -------------------------------------------------------------

void ScriptEditorPanel::set_state(bool locked, bool batch, bool has_script, bool redo) {
    // `locked` alone makes the editor read-only without changing its look; `batch` and `redo` add
    // the grey look and the line that says why. A redo mark on an episode without a script is
    // ignored.
    locked_ = locked;
    has_script_ = has_script;
    redo_ = redo && has_script;
    // A redo mark blocks typing even when nothing is locked.
    script_editor_->setReadOnly(locked || !has_script || redo_);
    // A batch keeps the editor read-only for minutes, a redo mark until the episode is made again: it
    // looks so and says why. A short read does not.
    const bool batch_look = batch && has_script;
    const bool look = batch_look || redo_;
    // Restyles only when the look changes, so repeated calls with the same state cost nothing.
    // batch_look_ stands for either reason, batch or redo.
    if (look != batch_look_) {
        batch_look_ = look;
        set_look(script_editor_, look ? EDITOR_READ_ONLY_LOOK : QString());
    }
    // The batch text wins when both reasons hold. With neither, the redo text is set but the line
    // is hidden.
    lock_line_->setText(batch_look ? BATCH_LOCK_TEXT : REDO_LOCK_TEXT);
    lock_line_->setVisible(look);
    apply_controls();
}

void ScriptEditorPanel::apply_controls() {
    // The buttons act on the newest version: not while the editor's text belongs to an older one.
    const bool enabled = !locked_ && has_script_ && !newer_;
    for (QPushButton* button : {save_button_, approve_button_, redo_button_}) {
        button->setEnabled(enabled);
    }
    // An episode marked for redo takes no hand edit and no approval until it is made again.
    if (redo_) {
        // Only these two are switched off: the redo button keeps the state set above, so the
        // episode can be marked again.
        save_button_->setEnabled(false);
        approve_button_->setEnabled(false);
    }
    // Keeping the typed text writes a version, so it follows the lock and the redo mark. Taking
    // the newer version writes nothing, and its button is not touched here.
    notice_->keep_button()->setEnabled(!locked_ && !redo_);
}

// ---- review panes ----------------------------------------------------------------------------------

QString ScriptEditorPanel::_duration_advisory(int actual, int reference, int preferred_min,
                                              int preferred_max) {
    // Raises zero or negative durations to 1 before comparing. For example, actual 75 against
    // reference 60 with a preferred range of 51 to 69 lies outside it, and the advice says about
    // 15 seconds longer.
    actual = std::max(1, actual);
    reference = std::max(1, reference);
    const int difference = actual - reference;
    // The range is tested before the sign of the difference, so 65 against 60 within 51 to 69
    // counts as close and no number is given.
    if (preferred_min <= actual && actual <= preferred_max) {
        return QStringLiteral("制作建议：实际估算接近策划参考；剧情完整时可直接采用。");
    }
    if (difference < 0) {
        return QStringLiteral("制作建议：实际估算比策划参考短约%1秒。如果原著意思已经完整表达，可以直接采用；"
                              "只有确有表演价值时再扩写，不要为凑秒数添加重复对白。")
            .arg(-difference);
    }
    // The marker %1 is split over two adjacent literals; they are joined before arg() sees them,
    // so nothing may come between them.
    return QStringLiteral("制作建议：实际估算比策划参考长约%"
                          "1秒。如果核心剧情和表演需要这些内容，可以直接采用并按实际时长"
                          "制作；只有存在明确交付上限时再单独压缩，不要为贴秒数破坏因果。")
        .arg(difference);
}

std::pair<QString, QString> ScriptEditorPanel::_issue_guidance(const QString& issue, int duration_seconds,
                                                               std::optional<int> scene_count) {
    const int duration = std::max(1, duration_seconds);
    // Guidance is chosen by phrases inside the issue text, and the first match wins. The wording
    // of the issues is therefore a contract: an issue phrased differently gets the general answer
    // at the end.
    if (issue.contains(QStringLiteral("主要场景超过2个"))) {
        // A missing scene count is shown as 3, the smallest number that is more than the 2 named
        // in the issue.
        return {QStringLiteral(
                    "本集约%1秒却安排了%2个主要场景，频繁换景会增加资产图、转场和人物一致性的制作压力。")
                    .arg(duration)
                    .arg(scene_count.value_or(3)),
                QStringLiteral(
                    "优先合并时间连续或地点相近的场景，把非关键地点改成一句动作交代，尽量保留1至2个主场景；"
                    "如果转场本身就是关键剧情，可以保留。")};
    }
    if (issue.contains(QStringLiteral("稍快的漫剧节奏完整演绎"))) {
        return {QStringLiteral("系统已经把对白、动作表演、人物切换停顿和场景转场分别计时；即使采用稍快节奏，"
                               "当前内容仍可能演不完。"),
                QStringLiteral(
                    "保留核心事件，优先删除重复解释，把能用表情和动作表达的台词改为画面；不要强行加快语速。"
                    "请点击“重新生成本集”。")};
    }
    if (issue.contains(QStringLiteral("原文证据")) || issue.contains(QStringLiteral("授权原文"))) {
        return {QStringLiteral(
                    "系统没能在本集授权原文中核对到智能引擎引用的依据，继续使用可能引入原著没有的重要事实。"),
                QStringLiteral("优先点击“重新生成本集”让系统收紧原文约束；熟悉原文时也可以把专业依据中的摘录"
                               "改成原文真实短句后"
                               "再确认。")};
    }
    return {QStringLiteral("这是深度自检发现的可选质量提升点，不代表本集无法使用。"),
            QStringLiteral(
                "先在完整剧本中找到对应内容，保留核心剧情，只精简重复表达或补足因果；不确定怎样修改时，点击"
                "“重新生成本集”让系统重新处理。")};
}

// The item must have a script. Both panes are built as line lists and set in one go, so nothing of
// the previous episode stays behind.
void ScriptEditorPanel::fill_review(const ScriptWorkspaceItem& item, const ScriptItemFlags& flags) {
    const db::EpisodeScriptRevision& script = *item.script;
    const ScriptReviewFields fields = EpisodeScriptService::review_fields(script);

    db::Requirement requirement;
    try {
        // With no stored requirement, as with a failed read, the default-made one is used.
        if (auto stored = RequirementService().get(ctx_)) {
            requirement = *stored;
        }
    } catch (const std::exception&) {
        // Without a readable requirement the bounds fall back to the defaults.
    }
    const auto [acceptable_min, acceptable_max] =
        EpisodeScriptService::_duration_bounds(requirement, &item.episode);
    const int planned = item.episode.planned_duration_seconds;
    // The margin is 15% of the planned length but at least 5 seconds: 60 planned gives 9, while 20
    // planned gives 3 and is raised to 5.
    const int margin =
        static_cast<int>(std::max<long long>(5, static_cast<long long>(std::nearbyint(planned * 0.15))));
    // The preferred range is cut to the acceptable one: 60 planned with a margin of 9 gives 51 to
    // 69, and an acceptable range of 55 to 80 narrows that to 55 to 69.
    const int preferred_min = std::max(acceptable_min, planned - margin);
    const int preferred_max = std::min(acceptable_max, planned + margin);

    const bool imported = EpisodeScriptService::is_manual_import(&script);
    QStringList lines = {
        QStringLiteral("【剧情审核】"),
        QStringLiteral("结论：") + risk_label(script.risk_level),
        QStringLiteral("审核范围：原著语义、人物、因果、分集边界、客户硬要求和可制作结构。"),
        QString(),
        QStringLiteral("【成片时长建议｜不影响剧情审核颜色】"),
        QStringLiteral("按当前定稿剧本估算：约%1秒").arg(script.target_duration_seconds),
        QStringLiteral("第4步策划参考：约%1秒").arg(planned),
        QStringLiteral("参考优先范围：%1%2%3秒｜参考宽容范围：%4%5%6秒")
            .arg(preferred_min)
            .arg(EN_DASH)
            .arg(preferred_max)
            .arg(acceptable_min)
            .arg(EN_DASH)
            .arg(acceptable_max),
        _duration_advisory(script.target_duration_seconds, planned, preferred_min, preferred_max)};
    // Each block goes in front of what is there, so that the legacy block ends up on top.
    if (imported) {
        lines =
            QStringList{QStringLiteral("这是客户上传的已有剧本，系统没有改写内容。"),
                        QStringLiteral(
                            "请直接阅读并确认；只有主动点击“AI智能引擎按建议优化本集”时才会调用智能引擎。"),
                        QString()} +
            lines;
    }
    if (flags.needs_regeneration) {
        lines = QStringList{QStringLiteral("分集规划已经更新，这里显示的是旧边界剧本，仅供比较。"),
                            QStringLiteral("系统会保留旧版本；请使用“生成全部未完成 / 重试失败集”生成新版。"),
                            QStringLiteral("旧版的字数、场景和优化建议不再参与当前质量判断。"), QString()} +
                lines;
    }
    if (!flags.valid_context) {
        lines = QStringList{QStringLiteral("旧版提示：本集生成时还没有全书理解档案，只保留供你比较。"),
                            QStringLiteral("请点击“重新生成本集”，新版会在理解全局剧情后生成。"), QString()} +
                lines;
    }

    // From here on blocks are appended, so their order in the code is their order on the page.
    if (!fields.auto_fixes.empty()) {
        lines << QString() << QStringLiteral("系统已自动处理：");
        for (const auto& fix : fields.auto_fixes) {
            lines << QStringLiteral("✓ ") + q(fix);
        }
    }
    if (!fields.issues.empty()) {
        // An imbalance between episodes replaces the yellow introduction, but not the red one: a
        // red, imbalanced script shows both texts.
        if (flags.imbalanced) {
            lines << QString() << QStringLiteral("这不是本集单独写得不好，而是相邻分集剧情边界失衡。")
                  << QStringLiteral("正确处理：返回第4步，让AI智能引擎把过满集的部分剧情移动到偏空集，再按新"
                                    "规划重新生成。")
                  << QStringLiteral("不建议在本集里强行删对白或给下一集硬加无关内容。");
        }
        if (script.risk_level == "YELLOW" && !flags.imbalanced) {
            lines << QString()
                  << QStringLiteral("本集没有重大错误，可以直接确认。以下内容用于复核剧情理解或制作结构：");
        } else if (script.risk_level == "RED") {
            lines << QString() << QStringLiteral("本集有必须先处理的问题：");
        }
        int number = 0;
        for (const auto& issue : fields.issues) {
            const auto [why, how] =
                _issue_guidance(q(issue), script.target_duration_seconds, fields.scene_count);
            // The issue is appended after arg() has run, so a percent sign followed by a digit in
            // it is not taken for a marker.
            lines << QString() << QStringLiteral("%1. ").arg(++number) + q(issue)
                  << QStringLiteral("为什么：") + why << QStringLiteral("怎么优化：") + how;
        }
    }
    // Trimmed first, so that a question made only of blanks counts as none.
    const std::string question =
        script.decision_question ? text::trim(*script.decision_question) : std::string();
    if (!question.empty()) {
        lines << QString() << QStringLiteral("需要你决定：") << q(question);
    }
    // Depends only on issues and question; automatic fixes listed above do not suppress this line.
    if (fields.issues.empty() && question.empty()) {
        lines << QString() << QStringLiteral("✓ 没有发现阻止通过的问题。");
    }
    review_view_->setPlainText(lines.join(QLatin1Char('\n')));
    // The tab title carries the number of issues and falls back to the bare name when there are
    // none, which also removes the count of the episode shown before.
    detail_tabs_->setTabText(1, fields.issues.empty()
                                    ? QStringLiteral("剧情审核")
                                    : QStringLiteral("剧情审核（%1）").arg(fields.issues.size()));

    // The headings of this pane are written even when their lists are empty.
    QStringList basis = {QStringLiteral("原文依据：")};
    for (const auto& evidence : fields.source_evidence) {
        basis << QStringLiteral("• ") + q(evidence);
    }
    basis << QString() << QStringLiteral("改编说明：");
    for (const ScriptAdaptationChange& change : fields.adaptation_changes) {
        basis << QStringLiteral("• ") + q(change.type) + QStringLiteral("：") + q(change.source) +
                     QStringLiteral(" → ") + q(change.adaptation) + QStringLiteral("（") + q(change.reason) +
                     QStringLiteral("）");
    }
    basis << QString() << QStringLiteral("本集结束状态：") << q(fields.end_state);
    basis_view_->setPlainText(basis.join(QLatin1Char('\n')));
}

} // namespace zorvan
