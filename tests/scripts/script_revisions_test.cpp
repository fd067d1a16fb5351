// Script versions: review, hand edits, import, publishing, imbalance and relabelling.

#include "pipeline_fixture.h"

#include "core/files.h"
#include "services/project/story_dossier_service.h"
#include "services/project/workflow_task_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace zorvan::revisions_test {

using namespace test_pipeline;
using S = EpisodeScriptService;
using test::error_of;

// Settings that add_revision turns into one stored script version. The defaults describe a version
// that approve accepts: linked to a story profile, not RED and still PENDING. Tests fill it with
// designated initializers, which C++ requires in declaration order, so reordering the fields
// breaks calls such as {.model = ..., .link = false}.
struct VersionRow {
    int version = 1;
    std::string risk = "GREEN";
    std::string review = "PENDING";
    std::string status = "DRAFT";
    std::string model = MODEL;
    // Decides whether a context link row to the fixture's profile is written with the version.
    // Without one, approve treats the version as older than the story profile and refuses it,
    // unless its model is MANUAL_IMPORT_MODEL.
    bool link = true;
    Json issues = Json::array();
    // This quote can be found in the source chapters, so the evidence relabelling accepts it. A
    // test that needs untraceable evidence has to replace it.
    Json evidence = Json::array({"林舟推开仓库的门"});
    // Unset leaves the decision_question column null, while the copy inside self_check_json
    // becomes an empty string.
    std::optional<std::string> question = std::nullopt;
    // 150 characters lie inside the 99 to 240 range of a 60-second episode, so a default version
    // counts as neither overloaded nor underfilled in the imbalance check.
    int spoken = 150;
    int target = 60;
    // Unset stores the text rendered from the same answer as the scenes, so text and scenes agree
    // until a test edits one of them.
    std::optional<std::string> full_text = std::nullopt;
};

// Gives each test its own project with three episode plans, a service on it and one story profile.
// Members are initialised in declaration order: the service takes its options from project and
// clients, so both must stay above it, and the profile row has to exist before a version can link
// to it.
class ScriptRevisionsTest : public ::testing::Test {
protected:
    ScriptProject project{3};
    FakeClients clients;
    S service{project.options(clients)};
    std::string profile_id = project.add_profile();

    // Writes a version row straight into the database instead of going through the service, so a
    // test can start from states that normal saving would not give, such as a RED draft or an
    // unlinked one. The episode's plan must exist already. The returned object is a copy from the
    // moment of insertion and doesn't follow later changes; use reload for those.
    db::EpisodeScriptRevision add_revision(int episode, VersionRow want = {}) {
        const db::EpisodePlan plan = project.plan(episode);
        Json doc = legacy_answer(want.risk, want.issues);
        return project.write([&](db::Connection& c) {
            db::EpisodeScriptRevision r;
            r.id = new_id("SCR");
            r.project_id = project.ctx.project_id;
            r.episode_plan_id = plan.id;
            r.version_no = want.version;
            r.status = want.status;
            r.human_review_status = want.review;
            r.model = want.model;
            r.rule_pack_id = S::RULE_PACK_ID;
            r.rule_pack_version = "1.0.0";
            r.script_title = "夜探";
            r.target_duration_seconds = want.target;
            r.estimated_spoken_chars = want.spoken;
            r.opening_hook = "林舟推开仓库的门。";
            r.ending_cliffhanger = "暗格里传出敲击声。";
            r.scenes_json = json_text::dumps(doc["scenes"]);
            r.full_script_text = want.full_text ? *want.full_text : S::_render_script(episode, doc);
            r.source_evidence_json = json_text::dumps(want.evidence);
            r.adaptation_changes_json = "[]";
            r.continuity_ledger_json = json_text::dumps(doc["continuity_ledger"]);
            // The decision question is held twice, here and in its own column. Both are filled
            // from the same setting because relabelling is expected to clear the two together.
            Json check = doc["self_check"];
            check["decision_question"] = want.question.value_or("");
            r.self_check_json = json_text::dumps(check);
            r.risk_level = want.risk;
            r.issues_json = json_text::dumps(want.issues);
            r.auto_fixes_json = "[]";
            r.decision_question = want.question;
            db::insert(c, r);
            // The link goes in after the revision because it refers to that row's id as well as to
            // the profile.
            if (want.link) {
                db::EpisodeScriptContextLink l;
                l.id = new_id("SCL");
                l.project_id = project.ctx.project_id;
                l.episode_script_revision_id = r.id;
                l.story_context_profile_id = profile_id;
                db::insert(c, l);
            }
            return r;
        });
    }

    // Reads the row as it is stored now. Needed wherever a call changes a version other than the
    // one it returns, as approving does to the version approved before. The id must exist, since
    // the result is dereferenced without a check.
    db::EpisodeScriptRevision reload(const std::string& id) {
        return project.write(
            [&](db::Connection& c) { return *db::get_by_id<db::EpisodeScriptRevision>(c, id); });
    }

    std::string project_status() {
        return project.write([&](db::Connection& c) {
            return db::get_by_id<db::Project>(c, project.ctx.project_id)->project_status;
        });
    }

    // Counts entries whose name contains the import marker. directory_iterator throws when the
    // folder doesn't exist, so this relies on the project having a backups folder even where a
    // test expects a count of zero.
    int backups() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(project.ctx.root / "backups")) {
            n += e.path().filename().string().find("before_import_script") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Failure notes live on the episode plan, not on a script version, under the
    // script_generation_failure key. The plan is read again on each call, so the result shows the
    // latest write.
    Json notes(int episode) { return json_text::loads(project.plan(episode).planning_notes_json); }

    // Brings the three plans of the fixture to the state publishing asks for. A test that adds a
    // fourth plan must approve a version for it separately.
    void approve_all_three() {
        for (int i = 1; i <= 3; ++i) {
            service.approve(project.ctx, add_revision(i).id);
        }
    }
};

// ---- review ----------------------------------------------------------------------------------------

TEST_F(ScriptRevisionsTest, ApprovalRefusalsComeInTheirOrder) {
    // Builds rows that break several rules at once, so the message reveals which check runs first.
    // With no link, NEEDS_REVISION and RED together, the link message wins. With the link
    // restored, the review state is named, and only when that is PENDING does the RED risk show.
    // The rows are versions 1 to 4 of the same episode.
    VersionRow all_wrong;
    all_wrong.link = false;
    all_wrong.review = "NEEDS_REVISION";
    all_wrong.risk = "RED";
    const auto legacy = add_revision(1, all_wrong);
    VersionRow needs_and_red = all_wrong;
    needs_and_red.link = true;
    needs_and_red.version = 2;
    const auto needs = add_revision(1, needs_and_red);
    VersionRow red;
    red.risk = "RED";
    red.version = 3;
    const auto red_rev = add_revision(1, red);
    // An imported version has no link either, yet it must get past the link check. Making it RED
    // proves that: it is refused for its risk and not for the absent profile.
    VersionRow imported_red = red;
    imported_red.link = false;
    imported_red.model = MANUAL_IMPORT_MODEL;
    imported_red.version = 4;
    const auto imported = add_revision(1, imported_red);

    struct Case {
        std::string id;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"SCR_000000000000", "找不到剧本版本。"},
             {legacy.id, "这是全书理解档案建立前的旧版剧本，请重新生成后再通过。"},
             {needs.id, "分集规划已经更新，请重新生成本集后再确认。"},
             {red_rev.id, "本集存在必须决定的问题，修正后才能通过。"},
             {imported.id, "本集存在必须决定的问题，修正后才能通过。"},
         }) {
        EXPECT_EQ(error_of([&] { service.approve(project.ctx, c.id); }), c.message) << c.id;
    }
    // Another project's revision counts as missing.
    ScriptProject other{1};
    EXPECT_EQ(error_of([&] { S(other.options(clients)).approve(other.ctx, red_rev.id); }),
              "找不到剧本版本。");
}

TEST_F(ScriptRevisionsTest, ApprovingAVersionSupersedesTheEarlierApprovalAndAnyVersionMayBeApproved) {
    const auto v1 = add_revision(1, {.version = 1});
    const auto v2 = add_revision(1, {.version = 2});
    const auto v3 = add_revision(1, {.version = 3});
    service.approve(project.ctx, v2.id);
    const auto approved = service.approve(project.ctx, v3.id);
    EXPECT_EQ(approved.status, "APPROVED");
    EXPECT_TRUE(approved.reviewed_at.has_value());
    EXPECT_EQ(reload(v2.id).status, "SUPERSEDED");
    EXPECT_EQ(reload(v2.id).human_review_status, "SUPERSEDED");
    // Version 1 is untouched because only the version that held the approval steps back; drafts of
    // the same episode keep their state.
    EXPECT_EQ(reload(v1.id).status, "DRAFT");
    // An older version may be approved again; the newer approval then steps back.
    service.approve(project.ctx, v1.id);
    EXPECT_EQ(reload(v3.id).status, "SUPERSEDED");
    EXPECT_EQ(reload(v1.id).human_review_status, "APPROVED");
}

