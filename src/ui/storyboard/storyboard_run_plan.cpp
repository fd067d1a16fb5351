/*
 * Settles what a run is made with and whether the user must agree to it first, and picks the words
 * for a run that failed. The plan starts from the chosen mode, is bent to the episode for a run of
 * one unit, and otherwise is compared with the episode, first by mode and then by style, to see
 * whether finished units would be replaced. Failures are told apart by fixed phrases in the
 * message text, so those phrases must stay the same here and where the messages are written.
 */
#include "ui/storyboard/storyboard_run_plan.h"

#include "core/json_text.h"
#include "services/storyboard/knowledge/visual_style_preference_service.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <algorithm>
#include <initializer_list>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::scalar_form;

namespace {

// Stands in for a missing pack on both the mode and the episode, so that two missing packs compare
// as equal and raise no question.
const char* const DEFAULT_RULE_PACK_ID = "doubao_storyboard_10s";

bool contains_any(const QString& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return text.contains(QString::fromUtf8(word)); });
}

} // namespace

// The branches exclude each other, so a plan carries at most one question, and an episode without
// units gets none.
StoryboardRunPlan StoryboardRunPlan::of(const StoryboardRunRequest& request,
                                        const StoryboardModeBar::Mode& mode, const Json& episode,
                                        const std::string& custom_style) {
    StoryboardRunPlan plan;
    plan.duration = mode.duration_seconds;
    plan.rule_pack_id = mode.rule_pack_id.empty() ? DEFAULT_RULE_PACK_ID : mode.rule_pack_id;
    plan.prompt_variant = mode.prompt_variant;

    const Json& units = storyboard_ui::unit_list(episode);
    std::string episode_pack = scalar_form(member(episode, "rule_pack_id"));
    if (episode_pack.empty()) {
        episode_pack = DEFAULT_RULE_PACK_ID;
    }
    const long long episode_duration = storyboard_ui::whole(member(episode, "duration_seconds"));
    std::string episode_variant = scalar_form(member(episode, "prompt_variant"));
    // Without a variant of its own the episode takes its first unit's; otherwise the comparison
    // below could see a change of mode where there is none.
    if (episode_variant.empty() && units.is_array() && !units.empty()) {
        episode_variant = scalar_form(member(units.front(), "prompt_variant"));
    }

    // The unit has to fit its neighbours, so the episode's values replace the mode's. With a mode
    // of 10 seconds and an episode of 15 the plan gets 15; an episode duration of 0 counts as not
    // set and leaves the 10.
    if (request.unit_index) {
        plan.rule_pack_id = episode_pack;
        plan.prompt_variant = episode_variant;
        if (episode_duration != 0 && !request.optimize_duration_seconds) {
            plan.duration = static_cast<int>(episode_duration);
        }
    } else if (units.is_array() && !units.empty() &&
               (plan.rule_pack_id != episode_pack || plan.duration != episode_duration ||
                plan.prompt_variant != episode_variant)) {
        // A remake in another mode replaces every unit of the episode with what they hold of the user's.
        QString text = QStringLiteral("切换模式会重新生成本集全部分镜和关联资产。");
        // The note is placed in the middle of the message, after a comma and before a new
        // sentence, so it has to bring its own closing punctuation. An empty note drops the whole
        // passage, unit count included.
        const QString replaced = storyboard_ui::remade_work_note(episode, std::nullopt);
        if (!replaced.isEmpty()) {
            text += QStringLiteral("\n本集已完成的%1个分镜单元会被替换，").arg(units.size()) + replaced +
                    QStringLiteral("新分镜保存之前，原有分镜保持不变。\n");
        }
        plan.question_title = QStringLiteral("切换分镜模式");
        plan.question_text = text + QStringLiteral("是否继续？");
        // Set only for this question: the style question arises when the mode already matches the
        // episode, so a No there has no mode to put back.
        plan.no_restores_mode = true;
    } else if (units.is_array() && !units.empty() && !request.force_rebuild_visual_dossier) {
        // Another style remakes every finished unit of the episode in the same mode: the prompt edits
        // saved on them go too, so the user is asked first (a rebuilt dossier asks its own question).
        const std::string signature = VisualStylePreferenceService::signature(
            custom_style.empty() ? VisualStylePreferenceService::AUTO : VisualStylePreferenceService::CUSTOM,
            custom_style);
        const std::string stored = scalar_form(member(episode, "visual_style_signature"));
        // The two cases treat a missing signature differently. With the automatic style, an
        // episode that stored none is not asked about; with a custom style, an empty stored
        // signature differs from "s1" and the question is asked.
        const bool remade =
            custom_style.empty() ? !stored.empty() && stored != signature : stored != signature;
        if (remade) {
            const long long edits = std::count_if(units.begin(), units.end(), [](const Json& unit) {
                return storyboard_ui::non_blank(member(unit, "manual_prompt_override"));
            });
            // Built clause by clause: each optional part begins with its own separator and the
            // full stop comes only with the last piece, so a new clause must go before that one.
            // With 12 units, 3 of them edited, it names 12 and then 3.
            QString text = QStringLiteral("画面风格已经改变，开始制作会重新生成本集已完成的%1个分镜单元")
                               .arg(units.size());
            if (edits > 0) {
                text += QStringLiteral("，其中%1个单元保存的分镜词修改也会被新生成的分镜词替换").arg(edits);
            }
            if (scalar_form(member(episode, "status")) == "APPROVED") {
                text += QStringLiteral("；本集已经确认，重新生成后需要再次确认本集");
            }
            text += QStringLiteral("。新分镜保存之前，原有分镜保持不变。是否继续？");
            plan.question_title = QStringLiteral("重新制作本集");
            plan.question_text = text;
        }
    }
    return plan;
}

