#include "services/storyboard/workspace/workspace_reader.h"

#include "core/background_work.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/py_values.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/knowledge/visual_style.h"
#include "services/storyboard/prompts/copy_prompt.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/script_fidelity.h"
#include "services/storyboard/workspace/episode_list_memo.h"
#include "services/storyboard/workspace/episode_refresh.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

namespace {

// The value a look at a small member sees (null when there is none).
Json json_of(const Ref& ref) {
    return ref.json() ? *ref.json() : ref.to_json();
}

} // namespace

WorkspaceReader::WorkspaceReader(std::shared_ptr<StoryDossierService> dossier_service)
    : dossier_service_(std::move(dossier_service)) {}

void WorkspaceReader::begin(const ProjectContext& ctx) const {
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        auto row = db::get_by_id<db::Project>(c, ctx.project_id);
        if (!row) {
            throw ValueError("找不到当前项目。");
        }
        if (row->project_status == project_status::STORYBOARD_COMPLETED ||
            row->project_status == project_status::STORYBOARD_ASSET_READY) {
            return;
        }
        row->project_status = project_status::STORYBOARD_ASSET_STARTED;
        db::update(c, *row);
    });
}

namespace {

// Refuses an ADAPTATION document that is not the whole set of approved scripts.
void require_approved_scripts(const Json* content) {
    if (!content || Readers::_as_text(member(*content, "record_type")) != "APPROVED_EPISODE_SCRIPTS") {
        throw ValueError("请先在第5步确认整部剧本。");
    }
    const Json& episodes = member(*content, "episodes");
    bool complete = episodes.is_array() && !episodes.empty();
    if (complete) {
        for (const auto& script : episodes) {
            if (text::trim(Readers::_as_text(member(script, "full_script"))).empty()) {
                complete = false;
                break;
            }
        }
    }
    if (!complete) {
        throw ValueError("定稿剧本内容不完整，请返回第5步检查。");
    }
}

} // namespace

DossierLayerSnapshot WorkspaceReader::approved_adaptation(const ProjectContext& ctx) const {
    const std::optional<DossierLayerSnapshot> adaptation =
        dossier_service_->get_active_snapshot(ctx)[::zorvan::dossier::ADAPTATION];
    require_approved_scripts(adaptation ? &adaptation->content : nullptr);
    return *adaptation;
}

std::shared_ptr<const Json> WorkspaceReader::approved_scripts(const ProjectContext& ctx) const {
    std::shared_ptr<const Json> adaptation =
        dossier_service_->get_active_content(ctx, ::zorvan::dossier::ADAPTATION);
    require_approved_scripts(adaptation.get());
    return adaptation;
}

std::size_t WorkspaceReader::approved_script_count(const ProjectContext& ctx) const {
    // A revision never changes: its count holds for as long as its id names the active scripts.
    static std::mutex lock;
    static std::pair<std::string, std::size_t> last;
    const std::optional<std::string> active =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::ADAPTATION);
    const std::string prefix = ctx.db_path.string() + '\n';
    if (active) {
        const std::lock_guard<std::mutex> guard(lock);
        if (last.first == prefix + *active) {
            return last.second;
        }
    }
    const StoryDossierService::ActiveContent adaptation =
        dossier_service_->get_active_content_of(ctx, ::zorvan::dossier::ADAPTATION);
    require_approved_scripts(adaptation.content.get());
    const std::size_t count = adaptation.content->at("episodes").size();
    const std::lock_guard<std::mutex> guard(lock);
    last = {prefix + adaptation.revision_id, count};
    return count;
}

