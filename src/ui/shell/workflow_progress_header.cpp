/*
 * Shows where a project stands in the workflow: a button for each step, a line with the versions
 * of its dossier layers, and a separate bar with the project's name and a hint on what comes next.
 * set_project stores the context, the current step and the furthest reachable step, and the
 * refresh methods draw from these. A click on a step only emits a signal; the current step moves
 * when set_project is called again. The dossier line is read either at once or in the background,
 * and a counter decides which background result may still be shown.
 */
#include "ui/shell/workflow_progress_header.h"

#include "services/project/story_dossier_service.h"
#include "ui/shell/background_call.h"
#include "ui/shell/header_actions.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/step_table.h"
#include "ui/shell/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zorvan {

// The order matters: entry i names the layer shown in layer_labels_[i] and read from
// status.versions[i]. Only the second member of each pair is displayed here.
const std::array<std::pair<const char*, QString>, 3> WorkflowProgressHeader::LAYER_NAMES = {
    std::pair<const char*, QString>{"ORIGINAL", QStringLiteral("原著档案")},
    std::pair<const char*, QString>{"ADAPTATION", QStringLiteral("改编版本")},
    std::pair<const char*, QString>{"PRODUCTION", QStringLiteral("制作版本")}};

DossierHeaderStatus read_dossier_header_status(const ProjectContext& ctx) {
    // Version numbers and a count only: the header is refreshed on the window's thread, where reading a
    // layer's whole document (a series' workspace runs to tens of megabytes) would hold the window.
    DossierHeaderStatus status;
    try {
        StoryDossierService service;
        status.versions = service.get_active_versions(ctx);
        status.pending_impacts = service.count_pending_impacts(ctx);
    } catch (const std::exception&) {
        // A fresh status, not the one being filled: if the count fails after the versions were
        // read, those versions are dropped too, so the line never mixes a good half with a failed
        // one.
        return DossierHeaderStatus{};
    }
    return status;
}

