#pragma once

// A project that has reached step 5, written row by row (novel, rights, requirement, scheme, episode
// plans, a ready story archive), and text clients scripted by the test. Shared by the service tests and
// the batch tests of step 5.

#include "core/errors.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/ai/script_generation_client.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/rules/rule_pack_service.h"
#include "services/scripts/episode_script_service.h"
#include "services/source/story_context_service.h"
#include "support/test_support.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorvan::test_pipeline {

inline constexpr const char* PROVIDER = "deepseek";
inline constexpr const char* MODEL = "deepseek-v4-pro";
inline constexpr const char* KEY = "sk-test-0123456789abcdef";

// The authorised text of every chapter begins with this passage.
inline const std::string PASSAGE =
    "夜里，林舟推开仓库的门。他举起手电，照见墙上的暗格。暗格里传出三下敲击声。";

inline Json beat(const std::string& type, const std::string& speaker, const std::string& content) {
    return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
}

// A legacy answer that passes every local check, with the given risk and issues.
inline Json legacy_answer(const std::string& risk = "GREEN", Json issues = Json::array(),
                          const std::string& title = "夜探") {
    // The one source_evidence entry is a literal piece of PASSAGE, and chapter_text puts PASSAGE
    // at the start of each chapter, so the quotation can be found whichever chapter an episode
    // covers. Changing either text alone breaks that match.
    return Json{
        {"title", title},
        {"opening_hook", "林舟推开仓库的门。"},
        {"scenes", Json::array({Json{{"scene_no", 1},
                                     {"location", "仓库"},
                                     {"time", "夜"},
                                     {"characters", Json::array({"林舟"})},
                                     {"offscreen_characters", Json::array()},
                                     {"props", Json::array({"手电"})},
                                     {"purpose", "林舟找到暗格"},
                                     {"beats", Json::array({beat("ACTION", "", "林舟推开门，举起手电。"),
                                                            beat("DIALOGUE", "林舟", "有人吗？")})}}})},
        {"ending_cliffhanger", "暗格里传出敲击声。"},
        {"source_evidence", Json::array({"林舟推开仓库的门"})},
        {"adaptation_changes", Json::array()},
        {"continuity_ledger", Json{{"time", "夜"},
                                   {"location", "仓库"},
                                   {"character_states", Json::array({"林舟：警觉"})},
                                   {"abilities", Json::array()},
                                   {"props", Json::array({"手电"})},
                                   {"foreshadowing", Json::array()}}},
        {"self_check", Json{{"risk_level", risk},
                            {"issues", std::move(issues)},
                            {"auto_fixes", Json::array()},
                            {"decision_question", ""}}},
    };
}

// A creative answer without a director report: the compiler fills evidence and self check.
inline Json creative_answer(const std::string& title = "夜探") {
    // Starts from the legacy answer so that both kinds share the same scenes, then copies over
    // just the four creative keys. Evidence, adaptation changes, ledger and self check are left
    // behind.
    Json a = legacy_answer("GREEN", Json::array(), title);
    Json out = Json::object();
    for (const char* k : {"title", "opening_hook", "scenes", "ending_cliffhanger"}) {
        out[k] = a[k];
    }
    return out;
}

// An answer that fails the strict check (its only scene has no lines).
inline Json broken_answer() {
    Json a = legacy_answer();
    // Empties the beats but leaves the key and all other fields intact, so the missing lines are
    // the only fault a check can report.
    a["scenes"][0]["beats"] = Json::array();
    return a;
}

// Text clients whose answers the test scripts: a FIFO of replies, or a responder for every request.
class FakeClients {
public:
    using Reply = std::function<Json(const std::string& system, const std::string& user)>;

