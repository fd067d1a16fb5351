/*
 * Works out the changes that turn one JSON tree into another, and plays such changes back on a
 * plain document. changes_between walks both trees together from the root with a Differ, which
 * records each difference as an operation, a path and a value and gives up once their counted size
 * passes the limit. The operation "s" sets the value at a path and "t" cuts a list to a length.
 * apply_changes runs the records in order, because each path is read against the document as the
 * earlier records left it.
 */
#include "services/project/dossier_changes.h"

#include "services/project/dossier_text.h"

#include "core/run_beside.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorvan::dossier_pieces::parts {

namespace {

// Two looks at the same stored part: the same node, the same value, or nodes known to be stored as
// the same text.
bool same_part(const Ref& a, const Ref& b) {
    if (a.json() && a.json() == b.json()) {
        return true;
    }
    const Node* x = a.owner();
    const Node* y = b.owner();
    // False here does not mean the parts differ, only that nothing cheap proves them equal; walk
    // then compares them piece by piece.
    if (!x || !y) {
        return false;
    }
    if (x == y) {
        return true;
    }
    // Two missing ids prove nothing, so x must have one before the comparison counts.
    const auto ix = x->stored_id();
    return ix && ix == y->stored_id();
}

// The members of an object in their order, however it is held.
std::vector<std::pair<const std::string*, Ref>> members_of(const Ref& object) {
    // Keys are kept as pointers, so the object must outlive the returned list.
    std::vector<std::pair<const std::string*, Ref>> out;
    out.reserve(object.size());
    object.for_each_member([&](const std::string& key, Ref value) { out.emplace_back(&key, value); });
    return out;
}

// Holds the state of one walk: path_ is the place being compared, and each step pushed onto it is
// popped before the next sibling. changes_ and value_bytes_ grow together, one entry each per
// change. over_ is never reset, and once it is set the collected changes are incomplete and must
// not be used.
class Differ {
public:
    explicit Differ(std::size_t limit) : limit_(limit) {}

    // Adds the changes from `a` to `b`; false once they would pass the limit. Parts shared by both are
    // not walked.
    bool walk(const Ref& a, const Ref& b) {
        if (over_ || same_part(a, b)) {
            return !over_;
        }
        // Two parts walked before under another place (one binding changed the same way in every unit
        // that holds it) give the changes found then, under this place.
        const bool value_parts = a.owner() && b.owner() && a.json() && b.json() &&
                                 a.json()->is_structured() && b.json()->is_structured();
        // The key is the two node addresses in before-after order and leaves out the place, which
        // is why remembered paths have to be relative.
        const PartPair pair{a.owner(), b.owner()};
        if (value_parts) {
            if (const auto found = walked_.find(pair); found != walked_.end()) {
                replay(found->second);
                return !over_;
            }
        }
        const std::size_t first = changes_.size();
        walk_parts(a, b);
        // A walk stopped by the limit has found only part of the changes, so it is not remembered.
        if (value_parts && !over_) {
            walked_.emplace(pair, found_since(first));
        }
        return !over_;
    }

    Json take_changes() { return std::move(changes_); }
    std::size_t bytes() const { return bytes_; }

private:
    // A null key marks a list step, and only then does index count.
    struct Step {
        const std::string* key = nullptr;
        std::size_t index = 0;
    };
    using PartPair = std::pair<const Node*, const Node*>;
    struct PairHash {
        std::size_t operator()(const PartPair& p) const {
            return std::hash<const Node*>()(p.first) * 31 + std::hash<const Node*>()(p.second);
        }
    };
    // A change found below a place: its operation, its path from there and its value, and the bytes
    // its value counts for.
    struct Found {
        Json change;
        std::size_t value_bytes = 0;
    };

    // Descends only when both sides are objects or both are lists. Otherwise the new value
    // replaces the old one whole, unless both are scalars that same_scalar finds equal; the
    // earlier tests keep a missing json() from being dereferenced.
    void walk_parts(const Ref& a, const Ref& b) {
        if (a.is_object() && b.is_object()) {
            walk_object(a, b);
        } else if (a.is_array() && b.is_array()) {
            walk_array(a, b);
        } else if (!a.json() || !b.json() || a.json()->is_structured() || b.json()->is_structured() ||
                   !same_scalar(*a.json(), *b.json())) {
            set(b);
        }
    }

