/*
 * Tests of the story dossier, which keeps versioned JSON content in the layers ORIGINAL,
 * ADAPTATION and PRODUCTION. create_revision returns an existing revision when the content allows
 * it and otherwise stores a new one. Activating new content in an upper layer makes the active
 * revisions below it stale and records impacts that wait to be resolved. Snapshots and active
 * content follow whichever revision is active. Revisions returned earlier are copies that do not
 * follow later changes, so the cases read the rows again through rev and count.
 */
#include "core/errors.h"
#include "core/files.h"
#include "core/json_text.h"
#include "services/project/story_dossier_service.h"
#include "store_fixture.h"

using namespace zorvan;
using test::StoreTest;

namespace {

// Builds the smallest useful content. Changing n is enough to make the content, and so its digest,
// different.
Json doc(const std::string& kind, int n) {
    Json d = Json::object();
    d["record_type"] = kind;
    d["n"] = n;
    return d;
}

using test::error_of;

} // namespace

class StoryDossier : public StoreTest {
protected:
    StoryDossierService svc;
    // The id must exist, because the lookup result is dereferenced directly.
    db::StoryDossierRevision rev(const std::string& id) {
        return *write([&](db::Connection& c) { return db::get_by_id<db::StoryDossierRevision>(c, id); });
    }
};

TEST(StoryDossierDigest, CanonicalCompactSortedText) {
    // Both texts hold the same data with the members in another order, in the outer object and in
    // the nested one.
    Json a = json_text::loads(R"({"b": [true, null, 1.5], "a": "é\n", "c": {"y": 1, "x": 2}})");
    Json b = json_text::loads(R"({"c": {"x": 2, "y": 1}, "a": "é\n", "b": [true, null, 1.5]})");
    EXPECT_EQ(dossier::content_digest(a), dossier::content_digest(b));
    // Fixes the exact text that is hashed: keys sorted at both levels, no spaces, array order
    // kept, é written as itself and the line break as an escape. Any change to this form would
    // give the same content a different digest.
    EXPECT_EQ(dossier::content_digest(a),
              files::sha256_hex("{\"a\":\"é\\n\",\"b\":[true,null,1.5],\"c\":{\"x\":2,\"y\":1}}"));
}

TEST_F(StoryDossier, NewProjectHasAnEmptyDossier) {
    auto d = svc.get(ctx);
    EXPECT_EQ(d.schema_version, "DOSSIER_V1");
    EXPECT_EQ(d.status, "READY");
    EXPECT_FALSE(d.active_original_revision_id);
    // Reading the dossier of a new project must not create a revision as a side effect.
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions"), 0);
}

TEST_F(StoryDossier, DraftsAreReusedActivationMakesANewRevision) {
    auto first = svc.create_revision(ctx, dossier::ADAPTATION, doc("EPISODE_PLAN_DRAFT", 1), "草稿");
    auto second = svc.create_revision(ctx, dossier::ADAPTATION, doc("EPISODE_PLAN_DRAFT", 1), "草稿");
    // Same layer and same content without activation: the existing draft comes back and no version
    // number is used up.
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(first.status, "DRAFT");
    // The final argument asks for activation. The matching draft is not promoted: a new row with
    // version 2 becomes active and the first stays a draft.
    auto third =
        svc.create_revision(ctx, dossier::ADAPTATION, doc("EPISODE_PLAN_DRAFT", 1), "草稿", {}, true);
    EXPECT_NE(third.id, first.id);
    EXPECT_EQ(third.version_no, 2);
    EXPECT_EQ(third.status, "ACTIVE");
    EXPECT_EQ(svc.get(ctx).active_adaptation_revision_id, third.id);
    EXPECT_EQ(rev(first.id).status, "DRAFT");

    // Same content as the active revision: returned unchanged, nothing recorded.
    auto again = svc.create_revision(ctx, dossier::ADAPTATION,
                                     json_text::loads(R"({"n": 1, "record_type": "EPISODE_PLAN_DRAFT"})"),
                                     "再次发布", {}, true);
    EXPECT_EQ(again.id, third.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions"), 2);
    // Not activating content equal to the active revision still makes a draft.
    auto draft = svc.create_revision(ctx, dossier::ADAPTATION, doc("EPISODE_PLAN_DRAFT", 1), "草稿");
    EXPECT_EQ(draft.id, first.id); // the existing DRAFT with that digest
}

TEST_F(StoryDossier, ActiveContentIsSharedAndFollowsActivation) {
    // An empty layer and an unknown layer name both give a null pointer. create_revision, by
    // contrast, refuses an unknown layer with an error.
    EXPECT_EQ(svc.get_active_content(ctx, dossier::PRODUCTION), nullptr);
    EXPECT_EQ(svc.get_active_content(ctx, "NOT_A_LAYER"), nullptr);
    svc.create_revision(ctx, dossier::ORIGINAL, doc("SOURCE_DOCUMENT", 1), "原著", {}, true);
    svc.create_revision(ctx, dossier::ADAPTATION, doc("APPROVED_EPISODE_SCRIPTS", 1), "剧本", {}, true);
    const auto first = svc.get_active_content(ctx, dossier::ADAPTATION);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, doc("APPROVED_EPISODE_SCRIPTS", 1));
    // Compares the pointers, not the documents, so an equal but newly parsed copy would fail.
    EXPECT_EQ(svc.get_active_content(ctx, dossier::ADAPTATION), first); // parsed once

    svc.create_revision(ctx, dossier::ADAPTATION, doc("APPROVED_EPISODE_SCRIPTS", 2), "剧本", {}, true);
    // The cached document of the first revision must not be served once another revision is
    // active.
    EXPECT_EQ(*svc.get_active_content(ctx, dossier::ADAPTATION), doc("APPROVED_EPISODE_SCRIPTS", 2));
    EXPECT_EQ(*first, doc("APPROVED_EPISODE_SCRIPTS", 1)); // a reader's document never changes under it

    // A layer made stale by an upstream change has no active document, cached or not.
    svc.create_revision(ctx, dossier::ORIGINAL, doc("SOURCE_DOCUMENT", 2), "原著", {}, true);
    EXPECT_EQ(svc.get_active_content(ctx, dossier::ADAPTATION), nullptr);
    EXPECT_FALSE(svc.get_active_snapshot(ctx)[dossier::ADAPTATION]);
}

