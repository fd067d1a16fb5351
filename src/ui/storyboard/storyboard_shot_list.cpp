// The shot list of the step-7 page and the prompt editor of the selected shot: rows and advisories, the
// status card, progress and check line, both prompt views, the unsaved-edit question, save, restore,
// approve and copy.
#include "core/errors.h"
#include "core/json_text.h"
#include "services/storyboard/assets/visual_style_preference_service.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/unsaved_text_notice.h"
#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_mode_bar.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_workspace_page.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QTextDocument>

#include <cmath>
#include <exception>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::non_blank;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::set_look;
using storyboard_ui::truthy;
using storyboard_ui::unit_duration;
using storyboard_ui::unit_list;
using storyboard_ui::unit_of;
using storyboard_ui::UNIT_ROLE;
using storyboard_ui::whole;
using storyboard_ui::WIDE_SPACE;

namespace {

// What a failed prompt save tells the user when the store's own text is a system or library message:
// that text goes to the log, the user reads what happened and that the typed text is kept.
std::string unsaved_prompt_reason(const std::exception& error) {
    return user_message(error) + "\n你的修改没有保存，仍在编辑框中，请稍后再保存。";
}

const QString CHECK_LINE_IDLE_TEXT =
    QStringLiteral("系统将依次完成：整集剧情覆盖计划 → 分镜生成 → 人场道判断 → 连续性检查");

QString card_look(const QString& background, const QString& border, const QString& color) {
    return QStringLiteral("QLabel#storyboardStatusCard { background: %1; border: 1px solid %2; color: %3;"
                          " border-radius: 8px; padding: 9px 11px; font-weight: 700; }")
        .arg(background, border, color);
}

const QString CARD_NEUTRAL =
    card_look(QStringLiteral("#f7f9fc"), QStringLiteral("#d5dde7"), QStringLiteral("#344054"));
const QString CARD_GREEN =
    card_look(QStringLiteral("#eef8f2"), QStringLiteral("#b9ddc5"), QStringLiteral("#137333"));
const QString CARD_AMBER =
    card_look(QStringLiteral("#fff8e8"), QStringLiteral("#e6c77d"), QStringLiteral("#7a4a0b"));

const Json& advisories_of(const Json& unit) {
    return member(unit, "unit_quality_advisories");
}

std::size_t advisory_count(const Json& unit) {
    const Json& advisories = advisories_of(unit);
    return advisories.is_array() ? advisories.size() : 0;
}

long long list_length(const Json& value) {
    return value.is_array() ? static_cast<long long>(value.size()) : 0;
}

// {asset_id: name} of the bindings that have both.
Json alias_map(const Json& unit) {
    Json aliases = Json::object();
    const Json& bindings = member(unit, "asset_bindings");
    if (!bindings.is_array()) {
        return aliases;
    }
    for (const Json& binding : bindings) {
        const std::string id = scalar_form(member(binding, "asset_id"));
        const std::string name = scalar_form(member(binding, "name"));
        if (!id.empty() && !name.empty()) {
            aliases[id] = name;
        }
    }
    return aliases;
}

} // namespace

// ---- labels and keys ----

QString StoryboardWorkspacePage::_friendly_advisory(const Json& advisory) {
    if (!advisory.is_object()) {
        return q(text::trim(scalar_form(advisory)));
    }
    const std::string code = scalar_form(member(advisory, "code"));
    for (const auto& [known, label] : StoryboardLabels::ADVISORY_LABELS()) {
        if (known == code) {
            return label;
        }
    }
    return q(text::trim(scalar_form(member(advisory, "message"))));
}

std::optional<StoryboardWorkspacePage::UnitKey>
StoryboardWorkspacePage::_prompt_unit_key(const Json& unit) const {
    if (!unit.is_object()) {
        return std::nullopt;
    }
    return UnitKey{shown_episode_index(), whole(member(unit, "unit_index"))};
}

QString StoryboardWorkspacePage::_quality_advisory_summary(const Json& unit, std::optional<int> limit) const {
    QStringList labels;
    const Json& advisories = advisories_of(unit);
    if (advisories.is_array()) {
        for (const Json& advisory : advisories) {
            const QString label = _friendly_advisory(advisory);
            if (!label.isEmpty() && !labels.contains(label)) {
                labels << label;
            }
        }
    }
    QStringList lines{QStringLiteral("检测到以下可优化问题：")};
    const int shown = limit ? std::min<int>(std::max(*limit, 0), static_cast<int>(labels.size()))
                            : static_cast<int>(labels.size());
    for (int i = 0; i < shown; ++i) {
        lines << QStringLiteral("%1. %2").arg(i + 1).arg(labels[i]);
    }
    if (limit && labels.size() > shown) {
        lines << QStringLiteral("其余%1项请点击AI智能优化本单元查看。").arg(labels.size() - shown);
    }
    lines << QStringLiteral("这些问题不影响继续生成，可一键定向修正。");
    return lines.join(QLatin1Char('\n'));
}

// ---- reads of the shown state ----

