#pragma once

#include "services/project/project_context.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

// The page contract between the main window and the step pages.
//
// Every step page is a widget built with the open project's ProjectContext and the callbacks below (an
// empty std::function is an absent callback). A page that gives its PageWork a refresh entry is kept
// by the window while its project stays open, one per step: when another page replaces it, it leaves
// the stack (PageWork::leave: its timers and polls stop), and a later visit of its step shows it again
// after PageWork::come_back has run its refresh (what it shows is read again, so edits made on other
// steps show). A page without one is built anew on every visit. A replaced page that is not kept, and
// every kept page once its project is switched or closed, leaves the stack and is destroyed once
// nothing it started itself still runs (its PageWork, below): at once for most pages, later for a page
// whose own threads or run go on, which stays hidden and out of the stack until then. Work that must
// outlive its page belongs to the process-wide task managers (the step-1 archive build, steps 4 and 5);
// a page built later follows that work from its manager. So no hidden page keeps a timer, a poll or a
// read going. Each subsystem plugs its page in by replacing the body of its builder in
// src/ui/<capability>/*_step_pages.cpp; until then the builder returns a PlaceholderStepPage.
namespace zorvan {

// The workflow's steps are numbered FIRST_STEP to LAST_STEP (their table: ui/shell/step_table.h).
constexpr int FIRST_STEP = 1;
constexpr int LAST_STEP = 7;

struct StepPageCallbacks {
    std::function<void()> on_continue;
    std::function<void()> on_back;
    std::function<void()> on_dossier_changed;
    std::function<void()> on_rebalance;
    // Where the window will show the page (its page stack), or null. A builder that makes the page its
    // child spares the page a second styling of its whole tree when it joins the stack.
    QWidget* parent = nullptr;
};

// The step-7 page's part of the contract: the window hides the workflow header while the page reports
// its title panel collapsed, and honours its navigation lock while it is the current page.
class StoryboardPageBase : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Hides (true) or shows the page's own title panel and emits header_collapse_changed.
    virtual void set_header_panel_collapsed(bool collapsed) = 0;
    // At quit: cancels the page's requests and waits for its threads, at most `wait_ms` each.
    virtual void shutdown(int wait_ms) { (void)wait_ms; }
    // The model run the page has going, named for the question asked before the window closes
    // ("第7步分镜生成"); empty when none.
    virtual QString running_model_run() const { return {}; }

signals:
    void header_collapse_changed(bool collapsed);
    // Emitted only when the value changes.
    void navigation_lock_changed(bool locked);
};

// The work a step page started itself and that must end before the page may be destroyed: its own
// threads (an import, an edit, a read or a background call) and whatever else the page says is still
// going (a run that holds the navigation lock, a queue of edits, a window of its own). A child object
// of the page, made on first use by of(); pages follow each worker they start, and a background call
// whose context lies inside a page is followed without the page's help once the page has made its
// PageWork (pages that start calls as they open make it first). The window keeps a replaced page while
// running() holds, and destroys it once `ended` is emitted.
class PageWork : public QObject {
    Q_OBJECT
public:
    // The page's work, made (as a child of `page`) when the page has none yet.
    static PageWork* of(QWidget* page);
    // The page's work if it has any; null otherwise.
    static PageWork* find(const QWidget* page);
    // The work of the page that `object` belongs to (itself or an ancestor holding a PageWork); null when
    // none of them has one.
    static PageWork* around(QObject* object);

    // Counts `work` (a worker, a thread, a window) as running until it is destroyed.
    void follow(QObject* work);
    // Work the page keeps track of itself (a run, a queue); asked along with the followed objects.
    void set_still_running(std::function<bool()> still_running);
    bool running() const;
    // For the page, when work behind set_still_running may have ended: `ended` follows if nothing runs.
    void recheck();

    // Called by the window when it replaces the page: the page is hidden, so it stops its timers and
    // polls and starts no read for showing. Emits `left` once per leaving.
    void leave();
    bool has_left() const { return left_; }

