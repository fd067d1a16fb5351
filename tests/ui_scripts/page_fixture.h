/*
 * Gives the script page tests a project, doubles for the prompter and the script service, and
 * helpers that read or drive the pages. PageTest puts the settings, the vault and the prompter in
 * place before a test and takes the prompter and the vault away after it. GatedService runs on the
 * batch's worker and stops at gates that the test opens, while the test thread keeps the event
 * loop going with pump_until. A test therefore sets gates and failures first, starts the batch,
 * pumps, and then releases.
 */
#pragma once

// The step-5 and step-6 page tests: a project at step 5, a private settings file, an in-memory vault,
// the fixed route "deepseek", a recording prompter and a script service whose episodes the test ends.

#include "scripts/revision_fixture.h"

#include "core/config.h"
#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "services/ai/ai_credential_service.h"
#include "services/project/workflow_task_service.h"
#include "support/named_child.h"
#include "ui/scripts/script_batch_controller.h"
#include "ui/scripts/script_editor_panel.h"
#include "ui/scripts/script_generation_page.h"
#include "ui/scripts/script_generation_task_manager.h"
#include "ui/scripts/script_review_actions.h"
#include "ui/shell/background_call.h"
#include "ui/shell/prompter.h"
#include "ui/shell/unsaved_text_notice.h"
#include "ui_shell/fake_prompter.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace zorvan::test_pages {

using namespace test_pipeline;
using namespace std::chrono_literals;

// Records every box and answers questions and choosers from queues; the file chooser answers too.
class RecordingPrompter : public test::FakePrompter {
public:
    // Answers for open_file, taken from the front. An empty queue stands for a chooser the user
    // cancelled.
    std::deque<QString> files;
    std::vector<QString> file_dialogs; // "title|start|filter"

    // Notes the request before it looks at the queue, so a cancelled chooser is recorded as well.
    QString open_file(QWidget*, const QString& title, const QString& start, const QString& filter) override {
        file_dialogs.push_back(title + "|" + start + "|" + filter);
        if (files.empty()) {
            return {};
        }
        QString f = files.front();
        files.pop_front();
        return f;
    }

    // The titles in the order the boxes came, so a test can compare the whole sequence at once.
    QStringList titles() const {
        QStringList out;
        for (const auto& m : messages) {
            out << m.title;
        }
        return out;
    }
};

// Runs the event loop until `done` holds; the bound only keeps a broken test from hanging.
template <class F> bool pump_until(F&& done, std::chrono::milliseconds bound = 20s) {
    // A steady clock keeps the bound right when the system time changes. The condition is checked
    // before the deadline, so one that already holds succeeds without waiting. Callers that pass a
    // condition that is never true use the bound as a plain pause and ignore the result.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Handles events for up to 5 ms and then sleeps 1 ms, which leaves worker threads time to
        // run between two checks.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    // One more pass after success, so that events already queued when the condition became true
    // are handled before the test looks at the page.
    QCoreApplication::processEvents();
    return true;
}

// The page's batch controller, the part that hears the script task manager.
inline ScriptBatchController& batch_of(const QWidget& page) {
    // The page must have a child of this name, because the result is dereferenced at once.
    return *page.findChild<ScriptBatchController*>(QStringLiteral("scriptBatchController"));
}

// The page's review actions.
inline ScriptReviewActions& review_of(const QWidget& page) {
    return *page.findChild<ScriptReviewActions*>(QStringLiteral("scriptReviewActions"));
}

// True once the page has nothing on a background call (its opening read, a reload, a bulk action).
template <class P> bool settled(const P& page) {
    // Gives false when the page is still loading after 20 seconds, so callers wrap it in
    // ASSERT_TRUE before they read any widget.
    return pump_until([&] { return !page.loading(); });
}

// A script service whose episodes end when the test says so; a successful episode saves a linked,
// GREEN, pending version through the fixture.
class GatedService : public EpisodeScriptService {
public:
    // Keeps a reference, so the project must outlive the service and any batch that uses it.
    explicit GatedService(ScriptProject& project) : project_(project) {}

