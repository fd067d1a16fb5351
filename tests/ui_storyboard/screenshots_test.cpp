// Pictures of the step-7 page for a person to look at: runs only when ZORVAN_SCREENSHOT_DIR names a
// folder (ZORVAN_SCREENSHOT_THEME "dark" for the dark theme), best under xvfb-run.
#include "asset_unit_fixture.h"

#include "ui/shell/theme.h"
#include "ui/storyboard/image_generation_dialog.h"

#include <QComboBox>
#include <QCursor>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTableWidget>

#include <cstdlib>

namespace zorvan::test {
namespace {

// Puts the step-7 page into fixed situations and writes each one as a PNG; the checks only make
// sure that the situation was reached and the picture was saved. SetUp fills folder and
// theme_name, which form part of every file name. Each test stores its scripts and workspace
// first, then builds the page, selects what should be seen and grabs it. Four tests do this
// through save(), while the image window test joins two grabs into one picture itself.
class StoryboardScreenshots : public StoryboardPageTest {
protected:
    QString folder;
    QString theme_name;

    void SetUp() override {
        const char* folder_env = std::getenv("ZORVAN_SCREENSHOT_DIR");
        // An empty value counts as unset; with an empty folder the paths built below would start
        // at the file system root.
        if (folder_env == nullptr || *folder_env == '\0') {
            // This returns from SetUp before the base fixture is prepared, and the test body does
            // not run.
            GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
        }
        StoryboardPageTest::SetUp();
        folder = QString::fromLocal8Bit(folder_env);
        const char* theme_env = std::getenv("ZORVAN_SCREENSHOT_THEME");
        // File names use the theme name this call returns, not the raw variable. Only an unset
        // variable gives light.
        theme_name = theme::apply_application_theme(QString::fromLocal8Bit(theme_env ? theme_env : "light"));
    }

    void save(QWidget& page, const QString& name) {
        page.resize(1100, 660);
        page.show();
        QCursor::setPos(0, 0); // no hover look on the splitter handle
        spin_until([] { return true; }, 0);
        // Showing and resizing can post further layout and paint events, so several rounds are
        // run. The number is fixed and nothing waits for the engine, so this also works while a
        // run is held.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
        }
        // For example, "empty" with theme_name "light" becomes storyboard_empty_light.png. The
        // folder must exist already, since saving does not create it and would fail here.
        EXPECT_TRUE(page.grab().save(folder + "/storyboard_" + name + "_" + theme_name + ".png"));
    }

