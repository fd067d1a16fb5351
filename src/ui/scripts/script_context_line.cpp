/*
 * Chooses the one sentence, colour and weight that describe the story context by testing its
 * possible states in a fixed order and returning at the first that fits. Scripts that are all
 * imported come first, then, while no context version is known, the archive of the original, and
 * last the plain line about the fact index. A standard exception from a read ends the search
 * early, and the plain line is then worded from whatever version was known by that point.
 */
#include "ui/scripts/script_context_line.h"

#include "core/json_text.h"
#include "services/project/story_dossier_service.h"
#include "services/source/story_context_service.h"
#include "ui/shell/widgets/group_thousands.h"

#include <algorithm>
#include <exception>

namespace zorvan {

namespace {

// Shared by the two lines that say nothing has been built yet.
const QString GREY = QStringLiteral("#667085");

} // namespace

ScriptContextLine compose_script_context_line(const ProjectContext& ctx, const EpisodeScriptService& service,
                                              std::optional<int> version,
                                              const std::vector<ScriptWorkspaceItem>* known_items) {
    auto show = [](const QString& text, const QString& colour, bool bold) {
        return ScriptContextLine{text, colour, bold};
    };
    try {
        StoryContextService story;
        // A version passed in is shown as given, without a lookup. `version` is a by-value
        // parameter, so one found here outlives the try block and still words the plain line if a
        // later read throws.
        if (!version) {
            if (const auto profile = story.get_current(ctx)) {
                version = profile->version_no;
            }
        }
        // Only a null pointer causes a read; an empty list from the caller counts as already read.
        const auto items = known_items != nullptr ? *known_items : service.list_latest(ctx);
        // all_of is true for an empty range, so without the emptiness test a project with no
        // scripts would be taken for a fully imported one.
        const bool all_imported =
            !items.empty() && std::all_of(items.begin(), items.end(), [](const ScriptWorkspaceItem& item) {
                return EpisodeScriptService::is_manual_import(item.script ? &*item.script : nullptr);
            });
        // Both outcomes return, so the archive and the fact index are not mentioned here unless a
        // read throws. A production dossier with another source_type counts as not built yet.
        if (all_imported) {
            const DossierSnapshot snapshot = StoryDossierService().get_active_snapshot(ctx);
            const auto& production = snapshot["PRODUCTION"];
            if (production && production->content.is_object() &&
                json_text::member_text(production->content, "source_type") == "CUSTOMER_SCRIPT_IMPORT") {
                return show(
                    QStringLiteral(
                        "✓ 客户导入剧本制作档案 v%1 已建立｜后续人物、场景、道具和分镜均以这份剧本为准")
                        .arg(production->version_no),
                    QStringLiteral("#137333"), true);
            } else {
                return show(
                    QStringLiteral("○ "
                                   "客户完整剧本已导入｜确认整部剧本后自动建立制作档案，无需重新上传或调用AI"
                                   "智能引擎改写"),
                    GREY, false);
            }
        }
        // With version 3 known this block is skipped and the plain line reports v3. An archive
        // status not tested below also falls through to the plain line.
        if (!version) {
            if (const auto archive = story.get_original_archive(ctx, true)) {
                if (StoryContextService::READY_STATUSES.count(archive->status)) {
                    // A missing review is read as an empty object; validation then stays empty and
                    // both counts below come out as 0.
                    const Json review =
                        json_text::loads_or(archive->review_json.value_or("{}"), Json::object());
                    Json validation = Json::object();
                    if (review.is_object()) {
                        if (const auto it = review.find("evidence_validation");
                            it != review.end() && it->is_object()) {
                            validation = *it;
                        }
                    }
                    // The type is tested before get(), which would throw on a string and let the
                    // outer catch swap the archive line for the plain one.
                    auto count = [&](const char* key) -> long long {
                        const auto it = validation.find(key);
                        return it != validation.end() && it->is_number() ? it->get<long long>() : 0;
                    };
                    const bool needs_review =
                        QString::fromStdString(json_text::member_text(review, "quality_status")).toUpper() ==
                        QLatin1String("NEEDS_REVIEW");
                    const QString quality = needs_review
                                                ? QStringLiteral("事实质量待复核")
                                                : QStringLiteral("引文坐标%1/%2条达标，事实语义未验收")
                                                      .arg(count("verified_fact_evidence"))
                                                      .arg(count("required_fact_evidence"));
                    // The quality text goes in last, because each chained arg() scans the whole
                    // string again for markers. The colour is the same with or without an
                    // outstanding review; only the mark and the quality text differ.
                    return show(
                        QStringLiteral("%1 原著建档流程 v%2 "
                                       "已完成｜%3字、%4段完整覆盖｜%5；当前分集映射会在生成前自动建立")
                            .arg(needs_review ? QStringLiteral("!") : QStringLiteral("✓"))
                            .arg(archive->version_no)
                            .arg(group_thousands(archive->source_char_count))
                            .arg(archive->segment_count)
                            .arg(quality),
                        QStringLiteral("#9a6700"), true);
                }
                if (archive->status == "PENDING" || archive->status == "RUNNING") {
                    return show(
                        QStringLiteral("○ 原著基础档案正在后台建立｜已保存%1/%2段；生成会等待档案完成")
                            .arg(archive->completed_segment_count)
                            .arg(archive->segment_count),
                        QStringLiteral("#2459a9"), false);
                }
                if (archive->status == "FAILED") {
                    return show(QStringLiteral("! 原著基础档案上次完成%1/%2段｜本次只重试未完成分段")
                                    .arg(archive->completed_segment_count)
                                    .arg(archive->segment_count),
                                QStringLiteral("#b42318"), false);
                }
            }
        }
    } catch (const std::exception&) {
        // Fall through to the plain line below.
    }
    // Reached when no state above returned or a read threw. If the lookup gave 5 and the script
    // list then failed, the line still reports v5.
    if (!version) {
        return show(QStringLiteral("○ 原著轻量事实索引尚未建立｜首次生成前会完整阅读授权原文，只需一次"),
                    GREY, false);
    } else {
        return show(
            QStringLiteral("✓ 原著轻量事实索引 v%1 已建立｜逐集仍以对应授权原文为最高依据").arg(*version),
            QStringLiteral("#137333"), true);
    }
}

} // namespace zorvan
