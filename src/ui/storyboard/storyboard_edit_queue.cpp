/*
 * Runs the page's edits one after another: queue() appends, start_next() hands the front edit to a
 * fresh worker, and the outcome comes back through the callback given to start_worker(), which
 * leads to start_next() again. running_ is the gate that keeps a second edit from starting. The
 * queue's own state needs no lock, because workers use only what their calls captured and report
 * by signals handled on the queue's thread. An edit with a look passes through start_next() twice,
 * once to read and once to write. Edits still waiting at the end are stored by
 * finish_at_shutdown() or by the destructor.
 */
#include "ui/storyboard/storyboard_edit_queue.h"

#include "ui/shell/step_pages.h"
#include "ui/storyboard/storyboard_edit_worker.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <QWidget>

#include <algorithm>
#include <exception>

namespace zorvan {

using storyboard_ui::member;

StoryboardEditQueue::StoryboardEditQueue(ProjectContext ctx, StoryboardEngineFactory engine_factory,
                                         QWidget* page)
    : QObject(page), ctx_(std::move(ctx)), engine_factory_(std::move(engine_factory)), page_(page) {}

// Hands the remaining calls to one parentless worker that runs them in order and then deletes
// itself. It holds its own calls and engine factory, so it can outlive this queue and the page.
StoryboardEditQueue::~StoryboardEditQueue() {
    if (waiting_.empty()) {
        return;
    }
    std::vector<StoryboardEditWorker::Edit> calls;
    for (PageEdit& edit : waiting_) {
        calls.push_back(std::move(edit.call));
    }
    auto* rest = new StoryboardEditWorker(
        [calls = std::move(calls)](StoryboardEngine& engine) {
            for (const auto& call : calls) {
                try {
                    call(engine);
                } catch (const std::exception&) {
                    // Nobody is left to be told; the next edit still goes.
                }
            }
            return Json();
        },
        engine_factory_);
    connect(rest, &StoryboardEditWorker::finished, rest, &QObject::deleteLater);
    QPointer<StoryboardEditWorker> running;
    for (const QPointer<StoryboardEditWorker>& worker : started_) {
        // running_ is a raw pointer; matching it against the guarded pointers gives null instead
        // of a dangling address if that worker is already deleted.
        if (worker && worker == running_) {
            running = worker;
        }
    }
    if (running && running->is_running()) {
        // The rest must wait for the running edit, since two writers at once would build on the
        // same revision and the later one would win. With `rest` as the context, the connection
        // survives this queue.
        connect(running, &StoryboardEditWorker::finished, rest, [rest] { rest->start(); });
    } else {
        rest->start();
    }
}

void StoryboardEditQueue::queue(PageEdit edit) {
    waiting_.push_back(std::move(edit));
    if (running_ == nullptr) {
        start_next();
    }
}

void StoryboardEditQueue::start_next() {
    // A callback may already have started the next edit. With B waiting, if A's `done` queues C,
    // queue() starts B at once, and the start_next() that ends finish() must then do nothing.
    if (running_ != nullptr) {
        return;
    }
    if (waiting_.empty()) {
        emit drained();
        return;
    }
    // Shared, because the outcome callback needs the edit after this function has returned, and
    // the look's callback changes it.
    auto edit = std::make_shared<PageEdit>(std::move(waiting_.front()));
    waiting_.pop_front();
    if (edit->look) {
        // First what the question needs; the edit comes back to the front of the queue once agreed to.
        start_worker(std::move(edit->look), QString(),
                     [this, edit](const Json* looked, const QString& error) {
                         running_ = nullptr;
                         // Without this the edit would be looked at again on its second pass and
                         // never reach its call. A refused edit is simply dropped: neither `done`
                         // nor `failed` is called.
                         edit->look = nullptr;
                         if (looked == nullptr) {
                             emit edit_failed();
                             if (edit->failed) {
                                 edit->failed(error);
                             }
                         } else if (!edit->needs_asking(*looked) || edit->ask(*looked)) {
                             waiting_.push_front(std::move(*edit));
                         }
                         start_next();
                     });
        return;
    }
    StoryboardEditWorker::Edit call = std::move(edit->call);
    if (edit->reads_view) {
        // The worker also reads what the page shows after the edit, so that the window's thread only
        // compares and updates.
        call = [call = std::move(call), ctx = ctx_, episode = edit->view_episode,
                with_dossier = !edit->keeps_dossier](StoryboardEngine& engine) {
            Json result = call(engine);
            return Json{
                {"result", std::move(result)},
                {"view",
                 read_storyboard_page_view(engine, ctx, episode, std::nullopt, with_dossier).to_json()}};
        };
    }
    start_worker(std::move(call), edit->busy_text,
                 [this, edit](const Json* result, const QString& error) { finish(edit, result, error); });
}

// Clears out pointers to deleted workers before adding the new one, so the list does not grow with
// each edit of a long session.
void StoryboardEditQueue::keep(StoryboardEditWorker* worker) {
    started_.erase(
        std::remove_if(started_.begin(), started_.end(), [](const auto& held) { return held.isNull(); }),
        started_.end());
    started_.emplace_back(worker);
}

// `ended` gets a result pointer on success and nullptr with the message on failure. The pointer is
// valid only during the call. With `this` as the context, the callbacks run on the queue's thread
// and stop when the queue is destroyed.
void StoryboardEditQueue::start_worker(std::function<Json(StoryboardEngine&)> call, const QString& busy_text,
                                       std::function<void(const Json*, const QString&)> ended) {
    auto* worker = new StoryboardEditWorker(std::move(call), engine_factory_);
    running_ = worker;
    keep(worker);
    PageWork::of(page_)->follow(worker);
    connect(worker, &StoryboardEditWorker::completed, this,
            [ended](const Json& result) { ended(&result, QString()); });
    connect(worker, &StoryboardEditWorker::failed, this,
            [ended](const QString& message) { ended(nullptr, message); });
    connect(worker, &StoryboardEditWorker::finished, worker, &QObject::deleteLater);
    // The edit starts before the page takes its busy look: the look's repaint runs beside it. Its end
    // comes as a queued signal, after this has returned.
    worker->start();
    emit edit_started(busy_text);
}

void StoryboardEditQueue::finish(const std::shared_ptr<PageEdit>& edit, const Json* result,
                                 const QString& error) {
    // Cleared before the callbacks, so that an edit queued from one of them can start and active()
    // no longer counts this one.
    running_ = nullptr;
    if (result != nullptr) {
        const Json* outcome = result;
        if (edit->reads_view) {
            // A call that reads the view returns {"result": …, "view": …}; `done` gets only the
            // inner result, the same as for an edit without a view.
            outcome = &member(*result, "result");
            if (edit->shown) {
                edit->shown(StoryboardPageView::from_json(member(*result, "view")));
            }
        }
        if (edit->done) {
            edit->done(*outcome);
        }
    } else {
        // A run asked for behind a failed edit would start from what the user did not get.
        held_run_.reset();
        emit edit_failed();
        if (edit->failed) {
            edit->failed(error);
        }
    }
    start_next();
}

// The worker does not become running_, so a read neither blocks edits nor makes active() true. Its
// deletion is not connected here either.
StoryboardEditWorker* StoryboardEditQueue::make_read_worker(std::function<Json(StoryboardEngine&)> call,
                                                            bool followed) {
    auto* worker = new StoryboardEditWorker(std::move(call), engine_factory_);
    keep(worker);
    if (followed) {
        PageWork::of(page_)->follow(worker);
    }
    return worker;
}

void StoryboardEditQueue::defer_bind(const std::filesystem::path& path, const AssetBindTarget& target) {
    deferred_binds_.emplace_back(path, target);
}

// Removes only the first bind with this path; if the same file was deferred twice, the second
// stays.
bool StoryboardEditQueue::drop_deferred_bind(const std::filesystem::path& path) {
    const auto waiting = std::find_if(deferred_binds_.begin(), deferred_binds_.end(),
                                      [&](const DeferredBind& bind) { return bind.first == path; });
    if (waiting == deferred_binds_.end()) {
        return false;
    }
    deferred_binds_.erase(waiting);
    return true;
}

std::vector<StoryboardEditQueue::DeferredBind> StoryboardEditQueue::take_deferred_binds() {
    std::vector<DeferredBind> taken;
    taken.swap(deferred_binds_);
    return taken;
}

// The swap leaves held_run_ empty, so a held run can be taken only once.
std::optional<StoryboardRunRequest> StoryboardEditQueue::take_held_run() {
    std::optional<StoryboardRunRequest> taken;
    taken.swap(held_run_);
    return taken;
}

void StoryboardEditQueue::mute() {
    for (const QPointer<StoryboardEditWorker>& worker : started_) {
        if (worker) {
            // Only the links to the page and the queue are cut. A worker's own link from
            // `finished` to deleteLater stays, so it still deletes itself.
            disconnect(worker, nullptr, page_, nullptr);
            disconnect(worker, nullptr, this, nullptr);
        }
    }
}

// Blocks the calling thread. `wait_ms` applies to each worker, not to the whole: three workers at
// 2000 ms can take up to 6 seconds. Taking waiting_ over first leaves the destructor nothing to
// store a second time.
void StoryboardEditQueue::finish_at_shutdown(int wait_ms, std::vector<PageEdit> more) {
    std::deque<PageEdit> waiting;
    waiting.swap(waiting_);
    for (PageEdit& edit : more) {
        waiting.push_back(std::move(edit));
    }
    bool edits_ended = true;
    for (const QPointer<StoryboardEditWorker>& worker : started_) {
        if (worker && !worker->wait(wait_ms)) {
            edits_ended = false;
        }
    }
    running_ = nullptr;
    held_run_.reset();
    for (PageEdit& edit : waiting) {
        // After a timeout that worker may still be writing, so no further edit is started beside
        // it.
        if (!edits_ended) {
            break;
        }
        if (edit.look) {
            // No question can be asked now: an edit that would ask is left out.
            edit.call = [look = std::move(edit.look), needs = std::move(edit.needs_asking),
                         call = std::move(edit.call)](StoryboardEngine& engine) {
                // `needs_asking` runs on the worker here, not on the GUI thread, so it may touch
                // no widget either.
                return needs(look(engine)) ? Json() : call(engine);
            };
        }
        auto* worker = new StoryboardEditWorker(std::move(edit.call), engine_factory_);
        connect(worker, &StoryboardEditWorker::finished, worker, &QObject::deleteLater);
        started_.emplace_back(worker);
        worker->start();
        edits_ended = worker->wait(wait_ms);
    }
}

} // namespace zorvan