int StoryboardWorkspacePage::shown_episode_index() const {
    return current_episode_ ? static_cast<int>(whole(member(*current_episode_, "episode_index"))) : 0;
}

bool StoryboardWorkspacePage::episode_approvable() const {
    const Json& units = unit_list(current_episode_);
    if (!current_episode_ || !units.is_array() || units.empty()) {
        return false;
    }
    const Json& checks = member(*current_episode_, "checks");
    return truthy(member(checks, "script_coverage_complete")) && truthy(member(checks, "all_units_valid")) &&
           truthy(member(checks, "assets_bound"));
}

bool StoryboardWorkspacePage::episode_approved() const {
    return current_episode_ && scalar_form(member(*current_episode_, "status")) == "APPROVED";
}

std::string StoryboardWorkspacePage::stored_camera_style() const {
    return VisualStylePreferenceService::get(ctx_).camera_style;
}

bool StoryboardWorkspacePage::compiled_view_shown() const {
    return prompt_view_combo_->currentData().toString() == QLatin1String("compiled");
}

void StoryboardWorkspacePage::set_status_card(const QString& text, const QString& look) {
    status_card_->setText(text);
    set_look(status_card_, look);
}

// ---- filling the shot list ----

void StoryboardWorkspacePage::show_loading_look() {
    // Only the two empty states and the busy bar until the read has ended: nothing to select or press.
    const QString text = QStringLiteral("正在读取本剧分镜工作区……");
    set_status_card(text, CARD_NEUTRAL);
    progress_label_->setText(QStringLiteral("正在读取分镜工作区……"));
    progress_->setRange(0, 0);
    storyboard_empty_state_->setText(text);
    storyboard_empty_state_->setVisible(true);
    storyboard_splitter_->setVisible(false);
    storyboard_action_area_->setVisible(false);
    asset_panel_->set_actions_visible(false);
    asset_panel_->reset();
    asset_panel_->set_empty_text(text);
}

