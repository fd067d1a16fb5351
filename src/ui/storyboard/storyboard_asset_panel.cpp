// The asset panel of the step-7 page: the bindings of the selected shot in 图N order, the folder filter,
// the selected binding's rebuilt still-image prompt, copy, and the tools that ask for a bind (chooser or
// drop), a skip, a new prompt, a face sculpt or an export.
#include "ui/storyboard/storyboard_asset_panel.h"

#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/shell/flow_layout.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/storyboard/reference_drop_zone.h"
#include "ui/storyboard/storyboard_asset_list_model.h"
#include "ui/storyboard/storyboard_labels.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_panel_widgets.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>

namespace zorvan {

using storyboard_ui::binding_state;
using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::whole;

namespace {

// Shows the bindings of one shot and keeps the list, the prompt text and the buttons in step with
// the selected one. The show_unit method copies the shot, picks and sorts positions in its
// asset_bindings and calls render, which fills the table model and selects a row; the selection
// then runs show_selected_asset, which rebuilds the prompt in the copy, and sync_buttons. The
// positions in all_assets_ and in the rows belong to that copy in unit_, so they must be replaced
// together with it. While quiet_ is set, selection changes caused by a refill are ignored.
// Binding, skipping, regenerating, sculpting and exporting are not done here but passed on as
// signals.
const QString ASSET_EMPTY_TEXT = QStringLiteral(
    "专属资产会在这里出现\n\n分镜生成后，先在左侧选择一个镜头；这里才会显示该镜头需要的人物、场景和道具。");
const QString NO_ASSETS_TEXT =
    QStringLiteral("当前镜头不需要单独准备专属资产\n\n你仍可使用左侧完整分镜词，或继续选择其他镜头。");

std::string upper(const Json& value) {
    return text::to_upper(scalar_form(value));
}

using AssetKey = StoryboardAssetPanel::AssetKey;

// The identity of an asset state: the asset id and the state as binding_state gives it. Two
// bindings of a shot may share a key, so a key can stand for several rows.
AssetKey key_of(const Json& binding) {
    return {scalar_form(member(binding, "asset_id")), binding_state(binding)};
}

// Sorts characters before locations before props; any other type gets 9 and goes to the end.
int type_rank(const Json& binding) {
    const std::string type = upper(member(binding, "asset_type"));
    return type == "CHARACTER" ? 0 : type == "LOCATION" ? 1 : type == "PROP" ? 2 : 9;
}

bool is_no_asset(const Json& binding) {
    return upper(member(binding, "decision")) == "NO_ASSET";
}

// A binding that still needs its picture (or its master's first).
bool awaits_picture(const Json& binding) {
    if (!binding.is_object() || is_no_asset(binding) ||
        !StoryboardAssetService::_asset_requires_reference(binding)) {
        return false;
    }
    // Three statuses end the wait. Anything else, an empty or unknown status included, counts as
    // still waiting.
    const std::string status = scalar_form(member(binding, "preparation_status"));
    return status != "BOUND" && status != "SKIPPED" && status != "NOT_REQUIRED";
}

// The asset states among the panel's bindings (positions in `own`) that still need a picture.
std::size_t awaited_states(const Json& own, const std::vector<std::size_t>& positions) {
    // The set counts an asset state once however many bindings use it: three waiting bindings, two
    // of them with the same key, give 2.
    std::set<AssetKey> keys;
    for (const std::size_t position : positions) {
        if (own.is_array() && position < own.size() && awaits_picture(own[position])) {
            keys.insert(key_of(own[position]));
        }
    }
    return keys.size();
}

} // namespace

// ---- building ----

StoryboardAssetPanel::StoryboardAssetPanel(QString picture_folder, std::function<bool()> page_busy,
                                           QWidget* parent)
    : QGroupBox(QStringLiteral("右侧｜当前镜头对应的专属资产"), parent),
      picture_folder_(std::move(picture_folder)), page_busy_(std::move(page_busy)) {
    setObjectName(QStringLiteral("storyboardAssetPanel"));
    // The widgets must exist before the connections below. The table's selection model in
    // particular is created by setModel() in build(), so an earlier connection would miss it.
    build();
    connect(folder_combo_, &QComboBox::currentIndexChanged, this, [this] { apply_filter(); });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Refills remove rows and so change the selection. With quiet_ set they do not rebuild a
        // prompt halfway through; render shows the right binding once the rows are in place.
        if (!quiet_) {
            show_selected_asset();
        }
    });
    connect(drop_zone_, &ReferenceDropZone::clicked, this, [this] { choose_reference_file(); });
    // A file dragged over the box is likely dropped: what its bind reads is read meanwhile.
    connect(drop_zone_, &ReferenceDropZone::drag_entered, this, &StoryboardAssetPanel::bind_expected);
    connect(drop_zone_, &ReferenceDropZone::file_dropped, this, &StoryboardAssetPanel::bind_requested);
    connect(copy_button_, &QPushButton::clicked, this, [this] { copy_asset_prompt(); });
    connect(skip_button_, &QPushButton::clicked, this, &StoryboardAssetPanel::skip_requested);
    connect(regenerate_button_, &QPushButton::clicked, this, &StoryboardAssetPanel::regenerate_requested);
    connect(face_sculpt_button_, &QPushButton::clicked, this, &StoryboardAssetPanel::face_sculpt_requested);
    connect(export_episode_button_, &QPushButton::clicked, this,
            &StoryboardAssetPanel::export_episode_requested);
}

