// The network side of ScriptGenerationClient's readers: the requests, the event stream parsers and the
// short-lived thread that feeds a stream's events to the waiting client.

#include "services/ai/script_generation_stream_readers.h"

#include "core/http.h"
#include "core/json_text.h"
#include "core/text.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/ai/reply_text.h"
#include "services/ai/script_generation_error.h"
#include "services/ai/script_generation_internal.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zorvan {

using namespace script_generation_detail;

namespace {

using Clock = std::chrono::steady_clock;

using json_text::as_text;
using json_text::member;

// Accepts any JSON value, since the object test comes first. A member that is null counts as
// absent, so "usage": null does not overwrite a usage received earlier.
bool present(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && !j.at(key).is_null();
}

using Emit = std::function<void(StreamEvent::Kind, long long)>;

// A reply or event as JSON; nullopt when it is not JSON or nests deeper than any real reply (such a value
// would exhaust the stack when copied).
std::optional<Json> parse_reply_json(const std::string& text) {
    // The depth is measured on the raw text, so a value that nests too deeply is never built.
    if (json_text::nesting_exceeded_at(text)) {
        return std::nullopt;
    }
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

} // namespace

namespace script_generation_detail {

// Used by the chat and Messages parsers, where a bad payload counts as a network interrupt.
// ArkParser calls parse_reply_json itself and raises a ScriptGenerationError instead.
Json parse_event_json(const std::string& payload) {
    if (auto parsed = parse_reply_json(payload)) {
        return std::move(*parsed);
    }
    throw NetworkInterrupt(NetworkInterrupt::Kind::not_json, "流式结果无法解析为JSON");
}

} // namespace script_generation_detail

namespace {

// Chat-completions stream (also Responses-style events and a plain JSON reply).
class ChatParser {
public:
    explicit ChatParser(Emit emit) : emit_(std::move(emit)) {}

    // Takes one line and returns false only at "[DONE]"; every other path returns true or throws.
    // The answer grows inside the parser until finish() builds the reply.
    bool feed(std::string_view raw) {
        std::string line = fast_trim(raw);
        if (line.empty()) {
            return true;
        }
        if (!text::starts_with(line, "data:")) {
            // The server may answer with plain JSON instead of a stream, so other lines are kept
            // for finish(). In a real stream, lines such as "event:" land here too and are ignored
            // at the end.
            plain_lines_.push_back(line);
            return true;
        }
        is_stream_ = true;
        std::string payload = fast_trim(std::string_view(line).substr(5));
        if (payload == "[DONE]") {
            return false;
        }
        Json event = parse_event_json(payload);
        if (!event.is_object()) {
            return true;
        }
        if (present(event, "error")) {
            throw StreamEventFailure(event["error"]);
        }
        // Read before the choices, because a chunk that carries usage may have an empty choices
        // array and would return below. The latest usage wins.
        if (present(event, "usage")) {
            usage_ = event["usage"];
        }
        const Json& type = member(event, "type");
        if (type == "output_text.delta" || type == "response.output_text.delta") {
            add_answer(reply_text::content_to_text(member(event, "delta")));
            return true;
        }
        const Json& choices = member(event, "choices");
        if (!choices.is_array() || choices.empty()) {
            // An event without choices may carry the whole text. It is taken only while no answer
            // exists: after the deltas "ab" and "cd", a closing event with "abcd" would otherwise
            // make "abcdabcd".
            if (answer_.empty()) {
                add_answer(reply_text::responses_output_text(event));
            }
            return true;
        }
        const Json& choice = choices[0];
        // Chunks with a null finish_reason are passed over, so they cannot erase a reason that has
        // already arrived.
        if (present(choice, "finish_reason")) {
            finish_reason_ = choice["finish_reason"];
        }
        // Points into event, which lives until the end of this call. A delta is preferred; a full
        // message is the fallback for servers that send one per event.
        const Json* delta = nullptr;
        if (present(choice, "delta")) {
            delta = &choice["delta"];
        } else if (present(choice, "message")) {
            delta = &choice["message"];
        }
        if (!delta) {
            return true;
        }
        if (delta->is_object()) {
            std::string piece;
            // The first key that yields text wins, so a delta that repeats its text under two keys
            // is counted once. The text member of the choice itself is tried last.
            for (const char* k : {"content", "text", "output_text"}) {
                piece = reply_text::content_to_text(member(*delta, k));
                if (!piece.empty()) {
                    break;
                }
            }
            if (piece.empty()) {
                piece = reply_text::content_to_text(member(choice, "text"));
            }
            add_answer(piece);
            std::string reasoning = reply_text::stream_reasoning_text(*delta);
            if (!reasoning.empty()) {
                // Reasoning is not stored. Its length goes out as progress, and the flag only
                // selects the message finish() gives when no answer came.
                reasoning_seen_ = true;
                emit_(StreamEvent::reasoning, static_cast<long long>(text::length(reasoning)));
            }
        } else {
            // A delta that is not an object, for example a bare string, is read as content
            // directly.
            add_answer(reply_text::content_to_text(*delta));
        }
        return true;
    }

