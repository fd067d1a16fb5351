/*
 * Presents the pending candidate of an episode plan and carries out what the user decides about
 * it: marking, retiming, adopting or discarding. A step reads the candidate through the plan
 * service on a worker, then asks the user, then sends the change to a worker again; the closure a
 * worker returns is applied on the GUI thread. busy_ covers those worker trips and turns away a
 * second read while one is under way. A changed candidate is shown from the JSON that the change
 * returned, so it is not read again. Boundary re-plans and the return to the formal plans leave as
 * signals for others to act on.
 */
#include "ui/planning/episode_candidate_review.h"

#include "core/py_values.h"
#include "core/text.h"
#include "services/planning/episode_plan_support.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"
#include "ui/shell/widgets/page_support.h"

#include <QHBoxLayout>
#include <QItemSelection>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <exception>
#include <set>
#include <utility>

namespace zorvan {

using planning_ui::EM_DASH;
using planning_ui::EN_DASH;
using planning_ui::q;
using planning_ui::set_look;
using theme::style_primary_button;
using theme::style_secondary_button;

namespace {

// Issues with these codes are counted in the report as already corrected and never become
// reminders.
const std::set<std::string> FIXED_LOCALLY = {"MODEL_FIELDS_COMPLETED_LOCALLY",
                                             "INVALID_OPENING_HOOK_COMPLETED_LOCALLY"};
// These codes turn into duration reminders, at most one for an episode, and mark the episodes that
// the suggested durations apply to. A code added here also needs its wording in
// _candidate_user_review, where the last branch takes whatever the first two do not.
const std::set<std::string> CAPACITY_CODES = {"ADAPTATION_TIME_TOO_LONG", "ADAPTATION_TIME_TOO_SHORT",
                                              "ADAPTATION_CONTRACT_CONFLICT"};
constexpr std::size_t TECHNICAL_DETAIL_LIMIT = 50;
// Trimming the heap holds the allocator's locks, which would slow the painting of what was just shown.
constexpr int RELEASE_AFTER_SHOWN_MS = 300;

// A static object, so that object_member() can return a reference that stays valid when the member
// is missing.
const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

const Json& empty_array() {
    static const Json empty = Json::array();
    return empty;
}

using plan_support::find_member;

// Never fails: a missing member or one of another type reads as an empty object. Lookups can
// therefore be nested, as in audit_issues(), without a test at each level.
const Json& object_member(const Json& object, const char* key) {
    const Json* value = find_member(object, key);
    return value != nullptr && value->is_object() ? *value : empty_object();
}

const Json& array_member(const Json& object, const char* key) {
    const Json* value = find_member(object, key);
    return value != nullptr && value->is_array() ? *value : empty_array();
}

// A whole number of the mapping; 0 for a missing or unreadable value.
int int_of(const Json& object, const char* key) {
    // Clamped before the cast, so that a number beyond int, such as 3000000000, becomes 2147483647
    // instead of wrapping to a negative value. Since a missing value also gives 0, callers treat 0
    // as "not given".
    const std::optional<long long> number = py::read_int(object, key);
    return number ? static_cast<int>(std::clamp<long long>(*number, INT_MIN, INT_MAX)) : 0;
}

// Text of the mapping's value; empty for a missing or null value.
QString qtext(const Json& object, const char* key) {
    return q(py::text_form(object, key));
}

// The fallback serves for a missing, a null and an empty text alike.
QString text_or(const Json& object, const char* key, const QString& fallback) {
    const QString text = qtext(object, key);
    return text.isEmpty() ? fallback : text;
}

std::string code_of(const Json& issue) {
    return qtext(issue, "code").toStdString();
}

// The integers of a list value, in order.
std::vector<int> integers_of(const Json& list) {
    // Items that cannot be read as integers are left out, so the result may be shorter than the
    // list. Repeats and order are kept; a caller that needs a sorted window has to see to that
    // itself, as ask_window_adjustment() does.
    std::vector<int> out;
    if (!list.is_array()) {
        return out;
    }
    for (const Json& item : list) {
        if (const auto number = py::read_int(item)) {
            out.push_back(static_cast<int>(std::clamp<long long>(*number, INT_MIN, INT_MAX)));
        }
    }
    return out;
}

// The mark's episode indices when the mark is a mapping.
std::vector<int> marked_indices(const Json& candidate) {
    const Json* mark = find_member(candidate, "adjustment_mark");
    if (mark == nullptr || !mark->is_object()) {
        return {};
    }
    const Json* indices = find_member(*mark, "episode_indices");
    return indices != nullptr ? integers_of(*indices) : std::vector<int>{};
}

// Upper-cased so that the comparisons with DURATION and BOUNDARY ignore the case in the stored
// candidate. A candidate without a mark gives an empty text, which matches neither.
QString mark_kind(const Json& candidate) {
    return qtext(object_member(candidate, "adjustment_mark"), "kind").toUpper();
}

// The candidate's episodes by episode index (the first of a repeated index wins).
std::map<int, const Json*> episodes_by_index(const Json& candidate) {
    // The map holds pointers into `candidate`, which must outlive it and stay unchanged. Never
    // pass a temporary.
    std::map<int, const Json*> out;
    for (const Json& episode : array_member(candidate, "episodes")) {
        if (episode.is_object()) {
            out.emplace(int_of(episode, "episode_index"), &episode);
        }
    }
    return out;
}

// As with the episodes, the pointers refer into `candidate`. Entries that are not objects are
// skipped, so the count can be lower than the length of the stored list.
std::vector<const Json*> audit_issues(const Json& candidate) {
    std::vector<const Json*> out;
    for (const Json& issue : array_member(object_member(candidate, "audit"), "issues")) {
        if (issue.is_object()) {
            out.push_back(&issue);
        }
    }
    return out;
}

// The episode's estimated nominal seconds: feasibility first, then the capacity profile.
int episode_nominal(const Json& episode) {
    // An estimate of 0 counts as absent. With 0 or nothing under adaptation_feasibility and 75
    // under capacity_profile the result is 75; with both missing it is 0, and the callers then
    // make no suggestion.
    const Json& notes = object_member(episode, "planning_notes");
    const int nominal = int_of(object_member(notes, "adaptation_feasibility"), "estimated_seconds_nominal");
    return nominal != 0 ? nominal
                        : int_of(object_member(notes, "capacity_profile"), "performance_seconds_nominal");
}

// Two or three ascending indices without a gap.
bool is_window(const std::vector<int>& indices) {
    // Tests the order as given: {4, 5, 6} passes, while {4, 6}, {5, 4}, {4} and {4, 5, 6, 7} fail.
    // The input is neither sorted nor freed of repeats here.
    if (indices.size() < 2 || indices.size() > 3) {
        return false;
    }
    for (std::size_t i = 1; i < indices.size(); ++i) {
        if (indices[i] != indices[i - 1] + 1) {
            return false;
        }
    }
    return true;
}

QString join_numbers(const std::vector<int>& numbers, const QString& separator) {
    QStringList parts;
    for (int number : numbers) {
        parts << QString::number(number);
    }
    return parts.join(separator);
}

} // namespace

const QString EpisodeCandidateReview::REPORT_REMINDERS =
    QStringLiteral("background:#fff7ed;color:#9a3412;border:1px solid #fdba74;border-radius:6px;padding:8px;"
                   "font-weight:700;");
const QString EpisodeCandidateReview::REPORT_CLEAN =
    QStringLiteral("background:#ecfdf3;color:#137333;border:1px solid #abefc6;border-radius:6px;padding:8px;"
                   "font-weight:700;");

EpisodeCandidateReview::EpisodeCandidateReview(const ProjectContext& ctx,
                                               std::shared_ptr<EpisodePlanService> plans, QTableWidget* table,
                                               Runner run, QWidget* page)
    : QObject(page), ctx_(ctx), plans_(std::move(plans)), table_(table), run_(std::move(run)), page_(page) {
    // The widgets are created as children of the page but put into no layout; the page does that
    // through the place_ methods, at the spots it chooses. Their slots use `this` as context, so
    // the connections end with this object.
    setObjectName(QStringLiteral("candidateReview"));
    report_label_ = new QLabel(page);
    report_label_->setObjectName(QStringLiteral("candidateReport"));
    report_label_->setTextFormat(Qt::PlainText);
    report_label_->setWordWrap(true);
    report_label_->hide();

    mark_button_ = style_secondary_button(new QPushButton(QStringLiteral("标记为待调整"), page));
    view_reminders_button_ = style_secondary_button(new QPushButton(QStringLiteral("查看优化提醒"), page));
    apply_button_ = style_primary_button(new QPushButton(QStringLiteral("采用本次分集"), page));
    suggested_button_ = style_secondary_button(new QPushButton(QStringLiteral("按建议调整时长"), page));
    marked_adjust_button_ = style_secondary_button(new QPushButton(QStringLiteral("AI调整已标记分界"), page));
    keep_current_button_ = style_secondary_button(new QPushButton(QStringLiteral("保留当前方案"), page));
    more_button_ = style_secondary_button(new QPushButton(QStringLiteral("更多操作"), page));
    mark_button_->setObjectName(QStringLiteral("markForAdjustmentButton"));
    view_reminders_button_->setObjectName(QStringLiteral("viewRemindersButton"));
    apply_button_->setObjectName(QStringLiteral("applyCandidateButton"));
    suggested_button_->setObjectName(QStringLiteral("suggestedDurationsButton"));
    marked_adjust_button_->setObjectName(QStringLiteral("markedAdjustButton"));
    keep_current_button_->setObjectName(QStringLiteral("keepCurrentButton"));
    more_button_->setObjectName(QStringLiteral("candidateMoreButton"));

    more_menu_ = new QMenu(more_button_);
    more_menu_->setObjectName(QStringLiteral("candidateMoreMenu"));
    // The menu opens the same reminder box as the button of that name, so both entries must keep
    // calling the same method.
    more_menu_->addAction(QStringLiteral("查看优化提醒"), this, [this] { view_pending_candidate(); });
    more_menu_->addAction(QStringLiteral("查看技术详情"), this,
                          [this] { view_candidate_technical_details(); });
    more_menu_->addSeparator();
    more_menu_->addAction(QStringLiteral("直接调整所选集时长"), this,
                          [this] { adjust_candidate_duration(); });
    more_menu_->addAction(QStringLiteral("直接调整所选相邻分界"), this,
                          [this] { adjust_candidate_boundaries(); });
    more_menu_->addSeparator();
    more_menu_->addAction(QStringLiteral("恢复规则初稿"), this, [this] { emit rule_draft_requested(); });
    more_menu_->addAction(QStringLiteral("放弃本次候选"), this, [this] { discard_pending_candidate(); });
    connect(more_button_, &QPushButton::clicked, this,
            [this] { more_menu_->popup(popup_position(more_button_, more_menu_->sizeHint())); });
    // Hidden until a candidate is shown. This has to follow the creation of the label and the
    // buttons, because set_controls_visible() walks through them.
    set_controls_visible(false);

    connect(mark_button_, &QPushButton::clicked, this, [this] { mark_selected_for_adjustment(); });
    connect(view_reminders_button_, &QPushButton::clicked, this, [this] { view_pending_candidate(); });
    connect(apply_button_, &QPushButton::clicked, this, [this] { apply_pending_candidate(); });
    connect(suggested_button_, &QPushButton::clicked, this, [this] { adjust_suggested_durations(); });
    connect(marked_adjust_button_, &QPushButton::clicked, this, [this] { run_marked_adjustment(); });
    // Keeping the current plans touches nothing in storage: the candidate stays pending and can be
    // opened again later. Deleting it is the separate discard entry of the menu.
    connect(keep_current_button_, &QPushButton::clicked, this, [this] { emit formal_plans_requested(); });
}

void EpisodeCandidateReview::place_report(QVBoxLayout* body) {
    body->addWidget(report_label_);
}

void EpisodeCandidateReview::place_marking(QHBoxLayout* row) {
    row->addWidget(mark_button_);
    row->addWidget(view_reminders_button_);
}

void EpisodeCandidateReview::place_actions(QVBoxLayout* body) {
    auto* candidate_row = new QHBoxLayout();
    candidate_row->setSpacing(8);
    for (QPushButton* button :
         {apply_button_, suggested_button_, marked_adjust_button_, keep_current_button_, more_button_}) {
        candidate_row->addWidget(button);
    }
    candidate_row->addStretch(1);
    body->addLayout(candidate_row);
}

// Affects the mark button alone; the visibility of the controls is handled apart from it, in
// set_controls_visible().
void EpisodeCandidateReview::set_marking_enabled(bool enabled) {
    mark_button_->setEnabled(enabled);
}

// set_controls_visible() works from this list, so a new candidate button that is missing here
// would stay on screen without a candidate.
std::vector<QPushButton*> EpisodeCandidateReview::buttons() const {
    return {mark_button_,          view_reminders_button_, apply_button_, suggested_button_,
            marked_adjust_button_, keep_current_button_,   more_button_};
}

// ---- reminders -----------------------------------------------------------------------------------

EpisodeCandidateReview::UserReview EpisodeCandidateReview::_candidate_user_review(const Json& candidate) {
    // Sorts the audit issues into those corrected already and those the user should hear about.
    // Capacity issues are gathered by episode first and worded as duration reminders; a second
    // pass words the remaining ones as content reminders. Nothing but `candidate` is read, so the
    // same candidate always gives the same review.
    UserReview review;
    const std::map<int, const Json*> episodes = episodes_by_index(candidate);
    const std::vector<const Json*> issues = audit_issues(candidate);

    std::map<int, const Json*> first_capacity;
    for (const Json* issue : issues) {
        const std::string code = code_of(*issue);
        if (FIXED_LOCALLY.count(code) > 0) {
            review.fixed_locally.push_back(*issue);
        }
        // A capacity issue without a positive episode index has no episode whose duration could be
        // changed. It gets no duration reminder, and the second pass leaves it out too; it can
        // still be read in the technical details.
        const int index = int_of(*issue, "episode_index");
        if (index > 0 && CAPACITY_CODES.count(code) > 0) {
            // emplace keeps the first issue of an episode. If episode 3 is listed as too long and
            // later as a contract conflict, only the first wording appears. The map also puts the
            // duration reminders in ascending episode order, whatever the order in the audit.
            first_capacity.emplace(index, issue);
        }
    }

    for (const auto& [index, issue] : first_capacity) {
        int nominal = int_of(*issue, "estimated_seconds_nominal");
        if (nominal == 0) {
            nominal = int_of(*issue, "performance_seconds_nominal");
        }
        const int low = int_of(*issue, "estimated_seconds_low");
        const int high = int_of(*issue, "estimated_seconds_high");
        const QString mode = text_or(*issue, "adaptation_mode_label", QStringLiteral("当前改编模式"));
        // The issue's own planned duration wins, as it is the value that the issue was reported
        // with. The episode's value is a fallback, and 0 remains when neither is there.
        int planned = int_of(*issue, "planned_duration_seconds");
        if (planned == 0) {
            const auto episode = episodes.find(index);
            planned = episode != episodes.end() ? int_of(*episode->second, "planned_duration_seconds") : 0;
        }
        // A range is given only when both ends are known: 40 and 60 give a range from 40 to 60
        // seconds, while a missing low end leads to the single nominal figure.
        const QString estimate = low != 0 && high != 0
                                     ? QStringLiteral("约%1%2%3秒").arg(low).arg(EM_DASH).arg(high)
                                     : QStringLiteral("约%1秒").arg(nominal);
        const std::string code = code_of(*issue);
        QString advice;
        // The last branch stands for ADAPTATION_TIME_TOO_SHORT, the one capacity code left after
        // the two tests.
        if (code == "ADAPTATION_TIME_TOO_LONG") {
            advice = QStringLiteral(
                "边界完整，按%1粗估%2，当前参考%3秒明显偏长；可缩短参考时长，也可保留慢节奏。");
        } else if (code == "ADAPTATION_CONTRACT_CONFLICT") {
            advice = QStringLiteral(
                "边界完整，但按%1粗估%2，当前参考%3秒差距过大；建议增加时长、增加总集数或降低剧情保留程度。");
        } else {
            advice = QStringLiteral("边界完整，按%1粗估%2，当前参考%"
                                    "3秒偏紧；可增加参考时长，也可保持现状交由第5步按所选模式压缩。");
        }
        // The three values are put in with one arg() call. Chained calls would scan the mode label
        // again, and a "%2" inside that text from the candidate would be replaced. The episode
        // prefix is formatted on its own before it is joined, so its %1 does not mix with the
        // advice's.
        review.reminders.push_back(
            {{index},
             QStringLiteral("DURATION"),
             QStringLiteral("第%1集：").arg(index) + advice.arg(mode, estimate, QString::number(planned))});
    }

    std::vector<Reminder> others;
    for (const Json* issue : issues) {
        const std::string code = code_of(*issue);
        // Corrected issues are counted elsewhere and capacity issues have their reminder above.
        // POSSIBLE_CERTAINTY_UPGRADE is kept from the user here and shows up in the technical
        // details alone.
        if (FIXED_LOCALLY.count(code) > 0 || CAPACITY_CODES.count(code) > 0 ||
            code == "POSSIBLE_CERTAINTY_UPGRADE") {
            continue;
        }
        const int index = int_of(*issue, "episode_index");
        Reminder reminder;
        reminder.kind = QStringLiteral("CONTENT");
        // Index 0 means that the issue names no episode. The indices then stay empty, the wording
        // speaks of the candidate as a whole, and no table row gets a note from it.
        if (index != 0) {
            reminder.indices = {index};
        }
        if (code == "CROSS_EPISODE_SOURCE_LEAK") {
            reminder.text =
                QStringLiteral("第%1集：可能带入相邻集原文，建议复核内容归属或调整相邻分界。").arg(index);
        } else if (code == "MODEL_STORY_FIELDS_INCOMPLETE") {
            reminder.text = QStringLiteral("第%1集：模型返回的制作信息不完整，建议复核后再采用。").arg(index);
        } else if (index != 0) {
            reminder.text = QStringLiteral("第%1集：存在一项需要复核的内容。").arg(index);
        } else {
            reminder.text = QStringLiteral("本次候选存在一项整体设置需要复核。");
        }
        // Different codes can lead to the same general sentence. Two unlisted codes on episode 3
        // would print the same line twice and raise the reported count, so a reminder with equal
        // indices and text is added once.
        const bool seen = std::any_of(others.begin(), others.end(), [&](const Reminder& earlier) {
            return earlier.indices == reminder.indices && earlier.text == reminder.text;
        });
        if (!seen) {
            others.push_back(std::move(reminder));
        }
    }
    // Duration reminders come first, by episode, then the content reminders in audit order. The
    // numbered list in the reminder box follows this order.
    review.reminders.insert(review.reminders.end(), others.begin(), others.end());
    return review;
}

// Shortens the reminders to one of two phrases for the table's review column. An episode with a
// duration reminder and two content reminders gets two phrases, since a phrase already present is
// not added again. Reminders without an episode yield nothing here.
std::map<int, QStringList> EpisodeCandidateReview::_episode_reminder_texts(const Json& candidate) {
    std::map<int, QStringList> out;
    for (const Reminder& reminder : _candidate_user_review(candidate).reminders) {
        const QString text = reminder.kind == QLatin1String("DURATION") ? QStringLiteral("建议调整本集时长")
                                                                        : QStringLiteral("建议复核本集内容");
        for (int index : reminder.indices) {
            QStringList& texts = out[index];
            if (!texts.contains(text)) {
                texts << text;
            }
        }
    }
    return out;
}

// ---- report and table ----------------------------------------------------------------------------

std::optional<Json> EpisodeCandidateReview::read_pending_candidate() const {
    // A read that fails looks like having no candidate, so the caller hides the controls instead
    // of showing an error. The call runs on the calling thread; the steps started by a click use
    // with_pending_candidate() instead.
    try {
        return plans_->get_pending_candidate(ctx_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void EpisodeCandidateReview::set_controls_visible(bool visible) {
    for (QPushButton* button : buttons()) {
        button->setVisible(visible);
    }
    report_label_->setVisible(visible);
}

// Pass the candidate whenever it is at hand: without one it is read right here, on the calling
// thread.
void EpisodeCandidateReview::refresh_pending_candidate(const std::optional<Json>& given) {
    show_report(given ? given : read_pending_candidate());
}

void EpisodeCandidateReview::show_report(const std::optional<Json>& candidate) {
    // Runs before the early return, so that a vanished candidate also hides the buttons and the
    // old report.
    set_controls_visible(candidate.has_value());
    if (!candidate) {
        return;
    }
    const UserReview review = _candidate_user_review(*candidate);
    const QString route = text_or(*candidate, "provider", QStringLiteral("未知线路")) +
                          QStringLiteral(" / ") + text_or(*candidate, "model", QStringLiteral("未知模型"));
    const std::vector<int> marked = marked_indices(*candidate);
    const QString mark_text = marked.empty() ? QString()
                                             : QStringLiteral("｜已标记第") + join_numbers(marked, EM_DASH) +
                                                   QStringLiteral("集待调整");
    const Json& audit = object_member(*candidate, "audit");
    // One pass: the route is text from the candidate file and must not take part in the substitution.
    report_label_->setText(
        QStringLiteral("本次候选可以使用｜%1｜共%2集｜参考总时长%3秒｜发现%4项建议调整｜系统已自动修正%5项")
            .arg(route, QString::number(int_of(audit, "episode_count")),
                 QString::number(int_of(audit, "total_duration_seconds")),
                 QString::number(review.reminders.size()), QString::number(review.fixed_locally.size())) +
        mark_text);
    // The look follows the reminders alone. Locally corrected items are counted in the text but do
    // not turn the report to the reminder colours.
    set_look(report_label_, review.reminders.empty() ? REPORT_CLEAN : REPORT_REMINDERS);
}

// Builds one row of nine texts for each episode object and hands them on with the signal; the
// table is not written here. The episode number has to stay first, because selected_episodes() and
// select_episode_rows() read it back from column 0. A new column must be added in the same place
// wherever the rows are consumed.
void EpisodeCandidateReview::show_candidate(const Json& candidate) {
    const std::map<int, QStringList> short_texts = _episode_reminder_texts(candidate);
    const std::vector<int> marked_list = marked_indices(candidate);
    const std::set<int> marked(marked_list.begin(), marked_list.end());
    std::vector<QStringList> rows;
    for (const Json& episode : array_member(candidate, "episodes")) {
        if (!episode.is_object()) {
            continue;
        }
        const int index = int_of(episode, "episode_index");
        const QString start = qtext(episode, "start_chapter");
        const QString end = qtext(episode, "end_chapter");
        // An episode within a single chapter shows that chapter once: 12 to 12 gives "12", and 12
        // to 14 gives both numbers with a dash between.
        const QString chapters = end == start ? start : start + EN_DASH + end;
        QString review = QStringLiteral("无需调整");
        if (const auto found = short_texts.find(index);
            found != short_texts.end() && !found->second.isEmpty()) {
            review = found->second.join(QStringLiteral("；"));
        }
        // The mark goes in front of the review text rather than replacing it, so a marked episode
        // without reminders still says that no adjustment is needed after the prefix.
        if (marked.count(index) > 0) {
            review = QStringLiteral("待调整｜") + review;
        }
        // Chapters and chapter title are again filled in by one arg() call, so a percent sign in a
        // title stays as it is.
        rows.push_back({QString::number(index), qtext(episode, "title"),
                        QStringLiteral("约%1秒").arg(int_of(episode, "planned_duration_seconds")),
                        QStringLiteral("第%1章｜%2").arg(chapters, qtext(episode, "chapter_title")),
                        QString::number(int_of(episode, "source_char_count")), qtext(episode, "core_event"),
                        qtext(episode, "opening_hook"), qtext(episode, "ending_suspense"), review});
    }
    emit candidate_shown(rows);
}

// The selection lists cells, so a selected row turns up once per column; the set reduces them to
// rows in ascending order. Rows whose first cell is missing or not a number are skipped. The
// episodes come in table order, which is_window() relies on to recognise neighbours.
std::vector<int> EpisodeCandidateReview::selected_episodes() const {
    std::set<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedIndexes()) {
        rows.insert(index.row());
    }
    std::vector<int> out;
    for (int row : rows) {
        const QTableWidgetItem* item = table_->item(row, 0);
        bool ok = false;
        const int episode = item != nullptr ? item->text().toInt(&ok) : 0;
        if (ok && std::find(out.begin(), out.end(), episode) == out.end()) {
            out.push_back(episode);
        }
    }
    return out;
}

// Finds the rows by the episode number in column 0, not by position. The ranges are gathered first
// and applied in one call, so listeners hear one selection change for them instead of one per row.
// Numbers without a row are ignored.
void EpisodeCandidateReview::select_episode_rows(const std::vector<int>& indices) {
    table_->clearSelection();
    QItemSelection selection;
    for (int row = 0; row < table_->rowCount(); ++row) {
        const QTableWidgetItem* item = table_->item(row, 0);
        bool ok = false;
        const int episode = item != nullptr ? item->text().toInt(&ok) : 0;
        if (ok && std::find(indices.begin(), indices.end(), episode) != indices.end()) {
            selection.select(table_->model()->index(row, 0),
                             table_->model()->index(row, table_->columnCount() - 1));
        }
    }
    table_->selectionModel()->select(selection, QItemSelectionModel::Select);
}

// Reads the candidate again after the message, because the failed change leaves no candidate JSON
// to show. busy_ must be false before this is called, otherwise the read would be turned away and
// the report would stay as it was.
void EpisodeCandidateReview::report_adjustment_error(const QString& message) {
    prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("无法调整"), message);
    with_pending_candidate([this](const std::optional<Json>& candidate) { show_report(candidate); });
}

// Runs `change` on a worker and `done` with its result on the GUI thread. It sets busy_ without
// testing it, so call it from a step that has just been let through, as the callbacks of
// with_pending_candidate() are. `change` must capture what it needs by value and leave widgets
// alone; its callers here pass a copy of the context.
void EpisodeCandidateReview::change_candidate(std::function<Json(const EpisodePlanService&)> change,
                                              std::function<void(const Json&)> done) {
    busy_ = true;
    // The copied shared pointer keeps the plan service alive while the worker uses it, and spares
    // the worker from reading a member of this object.
    run_([this, change = std::move(change), done = std::move(done),
          plans = plans_]() -> std::function<void()> {
        try {
            // Shared, so that copying the closure on its way to the GUI thread copies a pointer
            // and not the whole candidate.
            auto changed = std::make_shared<const Json>(change(*plans));
            return [this, done, changed] {
                // Released before `done`, which shows boxes and may lead to the next step.
                busy_ = false;
                done(*changed);
            };
        } catch (const std::exception& error) {
            return [this, message = failure_text(error)] {
                busy_ = false;
                report_adjustment_error(message);
            };
        }
    });
}

// ---- dialogs -------------------------------------------------------------------------------------

void EpisodeCandidateReview::view_pending_candidate() {
    with_pending_candidate([this](const std::optional<Json>& candidate) {
        if (!candidate) {
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("没有候选"),
                               QStringLiteral("当前没有待处理的AI分集候选。"));
            // The candidate may have gone since the controls were shown; an empty report hides
            // them.
            show_report(std::nullopt);
            return;
        }
        // The candidate just read is passed on, which saves a second read and keeps the report,
        // the table and the box below on the same data.
        refresh_pending_candidate(candidate);
        show_candidate(*candidate);
        const UserReview review = _candidate_user_review(*candidate);
        QStringList paragraphs;
        paragraphs << QStringLiteral("本次候选可以使用，共发现%1项建议优化。").arg(review.reminders.size());
        if (review.reminders.empty()) {
            paragraphs << QStringLiteral("未发现需要用户处理的项目，可以直接采用。");
        } else {
            QStringList lines;
            for (std::size_t i = 0; i < review.reminders.size(); ++i) {
                lines << QStringLiteral("%1. %2").arg(i + 1).arg(review.reminders[i].text);
            }
            paragraphs << lines.join(QLatin1Char('\n'));
        }
        if (!review.fixed_locally.empty()) {
            paragraphs << QStringLiteral("系统已自动修正%1项结构信息，无需手动处理。")
                              .arg(review.fixed_locally.size());
        }
        paragraphs << QStringLiteral("内部代码和API诊断请在“更多操作 → 查看技术详情”中查看。");
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("分集优化提醒"),
                           paragraphs.join(QStringLiteral("\n\n")));
    });
}

