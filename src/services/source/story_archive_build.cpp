/*
 * Turns the build of a novel's base archive into a background project task and reads counts back
 * out of its progress text. The job's work calls ensure_original, whose status lines go to
 * control.report. The row's progress_of looks in a status line for counts, so the wording of those
 * lines ties the two together.
 */
#include "services/source/story_archive_build.h"

#include "core/text.h"
#include "services/ai/ai_provider_catalogue.h"

#include <charconv>

namespace zorvan {

namespace {

constexpr const char* STAGE_CODE = "READING_SOURCE";

// Accepts the text only if the entire string is one int. Empty text, trailing characters and
// overflow give no value: "12" gives 12, "99999999999" gives nothing.
std::optional<int> whole_number(const std::string& digits) {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::pair<int, int>> story_archive_progress_counts(const std::string& line) {
    // "档案分段进度 3/12｜…" gives (3, 12). A line starting "档案分段 3/12｜" lacks 进度, so it gives nothing
    // and shows as a label alone.
    static const text::Regex progress_line("档案分段进度\\s+(\\d+)/(\\d+)");
    const std::optional<text::Match> match = progress_line.search(line);
    if (!match) {
        return std::nullopt;
    }
    const auto done = whole_number(match->str(1));
    const auto total = whole_number(match->str(2));
    if (!done || !total) {
        return std::nullopt;
    }
    return std::make_pair(*done, *total);
}

ProjectTaskJob story_archive_build(std::shared_ptr<StoryContextService> service, int segment_count,
                                   std::string task_id) {
    if (!service) {
        service = std::make_shared<StoryContextService>();
    }
    ProjectTaskJob job;
    job.kind = workflow_task::STORY_SOURCE_ARCHIVE;
    job.route_task = task::STORY_CONTEXT;
    job.unknown_failure = "原著基础档案建立失败。";
    job.row.task_id = std::move(task_id);
    job.row.stage_code = STAGE_CODE;
    job.row.marked_stopping_at_exit = false;
    job.row.progress_of = [](const std::string& status) {
        WorkflowTaskProgress progress;
        progress.stage_code = STAGE_CODE;
        progress.stage_label = status;
        if (const auto counts = story_archive_progress_counts(status)) {
            progress.current_count = counts->first;
            progress.succeeded_count = counts->first;
            progress.total_count = counts->second;
        }
        return progress;
    };
    // The result JSON is ignored: a build that returns has finished every segment, since a failed
    // one throws.
    job.row.finish_of = [segment_count](const Json&) { return WorkflowTaskFinish{segment_count, 0}; };
    // The captured shared_ptr keeps the service alive until the job is gone.
    job.work = [service](const ProjectTaskControl& control) {
        const TextApiRoute& route = control.route();
        const auto archive = service->ensure_original(
            control.ctx(), route.api_key, route.model, route.provider, nullptr,
            [&control](const std::string& line) { control.report(line); }, control.cancel_flag());
        return Json{{"version_no", archive.version_no}};
    };
    return job;
}

} // namespace zorvan
