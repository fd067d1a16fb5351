// The step-5 page: table, counts, filters, review panes, enablement, batches and review actions.

#include "ui_scripts/page_fixture.h"

#include "ui/scripts/script_editor_panel.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/shell/failure_text.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextLayout>

#include <algorithm>

namespace zorvan::script_page_test {

using namespace test_pages;
using Page = ScriptGenerationPage;

// Takes the column count from the model, so a column added to the page lengthens the list and
// fails the whole-row comparison instead of passing unseen. The row is a position in the table as
// shown, not an episode number.
QStringList row_texts(const Page& page, int row) {
    QStringList out;
    for (int c = 0; c < script_table(page)->model()->columnCount(); ++c) {
        out << cell_text(page, row, c);
    }
    return out;
}

// Column 0 holds the episode number as text, and toInt gives 0 for text that is not a number. The
// numbers come back in table order, so comparing them with a filter's expected list checks the
// order of the rows as well as their presence.
std::vector<int> visible_episodes(const Page& page) {
    std::vector<int> out;
    for (int row = 0; row < row_count(page); ++row) {
        out.push_back(cell_text(page, row, 0).toInt());
    }
    return out;
}

// ---- table, counts and filters --------------------------------------------------------------------

class MixedTable : public PageTest {
protected:
    // Seven episodes give the table one row for each state under test. Episode 1 gets nothing in
    // SetUp and stands for the script that was never generated.
    MixedTable() : PageTest(7) {}
    void SetUp() override {
        PageTest::SetUp();
        // A failure without a revision: the version column still reads as not generated, while the
        // state and action columns change to failed and retry.
        note_failure(2, "网络超时");
        add_revision(project, 3, {.review = "NEEDS_REVISION"});
        // Episodes 4 and 5 are both pending and both unlinked. The model name alone separates
        // them: 4 shows as an old version to upgrade, 5 as a customer import that counts as
        // usable.
        add_revision(project, 4, {.review = "PENDING", .link = false});
        add_revision(project, 5, {.review = "PENDING", .link = false, .model = "manual-import"});
        add_revision(project, 6);
        add_revision(project, 7,
                     {.risk = "YELLOW", .review = "PENDING", .issues = Json::array({"对白略多"})});
    }
};

TEST_F(MixedTable, RowsCountsAndFiltersFollowTheItemClasses) {
    // The continue callback is supplied so that the disabled continue button checked further down
    // comes from the unfinished scripts and not from a missing callback.
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    ASSERT_EQ(row_count(page), 7);
    const std::vector<QStringList> expected = {
        {"1", "第1集标题", "参考约60秒", "未生成", "等待生成", "未开始"},
        {"2", "第2集标题", "参考约60秒", "未生成", "生成失败", "点击重试"},
        {"3", "第3集：标题3", "参考约60秒", "V1", "分集已更新·待重新生成", "需要重做"},
        {"4", "第4集：标题4", "约60秒", "V1", "旧版需升级", "重新生成"},
        {"5", "第5集：标题5", "约60秒", "V1", "客户导入", "待确认"},
        {"6", "第6集：标题6", "约60秒", "V1", "正常", "已通过"},
        {"7", "第7集：标题7", "约60秒", "V1", "可直接使用·建议优化", "待确认"},
    };
    for (int r = 0; r < 7; ++r) {
        EXPECT_EQ(row_texts(page, r), expected[static_cast<std::size_t>(r)]) << "row " << r;
    }
    const QString summary = summary_label(page)->text();
    // The label carries word joiners (U+2060) and no-break spaces (U+00A0) that control its
    // wrapping. They are taken out of a copy for the comparison; the layout below needs the
    // untouched string, or it would break in other places. Usable 3 means episodes 5, 6 and 7. Of
    // these 5 and 6 count as normal and 7 as advisory.
    EXPECT_EQ(QString(summary).remove(QChar(0x2060)).replace(QChar(0x00A0), QLatin1Char(' ')),
              "总览：7集｜当前可用 3｜已导入 1｜待重新生成 1｜正常 2｜建议优化 "
              "1｜需要决定 0｜旧版待升级 1｜已通过 1");
    // Wrapped in a narrow window, the line breaks between its terms only.
    QTextLayout layout(summary, summary_label(page)->font());
    layout.beginLayout();
    // createLine returns an invalid line once the text is used up, which ends the loop. The width
    // must be set on a line before the next one is created, because it decides where that next
    // line starts.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(120);
        // The first line starts at 0 and has no character before it, so the check on the previous
        // position applies from the second line on.
        if (line.textStart() > 0) {
            const QChar bar(0xFF5C);
            // A break may fall on either side of the fullwidth bar: the bar ends one line or opens
            // the next. A break anywhere else would split a term such as a label and its count.
            EXPECT_TRUE(summary.at(line.textStart() - 1) == bar || summary.at(line.textStart()) == bar)
                << summary.mid(line.textStart()).toStdString();
        }
    }
    layout.endLayout();
    // More than three lines shows that the text really wrapped at this width. On a single line the
    // loop above would have checked nothing.
    EXPECT_GT(layout.lineCount(), 3);
    // Progress counts usable scripts, not stored versions. Five episodes have a V1, but 3 waits
    // for regeneration and 4 is an old version, which leaves 5, 6 and 7. The progress bar must
    // agree with the same 3 of 7.
    EXPECT_EQ(status_label(page)->text(), "完整剧本进度：3/7 集");
    EXPECT_EQ(batch_of(page).progress_bar()->maximum(), 7);
    EXPECT_EQ(batch_of(page).progress_bar()->value(), 3);
    // The two are episodes 5 and 7, usable and still pending. Episode 6 is already approved, and
    // episode 4 is pending but does not count as usable.
    EXPECT_EQ(review_of(page).approve_all_button()->text(), "一键确认全部无重大问题剧本（2集）");
    EXPECT_EQ(optimize_all_button(page)->text(), "AI智能引擎一键优化单集建议（1集）");
    EXPECT_TRUE(optimize_all_button(page)->isEnabled());
    EXPECT_FALSE(continue_button(page)->isEnabled());

