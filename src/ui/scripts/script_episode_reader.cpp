#include "ui/scripts/script_episode_reader.h"

#include "services/scripts/episode_workspace_item.h"
#include "ui/scripts/script_episode_table.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/step_pages.h"

#include <QWidget>

#include <exception>

namespace zorvan {

namespace {

const QString READ_FAILED = QStringLiteral("暂时无法刷新剧本列表：");

} // namespace

ScriptEpisodeReader::ScriptEpisodeReader(const ProjectContext& ctx,
                                         std::shared_ptr<EpisodeScriptService> service, QWidget* page,
                                         const ScriptEpisodeTable* table)
    : QObject(page), ctx_(ctx), service_(std::move(service)), page_(page), table_(table) {}

ScriptTableRead ScriptEpisodeReader::read_table(const EpisodeScriptService& service,
                                                const ProjectContext& ctx) {
    ScriptTableRead read;
    read.items = service.list_latest(ctx);
    read.imbalance = service.detect_episode_plan_imbalance(ctx);
    return read;
}

bool ScriptEpisodeReader::may_read() const {
    const PageWork* work = PageWork::find(page_);
    return work == nullptr || !work->has_left();
}

bool ScriptEpisodeReader::selects_finished(bool succeeded) const {
    const ScriptWorkspaceItem* current = table_->selected_item();
    return succeeded && (current == nullptr || !current->script);
}

// ---- the whole list ----------------------------------------------------------------------------------

int ScriptEpisodeReader::begin_read() {
    loading_ = true;
    return ++read_serial_;
}

bool ScriptEpisodeReader::finish_read(int serial) {
    if (serial != read_serial_) {
        return false;
    }
    loading_ = false;
    return true;
}

void ScriptEpisodeReader::read_again_if_asked() {
    if (reload_again_) {
        reload_in_background(again_selection_);
    }
}

void ScriptEpisodeReader::reload_in_background(const ScriptTableSelection& wanted) {
    if (!may_read()) {
        return;
    }
    if (loading_) {
        // One read at a time: this one follows the read under way.
        reload_again_ = true;
        again_selection_ = wanted;
        return;
    }
    ScriptTableSelection selection = wanted;
    drop_episode_updates(selection);
    const int serial = begin_read();
    reload_again_ = false;
    BackgroundCall::start(
        this, [this, serial, selection, ctx = ctx_, service = service_]() -> std::function<void()> {
            auto read = std::make_shared<ScriptTableRead>();
            QString failure;
            try {
                *read = read_table(*service, ctx);
            } catch (const std::exception& error) {
                failure = failure_text(error);
            }
            return [this, serial, selection, read, failure] {
                if (!finish_read(serial)) {
                    return; // a later read is on its way
                }
                if (failure.isEmpty()) {
                    table_sink_(std::move(*read), selection);
                } else {
                    emit read_failed(READ_FAILED + failure);
                }
                emit list_read_ended();
                read_again_if_asked();
            };
        });
}

void ScriptEpisodeReader::drop_episode_updates(ScriptTableSelection& selection) {
    // The whole list covers the episodes still waiting for their own read; the first script among them
    // that lands on a row without one is the one a reload of each would have selected.
    const ScriptWorkspaceItem* current = table_->selected_item();
    if (!selection.episode && !selection.after && (current == nullptr || !current->script)) {
        for (const EpisodeUpdate& update : episode_updates_) {
            if (update.succeeded) {
                selection.episode = update.episode;
                break;
            }
        }
    }
    episode_updates_.clear();
    ++episode_serial_;
}

// ---- single episodes ---------------------------------------------------------------------------------

void ScriptEpisodeReader::update_episode(int episode, std::optional<int> select_episode) {
    if (loading_) {
        // A read is under way and may have missed this episode: read everything again after it.
        reload_again_ = true;
        again_selection_ = ScriptTableSelection{std::nullopt, select_episode, true};
        return;
    }
    std::optional<ScriptWorkspaceItem> fresh;
    try {
        fresh = read_episode_workspace_item(ctx_, episode);
    } catch (const std::exception& error) {
        emit read_failed(READ_FAILED + failure_text(error));
        return;
    }
    episode_sink_(episode, std::move(fresh), select_episode);
}

void ScriptEpisodeReader::queue_episode_update(int episode, bool succeeded) {
    if (loading_) {
        // A read of the whole list is under way and may have missed this episode: it is made again.
        reload_again_ = true;
        again_selection_ = ScriptTableSelection{std::nullopt, std::nullopt, true};
        if (selects_finished(succeeded)) {
            again_selection_.episode = episode;
        }
        return;
    }
    episode_updates_.push_back({episode, succeeded});
    read_next_episode();
}

void ScriptEpisodeReader::read_next_episode() {
    if (episode_read_running_ || episode_updates_.empty()) {
        return;
    }
    if (!may_read()) {
        episode_updates_.clear();
        return;
    }
    episode_read_running_ = true;
    const int serial = episode_serial_;
    // Every episode finished so far is read in one call and shown in one pass: during a batch they
    // come faster than one read and one relayout of the page each.
    std::vector<int> episodes;
    for (const EpisodeUpdate& update : episode_updates_) {
        episodes.push_back(update.episode);
    }
    // Closing the connection may write the database's log back to its file: not on the GUI thread.
    BackgroundCall::start(this, [this, serial, episodes, ctx = ctx_]() -> std::function<void()> {
        auto fresh = std::make_shared<std::vector<std::optional<ScriptWorkspaceItem>>>();
        QString failure;
        try {
            for (int episode : episodes) {
                fresh->push_back(read_episode_workspace_item(ctx, episode));
            }
        } catch (const std::exception& error) {
            failure = failure_text(error);
        }
        return [this, serial, fresh, failure] {
            episode_read_running_ = false;
            // A read of the whole list started meanwhile covers these episodes.
            if (serial == episode_serial_ && !episode_updates_.empty()) {
                if (!failure.isEmpty()) {
                    episode_updates_.pop_front();
                    emit read_failed(READ_FAILED + failure);
                } else {
                    for (auto& item : *fresh) {
                        if (serial != episode_serial_ || episode_updates_.empty()) {
                            break; // a read of the whole list took over
                        }
                        const EpisodeUpdate update = episode_updates_.front();
                        episode_updates_.pop_front();
                        // Keep the current row when it holds a script; otherwise select the finished
                        // episode.
                        std::optional<int> select;
                        if (selects_finished(update.succeeded)) {
                            select = update.episode;
                        }
                        episode_sink_(update.episode, std::move(item), select);
                    }
                }
            }
            read_next_episode();
            emit episode_read_ended();
        };
    });
}

} // namespace zorvan