void StoryboardWorkspacePage::_fill_shots(ShotSelection selection) {
    std::set<UnitKey> ticked = canvas_->checked_keys();
    const long long episode_index = shown_episode_index();
    static const Json no_units = Json::array();
    const Json& listed = unit_list(current_episode_);
    const Json& units = listed.is_array() ? listed : no_units;
    const bool has_units = !units.empty();
    std::vector<const Json*> shown;
    for (const Json& unit : units) {
        if (unit.is_object()) {
            shown.push_back(&unit);
        }
    }
    // The same units in the same order as the rows show (the episode shown, after an edit of it): the rows
    // stay and only what changed in them is set, so that only that is painted again.
    // Each row's unit as its first cell keeps it, looked at in place (the variant shares it, no copy).
    std::vector<QVariant> row_units;
    const auto row_unit = [&row_units](std::size_t row) -> const Json* {
        const QVariant& data = row_units[row];
        return data.metaType() == QMetaType::fromType<Json>() ? static_cast<const Json*>(data.constData())
                                                               : nullptr;
    };
    bool same_rows =
        shot_rows_episode_ == episode_index && shot_table_->rowCount() == static_cast<int>(shown.size());
    for (std::size_t row = 0; same_rows && row < shown.size(); ++row) {
        const QTableWidgetItem* first = shot_table_->item(static_cast<int>(row), 0);
        row_units.push_back(first != nullptr ? first->data(UNIT_ROLE) : QVariant());
        same_rows = row_unit(row) != nullptr &&
                    member(*row_unit(row), "unit_index") == member(*shown[row], "unit_index");
    }
    {
        const QSignalBlocker blocker(shot_table_);
        if (same_rows) {
            // Selected again below, which shows the selected shot anew.
            shot_table_->clearSelection();
        } else {
            shot_table_->setRowCount(0);
        }
        // Kept rows select a shot again at once (below), which sets its prompt, its advice line and its
        // assets anew: until then they stay as they are, so that what reads the same is not laid out and
        // painted again. The prompt editor is left as a load leaves it all the same (nothing typed).
        const bool shown_again = same_rows && has_units;
        _set_prompt_editor_text(shown_again ? video_prompt_->toPlainText() : QString(), false);
        save_prompt_button_->setEnabled(false);
        restore_prompt_button_->setEnabled(false);
        asset_panel_->reset(shown_again);
        if (!shown_again) {
            // The advice line belongs to a selected shot; until one is selected it says what the run checks.
            check_line_->setText(CHECK_LINE_IDLE_TEXT);
        }

        if (!initial_workspace_layout_applied_) {
            initial_workspace_layout_applied_ = true;
            if (has_units) {
                // The page opens on its work area; the window learns of it through its own collapse.
                title_label_->setVisible(false);
                intro_label_->setVisible(false);
                collapse_button_->setText(QStringLiteral("▼ 展开上方信息"));
                collapse_button_->setToolTip(QStringLiteral("展开第7步标题和说明"));
            }
        }
        storyboard_empty_state_->setVisible(!has_units);
        storyboard_splitter_->setVisible(has_units);
        storyboard_action_area_->setVisible(has_units);
        asset_panel_->set_actions_visible(has_units);
        // An episode with units hides the guide and clears the chooser's look; once hidden so, another
        // such episode changes nothing there (a restyle is not free).
        if (!has_units || !mode_bar_->guide_hidden()) {
            mode_bar_->refresh_start_guide(has_units, !current_dossier().empty());
        }

        // The units come annotated for display (by the read that brought them, or as a run delivered them).
        // The table is filled in one pass, its rows made at once and its columns measured once at the end
        // (painting waits for the new rows; kept rows repaint only the cells that change, as turning
        // painting back on would repaint them all).
        if (!same_rows) {
            shot_table_->setUpdatesEnabled(false);
            shot_table_->setRowCount(static_cast<int>(shown.size()));
        }
        bool measured_changed = !same_rows;
        // A kept cell is given only what differs (each change repaints the cell).
        const auto cell = [&](int row, int column, const QString& text, bool measured) {
            QTableWidgetItem* item = shot_table_->item(row, column);
            if (item == nullptr) {
                item = new QTableWidgetItem(text);
                shot_table_->setItem(row, column, item);
            } else if (item->text() != text) {
                item->setText(text);
                measured_changed = measured_changed || measured;
            }
            return item;
        };
        for (std::size_t at = 0; at < shown.size(); ++at) {
            const Json& unit = *shown[at];
            const int row = static_cast<int>(at);
            const long long duration = unit_duration(unit);
            const Json& raw_index = member(unit, "unit_index");
            QTableWidgetItem* shot =
                cell(row, 0,
                     QStringLiteral("第%1个%2秒单元")
                         .arg(raw_index.is_null() ? QStringLiteral("?") : q(scalar_form(raw_index)))
                         .arg(duration),
                     true);
            if (!same_rows || *row_unit(at) != unit) {
                shot->setData(UNIT_ROLE, QVariant::fromValue(unit));
            }
            if (!(shot->flags() & Qt::ItemIsUserCheckable)) {
                shot->setFlags(shot->flags() | Qt::ItemIsUserCheckable);
            }
            const Qt::CheckState check =
                ticked.count({episode_index, whole(raw_index)}) > 0 ? Qt::Checked : Qt::Unchecked;
            if (shot->data(Qt::CheckStateRole).isNull() || shot->checkState() != check) {
                shot->setCheckState(check);
            }
            cell(row, 1, q(scalar_form(member(unit, "core_event"))), false);
            cell(row, 2, QStringLiteral("%1秒").arg(duration), true);
            const std::size_t advisories = advisory_count(unit);
            QString status = QStringLiteral("请先准备资产");
            QString tip;
            if (advisories > 0) {
                status = QStringLiteral("建议智能优化（%1项）").arg(advisories);
                tip = _quality_advisory_summary(unit);
            } else if (truthy(member(member(unit, "checks"), "assets_bound"))) {
                status = QStringLiteral("可制作视频");
            }
            QTableWidgetItem* status_item = cell(row, 3, status, true);
            if (status_item->toolTip() != tip) {
                status_item->setToolTip(tip);
            }
        }
        if (measured_changed) {
            for (const int column : {0, 2, 3}) {
                shot_table_->resizeColumnToContents(column);
            }
        }
        if (!same_rows) {
            shot_table_->setUpdatesEnabled(true);
        }
        shot_rows_episode_ = episode_index;

        std::set<UnitKey> kept;
        for (const Json& unit : units) {
            const UnitKey key{episode_index, whole(member(unit, "unit_index"))};
            if (ticked.count(key) > 0) {
                kept.insert(key);
            }
        }
        canvas_->set_checked_keys(std::move(kept));
    }

    approve_button_->setEnabled(episode_approvable() && !episode_approved() && !busy());
    asset_panel_->set_episode_exportable(!busy() && has_units);

    const Json& dossier = current_dossier();
    if (has_units) {
        const Json& coverage = member(*current_episode_, "coverage_progress");
        const Json& assets = member(*current_episode_, "asset_progress");
        const long long unit_count = static_cast<long long>(units.size());
        const long long covered = whole(member(coverage, "covered"), unit_count);
        const long long total = whole(member(coverage, "total"), unit_count);
        const long long bound = whole(member(assets, "bound"), 0);
        const long long required = whole(member(assets, "required"), 0);
        const bool approved = episode_approved();
        const bool approvable = episode_approvable();
        QString tail = approved     ? QStringLiteral("本集已经确认")
                       : approvable ? QStringLiteral("全部条件通过，可以确认本集")
                                    : QStringLiteral("请按右侧提示准备参考图");
        const QString text = QStringLiteral("本剧视觉档案已建立｜人物 %1｜场景 %2｜道具 %3")
                                 .arg(list_length(member(dossier, "characters")))
                                 .arg(list_length(member(dossier, "locations")))
                                 .arg(list_length(member(dossier, "props"))) +
                             WIDE_SPACE + WIDE_SPACE +
                             QStringLiteral("第%1集｜剧情覆盖 %2/%3｜分镜就绪 %4/%3｜资产绑定 %5/%6｜")
                                 .arg(episode_index)
                                 .arg(covered)
                                 .arg(total)
                                 .arg(unit_count)
                                 .arg(bound)
                                 .arg(required) +
                             tail;
        set_status_card(text, approved || approvable ? CARD_GREEN : CARD_AMBER);
        const double plan_units = static_cast<double>(total > 0 ? total : unit_count);
        const double coverage_share = static_cast<double>(covered) / std::max(plan_units, 1.0);
        const double asset_share =
            required == 0 ? 1.0 : static_cast<double>(bound) / static_cast<double>(required);
        // During a run the bar follows the run: the preview's units carry no stored progress.
        if (!run_->active()) {
            // The bar paints with the rest of the page, not at once on its own.
            progress_->setUpdatesEnabled(false);
            _update_progress(
                static_cast<int>(std::nearbyint(10.0 + 55.0 * coverage_share + 35.0 * asset_share)));
            progress_->setUpdatesEnabled(true);
        }
        asset_panel_->set_pending_selection(selection.asset);
        if (!selection.unit_index || !select_shot_of_unit(*selection.unit_index)) {
            shot_table_->selectRow(0);
        }
        asset_panel_->set_pending_selection(std::nullopt);
    } else {
        if (!load_error_.isEmpty()) {
            set_status_card(load_error_, CARD_AMBER);
            _update_progress(0);
        } else if (!dossier.empty()) {
            set_status_card(
                QStringLiteral(
                    "✓ 本剧视觉世界档案已建立｜请选择分集，系统将直接复用人物、场景和道具母版规划。"),
                CARD_NEUTRAL);
            _update_progress(10);
        } else {
            set_status_card(
                QStringLiteral("准备就绪｜首次制作会先理解全剧并建立视觉世界档案，后续分集直接复用。"),
                CARD_NEUTRAL);
            _update_progress(0);
        }
    }
    canvas_->sync_buttons(!busy());
}

