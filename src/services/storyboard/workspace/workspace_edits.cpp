#include "services/storyboard/workspace/workspace_edits.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/pictures.h"
#include "core/py_values.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/project_context.h"
#include "services/project/project_service.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/assets/asset_library.h"
#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/knowledge/asset_prompt_text.h"
#include "services/storyboard/knowledge/character_identity.h"
#include "services/storyboard/prompts/asset_prompts.h"
#include "services/storyboard/records/dossier_records.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"
#include "services/storyboard/units/asset_harmonization.h"
#include "services/storyboard/units/unit_checks.h"
#include "services/storyboard/workspace/episode_refresh.h"
#include "services/storyboard/workspace/workspace_reader.h"
#include "services/storyboard/workspace/workspace_store.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvan::storyboard {

namespace fs = std::filesystem;

namespace {

using Key = std::pair<std::string, std::string>;

constexpr std::string_view SKIP_REASON = "用户选择跳过本次上传";

bool same_index(const Ref& value, long long index) {
    auto read = value.json() ? py::read_int(*value.json()) : std::nullopt;
    return read && *read == index;
}

Key requested_key(const std::string& asset_id, const std::string& state_name) {
    return {asset_id, state_name.empty() ? std::string(WorkspaceRecords::BASE_STATE_NAME) : state_name};
}

// A binding's new value at its place in its episode: the unit's and the binding's positions. Bindings
// that read the same before the change share one new value (a master seen in every unit of every
// episode is one record made once).
struct BindingChange {
    std::size_t unit = 0;
    std::size_t binding = 0;
    NodePtr value;
    // The new value differs from the binding in how far its picture has come only.
    bool progress_only = false;
};

// What marking the records of one asset state found, as new values: per episode (by position, in
// document order; only these can read differently after the refresh, since an episode's derived fields
// come from its own units) its changed bindings, a copy of the named unit's first marked binding and the
// changed library entries.
struct Marked {
    std::map<std::size_t, std::vector<BindingChange>> episodes;
    std::optional<Json> named;
    std::vector<std::pair<std::size_t, Json>> library;
    // Set by apply_marked: every episode it replaced changed in how far its pictures have come only.
    bool same_assets = false;
    bool any() const { return !episodes.empty(); }
};

std::function<bool(const Json&)> holds_key(const Key& key) {
    return [key](const Json& record) {
        // Most records are of another asset, which their id (a text) tells without the whole key.
        const auto id = record.find("asset_id");
        if (id != record.end() && id->is_string() && id->get_ref<const std::string&>() != key.first) {
            return false;
        }
        return WorkspaceRecords::_asset_state_key(record) == key;
    };
}

// Which bindings an edit marks: those of one asset state (told by the facts kept with each binding part),
// or those a test accepts.
struct Selection {
    template <class Accepts>
    requires std::is_invocable_r_v<bool, const Accepts&, const Json&> Selection(Accepts accepts)
        : accepts(std::move(accepts)) {}
    static Selection of_state(const Key& key) {
        Selection selection(holds_key(key));
        selection.key = key;
        return selection;
    }
    // `binding` is what `ref` looks at.
    bool selects(const Ref& ref, const Json& binding) const {
        if (key && ref.owner() != nullptr) {
            return binding_facts(*ref.owner()).key == *key;
        }
        return accepts(binding);
    }
    std::function<bool(const Json&)> accepts;
    std::optional<Key> key;
};

// Marks (in copies) every binding that `selection` selects, in every unit of the episodes at `positions`
// (those that hold the asset; every episode when null) of the shaped workspace. Episodes are looked
// through beside each other; bindings of one episode that read the same share one new value.
void mark_bindings(Marked& marked, const std::filesystem::path& db_path, const NodePtr& root,
                   int episode_index, int unit_index, const Selection& selection,
                   const std::function<void(Json&)>& mark, const std::vector<std::size_t>* positions) {
    // The last few bindings of an episode marked that read differently, each with its marked value.
    constexpr std::size_t KEPT = 16;
    struct Value {
        NodePtr node;
        bool progress_only = false;
    };
    using Made = std::vector<std::pair<const Json*, Value>>;
    struct Found {
        std::vector<BindingChange> changes;
        std::optional<Json> named;
        std::vector<NodePtr> made; // every new value, once
    };
    auto marked_value = [&](Made& made, Found& found, const Json& binding) {
        for (const auto& [before, after] : made) {
            if (dossier_pieces::same_text(*before, binding)) {
                return after;
            }
        }
        Json changed = binding;
        mark(changed);
        const bool progress_only = storyboard::differ_in_progress_only(binding, changed);
        Value value{Node::value(std::move(changed)), progress_only};
        if (made.size() == KEPT) {
            made.erase(made.begin());
        }
        made.emplace_back(&binding, value);
        found.made.push_back(value.node);
        return value;
    };
    const Ref episodes = Ref(root.get())["episodes"];
    std::vector<std::size_t> looked;
    for (std::size_t e = 0; e < episodes.size(); ++e) {
        if (!positions || std::binary_search(positions->begin(), positions->end(), e)) {
            looked.push_back(e);
        }
    }
    std::vector<Found> found(episodes.size());
    storyboard::parallel_for(looked.size(), db_path, [&](std::size_t i) {
        const std::size_t e = looked[i];
        Made made;
        const Ref episode = episodes.at(e);
        const Ref units = episode["units"];
        if (!episode.is_object() || !units.is_array()) {
            return;
        }
        const bool named_episode = same_index(episode["episode_index"], episode_index);
        for (std::size_t u = 0; u < units.size(); ++u) {
            const Ref unit = units.at(u);
            const Ref bindings = unit["asset_bindings"];
            if (!unit.is_object() || !bindings.is_array()) {
                continue;
            }
            const bool named_unit = named_episode && same_index(unit["unit_index"], unit_index);
            for (std::size_t b = 0; b < bindings.size(); ++b) {
                const Ref ref = bindings.at(b);
                const Json* binding = ref.json();
                if (!binding || !binding->is_object() || !selection.selects(ref, *binding)) {
                    continue;
                }
                Value changed = marked_value(made, found[e], *binding);
                if (named_unit && !found[e].named) {
                    found[e].named = changed.node->json();
                }
                found[e].changes.push_back(
                    BindingChange{u, b, std::move(changed.node), changed.progress_only});
            }
        }
    });
    // Values that read the same in several episodes become one.
    std::vector<NodePtr> shared;
    for (std::size_t e = 0; e < found.size(); ++e) {
        std::vector<std::pair<const Node*, NodePtr>> swapped;
        for (NodePtr& value : found[e].made) {
            const auto same = std::find_if(shared.begin(), shared.end(), [&](const NodePtr& kept) {
                return dossier_pieces::same_text(kept->json(), value->json());
            });
            if (same != shared.end()) {
                swapped.emplace_back(value.get(), *same);
                continue;
            }
            if (shared.size() == KEPT) {
                shared.erase(shared.begin());
            }
            shared.push_back(value);
        }
        for (BindingChange& change : found[e].changes) {
            for (const auto& [made, kept] : swapped) {
                if (change.value.get() == made) {
                    change.value = kept;
                }
            }
        }
        if (found[e].named && !marked.named) {
            marked.named = std::move(found[e].named);
        }
        if (!found[e].changes.empty()) {
            marked.episodes[e] = std::move(found[e].changes);
        }
    }
}

// Marks (in copies) every library entry that `selects` accepts.
void mark_library(Marked& marked, const NodePtr& root, const std::function<bool(const Json&)>& selects,
                  const std::function<void(Json&)>& mark) {
    const Ref library = Ref(root.get())["asset_library"];
    for (std::size_t i = 0; i < library.size(); ++i) {
        const Json* entry = library.at(i).json();
        if (entry && entry->is_object() && selects(*entry)) {
            Json changed = *entry;
            mark(changed);
            marked.library.emplace_back(i, std::move(changed));
        }
    }
}

// The episode refreshed after changes to its bindings that touch only how far their pictures have come,
// read from the shared parts of an episode the refresh leaves as it is: the dependency pass over the
// changed bindings, then the picture checks of the units whose bindings changed, and the episode's asset
// progress, checks and status. Nothing else the refresh makes reads those members (the prompts, the
// other checks, the coverage), so the result is the full refresh's. Null when the episode or a change is
// of another kind, which the full refresh then handles.
//
// The refresh left every other binding as the stored states had it done: the dependency pass can give
// one of them another status only when a state it depends on changes between done and not done, so only
// those are passed again.
NodePtr refresh_progress_only(const NodePtr& before, const std::vector<BindingChange>& changes) {
    using Kind = Node::Kind;
    const NodePtr units_node = before->member("units");
    if (!before->marked(storyboard::REFRESHED_EPISODE) || !units_node || units_node->kind() != Kind::array) {
        return nullptr;
    }
    const Node::Items& units = units_node->items();
    // Each unit's bindings before and after the change.
    std::vector<Node::Items> originals(units.size());
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (units[u]->kind() != Kind::object) {
            return nullptr;
        }
        if (const NodePtr list = units[u]->member("asset_bindings")) {
            if (list->kind() != Kind::array) {
                return nullptr;
            }
            originals[u] = list->items();
        }
        for (const NodePtr& binding : originals[u]) {
            if (binding->kind() != Kind::value) {
                return nullptr;
            }
        }
    }
    std::vector<Node::Items> bindings = originals;
    storyboard::StateKeyViews keys;
    // The states whose being done may differ after the changes.
    std::vector<storyboard::StateKeyViews::Key> turned;
    for (const BindingChange& change : changes) {
        if (!change.progress_only) {
            return nullptr;
        }
        const BindingFacts& was = binding_facts(*originals.at(change.unit).at(change.binding));
        const BindingFacts& now = binding_facts(*change.value);
        if (was.done != now.done) {
            for (const storyboard::StateKeyViews::Key& key :
                 {storyboard::StateKeyViews::Key(was.key), storyboard::StateKeyViews::Key(now.key)}) {
                if (std::find(turned.begin(), turned.end(), key) == turned.end()) {
                    turned.push_back(key);
                }
            }
        }
        bindings[change.unit][change.binding] = change.value;
    }
    // The states done after the changes, read when first asked for.
    std::optional<std::vector<storyboard::StateKeyViews::Key>> done;
    auto is_done = [&](const Json& dependency) {
        if (!done) {
            done.emplace();
            for (const Node::Items& list : bindings) {
                for (const NodePtr& binding : list) {
                    if (const BindingFacts& facts = binding_facts(*binding); facts.mapping && facts.done) {
                        done->push_back(facts.key);
                    }
                }
            }
        }
        return std::find(done->begin(), done->end(), keys.of(dependency)) != done->end();
    };
    auto depends_on_turned = [&](const Json& binding) {
        if (turned.empty()) {
            return false;
        }
        const Json& depends = member(binding, "depends_on");
        if (!depends.is_array()) {
            return false;
        }
        return std::any_of(depends.begin(), depends.end(), [&](const Json& dependency) {
            return dependency.is_object() &&
                   std::find(turned.begin(), turned.end(), keys.of(dependency)) != turned.end();
        });
    };
    std::vector<dossier_pieces::TreeEdit> edits;
    auto replace = [&](Json path, NodePtr value) {
        edits.push_back({std::move(path), [value = std::move(value)](const NodePtr&) { return value; }});
    };
    std::vector<WorkspaceRecords::RequiredBinding> required;
    bool all_units_valid = true;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Node::Items& original = originals[u];
        std::vector<UnitChecks::PictureFacts> own;
        bool changed = false;
        for (std::size_t b = 0; b < bindings[u].size(); ++b) {
            NodePtr& binding = bindings[u][b];
            const BindingFacts* facts = &binding_facts(*binding);
            if (facts->mapping) {
                if (binding != original[b] || (facts->depends && depends_on_turned(binding->json()))) {
                    if (auto status = AssetHarmonization::_dependency_status(binding->json(), is_done);
                        status && member(binding->json(), "preparation_status") != Json(*status)) {
                        Json waiting = binding->json();
                        waiting["preparation_status"] = std::move(*status);
                        binding = Node::value(std::move(waiting));
                        facts = &binding_facts(*binding);
                    }
                }
                own.push_back(facts->picture);
                if (facts->picture.requires_reference) {
                    required.push_back({facts->key, facts->done});
                }
            }
            if (binding != original[b]) {
                replace(Json::array({"units", u, "asset_bindings", b}), binding);
                changed = true;
            }
        }
        const Ref stored_checks = Ref(units[u].get())["checks"];
        if (!changed) {
            // Read only while every unit so far is valid, and without a copy when it is a value.
            if (all_units_valid) {
                const Json* value = stored_checks.json();
                all_units_valid = value ? WorkspaceRecords::_checks_are_valid(*value)
                                        : WorkspaceRecords::_checks_are_valid(stored_checks.to_json());
            }
            continue;
        }
        // Read in place when a value; copied only when the two picture checks read differently.
        const Json* stored = stored_checks.json();
        const Json copied = stored != nullptr ? Json() : stored_checks.to_json();
        const Json& checks = stored != nullptr ? *stored : copied;
        if (!checks.is_object()) {
            return nullptr;
        }
        const auto [prepared, bound] = UnitChecks::_picture_check_values(checks, own);
        const auto reads = [&checks](const char* key, bool value) {
            const auto found = checks.find(key);
            return found != checks.end() && found->is_boolean() && found->get<bool>() == value;
        };
        if (reads("assets_prepared", prepared) && reads("assets_bound", bound)) {
            all_units_valid = all_units_valid && WorkspaceRecords::_checks_are_valid(checks);
            continue;
        }
        Json fresh = checks;
        fresh["assets_prepared"] = prepared;
        fresh["assets_bound"] = bound;
        all_units_valid = all_units_valid && WorkspaceRecords::_checks_are_valid(fresh);
        replace(Json::array({"units", u, "checks"}), Node::value(std::move(fresh)));
    }
    // The coverage reads the units' indices and the plan, neither of which changed.
    const Ref episode(before.get());
    const Json coverage_complete = episode["coverage_progress"]["complete"].to_json();
    if (!coverage_complete.is_boolean()) {
        return nullptr;
    }
    all_units_valid = coverage_complete.get<bool>() && all_units_valid;
    const Json assets = WorkspaceRecords::_asset_progress(required);
    const bool assets_bound = assets.at("bound") == assets.at("required");
    const std::string status = readable_text(episode["status"].to_json());
    auto update = [&](const char* key, Json value) {
        if (!dossier_pieces::same_text(episode[key].to_json(), value)) {
            replace(Json::array({key}), Node::value(std::move(value)));
        }
    };
    update("asset_progress", assets);
    update("checks", Json{{"script_coverage_complete", coverage_complete},
                          {"all_units_valid", all_units_valid},
                          {"assets_bound", assets_bound}});
    if (status != "APPROVED") {
        update("status",
               WorkspaceRecords::_episode_status(status == "PARTIAL", all_units_valid, assets_bound));
    }
    return dossier_pieces::edit_tree(before, std::move(edits));
}

