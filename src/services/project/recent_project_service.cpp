/*
 * Keeps the recent-projects list as a small JSON file that is read and rewritten whole. Reads go
 * through list_entries, which returns only well-formed, distinct entries; remember and remove
 * build a new list from that result and hand it to write, so items dropped while reading also
 * disappear from the file at the next change. Folders are matched as plain strings, so both sides
 * of a comparison must have passed through canonical.
 */
#include "services/project/recent_project_service.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/utc_time.h"
#include "platform/user_data_folder.h"
#include "services/project/project_service.h"

#include <set>

namespace zorvan {

namespace fs = std::filesystem;

RecentProjectService::RecentProjectService(std::optional<fs::path> path)
    : path_(path ? *path : user_data_folder::recent_projects_file()) {}

// Folders are compared as the platform compares paths; on Linux letter case matters.
std::string RecentProjectService::canonical(const fs::path& root) {
    // Normalising "/a/b/" leaves an empty file name after the last separator, and taking the
    // parent then gives "/a/b". The root folder has no file name either and stays as it is.
    fs::path out = fs::absolute(root).lexically_normal();
    if (!out.has_filename() && out != out.root_path()) {
        out = out.parent_path();
    }
    return out.string();
}

std::vector<RecentProjectEntry> RecentProjectService::list_entries() const {
    std::vector<RecentProjectEntry> out;
    Json data;
    // A failure to check, read or parse the file counts as an empty list, so the next remember
    // simply writes a new file.
    try {
        if (!fs::is_regular_file(path_)) {
            return out;
        }
        data = json_text::loads(files::read_bytes(path_));
    } catch (const std::exception&) {
        return out;
    }
    if (!data.is_array()) {
        return out;
    }
    // A hand-edited value that is no text keeps its JSON form, null included ("null").
    auto printed = [](const Json& v) { return v.is_string() ? v.get<std::string>() : json_text::dumps(v); };
    std::set<std::string> seen;
    for (const auto& item : data) {
        // Only root must be text, because it becomes a path; the other three may hold any JSON
        // value.
        if (!item.is_object() || !item.contains("project_id") || !item.contains("name") ||
            !item.contains("root") || !item.contains("last_opened_at") || !item.at("root").is_string()) {
            continue;
        }
        const std::string root = canonical(item.at("root").get<std::string>());
        // The first of several entries for one folder wins, which is the newest given the file's
        // order.
        if (!seen.insert(root).second) {
            continue;
        }
        out.push_back({printed(item.at("project_id")), printed(item.at("name")), root,
                       printed(item.at("last_opened_at"))});
        // Counted after the skips, so malformed and repeated items take up no places.
        if (out.size() == MAX_ITEMS) {
            break;
        }
    }
    return out;
}

void RecentProjectService::write(const std::vector<RecentProjectEntry>& entries) const {
    Json list = Json::array();
    for (const auto& e : entries) {
        Json item = Json::object();
        item["project_id"] = e.project_id;
        item["name"] = e.name;
        item["root"] = e.root;
        item["last_opened_at"] = e.last_opened_at;
        list.push_back(std::move(item));
    }
    files::atomic_write_json(path_, list);
}

RecentProjectEntry RecentProjectService::remember(const ProjectContext& ctx) const {
    // The new entry goes in first and counts towards MAX_ITEMS: with eight other folders stored,
    // the first seven stay and the oldest drops out. An earlier entry for this same folder is left
    // out below, so reopening moves it to the top.
    RecentProjectEntry entry{ctx.project_id, ctx.name, canonical(ctx.root), iso_utc(utcnow())};
    std::vector<RecentProjectEntry> entries{entry};
    for (auto& e : list_entries()) {
        // The same project at a folder that no longer holds it was moved to this folder: its old entry
        // would only show a stale "moved" card. A copy that still exists keeps its own entry.
        const bool moved_here = e.project_id == entry.project_id && !is_project_folder(e.root);
        if (e.root != entry.root && !moved_here && entries.size() < MAX_ITEMS) {
            entries.push_back(std::move(e));
        }
    }
    write(entries);
    return entry;
}

void RecentProjectService::remove(const fs::path& root) const {
    // Matching is by folder, not project id, so another copy of the project stays listed.
    const std::string target = canonical(root);
    std::vector<RecentProjectEntry> kept;
    for (auto& e : list_entries()) {
        if (e.root != target) {
            kept.push_back(std::move(e));
        }
    }
    write(kept);
}

std::optional<fs::path> RecentProjectService::last_existing_root() const {
    // Entries whose folder is gone are passed over but stay in the list.
    for (const auto& e : list_entries()) {
        if (is_project_folder(e.root)) {
            return fs::path(e.root);
        }
    }
    return std::nullopt;
}

} // namespace zorvan