TEST_F(StoryDossier, UpstreamActivationMakesDownstreamStaleWithImpactsInLayerOrder) {
    auto o1 = svc.create_revision(ctx, dossier::ORIGINAL, doc("SOURCE_DOCUMENT", 1), "原著", {}, true);
    auto a1 =
        svc.create_revision(ctx, dossier::ADAPTATION, doc("APPROVED_EPISODE_SCRIPTS", 1), "剧本", {}, true);
    EXPECT_TRUE(svc.list_pending_impacts(ctx).empty()); // PRODUCTION was empty
    auto p1 = svc.create_revision(ctx, dossier::PRODUCTION, doc("BASELINE", 1), "基线", {}, true);
    // Without given sources, a revision records the active revisions of the layers above it, in
    // layer order: o1 and a1 for PRODUCTION, just o1 for ADAPTATION.
    EXPECT_EQ(json_text::loads(p1.source_revision_ids_json), Json::array({o1.id, a1.id}));
    EXPECT_EQ(json_text::loads(a1.source_revision_ids_json), Json::array({o1.id}));

    auto o2 = svc.create_revision(ctx, dossier::ORIGINAL, doc("SOURCE_DOCUMENT", 2), "原著更新", {}, true);
    EXPECT_EQ(o2.version_no, 2);
    // The old revision in the changed layer itself is superseded, while those in the layers below
    // become stale.
    EXPECT_EQ(rev(o1.id).status, "SUPERSEDED");
    EXPECT_EQ(rev(a1.id).status, "STALE");
    EXPECT_EQ(rev(p1.id).status, "STALE");
    auto d = svc.get(ctx);
    EXPECT_EQ(d.active_original_revision_id, o2.id);
    // A stale layer has no active revision until a new one is activated, so its pointer is cleared
    // as well.
    EXPECT_FALSE(d.active_adaptation_revision_id);
    EXPECT_FALSE(d.active_production_revision_id);

    auto impacts = svc.list_pending_impacts(ctx);
    ASSERT_EQ(impacts.size(), 2u);
    EXPECT_EQ(impacts[0].target_layer_type, "ADAPTATION");
    EXPECT_EQ(impacts[0].affected_revision_id, a1.id);
    EXPECT_EQ(impacts[1].target_layer_type, "PRODUCTION");
    // Both impacts name o2, the revision that caused them, not o1, which it replaced. The source
    // version in the details is therefore 2.
    for (const auto& imp : impacts) {
        EXPECT_EQ(imp.from_revision_id, o2.id);
        EXPECT_EQ(imp.reason_code, "ORIGINAL_CHANGED");
        EXPECT_EQ(imp.target_entity_type, "LAYER");
        Json details = json_text::loads(imp.details_json);
        EXPECT_EQ(details["message"], "上游档案已更新，需要重新检查受影响内容。");
        EXPECT_EQ(details["source_version"], 2);
    }

    // Impacts are resolved one at a time: the one for PRODUCTION stays pending.
    svc.resolve_impact(ctx, impacts[0].id);
    EXPECT_EQ(svc.list_pending_impacts(ctx).size(), 1u);
    EXPECT_EQ(error_of([&] { svc.resolve_impact(ctx, "IMP_NOPE"); }), "找不到需要处理的影响项。");

    // Versions count per layer.
    svc.create_revision(ctx, dossier::ORIGINAL, doc("SOURCE_DOCUMENT", 3), "原著第三版", {}, true);
    auto snap = svc.get_active_snapshot(ctx);
    ASSERT_TRUE(snap[dossier::ORIGINAL]);
    EXPECT_EQ(snap[dossier::ORIGINAL]->version_no, 3);
    EXPECT_EQ(snap[dossier::ORIGINAL]->content["n"], 3);
    // ORIGINAL has reached version 3, but ADAPTATION has held just a1, so its next number is 2.
    auto a = svc.create_revision(ctx, dossier::ADAPTATION, doc("X", 9), "x");
    EXPECT_EQ(a.version_no, 2);
}