TEST_F(ScriptRevisionsTest, HandEditsAndRejection) {
    const auto rev = add_revision(1);
    // The id doesn't exist and the text is too short. Getting the length message shows that the
    // text is checked before the version is looked up; the same id with a long enough text then
    // gives the lookup error.
    EXPECT_EQ(error_of([&] { service.save_manual_text(project.ctx, "SCR_000000000000", "短"); }),
              "完整剧本文字过少，无法保存。");
    // Starts and ends with spaces so that the comparison with text::trim below shows the stored
    // text is trimmed, while the blank line inside it stays.
    const std::string long_text =
        "  第1集｜夜探\n\n场景1：仓库（夜）\n动作：林舟推开门，屋里一片漆黑，他举起手电照向墙角。 ";
    EXPECT_EQ(error_of([&] { service.save_manual_text(project.ctx, "SCR_000000000000", long_text); }),
              "找不到剧本版本。");

    // Approved first, so the edit has an approval to take back: the same row returns to DRAFT with
    // review state EDITED and has to be approved again before it can be published.
    service.approve(project.ctx, rev.id);
    const auto edited = service.save_manual_text(project.ctx, rev.id, long_text);
    EXPECT_EQ(edited.full_script_text, text::trim(long_text));
    EXPECT_EQ(edited.status, "DRAFT");
    EXPECT_EQ(edited.human_review_status, "EDITED");
    // Only the text changes. The stored scenes still describe the script before the edit, which is
    // why publishing writes an empty scene list for a version edited by hand.
    EXPECT_EQ(edited.scenes_json, rev.scenes_json);

    const auto rejected = service.mark_needs_revision(project.ctx, rev.id);
    EXPECT_EQ(rejected.human_review_status, "NEEDS_REVISION");
    EXPECT_TRUE(rejected.reviewed_at.has_value());
    // Once a version is marked NEEDS_REVISION, hand edits are refused as well as approval; the
    // message asks for the episode to be generated again first.
    EXPECT_EQ(error_of([&] { service.save_manual_text(project.ctx, rev.id, long_text); }),
              "分集规划已经更新，请先重新生成本集，再进行人工修改。");
    EXPECT_EQ(error_of([&] { service.mark_needs_revision(project.ctx, "SCR_000000000000"); }),
              "找不到剧本版本。");

    // Text typed on a version is refused once a newer one exists; the newer one is left as it was.
    const auto older = add_revision(2);
    const auto newer = add_revision(2, {.version = 2});
    // Called twice on purpose: once for the exception type, which lets a caller tell this refusal
    // from other errors, and once for the message. The first refusal changes nothing, so the
    // second call meets the same state.
    EXPECT_THROW(service.save_manual_text(project.ctx, older.id, long_text), NewerScriptVersionError);
    EXPECT_EQ(error_of([&] { service.save_manual_text(project.ctx, older.id, long_text); }),
              "本集已经有更新的剧本版本，你的修改没有保存到旧版本。请先查看新版本，再决定是否保留你的修改。");
    EXPECT_EQ(reload(older.id).full_script_text, older.full_script_text);
    EXPECT_EQ(reload(newer.id).full_script_text, newer.full_script_text);
    EXPECT_EQ(service.save_manual_text(project.ctx, newer.id, long_text).full_script_text,
              text::trim(long_text));
}

