#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/storyboard/storyboard_edit_queue.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace zorvan {

class StoryboardPromptEditor;
class StoryboardShotRouter;

// The selected shot's prompt on the step-7 page: what the prompt editor shows of it in either view (the
// structured fields, or the full prompt as it is copied, exported and pushed), and the saves of typed
// text and restores of the AI's prompt, each queued on the edit queue and merged into the shot when
// stored. The shot is the router's; the editor keeps what was typed.
class StoryboardPromptEdits : public QObject {
    Q_OBJECT
public:
    // What the prompt edits ask of the page.
    struct Hooks {
        // A run or an edit holds the page.
        std::function<bool()> busy;
        // The shown episode (its rule pack and prompt variant compile a shot's prompt).
        std::function<const std::optional<Json>&()> episode;
        // The visual dossier (its style fills a shot that has none).
        std::function<const Json&()> dossier;
        std::function<void(PageEdit)> queue_edit;
    };

    // `host` (the page) is the parent and the window the messages open over.
    StoryboardPromptEdits(ProjectContext ctx, StoryboardPromptEditor* editor, StoryboardShotRouter* router,
                          Hooks page, QWidget* host);

    // The full prompt of `unit` as the user copies, exports and pushes it.
    std::string prompt_text(const Json& unit) const;
    // Draws the selected shot's prompt in the editor's chosen view.
    void redraw();
    // Stores the typed full prompt of the selected shot (false when nothing was taken); `finished` hears
    // whether it was stored.
    bool save(std::function<void(bool)> finished = {});
    // Stores the typed text and returns once the store has ended: true when it was stored.
    bool save_and_wait();
    // Puts the AI's prompt back on the selected shot, asking first when typed text would be dropped.
    bool restore_original();

signals:
    // The line beside the page's progress bar.
    void status(const QString& text);
    // A save or restore stored a new revision of the workspace.
    void dossier_changed();

private:
    // The unit with the style texts its prompt is compiled with.
    Json payload(const Json& unit) const;
    // The unit's stored full prompt, else the prompt compiled from `payload` (made here when not given).
    std::string full_prompt(const Json& unit, const Json* given_payload = nullptr) const;

    ProjectContext ctx_;
    StoryboardPromptEditor* editor_;
    StoryboardShotRouter* router_;
    Hooks page_;
    QWidget* host_;
};

} // namespace zorvan
