#include "ui/shell/step_pages.h"

#include "ui/shell/adaptive_page_shell.h"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace zorvan {

QString step_caption(int step) {
    static const std::array<QString, 7> captions = {
        QStringLiteral("第1步 · 小说与授权"),   QStringLiteral("第2步 · 客户需求"),
        QStringLiteral("第3步 · 改编方案"),     QStringLiteral("第4步 · 分集规划"),
        QStringLiteral("第5步 · 剧本生成审核"), QStringLiteral("第6步 · 剧本结果"),
        QStringLiteral("第7步 · 分镜与资产")};
    return step >= 1 && step <= 7 ? captions[step - 1] : QString();
}

namespace {

QWidget* fill_placeholder(QWidget* page, int step) {
    QVBoxLayout* body = bind_adaptive_body(page);
    auto* title = new QLabel(step_caption(step), page);
    title->setObjectName(QStringLiteral("placeholderTitle"));
    title->setStyleSheet(QStringLiteral("color: #172033; font-size: 20px; font-weight: 700;"));
    auto* note = new QLabel(QStringLiteral("本步骤的页面尚未开放。"), page);
    note->setStyleSheet(QStringLiteral("color: #687386; font-size: 14px;"));
    auto* panel = new QWidget(page);
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(0, 0, 0, 0);
    panel_layout->addWidget(title);
    panel_layout->addWidget(note);
    body->addWidget(panel);
    body->addStretch(1);
    return panel;
}

} // namespace

// ---- PageWork ------------------------------------------------------------------------------------

PageWork::PageWork(QWidget* page) : QObject(page) {
    setObjectName(QStringLiteral("pageWork"));
}

PageWork* PageWork::of(QWidget* page) {
    if (PageWork* existing = find(page)) {
        return existing;
    }
    return new PageWork(page);
}

PageWork* PageWork::find(const QWidget* page) {
    return page->findChild<PageWork*>(QString(), Qt::FindDirectChildrenOnly);
}

PageWork* PageWork::around(QObject* object) {
    for (QObject* at = object; at != nullptr; at = at->parent()) {
        if (auto* work = qobject_cast<PageWork*>(at)) {
            return work;
        }
        if (auto* work = at->findChild<PageWork*>(QString(), Qt::FindDirectChildrenOnly)) {
            return work;
        }
    }
    return nullptr;
}

void PageWork::follow(QObject* work) {
    if (work == nullptr) {
        return;
    }
    followed_.erase(std::remove_if(followed_.begin(), followed_.end(),
                                   [](const QPointer<QObject>& p) { return p.isNull(); }),
                    followed_.end());
    followed_.emplace_back(work);
    // Its QPointer is already cleared when `destroyed` is emitted, so running() no longer counts it.
    connect(work, &QObject::destroyed, this, &PageWork::recheck);
}

void PageWork::set_still_running(std::function<bool()> still_running) {
    still_running_ = std::move(still_running);
}

bool PageWork::running() const {
    for (const QPointer<QObject>& work : followed_) {
        if (!work.isNull()) {
            return true;
        }
    }
    return still_running_ && still_running_();
}

void PageWork::recheck() {
    if (!running()) {
        emit ended();
    }
}

void PageWork::leave() {
    if (!left_) {
        left_ = true;
        emit left();
    }
}

void PageWork::set_refresh(std::function<void()> refresh) {
    refresh_ = std::move(refresh);
}

void PageWork::come_back(bool changed) {
    left_ = false;
    emit returned();
    if (changed && refresh_) {
        refresh_();
    }
}

PlaceholderStepPage::PlaceholderStepPage(int step, const ProjectContext& ctx, StepPageCallbacks callbacks,
                                         QWidget* parent)
    : QWidget(parent), step_(step), ctx_(ctx), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("placeholderStepPage"));
    fill_placeholder(this, step);
}

PlaceholderStoryboardPage::PlaceholderStoryboardPage(const ProjectContext& ctx, StepPageCallbacks callbacks,
                                                     QWidget* parent)
    : StoryboardPageBase(parent), ctx_(ctx), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("placeholderStepPage"));
    title_panel_ = fill_placeholder(this, 7);
}

void PlaceholderStoryboardPage::set_header_panel_collapsed(bool collapsed) {
    collapsed_ = collapsed;
    title_panel_->setVisible(!collapsed);
    emit header_collapse_changed(collapsed);
}

StepPageSeams StepPageSeams::defaults() {
    StepPageSeams seams;
    seams.build_page = [](int step, const ProjectContext& ctx,
                          const StepPageCallbacks& callbacks) -> QWidget* {
        switch (step) {
        case 1:
            return build_source_license_page(ctx, callbacks);
        case 2:
            return build_requirements_page(ctx, callbacks);
        case 3:
            return build_adaptation_plan_page(ctx, callbacks);
        case 4:
            return build_episode_plan_page(ctx, callbacks);
        case 5:
            return build_script_generation_page(ctx, callbacks);
        case 6:
            return build_delivery_export_page(ctx, callbacks);
        case 7:
            return build_storyboard_workspace_page(ctx, callbacks);
        default:
            return nullptr;
        }
    };
    seams.begin_storyboard = begin_storyboard_stage;
    seams.shutdown_episode_balance = shutdown_episode_balance_task_manager;
    seams.shutdown_script_generation = shutdown_script_generation_task_manager;
    seams.episode_balance_run = running_episode_balance_run;
    seams.script_generation_run = running_script_generation_run;
    return seams;
}

} // namespace zorvan
