// The step-1 page: restoring, importing a TXT or DOCX through the page, and the rights table.
#include "page_fixture.h"
#include "services/source/license_service.h"
#include "services/source/source_service.h"
#include "ui/shell/compact_spin_box.h"
#include "ui/shell/step_pages.h"
#include "ui/shell/theme.h"
#include "ui/source/rights_table_model.h"
#include "ui/source/source_import_worker.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <zip.h>

using namespace zorvan;
using namespace zorvan::test;

namespace {

// Three short chapters. The tests below rely on that number: an import sets the end of the range
// to 3, and chapter 4 lies outside the novel.
const std::string NOVEL =
    "第一章 开端\n林冲在东京做教头。\n\n第二章 发配\n林冲被发配沧州。\n\n第三章 风雪\n风雪山神庙。\n";

// A minimal DOCX: one body paragraph per line.
void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const auto& p : paragraphs) {
        // The text is put into the XML as it is, with no escaping, so a paragraph must not contain
        // characters such as & or <.
        body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
    }
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        body + "</w:body></w:document>";
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></"
        "Types>";
    int error = 0;
    // ZIP_TRUNCATE discards what an existing file at this path holds, so no old entries remain in
    // the package.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A failed ASSERT returns from this helper only. The test that called it goes on and would
    // then fail at its import.
    ASSERT_NE(archive, nullptr);
    // libzip reads the buffers only at zip_close, so they must outlive the loop.
    const std::vector<std::pair<std::string, const std::string*>> parts = {{"[Content_Types].xml", &types},
                                                                           {"word/document.xml", &document}};
    for (const auto& [name, content] : parts) {
        // The final 0 tells libzip not to free the buffer, which still belongs to the std::string.
        zip_source_t* source = zip_source_buffer(archive, content->data(), content->size(), 0);
        // After a successful add the source belongs to the archive, so it is not freed here.
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
    }
    // This is where the file is actually written. A full disk or a bad path therefore shows up
    // here and not in the calls above.
    ASSERT_EQ(zip_close(archive), 0);
}

// Reads the display role, so the permission columns come back as the labels a user sees and not as
// the stored codes.
QStringList row_texts(QTableView* table, int row) {
    QStringList out;
    for (int c = 0; c < table->model()->columnCount(); ++c) {
        out << table->model()->index(row, c).data().toString();
    }
    return out;
}

} // namespace

// The state before any import: both progress bars and the archive line are hidden, and the
// recommended permissions are already chosen.
TEST_F(PageTest, FreshPageShowsDefaultsAndAnOpenImportButton) {
    SourceLicensePage page(ctx);
    EXPECT_EQ(ui::label(&page, "novelInfo")->text(), "尚未导入小说");
    EXPECT_TRUE(ui::button(&page, "导入 TXT / DOCX")->isEnabled());
    EXPECT_EQ(ui::button(&page, "导入 TXT / DOCX")->toolTip(), "导入当前项目使用的 TXT 或 DOCX 小说原文。");
    // The page is not shown in this test, so isVisible() would prove nothing. isHidden() tells
    // that the widget itself was hidden on purpose.
    EXPECT_TRUE(ui::bar(&page, "importProgress")->isHidden());
    EXPECT_TRUE(ui::bar(&page, "archiveProgress")->isHidden());
    EXPECT_TRUE(ui::label(&page, "archiveStatus")->isHidden());
    // QProgressBar fills in %v, %m and %p itself: a value of 3 with a maximum of 8 reads
    // "3/8段（37%）".
    EXPECT_EQ(ui::bar(&page, "archiveProgress")->format(), "建档进度：%v/%m段（%p%）");
    // The boxes are compared by their stored code, which stays the same if a label is reworded.
    EXPECT_EQ(ui::child<QComboBox>(&page, "adaptationChoice")->currentData().toString(), "AUTHORIZED");
    EXPECT_EQ(ui::child<QComboBox>(&page, "referenceChoice")->currentData().toString(), "NO_REFERENCE");
    // The help line is two sentences joined by a space, the first for the adaptation choice and
    // the second for the reference choice. Changing both boxes must therefore replace both halves.
    EXPECT_EQ(ui::label(&page, "authorizationHelp")->text(),
              "怎么选：已取得正式改编权，软件可以把这些章节用于剧本和分镜。 "
              "只处理上面明确授权的范围，不引用其他未授权内容。");
    ui::child<QComboBox>(&page, "adaptationChoice")->setCurrentIndex(1);
    ui::child<QComboBox>(&page, "referenceChoice")->setCurrentIndex(2);
    EXPECT_EQ(ui::label(&page, "authorizationHelp")->text(),
              "怎么选：授权还在确认，软件会记录，但不会当作正式可交付素材。 "
              "只能参考故事摘要，不能使用完整原文细节。");
}

