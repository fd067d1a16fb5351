// Step 6: the delivery package and its two text files.

#include "scripts/revision_fixture.h"

#include "core/files.h"
#include "core/system_messages.h"
#include "services/project/project_service.h"
#include "services/scripts/delivery_export_service.h"
#include "support/windows_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>

namespace zorvan::delivery_test {

using namespace test_pipeline;
namespace fs = std::filesystem;
using D = DeliveryExportService;

// std::tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024. The one-digit
// day, hour, minute and second show that file names pad with zeros: 20240305_090607.
std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 6;
    t.tm_sec = 7;
    return t;
}

// Seven episodes is the default because phases hold five: it gives one full phase and one short
// one. Googletest makes a new fixture object for each test, so a project changed by one test does
// not reach the next.
class DeliveryTest : public ::testing::Test {
protected:
    explicit DeliveryTest(int episodes = 7) : project(episodes) {
        project.write([&](db::Connection& c) {
            // Seven digits make the thousands separators visible in the professional file, as
            // 1,234,567.
            db::execute(c, "UPDATE source_documents SET total_chars = 1234567");
            // The request has spaces at both ends and a line break inside: the export trims the
            // ends and keeps the break. The 5 to 10 minute range surrounds the target, so the
            // seven-minute plan needs no warning until a test narrows it.
            db::execute(c,
                        "UPDATE requirements SET raw_request = ?, target_total_minutes = 7, "
                        "min_total_minutes = 5, max_total_minutes = 10",
                        std::string("  节奏要快\n不要改结局 "));
        });
    }
    // Reads the project anew on each call, so a test calls it again after changing revisions. The
    // time is then overwritten, because file names and the date line are built from it and could
    // not be compared otherwise.
    DeliveryPackage build() {
        DeliveryPackage p = D().build_package(project.ctx);
        p.generated_at = fixed_time();
        return p;
    }
    ScriptProject project;
    test::TempDir out;
};

// Works on raw bytes, so the byte order mark and the line ends take part in comparisons.
std::string read(const fs::path& path) {
    return files::read_bytes(path);
}

// Puts the UTF-8 byte order mark first and CRLF between lines, with none after the last. A value
// with a line break inside must be given as two lines, as the customer request is below.
std::string crlf(std::vector<std::string> lines) {
    return "\xEF\xBB\xBF" + text::join(lines, "\r\n");
}

