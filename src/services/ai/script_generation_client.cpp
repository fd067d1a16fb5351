/*
 * Sends a system and a user prompt, with any usable reference images, to the configured AI route
 * and returns the answer as one JSON object. generate wraps generate_unscrubbed, which builds the
 * payload, posts it, reads the text out of the reply and decodes it, asking again when no object
 * comes out. Below that, _post_json repeats failed connections and picks the stream reader of the
 * API family or the plain request. Proxy choice, finish reason, counters and the metrics rows are
 * members changed during a call, so calls on one client must not overlap.
 */
#include "services/ai/script_generation_client.h"

#include "core/base64.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/network_settings_service.h"
#include "services/ai/reply_text.h"
#include "services/ai/script_generation_internal.h"
#include "services/ai/script_generation_stream_readers.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace zorvan {

using namespace script_generation_detail;

namespace {

using Clock = std::chrono::steady_clock;

double monotonic_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double round3(double v) {
    return std::round(v * 1000.0) / 1000.0;
}

using json_text::as_text;
using json_text::member;
using py::truthy;
using text::contains_any;

std::string mime_type_of(const std::filesystem::path& p) {
    std::string ext = text::to_lower(p.extension().string());
    if (ext == ".png") {
        return "image/png";
    }
    if (ext == ".webp") {
        return "image/webp";
    }
    return "image/jpeg";
}

struct ImageData {
    std::string mime;
    std::string base64;
};

// Usable reference images: existing .jpg/.jpeg/.png/.webp files of at most 8 MiB that can be read; at
// most eight. Anything else is left out without a word.
std::vector<ImageData> usable_images(const std::vector<std::filesystem::path>& paths) {
    std::vector<ImageData> out;
    for (const auto& p : paths) {
        if (out.size() >= static_cast<std::size_t>(ScriptGenerationClient::MAX_REFERENCE_IMAGES)) {
            break;
        }
        std::string ext = text::to_lower(p.extension().string());
        if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp") {
            continue;
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec)) {
            continue;
        }
        // The size on disk is tested first to avoid loading a large file, and the bytes are tested
        // again after reading because the file may have grown in between. A failed size query sets
        // ec and drops the file.
        auto size = std::filesystem::file_size(p, ec);
        if (ec || size > ScriptGenerationClient::MAX_REFERENCE_IMAGE_BYTES) {
            continue;
        }
        try {
            std::string bytes = files::read_bytes(p);
            if (bytes.size() > ScriptGenerationClient::MAX_REFERENCE_IMAGE_BYTES) {
                continue;
            }
            out.push_back({mime_type_of(p), base64::encode(bytes)});
        } catch (const std::exception&) {
            continue;
        }
    }
    return out;
}

std::string remove_trailing_commas(const std::string& s) {
    // Commas followed only by white space and a closing bracket. Strings are not tracked, as the model
    // answers this repairs are JSON whose strings rarely hold ",}".
    std::string out;
    // The text can only shrink, so one reservation is enough. For example [1, 2, ] becomes [1, 2
    // ]: the comma after 2 goes, the white space stays. Of two commas in a row just the last is
    // dropped, so [1,,] becomes [1,] and still does not parse.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') {
            std::size_t j = i + 1;
            while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' ||
                                    s[j] == '\f' || s[j] == '\v')) {
                ++j;
            }
            if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// One of three outcomes: a value; a syntax error with its message for the user; or neither, when
// the parser fails for another reason, such as a number that does not fit.
struct ParseOutcome {
    std::optional<Json> value;
    bool syntax_error = false;
    std::string message;
};

// Offset in `original` of `escaped_offset` in its copy with raw control characters escaped inside strings
// (each grew into "\n", "\t", "\r" or "\u00xx").
std::size_t original_offset(const std::string& original, const std::string& escaped,
                            std::size_t escaped_offset) {
    // Walks both texts in step. Where they differ, the original holds a raw control character,
    // worth two characters in the copy for newline, return and tab and six for the rest. Take a
    // quote, a, newline, b: b sits at 4 in the copy, the newline moves j from 2 to 4 and i from 2
    // to 3, and 3 is returned.
    std::size_t i = 0, j = 0;
    while (i < original.size() && j < escaped_offset && j < escaped.size()) {
        if (original[i] == escaped[j]) {
            ++i;
            ++j;
            continue;
        }
        const char c = original[i];
        j += (c == '\n' || c == '\r' || c == '\t') ? 2 : 6;
        ++i;
    }
    return i;
}

std::string syntax_error_message(const std::string& msg, const std::string& text, std::size_t byte) {
    json_text::TextPosition pos = json_text::position_at(text, byte);
    return "JSON语法错误：" + msg + "（第" + std::to_string(pos.line) + "行第" + std::to_string(pos.column) +
           "列）";
}

