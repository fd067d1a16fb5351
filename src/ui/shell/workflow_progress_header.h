#pragma once

#include "services/project/project_context.h"

#include <QFrame>
#include <QString>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace zorvan {

class HeaderActionsBar;

// What the header shows of the story dossier: the active version of each layer (ORIGINAL, ADAPTATION,
// PRODUCTION) and the number of pending impacts.
struct DossierHeaderStatus {
    std::array<std::optional<int>, 3> versions;
    int pending_impacts = 0;
};
using DossierStatusReader = std::function<DossierHeaderStatus(const ProjectContext&)>;

// Reads the status through StoryDossierService; any failure reads as "nothing built, no impacts".
DossierHeaderStatus read_dossier_header_status(const ProjectContext& ctx);

// The guide above every project page: seven step buttons, the dossier line, and a separate context bar
// (project name, guide text, header actions) that the main window places at the very top.
class WorkflowProgressHeader : public QFrame {
    Q_OBJECT
public:
    static const std::array<std::pair<const char*, QString>, 3> LAYER_NAMES;

    explicit WorkflowProgressHeader(QWidget* parent = nullptr, DossierStatusReader reader = {});

    void set_project(const ProjectContext& ctx, int current_step,
                     std::optional<int> max_accessible_step = {});
    // The furthest step read later than the project was set: the steps and the guide follow it.
    void set_max_accessible_step(int max_accessible_step);
    void refresh();
    // The dossier line alone, read on a worker and shown when the read ends (after an edit of a page:
    // the steps and the guide stay as they are, and the window's thread opens no database).
    void refresh_dossier_line_later();
    void set_navigation_locked(bool locked);

    // The project line with the header actions: the main window shows it as its menu widget.
    QFrame* context_bar() const { return context_bar_; }
    int current_step() const { return current_step_; }
    int max_accessible_step() const { return max_accessible_step_; }
    bool navigation_locked() const { return navigation_locked_; }
    const std::optional<ProjectContext>& ctx() const { return ctx_; }

signals:
    void step_requested(int step);
    void announcement_clicked();
    void settings_clicked();

private:
    void refresh_guide();
    void refresh_step_buttons();
    void refresh_dossier_line();
    // True when a label's sheet changed.
    bool show_dossier_status(const DossierHeaderStatus& status);
    void apply_theme();

    DossierStatusReader reader_;
    std::optional<ProjectContext> ctx_;
    int current_step_ = 1;
    int max_accessible_step_ = 1;
    bool navigation_locked_ = false;
    // Counts the dossier reads asked for: only the newest one's answer is shown.
    unsigned dossier_reads_ = 0;

    std::array<QPushButton*, 7> step_buttons_{};
    std::array<QLabel*, 3> layer_labels_{};
    QLabel* impact_label_ = nullptr;
    QFrame* context_bar_ = nullptr;
    QLabel* project_label_ = nullptr;
    QLabel* guide_label_ = nullptr;
    HeaderActionsBar* actions_bar_ = nullptr;
};

} // namespace zorvan