TEST_F(DeliveryTest, SevenApprovedEpisodesGiveByteExactFiles) {
    for (int i = 1; i <= 7; ++i) {
        // The shorter last episode makes the plan show a span, 45–60秒, and brings the total to 6 *
        // 60 + 45 = 405 seconds, or 6.75 minutes, which rounds to 7.
        add_revision(project, i, {.seconds = i == 7 ? 45 : 60});
    }
    const DeliveryPackage pkg = build();
    // export_all refuses a package that is not ready, so going on would fail with a less helpful
    // message.
    ASSERT_TRUE(pkg.is_ready());
    EXPECT_EQ(pkg.actual_minutes, 7); // 405 s
    const auto paths = D().export_all(pkg, out / "delivery");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].filename().string(), "剧本测试_20240305_090607_客户简版方案.txt");
    EXPECT_EQ(paths[1].filename().string(), "剧本测试_20240305_090607_专业完整版.txt");

    // Both files quote this sentence, so it is written once; the same holds for the next one.
    const std::string plan =
        "共7集，每集预计45–60秒，预计总时长约7分钟；该时长按实际剧本内容估算，保留主线，同时加快剧情推进。";
    const std::string need =
        "计划制作约7分钟（允许约5–10分钟），单集按剧情在45–75秒之间智能安排；尽量保留原著，整体节奏爽快，"
        "保留主线，同时加快剧情推进；动作/战斗表现：智能判断。";
    // The part before the episode list. A phase takes its direction from the titles of its first
    // and last episode and its hook from the last one, so the second phase runs from 标题6 to 标题7.
    std::vector<std::string> customer = {
        "剧本测试｜漫剧改编客户简版",
        "版本：V1.0\u3000生成日期：2024-03-05",
        std::string(48, '='),
        "",
        "【先看结论】",
        plan,
        "授权范围：第1-7章",
        "客户要求：节奏要快",
        "不要改结局",
        "需求理解：" + need,
        "",
        "【请客户确认】",
        "- 当前方案处于客户允许的时长范围内，无需为了凑秒数调整剧情。",
        "",
        "【剧情阶段】",
        "",
        "第1阶段｜第1-5集",
        "阶段方向：从“标题1”推进到“标题5”",
        "主要推进：开端：林舟夜探仓库发现暗格 阶段推进：林舟夜探仓库发现暗格",
        "阶段追更点：暗格里传出敲击声。",
        "",
        "第2阶段｜第6-7集",
        "阶段方向：从“标题6”推进到“标题7”",
        "主要推进：开端：林舟夜探仓库发现暗格 阶段推进：林舟夜探仓库发现暗格",
        "阶段追更点：暗格里传出敲击声。",
        "",
        "【7集简明方案】"};
    std::vector<std::string> professional = {"剧本测试｜漫剧改编专业完整版",
                                             "版本：V1.0\u3000生成日期：2024-03-05",
                                             std::string(56, '='),
                                             "",
                                             "【项目信息】",
                                             "原著文件：novel.txt",
                                             "原著规模：1,234,567字 / 7章",
                                             "授权范围：第1-7章",
                                             "客户要求：节奏要快",
                                             "不要改结局",
                                             "需求理解：" + need,
                                             "最终方案：" + plan,
                                             "",
                                             "【7集完整剧本与专业依据】"};
    // Each pass adds one episode to both lists. The blank line comes first in each block, so the
    // file ends on text and not on an empty line.
    for (int i = 1; i <= 7; ++i) {
        const std::string n = std::to_string(i);
        const std::string secs = i == 7 ? "45" : "60";
        for (const std::string& line :
             {std::string(""), "第" + n + "集｜标题" + n, "预计成片时长：约" + secs + "秒",
              std::string("这集讲什么：林舟夜探仓库发现暗格"), std::string("开头吸引点：仓库门被推开。"),
              std::string("结尾追更点：暗格里传出敲击声。")}) {
            customer.push_back(line);
        }
        // The professional block holds what the customer block has, under other labels, plus the
        // self-check, highlights, source evidence and full script.
        for (const std::string& line :
             {std::string(""), std::string(56, '='), "第" + n + "集｜标题" + n,
              "预计成片时长：约" + secs + "秒", std::string("一句话剧情：林舟夜探仓库发现暗格"),
              std::string("开场钩子：仓库门被推开。"), std::string("结尾悬念：暗格里传出敲击声。"),
              std::string("深度自检：通过；自动修复0项；待注意0项"), std::string(""),
              std::string("画面亮点："), std::string("- 仓库：找到暗格"), std::string("原文依据："),
              std::string("- 林舟推开仓库的门"), std::string(""), std::string("完整分集剧本："),
              "第" + n + "集 完整剧本", std::string("【场景1】仓库·夜"), std::string("林舟：有人吗？")}) {
            professional.push_back(line);
        }
    }
    // The files are compared whole, so a change in wording, order or line ends fails here and the
    // expected lines must be changed with it.
    EXPECT_EQ(read(paths[0]), crlf(customer));
    EXPECT_EQ(read(paths[1]), crlf(professional));
}

TEST_F(DeliveryTest, ReadinessFollowsTheNewestVersionOfEveryPlan) {
    for (int i = 1; i <= 6; ++i) {
        add_revision(project, i);
    }
    // Episode 7 has no version at all: it is left out and the package is not ready.
    DeliveryPackage pkg = build();
    // Approval is counted per episode plan: six episodes are approved, but seven are planned.
    EXPECT_EQ(pkg.episodes.size(), 6u);
    EXPECT_EQ(pkg.approved_count, 6);
    EXPECT_FALSE(pkg.is_ready());

    add_revision(project, 7);
    EXPECT_TRUE(build().is_ready());
    // A newer draft after the approval: not ready again, and the newer content is shown.
    add_revision(project, 7, {.version = 2, .title = "第7集：新版", .review = "PENDING"});
    pkg = build();
    EXPECT_FALSE(pkg.is_ready());
    EXPECT_EQ(pkg.episodes.back().title, "新版");
    EXPECT_EQ(pkg.approved_count, 6);

    // A package that is not ready writes nothing, not even the folder.
    const fs::path target = out / "never";
    // The check for readiness has to come before the folder is created, or the last expectation of
    // this group would find it.
    EXPECT_EQ(test::error_of([&] { D().export_all(pkg, target); }),
              "只有全部分集审核通过后才能导出客户方案。");
    EXPECT_EQ(test::error_of([&] { D().export_professional_txt(pkg, target); }),
              "只有全部分集审核通过后才能导出客户方案。");
    EXPECT_FALSE(fs::exists(target));

    // An approved version without a context link that is no import does not count.
    add_revision(project, 7, {.version = 3, .link = false});
    EXPECT_EQ(build().approved_count, 6);
}