// Parses with raw control characters allowed inside strings.
ParseOutcome parse_candidate(const std::string& candidate) {
    ParseOutcome out;
    // Answers nested deeper than any real one are refused as a syntax failure before the parser builds
    // them: copying and writing such a value would exhaust the stack.
    if (auto deep = json_text::nesting_exceeded_at(candidate)) {
        out.syntax_error = true;
        out.message = syntax_error_message("嵌套层数超过" + std::to_string(json_text::MAX_NESTING) + "层",
                                           candidate, *deep);
        return out;
    }
    // Most answers hold no raw control character inside a string: parse them as they are, and escape
    // only when a strict parse fails on a text that has such characters at all.
    bool has_controls = std::any_of(candidate.begin(), candidate.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (has_controls) {
        try {
            out.value = Json::parse(candidate);
            return out;
        } catch (const Json::exception&) {
            // Not strict JSON as it stands: parsed below with its control characters escaped.
        }
    }
    const std::string escaped_storage =
        has_controls ? json_text::escape_raw_controls_in_strings(candidate) : std::string();
    const std::string& escaped = has_controls ? escaped_storage : candidate;
    try {
        out.value = Json::parse(escaped);
    } catch (const Json::parse_error& e) {
        out.syntax_error = true;
        // The position is where the token the parser could not take starts, in the text as received.
        std::size_t at = json_text::syntax_error_start(escaped, e.byte);
        if (has_controls) {
            at = original_offset(candidate, escaped, at);
        }
        std::string what = e.what();
        auto colon = what.find(": ", what.find("parse error"));
        std::string msg = colon == std::string::npos ? what : what.substr(colon + 2);
        out.message = syntax_error_message(msg, candidate, at);
    } catch (const Json::exception&) {
        // A number beyond the double range ("1e999"): no syntax fault to point at, so the candidate just
        // fails and the recovery's closing text names the failure.
    }
    return out;
}

} // namespace

Json ClientRequestMetrics::to_json() const {
    Json j;
    j["request_no"] = request_no;
    j["started_at"] = started_at;
    j["first_output_seconds"] = first_output_seconds ? Json(*first_output_seconds) : Json(nullptr);
    j["output_complete_seconds"] = output_complete_seconds ? Json(*output_complete_seconds) : Json(nullptr);
    j["output_chars"] = output_chars;
    j["succeeded"] = succeeded;
    if (structure_error) {
        j["structure_error"] = *structure_error;
    }
    return j;
}

// Options that are too small are raised to a workable minimum instead of refused: one network
// attempt, one structure attempt, 256 completion tokens and, if a time-out is given, 1 second.
// _post_json relies on the attempt minimum, since it throws the last stored error after its loop.
ScriptGenerationClient::ScriptGenerationClient(std::string provider_, std::string api_key, std::string model_,
                                               Json schema_, ScriptGenerationOptions options,
                                               ScriptGenerationTimings timings)
    : provider(std::move(provider_)), model(std::move(model_)), schema(std::move(schema_)),
      network_attempts(std::max(1, options.network_attempts)),
      force_network_retries(options.force_network_retries),
      structure_attempts(std::max(1, options.structure_attempts)),
      max_completion_tokens(std::max(256, options.max_completion_tokens)),
      request_timeout(options.request_timeout ? std::optional<int>(std::max(1, *options.request_timeout))
                                              : std::nullopt),
      stream_response(options.stream_response), auto_fallback(options.auto_fallback),
      cancel_event(options.cancel_event), api_key_(std::move(api_key)),
      status_callback_(std::move(options.status_callback)), timings_(std::move(timings)) {
    if (!timings_.sleep) {
        timings_.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    }
    // May block for the length of the proxy probe. The answer holds for the client's later
    // requests until _post_json turns the proxy off after a network failure.
    use_system_proxy_ = NetworkSettingsService().should_use_system_proxy();
    last_provider_ = provider;
    last_model_ = model;
}

std::string ScriptGenerationClient::_route_name(const std::string& provider) {
    const AiProvider* row = ai_provider(provider);
    return row && row->name ? std::string(row->name) : provider;
}

std::string ScriptGenerationClient::_endpoint_path(const std::string& provider) {
    const AiProvider* row = ai_provider(provider);
    return row && row->endpoint_path ? std::string(row->endpoint_path) : std::string();
}

ApiFamily ScriptGenerationClient::family() const {
    const AiProvider* row = ai_provider(provider);
    return row ? row->family : ApiFamily::chat;
}

void ScriptGenerationClient::notify(const std::string& text) const {
    if (status_callback_) {
        status_callback_(scrub(text));
    }
}

// Runs before each attempt and at each poll of a stream. Cancellation is a ScriptGenerationError
// with its own code, which _post_json passes on without another attempt, so a stop is not mistaken
// for a network failure.
void ScriptGenerationClient::check_cancel() const {
    if (is_set(cancel_event)) {
        throw ScriptGenerationError("任务已停止。", false, ScriptGenerationActionCode::CANCELLED);
    }
}

std::string ScriptGenerationClient::scrub(std::string text) const {
    if (!api_key_.empty() && text.find(api_key_) != std::string::npos) {
        text = text::replace_all(text, api_key_, "***");
    }
    return text;
}

// A configured time-out wins; otherwise the first matching rule decides, so the order matters. The
// model name is tested before the Doubao provider: a Doubao model with "flash" in its name gets 45
// seconds, one without a matching name gets 90. The result is in seconds, before any scaling.
int ScriptGenerationClient::_request_timeout() const {
    if (request_timeout) {
        return *request_timeout;
    }
    if (provider == provider::APIKL || provider == provider::APIKL_GROK) {
        return APIKL_STREAM_WAIT_SECONDS;
    }
    if (provider == provider::DOGBEE_GPT || provider == provider::DOGBEE_CLAUDE) {
        return 180;
    }
    std::string m = text::to_lower(model);
    if (m.find("sol") != std::string::npos) {
        return 90;
    }
    if (m.find("luna") != std::string::npos || m.find("flash") != std::string::npos) {
        return 45;
    }
    if (provider == provider::DEEPSEEK && m.find("reasoner") != std::string::npos) {
        return 90;
    }
    if (provider == provider::DOUBAO) {
        return 90;
    }
    if (provider == provider::MIMO) {
        return 120;
    }
    return 60;
}

