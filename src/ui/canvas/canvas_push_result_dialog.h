#pragma once

#include "core/json.h"
#include "ui/shell/light_modal_dialog.h"

#include <QString>

#include <map>
#include <string>
#include <vector>

class QComboBox;
class QPushButton;

namespace zorvan {

// Lists the units changed on the board since the last push; the user keeps the board's version or
// overwrites it, unit by unit or all at once. Accepted: continue the push; rejected: cancel it.
class CanvasPushConflictDialog : public LightModalDialog {
    Q_OBJECT
public:
    static constexpr const char* KEEP = "preserve";
    static constexpr const char* OVERWRITE = "overwrite";

    // `conflicts`: CanvasUnitInspection items with status conflict, in the order to show.
    CanvasPushConflictDialog(QWidget* parent, const Json& conflicts);

    // Selects `value` in every choice box that offers it.
    void _set_all(const QString& value);
    // unit_key -> "preserve" | "overwrite" for every listed conflict, in the order shown.
    Json decisions() const;

private:
    std::map<std::string, QComboBox*> choices_;
    std::vector<std::string> order_; // unit keys in the order shown
};

// Reports a finished push: its counts, what to do next, and the board's page address with a copy button.
class CanvasPushResultDialog : public LightModalDialog {
    Q_OBJECT
public:
    // `counts`: CanvasPushCounts {created, updated, preserved, overwritten}; absent counts are 0.
    CanvasPushResultDialog(QWidget* parent, const QString& page_url, bool reused, const Json& counts);

    // "新建1个，自动更新2个，保留0个，确认覆盖1个。已生成结果和画布操作设置会保留。"
    static QString counts_text(const Json& counts);
    void _copy_address();

    QString page_url() const { return page_url_; }

private:
    QString page_url_;
    QPushButton* copy_button_ = nullptr;
};

} // namespace zorvan