    // The filters overlap and do not add up to the whole. Pending takes in the old version 4
    // beside 5 and 7, while episodes 1 and 2, without a script, turn up under "all" alone. The
    // empty red list checks that a filter without a match leaves no rows behind.
    const std::vector<std::pair<QString, std::vector<int>>> filters = {
        {"all", {1, 2, 3, 4, 5, 6, 7}}, {"red", {}},      {"yellow", {7}}, {"regenerate", {3}},
        {"pending", {4, 5, 7}},         {"approved", {6}}};
    for (const auto& [data, episodes] : filters) {
        // The entry is found by its data rather than its caption, so a reworded caption does not
        // break the test.
        filter_combo(page)->setCurrentIndex(filter_combo(page)->findData(data));
        EXPECT_EQ(visible_episodes(page), episodes) << data.toStdString();
        EXPECT_EQ(row_count(page), static_cast<int>(episodes.size()));
    }
    // Counts stay over all items.
    EXPECT_EQ(summary_label(page)->text().remove(QChar(0x2060)).left(5), "总览：7集");
}

// Which tab opens follows from what the user has to read first: the review tab for a failure or an
// advisory issue, the script tab for an imported text. Choosing 2, then 5, then 7 makes the page
// switch away and back, so a tab left over from the previous row would be noticed.
TEST_F(MixedTable, StoredFailureAndImportChooseTheirTabs) {
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 2);
    EXPECT_EQ(detail_tabs(page)->currentWidget(), review_view(page));
    EXPECT_EQ(
        review_view(page)->toPlainText(),
        "本集尚未生成成功。\n\n失败原因：\n网络超时\n\n请点击“重新生成本集”；已经完成的其他集不会丢失。");
    // There is no revision to show, so the editor must be empty and must not keep the text of an
    // episode shown earlier.
    EXPECT_TRUE(script_editor(page)->toPlainText().isEmpty());

    select_episode(page, 5);
    EXPECT_EQ(detail_tabs(page)->currentWidget(), script_editor(page));
    EXPECT_TRUE(review_view(page)->toPlainText().startsWith("这是客户上传的已有剧本，系统没有改写内容。"));
    select_episode(page, 7);
    EXPECT_EQ(detail_tabs(page)->currentWidget(), review_view(page));
    EXPECT_EQ(detail_tabs(page)->tabText(1), "剧情审核（1）");
    EXPECT_TRUE(review_view(page)->toPlainText().contains(
        "\n\n本集没有重大错误，可以直接确认。以下内容用于复核剧情理解或制作结构：\n\n1. 对白略多\n为什么："
        "这是深度自检发现的可选质量提升点，不代表本集无法使用。\n怎么优化："));
    // Without a continue callback the continue button never opens.
    EXPECT_FALSE(continue_button(page)->isEnabled());
}

TEST_F(PageTest, ReviewBlocksStackLegacyOnTopAndListRedIssues) {
    // Two separate conditions on one episode: unlinked brings the old-version notice and
    // NEEDS_REVISION the changed-plan notice. Both must appear, in that order, ahead of the review
    // itself.
    add_revision(project, 1, {.review = "NEEDS_REVISION", .link = false});
    // Four empty scene objects are enough, because the explanation of the second issue uses their
    // number: the issue says more than 2 main scenes, and the text must say that about 60 seconds
    // were given 4.
    add_revision(project, 2,
                 {.risk = "RED",
                  .review = "PENDING",
                  .issues = Json::array({"原文证据无法在本集授权原文中追溯。", "主要场景超过2个"}),
                  .auto_fixes = Json::array({"补全场景编号"}),
                  .decision_question = "是否重新生成？",
                  .scenes = Json::array({Json::object(), Json::object(), Json::object(), Json::object()})});
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 1);
    const QString legacy = review_view(page)->toPlainText();
    EXPECT_TRUE(legacy.startsWith("旧版提示：本集生成时还没有全书理解档案，只保留供你比较。\n"
                                  "请点击“重新生成本集”，新版会在理解全局剧情后生成。\n\n"
                                  "分集规划已经更新，这里显示的是旧边界剧本，仅供比较。\n"
                                  "系统会保留旧版本；请使用“生成全部未完成 / 重试失败集”生成新版。\n"))
        << legacy.toStdString();
    EXPECT_LT(legacy.indexOf("旧版的字数、场景和优化建议不再参与当前质量判断。"),
              legacy.indexOf("【剧情审核】"));
    EXPECT_TRUE(legacy.endsWith("\n\n✓ 没有发现阻止通过的问题。"));

    select_episode(page, 2);
    const QString red = review_view(page)->toPlainText();
    EXPECT_EQ(detail_tabs(page)->currentWidget(), review_view(page));
    // The number in the tab title is the number of issues. The automatic fix and the decision
    // question have sections of their own and do not raise it above 2.
    EXPECT_EQ(detail_tabs(page)->tabText(1), "剧情审核（2）");
    EXPECT_TRUE(red.startsWith("【剧情审核】\n结论：需要你决定\n"));
    EXPECT_TRUE(red.contains(
        "\n\n系统已自动处理：\n✓ 补全场景编号\n\n本集有必须先处理的问题：\n\n1. 原文证据无法在本集"
        "授权原文中追溯。\n为什么：系统没能在本集授权原文中核对到智能引擎引用的依据"));
    EXPECT_TRUE(red.contains("\n\n2. 主要场景超过2个\n为什么：本集约60秒却安排了4个主要场景，"));
    EXPECT_TRUE(red.endsWith("\n\n需要你决定：\n是否重新生成？"));
    // The adaptation heading is directly followed by the next heading, so an empty section keeps
    // its title. The end state is printed as JSON, and the check stops at its opening brace.
    EXPECT_TRUE(basis_view(page)->toPlainText().startsWith(
        "原文依据：\n• 林舟推开仓库的门\n\n改编说明：\n\n本集结束状态：\n{"));
    // A RED script can still be optimised one by one. One that waits for regeneration cannot, as
    // the second check shows for episode 1.
    EXPECT_TRUE(optimize_selected_button(page)->isEnabled());
    select_episode(page, 1);
    EXPECT_FALSE(optimize_selected_button(page)->isEnabled()); // needs regeneration
}

