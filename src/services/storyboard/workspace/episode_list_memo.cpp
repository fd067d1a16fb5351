/*
 * Keeps the rows of an episode list under a pair of revision ids, in memory until they are written
 * and in a JSON file afterwards. Keeping a list remembers it, then posts a task that writes the
 * file and forgets the entry. Reading tries memory first, then the file, and accepts either only
 * when both ids match. The in-memory entries are shared between callers and the writer thread
 * under one mutex, which is not held during file access.
 */
#include "services/storyboard/workspace/episode_list_memo.h"

#include "core/background_work.h"
#include "core/files.h"
#include "core/json_text.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zorvan::storyboard {

namespace {

// Raised whenever the list's rows are worked out differently: a list kept by another version of the
// program is then worked out again.
constexpr int MEMO_FORMAT = 1;
// A kept list is a few hundred bytes per episode; anything far larger is not one.
constexpr std::uintmax_t MAX_MEMO_BYTES = 16u << 20;

Json memo_document(const EpisodeListKey& key, const Json& rows) {
    Json document = Json::object();
    document["format"] = MEMO_FORMAT;
    document["workspace_revision_id"] = key.workspace_revision_id;
    document["scripts_revision_id"] = key.scripts_revision_id;
    document["episodes"] = rows;
    return document;
}

void write_memo(const std::filesystem::path& project_root, const EpisodeListKey& key, const Json& rows) {
    try {
        files::atomic_write(episode_list_memo_path(project_root), json_text::dumps(memo_document(key, rows)));
    } catch (const std::exception&) {
        // The list is worked out again at the next reading.
    }
}

// The lists handed in and not yet written, the newest per project: a reading right after an edit gets
// its list without waiting for the writer. Once written, the file is what readers read.
constexpr std::size_t KEPT_PROJECTS = 4;

// The shared rows pointer also tells one handed-in list from another, which forget_written relies
// on.
struct Latest {
    std::string root;
    EpisodeListKey key;
    std::shared_ptr<const Json> rows;
};

std::mutex& latest_lock() {
    static std::mutex lock;
    return lock;
}

std::deque<Latest>& latest() {
    static std::deque<Latest> kept;
    return kept;
}

// Both ids must match. A project has at most one entry, so a mismatch there settles the search
// with nullptr.
std::shared_ptr<const Json> latest_for(const std::filesystem::path& project_root, const EpisodeListKey& key) {
    const std::lock_guard<std::mutex> guard(latest_lock());
    for (const Latest& kept : latest()) {
        if (kept.root == project_root.string()) {
            return kept.key.workspace_revision_id == key.workspace_revision_id &&
                           kept.key.scripts_revision_id == key.scripts_revision_id
                       ? kept.rows
                       : nullptr;
        }
    }
    return nullptr;
}

void remember_latest(const std::filesystem::path& project_root, const EpisodeListKey& key,
                     std::shared_ptr<const Json> rows) {
    const std::lock_guard<std::mutex> guard(latest_lock());
    std::deque<Latest>& kept = latest();
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const Latest& one) { return one.root == project_root.string(); }),
               kept.end());
    kept.push_front(Latest{project_root.string(), key, std::move(rows)});
    // A dropped entry is still written, because its posted task holds the rows itself; until then
    // readers find only what the file has.
    if (kept.size() > KEPT_PROJECTS) {
        kept.pop_back();
    }
}

// Compares the pointer, not the content, so a newer list survives the end of an older write. If
// list B is kept while A is being written, the entry already holds B, and A's task leaves it
// alone.
void forget_written(const std::filesystem::path& project_root, const std::shared_ptr<const Json>& rows) {
    const std::lock_guard<std::mutex> guard(latest_lock());
    std::deque<Latest>& kept = latest();
    kept.erase(std::remove_if(
                   kept.begin(), kept.end(),
                   [&](const Latest& one) { return one.root == project_root.string() && one.rows == rows; }),
               kept.end());
}

background_work::SerialThread& memo_writer() {
    static background_work::SerialThread& writer = background_work::SerialThread::make();
    return writer;
}

} // namespace

std::filesystem::path episode_list_memo_path(const std::filesystem::path& project_root) {
    return project_root / "cache" / "storyboard_episode_list.json";
}

std::optional<Json> read_episode_list_memo(const std::filesystem::path& project_root,
                                           const EpisodeListKey& key) {
    if (project_root.empty() || key.workspace_revision_id.empty() || key.scripts_revision_id.empty()) {
        return std::nullopt;
    }
    // Memory comes before the file, which may still hold the previous list while a write is
    // waiting. The caller gets a copy, since the remembered rows are shared.
    if (std::shared_ptr<const Json> rows = latest_for(project_root, key)) {
        return *rows;
    }
    std::string text;
    try {
        text = files::read_bytes_capped(episode_list_memo_path(project_root), MAX_MEMO_BYTES, "");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    Json document = json_text::loads_or(text, Json());
    // The object test must come first, because value() throws on anything else. Text that cannot
    // be parsed arrives here as null and ends as no list.
    if (!document.is_object() || document.value("format", Json()) != Json(MEMO_FORMAT) ||
        json_text::member_string(document, "workspace_revision_id") != key.workspace_revision_id ||
        json_text::member_string(document, "scripts_revision_id") != key.scripts_revision_id) {
        return std::nullopt;
    }
    auto episodes = document.find("episodes");
    if (episodes == document.end() || !episodes->is_array()) {
        return std::nullopt;
    }
    // One row that is not an object rejects the whole list, so callers can read members of every
    // row they get.
    for (const Json& row : *episodes) {
        if (!row.is_object()) {
            return std::nullopt;
        }
    }
    // The document is a local about to be destroyed, so its array is moved out instead of copied.
    return std::move(*episodes);
}

void keep_episode_list_memo(const std::filesystem::path& project_root, const EpisodeListKey& key, Json rows) {
    if (project_root.empty() || key.workspace_revision_id.empty() || key.scripts_revision_id.empty()) {
        return;
    }
    auto kept = std::make_shared<const Json>(std::move(rows));
    // Remembering has to come before posting. In the other order the writer could finish and
    // forget first, and the entry added afterwards would have no task left to remove it.
    remember_latest(project_root, key, kept);
    memo_writer().post([project_root, key, kept] {
        // The entry is forgotten only after the write attempt, so readers pass from memory to a
        // file already replaced. A failed write drops the entry too, since write_memo swallows the
        // exception.
        write_memo(project_root, key, *kept);
        forget_written(project_root, kept);
    });
}

void wait_for_episode_list_memos() {
    memo_writer().wait_idle();
}

} // namespace zorvan::storyboard
