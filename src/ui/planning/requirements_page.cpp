/*
 * Shows and stores the customer's requirements for a project: the request in their own words, the
 * target length, the duration mode and the adaptation choices. The page owns all the fields, while
 * the advanced ones sit in a dialog that edits them live and puts them back from a snapshot when
 * cancelled. Changes of length, episode seconds or mode recompute the allowed ranges and then the
 * estimate texts; `loading_` holds back that recomputing while stored values are filled in.
 * `saved_input_` is the form as last loaded, saved or discarded, and leaving the page compares the
 * current form with it.
 */
#include "ui/planning/requirements_page.h"

#include "core/errors.h"
#include "services/planning/action_emphasis.h"
#include "services/planning/adaptation_analysis_service.h"
#include "ui/shell/compact_spin_box.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/shell/widgets/page_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace zorvan {

using planning_ui::EN_DASH;
using planning_ui::plain_label;
using planning_ui::q;
using theme::style_combo;
using theme::style_primary_button;
using theme::style_secondary_button;

namespace {

// These are the data values of the mode list and also the text _input() hands to the service. They
// must stay equal to the "SMART" and "FIXED" literals used when loading and when computing ranges.
const QString MODE_SMART = QStringLiteral("SMART");
const QString MODE_RANGE = QStringLiteral("RANGE");
const QString MODE_FIXED = QStringLiteral("FIXED");

CompactSpinBox* number_field(QWidget* parent, int minimum, int maximum, int value, const QString& suffix) {
    auto* spin = new CompactSpinBox(parent);
    // The range goes before the value because a spin box clamps a value to the range in force,
    // which is 0 to 99 on a new one.
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    spin->setSuffix(suffix);
    // Stretched to the available width, text on the left like the other fields of the form.
    spin->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    spin->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return spin;
}

QComboBox* choice_list(QWidget* parent, const char* name, const ChoiceItems& items, const QString& preset) {
    auto* combo = style_combo(new QComboBox(parent));
    combo->setObjectName(QLatin1String(name));
    for (const auto& [label, value] : items) {
        combo->addItem(label, value);
    }
    // findData() gives -1 for a preset that is not among the items; the first item is then
    // selected, so the list does not start without a choice.
    combo->setCurrentIndex(std::max(0, combo->findData(preset)));
    return combo;
}

// A stored value that is not among the items leaves the list as it was.
void select_value(QComboBox* combo, const std::string& value) {
    const int index = combo->findData(q(value));
    if (index >= 0) {
        combo->setCurrentIndex(index);
    }
}

// Reads the item's data and not its label, so a label can be reworded without changing what is
// stored. With no current item the result is an empty string.
QString value_of(const QComboBox* combo) {
    return combo->currentData().toString();
}

} // namespace

// ---- ResponsiveAdvancedPanel --------------------------------------------------------------------

ResponsiveAdvancedPanel::ResponsiveAdvancedPanel(const std::vector<std::pair<QString, QWidget*>>& pairs,
                                                 QWidget* parent)
    : QGroupBox(QStringLiteral("高级设置"), parent) {
    setObjectName(QStringLiteral("advancedPanel"));
    for (const auto& [text, field] : pairs) {
        auto* label = plain_label(text, this);
        label->setBuddy(field);
        // The fields were created as children of the page. Moving them here gives the panel their
        // Qt ownership, while the page's pointers and signal connections go on working.
        field->setParent(this);
        pairs_.emplace_back(label, field);
    }
    // Starts in the wide arrangement; the first resize event corrects this if the panel turns out
    // to be narrow.
    apply_mode(false);
}

void ResponsiveAdvancedPanel::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    const bool compact = event->size().width() < COMPACT_BREAKPOINT;
    // The grid is rebuilt only when the width crosses the breakpoint, not on every step of a drag.
    if (compact != compact_) {
        apply_mode(compact);
    }
}

void ResponsiveAdvancedPanel::apply_mode(bool compact) {
    // The same labels and fields move into a new grid, so their values and connections stay.
    delete grid_;
    // A widget holds one layout at a time, so the old grid has to be gone before this one is
    // installed. Deleting a layout does not delete the widgets it arranged.
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(14, 12, 14, 12);
    grid_->setHorizontalSpacing(18);
    grid_->setVerticalSpacing(9);
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
        const auto& [label, field] = pairs_[k];
        const int index = static_cast<int>(k);
        if (compact) {
            grid_->addWidget(label, index, 0);
            grid_->addWidget(field, index, 1);
        } else {
            // Two pairs share a row, each taking a label column and a field column. Pair 5 lands
            // in row 2, columns 2 and 3; in the compact form it would be row 5, columns 0 and 1.
            grid_->addWidget(label, index / 2, (index % 2) * 2);
            grid_->addWidget(field, index / 2, (index % 2) * 2 + 1);
        }
    }
    grid_->setColumnStretch(1, 1);
    // Column 3 holds fields only in the wide form. Stretching it in the compact form would leave
    // an empty strip on the right.
    if (!compact) {
        grid_->setColumnStretch(3, 1);
    }
    compact_ = compact;
    // Counts every grid built, the constructor's included.
    ++layout_count_;
}

