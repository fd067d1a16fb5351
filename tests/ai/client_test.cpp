/*
 * Drives the text client through whole generate calls against a loopback fake and checks both
 * sides: what the fake received and what the caller gets back as JSON, error, notice or metric. A
 * test queues replies first, since the fake hands them out in order, one for each request that
 * reaches it. The number of queued replies therefore has to match the retries the client is
 * expected to make. Notices, recorded pauses and the fake's request count belong to the fixture
 * and add up over the clients of one test, so checks inside loops clear them or compare with an
 * earlier count.
 */
#include "client_fixture.h"

#include "core/files.h"
#include "platform/settings_store.h"

#include <gmock/gmock.h>
#include <chrono>
#include <thread>

using namespace zorvan;
using zorvan::test::FakeReply;
using Code = ScriptGenerationActionCode;

namespace {

// The defaults leave room for one network retry and one structure retry. A test that expects a
// single request in spite of them proves that the failure is not retried, while a test of one
// particular limit passes 1 to keep retries out of the way.
ScriptGenerationOptions streaming(int network_attempts = 2, int structure_attempts = 2) {
    ScriptGenerationOptions o;
    o.stream_response = true;
    o.network_attempts = network_attempts;
    o.structure_attempts = structure_attempts;
    return o;
}

} // namespace

class ClientTest : public ClientFixture {};

TEST_F(ClientTest, RequestBodiesAndHeadersPerFamily) {
    const std::string answer = R"({"ok": true})";
    // The five replies must stand in the order of the five calls below, because each provider
    // family reads a different reply format.
    fake.enqueue(FakeReply::chat_stream({answer}));
    fake.enqueue(FakeReply::chat_stream({answer}));
    fake.enqueue(FakeReply::chat_json(answer));
    fake.enqueue(FakeReply::messages_stream({answer}));
    fake.enqueue(FakeReply::ark_text({answer}));

    make("bailian", "qwen-long", streaming()).generate("系统", "用户");
    make("bailian", "qwen3.7-plus", streaming()).generate("系统", "用户");
    // Streaming is not switched on here, so this call covers the plain JSON request, whose body
    // has no stream member at all.
    ScriptGenerationOptions plain;
    plain.max_completion_tokens = 100; // raised to the floor of 256
    make("deepseek", "deepseek-v4-pro", plain).generate("S", "U");
    make("dogbee_claude", "claude-x", streaming()).generate("S", "U");
    make("doubao", "doubao-seed-evolving", streaming()).generate("S", "U");

    auto seen = fake.requests();
    // An assertion and not an expectation, because the indexing below would run past the end if a
    // request were missing.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].path, "/compatible-mode/v1/chat/completions");
    // Comparing the raw text pins more than the values: the member order, the spaces after colons
    // and commas, and Chinese text sent as UTF-8 instead of escapes. It also shows that qwen-long
    // gets no enable_thinking member, unlike the next request.
    EXPECT_EQ(seen[0].body,
              R"({"model": "qwen-long", "messages": [{"role": "system", "content": "系统"}, {"role": "user", "content": "用户"}], )"
              R"("response_format": {"type": "json_object"}, "max_completion_tokens": 6000, "stream": true})");
    EXPECT_EQ(seen[0].header("authorization").value_or(""), std::string("Bearer ") + API_KEY);
    EXPECT_EQ(seen[0].header("accept").value_or(""), "text/event-stream");
    EXPECT_EQ(seen[0].header("content-type").value_or(""), "application/json");
    EXPECT_EQ(seen[0].header("connection").value_or(""), "close");
    EXPECT_EQ(seen[0].header("user-agent").value_or(""), "Pelmora/0.1");
    EXPECT_EQ(seen[1].json()["enable_thinking"], false);

    EXPECT_EQ(seen[2].path, "/chat/completions");
    EXPECT_EQ(seen[2].json()["max_tokens"], 256);
    EXPECT_FALSE(seen[2].json().contains("stream"));
    EXPECT_EQ(seen[2].header("accept").value_or(""), "application/json");

    EXPECT_EQ(seen[3].path, "/v1/messages");
    // The Messages family takes the system prompt as a top-level member and not as a message with
    // a role, and it needs this version header.
    EXPECT_EQ(seen[3].header("anthropic-version").value_or(""), "2023-06-01");
    EXPECT_EQ(seen[3].body, R"({"model": "claude-x", "system": "S", "messages": [{"role": "user", "content": )"
                            R"([{"type": "text", "text": "U"}]}], "max_tokens": 6000, "stream": true})");

    EXPECT_EQ(seen[4].path, "/api/v3/responses");
    // This route gets a single user message, so the system and user prompts are joined under two
    // headings. The expected body also shows that neither a token limit nor a response format is
    // sent here.
    EXPECT_EQ(seen[4].body, R"({"model": "doubao-seed-evolving", "input": [{"role": "user", "content": )"
                            R"([{"type": "input_text", "text": "【任务要求】\nS\n\n【待处理内容】\nU"}]}], "stream": true})");
}