// One planned length in seconds and the exact line of ranges that the review text must contain for
// it.
struct MarginCase {
    int planned;
    QString ranges;
};

class DurationMargins : public PageTest, public ::testing::WithParamInterface<MarginCase> {};

TEST_P(DurationMargins, PreferredRangeUsesTheRoundedMargin) {
    project.write([&](db::Connection& c) {
        // Limits of 10 and 600 seconds lie well outside the expected ranges, the widest of which
        // runs from 20 to 88, so no case comes near the project's own bounds. Both updates must be
        // stored before the page is built, because it reads them while loading.
        db::execute(c, "UPDATE requirements SET min_episode_seconds = 10, max_episode_seconds = 600");
        db::execute(c, "UPDATE episode_plans SET planned_duration_seconds = ?", GetParam().planned);
    });
    add_revision(project, 1);
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    // No row is selected by hand: the test relies on the page showing episode 1 by itself once it
    // has loaded.
    EXPECT_TRUE(review_view(page)->toPlainText().contains(GetParam().ranges))
        << review_view(page)->toPlainText().toStdString();
}

// At 70 seconds the margins are 10 and 18, at 50 they are 8 and 12. That agrees with 15% and 25%
// where a tie goes to the even number: 10.5 to 10, 17.5 to 18, 7.5 to 8, 12.5 to 12. At 30 seconds
// the same shares would give 4 and 8, but 5 and 10 are expected, so small plans keep a minimum
// margin.
INSTANTIATE_TEST_SUITE_P(Margins, DurationMargins,
                         ::testing::Values(MarginCase{70, "参考优先范围：60–80秒｜参考宽容范围：52–88秒"},
                                           MarginCase{50, "参考优先范围：42–58秒｜参考宽容范围：38–62秒"},
                                           MarginCase{30, "参考优先范围：25–35秒｜参考宽容范围：20–40秒"}));

TEST(ScriptPageRules, DurationAdviceAndSummaryParse) {
    // The difference is measured from the planned length and not from the edge of the range: 140
    // against 100 is 40 seconds too long, not the 25 beyond 115. In the same way 50 against 100 is
    // 50 too short, not 35.
    EXPECT_TRUE(ScriptEditorPanel::_duration_advisory(140, 100, 85, 115)
                    .startsWith("制作建议：实际估算比策划参考长约40秒。如果核心剧情"));
    EXPECT_TRUE(ScriptEditorPanel::_duration_advisory(50, 100, 85, 115)
                    .startsWith("制作建议：实际估算比策划参考短约50秒。"));
    // Estimate and plan are both zero, so there is no difference to report. The advice reads as
    // close to plan even though 0 lies below the range 1 to 1.
    EXPECT_EQ(ScriptEditorPanel::_duration_advisory(0, 0, 1, 1),
              "制作建议：实际估算接近策划参考；剧情完整时可直接采用。");

    using M = std::map<int, std::string>;
    EXPECT_EQ(Page::_failure_messages_from_summary("  "), M{});
    // The result is keyed by episode, so the entries come out sorted whatever their order in the
    // summary.
    EXPECT_EQ(Page::_failure_messages_from_summary("第4集：超时；第2集：解析失败"),
              (M{{2, "解析失败"}, {4, "超时"}}));
    // The semicolon separates entries only where an episode heading follows it. Here the first one
    // belongs to the message of episode 1 and must stay in it, because the words after it are no
    // such heading. Spaces around a message are trimmed.
    EXPECT_EQ(Page::_failure_messages_from_summary("第1集：请求失败；第二次重试也失败；第3集： 结构错误 "),
              (M{{1, "请求失败；第二次重试也失败"}, {3, "结构错误"}}));
    // For a repeated episode the later message wins, and an entry with nothing but spaces as its
    // message is dropped rather than stored empty.
    EXPECT_EQ(Page::_failure_messages_from_summary("第1集：旧；第1集：新；第2集：   "), (M{{1, "新"}}));
    // A message that runs over a line break yields no entry at all, not a shortened one.
    EXPECT_EQ(Page::_failure_messages_from_summary("第5集：第一行\n第二行"), M{});
}

TEST_F(PageTest, ImbalanceMarksBothEpisodesAndOffersTheWayBack) {
    // 5000 spoken characters make episode 1 overfull beside episode 2, whose count is 0. The
    // warning quotes both figures, so they have to stay in step with the expected text.
    add_revision(project, 1, {.review = "PENDING", .spoken_chars = 5000});
    add_revision(project, 2, {.review = "PENDING"});
    project.write([&](db::Connection& c) {
        db::execute(c, "UPDATE episode_plans SET source_char_count = 900 WHERE episode_index = 1");
    });
    int rebalanced = 0;
    Page with(
        project.ctx, {}, {}, [&] { ++rebalanced; }, nullptr, service);
    ASSERT_TRUE(settled(with));
    // The imbalance belongs to the pair: the overfull and the nearly empty episode are both
    // marked, since moving the boundary changes both.
    EXPECT_EQ(with.plan_imbalance_indices(), (std::set<int>{1, 2}));
    EXPECT_EQ(cell_text(with, 0, 4), "分集边界需调整");
    EXPECT_EQ(cell_text(with, 1, 4), "分集边界需调整");
    EXPECT_TRUE(balance_warning(with)->text().startsWith(
        "检测到分集结构失衡：第1集内容偏满（5000字），第2集内容偏空（0字）"));
    EXPECT_TRUE(
        balance_warning(with)->text().endsWith("。这是第4步的剧情边界问题，不应靠单集删减或填充解决。"));
    EXPECT_FALSE(balance_warning(with)->isHidden());
    EXPECT_FALSE(rebalance_button(with)->isHidden());
    with.go_to_rebalance();
    EXPECT_EQ(rebalanced, 1);

    // Without a rebalance callback there is nowhere to send the user, so the button is hidden. The
    // warning must stay, as the imbalance itself is still there.
    Page without(project.ctx, {}, {}, {}, nullptr, service);

    ASSERT_TRUE(settled(without));
    EXPECT_FALSE(balance_warning(without)->isHidden());
    EXPECT_TRUE(rebalance_button(without)->isHidden());

    // The callback is given here, so the hidden button cannot be put down to a missing one.
    Page plain(
        ScriptProject(2).ctx, {}, {}, [] {}, nullptr, service);

    ASSERT_TRUE(settled(plain));
    EXPECT_TRUE(balance_warning(plain)->isHidden());
    EXPECT_TRUE(rebalance_button(plain)->isHidden());
}

