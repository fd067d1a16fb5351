/*
 * Brings workspace trees into the shape that edits work on, and rebuilds them so that unchanged
 * parts stay the same nodes. Shaping opens objects and lists down to the level edits replace,
 * leaving asset bindings and library entries as single value nodes. The shaping functions go
 * through list_with and object_with, which return the node they were given when no child changed;
 * node_like does the same for new JSON laid over an old node. Other code can therefore take an
 * equal pointer to mean equal content. The remaining functions spread work over threads, each with
 * its own database read, or move it to the background.
 */
#include "services/storyboard/workspace/workspace_tree.h"

#include "core/background_work.h"
#include "core/files.h"
#include "core/py_values.h"
#include "core/run_beside.h"
#include "services/storyboard/records/readers.h"
#include "services/storyboard/records/workspace_records.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace zorvan::storyboard {

void read_every_part(const NodePtr& node) {
    // The walk gives no result: asking every object for its members and every list for its items
    // is its whole effect. Value nodes end it.
    switch (node->kind()) {
    case Node::Kind::object:
        for (const auto& [key, child] : node->members()) {
            read_every_part(child);
        }
        break;
    case Node::Kind::array:
        for (const NodePtr& child : node->items()) {
            read_every_part(child);
        }
        break;
    default:
        break;
    }
}

