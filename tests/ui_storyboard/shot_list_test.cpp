// The shot list and prompt editor of the step-7 page: rows and advisories, status card and progress,
// the check line, both prompt views, the unsaved-edit question, save, restore, approve and copy.
#include "storyboard_page_fixture.h"

#include "core/json_text.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "ui/storyboard/storyboard_shot_list_model.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

namespace zorvan::test {
namespace {

// The empty default message matters: with it the page's label comes from the code, while a given
// message is shown trimmed. So "NARRATIVE_DENSITY" alone yields a fixed sentence, and "
// 运镜路径过多，建议减少。 " appears without its outer spaces.
Json advisory(const std::string& code, const std::string& message = "") {
    return Json{{"code", code}, {"message", message}, {"scope", "UNIT"}};
}

// Unit numbers start at 1 while table rows start at 0, so row r shows unit r + 1. The units are
// left unbound and without advisories.
Json four_units() {
    Json units = Json::array();
    for (int i = 1; i <= 4; ++i) {
        units.push_back(make_unit(i));
    }
    return units;
}

class ShotListTest : public StoryboardPageTest {
protected:
    // The base set-up has to run first because it creates the project that the scripts are written
    // into. Without approved scripts the fake engine's list_episodes throws, and the page would
    // have no episodes to offer.
    void SetUp() override {
        StoryboardPageTest::SetUp();
        write_scripts(2);
    }
    // The stored unit of episode 1 (as the fake engine keeps it).
    Json stored_unit(int index) {
        // Episode 1 must exist, since the optional is dereferenced unchecked. Unit numbers are
        // 1-based, hence the minus one. The call goes through get_episode itself and therefore
        // also raises the engine's read counters.
        return engine->get_episode(ctx, 1)->at("units").at(static_cast<std::size_t>(index - 1));
    }
    // Moves the selection as a click on the row would, so an unsaved edit raises the save question
    // and the table may end on a different row than the one asked for.
    static void select(StoryboardWorkspacePage& page, int row) { shot_table(page)->selectRow(row); }
};

// The two pages differ in one input, the visual dossier. With it the bar starts at 10, without it
// at 0, and the card text changes too. With no units there is nothing to approve or export.
TEST_F(ShotListTest, CardAndProgressWithoutUnitsDependOnTheDossier) {
    write_workspace(Json::array(), true);
    auto page = make_page();
    EXPECT_EQ(status_card(*page)->text(),
              "✓ 本剧视觉世界档案已建立｜请选择分集，系统将直接复用人物、场景和道具母版规划。");
    EXPECT_TRUE(status_card(*page)->styleSheet().contains("#f7f9fc"));
    EXPECT_EQ(progress_bar(*page)->value(), 10);
    EXPECT_FALSE(approve_button(*page)->isEnabled());
    EXPECT_FALSE(export_episode_button(*page)->isEnabled());

    // This writes a second workspace revision that replaces the first one. A new page is needed
    // because the read that fills the card happens when a page opens.
    write_workspace(Json::array(), false);
    auto bare = make_page();
    EXPECT_EQ(status_card(*bare)->text(),
              "准备就绪｜首次制作会先理解全剧并建立视觉世界档案，后续分集直接复用。");
    EXPECT_EQ(progress_bar(*bare)->value(), 0);
}

// Five units out of six expected, the second one bound, give each part of the display a different
// number, so a mixed-up field shows. The counts 2, 1 and 3 on the card come from make_dossier().
TEST_F(ShotListTest, RowsCardAndProgressOfAnEpisode) {
    Json units = Json::array();
    for (int i = 1; i <= 5; ++i) {
        units.push_back(make_unit(i, "", i == 2));
    }
    // A zero duration is the edge case here: the row label must fall back to ten seconds and not
    // read "0秒".
    units[4]["duration_seconds"] = 0;
    Json episode = make_episode(1, units, "AWAITING_ASSETS", 5, 6, 2, 4);
    write_workspace(Json::array({episode}));
    auto page = make_page();
    QTableView* shots = shot_table(*page);
    ASSERT_EQ(shots->model()->rowCount(), 5);
    EXPECT_EQ(shot_item(*page, 0, 0).text(), "第1个10秒单元");
    EXPECT_EQ(shot_item(*page, 4, 0).text(), "第5个10秒单元"); // 0 s shows the default 10
    EXPECT_EQ(shot_item(*page, 0, 1).text(), "林晚发现第1个线索");
    EXPECT_EQ(shot_item(*page, 0, 2).text(), "10秒");
    EXPECT_EQ(shot_item(*page, 0, 3).text(), "请先准备资产");
    EXPECT_EQ(shot_item(*page, 1, 3).text(), "可制作视频");
    EXPECT_EQ(shot_item(*page, 0, 0).checkState(), Qt::Unchecked);
    // The engine annotates a unit before it is displayed, so five rows need at least five calls.
    // The check is a lower bound because annotating a unit again is allowed.
    EXPECT_GE(engine->annotate_calls.load(), 5);

    EXPECT_EQ(status_card(*page)->text(),
              "本剧视觉档案已建立｜人物 2｜场景 1｜道具 3\u3000\u3000"
              "第1集｜剧情覆盖 5/6｜分镜就绪 5/6｜资产绑定 2/4｜请按右侧提示准备参考图");
    EXPECT_TRUE(status_card(*page)->styleSheet().contains("#fff8e8"));
    EXPECT_EQ(progress_bar(*page)->value(), 73); // 10 + 55 × 5/6 + 35 × 2/4 = 73.33…
    EXPECT_FALSE(storyboard_splitter(*page)->isHidden());
    EXPECT_FALSE(storyboard_action_area(*page)->isHidden());
    EXPECT_TRUE(storyboard_empty_state(*page)->isHidden());
    EXPECT_FALSE(asset_action_area(*page)->isHidden());
    EXPECT_FALSE(approve_button(*page)->isEnabled()); // assets are not bound
    EXPECT_TRUE(export_episode_button(*page)->isEnabled());
    EXPECT_EQ(shots->currentIndex().row(), 0);
    ASSERT_TRUE(shot_router(*page)->current_unit().has_value());
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 1);
    // The fake engine sets this flag in annotate_unit_for_display, so it shows that the selected
    // unit is the annotated copy and not the raw stored one.
    EXPECT_TRUE(shot_router(*page)->current_unit()->value("annotated_for_display", false));
}

// Both episodes have full coverage and bound assets, 10 + 55 + 35 = 100. They differ in status,
// which is what turns the approve button off for the second one although its checks hold.
TEST_F(ShotListTest, AnApprovableEpisodeTurnsGreenAndTicksOfOtherEpisodesAreDropped) {
    Json episode = make_episode(1, four_units(), "READY_FOR_REVIEW", 4, 4, 3, 3);
    Json approved = make_episode(2, four_units(), "APPROVED", 4, 4, 3, 3);
    write_workspace(Json::array({episode, approved}));
    auto page = make_page();
    EXPECT_TRUE(approve_button(*page)->isEnabled());
    EXPECT_TRUE(status_card(*page)->text().endsWith("全部条件通过，可以确认本集"));
    EXPECT_TRUE(status_card(*page)->styleSheet().contains("#eef8f2"));
    EXPECT_EQ(progress_bar(*page)->value(), 100);

    // Keys are pairs of episode and unit. Unit 9 does not exist and {1, 2} belongs to the episode
    // being left, so after the switch {2, 3} alone survives and ticks row 2.
    canvas_panel(*page)->set_checked_keys({{1, 2}, {1, 9}, {2, 3}});
    episode_combo(*page)->setCurrentIndex(1);
    // The chooser starts a read on a worker; until it has ended the card and the rows may still
    // belong to the first episode.
    ASSERT_TRUE(switched(*page));
    EXPECT_TRUE(status_card(*page)->text().endsWith("本集已经确认"));
    EXPECT_FALSE(approve_button(*page)->isEnabled());
    EXPECT_EQ(canvas_panel(*page)->checked_keys(), (std::set<StoryboardWorkspacePage::UnitKey>{{2, 3}}));
    EXPECT_EQ(shot_item(*page, 2, 0).checkState(), Qt::Checked);
    EXPECT_EQ(shot_item(*page, 1, 0).checkState(), Qt::Unchecked);
}

// Unit 1 carries three advisories, unit 2 none and bound assets, so moving between the two rows
// shows both forms of the check line and of the optimize button.
TEST_F(ShotListTest, ThreeAdvisoriesGiveTheCountTheirSummaryAndTheCheckLine) {
    Json unit = make_unit(1);
    unit["unit_quality_advisories"] = Json::array(
        {advisory("NARRATIVE_DENSITY"), advisory("H3_CAMERA_PATH_OVERLOAD", "  运镜路径过多，建议减少。 "),
         advisory("SCENE_AUDIO_MISMATCH")});
    write_workspace(Json::array({make_episode(1, Json::array({unit, make_unit(2, "", true)}))}));
    auto page = make_page();
    const ShotCell status = shot_item(*page, 0, 3);
    EXPECT_EQ(status.text(), "建议智能优化（3项）");
    EXPECT_EQ(status.toolTip(),
              "检测到以下可优化问题：\n"
              "1. 这一镜头要表达的动作或信息较多，可能会出现动作来不及完成。建议压缩动作或增加镜头时长。\n"
              "2. 运镜路径过多，建议减少。\n"
              "3. 画面场景和环境声音指向不同地点，可能造成声音与画面不匹配。系统会统一当前场景的环境声。\n"
              "这些问题不影响继续生成，可一键定向修正。");
    // The check line quotes the first advisory alone, with its closing full stop replaced by the
    // semicolon that leads into the advice, and gives the total of three beforehand.
    EXPECT_EQ(check_line(*page)->text(),
              "✓ 原著事实已核对\u3000✓ 定稿剧本已核对\u3000✓ 连续性已核对\u3000⚠ 请先在右侧准备并上传参考图"
              "\u3000⚠ 发现3项可优化问题，1. 这一镜头要表达的动作或信息较多，可能会出现动作来不及完成。"
              "建议压缩动作或增加镜头时长；建议点击AI智能优化本单元");
    EXPECT_TRUE(optimize_unit_button(*page)->isEnabled());
    // The limit of 1 lists one advisory and sums up the others: 3 - 1 = 2 remain. The tooltip
    // above lists all three.
    EXPECT_EQ(StoryboardShotListModel::advisory_summary(*shot_router(*page)->current_unit(), 1),
              "检测到以下可优化问题：\n"
              "1. 这一镜头要表达的动作或信息较多，可能会出现动作来不及完成。建议压缩动作或增加镜头时长。\n"
              "其余2项请点击AI智能优化本单元查看。\n这些问题不影响继续生成，可一键定向修正。");

    select(*page, 1);
    EXPECT_EQ(check_line(*page)->text(),
              "✓ 原著事实已核对\u3000✓ 定稿剧本已核对\u3000✓ 连续性已核对\u3000✓ 参考图已绑定");
    // Optimizing needs an advisory to work on, so it is off here, while regenerating and exporting
    // the unit do not depend on one.
    EXPECT_FALSE(optimize_unit_button(*page)->isEnabled());
    EXPECT_TRUE(regenerate_unit_button(*page)->isEnabled());
    EXPECT_TRUE(export_unit_button(*page)->isEnabled());
}

// An entry may be plain text, an object or something else. Text is trimmed, a known code gets its
// sentence, a code that has neither a sentence nor a message gives an empty string, and a number
// is shown as its digits.
TEST_F(ShotListTest, AdvisoryLabelsOfOddEntries) {
    EXPECT_EQ(StoryboardShotListModel::friendly_advisory(Json("  自由文本的建议 ")), "自由文本的建议");
    EXPECT_EQ(StoryboardShotListModel::friendly_advisory(Json{{"code", "GENERIC_UNIT_TITLE"}}),
              "这个分镜标题太笼统，不方便查找和管理。系统会根据核心事件自动生成更清楚的标题。");
    EXPECT_EQ(StoryboardShotListModel::friendly_advisory(Json{{"code", "H3_SPEECH_OVER_CAPACITY_2"}}), "");
    EXPECT_EQ(StoryboardShotListModel::friendly_advisory(Json(3)), "3");
}

// The first unit has a manual override, which wins over the AI baseline and is shown with 林晚 for
// CHR_LINWAN. The second has no stored prompt at all, so the editor must compile one.
TEST_F(ShotListTest, TheCompiledViewShowsTheEffectivePromptWithNamesAndTheBlocksViewIsReadOnly) {
    Json first = make_unit(1);
    first["manual_prompt_override"] = "手改：CHR_LINWAN 推门。";
    Json second = make_unit(2);
    second.erase("ai_prompt_original");
    second.erase("copy_prompt");
    write_workspace(Json::array({make_episode(1, Json::array({first, second}))}));
    auto page = make_page();
    EXPECT_EQ(video_prompt(*page)->toPlainText(), "手改：林晚 推门。");
    EXPECT_FALSE(video_prompt(*page)->isReadOnly());
    EXPECT_TRUE(restore_prompt_button(*page)->isEnabled());
    EXPECT_TRUE(copy_video_button(*page)->isEnabled());

    // Without a stored prompt a fresh compile is shown, but copying stays off.
    select(*page, 1);
    EXPECT_FALSE(video_prompt(*page)->toPlainText().isEmpty());
    EXPECT_FALSE(copy_video_button(*page)->isEnabled());
    EXPECT_FALSE(restore_prompt_button(*page)->isEnabled());

    // Item 1 of the chooser is the view of the structured fields. Editing and saving belong to the
    // other view, so both are off here.
    prompt_view_combo(*page)->setCurrentIndex(1);
    EXPECT_TRUE(video_prompt(*page)->isReadOnly());
    EXPECT_FALSE(save_prompt_button(*page)->isEnabled());
    // Parsing the text again proves that replacing aliases by names has left valid JSON; loads
    // would throw on a broken quote or brace.
    const Json blocks = json_text::loads(video_prompt(*page)->toPlainText().toStdString());
    EXPECT_TRUE(blocks.is_object());
    EXPECT_TRUE(video_prompt(*page)->toPlainText().startsWith("{\n  \""));
    const int width = prompt_view_combo(*page)->width();
    // The chooser is as wide as its longest label plus 48, held between 108 and 176, so the
    // expected width follows the font of the machine that runs the test.
    EXPECT_EQ(width,
              std::clamp(prompt_view_combo(*page)->fontMetrics().horizontalAdvance("结构化镜头字段") + 48,
                         108, 176));

    // Copying in the blocks view copies the blocks JSON.
    unit_actions(*page)->copy_video_prompt();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), video_prompt(*page)->toPlainText().trimmed());
    EXPECT_EQ(progress_label(*page)->text(), "已复制完整分镜提示词；生成视频前请按右侧提示补齐参考图。");

    // Saving from the blocks view is refused.
    EXPECT_FALSE(prompt_edits(*page)->save());
    EXPECT_EQ(message_texts().back(), "暂不能保存|请切换到“完整提示词”视图后再保存修改。");
}