// ---- review actions --------------------------------------------------------------------------------

TEST_F(PageTest, ApprovalMovesToTheNextVisibleRowAndContinuePublishes) {
    for (int i = 1; i <= 3; ++i) {
        add_revision(project, i, {.review = "PENDING"});
    }
    // The counters are captured by reference and are declared before the page, so they outlive the
    // callbacks it holds.
    int continued = 0, changed = 0;
    Page page(
        project.ctx, [&] { ++continued; }, [&] { ++changed; }, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 2);
    review_of(page).approve_current();
    EXPECT_EQ(page._selected_episode_index(), 3);
    review_of(page).approve_current();
    EXPECT_EQ(page._selected_episode_index(), 1); // the last row wraps to the first
    // Two of three are approved at this point. The button must wait for the last one, which the
    // wrap to episode 1 has just selected.
    EXPECT_FALSE(continue_button(page)->isEnabled());
    review_of(page).approve_current();
    EXPECT_TRUE(continue_button(page)->isEnabled());
    page.continue_to_delivery();
    // Publishing finishes through the event loop, so the counters may be read only once the page
    // has settled. One change is expected in total, not one for each approval.
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(prompts->messages.empty());
}

TEST_F(PageTest, ConfirmingChangedScriptsAsksBeforeStep7StartsAgain) {
    for (int i = 1; i <= 3; ++i) {
        add_revision(project, i);
    }
    int continued = 0;
    Page page(
        project.ctx, [&] { ++continued; }, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    // This first pass publishes the scripts and so creates the adaptation revision that the next
    // lines read. The optional there is dereferenced without a check, which is why the pass is
    // asserted first.
    page.continue_to_delivery(); // step 7 holds nothing yet
    ASSERT_TRUE(settled(page));
    ASSERT_EQ(continued, 1);
    StoryDossierService dossier;
    const std::string adaptation = *dossier.get(project.ctx).active_adaptation_revision_id;
    // Step 7 under way on these scripts: episodes 1 and 2 with a generated unit and a bound picture each.
    const Json scripts = *dossier.get_active_content(project.ctx, "ADAPTATION");
    // Builds a step 7 record for one episode, tied to the script revision that the active
    // adaptation names. That id lets the page tell an unchanged script from a new one. Episode
    // numbers start at 1 and the JSON array at 0, hence index - 1. The same call supplies the
    // expected value at the end, so the kept record is compared in full.
    auto made = [&](int index, const char* asset) {
        const Json binding{{"asset_id", asset},
                           {"state_name", "五官身份母版"},
                           {"preparation_status", "BOUND"},
                           {"reference_image_path", std::string("assets/") + asset + ".png"}};
        return Json{
            {"episode_index", index},
            {"script_revision_id", scripts["episodes"][index - 1]["script_revision_id"]},
            {"status", "AWAITING_ASSETS"},
            {"units", Json::array({Json{{"unit_index", 1}, {"asset_bindings", Json::array({binding})}}})}};
    };
    const Json work{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                    {"adaptation_revision_id", adaptation},
                    {"episodes", Json::array({made(1, "AST_A"), made(2, "AST_B")})}};
    // The id is kept because the checks below compare it with the active production revision, to
    // show that step 7 was left alone.
    const std::string workspace =
        dossier.create_revision(project.ctx, "PRODUCTION", work, "分镜工作区", std::nullopt, true).id;
    project.write([&](db::Connection& c) {
        // Set directly, as if step 7 had been started. The status is the third thing, beside the
        // two active revisions, that a refused question must leave as it is.
        db::execute(c, "UPDATE projects SET project_status = 'STORYBOARD_ASSET_STARTED'");
    });
    page.continue_to_delivery(); // the same scripts again keep step 7 without a question
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(continued, 2);
    EXPECT_TRUE(prompts->questions.empty());
    EXPECT_EQ(dossier.get(project.ctx).active_production_revision_id, workspace);

    // Episode 2 regenerated and approved; the user answers No.
    add_revision(project, 2, {.version = 2});
    // Counted after the new script is in place and before the question, so any dossier revision
    // written despite the No would show as a difference.
    const long long revisions = project.count("SELECT COUNT(*) FROM story_dossier_revisions");
    prompts->answers = {false};
    page.continue_to_delivery();
    ASSERT_TRUE(settled(page));
    ASSERT_EQ(prompts->default_no_questions.size(), 1u);
    // The numbers come from the step 7 records: of episodes 1 and 2 only 2 has a new script, which
    // costs one unit and one bound picture and leaves one episode untouched. Episode 3 has no step
    // 7 record and is not counted. The question must be of the kind that defaults to No.
    EXPECT_EQ(
        prompts->default_no_questions[0],
        "第7步将按新剧本重新开始|这次确认的剧本中有1集与第7步制作分镜时的剧本不同（第2集）。继续后，这1集的"
        "分镜将按新剧本重新开始：1集分镜（共1个分镜单元）、1项已绑定的参考图不再沿用，需要重新制作。\n其余1集"
        "的剧本没有改动，它们的分镜、分镜词修改、参考图绑定和确认状态都原样保留。\n原来的版本仍保留在本剧的历"
        "史档案中。\n是否继续？");
    EXPECT_EQ(continued, 2);
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM story_dossier_revisions"), revisions);
    EXPECT_EQ(dossier.get(project.ctx).active_adaptation_revision_id, adaptation);
    EXPECT_EQ(dossier.get(project.ctx).active_production_revision_id, workspace);
    EXPECT_EQ(
        project.count("SELECT COUNT(*) FROM projects WHERE project_status = 'STORYBOARD_ASSET_STARTED'"), 1);
    EXPECT_EQ(status_label(page)->text(), "已取消进入第6步：第7步的分镜和参考图保持不变。");
    EXPECT_TRUE(prompts->messages.empty());

    // Yes publishes the new scripts; step 7 keeps episode 1 as it was made and starts episode 2 again.
    prompts->answers = {true};
    // The refusal stored nothing, so the same difference is found and the question is put a second
    // time.
    page.continue_to_delivery();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->default_no_questions.size(), 2u);
    EXPECT_EQ(continued, 3);
    EXPECT_NE(dossier.get(project.ctx).active_adaptation_revision_id, adaptation);
    // Episode 2 is removed from the workspace rather than kept with empty units, and episode 1
    // must match its earlier record field by field. The project status goes back to scripts
    // approved.
    EXPECT_EQ(dossier.get_active_content(project.ctx, "PRODUCTION")->at("episodes"),
              Json::array({made(1, "AST_A")}));
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM projects WHERE project_status = 'SCRIPTS_APPROVED'"), 1);
    EXPECT_TRUE(prompts->messages.empty());
}

