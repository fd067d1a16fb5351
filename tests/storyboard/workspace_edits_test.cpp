/*
 * Exercises the edits a user makes to a stored storyboard workspace: approving episodes, binding
 * or skipping reference pictures, sculpting a face, regenerating an asset prompt and overriding a
 * unit's prompt. Each test publishes scripts, generates episodes through the fixture, calls the
 * engine and reads back the stored revision, its change summary and the project status. Many
 * compare the result with a plain rebuild of the whole document, which the faster partial edits
 * must equal. The later tests also look at what is kept beside a revision, at shared parts of the
 * document tree, and at projects opened without warm caches.
 */
#include "storyboard/storyboard_engine_fixture.h"

#include "core/background_work.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/pictures.h"
#include "services/project/story_dossier_service.h"
#include "services/storyboard/assets/face_sculpt_service.h"
#include "services/storyboard/workspace/episode_asset_index.h"
#include "services/storyboard/workspace/episode_list_memo.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace zorvan {
namespace workspace_edits_test {
namespace {

namespace fs = std::filesystem;
using S = StoryboardAssetService;
using test::error_of;

// State name of a character's master picture. Together with the asset id it forms the key by which
// the edits find every copy of that binding.
constexpr const char* MASTER = "五官身份母版";

// Helpers that read the active workspace afresh on each call, so a test sees what was stored and
// not a copy from before its edit. Those that find nothing return an empty list or a null value
// instead of failing.
class WorkspaceEdits : public test::StoryboardEngineTest {
protected:
    // Two generated 10-second episodes (60 and 20 seconds) over the fixture's dossier.
    void two_episodes() {
        // Publishing comes before storing because publishing scripts makes a stored workspace
        // stale. A failed ASSERT in this helper leaves the helper only; the calling test goes on.
        publish({test::engine_script(60), test::engine_script(20, 2)});
        store_workspace(dossier_workspace());
        ASSERT_EQ(run_episode(options(), 1), "");
        ASSERT_EQ(run_episode(options(), 2), "");
    }
    // Gives a copy, so changes to it reach the project only through store_workspace. The active
    // production is used without a test for its presence, so a workspace must have been stored
    // before.
    Json workspace() { return production()->content; }

    // Every binding of that key, in episode and unit order.
    std::vector<Json> bindings_of(const std::string& asset_id, const std::string& state) {
        std::vector<Json> out;
        const Json current = workspace();
        for (const auto& episode : current["episodes"]) {
            for (const auto& unit : episode["units"]) {
                for (const auto& binding : unit["asset_bindings"]) {
                    // A binding without a state name matches an empty state here, while the asset
                    // id must be present: reading a missing key of a constant JSON object is not
                    // allowed.
                    if (binding["asset_id"] == asset_id && binding.value("state_name", "") == state) {
                        out.push_back(binding);
                    }
                }
            }
        }
        return out;
    }
    // Returns null when the library has no such entry. Comparing a field of that null with an
    // expected text then fails the expectation, with no exception thrown.
    Json library_entry(const std::string& asset_id, const std::string& state) {
        const Json current = workspace();
        for (const auto& entry : current["asset_library"]) {
            if (entry["asset_id"] == asset_id && entry["state_name"] == state) {
                return entry;
            }
        }
        return Json();
    }
    // The first binding of the key in the named unit.
    Json binding_in(int episode_index, int unit_index, const std::string& asset_id,
                    const std::string& state) {
        const Json current = workspace();
        for (const auto& episode : current["episodes"]) {
            for (const auto& unit : episode["units"]) {
                if (episode["episode_index"] != episode_index || unit["unit_index"] != unit_index) {
                    continue;
                }
                for (const auto& binding : unit["asset_bindings"]) {
                    if (binding["asset_id"] == asset_id && binding["state_name"] == state) {
                        return binding;
                    }
                }
            }
        }
        return Json();
    }
    // The character state bindings of a character (which depend on its master).
    std::vector<std::string> state_statuses(const std::string& asset_id) {
        // One status for each binding, repeats included and in document order, so the size of the
        // result is the number of state sheet occurrences and not of distinct states.
        std::vector<std::string> out;
        const Json current = workspace();
        for (const auto& episode : current["episodes"]) {
            for (const auto& unit : episode["units"]) {
                for (const auto& binding : unit["asset_bindings"]) {
                    if (binding["asset_id"] == asset_id && binding["asset_role"] == "CHARACTER_STATE") {
                        out.push_back(binding["preparation_status"]);
                    }
                }
            }
        }
        return out;
    }
    // A real picture of the kind its extension names; text for any other extension.
    fs::path picture(const std::string& name) {
        const fs::path path = dir.path() / "pictures" / name;
        fs::create_directories(path.parent_path());
        if (pictures::is_picture_extension(path.extension().string())) {
            return test::write_picture(path);
        }
        std::ofstream(path) << "picture " << name;
        return path;
    }
    // The error code overload turns a missing reference folder into an empty list, which is what a
    // test expects when nothing was ever bound. The result is sorted because a directory is listed
    // in no set order, and two listings are compared directly.
    std::vector<fs::path> reference_files() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ctx.root / "assets" / "reference", ec)) {
            out.push_back(entry.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every binding that needs an image and has none is skipped, and the episodes re-assembled.
    void skip_everything() {
        // Works on the document itself and not through the engine's skip, so it stores a whole
        // workspace in one step. Bound pictures keep their status, and the library entries are not
        // touched.
        Json current = workspace();
        for (auto& episode : current["episodes"]) {
            for (auto& unit : episode["units"]) {
                for (auto& binding : unit["asset_bindings"]) {
                    if (S::_asset_requires_reference(binding) && binding["preparation_status"] != "BOUND") {
                        binding["preparation_status"] = "SKIPPED";
                    }
                }
            }
        }
        // Status and progress of an episode are worked out from its bindings, so they are
        // refreshed after the last change and before the store; otherwise the episodes would still
        // await their pictures.
        S::_refresh_workspace_episodes(current);
        store_workspace(current);
    }
    // Collects one text field over many bindings so that it can be compared with a vector of equal
    // values. A missing key reads as “(none)”, which keeps it apart from a field that is present
    // and empty.
    static std::vector<std::string> all(const std::vector<Json>& bindings, const std::string& key) {
        std::vector<std::string> out;
        for (const auto& binding : bindings) {
            out.push_back(binding.value(key, std::string("(none)")));
        }
        return out;
    }
};

// Each case breaks the first episode in one way and expects the refusal that belongs to it. The
// checks run from missing units through script coverage and unit validity to bound assets, and a
// refused approval must store no revision.
TEST_F(WorkspaceEdits, ApprovalChecksInOrder) {
    EXPECT_EQ(error_of([&] { engine().approve_episode(ctx, 1); }), "请先生成本集分镜。");
    two_episodes();
    EXPECT_EQ(error_of([&] { engine().approve_episode(ctx, 3); }), "请先生成本集分镜。");
    const Json saved = saved_episode(1);
    // Read from the generated episode, so the expected message follows the number of pictures the
    // fixture's script happens to need.
    const std::string required = std::to_string(saved["asset_progress"]["required"].get<int>());
    struct Case {
        std::function<void(Json&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](Json& e) { e["units"] = Json::array(); }, "请先生成本集分镜。"},
        {[](Json& e) {
             // Both checks fail here and the coverage message is expected, which fixes that
             // coverage is tested before validity. The numbers in the message come from
             // coverage_progress; in the next case, where that is erased, they read 0/0.
             e["checks"]["script_coverage_complete"] = false;
             e["checks"]["all_units_valid"] = false;
             e["coverage_progress"] = Json{{"covered", 5}, {"total", 6}};
         },
         "本集剧情只覆盖5/6个单元，不能确认，请先继续生成未完成部分。"},
        {[](Json& e) {
             e["checks"]["script_coverage_complete"] = false;
             e.erase("coverage_progress");
         },
         "本集剧情只覆盖0/0个单元，不能确认，请先继续生成未完成部分。"},
        {[](Json& e) { e["checks"]["all_units_valid"] = false; },
         "本集仍有分镜结构或连续性问题，AI智能引擎修正后才能确认。"},
        {[](Json&) {}, "本集专属资产只绑定0/" + required + "项。请先复制生图提示词并上传生成好的参考图。"},
    };
    // Every case starts from a copy of this document, so the damage of one case does not carry
    // over into the next.
    const Json base = workspace();
    for (const auto& c : cases) {
        Json current = base;
        c.change(current["episodes"][0]);
        store_workspace(current);
        // Taken after the damaged workspace is stored, so that only a revision written by the
        // approval itself could change it.
        const int version = production_version();
        EXPECT_EQ(error_of([&] { engine().approve_episode(ctx, 1); }), c.message);
        EXPECT_EQ(production_version(), version);
    }
}

TEST_F(WorkspaceEdits, TheLastApprovalCompletesTheProject) {
    two_episodes();
    // A skipped picture counts as done, so this brings both episodes to the state in which
    // approval is possible without binding any file.
    skip_everything();
    ASSERT_EQ(saved_episode(1)["status"], "READY_FOR_REVIEW");
    const Json first = engine().approve_episode(ctx, 1);
    EXPECT_EQ(first["status"], "APPROVED");
    EXPECT_EQ(saved_episode(1), first);
    EXPECT_EQ(production_revisions().back().change_summary, "确认第1集分镜与资产");
    // One of two episodes is approved, so the project stays at the asset stage; the approval of
    // the second one moves it on.
    EXPECT_EQ(project_status(), "STORYBOARD_ASSET_READY");
    engine().approve_episode(ctx, 2);
    EXPECT_EQ(project_status(), "STORYBOARD_COMPLETED");

    // Approving again stores nothing new, while the completion test runs again.
    set_project_status("STORYBOARD_ASSET_READY");
    const int version = production_version();
    engine().approve_episode(ctx, 1);
    EXPECT_EQ(production_version(), version);
    EXPECT_EQ(project_status(), "STORYBOARD_COMPLETED");
}

// An edit keeps the episode list for the revision it stores, worked out from the list of the revision it
// read and the episodes it replaced: the same list as one worked out from the whole workspace.
TEST_F(WorkspaceEdits, AnEditKeepsTheEpisodeListOfWhatItStored) {
    two_episodes();
    // Waits for pending memo writes before it removes the file, since a late write could put the
    // file back and the list would not be worked out anew.
    auto listed_from_scratch = [&] {
        storyboard::wait_for_episode_list_memos();
        std::filesystem::remove(storyboard::episode_list_memo_path(ctx.root));
        return engine().list_episodes(ctx);
    };
    // Gives the kept list only when the file belongs to the revision asked for, and null
    // otherwise. A file left from an earlier revision therefore counts as nothing kept.
    auto kept_for = [&](const std::string& revision_id) {
        storyboard::wait_for_episode_list_memos();
        const Json kept = json_text::loads(files::read_bytes(storyboard::episode_list_memo_path(ctx.root)));
        return kept["workspace_revision_id"] == revision_id ? kept["episodes"] : Json();
    };
    // The order matters: the approval of episode 2 passes because the step before it skipped all
    // open pictures. That second step stores a whole workspace past the engine's edits, so it is
    // the one for which no list is kept.
    const std::vector<std::function<void()>> edits = {
        [&] { engine().skip_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER); },
        [&] { skip_everything(); },
        [&] { engine().approve_episode(ctx, 2); },
        [&] { engine().save_unit_prompt_override(ctx, 1, 1, "手写的分镜词"); },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        engine().list_episodes(ctx); // the page lists after every change it makes
        edits[i]();
        const std::string revision = production()->revision_id;
        // Must be read before listed_from_scratch runs, because that function deletes the same
        // file.
        const Json kept = kept_for(revision);
        // Entry 1 is skip_everything. The file may still be there, but for the revision before it.
        if (i == 1) {
            EXPECT_TRUE(kept.is_null()) << "a workspace stored whole is listed when it is read";
            continue;
        }
        ASSERT_TRUE(kept.is_array()) << i;
        EXPECT_EQ(kept, listed_from_scratch()) << i;
    }
    EXPECT_EQ(engine().list_episodes(ctx)[1]["status"], "APPROVED");
}