// Follows one import through the page, its task row and the lock that it leaves behind: a project
// takes one novel, and a second is turned away both here and on a page opened later.
TEST_F(PageTest, ImportsTxtThroughThePageAndLocksFurtherImports) {
    int dossier_changes = 0;
    SourceLicensePage page(ctx, {}, [&] { ++dossier_changes; });
    // Queues the answer to the file dialog, so that import_file() gets a path without a real
    // dialog.
    prompts->files.push_back(QString::fromStdString(write_text("水浒片段.txt", NOVEL).string()));
    ui::import_panel(&page)->import_file();
    // The import is the page's own work: a window that leaves the page keeps it until the import ends.
    EXPECT_TRUE(PageWork::find(&page)->running());
    ASSERT_TRUE(pump_until([&] { return !PageWork::find(&page)->running(); }));
    EXPECT_EQ(ui::import_panel(&page)->worker(), nullptr);

    // The part after << is evaluated only when the assertion fails, so front() is not called on an
    // empty list.
    ASSERT_TRUE(prompts->messages.empty()) << prompts->messages.front().text.toStdString();
    // The dialog is recorded as its title and its filter, joined by a bar.
    EXPECT_EQ(prompts->file_dialogs, std::vector<QString>{"选择小说|Novel (*.txt *.docx)"});
    const auto document = SourceService().get_latest_document(ctx);
    ASSERT_TRUE(document);
    // The number of characters is taken from the stored document, so the label is checked against
    // what was saved and not against a count written into the test.
    EXPECT_EQ(ui::label(&page, "novelInfo")->text(),
              QString("水浒片段.txt｜%1字｜3章｜导入成功").arg(group_thousands(document->total_chars)));
    EXPECT_EQ(ui::bar(&page, "importProgress")->value(), 100);
    EXPECT_EQ(ui::label(&page, "importStage")->text(), "小说导入完成，可以继续设置授权范围");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(),
              "小说导入完成，可以继续设置授权范围；后台建档不会自动启动，可在后续步骤按需建立。");
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_GREY);
    // The end of the range moves to the last chapter, so the suggested range covers the whole
    // novel.
    EXPECT_EQ(ui::child<CompactSpinBox>(&page, "rangeEnd")->value(), 3);
    EXPECT_FALSE(ui::button(&page, "导入 TXT / DOCX")->isEnabled());
    EXPECT_EQ(ui::button(&page, "导入 TXT / DOCX")->toolTip(),
              "当前项目已导入小说；如需导入其他小说，请新建项目。");
    EXPECT_EQ(dossier_changes, 1);
    EXPECT_FALSE(ui::import_panel(&page)->task_id());

    const auto rows = tasks("SOURCE_IMPORT");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].display_name, "导入小说：水浒片段.txt");
    EXPECT_EQ(rows[0].status, "COMPLETED");
    // The import counts in percent, hence a total of 100 and not the number of chapters or
    // characters.
    EXPECT_EQ(rows[0].total_count, 100);
    EXPECT_EQ(rows[0].succeeded_count, 100);
    EXPECT_EQ(json_text::loads(rows[0].resume_payload_json), (Json{{"file_name", "水浒片段.txt"}}));

    // A second attempt on the same page, and a new page of the same project, refuse another novel.
    ui::import_panel(&page)->import_file();
    // The button is disabled by now, but import_file() is called directly and has to refuse by
    // itself.
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Information);
    EXPECT_EQ(prompts->messages[0].title, "当前项目已导入小说");
    EXPECT_EQ(prompts->messages[0].text,
              "为避免原著档案与后续内容错位，当前项目不能再次导入小说。\n\n如需导入另一部小说，请新建项目。");
    // Still only the first dialog, so the refusal comes before the user is asked to choose a file.
    EXPECT_EQ(prompts->file_dialogs.size(), 1u);

    // A new page reads the novel from the project, so its label ends in "已导入" where the importing
    // page said "导入成功".
    SourceLicensePage reopened(ctx);
    EXPECT_EQ(ui::label(&reopened, "novelInfo")->text(),
              QString("水浒片段.txt｜%1字｜3章｜已导入").arg(group_thousands(document->total_chars)));
    EXPECT_FALSE(ui::button(&reopened, "导入 TXT / DOCX")->isEnabled());
    EXPECT_EQ(ui::child<CompactSpinBox>(&reopened, "rangeEnd")->value(), 3);
}

TEST_F(PageTest, ImportsDocxThroughThePage) {
    SourceLicensePage page(ctx);
    const auto path = dir / "小说.docx";
    // Two of the four paragraphs are chapter headings, which gives 2 chapters and a range end of
    // 2.
    write_docx(path, {"第一章 相遇", "两人在桥头相遇。", "第二章 别离", "两人在渡口别离。"});
    import_through(page, path);
    ASSERT_TRUE(prompts->messages.empty()) << prompts->messages.front().text.toStdString();
    // The start and the end of the label are compared; the number of characters between them is
    // left open.
    EXPECT_TRUE(ui::label(&page, "novelInfo")->text().startsWith("小说.docx｜"));
    EXPECT_TRUE(ui::label(&page, "novelInfo")->text().endsWith("｜2章｜导入成功"));
    EXPECT_EQ(ui::child<CompactSpinBox>(&page, "rangeEnd")->value(), 2);
}

