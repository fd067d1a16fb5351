// Storyboard export of the step-7 page, checked as the bytes written: safe and unique names, the unit
// folder with its prompt file and 图N images, the episode package with all prompts, what blocks an export,
// and a failed write that leaves nothing behind.
#include "asset_unit_fixture.h"

#include "core/files.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "support/test_support.h"
#include "support/windows_names.h"

#include <QImage>
#include <QLabel>
#include <QTableWidget>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

const std::string BOM = "\xEF\xBB\xBF";

std::string crlf(const std::string& value) {
    return text::replace_all(value, "\n", "\r\n");
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

class ExportTest : public StoryboardAssetTest {
protected:
    fs::path parent;

    void SetUp() override {
        StoryboardAssetTest::SetUp();
        parent = dir / "chosen";
    }

    std::unique_ptr<StoryboardWorkspacePage> page_with(Json units) {
        store_workspace(Json::array({make_episode(1, std::move(units))}));
        return make_page();
    }
};

// The export writes off the GUI thread: runs the event loop until its outcome is shown.
void export_done(StoryboardWorkspacePage& page) {
    EXPECT_TRUE(spin_until([&] { return !page.exporting(); }));
}

TEST_F(ExportTest, SafeNames) {
    struct Case {
        std::string value, fallback, expected;
    } cases[] = {
        {"雨夜/旧书店: 重逢.. ", "分镜交付", "雨夜_旧书店_ 重逢"},
        {"a<>:\"/\\|?*b", "分镜交付", "a_b"},
        {std::string("x\x01\ty"), "分镜交付", "x_y"},
        {" ..", "分镜交付", "分镜交付"},
        {"", "项目", "项目"},
        {". 正文 .", "分镜交付", "正文"},
        {std::string(85, 'a'), "分镜交付", std::string(80, 'a')},
        {"长" + std::string(90, 'b'), "分镜交付", "长" + std::string(79, 'b')},
        {"第2版:夜景?*", "分镜交付", "第2版_夜景_"},
        {"a\x7F"
         "b",
         "分镜交付", "a_b"},
        {"CON", "分镜交付", "CON_"},
        {"con.txt", "分镜交付", "con_.txt"},
        // 80 characters of 4 bytes are more than a name may hold: cut on a character's edge to what fits
        // with a temporary's 17 bytes (59 × 4 = 236).
        {repeat("\xF0\x9F\x98\x80", 85), "分镜交付", repeat("\xF0\x9F\x98\x80", 59)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoryboardExporter::safe_name(c.value, c.fallback), c.expected) << c.value;
    }
}

TEST_F(ExportTest, UnitFolderWithItsImagesAndASkipNoteAsBytes) {
    const std::string person = project_image("linwan.PNG", "PERSON");
    const std::string room = project_image("room.jpg", "ROOM");
    const fs::file_time_type stamp = fs::last_write_time(ctx.root / person) - std::chrono::hours(30);
    fs::last_write_time(ctx.root / person, stamp);
    auto page = page_with(Json::array({export_unit(1, person, room, "SKIPPED")}));
    prompts->directories = {QString::fromStdString(parent.string()), QString::fromStdString(parent.string()),
                            QString::fromStdString(parent.string())};

    export_unit_button(*page)->click();
    export_done(*page);
    // The chooser starts in the project's exports folder, created for it.
    ASSERT_EQ(prompts->directory_starts.size(), 1u);
    EXPECT_EQ(prompts->directory_starts[0], QString::fromStdString((ctx.root / "exports").string()));
    EXPECT_TRUE(fs::is_directory(ctx.root / "exports"));

    const fs::path folder = parent / "第1个10秒单元_单元1";
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(entries(folder),
              (std::vector<std::string>{"图1.png", "图2.jpg", "第1个10秒单元_完整提示词.txt"}));
    EXPECT_EQ(files::read_bytes(folder / "图1.png"), files::read_bytes(ctx.root / person));
    EXPECT_EQ(fs::last_write_time(folder / "图1.png"), stamp);
    const std::string prompt = prompt_edits(*page)->prompt_text(*shot_router(*page)->current_unit());
    EXPECT_EQ(prompt, "【参考图】图1：林晚\n图2：林晚的房间\n【0-10秒】林晚拿起旧钥匙。");
    EXPECT_EQ(
        files::read_bytes(folder / "第1个10秒单元_完整提示词.txt"),
        BOM + crlf(prompt +
                   "\n\n【本次导出说明】\n图3未提供参考图（用户选择跳过），请视频模型按文字提示处理。\n"));
    EXPECT_EQ(progress_label(*page)->text(),
              "已导出所选10秒单元：" + QString::fromStdString(folder.string()));
    EXPECT_EQ(message_texts().back(),
              "10秒单元导出完成|提示词和资产图已保存到：\n" + QString::fromStdString(folder.string()));

    // The same unit again: a new folder each time.
    export_unit_button(*page)->click();
    export_done(*page);
    export_unit_button(*page)->click();
    export_done(*page);
    EXPECT_EQ(entries(parent), (std::vector<std::string>{"第1个10秒单元_单元1", "第1个10秒单元_单元1_2",
                                                         "第1个10秒单元_单元1_3"}));
    // A cancelled chooser ends the export silently.
    const std::size_t shown = prompts->messages.size();
    export_unit_button(*page)->click();
    export_done(*page);
    EXPECT_EQ(prompts->messages.size(), shown);
    EXPECT_EQ(entries(parent).size(), 3u);
}

TEST_F(ExportTest, OnlySkippedOrNoReferencesAndATitleThatIsNotAName) {
    Json skipped = export_unit(1, "SKIPPED", "SKIPPED", "SKIPPED");
    skipped["title"] = "雨夜/旧书店: 重逢.. ";
    Json bare = make_unit(2);
    bare["asset_bindings"] = Json::array();
    auto page = page_with(Json::array({skipped, bare}));
    prompts->directories = {QString::fromStdString(parent.string()), QString::fromStdString(parent.string())};

    unit_actions(*page)->export_selected_unit();
    export_done(*page);
    const fs::path folder = parent / "第1个10秒单元_雨夜_旧书店_ 重逢";
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"第1个10秒单元_完整提示词.txt"}));
    EXPECT_TRUE(text::ends_with(files::read_bytes(folder / "第1个10秒单元_完整提示词.txt"),
                                crlf("\n\n【本次导出说明】\n图1、图2、图3未提供参考图（用户选择跳过），请视频"
                                     "模型按文字提示处理。\n")));

    shot_table(*page)->selectRow(1);
    unit_actions(*page)->export_selected_unit();
    export_done(*page);
    const fs::path plain = parent / "第2个10秒单元_单元2";
    EXPECT_EQ(entries(plain), (std::vector<std::string>{"第2个10秒单元_完整提示词.txt"}));
    EXPECT_EQ(files::read_bytes(plain / "第2个10秒单元_完整提示词.txt"),
              BOM + crlf(prompt_edits(*page)->prompt_text(*shot_router(*page)->current_unit()) + "\n"));
}