// The asset index an edit keeps for the revision it stores, carried from the one it read over the
// episodes it replaced, is the index of the whole stored workspace; a file kept for another revision or
// not well formed is not read as one.
TEST_F(WorkspaceEdits, AnEditKeepsTheAssetIndexOfWhatItStored) {
    two_episodes();
    using Rows = std::vector<std::pair<std::vector<std::string>, std::size_t>>;
    // Computes the expected index the slow way: for each episode its distinct asset ids and the
    // byte length of its serialized text. The set sorts the ids, which is also the order the file
    // must have to be accepted.
    auto from_scratch = [&] {
        Rows rows;
        const Json current = workspace();
        for (const Json& episode : current["episodes"]) {
            std::set<std::string> ids;
            for (const Json& unit : episode["units"]) {
                for (const Json& binding : unit["asset_bindings"]) {
                    ids.insert(S::_asset_state_key(binding).first);
                }
            }
            rows.emplace_back(std::vector<std::string>(ids.begin(), ids.end()),
                              json_text::dumps(episode).size());
        }
        return rows;
    };
    // Read from the file, as a process that opens the project reads it.
    const fs::path other_spelling = ctx.root / ".";
    // The root is spelled with a trailing “.” here, so a cache keyed by the project path has no
    // entry for it. The result is empty when the file is not accepted as the index of the active
    // revision.
    auto kept = [&]() -> std::optional<Rows> {
        storyboard::wait_for_episode_asset_indexes();
        const auto index = storyboard::read_episode_asset_index(other_spelling, production()->revision_id);
        if (!index) {
            return std::nullopt;
        }
        Rows rows;
        for (const auto& episode : index->episodes) {
            rows.emplace_back(episode.asset_ids, episode.text_bytes);
        }
        return rows;
    };
    // Generated episodes come from runs and not from edits, so the index is first built by this
    // preparation. The edits below then have one to carry forward.
    engine().prepare_workspace_edits(ctx);
    ASSERT_EQ(kept(), from_scratch());
    // The steps build on each other, each reading the revision the one before stored. They cover
    // edits that change bindings of several episodes, one unit's text, the character dossier or
    // only an episode's status.
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"skip", [&] { engine().skip_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER); }},
        {"bind", [&] { engine().bind_asset_reference(ctx, 2, 1, "CHR_LINWAN", MASTER, picture("lin.png")); }},
        {"override", [&] { engine().save_unit_prompt_override(ctx, 1, 1, "手写的分镜词"); }},
        {"regenerate", [&] { engine().regenerate_asset_prompt(ctx, 1, 1, "CHR_LINWAN", MASTER); }},
        {"face sculpt",
         [&] {
             engine().apply_face_sculpt(ctx, 1, 1, "CHR_LINWAN", MASTER, {{"skin", 4}});
         }},
        {"approve after a whole store",
         [&] {
             // Storing a whole workspace breaks the chain, since there is no edit to carry the
             // index over. The preparation builds it again, and the approval then carries it to
             // its own revision.
             skip_everything();
             EXPECT_EQ(kept(), std::nullopt) << "nothing is kept for a workspace stored whole";
             engine().prepare_workspace_edits(ctx);
             engine().approve_episode(ctx, 2);
         }},
    };
    for (const auto& [name, edit] : edits) {
        const std::string read = production()->revision_id;
        edit();
        // Makes sure the edit stored something. Without a new revision the next comparison would
        // only test the index of the revision before.
        ASSERT_NE(production()->revision_id, read) << name;
        EXPECT_EQ(kept(), from_scratch()) << name;
    }

    const Json good = json_text::loads(files::read_bytes(storyboard::episode_asset_index_path(ctx.root)));
    // Each entry spoils one property of a well-formed index. For the lengths, both ends are tried:
    // 0, which no serialized episode can have, and 2 to the power of 40, about 1.1 million million
    // bytes.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> damaged = {
        {"another format", [](Json& d) { d["format"] = 2; }},
        {"another revision", [](Json& d) { d["workspace_revision_id"] = "REV_OTHER"; }},
        {"no episodes", [](Json& d) { d.erase("episodes"); }},
        {"ids out of order",
         [](Json& d) {
             d["episodes"][0]["asset_ids"] = Json::array({"B", "A"});
         }},
        {"an id not a text", [](Json& d) { d["episodes"][0]["asset_ids"] = Json::array({1}); }},
        {"no length", [](Json& d) { d["episodes"][0]["text_bytes"] = 0; }},
        {"a length past any episode", [](Json& d) { d["episodes"][1]["text_bytes"] = 1ll << 40; }},
        {"refreshed not a truth value", [](Json& d) { d["episodes"][0]["refreshed"] = "yes"; }},
    };
    for (const auto& [name, damage] : damaged) {
        // A fresh copy of the good document, so exactly one thing is wrong with each file that is
        // written.
        Json document = good;
        damage(document);
        files::atomic_write(storyboard::episode_asset_index_path(ctx.root), json_text::dumps(document));
        EXPECT_EQ(kept(), std::nullopt) << name;
    }
}