    // Call once the body has ended. It wraps the collected text in the shape of a complete chat
    // reply, choices[0].message.content, with the finish reason and usage beside it, null if none
    // arrived.
    Json finish() {
        if (!is_stream_) {
            // No "data:" line was seen, so the kept lines are parsed as one JSON document.
            // Trimming and dropping blank lines does no harm, as JSON strings cannot hold raw line
            // breaks. An empty body ends as a not_json interrupt.
            return parse_event_json(text::join(plain_lines_, "\n"));
        }
        if (answer_.empty()) {
            // The limit is an error here only when there is no answer at all. An answer that was
            // cut off is returned, with its finish_reason in the reply.
            std::string reason = finish_reason_.is_null() ? "" : text::to_lower(as_text(finish_reason_));
            if (reason == "length" || reason == "max_tokens" || reason == "max_output_tokens") {
                throw ScriptGenerationError("AI智能引擎的输出额度已被推理过程用尽，尚未生成正式正文。请缩小单次范围后重试。",
                                            false, ScriptGenerationActionCode::OUTPUT_LIMIT_REACHED);
            }
            throw ScriptGenerationError(reasoning_seen_ ? "AI智能引擎流式响应已结束，但本次只收到推理过程，没有收到正式正文。"
                                                        : "AI智能引擎流式响应已结束，但流式事件中没有可识别的正式正文。",
                                        false, ScriptGenerationActionCode::EMPTY_STREAM_CONTENT);
        }
        Json choice;
        choice["message"] = {{"content", answer_}};
        choice["finish_reason"] = finish_reason_;
        Json reply;
        reply["choices"] = Json::array({choice});
        reply["usage"] = usage_;
        return reply;
    }

private:
    // Keeps the text and reports only its length. An empty piece emits nothing, so a chunk event
    // always stands for new answer text.
    void add_answer(const std::string& piece) {
        if (!piece.empty()) {
            answer_ += piece;
            emit_(StreamEvent::chunk, static_cast<long long>(text::length(piece)));
        }
    }

    Emit emit_;
    bool is_stream_ = false;
    bool reasoning_seen_ = false;
    std::vector<std::string> plain_lines_;
    std::string answer_;
    Json usage_;
    Json finish_reason_;
};

// Volcengine Ark Responses stream with named events.
class ArkParser {
public:
    explicit ArkParser(Emit emit) : emit_(std::move(emit)) {}

