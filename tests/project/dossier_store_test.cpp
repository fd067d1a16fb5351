// How the dossier keeps large documents: in pieces shared between revisions, read back as stored.
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "services/project/dossier_changes.h"
#include "services/project/dossier_pieces.h"
#include "services/project/story_dossier_service.h"
#include "services/project_opening.h"
#include "store_fixture.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace zorvan;
using test::StoreTest;

namespace {

// Text with what the writer must escape or keep: quotes, back slashes, control characters, non-ASCII.
std::string filler(int seed, std::size_t bytes) {
    std::string out = fmt::format("第{}段\"引号\"\\反斜杠\n换行\t制表\x01控制 ", seed);
    while (out.size() < bytes) {
        out += "雨夜里林晚握着旧钥匙推开祠堂的门。";
    }
    return out;
}

// Shaped like a storyboard workspace: episodes of units of bindings, keys in no sorted order, every
// kind of scalar. Each episode is larger than a cut, the document larger than a whole-stored one.
Json workspace(int episodes, int units = 4, int bindings = 3) {
    Json list = Json::array();
    for (int e = 1; e <= episodes; ++e) {
        Json unit_list = Json::array();
        for (int u = 1; u <= units; ++u) {
            Json binding_list = Json::array();
            for (int b = 1; b <= bindings; ++b) {
                binding_list.push_back(Json{{"name", fmt::format("资产{}", b)},
                                            {"prompt", filler(e * 100 + u * 10 + b, 1500)},
                                            {"preparation_status", "SKIPPED"},
                                            {"weight", 0.1 * b},
                                            {"reference_path", nullptr}});
            }
            unit_list.push_back(Json{{"unit_index", u},
                                     {"video_prompt", filler(u, 2500)},
                                     {"asset_bindings", binding_list},
                                     {"valid", true},
                                     {"big", 18446744073709551615ull},
                                     {"neg", -7},
                                     {"zero", -0.0},
                                     {"empty", Json::object()}});
        }
        list.push_back(Json{{"episode_index", e}, {"status", "DRAFT"}, {"units", unit_list}});
    }
    return Json{{"record_type", "STORYBOARD_ASSET_WORKSPACE"},
                {"adaptation_revision_id", "REV_A"},
                {"episodes", list},
                {"asset_library", Json::array({filler(1, 3000), filler(2, 200)})}};
}

std::string sha_of_sorted(const Json& document) {
    return files::sha256_hex(json_text::dumps(document, json_text::Profile::compact_sorted));
}

} // namespace

class DossierStore : public StoreTest {
protected:
    StoryDossierService svc;

    int64_t chunk_rows() { return count("SELECT COUNT(*) FROM story_dossier_chunks"); }
    std::string chunk_type(const std::string& id) {
        return write([&](db::Connection& c) {
            SQLite::Statement st(c, "SELECT chunk_type FROM story_dossier_chunks WHERE id = ?");
            st.bind(1, id);
            return st.executeStep() ? st.getColumn(0).getString() : std::string();
        });
    }
    // Stores `document` as following `parent` (stored itself when it has no root yet); the new root.
    std::string store_after(dossier_pieces::Parent& parent, const Json& document) {
        return write([&](db::Connection& c) {
            if (parent.root_id.empty()) {
                parent.root_id = *dossier_pieces::store(c, ctx.project_id, *parent.document).root_id;
            }
            return *dossier_pieces::store(c, ctx.project_id, document, &parent).root_id;
        });
    }
    std::string text_of(const std::string& root) {
        return write([&](db::Connection& c) { return dossier_pieces::read_text(c, root); });
    }
    int64_t chunk_bytes() {
        return count("SELECT COALESCE(SUM(length(CAST(body AS BLOB))), 0) FROM story_dossier_chunks");
    }
    // The content_hash the revision's row holds.
    std::string stored_hash(const std::string& id) {
        return write([&](db::Connection& c) {
            return db::query_one<db::StoryDossierRevision>(c, "WHERE id = ?", id)->content_hash;
        });
    }
};

TEST(DossierDigest, StreamedDigestIsTheDigestOfTheCompactSortedText) {
    Json deep = Json::array();
    Json* at = &deep;
    for (int i = 0; i < 100; ++i) {
        at->push_back(Json::object({{"z", 1}, {"a", Json::array()}}));
        at = &(*at)[0]["a"];
    }
    const std::vector<Json> cases = {
        json_text::loads(R"({"b": [true, null, 1.5], "a": "é\n", "c": {"y": 1, "x": 2}})"),
        Json{{"f", Json::array({0.1, -0.0, 1e-05, 1e16, 3.0, -2.5e300})},
             {"i", Json::array({-9223372036854775807LL - 1, 18446744073709551615ull, 0})},
             {"s", "\"\\\x01\x1f\b\f\r\t/é😀"},
             {"中", Json::object()},
             {"A", Json::array()}},
        deep,
        workspace(3),
    };
    for (const auto& document : cases) {
        EXPECT_EQ(dossier::content_digest(document), sha_of_sorted(document))
            << document.dump().substr(0, 80);
    }

    Json too_deep = Json::array();
    at = &too_deep;
    for (std::size_t i = 0; i < json_text::MAX_NESTING; ++i) {
        at->push_back(Json::array());
        at = &(*at)[0];
    }
    EXPECT_THROW(dossier::content_digest(too_deep), ValueError);
}

