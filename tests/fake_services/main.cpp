// fake_services: the loopback fakes behind real ports, for walking the program by hand.
//
// Starts the fake text model, image service, vendor service and canvas on 127.0.0.1 (free ports),
// prints the environment that points the program at them and runs until Ctrl-C or SIGTERM.
// A manual walk, from the build folder (the two folders keep the walk's settings and per-user files
// apart from the user's own):
//
//   ./fake_services /tmp/walk/projects > /tmp/walk/env.sh &
//   . /tmp/walk/env.sh                            # PELMORA_* and a made-up key of the route
//   export XDG_CONFIG_HOME=/tmp/walk/config LOCALAPPDATA=/tmp/walk/local
//   xvfb-run -s "-screen 0 1360x880x24" ./ZorvanAIGC
//
// The argument is the projects folder the program uses (PELMORA_PROJECTS_DIR). The text model answers
// by what a request asks: the story archive, the episode plan, the episode script, and the storyboard
// engine (units drawn from the approved scripts of the newest project in that folder); anything else
// is answered with an HTTP 500 that names it. Every request is logged on stderr by kind. The canvas
// address printed is the one to give the program's canvas settings. While a file named
// "fake_fail_storyboard" exists in the projects folder, storyboard requests fail with an HTTP 500 (to
// see a failed regeneration or optimisation of one unit); while "fake_hold_storyboard" exists they wait
// (at most two minutes), to look at the page during a run.

#include "core/json_text.h"
#include "core/text.h"
#include "fakes/fake_canvas_service.h"
#include "fakes/fake_image_service.h"
#include "fakes/fake_text_model.h"
#include "fakes/fake_vendor_service.h"
#include "services/project/project_manifest.h"
#include "services/project/story_dossier_service.h"
#include "support/plan_model_answer.h"
#include "support/storyboard_model_answers.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using zorvan::Json;
using namespace zorvan::test;
namespace fs = std::filesystem;

std::mutex log_lock;

void log_line(const std::string& line) {
    std::lock_guard<std::mutex> guard(log_lock);
    std::cerr << line << std::endl;
}

// The newest project folder below `projects` (by its database's time).
std::optional<fs::path> newest_project(const fs::path& projects) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(projects, ec)) {
        for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
            if (inner.path().filename() == "project.db") {
                const auto time = fs::last_write_time(inner.path(), ec);
                if (!best || time > best_time) {
                    best = entry.path();
                    best_time = time;
                }
            }
        }
    }
    return best;
}

// The approved script of `episode` (the first when 0) of the newest project.
std::optional<Json> approved_script(const fs::path& projects, long long episode) {
    const auto root = newest_project(projects);
    if (!root) {
        return std::nullopt;
    }
    // Read beside the program that holds the project open: no project lock is taken here.
    zorvan::ProjectContext ctx;
    ctx.root = *root;
    ctx.db_path = *root / "project.db";
    ctx.project_id = zorvan::ProjectManifest::read(*root).value("project_id", std::string());
    const auto snapshot = zorvan::StoryDossierService().get_active_snapshot(ctx);
    const auto& adaptation = snapshot[zorvan::dossier::ADAPTATION];
    if (!adaptation || !adaptation->content.contains("episodes")) {
        return std::nullopt;
    }
    for (const Json& script : adaptation->content["episodes"]) {
        if (episode == 0 || script.value("episode_index", 0LL) == episode) {
            return script;
        }
    }
    return std::nullopt;
}

Json archive_answer() {
    return zorvan::test::archive_answer("好汉聚义的故事", "古典、侠义", "史进", "九纹龙");
}

Json beat(const std::string& type, const std::string& speaker, const std::string& content) {
    return Json{{"type", type}, {"speaker", speaker}, {"content", content}};
}

Json script_answer() {
    Json beats = Json::array({beat("ACTION", "", "史进在庄前空地上练棒，棒风呼呼作响。")});
    for (const char* line : {"师父，这一路棒法，我总是使不圆。", "再来一遍，我看你的脚步。",
                             "庄外来了陌生人，说要见庄主。", "让他进来，我倒要看看是什么人。"}) {
        beats.push_back(beat("DIALOGUE", "史进", line));
        beats.push_back(beat("ACTION", "", "史进收住棒，抬眼望向庄门，神色一紧。"));
    }
    return Json{{"title", "庄前练棒"},
                {"opening_hook", "史进的棒停在半空。"},
                {"scenes", Json::array({Json{{"scene_index", 1},
                                             {"location", "史家庄"},
                                             {"time", "日"},
                                             {"characters", Json::array({"史进"})},
                                             {"beats", std::move(beats)}}})},
                {"ending_cliffhanger", "庄门外传来急促的敲门声。"}};
}

std::string png_bytes() {
    QImage picture(256, 384, QImage::Format_RGB32);
    picture.fill(QColor("#3a6ea5"));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes.toStdString();
}

