// Step 6: the delivery package read from the project database and its two text files.

#include "services/scripts/delivery_export_service.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/planning/action_emphasis.h"
#include "services/project/project_service.h"
#include "services/scripts/script_text_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// Joins the lower and upper bound of a range in customer text, as in "60–90秒". It is passed to fmt
// as an argument, so the format strings need a placeholder for it.
const std::string EN_DASH = "\u2013";
const std::string IDEOGRAPHIC_SPACE = "\u3000";

// The fallback decides how an unknown key shows. Callers pass either a neutral phrase or the key
// itself: RISK_LABELS has no "ORANGE", so a revision with that level is printed as "ORANGE".
std::string label_of(const std::map<std::string, std::string>& table, const std::string& key,
                     const std::string& fallback) {
    const auto found = table.find(key);
    return found != table.end() ? found->second : fallback;
}

// A stored list read loosely: strings as they are, other items as their text.
std::vector<std::string> text_list(const std::string& stored) {
    // Stays empty when the stored text parses to something other than an array, so an odd value
    // costs one list and not the whole package.
    std::vector<std::string> out;
    const Json value = json_text::loads_or(stored, Json::array());
    if (!value.is_array()) {
        return out;
    }
    for (const Json& item : value) {
        out.push_back(script_rules::text_form(item));
    }
    return out;
}

// Counts items without turning them into text. Anything that is not an array counts as 0, which
// puts "0项" in the self-check line.
std::size_t list_size(const std::string& stored) {
    const Json value = json_text::loads_or(stored, Json::array());
    return value.is_array() ? value.size() : 0;
}

// strftime returns 0 when the text does not fit the buffer and leaves the contents unspecified.
// Building the string from n therefore gives an empty string in that case. The patterns used here
// need at most 15 characters for a four-digit year.
std::string format_time(const std::tm& when, const char* pattern) {
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &when);
    return std::string(buffer, n);
}

// Lines of a scene list: "{location}：{purpose}" of the first four scenes.
std::vector<std::string> highlights_of(const std::string& scenes_json) {
    std::vector<std::string> out;
    const Json scenes = json_text::loads_or(scenes_json, Json::array());
    if (!scenes.is_array()) {
        return out;
    }
    for (const Json& scene : scenes) {
        // Every scene pushes one entry, so the size of the output also counts the scenes read and
        // the loop ends after the fourth.
        if (out.size() >= 4) {
            break;
        }
        // Defaults for a scene that is not an object or lacks a key. {"location": "酒馆"} gives
        // "酒馆：", and a scene that is a bare string gives "场景：".
        std::string location = "场景";
        std::string purpose;
        if (scene.is_object()) {
            if (const auto it = scene.find("location"); it != scene.end()) {
                location = script_rules::text_form(*it);
            }
            if (const auto it = scene.find("purpose"); it != scene.end()) {
                purpose = script_rules::text_form(*it);
            }
        }
        out.push_back(DeliveryExportService::_customerize_text(location + "：" + purpose));
    }
    return out;
}

// Everything build_package reads, in one snapshot.
struct Snapshot {
    // The document, requirement and selection are empty when the project has no such row.
    // build_package refuses to go on unless all three are there.
    std::optional<db::SourceDocument> document;
    std::optional<db::Requirement> requirement;
    std::optional<db::AdaptationPlanSelection> selection;
    std::vector<db::LicenseRange> ranges;
    std::vector<db::EpisodePlan> plans;
    std::map<std::string, db::EpisodeAiAnalysis> analyses;   // by plan id
    std::map<std::string, db::EpisodeScriptRevision> latest; // by plan id
    std::set<std::string> linked;                            // latest revisions with a context link
};