// Builds all widgets once; the refresh methods later change only their texts, sheets, tooltips and
// enabled state. An empty `reader` is replaced by read_dossier_header_status, so reader_ can be
// called without a check.
WorkflowProgressHeader::WorkflowProgressHeader(QWidget* parent, DossierStatusReader reader)
    : QFrame(parent), reader_(reader ? std::move(reader) : DossierStatusReader(read_dossier_header_status)) {
    setObjectName(QStringLiteral("workflowHeader"));
    setStyleSheet(QStringLiteral(
        "#workflowHeader {background:#ffffff; border:1px solid #c8d1dc; border-radius:10px;}"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 8, 14, 8);
    layout->setSpacing(7);

    auto* step_row = new QHBoxLayout();
    step_row->setSpacing(7);
    for (const StepDescriptor& descriptor : workflow_steps()) {
        const int step = descriptor.number;
        auto* button = new QPushButton(QStringLiteral("%1  %2").arg(step).arg(descriptor.name), this);
        button->setObjectName(QStringLiteral("workflowStep%1").arg(step));
        button->setMinimumHeight(38);
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, step] { emit step_requested(step); });
        step_row->addWidget(button, 1);
        // Step numbers start at 1 and the array at 0; refresh_step_buttons uses the same offset to
        // find the button again.
        step_buttons_[step - 1] = button;
    }
    layout->addLayout(step_row);

    auto* dossier_row = new QHBoxLayout();
    auto* dossier_title = new QLabel(QStringLiteral("本剧专属档案："), this);
    dossier_title->setStyleSheet(QStringLiteral("font-weight:700; color:#374151;"));
    dossier_row->addWidget(dossier_title);
    for (std::size_t i = 0; i < layer_labels_.size(); ++i) {
        layer_labels_[i] = new QLabel(this);
        layer_labels_[i]->setObjectName(QStringLiteral("dossierLayer%1").arg(i));
        layer_labels_[i]->setTextFormat(Qt::PlainText);
        dossier_row->addWidget(layer_labels_[i]);
    }
    impact_label_ = new QLabel(this);
    impact_label_->setObjectName(QStringLiteral("dossierImpact"));
    impact_label_->setTextFormat(Qt::PlainText);
    dossier_row->addWidget(impact_label_);
    dossier_row->addStretch(1);
    layout->addLayout(dossier_row);

    // Not part of the header's layout: the main window installs it as its menu widget.
    context_bar_ = new QFrame(this);
    context_bar_->setObjectName(QStringLiteral("projectContextBar"));
    context_bar_->setStyleSheet(
        QStringLiteral("QFrame#projectContextBar{background:#ffffff;border-bottom:1px solid #c8d1dc;}"));
    // No layout here places the bar, so if it were left visible it would lie over the header's
    // corner.
    context_bar_->hide();
    auto* bar_layout = new QHBoxLayout(context_bar_);
    bar_layout->setContentsMargins(12, 4, 12, 4);
    bar_layout->setSpacing(10);
    project_label_ = new QLabel(QStringLiteral("尚未打开项目"), context_bar_);
    project_label_->setObjectName(QStringLiteral("contextProject"));
    // With the default format, a project name that looks like markup would be rendered instead of
    // shown as typed.
    project_label_->setTextFormat(Qt::PlainText);
    project_label_->setStyleSheet(QStringLiteral("font-weight:700; color:#182230;"));
    guide_label_ = new QLabel(context_bar_);
    guide_label_->setObjectName(QStringLiteral("contextGuide"));
    guide_label_->setTextFormat(Qt::PlainText);
    guide_label_->setStyleSheet(QStringLiteral("color:#5d6b7c;"));
    actions_bar_ = new HeaderActionsBar(context_bar_);
    bar_layout->addWidget(project_label_);
    bar_layout->addStretch(1);
    bar_layout->addWidget(guide_label_);
    bar_layout->addWidget(actions_bar_);
    connect(actions_bar_, &HeaderActionsBar::announcement_clicked, this,
            &WorkflowProgressHeader::announcement_clicked);
    connect(actions_bar_, &HeaderActionsBar::settings_clicked, this,
            &WorkflowProgressHeader::settings_clicked);
}

void WorkflowProgressHeader::set_project(const ProjectContext& ctx, int current_step,
                                         std::optional<int> max_accessible_step) {
    // Another page of the project shown: the dossier line it shows is the project's, read again on a
    // worker (the window's thread opens no database for a visit).
    const bool same_project = ctx_ && ctx_->root == ctx.root && ctx_->name == ctx.name;
    // Stored only after the comparison above, which needs the previous project.
    ctx_ = ctx;
    current_step_ = std::clamp(current_step, FIRST_STEP, LAST_STEP);
    // No value and 0 both mean "as far as the current step". The result is never below the current
    // step nor above the last: with step 3 current, no value or 2 gives 3, and 5 gives 5.
    int accessible = max_accessible_step.value_or(0);
    if (accessible == 0) {
        accessible = current_step_;
    }
    max_accessible_step_ = std::max(std::min(accessible, LAST_STEP), current_step_);
    // The name is unchanged, so the project label is left alone; the rest is redrawn now and the
    // dossier line follows when its read is done.
    if (same_project) {
        refresh_guide();
        refresh_step_buttons();
        apply_theme();
        refresh_dossier_line_later();
        return;
    }
    refresh();
}

void WorkflowProgressHeader::set_max_accessible_step(int max_accessible_step) {
    // Raised to the current step, as in set_project. Without a project the value is dropped, not
    // kept for later, because set_project brings its own.
    const int accessible = std::max(std::min(max_accessible_step, LAST_STEP), current_step_);
    if (!ctx_.has_value() || accessible == max_accessible_step_) {
        return;
    }
    max_accessible_step_ = accessible;
    refresh_step_buttons();
    apply_theme();
}

