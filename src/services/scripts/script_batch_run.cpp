/*
 * Runs a list of episode scripts as one project task. job fills the task's row and gives it a work
 * function, which creates a Batch and runs it. The batch first prepares the story context that the
 * episodes share, then hands episodes to a few threads and collects their results on the runner's
 * thread. The episode queues and the closing flag are shared under lock_, while the counters and
 * failures belong to the runner's thread alone. A fatal failure stops new starts and fails the
 * remaining episodes with a note; a stop request leaves the remaining ones unreported.
 */
#include "services/scripts/script_batch_run.h"

#include "core/errors.h"
#include "core/system_messages.h"
#include "services/ai/ai_provider_catalogue.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/script_generation_error.h"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace zorvan::script_batch {

namespace {

constexpr const char* CONTEXT_STAGE = "STORY_CONTEXT";
constexpr const char* CONTEXT_LABEL = "正在建立原著轻量事实索引（首次只需一次）";
constexpr const char* CONTEXT_FAILURE = "本剧全书理解档案建立失败：";

const char* stage_code(const std::string& operation) {
    return is_optimize(operation) ? "OPTIMIZING" : "GENERATING";
}

// An event without a handler is skipped, so a caller need only set the ones it wants.
template <class F, class... A> void tell(const F& event, A&&... args) {
    if (event) {
        event(std::forward<A>(args)...);
    }
}

// One run of the batch, on the runner's thread; the episodes run on at most MAX_CONCURRENT_EPISODES
// threads of the batch, which are joined before the run ends.
class Batch {
public:
    Batch(const Request& request, const Events& events, const ProjectTaskControl& control)
        : request_(request), events_(events), control_(control),
          total_(static_cast<int>(request.episode_indices.size())) {}
    // Covers the exits by exception, since destroying a thread that is still joinable would end
    // the program. join may run twice, because it passes over threads already joined.
    ~Batch() { join(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    Json run() {
        // An empty batch ends with zero counts and doesn't build the story context. run_episodes
        // relies on this, as it takes a first episode without checking.
        if (total_ == 0) {
            return end_result(0, 0, false);
        }
        // Taken before the context is prepared, so that time is part of the average behind the
        // remaining-time estimates.
        started_at_ = now();
        // Stands outside the try block: a failure here fails the whole task, while one in the
        // episode loop still returns the counts reached.
        prepare_context();
        try {
            run_episodes();
            join(); // after a stop the episodes still running end unreported
            if (fatal_.load() && !control_.stop_requested()) {
                skip_the_rest();
            }
        } catch (const std::exception& error) {
            // An unexpected failure of the loop itself still ends the batch with its counts.
            log_system_failure(std::string("script batch: ") + error.what());
        }
        // A stop that arrives after the last report doesn't count as a cancellation: with 5 of 5
        // episodes finished the flag is false, with 4 of 5 it is true.
        return end_result(succeeded_, failed_, control_.stop_requested() && finished_ < total_);
    }

private:
    struct EpisodeResult {
        int episode = 0;
        bool ok = false;
        std::string message;
        bool fatal = false;
    };

    void prepare_context() {
        tell(events_.context_started);
        record_stage(CONTEXT_LABEL);
        const TextApiRoute& route = control_.route();
        try {
            const auto profile = request_.service->prepare_story_context(
                control_.ctx(), route.api_key, model_for_task(route.provider, task::STORY_CONTEXT),
                route.provider,
                [this](const std::string& text) {
                    record_stage(text);
                    tell(events_.status, text);
                },
                control_.cancel_flag());
            tell(events_.context_ready, profile.version_no);
            series_.emplace(profile);
        } catch (const std::exception& error) {
            // The lead text makes clear that the shared context failed and not an episode. No
            // episode has been started at this point.
            throw RuntimeError(CONTEXT_FAILURE + user_message(error));
        } catch (...) {
            throw RuntimeError(std::string(CONTEXT_FAILURE) + "未知错误");
        }
    }

    // Null until prepare_context has filled series_. The pointer leads into this Batch, which
    // joins its threads before it goes away.
    const ScriptSeriesInputs* series() const { return series_ ? &*series_ : nullptr; }

    void record_stage(const std::string& label) const {
        WorkflowTaskProgress progress;
        progress.stage_code = CONTEXT_STAGE;
        progress.stage_label = label;
        control_.record(progress);
    }

    // Fills the free slots, waits, then collects what has finished, until everything handed out
    // has come back or a stop is requested. in_flight limits the concurrency: with a limit of 3
    // and 10 episodes, three start together and a further one starts only when a result has been
    // collected.
    void run_episodes() {
        const int slots = std::min(MAX_CONCURRENT_EPISODES, total_);
        std::size_t next = 0;
        bool exhausted = false;
        int in_flight = 0;
        while (!control_.stop_requested() && !(exhausted && in_flight == 0)) {
            // A pause holds back new episodes only; the running ones are still collected.
            while (in_flight < slots && !exhausted && !fatal_.load() && !control_.paused()) {
                // The index is in range, because the batch isn't empty and exhausted is set as
                // soon as the last episode is taken.
                const int episode = request_.episode_indices[next++];
                // Marked at once, so that a batch paused after its last start still ends.
                exhausted = next >= request_.episode_indices.size();
                tell(events_.episode_started, episode);
                start(episode);
                ++in_flight;
            }
            // The wait may end for a new start only when a slot is free and an episode is left.
            // Without this test a full pool would end the wait at once and the loop would spin.
            const bool may_start = in_flight < slots && !exhausted;
            if (!control_.wait_until([&](bool paused) {
                    return finished_waiting() || (may_start && !paused && !fatal_.load());
                })) {
                break;
            }
            for (EpisodeResult& result : take_finished()) {
                if (control_.stop_requested()) {
                    break; // after a stop nothing more is reported
                }
                --in_flight;
                if (result.ok) {
                    ++succeeded_;
                    tell(events_.episode_succeeded, result.episode);
                } else {
                    ++failed_;
                    failures_.emplace_back(result.episode, result.message);
                    tell(events_.episode_failed, result.episode, result.message);
                    if (result.fatal) {
                        fatal_.store(true);
                        // Lets the loop end once the running episodes are collected, although the
                        // list may still have entries; skip_the_rest handles those.
                        exhausted = true;
                    }
                }
                processed_.insert(result.episode);
                report(result.episode);
            }
        }
    }

    // The episodes a fatal failure kept from starting fail with a note of their own.
    void skip_the_rest() {
        for (int episode : request_.episode_indices) {
            // insert both tests and marks: it fails for an episode already reported or already
            // skipped here, so none gets a second note.
            if (!processed_.insert(episode).second) {
                continue;
            }
            try {
                request_.service->record_generation_failure(control_.ctx(), episode, FATAL_SKIP_NOTE);
            } catch (const std::exception& error) {
                // The episode's failure is still reported below; only its stored note is missing.
                log_system_failure(std::string("script failure note: ") + error.what());
            }
            ++failed_;
            failures_.emplace_back(episode, FATAL_SKIP_NOTE);
            tell(events_.episode_failed, episode, std::string(FATAL_SKIP_NOTE));
            ++finished_;
            record_progress(episode, 0);
            tell(events_.progress, Progress{finished_, total_, episode, succeeded_, failed_, 0});
        }
    }

    void report(int episode) {
        ++finished_;
        const double elapsed = std::max(0.1, now() - started_at_);
        // Average time per finished episode times the episodes left: 3 of 10 finished after 90
        // seconds gives 30 each and 210 to go. Elapsed time is wall time, so episodes running side
        // by side are already reflected in the average. finished_ was raised above, which keeps
        // the divisor from being zero.
        const int eta = static_cast<int>(std::nearbyint(elapsed / finished_ * (total_ - finished_)));
        record_progress(episode, eta);
        tell(events_.progress, Progress{finished_, total_, episode, succeeded_, failed_, eta});
    }

    void record_progress(int episode, int eta_seconds) const {
        const std::string eta = eta_text(eta_seconds);
        WorkflowTaskProgress progress;
        progress.current_count = finished_;
        progress.succeeded_count = succeeded_;
        progress.failed_count = failed_;
        progress.stage_code = stage_code(request_.operation);
        progress.stage_label = is_optimize(request_.operation)
                                   ? fmt::format("刚完成第{}集优化，预计还需{}", episode, eta)
                                   : fmt::format("刚完成第{}集，预计还需{}", episode, eta);
        control_.record(progress);
    }

    Json end_result(int succeeded, int failed, bool cancelled) const {
        Json out{{"succeeded", succeeded}, {"failed", failed}, {"cancelled", cancelled}};
        // The key exists only when an episode failed, so readers such as finish_of have to look
        // for it first.
        if (!failures_.empty()) {
            out["error_summary"] = failure_summary(failures_);
        }
        return out;
    }

    // Hands the episode to a free one of the batch's episode threads, made at the first starts.
    void start(int episode) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            waiting_episodes_.push_back(episode);
            // A thread is added with each start until the limit is reached, even if an earlier one
            // is idle. After that the queue feeds the existing threads.
            if (threads_.size() < static_cast<std::size_t>(std::min(MAX_CONCURRENT_EPISODES, total_))) {
                threads_.emplace_back([this] { run_episodes_handed_over(); });
            }
        }
        handed_over_.notify_one();
    }