// Waiting time for the first answer text of a stream, which may be longer than the gap allowed
// later. With no configured time-out, deepseek-v4-pro gets 60 seconds from _request_timeout; it
// may then stay silent for 90 before the answer starts and for 60 afterwards, apart from the grace
// seconds.
int ScriptGenerationClient::_stream_initial_timeout(int timeout) const {
    if (provider == provider::APIKL || provider == provider::APIKL_GROK) {
        return std::max(timeout, APIKL_STREAM_WAIT_SECONDS);
    }
    if (provider == provider::DEEPSEEK && model == "deepseek-v4-pro") {
        return std::max(timeout, 90);
    }
    return timeout;
}

// Maps a status and body to one message and action code. Except for Doubao, the balance texts are
// tested before the status, so a 403 whose body holds insufficient_quota asks for payment and not
// for a new key. In the general case at the end, 4xx is marked fatal and 5xx is not.
ScriptGenerationError ScriptGenerationClient::_friendly_http_error(int status,
                                                                   const std::string& body) const {
    std::string lower = text::to_lower(body);
    std::string route = _route_name(provider);
    if (provider != provider::DOUBAO &&
        contains_any(lower, {"arrearage", "overdue payment", "balance exhausted", "insufficient_quota",
                             "credit_balance_exhausted"})) {
        return ScriptGenerationError(
            route +
                "账号余额不足或处于欠费状态。当前为固定线路，系统不会自动切换；已经完成的项目内容不会丢失。",
            true, ScriptGenerationActionCode::BILLING_REQUIRED);
    }
    if (status == 401 || status == 403 ||
        contains_any(lower, {"invalid_api_key", "invalid api-key", "unauthorized"})) {
        return ScriptGenerationError(route + "密钥无效或没有调用权限。请检查账号和密钥配置后重试。", true,
                                     ScriptGenerationActionCode::CREDENTIAL_REQUIRED);
    }
    if (status == 429) {
        return ScriptGenerationError("AI智能引擎当前请求较多，系统自动重试后仍未成功。请稍等1分钟再试。",
                                     false, ScriptGenerationActionCode::RATE_LIMITED);
    }
    return ScriptGenerationError("AI智能引擎暂时无法处理本次请求（错误" + std::to_string(status) +
                                     "）。请稍后再试；若持续出现，请联系软件客服。",
                                 status >= 400 && status < 500, ScriptGenerationActionCode::SERVICE_REJECTED);
}

// Builds the user's error for an error event inside a stream, which arrives after the HTTP status
// has already been accepted. Code and text are gathered from whichever fields the service filled;
// a usable status goes through _friendly_http_error, otherwise the wording decides.
ScriptGenerationError ScriptGenerationClient::_stream_event_error(const Json& error) const {
    std::string message, code;
    Json status_value;
    if (error.is_object()) {
        for (const char* k : {"message", "detail", "error"}) {
            if (truthy(member(error, k))) {
                message = as_text(member(error, k));
                break;
            }
        }
        const Json& c = truthy(member(error, "code")) ? member(error, "code") : member(error, "type");
        code = truthy(c) ? as_text(c) : "";
        status_value =
            truthy(member(error, "status")) ? member(error, "status") : member(error, "status_code");
    } else {
        message = as_text(error);
    }
    // {"code": "rate_limit", "message": "slow down"} gives "rate_limit slow down", which the tests
    // below recognise by the code. The text is scrubbed before it goes into a message.
    std::string combined =
        text::trim(text::trim(code) + (code.empty() || message.empty() ? "" : " ") + message);
    combined = scrub(combined);

    // Integers, floats and numeric strings all count: 429, 429.0 and " 429 " give 429, while
    // "429x" is refused because stoll stops after three of its four characters. Zero is treated as
    // no status.
    std::optional<long long> status;
    if (status_value.is_number_integer()) {
        status = status_value.get<long long>();
    } else if (status_value.is_number_float()) {
        status = static_cast<long long>(status_value.get<double>());
    } else if (status_value.is_string()) {
        std::string s = text::trim(status_value.get<std::string>());
        try {
            std::size_t used = 0;
            long long v = std::stoll(s, &used, 10);
            if (used == s.size()) {
                status = v;
            }
        } catch (const std::exception&) {
            // A status that is no number is no status: the event is read by its text below.
        }
    }
    if (status && *status != 0) {
        return _friendly_http_error(static_cast<int>(*status), combined);
    }
    std::string lower = text::to_lower(combined);
    std::string detail = combined.empty() ? "" : "上游详细：" + combined;
    if (contains_any(lower, {"forbidden", "access denied", "access_forbidden"})) {
        return ScriptGenerationError(
            "当前中转站的上游线路拒绝了本次访问。请稍后重试，或更换已通过模型测试的线路。" + detail, false,
            ScriptGenerationActionCode::UPSTREAM_FORBIDDEN);
    }
    if (contains_any(lower, {"rate limit", "too many requests", "rate_limit"})) {
        return ScriptGenerationError("当前线路请求过多，请稍后重试。" + detail, false,
                                     ScriptGenerationActionCode::RATE_LIMITED);
    }
    if (contains_any(lower, {"model not found", "unknown model", "model_not_found"})) {
        return ScriptGenerationError("当前 API Key 分组不支持所选模型，请在 API 设置中重新获取并测试模型。" +
                                         detail,
                                     true, ScriptGenerationActionCode::MODEL_UNAVAILABLE);
    }
    return ScriptGenerationError("中转站在流式返回中报告了错误。" +
                                     (combined.empty() ? std::string("请查看中转站账号状态。") : detail),
                                 false, ScriptGenerationActionCode::STREAM_SERVICE_ERROR);
}

