/*
 * Exercises the life of a pending AI episode-plan candidate: a JSON file in the project is staged,
 * read with a refresh, marked or given new durations, and finally applied to the database or
 * discarded into a history directory. The tests share the project context held by the fixture, and
 * set up source blocks with ready() before they stage a candidate, because episode ranges refer to
 * those blocks. Results are checked in up to three places: the returned JSON, the file on disk and
 * the database rows. Edits made directly to the file stand in for other writers, so that
 * validation and rereading are tested too. The audit test works on plain JSON and needs no
 * project.
 */
#include "planning/candidate_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zorvan::test {
namespace {

namespace fs = std::filesystem;

// Raw bytes let a test detect a rewrite that changes just the formatting, which a comparison of
// parsed JSON would miss.
std::string bytes_of(const fs::path& path) {
    return files::read_bytes(path);
}

// Adds to the candidate fixture the database queries and file edits that several tests below
// share. The helpers act on whatever project ctx holds at the moment of the call, so they keep
// working after a test assigns a new project to it.
class PendingCandidateTest : public CandidateTest {
protected:
    // Ranges of ten episodes over twelve blocks.
    static std::vector<std::pair<int, int>> ten_over_twelve() {
        // The first eight episodes take one block each; the ninth covers blocks 9 and 10 and the
        // tenth blocks 11 and 12. That gives both single-block and multi-block episodes while
        // covering twelve blocks without a gap.
        auto ranges = ranges_of(8);
        ranges.emplace_back(9, 10);
        ranges.emplace_back(11, 12);
        return ranges;
    }

    // Reads the row anew on each call, so changes made by the service are seen. The query result
    // is dereferenced unchecked: the project must already have a selection row.
    db::AdaptationPlanSelection selection() {
        return write([&](db::Connection& c) {
            return *db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
        });
    }

    std::vector<db::EpisodePlan> plans() { return EpisodePlanService().list_episodes(ctx); }

    // Gives the pair of status and human review status for each script revision in rowid order, so
    // a test can check both columns together.
    std::vector<std::pair<std::string, std::string>> revision_states() {
        return write([&](db::Connection& c) {
            std::vector<std::pair<std::string, std::string>> out;
            for (const auto& r : db::query<db::EpisodeScriptRevision>(c, "ORDER BY rowid")) {
                out.emplace_back(r.status, r.human_review_status);
            }
            return out;
        });
    }

    // Finds backups by the reason at the end of the file name, since the part before it varies.
    // The directory iterator throws when the backups directory does not exist, so call this only
    // after a backup has been made.
    std::vector<fs::path> backups(const std::string& reason) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(ctx.root / "backups")) {
            if (e.path().filename().string().ends_with("_" + reason + ".db")) {
                out.push_back(e.path());
            }
        }
        return out;
    }

    // Edits the candidate file in place of a user or an older program.
    void edit(const std::function<void(Json&)>& change) {
        // The change goes straight into the file, past the service's own checks and its audit log;
        // the service meets it at its next read.
        Json doc = file_json();
        change(doc);
        put_file(doc);
    }
};