void WorkflowProgressHeader::set_navigation_locked(bool locked) {
    // Kept even without a project; the first set_project then draws the guide and the buttons
    // locked.
    navigation_locked_ = locked;
    if (!ctx_.has_value()) {
        return;
    }
    // A lock changes the guide and the step buttons only; the dossier line follows the edits themselves.
    refresh_guide();
    refresh_step_buttons();
    apply_theme();
}

void WorkflowProgressHeader::refresh() {
    if (!ctx_.has_value()) {
        return;
    }
    project_label_->setText(QStringLiteral("项目：") + QString::fromStdString(ctx_->name));
    refresh_guide();
    refresh_step_buttons();
    refresh_dossier_line();
    // Comes last, because the calls before it may set new sheets that still have to be recoloured.
    apply_theme();
}

void WorkflowProgressHeader::refresh_guide() {
    if (navigation_locked_) {
        guide_label_->setText(QStringLiteral("第7步任务正在运行｜完成、失败或停止后可切换步骤"));
    } else {
        // Null after the last step, which is why the text falls back to describing the current
        // stage. The lookup of the current step below has no such check: it relies on set_project
        // having clamped the number.
        const StepDescriptor* following = workflow_step(current_step_ + 1);
        const QString next = following != nullptr ? QStringLiteral("下一步：") + following->name
                                                  : QStringLiteral("当前阶段：逐集制作分镜与专属资产");
        guide_label_->setText(QStringLiteral("现在：") + workflow_step(current_step_)->name +
                              QStringLiteral("\u3000｜\u3000") + next);
    }
}

void WorkflowProgressHeader::apply_theme() {
    // Sheets set while the header is visible would otherwise keep their light colours under the dark
    // theme until the next Show event.
    if (theme::ThemeRuntime* runtime = theme::theme_runtime()) {
        runtime->apply_tree(this);
    }
}

// Each step takes one of four looks. With step 3 current and 5 the furthest reachable, 3 is
// highlighted, 1, 2 and 4 carry a tick, 5 is marked as open, and later steps stay grey. So a tick
// depends on the furthest step, not on the current one.
void WorkflowProgressHeader::refresh_step_buttons() {
    for (const StepDescriptor& descriptor : workflow_steps()) {
        const int n = descriptor.number;
        QPushButton* button = step_buttons_[n - 1];
        const QString& name = descriptor.name;
        QString text = QStringLiteral("%1  %2").arg(n).arg(name);
        const char* background = "#ffffff";
        const char* colour = "#667085";
        const char* border = "#cbd3de";
        if (n == current_step_) {
            background = "#eaf2ff";
            colour = "#174ea6";
            border = "#4b83e6";
        } else if (n < max_accessible_step_) {
            text = QStringLiteral("✓  ") + name;
            background = "#eef8f2";
            colour = "#137333";
            border = "#b9ddc5";
        } else if (n == max_accessible_step_) {
            background = "#f3f7ff";
            colour = "#2459a9";
            border = "#b4c9e8";
        }
        // Kept apart from `enabled` because the sheet may depend only on this: the hover rule
        // stays in place under a lock and its :enabled condition silences it.
        const bool reachable = n <= max_accessible_step_ && n != current_step_;
        const bool enabled = !navigation_locked_ && reachable;
        QString sheet = QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                       " border-radius: 8px; padding: 4px 7px; }")
                            .arg(QLatin1String(background), QLatin1String(colour), QLatin1String(border));
        // The lock disables the buttons without a new sheet (a restyle of the header on every short edit).
        if (reachable) {
            sheet += QStringLiteral(" QPushButton:hover:enabled { background: #dceaff; }");
        }
        // A button that cannot be pressed says why (Qt shows tooltips on disabled buttons too).
        QString why;
        // The first matching reason wins, so the current step says so even under a lock. A button
        // that can be pressed gets an empty text, which clears an earlier tooltip.
        if (n == current_step_) {
            why = QStringLiteral("当前所在步骤");
        } else if (navigation_locked_) {
            why = QStringLiteral("第7步任务正在运行：任务完成、失败或停止后才能切换步骤。");
        } else if (n > max_accessible_step_) {
            why =
                QStringLiteral("完成“%1”后，后面的页面会自动开放。").arg(step_caption(max_accessible_step_));
        }
        button->setText(text);
        button->setEnabled(enabled);
        button->setToolTip(why);
        // Compared with the source sheet, as the theme runtime may have recoloured the one in use.
        if (theme::source_sheet(button) != sheet) {
            button->setStyleSheet(sheet);
        }
    }
}