    void run_episodes_handed_over() {
        // Linux allows 15 characters in a thread name, and this one has 14.
        pthread_setname_np(pthread_self(), "episode-script");
        std::unique_lock<std::mutex> guard(lock_);
        while (true) {
            // The condition looks at the queue itself, so an episode queued before this thread
            // began to wait isn't missed.
            handed_over_.wait(guard, [this] { return closing_ || !waiting_episodes_.empty(); });
            if (waiting_episodes_.empty()) {
                return; // closing with nothing left
            }
            const int episode = waiting_episodes_.front();
            waiting_episodes_.pop_front();
            // The lock is released while the episode runs. Holding it would block the runner's
            // start and take_finished and make the episodes run one after another.
            guard.unlock();
            EpisodeResult result = run_episode(episode);
            guard.lock();
            finished_episodes_.push_back(std::move(result));
            guard.unlock();
            // The result is stored before the runner is woken, so its check finds it. The lock is
            // free by then, because that check takes it in finished_waiting.
            control_.wake();
            guard.lock();
        }
    }

    bool finished_waiting() {
        std::lock_guard<std::mutex> guard(lock_);
        return !finished_episodes_.empty();
    }

    std::deque<EpisodeResult> take_finished() {
        std::lock_guard<std::mutex> guard(lock_);
        // Takes the whole queue in one step, so the results are handled and reported without
        // holding the lock.
        return std::exchange(finished_episodes_, {});
    }