// The shaped workspace with the marked records in place and every changed episode refreshed; episodes
// are refreshed each on its own, an edit that reaches many of them (a bind of a character seen in every
// episode) shares them out among a few threads.
NodePtr apply_marked(const std::filesystem::path& db_path, const NodePtr& root, Marked& marked) {
    std::vector<std::pair<std::size_t, std::vector<BindingChange>>> changed(
        std::make_move_iterator(marked.episodes.begin()), std::make_move_iterator(marked.episodes.end()));
    marked.episodes.clear();
    const Node::Items& episodes = root->member("episodes")->items();
    std::vector<NodePtr> fresh(changed.size());
    std::atomic<bool> same_assets{true};
    storyboard::parallel_for(changed.size(), db_path, [&](std::size_t i) {
        // Episodes are shaped when an edit first replaces them.
        const NodePtr before = storyboard::shape_episode(episodes[changed[i].first]);
        fresh[i] = refresh_progress_only(before, changed[i].second);
        if (fresh[i]) {
            // Made from the shaped episode by putting values in place of values.
            fresh[i]->mark(storyboard::SHAPED_EPISODE);
        } else {
            same_assets = false;
            Json episode = before->to_json();
            for (BindingChange& change : changed[i].second) {
                episode["units"][change.unit]["asset_bindings"][change.binding] = change.value->json();
            }
            refresh_episode(episode);
            fresh[i] = storyboard::shape_episode(storyboard::node_like(std::move(episode), before));
        }
        fresh[i]->mark(storyboard::REFRESHED_EPISODE);
        // Measured here, beside the others, rather than one by one when the workspace is stored.
        fresh[i]->text_bytes();
    });
    marked.same_assets = same_assets;
    std::vector<dossier_pieces::TreeEdit> edits;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        NodePtr episode = fresh[i];
        edits.push_back(
            {Json::array({"episodes", changed[i].first}), [episode](const NodePtr&) { return episode; }});
    }
    for (auto& [position, entry] : marked.library) {
        auto value = std::make_shared<Json>(std::move(entry));
        edits.push_back({Json::array({"asset_library", position}),
                         [value](const NodePtr&) { return Node::value(std::move(*value)); }});
    }
    return dossier_pieces::edit_tree(root, std::move(edits));
}