// Runs the reader on the calling thread and needs a project, which refresh has checked. Whether
// sheets changed is ignored here, since refresh applies the theme right afterwards.
void WorkflowProgressHeader::refresh_dossier_line() {
    ++dossier_reads_; // a read still running elsewhere is older than this one
    show_dossier_status(reader_(*ctx_));
}

void WorkflowProgressHeader::refresh_dossier_line_later() {
    if (!ctx_.has_value()) {
        return;
    }
    // Each read takes a new number. If reads 4 and 5 are both running and 4 ends last, the counter
    // stands at 5 and the result of 4 is dropped.
    const unsigned ticket = ++dossier_reads_;
    QPointer<WorkflowProgressHeader> self(this);
    // The work gets its own copies of the reader and the context, so it touches no member of the
    // header, which may change or be destroyed meanwhile.
    BackgroundCall::start(this, [self, ticket, reader = reader_, ctx = *ctx_]() -> std::function<void()> {
        const DossierHeaderStatus status = reader(ctx);
        // Showing the status is the last operand of the condition, so no label is touched unless
        // all the other tests have passed.
        return [self, ticket, ctx, status] {
            // Shown only for the project the header still shows, and when no newer read was asked for.
            if (self && ticket == self->dossier_reads_ && self->ctx_ && self->ctx_->root == ctx.root &&
                self->show_dossier_status(status)) {
                self->apply_theme(); // the new sheets in the theme shown
            }
        };
    });
}

// Returns true only if a sheet was changed, since that alone calls for applying the theme again; a
// new version number changes just the text.
bool WorkflowProgressHeader::show_dossier_status(const DossierHeaderStatus& status) {
    // A sheet set again restyles the label even when it is the same: only changes are set.
    bool restyled = false;
    auto show = [&restyled](QLabel* label, const QString& text, const QString& sheet) {
        if (label->text() != text) {
            label->setText(text);
        }
        if (theme::source_sheet(label) != sheet) {
            label->setStyleSheet(sheet);
            restyled = true;
        }
    };
    for (std::size_t i = 0; i < layer_labels_.size(); ++i) {
        const QString& name = LAYER_NAMES[i].second;
        // A layer without an active version is shown as still to be set up, in grey.
        if (status.versions[i].has_value()) {
            show(layer_labels_[i],
                 QStringLiteral("✓ ") + name + QStringLiteral(" v") + QString::number(*status.versions[i]),
                 QStringLiteral("color:#137333; padding:2px 8px;"));
        } else {
            show(layer_labels_[i], QStringLiteral("○ ") + name + QStringLiteral("待建立"),
                 QStringLiteral("color:#6b7280; padding:2px 8px;"));
        }
    }
    if (status.pending_impacts > 0) {
        show(impact_label_, QStringLiteral("⚠ %1项内容需要重新检查").arg(status.pending_impacts),
             QStringLiteral("color:#b45309; padding:2px 8px;"));
    } else {
        show(impact_label_, QStringLiteral("档案关联正常"),
             QStringLiteral("color:#137333; padding:2px 8px;"));
    }
    return restyled;
}

} // namespace zorvan
