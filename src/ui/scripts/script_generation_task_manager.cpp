#include "ui/scripts/script_generation_task_manager.h"

#include "core/system_messages.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/script_generation_client.h"
#include "services/project/workflow_task_service.h"
#include "services/scripts/episode_script_service.h"
#include "ui/shell/failure_text.h"

#include <QThread>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <pthread.h>
#include <thread>

namespace zorvan {

namespace {

bool is_optimize(const std::string& operation) {
    return operation == "optimize";
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// ---- event flag -----------------------------------------------------------------------------------

void ScriptWorkerEvent::set() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        set_ = true;
    }
    changed_.notify_all();
}

void ScriptWorkerEvent::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = false;
}

bool ScriptWorkerEvent::is_set() const {
    std::lock_guard<std::mutex> guard(lock_);
    return set_;
}

bool ScriptWorkerEvent::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [this] { return set_; });
}

// ---- pool -----------------------------------------------------------------------------------------

// At most MAX_CONCURRENT_EPISODES threads running episode jobs; the destructor lets every handed-over
// job run to its end and joins the threads.
class ScriptGenerationWorker::Pool {
public:
    Pool(int threads, std::function<JobResult(int)> work) : work_(std::move(work)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] { loop(i); });
        }
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void submit(int episode) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue_.push_back(episode);
        }
        wake_.notify_one();
    }

    // The jobs that finished, waiting up to `timeout` for the first one.
    std::vector<JobResult> take_finished(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        done_cv_.wait_for(guard, timeout, [this] { return !done_.empty(); });
        std::vector<JobResult> out(std::make_move_iterator(done_.begin()),
                                   std::make_move_iterator(done_.end()));
        done_.clear();
        return out;
    }

private:
    void loop(int index) {
        const std::string name = fmt::format("episode-script{}", index);
        pthread_setname_np(pthread_self(), name.c_str());
        while (true) {
            int episode = 0;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                episode = queue_.front();
                queue_.pop_front();
            }
            JobResult result = work_(episode);
            {
                std::lock_guard<std::mutex> guard(lock_);
                done_.push_back(std::move(result));
            }
            done_cv_.notify_all();
        }
    }

    std::function<JobResult(int)> work_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_cv_;
    std::deque<int> queue_;
    std::deque<JobResult> done_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// ---- worker ---------------------------------------------------------------------------------------

ScriptGenerationWorker::ScriptGenerationWorker(const ProjectContext& ctx, std::vector<int> episode_indices,
                                               std::string api_key, std::string provider, std::string model,
                                               std::shared_ptr<EpisodeScriptService> service,
                                               std::string operation, Json optimization_guidance,
                                               QObject* parent)
    : QObject(parent), ctx_(ctx), episode_indices_(std::move(episode_indices)), api_key_(std::move(api_key)),
      provider_(std::move(provider)), model_(std::move(model)),
      service_(service ? std::move(service) : std::make_shared<EpisodeScriptService>()),
      operation_(std::move(operation)),
      guidance_(optimization_guidance.is_object() ? std::move(optimization_guidance) : Json::object()),
      cancel_(make_cancel_flag()) {}

ScriptGenerationWorker::~ScriptGenerationWorker() {
    if (thread_ != nullptr) {
        thread_->wait();
        delete thread_;
    }
    clear_key();
}

void ScriptGenerationWorker::start() {
    if (thread_ != nullptr) {
        return;
    }
    thread_ = QThread::create([this] { run(); });
    thread_->setObjectName(QStringLiteral("script-generation-worker"));
    // The receiver lives on the GUI thread, so this arrives there once the thread has ended.
    connect(thread_, &QThread::finished, this, &ScriptGenerationWorker::finished);
    thread_->start();
}

void ScriptGenerationWorker::pause() {
    resume_.clear();
}

void ScriptGenerationWorker::resume() {
    resume_.set();
}

void ScriptGenerationWorker::cancel() {
    cancel_->store(true, std::memory_order_release);
    resume_.set();
}

bool ScriptGenerationWorker::is_running() const {
    return thread_ != nullptr && thread_->isRunning();
}

bool ScriptGenerationWorker::wait(int ms) {
    return thread_ == nullptr || thread_->wait(std::max(0, ms));
}

bool ScriptGenerationWorker::key_cleared() const {
    std::lock_guard<std::mutex> guard(key_lock_);
    return api_key_.empty();
}