std::string ScriptGenerationClient::_content_to_text(const Json& value) {
    return reply_text::content_to_text(value);
}

std::string ScriptGenerationClient::_stream_reasoning_text(const Json& delta) {
    return reply_text::stream_reasoning_text(delta);
}

std::string ScriptGenerationClient::_responses_output_text(const Json& event) {
    return reply_text::responses_output_text(event);
}

// Finds the answer text at the place the API family uses. In the messages and chat shapes an empty
// text is an error here, so the caller does not go on to decode nothing.
std::string ScriptGenerationClient::_extract_text(const Json& reply) const {
    ApiFamily f = family();
    if (f == ApiFamily::messages) {
        std::string t = _content_to_text(member(reply, "content"));
        if (t.empty()) {
            throw ScriptGenerationError(_route_name(provider) + " 响应中没有剧本文本。");
        }
        return t;
    }
    if (f == ApiFamily::ark) {
        const Json& output = member(reply, "output");
        if (output.is_array()) {
            for (const auto& item : output) {
                if (!item.is_object() || member(item, "type") != "message") {
                    continue;
                }
                const Json& content = member(item, "content");
                if (!content.is_array()) {
                    continue;
                }
                for (const auto& part : content) {
                    // Parts are taken in order and the first output_text or refusal settles the
                    // outcome. A refusal becomes an error that carries the model's own words when
                    // there are any; parts of another type are passed over.
                    const Json& type = member(part, "type");
                    if (type == "output_text") {
                        return _content_to_text(member(part, "text"));
                    }
                    if (type == "refusal") {
                        std::string r = _content_to_text(member(part, "refusal"));
                        throw ScriptGenerationError(r.empty() ? "AI智能引擎拒绝了本次生成。" : r);
                    }
                }
            }
        }
        throw ScriptGenerationError("AI智能引擎响应中没有剧本文本。");
    }
    std::string t;
    const Json& choices = member(reply, "choices");
    if (choices.is_array() && !choices.empty() && choices[0].is_object()) {
        const Json& choice = choices[0];
        // Tried in turn until one holds text: message.content, the choice's own text, and
        // output_text at the top of the reply.
        t = _content_to_text(member(member(choice, "message"), "content"));
        if (t.empty()) {
            t = _content_to_text(member(choice, "text"));
        }
        if (t.empty()) {
            t = _content_to_text(member(reply, "output_text"));
        }
    }
    if (t.empty()) {
        throw ScriptGenerationError("AI智能引擎响应中没有剧本文本。");
    }
    return t;
}

// Shapes one request for the API family. Images are read from disk on each call, so a structure
// retry reads them again. The token limit goes under a name that depends on the route, and the ark
// branch sends none.
Json ScriptGenerationClient::_build_payload(
    const std::string& system_prompt, const std::string& user_prompt,
    const std::vector<std::filesystem::path>& reference_images) const {
    if (_endpoint_path(provider).empty()) {
        throw ValueError("不支持的智能引擎服务平台。");
    }
    std::vector<ImageData> images = usable_images(reference_images);
    Json payload = Json::object();
    payload["model"] = model;
    ApiFamily f = family();
    if (f == ApiFamily::chat) {
        Json user_content;
        if (images.empty()) {
            user_content = user_prompt;
        } else {
            user_content = Json::array();
            user_content.push_back({{"type", "text"}, {"text", user_prompt}});
            for (const auto& img : images) {
                user_content.push_back(
                    {{"type", "image_url"},
                     {"image_url", {{"url", "data:" + img.mime + ";base64," + img.base64}}}});
            }
        }
        payload["messages"] = Json::array({Json{{"role", "system"}, {"content", system_prompt}},
                                           Json{{"role", "user"}, {"content", user_content}}});
        payload["response_format"] = {{"type", "json_object"}};
        if (provider == provider::DEEPSEEK || provider == provider::DOGBEE_GPT) {
            payload["max_tokens"] = max_completion_tokens;
        } else {
            payload["max_completion_tokens"] = max_completion_tokens;
        }
        if (provider == provider::BAILIAN && model != "qwen-long") {
            payload["enable_thinking"] = false;
        }
    } else if (f == ApiFamily::messages) {
        payload["system"] = system_prompt;
        Json content = Json::array();
        for (const auto& img : images) {
            content.push_back(
                {{"type", "image"},
                 {"source", {{"type", "base64"}, {"media_type", img.mime}, {"data", img.base64}}}});
        }
        content.push_back({{"type", "text"}, {"text", user_prompt}});
        payload["messages"] = Json::array({Json{{"role", "user"}, {"content", content}}});
        payload["max_tokens"] = max_completion_tokens;
    } else {
        Json parts = Json::array();
        // System and user prompt share a single text part here, under headings that keep the
        // instructions apart from the material to process.
        parts.push_back({{"type", "input_text"},
                         {"text", "【任务要求】\n" + system_prompt + "\n\n【待处理内容】\n" + user_prompt}});
        for (const auto& img : images) {
            parts.push_back(
                {{"type", "input_image"}, {"image_url", "data:" + img.mime + ";base64," + img.base64}});
        }
        payload["input"] = Json::array({Json{{"role", "user"}, {"content", parts}}});
    }
    if (stream_response) {
        payload["stream"] = true;
    }
    return payload;
}