// What an edit learned of the episodes it refreshed (the refresh leaves them as they are) is kept with the
// revision's index, so that an edit after a restart again refreshes only their progress; an index written
// by another version of the program tells nothing of it.
TEST_F(WorkspaceEdits, EpisodesAnEditRefreshedAreKnownSoAfterARestart) {
    two_episodes();
    const fs::path file = storyboard::episode_asset_index_path(ctx.root);
    // The episodes' marks as a new process that opens the project for edits finds them.
    auto marks_after_restart = [&] {
        // Background work is ended first, so the files are complete and no thread of this process
        // is at work when the child starts.
        background_work::stop_all();
        const fs::path out = dir.path() / "marks.txt";
        // The child hands back only an exit status, so it writes the marks to a file, which the
        // parent reads once the child has ended.
        EXPECT_EQ(test::run_in_child([&] {
                      background_work::stop_all(); // nothing of this process's parts is left
                      engine().prepare_workspace_edits(ctx);
                      const auto tree = StoryDossierService().get_active_tree(ctx, dossier::PRODUCTION);
                      std::string marks;
                      for (const auto& episode : tree->root->member("episodes")->items()) {
                          marks += episode->marked(storyboard::REFRESHED_EPISODE) ? '1' : '0';
                      }
                      files::write_bytes(out, marks);
                  }),
                  0);
        return files::read_bytes(out);
    };
    EXPECT_EQ(marks_after_restart(), "00") << "generated episodes were never refreshed by an edit";
    engine().skip_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER);
    // The skip was asked for in episode 1, but it changes the master's bindings wherever they are,
    // so both episodes were refreshed and both marks survive into the new process.
    EXPECT_EQ(marks_after_restart(), "11") << "the master is in both episodes";
    const Json skipped = workspace();
    // The edit after the restart refreshes progress only, and stores what the full refresh makes.
    EXPECT_EQ(test::run_in_child([&] {
                  // The edit runs in the child so that it can know of the earlier refresh only
                  // through the stored index. The final stop lets its background work end before
                  // the process does.
                  background_work::stop_all();
                  engine().prepare_workspace_edits(ctx);
                  engine().bind_asset_reference(ctx, 2, 1, "CHR_LINWAN", MASTER, picture("lin.png"));
                  background_work::stop_all();
              }),
              0);
    // Builds the expected document by hand: the same two fields set in every copy of the master
    // and in its library entry, then a full refresh of each episode.
    Json expected = skipped;
    // The return value of the bind stayed in the child, and the file name has a part that cannot
    // be foreseen, so the path is taken from the stored binding.
    const std::string path = bindings_of("CHR_LINWAN", MASTER).at(0).at("reference_image_path");
    for (auto& episode : expected["episodes"]) {
        for (auto& unit : episode["units"]) {
            for (auto& binding : unit["asset_bindings"]) {
                if (binding["asset_id"] == "CHR_LINWAN" && binding.value("state_name", "") == MASTER) {
                    binding["preparation_status"] = "BOUND";
                    binding["reference_image_path"] = path;
                }
            }
        }
        S::_refresh_episode(episode);
    }
    for (auto& entry : expected["asset_library"]) {
        if (entry["asset_id"] == "CHR_LINWAN" && entry.value("state_name", "") == MASTER) {
            entry["reference_image_path"] = path;
            entry["preparation_status"] = "BOUND";
        }
    }
    // Compared as serialized text, so member order and number forms count too. EXPECT_TRUE keeps a
    // failure from printing two whole workspaces; the difference is shown instead, cut to 3000
    // characters.
    EXPECT_TRUE(json_text::dumps(workspace()) == json_text::dumps(expected))
        << Json::diff(expected, workspace()).dump().substr(0, 3000);

    Json document = json_text::loads(files::read_bytes(file));
    // The revision id in the file is still right, so only the changed program version can cause
    // the marks to be dropped.
    document["program_version"] = "0.0.1";
    files::atomic_write(file, json_text::dumps(document));
    EXPECT_EQ(marks_after_restart(), "00");
}

// Episodes a run made are marked by the preparation of a bind when the refresh leaves them as they are
// (and only then); the bind after it stores what the full refresh makes.
TEST_F(WorkspaceEdits, ThePreparationOfABindMarksTheEpisodesTheRefreshLeavesAsTheyAre) {
    two_episodes();
    Json stored = workspace();
    // The second episode's progress as an older program left it: the refresh counts it again.
    stored["episodes"][1]["asset_progress"]["bound"] = 99;
    store_workspace(stored);
    auto marks = [&] {
        std::string out;
        const auto tree = StoryDossierService().get_active_tree(ctx, dossier::PRODUCTION);
        for (const auto& episode : tree->root->member("episodes")->items()) {
            out += episode->marked(storyboard::REFRESHED_EPISODE) ? '1' : '0';
        }
        return out;
    };
    engine().prepare_workspace_edits(ctx);
    // Opening the workspace for edits marks nothing by itself; it is the preparation for one asset
    // that tries the refresh.
    EXPECT_EQ(marks(), "00");
    engine().prepare_asset_edit(ctx, "CHR_LINWAN");
    // Episode 1 comes out of the refresh unchanged and is marked. Episode 2 would have its count
    // of 99 corrected and stays unmarked.
    EXPECT_EQ(marks(), "10");

    // Episode 1 may now have only its progress updated, while episode 2 needs the full refresh.
    // The result must not show which way was taken.
    engine().bind_asset_reference(ctx, 2, 1, "CHR_LINWAN", MASTER, picture("lin.png"));
    Json expected = stored;
    const std::string path = bindings_of("CHR_LINWAN", MASTER).at(0).at("reference_image_path");
    for (auto& episode : expected["episodes"]) {
        for (auto& unit : episode["units"]) {
            for (auto& binding : unit["asset_bindings"]) {
                if (binding["asset_id"] == "CHR_LINWAN" && binding.value("state_name", "") == MASTER) {
                    binding["preparation_status"] = "BOUND";
                    binding["reference_image_path"] = path;
                }
            }
        }
        S::_refresh_episode(episode);
    }
    // Only the episodes are compared, because the expected document was not given the new library
    // entry.
    EXPECT_TRUE(json_text::dumps(workspace()["episodes"]) == json_text::dumps(expected["episodes"]));
}

// After the preparation of a bind, the bindings of an episode that read the same are one part (measured),
// those that differ stay apart, and the workspace reads and measures as before.
TEST_F(WorkspaceEdits, ThePreparationOfABindMakesTheCopiesOfABindingOnePart) {
    two_episodes();
    const Json stored = workspace();
    engine().prepare_asset_edit(ctx, "CHR_LINWAN");
    const auto tree = StoryDossierService().get_active_tree(ctx, dossier::PRODUCTION);
    // Sharing parts must leave no trace in the document: the tree still serializes to exactly the
    // text that was stored.
    EXPECT_TRUE(json_text::dumps(tree->root->to_json()) == json_text::dumps(stored));
    std::size_t shared = 0;
    for (const auto& episode : tree->root->member("episodes")->items()) {
        // Collected anew for each episode, so copies are compared within an episode only. Nothing
        // is claimed here about equal bindings of different episodes.
        std::vector<storyboard::NodePtr> bindings;
        for (const auto& unit : episode->member("units")->items()) {
            for (const auto& binding : unit->member("asset_bindings")->items()) {
                bindings.push_back(binding);
            }
        }
        for (std::size_t a = 0; a < bindings.size(); ++a) {
            // The length must already be known after the preparation, not be worked out on demand,
            // and it must equal the bytes the binding really takes when written.
            ASSERT_TRUE(bindings[a]->known_text_bytes());
            EXPECT_EQ(*bindings[a]->known_text_bytes(), json_text::dumps(bindings[a]->json()).size());
            for (std::size_t b = a + 1; b < bindings.size(); ++b) {
                // Equal text must mean the same node and different text a different one. The
                // comparison of bindings[a] and bindings[b] is one of pointers, so two equal but
                // separate nodes fail it.
                const bool same =
                    json_text::dumps(bindings[a]->json()) == json_text::dumps(bindings[b]->json());
                EXPECT_EQ(bindings[a] == bindings[b], same) << a << " " << b;
                // Counts pairs, not bindings: three copies of one binding add 3. The total must
                // end above zero, or the test would have seen no shared part at all.
                shared += bindings[a] == bindings[b] ? 1 : 0;
            }
        }
        EXPECT_EQ(episode->text_bytes(), json_text::dumps(episode->to_json()).size());
    }
    EXPECT_GT(shared, 0u);
}

TEST_F(WorkspaceEdits, AnApprovalStaysWhenTheScriptsCannotBeCounted) {
    two_episodes();
    skip_everything();
    const Json current = workspace();
    // Step 5 left an empty script behind; publishing it made the workspace stale, so it is stored again.
    publish({test::engine_script(60), Json{{"episode_index", 2}, {"full_script", ""}}});
    store_workspace(current);
    // The approval is stored first and the scripts are counted afterwards to see whether the
    // project is complete. The error therefore reaches the caller although the episode is
    // approved, and the project status has not moved on.
    EXPECT_EQ(error_of([&] { engine().approve_episode(ctx, 1); }), "定稿剧本内容不完整，请返回第5步检查。");
    EXPECT_EQ(saved_episode(1)["status"], "APPROVED");
    EXPECT_EQ(project_status(), "STORYBOARD_ASSET_READY");
}