std::shared_ptr<const DossierTree> WorkspaceReader::workspace_tree(const ProjectContext& ctx) const {
    std::shared_ptr<const DossierTree> tree =
        dossier_service_->get_active_tree(ctx, ::zorvan::dossier::PRODUCTION);
    if (!tree) {
        return nullptr;
    }
    auto is_workspace = [&] {
        return Readers::_as_text(json_of(Ref(tree->root.get())["record_type"])) ==
               WorkspaceRecords::RECORD_TYPE;
    };
    // A shaped tree has every part read already.
    const bool workspace = tree->root->marked(storyboard::SHAPED_WORKSPACE)
                               ? is_workspace()
                               : storyboard::read_pieces(ctx.db_path, is_workspace);
    return workspace ? tree : nullptr;
}

std::shared_ptr<const DossierTree> WorkspaceReader::shaped_workspace(const ProjectContext& ctx) const {
    std::shared_ptr<const DossierTree> tree = workspace_tree(ctx);
    if (!tree || tree->root->marked(storyboard::SHAPED_WORKSPACE)) {
        return tree;
    }
    // One shaping at a time: an edit that comes while the page's preparation runs waits for it.
    static std::mutex shaping;
    const std::lock_guard<std::mutex> guard(shaping);
    tree = workspace_tree(ctx);
    if (!tree || tree->root->marked(storyboard::SHAPED_WORKSPACE)) {
        return tree;
    }
    auto shaped = std::make_shared<DossierTree>(*tree);
    shaped->root =
        storyboard::read_pieces(ctx.db_path, [&] { return storyboard::shape_workspace(tree->root); });
    // An edit's store measures the whole workspace: the episodes it leaves as they are are measured from
    // the index kept for the revision instead of being read. What an earlier session learned of them (the
    // refresh leaves them as they are) holds for them now.
    const NodePtr episodes = shaped->root->member("episodes");
    const auto index = storyboard::read_episode_asset_index(ctx.root, shaped->revision_id);
    if (index && episodes && episodes->kind() == Node::Kind::array &&
        episodes->items().size() == index->episodes.size()) {
        for (std::size_t i = 0; i < index->episodes.size(); ++i) {
            const NodePtr& episode = episodes->items()[i];
            episode->note_text_bytes(index->episodes[i].text_bytes);
            if (index->episodes[i].refreshed) {
                episode->mark(storyboard::REFRESHED_EPISODE);
            }
        }
    }
    dossier_service_->keep_tree(ctx, shaped);
    return shaped;
}

std::shared_ptr<const storyboard::EpisodeAssetIndex>
WorkspaceReader::episode_asset_index(const ProjectContext& ctx, const DossierTree& workspace) const {
    const NodePtr episodes = workspace.root->member("episodes");
    const std::size_t count =
        episodes && episodes->kind() == Node::Kind::array ? episodes->items().size() : 0;
    auto fits = [&](const std::shared_ptr<const storyboard::EpisodeAssetIndex>& index) {
        return index && index->episodes.size() == count;
    };
    std::shared_ptr<const storyboard::EpisodeAssetIndex> index =
        storyboard::read_episode_asset_index(ctx.root, workspace.revision_id);
    if (fits(index)) {
        return index;
    }
    // Worked out once: an edit that comes while the page's preparation works it out waits for it.
    static std::mutex indexing;
    const std::lock_guard<std::mutex> guard(indexing);
    index = storyboard::read_episode_asset_index(ctx.root, workspace.revision_id);
    if (fits(index)) {
        return index;
    }
    auto made = std::make_shared<storyboard::EpisodeAssetIndex>();
    made->episodes.resize(count);
    storyboard::for_each_episode_parallel(workspace.root, ctx.db_path,
                                          [&](std::size_t i, const NodePtr& episode) {
                                              made->episodes[i] = storyboard::index_episode(episode);
                                          });
    storyboard::keep_episode_asset_index(ctx.root, workspace.revision_id, made);
    return made;
}