// Edits of a tree whose parts were measured and split out of whole values: each result has the text and
// the length of the same edit made to the document, and parts split out of a value outlive that value.
TEST(DossierTreeEdits, EditsOfMeasuredAndSplitPartsKeepTheirTextAndLength) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    const Json document = workspace(2, 2, 2);
    struct Case {
        const char* name;
        Json path;
        Json value;
    };
    const std::vector<Case> cases = {
        {"a binding's member", Json::array({"episodes", 1, "units", 0, "asset_bindings", 1, "preparation_status"}),
         "BOUND"},
        {"a whole binding", Json::array({"episodes", 0, "units", 1, "asset_bindings", 0}), Json{{"name", "新"}}},
        {"a long text made short", Json::array({"episodes", 0, "units", 0, "video_prompt"}), "短"},
        {"a member added", Json::array({"episodes", 1, "approved_at"}), "2025-01-02"},
        {"an item added", Json::array({"episodes", 1, "units", 0, "asset_bindings", 2}), Json::array({1, 2})},
        {"a top-level member", Json::array({"adaptation_revision_id"}), "REV_B\\\""},
    };
    for (const Case& c : cases) {
        // The episodes stay whole values, measured, as a read of stored pieces leaves them.
        NodePtr root = Node::object({});
        Node::Members members;
        for (auto it = document.begin(); it != document.end(); ++it) {
            NodePtr part = Node::value(it.value());
            (void)part->text_bytes();
            members.emplace_back(it.key(), it.key() == "episodes" ? part->split() : part);
        }
        root = Node::object(std::move(members));
        for (const NodePtr& episode : root->member("episodes")->items()) {
            (void)episode->text_bytes();
        }
        (void)root->text_bytes();
        NodePtr edited = dossier_pieces::edit_tree(
            root, {TreeEdit{c.path, [value = c.value](const NodePtr&) { return Node::value(value); }}});
        root.reset();
        Json expected = document;
        Json* at = &expected;
        for (std::size_t i = 0; i + 1 < c.path.size(); ++i) {
            at = c.path[i].is_string() ? &(*at)[c.path[i].get<std::string>()] : &(*at)[c.path[i].get<std::size_t>()];
        }
        if (c.path.back().is_string()) {
            (*at)[c.path.back().get<std::string>()] = c.value;
        } else if (c.path.back().get<std::size_t>() == at->size()) {
            at->push_back(c.value);
        } else {
            (*at)[c.path.back().get<std::size_t>()] = c.value;
        }
        const std::string text = json_text::dumps(expected);
        EXPECT_TRUE(json_text::dumps(edited->to_json()) == text) << c.name;
        EXPECT_EQ(edited->text_bytes(), text.size()) << c.name;
        EXPECT_EQ(edited->member("episodes")->text_bytes(), json_text::dumps(expected["episodes"]).size())
            << c.name;
    }
}

// A value is measured as the length of its text: each byte that needs an escape, wherever it stands
// among the bytes measured together, adds its escape's length.
TEST(DossierTreeEdits, AValueIsMeasuredAsTheLengthOfItsText) {
    using dossier_pieces::Node;
    const std::vector<std::string> marks = {"\"",   "\\",   "\n", "\t", "\x01", "\x1f", std::string(1, '\0'),
                                            "\x7f", "\x20", "!",  "é",  "中",   "😀"};
    for (std::size_t length = 0; length <= 19; ++length) {
        for (const std::string& mark : marks) {
            for (std::size_t at = 0; at <= length; ++at) {
                const std::string plain(length, 'a');
                const std::string text = plain.substr(0, at) + mark + plain.substr(at);
                const Json value = {{"k" + mark, text}, {"s", Json::array({text, mark})}};
                EXPECT_EQ(Node::value(value)->text_bytes(), json_text::dumps(value).size())
                    << "length " << length << ", at " << at << ", mark " << Json(mark).dump();
            }
        }
    }
}

// A binding changed the same way in every unit that holds it (one part before, one after) gives the
// changes, and counts the bytes, of the same change made to copies of its own in each unit, whatever
// the limit they are cut at.
TEST(DossierTreeEdits, ChangesOfOnePartInManyPlacesAreThoseOfItsCopies) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    const Json binding = {{"asset_id", "CHR_LINWAN"},
                          {"image_prompt", "长发，白衣"},
                          {"status", "PENDING"},
                          {"depends_on", Json::array({1, 2})}};
    Json bound = binding;
    bound["status"] = "BOUND";
    bound["depends_on"] = Json::array({1});
    bound["path"] = "a.png";
    // units: [{"b": ..., "n": i}], the binding one part (shared) or a copy per unit.
    auto tree = [](const Json& value, int units, bool shared) {
        const NodePtr one = Node::value(value);
        Node::Items items;
        for (int i = 0; i < units; ++i) {
            items.push_back(Node::object({{"b", shared ? one : Node::value(value)}, {"n", Node::value(i)}}));
        }
        return Node::object({{"units", Node::array(std::move(items))}});
    };
    for (const int units : {3, 40}) {
        const NodePtr before_shared = tree(binding, units, true);
        const NodePtr after_shared = tree(bound, units, true);
        const NodePtr before_copies = tree(binding, units, false);
        const NodePtr after_copies = tree(bound, units, false);
        const auto all = dossier_pieces::parts::changes_between(dossier_pieces::Ref(before_copies.get()),
                                                                dossier_pieces::Ref(after_copies.get()),
                                                                std::numeric_limits<std::size_t>::max());
        ASSERT_TRUE(all);
        ASSERT_EQ(all->list.size(), static_cast<std::size_t>(units) * 3);
        for (std::size_t limit = 0; limit <= all->bytes + 1; limit += units == 3 ? 1 : 37) {
            const auto copies = dossier_pieces::parts::changes_between(
                dossier_pieces::Ref(before_copies.get()), dossier_pieces::Ref(after_copies.get()), limit);
            const auto shared = dossier_pieces::parts::changes_between(
                dossier_pieces::Ref(before_shared.get()), dossier_pieces::Ref(after_shared.get()), limit);
            ASSERT_EQ(copies.has_value(), shared.has_value()) << units << " " << limit;
            if (copies) {
                EXPECT_EQ(shared->bytes, copies->bytes) << units << " " << limit;
                EXPECT_EQ(json_text::dumps(shared->list), json_text::dumps(copies->list))
                    << units << " " << limit;
            }
        }
    }
}

