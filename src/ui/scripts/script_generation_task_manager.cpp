/*
 * Keeps one entry per project for its batch and turns what the runner and the batch report into
 * state changes and Qt signals. `start` stores the entry under the project key with a new serial,
 * then gives the runner a job whose callbacks post through the relay. A posted report looks its
 * entry up by key and serial first and does nothing when that batch is gone. Pause, resume and
 * cancel act on the entry and the runner directly. The entry's presence is what makes a project
 * busy, so it is removed on refusal, failed start, finish or shutdown. `entries_` has no lock and
 * belongs to the GUI thread.
 */
#include "ui/scripts/script_generation_task_manager.h"

#include "services/tasks/project_task_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace zorvan {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// How a batch ended; kept on the runner's thread until the runner has let go of the batch, so that a page
// hearing the end may start the next batch at once.
struct ScriptGenerationTaskManager::Outcome {
    // Presence decides, not content: a failure with an empty message still counts as a failure in
    // `on_finished`.
    std::optional<Json> result;
    std::optional<std::string> failure;
    bool cancelled = false;
};

// `runner_` is a reference, so a runner passed in must outlive the manager.
ScriptGenerationTaskManager::ScriptGenerationTaskManager(QObject* parent, ProjectTaskRunner* runner)
    : QObject(parent), runner_(runner != nullptr ? *runner : ProjectTaskRunner::instance()), relay_(this) {}

// Posted reports hold a bare `this`, so the relay is detached before the members they use are
// destroyed.
ScriptGenerationTaskManager::~ScriptGenerationTaskManager() {
    relay_.detach();
}

std::string ScriptGenerationTaskManager::project_key(const ProjectContext& ctx) {
    return ProjectTaskRunner::project_key(ctx);
}

// True from before the runner accepts the batch until its end is handled, so a paused or stopping
// batch counts too.
bool ScriptGenerationTaskManager::is_active(const ProjectContext& ctx) const {
    return entries_.count(project_key(ctx)) > 0;
}

// Returns a copy, so a page can keep it but must ask again to see later changes.
std::optional<ScriptTaskState> ScriptGenerationTaskManager::state(const ProjectContext& ctx) const {
    const auto found = entries_.find(project_key(ctx));
    if (found == entries_.end()) {
        return std::nullopt;
    }
    return found->second.state;
}

// Duplicates are kept: two projects that are both generating give "generate" twice.
std::vector<std::string> ScriptGenerationTaskManager::active_operations() const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_) {
        out.push_back(entry.state.operation);
    }
    return out;
}

// The serial catches late reports: if batch 3 has ended and batch 4 runs under the same key, a
// report from batch 3 gets null here. The pointer survives changes to other projects' entries,
// because a std::map does not move its elements, but not the erasing of its own.
ScriptGenerationTaskManager::Entry* ScriptGenerationTaskManager::entry(const std::string& key,
                                                                       std::uint64_t serial) {
    const auto found = entries_.find(key);
    return found == entries_.end() || found->second.serial != serial ? nullptr : &found->second;
}

ScriptGenerationTaskManager::Entry* ScriptGenerationTaskManager::find(const ProjectContext& ctx) {
    const auto found = entries_.find(project_key(ctx));
    return found == entries_.end() ? nullptr : &found->second;
}

