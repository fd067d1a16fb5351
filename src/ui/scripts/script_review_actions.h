#pragma once

#include "services/project/project_context.h"
#include "services/scripts/episode_script_service.h"

#include <QObject>

#include <functional>
#include <memory>

class QPushButton;
class QWidget;

namespace zorvan {

// Step 5's review actions: approving the selected episode's script, marking it for a redo, and approving
// every script without a serious finding at once (with its button, which counts them). The page answers
// whether a write may go ahead (no batch, typed text settled), which episode is selected, and runs the
// bulk approval on its background calls; the actions tell it what to show again.
class ScriptReviewActions : public QObject {
    Q_OBJECT
public:
    // Runs work off the GUI thread, then what it returns on the GUI thread.
    using Work = std::function<std::function<void()>()>;

    ScriptReviewActions(const ProjectContext& ctx, std::shared_ptr<EpisodeScriptService> service,
                        QWidget* page);

    // Made on the page when it reaches the button's place.
    QPushButton* build_approve_all_button();
    QPushButton* approve_all_button() const { return approve_all_button_; }

    // True when a write may go ahead (asked first by every action; `bulk` for the approval of all).
    void set_write_guard(std::function<bool(bool bulk)> allowed) { write_allowed_ = std::move(allowed); }
    void set_selection(std::function<const ScriptWorkspaceItem*()> selected) {
        selected_ = std::move(selected);
    }
    void set_runner(std::function<void(Work)> run) { run_ = std::move(run); }
    // Read off the GUI thread after the bulk approval: it returns what shows the list on the GUI thread.
    void set_list_reader(Work read) { read_list_ = std::move(read); }

    // How many scripts the bulk approval would take (the button's text) and whether it may be pressed.
    void set_approvable(int count);
    void set_locked(bool locked);

    void approve_current();
    void mark_needs_revision();
    void approve_all_safe();

signals:
    // The episode's script was approved: the list is read again with the next episode selected.
    void approved(int episode);
    // The approval was refused: the editor shows the review that says why.
    void approval_refused();
    void marked_for_redo();

private:
    ProjectContext ctx_;
    std::shared_ptr<EpisodeScriptService> service_;
    QWidget* page_;
    std::function<bool(bool)> write_allowed_;
    std::function<const ScriptWorkspaceItem*()> selected_;
    std::function<void(Work)> run_;
    Work read_list_;
    int approvable_count_ = 0;
    QPushButton* approve_all_button_ = nullptr;
};

} // namespace zorvan
