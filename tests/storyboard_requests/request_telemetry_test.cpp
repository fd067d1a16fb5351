/*
 * Sends storyboard requests through StoryboardRequestTelemetry::generate, using queued fake
 * replies or small hand-written clients, and reads back the JSON-lines log kept under the project
 * root. The fixture supplies the project context and the log readers; a test makes its calls first
 * and then compares the parsed records with what the client returned or threw. The tests hold that
 * a call adds one record on success and on failure, that logging trouble never alters the outcome,
 * and that prompts, answers and the API key stay out of the log.
 */
#include "services/storyboard/generation/storyboard_request_telemetry.h"

#include "ai/client_fixture.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zorvan {
namespace {

using test::FakeReply;
using Telemetry = StoryboardRequestTelemetry;
namespace fs = std::filesystem;

// The order counts as well as the names: StructureRetryCountsBothAttempts compares this list with
// the record's iteration order, so a new field belongs at the position where it is written.
// ConcurrentWritersLeaveWholeLines uses only the size.
const std::vector<std::string> RECORD_KEYS = {
    "schema_version",
    "request_id",
    "project_id",
    "episode_index",
    "unit_index",
    "stage",
    "provider",
    "model",
    "system_prompt_chars",
    "user_prompt_chars",
    "output_chars",
    "request_started_at",
    "first_output_seconds",
    "output_complete_seconds",
    "request_count",
    "retry_count",
    "error_category",
    "exception_type",
    "action_code",
    "succeeded",
    "system_prompt_sha256",
    "user_prompt_sha256",
};

// Two structure attempts leave room for one more request after an answer that is not valid JSON.
// With the default single network attempt, a second request in these tests comes from such a
// retry.
ScriptGenerationOptions streaming(int network_attempts = 1) {
    ScriptGenerationOptions o;
    o.stream_response = true;
    o.network_attempts = network_attempts;
    o.structure_attempts = 2;
    return o;
}

// A substitute client handed in by a caller: no metrics, no provider or model; records which call it got.
class SubstituteClient : public TextModelClient {
public:
    explicit SubstituteClient(bool accepts_images = false) : accepts_images_(accepts_images) {}
    Json generate(const std::string&, const std::string&) override {
        calls.push_back("plain");
        return answer;
    }
    // The number of images goes into the entry, so a call with an empty list ("images:0") can be
    // told from a call without images ("plain").
    Json generate_with_images(const std::string&, const std::string&,
                              const std::vector<fs::path>& images) override {
        calls.push_back("images:" + std::to_string(images.size()));
        return answer;
    }
    bool accepts_reference_images() const override { return accepts_images_; }

    Json answer = Json{{"标题", "雨夜"}};
    std::vector<std::string> calls;

private:
    bool accepts_images_;
};

// Fails with an error that is not a ScriptGenerationError, to check that its message still reaches
// the caller when the log cannot be written.
class ThrowingClient : public TextModelClient {
public:
    Json generate(const std::string&, const std::string&) override { throw ValueError("缺少画面内容"); }
};

class TelemetryTest : public ClientFixture {
protected:
    // The project root is only named here, not created.
    void SetUp() override {
        ClientFixture::SetUp();
        ctx = ProjectContext{"PRJ_00AA11BB22CC", "雨夜", dir_.path() / "project", {}};
    }
    fs::path log_path() const { return ctx.root / "logs" / "storyboard_request_metrics.jsonl"; }
    // A log not yet written reads as empty text, so records() returns no entries and a size check
    // fails instead of the read throwing.
    std::string log_text() const { return fs::exists(log_path()) ? files::read_bytes(log_path()) : ""; }
    std::vector<Json> records() const {
        std::vector<Json> out;
        for (const auto& line : text::split(log_text(), "\n")) {
            // Each record ends in a line feed, so the split yields an empty last piece, which is
            // not JSON.
            if (!line.empty()) {
                out.push_back(json_text::loads(line));
            }
        }
        return out;
    }

