#pragma once

#include "core/json.h"
#include "ui/shell/light_modal_dialog.h"

#include <QString>
#include <QVector>

#include <map>
#include <string>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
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

    QLabel* intro_label() const { return intro_label_; }
    QPushButton* keep_all_button() const { return keep_all_button_; }
    QPushButton* overwrite_all_button() const { return overwrite_all_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QPushButton* confirm_button() const { return confirm_button_; }
    QLabel* warning_label() const { return warning_label_; }
    const QVector<QFrame*>& rows() const { return rows_; }
    // Per row: the heading and the reasons.
    const QVector<QLabel*>& headings() const { return headings_; }
    const QVector<QLabel*>& reasons() const { return reasons_; }
    const std::map<std::string, QComboBox*>& choices() const { return choices_; }

private:
    QLabel* intro_label_ = nullptr;
    QPushButton* keep_all_button_ = nullptr;
    QPushButton* overwrite_all_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QPushButton* confirm_button_ = nullptr;
    QLabel* warning_label_ = nullptr;
    QVector<QFrame*> rows_;
    QVector<QLabel*> headings_;
    QVector<QLabel*> reasons_;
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
    QLabel* heading_label() const { return heading_label_; }
    QLabel* counts_label() const { return counts_label_; }
    QLineEdit* address_edit() const { return address_edit_; }
    QPushButton* copy_button() const { return copy_button_; }
    QPushButton* return_button() const { return return_button_; }

private:
    QString page_url_;
    QLabel* heading_label_ = nullptr;
    QLabel* counts_label_ = nullptr;
    QLineEdit* address_edit_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* return_button_ = nullptr;
};

} // namespace zorvan