// What a reader works out from a part is kept with it: threads asking at once all get the one kept, an
// edit beside the part leaves it there, and another kind asked of the same part is refused.
TEST(DossierTreeEdits, ADerivedValueIsKeptWithItsPartThroughEdits) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    const NodePtr root = Node::value(workspace(2, 2, 2))->split();
    const NodePtr episodes = root->member("episodes")->split();
    const NodePtr edited_root = dossier_pieces::edit_tree(
        Node::object({{"episodes", episodes}}),
        {TreeEdit{Json::array({"episodes", 1}), [](const NodePtr&) { return Node::value(Json("新")); }}});
    const NodePtr& kept = episodes->items()[0];
    std::atomic<int> made{0};
    std::vector<const int*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = &kept->derived<int>([&] { return ++made; }); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const int* value : seen) {
        EXPECT_EQ(value, seen[0]);
    }
    // The edited tree holds the same part, whose value is not made again.
    const NodePtr& same = edited_root->member("episodes")->items()[0];
    ASSERT_EQ(same.get(), kept.get());
    const int made_before = made.load();
    EXPECT_EQ(&same->derived<int>([&] { return ++made; }), seen[0]);
    EXPECT_EQ(made.load(), made_before);
    EXPECT_THROW((void)same->derived<std::string>([] { return std::string("另一种"); }), std::logic_error);
}

// Twenty edits of a workspace, one episode (or a top-level member) at a time, some kept as drafts: every
// revision reads back as the document stored, in stored member order, with the rules' content hash, and
// each edit adds one small piece: its changes from the revision before.
TEST_F(DossierStore, EveryRevisionOfAnEditedWorkspaceReadsBackAsStored) {
    Json current = workspace(12);
    const std::string first_text = json_text::dumps(current);
    ASSERT_GT(first_text.size(), dossier_pieces::WHOLE_BYTES);

    std::vector<std::pair<std::string, Json>> stored;
    stored.emplace_back(svc.create_revision(ctx, dossier::PRODUCTION, current, "基准", {}, true).id, current);
    const int64_t rows_after_first = chunk_rows();
    const int64_t bytes_after_first = chunk_bytes();
    EXPECT_GT(rows_after_first, 12); // cut at least into episodes
    EXPECT_LT(bytes_after_first, static_cast<int64_t>(first_text.size() * 11 / 10));

    for (int edit = 0; edit < 20; ++edit) {
        Json& episode = current["episodes"][static_cast<std::size_t>(edit * 5 % 12)];
        switch (edit % 5) {
        case 0: // a reference bound
            episode["units"][1]["asset_bindings"][0]["reference_path"] = fmt::format("refs/{}.png", edit);
            episode["units"][1]["asset_bindings"][0]["preparation_status"] = "BOUND";
            break;
        case 1: // approved: a member added at the end, status changed
            episode["status"] = "APPROVED";
            episode["approved_at"] = fmt::format("2025-01-{:02d}", edit + 1);
            break;
        case 2: // a unit removed and one added at the front
            episode["units"].erase(episode["units"].begin());
            episode["units"].insert(episode["units"].begin(),
                                    Json{{"unit_index", 0}, {"note", filler(edit, 40)}});
            break;
        case 3: // a long text rewritten
            episode["units"][0]["video_prompt"] = filler(1000 + edit, 2600);
            break;
        default: // a small top-level member
            current["adaptation_revision_id"] = fmt::format("REV_A{}", edit);
            break;
        }
        const int64_t rows_before = chunk_rows();
        const int64_t bytes_before = chunk_bytes();
        const bool activate = edit % 4 != 3;
        auto rev =
            svc.create_revision(ctx, dossier::PRODUCTION, current, fmt::format("编辑{}", edit), {}, activate);
        stored.emplace_back(rev.id, current);
        EXPECT_EQ(rev.content_hash, dossier::content_digest(current));
        EXPECT_EQ(rev.content_hash, sha_of_sorted(current));
        EXPECT_TRUE(rev.content_json.empty());
        ASSERT_TRUE(rev.content_chunk_id.has_value());
        // Stored as its changes from the active revision, whose document the cache holds.
        EXPECT_EQ(chunk_type(*rev.content_chunk_id), "DIFF") << "edit " << edit;
        EXPECT_LE(chunk_rows() - rows_before, 8) << "edit " << edit;
        EXPECT_LT(chunk_bytes() - bytes_before, static_cast<int64_t>(first_text.size() / 10))
            << "edit " << edit;
    }

    svc.settle_pending_digests(ctx);
    for (const auto& [id, document] : stored) {
        EXPECT_EQ(stored_hash(id),
                  sha_of_sorted(document))
            << id;
        const auto text = svc.get_revision_text(ctx, id);
        ASSERT_TRUE(text) << id;
        EXPECT_TRUE(*text == json_text::dumps(document)) << id; // byte for byte, stored member order
        const auto content = svc.get_revision_content(ctx, id);
        ASSERT_NE(content, nullptr);
        EXPECT_TRUE(json_text::dumps(*content, json_text::Profile::canonical) ==
                    json_text::dumps(document, json_text::Profile::canonical))
            << id;
        EXPECT_TRUE(json_text::dumps(*content) == json_text::dumps(document)) << id;
    }
    // Statuses as ever: earlier active revisions superseded, drafts kept as drafts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions WHERE status = 'ACTIVE'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions WHERE status = 'DRAFT'"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions WHERE status = 'SUPERSEDED'"), 15);
    EXPECT_EQ(json_text::dumps(*svc.get_active_content(ctx, dossier::PRODUCTION)),
              json_text::dumps(stored[19].second));

    // Not a revision of this project, or none at all.
    EXPECT_EQ(svc.get_revision_content(ctx, "REV_NONE"), nullptr);
    EXPECT_FALSE(svc.get_revision_text(ctx, "REV_NONE"));
    ProjectContext other = ctx;
    other.project_id = "PRJ_OTHER";
    EXPECT_EQ(svc.get_revision_content(other, stored[0].first), nullptr);
}