// review_fields works on a row alone, without a project or a database, so the rows here are built
// in memory. It has to cope with whatever JSON is stored in the columns, unreadable text included,
// and must not throw.
TEST(ScriptReviewFields, EntriesOfAnyShapeBecomeText) {
    struct Case {
        const char* name;
        std::string issues;
        std::string changes;
        std::string ledger;
        std::string scenes;
        std::vector<std::string> issue_texts;
        std::vector<ScriptAdaptationChange> change_texts;
        std::string end_state;
        // Unset when the scenes column holds no list, which differs from a list with zero entries.
        // A single scene object that isn't wrapped in a list also gives no count.
        std::optional<int> scene_count;
    };
    // The end state is the ledger printed again with an indent of two, so the compact [1] comes
    // back on three lines. A ledger that can't be parsed gives {} instead of an empty string. In
    // the odd entries, four issues become three texts, because the null leaves no gap behind.
    const std::vector<Case> cases = {
        {"plain",
         R"(["对白略多"])",
         R"([{"type": "合并", "source": "两段", "adaptation": "一段", "reason": "节奏"}])",
         R"({"地点": "仓库"})",
         R"([{"scene_no": 1}, {"scene_no": 2}])",
         {"对白略多"},
         {{"合并", "两段", "一段", "节奏"}},
         "{\n  \"地点\": \"仓库\"\n}",
         2},
        // Non-strings are shown as JSON text, nulls dropped; a note that is no mapping gives empty fields.
        {"odd entries",
         R"(["甲", 3, null, {"a": 1}])",
         R"(["随手记", {"type": 2, "reason": null}])",
         "[1]",
         R"({"scene_no": 1})",
         {"甲", "3", "{\"a\": 1}"},
         {{"", "", "", ""}, {"2", "", "", ""}},
         "[\n  1\n]",
         std::nullopt},
        {"unreadable", "不是JSON", "{", "", "", {}, {}, "{}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db::EpisodeScriptRevision revision;
        revision.issues_json = c.issues;
        // The same input goes into three columns because issues, automatic corrections and source
        // evidence are expected to be converted by the same rules.
        revision.auto_fixes_json = c.issues;
        revision.source_evidence_json = c.issues;
        revision.adaptation_changes_json = c.changes;
        revision.continuity_ledger_json = c.ledger;
        revision.scenes_json = c.scenes;
        const ScriptReviewFields fields = EpisodeScriptService::review_fields(revision);
        EXPECT_EQ(fields.issues, c.issue_texts);
        EXPECT_EQ(fields.auto_fixes, c.issue_texts);
        EXPECT_EQ(fields.source_evidence, c.issue_texts);
        // Stops the test here if the sizes differ; the loop below indexes both lists by the
        // expected size and would otherwise read past the end of the result.
        ASSERT_EQ(fields.adaptation_changes.size(), c.change_texts.size());
        for (std::size_t i = 0; i < c.change_texts.size(); ++i) {
            const auto& got = fields.adaptation_changes[i];
            const auto& want = c.change_texts[i];
            EXPECT_EQ(std::tie(got.type, got.source, got.adaptation, got.reason),
                      std::tie(want.type, want.source, want.adaptation, want.reason));
        }
        EXPECT_EQ(fields.end_state, c.end_state);
        EXPECT_EQ(fields.scene_count, c.scene_count);
    }
}

TEST(ScriptReviewFields, RetryableFailureNote) {
    // Wraps the notes text in a bare plan, since retryable_failure looks at nothing but the plan
    // it is given.
    const auto failure_of = [](const std::string& notes) {
        db::EpisodePlan plan;
        plan.planning_notes_json = notes;
        return EpisodeScriptService::retryable_failure(plan);
    };
    EXPECT_EQ(failure_of(R"({"script_generation_failure": {"status": "RETRYABLE", "message": "超时"}})"),
              "超时");
    // An empty string still means that a failure is recorded, only without a message. Callers must
    // therefore test whether the optional holds a value, not whether the text is empty.
    EXPECT_EQ(failure_of(R"({"script_generation_failure": {"status": "RETRYABLE"}})"), "");
    EXPECT_EQ(failure_of(R"({"script_generation_failure": {"status": "DONE", "message": "超时"}})"),
              std::nullopt);
    // The entry is a plain string instead of an object, so it has no status to read and counts as
    // no failure. The notes that can't be parsed below end the same way, without an exception.
    EXPECT_EQ(failure_of(R"({"script_generation_failure": "超时"})"), std::nullopt);
    EXPECT_EQ(failure_of("{}"), std::nullopt);
    EXPECT_EQ(failure_of("坏的"), std::nullopt);
}

// The batch passes over versions that approve would refuse, where a single approval would throw.
// One row is set up for each reason to be passed over, next to the two that qualify.
TEST_F(ScriptRevisionsTest, ApproveAllSafeTakesOnlyLinkedOrImportedPendingNonRedVersions) {
    add_revision(1);                                                // approved
    add_revision(2, {.risk = "RED"});                               // red
    add_revision(3, {.model = MANUAL_IMPORT_MODEL, .link = false}); // imported: approved
    // The fixture creates three plans only, so further episodes need a plan before a version can
    // be attached to them.
    project.add_plan(4, 3, 3);
    add_revision(4, {.link = false}); // before the story profile
    project.add_plan(5, 3, 3);
    add_revision(5, {.review = "NEEDS_REVISION"});
    project.add_plan(6, 3, 3);
    add_revision(6, {.review = "APPROVED", .status = "APPROVED"}); // already approved
    project.add_plan(7, 3, 3);                                     // no version
    // Episodes 1 and 3 count. Episode 2 is RED, 4 has neither a link nor the import model, 5 is
    // NEEDS_REVISION, 6 was approved before and 7 has no version.
    EXPECT_EQ(service.approve_all_safe(project.ctx), 2);
    const auto items = service.list_latest(project.ctx);
    // list_latest gives an entry for each plan, in episode order, even for one without a version;
    // its script is then unset. The size is asserted first because the lines below index up to 6.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0].script->human_review_status, "APPROVED");
    EXPECT_EQ(items[1].script->human_review_status, "PENDING");
    EXPECT_EQ(items[2].script->human_review_status, "APPROVED");
    EXPECT_FALSE(items[2].context_profile_id.has_value());
    EXPECT_EQ(items[0].context_profile_id, profile_id);
    EXPECT_FALSE(items[6].script.has_value());
}

// ---- saving ----------------------------------------------------------------------------------------

TEST_F(ScriptRevisionsTest, SaveNumbersVersionsLinksThemAndClearsTheFailureNote) {
    // The note is recorded first and its presence asserted, so that its absence at the end proves
    // that saving removed it.
    service.record_generation_failure(project.ctx, 1, "网络中断");
    ASSERT_TRUE(notes(1).contains("script_generation_failure"));
    // _save is given an answer that has been normalised and then checked, in that order. The 60,
    // 45 and 75 are the target length and its lower and upper bounds in seconds.
    Json doc =
        S::_normalize_result_shape(legacy_answer("YELLOW", Json::array({"对白偏长"})), project.plan(1));
    S::_validate_and_check(doc, ScriptProject::chapter_text(1), 60, 45, 75);
    // Set after the check, so the question that is saved is exactly this one.
    doc["self_check"]["decision_question"] = "是否保留？";

    // 55 differs on purpose from the 60 used in the check above: the stored target duration then
    // shows that _save takes it from its argument.
    const auto first = service._save(project.ctx, project.plan(1), MODEL, "1.0.0", 55, profile_id, doc);
    // Saving the identical answer again makes version 2 instead of reusing version 1; versions are
    // numbered within the episode and equal content is not merged.
    const auto second = service._save(project.ctx, project.plan(1), MODEL, "1.0.0", 55, profile_id, doc);
    EXPECT_EQ(first.version_no, 1);
    EXPECT_EQ(second.version_no, 2);
    EXPECT_TRUE(text::starts_with(first.id, "SCR_"));
    EXPECT_EQ(first.status, "DRAFT");
    EXPECT_EQ(first.human_review_status, "PENDING");
    EXPECT_EQ(first.rule_pack_id, "novel_to_manga_self_check");
    EXPECT_EQ(first.risk_level, "YELLOW");
    EXPECT_EQ(first.issues_json, "[\"对白偏长\"]");
    EXPECT_EQ(first.decision_question, std::optional<std::string>("是否保留？"));
    EXPECT_EQ(first.target_duration_seconds, 55);
    EXPECT_EQ(first.full_script_text, S::_render_script(1, doc));
    EXPECT_EQ(service.list_latest(project.ctx)[0].context_profile_id, profile_id);
    EXPECT_FALSE(notes(1).contains("script_generation_failure"));
}

TEST_F(ScriptRevisionsTest, SaveLeavesNothingWhenTheLinkCannotBeWritten) {
    service.record_generation_failure(project.ctx, 1, "网络中断");
    Json doc = S::_normalize_result_shape(legacy_answer(), project.plan(1));
    S::_validate_and_check(doc, ScriptProject::chapter_text(1), 60, 45, 75);
    // A profile id that no row has: the link's foreign key refuses it.
    EXPECT_THROW(service._save(project.ctx, project.plan(1), MODEL, "1.0.0", 60, "CTX_MISSING00000", doc),
                 std::exception);
    // Version, link and the removal of the failure note stand or fall together. If the version
    // stayed behind without its link, approve would refuse it as an old one, and a lost note would
    // hide that the episode still has to be generated.
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM episode_script_revisions"), 0);
    EXPECT_TRUE(notes(1).contains("script_generation_failure"));
}

TEST_F(ScriptRevisionsTest, RenderedScriptText) {
    // Covers the four beat types and the header variants. The location is trimmed, so the first
    // header reads 仓库（夜）. An empty location is replaced by a placeholder, and the second header
    // shows no time. A SYSTEM beat is printed with the same label as an ACTION beat.
    Json doc =
        Json{{"title", "雨夜"},
             {"scenes",
              Json::array(
                  {Json{{"scene_no", 1},
                        {"location", " 仓库 "},
                        {"time", "夜"},
                        {"beats",
                         Json::array({beat("ACTION", "", "林舟推门。"), beat("DIALOGUE", "林舟", "有人吗？"),
                                      beat("NARRATION", "", "夜很深。"), beat("SYSTEM", "", "手机亮起。")})}},
                   Json{{"scene_no", 2},
                        {"location", ""},
                        {"time", "连续"},
                        {"beats", Json::array({beat("ACTION", "", "门关上。")})}}})}};
    EXPECT_EQ(S::_render_script(2, doc),
              "第2集｜雨夜\n\n场景1：仓库（夜）\n动作：林舟推门。\n对白｜林舟：有人吗？\n"
              "旁白：夜很深。\n动作：手机亮起。\n\n场景2：未标注地点\n动作：门关上。");
    // Any shape renders without failing.
    EXPECT_EQ(S::_render_script(1, Json("text")), "第1集｜");
    // The first entry is a number and is dropped, but it still counts as a position: the second
    // entry has no scene_no and is therefore labelled scene 2. Its beats value is no list, so only
    // the header is printed.
    EXPECT_EQ(S::_render_script(1, Json{{"title", "T"}, {"scenes", Json::array({1, Json{{"beats", 3}}})}}),
              "第1集｜T\n\n场景2：未标注地点");
}

TEST_F(ScriptRevisionsTest, FailureNotes) {
    // A message of 600 characters is cut to 500 before it is stored, so a long error can't swell
    // the plan's notes.
    service.record_generation_failure(project.ctx, 2, std::string(600, 'x'));
    Json note = notes(2)["script_generation_failure"];
    EXPECT_EQ(note["status"], "RETRYABLE");
    EXPECT_EQ(note["message"].get<std::string>().size(), 500u);
    EXPECT_TRUE(parse_time(note["recorded_at"].get<std::string>()).has_value());
    // A message of blanks is replaced by a default sentence. This call also overwrites the earlier
    // note of episode 2, so an episode holds one failure note, the latest.
    service.record_generation_failure(project.ctx, 2, "  ");
    EXPECT_EQ(notes(2)["script_generation_failure"]["message"], "本集生成失败。");
    service.record_generation_failure(project.ctx, 9, "无此集"); // no plan: nothing happens
    // Neither the notes on episode 2 nor the call for the unknown episode 9 may spill over to
    // another plan.
    EXPECT_EQ(notes(1), Json::object());
}

// ---- source slices -----------------------------------------------------------------------------

TEST(ScriptSourceSlice, OffsetsAreClippedToTheirChapters) {
    auto chapter = [](int index, const std::string& text) {
        db::SourceChapter c;
        c.chapter_index = index;
        c.raw_text = text;
        return c;
    };
    // The start offset applies to the first chapter and the end offset to the last one. With a
    // single chapter both cut the same text.
    auto plan = [](int start, int end) {
        db::EpisodePlan p;
        p.source_start_offset = start;
        p.source_end_offset = end;
        return p;
    };
    const std::vector<db::SourceChapter> one = {chapter(1, "甲乙丙丁戊")};
    const std::vector<db::SourceChapter> three = {chapter(3, "一二三四"), chapter(4, "中间章"),
                                                  chapter(5, "五六七八")};
    struct Case {
        const std::vector<db::SourceChapter>* chapters;
        int start;
        int end;
        std::string expected;
    };
    // Offsets count characters, not bytes: 1 to 3 of 甲乙丙丁戊 is 乙丙. Values outside a chapter are
    // clipped and a start behind the end gives an empty slice. Over three chapters, 2 to 3 takes
    // the first from position 2, the middle whole and the last up to position 3. With 9 and -1
    // both outer parts are empty, yet the joining line breaks remain.
    for (const Case& c : std::vector<Case>{{&one, 1, 3, "乙丙"},
                                           {&one, -4, 2, "甲乙"},
                                           {&one, 3, 99, "丁戊"},
                                           {&one, 4, 2, ""},
                                           {&one, 90, 99, ""},
                                           {&three, 2, 3, "三四\n中间章\n五六七"},
                                           {&three, 9, -1, "\n中间章\n"},
                                           {&three, 0, 99, "一二三四\n中间章\n五六七八"}}) {
        EXPECT_EQ(S::_slice_source(*c.chapters, plan(c.start, c.end)), c.expected) << c.start << "," << c.end;
    }
    // No chapters at all is an error, whereas offsets that select nothing merely give empty text.
    EXPECT_EQ(test::error_of([&] { S::_slice_source({}, plan(0, 1)); }), "找不到本集对应原文。");
}

// ---- import ----------------------------------------------------------------------------------------

std::string section(int index, const std::string& heading_tail, const std::string& body) {
    // The tail is appended directly to the episode marker, so it has to bring its own separator,
    // as in "：开端". An empty tail gives a bare heading.
    return "第" + std::to_string(index) + "集" + heading_tail + "\n" + body + "\n";
}

// Two lines, long enough to count as a full section. The import tests expect the first line as
// opening hook and core event, and the last line as ending where nothing follows it, so changing
// this text changes their expectations.
const std::string BODY = "林舟推开仓库的门，手电光照见墙上的暗格。\n暗格里传出三下敲击声，他屏住了呼吸。\n";

TEST(ScriptImportSplit, HeadingsAndSections) {
    struct Case {
        std::string text;
        std::vector<int> numbers;
    };
    // A heading may be indented, carry Markdown marks in front or behind and have spaces around
    // the number. A title needs a separator: "第1集 开端" with only a space is taken as ordinary text,
    // and seven marks are too many. In the last case section 1 is too short to be a script and is
    // dropped, leaving only 2.
    for (const Case& c : std::vector<Case>{
             {"第1集：开端\n" + BODY, {1}},
             {"## 第1集\n" + BODY, {1}},
             {"第1集 - 开端 ##\n" + BODY, {1}},
             {"  ### 第 2 集｜雨夜\n" + BODY, {2}},
             {"第1集 开端\n" + BODY, {}},
             {"####### 第1集\n" + BODY, {}},
             {"第1集：很短\n短文。\n第2集：完整\n" + BODY, {2}},
         }) {
        std::vector<int> got;
        for (const auto& [n, s] : S::_split_imported_scripts(c.text)) {
            got.push_back(n);
        }
        EXPECT_EQ(got, c.numbers) << c.text;
    }
    // The longest section of a repeated number is kept (the first of equal ones).
    const auto chosen =
        S::_split_imported_scripts("第1集\n" + BODY + "第1集\n" + BODY + "补充一行。\n第1集\n" + BODY);
    ASSERT_EQ(chosen.size(), 1u);
    // Only the second of the three sections ends with this line, so it tells which one was kept.
    // It also shows that the section stops before the next heading and has its trailing line break
    // removed.
    EXPECT_TRUE(text::ends_with(chosen.at(1), "补充一行。"));
}

TEST_F(ScriptRevisionsTest, ImportWithGapsIsRefusedBeforeAnyBackup) {
    // Sections 1, 2 and 4 are complete in themselves; the gap at 3 alone causes the refusal. It
    // has to come before the backup is taken, because an import that changes nothing shouldn't
    // leave a backup behind.
    const std::string text = section(1, "", BODY) + section(2, "", BODY) + section(4, "", BODY);
    EXPECT_EQ(error_of([&] { service.import_existing_scripts(project.ctx, text); }),
              "识别到的集数不连续，请检查是否缺少“第X集”标题：第1集、第2集、第4集");
    EXPECT_EQ(backups(), 0);
    EXPECT_EQ(error_of([&] { service.import_existing_scripts(project.ctx, " 太短了 "); }),
              "剧本文字过少，请选择包含完整剧本内容的TXT文件。");
}

TEST_F(ScriptRevisionsTest, ImportReshapesThePlanAfterTheFile) {
    // Sets up what the import has to clear away: five plans where the file has three episodes, a
    // version on episode 5 and a failure note on episode 2.
    project.add_plan(4, 3, 3);
    project.add_plan(5, 3, 3);
    add_revision(5);
    service.record_generation_failure(project.ctx, 2, "上次失败");
    // Mixes Windows and Unix line endings and plain and Markdown headings in one file, and gives
    // episode 2 an ending of its own, so that its hook and its cliffhanger can be told apart from
    // those of the other sections.
    const std::string text = section(1, "：开端", BODY) + "\r\n" + "## 第2集：雨夜\r\n" + BODY +
                             "***\n最后一行悬念。\n" + section(3, "", BODY);
    const auto saved = service.import_existing_scripts(project.ctx, text, "客户剧本.txt");
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(backups(), 1);
    // The file decides the length of the plan: plans 4 and 5 are gone. The version count of 3
    // shows that the old version of episode 5 went with its plan, as otherwise there would be 4.
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM episode_plans"), 3);
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM episode_script_revisions"), 3);
    const auto selection = project.write([&](db::Connection& c) {
        return *db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", project.ctx.project_id);
    });
    EXPECT_EQ(selection.episode_count, 3);
    // Three episodes of 60 seconds each make 180.
    EXPECT_EQ(selection.total_duration_seconds, 180);
    EXPECT_EQ(selection.rationale, "客户上传已有完整剧本，集数与标题以上传文件为准。");

    const db::EpisodeScriptRevision& two = saved[1];
    EXPECT_EQ(two.script_title, "雨夜");
    EXPECT_EQ(two.opening_hook, "林舟推开仓库的门，手电光照见墙上的暗格。");
    EXPECT_EQ(two.ending_cliffhanger, "最后一行悬念。");
    EXPECT_EQ(two.model, "manual-import");
    EXPECT_EQ(two.rule_pack_id, "manual_script_import");
    // An import isn't RED, so approval isn't blocked, but neither is it GREEN.
    EXPECT_EQ(two.risk_level, "YELLOW");
    EXPECT_FALSE(two.decision_question.has_value());
    EXPECT_EQ(two.version_no, 1);
    // The heading stays part of the stored text with its Markdown marks, and its line break has
    // been changed from \r\n to \n.
    EXPECT_TRUE(text::starts_with(two.full_script_text, "## 第2集：雨夜\n"));
    EXPECT_EQ(two.source_evidence_json, "[\"客户上传已有剧本：客户剧本.txt\"]");
    // An import isn't split into scenes. A placeholder scene points to the full text instead, so
    // code that reads scenes must not take it for the script.
    EXPECT_EQ(json_text::loads(two.scenes_json)[0]["beats"][0]["content"], "完整内容见导入剧本文字。");
    EXPECT_EQ(saved[2].script_title, "第3集"); // a bare heading stays as it is

    const db::EpisodePlan plan2 = project.plan(2);
    EXPECT_EQ(plan2.plan_status, "IMPORTED_SCRIPT");
    EXPECT_EQ(plan2.authorization_status, "CUSTOMER_SCRIPT");
    EXPECT_EQ(plan2.episode_title, "雨夜");
    EXPECT_EQ(plan2.core_event, "林舟推开仓库的门，手电光照见墙上的暗格。");
    EXPECT_EQ(plan2.ending_suspense, "最后一行悬念。");
    EXPECT_EQ(plan2.source_chapter_title, "客户上传已有剧本");
    EXPECT_FALSE(notes(2).contains("script_generation_failure"));
    EXPECT_EQ(project.plan(3).episode_title, "第3集");
    // Imported versions need no story profile to be approved.
    EXPECT_EQ(service.approve(project.ctx, two.id).status, "APPROVED");
}

// Covers an import that is longer than the plan. The project starts with three plans, so episode 4
// gets a new one, attached to the existing scheme and with the 60-second length.
TEST_F(ScriptRevisionsTest, ImportGrowsThePlanAndFailsWhollyWithoutAScheme) {
    const std::string four =
        section(1, "", BODY) + section(2, "", BODY) + section(3, "", BODY) + section(4, "", BODY);
    const auto saved = service.import_existing_scripts(project.ctx, four);
    ASSERT_EQ(saved.size(), 4u);
    const auto plan4 = project.plan(4);
    EXPECT_TRUE(text::starts_with(plan4.id, "EP_"));
    EXPECT_EQ(plan4.selection_id, project.selection_id);
    EXPECT_EQ(plan4.planned_duration_seconds, 60);
    EXPECT_EQ(plan4.episode_title, "第4集");

    {
        // Only a connection without foreign keys can leave plans without their scheme.
        SQLite::Database raw(project.ctx.db_path.string(), SQLite::OPEN_READWRITE);
        // Deleting the scheme would otherwise run into the plans that refer to it. The setting
        // applies to this connection only, and the block closes the connection before the service
        // opens the project again.
        raw.exec("PRAGMA foreign_keys=OFF");
        raw.exec("DELETE FROM adaptation_plan_selections");
    }
    EXPECT_EQ(error_of([&] { service.import_existing_scripts(project.ctx, four); }),
              "当前项目缺少改编方案，无法建立剧本集数。");
    // The four versions are those of the first import. The failed one added none and removed none.
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM episode_script_revisions"), 4);
}

TEST_F(ScriptRevisionsTest, ImportWithoutHeadingsGoesToTheChosenOrOnlyEpisode) {
    // The first line looks like dialogue and no line is an episode heading, so the text can't be
    // assigned by itself.
    const std::string text = "林舟：有人吗？\n" + BODY + "（门外脚步声渐近）";
    EXPECT_EQ(error_of([&] { service.import_existing_scripts(project.ctx, text); }),
              "这个TXT没有识别到“第1集、第2集……”标题。请先在左侧选择一集，或给每集加上集数标题后重新导入。");
    // The last argument names the episode that takes the whole text. Title and opening hook both
    // come from the first line, the cliffhanger from the last.
    const auto saved = service.import_existing_scripts(project.ctx, text, "已有剧本.txt", 2);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].episode_plan_id, project.plan(2).id);
    EXPECT_EQ(saved[0].full_script_text, text);
    EXPECT_EQ(saved[0].script_title, "林舟：有人吗？");
    EXPECT_EQ(saved[0].opening_hook, "林舟：有人吗？");
    EXPECT_EQ(saved[0].ending_cliffhanger, "（门外脚步声渐近）");
    EXPECT_EQ(project.plan(2).plan_status, "AI_BALANCED"); // the plan is not reshaped

    // With one plan there is only one possible target, so no episode has to be chosen. With no
    // plan at all the import is refused, and the message points to the planning step.
    ScriptProject single{1};
    S one(single.options(clients));
    EXPECT_EQ(one.import_existing_scripts(single.ctx, text).size(), 1u);
    ScriptProject empty{0};
    EXPECT_EQ(error_of([&] { S(empty.options(clients)).import_existing_scripts(empty.ctx, text); }),
              "请先完成第4步分集规划，再导入已有剧本。");
}