// Twelve stored plans with scripts meet ten drafts. Plans 1 to 10 must keep their row ids and take
// the new content, while 11 and 12 disappear together with their scripts.
TEST_F(PendingCandidateTest, SavingDraftsMatchesRowsByNumberDeletesSurplusAndSendsScriptsBack) {
    // Three chapters of four blocks give the twelve blocks that ten_over_twelve() needs.
    ready(3, 4, 10);
    for (int i = 1; i <= 12; ++i) {
        add_plan_with_script(i);
    }
    // The ids are noted before saving. Comparing them afterwards tells an update from a delete
    // followed by an insert, which would leave the same numbers under new ids.
    std::vector<std::string> ids;
    for (const auto& p : plans()) {
        ids.push_back(p.id);
    }
    // Approving the scripts first makes the later check meaningful: DRAFT and NEEDS_REVISION can
    // then only come from the save.
    exec("UPDATE episode_script_revisions SET status = 'APPROVED', human_review_status = 'APPROVED'");
    const Json drafts = drafts_for(plan_answer(ten_over_twelve()));

    const auto rows = S::_save_ai_drafts(ctx, selection(), drafts);
    ASSERT_EQ(rows.size(), 10u);
    // The plans are listed again from the database, so the checks do not rest on the rows that the
    // save returned.
    const auto stored = plans();
    ASSERT_EQ(stored.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(stored[i].id, ids[i]) << "updated in place";
        EXPECT_EQ(stored[i].episode_index, i + 1);
        EXPECT_EQ(stored[i].plan_status, "AI_BALANCED");
        EXPECT_EQ(stored[i].episode_title, fmt::format("第{}集标题", i + 1));
    }
    // Index 8 is episode 9, the first one that spans two blocks, so its character count has to
    // cover more than a single block.
    EXPECT_EQ(stored[8].source_char_count, drafts[8]["source_char_count"].get<int>());
    // The notes are stored as JSON text, and are parsed before the comparison so that formatting
    // plays no part.
    EXPECT_EQ(json_text::loads(stored[0].planning_notes_json), drafts[0]["planning_notes"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 10)
        << "scripts of 11 and 12 went along";
    for (const auto& state : revision_states()) {
        EXPECT_EQ(state, (std::pair<std::string, std::string>{"DRAFT", "NEEDS_REVISION"}));
    }
    // Saving drafts also brings the selection's episode count and the project status into line
    // with the new plans.
    EXPECT_EQ(selection().episode_count, 10);
    EXPECT_EQ(project_status(), "EPISODE_PLAN_AI_BALANCED");

    // The same count again still sends every newest script back.
    exec("UPDATE episode_script_revisions SET status = 'APPROVED', human_review_status = 'APPROVED'");
    // Ten drafts now meet ten rows, so nothing is surplus. The approvals must be withdrawn all the
    // same, because the plan under each script was written again.
    S::_save_ai_drafts(ctx, selection(), drafts);
    EXPECT_EQ(plans().size(), 10u);
    for (const auto& state : revision_states()) {
        EXPECT_EQ(state, (std::pair<std::string, std::string>{"DRAFT", "NEEDS_REVISION"}));
    }
}

// A field fallback alone gives the fallback status. The second draft has both a boundary fallback
// and the count review flag, and the count review wins.
TEST_F(PendingCandidateTest, PlanStatusFollowsTheDraftFlags) {
    ready(1, 4, 2);
    Json drafts = drafts_for(plan_answer({{1, 2}, {3, 4}}));
    drafts[0]["used_field_fallback"] = true;
    drafts[1]["used_boundary_fallback"] = true;
    drafts[1]["count_review_required"] = true;
    const auto rows = S::_save_ai_drafts(ctx, selection(), drafts);
    EXPECT_EQ(rows[0].plan_status, "AI_BALANCED_WITH_FALLBACK");
    EXPECT_EQ(rows[1].plan_status, "AI_BALANCED_COUNT_REVIEW");
}

// A file that is not a ready candidate of the known schema is treated like no file: reads give
// nothing, discard returns false, and marking and applying report that no candidate is pending.
// None of these calls may alter the file.
TEST_F(PendingCandidateTest, ForeignOrFinishedFilesReadAsAbsentAndStayOnDisk) {
    ready(1, 4, 2);
    const Json staged = stage({{1, 2}, {3, 4}});
    struct Case {
        const char* name;
        std::string text;
    };
    // Each of these copies differs from a valid staged candidate in one field, so its rejection
    // can only be due to that field.
    Json other = staged;
    other["schema_version"] = "EPISODE_PLAN_CANDIDATE_V2";
    Json applied = staged;
    applied["status"] = "APPLIED";
    Json discarded = staged;
    discarded["status"] = "DISCARDED";
    const std::vector<Case> cases = {
        {"other schema", json_text::dumps(other, json_text::Profile::pretty)},
        {"applied", json_text::dumps(applied, json_text::Profile::pretty)},
        {"discarded", json_text::dumps(discarded, json_text::Profile::pretty)},
        {"a list", "[1, 2]"},
        {"no schema", "{\"status\": \"READY\"}"},
        {"schema not text", "{\"schema_version\": 1}"},
        {"broken JSON", "{\"schema_version\": \"EPISODE_PLAN_CANDIDATE_V1\","},
        {"empty", ""},
    };
    EpisodePlanService service;
    for (const auto& c : cases) {
        // The text is written as it stands, because several cases are not valid candidate
        // documents and one is cut off in the middle of an object.
        put_text(c.text);
        EXPECT_FALSE(service.get_pending_candidate(ctx).has_value()) << c.name;
        // A false result means that nothing was moved into the history; the byte comparison below
        // confirms that the file is still there unchanged.
        EXPECT_FALSE(service.discard_pending_candidate(ctx)) << c.name;
        EXPECT_EQ(error_of([&] { service.mark_candidate_for_adjustment(ctx, {1}, "DURATION"); }),
                  "当前没有待调整的AI分集候选。")
            << c.name;
        EXPECT_EQ(error_of([&] { service.apply_pending_candidate(ctx); }), "当前没有待采用的AI分集候选。")
            << c.name;
        EXPECT_EQ(bytes_of(candidate_file()), c.text) << c.name;
    }
    // A missing file must give the same answer as a foreign one. Changing a duration has its own
    // wording of the message, different from those for marking and applying.
    fs::remove(candidate_file());
    EXPECT_FALSE(service.get_pending_candidate(ctx).has_value());
    EXPECT_EQ(error_of([&] { service.update_candidate_duration(ctx, 1, 60); }),
              "当前没有待处理的AI分集候选。");
}

// These documents have the right schema and status but damaged contents. They still count as
// pending, and each operation must answer with its defined message or succeed, instead of letting
// a JSON type exception through.
TEST_F(PendingCandidateTest, MalformedShapesGiveTheValueErrorsNeverACrash) {
    ready(1, 4, 2);
    stage({{1, 2}, {3, 4}});
    const Json base = file_json();
    EpisodePlanService service;
    // An empty mark_error or duration_error means that the call must succeed for that case.
    // Applying fails in all of them, so apply_error is always set.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string mark_error;
        std::string duration_error;
        std::string apply_error;
    };
    const std::vector<Case> cases = {
        {"episodes not a list", [](Json& d) { d["episodes"] = "x"; },
         "所选集数与当前候选不一致，请重新选择。", "候选中不存在第1集。", "候选没有可采用的分集。"},
        {"episodes missing", [](Json& d) { d.erase("episodes"); }, "所选集数与当前候选不一致，请重新选择。",
         "候选中不存在第1集。", "候选没有可采用的分集。"},
        {"junk episodes",
         [](Json& d) {
             // None of the four entries has the integer 1 as its number; the last one holds the
             // text "1". Marking and changing a duration therefore find no episode 1, while
             // applying sees a list that is not empty and fails at the numbering check instead.
             d["episodes"] =
                 Json::array({1, "a", nullptr, Json{{"episode_index", "1"}, {"planning_notes", "坏"}}});
         },
         "所选集数与当前候选不一致，请重新选择。", "候选中不存在第1集。", "候选集号不连续，不能采用。"},
        {"fields of the wrong type",
         [](Json& d) {
             // The episode numbers stay intact here, so marking and duration changes still find
             // episode 1. Applying gets past the numbering and stops at the boundary, since a
             // chapter given as text cannot be mapped to the source.
             for (auto& e : d["episodes"]) {
                 e["start_chapter"] = "一";
                 e["planning_notes"] = Json::array({1});
                 e["planned_duration_seconds"] = "很长";
             }
             d["audit_log"] = "旧日志";
             d["adjustment_mark"] = Json{{"episode_indices", "1"}};
         },
         "", "", "第1集边界已无法映射到当前授权原文，不能采用。"},
    };
    for (const auto& c : cases) {
        Json doc = base;
        c.change(doc);
        put_file(doc);
        // Damaged contents do not make a candidate absent: it stays readable, and so the user can
        // still discard it.
        ASSERT_TRUE(service.get_pending_candidate(ctx).has_value()) << c.name;
        if (!c.mark_error.empty()) {
            EXPECT_EQ(error_of([&] { service.mark_candidate_for_adjustment(ctx, {1}, "DURATION"); }),
                      c.mark_error)
                << c.name;
        } else {
            // The log was replaced by plain text in this case. The size of 1 shows that the text
            // was dropped and not wrapped as a first entry.
            const Json marked = service.mark_candidate_for_adjustment(ctx, {1}, "DURATION");
            EXPECT_EQ(marked["audit_log"].size(), 1u) << "a log that is no list starts anew";
        }
        // The calls of one case work on the same file in turn. Marking and changing the duration
        // come before the apply attempt, and discard comes last because it takes the file away.
        if (!c.duration_error.empty()) {
            EXPECT_EQ(error_of([&] { service.update_candidate_duration(ctx, 1, 70); }), c.duration_error)
                << c.name;
        } else {
            EXPECT_EQ(
                service.update_candidate_duration(ctx, 1, 70)["episodes"][0]["planned_duration_seconds"], 70);
        }
        EXPECT_EQ(error_of([&] { service.apply_pending_candidate(ctx); }), c.apply_error) << c.name;
        // Which refusal is expected depends on whether the episodes can be found. An empty
        // mark_error means they can, so the call gets as far as the boundaries and fails there;
        // otherwise it already fails at the episode numbers.
        EXPECT_EQ(error_of([&] {
                      service.adjust_candidate_boundaries(ctx, {1, 2}, "k", "bailian", "m");
                  }),
                  std::string(c.mark_error.empty() ? "候选边界无法映射回完整原文事件块，不能局部调整。"
                                                   : "所选集数与当前候选不一致，请重新打开候选后再试。"))
            << c.name;
        // Discarding must work for each damaged shape, as it is the way out when a candidate can
        // no longer be applied.
        EXPECT_TRUE(service.discard_pending_candidate(ctx)) << c.name;
    }
}