// ---- the selected shot ----

void StoryboardWorkspacePage::show_selected_shot() {
    const int row = shot_table_->currentRow();
    if (row < 0) {
        return;
    }
    Json unit = unit_of(shot_table_->item(row, 0));
    if (!unit.is_object()) {
        return;
    }
    if (current_unit_ && _prompt_unit_key(unit) != prompt_editor_unit_key_ && prompt_editor_dirty_) {
        // The typed text is asked about and stored with its own shot highlighted; the chosen shot is
        // highlighted once the page moves on to it.
        const QSignalBlocker blocker(shot_table_);
        for (int other = 0; other < shot_table_->rowCount(); ++other) {
            if (_prompt_unit_key(unit_of(shot_table_->item(other, 0))) == prompt_editor_unit_key_) {
                shot_table_->selectRow(other);
                break;
            }
        }
        if (!_confirm_unsaved_prompt()) {
            return;
        }
        shot_table_->selectRow(row);
    }
    storyboard_ui::annotate_for_display(*engine_, unit);
    current_unit_ = unit;
    _refresh_prompt_view();

    copy_video_button_->setToolTip(
        QStringLiteral("复制当前完整分镜提示词。参考图未全部准备时仍可复制，生成视频前请按右侧提示补齐。"));
    _sync_shot_buttons();

    const Json& checks = member(unit, "checks");
    QString line =
        QStringLiteral("✓ 原著事实已核对") + WIDE_SPACE + QStringLiteral("✓ 定稿剧本已核对") + WIDE_SPACE;
    line += truthy(member(checks, "continuity_checked")) ? QStringLiteral("✓ 连续性已核对") + WIDE_SPACE
                                                         : QStringLiteral("⚠ 连续性待修正") + WIDE_SPACE;
    line += truthy(member(checks, "assets_bound")) ? QStringLiteral("✓ 参考图已绑定")
                                                   : QStringLiteral("⚠ 请先在右侧准备并上传参考图");
    if (const std::size_t advisories = advisory_count(unit); advisories > 0) {
        QString first = _quality_advisory_summary(unit, 1).split(QLatin1Char('\n')).value(1);
        // The advice joins the first finding with one mark: its own full stop gives way to "；".
        if (first.endsWith(QChar(0x3002))) {
            first.chop(1);
        }
        line +=
            WIDE_SPACE +
            QStringLiteral("⚠ 发现%1项可优化问题，%2；建议点击AI智能优化本单元").arg(advisories).arg(first);
    }
    check_line_->setText(line);
    asset_panel_->show_unit(*current_unit_, _prompt_unit_key(*current_unit_), shown_episode_index());
}

void StoryboardWorkspacePage::_sync_shot_buttons() {
    const bool allowed = !busy() && current_unit_.has_value();
    copy_video_button_->setEnabled(allowed && non_blank(member(current_unit_, "copy_prompt")));
    restore_prompt_button_->setEnabled(allowed && non_blank(member(current_unit_, "manual_prompt_override")));
    regenerate_unit_button_->setEnabled(allowed);
    optimize_unit_button_->setEnabled(allowed && advisory_count(*current_unit_) > 0);
    const Json& segments = member(current_unit_, "segments");
    export_unit_button_->setEnabled(allowed && segments.is_array() && !segments.empty());
    canvas_->sync_buttons(!busy());
}