void ScriptGenerationWorker::clear_key() {
    std::lock_guard<std::mutex> guard(key_lock_);
    std::fill(api_key_.begin(), api_key_.end(), '\0');
    api_key_.clear();
}

double ScriptGenerationWorker::now() const {
    if (timings_.clock) {
        return timings_.clock();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ScriptGenerationWorker::run() {
    try {
        run_batch();
    } catch (...) {
        // run_batch reports every failure itself; nothing may leave the thread.
    }
    clear_key();
}

void ScriptGenerationWorker::run_batch() {
    int succeeded = 0;
    int failed = 0;
    int finished = 0;
    std::set<int> processed;
    const int total = static_cast<int>(episode_indices_.size());
    const double started = now();
    bool reported_completion = false;
    auto complete = [&](int ok, int bad, bool cancelled) {
        clear_key();
        reported_completion = true;
        emit completed(ok, bad, cancelled);
    };

    try {
        if (total > 0) {
            emit context_started();
            std::string key;
            {
                std::lock_guard<std::mutex> guard(key_lock_);
                key = api_key_;
            }
            try {
                const std::string context_model = model_for_task(provider_, "story_context");
                const auto profile = service_->prepare_story_context(
                    ctx_, key, context_model, provider_,
                    [this](const std::string& text) { emit route_status(qs(text)); }, cancel_);
                emit context_ready(profile.version_no);
            } catch (const std::exception& error) {
                emit context_failed(qs(std::string("本剧全书理解档案建立失败：") + user_message(error)));
                complete(0, 0, false);
                return;
            } catch (...) {
                emit context_failed(qs("本剧全书理解档案建立失败：未知错误"));
                complete(0, 0, false);
                return;
            }

            const int threads = std::min(MAX_CONCURRENT_EPISODES, std::max(1, total));
            Pool pool(threads, [this](int episode) { return run_episode(episode); });
            std::size_t next = 0;
            bool exhausted = false;
            int in_flight = 0;
            while (!is_set(cancel_) && !(exhausted && in_flight == 0)) {
                while (in_flight < threads && !exhausted && !fatal_.load() && resume_.is_set()) {
                    const int episode = episode_indices_[next++];
                    // Marked at once, so that a batch paused after its last start still ends.
                    exhausted = next >= episode_indices_.size();
                    emit episode_started(episode);
                    pool.submit(episode);
                    ++in_flight;
                }
                if (in_flight == 0) {
                    if (!exhausted) {
                        resume_.wait(timings_.poll);
                    }
                    continue;
                }
                for (JobResult& result : pool.take_finished(timings_.poll)) {
                    if (is_set(cancel_)) {
                        break; // after a stop nothing more is reported
                    }
                    --in_flight;
                    if (result.ok) {
                        ++succeeded;
                        emit episode_succeeded(result.episode);
                    } else {
                        ++failed;
                        emit episode_failed(result.episode, qs(result.message));
                        if (result.fatal) {
                            fatal_.store(true);
                            exhausted = true;
                        }
                    }
                    ++finished;
                    processed.insert(result.episode);
                    const double elapsed = std::max(0.1, now() - started);
                    const int eta = static_cast<int>(std::nearbyint(elapsed / finished * (total - finished)));
                    emit progress(finished, total, result.episode, succeeded, failed, eta);
                }
            }
        } // leaving the pool lets the jobs still in flight end; after a stop they are not reported

        if (fatal_.load() && !is_set(cancel_)) {
            for (int episode : episode_indices_) {
                if (!processed.insert(episode).second) {
                    continue;
                }
                try {
                    service_->record_generation_failure(ctx_, episode, FATAL_SKIP_NOTE);
                } catch (...) {
                    // The episode's failure is still reported below; only its stored note is missing.
                }
                ++failed;
                ++finished;
                emit episode_failed(episode, qs(FATAL_SKIP_NOTE));
                emit progress(finished, total, episode, succeeded, failed, 0);
            }
        }
    } catch (...) {
        // An unexpected failure of the loop itself still ends the batch with its report.
    }
    if (!reported_completion) {
        complete(succeeded, failed, is_set(cancel_) && finished < total);
    }
}

ScriptGenerationWorker::JobResult ScriptGenerationWorker::run_episode(int episode) {
    JobResult result;
    result.episode = episode;
    std::string key;
    {
        std::lock_guard<std::mutex> guard(key_lock_);
        key = api_key_;
    }
    auto status = [this, episode](const std::string& text) {
        emit route_status(qs(fmt::format("第{}集｜", episode) + text));
    };
    try {
        if (is_optimize(operation_)) {
            service_->optimize_episode(ctx_, episode, key, model_, provider_, status, cancel_,
                                       guidance_.empty() ? Json() : guidance_);
        } else {
            service_->generate_episode(ctx_, episode, key, model_, provider_, false, status, cancel_);
        }
        result.ok = true;
        return result;
    } catch (const ScriptGenerationError& error) {
        result.message = user_message(error);
        result.fatal = error.fatal;
    } catch (const std::exception& error) {
        result.message = user_message(error);
    } catch (...) {
        result.message = "本集生成失败。";
    }
    if (result.fatal) {
        // No further episode may start, even before this result is collected.
        fatal_.store(true);
    }
    try {
        service_->record_generation_failure(ctx_, episode, result.message);
    } catch (...) {
        // The result below still reports the failure; only its stored note is missing.
    }
    return result;
}

// ---- manager --------------------------------------------------------------------------------------

ScriptGenerationTaskManager::ScriptGenerationTaskManager(QObject* parent) : QObject(parent) {
    row_writer_.setMaxThreadCount(1);
}

ScriptGenerationTaskManager::~ScriptGenerationTaskManager() {
    row_writer_.waitForDone();
}

std::string ScriptGenerationTaskManager::project_key(const ProjectContext& ctx) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(ctx.root, ec);
    if (ec) {
        folder = ctx.root;
    }
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    return ctx.project_id + "|" + (ec ? folder : resolved).string();
}

std::string ScriptGenerationTaskManager::eta_text(int seconds) {
    seconds = std::max(0, seconds);
    if (seconds >= 60) {
        return fmt::format("{}分{:02d}秒", seconds / 60, seconds % 60);
    }
    return fmt::format("{}秒", seconds);
}

std::string
ScriptGenerationTaskManager::failure_summary(const std::vector<std::pair<int, std::string>>& failures) {
    std::string out;
    for (const auto& [episode, message] : failures) {
        if (!out.empty()) {
            out += "；";
        }
        out += fmt::format("第{}集：{}", episode, message);
    }
    return out;
}

bool ScriptGenerationTaskManager::is_active(const ProjectContext& ctx) const {
    return entries_.count(project_key(ctx)) > 0;
}

ScriptGenerationWorker* ScriptGenerationTaskManager::worker(const ProjectContext& ctx) const {
    auto it = entries_.find(project_key(ctx));
    return it == entries_.end() ? nullptr : it->second.worker;
}

std::optional<ScriptTaskState> ScriptGenerationTaskManager::state(const ProjectContext& ctx) const {
    auto it = entries_.find(project_key(ctx));
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second.state;
}

std::vector<std::string> ScriptGenerationTaskManager::active_operations() const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_) {
        out.push_back(entry.state.operation);
    }
    return out;
}