    // Adds to the gated set and keeps what is already there. Gate an episode before the batch
    // reaches it, or it runs straight through.
    void gate(std::initializer_list<int> episodes) {
        std::lock_guard<std::mutex> g(lock_);
        gated_.insert(episodes.begin(), episodes.end());
    }
    void release(int episode) {
        {
            // The inner block gives up the lock before the notification, so a woken worker can
            // take it right away.
            std::lock_guard<std::mutex> g(lock_);
            gated_.erase(episode);
        }
        changed_.notify_all();
    }
    void release_all() {
        {
            std::lock_guard<std::mutex> g(lock_);
            gated_.clear();
            // Opens the context gate too. Failures and the episodes set to ignore a stop are kept.
            context_gated_ = false;
        }
        changed_.notify_all();
    }
    // The episode fails on each later run as well, since nothing erases the entry. An empty
    // message counts as no failure.
    void fail(int episode, std::string message) {
        std::lock_guard<std::mutex> g(lock_);
        failures_[episode] = std::move(message);
    }
    void gate_context() {
        std::lock_guard<std::mutex> g(lock_);
        context_gated_ = true;
    }
    // The gated episode goes on after a stop until it is released, like a request that cannot be called
    // off halfway.
    void ignore_stop(int episode) {
        std::lock_guard<std::mutex> g(lock_);
        // Matters only while the episode is gated, since an ungated episode does not wait at all.
        stubborn_.insert(episode);
    }
    // True once a gated episode has seen the stop.
    bool stop_seen() const {
        std::lock_guard<std::mutex> g(lock_);
        return stop_seen_;
    }
    // The error is thrown after the context gate has opened and only if no stop was asked for. An
    // empty message means no error.
    void fail_context(std::string message) {
        std::lock_guard<std::mutex> g(lock_);
        context_error_ = std::move(message);
    }
    // A copy taken under the lock, in the order the episodes started. Stopped and failed episodes
    // are included, because the number is noted before either can happen.
    std::vector<int> calls() const {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    // One entry for each optimize call, in order. Plain generation adds nothing here.
    std::vector<Json> guidance() const {
        std::lock_guard<std::mutex> g(lock_);
        return guidance_;
    }

    // Reports a status, waits at the context gate, then either throws or returns a fixed profile.
    // No model is called and nothing is stored.
    db::StoryContextProfile prepare_story_context(const ProjectContext&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  const ScriptStatusCallback& status,
                                                  CancelFlag stop) const override {
        if (status) {
            status("第1/5步｜正在读取原著基础档案……");
        }
        std::unique_lock<std::mutex> g(lock_);
        // A stop ends the wait as well, so cancelling a batch works while the context gate is
        // shut.
        wait(g, [&] { return !context_gated_ || is_set(stop); });
        // Checked ahead of the configured error, so a stopped task reports the stop even when
        // fail_context was called.
        if (is_set(stop)) {
            throw ValueError("剧本生成任务已停止。");
        }
        if (!context_error_.empty()) {
            throw ValueError(context_error_);
        }
        db::StoryContextProfile p;
        p.id = "CTX_TEST";
        p.version_no = 2;
        return p;
    }
    db::EpisodeScriptRevision generate_episode(const ProjectContext&, int episode, const std::string&,
                                               const std::string&, const std::string&, bool,
                                               const ScriptStatusCallback& status, CancelFlag stop,
                                               const ScriptSeriesInputs*) const override {
        // Generation and optimization share run(), so gates, failures and stops act the same way
        // for both.
        return run(episode, status, stop, "GREEN");
    }
    db::EpisodeScriptRevision optimize_episode(const ProjectContext&, int episode, const std::string&,
                                               const std::string&, const std::string&,
                                               const ScriptStatusCallback& status, CancelFlag stop,
                                               const Json& guidance,
                                               const ScriptSeriesInputs*) const override {
        {
            std::lock_guard<std::mutex> g(lock_);
            // Noted before the episode runs, so the guidance can be read while the episode is
            // still held at its gate.
            guidance_.push_back(guidance);
        }
        return run(episode, status, stop, "GREEN");
    }

private:
    template <class P> void wait(std::unique_lock<std::mutex>& g, P done) const {
        // Returns after 20 seconds even if `done` does not hold, so callers check the state again.
        // An episode that is still gated and not stopped then goes on as if it had been released.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // Wakes every 2 ms because setting the stop flag does not notify this condition
            // variable. Without the short wait a stop could go unseen until a release. The lock is
            // free while it sleeps, so the test can change the gates.
            changed_.wait_for(g, 2ms);
        }
    }
    // The course of one episode: note the call, report a status, wait at the gate, then stop, fail
    // or save a new version. Callers reach it from const overrides, which is why the lock and the
    // records are mutable.
    db::EpisodeScriptRevision run(int episode, const ScriptStatusCallback& status, const CancelFlag& stop,
                                  const std::string& risk) const {
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back(episode);
        }
        if (status) {
            status("第2/5步｜本集剧本生成中");
        }
        std::string failure;
        {
            std::unique_lock<std::mutex> g(lock_);
            wait(g, [&] {
                // Set inside the condition so that the test can see the stop while the episode is
                // still waiting. Once true it stays true.
                stop_seen_ = stop_seen_ || (gated_.count(episode) && is_set(stop));
                // Take episode 2, gated, with a stop set. Normally the wait ends and the next
                // check throws. After ignore_stop(2) the wait goes on until release(2); the
                // episode is then no longer gated, so it is saved in spite of the stop.
                return !gated_.count(episode) || (is_set(stop) && !stubborn_.count(episode));
            });
            if (gated_.count(episode) && is_set(stop)) {
                throw ValueError("任务已停止。");
            }
            if (auto it = failures_.find(episode); it != failures_.end()) {
                // The message is copied here and thrown after the block, when the lock is no
                // longer held.
                failure = it->second;
            }
        }
        if (!failure.empty()) {
            throw ValueError(failure);
        }
        // The first version is 1 and a later one is the latest plus 1, so an episode whose newest
        // script is version 3 gets version 4.
        int version = 1;
        for (const auto& item : list_latest(project_.ctx)) {
            if (item.episode.episode_index == episode && item.script) {
                version = item.script->version_no + 1;
            }
        }
        RevisionFields wanted;
        wanted.version = version;
        wanted.risk = risk;
        wanted.review = "PENDING";
        // Saves a real revision in the project's database, so a page that reloads finds it there.
        add_revision(project_, episode, wanted);
        db::EpisodeScriptRevision r;
        // The id is derived from the episode number, as in SCR_2 for episode 2, and no other field
        // is filled. Read the stored revision when its content matters.
        r.id = "SCR_" + std::to_string(episode);
        return r;
    }

    ScriptProject& project_;
    // Guards the gates, failures and records below, which the test thread and the batch's worker
    // both use.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::set<int> gated_;
    std::set<int> stubborn_;
    mutable bool stop_seen_ = false;
    std::map<int, std::string> failures_;
    bool context_gated_ = false;
    std::string context_error_;
    mutable std::vector<int> calls_;
    mutable std::vector<Json> guidance_;
};