TEST_F(DossierStore, SmallDocumentsStayWholeAndAMissingPieceIsAnError) {
    const Json small = Json{{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", Json::array({1, 2})}};
    auto rev = svc.create_revision(ctx, dossier::ADAPTATION, small, "剧本", {}, true);
    EXPECT_EQ(rev.content_json, json_text::dumps(small));
    EXPECT_FALSE(rev.content_chunk_id);
    EXPECT_EQ(chunk_rows(), 0);

    auto large = svc.create_revision(ctx, dossier::PRODUCTION, workspace(3), "工作区");
    ASSERT_TRUE(large.content_chunk_id);
    write([&](db::Connection& c) {
        db::execute(c, "DELETE FROM story_dossier_chunks WHERE id <> ?", *large.content_chunk_id);
    });
    EXPECT_THROW(svc.get_revision_content(ctx, large.id), RuntimeError);
}

// A project written before pieces existed: revision rows with their whole text, no piece table, no
// piece column. It opens, reads the same, and a new revision goes into pieces beside the old rows.
TEST_F(DossierStore, OldProjectWithWholeRevisionsOpensAndReadsTheSame) {
    const Json old_workspace = workspace(6);
    const Json old_draft = workspace(2);
    const Json old_scripts = Json{{"record_type", "APPROVED_EPISODE_SCRIPTS"}, {"episodes", Json::array()}};
    write([&](db::Connection& c) {
        c.exec("DROP TABLE story_dossier_chunks");
        c.exec("ALTER TABLE story_dossier_revisions DROP COLUMN content_chunk_id");
        SQLite::Statement dossier_row(c, "SELECT id FROM story_dossiers");
        ASSERT_TRUE(dossier_row.executeStep());
        const std::string dossier_id = dossier_row.getColumn(0).getString();
        dossier_row.reset();
        int n = 0;
        for (const auto& [id, layer, status, document] :
             {std::tuple{"REV_OLD_A", "ADAPTATION", "ACTIVE", &old_scripts},
              {"REV_OLD_P1", "PRODUCTION", "DRAFT", &old_draft},
              {"REV_OLD_P2", "PRODUCTION", "ACTIVE", &old_workspace}}) {
            db::execute(c,
                        "INSERT INTO story_dossier_revisions (id, dossier_id, project_id, layer_type, "
                        "version_no, status, content_json, content_hash, source_revision_ids_json, "
                        "change_summary, created_at, activated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]', "
                        "'旧版本', '2025-01-02 03:04:05.000006', NULL)",
                        std::string(id), dossier_id, ctx.project_id, std::string(layer), ++n,
                        std::string(status), json_text::dumps(*document), dossier::content_digest(*document));
        }
        db::execute(c, "UPDATE story_dossiers SET active_adaptation_revision_id = 'REV_OLD_A', "
                       "active_production_revision_id = 'REV_OLD_P2'");
    });

    const ProjectContext opened = make_project_service().open_project(ctx.root);
    EXPECT_EQ(chunk_rows(), 0);
    EXPECT_EQ(*svc.get_revision_text(opened, "REV_OLD_P1"), json_text::dumps(old_draft));
    EXPECT_EQ(*svc.get_revision_text(opened, "REV_OLD_P2"), json_text::dumps(old_workspace));
    EXPECT_EQ(json_text::dumps(*svc.get_active_content(opened, dossier::PRODUCTION)),
              json_text::dumps(old_workspace));
    EXPECT_EQ(json_text::dumps(svc.get_active_snapshot(opened)[dossier::ADAPTATION]->content),
              json_text::dumps(old_scripts));

    Json edited = old_workspace;
    edited["episodes"][0]["status"] = "APPROVED";
    auto rev = svc.create_revision(opened, dossier::PRODUCTION, edited, "确认", {}, true);
    EXPECT_TRUE(rev.content_chunk_id);
    EXPECT_EQ(rev.version_no, 4); // after the highest of the layer
    EXPECT_EQ(*svc.get_revision_text(opened, rev.id), json_text::dumps(edited));
    EXPECT_EQ(*svc.get_revision_text(opened, "REV_OLD_P2"), json_text::dumps(old_workspace));
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions WHERE id = 'REV_OLD_P2' AND status = "
                    "'SUPERSEDED'"),
              1);
}

// A revision that follows the active one is stored as its changes from it. Whatever the edit, the
// document reads back with the text it was stored with: member order, integers and floats, -0.0.
TEST_F(DossierStore, ChangesFromTheRevisionBeforeReadBackAsTheDocumentStored) {
    const Json base = workspace(3);
    using Edit = std::function<void(Json&)>;
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"a scalar replaced", [](Json& d) { d["episodes"][0]["status"] = "APPROVED"; }},
        {"integer to the same float", [](Json& d) { d["episodes"][1]["episode_index"] = 2.0; }},
        {"signed to unsigned, same text", [](Json& d) { d["episodes"][0]["units"][0]["neg"] = -7; }},
        {"zero to minus zero and back", [](Json& d) { d["episodes"][0]["units"][1]["zero"] = 0.0; }},
        {"null to false",
         [](Json& d) { d["episodes"][2]["units"][0]["asset_bindings"][0]["reference_path"] = false; }},
        {"member added at the end", [](Json& d) { d["episodes"][0]["approved_at"] = "2025-01-02"; }},
        {"member removed", [](Json& d) { d["episodes"][0]["units"][0].erase("valid"); }},
        {"members reordered",
         [](Json& d) {
             Json& unit = d["episodes"][1]["units"][2];
             const Json valid = unit["valid"];
             unit.erase("valid");
             unit["valid"] = valid;
         }},
        {"member added in front",
         [](Json& d) {
             Json& binding = d["episodes"][2]["units"][3]["asset_bindings"][2];
             Json front = Json{{"note", "新"}};
             for (auto it = binding.begin(); it != binding.end(); ++it) {
                 front[it.key()] = it.value();
             }
             binding = front;
         }},
        {"list cut and grown",
         [](Json& d) {
             d["episodes"][0]["units"].erase(d["episodes"][0]["units"].begin() + 1,
                                             d["episodes"][0]["units"].end());
             d["episodes"][1]["units"].push_back(Json{{"unit_index", 9}, {"empty", Json::array()}});
         }},
        {"text to an object",
         [](Json& d) {
             d["asset_library"][1] = Json{{"name", "钥匙"}};
         }},
        {"big unsigned to its signed neighbour",
         [](Json& d) { d["episodes"][0]["units"][0]["big"] = std::numeric_limits<int64_t>::max(); }},
    };
    for (const auto& [name, edit] : edits) {
        Json edited = base;
        edit(edited);
        dossier_pieces::Parent parent{"", std::make_shared<const Json>(base), nullptr};
        const std::string root = store_after(parent, edited);
        EXPECT_EQ(chunk_type(root), "DIFF") << name;
        EXPECT_TRUE(text_of(root) == json_text::dumps(edited)) << name;
        const auto read = write([&](db::Connection& c) { return dossier_pieces::read_document(c, root); });
        EXPECT_TRUE(json_text::dumps(read.content) == json_text::dumps(edited)) << name;
        EXPECT_EQ(read.text_bytes, json_text::dumps(edited).size()) << name;
        // Read as a tree, each part gets its changes on first use.
        const std::string tree_text = write([&](db::Connection& c) {
            const dossier_pieces::ReadScope scope(c, ctx.db_path);
            auto source =
                std::make_shared<const dossier_pieces::PieceSource>(dossier_pieces::PieceSource{ctx.db_path});
            return json_text::dumps(dossier_pieces::read_tree(c, source, root)->to_json());
        });
        EXPECT_TRUE(tree_text == json_text::dumps(edited)) << name;
    }
}

