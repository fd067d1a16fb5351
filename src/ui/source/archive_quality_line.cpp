/*
 * Builds the one-line Chinese summary shown for a ready archive from its version, its size and the
 * text of its review. The review text is parsed into a JSON object first, and two small readers
 * then pull numbers out of it, giving 0 for whatever is missing or of the wrong type. The status
 * and the evidence counts choose one of three sentences: facts awaiting review, coordinates not
 * yet checked, or coordinates checked. It keeps no state, and bad review text changes the wording
 * instead of raising an error.
 */
#include "ui/source/archive_quality_line.h"

#include "core/json.h"
#include "core/json_text.h"
#include "ui/shell/widgets/group_thousands.h"

#include <exception>

namespace zorvan {

QString archive_quality_line(int version_no, long long source_char_count, int segment_count,
                             const std::optional<std::string>& review_json) {
    Json review = Json::object();
    bool review_present = false;
    if (review_json && !review_json->empty()) {
        // Parsing goes into a local first, so a text that throws, an array or an empty object
        // leaves the default empty review and review_present false.
        try {
            Json parsed = json_text::loads(*review_json);
            if (parsed.is_object() && !parsed.empty()) {
                review = std::move(parsed);
                review_present = true;
            }
        } catch (const std::exception&) {
            // An unreadable review counts as no review.
        }
    }
    // Fractions are cut toward zero, so 2.9 counts as 2; a missing key, a null or a numeric string
    // such as "5" counts as 0.
    auto count = [](const Json& object, const char* key) -> long long {
        const auto found = object.find(key);
        if (found == object.end()) {
            return 0;
        }
        if (found->is_number_integer()) {
            return found->get<long long>();
        }
        if (found->is_number()) {
            return static_cast<long long>(found->get<double>());
        }
        return 0;
    };
    auto list_size = [](const Json& object, const char* key) -> long long {
        const auto found = object.find(key);
        return found != object.end() && found->is_array() ? static_cast<long long>(found->size()) : 0;
    };
    QString quality_status;
    if (const auto found = review.find("quality_status"); found != review.end() && found->is_string()) {
        // Upper-casing makes the comparison below ignore case, so "needs_review" matches too.
        quality_status = QString::fromStdString(found->get<std::string>()).toUpper();
    }
    Json evidence = Json::object();
    if (const auto found = review.find("evidence_validation"); found != review.end() && found->is_object()) {
        evidence = *found;
    }
    const long long verified = count(evidence, "verified_fact_evidence");
    const long long required = count(evidence, "required_fact_evidence");
    const long long repaired = count(evidence, "repaired_fact_evidence");

    // Tested before the check for missing evidence, so a flagged review is reported as such even
    // when it required no quotations.
    if (quality_status == QLatin1String("NEEDS_REVIEW")) {
        // Adds one stored count and the lengths of two lists: 2 warnings, 3 findings and 1
        // contradiction show as 6.
        const long long review_count = count(review, "quality_warning_count") +
                                       list_size(review, "source_consistency_findings") +
                                       list_size(review, "model_reported_contradictions");
        return QStringLiteral(
                   "原著建档流程 v%1 已完成｜%2字｜%3段原文范围完整｜事实质量待复核（%4项，引文坐标%5/%6条，"
                   "自动校正坐标%7条；不阻断后续制作）")
            .arg(version_no)
            .arg(group_thousands(source_char_count))
            .arg(segment_count)
            .arg(review_count)
            .arg(verified)
            .arg(required)
            .arg(repaired);
    }
    // Nothing was checked when no quotation was required or the review is missing: never call that
    // "达标".
    if (!review_present || required == 0) {
        return QStringLiteral("原著建档流程 v%1 已完成｜%2字｜引文坐标尚未核验｜模型事实标签仍未完成语义验收")
            .arg(version_no)
            .arg(group_thousands(source_char_count));
    }
    return QStringLiteral("原著建档流程 v%1 已完成｜%2字｜引文坐标%3/%4条达标｜模型事实标签仍未完成语义验收")
        .arg(version_no)
        .arg(group_thousands(source_char_count))
        .arg(verified)
        .arg(required);
}

} // namespace zorvan