TEST_F(PageTest, FailedImportShowsTheReasonAndReopensTheButton) {
    SourceLicensePage page(ctx);
    // The type of the file is what is refused here. The failure runs the same course as any other:
    // a message, a stage line and a FAILED task row.
    import_through(page, write_text("notes.pdf", "x"));
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].icon, Prompter::Icon::Critical);
    EXPECT_EQ(prompts->messages[0].title, "导入失败");
    EXPECT_EQ(prompts->messages[0].text, "当前只支持 TXT / DOCX");
    EXPECT_EQ(ui::label(&page, "importStage")->text(), "导入没有完成，请检查文件后重试");
    // The project still has no novel, so the button must open again for another try.
    EXPECT_TRUE(ui::button(&page, "导入 TXT / DOCX")->isEnabled());
    const auto rows = tasks("SOURCE_IMPORT");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "FAILED");
    // The row may hold no summary at all. value_or() turns that case into a failed comparison
    // instead of reading an empty optional.
    EXPECT_EQ(rows[0].error_summary.value_or(""), "当前只支持 TXT / DOCX");

    // Cancelling the chooser starts nothing.
    ui::import_panel(&page)->import_file();
    // No file is queued for this second call. The count still at 1 shows that a task row is made
    // only once a file has been chosen.
    EXPECT_EQ(tasks("SOURCE_IMPORT").size(), 1u);
    EXPECT_EQ(ui::import_panel(&page)->worker(), nullptr);
}

// The import worker alone: a repeated file comes back as a duplicate, another novel is refused; the
// page words each outcome.
TEST_F(PageTest, DuplicateAndSecondNovelOutcomes) {
    const auto first = write_text("a.txt", NOVEL);
    SourceService().import_document(ctx, first);

    // Runs one worker to its end and returns what it reported. At most one of the two optionals is
    // expected to be set, so the caller can tell an import from a refusal.
    auto run = [&](const std::filesystem::path& path) {
        std::optional<ImportResult> result;
        std::optional<QString> failure;
        bool finished = false;
        auto* worker = new SourceImportWorker(ctx, QString::fromStdString(path.string()));
        QObject::connect(worker, &SourceImportWorker::imported, [&](const ImportResult& r) { result = r; });
        QObject::connect(worker, &SourceImportWorker::failed, [&](const QString& m) { failure = m; });
        QObject::connect(worker, &SourceImportWorker::finished, [&] { finished = true; });
        worker->start();
        // Waits for `finished` and not for a result, since either of the other two signals may
        // come. The worker is deleted only after that.
        EXPECT_TRUE(pump_until([&] { return finished; }));
        delete worker;
        return std::pair{result, failure};
    };
    const auto [duplicate, no_failure] = run(first);
    ASSERT_TRUE(duplicate);
    EXPECT_FALSE(no_failure);
    // The same file again is not an error: the result arrives through `imported`, with its
    // duplicate mark set.
    EXPECT_TRUE(duplicate->duplicate);

    SourceLicensePage page(ctx);
    // Hands the result to the panel directly, because the page would not start an import in a
    // project that already has a novel.
    ui::import_panel(&page)->on_imported(*duplicate);
    EXPECT_TRUE(ui::label(&page, "novelInfo")->text().endsWith("｜3章｜已存在，未重复导入"));

    const auto [none, refusal] = run(write_text("b.txt", "第一章 另一部\n内容。"));
    EXPECT_FALSE(none);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "当前项目已经导入小说，不能再导入其他小说；如需导入新的小说，请先新建项目。");
    ui::import_panel(&page)->on_failed(*refusal);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "导入失败");
    EXPECT_EQ(prompts->messages[0].text, *refusal);
    EXPECT_FALSE(ui::button(&page, "导入 TXT / DOCX")->isEnabled()); // the project still has its novel
}