// A tree read from a chain of changes that reaches every episode (a picture bound to a master every
// episode shows, then one episode approved) applies the changes of a part when that part is first used:
// a reader of one episode reads that episode's pieces only, and every part reads as stored.
TEST_F(DossierStore, ATreeReadFromChangesReadsOnlyThePartsItUses) {
    using dossier_pieces::NodePtr;
    using dossier_pieces::Ref;
    const Json base = workspace(12);
    Json bound = base;
    for (auto& episode : bound["episodes"]) {
        for (auto& unit : episode["units"]) {
            unit["asset_bindings"][0]["reference_path"] = "assets/reference/face.png";
            unit["asset_bindings"][0]["preparation_status"] = "BOUND";
        }
    }
    Json approved = bound;
    approved["episodes"][3]["status"] = "APPROVED";
    dossier_pieces::Parent parent{"", std::make_shared<const Json>(base), nullptr};
    const std::string bound_root = store_after(parent, bound);
    dossier_pieces::Parent after_bind{bound_root, std::make_shared<const Json>(bound), nullptr};
    const std::string root = store_after(after_bind, approved);
    ASSERT_EQ(chunk_type(bound_root), "DIFF");
    ASSERT_EQ(chunk_type(root), "DIFF");

    auto source =
        std::make_shared<const dossier_pieces::PieceSource>(dossier_pieces::PieceSource{ctx.db_path});
    auto read = [&](const std::function<Json(const NodePtr&)>& look) {
        return write([&](db::Connection& c) {
            const dossier_pieces::ReadScope scope(c, ctx.db_path);
            return look(dossier_pieces::read_tree(c, source, root));
        });
    };
    EXPECT_TRUE(json_text::dumps(read([](const NodePtr& tree) { return tree->to_json(); })) ==
                json_text::dumps(approved));

    // The pieces of the sixth episode as first stored go missing.
    const std::string sixth = write([&](db::Connection& c) {
        const dossier_pieces::ReadScope scope(c, ctx.db_path);
        const NodePtr stored = dossier_pieces::read_tree(c, source, parent.root_id);
        return stored->member("episodes")->items()[5]->stored_id().value_or("");
    });
    ASSERT_FALSE(sixth.empty());
    write([&](db::Connection& c) { db::execute(c, "DELETE FROM story_dossier_chunks WHERE id = ?", sixth); });

    // The list of episodes and every other episode still read, with their changes.
    const Json fourth = read([](const NodePtr& tree) {
        const Ref episodes = Ref(tree.get())["episodes"];
        EXPECT_EQ(episodes.size(), 12u);
        return episodes.at(3).to_json();
    });
    EXPECT_TRUE(json_text::dumps(fourth) == json_text::dumps(approved["episodes"][3]));
    // A record changed below reads whole, as the same record edited in memory does: readers that take
    // a binding as one value find the bound one.
    const Json binding = read([](const NodePtr& tree) {
        const Ref record = Ref(tree.get())["episodes"].at(7)["units"].at(1)["asset_bindings"].at(0);
        return record.json() ? *record.json() : Json();
    });
    EXPECT_TRUE(json_text::dumps(binding) ==
                json_text::dumps(approved["episodes"][7]["units"][1]["asset_bindings"][0]));
    EXPECT_THROW(read([](const NodePtr& tree) { return Ref(tree.get())["episodes"].at(5).to_json(); }),
                 RuntimeError);
}

// The chain of changes is cut after its longest length, when the changes are as large as a large part
// of the document, or when the revision before cannot be read: the document then goes into pieces. A
// damaged change list is an error, never a wrong document.
TEST_F(DossierStore, ChainsOfChangesStayShortAndDamageIsAnError) {
    Json document = workspace(3);
    dossier_pieces::Parent parent{"", std::make_shared<const Json>(document), nullptr};
    std::string root;
    for (int link = 1; link <= dossier_pieces::MAX_CHANGE_CHAIN + 1; ++link) {
        document["episodes"][0]["status"] = fmt::format("第{}次", link);
        root = store_after(parent, document);
        EXPECT_EQ(chunk_type(root), link <= dossier_pieces::MAX_CHANGE_CHAIN ? "DIFF" : "JOIN") << link;
        parent = {root, std::make_shared<const Json>(document), nullptr};
    }
    EXPECT_TRUE(text_of(root) == json_text::dumps(document));

    Json rewritten = workspace(3);
    for (auto& episode : rewritten["episodes"]) {
        for (auto& unit : episode["units"]) {
            unit["video_prompt"] = filler(77, 3000);
        }
    }
    dossier_pieces::Parent fresh{"", std::make_shared<const Json>(workspace(3)), nullptr};
    EXPECT_EQ(chunk_type(store_after(fresh, rewritten)), "JOIN");

    dossier_pieces::Parent missing{std::string(64, 'a'), std::make_shared<const Json>(document), nullptr};
    EXPECT_EQ(chunk_type(store_after(missing, document)), "JOIN");

    document["episodes"][1]["status"] = "APPROVED";
    const std::string changed = store_after(parent, document);
    ASSERT_EQ(chunk_type(changed), "DIFF");
    write([&](db::Connection& c) {
        db::execute(c,
                    "UPDATE story_dossier_chunks SET body = replace(body, '\"episodes\"', '\"missing\"') "
                    "WHERE id = ?",
                    changed);
    });
    EXPECT_THROW(text_of(changed), RuntimeError);
}

