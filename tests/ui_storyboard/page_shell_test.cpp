// Step-7 page shell: layout and initial states, episode chooser, header collapse, tool menus, and what
// the page shows when the engine cannot read the episodes.
#include "storyboard_page_fixture.h"

#include "ui/shell/step_pages.h"
#include "ui/storyboard/reference_drop_zone.h"

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>

namespace zorvan::test {
namespace {

using Page = StoryboardWorkspacePage;

class PageShellTest : public StoryboardPageTest {};

TEST_F(PageShellTest, ThreeUnstartedEpisodesShowTheirItemsBothEmptyStatesAndTheAmberGuide) {
    write_scripts(3);
    auto page = make_page();
    QComboBox* combo = episode_combo(*page);
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), "第1集｜旧钥匙｜待生成");
    EXPECT_EQ(combo->itemText(1), "第2集｜老街｜待生成");
    EXPECT_EQ(combo->itemText(2), "第3集｜阁楼｜待生成");
    EXPECT_EQ(combo->currentIndex(), 0);
    // The item data carries the episode number, not the row: row 2 holds episode 3. Reloading with
    // a preselected episode relies on this.
    EXPECT_EQ(combo->itemData(2).toInt(), 3);
    // Three items are added but only the selected episode is read, so the count is 1, not 3.
    EXPECT_EQ(engine->get_episode_calls.load(), 1);

    // isHidden() asks whether the widget itself was hidden. isVisible() would be false for all of
    // these, because the page has not been shown.
    EXPECT_FALSE(storyboard_empty_state(*page)->isHidden());
    EXPECT_EQ(storyboard_empty_state(*page)->text(),
              "尚未生成分镜\n\n① 选择上方分镜模式\u3000② 点击开始制作本集\n"
              "生成后，这里会显示镜头列表和可直接使用的完整分镜词。");
    EXPECT_FALSE(asset_empty_state(*page)->isHidden());
    EXPECT_EQ(asset_empty_state(*page)->text(), "专属资产会在这里出现\n\n分镜生成后，先在左侧选择一个镜头；"
                                                "这里才会显示该镜头需要的人物、场景和道具。");
    EXPECT_TRUE(storyboard_splitter(*page)->isHidden());
    EXPECT_TRUE(storyboard_action_area(*page)->isHidden());
    EXPECT_TRUE(asset_splitter(*page)->isHidden());
    EXPECT_TRUE(asset_folder_combo(*page)->isHidden());
    EXPECT_TRUE(asset_action_area(*page)->isHidden());
    EXPECT_EQ(shot_table(*page)->model()->rowCount(), 0);

    EXPECT_FALSE(start_guide(*page)->isHidden());
    EXPECT_EQ(start_guide(*page)->text(),
              "开始前只需完成一项：请先选择“分镜模式（必选）”，然后点击蓝色按钮制作本集。");
    EXPECT_TRUE(start_guide(*page)->styleSheet().contains("#fff8e8"));
    EXPECT_EQ(status_card(*page)->text(),
              "准备就绪｜首次制作会先理解全剧并建立视觉世界档案，后续分集直接复用。");
    EXPECT_EQ(progress_bar(*page)->value(), 0);
    EXPECT_FALSE(page->header_panel_collapsed()); // no units: the first fill leaves the header alone
    // The first fill is used up even by an episode without units, so a later switch to one with
    // units leaves the header open.
    EXPECT_TRUE(page->initial_workspace_layout_applied());
}

