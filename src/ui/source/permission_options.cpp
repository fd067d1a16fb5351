/*
 * Holds the fixed choices for adaptation and reference rights and turns their codes into text for
 * the user. The two lists give label and code pairs to whoever fills a control, while the lookups
 * go from a code to its help or its label.
 */
#include "ui/source/permission_options.h"

#include <utility>

namespace zorvan {

const std::vector<PermissionOption>& ADAPTATION_OPTIONS() {
    // Built on first use and kept for the whole run, so the returned reference stays valid. The
    // order is the display order, with the recommended choice first.
    static const std::vector<PermissionOption> options = {
        {"已授权，可以正式改编（推荐）", "AUTHORIZED"},
        {"授权待确认，暂不正式使用", "PENDING"},
        {"未授权，不可改编", "UNAUTHORIZED"},
        {"授权情况不清楚，建议先确认", "UNKNOWN"},
    };
    return options;
}

const std::vector<PermissionOption>& REFERENCE_OPTIONS() {
    static const std::vector<PermissionOption> options = {
        {"不引用其他未授权内容（推荐）", "NO_REFERENCE"},
        {"可以参考完整原文", "FULL_REFERENCE"},
        {"只能参考故事摘要", "SUMMARY_REFERENCE"},
    };
    return options;
}

QString authorization_help_text(const QString& code) {
    // One table serves both lists, which works because no code occurs in both.
    static const std::vector<std::pair<const char*, const char*>> texts = {
        {"AUTHORIZED", "已取得正式改编权，软件可以把这些章节用于剧本和分镜。"},
        {"PENDING", "授权还在确认，软件会记录，但不会当作正式可交付素材。"},
        {"UNAUTHORIZED", "没有改编权，这部分内容不能进入正式剧本。"},
        {"UNKNOWN", "暂时说不清授权情况，建议确认后再继续制作。"},
        {"NO_REFERENCE", "只处理上面明确授权的范围，不引用其他未授权内容。"},
        {"FULL_REFERENCE", "允许把完整原文作为理解剧情的参考。"},
        {"SUMMARY_REFERENCE", "只能参考故事摘要，不能使用完整原文细节。"},
    };
    for (const auto& [key, text] : texts) {
        if (code == QLatin1String(key)) {
            return QString::fromUtf8(text);
        }
    }
    return {};
}

QString permission_label(const std::vector<PermissionOption>& options, const QString& code) {
    // The match is exact, including case; an unknown code is shown as it is, so a cell never turns
    // blank for it.
    for (const auto& option : options) {
        if (code == QLatin1String(option.code)) {
            return QString::fromUtf8(option.label);
        }
    }
    return code;
}

} // namespace zorvan
