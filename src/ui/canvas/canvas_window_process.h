#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

// The embedded canvas window runs in a process of its own: the web view composites its page with
// OpenGL on the thread that owns the window, and without a GPU that costs hundreds of milliseconds
// whenever the window appears or is resized, which would freeze every other window of the program.
// The program starts itself with CANVAS_WINDOW_ARGUMENT and talks to that process in JSON lines over its
// standard input and output.
namespace zorvan {

// `ZorvanAIGC --canvas-window <address> [--in-use <database>]...`: the canvas window alone.
inline constexpr const char* CANVAS_WINDOW_ARGUMENT = "--canvas-window";
// Each database the program works on, which the window process must not open either.
inline constexpr const char* CANVAS_WINDOW_IN_USE_ARGUMENT = "--in-use";
// Where the program records its live window process on the parent (a QPointer<QObject>).
inline constexpr const char* CANVAS_PROCESS_PROPERTY = "_infinite_canvas_process";

// The program started as the window process: the main program itself, else the one beside the running
// executable (tests and benches are built beside it).
QString canvas_window_program();
// Replaces that program (tests); an empty text restores it.
void set_canvas_window_program_for_tests(const QString& program);

// The lines both sides write: one JSON object each.
namespace canvas_window_lines {
QByteArray line_of(const Json& message);
// Splits complete lines off `pending` and hands each object to `take_message`; a line that is no JSON
// object is passed over (nothing but this program writes to the other side).
void take(QByteArray& pending, const std::function<void(const Json&)>& take_message);
} // namespace canvas_window_lines

// The program's side of one window process; it frees itself once the process has ended. Freed before
// (or its owner freed), it closes the window without waiting for it.
class CanvasWindowProcess : public QObject {
    Q_OBJECT
public:
    // Starts the window process showing `address` (already checked by the address rule); nullptr when
    // the process cannot be started.
    static CanvasWindowProcess* start(const QString& address, QObject* owner);
    ~CanvasWindowProcess() override;

    // Shows another page in the same window and brings it to the front.
    void show_page(const QString& address);
    // Whether the window still shows.
    bool running() const;
    qint64 process_id() const;
    // The address of the page the window last finished loading ("" before the first).
    QString loaded_url() const { return loaded_url_; }

signals:
    void page_loaded(const QString& url);
    // The window was closed (by the user, or its process ended).
    void closed();

private:
    explicit CanvasWindowProcess(QObject* owner);
    void send(const QByteArray& line);
    void read_events();

    QProcess* process_ = nullptr;
    QByteArray pending_;
    QString loaded_url_;
    bool closed_ = false;
};

} // namespace zorvan
