#pragma once

#include "core/json.h"
#include "services/source/archive_output_adapter.h"
#include "services/source/source_reading_plan.h"

#include <string>
#include <vector>

// The model side of the source archive: answer schemas, prompts, output budgets, the acknowledgement check,
// the local merge of segment profiles and the one consistency review.
namespace zorvan::archive_requests {

inline constexpr int ARCHIVE_NETWORK_ATTEMPTS = 2;
inline constexpr int ARCHIVE_REQUEST_TIMEOUT_SECONDS = 240;
inline constexpr int REVIEW_COMPLETION_TOKENS = 4000;

const Json& MASTER_SCHEMA();
const Json& CHUNK_SCHEMA();
const Json& REVIEW_SCHEMA();

long long archive_completion_tokens(long long n);
long long archive_output_char_budget(long long n);
long long segment_required_evidence(const reading_plan::SourceReadingSegment& segment);

std::string master_system_prompt();
std::string chunk_system_prompt();
std::string source_archive_user_prompt(const std::string& project_name, const reading_plan::SourceReadingSegment& segment,
                                       int total);

// Throws ValueError when the answer does not acknowledge exactly the ranges that were sent.
void validate_segment_ack(const Json& answer, const reading_plan::SourceReadingSegment& segment);

Json merge_profiles(const std::vector<Json>& profiles);

std::string review_system_prompt();
std::string review_user_prompt(const std::vector<archive_adapter::ArchiveChapter>& chapters,
                               const std::vector<reading_plan::SourceReadingSegment>& segments, const Json& merged);

struct ReviewOutcome {
    Json record;              // coverage_confirmed, missing_ranges, contradictions, quality_summary, corrections,
                              // model_coverage_claim
    Json corrections;         // always a list
    bool missing_coverage = false;
    bool has_replacement = false;
    Json replacement;         // the reply's "master_profile" object, when present
};
ReviewOutcome read_review_reply(const Json& reply);

Json apply_review_corrections(const Json& merged, const Json& corrections,
                              const std::vector<archive_adapter::ArchiveChapter>& chapters);

inline const char* const MISSING_COVERAGE_MESSAGE = "复核模型报告可能存在遗漏；本地仅能确认原文传输范围完整，不能替代语义复核。";

} // namespace zorvan::archive_requests