    // Queues one reply for one request. The answer is captured by value, so later changes to the
    // caller's copy do not reach the queue.
    void push(Json answer) {
        std::lock_guard<std::mutex> g(lock_);
        queue_.push_back([answer](const std::string&, const std::string&) { return answer; });
    }
    // Queues a failure in the same FIFO as the answers, so push, push_error, push plays out as
    // success, failure, success. The throw happens inside generate, after the prompt has been
    // recorded and counted.
    void push_error(const std::string& message, bool fatal = false) {
        std::lock_guard<std::mutex> g(lock_);
        // The return type has to be spelled out: a body that only throws would deduce void, which
        // does not fit the Json result of Reply.
        queue_.push_back([message, fatal](const std::string&, const std::string&) -> Json {
            throw ScriptGenerationError(message, fatal);
        });
    }
    // Once set, the responder serves each request and queued replies stay untouched. Passing an
    // empty Reply clears it and the queue is used again.
    void respond(Reply reply) {
        std::lock_guard<std::mutex> g(lock_);
        responder_ = std::move(reply);
    }
    // Takes effect at the next generate call, when the client copies the value. A client that has
    // already answered keeps its earlier metrics until it is asked again.
    void set_metrics(Json metrics) {
        std::lock_guard<std::mutex> g(lock_);
        metrics_ = std::move(metrics);
    }
    // Returns a copy taken under the lock, so a test can look through it while worker threads go
    // on building clients.
    std::vector<ScriptClientRequest> built() const {
        std::lock_guard<std::mutex> g(lock_);
        return built_;
    }
    std::vector<std::pair<std::string, std::string>> prompts() const {
        std::lock_guard<std::mutex> g(lock_);
        return prompts_;
    }
    // Counts requests over all clients of this owner, including those that ended in an error,
    // because generate stores the prompt before it looks for a reply.
    std::size_t requests() const { return prompts().size(); }

    // The returned function and the clients it makes hold a bare pointer to this object, so the
    // FakeClients must outlive them all. A client is listed in built_ as soon as it is made, even
    // if it is never asked to generate.
    ScriptClientFactory factory() {
        return [this](const ScriptClientRequest& request) -> std::unique_ptr<ScriptTextClient> {
            std::lock_guard<std::mutex> g(lock_);
            built_.push_back(request);
            return std::make_unique<Client>(this);
        };
    }

private:
    class Client : public ScriptTextClient {
    public:
        explicit Client(FakeClients* owner) : owner_(owner) {}
        // Chooses the reply under the owner's lock but runs it after the lock is released. A
        // responder may therefore block, or call prompts() or push() on the owner, without
        // deadlocking on the non-recursive mutex.
        Json generate(const std::string& system, const std::string& user) override {
            Reply reply;
            {
                std::lock_guard<std::mutex> g(owner_->lock_);
                // Recording and counting come first so that a request which fails below still
                // shows up in prompts() and request_count().
                owner_->prompts_.emplace_back(system, user);
                ++count_;
                // The responder has priority. Without one, the oldest queued reply is taken and
                // removed, so it is used once.
                if (owner_->responder_) {
                    reply = owner_->responder_;
                } else if (!owner_->queue_.empty()) {
                    reply = owner_->queue_.front();
                    owner_->queue_.pop_front();
                }
                metrics_ = owner_->metrics_;
            }
            // Neither a responder nor a queued reply was available. This raises the same error
            // type as push_error, so code that catches generation errors will handle it like a
            // scripted failure; compare requests() with the number of pushes when a test fails
            // unexpectedly.
            if (!reply) {
                throw ScriptGenerationError("测试没有准备回答。");
            }
            return reply(system, user);
        }
        int request_count() const override { return count_; }
        // Null until the first request, even if the owner already has metrics set.
        Json last_request_metrics() const override { return count_ > 0 ? metrics_ : Json(); }

    private:
        FakeClients* owner_;
        int count_ = 0;
        Json metrics_;
    };

    // Guards all the members below, which the clients also reach through owner_. It is mutable so
    // that the const readers can lock it.
    mutable std::mutex lock_;
    std::deque<Reply> queue_;
    Reply responder_;
    Json metrics_;
    std::vector<ScriptClientRequest> built_;
    std::vector<std::pair<std::string, std::string>> prompts_;
};

// The rule packs of the repository, read locally.
inline std::shared_ptr<RulePackService> local_rule_packs() {
    RulePackService::Options o;
    // Takes the rule_packs directory beside the resources directory: "x/resources" leads to
    // "x/rule_packs". The macro must not end in a slash, since parent_path would then strip only
    // the slash and give "x/resources/rule_packs".
    o.root = std::filesystem::path(ZORVAN_SOURCE_RESOURCES_DIR).parent_path() / "rule_packs";
    return std::make_shared<RulePackService>(std::move(o));
}

// A project at step 5 with `episodes` planned episodes, episode i covering chapter i whole.
class ScriptProject {
public:
    // Opens the project's database anew for each call and passes on what the callback returns.
    // Reads such as count and plan go through it too, so there is a single way into the database.
    template <class F> auto write(F&& fn) const {
        return db::make_session_factory(ctx.db_path).write(std::forward<F>(fn));
    }
    // Runs the SQL as given, with no bound parameters, and reports 0 when the query yields no
    // value.
    long long count(const std::string& sql) const {
        return write([&](db::Connection& c) { return db::scalar_int(c, sql).value_or(0); });
    }

