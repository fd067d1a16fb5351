// What the step-7 page reads and redraws: the opening read on a worker, an edit that updates only what
// it changed, the approval of the chooser's last row, the shot tools after a stored prompt edit, and the
// asset table's width.
#include "ui/storyboard/storyboard_page_support.h"
#include "storyboard_page_fixture.h"

#include "asset_unit_fixture.h"
#include "core/files.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QScrollBar>
#include <QTextDocument>

#include <set>

namespace zorvan::test {
namespace {

// Counts the refills of a table (every refill first removes the rows it had).
struct RefillCounter {
    int refills = 0;
    QObject alive; // its connection ends with it (the page outlives it)
    explicit RefillCounter(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &alive, [this] { ++refills; });
    }
};

// The cells of a table whose data changed (each change repaints its cell).
struct ChangedCells {
    std::set<std::pair<int, int>> cells;
    QObject alive; // its connection ends with it (the page outlives it)
    explicit ChangedCells(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::dataChanged, &alive,
                         [this](const QModelIndex& from, const QModelIndex& to) {
                             for (int row = from.row(); row <= to.row(); ++row) {
                                 for (int column = from.column(); column <= to.column(); ++column) {
                                     cells.insert({row, column});
                                 }
                             }
                         });
    }
};

// Counts the changes of a table's rows other than of their cells (rows put in, a reset, a new order):
// while there are none, the rows the user sees are the ones they were.
struct ReshapeCounter {
    int reshapes = 0;
    QObject alive; // its connections end with it (the page outlives it)
    explicit ReshapeCounter(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &alive, [this] { ++reshapes; });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &alive, [this] { ++reshapes; });
        QObject::connect(model, &QAbstractItemModel::modelReset, &alive, [this] { ++reshapes; });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, &alive, [this] { ++reshapes; });
    }
};

class PageRefreshTest : public StoryboardPageTest {
protected:
    // Three episodes of two units; the second unit's key still needs its picture.
    void write_three_episodes(const std::string& status = "AWAITING_ASSETS") {
        write_scripts(3);
        Json episodes = Json::array();
        for (int e = 1; e <= 3; ++e) {
            episodes.push_back(
                make_episode(e,
                             Json::array({export_unit(1, "assets/p.png", "assets/r.png", "assets/k.png"),
                                          export_unit(2, "assets/p.png", "assets/r.png", "")}),
                             status, -1, -1, 5, 6));
        }
        write_workspace(std::move(episodes));
    }
    std::filesystem::path picture() {
        const std::filesystem::path path = dir / "pictures" / "key.png";
        std::filesystem::create_directories(path.parent_path());
        return test::write_picture(path);
    }
    // A picture bound to the key of a unit through the page, waiting until the page has shown the result.
    void bind_key(StoryboardWorkspacePage& page, int episode_index, int unit_index) {
        AssetBindTarget target;
        target.episode_index = episode_index;
        target.unit_index = unit_index;
        target.asset_id = "PROP_KEY";
        target.state_name = "基础状态";
        asset_edits(page)->bind_reference_file(QString::fromStdString(picture().string()), target);
        ASSERT_TRUE(edits_over(page));
    }
};

TEST_F(PageRefreshTest, OpeningReturnsBeforeTheReadEndsAndShowsTheEpisodeWhenItDoes) {
    write_three_episodes();
    engine->hold_reads = true;
    auto shared = engine;
    StoryboardWorkspacePage page(ctx, nullptr, nullptr, [shared] { return shared; });
    // The constructor has returned while the read waits in the engine.
    ASSERT_TRUE(spin_until([&] { return engine->read_waiting(); }));
    EXPECT_TRUE(page.loading());
    EXPECT_EQ(episode_combo(page)->count(), 0);
    EXPECT_EQ(status_card(page)->text(), "正在读取本剧分镜工作区……");
    EXPECT_FALSE(generate_button(page)->isEnabled());
    EXPECT_FALSE(episode_combo(page)->isEnabled());
    EXPECT_EQ(progress_bar(page)->maximum(), 0); // the busy bar
    // Nothing to select or press meanwhile: only the empty states show.
    EXPECT_FALSE(storyboard_splitter(page)->isVisibleTo(&page));
    EXPECT_FALSE(asset_splitter(page)->isVisibleTo(&page));
    EXPECT_TRUE(storyboard_empty_state(page)->isVisibleTo(&page));

    engine->release_reads();
    ASSERT_TRUE(loaded(page));
    EXPECT_EQ(episode_combo(page)->count(), 3);
    EXPECT_EQ(episode_combo(page)->currentData().toInt(), 1);
    EXPECT_EQ(shot_table(page)->model()->rowCount(), 2);
    EXPECT_TRUE(generate_button(page)->isEnabled());
    EXPECT_EQ(progress_bar(page)->maximum(), 100);
    EXPECT_TRUE(status_card(page)->text().startsWith("本剧视觉档案已建立"));
}

