/*
 * Turns a script's risk and review codes into the Chinese text shown for them, through two
 * constant tables that callers share by reference.
 */
#include "ui/scripts/script_labels.h"

namespace zorvan {

const std::map<std::string, QString>& script_risk_labels() {
    // Built once, on the first call, and kept until the program exits, so returned references stay
    // valid. The map is const: callers look codes up with find or at, not operator[].
    static const std::map<std::string, QString> labels = {{"GREEN", QStringLiteral("正常")},
                                                          {"YELLOW", QStringLiteral("可直接使用·建议优化")},
                                                          {"RED", QStringLiteral("需要你决定")}};
    return labels;
}

const std::map<std::string, QString>& script_review_labels() {
    static const std::map<std::string, QString> labels = {{"PENDING", QStringLiteral("待确认")},
                                                          {"EDITED", QStringLiteral("已人工修改")},
                                                          {"APPROVED", QStringLiteral("已通过")},
                                                          {"NEEDS_REVISION", QStringLiteral("需要重做")},
                                                          {"SUPERSEDED", QStringLiteral("旧版本")}};
    return labels;
}

} // namespace zorvan
