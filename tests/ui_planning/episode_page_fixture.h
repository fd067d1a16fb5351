#pragma once

// The step-4 page's fixture: a project ready for AI planning, the loopback fake text model as the host of
// the fixed route "deepseek", an in-memory vault, a recording prompter and the tools to answer the
// page's confirmation dialog, to stage archive rows and task rows and to write plans and candidates.

#include "core/ids.h"
#include "core/json_text.h"
#include "planning/candidate_fixture.h"
#include "platform/credential_vault.h"
#include "services/ai/ai_credential_service.h"
#include "services/project/workflow_task_service.h"
#include "services/source/source_service.h"
#include "services/source/story_context_service.h"
#include "support/named_child.h"
#include "support/test_support.h"
#include "ui/planning/episode_archive_badge.h"
#include "ui/planning/episode_balance_task_manager.h"
#include "ui/planning/episode_candidate_review.h"
#include "ui/planning/episode_plan_page.h"
#include "ui/shell/background_call.h"
#include "ui/shell/light_modal_dialog.h"
#include "ui/source/story_archive_task_manager.h"
#include "ui_shell/fake_prompter.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>

// Readable failure output for the page's texts.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace zorvan::test {

// Runs the event loop until `done` holds; the bound only keeps a broken worker from hanging the run.
inline bool pump_until(const std::function<bool()>& done, int bound_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    return true;
}

// The page's reads and its adoption run on workers: the event loop until the page has shown their
// results.
inline bool settled(const EpisodePlanPage& page) {
    return pump_until([&] { return !page.loading(); });
}

// The page's widgets and parts, found by their object names (`named`).
inline QLabel* title_label(const QWidget& page) {
    return named<QLabel>(page, "pageTitle");
}
inline QLabel* summary_label(const QWidget& page) {
    return named<QLabel>(page, "planSummary");
}
inline QProgressBar* progress_bar(const QWidget& page) {
    return named<QProgressBar>(page, "balanceProgress");
}
inline QTableWidget* table(const QWidget& page) {
    return named<QTableWidget>(page, "episodePlanTable");
}
inline QPushButton* balance_button(const QWidget& page) {
    return named<QPushButton>(page, "balanceButton");
}
inline QPushButton* stop_button(const QWidget& page) {
    return named<QPushButton>(page, "stopBalanceButton");
}
inline QPushButton* continue_button(const QWidget& page) {
    return named<QPushButton>(page, "continueButton");
}
inline EpisodeArchiveBadge* archive_badge(const QWidget& page) {
    return named<EpisodeArchiveBadge>(page, "archiveBadge");
}
inline EpisodeCandidateReview* review(const QWidget& page) {
    return named<EpisodeCandidateReview>(page, "candidateReview");
}
inline QLabel* report_label(const QWidget& page) {
    return named<QLabel>(page, "candidateReport");
}
inline QPushButton* mark_button(const QWidget& page) {
    return named<QPushButton>(page, "markForAdjustmentButton");
}
inline QPushButton* view_reminders_button(const QWidget& page) {
    return named<QPushButton>(page, "viewRemindersButton");
}
inline QPushButton* apply_button(const QWidget& page) {
    return named<QPushButton>(page, "applyCandidateButton");
}
inline QPushButton* suggested_button(const QWidget& page) {
    return named<QPushButton>(page, "suggestedDurationsButton");
}
inline QPushButton* marked_adjust_button(const QWidget& page) {
    return named<QPushButton>(page, "markedAdjustButton");
}
inline QPushButton* keep_current_button(const QWidget& page) {
    return named<QPushButton>(page, "keepCurrentButton");
}
inline QMenu* more_menu(const QWidget& page) {
    return named<QMenu>(page, "candidateMoreMenu");
}

// A plan row as the tests write it.
struct PlanFields {
    std::string status = "AI_BALANCED";
    int seconds = 60;
    std::string notes; // empty: notes with the current quality-gate tag
    int chars = 1000;
};

// The archive's answer for a one-chapter novel.
inline Json archive_answer() {
    return test::archive_answer("林舟追查旧案", "悬疑", "林舟", "调查者");
}