// Scripts are published but no workspace is stored, so even a good picture is refused, with the
// message of the last case. The earlier cases get their own messages, which shows that the chosen
// file is examined before the workspace.
TEST_F(WorkspaceEdits, BindRefusesBeforeAnythingIsCopied) {
    publish({test::engine_script(60)});
    // A folder whose name ends like a picture, so the extension alone would let it through.
    fs::create_directories(dir.path() / "pictures" / "folder.png");
    // A named pipe with no writer: opening it for reading in the usual way would block. The bind
    // has to tell from the file type that it must not read it.
    const fs::path fifo = dir.path() / "pictures" / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string not_regular =
        "不是普通文件（可能是文件夹、管道或设备），请选择 PNG、JPG、JPEG 或 WEBP 图片。";
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir.path() / "pictures" / "missing.png", "没有找到选择的参考图。"},
        {dir.path() / "pictures" / "folder.png", "“folder.png”" + not_regular},
        {fifo, "“pipe.png”" + not_regular},
        {picture("moving.gif"), "参考图仅支持 PNG、JPG、JPEG 或 WEBP。"},
        {picture("A.PNG"), "当前还没有可绑定的分镜资产。"},
    };
    for (const auto& [source, message] : cases) {
        // A structured binding cannot be captured by name in C++17, so the init-capture makes an
        // ordinary reference to it.
        EXPECT_EQ(error_of([&, &source = source] {
                      engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, source);
                  }),
                  message);
    }
    // A bind that is refused for its source must not even create the reference folder.
    EXPECT_FALSE(fs::exists(ctx.root / "assets" / "reference"));
    try {
        engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER,
                                      dir.path() / "pictures" / "missing.png");
    } catch (const FileNotFoundError&) {
        SUCCEED();
    }

    // A linked "assets" folder that leads outside the project is refused.
    two_episodes();
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    // The real folder has to go before a link can take its name. The link itself lies inside the
    // project; only following it shows that files would land elsewhere.
    fs::remove_all(ctx.root / "assets");
    fs::create_directory_symlink(outside, ctx.root / "assets");
    EXPECT_EQ(
        error_of([&] { engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, picture("a.png")); }),
        "参考图目录不在当前项目中。");
    // Empty means that not even the “reference” subfolder was created through the link before the
    // refusal.
    EXPECT_TRUE(fs::is_empty(outside));
}

// What each file gives when bound: the extension of its stored copy, or the refusal, after which the
// workspace, its library and the reference folder are as they were.
TEST_F(WorkspaceEdits, BindTakesOnlyRealPicturesAndNamesThemByTheirKind) {
    two_episodes();
    const std::string png = test::picture_bytes("PNG", 64, 48);
    const std::string jpeg = test::picture_bytes("JPEG", 64, 48);
    const std::string unreadable = "不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。";
    struct Case {
        std::string name;
        std::string bytes;
        std::string result; // the stored extension, or the message
    };
    std::vector<Case> cases = {
        {"master.JPG", jpeg, ".jpg"},
        {"cut.png", png.substr(0, png.size() / 2), "“cut.png”" + unreadable},
        {"notes.txt", "文字", "参考图仅支持 PNG、JPG、JPEG 或 WEBP。"},
        // A name that is no UTF-8 binds like any other.
        {std::string("\xFF\xFE照片.png"), png, ".png"},
    };
    // Starts at 2 for the accepted entries of the list above, master.JPG and the name that is no
    // UTF-8. The loop adds one for each shared case that has a stored extension.
    std::size_t accepted = 2;
    for (const test::PictureCase& c : test::picture_cases()) {
        // The shared cases leave the stored extension empty where the file is to be refused; the
        // expected result is then the refusal text for that name.
        cases.push_back({c.name, c.bytes,
                         c.stored_extension.empty() ? test::refusal_for(c, c.name) : c.stored_extension});
        accepted += c.stored_extension.empty() ? 0 : 1;
    }
    for (const Case& c : cases) {
        const fs::path source = dir.path() / "pictures" / c.name;
        files::write_bytes(source, c.bytes);
        // Snapshots for the refused cases. They are taken anew each time because accepted binds
        // before this one have changed the workspace and added files.
        const Json before = workspace();
        const int version = production_version();
        const std::vector<fs::path> files_before = reference_files();
        std::string result;
        try {
            const std::string stored = engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER,
                                                                     source)["reference_image_path"];
            // The copy must hold the source's bytes unchanged. Only the name is adapted to the
            // kind of picture found, so nothing is converted.
            EXPECT_EQ(files::read_bytes(ctx.root / stored), c.bytes) << c.name;
            result = fs::path(stored).extension().string();
        } catch (const Error& error) {
            result = error.what();
            EXPECT_EQ(workspace(), before) << c.name;
            EXPECT_EQ(production_version(), version) << c.name;
            EXPECT_EQ(reference_files(), files_before) << c.name;
        }
        EXPECT_EQ(result, c.result) << c.name;
    }
    // All cases bind the same asset, and a replaced picture stays on disk, so the folder ends with
    // one file for each accepted bind.
    EXPECT_EQ(reference_files().size(), accepted);
}

// The file is read once: swapped between a picture and a text file while it is bound, each bind either
// stores the picture it checked or refuses, and a refused bind leaves nothing.
TEST_F(WorkspaceEdits, AFileSwappedWhileItIsBoundIsStoredAsChecked) {
    two_episodes();
    const std::string png = test::picture_bytes("PNG", 64, 48);
    const fs::path source = dir.path() / "pictures" / "swapped.png";
    const fs::path as_picture = dir.path() / "pictures" / "picture.tmp";
    const fs::path as_text = dir.path() / "pictures" / "text.tmp";
    files::write_bytes(source, png);
    std::atomic<bool> stop{false};
    // Replaces the source with text and picture in turn for as long as the binds run. Text comes
    // first, since the source starts out as the picture.
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); ++i) {
            const fs::path& next = i % 2 == 0 ? as_text : as_picture;
            files::write_bytes(next, i % 2 == 0 ? std::string("这是一段文字，不是图片。") : png);
            // The new content is complete under another name before the rename, and on POSIX a
            // rename replaces the target in one step. The bind thus meets a whole picture or a
            // whole text, never a half-written file and never a missing one.
            fs::rename(next, source);
        }
    });
    int stored = 0;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        try {
            const std::string path = engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER,
                                                                   source)["reference_image_path"];
            EXPECT_EQ(files::read_bytes(ctx.root / path), png);
            ++stored;
        } catch (const Error& error) {
            // The only refusal allowed is that the content is no picture. A message about a
            // missing file would mean that the source was looked up at a moment without one.
            EXPECT_EQ(std::string(error.what()),
                      "“swapped.png”不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。");
            ++refused;
        }
    }
    // The thread must be joined before its object is destroyed, as a std::thread that is still
    // joinable then ends the program.
    stop = true;
    swapper.join();
    // One file for each stored bind and none for a refused one. How the 40 binds divide depends on
    // timing, so only the sum is fixed.
    EXPECT_EQ(reference_files().size(), static_cast<std::size_t>(stored));
    EXPECT_EQ(stored + refused, 40);
}

TEST_F(WorkspaceEdits, BindPointsEveryOccurrenceAtTheNewFile) {
    two_episodes();
    const fs::path source = picture("A.PNG");
    // 30 hours back, so that a copy which keeps the source's time can be told from one that gets
    // the time of copying.
    const auto source_time = fs::last_write_time(source) - std::chrono::hours(30);
    fs::last_write_time(source, source_time);
    // Before the bind every state sheet waits for the master. The expected vector takes its length
    // from the same call, so all entries are compared without fixing how many there are.
    ASSERT_EQ(state_statuses("CHR_LINWAN"),
              std::vector<std::string>(state_statuses("CHR_LINWAN").size(), "WAITING_MASTER"));

    const Json result = engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, source);
    const std::string path = result["reference_image_path"];
    // The name is the asset id, eight hexadecimal digits and the extension. The source was A.PNG,
    // so the stored extension is in lower case.
    static const text::Regex name("assets/reference/CHR_LINWAN_[0-9a-f]{8}\\.png");
    EXPECT_TRUE(name.fullmatch(path)) << path;
    EXPECT_EQ(result["preparation_status"], "BOUND");
    EXPECT_EQ(fs::last_write_time(ctx.root / path), source_time);
    const std::vector<Json> masters = bindings_of("CHR_LINWAN", MASTER);
    ASSERT_GT(masters.size(), 6u); // both episodes
    EXPECT_EQ(all(masters, "reference_image_path"), std::vector<std::string>(masters.size(), path));
    EXPECT_EQ(library_entry("CHR_LINWAN", MASTER)["reference_image_path"], path);
    // The state sheets no longer wait for their master.
    for (const auto& status : state_statuses("CHR_LINWAN")) {
        EXPECT_NE(status, "WAITING_MASTER");
    }
    EXPECT_EQ(production_revisions().back().change_summary, "绑定第1集第1镜参考图");
    // The asset counts once in the progress, although its binding occurs many times over the two
    // episodes.
    EXPECT_EQ(saved_episode(1)["asset_progress"]["bound"], 1);

    // The same picture again: a second file, every occurrence moves to it; the first stays on disk.
    const std::string second =
        engine().bind_asset_reference(ctx, 2, 1, "CHR_LINWAN", MASTER, source)["reference_image_path"];
    EXPECT_NE(second, path);
    EXPECT_EQ(all(bindings_of("CHR_LINWAN", MASTER), "reference_image_path"),
              std::vector<std::string>(masters.size(), second));
    EXPECT_TRUE(fs::exists(ctx.root / path));
    EXPECT_EQ(reference_files().size(), 2u);

    // A key the named unit does not hold binds elsewhere and returns {}.
    std::string other_state;
    // Makes sure that the owner has a master binding somewhere, as otherwise the empty result
    // below could not be told from a key that is unknown.
    for (const auto& binding : bindings_of("CHR_OWNER", MASTER)) {
        other_state = binding["state_name"];
    }
    ASSERT_FALSE(other_state.empty());
    Json elsewhere;
    // Index 5 is the sixth unit. The part below runs only if that unit holds no binding of the
    // owner, which depends on the generated script.
    const Json unit_six = workspace()["episodes"][0]["units"][5];
    bool six_has_owner = false;
    for (const auto& binding : unit_six["asset_bindings"]) {
        six_has_owner = six_has_owner || binding["asset_id"] == "CHR_OWNER";
    }
    if (!six_has_owner) {
        // The unit number serves to pick the binding that is returned, not to limit the edit. With
        // no match in unit 6 the result is an empty object, while every copy elsewhere is bound.
        EXPECT_EQ(engine().bind_asset_reference(ctx, 1, 6, "CHR_OWNER", MASTER, picture("owner.jpg")),
                  Json::object());
        EXPECT_EQ(all(bindings_of("CHR_OWNER", MASTER), "preparation_status"),
                  std::vector<std::string>(bindings_of("CHR_OWNER", MASTER).size(), "BOUND"));
    }
}

