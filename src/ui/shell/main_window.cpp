#include "ui/shell/main_window.h"

#include "core/config.h"
#include "core/utc_time.h"
#include "services/project/project_lock.h"
#include "services/project/project_service.h"
#include "services/project/recent_project_service.h"
#include "services/project/storage_settings_service.h"
#include "services/project/stored_changes.h"
#include "services/project/ui_theme_preference_service.h"
#include "services/project_opening.h"
#include "ui/shell/announcement_dialog.h"
#include "ui/shell/application_guards.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/page_scroll_area.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/project_home_page.h"
#include "ui/shell/prompter.h"
#include "ui/shell/settings_dialog.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_check.h"
#include "ui/shell/workflow_progress_header.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

QString to_qstring(const fs::path& path) {
    return QString::fromStdString(path.string());
}
fs::path to_path(const QString& text) {
    return fs::path(text.toStdString());
}

// APP_ICON_ICO when the file exists, else APP_ICON_PNG when that exists; empty otherwise.
QIcon application_icon() {
    std::error_code ec;
    for (const fs::path& candidate : {config::app_icon_ico(), config::app_icon_png()}) {
        if (fs::is_regular_file(candidate, ec)) {
            return QIcon(to_qstring(candidate));
        }
    }
    return QIcon();
}

} // namespace

// ---- NewProjectDialog ----------------------------------------------------------------------------

NewProjectDialog::NewProjectDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("新建项目"));
    setModal(true);
    setMinimumWidth(430);
    setObjectName(QStringLiteral("newProjectDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 24, 26, 22);
    layout->setSpacing(8);

    auto* heading = new QLabel(QStringLiteral("新建漫剧项目"), this);
    heading->setObjectName(QStringLiteral("newProjectHeading"));
    auto* hint = new QLabel(QStringLiteral("保持简短，方便后续识别"), this);
    hint->setObjectName(QStringLiteral("newProjectHint"));
    auto* field_label = new QLabel(QStringLiteral("项目名称"), this);
    field_label->setObjectName(QStringLiteral("newProjectFieldLabel"));
    name_edit_ = new QLineEdit(this);
    name_edit_->setObjectName(QStringLiteral("newProjectName"));
    name_edit_->setPlaceholderText(QStringLiteral("例如：穿越修仙选文"));
    name_edit_->setClearButtonEnabled(true);
    layout->addWidget(heading);
    layout->addWidget(hint);
    layout->addSpacing(12);
    layout->addWidget(field_label);
    layout->addWidget(name_edit_);
    error_label_ = new QLabel(QStringLiteral("项目名称不能为空"), this);
    error_label_->setObjectName(QStringLiteral("newProjectError"));
    error_label_->hide();
    layout->addWidget(error_label_);
    layout->addSpacing(12);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    cancel_button_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_button_->setObjectName(QStringLiteral("newProjectCancel"));
    cancel_button_->setAutoDefault(false);
    create_button_ = new QPushButton(QStringLiteral("创建项目"), this);
    create_button_->setObjectName(QStringLiteral("newProjectCreate"));
    create_button_->setAutoDefault(false);
    row->addWidget(cancel_button_);
    row->addWidget(create_button_);
    layout->addLayout(row);

    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_button_, &QPushButton::clicked, this, &NewProjectDialog::try_accept);
    // Enter does what the create button does: an empty name keeps the dialog open and says why.
    connect(name_edit_, &QLineEdit::returnPressed, this, &NewProjectDialog::try_accept);
    connect(name_edit_, &QLineEdit::textChanged, this, &NewProjectDialog::on_name_changed);

    setStyleSheet(QStringLiteral(
        "QDialog#newProjectDialog { background: #ffffff; border: 1px solid #e4e7ec; border-radius: 14px; }"
        "QLabel#newProjectHeading { color: #161b26; font-size: 19px; font-weight: 700; }"
        "QLabel#newProjectHint { color: #667085; font-size: 12px; }"
        "QLabel#newProjectFieldLabel { color: #344054; font-size: 12px; font-weight: 600; }"
        "QLabel#newProjectError { color: #b42318; font-size: 12px; }"
        "QLineEdit { min-height: 38px; padding: 0px 11px; color: #1d2939; background: #ffffff;"
        " border: 1px solid #98a2b3; border-radius: 7px; selection-background-color: #cfe2ff; }"
        "QLineEdit:focus { border: 2px solid #2f80ed; }"
        "QPushButton { min-height: 34px; padding: 0px 16px; border-radius: 7px; font-size: 13px; }"
        "QPushButton#newProjectCancel { color: #344054; background: #ffffff; border: 1px solid #d0d5dd; }"
        "QPushButton#newProjectCancel:hover { background: #f9fafb; }"
        "QPushButton#newProjectCreate { color: #ffffff; background: #171d2d; border: 1px solid #171d2d;"
        " font-weight: 600; }"
        "QPushButton#newProjectCreate:hover { background: #27334d; }"));
    name_edit_->setFocus();
}