// ---- AdvancedSettingsDialog ---------------------------------------------------------------------

AdvancedSettingsDialog::AdvancedSettingsDialog(const AdvancedFields& fields, QWidget* page)
    : LightModalDialog(page, QStringLiteral("高级设置"), 720, 860), fields_(fields) {
    setObjectName(QStringLiteral("advancedSettingsDialog"));
    auto* intro_label = plain_label(
        QStringLiteral("设置时长范围、改编方式和声音比例。保存后会应用到当前页面；调整时长后将以这里为准，"
                       "并覆盖主页面原有时长；最终请点击页面下方“保存客户需求”。"),
        this);
    intro_label->setObjectName(QStringLiteral("advancedIntro"));
    intro_label->setWordWrap(true);
    intro_label->setStyleSheet(QStringLiteral("color: #475467;"));
    body()->addWidget(intro_label);

    // The order matters for the wide grid, where neighbours share a row: the least and the most
    // total time stand side by side, then the preferred and the shortest episode.
    body()->addWidget(new ResponsiveAdvancedPanel(
        {
            {QStringLiteral("总时长最少"), fields_.min_total},
            {QStringLiteral("总时长最多"), fields_.max_total},
            {QStringLiteral("建议单集时长"), fields_.episode_seconds},
            {QStringLiteral("单集最短"), fields_.min_episode},
            {QStringLiteral("单集最长"), fields_.max_episode},
            {QStringLiteral("改编类型"), fields_.adaptation},
            {QStringLiteral("对白强度"), fields_.dialogue},
            {QStringLiteral("旁白强度"), fields_.narration},
            {QStringLiteral("动作/战斗表现"), fields_.action},
            {QStringLiteral("扩展权限"), fields_.expansion},
        },
        this));

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* cancel_button = new QPushButton(QStringLiteral("取消"), this);
    cancel_button->setObjectName(QStringLiteral("advancedCancel"));
    style_secondary_button(cancel_button);
    // Push buttons in a dialog are auto-default, so Enter in a number field could press one and
    // close the dialog. Both buttons opt out.
    cancel_button->setAutoDefault(false);
    auto* save_button = style_primary_button(new QPushButton(QStringLiteral("保存高级设置"), this));
    save_button->setAutoDefault(false);
    // The buttons only set the result of exec(). Nothing is copied on accept, as the fields are
    // the page's own; the page acts on the result in open_advanced_settings().
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(cancel_button);
    row->addWidget(save_button);
    body()->addLayout(row);
}

// _capture() and _restore() match the enabled states to the fields by position in this list, so
// both must go through it.
std::vector<CompactSpinBox*> AdvancedSettingsDialog::duration_fields() const {
    return {fields_.min_total, fields_.max_total, fields_.episode_seconds, fields_.min_episode,
            fields_.max_episode};
}

// Has to run before each exec(): _restore() and duration_changed() both refer to the snapshot
// taken here. It also leaves all five duration fields enabled, so the caller must set their state
// again once the dialog closes.
void AdvancedSettingsDialog::_capture() {
    Snapshot s;
    s.min_total = fields_.min_total->value();
    s.max_total = fields_.max_total->value();
    s.preferred_seconds = fields_.episode_seconds->value();
    s.min_episode = fields_.min_episode->value();
    s.max_episode = fields_.max_episode->value();
    s.adaptation_index = fields_.adaptation->currentIndex();
    s.dialogue_index = fields_.dialogue->currentIndex();
    s.narration_index = fields_.narration->currentIndex();
    s.action_index = fields_.action->currentIndex();
    s.expansion = fields_.expansion->isChecked();
    for (CompactSpinBox* field : duration_fields()) {
        // The state is recorded before the field is enabled below; the other way round, every
        // field would be remembered as enabled.
        s.enabled.push_back(field->isEnabled());
        // Ranges can be edited here in every mode.
        field->setEnabled(true);
    }
    snapshot_ = std::move(s);
}

// Undoes a cancelled dialog. The edits went straight into the page's fields, so each value has to
// be set back. The page's handlers run on these changes as on any other, which brings its texts
// back in line.
void AdvancedSettingsDialog::_restore() {
    const Snapshot& s = snapshot_;
    // The preferred seconds go first: in SMART or FIXED mode they recompute the ranges, which are then
    // put back exactly as they were.
    fields_.episode_seconds->setValue(s.preferred_seconds);
    fields_.min_total->setValue(s.min_total);
    fields_.max_total->setValue(s.max_total);
    fields_.min_episode->setValue(s.min_episode);
    fields_.max_episode->setValue(s.max_episode);
    fields_.adaptation->setCurrentIndex(s.adaptation_index);
    fields_.dialogue->setCurrentIndex(s.dialogue_index);
    fields_.narration->setCurrentIndex(s.narration_index);
    fields_.action->setCurrentIndex(s.action_index);
    fields_.expansion->setChecked(s.expansion);
    const auto fields = duration_fields();
    // Bounded by both lists, so without an earlier _capture() the enabled states are left alone.
    for (std::size_t i = 0; i < fields.size() && i < s.enabled.size(); ++i) {
        fields[i]->setEnabled(s.enabled[i]);
    }
}