// "{id with other characters as _, at most 60}_{8 hex of a random UUID}{extension}".
std::string reference_file_name(const std::string& asset_id, const std::string& extension) {
    std::string stem;
    bool in_run = false;
    for (unsigned char c : asset_id) {
        const bool kept = std::isalnum(c) != 0 || c == '_' || c == '-';
        if (kept) {
            stem.push_back(static_cast<char>(c));
            in_run = false;
        } else if (!in_run) {
            stem.push_back('_');
            in_run = true;
        }
    }
    if (stem.size() > 60) {
        stem.resize(60);
    }
    if (stem.empty()) {
        stem = "asset";
    }
    return stem + "_" + uuid4_hex().substr(0, 8) + extension;
}

// What a failed bind says after it removed its copy, in place of the system's own words.
constexpr const char* NOT_SAVED_TEXT = "参考图没有保存，项目里也没有留下它的副本：";

// Removes the picture `target` that could not be written whole and says so.
[[noreturn]] void refuse_written(const fs::path& target, int err, std::size_t size) {
    std::error_code ignored;
    fs::remove(target, ignored);
    throw SystemFailure(trouble_of_errno(err), std::string(NOT_SAVED_TEXT) + "写入项目的参考图目录失败。\n" +
                                                   errno_message(err, size));
}