template <class F> void ScriptGenerationTaskManager::row_write(const Entry& entry, F&& write) {
    row_writer_.waitForDone();
    // After the wait the row writer is idle: the id it set is read safely here.
    if (entry.row_id->empty()) {
        return; // the row could not be recorded
    }
    try {
        write(WorkflowTaskService(), entry.ctx, *entry.row_id);
    } catch (const std::exception&) {
        // A row that is already final (or briefly unwritable) refuses; the batch goes on.
    }
}

void ScriptGenerationTaskManager::row_write_later(
    const Entry& entry,
    std::function<void(const WorkflowTaskService&, const ProjectContext&, const std::string&)> write) {
    // The id is read when the write runs: a write queued while the row is still being recorded follows
    // its creation.
    row_writer_.start([ctx = entry.ctx, id = entry.row_id, write = std::move(write)] {
        if (id->empty()) {
            return; // the row could not be recorded
        }
        try {
            write(WorkflowTaskService(), ctx, *id);
        } catch (const std::exception&) {
            // As for row_write: a refused progress write leaves the row as it was.
        }
    });
}

void ScriptGenerationTaskManager::progress_write_later(
    const Entry& entry,
    std::function<void(const WorkflowTaskService&, const ProjectContext&, const std::string&)> write) {
    const std::string id = entry.state.task_id;
    {
        std::lock_guard<std::mutex> guard(progress_lock_);
        const bool queued = pending_progress_.count(id) > 0;
        pending_progress_[id] = PendingProgress{entry.ctx, std::move(write)};
        if (queued) {
            return;
        }
    }
    row_writer_.start([this, id] {
        PendingProgress pending;
        {
            std::lock_guard<std::mutex> guard(progress_lock_);
            auto found = pending_progress_.find(id);
            if (found == pending_progress_.end()) {
                return;
            }
            pending = std::move(found->second);
            pending_progress_.erase(found);
        }
        try {
            pending.write(WorkflowTaskService(), pending.ctx, id);
        } catch (const std::exception&) {
            // As for row_write: a refused progress write leaves the row as it was.
        }
    });
}