TEST_F(ScriptRevisionsTest, ImportedFilesAreDecodedAndBounded) {
    const std::string text = section(1, "", BODY) + section(2, "", BODY) + section(3, "", BODY);
    const auto utf8 = project.dir / "bom.txt";
    // Writes a UTF-8 byte order mark before the text. Decoding must remove it, because the stored
    // script has to begin with the heading itself.
    files::write_bytes(utf8, "\xEF\xBB\xBF" + text);
    auto saved = service.import_existing_script_file(project.ctx, utf8);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_TRUE(text::starts_with(saved[0].full_script_text, "第1集"));
    // Only the file name is recorded as evidence, not the folder it was read from.
    EXPECT_EQ(saved[0].source_evidence_json, "[\"客户上传已有剧本：bom.txt\"]");

    // "第1集" and a body in GB18030.
    const std::string gb = "\xB5\xDA"
                           "1"
                           "\xBC\xAF\n" +
                           std::string(40, 'a') + "\n";
    const auto gb_file = project.dir / "gb.txt";
    files::write_bytes(gb_file, gb);
    EXPECT_EQ(service.import_existing_script_file(project.ctx, gb_file).size(), 1u);

    const auto bad = project.dir / "bad.txt";
    // The byte 0xFF can't start a character in UTF-8 or in GB18030, so neither decoding succeeds.
    // The letters keep the text long enough that the length check isn't what refuses it.
    files::write_bytes(bad, std::string("\xFF\xFF\xFF\x30", 4) + std::string(40, 'a'));
    EXPECT_EQ(error_of([&] { service.import_existing_script_file(project.ctx, bad); }),
              "无法识别这个TXT文件的文字编码，请另存为UTF-8后重试。");

    const auto huge = project.dir / "huge.txt";
    files::write_bytes(huge, "");
    // Extends the empty file to one byte above the limit without building that much data in
    // memory. The message shows that the size is judged before the content.
    std::filesystem::resize_file(huge, S::MAX_IMPORT_FILE_BYTES + 1);
    EXPECT_EQ(error_of([&] { service.import_existing_script_file(project.ctx, huge); }),
              "剧本TXT文件超过20MB，已拒绝读取。");
    // A directory exists but can't be read as a file; it gets the same message as a path that
    // doesn't exist.
    EXPECT_EQ(error_of([&] { service.import_existing_script_file(project.ctx, project.dir.path()); }),
              "找不到可读取的剧本TXT文件，请重新选择。");
    EXPECT_EQ(
        error_of([&] { service.import_existing_script_file(project.ctx, project.dir / "missing.txt"); }),
        "找不到可读取的剧本TXT文件，请重新选择。");
}

