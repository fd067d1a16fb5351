/*
 * Builds canned model replies and plays them back from a loopback HTTP server. The FakeReply
 * builders turn text or events into a list of pieces plus timing and ending flags. For each
 * request the handler logs it, picks a reply (script queue first, then responder, then default),
 * sits out its delay and hold, and sends the pieces joined or one by one. The lock covers the log,
 * queue and settings, but not the waiting or sending; a shared stopping flag ends the waits at
 * shutdown.
 */
#include "fakes/fake_text_model.h"

#include "core/json_text.h"

#include <httplib.h>

#include <stdexcept>

namespace zorvan::test {

namespace {

std::string dump(const Json& j) { return json_text::dumps(j, json_text::Profile::compact); }

// Applied both to recorded header names and to the name looked up, which makes
// RecordedRequest::header case-insensitive. Only ASCII letters change.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Sleeps in small steps so that a stopping fake never waits long for its handler threads.
bool sleep_unless_stopping(Ms total, const std::atomic<bool>& stopping) {
    auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping.load()) {
            return false;
        }
        std::this_thread::sleep_for(Ms(5));
    }
    return !stopping.load();
}

} // namespace

FakeReply FakeReply::json(const Json& body, int status) {
    FakeReply r;
    r.status = status;
    r.pieces = {dump(body)};
    return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.pieces = {std::move(body)};
    return r;
}

// Each event becomes a piece of its own, so a gap set on the reply falls between events: two
// events and the marker make three pieces.
FakeReply FakeReply::sse(const std::vector<Json>& events, bool done_marker) {
    FakeReply r;
    r.content_type = "text/event-stream";
    for (const auto& e : events) {
        r.pieces.push_back("data: " + dump(e) + "\n\n");
    }
    if (done_marker) {
        r.pieces.push_back("data: [DONE]\n\n");
    }
    return r;
}

// Pieces go out verbatim with no framing added, so a caller can split an event in the middle of a
// line.
FakeReply FakeReply::raw_stream(std::vector<std::string> pieces) {
    FakeReply r;
    r.content_type = "text/event-stream";
    r.pieces = std::move(pieces);
    return r;
}

FakeReply FakeReply::chat_stream(const std::vector<std::string>& answer_pieces,
                                 const std::vector<std::string>& reasoning_pieces,
                                 const std::string& finish_reason) {
    std::vector<Json> events;
    for (const auto& p : reasoning_pieces) {
        events.push_back({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", p}}}}}}});
    }
    for (const auto& p : answer_pieces) {
        events.push_back({{"choices", {{{"index", 0}, {"delta", {{"content", p}}}}}}});
    }
    // The closing chunk has an empty delta, so it adds no text and only carries the finish reason
    // and usage. Two reasoning and three answer pieces thus give six events, reasoning first.
    events.push_back({{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish_reason}}}},
                      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 20}}}});
    return sse(events);
}

FakeReply FakeReply::chat_json(const std::string& content, const std::string& finish_reason) {
    return json({{"choices", {{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", content}}},
                               {"finish_reason", finish_reason}}}},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 20}}}});
}

FakeReply FakeReply::responses_stream(const std::vector<std::string>& pieces) {
    std::vector<Json> events;
    std::string all;
    for (const auto& p : pieces) {
        events.push_back({{"type", "response.output_text.delta"}, {"delta", p}});
        all += p;
    }
    // The last event repeats the whole text: pieces "Hel" and "lo" end with output_text "Hello".
    events.push_back({{"type", "response.completed"},
                      {"response", {{"status", "completed"}, {"output_text", all}}}});
    return sse(events);
}

FakeReply FakeReply::ark_stream(const std::vector<std::pair<std::string, Json>>& events, bool trailing_blank) {
    FakeReply r;
    r.content_type = "text/event-stream";
    for (std::size_t i = 0; i < events.size(); ++i) {
        std::string piece;
        if (!events[i].first.empty()) {
            piece += "event: " + events[i].first + "\n";
        }
        // A string payload is written as it stands, which allows data that is not JSON; other
        // values are serialized. An empty event name leaves out the event line.
        piece += "data: " + (events[i].second.is_string() ? events[i].second.get<std::string>()
                                                          : dump(events[i].second)) + "\n";
        // A blank line ends an SSE event. With two events and trailing_blank false, the first
        // still gets its blank line (1 < 2) but the last stops after a single newline, so a client
        // must cope with an unterminated final event.
        if (trailing_blank || i + 1 < events.size()) {
            piece += "\n";
        }
        r.pieces.push_back(piece);
    }
    return r;
}