QString NewProjectDialog::project_name() const {
    return QString::fromStdString(ProjectService::entered_name(name_edit_->text().toStdString()));
}

void NewProjectDialog::on_name_changed(const QString& text) {
    // A pasted tab or line break would end up in the project's folder and file names: it is taken out
    // of the field as it arrives.
    QString kept;
    int cursor = name_edit_->cursorPosition();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x20 || c == 0x7F) {
            if (i < name_edit_->cursorPosition()) {
                --cursor;
            }
            continue;
        }
        kept.append(text.at(i));
    }
    if (kept != text) {
        const QSignalBlocker blocker(name_edit_);
        name_edit_->setText(kept);
        name_edit_->setCursorPosition(std::max(cursor, 0));
    }
    // Too long is said while typing; an empty name only once creating was asked for.
    if (name_too_long()) {
        error_label_->setText(QString::fromUtf8(ProjectService::NAME_TOO_LONG_MESSAGE));
        error_label_->show();
    } else {
        error_label_->hide();
    }
}

bool NewProjectDialog::name_too_long() const {
    return project_name().toUtf8().size() > static_cast<qsizetype>(ProjectService::MAX_NAME_BYTES);
}

void NewProjectDialog::try_accept() {
    if (project_name().isEmpty()) {
        error_label_->setText(QStringLiteral("项目名称不能为空"));
        error_label_->show();
        name_edit_->setFocus();
        return;
    }
    if (name_too_long()) {
        error_label_->setText(QString::fromUtf8(ProjectService::NAME_TOO_LONG_MESSAGE));
        error_label_->show();
        name_edit_->setFocus();
        return;
    }
    accept();
}

// ---- MainWindow ----------------------------------------------------------------------------------

MainWindow::MainWindow() : MainWindow(Options{}) {}

MainWindow::MainWindow(Options options, QWidget* parent)
    : QMainWindow(parent), project_service_(std::make_unique<ProjectService>(make_project_service())),
      storage_settings_(std::make_unique<StorageSettingsService>()),
      recent_service_(options.recent_service ? std::move(options.recent_service)
                                             : std::make_shared<RecentProjectService>()),
      ui_theme_preferences_(std::make_unique<UiThemePreferenceService>()),
      seams_(options.seams ? std::move(*options.seams) : StepPageSeams::defaults()),
      ask_project_name_(std::move(options.ask_project_name)),
      quit_application_(std::move(options.quit_application)), check_updates_(options.check_updates),
      update_check_delay_ms_(options.update_check_delay_ms) {
    recent_writes_.setMaxThreadCount(1);
    setWindowTitle(QString::fromUtf8(config::APP_NAME));
    theme::ensure_application_theme(QString::fromStdString(ui_theme_preferences_->get_theme()));
    if (const QIcon icon = application_icon(); !icon.isNull()) {
        setWindowIcon(icon);
    }
    resize(1100, 720);
    // Fitted where the screen's available area is smaller (a laptop with its taskbar); every other window
    // and every input follow the application's rules.
    keep_window_inside_screen(this);
    install_application_guards();

    if (!quit_application_) {
        // Leaving the loop outright: the automatic quit after the last window closed is a posted event
        // that any box a late task outcome shows would cancel.
        quit_application_ = [] { QCoreApplication::exit(0); };
    }
    if (!ask_project_name_) {
        ask_project_name_ = [](QWidget* parent) -> std::optional<QString> {
            NewProjectDialog dialog(parent);
            if (dialog.exec() != QDialog::Accepted) {
                return std::nullopt;
            }
            return dialog.project_name();
        };
    }

    progress_header_ = new WorkflowProgressHeader(this);
    project_context_bar_ = progress_header_->context_bar();
    setMenuWidget(project_context_bar_);
    project_context_bar_->hide();
    connect(progress_header_, &WorkflowProgressHeader::step_requested, this, &MainWindow::navigate_to_step);
    connect(progress_header_, &WorkflowProgressHeader::announcement_clicked, this,
            &MainWindow::open_announcement_dialog);
    connect(progress_header_, &WorkflowProgressHeader::settings_clicked, this,
            &MainWindow::open_settings_dialog);
    progress_header_->hide();

    auto* surface = new QWidget(this);
    surface->setObjectName(QStringLiteral("appSurface"));
    auto* layout = new QVBoxLayout(surface);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    layout->addWidget(progress_header_);
    stack_ = new QStackedWidget(surface);
    // A page that needs more room than the window has scrolls instead of growing the window.
    layout->addWidget(new PageScrollArea(stack_, surface), 1);
    setCentralWidget(surface);

    ProjectHomePage::Actions actions;
    actions.on_new = [this] { create_project(); };
    actions.on_open = [this] { open_project(); };
    actions.on_recent = [this](const QString& root) { open_recent_project(root); };
    actions.on_remove_recent = [this](const QString& root) { remove_recent_project(root); };
    actions.on_announcement = [this] { open_announcement_dialog(); };
    actions.on_settings = [this] { open_settings_dialog(); };
    home_ = new ProjectHomePage(std::move(actions), stack_);
    stack_->addWidget(home_);

    refresh_home();
    theme::install_light_scrollbars(this);
    if (check_updates_) {
        schedule_update_check(this, update_check_delay_ms_);
    }
}