TEST_F(DeliveryTest, NoScriptsGiveAnEmptyPackageThatStillReportsThePlan) {
    const DeliveryPackage pkg = build();
    EXPECT_TRUE(pkg.episodes.empty());
    EXPECT_TRUE(D::phases(pkg).empty());
    EXPECT_EQ(pkg.approved_count, 0);
    EXPECT_FALSE(pkg.includes_full_scripts);
    EXPECT_FALSE(pkg.is_ready());
    // With no script to measure, the planned lengths are used: 7 * 60 = 420 seconds, exactly 7
    // minutes.
    EXPECT_EQ(
        pkg.plan_summary,
        "共7集，每集预计60秒，预计总时长约7分钟；该时长按实际剧本内容估算，保留主线，同时加快剧情推进。");
}

// Just one plan gets an old analysis row, and no plan has a revision. The package then holds that
// single episode instead of being empty.
TEST_F(DeliveryTest, LegacyAnalysisRowsServeWhenNoPlanHasAVersion) {
    const std::string plan_id = project.plan(2).id;
    project.write([&](db::Connection& c) {
        db::EpisodeAiAnalysis a;
        a.id = new_id("EAA");
        a.project_id = project.ctx.project_id;
        a.episode_plan_id = plan_id;
        a.model = "old";
        a.display_title = "第2集：旧分析";
        a.core_conflict = "冲突";
        a.visual_highlights_json = "[\"亮点\"]";
        a.source_evidence_json = "[]";
        a.human_review_status = "APPROVED";
        db::insert(c, a);
    });
    const DeliveryPackage pkg = build();
    ASSERT_EQ(pkg.episodes.size(), 1u);
    EXPECT_EQ(pkg.episodes[0].title, "旧分析");
    // The row sets no duration here; 60 is the same length that a project without scripts reports
    // per episode.
    EXPECT_EQ(pkg.episodes[0].estimated_duration_seconds, 60);
    EXPECT_EQ(pkg.episodes[0].self_check_summary, "旧版AI分析结果");
    EXPECT_TRUE(pkg.episodes[0].full_script.empty());
    EXPECT_EQ(pkg.approved_count, 1);
}

TEST_F(DeliveryTest, AllImportedProjectUsesTheImportedWordings) {
    // The script is five characters long, so the total must be 7 * 5 = 35. Counting UTF-8 bytes
    // would give 105.
    for (int i = 1; i <= 7; ++i) {
        add_revision(project, i, {.link = false, .model = "manual-import", .script = "一二三四五"});
    }
    const DeliveryPackage pkg = build();
    EXPECT_TRUE(pkg.is_ready()); // approved imports count without a context link
    EXPECT_EQ(pkg.source_file_name, "客户上传已有剧本");
    // For an imported project the chapter count is the number of episodes.
    EXPECT_EQ(pkg.chapter_count, 7);
    EXPECT_EQ(pkg.source_char_count, 35);
    EXPECT_EQ(pkg.authorization_summary, "客户上传完整剧本（共7集）");
    EXPECT_EQ(pkg.requirement_summary,
              "客户已提供7集完整剧本；系统保留上传原稿，不调用AI智能引擎重写，只进入阅读确认和按需优化。");
    EXPECT_EQ(pkg.plan_summary,
              "已导入7集客户已有剧本，预计总时长约7分钟；集数、标题和正文均以上传文件为准。");
    EXPECT_EQ(pkg.confirmation_items,
              std::vector<std::string>{"请确认上传剧本文字无误；系统没有自动改写正文。"});

    // One generated script among imports: the ordinary wordings.
    add_revision(project, 3, {.version = 2});
    EXPECT_EQ(build().source_file_name, "novel.txt");
}

TEST_F(DeliveryTest, MissingProjectDataRefusesThePackage) {
    project.write([&](db::Connection& c) { db::execute(c, "DELETE FROM requirements"); });
    EXPECT_EQ(test::error_of([&] { D().build_package(project.ctx); }),
              "项目资料不完整，暂时无法生成交付方案。");
}

