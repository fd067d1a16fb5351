/*
 * Shows the assessment of an adaptation, offers the delivery plans as cards and stores the one the
 * user adopts. Data goes through two stages: read_analysis collects everything from the services
 * into an Analysis without touching a widget, and apply_analysis puts it on the page. Opening or
 * refreshing the page runs the first stage on a worker, while the reassess button runs both in
 * place. Adopting a plan stores the selection, then updates the selection line and the blueprint
 * line and enables the continue button. That button reads the stored selection again before it
 * hands over to the next step.
 */
#include "ui/planning/adaptation_plan_page.h"

#include "services/planning/stored_work_counts.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/shell/widgets/page_support.h"

#include <QAbstractTextDocumentLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

namespace zorvan {

using planning_ui::EM_DASH;
using planning_ui::EN_DASH;
using planning_ui::plain_label;
using planning_ui::q;
using planning_ui::set_look;
using theme::style_primary_button;
using theme::style_secondary_button;

namespace {

// The light theme's green, amber and red, which the dark theme knows how to recolour.
const QString GREEN = QStringLiteral("#137333");
const QString AMBER = QStringLiteral("#8a5700");
const QString RED = QStringLiteral("#b42318");
const QString GREY_LOOK = QStringLiteral("color: #667085;");
const QString NORMAL_LOOK = QStringLiteral("color: #344054;");

// Puts one bullet before each item, with line breaks only between items; an empty list gives an
// empty string, not a lone bullet.
QString bullet_lines(const std::vector<std::string>& items) {
    QStringList lines;
    for (const auto& item : items) {
        lines << QStringLiteral("• ") + q(item);
    }
    return lines.join(QLatin1Char('\n'));
}

// A missing key and a value that is not an array both count as 0, so an incomplete blueprint can
// still be summarised.
long long list_count(const Json& blueprint, const char* key) {
    const auto found = blueprint.find(key);
    return found != blueprint.end() && found->is_array() ? static_cast<long long>(found->size()) : 0;
}

// A count as stored: an integer, a float cut to its whole part; 0 for anything else.
long long count_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return 0;
    }
    if (found->is_number_integer()) {
        return found->get<long long>();
    }
    // A stored 12.7 gives 12. A number kept as a string matches neither branch and gives 0.
    if (found->is_number_float()) {
        return static_cast<long long>(found->get<double>());
    }
    return 0;
}

// A read-only text box as tall as its text at its width, and never lower than `least`: a long list of
// risks makes the page scroll, not a scroll bar of its own inside the page.
class WholeTextBox : public QPlainTextEdit {
public:
    // Both scroll bars are off, so text beyond the box would be out of sight. The height must
    // therefore follow every change of the text as well as of the width.
    WholeTextBox(int least, QWidget* parent) : QPlainTextEdit(parent), least_(least) {
        setReadOnly(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFixedHeight(least_);
        connect(document(), &QTextDocument::contentsChanged, this, [this] { refit(); });
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        // Only a new width changes the line wrapping. refit sets the height itself, which causes
        // another resize event; reacting to height as well would make it call itself again.
        if (event->oldSize().width() != event->size().width()) {
            refit();
        }
    }

private:
    // Adds up the text height, then the frame. With a margin of 4, ten blocks of 17.5 and a frame
    // of 2 in total, the text is 8 + 175 = 183 and the box becomes 185 high. Two such blocks need
    // only 45, so a `least` of 72 wins.
    void refit() {
        // The blocks are laid out at the viewport's width as they are asked for.
        const QAbstractTextDocumentLayout* layout = document()->documentLayout();
        double text = 2 * document()->documentMargin();
        // The layout of a plain text edit gives its document size in lines, not pixels, so the
        // pixel height has to be summed block by block.
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            text += layout->blockBoundingRect(block).height();
        }
        // setFixedHeight takes the height of the whole widget, so what surrounds the viewport is
        // added back. The text height is rounded up, since losing a fraction of a pixel could clip
        // the last line.
        const int chrome = height() - viewport()->height();
        setFixedHeight(std::max(least_, static_cast<int>(std::ceil(text)) + chrome));
    }

    // Lower limit in pixels for the whole box, frame included.
    int least_;
};

} // namespace