    // The project is placed in the object's own temporary directory unless a parent is passed. The
    // number of episodes also sets the number of chapters, the authorised range and the total
    // duration, so these agree from the start.
    explicit ScriptProject(int episodes = 3, const std::filesystem::path& parent = {}) {
        ctx = ProjectService().create_project(parent.empty() ? dir.path() : parent, "剧本测试");
        add_novel(episodes);
        write([&](db::Connection& c) {
            db::LicenseRange r;
            r.id = new_id("LIC");
            r.project_id = ctx.project_id;
            // Authorises chapters 1 to episodes, which is the whole novel just added. Chapters
            // added later would lie outside this range.
            r.start_chapter_index = 1;
            r.end_chapter_index = episodes;
            r.adaptation_permission = "AUTHORIZED";
            db::insert(c, r);

            db::Requirement req;
            req.id = new_id("REQ");
            req.project_id = ctx.project_id;
            req.raw_request = "节奏要快";
            // Minutes equal episodes because each episode lasts 60 seconds: 3 episodes give 3
            // minutes here and 180 seconds in the scheme below.
            req.target_total_minutes = episodes;
            req.episode_duration_seconds = 60;
            req.adaptation_type = "COMPRESSION";
            req.plot_retention = "HIGH";
            req.pacing = "FAST";
            req.dialogue_level = "MEDIUM";
            req.narration_level = "LOW";
            req.estimated_episode_count = episodes;
            db::insert(c, req);

            db::AdaptationAssessment asm_row;
            asm_row.id = new_id("ASM");
            asm_row.project_id = ctx.project_id;
            asm_row.requirement_id = req.id;
            asm_row.source_document_id = document_id;
            asm_row.risk_level = "LOW";
            asm_row.summary = "测试评估";
            asm_row.risks_json = "[]";
            asm_row.suggestions_json = "[]";
            db::insert(c, asm_row);

            db::AdaptationPlanSelection sel;
            sel.id = new_id("PLAN");
            sel.project_id = ctx.project_id;
            sel.assessment_id = asm_row.id;
            sel.scheme_code = "A";
            sel.episode_count = episodes;
            sel.episode_duration_seconds = 60;
            sel.total_duration_seconds = 60 * episodes;
            sel.compression_label = "高保留";
            sel.risk_level = "LOW";
            sel.rationale = "测试方案";
            db::insert(c, sel);
            // Kept for add_plan, which stamps it on each plan row, so no plan can be added
            // properly before this point.
            selection_id = sel.id;
        });
        // Runs after the callback above has returned, because add_plan opens a write of its own
        // and needs selection_id.
        for (int i = 1; i <= episodes; ++i) {
            add_plan(i, i, i);
        }
        // Step 1 has published the novel into the ORIGINAL layer.
        StoryDossierService().ensure(ctx, true);
    }

    // The chapter number makes each text different while the opening stays the same: chapter 2 is
    // PASSAGE followed by "第2章的余下部分里，风声一直没有停。".
    static std::string chapter_text(int i) {
        return PASSAGE + "第" + std::to_string(i) + "章的余下部分里，风声一直没有停。";
    }

    // Inserts the document before its chapters, since they carry its id, and leaves that id in
    // document_id for the assessment, archive and profile rows. Chapter indexes start at 1.
    void add_novel(int chapters) {
        write([&](db::Connection& c) {
            db::SourceDocument doc;
            doc.id = new_id("DOC");
            doc.project_id = ctx.project_id;
            doc.file_name = "novel.txt";
            doc.stored_path = "source/original/novel.txt";
            doc.file_hash = "hash-novel";
            doc.chapter_count = chapters;
            db::insert(c, doc);
            document_id = doc.id;
            for (int i = 1; i <= chapters; ++i) {
                db::SourceChapter ch;
                ch.id = new_id("CH");
                ch.document_id = doc.id;
                ch.project_id = ctx.project_id;
                ch.chapter_index = i;
                ch.chapter_title = "第" + std::to_string(i) + "章";
                ch.raw_text = chapter_text(i);
                ch.normalized_text = ch.raw_text;
                // Measured with text::length, as is the default end offset in add_plan, so a plan
                // for a whole chapter ends exactly where the stored text ends.
                ch.char_count = static_cast<int>(text::length(ch.raw_text));
                // A label such as "h1", not computed from the text: it tells chapters apart but
                // does not follow a change of raw_text.
                ch.content_hash = "h" + std::to_string(i);
                db::insert(c, ch);
            }
        });
    }

