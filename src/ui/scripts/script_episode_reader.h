#pragma once

#include "services/project/project_context.h"
#include "services/scripts/episode_script_service.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace zorvan {

class ScriptEpisodeTable;

// Everything step 5's episode table shows that comes from the database.
struct ScriptTableRead {
    std::vector<ScriptWorkspaceItem> items;
    std::vector<EpisodePlanImbalance> imbalance;
};

// Where the episode table puts its selection after a refill.
struct ScriptTableSelection {
    std::optional<int> after;   // the next visible episode after this one
    std::optional<int> episode; // this episode
    bool keep_status = false;   // the status line keeps its text
};

// Reads step 5's episodes for the episode table off the GUI thread. The whole list is read one read at
// a time: one asked for meanwhile follows the read under way, with the newest selection asked for. A
// single episode (a script a batch finished) is queued and read in a background call with the others
// finished so far, and the results are handed over in the order the scripts finished; while the whole
// list is being read, that read is made again after it instead, and a read of the whole list drops the
// single reads still waiting (it covers them). The page applies what is read; nothing is read once the
// page has been left.
class ScriptEpisodeReader : public QObject {
    Q_OBJECT
public:
    using TableSink = std::function<void(ScriptTableRead, const ScriptTableSelection&)>;
    using EpisodeSink = std::function<void(int, std::optional<ScriptWorkspaceItem>, std::optional<int>)>;

    // The reads are `page`'s work; `table` says which episode is selected.
    ScriptEpisodeReader(const ProjectContext& ctx, std::shared_ptr<EpisodeScriptService> service,
                        QWidget* page, const ScriptEpisodeTable* table);

    static ScriptTableRead read_table(const EpisodeScriptService& service, const ProjectContext& ctx);

    // Where a read of the whole list goes, and where an episode read again goes (with the episode to
    // select, if any; no item when the episode is gone).
    void set_table_sink(TableSink sink) { table_sink_ = std::move(sink); }
    void set_episode_sink(EpisodeSink sink) { episode_sink_ = std::move(sink); }

    // ---- the whole list ---------------------------------------------------------------------------
    void reload_in_background(const ScriptTableSelection& selection);
    // A read of the whole list that the page makes itself (its opening): begin_read gives its serial,
    // finish_read says whether it is still the newest (else a later read is on its way), and
    // read_again_if_asked makes the read asked for while it ran.
    int begin_read();
    bool finish_read(int serial);
    void read_again_if_asked();
    bool reading_table() const { return loading_; }

    // ---- single episodes --------------------------------------------------------------------------
    // Reads `episode` at once (after a save).
    void update_episode(int episode, std::optional<int> select_episode);
    // Queues the read of a script a batch finished (or failed).
    void queue_episode_update(int episode, bool succeeded);

    // False once the page has been left.
    bool may_read() const;
    // A read is under way or waiting.
    bool busy() const { return loading_ || episode_read_running_ || !episode_updates_.empty(); }

signals:
    // A read failed; `text` is what the status line says.
    void read_failed(const QString& text);
    // A background read of the whole list ended, applied or failed (not one a later read replaced).
    void list_read_ended();
    // A background read of single episodes ended.
    void episode_read_ended();

private:
    struct EpisodeUpdate {
        int episode = 0;
        bool succeeded = false;
    };

    void read_next_episode();
    void drop_episode_updates(ScriptTableSelection& selection);
    // The finished episode is selected when the current row holds no script.
    bool selects_finished(bool succeeded) const;

    ProjectContext ctx_;
    std::shared_ptr<EpisodeScriptService> service_;
    QWidget* page_;
    const ScriptEpisodeTable* table_;
    TableSink table_sink_;
    EpisodeSink episode_sink_;

    bool loading_ = false;
    bool reload_again_ = false;
    ScriptTableSelection again_selection_;
    int read_serial_ = 0;
    std::deque<EpisodeUpdate> episode_updates_;
    bool episode_read_running_ = false;
    int episode_serial_ = 0;
};

} // namespace zorvan