// Writes the checked bytes as a new file (the target must not exist yet) and returns it open;
// finish_reference makes it last.
int write_reference(const fs::path& target, std::string_view bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        throw SystemFailure(trouble_of_errno(err), std::string(NOT_SAVED_TEXT) +
                                                       "无法在项目的参考图目录里建立文件。\n" +
                                                       errno_message(err, bytes.size()));
    }
    const int failed = files::write_fully(fd, bytes);
    if (failed != 0) {
        ::close(fd);
        refuse_written(target, failed, bytes.size());
    }
    return fd;
}

// Makes the picture written to `fd` last on disk, gives it the times of `source` (as a copy keeps them)
// and closes it; one that cannot be made to last is removed. It may run beside the edit that binds it: the
// edit is stored only once this has returned.
void finish_reference(int fd, const fs::path& target, std::size_t size, const fs::path& source) {
    int failed = ::fsync(fd) != 0 ? errno : 0;
    struct stat info {};
    if (failed == 0 && ::stat(source.c_str(), &info) == 0) {
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0 && failed == 0) {
        failed = errno;
    }
    if (failed != 0) {
        refuse_written(target, failed, size);
    }
}

} // namespace
Json WorkspaceEdits::approve_episode(const ProjectContext& ctx, int episode_index) const {
    Json approved;
    NodePtr current;
    store_.edit(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        // The checks read the episode's own members; only the episode's status is replaced.
        const Ref episodes = workspace ? Ref(workspace->root.get())["episodes"] : Ref();
        const auto position = storyboard::position_of_indexed(episodes, "episode_index", episode_index);
        const Ref episode = position ? episodes.at(*position) : Ref();
        if (!episode.exists() || !episode["units"].is_array() || episode["units"].size() == 0) {
            throw ValueError("请先生成本集分镜。");
        }
        auto small = [&](std::string_view key) { return episode[key].to_json(); };
        const Json checks = small("checks");
        auto count = [&](std::string_view progress, std::string_view key) {
            return py::read_int(member(small(progress), key)).value_or(0);
        };
        if (py::is_falsy(member(checks, "script_coverage_complete"))) {
            throw ValueError(fmt::format("本集剧情只覆盖{}/{}个单元，不能确认，请先继续生成未完成部分。",
                                         count("coverage_progress", "covered"),
                                         count("coverage_progress", "total")));
        }
        if (py::is_falsy(member(checks, "all_units_valid"))) {
            throw ValueError("本集仍有分镜结构或连续性问题，AI智能引擎修正后才能确认。");
        }
        if (py::is_falsy(member(checks, "assets_bound"))) {
            throw ValueError(
                fmt::format("本集专属资产只绑定{}/{}项。请先复制生图提示词并上传生成好的参考图。",
                            count("asset_progress", "bound"), count("asset_progress", "required")));
        }
        current = workspace->root;
        if (small("status") == "APPROVED") {
            // Approving again would store the same document, which the store keeps as it is.
            approved = episode.to_json();
            return {};
        }
        const NodePtr before = workspace->root->member("episodes")->items()[*position];
        NodePtr after = dossier_pieces::edit_tree(
            before, {{Json::array({"status"}), [](const NodePtr&) { return Node::value("APPROVED"); }}});
        // The refresh keeps an approval: what it left as it was, it still leaves.
        if (before->marked(storyboard::REFRESHED_EPISODE)) {
            after->mark(storyboard::REFRESHED_EPISODE);
        }
        approved = after->to_json();
        current = dossier_pieces::edit_tree(
            current, {{Json::array({"episodes", *position}), [after](const NodePtr&) { return after; }}});
        return {current, fmt::format("确认第{}集分镜与资产", episode_index)};
    });

    // The approval stays saved even when the scripts cannot be counted; the project status then waits.
    const Ref stored = Ref(current.get())["episodes"];
    bool all_approved = stored.size() == reader_.approved_script_count(ctx);
    for (std::size_t i = 0; all_approved && i < stored.size(); ++i) {
        all_approved = readable_text(stored.at(i)["status"].to_json()) == "APPROVED";
    }
    if (all_approved) {
        db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
            db::execute(c, "UPDATE projects SET project_status = ? WHERE id = ?",
                        std::string(project_status::STORYBOARD_COMPLETED), ctx.project_id);
        });
    }
    return approved;
}

