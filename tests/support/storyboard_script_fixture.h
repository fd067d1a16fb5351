#pragma once

#include "core/json.h"

// An approved step-5 episode script for the storyboard engine tests: three structured scenes with eight
// beats (action, dialogue and narration; one heading with an arrow), a 30-second target and the
// rendered text that step 5 writes beside the scenes.
//
// Ledger: S1-B1..S1-B3 in 林晚的房间, S2-B1 老街, S2-B2 and S2-B3 旧书店, S3-B1 and S3-B2 in
// 旧书店阁楼.
namespace zorvan::test {

inline Json storyboard_script() {
    auto beat = [](const char* type, const char* speaker, const char* content) {
        return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
    };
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
    return Json{{"episode_index", 1},
                {"title", "旧钥匙"},
                {"script_revision_id", "REV_FIXTURE01"},
                {"estimated_duration_seconds", 30},
                {"full_script", full_script},
                {"scenes", std::move(scenes)}};
}

} // namespace zorvan::test