    // A negative end_offset means the end of end_chapter. Zero is kept as a real offset. With
    // chapters 1 to 2 and no offsets, the plan runs from the start of chapter 1 to the length of
    // chapter 2.
    db::EpisodePlan add_plan(int index, int start_chapter, int end_chapter, int start_offset = 0,
                             int end_offset = -1) {
        db::EpisodePlan p;
        p.id = new_id("EP");
        p.project_id = ctx.project_id;
        p.selection_id = selection_id;
        p.episode_index = index;
        p.episode_title = "第" + std::to_string(index) + "集标题";
        p.source_start_chapter_index = start_chapter;
        p.source_end_chapter_index = end_chapter;
        p.source_start_offset = start_offset;
        p.source_end_offset =
            end_offset >= 0 ? end_offset : static_cast<int>(text::length(chapter_text(end_chapter)));
        // Fixed at 60 whatever range is passed, so a test that depends on the real length must
        // measure the text itself.
        p.source_char_count = 60;
        p.planned_duration_seconds = 60;
        p.core_event = "林舟夜探仓库发现暗格";
        p.opening_hook = "仓库门被推开";
        p.ending_suspense = "暗格里的敲击声";
        p.authorization_status = "AUTHORIZED";
        p.plan_status = "AI_BALANCED";
        write([&](db::Connection& c) { db::insert(c, p); });
        return p;
    }

    // The episode must already have a plan, because the query result is dereferenced without a
    // check.
    db::EpisodePlan plan(int index) const {
        return write([&](db::Connection& c) {
            return *db::query_one<db::EpisodePlan>(c, "WHERE project_id = ? AND episode_index = ?",
                                                   ctx.project_id, index);
        });
    }

    // The archive of the current authorised text, READY with a (near empty) profile.
    void add_ready_archive(const std::string& status = "READY") {
        // Asks the service for the hash instead of inventing one, so that the row carries the hash
        // the service computes for the current text. Call this after the test has finished
        // changing the source.
        const std::string hash = StoryContextService().load_source_inputs(ctx).archive_hash;
        write([&](db::Connection& c) {
            db::StorySourceArchive a;
            a.id = new_id("ARC");
            a.project_id = ctx.project_id;
            a.source_document_id = document_id;
            a.archive_hash = hash;
            a.version_no = 1;
            a.model = MODEL;
            a.schema_version = StoryContextService::SOURCE_ARCHIVE_SCHEMA_VERSION;
            // Another status lets a test store an archive with the right hash that is not READY.
            a.status = status;
            a.profile_json = std::string("{\"story_premise\": \"林舟追查仓库暗格\"}");
            db::insert(c, a);
        });
    }

    // Only computes the path; nothing is created. The name holds the same hash that
    // add_ready_archive stores, so it changes along with that hash.
    std::filesystem::path archive_lock_path() const {
        const std::string hash = StoryContextService().load_source_inputs(ctx).archive_hash;
        return ctx.root / "cache" / ("story_archive_" + hash + ".lock");
    }

    // A stored profile row to link versions to.
    std::string add_profile() {
        return write([&](db::Connection& c) {
            db::StoryContextProfile p;
            p.id = new_id("CTX");
            p.project_id = ctx.project_id;
            p.source_document_id = document_id;
            // A fresh id stands where a content hash would be, so profiles with identical content
            // still get different values.
            p.context_hash = new_id("H");
            // Counts the rows of the whole table and adds one: an empty table gives version 1, two
            // rows give 3.
            p.version_no = static_cast<int>(
                db::scalar_int(c, "SELECT COUNT(*) FROM story_context_profiles").value_or(0) + 1);
            p.model = MODEL;
            p.profile_json = "{}";
            p.prompt_summary = "{}";
            db::insert(c, p);
            return p.id;
        });
    }

    EpisodeScriptService::Options options(FakeClients& clients) const {
        EpisodeScriptService::Options o;
        o.rule_packs = local_rule_packs();
        // The factory points back at clients, so the caller has to keep it alive as long as any
        // service built from these options.
        o.client_factory = clients.factory();
        o.context_wait = std::chrono::milliseconds(2000);
        o.context_poll = std::chrono::milliseconds(5);
        return o;
    }

    // Parses each line of the log as a JSON document of its own and keeps their order. A file that
    // does not exist gives an empty list, because the first getline already fails.
    std::vector<Json> log_lines(const std::string& file) const {
        std::vector<Json> lines;
        std::ifstream in(ctx.root / "logs" / file);
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(json_text::loads(line));
        }
        return lines;
    }

    // Declared ahead of ctx, so it is built before the project and destroyed after it. It exists
    // even when a parent directory was passed.
    test::TempDir dir;
    ProjectContext ctx;
    std::string selection_id;
    std::string document_id;
};

} // namespace zorvan::test_pipeline