// Unit titles as the model may write them: every folder and file of the export gets a name Windows
// accepts, with room for a temporary's suffix.
TEST_F(ExportTest, TitlesThatAreNoNamesGiveValidNames) {
    const std::vector<std::string> titles = {
        "雨夜\t重逢", "雨夜\n重逢", repeat("水", 85), "第2版:夜景?*", "CON", "夜景.", "夜景 ",
        // The 80-character cut keeps 71 emoji, the byte limit 54 ("第N个10秒单元_" takes 19 bytes).
        repeat("\xF0\x9F\x98\x80", 85)};
    Json units = Json::array();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        Json unit = export_unit(static_cast<int>(i) + 1, "SKIPPED", "SKIPPED", "SKIPPED");
        unit["title"] = titles[i];
        units.push_back(unit);
        prompts->directories.push_back(QString::fromStdString(parent.string()));
    }
    auto page = page_with(units);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        shot_table(*page)->selectRow(static_cast<int>(i));
        unit_actions(*page)->export_selected_unit();
        export_done(*page);
    }
    EXPECT_EQ(entries(parent),
              (std::vector<std::string>{"第1个10秒单元_雨夜_重逢", "第2个10秒单元_雨夜_重逢",
                                        "第3个10秒单元_" + repeat("水", 71), "第4个10秒单元_第2版_夜景_",
                                        "第5个10秒单元_CON", "第6个10秒单元_夜景", "第7个10秒单元_夜景",
                                        "第8个10秒单元_" + repeat("\xF0\x9F\x98\x80", 54)}));
    EXPECT_EQ(test::windows_name_faults_below(parent, files::TEMPORARY_SUFFIX_BYTES),
              std::vector<std::string>{});
}