    ProjectContext ctx;
};

// The first reply joins to "这不是JSON", which does not parse, and the second is valid, so one
// generate call sends two requests and must leave a single record covering both.
TEST_F(TelemetryTest, StructureRetryCountsBothAttempts) {
    FakeReply slow_first = FakeReply::chat_stream({"这不是", "JSON"});
    slow_first.delay_before = test::Ms(60); // so that the two attempts' first outputs differ
    fake.enqueue(slow_first);
    fake.enqueue(FakeReply::chat_stream({R"({"units": [], "说明": "完成"})"}));
    ScriptGenerationTextClient client(
        std::make_unique<ScriptGenerationClient>(make("bailian", "qwen-plus", streaming())));
    Json answer = Telemetry::generate(ctx, client, "系统提示", "用户提示",
                                      {.stage = "UNIT_GENERATION",
                                       .episode_index = 3,
                                       .unit_index = 2,
                                       .provider = "deepseek",
                                       .model = "other-model"});
    EXPECT_EQ(answer, json_text::loads(R"({"units": [], "说明": "完成"})"));

    // The client's own measurements serve as the reference, since real times cannot be written
    // down as fixed values.
    const auto& metrics = client.client().request_metrics();
    ASSERT_EQ(metrics.size(), 2u);
    ASSERT_TRUE(metrics[0].first_output_seconds.has_value());
    // Guards the test itself: with equal times, the later check on first_output_seconds could not
    // tell which attempt was used.
    ASSERT_NE(metrics[0].first_output_seconds, metrics[1].first_output_seconds);
    auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    Json r = lines[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, RECORD_KEYS);
    EXPECT_EQ(r["schema_version"], "STORYBOARD_REQUEST_METRICS_V1");
    EXPECT_TRUE(text::Regex("^SBREQ_[0-9A-F]{16}$").contains_in(r["request_id"].get<std::string>()));
    EXPECT_EQ(r["project_id"], "PRJ_00AA11BB22CC");
    EXPECT_EQ(r["episode_index"], 3);
    EXPECT_EQ(r["unit_index"], 2);
    EXPECT_EQ(r["stage"], "UNIT_GENERATION");
    // The route that answered wins over the caller's names.
    EXPECT_EQ(r["provider"], "bailian");
    EXPECT_EQ(r["model"], "qwen-plus");
    // Counted in characters, not bytes: "系统提示" is 4 characters but 12 bytes in UTF-8.
    EXPECT_EQ(r["system_prompt_chars"], 4);
    EXPECT_EQ(r["user_prompt_chars"], 4);
    // The size comes from the attempt that was accepted, whereas first_output_seconds below comes
    // from the first attempt, the moment the caller first saw any output.
    EXPECT_EQ(r["output_chars"], metrics[1].output_chars);
    EXPECT_TRUE(r["request_started_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(r["first_output_seconds"], *metrics[0].first_output_seconds);
    EXPECT_GE(r["output_complete_seconds"].get<double>(), 0.0);
    // Retries are the requests after the first: 2 requests give 1 retry, and the single request
    // further down gives 0.
    EXPECT_EQ(r["request_count"], 2);
    EXPECT_EQ(r["retry_count"], 1);
    // A failure that a retry made good leaves the error fields null; only retry_count shows that
    // it happened.
    EXPECT_TRUE(r["error_category"].is_null());
    EXPECT_TRUE(r["exception_type"].is_null());
    EXPECT_TRUE(r["action_code"].is_null());
    EXPECT_EQ(r["succeeded"], true);
    EXPECT_EQ(r["system_prompt_sha256"], files::sha256_hex("系统提示"));
    // One compact line.
    EXPECT_TRUE(
        log_text().starts_with(R"({"schema_version":"STORYBOARD_REQUEST_METRICS_V1","request_id":"SBREQ_)"));
    EXPECT_TRUE(log_text().ends_with("}\n"));

    // A later call on the same client counts only its own attempts.
    fake.enqueue(FakeReply::chat_stream({R"({"ok": true})"}));
    // The client has already sent two requests, so a running total would read 3 here instead of 1.
    Telemetry::generate(ctx, client, "系统提示", "用户提示",
                        {.stage = "UNIT_GENERATION", .episode_index = 3});
    EXPECT_EQ(records().at(1)["request_count"], 1);
    EXPECT_EQ(records().at(1)["retry_count"], 0);
}

// The error from a 401 reply must leave generate with its fatal flag, action code and text intact,
// while the record keeps only the category, type and code.
TEST_F(TelemetryTest, FailureIsRecordedAndPassedOnUnchanged) {
    fake.enqueue(FakeReply::http_error(401, R"({"error": {"message": "unauthorized"}})"));
    ScriptGenerationClient direct = make("deepseek", "deepseek-chat", streaming());
    ScriptGenerationTextClient client(direct);
    ScriptGenerationError caught = expect_failure([&] {
        Telemetry::generate(ctx, client, "系统", "用户", {.stage = "COVERAGE_PLAN", .episode_index = 1});
    });
    EXPECT_TRUE(caught.fatal);
    EXPECT_EQ(caught.action_code, ScriptGenerationActionCode::CREDENTIAL_REQUIRED);
    EXPECT_NE(std::string(caught.what()).find("密钥无效"), std::string::npos);

    auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["succeeded"], false);
    EXPECT_EQ(lines[0]["error_category"], "AUTH_ERROR");
    EXPECT_EQ(lines[0]["exception_type"], "ScriptGenerationError");
    EXPECT_EQ(lines[0]["action_code"], "CREDENTIAL_REQUIRED");
    // Still one request, although streaming() allows two structure attempts: a rejected credential
    // is not tried again.
    EXPECT_EQ(lines[0]["request_count"], 1);
    EXPECT_EQ(lines[0]["output_chars"], 0);
    // An index the caller leaves out is logged as null, not as 0, which could be read as a real
    // index.
    EXPECT_TRUE(lines[0]["unit_index"].is_null());
    // The message itself never enters the log, nor does the key.
    EXPECT_EQ(log_text().find("密钥无效"), std::string::npos);
    EXPECT_EQ(log_text().find(API_KEY), std::string::npos);

    // Cancelled before sending: filed by its action code, whatever the message says.
    ScriptGenerationOptions cancelled = streaming();
    cancelled.cancel_event = make_cancel_flag();
    // The flag is raised before the call, and no reply is queued for it because no request is
    // expected.
    cancelled.cancel_event->store(true);
    ScriptGenerationTextClient stopped(
        std::make_unique<ScriptGenerationClient>(make("bailian", "qwen-plus", cancelled)));
    EXPECT_THROW(Telemetry::generate(ctx, stopped, "系统", "用户", {.stage = "UNIT_GENERATION"}),
                 ScriptGenerationError);
    // Both clients write to the same project log, so this call's record follows that of the 401.
    EXPECT_EQ(records().at(1)["error_category"], "CANCELLED");
    EXPECT_EQ(records().at(1)["action_code"], "CANCELLED");
}

// Several messages match more than one rule and so fix the order: "Request Cancelled by user 502"
// is a cancellation before it is an HTTP error, and "Service 503 busy, timed out" is HTTP_503
// before it is a timeout. Letter case in the message does not matter.
TEST(TelemetryCategories, FirstMatchingRuleWins) {
    using Code = ScriptGenerationActionCode;
    // An exception_ptr can hold any thrown value, even the int 42. The type column is the name
    // that gets logged, which may be a broader one: NotFoundError is filed as ValueError and
    // FileNotFoundError as OSError.
    struct Case {
        std::exception_ptr failure;
        const char* category;
        const char* type;
    } cases[] = {
        {std::make_exception_ptr(ScriptGenerationError("上游502，请求timeout")), "HTTP_502",
         "ScriptGenerationError"},
        {std::make_exception_ptr(ScriptGenerationError("任务已停止。", false, Code::CANCELLED)), "CANCELLED",
         "ScriptGenerationError"},
        {std::make_exception_ptr(ScriptGenerationError("Request Cancelled by user 502")), "CANCELLED",
         "ScriptGenerationError"},
        {std::make_exception_ptr(ScriptGenerationError("请求已取消")), "CANCELLED", "ScriptGenerationError"},
        {std::make_exception_ptr(RuntimeError("Service 503 busy, timed out")), "HTTP_503", "RuntimeError"},
        {std::make_exception_ptr(RuntimeError("Read Timed Out")), "NETWORK_TIMEOUT", "RuntimeError"},
        {std::make_exception_ptr(OSError("连接超时")), "NETWORK_TIMEOUT", "OSError"},
        {std::make_exception_ptr(ValueError("返回的JSON无法解析")), "FORMAT_ERROR", "ValueError"},
        {std::make_exception_ptr(ValueError("分镜结构不完整")), "FORMAT_ERROR", "ValueError"},
        {std::make_exception_ptr(ScriptGenerationError("账号余额不足", true, Code::BILLING_REQUIRED)),
         "BILLING_ERROR", "ScriptGenerationError"},
        {std::make_exception_ptr(RuntimeError("Unauthorized")), "AUTH_ERROR", "RuntimeError"},
        {std::make_exception_ptr(NotFoundError("没有调用权限")), "AUTH_ERROR", "ValueError"},
        {std::make_exception_ptr(ValueError("第3个分镜缺少画面内容")), "CONTENT_VALIDATION_ERROR",
         "ValueError"},
        {std::make_exception_ptr(FileNotFoundError("找不到文件")), "UNKNOWN_ERROR", "OSError"},
        {std::make_exception_ptr(std::runtime_error("boom")), "UNKNOWN_ERROR", "Exception"},
        {std::make_exception_ptr(42), "UNKNOWN_ERROR", "Exception"},
    };
    for (const auto& c : cases) {
        // No row expects "-", so a missing category shows up as an ordinary mismatch with the row
        // named, not as an exception.
        EXPECT_EQ(Telemetry::_error_category(c.failure).value_or("-"), c.category)
            << c.category << " " << c.type;
        EXPECT_EQ(Telemetry::_exception_type(c.failure).value_or("-"), c.type) << c.category << " " << c.type;
    }
    // A null pointer stands for a call that did not fail, which is how the error fields of a
    // successful record become null.
    EXPECT_FALSE(Telemetry::_error_category(nullptr).has_value());
    EXPECT_FALSE(Telemetry::_exception_type(nullptr).has_value());
}

// These clients offer no metrics and no route, so the record has to be filled from the caller's
// arguments and from the answer itself.
TEST_F(TelemetryTest, SubstituteClientWithoutMetrics) {
    SubstituteClient plain;
    EXPECT_EQ(Telemetry::generate(ctx, plain, "系统", "用户",
                                  {.stage = "VISUAL_DOSSIER",
                                   .provider = "deepseek",
                                   .model = "deepseek-chat",
                                   .reference_images = std::vector<fs::path>{"a.png"}}),
              plain.answer);
    SubstituteClient with_images(true);
    Telemetry::generate(ctx, with_images, "系统", "用户",
                        {.stage = "UNIT_GENERATION", .reference_images = std::vector<fs::path>{}});
    Telemetry::generate(ctx, with_images, "系统", "用户", {.stage = "UNIT_GENERATION"});
    // Images only reach a client that accepts them; an empty list still counts as given.
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"plain"}));
    EXPECT_EQ(with_images.calls, (std::vector<std::string>{"images:0", "plain"}));