void EpisodeCandidateReview::view_candidate_technical_details() {
    with_pending_candidate([this](const std::optional<Json>& candidate) {
        if (!candidate) {
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("没有候选"),
                               QStringLiteral("当前没有待处理的AI分集候选。"));
            return;
        }
        const std::vector<const Json*> issues = audit_issues(*candidate);
        QStringList lines;
        for (std::size_t i = 0; i < issues.size() && i < TECHNICAL_DETAIL_LIMIT; ++i) {
            const Json& issue = *issues[i];
            const int index = int_of(issue, "episode_index");
            lines << (index == 0 ? QStringLiteral("全局") : QStringLiteral("第%1集").arg(index)) +
                         QStringLiteral("｜") + text_or(issue, "severity", QStringLiteral("YELLOW")) +
                         QStringLiteral("｜") + text_or(issue, "code", QStringLiteral("UNKNOWN")) +
                         QStringLiteral("｜") + text_or(issue, "message", QStringLiteral("无详细说明"));
        }
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("候选技术详情"),
                           lines.isEmpty() ? QStringLiteral("没有技术审核项。")
                                           : lines.join(QLatin1Char('\n')));
    });
}

// ---- marks and durations -------------------------------------------------------------------------

void EpisodeCandidateReview::mark_selected_for_adjustment() {
    // Taken at the click, before the candidate is read, so that a selection changed while the read
    // runs does not alter what gets marked.
    const std::vector<int> selected = selected_episodes();
    with_pending_candidate([this, selected](const std::optional<Json>& candidate) {
        if (!candidate || selected.empty()) {
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("请选择分集"),
                               QStringLiteral("请先在候选表格中选择需要调整的分集。"));
            return;
        }
        std::string kind;
        QString explanation;
        // The number of rows decides the kind: {4} is marked for its duration, {4, 5} or {4, 5, 6}
        // for the boundaries between them, while {4, 6} is refused. suggest_durations() and
        // run_marked_adjustment() later tell the two kinds apart by this text.
        if (selected.size() == 1) {
            kind = "DURATION";
            explanation = QStringLiteral("第%1集将标记为调整预定时长。").arg(selected.front());
        } else if (is_window(selected)) {
            kind = "BOUNDARY";
            explanation = QStringLiteral("第%1%2%3集将标记为调整相邻分界，只重新分配这几集共同覆盖的原文。")
                              .arg(selected.front())
                              .arg(EM_DASH)
                              .arg(selected.back());
        } else {
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("选择范围不正确"),
                               QStringLiteral("调整时长请选择1集；调整相邻分界请选择连续2—3集。"));
            return;
        }
        change_candidate(
            [ctx = ctx_, selected, kind](const EpisodePlanService& plans) {
                return plans.mark_candidate_for_adjustment(ctx, selected, kind);
            },
            [this, selected, explanation](const Json& marked) {
                refresh_pending_candidate(marked);
                show_candidate(marked);
                // Comes after show_candidate(), so that the selection is set on the rows as they
                // are after the refresh.
                select_episode_rows(selected);
                prompter().message(page_, Prompter::Icon::Information, QStringLiteral("已标记为待调整"),
                                   explanation +
                                       QStringLiteral("\n请点击“按建议调整时长”或“AI调整已标记分界”继续。"));
            });
    });
}