// The base of the page tests. Members are destroyed in reverse order of declaration, so `service`
// goes before `project`, to which it holds a reference. Keep that order when adding members.
class PageTest : public ::testing::Test {
protected:
    // The number of episodes is handed to the project. A derived fixture passes its own, as its
    // loops must match it.
    explicit PageTest(int episodes = 3) : project(episodes) {}

    void SetUp() override {
        // Settings, vault and prompter are replaced before the test body builds a page, so the
        // page does not pick up the real ones.
        settings_store::set_file_for_tests(settings_dir / "settings.ini");
        credential_vault::set_vault_for_tests(vault);
        scoped = std::make_unique<ScopedPrompter>(prompts);
    }
    // The order matters. Opening the gates first lets a held worker finish, then the batch ends
    // and background calls run out. Only after that are the prompter and the vault taken away, so
    // that late work still meets the test's own.
    void TearDown() override {
        service->release_all();
        end_batch();
        wait_for_background_calls(20000);
        scoped.reset();
        credential_vault::set_vault_for_tests(nullptr);
    }
    // Ends a batch a failed test may have left running, and lets its worker go.
    void end_batch() {
        auto& manager = script_generation_task_manager();
        if (manager.is_active(project.ctx)) {
            manager.cancel(project.ctx);
            // Cancelling only asks for the end. The event loop has to run until the manager
            // reports the batch as no longer active.
            pump_until([&] { return !manager.is_active(project.ctx); });
        }
        // A short extra run even without an active batch, for events that a worker posted just
        // before it ended.
        pump_until([] { return false; }, 30ms);
    }