    // Lets the episodes handed over end (after a stop they give up), then the threads.
    void join() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Set under the lock, so a thread between testing the condition and going to sleep
            // can't miss the notification below.
            closing_ = true;
        }
        handed_over_.notify_all();
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    EpisodeResult run_episode(int episode) const {
        EpisodeResult result;
        result.episode = episode;
        const TextApiRoute& route = control_.route();
        // With several episodes running, this can be called from different threads at the same
        // time, so the status handler has to cope with concurrent calls.
        const auto status = [this, episode](const std::string& text) {
            tell(events_.status, fmt::format("第{}集｜", episode) + text);
        };
        try {
            if (is_optimize(request_.operation)) {
                // Guidance without entries is passed as null and not as an empty object.
                request_.service->optimize_episode(
                    control_.ctx(), episode, route.api_key, route.model, route.provider, status,
                    control_.cancel_flag(), request_.guidance.empty() ? Json() : request_.guidance, series());
            } else {
                request_.service->generate_episode(control_.ctx(), episode, route.api_key, route.model,
                                                   route.provider, false, status, control_.cancel_flag(),
                                                   series());
            }
            result.ok = true;
            return result;
        } catch (const ScriptGenerationError& error) {
            result.message = user_message(error);
            // Only this handler can mark a failure as fatal; other exceptions fail their own
            // episode and the batch goes on.
            result.fatal = error.fatal;
        } catch (const std::exception& error) {
            result.message = user_message(error);
        } catch (...) {
            // An exception leaving a thread's function would end the program, so types outside
            // std::exception are turned into a result too.
            result.message = "本集生成失败。";
        }
        if (result.fatal) {
            // No further episode may start, even before this result is collected.
            fatal_.store(true);
        }
        try {
            request_.service->record_generation_failure(control_.ctx(), episode, result.message);
        } catch (const std::exception& error) {
            // The result still reports the failure; only its stored note is missing.
            log_system_failure(std::string("script failure note: ") + error.what());
        }
        return result;
    }