    Json generated_units() {
        Json units = Json::array();
        const char* events[] = {"林晚在书桌前翻看旧相册", "旧钥匙从相册里滑落",       "林晚认出外婆的钥匙",
                                "雨后老街，林晚寻找书店", "推开旧书店的门，风铃作响", "店主说你终于来了"};
        for (int i = 1; i <= 6; ++i) {
            Json unit = make_unit(i, events[i - 1], i % 3 == 0);
            // Only unit 2 gets advisories. It sits in row 1, the row the generated-episode test
            // selects.
            if (i == 2) {
                unit["unit_quality_advisories"] = Json::array(
                    {Json{{"code", "NARRATIVE_DENSITY"}}, Json{{"code", "SCENE_AUDIO_MISMATCH"}}});
            }
            unit["ai_prompt_original"] =
                "【画面风格】写实电影感，暖色台灯光。\n【参考图】图1：CHR_LINWAN——人物（参考图1）\n"
                "图2：LOC_ROOM——场景（参考图2）\n【0-4秒】夜，林晚坐在书桌前翻看旧相册，台灯照亮她的侧脸。\n"
                "【4-10秒】一把旧钥匙从相册里滑落，镜头推近钥匙。\n【声音】翻页声，窗外细雨；无背景音乐";
            unit["copy_prompt"] = unit["ai_prompt_original"];
            units.push_back(unit);
        }
        return units;
    }
};

TEST_F(StoryboardScreenshots, EmptyEpisode) {
    write_scripts(3);
    write_workspace(Json::array(), false);
    auto page = make_page();
    save(*page, "empty");
}

TEST_F(StoryboardScreenshots, GeneratedEpisodeWithAShotSelected) {
    write_scripts(3);
    write_workspace(Json::array({make_episode(1, generated_units(), "AWAITING_ASSETS", 6, 6, 3, 5)}));
    auto page = make_page();
    choose_mode(*page, 1);
    shot_table(*page)->selectRow(1);
    save(*page, "generated");
}

TEST_F(StoryboardScreenshots, RunningGeneration) {
    set_key();
    write_scripts(3);
    Json partial = make_episode(1, Json::array(), "PARTIAL", 0, 6, 0, 0);
    partial["checks"]["script_coverage_complete"] = false;
    partial["checks"]["all_units_valid"] = false;
    write_workspace(Json::array({partial}));
    auto page = make_page();
    choose_mode(*page, 1);
    FakeRun run;
    const Json units = generated_units();
    run.deliver = {units[0], units[1]};
    // The run delivers two of the six units and then holds, which keeps the page in its running
    // state for the picture.
    run.block = true;
    engine->runs.push_back(run);
    page->generate_episode();
    // Both conditions are needed: the engine may already be holding before the page has taken in
    // the two delivered units.
    ASSERT_TRUE(
        spin_until([&] { return engine->waiting() && generation_run(*page)->live_units().size() == 2; }));
    save(*page, "running");
    // Released only after the picture is taken; the run must then finish before the page goes away
    // at the end of the test.
    engine->release();
    ASSERT_TRUE(run_over(*page));
}

TEST_F(StoryboardScreenshots, AssetPanelWithAFaceMasterAndAStateWaitingForIt) {
    write_scripts(3);
    Json units = generated_units();
    // The rich unit brings the asset bindings and replaces the whole entry, advisories included,
    // so title and prompts are set again below.
    units[1] = rich_unit(2);
    units[1]["title"] = "旧钥匙从相册里滑落";
    units[1]["ai_prompt_original"] = units[0]["ai_prompt_original"];
    units[1]["copy_prompt"] = units[0]["copy_prompt"];
    Json workspace{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                   {"visual_world_dossier", dossier_with_linwan()},
                   {"episodes", Json::array({make_episode(1, units, "AWAITING_ASSETS", 6, 6, 3, 5)})}};
    StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
    auto page = make_page();
    choose_mode(*page, 1);
    shot_table(*page)->selectRow(1);
    // No asset row is selected here, so this picture shows the selection the page makes by itself.
    save(*page, "asset_face_master");
    for (int row = 0; row < asset_rows(*page); ++row) {
        // The row is found by its state text, so the test does not depend on the order of the
        // asset table.
        if (asset_item(*page, row, 4).text() == "雨夜湿发") {
            asset_table(*page)->selectRow(row);
        }
    }
    save(*page, "asset_waiting_master");
}

TEST_F(StoryboardScreenshots, ImageWindowBesideThePage) {
    write_scripts(3);
    QImage picture(96, 64, QImage::Format_RGB32);
    picture.fill(QColor(181, 140, 62));
    const std::filesystem::path key_image = ctx.root / "assets" / "reference" / "旧钥匙.png";
    std::filesystem::create_directories(key_image.parent_path());
    ASSERT_TRUE(picture.save(QString::fromStdString(key_image.string()), "PNG"));
    Json units = generated_units();
    units[1] = rich_unit(2);
    // This path is relative to the project root and must name the same file as key_image. Index 2
    // depends on the order of bindings in rich_unit.
    units[1]["asset_bindings"][2]["reference_image_path"] = "assets/reference/旧钥匙.png";
    units[1]["asset_bindings"][2]["preparation_status"] = "BOUND";
    Json workspace{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                   {"visual_world_dossier", dossier_with_linwan()},
                   {"episodes", Json::array({make_episode(1, units, "AWAITING_ASSETS", 6, 6, 3, 5)})}};
    StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
    auto page = make_page();
    choose_mode(*page, 1);
    shot_table(*page)->selectRow(1);
    for (int row = 0; row < asset_rows(*page); ++row) {
        if (asset_item(*page, row, 2).text() == "旧钥匙") {
            asset_table(*page)->selectRow(row);
            break;
        }
    }
    // The asset row has to be selected first, because the button works on the current asset.
    image_plugin_button(*page)->click();
    ASSERT_EQ(media_windows(*page)->image_windows().size(), 1u);
    ImageGenerationDialog* window = media_windows(*page)->image_windows()[0];
    page->resize(1100, 660);
    page->show();
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    const QPixmap left = page->grab();
    const QPixmap right = window->grab();
    // A grab covers one window only, so two are joined with a 16 pixel gap: a page 1100 wide puts
    // the window at x = 1116. The larger height keeps both uncropped.
    QPixmap both(left.width() + right.width() + 16, std::max(left.height(), right.height()));
    both.fill(QColor(120, 120, 120));
    QPainter painter(&both);
    painter.drawPixmap(0, 0, left);
    painter.drawPixmap(left.width() + 16, 0, right);
    // Painting on the pixmap has to end before it is saved.
    painter.end();
    EXPECT_TRUE(both.save(folder + "/storyboard_image_window_" + theme_name + ".png"));
    window->close();
}

} // namespace
} // namespace zorvan::test