TEST_F(PageTest, RefusalsEndInTheirOwnBoxes) {
    add_revision(project, 1, {.risk = "RED", .review = "PENDING", .issues = Json::array({"核心事件缺失"})});
    add_revision(project, 2, {.review = "PENDING"});
    Page page(
        project.ctx, [] {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    select_episode(page, 1);
    // The script tab is chosen first so that the later check means something: the refusal itself
    // must bring the review tab to the front, where the reason is shown.
    detail_tabs(page)->setCurrentWidget(script_editor(page));
    review_of(page).approve_current();
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "暂时不能通过");
    EXPECT_EQ(prompts->messages[0].text, "本集存在必须决定的问题，修正后才能通过。");
    EXPECT_EQ(detail_tabs(page)->currentWidget(), review_view(page));

    // Two characters are refused as too short, while the text below repeats 13 characters four
    // times and is accepted at 52. The accepted edit shows at once in the last column.
    script_editor(page)->setPlainText("太短");
    page.save_manual_edit();
    EXPECT_EQ(prompts->messages.back().title, "无法保存");
    script_editor(page)->setPlainText(QString("第1集 我改过的完整剧本，").repeated(4));
    page.save_manual_edit();
    EXPECT_EQ(prompts->messages.back().title, "已保存");
    EXPECT_EQ(cell_text(page, 0, 5), "已人工修改");

    // One script is confirmed, episode 2. Episode 1 is passed over even after its manual edit, so
    // the project is still incomplete and the step to delivery is refused next.
    review_of(page).approve_all_safe();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "一键确认完成");
    EXPECT_EQ(prompts->messages.back().text, "已确认1集没有重大问题的剧本。黄色剧情复核建议仍会保留。");
    page.continue_to_delivery();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "还不能进入交付");

    select_episode(page, 2);
    // Episode 2 was approved a moment ago. Marking it must override that approval and update the
    // row at once, without waiting for the page to settle.
    review_of(page).mark_needs_revision();
    EXPECT_EQ(cell_text(page, 1, 4), "分集已更新·待重新生成");
}

// ---- batch starts ----------------------------------------------------------------------------------

TEST_F(PageTest, StartChecksStepRouteAndWhatIsLeftToDo) {
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    // Every start is checked off the window's thread; its box comes with the answer.
    page.generate_all();
    ASSERT_TRUE(settled(page));
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "请先确认第4步分集");

    // With step 4 confirmed the same call gets one check further and stops at the missing key. The
    // order matters to the user, who is told about the first thing to put right.
    confirm_step4();
    page.generate_all();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "开发版需要配置一次智能引擎服务");
    EXPECT_EQ(
        prompts->messages.back().text,
        "请点击窗口顶部的“软件设置”按钮，在“API设置”页选择固定线路并保存API密钥。当前线路失败时不会自动切换，"
        "方便你分别测试阿里云百炼和快连。");
    EXPECT_FALSE(page.follows_batch());
    EXPECT_TRUE(service->calls().empty());

    // No key has been set, yet the next start reports that nothing is left to do. The check for
    // remaining work therefore comes before the one for the key.
    for (int i = 1; i <= 3; ++i) {
        add_revision(project, i, {.review = "APPROVED"});
    }
    // The revisions were written straight to the project, so the page has to be told to read them
    // again.
    page.reload_table();
    page.generate_all();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "无需生成");
    EXPECT_EQ(prompts->messages.back().text, "所有分集都已有剧本；可选择某集重新生成。");
    // Index 1 widens the scope from the selected episode to all with advisory issues. There are
    // none, which gives optimisation its own wording of nothing to do.
    scope_combo(page)->setCurrentIndex(1);
    page.optimize_selected();
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(prompts->messages.back().title, "无需优化");
    EXPECT_EQ(prompts->messages.back().text, "当前没有黄色建议需要AI智能引擎处理。");
}

