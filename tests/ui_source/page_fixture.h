/*
 * Gives the source page's tests a fixture with its own project, stores and environment, and
 * helpers that reach the page's widgets. A test queues answers in the prompter, drives the page
 * through the `ui` helpers and pumps the event loop until background work ends. It then reads back
 * the recorded boxes or the project's database. The prompter and the vault are shared objects: the
 * fixture installs them in SetUp and keeps its own pointers, so a test can inspect what the page
 * did with them.
 */
#pragma once

#include "core/files.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/session.h"
#include "fakes/fake_text_model.h"
#include "platform/credential_vault.h"
#include "platform/settings_store.h"
#include "services/ai/ai_credential_service.h"
#include "services/project/project_service.h"
#include "support/named_child.h"
#include "support/test_support.h"
#include "ui/shell/compact_spin_box.h"
#include "ui/shell/prompter.h"
#include "ui/shell/widgets/group_thousands.h"
#include "ui/source/archive_build_panel.h"
#include "ui/source/archive_quality_line.h"
#include "ui/source/novel_import_panel.h"
#include "ui/source/responsive_permission_row.h"
#include "ui/source/rights_table_editor.h"
#include "ui/source/source_license_page.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QThread>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace zorvan::test {

// The step-1 page's parts and widgets, reached by their object names (buttons by their text: their
// names are the theme's looks).
namespace ui {
template <class T> T* child(QWidget* page, const char* name) {
    return named<T>(*page, name);
}
inline QLabel* label(QWidget* page, const char* name) {
    return child<QLabel>(page, name);
}
inline QProgressBar* bar(QWidget* page, const char* name) {
    return child<QProgressBar>(page, name);
}
// Takes the first button whose whole text matches, in `findChildren` order, hidden ones included.
// A miss is a non-fatal failure plus a null return, so the test carries on after it.
inline QPushButton* button(QWidget* page, const char* text) {
    for (QPushButton* found : page->findChildren<QPushButton*>()) {
        if (found->text() == QString::fromUtf8(text)) {
            return found;
        }
    }
    ADD_FAILURE() << "no button " << text;
    return nullptr;
}
inline QTableView* rights_table(QWidget* page) {
    return child<QTableView>(page, "rightsTable");
}
inline int rows(QWidget* page) {
    return rights_table(page)->model()->rowCount();
}
// Reads the display role, which is what the table shows; an invalid index gives an empty string.
inline QString cell(QWidget* page, int row, int column) {
    return rights_table(page)->model()->index(row, column).data().toString();
}
// Writes straight to the model, so no cell editor opens. The result of `setData` is dropped; read
// the cell back to learn whether the model took the value. Pass another `role` for data that isn't
// edited as text.
inline void set_cell(QWidget* page, int row, int column, const QString& value, int role = Qt::EditRole) {
    QAbstractItemModel* model = rights_table(page)->model();
    model->setData(model->index(row, column), value, role);
}
inline NovelImportPanel* import_panel(QWidget* page) {
    return child<NovelImportPanel>(page, "novelImportPanel");
}
inline RightsTableEditor* rights_editor(QWidget* page) {
    return child<RightsTableEditor>(page, "rightsTableEditor");
}
inline ArchiveBuildPanel* archive_panel(QWidget* page) {
    return child<ArchiveBuildPanel>(page, "archiveBuildPanel");
}
} // namespace ui

// Records every box; answers the file chooser from a queue.
class PagePrompter : public Prompter {
public:
    struct Shown {
        Icon icon;
        QString title;
        QString text;
    };
    std::vector<Shown> messages;
    // Each `open_file` call takes one path from the front; with none left the call returns an
    // empty string, as a cancelled file dialog does.
    std::deque<QString> files;
    std::vector<QString> file_dialogs; // "title|filter"

