/*
 * Moves the shown episode's units into the shot list and the selected one on into the prompt
 * editor, advice line, asset panel and tool buttons. fill_shots rebuilds the list, restores the
 * ticks and selects a row; show_selected_shot then takes a copy of that row's unit as unit_, which
 * the button state and the other panels are drawn from. The same unit thus lives in the page's
 * episode, in its row and in unit_, and merge_stored_unit keeps the three in step. Copies are
 * matched by a key of shown episode and unit index. Typed prompt text is guarded on both ways out
 * of a shot: choosing another one and showing a new view.
 */
#include "ui/storyboard/storyboard_shot_router.h"

#include "ui/storyboard/storyboard_asset_panel.h"
#include "ui/storyboard/storyboard_canvas_panel.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_page_support.h"
#include "ui/storyboard/storyboard_prompt_editor.h"
#include "ui/storyboard/storyboard_shot_list.h"
#include "ui/storyboard/storyboard_shot_list_model.h"
#include "ui/storyboard/storyboard_unit_actions.h"

#include <QLabel>

#include <set>
#include <vector>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::non_blank;
using storyboard_ui::truthy;
using storyboard_ui::unit_list;
using storyboard_ui::whole;
using storyboard_ui::WIDE_SPACE;

namespace {

const QString CHECK_LINE_IDLE_TEXT =
    QStringLiteral("系统将依次完成：整集剧情覆盖计划 → 分镜生成 → 人场道判断 → 连续性检查");

} // namespace

// The parts are plain pointers used without a null check, and the page callbacks are called
// without testing for an empty one. Both must be complete here and stay usable as long as the
// router.
StoryboardShotRouter::StoryboardShotRouter(ProjectContext ctx, std::shared_ptr<StoryboardEngine> engine,
                                           Parts parts, Page page, QObject* parent)
    : QObject(parent), ctx_(std::move(ctx)), engine_(std::move(engine)), parts_(parts),
      page_(std::move(page)) {
    setObjectName(QStringLiteral("storyboardShotRouter"));
}

int StoryboardShotRouter::shown_episode_index() const {
    const std::optional<Json>& episode = page_.episode();
    // Answers 0 while no episode is shown, so keys made then carry episode 0.
    return episode ? static_cast<int>(whole(member(*episode, "episode_index"))) : 0;
}

std::optional<StoryboardShotRouter::UnitKey> StoryboardShotRouter::unit_key(const Json& unit) const {
    if (!unit.is_object()) {
        return std::nullopt;
    }
    // The episode half is read from the page at the time of the call, so keys are comparable only
    // if they were made for the episode they mean. A key kept across an episode change still names
    // the old one.
    return UnitKey{shown_episode_index(), whole(member(unit, "unit_index"))};
}

std::optional<StoryboardShotRouter::UnitKey> StoryboardShotRouter::current_key() const {
    return unit_ ? unit_key(*unit_) : std::nullopt;
}

void StoryboardShotRouter::annotate_current_unit() {
    if (unit_) {
        storyboard_ui::annotate_for_display(*engine_, *unit_);
    }
}