TEST_F(ExportTest, MissingImagesBlockTheUnitAndAnImageOutsideTheProjectIsMissing) {
    const fs::path outside = image("outside.png");
    // Beside the project folder, reached by a relative path: outside as well.
    files::write_bytes(ctx.root.parent_path() / "elsewhere" / "room.png", "ROOM");
    auto page = page_with(Json::array({export_unit(1, outside.string(), "../elsewhere/room.png", "")}));
    unit_actions(*page)->export_selected_unit();
    export_done(*page);
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{"暂时不能导出|当前10秒单元还有未准备好的资产参考图：\n图1｜林晚\n"
                                    "图2｜林晚的房间\n图3｜旧钥匙\n\n请先上传、生成或跳过这些资产。"}));
    EXPECT_TRUE(prompts->directory_starts.empty());
}

TEST_F(ExportTest, ABoundFileThatIsNoPictureIsNotReadyAndAPictureIsNamedByItsKind) {
    // Bound before pictures were checked: a text file and a JPEG, both named .png.
    const fs::path fake = ctx.root / "assets" / "reference" / "fake.png";
    files::write_bytes(fake, "这是一段文字，不是图片。");
    files::write_bytes(ctx.root / "assets" / "reference" / "photo.png", test::picture_bytes("JPEG"));
    auto page = page_with(
        Json::array({export_unit(1, "assets/reference/fake.png", "assets/reference/photo.png", "SKIPPED")}));
    prompts->directories = {QString::fromStdString(parent.string())};

    unit_actions(*page)->export_selected_unit();
    export_done(*page);
    EXPECT_EQ(message_texts(),
              (std::vector<QString>{
                  "暂时不能导出|当前10秒单元还有未准备好的资产参考图：\n"
                  "图1｜林晚（参考图不是可读取的图片，请重新上传）\n\n请先上传、生成或跳过这些资产。"}));
    EXPECT_TRUE(prompts->directory_starts.empty());

    test::write_picture(fake);
    unit_actions(*page)->export_selected_unit();
    export_done(*page);
    EXPECT_EQ(entries(parent / "第1个10秒单元_单元1"),
              (std::vector<std::string>{"图1.png", "图2.jpg", "第1个10秒单元_完整提示词.txt"}));
}

TEST_F(ExportTest, EpisodePackageFoldersAndAllPromptsAsBytes) {
    const std::string person = project_image("linwan.PNG", "PERSON");
    const std::string room = project_image("room.webp", "ROOM");
    const std::string key = project_image("key.png", "KEY");
    Json units = Json::array({export_unit(12, person, room, key), export_unit(3, person, room, "SKIPPED")});
    units[1]["title"] = "";
    auto page = page_with(units);
    prompts->directories = {QString::fromStdString(parent.string()), QString::fromStdString(parent.string())};

    export_episode_button(*page)->click();
    export_done(*page);
    ASSERT_EQ(prompts->directory_starts.size(), 1u);
    const fs::path package = parent / "第1集_分镜交付包";
    ASSERT_TRUE(fs::is_directory(package));
    EXPECT_EQ(entries(package),
              (std::vector<std::string>{"03_第3个10秒单元", "12_第12个10秒单元", "本集全部分镜.txt"}));
    EXPECT_EQ(entries(package / "03_第3个10秒单元"),
              (std::vector<std::string>{"图1.png", "图2.webp", "第3个10秒单元_完整提示词.txt"}));
    EXPECT_EQ(entries(package / "12_第12个10秒单元"),
              (std::vector<std::string>{"图1.png", "图2.webp", "图3.png", "第12个10秒单元_完整提示词.txt"}));

    const std::string prompt = "【参考图】图1：林晚\n图2：林晚的房间\n【0-10秒】林晚拿起旧钥匙。";
    const std::string rule(24, '=');
    const std::string note =
        "\n\n【本次导出说明】\n图3未提供参考图（用户选择跳过），请视频模型按文字提示处理。";
    EXPECT_EQ(files::read_bytes(package / "本集全部分镜.txt"),
              BOM + crlf(rule + "\n第3个10秒单元｜\n" + rule + "\n" + prompt + note + "\n\n" + rule +
                         "\n第12个10秒单元｜单元12\n" + rule + "\n" + prompt + "\n"));
    EXPECT_EQ(progress_label(*page)->text(),
              "已导出本集分镜交付包：" + QString::fromStdString(package.string()));
    EXPECT_EQ(message_texts().back(),
              "本集导出完成|本集全部提示词和资产图已保存到：\n" + QString::fromStdString(package.string()));

    page->export_current_episode();
    export_done(*page);
    EXPECT_TRUE(fs::is_directory(parent / "第1集_分镜交付包_2"));
}