// ---- the prompt editor ----

Json StoryboardWorkspacePage::_prompt_payload(const Json& unit) const {
    Json payload = unit.is_object() ? unit : Json::object();
    if (!non_blank(member(payload, "visual_style_text"))) {
        payload["visual_style_text"] = StoryboardAssetService::_asset_style_text(current_dossier());
    }
    const std::string stored = stored_camera_style();
    if (!stored.empty()) {
        payload["camera_style_text"] = stored;
    } else {
        payload["camera_style_text"] = scalar_form(member(unit, "camera_style_text"));
    }
    return payload;
}

std::string StoryboardWorkspacePage::_unit_prompt_text(const Json& unit) const {
    Json aliases = Json::object();
    const Json& bindings = member(unit, "asset_bindings");
    if (bindings.is_array()) {
        for (const Json& binding : bindings) {
            const std::string id = scalar_form(member(binding, "asset_id"));
            const std::string name = scalar_form(member(binding, "name"));
            if (!id.empty() && !name.empty()) {
                aliases[id] = name;
            }
        }
    }
    std::string prompt = StoryboardAssetService::effective_video_prompt(unit);
    if (prompt.empty()) {
        const std::string pack = scalar_form(member(current_episode_, "rule_pack_id"));
        std::string variant = scalar_form(member(unit, "prompt_variant"));
        if (variant.empty()) {
            variant = scalar_form(member(current_episode_, "prompt_variant"));
        }
        prompt = StoryboardAssetService::compile_video_prompt(
            _prompt_payload(unit), pack.empty() ? std::nullopt : std::optional<std::string>(pack), variant);
    }
    return text::trim(StoryboardAssetService::sanitize_display_text(Json(prompt), aliases));
}

void StoryboardWorkspacePage::_refresh_prompt_view() {
    if (!current_unit_) {
        _set_prompt_editor_text(QString(), false);
        save_prompt_button_->setEnabled(false);
        restore_prompt_button_->setEnabled(false);
        return;
    }
    Json payload;
    try {
        payload = _prompt_payload(*current_unit_);
        if (!compiled_view_shown()) {
            const Json& stored_blocks = member(payload, "prompt_blocks");
            const Json blocks = py::is_falsy(stored_blocks)
                                    ? StoryboardAssetService::build_prompt_blocks(payload)
                                    : stored_blocks;
            const std::string text = StoryboardAssetService::sanitize_display_text(
                Json(json_text::dumps(blocks, json_text::Profile::pretty)));
            _set_prompt_editor_text(q(text), false);
        } else {
            std::string text = StoryboardAssetService::effective_video_prompt(payload);
            if (text.empty()) {
                const std::string pack = scalar_form(member(current_episode_, "rule_pack_id"));
                std::string variant = scalar_form(member(payload, "prompt_variant"));
                if (variant.empty()) {
                    variant = scalar_form(member(current_episode_, "prompt_variant"));
                }
                text = StoryboardAssetService::compile_video_prompt(
                    payload, pack.empty() ? std::nullopt : std::optional<std::string>(pack), variant);
            }
            text = StoryboardAssetService::sanitize_display_text(Json(text), alias_map(payload));
            _set_prompt_editor_text(q(text), !busy());
        }
    } catch (const std::exception& error) {
        _set_prompt_editor_text(QString(), false);
        progress_label_->setText(failure_text(error));
    }
    save_prompt_button_->setEnabled(false);
    restore_prompt_button_->setEnabled(!busy() && non_blank(member(payload, "manual_prompt_override")));
}

void StoryboardWorkspacePage::_fit_prompt_view_combo(const QString& text) {
    const QString shown = text.isEmpty() ? prompt_view_combo_->currentText() : text;
    const int width = prompt_view_combo_->fontMetrics().horizontalAdvance(shown) + 48;
    prompt_view_combo_->setFixedWidth(std::clamp(width, 108, 176));
}

void StoryboardWorkspacePage::_set_prompt_editor_text(const QString& text, bool editable) {
    prompt_editor_loading_ = true;
    try {
        // The same text again (the shot shown anew after an edit) keeps its layout and scroll; only its
        // undo steps go, as with a new text.
        if (!storyboard_ui::set_plain_text(video_prompt_, text)) {
            video_prompt_->document()->clearUndoRedoStacks();
        }
        video_prompt_->setReadOnly(!editable);
    } catch (...) {
        prompt_editor_loading_ = false;
        throw;
    }
    prompt_editor_loading_ = false;
    prompt_editor_dirty_ = false;
    prompt_editor_unit_key_ = current_unit_ ? _prompt_unit_key(*current_unit_) : std::nullopt;
    prompt_editor_base_ = video_prompt_->toPlainText();
    hide_prompt_notice();
}

void StoryboardWorkspacePage::_on_prompt_editor_changed() {
    if (prompt_editor_loading_) {
        return;
    }
    // Typing back to the text the editor had leaves nothing to choose about a newer prompt.
    if (newer_prompt_ && video_prompt_->toPlainText() == prompt_editor_base_) {
        take_newer_prompt();
        return;
    }
    prompt_editor_dirty_ = true;
    save_prompt_button_->setEnabled(!busy() && current_unit_.has_value() && compiled_view_shown() &&
                                    !newer_prompt_);
}