class EpisodePageTest : public CandidateTest {
protected:
    FakeRoute route{"deepseek"};
    FakeTextModelService& model = route.model;
    EnvGuard provider_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    std::shared_ptr<credential_vault::InMemoryVault> vault =
        std::make_shared<credential_vault::InMemoryVault>();
    std::shared_ptr<FakePrompter> prompts = std::make_shared<FakePrompter>();
    std::unique_ptr<ScopedPrompter> scoped_prompter;
    EpisodeBalanceTaskManager& manager = episode_balance_task_manager();
    std::promise<void> release; // held replies wait for it
    bool released = false;

    void SetUp() override {
        CandidateTest::SetUp();
        credential_vault::set_vault_for_tests(vault);
        scoped_prompter = std::make_unique<ScopedPrompter>(prompts);
    }
    void TearDown() override {
        open_release();
        // No run may outlive its test: both managers are shared by the whole process.
        EXPECT_TRUE(pump_until([&] {
            return !manager.is_active(ctx) && StoryArchiveTaskManager::instance().running(ctx) == nullptr;
        }));
        // A page's read may outlive its page for a moment; none may outlive the project folder.
        EXPECT_TRUE(wait_for_background_calls(30000));
        scoped_prompter.reset();
        credential_vault::set_vault_for_tests(nullptr);
        CandidateTest::TearDown();
    }

    void open_release() {
        if (!released) {
            released = true;
            release.set_value();
        }
    }

    void set_key() {
        AiCredentialService(vault).save_api_key("sk-0123456789abcdef0123456789abcdef", "deepseek");
    }

    // The plan answer as the chat stream of the fixed route; `held` waits for release.
    void answer_plan(const std::vector<std::pair<int, int>>& ranges, bool held = false) {
        FakeReply reply = FakeReply::chat_stream({json_text::dumps(plan_answer(ranges))});
        if (held) {
            reply.hold = release.get_future().share();
        }
        model.enqueue(reply);
    }

    // A fresh archive row of the current authorised text.
    db::StorySourceArchive add_archive(const std::string& status, int segments = 1, int completed = 0) {
        db::StorySourceArchive a;
        a.id = new_id("ARC");
        a.project_id = ctx.project_id;
        a.source_document_id = SourceService().get_latest_document(ctx)->document_id;
        a.archive_hash = StoryContextService().load_source_inputs(ctx).archive_hash;
        a.version_no = 1;
        a.model = "deepseek-v4-pro";
        a.schema_version = StoryContextService::SOURCE_ARCHIVE_SCHEMA_VERSION;
        a.status = status;
        a.source_char_count = 100;
        a.segment_count = segments;
        a.completed_segment_count = completed;
        if (status == "READY") {
            a.profile_json = "{}";
        }
        write([&](db::Connection& c) { db::insert(c, a); });
        return a;
    }

    // An archive (with its segment rows) that a real build left FAILED: the model refused every request.
    db::StorySourceArchive leave_failed_archive() {
        model.set_default(FakeReply::http_error(400, R"({"error":{"message":"bad request"}})"));
        try {
            StoryContextService().ensure_original(ctx, "sk-0123456789abcdef0123456789abcdef",
                                                  "deepseek-v4-pro", "deepseek");
        } catch (const std::exception&) {
        }
        model.set_default(FakeReply::http_error(500, "{}"));
        const auto archive = StoryContextService().get_original_archive(ctx, true);
        EXPECT_TRUE(archive.has_value());
        return archive.value_or(db::StorySourceArchive{});
    }

    // The newest STORY_SOURCE_ARCHIVE row, put into `status` with the given counts and stage label.
    std::string add_archive_task(const std::string& status, int current, int total,
                                 const std::string& label) {
        const WorkflowTaskService tasks;
        const auto task = tasks.create(ctx, "STORY_SOURCE_ARCHIVE", "建立原著基础档案", total,
                                       Json{{"segment_count", total}});
        write([&](db::Connection& c) {
            db::execute(
                c, "UPDATE workflow_tasks SET status = ?, current_count = ?, stage_label = ? WHERE id = ?",
                status, current, label, task.id);
        });
        return task.id;
    }