TEST_F(ExportTest, EpisodeProblemsAreListedUnitByUnitAndNothingIsWritten) {
    const std::string person = project_image("linwan.png", "PERSON");
    const std::string key = project_image("key.png", "KEY");
    const std::string room = project_image("room.png", "ROOM");
    Json first = export_unit(1, person, "", key);
    first["segments"] = Json::array();
    Json second = export_unit(2, person, room, "");
    auto page = page_with(Json::array({second, first}));
    prompts->directories = {QString::fromStdString(parent.string())};
    page->export_current_episode();
    export_done(*page);
    // Unit 1 has no segments (only its place counts as on screen) and misses the room; unit 2 its key.
    EXPECT_EQ(
        message_texts(),
        (std::vector<QString>{
            "本集暂时不能导出|以下内容还没有准备好：\n第1个10秒单元：分镜词尚未生成\n"
            "第1个10秒单元：图1｜林晚的房间\n第2个10秒单元：图3｜旧钥匙\n\n请先完成准备后再导出本集。"}));
    EXPECT_TRUE(prompts->directory_starts.empty());
    EXPECT_FALSE(fs::exists(parent));

    store_workspace(Json::array({make_episode(1, Json::array())}));
    auto empty = make_page();
    empty->export_current_episode();
    export_done(*empty);
    EXPECT_EQ(message_texts().back(), "暂时不能导出|当前分集还没有生成分镜单元。");
}

TEST_F(ExportTest, AFailedWriteShowsTheErrorAndRemovesTheNewFolder) {
    const std::string person = project_image("linwan.png", "PERSON");
    auto page = page_with(Json::array({export_unit(1, person, "SKIPPED", "SKIPPED")}));
    fs::create_directories(parent / "kept");
    prompts->directories = {QString::fromStdString(parent.string()), QString::fromStdString(parent.string())};
    // The picture turns into text after the check and before the copy: no .png that is not one is written.
    file_prompts->before_directory = [&] { files::write_bytes(ctx.root / person, "不再是图片"); };

    unit_actions(*page)->export_selected_unit();
    export_done(*page);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Warning);
    EXPECT_EQ(prompts->messages[0].title, "导出失败");
    EXPECT_EQ(prompts->messages[0].text, "图1的参考图“" +
                                             QString::fromStdString(fs::path(person).filename().string()) +
                                             "”已不是可读取的图片，请重新上传后再导出。");
    EXPECT_EQ(entries(parent), (std::vector<std::string>{"kept"}));
    test::write_picture(ctx.root / person);

    page->export_current_episode();
    export_done(*page);
    EXPECT_EQ(prompts->messages.back().title, "导出失败");
    EXPECT_EQ(entries(parent), (std::vector<std::string>{"kept"}));
}