// The stored blocks must be shown instead of freshly compiled ones. The expected text takes the
// same pretty dump and display clean-up as the page, so the test pins the route and not the
// wording.
TEST_F(ShotListTest, StoredPromptBlocksAreShownAsTheyAre) {
    Json unit = make_unit(1);
    unit["prompt_blocks"] = Json{{"shot", "LOC_ROOM 内景"}, {"format_mode", "竖屏"}};
    write_workspace(Json::array({make_episode(1, Json::array({unit}))}));
    auto page = make_page();
    prompt_view_combo(*page)->setCurrentIndex(1);
    EXPECT_EQ(video_prompt(*page)->toPlainText(),
              QString::fromStdString(StoryboardAssetService::sanitize_display_text(
                  Json(json_text::dumps(unit["prompt_blocks"], json_text::Profile::pretty)))));
}

// Three attempts to leave a changed prompt get three answers. Cancel and a refused save both have
// to put the table back on row 1 and keep the shot, while Discard lets the move go through.
TEST_F(ShotListTest, UnsavedEditFlowsCancelDiscardAndAnEmptySave) {
    write_workspace(Json::array({make_episode(1, four_units())}));
    auto page = make_page();
    select(*page, 1);
    video_prompt(*page)->setPlainText("第二镜的新写法");
    EXPECT_TRUE(prompt_editor(*page)->dirty());
    EXPECT_TRUE(save_prompt_button(*page)->isEnabled());

    prompts->save_choices = {Prompter::SaveChoice::Cancel};
    select(*page, 2);
    EXPECT_EQ(prompts->save_questions.size(), 1u);
    // The click has already moved the table to row 2, so Cancel must move it back; otherwise the
    // highlighted row and the edited shot would differ.
    EXPECT_EQ(shot_table(*page)->currentIndex().row(), 1);
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
    EXPECT_EQ(video_prompt(*page)->toPlainText(), "第二镜的新写法");

    // Text made of spaces counts as empty. Choosing Save must then stop the move as well, or the
    // edit would be lost without having been stored.
    video_prompt(*page)->setPlainText("   ");
    prompts->save_choices = {Prompter::SaveChoice::Save};
    select(*page, 2);
    EXPECT_EQ(message_texts().back(), "不能保存|分镜词不能为空。");
    EXPECT_EQ(shot_table(*page)->currentIndex().row(), 1);
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
    // Edits are recorded as "save:episode:unit:text", so the prefix test finds any save. None may
    // have reached the engine, because the page refuses the empty text itself.
    EXPECT_EQ(std::count_if(engine->calls.begin(), engine->calls.end(),
                            [](const std::string& call) { return call.rfind("save", 0) == 0; }),
              0);

    prompts->save_choices = {Prompter::SaveChoice::Discard};
    select(*page, 2);
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 3);
    EXPECT_FALSE(prompt_editor(*page)->dirty());
    EXPECT_EQ(video_prompt(*page)->toPlainText(), "第3镜：林晚 在 林晚的房间 翻看相册。");
    // One question per attempt with a changed editor. The first selection of row 1 asked nothing,
    // as the editor held no edit yet.
    EXPECT_EQ(prompts->save_questions.size(), 3u);
}