TEST_F(PendingCandidateTest, AnUnchangedCandidateIsWrittenAtMostOnceOverTwoReads) {
    ready(2, 3, 3);
    stage({{1, 2}, {3, 4}, {5, 6}});
    EpisodePlanService service;
    const auto before = inode_of(candidate_file());
    const Json first = *service.get_pending_candidate(ctx);
    // The first read may still write a refreshed document, so the reference inode is taken after
    // it. Replacing the file would normally give it another inode, so an equal one after the
    // second read shows that it was left in place.
    const auto after_first = inode_of(candidate_file());
    const Json second = *service.get_pending_candidate(ctx);
    EXPECT_EQ(inode_of(candidate_file()), after_first);
    EXPECT_TRUE(same_document(first, second));
    (void)before;
    // No temporary file may remain beside the candidate after the reads.
    EXPECT_FALSE(fs::exists(fs::path(candidate_file().string() + ".tmp")));
}

// A read keeps what it parsed for the next read of the same text; a file changed since by another writer,
// even by one character of the same length, is read anew.
TEST_F(PendingCandidateTest, AReadSeesTheFileAsItIsNowAfterAnotherWriterChangedIt) {
    ready(2, 3, 3);
    stage({{1, 2}, {3, 4}, {5, 6}});
    EpisodePlanService service;
    // This read gives the service parsed content to remember; without it the edits below would not
    // test whether a remembered document is dropped.
    ASSERT_TRUE(service.get_pending_candidate(ctx).has_value());
    // Both titles are one character of three UTF-8 bytes. The second edit therefore leaves the
    // file size unchanged, and a check of the size alone would return the old title.
    for (const char* title : {"甲", "乙"}) {
        edit([&](Json& doc) { doc["episodes"][1]["title"] = title; });
        const std::optional<Json> read = service.get_pending_candidate(ctx);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ((*read)["episodes"][1]["title"], title);
    }
    // A changed status has to be noticed as well: the remembered document was READY, but the file
    // no longer is pending.
    edit([](Json& doc) { doc["status"] = "DISCARDED"; });
    EXPECT_FALSE(service.get_pending_candidate(ctx).has_value());
}