// ---- publishing ------------------------------------------------------------------------------------

TEST_F(ScriptRevisionsTest, PublishingRequiresEveryEpisodeApproved) {
    // No episode has a version yet, so there is nothing to publish.
    EXPECT_EQ(error_of([&] { service.publish_approved_adaptation(project.ctx); }), "请先确认全部分集剧本。");
    const auto one = add_revision(1);
    service.approve(project.ctx, one.id);
    service.approve(project.ctx, add_revision(2).id);
    const auto three = add_revision(3);
    service.approve(project.ctx, three.id);
    // Publishing looks at the latest version of an episode. Version 1 stays approved in its own
    // row, but that no longer counts once version 2 exists.
    const auto newer = add_revision(3, {.version = 2}); // a newer unapproved version hides the approval
    EXPECT_EQ(error_of([&] { service.publish_approved_adaptation(project.ctx); }), "请先确认全部分集剧本。");
    service.approve(project.ctx, newer.id);
    // A hand edit takes the approval back until the version is approved again.
    service.save_manual_text(
        project.ctx, one.id,
        "第1集｜夜探\n\n场景1：仓库（夜）\n动作：林舟推门而入，手电光扫过墙面上的暗格。");
    EXPECT_EQ(error_of([&] { service.publish_approved_adaptation(project.ctx); }), "请先确认全部分集剧本。");
    service.approve(project.ctx, one.id);
    EXPECT_EQ(service.publish_approved_adaptation(project.ctx).layer_type, "ADAPTATION");

    // A project without episodes is refused too. A plain "all are approved" test would be true for
    // an empty list and let it through.
    ScriptProject none{0};
    EXPECT_EQ(error_of([&] { S(none.options(clients)).publish_approved_adaptation(none.ctx); }),
              "请先确认全部分集剧本。");
}

