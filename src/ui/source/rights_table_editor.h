#pragma once

#include "services/project/project_context.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPoint;
class QPushButton;
class QTableView;
class QVBoxLayout;
class QWidget;

namespace zorvan {

class CompactSpinBox;
class LicenseService;
class ResponsivePermissionRow;
class RightsTableModel;

// Step 1's rights ranges: the range and permission controls, the table (on RightsTableModel) and its
// remove button. It owns the rows and what was last read from or saved to the store; the page places its
// widgets and decides when to save.
class RightsTableEditor : public QObject {
    Q_OBJECT
public:
    // Table rows that stay visible however small the window (besides the header).
    static constexpr int TABLE_MIN_VISIBLE_ROWS = 3;

    RightsTableEditor(const ProjectContext& ctx, std::shared_ptr<LicenseService> licenses, QWidget* page);

    // The range row, the permission row and the help line into `controls`; the table into `table_area`;
    // the remove button at the end of `footer`. Called once, after the page has made its footer buttons.
    void place(QVBoxLayout* controls, QVBoxLayout* table_area, QHBoxLayout* footer);

    // Reads the stored ranges; they become the saved state.
    void load();
    // Ranges are chapter numbers: before there are chapters a range would only block the real ones.
    void set_chapters_available(bool available);
    // The last chapter as the end of the next range.
    void set_last_chapter(long long chapter_count);

    void add_range();
    // Deletes `row`, else the current row.
    void delete_range(std::optional<int> row = std::nullopt);
    // Checks and stores the rows; a refusal or failure is shown and leaves the table as it is. Returns the
    // number of ranges stored, or nothing.
    std::optional<int> save();
    // The table differs from what was last read from or saved to the store.
    bool has_unsaved_changes() const;
    // The table's edits count as settled (the page is left without saving them).
    void forget_changes();

private:
    void update_help();
    void update_remove_button();
    void show_table_menu(const QPoint& pos);

    ProjectContext ctx_;
    std::shared_ptr<LicenseService> licenses_;
    QWidget* page_;
    RightsTableModel* model_ = nullptr;
    // The rows as last read from or saved to the store.
    QStringList stored_rows_;

    CompactSpinBox* start_spin_ = nullptr;
    CompactSpinBox* end_spin_ = nullptr;
    QComboBox* permission_combo_ = nullptr;
    QComboBox* reference_combo_ = nullptr;
    QPushButton* add_button_ = nullptr;
    ResponsivePermissionRow* permission_row_ = nullptr;
    QLabel* help_label_ = nullptr;
    QTableView* table_ = nullptr;
    QPushButton* remove_button_ = nullptr;
};

} // namespace zorvan