void StoryboardAssetPanel::build() {
    auto* layout = new QVBoxLayout(this);

    empty_state_ = storyboard_ui::empty_state(QString(), this);
    empty_state_->setObjectName(QStringLiteral("assetEmptyState"));
    layout->addWidget(empty_state_, 1);

    folder_combo_ = theme::style_combo(new QComboBox(this), 160);
    folder_combo_->setObjectName(QStringLiteral("storyboardAssetFolderCombo"));
    layout->addWidget(folder_combo_);

    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setObjectName(QStringLiteral("storyboardAssetSplitter"));
    table_ = new QTableView(splitter_);
    // setModel() does not take ownership, so the table is made the model's parent and deletes it.
    model_ = new StoryboardAssetListModel(table_);
    table_->setModel(model_);
    storyboard_ui::make_read_only(table_);
    table_->setObjectName(QStringLiteral("storyboardAssetTable"));
    // The table fits its panel: the short columns take their texts, the four text columns share the rest
    // and wrap what does not fit on one line ("已跳过（本镜不生成）" in a narrow panel), so that no column
    // hides behind a sideways scroll bar.
    for (int column = 2; column <= 5; ++column) {
        table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Stretch);
    }
    table_->horizontalHeader()->setMinimumSectionSize(48);
    table_->setWordWrap(true);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Rows of one and two lines: scrolled by pixels, a row asked for is shown whole.
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Wrapped rows change the scroll range when their heights are worked out, which may push the
    // current row out of view; each change of the range brings it back.
    connect(table_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { keep_current_in_view(); });
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Where both scroll bars meet, the panel shows through (a light square in the dark theme otherwise).
    // Rows a little lower than the other lists': a third row in view in a laptop's maximized window.
    table_->setStyleSheet(
        QStringLiteral("QAbstractScrollArea::corner { background: transparent; border: none; }"
                       "QTableView::item { padding: 4px 8px; }"));
    prompt_ = new QPlainTextEdit(splitter_);
    prompt_->setObjectName(QStringLiteral("storyboardAssetPrompt"));
    prompt_->setPlaceholderText(QStringLiteral("选择人物、场景或道具后，这里会显示可直接生图的完整提示词。"));
    prompt_->setReadOnly(true);
    storyboard_ui::fill_two_pane_splitter(splitter_, table_, prompt_);
    layout->addWidget(splitter_, 1);

    action_area_ = new QWidget(this);
    action_area_->setObjectName(QStringLiteral("storyboardAssetActions"));
    auto* area = new QVBoxLayout(action_area_);
    area->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    row->setSpacing(7);
    drop_zone_ = new ReferenceDropZone(action_area_);
    drop_zone_->setObjectName(QStringLiteral("storyboardReferenceDropZone"));
    // Nothing can be dropped until sync_buttons finds a selected asset that accepts a picture.
    drop_zone_->setEnabled(false);
    row->addWidget(drop_zone_, 1);
    copy_button_ = storyboard_ui::tool_button(QStringLiteral("复制当前资产的生图提示词"), QString(), false,
                                              action_area_);
    copy_button_->setObjectName(QStringLiteral("storyboardCopyAssetButton"));
    row->addWidget(copy_button_);
    more_button_ = new QPushButton(QStringLiteral("更多资产工具"), action_area_);
    more_button_->setObjectName(QStringLiteral("storyboardAssetMoreButton"));
    row->addWidget(more_button_);
    area->addLayout(row);

    tools_panel_ = new QWidget(action_area_);
    tools_panel_->setObjectName(QStringLiteral("storyboardAssetTools"));
    auto* tools = new FlowLayout(tools_panel_, 7);
    skip_button_ = storyboard_ui::tool_button(QStringLiteral("跳过本次上传"), QString(), false, tools_panel_);
    skip_button_->setObjectName(QStringLiteral("storyboardSkipAssetButton"));
    regenerate_button_ =
        storyboard_ui::tool_button(QStringLiteral("重新生成人物/场景/道具"), QString(), false, tools_panel_);
    regenerate_button_->setObjectName(QStringLiteral("storyboardRegenerateAssetsButton"));
    face_sculpt_button_ = storyboard_ui::tool_button(
        QStringLiteral("捏脸"),
        QStringLiteral("仅人物五官母版可用。以母版图和五官描述为底，拉条后写回母版提示词。"), false,
        tools_panel_);
    face_sculpt_button_->setObjectName(QStringLiteral("storyboardFaceSculptButton"));
    export_episode_button_ = storyboard_ui::tool_button(
        QStringLiteral("导出本集"), QStringLiteral("导出本集全部分镜、提示词和资产图"), false, tools_panel_);
    export_episode_button_->setObjectName(QStringLiteral("storyboardExportEpisodeButton"));
    // One list serves both the layout and the menu of the more button, so a new tool has to be
    // added here to get into both.
    const std::vector<QPushButton*> asset_tools{skip_button_, regenerate_button_, face_sculpt_button_,
                                                export_episode_button_};
    for (QPushButton* button : asset_tools) {
        tools->addWidget(button);
    }
    area->addWidget(tools_panel_);
    storyboard_ui::bind_tool_menu(more_button_, tools_panel_, asset_tools);
    layout->addWidget(action_area_);
}

