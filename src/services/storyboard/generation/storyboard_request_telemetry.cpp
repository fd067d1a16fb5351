/*
 * Wraps one model request so that its outcome is logged without being altered. The generate method
 * notes the start time and the client's current metrics count, sends the request, and holds either
 * the answer or the captured exception. It then passes everything to _write_record, which derives
 * attempt counts and failure details and appends one line, and only afterwards returns the answer
 * or rethrows. The client's metrics list is the shared state: entries beyond the count taken
 * beforehand are treated as belonging to this request.
 */
#include "services/storyboard/generation/storyboard_request_telemetry.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/utc_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zorvan {

namespace {

Json int_or_null(const std::optional<int>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The first reading that is present and not empty.
std::string first_named(std::initializer_list<std::optional<std::string>> candidates) {
    for (const auto& c : candidates) {
        if (c && !c->empty()) {
            return *c;
        }
    }
    return "";
}

struct FailureFacts {
    std::string message;
    std::optional<ScriptGenerationActionCode> action_code;
    std::string type_name;
};

// Rethrows the captured exception to learn its type, since an exception_ptr cannot be inspected
// directly. The first matching handler wins, so the std::exception handler must stay below the
// specific ones, or they would never be reached. Only ScriptGenerationError supplies an action
// code, and something not derived from std::exception yields an empty message.
FailureFacts facts_of(std::exception_ptr failure) {
    FailureFacts facts;
    try {
        std::rethrow_exception(failure);
    } catch (const ScriptGenerationError& e) {
        facts = {e.what(), e.action_code, "ScriptGenerationError"};
    } catch (const ValueError& e) {
        facts = {e.what(), std::nullopt, "ValueError"};
    } catch (const RuntimeError& e) {
        facts = {e.what(), std::nullopt, "RuntimeError"};
    } catch (const OSError& e) {
        facts = {e.what(), std::nullopt, "OSError"};
    } catch (const std::exception& e) {
        facts = {e.what(), std::nullopt, "Exception"};
    } catch (...) {
        facts = {"", std::nullopt, "Exception"};
    }
    return facts;
}

} // namespace

Json StoryboardRequestTelemetry::generate(const ProjectContext& ctx, TextModelClient& client,
                                          const std::string& system_prompt, const std::string& user_prompt,
                                          const StoryboardRequestOptions& options) {
    std::string request_id = "SBREQ_" + text::to_upper(uuid4_hex().substr(0, 16));
    std::string started_at = iso_utc(utcnow());
    // Durations come from the steady clock, so an adjustment of the system time cannot distort
    // them; started_at is only a timestamp for the record.
    auto monotonic_start = std::chrono::steady_clock::now();
    std::size_t metrics_before = 0;
    try {
        if (auto metrics = client.request_metrics()) {
            metrics_before = metrics->size();
        }
    } catch (...) {
        // A client that cannot report its metrics still gets its request.
    }

    // After the try block exactly one of result and failure is set, and the rest of the method
    // relies on that.
    std::optional<Json> result;
    std::exception_ptr failure;
    try {
        // A client that does not accept images gets the plain text request; the images are then
        // dropped without an error.
        if (options.reference_images && client.accepts_reference_images()) {
            result = client.generate_with_images(system_prompt, user_prompt, *options.reference_images);
        } else {
            result = client.generate(system_prompt, user_prompt);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - monotonic_start).count();
    // Rounds to milliseconds: 1.23456 s becomes 1234.56, then 1235, then 1.235.
    elapsed = std::nearbyint(elapsed * 1000.0) / 1000.0;
    // Must run before the answer is moved out below, because the record may still need to measure
    // it.
    _write_record(ctx, client, system_prompt, user_prompt, options, request_id, started_at, elapsed,
                  metrics_before, result, failure);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

void StoryboardRequestTelemetry::_write_record(
    const ProjectContext& ctx, const TextModelClient& client, const std::string& system_prompt,
    const std::string& user_prompt, const StoryboardRequestOptions& options, const std::string& request_id,
    const std::string& started_at, double elapsed_seconds, std::size_t metrics_before,
    const std::optional<Json>& result, std::exception_ptr failure) {
    try {
        std::vector<ClientRequestMetrics> added;
        // Keeps only the entries added since the request began. With 2 before and 5 now, added
        // holds the last 3, giving a request_count of 3 and a retry_count of 2.
        if (auto metrics = client.request_metrics(); metrics && metrics->size() > metrics_before) {
            added.assign(metrics->begin() + static_cast<std::ptrdiff_t>(metrics_before), metrics->end());
        }
        // A client without metrics still made one request, so the count never falls below 1.
        long long request_count = std::max<long long>(1, static_cast<long long>(added.size()));

        long long output_chars = added.empty() ? 0 : added.back().output_chars;
        // The last attempt's size is preferred. If it is zero or unavailable, the answer is
        // serialised and its length measured; a failed request without metrics stays at 0.
        if (output_chars == 0 && result) {
            output_chars =
                static_cast<long long>(text::length(json_text::dumps(*result, json_text::Profile::plain)));
        }
        Json first_output(nullptr);
        // Takes the earliest attempt that reported any output, so attempts that ended before
        // producing some are passed over.
        for (const auto& m : added) {
            if (m.first_output_seconds) {
                first_output = *m.first_output_seconds;
                break;
            }
        }

        Json error_category(nullptr);
        Json exception_type(nullptr);
        Json action_code(nullptr);
        if (failure) {
            FailureFacts facts = facts_of(failure);
            // Dereferencing is valid here because _error_category returns a value on every path
            // once failure is non-null.
            error_category = *_error_category(failure);
            exception_type = facts.type_name;
            if (facts.action_code) {
                action_code = to_string(*facts.action_code);
            }
        }

        Json record = Json::object();
        record["schema_version"] = SCHEMA_VERSION;
        record["request_id"] = request_id;
        record["project_id"] = ctx.project_id;
        record["episode_index"] = int_or_null(options.episode_index);
        record["unit_index"] = int_or_null(options.unit_index);
        record["stage"] = options.stage;
        // What the client last used comes first, then its configured value, then the caller's
        // option; the model follows the same order.
        record["provider"] = first_named({client.last_provider(), client.provider(), options.provider});
        record["model"] = first_named({client.last_model(), client.model(), options.model});
        record["system_prompt_chars"] = static_cast<long long>(text::length(system_prompt));
        record["user_prompt_chars"] = static_cast<long long>(text::length(user_prompt));
        record["output_chars"] = output_chars;
        record["request_started_at"] = started_at;
        record["first_output_seconds"] = first_output;
        record["output_complete_seconds"] = elapsed_seconds;
        record["request_count"] = request_count;
        record["retry_count"] = std::max<long long>(0, request_count - 1);
        record["error_category"] = error_category;
        record["exception_type"] = exception_type;
        record["action_code"] = action_code;
        record["succeeded"] = result.has_value();
        record["system_prompt_sha256"] = _digest(system_prompt);
        record["user_prompt_sha256"] = _digest(user_prompt);

        files::append_jsonl(ctx.root / "logs" / LOG_NAME, record, json_text::Profile::compact);
    } catch (...) {
        // The log never changes the outcome of the request.
    }
}

std::string StoryboardRequestTelemetry::_digest(const std::string& text) {
    return files::sha256_hex(text);
}

// Classifies by action code and by words in the message. The checks run top to bottom and the
// first hit decides, so reordering them changes the logged categories: "503: request timed out"
// becomes HTTP_503, not NETWORK_TIMEOUT.
std::optional<std::string> StoryboardRequestTelemetry::_error_category(std::exception_ptr failure) {
    if (!failure) {
        return std::nullopt;
    }
    FailureFacts facts = facts_of(failure);
    // Lower-casing lets "Timeout" match "timeout"; the needles below must therefore be written in
    // lower case.
    std::string message = text::to_lower(facts.message);
    auto has = [&message](std::initializer_list<const char*> needles) {
        return std::any_of(needles.begin(), needles.end(),
                           [&message](const char* n) { return message.find(n) != std::string::npos; });
    };
    // Cancellation is tested first, so a cancelled request is not filed under a timeout that its
    // message also mentions.
    if (facts.action_code == ScriptGenerationActionCode::CANCELLED || has({"cancel", "取消"})) {
        return "CANCELLED";
    }
    if (has({"502"})) {
        return "HTTP_502";
    }
    if (has({"503"})) {
        return "HTTP_503";
    }
    if (has({"timeout", "timed out", "超时"})) {
        return "NETWORK_TIMEOUT";
    }
    if (has({"json", "结构", "格式"})) {
        return "FORMAT_ERROR";
    }
    if (has({"余额", "billing"})) {
        return "BILLING_ERROR";
    }
    if (has({"密钥", "unauthorized", "权限"})) {
        return "AUTH_ERROR";
    }
    if (has({"缺少", "覆盖", "质量"})) {
        return "CONTENT_VALIDATION_ERROR";
    }
    return "UNKNOWN_ERROR";
}

std::optional<std::string> StoryboardRequestTelemetry::_exception_type(std::exception_ptr failure) {
    if (!failure) {
        return std::nullopt;
    }
    return facts_of(failure).type_name;
}

} // namespace zorvan