void MainWindow::open_announcement_dialog() {
    AnnouncementDialog dialog(this);
    dialog.exec();
}

void MainWindow::open_settings_dialog() {
    SettingsDialog dialog(this);
    dialog.exec();
    // Keys and routes live outside the project: every kept page reads again at its next visit.
    step_page_reads_.fill(std::nullopt);
}

MainWindow::~MainWindow() = default;

void MainWindow::guarded(const QString& title, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Critical, title, failure_text(error));
    }
}

void MainWindow::create_project() {
    const std::optional<QString> name = ask_project_name_(this);
    if (!name.has_value()) {
        return;
    }
    guarded(QStringLiteral("项目创建失败"), [&] {
        const fs::path root = StorageSettingsService::ensure_directory(
            storage_settings_->project_root(), StorageSettingsService::PROJECTS_LABEL);
        const ProjectContext ctx = project_service_->create_project(root, name->toStdString());
        remember_project(ctx);
        show_source_page(ctx);
    });
}

void MainWindow::open_project(const std::optional<QString>& start_folder) {
    QString start;
    if (start_folder.has_value() && !start_folder->isEmpty()) {
        start = *start_folder;
    } else {
        std::optional<fs::path> last;
        try {
            wait_for_recent_writes();
            last = recent_service_->last_existing_root();
        } catch (const std::exception&) {
            last.reset();
        }
        start = last.has_value() ? to_qstring(last->parent_path())
                                 : to_qstring(storage_settings_->project_root());
    }
    const QString chosen = prompter().existing_directory(this, QStringLiteral("选择漫剧项目目录"), start);
    if (chosen.isEmpty()) {
        return;
    }
    open_in_background(chosen);
}

void MainWindow::open_recent_project(const QString& root) {
    if (!is_project_folder(to_path(root))) {
        const bool relocate =
            prompter().question(this, QStringLiteral("项目位置发生变化"),
                                QStringLiteral("没有在原位置找到这个项目。是否重新选择它现在所在的文件夹？"));
        if (relocate) {
            open_project(to_qstring(to_path(root).parent_path()));
        }
        return;
    }
    open_in_background(root);
}

void MainWindow::open_in_background(const QString& root) {
    if (opening_) {
        return; // one opening at a time: a second click while the first works is the same wish
    }
    opening_ = true;
    home_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    // The database work of an opening (upgrade, recovery, tidying) and the resume step are read on a
    // worker; the window shows the page once they are done.
    // The window's own service (with the recoveries of every capability) opens it, copied for the worker.
    BackgroundCall::start(this, [this, root, service = *project_service_]() -> std::function<void()> {
        std::optional<ProjectContext> ctx;
        int resume = 1;
        QString in_use;
        QString failure;
        std::uint64_t changes = 0;
        try {
            ctx = service.open_project(to_path(root));
            changes = stored_change_generation();
            resume = service.get_resume_step(*ctx);
        } catch (const ProjectInUseError& error) {
            in_use = failure_text(error);
        } catch (const std::exception& error) {
            failure = failure_text(error);
        }
        return [=, this] {
            auto done = [this] {
                opening_ = false;
                QApplication::restoreOverrideCursor();
                home_->setEnabled(true);
            };
            if (!in_use.isEmpty()) {
                done();
                prompter().message(this, Prompter::Icon::Warning, QStringLiteral("项目已在另一个窗口中打开"),
                                   in_use);
                return;
            }
            if (!ctx) {
                done();
                prompter().message(this, Prompter::Icon::Critical, QStringLiteral("项目打开失败"), failure);
                return;
            }
            const int step = std::clamp(resume, FIRST_STEP, LAST_STEP);
            try {
                remember_project(*ctx);
                note_resume_step(*ctx, resume, changes);
                // The page is built now and shown at the next turn of the event loop: the window paints
                // and takes input between the two instead of waiting for both at once.
                build_page_ahead(step, *ctx);
            } catch (const std::exception& error) {
                done();
                prompter().message(this, Prompter::Icon::Critical, QStringLiteral("项目打开失败"),
                                   failure_text(error));
                return;
            }
            QTimer::singleShot(1, this, [this, done, step, resume, ctx = *ctx] {
                done();
                guarded(QStringLiteral("项目打开失败"), [&] {
                    fresh_resume_ = resume;
                    show_step_page(step, ctx);
                });
            });
        };
    });
}