Json WorkspaceEdits::bind_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                                          const std::string& asset_id, const std::string& state_name,
                                          const fs::path& source_path) const {
    std::error_code ec;
    const fs::path source = fs::absolute(source_path, ec);
    if (ec || source_path.empty()) {
        throw FileNotFoundError(pictures::MISSING_TEXT);
    }
    // The file is read once and those bytes are checked and stored: a file replaced meanwhile is either
    // refused or stored as it was checked, never as something else. The content decides, not the name: a
    // text file named .png is refused before anything is written, and a JPEG named .png is stored as .jpg.
    pictures::Reference picture = pictures::load_reference(source);
    // Links are resolved on both sides and the paths compared by components: a linked "assets" or
    // "reference" folder that leads elsewhere is refused.
    const fs::path root = fs::weakly_canonical(fs::absolute(ctx.root, ec), ec);
    const fs::path folder = ec ? fs::path() : fs::weakly_canonical(root / "assets" / "reference", ec);
    if (ec || root.empty() || folder.empty() || folder == root || !files::is_inside(root, folder)) {
        throw ValueError("参考图目录不在当前项目中。");
    }
    constexpr const char* NOTHING_TO_BIND = "当前还没有可绑定的分镜资产。";
    if (!reader_.shaped_workspace(ctx)) {
        throw ValueError(NOTHING_TO_BIND);
    }

    fs::create_directories(folder, ec);
    if (ec) {
        throw SystemFailure(trouble_of_errno(ec.value()), std::string(NOT_SAVED_TEXT) +
                                                              "无法建立项目的参考图目录。\n" +
                                                              errno_message(ec.value()));
    }
    // The picture is written once; only the marking is applied again when another save lands first.
    const fs::path target = folder / reference_file_name(asset_id, picture.extension);
    const int written = write_reference(target, picture.bytes);
    const std::size_t size = picture.bytes.size();
    picture.bytes = std::string(); // the copy is on disk; a large photo need not stay in memory
    // The picture is made to last while the edit is worked out; the edit is stored only after it.
    std::future<void> lasting;
    try {
        lasting = std::async(std::launch::async, [written, target, size, source] {
            finish_reference(written, target, size, source);
        });
    } catch (const std::system_error&) {
        finish_reference(written, target, size, source); // no thread to spare: here, first
    }
    auto wait_lasting = [&] {
        if (lasting.valid()) {
            lasting.get();
        }
    };
    // Before a failed bind removes the picture: its failure, if any, is the bind's already.
    auto let_lasting_end = [&] {
        if (lasting.valid()) {
            lasting.wait();
        }
    };
    try {
        const std::string relative = fs::relative(target, root).generic_string();
        const Key key = requested_key(asset_id, state_name);
        auto bind = [&](Json& record) {
            record["reference_image_path"] = relative;
            record["preparation_status"] = "BOUND";
        };
        std::optional<Json> named;
        store_.edit(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
            if (!workspace) {
                throw ValueError(NOTHING_TO_BIND);
            }
            Marked marked;
            mark_library(marked, workspace->root, holds_key(key), bind);
            const auto holding = reader_.episode_asset_index(ctx, *workspace)->holding(key.first);
            mark_bindings(marked, ctx.db_path, workspace->root, episode_index, unit_index,
                          Selection::of_state(key), bind, &holding);
            if (!marked.any()) {
                throw ValueError("没有找到需要绑定的当前资产。");
            }
            named = std::move(marked.named);
            NodePtr changed = apply_marked(ctx.db_path, workspace->root, marked);
            wait_lasting();
            return {std::move(changed), fmt::format("绑定第{}集第{}镜参考图", episode_index, unit_index),
                    marked.same_assets};
        });
        wait_lasting();
        return named.value_or(Json::object());
    } catch (const Error&) {
        // The bind promises that a failed bind leaves no file behind, the failed save included.
        let_lasting_end();
        files::remove_quietly(target);
        throw;
    } catch (const std::exception& error) {
        let_lasting_end();
        files::remove_quietly(target);
        // The system's own words (a file-system or database error) say nothing to the user.
        throw SystemFailure(classify_failure(error),
                            std::string(NOT_SAVED_TEXT) + "保存绑定时出错，请重试。\n" + user_message(error));
    }
}

