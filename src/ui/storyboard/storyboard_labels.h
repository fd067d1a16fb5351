#pragma once

#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// What the step-7 page shows for the codes of the storyboard records.
class StoryboardLabels {
public:
    using LabelTable = std::vector<std::pair<std::string, QString>>;
    static const LabelTable& TYPE_LABELS();
    static const LabelTable& DECISION_LABELS();
    static const LabelTable& PREPARATION_LABELS();
    static const LabelTable& ROLE_LABELS();
    static const LabelTable& EPISODE_STATUS_LABELS();
    static const LabelTable& ADVISORY_LABELS();
    // The table's label of `key`, else the key itself.
    static QString label_for(const LabelTable& table, const std::string& key);
    // The table's label of `key`; nothing when the table has none.
    static std::optional<QString> known_label(const LabelTable& table, const std::string& key);
};

} // namespace zorvan