    // The changes added from position `first` on, with their paths from the place walked now.
    std::vector<Found> found_since(std::size_t first) const {
        std::vector<Found> found;
        for (std::size_t i = first; i < changes_.size(); ++i) {
            const Json& change = changes_[i];
            Json below = Json::array();
            // Skips the steps that lead to the current place: with path_ at ["a", 3], a change at
            // ["a", 3, "b"] is kept as ["b"].
            for (std::size_t k = path_.size(); k < change[1].size(); ++k) {
                below.push_back(change[1][k]);
            }
            Json made = Json::array({change[0], std::move(below)});
            if (change.size() > 2) {
                made.push_back(change[2]);
            }
            found.push_back(Found{std::move(made), value_bytes_[i]});
        }
        return found;
    }

    // Adds the changes found before under another place as a walk from here adds them.
    void replay(const std::vector<Found>& found) {
        const Json here = path_json();
        for (const Found& f : found) {
            // Charges the value first and leaves the path to add, as set does. The path is
            // measured anew because the same change can lie at a longer or shorter path here.
            if (bytes_ + f.value_bytes > limit_) {
                over_ = true;
                return;
            }
            bytes_ += f.value_bytes;
            Json path = here;
            for (const Json& step : f.change[1]) {
                path.push_back(step);
            }
            Json change = Json::array({f.change[0], std::move(path)});
            if (f.change.size() > 2) {
                change.push_back(f.change[2]);
            }
            add(std::move(change), f.value_bytes);
            if (over_) {
                return;
            }
        }
    }

    void walk_object(const Ref& a, const Ref& b) {
        // The earlier members must stand first, in the same order; members added at the end are kept.
        if (a.size() > b.size()) {
            set(b);
            return;
        }
        // Both sides are held as nodes, so members can be compared by pointer and shared ones
        // skipped without building member lists.
        if (a.node() && b.node()) {
            walk_members(a.node()->members(), b.node()->members(), b);
            return;
        }
        const auto am = members_of(a);
        const auto bm = members_of(b);
        // All names are checked before any member is walked, so a mismatch replaces the whole
        // object with no member changes recorded ahead of it. No operation removes or reorders
        // members, which is why replacement is needed.
        for (std::size_t i = 0; i < am.size(); ++i) {
            if (*am[i].first != *bm[i].first) {
                set(b);
                return;
            }
        }
        for (std::size_t i = 0; i < am.size() && !over_; ++i) {
            path_.push_back(Step{bm[i].first});
            walk(am[i].second, bm[i].second);
            path_.pop_back();
        }
        for (std::size_t i = am.size(); i < bm.size() && !over_; ++i) {
            path_.push_back(Step{bm[i].first});
            set(bm[i].second);
            path_.pop_back();
        }
    }

    // Relies on walk_object having ruled out more members in am than in bm, since bm is indexed up
    // to am's size.
    void walk_members(const Node::Members& am, const Node::Members& bm, const Ref& b) {
        for (std::size_t i = 0; i < am.size(); ++i) {
            if (am[i].first != bm[i].first) {
                set(b);
                return;
            }
        }
        for (std::size_t i = 0; i < am.size() && !over_; ++i) {
            if (am[i].second == bm[i].second) {
                continue;
            }
            path_.push_back(Step{&bm[i].first});
            walk(Ref(am[i].second.get()), Ref(bm[i].second.get()));
            path_.pop_back();
        }
        for (std::size_t i = am.size(); i < bm.size() && !over_; ++i) {
            path_.push_back(Step{&bm[i].first});
            set(Ref(bm[i].second.get()));
            path_.pop_back();
        }
    }

