/*
 * Runs the import of novels and the recording of license ranges against a real project folder and
 * database. An import reads TXT or DOCX, splits the text into chapters, copies the file to
 * source/original and saves the rows, reporting each stage to a callback. A project holds one
 * novel: the same file again counts as a duplicate, and another one is refused. License ranges are
 * checked against the number of imported chapters, so an import comes first where ranges are
 * saved. After a failure the tests look at rows, folder and status for leftovers.
 */
#include "core/files.h"
#include "core/text.h"
#include "services/source/license_service.h"
#include "services/source/source_service.h"
#include "source/source_fixture.h"
#include "services/source/chapter_parser.h"

#include <csignal>
#include <gtest/gtest.h>
#include <iconv.h>
#include <zip.h>

using namespace zorvan;
using zorvan::test::repeat;
using zorvan::test::Step1Project;
namespace fs = std::filesystem;

namespace {

std::string to_gb18030(const std::string& utf8) {
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    // GB18030 needs at most two bytes for each byte of UTF-8, as a two-byte character may take
    // four, so twice the size is enough. iconv lowers dst_left as it writes, which gives the
    // length of the unused tail cut off below.
    std::string out(utf8.size() * 2 + 8, '\0');
    char* src = const_cast<char*>(utf8.data());
    std::size_t src_left = utf8.size(), dst_left = out.size();
    char* dst = out.data();
    iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    out.resize(out.size() - dst_left);
    return out;
}

void make_docx(const fs::path& path, const std::string& document_xml) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    auto add = [&](const char* name, const std::string& body) {
        // The last argument of zip_source_buffer is 1, so libzip frees the buffer itself, and it
        // must come from malloc. The data is read as late as zip_close, when a temporary body may
        // be gone, hence the copy.
        char* copy = static_cast<char*>(malloc(body.size()));
        memcpy(copy, body.data(), body.size());
        zip_source_t* src = zip_source_buffer(z, copy, body.size(), 1);
        ASSERT_GE(zip_file_add(z, name, src, ZIP_FL_OVERWRITE), 0);
    };
    add("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    add("word/document.xml", document_xml);
    ASSERT_EQ(zip_close(z), 0);
}

std::vector<db::SourceChapter> chapters_of(const Step1Project& p) {
    return db::make_session_factory(p.ctx.db_path).read([&](db::Connection& conn) {
        return db::query<db::SourceChapter>(conn, "WHERE project_id = ? ORDER BY chapter_index", p.ctx.project_id);
    });
}

// A document.xml around the given body paragraphs.
std::string docx_body(const std::string& paragraphs) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
           paragraphs + "</w:body></w:document>";
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    // A directory listing has no fixed order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// Holds a byte order mark, CRLF line ends, trailing blanks and six breaks in a row, which the
// import has to remove or shorten.
const char* NOVEL = "\xEF\xBB\xBF前言。\r\n第一章 风雪\r\n林冲来到草料场。  \r\n\r\n\r\n\r\n\r\n\r\n第二章 山神庙\r\n他走进庙里。";

} // namespace