// The same edits made on the tree of the active revision (parts replaced, the rest shared) as on the
// parsed document, some through the tree and some whole, alternately: every revision has the whole
// document's text and hash, only the new parts are written, and a tree read again from the store (the
// pieces read on first use, the chains of changes applied) is the document.
TEST_F(DossierStore, TreeRevisionsStoreAndReadAsTheWholeDocument) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    Json current = workspace(12);
    svc.create_revision(ctx, dossier::PRODUCTION, current, "基准", {}, true);

    auto value = [](Json v) { return [v](const NodePtr&) { return Node::value(v); }; };
    struct Edit {
        Json path;
        Json value;
    };
    std::vector<std::pair<std::string, Json>> stored;
    for (int edit = 0; edit < 24; ++edit) {
        const std::size_t e = static_cast<std::size_t>(edit * 5 % 12);
        std::vector<Edit> edits;
        switch (edit % 6) {
        case 0: // a reference bound in several episodes
            for (std::size_t other : {e, (e + 3) % 12, (e + 7) % 12}) {
                edits.push_back(
                    {Json::array({"episodes", other, "units", 1, "asset_bindings", 0, "reference_path"}),
                     fmt::format("refs/{}.png", edit)});
                edits.push_back(
                    {Json::array({"episodes", other, "units", 1, "asset_bindings", 0, "preparation_status"}),
                     "BOUND"});
            }
            break;
        case 1: // approved: a member added at the end, status changed
            edits.push_back({Json::array({"episodes", e, "status"}), "APPROVED"});
            edits.push_back(
                {Json::array({"episodes", e, "approved_at"}), fmt::format("2025-01-{:02d}", edit + 1)});
            break;
        case 2: { // the units replaced: one fewer, a new one first
            Json units = current["episodes"][e]["units"];
            units.erase(units.begin());
            units.insert(units.begin(), Json{{"unit_index", 0}, {"note", filler(edit, 40)}});
            edits.push_back({Json::array({"episodes", e, "units"}), units});
            break;
        }
        case 3: // a long text rewritten and an episode added at the end
            edits.push_back(
                {Json::array({"episodes", e, "units", 0, "video_prompt"}), filler(1000 + edit, 2600)});
            edits.push_back({Json::array({"episodes", current["episodes"].size()}), current["episodes"][e]});
            break;
        case 4: // a small top-level member
            edits.push_back({Json::array({"adaptation_revision_id"}), fmt::format("REV_A{}", edit)});
            break;
        default: // a unit's bindings cut to one
            edits.push_back({Json::array({"episodes", e, "units", 2, "asset_bindings"}),
                             Json::array({current["episodes"][e]["units"][2]["asset_bindings"][0]})});
            break;
        }
        std::vector<TreeEdit> tree_edits;
        for (const Edit& change : edits) {
            Json* at = &current;
            for (std::size_t i = 0; i + 1 < change.path.size(); ++i) {
                const Json& step = change.path[i];
                at = step.is_string() ? &(*at)[step.get<std::string>()] : &(*at)[step.get<std::size_t>()];
            }
            const Json& last = change.path.back();
            if (last.is_string()) {
                (*at)[last.get<std::string>()] = change.value;
            } else if (last.get<std::size_t>() == at->size()) {
                at->push_back(change.value);
            } else {
                (*at)[last.get<std::size_t>()] = change.value;
            }
            tree_edits.push_back(TreeEdit{change.path, value(change.value)});
        }
        const int64_t bytes_before = chunk_bytes();
        const auto tree = svc.get_active_tree(ctx, dossier::PRODUCTION);
        ASSERT_NE(tree, nullptr);
        const auto rev =
            edit % 4 == 3 ? svc.create_revision(ctx, dossier::PRODUCTION, current,
                                                fmt::format("编辑{}", edit), {}, true)
                          : svc.create_revision(ctx, dossier::PRODUCTION,
                                                dossier_pieces::edit_tree(tree->root, std::move(tree_edits)),
                                                fmt::format("编辑{}", edit), {}, true);
        stored.emplace_back(rev.id, current);
        // A tree's digest is written after its commit; a whole document's at once.
        if (edit % 4 == 3) {
            EXPECT_EQ(rev.content_hash, sha_of_sorted(current)) << "edit " << edit;
        }
        // An added episode (about 28 kB) is new; anything else is the changes.
        EXPECT_LT(chunk_bytes() - bytes_before, edit % 6 == 3 ? 40000 : 12000) << "edit " << edit;
        EXPECT_EQ(svc.get_active_tree(ctx, dossier::PRODUCTION)->revision_id, rev.id);
    }
    svc.settle_pending_digests(ctx);
    for (const auto& [id, document] : stored) {
        EXPECT_EQ(stored_hash(id),
                  sha_of_sorted(document))
            << id;
        const auto text = svc.get_revision_text(ctx, id);
        ASSERT_TRUE(text) << id;
        EXPECT_TRUE(*text == json_text::dumps(document)) << id;
        const auto root = write([&](db::Connection& c) {
            return db::query_one<db::StoryDossierRevision>(c, "WHERE id = ?", id)->content_chunk_id.value();
        });
        auto source =
            std::make_shared<const dossier_pieces::PieceSource>(dossier_pieces::PieceSource{ctx.db_path});
        const bool last = id == stored.back().first;
        const NodePtr tree = write([&](db::Connection& c) {
            NodePtr read = dossier_pieces::read_tree(c, source, root);
            if (!last) {
                const dossier_pieces::ReadScope scope(c, ctx.db_path);
                EXPECT_EQ(dossier_pieces::tree_digest(read), sha_of_sorted(document)) << id;
            }
            return read;
        });
        // The last one's pieces are read on first use, after the read's own transaction.
        EXPECT_TRUE(json_text::dumps(tree->to_json()) == json_text::dumps(document)) << id;
    }
    EXPECT_TRUE(json_text::dumps(*svc.get_active_content(ctx, dossier::PRODUCTION)) ==
                json_text::dumps(stored.back().second));
    EXPECT_EQ(svc.get_active_snapshot(ctx)[dossier::PRODUCTION]->content, stored.back().second);

    // A chain cut after its longest length goes back into pieces, shared with what is stored.
    for (int edit = 0; edit < dossier_pieces::MAX_CHANGE_CHAIN + 2; ++edit) {
        const auto tree = svc.get_active_tree(ctx, dossier::PRODUCTION);
        current["adaptation_revision_id"] = fmt::format("REV_B{}", edit);
        const int64_t bytes_before = chunk_bytes();
        svc.create_revision(
            ctx, dossier::PRODUCTION,
            dossier_pieces::edit_tree(tree->root, {TreeEdit{Json::array({"adaptation_revision_id"}),
                                                            value(current["adaptation_revision_id"])}}),
            fmt::format("链{}", edit), {}, true);
        // Once cut, only what no piece holds yet is written: the added episodes and the edited parts.
        EXPECT_LT(chunk_bytes() - bytes_before, static_cast<int64_t>(json_text::dumps(current).size() / 4))
            << "chain edit " << edit;
    }
    EXPECT_EQ(json_text::dumps(*svc.get_active_content(ctx, dossier::PRODUCTION)), json_text::dumps(current));
}