// File errors read in Chinese, whatever the system says: a folder that cannot be made, a folder that
// cannot be written, and a full disk, which is told what the whole export needs (not the file that failed).
TEST_F(ExportTest, FileErrorsAreToldInChineseAndAFullDiskWithWhatTheWholeExportNeeds) {
    // Pictures of noise, large enough that the export needs clearly more than any one of them.
    std::uintmax_t pictures_total = 0;
    auto noisy = [&](const std::string& name, int seed) {
        QImage image(360, 360, QImage::Format_RGB32);
        std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1u;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                state = state * 1664525u + 1013904223u;
                image.setPixel(x, y, state >> 8);
            }
        }
        const fs::path file = ctx.root / "assets" / "reference" / name;
        fs::create_directories(file.parent_path());
        image.save(QString::fromStdString(file.string()), "PNG");
        pictures_total += fs::file_size(file);
        return "assets/reference/" + name;
    };
    const std::string person = noisy("linwan.png", 1);
    const std::string room = noisy("room.png", 2);
    const std::string key = noisy("key.png", 3);
    auto page = page_with(Json::array({export_unit(1, person, room, key)}));
    struct Reset {
        ~Reset() { files::write_error_hook_for_tests() = nullptr; }
    } reset;
    auto failure_of = [&](const fs::path& chosen) {
        prompts->messages.clear();
        prompts->directories = {QString::fromStdString(chosen.string())};
        unit_actions(*page)->export_selected_unit();
        export_done(*page);
        EXPECT_EQ(prompts->messages.size(), 1u);
        return prompts->messages.empty()
                   ? QString()
                   : prompts->messages.back().title + "|" + prompts->messages.back().text;
    };

    // A folder under a file cannot be made.
    files::write_bytes(dir / "a_file", "x");
    const QString folder = failure_of(dir / "a_file" / "exports");
    EXPECT_TRUE(folder.startsWith(QStringLiteral("导出失败|无法创建导出文件夹："))) << folder.toStdString();
    EXPECT_TRUE(folder.endsWith(QString::fromStdString(trouble_message(SystemTrouble::missing))))
        << folder.toStdString();

    // A folder that cannot be written.
    files::write_error_hook_for_tests() = [](const fs::path&) { return EACCES; };
    const QString read_only = failure_of(parent);
    EXPECT_TRUE(read_only.endsWith(QString::fromStdString(trouble_message(SystemTrouble::read_only))))
        << read_only.toStdString();
    EXPECT_FALSE(read_only.contains(QStringLiteral("Permission"))) << read_only.toStdString();
    EXPECT_TRUE(fs::is_empty(parent));

    // The disk fills up at the last picture.
    files::write_error_hook_for_tests() = [](const fs::path& target) {
        return target.filename().string().rfind("图3", 0) == 0 ? ENOSPC : 0;
    };
    EXPECT_EQ(failure_of(parent), "导出失败|" + QString::fromStdString(trouble_message(
                                                    SystemTrouble::disk_full, pictures_total)));
    EXPECT_TRUE(fs::is_empty(parent));
}

// The shared table of files as a unit's bound picture (bound before pictures were checked): a picture is
// exported under its real kind, the big photo too; anything else stops the export, which leaves nothing.
TEST_F(ExportTest, EveryPictureCaseIsExportedAsWhatItIsOrStopsTheExport) {
    for (const test::PictureCase& c : test::picture_cases()) {
        const std::string stored = "assets/reference/" + c.name;
        files::write_bytes(ctx.root / stored, c.bytes);
        auto page = page_with(Json::array({export_unit(1, stored, "SKIPPED", "SKIPPED")}));
        fs::remove_all(parent);
        fs::create_directories(parent);
        prompts->directories = {QString::fromStdString(parent.string())};
        prompts->messages.clear();
        unit_actions(*page)->export_selected_unit();
        export_done(*page);
        ASSERT_EQ(prompts->messages.size(), 1u) << c.label;
        if (!c.stored_extension.empty()) {
            const fs::path folder = parent / "第1个10秒单元_单元1";
            EXPECT_EQ(files::read_bytes(folder / ("图1" + c.stored_extension)), c.bytes) << c.label;
        } else {
            // Refused by the listing (its header) or by the copy (its whole picture): nothing is written.
            EXPECT_TRUE(fs::is_empty(parent)) << c.label;
            const QString title = prompts->messages[0].title;
            EXPECT_TRUE(title == QStringLiteral("暂时不能导出") || title == QStringLiteral("导出失败"))
                << c.label << " " << title.toStdString();
            // A picture past the limits is named with its size.
            if (c.refusal.find("太大") != std::string::npos) {
                EXPECT_TRUE(prompts->messages[0].text.contains(
                    QString::fromStdString(text::replace_all(c.refusal, "{name}", "参考图"))))
                    << c.label << " " << prompts->messages[0].text.toStdString();
            }
        }
        fs::remove(ctx.root / stored);
    }
}

} // namespace
} // namespace zorvan::test
