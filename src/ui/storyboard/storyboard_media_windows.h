#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/storyboard/storyboard_edit_queue.h"
#include "ui/storyboard/theme_song_dialog.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace zorvan {

class AiCredentialService;
class ImageGenerationDialog;
class StoryboardAssetPanel;
class StoryboardEngine;
class StoryboardExporter;

// The media windows of the step-7 page: the image-generation windows (at most three, each bound to the
// target captured when it opened), the face-sculpt dialog and the theme-song page. The windows open over
// `host` (the page); the selected binding is asked of the asset panel. What a window produced goes to the
// page as a signal: the page stores it through its edits.
class StoryboardMediaWindows : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_IMAGE_WINDOWS = 3;

    // `dossier` is the visual dossier the page shows.
    StoryboardMediaWindows(const ProjectContext& ctx, QWidget* host, std::shared_ptr<StoryboardEngine> engine,
                           std::shared_ptr<AiCredentialService> credentials,
                           const StoryboardAssetPanel* assets, const StoryboardExporter* exporter,
                           std::function<const Json&()> dossier);
    ~StoryboardMediaWindows() override;

    // Opens an image window for the selected binding (at most three at a time); an image accepted in it
    // is bound to the target captured now, wherever the selection has moved since.
    void open_image_window();
    // Sculpts the selected identity master. `start`: the sliders of a sculpt whose write failed, shown
    // again so that nothing is lost.
    void open_face_sculpt(std::optional<Json> start = std::nullopt);
    void open_theme_song_page();

    // The binding's own image, then the images of the records it depends on: existing files inside the
    // project only, at most four, as absolute paths. Nothing for a binding that is not a mapping.
    std::vector<std::filesystem::path> auto_reference_paths(const Json& binding) const;
    // The open image windows, in opening order.
    std::vector<ImageGenerationDialog*> image_windows() const;
    ThemeSongWebDialog* theme_song_dialog() const { return theme_song_dialog_.data(); }
    // An image window's request is running (it holds the page's navigation).
    bool any_request_running() const;
    // At shutdown: every request is cancelled, then waited for up to `wait_ms` each.
    void cancel_requests();
    void wait_for_requests(int wait_ms);

signals:
    // An image window accepted its picture for `target`.
    void image_accepted(const QString& path, const AssetBindTarget& target);
    // A sculpt was applied in the dialog: the sliders are to be written to `target`, then (with
    // `generate_after`) an image window opened on it.
    void face_sculpt_applied(const AssetBindTarget& target, const Json& sliders, const QString& name,
                             bool generate_after);
    void requests_changed();

private:
    void image_window_finished(ImageGenerationDialog* window, int result);
    void inform(const QString& title, const QString& text);

    ProjectContext ctx_;
    QWidget* host_;
    std::shared_ptr<StoryboardEngine> engine_;
    std::shared_ptr<AiCredentialService> credentials_;
    const StoryboardAssetPanel* assets_;
    const StoryboardExporter* exporter_;
    std::function<const Json&()> dossier_;
    std::vector<QPointer<ImageGenerationDialog>> image_windows_;
    QPointer<ThemeSongWebDialog> theme_song_dialog_;
};

} // namespace zorvan
