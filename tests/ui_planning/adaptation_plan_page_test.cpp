// The step-3 page: assessment figures, scheme cards, adopting a scheme, the blueprint line and
// continuing, driven through its widgets.
#include "adaptation_plan_widgets.h"
#include "page_fixture.h"
#include "services/planning/adaptation_analysis_service.h"
#include "services/planning/adaptation_plan_service.h"
#include "support/shown_button.h"
#include "ui/planning/adaptation_plan_page.h"
#include "ui/planning/requirements_page.h"
#include "ui/shell/step_pages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QThread>

#include <filesystem>

namespace zorvan::test {
namespace {

// What each figure shows while no assessment has succeeded.
const QString DASHES = QStringLiteral("\u2014");

// The opening's assessment runs on a worker: the event loop until the page shows it.
bool assessed(const AdaptationPlanPage& page) {
    // The 20-second limit turns a worker that never finishes into a false result, which the
    // callers assert on, instead of a hanging test run.
    QElapsedTimer timer;
    timer.start();
    while (page.loading() && timer.elapsed() < 20000) {
        // A plain sleep would not do: the page can only take over the worker's result while this
        // thread's event loop is being run.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return !page.loading();
}

// Adds a project ready for step 3 and direct looks at what is stored, so the tests can compare the
// page's words with the database. Each test still has to wait with assessed() after building a
// page, because the figures and scheme cards appear only then.
class AdaptationPlanPageTest : public PlanningPageTest {
protected:
    // A requirement of 20 one-minute episodes over 6,000 authorised characters (15-20 episodes, centre
    // 18): no risks at all.
    void prepare_project() {
        // authorize(1, 2) covers both chapters. The risk test passes (1, 1) instead, which halves
        // the text to 3,000 characters.
        save_requirement();
        add_two_chapter_novel();
        authorize(1, 2);
    }

    // Counts the whole table without filtering by project, which is enough while a test fills only
    // one.
    int64_t plans() { return count("SELECT COUNT(*) FROM episode_plans"); }
    int64_t scripts() { return count("SELECT COUNT(*) FROM episode_script_revisions"); }

    // Asks the service afresh on each call, independent of what the page displays; no selection
    // gives an empty string.
    std::string stored_scheme() {
        const auto selection = AdaptationPlanService().get_selection(ctx);
        return selection ? selection->scheme_code : std::string();
    }

    // A label that is not found gives an empty text, so a renamed object shows up as a failed
    // comparison and not as a null dereference.
    QString card_text(const QGroupBox* card, const char* object_name) {
        const auto* label = card->findChild<QLabel*>(QString::fromLatin1(object_name));
        return label ? label->text() : QString();
    }
};

TEST_F(AdaptationPlanPageTest, WithoutRequirementNothingIsAssessed) {
    add_two_chapter_novel();
    authorize(1, 2);
    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    EXPECT_EQ(named<QLabel>(page, "assessmentSummary")->text(), "暂时无法评估：请先保存客户需求。");
    EXPECT_TRUE(named<QLabel>(page, "assessmentSummary")->styleSheet().contains("#b42318"));
    // The seven figures are addressed by position: authorised text, target, recommended range,
    // recommended count, characters, percentage of the recommendation, risk.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(assessment_value(page, i)->text(), DASHES) << i;
    }
    EXPECT_TRUE(plan_cards(page).empty());
    EXPECT_FALSE(plan_continue_button(page)->isEnabled());
    EXPECT_EQ(named<QLabel>(page, "selectionLine")->text(), "尚未选择方案");
    EXPECT_EQ(named<QLabel>(page, "blueprintLine")->text(), "改编蓝图：尚未建立");
    // Only the placeholder is set here, as nothing was assessed. A successful assessment without
    // risks writes a real line into the box instead.
    EXPECT_EQ(named<QPlainTextEdit>(page, "assessmentRisks")->placeholderText(), "暂无风险");
    // A refused assessment must not leave a row behind, since adopting a scheme relies on a stored
    // one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM adaptation_assessments"), 0);
}

TEST_F(AdaptationPlanPageTest, ShowsTheFiguresRisksAndSchemeCards) {
    save_requirement();
    add_two_chapter_novel();
    // Only the first of two equal chapters is authorised: 3,000 of 6,000 characters, hence the 50%
    // below and a target too high for the material.
    authorize(1, 1);
    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    // The expected figures come from the service run on the same project, so the checks follow its
    // rules and test only how the page words them.
    const AssessmentResult r = AdaptationAnalysisService().assess(ctx);
    EXPECT_EQ(assessment_value(page, 0)->text(), "3,000 字 / 1 章 （覆盖 50%）");
    EXPECT_EQ(assessment_value(page, 1)->text(), "20 集");
    EXPECT_EQ(assessment_value(page, 2)->text(),
              QStringLiteral("%1–%2 集").arg(r.recommended_min_episodes).arg(r.recommended_max_episodes));
    EXPECT_EQ(assessment_value(page, 3)->text(), QStringLiteral("%1 集").arg(r.recommended_episode_count));
    EXPECT_EQ(assessment_value(page, 4)->text(), "约 360 字");
    EXPECT_EQ(assessment_value(page, 5)->text(), QStringLiteral("%1%").arg(r.target_to_recommended_percent));
    // Target 20 above the maximum 10 without expansion: high risk, in red and bold.
    EXPECT_EQ(r.risk_level, "HIGH");
    EXPECT_EQ(assessment_value(page, 6)->text(), "高");
    EXPECT_TRUE(assessment_value(page, 6)->styleSheet().contains("#b42318"));
    EXPECT_TRUE(assessment_value(page, 6)->styleSheet().contains("font-weight: 700"));
    EXPECT_EQ(named<QLabel>(page, "assessmentSummary")->text(), QString::fromStdString(r.summary));
    // Red is kept for an assessment that failed; a high risk colours its own figure, not the
    // summary.
    EXPECT_FALSE(named<QLabel>(page, "assessmentSummary")->styleSheet().contains("#b42318"));

    QStringList risks;
    for (const auto& risk : r.risks) {
        risks << QStringLiteral("• ") + QString::fromStdString(risk);
    }
    EXPECT_EQ(named<QPlainTextEdit>(page, "assessmentRisks")->toPlainText(), risks.join('\n'));
    EXPECT_TRUE(named<QPlainTextEdit>(page, "assessmentRisks")->isReadOnly());
    EXPECT_TRUE(named<QPlainTextEdit>(page, "assessmentSuggestions")->toPlainText().startsWith("• "));
    // Shown narrow, each box is as tall as its whole text: the page scrolls, never a box inside it.
    page.resize(520, 400);
    // The boxes get their real width only once the page is shown and its events are processed, and
    // the wrapped height depends on that width.
    page.show();
    QCoreApplication::processEvents();
    for (QPlainTextEdit* box : {named<QPlainTextEdit>(page, "assessmentRisks"),
                                named<QPlainTextEdit>(page, "assessmentSuggestions")}) {
        // A scroll range of 0 means that no line is hidden inside the box.
        EXPECT_EQ(box->verticalScrollBar()->maximum(), 0) << box->toPlainText().toStdString();
        // 72 is the least height, which a box with little text keeps too.
        EXPECT_GE(box->height(), 72);
    }
    EXPECT_GT(named<QPlainTextEdit>(page, "assessmentRisks")->height(),
              72); // several risks, wrapped in a narrow page

    const auto options = AdaptationPlanService().list_options(ctx);
    // Guards the indexing below. Cards and options are compared position by position, so the page
    // must keep the service's order.
    ASSERT_EQ(plan_cards(page).size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const PlanOption& o = options[i];
        const QGroupBox* card = plan_cards(page)[i];
        EXPECT_EQ(card->title(), QString::fromStdString(o.scheme_code + "｜" + o.title));
        EXPECT_EQ(card_text(card, "planOverview"),
                  QStringLiteral("约 %1 集｜总时长约%2\n单集按剧情智能浮动｜%3｜风险：%4")
                      .arg(o.episode_count)
                      .arg(AdaptationPlanPage::_format_duration(o.total_duration_seconds))
                      .arg(QString::fromStdString(o.compression_label))
                      .arg(AdaptationPlanPage::risk_label(o.risk_level)));
        EXPECT_EQ(card_text(card, "planRationale"), QString::fromStdString(o.rationale));
        // Checked before the button is dereferenced on the next statement.
        ASSERT_NE(adopt_button(page, QString::fromStdString(o.scheme_code)), nullptr);
        EXPECT_EQ(adopt_button(page, QString::fromStdString(o.scheme_code))->text(),
                  QString::fromStdString("采纳 " + o.scheme_code + " 方案"));
    }
    // Scheme C is the client's 20 episodes of 60 s: twenty whole minutes.
    EXPECT_TRUE(card_text(plan_cards(page)[2], "planOverview").startsWith("约 20 集｜总时长约20分钟\n"));
    // Having cards is not enough to go on; a scheme must be adopted first.
    EXPECT_FALSE(plan_continue_button(page)->isEnabled());
}

TEST(AdaptationPlanFormat, DurationAndRiskWords) {
    // 1250 s is 20 × 60 + 50. Whole minutes, as with 1200, drop the seconds and end in "分钟"; below
    // one minute the "0分" stays.
    EXPECT_EQ(AdaptationPlanPage::_format_duration(1250), "20分50秒");
    EXPECT_EQ(AdaptationPlanPage::_format_duration(1200), "20分钟");
    EXPECT_EQ(AdaptationPlanPage::_format_duration(59), "0分59秒");
    EXPECT_EQ(AdaptationPlanPage::risk_label("LOW"), "低");
    EXPECT_EQ(AdaptationPlanPage::risk_label("MEDIUM"), "中");
    EXPECT_EQ(AdaptationPlanPage::risk_label("HIGH"), "高");
}

TEST_F(AdaptationPlanPageTest, NoRisksSaysSo) {
    prepare_project();
    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    EXPECT_EQ(named<QPlainTextEdit>(page, "assessmentRisks")->toPlainText(), "• 暂无明显风险。");
    EXPECT_EQ(assessment_value(page, 6)->text(), "低");
    EXPECT_TRUE(assessment_value(page, 6)->styleSheet().contains("#137333"));
}

TEST_F(AdaptationPlanPageTest, AdoptingShowsSelectionAndBlueprintAndContinues) {
    prepare_project();
    int continued = 0;
    AdaptationPlanPage page(ctx, [&] { ++continued; });
    ASSERT_TRUE(assessed(page));
    // Called directly because the button is still disabled, and click() on a disabled button does
    // nothing. The method therefore has to check for a selection itself: it explains and leaves
    // the callback alone.
    page.continue_to_episode_plan();
    EXPECT_EQ(messages(), (std::vector<QString>{"尚未选择方案|请先采纳 A、B 或 C 方案。"}));
    EXPECT_EQ(continued, 0);

    adopt_button(page, "C")->click();
    EXPECT_EQ(stored_scheme(), "C");
    EXPECT_EQ(messages().back(), "方案已采纳|已选择 C 方案，共 20 集。");
    // 111 is the target as a percentage of the recommendation: 20 episodes against 18 give 111.1,
    // cut to a whole number.
    EXPECT_EQ(named<QLabel>(page, "selectionLine")->text(),
              QStringLiteral("当前已选：C 方案｜约20集｜总时长约20分钟｜单集按剧情浮动｜%1")
                  .arg(QString::fromStdString(AdaptationPlanService::compression_label_for(111))));
    EXPECT_TRUE(named<QLabel>(page, "selectionLine")->styleSheet().contains("#137333"));
    // Only the shape of the line is fixed here; the test after this one compares the counts with
    // the stored blueprint.
    const QRegularExpression line("^改编蓝图：已建立｜原文证据 \\d+ 条｜改编决策 \\d+ 条｜人物跟踪 \\d+ "
                                  "人｜客户指令 \\d+ 条（硬约束 \\d+ "
                                  "条）｜第4步与第5步将共同读取$");
    EXPECT_TRUE(line.match(named<QLabel>(page, "blueprintLine")->text()).hasMatch())
        << named<QLabel>(page, "blueprintLine")->text().toStdString();
    EXPECT_TRUE(named<QLabel>(page, "blueprintLine")->styleSheet().contains("#137333"));
    EXPECT_TRUE(plan_continue_button(page)->isEnabled());
    // A first adoption has no episode plans to lose, so it must not ask for confirmation.
    EXPECT_TRUE(prompts->default_no_questions.empty());

    plan_continue_button(page)->click();
    EXPECT_EQ(continued, 1);
}

TEST_F(AdaptationPlanPageTest, BlueprintCountsComeFromTheStoredRecord) {
    prepare_project();
    // Assessment, selection and blueprint are stored in this order before the page exists, so the
    // page opens on finished work and nothing has to be clicked.
    AdaptationAnalysisService().assess(ctx);
    AdaptationPlanService().select(ctx, "A");
    const Json blueprint = AdaptationBlueprintService().ensure(ctx);
    // A key that is missing or holds no array counts as 0 entries, so the expectation can still be
    // formed.
    auto size_of = [&](const char* key) {
        const auto found = blueprint.find(key);
        return found != blueprint.end() && found->is_array() ? found->size() : 0u;
    };
    const Json& contract = blueprint.at("customer_instruction_contract");
    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    EXPECT_EQ(
        named<QLabel>(page, "blueprintLine")->text(),
        QStringLiteral("改编蓝图：已建立｜原文证据 %1 条｜改编决策 %2 条｜人物跟踪 %3 人｜客户指令 %4 条"
                       "（硬约束 %5 条）｜第4步与第5步将共同读取")
            .arg(size_of("verified_fact_ledger"))
            .arg(size_of("adaptation_decision_ledger"))
            .arg(size_of("character_adaptation_plan"))
            .arg(contract.value("instruction_count", 0))
            .arg(contract.value("hard_constraint_count", 0)));
    // A stored selection opens with the selection shown and continue enabled.
    EXPECT_TRUE(named<QLabel>(page, "selectionLine")->text().startsWith("当前已选：A 方案｜"));
    EXPECT_TRUE(plan_continue_button(page)->isEnabled());
}

TEST_F(AdaptationPlanPageTest, ChangingSchemeOverPlansAsksFirst) {
    prepare_project();
    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    adopt_button(page, "A")->click();
    // Two plans, each with a script, are what a change of scheme would destroy.
    add_plan_with_script(1);
    add_plan_with_script(2);

    // Re-adopting the stored scheme asks nothing and keeps the plans.
    adopt_button(page, "A")->click();
    // The question depends on the scheme really changing, not merely on plans being there.
    EXPECT_TRUE(prompts->default_no_questions.empty());
    EXPECT_EQ(plans(), 2);

    // No keeps plans, scripts and the selection, and shows nothing more.
    const std::size_t shown = prompts->messages.size();
    // Answers are queued before the click, as the question is asked while the click is handled;
    // false stands for No.
    prompts->answers.push_back(false);
    adopt_button(page, "B")->click();
    // Must stop on failure, since the first question is read right after.
    ASSERT_EQ(prompts->default_no_questions.size(), 1u);
    EXPECT_EQ(
        prompts->default_no_questions[0],
        "更换改编方案|当前已采纳A方案。改为B方案会删除全部分集规划及其已生成的剧本；删除前会自动备份项目"
        "数据库。是否继续？");
    EXPECT_EQ(plans(), 2);
    EXPECT_EQ(scripts(), 2);
    EXPECT_EQ(stored_scheme(), "A");
    // After a No there is no message about an adoption either: the count is the one taken before
    // the click.
    EXPECT_EQ(prompts->messages.size(), shown);
    EXPECT_TRUE(named<QLabel>(page, "selectionLine")->text().startsWith("当前已选：A 方案｜"));

    // Yes changes the scheme, removing the plans after a backup.
    prompts->answers.push_back(true);
    adopt_button(page, "B")->click();
    // The total over the whole test: one question for the refused change and one for this one.
    EXPECT_EQ(prompts->default_no_questions.size(), 2u);
    EXPECT_EQ(stored_scheme(), "B");
    EXPECT_EQ(plans(), 0);
    // The scripts go together with the plans they were written for.
    EXPECT_EQ(scripts(), 0);
    EXPECT_TRUE(named<QLabel>(page, "selectionLine")->text().startsWith("当前已选：B 方案｜"));
    EXPECT_TRUE(messages().back().startsWith("方案已采纳|已选择 B 方案"));

    // Without plans another scheme needs no question.
    adopt_button(page, "C")->click();
    // The change to B left no plans, so moving on to C keeps the count at 2.
    EXPECT_EQ(prompts->default_no_questions.size(), 2u);
    EXPECT_EQ(stored_scheme(), "C");
}

TEST_F(AdaptationPlanPageTest, AdoptionFailureChangesNothing) {
    prepare_project();
    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    // The assessment is gone behind the page's back: the service refuses.
    exec("DELETE FROM adaptation_assessments");
    adopt_button(page, "A")->click();
    // The whole list is compared, which also rules out a success message after the refusal.
    EXPECT_EQ(messages(), (std::vector<QString>{"方案无法保存|请先完成改编方案评估。"}));
    EXPECT_EQ(named<QLabel>(page, "selectionLine")->text(), "尚未选择方案");
    EXPECT_FALSE(plan_continue_button(page)->isEnabled());
}

TEST_F(AdaptationPlanPageTest, WithoutAnyBlueprintTheLineSaysNotBuilt) {
    prepare_project();
    // Needed first, because the selection written below refers to the assessment by its id.
    AdaptationAnalysisService().assess(ctx);
    // A selection stored without its blueprint, and a dossier that refuses to store one.
    write([&](db::Connection& c) {
        const auto options_assessment =
            db::query_one<db::AdaptationAssessment>(c, "WHERE project_id = ?", ctx.project_id);
        db::AdaptationPlanSelection sel;
        sel.id = new_id("PLAN");
        sel.project_id = ctx.project_id;
        sel.assessment_id = options_assessment->id;
        sel.scheme_code = "A";
        sel.episode_count = 18;
        sel.episode_duration_seconds = 60;
        // 18 episodes × 60 s, which the page words as "约18分钟".
        sel.total_duration_seconds = 1080;
        sel.compression_label = "高剧情保留";
        sel.risk_level = "LOW";
        sel.rationale = "r";
        db::insert(c, sel);
        // From here on each insert into the dossier revisions aborts, so opening the page cannot
        // make up for the missing blueprint.
        db::execute(c, "CREATE TRIGGER refuse_revisions BEFORE INSERT ON story_dossier_revisions "
                       "BEGIN SELECT RAISE(ABORT, '档案库暂时不可写'); END");
    });
    // Confirms the starting point; with a blueprint already stored the checks below would prove
    // nothing.
    ASSERT_FALSE(AdaptationBlueprintService().get_latest(ctx).has_value());

    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    EXPECT_EQ(named<QLabel>(page, "selectionLine")->text(),
              "当前已选：A 方案｜约18集｜总时长约18分钟｜单集按剧情浮动｜高剧情保留");
    EXPECT_TRUE(named<QLabel>(page, "blueprintLine")->text().startsWith("改编蓝图：尚未建立｜"))
        << named<QLabel>(page, "blueprintLine")->text().toStdString();
    // The store's own refusal is SQLite's text: the line names the failure in the user's words instead.
    EXPECT_TRUE(named<QLabel>(page, "blueprintLine")->text().contains("发生了意外错误"))
        << named<QLabel>(page, "blueprintLine")->text().toStdString();
    EXPECT_FALSE(named<QLabel>(page, "blueprintLine")->text().contains("档案库暂时不可写"));
    // Neither the green of success nor the red of a failed assessment.
    EXPECT_TRUE(named<QLabel>(page, "blueprintLine")->styleSheet().contains("#667085"));
    // Going on depends on the selection alone; a blueprint that could not be built does not block
    // the user.
    EXPECT_TRUE(plan_continue_button(page)->isEnabled());
}

TEST_F(AdaptationPlanPageTest, ReassessingRebuildsTheCards) {
    prepare_project();
    AdaptationPlanPage page(ctx);
    ASSERT_TRUE(assessed(page));
    ASSERT_EQ(plan_cards(page).size(), 3u);
    // Kept only to compare addresses. It must not be dereferenced after the rebuild, which may
    // have deleted the card.
    const QGroupBox* first = plan_cards(page)[0];
    RequirementInput in = valid_input();
    // At one minute per episode, 12 minutes make a target of 12 episodes instead of 20.
    in.target_total_minutes = 12;
    save_requirement(in);
    // There is no wait here: the checks that follow count on the click having finished the whole
    // assessment, unlike the one at opening.
    named<QPushButton>(page, "reassessButton")->click();
    ASSERT_EQ(plan_cards(page).size(), 3u);
    EXPECT_NE(plan_cards(page)[0], first);
    EXPECT_EQ(assessment_value(page, 1)->text(), "12 集");
    EXPECT_TRUE(card_text(plan_cards(page)[2], "planOverview").startsWith("约 12 集｜总时长约12分钟\n"));

    // A failing re-assessment shows its reason and leaves the rest alone.
    exec("DELETE FROM requirements");
    named<QPushButton>(page, "reassessButton")->click();
    EXPECT_EQ(named<QLabel>(page, "assessmentSummary")->text(), "暂时无法评估：请先保存客户需求。");
    // The earlier figures stay, where a page that never had an assessment shows dashes.
    EXPECT_EQ(assessment_value(page, 1)->text(), "12 集");
    EXPECT_EQ(plan_cards(page).size(), 3u);
}

} // namespace
} // namespace zorvan::test