ScriptGenerationClient::DecodeResult ScriptGenerationClient::_decode_json_object(const Json& value) {
    if (!value.is_string()) {
        return {std::nullopt, "结果不是文本"};
    }
    return _decode_json_object(value.get<std::string>());
}

// Collects the outermost {...} spans that parse as objects. Braces inside strings do not count, so
// {"a": "}"} is one span, and a backslash hides the next character, so an escaped quote does not
// end the string. Nested objects stay part of their outermost span. A span that is not closed, or
// that does not parse, yields nothing.
std::vector<Json> ScriptGenerationClient::_balanced_json_objects(const std::string& text) {
    std::vector<Json> out;
    bool in_string = false, escaped = false;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            if (depth == 0) {
                start = i;
            }
            ++depth;
        } else if (c == '}') {
            if (depth > 0) {
                --depth;
                if (depth == 0) {
                    ParseOutcome p = parse_candidate(text.substr(start, i - start + 1));
                    if (p.value && p.value->is_object()) {
                        out.push_back(std::move(*p.value));
                    }
                }
            }
        }
    }
    return out;
}

// Strips byte order marks and a code fence, then tries ever looser readings: the whole text, the
// whole text without trailing commas, and finally the object inside surrounding prose, so that
// Sure: {"a": 1} done still gives {"a": 1}. When all of them fail, the tests at the end pick the
// most telling reason, which comes back in place of an object.
ScriptGenerationClient::DecodeResult ScriptGenerationClient::_decode_json_object(const std::string& raw) {
    std::string s = fast_trim(raw);
    while (text::starts_with(s, "\xEF\xBB\xBF")) {
        s.erase(0, 3);
    }
    if (text::starts_with(s, "```")) {
        s.erase(0, 3);
        if (s.size() >= 4 && text::to_lower(s.substr(0, 4)) == "json") {
            s.erase(0, 4);
        }
        s = fast_trim(s);
        if (text::ends_with(s, "```")) {
            s.erase(s.size() - 3);
            s = fast_trim(s);
        }
    }
    // The whole text first: when it is one object, the scan below could find no other.
    ParseOutcome whole = parse_candidate(s);
    if (whole.value && whole.value->is_object()) {
        return {std::move(*whole.value), ""};
    }
    std::vector<std::string> candidates = {s};
    std::vector<Json> objects = _balanced_json_objects(s);
    // With two objects there is no telling which one is the answer, so none is chosen. [{"a": 1},
    // {"a": 2}] ends here, while [{"a": 1}] yields its single object below.
    if (objects.size() >= 2) {
        return {std::nullopt, "响应中包含多个完整JSON对象，无法确定应采用哪一个"};
    }
    std::size_t first_open = s.find('{');
    std::size_t last_close = s.rfind('}');
    // The empty entry only holds a place: at index 1 the loop returns the scanned object and does
    // not parse this string.
    if (objects.size() == 1) {
        // The scan already parsed it; it is tried after the whole text, as a candidate.
        candidates.push_back(std::string());
    } else if (first_open != std::string::npos && last_close != std::string::npos &&
               first_open < last_close) {
        candidates.push_back(s.substr(first_open, last_close - first_open + 1));
    }
    ParseOutcome last;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i == 1 && objects.size() == 1) {
            return {std::move(objects.front()), ""};
        }
        // Pass 0 parses the candidate as it is, pass 1 without trailing commas. For the whole text
        // pass 0 is already done, so its outcome is moved in and just the repair runs. {"a": 1,}
        // fails in pass 0 and comes out as {"a": 1} in pass 1.
        for (int repair = 0; repair < 2; ++repair) {
            if (i == 0 && repair == 0) {
                last = std::move(whole);
                continue;
            }
            last = parse_candidate(repair == 0 ? candidates[i] : remove_trailing_commas(candidates[i]));
            if (last.value && last.value->is_object()) {
                return {std::move(*last.value), ""};
            }
        }
    }
    // A missing closing brace is named before any syntax position, since a cut-off answer fails as
    // a syntax error too and a position would tell the user less. For the same reason an answer
    // without an opening brace is tested before the parser's message is used.
    if (first_open != std::string::npos && s.find('}', first_open) == std::string::npos) {
        return {std::nullopt, "JSON对象没有闭合，通常是输出被截断或模型漏写了结尾大括号"};
    }
    if (first_open == std::string::npos) {
        return {std::nullopt, "响应中没有找到JSON对象起始大括号"};
    }
    if (last.syntax_error) {
        return {std::nullopt, last.message};
    }
    return {std::nullopt, "结果不是完整JSON对象"};
}