// Picks the rows that count and leaves their interpretation to build_package. The order clauses
// and the way each map is filled decide which of several rows for the same plan wins.
Snapshot read_snapshot(const ProjectContext& ctx) {
    return db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
        Snapshot s;
        const std::string& pid = ctx.project_id;
        // The latest import wins, and rowid settles two imports that carry the same time.
        s.document = db::query_one<db::SourceDocument>(c,
                                                       "WHERE project_id = ? ORDER BY imported_at DESC, "
                                                       "rowid DESC LIMIT 1",
                                                       pid);
        s.requirement = db::query_one<db::Requirement>(c, "WHERE project_id = ? LIMIT 1", pid);
        s.selection = db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ? LIMIT 1", pid);
        // Sorted by start chapter because the authorization summary lists the spans in this order.
        s.ranges = db::query<db::LicenseRange>(
            c, "WHERE project_id = ? AND is_active = 1 ORDER BY start_chapter_index, rowid", pid);
        // This order carries through to the package: episodes, phases and both text files follow
        // it.
        s.plans = db::query<db::EpisodePlan>(c, "WHERE project_id = ? ORDER BY episode_index, rowid", pid);
        // Rows come oldest first and are assigned over each other, so the row with the highest
        // rowid remains for a plan. The script revisions below work the other way round.
        for (auto& row : db::query<db::EpisodeAiAnalysis>(c, "WHERE project_id = ? ORDER BY rowid", pid)) {
            s.analyses[row.episode_plan_id] = std::move(row);
        }
        // emplace ignores a key that is already present, so the descending version order is what
        // selects the revision to deliver. For versions 3, 2 and 1 of a plan, 3 is stored and the
        // others are dropped. Changing the sort would deliver an older script.
        for (auto& row : db::query<db::EpisodeScriptRevision>(
                 c, "WHERE project_id = ? ORDER BY episode_plan_id, version_no DESC, rowid DESC", pid)) {
            s.latest.emplace(row.episode_plan_id, std::move(row)); // the first met is the newest
        }
        // Needed to ignore links of superseded revisions. If version 2 has a context link and
        // version 3 has none, the plan counts as unlinked.
        std::set<std::string> latest_ids;
        for (const auto& [plan_id, rev] : s.latest) {
            latest_ids.insert(rev.id);
        }
        SQLite::Statement st(c, "SELECT episode_script_revision_id FROM episode_script_context_links "
                                "WHERE project_id = ?");
        st.bind(1, pid);
        while (st.executeStep()) {
            std::string id = st.getColumn(0).getString();
            if (latest_ids.count(id)) {
                s.linked.insert(std::move(id));
            }
        }
        return s;
    });
}

// localtime_r writes into the caller's own struct, so no static buffer is shared with other
// threads.
std::tm local_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm out{};
    localtime_r(&now, &out);
    return out;
}

} // namespace

// build_package skips plans that have no content, so comparing sizes detects gaps: 10 plans with 9
// scripts give 9 episodes and the package is not ready. The test for emptiness is needed because a
// project without plans would otherwise pass as 0 == 0.
bool DeliveryPackage::is_ready() const {
    return !episodes.empty() && static_cast<int>(episodes.size()) == planned_episode_count &&
           approved_count == planned_episode_count;
}

const std::map<std::string, std::string> DeliveryExportService::RISK_LABELS = {
    {"GREEN", "通过"}, {"YELLOW", "建议复核"}, {"RED", "需要决定"}};
// These phrases are placed in the middle or at the end of a sentence in the requirement and plan
// summaries, so they carry no closing punctuation.
const std::map<std::string, std::string> DeliveryExportService::ADAPTATION_LABELS = {
    {"COMPRESSION", "保留主线，同时加快剧情推进"},
    {"EQUIVALENT", "按照原著容量均衡展开"},
    {"EXPANSION", "在不改变核心设定的前提下安全扩展"},
    {"HYBRID", "保留核心剧情并进行结构重组"}};
const std::map<std::string, std::string> DeliveryExportService::RETENTION_LABELS = {
    {"HIGH", "尽量保留原著"}, {"MEDIUM", "适度取舍"}, {"LOW", "重点重构"}};
// Other values have no entry; build_package then writes "适中".
const std::map<std::string, std::string> DeliveryExportService::PACING_LABELS = {{"FAST", "爽快"},
                                                                                 {"SLOW", "舒缓"}};