    void walk_array(const Ref& a, const Ref& b) {
        if (a.node() && b.node()) {
            const Node::Items& ai = a.node()->items();
            const Node::Items& bi = b.node()->items();
            if (bi.size() < ai.size()) {
                // The cut comes before the item changes. Going from [1,2,3,4] to [1,9] gives a "t"
                // to length 2, then an "s" of 9 at index 1.
                add(Json::array({"t", path_json(), bi.size()}));
            }
            const std::size_t common = std::min(ai.size(), bi.size());
            if (!walk_items_beside(ai, bi, common)) {
                for (std::size_t i = 0; i < common && !over_; ++i) {
                    if (ai[i] == bi[i]) {
                        continue;
                    }
                    path_.push_back(Step{nullptr, i});
                    walk(Ref(ai[i].get()), Ref(bi[i].get()));
                    path_.pop_back();
                }
            }
            // Added items go in rising order, because apply_changes appends only when the index
            // equals the list's current size. From two items to four, that means index 2, then 3.
            for (std::size_t i = common; i < bi.size() && !over_; ++i) {
                path_.push_back(Step{nullptr, i});
                set(Ref(bi[i].get()));
                path_.pop_back();
            }
            return;
        }
        const std::size_t na = a.size();
        const std::size_t nb = b.size();
        if (nb < na) {
            add(Json::array({"t", path_json(), nb}));
        }
        const std::size_t common = std::min(na, nb);
        for (std::size_t i = 0; i < common && !over_; ++i) {
            path_.push_back(Step{nullptr, i});
            walk(a.at(i), b.at(i));
            path_.pop_back();
        }
        for (std::size_t i = common; i < nb && !over_; ++i) {
            path_.push_back(Step{nullptr, i});
            set(b.at(i));
            path_.pop_back();
        }
    }

    // Many changed items of a list near the top (the episodes of a series, each changed by one edit)
    // are walked in runs beside each other; their changes are put together in order. The outcome is the
    // walk's one by one: the same changes, or over the limit. False when the items are not many.
    bool walk_items_beside(const Node::Items& ai, const Node::Items& bi, std::size_t common) {
        constexpr std::size_t MANY = 16;
        constexpr std::size_t RUNS = 8;
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < common; ++i) {
            if (ai[i] != bi[i]) {
                changed.push_back(i);
            }
        }
        // path_.size() > 1 confines the split to the root or one step below it. When over_ is
        // already set, the caller's own loops stop at once, so returning false adds nothing.
        if (changed.size() < MANY || path_.size() > 1 || over_) {
            return false;
        }
        // At least two changed items fall to each run; with the minimum of 16 that still permits
        // all 8 runs.
        const std::size_t runs = std::min<std::size_t>({RUNS, usable_cores(), changed.size() / 2});
        // over_ is false here, so bytes_ is at most limit_ and the subtraction cannot wrap. Each
        // run writes only to its own Differ.
        std::vector<Differ> parts(runs, Differ(limit_ - bytes_));
        auto walk_run = [&](std::size_t run) {
            Differ& part = parts[run];
            part.path_ = path_;
            // These bounds cover every changed item once, without gaps. With 20 items and 8 runs,
            // run 0 takes 0 to 1, run 1 takes 2 to 4 and run 2 takes 5 to 6.
            const std::size_t first = changed.size() * run / runs;
            const std::size_t last = changed.size() * (run + 1) / runs;
            for (std::size_t k = first; k < last && !part.over_; ++k) {
                const std::size_t i = changed[k];
                part.path_.push_back(Step{nullptr, i});
                part.walk(Ref(ai[i].get()), Ref(bi[i].get()));
                part.path_.pop_back();
            }
        };
        run_beside(runs, walk_run);
        for (Differ& part : parts) {
            // Each run was given the whole remaining allowance, so the sum must be checked again.
            // With a limit of 1000 and 600 used, two runs of 300 each pass alone, but the second
            // brings the total to 1200.
            if (part.over_ || bytes_ + part.bytes_ > limit_) {
                over_ = true;
                return true;
            }
            bytes_ += part.bytes_;
            for (Json& change : part.changes_) {
                changes_.push_back(std::move(change));
            }
            value_bytes_.insert(value_bytes_.end(), part.value_bytes_.begin(), part.value_bytes_.end());
        }
        return true;
    }

    // Names become strings and positions unsigned numbers; step_into tells objects from lists by
    // exactly that difference.
    Json path_json() const {
        Json path = Json::array();
        for (const Step& step : path_) {
            if (step.key) {
                path.push_back(*step.key);
            } else {
                path.push_back(step.index);
            }
        }
        return path;
    }

    void set(const Ref& value) {
        const std::size_t value_bytes =
            value.owner() ? value.owner()->text_bytes() : measure(*value.json(), 0, nullptr);
        // Checked before to_json, so a value too big for the limit is never copied out.
        if (bytes_ + value_bytes > limit_) {
            over_ = true;
            return;
        }
        bytes_ += value_bytes;
        add(Json::array({"s", path_json(), value.to_json()}), value_bytes);
    }