void EpisodeCandidateReview::run_marked_adjustment() {
    with_pending_candidate([this](const std::optional<Json>& candidate) {
        // A missing candidate is treated like one without a mark. That also makes the dereference
        // below valid, since a non-empty list can only come from a candidate.
        const std::vector<int> marked = candidate ? marked_indices(*candidate) : std::vector<int>{};
        if (marked.empty()) {
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("尚未标记"),
                               QStringLiteral("请先选择1集或连续2—3集，然后点击“标记为待调整”。"));
            return;
        }
        // Only a boundary mark leads to a model job. Any other kind is sent to the local duration
        // step, so that no request is made for a change that needs none.
        if (mark_kind(*candidate) != QLatin1String("BOUNDARY")) {
            prompter().message(
                page_, Prompter::Icon::Information, QStringLiteral("这是时长调整标记"),
                QStringLiteral("当前提醒只需要本地调整时长，请点击“按建议调整时长”，不会调用API。"));
            return;
        }
        ask_window_adjustment(marked);
    });
}

void EpisodeCandidateReview::adjust_suggested_durations() {
    with_pending_candidate([this](const std::optional<Json>& candidate) { suggest_durations(candidate); });
}

// Gathers the episodes worth retiming from the reminders, the capacity issues and a duration mark,
// narrows them to the table selection, and proposes the nominal estimate for each. The changes are
// applied in one call after the user agrees. No model is involved.
void EpisodeCandidateReview::suggest_durations(const std::optional<Json>& candidate) {
    if (!candidate) {
        return;
    }
    std::set<int> suggested;
    for (const Reminder& reminder : _candidate_user_review(*candidate).reminders) {
        if (reminder.kind == QLatin1String("DURATION")) {
            suggested.insert(reminder.indices.begin(), reminder.indices.end());
        }
    }
    for (const Json* issue : audit_issues(*candidate)) {
        const int index = int_of(*issue, "episode_index");
        if (index > 0 && CAPACITY_CODES.count(code_of(*issue)) > 0) {
            suggested.insert(index);
        }
    }
    if (mark_kind(*candidate) == QLatin1String("DURATION")) {
        for (int index : marked_indices(*candidate)) {
            suggested.insert(index);
        }
    }
    const std::vector<int> selected = selected_episodes();
    // An empty selection means no restriction. With 3, 5 and 8 suggested and rows 5 and 6
    // selected, only 5 remains; selecting row 6 alone leaves nothing and ends in the message
    // below.
    if (!selected.empty()) {
        std::set<int> kept;
        for (int index : suggested) {
            if (std::find(selected.begin(), selected.end(), index) != selected.end()) {
                kept.insert(index);
            }
        }
        suggested = std::move(kept);
    }

    const std::map<int, const Json*> episodes = episodes_by_index(*candidate);
    std::map<int, int> changes;
    QStringList preview;
    for (int index : suggested) {
        const auto found = episodes.find(index);
        // An index without an episode reads from the empty object. Its current duration is then 0,
        // and the test further down leaves it out.
        const Json& episode = found != episodes.end() ? *found->second : empty_object();
        const int current = int_of(episode, "planned_duration_seconds");
        const int nominal = episode_nominal(episode);
        // An estimate of 725 seconds is proposed as 600 and one of 6 as 10. Without an estimate
        // the proposal equals the current value, so the episode drops out. ask_duration() gives
        // the same bounds of 10 and 600 to its input box; change them together.
        const int proposal = nominal != 0 ? std::clamp(nominal, 10, 600) : current;
        if (current != 0 && proposal != current) {
            changes[index] = proposal;
            preview << QStringLiteral("第%1集：%2秒 → 建议%3秒").arg(index).arg(current).arg(proposal);
        }
    }
    if (changes.empty()) {
        prompter().message(
            page_, Prompter::Icon::Information, QStringLiteral("没有可调整的建议时长"),
            QStringLiteral(
                "当前选择中没有需要调整时长的分集；如需手动设置，可在“更多操作”中调整所选集时长。"));
        return;
    }
    if (!prompter().question_default_no(page_, QStringLiteral("确认建议时长"),
                                        QStringLiteral("本操作不调用API，也不会改变剧情边界。\n\n") +
                                            preview.join(QLatin1Char('\n')) +
                                            QStringLiteral("\n\n是否应用以上建议？"))) {
        return;
    }
    change_candidate(
        [ctx = ctx_, changes](const EpisodePlanService& plans) {
            return plans.update_candidate_durations(ctx, changes);
        },
        [this](const Json& updated) {
            refresh_pending_candidate(updated);
            show_candidate(updated);
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("时长已调整"),
                               QStringLiteral("建议时长已应用，并已按当前剧情保留/压缩模式重新粗评。"));
        });
}

