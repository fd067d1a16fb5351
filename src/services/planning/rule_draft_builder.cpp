/*
 * Drafts episodes from chapters by fixed rules. _build_drafts merges chapters when there are fewer
 * episodes than chapters, and otherwise gives each chapter a number of episodes and cuts its text
 * near sentence ends. _allocate_planned_durations then shares the running time over the finished
 * drafts by text length, within the limits from _duration_constraints. The remaining helpers
 * derive short descriptive texts and assemble the plan record as JSON. Nothing is kept between
 * calls, and text positions count characters rather than bytes.
 */
#include "services/planning/rule_draft_builder.h"

#include "core/py_values.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace zorvan {

namespace {

long long text_length(const std::string& s) {
    return static_cast<long long>(text::length(s));
}

// Places where an episode may end. The ASCII full stop isn't one of them, so a number such as
// "3.5" offers no cut inside it.
bool is_cut_char(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?' || c == U'；' || c == U';' ||
           c == U'\n';
}

// Narrower than is_cut_char: semicolons and line breaks may separate episodes but don't end a
// sentence.
bool is_sentence_end(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?';
}

// The cleaned text split at every single sentence-end character, pieces trimmed, empty ones dropped.
std::vector<std::u32string> sentences_of(const std::u32string& cleaned) {
    std::vector<std::u32string> out;
    std::size_t start = 0;
    // The index runs one past the end so that text after the last mark is flushed as a piece too.
    // The marks themselves are left out, and "？！" yields an empty piece between them that is
    // dropped.
    for (std::size_t i = 0; i <= cleaned.size(); ++i) {
        if (i < cleaned.size() && !is_sentence_end(cleaned[i])) {
            continue;
        }
        std::string piece = text::trim(text::to_utf8(std::u32string_view(cleaned).substr(start, i - start)));
        if (!piece.empty()) {
            out.push_back(text::to_u32(piece));
        }
        start = i + 1;
    }
    return out;
}

} // namespace

// Gives each chapter one episode and shares the rest by character count, with the largest
// fractions served first. For chapters of 300 and 100 characters and 7 episodes, 5 remain: quotas
// 3.75 and 1.25 give 4 and 2, and the last one goes to the first chapter, so 5 and 2.
std::vector<int> RuleDraftBuilder::_allocate_episodes(const std::vector<db::SourceChapter>& chapters,
                                                      int episode_count) {
    const std::size_t n = chapters.size();
    std::vector<int> counts(n, 1);
    const long long remaining = static_cast<long long>(episode_count) - static_cast<long long>(n);
    // With fewer episodes than chapters this returns more than was asked for, one each;
    // _build_drafts sends that case to _group_chapters instead.
    if (n == 0 || remaining <= 0) {
        return counts;
    }
    std::vector<long long> weights(n);
    long long total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // At least 1, so that chapters without characters can't make the total 0 and the quota a
        // division by zero.
        weights[i] = std::max(1, chapters[i].char_count);
        total += weights[i];
    }
    // A chapter never takes more episodes than it has characters: each episode needs text of its own.
    auto room = [&](std::size_t i) { return static_cast<long long>(std::max(1, chapters[i].char_count)); };
    std::vector<double> fractions(n);
    long long handed = 0;
    long long leftover = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double quota = static_cast<double>(remaining * weights[i]) / static_cast<double>(total);
        const double whole = std::floor(quota);
        fractions[i] = quota - whole;
        long long want = 1 + static_cast<long long>(whole);
        // Counts the full quota even when the chapter is capped below; the part cut off is
        // recorded in leftover, so no episode is lost or counted twice.
        handed += static_cast<long long>(whole);
        if (want > room(i)) {
            leftover += want - room(i);
            want = room(i);
        }
        counts[i] = static_cast<int>(want);
    }
    // Adds what rounding down left over to what the caps released.
    leftover += remaining - handed;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // A stable sort keeps chapter order among equal fractions, so the same input gives the same
    // allocation.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return fractions[a] > fractions[b]; });
    // Each pass gives at most one episode to a chapter with room, and passes repeat because the
    // caps can release more episodes than there are chapters.
    while (leftover > 0) {
        bool gave = false;
        for (std::size_t i : order) {
            if (leftover == 0) {
                break;
            }
            if (counts[i] < room(i)) {
                ++counts[i];
                --leftover;
                gave = true;
            }
        }
        if (!gave) {
            // Fewer characters than episodes (the caller's contract excludes it): keep the count exact;
            // the pieces then come out empty and the caller refuses them.
            for (std::size_t k = 0; leftover > 0; k = (k + 1) % n, --leftover) {
                ++counts[order[k]];
            }
        }
    }
    return counts;
}