// Builds the callbacks the batch calls while it runs. They copy their arguments, since the posted
// part runs later, and they update the state before emitting, so a slot that calls `state` reads
// the new values.
script_batch::Events ScriptGenerationTaskManager::events(const std::string& key, std::uint64_t serial) {
    const GuiRelay relay = relay_;
    // Each report is handed to the GUI thread, where it reaches the batch's entry if that is still there.
    const auto on_entry = [relay, this, key, serial](std::function<void(Entry&, const QString&)> apply) {
        relay.post([this, key, serial, apply = std::move(apply)] {
            if (Entry* found = entry(key, serial)) {
                apply(*found, qs(key));
            }
        });
    };
    script_batch::Events events;
    events.context_started = [this, on_entry] {
        on_entry([this](Entry& e, const QString& k) {
            e.state.building_context = true;
            e.state.context_failure.clear();
            e.state.status = "第1/5步｜正在读取原著基础档案……";
            emit context_started(k);
        });
    };
    events.status = [this, on_entry](const std::string& line) {
        on_entry([this, line](Entry& e, const QString& k) {
            e.state.status = line;
            emit route_status(k, qs(line));
        });
    };
    events.context_ready = [this, on_entry](int version) {
        on_entry([this, version](Entry& e, const QString& k) {
            e.state.building_context = false;
            e.state.status = "原著轻量事实索引已保存，正在准备生成第1集……";
            emit context_ready(k, version);
        });
    };
    events.episode_started = [this, on_entry](int episode) {
        on_entry([this, episode](Entry& e, const QString& k) {
            e.state.status = script_batch::is_optimize(e.state.operation)
                                 ? fmt::format("正在按建议优化第{}集并重新自检……", episode)
                                 : fmt::format("正在生成第{}集完整剧本并自检……", episode);
            emit episode_started(k, episode);
        });
    };
    events.episode_succeeded = [this, on_entry](int episode) {
        on_entry([this, episode](Entry& e, const QString& k) {
            // Failed episodes are added to this set as well, so it means handled, not succeeded.
            // Progress inserts the same number again, which a set absorbs.
            e.state.finished_indices.insert(episode);
            emit episode_succeeded(k, episode);
        });
    };
    events.episode_failed = [this, on_entry](int episode, const std::string& message) {
        on_entry([this, episode, message](Entry& e, const QString& k) {
            e.state.finished_indices.insert(episode);
            e.state.failures.emplace_back(episode, message);
            emit episode_failed(k, episode, qs(message));
        });
    };
    events.progress = [this, on_entry](const script_batch::Progress& p) {
        on_entry([this, p](Entry& e, const QString& k) {
            on_progress(e, p);
            emit progress(k, p.finished, p.total, p.episode, p.succeeded, p.failed, p.eta_seconds);
        });
    };
    return events;
}

// Counts are overwritten, not added up, so the newest report is enough by itself. With 3 of 10
// finished, 2 succeeded and 1 failed, the line begins "已处理 3/10 集｜成功 2｜失败 1".
void ScriptGenerationTaskManager::on_progress(Entry& entry, const script_batch::Progress& p) {
    ScriptTaskState& s = entry.state;
    s.finished = p.finished;
    s.total = p.total;
    s.succeeded = p.succeeded;
    s.failed = p.failed;
    s.eta = p.eta_seconds;
    s.finished_indices.insert(p.episode);
    s.status = fmt::format("已处理 {}/{} 集｜成功 {}｜失败 {}｜预计还需 {}｜已完成剧本可实时查看", p.finished,
                           p.total, p.succeeded, p.failed, eta_text(p.eta_seconds));
}

// A false return comes without any signal, whether an entry already existed or the runner refused
// the job; the caller has to react to the value itself.
bool ScriptGenerationTaskManager::start(const ProjectContext& ctx, script_batch::Request request) {
    const std::string key = project_key(ctx);
    if (entries_.count(key) > 0) {
        return false;
    }
    const std::uint64_t serial = ++serial_;
    Entry made;
    made.ctx = ctx;
    made.starting = true;
    made.serial = serial;
    made.state.operation = request.operation;
    made.state.episode_indices = request.episode_indices;
    made.state.status = script_batch::start_label(request.operation);
    made.state.total = static_cast<int>(request.episode_indices.size());

    // The request is moved away here, so the entry's operation, episodes and total have to be
    // taken from it before this line.
    ProjectTaskJob job = script_batch::job(std::move(request), events(key, serial));
    const GuiRelay relay = relay_;
    ProjectTaskRunner* runner = &runner_;
    job.observer.started = [relay, this, runner, ctx, key, serial] {
        // On the row writer, while the batch holds its slot: its row id is there.
        relay.post([this, key, serial, id = runner->task_id(ctx, TASK_TYPE)] {
            if (Entry* found = entry(key, serial)) {
                found->starting = false;
                found->state.task_id = id;
                emit started(qs(key));
            }
        });
    };
    job.observer.start_failed = [relay, this, key, serial](const std::string& message) {
        relay.post([this, key, serial, message] {
            if (entry(key, serial) != nullptr) {
                // Erased before the signal, so a slot may start the project's next batch straight
                // away.
                entries_.erase(key);
                emit start_failed(qs(key), qs(message));
            }
        });
    };
    // Shared by the four callbacks below. The first three only record how the batch ended;
    // `finished` alone posts it, and the shared pointer keeps it alive until that post has run.
    const auto outcome = std::make_shared<Outcome>();
    job.observer.succeeded = [outcome](const Json& result) { outcome->result = result; };
    job.observer.failed = [outcome](const std::string& message) { outcome->failure = message; };
    job.observer.cancelled = [outcome] { outcome->cancelled = true; };
    job.observer.finished = [relay, this, key, serial, outcome] {
        relay.post([this, key, serial, outcome] { on_finished(key, serial, *outcome); });
    };

    // The entry goes in before the runner gets the job, because reports may follow at once and
    // would be dropped without it. A refusal takes it out again.
    entries_.emplace(key, std::move(made));
    if (!runner_.start(ctx, std::move(job))) {
        entries_.erase(key);
        return false;
    }
    return true;
}

