/*
 * Exercises the building of two stored layers: an archive made by sending a novel's authorised
 * chapters to a text model in segments, and a story profile derived from that archive plus the
 * episode plans. Each database-backed test seeds its own temporary project, then runs the service
 * with either a scripted client or a loopback HTTP fake, and checks the returned row, the status
 * lines and the number of requests sent. Seeding order matters: chapters and rights come first,
 * then the plans, because the plans look up the stored document. Segments may be requested in
 * parallel, so the recorders lock their lists and the tests use promises wherever an order must be
 * fixed.
 */
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "fakes/fake_text_model.h"
#include "platform/settings_store.h"
#include "services/project/story_dossier_service.h"
#include "services/project/workflow_task_service.h"
#include "services/source/archive_output_adapter.h"
#include "services/source/license_service.h"
#include "services/source/story_context_service.h"
#include "source/source_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zorvan;
using zorvan::test::repeat;
using zorvan::test::Step1Project;

namespace {

// Writes a document with the given chapter texts and authorises chapters [from, to].
void seed_source(const Step1Project& p, const std::vector<std::string>& texts, int from = 1, int to = -1,
                 const std::string& file_hash = std::string(64, 'a')) {
    // The document and all its chapters go in through one write call; the rights are set in a
    // separate step afterwards.
    db::make_session_factory(p.ctx.db_path).write([&](db::Connection& conn) {
        db::SourceDocument doc;
        doc.id = new_id("DOC");
        doc.project_id = p.ctx.project_id;
        doc.file_name = "novel.txt";
        doc.stored_path = "source/original/x";
        doc.file_hash = file_hash;
        doc.chapter_count = static_cast<int>(texts.size());
        db::insert(conn, doc);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            db::SourceChapter ch;
            ch.id = new_id("CH");
            ch.document_id = doc.id;
            ch.project_id = p.ctx.project_id;
            // Chapter numbers start at 1, matching the inclusive ranges given to the license
            // service and the chapter_index values in the evidence.
            ch.chapter_index = static_cast<int>(i + 1);
            ch.chapter_title = "第" + std::to_string(i + 1) + "章";
            ch.raw_text = texts[i];
            ch.normalized_text = texts[i];
            ch.char_count = static_cast<int>(text::length(texts[i]));
            // Built from the zero-based position and the byte size, so it is a label, not a
            // digest. A second chapter of six three-byte characters gets "1-18". Two different
            // texts of equal byte size at the same position get the same value.
            ch.content_hash = std::to_string(i) + "-" + std::to_string(texts[i].size());
            db::insert(conn, ch);
        }
    });
    // A negative `to` means through the last chapter: with two texts and the default arguments the
    // authorised range is 1 to 2.
    LicenseService().replace_ranges(
        p.ctx, {{from, to < 0 ? static_cast<int>(texts.size()) : to, "AUTHORIZED", "NO_REFERENCE", {}, {}}});
}

// Takes the first number of the reading-task marker, so a prompt announcing segment 2 of 5 yields
// 2. A prompt without the marker yields 0, which cannot be a real segment and is what
// segments_requested uses to skip other requests.
int segment_of(const std::string& user_prompt) {
    static const text::Regex re("【阅读任务】原著第(\\d+)/(\\d+)段");
    auto m = re.search(user_prompt);
    return m ? std::stoi(m->str(1)) : 0;
}

// Parses the rest of the marker's line as JSON. The prompt must contain that marker, because the
// match is dereferenced directly; call this for segment prompts, not for review prompts.
Json ranges_of(const std::string& user_prompt) {
    static const text::Regex re("【必须确认的覆盖范围】([^\\n]*)");
    return json_text::loads(re.search(user_prompt)->str(1));
}

// Handlers test this first, since a review request needs a differently shaped reply and has no
// segment ranges to acknowledge.
bool is_review(const std::string& system_prompt) { return text::starts_with(system_prompt, "你是原著基础档案的全局一致性复核器"); }

// A master answer that acknowledges what was sent and cites one verified quote.
Json segment_answer(const std::string& user_prompt, const std::string& who = "林冲") {
    // The acknowledgement echoes the ranges found in the prompt, so it agrees with what was sent
    // however the text was split. The evidence list stays empty; tests that need quotations
    // overwrite source_evidence_index in the returned object.
    Json ack = Json::array();
    Json evidence = Json::array();
    for (const auto& r : ranges_of(user_prompt)) {
        ack.push_back(Json{{"chapter_index", r["chapter_index"]},
                           {"start_char", r["start_char"]},
                           {"end_char", r["end_char"]},
                           {"fully_read", true}});
    }
    return Json{{"story_premise", "前提"},
                {"genre_tone", "武侠"},
                {"characters", Json::array({Json{{"name", who}, {"identity", "教头"}, {"goal", "活下去"}, {"relationships", Json::array()}}})},
                {"chapter_map", Json::array()},
                {"source_evidence_index", evidence},
                {"coverage_ack", ack}};
}

// An empty corrections array is a valid review with nothing to change;
// ReviewFailureKeepsSavedSegments shows that a non-array in that place fails the build.
Json review_reply() {
    return Json{{"coverage_confirmed", true},
                {"missing_ranges", Json::array()},
                {"contradictions", Json::array()},
                {"corrections", Json::array()},
                {"quality_summary", "一致"}};
}

// A stand-in for the text model: every request goes to `handler` (thread-safe), and is recorded.
struct ScriptedModel {
    // Guards the two request lists, which several client threads may append to. The handler is not
    // covered by it and must do its own synchronisation.
    std::mutex lock;
    std::vector<std::string> users;
    std::vector<std::string> systems;
    std::function<Json(const std::string& system, const std::string& user)> handler;