TEST_F(StoryDossier, SnapshotBootstrapsTheNewestNovel) {
    // With no novel imported there is nothing to start from, so each layer is present in the
    // result but empty.
    auto empty = svc.get_active_snapshot(ctx);
    for (const auto& layer : dossier::LAYERS) {
        EXPECT_FALSE(empty[layer]) << layer;
    }
    // The explicit time, one hour back, makes this the older novel, so the snapshot has to choose
    // the other one.
    add_document("旧.txt", "h1", utcnow() - std::chrono::hours(1));
    auto newest = add_document("水浒传.txt", "h2");
    // This read also writes: with a novel present and ORIGINAL still empty, it records version 1
    // for the newest novel and makes it active.
    auto snap = svc.get_active_snapshot(ctx);
    ASSERT_TRUE(snap[dossier::ORIGINAL]);
    EXPECT_EQ(snap[dossier::ORIGINAL]->version_no, 1);
    const Json& content = snap[dossier::ORIGINAL]->content;
    EXPECT_EQ(content["record_type"], "SOURCE_DOCUMENT");
    EXPECT_EQ(content["document_id"], newest.id);
    EXPECT_EQ(content["facts_status"], "PENDING_ANALYSIS");
    // The novel has not been analysed at this point, so the facts are an empty object and not
    // missing.
    EXPECT_EQ(content["facts"], Json::object());
    EXPECT_EQ(content["total_chars"], 1000);
    auto r = rev(snap[dossier::ORIGINAL]->revision_id);
    EXPECT_EQ(r.change_summary, "导入小说原文：水浒传.txt");
    // The stored text keeps the writer's member order and non-ASCII characters.
    EXPECT_EQ(r.content_json.rfind("{\"record_type\": \"SOURCE_DOCUMENT\", \"document_id\"", 0), 0u)
        << r.content_json;
    EXPECT_NE(r.content_json.find("水浒传.txt"), std::string::npos);
    // A second snapshot records nothing new.
    svc.get_active_snapshot(ctx);
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions"), 1);
}

TEST_F(StoryDossier, RefusalsWriteNothing) {
    // Another project's novel in the same file.
    write([&](db::Connection& c) {
        db::Project other;
        other.id = "PRJ_OTHER";
        other.name = "other";
        other.app_version = "0.2.0";
        db::insert(c, other);
        db::SourceDocument d;
        d.id = "DOC_OTHER";
        d.project_id = other.id;
        d.file_name = "x.txt";
        d.stored_path = "x";
        d.file_hash = "h";
        db::insert(c, d);
    });
    EXPECT_EQ(error_of([&] { svc.record_source_document(ctx, "DOC_OTHER"); }),
              "找不到需要写入原著事实层的小说。");
    EXPECT_EQ(error_of([&] { svc.create_revision(ctx, "SCRIPT", doc("X", 1), "x"); }),
              "不支持的专剧档案层级。");
    EXPECT_EQ(error_of([&] { svc.create_revision(ctx, dossier::ORIGINAL, Json::object(), "x"); }),
              "档案内容必须是非空结构化数据。");
    EXPECT_EQ(error_of([&] { svc.create_revision(ctx, dossier::ORIGINAL, Json::array({1}), "x"); }),
              "档案内容必须是非空结构化数据。");
    // The summary holds only a space, an ideographic space and a line break, and counts as blank.
    EXPECT_EQ(error_of([&] { svc.create_revision(ctx, dossier::ORIGINAL, doc("X", 1), " \u3000\n"); }),
              "必须说明本次档案变化。");
    EXPECT_EQ(error_of([&] {
                  svc.create_revision(ctx, dossier::ADAPTATION, doc("X", 1), "x",
                                      std::vector<std::string>{"REV_NONE"});
              }),
              "档案来源版本不存在或不属于当前项目。");
    // The count covers the refusals above together: each check has to come before the first
    // insert.
    EXPECT_EQ(count("SELECT COUNT(*) FROM story_dossier_revisions"), 0);

    // An explicitly empty source list takes the defaults; the summary is stored trimmed.
    auto o = svc.create_revision(ctx, dossier::ORIGINAL, doc("X", 1), "o", {}, true);
    auto a =
        svc.create_revision(ctx, dossier::ADAPTATION, doc("X", 2), "  改编决定 ", std::vector<std::string>{});
    EXPECT_EQ(json_text::loads(a.source_revision_ids_json), Json::array({o.id}));
    EXPECT_EQ(a.change_summary, "改编决定");
}