TEST_F(PageRefreshTest, ABindChangesOnlyTheShotRowsItChangedAndLeavesTheOtherChooserRowsAlone) {
    write_three_episodes();
    auto page = make_page();
    episode_combo(*page)->setCurrentIndex(1);
    ASSERT_TRUE(switched(*page));
    ASSERT_EQ(page->current_episode()->value("episode_index", 0), 2);

    RefillCounter shots(shot_table(*page)->model());
    RefillCounter assets(asset_table(*page)->model());
    RefillCounter chooser(episode_combo(*page)->model());
    // The shot rows stay: only the cells whose text or unit changed are set (each repaints). Both units
    // hold the bound key; their texts read the same.
    ChangedCells shot_cells(shot_table(*page)->model());
    std::set<int> changed_rows;
    QObject::connect(episode_combo(*page)->model(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         for (int row = from.row(); row <= to.row(); ++row) {
                             changed_rows.insert(row);
                         }
                     });
    ASSERT_NO_FATAL_FAILURE(bind_key(*page, 2, 2));

    EXPECT_EQ(engine->calls.back(), "bind:2:2:PROP_KEY:基础状态");
    EXPECT_EQ(shots.refills, 0);
    EXPECT_EQ(shot_cells.cells, (std::set<std::pair<int, int>>{{0, 0}, {1, 0}}));
    EXPECT_EQ(shot_item(*page, 1, 0).unit()["asset_bindings"][0]["reference_image_path"],
              "assets/reference/PROP_KEY_1.png");
    EXPECT_EQ(assets.refills, 1);
    EXPECT_EQ(chooser.refills, 0);
    EXPECT_TRUE(changed_rows.empty() || changed_rows == std::set<int>{1});
    // The bound key of the second shot stays selected.
    ASSERT_TRUE(shot_router(*page)->current_unit() && asset_panel(*page)->current_asset());
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
    EXPECT_EQ(asset_panel(*page)->current_asset()->value("asset_id", ""), "PROP_KEY");
    EXPECT_EQ(asset_panel(*page)->current_asset()->value("preparation_status", ""), "BOUND");
    EXPECT_EQ(progress_label(*page)->text(), "参考图已保存到本项目，并自动绑定到所有复用位置。");
    EXPECT_EQ(dossier_changes, 1);
}

// A bind of a binding of the shot shown keeps the asset list's rows, their selection and the folder
// choices: only the cells that read differently are set (each repaints), and the binding's text and the
// shot's prompt are set anew only where they changed. Another shot's bindings replace the rows.
TEST_F(PageRefreshTest, ABindOfTheShownShotKeepsTheAssetRowsAndSetsOnlyWhatChanged) {
    write_three_episodes();
    auto page = make_page();
    shot_table(*page)->selectRow(1);
    ASSERT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 2);
    QTableView* table = asset_table(*page);
    int key_row = -1;
    for (int row = 0; row < asset_rows(*page); ++row) {
        if (asset_item(*page, row, 2).text() == "旧钥匙") {
            key_row = row;
        }
    }
    ASSERT_GE(key_row, 0);
    table->selectRow(key_row);
    ASSERT_EQ(asset_panel(*page)->current_asset()->value("asset_id", ""), "PROP_KEY");
    const QString status_before = asset_item(*page, key_row, 5).text();
    const QString text_before = asset_prompt(*page)->toPlainText();

    RefillCounter assets(table->model());
    ReshapeCounter reshapes(table->model());
    RefillCounter folders(asset_folder_combo(*page)->model());
    ChangedCells asset_cells(table->model());
    int prompt_sets = 0;
    QObject::connect(asset_prompt(*page)->document(), &QTextDocument::contentsChanged,
                     [&] { ++prompt_sets; });
    // The shot's own prompt reads the same after the bind: its editor is not set at all.
    const QString shot_prompt = video_prompt(*page)->toPlainText();
    ASSERT_FALSE(shot_prompt.isEmpty());
    int shot_prompt_sets = 0;
    QObject::connect(video_prompt(*page)->document(), &QTextDocument::contentsChanged,
                     [&] { ++shot_prompt_sets; });
    ASSERT_NO_FATAL_FAILURE(bind_key(*page, 1, 2));

    EXPECT_EQ(engine->calls.back(), "bind:1:2:PROP_KEY:基础状态");
    EXPECT_EQ(assets.refills, 0);
    EXPECT_EQ(folders.refills, 0);
    EXPECT_EQ(reshapes.reshapes, 0);
    // The key's state reads differently (its text and its tip); nothing else was set.
    EXPECT_NE(asset_item(*page, key_row, 5).text(), status_before);
    EXPECT_EQ(asset_item(*page, key_row, 5).toolTip(), asset_item(*page, key_row, 5).text());
    EXPECT_EQ(asset_cells.cells, (std::set<std::pair<int, int>>{{key_row, 5}}));
    EXPECT_EQ(table->currentIndex().row(), key_row);
    ASSERT_TRUE(asset_panel(*page)->current_asset());
    EXPECT_EQ(asset_panel(*page)->current_asset()->value("preparation_status", ""), "BOUND");
    EXPECT_NE(asset_prompt(*page)->toPlainText(), text_before);
    EXPECT_EQ(prompt_sets, 1);
    EXPECT_TRUE(asset_prompt(*page)->toPlainText().contains("【已绑定参考图】"));
    EXPECT_EQ(video_prompt(*page)->toPlainText(), shot_prompt);
    EXPECT_EQ(shot_prompt_sets, 0);

    // Another shot: its bindings replace the rows.
    shot_table(*page)->selectRow(0);
    EXPECT_EQ(assets.refills, 1);
    EXPECT_EQ(shot_router(*page)->current_unit()->value("unit_index", 0), 1);
}