void EpisodeCandidateReview::adjust_candidate_duration() {
    // As with marking, the selection is fixed before the read begins.
    const std::vector<int> selected = selected_episodes();
    with_pending_candidate(
        [this, selected](const std::optional<Json>& candidate) { ask_duration(selected, candidate); });
}

void EpisodeCandidateReview::ask_duration(const std::vector<int>& selected,
                                          const std::optional<Json>& candidate) {
    // A missing candidate and a wrong number of rows get the same answer, because both mean that
    // there is no single episode to retime.
    if (!candidate || selected.size() != 1) {
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("请选择一集"),
                           QStringLiteral("请在候选表格中只选择一集。"));
        return;
    }
    const int index = selected.front();
    const std::map<int, const Json*> episodes = episodes_by_index(*candidate);
    const auto found = episodes.find(index);
    // The table may show rows that the freshly read candidate does not contain, so the number
    // taken from the table is looked up again.
    if (found == episodes.end()) {
        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("无法调整"),
                           QStringLiteral("候选中没有找到所选分集。"));
        return;
    }
    const Json& episode = *found->second;
    const int current = int_of(episode, "planned_duration_seconds");
    const int nominal = episode_nominal(episode);
    const QString mode =
        text_or(object_member(object_member(episode, "planning_notes"), "adaptation_feasibility"),
                "retention_label", QStringLiteral("当前改编模式"));
    // The estimate is shown as a hint, unclamped, while the box starts from the current duration.
    // Nothing is proposed when the estimate is 0.
    const QString suggestion =
        nominal != 0 ? QStringLiteral("；按%1粗估建议约%2秒").arg(mode, QString::number(nominal)) : QString();
    const std::optional<int> seconds = prompter().integer(
        page_, QStringLiteral("调整本集时长"),
        QStringLiteral("第%1集新的参考时长（秒）%2：").arg(index).arg(suggestion), current, 10, 600, 1);
    // No value means that the box was dismissed; the candidate stays as it is.
    if (!seconds) {
        return;
    }
    change_candidate(
        [ctx = ctx_, index, seconds = *seconds](const EpisodePlanService& plans) {
            return plans.update_candidate_duration(ctx, index, seconds);
        },
        [this](const Json& updated) {
            refresh_pending_candidate(updated);
            show_candidate(updated);
        });
}

