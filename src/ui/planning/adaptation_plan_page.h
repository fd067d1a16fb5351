#pragma once

#include "core/json.h"
#include "services/planning/adaptation_analysis_service.h"
#include "services/planning/adaptation_blueprint_service.h"
#include "services/planning/adaptation_plan_service.h"
#include "services/project/project_context.h"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <vector>

class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zorvan {

// The page of workflow step 3: the rule-based assessment, the three delivery schemes as cards, the
// adopted scheme and the state of the adaptation blueprint. The opening's assessment runs on a worker
// (the page shows it when done); everything else runs on the GUI thread.
class AdaptationPlanPage : public QWidget {
    Q_OBJECT
public:
    // The seven value captions of the assessment box, in display order.
    static const std::array<QString, 7> VALUE_CAPTIONS;
    // "LOW"/"MEDIUM"/"HIGH" -> 低/中/高; anything else is shown as given.
    static QString risk_label(const std::string& level);
    // The colour of a risk level (text colour of the risk value).
    static QString risk_color(const std::string& level);
    // "20分50秒", or "20分钟" on whole minutes.
    static QString _format_duration(int seconds);

    explicit AdaptationPlanPage(const ProjectContext& ctx, std::function<void()> on_continue = {},
                                QWidget* parent = nullptr);

    // Assesses again and shows the result, on the GUI thread.
    void refresh_analysis();
    void render_plan_options();
    void select_plan(const QString& scheme_code);
    void _show_selection(const db::AdaptationPlanSelection& selection);
    void continue_to_episode_plan();

    // True until the opening's assessment is shown.
    bool loading() const { return loading_; }

private:
    // What the page shows of the assessment, read together.
    struct Analysis {
        std::optional<AssessmentResult> result;
        QString failure; // why the assessment or the schemes could not be read
        std::vector<PlanOption> options;
        std::optional<db::AdaptationPlanSelection> selection;
        std::optional<Json> blueprint; // read with a selection only
        QString blueprint_failure;
    };
    static Analysis read_analysis(const ProjectContext& ctx);
    void start_analysis();
    void apply_analysis(const Analysis& analysis);
    void show_plan_cards(const std::vector<PlanOption>& options);
    void show_selection_line(const db::AdaptationPlanSelection& selection);
    void show_blueprint_state(const std::optional<Json>& blueprint, const QString& failure);
    void build_layout();
    void fill_values(const AssessmentResult& result);
    void show_blueprint();

    ProjectContext ctx_;
    std::function<void()> on_continue_;
    AdaptationAnalysisService analysis_service_;
    AdaptationPlanService plan_service_;
    AdaptationBlueprintService blueprint_service_;

    std::array<QLabel*, 7> value_labels_{};
    QLabel* summary_label_ = nullptr;
    QPlainTextEdit* risks_box_ = nullptr;
    QPlainTextEdit* suggestions_box_ = nullptr;
    QGroupBox* plans_group_ = nullptr;
    QHBoxLayout* cards_layout_ = nullptr;
    std::vector<QGroupBox*> cards_;
    QLabel* selection_label_ = nullptr;
    QLabel* blueprint_label_ = nullptr;
    QPushButton* reassess_button_ = nullptr;
    QPushButton* continue_button_ = nullptr;
    bool loading_ = false;
};

} // namespace zorvan
