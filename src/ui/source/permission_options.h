#pragma once

#include <QString>

#include <vector>

namespace zorvan {

// The permission choices of the rights block, (label, code) in display order.
struct PermissionOption {
    const char* label;
    const char* code;
};
const std::vector<PermissionOption>& ADAPTATION_OPTIONS();
const std::vector<PermissionOption>& REFERENCE_OPTIONS();
// The help text of a permission code; empty when unknown.
QString authorization_help_text(const QString& code);
// The label of `code` among `options`; the code itself when unknown.
QString permission_label(const std::vector<PermissionOption>& options, const QString& code);

} // namespace zorvan
