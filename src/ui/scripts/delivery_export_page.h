#pragma once

#include "services/project/project_context.h"
#include "services/scripts/delivery_export_service.h"
#include "ui/shell/light_modal_dialog.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableWidget;
class QVBoxLayout;

namespace zorvan {

// What the user gets after saving: the two files with their folders.
class ExportCompleteDialog : public LightModalDialog {
    Q_OBJECT
public:
    ExportCompleteDialog(QWidget* parent, const QStringList& paths);
    const QStringList& paths() const { return paths_; }
    QPushButton* done_button() const { return done_button_; }

private:
    QStringList paths_;
    QPushButton* done_button_ = nullptr;
};

// The page of workflow step 6: the delivery package built when the page is created (on a background
// call, behind a loading look), previewed in two tables, and saved as two text files in one click. No
// model call.
// The preview takes the spare height; the package's state and what saving gives stand in a column
// beside it, whose width the user may change (kept in the per-user settings).
class DeliveryExportPage : public QWidget {
    Q_OBJECT
public:
    // A failing build_package is shown on the page and in a box titled "页面打开失败".
    DeliveryExportPage(const ProjectContext& ctx, std::function<void()> on_back = {},
                       std::function<void()> on_continue = {}, QWidget* parent = nullptr);

    // The save button: folder chooser, both files, then the completion dialog (or the failure box).
    void export_all();

    // How the completion dialog is shown; tests replace it.
    std::function<void(ExportCompleteDialog&)> show_dialog = [](ExportCompleteDialog& d) { d.exec(); };

    // True until the package has been read (or its reading failed).
    bool loading() const { return loading_; }
    const DeliveryPackage& package() const { return package_; }

private:
    void build_layout();
    void load_package();
    void show_package();
    void show_failure(const QString& message);
    void fill_tables();
    int episode_row_height() const;
    // Sizes the first `fitted_columns` to their contents once and stretches the others.
    static void size_columns_once(QTableWidget* table, int fitted_columns);
    void restore_splitter();
    void remember_splitter();

    ProjectContext ctx_;
    std::function<void()> on_back_;
    std::function<void()> on_continue_;
    DeliveryExportService service_;
    DeliveryPackage package_;
    bool loading_ = false;
    // Counts the package reads asked for: only the newest one's answer is shown.
    int package_reads_ = 0;
    QVBoxLayout* state_layout_ = nullptr;

    QLabel* readiness_label_ = nullptr;
    QLabel* quick_summary_label_ = nullptr;
    QLabel* project_label_ = nullptr;
    QLabel* quality_warning_label_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTableWidget* phase_table_ = nullptr;
    QTableWidget* episode_table_ = nullptr;
    QPushButton* back_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* continue_button_ = nullptr;
};

} // namespace zorvan