    auto lines = records();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0]["episode_index"].is_null());
    EXPECT_TRUE(lines[0]["unit_index"].is_null());
    // With no route reported by the client, the caller's names are used; where the caller gives
    // none either, the later records hold an empty string, not null.
    EXPECT_EQ(lines[0]["provider"], "deepseek");
    EXPECT_EQ(lines[0]["model"], "deepseek-chat");
    // Without metrics a call counts as one request and no retry.
    EXPECT_EQ(lines[0]["request_count"], 1);
    EXPECT_EQ(lines[0]["retry_count"], 0);
    // {"标题": "雨夜"} measured in code points on the plain form.
    EXPECT_EQ(lines[0]["output_chars"], 12);
    EXPECT_TRUE(lines[0]["first_output_seconds"].is_null());
    EXPECT_EQ(lines[1]["provider"], "");
    EXPECT_EQ(lines[1]["model"], "");
}

// Equal prompts give equal digests, so repeated requests can be matched in the log without their
// text, while request_id still tells the two calls apart.
TEST_F(TelemetryTest, PromptsOnlyAsDigests) {
    fake.set_default(FakeReply::chat_stream({R"({"画面": "秘密答案乙"})"}));
    ScriptGenerationTextClient client(
        std::make_unique<ScriptGenerationClient>(make("bailian", "qwen-plus", streaming())));
    for (int i = 0; i < 2; ++i) {
        Telemetry::generate(ctx, client, "机密系统甲", "机密用户丙",
                            {.stage = "UNIT_GENERATION", .episode_index = 1});
    }
    auto lines = records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["system_prompt_sha256"], lines[1]["system_prompt_sha256"]);
    EXPECT_EQ(lines[0]["user_prompt_sha256"], lines[1]["user_prompt_sha256"]);
    EXPECT_EQ(lines[0]["user_prompt_sha256"], Telemetry::_digest("机密用户丙"));
    EXPECT_NE(lines[0]["request_id"], lines[1]["request_id"]);
    const std::string log = log_text();
    for (const char* secret : {"机密系统甲", "机密用户丙", "秘密答案乙", API_KEY}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(TelemetryTest, UnwritableLogNeverChangesTheOutcome) {
    // The spoil member is a plain function pointer, so the lambdas below cannot capture anything
    // and get the root as an argument.
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& root);
    } cases[] = {
        {"read-only logs folder",
         [](const fs::path& root) {
             // Without write permission on the folder, the log file cannot be created in it.
             fs::create_directories(root / "logs");
             ::chmod((root / "logs").c_str(), 0555);
         }},
        {"logs is a file", [](const fs::path& root) { files::write_bytes(root / "logs", "x"); }},
        {"the log is a folder",
         [](const fs::path& root) {
             // A folder at the log's own path keeps it from being opened as a file.
             fs::create_directories(root / "logs" / "storyboard_request_metrics.jsonl");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the obstacle left by the previous case, so that the cases do not mix.
        fs::remove_all(ctx.root);
        c.spoil(ctx.root);
        SubstituteClient ok;
        EXPECT_EQ(Telemetry::generate(ctx, ok, "系统", "用户", {.stage = "VISUAL_DOSSIER"}), ok.answer);
        ThrowingClient failing;
        EXPECT_EQ(test::error_of([&] {
                      Telemetry::generate(ctx, failing, "系统", "用户", {.stage = "VISUAL_DOSSIER"});
                  }),
                  "缺少画面内容");
        // Gives write permission back, so that the next round and the cleanup of the temporary
        // folder can delete whatever the folder holds.
        if (fs::exists(ctx.root / "logs")) {
            ::chmod((ctx.root / "logs").c_str(), 0755);
        }
    }
}

// Two threads with a client each append 50 records to the same log, which only works if a record
// reaches the file as one unbroken line.
TEST_F(TelemetryTest, ConcurrentWritersLeaveWholeLines) {
    fake.set_default(FakeReply::chat_json(R"({"ok": true})"));
    auto worker = [this](int episode) {
        ScriptGenerationTextClient client(
            std::make_unique<ScriptGenerationClient>(make("bailian", "qwen-plus")));
        for (int i = 0; i < 50; ++i) {
            Telemetry::generate(ctx, client, "系统", "用户",
                                {.stage = "UNIT_GENERATION", .episode_index = episode, .unit_index = i + 1});
        }
    };
    std::thread a(worker, 1);
    std::thread b(worker, 2);
    // Both threads must end before the log is read; the joins also keep the fixture captured by
    // the worker alive while it is in use.
    a.join();
    b.join();
    auto lines = text::split(log_text(), "\n");
    ASSERT_EQ(lines.size(), 101u); // 100 lines and the empty rest after the last line feed
    EXPECT_EQ(lines.back(), "");
    // Indexed directly by episode, 1 or 2; slot 0 stays unused.
    int per_episode[3] = {0, 0, 0};
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // Two records run together or cut short would fail to parse here or miss the key count
        // below.
        Json r = json_text::loads(lines[i]);
        ASSERT_EQ(r.size(), RECORD_KEYS.size());
        EXPECT_EQ(r["request_count"], 1);
        ++per_episode[r["episode_index"].get<int>()];
    }
    EXPECT_EQ(per_episode[1], 50);
    EXPECT_EQ(per_episode[2], 50);
}

} // namespace
} // namespace zorvan
