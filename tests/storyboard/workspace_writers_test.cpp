// Several writers of one workspace: edits of two threads, a save that lands between an edit's read and its
// store, a generation run beside edits, and a process that ends right after an edit.
#include "storyboard/storyboard_engine_fixture.h"

#include "core/background_work.h"
#include "core/system_messages.h"
#include "services/project_opening.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <latch>
#include <set>
#include <thread>

namespace zorvan {
namespace workspace_writers_test {
namespace {

namespace fs = std::filesystem;
using S = StoryboardAssetService;
using test::error_of;

constexpr const char* STALE = "档案已被其他操作更新，本次保存没有写入，请在最新内容上重新操作。";

// The hook of a test, taken away again at its end.
struct SaveHook {
    explicit SaveHook(std::function<void()> hook) { workspace_save_hook_for_tests() = std::move(hook); }
    ~SaveHook() { workspace_save_hook_for_tests() = nullptr; }
};

using Key = std::pair<std::string, std::string>;

class WorkspaceWriters : public test::StoryboardEngineTest {
protected:
    // The fixture's scripts as episodes 1 .. count, the first `generated` of them generated (all by
    // default).
    void episodes(int count, long long seconds = 60, int generated = -1) {
        std::vector<Json> list;
        for (int i = 1; i <= count; ++i) {
            list.push_back(test::engine_script(seconds, i));
        }
        publish(list);
        store_workspace(dossier_workspace());
        for (int i = 1; i <= (generated < 0 ? count : generated); ++i) {
            ASSERT_EQ(run_episode(options(), i), "");
        }
    }
    Json workspace() { return production()->content; }
    Json unit_of(int episode_index, int unit_index) {
        const Json episode = saved_episode(episode_index);
        for (const auto& unit : episode["units"]) {
            if (unit["unit_index"] == unit_index) {
                return unit;
            }
        }
        return Json();
    }
    std::vector<int> unit_indices(int episode_index) {
        std::vector<int> out;
        const Json episode = saved_episode(episode_index);
        for (const auto& unit : episode["units"]) {
            out.push_back(unit["unit_index"].get<int>());
        }
        return out;
    }
    // The keys of the masters that need a picture, in first-seen order, each with an episode and a unit
    // that hold it.
    std::vector<std::pair<Key, std::pair<int, int>>> masters() {
        std::vector<std::pair<Key, std::pair<int, int>>> out;
        std::set<Key> seen;
        const Json current = workspace();
        for (const auto& episode : current["episodes"]) {
            for (const auto& unit : episode["units"]) {
                for (const auto& binding : unit["asset_bindings"]) {
                    const std::string role = binding.value("asset_role", "");
                    const Key key{binding["asset_id"], binding.value("state_name", "")};
                    if (S::_asset_requires_reference(binding) && role.size() > 7 &&
                        role.substr(role.size() - 7) == "_MASTER" && seen.insert(key).second) {
                        out.push_back({key, {episode["episode_index"], unit["unit_index"]}});
                    }
                }
            }
        }
        return out;
    }
    // The preparation status of every binding of the key, and of its library entry when it has one.
    std::set<std::string> statuses_of(const Key& key) {
        std::set<std::string> out;
        const Json current = workspace();
        auto note = [&](const Json& record) {
            if (record["asset_id"] == key.first && record.value("state_name", "") == key.second) {
                out.insert(record["preparation_status"].get<std::string>());
            }
        };
        for (const auto& entry : current["asset_library"]) {
            note(entry);
        }
        for (const auto& episode : current["episodes"]) {
            for (const auto& unit : episode["units"]) {
                for (const auto& binding : unit["asset_bindings"]) {
                    note(binding);
                }
            }
        }
        return out;
    }
    fs::path picture(const std::string& name) {
        return test::write_picture(dir.path() / "pictures" / name);
    }
    std::size_t reference_files() {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(ctx.root / "assets" / "reference", ec);
             !ec && it != fs::directory_iterator(); ++it) {
            ++n;
        }
        return n;
    }
};

// Two threads of one process edit at once, on different and on the same episodes: every edit is stored,
// each as a revision of its own, and the last workspace holds them all.
TEST_F(WorkspaceWriters, TwoWritersLoseNothing) {
    episodes(4);
    const auto keys = masters();
    ASSERT_GE(keys.size(), 4u);
    const std::size_t half = std::min<std::size_t>(keys.size() / 2, 6);
    using Writer = std::function<void(S&)>;
    // Twelve overrides on an episode's units (`every`-th unit from `first`), the last text per unit kept.
    auto overrides = [&](const std::string& who, int episode_index, std::size_t first, std::size_t every) {
        const std::vector<int> all = unit_indices(episode_index);
        std::vector<int> own;
        for (std::size_t i = first; i < all.size(); i += every) {
            own.push_back(all[i]);
        }
        std::map<int, std::string> last;
        for (int n = 0; n < 12; ++n) {
            last[own[n % own.size()]] = fmt::format("{}的第{}次修改", who, n);
        }
        auto write = [=, this](S& engine) {
            for (int n = 0; n < 12; ++n) {
                engine.save_unit_prompt_override(ctx, episode_index, own[n % own.size()],
                                                 fmt::format("{}的第{}次修改", who, n));
            }
        };
        auto check = [=, this] {
            for (const auto& [unit_index, text] : last) {
                EXPECT_EQ(unit_of(episode_index, unit_index)["manual_prompt_override"], text)
                    << who << " " << episode_index << "/" << unit_index;
            }
        };
        return std::make_tuple(Writer(write), std::function<void()>(check), static_cast<int>(12));
    };
    auto binds = [&](std::size_t from, std::size_t to) {
        const fs::path source = picture("master.png");
        auto write = [=, this](S& engine) {
            for (std::size_t i = from; i < to; ++i) {
                const auto& [key, at] = keys[i];
                engine.bind_asset_reference(ctx, at.first, at.second, key.first, key.second, source);
            }
        };
        auto check = [=, this] {
            for (std::size_t i = from; i < to; ++i) {
                EXPECT_EQ(statuses_of(keys[i].first), std::set<std::string>{"BOUND"}) << keys[i].first.first;
            }
        };
        return std::make_tuple(Writer(write), std::function<void()>(check), static_cast<int>(to - from));
    };
    auto skips = [&](std::size_t from, std::size_t to) {
        auto write = [=, this](S& engine) {
            for (std::size_t i = from; i < to; ++i) {
                const auto& [key, at] = keys[i];
                engine.skip_asset_reference(ctx, at.first, at.second, key.first, key.second);
            }
        };
        auto check = [=, this] {
            for (std::size_t i = from; i < to; ++i) {
                EXPECT_EQ(statuses_of(keys[i].first), std::set<std::string>{"SKIPPED"})
                    << keys[i].first.first;
            }
        };
        return std::make_tuple(Writer(write), std::function<void()>(check), static_cast<int>(to - from));
    };

    using Side = std::tuple<Writer, std::function<void()>, int>;
    const std::vector<std::tuple<std::string, std::function<Side()>, std::function<Side()>>> cases = {
        {"overrides on two episodes", [&] { return overrides("甲", 3, 0, 1); },
         [&] { return overrides("乙", 1, 0, 1); }},
        {"overrides on one episode", [&] { return overrides("甲", 2, 0, 2); },
         [&] { return overrides("乙", 2, 1, 2); }},
        {"overrides beside binds of pictures the episode shows", [&] { return overrides("甲", 1, 0, 1); },
         [&] { return binds(0, half); }},
        {"binds beside skips", [&] { return binds(0, half); }, [&] { return skips(half, 2 * half); }},
    };
    for (const auto& [name, first, second] : cases) {
        SCOPED_TRACE(name);
        const auto [write_a, check_a, count_a] = first();
        const auto [write_b, check_b, count_b] = second();
        const std::size_t before = production_revisions().size();
        std::latch start(2);
        std::exception_ptr failed[2];
        auto run = [&](const Writer& write, int i) {
            return std::thread([&, i] {
                S engine = this->engine();
                start.arrive_and_wait();
                try {
                    write(engine);
                } catch (...) {
                    failed[i] = std::current_exception();
                }
            });
        };
        std::thread a = run(write_a, 0);
        std::thread b = run(write_b, 1);
        a.join();
        b.join();
        for (const auto& failure : failed) {
            EXPECT_FALSE(failure) << error_text(failure);
        }
        check_a();
        check_b();
        const auto revisions = production_revisions();
        EXPECT_EQ(revisions.size(), before + count_a + count_b);
        EXPECT_EQ(revisions.back().version_no, static_cast<int>(revisions.size()));
    }
}

// Another save lands between an edit's read of the workspace and its store: the store refuses the
// edit's save, and the edit, applied again to the newest workspace, is stored on top of it. A save that
// lands before every try ends the edit with the store's refusal after a bounded number of tries.
TEST_F(WorkspaceWriters, AStaleSaveIsRefusedAndTheEditLandsOnTheNewest) {
    episodes(2, 20);
    const auto keys = masters();
    ASSERT_GE(keys.size(), 2u);
    const std::vector<std::tuple<std::string, std::function<Json()>, std::function<void()>>> cases = {
        {"保存第1集第2个分镜的手动修改",
         [&] { return engine().save_unit_prompt_override(ctx, 1, 2, "手动分镜词"); },
         [&] { EXPECT_EQ(unit_of(1, 2)["manual_prompt_override"], "手动分镜词"); }},
        {fmt::format("跳过第{}集第{}镜参考图", keys[0].second.first, keys[0].second.second),
         [&] {
             return engine().skip_asset_reference(ctx, keys[0].second.first, keys[0].second.second,
                                                  keys[0].first.first, keys[0].first.second);
         },
         [&] { EXPECT_EQ(statuses_of(keys[0].first), std::set<std::string>{"SKIPPED"}); }},
        {fmt::format("绑定第{}集第{}镜参考图", keys[1].second.first, keys[1].second.second),
         [&] {
             return engine().bind_asset_reference(ctx, keys[1].second.first, keys[1].second.second,
                                                  keys[1].first.first, keys[1].first.second,
                                                  picture("b.png"));
         },
         [&] {
             EXPECT_EQ(statuses_of(keys[1].first), std::set<std::string>{"BOUND"});
             EXPECT_EQ(reference_files(), 1u); // copied once, whatever the tries
         }},
    };
    int n = 0;
    for (const auto& [summary, edit, check] : cases) {
        SCOPED_TRACE(summary);
        const std::string title = fmt::format("别处的修改{}", ++n);
        int calls = 0;
        const SaveHook hook([&] {
            if (calls++ == 0) {
                Json elsewhere = workspace();
                elsewhere["saved_elsewhere"] = title;
                store_workspace(elsewhere);
            }
        });
        const Json result = edit();
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(result.is_object() && !result.empty());
        check();
        EXPECT_EQ(workspace()["saved_elsewhere"], title);
        const auto revisions = production_revisions();
        ASSERT_GE(revisions.size(), 2u);
        EXPECT_EQ(revisions[revisions.size() - 2].change_summary, "测试工作区");
        EXPECT_EQ(revisions.back().change_summary, summary);
    }

    // Refused at every try.
    int calls = 0;
    const SaveHook hook([&] {
        Json elsewhere = workspace();
        elsewhere["saved_elsewhere"] = fmt::format("第{}次别处的修改", ++calls);
        store_workspace(elsewhere);
    });
    EXPECT_EQ(error_of([&] { engine().save_unit_prompt_override(ctx, 2, 1, "不会保存"); }), STALE);
    EXPECT_EQ(calls, 5);
    EXPECT_FALSE(unit_of(2, 1).contains("manual_prompt_override"));
    EXPECT_EQ(production_revisions().back().change_summary, "测试工作区");
    const std::size_t files = reference_files();
    EXPECT_EQ(error_of([&] {
                  engine().bind_asset_reference(ctx, keys[0].second.first, keys[0].second.second,
                                                keys[0].first.first, keys[0].first.second, picture("c.png"));
              }),
              STALE);
    EXPECT_EQ(reference_files(), files); // a failed bind leaves no file behind
}

// A generation run saves its episode into the workspace as it is when it saves: edits that landed while
// it ran stay, whether the run completes or saves the units it finished. Scripts confirmed again
// meanwhile leave the run's result unsaved, with a clear error.
TEST_F(WorkspaceWriters, ARunsSaveBesideEditsKeepsBoth) {
    episodes(4, 60, 2);
    const auto keys = masters();
    ASSERT_FALSE(keys.empty());
    const auto [key, at] = keys.front();

    // Episode 3 fails at unit 3 first and saves the others, then completes.
    const std::vector<std::pair<std::string, bool>> cases = {{"partial", true}, {"completed", false}};
    for (const auto& [name, fail] : cases) {
        SCOPED_TRACE(name);
        const std::string text = "运行期间的修改：" + name;
        std::atomic<bool> edited{false};
        model->respond = [&, fail = fail](const test::ModelRequest& request) -> Json {
            if (request.episode == 3 && !edited.exchange(true)) {
                S engine = this->engine();
                engine.save_unit_prompt_override(ctx, 1, 1, text);
                engine.skip_asset_reference(ctx, at.first, at.second, key.first, key.second);
            }
            Json answer = default_answer(request);
            if (fail && request.kind == "batch") {
                for (auto& unit : answer["units"]) {
                    if (unit["unit_index"] == 3) {
                        unit = "坏";
                    }
                }
            }
            if (fail && request.kind == "unit") {
                throw RuntimeError("第3段线路繁忙");
            }
            return answer;
        };
        const std::string error = run_episode(options(), 3);
        EXPECT_EQ(error.empty(), !fail) << error;
        EXPECT_TRUE(edited);
        EXPECT_EQ(unit_of(1, 1)["manual_prompt_override"], text);
        EXPECT_EQ(statuses_of(key).count("SKIPPED"), 1u);
        EXPECT_EQ(saved_episode(3)["status"] == "PARTIAL", fail);
        EXPECT_EQ(unit_indices(3).size() + (fail ? 1u : 0u), unit_indices(1).size());
        EXPECT_EQ(unit_indices(2).size(), unit_indices(1).size());
        EXPECT_EQ(production_revisions().back().version_no, static_cast<int>(production_revisions().size()));
    }

    // New scripts confirmed during a run: the workspace it read is gone, and its result is not saved.
    std::atomic<bool> confirmed{false};
    model->respond = [&](const test::ModelRequest& request) {
        if (!confirmed.exchange(true)) {
            dossier_service.create_revision(ctx, "ADAPTATION",
                                            {{"record_type", "APPROVED_EPISODE_SCRIPTS"},
                                             {"episodes", Json::array({test::engine_script(30)})}},
                                            "重新确认剧本", {}, true);
        }
        return default_answer(request);
    };
    EXPECT_EQ(run_episode(options(), 4),
              "本集生成期间剧本已重新确认，分镜工作区已随之更换，本次结果没有保存，请重新生成本集。");
    EXPECT_TRUE(confirmed);
    EXPECT_FALSE(production());
    EXPECT_EQ(runs().back().status, "FAILED");
}

// The writers and caches that live for the process are stopped before it ends, whatever was used first:
// a process that opens a project as the program does, edits and ends at once exits cleanly with the
// edit's digest written.
TEST_F(WorkspaceWriters, AProcessThatEndsRightAfterAnEditExitsCleanlyWithItsDigest) {
    // Built in a child, so that this process has used none of the store's writers and caches.
    ASSERT_EQ(test::run_in_child([&] {
                  episodes(1);
                  Json series = workspace();
                  const Json first = series["episodes"][0];
                  series["episodes"] = Json::array();
                  for (int i = 1; i <= 40; ++i) {
                      Json episode = first;
                      episode["episode_index"] = i;
                      series["episodes"].push_back(std::move(episode));
                  }
                  store_workspace(series);
              }),
              0);
    // Ends as main returns: the static destructors and what runs at exit run.
    auto exit_code_of = [](const std::function<void()>& fn) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                fn();
            } catch (...) {
                ::_exit(3);
            }
            std::exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {"as the program ends", true, false},
        {"ending without stopping them", false, false},
        {"the tree cache used first", true, true},
    };
    int n = 0;
    for (const auto& [name, stop, tree_first] : cases) {
        SCOPED_TRACE(name);
        ++n;
        // Three edits at once: the process ends with their digests still being made.
        auto text_of = [n](int unit) { return fmt::format("退出前的第{}次修改，第{}镜", n, unit); };
        EXPECT_EQ(exit_code_of([&, stop = stop, tree_first = tree_first] {
                      if (tree_first) {
                          StoryDossierService().get_active_tree(ctx, dossier::PRODUCTION);
                      }
                      const ProjectContext opened = make_project_service().open_project(ctx.root);
                      for (int unit = 1; unit <= 3; ++unit) {
                          engine().save_unit_prompt_override(opened, 3, unit, text_of(unit));
                      }
                      if (stop) {
                          background_work::stop_all();
                      }
                  }),
                  0);
        // Read past the store's caches, which this process leaves unused: each child makes its own in
        // the order it uses them.
        const auto revisions = production_revisions();
        ASSERT_GE(revisions.size(), 3u);
        for (std::size_t i = revisions.size() - 3; i < revisions.size(); ++i) {
            const db::StoryDossierRevision& saved = revisions[i];
            EXPECT_EQ(saved.change_summary,
                      fmt::format("保存第3集第{}个分镜的手动修改", i + 4 - revisions.size()));
            // Stored in pieces: its digest is written after the commit.
            ASSERT_TRUE(saved.content_chunk_id.has_value());
            const Json content = db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
                return dossier_pieces::read_document(c, *saved.content_chunk_id).content;
            });
            EXPECT_EQ(saved.content_hash, dossier::content_digest(content));
            if (i + 1 == revisions.size()) {
                for (int unit = 1; unit <= 3; ++unit) {
                    EXPECT_EQ(content["episodes"][2]["units"][unit - 1]["manual_prompt_override"],
                              text_of(unit));
                }
            }
        }
    }
}