// Checks the table's rules on adding and deleting. No novel is imported, so the chapter numbers
// are free and only the ranges themselves are compared.
TEST_F(PageTest, AddingRangesRefusesOverlapsAndReversedBounds) {
    SourceLicensePage page(ctx);
    auto add = [&](int start, int end) {
        ui::child<CompactSpinBox>(&page, "rangeStart")->setValue(start);
        ui::child<CompactSpinBox>(&page, "rangeEnd")->setValue(end);
        // Calls the editor and not the button, which is disabled while the project has no
        // chapters.
        ui::rights_editor(&page)->add_range();
    };
    add(1, 10);
    add(11, 20); // touching is fine
    ASSERT_EQ(ui::rows(&page), 2);
    EXPECT_EQ(row_texts(ui::rights_table(&page), 1),
              (QStringList{"11", "20", "已授权，可以正式改编（推荐）", "不引用其他未授权内容（推荐）"}));
    EXPECT_TRUE(prompts->messages.empty());

    // Bounds are inclusive, so 10-20 shares chapter 10 with 1-10. It also covers all of 11-20, but
    // there is one message and it names the first range in the table.
    add(10, 20);
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "授权范围重复");
    EXPECT_EQ(prompts->messages[0].text, "第 10-20 章与已有范围 第 1-10 章重叠，不能重复添加。");
    // 8-5 lies inside 1-10 as well. The message about reversed bounds shows that the order of the
    // bounds is checked before the overlap.
    add(8, 5);
    ASSERT_EQ(prompts->messages.size(), 2u);
    EXPECT_EQ(prompts->messages[1].title, "授权范围有问题");
    EXPECT_EQ(prompts->messages[1].text, "结束章节不能小于起始章节，请先调整章节范围。");
    EXPECT_EQ(ui::rows(&page), 2);

    // A row whose cells no longer read as numbers is skipped by the overlap check.
    ui::set_cell(&page, 0, 0, "abc");
    // Row 0 was 1-10 and would have refused 5-6. With "abc" as its start it no longer counts as a
    // range, so the new row goes in.
    add(5, 6);
    EXPECT_EQ(ui::rows(&page), 3);

    ui::rights_editor(&page)->delete_range(99); // ignored
    ui::rights_table(&page)->setCurrentIndex(ui::rights_table(&page)->model()->index(0, 0));
    // Without an argument the current row is deleted, here row 0, which is why the line above sets
    // the current index.
    ui::rights_editor(&page)->delete_range();
    ASSERT_EQ(ui::rows(&page), 2);
    // The rows below move up, so the old row 1 with its start of 11 is now row 0.
    EXPECT_EQ(ui::cell(&page, 0, 0), "11");
    ui::rights_editor(&page)->delete_range(1);
    EXPECT_EQ(ui::rows(&page), 1);
}

// No range before there are chapters to number (it would only block the real ones later); deleting is a
// visible button that works on the selected row.
TEST_F(PageTest, RangeButtonsFollowTheChaptersAndTheSelection) {
    SourceLicensePage page(ctx);
    EXPECT_FALSE(ui::button(&page, "添加授权范围")->isEnabled());
    EXPECT_FALSE(ui::button(&page, "添加授权范围")->toolTip().isEmpty());
    // click() does nothing on a disabled button, as for a user, so the table stays empty.
    ui::button(&page, "添加授权范围")->click();
    EXPECT_EQ(ui::rows(&page), 0);
    EXPECT_FALSE(ui::button(&page, "删除所选范围")->isEnabled());

    import_through(page, write_text("n.txt", NOVEL));
    ASSERT_TRUE(ui::button(&page, "添加授权范围")->isEnabled());
    ui::button(&page, "添加授权范围")->click();
    ASSERT_EQ(ui::rows(&page), 1);
    // The new row takes its numbers from the spin boxes, which the import has set to the whole
    // novel, 1 to 3.
    EXPECT_EQ(row_texts(ui::rights_table(&page), 0).mid(0, 2), (QStringList{"1", "3"}));
    // Clears whatever the adding may have selected, so that the next check starts from no
    // selection.
    ui::rights_table(&page)->clearSelection();
    EXPECT_FALSE(ui::button(&page, "删除所选范围")->isEnabled());
    // With nothing selected the button is disabled but not hidden, so the user can see that rows
    // can be deleted.
    EXPECT_FALSE(ui::button(&page, "删除所选范围")->isHidden());

    ui::rights_table(&page)->selectRow(0);
    ASSERT_TRUE(ui::button(&page, "删除所选范围")->isEnabled());
    ui::button(&page, "删除所选范围")->click();
    EXPECT_EQ(ui::rows(&page), 0);
    // The selected row is gone and no other takes its place as the selection, so the button closes
    // again.
    EXPECT_FALSE(ui::button(&page, "删除所选范围")->isEnabled());

    // A page opened on the imported project may add at once.
    SourceLicensePage reopened(ctx);
    EXPECT_TRUE(ui::button(&reopened, "添加授权范围")->isEnabled());
}