// ---- window boundary adjustment ------------------------------------------------------------------

void EpisodeCandidateReview::adjust_candidate_boundaries() {
    const std::vector<int> selected = selected_episodes();
    auto refuse = [this] {
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("请选择连续分集"),
                           QStringLiteral("请在候选表格中选择2") + EN_DASH + QStringLiteral("3个连续分集。"));
    };
    // Checked before the read, so a selection that cannot be adjusted is refused at once and
    // without work. The same answer is given later if the candidate turns out to be gone.
    if (!is_window(selected)) {
        refuse();
        return;
    }
    with_pending_candidate([this, selected, refuse](const std::optional<Json>& candidate) {
        if (!candidate) {
            refuse();
            return;
        }
        ask_window_adjustment(selected);
    });
}

void EpisodeCandidateReview::with_pending_candidate(std::function<void(const std::optional<Json>&)> next,
                                                    std::function<void(const QString&)> unread) {
    // The candidate's review reads the source: on a worker. A click while it is read waits for it.
    if (busy_) {
        // While another trip to a worker is under way the call is dropped: neither `next` nor
        // `unread` runs, and nothing is queued for later.
        return;
    }
    // The common gate of the steps that read, change, adopt or discard. Each closure that comes
    // back must clear it on success and on failure alike, or the candidate buttons would stop
    // responding.
    busy_ = true;
    run_([this, next = std::move(next), unread = std::move(unread), ctx = ctx_,
          plans = plans_]() -> std::function<void()> {
        std::optional<Json> candidate;
        QString failure;
        try {
            candidate = plans->get_pending_candidate(ctx);
        } catch (const std::exception& error) {
            // Without `unread` the step goes on as without a candidate.
            failure = failure_text(error);
        }
        return [this, next, unread, failure, candidate = std::move(candidate)] {
            // Cleared before `next` runs, because `next` may start a change or a further read; the
            // latter would be turned away while the flag is set.
            busy_ = false;
            // With `unread` given, a failed read goes there and `next` is not called. Otherwise
            // `next` gets an empty candidate, exactly as when none is pending, so a step that must
            // tell the two apart has to pass `unread`.
            if (!failure.isEmpty() && unread) {
                unread(failure);
                return;
            }
            next(candidate);
        };
    });
}