void MainWindow::_open_project_path(const QString& root) {
    try {
        const ProjectContext ctx = project_service_->open_project(to_path(root));
        remember_project(ctx);
        resume_project(ctx);
    } catch (const ProjectInUseError& error) {
        // The project is at work in another copy of the program, which keeps it.
        prompter().message(this, Prompter::Icon::Warning, QStringLiteral("项目已在另一个窗口中打开"),
                           failure_text(error));
    } catch (const std::exception& error) {
        prompter().message(this, Prompter::Icon::Critical, QStringLiteral("项目打开失败"),
                           failure_text(error));
    }
}

void MainWindow::remove_recent_project(const QString& root) {
    guarded(QStringLiteral("移除失败"), [&] {
        wait_for_recent_writes();
        recent_service_->remove(to_path(root));
    });
    refresh_home();
}

QString MainWindow::_format_last_opened(const std::string& iso_text) {
    const std::optional<UtcTime> when = parse_time(iso_text);
    if (!when.has_value()) {
        return QStringLiteral("最近使用");
    }
    return QString::fromStdString(local_time_text(*when, "%m月%d日 %H:%M 使用"));
}

void MainWindow::remember_project(const ProjectContext& ctx) {
    recent_writes_.start([service = recent_service_, ctx] {
        try {
            service->remember(ctx);
        } catch (const std::exception&) {
            // A use that cannot be recorded leaves the list as it was; the project itself is open.
        }
    });
}

bool MainWindow::wait_for_recent_writes(int ms) {
    return recent_writes_.waitForDone(ms);
}

void MainWindow::refresh_home() {
    // The home page lists what the writes handed over so far have stored.
    wait_for_recent_writes();
    std::vector<RecentProjectEntry> entries;
    try {
        entries = recent_service_->list_entries();
    } catch (const std::exception&) {
        entries.clear();
    }
    std::vector<RecentProjectView> views;
    for (const RecentProjectEntry& entry : entries) {
        RecentProjectView view;
        view.name = QString::fromStdString(entry.name);
        view.root = QString::fromStdString(entry.root);
        view.step_label = QStringLiteral("项目位置已变化");
        view.available = is_project_folder(fs::path(entry.root));
        if (view.available) {
            const fs::path root(entry.root);
            const ProjectContext ctx{entry.project_id, entry.name, root, root / "project.db"};
            // A folder that is there but cannot be written is not a moved one: it is named as it is, and
            // opening it says the same.
            if (!folder_writable(root, ctx.db_path)) {
                view.problem =
                    QStringLiteral("项目文件夹没有写入权限，暂时无法打开。请取消只读或授予写入权限后重试");
            }
            try {
                const int step = project_service_->get_resume_step(ctx);
                view.step_label = workflow_step(std::clamp(step, FIRST_STEP, LAST_STEP))->label();
            } catch (const std::exception& error) {
                if (view.problem.isEmpty()) {
                    const SystemTrouble kind = classify_failure(error);
                    if (kind == SystemTrouble::missing) {
                        view.available = false;
                    } else {
                        view.problem = QStringLiteral("项目暂时无法读取：") + failure_text(error);
                    }
                }
            }
        }
        view.last_opened_label = _format_last_opened(entry.last_opened_at);
        views.push_back(std::move(view));
    }
    home_->set_recent_projects(views);
}