TEST_F(PageShellTest, LayoutTextsTooltipsAndInitialStates) {
    write_scripts(1);
    auto page = make_page();
    EXPECT_EQ(title_label(*page)->text(), "第7步｜分镜与专属资产");
    EXPECT_EQ(collapse_button(*page)->text(), "▲ 收起上方信息");
    page->show(); // polished with its sheet
    // Read only after show(): until then a child widget has Qt's default size, not the one its
    // style sheet and layout give it.
    EXPECT_EQ(collapse_button(*page)->height(), 28);
    EXPECT_EQ(setup_card(*page)->objectName(), "storyboardSetupCard");
    EXPECT_EQ(start_guide(*page)->objectName(), "storyboardStartGuide");
    EXPECT_EQ(progress_bar(*page)->format(), "本集制作进度：%p%");
    EXPECT_EQ(progress_label(*page)->text(), "准备就绪");
    EXPECT_EQ(check_line(*page)->text(),
              "系统将依次完成：整集剧情覆盖计划 → 分镜生成 → 人场道判断 → 连续性检查");
    EXPECT_EQ(storyboard_group(*page)->title(), "左侧｜当前分集的分镜词");
    EXPECT_EQ(asset_panel(*page)->title(), "右侧｜当前镜头对应的专属资产");
    EXPECT_TRUE(style_wrap(*page)->isHidden());
    EXPECT_TRUE(video_prompt(*page)->isReadOnly());
    EXPECT_EQ(workspace_splitter(*page)->count(), 2);

    struct Expected {
        QPushButton* button;
        const char* text;
        const char* tooltip; // nullptr: none
        bool enabled;
    };
    // Each row is one button with its expected state on a page with one script and no generated
    // units; actions that need a shot, an asset or a result start disabled.
    const std::vector<Expected> buttons{
        {generate_button(*page), "AI智能引擎｜开始制作本集",
         "选择分镜模式后，开始生成当前分集的分镜与专属资产", true},
        {style_options_button(*page), "画面风格（可选）", "展开或收起画面风格与运镜风格设置", true},
        {rebuild_dossier_button(*page), "重新建立视觉档案",
         "重新读取本剧已确认内容，建立新的全剧人物、场景和道具视觉档案", true},
        {approve_button(*page), "确认本集并进入下一集", "确认当前分镜与资产准备结果，继续制作下一集", false},
        {image_plugin_button(*page), "请先选择右侧资产",
         "选择右侧人物、场景或道具后，使用其完整提示词生成并绑定参考图", false},
        {copy_video_button(*page), "复制当前镜头的完整分镜词", nullptr, false},
        {save_prompt_button(*page), "保存所修改",
         "保存当前分镜词的手动修改，后续复制、导出和推送画布都会使用修改版", false},
        {restore_prompt_button(*page), "恢复原版", "恢复最近一次 AI 生成的分镜词，不会重新调用 API", false},
        {regenerate_unit_button(*page), "重新生成本单元分镜词", nullptr, false},
        {export_unit_button(*page), "导出所选分镜单元", "导出当前分镜提示词和对应资产图", false},
        {theme_song_button(*page), "制作专属主题曲/BGM", "打开天谱乐网页，制作本剧专属主题曲或 BGM", true},
        // Created enabled, then the first fill applies the canvas rules: no rows, no ticks.
        {canvas_select_all_button(*page), "全选本集", "勾选本集全部分镜单元用于批量推送", false},
        {canvas_clear_selection_button(*page), "清空勾选", nullptr, false},
        {pull_canvas_button(*page), "从画布拉回结果", "把这张画布上新生成的图或视频保存到本项目。", false},
        {canvas_settings_button(*page), "画布地址", "设置vuda的本机地址，默认 127.0.0.1:3000", true},
        {copy_asset_button(*page), "复制当前资产的生图提示词", nullptr, false},
        {skip_asset_button(*page), "跳过本次上传", nullptr, false},
        {face_sculpt_button(*page), "捏脸",
         "仅人物五官母版可用。以母版图和五官描述为底，拉条后写回母版提示词。", false},
        {export_episode_button(*page), "导出本集", "导出本集全部分镜、提示词和资产图", false},
    };
    for (const auto& expected : buttons) {
        // The checks below share the same lines for every row, so the trace puts the button's text
        // into a failure message.
        SCOPED_TRACE(expected.text);
        EXPECT_EQ(expected.button->text(), QString::fromUtf8(expected.text));
        EXPECT_EQ(expected.button->toolTip(),
                  expected.tooltip ? QString::fromUtf8(expected.tooltip) : QString());
        // Hiding a widget does not disable it, so this also holds for buttons that sit in the
        // hidden tool panels.
        EXPECT_EQ(expected.button->isEnabled(), expected.enabled);
    }
    // The drop zone keeps its text on an inner label, so it is checked apart from the table of
    // push buttons.
    EXPECT_FALSE(upload_asset_button(*page)->isEnabled());
    EXPECT_EQ(upload_asset_button(*page)->label()->text(), "上传并绑定参考图\n可以拖拽图片到这里");

    QTableView* shots = shot_table(*page);
    ASSERT_EQ(shots->model()->columnCount(), 4);
    EXPECT_EQ(shots->model()->headerData(1, Qt::Horizontal).toString(), "核心事件");
    EXPECT_EQ(shots->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(asset_table(*page)->model()->columnCount(), 6);
    EXPECT_EQ(asset_table(*page)->model()->headerData(3, Qt::Horizontal).toString(), "资产用途");

    EXPECT_EQ(prompt_view_combo(*page)->itemData(0).toString(), "compiled");
    EXPECT_EQ(prompt_view_combo(*page)->itemData(1).toString(), "blocks");
    // The width comes from the layout done by show() and can vary with the machine's fonts, so
    // only its bounds are checked.
    const int width = prompt_view_combo(*page)->width();
    EXPECT_GE(width, 108);
    EXPECT_LE(width, 176);
}

TEST_F(PageShellTest, PreselectedIndexThatIsGoneGivesTheFirstItemShownOnce) {
    write_scripts(3);
    auto page = make_page();
    // Starting from row 2 makes the fall back to row 0 a real change. The baseline is read only
    // after the switch has finished, so that its own load is not counted below.
    episode_combo(*page)->setCurrentIndex(2);
    ASSERT_TRUE(switched(*page));
    const int before = engine->get_episode_calls.load();
    // The argument is an episode number. No item carries 9, so the page falls back to the first
    // item and still loads it just once, although the refill also changes the combo.
    page->_load_episode_choices(9);
    EXPECT_EQ(episode_combo(*page)->currentIndex(), 0);
    EXPECT_EQ(engine->get_episode_calls.load(), before + 1);

    // Episode 2 exists, and its item sits in row 1, hence the index expected here.
    page->_load_episode_choices(2);
    EXPECT_EQ(episode_combo(*page)->currentIndex(), 1);
    EXPECT_EQ(engine->get_episode_calls.load(), before + 2);
}

TEST_F(PageShellTest, CollapseTogglesTwiceWithOppositeSignals) {
    write_scripts(1);
    auto page = make_page();
    std::vector<bool> emitted;
    // The connection is direct, so each click() has already recorded its signal when it returns,
    // and the vector keeps them in order.
    QObject::connect(page.get(), &StoryboardPageBase::header_collapse_changed,
                     [&](bool collapsed) { emitted.push_back(collapsed); });
    collapse_button(*page)->click();
    EXPECT_TRUE(title_label(*page)->isHidden());
    EXPECT_TRUE(intro_label(*page)->isHidden());
    EXPECT_EQ(collapse_button(*page)->text(), "▼ 展开上方信息");
    EXPECT_EQ(collapse_button(*page)->toolTip(), "展开第7步标题和说明");
    collapse_button(*page)->click();
    EXPECT_FALSE(title_label(*page)->isHidden());
    EXPECT_EQ(collapse_button(*page)->text(), "▲ 收起上方信息");
    EXPECT_EQ(collapse_button(*page)->toolTip(), "收起标题和说明，扩大分镜与资产操作区");
    EXPECT_EQ(emitted, (std::vector<bool>{true, false}));
}

TEST_F(PageShellTest, FirstFillWithUnitsCollapsesWithoutSignalAndLaterFillsNever) {
    write_scripts(2);
    write_workspace(Json::array({make_episode(2, Json::array({make_unit(1)}))}));
    auto page = make_page(); // episode 1 has no units: the first fill is the one that counts
    EXPECT_FALSE(page->header_panel_collapsed());
    episode_combo(*page)->setCurrentIndex(1);
    ASSERT_TRUE(switched(*page));
    // The units arrive with this switch, but the first fill already went to episode 1, so the
    // header stays as the user last saw it.
    EXPECT_FALSE(page->header_panel_collapsed());

    // A new page opens on episode 2, shown last, whose units collapse it; the window hears of the
    // collapse only through its own call.
    auto opened = make_page();
    EXPECT_TRUE(opened->header_panel_collapsed());
    EXPECT_EQ(collapse_button(*opened)->text(), "▼ 展开上方信息");
    EXPECT_EQ(collapse_button(*opened)->toolTip(), "展开第7步标题和说明");
}

TEST_F(PageShellTest, ToolMenusMirrorTheHiddenButtons) {
    write_scripts(1);
    auto page = make_page();
    EXPECT_TRUE(storyboard_tools_panel(*page)->isHidden());
    EXPECT_TRUE(asset_tools_panel(*page)->isHidden());
    QMenu* menu = storyboard_more_button(*page)->menu();
    ASSERT_NE(menu, nullptr);
    // The list is taken once and used again after each aboutToShow, so the menu must update its
    // actions in place. If it rebuilt them, these pointers would no longer be valid.
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 9);
    EXPECT_EQ(actions[0]->text(), "重新生成本单元分镜词");
    EXPECT_EQ(actions[8]->text(), "画布地址");
    EXPECT_EQ(asset_more_button(*page)->menu()->actions().size(), 4);
    EXPECT_EQ(asset_more_button(*page)->menu()->actions()[3]->text(), "导出本集");

    int clicks = 0;
    // The counter hangs on the hidden button, not on the action, so it proves that triggering the
    // menu entry reaches the button.
    QObject::connect(push_canvas_button(*page), &QPushButton::clicked, [&] { ++clicks; });
    push_canvas_button(*page)->setText("推送所选 1 个单元");
    // Sending the signal by hand makes the actions take over the buttons' text and enabled state
    // without opening a popup.
    emit menu->aboutToShow();
    EXPECT_EQ(actions[4]->text(), "推送所选 1 个单元");
    EXPECT_FALSE(actions[4]->isEnabled());
    actions[4]->trigger(); // a disabled button does nothing
    EXPECT_EQ(clicks, 0);
    push_canvas_button(*page)->setEnabled(true);
    // The button's new state is carried over by the next aboutToShow, after which one trigger must
    // give exactly one click.
    emit menu->aboutToShow();
    EXPECT_TRUE(actions[4]->isEnabled());
    actions[4]->trigger();
    EXPECT_EQ(clicks, 1);
}