void EpisodeCandidateReview::with_readable_candidate(const QString& title, const QString& kept,
                                                     std::function<void(const std::optional<Json>&)> next) {
    // For steps that would mislead the user by treating an unreadable candidate as a missing one.
    // `kept` is the sentence saying what was left untouched, and `title` names the step in the
    // box.
    with_pending_candidate(std::move(next), [this, title, kept](const QString& failure) {
        prompter().message(page_, Prompter::Icon::Warning, title,
                           QStringLiteral("待处理候选无法读取，") + kept + QStringLiteral("\n") + failure);
    });
}

// Sorts and removes repeats before testing, so {5, 4, 5} becomes {4, 5} and passes, while {4, 4}
// shrinks to {4} and is refused. A mark comes from the stored candidate and may not be in order,
// so the test is needed here even though a selection was tested before.
void EpisodeCandidateReview::ask_window_adjustment(std::vector<int> indices) {
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    if (!is_window(indices)) {
        prompter().message(page_, Prompter::Icon::Information, QStringLiteral("请选择连续分集"),
                           QStringLiteral("只能调整2—3个连续候选集的相邻分界。"));
        return;
    }
    // The step ends here with a request; the model job is started by whoever hears the signal.
    emit boundary_adjustment_requested(indices);
}

// ---- apply, discard, restore ---------------------------------------------------------------------