// Merges neighbouring chapters into groups of nearly equal number, not length. 7 chapters in 3
// groups give 2 (from 2.33), 2 (from 2.5, halves going to even) and the remaining 3. A count of 0
// or less gives no drafts.
std::vector<RuleDraft> RuleDraftBuilder::_group_chapters(const std::vector<db::SourceChapter>& chapters,
                                                         int episode_count) {
    std::vector<RuleDraft> out;
    const long long n = episode_count;
    std::size_t cursor = 0;
    for (long long g = 0; g < n && cursor < chapters.size(); ++g) {
        const long long rest = static_cast<long long>(chapters.size() - cursor);
        const long long groups_left = n - g;
        long long take = 0;
        if (g == n - 1) {
            take = rest;
        } else {
            take = std::max(
                1LL, py::round_half_even(static_cast<double>(rest) / static_cast<double>(groups_left)));
            // Leaves at least one chapter for each group still to come; rounding up could
            // otherwise starve the last ones.
            if (rest - take < groups_left - 1) {
                take = rest - (groups_left - 1);
            }
        }
        // Keeps the slice inside the chapters that are left, even if fewer remain than groups.
        take = std::clamp(take, 1LL, rest);
        const auto& first = chapters[cursor];
        const auto& last = chapters[cursor + static_cast<std::size_t>(take) - 1];
        RuleDraft d;
        std::vector<std::string> texts;
        for (long long k = 0; k < take; ++k) {
            texts.push_back(chapters[cursor + static_cast<std::size_t>(k)].raw_text);
        }
        d.text = text::join(texts, "\n");
        d.title = first.chapter_title + "—" + last.chapter_title;
        d.start_chapter = first.chapter_index;
        d.end_chapter = last.chapter_index;
        d.chapter_title = first.chapter_title + " 至 " + last.chapter_title;
        // The start offset belongs to the first chapter and the end offset to the last one;
        // neither is a position in the joined text.
        d.start_offset = 0;
        d.end_offset = static_cast<int>(text::length(last.raw_text));
        out.push_back(std::move(d));
        cursor += static_cast<std::size_t>(take);
    }
    return out;
}