TEST_F(ClientTest, MimoCarriesTheKeyTwiceAndImagesAreFiltered) {
    zorvan::test::TempDir dir;
    // The upper-case extension is deliberate: the file has to be accepted and still be labelled
    // image/png.
    files::write_bytes(dir / "a.PNG", "png-bytes");
    files::write_bytes(dir / "b.gif", "gif");
    // One byte more than 8 MiB (8 * 1024 * 1024 = 8388608), so this file falls just outside the
    // size limit.
    files::write_bytes(dir / "big.jpg", std::string(8388609, 'x'));
    std::vector<std::filesystem::path> images = {dir / "a.PNG", dir / "b.gif", dir / "missing.jpg", dir / "big.jpg"};
    // With a.PNG these nine make ten usable images, two more than are sent. The three unusable
    // paths stand before them in the list, so they must be skipped without using up any of the
    // eight places.
    for (int i = 0; i < 9; ++i) {
        files::write_bytes(dir / ("r" + std::to_string(i) + ".webp"), "w");
        images.push_back(dir / ("r" + std::to_string(i) + ".webp"));
    }
    fake.enqueue(FakeReply::chat_stream({R"({"ok": 1})"}));
    make("mimo", "mimo-v2.5", streaming()).generate("S", "U", images);
    auto r = fake.requests().at(0);
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("api-key").value_or(""), API_KEY);
    Json content = r.json()["messages"][1]["content"];
    // The size is asserted before the elements are indexed.
    ASSERT_EQ(content.size(), 9u); // the text, then eight images
    EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", "U"}}));
    EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,cG5nLWJ5dGVz");
    // The rejected files leave no gap: the second image is already a .webp file, whose one byte
    // "w" encodes to dw==.
    EXPECT_EQ(content[2]["image_url"]["url"], "data:image/webp;base64,dw==");
}

TEST_F(ClientTest, ChatStreamWithReasoningThenAnswer) {
    std::vector<std::string> pieces;
    // The length is 11 characters before the title text, 900 in it and 2 after it, which gives the
    // 913 expected below. Cut into hundreds, that is nine full pieces and one of 13.
    std::string answer = R"({"title": ")" + std::string(900, 'a') + R"("})";
    for (std::size_t i = 0; i < answer.size(); i += 100) {
        pieces.push_back(answer.substr(i, 100));
    }
    FakeReply r = FakeReply::chat_stream(pieces, {"想", "再想", "还在想"});
    // The gap spreads the pieces over time. Three reasoning pieces at 15 ms put about 45 ms before
    // the first answer text, which the 0.04 s check on first_output_seconds relies on.
    r.gap = std::chrono::milliseconds(15);
    fake.enqueue(r);
    auto client = make("deepseek", "deepseek-v4-pro", streaming());
    Json out = client.generate("S", "U");
    EXPECT_EQ(out["title"].get<std::string>().size(), 900u);
    // Three reasoning pieces arrive but the notice is given once, so it marks a change of state
    // and not each piece.
    EXPECT_EQ(count_notices("DeepSeek正在思考，正在等待结构化正文……"), 1);
    EXPECT_EQ(count_notices("DeepSeek已开始流式输出……"), 1);
    // One notice per 400 characters at most (at 100, 500 and 900 when every piece arrives alone).
    int progress = count_notices("DeepSeek正在流式输出，已接收");
    // The lower bound is 1 because a slow reader may receive the whole answer in one go and then
    // report progress a single time.
    EXPECT_GE(progress, 1);
    EXPECT_LE(progress, 3);
    EXPECT_EQ(count_notices("DeepSeek输出完成，共接收913字，正在校验……"), 1);
    auto notices = notices_snapshot();
    auto thinking = std::find(notices.begin(), notices.end(), "DeepSeek正在思考，正在等待结构化正文……");
    auto started = std::find(notices.begin(), notices.end(), "DeepSeek已开始流式输出……");
    EXPECT_LT(thinking, started);
    const auto* m = client.last_request_metrics();
    // The metrics come back as a pointer that can be null, so the test stops here before it is
    // dereferenced.
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->succeeded);
    EXPECT_EQ(m->output_chars, 913);
    ASSERT_TRUE(m->first_output_seconds.has_value());
    EXPECT_GE(*m->first_output_seconds, 0.04); // after the three reasoning pieces
    EXPECT_LE(*m->first_output_seconds, *m->output_complete_seconds);
    EXPECT_EQ(client.last_finish_reason().value_or(""), "stop");
}

TEST_F(ClientTest, ProgressNoticesCountCharactersNotBytes) {
    std::string chinese;
    for (int i = 0; i < 400; ++i) {
        chinese += "字";
    }
    // The pieces hold 7, 400 and 2 characters. Read one by one they give a notice at 7 and another
    // at 407, exactly 400 later, while 409 is only 2 further on and gives none. Read together they
    // can skip 7 or 407, but a single notice still follows the Chinese text.
    FakeReply r = FakeReply::chat_stream({R"({"t": ")", chinese, R"("})"});
    r.gap = std::chrono::milliseconds(40); // each piece reaches the caller on its own
    fake.enqueue(r);
    auto client = make("bailian", "qwen-long", streaming());
    client.generate("S", "U");
    // A loaded machine may read pieces together: each notice names the characters of the pieces read so
    // far (7, 407 or 409), never their bytes (1,207 once the Chinese piece is in), and one comes after it.
    int after_chinese = 0;
    for (const auto& notice : notices_snapshot()) {
        if (notice.find("正在流式输出") != std::string::npos) {
            const bool with_chinese = notice.find("已接收407字") != std::string::npos ||
                                      notice.find("已接收409字") != std::string::npos;
            EXPECT_TRUE(with_chinese || notice.find("已接收7字") != std::string::npos) << notice;
            after_chinese += with_chinese ? 1 : 0;
        }
    }
    EXPECT_EQ(after_chinese, 1);
    EXPECT_EQ(client.last_response_chars(), 409);
}