void EpisodeCandidateReview::apply_pending_candidate() {
    // As with_pending_candidate, keeping what the read saw: the adoption starts from it.
    if (busy_) {
        return;
    }
    busy_ = true;
    run_([this, ctx = ctx_, plans = plans_]() -> std::function<void()> {
        // Stays null when no candidate is pending, and ask_to_apply() then returns without a box.
        // It points to a const value, so the GUI thread and the later worker can share one read
        // without copying it.
        std::shared_ptr<const EpisodePlanService::CandidateRead> read;
        try {
            if (auto found = plans->read_pending_candidate(ctx)) {
                read = std::make_shared<const EpisodePlanService::CandidateRead>(std::move(*found));
            }
        } catch (const std::exception& error) {
            return [this, message = failure_text(error)] {
                busy_ = false;
                prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("候选无法采用"),
                                   QStringLiteral("待处理候选无法读取，本次没有采用，正式分集没有改变。\n") +
                                       message);
            };
        }
        return [this, read] {
            busy_ = false;
            ask_to_apply(read);
        };
    });
}

void EpisodeCandidateReview::ask_to_apply(
    const std::shared_ptr<const EpisodePlanService::CandidateRead>& read) {
    if (!read) {
        return;
    }
    const Json& audit = object_member(read->candidate, "audit");
    QString warning;
    // A missing status also differs from READY and brings up the notice. The RED text is added on
    // its own condition, so a candidate can show either notice, both or none; neither of them
    // prevents the adoption.
    if (qtext(audit, "status") != QLatin1String("READY")) {
        warning += QStringLiteral("\n\n该候选仍有优化提醒；采用表示保留当前剧情安排。");
    }
    if (qtext(audit, "highest_severity") == QLatin1String("RED")) {
        warning += QStringLiteral(
            "\n部分分集内容明显偏多。建议先调整时长或相邻分界；若继续采用，即表示保留当前剧情并接受更长的"
            "后续制作/剪辑预算。");
    }
    if (!prompter().question_default_no(
            page_, QStringLiteral("采用本次分集"),
            QStringLiteral("采用后将更新正式分集；已有剧本会标记为需要重新生成。") + warning +
                QStringLiteral("\n\n是否继续？"))) {
        // No is the default, so Enter lands here too: say that nothing changed rather than nothing at all.
        refresh_pending_candidate(read->candidate);
        // Appended after the refresh, because show_report() writes the whole text anew and would
        // wipe the addition. The next refresh removes it again for the same reason.
        report_label_->setText(
            report_label_->text() +
            QStringLiteral("\n未采用本次候选：正式分集和已有剧本都没有改变，候选仍保留待处理。"));
        return;
    }
    // Saving the plans (and the backup before it) runs on a worker; the page shows the result.
    busy_ = true;
    // Sent before the worker starts, so that listeners hear of the saving ahead of its result.
    // busy_ was cleared when the question opened and has to be set again for this second trip.
    emit adoption_saving();
    run_([this, ctx = ctx_, plans = plans_, read]() -> std::function<void()> {
        EpisodePlanService::AppliedCandidate applied;
        bool reused = false;
        try {
            // The worker receives the very read that the user was asked about, so the question and
            // the adoption rest on the same candidate. `reused` is set by the service and decides
            // below whether the view may take its notes from that candidate.
            applied = plans->apply_pending_candidate(ctx, *read, &reused);
        } catch (const std::exception& error) {
            return [this, message = failure_text(error)] {
                busy_ = false;
                release_freed_memory(this);
                prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("候选无法采用"), message);
            };
        }
        // The plans' notes are the adopted episodes' own: taken from the candidate rather than parsed
        // again from the stored text.
        EpisodePlanView view = reused ? EpisodePlanView::of(applied.plans, &read->candidate)
                                      : EpisodePlanView::of(applied.plans);
        // The sentence about scripts to be generated again appears only when at least one script
        // was marked. The backup path is added just when the service returned one.
        QString text = applied.marked_scripts > 0
                           ? QStringLiteral("候选已成为正式分集；受影响的旧剧本已标记为需要重新生成。")
                           : QStringLiteral("候选已成为正式分集。");
        if (applied.backup) {
            text += QStringLiteral("\n采用前数据库备份：") + QString::fromStdString(applied.backup->string());
        }
        // The view was built on the worker and is moved into the closure, which leaves the GUI
        // thread with handing it out.
        return [this, view = std::move(view), text] {
            busy_ = false;
            // The adopted plans are announced before the box, so that they are in place when the
            // user reads the confirmation.
            emit adopted(view);
            // Like a planning run, the adoption hands back what it read and built, once the adopted
            // plans and the box that says so are on screen.
            QTimer::singleShot(RELEASE_AFTER_SHOWN_MS, this, [this] { release_freed_memory(this); });
            prompter().message(page_, Prompter::Icon::Information, QStringLiteral("候选已采用"), text);
        };
    });
}

