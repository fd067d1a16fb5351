#include "ui/shell/prompter.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

namespace zorvan {

namespace {

std::shared_ptr<Prompter>& current_prompter() {
    static std::shared_ptr<Prompter> current = std::make_shared<WidgetPrompter>();
    return current;
}

QMessageBox::Icon box_icon(Prompter::Icon icon) {
    switch (icon) {
    case Prompter::Icon::Warning:
        return QMessageBox::Warning;
    case Prompter::Icon::Critical:
        return QMessageBox::Critical;
    case Prompter::Icon::Information:
        break;
    }
    return QMessageBox::Information;
}

} // namespace

void WidgetPrompter::message(QWidget* parent, Icon icon, const QString& title, const QString& text) {
    QMessageBox box(box_icon(icon), title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

namespace {

bool ask(QWidget* parent, const QString& title, const QString& text, QMessageBox::StandardButton preset) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(preset);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

bool WidgetPrompter::question(QWidget* parent, const QString& title, const QString& text) {
    return ask(parent, title, text, QMessageBox::Yes);
}

bool WidgetPrompter::question_default_no(QWidget* parent, const QString& title, const QString& text) {
    return ask(parent, title, text, QMessageBox::No);
}

void WidgetPrompter::notify(QWidget* anchor, const QString& title, const QString& text, bool warning) {
    // No parent: a child of the translucent frameless dialog would inherit its see-through background.
    QMessageBox box;
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    box.setStyleSheet(
        QStringLiteral("QMessageBox{background:#ffffff;} QLabel{color:#172033; background:transparent;}"));
    box.adjustSize();
    if (anchor != nullptr) {
        const QRect frame = anchor->frameGeometry();
        const int cx = frame.left() + floor_half(frame.width());
        const int cy = frame.top() + floor_half(frame.height());
        box.move(cx - floor_half(box.width()), cy - floor_half(box.height()));
    }
    box.exec();
}

QString WidgetPrompter::existing_directory(QWidget* parent, const QString& title, const QString& start_dir) {
    return QFileDialog::getExistingDirectory(parent, title, start_dir);
}

QString WidgetPrompter::open_file(QWidget* parent, const QString& title, const QString& start_dir,
                                  const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, start_dir, filter);
}

QString WidgetPrompter::save_file(QWidget* parent, const QString& title, const QString& start_path,
                                  const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, start_path, filter);
}

Prompter& prompter() {
    return *current_prompter();
}

std::shared_ptr<Prompter> set_prompter(std::shared_ptr<Prompter> replacement) {
    auto previous = current_prompter();
    current_prompter() = replacement ? std::move(replacement) : std::make_shared<WidgetPrompter>();
    return previous;
}

} // namespace zorvan