// After a restart the workspace is read from its stored changes: an asset bound before binds, skips
// and is sculpted again, as it does in the session that bound it.
TEST_F(WorkspaceEdits, AnAssetBoundInAnEarlierSessionIsEditedAgainAfterARestart) {
    two_episodes();
    engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, picture("first.png"));
    const std::size_t masters = bindings_of("CHR_LINWAN", MASTER).size();
    ASSERT_GT(masters, 6u);
    // A new process: the store's caches are emptied, so every read goes to what was stored.
    const std::vector<std::pair<std::string, std::function<void()>>> edits = {
        {"bind",
         [&] { engine().bind_asset_reference(ctx, 2, 1, "CHR_LINWAN", MASTER, picture("again.png")); }},
        {"skip", [&] { engine().skip_asset_reference(ctx, 2, 1, "CHR_LINWAN", MASTER); }},
        {"face sculpt",
         [&] {
             engine().apply_face_sculpt(ctx, 1, 1, "CHR_LINWAN", MASTER, {{"skin", 4}});
         }},
    };
    // Each edit gets a process of its own, so the second and third also start from stored changes
    // and not from what the edit before them left in memory.
    for (const auto& [name, edit] : edits) {
        // The parent's background writers are let finish first: a fork while one of them holds a lock of
        // the database library would leave that lock held in the child for good.
        background_work::stop_all();
        EXPECT_EQ(test::run_in_child([&, &edit = edit] {
                      // Run again inside the child, as in the restart test above, so that nothing
                      // inherited from the parent's background work is used.
                      background_work::stop_all();
                      edit();
                      background_work::stop_all();
                  }),
                  0)
            << name;
    }
    // The skip was the second edit and the sculpt the third, so this also shows that sculpting
    // leaves the preparation status alone. The last change summary proves that the sculpt was
    // stored.
    EXPECT_EQ(all(bindings_of("CHR_LINWAN", MASTER), "preparation_status"),
              std::vector<std::string>(masters, "SKIPPED"));
    EXPECT_EQ(production_revisions().back().change_summary, "捏脸更新第1集人物母版");
}

TEST_F(WorkspaceEdits, BindKeepsTheEpisodeSettingsSoTheNextRunResumes) {
    publish({test::engine_script(30)});
    store_workspace(dossier_workspace());
    // Settings that differ from the ones the other tests use. If a bind put defaults in their
    // place, the fields compared below would change.
    StoryboardGenerateOptions o = options(15, "doubao_storyboard_10s_lens_enhanced");
    o.prompt_variant = "h3_en";
    o.visual_style_override = "水墨国风";
    ASSERT_EQ(run_episode(o), "");
    const Json before = saved_episode(1);
    engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, picture("lin.webp"));
    const Json after = saved_episode(1);
    // These fields say how the episode was made. A run with the same options is meant to find them
    // unchanged and take the episode as finished.
    for (const char* key : {"rule_pack_id", "rule_pack_version", "duration_seconds", "asset_rule_pack_id",
                            "asset_rule_pack_version", "visual_style_mode", "visual_style_signature",
                            "prompt_variant", "title", "script_revision_id", "coverage_plan"}) {
        EXPECT_EQ(after[key], before[key]) << key;
    }
    // The number of model requests stays the same, so the second run took the stored episode and
    // generated nothing again.
    const std::size_t requests = model->requests().size();
    ASSERT_EQ(run_episode(o), "");
    EXPECT_EQ(model->requests().size(), requests);
}

TEST_F(WorkspaceEdits, FileNamesFollowTheAssetId) {
    two_episodes();
    // A run of characters outside ASCII letters, digits, “_” and “-” becomes one underscore: “角色/”
    // gives “_” and the blank another, hence “_A_B”. Names are cut at 60 characters, and an empty
    // id falls back to “asset”.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"角色/A B", "_A_B"},
        {std::string(70, 'X'), std::string(60, 'X')},
        {"", "asset"},
        {"CHR-9_a", "CHR-9_a"}};
    for (const auto& [asset_id, stem] : cases) {
        Json current = workspace();
        // Gives the first binding the id under test. Its state is set to “基础状态”, which the bind
        // below finds with an empty state name, so the two stand for the same key.
        current["episodes"][0]["units"][0]["asset_bindings"][0]["asset_id"] = asset_id;
        current["episodes"][0]["units"][0]["asset_bindings"][0]["state_name"] = "基础状态";
        store_workspace(current);
        const std::string path =
            engine().bind_asset_reference(ctx, 1, 1, asset_id, "", picture("x.jpeg"))["reference_image_path"];
        // The stem is escaped so that it is matched as plain text within the pattern. The
        // extension stays “.jpeg” and is not shortened to “.jpg”.
        const text::Regex expected("assets/reference/" + text::Regex::escape(stem) + "_[0-9a-f]{8}\\.jpeg");
        EXPECT_TRUE(expected.fullmatch(path)) << path;
    }
}

TEST_F(WorkspaceEdits, AFailedBindLeavesNoFile) {
    two_episodes();
    // A key that only the library holds.
    const int version = production_version();
    // An entry in the library is not enough for a bind: some unit must use the asset. The refusal
    // leaves neither a file nor a new revision.
    EXPECT_EQ(error_of([&] {
                  engine().bind_asset_reference(ctx, 1, 1, "PROP_LETTER", "基础母版", picture("letter.png"));
              }),
              "没有找到需要绑定的当前资产。");
    EXPECT_TRUE(reference_files().empty());
    EXPECT_EQ(production_version(), version);
    // A save that fails.
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        // Makes the database refuse every new revision, so the bind gets through its checks and
        // fails when it saves. The picture must then not stay behind without a workspace that
        // refers to it.
        db::execute(c, "CREATE TRIGGER refuse_revisions BEFORE INSERT ON story_dossier_revisions "
                       "BEGIN SELECT RAISE(ABORT, '磁盘已满'); END");
    });
    // Any standard exception will do, since the error comes from the database and not from one of
    // the engine's own refusals.
    EXPECT_THROW(engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, picture("lin.png")),
                 std::exception);
    EXPECT_TRUE(reference_files().empty());
}

TEST_F(WorkspaceEdits, SkipMarksEveryOccurrence) {
    EXPECT_EQ(error_of([&] { engine().skip_asset_reference(ctx, 1, 1, "CHR_OWNER", MASTER); }),
              "当前还没有可跳过的分镜资产。");
    two_episodes();
    const int version = production_version();
    // As with a bind, the key must occur in a unit; the library entry alone gives the refusal, and
    // no revision is stored.
    EXPECT_EQ(error_of([&] { engine().skip_asset_reference(ctx, 1, 1, "PROP_LETTER", "基础母版"); }),
              "没有找到需要跳过的当前资产。");
    EXPECT_EQ(production_version(), version);

    // Both counts are read before the skip because a skipped picture is counted under “bound”.
    // Each must rise by exactly one, however many copies of the binding its episode has.
    const int bound_before = saved_episode(1)["asset_progress"]["bound"];
    const int second_bound_before = saved_episode(2)["asset_progress"]["bound"];
    const Json result = engine().skip_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER);
    EXPECT_EQ(result["preparation_status"], "SKIPPED");
    EXPECT_EQ(result["skip_reason"], "用户选择跳过本次上传");
    const std::vector<Json> masters = bindings_of("CHR_LINWAN", MASTER);
    EXPECT_EQ(all(masters, "preparation_status"), std::vector<std::string>(masters.size(), "SKIPPED"));
    EXPECT_EQ(all(masters, "skip_reason"), std::vector<std::string>(masters.size(), "用户选择跳过本次上传"));
    EXPECT_EQ(library_entry("CHR_LINWAN", MASTER)["preparation_status"], "SKIPPED");
    for (const auto& status : state_statuses("CHR_LINWAN")) {
        EXPECT_NE(status, "WAITING_MASTER");
    }
    // Every episode's counts follow, not only the one the skip came from.
    EXPECT_EQ(saved_episode(1)["asset_progress"]["bound"], bound_before + 1);
    EXPECT_EQ(saved_episode(2)["asset_progress"]["bound"], second_bound_before + 1);
    EXPECT_EQ(production_revisions().back().change_summary, "跳过第1集第1镜参考图");
}