TEST_F(ScriptRevisionsTest, PublishingWritesBothRecordsResolvesImpactsAndSetsTheStatus) {
    // The three episodes differ in origin: generated, edited by hand and imported. The published
    // record treats them differently, which the checks on scenes and profile ids below rely on.
    service.approve(project.ctx, add_revision(1).id);
    const auto edited = add_revision(2);
    service.save_manual_text(
        project.ctx, edited.id,
        "第2集｜夜探\n\n场景1：仓库（夜）\n动作：林舟推门而入，手电光扫过墙面上的暗格。");
    service.approve(project.ctx, edited.id);
    service.approve(project.ctx, add_revision(3, {.model = MANUAL_IMPORT_MODEL, .link = false}).id);
    StoryDossierService dossier;
    // An older PRODUCTION revision with a pending impact on it.
    dossier.create_revision(project.ctx, "PRODUCTION", Json{{"record_type", "OLD"}}, "旧制作", std::nullopt,
                            true);
    dossier.create_revision(project.ctx, "ADAPTATION", Json{{"record_type", "OLD"}}, "旧改编", std::nullopt,
                            true);
    // The order above matters: PRODUCTION exists first, so the ADAPTATION revision that follows
    // has something to affect. Without a pending impact at this point, the empty list expected
    // after publishing would prove nothing.
    ASSERT_FALSE(dossier.list_pending_impacts(project.ctx).empty());

    const auto adaptation = service.publish_approved_adaptation(project.ctx);
    const auto snap = dossier.get_active_snapshot(project.ctx);
    // Both layers are asserted before the code below dereferences them.
    ASSERT_TRUE(snap["ADAPTATION"].has_value());
    ASSERT_TRUE(snap["PRODUCTION"].has_value());
    EXPECT_EQ(snap["ADAPTATION"]->revision_id, adaptation.id);
    EXPECT_EQ(adaptation.change_summary, "确认3集完整漫剧剧本");
    const Json& record = snap["ADAPTATION"]->content;
    EXPECT_EQ(record["record_type"], "APPROVED_EPISODE_SCRIPTS");
    ASSERT_EQ(record["episodes"].size(), 3u);
    EXPECT_EQ(record["episodes"][0]["story_context_profile_id"], profile_id);
    EXPECT_EQ(record["episodes"][0]["scenes"].size(), 1u);
    EXPECT_EQ(record["episodes"][1]["scenes"], Json::array()); // edited by hand
    EXPECT_EQ(record["episodes"][2]["scenes"], Json::array()); // imported
    EXPECT_EQ(record["episodes"][2]["story_context_profile_id"], "MANUAL_IMPORT");
    EXPECT_EQ(record["episodes"][0]["estimated_duration_seconds"], 60);

    const Json& baseline = snap["PRODUCTION"]->content;
    EXPECT_EQ(baseline["record_type"], "APPROVED_SCRIPT_PRODUCTION_BASELINE");
    // One imported episode among three doesn't change the source type; the customer type is
    // expected when all of them are imported.
    EXPECT_EQ(baseline["source_type"], "AI_ADAPTED_SCRIPT");
    EXPECT_EQ(baseline["adaptation_revision_id"], adaptation.id);
    EXPECT_EQ(baseline["episode_count"], 3);
    EXPECT_EQ(baseline["downstream_basis"],
              Json::array({"CHARACTER_LOCATION_PROP_EXTRACTION", "STORYBOARD_PROMPT_GENERATION"}));
    const auto production = project.write([&](db::Connection& c) {
        return *db::get_by_id<db::StoryDossierRevision>(c, snap["PRODUCTION"]->revision_id);
    });
    EXPECT_EQ(production.change_summary, "将已确认的3集完整剧本建立为制作基准档案");
    // The PRODUCTION revision names the ADAPTATION revision as its source, so the latter's id has
    // to be known before the baseline can be written.
    EXPECT_EQ(production.source_revision_ids_json, "[\"" + adaptation.id + "\"]");
    EXPECT_TRUE(dossier.list_pending_impacts(project.ctx).empty());
    EXPECT_EQ(project_status(), "SCRIPTS_APPROVED");

    // Publishing again without changes stores nothing new.
    const long long revisions = project.count("SELECT COUNT(*) FROM story_dossier_revisions");
    // The returned id is the first one again and the row count stays the same, so a caller may
    // repeat publishing without piling up revisions.
    EXPECT_EQ(service.publish_approved_adaptation(project.ctx).id, adaptation.id);
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM story_dossier_revisions"), revisions);
}

TEST_F(ScriptRevisionsTest, PublishingAnAllImportedSetNamesTheCustomer) {
    for (int i = 1; i <= 3; ++i) {
        service.approve(project.ctx, add_revision(i, {.model = MANUAL_IMPORT_MODEL, .link = false}).id);
    }
    service.publish_approved_adaptation(project.ctx);
    const auto snap = StoryDossierService().get_active_snapshot(project.ctx);
    EXPECT_EQ(snap["PRODUCTION"]->content["source_type"], "CUSTOMER_SCRIPT_IMPORT");
}

TEST_F(ScriptRevisionsTest, RepublishingKeepsAWorkspaceBuiltOnTheSameScripts) {
    approve_all_three();
    StoryDossierService dossier;
    const auto adaptation = service.publish_approved_adaptation(project.ctx);
    // The workspace takes the place of the baseline as active PRODUCTION content. Its
    // adaptation_revision_id equals the published revision, and that is what marks it as built on
    // the same scripts.
    const auto workspace = dossier.create_revision(
        project.ctx, "PRODUCTION",
        Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"}, {"adaptation_revision_id", adaptation.id}},
        "分镜工作区", std::nullopt, true);
    // Sets a later status by hand, so that a second publish falling back to SCRIPTS_APPROVED would
    // be noticed.
    project.write([&](db::Connection& c) {
        db::execute(c, "UPDATE projects SET project_status = 'STORYBOARD_ASSET_READY'");
    });
    EXPECT_EQ(service.publish_approved_adaptation(project.ctx).id, adaptation.id);
    EXPECT_EQ(dossier.get_active_snapshot(project.ctx)["PRODUCTION"]->revision_id, workspace.id);
    EXPECT_EQ(project_status(), "STORYBOARD_ASSET_READY");

    // A workspace built on other scripts is replaced by a fresh baseline.
    dossier.create_revision(
        project.ctx, "PRODUCTION",
        Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"}, {"adaptation_revision_id", "REV_OTHER0000000"}},
        "旧分镜工作区", std::nullopt, true);
    service.publish_approved_adaptation(project.ctx);
    EXPECT_EQ(dossier.get_active_snapshot(project.ctx)["PRODUCTION"]->content["record_type"],
              "APPROVED_SCRIPT_PRODUCTION_BASELINE");
    // Here the status does step back, because the storyboard work belonging to the later status
    // has been replaced.
    EXPECT_EQ(project_status(), "SCRIPTS_APPROVED");
}

// A storyboard workspace on `adaptation_id`: two saved episodes (the second confirmed, without units),
// two units, and pictures bound to two asset states, one of them both in the library and in a unit (a
// missing state name is the base state); a skipped and a pending asset state bind no picture.
Json workspace_with_work(const std::string& adaptation_id) {
    auto picture = [](const char* asset, const char* state, const char* status, const char* path) {
        Json j{{"asset_id", asset}, {"preparation_status", status}, {"reference_image_path", path}};
        // Leaves the key out altogether for an empty state, which produces the entries without a
        // state name that the counting has to treat as the base state.
        if (*state) {
            j["state_name"] = state;
        }
        return j;
    };
    return Json{
        {"record_type", "STORYBOARD_ASSET_WORKSPACE"},
        {"adaptation_revision_id", adaptation_id},
        {"episodes",
         Json::array(
             {Json{{"episode_index", 1},
                   {"status", "AWAITING_ASSETS"},
                   {"units",
                    Json::array({Json{{"unit_index", 1},
                                      {"asset_bindings",
                                       Json::array({picture("AST_A", "五官身份母版", "BOUND", "assets/a.png"),
                                                    picture("AST_C", "", "BOUND", "assets/c.png"),
                                                    picture("AST_D", "", "PENDING_IMAGE", "")})}},
                                 Json{{"unit_index", 2},
                                      {"asset_bindings", Json::array({picture("AST_C", "基础状态", "BOUND",
                                                                              "assets/c.png")})}}})}},
              Json{{"episode_index", 2}, {"status", "APPROVED"}, {"units", Json::array()}}})},
        {"asset_library", Json::array({picture("AST_A", "五官身份母版", "BOUND", "assets/a.png"),
                                       picture("AST_B", "基础母版", "SKIPPED", "")})}};
}

