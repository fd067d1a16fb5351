// Light modal dialogs: fitting to the host, the overlay's life, the confirmation dialog and notify.
#include "db/session.h"
#include "dialog_test_support.h"
#include "fake_prompter.h"
#include "support/test_support.h"
#include "ui/shell/light_modal_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSizeGrip>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace zorvan;

namespace {

struct FitCase {
    int host_width;
    int expected_width;
    int expected_minimum;
};

class DialogFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(DialogFit, OpensAt72PercentOfTheHostWithinItsBounds) {
    QWidget host;
    host.resize(GetParam().host_width, 700);
    LightModalDialog dialog(&host, "标题");
    dialog.body()->addWidget(new QLabel("短内容"));
    dialog.adjustSize();
    dialog._fit_to_available_area();
    EXPECT_EQ(dialog.width(), GetParam().expected_width);
    EXPECT_EQ(dialog.minimumWidth(), GetParam().expected_minimum);
}

INSTANTIATE_TEST_SUITE_P(Hosts, DialogFit,
                         ::testing::Values(FitCase{1100, 792, 520}, FitCase{1600, 960, 520},
                                           FitCase{500, 452, 452}));

TEST(LightModalDialog, WidthBoundsAndFrame) {
    LightModalDialog narrow(nullptr, "标题", 300);
    EXPECT_EQ(narrow.preferred_min_width(), 360);
    EXPECT_EQ(narrow.minimumWidth(), 300);
    LightModalDialog wide(nullptr, "标题", 700, 600);
    EXPECT_EQ(wide.responsive_max_width(), 700);

    EXPECT_EQ(narrow.objectName(), "lightModalDialog");
    EXPECT_TRUE(narrow.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(narrow.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(narrow.title_label()->text(), "标题");
    EXPECT_EQ(narrow.size_grip()->toolTip(), "拖动调整窗口大小");
    EXPECT_TRUE(narrow.styleSheet().startsWith(LIGHT_MODAL_STYLE));
}

// Runs the dialog and ends it with `finish` once it is up; records whether the overlay was there.
struct RunCase {
    const char* name;
    std::function<void(LightModalDialog&)> finish;
    int expected;
};

class OverlayLife : public ::testing::TestWithParam<RunCase> {};

TEST_P(OverlayLife, OverlayIsGoneOnEveryWayOut) {
    QWidget host;
    host.resize(1100, 720);
    host.show();
    LightModalDialog dialog(&host, "标题");
    bool overlay_seen = false;
    QTimer::singleShot(0, &dialog, [&] {
        overlay_seen = dialog.overlay() != nullptr && dialog.overlay()->isVisible() &&
                       dialog.overlay()->geometry() == host.rect();
        GetParam().finish(dialog);
    });
    const int result = dialog.exec();
    EXPECT_TRUE(overlay_seen);
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_EQ(dialog.overlay(), nullptr);
    for (QWidget* child : host.findChildren<QWidget*>("lightModalOverlay")) {
        EXPECT_FALSE(child->isVisible());
    }
    // Centred over the host.
    const QPoint origin = host.mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(dialog.x(), origin.x() + 550 - dialog.width() / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OverlayLife,
    ::testing::Values(RunCase{"close", [](LightModalDialog& d) { d.close_button()->click(); },
                              QDialog::Rejected},
                      RunCase{"escape",
                              [](LightModalDialog& d) {
                                  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                                  QApplication::sendEvent(&d, &press);
                              },
                              QDialog::Rejected},
                      RunCase{"accept", [](LightModalDialog& d) { d.accept(); }, QDialog::Accepted},
                      RunCase{"reject", [](LightModalDialog& d) { d.reject(); }, QDialog::Rejected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LightConfirmDialog, BuildsOnlyTheGivenParts) {
    LightConfirmDialog plain(nullptr, "确认", "<b>摘要</b>");
    EXPECT_EQ(plain.summary_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(plain.warning_label(), nullptr);
    EXPECT_TRUE(plain.findChildren<QFrame*>("confirmSection").isEmpty());
    EXPECT_EQ(plain.confirm_button()->text(), "确认");
    EXPECT_EQ(plain.cancel_button()->text(), "取消");
    EXPECT_EQ(plain.minimumWidth(), 600);
    EXPECT_EQ(plain.responsive_max_width(), 720);

    LightConfirmDialog::Options options;
    options.sections = {{"第一部分", "内容一"}, {"第二部分", "内容二"}};
    options.warning = "注意";
    options.confirm_text = "继续";
    LightConfirmDialog full(nullptr, "确认", "摘要", options);
    EXPECT_EQ(full.findChildren<QFrame*>("confirmSection").size(), 2);
    ASSERT_NE(full.warning_label(), nullptr);
    EXPECT_EQ(full.warning_label()->text(), "注意");
    EXPECT_EQ(full.confirm_button()->objectName(), "primaryButton");
    EXPECT_EQ(full.cancel_button()->objectName(), "secondaryButton");

    QTimer::singleShot(0, &full, [&] { full.confirm_button()->click(); });
    EXPECT_EQ(full.exec(), QDialog::Accepted);
}

TEST(LightModalDialog, NotifyGoesThroughThePrompterAnchoredOnTheDialog) {
    auto fake = std::make_shared<test::FakePrompter>();
    ScopedPrompter scope(fake);
    LightModalDialog dialog(nullptr, "标题");
    dialog.notify("提示", "已保存", true);
    ASSERT_EQ(fake->notified.size(), 1u);
    EXPECT_EQ(fake->notified[0], "提示|已保存|warning");
    EXPECT_EQ(fake->last_anchor, &dialog);
}

} // namespace

// File and folder choosers open in the home folder, then in the folder of the last choice; a suggested
// file name lands there too. Never the working folder.
TEST(Choosers, StartInTheHomeFolderOrTheLastFolderUsed) {
    zorvan::test::TempDir dir;
    const QString home = QString::fromStdString(dir.path().string());
    zorvan::test::EnvGuard home_env("HOME", dir.path().string());
    const QString novels = home + "/novels";
    std::filesystem::create_directories(dir.path() / "novels");

    zorvan::remember_chooser_folder(home + "/gone/a.txt", false);
    EXPECT_EQ(zorvan::chooser_start_path(QString()), home);
    EXPECT_EQ(zorvan::chooser_start_path(QStringLiteral("剧本.docx")), home + "/剧本.docx");

    zorvan::remember_chooser_folder(novels + "/长夜.txt", false);
    EXPECT_EQ(zorvan::chooser_start_path(QString()), novels);
    EXPECT_EQ(zorvan::chooser_start_path(QStringLiteral("  ")), novels);
    EXPECT_EQ(zorvan::chooser_start_path(QStringLiteral("/srv/projects")), QStringLiteral("/srv/projects"));
    zorvan::remember_chooser_folder(home, true);
    EXPECT_EQ(zorvan::chooser_start_path(QString()), home);
}

// Every choice is made in one chooser, kept between choices (closing one for good writes the toolkit's
// own settings to disk while the user waits): each choice finds it set up as asked, with nothing of the
// choice before left in it, and a chooser that went with its window is made again.
TEST(Choosers, OneKeptChooserServesEachChoiceAsAsked) {
    zorvan::test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    zorvan::test::EnvGuard home_env("HOME", dir.path().string());
    std::ofstream(dir.path() / "长夜.txt") << "第一章";
    WidgetPrompter prompter;
    QPointer<QFileDialog> first;
    struct Seen {
        QString title;
        QFileDialog::FileMode mode{};
        QFileDialog::AcceptMode accept{};
        QStringList filters;
        QString folder;
        QString typed;
        QString suffix;
        QStringList selected;
        bool watching = false;
        bool lists_awaited = false;
    };
    // A file the chooser must list when it is shown (made while it was hidden).
    QString awaited;
    // Looks at the open chooser, then types `name` (when given) and accepts, or cancels.
    auto answer = [&](Seen& seen, const QString& name, bool accept) {
        QTimer::singleShot(0, [&seen, name, accept, &first, &awaited] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (first.isNull()) {
                first = dialog;
            }
            auto* line = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(line, nullptr);
            seen = {dialog->windowTitle(),   dialog->fileMode(),         dialog->acceptMode(),
                    dialog->nameFilters(),   dialog->directory().path(), line->text(),
                    dialog->defaultSuffix(), dialog->selectedFiles()};
            if (auto* model = dialog->findChild<QFileSystemModel*>()) {
                seen.watching = !model->testOption(QFileSystemModel::DontWatchForChanges);
                // The folder is read on a thread of the chooser's own: given a few seconds.
                const QModelIndex root = model->index(dialog->directory().path());
                QElapsedTimer waited;
                waited.start();
                while (!awaited.isEmpty() && !seen.lists_awaited && waited.elapsed() < 5000) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                    for (int row = 0; row < model->rowCount(root); ++row) {
                        seen.lists_awaited =
                            seen.lists_awaited || model->fileName(model->index(row, 0, root)) == awaited;
                    }
                }
            }
            if (!name.isEmpty()) {
                // Typed as a user types it: the names completing it are listed beside the field.
                line->clear();
                for (const QChar c : name) {
                    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                    QCoreApplication::sendEvent(line, &key);
                }
            }
            QDialog* box = dialog;
            accept ? box->accept() : box->reject();
        });
    };
    auto host = std::make_unique<QWidget>();
    Seen seen;
    answer(seen, QStringLiteral("长夜.txt"), true);
    EXPECT_EQ(prompter.open_file(host.get(), "选择小说", folder, "文本 (*.txt)"), folder + "/长夜.txt");
    EXPECT_EQ(seen.title, "选择小说");
    EXPECT_EQ(seen.mode, QFileDialog::ExistingFile);
    EXPECT_EQ(seen.filters, QStringList{"文本 (*.txt)"});
    EXPECT_EQ(seen.folder, folder);
    EXPECT_EQ(seen.typed, QString());
    for (QWidget* window : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(window->isVisible()) << window->metaObject()->className();
    }
    // Hidden, it leaves its folder unwatched; it watches again while it is shown (seen.watching below).
    ASSERT_NE(first->findChild<QFileSystemModel*>(), nullptr);
    EXPECT_TRUE(first->findChild<QFileSystemModel*>()->testOption(QFileSystemModel::DontWatchForChanges));

    const QPointer<QFileDialog> kept = first;
    // Made while the chooser was hidden and unwatching: listed once it is shown again.
    awaited = QStringLiteral("封面草稿.png");
    std::ofstream(dir.path() / "封面草稿.png") << "png";
    answer(seen, QString(), true);
    EXPECT_EQ(prompter.save_file(host.get(), "另存生成图片", folder + "/封面", "PNG图片 (*.png)"),
              folder + "/封面.png");
    EXPECT_EQ(first, kept);
    EXPECT_TRUE(seen.watching);
    EXPECT_TRUE(seen.lists_awaited);
    awaited.clear();
    EXPECT_EQ(seen.title, "另存生成图片");
    EXPECT_EQ(seen.accept, QFileDialog::AcceptSave);
    EXPECT_EQ(seen.typed, "封面");
    EXPECT_EQ(seen.suffix, "png");

    answer(seen, QString(), false);
    EXPECT_TRUE(prompter.open_files(host.get(), "选择参考图", folder, QString()).isEmpty());
    EXPECT_EQ(first, kept);
    EXPECT_EQ(seen.mode, QFileDialog::ExistingFiles);
    EXPECT_EQ(seen.accept, QFileDialog::AcceptOpen);
    EXPECT_EQ(seen.filters, QStringList{QFileDialog::tr("All Files (*)")});
    EXPECT_EQ(seen.typed, QString());
    EXPECT_EQ(seen.selected, QStringList());
    EXPECT_EQ(seen.suffix, QString());

    // Its window gone, the chooser went with it; the next choice has one of its own. A start whose
    // folder is gone opens where choosers start.
    host.reset();
    EXPECT_TRUE(kept.isNull());
    first = nullptr;
    QWidget other;
    answer(seen, QString(), false);
    EXPECT_TRUE(prompter.existing_directory(&other, "选择项目目录", folder + "/gone/deeper").isEmpty());
    EXPECT_FALSE(first.isNull());
    EXPECT_EQ(seen.mode, QFileDialog::Directory);
    EXPECT_EQ(seen.folder, folder);
}

// A chooser showing the project folder learns the types of its files from their names: reading the
// database or its side files would drop the locks SQLite holds on them in this process, and another
// process could then remove the log under the program. A save chooser's answer naming the database is
// refused with a warning.
TEST(Choosers, ShowingTheProjectFolderKeepsTheDatabaseLocks) {
    zorvan::test::TempDir dir;
    zorvan::test::EnvGuard home_env("HOME", dir.path().string());
    const std::filesystem::path db = dir / "project.db";
    auto conn = db::make_engine(db).connect();
    conn->exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES ('第一条')");
    const std::vector<std::filesystem::path> locked = {db, dir / "project.db-shm"};
    const int locks = zorvan::test::posix_locks_held(locked);
    ASSERT_GT(locks, 0);

    QStringList typed;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto* model = dialog->findChild<QFileSystemModel*>();
        ASSERT_NE(model, nullptr);
        // Listed with their types, as the detail view shows them.
        const QStringList names = {"project.db", "project.db-wal", "project.db-shm"};
        zorvan::test::spin_until([&] {
            typed.clear();
            for (const QString& name : names) {
                const QString type = model->type(model->index(dialog->directory().filePath(name)));
                if (!type.isEmpty()) {
                    typed << name;
                }
            }
            return typed.size() == names.size();
        });
        dialog->reject();
    });
    WidgetPrompter prompter;
    QWidget host;
    EXPECT_TRUE(
        prompter.open_file(&host, "选择参考图", QString::fromStdString(dir.path().string()), QString())
            .isEmpty());
    EXPECT_EQ(typed.size(), 3);
    EXPECT_EQ(zorvan::test::posix_locks_held(locked), locks);

    struct SavingPrompter : zorvan::test::FakePrompter {
        QString answer;
        QString save_file(QWidget*, const QString&, const QString&, const QString&) override {
            return answer;
        }
    };
    auto saving = std::make_shared<SavingPrompter>();
    const ScopedPrompter scoped(saving);
    saving->answer = QString::fromStdString(db.string());
    EXPECT_TRUE(choose_save_path(&host, "另存生成图片", "封面.png", QString()).isEmpty());
    ASSERT_EQ(saving->messages.size(), 1u);
    EXPECT_EQ(saving->messages[0].title, "不能保存到这里");
    saving->answer = QString::fromStdString((dir / "封面.png").string());
    EXPECT_EQ(choose_save_path(&host, "另存生成图片", "封面.png", QString()), saving->answer);
    EXPECT_EQ(conn->execAndGet("SELECT text FROM notes").getString(), "第一条");
}

namespace {

// The prompter's whole-number input: its range, step and start value, a label that stays plain text,
// the value on OK and nothing on cancel.
TEST(WidgetPrompterInteger, AsksWithinTheRangeAndAnswersNothingOnCancel) {
    WidgetPrompter prompter;
    for (const bool accept : {true, false}) {
        QString label_text;
        Qt::TextFormat format = Qt::AutoText;
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->intMinimum(), 10);
            EXPECT_EQ(dialog->intMaximum(), 600);
            EXPECT_EQ(dialog->intStep(), 1);
            EXPECT_EQ(dialog->intValue(), 60);
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                if (!label->text().isEmpty()) {
                    label_text = label->text();
                    format = label->textFormat();
                }
            }
            dialog->setIntValue(45);
            accept ? dialog->accept() : dialog->reject();
        });
        const std::optional<int> answer =
            prompter.integer(nullptr, "调整本集时长", "<b>第2集</b>新的参考时长（秒）：", 60, 10, 600, 1);
        EXPECT_EQ(label_text, "<b>第2集</b>新的参考时长（秒）：");
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(answer, accept ? std::optional<int>(45) : std::nullopt);
    }
}

} // namespace
