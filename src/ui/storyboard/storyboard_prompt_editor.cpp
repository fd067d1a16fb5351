// The prompt editor of the step-7 page: both prompt views, typed text and the question about it, the
// notice about a shot's newer prompt, and the copy, save and restore buttons.
#include "ui/storyboard/storyboard_prompt_editor.h"

#include "ui/shell/prompter.h"
#include "ui/shell/unsaved_text_notice.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_panel_widgets.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextDocument>

#include <algorithm>

namespace zorvan {

using storyboard_ui::set_look;

namespace {

// Marks the editor while it wears the read-only look of a run, so that the look is set only when it changes.
const char* const RUN_LOOK_PROPERTY = "zorvanRunReadOnlyLook";

} // namespace

StoryboardPromptEditor::StoryboardPromptEditor(Hooks hooks, QWidget* page)
    : QObject(page), hooks_(std::move(hooks)), page_(page) {
    setObjectName(QStringLiteral("storyboardPromptEditor"));
}

QPlainTextEdit* StoryboardPromptEditor::build_editor(QWidget* parent) {
    editor_ = new QPlainTextEdit(parent);
    editor_->setObjectName(QStringLiteral("storyboardVideoPrompt"));
    editor_->setPlaceholderText(
        QStringLiteral("选择一个镜头后，这里会显示可直接复制到视频模型的完整分镜词。"));
    editor_->setReadOnly(true);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { on_text_changed(); });
    return editor_;
}

std::vector<QWidget*> StoryboardPromptEditor::build_view_row(QWidget* parent, QWidget* notice_area) {
    notice_area_ = notice_area;
    view_combo_ = new QComboBox(parent);
    view_combo_->setObjectName(QStringLiteral("storyboardPromptViewCombo"));
    view_combo_->addItem(QStringLiteral("完整提示词"), QStringLiteral("compiled"));
    view_combo_->addItem(QStringLiteral("结构化镜头字段"), QStringLiteral("blocks"));
    // The chooser is sized to its text; the sheet's general minimum must not widen it.
    view_combo_->setStyleSheet(QStringLiteral(
        "QComboBox { min-width: 40px; padding: 0px 6px; } QComboBox::drop-down { width: 20px; }"));
    copy_button_ =
        storyboard_ui::tool_button(QStringLiteral("复制当前镜头的完整分镜词"), QString(), false, parent);
    copy_button_->setObjectName(QStringLiteral("storyboardCopyPromptButton"));
    save_button_ = storyboard_ui::tool_button(
        QStringLiteral("保存所修改"),
        QStringLiteral("保存当前分镜词的手动修改，后续复制、导出和推送画布都会使用修改版"), false, parent);
    save_button_->setObjectName(QStringLiteral("storyboardSavePromptButton"));
    restore_button_ = storyboard_ui::tool_button(
        QStringLiteral("恢复原版"), QStringLiteral("恢复最近一次 AI 生成的分镜词，不会重新调用 API"), false,
        parent);
    restore_button_->setObjectName(QStringLiteral("storyboardRestorePromptButton"));

    view_index_ = view_combo_->currentIndex();
    connect(view_combo_, &QComboBox::currentIndexChanged, this, [this] { on_view_changed(); });
    connect(view_combo_, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { fit_view_combo(text); });
    fit_view_combo();
    connect(copy_button_, &QPushButton::clicked, this, &StoryboardPromptEditor::copy_requested);
    connect(save_button_, &QPushButton::clicked, this, &StoryboardPromptEditor::save_requested);
    connect(restore_button_, &QPushButton::clicked, this, &StoryboardPromptEditor::restore_requested);
    return {view_combo_, copy_button_, save_button_, restore_button_};
}

std::vector<QWidget*> StoryboardPromptEditor::tools() const {
    return {copy_button_, save_button_, restore_button_};
}

QString StoryboardPromptEditor::text() const {
    return editor_->toPlainText();
}

bool StoryboardPromptEditor::compiled_view_shown() const {
    return view_combo_->currentData().toString() == QLatin1String("compiled");
}