// The status is the caller's, while the closing event type stays response.completed. Unlike
// responses_stream, that event carries no full text, so the text can only come from the deltas.
FakeReply FakeReply::ark_text(const std::vector<std::string>& pieces, const std::string& status) {
    std::vector<std::pair<std::string, Json>> events;
    for (const auto& p : pieces) {
        events.emplace_back("response.output_text.delta", Json{{"type", "response.output_text.delta"}, {"delta", p}});
    }
    events.emplace_back("response.completed",
                        Json{{"type", "response.completed"},
                             {"response", {{"status", status}, {"usage", {{"output_tokens", 5}}}}}});
    return ark_stream(events);
}

FakeReply FakeReply::messages_stream(const std::vector<std::string>& text_pieces,
                                     const std::vector<std::string>& thinking_pieces,
                                     const std::string& stop_reason) {
    std::vector<Json> events;
    events.push_back({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 7}}}}}});
    for (const auto& p : thinking_pieces) {
        events.push_back({{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", p}}}});
    }
    for (const auto& p : text_pieces) {
        events.push_back({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", p}}}});
    }
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"stop_reason", stop_reason}}},
                      {"usage", {{"output_tokens", 9}}}});
    events.push_back({{"type", "message_stop"}});
    // This stream ends with message_stop, so the [DONE] marker is turned off.
    return sse(events, false);
}

// The error travels as an event inside the stream; http_error puts it in the HTTP status and body
// instead.
FakeReply FakeReply::stream_error(const Json& error) { return sse({Json{{"error", error}}}); }

FakeReply FakeReply::http_error(int status, const std::string& body) {
    return text(status, body, "application/json");
}

// Quotes the key headers of the request back in the error text: a lone "x-api-key: abc" gives
// "Incorrect API key provided (x-api-key: abc)", and several are joined by commas. Status 200
// delivers the error inside a stream, any other status as a plain HTTP error.
FakeReply FakeReply::echoing_key(const RecordedRequest& request, int status) {
    std::string seen;
    for (const char* name : {"authorization", "x-api-key", "api-key"}) {
        if (const auto value = request.header(name)) {
            seen += std::string(seen.empty() ? "" : ", ") + name + ": " + *value;
        }
    }
    const std::string message = "Incorrect API key provided (" + seen + ")";
    if (status == 200) {
        return stream_error(Json{{"message", message}, {"type", "invalid_request_error"}});
    }
    return http_error(status,
                      Json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump());
}

// With no pieces at all, the client gets the headers and then an open stream that stays quiet.
FakeReply FakeReply::silence() {
    FakeReply r;
    r.content_type = "text/event-stream";
    r.hang_after = true;
    return r;
}

FakeReply FakeReply::dropped() {
    FakeReply r;
    r.content_type = "text/event-stream";
    // The content decodes to {"a", an unfinished object, and the line has no blank line after it,
    // so the cut falls inside both the answer and the event.
    r.pieces = {"data: {\"choices\": [{\"delta\": {\"content\": \"{\\\"a\\\"\"}}]}\n"};
    r.drop_after = true;
    return r;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    std::string key = lower(name);
    for (const auto& [n, v] : headers) {
        // For a repeated header the first recorded value wins.
        if (n == key) {
            return v;
        }
    }
    return std::nullopt;
}

Json RecordedRequest::json() const { return Json::parse(body); }