TEST_F(ClientTest, OtherStreamShapes) {
    // A relay answering a stream request with one plain JSON reply.
    fake.enqueue(FakeReply::chat_json(R"({"plain": 1})"));
    // The reply is recognised by its content and not by the stream flag of the request, so a plain
    // JSON body is accepted where events were asked for.
    EXPECT_EQ(make("apikl", "gpt-5.6-sol", streaming()).generate("S", "U"), (Json{{"plain", 1}}));
    // Responses-style events on a chat route; the final response object does not repeat the text.
    fake.enqueue(FakeReply::responses_stream({R"({"resp")", R"(: 2})"}));
    EXPECT_EQ(make("dogbee_gpt", "gpt-x", streaming()).generate("S", "U"), (Json{{"resp", 2}}));
    // Only final Responses-style objects: the text is taken once.
    Json final_event = {{"type", "response.completed"}, {"response", {{"output_text", R"({"once": 3})"}}}};
    // Both events carry the complete text. Adding them up would give two objects in a row, which
    // is not valid JSON.
    fake.enqueue(FakeReply::sse({final_event, final_event}));
    EXPECT_EQ(make("mimo", "mimo-v2.5", streaming()).generate("S", "U"), (Json{{"once", 3}}));
    // Ark events without a type member, read by their names, and no blank line after the last event.
    fake.enqueue(FakeReply::ark_stream({{"response.output_text.delta", Json{{"delta", R"({"ark": )"}}},
                                        {"response.output_text.delta", Json{{"delta", "4}"}}},
                                        {"response.completed", Json{{"response", {{"status", "incomplete"}}}}}},
                                       false));
    auto ark = make("doubao", "doubao-seed-evolving", streaming());
    EXPECT_EQ(ark.generate("S", "U"), (Json{{"ark", 4}}));
    // The incomplete status in the final event is not passed on as a finish reason; the caller
    // sees an empty optional.
    EXPECT_FALSE(ark.last_finish_reason().has_value());
    // An Ark stream whose last event has no trailing blank line still counts.
    fake.enqueue(FakeReply::ark_stream({{"response.output_text.delta", Json{{"type", "response.output_text.delta"},
                                                                            {"delta", R"({"last": 5})"}}}},
                                       false));
    EXPECT_EQ(make("doubao", "doubao-seed-evolving", streaming()).generate("S", "U"), (Json{{"last", 5}}));
    // Messages stream with thinking first; stop reason max_tokens reads as length.
    fake.enqueue(FakeReply::messages_stream({R"({"msg": 6})"}, {"hmm"}, "max_tokens"));
    auto claude = make("dogbee_claude", "claude-x", streaming());
    EXPECT_EQ(claude.generate("S", "U"), (Json{{"msg", 6}}));
    EXPECT_EQ(claude.last_finish_reason().value_or(""), "length");
    // Counts over every client used in this test, including the Claude stream above that sent a
    // thinking piece. On these routes thinking gives no notice.
    EXPECT_EQ(count_notices("正在思考"), 0);
}

TEST_F(ClientTest, StreamFailuresOfEachFamily) {
    struct Case {
        std::string provider;
        FakeReply reply;
        std::string message;
        std::optional<Code> code;
        // Each row expects 1 although streaming() permits retries on both levels: these errors
        // reach the caller at once.
        std::size_t requests;
    };
    // The rows differ in where the failure shows: in an event that cannot be parsed, in an error
    // event, or in a stream that ends without any text. Reasoning that stops with "length" is
    // reported as a used-up output limit, so it does not take the non-streaming retry that
    // EmptyStreamIsRetriedOnceWithoutStreaming covers. An empty code means that the error offers
    // the user no particular action.
    std::vector<Case> cases = {
        {"doubao", FakeReply::ark_stream({{"response.output_text.delta", Json("not json")}}),
         "豆包流式响应包含无法解析的事件。", std::nullopt, 1},
        {"doubao", FakeReply::ark_stream({{"response.failed", Json{{"error", "quota gone"}}}}), "quota gone", std::nullopt, 1},
        {"doubao", FakeReply::ark_stream({{"response.completed", Json{{"type", "response.completed"}}}}),
         "豆包流式响应中没有剧本文本。", std::nullopt, 1},
        {"dogbee_claude", FakeReply::messages_stream({}, {"only thinking"}), "DogBee Claude 流式响应中没有剧本文本。",
         std::nullopt, 1},
        {"deepseek", FakeReply::chat_stream({}, {"reasoning"}, "length"),
         "AI智能引擎的输出额度已被推理过程用尽，尚未生成正式正文。请缩小单次范围后重试。", Code::OUTPUT_LIMIT_REACHED, 1},
        {"dogbee_gpt", FakeReply::stream_error({{"message", "model_not_found: gpt-x"}}),
         "当前 API Key 分组不支持所选模型，请在 API 设置中重新获取并测试模型。上游详细：model_not_found: gpt-x",
         Code::MODEL_UNAVAILABLE, 1},
        {"dogbee_claude", FakeReply::sse({Json{{"type", "error"}, {"error", {{"type", "overloaded"}, {"message", "busy"}}}}}),
         "中转站在流式返回中报告了错误。上游详细：overloaded busy", Code::STREAM_SERVICE_ERROR, 1},
    };
    for (auto& c : cases) {
        // The fake counts over the whole test, so each row measures its own difference.
        std::size_t before = fake.request_count();
        fake.enqueue(c.reply);
        auto e = expect_failure([&] { make(c.provider, "m", streaming()).generate("S", "U"); });
        EXPECT_EQ(e.what(), c.message) << c.provider;
        EXPECT_EQ(e.action_code, c.code) << c.provider;
        EXPECT_EQ(fake.request_count() - before, c.requests) << c.provider;
    }
}