void WorkspaceReader::prepare_workspace_edits(const ProjectContext& ctx) const {
    // Done ahead of the user, beside what the user does meanwhile; with an index kept for the revision,
    // nothing is read but the workspace's top.
    storyboard::run_in_background([&] {
        if (const std::shared_ptr<const DossierTree> tree = shaped_workspace(ctx)) {
            episode_asset_index(ctx, *tree);
        }
        // An approval counts the scripts; scripts that are not approved are an error the approval tells.
        try {
            (void)approved_script_count(ctx);
        } catch (const ValueError&) {
            // Only a warm-up: the approval itself reads the scripts again and tells this error.
        }
    });
}

void WorkspaceReader::prepare_asset_edit(const ProjectContext& ctx, const std::string& asset_id) const {
    storyboard::run_in_background([&] {
        const std::shared_ptr<const DossierTree> tree = shaped_workspace(ctx);
        if (!tree) {
            return;
        }
        const std::vector<std::size_t> holding = episode_asset_index(ctx, *tree)->holding(asset_id);
        // The parts read stay in the kept workspace, where the edit reads its bindings, its store measures
        // the episodes and the digest after it reads everything.
        const NodePtr list = tree->root->member("episodes");
        std::vector<NodePtr> shaped(holding.size());
        storyboard::parallel_for(holding.size(), ctx.db_path, [&](std::size_t i) {
            const NodePtr& episode = list->items().at(holding[i]);
            storyboard::read_every_part(episode);
            const NodePtr units = episode->member("units");
            if (units && units->kind() == Node::Kind::array) {
                for (const NodePtr& unit : units->items()) {
                    (void)unit->text_bytes();
                }
            }
            // An episode no edit has refreshed yet (one a run made) is refreshed here in a copy: when the
            // copy reads the same, the edit refreshes only the progress of its bindings.
            if (!episode->marked(storyboard::REFRESHED_EPISODE)) {
                const Json stored = episode->to_json();
                Json refreshed = stored;
                refresh_episode(refreshed);
                if (dossier_pieces::same_text(refreshed, stored)) {
                    episode->mark(storyboard::REFRESHED_EPISODE);
                }
            }
            // In the edits' shape (what it knows of the episode carried over), with what the edit reads of
            // each binding, and the copies of one binding one part.
            shaped[i] = storyboard::share_equal_bindings(storyboard::shape_episode(episode));
        });
        // The kept workspace of this revision holds them so: the edit does not shape them again.
        std::vector<dossier_pieces::TreeEdit> edits;
        for (std::size_t i = 0; i < holding.size(); ++i) {
            if (shaped[i] != list->items()[holding[i]]) {
                edits.push_back({Json::array({"episodes", holding[i]}),
                                 [episode = shaped[i]](const NodePtr&) { return episode; }});
            }
        }
        if (!edits.empty()) {
            auto kept = std::make_shared<DossierTree>(*tree);
            kept->root = dossier_pieces::edit_tree(tree->root, std::move(edits));
            kept->root->mark(storyboard::SHAPED_WORKSPACE);
            dossier_service_->keep_tree(ctx, std::move(kept));
        }
    });
}

std::shared_ptr<const Json> WorkspaceReader::current_shared(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree = workspace_tree(ctx);
    if (!tree) {
        return nullptr;
    }
    return storyboard::read_pieces(ctx.db_path,
                                   [&] { return std::make_shared<const Json>(tree->root->to_json()); });
}

std::optional<Json> WorkspaceReader::get_current(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree = workspace_tree(ctx);
    if (!tree) {
        return std::nullopt;
    }
    return storyboard::read_pieces(ctx.db_path, [&] { return std::optional<Json>(tree->root->to_json()); });
}

Json WorkspaceReader::get_visual_world_dossier(const ProjectContext& ctx) const {
    const std::shared_ptr<const DossierTree> tree = workspace_tree(ctx);
    if (!tree) {
        return Json::object();
    }
    return storyboard::read_pieces(ctx.db_path, [&] {
        Json dossier = Ref(tree->root.get())["visual_world_dossier"].to_json();
        return dossier.is_object() ? dossier : Json::object();
    });
}