void MainWindow::_show_project_page(QWidget* page, const ProjectContext& ctx, int step) {
    const bool same_project = current_ctx_ && current_ctx_->root == ctx.root;
    current_ctx_ = ctx;
    remember_project(ctx);
    // The furthest step needs the database: a caller that has just read it passes it on, else the steps
    // known so far are shown (never fewer than the one shown) and a worker reads it.
    std::optional<int> resume = std::exchange(fresh_resume_, std::nullopt);
    if (!resume) {
        resume = known_resume_step(ctx);
    }
    if (!resume) {
        if (same_project) {
            resume = std::max(progress_header_->max_accessible_step(), step);
        }
        read_resume_step_later(ctx);
    } else {
        ++resume_reads_; // a read still running is older than this
    }
    progress_header_->set_project(ctx, step, resume);
    project_context_bar_->show();
    progress_header_->show();
    QWidget* replaced = stack_->currentWidget();
    if (stack_->indexOf(page) < 0) {
        stack_->addWidget(page);
    }
    stack_->setCurrentWidget(page);
    if (replaced != nullptr && replaced != home_ && replaced != page) {
        release_page(replaced);
    }
}

void MainWindow::read_resume_step_later(const ProjectContext& ctx) {
    const unsigned ticket = ++resume_reads_;
    BackgroundCall::start(this, [this, ticket, ctx, service = *project_service_]() -> std::function<void()> {
        std::optional<int> resume;
        const std::uint64_t changes = stored_change_generation();
        try {
            resume = service.get_resume_step(ctx);
        } catch (const std::exception&) {
            // The steps shown stay; the next page shown asks again.
        }
        return [this, ticket, ctx, resume, changes] {
            if (resume) {
                note_resume_step(ctx, *resume, changes);
            }
            // Only the newest read for the project still shown answers.
            if (!resume || ticket != resume_reads_ || !current_ctx_ || current_ctx_->root != ctx.root) {
                return;
            }
            progress_header_->set_max_accessible_step(*resume);
        };
    });
}

void MainWindow::release_page(QWidget* page) {
    stack_->removeWidget(page);
    page->hide();
    PageWork* work = PageWork::find(page);
    if (work != nullptr) {
        work->leave();
    }
    if (std::find(step_pages_.begin(), step_pages_.end(), QPointer<QWidget>(page)) != step_pages_.end()) {
        return; // kept for the next visit of its step, its timers stopped by leave()
    }
    if (work == nullptr || !work->running()) {
        // Later: the page may be the sender of the callback that replaced it.
        page->deleteLater();
        return;
    }
    // Its own work goes on: the page stays, hidden and out of the stack, until that work has ended.
    kept_pages_.emplace_back(page);
    connect(work, &PageWork::ended, page, [this, page] {
        kept_pages_.erase(std::remove(kept_pages_.begin(), kept_pages_.end(), QPointer<QWidget>(page)),
                          kept_pages_.end());
        page->deleteLater();
    });
}

std::vector<QWidget*> MainWindow::live_pages() const {
    std::vector<QWidget*> pages;
    if (QWidget* current = stack_->currentWidget(); current != nullptr && current != home_) {
        pages.push_back(current);
    }
    for (const QPointer<QWidget>& kept : kept_pages_) {
        if (kept) {
            pages.push_back(kept.data());
        }
    }
    for (const QPointer<QWidget>& kept : step_pages_) {
        if (kept && std::find(pages.begin(), pages.end(), kept.data()) == pages.end()) {
            pages.push_back(kept.data());
        }
    }
    if (ahead_page_.page) {
        pages.push_back(ahead_page_.page.data());
    }
    return pages;
}

QWidget* MainWindow::kept_step_page(int step, const ProjectContext& ctx) const {
    if (workflow_step(step) == nullptr || !current_ctx_ || current_ctx_->root != ctx.root) {
        return nullptr;
    }
    return step_pages_[static_cast<std::size_t>(step)].data();
}

void MainWindow::drop_step_pages() {
    std::array<QPointer<QWidget>, LAST_STEP + 1> dropped;
    dropped.swap(step_pages_);
    for (const QPointer<QWidget>& page : dropped) {
        if (page && page != stack_->currentWidget()) {
            release_page(page);
        }
    }
}

