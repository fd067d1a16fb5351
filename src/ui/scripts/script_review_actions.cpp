/*
 * Carries out review writes on scripts through callbacks supplied by the page. Each action asks
 * the write guard first. The two single-script actions then read the selection, call the service
 * directly and report success by signal, while the bulk approval hands its work to the runner and
 * gets back a closure that updates the page. The callbacks must be set before an action runs,
 * since calling an empty std::function throws, and the button must be built before its count or
 * lock is set.
 */
#include "ui/scripts/script_review_actions.h"

#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"

#include <QPushButton>
#include <QWidget>

#include <exception>

namespace zorvan {

ScriptReviewActions::ScriptReviewActions(const ProjectContext& ctx,
                                         std::shared_ptr<EpisodeScriptService> service, QWidget* page)
    : QObject(page), ctx_(ctx), service_(std::move(service)), page_(page) {
    setObjectName(QStringLiteral("scriptReviewActions"));
}

QPushButton* ScriptReviewActions::build_approve_all_button() {
    approve_all_button_ =
        theme::style_secondary_button(new QPushButton(QStringLiteral("没有待批量确认的剧本"), page_));
    approve_all_button_->setObjectName(QStringLiteral("scriptApproveAllButton"));
    connect(approve_all_button_, &QPushButton::clicked, this, [this] { approve_all_safe(); });
    return approve_all_button_;
}

// Changes the count and the text only. The button's enabled state follows at the next set_locked
// call, so a count falling from 3 to 0 needs that call to grey it out.
void ScriptReviewActions::set_approvable(int count) {
    approvable_count_ = count;
    approve_all_button_->setText(count > 0 ? QStringLiteral("一键确认全部无重大问题剧本（%1集）").arg(count)
                                           : QStringLiteral("没有待批量确认的剧本"));
}

void ScriptReviewActions::set_locked(bool locked) {
    approve_all_button_->setEnabled(!locked && approvable_count_ > 0);
}

void ScriptReviewActions::approve_current() {
    // What is approved is the text the user sees: typed text is saved or dropped first.
    if (!write_allowed_(false)) {
        return;
    }
    // Asked for after the guard, so that no item pointer is held while typed text is being saved
    // or dropped.
    const ScriptWorkspaceItem* item = selected_();
    if (item == nullptr || !item->script) {
        return;
    }
    // Copied before the service call, so the signal below does not depend on the page's item still
    // being there.
    const int episode = item->episode.episode_index;
    try {
        service_->approve(ctx_, item->script->id);
    } catch (const std::exception& error) {
        emit approval_refused();
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("暂时不能通过"),
                           failure_text(error));
        return;
    }
    emit approved(episode);
}

void ScriptReviewActions::mark_needs_revision() {
    if (!write_allowed_(false)) {
        return;
    }
    const ScriptWorkspaceItem* item = selected_();
    if (item == nullptr || !item->script) {
        return;
    }
    try {
        service_->mark_needs_revision(ctx_, item->script->id);
    } catch (const std::exception& error) {
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("无法标记重做"),
                           failure_text(error));
        return;
    }
    emit marked_for_redo();
}

void ScriptReviewActions::approve_all_safe() {
    if (!write_allowed_(true)) {
        return;
    }
    // The approvals and the read that shows them run off the GUI thread.
    run_([this, ctx = ctx_, service = service_, read_list = read_list_]() -> std::function<void()> {
        // The worker uses its own copies of the context, service and list reader; only the
        // returned closures touch the page.
        int count = 0;
        try {
            count = service->approve_all_safe(ctx);
        } catch (const std::exception& error) {
            const QString message = failure_text(error);
            return [this, message] {
                prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("一键确认未完成"), message);
            };
        }
        // Read after the approvals so that the list reflects them; showing it waits for the
        // closure below.
        std::function<void()> show_list = read_list();
        return [this, count, show_list] {
            show_list();
            prompter().message(
                page_, Prompter::Icon::Information, QStringLiteral("一键确认完成"),
                QStringLiteral("已确认%1集没有重大问题的剧本。黄色剧情复核建议仍会保留。").arg(count));
        };
    });
}

} // namespace zorvan