// Stores why the model stopped, in one vocabulary: max_tokens and max_output_tokens become length,
// the word generate_unscrubbed tests for. The field is overwritten even when no reason is found,
// so one from an earlier request cannot linger; for the ark family it is left empty.
void ScriptGenerationClient::_capture_response_metadata(const Json& reply) {
    ApiFamily f = family();
    std::optional<std::string> reason;
    if (f == ApiFamily::chat) {
        const Json& choices = member(reply, "choices");
        if (choices.is_array() && !choices.empty()) {
            const Json& r = member(choices[0], "finish_reason");
            if (!r.is_null()) {
                reason = as_text(r);
            }
        }
    } else if (f == ApiFamily::messages) {
        const Json& r = member(reply, "stop_reason");
        if (!r.is_null()) {
            reason = as_text(r);
        }
    }
    if (reason && (*reason == "max_tokens" || *reason == "max_output_tokens")) {
        reason = "length";
    }
    last_finish_reason_ = reason;
}

// Host and path are joined and tested before a request is built, so the key is not put into one
// bound for an insecure address. Both failures are fatal, as a repeat would meet the same setting.
std::string ScriptGenerationClient::endpoint_url() const {
    std::string host = service_host(provider);
    if (host.empty()) {
        throw ScriptGenerationError(missing_host_message(provider, _route_name(provider)), true);
    }
    std::string url = host + _endpoint_path(provider);
    if (!http::is_secure_url(url)) {
        throw ScriptGenerationError(_route_name(provider) + "的服务地址必须使用 HTTPS，已拒绝发送密钥。",
                                    true);
    }
    return url;
}

Json ScriptGenerationClient::generate(const std::string& system_prompt, const std::string& user_prompt,
                                      const std::vector<std::filesystem::path>& reference_images) {
    // Every failure leaves the client here, whatever family or path raised it: a service that echoes
    // the key in its error text must not carry it into the rows, logs and status lines of the callers.
    try {
        return generate_unscrubbed(system_prompt, user_prompt, reference_images);
    } catch (const ScriptGenerationError& e) {
        throw ScriptGenerationError(scrub(e.what()), e.fatal, e.action_code);
    }
}

// Runs up to structure_attempts rounds of build, post, extract and decode. Only an answer that
// does not decode leads to another round, with an extra line added to the system prompt; errors
// from _post_json and _extract_text leave at once.
Json ScriptGenerationClient::generate_unscrubbed(const std::string& system_prompt,
                                                 const std::string& user_prompt,
                                                 const std::vector<std::filesystem::path>& reference_images) {
    check_cancel();
    // One switch from a stream to a plain request is allowed per call, across all structure and
    // network attempts.
    empty_stream_retry_used_ = false;
    for (int attempt = 1; attempt <= structure_attempts; ++attempt) {
        check_cancel();
        std::string system = attempt > 1 ? system_prompt + STRUCTURE_RETRY_LINE : system_prompt;
        Json payload = _build_payload(system, user_prompt, reference_images);

        ++request_count_;
        ClientRequestMetrics m;
        m.request_no = request_count_;
        m.started_at = monotonic_seconds();
        // The row must exist before _post_json runs, because the stream loop writes
        // first_output_seconds into request_metrics_.back(). Network retries inside one post share
        // this row.
        request_metrics_.push_back(m);
        auto finish_clock = [this] {
            ClientRequestMetrics& cur = request_metrics_.back();
            cur.output_complete_seconds = round3(monotonic_seconds() - cur.started_at);
        };
        Json reply;
        try {
            reply = _post_json(std::move(payload));
        } catch (...) {
            finish_clock();
            throw;
        }
        finish_clock();
        ClientRequestMetrics& cur = request_metrics_.back();
        // A plain reply arrives in one piece, so its first output counts as the moment it was
        // complete.
        if (!cur.first_output_seconds) {
            cur.first_output_seconds = cur.output_complete_seconds;
        }
        _capture_response_metadata(reply);
        last_provider_ = provider;
        last_model_ = model;
        std::string answer = _extract_text(reply);
        last_response_chars_ = static_cast<int>(text::length(answer));
        cur.output_chars = last_response_chars_;

        DecodeResult decoded = _decode_json_object(answer);
        if (decoded.object) {
            cur.succeeded = true;
            return std::move(*decoded.object);
        }
        cur.structure_error = scrub(decoded.failure);
        // The same request under the same token limit would probably be cut again, so truncation
        // ends the call instead of starting another round.
        if (last_finish_reason_ == "length") {
            throw ScriptGenerationError(
                "AI智能引擎输出已达到本次长度上限，结果被截断。系统已保留已完成分段；请缩小单次范围后重试。",
                false, ScriptGenerationActionCode::OUTPUT_LIMIT_REACHED);
        }
    }
    std::string detail;
    if (const auto* last = last_request_metrics(); last && last->structure_error) {
        detail = text::left(text::trim(*last->structure_error), 240);
    }
    if (detail.empty()) {
        detail = "未知JSON错误";
    }
    throw ScriptGenerationError("AI智能引擎返回了" + text::group_thousands(last_response_chars_) +
                                    "字，但无法解析为完整JSON。结构原因：" + detail +
                                    "。本次没有覆盖已完成档案，可直接重试。",
                                false, ScriptGenerationActionCode::INVALID_JSON_RESPONSE);
}

