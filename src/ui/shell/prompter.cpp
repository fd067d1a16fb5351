#include "ui/shell/prompter.h"

#include "core/files.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QWidget>

#include <algorithm>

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

QString& last_chooser_folder() {
    static QString folder;
    return folder;
}

// About the width a message box gives its text before it wraps a line.
constexpr int BOX_TEXT_WIDTH = 480;
// A closing paragraph (what to do about the list above it) stays in the body up to this many lines.
constexpr int CLOSING_LINES = 3;

} // namespace

void set_box_text(QMessageBox& box, const QString& text) {
    box.setTextFormat(Qt::PlainText);
    const QStringList lines = text.split(QLatin1Char('\n'));
    const QFontMetrics metrics(box.font());
    auto height_of = [&metrics](const QString& line) {
        return std::max(1, (metrics.horizontalAdvance(line) + BOX_TEXT_WIDTH - 1) / BOX_TEXT_WIDTH);
    };
    auto height_between = [&](qsizetype from, qsizetype to) {
        int total = 0;
        for (qsizetype i = from; i < to; ++i) {
            total += height_of(lines[i]);
        }
        return total;
    };
    const qsizetype count = lines.size();
    if (height_between(0, count) <= MESSAGE_BOX_MAX_LINES) {
        box.setText(text);
        return;
    }
    // The closing paragraph: the lines after the last blank one, when they are few.
    qsizetype closing = count;
    for (qsizetype i = count - 1; i > 0; --i) {
        if (lines[i].trimmed().isEmpty()) {
            if (height_between(i + 1, count) <= CLOSING_LINES) {
                closing = i;
            }
            break;
        }
    }
    // The head fills the body up to the limit, less the closing paragraph and the line that points to
    // the detail area.
    const int budget = MESSAGE_BOX_MAX_LINES - 1 - height_between(closing, count);
    qsizetype head = 0;
    for (int used = 0; head < closing && used + height_of(lines[head]) <= budget; ++head) {
        used += height_of(lines[head]);
    }
    QStringList shown = lines.mid(0, head);
    qsizetype rest_start = head;
    if (head == 0) {
        // One line taller than the body by itself: its start is shown, all of it goes to the details.
        shown << metrics.elidedText(lines[0], Qt::ElideRight, BOX_TEXT_WIDTH * std::max(budget, 1));
    }
    while (rest_start < closing && lines[rest_start].trimmed().isEmpty()) {
        ++rest_start;
    }
    const QStringList rest = lines.mid(rest_start, closing - rest_start);
    if (rest.isEmpty()) { // only blank lines were left over
        box.setText((shown + lines.mid(closing)).join(QLatin1Char('\n')));
        return;
    }
    shown << QStringLiteral("……其余%1行列在下方详情中。").arg(rest.size());
    shown << lines.mid(closing);
    box.setText(shown.join(QLatin1Char('\n')));
    box.setDetailedText(rest.join(QLatin1Char('\n')));
    // The details are open from the start: the list is what the box is about.
    const auto buttons = box.buttons();
    for (QAbstractButton* button : buttons) {
        if (box.buttonRole(button) == QMessageBox::ActionRole) {
            button->click();
            break;
        }
    }
}

QString chooser_start_path(const QString& requested) {
    QString base = last_chooser_folder();
    if (base.isEmpty() || !QFileInfo(base).isDir()) {
        base = QDir::homePath();
    }
    const QString path = requested.trimmed();
    if (path.isEmpty()) {
        return base;
    }
    // A bare file name (a suggested save name) goes into the start folder, never the working folder.
    return QFileInfo(path).isAbsolute() ? path : QDir(base).filePath(path);
}

void remember_chooser_folder(const QString& chosen, bool is_folder) {
    if (chosen.isEmpty()) {
        return;
    }
    const QFileInfo info(chosen);
    last_chooser_folder() = is_folder ? info.absoluteFilePath() : info.absolutePath();
}

void WidgetPrompter::message(QWidget* parent, Icon icon, const QString& title, const QString& text) {
    QMessageBox box(box_icon(icon), title, QString(), QMessageBox::Ok, parent);
    set_box_text(box, text);
    box.exec();
}