// Reads the database once and derives the rest from that snapshot. Throws ValueError when the
// document, requirement or selection is missing. Missing or unapproved episodes do not throw: they
// lower the counts, and is_ready reports the package as unfinished.
DeliveryPackage DeliveryExportService::build_package(const ProjectContext& ctx) const {
    const Snapshot s = read_snapshot(ctx);
    DeliveryPackage pkg;
    // One switch for the whole package. As soon as the project has one script revision, episodes
    // are built from scripts alone, and a plan that has just an old analysis row is skipped.
    pkg.includes_full_scripts = !s.latest.empty();
    // False without plans, and turned false by a single plan whose newest revision is missing or
    // was not imported. It selects the wording of the summaries, the source name and the way
    // characters are counted.
    bool all_imported = !s.plans.empty();
    for (const auto& plan : s.plans) {
        const auto rev = s.latest.find(plan.id);
        if (rev == s.latest.end() || rev->second.model != MANUAL_IMPORT_MODEL) {
            all_imported = false;
        }
    }
    // Applies to imported projects too, because the references taken below read the requirement
    // and selection in both cases.
    if (!s.document || !s.requirement || !s.selection) {
        throw ValueError(INCOMPLETE_MESSAGE);
    }
    const db::Requirement& req = *s.requirement;
    const db::AdaptationPlanSelection& sel = *s.selection;
    const int plan_count = static_cast<int>(s.plans.size());

    // Episodes, plan by plan.
    for (const auto& plan : s.plans) {
        DeliveryEpisode ep;
        ep.episode_index = plan.episode_index;
        ep.source_chapter_title = plan.source_chapter_title;
        bool approved = false;
        if (pkg.includes_full_scripts) {
            const auto found = s.latest.find(plan.id);
            if (found == s.latest.end()) {
                // A skipped plan still counts in planned_episode_count, so is_ready turns false.
                continue;
            }
            const db::EpisodeScriptRevision& rev = found->second;
            // A human approval alone is not enough for a generated script: its revision must also
            // have a context link. An imported script is exempt from the link.
            approved = rev.human_review_status == "APPROVED" &&
                       (s.linked.count(rev.id) > 0 || rev.model == MANUAL_IMPORT_MODEL);
            // The episode label is removed first, then English terms are replaced. "第3集：夜袭"
            // becomes "夜袭" for episode 3, and the files add the number again themselves.
            ep.title = _customerize_text(_clean_title(rev.script_title, plan.episode_index));
            ep.estimated_duration_seconds = rev.target_duration_seconds;
            ep.summary = _customerize_text(plan.core_event);
            ep.opening_hook = _customerize_text(rev.opening_hook);
            ep.ending_cliffhanger = _customerize_text(rev.ending_cliffhanger);
            ep.visual_highlights = highlights_of(rev.scenes_json);
            ep.source_evidence = text_list(rev.source_evidence_json);
            // Passed on as stored. The customer wording rules are applied to the short fields and
            // not to the script body.
            ep.full_script = rev.full_script_text;
            // For a GREEN revision with two fixes and no open issue this reads "通过；自动修复2项；待注意0项".
            ep.self_check_summary = fmt::format("{}；自动修复{}项；待注意{}项",
                                                label_of(RISK_LABELS, rev.risk_level, rev.risk_level),
                                                list_size(rev.auto_fixes_json), list_size(rev.issues_json));
        } else {
            // Analysis rows of an old program version; the system itself no longer writes them.
            const auto found = s.analyses.find(plan.id);
            if (found == s.analyses.end()) {
                continue;
            }
            const db::EpisodeAiAnalysis& row = found->second;
            approved = row.human_review_status == "APPROVED";
            ep.title = _customerize_text(_clean_title(row.display_title, plan.episode_index));
            // A planned duration of 0 means that the plan sets none, so the episode length of the
            // chosen scheme is used.
            ep.estimated_duration_seconds = plan.planned_duration_seconds != 0 ? plan.planned_duration_seconds
                                                                               : sel.episode_duration_seconds;
            ep.summary = _customerize_text(row.core_conflict);
            ep.opening_hook = _customerize_text(row.opening_hook);
            ep.ending_cliffhanger = _customerize_text(row.ending_cliffhanger);
            ep.visual_highlights = text_list(row.visual_highlights_json);
            ep.source_evidence = text_list(row.source_evidence_json);
            // full_script stays empty on this path, which makes the professional file leave out
            // its script section.
            ep.self_check_summary = "旧版AI分析结果";
        }
        // Reached only by episodes that are added to the package, so approved_count cannot exceed
        // the number of episodes.
        if (approved) {
            ++pkg.approved_count;
        }
        pkg.episodes.push_back(std::move(ep));
    }

    // Rights.
    if (all_imported) {
        pkg.authorization_summary = fmt::format("客户上传完整剧本（共{}集）", plan_count);
    } else {
        std::vector<std::string> spans;
        for (const auto& range : s.ranges) {
            // Ranges with another permission are left out. Authorized ranges 1 to 20 and 31 to 40
            // give "第1-20章；第31-40章".
            if (range.adaptation_permission == "AUTHORIZED") {
                spans.push_back(fmt::format("第{}-{}章", range.start_chapter_index, range.end_chapter_index));
            }
        }
        pkg.authorization_summary = spans.empty() ? "未确认正式授权范围" : text::join(spans, "；");
    }

    // Worked out before the branch because the plan summary further down uses the same phrase.
    const std::string adaptation = label_of(ADAPTATION_LABELS, req.adaptation_type, "按照客户要求进行改编");
    if (all_imported) {
        pkg.requirement_summary = fmt::format(
            "客户已提供{}集完整剧本；系统保留上传原稿，不调用AI智能引擎重写，只进入阅读确认和按需优化。",
            plan_count);
    } else {
        std::string action = ACTION_EMPHASIS_LABEL(req.action_emphasis);
        if (action.empty()) {
            action = "智能判断";
        }
        pkg.requirement_summary =
            fmt::format("计划制作约{}分钟（允许约{}{}{}分钟），单集按剧情在{}{}{}秒之间智能安排；{}"
                        "，整体节奏{}，{}；动作/战斗表现：{}。",
                        req.target_total_minutes, req.min_total_minutes, EN_DASH, req.max_total_minutes,
                        req.min_episode_seconds, EN_DASH, req.max_episode_seconds,
                        label_of(RETENTION_LABELS, req.plot_retention, "按项目情况保留剧情"),
                        label_of(PACING_LABELS, req.pacing, "适中"), adaptation, action);
    }

    // Durations over every plan, also the skipped ones.
    std::vector<int> durations;
    long long total = 0;
    for (const auto& plan : s.plans) {
        int seconds = 0;
        // Looks at the newest script first, then the plan, then the scheme. A skipped plan thus
        // still adds its planned length to the estimate.
        if (const auto found = s.latest.find(plan.id); found != s.latest.end()) {
            seconds = found->second.target_duration_seconds;
        } else {
            seconds = plan.planned_duration_seconds != 0 ? plan.planned_duration_seconds
                                                         : sel.episode_duration_seconds;
        }
        durations.push_back(seconds);
        total += seconds;
    }
    // Covers a project without plans, or one where no source gives a length: the total of the
    // chosen scheme stands in.
    if (total == 0) {
        total = sel.total_duration_seconds;
    }
    // Halves go to the even minute: 150 seconds are 2.5 minutes and become 2, while 210 seconds
    // are 3.5 and become 4. The range check below compares this rounded value, not the seconds.
    pkg.actual_minutes = static_cast<int>(script_rules::round_half_even(static_cast<double>(total) / 60.0));
    std::string range;
    // minmax_element returns the end iterator for an empty list, which must not be dereferenced,
    // so a project without plans takes the scheme's episode length.
    if (durations.empty()) {
        range = fmt::format("{}秒", sel.episode_duration_seconds);
    } else {
        const auto [low, high] = std::minmax_element(durations.begin(), durations.end());
        // Equal ends collapse to one number: 60, 75 and 90 give "60–90秒", while three times 60
        // gives "60秒".
        range = *low != *high ? fmt::format("{}{}{}秒", *low, EN_DASH, *high) : fmt::format("{}秒", *low);
    }
    pkg.plan_summary =
        all_imported
            ? fmt::format("已导入{}集客户已有剧本，预计总时长约{}分钟；集数、标题和正文均以上传文件为准。",
                          plan_count, pkg.actual_minutes)
            : fmt::format("共{}集，每集预计{}，预计总时长约{}分钟；该时长按实际剧本内容估算，{}。",
                          sel.episode_count, range, pkg.actual_minutes, adaptation);

    // Both limits count as allowed. With a maximum of 2 minutes, a total of 150 seconds rounds to
    // 2 and is reported as within range.
    if (all_imported) {
        pkg.confirmation_items = {"请确认上传剧本文字无误；系统没有自动改写正文。"};
    } else if (pkg.actual_minutes < req.min_total_minutes || pkg.actual_minutes > req.max_total_minutes) {
        pkg.confirmation_items = {fmt::format("客户允许的总时长约{}{}{}分钟，当前采用方案约{}"
                                              "分钟；建议返回改编方案重新选择，而不是逐集硬删或填充。",
                                              req.min_total_minutes, EN_DASH, req.max_total_minutes,
                                              pkg.actual_minutes)};
    } else {
        pkg.confirmation_items = {"当前方案处于客户允许的时长范围内，无需为了凑秒数调整剧情。"};
    }
    // Must follow the episode loop, since it examines the titles and texts after their clean-up.
    pkg.quality_warnings = _quality_warnings(pkg.episodes);

    pkg.project_name = ctx.name;
    if (all_imported) {
        pkg.source_file_name = IMPORTED_SOURCE_NAME;
        // The size shown for an imported project is that of the delivered scripts, summed in
        // characters over the episodes, and not the size of the source document.
        long long chars = 0;
        for (const auto& ep : pkg.episodes) {
            chars += static_cast<long long>(text::length(ep.full_script));
        }
        pkg.source_char_count = chars;
        pkg.chapter_count = plan_count;
    } else {
        pkg.source_file_name = s.document->file_name;
        pkg.source_char_count = s.document->total_chars;
        pkg.chapter_count = s.document->chapter_count;
    }
    pkg.customer_request = text::trim(req.raw_request);
    pkg.scheme_code = sel.scheme_code;
    pkg.target_minutes = req.target_total_minutes;
    pkg.episode_duration_seconds = sel.episode_duration_seconds;
    // Counts all plan rows, including those skipped above; is_ready measures the episodes against
    // it.
    pkg.planned_episode_count = plan_count;
    // Taken once per package. The file names and the version line both use it, so the two files
    // agree, and exporting the same package again gives the same names.
    pkg.generated_at = local_now();
    return pkg;
}