TEST_F(ShotListTest, SavingThroughTheQuestionStoresAndMovesOn) {
    write_workspace(Json::array({make_episode(1, four_units())}));
    auto page = make_page();
    video_prompt(*page)->setPlainText("  第一镜改写  ");
    prompts->save_choices = {Prompter::SaveChoice::Save};
    select(*page, 1);
    // The save runs on the edit worker, so the stored unit and the dossier counter can be checked
    // once the queue is idle.
    ASSERT_TRUE(edits_over(*page));
    // The engine receives the text trimmed; the spaces around it in the editor do not reach the
    // store.
    EXPECT_EQ(engine->calls.back(), "save:1:1:第一镜改写");
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
    EXPECT_EQ(stored_unit(1).value("manual_prompt_override", ""), "第一镜改写");
    EXPECT_EQ(dossier_changes, 1);

    // The row keeps the stored copy: selecting the shot again shows the saved text.
    select(*page, 0);
    EXPECT_EQ(video_prompt(*page)->toPlainText(), "第一镜改写");
    EXPECT_TRUE(restore_prompt_button(*page)->isEnabled());
}

// Saving the AI text again is not a manual edit: the override has to vanish from the stored unit,
// from the selected shot and from the page's episode, three separate copies.
TEST_F(ShotListTest, ASaveEqualToTheBaselineRemovesTheOverride) {
    Json unit = make_unit(1);
    unit["manual_prompt_override"] = "早先的手改";
    write_workspace(Json::array({make_episode(1, Json::array({unit, make_unit(2)}))}));
    auto page = make_page();
    ASSERT_EQ(video_prompt(*page)->toPlainText(), "早先的手改");
    // The baseline is taken raw, with CHR_LINWAN and LOC_ROOM in it, because the fake engine drops
    // the override when the saved text equals ai_prompt_original exactly.
    const std::string baseline = unit.value("ai_prompt_original", "");
    video_prompt(*page)->setPlainText(QString::fromStdString(baseline));
    save_prompt_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_FALSE(stored_unit(1).contains("manual_prompt_override"));
    EXPECT_FALSE(shot_router(*page)->current_unit()->contains("manual_prompt_override"));
    EXPECT_FALSE(page->current_episode()->at("units").at(0).contains("manual_prompt_override"));
    EXPECT_EQ(progress_label(*page)->text(), "当前分镜词修改已保存；复制、导出和推送画布将使用修改版。");
    EXPECT_FALSE(save_prompt_button(*page)->isEnabled());
    EXPECT_FALSE(prompt_editor(*page)->dirty());

    // Leaving the shot and coming back fills the editor from the row again, which would bring back
    // the old override if the row's copy had kept it.
    select(*page, 1);
    select(*page, 0);
    EXPECT_EQ(video_prompt(*page)->toPlainText(), "第1镜：林晚 在 林晚的房间 翻看相册。");
    EXPECT_FALSE(restore_prompt_button(*page)->isEnabled());
}

