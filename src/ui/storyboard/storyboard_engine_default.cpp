// The step-7 page's engine: the page's operations handed to StoryboardAssetService as they are. One
// adapter per page or per generation worker, each with a service of its own.
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_page_support.h"

#include "services/ai/ai_credential_service.h"
#include "services/storyboard/generation/storyboard_run_route.h"
#include "services/storyboard/storyboard_asset_service.h"
#include "services/storyboard/workspace/storyboard_work_summary.h"

#include "core/background_work.h"
#include "core/text.h"
#include "services/project/dossier_pieces.h"
#include "services/storyboard/workspace/workspace_tree.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace zorvan {

namespace {

// Units as the annotation left them, each beside the unit it was given (written the same): the
// annotation reads nothing but the unit.
class AnnotatedUnits {
public:
    // Never destroyed: emptied at quit instead.
    static AnnotatedUnits& instance() { return background_work::lasting_cache<AnnotatedUnits>(); }
    // Looks twice: first for a unit written exactly the same, then for one that differs only in
    // picture progress. The second pass runs only when the whole first pass fails, so an exact
    // entry wins over a near one wherever it stands. The result is a copy made under the lock, so
    // the caller may change it freely; nullopt means the unit has to be annotated.
    std::optional<Json> find(const Json& given) {
        const std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [before, after] : entries_) {
            if (dossier_pieces::same_text(before, given)) {
                return after;
            }
        }
        // A unit whose pictures came further (a bind or a skip changes every unit holding the asset)
        // annotates as it did before: the annotation reads neither the bindings' progress nor the two
        // picture checks, and leaves both as they are.
        for (const auto& [before, after] : entries_) {
            if (differ_in_picture_progress_only(before, given)) {
                // The kept entry still belongs to the unit it was stored for, so the newer
                // progress is laid over a copy. If the entry has assets_bound false and the given
                // unit has it true, the copy comes back with true and the annotations untouched.
                Json out = after;
                // The key is sure to be there: differ_in_picture_progress_only answers true only
                // after meeting asset_bindings in both units.
                out["asset_bindings"] = given.at("asset_bindings");
                if (const auto checks = given.find("checks"); checks != given.end() && checks->is_object()) {
                    for (const char* key : PICTURE_CHECKS) {
                        if (const auto value = checks->find(key); value != checks->end()) {
                            out["checks"][key] = *value;
                        }
                    }
                }
                return out;
            }
        }
        return std::nullopt;
    }
    // The given unit must be the state before annotation, since find compares against it. At 48
    // entries the oldest one stored makes room; a hit in find does not renew an entry's place.
    // Testing for equality is enough because a call adds one entry at most, under the lock.
    void put(Json given, const Json& annotated) {
        const std::lock_guard<std::mutex> guard(lock_);
        if (entries_.size() == KEPT) {
            entries_.pop_front();
        }
        entries_.emplace_back(std::move(given), annotated);
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(lock_);
        entries_.clear();
    }

private:
    // Both the comparison and the copy in find go by this list. A check ignored by the comparison
    // but not copied would come back with the value of an older unit.
    static constexpr const char* PICTURE_CHECKS[] = {"assets_prepared", "assets_bound"};

    // The two units read the same but for their bindings' progress members and the two picture checks.
    static bool differ_in_picture_progress_only(const Json& before, const Json& given) {
        // Equal sizes are what let the loop below test only one iterator for the end while it
        // moves both.
        if (!before.is_object() || !given.is_object() || before.size() != given.size()) {
            return false;
        }
        bool bindings_seen = false;
        // Walks both objects in step, so members are compared by place and by key. A different key
        // at the same place counts as a difference, which costs a new annotation but never gives a
        // wrong match.
        for (auto a = before.begin(), b = given.begin(); a != before.end(); ++a, ++b) {
            if (a.key() != b.key()) {
                return false;
            }
            if (a.key() == "asset_bindings") {
                bindings_seen = true;
                if (!a->is_array() || !b->is_array() || a->size() != b->size()) {
                    return false;
                }
                // Bindings are paired by position: the same bindings in another order do not
                // match. Two empty lists do.
                for (std::size_t i = 0; i < a->size(); ++i) {
                    if (!dossier_pieces::same_text((*a)[i], (*b)[i]) &&
                        !storyboard::differ_in_progress_only((*a)[i], (*b)[i])) {
                        return false;
                    }
                }
            } else if (a.key() == "checks" && a->is_object() && b->is_object()) {
                // A picture check may differ in value but not in presence: if one unit has
                // assets_bound and the other lacks it, the sizes or the keys differ and the units
                // do not match.
                if (a->size() != b->size()) {
                    return false;
                }
                for (auto x = a->begin(), y = b->begin(); x != a->end(); ++x, ++y) {
                    const bool picture = std::find(std::begin(PICTURE_CHECKS), std::end(PICTURE_CHECKS),
                                                   x.key()) != std::end(PICTURE_CHECKS);
                    if (x.key() != y.key() || (!picture && !dossier_pieces::same_text(*x, *y))) {
                        return false;
                    }
                }
            } else if (!dossier_pieces::same_text(*a, *b)) {
                return false;
            }
        }
        // A unit without asset_bindings is refused even when all else agrees, because find reads
        // that member from the given unit after a match.
        return bindings_seen;
    }