// Covers only the five duration fields, because a change here moves the page into RANGE mode. A
// new adaptation type or narration level alone does not, and neither does a number changed and
// then set back.
bool AdvancedSettingsDialog::duration_changed() const {
    return fields_.min_total->value() != snapshot_.min_total ||
           fields_.max_total->value() != snapshot_.max_total ||
           fields_.episode_seconds->value() != snapshot_.preferred_seconds ||
           fields_.min_episode->value() != snapshot_.min_episode ||
           fields_.max_episode->value() != snapshot_.max_episode;
}

// ---- RequirementsPage ----------------------------------------------------------------------------

const ChoiceItems& RequirementsPage::DURATION_MODES() {
    // Each pair is the label shown and the value stored. The list is built on the first call and
    // the returned reference stays valid afterwards.
    static const ChoiceItems items = {{QStringLiteral("智能浮动（推荐）"), MODE_SMART},
                                      {QStringLiteral("指定时长范围"), MODE_RANGE},
                                      {QStringLiteral("平台目标时长（允许剪辑浮动）"), MODE_FIXED}};
    return items;
}

const ChoiceItems& RequirementsPage::ADAPTATION_TYPES() {
    static const ChoiceItems items = {{QStringLiteral("压缩型"), QStringLiteral("COMPRESSION")},
                                      {QStringLiteral("等量型"), QStringLiteral("EQUIVALENT")},
                                      {QStringLiteral("扩展型"), QStringLiteral("EXPANSION")},
                                      {QStringLiteral("混合重构型"), QStringLiteral("HYBRID")}};
    return items;
}

const ChoiceItems& RequirementsPage::LEVELS() {
    static const ChoiceItems items = {{QStringLiteral("低"), QStringLiteral("LOW")},
                                      {QStringLiteral("中"), QStringLiteral("MEDIUM")},
                                      {QStringLiteral("高"), QStringLiteral("HIGH")}};
    return items;
}

const ChoiceItems& RequirementsPage::PACING() {
    static const ChoiceItems items = {{QStringLiteral("舒缓"), QStringLiteral("SLOW")},
                                      {QStringLiteral("均衡"), QStringLiteral("BALANCED")},
                                      {QStringLiteral("爽快"), QStringLiteral("FAST")}};
    return items;
}

const ChoiceItems& RequirementsPage::NARRATION_LEVELS() {
    // A list of its own instead of LEVELS(), since narration can also be turned off with NONE.
    static const ChoiceItems items = {{QStringLiteral("不需要旁白"), QStringLiteral("NONE")},
                                      {QStringLiteral("低"), QStringLiteral("LOW")},
                                      {QStringLiteral("中"), QStringLiteral("MEDIUM")},
                                      {QStringLiteral("高"), QStringLiteral("HIGH")}};
    return items;
}

const ChoiceItems& RequirementsPage::ACTION_EMPHASIS_OPTIONS() {
    static const ChoiceItems items = [] {
        ChoiceItems out;
        // The leading ::zorvan:: picks the free function. The bare name would find this member and
        // re-enter the static that is still being built.
        for (const auto& [label, value] : ::zorvan::ACTION_EMPHASIS_OPTIONS()) {
            out.emplace_back(q(label), q(value));
        }
        return out;
    }();
    return items;
}

RequirementsPage::RequirementsPage(const ProjectContext& ctx, std::function<void()> on_continue,
                                   QWidget* parent)
    : QWidget(parent), ctx_(ctx), on_continue_(std::move(on_continue)) {
    setObjectName(QStringLiteral("requirementsPage"));
    // The handlers connect to the controls, so the controls come first. The handlers in turn must
    // be in place before load(), which relies on them to carry a recommended length over into the
    // ranges.
    build_controls();
    connect_handlers();
    build_layout();
    // None of these ten fields is placed by build_layout(); the dialog's panel takes them over and
    // lays them out. Placing one in the page as well would pull it out of the dialog.
    advanced_dialog_ = new AdvancedSettingsDialog(
        {min_total_minutes_, max_total_minutes_, episode_seconds_, min_episode_seconds_, max_episode_seconds_,
         adaptation_combo_, dialogue_combo_, narration_combo_, action_combo_, expansion_check_},
        this);

    auto load = [this] {
        const std::optional<db::Requirement> saved = load_existing_data();
        // load_existing_data() leaves the flag set. It is cleared before the steps below, because
        // the recommended target set in load_source_reference() has to update the ranges through
        // its handler.
        loading_ = false;
        // A saved RANGE requirement keeps the ranges the user chose.
        if (!saved || saved->duration_mode == "SMART" || saved->duration_mode == "FIXED") {
            // The ranges just read are replaced by ones computed from the target and the episode
            // seconds, so in these modes they follow the current rule.
            sync_duration_ranges();
        }
        load_source_reference(saved.has_value());
        update_estimate();
        // Taken last, so that values the page filled in itself, such as a recommended length or
        // synced ranges, do not count as unsaved changes.
        saved_input_ = _input();
    };
    load();
    PageWork::of(this)->set_refresh(load); // a visit after the page was hidden
}