    // `value_bytes`: what the change's value counted for, already added.
    void add(Json change, std::size_t value_bytes = 0) {
        // A change costs its value, its measured path and a flat 8. A value of 100 with a path of
        // 12 adds 120 in all; a "t" has no value cost. Reaching the limit exactly is still
        // allowed.
        bytes_ += measure(change[1], 0, nullptr) + 8;
        over_ = over_ || bytes_ > limit_;
        changes_.push_back(std::move(change));
        value_bytes_.push_back(value_bytes);
    }

    std::size_t limit_;
    std::size_t bytes_ = 0;
    bool over_ = false;
    std::vector<Step> path_;
    Json changes_ = Json::array();
    std::vector<std::size_t> value_bytes_;
    std::unordered_map<PartPair, std::vector<Found>, PairHash> walked_;
};

} // namespace

// Equal inputs give an empty list and zero bytes, while nullopt means the changes would pass the
// limit.
std::optional<Changes> changes_between(const Ref& before, const Ref& after, std::size_t limit) {
    Differ differ(limit);
    if (!differ.walk(before, after)) {
        return std::nullopt;
    }
    const std::size_t bytes = differ.bytes();
    return Changes{differ.take_changes(), bytes};
}

namespace {

// Returns the existing child one step down and creates nothing. A missing name, an index past the
// end or a step of the wrong kind ends in damaged(), which must not return, since no pointer
// follows it.
Json* step_into(Json& at, const Json& step) {
    if (step.is_string() && at.is_object()) {
        const auto it = at.find(step.get_ref<const std::string&>());
        if (it == at.end()) {
            damaged();
        }
        return &*it;
    }
    if (step.is_number_unsigned() && at.is_array() && step.get<std::uint64_t>() < at.size()) {
        return &at[static_cast<std::size_t>(step.get<std::uint64_t>())];
    }
    damaged();
}

} // namespace

// Works in place and moves the values out of changes, so the list cannot be applied twice. When a
// record is found damaged, the records before it have already altered the document.
void apply_changes(Json& document, Json& changes) {
    if (!changes.is_array()) {
        damaged();
    }
    for (Json& change : changes) {
        if (!change.is_array() || change.size() != 3 || !change[0].is_string() || !change[1].is_array()) {
            damaged();
        }
        const std::string& op = change[0].get_ref<const std::string&>();
        const Json& path = change[1];
        // An empty path names the root, which has no parent to set it in, so the whole document is
        // replaced.
        if (op == "s" && path.empty()) {
            document = std::move(change[2]);
            continue;
        }
        Json* at = &document;
        // "s" stops at the parent, because its last step may name something not there yet; "t"
        // goes all the way to the list. For ["s", ["a", 3, "b"], v] the walk ends at a[3] and "b"
        // is set there.
        const std::size_t walked = op == "s" ? path.size() - 1 : path.size();
        for (std::size_t i = 0; i < walked; ++i) {
            at = step_into(*at, path[i]);
        }
        if (op == "t") {
            if (!at->is_array() || !change[2].is_number_unsigned() ||
                change[2].get<std::uint64_t>() > at->size()) {
                damaged();
            }
            // The length was checked against the list's size above, so the erase starts at or
            // before the end; an equal length removes nothing.
            at->erase(at->begin() + static_cast<std::ptrdiff_t>(change[2].get<std::uint64_t>()), at->end());
        } else if (op != "s") {
            damaged();
        } else if (path.back().is_string() && at->is_object()) {
            (*at)[path.back().get_ref<const std::string&>()] = std::move(change[2]);
        } else if (path.back().is_number_unsigned() && at->is_array() &&
                   path.back().get<std::uint64_t>() <= at->size()) {
            const auto index = static_cast<std::size_t>(path.back().get<std::uint64_t>());
            // An index equal to the size appends and a smaller one overwrites; larger ones failed
            // the condition above, so no gaps can arise.
            if (index == at->size()) {
                at->push_back(std::move(change[2]));
            } else {
                (*at)[index] = std::move(change[2]);
            }
        } else {
            damaged();
        }
    }
}

} // namespace zorvan::dossier_pieces::parts
