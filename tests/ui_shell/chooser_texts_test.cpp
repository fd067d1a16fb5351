// The file chooser's columns as the rest of the program writes them, not in the system's English.
#include "core/files.h"
#include "support/test_support.h"
#include "ui/shell/prompter.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

TEST(ChooserTexts, SizesAndDatesShowAsTheProgramWritesThem) {
    test::TempDir dir;
    test::EnvGuard home_env("HOME", dir.path().string());
    const fs::path novel = dir / "长夜.txt";
    // 3000 bytes come to about 2.9 units of 1024 or exactly 3 of 1000, so rounding to a whole
    // number gives the "3 KB" expected below either way.
    files::write_bytes(novel, std::string(3000, 'x'));
    fs::create_directories(dir / "素材");
    QString file_size;
    QString file_date;
    QString folder_size;
    // Queued before the chooser opens, because open_file blocks: the timer fires inside its modal
    // loop, and the texts are copied out for the checks after it returns.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // Whatever is found, the chooser is closed.
        const std::unique_ptr<QObject, std::function<void(QObject*)>> close(
            dialog, [](QObject* open) { static_cast<QDialog*>(open)->reject(); });
        auto* files = dialog->findChild<QFileSystemModel*>();
        // The cells are read through the proxy, since that is what the chooser's views display.
        QAbstractProxyModel* shown = dialog->proxyModel();
        // A failed assertion leaves only this lambda; the guard above still rejects the chooser,
        // so open_file returns.
        ASSERT_NE(files, nullptr);
        ASSERT_NE(shown, nullptr);
        // The folder is read on a thread of the chooser's own: until both entries are listed.
        const QModelIndex root = files->index(QString::fromStdString(dir.path().string()));
        QElapsedTimer waited;
        waited.start();
        // Two rows are the novel and the folder; pumping events here lets the listing arrive, for
        // at most about ten seconds.
        while (files->rowCount(root) < 2 && waited.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // Column 1 is the size and column 3 the modification date; source indexes must be mapped
        // before the proxy accepts them.
        const QModelIndex file =
            shown->mapFromSource(files->index(QString::fromStdString(novel.string()), 1));
        file_size = file.data().toString();
        file_date = file.sibling(file.row(), 3).data().toString();
        const QModelIndex folder =
            shown->mapFromSource(files->index(QString::fromStdString((dir / "素材").string()), 1));
        folder_size = folder.data().toString();
    });
    WidgetPrompter prompter;
    EXPECT_TRUE(prompter
                    .open_file(nullptr, QStringLiteral("选择小说"),
                               QString::fromStdString(dir.path().string()), QStringLiteral("文本 (*.txt)"))
                    .isEmpty());
    EXPECT_EQ(file_size, QStringLiteral("3 KB"));
    // The file was just written, so only the shape is fixed: "2026/3/7 14:05" matches, "2026/3/7
    // 9:05" does not.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}/\\d{1,2}/\\d{1,2} \\d{2}:\\d{2}$"))
                    .match(file_date)
                    .hasMatch())
        << file_date.toStdString();
    EXPECT_EQ(folder_size, QString());
}

} // namespace