TEST_F(ClientTest, AKeyEchoedInAnyFailureNeverLeavesTheClient) {
    const std::string echo = std::string("The API key ") + API_KEY + " is invalid";
    struct Case {
        std::string provider;
        FakeReply reply;
        bool streamed;
    };
    // The key can come back on several paths, each with its own code for reading the message: an
    // Ark error event, an Ark failed event, a Messages error, a chat stream error, and a refusal
    // inside a complete reply. The last one is the only row without streaming.
    std::vector<Case> cases = {
        {"doubao", FakeReply::ark_stream({{"error", Json{{"type", "error"}, {"error", echo}}}}), true},
        {"doubao", FakeReply::ark_stream({{"response.failed", Json{{"message", echo}}}}), true},
        {"dogbee_claude", FakeReply::sse({Json{{"type", "error"}, {"error", {{"message", echo}}}}}), true},
        {"deepseek", FakeReply::stream_error({{"message", echo}}), true},
        {"doubao",
         FakeReply::json(Json{
             {"output", Json::array({Json{
                            {"type", "message"},
                            {"content", Json::array({Json{{"type", "refusal"}, {"refusal", echo}}})}}})}}),
         false},
    };
    for (auto& c : cases) {
        fake.enqueue(c.reply);
        auto e = expect_failure([&] {
            make(c.provider, "m", c.streamed ? streaming(1) : ScriptGenerationOptions{}).generate("S", "U");
        });
        EXPECT_EQ(std::string(e.what()).find(API_KEY), std::string::npos) << e.what();
        // Checking for the masked sentence as well keeps the test from passing when the upstream
        // message is simply dropped.
        EXPECT_NE(std::string(e.what()).find("The API key *** is invalid"), std::string::npos) << e.what();
    }
    for (const auto& n : notices_snapshot()) {
        EXPECT_EQ(n.find(API_KEY), std::string::npos) << n;
    }
}

TEST_F(ClientTest, AnswerNestedTooDeepEndsAsInvalidJson) {
    // The brackets are balanced, so the text is well formed and only its depth of 100,000 is at
    // fault. The parser has to refuse it by a limit and report an ordinary error instead of
    // exhausting the stack.
    const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    fake.enqueue(FakeReply::chat_stream({deep}));
    // The refusal counts as a structure error and is retried once, so the same answer must be
    // queued twice.
    fake.enqueue(FakeReply::chat_stream({deep}));
    auto e = expect_failure([&] { make("deepseek", "deepseek-chat", streaming()).generate("S", "U"); });
    EXPECT_EQ(e.action_code, Code::INVALID_JSON_RESPONSE);
    EXPECT_NE(std::string(e.what()).find("嵌套层数超过512层"), std::string::npos) << e.what();
}

TEST_F(ClientTest, EmptyStreamIsRetriedOnceWithoutStreaming) {
    fake.enqueue(FakeReply::chat_stream({}, {"只在推理"}));
    fake.enqueue(FakeReply::chat_json(R"({"full": true})"));
    auto client = make("bailian", "qwen-long", streaming());
    EXPECT_EQ(client.generate("S", "U"), (Json{{"full", true}}));
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The retry sends stream as an explicit false, whereas a client that never streams leaves the
    // member out.
    EXPECT_EQ(seen[1].json()["stream"], false);
    EXPECT_EQ(seen[1].header("accept").value_or(""), "application/json");
    EXPECT_EQ(count_notices("线路的流式返回未包含正文，正在自动切换完整响应重试一次……"), 1);
    // The fake saw two requests, but the client counts one: the switch to a complete reply belongs
    // to the same attempt. A structure retry, in contrast, raises this number.
    EXPECT_EQ(client.request_count(), 1);

    // Without any reasoning the text names the missing answer; a second empty stream in the same call
    // (after a structure retry) is not retried again.
    fake.enqueue(FakeReply::chat_stream({}));
    // Uses up the one non-streaming retry of this call. Its text holds no JSON, so a structure
    // retry starts, and the empty stream that follows has to end the call.
    fake.enqueue(FakeReply::chat_json("no json here"));
    fake.enqueue(FakeReply::chat_stream({}));
    auto e = expect_failure([&] { client.generate("S", "U"); });
    EXPECT_EQ(e.action_code, Code::EMPTY_STREAM_CONTENT);
    EXPECT_EQ(std::string(e.what()), "AI智能引擎流式响应已结束，但流式事件中没有可识别的正式正文。");
    // Two requests from the first call and three from the second.
    EXPECT_EQ(fake.request_count(), 5u);
}