    // A clock supplied with the request replaces the steady clock. Both are read as seconds and
    // only differences are used, so the starting point doesn't matter.
    double now() const {
        if (request_.clock) {
            return request_.clock();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // These three are references, so the request, the events and the control have to outlive the
    // Batch.
    const Request& request_;
    const Events& events_;
    const ProjectTaskControl& control_;
    const int total_;
    double started_at_ = 0.0;
    int succeeded_ = 0;
    int failed_ = 0;
    int finished_ = 0;
    std::set<int> processed_;
    std::vector<std::pair<int, std::string>> failures_;
    // Set before the first episode starts and only read after.
    std::optional<ScriptSeriesInputs> series_;
    // Atomic because episode threads set it while the runner reads it, and mutable because
    // run_episode is const.
    mutable std::atomic<bool> fatal_{false};
    std::mutex lock_;
    std::condition_variable handed_over_;
    std::deque<int> waiting_episodes_;
    std::deque<EpisodeResult> finished_episodes_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

bool is_optimize(const std::string& operation) {
    return operation == "optimize";
}

std::string start_label(const std::string& operation) {
    return is_optimize(operation) ? "正在按具体建议优化剧本并重新自检"
                                  : "正在按原文生成完整剧本并执行深度自检";
}

std::string eta_text(int seconds) {
    // Negative input counts as zero. 125 gives "2分05秒" and 59 gives "59秒".
    seconds = std::max(0, seconds);
    if (seconds >= 60) {
        return fmt::format("{}分{:02d}秒", seconds / 60, seconds % 60);
    }
    return fmt::format("{}秒", seconds);
}

// Keeps the order in which failures were reported: episode 3 with "超时" and episode 5 with "中断"
// give "第3集：超时；第5集：中断".
std::string failure_summary(const std::vector<std::pair<int, std::string>>& failures) {
    std::string out;
    for (const auto& [episode, message] : failures) {
        if (!out.empty()) {
            out += "；";
        }
        out += fmt::format("第{}集：{}", episode, message);
    }
    return out;
}

Outcome outcome_of(const Json& result) {
    return Outcome{result.value("succeeded", 0), result.value("failed", 0), result.value("cancelled", false)};
}

ProjectTaskJob job(Request request, Events events) {
    if (!request.service) {
        request.service = std::make_shared<EpisodeScriptService>();
    }
    // Makes sure guidance is an object, so that run_episode can recognise absent guidance by
    // empty().
    if (!request.guidance.is_object()) {
        request.guidance = Json::object();
    }
    const bool optimize = is_optimize(request.operation);
    ProjectTaskJob job;
    job.kind = TASK_TYPE;
    job.route_task = optimize ? task::SCRIPT_OPTIMIZATION : task::SCRIPT_GENERATION;
    job.unknown_failure = std::string(CONTEXT_FAILURE) + "未知错误";
    // Episodes reported before a stop stay reported: the result says whether the stop cut the batch short.
    job.work_decides_end = true;
    ProjectTaskRow& row = job.row;
    row.task_type = TASK_TYPE;
    row.task_name = optimize ? "按建议优化分集剧本" : "生成完整分集剧本";
    row.total_count = static_cast<int>(request.episode_indices.size());
    row.payload = Json{{"episode_indices", request.episode_indices}, {"operation", request.operation}};
    row.stage_code = stage_code(request.operation);
    row.start_label = start_label(request.operation);
    row.written_off_thread = true;
    row.resume_label = optimize ? "继续优化分集剧本" : "继续生成完整剧本";
    // Reads back the keys that end_result wrote, through outcome_of, where a missing count is zero
    // and a missing flag is false.
    row.finish_of = [](const Json& result) {
        WorkflowTaskFinish finish;
        const Outcome outcome = outcome_of(result);
        finish.succeeded_count = outcome.succeeded;
        finish.failed_count = outcome.failed;
        finish.cancelled = outcome.cancelled;
        if (const auto summary = result.find("error_summary"); summary != result.end()) {
            finish.error_summary = summary->get<std::string>();
        }
        return finish;
    };
    // The request is moved away here, so every row field taken from it has to be filled before
    // this line. The function then owns request and events, and each call makes a new Batch with
    // its counts at zero.
    job.work = [request = std::move(request), events = std::move(events)](const ProjectTaskControl& control) {
        return Batch(request, events, control).run();
    };
    return job;
}

} // namespace zorvan::script_batch