void MainWindow::show_step_page(int step, const ProjectContext& ctx) {
    if (workflow_step(step) == nullptr) {
        return;
    }
    // A header click still waiting for its read comes too late now.
    ++navigations_;
    if (current_ctx_ && current_ctx_->root != ctx.root) {
        drop_step_pages();
    }
    // Taken before the page reads: a change stored while it reads makes the next visit read again.
    std::uint64_t changes = stored_change_generation();
    std::optional<std::uint64_t>& last_read = step_page_reads_[static_cast<std::size_t>(step)];
    QWidget* page = kept_step_page(step, ctx);
    AheadPage ahead = std::exchange(ahead_page_, AheadPage{});
    if (ahead.page && (ahead.step != step || ahead.root != ctx.root || page != nullptr)) {
        release_page(ahead.page);
        ahead.page = nullptr;
    }
    if (page != nullptr) {
        // Read again before it shows when anything was stored since its last read (another step's edit).
        PageWork::of(page)->come_back(last_read != changes);
        last_read = changes;
    } else {
        if (ahead.page) {
            page = ahead.page.data();
            changes = ahead.changes;
        } else {
            page = make_step_page(step, ctx);
        }
        if (page == nullptr) {
            return;
        }
        // Kept when its step keeps pages and the page can read again on a later visit.
        const PageWork* work = PageWork::find(page);
        if (workflow_step(step)->keeps_page && work != nullptr && work->refreshable()) {
            step_pages_[static_cast<std::size_t>(step)] = page;
            last_read = changes;
        }
    }
    auto* storyboard =
        workflow_step(step)->holds_navigation ? qobject_cast<StoryboardPageBase*>(page) : nullptr;
    _show_project_page(page, ctx, step);
    if (storyboard != nullptr) {
        storyboard->set_header_panel_collapsed(true);
    }
}

QWidget* MainWindow::make_step_page(int step, const ProjectContext& ctx) {
    QWidget* page = build_step_page(step, ctx);
    if (page != nullptr) {
        // The program's control sizes, set while the page is still hidden.
        theme::install_light_scrollbars(page);
    }
    return page;
}

void MainWindow::build_page_ahead(int step, const ProjectContext& ctx) {
    if (ahead_page_.page) {
        release_page(ahead_page_.page);
    }
    ahead_page_ = AheadPage{};
    // Taken before the page starts its reads, as show_step_page does.
    const std::uint64_t changes = stored_change_generation();
    if (QWidget* page = make_step_page(step, ctx)) {
        page->hide();
        ahead_page_ = AheadPage{page, step, ctx.root, changes};
    }
}

QWidget* MainWindow::build_step_page(int step, const ProjectContext& ctx) {
    QPointer<MainWindow> self(this);
    // Callbacks open pages directly (no step limit, no lock); a failure becomes a message box.
    auto open = [self, ctx](void (MainWindow::*show)(const ProjectContext&)) -> std::function<void()> {
        return [self, ctx, show] {
            if (self) {
                self->guarded(QStringLiteral("页面打开失败"), [&] { (self.data()->*show)(ctx); });
            }
        };
    };
    // A page's change of the dossier changes only the header's dossier line.
    std::function<void()> refresh_header = [self] {
        if (self) {
            self->progress_header_->refresh_dossier_line_later();
        }
    };

    StepPageCallbacks callbacks;
    callbacks.parent = stack_;
    switch (step) {
    case 1:
        callbacks.on_continue = open(&MainWindow::show_requirements_page);
        callbacks.on_dossier_changed = refresh_header;
        break;
    case 2:
        callbacks.on_continue = open(&MainWindow::show_adaptation_plan_page);
        break;
    case 3:
        callbacks.on_continue = open(&MainWindow::show_episode_plan_page);
        break;
    case 4:
        callbacks.on_continue = open(&MainWindow::show_episode_analysis_page);
        break;
    case 5:
        callbacks.on_continue = open(&MainWindow::show_delivery_export_page);
        callbacks.on_dossier_changed = refresh_header;
        callbacks.on_rebalance = open(&MainWindow::show_episode_plan_page);
        break;
    case 6:
        callbacks.on_back = open(&MainWindow::show_episode_analysis_page);
        callbacks.on_continue = open(&MainWindow::show_asset_library_page);
        break;
    case 7:
        callbacks.on_back = open(&MainWindow::show_delivery_export_page);
        callbacks.on_dossier_changed = refresh_header;
        break;
    default:
        return nullptr;
    }

    const StepDescriptor* descriptor = workflow_step(step);
    if (descriptor->holds_navigation) {
        // The storyboard stage is marked started before its page reads the workspace.
        seams_.begin_storyboard(ctx);
    }
    QWidget* page = seams_.build_page(step, ctx, callbacks);
    if (page == nullptr) {
        return nullptr;
    }
    auto* storyboard = descriptor->holds_navigation ? qobject_cast<StoryboardPageBase*>(page) : nullptr;
    if (storyboard != nullptr) {
        // A kept page hidden for now does not decide the header.
        connect(storyboard, &StoryboardPageBase::header_collapse_changed, this,
                [this, storyboard](bool collapsed) {
                    if (stack_->currentWidget() == storyboard) {
                        progress_header_->setVisible(!collapsed);
                    }
                });
        connect(storyboard, &StoryboardPageBase::navigation_lock_changed, this,
                [this, storyboard](bool locked) { _set_step_navigation_locked(locked, storyboard); });
    }
    return page;
}

