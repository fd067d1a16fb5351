#pragma once

#include "services/planning/requirement_service.h"
#include "services/project/project_context.h"
#include "services/source/license_service.h"
#include "ui/shell/light_modal_dialog.h"
#include "ui/shell/step_pages.h"

#include <QGroupBox>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zorvan {

class CompactSpinBox;

// (label shown, value stored) of a choice list, in display order.
using ChoiceItems = std::vector<std::pair<QString, QString>>;

// The advanced fields as label and field pairs: two pairs a row when wide, one when narrower than
// COMPACT_BREAKPOINT. The grid is rebuilt only when the compactness changes, so the fields keep their
// state and connections.
class ResponsiveAdvancedPanel : public QGroupBox {
    Q_OBJECT
public:
    static constexpr int COMPACT_BREAKPOINT = 620;
    ResponsiveAdvancedPanel(const std::vector<std::pair<QString, QWidget*>>& pairs,
                            QWidget* parent = nullptr);
    bool is_compact() const { return compact_; }
    QGridLayout* grid() const { return grid_; }
    // How often the grid was laid out, the first layout included.
    int layout_count() const { return layout_count_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply_mode(bool compact);

    std::vector<std::pair<QLabel*, QWidget*>> pairs_;
    QGridLayout* grid_ = nullptr;
    bool compact_ = false;
    int layout_count_ = 0;
};

// The page's own fields that the advanced-settings dialog shows: the five duration fields, four choice
// lists and the expansion check box.
struct AdvancedFields {
    CompactSpinBox* min_total = nullptr;
    CompactSpinBox* max_total = nullptr;
    CompactSpinBox* episode_seconds = nullptr;
    CompactSpinBox* min_episode = nullptr;
    CompactSpinBox* max_episode = nullptr;
    QComboBox* adaptation = nullptr;
    QComboBox* dialogue = nullptr;
    QComboBox* narration = nullptr;
    QComboBox* action = nullptr;
    QCheckBox* expansion = nullptr;
};

// The advanced-settings dialog, built once per page around the page's advanced fields. Cancelling puts
// every one of them back as it was at opening.
class AdvancedSettingsDialog : public LightModalDialog {
    Q_OBJECT
public:
    struct Snapshot {
        int min_total = 0;
        int max_total = 0;
        int preferred_seconds = 0;
        int min_episode = 0;
        int max_episode = 0;
        int adaptation_index = 0;
        int dialogue_index = 0;
        int narration_index = 0;
        int action_index = 0;
        bool expansion = false;
        std::vector<bool> enabled; // the five duration fields, in the order above
    };

    AdvancedSettingsDialog(const AdvancedFields& fields, QWidget* page);

    // Takes the snapshot and makes the five duration fields editable.
    void _capture();
    void _restore();
    const Snapshot& snapshot() const { return snapshot_; }
    // Whether one of the five duration values differs from the snapshot.
    bool duration_changed() const;

private:
    std::vector<CompactSpinBox*> duration_fields() const;

    AdvancedFields fields_;
    Snapshot snapshot_;
};

// The page of workflow step 2: the client's own words, the lengths and the adaptation parameters, saved
// as the project's one requirement. Everything runs on the GUI thread; no model is asked. Leaving the
// page or closing the window with changes not yet saved asks first.
class RequirementsPage : public QWidget, public LeaveGuardedPage {
    Q_OBJECT
public:
    static const ChoiceItems& DURATION_MODES();
    static const ChoiceItems& ADAPTATION_TYPES();
    static const ChoiceItems& LEVELS();
    static const ChoiceItems& PACING();
    static const ChoiceItems& NARRATION_LEVELS();
    static const ChoiceItems& ACTION_EMPHASIS_OPTIONS();

    explicit RequirementsPage(const ProjectContext& ctx, std::function<void()> on_continue = {},
                              QWidget* parent = nullptr);

    // Puts the saved requirement, if any, into the controls with the loading flag set; gives it back.
    std::optional<db::Requirement> load_existing_data();
    // Reads the source figures; without a saved requirement the target follows their capacity estimate.
    void load_source_reference(bool has_saved_requirement);
    void sync_duration_ranges();
    void on_duration_mode_changed();
    void on_duration_setting_changed();
    void update_estimate();
    void update_source_reference();
    void open_advanced_settings();
    // True when the requirement was stored.
    bool save_requirement();
    void save_and_continue();
    RequirementInput _input() const;
    // The form differs from what it showed at opening or at its last save.
    bool has_unsaved_changes() const;
    // The unsaved-changes question (save, discard or stay; staying is the default).
    bool confirm_leave() override;

    // State, for tests and the benches.
    const std::optional<AuthorizedMaterialSummary>& source_summary() const { return source_summary_; }
    bool loading() const { return loading_; }
    QString duration_mode() const;

private:
    void build_controls();
    void build_layout();
    void connect_handlers();
    bool save(bool show_success);
    // The authorised character count, or the total count when nothing is authorised.
    long long source_size() const;

    ProjectContext ctx_;
    std::function<void()> on_continue_;
    RequirementService requirement_service_;
    LicenseService license_service_;
    std::optional<AuthorizedMaterialSummary> source_summary_;
    bool loading_ = false;
    // The form as it was opened or last saved.
    RequirementInput saved_input_;

    QPlainTextEdit* request_edit_ = nullptr;
    CompactSpinBox* target_minutes_ = nullptr;
    CompactSpinBox* episode_seconds_ = nullptr;
    CompactSpinBox* min_total_minutes_ = nullptr;
    CompactSpinBox* max_total_minutes_ = nullptr;
    CompactSpinBox* min_episode_seconds_ = nullptr;
    CompactSpinBox* max_episode_seconds_ = nullptr;
    QComboBox* duration_mode_combo_ = nullptr;
    QComboBox* adaptation_combo_ = nullptr;
    QComboBox* retention_combo_ = nullptr;
    QComboBox* pacing_combo_ = nullptr;
    QComboBox* dialogue_combo_ = nullptr;
    QComboBox* narration_combo_ = nullptr;
    QComboBox* action_combo_ = nullptr;
    QCheckBox* expansion_check_ = nullptr;
    QCheckBox* hook_check_ = nullptr;
    QLabel* source_reference_label_ = nullptr;
    QLabel* hint_label_ = nullptr;
    QLabel* estimate_label_ = nullptr;
    QPushButton* advanced_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* continue_button_ = nullptr;
    AdvancedSettingsDialog* advanced_dialog_ = nullptr;
};

} // namespace zorvan