TEST_F(PageTest, AStartQuietsTheButtonsAtOnceAndASecondStartMeanwhileIsIgnored) {
    confirm_step4();
    set_key();
    add_revision(project, 2, {.risk = "YELLOW", .review = "PENDING", .issues = Json::array({"节奏偏慢"})});
    // The gate keeps both episodes running until release_all, so the state during the batch can be
    // checked without a race. It has to be in place before the start.
    service->gate({1, 3});
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    page.show();
    select_episode(page, 2);
    // Both buttons must be enabled beforehand, or finding them disabled after the click would
    // prove nothing. Episode 2 is selected for this reason, as it has an advisory issue to
    // optimise.
    ASSERT_TRUE(generate_all_button(page)->isEnabled());
    ASSERT_TRUE(optimize_selected_button(page)->isEnabled());
    generate_all_button(page)->click();
    // The click is taken before anything is read.
    EXPECT_TRUE(page.starting());
    for (const QPushButton* button :
         {generate_all_button(page), generate_selected_button(page), optimize_selected_button(page),
          optimize_all_button(page), import_button(page), review_of(page).approve_all_button(),
          approve_button(page)}) {
        EXPECT_FALSE(button->isEnabled()) << button->text().toStdString();
    }
    // Three further starts by different routes while the first is still being checked. They must
    // leave no trace: no box, no second task row, and the batch still holds episodes 1 and 3, the
    // two without a script.
    page.generate_all();
    page.start_generation({2});
    page.optimize_selected();
    ASSERT_TRUE(settled(page));
    EXPECT_TRUE(prompts->messages.empty()) << prompts->titles().join("|").toStdString();
    ASSERT_TRUE(page.follows_batch());
    EXPECT_EQ(script_generation_task_manager().state(project.ctx)->episode_indices, (std::vector<int>{1, 3}));
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM workflow_tasks"), 1);
    EXPECT_TRUE(batch_of(page).pause_button()->isEnabled());
    EXPECT_TRUE(batch_of(page).stop_button()->isEnabled());
    EXPECT_FALSE(generate_all_button(page)->isEnabled());

    service->release_all();
    ASSERT_TRUE(pump_until([&] { return !page.follows_batch(); }));
    ASSERT_TRUE(settled(page));
    // The batch runs its episodes side by side, so they may start in either order.
    std::vector<int> calls = service->calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST_F(PageTest, AStartWhoseTaskRowCannotBeStoredSaysSoAndLeavesThePageIdle) {
    confirm_step4();
    set_key();
    // The trigger makes every insert into the task table fail and leaves the rest of the database
    // usable, so the start gets through its checks and breaks at the point of storing its row.
    project.write([](db::Connection& c) {
        db::execute(c, "CREATE TRIGGER refuse_rows BEFORE INSERT ON workflow_tasks "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    });
    // Provokes the same failure directly to learn the text that the page should show, so the test
    // does not depend on the wording of the database layer. If nothing were thrown, the string
    // would stay empty and the assertion below would stop the test.
    QString expected;
    try {
        WorkflowTaskService().create(project.ctx, "SCRIPT_GENERATION", "生成完整分集剧本", 3);
    } catch (const std::exception& error) {
        expected = failure_text(error);
    }
    ASSERT_FALSE(expected.isEmpty());
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    page.show();
    // Kept so that the end can show the status line back at its earlier text, with no trace of the
    // start that failed.
    const QString before = status_label(page)->text();
    page.generate_all();
    ASSERT_TRUE(settled(page));
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "无法开始生成");
    EXPECT_EQ(prompts->messages[0].text, expected);
    EXPECT_FALSE(page.follows_batch());
    EXPECT_FALSE(script_generation_task_manager().is_active(project.ctx));
    EXPECT_EQ(status_label(page)->text(), before);
    EXPECT_TRUE(generate_all_button(page)->isEnabled());
    EXPECT_TRUE(import_button(page)->isEnabled());
    EXPECT_FALSE(batch_of(page).pause_button()->isEnabled());
    EXPECT_FALSE(batch_of(page).stop_button()->isEnabled());
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(PageTest, BatchThroughThePageReportsAndLocksUntilItEnds) {
    confirm_step4();
    set_key();
    add_revision(project, 3, {.review = "PENDING"});
    // Holds the batch while it builds the shared context, before any episode is written. The
    // status then stays at step 1 of 5, and the bar counts these five steps rather than the two
    // episodes.
    service->gate_context();
    service->gate({1, 2});
    int dossier_changes = 0;
    Page page(
        project.ctx, [] {}, [&] { ++dossier_changes; }, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    page.show();
    page.generate_all();
    ASSERT_TRUE(settled(page));
    ASSERT_TRUE(page.follows_batch());
    EXPECT_EQ(script_generation_task_manager().state(project.ctx)->episode_indices, (std::vector<int>{1, 2}));
    EXPECT_FALSE(import_button(page)->isEnabled());
    EXPECT_TRUE(batch_of(page).pause_button()->isEnabled());
    ASSERT_TRUE(pump_until([&] { return status_label(page)->text() == "第1/5步｜正在读取原著基础档案……"; }));
    EXPECT_EQ(batch_of(page).progress_bar()->maximum(), 5);

    // Relayed texts: other projects' are dropped, 第3/5步 moves the bar, an episode's own steps never do.
    batch_of(page).on_route_status("PRJ_OTHER|/elsewhere", "第4/5步｜别的项目");
    EXPECT_EQ(status_label(page)->text(), "第1/5步｜正在读取原著基础档案……");
    batch_of(page).on_route_status(page.project_key(), "第3/5步｜正在整理人物关系……");
    EXPECT_EQ(batch_of(page).progress_bar()->value(), 3);
    EXPECT_EQ(batch_of(page).progress_bar()->maximum(), 5);
    batch_of(page).on_route_status(page.project_key(), "第1集｜第5/5步｜本集档案检查");
    EXPECT_EQ(status_label(page)->text(), "第1集｜第5/5步｜本集档案检查");
    EXPECT_EQ(batch_of(page).progress_bar()->value(), 3);

    // The lock box while the batch may still write scripts.
    select_episode(page, 3);
    // Called directly, past the disabled button, because the method must refuse by itself while a
    // batch may still write scripts.
    review_of(page).approve_current();
    ASSERT_FALSE(prompts->messages.empty());
    EXPECT_EQ(prompts->messages.back().title, "剧本仍在生成");
    EXPECT_FALSE(approve_button(page)->isEnabled());
    EXPECT_FALSE(generate_selected_button(page)->isEnabled());

    service->release_all();
    ASSERT_TRUE(pump_until([&] { return !page.follows_batch(); }));
    ASSERT_TRUE(settled(page));
    // One notice for the whole batch although two episodes were stored.
    EXPECT_EQ(dossier_changes, 1);
    EXPECT_EQ(prompts->messages.back().title, "剧本生成完成");
    EXPECT_EQ(prompts->messages.back().text, "已生成2集完整剧本，并完成自动深度自检。");
    EXPECT_EQ(status_label(page)->text(), "已生成2集完整剧本，并完成自动深度自检。");
    EXPECT_EQ(cell_text(page, 0, 3), "V1");
    EXPECT_TRUE(import_button(page)->isEnabled());
    EXPECT_FALSE(batch_of(page).pause_button()->isEnabled());
    // A text that arrives after the batch ended changes nothing.
    batch_of(page).on_route_status(page.project_key(), "第2/5步｜迟到的文字");
    EXPECT_EQ(status_label(page)->text(), "已生成2集完整剧本，并完成自动深度自检。");
}

TEST_F(PageTest, PageBuiltMidBatchStartsBusyPausedWithTheFailuresSoFar) {
    confirm_step4();
    set_key();
    // Episode 1 fails while 2 and 3 are held, so the batch rests at one finished out of three for
    // as long as the test needs.
    service->gate({2, 3});
    service->fail(1, "模型超时");
    Page first(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(first));
    first.generate_all();
    ASSERT_TRUE(pump_until([&] { return batch_of(first).failures().size() == 1; }));
    // The failed episode's progress follows its failure: paused before it lands, the batch's status
    // would be that progress rather than the pause.
    ASSERT_TRUE(pump_until([&] {
        const auto state = script_generation_task_manager().state(project.ctx);
        return state && state->finished == 1;
    }));
    batch_of(first).toggle_pause();
    EXPECT_EQ(batch_of(first).pause_button()->text(), "继续");
    EXPECT_EQ(status_label(first)->text(), "已暂停；当前请求完成后会等待。");

    // This page never received the signals sent so far. Its pause state, progress, failure list
    // and table row must all come from the state kept for the running batch.
    Page second(project.ctx, {}, {}, {}, nullptr, service);

    ASSERT_TRUE(settled(second));
    EXPECT_TRUE(second.follows_batch());
    EXPECT_TRUE(batch_of(second).is_paused());
    EXPECT_EQ(batch_of(second).pause_button()->text(), "继续");
    EXPECT_TRUE(batch_of(second).stop_button()->isEnabled());
    EXPECT_EQ(status_label(second)->text(), "已暂停；当前请求完成后会等待。");
    // A failed episode counts as finished, hence 1 of 3 without a single script written.
    EXPECT_EQ(batch_of(second).progress_bar()->value(), 1);
    EXPECT_EQ(batch_of(second).progress_bar()->maximum(), 3);
    EXPECT_EQ(batch_of(second).failures(), (std::vector<std::pair<int, std::string>>{{1, "模型超时"}}));
    EXPECT_EQ(cell_text(second, 0, 4), "生成失败");

    // Neither page is visible: no box, both go idle.
    batch_of(second).stop_generation();
    EXPECT_EQ(status_label(second)->text(), "正在安全停止，已完成的剧本会保留……");
    // The gates are not released: stopping is enough to end the held episodes. The stop was given
    // on the second page, and the first must go idle too.
    ASSERT_TRUE(pump_until([&] { return !first.follows_batch() && !second.follows_batch(); }));
    EXPECT_TRUE(prompts->messages.empty());
    EXPECT_EQ(status_label(second)->text(), "已经完成的结果已保存，其余剧本没有变化。");
    EXPECT_FALSE(batch_of(second).pause_button()->isEnabled());
}

// The signals a batch ends with and the box expected for them. An empty context_failure means that
// no such signal is sent.
struct CompletionCase {
    std::string context_failure;
    int succeeded;
    int failed;
    bool cancelled;
    QString title;
    QString text;
};

class CompletionBoxes : public PageTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionBoxes, OneBoxPerOutcome) {
    const CompletionCase& c = GetParam();
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    // The page has to be visible, since a hidden one goes idle without a box.
    page.show();
    if (!c.context_failure.empty()) {
        batch_of(page).on_context_failed(page.project_key(), QString::fromStdString(c.context_failure));
    }
    // The single failures arrive before the completion signal, as the final box is put together
    // from what has been collected by then.
    for (int i = 1; i <= c.failed; ++i) {
        batch_of(page).on_episode_failed(page.project_key(), i, QStringLiteral("原因%1").arg(i));
    }
    batch_of(page).on_completed(page.project_key(), c.succeeded, c.failed, c.cancelled);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, c.title);
    EXPECT_EQ(prompts->messages[0].text, c.text);
    // The status line has room for one line, so it takes the first line of the box. For the
    // partial failure that is the count, without the list of reasons.
    EXPECT_EQ(status_label(page)->text(), c.text.section('\n', 0, 0));
}

// Eight failures list the first five reasons only. A context failure replaces the count, since 0
// and 0 would say nothing, and a cancelled batch gets the stop text even though one episode
// succeeded.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CompletionBoxes,
    ::testing::Values(
        CompletionCase{
            "本剧全书理解档案建立失败：超时", 0, 0, false, "原著基础档案未完成",
            "本剧全书理解档案建立失败：超时\n\n已成功分析的原文分段均已保存，再次生成时只重试未完成部分。"},
        CompletionCase{"", 1, 0, true, "已安全停止", "已经完成的结果已保存，其余剧本没有变化。"},
        CompletionCase{"", 2, 8, false, "部分剧本未完成",
                       "成功2集，失败8集。旧版本均已保留。\n\n第1集：原因1\n第2集：原因2\n第3集：原因3\n第4集"
                       "：原因4\n第5集："
                       "原因5"},
        CompletionCase{"", 3, 0, false, "剧本生成完成", "已生成3集完整剧本，并完成自动深度自检。"}));