namespace zorvan::test {
namespace {

// The window's builders of steps 2 and 3 give these pages, wired to the window's continue callbacks.
TEST_F(AdaptationPlanPageTest, WindowBuildersGiveTheRealPages) {
    prepare_project();
    int continued = 0;
    // Both pages share this one callback, so the counter goes to 1 after step 2 and to 2 after
    // step 3. It is declared before the pages and so outlives them.
    StepPageCallbacks callbacks;
    callbacks.on_continue = [&] { ++continued; };
    const StepPageSeams seams = StepPageSeams::defaults();

    // The caller owns the page it gets; the pointer deletes it at the end of the test.
    std::unique_ptr<QWidget> step2(seams.build_page(2, ctx, callbacks));
    // The cast gives null for any other widget class, so the assertion proves that the builder
    // returns the real page.
    auto* requirements = qobject_cast<RequirementsPage*>(step2.get());
    ASSERT_NE(requirements, nullptr);
    shown_button<QPushButton>(*requirements, QStringLiteral("保存并进入第3步｜改编方案"))->click();
    EXPECT_EQ(continued, 1);

    std::unique_ptr<QWidget> step3(seams.build_page(3, ctx, callbacks));
    auto* plan = qobject_cast<AdaptationPlanPage*>(step3.get());
    ASSERT_NE(plan, nullptr);
    // Building step 3 starts its own assessment, and the adopt buttons do not exist before it has
    // finished.
    ASSERT_TRUE(assessed(*plan));
    // Adopting has to come first: the continue button is disabled until then and would ignore the
    // click.
    adopt_button(*plan, "A")->click();
    plan_continue_button(*plan)->click();
    EXPECT_EQ(continued, 2);
}

} // namespace
} // namespace zorvan::test
