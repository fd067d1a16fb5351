// The asset panel of the step-7 page: listing and numbering, the folder filter, the selected binding's
// prompt and controls, copy, binding (chooser, drop, during a run), skipping, and the confirmations of
// the four targeted runs.
#include "asset_unit_fixture.h"

#include "ui/storyboard/reference_drop_zone.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QUrl>

namespace zorvan::test {
namespace {

class AssetPanelTest : public StoryboardAssetTest {
protected:
    // Episode 1: unit 1 plain (two bindings), unit 2 rich, unit 3 without bindings.
    std::unique_ptr<StoryboardWorkspacePage> page_on_rich_unit() {
        Json bare = make_unit(3);
        bare["asset_bindings"] = Json::array();
        store_workspace(Json::array({make_episode(1, Json::array({make_unit(1), rich_unit(2), bare}))}));
        auto page = make_page();
        shot_table(*page)->selectRow(1);
        return page;
    }
};

TEST_F(AssetPanelTest, UnitWithoutBindingsShowsTheEmptyPanel) {
    auto page = page_on_rich_unit();
    shot_table(*page)->selectRow(2);
    EXPECT_EQ(asset_empty_state(*page)->text(),
              "当前镜头不需要单独准备专属资产\n\n你仍可使用左侧完整分镜词，或继续选择其他镜头。");
    EXPECT_FALSE(asset_empty_state(*page)->isHidden());
    EXPECT_TRUE(asset_folder_combo(*page)->isHidden());
    EXPECT_TRUE(asset_splitter(*page)->isHidden());
    EXPECT_EQ(asset_rows(*page), 0);

    shot_table(*page)->selectRow(1);
    EXPECT_TRUE(asset_empty_state(*page)->isHidden());
    EXPECT_FALSE(asset_folder_combo(*page)->isHidden());
    EXPECT_FALSE(asset_splitter(*page)->isHidden());
}

TEST_F(AssetPanelTest, RowsAreSortedAndNumberedByTheirOwnPlaceInTheVideoReferences) {
    auto page = page_on_rich_unit();
    QTableView* table = asset_table(*page);
    // Characters (master at its state's place, before it in stored order), locations (on screen, the
    // room's master view at the room's place, then the two off-screen ones in stored order), props.
    EXPECT_EQ(reference_column(*page), (std::vector<QString>{"人物母版", "图1", "图2", "本单元未出镜",
                                                             "本单元未出镜", "—", "图3", "图4"}));
    EXPECT_EQ(asset_panel(*page)->positions(), (std::vector<std::size_t>{1, 4, 5, 6, 0, 7, 2, 3}));
    ASSERT_EQ(asset_rows(*page), 8);
    const QStringList first{asset_item(*page, 0, 1).text(), asset_item(*page, 0, 2).text(),
                            asset_item(*page, 0, 3).text(), asset_item(*page, 0, 4).text(),
                            asset_item(*page, 0, 5).text()};
    EXPECT_EQ(first, (QStringList{"人物", "林晚", "人物五官母版", "五官身份母版", "待生图"}));
    EXPECT_EQ(asset_item(*page, 1, 5).text(), "先准备母版");
    EXPECT_EQ(asset_item(*page, 5, 3).text(), "一次性场景（不入库）");
    EXPECT_EQ(asset_item(*page, 5, 5).text(), "无需准备");
    // The rows render the two equal prop bindings apart, each with its own decision.
    EXPECT_EQ(asset_item(*page, 6, 2).text(), asset_item(*page, 7, 2).text());
    // Rendering selects the first row.
    EXPECT_EQ(table->currentIndex().row(), 0);
    ASSERT_TRUE(asset_panel(*page)->current_asset());
    EXPECT_EQ(asset_panel(*page)->current_asset()->at("asset_role"), "CHARACTER_MASTER");
}

TEST_F(AssetPanelTest, FolderFilterAndAFolderThatDisappears) {
    auto page = page_on_rich_unit();
    QComboBox* folders = asset_folder_combo(*page);
    QStringList items;
    for (int i = 0; i < folders->count(); ++i) {
        items << folders->itemText(i);
    }
    // Scene folders in code-point order of their names (大 U+5927, 林 U+6797, 街 U+8857).
    EXPECT_EQ(items, (QStringList{"当前镜头全部资产", "人物", "场景", "道具", "场景文件夹｜大厅",
                                  "场景文件夹｜林晚的房间", "场景文件夹｜街角"}));

    folders->setCurrentIndex(folders->findText("场景文件夹｜林晚的房间"));
    EXPECT_EQ(reference_column(*page), (std::vector<QString>{"图2", "本单元未出镜"}));
    folders->setCurrentIndex(folders->findText("道具"));
    EXPECT_EQ(reference_column(*page), (std::vector<QString>{"图3", "图4"}));

    // A folder survives a refill of a unit that has that place (unit 1 is in the same room) ...
    folders->setCurrentIndex(folders->findText("场景文件夹｜林晚的房间"));
    shot_table(*page)->selectRow(0);
    EXPECT_EQ(folders->currentText(), "场景文件夹｜林晚的房间");
    EXPECT_EQ(asset_rows(*page), 1);
    // ... and falls back to the whole list when the place is gone.
    shot_table(*page)->selectRow(1);
    folders->setCurrentIndex(folders->findText("场景文件夹｜大厅"));
    EXPECT_EQ(reference_column(*page), (std::vector<QString>{"本单元未出镜"}));
    shot_table(*page)->selectRow(0);
    EXPECT_EQ(folders->currentText(), "当前镜头全部资产");
    EXPECT_EQ(asset_rows(*page), 2);
}

TEST_F(AssetPanelTest, FaceMasterPromptIsRebuiltFromTheDossier) {
    auto page = page_on_rich_unit();
    // Row 0, the face master, is selected by the fill.
    const QString text = asset_prompt(*page)->toPlainText();
    EXPECT_TRUE(text.startsWith("【当前准备状态】\n待生图\n\n【林晚｜五官身份母版】\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("杏眼"));
    EXPECT_TRUE(text.contains(
        "\n\n【本镜采用原因】\n人物首次出场，先固定五官身份\n\n【原文或剧本依据】\n第1集：林晚二十五岁"));
    EXPECT_FALSE(text.contains("【已绑定参考图】"));
    EXPECT_EQ(copy_asset_button(*page)->text(), "复制人物五官母版提示词");
    EXPECT_TRUE(copy_asset_button(*page)->isEnabled());
    EXPECT_TRUE(upload_asset_button(*page)->isEnabled());
    EXPECT_TRUE(skip_asset_button(*page)->isEnabled());
    EXPECT_TRUE(regenerate_assets_button(*page)->isEnabled());
    EXPECT_TRUE(face_sculpt_button(*page)->isEnabled());
    EXPECT_TRUE(image_plugin_button(*page)->isEnabled());
    EXPECT_EQ(image_plugin_button(*page)->text(), "为林晚生图");
    // The rebuilt prompt lives only on the page's copy.
    EXPECT_NE(asset_panel(*page)->current_asset()->at("image_prompt"), "林晚，二十五岁，杏眼");
    EXPECT_EQ(workspace()->at("episodes")[0]["units"][1]["asset_bindings"][1]["image_prompt"],
              "林晚，二十五岁，杏眼");

    asset_panel(*page)->copy_asset_prompt();
    const QString copied = QApplication::clipboard()->text();
    EXPECT_FALSE(copied.isEmpty());
    EXPECT_TRUE(copied.contains("杏眼"));
    EXPECT_EQ(progress_label(*page)->text(), "已复制当前资产的完整生图提示词。");
}

TEST_F(AssetPanelTest, StateWaitingForItsMasterAndABindingThatNeedsNoImage) {
    auto page = page_on_rich_unit();
    select_asset(*page, "林晚", "雨夜湿发");
    const QString text = asset_prompt(*page)->toPlainText();
    EXPECT_TRUE(text.startsWith("【当前准备状态】\n先准备母版\n\n【林晚｜雨夜湿发】\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("\n\n【制作顺序】\n请先完成：五官身份母版\n\n"));
    for (QWidget* control : std::initializer_list<QWidget*>{
             copy_asset_button(*page), upload_asset_button(*page), skip_asset_button(*page),
             face_sculpt_button(*page), image_plugin_button(*page)}) {
        EXPECT_FALSE(control->isEnabled());
    }
    EXPECT_TRUE(regenerate_assets_button(*page)->isEnabled());
    EXPECT_EQ(copy_asset_button(*page)->text(), "复制当前人物状态提示词");

    select_asset(*page, "街角", "基础状态");
    EXPECT_EQ(asset_prompt(*page)->toPlainText(), "【街角】无需建立独立参考图\n\n原因：只在远景出现\n\n该场"
                                                  "景仍会用于当前分镜的地点绑定和画面描述，但不进入长期"
                                                  "资产库。");
    EXPECT_FALSE(regenerate_assets_button(*page)->isEnabled());
    EXPECT_FALSE(image_plugin_button(*page)->isEnabled());
    EXPECT_EQ(image_plugin_button(*page)->text(), "当前资产无需生图");
    EXPECT_FALSE(asset_panel(*page)->bind_target());
}

TEST_F(AssetPanelTest, BindByChooserAndByDropReloadsAndSelectsTheBoundAsset) {
    auto page = page_on_rich_unit();
    const std::filesystem::path source = image("master.PNG");
    file_prompts->files.push_back(QString::fromStdString(source.string()));
    // The chooser, as a click on the drop zone asks for it.
    emit upload_asset_button(*page)->clicked();
    ASSERT_TRUE(edits_over(*page));
    ASSERT_EQ(file_prompts->file_requests.size(), 1u);
    EXPECT_EQ(file_prompts->file_requests[0], "选择已经生成好的参考图|" +
                                                  QString::fromStdString(ctx.root.string()) +
                                                  "|参考图 (*.png *.jpg *.jpeg *.webp)");
    EXPECT_EQ(engine->calls.back(), "bind:1:2:CHR_LINWAN:五官身份母版");
    // What the bind reads was readied while the chooser was open.
    EXPECT_TRUE(test::spin_until([&] { return engine->prepared_asset_edits == 1; }));
    EXPECT_EQ(progress_label(*page)->text(), "参考图已保存到本项目，并自动绑定到所有复用位置。");
    EXPECT_EQ(dossier_changes, 1);
    // The page shows the stored workspace: same shot, the bound asset selected, its state released.
    EXPECT_EQ(shot_table(*page)->currentIndex().row(), 1);
    ASSERT_TRUE(asset_panel(*page)->current_asset());
    EXPECT_EQ(asset_panel(*page)->current_asset()->at("state_name"), "五官身份母版");
    EXPECT_EQ(asset_item(*page, 0, 5).text(), "已上传并绑定");
    EXPECT_TRUE(asset_prompt(*page)->toPlainText().endsWith("【已绑定参考图】\n林晚｜五官身份母版"));
    EXPECT_EQ(asset_item(*page, row_of(*page, "林晚", "雨夜湿发"), 5).text(), "待生图");

    // A dropped file goes to the same bind with the selection of the moment; what it reads is readied
    // once the file is dragged over the box.
    select_asset(*page, "林晚的房间", "夜晚");
    const QString room = QString::fromStdString(image("room.webp").string());
    QMimeData dragged;
    dragged.setUrls({QUrl::fromLocalFile(room)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(upload_asset_button(*page), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(test::spin_until([&] { return engine->prepared_asset_edits == 2; }));
    emit upload_asset_button(*page)->file_dropped(room);
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(engine->calls.back(), "bind:1:2:LOC_ROOM:夜晚");
    EXPECT_EQ(asset_table(*page)->currentIndex().row(), row_of(*page, "林晚的房间", "夜晚"));
}

TEST_F(AssetPanelTest, AGifIsRefusedAndNothingChanges) {
    auto page = page_on_rich_unit();
    const Json before = *workspace();
    asset_edits(*page)->bind_reference_file(QString::fromStdString(image("moving.gif").string()));
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{"参考图没有保存|参考图仅支持 PNG、JPG、JPEG 或 WEBP。"}));
    EXPECT_EQ(*workspace(), before);
    EXPECT_FALSE(std::filesystem::exists(ctx.root / "assets" / "reference"));
    EXPECT_EQ(dossier_changes, 0);
    EXPECT_EQ(asset_table(*page)->currentIndex().row(), 0);

    // Text named .png, dropped on the upload box, is refused by the bind (off the GUI thread).
    emit upload_asset_button(*page)->file_dropped(
        QString::fromStdString(image("fake.png", "这是一段文字").string()));
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(message_texts().back(),
              "参考图没有保存|“fake.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。");
    EXPECT_EQ(*workspace(), before);
    EXPECT_FALSE(std::filesystem::exists(ctx.root / "assets" / "reference"));

    // Without a bind target nothing is asked of the engine.
    const std::size_t calls = engine->calls.size();
    select_asset(*page, "街角", "基础状态");
    asset_edits(*page)->bind_reference_file(QString::fromStdString(image("street.png").string()));
    EXPECT_EQ(engine->calls.size(), calls);
}

TEST_F(AssetPanelTest, ABindDuringARunWaitsForItsEndAndShowsAfterTheReload) {
    set_key();
    auto page = page_on_rich_unit();
    choose_mode(*page, 1);
    shot_table(*page)->selectRow(1);
    // An image window captured its target before the run.
    const std::optional<AssetBindTarget> target = asset_panel(*page)->bind_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->asset_id, "CHR_LINWAN");
    EXPECT_EQ(target->state_name, "五官身份母版");
    EXPECT_EQ(target->asset_name, "林晚");

    FakeRun run;
    run.block = true;
    run.episode = engine->get_episode(ctx, 1); // the run saves what it read at its start
    engine->runs.push_back(run);
    page->generate_episode();
    ASSERT_TRUE(spin_until([&] { return engine->waiting(); }));
    // A file that is no picture is refused at once (checked off the GUI thread), not kept for the run's
    // end.
    asset_edits(*page)->bind_reference_file(QString::fromStdString(image("notes.png", "文字").string()),
                                            target);
    ASSERT_TRUE(spin_until([&] { return edit_queue(*page).deferred_binds().empty(); }));
    EXPECT_EQ(message_texts().back(),
              "参考图没有保存|“notes.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。");
    asset_edits(*page)->bind_reference_file(QString::fromStdString(image("late.png").string()), target);
    EXPECT_EQ(progress_label(*page)->text(), "参考图将在本次生成结束后自动绑定。");
    EXPECT_EQ(edit_queue(*page).deferred_binds().size(), 1u);
    EXPECT_EQ(std::count(engine->calls.begin(), engine->calls.end(), "bind:1:2:CHR_LINWAN:五官身份母版"), 0);

    engine->release();
    ASSERT_TRUE(run_over(*page));
    EXPECT_TRUE(edit_queue(*page).deferred_binds().empty());
    const Json stored = workspace()->at("episodes")[0]["units"][1]["asset_bindings"][1];
    EXPECT_EQ(stored["preparation_status"], "BOUND");
    EXPECT_EQ(progress_label(*page)->text(), "参考图已保存到本项目，并自动绑定到所有复用位置。");
    shot_table(*page)->selectRow(1);
    EXPECT_EQ(asset_item(*page, row_of(*page, "林晚", "五官身份母版"), 5).text(), "已上传并绑定");
}

TEST_F(AssetPanelTest, ABindWaitingForARunIsKeptWhenThePageShutsDownAfterIt) {
    set_key();
    auto page = page_on_rich_unit();
    choose_mode(*page, 1);
    FakeRun run;
    run.block = true;
    run.episode = engine->get_episode(ctx, 1);
    engine->runs.push_back(run);
    page->generate_episode();
    ASSERT_TRUE(spin_until([&] { return engine->waiting(); }));
    asset_edits(*page)->bind_reference_file(QString::fromStdString(image("late.png").string()));
    engine->release();
    page->shutdown(20000);
    EXPECT_EQ(workspace()->at("episodes")[0]["units"][1]["asset_bindings"][1]["preparation_status"], "BOUND");
    EXPECT_TRUE(prompts->messages.empty());
}

TEST_F(AssetPanelTest, SkippingMovesToTheNextPendingRowUntilNoneIsLeft) {
    // Twelve shots so that the shot list scrolls; the rich unit is the last.
    Json units = Json::array();
    for (int i = 1; i <= 11; ++i) {
        units.push_back(make_unit(i));
    }
    units.push_back(rich_unit(12));
    store_workspace(Json::array({make_episode(1, units)}));
    auto page = make_page();
    page->show();
    shot_table(*page)->selectRow(11);

    // Each of these states is used in other units too: each skip is agreed to.
    prompts->answers = {true, true, true};
    // The room's state: the next pending row below it is the room's master view.
    select_asset(*page, "林晚的房间", "夜晚");
    asset_edits(*page)->skip_asset_reference();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(engine->calls.back(), "skip:1:12:LOC_ROOM:夜晚");
    EXPECT_EQ(progress_label(*page)->text(), "已跳过当前资产，已为你定位到下一个需要准备的参考图。");
    EXPECT_EQ(asset_table(*page)->currentIndex().row(), row_of(*page, "林晚的房间", "空间母版·正面"));
    EXPECT_EQ(dossier_changes, 1);
    EXPECT_EQ(shot_table(*page)->currentIndex().row(), 11);

    // The last prop: nothing waits below it, so the panel goes back up to the first row that still does
    // (the character's master), and does not call the unit done.
    select_asset(*page, "旧钥匙", "基础母版");
    asset_table(*page)->selectRow(7);
    asset_edits(*page)->skip_asset_reference();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(progress_label(*page)->text(), "已跳过当前资产，已为你定位到下一个需要准备的参考图。");
    EXPECT_EQ(asset_table(*page)->currentIndex().row(), row_of(*page, "林晚", "五官身份母版"));
    EXPECT_EQ(asset_item(*page, 6, 5).text(), "已跳过（本镜不生成）");

    engine->failures["skip"] = "没有找到需要跳过的当前资产。";
    asset_edits(*page)->skip_asset_reference();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(message_texts().back(), "暂时无法跳过|没有找到需要跳过的当前资产。");
}

TEST_F(AssetPanelTest, SkippingTheLastWaitingPictureCallsTheUnitDoneAndKeepsBothLists) {
    Json units = Json::array();
    for (int i = 1; i <= 11; ++i) {
        units.push_back(make_unit(i));
    }
    // Every picture of the rich unit is ready but the prop's.
    Json rich = rich_unit(12);
    for (Json& binding : rich["asset_bindings"]) {
        if (binding["asset_type"] != "PROP" && binding["preparation_status"] != "NOT_REQUIRED") {
            binding["preparation_status"] = "BOUND";
        }
    }
    units.push_back(rich);
    store_workspace(Json::array({make_episode(1, units)}));
    auto page = make_page();
    page->show();
    // Both lists shorter than their rows, as the user may have dragged them.
    storyboard_splitter(*page)->setSizes({120, 400});
    asset_splitter(*page)->setSizes({120, 400});
    shot_table(*page)->selectRow(11);
    select_asset(*page, "旧钥匙", "基础母版");
    asset_table(*page)->selectRow(7);
    const int shot_scroll = shot_table(*page)->verticalScrollBar()->value();
    asset_table(*page)->verticalScrollBar()->setValue(asset_table(*page)->verticalScrollBar()->maximum());
    const int asset_scroll = asset_table(*page)->verticalScrollBar()->value();
    EXPECT_GT(shot_scroll, 0);
    EXPECT_GT(asset_scroll, 0);
    prompts->answers = {true};
    asset_edits(*page)->skip_asset_reference();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(progress_label(*page)->text(), "当前分镜单元的资产已经处理完成。");
    EXPECT_EQ(asset_table(*page)->currentIndex().row(), 6); // the first row of the key
    EXPECT_EQ(asset_item(*page, 6, 5).text(), "已跳过（本镜不生成）");
    EXPECT_EQ(shot_table(*page)->verticalScrollBar()->value(), shot_scroll);
    EXPECT_EQ(asset_table(*page)->verticalScrollBar()->value(), asset_scroll);
}

TEST_F(AssetPanelTest, ConfirmationsOfTheTargetedRuns) {
    set_key();
    auto page = page_on_rich_unit();
    choose_mode(*page, 1);
    shot_table(*page)->selectRow(1);
    select_asset(*page, "林晚的房间", "夜晚");

    // "No" ends each request. Each question replaces work of the user's: No is its default.
    prompts->answers = {false, false, false};
    regenerate_unit_button(*page)->click();
    regenerate_assets_button(*page)->click();
    ASSERT_TRUE(edits_over(*page)); // where the asset is used is read first
    rebuild_dossier_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(prompts->default_no_questions, prompts->questions);
    EXPECT_EQ(
        prompts->questions,
        (std::vector<QString>{
            "重新生成本单元分镜词|将只重新生成当前10秒分镜单元，并同步刷新它对应的人物、场景和道具关系。\n"
            "这是完整重新生成，不是局部优化。是否继续？",
            "重新生成人物/场景/"
            "道具|将重新分析当前10秒单元需要的人物、场景和道具，并强制替换对应旧提示词、状态和参考"
            "图。\n是否继续？",
            "重新建立视觉档案|"
            "系统将重新读取第5步定稿剧本，建立全剧人物、场景和道具视觉档案。本次会强制丢弃旧的资产提"
            "示词、状态和参考图，不会沿用旧数据。\n将被替换：1集分镜（共3个分镜单元）。第1集的分镜会随新档案"
            "重新生成，其他集已绑定的参考图不受影响。\n是否继续？"}));
    EXPECT_EQ(engine->generate_calls.load(), 0);

    // Each run saves the episode as it was, so that the page keeps its units.
    for (int i = 0; i < 2; ++i) {
        FakeRun keep;
        keep.episode = engine->get_episode(ctx, 1);
        engine->runs.push_back(keep);
    }
    prompts->answers = {true};
    regenerate_unit_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    ASSERT_EQ(engine->generate_requests.size(), 1u);
    EXPECT_EQ(engine->generate_requests[0].second.force_unit_index, 2);

    shot_table(*page)->selectRow(1);
    select_asset(*page, "林晚的房间", "夜晚");
    prompts->answers = {true};
    regenerate_assets_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    EXPECT_EQ(engine->asset_requests.back(), "1|2|LOC_ROOM|夜晚|deepseek");

    prompts->answers = {true};
    rebuild_dossier_button(*page)->click();
    ASSERT_TRUE(run_over(*page));
    ASSERT_EQ(engine->generate_requests.size(), 2u);
    EXPECT_TRUE(engine->generate_requests[1].second.force_rebuild_visual_dossier);
}

TEST_F(AssetPanelTest, OptimisationAsksAboutTheDurationOnlyWhenTheUnitIsShortAndDense) {
    set_key();
    Json dense = rich_unit(2);
    dense["unit_quality_advisories"] = Json::array({Json{{"code", "NARRATIVE_DENSITY"}}});
    dense["narrative_density_advisories"] = Json::array({Json{{"code", "NARRATIVE_DENSITY"}}});
    Json short_dense = dense;
    short_dense["unit_index"] = 3;
    short_dense["rule_duration_seconds"] = 15;
    Json calm = make_unit(1);
    store_workspace(Json::array({make_episode(1, Json::array({calm, dense, short_dense}))}));
    auto page = make_page();
    choose_mode(*page, 1);

    // No advisories: nothing is asked.
    shot_table(*page)->selectRow(0);
    unit_actions(*page)->optimize_current_unit();
    EXPECT_TRUE(prompts->questions.empty());

    // d = r = 10: only the second question.
    shot_table(*page)->selectRow(1);
    prompts->answers = {false};
    unit_actions(*page)->optimize_current_unit();
    ASSERT_EQ(prompts->questions.size(), 1u);
    EXPECT_TRUE(prompts->questions[0].startsWith(
        "AI智能优化本单元|系统已检出1项可优化问题：\n\n检测到以下可优化问题：\n1. "));
    EXPECT_TRUE(prompts->questions[0].endsWith(
        "\n\n将定向修正当前10秒单元的镜头、声音和资产关系。\n保留第5步定稿剧本、核心事件和"
        "生成次数不变。\n是否继续？"));

    // d = 10 < r = 15 with density advisories: both questions; "Yes" lengthens the unit.
    prompts->questions.clear();
    shot_table(*page)->selectRow(2);
    prompts->answers = {true, true};
    unit_actions(*page)->optimize_current_unit();
    ASSERT_EQ(prompts->questions.size(), 2u);
    EXPECT_EQ(prompts->questions[0],
              "当前时长可能不足|"
              "系统检测到当前10秒内容较密，可能无法完整演绎。\n是否按所选叙事规则上限调整为15秒？\n\n选择“是”"
              "：增加本单元时长，但不增加生成次数。\n选择“否”：仍在当前时长内压缩优化。");
    EXPECT_TRUE(prompts->questions[1].contains("镜头、声音和资产关系，并调整为15秒。\n"));
    ASSERT_TRUE(run_over(*page));
    ASSERT_EQ(engine->generate_requests.size(), 1u);
    const StoryboardGenerateOptions& options = engine->generate_requests[0].second;
    EXPECT_TRUE(options.optimize_unit);
    EXPECT_EQ(options.force_unit_index, 3);
    EXPECT_EQ(options.optimize_duration_seconds, 15);
}

} // namespace
} // namespace zorvan::test
