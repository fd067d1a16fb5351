#include "services/storyboard/episode_list_memo.h"

#include "core/background_work.h"
#include "core/files.h"
#include "core/json_text.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvan::storyboard {

namespace {

// Raised whenever the list's rows are worked out differently: a list kept by another version of the
// program is then worked out again.
constexpr int MEMO_FORMAT = 1;
// A kept list is a few hundred bytes per episode; anything far larger is not one.
constexpr std::uintmax_t MAX_MEMO_BYTES = 16u << 20;

Json memo_document(const EpisodeListKey& key, Json rows) {
    Json document = Json::object();
    document["format"] = MEMO_FORMAT;
    document["workspace_revision_id"] = key.workspace_revision_id;
    document["scripts_revision_id"] = key.scripts_revision_id;
    document["episodes"] = std::move(rows);
    return document;
}

void write_memo(const std::filesystem::path& project_root, const EpisodeListKey& key, Json rows) {
    try {
        files::atomic_write(episode_list_memo_path(project_root),
                            json_text::dumps(memo_document(key, std::move(rows))));
    } catch (const std::exception&) {
        // The list is worked out again at the next reading.
    }
}

// One thread that writes the lists it is handed. Never destroyed: at quit (background_work) it writes
// what it still holds and ends; a list handed in afterwards is written by the caller.
class MemoWriter {
public:
    static MemoWriter& instance() {
        static MemoWriter* writer = [] {
            auto* made = new MemoWriter;
            background_work::enlist(background_work::Stage::writer, [made] { made->stop(); });
            return made;
        }();
        return *writer;
    }

    void keep(const std::filesystem::path& project_root, const EpisodeListKey& key, Json rows) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (!stopped_) {
                pending_[project_root] = {key, std::move(rows)};
                if (!thread_) {
                    thread_ = std::make_unique<std::thread>([this] { run(); });
                }
                guard.unlock();
                wake_.notify_all();
                return;
            }
        }
        write_memo(project_root, key, std::move(rows));
    }

    void wait() {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return pending_.empty() && !busy_; });
    }

    void stop() {
        std::unique_ptr<std::thread> thread;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            stopped_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread) {
            thread->join();
        }
    }

private:
    MemoWriter() {
        ::pthread_atfork([] { instance().lock_.lock(); }, [] { instance().lock_.unlock(); },
                         [] { instance().forked(); });
    }

    // In a child made by fork(): the thread stayed in the parent, and the wake-ups are unusable here;
    // the child starts a thread of its own when it is first handed a list.
    void forked() {
        (void)thread_.release();
        new (&wake_) std::condition_variable();
        new (&idle_) std::condition_variable();
        busy_ = false;
        lock_.unlock();
    }

    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopped_ || !pending_.empty(); });
            if (pending_.empty()) {
                return;
            }
            auto next = pending_.extract(pending_.begin());
            busy_ = true;
            guard.unlock();
            write_memo(next.key(), next.mapped().first, std::move(next.mapped().second));
            guard.lock();
            busy_ = false;
            if (pending_.empty()) {
                idle_.notify_all();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::filesystem::path, std::pair<EpisodeListKey, Json>> pending_;
    bool busy_ = false;
    bool stopped_ = false;
    std::unique_ptr<std::thread> thread_;
};

} // namespace

std::filesystem::path episode_list_memo_path(const std::filesystem::path& project_root) {
    return project_root / "cache" / "storyboard_episode_list.json";
}

std::optional<Json> read_episode_list_memo(const std::filesystem::path& project_root,
                                           const EpisodeListKey& key) {
    if (project_root.empty() || key.workspace_revision_id.empty() || key.scripts_revision_id.empty()) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = files::read_bytes_capped(episode_list_memo_path(project_root), MAX_MEMO_BYTES, "");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    Json document = json_text::loads_or(text, Json());
    auto text_of = [&](const char* name) -> std::string {
        const auto found = document.find(name);
        return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (!document.is_object() || document.value("format", Json()) != Json(MEMO_FORMAT) ||
        text_of("workspace_revision_id") != key.workspace_revision_id ||
        text_of("scripts_revision_id") != key.scripts_revision_id) {
        return std::nullopt;
    }
    auto episodes = document.find("episodes");
    if (episodes == document.end() || !episodes->is_array()) {
        return std::nullopt;
    }
    for (const Json& row : *episodes) {
        if (!row.is_object()) {
            return std::nullopt;
        }
    }
    return std::move(*episodes);
}

void keep_episode_list_memo(const std::filesystem::path& project_root, const EpisodeListKey& key, Json rows) {
    if (project_root.empty() || key.workspace_revision_id.empty() || key.scripts_revision_id.empty()) {
        return;
    }
    MemoWriter::instance().keep(project_root, key, std::move(rows));
}

void wait_for_episode_list_memos() {
    MemoWriter::instance().wait();
}

} // namespace zorvan::storyboard