Json WorkspaceEdits::skip_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                                          const std::string& asset_id, const std::string& state_name) const {
    const Key key = requested_key(asset_id, state_name);
    auto skip = [](Json& record) {
        record["preparation_status"] = "SKIPPED";
        record["skip_reason"] = SKIP_REASON;
    };
    std::optional<Json> named;
    store_.edit(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可跳过的分镜资产。");
        }
        Marked marked;
        mark_library(marked, workspace->root, holds_key(key), skip);
        const auto holding = reader_.episode_asset_index(ctx, *workspace)->holding(key.first);
        mark_bindings(marked, ctx.db_path, workspace->root, episode_index, unit_index,
                      Selection::of_state(key), skip, &holding);
        if (!marked.any()) {
            throw ValueError("没有找到需要跳过的当前资产。");
        }
        named = std::move(marked.named);
        NodePtr changed = apply_marked(ctx.db_path, workspace->root, marked);
        return {std::move(changed), fmt::format("跳过第{}集第{}镜参考图", episode_index, unit_index),
                marked.same_assets};
    });
    return named.value_or(Json::object());
}

Json WorkspaceEdits::apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                                       const std::string& asset_id, const std::string& state_name,
                                       const Json& sliders) const {
    Json sculpted_master;
    store_.edit(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可捏脸的人物母版。");
        }
        const NodePtr& root = workspace->root;
        Json dossier = Ref(root.get())["visual_world_dossier"].to_json();
        Json* character = nullptr;
        if (dossier.is_object() && dossier.contains("characters")) {
            character = DossierRecords::_find_descriptor(dossier["characters"], Json(asset_id), Json(""));
        }
        if (!character || !character->is_object()) {
            throw ValueError("没有找到可捏脸的人物母版档案。");
        }
        const Json original = *character;
        const Json sculpted = FaceSculptService::apply_to_descriptor(original, sliders);
        for (const char* field :
             {"face_shape", "brows_eyes", "nose_mouth", "skin_tone", "body_proportions"}) {
            if (member(sculpted, field) != member(original, field)) {
                (*character)[field] = member(sculpted, field);
            }
        }
        (*character)["master_prompt"] = CharacterIdentity::_character_master_appearance_facts(*character);
        (*character)["permanent_features"] = CharacterIdentity::_compose_character_face_facts(*character);
        const std::string prompt = FaceSculptService::build_master_prompt(original, sliders);

        const std::string wanted_state =
            state_name.empty() ? std::string(WorkspaceRecords::BASE_STATE_NAME) : state_name;
        auto is_master = [&](const Json& binding) {
            return readable_text(member(binding, "asset_id")) == asset_id &&
                   text::to_upper(readable_text(member(binding, "asset_role"))) == "CHARACTER_MASTER";
        };
        const auto holding = reader_.episode_asset_index(ctx, *workspace)->holding(asset_id);
        Marked marked;
        mark_bindings(
            marked, ctx.db_path, root, episode_index, unit_index, is_master,
            [&](Json& binding) {
                binding["image_prompt"] = prompt;
                binding["face_sculpt"] = sliders;
            },
            &holding);
        // The selected master: the first of the named unit's masters of that asset in the asked state.
        std::optional<Json> result;
        {
            Marked named_only;
            mark_bindings(
                named_only, ctx.db_path, root, episode_index, unit_index,
                [&](const Json& binding) {
                    return is_master(binding) &&
                           WorkspaceRecords::_asset_state_key(binding).second == wanted_state;
                },
                [&](Json& binding) {
                    binding["image_prompt"] = prompt;
                    binding["face_sculpt"] = sliders;
                },
                &holding);
            result = named_only.named;
        }
        if (!result) {
            throw ValueError("没有找到需要捏脸的人物母版。");
        }
        NodePtr sculpted_root = apply_marked(ctx.db_path, root, marked);

        // The library from the sculpted dossier (keeping bound images), then the catalog over it and every
        // binding of the refreshed episodes: what these two read of the workspace is all they get.
        Json library = AssetLibrary::_rebuild_master_asset_library(
            Json{{"asset_library", Ref(sculpted_root.get())["asset_library"].to_json()}}, dossier, true);
        Json listing = Json::object();
        listing["asset_library"] = library;
        Json episodes = Json::array();
        Ref(sculpted_root.get())["episodes"].for_each_item([&](Ref episode) {
            if (!episode.is_object()) {
                episodes.push_back(episode.to_json());
                return;
            }
            Json units = Json::array();
            Ref units_ref = episode["units"];
            if (!units_ref.is_array()) {
                episodes.push_back(Json{{"episode_index", episode["episode_index"].to_json()},
                                        {"units", units_ref.to_json()}});
                return;
            }
            units_ref.for_each_item([&](Ref unit) {
                units.push_back(unit.is_object() ? Json{{"asset_bindings", unit["asset_bindings"].to_json()}}
                                                 : unit.to_json());
            });
            episodes.push_back(
                Json{{"episode_index", episode["episode_index"].to_json()}, {"units", std::move(units)}});
        });
        listing["episodes"] = std::move(episodes);
        Json catalog = WorkspaceRecords::_organize_asset_catalog(listing);

        auto library_node = std::make_shared<Json>(std::move(library));
        auto catalog_value = std::make_shared<Json>(std::move(catalog));
        auto dossier_value = std::make_shared<Json>(std::move(dossier));
        sculpted_root = dossier_pieces::edit_tree(
            sculpted_root,
            {{Json::array({"visual_world_dossier"}),
              [dossier_value](const NodePtr&) { return Node::value(std::move(*dossier_value)); }},
             {Json::array({"asset_library"}),
              [library_node](const NodePtr&) {
                  Node::Items items;
                  for (Json& entry : *library_node) {
                      items.push_back(Node::value(std::move(entry)));
                  }
                  return Node::array(std::move(items));
              }},
             {Json::array({"asset_catalog"}),
              [catalog_value](const NodePtr&) { return Node::value(std::move(*catalog_value)); }}});
        sculpted_master = std::move(*result);
        return {sculpted_root, fmt::format("捏脸更新第{}集人物母版", episode_index)};
    });
    return sculpted_master;
}