bool StoryboardWorkspacePage::_confirm_unsaved_prompt() {
    if (!prompt_editor_dirty_ || !current_unit_) {
        return true;
    }
    QString text = QStringLiteral("当前分镜词有未保存的修改。是否先保存？");
    if (newer_prompt_) {
        text += QStringLiteral(
            "\n本镜头的分镜词已经更新：保存会用你的修改替换更新后的分镜词；不保存则显示更新后的"
            "分镜词。");
    }
    switch (prompter().save_discard_stay(this, QStringLiteral("分镜词尚未保存"), text)) {
    case Prompter::SaveChoice::Save:
        // The action after the question starts only once the text is stored; a failed save stays.
        return _save_prompt_and_wait();
    case Prompter::SaveChoice::Discard:
        if (newer_prompt_) {
            take_newer_prompt();
        }
        prompt_editor_dirty_ = false;
        return true;
    case Prompter::SaveChoice::Cancel:
        break;
    }
    return false;
}

bool StoryboardWorkspacePage::confirm_leave() {
    return _confirm_unsaved_prompt();
}

void StoryboardWorkspacePage::_on_prompt_view_changed() {
    const int wanted = prompt_view_combo_->currentIndex();
    if (prompt_editor_dirty_ && current_unit_) {
        // The question is asked in the view the text was typed in, where it can be saved.
        {
            const QSignalBlocker blocker(prompt_view_combo_);
            prompt_view_combo_->setCurrentIndex(prompt_view_index_);
        }
        if (!_confirm_unsaved_prompt()) {
            _fit_prompt_view_combo();
            return;
        }
        const QSignalBlocker blocker(prompt_view_combo_);
        prompt_view_combo_->setCurrentIndex(wanted);
    }
    prompt_view_index_ = wanted;
    _fit_prompt_view_combo();
    _refresh_prompt_view();
}

// ---- typed text and a shot that changed underneath ----

std::optional<StoryboardWorkspacePage::HeldPrompt> StoryboardWorkspacePage::held_prompt() const {
    if (!prompt_editor_dirty_ || !current_unit_ || !prompt_editor_unit_key_ || !compiled_view_shown()) {
        return std::nullopt;
    }
    return HeldPrompt{*prompt_editor_unit_key_, video_prompt_->toPlainText(), prompt_editor_base_};
}

void StoryboardWorkspacePage::apply_view_keeping_prompt(StoryboardPageView view, ShotSelection selection) {
    const std::optional<HeldPrompt> held = held_prompt();
    if (!held) {
        apply_view(std::move(view), selection);
        return;
    }
    // The page stays on the shot the text was typed for, in its episode, rather than following the edit.
    const int episode = static_cast<int>(held->key.first);
    if (view.episode_index != episode) {
        view = read_storyboard_page_view(*engine_, ctx_, episode, episode);
    }
    if (selection.unit_index != held->key.second) {
        selection.unit_index = held->key.second;
        selection.asset.reset();
    }
    apply_view(std::move(view), selection);
    reinstate_prompt(*held);
}

void StoryboardWorkspacePage::reinstate_prompt(const HeldPrompt& held) {
    if (prompt_editor_dirty_ && video_prompt_->toPlainText() == held.typed) {
        return; // the refill left the editor as it was
    }
    if (!current_unit_ || _prompt_unit_key(*current_unit_) != held.key || !compiled_view_shown()) {
        return; // the shot is gone from the episode
    }
    const QString fresh = video_prompt_->toPlainText();
    prompt_editor_loading_ = true;
    video_prompt_->setPlainText(held.typed);
    prompt_editor_loading_ = false;
    prompt_editor_dirty_ = true;
    prompt_editor_base_ = held.base;
    if (fresh != held.base) {
        note_newer_prompt(fresh);
    }
    save_prompt_button_->setEnabled(!busy() && !newer_prompt_);
}

void StoryboardWorkspacePage::note_newer_prompt(const QString& fresh) {
    newer_prompt_ = fresh;
    if (prompt_notice_ == nullptr) {
        // Right under the editor, above its buttons: seen whatever height the editor was dragged to.
        if (auto* area = qobject_cast<QBoxLayout*>(storyboard_action_area_->layout())) {
            prompt_notice_ = new UnsavedTextNotice(storyboard_action_area_);
            area->insertWidget(0, prompt_notice_);
        } else {
            prompt_notice_ = new UnsavedTextNotice(video_prompt_);
            prompt_notice_->float_over_parent();
        }
        connect(prompt_notice_->keep_button(), &QPushButton::clicked, this, [this] { keep_typed_prompt(); });
        connect(prompt_notice_->take_button(), &QPushButton::clicked, this, [this] { take_newer_prompt(); });
    }
    prompt_notice_->show_text(
        QStringLiteral("这个镜头的分镜词刚被更新。编辑框里仍是你未保存的修改，还没有写入：可以保留你的修改"
                       "（存为本镜头的修改版分镜词），或采用更新后的分镜词（放弃你的修改）。"));
    save_prompt_button_->setEnabled(false);
}