TEST_F(ClientTest, HttpStatusesRetriesAndBackOff) {
    struct Case {
        std::string provider;
        std::vector<FakeReply> replies;
        Code code;
        bool fatal;
        std::size_t requests;
        std::size_t pauses;
        std::string needle;
    };
    // The status of the last reply decides the error: 429 followed by 408 ends as a rejected
    // service and not as a rate limit. Fatal does not mean that no retry took place, since 409 is
    // tried twice and is fatal all the same. The body can matter too, as a 400 that mentions
    // "unauthorized" is treated as a credential problem, but a 401 stays one even when its text
    // speaks of arrears.
    std::vector<Case> cases = {
        {"deepseek", {FakeReply::http_error(401, "{}")}, Code::CREDENTIAL_REQUIRED, true, 1, 0, "DeepSeek密钥无效"},
        {"bailian", {FakeReply::http_error(503, "busy"), FakeReply::http_error(503, "busy")}, Code::SERVICE_REJECTED,
         false, 2, 1, "（错误503）"},
        {"mimo", {FakeReply::http_error(409, "conflict"), FakeReply::http_error(409, "conflict")}, Code::SERVICE_REJECTED,
         true, 2, 1, "（错误409）"},
        {"mimo", {FakeReply::http_error(429, "slow"), FakeReply::http_error(408, "late")}, Code::SERVICE_REJECTED, true, 2,
         1, "（错误408）"},
        {"deepseek", {FakeReply::http_error(402, R"({"error":"insufficient_quota"})")}, Code::BILLING_REQUIRED, true, 1, 0,
         "DeepSeek账号余额不足"},
        {"doubao", {FakeReply::http_error(400, "Arrearage")}, Code::SERVICE_REJECTED, true, 1, 0, "（错误400）"},
        {"doubao", {FakeReply::http_error(401, "arrearage")}, Code::CREDENTIAL_REQUIRED, true, 1, 0, "火山方舟密钥无效"},
        {"bailian", {FakeReply::http_error(400, "unauthorized model")}, Code::CREDENTIAL_REQUIRED, true, 1, 0, "阿里云百炼密钥"},
    };
    for (auto& c : cases) {
        std::size_t before = fake.request_count();
        // Pauses are recorded by the fixture and not slept, so the retries cost no time, but the
        // list has to be emptied for each row.
        pauses.clear();
        for (auto& r : c.replies) {
            fake.enqueue(r);
        }
        auto e = expect_failure([&] { make(c.provider, "m", streaming()).generate("S", "U"); });
        EXPECT_EQ(e.action_code, c.code) << c.needle;
        EXPECT_EQ(e.fatal, c.fatal) << c.needle;
        EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        EXPECT_EQ(fake.request_count() - before, c.requests) << c.needle;
        EXPECT_EQ(pauses.size(), c.pauses) << c.needle;
    }
    // 429 on both attempts: rate limited, not fatal; three attempts pause 1 then 2 seconds.
    pauses.clear();
    notices.clear();
    for (int i = 0; i < 3; ++i) {
        fake.enqueue(FakeReply::http_error(429, "{}"));
    }
    // Three attempts have two gaps between them, hence two pauses and two notices.
    auto e = expect_failure([&] { make("bailian", "qwen-long", streaming(3)).generate("S", "U"); });
    EXPECT_EQ(e.action_code, Code::RATE_LIMITED);
    EXPECT_FALSE(e.fatal);
    EXPECT_EQ(pauses, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(count_notices("线路响应超时，正在快速重试……"), 2);
}

TEST_F(ClientTest, StreamEventErrorMapping) {
    // The mapping is called directly on one client. Nothing is sent, so no reply is queued.
    auto client = make("dogbee_gpt", "gpt-x");
    struct Case {
        Json error;
        Code code;
        bool fatal;
        std::string message;
    };
    // The status may be a number or a string and may stand under status or status_code. Without
    // one, the words in the error decide, and anything unknown falls back to the general stream
    // error. The upstream text is joined from the members present, such as "rate_limit" and "slow
    // down", but the messages for 402 and 503 leave it out. An empty object and a bare string must
    // work as well.
    std::vector<Case> cases = {
        {Json{{"message", "Access denied by upstream"}}, Code::UPSTREAM_FORBIDDEN, false,
         "当前中转站的上游线路拒绝了本次访问。请稍后重试，或更换已通过模型测试的线路。上游详细：Access denied by upstream"},
        {Json{{"code", "rate_limit"}, {"message", "slow down"}}, Code::RATE_LIMITED, false,
         "当前线路请求过多，请稍后重试。上游详细：rate_limit slow down"},
        {Json{{"type", "invalid_request"}, {"detail", "Unknown model gpt-x"}}, Code::MODEL_UNAVAILABLE, true,
         "当前 API Key 分组不支持所选模型，请在 API 设置中重新获取并测试模型。上游详细：invalid_request Unknown model gpt-x"},
        {Json{{"status_code", "402"}, {"message", "insufficient_quota"}}, Code::BILLING_REQUIRED, true,
         "DogBee GPT账号余额不足或处于欠费状态。当前为固定线路，系统不会自动切换；已经完成的项目内容不会丢失。"},
        {Json{{"status", 503}}, Code::SERVICE_REJECTED, false,
         "AI智能引擎暂时无法处理本次请求（错误503）。请稍后再试；若持续出现，请联系软件客服。"},
        {Json::object(), Code::STREAM_SERVICE_ERROR, false, "中转站在流式返回中报告了错误。请查看中转站账号状态。"},
        {Json("boom"), Code::STREAM_SERVICE_ERROR, false, "中转站在流式返回中报告了错误。上游详细：boom"},
        {Json{{"message", std::string("bad key ") + API_KEY}}, Code::STREAM_SERVICE_ERROR, false,
         "中转站在流式返回中报告了错误。上游详细：bad key ***"},
    };
    for (const auto& c : cases) {
        auto e = client._stream_event_error(c.error);
        EXPECT_EQ(e.action_code, c.code) << c.error.dump();
        EXPECT_EQ(e.fatal, c.fatal) << c.error.dump();
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

TEST_F(ClientTest, StructureRetryAppendsTheRetryLineAndKeepsTwoRecords) {
    fake.enqueue(FakeReply::chat_stream({"这不是JSON"}));
    fake.enqueue(FakeReply::chat_stream({R"({"ok": 1})"}));
    auto client = make("deepseek", "deepseek-v4-pro", streaming());
    EXPECT_EQ(client.generate("系统提示", "U"), (Json{{"ok", 1}}));
    // Unlike the switch to a complete reply after an empty stream, a structure retry counts as a
    // request of its own and gets its own record.
    EXPECT_EQ(client.request_count(), 2);
    ASSERT_EQ(client.request_metrics().size(), 2u);
    EXPECT_EQ(client.request_metrics()[0].structure_error.value_or(""), "响应中没有找到JSON对象起始大括号");
    EXPECT_FALSE(client.request_metrics()[0].succeeded);
    EXPECT_FALSE(client.request_metrics()[1].structure_error.has_value());
    EXPECT_TRUE(client.request_metrics()[1].succeeded);
    EXPECT_EQ(client.request_metrics()[1].request_no, 2);
    auto seen = fake.requests();
    EXPECT_EQ(seen[0].json()["messages"][0]["content"], "系统提示");
    // The retry line is added to the system prompt after a line break; the original prompt stays
    // in front of it.
    EXPECT_EQ(seen[1].json()["messages"][0]["content"], "系统提示\n上一次输出未通过JSON校验。请只返回完整JSON对象，不要Markdown。");
    EXPECT_EQ(client.request_metrics()[0].to_json()["structure_error"], "响应中没有找到JSON对象起始大括号");

    // Truncated by the output limit: no second request.
    fake.enqueue(FakeReply::chat_stream({R"({"a": "unfinished)"}, {}, "length"));
    auto e = expect_failure([&] { client.generate("S", "U"); });
    EXPECT_EQ(e.action_code, Code::OUTPUT_LIMIT_REACHED);
    EXPECT_EQ(client.request_count(), 3);

    // Both attempts undecodable.
    std::string big = "x" + std::string(1233, 'y') + "{";
    fake.enqueue(FakeReply::chat_stream({big}));
    fake.enqueue(FakeReply::chat_stream({big}));
    e = expect_failure([&] { client.generate("S", "U"); });
    EXPECT_EQ(e.action_code, Code::INVALID_JSON_RESPONSE);
    EXPECT_EQ(std::string(e.what()), "AI智能引擎返回了1,235字，但无法解析为完整JSON。结构原因：JSON对象没有闭合，通常是输出被截断或模型漏写了结尾大括号。"
                                     "本次没有覆盖已完成档案，可直接重试。");
    EXPECT_EQ(client.request_count(), 5);
}

TEST_F(ClientTest, SilenceLimitsBeforeAndAfterTheFirstAnswerText) {
    // deepseek-v4-pro: route time-out 60 s, first-output wait 90 s; scaled by 0.02 (1.2 s and 1.8 s, far
    // beyond what a loaded machine delays the fake's first bytes or its gaps).
    ScriptGenerationOptions one = streaming(1, 1);
    FakeReply later = FakeReply::raw_stream({"data: {\"choices\": [{\"delta\": {\"content\": \"{\"}}]}\n\n"});
    // One piece of answer text arrives and then the connection stays open without data. That text
    // is what moves the client from the first-output wait to the shorter route limit.
    later.hang_after = true;
    fake.enqueue(later);
    // The text names the limit that ended the wait: the caller's 60 s, not the socket's.
    auto e = expect_failure([&] { make("deepseek", "deepseek-v4-pro", one, 0.02).generate("S", "U"); });
    // The message gives the unscaled 60 seconds, although the test waited about 1.2.
    EXPECT_EQ(std::string(e.what()),
              "AI智能引擎连接中断或等待超时，系统已自动重试。请检查网络后重新点击生成；已经完成的内容不会丢失。详细：DeepSeek连续60秒没有返回新内容");
    EXPECT_FALSE(e.action_code.has_value());

    // Complete silence before any answer text: the first-output wait (90 s, see RouteTimeOuts) applies,
    // not the route's 60 s. The socket time-out (the first-output wait) and the reader's check (that wait
    // plus the grace) end it at nearly the same moment, so either may name the end; the 60 s check never does.
    fake.enqueue(FakeReply::silence());
    e = expect_failure([&] { make("deepseek", "deepseek-v4-pro", one, 0.02).generate("S", "U"); });
    const std::string prefix = "AI智能引擎连接中断或等待超时，系统已自动重试。请检查网络后重新点击生成；已经完成的内容不会丢失。详细：";
    EXPECT_THAT(std::string(e.what()),
                ::testing::AnyOf(prefix + "DeepSeek连续90秒没有返回新内容", prefix + "等待服务器响应超时"));

    // Reasoning that keeps arriving keeps the wait alive beyond both limits.
    std::vector<std::string> reasoning(36, "思考");
    FakeReply slow = FakeReply::chat_stream({R"({"ok": 1})"}, reasoning);
    slow.gap = std::chrono::milliseconds(60);
    fake.enqueue(slow);
    EXPECT_EQ(make("deepseek", "deepseek-v4-pro", one, 0.02).generate("S", "U"), (Json{{"ok", 1}}));
}

TEST_F(ClientTest, NonStreamWaitLimit) {
    ScriptGenerationOptions o;
    o.cancel_event = make_cancel_flag();
    o.network_attempts = 1;
    o.request_timeout = 1;
    // 200 pieces at 20 ms last about 4 s, so the limit of 3 s is reached while data is still
    // arriving.
    FakeReply trickle = FakeReply::raw_stream(std::vector<std::string>(200, " "));
    trickle.gap = std::chrono::milliseconds(20);
    fake.enqueue(trickle);
    // Bytes every 20 ms keep the socket alive (1 s, far above the gaps of a busy machine); the caller's
    // limit of (1 + 2) s ends it before the trickle does.
    auto client = make("bailian", "qwen-long", o, 1.0);
    auto e = expect_failure([&] { client.generate("S", "U"); });
    // The message names the configured 1 second and not the 3 seconds the caller really waits.
    EXPECT_NE(std::string(e.what()).find("详细：阿里云百炼超过1秒仍未返回"), std::string::npos) << e.what();
}

TEST_F(ClientTest, CancellationEndsTheWaitWithinAPollSlice) {
    auto cancel = make_cancel_flag();
    ScriptGenerationOptions o = streaming();
    o.cancel_event = cancel;
    fake.enqueue(FakeReply::silence());
    ScriptGenerationTimings t; // the production poll slice of 0.2 s
    // Built directly because make() would replace the poll slice with 10 ms.
    ScriptGenerationClient client("bailian", API_KEY, "qwen-long", Json::object(), o, t);
    std::thread setter([cancel] {
        // The delay gives the call time to start waiting on the silent route, so that the flag
        // interrupts a wait and is not already seen before sending.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    auto e = expect_failure([&] { client.generate("S", "U"); });
    // Joined right after the call, since destroying a thread that is still joinable ends the whole
    // program.
    setter.join();
    EXPECT_EQ(std::string(e.what()), "任务已停止。");
    EXPECT_EQ(e.action_code, Code::CANCELLED);
    EXPECT_FALSE(e.fatal); // the flag ended the wait on the silent route, not a limit of the route

    // A set flag stops the next call before anything is sent.
    std::size_t before = fake.request_count();
    e = expect_failure([&] { client.generate("S", "U"); });
    EXPECT_EQ(e.action_code, Code::CANCELLED);
    EXPECT_EQ(fake.request_count(), before);
}

TEST_F(ClientTest, FailingProxySwitchesTheClientToDirectForGood) {
    // A "proxy" that accepts connections and never answers.
    zorvan::test::FakeTextModelService proxy;
    proxy.set_default(FakeReply::silence());
    set_env("PELMORA_USE_SYSTEM_PROXY", "1");
    set_env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    set_env("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    // A no_proxy entry on the machine could exempt the loopback address, and the request would
    // then go past the proxy under test.
    guards_.push_back(std::make_unique<zorvan::test::EnvGuard>("no_proxy", std::nullopt));
    guards_.push_back(std::make_unique<zorvan::test::EnvGuard>("NO_PROXY", std::nullopt));

    // Two network attempts are needed: the first is lost on the proxy and the second goes direct.
    ScriptGenerationOptions o = streaming(2, 1);
    o.request_timeout = 30; // 0.3 s at this scale
    auto client = make("bailian", "qwen3.7-flash", o, 0.01);
    ASSERT_TRUE(client.use_system_proxy());
    fake.enqueue(FakeReply::chat_stream({R"({"direct": 1})"}));
    EXPECT_EQ(client.generate("S", "U"), (Json{{"direct", 1}}));
    EXPECT_FALSE(client.use_system_proxy());
    EXPECT_LE(proxy.request_count(), 1u); // 1, unless the proxy has not read it yet
    // The single queued answer was fetched directly; a request through the proxy would never have
    // reached the fake.
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(count_notices("检测到系统代理已经失效，正在切换大陆直连……"), 1);

    // Straight to the service: the proxy is not tried again, so nothing is switched again.
    fake.enqueue(FakeReply::chat_stream({R"({"again": 2})"}));
    EXPECT_EQ(client.generate("S", "U"), (Json{{"again", 2}}));
    EXPECT_LE(proxy.request_count(), 1u);
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(count_notices("检测到系统代理已经失效，正在切换大陆直连……"), 1);
}

TEST_F(ClientTest, ApiklOnADirectConnectionIsNotRetriedAfterATimeOut) {
    // Two attempts are allowed here, so the single request counted below comes from the rule for
    // this route and not from the options.
    ScriptGenerationOptions o = streaming(2, 1);
    o.request_timeout = 1;
    fake.enqueue(FakeReply::silence());
    auto e = expect_failure([&] { make("apikl", "gpt-5.6-sol", o, 0.002).generate("S", "U"); });
    EXPECT_NE(std::string(e.what()).find("AI智能引擎连接中断或等待超时"), std::string::npos);
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_TRUE(pauses.empty());

    // make() takes the options by value, so changing them here affects only the next client. The
    // option lifts the rule above: this call sends two requests, which brings the total to three.
    o.force_network_retries = true;
    fake.enqueue(FakeReply::silence());
    fake.enqueue(FakeReply::chat_stream({R"({"ok": 1})"}));
    EXPECT_EQ(make("apikl", "gpt-5.6-sol", o, 0.002).generate("S", "U"), (Json{{"ok", 1}}));
    EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(ClientTest, HostsMustBeSetAndSecureAndTheKeyStaysOutOfMessages) {
    set_env("PELMORA_HOST_DOGBEE_GPT", "");
    auto e = expect_failure([&] { make("dogbee_gpt", "gpt-x", streaming()).generate("S", "U"); });
    EXPECT_TRUE(e.fatal);
    EXPECT_NE(std::string(e.what()).find("服务地址尚未设置"), std::string::npos);

    // Plain HTTP is refused for this host even though the fake's own base_url is accepted on the
    // loopback address.
    set_env("PELMORA_HOST_DEEPSEEK", "http://api.deepseek.example");
    e = expect_failure([&] { make("deepseek", "deepseek-v4-pro", streaming()).generate("S", "U"); });
    EXPECT_TRUE(e.fatal);
    EXPECT_NE(std::string(e.what()).find("HTTPS"), std::string::npos);
    // Both host errors arise before anything is sent.
    EXPECT_EQ(fake.request_count(), 0u);

    // A provider without a text route raises ValueError and not ScriptGenerationError, so
    // expect_failure would not catch it.
    EXPECT_THROW(make("openai", "gpt-5.6-luna").generate("S", "U"), ValueError);

    // A relay that echoes the key in an error event.
    fake.enqueue(FakeReply::stream_error({{"message", std::string("invalid key ") + API_KEY}}));
    auto client = make("mimo", "mimo-v2.5", streaming());
    e = expect_failure([&] { client.generate("S", "U"); });
    EXPECT_EQ(std::string(e.what()).find(API_KEY), std::string::npos);
    // The metrics are checked as well as the message, because the serialised record is a second
    // way for the upstream text to leave the client.
    EXPECT_EQ(client.last_request_metrics()->to_json().dump().find(API_KEY), std::string::npos);
}

TEST_F(ClientTest, RouteTimeOuts) {
    struct Case {
        std::string provider, model;
        std::optional<int> override_;
        int timeout, first_wait;
    };
    // An override replaces the route limit but does not pull down the first-output wait:
    // apikl_grok with 45 still waits 180 for its first text. In every row the first wait is at
    // least as long as the route limit. The model matters too, since bailian gives qwen-long 60
    // seconds and qwen3.7-flash 45. No reply is queued because the limits are only computed.
    for (const Case& c : {Case{"apikl", "gpt-5.6-sol", std::nullopt, 180, 180}, Case{"apikl_grok", "g", 45, 45, 180},
                          Case{"dogbee_claude", "c", std::nullopt, 180, 180}, Case{"bailian", "qwen-long", std::nullopt, 60, 60},
                          Case{"bailian", "qwen3.7-flash", std::nullopt, 45, 45}, Case{"mimo", "mimo-v2.5", std::nullopt, 120, 120},
                          Case{"deepseek", "deepseek-v4-pro", std::nullopt, 60, 90},
                          Case{"deepseek", "deepseek-reasoner", std::nullopt, 90, 90},
                          Case{"doubao", "doubao-seed-evolving", std::nullopt, 90, 90},
                          Case{"openai", "gpt-5.6-sol", std::nullopt, 90, 90}}) {
        ScriptGenerationOptions o;
        o.request_timeout = c.override_;
        auto client = make(c.provider, c.model, o);
        EXPECT_EQ(client._request_timeout(), c.timeout) << c.provider << " " << c.model;
        EXPECT_EQ(client._stream_initial_timeout(client._request_timeout()), c.first_wait) << c.provider;
    }
}