// Cuts the episodes into consecutive groups and describes each by its first and last episode. With
// a group size of 10, 23 episodes give groups of 10, 10 and 3. The printed numbers are episode
// indexes, not positions, so skipped episodes do not shift them.
std::vector<DeliveryPhase> DeliveryExportService::phases(const DeliveryPackage& package, int group_size) {
    std::vector<DeliveryPhase> out;
    // A size of 0 would never advance the loop, and a negative one would turn into a huge unsigned
    // step. Both are treated as 1.
    const std::size_t size = static_cast<std::size_t>(std::max(1, group_size));
    const auto& eps = package.episodes;
    for (std::size_t start = 0; start < eps.size(); start += size) {
        const DeliveryEpisode& first = eps[start];
        // The minimum keeps the last, shorter group inside the list. In a group of one episode,
        // first and last are the same.
        const DeliveryEpisode& last = eps[std::min(eps.size(), start + size) - 1];
        DeliveryPhase phase;
        phase.number = static_cast<int>(out.size()) + 1;
        phase.start_episode = first.episode_index;
        phase.end_episode = last.episode_index;
        phase.theme =
            "从\u201c" + _clip(first.title, 18) + "\u201d推进到\u201c" + _clip(last.title, 18) + "\u201d";
        phase.mainline = "开端：" + _clip(first.summary, 72) + " 阶段推进：" + _clip(last.summary, 72);
        phase.ending_hook = last.ending_cliffhanger;
        out.push_back(std::move(phase));
    }
    return out;
}

