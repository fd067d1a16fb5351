#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "db/models.h"
#include "db/session.h"
#include "services/project/dossier_pieces.h"
#include "services/project/project_context.h"

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

namespace dossier {
inline constexpr const char* ORIGINAL = "ORIGINAL";
inline constexpr const char* ADAPTATION = "ADAPTATION";
inline constexpr const char* PRODUCTION = "PRODUCTION";
inline const std::array<std::string, 3> LAYERS = {"ORIGINAL", "ADAPTATION", "PRODUCTION"};

// DossierRevisionStatus
inline constexpr const char* DRAFT = "DRAFT";
inline constexpr const char* ACTIVE = "ACTIVE";
inline constexpr const char* SUPERSEDED = "SUPERSEDED";
inline constexpr const char* STALE = "STALE";

// The layers that depend on a layer, in order.
std::vector<std::string> downstream(std::string_view layer);

// SHA-256 (lower-case hex) of the document's canonical text: sorted members, no white space,
// non-ASCII kept. Member order does not change it.
std::string content_digest(const Json& document);
} // namespace dossier

// A save of a document built on a revision that is no longer its layer's active one: another save
// landed after the document was read, and storing it would silently undo that save. Nothing is written;
// the caller applies its change again to the newest document.
class StaleRevisionError : public RuntimeError {
public:
    StaleRevisionError() : RuntimeError("档案已被其他操作更新，本次保存没有写入，请在最新内容上重新操作。") {}
};

// What readers get back for one active layer.
struct DossierLayerSnapshot {
    std::string layer_type;
    std::string revision_id;
    int version_no = 0;
    std::string status;
    Json content; // the document parsed back
};

// The active revision of each layer, in the order ORIGINAL, ADAPTATION, PRODUCTION.
struct DossierSnapshot {
    std::array<std::optional<DossierLayerSnapshot>, 3> layers;
    const std::optional<DossierLayerSnapshot>& operator[](std::string_view layer) const;
};

// A revision's document as a tree of shared parts (dossier_pieces::Node), kept in memory between reads:
// a writer that changes a few parts builds a new tree sharing the rest and stores only what is new.
struct DossierTree {
    std::string revision_id;
    std::string content_hash;
    std::string root_id; // the piece the revision is stored under; "" for a document stored whole
    dossier_pieces::NodePtr root;
};