// Saving has two stages: the cells are read and the ranges stored, then the authorised text is
// worked out. A bad cell stops the first stage; a missing novel stops only the second.
TEST_F(PageTest, SavingRangesStoresThemSortedAndRefusesBadTables) {
    SourceLicensePage page(ctx);
    EXPECT_FALSE(page.save_ranges());
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].title, "未设置授权");
    EXPECT_EQ(prompts->messages[0].text, "请至少添加一个授权范围。");

    // Before any import the ranges are stored, but there is nothing to adapt yet.
    ui::child<CompactSpinBox>(&page, "rangeStart")->setValue(11);
    // The later range 11-20 is added first, so that the order of the stored ranges can be told
    // apart from the order of entry.
    ui::child<CompactSpinBox>(&page, "rangeEnd")->setValue(20);
    ui::child<QComboBox>(&page, "adaptationChoice")->setCurrentIndex(1);
    ui::rights_editor(&page)->add_range();
    ui::child<CompactSpinBox>(&page, "rangeStart")->setValue(1);
    ui::child<CompactSpinBox>(&page, "rangeEnd")->setValue(10);
    ui::child<QComboBox>(&page, "adaptationChoice")->setCurrentIndex(0);
    ui::child<QComboBox>(&page, "referenceChoice")->setCurrentIndex(1);
    ui::rights_editor(&page)->add_range();
    // False although both ranges are stored, as the list read below shows. The result speaks for
    // the whole save, including the text to adapt.
    EXPECT_FALSE(page.save_ranges());
    EXPECT_EQ(prompts->messages.back().title, "授权范围有问题");
    EXPECT_EQ(prompts->messages.back().text, "请先导入小说原文。");
    const auto stored = LicenseService().list_ranges(ctx);
    ASSERT_EQ(stored.size(), 2u);
    // The range entered second comes first: the stored list is in order of the start chapter.
    EXPECT_EQ(stored[0].start_chapter_index, 1);
    EXPECT_EQ(stored[0].adaptation_permission, "AUTHORIZED");
    EXPECT_EQ(stored[0].reference_permission, "FULL_REFERENCE");
    EXPECT_EQ(stored[1].start_chapter_index, 11);
    EXPECT_EQ(stored[1].adaptation_permission, "PENDING");

    // A cell that is not a whole number ends the save before anything is stored.
    ui::set_cell(&page, 1, 1, "十");
    const auto before = prompts->messages.size();
    // The message counts rows from 1, so table row 1 is reported as "第2行", together with the text
    // that could not be read.
    EXPECT_FALSE(page.save_ranges());
    ASSERT_EQ(prompts->messages.size(), before + 1);
    EXPECT_EQ(prompts->messages.back().title, "授权范围有问题");
    EXPECT_EQ(prompts->messages.back().text, "第2行的章节序号不是整数：十");

    // A new page lists the stored ranges in start order.
    SourceLicensePage reopened(ctx);
    // The ends read 10 and 20 as saved earlier. The "十" typed into the other page's table was
    // never stored.
    ASSERT_EQ(ui::rows(&reopened), 2);
    EXPECT_EQ(row_texts(ui::rights_table(&reopened), 0),
              (QStringList{"1", "10", "已授权，可以正式改编（推荐）", "可以参考完整原文"}));
    EXPECT_EQ(row_texts(ui::rights_table(&reopened), 1),
              (QStringList{"11", "20", "授权待确认，暂不正式使用", "不引用其他未授权内容（推荐）"}));
}

// Goes through three tables in turn, with nothing to adapt, with a chapter too many and with a
// valid range, and lets only the last one move on to step 2.
TEST_F(PageTest, SavedRangesReportTheAuthorisedVolumeAndOnlyThenContinue) {
    int continued = 0;
    SourceLicensePage page(ctx, [&] { ++continued; });
    import_through(page, write_text("n.txt", NOVEL));

    // Only PENDING ranges: stored, refused as nothing to adapt, no step 2.
    ui::child<QComboBox>(&page, "adaptationChoice")->setCurrentIndex(1);
    ui::child<CompactSpinBox>(&page, "rangeStart")->setValue(1);
    ui::child<CompactSpinBox>(&page, "rangeEnd")->setValue(3);
    ui::rights_editor(&page)->add_range();
    page.continue_to_next_step();
    EXPECT_EQ(continued, 0);
    EXPECT_EQ(prompts->messages.back().text, "没有可用于正式改编的授权原文。");
    // The PENDING range is kept even though the step is refused, so the user's entry is not lost.
    EXPECT_EQ(LicenseService().list_ranges(ctx).size(), 1u);

    // A range beyond the imported chapters is the service's own refusal.
    ui::rights_editor(&page)->delete_range(0);
    ui::child<QComboBox>(&page, "adaptationChoice")->setCurrentIndex(0);
    // The start is still 1 from before, so this is 1-4 in a novel of three chapters. The spin box
    // accepts the 4; the check comes with the save.
    ui::child<CompactSpinBox>(&page, "rangeEnd")->setValue(4);
    ui::rights_editor(&page)->add_range();
    EXPECT_FALSE(page.save_ranges());
    // The number in the message is the count of imported chapters, 3, and not the chapter asked
    // for.
    EXPECT_EQ(prompts->messages.back().text, "授权范围超过已导入章节数：3");

    ui::rights_editor(&page)->delete_range(0);
    ui::child<CompactSpinBox>(&page, "rangeStart")->setValue(2);
    ui::child<CompactSpinBox>(&page, "rangeEnd")->setValue(3);
    ui::rights_editor(&page)->add_range();
    page.continue_to_next_step();
    EXPECT_EQ(continued, 1);
    // A successful save leaves a reading plan on the page, from which the number of characters in
    // the green line is taken.
    ASSERT_TRUE(page.reading_plan());
    // The type of the default decides the type of the result, hence 0LL. If the entry were
    // missing, the 0 would fail the next check.
    const long long chars = page.reading_plan()->value("source_char_count", 0LL);
    EXPECT_GT(chars, 0);
    EXPECT_EQ(ui::label(&page, "archiveStatus")->text(),
              QString("授权已保存：共1个范围，覆盖约%1字。").arg(group_thousands(chars)));
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_GREEN);
    EXPECT_TRUE(tasks("STORY_SOURCE_ARCHIVE").empty()); // continuing builds nothing
}