TEST_F(WorkspaceEdits, FaceSculptRewritesTheMasterEverywhere) {
    EXPECT_EQ(error_of([&] { engine().apply_face_sculpt(ctx, 1, 1, "CHR_LINWAN", MASTER, Json::object()); }),
              "当前还没有可捏脸的人物母版。");
    two_episodes();
    const std::string bound = engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER,
                                                            picture("lin.png"))["reference_image_path"];
    const int version = production_version();
    // The id is looked up in the character dossier, which has no such character. The next refusal
    // differs: the character exists, but the state named is not its master.
    EXPECT_EQ(error_of([&] { engine().apply_face_sculpt(ctx, 1, 1, "CHR_NOBODY", MASTER, Json::object()); }),
              "没有找到可捏脸的人物母版档案。");
    EXPECT_EQ(error_of([&] {
                  engine().apply_face_sculpt(ctx, 1, 1, "CHR_LINWAN", "基础状态", Json{{"face_shape", 0}});
              }),
              "没有找到需要捏脸的人物母版。");
    EXPECT_EQ(production_version(), version);

    // Read before the sculpt, which rewrites this record. The expected prompt is built from the
    // old facts plus the sliders, as the edit itself has to do.
    const Json descriptor = workspace()["visual_world_dossier"]["characters"][0];
    // Only two sliders are given, as positions in lists of choices. Position 0 of face_shape comes
    // out as “圆润脸” below, while for the skin it is enough that the tone differs from the one
    // before.
    const Json sliders = {{"face_shape", 0}, {"skin", 4}};
    const std::string library_before = library_entry("CHR_LINWAN", MASTER)["image_prompt"];
    const Json result = engine().apply_face_sculpt(ctx, 1, 1, "CHR_LINWAN", MASTER, sliders);
    const std::string prompt = FaceSculptService::build_master_prompt(descriptor, sliders);
    EXPECT_EQ(result["image_prompt"], prompt);
    EXPECT_EQ(result["face_sculpt"], sliders);
    const std::vector<Json> masters = bindings_of("CHR_LINWAN", MASTER);
    EXPECT_EQ(all(masters, "image_prompt"), std::vector<std::string>(masters.size(), prompt));
    // Sculpting changes the prompt but keeps the bound picture, in the bindings as well as in the
    // library entry.
    EXPECT_EQ(all(masters, "reference_image_path"), std::vector<std::string>(masters.size(), bound));
    const Json sculpted = workspace()["visual_world_dossier"]["characters"][0];
    EXPECT_EQ(sculpted["face_shape"], "圆润脸");
    EXPECT_NE(sculpted["skin_tone"], descriptor.value("skin_tone", ""));
    // Both texts are derived from the other facts of the character, so they must be composed again
    // after the sliders are applied. Left as they were, they would describe the old face.
    EXPECT_EQ(sculpted["master_prompt"], S::_character_master_appearance_facts(sculpted));
    EXPECT_EQ(sculpted["permanent_features"], S::_compose_character_face_facts(sculpted));
    const Json entry = library_entry("CHR_LINWAN", MASTER);
    EXPECT_NE(entry["image_prompt"], library_before);
    EXPECT_EQ(entry["reference_image_path"], bound);
    EXPECT_EQ(entry["preparation_status"], "BOUND");
    EXPECT_EQ(production_revisions().back().change_summary, "捏脸更新第1集人物母版");
}

TEST_F(WorkspaceEdits, RegeneratingABoundMasterClearsItEverywhere) {
    EXPECT_EQ(error_of([&] { engine().regenerate_asset_prompt(ctx, 1, 1, "CHR_LINWAN", MASTER); }),
              "当前还没有可重新生成的分镜资产。");
    two_episodes();
    EXPECT_EQ(error_of([&] { engine().regenerate_asset_prompt(ctx, 1, 1, "PROP_LETTER", "基础母版"); }),
              "没有找到需要重新生成的当前资产。");
    // The asset exists, but unit 99 does not. Unlike a bind, which can hit copies elsewhere, a
    // regeneration needs the named unit to hold the binding.
    EXPECT_EQ(error_of([&] { engine().regenerate_asset_prompt(ctx, 1, 99, "CHR_LINWAN", MASTER); }),
              "没有找到需要重新生成的当前资产。");
    engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, picture("lin.png"));
    // The bound master is left alone by this and everything else open is skipped, so the episode
    // can be approved with one real picture in it.
    skip_everything();
    engine().approve_episode(ctx, 1);
    const Json approved = saved_episode(1);
    ASSERT_EQ(approved["asset_progress"]["bound"], approved["asset_progress"]["required"]);

    // A provider, a model and a key are passed, yet the request count must not move: the new
    // prompt of a master is made without asking the model.
    const std::size_t requests = model->requests().size();
    const Json binding =
        engine().regenerate_asset_prompt(ctx, 1, 1, "CHR_LINWAN", MASTER, "bailian", "qwen-plus", "sk-test",
                                         nullptr, [](const std::string&) {});
    EXPECT_EQ(model->requests().size(), requests);
    EXPECT_EQ(binding["reference_image_path"], "");
    EXPECT_EQ(binding["preparation_status"], "PENDING_IMAGE");
    const std::vector<Json> masters = bindings_of("CHR_LINWAN", MASTER);
    EXPECT_EQ(all(masters, "reference_image_path"), std::vector<std::string>(masters.size(), ""));
    EXPECT_EQ(all(masters, "image_prompt"),
              std::vector<std::string>(masters.size(), binding["image_prompt"].get<std::string>()));
    EXPECT_EQ(library_entry("CHR_LINWAN", MASTER)["preparation_status"], "PENDING_IMAGE");
    // The skipped state sheets count as done; a state sheet without its own image waits for its master.
    const Json after = saved_episode(1);
    EXPECT_EQ(after["status"], "APPROVED");
    // Only the master falls out of the count. The approval itself stays, so an approved episode
    // may have assets_bound false after a regeneration.
    EXPECT_EQ(after["asset_progress"]["bound"].get<int>(),
              approved["asset_progress"]["bound"].get<int>() - 1);
    EXPECT_EQ(after["checks"]["assets_bound"], false);
    EXPECT_EQ(production_revisions().back().change_summary, "重新生成第1集第1镜单项资产提示词");
}

TEST_F(WorkspaceEdits, AStateSheetWithoutImageWaitsForARegeneratedMaster) {
    two_episodes();
    engine().bind_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER, picture("lin.png"));
    // An ASSERT, because without this starting point the statuses after the regeneration would
    // prove nothing.
    for (const auto& status : state_statuses("CHR_LINWAN")) {
        ASSERT_NE(status, "WAITING_MASTER");
    }
    engine().regenerate_asset_prompt(ctx, 1, 1, "CHR_LINWAN", MASTER);
    for (const auto& status : state_statuses("CHR_LINWAN")) {
        // Here the state sheets were not skipped, so they go back to waiting once the master's
        // picture is cleared.
        EXPECT_EQ(status, "WAITING_MASTER");
    }
}

// The document each edit stored when it rebuilt every episode: what the edit marks, marked in every
// binding (and library entry) that `selects` accepts, then every episode rebuilt.
Json full_refresh_edit(Json workspace, const std::function<bool(const Json&)>& selects,
                       const std::function<void(Json&)>& mark, bool library = true) {
    // Works on its own copy of the workspace, so the caller can keep the document from before the
    // edit.
    for (auto& episode : workspace["episodes"]) {
        for (auto& unit : episode["units"]) {
            for (auto& binding : unit["asset_bindings"]) {
                if (selects(binding)) {
                    mark(binding);
                }
            }
        }
    }
    // The face sculpt turns this off, because it builds the library anew from the dossier instead
    // of marking entries.
    if (library) {
        for (auto& entry : workspace["asset_library"]) {
            if (selects(entry)) {
                mark(entry);
            }
        }
    }
    // Runs after all marks are set: the status of a state sheet depends on its master, which may
    // be bound in another unit.
    S::_refresh_workspace_episodes(workspace);
    return workspace;
}

// Compares by the service's own key and not by the raw fields, so a record whose state is written
// differently but means the same is selected too. The strings are captured by value, since the
// function outlives this call.
std::function<bool(const Json&)> key_is(const std::string& asset_id, const std::string& state) {
    return [=](const Json& record) { return S::_asset_state_key(record) == std::make_pair(asset_id, state); };
}