void StoryboardAssetPanel::fit_list(bool header_collapsed) {
    // A collapsed header leaves more height, so the minimum is worked out with 3 instead of 1.
    int least = storyboard_ui::list_minimum_height(table_, header_collapsed ? 3 : 1);
    if (!header_collapsed) {
        // An asset's row may take two lines ("已跳过（本镜不生成）" in a narrow panel): one shows whole.
        least += table_->fontMetrics().lineSpacing();
    }
    table_->setMinimumHeight(least);
}

// The controls that a busy page switches off. The table, the folder box and the prompt are not
// among them, so the user can go on browsing meanwhile.
std::vector<QWidget*> StoryboardAssetPanel::tools() const {
    return {copy_button_, regenerate_button_,     drop_zone_,
            skip_button_, export_episode_button_, face_sculpt_button_};
}

void StoryboardAssetPanel::set_empty_text(const QString& text) {
    empty_state_->setText(text);
}

void StoryboardAssetPanel::set_actions_visible(bool visible) {
    action_area_->setVisible(visible);
}

void StoryboardAssetPanel::set_episode_exportable(bool exportable) {
    export_episode_button_->setEnabled(exportable);
}

void StoryboardAssetPanel::apply_busy_look(bool busy) {
    // Going busy disables the whole set, but coming back does not enable it wholesale:
    // sync_buttons decides for the selected asset. The export button is not touched on the way
    // back; it needs a call of set_episode_exportable.
    if (busy) {
        for (QWidget* control : tools()) {
            control->setEnabled(false);
        }
        return;
    }
    if (current_asset_) {
        // sync_buttons asks page_busy_ again, so the page must already report itself idle when it
        // calls this with false, or the buttons stay disabled.
        sync_buttons();
    } else {
        show_image_button_idle();
    }
}

// ---- filling the panel ----

const Json& StoryboardAssetPanel::own_bindings() const {
    // The reference leads into unit_ and is outdated once show_unit assigns another shot. The
    // value need not be an array, so callers test is_array() before they index it.
    return member(unit_, "asset_bindings");
}

// Returns a writable pointer into the panel's own copy of the shot, which show_selected_asset uses
// to store the rebuilt prompt. The result is null for a row that does not exist, such as -1, for a
// missing shot or array, and for an entry that is not an object.
Json* StoryboardAssetPanel::binding_of_row(int row) {
    const std::optional<std::size_t> position = model_->position(row);
    if (!unit_ || !position) {
        return nullptr;
    }
    const auto found = unit_->find("asset_bindings");
    if (found == unit_->end() || !found->is_array()) {
        return nullptr;
    }
    if (*position >= found->size() || !(*found)[*position].is_object()) {
        return nullptr;
    }
    return &(*found)[*position];
}

void StoryboardAssetPanel::reset(bool keep_shown) {
    // Dropped in both modes: even with the rows still visible, copying does nothing and
    // bind_target without an explicit binding returns nothing until an asset is selected again.
    current_asset_.reset();
    empty_state_->setText(ASSET_EMPTY_TEXT);
    if (keep_shown) {
        // The rows and the selected binding stay until the shot's assets are shown again; rows of the same
        // shot are kept then.
        return;
    }
    all_assets_.clear();
    current_asset_index_.reset();
    {
        // Removing the rows changes the selection, which must not lead to show_selected_asset
        // during the clearing.
        const QScopedValueRollback<bool> quiet(quiet_, true);
        model_->clear();
    }
    prompt_->clear();
    empty_state_->setVisible(true);
    folder_combo_->setVisible(false);
    splitter_->setVisible(false);
    // Nothing of the binding shown before may stay behind (another episode's "为…生图").
    show_image_button_idle();
}