// An edited rights table is asked about before the page is left or the window closes, as step 2's form.
TEST_F(PageTest, LeavingWithUnsavedRangesAsksFirst) {
    SourceLicensePage page(ctx);
    import_through(page, write_text("n.txt", NOVEL));
    ui::child<CompactSpinBox>(&page, "rangeStart")->setValue(1);
    ui::child<CompactSpinBox>(&page, "rangeEnd")->setValue(3);
    ui::rights_editor(&page)->add_range();
    // Brings the table and the stored ranges into agreement, so that leaving straight afterwards
    // has nothing to ask.
    ASSERT_TRUE(page.save_ranges());
    EXPECT_TRUE(page.confirm_leave());
    EXPECT_TRUE(prompts->save_questions.empty());

    const QString question = "授权范围尚未保存|授权范围有未保存的修改。是否先保存？";
    // Reads from the service on each call, so it tells what is stored at that moment and not what
    // the table shows.
    auto stored_end = [&] { return LicenseService().list_ranges(ctx).at(0).end_chapter_index; };
    ui::set_cell(&page, 0, 1, "2");
    prompts->save_choices = {Prompter::SaveChoice::Cancel};
    // Cancel keeps the user on the page and touches neither side: the cell still says 2 and the
    // store still says 3.
    EXPECT_FALSE(page.confirm_leave());
    EXPECT_EQ(ui::cell(&page, 0, 1), "2");
    EXPECT_EQ(stored_end(), 3);

    prompts->save_choices = {Prompter::SaveChoice::Save};
    EXPECT_TRUE(page.confirm_leave());
    // Choosing to save stores the edit before the page may be left, so the end moves from 3 to 2.
    EXPECT_EQ(stored_end(), 2);

    // A save the table cannot make keeps the user on the page with the edit.
    ui::set_cell(&page, 0, 1, "二");
    prompts->save_choices = {Prompter::SaveChoice::Save};
    // The user chose to save, but "二" cannot be read as a number. Leaving now would lose the edit,
    // so the failed save counts as staying.
    EXPECT_FALSE(page.confirm_leave());
    EXPECT_EQ(ui::cell(&page, 0, 1), "二");

    ui::set_cell(&page, 0, 1, "1");
    prompts->save_choices = {Prompter::SaveChoice::Discard};
    EXPECT_TRUE(page.confirm_leave());
    // Discard allows the page to be left without storing: the end is the 2 from the earlier save
    // and not the 1 just typed.
    EXPECT_EQ(stored_end(), 2);
    // One question for each attempt with an unsaved edit: Cancel, Save, the Save that failed, and
    // Discard.
    EXPECT_EQ(prompts->save_questions, std::vector<QString>(4, question));

    // A new permission in a row counts as an edit too.
    SourceLicensePage reopened(ctx);
    // The new page has loaded the stored ranges unchanged, so it may be left without a question.
    EXPECT_TRUE(reopened.confirm_leave());
    // Sets the permission by its code through the user role. Numbers and permissions both take
    // part in the comparison with the stored ranges.
    ui::set_cell(&reopened, 0, 2, QStringLiteral("PENDING"), Qt::UserRole);
    EXPECT_TRUE(reopened.has_unsaved_changes());
}

// The permission shown is always the permission stored: cells change only through their choices.
TEST_F(PageTest, PermissionCellsAreSetThroughTheirChoicesOnly) {
    SourceLicensePage page(ctx);
    ui::rights_editor(&page)->add_range();
    QTableView* table = ui::rights_table(&page);
    const QModelIndex index = table->model()->index(0, 2);
    // The test drives the delegate by hand through the steps a table view would take: create the
    // editor, fill it from the model, then write the choice back.
    QAbstractItemDelegate* delegate = table->itemDelegateForIndex(index);
    ASSERT_NE(delegate, nullptr);
    QStyleOptionViewItem option;
    QWidget* editor = delegate->createEditor(table->viewport(), option, index);
    auto* combo = qobject_cast<QComboBox*>(editor);
    ASSERT_NE(combo, nullptr);
    // A box that accepted typed text could put something into the cell that is no valid
    // permission.
    EXPECT_FALSE(combo->isEditable());
    ASSERT_EQ(combo->count(), 4);
    delegate->setEditorData(combo, index);
    EXPECT_EQ(combo->currentData().toString(), "AUTHORIZED");
    // Index 2 is the third choice. Writing it back must change the label and the code together, as
    // the two checks below show.
    combo->setCurrentIndex(2);
    delegate->setModelData(combo, table->model(), index);
    // The editor was created here and not by the view, so the test has to delete it.
    delete editor;
    EXPECT_EQ(table->model()->index(0, 2).data().toString(), "未授权，不可改编");
    EXPECT_EQ(table->model()->index(0, 2).data(Qt::UserRole).toString(), "UNAUTHORIZED");

    QWidget* reference_editor = table->itemDelegateForIndex(table->model()->index(0, 3))
                                    ->createEditor(table->viewport(), option, table->model()->index(0, 3));
    EXPECT_EQ(qobject_cast<QComboBox*>(reference_editor)->count(), 3);
    delete reference_editor;
}

