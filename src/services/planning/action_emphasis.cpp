/*
 * Supplies the action-emphasis choices for the form and the prompt paragraph that goes with a
 * choice. A single option table feeds both the list of values and the value-to-label pairs, which
 * are derived from it on first use and then kept in function-local statics. The instruction text
 * stands apart from that table and compares the codes itself, so a new option needs a change in
 * both places.
 */
#include "services/planning/action_emphasis.h"

#include "core/text.h"

namespace zorvan {

namespace {
// Compared byte for byte with the end of a label, so the full-width brackets have to match those
// in the option table.
constexpr const char* RECOMMENDED_SUFFIX = "（推荐）";
}

const std::vector<std::pair<std::string, std::string>>& ACTION_EMPHASIS_OPTIONS() {
    static const std::vector<std::pair<std::string, std::string>> options = {
        {"智能判断（推荐）", "AUTO"},
        {"简洁推进", "CONCISE"},
        {"标准展现", "STANDARD"},
        {"重点展现技巧", "SHOWCASE"},
    };
    return options;
}

const std::vector<std::string>& ACTION_EMPHASIS_VALUES() {
    static const std::vector<std::string> values = [] {
        std::vector<std::string> out;
        for (const auto& [label, value] : ACTION_EMPHASIS_OPTIONS())
            out.push_back(value);
        return out;
    }();
    return values;
}

const std::vector<std::pair<std::string, std::string>>& ACTION_EMPHASIS_LABELS() {
    static const std::vector<std::pair<std::string, std::string>> labels = [] {
        std::vector<std::pair<std::string, std::string>> out;
        const std::string suffix = RECOMMENDED_SUFFIX;
        // Each pair is copied, since the suffix is erased from the label in place: "智能判断（推荐）"
        // becomes "智能判断" here while the option table keeps its text.
        for (auto [label, value] : ACTION_EMPHASIS_OPTIONS()) {
            if (label.size() >= suffix.size() &&
                label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
                label.erase(label.size() - suffix.size());
            out.emplace_back(value, label);
        }
        return out;
    }();
    return labels;
}

std::string ACTION_EMPHASIS_LABEL(std::string_view value) {
    for (const auto& [v, label] : ACTION_EMPHASIS_LABELS())
        if (v == value)
            return label;
    return "";
}

std::string action_emphasis_instruction(std::string_view value, std::string_view stage) {
    // The value is matched in upper case, so "concise" works as CONCISE; the stage is compared as
    // given.
    const std::string key = text::to_upper(value);
    std::string out = "【动作与战斗表现】";
    out += "只能表现授权原文真实存在的动作、追逐或战斗，不得因为选择该档位而新增战斗、能力、招式、武器、胜负"
           "或伤势。";
    if (key == "CONCISE") {
        out += "采用简洁推进：保留起因、关键攻防、转折、结果与必要代价，压缩重复交手和不改变局势的动作。";
    } else if (key == "STANDARD") {
        out += "采用标准展现：重要动作应有清楚的发起、应对、变化和结果，并保持人物位置、武器、能力来源及前后"
               "状态连续。";
    } else if (key == "SHOWCASE") {
        out += "采用重点展现技巧：对原文中的重要战斗或高难度动作保留试探、压制、观察、变招、反制、命中结果与"
               "代价，"
               "写清招式机制、身体动作、空间路线和战术目的；禁止用‘双方激战数回合’一笔带过，也禁止堆砌不改变"
               "局势的招式。";
    } else {
        out += "采用智能判断：没有动作或战斗的言情、家庭、职场等内容保持原题材表达；存在重要动作时，"
               "依据其剧情作用与复杂度在简洁推进和完整展现之间选择。";
    }
    if (stage == "planning") {
        out += "分集时按动作复杂度分配时长：重要战斗可以比过渡集更长，但仍须处于项目允许范围，且不能切断一组"
               "完整攻防及其结果。";
    } else if (stage == "script") {
        out += "剧本必须把动作拆成按表演先后可拍摄的ACTION节拍，减少战斗中的解释性对白。";
    }
    out += "\n";
    return out;
}

} // namespace zorvan