FakeTextModelService::FakeTextModelService()
    : server_(std::make_unique<httplib::Server>()), stopping_(std::make_shared<std::atomic<bool>>(false)) {
    // A request nobody scripted fails with a 500 rather than getting a plausible answer.
    default_ = FakeReply::http_error(500, R"({"error":{"message":"no scripted reply"}})");
    // Hanging replies hold a worker each until the fake stops; keep enough workers for a few of them.
    server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(10, 0);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        for (const auto& [n, v] : req.headers) {
            rec.headers.emplace_back(lower(n), v);
        }
        rec.body = req.body;
        FakeReply reply;
        std::shared_ptr<const Responder> responder;
        bool scripted = false;
        {
            // Logging and taking a reply happen under one lock, so scripted replies are handed out
            // in the order of the log. The lock is gone before the responder runs, so a responder
            // may call this service's own methods.
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(rec);
            if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
                scripted = true;
            } else {
                reply = default_;
                responder = responder_;
            }
        }
        // Two checks are needed: the pointer is null until set_responder is called, and it may
        // hold an empty function, which would throw when called. If the responder returns nothing,
        // the default stands.
        if (!scripted && responder && *responder) {
            if (std::optional<FakeReply> picked = (*responder)(rec)) {
                reply = std::move(*picked);
            }
        }
        auto stopping = stopping_;
        if (reply.delay_before.count() > 0 && !sleep_unless_stopping(reply.delay_before, *stopping)) {
            res.status = 503;
            return;
        }
        // Waiting in 10 ms steps lets the loop notice a stopping fake even if the hold is never
        // released.
        while (reply.hold.valid() && reply.hold.wait_for(Ms(10)) != std::future_status::ready) {
            if (stopping->load()) {
                res.status = 503;
                return;
            }
        }
        res.status = reply.status;
        for (const auto& [n, v] : reply.headers) {
            res.set_header(n, v);
        }
        // Without special timing or ending, the pieces are joined into one ordinary body;
        // otherwise they go out chunked, so that the client can see them arrive separately.
        bool simple = !reply.hang_after && !reply.drop_after && reply.gap.count() == 0;
        if (simple) {
            std::string body;
            for (const auto& p : reply.pieces) {
                body += p;
            }
            res.set_content(body, reply.content_type);
            return;
        }
        // The provider is called repeatedly after this handler has returned, so the reply and the
        // position in it must live on the heap.
        auto shared = std::make_shared<FakeReply>(std::move(reply));
        auto index = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(
            shared->content_type, [shared, index, stopping](size_t, httplib::DataSink& sink) {
                if (*index < shared->pieces.size()) {
                    // The gap comes before every piece but the first: three pieces 50 ms apart
                    // take about 100 ms.
                    if (*index > 0 && shared->gap.count() > 0 && !sleep_unless_stopping(shared->gap, *stopping)) {
                        return false;
                    }
                    const std::string& p = shared->pieces[(*index)++];
                    return sink.write(p.data(), p.size());
                }
                // Returning false without sink.done() cuts the connection before the closing
                // chunk, so the client sees a broken stream. This test comes before the hang, so a
                // drop wins if both are set.
                if (shared->drop_after) {
                    return false;
                }
                if (shared->hang_after) {
                    // The worker stays occupied until the fake stops or the client goes away.
                    while (!stopping->load() && sink.is_writable()) {
                        std::this_thread::sleep_for(Ms(10));
                    }
                    return false;
                }
                sink.done();
                return true;
            });
    };
    for (const char* method : {"GET", "POST", "PATCH", "PUT", "DELETE"}) {
        std::string m = method;
        if (m == "GET") {
            server_->Get(".*", handler);
        } else if (m == "POST") {
            server_->Post(".*", handler);
        } else if (m == "PATCH") {
            server_->Patch(".*", handler);
        } else if (m == "PUT") {
            server_->Put(".*", handler);
        } else {
            server_->Delete(".*", handler);
        }
    }
    // Binding before the thread starts makes the port known here, and a failure throws while there
    // is no running thread to join.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake text-model service cannot bind a loopback port");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() issued before the loop runs would have no effect, so the constructor returns only
    // once it does.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(Ms(1));
    }
}

FakeTextModelService::~FakeTextModelService() {
    // The flag must be set before the join: workers in a delay, hold or hang leave only when they
    // see it.
    stopping_->store(true);
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FakeTextModelService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeTextModelService::enqueue(FakeReply reply) {
    std::lock_guard<std::mutex> g(lock_);
    script_.push_back(std::move(reply));
}

void FakeTextModelService::set_default(FakeReply reply) {
    std::lock_guard<std::mutex> g(lock_);
    default_ = std::move(reply);
}

void FakeTextModelService::set_responder(Responder responder) {
    std::lock_guard<std::mutex> g(lock_);
    // A fresh shared object replaces the old one, so a handler already calling the previous
    // responder keeps it alive until done.
    responder_ = std::make_shared<const Responder>(std::move(responder));
}

// Requests are logged before their reply is chosen, so one still being delayed already shows up
// here.
std::vector<RecordedRequest> FakeTextModelService::requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

std::size_t FakeTextModelService::request_count() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_.size();
}

// Counts scripted replies not yet taken; one leaves the queue when a request picks it, not when it
// has been sent.
std::size_t FakeTextModelService::pending() const {
    std::lock_guard<std::mutex> g(lock_);
    return script_.size();
}

} // namespace zorvan::test
