/*
 * Runs one storyboard generation at a time on a worker and passes its reports on to the page.
 * start creates the worker and takes the navigation lock; each delivered unit is kept as an
 * annotated copy for the preview, and the outcome arrives as completed or failed. The worker
 * pointer, the route text and the lock are separate state that ends at different moments, so the
 * order of the steps matters.
 */
#include "ui/storyboard/storyboard_generation_run.h"

#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"
#include "ui/shell/step_pages.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <QWidget>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::whole;

StoryboardGenerationRun::StoryboardGenerationRun(ProjectContext ctx, StoryboardEngineFactory engine_factory,
                                                 std::shared_ptr<StoryboardEngine> display_engine,
                                                 QWidget* page)
    : QObject(page), ctx_(std::move(ctx)), engine_factory_(std::move(engine_factory)),
      display_engine_(std::move(display_engine)), page_(page) {}

std::optional<StoryboardRunRoute> StoryboardGenerationRun::route_for_run() {
    std::optional<StoryboardRunRoute> route;
    try {
        route = storyboard_run::route(credentials_, route_preferences_.get_provider());
    } catch (const std::exception& error) {
        // An error while the route is looked up gets a warning with its text, a missing route only
        // a notice. Both return nothing, so the caller needs no box of its own.
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("智能引擎服务尚未配置"),
                           failure_text(error));
        return std::nullopt;
    }
    if (!route) {
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("智能引擎服务尚未配置"),
                           QString::fromUtf8(storyboard_run::MISSING_KEY));
    }
    return route;
}

void StoryboardGenerationRun::start(StoryboardEpisodeRun run) {
    // Read before run is moved into the worker below.
    route_ = StoryboardEpisodeWorker::route_text(run.provider, run.model);
    active_ = true;
    live_units_.clear();
    auto* worker = new StoryboardEpisodeWorker(ctx_, std::move(run), engine_factory_);
    worker_ = worker;
    // These pointers turn null by themselves when a worker is deleted, so mute and wait can go
    // through old entries.
    started_.emplace_back(worker);
    PageWork::of(page_)->follow(worker);
    connect(worker, &StoryboardEpisodeWorker::progress_changed, this, &StoryboardGenerationRun::progress);
    connect(worker, &StoryboardEpisodeWorker::route_status, this, &StoryboardGenerationRun::route_status);
    connect(worker, &StoryboardEpisodeWorker::unit_ready, this, &StoryboardGenerationRun::keep_live_unit);
    // The route is the page's to show with the outcome; it goes once the outcome has been shown.
    connect(worker, &StoryboardEpisodeWorker::completed, this, [this](const Json& result) {
        // Cleared before the signal, so that a page calling sync_lock in its handler no longer
        // counts this worker.
        worker_ = nullptr;
        emit completed(result);
        route_.clear();
    });
    connect(worker, &StoryboardEpisodeWorker::failed, this, [this](const QString& message) {
        worker_ = nullptr;
        // A failed run must not leave its closing line for the next one.
        done_text_.clear();
        emit failed(message);
        route_.clear();
    });
    connect(worker, &StoryboardEpisodeWorker::finished, worker, &QObject::deleteLater);
    sync_lock();
    worker->start();
}

QString StoryboardGenerationRun::model_run_name() const {
    if (worker_ == nullptr) {
        return {};
    }
    return worker_->run_settings().asset_only ? QStringLiteral("第7步资产提示词生成")
                                              : QStringLiteral("第7步分镜生成");
}

void StoryboardGenerationRun::keep_live_unit(const Json& unit) {
    if (!unit.is_object()) {
        return;
    }
    const long long index = whole(member(unit, "unit_index"));
    // A unit delivered again replaces its earlier copy and moves to the end; with_live_units
    // restores the order.
    live_units_.erase(
        std::remove_if(live_units_.begin(), live_units_.end(),
                       [&](const Json& held) { return whole(member(held, "unit_index")) == index; }),
        live_units_.end());
    Json shown = unit;
    storyboard_ui::annotate_for_display(*display_engine_, shown);
    live_units_.push_back(std::move(shown));
    // Sends the unit as delivered, without the display annotations.
    emit unit_ready(unit);
}

Json StoryboardGenerationRun::with_live_units(const Json& stored_units) const {
    std::map<long long, Json> merged;
    if (stored_units.is_array()) {
        for (const Json& held : stored_units) {
            // emplace keeps the first stored unit of an index, while the assignment below
            // overwrites. Stored 1, 2, 3 with live 2 and 4 gives 1, live 2, 3, 4.
            merged.emplace(whole(member(held, "unit_index")), held);
        }
    }
    for (const Json& live : live_units_) {
        merged[whole(member(live, "unit_index"))] = live;
    }
    Json units = Json::array();
    for (auto& [key, value] : merged) {
        units.push_back(std::move(value));
    }
    return units;
}

void StoryboardGenerationRun::sync_lock(std::optional<bool> generation_forced) {
    // The forced value replaces only the worker's share: with false, other work still holds the
    // lock.
    const bool locked = generation_forced.value_or(worker_ != nullptr) || (other_work_ && other_work_());
    if (locked == locked_) {
        return;
    }
    locked_ = locked;
    emit lock_changed(locked);
}

void StoryboardGenerationRun::mute() {
    // Late outcomes must not open boxes over a closing window.
    for (const QPointer<StoryboardEpisodeWorker>& worker : started_) {
        if (worker) {
            // Cuts only the connections to this object; the worker's own deleteLater on finished
            // stays.
            disconnect(worker, nullptr, this, nullptr);
        }
    }
}

bool StoryboardGenerationRun::wait(int ms) {
    bool ended = true;
    for (const QPointer<StoryboardEpisodeWorker>& worker : started_) {
        // The limit applies to each worker in turn, so two busy workers can take twice `ms`.
        if (worker && !worker->wait(ms)) {
            ended = false;
        }
    }
    return ended;
}

} // namespace zorvan