// The order covers three outcomes on one edit: a restore declined at the question, a save the
// store refuses, and a restore that goes through. The first two must leave the edit in place.
TEST_F(ShotListTest, RestoreShowsTheBaselineAndAFailedSaveKeepsTheCopies) {
    Json unit = make_unit(1);
    unit["manual_prompt_override"] = "手改版本";
    write_workspace(Json::array({make_episode(1, Json::array({unit}))}));
    auto page = make_page();
    video_prompt(*page)->setPlainText("还没保存的改动");
    prompts->answers = {false};
    EXPECT_FALSE(prompt_edits(*page)->restore_original());
    EXPECT_EQ(prompts->default_no_questions,
              (std::vector<QString>{"恢复AI原版|当前还有未保存的修改，恢复后这些修改会被丢弃。是否继续？"}));

    // The failure is set for "save" alone and stays set, so the later restore is not affected by
    // it.
    engine->failures["save"] = "当前还没有可编辑的分镜数据。";
    EXPECT_TRUE(prompt_edits(*page)->save()); // taken; the store refuses it on the edit worker
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(message_texts().back(), "保存分镜词失败|当前还没有可编辑的分镜数据。");
    EXPECT_EQ(shot_router(*page)->current_unit()->value("manual_prompt_override", ""), "手改版本");
    EXPECT_TRUE(prompt_editor(*page)->dirty());

    prompts->answers = {true};
    EXPECT_TRUE(prompt_edits(*page)->restore_original());
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(video_prompt(*page)->toPlainText(), "第1镜：林晚 在 林晚的房间 翻看相册。");
    EXPECT_FALSE(restore_prompt_button(*page)->isEnabled());
    EXPECT_FALSE(prompt_editor(*page)->dirty());
    EXPECT_FALSE(stored_unit(1).contains("manual_prompt_override"));
    EXPECT_EQ(progress_label(*page)->text(), "已恢复最近一次 AI 生成的分镜词。");
    // One change in total: the refused save must not report a changed dossier, the restore must.
    EXPECT_EQ(dossier_changes, 1);
}