void StoryboardAssetPanel::show_unit(const Json& unit, std::optional<UnitKey> key, int episode_index) {
    // The copy comes first, because own_bindings() and the references returned by the selectors
    // below point into unit_, not into the argument.
    unit_ = unit;
    unit_key_ = key;
    episode_index_ = episode_index;
    current_asset_.reset();
    std::vector<std::size_t> list;
    const Json& own = own_bindings();
    if (own.is_array() && !own.empty()) {
        // The selector's result is turned into keys, and the shot is then searched by key. If it
        // returns one binding of a state that stands at positions 2 and 5, both positions enter
        // the list.
        std::set<AssetKey> panel_keys;
        for (const Json* binding : StoryboardAssetService::assets_for_unit_panel(*unit_)) {
            panel_keys.insert(key_of(*binding));
        }
        for (std::size_t i = 0; i < own.size(); ++i) {
            if (own[i].is_object() && panel_keys.count(key_of(own[i])) > 0) {
                list.push_back(i);
            }
        }
        // Two lookups into the order used for the 图N numbers: by exact asset state, and by asset
        // id alone. As emplace keeps the first entry, an id that occurs in several states takes
        // the place of its first one.
        std::map<AssetKey, std::size_t> key_position;
        std::map<std::string, std::size_t> id_position;
        const storyboard::BindingRefs shown = StoryboardAssetService::assets_for_video_prompt(*unit_);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            key_position.emplace(key_of(*shown[i]), i);
            id_position.emplace(scalar_form(member(*shown[i], "asset_id")), i);
        }
        // Example: with the order A/base, B/rain, a binding B/dry has no key of its own, is found
        // by its id and gets 1, the same as B/rain. An asset absent from that order gets 1000000
        // and follows the others of its type.
        auto position = [&](std::size_t at) -> std::size_t {
            const Json& binding = own[at];
            if (const auto found = key_position.find(key_of(binding)); found != key_position.end()) {
                return found->second;
            }
            if (const auto found = id_position.find(scalar_form(member(binding, "asset_id")));
                found != id_position.end()) {
                return found->second;
            }
            return 1000000;
        };
        // Type goes before position: a prop at place 0 still follows a character at place 3. Equal
        // ranks and places are common, as different states may share an id, and the stable sort
        // leaves those in the order of asset_bindings.
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            const int rank_a = type_rank(own[a]);
            const int rank_b = type_rank(own[b]);
            if (rank_a != rank_b) {
                return rank_a < rank_b;
            }
            return position(a) < position(b);
        });
    }

    const bool empty = list.empty();
    empty_state_->setVisible(empty);
    folder_combo_->setVisible(!empty);
    splitter_->setVisible(!empty);
    if (empty) {
        empty_state_->setText(NO_ASSETS_TEXT);
    }
    // The order of these three steps matters: render reads all_assets_ and the filter chosen in
    // the folder box, so both must fit the new shot before it runs.
    all_assets_ = std::move(list);
    refresh_folder_options(all_assets_);
    render();
}

void StoryboardAssetPanel::refresh_folder_options(const std::vector<std::size_t>& bindings) {
    // Read before the box may be cleared, as the choice would be lost by then.
    const QString previous = folder_combo_->currentData().toString();
    std::set<std::string> scene_names; // code-point order, as UTF-8 bytes sort
    const Json& own = own_bindings();
    for (const std::size_t position : bindings) {
        if (!own.is_array() || position >= own.size()) {
            continue;
        }
        const Json& binding = own[position];
        // Only locations get a folder of their own, one per distinct trimmed name; blank names are
        // left out.
        if (upper(member(binding, "asset_type")) == "LOCATION") {
            const std::string name = text::trim(scalar_form(member(binding, "name")));
            if (!name.empty()) {
                scene_names.insert(name);
            }
        }
    }
    std::vector<std::pair<QString, QString>> options{
        {QStringLiteral("当前镜头全部资产"), QString()},
        {QStringLiteral("人物"), QStringLiteral("type:CHARACTER")},
        {QStringLiteral("场景"), QStringLiteral("type:LOCATION")},
        {QStringLiteral("道具"), QStringLiteral("type:PROP")}};
    for (const std::string& name : scene_names) {
        options.emplace_back(QStringLiteral("场景文件夹｜") + q(name), QStringLiteral("name:") + q(name));
    }
    // Stays in force to the end of the method. Clearing, adding and setting the index would
    // otherwise emit currentIndexChanged and render the list through apply_filter before show_unit
    // does so itself.
    const QSignalBlocker blocker(folder_combo_);
    // The same choices stay as they are (a refill would repaint the box).
    bool same = folder_combo_->count() == static_cast<int>(options.size());
    for (int i = 0; same && i < folder_combo_->count(); ++i) {
        const auto& [text, data] = options[static_cast<std::size_t>(i)];
        same = folder_combo_->itemText(i) == text && folder_combo_->itemData(i).toString() == data;
    }
    if (!same) {
        folder_combo_->clear();
        for (const auto& [text, data] : options) {
            folder_combo_->addItem(text, data);
        }
    }
    // The choice is found again by its data, not by its index, since the scene folders differ from
    // shot to shot. If the former scene is not in the new shot, findData gives -1 and the first
    // entry, the whole shot, is chosen.
    const int again = folder_combo_->findData(previous);
    folder_combo_->setCurrentIndex(again >= 0 ? again : 0);
}