namespace {

bool ask(QWidget* parent, const QString& title, const QString& text, QMessageBox::StandardButton preset) {
    QMessageBox box(QMessageBox::Question, title, QString(), QMessageBox::Yes | QMessageBox::No, parent);
    set_box_text(box, text);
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

namespace {

Prompter::SaveChoice ask_save(QWidget* parent, const QString& title, const QString& text,
                              QMessageBox::StandardButton default_button) {
    QMessageBox box(QMessageBox::Question, title, QString(),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    set_box_text(box, text);
    box.setDefaultButton(default_button);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Save:
        return Prompter::SaveChoice::Save;
    case QMessageBox::Discard:
        return Prompter::SaveChoice::Discard;
    default:
        return Prompter::SaveChoice::Cancel;
    }
}

} // namespace

Prompter::SaveChoice WidgetPrompter::save_discard_cancel(QWidget* parent, const QString& title,
                                                         const QString& text) {
    return ask_save(parent, title, text, QMessageBox::Save);
}

Prompter::SaveChoice WidgetPrompter::save_discard_stay(QWidget* parent, const QString& title,
                                                       const QString& text) {
    return ask_save(parent, title, text, QMessageBox::Cancel);
}

std::optional<int> WidgetPrompter::integer(QWidget* parent, const QString& title, const QString& label,
                                           int value, int minimum, int maximum, int step) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setIntRange(minimum, maximum);
    dialog.setIntStep(step);
    dialog.setIntValue(value);
    dialog.setLabelText(label);
    // The label may carry text read from project files: never rich text.
    for (QLabel* text : dialog.findChildren<QLabel*>()) {
        text->setTextFormat(Qt::PlainText);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.intValue();
}

void WidgetPrompter::notify(QWidget* anchor, const QString& title, const QString& text, bool warning) {
    // No parent: a child of the translucent frameless dialog would inherit its see-through background.
    QMessageBox box;
    box.setWindowTitle(title);
    box.setIcon(warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    set_box_text(box, text);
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
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, chooser_start_path(start_dir));
    remember_chooser_folder(chosen, true);
    return chosen;
}

QString WidgetPrompter::open_file(QWidget* parent, const QString& title, const QString& start_dir,
                                  const QString& filter) {
    const QString chosen = QFileDialog::getOpenFileName(parent, title, chooser_start_path(start_dir), filter);
    remember_chooser_folder(chosen, false);
    return chosen;
}

QStringList WidgetPrompter::open_files(QWidget* parent, const QString& title, const QString& start_dir,
                                       const QString& filter) {
    const QStringList chosen =
        QFileDialog::getOpenFileNames(parent, title, chooser_start_path(start_dir), filter);
    if (!chosen.isEmpty()) {
        remember_chooser_folder(chosen.front(), false);
    }
    return chosen;
}

QString WidgetPrompter::save_file(QWidget* parent, const QString& title, const QString& start_path,
                                  const QString& filter) {
    QFileDialog dialog(parent, title, chooser_start_path(start_path), filter);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // The chosen filter's extension goes onto a name typed without one before the chooser asks about
    // replacing an existing file, so that it asks about the file that will be written.
    dialog.setDefaultSuffix(filter_extension(dialog.selectedNameFilter()));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& selected) {
        dialog.setDefaultSuffix(filter_extension(selected));
    });
    QString chosen;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        chosen = completed_save_path(dialog.selectedFiles().front(), dialog.selectedNameFilter());
    }
    remember_chooser_folder(chosen, false);
    return chosen;
}

namespace {

// The name patterns of one filter: "PNG图片 (*.png *.PNG)" → {"*.png", "*.PNG"}; a filter without
// parentheses is its own list.
QStringList filter_patterns(const QString& filter) {
    QString one = filter.section(QStringLiteral(";;"), 0, 0).trimmed();
    const qsizetype open = one.lastIndexOf(QLatin1Char('('));
    const qsizetype close = one.lastIndexOf(QLatin1Char(')'));
    if (open >= 0 && close > open) {
        one = one.mid(open + 1, close - open - 1);
    }
    return one.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// `path` with its file name (what follows the last separator) through the file-name rule.
QString with_safe_file_name(const QString& path) {
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QDir::separator()));
    const QString name = path.mid(slash + 1);
    const std::string safe = files::safe_file_name(name.toStdString(), files::TEMPORARY_SUFFIX_BYTES);
    return path.left(slash + 1) + QString::fromStdString(safe);
}

} // namespace

QString filter_extension(const QString& filter) {
    for (const QString& pattern : filter_patterns(filter)) {
        const QString extension = pattern.mid(2);
        if (pattern.startsWith(QStringLiteral("*.")) && !extension.isEmpty() &&
            !extension.contains(QLatin1Char('*')) && !extension.contains(QLatin1Char('?')) &&
            !extension.contains(QLatin1Char('['))) {
            return extension;
        }
    }
    return {};
}

QString completed_save_path(const QString& path, const QString& filter) {
    if (path.trimmed().isEmpty()) {
        return {};
    }
    QString completed = with_safe_file_name(path);
    const QString extension = filter_extension(filter);
    if (!extension.isEmpty()) {
        const QString name = QFileInfo(completed).fileName();
        bool matched = false;
        for (const QString& pattern : filter_patterns(filter)) {
            const QRegularExpression wildcard(QRegularExpression::wildcardToRegularExpression(pattern),
                                              QRegularExpression::CaseInsensitiveOption);
            matched = matched || wildcard.match(name).hasMatch();
        }
        if (!matched) {
            // Through the rule once more: the added extension may need the name cut.
            completed = with_safe_file_name(completed + QLatin1Char('.') + extension);
        }
    }
    return completed;
}

QString choose_save_path(QWidget* parent, const QString& title, const QString& start_path,
                         const QString& filter) {
    const QString proposed = start_path.isEmpty() ? start_path : with_safe_file_name(start_path);
    return completed_save_path(prompter().save_file(parent, title, proposed, filter), filter);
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
