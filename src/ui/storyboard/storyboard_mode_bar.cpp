// The setup card of the step-7 page: the storyboard mode chooser with its start guide, and the visual-style
// row. The choices belong to the project and live in their files; the bar keeps no copy of them.
#include "ui/storyboard/storyboard_mode_bar.h"

#include "core/errors.h"
#include "core/text.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "services/storyboard/workspace/storyboard_mode_preference.h"
#include "ui/shell/eliding_combo_box.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_panel_widgets.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>

namespace zorvan {

using storyboard_ui::q;
using storyboard_ui::set_look;

namespace {

// The two ready texts differ in their last sentence: this one announces the archive that the first
// run builds, the next one says the existing archive is reused.
const QString GUIDE_READY =
    QStringLiteral("设置已完成｜点击“AI智能引擎｜开始制作本集”。首次制作会自动建立全剧视觉档案。");
const QString GUIDE_READY_REUSE =
    QStringLiteral("设置已完成｜点击“AI智能引擎｜开始制作本集”。本剧视觉档案已建立，本集直接复用。");
const QString GUIDE_CHOOSE =
    QStringLiteral("开始前只需完成一项：请先选择“分镜模式（必选）”，然后点击蓝色按钮制作本集。");
const QString GUIDE_WORKING =
    QStringLiteral("工作台已启用：先选择左侧分镜，再在右侧处理该镜头需要的人物、场景和道具。");

// The guide looks select by object name, so build() must name the label storyboardStartGuide or
// none of these colours applies.
const QString GUIDE_GREEN = QStringLiteral(
    "QLabel#storyboardStartGuide { background: #edf8f1; color: #176b3a; border: 1px solid #b8ddc5;"
    " border-radius: 7px; padding: 8px 10px; font-weight: 600; }");
const QString GUIDE_BLUE = QStringLiteral(
    "QLabel#storyboardStartGuide { background: #eef5ff; color: #2459a9; border: 1px solid #bfd4f3;"
    " border-radius: 7px; padding: 8px 10px; font-weight: 700; }");
const QString GUIDE_AMBER = QStringLiteral(
    "QLabel#storyboardStartGuide { background: #fff8e8; color: #7a4a0b; border: 1px solid #e6c77d;"
    " border-radius: 7px; padding: 8px 10px; font-weight: 700; }");
// Joined to both chooser looks below. A sheet set on a widget itself wins over the card's sheet,
// so without this rule a locked chooser would keep its blue or amber border. It must stay defined
// above them, since constants in one source file are initialised in order of definition.
const QString CHOOSER_LOCKED =
    QStringLiteral("QComboBox:disabled { color: #98a2b3; background: #f3f5f8; border: 1px solid #d8dee7; }");
const QString CHOOSER_READY =
    QStringLiteral("QComboBox { border: 1px solid #6f9ee8; background: #ffffff; }") + CHOOSER_LOCKED;
const QString CHOOSER_MISSING =
    QStringLiteral("QComboBox { border: 2px solid #c58a1c; background: #fffdf7; }") + CHOOSER_LOCKED;

// An item without data, or a chooser with no current item, gives an empty string:
// apply_visual_style_preset ignores it and save_visual_style takes it as AUTO.
QString combo_data(const QComboBox* combo) {
    return combo->currentData().toString();
}

// findData gives -1 for a value the chooser does not offer. The first item is shown then, which is
// AUTO in the visual style chooser.
void select_data(QComboBox* combo, const QString& data) {
    const int found = combo->findData(data);
    combo->setCurrentIndex(found >= 0 ? found : 0);
}

} // namespace

// ---- building ----

StoryboardModeBar::StoryboardModeBar(const ProjectContext& ctx, std::function<bool()> may_redraw_prompt,
                                     QWidget* parent)
    : QFrame(parent), ctx_(ctx), may_redraw_prompt_(std::move(may_redraw_prompt)) {
    // The widgets are built and filled before any signal is connected. The first item added to an
    // empty chooser moves its index from -1 to 0, and with on_mode_changed connected that would
    // select the placeholder and clear the project's stored mode. Only the style row is restored
    // here; until restore_mode and refresh_start_guide are called, the mode chooser stays on its
    // placeholder and the guide has no text.
    build();
    // currentIndexChanged also fires when code moves the index, so restore_mode and
    // restore_visual_style block signals while they set the choosers.
    connect(duration_combo_, &QComboBox::currentIndexChanged, this, [this] { on_mode_changed(); });
    connect(style_options_button_, &QPushButton::toggled, this,
            [this](bool ticked) { toggle_style_options(ticked); });
    connect(visual_style_combo_, &QComboBox::currentIndexChanged, this,
            [this] { on_visual_style_mode_changed(); });
    // Emitted on Return and when the field loses focus after a change, so typed text can be stored
    // without pressing the save button.
    connect(visual_style_edit_, &QLineEdit::editingFinished, this, [this] { save_visual_style(); });
    connect(visual_style_preset_, &QComboBox::currentIndexChanged, this,
            [this] { apply_visual_style_preset(); });
    connect(camera_style_combo_, &QComboBox::currentIndexChanged, this,
            [this] { on_camera_style_changed(); });
    // The lambda drops the checked flag that clicked carries, so it cannot arrive as show_message.
    connect(visual_style_save_button_, &QPushButton::clicked, this, [this] { save_visual_style(); });
}

void StoryboardModeBar::build() {
    // The sheet below finds the card by this name. A plain QFrame selector would also match the
    // labels, as QLabel derives from QFrame, and draw the border around each of them.
    setObjectName(QStringLiteral("storyboardSetupCard"));
    setStyleSheet(QStringLiteral(
        "QFrame#storyboardSetupCard { background: #fbfcfe; border: 1px solid #d7dee8; border-radius: 9px; }"
        // Narrower choosers than elsewhere (their texts end in "…"): on a 1024-pixel screen the card fits
        // beside the page's scroll bar while the upper panel is open.
        "QComboBox { min-width: 90px; }"
        // Choosers locked by a run look locked, as the buttons beside them do.
        "QComboBox:disabled, QLineEdit:disabled { color: #98a2b3; background: #f3f5f8;"
        " border: 1px solid #d8dee7; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);

    // Starts empty; refresh_start_guide sets the text, the colours and the visibility.
    start_guide_ = storyboard_ui::plain_label(QString(), this);
    start_guide_->setObjectName(QStringLiteral("storyboardStartGuide"));
    start_guide_->setWordWrap(true);
    layout->addWidget(start_guide_);

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->addWidget(storyboard_ui::plain_label(QStringLiteral("当前分集"), this), 0, 0);
    // Long episode titles end in "…" in a narrow window.
    episode_combo_ = theme::style_combo(new ElidingComboBox(this), 140);
    episode_combo_->setObjectName(QStringLiteral("storyboardEpisodeCombo"));
    grid->addWidget(episode_combo_, 0, 1);

    auto* mode_label = storyboard_ui::plain_label(QStringLiteral("分镜模式（必选）"), this);
    mode_label->setStyleSheet(QStringLiteral("font-weight: 700; color: #344054;"));
    grid->addWidget(mode_label, 0, 2);
    duration_combo_ = theme::style_combo(new ElidingComboBox(this), 160);
    duration_combo_->setObjectName(QStringLiteral("storyboardModeCombo"));
    duration_combo_->setToolTip(QStringLiteral("选择本集使用的分镜时长与规则模式"));
    // The placeholder carries no data, which is how selected_mode tells it from a real mode.
    duration_combo_->addItem(QStringLiteral("请选择分镜模式"));
    for (int i = 0; i < static_cast<int>(MODES().size()); ++i) {
        // The item's data is its index in MODES(), one less than its row in the chooser: the
        // 30-second mode has data 4 and sits in row 5. restore_mode relies on this offset.
        duration_combo_->addItem(MODES()[static_cast<std::size_t>(i)].text, i);
    }
    grid->addWidget(duration_combo_, 0, 3);

    generate_button_ =
        theme::style_primary_button(new QPushButton(QStringLiteral("AI智能引擎｜开始制作本集"), this));
    generate_button_->setObjectName(QStringLiteral("storyboardGenerateButton"));
    generate_button_->setToolTip(QStringLiteral("选择分镜模式后，开始生成当前分集的分镜与专属资产"));
    grid->addWidget(generate_button_, 0, 4);

    auto* extra = new QHBoxLayout();
    extra->setSpacing(8);
    style_options_button_ = storyboard_ui::tool_button(
        QStringLiteral("画面风格（可选）"), QStringLiteral("展开或收起画面风格与运镜风格设置"), true, this);
    style_options_button_->setObjectName(QStringLiteral("storyboardStyleOptionsButton"));
    // Checkable, so that toggled reports whether the row is open. It starts unticked, in step with
    // the row that build_style_row hides.
    style_options_button_->setCheckable(true);
    extra->addWidget(style_options_button_);
    rebuild_dossier_button_ = storyboard_ui::tool_button(
        QStringLiteral("重新建立视觉档案"),
        QStringLiteral("重新读取本剧已确认内容，建立新的全剧人物、场景和道具视觉档案"), true, this);
    rebuild_dossier_button_->setObjectName(QStringLiteral("storyboardRebuildDossierButton"));
    extra->addWidget(rebuild_dossier_button_);
    grid->addLayout(extra, 0, 5);
    // The episode and mode choosers share the spare width equally; the labels and buttons have no
    // stretch of their own.
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(3, 2);
    layout->addLayout(grid);

    layout->addWidget(build_style_row());
    // Must follow build_style_row, which creates the widgets that this fills.
    restore_visual_style();
}

QWidget* StoryboardModeBar::build_style_row() {
    style_wrap_ = new QWidget(this);
    style_wrap_->setObjectName(QStringLiteral("storyboardStyleRow"));
    auto* row = new QHBoxLayout(style_wrap_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    visual_style_combo_ = theme::style_combo(new QComboBox(style_wrap_), 100);
    visual_style_combo_->setObjectName(QStringLiteral("storyboardVisualStyleCombo"));
    // AUTO has to stay the first item: select_data falls back to it when the stored mode is not
    // offered.
    visual_style_combo_->addItem(QStringLiteral("系统自动"),
                                 QString::fromLatin1(VisualStylePreferenceService::AUTO));
    visual_style_combo_->addItem(QStringLiteral("用户自定义"),
                                 QString::fromLatin1(VisualStylePreferenceService::CUSTOM));
    visual_style_combo_->setToolTip(
        QStringLiteral("默认按当前作品自动提取；也可以为全剧保存统一的视觉风格。"));
    visual_style_combo_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(visual_style_combo_);

    visual_style_edit_ = new QLineEdit(style_wrap_);
    visual_style_edit_->setObjectName(QStringLiteral("storyboardVisualStyleEdit"));
    visual_style_edit_->setPlaceholderText(QStringLiteral("输入本剧统一视觉风格"));
    // The limit holds for setText as well as for typing, so a longer preset would be cut off at
    // this length.
    visual_style_edit_->setMaxLength(static_cast<int>(VisualStylePreferenceService::MAX_STYLE_LENGTH));
    visual_style_edit_->setMinimumWidth(120);
    visual_style_edit_->setToolTip(QStringLiteral("只描述艺术表现方向，不覆盖剧本事实、时代和资产身份。"));
    row->addWidget(visual_style_edit_, 1);

    visual_style_preset_ = theme::style_combo(new QComboBox(style_wrap_), 140);
    visual_style_preset_->setObjectName(QStringLiteral("storyboardVisualStylePreset"));
    // The heading carries an empty value, so choosing it leaves the text field as it is.
    visual_style_preset_->addItem(QStringLiteral("选择渲染风格预设"), QString());
    for (const auto& [label, value] : VisualStylePreferenceService::CUSTOM_PRESETS()) {
        visual_style_preset_->addItem(q(label), q(value));
    }
    visual_style_preset_->setToolTip(QStringLiteral("快捷填充渲染风格；也可以直接编辑左侧文本。"));
    row->addWidget(visual_style_preset_, 1);

    row->addWidget(storyboard_ui::plain_label(QStringLiteral("运镜风格"), style_wrap_));
    camera_style_combo_ = theme::style_combo(new QComboBox(style_wrap_), 120);
    camera_style_combo_->setObjectName(QStringLiteral("storyboardCameraStyleCombo"));
    // There is no heading item here: the first preset is current from the start and is also what
    // select_data falls back to.
    for (const auto& [label, value] : VisualStylePreferenceService::CAMERA_STYLE_PRESETS()) {
        camera_style_combo_->addItem(q(label), q(value));
    }
    camera_style_combo_->setToolTip(QStringLiteral(
        "全局最多选一个运镜风格，写入全剧分镜画面风格；不写入人物、场景、道具参考图。不选则不加。"));
    row->addWidget(camera_style_combo_, 1);

    visual_style_save_button_ = storyboard_ui::tool_button(
        QStringLiteral("保存"), QStringLiteral("保存当前自定义视觉风格"), true, style_wrap_);
    visual_style_save_button_->setObjectName(QStringLiteral("storyboardVisualStyleSaveButton"));
    row->addWidget(visual_style_save_button_);
    // Everything in the row is a child of this wrapper, so one call hides or shows it all.
    style_wrap_->setVisible(false);
    return style_wrap_;
}

// The episode chooser and the two run buttons are left out: set_locked does not touch them, and
// the page reaches them through their accessors.
std::vector<QWidget*> StoryboardModeBar::controls() const {
    return {duration_combo_,           visual_style_combo_, visual_style_edit_,   visual_style_preset_,
            visual_style_save_button_, camera_style_combo_, style_options_button_};
}

void StoryboardModeBar::set_locked(bool locked) {
    for (QWidget* control : controls()) {
        // Unlocking can enable everything without looking at the style mode, because the custom
        // style fields are hidden in AUTO mode, not disabled.
        control->setEnabled(!locked);
    }
}

bool StoryboardModeBar::custom_style_chosen() const {
    // Reads the chooser, not the store: this is already true when custom has been picked but its
    // text is not saved yet.
    return combo_data(visual_style_combo_) == QLatin1String(VisualStylePreferenceService::CUSTOM);
}

void StoryboardModeBar::warn(const QString& title, const QString& text) {
    prompter().message(this, Prompter::Icon::Warning, title, text);
}

const std::vector<StoryboardModeBar::Mode>& StoryboardModeBar::MODES() {
    // A mode is identified by pack, duration and variant together. The pack alone is not enough,
    // as doubao_storyboard_10s_lens_enhanced serves three of the rows. The preference stores these
    // values and not the row, so a stored choice survives a change of order here.
    static const std::vector<Mode> modes{
        {QStringLiteral("10秒｜当前正式模式"), "doubao_storyboard_10s", 10, ""},
        {QStringLiteral("10秒｜镜头语言强化"), "doubao_storyboard_10s_lens_enhanced", 10, ""},
        {QStringLiteral("15秒｜镜头语言强化"), "doubao_storyboard_10s_lens_enhanced", 15, ""},
        {QStringLiteral("15秒｜H3英文"), "doubao_storyboard_10s_lens_enhanced", 15, "h3_en"},
        {QStringLiteral("30秒｜叙事分镜"), "doubao_storyboard_30s", 30, ""},
    };
    return modes;
}

std::optional<StoryboardModeBar::Mode> StoryboardModeBar::selected_mode() const {
    const QVariant data = duration_combo_->currentData();
    // This check cannot be left to the range test below: toInt() on an invalid QVariant gives 0,
    // which would turn the placeholder into the first mode.
    if (!data.isValid()) {
        return std::nullopt;
    }
    const int index = data.toInt();
    if (index < 0 || index >= static_cast<int>(MODES().size())) {
        return std::nullopt;
    }
    return MODES()[static_cast<std::size_t>(index)];
}

// ---- storyboard mode ----

void StoryboardModeBar::restore_mode() {
    const std::optional<std::string> pack = StoryboardModePreferenceService::get(ctx_);
    const std::optional<int> duration = StoryboardModePreferenceService::get_duration(ctx_);
    const std::string variant = StoryboardModePreferenceService::get_prompt_variant(ctx_);
    // Row 0 is the placeholder. It stays the target when no pack is stored or when no row matches
    // the stored values.
    int target = 0;
    if (pack) {
        const auto& modes = MODES();
        for (std::size_t i = 0; i < modes.size(); ++i) {
            // A missing duration matches any row, so the first one with the right pack and variant
            // wins.
            if (modes[i].rule_pack_id == *pack && (!duration || modes[i].duration_seconds == *duration) &&
                modes[i].prompt_variant == variant) {
                // One is added for the placeholder: pack doubao_storyboard_10s_lens_enhanced with
                // 15 seconds and variant h3_en is found at i = 3 and shown in row 4.
                target = static_cast<int>(i) + 1;
                break;
            }
        }
    }
    // Without the blocker, moving the index would run on_mode_changed: it would write back what
    // was just read, or clear a stored mode that merely has no row here.
    const QSignalBlocker blocker(duration_combo_);
    duration_combo_->setCurrentIndex(target);
}

void StoryboardModeBar::on_mode_changed() {
    try {
        // Going back to the placeholder is a choice too: it removes the stored mode and does not
        // leave the old one in force.
        if (const std::optional<Mode> mode = selected_mode()) {
            StoryboardModePreferenceService::set(ctx_, mode->rule_pack_id, mode->duration_seconds,
                                                 mode->prompt_variant);
        } else {
            StoryboardModePreferenceService::clear(ctx_);
        }
    } catch (const std::exception& error) {
        // The chooser must never show a choice that is not stored.
        warn(QStringLiteral("分镜模式未保存"), failure_text(error));
        restore_mode();
    }
    // Only the mode has changed, so the page's last reported facts are used again. This runs after
    // a failed save as well, when the chooser is back on the stored mode.
    refresh_start_guide(episode_has_units_, archive_built_);
}

void StoryboardModeBar::refresh_start_guide(bool episode_has_units, bool archive_built) {
    // Kept for on_mode_changed, which refreshes the guide without asking the page.
    episode_has_units_ = episode_has_units;
    archive_built_ = archive_built;
    if (episode_has_units) {
        start_guide_->setText(GUIDE_WORKING);
        set_look(start_guide_, GUIDE_GREEN);
        start_guide_->setVisible(false);
        // With the guide out of sight the chooser needs no highlight, so its blue or amber look
        // gives way to an empty one.
        set_look(duration_combo_, QString());
        return;
    }
    // Without a mode the guide is amber and asks for one, whether or not the archive exists. With
    // a mode it is blue, and archive_built decides between the two ready texts.
    const bool chosen = selected_mode().has_value();
    // The first run builds the archive; once it exists the guide must not promise that again.
    start_guide_->setText(!chosen ? GUIDE_CHOOSE : !archive_built ? GUIDE_READY : GUIDE_READY_REUSE);
    set_look(start_guide_, chosen ? GUIDE_BLUE : GUIDE_AMBER);
    start_guide_->setVisible(true);
    set_look(duration_combo_, chosen ? CHOOSER_READY : CHOOSER_MISSING);
}

bool StoryboardModeBar::guide_hidden() const {
    // isHidden looks at the label's own state. isVisible would also be false whenever the card or
    // the page around it is not shown.
    return start_guide_->isHidden();
}

// ---- visual style ----

void StoryboardModeBar::restore_visual_style() {
    const VisualStylePreference preference = VisualStylePreferenceService::get(ctx_);
    {
        // Unblocked, the first select_data could run on_visual_style_mode_changed, which may save
        // the new mode together with the old camera style still on show. A change of camera style
        // would likewise ask about the prompt and store the style again.
        const QSignalBlocker mode_blocker(visual_style_combo_);
        const QSignalBlocker edit_blocker(visual_style_edit_);
        const QSignalBlocker camera_blocker(camera_style_combo_);
        select_data(visual_style_combo_, q(preference.mode));
        visual_style_edit_->setText(q(preference.custom_style));
        select_data(camera_style_combo_, q(preference.camera_style));
    }
    // The blocked mode signal would have done this, so the fields are matched to the restored mode
    // by hand.
    update_visual_style_controls();
}

void StoryboardModeBar::update_visual_style_controls() {
    const bool custom =
        combo_data(visual_style_combo_) == QLatin1String(VisualStylePreferenceService::CUSTOM);
    // Hiding keeps the field's text, so switching to AUTO and back shows it again.
    visual_style_edit_->setVisible(custom);
    visual_style_preset_->setVisible(custom);
    visual_style_save_button_->setVisible(custom);
}

void StoryboardModeBar::toggle_style_options(bool ticked) {
    // The children keep their own visibility: opening the row in AUTO mode still leaves the text
    // field, the presets and the save button hidden.
    style_wrap_->setVisible(ticked);
    style_options_button_->setText(ticked ? QStringLiteral("收起画面风格")
                                          : QStringLiteral("画面风格（可选）"));
}

void StoryboardModeBar::apply_visual_style_preset() {
    if (combo_data(visual_style_combo_) != QLatin1String(VisualStylePreferenceService::CUSTOM)) {
        return;
    }
    const QString value = combo_data(visual_style_preset_);
    if (value.isEmpty()) {
        return;
    }
    // setText does not emit editingFinished, so the preset is only filled in here and not stored.
    // The focus lets the user adjust it or press Return to save.
    visual_style_edit_->setText(value);
    visual_style_edit_->setFocus();
}

void StoryboardModeBar::on_visual_style_mode_changed() {
    update_visual_style_controls();
    // Custom is not stored yet at this point; it waits until its text is saved. AUTO needs no
    // further input and is stored at once.
    if (combo_data(visual_style_combo_) == QLatin1String(VisualStylePreferenceService::CUSTOM)) {
        visual_style_edit_->setFocus();
    } else {
        save_visual_style(false);
    }
}

std::optional<std::string> StoryboardModeBar::save_visual_style(bool show_message) {
    QString mode = combo_data(visual_style_combo_);
    if (mode.isEmpty()) {
        mode = QString::fromLatin1(VisualStylePreferenceService::AUTO);
    }
    const bool custom = mode == QLatin1String(VisualStylePreferenceService::CUSTOM);
    // In AUTO mode the text left in the hidden field is not passed on. A custom text loses the
    // blanks around it, so one made only of blanks counts as empty.
    const std::string style = custom ? text::trim(visual_style_edit_->text().toStdString()) : std::string();
    // The three settings are stored in one call, so the camera style on show goes along even when
    // only the visual style was edited.
    const std::string camera = camera_style_combo_->currentData().isValid()
                                   ? combo_data(camera_style_combo_).toStdString()
                                   : std::string(VisualStylePreferenceService::CAMERA_STYLE_NONE);
    try {
        return VisualStylePreferenceService::set(ctx_, mode.toStdString(), style, camera).custom_style;
    } catch (const ValueError& error) {
        // A rejected value leaves the widgets as they are, so the user can correct the text. The
        // message is optional because saves also run on losing focus, where a dialog would
        // interrupt.
        if (show_message) {
            prompter().message(this, Prompter::Icon::Information, QStringLiteral("视觉风格未保存"),
                               failure_text(error));
        }
    } catch (const std::exception& error) {
        warn(QStringLiteral("视觉风格未保存"), failure_text(error));
        // Unlike a rejected value, any other failure is always reported and puts the stored
        // settings back on show.
        restore_visual_style();
    }
    return std::nullopt;
}

void StoryboardModeBar::on_camera_style_changed() {
    // The prompt is drawn again in the new camera style: an unsaved prompt is asked about first, and
    // staying puts the stored style back in the chooser.
    if (!may_redraw_prompt_()) {
        // The chooser has already moved when this handler runs, so refusing means undoing. The
        // whole row is read again, so the mode and the text return to their stored values too.
        restore_visual_style();
        return;
    }
    try {
        // Passes the camera style alone, so a custom text still being edited is not stored along
        // with it.
        VisualStylePreferenceService::set_camera_style(ctx_, combo_data(camera_style_combo_).toStdString());
    } catch (const std::exception& error) {
        warn(QStringLiteral("运镜风格未保存"), failure_text(error));
        restore_visual_style();
        return;
    }
    // Comes last and is skipped on refusal or failure, so a listener that reads the preference
    // finds the new style already stored.
    emit camera_style_changed();
}

} // namespace zorvan