void StoryboardShotRouter::fill_shots(ShotSelection selection) {
    StoryboardShotList* shots = parts_.shots;
    std::set<UnitKey> ticked = parts_.canvas->checked_keys();
    const long long episode_index = shown_episode_index();
    static const Json no_units = Json::array();
    const Json& listed = unit_list(page_.episode());
    const Json& units = listed.is_array() ? listed : no_units;
    const bool has_units = !units.empty();
    // These pointers lead into the array in units, so that array must not be replaced or resized
    // before shots->fill has run, which includes whatever handles filling.
    std::vector<const Json*> shown;
    for (const Json& unit : units) {
        if (unit.is_object()) {
            shown.push_back(&unit);
        }
    }
    const bool same_rows = shots->begin_fill(shown, episode_index);
    // Kept rows select a shot again at once (below), which sets its prompt, its advice line and its
    // assets anew: until then they stay as they are, so that what reads the same is not laid out and
    // painted again. The prompt editor is left as a load leaves it all the same (nothing typed).
    const bool shown_again = same_rows && has_units;
    parts_.prompt->set_text(shown_again ? parts_.prompt->text() : QString(), false);
    parts_.prompt->sync_save_button();
    parts_.prompt->set_restorable(false);
    parts_.assets->reset(shown_again);
    if (!shown_again) {
        // The advice line belongs to a selected shot; until one is selected it says what the run checks.
        parts_.check_line->setText(CHECK_LINE_IDLE_TEXT);
    }
    emit filling(has_units);

    shots->fill(shown, episode_index, ticked, same_rows);

    // Only ticks of units still listed are written back. With (2,1) and (2,5) ticked and episode 2
    // now holding units 1 to 3, just (2,1) remains; ticks of other episodes go as well.
    std::set<UnitKey> kept;
    for (const Json& unit : units) {
        const UnitKey key{episode_index, whole(member(unit, "unit_index"))};
        if (ticked.count(key) > 0) {
            kept.insert(key);
        }
    }
    parts_.canvas->set_checked_keys(std::move(kept));
    emit filled(has_units);

    if (has_units) {
        // Set before a row is selected and cleared right after, so the wanted asset applies to
        // this selection and not to a later one made by hand.
        parts_.assets->set_pending_selection(selection.asset);
        // Falls back to the first row when no unit was asked for or the list no longer has it.
        if (!selection.unit_index || !shots->select_unit(*selection.unit_index)) {
            shots->select_row(0);
        }
        parts_.assets->set_pending_selection(std::nullopt);
    }
    parts_.canvas->sync_buttons(!page_.busy());
}

void StoryboardShotRouter::show_selected_shot() {
    StoryboardShotList* shots = parts_.shots;
    StoryboardPromptEditor* prompt = parts_.prompt;
    const int row = shots->current_row();
    if (row < 0) {
        return;
    }
    // A copy, so the display fields added below stay out of the row's own unit.
    Json unit = shots->unit_at(row);
    if (!unit.is_object()) {
        return;
    }
    // Asks only when the chosen shot differs from the one the editor holds and text was typed.
    // Selecting the same shot again goes straight on.
    if (unit_ && unit_key(unit) != prompt->unit_key() && prompt->dirty()) {
        // The typed text is asked about and stored with its own shot highlighted; the chosen shot is
        // highlighted once the page moves on to it.
        shots->highlight_unit(
            [this, prompt](const Json& other) { return unit_key(other) == prompt->unit_key(); });
        if (!prompt->confirm_unsaved()) {
            // The highlight stays on the shot with the typed text, and unit_ has not been touched,
            // so list and editor still agree.
            return;
        }
        shots->select_row(row);
    }
    storyboard_ui::annotate_for_display(*engine_, unit);
    // Must be set before the calls below: refresh_prompt draws the selected unit and
    // sync_shot_buttons reads its fields.
    unit_ = unit;
    page_.refresh_prompt();

    prompt->show_copy_hint();
    sync_shot_buttons();

    const Json& checks = member(unit, "checks");
    QString line =
        QStringLiteral("✓ 原著事实已核对") + WIDE_SPACE + QStringLiteral("✓ 定稿剧本已核对") + WIDE_SPACE;
    line += truthy(member(checks, "continuity_checked")) ? QStringLiteral("✓ 连续性已核对") + WIDE_SPACE
                                                         : QStringLiteral("⚠ 连续性待修正") + WIDE_SPACE;
    line += truthy(member(checks, "assets_bound")) ? QStringLiteral("✓ 参考图已绑定")
                                                   : QStringLiteral("⚠ 请先在右侧准备并上传参考图");
    if (const std::size_t advisories = StoryboardShotListModel::advisory_count(unit); advisories > 0) {
        QString first = StoryboardShotListModel::advisory_summary(unit, 1).split(QLatin1Char('\n')).value(1);
        // The advice joins the first finding with one mark: its own full stop gives way to "；".
        if (first.endsWith(QChar(0x3002))) {
            first.chop(1);
        }
        line +=
            WIDE_SPACE +
            QStringLiteral("⚠ 发现%1项可优化问题，%2；建议点击AI智能优化本单元").arg(advisories).arg(first);
    }
    parts_.check_line->setText(line);
    parts_.assets->show_unit(*unit_, unit_key(*unit_), shown_episode_index());
}