// Follows the question that comes before publishing through its answers: no value when nothing
// would be lost or publishing would refuse anyway, otherwise the episodes to restart, those kept
// and counts of the lost work. Asking must not write anything.
TEST_F(ScriptRevisionsTest, PublishingChangedScriptsNamesTheStoryboardWorkItSetsAside) {
    approve_all_three();
    StoryDossierService dossier;
    EXPECT_FALSE(service.storyboard_work_replaced_by_publishing(project.ctx)); // nothing published yet
    const auto adaptation = service.publish_approved_adaptation(project.ctx);
    EXPECT_FALSE(service.storyboard_work_replaced_by_publishing(project.ctx)); // a baseline holds no work
    const auto workspace = dossier.create_revision(
        project.ctx, "PRODUCTION", workspace_with_work(adaptation.id), "分镜工作区", std::nullopt, true);
    // The same scripts: publishing keeps the workspace.
    EXPECT_FALSE(service.storyboard_work_replaced_by_publishing(project.ctx));

    // Episode 2 regenerated: until it is approved, publishing refuses on its own.
    const auto second = add_revision(2, {.version = 2});
    EXPECT_FALSE(service.storyboard_work_replaced_by_publishing(project.ctx));
    service.approve(project.ctx, second.id);
    const auto work = service.storyboard_work_replaced_by_publishing(project.ctx);
    ASSERT_TRUE(work);
    // Made from no known script revision, neither episode carries over: everything starts again.
    EXPECT_EQ(work->restarted, (std::vector<long long>{1, 2}));
    EXPECT_TRUE(work->kept.empty());
    EXPECT_EQ(work->lost.episodes, 2);
    EXPECT_EQ(work->lost.units, 2);
    EXPECT_EQ(work->lost.approved_episodes, 1);
    // The workspace holds four BOUND entries but two pictures. AST_A appears in the library and in
    // unit 1, and AST_C appears in both units, once without a state name and once with the base
    // state. Pictures are counted by asset and state, not by entry.
    EXPECT_EQ(work->lost.bound_pictures, 2);
    EXPECT_EQ(work->lost.skipped, 1);
    EXPECT_EQ(dossier.get(project.ctx).active_production_revision_id, workspace.id); // asking wrote nothing

    // A workspace without units, bound pictures or confirmed episodes is nothing to ask about.
    Json empty = workspace_with_work(adaptation.id);
    // One episode remains, so the workspace isn't empty as such; it merely holds nothing a user
    // would miss.
    empty["episodes"] =
        Json::array({Json{{"episode_index", 1}, {"status", "PARTIAL"}, {"units", Json::array()}}});
    empty["asset_library"] = Json::array();
    dossier.create_revision(project.ctx, "PRODUCTION", empty, "空工作区", std::nullopt, true);
    EXPECT_FALSE(service.storyboard_work_replaced_by_publishing(project.ctx));

    // Publishing what was asked about replaces the workspace with a fresh baseline.
    dossier.create_revision(project.ctx, "PRODUCTION", workspace_with_work(adaptation.id), "分镜工作区",
                            std::nullopt, true);
    // Asserted again after the workspace with work is restored, so that the replacement below
    // happens to work that the question had reported.
    ASSERT_TRUE(service.storyboard_work_replaced_by_publishing(project.ctx));
    service.publish_approved_adaptation(project.ctx);
    EXPECT_EQ(dossier.get_active_snapshot(project.ctx)["PRODUCTION"]->content["record_type"],
              "APPROVED_SCRIPT_PRODUCTION_BASELINE");
    EXPECT_FALSE(service.storyboard_work_replaced_by_publishing(project.ctx));
}

// Publishing after some scripts changed starts only their episodes' storyboards again. The others carry
// over as they were made (units, prompt edits, bindings, confirmation), with the dossier and library
// their bindings use; the question's counts name what the changed episodes lose and leave out pictures
// and skips that stay elsewhere. A script edited in place counts as changed although its version is the
// same.
TEST_F(ScriptRevisionsTest, PublishingChangedScriptsRestartsOnlyTheirEpisodes) {
    approve_all_three();
    StoryDossierService dossier;
    const auto adaptation = service.publish_approved_adaptation(project.ctx);
    // The published record supplies the script_revision_id of each episode. The workspace has to
    // carry these ids, because they decide which of its episodes still match their script.
    const Json scripts = *dossier.get_active_content(project.ctx, "ADAPTATION");
    auto binding = [](const char* asset, const char* status, const char* path) {
        return Json{{"asset_id", asset},
                    {"state_name", "基础状态"},
                    {"preparation_status", status},
                    {"reference_image_path", path}};
    };
    // Makes an episode with two units: the first carries the bindings and, if asked for, a prompt
    // edit, the second carries nothing. The index is one-based, hence the index - 1 into the
    // published list.
    auto episode = [&](int index, const char* status, Json bindings, bool edited) {
        Json unit{{"unit_index", 1}, {"asset_bindings", std::move(bindings)}};
        if (edited) {
            unit["manual_prompt_override"] = "用户改过的分镜词";
        }
        return Json{{"episode_index", index},
                    {"script_revision_id", scripts["episodes"][index - 1]["script_revision_id"]},
                    {"status", status},
                    {"units", Json::array({unit, Json{{"unit_index", 2}}})}};
    };
    // AST_A is bound in the library and in episodes 1 and 2. AST_X is bound in episode 2 only,
    // since episode 3 merely waits for its picture. AST_S is skipped in episode 2 only. Restarting
    // episode 2 therefore loses one picture and one skip.
    Json made{
        {"record_type", "STORYBOARD_ASSET_WORKSPACE"},
        {"adaptation_revision_id", adaptation.id},
        {"visual_world_dossier", Json{{"characters", Json::array({Json{{"name", "林舟"}}})}}},
        {"asset_library", Json::array({binding("AST_A", "BOUND", "assets/a.png")})},
        {"episodes",
         Json::array(
             {episode(1, "AWAITING_ASSETS", Json::array({binding("AST_A", "BOUND", "assets/a.png")}), true),
              episode(
                  2, "READY_FOR_REVIEW",
                  Json::array({binding("AST_A", "BOUND", "assets/a.png"),
                               binding("AST_X", "BOUND", "assets/x.png"), binding("AST_S", "SKIPPED", "")}),
                  true),
              episode(3, "APPROVED", Json::array({binding("AST_X", "PENDING_IMAGE", "")}), false)})}};
    dossier.create_revision(project.ctx, "PRODUCTION", made, "分镜工作区", std::nullopt, true);

    service.approve(project.ctx, add_revision(2, {.version = 2}).id);
    const auto work = service.storyboard_work_replaced_by_publishing(project.ctx);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->restarted, std::vector<long long>{2});
    EXPECT_EQ(work->kept, (std::vector<long long>{1, 3}));
    EXPECT_EQ(work->lost.episodes, 1);
    // Both units of episode 2 count, including the one without bindings, but only the first had
    // its prompt edited.
    EXPECT_EQ(work->lost.units, 2);
    EXPECT_EQ(work->lost.prompt_edits, 1);
    EXPECT_EQ(work->lost.bound_pictures, 1); // AST_X; AST_A stays bound in the library and episode 1
    EXPECT_EQ(work->lost.skipped, 1);
    EXPECT_EQ(work->lost.approved_episodes, 0);

    const auto second = service.publish_approved_adaptation(project.ctx);
    ASSERT_NE(second.id, adaptation.id);
    const Json carried = *dossier.get_active_content(project.ctx, "PRODUCTION");
    EXPECT_EQ(carried["record_type"], "STORYBOARD_ASSET_WORKSPACE");
    EXPECT_EQ(carried["adaptation_revision_id"], second.id);
    // The kept episodes are compared whole with what was made, so a change to one of their units,
    // bindings or statuses would fail here. Only the workspace's reference to the published
    // scripts moves on to the new revision.
    EXPECT_EQ(carried["episodes"], Json::array({made["episodes"][0], made["episodes"][2]}));
    EXPECT_EQ(carried["asset_library"], made["asset_library"]);
    EXPECT_EQ(carried["visual_world_dossier"], made["visual_world_dossier"]);
    EXPECT_EQ(project_status(), "SCRIPTS_APPROVED");
    EXPECT_FALSE(service.storyboard_work_replaced_by_publishing(project.ctx));

    // Episode 3's approved text edited in place and approved again: the same version, another script.
    const std::string third = scripts["episodes"][2]["script_revision_id"];
    // An edit keeps the version's id, so comparing ids alone would not notice that the script is
    // another one. The 40 letters bring the text over the minimum length for saving.
    service.save_manual_text(project.ctx, third, std::string(40, 'x') + "林舟在仓库里找到了暗格。");
    service.approve(project.ctx, third);
    const auto again = service.storyboard_work_replaced_by_publishing(project.ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->restarted, std::vector<long long>{3});
    // Episode 2 is in neither list: the carried workspace no longer contains it, so it has nothing
    // to keep or to lose.
    EXPECT_EQ(again->kept, std::vector<long long>{1});
    EXPECT_EQ(again->lost.approved_episodes, 1);
    service.publish_approved_adaptation(project.ctx);
    EXPECT_EQ(dossier.get_active_content(project.ctx, "PRODUCTION")->at("episodes"),
              Json::array({made["episodes"][0]}));
}