// Delivers one payload in up to network_attempts tries. Typed failures from the request methods
// are sorted here: an error event in the stream and a refusing status end the call, while 408,
// 409, 429, 5xx and network interruptions are stored in last_error and tried again.
Json ScriptGenerationClient::_post_json(Json payload) {
    if (_endpoint_path(provider).empty()) {
        throw ValueError("不支持的智能引擎服务平台。");
    }
    endpoint_url(); // a missing or insecure host fails before anything is sent
    int attempts = network_attempts;
    // On a direct connection these two routes get one attempt unless retries are forced. With the
    // system proxy in use the retries stay, so that a dead proxy can be dropped and the request
    // repeated directly.
    if ((provider == provider::APIKL || provider == provider::APIKL_GROK) && !use_system_proxy_ &&
        !force_network_retries) {
        attempts = 1;
    }
    const std::string route = _route_name(provider);
    std::optional<ScriptGenerationError> last_error;
    for (int i = 0; i < attempts; ++i) {
        check_cancel();
        int timeout = _request_timeout();
        notify("正在连接" + route + "（" + model + "）……");
        try {
            if (!stream_response) {
                return _request_json(payload, timeout);
            }
            try {
                switch (family()) {
                case ApiFamily::chat:
                    return _request_stream_json(payload, timeout);
                case ApiFamily::ark:
                    return _request_doubao_stream_json(payload, timeout);
                case ApiFamily::messages:
                    return _request_anthropic_stream_json(payload, timeout);
                }
            } catch (const ScriptGenerationError& e) {
                // An empty stream is answered with one full, non-streamed request. It runs inside
                // the outer try, so its own HTTP and network failures follow the normal retry
                // rules. The flag is set first, so a second empty stream is passed on as an error;
                // other errors, cancellation among them, go straight up.
                if (e.action_code != ScriptGenerationActionCode::EMPTY_STREAM_CONTENT ||
                    empty_stream_retry_used_) {
                    throw;
                }
                empty_stream_retry_used_ = true;
                notify("线路的流式返回未包含正文，正在自动切换完整响应重试一次……");
                // Changing a copy leaves payload streaming for a later attempt.
                Json plain = payload;
                plain["stream"] = false;
                return _request_json(plain, timeout);
            }
        } catch (const StreamEventFailure& e) {
            throw _stream_event_error(e.error);
        } catch (const HttpStatusFailure& e) {
            ScriptGenerationError mapped = _friendly_http_error(e.status, e.body);
            bool retryable = e.status == 408 || e.status == 409 || e.status == 429 || e.status >= 500;
            if (!retryable) {
                throw mapped;
            }
            last_error = mapped;
        } catch (const NetworkInterrupt& e) {
            std::string detail;
            if (e.kind == NetworkInterrupt::Kind::timeout) {
                detail = e.detail.empty() ? "等待模型输出超时" : e.detail;
            } else if (e.kind == NetworkInterrupt::Kind::not_json) {
                detail = "流式结果无法解析为JSON";
            } else {
                detail = e.detail.empty() ? "网络错误" : e.detail;
            }
            last_error = ScriptGenerationError("AI智能引擎连接中断或等待超时，系统已自动重试。请检查网络后重"
                                               "新点击生成；已经完成的内容不会丢失。详细：" +
                                               scrub(detail));
            // The proxy is suspected first: the next attempt goes direct, and so do this client's
            // later requests, since nothing here turns the proxy on again.
            if (use_system_proxy_) {
                use_system_proxy_ = false;
                notify("检测到系统代理已经失效，正在切换大陆直连……");
            }
        }
        // No wait follows the last attempt. The pause doubles each time: 1, 2, then 4 seconds
        // before scaling.
        if (i + 1 < attempts) {
            notify("线路响应超时，正在快速重试……");
            timings_.sleep(scaled(std::pow(2.0, i)));
        }
    }
    // Holds a value here: there is at least one attempt, and reaching this line means each of them
    // stored an error.
    throw *last_error;
}

Json ScriptGenerationClient::_request_stream_json(const Json& payload, int timeout) {
    return run_stream_reader(payload, timeout, "ai-stream-request", 0);
}

Json ScriptGenerationClient::_request_doubao_stream_json(const Json& payload, int timeout) {
    return run_stream_reader(payload, timeout, "doubao-ark-stream-request", 1);
}

Json ScriptGenerationClient::_request_anthropic_stream_json(const Json& payload, int timeout) {
    return run_stream_reader(payload, timeout, "dogbee-anthropic-stream-request", 2);
}