// Seven episodes of 60 seconds make 7 minutes, one more than the lowered maximum, so the first
// confirmation item must name both figures.
TEST_F(DeliveryTest, RightsOutsideTheRangeAndRepeatedSavesReplaceTheFiles) {
    for (int i = 1; i <= 7; ++i) {
        add_revision(project, i);
    }
    project.write(
        [&](db::Connection& c) { db::execute(c, "UPDATE requirements SET max_total_minutes = 6"); });
    const DeliveryPackage pkg = build();
    EXPECT_EQ(
        pkg.confirmation_items.front(),
        "客户允许的总时长约5–6分钟，当前采用方案约7分钟；建议返回改编方案重新选择，而不是逐集硬删或填充。");
    const auto first = D().export_all(pkg, out.path());
    // The stream is a temporary, closed at the end of the statement, so "old" is on disk before
    // the second export starts.
    std::ofstream(first[0], std::ios::binary | std::ios::trunc) << "old";
    // The package keeps its time, so the names are the same and the second export replaces the
    // files.
    const auto second = D().export_all(pkg, out.path());
    EXPECT_EQ(first, second);
    EXPECT_NE(read(second[0]), "old");
    // Two entries after two exports: no numbered copies and no temporary files stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 2);
}

// Project names as typed, as stored by earlier versions (a tab, 85 characters) and from the longest name a
// new project may have: both files are written under names Windows accepts, with room for their
// temporary siblings, and share one base.
TEST_F(DeliveryTest, FileNamesFromAnyProjectNameAreValidOnWindows) {
    for (int i = 1; i <= 7; ++i) {
        add_revision(project, i);
    }
    DeliveryPackage pkg = build();
    std::string water66, water85;
    // The first 66 characters go to water66 and the other 19 to water85; joining them afterwards
    // gives the full 85.
    for (int i = 0; i < 85; ++i) {
        (i < 66 ? water66 : water85) += "水";
    }
    water85 = water66 + water85;
    // Four bytes in UTF-8, so a cut made by bytes alone could fall inside it.
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string name, base;
    };
    // A run of forbidden characters becomes one underscore. CON may stay, since the time stamp
    // follows it directly, but con.txt would leave the reserved device name con before the first
    // dot. For lengths, the sum below leaves 199 bytes: 66 × 水 takes 198, a 67th would need 201,
    // and an x fills the last byte, leaving no room for an emoji.
    const std::vector<Case> cases = {
        {"水浒\t测试", "水浒_测试"},
        {"水浒\n测试", "水浒_测试"},
        {"第2版:夜景?*", "第2版_夜景_"},
        {"CON", "CON"},
        {"con.txt", "con_.txt"},
        {"夜景.", "夜景."},
        {"夜景 ", "夜景"},
        {water66 + "x", water66 + "x"},
        // 85 × 水 is cut to what fits: 255 − 16 − 23 − 17 bytes.
        {water85, water66},
        // An emoji across the cut goes whole.
        {water66 + "x" + emoji, water66 + "x"},
    };
    for (const Case& c : cases) {
        pkg.project_name = c.name;
        // A folder per case keeps the scan for bad names from seeing files of an earlier case.
        const test::TempDir folder;
        const auto paths = D().export_all(pkg, folder.path());
        ASSERT_EQ(paths.size(), 2u) << c.name;
        EXPECT_EQ(paths[0].filename().string(), c.base + "_20240305_090607_客户简版方案.txt") << c.name;
        EXPECT_EQ(paths[1].filename().string(), c.base + "_20240305_090607_专业完整版.txt") << c.name;
        EXPECT_EQ(test::windows_name_faults_below(folder.path(), files::TEMPORARY_SUFFIX_BYTES),
                  std::vector<std::string>{})
            << c.name;
    }
    // What a new project may be called always fits whole.
    pkg.project_name = std::string(ProjectService::MAX_NAME_BYTES, 'a');
    // The base holds the name uncut, followed by the 16 bytes of the time stamp.
    EXPECT_EQ(D::_base_name(pkg), pkg.project_name + "_20240305_090607");
}