// A long failure report scrolls inside its few lines: the rights table keeps its rows at the page's
// smallest size, and every cell editor stays inside its cell.
TEST_F(PageTest, ALongStatusKeepsTheTableRowsAndEditorsStayInTheirCells) {
    SourceLicensePage page(ctx);
    ui::rights_editor(&page)->add_range();
    // The opening sentence and 40 more make a text far too long for the status area, which puts
    // the greatest pressure on the table above or below it.
    QString report = QStringLiteral("长篇原著档案有8段未完成。");
    for (int i = 0; i < 40; ++i) {
        report += QStringLiteral("第%1段：AI智能引擎暂时无法处理本次请求（错误400）。").arg(i + 1);
    }
    ui::archive_panel(&page)->on_failed(report);
    page.show();
    // The smallest size at which the page may be shown, so the table has the least room it will
    // ever get.
    page.resize(page.minimumSizeHint());
    // Lets the layout take effect first; heights read before that could be those of the old size.
    QCoreApplication::processEvents();
    QTableView* table = ui::rights_table(&page);
    EXPECT_GE(table->viewport()->height(), RightsTableEditor::TABLE_MIN_VISIBLE_ROWS * table->rowHeight(0));
    // Fewer than four lines as the label lays out Chinese text (taller than the font's line spacing).
    const int four_lines =
        ui::label(&page, "archiveStatus")
            ->fontMetrics()
            .boundingRect(QRect(0, 0, 10000, 10000), Qt::TextWordWrap, QStringLiteral("原\n原\n原\n原"))
            .height();
    EXPECT_LT(ui::child<QWidget>(&page, "archiveStatusArea")->height(), four_lines);
    // Nothing is cut from the report. The label keeps the full text and only the area around it is
    // limited.
    EXPECT_TRUE(ui::label(&page, "archiveStatus")->text().endsWith(report));

    page.resize(900, 900);
    QCoreApplication::processEvents();
    // With room to spare the status area must still show at least three lines, so it is limited
    // but not squeezed.
    EXPECT_GE(ui::child<QWidget>(&page, "archiveStatusArea")->height(),
              3 * ui::label(&page, "archiveStatus")->fontMetrics().lineSpacing());

    for (int column = 0; column < 4; ++column) {
        const QModelIndex index = table->model()->index(0, column);
        // A persistent editor stays open without focus and can be found through indexWidget(), so
        // it can be measured without simulated clicks.
        table->openPersistentEditor(index);
        QCoreApplication::processEvents();
        QWidget* editor = table->indexWidget(index);
        ASSERT_NE(editor, nullptr) << column;
        // Both rectangles are in the coordinates of the table's viewport, so they can be compared
        // directly.
        EXPECT_TRUE(table->visualRect(index).contains(editor->geometry())) << column;
        EXPECT_LE(editor->height(), table->rowHeight(0)) << column;
        // Closed before the next column opens, so that each editor is measured alone.
        table->closePersistentEditor(index);
    }
}

// Under the dark theme a status line that changes colour while visible takes the dark colour at once.
TEST_F(PageTest, UnderTheDarkThemeTheStatusLineIsDarkenedAtOnce) {
    // The theme belongs to the whole application. The switch back to light below is therefore both
    // a check and the clean-up for the tests that follow.
    theme::apply_application_theme("dark");
    SourceLicensePage page(ctx);
    // The page has to be visible before the colour changes, since that is the case being tested.
    page.show();
    ui::archive_panel(&page)->on_failed(QStringLiteral("额度不足"));
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(),
              theme::darken_stylesheet(ArchiveBuildPanel::STATUS_RED));
    // Makes sure that darkening changes this style at all. Otherwise the check above would also
    // pass with the light colour left in place.
    EXPECT_NE(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_RED);
    theme::apply_application_theme("light");
    // Going back to light restores the exact original style, so the dark colour is derived for
    // display and does not replace the base one.
    EXPECT_EQ(ui::label(&page, "archiveStatus")->styleSheet(), ArchiveBuildPanel::STATUS_RED);
}