Json WorkspaceEdits::regenerate_asset_prompt(const ProjectContext& ctx, int episode_index, int unit_index,
                                             const std::string& asset_id, const std::string& state_name,
                                             const std::string&, const std::string&, const std::string&,
                                             TextModelClient*,
                                             const std::function<void(const std::string&)>&) const {
    Json regenerated;
    store_.edit(ctx, [&](const std::shared_ptr<const DossierTree>& workspace) -> WorkspaceChange {
        if (!workspace) {
            throw ValueError("当前还没有可重新生成的分镜资产。");
        }
        const NodePtr& root = workspace->root;
        const Key key = requested_key(asset_id, state_name);
        const Ref episodes = Ref(root.get())["episodes"];
        const auto episode = storyboard::position_of_indexed(episodes, "episode_index", episode_index);
        const auto unit_at = episode ? storyboard::position_of_indexed(episodes.at(*episode)["units"],
                                                                       "unit_index", unit_index)
                                     : std::nullopt;
        Json unit = unit_at ? episodes.at(*episode)["units"].at(*unit_at).to_json() : Json();
        const Json* binding = nullptr;
        const Json& bindings = member(unit, "asset_bindings");
        if (bindings.is_array()) {
            for (const auto& candidate : bindings) {
                if (candidate.is_object() && WorkspaceRecords::_asset_state_key(candidate) == key) {
                    binding = &candidate;
                    break;
                }
            }
        }
        if (!binding) {
            throw ValueError("没有找到需要重新生成的当前资产。");
        }
        Json replacement = *binding;
        const Ref dossier = Ref(root.get())["visual_world_dossier"];
        const std::string prompt = AssetPrompts::_compose_binding_image_prompt(
            *binding, dossier.json() ? *dossier.json() : dossier.to_json(), unit);
        replacement["image_prompt"] = prompt;
        replacement["consistency_anchor"] =
            AssetPromptText::_compose_consistency_anchor({member(*binding, "consistency_anchor")}, prompt);
        replacement["negative_prompt"] =
            AssetPrompts::_compact_asset_negative_prompt({member(*binding, "negative_prompt")});
        replacement["reference_image_path"] = "";
        replacement["preparation_status"] = "PENDING_IMAGE";

        auto take_replacement = [&](Json& record) {
            for (const char* field : {"image_prompt", "consistency_anchor", "negative_prompt"}) {
                record[field] = Readers::_description_text(replacement[field]);
            }
            record["reference_image_path"] = replacement["reference_image_path"];
            record["preparation_status"] = replacement["preparation_status"];
        };
        Marked marked;
        const auto holding = reader_.episode_asset_index(ctx, *workspace)->holding(key.first);
        mark_bindings(marked, ctx.db_path, root, episode_index, unit_index, Selection::of_state(key),
                      take_replacement, &holding);
        mark_library(marked, root, holds_key(key), take_replacement);
        NodePtr regenerated_root = apply_marked(ctx.db_path, root, marked);
        regenerated = std::move(replacement);
        return {std::move(regenerated_root),
                fmt::format("重新生成第{}集第{}镜单项资产提示词", episode_index, unit_index)};
    });
    return regenerated;
}

} // namespace zorvan::storyboard