// Both files or neither: a failure on the second file (a full disk while writing it, or its rename
// refused) leaves the folder exactly as it was, whether it was empty or held an earlier export.
TEST_F(DeliveryTest, TheExportWritesBothFilesOrNeither) {
    for (int i = 1; i <= 7; ++i) {
        add_revision(project, i);
    }
    const DeliveryPackage pkg = build();
    // Maps each file name to its content, so comparing two listings shows a changed file, a
    // missing one and a leftover temporary one alike.
    auto listing = [&] {
        std::map<std::string, std::string> files_there;
        for (const auto& entry : fs::directory_iterator(out.path())) {
            files_there[entry.path().filename().string()] = read(entry.path());
        }
        return files_there;
    };
    struct Case {
        const char* name;
        bool earlier_export;
        bool fail_rename; // else the write of the second file's bytes fails
    };
    // Both points of failure are tried with and without files to preserve, as putting back old
    // content and removing new files are different outcomes.
    for (const Case& c :
         {Case{"write, empty folder", false, false}, Case{"write, earlier export", true, false},
          Case{"rename, empty folder", false, true}, Case{"rename, earlier export", true, true}}) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty folder, whatever the case before left there.
        fs::remove_all(out.path());
        fs::create_directories(out.path());
        if (c.earlier_export) {
            // The names match those of the failing export, since the package is the same. The
            // content is then changed to "earlier": a fresh export would write the same bytes as
            // the first, and a wrongly replaced file would go unnoticed.
            const auto earlier = D().export_all(pkg, out.path());
            for (const auto& path : earlier) {
                std::ofstream(path, std::ios::binary | std::ios::trunc) << "earlier";
            }
        }
        const auto before = listing();
        // Returning 0 lets the customer file through; ENOSPC makes the professional one, the
        // second of the pair, fail.
        auto second_file = [](const fs::path& target) {
            return target.filename().string().ends_with("_专业完整版.txt") ? ENOSPC : 0;
        };
        (c.fail_rename ? files::rename_error_hook_for_tests() : files::write_error_hook_for_tests()) =
            second_file;
        // Stays empty if nothing is thrown, and then the check of the message start fails, so a
        // silent success is caught as well.
        std::string message;
        try {
            D().export_all(pkg, out.path());
        } catch (const SystemFailure& e) {
            message = e.what();
            EXPECT_EQ(e.kind(), SystemTrouble::disk_full);
        }
        // The hooks outlive this loop pass, so they must be cleared before the next export or it
        // would fail too.
        files::write_error_hook_for_tests() = nullptr;
        files::rename_error_hook_for_tests() = nullptr;
        // rfind with position 0 tests the start of the message alone; the amount of space that
        // follows is left open.
        EXPECT_EQ(
            message.rfind("两个文件都没有写入，文件夹中原有的文件保持不变。\n磁盘空间不足：本次操作约需 ", 0),
            0u)
            << message;
        EXPECT_EQ(listing(), before);
    }
    // Once the disk has room again both are written.
    EXPECT_EQ(D().export_all(pkg, out.path()).size(), 2u);
    EXPECT_EQ(listing().size(), 2u);
}

struct MinutesCase {
    std::vector<int> seconds;
    int minutes;
    std::string range;
};

class DeliveryMinutes : public ::testing::TestWithParam<MinutesCase> {};

// The totals are 90, 150, 210 and 120 seconds. 1.5 and 2.5 minutes both become 2 and 3.5 becomes
// 4; rounding halves up would give 3 for the second case.
TEST_P(DeliveryMinutes, TotalsRoundHalfToEven) {
    const MinutesCase& c = GetParam();
    ScriptProject project(static_cast<int>(c.seconds.size()));
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
        add_revision(project, static_cast<int>(i) + 1, {.seconds = c.seconds[i]});
    }
    const DeliveryPackage pkg = D().build_package(project.ctx);
    EXPECT_EQ(pkg.actual_minutes, c.minutes);
    // The words before the range and the comma after it pin the whole range: one value when all
    // lengths are equal, otherwise lowest to highest.
    EXPECT_NE(pkg.plan_summary.find("每集预计" + c.range + "，"), std::string::npos) << pkg.plan_summary;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeliveryMinutes,
                         ::testing::Values(MinutesCase{{45, 45}, 2, "45秒"}, MinutesCase{{75, 75}, 2, "75秒"},
                                           MinutesCase{{60, 75, 75}, 4, "60–75秒"},
                                           MinutesCase{{60, 60}, 2, "60秒"}));

