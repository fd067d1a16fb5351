/*
 * Reads two numbers out of the prompt, the confirmed episode count and the highest event block,
 * and divides the blocks in order and nearly evenly among the episodes. The remaining text is
 * fixed filler, so equal prompts get equal answers.
 */
#pragma once

// The fake text model's answer to an AI episode-planning request, read off the request's own prompt.

#include "core/json.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace zorvan::test {

// The plan answer: the episodes the prompt asks for, each over its share of the event blocks P0001...
inline Json plan_answer_for_prompt(const std::string& user_prompt) {
    static const text::Regex episodes_re("【客户已确认集数】(\\d+)集");
    static const text::Regex blocks_re("P0001至P(\\d+)");
    long long episodes = 1;
    if (auto m = episodes_re.search(user_prompt)) {
        // With no confirmed count in the prompt, or a count of 0, the plan has one episode, which
        // also keeps the divisor below from being zero.
        episodes = std::max(1LL, std::stoll(m->str(1)));
    }
    long long blocks = episodes;
    if (auto m = blocks_re.search(user_prompt)) {
        // There are never fewer blocks than episodes: 3 episodes over 2 blocks would make the
        // first share run from P0001 back to P0000.
        blocks = std::max(blocks, std::stoll(m->str(1)));
    }
    Json items = Json::array();
    for (long long i = 0; i < episodes; ++i) {
        const std::string n = std::to_string(i + 1);
        // Whole-number division starts each share right after the previous end: 3 episodes over 10
        // blocks give P0001-P0003, P0004-P0006 and P0007-P0010.
        items.push_back(Json{{"episode_index", i + 1},
                             {"title", "第" + n + "集"},
                             {"start_unit", fmt::format("P{:04d}", i * blocks / episodes + 1)},
                             {"end_unit", fmt::format("P{:04d}", (i + 1) * blocks / episodes)},
                             {"core_event", "第" + n + "集推进"},
                             {"opening_hook", "第" + n + "集开场"},
                             {"ending_suspense", "第" + n + "集的悬念"},
                             {"episode_goal", "推进主线"},
                             {"core_conflict", "人物冲突"},
                             {"must_keep_events", Json::array()},
                             {"character_state_change", "人物由犹豫转为坚定"},
                             {"mid_escalation", "阻力升级"},
                             {"turning_point", "转折出现"},
                             {"stage_result", "阶段结果"},
                             {"handoff_to_next", "引出下一集"},
                             {"boundary_reason", "事件完整"},
                             {"boundary_risk", "无"}});
    }
    return Json{{"episodes", std::move(items)}};
}

} // namespace zorvan::test