void RequirementsPage::build_controls() {
    request_edit_ = new QPlainTextEdit(this);
    request_edit_->setObjectName(QStringLiteral("requestEdit"));
    request_edit_->setFixedHeight(84);
    request_edit_->setPlaceholderText(QStringLiteral("例如：想做20分钟左右，不要删太狠，前三集要抓人。"));

    // No handler is connected yet, so setting these presets cannot start a recalculation that
    // reads controls still to be created.
    target_minutes_ = number_field(this, 1, 10000, 20, QStringLiteral(" 分钟"));
    // The three episode fields share the limits of 15 to 600 seconds. A stored value outside them
    // is clamped by the spin box when it is loaded.
    episode_seconds_ = number_field(this, 15, 600, 60, QStringLiteral(" 秒"));
    min_total_minutes_ = number_field(this, 1, 10000, 18, QStringLiteral(" 分钟"));
    max_total_minutes_ = number_field(this, 1, 10000, 22, QStringLiteral(" 分钟"));
    min_episode_seconds_ = number_field(this, 15, 600, 45, QStringLiteral(" 秒"));
    max_episode_seconds_ = number_field(this, 15, 600, 75, QStringLiteral(" 秒"));
    // Editable only in RANGE mode; SMART is the default.
    for (CompactSpinBox* field :
         {min_total_minutes_, max_total_minutes_, min_episode_seconds_, max_episode_seconds_}) {
        field->setEnabled(false);
    }

    duration_mode_combo_ = choice_list(this, "durationModeCombo", DURATION_MODES(), MODE_SMART);
    adaptation_combo_ =
        choice_list(this, "adaptationCombo", ADAPTATION_TYPES(), QStringLiteral("COMPRESSION"));
    retention_combo_ = choice_list(this, "retentionCombo", LEVELS(), QStringLiteral("HIGH"));
    pacing_combo_ = choice_list(this, "pacingCombo", PACING(), QStringLiteral("FAST"));
    dialogue_combo_ = choice_list(this, "dialogueCombo", LEVELS(), QStringLiteral("MEDIUM"));
    narration_combo_ = choice_list(this, "narrationCombo", NARRATION_LEVELS(), QStringLiteral("LOW"));
    action_combo_ = choice_list(this, "actionCombo", ACTION_EMPHASIS_OPTIONS(), QStringLiteral("AUTO"));

    expansion_check_ = new QCheckBox(QStringLiteral("允许在不改变核心设定的前提下安全扩展"), this);
    expansion_check_->setObjectName(QStringLiteral("expansionCheck"));
    expansion_check_->setChecked(false);
    hook_check_ = new QCheckBox(QStringLiteral("强化前三集钩子"), this);
    hook_check_->setObjectName(QStringLiteral("hookCheck"));
    hook_check_->setChecked(true);
}

void RequirementsPage::connect_handlers() {
    // These two drive the ranges as well as the estimate, unlike the range fields below, which
    // refresh the estimate alone.
    connect(target_minutes_, &QSpinBox::valueChanged, this, [this] { on_duration_setting_changed(); });
    connect(episode_seconds_, &QSpinBox::valueChanged, this, [this] { on_duration_setting_changed(); });
    connect(duration_mode_combo_, &QComboBox::currentIndexChanged, this,
            [this] { on_duration_mode_changed(); });
    // sync_duration_ranges() silences these signals while it writes, so this link reacts to the
    // user, to loading and to the dialog's values being set or restored.
    for (CompactSpinBox* field :
         {min_total_minutes_, max_total_minutes_, min_episode_seconds_, max_episode_seconds_}) {
        connect(field, &QSpinBox::valueChanged, this, [this] { update_estimate(); });
    }
    // A second link for the same field: the episode length also feeds the capacity estimate of the
    // source text. The target length does not, so it has no such link.
    connect(episode_seconds_, &QSpinBox::valueChanged, this, [this] { update_source_reference(); });
    // These four are the choices the capacity estimate takes as input. Dialogue, action and
    // expansion do not enter it and need no refresh here.
    for (QComboBox* combo : {adaptation_combo_, retention_combo_, pacing_combo_, narration_combo_}) {
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { update_source_reference(); });
    }
}