    // Three episodes' units: the one shown, the one before and the next one, made ready ahead.
    static constexpr std::size_t KEPT = 48;
    // Guards entries_. The one instance serves every engine in the process, so pages and
    // generation threads meet here.
    std::mutex lock_;
    // Pairs of the unit as given and the unit as annotated, oldest at the front.
    std::deque<std::pair<Json, Json>> entries_;
};

// Most calls pass straight through. The exceptions to know are generate_episode, which wraps the
// call to supply the key, and annotate_unit_for_display, whose results are shared between engines
// through AnnotatedUnits.
class ServiceStoryboardEngine final : public StoryboardEngine {
public:
    void begin(const ProjectContext& ctx) override { service_.begin(ctx); }

    std::optional<Json> get_current(const ProjectContext& ctx) override { return service_.get_current(ctx); }

    // The base class's asset_state_reach and dossier_rebuild_work read the workspace through this
    // call; a null pointer tells them there is none.
    std::shared_ptr<const Json> get_current_shared(const ProjectContext& ctx) override {
        return service_._current_shared(ctx);
    }

    Json get_visual_world_dossier(const ProjectContext& ctx) override {
        return service_.get_visual_world_dossier(ctx);
    }

    // Replaces the base class's scan of the whole workspace, found further down, with the
    // service's own lookup.
    Json latest_asset_records(const ProjectContext& ctx,
                              const std::vector<std::pair<std::string, std::string>>& keys) override {
        return service_.latest_asset_records(ctx, keys);
    }

    void prepare_edits(const ProjectContext& ctx) override { service_.prepare_workspace_edits(ctx); }
    void prepare_asset_edit(const ProjectContext& ctx, const std::string& asset_id) override {
        service_.prepare_asset_edit(ctx, asset_id);
    }

    Json list_episodes(const ProjectContext& ctx) override { return service_.list_episodes(ctx); }

    std::optional<Json> get_episode(const ProjectContext& ctx, int episode_index) override {
        return service_.get_episode(ctx, episode_index);
    }

    void warm_episode(const ProjectContext& ctx, int episode_index) override {
        // What the page's read of the episode makes is kept (the annotated units above, the prepared ones in
        // the service).
        (void)storyboard_ui::read_display_episode(*this, ctx, episode_index);
    }

    Json generate_episode(const ProjectContext& ctx, int episode_index,
                          const StoryboardGenerateOptions& options) override {
        // The service must be handed keyed, not options: the key is supplied to the lambda's
        // argument, and the generation has to take place inside the lambda while that key is still
        // held.
        return storyboard_run::with_key(credentials_, options, [&](const StoryboardGenerateOptions& keyed) {
            return service_.generate_episode(ctx, episode_index, keyed);
        });
    }

    Json regenerate_asset_prompt(const ProjectContext& ctx, int episode_index, int unit_index,
                                 const std::string& asset_id, const std::string& state_name,
                                 const std::string& provider, const std::string& model,
                                 const std::function<void(const std::string&)>& status_callback) override {
        return service_.regenerate_asset_prompt(ctx, episode_index, unit_index, asset_id, state_name,
                                                provider, model, {}, nullptr, status_callback);
    }

    Json save_unit_prompt_override(const ProjectContext& ctx, int episode_index, int unit_index,
                                   const std::string& text) override {
        return service_.save_unit_prompt_override(ctx, episode_index, unit_index, text);
    }

    Json restore_unit_prompt_original(const ProjectContext& ctx, int episode_index, int unit_index) override {
        return service_.restore_unit_prompt_original(ctx, episode_index, unit_index);
    }

    Json approve_episode(const ProjectContext& ctx, int episode_index) override {
        return service_.approve_episode(ctx, episode_index);
    }

