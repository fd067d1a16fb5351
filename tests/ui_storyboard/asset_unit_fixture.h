#pragma once

// A unit with the bindings the engine makes (face master, a state waiting for it, scene states with
// their master views, a prop bound twice), the dossier its prompts are rebuilt from, and a prompter that
// also answers the file chooser. Shared by the asset panel, export and canvas tests.
#include "storyboard_page_fixture.h"

#include "core/files.h"
#include "core/pictures.h"

#include <QScrollBar>

#include <deque>
#include <functional>
#include <optional>

namespace zorvan::test {

class FilePrompter : public FakePrompter {
public:
    std::deque<QString> files;
    std::vector<QString> file_requests; // "title|start|filter"
    // Runs when a folder is asked for, before the answer: what changes there changes after the page's
    // checks and before its writes.
    std::function<void()> before_directory;
    QString existing_directory(QWidget* parent, const QString& title, const QString& start_dir) override {
        if (before_directory) {
            before_directory();
        }
        return FakePrompter::existing_directory(parent, title, start_dir);
    }
    QString open_file(QWidget*, const QString& title, const QString& start_dir,
                      const QString& filter) override {
        file_requests.push_back(title + "|" + start_dir + "|" + filter);
        if (files.empty()) {
            return {};
        }
        QString file = files.front();
        files.pop_front();
        return file;
    }
};

// Bindings in stored order; the comments give where the panel shows them.
inline Json asset_bindings_of_rich_unit() {
    return Json::array({
        // 0: a master view of another place that the room depends on: off screen, sorts last.
        Json{{"asset_id", "LOC_HALL"},
             {"asset_type", "LOCATION"},
             {"asset_role", "SCENE_MASTER_VIEW"},
             {"name", "大厅"},
             {"state_name", "空间母版·正面"},
             {"decision", "NEW"},
             {"use_in_video", false},
             {"preparation_status", "PENDING_IMAGE"}},
        // 1: the face master (not in the video): "人物母版", at the character's place.
        Json{{"asset_id", "CHR_LINWAN"},
             {"asset_type", "CHARACTER"},
             {"asset_role", "CHARACTER_MASTER"},
             {"name", "林晚"},
             {"state_name", "五官身份母版"},
             {"decision", "NEW"},
             {"use_in_video", false},
             {"reason", "人物首次出场，先固定五官身份"},
             {"source_evidence", "第1集：林晚二十五岁"},
             {"image_prompt", "林晚，二十五岁，杏眼"},
             {"preparation_status", "PENDING_IMAGE"}},
        // 2, 3: the same prop state twice: 图3 and 图4, numbered apart.
        Json{{"asset_id", "PROP_KEY"},
             {"asset_type", "PROP"},
             {"asset_role", "PROP_MASTER"},
             {"name", "旧钥匙"},
             {"state_name", "基础母版"},
             {"decision", "NEW"},
             {"image_prompt", "一把黄铜旧钥匙"},
             {"preparation_status", "PENDING_IMAGE"}},
        Json{{"asset_id", "PROP_KEY"},
             {"asset_type", "PROP"},
             {"asset_role", "PROP_MASTER"},
             {"name", "旧钥匙"},
             {"state_name", "基础母版"},
             {"decision", "REUSE"},
             {"image_prompt", "一把黄铜旧钥匙"},
             {"preparation_status", "PENDING_IMAGE"}},
        // 4: the character state on screen, waiting for its master: 图1.
        Json{{"asset_id", "CHR_LINWAN"},
             {"asset_type", "CHARACTER"},
             {"asset_role", "CHARACTER_STATE"},
             {"name", "林晚"},
             {"state_name", "雨夜湿发"},
             {"decision", "STATE"},
             {"image_prompt", "林晚，湿发，米色风衣"},
             {"depends_on", Json::array({Json{{"asset_id", "CHR_LINWAN"}, {"state_name", "五官身份母版"}}})},
             {"preparation_status", "WAITING_MASTER"}},
        // 5: the room's state on screen: 图2.
        Json{{"asset_id", "LOC_ROOM"},
             {"asset_type", "LOCATION"},
             {"asset_role", "SCENE_STATE"},
             {"name", "林晚的房间"},
             {"state_name", "夜晚"},
             {"decision", "STATE"},
             {"image_prompt", "夜晚的小房间，台灯"},
             {"depends_on", Json::array({Json{{"asset_id", "LOC_ROOM"}, {"state_name", "空间母版·正面"}},
                                         Json{{"asset_id", "LOC_HALL"}, {"state_name", "空间母版·正面"}},
                                         Json{{"asset_id", "LOC_STREET"}, {"state_name", "基础状态"}}})},
             {"preparation_status", "PENDING_IMAGE"}},
        // 6: the room's master view: off screen, at the room's place.
        Json{{"asset_id", "LOC_ROOM"},
             {"asset_type", "LOCATION"},
             {"asset_role", "SCENE_MASTER_VIEW"},
             {"name", "林晚的房间"},
             {"state_name", "空间母版·正面"},
             {"decision", "NEW"},
             {"use_in_video", false},
             {"preparation_status", "PENDING_IMAGE"}},
        // 7: a place that needs no image: "—".
        Json{{"asset_id", "LOC_STREET"},
             {"asset_type", "LOCATION"},
             {"asset_role", "TEMPORARY_SCENE"},
             {"name", "街角"},
             {"state_name", "基础状态"},
             {"decision", "NO_ASSET"},
             {"reason", "只在远景出现"},
             {"requires_reference", false},
             {"preparation_status", "NOT_REQUIRED"}},
        // 8: a character not on screen: not listed.
        Json{{"asset_id", "CHR_OWNER"},
             {"asset_type", "CHARACTER"},
             {"asset_role", "CHARACTER_STATE"},
             {"name", "店主"},
             {"state_name", "基础状态"},
             {"decision", "NEW"},
             {"preparation_status", "PENDING_IMAGE"}},
    });
}

inline Json rich_unit(int index) {
    Json unit = make_unit(index, "林晚在房间里发现旧钥匙");
    unit["segments"] = Json::array({Json{{"start_sec", 0},
                                         {"end_sec", 10},
                                         {"image", "夜，林晚在房间里翻看相册，旧钥匙滑落"},
                                         {"action", "林晚捡起旧钥匙"}}});
    unit["asset_bindings"] = asset_bindings_of_rich_unit();
    return unit;
}

// A unit whose three on-screen references are 图1 林晚, 图2 林晚的房间, 图3 旧钥匙, each bound to the given
// stored path ("" for none yet, "SKIPPED" for a skipped upload).
inline Json export_unit(int index, const std::string& person, const std::string& room,
                        const std::string& key) {
    Json unit = make_unit(index);
    unit["ai_prompt_original"] = "【参考图】图1：CHR_LINWAN\n图2：LOC_ROOM\n【0-10秒】林晚拿起旧钥匙。";
    unit["copy_prompt"] = unit["ai_prompt_original"];
    unit["segments"] =
        Json::array({Json{{"start_sec", 0}, {"end_sec", 10}, {"image", "林晚在房间里拿起旧钥匙"}}});
    auto binding = [](const char* id, const char* type, const char* name, const std::string& path) {
        Json binding{{"asset_id", id},
                     {"asset_type", type},
                     {"name", name},
                     {"state_name", "基础状态"},
                     {"decision", "NEW"}};
        if (path == "SKIPPED") {
            binding["preparation_status"] = "SKIPPED";
        } else {
            binding["preparation_status"] = path.empty() ? "PENDING_IMAGE" : "BOUND";
            binding["reference_image_path"] = path;
        }
        return binding;
    };
    unit["asset_bindings"] = Json::array({binding("PROP_KEY", "PROP", "旧钥匙", key),
                                          binding("LOC_ROOM", "LOCATION", "林晚的房间", room),
                                          binding("CHR_LINWAN", "CHARACTER", "林晚", person)});
    return unit;
}

inline Json dossier_with_linwan() {
    Json dossier = make_dossier();
    dossier["characters"] = Json::array({Json{{"asset_id", "CHR_LINWAN"},
                                              {"name", "林晚"},
                                              {"base_age", "二十五岁"},
                                              {"face_shape", "鹅蛋脸"},
                                              {"brows_eyes", "杏眼，细长眉"},
                                              {"nose_mouth", "小巧鼻梁"},
                                              {"hair", "黑色及肩直发"}}});
    return dossier;
}

class StoryboardAssetTest : public StoryboardPageTest {
protected:
    std::shared_ptr<FilePrompter> file_prompts = std::make_shared<FilePrompter>();