TEST(SourceService, ImportsUtf8WithBomThenDuplicateThenRefusesAnotherNovel) {
    Step1Project p;
    fs::path file = p.dir / "水浒.txt";
    files::write_bytes(file, NOVEL);
    std::vector<std::pair<int, std::string>> stages;
    SourceService svc;
    ImportResult r = svc.import_document(p.ctx, file, "NOVEL",
                                         [&](int pct, const std::string& code, const std::string& label) {
                                             stages.push_back({pct, code + "|" + label});
                                         });
    EXPECT_FALSE(r.duplicate);
    EXPECT_EQ(r.chapter_count, 2);
    EXPECT_EQ(r.file_name, "水浒.txt");
    // substr(3) drops the three bytes of the byte order mark, which does not count towards the
    // total.
    EXPECT_EQ(r.total_chars, static_cast<long long>(text::length(normalize_text(std::string(NOVEL).substr(3)))));
    // The full sequence is compared, so a stage that is added, moved or renamed has to be entered
    // here as well. The 2 in the label for saving is the number of chapters found.
    std::vector<std::pair<int, std::string>> expected = {
        {2, "VALIDATING|正在检查小说文件"},       {8, "HASHING|正在确认文件完整性"},
        {18, "CHECKING_DUPLICATE|正在检查是否已经导入"}, {25, "READING|正在读取小说内容"},
        {42, "PARSING|正在识别章节与正文"},        {58, "COPYING|正在安全保存原始文件"},
        {72, "SAVING_CHAPTERS|正在保存2章内容"},    {90, "DOSSIER|正在建立本剧原著事实层"},
        {100, "DONE|小说导入完成"}};
    EXPECT_EQ(stages, expected);
    auto chapters = chapters_of(p);
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_EQ(chapters[0].raw_text, "第一章 风雪\n林冲来到草料场。");
    EXPECT_EQ(chapters[0].chapter_title, "第一章 风雪");
    // Six characters of heading, a line break and eight of text make 15. The preface of three
    // characters and its break come before, so the chapter starts at 4, and the preface is part of
    // no chapter.
    EXPECT_EQ(chapters[0].char_count, 15);
    EXPECT_EQ(chapters[0].start_offset, 4);
    EXPECT_EQ(chapters[0].content_hash, files::sha256_hex(chapters[0].raw_text));
    EXPECT_EQ(chapters[1].raw_text, "第二章 山神庙\n他走进庙里。");
    EXPECT_EQ(p.status(), "SOURCE_IMPORTED");
    auto doc = svc.get_latest_document(p.ctx);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->document_id, r.document_id);
    EXPECT_TRUE(fs::exists(p.ctx.root / "source" / "original" / (r.document_id + "_水浒.txt")));

    stages.clear();
    // The second import adds no chapters: it returns the id of the first one and ends with
    // different labels for its last two stages.
    ImportResult again = svc.import_document(p.ctx, file, "NOVEL", [&](int pct, const std::string& code, const std::string& label) {
        stages.push_back({pct, code + "|" + label});
    });
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(again.document_id, r.document_id);
    EXPECT_EQ(again.chapter_count, 2);
    EXPECT_EQ(stages.back(), (std::pair<int, std::string>{100, "DONE|小说已存在，无需重复导入"}));
    EXPECT_EQ(stages[stages.size() - 2], (std::pair<int, std::string>{85, "DOSSIER|正在确认本剧原著档案"}));

    // A different text is refused with an error type of its own, and the chapters already stored
    // stay.
    fs::path other = p.dir / "other.txt";
    files::write_bytes(other, "第一章 别的书\n内容");
    try {
        svc.import_document(p.ctx, other);
        FAIL();
    } catch (const SourceImportLockedError& e) {
        EXPECT_STREQ(e.what(), "当前项目已经导入小说，不能再导入其他小说；如需导入新的小说，请先新建项目。");
    }
    EXPECT_EQ(chapters_of(p).size(), 2u);
}

TEST(SourceService, Gb18030AndEmptyText) {
    Step1Project p;
    fs::path file = p.dir / "gbk.txt";
    // These bytes are not valid UTF-8, so they have to be recognized as GB18030; the headings use
    // digits and the marker 回.
    files::write_bytes(file, to_gb18030("第1回 张天师祈禳瘟疫\n洪太尉误走妖魔。\n第2回 王教头私走延安府\n九纹龙大闹史家村。"));
    ImportResult r = SourceService().import_document(p.ctx, file);
    EXPECT_EQ(r.chapter_count, 2);
    auto chapters = chapters_of(p);
    EXPECT_EQ(chapters[1].chapter_title, "第2回 王教头私走延安府");

    Step1Project empty;
    // The extension is accepted in upper case too, and an empty file still gives one chapter with
    // no characters.
    fs::path blank = empty.dir / "empty.TXT";
    files::write_bytes(blank, "");
    ImportResult e = SourceService().import_document(empty.ctx, blank);
    EXPECT_EQ(e.total_chars, 0);
    EXPECT_EQ(e.chapter_count, 1);
    EXPECT_EQ(chapters_of(empty)[0].chapter_title, "全文");

    EXPECT_EQ(decode_txt_bytes("\xEF\xBB\xBF甲"), "甲");
    try {
        decode_txt_bytes("\xFF\xFF\xFF");
        FAIL();
    } catch (const ValueError& err) {
        EXPECT_STREQ(err.what(), "无法识别TXT编码");
    }
}