    void message(QWidget*, Icon icon, const QString& title, const QString& text) override {
        messages.push_back({icon, title, text});
    }
    // Answers no and leaves no record, so a test can't tell from here that it was asked.
    bool question(QWidget*, const QString&, const QString&) override { return false; }
    std::vector<QString> save_questions; // "title|text" of the Save/Discard/Cancel questions
    std::deque<SaveChoice> save_choices; // answers to them; Cancel when empty
    // The question is recorded before an answer is picked, so unanswered ones are listed too. With
    // one choice queued, two calls return that choice and then Cancel, and `save_questions` holds
    // two entries.
    SaveChoice save_discard_cancel(QWidget*, const QString& title, const QString& text) override {
        save_questions.push_back(title + "|" + text);
        if (save_choices.empty()) {
            return SaveChoice::Cancel;
        }
        const SaveChoice choice = save_choices.front();
        save_choices.pop_front();
        return choice;
    }
    void notify(QWidget*, const QString&, const QString&, bool) override {}
    QString existing_directory(QWidget*, const QString&, const QString&) override { return {}; }
    QString open_file(QWidget*, const QString& title, const QString&, const QString& filter) override {
        file_dialogs.push_back(title + "|" + filter);
        if (files.empty()) {
            return {};
        }
        QString path = files.front();
        files.pop_front();
        return path;
    }
    QString save_file(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
};

// Runs the event loop until `done` holds; the bound only keeps a broken worker from hanging the run.
inline bool pump_until(const std::function<bool()>& done, int bound_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // bound of 0. `done` runs on the calling thread, between rounds of events.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // `processEvents` returns early when nothing is pending; the pause keeps the wait from
        // spinning a core.
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    return true;
}

// A fresh project, a private settings file, an in-memory vault, the fixed route "deepseek" without a
// key, its service host pointed at a loopback fake text model, and a recording prompter.
class PageTest : public ::testing::Test {
protected:
    TempDir dir;
    ProjectContext ctx;
    std::shared_ptr<PagePrompter> prompts = std::make_shared<PagePrompter>();
    std::unique_ptr<ScopedPrompter> scoped_prompter;
    std::shared_ptr<credential_vault::InMemoryVault> vault =
        std::make_shared<credential_vault::InMemoryVault>();
    FakeTextModelService model;
    EnvGuard route_env{"PELMORA_AI_PROVIDER", std::string("deepseek")};
    EnvGuard key_env{"DEEPSEEK_API_KEY", std::nullopt};
    // Declared after `model`, so it is destroyed first: the guard on the address goes before the
    // service behind it.
    std::unique_ptr<EnvGuard> host_env;

    // A derived fixture calls this before building its window, because `ctx` is filled only here.
    void SetUp() override {
        settings_store::set_file_for_tests(dir / "settings.ini");
        credential_vault::set_vault_for_tests(vault);
        host_env = std::make_unique<EnvGuard>("PELMORA_HOST_DEEPSEEK", model.base_url());
        scoped_prompter = std::make_unique<ScopedPrompter>(prompts);
        std::filesystem::create_directories(dir / "projects");
        ctx = ProjectService().create_project(dir / "projects", "测试项目");
    }
    // Whatever may still prompt has to be gone by now; a derived fixture destroys its window first
    // and then calls this.
    void TearDown() override {
        scoped_prompter.reset();
        credential_vault::set_vault_for_tests(nullptr);
    }

    void set_key() {
        AiCredentialService(vault).save_api_key("sk-0123456789abcdef0123456789abcdef", "deepseek");
    }

    // Binary mode keeps line endings as given on every platform. The temporary stream closes at
    // the end of its statement, so the file is complete when the path is returned.
    std::filesystem::path write_text(const std::string& name, const std::string& content) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Imports through the page and waits until the worker has gone.
    void import_through(SourceLicensePage& page, const std::filesystem::path& path) {
        // Must be queued before `import_file`, which asks for the path. Paths left over from
        // earlier would be handed out first.
        prompts->files.push_back(QString::fromStdString(path.string()));
        ui::import_panel(&page)->import_file();
        ASSERT_TRUE(pump_until([&] { return ui::import_panel(&page)->worker() == nullptr; }));
    }

    // Opens the project's database anew for each call and hands back what `fn` returns, by value.
    template <class F> auto write(F&& fn) {
        return db::make_session_factory(ctx.db_path).write(std::forward<F>(fn));
    }

    std::vector<db::WorkflowTask> tasks(const std::string& type) {
        return write([&](db::Connection& c) {
            return db::query<db::WorkflowTask>(c, "WHERE task_type = ? ORDER BY rowid", type);
        });
    }

    // Leaves the icon out; use `prompts->messages` to check it.
    std::vector<QString> message_texts() const {
        std::vector<QString> out;
        for (const auto& m : prompts->messages) {
            out.push_back(m.title + "|" + m.text);
        }
        return out;
    }
};

} // namespace zorvan::test