namespace {

// What is known of `node` (its stored piece and length) holds for `shaped`, which reads the same.
void note_known(const NodePtr& shaped, const NodePtr& node) {
    if (auto id = node->stored_id()) {
        shaped->note_stored(*id);
    }
    if (auto bytes = node->known_text_bytes()) {
        shaped->note_text_bytes(*bytes);
    }
}

// A value node for any part.
NodePtr as_value(const NodePtr& node) {
    // Handing back the same node tells list_with that nothing changed.
    if (node->kind() == Node::Kind::value) {
        return node;
    }
    NodePtr value = Node::value(node->to_json());
    note_known(value, node);
    return value;
}

// `from` with the elements that `changed` gives anew (none: the element stays); none at all when it gives
// none and `copy` is false. Nothing is copied before the first element that changes.
template <class T, class F>
std::optional<std::vector<T>> copy_on_change(const std::vector<T>& from, bool copy, F&& changed) {
    std::optional<std::vector<T>> out;
    // Callers set `copy` when split() gave a different node. They then need a full set of elements
    // even if none changed, or they would return the unsplit node.
    if (copy) {
        out.emplace().reserve(from.size());
    }
    for (std::size_t i = 0; i < from.size(); ++i) {
        std::optional<T> element = changed(from[i]);
        if (element && !out) {
            // The elements passed over so far are caught up here. If only element 3 of five
            // changes, 0 to 2 are copied now, the new 3 follows, and 4 is copied in its turn.
            out.emplace().reserve(from.size());
            out->assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (out) {
            out->push_back(element ? std::move(*element) : from[i]);
        }
    }
    return out;
}

// A list whose items pass through `shape`; anything else as it is, read.
NodePtr list_with(const NodePtr& node, const std::function<NodePtr(const NodePtr&)>& shape) {
    NodePtr list = node->split();
    if (list->kind() != Node::Kind::array) {
        read_every_part(list);
        return list;
    }
    std::optional<Node::Items> items =
        copy_on_change(list->items(), list != node, [&](const NodePtr& item) -> std::optional<NodePtr> {
            NodePtr shaped = shape(item);
            return shaped == item ? std::nullopt : std::optional<NodePtr>(std::move(shaped));
        });
    // Reached when the node was already split and each item came back as the same pointer, so the
    // node itself can be shared.
    if (!items) {
        return node;
    }
    NodePtr out = Node::array(std::move(*items));
    // The new list takes over the stored piece and length of the old one. `shape` may therefore
    // change how an item is held, but not what it says.
    note_known(out, node);
    return out;
}

// A list whose items are values; anything else as it is, read.
NodePtr list_of_values(const NodePtr& node) {
    return list_with(node, as_value);
}

// An object node whose members pass through `shape_member` (the others are read); anything else as it
// is, read.
NodePtr object_with(const NodePtr& node,
                    const std::function<NodePtr(const std::string&, const NodePtr&)>& shape) {
    NodePtr object = node->split();
    if (object->kind() != Node::Kind::object) {
        read_every_part(object);
        return object;
    }
    using Member = Node::Members::value_type;
    std::optional<Node::Members> members =
        copy_on_change(object->members(), object != node, [&](const Member& member) -> std::optional<Member> {
            NodePtr shaped = shape(member.first, member.second);
            // Pointers are compared, not contents: a callback that rebuilds an equal member makes
            // the whole object count as changed.
            return shaped == member.second ? std::nullopt
                                           : std::optional<Member>(Member(member.first, std::move(shaped)));
        });
    if (!members) {
        return node;
    }
    NodePtr out = Node::object(std::move(*members));
    note_known(out, node);
    // The refreshed mark describes the content, so it moves to the new node. The marks for shape
    // are left to the callers, who know what shape they have made.
    out->mark(node->marked(REFRESHED_EPISODE) ? REFRESHED_EPISODE : 0u);
    return out;
}

NodePtr read_member(const std::string&, const NodePtr& child) {
    read_every_part(child);
    return child;
}

} // namespace

NodePtr shape_unit(const NodePtr& unit) {
    // The bindings become value nodes; other members are handed back as they came, without being
    // read.
    return object_with(unit, [](const std::string& key, const NodePtr& child) {
        return key == "asset_bindings" ? list_of_values(child) : child;
    });
}

namespace {

NodePtr shape_units(const NodePtr& units) {
    return list_with(units, shape_unit);
}

// Set on a thread that works in the background: its parallel work leaves the user half the cores.
thread_local bool in_background = false;

std::size_t worker_count(std::size_t jobs) {
    const std::size_t all = usable_cores();
    const std::size_t cores = in_background ? std::max<std::size_t>(1, all / 2) : all;
    // At least eight jobs per thread and at most eight threads. 40 jobs on 16 cores give 5
    // threads, 200 jobs give 8, and 7 jobs give 0 from the division, raised to 1. In the
    // background, 200 jobs on 6 cores get 3.
    return std::max<std::size_t>(1, std::min<std::size_t>({jobs / 8, cores, 8}));
}

// Runs job(i) for i in [0, count) on a few threads, each inside a read of the database of its own.
void run_parallel(std::size_t count, const std::filesystem::path& db_path,
                  const std::function<void(std::size_t)>& job) {
    // The shared counter hands each index to one thread, and a slow job does not hold up the
    // others. It lives in this frame, so run_beside must not return before its threads are done.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        auto run = [&] {
            for (std::size_t i = next++; i < count; i = next++) {
                job(i);
            }
        };
        if (db_path.empty()) {
            run();
        } else {
            // One read covers all the jobs a thread takes. The 0 is there because read_pieces
            // hands on what its callable returns.
            read_pieces(db_path, [&] {
                run();
                return 0;
            });
        }
    };
    run_beside(worker_count(count), [&](std::size_t) { work(); });
}

} // namespace

std::optional<std::size_t> position_of_indexed(const Ref& list, std::string_view key, long long index) {
    if (!list.is_array()) {
        return std::nullopt;
    }
    // Records that are not objects, or whose index is not a whole number, are passed over but
    // still count as positions. Looking for 2 in a list of a number and two records with index 2
    // gives position 1.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Ref record = list.at(i);
        if (!record.is_object()) {
            continue;
        }
        const Ref value = record[key];
        const auto number = value.json() ? py::read_int(*value.json()) : std::nullopt;
        if (number && *number == index) {
            return i;
        }
    }
    return std::nullopt;
}

NodePtr shape_episode(const NodePtr& episode) {
    // The mark saves walking through the units again, so it may be set on an episode only once its
    // units have been through shape_units.
    if (episode->marked(SHAPED_EPISODE)) {
        return episode;
    }
    NodePtr shaped = object_with(episode, [](const std::string& key, const NodePtr& child) {
        return key == "units" ? shape_units(child) : child;
    });
    if (shaped->kind() == Node::Kind::object) {
        shaped->mark(SHAPED_EPISODE);
    }
    return shaped;
}