// The order of the checks decides: a request for assets only is described as such even if it is
// also marked as an optimisation, and its text leaves the duration out.
QString StoryboardRunPlan::status_text(const StoryboardRunRequest& request, int duration) {
    if (!request.unit_index) {
        return QStringLiteral("正在准备本集制作资料……");
    }
    if (request.asset_only) {
        return QStringLiteral("正在重新生成第%1个单元的当前资产提示词……").arg(*request.unit_index);
    }
    if (request.optimize_unit) {
        // Each arg() fills the lowest marker left, so the unit number must come before the
        // duration: unit 3 with 10 seconds reads "第3个10秒单元".
        return QStringLiteral("正在优化第%1个%2秒单元的分镜词及关联资产……")
            .arg(*request.unit_index)
            .arg(duration);
    }
    return QStringLiteral("正在重新生成第%1个%2秒单元的分镜词及关联资产……")
        .arg(*request.unit_index)
        .arg(duration);
}

// The two specific phrases are looked for first and return early; a message with neither is
// treated as a partly finished episode.
StoryboardRunFailure StoryboardRunFailure::of(const QString& message, const QString& route) {
    QString detail = message.trimmed();
    if (!route.isEmpty()) {
        detail = QStringLiteral("本次任务线路：%1\n").arg(route) + detail;
    }
    StoryboardRunFailure failure;
    // A failed optimisation or regeneration of one unit stores nothing: the episode is not partial, so the
    // bar and the status card keep what the reload computed from it, and nothing is left to continue.
    if (message.contains(QStringLiteral("这次没有更新成功"))) {
        failure.line =
            QStringLiteral("这次没有更新该分镜单元；原来的分镜已保留，本集保持原来的状态，仍可确认本集。");
        failure.title = QStringLiteral("本单元这次没有更新");
        failure.text = QStringLiteral("这次尝试没有更新该分镜单元，原来的分镜已保留。本集保持原来的状态，"
                                      "没有变成未完成，仍可确认本集；需要时可稍后再试。\n\n详细原因：") +
                       detail;
        return failure;
    }
    // A remake that failed before replacing every unit stored nothing of itself: the episode as it was
    // is shown again, and the next click makes it again from the start.
    if (message.contains(QStringLiteral("这次新生成的单元没有替换它们"))) {
        failure.line = QStringLiteral("本集这次没有重新制作完成，原有分镜保持不变。");
        failure.title = QStringLiteral("本集没有重新制作完成");
        failure.text =
            QStringLiteral("这次没有重新制作完成。本集原有的分镜、保存过的分镜词修改和已绑定的参考图都"
                           "保持不变；需要时可再次点击“开始制作本集”重新制作。\n\n详细原因：") +
            detail;
        return failure;
    }
    // Set only after both early returns, whose cases keep the progress that is shown.
    failure.clears_progress = true;
    failure.line = QStringLiteral("本次没有全部完成，已完成单元和上游档案均已保留，可继续生成。");
    // One of these words is enough to turn the warning into an information box. A message with
    // "资产" gets the title "已保存，可继续生成"; one with none of the four keeps warns at true. The progress
    // line is the same for both.
    if (contains_any(detail, {"绑定", "节拍", "结构", "资产"})) {
        failure.warns = false;
        failure.title = QStringLiteral("已保存，可继续生成");
        failure.text =
            QStringLiteral("部分分镜已经保存。系统刚才尝试自动整理失败单元，但仍有一个单元需要继续生成。\n\n"
                           "请再次点击“开始制作本集”，系统会从未完成的位置继续，不会重复已保存内容。\n\n"
                           "详细原因：") +
            detail;
    } else {
        failure.title = QStringLiteral("本集暂未全部完成");
        failure.text =
            QStringLiteral("已完成的分镜不会丢失。请稍后再次点击“开始制作本集”继续。\n\n详细原因：") + detail;
    }
    return failure;
}

} // namespace zorvan
