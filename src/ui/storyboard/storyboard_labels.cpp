/*
 * Translates the codes stored with storyboards into the Chinese texts shown to the user. Each
 * table is a function-local static, built on its first call and then handed out by reference, so
 * callers share one copy and no table depends on the start-up order of other globals. known_label
 * searches a table, and label_for builds on it with a fallback for codes the table does not have.
 */
#include "ui/storyboard/storyboard_labels.h"

namespace zorvan {

const StoryboardLabels::LabelTable& StoryboardLabels::TYPE_LABELS() {
    static const LabelTable table{{"CHARACTER", QStringLiteral("人物")},
                                  {"LOCATION", QStringLiteral("场景")},
                                  {"PROP", QStringLiteral("道具")}};
    return table;
}

const StoryboardLabels::LabelTable& StoryboardLabels::DECISION_LABELS() {
    // The codes are the keys and must match the stored values exactly; the texts can be reworded
    // without touching any data.
    static const LabelTable table{{"NEW", QStringLiteral("新建参考图")},
                                  {"REUSE", QStringLiteral("复用已有图")},
                                  {"STATE", QStringLiteral("生成状态版本")},
                                  {"NO_ASSET", QStringLiteral("无需独立资产")}};
    return table;
}

const StoryboardLabels::LabelTable& StoryboardLabels::PREPARATION_LABELS() {
    // The exporter compares the code "SKIPPED" itself, not this label, when it leaves out a
    // reference image.
    static const LabelTable table{{"PENDING_IMAGE", QStringLiteral("待生图")},
                                  {"MISSING_REFERENCE", QStringLiteral("待上传原图")},
                                  {"WAITING_MASTER", QStringLiteral("先准备母版")},
                                  {"BOUND", QStringLiteral("已上传并绑定")},
                                  {"SKIPPED", QStringLiteral("已跳过（本镜不生成）")},
                                  {"NOT_REQUIRED", QStringLiteral("无需准备")}};
    return table;
}

const StoryboardLabels::LabelTable& StoryboardLabels::ROLE_LABELS() {
    static const LabelTable table{{"CHARACTER_MASTER", QStringLiteral("人物五官母版")},
                                  {"CHARACTER_STATE", QStringLiteral("当前人物状态")},
                                  {"CHARACTER_TEMPLATE", QStringLiteral("临时人物模板")},
                                  {"SCENE_MASTER_VIEW", QStringLiteral("场景空间模板")},
                                  {"SCENE_STATE", QStringLiteral("场景当前状态")},
                                  {"TEMPORARY_SCENE", QStringLiteral("一次性场景（不入库）")},
                                  {"PROP_MASTER", QStringLiteral("道具基础母版")},
                                  {"PROP_STATE", QStringLiteral("当前道具状态")},
                                  {"ORDINARY_PROP", QStringLiteral("普通道具")}};
    return table;
}

const StoryboardLabels::LabelTable& StoryboardLabels::EPISODE_STATUS_LABELS() {
    static const LabelTable table{
        {"NOT_STARTED", QStringLiteral("待生成")},         {"PARTIAL", QStringLiteral("可继续生成")},
        {"AWAITING_ASSETS", QStringLiteral("待准备资产")}, {"READY_FOR_REVIEW", QStringLiteral("待确认")},
        {"DRAFT", QStringLiteral("旧版待检查")},           {"APPROVED", QStringLiteral("已确认")}};
    return table;
}

// An unknown code is shown as it is instead of as a blank: with TYPE_LABELS, "PROP" gives 道具,
// while "VEHICLE" would come back as "VEHICLE".
QString StoryboardLabels::label_for(const LabelTable& table, const std::string& key) {
    return known_label(table, key).value_or(QString::fromStdString(key));
}

// Returns nothing for an unknown code, for callers that must tell it from a known one, which
// label_for hides.
std::optional<QString> StoryboardLabels::known_label(const LabelTable& table, const std::string& key) {
    for (const auto& [code, label] : table) {
        // The comparison is exact, so "prop" does not find "PROP", and an empty key finds nothing
        // in the tables here.
        if (code == key) {
            return label;
        }
    }
    return std::nullopt;
}

// Holds whole sentences instead of short labels. Where a text is split over several lines, the
// neighbouring literals join into one string without a break or a space.
const StoryboardLabels::LabelTable& StoryboardLabels::ADVISORY_LABELS() {
    static const LabelTable table{
        {"NARRATIVE_DENSITY",
         QStringLiteral(
             "这一镜头要表达的动作或信息较多，可能会出现动作来不及完成。建议压缩动作或增加镜头时长。")},
        {"GENERIC_UNIT_TITLE",
         QStringLiteral("这个分镜标题太笼统，不方便查找和管理。系统会根据核心事件自动生成更清楚的标题。")},
        {"CHARACTER_STATE_CONTAMINATED",
         QStringLiteral("人物参考图描述中混入了场景或临时动作，可能把教室、房间或动作背景画进人物图。"
                        "系统只保留人物本身的年龄、服装、发型和身体状态。")},
        {"CHARACTER_STATE_PROMPT_QUALITY",
         QStringLiteral("人物参考图没有清楚说明完整服装状态，可能导致衣服、鞋袜或身体状态不稳定。"
                        "系统会按当前题材和剧情自动补全。")},
        {"VISIBLE_PROP_DISABLED", QStringLiteral("画面中会出现的道具还没有绑定参考图，可能导致道具外观前后不"
                                                 "一致。系统会自动启用对应道具参考图。")},
        {"DUPLICATE_SCENE_ALIAS", QStringLiteral("同一个分镜里出现了可能指向同一地点的多个场景名称，可能导致"
                                                 "空间跳变。系统会合并相同场景或保留明确转场。")},
        {"SCENE_AUDIO_MISMATCH",
         QStringLiteral(
             "画面场景和环境声音指向不同地点，可能造成声音与画面不匹配。系统会统一当前场景的环境声。")},
        {"DUPLICATE_SPOKEN_CONTENT",
         QStringLiteral("同一段信息被重复说出，可能造成台词或旁白重复。系统会保留定稿剧本中的一次表达。")},
    };
    return table;
}

} // namespace zorvan
