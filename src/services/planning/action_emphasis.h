#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How much room fights, chases and other action get in the adaptation: the client's choice on the
// step-2 form, carried into the blueprint, the planning run and the script prompts.
namespace zorvan {

// (label, value) in display order; AUTO is preselected on the form.
const std::vector<std::pair<std::string, std::string>>& ACTION_EMPHASIS_OPTIONS();
// The four values.
const std::vector<std::string>& ACTION_EMPHASIS_VALUES();
// value -> label without the "（推荐）" suffix; an unknown value gives "".
std::string ACTION_EMPHASIS_LABEL(std::string_view value);
// (value, label) pairs of ACTION_EMPHASIS_LABELS in option order.
const std::vector<std::pair<std::string, std::string>>& ACTION_EMPHASIS_LABELS();

// The prompt paragraph "【动作与战斗表现】…" for the value (anything but CONCISE, STANDARD or SHOWCASE
// counts as AUTO) and the stage ("planning" or "script"; any other stage adds no stage sentence). Ends
// with a line feed.
std::string action_emphasis_instruction(std::string_view value, std::string_view stage);

} // namespace zorvan