// Pins the layout of the staged file: the order of its keys, the form of its id and timestamp, and
// its exact text.
TEST_F(PendingCandidateTest, StagingWritesTheDocumentInItsFieldOrder) {
    ready(1, 4, 2);
    const Json staged = stage({{1, 2}, {3, 4}});
    // The keys are collected by iteration, which shows their order in the document; comparing two
    // JSON objects for equality might not reveal a change of order.
    std::vector<std::string> keys;
    for (auto it = staged.begin(); it != staged.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "candidate_id", "status", "created_at",
                                              "provider", "model", "episodes", "audit", "attempt_error",
                                              "route_history", "audit_log"}));
    // The id is EPC_ and twelve uppercase hexadecimal digits. Discarding relies on this form when
    // it names the history file, so a change here must be made there too.
    EXPECT_TRUE(text::Regex("EPC_[0-9A-F]{12}").fullmatch(staged["candidate_id"].get<std::string>()));
    // The suffix +00:00 fixes the timestamp as UTC with an explicit offset.
    EXPECT_TRUE(staged["created_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(file_json(), staged);
    // Equal bytes pin the pretty-printing profile on top of the equal content checked above.
    EXPECT_EQ(bytes_of(candidate_file()), json_text::dumps(staged, json_text::Profile::pretty));
}

// Marking requires numbers that exist in the candidate, then a supported kind. A boundary mark
// takes two or three consecutive episodes and a duration mark exactly one.
TEST_F(PendingCandidateTest, MarkingChecksNumbersThenKind) {
    ready(2, 4, 8);
    stage(ranges_of(8));
    EpisodePlanService service;
    struct Case {
        std::vector<int> numbers;
        const char* kind;
        const char* message;
    };
    // The pair {9} with SPLIT is wrong in both respects and must report the number, which proves
    // the order of the checks; {3} with SPLIT passes the number check and reports the kind. For
    // BOUNDARY, {3, 5} has a gap, {3, 4, 5, 6} is one too many and {3} one too few.
    const std::vector<Case> cases = {
        {{3, 5}, "BOUNDARY", "调整分界只能标记2–3个连续分集。"},
        {{3, 4, 5, 6}, "BOUNDARY", "调整分界只能标记2–3个连续分集。"},
        {{3}, "BOUNDARY", "调整分界只能标记2–3个连续分集。"},
        {{3, 4}, "DURATION", "调整时长只能标记一集。"},
        {{9}, "DURATION", "所选集数与当前候选不一致，请重新选择。"},
        {{}, "DURATION", "所选集数与当前候选不一致，请重新选择。"},
        {{9}, "SPLIT", "所选集数与当前候选不一致，请重新选择。"},
        {{3}, "SPLIT", "不支持的调整类型。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { service.mark_candidate_for_adjustment(ctx, c.numbers, c.kind); }), c.message)
            << c.kind;
    }
    // The input is unsorted, holds a duplicate and names the kind in lower case. It is normalised
    // to [4, 5] and BOUNDARY, and counts as two consecutive episodes, not three numbers.
    const Json marked = service.mark_candidate_for_adjustment(ctx, {5, 4, 4}, "boundary");
    EXPECT_EQ(marked["adjustment_mark"]["episode_indices"], Json::array({4, 5}));
    EXPECT_EQ(marked["adjustment_mark"]["kind"], "BOUNDARY");
    const Json& entry = marked["audit_log"].back();
    EXPECT_EQ(entry["action"], "MARK_FOR_ADJUSTMENT");
    // The mark and its log entry carry the same time, so one can be matched to the other.
    EXPECT_EQ(entry["recorded_at"], marked["adjustment_mark"]["recorded_at"]);
    EXPECT_EQ(file_json()["adjustment_mark"], marked["adjustment_mark"]);
    // A new mark replaces the old one.
    EXPECT_EQ(
        service.mark_candidate_for_adjustment(ctx, {2}, "Duration")["adjustment_mark"]["episode_indices"],
        Json::array({2}));
}

// Rejected duration changes must leave the file byte for byte as it was, also when just one entry
// of a batch is wrong.
TEST_F(PendingCandidateTest, DurationChangesAreCheckedBeforeAnythingIsWritten) {
    ready(2, 5, 10);
    stage(ranges_of(10));
    EpisodePlanService service;
    // Reading once first lets any refresh reach the disk before the bytes are noted; otherwise a
    // later difference could come from the refresh and not from a rejected change.
    service.get_pending_candidate(ctx);
    const std::string before = bytes_of(candidate_file());
    // The limits 10 and 600 are inclusive, so 9 and 601 are the nearest values that must be
    // refused.
    EXPECT_EQ(error_of([&] { service.update_candidate_duration(ctx, 3, 9); }),
              "单集参考时长必须处于10–600秒。");
    EXPECT_EQ(error_of([&] { service.update_candidate_duration(ctx, 3, 601); }),
              "单集参考时长必须处于10–600秒。");
    EXPECT_EQ(error_of([&] { service.update_candidate_durations(ctx, {}); }), "没有需要调整的分集时长。");
    // Episode 3 exists and 90 is in range, yet the missing episode 12 refuses the whole batch;
    // nothing is applied in part.
    EXPECT_EQ(error_of([&] {
                  service.update_candidate_durations(ctx, {{3, 90}, {12, 80}});
              }),
              "候选中不存在第12集。");
    // The missing numbers are given as 13 and then 12 but reported in ascending order, gathered
    // into one message.
    EXPECT_EQ(error_of([&] {
                  service.update_candidate_durations(ctx, {{13, 90}, {3, 90}, {12, 80}});
              }),
              "候选中不存在第12、13集。");
    EXPECT_EQ(bytes_of(candidate_file()), before);
}

// A user's duration is kept as an override in the episode's notes, and survives later reads. A
// mark goes away only when the change covers all the episodes it names.
TEST_F(PendingCandidateTest, ADurationChangeOverridesOneEpisodeAndClearsOnlyMarksItCovers) {
    ready(1, 4, 4);
    stage(ranges_of(4));
    EpisodePlanService service;
    // This value is written without an override in the notes. The refresh therefore sets it back
    // to the 60 seconds of the scheme, as checked below.
    edit([](Json& d) { d["episodes"][0]["planned_duration_seconds"] = 33; });
    service.mark_candidate_for_adjustment(ctx, {3}, "DURATION");
    Json c = service.update_candidate_duration(ctx, 3, 90);
    // The mark named episode 3 alone and the change covers it, so the mark has served its purpose
    // and is removed.
    EXPECT_FALSE(c.contains("adjustment_mark"));
    const Json& third = c["episodes"][2];
    EXPECT_EQ(third["planned_duration_seconds"], 90);
    // The new value must reach the override, the authority and the feasibility notes together with
    // the duration itself, or parts of the document would contradict each other.
    EXPECT_EQ(third["planning_notes"]["user_duration_override"]["seconds"], 90);
    EXPECT_EQ(third["planning_notes"]["duration_authority"], "USER_ADJUSTED_REFERENCE");
    EXPECT_EQ(third["planning_notes"]["adaptation_feasibility"]["reference_seconds"], 90);
    EXPECT_EQ(c["episodes"][0]["planned_duration_seconds"], 60) << "no override: the scheme's duration";
    // The audit is computed again after the change: three episodes of 60 seconds and one of 90
    // make 270.
    EXPECT_EQ(c["audit"]["total_duration_seconds"], 60 + 60 + 90 + 60);
    const Json& entry = c["audit_log"].back();
    EXPECT_EQ(entry["action"], "UPDATE_DURATION");
    // The episode number is a text key, because JSON object keys are strings.
    EXPECT_EQ(entry["changes"], (Json{{"3", 90}}));
    // A change of one episode also logs its number and seconds as separate fields; the batch entry
    // further down carries only the map of changes.
    EXPECT_EQ(entry["episode_index"], 3);
    EXPECT_EQ(entry["seconds"], 90);

    // This mark names episodes 3 and 4, while the next change covers 3 and 1. Episode 4 is left
    // uncovered, so the mark must stay.
    service.mark_candidate_for_adjustment(ctx, {3, 4}, "BOUNDARY");
    c = service.update_candidate_durations(ctx, {{3, 80}, {1, 45}});
    EXPECT_EQ(c["adjustment_mark"]["episode_indices"], Json::array({3, 4}));
    EXPECT_EQ(c["audit_log"].back()["action"], "UPDATE_DURATIONS");
    EXPECT_EQ(c["audit_log"].back()["changes"], (Json{{"1", 45}, {"3", 80}}));
    EXPECT_FALSE(c["audit_log"].back().contains("episode_index"));
    EXPECT_EQ(c["episodes"][2]["planned_duration_seconds"], 80);
    // The override stays through later reads.
    EXPECT_EQ((*service.get_pending_candidate(ctx))["episodes"][0]["planned_duration_seconds"], 45);
}

// The audit is computed from the list of drafts alone, without project or database. Three inputs
// cover incomplete fields, a list without issues, and mixed entries with explicit severities and
// unusual shapes.
TEST(CandidateAudit, CountsSeveritiesAndIssues) {
    using S = EpisodePlanService;
    Json drafts = Json::array();
    // Episodes 1 to 3 get one field review entry each, so 7 of 10 count as complete and the
    // percentage is 70.
    for (int i = 1; i <= 10; ++i) {
        Json notes = Json::object();
        if (i <= 3) {
            notes["field_review"] =
                Json::array({Json{{"code", "MODEL_FIELDS_COMPLETED_LOCALLY"}, {"message", "m"}}});
        }
        drafts.push_back(
            Json{{"episode_index", i}, {"planned_duration_seconds", 60}, {"planning_notes", notes}});
    }
    drafts[3]["planning_notes"]["field_review"] = Json::array(); // an empty review counts as complete
    Json audit = S::_candidate_audit(drafts);
    EXPECT_EQ(audit["field_completion_percent"], 70);
    EXPECT_EQ(audit["total_duration_seconds"], 600);
    EXPECT_EQ(audit["status"], "REVIEW_REQUIRED");
    // The entries give no severity of their own; such an issue counts as YELLOW.
    EXPECT_EQ(audit["highest_severity"], "YELLOW");
    ASSERT_EQ(audit["issues"].size(), 3u);
    // The issue is the review entry with its episode number and severity added, so a reader of the
    // audit need not go back to the notes.
    EXPECT_EQ(audit["issues"][0], (Json{{"episode_index", 1},
                                        {"code", "MODEL_FIELDS_COMPLETED_LOCALLY"},
                                        {"message", "m"},
                                        {"severity", "YELLOW"}}));

    // The first draft has neither notes nor a duration. It adds nothing to the total of 45 and
    // raises no issue.
    Json clean = Json::array(
        {Json{{"episode_index", 1}}, Json{{"episode_index", 2}, {"planned_duration_seconds", 45}}});
    audit = S::_candidate_audit(clean);
    EXPECT_EQ(audit["status"], "READY");
    EXPECT_EQ(audit["highest_severity"], "GREEN");
    EXPECT_EQ(audit["source_coverage_percent"], 100);
    EXPECT_EQ(audit["total_duration_seconds"], 45);

    // Single entries, severities and capacity codes.
    Json mixed = Json::array();
    // The severity "warning" is translated to YELLOW. The entry also names episode 7 although it
    // sits in the notes of episode 1, to show which of the two numbers is kept.
    mixed.push_back(Json{{"episode_index", 1},
                         {"planning_notes",
                          {{"semantic_risk_flags", Json::array({Json{{"code", "POSSIBLE_CERTAINTY_UPGRADE"},
                                                                     {"severity", "warning"},
                                                                     {"episode_index", 7}}})}}}});
    // A single object is accepted where other reviews hold a list, and "red" is read regardless of
    // case. The plain string in the second review is skipped, which is why four issues result and
    // not five.
    mixed.push_back(
        Json{{"episode_index", 2},
             {"planning_notes",
              {{"capacity_review", Json{{"code", "ADAPTATION_CONTRACT_CONFLICT"}, {"severity", "red"}}},
               {"source_grounding_review", Json::array({"not a mapping"})}}}});
    mixed.push_back(
        Json{{"episode_index", 3},
             {"planning_notes", {{"capacity_review", Json{{"code", "ADAPTATION_TIME_TOO_LONG"}}}}}});
    mixed.push_back(
        Json{{"episode_index", 4},
             {"planning_notes",
              {{"capacity_review", Json{{"code", "ADAPTATION_TIME_TOO_SHORT"}, {"severity", "ORANGE"}}}}}});
    // A bare number in place of a draft still counts as an episode, with normal capacity and no
    // issue.
    mixed.push_back(Json(5));
    audit = S::_candidate_audit(mixed);
    EXPECT_EQ(audit["episode_count"], 5);
    // Episode 1 and the bare number have no capacity review, which makes the two normal ones. The
    // three different capacity codes fill one of the other counters each.
    EXPECT_EQ(audit["capacity_counts"],
              (Json{{"normal", 2}, {"underfilled", 1}, {"dense", 1}, {"overloaded", 1}}));
    EXPECT_EQ(audit["highest_severity"], "RED");
    ASSERT_EQ(audit["issues"].size(), 4u);
    EXPECT_EQ(audit["issues"][0]["severity"], "YELLOW");
    EXPECT_EQ(audit["issues"][0]["episode_index"], 7) << "the entry's own fields win";
    EXPECT_EQ(audit["issues"][1]["severity"], "RED");
    EXPECT_EQ(audit["issues"][2]["severity"], "YELLOW");
    // Input that is not a list gives an audit of zero episodes and no exception.
    EXPECT_EQ(S::_candidate_audit(Json("x"))["episode_count"], 0);
}

// A route is the pair of provider and model. Its history is counted from the attempt log, with
// results and errors tallied independently, so one record can raise both counters.
TEST_F(PendingCandidateTest, RouteHistoryCountsTheLastTenRecordsOfTheRoute) {
    ready(1, 2, 1);
    // Before the first record there are three zero counters, and the two failure counters are left
    // out entirely.
    EXPECT_EQ(S::_route_history(ctx, "bailian", "qwen"),
              (Json{{"sample_count", 0}, {"candidate_returns", 0}, {"error_records", 0}}));
    // Twelve records push the first two out of the window of ten. If they still counted,
    // error_records would be 8 and not 6.
    for (int i = 0; i < 12; ++i) {
        Json error = i < 2        ? Json("早期错误")
                     : i % 3 == 0 ? Json("上游返回503")
                     : i % 3 == 1 ? Json("字段缺失")
                                  : Json();
        S::_record_ai_attempt(ctx, 1, i % 2 == 0 ? Json{{"episodes", Json::array()}} : Json(),
                              error.is_null() ? std::nullopt
                                              : std::optional<std::string>(error.get<std::string>()),
                              "bailian", "qwen");
    }
    // These two records are the newest in the log, but belong to another provider or to none. They
    // must neither be counted for the first route nor push its records out of the window.
    S::_record_ai_attempt(ctx, 2, Json::object(), "Timed Out", "deepseek", "qwen");
    S::_record_ai_attempt(ctx, 2, Json::object(), "网络错误", std::nullopt, std::nullopt);
    // Records 2..11: errors 503 at 3, 6, 9; 字段缺失 at 4, 7, 10; results at even positions.
    EXPECT_EQ(S::_route_history(ctx, "bailian", "qwen"), (Json{{"sample_count", 10},
                                                               {"candidate_returns", 5},
                                                               {"error_records", 6},
                                                               {"hard_failure_records", 3},
                                                               {"upstream_failure_records", 3}}));
    EXPECT_EQ(S::_route_history(ctx, "deepseek", "qwen")["upstream_failure_records"], 1) << "case-folded";

    // The attempt line format.
    std::ifstream log(S::attempt_log_path(ctx));
    std::string first;
    std::getline(log, first);
    EXPECT_TRUE(first.starts_with("{\"timestamp\": \"")) << first;
    // The expected text fixes the key order, the blanks after commas and colons, and that Chinese
    // characters are written as they are and not as escapes.
    EXPECT_NE(
        first.find("+00:00\", \"attempt\": 1, \"provider\": \"bailian\", \"model\": \"qwen\", \"result\": "
                   "{\"episodes\": []}, \"error\": \"早期错误\"}"),
        std::string::npos)
        << first;

    // The unnamed stream closes at the end of the statement, so the line is on disk before the
    // next read. One line that is not JSON makes the whole history read as empty, even though
    // valid records precede it.
    std::ofstream(S::attempt_log_path(ctx), std::ios::app) << "not json\n";
    EXPECT_EQ(S::_route_history(ctx, "bailian", "qwen"),
              (Json{{"sample_count", 0}, {"candidate_returns", 0}, {"error_records", 0}}));
}

// Applying checks the candidate against the current source blocks before it stores anything. A
// refusal must leave neither episode plans nor a new blueprint revision behind.
TEST_F(PendingCandidateTest, ApplyRefusesBoundariesThatNoLongerFit) {
    ready(2, 3, 3);
    stage({{1, 2}, {3, 4}, {5, 6}});
    EpisodePlanService service;
    // Each case changes its own copy of this document, so no case inherits the damage of the one
    // before.
    const Json base = file_json();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string message;
    };
    const auto b = blocks();
    const std::vector<Case> cases = {
        {"numbers 1, 2, 4", [](Json& d) { d["episodes"][2]["episode_index"] = 4; },
         "候选集号不连续，不能采用。"},
        {"one block short",
         [&](Json& d) {
             // The vector counts from zero: b[4] is the fifth of six blocks. Ending the last
             // episode there leaves the sixth block outside the candidate.
             d["episodes"][2]["end_offset"] = b[4].end_offset;
             d["episodes"][2]["end_chapter"] = b[4].chapter_index;
         },
         "候选没有完整覆盖全部授权原文，不能采用。"},
        {"start inside a block", [](Json& d) { d["episodes"][1]["start_offset"] = 1; },
         "第2集边界已无法映射到当前授权原文，不能采用。"},
        {"gap",
         [&](Json& d) {
             // Episode 2 should start at the third block but is moved to b[3], the fourth, so the
             // third belongs to no episode. The fourth block opens the second chapter, which is
             // why the chapter number has to change along with the offset.
             d["episodes"][1]["start_offset"] = b[3].start_offset;
             d["episodes"][1]["start_chapter"] = b[3].chapter_index;
         },
         "第2集与相邻集存在遗漏、重叠或逆序，不能采用。"},
        {"no episodes", [](Json& d) { d["episodes"] = Json::array(); }, "候选没有可采用的分集。"},
    };
    for (const auto& c : cases) {
        Json doc = base;
        c.change(doc);
        put_file(doc);
        // The count is taken anew for each case, since only its change during the refused call
        // matters.
        const int64_t revisions = adaptation_revisions();
        EXPECT_EQ(error_of([&] { service.apply_pending_candidate(ctx); }), c.message) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 0) << c.name;
        EXPECT_EQ(adaptation_revisions(), revisions) << c.name << ": no blueprint stored";
    }
    // The episodes are ordered by number before the check.
    Json shuffled = base;
    // Order in the file is not significant: with the first and last entries exchanged, the numbers
    // are still 1, 2 and 3 and the candidate can be applied.
    std::swap(shuffled["episodes"][0], shuffled["episodes"][2]);
    put_file(shuffled);
    EXPECT_EQ(service.apply_pending_candidate(ctx).plans.size(), 3u);
}

