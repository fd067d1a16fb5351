// A tool's main for the test of how a process ends: one prompt edit in a project, then main returns at
// once, stopping no background work. It links the core library alone, as a tool does: the test
// programs' own libraries start OpenSSL as they are loaded, which would hide the order its clean-up
// runs in.
//
// edit_then_return <project id> <project folder> <"prepared" | "at once"> <prompt text>
#include "core/files.h"
#include "services/project/project_context.h"
#include "services/storyboard/storyboard_asset_service.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

std::mutex returned_lock;
std::condition_variable returned_changed;
bool returned = false;

// Destroyed as main returns, before anything made earlier in the process.
struct MainReturned {
    ~MainReturned() {
        const std::lock_guard<std::mutex> guard(returned_lock);
        returned = true;
        returned_changed.notify_all();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        return 2;
    }
    static thread_local MainReturned main_returned;
    // Every write of a background writer waits halfway until main has returned: the process ends with
    // its writers at work. The bound only keeps a writer that main waits for from hanging the tool.
    const std::thread::id main_thread = std::this_thread::get_id();
    zorvan::files::mid_write_hook_for_tests() = [main_thread](const std::filesystem::path&) {
        if (std::this_thread::get_id() != main_thread) {
            std::unique_lock<std::mutex> guard(returned_lock);
            returned_changed.wait_for(guard, std::chrono::seconds(20), [] { return returned; });
        }
    };
    const zorvan::ProjectContext ctx{argv[1], "", argv[2], std::filesystem::path(argv[2]) / "project.db"};
    const zorvan::StoryboardAssetService engine;
    if (std::string(argv[3]) == "prepared") {
        engine.prepare_workspace_edits(ctx);
    }
    engine.save_unit_prompt_override(ctx, 1, 1, argv[4]);
    return 0;
}