TEST(SourceService, DocxBodyParagraphsOnly) {
    Step1Project p;
    fs::path file = p.dir / "novel.docx";
    make_docx(file,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
              "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
              "<w:p><w:r><w:t>第一章 </w:t></w:r><w:r><w:t>开端</w:t></w:r></w:p>"
              "<w:p/>"
              "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>表格文字</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
              "<w:p><w:r><w:t>正文&xxe;一</w:t><w:tab/><w:t>二</w:t></w:r></w:p>"
              "<w:sectPr/></w:body></w:document>");
    // Adjacent runs join without a gap, the empty paragraph stays as an empty line, the table is
    // left out and a tab element becomes a tab character. The entity reference remains as written,
    // so the file it names is not read in.
    EXPECT_EQ(read_docx_text(file), "第一章 开端\n\n正文&xxe;一\t二");
    ImportResult r = SourceService().import_document(p.ctx, file);
    EXPECT_EQ(r.chapter_count, 1);
    EXPECT_EQ(chapters_of(p)[0].raw_text, "第一章 开端\n\n正文&xxe;一\t二");

    try {
        // The second argument limits the size of the unpacked text, and this document is longer
        // than 64 bytes.
        read_docx_text(file, 64);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "DOCX正文展开后过大，已拒绝读取。");
    }
    fs::path broken = p.dir / "broken.docx";
    files::write_bytes(broken, "not a zip");
    EXPECT_THROW(read_docx_text(broken), ValueError);
}

TEST(SourceService, FailuresWriteNothing) {
    Step1Project p;
    SourceService svc;
    EXPECT_THROW(svc.import_document(p.ctx, p.dir / "missing.txt"), NotFoundError);
    fs::path pdf = p.dir / "a.pdf";
    files::write_bytes(pdf, "x");
    try {
        svc.import_document(p.ctx, pdf);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "当前只支持 TXT / DOCX");
    }
    // Without the target folder the copy fails after the text has been parsed. Neither chapters
    // nor a document nor a new status may remain; the type of the exception is left open.
    fs::remove_all(p.ctx.root / "source" / "original");
    fs::path txt = p.dir / "a.txt";
    files::write_bytes(txt, "第一章\n正文");
    EXPECT_ANY_THROW(svc.import_document(p.ctx, txt));
    EXPECT_TRUE(chapters_of(p).empty());
    EXPECT_FALSE(svc.get_latest_document(p.ctx));
    EXPECT_EQ(p.status(), "NEW");
}

TEST(SourceService, DeeplyNestedDocxRunsAreReadWithoutRecursion) {
    test::TempDir dir;
    // One paragraph of 70,000 nested runs: a small file that once exhausted the stack.
    make_docx(dir / "deep.docx", docx_body("<w:p>" + repeat("<w:r>", 70000) + "<w:t>深</w:t>" +
                                           repeat("</w:r>", 70000) + "</w:p>"));
    // The text sits below all 70,000 levels, so a reader that gave up at some depth would fail
    // here just like one that calls itself for each level.
    EXPECT_EQ(read_docx_text(dir / "deep.docx"), "深");
}

