#pragma once

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/json.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/ai/script_generation_error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// One record per structure attempt; callers copy it into their logs.
struct ClientRequestMetrics {
    int request_no = 0;
    double started_at = 0.0; // monotonic clock, seconds
    std::optional<double> first_output_seconds;
    std::optional<double> output_complete_seconds;
    int output_chars = 0;
    bool succeeded = false;
    std::optional<std::string> structure_error;

    Json to_json() const;
};

struct ScriptGenerationOptions {
    std::function<void(const std::string&)> status_callback;
    CancelFlag cancel_event;
    bool auto_fallback = false;
    int network_attempts = 2;
    bool force_network_retries = false;
    int structure_attempts = 2;
    int max_completion_tokens = 6000;
    std::optional<int> request_timeout; // whole seconds
    bool stream_response = false;
};

// The client's clock: production uses the defaults; tests shrink every wait by `scale` (time-outs,
// the silence grace, notices and back-off pauses alike) so that no test waits for real time-outs. The
// texts keep the unscaled seconds.
struct ScriptGenerationTimings {
    double scale = 1.0;
    std::chrono::milliseconds poll_interval{200};
    double silence_grace_seconds = 2.0;
    double progress_notice_seconds = 5.0;
    // The back-off pause (already scaled); the pause does not look at the cancel flag.
    std::function<void(double seconds)> sleep;
};

// The one client of the text models. One instance serves one thread at a time.
class ScriptGenerationClient {
public:
    static constexpr int APIKL_STREAM_WAIT_SECONDS = 180;
    static constexpr std::uintmax_t MAX_REFERENCE_IMAGE_BYTES = 8388608;
    static constexpr int MAX_REFERENCE_IMAGES = 8;
    static constexpr const char* STRUCTURE_RETRY_LINE = "\n上一次输出未通过JSON校验。请只返回完整JSON对象，不要Markdown。";

    // Asks the proxy rule once (up to 0.35 s).
    ScriptGenerationClient(std::string provider, std::string api_key, std::string model, Json schema,
                           ScriptGenerationOptions options = {}, ScriptGenerationTimings timings = {});

    // Sends one system and one user prompt (and reference images) and returns the decoded JSON object.
    Json generate(const std::string& system_prompt, const std::string& user_prompt,
                  const std::vector<std::filesystem::path>& reference_images = {});

    // --- readable state ---
    const std::string provider;
    const std::string model;
    const Json schema;
    const int network_attempts;
    const bool force_network_retries;
    const int structure_attempts;
    const int max_completion_tokens;
    const std::optional<int> request_timeout;
    const bool stream_response;
    const bool auto_fallback;
    const CancelFlag cancel_event;

    bool use_system_proxy() const { return use_system_proxy_; }
    int request_count() const { return request_count_; }
    const std::vector<ClientRequestMetrics>& request_metrics() const { return request_metrics_; }
    const ClientRequestMetrics* last_request_metrics() const {
        return request_metrics_.empty() ? nullptr : &request_metrics_.back();
    }
    const std::string& last_provider() const { return last_provider_; }
    const std::string& last_model() const { return last_model_; }
    const std::optional<std::string>& last_finish_reason() const { return last_finish_reason_; }
    int last_response_chars() const { return last_response_chars_; }

    // --- rules, public for their tests ---
    // The route's name in notices and messages.
    static std::string _route_name(const std::string& provider);
    // The route's endpoint path; empty for a provider without a request family.
    static std::string _endpoint_path(const std::string& provider);
    int _request_timeout() const;
    int _stream_initial_timeout(int timeout) const;
    ScriptGenerationError _friendly_http_error(int status, const std::string& body) const;
    ScriptGenerationError _stream_event_error(const Json& error) const;
    static std::string _content_to_text(const Json& value);
    // The answer text of a complete reply; throws ScriptGenerationError (no code) when there is none.
    std::string _extract_text(const Json& reply) const;
    Json _build_payload(const std::string& system_prompt, const std::string& user_prompt,
                        const std::vector<std::filesystem::path>& reference_images) const;

    struct DecodeResult {
        std::optional<Json> object;
        std::string failure;
    };
    static DecodeResult _decode_json_object(const Json& value);
    static DecodeResult _decode_json_object(const std::string& text);
    static std::vector<Json> _balanced_json_objects(const std::string& text);
    // Reasoning text of a chat delta; text of a Responses-style event.
    static std::string _stream_reasoning_text(const Json& delta);
    static std::string _responses_output_text(const Json& event);

private:
    ApiFamily family() const;
    void notify(const std::string& text) const;
    void check_cancel() const;
    Json generate_unscrubbed(const std::string& system_prompt, const std::string& user_prompt,
                             const std::vector<std::filesystem::path>& reference_images);
    Json _post_json(Json payload);
    Json _request_json(const Json& payload, int timeout);
    Json _request_stream_json(const Json& payload, int timeout);
    Json _request_doubao_stream_json(const Json& payload, int timeout);
    Json _request_anthropic_stream_json(const Json& payload, int timeout);
    Json run_stream_reader(const Json& payload, int timeout, const char* thread_name, int family_kind);
    void _capture_response_metadata(const Json& reply);
    std::string endpoint_url() const;
    // The key replaced by "***"; every error and notice passes through it on the way out.
    std::string scrub(std::string text) const;
    double scaled(double seconds) const { return seconds * timings_.scale; }

    std::string api_key_;
    std::function<void(const std::string&)> status_callback_;
    ScriptGenerationTimings timings_;
    bool use_system_proxy_ = false;
    int request_count_ = 0;
    std::vector<ClientRequestMetrics> request_metrics_;
    std::string last_provider_;
    std::string last_model_;
    std::optional<std::string> last_finish_reason_;
    int last_response_chars_ = 0;
    bool empty_stream_retry_used_ = false;
};

} // namespace zorvan