    // Splits the line at "\r", "\n" or "\r\n". "a\r\nb" gives "a" and "b"; "a\r" gives only "a",
    // because the empty rest after a final break is skipped; "" gives one empty part, which closes
    // the current event. The result is true even after "[DONE]".
    bool feed(std::string_view raw) {
        // A line may still hold "\r" breaks; an empty line is one empty part.
        std::size_t start = 0;
        bool any = false;
        // The index runs one past the last character, so the end of the text closes the last part
        // just as a break does.
        for (std::size_t i = 0; i <= raw.size(); ++i) {
            bool at_end = i == raw.size();
            if (!at_end && raw[i] != '\r' && raw[i] != '\n') {
                continue;
            }
            std::string_view part = raw.substr(start, i - start);
            if (!(at_end && part.empty() && any)) {
                handle_line(part);
            }
            any = true;
            // "\r\n" must count as one break. Taken as two, it would give an empty part after
            // "event:x" and close that event before its data line is read.
            if (!at_end && raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
        return true;
    }

    Json finish() {
        // The stream may end without the blank line that closes its last event, so whatever is
        // still buffered is handled first. This may throw, as any event may.
        complete();
        if (answer_.empty()) {
            throw ScriptGenerationError("豆包流式响应中没有剧本文本。");
        }
        Json reply;
        reply["status"] = status_;
        reply["output"] = Json::array(
            {Json{{"type", "message"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", answer_}}})}}});
        reply["usage"] = usage_;
        return reply;
    }

private:
    // Gathers the fields of one event until a blank line closes it. Lines with other fields or
    // comments are ignored, and several data lines are later joined with "\n".
    void handle_line(std::string_view line) {
        if (text::starts_with(line, "event:")) {
            name_ = text::trim(line.substr(6));
        } else if (text::starts_with(line, "data:")) {
            data_.push_back(text::ltrim(line.substr(5)));
        } else if (text::trim(line).empty()) {
            complete();
        }
    }

    void complete() {
        if (!data_.empty() || !name_.empty()) {
            std::string data = text::trim(text::join(data_, "\n"));
            std::string name = name_;
            // Both buffers are emptied before handle() runs, so nothing carries over into the next
            // event even if handle() throws. A second blank line then finds them empty and does
            // nothing.
            data_.clear();
            name_.clear();
            handle(name, data);
        }
    }

    void handle(const std::string& name, const std::string& data) {
        // An event with a name but no data is dropped here, whatever its name is.
        if (data.empty() || data == "[DONE]") {
            return;
        }
        std::optional<Json> parsed = parse_reply_json(data);
        if (!parsed) {
            throw ScriptGenerationError("豆包流式响应包含无法解析的事件。");
        }
        // The value is const, and [] on a const object requires the key to exist, which is why
        // present() guards each such access below.
        const Json event = std::move(*parsed);
        // The type inside the data takes precedence; the name from the "event:" line serves only
        // when the data has no non-empty string type.
        std::string type = member(event, "type").is_string() && !member(event, "type").get<std::string>().empty()
                               ? member(event, "type").get<std::string>()
                               : name;
        if (present(event, "usage")) {
            usage_ = event["usage"];
        }
        if (type == "output_text.delta" || type == "response.output_text.delta") {
            const Json& delta = member(event, "delta");
            if (delta.is_string() && !delta.get_ref<const std::string&>().empty()) {
                answer_ += delta.get_ref<const std::string&>();
                emit_(StreamEvent::chunk,
                      static_cast<long long>(text::length(delta.get_ref<const std::string&>())));
            }
        } else if (type == "response.done" || type == "response.completed") {
            // The final event may nest its result under "response" or carry it at the top level. A
            // nested usage replaces the one read above; a top-level usage has already been taken
            // there.
            const Json& response = member(event, "response").is_object() ? member(event, "response") : event;
            if (present(response, "status")) {
                status_ = as_text(response["status"]);
            }
            if (member(event, "response").is_object() && present(response, "usage")) {
                usage_ = response["usage"];
            }
        } else if (type == "response.error" || type == "response.failed" || type == "error") {
            // Picks the first non-empty text from error, then message, then a fixed sentence. It
            // is thrown as a finished ScriptGenerationError, not as a StreamEventFailure for the
            // calling thread to map.
            std::string message;
            if (present(event, "error") && !as_text(event["error"]).empty()) {
                message = as_text(event["error"]);
            } else if (present(event, "message") && !as_text(event["message"]).empty()) {
                message = as_text(event["message"]);
            } else {
                message = "豆包流式请求失败。";
            }
            throw ScriptGenerationError(message);
        }
    }

    Emit emit_;
    // The name and data lines of the event being gathered; complete() empties both.
    std::string name_;
    std::vector<std::string> data_;
    std::string answer_;
    // Stays "completed" unless a closing event brings its own status.
    std::string status_ = "completed";
    Json usage_;
};

// Messages stream; `route` names the provider in its failures.
class MessagesParser {
public:
    MessagesParser(Emit emit, std::string route) : emit_(std::move(emit)), route_(std::move(route)) {}

    // Only "data:" lines matter, since each payload is expected to state its own type; "event:"
    // lines are skipped. It never asks for an early end, not even at "[DONE]".
    bool feed(std::string_view raw) {
        std::string line = fast_trim(raw);
        if (!text::starts_with(line, "data:")) {
            return true;
        }
        std::string payload = fast_trim(std::string_view(line).substr(5));
        if (payload.empty() || payload == "[DONE]") {
            return true;
        }
        Json event = parse_event_json(payload);
        const Json& type = member(event, "type");
        if (type == "message_start") {
            const Json& message = member(event, "message");
            if (present(message, "usage")) {
                usage_ = message["usage"];
            }
        } else if (type == "content_block_delta") {
            const Json& delta = member(event, "delta");
            if (member(delta, "type") == "text_delta") {
                std::string t = as_text(member(delta, "text"));
                if (!t.empty()) {
                    answer_ += t;
                    emit_(StreamEvent::chunk, static_cast<long long>(text::length(t)));
                }
            } else if (member(delta, "type") == "thinking_delta") {
                // Thinking text is reported by length only and never enters the answer, so a
                // stream with nothing else still fails in finish().
                std::string t = as_text(member(delta, "thinking"));
                if (!t.empty()) {
                    emit_(StreamEvent::reasoning, static_cast<long long>(text::length(t)));
                }
            }
        } else if (type == "message_delta") {
            const Json& delta = member(event, "delta");
            if (present(delta, "stop_reason")) {
                stop_reason_ = delta["stop_reason"];
            }
            if (present(event, "usage")) {
                // Replaces the usage from message_start as a whole; the two objects are not
                // merged.
                usage_ = event["usage"];
            }
        } else if (type == "error") {
            // An error event without details still fails the stream, with an empty object as its
            // error.
            throw StreamEventFailure(present(event, "error") ? event["error"] : Json::object());
        }
        return true;
    }

    // Rebuilds a complete Messages reply with all text deltas joined into one text block. If no
    // message_delta gave a stop reason, stop_reason is null.
    Json finish() {
        if (answer_.empty()) {
            throw ScriptGenerationError(route_ + " 流式响应中没有剧本文本。");
        }
        Json reply;
        reply["content"] = Json::array({Json{{"type", "text"}, {"text", answer_}}});
        reply["stop_reason"] = stop_reason_;
        reply["usage"] = usage_;
        return reply;
    }

private:
    Emit emit_;
    std::string route_;
    std::string answer_;
    Json stop_reason_;
    Json usage_;
};

} // namespace

namespace script_generation_detail {

// Returns the exception instead of throwing it, so the reader thread can hand it over through the
// channel. Cancellation becomes a final CANCELLED error, while time-outs and all other kinds
// become a NetworkInterrupt.
std::exception_ptr translate_http_error(const http::HttpError& e) {
    switch (e.kind()) {
    case http::ErrorKind::timeout:
        return std::make_exception_ptr(NetworkInterrupt(NetworkInterrupt::Kind::timeout, e.what()));
    case http::ErrorKind::cancelled:
        return std::make_exception_ptr(
            ScriptGenerationError("任务已停止。", false, ScriptGenerationActionCode::CANCELLED));
    default:
        return std::make_exception_ptr(NetworkInterrupt(NetworkInterrupt::Kind::other, e.what()));
    }
}

http::Request build_request(const std::string& url, const std::string& provider, const std::string& api_key,
                            const Json& payload, bool streaming, double socket_timeout, bool use_system_proxy,
                            const CancelFlag& cancel) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + api_key},
                   {"Content-Type", "application/json"},
                   {"Connection", "close"},
                   {"Accept", streaming ? "text/event-stream" : "application/json"},
                   {"User-Agent", "Pelmora/0.1"}};
    // The row is null for a provider the catalogue does not know; such a request goes out with the
    // common headers only.
    const AiProvider* row = ai_provider(provider);
    if (row && row->family == ApiFamily::messages) {
        req.headers.emplace_back("anthropic-version", "2023-06-01");
    }
    if (row && row->api_key_header) {
        // Sent in addition to the Authorization header, not in its place.
        req.headers.emplace_back("api-key", api_key);
    }
    req.body = json_text::dumps(payload, json_text::Profile::plain);
    req.proxy = use_system_proxy ? http::Proxy::system : http::Proxy::direct;
    req.timeout_seconds = socket_timeout;
    req.require_secure = true;
    // An unset flag is left out, so the list holds only flags that can be read.
    if (cancel) {
        req.stop_flags.push_back(cancel);
    }
    return req;
}

// Family kind 0 selects the chat parser, 1 the Ark parser and any other value the Messages parser.
// The thread pushes progress events while it reads, then one done event with the reply or one
// error event. Everything it needs is captured by value, and the shared channel stays alive even
// if the caller has stopped waiting.
void start_stream_read(const char* thread_name, std::shared_ptr<StreamChannel> channel, http::Request req,
                       int family_kind, std::string route) {
    http::run_detached(thread_name, [channel, req = std::move(req), family_kind, route = std::move(route)]() {
        Emit emit = [channel](StreamEvent::Kind kind, long long n) {
            channel->push(StreamEvent{kind, n, {}, nullptr});
        };
        // The caller gets a copy of a known failure, not the exception in flight: that one is freed by
        // this thread when its handler ends, so the caller alone owns and frees what it receives (the
        // exception in flight, shared, could be freed here after the caller read it).
        std::exception_ptr failure;
        try {
            http::Sink sink;
            Json reply;
            // Generic because the parsers share feed() and finish() but no base class. The sink
            // refers to the parser, which is a local of the branch below and so outlives the
            // request.
            auto run = [&](auto& parser) {
                sink.on_line = [&parser](std::string_view line) { return parser.feed(line); };
                http::Response r = http::perform(req, sink);
                // Tested before finish(), so that an HTTP error is reported with its status and
                // body and not as a stream without an answer.
                if (r.status >= 400) {
                    throw HttpStatusFailure(static_cast<int>(r.status), r.text());
                }
                reply = parser.finish();
            };
            if (family_kind == 0) {
                ChatParser p(emit);
                run(p);
            } else if (family_kind == 1) {
                ArkParser p(emit);
                run(p);
            } else {
                MessagesParser p(emit, route);
                run(p);
            }
            channel->push(StreamEvent{StreamEvent::done, 0, std::move(reply), nullptr});
            return;
        } catch (const http::HttpError& e) {
            failure = translate_http_error(e);
        } catch (const HttpStatusFailure& e) {
            failure = std::make_exception_ptr(e);
        } catch (const NetworkInterrupt& e) {
            failure = std::make_exception_ptr(e);
        } catch (const StreamEventFailure& e) {
            failure = std::make_exception_ptr(e);
        } catch (const ScriptGenerationError& e) {
            failure = std::make_exception_ptr(e);
        } catch (...) {
            // The type is unknown here, so no copy can be made and the exception in flight is
            // passed on itself.
            failure = std::current_exception();
        }
        // Pushed after the handlers have ended, when the original of a copied failure is already
        // gone. Moving the pointer leaves this thread without a share in it.
        channel->push(StreamEvent{StreamEvent::error, 0, {}, std::move(failure)});
    });
}

} // namespace script_generation_detail

} // namespace zorvan