void StoryboardAssetPanel::apply_filter() {
    // With no assets the empty state is on display, and there is nothing to filter.
    if (!all_assets_.empty()) {
        render();
    }
}

// Fills the rows for the current shot and filter and makes sure that one of them is selected and
// shown. It runs for a new shot as well as for a changed folder.
void StoryboardAssetPanel::render() {
    static const Json no_unit;
    // The key is passed only along with a shot; without it the model replaces its rows and cannot
    // keep them by mistake.
    const std::optional<UnitKey> unit = unit_ ? unit_key_ : std::nullopt;
    bool same_rows = false;
    {
        // The block ends quiet_ before the selection further down, which has to reach
        // show_selected_asset again.
        const QScopedValueRollback<bool> quiet(quiet_, true);
        same_rows = model_->fill(unit_ ? *unit_ : no_unit, all_assets_,
                                 folder_combo_->currentData().toString(), unit);
        // Replaced rows take their prompt with them. With kept rows the old text stays until the
        // new one is set, so the box does not go blank in between.
        if (!same_rows) {
            prompt_->clear();
        }
    }
    // Disabled first and enabled again by sync_buttons once an asset is selected, so a list
    // without rows leaves them off. The export button is left out because it concerns the episode,
    // not an asset.
    for (QWidget* control : std::initializer_list<QWidget*>{copy_button_, drop_zone_, skip_button_,
                                                            regenerate_button_, face_sculpt_button_}) {
        control->setEnabled(false);
    }
    if (!own_bindings().is_array()) {
        return;
    }
    if (model_->rowCount() > 0) {
        // row_of searches the rows of the model, so this works only after the fill. If no
        // selection is pending, or the filter hides the asset, the result is -1 and max() turns it
        // into the first row.
        const int wanted = pending_selection_ ? row_of(*pending_selection_) : -1;
        const int row = std::max(wanted, 0);
        // Selecting a row that is already selected emits no selectionChanged, so the details would
        // keep showing the data of the previous copy of the shot.
        if (same_rows && table_->currentIndex().row() == row &&
            table_->selectionModel()->isRowSelected(row, QModelIndex())) {
            // Selected already: its binding is shown again from the new copy.
            show_selected_asset();
        } else {
            // Its signal runs show_selected_asset, which also sets the buttons.
            table_->selectRow(row);
        }
        // The row asked for stays in view. A refill starts at the table's top, and where the row lies is
        // known once the rows have taken their heights (wrapped texts): the view follows the scroll range
        // until then.
        table_->scrollTo(table_->currentIndex(), QAbstractItemView::EnsureVisible);
    } else {
        // Nothing of a binding the rows showed before stays behind.
        current_asset_index_.reset();
        show_image_button_idle();
    }
}

void StoryboardAssetPanel::keep_current_in_view() {
    // The scroll range also changes while the table is being cleared or has no current row; then
    // there is nothing to follow.
    if (table_->currentIndex().isValid()) {
        table_->scrollTo(table_->currentIndex(), QAbstractItemView::EnsureVisible);
    }
}

// ---- the selected binding ----