void StoryboardWorkspacePage::hide_prompt_notice() {
    newer_prompt_.reset();
    if (prompt_notice_ != nullptr) {
        prompt_notice_->hide();
    }
}

bool StoryboardWorkspacePage::keep_typed_prompt() {
    return newer_prompt_ && save_prompt_override();
}

void StoryboardWorkspacePage::take_newer_prompt() {
    if (!newer_prompt_) {
        return;
    }
    const QString fresh = *newer_prompt_;
    _set_prompt_editor_text(fresh, !busy());
}

void StoryboardWorkspacePage::merge_stored_unit(const Json& stored, const std::optional<UnitKey>& key) {
    if (!stored.is_object() || !key) {
        return;
    }
    auto merge = [&stored](Json& target) {
        for (const auto& [name, value] : stored.items()) {
            target[name] = value;
        }
        if (!stored.contains("manual_prompt_override")) {
            target.erase("manual_prompt_override");
        }
    };
    if (current_unit_ && _prompt_unit_key(*current_unit_) == key) {
        merge(*current_unit_);
    }
    if (current_episode_) {
        const auto found = current_episode_->find("units");
        if (found != current_episode_->end() && found->is_array()) {
            for (Json& unit : *found) {
                if (_prompt_unit_key(unit) == key) {
                    merge(unit);
                    break;
                }
            }
        }
    }
    // The row keeps the page's copy, so that selecting the shot again shows what the store holds.
    for (int row = 0; row < shot_table_->rowCount(); ++row) {
        QTableWidgetItem* item = shot_table_->item(row, 0);
        Json unit = unit_of(item);
        if (_prompt_unit_key(unit) == key) {
            merge(unit);
            const QSignalBlocker blocker(shot_table_);
            item->setData(UNIT_ROLE, QVariant::fromValue(unit));
            break;
        }
    }
}

bool StoryboardWorkspacePage::_save_prompt_and_wait() {
    QEventLoop loop;
    std::optional<bool> stored;
    if (!save_prompt_override([&stored, &loop](bool ok) {
            stored = ok;
            loop.quit();
        })) {
        return false;
    }
    if (!stored) {
        // The save runs on the edit worker (a busy database is waited for there); the window takes no
        // input meanwhile, so that nothing moves on before the text is stored.
        QWidget* top = window();
        const bool was_enabled = top->isEnabled();
        top->setEnabled(false);
        loop.exec();
        top->setEnabled(was_enabled);
    }
    return stored.value_or(false);
}

bool StoryboardWorkspacePage::save_prompt_override(std::function<void(bool)> finished) {
    if (!current_unit_ || !compiled_view_shown()) {
        inform(QStringLiteral("暂不能保存"), QStringLiteral("请切换到“完整提示词”视图后再保存修改。"));
        return false;
    }
    const std::string text = text::trim(video_prompt_->toPlainText().toStdString());
    if (text.empty()) {
        warn(QStringLiteral("不能保存"), QStringLiteral("分镜词不能为空。"));
        return false;
    }
    const int episode_index = shown_episode_index();
    const int unit_index = static_cast<int>(whole(member(*current_unit_, "unit_index")));
    const std::optional<UnitKey> key = _prompt_unit_key(*current_unit_);
    const QString typed = video_prompt_->toPlainText();
    // The edit is taken as it stands now; the editor may move on while it is stored.
    prompt_editor_dirty_ = false;
    prompt_editor_unit_key_ = key;
    prompt_editor_base_ = typed;
    hide_prompt_notice();
    save_prompt_button_->setEnabled(false);
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在保存分镜词……");
    edit.call = [ctx = ctx_, episode_index, unit_index, text](StoryboardEngine& engine) {
        try {
            return engine.save_unit_prompt_override(ctx, episode_index, unit_index, text);
        } catch (const SystemFailure& error) {
            throw RuntimeError(unsaved_prompt_reason(error));
        } catch (const Error&) {
            throw;
        } catch (const std::exception& error) {
            throw RuntimeError(unsaved_prompt_reason(error));
        }
    };
    edit.done = [this, key, typed, finished](const Json& stored) {
        merge_stored_unit(stored, key);
        const bool same_shot = current_unit_ && _prompt_unit_key(*current_unit_) == key;
        // Redrawn meanwhile (another view or camera style was asked for): drawn again with the saved text.
        if (same_shot && !prompt_editor_dirty_ && compiled_view_shown() &&
            video_prompt_->toPlainText() != typed) {
            _refresh_prompt_view();
        }
        restore_prompt_button_->setEnabled(!busy() && same_shot);
        progress_label_->setText(QStringLiteral("当前分镜词修改已保存；复制、导出和推送画布将使用修改版。"));
        if (on_dossier_changed_) {
            on_dossier_changed_();
        }
        if (finished) {
            finished(true);
        }
    };
    edit.failed = [this, key, typed, finished](const QString& message) {
        // The editor shows the same shot: the text stays there unsaved, put back if it was redrawn.
        if (current_unit_ && _prompt_unit_key(*current_unit_) == key && compiled_view_shown()) {
            if (video_prompt_->toPlainText() != typed) {
                prompt_editor_loading_ = true;
                video_prompt_->setPlainText(typed);
                prompt_editor_loading_ = false;
            }
            prompt_editor_dirty_ = true;
            save_prompt_button_->setEnabled(!busy());
        }
        // The line may still tell of an earlier save: it says that this one stored nothing.
        progress_label_->setText(QStringLiteral("分镜词没有保存，修改仍在编辑框中。"));
        warn(QStringLiteral("保存分镜词失败"), message);
        if (finished) {
            finished(false);
        }
    };
    queue_edit(std::move(edit));
    return true;
}