// ---- text rules ---------------------------------------------------------------------------------

std::string DeliveryExportService::_clean_title(const std::string& title, int episode_index) {
    const std::string trimmed = text::trim(title);
    // Accepts the full-width and the ASCII colon, with optional blanks around the number and the
    // colon. It is anchored, so a label later in the title is not touched.
    static const text::Regex label("^第\\s*(\\d+)\\s*集\\s*[：:]\\s*");
    if (const auto m = label.match(trimmed)) {
        // Only this episode's own number: a label naming another episode is part of the title.
        const std::string digits = m->str(1);
        // Compared as text, so a very long run of digits cannot overflow a number. As a result
        // "第03集：" is kept for episode 3, because "03" is not "3".
        if (digits == std::to_string(episode_index)) {
            // The offset is in bytes, as substr needs for UTF-8 text. A title that is nothing but
            // its label becomes empty.
            return trimmed.substr(m->groups[0].byte_end);
        }
    }
    return trimmed;
}

// Replaces an English term followed by a bracketed explanation with the explanation: "使用 Bullet
// Time（子弹时间）效果" becomes "使用子弹时间效果". The term needs a letter and at least two more letters, hyphens
// or spaces, so "AI（智能）" is kept. English without brackets also stays, and _quality_warnings may
// then report it.
std::string DeliveryExportService::_customerize_text(const std::string& value) {
    static const text::Regex phrase("\\s*\\b[A-Za-z][A-Za-z\\- ]{2,}\\s*[（(]([^）)]+)[）)]");
    // Runs of spaces and tabs shrink to one space. Line breaks are not in the class and survive.
    static const text::Regex blanks("[ \\t]+");
    std::string out = text::trim(value);
    out = phrase.sub(out, [](const text::Match& m) { return text::trim(m.str(1)); });
    return blanks.sub(out, " ");
}

