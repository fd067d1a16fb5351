#include "ui/canvas/canvas_window_process.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <string>

namespace zorvan {

namespace {

// How long a closing window process may take before it is ended.
constexpr int CLOSE_WAIT_MS = 3000;

QString& program_override() {
    static QString program;
    return program;
}

} // namespace

namespace canvas_window_lines {

QByteArray line_of(const Json& message) {
    return QByteArray::fromStdString(json_text::dumps(message)) + '\n';
}

void take(QByteArray& pending, const std::function<void(const Json&)>& take_message) {
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        const QByteArray line = pending.left(end).trimmed();
        pending.remove(0, end + 1);
        if (line.isEmpty()) {
            continue;
        }
        const Json message = json_text::loads_or(line.toStdString(), Json());
        if (message.is_object()) {
            take_message(message);
        }
    }
}

} // namespace canvas_window_lines

QString canvas_window_program() {
    if (!program_override().isEmpty()) {
        return program_override();
    }
    const QString self = QCoreApplication::applicationFilePath();
    if (QFileInfo(self).fileName() == QString::fromUtf8(config::MAIN_EXE_NAME)) {
        return self;
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(config::MAIN_EXE_NAME));
}

void set_canvas_window_program_for_tests(const QString& program) {
    program_override() = program;
}

// ---- the program's side ----

CanvasWindowProcess::CanvasWindowProcess(QObject* owner) : QObject(owner), process_(new QProcess(this)) {}

CanvasWindowProcess* CanvasWindowProcess::start(const QString& address, QObject* owner) {
    const QString program = canvas_window_program();
    if (!QFileInfo(program).isExecutable()) {
        return nullptr;
    }
    QStringList arguments{QString::fromUtf8(CANVAS_WINDOW_ARGUMENT), address};
    for (const std::filesystem::path& database : files::databases_in_use()) {
        arguments << QString::fromUtf8(CANVAS_WINDOW_IN_USE_ARGUMENT)
                  << QString::fromStdString(database.string());
    }
    auto* host = new CanvasWindowProcess(owner);
    // What the window process says for the user it shows itself; its standard error is the program's.
    host->process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(host->process_, &QProcess::readyReadStandardOutput, host, &CanvasWindowProcess::read_events);
    connect(host->process_, &QProcess::finished, host, [host] {
        host->read_events();
        if (!host->closed_) {
            host->closed_ = true;
            emit host->closed();
        }
        // Its process is gone: nothing is left to close.
        host->deleteLater();
    });
    host->process_->start(program, arguments);
    // Only the start is waited for (a fork and an exec): the window appears in its own time.
    if (!host->process_->waitForStarted()) {
        delete host;
        return nullptr;
    }
    return host;
}

CanvasWindowProcess::~CanvasWindowProcess() {
    if (process_->state() == QProcess::NotRunning) {
        return;
    }
    process_->disconnect(this);
    // The end of its input closes the window. The process is left to end in its own time, held by the
    // application (which ends it when the program ends first), so that no window of the program waits
    // for the web engine to wind down.
    process_->closeWriteChannel();
    if (QCoreApplication::instance() == nullptr) {
        process_->waitForFinished(CLOSE_WAIT_MS);
        return;
    }
    QProcess* ending = process_;
    ending->setParent(QCoreApplication::instance());
    QObject::connect(ending, &QProcess::finished, ending, &QObject::deleteLater);
    // One that does not go in time is ended.
    QTimer::singleShot(CLOSE_WAIT_MS, ending, [ending] { ending->kill(); });
}

void CanvasWindowProcess::send(const QByteArray& line) {
    if (process_->state() == QProcess::Running) {
        process_->write(line);
    }
}

void CanvasWindowProcess::show_page(const QString& address) {
    send(canvas_window_lines::line_of(Json{{"show", address.toStdString()}}));
}

bool CanvasWindowProcess::running() const {
    return !closed_ && process_->state() != QProcess::NotRunning;
}

qint64 CanvasWindowProcess::process_id() const {
    return process_->processId();
}

void CanvasWindowProcess::read_events() {
    pending_ += process_->readAllStandardOutput();
    canvas_window_lines::take(pending_, [this](const Json& event) {
        if (const QString url = QString::fromStdString(json_text::member_string(event, "loaded"));
            !url.isEmpty()) {
            loaded_url_ = url;
            emit page_loaded(url);
        } else if (json_text::member_string(event, "event") == "closed" && !closed_) {
            closed_ = true;
            emit closed();
        }
    });
}

} // namespace zorvan