// The order is binding: value_labels_ uses the same indexes, and fill_values writes its six texts
// to 0 to 5 and the risk to 6. Moving a caption means moving its value too.
const std::array<QString, 7> AdaptationPlanPage::VALUE_CAPTIONS = {
    QStringLiteral("正式授权素材"), QStringLiteral("目标规划中心"),     QStringLiteral("建议集数区间"),
    QStringLiteral("建议中心值"),   QStringLiteral("每集承载原文字数"), QStringLiteral("目标/建议比例"),
    QStringLiteral("综合风险")};

// A level outside the three known ones is shown as it was stored, so it stays visible on the page.
QString AdaptationPlanPage::risk_label(const std::string& level) {
    if (level == "LOW") {
        return QStringLiteral("低");
    }
    if (level == "MEDIUM") {
        return QStringLiteral("中");
    }
    if (level == "HIGH") {
        return QStringLiteral("高");
    }
    return q(level);
}

QString AdaptationPlanPage::risk_color(const std::string& level) {
    if (level == "LOW") {
        return GREEN;
    }
    if (level == "MEDIUM") {
        return AMBER;
    }
    if (level == "HIGH") {
        return RED;
    }
    // An unknown level gets the neutral text colour, so that it does not look like a judgement.
    return QStringLiteral("#344054");
}

// Zero seconds are left out: 125 gives 2分5秒 and 120 gives 2分钟. There is no hour part, so 7200
// gives 120分钟, and 45 gives 0分45秒.
QString AdaptationPlanPage::_format_duration(int seconds) {
    const int minutes = seconds / 60;
    const int rest = seconds % 60;
    return rest != 0 ? QStringLiteral("%1分%2秒").arg(minutes).arg(rest)
                     : QStringLiteral("%1分钟").arg(minutes);
}

AdaptationPlanPage::AdaptationPlanPage(const ProjectContext& ctx, std::function<void()> on_continue,
                                       QWidget* parent)
    : QWidget(parent), ctx_(ctx), on_continue_(std::move(on_continue)) {
    setObjectName(QStringLiteral("adaptationPlanPage"));
    // The opening's read below is the page's own work; a visit after the page was hidden reads again.
    PageWork::of(this)->set_refresh([this] { start_analysis(); });
    // The layout has to exist first: start_analysis writes to the summary label and disables the
    // reassess button at once.
    build_layout();
    start_analysis();
}

