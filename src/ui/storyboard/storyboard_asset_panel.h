#pragma once

#include "core/json.h"
#include "ui/storyboard/storyboard_edit_queue.h"

#include <QGroupBox>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTableView;

namespace zorvan {

class ReferenceDropZone;
class StoryboardAssetListModel;

// The asset panel of the step-7 page: the bindings of the selected shot in 图N order, the folder filter,
// the selected binding's rebuilt still-image prompt and its tools. It keeps its own copy of the shot it
// shows (the rows of its StoryboardAssetListModel refer to its bindings by position, so that two equal
// bindings stay apart) and signals what the user asked for; a bind or a skip goes to StoryboardAssetEdits,
// which queues it on the page's StoryboardEditQueue.
class StoryboardAssetPanel : public QGroupBox {
    Q_OBJECT
public:
    // (episode index, unit index) of the shot shown.
    using UnitKey = std::pair<long long, long long>;
    // (asset id, state name)
    using AssetKey = std::pair<std::string, std::string>;

    // `picture_folder`: where the picture chooser opens; `page_busy` says whether a run or an edit holds
    // the page (the tools wait for it).
    StoryboardAssetPanel(QString picture_folder, std::function<bool()> page_busy, QWidget* parent = nullptr);

    // Shows the bindings of `unit` of episode `episode_index` (`key`: the shot as the page knows it); the
    // row of the pending selection is selected, else the first.
    void show_unit(const Json& unit, std::optional<UnitKey> key, int episode_index);
    // Empties the panel and shows its empty state in place of the list; with `keep_shown` (a shot is
    // selected at once, whose assets replace the list) the list and the binding's text stay until then.
    void reset(bool keep_shown = false);
    void set_empty_text(const QString& text);
    void set_actions_visible(bool visible);
    // The visual dossier the selected binding's prompt is rebuilt from.
    void set_dossier(const Json& dossier) { dossier_ = dossier; }
    // The row to select when the list is filled next (nothing: the first).
    void set_pending_selection(std::optional<AssetKey> asset) { pending_selection_ = std::move(asset); }
    // Selects the row of the asset state; false when the list has none.
    bool select_asset(const AssetKey& asset);
    // The tools as the page's state allows: all off while it is busy.
    void apply_busy_look(bool busy);
    void set_episode_exportable(bool exportable);
    // The list's least height: three rows with the header folded, else one whole row.
    void fit_list(bool header_collapsed);

    const std::optional<Json>& current_asset() const { return current_asset_; }
    // The bind target of `binding` (the selected one when absent) in the shown shot.
    std::optional<AssetBindTarget> bind_target(const std::optional<Json>& binding = std::nullopt) const;
    // Every binding of the list, shown or filtered out.
    std::vector<const Json*> bindings() const;
    // Their positions in the shot's asset_bindings, in display order.
    const std::vector<std::size_t>& positions() const { return all_assets_; }
    // The asset states of the list that still need a picture.
    std::size_t pictures_awaited() const;
    // After a skip of `skipped`: selects the next row that awaits a picture (true), else the skipped row
    // again at the list's scroll position before.
    bool select_after_skip(const AssetKey& skipped, int list_scroll);
    int list_scroll() const;
    QSplitter* splitter() const { return splitter_; }
    // The controls a busy look disables (to hold the focus of one of them).
    std::vector<QWidget*> tools() const;

    void copy_asset_prompt();
    void show_selected_asset();

signals:
    // The user chose or dropped a picture for the selected binding.
    void bind_requested(const QString& path);
    // A picture is about to be chosen or dropped: what its bind reads may be read meanwhile.
    void bind_expected();
    void skip_requested();
    void regenerate_requested();
    void face_sculpt_requested();
    void export_episode_requested();
    void status(const QString& text);
    // The page's image button for the selected binding.
    void image_button_changed(const QString& text, bool enabled);

private:
    void build();
    void choose_reference_file();
    void refresh_folder_options(const std::vector<std::size_t>& bindings);
    void apply_filter();
    void render();
    void show_image_button_idle();
    void sync_buttons();
    Json* binding_of_row(int row);
    int row_of(const AssetKey& asset) const;
    void keep_current_in_view();
    const Json& own_bindings() const;

    QString picture_folder_;
    std::function<bool()> page_busy_;
    Json dossier_ = Json::object();
    // The shot shown, its key and episode.
    std::optional<Json> unit_;
    std::optional<UnitKey> unit_key_;
    int episode_index_ = 0;
    std::vector<std::size_t> all_assets_;
    std::optional<Json> current_asset_;
    std::optional<std::size_t> current_asset_index_;
    std::optional<AssetKey> pending_selection_;

    QLabel* empty_state_ = nullptr;
    QComboBox* folder_combo_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QTableView* table_ = nullptr;
    StoryboardAssetListModel* model_ = nullptr;
    // Set while the panel itself changes the rows: their selection changes are not the user's.
    bool quiet_ = false;
    QPlainTextEdit* prompt_ = nullptr;
    QWidget* action_area_ = nullptr;
    ReferenceDropZone* drop_zone_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* more_button_ = nullptr;
    QWidget* tools_panel_ = nullptr;
    QPushButton* skip_button_ = nullptr;
    QPushButton* regenerate_button_ = nullptr;
    QPushButton* face_sculpt_button_ = nullptr;
    QPushButton* export_episode_button_ = nullptr;
};

} // namespace zorvan