    Json bind_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name,
                              const std::filesystem::path& source_path) override {
        return service_.bind_asset_reference(ctx, episode_index, unit_index, asset_id, state_name,
                                             source_path);
    }

    Json skip_asset_reference(const ProjectContext& ctx, int episode_index, int unit_index,
                              const std::string& asset_id, const std::string& state_name) override {
        return service_.skip_asset_reference(ctx, episode_index, unit_index, asset_id, state_name);
    }

    Json apply_face_sculpt(const ProjectContext& ctx, int episode_index, int unit_index,
                           const std::string& asset_id, const std::string& state_name,
                           const Json& sliders) override {
        return service_.apply_face_sculpt(ctx, episode_index, unit_index, asset_id, state_name, sliders);
    }

    // Changes the unit in place. The cache lock is not held while annotating, so two threads may
    // annotate the same unit at once; both then store an entry, which takes a second place but
    // gives the same answer.
    void annotate_unit_for_display(Json& unit) override {
        // The page shows an episode again after every edit, most of its units as they were.
        if (std::optional<Json> kept = AnnotatedUnits::instance().find(unit)) {
            unit = std::move(*kept);
            return;
        }
        // Copied before the two calls below change the unit, because the cache is searched by the
        // unit as it was before annotation.
        Json given = unit;
        StoryboardAssetService::_annotate_narrative_density(unit);
        StoryboardAssetService::_annotate_unit_quality_advisories(unit);
        AnnotatedUnits::instance().put(std::move(given), unit);
    }

private:
    StoryboardAssetService service_;
    // The run's key is read here, where its requests are made, and wiped when the run ends.
    AiCredentialService credentials_;
};

} // namespace

// Without a workspace the answer is a default AssetStateReach turned to JSON, so callers get the
// same kind of object in both cases.
Json StoryboardEngine::asset_state_reach(const ProjectContext& ctx, const std::string& asset_id,
                                         const std::string& state_name) {
    const std::shared_ptr<const Json> workspace = get_current_shared(ctx);
    return workspace ? reach_of_asset_state(*workspace, {asset_id, state_name}).to_json()
                     : AssetStateReach().to_json();
}

// Sums up the work of a single episode: with episode_index 3 the filter accepts only index 3.
// Without a workspace it returns an empty summary rather than null.
Json StoryboardEngine::dossier_rebuild_work(const ProjectContext& ctx, int episode_index) {
    const std::shared_ptr<const Json> workspace = get_current_shared(ctx);
    if (!workspace) {
        return StoryboardWorkSummary().to_json();
    }
    return summarize_storyboard_work(
               *workspace, {[episode_index](long long index) { return index == episode_index; }, true})
        .to_json();
}

// Returns an array of [asset_id, state_name, record] triples in key order, not in the order asked.
// A key asked for twice appears once, and one with no record is left out. With no keys the
// workspace is not read at all.
Json StoryboardEngine::latest_asset_records(const ProjectContext& ctx,
                                            const std::vector<std::pair<std::string, std::string>>& keys) {
    Json out = Json::array();
    const std::shared_ptr<const Json> workspace = keys.empty() ? nullptr : get_current_shared(ctx);
    if (!workspace) {
        return out;
    }
    // The pointers lead into the workspace document, which the shared pointer above keeps alive
    // until the records are copied out.
    std::map<std::pair<std::string, std::string>, const Json*> latest;
    for (const auto& key : keys) {
        latest.emplace(key, nullptr);
    }
    // Has to return a reference: enter keeps the addresses of the elements, and a returned copy
    // would leave them dangling. A missing or wrongly typed member reads as the shared empty
    // array, so the loops below need no checks.
    auto list = [](const Json& record, const char* key) -> const Json& {
        static const Json none = Json::array();
        const auto found = record.is_object() ? record.find(key) : record.end();
        return record.is_object() && found != record.end() && found->is_array() ? *found : none;
    };
    auto enter = [&](const Json& record) {
        if (!record.is_object()) {
            return;
        }
        auto text = [&](const char* key) {
            const auto found = record.find(key);
            return found == record.end() ? std::string()
                                         : text::trim(StoryboardAssetService::_as_text(*found));
        };
        std::string state = text("state_name");
        // A record without a state name counts as the base state. The keys asked for are compared
        // as given, so a caller has to name the base state by BASE_STATE_NAME, not by an empty
        // string.
        if (state.empty()) {
            state = StoryboardAssetService::BASE_STATE_NAME;
        }
        // Only keys asked for are in the map; other records are passed over. A later record
        // replaces an earlier one.
        if (auto found = latest.find({text("asset_id"), state}); found != latest.end()) {
            found->second = &record;
        }
    };
    // The order of the scans decides which record is the latest. The library goes first, so a
    // binding in an episode overrides it: an asset found in the library and in the units of
    // episodes 1 and 2 yields the one from the last episode in the list.
    for (const Json& entry : list(*workspace, "asset_library")) {
        enter(entry);
    }
    for (const Json& episode : list(*workspace, "episodes")) {
        for (const Json& unit : list(episode, "units")) {
            for (const Json& binding : list(unit, "asset_bindings")) {
                enter(binding);
            }
        }
    }
    for (const auto& [key, record] : latest) {
        // A null pointer marks a key that was asked for but never met.
        if (record) {
            out.push_back(Json::array({key.first, key.second, *record}));
        }
    }
    return out;
}

// StoryboardEpisodeWorker::run falls back on this when it was given no factory.
std::shared_ptr<StoryboardEngine> make_storyboard_engine() {
    return std::make_shared<ServiceStoryboardEngine>();
}

} // namespace zorvan