void EpisodeCandidateReview::discard_pending_candidate() {
    with_readable_candidate(
        QStringLiteral("放弃本次候选"), QStringLiteral("候选没有删除。"),
        [this](const std::optional<Json>& candidate) {
            // Nothing pending means nothing to discard, and no box is shown. An unreadable
            // candidate does not get here: it is reported by with_readable_candidate() and not
            // deleted.
            if (!candidate) {
                return;
            }
            if (!prompter().question_default_no(
                    page_, QStringLiteral("放弃本次候选"),
                    QStringLiteral("只删除待处理候选，正式分集、剧本和原文均不受影响。是否继续？"))) {
                return;
            }
            busy_ = true;
            run_([this, ctx = ctx_, plans = plans_]() -> std::function<void()> {
                // Carries the error text to the GUI thread and doubles as the flag: empty means
                // that the candidate was discarded.
                QString failure;
                try {
                    plans->discard_pending_candidate(ctx);
                } catch (const std::exception& error) {
                    failure = failure_text(error);
                }
                return [this, failure] {
                    busy_ = false;
                    if (!failure.isEmpty()) {
                        prompter().message(page_, Prompter::Icon::Warning, QStringLiteral("放弃本次候选"),
                                           failure);
                    }
                    // Sent after a failure too, so the formal plans are requested whether or not
                    // the candidate could be removed.
                    emit formal_plans_requested();
                };
            });
        });
}

} // namespace zorvan
