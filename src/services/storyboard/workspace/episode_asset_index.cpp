/*
 * Reduces each episode to a sorted list of its asset ids and keeps the lists of a project's
 * revision in memory and as a JSON file. Keeping an index puts it in a short in-process list under
 * one mutex, then posts the file write to a serial thread. Reading asks that list first and goes
 * to the file only when the list has no entry for the revision. The list, the posted write and the
 * readers share one index through pointers to const, so an index must be complete before it is
 * handed in.
 */
#include "services/storyboard/workspace/episode_asset_index.h"

#include "core/background_work.h"
#include "core/config.h"
#include "core/files.h"
#include "core/json_text.h"
#include "services/storyboard/records/readers.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace zorvan::storyboard {

namespace {

// Raised whenever the index is worked out differently: one kept by another version of the program is
// then worked out again.
constexpr int INDEX_FORMAT = 1;
// A few dozen bytes per asset of an episode; anything far larger is not an index.
constexpr std::uintmax_t MAX_INDEX_BYTES = 16u << 20;
// An episode's text is a few hundred kilobytes; a length beyond this is not one.
constexpr long long MAX_EPISODE_BYTES = 1ll << 30;

// Format and program version are stored apart because they are checked differently on reading:
// another format rejects the document, another version only clears the refreshed flags.
Json asset_index_document(const std::string& revision_id, const EpisodeAssetIndex& index) {
    Json episodes = Json::array();
    for (const EpisodeAssetIndex::Episode& episode : index.episodes) {
        episodes.push_back(Json{{"asset_ids", episode.asset_ids},
                                {"text_bytes", episode.text_bytes},
                                {"refreshed", episode.refreshed}});
    }
    Json document = Json::object();
    document["format"] = INDEX_FORMAT;
    document["program_version"] = config::APP_VERSION;
    document["workspace_revision_id"] = revision_id;
    document["episodes"] = std::move(episodes);
    return document;
}

std::shared_ptr<const EpisodeAssetIndex> index_read_from(const Json& document,
                                                         const std::string& revision_id) {
    const auto revision = document.find("workspace_revision_id");
    const auto episodes = document.find("episodes");
    if (document.value("format", Json()) != Json(INDEX_FORMAT) || revision == document.end() ||
        *revision != Json(revision_id) || episodes == document.end() || !episodes->is_array()) {
        return nullptr;
    }
    // What another version's refresh left as it was, this one's may not.
    const bool same_program = document.value("program_version", Json()) == Json(config::APP_VERSION);
    auto index = std::make_shared<EpisodeAssetIndex>();
    // Entries are found by their position among the episodes, so one bad row rejects the whole
    // document: skipping it would shift every later episode by one.
    for (const Json& row : *episodes) {
        const auto ids = row.is_object() ? row.find("asset_ids") : row.end();
        const auto bytes = row.is_object() ? row.find("text_bytes") : row.end();
        // The shortest JSON object, {}, is two bytes long, so a smaller length cannot belong to an
        // episode. The type test comes before get, which throws on a value that is not a number.
        if (!row.is_object() || ids == row.end() || !ids->is_array() || bytes == row.end() ||
            !bytes->is_number_integer() || bytes->get<long long>() < 2 ||
            bytes->get<long long>() > MAX_EPISODE_BYTES) {
            return nullptr;
        }
        // A row without the flag is accepted and counts as not refreshed; a flag of another type
        // rejects the document.
        const auto refreshed = row.find("refreshed");
        if (refreshed != row.end() && !refreshed->is_boolean()) {
            return nullptr;
        }
        EpisodeAssetIndex::Episode episode;
        episode.text_bytes = bytes->get<std::size_t>();
        episode.refreshed = same_program && refreshed != row.end() && refreshed->get<bool>();
        for (const Json& id : *ids) {
            if (!id.is_string()) {
                return nullptr;
            }
            episode.asset_ids.push_back(id.get<std::string>());
        }
        // The lookup in holding is a binary search, which could miss ids in an unsorted list.
        // Equal neighbours pass this test and do not disturb the search.
        if (!std::is_sorted(episode.asset_ids.begin(), episode.asset_ids.end())) {
            return nullptr;
        }
        index->episodes.push_back(std::move(episode));
    }
    return index;
}

// The index handed in last per project, so that readers right after an edit need not wait for the file.
constexpr std::size_t KEPT_INDEX_PROJECTS = 4;

// One project's entry. The root is compared as text, so two spellings of the same folder count as
// two projects.
struct KeptIndex {
    std::string root;
    std::string revision_id;
    std::shared_ptr<const EpisodeAssetIndex> index;
};

// Guards every access to kept_indexes. As a function-local static it is created on first use,
// which C++ makes safe between threads.
std::mutex& kept_index_lock() {
    static std::mutex lock;
    return lock;
}

std::deque<KeptIndex>& kept_indexes() {
    static std::deque<KeptIndex> kept;
    return kept;
}

background_work::SerialThread& index_writer() {
    static background_work::SerialThread& writer = background_work::SerialThread::make();
    return writer;
}

} // namespace

