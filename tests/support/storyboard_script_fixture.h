/*
 * Builds three hand-written JSON values that describe one story from different sides: the script,
 * the visual description of its world, and the asset records with their image state. They are tied
 * together only by repeated strings: the dossier and the asset index share asset ids and names,
 * and the script uses the same character, place and prop names in its scenes. A rename in one
 * therefore has to be carried into the others by hand. Each call builds a new value, so a test may
 * change what it gets without affecting another.
 */
#pragma once

#include "core/json.h"

// An approved step-5 episode script for the storyboard engine tests: three structured scenes with eight
// beats (action, dialogue and narration; one heading with an arrow), a 30-second target and the
// rendered text that step 5 writes beside the scenes.
//
// Ledger: S1-B1..S1-B3 in 林晚的房间, S2-B1 老街, S2-B2 and S2-B3 旧书店, S3-B1 and S3-B2 in
// 旧书店阁楼.
//
// Beside it the visual dossier of the same story (林晚 and 店主 with possible states; two recurring
// places and a one-off attic; the key, the box, a mobile phone, a landline and a letter) and the local
// asset index a run builds from the saved workspace: the library entries (林晚's master, the bookshop
// view and the key bound to images) and the one-off attic card.
namespace zorvan::test {

// The story is written out twice, once as structured scenes and once as rendered text, and nothing
// here derives one from the other. A changed beat, speaker or heading must be edited in both.
inline Json storyboard_script() {
    // The speaker key is present on every beat and is an empty string for action and narration, so
    // only dialogue names someone.
    auto beat = [](const char* type, const char* speaker, const char* content) {
        return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
    };
    // The beats carry no ids themselves. The ledger above numbers them by scene and by place
    // within the scene, so S2-B2 is the second beat of scene 2, where the bookshop door opens and
    // the place changes. Adding or reordering beats shifts the ids that tests refer to.
    Json scenes = Json::array({
        Json{{"scene_no", 1},
             {"location", "林晚的房间"},
             {"time", "夜"},
             {"characters", Json::array({"林晚"})},
             {"offscreen_characters", Json::array()},
             {"props", Json::array({"旧相册", "旧钥匙"})},
             {"purpose", "林晚发现外婆留下的钥匙"},
             {"beats", Json::array({beat("ACTION", "", "林晚坐在书桌前翻看旧相册。"),
                                    beat("ACTION", "", "一把旧钥匙从相册里滑落。"),
                                    beat("DIALOGUE", "林晚", "这是外婆的钥匙。")})}},
        Json{{"scene_no", 2},
             {"location", "老街→旧书店"},
             {"time", "连续"},
             {"characters", Json::array({"林晚", "店主"})},
             {"offscreen_characters", Json::array()},
             {"props", Json::array({"旧钥匙"})},
             {"purpose", "林晚找到外婆常去的书店"},
             {"beats", Json::array({beat("ACTION", "", "林晚走在老街上，雨刚停。"),
                                    beat("ACTION", "", "她推开旧书店的门，风铃作响。"),
                                    beat("DIALOGUE", "店主", "你终于来了。")})}},
        Json{{"scene_no", 3},
             {"location", "旧书店阁楼"},
             {"time", ""},
             {"characters", Json::array({"林晚"})},
             {"offscreen_characters", Json::array()},
             {"props", Json::array({"木箱"})},
             {"purpose", "钥匙打开木箱"},
             {"beats", Json::array({beat("ACTION", "", "阁楼里只剩一只上锁的木箱。"),
                                    beat("NARRATION", "", "钥匙转动，往事被打开。")})}},
    });
    // Only the first heading shows a time: the 连续 of scene 2 and the empty time of scene 3 are
    // left out of the text. Dialogue puts the speaker between ｜ and the colon, while action and
    // narration lines have just their label.
    const char* full_script = "第1集：旧钥匙\n"
                              "场景1：林晚的房间（夜）\n"
                              "动作：林晚坐在书桌前翻看旧相册。\n"
                              "动作：一把旧钥匙从相册里滑落。\n"
                              "对白｜林晚：这是外婆的钥匙。\n"
                              "场景2：老街→旧书店\n"
                              "动作：林晚走在老街上，雨刚停。\n"
                              "动作：她推开旧书店的门，风铃作响。\n"
                              "对白｜店主：你终于来了。\n"
                              "场景3：旧书店阁楼\n"
                              "动作：阁楼里只剩一只上锁的木箱。\n"
                              "旁白：钥匙转动，往事被打开。";
    // The duration sits at the top level because engine_script overwrites or erases this key to
    // get other targets from the same story.
    return Json{{"episode_index", 1},
                {"title", "旧钥匙"},
                {"script_revision_id", "REV_FIXTURE01"},
                {"estimated_duration_seconds", 30},
                {"full_script", full_script},
                {"scenes", std::move(scenes)}};
}

// This is also the fallback of storyboard_answer_for_prompt, returned when a prompt holds neither
// the batch marker nor the single-unit marker.
inline Json storyboard_visual_dossier() {
    // View ids are unique only within a location: all three places below use VIEW_A, so a view is
    // identified by its location's asset_id together with its view_id.
    auto view = [](const char* id, const char* label, const char* prompt) {
        return Json{{"view_id", id}, {"label", label}, {"prompt", prompt}};
    };
    // The three descriptive fields default to empty strings rather than being absent; of the props
    // below, only the letter fills them.
    auto prop = [](const char* id, const char* name, Json aliases, Json extra = Json::object()) {
        Json descriptor = {{"asset_id", id},        {"name", name},
                           {"importance", "KEY"},   {"visual_aliases", std::move(aliases)},
                           {"base_appearance", ""}, {"materials", ""},
                           {"size_reference", ""}};
        // Merged last so that a key in `extra` replaces the default of the same name; merging
        // earlier would let the empty defaults win.
        descriptor.update(extra);
        return descriptor;
    };
    // The states of 林晚 come in both accepted shapes, a "name｜description" string and an object
    // with state_id and description, so code reading them meets each shape within one list. 店主 has
    // no body_proportions key at all, which exercises a missing field as opposed to an empty one.
    Json characters =
        Json::array({Json{{"asset_id", "CHR_LINWAN"},
                          {"name", "林晚"},
                          {"importance", "MAIN"},
                          {"character_kind", "HUMAN_ADULT"},
                          {"face_shape", "鹅蛋脸"},
                          {"hairstyle", "黑色长发"},
                          {"body_proportions", "清瘦"},
                          {"possible_states",
                           Json::array({"少年｜12岁，蓝白校服外套，黑色长裤，白色帆布鞋",
                                        Json{{"state_id", "青年"},
                                             {"description", "15岁，灰色工作服，深蓝长裤，黑色布鞋"}}})},
                          {"consistency_anchor", "左眉小痣"},
                          {"negative_prompt", "禁止改变脸型"}},
                     Json{{"asset_id", "CHR_OWNER"},
                          {"name", "店主"},
                          {"importance", "SUPPORTING"},
                          {"character_kind", "HUMAN_ADULT"},
                          {"face_shape", "方脸"},
                          {"hairstyle", "花白短发"},
                          {"possible_states", Json::array({"中年｜50岁，深棕色毛衣，灰色西裤，黑色布鞋"})},
                          {"consistency_anchor", "圆框眼镜"},
                          {"negative_prompt", ""}}});
    // The name 旧书店阁楼 begins with 旧书店, so a lookup by substring finds both places and has to prefer
    // the longer name for the attic. 老街, where scene 2 starts, has no entry here or in the asset
    // index.
    Json locations = Json::array(
        {Json{{"asset_id", "LOC_ROOM"},
              {"name", "林晚的房间"},
              {"reuse_policy", "RECURRING"},
              {"fixed_landmarks", Json::array({"书桌", "台灯"})},
              {"view_prompts", Json::array({view("VIEW_A", "入口方向", "书桌靠窗，台灯在桌角")})}},
         Json{{"asset_id", "LOC_BOOKSHOP"},
              {"name", "旧书店"},
              {"reuse_policy", "RECURRING"},
              {"fixed_landmarks", Json::array({"柜台", "木质书架"})},
              {"view_prompts", Json::array({view("VIEW_A", "柜台方向", "柜台后是顶到天花板的木质书架")})}},
         Json{{"asset_id", "LOC_ATTIC"},
              {"name", "旧书店阁楼"},
              {"reuse_policy", "ONE_OFF"},
              {"fixed_landmarks", Json::array({"斜屋顶"})},
              {"view_prompts", Json::array({view("VIEW_A", "入口方向", "低矮的斜屋顶")})}}});
    // Only the key and the box occur in the script, the box's alias 上锁的木箱 word for word in S3-B1.
    // The two phones and the letter are in no scene, so they should matter only to tests that
    // bring their own text.
    Json props = Json::array({prop("PROP_KEY", "旧钥匙", Json::array({"铜钥匙"})),
                              prop("PROP_BOX", "木箱", Json::array({"上锁的木箱"})),
                              prop("PROP_MOBILE", "手机", Json::array({"黑色按键手机"})),
                              prop("PROP_LANDLINE", "座机", Json::array({"红色座机"})),
                              prop("PROP_LETTER", "母亲的来信", Json::array({"来信"}),
                                   {{"base_appearance", "泛黄信纸装在白色信封里"},
                                    {"materials", "纸"},
                                    {"size_reference", "A5大小"}})});
    return Json{{"schema_version", "VISUAL_WORLD_DOSSIER_V2"},
                {"style_profile", Json{{"visual_style", "写实电影感"}}},
                {"characters", std::move(characters)},
                {"locations", std::move(locations)},
                {"props", std::move(props)}};
}

// Each asset of the dossier has exactly one record here under the same id and name, with the attic
// moved to the end.
inline Json storyboard_local_assets() {
    // `path` must point to a string, since its first character is read: pass "" for an asset
    // without an image, never null.
    auto entry = [](const char* id, const char* type, const char* role, const char* name, const char* state,
                    const char* path, Json extra = Json::object()) {
        // The status follows from the path: the key has one and becomes BOUND, the box has "" and
        // becomes PENDING_IMAGE.
        Json record = {{"asset_id", id},
                       {"asset_type", type},
                       {"asset_role", role},
                       {"name", name},
                       {"state_name", state},
                       {"image_prompt", std::string(name) + "参考图"},
                       {"consistency_anchor", ""},
                       {"negative_prompt", ""},
                       {"preparation_status", *path ? "BOUND" : "PENDING_IMAGE"},
                       {"reference_image_path", path},
                       {"use_in_video", true}};
        // Applied after the derived values so that a record can override them: the attic has no
        // path and would be PENDING_IMAGE, but its `extra` turns that into NOT_REQUIRED. The
        // character masters switch use_in_video off the same way.
        record.update(extra);
        return record;
    };
    // Three records are bound, six wait for an image and the attic needs none. For the room and
    // the bookshop, the anchor repeats the dossier's fixed_landmarks joined with 、 and the state
    // name ends in the view's label, so these strings change together. The image paths are plain
    // text; no file is created for them here.
    return Json::array(
        {entry("CHR_LINWAN", "CHARACTER", "CHARACTER_MASTER", "林晚", "五官身份母版",
               "assets/reference/linwan.png", {{"use_in_video", false}}),
         entry("CHR_OWNER", "CHARACTER", "CHARACTER_MASTER", "店主", "五官身份母版", "",
               {{"use_in_video", false}}),
         entry("LOC_ROOM", "LOCATION", "SCENE_MASTER_VIEW", "林晚的房间", "空间母版·入口方向", "",
               {{"view_id", "VIEW_A"}, {"consistency_anchor", "书桌、台灯"}, {"requires_reference", true}}),
         entry(
             "LOC_BOOKSHOP", "LOCATION", "SCENE_MASTER_VIEW", "旧书店", "空间母版·柜台方向",
             "assets/reference/bookshop.png",
             {{"view_id", "VIEW_A"}, {"consistency_anchor", "柜台、木质书架"}, {"requires_reference", true}}),
         entry("PROP_KEY", "PROP", "PROP_MASTER", "旧钥匙", "基础母版", "assets/reference/key.png",
               {{"visual_aliases", Json::array({"铜钥匙"})}}),
         entry("PROP_BOX", "PROP", "PROP_MASTER", "木箱", "基础母版", "",
               {{"visual_aliases", Json::array({"上锁的木箱"})}}),
         entry("PROP_MOBILE", "PROP", "PROP_MASTER", "手机", "基础母版", "",
               {{"visual_aliases", Json::array({"黑色按键手机"})}}),
         entry("PROP_LANDLINE", "PROP", "PROP_MASTER", "座机", "基础母版", "",
               {{"visual_aliases", Json::array({"红色座机"})}}),
         entry("PROP_LETTER", "PROP", "PROP_MASTER", "母亲的来信", "基础母版", "",
               {{"visual_aliases", Json::array({"来信"})},
                {"base_appearance", "泛黄信纸装在白色信封里"},
                {"materials", "纸"},
                {"size_reference", "A5大小"}}),
         entry("LOC_ATTIC", "LOCATION", "TEMPORARY_SCENE", "旧书店阁楼", "本镜一次性场景", "",
               {{"decision", "NEW"},
                {"preparation_status", "NOT_REQUIRED"},
                {"requires_reference", false},
                {"depends_on", Json::array()}})});
}

} // namespace zorvan::test