TEST_F(PageTest, OptimisationBatchCarriesTheGuidanceAndItsOwnBox) {
    confirm_step4();
    set_key();
    add_revision(project, 1, {.risk = "YELLOW", .review = "PENDING", .issues = Json::array({"节奏偏慢"})});
    add_revision(project, 2, {.risk = "RED", .review = "PENDING", .issues = Json::array({"核心事件缺失"})});
    service->gate({1});
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    page.show();
    select_episode(page, 2);
    // The direction is picked by its stored value and the intensity by position. Both reach the
    // service as text, checked below as 加快剧情节奏 and 明显.
    direction_combo(page)->setCurrentIndex(direction_combo(page)->findData("加快剧情节奏"));
    intensity_combo(page)->setCurrentIndex(2);
    scope_combo(page)->setCurrentIndex(1); // all advisory: the selected RED one is not included
    page.optimize_selected();
    ASSERT_TRUE(settled(page));
    ASSERT_TRUE(page.follows_batch());
    EXPECT_EQ(script_generation_task_manager().state(project.ctx)->episode_indices, std::vector<int>{1});
    EXPECT_EQ(batch_of(page).active_operation(), "optimize");
    service->release_all();
    // The guidance list is read after the batch has ended. It holds a single entry because one
    // episode was optimised.
    ASSERT_TRUE(pump_until([&] { return !page.follows_batch(); }));
    EXPECT_EQ(service->guidance(),
              std::vector<Json>{Json({{"direction", "加快剧情节奏"}, {"intensity", "明显"}})});
    EXPECT_EQ(prompts->messages.back().title, "AI智能引擎优化完成");
    EXPECT_EQ(prompts->messages.back().text, "已按具体建议优化1集，并生成更好的新版本和重新自检结果。");
}