TEST_F(PageRefreshTest, ASwitchIsReadOffTheWindowThreadAndOnlyTheLastChoiceIsShown) {
    write_three_episodes();
    auto page = make_page();
    ASSERT_EQ(page->current_episode()->value("episode_index", 0), 1);
    RefillCounter shots(shot_table(*page)->model());
    const int reads = engine->get_episode_calls.load();
    engine->hold_episode_reads = true;
    episode_combo(*page)->setCurrentIndex(1);
    episode_combo(*page)->setCurrentIndex(2);
    // Both reads wait in the engine: the chooser has the new choice, the page still shows episode 1.
    EXPECT_TRUE(page->episode_switching());
    EXPECT_EQ(episode_combo(*page)->currentData().toInt(), 3);
    EXPECT_EQ(page->current_episode()->value("episode_index", 0), 1);
    EXPECT_EQ(shots.refills, 0);

    engine->release_episode_reads();
    ASSERT_TRUE(spin_until([&] { return !page->episode_switching() && engine->get_episode_calls == reads + 2; }));
    EXPECT_EQ(page->current_episode()->value("episode_index", 0), 3);
    EXPECT_EQ(episode_combo(*page)->currentData().toInt(), 3);
    EXPECT_EQ(shot_table(*page)->model()->rowCount(), 2);
    EXPECT_EQ(shots.refills, 1); // the read of episode 2 ended too late to be shown
    EXPECT_EQ(engine->episode_reads_on_gui.load(), 0);
}

TEST_F(PageRefreshTest, ApprovingTheLastRowWhileOthersWaitSaysSoAndOpensTheFirstToConfirm) {
    write_scripts(3);
    Json episodes = Json::array();
    for (int e = 1; e <= 3; ++e) {
        episodes.push_back(make_episode(e, Json::array({make_unit(1)}), "READY_FOR_REVIEW", 1, 1, 2, 2));
    }
    write_workspace(std::move(episodes));
    auto page = make_page();
    episode_combo(*page)->setCurrentIndex(2);
    ASSERT_TRUE(switched(*page));
    approve_button(*page)->click();
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(episode_combo(*page)->itemText(2), "第3集｜阁楼｜已确认");
    EXPECT_EQ(progress_label(*page)->text(), "第3集已确认；还有2集待确认，已为你打开第1集。");
    EXPECT_EQ(episode_combo(*page)->currentIndex(), 0);
    EXPECT_EQ(page->current_episode()->value("episode_index", 0), 1);
}

TEST_F(PageRefreshTest, AfterAStoredPromptEditTheShotToolsWorkWithoutSelectingAgain) {
    write_three_episodes();
    auto page = make_page();
    shot_table(*page)->selectRow(1);
    video_prompt(*page)->setPlainText("林晚把旧钥匙放进口袋。");
    ASSERT_TRUE(prompt_edits(*page)->save());
    ASSERT_TRUE(edits_over(*page));
    EXPECT_EQ(progress_label(*page)->text(), "当前分镜词修改已保存；复制、导出和推送画布将使用修改版。");
    EXPECT_TRUE(copy_video_button(*page)->isEnabled());
    EXPECT_TRUE(restore_prompt_button(*page)->isEnabled());
    EXPECT_TRUE(export_unit_button(*page)->isEnabled());
    EXPECT_FALSE(video_prompt(*page)->isReadOnly());
    copy_video_button(*page)->click();
    EXPECT_EQ(progress_label(*page)->text(), "已复制完整分镜提示词；生成视频前请按右侧提示补齐参考图。");
}

TEST_F(PageRefreshTest, TheAssetTableFitsItsPanelWithoutAScrollBar) {
    write_scripts(1);
    Json unit = rich_unit(1);
    for (Json& binding : unit["asset_bindings"]) {
        binding["preparation_status"] = "SKIPPED";
    }
    write_workspace(Json::array({make_episode(1, Json::array({unit}))}));
    auto page = make_page();
    // The page's share of a 1360 x 880 window.
    page->resize(1336, 700);
    page->show();
    ASSERT_TRUE(spin_until([&] { return page->isVisible(); }));
    QCoreApplication::processEvents();
    QTableView* table = asset_table(*page);
    ASSERT_GT(asset_rows(*page), 0);
    const QHeaderView* header = table->horizontalHeader();
    EXPECT_LE(header->length(), table->viewport()->width());
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    // What is cut stays readable as the cell's tip.
    EXPECT_EQ(asset_item(*page, 0, 5).toolTip(), asset_item(*page, 0, 5).text());
}

} // namespace
} // namespace zorvan::test