// Two approvable episodes in sequence: the first approval finds a next episode and moves to it,
// the second finds none, stays on it and reports the end. The chooser labels must follow each
// time.
TEST_F(ShotListTest, ApprovingTheLastRowAndTheFirstMovesOnOrFinishes) {
    write_workspace(Json::array({make_episode(1, four_units(), "READY_FOR_REVIEW", 4, 4, 2, 2),
                                 make_episode(2, four_units(), "READY_FOR_REVIEW", 4, 4, 2, 2)}));
    auto page = make_page();
    approve_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(episode_combo(*page)->currentIndex(), 1);
    EXPECT_EQ(episode_combo(*page)->itemText(0), "第1集｜旧钥匙｜已确认");
    EXPECT_EQ(progress_label(*page)->text(), "本集已确认，已进入下一集。");
    EXPECT_EQ(dossier_changes, 1);

    approve_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(episode_combo(*page)->currentIndex(), 1);
    EXPECT_EQ(episode_combo(*page)->itemText(1), "第2集｜老街｜已确认");
    EXPECT_EQ(progress_label(*page)->text(), "全部分集已确认，第7步制作完成。");
    EXPECT_FALSE(approve_button(*page)->isEnabled());
    EXPECT_EQ(dossier_changes, 2);
}

// The engine is the one that refuses, although the button's conditions hold. Its message must
// reach the user, and neither the chooser label nor the dossier counter may change.
TEST_F(ShotListTest, ARefusedApprovalShowsTheEnginesMessageAndChangesNothing) {
    write_workspace(Json::array({make_episode(1, four_units(), "READY_FOR_REVIEW", 4, 4, 2, 2)}));
    auto page = make_page();
    engine->failures["approve"] = "本集专属资产只绑定1/2项。请先复制生图提示词并上传生成好的参考图。";
    unit_actions(*page)->approve_and_next();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{
                  "本集无法确认|本集专属资产只绑定1/2项。请先复制生图提示词并上传生成好的参考图。"}));
    EXPECT_EQ(episode_combo(*page)->itemText(0), "第1集｜旧钥匙｜待确认");
    EXPECT_EQ(dossier_changes, 0);
}