// Has a second thread read the stream and consumes its events here, so that cancellation, silence
// and status lines are handled on the caller's thread while the network blocks. Both sides share
// ownership of the channel, because the reader may still hold it after this call has returned.
Json ScriptGenerationClient::run_stream_reader(const Json& payload, int timeout, const char* thread_name,
                                               int family_kind) {
    const std::string route = _route_name(provider);
    const int first_wait = _stream_initial_timeout(timeout);
    auto channel = std::make_shared<StreamChannel>();
    http::Request req = build_request(endpoint_url(), provider, api_key_, payload, true, scaled(first_wait),
                                      use_system_proxy_, cancel_event);
    // Ties the transfer to the abandoned flag. Leave sets that flag on return and on exception
    // alike, so a reader nobody listens to any more is told to stop.
    req.stop_flags.push_back(channel->abandoned);

    start_stream_read(thread_name, channel, std::move(req), family_kind, route);
    struct Leave {
        StreamChannel* c;
        ~Leave() { c->abandoned->store(true); }
    } leave{channel.get()};

    long long chars = 0;
    long long next_mark = 0;
    bool answer_started = false;
    bool thinking_noticed = false;
    auto last_event = Clock::now();
    for (;;) {
        check_cancel();
        std::optional<StreamEvent> ev;
        {
            std::unique_lock<std::mutex> g(channel->lock);
            // Wakes early for an event, else after poll_interval, so check_cancel runs regularly
            // even on a silent line. One event is taken per round, and the lock is released before
            // it is handled, so a slow status callback does not hold up the reader.
            channel->cv.wait_for(g, timings_.poll_interval, [&] { return !channel->events.empty(); });
            if (!channel->events.empty()) {
                ev = std::move(channel->events.front());
                channel->events.pop_front();
            }
        }
        if (!ev) {
            // Before the first answer text the longer first wait applies, between reasoning events
            // too, since only a chunk sets answer_started. With 90 allowed, the interrupt comes
            // after 90 plus the grace seconds without an event, while the message names just the
            // 90.
            int allowed = answer_started ? timeout : first_wait;
            double silent = std::chrono::duration<double>(Clock::now() - last_event).count();
            if (silent >= scaled(allowed + timings_.silence_grace_seconds)) {
                throw NetworkInterrupt(NetworkInterrupt::Kind::timeout,
                                       route + "连续" + std::to_string(allowed) + "秒没有返回新内容");
            }
            continue;
        }
        last_event = Clock::now();
        switch (ev->kind) {
        case StreamEvent::chunk: {
            chars += ev->count;
            if (!answer_started) {
                ClientRequestMetrics& m = request_metrics_.back();
                if (!m.first_output_seconds) {
                    double secs =
                        std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - m.started_at;
                    m.first_output_seconds = std::round(secs * 1000.0) / 1000.0;
                }
                notify(route + "已开始流式输出……");
                answer_started = true;
            }
            // The mark starts at 0, so the first chunk is reported at once; if it brings 30
            // characters, the next notice comes at 430 or more.
            if (chars >= next_mark) {
                notify(route + "正在流式输出，已接收" + text::group_thousands(chars) + "字……");
                next_mark = chars + 400;
            }
            break;
        }
        case StreamEvent::reasoning:
            if (family_kind == 0 && !thinking_noticed) {
                thinking_noticed = true;
                notify(route + "正在思考，正在等待结构化正文……");
            }
            break;
        case StreamEvent::done:
            notify(route + "输出完成，共接收" + text::group_thousands(chars) + "字，正在校验……");
            return std::move(ev->reply);
        case StreamEvent::error:
            // Rethrown on this thread so that the catch clauses of _post_json can sort failures
            // raised by the reader.
            std::rethrow_exception(ev->failure);
        }
    }
}

// Sends a request and waits for the whole reply. Without a cancel event a blocking call is enough;
// with one the wait is polled, which lets a stop end it and gives the chance to show progress.
Json ScriptGenerationClient::_request_json(const Json& payload, int timeout) {
    const std::string route = _route_name(provider);
    http::Request req = build_request(endpoint_url(), provider, api_key_, payload, false, scaled(timeout),
                                      use_system_proxy_, cancel_event);
    http::Response resp;
    try {
        if (!cancel_event) {
            resp = http::perform(req);
        } else {
            http::Wait wait;
            wait.cancel = cancel_event;
            wait.poll_interval = timings_.poll_interval;
            // The outer limit is two seconds longer than the request's own, which gives the
            // request the chance to end with its own error first.
            wait.max_wait = std::chrono::milliseconds(static_cast<long long>(scaled(timeout + 2.0) * 1000.0));
            wait.thread_name = "ai-network-request";
            long long notices = 0;
            const double every = scaled(timings_.progress_notice_seconds);
            wait.on_tick = [&](std::chrono::milliseconds waited) {
                double s = waited.count() / 1000.0;
                // Whole intervals are counted, so a late tick does not bring a burst of notices:
                // with 10 seconds per notice and a tick at 25, the count becomes 2 and the next
                // notice is due at 30. An interval of zero turns notices off.
                if (every > 0 && s >= every * static_cast<double>(notices + 1)) {
                    notices = static_cast<long long>(s / every);
                    long long shown = static_cast<long long>(s / timings_.scale);
                    notify(route + "正在处理（已等待" + std::to_string(shown) + "秒，最长" +
                           std::to_string(timeout) + "秒）……");
                }
            };
            auto started = Clock::now();
            try {
                resp = http::fetch(req, wait);
            } catch (const http::HttpError& e) {
                // Both the request and the surrounding wait can end in a time-out, and the elapsed
                // time tells them apart. If the outer limit ran out, the interrupt names the route
                // and its time-out; other errors go to the outer catch for translation.
                bool own_limit =
                    e.kind() == http::ErrorKind::timeout && Clock::now() - started >= *wait.max_wait;
                if (own_limit) {
                    throw NetworkInterrupt(NetworkInterrupt::Kind::timeout,
                                           route + "超过" + std::to_string(timeout) + "秒仍未返回");
                }
                throw;
            }
        }
    } catch (const http::HttpError& e) {
        std::rethrow_exception(translate_http_error(e));
    }
    // Thrown as a type of its own, which lets _post_json choose between another attempt and a
    // message for the user.
    if (resp.status >= 400) {
        throw HttpStatusFailure(static_cast<int>(resp.status), resp.text());
    }
    return parse_event_json(resp.text());
}

} // namespace zorvan
