#pragma once

#include "services/project/project_context.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/step_table.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace zorvan {

class ProjectHomePage;
class ProjectService;
class RecentProjectService;
class StorageSettingsService;
class UiThemePreferenceService;
class WorkflowProgressHeader;

// The plain modal dialog that asks for a new project's name.
class NewProjectDialog : public QDialog {
    Q_OBJECT
public:
    explicit NewProjectDialog(QWidget* parent = nullptr);
    // The field's text without control characters and surrounding white space.
    QString project_name() const;

private:
    void try_accept();
    void on_name_changed(const QString& text);
    bool name_too_long() const;

    QLineEdit* name_edit_ = nullptr;
    // "项目名称不能为空", shown while an empty name was refused, or ProjectService::NAME_TOO_LONG_MESSAGE
    // while the name is longer than a project's name may be.
    QLabel* error_label_ = nullptr;
    QPushButton* create_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

// The one main window: the home page until a project is open, then one page per workflow step below the
// workflow progress header. It decides where a project opens, which steps may be visited and when step
// navigation is locked.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<RecentProjectService> recent_service; // absent: the default list
        bool check_updates = false;
        int update_check_delay_ms = 1800;   // the automatic check starts this long after construction
        std::optional<StepPageSeams> seams; // absent: StepPageSeams::defaults()
        // Asks for a new project's name; absent runs NewProjectDialog.
        std::function<std::optional<QString>(QWidget*)> ask_project_name;
        // Ends the program once a close was accepted; absent leaves the application's event loop.
        std::function<void()> quit_application;
    };

    MainWindow();
    explicit MainWindow(Options options, QWidget* parent = nullptr);
    ~MainWindow() override;

    void create_project();
    // Both open the chosen project in the background (opening_project() until its page shows or a box
    // says why not); _open_project_path is the same opening done at once.
    void open_project(const std::optional<QString>& start_folder = std::nullopt);
    void open_recent_project(const QString& root);
    void remove_recent_project(const QString& root);
    void refresh_home();

    // The shell dialogs, modal over the window; each opening builds a new dialog.
    void open_announcement_dialog();
    void open_settings_dialog();

    void show_source_page(const ProjectContext& ctx);
    void show_requirements_page(const ProjectContext& ctx);
    void show_adaptation_plan_page(const ProjectContext& ctx);
    void show_episode_plan_page(const ProjectContext& ctx);
    void show_episode_analysis_page(const ProjectContext& ctx);
    void show_delivery_export_page(const ProjectContext& ctx);
    void show_asset_library_page(const ProjectContext& ctx);
    void resume_project(const ProjectContext& ctx);

    void navigate_to_step(int step);
    void _set_step_navigation_locked(bool locked, QWidget* owner);
    // The model runs going on now (step-4 plan, step-5 batch, step-7 runs of the current page and of
    // replaced pages kept for their work), named for the question asked before the window closes.
    QStringList running_model_runs() const;
    void _show_project_page(QWidget* page, const ProjectContext& ctx, int step);
    void _open_project_path(const QString& root);

    // "03月05日 14:07 使用", or "最近使用" when the text cannot be read.
    static QString _format_last_opened(const std::string& iso_text);

    // Waits up to `ms` for the recent-list writes handed to their thread; true when none is left.
    bool wait_for_recent_writes(int ms = 5000);

    const std::optional<ProjectContext>& current_ctx() const { return current_ctx_; }
    bool opening_project() const { return opening_; }
    // A header click waits for its read of the furthest step (navigate_to_step).
    bool navigation_pending() const {
        return pending_navigation_ != 0 && pending_navigation_ == navigations_;
    }
    bool step_navigation_locked() const { return step_navigation_locked_; }
    QWidget* step_navigation_lock_owner() const { return step_navigation_lock_owner_; }
    WorkflowProgressHeader* progress_header() const { return progress_header_; }
    QStackedWidget* stack() const { return stack_; }
    ProjectHomePage* home() const { return home_; }
    bool check_updates() const { return check_updates_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void show_step_page(int step, const ProjectContext& ctx);
    // The page of `step` built for the open project, with its callbacks.
    QWidget* build_step_page(int step, const ProjectContext& ctx);
    // build_step_page with the program's control sizes set.
    QWidget* make_step_page(int step, const ProjectContext& ctx);
    // Builds the page of `step` for `ctx`'s project, hidden, for show_step_page to take next.
    void build_page_ahead(int step, const ProjectContext& ctx);
    // The kept page of `step` when it belongs to `ctx`'s project; null otherwise.
    QWidget* kept_step_page(int step, const ProjectContext& ctx) const;
    // Another project (or none) is shown: every kept page is released as a replaced page is.
    void drop_step_pages();
    // The header's furthest step, read on a worker and shown when the read answers.
    void read_resume_step_later(const ProjectContext& ctx);
    // The furthest step of `ctx`'s project as last read, while nothing was stored since that read began.
    std::optional<int> known_resume_step(const ProjectContext& ctx) const;
    // Keeps a furthest step read for `ctx`'s project; `changes` is db::change_generation() before the read.
    void note_resume_step(const ProjectContext& ctx, int resume, std::uint64_t changes);
    // The header's click on `step` once the furthest step is known: refused beyond it, else the current
    // page is asked whether it may be left and the step is shown. `waited`: the click (navigations_) that
    // waited for a read, whose new page is built now and shown at the next turn of the event loop.
    void go_to_step(int step, const ProjectContext& ctx, int resume, std::optional<unsigned> waited = {});
    // The common opening with the database work on a worker, the home page disabled meanwhile.
    void open_in_background(const QString& root);
    // The page left the stack: destroyed once its own work (PageWork) has ended, kept hidden until then.
    void release_page(QWidget* page);
    // The current step page, the pages kept for later visits and the replaced pages kept for their work.
    std::vector<QWidget*> live_pages() const;
    // Asks the current page whether it may be left (unsaved text); true when it may or cannot ask.
    bool current_page_may_leave();
    // Records a use of the project in the recent list on the list's own thread, one write after the
    // other: the list is synced to disk, which must not hold the window.
    void remember_project(const ProjectContext& ctx);
    // Runs an action that may fail from a slot or callback: failures become a message box.
    void guarded(const QString& title, const std::function<void()>& action);

    std::unique_ptr<ProjectService> project_service_;
    std::unique_ptr<StorageSettingsService> storage_settings_;
    std::shared_ptr<RecentProjectService> recent_service_;
    std::unique_ptr<UiThemePreferenceService> ui_theme_preferences_;
    StepPageSeams seams_;
    std::function<std::optional<QString>(QWidget*)> ask_project_name_;
    std::function<void()> quit_application_;
    QThreadPool recent_writes_;
    bool closing_ = false;
    bool opening_ = false;
    bool check_updates_ = false;
    int update_check_delay_ms_ = 1800;

    std::optional<ProjectContext> current_ctx_;
    // Replaced pages whose own work still runs.
    std::vector<QPointer<QWidget>> kept_pages_;
    // The page of each step (1-7) kept for the next visit, all of current_ctx_'s project, and the count
    // of stored changes (db::change_generation) when each last read what it shows.
    std::array<QPointer<QWidget>, LAST_STEP + 1> step_pages_; // index 1-7
    std::array<std::optional<std::uint64_t>, LAST_STEP + 1> step_page_reads_;
    // The furthest step a caller has just read (shown with the next page instead of a read of its own).
    std::optional<int> fresh_resume_;
    // Counts the furthest-step reads asked for: only the newest one's answer is shown.
    unsigned resume_reads_ = 0;
    // The furthest step last read, the project it belongs to and the count of stored changes when its
    // read began: while the count stays, a click on the header needs no read.
    struct KnownResume {
        std::filesystem::path root;
        int step = 1;
        std::uint64_t changes = 0;
    };
    std::optional<KnownResume> known_resume_;
    // A page built while the window opens its project, shown at the next turn of the event loop.
    struct AheadPage {
        QPointer<QWidget> page;
        int step = 0;
        std::filesystem::path root;
        std::uint64_t changes = 0; // db::change_generation() before it began its reads
    };
    AheadPage ahead_page_;
    // Counts the step changes asked for (header clicks, pages shown): a click whose furthest step is still
    // being read goes on only while no later one came.
    unsigned navigations_ = 0;
    unsigned pending_navigation_ = 0; // the click whose read runs; 0 when none
    bool step_navigation_locked_ = false;
    QPointer<QWidget> step_navigation_lock_owner_;

    WorkflowProgressHeader* progress_header_ = nullptr;
    QFrame* project_context_bar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    ProjectHomePage* home_ = nullptr;
};

} // namespace zorvan