    std::optional<db::WorkflowTask> latest_task(const std::string& type) {
        return WorkflowTaskService().latest(ctx, type);
    }

    // Plan rows over the adopted selection (no rule draft).
    void add_plans(const std::vector<PlanFields>& wanted_plans) {
        write([&](db::Connection& c) {
            db::execute(c, "DELETE FROM episode_plans WHERE project_id = ?", ctx.project_id);
            const auto selection =
                db::query_one<db::AdaptationPlanSelection>(c, "WHERE project_id = ?", ctx.project_id);
            int index = 0;
            for (const PlanFields& wanted : wanted_plans) {
                db::EpisodePlan plan;
                plan.id = new_id("EP");
                plan.project_id = ctx.project_id;
                plan.selection_id = selection->id;
                plan.episode_index = ++index;
                plan.episode_title = "第" + std::to_string(index) + "集";
                plan.source_start_chapter_index = 1;
                plan.source_end_chapter_index = 1;
                plan.source_chapter_title = "第1章";
                plan.source_char_count = wanted.chars;
                plan.planned_duration_seconds = wanted.seconds;
                plan.planning_notes_json =
                    wanted.notes.empty() ? json_text::dumps(Json{{"quality_gate_version",
                                                                  EpisodePlanService::QUALITY_GATE_VERSION}})
                                         : wanted.notes;
                plan.authorization_status = "AUTHORIZED";
                plan.plan_status = wanted.status;
                db::insert(c, plan);
            }
        });
    }

    std::vector<QString> messages() const {
        std::vector<QString> out;
        for (const auto& m : prompts->messages) {
            out.push_back(m.title + "|" + m.text);
        }
        return out;
    }
    QString last_message() const {
        return prompts->messages.empty()
                   ? QString()
                   : prompts->messages.back().title + "|" + prompts->messages.back().text;
    }

    int backups(const std::string& reason) const {
        int n = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(ctx.root / "backups", ec)) {
            n += entry.path().filename().string().find(reason) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Answers the next confirmation dialog: accepts it, or closes it without accepting. `opened` counts
    // the dialogs seen. Gives up after a second, so that a test whose dialog never opens cannot hang.
    struct ConfirmAnswer {
        int opened = 0;
        QString title;
        QString summary;
        QString warning;
        QString confirm_text;
    };
    std::shared_ptr<ConfirmAnswer> answer_confirm(bool accept) {
        auto seen = std::make_shared<ConfirmAnswer>();
        auto* timer = new QTimer();
        timer->setInterval(5);
        auto ticks = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, [timer, accept, seen, ticks] {
            auto* dialog = qobject_cast<LightConfirmDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                if (++*ticks > 200) {
                    timer->stop();
                    timer->deleteLater();
                }
                return;
            }
            ++seen->opened;
            seen->title = dialog->title_label()->text();
            seen->summary = dialog->summary_label()->text();
            seen->warning = dialog->warning_label() ? dialog->warning_label()->text() : QString();
            seen->confirm_text = dialog->confirm_button()->text();
            timer->stop();
            timer->deleteLater();
            if (accept) {
                dialog->confirm_button()->click();
            } else {
                dialog->reject();
            }
        });
        timer->start();
        return seen;
    }

    // A project ready for planning with a key and a finished archive: the balance button runs at once.
    void ready_to_balance(int sentences = 4, int episodes = 2) {
        ready(1, sentences, episodes);
        add_archive("READY");
        set_key();
    }

    // Clicks the balance button, accepting the confirmation.
    void click_balance(EpisodePlanPage& page, bool accept = true) {
        answer_confirm(accept);
        balance_button(page)->click();
        // A run starts once the database copy made before it is done.
        EXPECT_TRUE(settled(page));
    }
};

inline QString cell(const EpisodePlanPage& page, int row, int column) {
    const QTableWidgetItem* item = table(page)->item(row, column);
    return item != nullptr ? item->text() : QString();
}

} // namespace zorvan::test