void MainWindow::show_source_page(const ProjectContext& ctx) {
    show_step_page(1, ctx);
}
void MainWindow::show_requirements_page(const ProjectContext& ctx) {
    show_step_page(2, ctx);
}
void MainWindow::show_adaptation_plan_page(const ProjectContext& ctx) {
    show_step_page(3, ctx);
}
void MainWindow::show_episode_plan_page(const ProjectContext& ctx) {
    show_step_page(4, ctx);
}
void MainWindow::show_episode_analysis_page(const ProjectContext& ctx) {
    show_step_page(5, ctx);
}
void MainWindow::show_delivery_export_page(const ProjectContext& ctx) {
    show_step_page(6, ctx);
}
void MainWindow::show_asset_library_page(const ProjectContext& ctx) {
    show_step_page(7, ctx);
}

void MainWindow::resume_project(const ProjectContext& ctx) {
    const std::uint64_t changes = stored_change_generation();
    const int resume = project_service_->get_resume_step(ctx);
    note_resume_step(ctx, resume, changes);
    fresh_resume_ = resume;
    show_step_page(std::clamp(resume, FIRST_STEP, LAST_STEP), ctx);
}

std::optional<int> MainWindow::known_resume_step(const ProjectContext& ctx) const {
    if (known_resume_ && known_resume_->root == ctx.root &&
        known_resume_->changes == stored_change_generation()) {
        return known_resume_->step;
    }
    return std::nullopt;
}

void MainWindow::note_resume_step(const ProjectContext& ctx, int resume, std::uint64_t changes) {
    // A read that began before the one kept knows less.
    if (known_resume_ && known_resume_->root == ctx.root && known_resume_->changes > changes) {
        return;
    }
    known_resume_ = KnownResume{ctx.root, resume, changes};
}

namespace {

void tell_navigation_locked(QWidget* window) {
    prompter().message(
        window, Prompter::Icon::Information, QStringLiteral("第7步正在工作"),
        QStringLiteral("当前分镜或资产任务尚未结束。为保护项目数据，任务完成、失败或停止前不能切换步骤。"));
}

} // namespace

void MainWindow::navigate_to_step(int step) {
    if (!current_ctx_.has_value() || workflow_step(step) == nullptr) {
        return;
    }
    if (step_navigation_locked_) {
        tell_navigation_locked(this);
        return;
    }
    const ProjectContext ctx = *current_ctx_;
    const unsigned ticket = ++navigations_;
    if (const std::optional<int> resume = known_resume_step(ctx)) {
        go_to_step(step, ctx, *resume);
        return;
    }
    // Something was stored since the furthest step was read: it is read again on a worker (the window's
    // thread opens no database for a click), and the click goes on when it answers, unless another
    // click or page came meanwhile.
    pending_navigation_ = ticket;
    BackgroundCall::start(this,
                          [this, ticket, step, ctx, service = *project_service_]() -> std::function<void()> {
                              const std::uint64_t changes = stored_change_generation();
                              std::optional<int> resume;
                              QString failure;
                              try {
                                  resume = service.get_resume_step(ctx);
                              } catch (const std::exception& error) {
                                  failure = failure_text(error);
                              }
                              return [this, ticket, step, ctx, resume, changes, failure] {
                                  if (pending_navigation_ == ticket) {
                                      pending_navigation_ = 0;
                                  }
                                  if (!current_ctx_ || current_ctx_->root != ctx.root) {
                                      return;
                                  }
                                  if (resume) {
                                      note_resume_step(ctx, *resume, changes);
                                  }
                                  if (ticket != navigations_ || closing_) {
                                      return;
                                  }
                                  if (!resume) {
                                      prompter().message(this, Prompter::Icon::Critical,
                                                         QStringLiteral("页面打开失败"), failure);
                                      return;
                                  }
                                  // A run started on step 7 meanwhile holds the window on its page.
                                  if (step_navigation_locked_) {
                                      tell_navigation_locked(this);
                                      return;
                                  }
                                  go_to_step(step, ctx, *resume, ticket);
                              };
                          });
}