// Checks the two widths on either side of the limit: 719 is compact and 720 is not. The controls
// must be moved between the layouts and not made anew.
TEST(ResponsivePermissionRow, SwitchesToTwoRowsBelow720PixelsKeepingTheControls) {
    auto* first = new QComboBox;
    auto* second = new QComboBox;
    auto* button = new QPushButton("添加授权范围");
    first->addItems({"a", "b"});
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    // The row lays the three widgets out inside itself and so becomes their parent. They are
    // destroyed with it and are not deleted here.
    ResponsivePermissionRow row(first, second, button);
    EXPECT_FALSE(row.is_compact());
    row.resize(719, 80);
    row.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(row.is_compact());
    auto* grid = qobject_cast<QGridLayout*>(row.layout());
    ASSERT_NE(grid, nullptr);
    int r = 0, c = 0, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(first), &r, &c, &rs, &cs);
    // Row 0, column 1, one row high and three columns wide: when compact, the first box has most
    // of the upper line to itself.
    EXPECT_EQ(std::vector<int>({r, c, rs, cs}), std::vector<int>({0, 1, 1, 3}));
    grid->getItemPosition(grid->indexOf(button), &r, &c, &rs, &cs);
    // The button sits on the second line, at row 1 and column 3.
    EXPECT_EQ(std::vector<int>({r, c}), std::vector<int>({1, 3}));
    EXPECT_EQ(grid->horizontalSpacing(), 12);
    EXPECT_EQ(grid->verticalSpacing(), 4);

    first->setCurrentIndex(1);
    row.resize(720, 80);
    QCoreApplication::processEvents();
    EXPECT_FALSE(row.is_compact());
    // Asked for again after the change of width, as the layout object need not be the one from
    // before.
    grid = qobject_cast<QGridLayout*>(row.layout());
    grid->getItemPosition(grid->indexOf(button), &r, &c, &rs, &cs);
    // In the wide form the button is back on the first line, at column 4.
    EXPECT_EQ(std::vector<int>({r, c}), std::vector<int>({0, 4}));
    // The choice made while the row was compact is still there, and the click below shows that the
    // button's connection has survived as well.
    EXPECT_EQ(first->currentIndex(), 1);
    button->click();
    EXPECT_EQ(clicks, 1);
}

// An edited cell is one dataChanged of that cell; a permission cell keeps its label and code together
// and refuses text that is none of its choices.
TEST(RightsTableModel, AnEditChangesOneCellAndPermissionsStayChoices) {
    RightsTableModel model;
    model.set_rows({{"1", "3", "AUTHORIZED", "NO_REFERENCE"}, {"4", "9", "PENDING", "FULL_REFERENCE"}});
    std::vector<QModelIndex> changed;
    int resets = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to) {
                         // One cell per signal: a wider range would make views refresh cells that
                         // did not change.
                         EXPECT_EQ(from, to);
                         changed.push_back(from);
                     });
    // Connected after set_rows(), so the filling of the model is not counted and a reset caused by
    // an edit would show.
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });

    // The spaces around the number are dropped: the row key at the end of the test holds "8", not
    // " 8 ".
    EXPECT_TRUE(model.setData(model.index(1, RightsTableModel::COLUMN_END), QStringLiteral(" 8 ")));
    // A permission can be set by its code in the user role, or, as in the next edit, by its label
    // without a role. Either way the other half follows.
    EXPECT_TRUE(model.setData(model.index(0, RightsTableModel::COLUMN_ADAPTATION), QStringLiteral("UNKNOWN"),
                              Qt::UserRole));
    EXPECT_EQ(model.index(0, RightsTableModel::COLUMN_ADAPTATION).data().toString(),
              "授权情况不清楚，建议先确认");
    EXPECT_TRUE(model.setData(model.index(0, RightsTableModel::COLUMN_REFERENCE),
                              QStringLiteral("只能参考故事摘要")));
    EXPECT_EQ(model.index(0, RightsTableModel::COLUMN_REFERENCE).data(Qt::UserRole).toString(),
              "SUMMARY_REFERENCE");
    // The text is none of the choices, so setData() returns false and the cell keeps
    // FULL_REFERENCE.
    EXPECT_FALSE(model.setData(model.index(1, RightsTableModel::COLUMN_REFERENCE), QStringLiteral("随便")));
    EXPECT_EQ(resets, 0);
    // Three accepted edits give three signals. The refused one gives none, and a permission edit
    // gives one although both its label and its code change.
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0], model.index(1, RightsTableModel::COLUMN_END));
    // A row key joins the four stored values with tabs, using the codes and not the labels. It
    // shows the end changed from 9 to 8 and both new permissions in row 0.
    EXPECT_EQ(model.row_keys(),
              (QStringList{"1\t3\tUNKNOWN\tSUMMARY_REFERENCE", "4\t8\tPENDING\tFULL_REFERENCE"}));
}