    // What a kept page runs when it is visited again: it reads what it shows once more (and starts the
    // timers its leaving stopped). A page with one is kept between visits.
    void set_refresh(std::function<void()> refresh);
    bool refreshable() const { return static_cast<bool>(refresh_); }
    // Called by the window before it shows a kept page again: clears has_left(), emits `returned` (the
    // page starts its timers and polls again) and runs the refresh (`changed` false: nothing stored has
    // changed since the page's last read, which then stands).
    void come_back(bool changed = true);

signals:
    // Nothing the page started runs any more (emitted after a followed object is destroyed or a recheck).
    void ended();
    void left();
    void returned();

private:
    explicit PageWork(QWidget* page);

    std::vector<QPointer<QObject>> followed_;
    std::function<bool()> still_running_;
    std::function<void()> refresh_;
    bool left_ = false;
};

// A page that can hold what the user has not saved yet (typed text). The window asks it before it
// leaves the page for another step and before it closes; false keeps the user on the page.
class LeaveGuardedPage {
public:
    virtual ~LeaveGuardedPage() = default;
    virtual bool confirm_leave() = 0;
};

// Caption of a step (1-7), as the step table labels it; empty outside the workflow.
QString step_caption(int step);

// A plain page that states the step's name, for steps whose page has not been built yet.
class PlaceholderStepPage : public QWidget {
    Q_OBJECT
public:
    PlaceholderStepPage(int step, const ProjectContext& ctx, StepPageCallbacks callbacks,
                        QWidget* parent = nullptr);
    int step() const { return step_; }
    const ProjectContext& ctx() const { return ctx_; }
    const StepPageCallbacks& callbacks() const { return callbacks_; }

private:
    int step_;
    ProjectContext ctx_;
    StepPageCallbacks callbacks_;
};

// The placeholder of step 7, which also carries the header-collapse contract.
class PlaceholderStoryboardPage : public StoryboardPageBase {
    Q_OBJECT
public:
    PlaceholderStoryboardPage(const ProjectContext& ctx, StepPageCallbacks callbacks,
                              QWidget* parent = nullptr);
    void set_header_panel_collapsed(bool collapsed) override;
    bool header_panel_collapsed() const { return collapsed_; }
    const StepPageCallbacks& callbacks() const { return callbacks_; }

private:
    ProjectContext ctx_;
    StepPageCallbacks callbacks_;
    QWidget* title_panel_ = nullptr;
    bool collapsed_ = false;
};

// The page builders, one per step, each owned by the subsystem of its step.
QWidget* build_source_license_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks);    // 1
QWidget* build_requirements_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks);      // 2
QWidget* build_adaptation_plan_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks);   // 3
QWidget* build_episode_plan_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks);      // 4
QWidget* build_script_generation_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks); // 5
QWidget* build_delivery_export_page(const ProjectContext& ctx, const StepPageCallbacks& callbacks);   // 6
StoryboardPageBase* build_storyboard_workspace_page(const ProjectContext& ctx,
                                                    const StepPageCallbacks& callbacks); // 7

// begin of StoryboardAssetService: marks the storyboard stage started before the step-7 page is built.
void begin_storyboard_stage(const ProjectContext& ctx);
// shutdown of the process-wide task managers of steps 4 and 5 (wait_ms per worker).
void shutdown_episode_balance_task_manager(int wait_ms);
void shutdown_script_generation_task_manager(int wait_ms);
// The model run each of those managers has going, named for the question asked before the window
// closes; empty when none.
QString running_episode_balance_run();
QString running_script_generation_run();

// What the main window reaches through the contract; tests replace single entries.
struct StepPageSeams {
    std::function<QWidget*(int step, const ProjectContext&, const StepPageCallbacks&)> build_page;
    std::function<void(const ProjectContext&)> begin_storyboard;
    std::function<void(int wait_ms)> shutdown_episode_balance;
    std::function<void(int wait_ms)> shutdown_script_generation;
    // Empty functions report no run.
    std::function<QString()> episode_balance_run;
    std::function<QString()> script_generation_run;

    // The builders and services above.
    static StepPageSeams defaults();
};

} // namespace zorvan