// Edits rebuild only the episodes they change; every stored document equals the one the rebuild of all
// episodes gave, starting from freshly generated episodes (which no edit has rebuilt yet), written the
// same (member order and number forms count), and every whole-document reader gives it. A rebind (a
// bound image replaced by another) changes the bindings and the library entry only.
TEST_F(WorkspaceEdits, EditsStoreTheDocumentsOfTheFullRebuild) {
    publish({test::engine_script(60), test::engine_script(20, 2), test::engine_script(40, 3)});
    store_workspace(dossier_workspace());
    for (int episode = 1; episode <= 3; ++episode) {
        ASSERT_EQ(run_episode(options(), episode), "");
    }
    // A prop of episode 3 only: its first prop that needs a picture gets an id of its own there.
    Json current = workspace();
    // The next steps make an asset that occurs in one episode only. Without it, each edit below
    // would touch several episodes, and the case in which the others stay as they are would go
    // untested.
    Json& third = current["episodes"][2];
    std::string prop;
    std::string prop_state;
    int prop_unit = 0;
    for (const auto& unit : third["units"]) {
        for (const auto& binding : unit["asset_bindings"]) {
            if (prop.empty() && binding["asset_type"] == "PROP" && S::_asset_requires_reference(binding)) {
                prop = binding["asset_id"];
                prop_state = S::_asset_state_key(binding).second;
                prop_unit = unit["unit_index"];
            }
        }
    }
    ASSERT_FALSE(prop.empty());
    const std::string own = prop + "_THIRD";
    // Replaces the id under every “asset_id” key at any depth, and leaves texts that happen to
    // contain it alone. A std::function is used because a lambda cannot call itself by name.
    std::function<void(Json&)> rename = [&](Json& value) {
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.key() == "asset_id" && *it == prop) {
                    *it = own;
                } else {
                    rename(*it);
                }
            }
        } else if (value.is_array()) {
            for (auto& item : value) {
                rename(item);
            }
        }
    };
    rename(third["units"]);
    // The ids have changed, so what the episode derives from its bindings is worked out again
    // before the workspace is stored.
    S::_refresh_episode(third);
    store_workspace(current);

    // Checks one stored edit through each way of reading it: the active content, the revision's
    // text, the recorded digest and the engine's current document. All four must agree with the
    // expected document.
    auto expect_same = [&](const Json& expected, const char* edit) {
        const Json stored = workspace();
        EXPECT_TRUE(json_text::dumps(stored) == json_text::dumps(expected))
            << edit << ": " << Json::diff(expected, stored).dump().substr(0, 3000);
        const auto active = production();
        ASSERT_TRUE(active);
        EXPECT_TRUE(StoryDossierService().get_revision_text(ctx, active->revision_id) ==
                    json_text::dumps(expected))
            << edit;
        // The digest of an edit's revision is written just after its commit.
        StoryDossierService().settle_pending_digests(ctx);
        EXPECT_EQ(db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
            return db::get_by_id<db::StoryDossierRevision>(c, active->revision_id)->content_hash;
        }),
                  dossier::content_digest(expected))
            << edit;
        EXPECT_TRUE(engine().get_current(ctx) == expected) << edit;
    };
    const auto linwan = key_is("CHR_LINWAN", MASTER);

    const auto skipped = [](Json& record) {
        record["preparation_status"] = "SKIPPED";
        record["skip_reason"] = "用户选择跳过本次上传";
    };
    // Each step takes its own copy just before the edit, so an expected document contains one
    // change and a failure points at one edit.
    Json before = workspace();
    engine().skip_asset_reference(ctx, 3, prop_unit, own, prop_state);
    expect_same(full_refresh_edit(before, key_is(own, prop_state), skipped), "skip of an episode's own prop");

    before = workspace();
    // The file name has random-looking digits, so the expected document takes the path from the
    // result of the bind.
    const std::string path = engine().bind_asset_reference(ctx, 2, 1, "CHR_LINWAN", MASTER,
                                                           picture("lin.png"))["reference_image_path"];
    expect_same(full_refresh_edit(before, linwan,
                                  [&](Json& record) {
                                      record["reference_image_path"] = path;
                                      record["preparation_status"] = "BOUND";
                                  }),
                "bind of the heroine");

    // Bound again: only her bindings and her library entry are new parts; the units' other parts, the
    // episodes' plans and the dossier are the ones read before.
    before = workspace();
    // Holding this tree keeps its nodes alive, so an address in it cannot be reused by a new node
    // and pass for the same part.
    const auto tree_before = StoryDossierService().get_active_tree(ctx, dossier::PRODUCTION);
    const std::string again = engine().bind_asset_reference(ctx, 3, 1, "CHR_LINWAN", MASTER,
                                                            picture("lin2.png"))["reference_image_path"];
    ASSERT_NE(again, path);
    expect_same(full_refresh_edit(before, linwan,
                                  [&](Json& record) {
                                      record["reference_image_path"] = again;
                                      record["preparation_status"] = "BOUND";
                                  }),
                "rebind of the heroine");
    const auto tree_after = StoryDossierService().get_active_tree(ctx, dossier::PRODUCTION);
    // Walks down the tree along a path in which a text names a member and a number picks a list
    // item, for example episodes, 0, units, 0, segments. It returns the node, so comparing two
    // results compares identity and not content.
    auto part = [](const std::shared_ptr<const DossierTree>& tree, const Json& path) {
        dossier_pieces::NodePtr node = tree->root;
        for (const Json& step : path) {
            node = step.is_string() ? node->member(step.get<std::string>())
                                    : node->items()[step.get<std::size_t>()];
        }
        return node;
    };
    // An equal address before and after means that the part was taken over without being read or
    // written again. The first unit of each episode stands for the others.
    for (std::size_t e = 0; e < 3; ++e) {
        EXPECT_EQ(part(tree_before, {"episodes", e, "coverage_plan"}),
                  part(tree_after, {"episodes", e, "coverage_plan"}));
        EXPECT_EQ(part(tree_before, {"episodes", e, "units", 0, "segments"}),
                  part(tree_after, {"episodes", e, "units", 0, "segments"}));
        EXPECT_EQ(part(tree_before, {"episodes", e, "units", 0, "copy_prompt"}),
                  part(tree_after, {"episodes", e, "units", 0, "copy_prompt"}));
    }
    EXPECT_EQ(part(tree_before, {"visual_world_dossier"}), part(tree_after, {"visual_world_dossier"}));
    // Her bindings that read the same before are one new record, made once for every unit of every episode.
    std::map<std::string, std::set<const dossier_pieces::Node*>> records;
    for (std::size_t e = 0; e < 3; ++e) {
        const Json& units = before["episodes"][e]["units"];
        for (std::size_t u = 0; u < units.size(); ++u) {
            const Json& bindings = units[u]["asset_bindings"];
            for (std::size_t b = 0; b < bindings.size(); ++b) {
                if (linwan(bindings[b])) {
                    records[json_text::dumps(bindings[b])].insert(
                        part(tree_after, {"episodes", e, "units", u, "asset_bindings", b}).get());
                }
            }
        }
    }
    ASSERT_FALSE(records.empty());
    for (const auto& [text, nodes] : records) {
        // One node for each old text, even across episodes. Two nodes would mean that the same new
        // record was made twice.
        EXPECT_EQ(nodes.size(), 1u) << text;
    }

    // A unit's pictures still waiting skipped one by one: the last one completes its picture checks.
    const Json waiting_unit = workspace()["episodes"][0]["units"][0];
    // Holds each key once, because skipping it marks all its copies. A second skip of the same key
    // would change nothing and would not be a case of its own.
    std::vector<std::pair<std::string, std::string>> unit_waits;
    for (const Json& binding : waiting_unit["asset_bindings"]) {
        const std::string status = binding.value("preparation_status", "");
        const auto key = S::_asset_state_key(binding);
        if (S::_asset_requires_reference(binding) && status != "BOUND" && status != "SKIPPED" &&
            std::find(unit_waits.begin(), unit_waits.end(), key) == unit_waits.end()) {
            unit_waits.push_back(key);
        }
    }
    ASSERT_FALSE(unit_waits.empty());
    EXPECT_EQ(waiting_unit["checks"]["assets_bound"], false);
    for (const auto& [asset, state] : unit_waits) {
        before = workspace();
        engine().skip_asset_reference(ctx, 1, waiting_unit["unit_index"].get<int>(), asset, state);
        expect_same(full_refresh_edit(before, key_is(asset, state), skipped), "skip of a waiting picture");
    }
    // The unit's own check turns true once its last open picture is skipped. Before the loop it
    // was false.
    EXPECT_EQ(workspace()["episodes"][0]["units"][0]["checks"]["assets_bound"], true);

    before = workspace();
    const Json unit = engine().save_unit_prompt_override(ctx, 2, 1, "近景，林晚握紧旧钥匙。");
    // An override changes this one unit and nothing derived from it in the episode, so the
    // returned unit put in its old place gives the whole expected document.
    Json expected = before;
    expected["episodes"][1]["units"][0] = unit;
    expect_same(expected, "prompt override");

    before = workspace();
    const Json replacement = engine().regenerate_asset_prompt(ctx, 1, 1, "CHR_LINWAN", MASTER);
    expect_same(full_refresh_edit(
                    before, linwan,
                    [&](Json& record) {
                        // Only these three fields come from the new prompt, each passed through
                        // the service's text clean-up as the edit does. The picture is cleared in
                        // the same step, since it was made for the old prompt.
                        for (const char* field : {"image_prompt", "consistency_anchor", "negative_prompt"}) {
                            record[field] = S::_description_text(replacement[field]);
                        }
                        record["reference_image_path"] = "";
                        record["preparation_status"] = "PENDING_IMAGE";
                    }),
                "asset prompt regeneration");

    before = workspace();
    const Json sliders = {{"face_shape", 0}, {"skin", 4}};
    const Json master = engine().apply_face_sculpt(ctx, 1, 1, "CHR_LINWAN", MASTER, sliders);
    expected = before;
    // The sculpted dossier is taken from the stored result. What this step compares is everything
    // that follows from it: the master's bindings, the episodes, the library and the catalog.
    expected["visual_world_dossier"] = workspace()["visual_world_dossier"];
    expected = full_refresh_edit(
        expected,
        [](const Json& binding) {
            // Selects by role and not by state, so the character's state sheets keep their own
            // prompts.
            return binding.value("asset_id", "") == "CHR_LINWAN" &&
                   binding.value("asset_role", "") == "CHARACTER_MASTER";
        },
        [&](Json& binding) {
            binding["image_prompt"] = master["image_prompt"];
            binding["face_sculpt"] = sliders;
        },
        false);
    // The order counts: the library is built from the rebuilt episodes and the new dossier, and
    // the catalog after it from the workspace that already holds the new library.
    expected["asset_library"] =
        S::_rebuild_master_asset_library(expected, expected["visual_world_dossier"], true);
    expected["asset_catalog"] = S::_organize_asset_catalog(expected);
    expect_same(expected, "face sculpt");

    before = workspace();
    engine().skip_asset_reference(ctx, 1, 1, "CHR_LINWAN", MASTER);
    expect_same(full_refresh_edit(before, linwan,
                                  [](Json& record) {
                                      record["preparation_status"] = "SKIPPED";
                                      record["skip_reason"] = "用户选择跳过本次上传";
                                  }),
                "skip of the heroine");

    // Every state of episode 3 skipped but the last: skipping that one readies the episode for review.
    auto skip = [](Json& record) {
        record["preparation_status"] = "SKIPPED";
        record["skip_reason"] = "用户选择跳过本次上传";
    };
    std::vector<std::pair<std::string, std::string>> waiting;
    // Set together with each new key, so after the loop it names the unit in which the last
    // waiting key first occurs.
    int last_unit = 0;
    const Json generated = workspace();
    for (const auto& unit : generated["episodes"][2]["units"]) {
        for (const auto& binding : unit["asset_bindings"]) {
            const auto key = S::_asset_state_key(binding);
            if (S::_asset_requires_reference(binding) && binding["preparation_status"] != "BOUND" &&
                binding["preparation_status"] != "SKIPPED" &&
                std::find(waiting.begin(), waiting.end(), key) == waiting.end()) {
                waiting.push_back(key);
                last_unit = unit["unit_index"];
            }
        }
    }
    // At least two, so that one can be left for the engine while another was skipped in advance.
    ASSERT_GE(waiting.size(), 2u);
    const auto last = waiting.back();
    waiting.pop_back();
    // All waiting keys but one are skipped in the document itself and stored whole; the
    // preparation below then readies that workspace for an engine edit.
    store_workspace(full_refresh_edit(
        generated,
        [&](const Json& record) {
            return std::find(waiting.begin(), waiting.end(), S::_asset_state_key(record)) != waiting.end();
        },
        skip));
    engine().prepare_workspace_edits(ctx);
    before = workspace();
    // One missing picture must still hold the episode back, otherwise the status after the last
    // skip would show nothing.
    ASSERT_EQ(before["episodes"][2]["status"], "AWAITING_ASSETS");
    engine().skip_asset_reference(ctx, 3, last_unit, last.first, last.second);
    expect_same(full_refresh_edit(before, key_is(last.first, last.second), skip),
                "the last skip of episode 3");
    EXPECT_EQ(workspace()["episodes"][2]["status"], "READY_FOR_REVIEW");
}

} // namespace
} // namespace workspace_edits_test
} // namespace zorvan