void StoryboardAssetPanel::show_selected_asset() {
    const int row = table_->currentIndex().row();
    Json* binding = binding_of_row(row);
    // Without a usable binding the method leaves current_asset_, the text and the buttons as they
    // are.
    if (binding == nullptr) {
        return;
    }

    // The prompt is rebuilt from the project's current dossier on the page's copy; nothing is saved.
    const Json& dossier = dossier_;
    const std::string stored_prompt = scalar_form(member(*binding, "image_prompt"));
    // Starts as the stored prompt, so a type that none of the branches below handles keeps it,
    // apart from the common clean-up at the end.
    std::string prompt = stored_prompt;
    try {
        const std::string type = upper(member(*binding, "asset_type"));
        const std::string role = upper(member(*binding, "asset_role"));
        const Json& unit = *unit_;
        if (type == "CHARACTER") {
            static const Json none;
            // Looks up the character in the dossier by id and name. The result may be null; the
            // shared empty value then stands in, so that the code below can read from `descriptor`
            // without further tests.
            const Json* found = StoryboardAssetService::_find_descriptor(
                member(dossier, "characters"), member(*binding, "asset_id"), member(*binding, "name"));
            const Json& descriptor = found != nullptr ? *found : none;
            if (role == "CHARACTER_MASTER") {
                // The facts come from the dossier when the character is found there, and otherwise
                // from the stored prompt after cleaning.
                const std::string facts =
                    found != nullptr
                        ? StoryboardAssetService::_character_master_appearance_facts(descriptor)
                        : StoryboardAssetService::_clean_character_master_prompt(Json(stored_prompt));
                // The age is taken from the first source that has one: the settled descriptor, the
                // raw descriptor, the stored prompt, the facts. The last two are whole texts, so
                // the argument passed on is not necessarily a bare number.
                std::string age;
                if (found != nullptr) {
                    age = scalar_form(
                        member(StoryboardAssetService::_settle_character_for_master(descriptor), "base_age"));
                    if (age.empty()) {
                        age = scalar_form(member(descriptor, "base_age"));
                    }
                }
                if (age.empty()) {
                    age = stored_prompt;
                }
                if (age.empty()) {
                    age = facts;
                }
                // A kind stored in the binding wins; it is derived from the descriptor only if the
                // binding has none.
                Json kind = member(*binding, "character_kind");
                if (scalar_form(kind).empty() && found != nullptr) {
                    kind = StoryboardAssetService::_character_kind(descriptor);
                }
                prompt =
                    StoryboardAssetService::_character_sheet_prompt(Json(facts), "", false, kind, Json(age));
            } else {
                // Any other role of a character is treated as a state of it. The binding's own
                // name goes first, and the dossier's name fills in for an empty one.
                std::string name = scalar_form(member(*binding, "name"));
                if (name.empty()) {
                    name = scalar_form(member(descriptor, "name"));
                }
                const std::string facts = StoryboardAssetService::_character_state_visual_facts(
                    descriptor, member(*binding, "state_name"), Json(stored_prompt), unit, name, false);
                prompt = StoryboardAssetService::_character_state_prompt(
                    Json(facts), StoryboardAssetService::_asset_style_text(dossier));
            }
        } else if (type == "LOCATION" || type == "PROP") {
            prompt = StoryboardAssetService::_compose_binding_image_prompt(*binding, dossier, unit);
        }
        // The final prompt and its anchor are both computed before either is written to the
        // binding. An exception in any of these calls therefore leaves the two stored values
        // unchanged.
        prompt = StoryboardAssetService::_strip_identity_lock_text(Json(prompt));
        const std::string anchor = StoryboardAssetService::_compose_consistency_anchor(
            {member(*binding, "consistency_anchor")}, prompt);
        (*binding)["image_prompt"] = prompt;
        (*binding)["consistency_anchor"] = anchor;
    } catch (const std::exception&) {
        // An odd dossier leaves the stored prompt in place.
    }

    // Taken after the rebuild, so copying, the buttons and the text below work with the new
    // prompt. It is a copy: later changes to unit_ do not reach it until the binding is shown
    // again.
    current_asset_ = *binding;
    // This is the position in asset_bindings, not the row, which depends on the filter.
    current_asset_index_ = model_->position(row);
    const Json& asset = *current_asset_;
    const QString name = q(scalar_form(member(asset, "name")));
    const QString state = q(scalar_form(member(asset, "state_name")));

    // An asset without a reference picture gets an explanation instead of a prompt. The buttons
    // are still synchronised before the return, which switches the asset tools off.
    if (!StoryboardAssetService::_asset_requires_reference(asset)) {
        QString reason = q(scalar_form(member(asset, "reason")));
        if (reason.isEmpty()) {
            reason = QStringLiteral("属于一次性场景或普通背景元素。");
        }
        storyboard_ui::set_plain_text(
            prompt_,
            QStringLiteral(
                "【%1】无需建立独立参考图\n\n原因：%2\n\n该场景仍会用于当前分镜的地点绑定和画面描述，但不进"
                "入长期资产库。")
                .arg(name, reason));
        sync_buttons();
        return;
    }

    const std::string status = scalar_form(member(asset, "preparation_status"));
    QStringList blocks;
    // A status without a label, an empty one included, reads as 待准备.
    blocks << QStringLiteral("【当前准备状态】\n") +
                  StoryboardLabels::known_label(StoryboardLabels::PREPARATION_LABELS(), status)
                      .value_or(QStringLiteral("待准备"));
    blocks << QStringLiteral("【%1｜%2】\n").arg(name, state) +
                  q(StoryboardAssetService::compose_final_generation_prompt(asset));
    blocks << QStringLiteral("【本镜采用原因】\n") + q(scalar_form(member(asset, "reason")));
    // Lists the states that have to be finished first, by their state names; a dependency without
    // one appears as 上游母版.
    const Json& depends_on = member(asset, "depends_on");
    if (depends_on.is_array() && !depends_on.empty()) {
        QStringList masters;
        for (const Json& dependency : depends_on) {
            const std::string master = scalar_form(member(dependency, "state_name"));
            masters << (master.empty() ? QStringLiteral("上游母版") : q(master));
        }
        blocks << QStringLiteral("【制作顺序】\n请先完成：") + masters.join(QStringLiteral("、"));
    }
    blocks << QStringLiteral("【原文或剧本依据】\n") + q(scalar_form(member(asset, "source_evidence")));
    // The path only decides whether the block appears. What is shown is the asset's name and
    // state, not the path.
    if (!text::is_blank(scalar_form(member(asset, "reference_image_path")))) {
        blocks << QStringLiteral("【已绑定参考图】\n%1｜%2")
                      .arg(name.isEmpty() ? QStringLiteral("当前资产") : name,
                           state.isEmpty() ? QStringLiteral("当前状态") : state);
    }
    QStringList shown;
    for (const QString& block : blocks) {
        if (!block.trimmed().isEmpty()) {
            shown << block;
        }
    }
    storyboard_ui::set_plain_text(prompt_, shown.join(QStringLiteral("\n\n")));
    sync_buttons();
}