    void SetUp() override {
        prompts = file_prompts;
        StoryboardPageTest::SetUp();
        write_scripts(2);
    }

    void store_workspace(Json episodes, Json dossier = dossier_with_linwan()) {
        Json workspace{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                       {"schema_version", "STORYBOARD_ASSET_V3"},
                       {"visual_world_dossier", std::move(dossier)},
                       {"episodes", std::move(episodes)}};
        StoryDossierService().create_revision(ctx, "PRODUCTION", workspace, "分镜工作台", std::nullopt, true);
    }

    // A real picture of the kind its extension names inside the project, stored as a project-relative
    // path; pictures of different labels differ.
    std::string project_image(const std::string& name, const std::string& label) {
        test::write_picture(ctx.root / "assets" / "reference" / name,
                            static_cast<int>(std::hash<std::string>{}(label) % 256));
        return "assets/reference/" + name;
    }

    // A file outside the project: the given bytes, else a real picture of the kind its extension names
    // (text for another extension).
    std::filesystem::path image(const std::string& name,
                                const std::optional<std::string>& bytes = std::nullopt) {
        const std::filesystem::path path = dir / name;
        if (!bytes && pictures::is_picture_extension(path.extension().string())) {
            return test::write_picture(path);
        }
        files::write_bytes(path, bytes.value_or("PNG-BYTES"));
        return path;
    }

    // The 参考 column, row by row.
    static std::vector<QString> reference_column(StoryboardWorkspacePage& page) {
        std::vector<QString> out;
        for (int row = 0; row < asset_rows(page); ++row) {
            out.push_back(asset_item(page, row, 0).text());
        }
        return out;
    }

    static int row_of(StoryboardWorkspacePage& page, const QString& name, const QString& state) {
        for (int row = 0; row < asset_rows(page); ++row) {
            if (asset_item(page, row, 2).text() == name && asset_item(page, row, 4).text() == state) {
                return row;
            }
        }
        return -1;
    }

    static void select_asset(StoryboardWorkspacePage& page, const QString& name, const QString& state) {
        const int row = row_of(page, name, state);
        ASSERT_GE(row, 0) << name.toStdString() << "｜" << state.toStdString();
        asset_table(page)->selectRow(row);
    }

    std::optional<Json> workspace() { return engine->get_current(ctx); }
};

} // namespace zorvan::test