namespace zorvan::workspace_edits_test {
namespace {

// The same project under another spelling of its database path: the process's caches, keyed by the path,
// know nothing of it, as in a process that opens the project for the first time.
ProjectContext cold(const ProjectContext& ctx, int times) {
    ProjectContext other = ctx;
    fs::path alias = ctx.db_path.parent_path();
    // Each step adds one more “.” to the path, which names the same folder. Different counts give
    // different spellings, so a test can have a second cold view besides one it has already
    // warmed.
    for (int i = 0; i < times; ++i) {
        alias /= ".";
    }
    other.db_path = alias / ctx.db_path.filename();
    return other;
}

// A project whose workspace was written as it was before: cut into pieces, then a chain of changes (each
// episode run stores its changes from the revision before). Opened cold, it lists and shows its
// episodes, and an edit stores the document of the full rebuild.
TEST_F(WorkspaceEdits, AProjectWrittenBeforeOpensAndEdits) {
    publish({test::engine_script(60), test::engine_script(20, 2), test::engine_script(40, 3)});
    store_workspace(dossier_workspace());
    for (int episode = 1; episode <= 3; ++episode) {
        ASSERT_EQ(run_episode(options(), episode), "");
    }
    // Read through the usual context, while the calls below go through the cold one, so the two
    // ways of reading are compared with each other.
    const Json before = workspace();
    const ProjectContext opened = cold(ctx, 1);
    const Json listed = engine().list_episodes(opened);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2]["unit_count"], before["episodes"][2]["units"].size());
    EXPECT_EQ(engine().get_episode(opened, 2), engine().get_episode(ctx, 2));

    engine().skip_asset_reference(opened, 1, 1, "CHR_LINWAN", MASTER);
    const Json expected = full_refresh_edit(before, key_is("CHR_LINWAN", MASTER), [](Json& record) {
        record["preparation_status"] = "SKIPPED";
        record["skip_reason"] = "用户选择跳过本次上传";
    });
    const auto active = production();
    ASSERT_TRUE(active);
    // A third spelling, because the edit went through the first cold one and may have left the new
    // revision in the caches under that path.
    EXPECT_TRUE(StoryDossierService().get_revision_text(cold(ctx, 2), active->revision_id) ==
                json_text::dumps(expected));
    // Version numbers run without a gap: the newest one equals the number of revisions stored.
    EXPECT_EQ(active->version_no, static_cast<int>(production_revisions().size()));
}

// Listing the episodes and showing one read that episode's pieces and the list's own: with the units of
// the other episodes gone from the store, both still work, while the whole document cannot be read.
TEST_F(WorkspaceEdits, OpeningReadsTheListAndTheShownEpisodeOnly) {
    publish({test::engine_script(60), test::engine_script(60, 2), test::engine_script(60, 3)});
    store_workspace(dossier_workspace());
    for (int episode = 1; episode <= 3; ++episode) {
        ASSERT_EQ(run_episode(options(), episode), "");
    }
    // Stored again in pieces, as after a chain of changes is cut.
    const ProjectContext writer = cold(ctx, 1);
    StoryDossierService().create_revision(writer, dossier::PRODUCTION, workspace(), "重新存储", {}, true);
    // Both results are kept before anything is deleted; afterwards the reader must give the same
    // from what is left.
    const Json shown = *engine().get_episode(ctx, 2);
    const Json listed = engine().list_episodes(ctx);

    // A spelling of its own, not used by the writer, so no unit that was cached during the store
    // can stand in for a deleted one.
    const ProjectContext reader = cold(ctx, 2);
    std::vector<std::string> removed;
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        const auto active = production();
        const std::string root =
            *db::get_by_id<db::StoryDossierRevision>(c, active->revision_id)->content_chunk_id;
        auto source =
            std::make_shared<const dossier_pieces::PieceSource>(dossier_pieces::PieceSource{ctx.db_path});
        const dossier_pieces::NodePtr tree = dossier_pieces::read_tree(c, source, root);
        const dossier_pieces::ReadScope scope(c, ctx.db_path);
        // Collects the ids under which the units of one episode are stored. A unit without an id
        // is not a piece of its own and is left out.
        auto unit_ids = [&](std::size_t e) {
            std::set<std::string> ids;
            for (const auto& unit : tree->member("episodes")->items()[e]->member("units")->items()) {
                if (auto id = unit->stored_id()) {
                    ids.insert(*id);
                }
            }
            return ids;
        };
        // Pieces are stored once by their text: a unit written alike in the shown episode stays.
        const std::set<std::string> kept = unit_ids(1);
        for (std::size_t e : {0u, 2u}) {
            for (const std::string& id : unit_ids(e)) {
                if (!kept.count(id)) {
                    removed.push_back(id);
                }
            }
        }
        // An id can be listed twice if episodes 1 and 3 share a unit; the second delete then
        // matches no row and does no harm.
        for (const std::string& id : removed) {
            db::execute(c, "DELETE FROM story_dossier_chunks WHERE id = ?", id);
        }
    });
    // Makes sure that something really was deleted, since the reads below would succeed with a
    // complete store as well.
    ASSERT_GE(removed.size(), 2u);

    EXPECT_EQ(engine().list_episodes(reader), listed);
    EXPECT_EQ(*engine().get_episode(reader, 2), shown);
    // The counterpart of the two reads above: asking for an episode whose units are gone must give
    // an error and not an episode with holes. The whole document fails in the same way.
    EXPECT_EQ(error_of([&] { engine().get_episode(reader, 1); }), "档案版本内容缺失，无法读取。");
    EXPECT_EQ(error_of([&] { engine().get_current(reader); }), "档案版本内容缺失，无法读取。");
}

} // namespace
} // namespace zorvan::workspace_edits_test