TEST_F(ScriptRevisionsTest, AFailedPublishLeavesNothingHalfPublished) {
    approve_all_three();
    // Called before the trigger is added, so that the trigger can only act on what publishing
    // inserts.
    StoryDossierService().ensure(project.ctx, false);
    project.write([&](db::Connection& c) {
        // Lets the ADAPTATION row through and aborts the insert of the PRODUCTION row, which makes
        // publishing fail halfway. The zero count below shows that the ADAPTATION record isn't
        // left standing alone, and the project status must be unchanged too.
        db::execute(c, "CREATE TRIGGER refuse_production BEFORE INSERT ON story_dossier_revisions "
                       "WHEN NEW.layer_type = 'PRODUCTION' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    const std::string before = project_status();
    EXPECT_THROW(service.publish_approved_adaptation(project.ctx), std::exception);
    EXPECT_EQ(project.count("SELECT COUNT(*) FROM story_dossier_revisions WHERE layer_type = 'ADAPTATION'"),
              0);
    EXPECT_EQ(project_status(), before);
}

// ---- imbalance -------------------------------------------------------------------------------------

TEST_F(ScriptRevisionsTest, NeighbouringImbalanceNeedsDenseSource) {
    // Spoken bounds of 60-second plans (45..75 s): 99..240 characters.
    for (int i = 4; i <= 6; ++i) {
        project.add_plan(i, 3, 3);
    }
    // Sets the length of the episode's source text directly. The plans have equal durations, so
    // comparing these counts compares how dense the source is.
    auto density = [&](int episode, int chars) {
        project.write([&](db::Connection& c) {
            db::execute(
                c,
                "UPDATE episode_plans SET source_char_count = ? WHERE project_id = ? AND episode_index = ?",
                chars, project.ctx.project_id, episode);
        });
    };
    // 300 is above the upper bound of 240 and 50 is below the lower bound of 99, so both
    // neighbours are candidates. Whether they are reported depends only on the source counts set
    // next.
    add_revision(3, {.spoken = 300});
    add_revision(4, {.spoken = 50});
    density(3, 99);
    density(4, 80);
    EXPECT_TRUE(service.detect_episode_plan_imbalance(project.ctx).empty()); // 99 < 1.25 × 80
    // 1.25 × 80 is exactly 100, so the threshold itself is already enough for a finding, while 99
    // was not.
    density(3, 100);
    const auto findings = service.detect_episode_plan_imbalance(project.ctx);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].overloaded_episode, 3);
    EXPECT_EQ(findings[0].underfilled_episode, 4);
    EXPECT_EQ(findings[0].overloaded_chars, 300);
    EXPECT_EQ(findings[0].underfilled_chars, 50);
    EXPECT_EQ(findings[0].recommended_min, 99);
    EXPECT_EQ(findings[0].recommended_max, 240);

    // The other direction: 5 underfilled, 6 overloaded.
    add_revision(5, {.spoken = 40});
    add_revision(6, {.spoken = 400});
    // 50 is well above 1.25 × 10 = 12.5. Episodes 4 and 5 are neighbours as well, but both are
    // underfilled, so they form no pair and two findings remain.
    density(5, 10);
    density(6, 50);
    auto both = service.detect_episode_plan_imbalance(project.ctx);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].overloaded_episode, 6);
    EXPECT_EQ(both[1].underfilled_episode, 5);

    // An imported episode between two candidates breaks the pair.
    add_revision(4, {.version = 2, .model = MANUAL_IMPORT_MODEL, .link = false, .spoken = 50});
    both = service.detect_episode_plan_imbalance(project.ctx);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].overloaded_episode, 6);

    // Without a requirements row the check gives an empty list instead of failing.
    project.write([&](db::Connection& c) { db::execute(c, "DELETE FROM requirements"); });
    EXPECT_TRUE(service.detect_episode_plan_imbalance(project.ctx).empty());
}

// ---- relabelling -----------------------------------------------------------------------------------

TEST_F(ScriptRevisionsTest, EvidenceRelabellingFollowsTheCurrentSource) {
    const std::string evidence = S::EVIDENCE_ISSUE;
    // The evidence complaint is the only finding and the stored quote is found in the source, so
    // nothing remains: the version turns GREEN and the standard question that belonged to the
    // complaint goes too.
    const auto lone = add_revision(1, {.risk = "RED",
                                       .issues = Json::array({evidence}),
                                       .question = std::string(S::DEFAULT_EVIDENCE_QUESTION)});
    // Once the evidence complaint is dropped, an advisory stays behind, which is worth YELLOW and
    // not GREEN.
    const auto with_advisory =
        add_revision(2, {.risk = "RED", .issues = Json::array({evidence, S::MIXED_PHYSICAL_LOCATION_ISSUE})});
    const auto with_major =
        add_revision(3, {.risk = "RED", .issues = Json::array({evidence, "核心事件缺失"})});
    project.add_plan(4, 9, 9); // its chapters do not exist
    const auto no_source = add_revision(4, {.risk = "RED", .issues = Json::array({evidence})});
    // This plan has source text, unlike episode 4, but the quote doesn't occur in it, so the
    // complaint is still right and the version stays RED.
    project.add_plan(5, 1, 1);
    const auto untraceable = add_revision(
        5,
        {.risk = "RED", .issues = Json::array({evidence}), .evidence = Json::array({"完全无关的句子内容"})});

    // Two of the five change, episodes 1 and 2. Episode 3 stays RED because of its other finding,
    // 4 has no source to compare with and 5 can't be traced.
    EXPECT_EQ(service.recalibrate_saved_evidence_checks(project.ctx), 2);
    const auto a = reload(lone.id);
    EXPECT_EQ(a.risk_level, "GREEN");
    EXPECT_EQ(a.issues_json, "[]");
    EXPECT_FALSE(a.decision_question.has_value());
    EXPECT_EQ(json_text::loads(a.self_check_json)["risk_level"], "GREEN");
    EXPECT_EQ(json_text::loads(a.self_check_json)["decision_question"], "");
    EXPECT_EQ(reload(with_advisory.id).risk_level, "YELLOW");
    EXPECT_EQ(reload(with_major.id).risk_level, "RED");
    EXPECT_EQ(reload(no_source.id).risk_level, "RED");
    EXPECT_EQ(reload(untraceable.id).risk_level, "RED");
}

TEST_F(ScriptRevisionsTest, TimingRelabellingRecomputesRiskFromTheStoryFindings) {
    // A finding about duration is no story finding. It is dropped, along with the question about
    // pace, and the risk is computed from what is left, here nothing.
    const auto duration_only = add_revision(1, {.risk = "YELLOW",
                                                .issues = Json::array({"本集时长略长"}),
                                                .question = std::string("语速太快怎么办？")});
    // Relabelling can also raise a risk: this story finding is worth RED although the row says
    // YELLOW.
    const auto raised = add_revision(2, {.risk = "YELLOW", .issues = Json::array({"核心事件缺失"})});
    // The dialogue advisory is worth YELLOW, so the stored GREEN is too low. Correcting the label
    // must not take the approval back, which the review state checked below confirms.
    const auto approved_green = add_revision(
        3,
        {.risk = "GREEN", .review = "APPROVED", .status = "APPROVED", .issues = Json::array({"对白偏长"})});
    project.add_plan(4, 1, 1);
    add_revision(4, {.risk = "YELLOW", .issues = Json::array({"对白偏长"})}); // already right

    // Episodes 1 to 3 change and episode 4 already has the right label. The second run at the end
    // returns 0, so relabelling can be repeated without touching rows that are already right.
    EXPECT_EQ(service.recalibrate_saved_quality_advisories(project.ctx), 3);
    const auto a = reload(duration_only.id);
    EXPECT_EQ(a.risk_level, "GREEN");
    EXPECT_EQ(a.issues_json, "[]");
    EXPECT_FALSE(a.decision_question.has_value());
    EXPECT_EQ(reload(raised.id).risk_level, "RED");
    const auto b = reload(approved_green.id);
    EXPECT_EQ(b.risk_level, "YELLOW");
    EXPECT_EQ(b.human_review_status, "APPROVED");
    EXPECT_EQ(service.recalibrate_saved_quality_advisories(project.ctx), 0);
}

} // namespace zorvan::revisions_test