    class Client : public ArchiveTextClient {
    public:
        // Keeps a plain pointer without ownership, so the ScriptedModel has to outlive every
        // client and every service built on its factory.
        explicit Client(ScriptedModel* m) : m_(m) {}
        Json generate(const std::string& system, const std::string& user) override {
            {
                // The inner scope releases the lock before the handler runs. Some handlers block
                // on a future, and holding the lock there would stall other requests as well as
                // count() and segments_requested().
                std::lock_guard<std::mutex> g(m_->lock);
                m_->systems.push_back(system);
                m_->users.push_back(user);
            }
            return m_->handler(system, user);
        }
        // Differs on purpose from the model name passed to ensure_original, so a test can tell
        // that the archive stores what the client reports and not what was asked for.
        std::string last_model() const override { return "scripted-model"; }

    private:
        ScriptedModel* m_;
    };

    ArchiveClientFactory factory() {
        // Each call makes a new client, but all of them record into this one object. The route and
        // settings are ignored, so the provider and key arguments have no effect in scripted
        // tests.
        return [this](const ArchiveRoute&, const ArchiveRequestSettings&) { return std::make_unique<Client>(this); };
    }
    std::vector<int> segments_requested() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<int> out;
        for (const auto& u : users) {
            if (int s = segment_of(u)) {
                out.push_back(s);
            }
        }
        // Parallel segments can arrive in any order; sorting lets the tests compare against a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return users.size();
    }
};

// Collects status lines in arrival order. The callback captures `this`, so the object must stay
// alive until the build that uses it has ended.
struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    ArchiveStatusCallback callback() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
        };
    }
    // Keeps arrival order among the matches, which lets a test check the order of progress lines
    // while ignoring the lines between them.
    std::vector<std::string> matching(const std::string& prefix) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (text::starts_with(l, prefix)) {
                out.push_back(l);
            }
        }
        return out;
    }
};

std::vector<db::StorySourceSegment> segment_rows(const Step1Project& p) {
    return db::make_session_factory(p.ctx.db_path).read([&](db::Connection& conn) {
        // Sorting by segment_index makes the result addressable by position: element 1 is segment
        // 2.
        return db::query<db::StorySourceSegment>(conn, "WHERE project_id = ? ORDER BY segment_index", p.ctx.project_id);
    });
}

} // namespace

TEST(StoryArchive, OneSegmentBuildThenReuse) {
    Step1Project p;
    // The chapter has 8 + 40 = 48 characters and the second one 6, short enough for both to share
    // a single segment.
    std::string body = "林冲来到草料场。" + repeat("雪", 40);
    seed_source(p, {body, "第二章正文。"});
    ScriptedModel model;
    model.handler = [](const std::string&, const std::string& user) {
        Json a = segment_answer(user);
        // Offsets count characters, not bytes, and the end is exclusive: 0 to 4 covers exactly the
        // four quoted characters at the start of chapter 1. The quotation must match the chapter
        // text at those offsets to count as verified.
        a["source_evidence_index"] = Json::array({Json{{"chapter_index", 1}, {"start_char", 0}, {"end_char", 4}, {"quote", "林冲来到"}}});
        // A single-segment build accepts an answer without an acknowledgement. With several
        // segments a wrong one fails the segment, as FailedSegmentsResumeAlone shows.
        a.erase("coverage_ack");
        return a;
    };
    StoryContextService svc(nullptr, model.factory());
    Json plan = svc.inspect_authorized_source(p.ctx);
    EXPECT_EQ(plan["segment_count"], 1);
    EXPECT_EQ(plan["is_long"], false);
    EXPECT_EQ(plan["chapter_count"], 2);
    Lines lines;
    auto archive = svc.ensure_original(p.ctx, "key", "qwen-test", "bailian", nullptr, lines.callback());
    EXPECT_EQ(archive.status, "READY");
    EXPECT_EQ(archive.version_no, 1);
    EXPECT_EQ(archive.model, "scripted-model");
    EXPECT_EQ(model.count(), 1u);
    EXPECT_TRUE(text::contains(model.users[0], "这是单段完整原文"));
    // The expected status line is built from the plan's own character count, so it keeps matching
    // if the sample text is edited.
    long long n = plan["source_char_count"].get<long long>();
    EXPECT_EQ(lines.lines, (std::vector<std::string>{
                               "第2/5步｜授权正文" + std::to_string(n) + "字，正在一次完整分析……",
                               "档案分段进度 1/1｜完整原文分析已保存。", "第3/5步｜原著基础档案 v1 已完成并长期复用。"}));
    Json review = json_text::loads(*archive.review_json);
    // With one segment no review request is sent, hence the single recorded request above and a
    // review status that claims no semantic check.
    EXPECT_EQ(review["semantic_review_status"], "NOT_VERIFIED");
    EXPECT_EQ(review["evidence_validation"]["verified_fact_evidence"], 1);
    // One segment: the whole-text rule.
    EXPECT_EQ(review["evidence_validation"]["required_fact_evidence"],
              archive_adapter::required_evidence_count(n, 2));
    // Coverage is confirmed even though the model sent no acknowledgement and no review took
    // place.
    EXPECT_EQ(review["coverage_confirmed"], true);

    Lines again;
    auto reused = svc.ensure_original(p.ctx, "key", "qwen-test", "bailian", nullptr, again.callback());
    EXPECT_EQ(reused.id, archive.id);
    // Reuse is announced by one line and costs no request; the count below stays at 1.
    EXPECT_EQ(again.lines, (std::vector<std::string>{"第2/5步｜原著基础档案 v1 已完成，直接复用。"}));
    EXPECT_EQ(model.count(), 1u);
    // The `true` argument limits the lookup to an archive that fits the present source and rights.
    // Without it the latest archive is returned even when the rights have changed since, as the
    // checks after the next rights change show.
    auto fresh = svc.get_original_archive(p.ctx, true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->id, archive.id);

    // Other rights give another fingerprint and the next version.
    LicenseService().replace_ranges(p.ctx, {{1, 1, "AUTHORIZED", "NO_REFERENCE", {}, {}}});
    EXPECT_FALSE(svc.get_original_archive(p.ctx, true));
    EXPECT_EQ(svc.get_original_archive(p.ctx)->id, archive.id);
    // The provider and callback arguments are left at their defaults here; narrowing the rights to
    // chapter 1 is what forces a new build.
    auto second = svc.ensure_original(p.ctx, "key", "qwen-test");
    EXPECT_EQ(second.version_no, 2);
    EXPECT_EQ(svc.get_original_archive(p.ctx, true)->id, second.id);
}