Json WorkspaceReader::latest_asset_records(
    const ProjectContext& ctx, const std::vector<std::pair<std::string, std::string>>& keys) const {
    Json out = Json::array();
    const std::shared_ptr<const DossierTree> tree = keys.empty() ? nullptr : workspace_tree(ctx);
    if (!tree) {
        return out;
    }
    using Key = std::pair<std::string, std::string>;
    std::map<Key, const Json*> latest;
    for (const Key& key : keys) {
        latest.emplace(key, nullptr);
    }
    auto enter = [&](const Ref& record) {
        if (const Json* json = record.json(); json && json->is_object()) {
            std::string state = text::trim(Readers::_as_text(member(*json, "state_name")));
            Key key{text::trim(Readers::_as_text(member(*json, "asset_id"))),
                    state.empty() ? std::string(WorkspaceRecords::BASE_STATE_NAME) : state};
            if (auto found = latest.find(key); found != latest.end()) {
                found->second = json;
            }
        }
    };
    return storyboard::read_pieces(ctx.db_path, [&] {
        const Ref root(tree->root.get());
        root["asset_library"].for_each_item(enter);
        root["episodes"].for_each_item([&](Ref episode) {
            episode["units"].for_each_item([&](Ref unit) { unit["asset_bindings"].for_each_item(enter); });
        });
        for (const auto& [key, record] : latest) {
            if (record) {
                out.push_back(Json::array({key.first, key.second, *record}));
            }
        }
        return out;
    });
}

Json WorkspaceReader::list_episodes(const ProjectContext& ctx) const {
    // A list kept for the workspace and the scripts as they are now is read back: working it out reads
    // every script and every episode. It is looked up by the two revisions' ids alone (a list is kept
    // only for a revision that is a workspace): the workspace's tree is read only to work it out.
    storyboard::EpisodeListKey key;
    key.workspace_revision_id =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::PRODUCTION).value_or("");
    key.scripts_revision_id =
        dossier_service_->get_active_revision_id(ctx, ::zorvan::dossier::ADAPTATION).value_or("");
    if (std::optional<Json> kept = storyboard::read_episode_list_memo(ctx.root, key)) {
        return std::move(*kept);
    }
    const std::shared_ptr<const DossierTree> workspace = workspace_tree(ctx);
    if (workspace) {
        key.workspace_revision_id = workspace->revision_id;
    }
    // The scripts are read shared and the workspace as a tree: only each episode's own members and its
    // list of units are read, never a unit.
    const StoryDossierService::ActiveContent adaptation =
        dossier_service_->get_active_content_of(ctx, ::zorvan::dossier::ADAPTATION);
    require_approved_scripts(adaptation.content.get());
    const std::shared_ptr<const Json> scripts = adaptation.content;
    // Kept only for the scripts it was worked out from.
    if (adaptation.revision_id != key.scripts_revision_id) {
        key.scripts_revision_id.clear();
    }
    Json rows = storyboard::read_pieces(ctx.db_path, [&] {
        const Ref saved = workspace ? Ref(workspace->root.get())["episodes"] : Ref();
        Json rows = Json::array();
        for (const auto& script : scripts->at("episodes")) {
            const Json& index_value = member(script, "episode_index");
            const long long index = py::read_int(index_value).value_or(0);
            const auto position = storyboard::position_of_indexed(saved, "episode_index", index);
            const Ref episode = position ? saved.at(*position) : Ref();
            long long duration = py::read_int(member(script, "estimated_duration_seconds")).value_or(0);
            Json row{{"episode_index", index},
                     {"title", script.is_object() && script.contains("title")
                                   ? Json(Readers::_as_text(script.at("title")))
                                   : Json(fmt::format("第{}集", index))},
                     {"duration_seconds", duration == 0 ? 60 : duration}};
            set_listed_progress(row, episode);
            rows.push_back(std::move(row));
        }
        return rows;
    });
    if (workspace) {
        storyboard::keep_episode_list_memo(ctx.root, key, rows);
    }
    return rows;
}

