/*
 * Tracks the work a step page has started and whether the page is on show, and builds the plain
 * pages that stand in for a step. Followed objects and an optional callback together decide
 * whether work is still running; the destruction of a followed object, or a call to recheck(),
 * tests that again and may emit `ended`. Leaving and coming back share one flag, separate from the
 * running work, so a page that has left can still be busy.
 */
#include "ui/shell/step_pages.h"

#include "ui/shell/adaptive_page_shell.h"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace zorvan {

namespace {

// Returns the panel holding caption and note, so that a caller can hide both at once without
// touching the rest of the page.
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
    // Only direct children count, so the PageWork of a page nested deeper is not taken for this
    // one's.
    return page->findChild<PageWork*>(QString(), Qt::FindDirectChildrenOnly);
}

PageWork* PageWork::around(QObject* object) {
    // The nearest holder wins: for a label inside a panel, the label, the panel and then the page
    // are asked in turn.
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
    // Drops entries whose objects are gone, so the list does not grow with every finished worker.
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
    // With two workers followed, the end of the first emits nothing and the end of the second
    // emits `ended`. Each further call while idle emits it again, so receivers must bear repeats.
    if (!running()) {
        emit ended();
    }
}

void PageWork::leave() {
    if (!left_) {
        // Set before the signal, so a slot that calls leave() again causes no second `left`.
        left_ = true;
        emit left();
    }
}

void PageWork::set_refresh(std::function<void()> refresh) {
    refresh_ = std::move(refresh);
}

void PageWork::come_back(bool changed) {
    // Cleared first, so that slots of `returned` and the refresh already see has_left() as false.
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
    title_panel_ = fill_placeholder(this, LAST_STEP);
}

void PlaceholderStoryboardPage::set_header_panel_collapsed(bool collapsed) {
    // Stored before the signal, so directly connected slots read the new state; the signal is sent
    // even when the value is unchanged.
    collapsed_ = collapsed;
    title_panel_->setVisible(!collapsed);
    emit header_collapse_changed(collapsed);
}

} // namespace zorvan