TEST(SourceService, DocxWithInvalidUtf8IsRefusedBeforeAnythingIsWritten) {
    Step1Project p;
    fs::path file = p.dir / "bad.docx";
    make_docx(
        file,
        docx_body("<w:p><w:r><w:t>前言\xFF。</w:t></w:r></w:p>"
                  "<w:p><w:r><w:t>第一章 开端</w:t></w:r></w:p><w:p><w:r><w:t>正文。</w:t></w:r></w:p>"));
    // The bad byte is in the preface, before the first heading. The whole file is refused, not
    // that paragraph alone, and not even a temporary copy is left in the folder.
    EXPECT_EQ(test::error_of([&] { SourceService().import_document(p.ctx, file); }),
              "无法读取DOCX文件：正文包含无效的UTF-8字符。");
    EXPECT_TRUE(chapters_of(p).empty());
    EXPECT_TRUE(fs::is_empty(p.ctx.root / "source" / "original"));
    EXPECT_EQ(p.status(), "NEW");
}

TEST(SourceService, DocxTextBoxesAndFallbacksStayOutOfTheChapter) {
    test::TempDir dir;
    const std::string text_box = "<w:txbxContent><w:p><w:r><w:t>框内文字</w:t></w:r></w:p></w:txbxContent>";
    make_docx(
        dir / "boxes.docx",
        docx_body("<w:p><w:r><w:t>第一章 开端</w:t></w:r></w:p>"
                  "<w:p><w:r><w:t>林冲</w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">"
                  "<w:drawing><wp:anchor><a:graphic><a:graphicData><wps:wsp><wps:txbx>" +
                  text_box +
                  "</wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>"
                  "<mc:Fallback><w:pict><v:shape><v:textbox>" +
                  text_box +
                  "</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>"
                  "<w:r><w:t>来到</w:t></w:r>"
                  "<mc:AlternateContent><mc:Choice Requires=\"w14\"><w:r><w:t>草料场</w:t></w:r></mc:Choice>"
                  "<mc:Fallback><w:r><w:t>草料场</w:t></w:r></mc:Fallback></mc:AlternateContent>"
                  "<w:r><w:t>。</w:t></w:r></w:p>"));
    // The box text occurs in both the Choice and the Fallback of the first alternative and is
    // taken from neither. The second alternative holds the same ordinary run in both branches;
    // just one of them may be read, or 草料场 would appear twice.
    EXPECT_EQ(read_docx_text(dir / "boxes.docx"), "第一章 开端\n林冲来到草料场。");
}

TEST(SourceService, Gb18030FourByteCodesDecodeAsTheTable2005) {
    Step1Project p;
    std::string bytes = "Chapter 1\n";
    std::u32string expected = U"Chapter 1\n";
    // U+FE10..U+FE19 and U+9FB4..U+9FBB, which glibc's converter refuses.
    const std::vector<std::uint32_t> four_byte = {0x84318236, 0x84318237, 0x84318238, 0x84318239, 0x84318330,
                                                  0x84318331, 0x84318332, 0x84318333, 0x84318334, 0x84318335,
                                                  0x82359037, 0x82359038, 0x82359039, 0x82359130, 0x82359131,
                                                  0x82359132, 0x82359133, 0x82359134};
    for (std::size_t i = 0; i < four_byte.size(); ++i) {
        // Writes the four bytes with the highest first. Entries 0 to 9 stand for U+FE10 onwards,
        // the rest for U+9FB4 onwards: the last, entry 17, gives U+9FB4 + 7 = U+9FBB.
        for (int shift : {24, 16, 8, 0}) {
            bytes.push_back(static_cast<char>((four_byte[i] >> shift) & 0xFF));
        }
        expected.push_back(i < 10 ? U'\uFE10' + static_cast<char32_t>(i)
                                  : U'\u9FB4' + static_cast<char32_t>(i - 10));
    }
    // Two-byte codes that glibc maps otherwise.
    bytes += "\xA8\xBC\xA6\xD9\xFE\x59";
    expected += U"\u1E3F\uE78D\uE81E";
    fs::path file = p.dir / "gb.txt";
    files::write_bytes(file, bytes);
    SourceService().import_document(p.ctx, file);
    // The heading is the first line, so the first chapter holds the whole text and one comparison
    // covers it.
    EXPECT_EQ(chapters_of(p).at(0).raw_text, text::to_utf8(expected));

    EXPECT_EQ(test::error_of([] { decode_txt_bytes("Chapter 1\n\x84\x31\x82"); }),
              "无法识别TXT编码"); // cut short
}