TEST(StoryArchive, InputErrors) {
    Step1Project p;
    // Built without a dossier or client factory, since these calls stop at reading the source.
    StoryContextService svc;
    try {
        svc.inspect_authorized_source(p.ctx);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "请先导入小说原文。");
    }
    // With no source imported, the lookup returns nothing, while the inspection above throws.
    EXPECT_FALSE(svc.get_original_archive(p.ctx, true));
    // Both chapters are authorised but hold no text, which separates the empty-source error from
    // the missing-rights error below.
    seed_source(p, {"", ""});
    try {
        svc.inspect_authorized_source(p.ctx);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "授权原文为空，无法建立原著基础档案。");
    }
    // The chapters are still empty, yet the expected message is about rights: having no authorised
    // chapter is reported ahead of having no text.
    LicenseService().replace_ranges(p.ctx, {{1, 2, "PENDING", "NO_REFERENCE", {}, {}}});
    try {
        svc.inspect_authorized_source(p.ctx);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "没有可用于正式改编的授权原文。");
    }
}

TEST(StoryArchive, FailedSegmentsResumeAlone) {
    Step1Project p;
    std::vector<std::string> chapters;
    for (int i = 0; i < 5; ++i) {
        // Five chapters of 15,000 characters give 75,000 in total and, as checked below, one
        // segment per chapter. That makes segment numbers and chapter numbers coincide.
        chapters.push_back(repeat("字", 15000));
    }
    seed_source(p, chapters);
    ScriptedModel model;
    model.handler = [](const std::string& system, const std::string& user) {
        if (is_review(system)) {
            return review_reply();
        }
        int seg = segment_of(user);
        if (seg == 2) {
            // Segment 2 fails in the request itself, while segment 5 below gets a reply that is
            // then rejected for its coverage. The two cases show that both kinds of failure are
            // collected and neither stops the other segments.
            throw RuntimeError("网络中断");
        }
        if (seg == 5) {
            Json bad = segment_answer(user);
            bad["coverage_ack"] = Json::array();
            return bad;
        }
        return segment_answer(user);
    };
    StoryContextService svc(nullptr, model.factory());
    EXPECT_EQ(svc.inspect_authorized_source(p.ctx)["segment_count"], 5);
    Lines first;
    try {
        svc.ensure_original(p.ctx, "key", "m", "bailian", nullptr, first.callback());
        FAIL();
    } catch (const RuntimeError& e) {
        std::string msg = e.what();
        EXPECT_TRUE(text::starts_with(msg, "长篇原著档案有2段未完成。已成功的分段均已保存，下次只重试失败段。")) << msg;
        EXPECT_TRUE(text::contains(msg, "第2段：网络中断")) << msg;
        EXPECT_TRUE(text::contains(msg, "第5段：分段结果的章节字符范围与实际发送范围不一致。")) << msg;
    }
    EXPECT_EQ(first.lines.front(), "第2/5步｜识别为长篇小说：75,000字，已完整分为5段，正在并行完整阅读并保存……");
    // A failure in segment 2 does not cancel later ones; all five were requested.
    EXPECT_EQ(model.segments_requested(), (std::vector<int>{1, 2, 3, 4, 5}));
    // A failed build still leaves an archive row for the current source. It records 5 - 2 = 3
    // finished segments, and the next call continues from there.
    auto archive = svc.get_original_archive(p.ctx, true);
    EXPECT_EQ(archive->status, "FAILED");
    EXPECT_EQ(archive->completed_segment_count, 3);
    auto rows = segment_rows(p);
    EXPECT_EQ(rows[1].status, "FAILED");
    // The row keeps the bare error text; the segment number is added only in the combined message
    // thrown to the caller.
    EXPECT_EQ(rows[1].error_message, std::optional<std::string>("网络中断"));
    EXPECT_EQ(rows[0].status, "READY");

    // The resume sends exactly segments 2 and 5; segment 5 waits until segment 2's line is out.
    ScriptedModel retry;
    std::promise<void> two_saved;
    // Shared because the handler is a copyable std::function that may be called from several
    // threads, and each may wait on the same result.
    auto two_saved_future = two_saved.get_future().share();
    retry.handler = [&](const std::string& system, const std::string& user) {
        if (is_review(system)) {
            return review_reply();
        }
        // Without this wait either segment could be saved first, and the exact 4/5 and 5/5
        // progress lines checked below would vary from run to run.
        if (segment_of(user) == 5) {
            two_saved_future.wait();
        }
        return segment_answer(user, segment_of(user) == 5 ? "鲁智深" : "林冲");
    };
    Lines second;
    bool signalled = false;
    // Records the line before signalling, so segment 2's line is in the list before segment 5 can
    // go on. The flag is needed because setting a promise twice throws.
    ArchiveStatusCallback cb = [&](const std::string& line) {
        second.callback()(line);
        if (!signalled && text::contains(line, "第2段已保存")) {
            signalled = true;
            two_saved.set_value();
        }
    };
    // A new service object with a new model: the three finished segments can only come from the
    // database, not from memory kept by the first service.
    StoryContextService resumed(nullptr, retry.factory());
    auto ready = resumed.ensure_original(p.ctx, "key", "m", "bailian", nullptr, cb);
    EXPECT_EQ(ready.status, "READY");
    EXPECT_EQ(retry.segments_requested(), (std::vector<int>{2, 5}));
    EXPECT_EQ(retry.count(), 3u); // two segments and the review
    auto progress = second.matching("档案分段进度 ");
    ASSERT_EQ(progress.size(), 2u);
    // The count includes the three segments saved by the first build, so the first newly saved one
    // is already 4 of 5.
    EXPECT_EQ(progress[0], "档案分段进度 4/5｜第2段已保存；其他分段失败时本段不会重做。");
    EXPECT_EQ(progress[1], "档案分段进度 5/5｜第5段已保存；其他分段失败时本段不会重做。");
    EXPECT_EQ(second.matching("第3/5步｜全部原文分段已覆盖").size(), 1u);
    EXPECT_EQ(second.matching("第4/5步｜复核已返回0项修正").size(), 1u);
    EXPECT_EQ(second.lines.back(), "第3/5步｜原著基础档案 v1 已完成并长期复用。");
    Json profile = json_text::loads(*ready.profile_json);
    // Four segments name the same character and segment 5 names another, so the merge has to fold
    // five entries into two.
    EXPECT_EQ(profile["characters"].size(), 2u); // merged from the segments
    EXPECT_EQ(json_text::loads(*ready.review_json)["semantic_review_status"], "MODEL_REVIEW_ONLY");
    // Verified quotations are counted over the five segments, so the target is the sum of the five
    // segments' own targets (15,000 characters each: 10), not the whole-text rule (at most 12).
    EXPECT_EQ(json_text::loads(*ready.review_json)["evidence_validation"]["required_fact_evidence"], 50);
    // One failed attempt plus the successful retry; the counter survives between builds.
    EXPECT_EQ(segment_rows(p)[1].attempt_count, 2);
}