TEST(DeliveryRules, CleanTitlesAndCustomerText) {
    // The second argument is the episode number. The prefix is removed only when its number
    // matches, with spaces and either colon allowed, so 第13集 is not taken for episode 3.
    EXPECT_EQ(D::_clean_title("  第3集：风起 ", 3), "风起");
    EXPECT_EQ(D::_clean_title("第 3 集 : 风起", 3), "风起");
    EXPECT_EQ(D::_clean_title("第3集：风起", 4), "第3集：风起");
    EXPECT_EQ(D::_clean_title("第13集：风起", 3), "第13集：风起");

    // An English term followed by its Chinese gloss in brackets, wide or narrow, is replaced by
    // the gloss. Runs of spaces and tabs shrink to one space, while line breaks stay.
    EXPECT_EQ(D::_customerize_text("获得 Golden Finger（金手指）"), "获得金手指");
    EXPECT_EQ(D::_customerize_text("主角Boss（首领）"), "主角Boss（首领）");
    EXPECT_EQ(D::_customerize_text(" 开启 System (系统) 后 \t 出发\n下一行 "), "开启系统 后 出发\n下一行");

    // The limit includes the ellipsis: of 20 characters 17 are kept, plus the mark, which makes
    // 18. Unlike the customer text above, a line break is turned into a space here.
    EXPECT_EQ(D::_clip("一二三四五六七八九十一二三四五六七八九十", 18),
              "一二三四五六七八九十一二三四五六七…");
    EXPECT_EQ(D::_clip(" a \n b ", 18), "a b");
}

TEST(DeliveryRules, QualityWarningsNameTheEpisodes) {
    // AI alone raises no warning, but Boss and the three letters Bos do, in the summary or in the
    // title. The third title has 25 characters, one over the limit of 24.
    DeliveryEpisode ai{.episode_index = 1, .title = "标题", .summary = "AI觉醒"};
    DeliveryEpisode boss{.episode_index = 2, .title = "标题", .summary = "主角Boss"};
    DeliveryEpisode longer{.episode_index = 3,
                           .title = std::string("一二三四五六七八九十一二三四五六七八九十一二三四五")};
    DeliveryEpisode boss2{.episode_index = 4, .title = "Bos", .summary = ""};
    EXPECT_TRUE(D::_quality_warnings({ai}).empty());
    EXPECT_EQ(D::_quality_warnings({ai, boss, longer, boss2}),
              (std::vector<std::string>{"以下分集包含英文或技术词，建议交付前复核：第2、4集。",
                                        "以下分集标题偏长，建议压缩到24字以内：第3集。"}));
}

TEST(DeliveryRules, FileNamesAndPhases) {
    DeliveryPackage pkg;
    pkg.generated_at = fixed_time();
    pkg.project_name = "A/B:C";
    EXPECT_EQ(D::_base_name(pkg), "A_B_C_20240305_090607");
    pkg.project_name = "  x<>|?*y  ";
    EXPECT_EQ(D::_base_name(pkg), "x_y_20240305_090607");
    // A name that is blank after trimming gets a fixed placeholder, so the file name does not
    // begin with the time stamp.
    pkg.project_name = "   ";
    EXPECT_EQ(D::_base_name(pkg), "未命名项目_20240305_090607");

    // The sixth episode is alone in the second phase, which makes it both first and last there:
    // start and end are equal, and the same title and event appear twice.
    for (int i = 1; i <= 6; ++i) {
        pkg.episodes.push_back({.episode_index = i,
                                .title = "题" + std::to_string(i),
                                .summary = "事" + std::to_string(i),
                                .ending_cliffhanger = "悬" + std::to_string(i)});
    }
    const auto phases = D::phases(pkg);
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[1].number, 2);
    EXPECT_EQ(phases[1].start_episode, 6);
    EXPECT_EQ(phases[1].end_episode, 6);
    EXPECT_EQ(phases[1].theme, "从“题6”推进到“题6”");
    EXPECT_EQ(phases[1].mainline, "开端：事6 阶段推进：事6");
    EXPECT_EQ(phases[0].ending_hook, "悬5");
}

TEST(DeliveryRules, LineEndsInsideValuesAndNoFinalLineEnd) {
    // Both kinds of line break inside a value become one CRLF, without doubling the carriage
    // return. The CRLF at the end only separates "d" from the empty last line. The literal is
    // split because the hex escape would otherwise take the letter a as another digit.
    EXPECT_EQ(D::file_bytes({"a\nb", "c\r\nd", ""}), "\xEF\xBB\xBF"
                                                     "a\r\nb\r\nc\r\nd\r\n");
}

} // namespace zorvan::delivery_test
