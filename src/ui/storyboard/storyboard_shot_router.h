#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/storyboard/storyboard_page_view.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QLabel;

namespace zorvan {

class StoryboardAssetPanel;
class StoryboardCanvasPanel;
class StoryboardEngine;
class StoryboardPromptEditor;
class StoryboardShotList;
class StoryboardUnitActions;

// The shot and asset to select when the shot list is filled next (nothing: the first of each).
struct ShotSelection {
    std::optional<long long> unit_index;
    std::optional<std::pair<std::string, std::string>> asset; // (asset id, state name)
};

// The step-7 page's selected shot: it fills the shot list with the shown episode's units, keeps the unit
// of the selected row, and shows it in the prompt editor, the advice line, the asset panel and the shot
// tools. A unit a write stored again is merged into every copy the page holds. What belongs to the whole
// episode (header, status card, progress) the page shows when told.
class StoryboardShotRouter : public QObject {
    Q_OBJECT
public:
    // (episode index, unit index) of a unit mapping.
    using UnitKey = std::pair<long long, long long>;

    // The parts whose shot the router shows, and the advice line beside the bar.
    struct Parts {
        StoryboardShotList* shots = nullptr;
        StoryboardPromptEditor* prompt = nullptr;
        StoryboardAssetPanel* assets = nullptr;
        StoryboardUnitActions* unit_actions = nullptr;
        StoryboardCanvasPanel* canvas = nullptr;
        QLabel* check_line = nullptr;
    };
    // What the router reads and asks of the page.
    struct Page {
        // The shown episode: the page's own copy (a stored unit is merged into it).
        std::function<std::optional<Json>&()> episode;
        // A run or an edit holds the page.
        std::function<bool()> busy;
        // Draws the selected unit's prompt in the editor again.
        std::function<void()> refresh_prompt;
        // Shows a view read elsewhere with `selection`.
        std::function<void(StoryboardPageView, ShotSelection)> show_view;
    };

    StoryboardShotRouter(ProjectContext ctx, std::shared_ptr<StoryboardEngine> engine, Parts parts, Page page,
                         QObject* parent);

    // The unit of the selected shot.
    const std::optional<Json>& current_unit() const { return unit_; }
    // A shot of the shown episode, by that episode's number (not the number the unit carries).
    std::optional<UnitKey> unit_key(const Json& unit) const;
    std::optional<UnitKey> current_key() const;
    int shown_episode_index() const;
    // The selected shot is no longer shown (another episode comes).
    void forget_unit() { unit_.reset(); }
    // The selected unit takes the fields shown with it in the questions about it.
    void annotate_current_unit();

    // Fills the shot list with the shown episode's units and selects `selection` (or the first shot).
    void fill_shots(ShotSelection selection = {});
    // Shows the selected row's unit; typed prompt text of another shot is asked about first.
    void show_selected_shot();
    // After a reload: shows the selected shot again, the first when none is, nothing without shots.
    void refresh_after_reload();
    // Enables the shot tools for the selected shot and the page's state.
    void sync_shot_buttons();
    // The unit copies of the shown episode, the selected unit and the shot-list row of `key` take the
    // fields of a unit the store returned; an override it does not carry is removed from each.
    void merge_stored_unit(const Json& stored, const std::optional<UnitKey>& key);
    // Shows a view read after an edit; typed prompt text stays on its shot (and that shot's episode).
    void apply_view_keeping_prompt(StoryboardPageView view, ShotSelection selection);

signals:
    // The list is about to be filled with the shown episode: the page lays out for it.
    void filling(bool has_units);
    // The rows are filled, before a shot is selected: the page shows the episode's progress.
    void filled(bool has_units);

private:
    ProjectContext ctx_;
    std::shared_ptr<StoryboardEngine> engine_;
    Parts parts_;
    Page page_;
    std::optional<Json> unit_;
};

} // namespace zorvan