// A tool (edit_then_return, beside this program) that edits and returns from main while its writers are
// still at work ends clean, with what the edit left them written. Unlike a forked child it starts with
// nothing made, and with OpenSSL not started, as a tool does.
TEST_F(WorkspaceWriters, AToolThatReturnsFromMainRightAfterAnEditEndsCleanWithItsDigest) {
    episodes(1);
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "edit_then_return";
    // Its exit status, or 128 + the signal that ended it.
    auto run_tool = [&](const std::string& how, const std::string& text) {
        std::vector<std::string> words{tool.string(), ctx.project_id, ctx.root.string(), how, text};
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            return -1;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const std::string text = fmt::format("退出前的第{}次修改", run);
        EXPECT_EQ(run_tool(run % 2 ? "prepared" : "at once", text), 0);
        const auto active = production();
        ASSERT_TRUE(active);
        EXPECT_EQ(active->content["episodes"][0]["units"][0]["manual_prompt_override"], text);
        EXPECT_EQ(db::make_session_factory(ctx.db_path).read([&](db::Connection& c) {
            return db::get_by_id<db::StoryDossierRevision>(c, active->revision_id)->content_hash;
        }),
                  dossier::content_digest(active->content));
    }
}

} // namespace
} // namespace workspace_writers_test
} // namespace zorvan