// An activated tree that follows the active one is stored before its digest is made. Until the digest
// is written, a reader of the same process that needs it waits for it; a tree with the same content in
// another member order stores nothing; a row a stopped process left without its digest is filled in.
TEST_F(DossierStore, ATreeRevisionsDigestIsWrittenAfterItsCommit) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    Json current = workspace(12);
    const auto base = svc.create_revision(ctx, dossier::PRODUCTION, current, "基准", {}, true);
    auto revisions = [&] { return count("SELECT COUNT(*) FROM story_dossier_revisions"); };

    // The same episode with its members in reverse order: the same digest, so nothing new.
    Json reversed = Json::object();
    const Json& first = current["episodes"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) {
        keys.push_back(it.key());
    }
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        reversed[*key] = first[*key];
    }
    const std::int64_t before = revisions();
    auto tree = svc.get_active_tree(ctx, dossier::PRODUCTION);
    const auto same = svc.create_revision(
        ctx, dossier::PRODUCTION,
        dossier_pieces::edit_tree(
            tree->root,
            {TreeEdit{Json::array({"episodes", 0}), [&](const NodePtr&) { return Node::value(reversed); }}}),
        "换序", {}, true);
    EXPECT_EQ(same.id, base.id);
    EXPECT_EQ(revisions(), before);

    // A change: the whole document published right after it is the same document, which the store
    // knows from the digest it waits for.
    current["episodes"][3]["status"] = "APPROVED";
    tree = svc.get_active_tree(ctx, dossier::PRODUCTION);
    const auto edited = svc.create_revision(
        ctx, dossier::PRODUCTION,
        dossier_pieces::edit_tree(tree->root,
                                  {TreeEdit{Json::array({"episodes", 3, "status"}),
                                            [](const NodePtr&) { return Node::value("APPROVED"); }}}),
        "确认", {}, true);
    EXPECT_NE(edited.id, base.id);
    const auto again = svc.create_revision(ctx, dossier::PRODUCTION, current, "再次发布", {}, true);
    EXPECT_EQ(again.id, edited.id);
    svc.settle_pending_digests(ctx);
    EXPECT_EQ(stored_hash(edited.id), sha_of_sorted(current));

    // A tree read while its row had no digest yet, kept again once the digest is written: readers that
    // find the digest in the row get it.
    auto read_early = std::make_shared<DossierTree>(*svc.get_active_tree(ctx, dossier::PRODUCTION));
    read_early->content_hash.clear();
    read_early->root = dossier_pieces::make_tree(current);
    svc.keep_tree(ctx, read_early);
    EXPECT_EQ(svc.get_active_tree(ctx, dossier::PRODUCTION)->root, read_early->root);

    // As a stopped process leaves it: the row without its digest, filled in when settled.
    write([&](db::Connection& c) {
        db::execute(c, "UPDATE story_dossier_revisions SET content_hash = '' WHERE id IN (?, ?)", base.id,
                    edited.id);
    });
    svc.settle_pending_digests(ctx);
    EXPECT_EQ(stored_hash(edited.id), sha_of_sorted(current));
    EXPECT_EQ(stored_hash(base.id), base.content_hash);
}

// The digest of an activated tree revision is held back behind the user's next moments, not dropped: no
// one asks for it, and its row still gets it.
TEST_F(DossierStore, AHeldBackDigestIsWrittenUnasked) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    Json current = workspace(4);
    svc.create_revision(ctx, dossier::PRODUCTION, current, "基准", {}, true);
    current["episodes"][1]["status"] = "APPROVED";
    const auto tree = svc.get_active_tree(ctx, dossier::PRODUCTION);
    const auto edited = svc.create_revision(
        ctx, dossier::PRODUCTION,
        dossier_pieces::edit_tree(tree->root,
                                  {TreeEdit{Json::array({"episodes", 1, "status"}),
                                            [](const NodePtr&) { return Node::value("APPROVED"); }}}),
        "确认", {}, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stored_hash(edited.id).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stored_hash(edited.id), sha_of_sorted(current));
}

// One edit that changes many episodes of a tree (a picture bound in every episode): small changes are
// stored as the changes from the revision before, large ones in pieces; either reads back as the document.
TEST_F(DossierStore, AnEditOfManyEpisodesIsStoredAsItsChangesOrInPieces) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    Json current = workspace(40, 2, 2);
    svc.create_revision(ctx, dossier::PRODUCTION, current, "基准", {}, true);
    const std::vector<std::tuple<const char*, std::size_t, bool>> cases = {
        {"a short text in every episode", 20, true},
        {"a long text in every episode", 12000, false},
    };
    for (const auto& [name, bytes, as_changes] : cases) {
        std::vector<TreeEdit> edits;
        for (std::size_t e = 0; e < current["episodes"].size(); ++e) {
            const Json text = filler(static_cast<int>(e), bytes);
            current["episodes"][e]["units"][1]["video_prompt"] = text;
            edits.push_back({Json::array({"episodes", e, "units", 1, "video_prompt"}),
                             [text](const NodePtr&) { return Node::value(text); }});
        }
        const auto tree = svc.get_active_tree(ctx, dossier::PRODUCTION);
        const auto rev =
            svc.create_revision(ctx, dossier::PRODUCTION,
                                dossier_pieces::edit_tree(tree->root, std::move(edits)), name, {}, true);
        const std::string root = write([&](db::Connection& c) {
            return db::query_one<db::StoryDossierRevision>(c, "WHERE id = ?", rev.id)
                ->content_chunk_id.value();
        });
        EXPECT_EQ(chunk_type(root) == "DIFF", as_changes) << name;
        EXPECT_TRUE(*svc.get_revision_text(ctx, rev.id) == json_text::dumps(current)) << name;
        EXPECT_TRUE(text_of(root) == json_text::dumps(current)) << name;
    }
}

