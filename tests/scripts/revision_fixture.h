/*
 * Inserts ready-made script versions into a ScriptProject without running the script service. A
 * test fills in only the RevisionFields it cares about, and add_revision turns them into a
 * revision row for an existing episode plan, adding a profile and a link to it when asked. Values
 * are stored as given and not checked against each other, so odd combinations can be set up on
 * purpose.
 */
#pragma once

// Saved script versions written row by row into a ScriptProject, for the step-5 and step-6 tests.

#include "scripts/pipeline_fixture.h"

#include <string>

namespace zorvan::test_pipeline {

struct RevisionFields {
    // Not derived from the stored rows: a second version of the same episode has to pass its own
    // number.
    int version = 1;
    std::string title{}; // "第{n}集：标题{n}" when empty
    int seconds = 60;
    std::string risk = "GREEN";
    // Also decides the row's status: exactly "APPROVED" gives APPROVED, any other value gives
    // DRAFT.
    std::string review = "APPROVED"; // human_review_status
    bool link = true;                // a story-context link
    std::string model = MODEL;       // "manual-import" for an import
    std::string script{};            // "第{n}集 完整剧本\n..." when empty
    // Independent of risk, so a RED version without issues is possible.
    Json issues = Json::array();
    Json auto_fixes = Json::array();
    std::string decision_question{};
    Json scenes{}; // one scene when null
    Json evidence = Json::array({"林舟推开仓库的门"});
    // Not counted from the script; it stays 0 even though the default script has a spoken line.
    int spoken_chars = 0;
    std::string opening_hook = "仓库门被推开。";
    std::string ending_cliffhanger = "暗格里传出敲击声。";
};

// Inserts one version of episode `index` (and its context link) and returns its id.
inline std::string add_revision(ScriptProject& p, int index, RevisionFields wanted = {}) {
    const db::EpisodePlan plan = p.plan(index);
    std::string profile_id{};
    // Done before the write below because add_profile opens its own write, and calling it inside
    // the callback would nest one in the other.
    if (wanted.link) {
        profile_id = p.add_profile();
    }
    return p.write([&](db::Connection& c) {
        db::EpisodeScriptRevision r;
        r.id = new_id("SCR");
        r.project_id = p.ctx.project_id;
        r.episode_plan_id = plan.id;
        r.version_no = wanted.version;
        r.status = wanted.review == "APPROVED" ? "APPROVED" : "DRAFT";
        r.model = wanted.model;
        r.rule_pack_id = "novel_to_manga_self_check";
        r.rule_pack_version = "1";
        // Episode 2 without a title gets "第2集：标题2".
        r.script_title = wanted.title.empty()
                             ? "第" + std::to_string(index) + "集：标题" + std::to_string(index)
                             : wanted.title;
        r.target_duration_seconds = wanted.seconds;
        r.estimated_spoken_chars = wanted.spoken_chars;
        r.opening_hook = wanted.opening_hook;
        r.ending_cliffhanger = wanted.ending_cliffhanger;
        // Only null selects the default scene. An empty array is stored as an empty array.
        const Json scenes =
            wanted.scenes.is_null()
                ? Json::array({Json{{"scene_no", 1}, {"location", "仓库"}, {"purpose", "找到暗格"}}})
                : wanted.scenes;
        r.scenes_json = json_text::dumps(scenes, json_text::Profile::plain);
        r.full_script_text = wanted.script.empty() ? "第" + std::to_string(index) +
                                                         "集 完整剧本\n【场景1】仓库·夜\n林舟：有人吗？"
                                                   : wanted.script;
        r.source_evidence_json = json_text::dumps(wanted.evidence, json_text::Profile::plain);
        r.adaptation_changes_json = "[]";
        r.continuity_ledger_json = "{\"location\": \"仓库\"}";
        // Stays empty: risk, issues, fixes and question go only into their own columns.
        r.self_check_json = "{}";
        r.risk_level = wanted.risk;
        r.issues_json = json_text::dumps(wanted.issues, json_text::Profile::plain);
        r.auto_fixes_json = json_text::dumps(wanted.auto_fixes, json_text::Profile::plain);
        // An empty question leaves the column at the model's default instead of storing an empty
        // string.
        if (!wanted.decision_question.empty()) {
            r.decision_question = wanted.decision_question;
        }
        r.human_review_status = wanted.review;
        db::insert(c, r);
        // Comes after the revision insert, so the row the link names is already there.
        if (wanted.link) {
            db::EpisodeScriptContextLink l;
            l.id = new_id("SCL");
            l.project_id = p.ctx.project_id;
            l.episode_script_revision_id = r.id;
            l.story_context_profile_id = profile_id;
            db::insert(c, l);
        }
        return r.id;
    });
}

} // namespace zorvan::test_pipeline