bool ScriptGenerationTaskManager::wait_for_row_writes(int wait_ms) {
    return row_writer_.waitForDone(wait_ms);
}

bool ScriptGenerationTaskManager::start(const ProjectContext& ctx, ScriptGenerationWorker* worker,
                                        const std::string& operation,
                                        const std::vector<int>& episode_indices) {
    shutting_down_ = false;
    const std::string key = project_key(ctx);
    if (entries_.count(key) > 0 || worker == nullptr) {
        return false;
    }
    const bool optimize = is_optimize(operation);
    const int total = static_cast<int>(episode_indices.size());
    const std::string start_label =
        optimize ? "正在按具体建议优化剧本并重新自检" : "正在按原文生成完整剧本并执行深度自检";

    Entry entry;
    entry.ctx = ctx;
    entry.worker = worker;
    entry.starting = true;
    entry.start_serial = ++start_serial_;
    entry.state.operation = operation;
    entry.state.episode_indices = episode_indices;
    entry.state.status = start_label;
    entry.state.total = total;
    const std::uint64_t serial = entry.start_serial;
    const std::shared_ptr<std::string> row_id = entry.row_id;
    entries_[key] = std::move(entry);

    // The row is recorded on the row writer, after the rows of an earlier batch that are still queued,
    // so that the window's thread never waits for the database.
    row_writer_.start(
        [this, ctx, key, serial, row_id, optimize, total, start_label, operation, episode_indices] {
            std::string id;
            QString failure;
            try {
                WorkflowTaskService tasks;
                const db::WorkflowTask row =
                    tasks.create(ctx, TASK_TYPE, optimize ? "按建议优化分集剧本" : "生成完整分集剧本", total,
                                 Json{{"episode_indices", episode_indices}, {"operation", operation}});
                tasks.start(ctx, row.id, optimize ? "OPTIMIZING" : "GENERATING", start_label);
                id = row.id;
                *row_id = id;
            } catch (const std::exception& error) {
                failure = failure_text(error);
            }
            QMetaObject::invokeMethod(
                this, [this, key, serial, id, failure] { on_row_created(key, serial, id, failure); },
                Qt::QueuedConnection);
        });
    return true;
}

bool ScriptGenerationTaskManager::is_starting(const ProjectContext& ctx) const {
    auto it = entries_.find(project_key(ctx));
    return it != entries_.end() && it->second.starting;
}

void ScriptGenerationTaskManager::on_row_created(const std::string& key, std::uint64_t serial,
                                                 const std::string& row_id, const QString& failure) {
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.starting || it->second.start_serial != serial) {
        return; // forgotten at shutdown meanwhile
    }
    ScriptGenerationWorker* worker = it->second.worker;
    if (!failure.isEmpty()) {
        entries_.erase(it);
        delete worker;
        emit start_failed(qs(key), failure);
        return;
    }
    Entry& entry = it->second;
    entry.starting = false;
    entry.state.task_id = row_id;

    worker->setProperty("scriptProjectKey", qs(key));
    connect(worker, &ScriptGenerationWorker::episode_started, this,
            &ScriptGenerationTaskManager::on_episode_started);
    connect(worker, &ScriptGenerationWorker::route_status, this,
            &ScriptGenerationTaskManager::on_route_status);
    connect(worker, &ScriptGenerationWorker::context_started, this,
            &ScriptGenerationTaskManager::on_context_started);
    connect(worker, &ScriptGenerationWorker::context_ready, this,
            &ScriptGenerationTaskManager::on_context_ready);
    connect(worker, &ScriptGenerationWorker::context_failed, this,
            &ScriptGenerationTaskManager::on_context_failed);
    connect(worker, &ScriptGenerationWorker::episode_succeeded, this,
            &ScriptGenerationTaskManager::on_episode_succeeded);
    connect(worker, &ScriptGenerationWorker::episode_failed, this,
            &ScriptGenerationTaskManager::on_episode_failed);
    connect(worker, &ScriptGenerationWorker::progress, this, &ScriptGenerationTaskManager::on_progress);
    connect(worker, &ScriptGenerationWorker::completed, this, &ScriptGenerationTaskManager::on_completed);
    connect(worker, &ScriptGenerationWorker::finished, worker, &QObject::deleteLater);
    // A pause or stop asked for meanwhile is already set on the worker.
    worker->start();
    emit started(qs(key));
}