// The image button is not part of this panel: its text and enabled state are sent to the page by
// signal. This one resets it when no asset is selected.
void StoryboardAssetPanel::show_image_button_idle() {
    emit image_button_changed(storyboard_ui::IMAGE_BUTTON_IDLE_TEXT, false);
}

// Derives the state of the asset buttons from current_asset_ and the page's busy state. Without a
// selected asset it changes nothing, so callers in that situation use show_image_button_idle
// instead.
void StoryboardAssetPanel::sync_buttons() {
    if (!current_asset_) {
        return;
    }
    const Json& asset = *current_asset_;
    const QString name = q(scalar_form(member(asset, "name")));
    // Here the signal carries a text that explains why no picture can be generated, rather than
    // the idle text.
    if (!StoryboardAssetService::_asset_requires_reference(asset)) {
        for (QWidget* control : std::initializer_list<QWidget*>{copy_button_, drop_zone_, skip_button_,
                                                                regenerate_button_, face_sculpt_button_}) {
            control->setEnabled(false);
        }
        emit image_button_changed(QStringLiteral("当前资产无需生图"), false);
        return;
    }
    const std::string status = scalar_form(member(asset, "preparation_status"));
    const bool busy = page_busy_();
    // An asset that waits for its master is blocked like on a busy page, with one exception: on an
    // idle page WAITING_MASTER makes `free` false and turns off copying, dropping, skipping and
    // sculpting, while regenerating stays available.
    const bool free = !busy && status != "WAITING_MASTER";
    const bool has_prompt = !text::is_blank(scalar_form(member(asset, "image_prompt")));
    // Copying and generating need a prompt that is not blank; binding a finished picture and
    // skipping do not.
    copy_button_->setEnabled(free && has_prompt);
    copy_button_->setText(QStringLiteral("复制%1提示词")
                              .arg(StoryboardLabels::known_label(StoryboardLabels::ROLE_LABELS(),
                                                                 upper(member(asset, "asset_role")))
                                       .value_or(QStringLiteral("当前资产"))));
    drop_zone_->setEnabled(free);
    drop_zone_->set_message(ReferenceDropZone::DEFAULT_MESSAGE);
    skip_button_->setEnabled(free);
    regenerate_button_->setEnabled(!busy);
    // Sculpting needs a free asset and the consent of FaceSculptService, which is asked with the
    // asset and its character kind.
    face_sculpt_button_->setEnabled(
        free && FaceSculptService::can_sculpt(asset, StoryboardAssetService::_character_kind(asset)));
    emit image_button_changed(
        QStringLiteral("为%1生图").arg(name.isEmpty() ? QStringLiteral("当前资产") : name),
        free && has_prompt);
}

// Copies the composed final prompt rather than the text of the box, which also holds the status,
// the reasons and the evidence.
void StoryboardAssetPanel::copy_asset_prompt() {
    if (!current_asset_) {
        return;
    }
    // Maps the asset's id to its name for the sanitising call. An empty id gets no entry.
    Json aliases = Json::object();
    const std::string id = scalar_form(member(*current_asset_, "asset_id"));
    if (!id.empty()) {
        aliases[id] = scalar_form(member(*current_asset_, "name"));
    }
    const std::string text = StoryboardAssetService::sanitize_display_text(
        Json(StoryboardAssetService::compose_final_generation_prompt(*current_asset_)), aliases);
    // With nothing to copy, the clipboard keeps its contents and no status is emitted.
    if (text.empty()) {
        return;
    }
    QGuiApplication::clipboard()->setText(q(text));
    emit status(QStringLiteral("已复制当前资产的完整生图提示词。"));
}

// ---- what the page asks ----

