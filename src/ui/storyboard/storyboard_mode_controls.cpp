// The storyboard mode chooser with its start guide, and the visual-style row of the step-7 page. The
// choices belong to the project and live in their files; the page keeps no copy of them.
#include "services/storyboard/assets/visual_style_preference_service.h"
#include "services/storyboard/workspace/storyboard_mode_preference.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_workspace_page.h"

#include "core/errors.h"
#include "ui/shell/failure_text.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QWidget>

#include <exception>

namespace zorvan {

using storyboard_ui::q;
using storyboard_ui::set_look;
using storyboard_ui::unit_list;

namespace {

const QString GUIDE_READY =
    QStringLiteral("设置已完成｜点击“AI智能引擎｜开始制作本集”。首次制作会自动建立全剧视觉档案。");
const QString GUIDE_READY_REUSE =
    QStringLiteral("设置已完成｜点击“AI智能引擎｜开始制作本集”。本剧视觉档案已建立，本集直接复用。");
const QString GUIDE_CHOOSE =
    QStringLiteral("开始前只需完成一项：请先选择“分镜模式（必选）”，然后点击蓝色按钮制作本集。");
const QString GUIDE_WORKING =
    QStringLiteral("工作台已启用：先选择左侧分镜，再在右侧处理该镜头需要的人物、场景和道具。");

// These looks apply only to a label whose object name is storyboardStartGuide.
const QString GUIDE_GREEN = QStringLiteral(
    "QLabel#storyboardStartGuide { background: #edf8f1; color: #176b3a; border: 1px solid #b8ddc5;"
    " border-radius: 7px; padding: 8px 10px; font-weight: 600; }");
const QString GUIDE_BLUE = QStringLiteral(
    "QLabel#storyboardStartGuide { background: #eef5ff; color: #2459a9; border: 1px solid #bfd4f3;"
    " border-radius: 7px; padding: 8px 10px; font-weight: 700; }");
const QString GUIDE_AMBER = QStringLiteral(
    "QLabel#storyboardStartGuide { background: #fff8e8; color: #7a4a0b; border: 1px solid #e6c77d;"
    " border-radius: 7px; padding: 8px 10px; font-weight: 700; }");
// Part of both looks below, because a sheet set on the chooser itself wins over one set on a
// parent. It has to be defined before them: initialisation follows the order of definition.
const QString CHOOSER_LOCKED =
    QStringLiteral("QComboBox:disabled { color: #98a2b3; background: #f3f5f8; border: 1px solid #d8dee7; }");
const QString CHOOSER_READY =
    QStringLiteral("QComboBox { border: 1px solid #6f9ee8; background: #ffffff; }") + CHOOSER_LOCKED;
const QString CHOOSER_MISSING =
    QStringLiteral("QComboBox { border: 2px solid #c58a1c; background: #fffdf7; }") + CHOOSER_LOCKED;

QString combo_data(const QComboBox* combo) {
    return combo->currentData().toString();
}

// A value that is not on offer gives -1 from findData, and the first item is shown in its place.
void select_data(QComboBox* combo, const QString& data) {
    const int found = combo->findData(data);
    combo->setCurrentIndex(found >= 0 ? found : 0);
}

} // namespace

const std::vector<StoryboardWorkspacePage::StoryboardMode>& StoryboardWorkspacePage::STORYBOARD_MODES() {
    // Pack, duration and variant together identify a row; three rows share one pack and two of
    // those also share 15 seconds. A row's position here is the item data that _selected_mode
    // expects.
    static const std::vector<StoryboardMode> modes{
        {QStringLiteral("10秒｜当前正式模式"), "doubao_storyboard_10s", 10, ""},
        {QStringLiteral("10秒｜镜头语言强化"), "doubao_storyboard_10s_lens_enhanced", 10, ""},
        {QStringLiteral("15秒｜镜头语言强化"), "doubao_storyboard_10s_lens_enhanced", 15, ""},
        {QStringLiteral("15秒｜H3英文"), "doubao_storyboard_10s_lens_enhanced", 15, "h3_en"},
        {QStringLiteral("30秒｜叙事分镜"), "doubao_storyboard_30s", 30, ""},
    };
    return modes;
}

std::optional<StoryboardWorkspacePage::StoryboardMode> StoryboardWorkspacePage::_selected_mode() const {
    const QVariant data = duration_combo_->currentData();
    // An item without data means no mode. Without this test toInt() would give 0 and the first
    // mode would be taken as chosen.
    if (!data.isValid()) {
        return std::nullopt;
    }
    const int index = data.toInt();
    if (index < 0 || index >= static_cast<int>(STORYBOARD_MODES().size())) {
        return std::nullopt;
    }
    return STORYBOARD_MODES()[static_cast<std::size_t>(index)];
}

// ---- storyboard mode ----

void StoryboardWorkspacePage::_restore_episode_mode() {
    const std::optional<std::string> pack = StoryboardModePreferenceService::get(ctx_);
    const std::optional<int> duration = StoryboardModePreferenceService::get_duration(ctx_);
    const std::string variant = StoryboardModePreferenceService::get_prompt_variant(ctx_);
    // Row 0 stands for no mode and remains when nothing is stored or nothing matches.
    int target = 0;
    if (pack) {
        const auto& modes = STORYBOARD_MODES();
        for (std::size_t i = 0; i < modes.size(); ++i) {
            // A preference without a duration is accepted by pack and variant alone, and the first
            // such row is taken.
            if (modes[i].rule_pack_id == *pack && (!duration || modes[i].duration_seconds == *duration) &&
                modes[i].prompt_variant == variant) {
                // Chooser rows run one ahead of the table: doubao_storyboard_10s_lens_enhanced
                // with 15 seconds and h3_en is entry 3, so row 4.
                target = static_cast<int>(i) + 1;
                break;
            }
        }
    }
    // Showing the stored mode must not count as a new choice: a signal here could store it again
    // or, on row 0, clear it.
    const QSignalBlocker blocker(duration_combo_);
    duration_combo_->setCurrentIndex(target);
}

void StoryboardWorkspacePage::_on_duration_mode_changed() {
    try {
        if (const std::optional<StoryboardMode> mode = _selected_mode()) {
            StoryboardModePreferenceService::set(ctx_, mode->rule_pack_id, mode->duration_seconds,
                                                 mode->prompt_variant);
        } else {
            // Choosing no mode removes the stored one.
            StoryboardModePreferenceService::clear(ctx_);
        }
    } catch (const std::exception& error) {
        // The chooser must never show a choice that is not stored.
        warn(QStringLiteral("分镜模式未保存"), failure_text(error));
        _restore_episode_mode();
    }
    // Runs after a failed save too, so the guide follows the mode that was put back.
    _refresh_start_guide();
}

void StoryboardWorkspacePage::_refresh_start_guide() {
    // Units and archive are read anew on each call, so this has to be called again after either of
    // them changes. An episode that already has units needs no guide, whatever its mode.
    if (!unit_list(current_episode_).empty()) {
        start_guide_->setText(GUIDE_WORKING);
        set_look(start_guide_, GUIDE_GREEN);
        start_guide_->setVisible(false);
        set_look(duration_combo_, QString());
        return;
    }
    // No mode gives the amber request to choose one. With a mode the guide turns blue, and an
    // empty dossier selects the text that announces the archive.
    const bool chosen = _selected_mode().has_value();
    // The first run builds the archive; once it exists the guide must not promise that again.
    start_guide_->setText(!chosen ? GUIDE_CHOOSE : current_dossier().empty() ? GUIDE_READY : GUIDE_READY_REUSE);
    set_look(start_guide_, chosen ? GUIDE_BLUE : GUIDE_AMBER);
    start_guide_->setVisible(true);
    set_look(duration_combo_, chosen ? CHOOSER_READY : CHOOSER_MISSING);
}

// ---- visual style ----

void StoryboardWorkspacePage::_restore_visual_style() {
    const VisualStylePreference preference = VisualStylePreferenceService::get(ctx_);
    {
        // Blocked so that filling the row does not run the change handlers, which could save a
        // half-restored row or ask about the unsaved prompt.
        const QSignalBlocker mode_blocker(visual_style_combo_);
        const QSignalBlocker edit_blocker(visual_style_edit_);
        const QSignalBlocker camera_blocker(camera_style_combo_);
        select_data(visual_style_combo_, q(preference.mode));
        visual_style_edit_->setText(q(preference.custom_style));
        select_data(camera_style_combo_, q(preference.camera_style));
    }
    // Done by hand, since the blocked signal would otherwise have led to it.
    _update_visual_style_controls();
}

void StoryboardWorkspacePage::_update_visual_style_controls() {
    const bool custom =
        combo_data(visual_style_combo_) == QLatin1String(VisualStylePreferenceService::CUSTOM);
    // The text stays in the hidden field and is there again when custom is chosen.
    visual_style_edit_->setVisible(custom);
    visual_style_preset_->setVisible(custom);
    visual_style_save_button_->setVisible(custom);
}

void StoryboardWorkspacePage::_toggle_style_options(bool ticked) {
    // Shows or hides the row as a whole; the custom fields in it still follow the style mode.
    style_wrap_->setVisible(ticked);
    style_options_button_->setText(ticked ? QStringLiteral("收起画面风格")
                                          : QStringLiteral("画面风格（可选）"));
}

void StoryboardWorkspacePage::_apply_visual_style_preset() {
    if (combo_data(visual_style_combo_) != QLatin1String(VisualStylePreferenceService::CUSTOM)) {
        return;
    }
    const QString value = combo_data(visual_style_preset_);
    // An item without a value, such as a heading, must not wipe the text already entered.
    if (value.isEmpty()) {
        return;
    }
    // Only fills the field: setText does not emit editingFinished, so storing is a separate step.
    visual_style_edit_->setText(value);
    visual_style_edit_->setFocus();
}

void StoryboardWorkspacePage::_on_visual_style_mode_changed() {
    _update_visual_style_controls();
    // Custom waits for its text before anything is stored, while AUTO is complete as it stands and
    // is saved right away.
    if (combo_data(visual_style_combo_) == QLatin1String(VisualStylePreferenceService::CUSTOM)) {
        visual_style_edit_->setFocus();
    } else {
        _save_visual_style_preference(false);
    }
}

std::optional<std::string> StoryboardWorkspacePage::_save_visual_style_preference(bool show_message) {
    QString mode = combo_data(visual_style_combo_);
    if (mode.isEmpty()) {
        mode = QString::fromLatin1(VisualStylePreferenceService::AUTO);
    }
    const bool custom = mode == QLatin1String(VisualStylePreferenceService::CUSTOM);
    // AUTO passes no text even if the hidden field still holds some; custom text is trimmed first.
    const std::string style = custom ? text::trim(visual_style_edit_->text().toStdString()) : std::string();
    // An item without data is stored as the explicit value for no camera style.
    const std::string camera = camera_style_combo_->currentData().isValid()
                                   ? combo_data(camera_style_combo_).toStdString()
                                   : std::string(VisualStylePreferenceService::CAMERA_STYLE_NONE);
    try {
        return VisualStylePreferenceService::set(ctx_, mode.toStdString(), style, camera).custom_style;
    } catch (const ValueError& error) {
        // A rejected value leaves the row untouched for correction and is reported only on
        // request.
        if (show_message) {
            inform(QStringLiteral("视觉风格未保存"), failure_text(error));
        }
    } catch (const std::exception& error) {
        warn(QStringLiteral("视觉风格未保存"), failure_text(error));
        // After other failures the row goes back to what is stored, so it does not show an unsaved
        // choice.
        _restore_visual_style();
    }
    // Reached after either kind of failure, so the caller can tell that nothing was saved.
    return std::nullopt;
}

void StoryboardWorkspacePage::_on_camera_style_changed() {
    // The prompt is drawn again in the new camera style: an unsaved prompt is asked about first, and
    // staying puts the stored style back in the chooser.
    if (!_confirm_unsaved_prompt()) {
        // The chooser already shows the new style here. Restoring rereads the whole row, so the
        // mode and the text go back as well.
        _restore_visual_style();
        return;
    }
    try {
        // Writes the camera style without the mode or the text, which may still be in editing.
        VisualStylePreferenceService::set_camera_style(ctx_, combo_data(camera_style_combo_).toStdString());
    } catch (const std::exception& error) {
        warn(QStringLiteral("运镜风格未保存"), failure_text(error));
        _restore_visual_style();
        return;
    }
    // The redraw comes after the store has succeeded, and without a current unit there is no
    // prompt to draw again.
    if (current_unit_) {
        _refresh_prompt_view();
    }
}

} // namespace zorvan