// Replacing twelve scripted plans by ten drops work, so the database is copied first. A second
// adoption with the same number of episodes needs no copy but still sends the scripts back for
// revision.
TEST_F(PendingCandidateTest, ApplyingBacksUpOnlyWhenScriptsExistAndTheCountChanges) {
    ready(3, 4, 10);
    for (int i = 1; i <= 12; ++i) {
        add_plan_with_script(i);
    }
    stage(ten_over_twelve());
    EpisodePlanService service;
    // Noted before applying, because earlier setup may already have stored adaptation revisions.
    const auto revisions_before = adaptation_revisions();
    auto [rows, backup, marked] = service.apply_pending_candidate(ctx);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(marked, 10) << "the two dropped episodes take their scripts along";
    ASSERT_TRUE(backup.has_value());
    // Exactly one file with this reason must exist, and it must be the one whose path was
    // returned.
    EXPECT_EQ(backups("before_episode_candidate_apply"), std::vector<fs::path>{*backup});
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM episode_script_revisions"), 10);
    for (const auto& state : revision_states()) {
        EXPECT_EQ(state.second, "NEEDS_REVISION");
    }
    // The backup holds the twelve plans as they were.
    {
        // The copy is opened read-only, so looking at it cannot alter it. Its twelve plans show
        // that it was made before the surplus rows were deleted.
        SQLite::Database copy(backup->string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM episode_plans").getInt(), 12);
    }
    const Json applied = file_json();
    EXPECT_EQ(applied["status"], "APPLIED");
    EXPECT_EQ(applied["backup_path"], backup->string());
    EXPECT_EQ(applied["audit_log"].back()["action"], "APPLY");
    // The log keeps the audit status under which the user accepted the plan.
    EXPECT_EQ(applied["audit_log"].back()["accepted_review_status"], applied["audit"]["status"]);
    // The file is still present but its status is now APPLIED, so it no longer counts as pending
    // and cannot be applied twice.
    EXPECT_FALSE(service.get_pending_candidate(ctx).has_value());
    EXPECT_TRUE(fs::exists(candidate_file())) << "an applied candidate stays in place";
    EXPECT_EQ(project_status(), "EPISODE_PLAN_AI_BALANCED");
    // A blueprint build (when the inputs changed) and the plan record, neither activated.
    EXPECT_GE(adaptation_revisions(), revisions_before + 1);
    const Json record = write([&](db::Connection& c) {
        // The highest version is the newest record, with rowid deciding between equal versions.
        auto rev = db::query_one<db::StoryDossierRevision>(
            c, "WHERE layer_type = 'ADAPTATION' ORDER BY version_no DESC, rowid DESC LIMIT 1");
        EXPECT_EQ(rev->status, "DRAFT");
        EXPECT_EQ(rev->change_summary, "用户采用AI分集候选，共10集");
        return json_text::loads(rev->content_json);
    });
    EXPECT_EQ(record["record_type"], "AI_BALANCED_EPISODE_PLAN");
    EXPECT_EQ(record["candidate_id"], applied["candidate_id"]);
    ASSERT_EQ(record["episodes"].size(), 10u);
    // The record points to the stored plan by the row's id and repeats its final source offset,
    // which ties it to the saved rows and not just to the candidate.
    EXPECT_EQ(record["episodes"][9]["episode_id"], rows[9].id);
    EXPECT_EQ(record["episodes"][9]["source_end_offset"], rows[9].source_end_offset);

    // Ten plans before: no backup.
    stage(ten_over_twelve());
    // Ten plans are replaced by ten, so no backup is made. The file then holds an empty
    // backup_path, and the number of backups stays at one.
    auto second = service.apply_pending_candidate(ctx);
    EXPECT_FALSE(second.backup.has_value());
    EXPECT_EQ(second.marked_scripts, 10);
    EXPECT_EQ(file_json()["backup_path"], "");
    EXPECT_EQ(backups("before_episode_candidate_apply").size(), 1u);
}

// The blueprint an adoption stores is composed while the plans are saved; it must be the one the saved
// plans compose: the scheme's adopted count is the new number of episodes.
TEST_F(PendingCandidateTest, TheBlueprintAnAdoptionStoresIsTheOneItsSavedPlansCompose) {
    ready(3, 4, 10);
    for (int i = 1; i <= 12; ++i) {
        add_plan_with_script(i);
    }
    // Setting the old count to 12 makes a wrong order visible: a blueprint composed from the
    // selection as it was before the adoption would say 12 where 10 is expected.
    exec("UPDATE adaptation_plan_selections SET episode_count = 12");
    stage(ten_over_twelve());
    EpisodePlanService().apply_pending_candidate(ctx);
    const AdaptationBlueprintService blueprints;
    const std::optional<Json> stored = blueprints.get_latest(ctx);
    ASSERT_TRUE(stored.has_value());
    // The count appears in two sections of the blueprint, and both must show the new number.
    EXPECT_EQ((*stored)["series_dramatic_contract"]["episode_count"], 10);
    EXPECT_EQ((*stored)["requirement_contract"]["adopted_episode_count"], 10);
    // Building again is compared in content and in the number of revisions, as an equal result
    // must not be stored a second time.
    const int64_t revisions = adaptation_revisions();
    EXPECT_EQ(blueprints.build(ctx), *stored) << "composed again from what is stored now";
    EXPECT_EQ(adaptation_revisions(), revisions) << "an equal blueprint adds no revision";
}

// The adoption answers its question from what the question read, unless the candidate file or the
// planning inputs changed in between: then it reads them again, and adopts or refuses as a fresh read
// would.
TEST_F(PendingCandidateTest, AnAdoptionTakesWhatItsQuestionReadOnlyWhileNothingChangedSince) {
    // Each case names the change made between read and adoption, whether the earlier read may be
    // reused, and the outcome. An empty message means that the adoption must succeed.
    struct Case {
        const char* name;
        std::function<void()> between; // after the question's read, before the answer
        bool reused;
        std::string title;   // of the second stored plan; empty: nothing stored
        std::string message; // the refusal
    };
    // The requirement case alters nothing but a timestamp, which is enough to force a new read.
    // Changes to the selection or requirement still let the adoption succeed, while a discarded
    // candidate or withdrawn rights refuse it.
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, true, "", ""},
        {"candidate edited", [&] { edit([](Json& doc) { doc["episodes"][1]["title"] = "改过的标题"; }); },
         false, "改过的标题", ""},
        {"candidate discarded", [&] { edit([](Json& doc) { doc["status"] = "DISCARDED"; }); }, false, "",
         "当前没有待采用的AI分集候选。"},
        {"selection changed", [&] { set_target(3, 90); }, false, "", ""},
        {"requirement changed",
         [&] { exec("UPDATE requirements SET updated_at = '2030-01-01 00:00:00.000000'"); }, false, "", ""},
        {"rights withdrawn", [&] { exec("UPDATE license_ranges SET is_active = 0"); }, false, "",
         "没有可用于分集规划的正式授权章节。"},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A project of its own for every case.
        ctx = ProjectService().create_project(dir.path(), fmt::format("采用{}", ++made));
        ready(2, 3, 3);
        const Json staged = stage({{1, 2}, {3, 4}, {5, 6}});
        EpisodePlanService service;
        const std::optional<S::CandidateRead> read = service.read_pending_candidate(ctx);
        ASSERT_TRUE(read.has_value());
        // The read carries the planning inputs as well as the candidate, so that the adoption can
        // reuse both.
        ASSERT_TRUE(read->inputs);
        // The read also keeps the exact text of the file, which makes a later edit detectable.
        EXPECT_EQ(read->stored_text, bytes_of(candidate_file()));
        c.between();
        // The flag starts as the opposite of what is expected, so the check fails if the service
        // never sets it.
        bool reused = !c.reused;
        // The flag must be set for a refusal too, showing that the old read was given up before
        // the error was raised.
        if (!c.message.empty()) {
            EXPECT_EQ(error_of([&] { service.apply_pending_candidate(ctx, *read, &reused); }), c.message);
            EXPECT_EQ(count("SELECT COUNT(*) FROM episode_plans"), 0);
            EXPECT_EQ(reused, c.reused);
            continue;
        }
        const auto applied = service.apply_pending_candidate(ctx, *read, &reused);
        EXPECT_EQ(reused, c.reused);
        ASSERT_EQ(applied.plans.size(), 3u);
        const std::string title =
            c.title.empty() ? staged["episodes"][1]["title"].get<std::string>() : c.title;
        EXPECT_EQ(plans()[1].episode_title, title);
        EXPECT_EQ(file_json()["status"], "APPLIED");
        // The plan must belong to the current selection, which matters most in the case where the
        // selection was changed after the read.
        EXPECT_EQ(plans()[1].selection_id, selection().id);
    }
}