// The versioned store of JSON documents through which the workflow steps hand work to each other.
class StoryDossierService {
public:
    db::StoryDossier ensure(const ProjectContext& ctx, bool bootstrap = true) const;
    db::StoryDossier get(const ProjectContext& ctx) const;
    db::StoryDossierRevision record_source_document(const ProjectContext& ctx,
                                                    const std::string& document_id) const;
    // Every save may name `base_revision_id`, the revision of the layer its document was built on ("" for
    // a layer that had none): inside the save's write transaction it is refused with StaleRevisionError
    // when that is no longer the layer's active revision. A document read in one transaction and stored
    // in another must name it.
    //
    // The row written (or the one reused); its content_json is empty when the document went into pieces.
    db::StoryDossierRevision
    create_revision(const ProjectContext& ctx, const std::string& layer, const Json& document,
                    const std::string& change_summary,
                    const std::optional<std::vector<std::string>>& source_revision_ids = {},
                    bool activate = false, const std::optional<std::string>& base_revision_id = {}) const;
    // create_revision inside the caller's write transaction on `c`, so that a caller can publish and
    // record what it published in one transaction. The dossier must exist already.
    db::StoryDossierRevision
    create_revision_in(db::Connection& c, const ProjectContext& ctx, const std::string& layer,
                       const Json& document, const std::string& change_summary,
                       const std::optional<std::vector<std::string>>& source_revision_ids = {},
                       bool activate = false, const std::optional<std::string>& base_revision_id = {}) const;
    // create_revision of a document the caller hands over: an activated one is kept for its readers
    // without another copy.
    db::StoryDossierRevision
    create_revision(const ProjectContext& ctx, const std::string& layer, Json&& document,
                    const std::string& change_summary,
                    const std::optional<std::vector<std::string>>& source_revision_ids = {},
                    bool activate = false, const std::optional<std::string>& base_revision_id = {}) const;
    // create_revision of a document held as a tree (built from the active one's tree, or any other):
    // the same revision, digest and stored text as for the same document parsed whole, but only the
    // parts that are not stored yet are written, and an activated one stays in memory as a tree.
    db::StoryDossierRevision
    create_revision(const ProjectContext& ctx, const std::string& layer,
                    const dossier_pieces::NodePtr& document, const std::string& change_summary,
                    const std::optional<std::vector<std::string>>& source_revision_ids = {},
                    bool activate = false, const std::optional<std::string>& base_revision_id = {}) const;
    // The active document of one layer as a tree whose stored pieces are read on first use; nullptr when
    // the layer has no active revision. Shared by every reader of the process until newer revisions push
    // it out.
    std::shared_ptr<const DossierTree> get_active_tree(const ProjectContext& ctx,
                                                       std::string_view layer) const;
    // Keeps `tree` (a tree of the same document as the one kept for its revision, reshaped or read
    // further) for the later readers of that revision.
    void keep_tree(const ProjectContext& ctx, std::shared_ptr<const DossierTree> tree) const;
    DossierSnapshot get_active_snapshot(const ProjectContext& ctx) const;
    // The version number of each layer's active revision (ORIGINAL, ADAPTATION, PRODUCTION), nothing for a
    // layer without one. Reads no document: cheap enough for a window's thread.
    std::array<std::optional<int>, 3> get_active_versions(const ProjectContext& ctx) const;
    // The active document of one layer, read-only and shared: a revision's content never changes once
    // written, so it is parsed once and then served from memory until newer documents push it out.
    // nullptr when the layer has no active revision.
    std::shared_ptr<const Json> get_active_content(const ProjectContext& ctx, std::string_view layer) const;
    // The same with the id of the revision it is the document of, read together.
    struct ActiveContent {
        std::string revision_id;
        std::shared_ptr<const Json> content;
    };
    ActiveContent get_active_content_of(const ProjectContext& ctx, std::string_view layer) const;
    // The id of one layer's active revision, nothing when it has none. Reads no document.
    std::optional<std::string> get_active_revision_id(const ProjectContext& ctx,
                                                      std::string_view layer) const;
    // The document of any revision of the project as it was stored, whatever its status; nullptr when the
    // project has no such revision. Large documents are kept in pieces: read them only through here.
    std::shared_ptr<const Json> get_revision_content(const ProjectContext& ctx,
                                                     const std::string& revision_id) const;
    // The same inside the caller's transaction on `c`.
    std::shared_ptr<const Json> get_revision_content_in(db::Connection& c, const ProjectContext& ctx,
                                                        const std::string& revision_id) const;
    // The stored text of a revision: json_text::dumps of its document; nullopt when there is none.
    std::optional<std::string> get_revision_text(const ProjectContext& ctx,
                                                 const std::string& revision_id) const;
    std::optional<std::string> get_revision_text_in(db::Connection& c, const ProjectContext& ctx,
                                                    const std::string& revision_id) const;
    std::vector<db::DossierImpact> list_pending_impacts(const ProjectContext& ctx) const;
    int count_pending_impacts(const ProjectContext& ctx) const;
    // Waits until the digests this process still makes for stored revisions are written, then fills in
    // the content_hash of every revision of the project that an earlier process stored without it.
    void settle_pending_digests(const ProjectContext& ctx) const;
    void resolve_impact(const ProjectContext& ctx, const std::string& impact_id) const;

private:
    // The document of a new revision: parsed (`owned`, when given, holds it and is what readers get of
    // it once active), or a tree.
    struct Content {
        const Json* json = nullptr;
        std::shared_ptr<const Json> owned;
        dossier_pieces::NodePtr tree;
        // The tree's digest, when it is being computed elsewhere meanwhile.
        std::shared_future<std::string>* digest = nullptr;
        // Called before the digest is waited for: one held back starts at once.
        std::function<void()> digest_needed;
        // An activated tree that follows the active one's tree may be stored before its digest is made;
        // `deferred` then tells that the row's content_hash is still to be written.
        bool may_defer_digest = false;
        bool* deferred = nullptr;
        // The revision the document was built on, when the save names one.
        std::optional<std::string> base_revision_id;
    };
    // Pieces written for a tree are noted in `stored` (their nodes learn their ids once committed).
    db::StoryDossierRevision
    create_revision_in(db::Connection& c, const ProjectContext& ctx, const std::string& layer,
                       const Content& content, const std::string& change_summary,
                       const std::optional<std::vector<std::string>>& source_revision_ids, bool activate,
                       std::vector<std::pair<dossier_pieces::NodePtr, std::string>>* stored) const;
};

} // namespace zorvan
