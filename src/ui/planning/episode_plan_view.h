#pragma once

#include "core/json.h"
#include "services/planning/episode_plan_service.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace zorvan {

// What the step-4 table and summary show of the formal plans, and whether step 4 may be confirmed.
struct EpisodePlanView {
    // Summary tones of the plans: to review (fallbacks, an old quality gate), good.
    static const QString TONE_REVIEW;
    static const QString TONE_GOOD;

    std::vector<QStringList> rows;
    QString summary;
    QString tone;
    bool ready = false;

    static EpisodePlanView of(const std::vector<db::EpisodePlan>& plans);
    // The same, each plan's notes taken from the episode of the same index in `candidate` when it has
    // one (the candidate the plans were stored from) instead of parsed from the plan.
    static EpisodePlanView of(const std::vector<db::EpisodePlan>& plans, const Json* candidate);

    // "20分05秒", or "20分钟" on whole minutes.
    static QString format_total_time(long long seconds);
    // The provider's label in the route text ("未知线路" for an empty identifier).
    static QString route_provider_label(const std::string& provider);
};

} // namespace zorvan
