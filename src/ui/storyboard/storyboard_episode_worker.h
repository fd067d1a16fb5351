#pragma once

#include "core/json.h"
#include "services/project/project_context.h"
#include "ui/shell/json_metatype.h"
#include "ui/storyboard/storyboard_engine.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QThread;

namespace zorvan {

// What one generation run of the step-7 page asks the engine for; the route and the mode are fixed for
// the whole run (the engine reads the route's key where its requests are made).
struct StoryboardEpisodeRun {
    int episode_index = 0;
    int duration = 10; // unit duration, or the rule limit of an optimisation
    std::string rule_pack_id;
    std::string provider;
    std::string model;
    std::optional<int> force_unit_index;
    std::optional<std::string> force_asset_id;
    std::optional<std::string> force_asset_state_name;
    std::string visual_style_override; // "" for the automatic style
    bool optimize_unit = false;
    std::optional<int> optimize_duration_seconds;
    bool asset_only = false;
    bool force_rebuild_visual_dossier = false;
    std::string prompt_variant; // "h3_en" for the English prompts
};

// One storyboard run on its own thread: one engine call per attempt, on an engine of its own. The engine's
// callbacks (from this thread or the engine's pool threads) only emit the signals below, which reach the
// page queued on the GUI thread. Every run ends with exactly one of `completed` and `failed`. The worker
// moves to its thread for the run and back to the GUI thread before the thread ends; it is never
// destroyed while the thread runs (the page lets it delete itself on `finished`).
class StoryboardEpisodeWorker : public QObject {
    Q_OBJECT
public:
    // Failure words that make a first failure worth one more attempt.
    static const std::vector<std::string>& RETRYABLE_WORDS();

    StoryboardEpisodeWorker(const ProjectContext& ctx, StoryboardEpisodeRun run,
                            StoryboardEngineFactory engine_factory);
    ~StoryboardEpisodeWorker() override;

    // Starts the thread once; later calls do nothing.
    void start();
    bool is_running() const;
    // Waits up to `ms` for the thread to end; true when it has ended (or never started).
    bool wait(int ms);

    const ProjectContext& ctx() const { return ctx_; }
    const StoryboardEpisodeRun& run_settings() const { return run_; }

    // "{route label} / {model}", the label being the provider's display label, else its key, else
    // "AI智能引擎".
    static QString route_text(const std::string& provider, const std::string& model);

signals:
    void progress_changed(int percent, const QString& text);
    void route_status(const QString& text);
    void unit_ready(const zorvan::Json& unit);
    // The saved episode, or {"_asset_only_result": binding} for an asset-prompt run.
    void completed(const zorvan::Json& result);
    void failed(const QString& message);
    // The thread's own end, delivered on the GUI thread after the outcome.
    void finished();

private:
    void run();

    ProjectContext ctx_;
    StoryboardEpisodeRun run_;
    StoryboardEngineFactory engine_factory_;
    QThread* thread_ = nullptr;
};

} // namespace zorvan