// Cuts the text into exactly the given number of adjoining pieces, each cut as near as possible to
// an even split. With 10 characters, 2 parts and marks ending at 4 and 7, the ideal is 5 and the
// cut falls at 4.
std::vector<TextPiece> RuleDraftBuilder::_split_text(std::string_view text_in, int parts) {
    const std::u32string t = text::to_u32(text_in);
    const long long length = static_cast<long long>(t.size());
    if (parts <= 1) {
        return {TextPiece{0, static_cast<int>(length), std::string(text_in)}};
    }
    std::vector<long long> candidates;
    for (long long i = 0; i < length; ++i) {
        if (is_cut_char(t[static_cast<std::size_t>(i)])) {
            // The cut lies after the mark, so punctuation stays with the piece it closes.
            candidates.push_back(i + 1);
        }
    }
    std::vector<long long> cuts;
    long long previous = 0;
    for (int i = 1; i < parts; ++i) {
        const long long ideal =
            py::round_half_even(static_cast<double>(length * i) / static_cast<double>(parts));
        // These limits keep one character for this piece and one for each later piece: with 10
        // characters in 3 parts, the first cut may lie between 1 and 8.
        const long long minimum = previous + 1;
        const long long maximum = length - (parts - i);
        long long chosen = ideal;
        bool found = false;
        auto it = std::lower_bound(candidates.begin(), candidates.end(), minimum);
        for (; it != candidates.end() && *it <= maximum; ++it) {
            // Candidates ascend: the first one at the smallest distance is the earlier on a tie.
            if (!found || std::llabs(*it - ideal) < std::llabs(chosen - ideal)) {
                chosen = *it;
                found = true;
            } else if (*it > ideal) {
                // Past the ideal point the distance only grows, so no later candidate can be
                // nearer.
                break;
            }
        }
        // Without a usable mark the ideal position itself is used. The minimum wins over the
        // maximum when the text is too short, which keeps the cuts ascending even past the end.
        chosen = std::max(minimum, std::min(chosen, maximum));
        cuts.push_back(chosen);
        previous = chosen;
    }
    std::vector<TextPiece> out;
    long long start = 0;
    cuts.push_back(length);
    for (long long cut : cuts) {
        // Cuts beyond the end are pulled back here. One character in 3 parts gives one piece of 1
        // and two empty ones, so the number of pieces still matches the number asked for.
        const long long s = std::min(start, length);
        const long long e = std::max(s, std::min(cut, length));
        out.push_back(TextPiece{static_cast<int>(s), static_cast<int>(e),
                                text::to_utf8(std::u32string_view(t).substr(
                                    static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)))});
        start = cut;
    }
    return out;
}

std::string RuleDraftBuilder::_episode_title(const std::string& chapter_title, int part_index, int parts) {
    if (parts <= 1) {
        return chapter_title;
    }
    if (parts == 2 || parts == 3) {
        static const char* const TWO[] = {"上", "下"};
        static const char* const THREE[] = {"上", "中", "下"};
        // part_index counts from 1; the clamp keeps the lookup inside the array for any other
        // value.
        const int i = std::clamp(part_index, 1, parts) - 1;
        return chapter_title + "（" + (parts == 2 ? TWO[i] : THREE[i]) + "）";
    }
    // From four parts on the title carries numbers, such as "（2/5）".
    return fmt::format("{}（{}/{}）", chapter_title, part_index, parts);
}

std::vector<RuleDraft> RuleDraftBuilder::_build_drafts(const std::vector<db::SourceChapter>& chapters,
                                                       int episode_count) {
    // A negative count is treated as 0, since converting it straight to an unsigned type would
    // make it huge and skip the grouping.
    if (static_cast<std::size_t>(std::max(0, episode_count)) < chapters.size()) {
        return _group_chapters(chapters, episode_count);
    }
    const auto counts = _allocate_episodes(chapters, episode_count);
    std::vector<RuleDraft> out;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const auto& ch = chapters[i];
        // counts runs parallel to chapters, and each entry is at least 1, so no chapter is left
        // without a draft.
        const auto pieces = _split_text(ch.raw_text, counts[i]);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            RuleDraft d;
            d.title = _episode_title(ch.chapter_title, static_cast<int>(k) + 1, counts[i]);
            d.start_chapter = ch.chapter_index;
            d.end_chapter = ch.chapter_index;
            d.chapter_title = ch.chapter_title;
            d.start_offset = pieces[k].start;
            d.end_offset = pieces[k].end;
            d.text = pieces[k].text;
            out.push_back(std::move(d));
        }
    }
    return out;
}