void WorkspaceReader::set_listed_progress(Json& row, const Ref& episode) {
    const Ref units = episode["units"];
    const std::string status =
        episode.exists() ? Readers::_as_text(json_of(episode["status"])) : std::string();
    row["status"] = !status.empty() ? status : std::string("NOT_STARTED");
    row["unit_count"] = units.is_array() ? units.size() : 0;
}

namespace {

// Units as get_episode prepares them for display, each under the stored part it was made from and what
// else the preparation read: an edit shares the parts it did not replace, so that showing the edited
// episode again prepares only the units the edit replaced.
class PreparedUnits {
public:
    // A unit prepared before, as kept.
    struct Kept {
        NodePtr unit;
        std::shared_ptr<const Json> scripts;
        std::shared_ptr<const Json> prepared;
    };

    // Never destroyed: emptied at quit instead.
    static PreparedUnits& instance() { return background_work::lasting_cache<PreparedUnits>(); }
    std::optional<Json> find(const Node* unit, const std::string& context) {
        const std::lock_guard<std::mutex> guard(lock_);
        for (const Entry& entry : entries_) {
            if (entry.kept.unit.get() == unit && entry.context == context) {
                return *entry.kept.prepared;
            }
        }
        return std::nullopt;
    }
    // The units prepared under `context`, the newest first.
    std::vector<Kept> under(const std::string& context) {
        const std::lock_guard<std::mutex> guard(lock_);
        std::vector<Kept> out;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (it->context == context) {
                out.push_back(it->kept);
            }
        }
        return out;
    }
    void put(NodePtr unit, std::string context, std::shared_ptr<const Json> scripts, Json prepared) {
        const std::lock_guard<std::mutex> guard(lock_);
        if (entries_.size() == KEPT) {
            entries_.pop_front();
        }
        entries_.push_back(
            Entry{std::move(context), Kept{std::move(unit), std::move(scripts),
                                           std::make_shared<const Json>(std::move(prepared))}});
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(lock_);
        entries_.clear();
    }

private:
    // Three episodes' units: the one shown, the one before and the next one, made ready ahead.
    static constexpr std::size_t KEPT = 96;
    struct Entry {
        std::string context;
        // The scripts the context names by address are held in `kept`, so that the address stays theirs.
        Kept kept;
    };
    std::mutex lock_;
    std::deque<Entry> entries_;
};

// A unit's bindings as values, whether the list is stored as one value or as a part of its own per
// binding (an edit reshapes the units it changes so); nothing when it is neither.
std::optional<std::vector<const Json*>> binding_values(const Node& list) {
    using Kind = Node::Kind;
    std::vector<const Json*> values;
    if (list.kind() == Kind::value) {
        if (!list.json().is_array()) {
            return std::nullopt;
        }
        for (const Json& binding : list.json()) {
            values.push_back(&binding);
        }
        return values;
    }
    if (list.kind() != Kind::array) {
        return std::nullopt;
    }
    for (const NodePtr& binding : list.items()) {
        if (binding->kind() != Kind::value) {
            return std::nullopt;
        }
        values.push_back(&binding->json());
    }
    return values;
}