bool ScriptGenerationTaskManager::is_starting(const ProjectContext& ctx) const {
    const auto found = entries_.find(project_key(ctx));
    return found != entries_.end() && found->second.starting;
}

// Refused without any change when there is no batch, or when it is already paused or stopping. The
// state changes here at once, without waiting for a report from the runner.
bool ScriptGenerationTaskManager::pause(const ProjectContext& ctx) {
    Entry* found = find(ctx);
    if (found == nullptr || found->state.paused || found->stopping) {
        return false;
    }
    runner_.pause(ctx, TASK_TYPE);
    found->state.paused = true;
    found->state.status = "已暂停；当前请求完成后会等待。";
    return true;
}

bool ScriptGenerationTaskManager::resume(const ProjectContext& ctx) {
    Entry* found = find(ctx);
    if (found == nullptr || !found->state.paused || found->stopping) {
        return false;
    }
    runner_.resume(ctx, TASK_TYPE);
    found->state.paused = false;
    found->state.status = "已继续处理。";
    return true;
}

// The entry stays until the end is reported, so `start` keeps refusing the project meanwhile, and
// `stopping` blocks pause and resume. A repeated call returns true and passes the stop on again.
bool ScriptGenerationTaskManager::cancel(const ProjectContext& ctx) {
    Entry* found = find(ctx);
    if (found == nullptr) {
        return false;
    }
    found->stopping = true;
    found->state.status = "正在安全停止，已完成的剧本会保留……";
    runner_.stop(ctx, TASK_TYPE);
    return true;
}

void ScriptGenerationTaskManager::shutdown(int wait_ms) {
    // The rows stay unfinished; opening the project next marks them recoverable. Later reports of these
    // batches find no entry and are dropped.
    entries_.clear();
    // Both waits receive the full `wait_ms`, one after the other, so closing can take longer than
    // that value. No `completed` signal follows for these batches.
    runner_.quit_runs(TASK_TYPE, wait_ms);
    // The rows are marked as stopping before the window goes.
    runner_.wait_for_row_writes(std::max(0, wait_ms));
}

bool ScriptGenerationTaskManager::wait_for_row_writes(int wait_ms) {
    return runner_.wait_for_row_writes(wait_ms);
}

// Turns the recorded end into signals. A failure takes precedence over a result and emits two:
// `context_failed`, then `completed` with 0 succeeded and 0 failed.
void ScriptGenerationTaskManager::on_finished(const std::string& key, std::uint64_t serial,
                                              const Outcome& outcome) {
    Entry* found = entry(key, serial);
    if (found == nullptr) {
        return;
    }
    const QString tag = qs(key);
    if (outcome.failure) {
        // The story-context stage failed (or the route was gone): the row has failed with this message.
        found->state.building_context = false;
        // Stored before the signal, so slots of `context_failed` can still read it through
        // `state`. The entry is still present then, so a new batch can be started only from
        // `completed`.
        found->state.context_failure = *outcome.failure;
        found->state.status = *outcome.failure;
        emit context_failed(tag, qs(*outcome.failure));
    }
    // The entry goes first, so that a page reacting to the relayed signal sees no batch any more.
    entries_.erase(key);
    if (outcome.result && !outcome.failure) {
        const script_batch::Outcome end = script_batch::outcome_of(*outcome.result);
        emit completed(tag, end.succeeded, end.failed, end.cancelled);
    } else {
        // A failed batch reported nothing; one stopped before its row was recorded never ran.
        emit completed(tag, 0, 0, outcome.cancelled);
    }
}

// Held by pointer and not deleted, so no destructor runs at process exit, when the Qt application
// object may already be gone.
ScriptGenerationTaskManager& script_generation_task_manager() {
    // Lives for the rest of the process; pages and the main window hold plain references to it.
    static ScriptGenerationTaskManager* manager = new ScriptGenerationTaskManager();
    return *manager;
}

} // namespace zorvan
