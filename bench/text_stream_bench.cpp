// Stream reader and JSON recovery throughput on a 2 MB chat-completions answer from the loopback fake,
// sent without delay. The local work must never be what a user waits on (aim: over 100 MB/s).

#include "fakes/fake_text_model.h"
#include "support/test_support.h"

#include "core/http.h"
#include "core/json_text.h"
#include "platform/settings_store.h"
#include "services/ai/script_generation_client.h"

#include <benchmark/benchmark.h>

using namespace zorvan;

namespace {

constexpr std::size_t ANSWER_BYTES = 2 * 1024 * 1024;
constexpr std::size_t PIECE_BYTES = 48;

std::string make_answer() {
    // A script-like object: Chinese and Latin text, escapes, nested arrays, a trailing comma to repair.
    std::string scene = "第一场：林冲夜奔，风雪山神庙。\\n\\\"台词\\\"：{不是括号} and some English words, ";
    std::string body = "```json\n{\"title\": \"水浒\", \"scenes\": [";
    // The size is tested before each append, so the body ends a little over ANSWER_BYTES; the byte
    // rates therefore use the answer's own size.
    while (body.size() < ANSWER_BYTES) {
        body += "{\"text\": \"" + scene + "\", \"n\": [1, 2, 3,]}, ";
    }
    // The loop leaves a separator after its last scene, so one more object has to follow it; the
    // comma after that object is again one to repair.
    body += "{\"end\": true},]}\n```";
    return body;
}

// Cuts on code-point boundaries so that every event holds valid UTF-8.
std::vector<std::string> pieces_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t end = std::min(s.size(), i + PIECE_BYTES);
        // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at
        // offset 47 of a piece, end moves from 48 to 50 and the piece takes the whole character,
        // so a piece can be slightly longer than PIECE_BYTES.
        while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
            ++end;
        }
        out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// Members are built in this order and destroyed in reverse: the constructor body can rely on the
// running fake and the finished answer, and the fake goes before the environment guards and the
// folder.
struct Setup {
    test::TempDir dir;
    test::EnvGuard host{"PELMORA_HOST_BAILIAN", std::nullopt};
    test::EnvGuard proxy{"PELMORA_USE_SYSTEM_PROXY", std::string("0")};
    test::FakeTextModelService fake;
    std::string answer = make_answer();
    test::FakeReply reply;

    Setup() {
        settings_store::set_file_for_tests(dir / "settings.ini");
        ::setenv("PELMORA_HOST_BAILIAN", fake.base_url().c_str(), 1);
        test::FakeReply stream = test::FakeReply::chat_stream(pieces_of(answer));
        std::string joined;
        for (const auto& p : stream.pieces) {
            joined += p;
        }
        // The answer was cut into over 40,000 pieces; joining the stream made from them keeps its
        // bytes but hands the fake a single piece to send.
        reply = test::FakeReply::raw_stream({joined});
    }
};

Setup& setup() {
    // Built on the first call and shared by both network benchmarks; call it before making a
    // client, since it sets the environment and settings file.
    static Setup s;
    return s;
}

void BM_ChatStreamAndRecovery(benchmark::State& state) {
    Setup& s = setup();
    ScriptGenerationOptions o;
    o.stream_response = true;
    o.structure_attempts = 1;
    o.network_attempts = 1;
    ScriptGenerationTimings t;
    t.poll_interval = std::chrono::milliseconds(5);
    ScriptGenerationClient client("bailian", "sk-bench-0123456789abcdef", "qwen-long", Json::object(), o, t);
    for (auto _ : state) {
        s.fake.enqueue(s.reply);
        Json out = client.generate("S", "U");
        benchmark::DoNotOptimize(out);
    }
    // Counts the answer's text, not the event framing around it, so the rate compares directly
    // with the other benchmarks here.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.answer.size()));
}
// Process CPU time covers every thread, while the byte rate follows wall time, waits included.
BENCHMARK(BM_ChatStreamAndRecovery)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The HTTP line reader alone: the same stream, lines counted and dropped.
void BM_HttpLineReader(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        s.fake.enqueue(s.reply);
        http::Request req;
        req.method = "POST";
        req.url = s.fake.base_url() + "/v1/chat/completions";
        req.proxy = http::Proxy::direct;
        std::size_t lines = 0;
        http::Sink sink;
        sink.on_line = [&](std::string_view) {
            ++lines;
            return true;
        };
        http::perform(req, sink);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.answer.size()));
}
BENCHMARK(BM_HttpLineReader)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Works on its own in-memory answer without Setup or HTTP, so its rate is that of decoding and
// repair alone.
void BM_JsonRecovery(benchmark::State& state) {
    std::string answer = make_answer();
    for (auto _ : state) {
        auto r = ScriptGenerationClient::_decode_json_object(answer);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_JsonRecovery)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
