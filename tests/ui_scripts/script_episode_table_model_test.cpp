// Step 5's episode rows: an episode read again changes its own row only.

#include "ui/scripts/script_episode_table_model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvan::script_episode_table_model_test {

// An episode, with a current script of that review state unless `review` is empty.
ScriptWorkspaceItem episode_item(int episode, const std::string& review = {}) {
    // Fills in the episode part in every case; an empty `review` leaves `script` unset, which the
    // table shows as an episode not started.
    ScriptWorkspaceItem out;
    out.episode.episode_index = episode;
    out.episode.episode_title = "第" + std::to_string(episode) + "集";
    out.episode.planned_duration_seconds = 60;
    if (!review.empty()) {
        db::EpisodeScriptRevision script;
        script.id = "S" + std::to_string(episode);
        script.version_no = 1;
        script.script_title = "剧本" + std::to_string(episode);
        script.target_duration_seconds = 58;
        script.risk_level = "GREEN";
        script.human_review_status = review;
        out.script = script;
        // Set only along with a script, so an item without one carries no context either.
        out.context_profile_id = "C1";
    }
    return out;
}

// Reads the episode number that column 0 holds under Qt::UserRole, so the rows are identified
// without relying on any displayed text.
std::vector<int> shown_episodes(const ScriptEpisodeTableModel& model) {
    std::vector<int> out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out.push_back(model.index(row, 0).data(Qt::UserRole).toInt());
    }
    return out;
}

// What the model told its views.
struct Signals {
    // The lambdas keep `this` and no context object ends the connections, so the object must not
    // be copied or moved, and the model must send no signal after it is gone.
    explicit Signals(const QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& from, const QModelIndex& to) {
                             changed.push_back({from, to});
                         });
        // Counts signals, not rows: several rows inserted at once would add one.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this] { ++inserted; });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this] { ++removed; });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++reset; });
    }
    // A plain QModelIndex does not follow later inserts or removals, so these are compared before
    // the model changes again.
    std::vector<std::pair<QModelIndex, QModelIndex>> changed;
    int inserted = 0;
    int removed = 0;
    int reset = 0;
};

// A starting table, one fresh read of episode 2, and the signals and rows that must result.
struct ReplaceCase {
    const char* name;
    const char* filter;
    std::vector<ScriptWorkspaceItem> items;
    ScriptWorkspaceItem fresh; // a new read of episode 2
    int changed;               // dataChanged signals
    int inserted;
    int removed;
    std::vector<int> shown_after;
};

// Four outcomes of replacing one item: the row changes, stays silent because its texts are equal,
// enters the filtered rows, or leaves them. Each case expects at most one signal.
TEST(ScriptEpisodeTableModelTest, AnEpisodeReadAgainChangesOnlyItsOwnRow) {
    const std::vector<ReplaceCase> cases = {
        {"new script",
         "all",
         {episode_item(1), episode_item(2), episode_item(3)},
         episode_item(2, "PENDING"),
         1,
         0,
         0,
         {1, 2, 3}},
        {"same texts",
         "all",
         {episode_item(1), episode_item(2), episode_item(3)},
         episode_item(2),
         0,
         0,
         0,
         {1, 2, 3}},
        {"now passes the filter",
         "approved",
         {episode_item(1, "APPROVED"), episode_item(2, "PENDING"), episode_item(3, "APPROVED")},
         episode_item(2, "APPROVED"),
         0,
         1,
         0,
         {1, 2, 3}},
        {"no longer passes the filter",
         "approved",
         {episode_item(1, "APPROVED"), episode_item(2, "APPROVED"), episode_item(3, "APPROVED")},
         episode_item(2, "NEEDS_REVISION"),
         0,
         0,
         1,
         {1, 3}},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptEpisodeTableModel model;
        model.set_filter(QString::fromLatin1(c.filter));
        model.set_items(c.items);
        model.refill();
        // Connected only after the first fill, so that the signals of the filling itself are not
        // counted.
        const Signals told(model);

        ASSERT_TRUE(model.replace_item(2, c.fresh));

        EXPECT_EQ(static_cast<int>(told.changed.size()), c.changed);
        EXPECT_EQ(told.inserted, c.inserted);
        EXPECT_EQ(told.removed, c.removed);
        // A reset makes Qt's views drop their selection, so replacing one episode must do without
        // it.
        EXPECT_EQ(told.reset, 0);
        // Also proves the position: an episode that newly passes the filter lands between 1 and 3,
        // not at the end.
        EXPECT_EQ(shown_episodes(model), c.shown_after);
        if (!told.changed.empty()) {
            const auto& [from, to] = told.changed.front();
            EXPECT_EQ(from, model.index(1, 0));
            // One signal spans the whole row, from column 0 to the last, because a new script can
            // change several cells.
            EXPECT_EQ(to, model.index(1, ScriptEpisodeTableModel::COLUMN_COUNT - 1));
            EXPECT_EQ(model.index(1, 3).data().toString(), QStringLiteral("V1"));
        }
    }
}

// The model holds its items and failures apart from the texts it shows; refill() is what carries
// the first over to the second.
TEST(ScriptEpisodeTableModelTest, ARowKeepsItsTextsUntilItIsFilledAgain) {
    ScriptEpisodeTableModel model;
    model.set_items({episode_item(1), episode_item(2)});
    model.refill();
    EXPECT_EQ(model.index(1, 5).data().toString(), QStringLiteral("未开始"));

    // A failure shows once the rows are filled again, as a fresh read of every episode does.
    model.set_failure(2, "超时");
    // Still the old text: noting a failure does not touch the row by itself.
    EXPECT_EQ(model.index(1, 5).data().toString(), QStringLiteral("未开始"));
    model.refill();
    EXPECT_EQ(model.index(1, 4).data().toString(), QStringLiteral("生成失败"));
    EXPECT_EQ(model.index(1, 5).data().toString(), QStringLiteral("点击重试"));

    // An episode the model does not hold once is the plan changing: nothing is replaced.
    EXPECT_FALSE(model.replace_item(9, episode_item(9)));
    // Episode 9 had no match and episode 2 now has two. With two there is no single row to
    // replace, so both calls return false.
    model.set_items({episode_item(1), episode_item(2), episode_item(2)});
    EXPECT_FALSE(model.replace_item(2, episode_item(2, "PENDING")));
}

} // namespace zorvan::script_episode_table_model_test