// Works in seconds throughout. Without a selection it assumes one episode of 60 seconds.
DurationConstraints RuleDraftBuilder::_duration_constraints(const db::Requirement* requirement,
                                                            const db::AdaptationPlanSelection* selection) {
    const long long preferred = selection ? selection->episode_duration_seconds : 60;
    const long long count = std::max(1LL, selection ? static_cast<long long>(selection->episode_count) : 1LL);
    // The total is raised to 15 seconds per episode if the selection asks for less.
    const long long target =
        std::max(count * 15,
                 selection ? static_cast<long long>(selection->total_duration_seconds) : count * preferred);
    const double t = static_cast<double>(target);
    if (!requirement) {
        return {target, py::round_half_even(t * 0.9), py::round_half_even(t * 1.1),
                std::max(15LL, preferred - 15), preferred + 15};
    }
    const long long min_episode = requirement->min_episode_seconds;
    const long long max_episode = requirement->max_episode_seconds;
    // Both episode bounds equal the preferred length, so the later balancing has nothing to move.
    if (requirement->duration_mode == "FIXED") {
        return {target, target, target, preferred, preferred};
    }
    long long min_total = 0;
    long long max_total = 0;
    // This scheme takes the total range from the requirement, converted from minutes; the others
    // allow about a tenth either side of the target.
    if (selection && selection->scheme_code == "C") {
        min_total = static_cast<long long>(requirement->min_total_minutes) * 60;
        max_total = static_cast<long long>(requirement->max_total_minutes) * 60;
    } else {
        min_total = static_cast<long long>(std::floor(t * 0.9));
        max_total = static_cast<long long>(std::ceil(t * 1.1));
    }
    // The total must be reachable by the episodes: 10 episodes of 45 to 75 seconds allow 450 to
    // 750, so a target of 600 keeps its 540 to 660.
    min_total = std::max(count * min_episode, min_total);
    max_total = std::min(count * max_episode, max_total);
    // With the same episodes a target of 1000 gives 900 to 750, which cross. Both ends then become
    // 750, the reachable total nearest to the target.
    if (min_total > max_total) {
        const long long both = std::max(count * min_episode, std::min(target, count * max_episode));
        min_total = both;
        max_total = both;
    }
    return {target, min_total, max_total, min_episode, max_episode};
}

// Gives each draft a share in proportion to its length, clamps it, then settles the difference
// second by second. For 180 seconds, lengths 400, 100 and 100 and bounds of 45 to 75, the shares
// 120, 30 and 30 become 75, 45 and 45; the missing 15 go to the last two, giving 75, 53 and 52.
std::vector<int> RuleDraftBuilder::_allocate_planned_durations(const std::vector<RuleDraft>& drafts,
                                                               const db::AdaptationPlanSelection* selection,
                                                               const db::Requirement* requirement) {
    const DurationConstraints c = _duration_constraints(requirement, selection);
    if (drafts.empty()) {
        return {};
    }
    // Bounds that cross (a requirement row edited by hand) must not make std::clamp undefined.
    auto clamp = [](long long v, long long lo, long long hi) { return std::max(lo, std::min(v, hi)); };
    const long long target = clamp(c.target, c.min_total, c.max_total);
    std::vector<long long> weights;
    long long total = 0;
    for (const auto& d : drafts) {
        // An empty draft still weighs 1, which also keeps the total above 0 for the division.
        weights.push_back(std::max(1LL, text_length(d.text)));
        total += weights.back();
    }
    std::vector<long long> seconds;
    long long sum = 0;
    for (long long w : weights) {
        const long long s =
            clamp(py::round_half_even(static_cast<double>(target * w) / static_cast<double>(total)),
                  c.min_episode, c.max_episode);
        seconds.push_back(s);
        sum += s;
    }
    long long difference = target - sum;
    std::vector<std::size_t> order(drafts.size());
    std::iota(order.begin(), order.end(), 0);
    // Missing seconds go to the longest texts first; surplus seconds are taken from the shortest
    // first.
    if (difference > 0) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    } else {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return weights[a] < weights[b]; });
    }
    while (difference != 0) {
        bool changed = false;
        for (std::size_t i : order) {
            if (difference == 0) {
                break;
            }
            if (difference > 0 && seconds[i] < c.max_episode) {
                ++seconds[i];
                --difference;
                changed = true;
            } else if (difference < 0 && seconds[i] > c.min_episode) {
                --seconds[i];
                ++difference;
                changed = true;
            }
        }
        // Once each episode sits at its bound, nothing can move and the loop would never end. The
        // sum may then differ from the target, as with fixed-length episodes.
        if (!changed) {
            break;
        }
    }
    return std::vector<int>(seconds.begin(), seconds.end());
}