bool StoryboardWorkspacePage::restore_prompt_original() {
    if (!current_unit_) {
        return false;
    }
    if (prompt_editor_dirty_ &&
        !prompter().question_default_no(
            this, QStringLiteral("恢复AI原版"),
            QStringLiteral("当前还有未保存的修改，恢复后这些修改会被丢弃。是否继续？"))) {
        return false;
    }
    const int episode_index = shown_episode_index();
    const int unit_index = static_cast<int>(whole(member(*current_unit_, "unit_index")));
    const std::optional<UnitKey> key = _prompt_unit_key(*current_unit_);
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在恢复AI原版分镜词……");
    edit.call = [ctx = ctx_, episode_index, unit_index](StoryboardEngine& engine) {
        return engine.restore_unit_prompt_original(ctx, episode_index, unit_index);
    };
    edit.done = [this, key](const Json& stored) {
        merge_stored_unit(stored, key);
        if (current_unit_ && _prompt_unit_key(*current_unit_) == key) {
            _refresh_prompt_view();
            restore_prompt_button_->setEnabled(false);
        }
        progress_label_->setText(QStringLiteral("已恢复最近一次 AI 生成的分镜词。"));
        if (on_dossier_changed_) {
            on_dossier_changed_();
        }
    };
    edit.failed = [this](const QString& message) { warn(QStringLiteral("恢复原版失败"), message); };
    queue_edit(std::move(edit));
    return true;
}

// ---- approve and copy ----

void StoryboardWorkspacePage::approve_and_next() {
    // The approval shows the next episode: typed prompt text is saved or dropped first.
    if (!current_episode_ || run_->active() || !_confirm_unsaved_prompt()) {
        return;
    }
    const int episode_index = shown_episode_index();
    // The next episode as the chooser lists it now.
    const int next_row = episode_combo_->currentIndex() + 1;
    const std::optional<int> next_episode =
        next_row > 0 && next_row < episode_combo_->count()
            ? std::optional<int>(episode_combo_->itemData(next_row).toInt())
            : std::nullopt;
    PageEdit edit;
    edit.busy_text = QStringLiteral("正在确认本集……");
    edit.call = [ctx = ctx_, episode_index](StoryboardEngine& engine) {
        return engine.approve_episode(ctx, episode_index);
    };
    // After the chooser's last row the page opens the first episode still to be confirmed, if any.
    edit.reads_view = true;
    edit.view_episode = next_episode;
    edit.keeps_dossier = true;
    edit.shown = [this, episode_index, next_episode](const StoryboardPageView& view) {
        apply_view(view);
        long long remaining = 0;
        for (const Json& summary : view.summaries) {
            if (scalar_form(member(summary, "status")) != "APPROVED") {
                ++remaining;
            }
        }
        if (next_episode) {
            progress_label_->setText(QStringLiteral("本集已确认，已进入下一集。"));
        } else if (remaining == 0) {
            progress_label_->setText(QStringLiteral("全部分集已确认，第7步制作完成。"));
        } else {
            progress_label_->setText(QStringLiteral("第%1集已确认；还有%2集待确认，已为你打开第%3集。")
                                         .arg(episode_index)
                                         .arg(remaining)
                                         .arg(view.episode_index.value_or(episode_index)));
        }
    };
    edit.done = [this](const Json&) {
        if (on_dossier_changed_) {
            on_dossier_changed_();
        }
    };
    edit.failed = [this](const QString& message) { warn(QStringLiteral("本集无法确认"), message); };
    queue_edit(std::move(edit));
}

void StoryboardWorkspacePage::copy_video_prompt() {
    const Json aliases = alias_map(current_unit_.value_or(Json()));
    const std::string text = text::trim(StoryboardAssetService::sanitize_display_text(
        Json(video_prompt_->toPlainText().toStdString()), aliases));
    if (text.empty()) {
        return;
    }
    QGuiApplication::clipboard()->setText(q(text));
    const bool bound = current_unit_ && truthy(member(member(*current_unit_, "checks"), "assets_bound"));
    progress_label_->setText(
        bound ? QStringLiteral("已复制当前镜头的完整视频提示词。")
              : QStringLiteral("已复制完整分镜提示词；生成视频前请按右侧提示补齐参考图。"));
}

} // namespace zorvan