void StoryboardShotRouter::refresh_after_reload() {
    if (parts_.shots->row_count() == 0) {
        unit_.reset();
        parts_.assets->reset();
        return;
    }
    if (parts_.shots->current_row() < 0) {
        // Selected quietly because show_selected_shot is called directly below; telling the page
        // as well could show the shot twice.
        parts_.shots->select_row(0, true);
    }
    show_selected_shot();
}

// Copy and restore need an idle page, a selected unit and a non-blank field behind them; the other
// shot tools need the first two. The canvas buttons depend on the idle state alone, as they work
// without a selected shot.
void StoryboardShotRouter::sync_shot_buttons() {
    const bool idle = !page_.busy();
    const bool allowed = idle && unit_.has_value();
    parts_.prompt->set_copyable(allowed && non_blank(member(unit_, "copy_prompt")));
    parts_.prompt->set_restorable(allowed && non_blank(member(unit_, "manual_prompt_override")));
    parts_.unit_actions->sync_shot_tools(allowed);
    parts_.canvas->sync_buttons(idle);
}

void StoryboardShotRouter::apply_view_keeping_prompt(StoryboardPageView view, ShotSelection selection) {
    // Taken before the view is shown, because filling the shot list resets the editor's text.
    const std::optional<StoryboardPromptEditor::Held> held = parts_.prompt->held();
    if (!held) {
        page_.show_view(std::move(view), selection);
        return;
    }
    // The page stays on the shot the text was typed for, in its episode, rather than following the edit.
    const int episode = static_cast<int>(held->key.first);
    // If the text was typed for (2,4) and the edit returned a view of episode 3, episode 2 is read
    // again and unit 4 selected in it.
    if (view.episode_index != episode) {
        view = read_storyboard_page_view(*engine_, ctx_, episode, episode);
    }
    // An empty selection also differs from the held unit. The asset is dropped with it, since it
    // was meant for another shot.
    if (selection.unit_index != held->key.second) {
        selection.unit_index = held->key.second;
        selection.asset.reset();
    }
    page_.show_view(std::move(view), selection);
    // Comes last, as showing the view draws the editor anew and would overwrite the text.
    parts_.prompt->reinstate(*held);
}

void StoryboardShotRouter::merge_stored_unit(const Json& stored, const std::optional<UnitKey>& key) {
    if (!stored.is_object() || !key) {
        return;
    }
    // Fields the stored unit lacks are left in the target, so merging {a: 2} into {a: 1, b: 5}
    // gives {a: 2, b: 5}. The prompt override is the one exception.
    auto merge = [&stored](Json& target) {
        for (const auto& [name, value] : stored.items()) {
            target[name] = value;
        }
        // Overwriting alone cannot remove a field. A leftover override would keep the restore
        // button enabled in sync_shot_buttons after the store has dropped it.
        if (!stored.contains("manual_prompt_override")) {
            target.erase("manual_prompt_override");
        }
    };
    if (unit_ && unit_key(*unit_) == key) {
        merge(*unit_);
    }
    if (std::optional<Json>& episode = page_.episode()) {
        const auto found = episode->find("units");
        if (found != episode->end() && found->is_array()) {
            for (Json& unit : *found) {
                // key holds a value here, so entries that are not objects, which have no key,
                // cannot match. The first match ends the search.
                if (unit_key(unit) == key) {
                    merge(unit);
                    break;
                }
            }
        }
    }
    // The row keeps the page's copy, so that selecting the shot again shows what the store holds.
    parts_.shots->update_unit([&](Json& unit) {
        if (unit_key(unit) != key) {
            return false;
        }
        merge(unit);
        return true;
    });
}

} // namespace zorvan