// The same failure of several segments is said once with their numbers, in segment order.
TEST(StoryArchive, RepeatedSegmentFailuresAreSaidOnce) {
    Step1Project p;
    seed_source(p, std::vector<std::string>(4, repeat("字", 15000)));
    ScriptedModel model;
    // The return type is spelled out because the body only throws: it would otherwise be deduced
    // as void, which does not fit a handler returning Json.
    model.handler = [](const std::string&, const std::string& user) -> Json {
        throw RuntimeError(segment_of(user) == 3 ? "额度不足"
                                                 : "AI智能引擎暂时无法处理本次请求（错误400）。");
    };
    StoryContextService svc(nullptr, model.factory());
    // Segments 1, 2 and 4 share one text and form one group, although segment 3 lies between them.
    // Groups are ordered by their lowest segment, so that group comes before segment 3.
    EXPECT_EQ(test::error_of([&] { svc.ensure_original(p.ctx, "key", "m", "bailian"); }),
              "长篇原著档案有4段未完成。已成功的分段均已保存，下次只重试失败段。"
              "第1、2、4段：AI智能引擎暂时无法处理本次请求（错误400）。；第3段：额度不足");
}

TEST(StoryArchive, ReviewFailureKeepsSavedSegments) {
    Step1Project p;
    seed_source(p, {repeat("甲", 15000), repeat("乙", 15000)});
    ScriptedModel model;
    model.handler = [](const std::string& system, const std::string& user) {
        if (is_review(system)) {
            // A string where an array is expected makes the review step fail after both segments
            // have been read and saved.
            return Json{{"corrections", "不是数组"}};
        }
        return segment_answer(user);
    };
    StoryContextService svc(nullptr, model.factory());
    try {
        svc.ensure_original(p.ctx, "k", "m");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "全局一致性复核的修正项不是数组。");
    }
    // The review error is also stored on the archive row, word for word as thrown.
    EXPECT_EQ(svc.get_original_archive(p.ctx, true)->error_message,
              std::optional<std::string>("全局一致性复核的修正项不是数组。"));
    ScriptedModel second;
    second.handler = [](const std::string& system, const std::string& user) {
        return is_review(system) ? review_reply() : segment_answer(user);
    };
    // Both segments are already stored, so this build goes straight to the review and sends one
    // request instead of three.
    auto ready = StoryContextService(nullptr, second.factory()).ensure_original(p.ctx, "k", "m");
    EXPECT_EQ(ready.status, "READY");
    EXPECT_EQ(second.count(), 1u); // only the review
}