// The title of a stored episode is built from the chapters it touches: a range joined by 至 when
// there are two, the plain title when there is one.
TEST_F(PendingCandidateTest, ACrossChapterEpisodeIsStoredWithBothTitlesJoinedWithoutBlanks) {
    ready(4, 2, 3);
    // With two blocks per chapter, blocks 5 to 7 start in chapter 3 and end in chapter 4, blocks 1
    // to 4 fill chapters 1 and 2, and block 8 lies in chapter 4 alone.
    stage({{1, 4}, {5, 7}, {8, 8}});
    const auto [rows, backup, marked] = EpisodePlanService().apply_pending_candidate(ctx);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(marked, 0) << "no scripts, none marked";
    EXPECT_EQ(rows[1].source_chapter_title, "第3章至第4章");
    EXPECT_EQ(rows[1].source_start_chapter_index, 3);
    EXPECT_EQ(rows[1].source_end_chapter_index, 4);
    EXPECT_EQ(rows[0].source_chapter_title, "第1章至第2章");
    EXPECT_EQ(rows[2].source_chapter_title, "第4章");
    // The expected count adds up the lengths of blocks 5, 6 and 7, which are indices 4 to 6, so
    // that anything lying between the blocks would not be counted.
    const auto b = blocks();
    EXPECT_EQ(rows[1].source_char_count, (b[4].end_offset - b[4].start_offset) +
                                             (b[5].end_offset - b[5].start_offset) +
                                             (b[6].end_offset - b[6].start_offset));
    EXPECT_FALSE(backup.has_value());
}