// The limit is in characters and includes the ellipsis: with a limit of 18, a text of 20
// characters is cut to 17 plus "…". The check for 0 keeps the unsigned subtraction from wrapping
// round.
std::string DeliveryExportService::_clip(const std::string& value, std::size_t limit) {
    const std::string flat = text::normalized_key(value);
    if (text::length(flat) <= limit) {
        return flat;
    }
    return text::left(flat, limit > 0 ? limit - 1 : 0) + "\u2026";
}

namespace {

// The two files' endings after the base name; the longer one decides how long the base may be.
constexpr std::string_view CUSTOMER_FILE_ENDING = "_客户简版方案.txt";
constexpr std::string_view PROFESSIONAL_FILE_ENDING = "_专业完整版.txt";
// Measured in bytes, as the file-name limit is: a Chinese character takes three in UTF-8. The
// customer ending has 23 bytes and the professional one 20, so 23 are reserved.
constexpr std::size_t LONGER_FILE_ENDING_BYTES =
    std::max(CUSTOMER_FILE_ENDING.size(), PROFESSIONAL_FILE_ENDING.size());
// The pattern is as long as the text that _base_name adds: an underscore, 8 digits, an underscore
// and 6 digits, 16 bytes in all. A change to the time format there must be repeated here, or the
// size check below no longer matches.
constexpr std::size_t TIME_PART_BYTES = std::string_view("_YYYYmmdd_HHMMSS").size();
// A project name that a new project may have gives file names that are written whole.
static_assert(ProjectService::MAX_NAME_BYTES + TIME_PART_BYTES + LONGER_FILE_ENDING_BYTES +
                  files::TEMPORARY_SUFFIX_BYTES <=
              files::MAX_FILE_NAME_BYTES);

} // namespace

std::string DeliveryExportService::_base_name(const DeliveryPackage& package) {
    const std::string time_part = "_" + format_time(package.generated_at, "%Y%m%d_%H%M%S");
    std::string name = text::trim(package.project_name);
    // A name that already gives valid file names stays as it is; any other (a project made before names
    // were limited, a tab in it) goes through the file-name rule, cut so that both files and their
    // temporary siblings fit. Both files of one save share the base.
    const auto valid_with = [&](std::string_view ending) {
        return files::is_safe_file_name(name + time_part + std::string(ending),
                                        files::TEMPORARY_SUFFIX_BYTES);
    };
    // Emptiness needs its own test, because the checked string includes the time and the ending
    // and so is not empty even when the name is.
    if (name.empty() || !valid_with(CUSTOMER_FILE_ENDING) || !valid_with(PROFESSIONAL_FILE_ENDING)) {
        name = files::safe_file_name(
            name, time_part.size() + LONGER_FILE_ENDING_BYTES + files::TEMPORARY_SUFFIX_BYTES, "未命名项目");
    }
    return name + time_part;
}

// Collects hints for the professional file. They do not influence is_ready and do not stop an
// export.
std::vector<std::string>
DeliveryExportService::_quality_warnings(const std::vector<DeliveryEpisode>& episodes) {
    // Three letters in a row are needed, so short forms such as "AI" or "3D" are not reported.
    static const text::Regex english("[A-Za-z]{3,}");
    std::vector<std::string> english_eps;
    std::vector<std::string> long_eps;
    for (const auto& ep : episodes) {
        // The spaces keep the letters of neighbouring fields apart: a title ending in "A" and a
        // summary starting with "BC" must not count as a run of three. Highlights, evidence and
        // the script body are not searched.
        const std::string joined =
            ep.title + " " + ep.summary + " " + ep.opening_hook + " " + ep.ending_cliffhanger;
        if (english.contains_in(joined)) {
            english_eps.push_back(std::to_string(ep.episode_index));
        }
        // Counts characters, and exactly 24 is still accepted.
        if (text::length(ep.title) > 24) {
            long_eps.push_back(std::to_string(ep.episode_index));
        }
    }
    std::vector<std::string> out;
    if (!english_eps.empty()) {
        out.push_back("以下分集包含英文或技术词，建议交付前复核：第" + text::join(english_eps, "、") +
                      "集。");
    }
    if (!long_eps.empty()) {
        out.push_back("以下分集标题偏长，建议压缩到24字以内：第" + text::join(long_eps, "、") + "集。");
    }
    return out;
}

// ---- files --------------------------------------------------------------------------------------