NodePtr share_equal_bindings(const NodePtr& episode) {
    // The distinct bindings seen so far, by asset state: a binding is compared with those of its own state.
    constexpr std::size_t KEPT = 16;
    // The map lives for one call, so bindings are shared across the units of an episode but not
    // between episodes.
    std::map<std::pair<std::string, std::string>, std::vector<NodePtr>> seen;
    const auto share = [&seen](const NodePtr& binding) -> NodePtr {
        // Comparing needs the binding's JSON as one value, so this works on shaped episodes; a
        // binding in another form passes through unshared.
        if (binding->kind() != Node::Kind::value) {
            return binding;
        }
        std::vector<NodePtr>& kept = seen[binding_facts(*binding).key];
        for (const NodePtr& earlier : kept) {
            if (earlier == binding || dossier_pieces::same_text(earlier->json(), binding->json())) {
                return earlier;
            }
        }
        // The cap bounds the comparisons per state. A 17th distinct binding of one state is
        // returned as it is but not remembered, so later copies of it stay separate.
        if (kept.size() < KEPT) {
            kept.push_back(binding);
        }
        (void)binding->text_bytes();
        return binding;
    };
    const auto share_in_unit = [&share](const NodePtr& unit) {
        return object_with(unit, [&share](const std::string& key, const NodePtr& child) {
            return key == "asset_bindings" ? list_with(child, share) : child;
        });
    };
    NodePtr shared = object_with(episode, [&share_in_unit](const std::string& key, const NodePtr& child) {
        return key == "units" ? list_with(child, share_in_unit) : child;
    });
    // object_with does not pass on the shaped mark. Sharing keeps the shape, so the mark is set
    // again; without it shape_episode would go through the units once more.
    if (shared != episode) {
        shared->mark(episode->marked(SHAPED_EPISODE) ? SHAPED_EPISODE : 0u);
    }
    return shared;
}

// The members of a binding that tell how far its picture has come.
bool is_progress_member(const std::string& key) {
    return key == "preparation_status" || key == "skip_reason" || key == "reference_image_path";
}

// The two bindings differ in those members only.
bool differ_in_progress_only(const Json& before, const Json& after) {
    if (!before.is_object() || !after.is_object()) {
        return false;
    }
    auto a = before.begin();
    auto b = after.begin();
    // Walks both objects side by side, stepping over progress members on either side. A
    // skip_reason present in just one of them is passed over, and the members after it still line
    // up. The other members must match in key, order and text, and two equal bindings also give
    // true.
    for (;;) {
        while (a != before.end() && is_progress_member(a.key())) {
            ++a;
        }
        while (b != after.end() && is_progress_member(b.key())) {
            ++b;
        }
        if (a == before.end() || b == after.end()) {
            return a == before.end() && b == after.end();
        }
        if (a.key() != b.key() || !dossier_pieces::same_text(a.value(), b.value())) {
            return false;
        }
        ++a;
        ++b;
    }
}

const BindingFacts& binding_facts(const Node& binding) {
    // The result is a reference into what derived() holds for this node, so it must not be used
    // after the node is gone.
    return binding.derived<BindingFacts>([&binding] {
        const Json& json = binding.json();
        BindingFacts facts;
        facts.key = WorkspaceRecords::_asset_state_key(json);
        // A binding that is not an object gets its key and otherwise the default facts. A
        // depends_on that is empty or not a list counts as no dependency.
        if (json.is_object()) {
            const Json& depends = Readers::_member(json, "depends_on");
            facts.mapping = true;
            facts.picture = UnitChecks::_picture_facts(json);
            facts.done = WorkspaceRecords::_counts_as_done(json);
            facts.depends = depends.is_array() && !depends.empty();
        }
        return facts;
    });
}