// ---- what the editor shows ----

void StoryboardPromptEditor::set_text(const QString& text, bool editable) {
    loading_ = true;
    try {
        // The same text again (the shot shown anew after an edit) keeps its layout and scroll; only its
        // undo steps go, as with a new text.
        if (!storyboard_ui::set_plain_text(editor_, text)) {
            editor_->document()->clearUndoRedoStacks();
        }
        editor_->setReadOnly(!editable);
    } catch (...) {
        loading_ = false;
        throw;
    }
    loading_ = false;
    dirty_ = false;
    unit_key_ = hooks_.shown_key();
    base_ = editor_->toPlainText();
    hide_notice();
}

void StoryboardPromptEditor::put_text(const QString& text) {
    loading_ = true;
    editor_->setPlainText(text);
    loading_ = false;
}

void StoryboardPromptEditor::sync_save_button() {
    save_button_->setEnabled(dirty_ && !hooks_.page_busy() && hooks_.shown_key().has_value() &&
                             compiled_view_shown() && !newer_prompt_);
}

void StoryboardPromptEditor::set_restorable(bool restorable) {
    restore_button_->setEnabled(restorable);
}

void StoryboardPromptEditor::set_copyable(bool copyable) {
    copy_button_->setEnabled(copyable);
}

void StoryboardPromptEditor::show_copy_hint() {
    copy_button_->setToolTip(
        QStringLiteral("复制当前完整分镜提示词。参考图未全部准备时仍可复制，生成视频前请按右侧提示补齐。"));
}

void StoryboardPromptEditor::apply_busy_look(bool busy, bool run) {
    if (busy) {
        for (QWidget* tool : tools()) {
            tool->setEnabled(false);
        }
        // The run's final save would replace any edit made now.
        editor_->setReadOnly(true);
    } else {
        sync_save_button();
        if (hooks_.shown_key() && compiled_view_shown()) {
            editor_->setReadOnly(false);
        }
    }
    // A run holds the prompt read-only for minutes: it looks so and says why. A short edit does not.
    if (editor_->property(RUN_LOOK_PROPERTY).toBool() != run) {
        editor_->setProperty(RUN_LOOK_PROPERTY, run);
        set_look(editor_,
                 run ? QStringLiteral("QPlainTextEdit { background: #f2f4f7; color: #475467; }") : QString());
        editor_->setToolTip(run ? QStringLiteral("只读：本集分镜正在生成，完成后才能修改分镜词。")
                                : QString());
    }
}

void StoryboardPromptEditor::fit_view_combo(const QString& text) {
    const QString shown = text.isEmpty() ? view_combo_->currentText() : text;
    const int width = view_combo_->fontMetrics().horizontalAdvance(shown) + 48;
    view_combo_->setFixedWidth(std::clamp(width, 108, 176));
}

// ---- typed text ----

void StoryboardPromptEditor::on_text_changed() {
    if (loading_) {
        return;
    }
    // Typing back to the text the editor had leaves nothing to choose about a newer prompt.
    if (newer_prompt_ && editor_->toPlainText() == base_) {
        take_newer_prompt();
        return;
    }
    dirty_ = true;
    sync_save_button();
}

bool StoryboardPromptEditor::confirm_unsaved() {
    if (!dirty_ || !hooks_.shown_key()) {
        return true;
    }
    QString text = QStringLiteral("当前分镜词有未保存的修改。是否先保存？");
    if (newer_prompt_) {
        text += QStringLiteral(
            "\n本镜头的分镜词已经更新：保存会用你的修改替换更新后的分镜词；不保存则显示更新后的"
            "分镜词。");
    }
    switch (prompter().save_discard_stay(page_, QStringLiteral("分镜词尚未保存"), text)) {
    case Prompter::SaveChoice::Save:
        // The action after the question starts only once the text is stored; a failed save stays.
        return hooks_.save_and_wait();
    case Prompter::SaveChoice::Discard:
        if (newer_prompt_) {
            take_newer_prompt();
        }
        dirty_ = false;
        return true;
    case Prompter::SaveChoice::Cancel:
        break;
    }
    return false;
}

