#pragma once

// Small helpers shared by the sources of the step-7 page.

#include "core/json.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/storyboard/workspace/storyboard_work_summary.h"
#include "ui/shell/json_metatype.h"
#include "ui/shell/widgets/page_support.h"
#include "ui/storyboard/storyboard_engine.h"

#include <QPlainTextEdit>
#include <QString>
#include <QTableWidgetItem>

#include <optional>
#include <string>
#include <string_view>

namespace zorvan::storyboard_ui {

using planning_ui::q;
using planning_ui::set_look;

// The ideographic space (U+3000) between the parts of the page's status lines.
inline const QString WIDE_SPACE = QStringLiteral("\u3000");
// The image button's text while no binding is selected.
inline const QString IMAGE_BUTTON_IDLE_TEXT = QStringLiteral("请先选择右侧资产");

// Sets the editor's text unless it reads so already: the same text keeps its layout, scroll and undo
// steps. True when it was set.
inline bool set_plain_text(QPlainTextEdit* editor, const QString& text) {
    if (editor->toPlainText() == text) {
        return false;
    }
    editor->setPlainText(text);
    return true;
}
// The state a reference binding has when it names none.
inline constexpr const char* BASE_STATE = "基础状态";

// The loose readers of the engine's records: a member without a copy (null when absent), a scalar's
// text (texts as they are, numbers as they print, anything else ""), Python truth.
using json_text::member;
using py::scalar_form;
using py::truthy;

// A whole number read loosely (numbers, integer text); `fallback` otherwise.
inline long long whole(const Json& value, long long fallback = 0) {
    if (value.is_null()) {
        return fallback;
    }
    return py::read_int(value).value_or(fallback);
}

// The state name of a binding as the engine keys it ("基础状态" when missing or empty).
inline std::string binding_state(const Json& binding) {
    const std::string state = scalar_form(member(binding, "state_name"));
    return state.empty() ? BASE_STATE : state;
}

// {asset_id: name} of a unit's bindings that have both (the names its prompt's ids are shown as).
inline Json alias_map(const Json& unit) {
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

// "“林晚｜五官身份母版”": an asset state as the user reads it in a question.
inline QString asset_state_name(const Json& binding) {
    std::string name = scalar_form(member(binding, "name"));
    if (name.empty()) {
        name = scalar_form(member(binding, "asset_id"));
    }
    return QStringLiteral("“%1｜%2”").arg(q(name), q(binding_state(binding)));
}

// "24集的97处分镜资产和资产库母版": where an asset state is used.
inline QString reach_places(const AssetStateReach& reach) {
    QString places = QStringLiteral("%1集的%2处分镜资产").arg(reach.episodes).arg(reach.bindings);
    if (reach.library_entries > 0) {
        places += QStringLiteral("和资产库母版");
    }
    return places;
}

inline bool non_blank(const Json& value) {
    return value.is_string() && !text::is_blank(value.get<std::string>());
}

// What remaking units of `episode` replaces of the user's work, as lines of a question: the prompt edits
// saved on the units remade (the unit `unit_index`, or every unit) and the episode's confirmation, which a
// new run assesses anew. Pictures and skips stay with their asset states and are found again. "" when
// nothing is replaced.
inline QString remade_work_note(const Json& episode, std::optional<long long> unit_index) {
    long long edits = 0;
    static const Json none = Json::array();
    const Json& units = member(episode, "units").is_array() ? member(episode, "units") : none;
    for (const Json& unit : units) {
        if (unit.is_object() && (!unit_index || whole(member(unit, "unit_index")) == *unit_index) &&
            non_blank(member(unit, "manual_prompt_override"))) {
            ++edits;
        }
    }
    QString note;
    if (edits > 0) {
        note +=
            unit_index
                ? QStringLiteral("本单元保存的分镜词修改会被新生成的分镜词替换（新分镜保存之前保持不变）。\n")
                : QStringLiteral("其中%1个单元保存的分镜词修改会被新生成的分镜词替换。\n").arg(edits);
    }
    if (scalar_form(member(episode, "status")) == "APPROVED") {
        note += QStringLiteral("本集已经确认，重新生成后需要再次确认本集。\n");
    }
    return note;
}

// The unit's duration as a whole number, 10 when absent or 0.
inline long long unit_duration(const Json& unit) {
    const long long seconds = whole(member(unit, "duration_seconds"));
    return seconds == 0 ? 10 : seconds;
}

inline const Json& unit_list(const Json& episode) {
    return member(episode, "units");
}

inline const Json& unit_list(const std::optional<Json>& episode) {
    return member(episode, "units");
}

// Annotates the page's copy of a unit for display; a unit the engine cannot annotate keeps the
// advisories it carries.
inline void annotate_for_display(StoryboardEngine& engine, Json& unit) {
    try {
        engine.annotate_unit_for_display(unit);
    } catch (const std::exception&) {
        // Shown with the advisories it carries, as said above.
    }
}

// The saved episode prepared for display with its units annotated; nothing when none is saved.
inline std::optional<Json> read_display_episode(StoryboardEngine& engine, const ProjectContext& ctx,
                                                int index) {
    std::optional<Json> episode = engine.get_episode(ctx, index);
    if (!episode || !episode->is_object()) {
        return std::nullopt;
    }
    const auto units = episode->find("units");
    if (units != episode->end() && units->is_array()) {
        for (Json& unit : *units) {
            if (unit.is_object()) {
                annotate_for_display(engine, unit);
            }
        }
    }
    return episode;
}

// The shot list keeps each row's unit record on its first cell.
inline constexpr int UNIT_ROLE = Qt::UserRole;

// The unit record a shot-list cell carries; null for a missing cell or one without a record.
inline Json unit_of(const QTableWidgetItem* item) {
    if (item == nullptr) {
        return Json();
    }
    const QVariant data = item->data(UNIT_ROLE);
    return data.canConvert<Json>() ? data.value<Json>() : Json();
}

} // namespace zorvan::storyboard_ui
