/*
 * Runs the canvas window as a process of its own, driven by its arguments and by JSON lines from
 * the program. It notes the named databases, builds one CanvasWebDialog, then lets signals do the
 * work: the view and the dialog cause event lines on standard output, and a notifier on standard
 * input turns "show" lines into page loads.
 */
#include "ui/canvas/canvas_window_run.h"

#include "core/files.h"
#include "core/json.h"
#include "core/json_text.h"
#include "ui/canvas/canvas_window_process.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/prompter.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWebEngineView>

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zorvan {

namespace {

// A write may take only part of the line, so it repeats from `done` until the whole line is out.
void write_event(const Json& event) {
    const QByteArray line = canvas_window_lines::line_of(event);
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, line.constData() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return; // the program is gone; the closed input ends this process
        }
        done += written;
    }
}

} // namespace

int run_canvas_window(const QStringList& arguments) {
    QString address;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // The flag consumes the value after it; a flag that stands last has no value and is
        // ignored.
        if (arguments[i] == QLatin1String(CANVAS_WINDOW_ARGUMENT) && i + 1 < arguments.size()) {
            address = arguments[++i];
        } else if (arguments[i] == QLatin1String(CANVAS_WINDOW_IN_USE_ARGUMENT) && i + 1 < arguments.size()) {
            // Noted before the window exists, because the video player asks files::database_in_use
            // before it opens a local file.
            files::note_database_in_use(arguments[++i].toStdString());
        }
    }
    QPointer<CanvasWebDialog> window;
    try {
        window = new CanvasWebDialog(address);
    } catch (const std::exception& e) {
        prompter().message(nullptr, Prompter::Icon::Warning, QStringLiteral("打不开智能画布"),
                           failure_text(e));
        return 1;
    }
    // The load's result is ignored, so a failed load is reported too.
    QObject::connect(window->view(), &QWebEngineView::loadFinished, window, [window](bool) {
        write_event(Json{{"loaded", window->view()->url().toString().toStdString()}});
    });
    QObject::connect(window, &QDialog::finished, qApp, [] {
        write_event(Json{{"event", "closed"}});
        QCoreApplication::quit();
    });

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, qApp, [&] {
        char block[4096];
        const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            return;
        }
        if (got <= 0) {
            // The program closed the window or is gone.
            input.setEnabled(false);
            // The window frees itself on closing, so the pointer may already be null; quit() below
            // ends the loop in that case.
            if (window) {
                window->close();
            }
            QCoreApplication::quit();
            return;
        }
        // A block can end in the middle of a line; the rest waits in `pending` for the next read.
        pending.append(block, got);
        canvas_window_lines::take(pending, [&](const Json& message) {
            const QString next = QString::fromStdString(json_text::member_string(message, "show"));
            if (!window || next.isEmpty()) {
                return;
            }
            try {
                window->load_url(next);
            } catch (const std::exception& e) {
                prompter().message(window, Prompter::Icon::Warning, QStringLiteral("打不开智能画布"),
                                   failure_text(e));
                return;
            }
            window->show();
            window->raise();
            window->activateWindow();
        });
    });

    window->show();
    window->raise();
    window->activateWindow();
    return QCoreApplication::exec();
}

} // namespace zorvan
