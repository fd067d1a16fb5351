/*
 * Opens the canvas page in the system browser, but only after a canvas has answered at that
 * address. A blank page address falls back to the default one. The address is probed under a wait
 * cursor, and an unanswered probe, a browser that will not open or a thrown std::exception each
 * ends in a warning box. An installed opener replaces all of this, probe included.
 */
#include "ui/canvas/infinite_canvas_opener.h"

#include "services/canvas/infinite_canvas_runtime.h"
#include "ui/shell/prompter.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

namespace zorvan {

namespace {

// A function-local static is built on first use, so setting the opener does not depend on the
// initialisation order of other globals.
std::function<void(QWidget*, const QString&)>& opener_override() {
    static std::function<void(QWidget*, const QString&)> opener;
    return opener;
}

} // namespace

void set_infinite_canvas_opener_for_tests(std::function<void(QWidget*, const QString&)> opener) {
    opener_override() = std::move(opener);
}

void open_infinite_canvas(QWidget* parent, const QString& page_address) {
    if (opener_override()) {
        opener_override()(parent, page_address);
        return;
    }
    const QString address =
        page_address.trimmed().isEmpty() ? QString::fromUtf8(InfiniteCanvasRuntime::DEFAULT_BASE_URL) : page_address;
    try {
        // This build starts no canvas program of its own: it opens a canvas that already answers.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const bool running = InfiniteCanvasRuntime().is_running(address.toStdString());
        QApplication::restoreOverrideCursor();
        if (!running) {
            prompter().message(parent, Prompter::Icon::Warning, QStringLiteral("打不开智能画布"),
                               QStringLiteral("没有找到正在运行的智能画布程序，请先启动画布后再打开。"));
            return;
        }
        if (!QDesktopServices::openUrl(QUrl(address))) {
            prompter().message(parent, Prompter::Icon::Warning, QStringLiteral("打不开智能画布"),
                               QStringLiteral("无法打开浏览器显示智能画布：") + address);
        }
    } catch (const std::exception& e) {
        // A throw from the probe skips the restore above, which would leave the wait cursor on.
        QApplication::restoreOverrideCursor();
        prompter().message(parent, Prompter::Icon::Warning, QStringLiteral("打不开智能画布"),
                           QString::fromUtf8(e.what()));
    }
}

} // namespace zorvan