// `before` prepared as `prepared`, when `after` is the same unit changed only in how far its pictures
// have come (its bindings' progress members and its checks, which the preparation neither reads nor
// writes): `after` as the preparation makes it. Nothing when they differ in anything else. Members
// that read the same are shared between the two parts, so only the replaced ones are looked at.
std::optional<Json> progress_patched(const Node& before, const Node& after, const Json& prepared) {
    using Kind = Node::Kind;
    if (before.kind() != Kind::object || after.kind() != Kind::object || !prepared.is_object()) {
        return std::nullopt;
    }
    const Node::Members& old_members = before.members();
    const Node::Members& new_members = after.members();
    if (old_members.size() != new_members.size()) {
        return std::nullopt;
    }
    // The changed bindings, each with its value now.
    std::vector<std::pair<std::size_t, const Json*>> bindings_changed;
    NodePtr checks; // set when they changed
    for (std::size_t m = 0; m < old_members.size(); ++m) {
        const auto& [key, old_part] = old_members[m];
        const NodePtr& new_part = new_members[m].second;
        if (key != new_members[m].first) {
            return std::nullopt;
        }
        if (old_part == new_part) {
            continue;
        }
        if (key == "checks") {
            checks = new_part;
            continue;
        }
        if (key != "asset_bindings") {
            return std::nullopt;
        }
        const auto old_values = binding_values(*old_part);
        const auto new_values = binding_values(*new_part);
        if (!old_values || !new_values || old_values->size() != new_values->size()) {
            return std::nullopt;
        }
        const bool both_parts = old_part->kind() == Kind::array && new_part->kind() == Kind::array;
        for (std::size_t b = 0; b < old_values->size(); ++b) {
            if (both_parts && old_part->items()[b] == new_part->items()[b]) {
                continue;
            }
            const Json& was = *(*old_values)[b];
            const Json& now = *(*new_values)[b];
            if (!storyboard::differ_in_progress_only(was, now)) {
                return std::nullopt;
            }
            bindings_changed.emplace_back(b, &now);
        }
    }
    Json out = prepared;
    if (checks) {
        out["checks"] = checks->to_json();
    }
    if (!bindings_changed.empty()) {
        Json* list = nullptr;
        if (auto found = out.find("asset_bindings"); found != out.end() && found->is_array()) {
            list = &*found;
        }
        for (const auto& [b, now] : bindings_changed) {
            if (list == nullptr || b >= list->size() || !(*list)[b].is_object()) {
                return std::nullopt;
            }
            // The stored binding as it is now, with what the preparation added to it before.
            Json binding = *now;
            for (auto it = (*list)[b].begin(); it != (*list)[b].end(); ++it) {
                if (!storyboard::is_progress_member(it.key())) {
                    binding[it.key()] = it.value();
                }
            }
            (*list)[b] = std::move(binding);
        }
    }
    return out;
}

} // namespace

