#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/storyboard/storyboard_edit_queue.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPushButton;
class QWidget;

namespace zorvan {

class StoryboardEngine;
class StoryboardExporter;
struct StoryboardPageView;

// The selected shot's own actions on the step-7 page and the confirmation of the shown episode:
// regenerate or optimize the shot's unit (each asks first, then starts a targeted run), export it, copy
// its typed prompt, and confirm the episode to open the next one. It makes the three shot tools and the
// confirm button (the page places them) and keeps them enabled as the page's state allows.
class StoryboardUnitActions : public QObject {
    Q_OBJECT
public:
    // What the actions read and start on the page.
    struct Page {
        std::function<const std::optional<Json>&()> episode;
        // The selected shot's unit.
        std::function<const std::optional<Json>&()> unit;
        // Annotates the selected shot's unit for display (an optimize asks with the annotations).
        std::function<void()> annotate_unit;
        // A run or an edit holds the page: nothing may start.
        std::function<bool()> busy;
        // A generation run is going.
        std::function<bool()> running;
        // Starts a generation run of the shown episode.
        std::function<void(const StoryboardRunRequest&)> start_run;
        // Runs an edit after the ones queued before it.
        std::function<void(PageEdit)> queue_edit;
        // Shows a view read after an edit.
        std::function<void(const StoryboardPageView&)> show_view;
        // Typed prompt text is saved or dropped before the page moves on: false keeps it where it is.
        std::function<bool()> confirm_unsaved_prompt;
        // The episode after the shown one as the chooser lists it now.
        std::function<std::optional<int>()> next_episode;
        // The prompt as the editor shows it.
        std::function<QString()> prompt_text;
    };

    // Boxes open over `page_widget`.
    StoryboardUnitActions(ProjectContext ctx, Page page, StoryboardExporter* exporter, QWidget* page_widget);

    // The shot tools in `parent`, in their order: regenerate, optimize, export.
    std::vector<QPushButton*> build_shot_tools(QWidget* parent);
    // The button that confirms the shown episode, in `parent`.
    QPushButton* build_approve_button(QWidget* parent);
    // The four buttons (the busy look holds the keyboard focus of any of them).
    std::vector<QWidget*> tools() const;
    // Enables the shot tools for the selected shot; `allowed`: the page is idle and a shot is selected.
    void sync_shot_tools(bool allowed);
    // Enables the confirm button: the page is idle and the shown episode can be confirmed.
    void set_approvable(bool approvable);

    void approve_and_next();
    void regenerate_current_unit();
    void optimize_current_unit();
    void export_selected_unit();
    void copy_video_prompt();

signals:
    // The line beside the bar.
    void status(const QString& text);
    // An episode was confirmed: the story dossier changed.
    void episode_approved();

private:
    void warn(const QString& title, const QString& text);

    ProjectContext ctx_;
    Page page_;
    StoryboardExporter* exporter_;
    QWidget* page_widget_;
    QPushButton* regenerate_ = nullptr;
    QPushButton* optimize_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* approve_ = nullptr;
};

} // namespace zorvan