std::optional<FakeReply> answer(const fs::path& projects, const RecordedRequest& request) {
    Json body;
    try {
        body = request.json();
    } catch (...) {
        body = Json::object();
    }
    const auto [system_prompt, user_prompt] = chat_prompts(body);
    auto has = [](const std::string& text, const char* word) { return zorvan::text::contains(text, word); };
    std::string kind = "unknown";
    std::optional<Json> reply;
    if (has(system_prompt, "全剧理解引擎") || has(system_prompt, "一致性复核器")) {
        kind = "archive";
        reply = archive_answer();
        // A segment of a long novel confirms the ranges it was sent, as read in full.
        const std::string marker = "【必须确认的覆盖范围】";
        if (const auto at = user_prompt.find(marker); at != std::string::npos) {
            const auto end = user_prompt.find('\n', at);
            Json ranges =
                zorvan::json_text::loads(user_prompt.substr(at + marker.size(), end - at - marker.size()));
            Json ack = Json::array();
            for (const Json& range : ranges) {
                ack.push_back(Json{{"chapter_index", range["chapter_index"]},
                                   {"start_char", range["start_char"]},
                                   {"end_char", range["end_char"]},
                                   {"fully_read", true}});
            }
            (*reply)["coverage_ack"] = std::move(ack);
        }
    } else if (has(system_prompt, "编剧")) {
        kind = "script";
        reply = script_answer();
    } else if (has(system_prompt, "分集导演") || has(system_prompt, "分集边界")) {
        kind = "episode plan";
        reply = plan_answer_for_prompt(user_prompt);
    } else if (has(system_prompt, "分镜") || has(user_prompt, "分镜") || has(system_prompt, "视觉")) {
        kind = "storyboard";
        std::error_code ec;
        for (int waited = 0; waited < 600 && fs::exists(projects / "fake_hold_storyboard", ec); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (fs::exists(projects / "fake_fail_storyboard", ec)) {
            log_line(request.method + " " + request.path + " -> storyboard (failing on purpose)");
            return FakeReply::http_error(500,
                                         "{\"error\":{\"message\":\"fake text model: failing on purpose\"}}");
        }
        static const zorvan::text::Regex episode_re("【当前集】第(\\d+)集");
        long long episode = 0;
        if (auto m = episode_re.search(user_prompt)) {
            episode = std::stoll(m->str(1));
        }
        static const zorvan::text::Regex seconds_re("(\\d+)秒");
        int seconds = 10;
        if (auto m = seconds_re.search(system_prompt)) {
            seconds = std::stoi(m->str(1));
        }
        try {
            if (auto script = approved_script(projects, episode)) {
                reply = storyboard_answer_for_prompt(*script, seconds, user_prompt);
            }
        } catch (const std::exception& error) {
            log_line(std::string("  storyboard answer failed: ") + error.what());
        }
    }
    log_line(request.method + " " + request.path + " -> " + kind + (reply ? "" : " (no answer)") + " | " +
             zorvan::text::replace_all(zorvan::text::left(system_prompt, 40), "\n", " "));
    if (!reply) {
        return FakeReply::http_error(500, "{\"error\":{\"message\":\"fake text model: no answer for this "
                                          "request\"}}");
    }
    const bool stream = body.value("stream", false);
    return stream ? FakeReply::chat_stream({zorvan::json_text::dumps(*reply)})
                  : FakeReply::chat_json(zorvan::json_text::dumps(*reply));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fake_services <projects folder>" << std::endl;
        return 2;
    }
    const fs::path projects = fs::absolute(argv[1]);
    fs::create_directories(projects);

    FakeTextModelService model;
    model.set_responder([projects](const RecordedRequest& request) { return answer(projects, request); });
    FakeImageService image;
    image.reply_with_image(png_bytes());
    FakeVendorService vendor;
    FakeCanvasService canvas;

    std::cout << "export PELMORA_PROJECTS_DIR='" << projects.string() << "'\n"
              << "export PELMORA_AI_PROVIDER=deepseek\n"
              << "export DEEPSEEK_API_KEY=sk-walk0000000000000000000000000000\n"
              << "export PELMORA_HOST_DEEPSEEK=" << model.base_url() << "\n"
              << "export PELMORA_HOST_GPT_IMAGE=" << image.root_url() << "\n"
              << "export GPT_IMAGE_2_API_KEY=sk-walkimage00000000000000000000000\n"
              << "export PELMORA_SERVICE_API=" << vendor.base_url() << "\n"
              << "export PELMORA_USE_SYSTEM_PROXY=0\n"
              << "# canvas address for the program's canvas settings: " << canvas.base_url() << "\n"
              << "export WALK_CANVAS_URL=" << canvas.base_url() << std::endl;

    static std::atomic<bool> stop{false};
    std::signal(SIGINT, [](int) { stop = true; });
    std::signal(SIGTERM, [](int) { stop = true; });
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}
