#pragma once

#include "core/json.h"
#include "db/models.h"
#include "services/project/project_context.h"
#include "services/scripts/episode_seed.h"

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvan {

// Planning notes cleaned of must-keep clauses that name a year the episode's source does not name.
struct SanitizedPlanningNotes {
    Json notes = Json::object();
    std::vector<std::string> quarantined;
};

// Step 5: episode scripts. The rules here are pure local code (no model, no database): the answer
// shapes, the tolerant reader and strict check, the duration model, the beat sheet and the prompts.
class EpisodeScriptService {
public:
    // ---- constants ----------------------------------------------------------------------------
    static constexpr const char* RULE_PACK_ID = "novel_to_manga_self_check";
    static constexpr const char* EVIDENCE_ISSUE = "原文证据无法在本集授权原文中追溯。";
    static constexpr const char* MIXED_PHYSICAL_LOCATION_ISSUE =
        "单个剧本场景包含多个物理地点，建议拆成独立场景后再制作。";
    static constexpr const char* DEFAULT_EVIDENCE_QUESTION =
        "本集存在重大改编或证据问题，是否重新生成并收紧原文约束？";
    // Whitespace-free text ending in a word that introduces speech or writing, then a colon.
    static constexpr const char* DANGLING_INTRO_PATTERN =
        "(?:说|问|回答|写|写着|写道|显示|内容|消息|短信|信上|屏幕上|只有)[^。！？!?；;]{0,18}[：:]$";
    static constexpr const char* OPTIMIZATION_NOTE =
        "你现在执行的是剧本定向优化，不是从零改写。必须保留核心事件、人物关系、原文事实和结尾衔接，只修正明确"
        "列"
        "出的问题。优化后仍须输出完整JSON剧本以及director_report，供本地程序重新核对节拍覆盖和事实。";

    static const std::vector<std::string> LOCAL_ADVISORY_ISSUES;
    static const std::vector<std::string> MAJOR_ISSUE_SUBJECTS;
    static const std::vector<std::string> MAJOR_ISSUE_ACTIONS;
    static const std::vector<std::string> DURATION_MARKERS;
    static const std::map<std::string, int> RISK_RANK;
    // Answer schemas: the saved script shape and the creative answer with its director report.
    static const Json SCRIPT_SCHEMA;
    static const Json CREATIVE_SCRIPT_SCHEMA;

    // ---- reading and checking an answer -------------------------------------------------------
    // A new EpisodeScriptDocument read tolerantly from an answer; reads the episode's index and core
    // event. Fails with ValueError only.
    static Json _normalize_result_shape(const Json& result, const db::EpisodePlan& episode);
    // Checks a freshly normalised document in place, rewrites its self check, adds the three estimate
    // keys and returns the same mapping. Fails with ValueError only.
    static Json& _validate_and_check(Json& result, const std::string& source_text, int reference_seconds,
                                     int min_duration, int max_duration, bool allow_narration = true);

    // One DIALOGUE line split at speaker labels ("张三：…李四：…"); the line itself when nothing splits.
    static Json _split_labeled_dialogue(const Json& line);
    // "在{location}中推进：…" from the scene's location and lines.
    static std::string _derive_scene_purpose(const Json& scene, int scene_index);

    // ---- duration model -----------------------------------------------------------------------
    static int _episode_duration(const db::EpisodePlan& episode, const db::Requirement& requirement);
    static std::pair<int, int> _duration_bounds(const db::Requirement& requirement,
                                                const db::EpisodePlan* episode = nullptr);
    static std::pair<int, int> _spoken_bounds(int min_duration, int max_duration);
    // The contract's spoken_chars_min/max when usable, else the spoken bounds of the durations.
    static std::pair<int, int> _capacity_spoken_bounds(const EpisodeSeedV3* contract, int min_duration,
                                                       int max_duration);
    static int _estimate_duration_seconds(int spoken_chars, double action_seconds, int scene_count,
                                          int spoken_turns);
    static double _raw_performance_seconds(int spoken_chars, double action_seconds, int scene_count,
                                           int spoken_turns);
    static double _action_performance_seconds(const std::string& content);

    // ---- classifiers --------------------------------------------------------------------------
    static bool _is_duration_only_issue(const std::string& text);
    static bool _is_major_quality_issue(const std::string& text);
    static bool _has_multiple_physical_locations(const std::string& location);
    static bool _has_dangling_intro(const std::string& text);
    static bool _is_remote_character_label(const std::string& speaker);
    static bool _is_traceable_evidence(const std::string& evidence, const std::string& source_text);

    // ---- small rules --------------------------------------------------------------------------
    // Word characters only, lower-cased: the comparison key of quotes.
    static std::string _normalize_quote(const std::string& text);
    // Loose list reading: a string is one item, other scalars their text, duplicates kept.
    static std::vector<std::string> _string_list(const Json& value);
    static std::string _clean_episode_title(const std::string& title, int episode_index);
    // The value of the first listed key present with a non-null value, else the default.
    static Json _first_value(const Json& mapping, std::initializer_list<const char*> keys,
                             const Json& default_value = nullptr);

    // ---- beat sheet and planning notes --------------------------------------------------------
    static Json _build_episode_beat_sheet(const db::EpisodePlan& plan, const std::string& source_text,
                                          const Json& blueprint = nullptr);
    // Years a text names explicitly ("1998", "一九九八年"), as four ASCII digits.
    static std::set<std::string> _year_anchors(const std::string& text);
    static std::set<std::string> _year_anchors(const Json& value);
    static SanitizedPlanningNotes
    _sanitize_planning_notes_for_authorized_source(const Json& planning_notes,
                                                   const std::string& source_text);

    // ---- prompts ------------------------------------------------------------------------------
    // The "【旁白硬约束】" paragraph when the client forbids narration, else "".
    static std::string _narration_contract(const db::Requirement& requirement);
    // True when the requirement's narration level is NONE.
    static bool _narration_forbidden(const db::Requirement& requirement);
    static std::string _creative_system_prompt(const std::string& rule_text);
    static std::string _system_prompt(const std::string& rule_text);
    // The creative system prompt followed by the optimisation note.
    static std::string _optimization_system_prompt(const std::string& rule_text);
    // The creative user prompt when a seed is given, else the legacy one.
    static std::string _user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                    const db::Requirement& requirement, const std::string& source_text,
                                    const std::string& neighbor_context,
                                    const db::EpisodeAiAnalysis* analysis, const Json& previous_ledger,
                                    const Json& story_context, const Json& beat_sheet,
                                    const EpisodeSeedV3* seed);
    static std::string _creative_user_prompt(const ProjectContext& project,
                                             const db::Requirement& requirement,
                                             const std::string& source_text,
                                             const std::string& neighbor_context, const Json& story_context,
                                             const EpisodeSeedV3& seed);
    static std::string _optimization_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                            const db::Requirement& requirement,
                                            const std::string& source_text,
                                            const std::string& neighbor_context, const Json& previous_ledger,
                                            const Json& story_context, const Json& current_payload,
                                            const std::vector<std::string>& current_issues,
                                            const Json& beat_sheet, const Json& guidance,
                                            const EpisodeSeedV3* seed);
    // Appended to the user prompt of the second generation attempt.
    static std::string _structure_repair_note(const std::string& failure_text,
                                              const db::Requirement& requirement);
    // Appended to the user prompt of the second optimisation attempt.
    static std::string _second_attempt_note(const std::vector<std::string>& best_issues);

private:
    static std::string _legacy_user_prompt(const ProjectContext& project, const db::EpisodePlan& plan,
                                           const db::Requirement& requirement, const std::string& source_text,
                                           const std::string& neighbor_context,
                                           const db::EpisodeAiAnalysis* analysis, const Json& previous_ledger,
                                           const Json& story_context, const Json& beat_sheet);
};

} // namespace zorvan