// Copying takes the unsaved editor text, trimmed and with names for aliases. The unit is bound, so
// the progress line has no reminder about missing reference images.
TEST_F(ShotListTest, CopyTakesTheEditorsTextWithNamesForAliases) {
    write_workspace(Json::array({make_episode(1, Json::array({make_unit(1, "", true)}))}));
    auto page = make_page();
    video_prompt(*page)->setPlainText("  未保存：CHR_LINWAN 回头。 ");
    copy_video_button(*page)->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "未保存：林晚 回头。");
    EXPECT_EQ(progress_label(*page)->text(), "已复制当前镜头的完整视频提示词。");
}

// The rows of the same units stay: a unit that reads differently is one change of its row (from its first
// to its last changed cell), the others are not touched; other units replace the rows.
TEST(ShotListModelTest, AChangedUnitIsOneChangeOfItsRowAndOtherUnitsReplaceTheRows) {
    StoryboardShotListModel model;
    std::vector<std::pair<int, std::pair<int, int>>> changes; // row, (first column, last column)
    int removals = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         // A single signal may span several columns but not several rows,
                         // otherwise the record below could not stand for one change per row.
                         EXPECT_EQ(from.row(), to.row());
                         changes.push_back({from.row(), {from.column(), to.column()}});
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removals; });
    // The pointers reach into the vector that was passed in and are valid as long as it lives. For
    // the temporary list further down, that is until set_units has returned.
    const auto units_of = [](const std::vector<Json>& units) {
        std::vector<const Json*> shown;
        for (const Json& unit : units) {
            shown.push_back(&unit);
        }
        return shown;
    };
    std::vector<Json> units{Json{{"unit_index", 1}, {"core_event", "甲"}},
                            Json{{"unit_index", 2}, {"core_event", "乙"}},
                            Json{{"unit_index", 3}, {"core_event", "丙"}}};
    model.set_units(units_of(units), 1, {});
    ASSERT_EQ(model.rowCount(), 3);

    units[1]["core_event"] = "乙改";
    EXPECT_FALSE(model.set_units(units_of(units), 1, {{1, 3}})); // the event column is not measured
    // Row 1 reports columns 0 to 1 in a single signal. Row 2 reports column 0 alone, since the new
    // key {1, 3} changed nothing there but its tick. Row 0 stays silent.
    EXPECT_EQ(changes, (std::vector<std::pair<int, std::pair<int, int>>>{{1, {0, 1}}, {2, {0, 0}}}));
    EXPECT_EQ(model.index(1, 1).data().toString(), "乙改");
    EXPECT_EQ(model.index(2, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(removals, 0);

    changes.clear();
    // Units 3 and 1 are not the same list as 1, 2, 3, so the rows are replaced: one removal signal
    // for the block, no cell changes, and unit 3 now sits in row 0.
    EXPECT_TRUE(model.set_units(units_of({units[2], units[0]}), 1, {}));
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(changes.empty());
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.unit(0)["unit_index"], 3);
}

} // namespace
} // namespace zorvan::test