    void set_key() {
        // Tests that need a key call this first. Without it there is none, as the environment
        // variable is cleared and the vault starts empty.
        AiCredentialService(vault).save_api_key("sk-0123456789abcdef0123456789abcdef", "deepseek");
    }

    // What the step-4 confirmation leaves: AI plans that passed the quality gate, the project confirmed.
    void confirm_step4() {
        // Writes the state straight to the database without the planning service. It replaces the
        // whole notes of the plans, so call it before note_failure, whose entry it would wipe out.
        project.write([&](db::Connection& c) {
            db::execute(c, "UPDATE episode_plans SET planning_notes_json = ?",
                        std::string("{\"quality_gate_version\": \"") +
                            config::EPISODE_PLAN_QUALITY_GATE_VERSION + "\"}");
            db::execute(c, "UPDATE projects SET project_status = 'EPISODE_PLAN_CONFIRMED'");
        });
    }

    void note_failure(int episode, const std::string& message) {
        const std::string id = project.plan(episode).id;
        // Replaces all notes of this one plan, so a quality gate version written earlier by
        // confirm_step4 is gone for that episode.
        project.write([&](db::Connection& c) {
            db::execute(c, "UPDATE episode_plans SET planning_notes_json = ? WHERE id = ?",
                        json_text::dumps(Json{{"script_generation_failure",
                                               Json{{"status", "RETRYABLE"}, {"message", message}}}}),
                        id);
        });
    }

    ScriptProject project;
    test::TempDir settings_dir;
    // Shared with the scoped prompter, so a test can queue answers and read messages while the
    // page is using it.
    std::shared_ptr<RecordingPrompter> prompts = std::make_shared<RecordingPrompter>();
    std::unique_ptr<ScopedPrompter> scoped;
    std::shared_ptr<credential_vault::InMemoryVault> vault =
        std::make_shared<credential_vault::InMemoryVault>();
    // Fixes the provider for the length of the test, so the result does not depend on the
    // environment it runs in.
    test::EnvGuard route_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    test::EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    std::shared_ptr<GatedService> service = std::make_shared<GatedService>(project);
};

// The page's widgets, found by their names.
inline QLabel* context_label(const ScriptGenerationPage& page) {
    return test::named<QLabel>(page, "storyContextLine");
}
inline QLabel* balance_warning(const ScriptGenerationPage& page) {
    return test::named<QLabel>(page, "planBalanceWarning");
}
inline QLabel* summary_label(const ScriptGenerationPage& page) {
    return test::named<QLabel>(page, "scriptSummary");
}
inline QLabel* status_label(const ScriptGenerationPage& page) {
    return test::named<QLabel>(page, "scriptStatusLine");
}
inline QComboBox* filter_combo(const ScriptGenerationPage& page) {
    return test::named<QComboBox>(page, "scriptFilter");
}
inline QComboBox* scope_combo(const ScriptGenerationPage& page) {
    return test::named<QComboBox>(page, "scriptOptimizeScope");
}
inline QComboBox* direction_combo(const ScriptGenerationPage& page) {
    return test::named<QComboBox>(page, "scriptOptimizeDirection");
}
inline QComboBox* intensity_combo(const ScriptGenerationPage& page) {
    return test::named<QComboBox>(page, "scriptOptimizeIntensity");
}
inline QPushButton* optimize_selected_button(const ScriptGenerationPage& page) {
    // The object name describes a style and not a purpose, so a second button of that style on the
    // page would make this lookup ambiguous.
    return test::named<QPushButton>(page, "softGreenButton");
}
inline ScriptEditorPanel* editor_panel(const ScriptGenerationPage& page) {
    return test::named<ScriptEditorPanel>(page, "scriptEditorPanel");
}
inline QTabWidget* detail_tabs(const ScriptGenerationPage& page) {
    return test::named<QTabWidget>(page, "scriptDetailTabs");
}
inline QPlainTextEdit* script_editor(const ScriptGenerationPage& page) {
    return test::named<QPlainTextEdit>(page, "scriptEditor");
}
inline QPlainTextEdit* review_view(const ScriptGenerationPage& page) {
    return test::named<QPlainTextEdit>(page, "scriptReview");
}
inline QPlainTextEdit* basis_view(const ScriptGenerationPage& page) {
    return test::named<QPlainTextEdit>(page, "scriptBasis");
}
inline UnsavedTextNotice* unsaved_notice(const ScriptGenerationPage& page) {
    return test::named<UnsavedTextNotice>(page, "unsavedTextNotice");
}
inline QLabel* editor_lock_line(const ScriptGenerationPage& page) {
    return test::named<QLabel>(page, "scriptEditorLockLine");
}