void StoryboardAssetPanel::choose_reference_file() {
    // Sent before the dialog opens, so that the time the user takes to choose can be used.
    // Cancelling sends no bind_requested, so a receiver must not count on one following.
    emit bind_expected();
    const QString path = prompter().open_file(this, QStringLiteral("选择已经生成好的参考图"), picture_folder_,
                                              QStringLiteral("参考图 (*.png *.jpg *.jpeg *.webp)"));
    if (!path.isEmpty()) {
        emit bind_requested(path);
    }
}

// Names the asset state a picture is to be bound to: that of the given binding, or of the selected
// one if none is given. Nothing is returned without a shot, for a binding marked NO_ASSET, or for
// an id that is blank after trimming.
std::optional<AssetBindTarget> StoryboardAssetPanel::bind_target(const std::optional<Json>& binding) const {
    const std::optional<Json>& chosen = binding ? binding : current_asset_;
    if (!unit_ || !chosen || !chosen->is_object() || is_no_asset(*chosen)) {
        return std::nullopt;
    }
    AssetBindTarget target;
    target.asset_id = text::trim(scalar_form(member(*chosen, "asset_id")));
    if (target.asset_id.empty()) {
        return std::nullopt;
    }
    // The two indexes have different sources: the episode index is the one given to show_unit, the
    // unit index is read from the shot's JSON.
    target.episode_index = episode_index_;
    target.unit_index = static_cast<int>(whole(member(*unit_, "unit_index")));
    target.state_name = binding_state(*chosen);
    target.asset_name = scalar_form(member(*chosen, "name"));
    return target;
}

// Searches the rows on display, so an asset hidden by the folder filter gives -1. If several rows
// share the key, the first one is returned.
int StoryboardAssetPanel::row_of(const AssetKey& asset) const {
    const Json& own = own_bindings();
    // An empty state is taken as the base state, so {id, ""} finds the row whose key holds
    // BASE_STATE.
    const AssetKey wanted{asset.first, asset.second.empty() ? storyboard_ui::BASE_STATE : asset.second};
    for (int row = 0; row < model_->rowCount(); ++row) {
        // A row without a position gets own.size(), which the bounds check below rejects.
        const std::size_t position = model_->position(row).value_or(own.size());
        if (!own.is_array() || position >= own.size()) {
            continue;
        }
        if (key_of(own[position]) == wanted) {
            return row;
        }
    }
    return -1;
}

bool StoryboardAssetPanel::select_asset(const AssetKey& asset) {
    const int row = row_of(asset);
    // An asset that is not among the rows leaves the selection as it is; the filter is not changed
    // to reveal it.
    if (row < 0) {
        return false;
    }
    table_->selectRow(row);
    return true;
}

// The bindings of the shot in display order, whatever the folder filter hides. The pointers lead
// into unit_, so they must not be kept beyond the next show_unit.
std::vector<const Json*> StoryboardAssetPanel::bindings() const {
    std::vector<const Json*> list;
    const Json& own = own_bindings();
    if (own.is_array()) {
        for (const std::size_t position : all_assets_) {
            if (position < own.size()) {
                list.push_back(&own[position]);
            }
        }
    }
    return list;
}

std::size_t StoryboardAssetPanel::pictures_awaited() const {
    // Counts over the whole shot, not the filtered rows, so choosing a folder does not change the
    // number.
    return awaited_states(own_bindings(), all_assets_);
}

int StoryboardAssetPanel::list_scroll() const {
    return table_->verticalScrollBar()->value();
}

// Moves on to the next asset that still waits for a picture and tells whether there was one. It
// works on the rows as filtered, so it has to run after the list shows the result of the skip.
bool StoryboardAssetPanel::select_after_skip(const AssetKey& skipped_asset, int list_scroll) {
    const int skipped = row_of(skipped_asset);
    int next = -1;
    if (skipped >= 0) {
        // The rows after the skipped one first, then those above it that still wait.
        const Json& own = own_bindings();
        const int rows = model_->rowCount();
        // Walks around the list once, wrapping at its end: with 5 rows and row 3 skipped it tries
        // 4, 0, 1, 2. The limit `step < rows` keeps it from returning to the skipped row.
        for (int step = 1; step < rows && next < 0; ++step) {
            const int row = (skipped + step) % rows;
            const std::size_t position = model_->position(row).value_or(own.size());
            if (own.is_array() && position < own.size() && awaits_picture(own[position])) {
                next = row;
            }
        }
    }
    // When nothing waits any more, the skipped asset stays selected. If it is not among the rows
    // either, the selection is left alone.
    const int chosen = next >= 0 ? next : skipped;
    if (chosen >= 0) {
        table_->selectRow(chosen);
    }
    // Done after the selection, because selecting a row may scroll the table. The caller's scroll
    // value is put back only when the selection did not move on; otherwise the newly selected row
    // has to stay in view.
    if (next < 0) {
        table_->verticalScrollBar()->setValue(list_scroll);
    }
    return next >= 0;
}

} // namespace zorvan