// Reading a candidate repairs what can be completed locally and reports the rest. Doing so again
// on the repaired document must change nothing, or the review entries would pile up with each
// read.
TEST_F(PendingCandidateTest, TheRefreshCompletesTheLastHandoffAndReportsPlaceholdersOnce) {
    ready(1, 4, 2);
    stage({{1, 2}, {3, 4}});
    edit([](Json& d) {
        // The edits cover different kinds of missing content: a placeholder word, a list holding
        // just a placeholder, an absent field, and a hook that merely names an episode.
        d["episodes"][1]["planning_notes"]["handoff_to_next"] = "无";
        d["episodes"][0]["planning_notes"]["episode_goal"] = "待定";
        d["episodes"][0]["planning_notes"]["must_keep_events"] = Json::array({"N/A"});
        d["episodes"][0]["planning_notes"].erase("turning_point");
        d["episodes"][0]["opening_hook"] = "第3集";
    });
    EpisodePlanService service;
    const Json first = *service.get_pending_candidate(ctx);
    const Json& last_notes = first["episodes"][1]["planning_notes"];
    // The last episode has no successor, so its handoff gets a fixed closing text, and the
    // completed field is named in the notes.
    EXPECT_EQ(last_notes["handoff_to_next"], "全剧结束，无下一集承接");
    EXPECT_EQ(last_notes["auto_completed_fields"], Json::array({"handoff_to_next"}));
    const Json& one = first["episodes"][0];
    EXPECT_EQ(one["opening_hook"], "开场：林舟在第1章第1段推开旧门，看见新的线索。");
    EXPECT_EQ(one["used_field_fallback"], true);
    Json codes = Json::array();
    for (const auto& e : one["planning_notes"]["field_review"]) {
        codes.push_back(e["code"]);
    }
    // The hook is replaced and reported as completed, while the story fields are only listed as
    // incomplete. The codes must come in this order.
    EXPECT_EQ(codes,
              Json::array({"INVALID_OPENING_HOOK_COMPLETED_LOCALLY", "MODEL_STORY_FIELDS_INCOMPLETE"}));
    // The message lists the fields in the service's own order, not in the order in which this test
    // damaged them.
    EXPECT_EQ(one["planning_notes"]["field_review"][1]["message"],
              "第1集剧情字段使用无效占位内容：episode_goal、turning_point、must_keep_events。");
    EXPECT_EQ(one["planning_notes"]["field_review"][1]["invalid_fields"],
              Json::array({"episode_goal", "turning_point", "must_keep_events"}));
    EXPECT_EQ(first["status"], "REVIEW_REQUIRED");

    // A second and a third read find nothing more to change.
    const auto written = inode_of(candidate_file());
    EXPECT_TRUE(same_document(*service.get_pending_candidate(ctx), first));
    EXPECT_TRUE(same_document(*service.get_pending_candidate(ctx), first));
    EXPECT_EQ(inode_of(candidate_file()), written);
}