namespace {

std::string version_line(const DeliveryPackage& p) {
    return std::string("版本：") + DeliveryExportService::VERSION + IDEOGRAPHIC_SPACE + "生成日期：" +
           format_time(p.generated_at, "%Y-%m-%d");
}

} // namespace

// The short version for the customer. It carries the confirmation items and phases, but leaves out
// evidence, self-check results, quality warnings and the script text, which belong to
// professional_lines.
std::vector<std::string> DeliveryExportService::customer_lines(const DeliveryPackage& p) {
    std::vector<std::string> l = {p.project_name + "｜漫剧改编客户简版",
                                  version_line(p),
                                  std::string(48, '='),
                                  "",
                                  "【先看结论】",
                                  p.plan_summary,
                                  "授权范围：" + p.authorization_summary,
                                  "客户要求：" + p.customer_request,
                                  "需求理解：" + p.requirement_summary,
                                  "",
                                  "【请客户确认】"};
    for (const auto& item : p.confirmation_items) {
        l.push_back("- " + item);
    }
    l.push_back("");
    l.push_back("【剧情阶段】");
    for (const auto& phase : phases(p)) {
        l.push_back("");
        l.push_back(fmt::format("第{}阶段｜第{}-{}集", phase.number, phase.start_episode, phase.end_episode));
        l.push_back("阶段方向：" + phase.theme);
        l.push_back("主要推进：" + phase.mainline);
        l.push_back("阶段追更点：" + phase.ending_hook);
    }
    l.push_back("");
    l.push_back(fmt::format("【{}集简明方案】", p.episodes.size()));
    for (const auto& ep : p.episodes) {
        l.push_back("");
        l.push_back(fmt::format("第{}集｜{}", ep.episode_index, ep.title));
        l.push_back(fmt::format("预计成片时长：约{}秒", ep.estimated_duration_seconds));
        l.push_back("这集讲什么：" + ep.summary);
        l.push_back("开头吸引点：" + ep.opening_hook);
        l.push_back("结尾追更点：" + ep.ending_cliffhanger);
    }
    return l;
}

// The full version with evidence, self-check and script text. It does not contain the confirmation
// items or the phases.
std::vector<std::string> DeliveryExportService::professional_lines(const DeliveryPackage& p) {
    std::vector<std::string> l = {
        p.project_name + "｜漫剧改编专业完整版",
        version_line(p),
        std::string(56, '='),
        "",
        "【项目信息】",
        "原著文件：" + p.source_file_name,
        fmt::format("原著规模：{}字 / {}章", text::group_thousands(p.source_char_count), p.chapter_count),
        "授权范围：" + p.authorization_summary,
        "客户要求：" + p.customer_request,
        "需求理解：" + p.requirement_summary,
        "最终方案：" + p.plan_summary};
    if (!p.quality_warnings.empty()) {
        l.push_back("");
        l.push_back("【内部质量提示】");
        for (const auto& warning : p.quality_warnings) {
            l.push_back("- " + warning);
        }
    }
    l.push_back("");
    l.push_back(fmt::format("【{}集完整剧本与专业依据】", p.episodes.size()));
    for (const auto& ep : p.episodes) {
        l.push_back("");
        // Builds the string in place from a count and a character, giving a divider of 56 signs as
        // wide as the one in the header.
        l.emplace_back(56, '=');
        l.push_back(fmt::format("第{}集｜{}", ep.episode_index, ep.title));
        l.push_back(fmt::format("预计成片时长：约{}秒", ep.estimated_duration_seconds));
        l.push_back("一句话剧情：" + ep.summary);
        l.push_back("开场钩子：" + ep.opening_hook);
        l.push_back("结尾悬念：" + ep.ending_cliffhanger);
        l.push_back("深度自检：" + ep.self_check_summary);
        l.push_back("");
        // The headings for highlights and evidence are written even when their lists are empty;
        // the script heading depends on there being a script.
        l.push_back("画面亮点：");
        for (const auto& item : ep.visual_highlights) {
            l.push_back("- " + item);
        }
        l.push_back("原文依据：");
        for (const auto& item : ep.source_evidence) {
            l.push_back("- " + item);
        }
        if (!ep.full_script.empty()) {
            l.push_back("");
            l.push_back("完整分集剧本：");
            // The script is added as one entry with its own line breaks inside, which file_bytes
            // converts.
            l.push_back(ep.full_script);
        }
    }
    return l;
}