void MainWindow::go_to_step(int step, const ProjectContext& ctx, int resume, std::optional<unsigned> waited) {
    guarded(QStringLiteral("页面打开失败"), [&] {
        const int furthest = std::clamp(resume, FIRST_STEP, LAST_STEP);
        if (step > furthest) {
            prompter().message(
                this, Prompter::Icon::Information, QStringLiteral("请先完成当前步骤"),
                QStringLiteral("完成“%1”后，后面的页面会自动开放。").arg(workflow_step(furthest)->label()));
            return;
        }
        if (!current_page_may_leave()) {
            return;
        }
        if (!waited || kept_step_page(step, ctx) != nullptr) {
            fresh_resume_ = furthest;
            show_step_page(step, ctx);
            return;
        }
        // The click has waited for its read already: a page built for it is shown at the next turn of
        // the event loop, so that the window paints and takes input between the two.
        const unsigned ticket = *waited;
        build_page_ahead(step, ctx);
        pending_navigation_ = ticket;
        QTimer::singleShot(1, this, [this, ticket, step, ctx, furthest] {
            if (pending_navigation_ == ticket) {
                pending_navigation_ = 0;
            }
            if (ticket != navigations_ || closing_) {
                return; // a later click or page takes its place; the next one shown releases this one
            }
            guarded(QStringLiteral("页面打开失败"), [&] {
                fresh_resume_ = furthest;
                show_step_page(step, ctx);
            });
        });
    });
}

bool MainWindow::current_page_may_leave() {
    auto* guarded_page = dynamic_cast<LeaveGuardedPage*>(stack_->currentWidget());
    return guarded_page == nullptr || guarded_page->confirm_leave();
}

void MainWindow::_set_step_navigation_locked(bool locked, QWidget* owner) {
    if (locked) {
        if (owner == nullptr || owner != stack_->currentWidget()) {
            return;
        }
        step_navigation_locked_ = true;
        step_navigation_lock_owner_ = owner;
    } else {
        if (owner == nullptr || owner != step_navigation_lock_owner_.data()) {
            return;
        }
        step_navigation_locked_ = false;
        step_navigation_lock_owner_ = nullptr;
    }
    progress_header_->set_navigation_locked(step_navigation_locked_);
}

QStringList MainWindow::running_model_runs() const {
    QStringList runs;
    auto add = [&runs](const QString& name) {
        if (!name.isEmpty() && !runs.contains(name)) {
            runs << name;
        }
    };
    for (const auto& report : {seams_.episode_balance_run, seams_.script_generation_run}) {
        try {
            if (report) {
                add(report());
            }
        } catch (const std::exception&) {
            // A manager that cannot tell is stopped at the close like every other.
        }
    }
    // A replaced step-7 page is kept while its run goes on: its run counts as well.
    for (QWidget* page : live_pages()) {
        if (auto* storyboard = qobject_cast<StoryboardPageBase*>(page)) {
            add(storyboard->running_model_run());
        }
    }
    return runs;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closing_) {
        // A close that arrives while this one asks or stops the runs is the same close.
        event->ignore();
        return;
    }
    closing_ = true;
    if (!current_page_may_leave()) {
        closing_ = false;
        event->ignore();
        return;
    }
    const QStringList runs = running_model_runs();
    if (!runs.isEmpty() &&
        !prompter().question_default_no(
            this, QStringLiteral("确认关闭"),
            QStringLiteral("正在进行%1，关闭窗口会停止当前任务，已保存的内容会保留。确定要关闭吗？")
                .arg(runs.join(QStringLiteral("、"))))) {
        closing_ = false;
        event->ignore();
        return;
    }
    for (const auto& shutdown : {seams_.shutdown_episode_balance, seams_.shutdown_script_generation}) {
        try {
            if (shutdown) {
                shutdown(5000);
            }
        } catch (const std::exception&) {
            // Rows left unfinished become recoverable at the next opening.
        }
    }
    // The current step-7 page and any replaced one kept for its run.
    for (QWidget* page : live_pages()) {
        if (auto* storyboard = qobject_cast<StoryboardPageBase*>(page)) {
            storyboard->shutdown(5000);
        }
    }
    // The last use of a project reaches the recent list before the program ends.
    wait_for_recent_writes();
    QMainWindow::closeEvent(event);
    closing_ = false;
    if (event->isAccepted()) {
        quit_application_();
    }
}

} // namespace zorvan
