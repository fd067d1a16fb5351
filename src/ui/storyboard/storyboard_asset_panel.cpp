// The asset panel of the step-7 page: the bindings of the selected shot in 图N order, the folder filter,
// the selected binding's rebuilt still-image prompt, copy, binding a reference image (chooser, drop or
// an image window), skipping an upload, and the confirmations of the four targeted runs.
#include "core/pictures.h"
#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "services/storyboard/workspace/storyboard_work_summary.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/local_files.h"
#include "ui/shell/prompter.h"
#include "ui/storyboard/reference_drop_zone.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_workspace_page.h"

#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>

namespace zorvan {

using storyboard_ui::BASE_STATE;
using storyboard_ui::member;
using storyboard_ui::non_blank;
using storyboard_ui::q;
using storyboard_ui::remade_work_note;
using storyboard_ui::scalar_form;
using storyboard_ui::unit_duration;
using storyboard_ui::unit_of;
using storyboard_ui::whole;

namespace {

constexpr int POSITION_ROLE = Qt::UserRole;

const QString NO_ASSETS_TEXT =
    QStringLiteral("当前镜头不需要单独准备专属资产\n\n你仍可使用左侧完整分镜词，或继续选择其他镜头。");

std::string upper(const Json& value) {
    return text::to_upper(scalar_form(value));
}

// The state name of a binding as the engine keys it ("基础状态" when missing or empty).
std::string state_of(const Json& binding) {
    const std::string state = scalar_form(member(binding, "state_name"));
    return state.empty() ? BASE_STATE : state;
}

using AssetKey = std::pair<std::string, std::string>;

AssetKey key_of(const Json& binding) {
    return {scalar_form(member(binding, "asset_id")), state_of(binding)};
}

// "“林晚｜五官身份母版”": an asset state as the user reads it in a question.
QString asset_state_name(const Json& binding) {
    std::string name = scalar_form(member(binding, "name"));
    if (name.empty()) {
        name = scalar_form(member(binding, "asset_id"));
    }
    return QStringLiteral("“%1｜%2”").arg(q(name), q(state_of(binding)));
}

// "24集的97处分镜资产和资产库母版": where an asset state is used.
QString reach_places(const AssetStateReach& reach) {
    QString places = QStringLiteral("%1集的%2处分镜资产").arg(reach.episodes).arg(reach.bindings);
    if (reach.library_entries > 0) {
        places += QStringLiteral("和资产库母版");
    }
    return places;
}

// The question before a skip that reaches beyond the selected binding or sets a bound picture aside.
QString skip_question(const QString& name, const AssetStateReach& reach) {
    QString text = QStringLiteral("%1会在所有使用它的位置标记为跳过：%2。").arg(name, reach_places(reach));
    if (reach.pictures > 0) {
        text += QStringLiteral(
                    "\n其中%1处已经绑定了参考图，跳过后这些位置不再按已绑定处理（图片文件仍保留在项目中）。")
                    .arg(reach.pictures);
    }
    if (reach.approved_episodes > 0) {
        text += QStringLiteral("\n其中%1集已经确认。").arg(reach.approved_episodes);
    }
    return text + QStringLiteral("\n各集的资产准备进度会随之更新。\n是否继续？");
}

// What a new prompt for an asset state replaces beyond the selected unit, as lines of its question.
QString asset_prompt_reach_note(const QString& name, const AssetStateReach& reach) {
    if (reach.bindings + reach.library_entries <= 1 && reach.pictures == 0 && reach.skipped == 0) {
        return {};
    }
    QString note = QStringLiteral("%1在%2中使用，新提示词会同步替换所有这些位置的提示词和状态。")
                       .arg(name, reach_places(reach));
    if (reach.pictures > 0) {
        note += QStringLiteral("其中%1处已绑定的参考图会解除绑定。").arg(reach.pictures);
    }
    if (reach.skipped > 0) {
        note += QStringLiteral("其中%1处“跳过本次上传”的选择会取消。").arg(reach.skipped);
    }
    if (reach.dependants > 0) {
        note += QStringLiteral("依赖它的%1处状态资产会回到等待母版。").arg(reach.dependants);
    }
    return note + QStringLiteral("\n");
}

// The status line after a new prompt for an asset state.
QString asset_prompt_done_text(const AssetStateReach& reach) {
    if (reach.bindings + reach.library_entries <= 1) {
        return QStringLiteral("当前资产提示词已重新生成，其他分镜和资产未改变。");
    }
    return QStringLiteral("当前资产提示词已重新生成，并同步替换了%1；这些位置需要重新准备参考图。")
        .arg(reach_places(reach));
}

// The label of a table's key; nothing when the table has none.
std::optional<QString> known_label(const StoryboardWorkspacePage::LabelTable& table, const std::string& key) {
    for (const auto& [code, label] : table) {
        if (code == key) {
            return label;
        }
    }
    return std::nullopt;
}

int type_rank(const Json& binding) {
    const std::string type = upper(member(binding, "asset_type"));
    return type == "CHARACTER" ? 0 : type == "LOCATION" ? 1 : type == "PROP" ? 2 : 9;
}

// Positions in `own` of the bindings a selector returned (the selectors hand out the list's own
// elements, so identity, not equality, tells two equal bindings apart).
std::vector<std::size_t> positions_of(const Json& own, const storyboard::BindingRefs& refs) {
    std::vector<std::size_t> positions;
    if (!own.is_array()) {
        return positions;
    }
    for (const Json* ref : refs) {
        for (std::size_t i = 0; i < own.size(); ++i) {
            if (&own[i] == ref) {
                positions.push_back(i);
                break;
            }
        }
    }
    return positions;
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
    const std::string status = scalar_form(member(binding, "preparation_status"));
    return status != "BOUND" && status != "SKIPPED" && status != "NOT_REQUIRED";
}

// The asset states among the panel's bindings (positions in `own`) that still need a picture.
std::size_t pictures_awaited(const Json& own, const std::vector<std::size_t>& positions) {
    std::set<AssetKey> keys;
    for (const std::size_t position : positions) {
        if (own.is_array() && position < own.size() && awaits_picture(own[position])) {
            keys.insert(key_of(own[position]));
        }
    }
    return keys.size();
}

} // namespace

// ---- filling the panel ----

Json* StoryboardWorkspacePage::binding_of_row(int row) {
    if (!current_unit_ || row < 0 || row >= asset_table_->rowCount()) {
        return nullptr;
    }
    const QTableWidgetItem* item = asset_table_->item(row, 0);
    if (item == nullptr) {
        return nullptr;
    }
    const auto found = current_unit_->find("asset_bindings");
    if (found == current_unit_->end() || !found->is_array()) {
        return nullptr;
    }
    const std::size_t position = item->data(POSITION_ROLE).toULongLong();
    if (position >= found->size() || !(*found)[position].is_object()) {
        return nullptr;
    }
    return &(*found)[position];
}

void StoryboardWorkspacePage::_fill_assets(const Json& bindings) {
    std::vector<std::size_t> list;
    if (current_unit_ && bindings.is_array() && !bindings.empty()) {
        const Json& own = member(*current_unit_, "asset_bindings");
        const Json& unit = *current_unit_;
        std::set<AssetKey> panel_keys;
        for (const Json* binding : StoryboardAssetService::assets_for_unit_panel(unit)) {
            panel_keys.insert(key_of(*binding));
        }
        if (own.is_array()) {
            for (std::size_t i = 0; i < own.size(); ++i) {
                if (own[i].is_object() && panel_keys.count(key_of(own[i])) > 0) {
                    list.push_back(i);
                }
            }
        }
        std::map<AssetKey, std::size_t> key_position;
        std::map<std::string, std::size_t> id_position;
        const storyboard::BindingRefs shown = StoryboardAssetService::assets_for_video_prompt(unit);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            key_position.emplace(key_of(*shown[i]), i);
            id_position.emplace(scalar_form(member(*shown[i], "asset_id")), i);
        }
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
    asset_empty_state_->setVisible(empty);
    asset_folder_combo_->setVisible(!empty);
    asset_splitter_->setVisible(!empty);
    if (empty && current_unit_) {
        asset_empty_state_->setText(NO_ASSETS_TEXT);
    }
    all_assets_ = std::move(list);
    _refresh_asset_folder_options(all_assets_);
    _render_assets(all_assets_);
}

void StoryboardWorkspacePage::_refresh_asset_folder_options(const std::vector<std::size_t>& bindings) {
    const QString previous = asset_folder_combo_->currentData().toString();
    std::set<std::string> scene_names; // code-point order, as UTF-8 bytes sort
    const Json& own = member(current_unit_, "asset_bindings");
    for (const std::size_t position : bindings) {
        if (!own.is_array() || position >= own.size()) {
            continue;
        }
        const Json& binding = own[position];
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
    const QSignalBlocker blocker(asset_folder_combo_);
    // The same choices stay as they are (a refill would repaint the box).
    bool same = asset_folder_combo_->count() == static_cast<int>(options.size());
    for (int i = 0; same && i < asset_folder_combo_->count(); ++i) {
        const auto& [text, data] = options[static_cast<std::size_t>(i)];
        same =
            asset_folder_combo_->itemText(i) == text && asset_folder_combo_->itemData(i).toString() == data;
    }
    if (!same) {
        asset_folder_combo_->clear();
        for (const auto& [text, data] : options) {
            asset_folder_combo_->addItem(text, data);
        }
    }
    const int again = asset_folder_combo_->findData(previous);
    asset_folder_combo_->setCurrentIndex(again >= 0 ? again : 0);
}

void StoryboardWorkspacePage::_apply_asset_filter() {
    if (!all_assets_.empty()) {
        _render_assets(all_assets_);
    }
}

void StoryboardWorkspacePage::_render_assets(const std::vector<std::size_t>& bindings) {
    // What each row shows: the binding's position in the unit, then its six cells (the last four also as
    // their tips, as a narrow panel may cut them).
    struct Row {
        std::size_t position;
        std::array<QString, 6> cells;
    };
    std::vector<Row> rows;
    const Json& own = member(current_unit_, "asset_bindings");
    if (own.is_array()) {
        const QString filter = asset_folder_combo_->currentData().toString();
        std::map<std::size_t, int> numbers; // position in the unit -> N of 图N
        if (current_unit_) {
            const std::vector<std::size_t> shown =
                positions_of(own, StoryboardAssetService::assets_for_video_prompt(*current_unit_));
            for (std::size_t i = 0; i < shown.size(); ++i) {
                numbers.emplace(shown[i], static_cast<int>(i) + 1);
            }
        }
        for (const std::size_t position : bindings) {
            if (position >= own.size()) {
                continue;
            }
            const Json& binding = own[position];
            const std::string type = upper(member(binding, "asset_type"));
            if (filter.startsWith(QLatin1String("type:")) && q(type) != filter.mid(5)) {
                continue;
            }
            if (filter.startsWith(QLatin1String("name:")) &&
                q(text::trim(scalar_form(member(binding, "name")))) != filter.mid(5)) {
                continue;
            }
            QString reference;
            if (upper(member(binding, "asset_role")) == "CHARACTER_MASTER") {
                reference = QStringLiteral("人物母版");
            } else if (!StoryboardAssetService::_asset_requires_reference(binding)) {
                reference = QStringLiteral("—");
            } else if (const auto found = numbers.find(position); found != numbers.end()) {
                reference = QStringLiteral("图%1").arg(found->second);
            } else {
                reference = QStringLiteral("本单元未出镜");
            }
            const std::string role = upper(member(binding, "asset_role"));
            const std::string decision = scalar_form(member(binding, "decision"));
            const QString use =
                known_label(ROLE_LABELS(), role)
                    .value_or(known_label(DECISION_LABELS(), text::to_upper(decision)).value_or(q(decision)));
            const QString type_text =
                known_label(TYPE_LABELS(), type).value_or(q(scalar_form(member(binding, "asset_type"))));
            const std::string status = scalar_form(member(binding, "preparation_status"));
            rows.push_back(Row{position,
                               {reference, type_text, q(scalar_form(member(binding, "name"))), use,
                                q(scalar_form(member(binding, "state_name"))),
                                label_for(PREPARATION_LABELS(), status)}});
        }
    }

    // The same bindings of the same shot as the rows show (the shot shown again after an edit of it): the
    // rows stay, with their selection and scroll, and only what changed in them is set, so that only that
    // is painted again.
    const std::optional<UnitKey> unit = current_unit_ ? _prompt_unit_key(*current_unit_) : std::nullopt;
    bool same_rows =
        unit && asset_rows_unit_ == unit && asset_table_->rowCount() == static_cast<int>(rows.size());
    for (std::size_t at = 0; same_rows && at < rows.size(); ++at) {
        const QTableWidgetItem* first = asset_table_->item(static_cast<int>(at), 0);
        same_rows = first != nullptr && first->data(POSITION_ROLE).toULongLong() == rows[at].position;
    }
    if (!same_rows) {
        const QSignalBlocker blocker(asset_table_);
        asset_table_->setRowCount(0);
        asset_prompt_->clear();
    }
    for (QWidget* control :
         std::initializer_list<QWidget*>{copy_asset_button_, upload_asset_button_, skip_asset_button_,
                                         regenerate_assets_button_, face_sculpt_button_}) {
        control->setEnabled(false);
    }
    asset_rows_unit_ = own.is_array() ? unit : std::nullopt;
    if (!own.is_array()) {
        return;
    }
    {
        const QSignalBlocker blocker(asset_table_);
        if (!same_rows) {
            asset_table_->setRowCount(static_cast<int>(rows.size()));
        }
        for (std::size_t at = 0; at < rows.size(); ++at) {
            const int row = static_cast<int>(at);
            for (int column = 0; column < static_cast<int>(rows[at].cells.size()); ++column) {
                const QString& text = rows[at].cells[static_cast<std::size_t>(column)];
                QTableWidgetItem* item = asset_table_->item(row, column);
                if (item == nullptr) {
                    item = new QTableWidgetItem(text);
                    if (column == 0) {
                        item->setData(POSITION_ROLE, QVariant::fromValue<qulonglong>(rows[at].position));
                    }
                    asset_table_->setItem(row, column, item);
                } else if (item->text() != text) {
                    item->setText(text);
                }
                if (column >= 2 && item->toolTip() != text) {
                    item->setToolTip(text);
                }
            }
        }
    }
    if (asset_table_->rowCount() > 0) {
        const int wanted = pending_asset_selection_ ? asset_row_of(pending_asset_selection_->first,
                                                                   pending_asset_selection_->second)
                                                    : -1;
        const int row = std::max(wanted, 0);
        if (same_rows && asset_table_->currentRow() == row &&
            asset_table_->selectionModel()->isRowSelected(row, QModelIndex())) {
            // Selected already: its binding is shown again from the new copy.
            show_selected_asset();
        } else {
            asset_table_->selectRow(row);
        }
        // The row asked for stays in view. A refill starts at the table's top, and where the row lies is
        // known once the rows have taken their heights (wrapped texts): the view follows the scroll range
        // until then.
        asset_table_->scrollTo(asset_table_->currentIndex(), QAbstractItemView::EnsureVisible);
    } else {
        // Nothing of a binding the rows showed before stays behind.
        current_asset_index_.reset();
        _show_image_button_idle();
    }
}

void StoryboardWorkspacePage::keep_current_asset_in_view() {
    if (asset_table_->currentIndex().isValid()) {
        asset_table_->scrollTo(asset_table_->currentIndex(), QAbstractItemView::EnsureVisible);
    }
}

// ---- the selected binding ----

void StoryboardWorkspacePage::show_selected_asset() {
    const int row = asset_table_->currentRow();
    Json* binding = binding_of_row(row);
    if (binding == nullptr) {
        return;
    }

    // The prompt is rebuilt from the project's current dossier on the page's copy; nothing is saved.
    const Json& dossier = current_dossier();
    const std::string stored_prompt = scalar_form(member(*binding, "image_prompt"));
    std::string prompt = stored_prompt;
    try {
        const std::string type = upper(member(*binding, "asset_type"));
        const std::string role = upper(member(*binding, "asset_role"));
        const Json& unit = *current_unit_;
        if (type == "CHARACTER") {
            static const Json none;
            const Json* found = StoryboardAssetService::_find_descriptor(
                member(dossier, "characters"), member(*binding, "asset_id"), member(*binding, "name"));
            const Json& descriptor = found != nullptr ? *found : none;
            if (role == "CHARACTER_MASTER") {
                const std::string facts =
                    found != nullptr
                        ? StoryboardAssetService::_character_master_appearance_facts(descriptor)
                        : StoryboardAssetService::_clean_character_master_prompt(Json(stored_prompt));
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
                Json kind = member(*binding, "character_kind");
                if (scalar_form(kind).empty() && found != nullptr) {
                    kind = StoryboardAssetService::_character_kind(descriptor);
                }
                prompt =
                    StoryboardAssetService::_character_sheet_prompt(Json(facts), "", false, kind, Json(age));
            } else {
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
        prompt = StoryboardAssetService::_strip_identity_lock_text(Json(prompt));
        const std::string anchor = StoryboardAssetService::_compose_consistency_anchor(
            {member(*binding, "consistency_anchor")}, prompt);
        (*binding)["image_prompt"] = prompt;
        (*binding)["consistency_anchor"] = anchor;
    } catch (const std::exception&) {
        // An odd dossier leaves the stored prompt in place.
    }

    current_asset_ = *binding;
    current_asset_index_ = asset_table_->item(row, 0)->data(POSITION_ROLE).toULongLong();
    const Json& asset = *current_asset_;
    const QString name = q(scalar_form(member(asset, "name")));
    const QString state = q(scalar_form(member(asset, "state_name")));

    if (!StoryboardAssetService::_asset_requires_reference(asset)) {
        QString reason = q(scalar_form(member(asset, "reason")));
        if (reason.isEmpty()) {
            reason = QStringLiteral("属于一次性场景或普通背景元素。");
        }
        storyboard_ui::set_plain_text(
            asset_prompt_,
            QStringLiteral(
                "【%1】无需建立独立参考图\n\n原因：%2\n\n该场景仍会用于当前分镜的地点绑定和画面描述，但不进"
                "入长期资产库。")
                .arg(name, reason));
        _sync_asset_buttons();
        return;
    }

    const std::string status = scalar_form(member(asset, "preparation_status"));
    QStringList blocks;
    blocks << QStringLiteral("【当前准备状态】\n") +
                  known_label(PREPARATION_LABELS(), status).value_or(QStringLiteral("待准备"));
    blocks << QStringLiteral("【%1｜%2】\n").arg(name, state) +
                  q(StoryboardAssetService::compose_final_generation_prompt(asset));
    blocks << QStringLiteral("【本镜采用原因】\n") + q(scalar_form(member(asset, "reason")));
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
    storyboard_ui::set_plain_text(asset_prompt_, shown.join(QStringLiteral("\n\n")));
    _sync_asset_buttons();
}

void StoryboardWorkspacePage::_show_image_button_idle() {
    image_plugin_button_->setText(storyboard_ui::IMAGE_BUTTON_IDLE_TEXT);
    image_plugin_button_->setEnabled(false);
}

void StoryboardWorkspacePage::_sync_asset_buttons() {
    if (!current_asset_) {
        return;
    }
    const Json& asset = *current_asset_;
    const QString name = q(scalar_form(member(asset, "name")));
    if (!StoryboardAssetService::_asset_requires_reference(asset)) {
        for (QWidget* control : std::initializer_list<QWidget*>{copy_asset_button_, upload_asset_button_,
                                                                skip_asset_button_, regenerate_assets_button_,
                                                                face_sculpt_button_, image_plugin_button_}) {
            control->setEnabled(false);
        }
        image_plugin_button_->setText(QStringLiteral("当前资产无需生图"));
        return;
    }
    const std::string status = scalar_form(member(asset, "preparation_status"));
    const bool free = !busy() && status != "WAITING_MASTER";
    const bool has_prompt = !text::is_blank(scalar_form(member(asset, "image_prompt")));
    copy_asset_button_->setEnabled(free && has_prompt);
    copy_asset_button_->setText(QStringLiteral("复制%1提示词")
                                    .arg(known_label(ROLE_LABELS(), upper(member(asset, "asset_role")))
                                             .value_or(QStringLiteral("当前资产"))));
    upload_asset_button_->setEnabled(free);
    upload_asset_button_->set_message(ReferenceDropZone::DEFAULT_MESSAGE);
    skip_asset_button_->setEnabled(free);
    regenerate_assets_button_->setEnabled(!busy());
    face_sculpt_button_->setEnabled(
        free && FaceSculptService::can_sculpt(asset, StoryboardAssetService::_character_kind(asset)));
    image_plugin_button_->setEnabled(free && has_prompt);
    image_plugin_button_->setText(
        QStringLiteral("为%1生图").arg(name.isEmpty() ? QStringLiteral("当前资产") : name));
}

void StoryboardWorkspacePage::copy_asset_prompt() {
    if (!current_asset_) {
        return;
    }
    Json aliases = Json::object();
    const std::string id = scalar_form(member(*current_asset_, "asset_id"));
    if (!id.empty()) {
        aliases[id] = scalar_form(member(*current_asset_, "name"));
    }
    const std::string text = StoryboardAssetService::sanitize_display_text(
        Json(StoryboardAssetService::compose_final_generation_prompt(*current_asset_)), aliases);
    if (text.empty()) {
        return;
    }
    QGuiApplication::clipboard()->setText(q(text));
    progress_label_->setText(QStringLiteral("已复制当前资产的完整生图提示词。"));
}

// ---- binding a reference image ----

void StoryboardWorkspacePage::prepare_bind_of_current_asset() {
    const std::optional<AssetBindTarget> target = _current_bind_target();
    if (preparing_bind_ || busy() || shut_down_ || !target) {
        return;
    }
    run_ahead(preparing_bind_, [ctx = ctx_, asset_id = target->asset_id](StoryboardEngine& engine) {
        engine.prepare_asset_edit(ctx, asset_id);
    });
}

void StoryboardWorkspacePage::_choose_reference_file() {
    prepare_bind_of_current_asset();
    const QString path =
        prompter().open_file(this, QStringLiteral("选择已经生成好的参考图"), q(ctx_.root.string()),
                             QStringLiteral("参考图 (*.png *.jpg *.jpeg *.webp)"));
    if (!path.isEmpty()) {
        _bind_reference_file(path);
    }
}

std::optional<AssetBindTarget>
StoryboardWorkspacePage::_current_bind_target(const std::optional<Json>& binding) const {
    const std::optional<Json>& chosen = binding ? binding : current_asset_;
    if (!current_episode_ || !current_unit_ || !chosen || !chosen->is_object() || is_no_asset(*chosen)) {
        return std::nullopt;
    }
    AssetBindTarget target;
    target.asset_id = text::trim(scalar_form(member(*chosen, "asset_id")));
    if (target.asset_id.empty()) {
        return std::nullopt;
    }
    target.episode_index = shown_episode_index();
    target.unit_index = static_cast<int>(whole(member(*current_unit_, "unit_index")));
    target.state_name = state_of(*chosen);
    target.asset_name = scalar_form(member(*chosen, "name"));
    return target;
}

void StoryboardWorkspacePage::_bind_reference_file(const QString& path,
                                                   const std::optional<AssetBindTarget>& target) {
    const std::optional<AssetBindTarget> chosen = target ? target : _current_bind_target();
    if (!chosen) {
        return;
    }
    // A name Qt could not read as UTF-8 still leads to its file.
    const std::filesystem::path file = local_file_path(path);
    if (!running_) {
        // The bind reads, checks and stores the file on the edit's thread, with its busy look.
        queue_edit(bind_edit(file, *chosen));
        return;
    }
    // The run stores the workspace it read at its start; binding now would be overwritten. The bind waits
    // for the run's end (and is kept when the page shuts down after it), while the file is checked off
    // the GUI thread: a file that is no picture is refused at once and leaves the queue. A bind that
    // starts before the check ends checks the file itself.
    edits_->defer_bind(file, *chosen);
    progress_label_->setText(QStringLiteral("参考图将在本次生成结束后自动绑定。"));
    BackgroundCall::start(this, [this, file]() -> std::function<void()> {
        QString refusal;
        try {
            pictures::load_reference(file);
        } catch (const std::exception& error) {
            refusal = failure_text(error);
        }
        if (refusal.isEmpty()) {
            return nullptr;
        }
        return [this, file, refusal] {
            if (!edits_->drop_deferred_bind(file)) {
                return; // already bound or refused by the bind itself
            }
            progress_label_->clear();
            warn(QStringLiteral("参考图没有保存"), refusal);
        };
    });
}

void StoryboardWorkspacePage::show_target_after(PageEdit& edit, const AssetBindTarget& target) {
    edit.reads_view = true;
    edit.view_episode = target.episode_index;
    edit.shown = [this, target](const StoryboardPageView& view) {
        ShotSelection selection;
        selection.unit_index = target.unit_index;
        selection.asset = {target.asset_id, target.state_name};
        apply_view_keeping_prompt(view, selection);
    };
}

PageEdit StoryboardWorkspacePage::bind_edit(const std::filesystem::path& path,
                                            const AssetBindTarget& target) {
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在保存参考图……");
    edit.call = [ctx = ctx_, path, target](StoryboardEngine& engine) {
        return engine.bind_asset_reference(ctx, target.episode_index, target.unit_index, target.asset_id,
                                           target.state_name, path);
    };
    show_target_after(edit, target);
    edit.keeps_dossier = true;
    edit.done = [this](const Json&) {
        progress_label_->setText(QStringLiteral("参考图已保存到本项目，并自动绑定到所有复用位置。"));
        if (on_dossier_changed_) {
            on_dossier_changed_();
        }
    };
    edit.failed = [this](const QString& message) { warn(QStringLiteral("参考图没有保存"), message); };
    return edit;
}

void StoryboardWorkspacePage::apply_deferred_binds() {
    for (const auto& [path, target] : edits_->take_deferred_binds()) {
        queue_edit(bind_edit(path, target));
    }
}

bool StoryboardWorkspacePage::select_shot_of_unit(long long unit_index) {
    for (int row = 0; row < shot_table_->rowCount(); ++row) {
        const Json unit = unit_of(shot_table_->item(row, 0));
        if (unit.is_object() && whole(member(unit, "unit_index")) == unit_index) {
            shot_table_->selectRow(row);
            return true;
        }
    }
    return false;
}

int StoryboardWorkspacePage::asset_row_of(const std::string& asset_id, const std::string& state_name) const {
    const Json& own = member(current_unit_, "asset_bindings");
    for (int row = 0; row < asset_table_->rowCount(); ++row) {
        const QTableWidgetItem* item = asset_table_->item(row, 0);
        const std::size_t position = item == nullptr ? own.size() : item->data(POSITION_ROLE).toULongLong();
        if (!own.is_array() || position >= own.size()) {
            continue;
        }
        if (key_of(own[position]) == AssetKey{asset_id, state_name.empty() ? BASE_STATE : state_name}) {
            return row;
        }
    }
    return -1;
}

// ---- skipping an upload ----

void StoryboardWorkspacePage::skip_asset_reference() {
    if (running_ || !current_episode_ || !current_unit_ || !current_asset_ ||
        !StoryboardAssetService::_asset_requires_reference(*current_asset_)) {
        return;
    }
    const int shot_scroll = shot_table_->verticalScrollBar()->value();
    const int asset_scroll = asset_table_->verticalScrollBar()->value();
    const int episode_index = shown_episode_index();
    const int unit_index = static_cast<int>(whole(member(*current_unit_, "unit_index")));
    const std::string asset_id = scalar_form(member(*current_asset_, "asset_id"));
    const std::string state_name = state_of(*current_asset_);
    const QString shown_name = asset_state_name(*current_asset_);
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在跳过当前资产……");
    // A skip marks the asset state wherever it is used: where that is is read first, and a skip that
    // reaches beyond this binding, or sets a bound picture aside, is asked about with its counts.
    edit.look = [ctx = ctx_, asset_id, state_name](StoryboardEngine& engine) {
        return engine.asset_state_reach(ctx, asset_id, state_name);
    };
    edit.needs_asking = [](const Json& looked) {
        const AssetStateReach reach = AssetStateReach::from_json(looked);
        return reach.pictures > 0 || reach.bindings + reach.library_entries > 1;
    };
    edit.ask = [this, shown_name](const Json& looked) {
        return prompter().question_default_no(this, QStringLiteral("跳过本次上传"),
                                              skip_question(shown_name, AssetStateReach::from_json(looked)));
    };
    edit.call = [ctx = ctx_, episode_index, unit_index, asset_id, state_name](StoryboardEngine& engine) {
        return engine.skip_asset_reference(ctx, episode_index, unit_index, asset_id, state_name);
    };
    show_target_after(edit, AssetBindTarget{episode_index, unit_index, asset_id, state_name, ""});
    edit.keeps_dossier = true;
    edit.done = [this, unit_index, asset_id, state_name, shot_scroll, asset_scroll](const Json&) {
        const bool next =
            _restore_after_asset_skip(unit_index, asset_id, state_name, shot_scroll, asset_scroll);
        // The unit is done only when none of the panel's bindings, shown or filtered out, awaits a picture.
        const std::size_t awaited = pictures_awaited(member(current_unit_, "asset_bindings"), all_assets_);
        progress_label_->setText(
            next ? QStringLiteral("已跳过当前资产，已为你定位到下一个需要准备的参考图。")
            : awaited == 0 ? QStringLiteral("当前分镜单元的资产已经处理完成。")
                           : QStringLiteral("已跳过当前资产；本单元还有%1项参考图待准备。").arg(awaited));
        // The skip stored a new revision, as a bind does.
        if (on_dossier_changed_) {
            on_dossier_changed_();
        }
    };
    edit.failed = [this](const QString& message) { warn(QStringLiteral("暂时无法跳过"), message); };
    queue_edit(std::move(edit));
}

bool StoryboardWorkspacePage::_restore_after_asset_skip(int unit_index, const std::string& asset_id,
                                                        const std::string& state_name, int shot_scroll,
                                                        int asset_scroll) {
    select_shot_of_unit(unit_index);
    shot_table_->verticalScrollBar()->setValue(shot_scroll);

    const int skipped = asset_row_of(asset_id, state_name);
    int next = -1;
    if (skipped >= 0) {
        // The rows after the skipped one first, then those above it that still wait.
        const Json& own = member(current_unit_, "asset_bindings");
        const int rows = asset_table_->rowCount();
        for (int step = 1; step < rows && next < 0; ++step) {
            const int row = (skipped + step) % rows;
            const std::size_t position = asset_table_->item(row, 0)->data(POSITION_ROLE).toULongLong();
            if (own.is_array() && position < own.size() && awaits_picture(own[position])) {
                next = row;
            }
        }
    }
    const int chosen = next >= 0 ? next : skipped;
    if (chosen >= 0) {
        asset_table_->selectRow(chosen);
    }
    if (next < 0) {
        asset_table_->verticalScrollBar()->setValue(asset_scroll);
    }
    return next >= 0;
}

// ---- confirmations of the targeted runs ----

void StoryboardWorkspacePage::regenerate_current_unit() {
    if (busy() || !current_unit_ || !current_episode_) {
        return;
    }
    const long long d = unit_duration(*current_unit_);
    const long long unit_index = whole(member(*current_unit_, "unit_index"));
    if (!prompter().question_default_no(
            this, QStringLiteral("重新生成本单元分镜词"),
            QStringLiteral("将只重新生成当前%1秒分镜单元，并同步刷新它对应的人物、场景和道具关系。\n这是完"
                           "整重新生成，不是局部优化。%2是否继续？")
                .arg(d)
                .arg(remade_work_note(*current_episode_, unit_index)))) {
        return;
    }
    StoryboardRunRequest request;
    request.unit_index = static_cast<int>(unit_index);
    generate_episode(request);
}

void StoryboardWorkspacePage::regenerate_current_assets() {
    if (busy() || !current_unit_ || !current_asset_) {
        return;
    }
    const long long d = unit_duration(*current_unit_);
    StoryboardRunRequest request;
    request.unit_index = static_cast<int>(whole(member(*current_unit_, "unit_index")));
    request.asset_id = scalar_form(member(*current_asset_, "asset_id"));
    request.asset_state_name = state_of(*current_asset_);
    request.asset_only = true;
    const QString shown_name = asset_state_name(*current_asset_);
    // The new prompt goes to every place that uses the asset state: they are counted first.
    PageEdit look;
    look.busy_text = QStringLiteral("正在核对这个资产的使用位置……");
    look.call = [ctx = ctx_, asset_id = *request.asset_id, state = *request.asset_state_name](
                    StoryboardEngine& engine) { return engine.asset_state_reach(ctx, asset_id, state); };
    look.done = [this, request, d, shown_name](const Json& value) {
        const AssetStateReach reach = AssetStateReach::from_json(value);
        if (!prompter().question_default_no(
                this, QStringLiteral("重新生成人物/场景/道具"),
                QStringLiteral(
                    "将重新分析当前%1秒单元需要的人物、场景和道具，并强制替换对应旧提示词、状态和参考"
                    "图。\n%2是否继续？")
                    .arg(d)
                    .arg(asset_prompt_reach_note(shown_name, reach)))) {
            return;
        }
        asset_run_done_text_ = asset_prompt_done_text(reach);
        generate_episode(request);
    };
    look.failed = [this](const QString& message) { warn(QStringLiteral("暂时无法重新生成"), message); };
    queue_edit(std::move(look));
}

void StoryboardWorkspacePage::rebuild_visual_dossier() {
    if (busy()) {
        return;
    }
    const int episode_index = chosen_episode_index().value_or(shown_episode_index());
    // The rebuild replaces the library's prompts, pictures and sculpted faces, and the episode made next:
    // they are counted first.
    PageEdit look;
    look.busy_text = QStringLiteral("正在核对视觉档案中的已有内容……");
    look.call = [ctx = ctx_, episode_index](StoryboardEngine& engine) {
        return engine.dossier_rebuild_work(ctx, episode_index);
    };
    look.done = [this, episode_index](const Json& value) {
        const std::string work = describe_storyboard_work(StoryboardWorkSummary::from_json(value));
        QString text =
            QStringLiteral("系统将重新读取第5步定稿剧本，建立全剧人物、场景和道具视觉档案。本次会强制丢弃"
                           "旧的资产提示词、状态和参考图，不会沿用旧数据。");
        if (!work.empty()) {
            text += QStringLiteral(
                        "\n将被替换：%1。第%2集的分镜会随新档案重新生成，其他集已绑定的参考图不受影响。")
                        .arg(QString::fromStdString(work))
                        .arg(episode_index);
        }
        text += work.empty() ? QStringLiteral("是否继续？") : QStringLiteral("\n是否继续？");
        if (!prompter().question_default_no(this, QStringLiteral("重新建立视觉档案"), text)) {
            return;
        }
        StoryboardRunRequest request;
        request.force_rebuild_visual_dossier = true;
        generate_episode(request);
    };
    look.failed = [this](const QString& message) {
        warn(QStringLiteral("暂时无法重新建立视觉档案"), message);
    };
    queue_edit(std::move(look));
}

void StoryboardWorkspacePage::optimize_current_unit() {
    if (busy() || !current_unit_ || !current_episode_) {
        return;
    }
    storyboard_ui::annotate_for_display(*engine_, *current_unit_);
    const Json& advisories = member(*current_unit_, "unit_quality_advisories");
    if (!advisories.is_array() || advisories.empty()) {
        return;
    }
    const long long d = unit_duration(*current_unit_);
    long long r = whole(member(*current_unit_, "rule_duration_seconds"));
    if (r == 0) {
        r = whole(member(current_episode_, "duration_seconds"));
    }
    if (r == 0) {
        r = d;
    }
    long long target = d;
    QString note;
    const Json& density = member(*current_unit_, "narrative_density_advisories");
    if (d < r && density.is_array() && !density.empty()) {
        if (prompter().question(
                this, QStringLiteral("当前时长可能不足"),
                QStringLiteral(
                    "系统检测到当前%1秒内容较密，可能无法完整演绎。\n是否按所选叙事规则上限调整为%2"
                    "秒？\n\n选择“是”：增加本单元时长，但不增加生成次数。\n选择“否”：仍在"
                    "当前时长内压缩优化。")
                    .arg(d)
                    .arg(r))) {
            target = r;
            note = QStringLiteral("，并调整为%1秒").arg(r);
        }
    }
    if (!prompter().question_default_no(
            this, QStringLiteral("AI智能优化本单元"),
            QStringLiteral("系统已检出%1项可优化问题：\n\n%2\n\n将定向修正当前%3秒单元的镜头、声音和资产关"
                           "系%4。\n保留第5步定稿剧本、核心事件和生成次数不变。\n%5是否继续？")
                .arg(QString::number(advisories.size()), _quality_advisory_summary(*current_unit_),
                     QString::number(d), note,
                     remade_work_note(*current_episode_, whole(member(*current_unit_, "unit_index")))))) {
        return;
    }
    StoryboardRunRequest request;
    request.unit_index = static_cast<int>(whole(member(*current_unit_, "unit_index")));
    request.optimize_unit = true;
    request.optimize_duration_seconds = static_cast<int>(target);
    generate_episode(request);
}

} // namespace zorvan
