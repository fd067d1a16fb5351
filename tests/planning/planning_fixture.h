/*
 * Gives each planning test a real project on disk and short ways to fill and read its database.
 * SetUp creates the project in a temporary folder, and the helpers then work on the database that
 * ctx points at. Most insert rows directly with fixed values, while save_requirement goes through
 * the service and so brings its validation and status change along. The direct inserts skip those
 * checks, so a test must itself store the rows that a helper relies on.
 */
#pragma once

#include "core/ids.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/planning/requirement_service.h"
#include "services/project/project_context.h"
#include "services/project/project_service.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

// A requirement the step-2 service accepts: 20 minutes of 60-second episodes.
inline RequirementInput valid_input() {
    RequirementInput in;
    in.raw_request = "必须保留男主身份，结局要圆满。节奏快一点";
    in.target_total_minutes = 20;
    in.episode_duration_seconds = 60;
    in.adaptation_type = "COMPRESSION";
    in.plot_retention = "HIGH";
    in.pacing = "FAST";
    in.dialogue_level = "MEDIUM";
    in.narration_level = "LOW";
    in.expansion_allowed = false;
    in.strengthen_opening_hook = true;
    return in;
}

// A project folder (with its backups folder and dossier) and helpers that write the rows steps 1 and 2
// leave behind.
class PlanningTest : public ::testing::Test {
protected:
    // Declared before ctx, so it is destroyed after it.
    TempDir dir;
    ProjectContext ctx;

    void SetUp() override { ctx = ProjectService().create_project(dir.path(), "规划测试"); }

    // Opens the database by the path in ctx on each call, so it works only once SetUp has run. The
    // helpers that only read use it too. The plain auto return hands the result of fn back by
    // value.
    template <class F> auto write(F&& fn) {
        return db::make_session_factory(ctx.db_path).write(std::forward<F>(fn));
    }

    int64_t count(const std::string& sql) {
        // A query without a value gives 0, which a test can't tell from a stored 0.
        return write([&](db::Connection& c) { return db::scalar_int(c, sql).value_or(0); });
    }

    void exec(const std::string& sql) {
        write([&](db::Connection& c) { db::execute(c, sql); });
    }

    std::string project_status() {
        // Reads the row anew on each call, so it sees what a service has just written. The project
        // row must exist, because the result is dereferenced unchecked.
        return write(
            [&](db::Connection& c) { return db::get_by_id<db::Project>(c, ctx.project_id)->project_status; });
    }

    // A novel of the given chapters (title, raw text), numbered from 1; char_count is the text's length
    // unless `char_counts` says otherwise.
    db::SourceDocument add_novel(const std::vector<std::pair<std::string, std::string>>& chapters,
                                 std::vector<int> char_counts = {}, int total_chars = -1,
                                 const std::string& file_hash = "hash-1") {
        db::SourceDocument doc;
        doc.id = new_id("DOC");
        doc.project_id = ctx.project_id;
        doc.file_name = "novel.txt";
        doc.stored_path = "source/original/novel.txt";
        doc.file_hash = file_hash;
        doc.chapter_count = static_cast<int>(chapters.size());
        write([&](db::Connection& c) {
            int sum = 0;
            for (std::size_t i = 0; i < chapters.size(); ++i) {
                // A list shorter than chapters overrides only the leading ones: texts of 3 and 5
                // characters with char_counts {10} give 10 and 5, so the sum is 15.
                const int n = i < char_counts.size() ? char_counts[i]
                                                     : static_cast<int>(text::length(chapters[i].second));
                sum += n;
            }
            // Any negative total_chars means the sum; an explicit 0 is kept, which lets a test
            // store a total that disagrees with its chapters.
            doc.total_chars = total_chars >= 0 ? total_chars : sum;
            // The document goes in before the chapters that refer to its id. The lambda holds doc
            // by reference, so the caller gets the total back as well.
            db::insert(c, doc);
            for (std::size_t i = 0; i < chapters.size(); ++i) {
                db::SourceChapter ch;
                ch.id = new_id("CH");
                ch.document_id = doc.id;
                ch.project_id = ctx.project_id;
                ch.chapter_index = static_cast<int>(i) + 1;
                ch.chapter_title = chapters[i].first;
                ch.raw_text = chapters[i].second;
                ch.normalized_text = chapters[i].second;
                ch.char_count = i < char_counts.size() ? char_counts[i]
                                                       : static_cast<int>(text::length(chapters[i].second));
                ch.content_hash = "h";
                db::insert(c, ch);
            }
        });
        return doc;
    }

    // Replaces the rights ranges with one AUTHORIZED range.
    void authorize(int start, int end) {
        write([&](db::Connection& c) {
            // Without this, ranges from an earlier call would stay beside the new one.
            db::execute(c, "DELETE FROM license_ranges WHERE project_id = ?", ctx.project_id);
            db::LicenseRange r;
            r.id = new_id("LIC");
            r.project_id = ctx.project_id;
            r.start_chapter_index = start;
            r.end_chapter_index = end;
            r.adaptation_permission = "AUTHORIZED";
            db::insert(c, r);
        });
    }

    // Throws on input the service rejects, and a successful save can also change the project's
    // status.
    db::Requirement save_requirement(const RequirementInput& in = valid_input()) {
        return RequirementService().save(ctx, in);
    }

    // One episode plan with one script revision hanging on it.
    void add_plan_with_script(int episode_index) {
        write([&](db::Connection& c) {
            // The project must already have a selection row, since the plan takes its id from it
            // and the result is dereferenced unchecked.
            auto sel = db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
            db::EpisodePlan plan;
            plan.id = new_id("EP");
            plan.project_id = ctx.project_id;
            plan.selection_id = sel->id;
            plan.episode_index = episode_index;
            plan.authorization_status = "AUTHORIZED";
            db::insert(c, plan);
            db::EpisodeScriptRevision rev;
            rev.id = new_id("SCR");
            rev.project_id = ctx.project_id;
            rev.episode_plan_id = plan.id;
            rev.version_no = 1;
            rev.model = "m";
            rev.risk_level = "GREEN";
            db::insert(c, rev);
        });
    }

    // Counts without a project filter, which is enough because SetUp puts a single project in the
    // database.
    int64_t adaptation_revisions() {
        return count("SELECT COUNT(*) FROM story_dossier_revisions WHERE layer_type = 'ADAPTATION'");
    }
};

} // namespace zorvan::test