TEST(SourceService, LongFileNameGetsAShortenedStoredCopy) {
    Step1Project p;
    const std::string name = repeat("长", 80) + ".txt"; // 244 bytes: with the id prefix over 255
    fs::path file = p.dir / name;
    files::write_bytes(file, "第一章\n正文。");
    ImportResult r = SourceService().import_document(p.ctx, file);
    EXPECT_EQ(r.file_name, name);
    auto doc = db::make_session_factory(p.ctx.db_path).read([&](db::Connection& conn) {
        return *db::get_by_id<db::SourceDocument>(conn, r.document_id);
    });
    EXPECT_EQ(doc.file_name, name);
    const std::string stored = fs::path(doc.stored_path).filename().string();
    // Only the stored name is shortened, while file_name keeps its full length. The document id
    // stays in front and the extension at the end, and the cut falls between characters, not
    // inside a three-byte one.
    EXPECT_LE(stored.size(), MAX_STORED_NAME_BYTES);
    EXPECT_TRUE(text::starts_with(stored, r.document_id + "_长"));
    EXPECT_TRUE(text::ends_with(stored, "长.txt")) << stored;
    EXPECT_TRUE(text::is_valid_utf8(stored));
    EXPECT_TRUE(fs::is_regular_file(p.ctx.root / doc.stored_path));
    // A name that fits is kept unchanged behind the id.
    EXPECT_EQ(stored_copy_name("DOC_0123456789AB", "短.txt"), "DOC_0123456789AB_短.txt");
}

TEST(SourceService, KilledImportLeavesNoUnreferencedCopy) {
    Step1Project p;
    fs::path file = p.dir / "n.txt";
    files::write_bytes(file, "第一章\n正文。");
    const fs::path original = p.ctx.root / "source" / "original";
    // Killed after the copy, before the rows are committed.
    const int signal = test::run_in_child([&] {
        SourceService().import_document(p.ctx, file, "NOVEL",
                                        [](int, const std::string& code, const std::string&) {
                                            if (code == "SAVING_CHAPTERS") {
                                                test::kill_self();
                                            }
                                        });
    });
    ASSERT_EQ(signal, SIGKILL);
    EXPECT_FALSE(SourceService().get_latest_document(p.ctx));
    for (const auto& name : names_in(original)) {
        EXPECT_TRUE(text::starts_with(name, ".importing-")) << name; // nothing under a stored name
    }

    // The next import clears it and stores its own copy only.
    ImportResult r = SourceService().import_document(p.ctx, file);
    EXPECT_EQ(names_in(original), std::vector<std::string>{r.document_id + "_n.txt"});

    // Committed but killed before the move: the next import puts the copy in place.
    fs::rename(original / (r.document_id + "_n.txt"), original / (".importing-" + r.document_id));
    EXPECT_TRUE(SourceService().import_document(p.ctx, file).duplicate);
    EXPECT_EQ(names_in(original), std::vector<std::string>{r.document_id + "_n.txt"});
}