// Lays the new value over the old node, part by part, and follows the old node's shape: where the
// old part was a single value, the new one is too, even if it is an object. With {a: 1, b: 2}
// becoming {a: 1, b: 3}, the node of a is reused, b gets a new one, and so does the object.
NodePtr node_like(Json value, const NodePtr& old) {
    if (old && old->kind() == Node::Kind::value) {
        if (dossier_pieces::same_text(old->json(), value)) {
            return old;
        }
    } else if (old && old->kind() == Node::Kind::object && value.is_object()) {
        const Node::Members& before = old->members();
        Node::Members members;
        members.reserve(value.size());
        bool same = value.size() == before.size();
        std::size_t i = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++i) {
            // Members are mostly expected in their old place, so that is tried first; the search
            // by name serves members that moved.
            const NodePtr child =
                i < before.size() && before[i].first == it.key() ? before[i].second : old->member(it.key());
            members.emplace_back(it.key(), node_like(std::move(it.value()), child));
            // A moved member can still be reused, but the object is then new, because the order of
            // its members is part of its text.
            same = same && i < before.size() && before[i].first == it.key() &&
                   before[i].second == members.back().second;
        }
        return same ? old : Node::object(std::move(members));
    } else if (old && old->kind() == Node::Kind::array && value.is_array()) {
        const Node::Items& before = old->items();
        Node::Items items;
        items.reserve(value.size());
        bool same = value.size() == before.size();
        for (std::size_t i = 0; i < value.size(); ++i) {
            items.push_back(node_like(std::move(value[i]), i < before.size() ? before[i] : nullptr));
            // When the lengths differ, `same` starts out false and before[i] is not evaluated, so
            // it cannot run past the old list. Items are matched by position: one inserted at the
            // front sets each later item against its former neighbour.
            same = same && items.back() == before[i];
        }
        return same ? old : Node::array(std::move(items));
    }
    return Node::value(std::move(value));
}

void parallel_for(std::size_t count, const std::filesystem::path& db_path,
                  const std::function<void(std::size_t)>& job) {
    // Jobs run at the same time and in no fixed order, so each should write to a place of its own.
    run_parallel(count, db_path, job);
}

NodePtr shape_workspace(const NodePtr& root) {
    NodePtr shaped = object_with(root, [&](const std::string& key, const NodePtr& child) {
        if (key == "asset_library") {
            return list_of_values(child);
        }
        if (key != "episodes") {
            return read_member(key, child);
        }
        // The list is opened but its episodes are left as they are; shape_episode does the rest
        // for each episode that is needed. The members besides the episodes and the library are
        // read in full.
        NodePtr list = child->split();
        if (list->kind() != Node::Kind::array) {
            read_every_part(list);
        }
        return list;
    });
    shaped->mark(SHAPED_WORKSPACE);
    return shaped;
}

void run_in_background(const std::function<void()>& fn) {
    // get() waits for the end, so capturing fn by reference holds, and an exception thrown by fn
    // reaches the caller. The work is done in the background, but the call itself blocks.
    std::async(std::launch::async, [&fn] {
        // What a click asks for meanwhile runs first.
        background_work::lower_this_thread();
        // worker_count reads this flag on the thread that starts the parallel work. It covers what
        // fn starts itself, not what a job on another thread starts in turn.
        in_background = true;
        fn();
    }).get();
}

void release_in_background(std::shared_ptr<const void> part) {
    if (part) {
        // The job holds the part; it is dropped where the job ends.
        static background_work::SerialThread& releaser = background_work::SerialThread::make();
        // Freeing happens here only if this is the last reference, so callers should move their
        // pointer in rather than keep a copy.
        releaser.post([part = std::move(part)] {});
    }
}

void for_each_episode_parallel(const NodePtr& root, const std::filesystem::path& db_path,
                               const std::function<void(std::size_t, const NodePtr&)>& fn) {
    const NodePtr episodes = root->member("episodes");
    if (!episodes || episodes->kind() != Node::Kind::array) {
        return;
    }
    // `episodes` keeps the list alive while the threads use its items. fn gets the position along
    // with the episode because the calls come in no fixed order.
    const Node::Items& items = episodes->items();
    run_parallel(items.size(), db_path, [&](std::size_t i) { fn(i, items[i]); });
}

} // namespace zorvan::storyboard