TEST_F(PageTest, FinishedEpisodesTextsAndOtherProjectsSignalsAreIgnored) {
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    const QString before = status_label(page)->text();
    // A signal carries the key of its project, and a foreign key must be dropped before anything
    // is recorded: no failure, no box, no new status.
    batch_of(page).on_episode_failed("PRJ_OTHER|/x", 1, "别处");
    batch_of(page).on_completed("PRJ_OTHER|/x", 0, 1, false);
    EXPECT_TRUE(page.failure_messages().empty());
    EXPECT_TRUE(prompts->messages.empty());
    // Without a worker an episode's own text is not shown.
    batch_of(page).on_route_status(page.project_key(), "第2集｜正在生成");
    EXPECT_EQ(status_label(page)->text(), before);
}

TEST_F(PageTest, InterruptedAndPartlyFailedBatchesLeaveAHint) {
    WorkflowTaskService tasks;
    const auto row = tasks.create(project.ctx, "SCRIPT_GENERATION", "生成", 5);
    tasks.start(project.ctx, row.id);
    WorkflowTaskFinish finish;
    // The summary names episode 4 first, but the hint must quote episode 2, the lowest number. Its
    // message contains a semicolon of its own and has to come through whole.
    finish.succeeded_count = 3;
    finish.failed_count = 2;
    finish.error_summary = "第4集：超时；第2集：解析失败；第二次也失败";
    tasks.finish(project.ctx, row.id, finish);
    {
        Page page(project.ctx, {}, {}, {}, nullptr, service);
        ASSERT_TRUE(settled(page));
        EXPECT_EQ(status_label(page)->text(),
                  "上次有2集生成失败；第2集：解析失败；第二次也失败。点击失败集可查看并重试。");
        EXPECT_EQ(cell_text(page, 1, 4), "生成失败");
        EXPECT_EQ(cell_text(page, 1, 5), "点击重试");
    }
    // A newer task than the failed one, so its hint must replace the count of failures. It is
    // started but never finished, which recover_interrupted then records as an interruption.
    const auto interrupted = tasks.create(project.ctx, "SCRIPT_GENERATION", "生成", 5);
    tasks.start(project.ctx, interrupted.id);
    tasks.recover_interrupted(project.ctx);
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    EXPECT_EQ(status_label(page)->text(), "上次生成被中断；点击“生成全部未完成 / 重试失败集”即可继续。");
    // The hint names the button the page carries.
    EXPECT_TRUE(status_label(page)->text().contains("“" + generate_all_button(page)->text() + "”"));
}

TEST_F(PageTest, ImportReadsTheChosenFileAndReportsTheCount) {
    const auto file = project.dir / "scripts.txt";
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before the page reads it. Binary mode keeps the line breaks as written on every
    // platform.
    std::ofstream(file, std::ios::binary)
        << "第1集｜开端\n林舟推开仓库的门，举起手电照见墙上的暗格，暗格里传出三下敲击声。\n"
           "第2集｜追查\n林舟顺着敲击声找到地下通道，发现通道尽头有一扇铁门，门上刻着旧日的记号。\n"
           "第3集｜真相\n铁门后是失踪多年的父亲留下的信，信里写着仓库暗格的来历和一个名字。\n";
    Page page(project.ctx, {}, {}, {}, nullptr, service);
    ASSERT_TRUE(settled(page));
    page.import_existing_script(); // cancelled chooser: nothing happens
    EXPECT_TRUE(prompts->messages.empty());
    // The chooser answers from this list. While it was empty the earlier call counted as
    // cancelled; now it returns the file.
    prompts->files.push_back(QString::fromStdString(file.string()));
    page.import_existing_script();
    ASSERT_FALSE(prompts->messages.empty());
    EXPECT_EQ(prompts->messages.back().title, "已有剧本已导入")
        << prompts->messages.back().text.toStdString();
    EXPECT_TRUE(prompts->messages.back().text.startsWith("已导入3集。"));
    EXPECT_EQ(cell_text(page, 0, 4), "客户导入");
    // The recorded entry joins title, start folder and filter with bars. The chooser has to open
    // in the project's own root folder and offer text files.
    EXPECT_EQ(prompts->file_dialogs.back(),
              "选择已有剧本TXT|" + QString::fromStdString(project.ctx.root.string()) + "|文本文件 (*.txt)");
    EXPECT_TRUE(context_label(page)->text().startsWith("○ 客户完整剧本已导入"));
}

} // namespace zorvan::script_page_test