TEST(LicenseService, ValidationMessages) {
    auto in = [](int s, int e, const char* perm = "AUTHORIZED", const char* ref = "NO_REFERENCE") {
        return LicenseRangeInput{s, e, perm, ref, std::nullopt, std::nullopt};
    };
    struct Case {
        std::vector<LicenseRangeInput> ranges;
        int chapters;
        const char* message; // nullptr: valid
    };
    // Both ends belong to a range: 1-10 and 10-20 share chapter 10, while 1-10 and 11-20 only
    // touch. With a chapter count of 0 the upper limit is not applied, so 25-310 passes. Chapters
    // count from 1, so a start of 0 is refused.
    const Case cases[] = {
        {{in(1, 10), in(10, 20)}, 30, "授权范围重叠：1-10 与 10-20"},
        {{in(1, 10), in(11, 20)}, 30, nullptr},
        {{in(25, 31)}, 30, "授权范围超过已导入章节数：30"},
        {{in(25, 310)}, 0, nullptr},
        {{in(0, 3)}, 30, "授权章节范围不合法"},
        {{in(5, 3)}, 30, "授权章节范围不合法"},
        {{in(1, 3, "MAYBE")}, 30, "非法 adaptation_permission: MAYBE"},
        {{in(1, 3, "PENDING", "ALL")}, 30, "非法 reference_permission: ALL"},
        {{}, 30, nullptr},
    };
    for (const auto& c : cases) {
        if (!c.message) {
            EXPECT_NO_THROW(LicenseService::validate(c.ranges, c.chapters));
            continue;
        }
        try {
            LicenseService::validate(c.ranges, c.chapters);
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The loop above catches this same case as ValueError, so LicenseConflict has to stay derived
    // from it.
    EXPECT_THROW(LicenseService::validate({in(1, 10), in(10, 20)}, 30), LicenseConflict);
}

TEST(LicenseService, ReplaceListAndSummary) {
    Step1Project p;
    LicenseService lic;
    EXPECT_FALSE(lic.get_material_summary(p.ctx));
    fs::path file = p.dir / "n.txt";
    std::string novel = "序。\n";
    for (int i = 1; i <= 30; ++i) {
        novel += "第" + std::to_string(i) + "章\n正文" + std::to_string(i) + "。\n";
    }
    files::write_bytes(file, novel);
    SourceService().import_document(p.ctx, file);
    try {
        // Chapter 31 does not exist, and a refused call leaves the status as it was.
        lic.replace_ranges(p.ctx, {{25, 31, "AUTHORIZED", "NO_REFERENCE", {}, {}}});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "授权范围超过已导入章节数：30");
    }
    EXPECT_EQ(p.status(), "SOURCE_IMPORTED");
    // The ranges are passed in reverse order and come back sorted by first chapter. Of the 20
    // chapters they cover, just the 10 marked AUTHORIZED count in the summary; the PENDING ones do
    // not.
    lic.replace_ranges(p.ctx, {{11, 20, "PENDING", "NO_REFERENCE", {}, {}},
                               {1, 10, "AUTHORIZED", "FULL_REFERENCE", "批次A", "备注"}});
    auto ranges = lic.list_ranges(p.ctx);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].start_chapter_index, 1);
    EXPECT_EQ(ranges[0].license_batch, std::optional<std::string>("批次A"));
    EXPECT_EQ(ranges[1].adaptation_permission, "PENDING");
    EXPECT_EQ(p.status(), "LICENSE_CONFIRMED");
    auto s = lic.get_material_summary(p.ctx);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_chapters, 30);
    EXPECT_EQ(s->authorized_chapters, 10);
    // Summed from the saved rows, so the summary has to agree with the char_count of chapters 1 to
    // 10.
    long long expected_chars = 0;
    for (const auto& ch : chapters_of(p)) {
        if (ch.chapter_index <= 10) {
            expected_chars += ch.char_count;
        }
    }
    EXPECT_EQ(s->authorized_chars, expected_chars);
    EXPECT_LT(s->authorized_chars, s->total_chars);
    // A call replaces the whole set, so an empty list is valid and clears the earlier ranges.
    lic.replace_ranges(p.ctx, {});
    EXPECT_TRUE(lic.list_ranges(p.ctx).empty());
    EXPECT_EQ(lic.get_material_summary(p.ctx)->authorized_chars, 0);
}
