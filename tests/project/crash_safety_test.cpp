// Projects stay openable when a process dies mid-write: each case kills a forked child at an exact
// point and then works on in the test process.

#include "core/config.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "db/schema.h"
#include "services/project/project_manifest.h"
#include "services/project_opening.h"
#include "services/rules/rule_pack_service.h"
#include "services/source/source_service.h"
#include "store_fixture.h"

#include <csignal>
#include <sys/stat.h>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// A local rule-pack folder with the packs "a", "b" and "p", each at version "1".
RulePackService local_rules(const fs::path& folder) {
    fs::create_directories(folder);
    // All three packs name this one text as their original_path.
    files::write_bytes(folder / "main.md", "规则正文");
    Json packs = Json::array();
    for (const char* id : {"a", "b", "p"}) {
        packs.push_back(Json{{"id", id}, {"name", "规则"}, {"version", "1"}, {"original_path", "main.md"}});
    }
    files::write_bytes(folder / "manifest.json", json_text::dumps(Json{{"packs", packs}}));
    RulePackService::Options o;
    o.root = folder;
    return RulePackService(std::move(o));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets callers compare the result with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// The rule_locks that the project's pin files call for, keys sorted.
std::string mirror_of_pins(const fs::path& root) {
    Json locks = Json::object();
    for (const auto& name : names_in(root / "cache/rule_locks")) {
        if (text::ends_with(name, ".json")) {
            const Json pin = json_text::loads(files::read_bytes(root / "cache/rule_locks" / name));
            // The pack id is the file's stem, so "p.json" becomes the key "p". The other members
            // of a pin are left out of the mirror.
            locks[fs::path(name).stem().string()] =
                Json{{"version", pin["version"]}, {"locked_at", pin["locked_at"]}};
        }
    }
    return json_text::dumps(locks, json_text::Profile::canonical);
}

std::string rule_locks_of(const fs::path& root) {
    // Written with the same profile as mirror_of_pins, so the two strings can be compared whatever
    // order the manifest holds its entries in.
    return json_text::dumps(ProjectManifest::read(root)["rule_locks"], json_text::Profile::canonical);
}

// The manifest without its rule_locks, members in their order.
std::string manifest_beside_rule_locks(const Json& manifest) {
    Json rest = manifest;
    rest.erase("rule_locks");
    return rest.dump();
}

// Names of the atomic writer's temporaries in the folders where the project's own writes go.
std::vector<std::string> temporaries_in(const fs::path& root) {
    std::vector<std::string> out;
    // The empty name stands for the project root itself. All three folders must exist, since
    // iterating over a missing one throws.
    for (const char* folder : {"", "cache", "cache/rule_locks"}) {
        for (const auto& name : names_in(root / folder)) {
            if (text::contains(name, ".tmp-")) {
                out.push_back((fs::path(folder) / name).string());
            }
        }
    }
    return out;
}

ino_t inode_of(const fs::path& file) {
    struct stat st {};
    // A file replaced by renaming a new one over it gets another inode, which shows a rewrite even
    // when the bytes are equal. 0 means that the file could not be examined.
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(CrashSafety, PinKilledAtEachOfItsWritesLeavesTheProjectWholeAndInStep) {
    enum class At { MidWrite, AfterRename };
    struct KillPoint {
        const char* name;
        const char* file; // in the project folder
        At at;
        bool pin_stands; // the killed pin's file is in place
    };
    // The points follow the order of a pin's writes: first the pin file, then the manifest that
    // mirrors it. Hence p.json is missing at the first point alone and in place at the other
    // three.
    const std::vector<KillPoint> points = {
        {"while the pin file is written", "cache/rule_locks/p.json", At::MidWrite, false},
        {"after the pin file's rename", "cache/rule_locks/p.json", At::AfterRename, true},
        {"while the manifest is written", "manifest.json", At::MidWrite, true},
        {"after the manifest's rename", "manifest.json", At::AfterRename, true},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        test::TempDir dir;
        const ProjectContext ctx = ProjectService().create_project(dir.path(), "项目");
        // Made before the child runs, so that the rule folder's own manifest is no write of the pin.
        RulePackService rules = local_rules(dir / "rules");
        rules.ensure_lock(ctx, "a"); // an earlier pin
        const std::string earlier_pin = files::read_bytes(ctx.root / "cache/rule_locks/a.json");
        const Json before = ProjectManifest::read(ctx.root);

        const fs::path target = ctx.root / point.file;
        // The hooks are set inside the forked child, so the parent's copies stay untouched and its
        // later writes run through.
        const int signal = test::run_in_child([&] {
            auto kill_at = [&](At at) {
                return [&, at](const fs::path& written) {
                    // Both hooks see each atomic write, so the path picks the one to die in. With
                    // manifest.json as target, the write of p.json passes both hooks and is
                    // complete before the kill.
                    if (written == target && point.at == at) {
                        test::kill_self();
                    }
                };
            };
            files::mid_write_hook_for_tests() = kill_at(At::MidWrite);
            files::replaced_hook_for_tests() = kill_at(At::AfterRename);
            rules.ensure_lock(ctx, "p");
        });
        // Shows that the kill point was reached; a child that finished its pin would make the
        // checks below prove nothing.
        ASSERT_EQ(signal, SIGKILL);
        EXPECT_EQ(fs::exists(ctx.root / "cache/rule_locks/p.json"), point.pin_stands);

        // The manifest is whole and what was committed before stands.
        Json killed;
        ASSERT_NO_THROW(killed = ProjectManifest::read(ctx.root));
        // The kill may cost the new pin its entry, but not the entry that pack "a" already had.
        EXPECT_EQ(killed["rule_locks"]["a"], before["rule_locks"]["a"]);
        EXPECT_EQ(files::read_bytes(ctx.root / "cache/rule_locks/a.json"), earlier_pin);

        // Pinning again completes what the killed pin left.
        EXPECT_EQ(rules.ensure_lock(ctx, "p")["version"], "1");
        // At the third point p.json stands while the manifest knows nothing of "p". Pinning again
        // must therefore update the manifest even when it finds the pin file already there.
        EXPECT_EQ(rule_locks_of(ctx.root), mirror_of_pins(ctx.root));

        // The project opens, no temporary is left, and the manifest is as before beside its mirror.
        EXPECT_EQ(make_project_service().open_project(ctx.root).project_id, ctx.project_id);
        // A kill in mid-write leaves a temporary beside its target; opening the project is what
        // removes it.
        EXPECT_EQ(temporaries_in(ctx.root), std::vector<std::string>{});
        EXPECT_EQ(rule_locks_of(ctx.root), mirror_of_pins(ctx.root));
        EXPECT_EQ(manifest_beside_rule_locks(ProjectManifest::read(ctx.root)),
                  manifest_beside_rule_locks(before));
    }
}

TEST(CrashSafety, OpenBringsTheManifestsRuleLocksIntoStepWithThePins) {
    test::TempDir dir;
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "项目");
    RulePackService rules = local_rules(dir / "rules");
    rules.ensure_lock(ctx, "a");
    rules.ensure_lock(ctx, "b");
    const fs::path manifest_path = ctx.root / "manifest.json";
    const fs::path pins = ctx.root / "cache/rule_locks";
    const std::string pin_a = files::read_bytes(pins / "a.json");
    const std::string pin_b = files::read_bytes(pins / "b.json");
    const Json a = ProjectManifest::read(ctx.root)["rule_locks"]["a"];
    const Json b = ProjectManifest::read(ctx.root)["rule_locks"]["b"];
    // The packs are at version "1", so an entry with version "0" cannot pass for a current one.
    const Json stale{{"version", "0"}, {"locked_at", "2020-01-01T00:00:00.000000+00:00"}};

    struct Case {
        const char* name;
        std::optional<Json> locks; // nullopt: the manifest has no rule_locks
        Json expected;             // in order
    };
    // The expected order shows how the entries are merged: those with a pin keep their place,
    // those without one go, and missing ones are added at the end. From x, b, a the entry x is
    // dropped and b, a remain; from b alone the result is b, a. With no rule_locks at all the
    // entries come in the order a, b.
    const std::vector<Case> cases = {
        {"a pin the manifest lacks", Json{{"b", b}}, Json{{"b", b}, {"a", a}}},
        {"stale entries and one without a pin", Json{{"x", stale}, {"b", stale}, {"a", a}},
         Json{{"b", b}, {"a", a}}},
        {"no rule_locks at all", std::nullopt, Json{{"a", a}, {"b", b}}},
        {"in step", Json{{"b", b}, {"a", a}}, Json{{"b", b}, {"a", a}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json before = ProjectManifest::update(ctx.root, [&](Json& m) {
            // Erasing first gives each case exactly its own entries in its own order, with nothing
            // left over from the case before.
            m.erase("rule_locks");
            // A member that has nothing to do with the pins; it has to come through the opening
            // unchanged.
            m["studio_note"] = "保留";
            if (c.locks) {
                m["rule_locks"] = *c.locks;
            }
        });
        // Taken after the setup's own write, so that any later difference comes from opening the
        // project.
        const std::string bytes = files::read_bytes(manifest_path);
        const ino_t inode = inode_of(manifest_path);

        make_project_service().open_project(ctx.root);
        const Json after = ProjectManifest::read(ctx.root);
        // Comparing the dumped text checks the order of the entries as well as their values.
        EXPECT_EQ(after["rule_locks"].dump(), c.expected.dump());
        EXPECT_EQ(manifest_beside_rule_locks(after), manifest_beside_rule_locks(before));
        // The pin files are the source and the manifest the copy, so the repair must not touch the
        // pins.
        EXPECT_EQ(files::read_bytes(pins / "a.json"), pin_a);
        EXPECT_EQ(files::read_bytes(pins / "b.json"), pin_b);
        // True for the "in step" case alone. There the opening has nothing to repair and must
        // leave the file as it is.
        if (c.locks && *c.locks == c.expected) {
            EXPECT_EQ(files::read_bytes(manifest_path), bytes);
            EXPECT_EQ(inode_of(manifest_path), inode); // not rewritten
        }
    }
}

TEST(CrashSafety, OpenRebuildsAnEmptyOrCutManifestFromTheDatabase) {
    // An empty file, a file cut off inside a string, and text that is valid JSON but an array
    // instead of an object. The last one parses, so a check for parse errors alone would let it
    // through.
    for (const std::string broken : {"", "{\n  \"project_id\": \"PRJ_", "[]"}) {
        test::TempDir dir;
        ProjectService projects = make_project_service();
        const ProjectContext created = projects.create_project(dir.path(), "项目甲");
        // Pinned before the manifest is overwritten, so the entry for "p" expected below can come
        // only from the pin file.
        local_rules(dir / "rules").ensure_lock(created, "p");
        const Json pin = json_text::loads(files::read_bytes(created.root / "cache/rule_locks/p.json"));
        // Written directly and not through ProjectManifest, since the content is no valid
        // manifest.
        files::write_bytes(created.root / "manifest.json", broken);

        const ProjectContext ctx = projects.open_project(created.root);
        EXPECT_EQ(ctx.project_id, created.project_id) << broken;
        const Json m = ProjectManifest::read(ctx.root);
        EXPECT_EQ(m["project_id"], created.project_id);
        EXPECT_EQ(m["project_name"], "项目甲");
        EXPECT_EQ(m["db_schema_version"], config::DB_SCHEMA_VERSION);
        EXPECT_EQ(m["app_version"], config::APP_VERSION);
        // The lock time must be the one in the pin file; a rebuild that pinned afresh would show a
        // new time.
        EXPECT_EQ(m["rule_locks"], (Json{{"p", {{"version", "1"}, {"locked_at", pin["locked_at"]}}}}));
        // The creation time is checked for its UTC offset only, not against the time the project
        // was made.
        EXPECT_TRUE(text::ends_with(m["created_at"].get<std::string>(), "+00:00"));
    }
}

TEST(CrashSafety, ABrokenManifestBesideAnUnsoundDatabaseIsStillRefused) {
    test::TempDir dir;
    ProjectService projects = make_project_service();
    const ProjectContext ctx = projects.create_project(dir.path(), "项目");
    files::write_bytes(ctx.root / "manifest.json", "{not json");
    // With the database unreadable as well, there is nothing left to rebuild the manifest from.
    files::write_bytes(ctx.root / "project.db", "not a database");
    EXPECT_THROW(projects.open_project(ctx.root), ValueError);
    // The refused opening must leave the broken manifest byte for byte as it was, and not put a
    // new one over it.
    EXPECT_EQ(files::read_bytes(ctx.root / "manifest.json"), "{not json");
}

TEST(CrashSafety, CreationKilledBetweenDatabaseAndManifestLeavesTheNameFree) {
    test::TempDir dir;
    const int signal = test::run_in_child([&] {
        // The hook is called with the name of each step. Dying at "database" leaves a creation
        // that has no manifest yet.
        create_project_step_hook_for_tests() = [](std::string_view step) {
            if (step == "database") {
                test::kill_self();
            }
        };
        ProjectService().create_project(dir.path(), "项目");
    });
    ASSERT_EQ(signal, SIGKILL);
    // The half-built project must not be visible under its final name, or the second creation
    // below would find the name taken.
    EXPECT_FALSE(fs::exists(dir / "项目"));

    // Runs in the test process, where the hook was not set, and so goes through to the end.
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "项目");
    EXPECT_EQ(ctx.root, dir / "项目");
    EXPECT_TRUE(is_project_folder(ctx.root));
    EXPECT_EQ(make_project_service().open_project(ctx.root).project_id, ctx.project_id);
    // The dead creation's half-built folder is gone too.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"项目"});
}

TEST(CrashSafety, OpenClearsWhatKilledWritesLeftAndNothingElse) {
    test::TempDir dir;
    ProjectService projects = make_project_service();
    const ProjectContext ctx = projects.create_project(dir.path(), "项目");
    const fs::path cache = ctx.root / "cache";
    const fs::path pins = cache / "rule_locks";
    const fs::path original = ctx.root / "source" / "original";
    // Writes of the manifest, a pin, a preference file and a novel import, each killed midway (the rule
    // folder is made first, so that its own manifest.json is not the write the child dies in).
    RulePackService rules = local_rules(dir / "rules");
    // Runs one write in a child that dies when that write reaches the target, and returns the
    // signal that ended it. Writes to other paths on the way are completed.
    const auto killed_while_writing = [](const fs::path& target, const std::function<void()>& write) {
        return test::run_in_child([&] {
            files::mid_write_hook_for_tests() = [&](const fs::path& written) {
                if (written == target) {
                    test::kill_self();
                }
            };
            write();
        });
    };
    // Pack "a" dies in the manifest, after its own pin file, while pack "p" below dies in the pin
    // file itself. This gives one leftover in the project root and one in the folder of the pins.
    ASSERT_EQ(killed_while_writing(ctx.root / "manifest.json", [&] { rules.ensure_lock(ctx, "a"); }),
              SIGKILL);
    ASSERT_EQ(killed_while_writing(pins / "p.json", [&] { rules.ensure_lock(ctx, "p"); }), SIGKILL);
    ASSERT_EQ(
        killed_while_writing(
            cache / "visual_style_preference.json",
            [&] {
                files::atomic_write_json(cache / "visual_style_preference.json", Json{{"style", "水墨"}});
            }),
        SIGKILL);
    files::write_bytes(dir / "n.txt", "第一章\n正文。");
    // The import is killed from its progress callback, at the report of SAVING_CHAPTERS. By then
    // its copy lies in the folder of originals under an ".importing-" name.
    ASSERT_EQ(test::run_in_child([&] {
                  SourceService().import_document(ctx, dir / "n.txt", "NOVEL",
                                                  [](int, const std::string& code, const std::string&) {
                                                      if (code == "SAVING_CHAPTERS") {
                                                          test::kill_self();
                                                      }
                                                  });
              }),
              SIGKILL);
    std::vector<fs::path> leftovers;
    // names_in does not descend into subfolders, so each folder that may hold a leftover is listed
    // by itself.
    for (const fs::path& folder : {ctx.root, cache, pins, original}) {
        for (const auto& name : names_in(folder)) {
            if (text::contains(name, ".tmp-") || text::starts_with(name, ".importing-")) {
                leftovers.push_back(folder / name);
            }
        }
    }
    // One for each of the four killed writes. Without this count the test could pass with nothing
    // there to clear.
    ASSERT_EQ(leftovers.size(), 4u);

    // Look-alikes of a user's own, files that a row or the manifest names, and links to a file outside:
    // all stay.
    const std::vector<fs::path> kept = {
        ctx.root / "manifest.json.tmp-0123456789AB",
        ctx.root / "manifest.json.tmp-0123456789ab.bak",
        ctx.root / "manifest.json.tmp-0123456789a",
        cache / ".tmp-0123456789ab",
        original / ".importing-DOC_0123456789ab",
        original / ".importing-DOC_0123456789AB.txt",
        original / ".importing-说明",
        ctx.root / "manifest.json.tmp-aaaaaaaaaaaa",
        original / ".importing-DOC_AAAAAAAAAAAA",
        cache / "notes.json.tmp-eeeeeeeeeeee",
    };
    // The near misses differ from a real leftover in one point each: capital hex digits, a further
    // suffix, 11 digits instead of 12, no file name before ".tmp-", lower-case digits in a
    // document id, an extension, or no id at all. The last three have the full form of a leftover
    // and stay only because the rows and the manifest entry written below name them.
    for (const auto& path : kept) {
        files::write_bytes(path, "用户文件");
    }
    // The rows give the paths relative to the project folder and with forward slashes, so clearing
    // has to compare them in that form.
    db::make_session_factory(ctx.db_path).write([&](db::Connection& c) {
        for (const std::string stored :
             {"manifest.json.tmp-aaaaaaaaaaaa", "source/original/.importing-DOC_AAAAAAAAAAAA"}) {
            db::SourceDocument doc;
            doc.id = new_id("DOC");
            doc.project_id = ctx.project_id;
            doc.file_name = "n.txt";
            doc.stored_path = stored;
            // Each row takes its own id as hash, so the two rows do not share one.
            doc.file_hash = doc.id;
            db::insert(c, doc);
        }
    });
    // The member name is not one the project itself writes here. The entry counts because its
    // value is the path of the file.
    ProjectManifest::update(ctx.root,
                            [](Json& m) { m["studio_files"] = {"cache/notes.json.tmp-eeeeeeeeeeee"}; });
    files::write_bytes(dir / "outside.txt", "外部文件");
    const std::vector<fs::path> links = {ctx.root / "manifest.json.tmp-bbbbbbbbbbbb",
                                         pins / "p.json.tmp-bbbbbbbbbbbb",
                                         original / ".importing-DOC_BBBBBBBBBBBB"};
    // The link names have the full form of a leftover, so being a link is what has to keep them.
    for (const auto& link : links) {
        fs::create_symlink(dir / "outside.txt", link);
    }

    projects.open_project(ctx.root);
    for (const auto& path : leftovers) {
        // symlink_status looks at the entry itself, so even a link whose target is gone would
        // count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    for (const auto& path : kept) {
        EXPECT_EQ(files::read_bytes(path), "用户文件") << path;
    }
    for (const auto& link : links) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
    }
    // The links could survive while their target was emptied or removed, so the outside file is
    // checked too.
    EXPECT_EQ(files::read_bytes(dir / "outside.txt"), "外部文件");

    // A cache folder that is a link to a folder elsewhere is not tidied through the link.
    const ProjectContext linked = projects.create_project(dir.path(), "链接项目");
    fs::create_directories(dir / "elsewhere");
    files::write_bytes(dir / "elsewhere" / "pref.json.tmp-dddddddddddd", "别处的文件");
    // The real cache folder has to go first, because a link cannot be created over an existing
    // folder.
    fs::remove_all(linked.root / "cache");
    fs::create_directory_symlink(dir / "elsewhere", linked.root / "cache");
    projects.open_project(linked.root);
    // In a real cache folder a name of this form would be cleared, so its survival shows that the
    // linked folder was left alone.
    EXPECT_EQ(files::read_bytes(dir / "elsewhere" / "pref.json.tmp-dddddddddddd"), "别处的文件");
}

TEST(CrashSafety, OpenWhileThisProcessWritesAPinLeavesThatWriteAlone) {
    test::TempDir dir;
    const ProjectContext ctx = ProjectService().create_project(dir.path(), "项目");
    RulePackService rules = local_rules(dir / "rules");
    const fs::path pin = ctx.root / "cache/rule_locks/p.json";
    bool opened = false;
    // This hook lives in the test process and refers to local variables of this test. Clearing it
    // on each way out keeps later writes from calling it after those variables are gone.
    struct ResetHook {
        ~ResetHook() { files::mid_write_hook_for_tests() = nullptr; }
    } reset;
    files::mid_write_hook_for_tests() = [&](const fs::path& written) {
        // The project is opened while the pin's temporary exists and p.json is not yet in place.
        // The flag limits this to one opening, should the pin be written again.
        if (written == pin && !opened) {
            opened = true;
            make_project_service().open_project(ctx.root);
        }
    };
    // If the opening took the temporary for a leftover and removed it, the write could no longer
    // move it into place and the pin would fail.
    EXPECT_EQ(rules.ensure_lock(ctx, "p")["version"], "1");
    // Guards against a hook that did not run, which would leave nothing tested.
    EXPECT_TRUE(opened);
    // The opening in the middle saw no pin for "p", yet the finished pin must still end up in the
    // manifest.
    EXPECT_EQ(rule_locks_of(ctx.root), mirror_of_pins(ctx.root));
}

TEST(CrashSafety, OpenPutsACommittedImportCopyInPlace) {
    test::TempDir dir;
    ProjectService projects = make_project_service();
    const ProjectContext ctx = projects.create_project(dir.path(), "项目");
    files::write_bytes(dir / "n.txt", "第一章\n正文。");
    const ImportResult r = SourceService().import_document(ctx, dir / "n.txt");
    const fs::path original = ctx.root / "source" / "original";
    // Killed after the rows were committed, before the copy was moved to its stored name.
    fs::rename(original / (r.document_id + "_n.txt"), original / (".importing-" + r.document_id));
    // The row already names the stored file, while the copy still has its ".importing-" name. Here
    // opening must finish the move, not clear the copy as a leftover, or the document would lose
    // its file.
    projects.open_project(ctx.root);
    // The exact list shows that the copy was moved and that nothing stayed behind under the old
    // name.
    EXPECT_EQ(names_in(original), std::vector<std::string>{r.document_id + "_n.txt"});
    EXPECT_EQ(files::read_bytes(original / (r.document_id + "_n.txt")), "第一章\n正文。");
}