TEST_F(PageShellTest, UnreadableEpisodesShowTheEngineMessageInAmber) {
    write_scripts(2);
    // Failures are keyed by the engine method, and the value is the message the card must show
    // unchanged. It is set before make_page because building the page already lists the episodes.
    engine->failures["list_episodes"] = "请先在第5步确认整部剧本。";
    auto page = make_page();
    EXPECT_EQ(episode_combo(*page)->count(), 0);
    EXPECT_FALSE(page->current_episode().has_value());
    EXPECT_EQ(status_card(*page)->text(), "请先在第5步确认整部剧本。");
    EXPECT_TRUE(status_card(*page)->styleSheet().contains("#fff8e8"));
    // The message belongs on the status card alone; no message prompt may appear as well.
    EXPECT_TRUE(prompts->messages.empty());

    engine->failures.clear();
    // With the first failure cleared, listing works and only reading the episode fails. The combo
    // therefore fills with 2 items while the page still has no current episode.
    engine->failures["get_episode"] = "定稿剧本内容不完整，请返回第5步检查。";
    page->_load_episode_choices();
    EXPECT_EQ(episode_combo(*page)->count(), 2);
    EXPECT_FALSE(page->current_episode().has_value());
    EXPECT_EQ(status_card(*page)->text(), "定稿剧本内容不完整，请返回第5步检查。");

    engine->failures.clear();
    // A plain reload is enough to recover: the ready text replaces the error without building a
    // new page.
    page->_load_episode_choices();
    EXPECT_EQ(status_card(*page)->text(),
              "准备就绪｜首次制作会先理解全剧并建立视觉世界档案，后续分集直接复用。");
}

TEST_F(PageShellTest, TheStepSevenBuilderBuildsThePageWithTheWindowsCallbacks) {
    int changes = 0;
    StepPageCallbacks callbacks;
    callbacks.on_dossier_changed = [&] { ++changes; };
    // The unique_ptr owns the page; built below is only a typed view of the same object.
    std::unique_ptr<StoryboardPageBase> page(build_storyboard_workspace_page(ctx, callbacks));
    // qobject_cast gives null for any other page class, so the assertion stops the test before
    // built is dereferenced.
    auto* built = qobject_cast<StoryboardWorkspacePage*>(page.get());
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(loaded(*built));
}

} // namespace
} // namespace zorvan::test