void RequirementsPage::build_layout() {
    QVBoxLayout* body = planning_ui::bind_scrolling_body(this, 10);

    auto* title = plain_label(QStringLiteral("第2步｜客户需求"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setStyleSheet(QStringLiteral("color: #172033; font-size: 22px; font-weight: 700;"));
    body->addWidget(title);
    auto* description =
        plain_label(QStringLiteral("填写客户原话，并确认改编目标。保存后可继续制作改编方案。"), this);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #475467;"));
    body->addWidget(description);

    // Created empty, like the hint and the estimate below; load() fills all three once the layout
    // stands.
    source_reference_label_ = plain_label(QString(), this);
    source_reference_label_->setObjectName(QStringLiteral("sourceReference"));
    source_reference_label_->setWordWrap(true);
    source_reference_label_->setStyleSheet(
        QStringLiteral("background: #f0f7ff; color: #234f87; border: 1px solid #e8f0fe; border-radius: 8px;"
                       " padding: 8px 10px;"));
    body->addWidget(source_reference_label_);

    auto* request_label = plain_label(QStringLiteral("客户原始要求"), this);
    request_label->setStyleSheet(QStringLiteral("color: #344054; font-weight: 600;"));
    body->addWidget(request_label);
    body->addWidget(request_edit_);

    // Label and field rows; the labels sit centred beside fields of different heights.
    auto* form = new QGridLayout();
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(14);
    form->setVerticalSpacing(8);
    const std::pair<QString, QWidget*> rows[] = {{QStringLiteral("成片总时长（约）"), target_minutes_},
                                                 {QStringLiteral("单集时长"), duration_mode_combo_},
                                                 {QStringLiteral("剧情保留"), retention_combo_},
                                                 {QStringLiteral("节奏要求"), pacing_combo_},
                                                 {QStringLiteral("开篇要求"), hook_check_}};
    int row = 0;
    for (const auto& [text, field] : rows) {
        auto* label = plain_label(text, this);
        label->setBuddy(field);
        form->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        form->addWidget(field, row, 1);
        ++row;
    }
    form->setColumnStretch(1, 1);
    body->addLayout(form);

    hint_label_ = plain_label(QString(), this);
    hint_label_->setObjectName(QStringLiteral("durationHint"));
    hint_label_->setWordWrap(true);
    hint_label_->setStyleSheet(
        QStringLiteral("background: #edf8f1; color: #39704f; border: 1px solid #eef8f2; border-radius: 8px;"
                       " padding: 8px 10px;"));
    body->addWidget(hint_label_);

    advanced_button_ = new QPushButton(QStringLiteral("高级设置｜时长范围与专业参数"), this);
    advanced_button_->setObjectName(QStringLiteral("advancedToggleButton"));
    style_secondary_button(advanced_button_);
    advanced_button_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The rule is tied to the object name set above, so renaming the button would lose the left
    // alignment.
    advanced_button_->setStyleSheet(QStringLiteral("QPushButton#advancedToggleButton { text-align: left; }"));
    connect(advanced_button_, &QPushButton::clicked, this, [this] { open_advanced_settings(); });
    body->addWidget(advanced_button_);

    estimate_label_ = plain_label(QString(), this);
    estimate_label_->setObjectName(QStringLiteral("episodeEstimate"));
    estimate_label_->setWordWrap(true);
    estimate_label_->setStyleSheet(QStringLiteral("color: #344054; font-weight: 600;"));
    body->addWidget(estimate_label_);

    auto* buttons = new QHBoxLayout();
    save_button_ = new QPushButton(QStringLiteral("保存客户需求"), this);
    save_button_->setObjectName(QStringLiteral("requirementsSave"));
    style_secondary_button(save_button_);
    continue_button_ =
        style_primary_button(new QPushButton(QStringLiteral("保存并进入第3步｜改编方案"), this));
    connect(save_button_, &QPushButton::clicked, this, [this] { save_requirement(); });
    connect(continue_button_, &QPushButton::clicked, this, [this] { save_and_continue(); });
    buttons->addWidget(save_button_);
    buttons->addWidget(continue_button_);
    buttons->addStretch(1);
    body->addLayout(buttons);
    // Takes up the spare height, so the rows stay together at the top of a tall window.
    body->addStretch(1);
}

// Read from the list on each call and kept nowhere else, so the mode in use is the one on screen.
QString RequirementsPage::duration_mode() const {
    return value_of(duration_mode_combo_);
}

std::optional<db::Requirement> RequirementsPage::load_existing_data() {
    // Setting the fields below fires their handlers. With this flag they refresh the texts but do
    // not recompute the ranges, which would mix computed values with stored ones. The caller
    // clears it.
    loading_ = true;
    std::optional<db::Requirement> saved = requirement_service_.get(ctx_);
    // Without a stored requirement the controls keep the values they have.
    if (saved) {
        request_edit_->setPlainText(q(saved->raw_request));
        target_minutes_->setValue(saved->target_total_minutes);
        episode_seconds_->setValue(saved->episode_duration_seconds);
        select_value(duration_mode_combo_, saved->duration_mode);
        min_total_minutes_->setValue(saved->min_total_minutes);
        max_total_minutes_->setValue(saved->max_total_minutes);
        min_episode_seconds_->setValue(saved->min_episode_seconds);
        max_episode_seconds_->setValue(saved->max_episode_seconds);
        select_value(adaptation_combo_, saved->adaptation_type);
        select_value(retention_combo_, saved->plot_retention);
        select_value(pacing_combo_, saved->pacing);
        select_value(dialogue_combo_, saved->dialogue_level);
        select_value(narration_combo_, saved->narration_level);
        select_value(action_combo_, saved->action_emphasis);
        expansion_check_->setChecked(saved->expansion_allowed);
        hook_check_->setChecked(saved->strengthen_opening_hook);
        // Called directly because the list emits nothing when the stored mode is already selected,
        // and the range fields would then keep their old enabled state. The flag is still set, so
        // the stored ranges survive.
        on_duration_mode_changed();
    }
    return saved;
}

void RequirementsPage::load_source_reference(bool has_saved_requirement) {
    // The summary is replaced first, as both the reference text and source_size() read it.
    source_summary_ = license_service_.get_material_summary(ctx_);
    update_source_reference();
    // A length is proposed only while nothing has been saved; a stored target is never overwritten
    // by the estimate.
    if (!has_saved_requirement && source_summary_) {
        const long long size = source_size();
        if (size > 0) {
            const CapacityEstimate estimate = AdaptationCapacityEstimator::estimate(
                size, episode_seconds_->value(), value_of(adaptation_combo_).toStdString(),
                value_of(retention_combo_).toStdString(), value_of(pacing_combo_).toStdString(),
                value_of(narration_combo_).toStdString());
            // Goes through the normal change handler, so in SMART or FIXED mode the ranges move
            // along with the proposed target.
            target_minutes_->setValue(estimate.recommended_minutes);
        }
    }
}

long long RequirementsPage::source_size() const {
    if (!source_summary_) {
        return 0;
    }
    // The authorised text counts when there is any. With 300000 characters in total and 120000
    // authorised the result is 120000; with none authorised it is 300000.
    return source_summary_->authorized_chars > 0 ? source_summary_->authorized_chars
                                                 : source_summary_->total_chars;
}

// Overwrites the four range fields with values computed from the target, the episode seconds and
// the mode. It does not refresh the estimate, so whoever calls it has to run update_estimate()
// afterwards.
void RequirementsPage::sync_duration_ranges() {
    RequirementInput input;
    input.target_total_minutes = target_minutes_->value();
    input.episode_duration_seconds = episode_seconds_->value();
    // RANGE starts from the same ranges as SMART; only FIXED has its own.
    input.duration_mode = duration_mode() == MODE_FIXED ? "FIXED" : "SMART";
    const DurationRanges ranges = RequirementService::normalized_duration_ranges(input);
    const std::pair<CompactSpinBox*, int> values[] = {{min_total_minutes_, ranges.min_total_minutes},
                                                      {max_total_minutes_, ranges.max_total_minutes},
                                                      {min_episode_seconds_, ranges.min_episode_seconds},
                                                      {max_episode_seconds_, ranges.max_episode_seconds}};
    for (const auto& [field, value] : values) {
        // Without the blocker each setValue() would refresh the estimate from a mix of old and new
        // ranges.
        const QSignalBlocker quiet(field);
        field->setValue(value);
    }
}

void RequirementsPage::on_duration_mode_changed() {
    // Switching to RANGE passes here too, so the user starts from computed ranges and earlier
    // hand-made ones are lost. open_advanced_settings() has to allow for that.
    if (!loading_) {
        sync_duration_ranges();
    }
    // In the other modes the ranges are derived values, and an edit would be overwritten by the
    // next change of length.
    const bool editable = duration_mode() == MODE_RANGE;
    for (CompactSpinBox* field :
         {min_total_minutes_, max_total_minutes_, min_episode_seconds_, max_episode_seconds_}) {
        field->setEnabled(editable);
    }
    update_estimate();
}

void RequirementsPage::on_duration_setting_changed() {
    // In RANGE mode the ranges belong to the user; only entering RANGE resets them.
    if (!loading_ && (duration_mode() == MODE_SMART || duration_mode() == MODE_FIXED)) {
        sync_duration_ranges();
    }
    // Also needed in RANGE mode, where the ranges stand still but the target and the episode
    // seconds still enter the estimate.
    update_estimate();
}

// Rebuilds both texts from the fields as they stand and changes no field, so it can be called from
// any handler without starting another round.
void RequirementsPage::update_estimate() {
    const int target = target_minutes_->value();
    const int preferred = episode_seconds_->value();
    const int min_total = min_total_minutes_->value();
    const int max_total = max_total_minutes_->value();
    const EpisodeCountRange range =
        RequirementService::estimate_episode_range(target, preferred, min_total, max_total);
    estimate_label_->setText(QStringLiteral("预计约 %1 集（规划参考 %2%3%4 集，最终按剧情确定）")
                                 .arg(range.centre)
                                 .arg(range.minimum)
                                 .arg(EN_DASH)
                                 .arg(range.maximum));
    const int min_episode = min_episode_seconds_->value();
    const int max_episode = max_episode_seconds_->value();
    // FIXED names a centre and the deviation allowed around it; SMART and RANGE share the text
    // that speaks of ranges alone.
    if (duration_mode() == MODE_FIXED) {
        hint_label_->setText(
            QStringLiteral("平台目标：总时长约%1分钟，每集以%2秒为中心，剧本正常允许%3%4%5秒；"
                           "优先保证剧情完整，最后几秒由剪辑处理。")
                .arg(target)
                .arg(preferred)
                .arg(min_episode)
                .arg(EN_DASH)
                .arg(max_episode));
    } else {
        hint_label_->setText(QStringLiteral("系统将按剧情安排每集 %1%2%3 秒，成片总时长控制在约 %4%5%6 分钟；"
                                            "转折集可以稍长，过渡集自动缩短，不为凑时长注水。")
                                 .arg(min_episode)
                                 .arg(EN_DASH)
                                 .arg(max_episode)
                                 .arg(min_total)
                                 .arg(EN_DASH)
                                 .arg(max_total));
    }
}

void RequirementsPage::update_source_reference() {
    // Without a summary there is no size to estimate from, so the text sends the user back to step
    // 1.
    if (!source_summary_) {
        source_reference_label_->setText(
            QStringLiteral("原文参考：尚未读取到小说规模。请返回第1步导入小说并确认授权。"));
        return;
    }
    const AuthorizedMaterialSummary& s = *source_summary_;
    const int preferred = episode_seconds_->value();
    const CapacityEstimate e = AdaptationCapacityEstimator::estimate(
        source_size(), preferred, value_of(adaptation_combo_).toStdString(),
        value_of(retention_combo_).toStdString(), value_of(pacing_combo_).toStdString(),
        value_of(narration_combo_).toStdString());
    // Must follow the same condition as source_size(): the second text says that the whole
    // original was used, which is what the estimate falls back to.
    const QString rights = s.authorized_chars > 0 ? QStringLiteral("其中正式授权约%1字 / %2章")
                                                        .arg(group_thousands(s.authorized_chars))
                                                        .arg(s.authorized_chapters)
                                                  : QStringLiteral("尚无正式授权范围，暂按全部原文估算");
    // Each arg() fills the lowest marker left, so the calls must keep the order of the numbers. Qt
    // reads %10 and %11 as two-digit markers, not as %1 followed by a digit.
    source_reference_label_->setText(
        QStringLiteral(
            "原文规模：共%1字 / %2章；%3。按当前每集%4秒粗略参考，约%5%6%7集（总时长约%8%9%10分钟，"
            "建议中心值约%11分钟）。这是依据当前改编类型、剧情保留、节奏和旁白设置得出的容量基线，"
            "不是客户硬性合约；下一步还会结合真实事件密度与戏剧边界复核。")
            .arg(group_thousands(s.total_chars))
            .arg(s.total_chapters)
            .arg(rights)
            .arg(preferred)
            .arg(e.min_episodes)
            .arg(EN_DASH)
            .arg(e.max_episodes)
            .arg(e.min_minutes)
            .arg(EN_DASH)
            .arg(e.max_minutes)
            .arg(e.recommended_minutes));
}

void RequirementsPage::open_advanced_settings() {
    // Taken before the dialog opens, since every edit in it changes the page's fields at once.
    advanced_dialog_->_capture();
    const int result = advanced_dialog_->exec();
    // There are three outcomes. Saved with new durations, the page moves to RANGE and keeps the
    // numbers; saved without them, the choices stay and the mode is left alone; closed any other
    // way, the snapshot is put back.
    if (result == QDialog::Accepted && advanced_dialog_->duration_changed()) {
        const int total_a = min_total_minutes_->value();
        const int total_b = max_total_minutes_->value();
        const int preferred = episode_seconds_->value();
        const int min_episode = min_episode_seconds_->value();
        const int max_episode = max_episode_seconds_->value();
        // Entering RANGE from another mode runs the mode handler here, which resets the ranges; the
        // values taken above are put back afterwards.
        duration_mode_combo_->setCurrentIndex(duration_mode_combo_->findData(MODE_RANGE));
        // The two totals may have been entered the wrong way round: 25 and 20 become a low of 20
        // and a high of 25.
        const int low = std::min(total_a, total_b);
        const int high = std::max(total_a, total_b);
        // The target becomes the middle of the range. nearbyint() takes halves to the even number
        // under the default rounding, so 20 to 25 gives 22.5 and then 22, while 20 to 23 gives
        // 21.5 and also 22.
        const int middle = static_cast<int>(std::nearbyint((static_cast<double>(low) + high) / 2.0));
        // The mode is RANGE by now, so this change no longer recomputes the ranges. Set before the
        // switch, it would have.
        target_minutes_->setValue(std::max(1, middle));
        min_total_minutes_->setValue(low);
        max_total_minutes_->setValue(high);
        episode_seconds_->setValue(preferred);
        min_episode_seconds_->setValue(min_episode);
        max_episode_seconds_->setValue(max_episode);
    } else if (result != QDialog::Accepted) {
        advanced_dialog_->_restore();
    }
    // Needed on every path because _capture() enabled the fields for the dialog. After a save
    // without new durations nothing else would disable them again in SMART or FIXED mode.
    const bool editable = duration_mode() == MODE_RANGE;
    for (CompactSpinBox* field :
         {min_total_minutes_, max_total_minutes_, min_episode_seconds_, max_episode_seconds_}) {
        field->setEnabled(editable);
    }
    update_estimate();
}

// The whole form as one value, used for saving, for the stored baseline and for finding unsaved
// changes. A new field has to be added here, or it is neither saved nor noticed when the user
// leaves.
RequirementInput RequirementsPage::_input() const {
    RequirementInput input;
    input.raw_request = request_edit_->toPlainText().toStdString();
    input.target_total_minutes = target_minutes_->value();
    input.episode_duration_seconds = episode_seconds_->value();
    input.adaptation_type = value_of(adaptation_combo_).toStdString();
    input.plot_retention = value_of(retention_combo_).toStdString();
    input.pacing = value_of(pacing_combo_).toStdString();
    input.dialogue_level = value_of(dialogue_combo_).toStdString();
    input.narration_level = value_of(narration_combo_).toStdString();
    input.action_emphasis = value_of(action_combo_).toStdString();
    input.expansion_allowed = expansion_check_->isChecked();
    input.strengthen_opening_hook = hook_check_->isChecked();
    input.duration_mode = duration_mode().toStdString();
    input.min_total_minutes = min_total_minutes_->value();
    input.max_total_minutes = max_total_minutes_->value();
    input.min_episode_seconds = min_episode_seconds_->value();
    input.max_episode_seconds = max_episode_seconds_->value();
    return input;
}

bool RequirementsPage::save(bool show_success) {
    db::Requirement row;
    try {
        // A failure is reported and ends the call before the baseline moves, so the edits stay in
        // the form and still count as unsaved.
        row = requirement_service_.save(ctx_, _input());
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("需求无法保存"),
                           failure_text(error, QStringLiteral("表单里的修改仍然保留，请稍后再保存。")));
        return false;
    }
    // Taken from the form and not from the returned row, so it is compared later with a value
    // built in the same way.
    saved_input_ = _input();
    // Callers that move on at once pass false, sparing the user a message box on the way to the
    // next page.
    if (show_success) {
        prompter().message(
            this, Prompter::Icon::Information, QStringLiteral("需求已保存"),
            QStringLiteral("客户需求已保存，预计约 %1 集；最终集数和每集时长会根据剧情密度智能安排。")
                .arg(row.estimated_episode_count));
    }
    return true;
}

bool RequirementsPage::save_requirement() {
    return save(true);
}

bool RequirementsPage::has_unsaved_changes() const {
    // Compares values, not edits: text typed and then removed again leaves nothing to save.
    return _input() != saved_input_;
}

// True means the page may be left. The question appears only when the form differs from the
// baseline.
bool RequirementsPage::confirm_leave() {
    if (!has_unsaved_changes()) {
        return true;
    }
    switch (prompter().save_discard_stay(this, QStringLiteral("客户需求尚未保存"),
                                         QStringLiteral("客户需求有未保存的修改。是否先保存？"))) {
    case Prompter::SaveChoice::Save:
        // If saving fails the user stays, with the edits still in the form.
        return save(false);
    // Nothing is written. Moving the baseline to the current form keeps the same edits from
    // raising the question a second time.
    case Prompter::SaveChoice::Discard:
        // The page is left or the window closes; the form is read from the store when shown again.
        saved_input_ = _input();
        return true;
    case Prompter::SaveChoice::Cancel:
        break;
    }
    return false;
}

void RequirementsPage::save_and_continue() {
    // Saving comes first, so a failed save does not open the next step. The callback is checked
    // because calling an empty std::function throws.
    if (save(false) && on_continue_) {
        on_continue_();
    }
}

} // namespace zorvan
