#pragma once

#include "core/json.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// A loopback stand-in for the text-model services (chat completions, messages, Ark Responses, model
// lists). It listens on 127.0.0.1 on a free port and answers every request, whatever its path, with the
// next scripted reply (FIFO); with an empty script it asks the responder, when one is set, and otherwise
// (or when the responder has no reply) answers with the default reply (HTTP 500 unless set). Every
// request is recorded.
namespace zorvan::test {

using Ms = std::chrono::milliseconds;

struct RecordedRequest;

struct FakeReply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Body pieces, written in order with `gap` between them (chunked transfer).
    std::vector<std::string> pieces;
    Ms delay_before{0}; // before the status line
    // When valid: the reply waits (before its status line) until this is ready or the fake stops.
    std::shared_future<void> hold;
    Ms gap{0};          // between pieces
    // After the pieces: keep the connection open and send nothing (until the client leaves or the fake
    // stops).
    bool hang_after = false;
    // After the pieces: cut the connection without ending the body.
    bool drop_after = false;

    // --- ready-made replies ---
    static FakeReply json(const Json& body, int status = 200);
    static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
    // A server-sent event stream of "data: <json>" events, each followed by a blank line, then
    // "data: [DONE]" when `done_marker`.
    static FakeReply sse(const std::vector<Json>& events, bool done_marker = true);
    // Raw event-stream text, sent as given (split into the pieces given).
    static FakeReply raw_stream(std::vector<std::string> pieces);
    // Chat-completions stream: reasoning deltas first (`reasoning_content`), then answer deltas, then a
    // last event with `finish_reason` and `usage`.
    static FakeReply chat_stream(const std::vector<std::string>& answer_pieces,
                                 const std::vector<std::string>& reasoning_pieces = {},
                                 const std::string& finish_reason = "stop");
    // A complete (non-stream) chat-completions reply.
    static FakeReply chat_json(const std::string& content, const std::string& finish_reason = "stop");
    // Responses-style stream: "response.output_text.delta" events then "response.completed".
    static FakeReply responses_stream(const std::vector<std::string>& pieces);
    // Ark named events ("event: name" + "data: json"); `trailing_blank` false omits the blank line after
    // the last event.
    static FakeReply ark_stream(const std::vector<std::pair<std::string, Json>>& events,
                                bool trailing_blank = true);
    // Ark stream of text deltas, then "response.completed" with the given status.
    static FakeReply ark_text(const std::vector<std::string>& pieces, const std::string& status = "completed");
    // Messages stream: message_start, thinking deltas, text deltas, message_delta with the stop reason.
    static FakeReply messages_stream(const std::vector<std::string>& text_pieces,
                                     const std::vector<std::string>& thinking_pieces = {},
                                     const std::string& stop_reason = "end_turn");
    // A chat stream whose only event carries an `error` member.
    static FakeReply stream_error(const Json& error);
    // HTTP error with a JSON or text body.
    static FakeReply http_error(int status, const std::string& body);
    // Status line and headers, then silence.
    static FakeReply silence();
    // Status line and headers, then the connection is cut.
    static FakeReply dropped();
    // A failure that repeats the request's key headers (Authorization, x-api-key, api-key) in its text,
    // as some services do: an HTTP error with that JSON body, or with status 200 a chat stream whose
    // only event is such an error.
    static FakeReply echoing_key(const RecordedRequest& request, int status = 400);
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    Json json() const; // the body parsed as JSON
};

class FakeTextModelService {
public:
    FakeTextModelService();
    ~FakeTextModelService();
    FakeTextModelService(const FakeTextModelService&) = delete;
    FakeTextModelService& operator=(const FakeTextModelService&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    void enqueue(FakeReply reply);
    void set_default(FakeReply reply);
    // Picks a reply from the request itself, for requests that arrive in no fixed order (several at
    // once from a pool). Called outside the fake's lock, on the server's threads; nullopt means "no
    // reply of mine" (the default answers).
    using Responder = std::function<std::optional<FakeReply>(const RecordedRequest&)>;
    void set_responder(Responder responder);
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Replies still waiting in the script.
    std::size_t pending() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::deque<FakeReply> script_;
    FakeReply default_;
    std::shared_ptr<const Responder> responder_;
    std::vector<RecordedRequest> requests_;
    std::shared_ptr<std::atomic<bool>> stopping_;
};

} // namespace zorvan::test
