#pragma once

#include "core/json.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/project/project_context.h"
#include "services/storyboard/generation/storyboard_run_route.h"
#include "ui/storyboard/storyboard_engine.h"
#include "ui/storyboard/storyboard_episode_worker.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace zorvan {

// The generation runs of the step-7 page: the worker of the run going (one at a time), the units it has
// delivered so far (the live preview), its route, and the page's step-navigation lock, which a run, an
// edit, an image request or a canvas job holds. The page checks and asks before a run starts, shows what
// the run reports, and says when it has shown the outcome (`finish`): the run holds the page until then.
class StoryboardGenerationRun : public QObject {
    Q_OBJECT
public:
    // `display_engine` annotates the delivered units for the preview; `page` is the parent of the boxes
    // and counts the workers as its running work.
    StoryboardGenerationRun(ProjectContext ctx, StoryboardEngineFactory engine_factory,
                            std::shared_ptr<StoryboardEngine> display_engine, QWidget* page);

    // The user's fixed route for a run, or nothing after a box has said why there is none.
    std::optional<StoryboardRunRoute> route_for_run();
    // Starts `run` on a worker of its own; the run holds the page from now until `finish`.
    void start(StoryboardEpisodeRun run);
    // The page has shown the run's outcome.
    void finish() { active_ = false; }
    bool active() const { return active_; }
    // The worker of the run going, until it has reported its outcome.
    StoryboardEpisodeWorker* worker() const { return worker_; }
    // "第7步分镜生成" (or its asset-prompt run) while a worker runs; empty otherwise.
    QString model_run_name() const;
    // "{route label} / {model}" of the run going, until its outcome has been shown.
    const QString& route() const { return route_; }

    // The units delivered by the run going, annotated for display, one per unit number.
    const std::vector<Json>& live_units() const { return live_units_; }
    void clear_live_units() { live_units_.clear(); }
    // The stored units with the delivered ones in place of theirs, in unit order.
    Json with_live_units(const Json& stored_units) const;

    // The status line an asset-prompt run shows when it has ended (its question computed it).
    void set_done_text(QString text) { done_text_ = std::move(text); }
    QString take_done_text() { return std::exchange(done_text_, QString()); }

    // What else holds the navigation lock besides the worker (edits, image requests, canvas jobs).
    void set_other_work(std::function<bool()> other_work) { other_work_ = std::move(other_work); }
    // Recounts the lock; `generation_forced` stands for the worker when given.
    void sync_lock(std::optional<bool> generation_forced = std::nullopt);
    bool locked() const { return locked_; }

    // At shutdown: the outcomes of the workers reach nobody any more.
    void mute();
    // Waits up to `ms` for each worker started; true when all have ended.
    bool wait(int ms);

signals:
    void progress(int percent, const QString& text);
    void route_status(const QString& text);
    // A unit the run has delivered, as it came (the preview keeps it annotated).
    void unit_ready(const zorvan::Json& unit);
    void completed(const zorvan::Json& result);
    void failed(const QString& message);
    void lock_changed(bool locked);

private:
    void keep_live_unit(const Json& unit);

    ProjectContext ctx_;
    StoryboardEngineFactory engine_factory_;
    std::shared_ptr<StoryboardEngine> display_engine_;
    QWidget* page_;
    AiCredentialService credentials_;
    AiRoutePreferenceService route_preferences_;
    bool active_ = false;
    StoryboardEpisodeWorker* worker_ = nullptr;
    // Every worker started until it has deleted itself, for the shutdown.
    std::vector<QPointer<StoryboardEpisodeWorker>> started_;
    std::vector<Json> live_units_;
    QString route_;
    QString done_text_;
    std::function<bool()> other_work_;
    bool locked_ = false;
};

} // namespace zorvan