// The button of `page` that reads `text`, none when it has none (the theme names buttons by their role,
// so they are found by what they say).
inline QPushButton* button_reading(const QWidget& page, const char* text) {
    // Goes through all buttons without stopping at the first match, so two with the same text fail
    // the test. The text must match exactly, including punctuation and spaces.
    QPushButton* found = nullptr;
    for (QPushButton* button : page.findChildren<QPushButton*>()) {
        if (button->text() == QString::fromUtf8(text)) {
            EXPECT_EQ(found, nullptr) << "two buttons read " << text;
            found = button;
        }
    }
    return found;
}
// The same, a failed test when there is none.
inline QPushButton* button_labelled(const QWidget& page, const char* text) {
    // The failure does not end the test, and null is still returned, so a caller that uses the
    // button at once needs the label to be right.
    QPushButton* found = button_reading(page, text);
    EXPECT_NE(found, nullptr) << text;
    return found;
}
inline QPushButton* import_button(const ScriptGenerationPage& page) {
    return button_labelled(page, "导入已有剧本 TXT");
}
inline QPushButton* generate_selected_button(const ScriptGenerationPage& page) {
    return test::named<QPushButton>(page, "scriptGenerateSelectedButton");
}
inline QPushButton* optimize_all_button(const ScriptGenerationPage& page) {
    return test::named<QPushButton>(page, "scriptOptimizeAllButton");
}
inline QPushButton* generate_all_button(const ScriptGenerationPage& page) {
    return button_labelled(page, "生成全部未完成 / 重试失败集");
}
inline QPushButton* rebalance_button(const ScriptGenerationPage& page) {
    return button_labelled(page, "返回第4步｜AI智能引擎重新平衡分集");
}
inline QPushButton* continue_button(const ScriptGenerationPage& page) {
    return button_labelled(page, "确认整部剧本并进入第6步｜预览交付");
}
inline QPushButton* save_button(const ScriptGenerationPage& page) {
    return button_labelled(page, "保存我的修改");
}
inline QPushButton* approve_button(const ScriptGenerationPage& page) {
    return button_labelled(page, "通过并看下一集");
}
inline QPushButton* redo_button(const ScriptGenerationPage& page) {
    return button_labelled(page, "标记本集重做");
}

// The episode table, its rows and their texts as the page shows them.
inline QTableView* script_table(const ScriptGenerationPage& page) {
    return test::named<QTableView>(page, "scriptTable");
}
inline int row_count(const ScriptGenerationPage& page) {
    return script_table(page)->model()->rowCount();
}
inline QString cell_text(const ScriptGenerationPage& page, int row, int column) {
    const QAbstractItemModel* model = script_table(page)->model();
    // A row out of range is reported but does not end the test.
    EXPECT_LT(row, model->rowCount()) << "row " << row;
    return model->index(row, column).data().toString();
}

// Selects `row`, as a click does.
inline void select_row(const ScriptGenerationPage& page, int row) {
    QTableView* table = script_table(page);
    // Makes the cell in column 0 current and selects its whole row in place of any earlier
    // selection. Rows count from 0, so in a full list row 1 is episode 2.
    table->selectionModel()->setCurrentIndex(table->model()->index(row, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Selects the row of `episode`, as a click does.
inline void select_episode(const ScriptGenerationPage& page, int episode) {
    // Searches by the number in column 0, since the row is not simply the episode minus 1 when
    // some episodes are missing from the table. Text that is not a number converts to 0, which
    // matches no episode counted from 1.
    for (int r = 0; r < row_count(page); ++r) {
        if (cell_text(page, r, 0).toInt() == episode) {
            select_row(page, r);
            return;
        }
    }
    ADD_FAILURE() << "no row for episode " << episode;
}

} // namespace zorvan::test_pages