TEST(StoryArchive, SecondBuildIsRefusedBeforeAnyRequest) {
    Step1Project p;
    seed_source(p, {repeat("甲", 100)});
    // `entered` tells the test that the first build is inside its model request; `release` lets
    // that request finish. Between the two the build is known to be running, so no sleeps are
    // needed.
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    std::atomic<int> requests{0};
    ScriptedModel model;
    model.handler = [&](const std::string&, const std::string& user) {
        // Only the very first request signals and waits. The handler also serves the second
        // project below, where setting `entered` again would throw.
        if (requests.fetch_add(1) == 0) {
            entered.set_value();
            release_future.wait();
        }
        Json a = segment_answer(user);
        a.erase("coverage_ack");
        return a;
    };
    StoryContextService svc(nullptr, model.factory());
    // The async policy is required: a deferred task would not start until get(), and the wait on
    // `entered` below would hang.
    auto first = std::async(std::launch::async, [&] { return svc.ensure_original(p.ctx, "k", "m"); });
    entered.get_future().wait();
    EXPECT_THROW(svc.ensure_original(p.ctx, "k", "m"), ArchiveAlreadyRunningError);
    // also from another thread
    auto other = std::async(std::launch::async, [&] {
        try {
            svc.ensure_original(p.ctx, "k", "m");
            return std::string("no error");
        } catch (const ArchiveAlreadyRunningError& e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(other.get(), "当前项目已有建档请求正在运行，未重复调用 API。");
    // Still one request, so both refused calls stopped before reaching the model.
    EXPECT_EQ(requests.load(), 1);
    // Must come before first.get(), because the first build is waiting on this promise and could
    // not finish otherwise.
    release.set_value();
    EXPECT_EQ(first.get().status, "READY");

    // A child process holding the lock file blocks a build as well.
    Step1Project q;
    seed_source(q, {repeat("乙", 100)});
    StoryContextService svc2(nullptr, model.factory());
    // The lock file name contains the archive hash, so the path has to be built from the same
    // inputs as the build uses. With another name the child's lock would not conflict with
    // anything.
    std::string hash = svc2.load_source_inputs(q.ctx).archive_hash;
    std::string lock_path = (q.ctx.root / "cache" / ("story_archive_" + hash + ".lock")).string();
    // The child writes to ready_pipe once it has tried the lock, and waits on hold_pipe until the
    // parent lets it go.
    int ready_pipe[2], hold_pipe[2];
    ASSERT_EQ(pipe(ready_pipe), 0);
    ASSERT_EQ(pipe(hold_pipe), 0);
    pid_t child = fork();
    if (child == 0) {
        // The child inherits a copy of the write end. If it kept that open, its own read below
        // would not see end of file when the parent closes its copy, and waitpid would hang.
        close(hold_pipe[1]);
        int fd = open(lock_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        // LOCK_NB makes a failed attempt report '0' at once instead of blocking, so the parent's
        // assertion fails rather than the test hanging.
        char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        [[maybe_unused]] auto w = write(ready_pipe[1], &ok, 1);
        char c;
        // Nothing is ever written to this pipe; the read returns when the parent closes the write
        // end.
        [[maybe_unused]] auto r = read(hold_pipe[0], &c, 1);
        // Leaves without running exit handlers or flushing buffered output inherited from the test
        // process. The kernel closes the descriptor, which releases the lock.
        _exit(0);
    }
    char ok = 0;
    // Waiting for this byte ensures that the child has the lock before the build is tried; without
    // it the two would race.
    ASSERT_EQ(read(ready_pipe[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    int before = requests.load();
    EXPECT_THROW(svc2.ensure_original(q.ctx, "k", "m"), ArchiveAlreadyRunningError);
    EXPECT_EQ(requests.load(), before);
    EXPECT_FALSE(svc2.get_original_archive(q.ctx, true)); // archive untouched
    close(hold_pipe[1]);
    int status = 0;
    // Reaping the child guarantees that it has exited and its lock is gone before the next build,
    // which must succeed.
    waitpid(child, &status, 0);
    EXPECT_EQ(svc2.ensure_original(q.ctx, "k", "m").status, "READY");
    close(ready_pipe[0]);
    close(ready_pipe[1]);
    close(hold_pipe[0]);
}

// ---- whole-story profile ----------------------------------------------------------------------------

namespace {

// One episode and its inclusive chapter range: {2, 3, 4} means that episode 2 covers chapters 3
// and 4.
struct PlanSeed {
    int episode_index;
    int start_chapter;
    int end_chapter;
};

// Requirement, assessment, selection and episode plans for the seeded document.
void seed_plans(const Step1Project& p, const std::vector<PlanSeed>& seeds) {
    // Needs seed_source to have run, because the document row is dereferenced below. The rows form
    // a chain by id: requirement, assessment, selection, then one plan per seed.
    db::make_session_factory(p.ctx.db_path).write([&](db::Connection& conn) {
        auto doc = db::query_one<db::SourceDocument>(conn, "WHERE project_id = ?", p.ctx.project_id);
        db::Requirement req;
        req.id = new_id("REQ");
        req.project_id = p.ctx.project_id;
        req.raw_request = "改编成短剧";
        req.adaptation_type = "COMPRESSION";
        req.plot_retention = "HIGH";
        req.pacing = "FAST";
        req.dialogue_level = "MEDIUM";
        req.narration_level = "LOW";
        db::insert(conn, req);
        db::AdaptationAssessment asm_;
        asm_.id = new_id("ASM");
        asm_.project_id = p.ctx.project_id;
        asm_.requirement_id = req.id;
        asm_.source_document_id = doc->id;
        asm_.risk_level = "LOW";
        asm_.risks_json = "[]";
        asm_.suggestions_json = "[]";
        db::insert(conn, asm_);
        db::AdaptationPlanSelection sel;
        sel.id = new_id("PLAN");
        sel.project_id = p.ctx.project_id;
        sel.assessment_id = asm_.id;
        sel.scheme_code = "A";
        sel.episode_count = static_cast<int>(seeds.size());
        db::insert(conn, sel);
        for (const auto& s : seeds) {
            db::EpisodePlan plan;
            plan.id = new_id("EP");
            plan.project_id = p.ctx.project_id;
            plan.selection_id = sel.id;
            plan.episode_index = s.episode_index;
            plan.episode_title = "第" + std::to_string(s.episode_index) + "集";
            plan.source_start_chapter_index = s.start_chapter;
            plan.source_end_chapter_index = s.end_chapter;
            // Predictable text: the version test later changes episode 2's event and restores
            // exactly this value to get the old version back.
            plan.core_event = "事件" + std::to_string(s.episode_index);
            db::insert(conn, plan);
        }
    });
}

// Binds `value` to the single placeholder in `sql`; further values or conditions have to be
// written into the statement itself.
void set_sql(const Step1Project& p, const std::string& sql, const std::string& value) {
    db::make_session_factory(p.ctx.db_path).write([&](db::Connection& conn) { db::execute(conn, sql, value); });
}

long long count_rows(const Step1Project& p, const std::string& table) {
    // The table name is joined into the text because SQL placeholders stand for values, not for
    // table names.
    return db::make_session_factory(p.ctx.db_path).read(
        [&](db::Connection& conn) { return db::scalar_int(conn, "SELECT COUNT(*) FROM " + table).value_or(0); });
}

// A dossier stand-in that can claim later layers and fail a publication.
struct FakeDossier : StoryContextDossier {
    // The overridden methods are const, so the lock and the state they change must be mutable.
    mutable std::mutex lock;
    bool later_active = false;
    mutable int fail_next = 0;
    mutable std::vector<Json> published;
    bool later_layer_active(const ProjectContext&) const override { return later_active; }
    void publish_original(const ProjectContext&, const Json& record, const std::string&) const override {
        std::lock_guard<std::mutex> g(lock);
        // A failing call uses up one count and records nothing, so profile_published still answers
        // false and the service has a reason to publish again.
        if (fail_next > 0) {
            --fail_next;
            throw RuntimeError("档案写入失败");
        }
        published.push_back(record);
    }
    bool profile_published(const ProjectContext&, const std::string& id) const override {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& r : published) {
            if (r["story_context_profile_id"] == id) {
                return true;
            }
        }
        return false;
    }
};

ScriptedModel* one_segment_model() {
    // Allocated on the heap because the mutex member makes the type neither copyable nor movable.
    // The caller takes ownership; both callers wrap the pointer in a unique_ptr.
    auto* m = new ScriptedModel;
    m->handler = [](const std::string&, const std::string& user) {
        Json a = segment_answer(user);
        a.erase("coverage_ack");
        a["source_evidence_index"] = Json::array({
            Json{{"chapter_index", 3}, {"start_char", 0}, {"end_char", 2}, {"quote", "三章"}},
            Json{{"chapter_index", 6}, {"start_char", 0}, {"end_char", 2}, {"quote", "六章"}},
        });
        return a;
    };
    return m;
}

std::vector<std::string> six_chapters() {
    std::vector<std::string> t;
    for (const char* c : {"一", "二", "三", "四", "五", "六"}) {
        t.push_back(std::string(c) + "章正文，内容足够。");
    }
    return t;
}

} // namespace

TEST(StoryProfile, VersionsFollowTheAdaptationAndPublishOnce) {
    Step1Project p;
    seed_source(p, six_chapters());
    std::unique_ptr<ScriptedModel> model(one_segment_model());
    StoryContextService svc(nullptr, model->factory());
    // Chapters exist but no episode plans do, so the profile cannot be made, and the check below
    // confirms that no profile row is left behind.
    try {
        svc.ensure(p.ctx, "k", "m");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "分集规划不完整。");
    }
    EXPECT_EQ(count_rows(p, "story_context_profiles"), 0);
    seed_plans(p, {{1, 1, 2}, {2, 3, 4}, {3, 5, 6}});
    Lines lines;
    auto v1 = svc.ensure(p.ctx, "k", "m", "bailian", nullptr, lines.callback());
    EXPECT_EQ(v1.version_no, 1);
    EXPECT_EQ(v1.schema_version, "STORY_CONTEXT_V6_INFERENCE_QUARANTINED");
    EXPECT_EQ(v1.model, "scripted-model");
    EXPECT_EQ(lines.lines.front(), "第1/5步｜正在读取原著基础档案……");
    EXPECT_EQ(lines.lines[lines.lines.size() - 2], "第4/5步｜改编映射已建立，正在保存本剧专属档案……");
    EXPECT_EQ(lines.lines.back(), "第5/5步｜本剧全书理解档案 v1 已保存，开始生成剧本。");
    Json whole = json_text::loads(v1.profile_json);
    EXPECT_EQ(whole["episode_arc_map"].size(), 3u);
    // The inclusive range 3 to 4 of the second episode is expanded into a list of chapters.
    EXPECT_EQ(whole["episode_arc_map"][1]["source_chapters"], Json::array({3, 4}));
    Json compact = json_text::loads(v1.prompt_summary);
    EXPECT_EQ(compact["模型导航隔离"], true);
    EXPECT_EQ(compact["原文凭证账本"].size(), 2u);
    // The service was built with a null dossier, yet the profile shows up in the real dossier's
    // snapshot, so null selects the default publisher rather than none.
    auto snap = StoryDossierService().get_active_snapshot(p.ctx);
    ASSERT_TRUE(snap["ORIGINAL"]);
    EXPECT_EQ(snap["ORIGINAL"]->content["record_type"], "STORY_CONTEXT_PROFILE");
    EXPECT_EQ(snap["ORIGINAL"]->content["story_context_profile_id"], v1.id);
    // Remembered so that the next call can be shown to add no dossier revision.
    long long revisions = count_rows(p, "story_dossier_revisions");

    Lines again;
    auto same = svc.ensure(p.ctx, "k", "m", "bailian", nullptr, again.callback());
    EXPECT_EQ(same.id, v1.id);
    EXPECT_EQ(again.lines, (std::vector<std::string>{"第1/5步｜正在读取原著基础档案……",
                                                     "第2/5步｜原著基础档案 v1 已完成，直接复用。",
                                                     "第5/5步｜已读取本剧全书理解档案 v1，无需重复建档。"}));
    EXPECT_EQ(count_rows(p, "story_dossier_revisions"), revisions);
    EXPECT_EQ(count_rows(p, "story_adaptation_maps"), 1);

    // A plan's core event, then the pacing, make new versions; notes and other fields do not.
    set_sql(p, "UPDATE episode_plans SET core_event = ? WHERE episode_index = 2", "改过的事件");
    auto v2 = svc.ensure(p.ctx, "k", "m");
    EXPECT_EQ(v2.version_no, 2);
    EXPECT_EQ(count_rows(p, "story_adaptation_maps"), 2);
    set_sql(p, "UPDATE episode_plans SET planning_notes_json = ?", "{\"x\": 1}");
    set_sql(p, "UPDATE requirements SET estimated_episode_count = 7 WHERE raw_request = ?", "改编成短剧");
    // Neither the planning notes nor the estimated episode count takes part in deciding whether a
    // new version is needed, so v2 comes back.
    EXPECT_EQ(svc.ensure(p.ctx, "k", "m").id, v2.id);
    set_sql(p, "UPDATE requirements SET pacing = ?", "SLOW");
    EXPECT_EQ(svc.ensure(p.ctx, "k", "m").version_no, 3);
    set_sql(p, "UPDATE requirements SET pacing = ?", "FAST");
    set_sql(p, "UPDATE episode_plans SET core_event = ? WHERE episode_index = 2", "事件2");
    // With pacing and core event both back at their first values, the stored first version matches
    // again and is returned instead of a fourth being made.
    EXPECT_EQ(svc.ensure(p.ctx, "k", "m").id, v1.id);
    // Returning v1 does not make it current: get_current still gives the highest version number.
    EXPECT_EQ(svc.get_current(p.ctx)->version_no, 3);
    // All the profile versions share one original archive, so the model was asked just once in the
    // whole test.
    EXPECT_EQ(model->count(), 1u);
}

TEST(StoryProfile, LaterLayersBlockPublicationAndAFailedPublicationIsRetried) {
    Step1Project p;
    seed_source(p, six_chapters());
    seed_plans(p, {{1, 1, 6}});
    std::unique_ptr<ScriptedModel> model(one_segment_model());
    auto dossier = std::make_shared<FakeDossier>();
    dossier->later_active = true;
    StoryContextService svc(dossier, model->factory());
    auto row = svc.ensure(p.ctx, "k", "m");
    // With a later layer active the profile row is still saved and returned, but it is not
    // published, neither now nor on the repeated call.
    EXPECT_TRUE(dossier->published.empty());
    EXPECT_EQ(svc.ensure(p.ctx, "k", "m").id, row.id);
    EXPECT_TRUE(dossier->published.empty());

    Step1Project q;
    seed_source(q, six_chapters());
    seed_plans(q, {{1, 1, 6}});
    auto flaky = std::make_shared<FakeDossier>();
    flaky->fail_next = 1;
    StoryContextService svc2(flaky, model->factory());
    // The publication error reaches the caller, but the profile was stored before publishing,
    // which is why get_current finds it on the next line.
    EXPECT_THROW(svc2.ensure(q.ctx, "k", "m"), RuntimeError);
    ASSERT_TRUE(svc2.get_current(q.ctx));
    Lines lines;
    // The second call finds the stored profile, sees that it has not been published and publishes
    // it. The version stays 1 and the status line reports a reuse.
    auto again = svc2.ensure(q.ctx, "k", "m", "bailian", nullptr, lines.callback());
    EXPECT_EQ(again.version_no, 1);
    ASSERT_EQ(flaky->published.size(), 1u);
    EXPECT_EQ(flaky->published[0]["story_context_profile_id"], again.id);
    EXPECT_EQ(flaky->published[0]["story_context_version"], 1);
    EXPECT_EQ(flaky->published[0]["facts_status"], "ANALYZED");
    EXPECT_EQ(lines.lines.back(), "第5/5步｜已读取本剧全书理解档案 v1，无需重复建档。");
    svc2.ensure(q.ctx, "k", "m");
    // Once the id has been recorded as published, another call adds no second copy.
    EXPECT_EQ(flaky->published.size(), 1u);
}

TEST(StoryProfile, EpisodeContext) {
    Json arc = Json::array();
    for (int i = 1; i <= 10; ++i) {
        arc.push_back(Json{{"episode_index", i}, {"title", "第" + std::to_string(i) + "集"}});
    }
    // Four entries to probe the filter for chapters 3 to 5: one inside, one inside with its
    // offsets missing, one in chapter 6 that must drop out, and a plain string that must be
    // skipped without an error.
    Json whole = Json{{"characters", Json::array({Json{{"name", "林冲"}}})},
                      {"source_evidence_index", Json::array({Json{{"chapter_index", 3}, {"start_char", 1}, {"end_char", 3}, {"quote", "甲乙"}},
                                                             Json{{"chapter_index", 5}, {"quote", ""}},
                                                             Json{{"chapter_index", 6}, {"start_char", 0}, {"end_char", 1}, {"quote", "丙"}},
                                                             "not an object"})},
                      {"episode_arc_map", arc}};
    db::StoryContextProfile row;
    row.version_no = 4;
    row.profile_json = json_text::dumps(whole);
    db::EpisodePlan plan;
    plan.episode_index = 5;
    plan.source_start_chapter_index = 3;
    plan.source_end_chapter_index = 5;
    // A static call on rows filled in by hand, so this test needs no project or database.
    Json ctx = StoryContextService::context_for_episode(row, plan);
    std::vector<std::string> keys;
    for (auto it = ctx.begin(); it != ctx.end(); ++it) {
        keys.push_back(it.key());
    }
    // The keys are compared in iteration order, so moving or renaming one changes the result as
    // much as dropping it does.
    EXPECT_EQ(keys, (std::vector<std::string>{"档案版本", "事实权威顺序", "索引使用限制", "模型导航隔离", "本集前后总纲", "原文凭证账本"}));
    EXPECT_EQ(ctx["档案版本"], 4);
    // The outline holds the episode and its direct neighbours: for episode 5 that is 4, 5 and 6.
    ASSERT_EQ(ctx["本集前后总纲"].size(), 3u);
    EXPECT_EQ(ctx["本集前后总纲"][0]["episode_index"], 4);
    EXPECT_EQ(ctx["本集前后总纲"][2]["episode_index"], 6);
    ASSERT_EQ(ctx["原文凭证账本"].size(), 2u);
    // The last two fields are not in the stored entry; they are added when the context is built.
    EXPECT_EQ(ctx["原文凭证账本"][0], (Json{{"chapter_index", 3}, {"start_char", 1}, {"end_char", 3}, {"quote", "甲乙"},
                                          {"validation_status", "COORDINATES_VERIFIED"}, {"authority", "QUOTE_ONLY"}}));
    EXPECT_EQ(ctx["原文凭证账本"][1]["quote"], "");
    // The stored entry had no offsets; a missing start is given as 0.
    EXPECT_EQ(ctx["原文凭证账本"][1]["start_char"], 0);
    plan.episode_index = 1;
    // Episode 1 has no predecessor, so the window shrinks to episodes 1 and 2.
    EXPECT_EQ(StoryContextService::context_for_episode(row, plan)["本集前后总纲"].size(), 2u);
    EXPECT_EQ(StoryContextService::optimization_context_for_episode(row, plan, "任意文字"),
              StoryContextService::context_for_episode(row, plan));
}

TEST(StoryArchive, OneSegmentBuildAgainstTheLoopbackTextModel) {
    test::TempDir settings;
    // Points the settings at a temporary file so that the run does not depend on the user's own;
    // the empty argument at the end of the test undoes it.
    settings_store::set_file_for_tests(settings.path() / "settings.ini");
    test::FakeTextModelService fake;
    std::vector<std::unique_ptr<test::EnvGuard>> env;
    // Sends the provider's traffic to the fake server. The proxy variables are cleared below so
    // that no proxy of the host machine comes between the client and the loopback address.
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_HOST_BAILIAN", fake.base_url()));
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_USE_SYSTEM_PROXY", "0"));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    }
    Step1Project p;
    seed_source(p, {"林冲来到草料场。风雪正紧。"});
    Json answer = Json{{"story_premise", "林冲落难"},
                       {"genre_tone", "武侠"},
                       {"world_rules", Json::array()},
                       {"characters", Json::array({Json{{"name", "林冲"}, {"identity", "教头"}, {"goal", "活下去"}, {"relationships", Json::array()}}})},
                       {"timeline", Json::array({"时间未确认：林冲到草料场"})},
                       {"chapter_map", Json::array()},
                       {"global_foreshadowing", Json::array()},
                       {"prohibited_changes", Json::array()},
                       {"uncertainties", Json::array()},
                       {"interpretations", Json::array()},
                       {"source_evidence_index", Json::array({Json{{"fact_type", "地点"}, {"subject", "林冲"}, {"fact", "到草料场"},
                                                                   {"chapter_index", 1}, {"start_char", 0}, {"end_char", 8}, {"quote", "林冲来到草料场。"}}})}};
    // The reply has to be queued before the build starts, because the build sends its request
    // within the call below.
    fake.enqueue(test::FakeReply::chat_stream({json_text::dumps(answer)}));
    Lines lines;
    auto archive = StoryContextService().ensure_original(p.ctx, "sk-test-key", "qwen-long", "bailian", nullptr, lines.callback());
    EXPECT_EQ(archive.status, "READY");
    // The real client is in use here, so the stored model is the one requested, unlike in the
    // scripted tests.
    EXPECT_EQ(archive.model, "qwen-long");
    ASSERT_EQ(fake.request_count(), 1u);
    Json sent = fake.requests()[0].json();
    EXPECT_EQ(sent["model"], "qwen-long");
    EXPECT_TRUE(text::contains(sent.dump(), "【阅读任务】原著第1/1段"));
    Json review = json_text::loads(*archive.review_json);
    EXPECT_EQ(review["evidence_validation"]["verified_fact_evidence"], 1);
    // The target shrinks with the text: for this 13-character chapter one verified quotation is
    // enough.
    EXPECT_EQ(review["evidence_validation"]["required_fact_evidence"], 1);
    EXPECT_EQ(lines.matching("档案分段进度 1/1").size(), 1u);
    settings_store::set_file_for_tests({});
}

TEST(StoryArchive, AKeyEchoedByAnArkErrorEventIsStoredNowhere) {
    test::TempDir settings;
    settings_store::set_file_for_tests(settings.path() / "settings.ini");
    test::FakeTextModelService fake;
    std::vector<std::unique_ptr<test::EnvGuard>> env;
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_HOST_DOUBAO", fake.base_url()));
    env.push_back(std::make_unique<test::EnvGuard>("PELMORA_USE_SYSTEM_PROXY", "0"));
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
    }
    // A distinctive value, so that finding it anywhere in the project's files cannot be a
    // coincidence.
    const std::string key = "sk-MARKED-7f3a9c1e5b";
    // Set as the default reply rather than queued once, so any repeated request gets the same
    // error. The message quotes the key, as a server might when rejecting it.
    fake.set_default(test::FakeReply::ark_stream(
        {{"error", Json{{"type", "error"}, {"error", "The API key " + key + " is invalid"}}}}));
    Step1Project p;
    seed_source(p, {"林冲来到草料场。风雪正紧。"});
    WorkflowTaskService tasks;
    // A real task row is created so that the failure text also passes through the task table, a
    // second place where the key could be stored.
    auto task = tasks.create(p.ctx, "STORY_ARCHIVE", "原著档案");
    tasks.start(p.ctx, task.id);
    Lines lines;
    std::string failure;
    try {
        StoryContextService().ensure_original(p.ctx, key, "doubao-seed", "doubao", nullptr, lines.callback());
        ADD_FAILURE() << "the build did not fail";
    } catch (const std::exception& e) {
        failure = e.what();
        tasks.fail(p.ctx, task.id, failure); // as the page's task manager does
    }
    // Done before the assertions, because a failing ASSERT leaves the test at once and would skip
    // a reset placed further down.
    settings_store::set_file_for_tests({});
    ASSERT_GE(fake.request_count(), 1u);
    EXPECT_EQ(failure.find(key), std::string::npos) << failure;
    // Only the key is masked; the rest of the server's message must survive, so that the user
    // still learns what went wrong.
    EXPECT_NE(failure.find("The API key *** is invalid"), std::string::npos) << failure;

    auto sessions = db::make_session_factory(p.ctx.db_path);
    auto archives = sessions.read([&](db::Connection& conn) {
        return db::query<db::StorySourceArchive>(conn, "WHERE project_id = ?", p.ctx.project_id);
    });
    auto segments = sessions.read([&](db::Connection& conn) {
        return db::query<db::StorySourceSegment>(conn, "WHERE project_id = ?", p.ctx.project_id);
    });
    auto task_row =
        sessions.read([&](db::Connection& conn) { return *db::get_by_id<db::WorkflowTask>(conn, task.id); });
    // Stops the test here if no archive row exists, since the next line reads the first element.
    ASSERT_FALSE(archives.empty());
    EXPECT_NE(archives[0].error_message.value_or("").find("***"), std::string::npos);
    for (const auto& s : segments) {
        EXPECT_EQ(s.error_message.value_or("").find(key), std::string::npos);
    }
    EXPECT_NE(task_row.error_summary.value_or("").find("***"), std::string::npos);
    // No row, log or other file of the project holds the key, in whatever table or page it sits.
    EXPECT_EQ(test::places_holding(p.ctx.root, key), std::vector<std::string>());
    // The list is read directly instead of through matching(), so the lock has to be taken here.
    std::lock_guard<std::mutex> g(lines.lock);
    for (const auto& l : lines.lines) {
        EXPECT_EQ(l.find(key), std::string::npos) << l;
    }
}