std::optional<Json> WorkspaceReader::get_episode(const ProjectContext& ctx, int episode_index) const {
    // Read through the tree: only the episode asked for is read and copied.
    const std::shared_ptr<const DossierTree> workspace = workspace_tree(ctx);
    if (!workspace) {
        return std::nullopt;
    }
    std::string style_text;
    // The parts the episode's units were read from, when the tree holds each as a part of its own; their
    // places in the copy stay empty until each is known to be needed (a unit prepared before is not
    // copied again).
    Node::Items unit_parts;
    std::vector<std::optional<long long>> part_unit_indexes;
    std::optional<Json> saved = storyboard::read_pieces(ctx.db_path, [&]() -> std::optional<Json> {
        const Ref root(workspace->root.get());
        const auto position =
            storyboard::position_of_indexed(root["episodes"], "episode_index", episode_index);
        if (!position) {
            return std::nullopt;
        }
        const Ref dossier = root["visual_world_dossier"];
        style_text = dossier.json() ? VisualStyle::_asset_style_text(*dossier.json())
                                    : VisualStyle::_asset_style_text(dossier.to_json());
        const NodePtr episodes = workspace->root->member("episodes");
        const NodePtr episode =
            episodes && episodes->kind() == Node::Kind::array ? episodes->items().at(*position) : nullptr;
        const NodePtr units =
            episode && episode->kind() == Node::Kind::object ? episode->member("units") : nullptr;
        if (!units || units->kind() != Node::Kind::array) {
            return root["episodes"].at(*position).to_json();
        }
        unit_parts = units->items();
        for (const NodePtr& part : unit_parts) {
            const Ref unit(part.get());
            const Json* index = unit.is_object() ? unit["unit_index"].json() : nullptr;
            part_unit_indexes.push_back(index != nullptr ? py::read_int(*index) : std::nullopt);
        }
        Json copy = Json::object();
        for (const auto& [key, part] : episode->members()) {
            copy[key] = part == units ? Json(Json::array_t(unit_parts.size())) : part->to_json();
        }
        return copy;
    });
    if (!saved) {
        return std::nullopt;
    }
    Json episode = std::move(*saved);

    Json script;
    std::shared_ptr<const Json> adaptation;
    if (Readers::_as_text(member(episode, "rule_pack_id")) == WorkspaceRecords::NARRATIVE_30S_RULE_PACK_ID) {
        adaptation = approved_scripts(ctx);
        if (const Json* found = find_indexed(adaptation->at("episodes"), "episode_index", episode_index)) {
            script = *found;
        }
    }
    const std::string camera_style = VisualStyle::_project_camera_style(&ctx);
    const Json& items = member(member(episode, "coverage_plan"), "coverage_items");
    if (!episode.contains("units") || !episode["units"].is_array()) {
        return episode;
    }
    Json& units = episode["units"];
    const bool by_part = !unit_parts.empty() && unit_parts.size() == units.size();
    // The units not prepared before, copied from their parts in one read.
    std::vector<std::size_t> missing;
    std::vector<std::string> contexts(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (!by_part) {
            missing.push_back(i);
            continue;
        }
        const Node& part = *unit_parts[i];
        const std::optional<long long>& unit_index = part_unit_indexes[i];
        const Json* item =
            !script.is_null() && unit_index ? find_indexed(items, "unit_index", *unit_index) : nullptr;
        // What the preparation reads besides the unit.
        contexts[i] =
            fmt::format("{}\x1f{}\x1f{}\x1f{}", style_text, camera_style,
                        static_cast<const void*>(item ? adaptation.get() : nullptr),
                        item ? fmt::format("{}\x1f{}", episode_index, json_text::dumps(*item)) : "");
        if (std::optional<Json> kept = PreparedUnits::instance().find(&part, contexts[i])) {
            units[i] = std::move(*kept);
        } else {
            missing.push_back(i);
        }
    }
    if (by_part && !missing.empty()) {
        // A unit an edit changed only in how far its pictures have come (a bind or skip of an asset it
        // shows) is taken from its preparation before the edit; the others are copied to be prepared.
        std::vector<std::size_t> unprepared;
        storyboard::read_pieces(ctx.db_path, [&] {
            for (const std::size_t i : missing) {
                bool patched = false;
                for (const PreparedUnits::Kept& kept : PreparedUnits::instance().under(contexts[i])) {
                    if (std::optional<Json> unit =
                            progress_patched(*kept.unit, *unit_parts[i], *kept.prepared)) {
                        PreparedUnits::instance().put(unit_parts[i], contexts[i], kept.scripts, *unit);
                        units[i] = std::move(*unit);
                        patched = true;
                        break;
                    }
                }
                if (!patched) {
                    units[i] = unit_parts[i]->to_json();
                    unprepared.push_back(i);
                }
            }
            return 0;
        });
        missing = std::move(unprepared);
    }
    for (const std::size_t i : missing) {
        Json& unit = units[i];
        if (!unit.is_object()) {
            continue;
        }
        const Json* item = nullptr;
        if (!script.is_null()) {
            auto unit_index = py::read_int(member(unit, "unit_index"));
            item = unit_index ? find_indexed(items, "unit_index", *unit_index) : nullptr;
        }
        unit["visual_style_text"] = style_text;
        unit["camera_style_text"] = camera_style;
        if (item) {
            ScriptFidelity::_sanitize_unlicensed_fact_text(unit, script, *item);
        }
        CopyPrompt::_ensure_prompt_blocks(unit);
        if (by_part) {
            PreparedUnits::instance().put(unit_parts[i], contexts[i], item ? adaptation : nullptr, unit);
        }
    }
    return episode;
}

} // namespace zorvan::storyboard
