#pragma once

#include "core/json.h"
#include "services/project/project_context.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace zorvan {

// One reference of a unit as exported or sent to the canvas: its 图N position (from 1, in the order of
// the unit's video references), the binding, and the image file (none for a skipped reference).
struct UnitExportRecord {
    int position = 0;
    Json binding;
    std::optional<std::filesystem::path> image;
};

// The step-7 page's prompt packages: of one unit or of a whole episode, each unit a folder with its
// paste-ready prompt and its reference images copied as 图N. The files are written (and each picture
// checked whole) off the GUI thread. The building blocks (safe names, unique folders, image records) also
// serve the canvas push and the image windows.
class StoryboardExporter : public QObject {
    Q_OBJECT
public:
    // `prompt_text`: a unit's paste-ready prompt as the page compiles it. Boxes open over `page`.
    StoryboardExporter(ProjectContext ctx, std::function<std::string(const Json&)> prompt_text,
                       QWidget* page);

    // A name usable for a file or folder: runs of <>:"/\|?* and control characters become "_", spaces
    // and dots trimmed at both ends, the fallback when nothing is left, at most 80 characters.
    static std::string safe_name(const std::string& value, const std::string& fallback = "分镜交付");
    // A new folder inside `parent` (created with its ancestors) named by the safe name, with "_2",
    // "_3", ... behind it while the name is taken.
    static std::filesystem::path unique_folder(const std::filesystem::path& parent, const std::string& name);
    // An existing file inside the project folder, or nothing.
    std::optional<std::filesystem::path> resolve_image(const Json& stored_path) const;
    // (records in 图N order, "图{N}｜{name}" of each missing image).
    std::pair<std::vector<UnitExportRecord>, std::vector<std::string>>
    assets_for_unit(const Json& unit) const;
    // Writes a unit's export with its prompt text given: touches no state, so that it runs off the GUI
    // thread.
    static std::string write_unit_export(const std::filesystem::path& folder, const Json& unit,
                                         std::string text, const std::vector<UnitExportRecord>& records);

    void export_unit(const Json& unit);
    void export_episode(const Json& episode);
    // True until an export's outcome is shown.
    bool exporting() const { return exporting_; }

signals:
    // The line beside the page's bar (empty: cleared).
    void status(const QString& text);

private:
    std::optional<std::filesystem::path> choose_parent(const QString& title);
    // Writes a text export: UTF-8 with a byte-order mark, CR LF, one final line break.
    static void write_text(const std::filesystem::path& path, const std::string& text);
    // Runs an export's work off the GUI thread with `busy_text` shown. The work names the folder it makes
    // in `made` and returns what to show; when it throws, that folder is removed and the failure shown (a
    // full disk with `needed_bytes`, what the whole export writes).
    void start(const QString& busy_text, std::uintmax_t needed_bytes,
               std::function<std::function<void()>(std::filesystem::path& made)> work);

    ProjectContext ctx_;
    std::function<std::string(const Json&)> prompt_text_;
    QWidget* page_;
    bool exporting_ = false;
};

} // namespace zorvan