bool ScriptGenerationTaskManager::pause(const ProjectContext& ctx) {
    auto it = entries_.find(project_key(ctx));
    if (it == entries_.end() || it->second.state.paused || it->second.stopping) {
        return false;
    }
    Entry& entry = it->second;
    entry.worker->pause();
    row_write_later(entry, [](const WorkflowTaskService& tasks, const ProjectContext& c,
                              const std::string& id) { tasks.pause(c, id); });
    entry.state.paused = true;
    entry.state.status = "已暂停；当前请求完成后会等待。";
    return true;
}

bool ScriptGenerationTaskManager::resume(const ProjectContext& ctx) {
    auto it = entries_.find(project_key(ctx));
    if (it == entries_.end() || !it->second.state.paused || it->second.stopping) {
        return false;
    }
    Entry& entry = it->second;
    entry.worker->resume();
    const bool optimize = is_optimize(entry.state.operation);
    row_write_later(
        entry, [optimize](const WorkflowTaskService& tasks, const ProjectContext& c, const std::string& id) {
            tasks.start(c, id, optimize ? "OPTIMIZING" : "GENERATING",
                        optimize ? "继续优化分集剧本" : "继续生成完整剧本");
        });
    entry.state.paused = false;
    entry.state.status = "已继续处理。";
    return true;
}

bool ScriptGenerationTaskManager::cancel(const ProjectContext& ctx) {
    auto it = entries_.find(project_key(ctx));
    if (it == entries_.end()) {
        return false;
    }
    Entry& entry = it->second;
    row_write_later(entry, [](const WorkflowTaskService& tasks, const ProjectContext& c,
                              const std::string& id) { tasks.request_stop(c, id); });
    entry.stopping = true;
    entry.state.status = "正在安全停止，已完成的剧本会保留……";
    entry.worker->cancel();
    return true;
}

void ScriptGenerationTaskManager::shutdown(int wait_ms) {
    shutting_down_ = true;
    for (auto& [key, entry] : entries_) {
        row_write(entry, [](const WorkflowTaskService& tasks, const ProjectContext& c,
                            const std::string& id) { tasks.request_stop(c, id); });
        entry.stopping = true;
        entry.worker->cancel();
    }
    for (auto& [key, entry] : entries_) {
        if (entry.starting) {
            // Never started: nothing else will delete it; its row is left for recovery too.
            delete entry.worker;
            continue;
        }
        // A worker still running afterwards is left to end on its own; it deletes itself then.
        entry.worker->wait(std::max(0, wait_ms));
    }
    entries_.clear();
    row_writer_.waitForDone(std::max(0, wait_ms));
}

ScriptGenerationTaskManager::Entry* ScriptGenerationTaskManager::sender_entry(QString* key) {
    const QObject* source = sender();
    // Compared by address only: a forgotten worker is never touched here.
    for (auto& [k, entry] : entries_) {
        if (entry.worker == source) {
            if (key != nullptr) {
                *key = qs(k);
            }
            return &entry;
        }
    }
    return nullptr;
}

void ScriptGenerationTaskManager::on_episode_started(int episode) {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    entry->state.status = is_optimize(entry->state.operation)
                              ? fmt::format("正在按建议优化第{}集并重新自检……", episode)
                              : fmt::format("正在生成第{}集完整剧本并自检……", episode);
    emit episode_started(key, episode);
}

void ScriptGenerationTaskManager::on_route_status(const QString& text) {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    const std::string line = text.toStdString();
    entry->state.status = line;
    if (entry->state.building_context) {
        row_write_later(
            *entry, [line](const WorkflowTaskService& tasks, const ProjectContext& c, const std::string& id) {
                WorkflowTaskProgress p;
                p.stage_code = "STORY_CONTEXT";
                p.stage_label = line;
                tasks.update(c, id, p);
            });
    }
    emit route_status(key, text);
}

