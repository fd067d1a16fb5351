#include "ui/storyboard/storyboard_page_view.h"

#include "ui/shell/failure_text.h"
#include "ui/storyboard/storyboard_page_support.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace zorvan {

using storyboard_ui::member;
using storyboard_ui::q;
using storyboard_ui::scalar_form;
using storyboard_ui::whole;

Json StoryboardPageView::to_json() const {
    Json packed{{"summaries", summaries}, {"dossier", dossier}, {"error", error.toStdString()}};
    if (!dossier_read) {
        packed["dossier_read"] = false;
    }
    if (episode_index) {
        packed["episode_index"] = *episode_index;
    }
    if (episode) {
        packed["episode"] = *episode;
    }
    return packed;
}

StoryboardPageView StoryboardPageView::from_json(const Json& packed) {
    StoryboardPageView view;
    if (const Json& summaries = member(packed, "summaries"); summaries.is_array()) {
        view.summaries = summaries;
    }
    if (const Json& index = member(packed, "episode_index"); !index.is_null()) {
        view.episode_index = static_cast<int>(whole(index));
    }
    if (const Json& episode = member(packed, "episode"); episode.is_object()) {
        view.episode = episode;
    }
    if (const Json& dossier = member(packed, "dossier"); dossier.is_object()) {
        view.dossier = dossier;
    }
    view.dossier_read = member(packed, "dossier_read") != Json(false);
    view.error = q(scalar_form(member(packed, "error")));
    return view;
}

std::optional<int> choose_shown_episode(const Json& summaries, std::optional<int> selected,
                                        std::optional<int> last_shown) {
    std::vector<int> listed;
    std::optional<int> first_open;
    if (summaries.is_array()) {
        for (const Json& summary : summaries) {
            if (!summary.is_object()) {
                continue;
            }
            const int index = static_cast<int>(whole(member(summary, "episode_index")));
            if (!first_open && scalar_form(member(summary, "status")) != "APPROVED") {
                first_open = index;
            }
            listed.push_back(index);
        }
    }
    if (listed.empty()) {
        return std::nullopt;
    }
    auto is_listed = [&](int index) {
        return std::find(listed.begin(), listed.end(), index) != listed.end();
    };
    // Without a choice the page opens on the episode the user was working on: the one shown last in this
    // session, else the first not yet approved, else the last.
    const std::optional<int> wanted = selected ? selected : last_shown;
    if (wanted && is_listed(*wanted)) {
        return wanted;
    }
    return selected ? listed.front() : first_open.value_or(listed.back());
}

StoryboardPageView read_storyboard_page_view(StoryboardEngine& engine, const ProjectContext& ctx,
                                             std::optional<int> selected, std::optional<int> last_shown,
                                             bool with_dossier) {
    StoryboardPageView view;
    try {
        Json summaries = engine.list_episodes(ctx);
        if (summaries.is_array()) {
            view.summaries = std::move(summaries);
        }
    } catch (const std::exception& error) {
        view.error = failure_text(error);
    }
    view.episode_index = choose_shown_episode(view.summaries, selected, last_shown);
    if (view.episode_index) {
        try {
            view.episode = storyboard_ui::read_display_episode(engine, ctx, *view.episode_index);
        } catch (const std::exception& error) {
            view.error = failure_text(error);
        }
    }
    view.dossier_read = with_dossier;
    try {
        if (!with_dossier) {
            return view;
        }
        // Only the dossier is read of the rest of the workspace.
        if (Json dossier = engine.get_visual_world_dossier(ctx); dossier.is_object()) {
            view.dossier = std::move(dossier);
        }
    } catch (const std::exception&) {
        // Without a readable workspace the page shows what it has without the dossier's counts.
    }
    return view;
}

} // namespace zorvan