// Walks the episodes in order and searches each sorted id list, so the positions come out
// ascending. With the lists {a}, {b}, {a, b}, the id a gives 0 and 2.
std::vector<std::size_t> EpisodeAssetIndex::holding(const std::string& asset_id) const {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        const std::vector<std::string>& ids = episodes[i].asset_ids;
        if (std::binary_search(ids.begin(), ids.end(), asset_id)) {
            positions.push_back(i);
        }
    }
    return positions;
}

// Collects the asset id of every binding in every unit, then brings the list into the form holding
// needs. A binding that is an object without an asset_id still adds the text _as_text makes of the
// absent member.
EpisodeAssetIndex::Episode index_episode(const NodePtr& episode) {
    EpisodeAssetIndex::Episode out;
    Ref(episode.get())["units"].for_each_item([&](Ref unit) {
        unit["asset_bindings"].for_each_item([&](Ref binding) {
            const Json* json = binding.json();
            // A copy is made only when the binding has no Json to point at. It is a named local
            // because record refers to it until the end of the lambda.
            const Json copy = json ? Json() : binding.to_json();
            const Json& record = json ? *json : copy;
            if (record.is_object()) {
                out.asset_ids.push_back(Readers::_as_text(member(record, "asset_id")));
            }
        });
    });
    std::sort(out.asset_ids.begin(), out.asset_ids.end());
    // std::unique removes only equal neighbours, hence the sort before it: b, a, b becomes a, b, b
    // and then a, b.
    out.asset_ids.erase(std::unique(out.asset_ids.begin(), out.asset_ids.end()), out.asset_ids.end());
    out.text_bytes = episode->text_bytes();
    out.refreshed = episode->marked(REFRESHED_EPISODE);
    return out;
}

std::filesystem::path episode_asset_index_path(const std::filesystem::path& project_root) {
    return project_root / "cache" / "storyboard_asset_index.json";
}

std::shared_ptr<const EpisodeAssetIndex> read_episode_asset_index(const std::filesystem::path& project_root,
                                                                  const std::string& revision_id) {
    if (project_root.empty() || revision_id.empty()) {
        return nullptr;
    }
    {
        // The lock covers only the search of the list and is released before the file is read, so
        // a slow disk does not hold up other projects.
        const std::lock_guard<std::mutex> guard(kept_index_lock());
        for (const KeptIndex& kept : kept_indexes()) {
            if (kept.root == project_root.string()) {
                if (kept.revision_id == revision_id) {
                    return kept.index;
                }
                // A root has at most one entry, so one of another revision ends the search; the
                // file may still hold the revision asked for.
                break;
            }
        }
    }
    std::string text;
    try {
        text = files::read_bytes_capped(episode_asset_index_path(project_root), MAX_INDEX_BYTES, "");
    } catch (const std::exception&) {
        return nullptr;
    }
    // An index read from the file is not added to the list, so the next reading of that revision
    // parses the file again.
    return index_read_from(json_text::loads_or(text, Json()), revision_id);
}

void keep_episode_asset_index(const std::filesystem::path& project_root, const std::string& revision_id,
                              std::shared_ptr<const EpisodeAssetIndex> index) {
    if (project_root.empty() || revision_id.empty() || !index) {
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(kept_index_lock());
        std::deque<KeptIndex>& kept = kept_indexes();
        // Removing the project's old entry first keeps one entry per root. The order is that of
        // keeping, not of reading: after projects A, B, C, D and E, the list holds E, D, C and B.
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const KeptIndex& one) { return one.root == project_root.string(); }),
                   kept.end());
        kept.push_front(KeptIndex{project_root.string(), revision_id, index});
        if (kept.size() > KEPT_INDEX_PROJECTS) {
            kept.pop_back();
        }
    }
    // The task captures its own copies of the path and id and a share of the index, so it can run
    // after the caller has returned and after the entry has left the list.
    index_writer().post([project_root, revision_id, index] {
        try {
            files::atomic_write(episode_asset_index_path(project_root),
                                json_text::dumps(asset_index_document(revision_id, *index)));
        } catch (const std::exception&) {
            // Worked out again when next needed.
        }
    });
}

void wait_for_episode_asset_indexes() {
    index_writer().wait_idle();
}

} // namespace zorvan::storyboard