void ScriptGenerationTaskManager::on_context_started() {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    entry->state.building_context = true;
    entry->state.context_failure.clear();
    entry->state.status = "第1/5步｜正在读取原著基础档案……";
    // On the row writer: the batch's own writes follow at once, and a write of the window's thread
    // would wait for its turn at the database among them.
    row_write_later(*entry,
                    [](const WorkflowTaskService& tasks, const ProjectContext& c, const std::string& id) {
                        WorkflowTaskProgress p;
                        p.stage_code = "STORY_CONTEXT";
                        p.stage_label = "正在建立原著轻量事实索引（首次只需一次）";
                        tasks.update(c, id, p);
                    });
    emit context_started(key);
}

void ScriptGenerationTaskManager::on_context_ready(int profile_version) {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    entry->state.building_context = false;
    entry->state.status = "原著轻量事实索引已保存，正在准备生成第1集……";
    emit context_ready(key, profile_version);
}

void ScriptGenerationTaskManager::on_context_failed(const QString& message) {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    entry->state.building_context = false;
    entry->state.context_failure = message.toStdString();
    entry->state.status = entry->state.context_failure;
    emit context_failed(key, message);
}

void ScriptGenerationTaskManager::on_episode_succeeded(int episode) {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    entry->state.finished_indices.insert(episode);
    emit episode_succeeded(key, episode);
}

void ScriptGenerationTaskManager::on_episode_failed(int episode, const QString& message) {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    entry->state.finished_indices.insert(episode);
    entry->state.failures.emplace_back(episode, message.toStdString());
    emit episode_failed(key, episode, message);
}

void ScriptGenerationTaskManager::on_progress(int finished, int total, int episode, int succeeded, int failed,
                                              int eta_seconds) {
    QString key;
    Entry* entry = sender_entry(&key);
    if (entry == nullptr) {
        return;
    }
    ScriptTaskState& s = entry->state;
    s.finished = finished;
    s.total = total;
    s.succeeded = succeeded;
    s.failed = failed;
    s.eta = eta_seconds;
    s.finished_indices.insert(episode);
    const std::string eta = eta_text(eta_seconds);
    s.status = fmt::format("已处理 {}/{} 集｜成功 {}｜失败 {}｜预计还需 {}｜已完成剧本可实时查看", finished,
                           total, succeeded, failed, eta);
    const bool optimize = is_optimize(s.operation);
    const std::string label = optimize ? fmt::format("刚完成第{}集优化，预计还需{}", episode, eta)
                                       : fmt::format("刚完成第{}集，预计还需{}", episode, eta);
    progress_write_later(
        *entry, [finished, succeeded, failed, optimize,
                 label](const WorkflowTaskService& tasks, const ProjectContext& c, const std::string& id) {
            WorkflowTaskProgress p;
            p.current_count = finished;
            p.succeeded_count = succeeded;
            p.failed_count = failed;
            p.stage_code = optimize ? "OPTIMIZING" : "GENERATING";
            p.stage_label = label;
            tasks.update(c, id, p);
        });
    emit progress(key, finished, total, episode, succeeded, failed, eta_seconds);
}

void ScriptGenerationTaskManager::on_completed(int succeeded, int failed, bool cancelled) {
    QString key;
    Entry* found = sender_entry(&key);
    if (found == nullptr) {
        return;
    }
    // The entry goes first, so that a page reacting to the relayed signal sees no batch any more.
    const Entry entry = *found;
    entries_.erase(key.toStdString());
    if (!shutting_down_) {
        const std::string context_failure = entry.state.context_failure;
        const std::string summary = failure_summary(entry.state.failures);
        // On the row writer, after the progress still queued (at most one write of this row: see
        // progress_write_later): the window's thread would wait there for the batch's last writes. An
        // opening waits for the writer before it reads the row.
        row_write_later(entry, [context_failure, summary, succeeded, failed,
                                cancelled](const WorkflowTaskService& tasks, const ProjectContext& c,
                                           const std::string& id) {
            if (!context_failure.empty()) {
                tasks.fail(c, id, context_failure);
                return;
            }
            WorkflowTaskFinish result;
            result.succeeded_count = succeeded;
            result.failed_count = failed;
            result.cancelled = cancelled;
            if (!summary.empty()) {
                result.error_summary = summary;
            }
            tasks.finish(c, id, result);
        });
    }
    emit completed(key, succeeded, failed, cancelled);
}

ScriptGenerationTaskManager& script_generation_task_manager() {
    // Lives for the rest of the process; pages and the main window hold plain references to it.
    static ScriptGenerationTaskManager* manager = new ScriptGenerationTaskManager();
    return *manager;
}

} // namespace zorvan