// A hook can only be completed from source text. When the episode's chapters have none, the
// rejected hook stays and the notes must not claim that it was completed.
TEST_F(PendingCandidateTest, ARejectedHookWithoutBlocksStaysWithoutAnEntry) {
    ready(1, 4, 2);
    stage({{1, 2}, {3, 4}});
    edit([](Json& d) {
        // The project has one chapter, so chapter 9 leads to no blocks from which a new hook could
        // be composed.
        d["episodes"][0]["opening_hook"] = "标题";
        d["episodes"][0]["start_chapter"] = 9;
        d["episodes"][0]["end_chapter"] = 9;
    });
    const Json read = *EpisodePlanService().get_pending_candidate(ctx);
    EXPECT_EQ(read["episodes"][0]["opening_hook"], "标题");
    // The default list covers notes without any field review, for which the loop simply has
    // nothing to check.
    for (const auto& e : read["episodes"][0]["planning_notes"].value("field_review", Json::array())) {
        EXPECT_NE(e["code"], "INVALID_OPENING_HOOK_COMPLETED_LOCALLY");
    }
}

// Discarding takes the file out of the pending place and keeps it in the history with its new
// status and a log entry. The history file is named after the candidate id only when the id
// matches the expected form.
TEST_F(PendingCandidateTest, DiscardMovesTheCandidateIntoTheHistoryUnderASafeName) {
    ready(1, 4, 2);
    EpisodePlanService service;
    // With nothing staged, discard reports false and does not throw.
    EXPECT_FALSE(service.discard_pending_candidate(ctx));
    const Json staged = stage({{1, 2}, {3, 4}});
    ASSERT_TRUE(service.discard_pending_candidate(ctx));
    EXPECT_FALSE(fs::exists(candidate_file()));
    const fs::path kept =
        S::candidate_history_dir(ctx) / (staged["candidate_id"].get<std::string>() + ".json");
    const Json history = json_text::loads(files::read_bytes(kept));
    EXPECT_EQ(history["status"], "DISCARDED");
    EXPECT_EQ(history["audit_log"].back()["action"], "DISCARD");
    // The document and its log entry must share one timestamp.
    EXPECT_EQ(history["discarded_at"], history["audit_log"].back()["at"]);
    EXPECT_FALSE(service.discard_pending_candidate(ctx));

    // An id from a file names the history file only when it has the id's form.
    for (const Json& id : {Json("../../escape"), Json("EPC_0123456789ab"), Json(12), Json()}) {
        stage({{1, 2}, {3, 4}});
        edit([&](Json& d) {
            if (id.is_null()) {
                d.erase("candidate_id");
            } else {
                d["candidate_id"] = id;
            }
        });
        ASSERT_TRUE(service.discard_pending_candidate(ctx));
        EXPECT_TRUE(fs::exists(S::candidate_history_dir(ctx) / "candidate.json")) << id.dump();
        // Removed after each round; a leftover file would let the next case pass without having
        // written anything.
        fs::remove(S::candidate_history_dir(ctx) / "candidate.json");
    }
    // The id with parent steps must not have placed a file outside the history directory, neither
    // in the project root nor in its cache directory.
    EXPECT_FALSE(fs::exists(ctx.root / "escape.json"));
    EXPECT_FALSE(fs::exists(ctx.root / "cache" / "escape.json"));
}

} // namespace
} // namespace zorvan::test