std::string RuleDraftBuilder::_clean(std::string_view t) {
    return text::normalized_key(t);
}

std::string RuleDraftBuilder::_core_event(std::string_view t) {
    const std::string cleaned = _clean(t);
    // Text of 100 characters is kept as it is; longer text is cut to 100 and the ellipsis comes on
    // top.
    if (text::length(cleaned) > 100) {
        return text::left(cleaned, 100) + "……";
    }
    return cleaned;
}

std::string RuleDraftBuilder::_opening_hook(std::string_view t) {
    const std::u32string cleaned = text::to_u32(_clean(t));
    const auto sentences = sentences_of(cleaned);
    // Text that is empty or holds nothing but end marks has no sentences, so the cleaned text
    // itself is used.
    const std::u32string& first = sentences.empty() ? cleaned : sentences.front();
    return "开场切入：" + text::to_utf8(std::u32string_view(first).substr(0, 70));
}

std::string RuleDraftBuilder::_ending_suspense(std::string_view t) {
    const std::u32string cleaned = text::to_u32(_clean(t));
    const auto sentences = sentences_of(cleaned);
    const std::u32string& last = sentences.empty() ? cleaned : sentences.back();
    // Keeps the end of the last sentence, where the hook keeps the start of the first: of 100
    // characters, the last 70 remain. The size test prevents the unsigned subtraction from
    // wrapping.
    const std::size_t from = last.size() > 70 ? last.size() - 70 : 0;
    return "结尾悬念：" + text::to_utf8(std::u32string_view(last).substr(from));
}

// Whether candidate_id is set decides the kind of record: with it, the AI record type, the
// candidate's id and the offsets within chapters are written; without it, only whole chapters are
// named.
Json RuleDraftBuilder::_plan_record(const db::AdaptationPlanSelection& selection,
                                    const std::vector<db::EpisodePlan>& rows,
                                    const std::optional<std::string>& candidate_id) {
    // Created as an array up front, so a plan without rows still carries an empty list.
    Json episodes = Json::array();
    for (const auto& r : rows) {
        Json e = Json::object();
        e["episode_id"] = r.id;
        e["episode_index"] = r.episode_index;
        e["title"] = r.episode_title;
        e["source_start_chapter"] = r.source_start_chapter_index;
        e["source_end_chapter"] = r.source_end_chapter_index;
        if (candidate_id) {
            e["source_start_offset"] = r.source_start_offset;
            e["source_end_offset"] = r.source_end_offset;
        }
        e["planned_duration_seconds"] = r.planned_duration_seconds;
        e["core_event"] = r.core_event;
        e["opening_hook"] = r.opening_hook;
        e["ending_suspense"] = r.ending_suspense;
        episodes.push_back(std::move(e));
    }
    Json record = Json::object();
    record["record_type"] =
        candidate_id ? EpisodePlanConstants::AI_PLAN_RECORD_TYPE : EpisodePlanConstants::DRAFT_RECORD_TYPE;
    record["selection_id"] = selection.id;
    record["approval_status"] = "DRAFT";
    if (candidate_id) {
        record["candidate_id"] = *candidate_id;
    }
    record["episodes"] = std::move(episodes);
    return record;
}

} // namespace zorvan