void AdaptationPlanPage::build_layout() {
    QVBoxLayout* body = planning_ui::bind_scrolling_body(this, 7);

    auto* title = plain_label(QStringLiteral("第3步｜改编方案评估"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setStyleSheet(QStringLiteral("color: #172033; font-size: 22px; font-weight: 700;"));
    body->addWidget(title);
    auto* description = plain_label(
        QStringLiteral("系统根据小说、正式授权范围和客户需求进行规则评估。结果是规划建议，不是最终剧本。"),
        this);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #475467;"));
    body->addWidget(description);

    auto* values_group = new QGroupBox(QStringLiteral("评估结果"), this);
    values_group->setObjectName(QStringLiteral("assessmentGroup"));
    auto* grid = new QGridLayout(values_group);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(6);
    for (std::size_t k = 0; k < VALUE_CAPTIONS.size(); ++k) {
        const int index = static_cast<int>(k);
        auto* caption = plain_label(VALUE_CAPTIONS[k], values_group);
        caption->setStyleSheet(GREY_LOOK);
        // The dash stands until the first successful assessment. A later one that fails leaves the
        // last values in place.
        auto* value = plain_label(EM_DASH, values_group);
        value->setObjectName(QStringLiteral("assessmentValue"));
        value->setStyleSheet(QStringLiteral("color: #182230; font-weight: 600;"));
        value->setWordWrap(true);
        // Two caption and value pairs share a row. Index 3 goes to row 1, columns 2 and 3; index
        // 6, the risk, stands alone in row 3, columns 0 and 1. Only the value columns stretch.
        grid->addWidget(caption, index / 2, (index % 2) * 2);
        grid->addWidget(value, index / 2, (index % 2) * 2 + 1);
        value_labels_[k] = value;
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    body->addWidget(values_group);

    summary_label_ = plain_label(QString(), this);
    summary_label_->setObjectName(QStringLiteral("assessmentSummary"));
    summary_label_->setWordWrap(true);
    body->addWidget(summary_label_);

    auto* boxes = new QHBoxLayout();
    boxes->setSpacing(12);
    // The box parameter is a reference to the member pointer, so the call itself sets risks_box_
    // or suggestions_box_. Equal stretch gives both columns the same share of the width.
    auto add_box = [&](const QString& caption, const QString& name, QPlainTextEdit*& box) {
        auto* column = new QVBoxLayout();
        column->setSpacing(4);
        auto* heading = plain_label(caption, this);
        heading->setStyleSheet(QStringLiteral("color: #344054; font-weight: 600;"));
        box = new WholeTextBox(72, this);
        box->setObjectName(name);
        column->addWidget(heading);
        column->addWidget(box);
        boxes->addLayout(column, 1);
    };
    add_box(QStringLiteral("风险提示"), QStringLiteral("assessmentRisks"), risks_box_);
    add_box(QStringLiteral("调整建议"), QStringLiteral("assessmentSuggestions"), suggestions_box_);
    // Seen only before the first successful assessment, because apply_analysis writes a line of
    // its own when there are no risks.
    risks_box_->setPlaceholderText(QStringLiteral("暂无风险"));
    body->addLayout(boxes);

    plans_group_ = new QGroupBox(QStringLiteral("选择交付方案"), this);
    plans_group_->setObjectName(QStringLiteral("plansGroup"));
    // Stays empty here; show_plan_cards fills it once the options have been read.
    cards_layout_ = new QHBoxLayout(plans_group_);
    cards_layout_->setSpacing(10);
    body->addWidget(plans_group_);

    selection_label_ = plain_label(QStringLiteral("尚未选择方案"), this);
    selection_label_->setObjectName(QStringLiteral("selectionLine"));
    selection_label_->setWordWrap(true);
    selection_label_->setStyleSheet(NORMAL_LOOK);
    body->addWidget(selection_label_);

    blueprint_label_ = plain_label(QStringLiteral("改编蓝图：尚未建立"), this);
    blueprint_label_->setObjectName(QStringLiteral("blueprintLine"));
    blueprint_label_->setWordWrap(true);
    blueprint_label_->setStyleSheet(GREY_LOOK);
    body->addWidget(blueprint_label_);

    QHBoxLayout* buttons = planning_ui::pinned_action_row(this);
    reassess_button_ = new QPushButton(QStringLiteral("根据当前小说与需求重新评估"), this);
    reassess_button_->setObjectName(QStringLiteral("reassessButton"));
    style_secondary_button(reassess_button_);
    continue_button_ =
        style_primary_button(new QPushButton(QStringLiteral("确认当前方案并进入第4步｜分集规划"), this));
    // Off until a stored selection has been read or a plan has been adopted.
    continue_button_->setEnabled(false);
    // Unlike the opening of the page, this assesses in place and returns only when the page shows
    // the outcome. The try keeps an exception from leaving the slot, which Qt does not support.
    connect(reassess_button_, &QPushButton::clicked, this, [this] {
        try {
            refresh_analysis();
        } catch (const std::exception& error) {
            // Reading back what the assessment just stored failed: report it where assessments report.
            set_look(summary_label_, QStringLiteral("color: %1;").arg(RED));
            summary_label_->setText(QStringLiteral("暂时无法评估：") + failure_text(error));
        }
    });
    connect(continue_button_, &QPushButton::clicked, this, [this] { continue_to_episode_plan(); });
    buttons->addWidget(reassess_button_);
    buttons->addStretch(1);
    buttons->addWidget(continue_button_);
    // Takes up the spare height, so the sections stay together at the top of a tall window.
    body->addStretch(1);
}

// Runs on a worker as well as on the GUI thread, so it must not touch widgets or page members: it
// takes the context as a parameter and creates its own services. A std::exception is not passed on
// but returned as text in the result.
AdaptationPlanPage::Analysis AdaptationPlanPage::read_analysis(const ProjectContext& ctx) {
    Analysis out;
    try {
        out.result = AdaptationAnalysisService().assess(ctx);
        const AdaptationPlanService plans;
        out.options = plans.list_options(ctx);
        out.selection = plans.get_selection(ctx);
    } catch (const std::exception& error) {
        // If the assessment succeeded and a later read failed, the result stays set beside the
        // failure, and apply_analysis shows both.
        out.failure = failure_text(error);
        return out;
    }
    // A blueprint belongs to an adopted plan; without a selection none is asked for, and its line
    // keeps the text it had.
    if (out.selection) {
        const AdaptationBlueprintService blueprints;
        try {
            out.blueprint = blueprints.ensure(ctx);
        } catch (const std::exception& error) {
            // Falls back to the latest stored blueprint when a current one cannot be ensured. The
            // first failure is the one kept, as it tells why; an error from the fallback only
            // leaves the blueprint unset.
            out.blueprint_failure = failure_text(error);
            try {
                out.blueprint = blueprints.get_latest(ctx);
            } catch (const std::exception&) {
                out.blueprint.reset();
            }
        }
    }
    return out;
}

// Blocks the calling thread until the assessment is done.
void AdaptationPlanPage::refresh_analysis() {
    apply_analysis(read_analysis(ctx_));
}

void AdaptationPlanPage::start_analysis() {
    // The assessment reads the whole authorised novel and the blueprint may be built: on a worker, so
    // that the page opens at once; the buttons wait for the result.
    loading_ = true;
    set_look(summary_label_, GREY_LOOK);
    summary_label_->setText(QStringLiteral("正在根据小说与需求评估……"));
    reassess_button_->setEnabled(false);
    // The worker gets its own copy of the context and uses `this` only to build the function it
    // returns. That function changes widgets, so it belongs on the GUI thread.
    BackgroundCall::start(this, [this, ctx = ctx_]() -> std::function<void()> {
        // Held by a shared pointer, so copying the returned std::function does not copy the whole
        // analysis.
        auto analysis = std::make_shared<const Analysis>(read_analysis(ctx));
        return [this, analysis] {
            // Reached after a failed assessment too, since read_analysis turns exceptions into
            // text; otherwise the reassess button would stay disabled.
            loading_ = false;
            reassess_button_->setEnabled(true);
            apply_analysis(*analysis);
        };
    });
}

// Works from what is present: a result fills the values and both boxes, a failure then stops the
// rest, and a selection updates its two lines and enables the continue button.
void AdaptationPlanPage::apply_analysis(const Analysis& analysis) {
    if (analysis.result) {
        const AssessmentResult& result = *analysis.result;
        fill_values(result);
        set_look(summary_label_, NORMAL_LOOK);
        summary_label_->setText(q(result.summary));
        risks_box_->setPlainText(result.risks.empty() ? QStringLiteral("• 暂无明显风险。")
                                                      : bullet_lines(result.risks));
        suggestions_box_->setPlainText(bullet_lines(result.suggestions));
    }
    // Comes after the result block so that the failure replaces the summary just written.
    // Returning here keeps the cards and the selection line from an earlier run.
    if (!analysis.failure.isEmpty()) {
        set_look(summary_label_, QStringLiteral("color: %1;").arg(RED));
        summary_label_->setText(QStringLiteral("暂时无法评估：") + analysis.failure);
        return;
    }
    show_plan_cards(analysis.options);
    if (analysis.selection) {
        show_selection_line(*analysis.selection);
        show_blueprint_state(analysis.blueprint, analysis.blueprint_failure);
        continue_button_->setEnabled(true);
    }
}

void AdaptationPlanPage::fill_values(const AssessmentResult& r) {
    // Same order as the first six captions. In "%3%" the last sign is literal, so a coverage of 75
    // reads 75%; a range of 20 to 30 is joined by the en dash.
    const QString texts[6] = {
        QStringLiteral("%1 字 / %2 章 （覆盖 %3%）")
            .arg(group_thousands(r.authorized_char_count))
            .arg(r.authorized_chapter_count)
            .arg(r.authorization_coverage_percent),
        QStringLiteral("%1 集").arg(r.target_episode_count),
        QStringLiteral("%1%2%3 集")
            .arg(r.recommended_min_episodes)
            .arg(EN_DASH)
            .arg(r.recommended_max_episodes),
        QStringLiteral("%1 集").arg(r.recommended_episode_count),
        QStringLiteral("约 %1 字").arg(group_thousands(r.source_chars_per_episode)),
        QStringLiteral("%1%").arg(r.target_to_recommended_percent),
    };
    for (int i = 0; i < 6; ++i) {
        value_labels_[static_cast<std::size_t>(i)]->setText(texts[i]);
    }
    // The risk is set apart from the loop because its colour depends on the level.
    QLabel* risk = value_labels_[6];
    set_look(risk, QStringLiteral("color: %1; font-weight: 700;").arg(risk_color(r.risk_level)));
    risk->setText(risk_label(r.risk_level));
}

// Reads the cards and the selection again without a new assessment. It catches nothing itself, so
// a failed read reaches the caller.
void AdaptationPlanPage::render_plan_options() {
    show_plan_cards(plan_service_.list_options(ctx_));
    if (const auto selection = plan_service_.get_selection(ctx_)) {
        _show_selection(*selection);
    }
}

void AdaptationPlanPage::show_plan_cards(const std::vector<PlanOption>& options) {
    // deleteLater waits for the event loop, and a card taken out of the layout is still a child of
    // the group. Hiding it keeps the old cards from showing beside the new ones until then.
    for (QGroupBox* card : cards_) {
        cards_layout_->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    cards_.clear();

    for (const PlanOption& option : options) {
        const QString code = q(option.scheme_code);
        auto* card = new QGroupBox(code + QStringLiteral("｜") + q(option.title), plans_group_);
        card->setObjectName(QStringLiteral("planCard"));
        card->setProperty("scheme_code", code);
        auto* layout = new QVBoxLayout(card);
        layout->setSpacing(6);
        // An option of 60 episodes and 7200 seconds reads 约 60 集｜总时长约120分钟 on the first line.
        auto* overview = plain_label(QStringLiteral("约 %1 集｜总时长约%2\n单集按剧情智能浮动｜%3｜风险：%4")
                                         .arg(option.episode_count)
                                         .arg(_format_duration(option.total_duration_seconds))
                                         .arg(q(option.compression_label))
                                         .arg(risk_label(option.risk_level)),
                                     card);
        overview->setObjectName(QStringLiteral("planOverview"));
        overview->setWordWrap(true);
        overview->setStyleSheet(QStringLiteral("color: #182230; font-weight: 600;"));
        auto* rationale = plain_label(q(option.rationale), card);
        rationale->setObjectName(QStringLiteral("planRationale"));
        rationale->setWordWrap(true);
        rationale->setStyleSheet(GREY_LOOK);
        auto* adopt = style_secondary_button(new QPushButton(QStringLiteral("采纳 %1 方案").arg(code), card));
        adopt->setProperty("scheme_code", code);
        // The code is captured by value, because the loop's variable is gone by the time of the
        // click.
        connect(adopt, &QPushButton::clicked, this, [this, code] { select_plan(code); });
        layout->addWidget(overview);
        layout->addWidget(rationale, 1);
        layout->addWidget(adopt);
        cards_layout_->addWidget(card, 1);
        cards_.push_back(card);
    }
}

// Asks where needed, stores the choice, then updates the page. A refusal or a std::exception
// inside the try returns before the page is changed.
void AdaptationPlanPage::select_plan(const QString& scheme_code) {
    const std::string code = scheme_code.toStdString();
    db::AdaptationPlanSelection selection;
    try {
        // Another scheme removes every episode plan with its scripts: ask first, default No.
        const auto stored = plan_service_.get_selection(ctx_);
        // All three conditions must hold. With A stored and episode plans present, choosing B asks
        // and choosing A again does not; a first choice, or a change before any episode plan
        // exists, goes straight through. The episode plans are looked up only when the scheme
        // differs.
        if (stored && stored->scheme_code != code && has_episode_plans(ctx_)) {
            const bool proceed = prompter().question_default_no(
                this, QStringLiteral("更换改编方案"),
                QStringLiteral("当前已采纳%1方案。改为%2方案会删除全部分集规划及其已生成的剧本；"
                               "删除前会自动备份项目数据库。是否继续？")
                    .arg(q(stored->scheme_code), scheme_code));
            if (!proceed) {
                return;
            }
        }
        selection = plan_service_.select(ctx_, code);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("方案无法保存"),
                           failure_text(error));
        return;
    }
    // The page is updated before the message, so it already shows the new plan when the box
    // appears.
    _show_selection(selection);
    prompter().message(this, Prompter::Icon::Information, QStringLiteral("方案已采纳"),
                       QStringLiteral("已选择 %1 方案，共 %2 集。")
                           .arg(q(selection.scheme_code))
                           .arg(selection.episode_count));
}

// For a selection read or made on the GUI thread: the blueprint is fetched here, whereas
// apply_analysis already has it from read_analysis.
void AdaptationPlanPage::_show_selection(const db::AdaptationPlanSelection& selection) {
    show_selection_line(selection);
    show_blueprint();
    continue_button_->setEnabled(true);
}

void AdaptationPlanPage::show_selection_line(const db::AdaptationPlanSelection& selection) {
    set_look(selection_label_, QStringLiteral("color: %1; font-weight: 700;").arg(GREEN));
    selection_label_->setText(QStringLiteral("当前已选：%1 方案｜约%2集｜总时长约%3｜单集按剧情浮动｜%4")
                                  .arg(q(selection.scheme_code))
                                  .arg(selection.episode_count)
                                  .arg(_format_duration(selection.total_duration_seconds))
                                  .arg(q(selection.compression_label)));
}

// Follows the same fallback as read_analysis, but in place and with the page's own service. A
// change to the rule has to be made in both.
void AdaptationPlanPage::show_blueprint() {
    std::optional<Json> blueprint;
    QString failure;
    try {
        blueprint = blueprint_service_.ensure(ctx_);
    } catch (const std::exception& error) {
        failure = failure_text(error);
        try {
            blueprint = blueprint_service_.get_latest(ctx_);
        } catch (const std::exception&) {
            blueprint.reset();
        }
    }
    show_blueprint_state(blueprint, failure);
}

// The failure text is used only when there is no blueprint object to show; with one, the line
// gives its counts.
void AdaptationPlanPage::show_blueprint_state(const std::optional<Json>& blueprint, const QString& failure) {
    if (!blueprint || !blueprint->is_object()) {
        // Never report a blueprint that does not exist: say so, with the reason.
        set_look(blueprint_label_, GREY_LOOK);
        blueprint_label_->setText(QStringLiteral("改编蓝图：尚未建立｜") + failure);
        return;
    }
    const Json& record = *blueprint;
    // Starts as an empty object, so a missing or malformed contract gives 0 for both instruction
    // counts instead of an error.
    Json contract = Json::object();
    if (const auto found = record.find("customer_instruction_contract");
        found != record.end() && found->is_object()) {
        contract = *found;
    }
    set_look(blueprint_label_, QStringLiteral("color: %1;").arg(GREEN));
    // The first three numbers are array lengths, so a ledger of 12 entries shows 12; the last two
    // are counts stored in the contract.
    blueprint_label_->setText(
        QStringLiteral(
            "改编蓝图：已建立｜原文证据 %1 条｜改编决策 %2 条｜人物跟踪 %3 人｜客户指令 %4 条（硬约束 %5 "
            "条）｜第4步与第5步将共同读取")
            .arg(list_count(record, "verified_fact_ledger"))
            .arg(list_count(record, "adaptation_decision_ledger"))
            .arg(list_count(record, "character_adaptation_plan"))
            .arg(count_of(contract, "instruction_count"))
            .arg(count_of(contract, "hard_constraint_count")));
}

// Relies on the stored selection, not on the button being enabled. A failed read and a missing
// selection both stop here with a warning.
void AdaptationPlanPage::continue_to_episode_plan() {
    std::optional<db::AdaptationPlanSelection> selection;
    try {
        selection = plan_service_.get_selection(ctx_);
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("尚未选择方案"),
                           failure_text(error));
        return;
    }
    if (!selection) {
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("尚未选择方案"),
                           QStringLiteral("请先采纳 A、B 或 C 方案。"));
        return;
    }
    // The callback may be empty, and calling an empty std::function would throw.
    if (on_continue_) {
        on_continue_();
    }
}

} // namespace zorvan