// Starts with the UTF-8 byte order mark, by which Windows editors recognise the encoding. CR LF is
// first reduced to LF and then expanded: "a\r\nb\nc" becomes "a\r\nb\r\nc". Expanding directly
// would turn the first break into "\r\r\n".
std::string DeliveryExportService::file_bytes(const std::vector<std::string>& lines) {
    std::string body = "\xEF\xBB\xBF";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so the file does not end with an
        // added line break.
        if (i > 0) {
            body += "\r\n";
        }
        // Line feeds inside a value become CR LF as well; a CR LF already there stays one line end.
        body += text::replace_all(text::replace_all(lines[i], "\r\n", "\n"), "\n", "\r\n");
    }
    return body;
}

namespace {

// A file of the delivery package: where it goes and its bytes.
struct PlannedFile {
    fs::path path;
    std::string bytes;
};

// Prepares path and content in memory and touches no disk. Files planned from the same package
// share their base name, since the time comes from the package.
PlannedFile planned_file(const DeliveryPackage& package, const fs::path& output_dir,
                         const std::string& suffix, const std::vector<std::string>& lines) {
    if (!package.is_ready()) {
        throw ValueError(DeliveryExportService::NOT_READY_MESSAGE);
    }
    const fs::path path = output_dir / (DeliveryExportService::_base_name(package) + suffix);
    return {path, DeliveryExportService::file_bytes(lines)};
}

// Creates missing parent folders too, and a folder that already exists is no error. A failure is
// passed on as SystemFailure with its class and the folder's path.
void make_output_folder(const fs::path& output_dir) {
    try {
        fs::create_directories(output_dir);
    } catch (const fs::filesystem_error& e) {
        throw SystemFailure(classify_failure(e),
                            "无法创建导出文件夹：" + output_dir.string() + "\n" + user_message(e));
    }
}

fs::path write_file(const DeliveryPackage& package, const fs::path& output_dir, const std::string& suffix,
                    const std::vector<std::string>& lines) {
    // Planned before the folder is made, so a package that is not ready leaves no empty folder
    // behind.
    const PlannedFile file = planned_file(package, output_dir, suffix, lines);
    make_output_folder(output_dir);
    // Through a temporary sibling: a file replaced by a second save is never left half written.
    files::atomic_write(file.path, file.bytes);
    return file.path;
}

} // namespace

fs::path DeliveryExportService::export_customer_txt(const DeliveryPackage& package,
                                                    const fs::path& output_dir) const {
    // Tested here as well as in planned_file, because the lines are an argument and would
    // otherwise be built before the refusal.
    if (!package.is_ready()) {
        throw ValueError(NOT_READY_MESSAGE);
    }
    return write_file(package, output_dir, "_客户简版方案.txt", customer_lines(package));
}

fs::path DeliveryExportService::export_professional_txt(const DeliveryPackage& package,
                                                        const fs::path& output_dir) const {
    if (!package.is_ready()) {
        throw ValueError(NOT_READY_MESSAGE);
    }
    return write_file(package, output_dir, "_专业完整版.txt", professional_lines(package));
}

std::vector<fs::path> DeliveryExportService::export_all(const DeliveryPackage& package,
                                                        const fs::path& output_dir) const {
    if (!package.is_ready()) {
        throw ValueError(NOT_READY_MESSAGE);
    }
    // Both files are complete in memory before the folder is created, so an error while building
    // the text leaves the disk untouched.
    const PlannedFile customer =
        planned_file(package, output_dir, "_客户简版方案.txt", customer_lines(package));
    const PlannedFile professional =
        planned_file(package, output_dir, "_专业完整版.txt", professional_lines(package));
    make_output_folder(output_dir);
    // The two files go together: both are written in full before either takes its name, and a failure
    // leaves the folder as it was.
    try {
        files::atomic_write_all({{customer.path, customer.bytes}, {professional.path, professional.bytes}});
    } catch (const std::exception& e) {
        // A recognised system trouble gets its own message, which is given the combined size of
        // both files because they are written together. Other failures fall back to the general
        // text of the exception.
        const SystemTrouble kind = classify_failure(e);
        const std::string reason =
            kind == SystemTrouble::none || kind == SystemTrouble::other
                ? user_message(e)
                : trouble_message(kind, customer.bytes.size() + professional.bytes.size());
        throw SystemFailure(kind, std::string(NOTHING_WRITTEN_MESSAGE) + "\n" + reason);
    }
    // The order is fixed: the customer file first, then the professional one.
    return {customer.path, professional.path};
}

} // namespace zorvan