// A save names the revision its document was built on; once another save has replaced that one, the
// save is refused inside its transaction, whatever form the document has, and writes nothing.
TEST_F(DossierStore, ASaveBuiltOnAReplacedRevisionIsRefused) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    Json current = workspace(6);
    // Built when the layer had no revision yet.
    const auto first = svc.create_revision(ctx, dossier::PRODUCTION, current, "基准", {}, true, "");
    current["episodes"][2]["status"] = "APPROVED";
    const auto second = svc.create_revision(ctx, dossier::PRODUCTION, current, "确认", {}, true, first.id);

    const NodePtr tree = svc.get_active_tree(ctx, dossier::PRODUCTION)->root;
    auto edited_tree = [&] {
        return dossier_pieces::edit_tree(tree, {TreeEdit{Json::array({"episodes", 1, "status"}),
                                                         [](const NodePtr&) { return Node::value("改"); }}});
    };
    Json edited = current;
    edited["episodes"][1]["status"] = "改";
    const std::vector<std::pair<std::string, std::function<void(const std::string& base)>>> saves = {
        {"whole",
         [&](const std::string& base) {
             svc.create_revision(ctx, dossier::PRODUCTION, edited, "改", {}, true, base);
         }},
        {"handed over",
         [&](const std::string& base) {
             svc.create_revision(ctx, dossier::PRODUCTION, Json(edited), "改", {}, true, base);
         }},
        {"tree",
         [&](const std::string& base) {
             svc.create_revision(ctx, dossier::PRODUCTION, edited_tree(), "改", {}, true, base);
         }},
        {"inside the caller's transaction",
         [&](const std::string& base) {
             write([&](db::Connection& c) {
                 svc.create_revision_in(c, ctx, dossier::PRODUCTION, edited, "改", {}, true, base);
             });
         }},
        {"draft",
         [&](const std::string& base) {
             svc.create_revision(ctx, dossier::PRODUCTION, edited, "改", {}, false, base);
         }},
        {"the active document again",
         [&](const std::string& base) {
             svc.create_revision(ctx, dossier::PRODUCTION, current, "改", {}, true, base);
         }},
    };
    const int64_t revisions = count("SELECT COUNT(*) FROM story_dossier_revisions");
    const int64_t chunks = chunk_rows();
    for (const auto& [name, save] : saves) {
        for (const std::string& stale : {first.id, std::string()}) {
            EXPECT_EQ(test::error_of([&, &save = save] { save(stale); }),
                      "档案已被其他操作更新，本次保存没有写入，请在最新内容上重新操作。")
                << name;
            try {
                save(stale);
                ADD_FAILURE() << name;
            } catch (const StaleRevisionError&) {
            }
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions"), revisions) << name;
        EXPECT_EQ(chunk_rows(), chunks) << name;
        EXPECT_EQ(svc.get(ctx).active_production_revision_id, second.id) << name;
    }
    // Built on the active revision: stored as before.
    const auto third =
        svc.create_revision(ctx, dossier::PRODUCTION, edited_tree(), "改", {}, true, second.id);
    EXPECT_EQ(third.version_no, 3);
    EXPECT_EQ(svc.get(ctx).active_production_revision_id, third.id);
    EXPECT_EQ(*svc.get_active_content(ctx, dossier::PRODUCTION), edited);
}

// A digest whose row cannot be written (the disk full) is not forgotten while other digests are written,
// however many: publishing the same document still finds the revision, and the row is written once it
// can be.
TEST_F(DossierStore, ADigestThatCannotBeWrittenIsKeptUntilItIs) {
    using dossier_pieces::Node;
    using dossier_pieces::NodePtr;
    using dossier_pieces::TreeEdit;
    auto status_edit = [&](const ProjectContext& project, int n) {
        const NodePtr tree = svc.get_active_tree(project, dossier::PRODUCTION)->root;
        return svc.create_revision(
            project, dossier::PRODUCTION,
            dossier_pieces::edit_tree(tree, {TreeEdit{Json::array({"episodes", 0, "status"}),
                                                      [n](const NodePtr&) { return Node::value(n); }}}),
            fmt::format("第{}次", n), {}, true);
    };
    Json current = workspace(6);
    svc.create_revision(ctx, dossier::PRODUCTION, current, "基准", {}, true);
    write([&](db::Connection& c) {
        db::execute(c, "CREATE TRIGGER disk_full BEFORE UPDATE OF content_hash ON story_dossier_revisions "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    });
    const auto held = status_edit(ctx, 0);
    current["episodes"][0]["status"] = 0;

    // More digests of another project than the writer remembers of written rows.
    const ProjectContext other = ProjectService().create_project(dir.path(), "另一个项目");
    svc.create_revision(other, dossier::PRODUCTION, workspace(6), "基准", {}, true);
    for (int n = 1; n <= 70; ++n) {
        status_edit(other, n);
    }
    svc.settle_pending_digests(other);
    ASSERT_EQ(stored_hash(held.id), "");
    EXPECT_EQ(svc.create_revision(ctx, dossier::PRODUCTION, current, "再次发布", {}, true).id, held.id);

    write([&](db::Connection& c) { db::execute(c, "DROP TRIGGER disk_full"); });
    status_edit(other, 71);
    svc.settle_pending_digests(other);
    EXPECT_EQ(stored_hash(held.id), sha_of_sorted(current));
}