void StoryboardPromptEditor::on_view_changed() {
    const int wanted = view_combo_->currentIndex();
    if (dirty_ && hooks_.shown_key()) {
        // The question is asked in the view the text was typed in, where it can be saved.
        {
            const QSignalBlocker blocker(view_combo_);
            view_combo_->setCurrentIndex(view_index_);
        }
        if (!confirm_unsaved()) {
            fit_view_combo();
            return;
        }
        const QSignalBlocker blocker(view_combo_);
        view_combo_->setCurrentIndex(wanted);
    }
    view_index_ = wanted;
    fit_view_combo();
    emit view_changed();
}

void StoryboardPromptEditor::take_for_save(const std::optional<UnitKey>& key) {
    dirty_ = false;
    unit_key_ = key;
    base_ = editor_->toPlainText();
    hide_notice();
    save_button_->setEnabled(false);
}

void StoryboardPromptEditor::keep_unsaved(const std::optional<UnitKey>& key, const QString& typed) {
    // The editor shows the same shot: the text stays there unsaved, put back if it was redrawn.
    if (!key || hooks_.shown_key() != key || !compiled_view_shown()) {
        return;
    }
    if (editor_->toPlainText() != typed) {
        put_text(typed);
    }
    dirty_ = true;
    save_button_->setEnabled(!hooks_.page_busy());
}

// ---- a shot that changed underneath ----

std::optional<StoryboardPromptEditor::Held> StoryboardPromptEditor::held() const {
    if (!dirty_ || !hooks_.shown_key() || !unit_key_ || !compiled_view_shown()) {
        return std::nullopt;
    }
    return Held{*unit_key_, editor_->toPlainText(), base_};
}

void StoryboardPromptEditor::reinstate(const Held& held) {
    if (dirty_ && editor_->toPlainText() == held.typed) {
        return; // the refill left the editor as it was
    }
    if (hooks_.shown_key() != held.key || !compiled_view_shown()) {
        return; // the shot is gone from the episode
    }
    const QString fresh = editor_->toPlainText();
    put_text(held.typed);
    dirty_ = true;
    base_ = held.base;
    if (fresh != held.base) {
        note_newer_prompt(fresh);
    }
    save_button_->setEnabled(!hooks_.page_busy() && !newer_prompt_);
}

void StoryboardPromptEditor::note_newer_prompt(const QString& fresh) {
    newer_prompt_ = fresh;
    if (notice_ == nullptr) {
        // Right under the editor, above its buttons: seen whatever height the editor was dragged to.
        if (auto* area =
                notice_area_ != nullptr ? qobject_cast<QBoxLayout*>(notice_area_->layout()) : nullptr) {
            notice_ = new UnsavedTextNotice(notice_area_);
            area->insertWidget(0, notice_);
        } else {
            notice_ = new UnsavedTextNotice(editor_);
            notice_->float_over_parent();
        }
        // Keeping the typed text saves it over the newer prompt.
        connect(notice_->keep_button(), &QPushButton::clicked, this, [this] {
            if (newer_prompt_) {
                emit save_requested();
            }
        });
        connect(notice_->take_button(), &QPushButton::clicked, this, [this] { take_newer_prompt(); });
    }
    notice_->show_text(
        QStringLiteral("这个镜头的分镜词刚被更新。编辑框里仍是你未保存的修改，还没有写入：可以保留你的修改"
                       "（存为本镜头的修改版分镜词），或采用更新后的分镜词（放弃你的修改）。"));
    save_button_->setEnabled(false);
}

void StoryboardPromptEditor::hide_notice() {
    newer_prompt_.reset();
    if (notice_ != nullptr) {
        notice_->hide();
    }
}

void StoryboardPromptEditor::take_newer_prompt() {
    if (!newer_prompt_) {
        return;
    }
    const QString fresh = *newer_prompt_;
    set_text(fresh, !hooks_.page_busy());
}

} // namespace zorvan
