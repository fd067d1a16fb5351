#include "ui/shell/prompter.h"

#include "core/files.h"
#include "ui/shell/chooser_columns_model.h"
#include "ui/shell/name_only_icon_provider.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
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

namespace {

// What one choice asks of the chooser.
struct ChooserSetup {
    QString title;
    QString start; // a folder, or a file proposed in its folder
    QString filter;
    QFileDialog::FileMode mode;
    QFileDialog::AcceptMode accept;
    QFileDialog::Options options;
};

// Every file and folder choice of the run is made in one chooser, shown again each time. A chooser closed
// for good writes its own remembered state (side bar, history, view) to the user's toolkit settings and
// waits until the disk holds it, between the user's choice and what the choice does; kept, it does that
// once, when the window it belongs to goes. It belongs to the asking widget's window, which outlives a page.
QFileDialog& kept_chooser(QWidget* parent, const ChooserSetup& setup) {
    static QPointer<QFileDialog> kept;
    QWidget* owner = parent != nullptr ? parent->window() : nullptr;
    if (kept.isNull()) {
        kept = new QFileDialog(owner);
        // Never destroyed: the chooser's folder reader may still ask it while the program ends.
        static auto* icons = new NameOnlyIconProvider();
        kept->setOptions(QFileDialog::DontUseNativeDialog);
        kept->setIconProvider(icons);
        ChooserColumnsModel::install_on(*kept);
    } else if (kept->parentWidget() != owner) {
        kept->setParent(owner, kept->windowFlags());
    }
    QFileDialog& dialog = *kept;
    // Nothing of the choice before stays: title, mode, filters, suffix, folder and the typed name.
    dialog.setWindowTitle(setup.title);
    // The toolkit's chooser, whose file model reads names only (a native one reads what it likes).
    dialog.setOptions(setup.options | QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(setup.mode);
    dialog.setAcceptMode(setup.accept);
    dialog.setDefaultSuffix(QString());
    dialog.setNameFilter(setup.filter.isEmpty() ? QFileDialog::tr("All Files (*)") : setup.filter);
    // As the toolkit's own choosers read a start path: a folder opens as itself; anything else opens
    // its folder with its name proposed, and a path whose folder is gone opens where choosers start.
    const QFileInfo start(setup.start);
    QString folder;
    QString name;
    if (start.isDir()) {
        folder = start.absoluteFilePath();
    } else {
        folder = start.absolutePath();
        name = start.fileName();
        if (!QFileInfo(folder).isDir()) {
            folder = chooser_start_path(QString());
        }
    }
    // Hidden, the chooser does not watch its folder (a busy folder would keep the window's thread at
    // work): shown again, it watches again and reads its folder anew, by leaving it and coming back.
    if (auto* model = dialog.findChild<QFileSystemModel*>();
        model != nullptr && model->testOption(QFileSystemModel::DontWatchForChanges)) {
        model->setOption(QFileSystemModel::DontWatchForChanges, false);
        dialog.setDirectory(QDir::rootPath());
    }
    dialog.setDirectory(folder);
    if (!name.isEmpty()) {
        dialog.selectFile(name);
    } else {
        // Asked to select no file, the toolkit's chooser keeps the name typed before and the files
        // selected before: both are cleared here, so that Return cannot take the last choice again.
        if (auto* typed = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            typed->clear();
        }
        for (const QString& name_of_view : {QStringLiteral("listView"), QStringLiteral("treeView")}) {
            if (auto* view = dialog.findChild<QAbstractItemView*>(name_of_view);
                view != nullptr && view->selectionModel() != nullptr) {
                view->selectionModel()->clear();
            }
        }
    }
    return dialog;
}

// The chosen paths, or none when the chooser was cancelled.
QStringList chosen_paths(QFileDialog& dialog) {
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The list of names completing a typed one is a window of its own, which a chooser closed for good
    // takes with it: a kept one hides it.
    if (auto* typed = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        typed != nullptr && typed->completer() != nullptr && typed->completer()->popup() != nullptr) {
        typed->completer()->popup()->hide();
    }
    if (auto* model = dialog.findChild<QFileSystemModel*>()) {
        model->setOption(QFileSystemModel::DontWatchForChanges, true);
    }
    return accepted ? dialog.selectedFiles() : QStringList();
}

} // namespace

QString WidgetPrompter::existing_directory(QWidget* parent, const QString& title, const QString& start_dir) {
    QFileDialog& dialog =
        kept_chooser(parent, {title, chooser_start_path(start_dir), QString(), QFileDialog::Directory,
                              QFileDialog::AcceptOpen, QFileDialog::ShowDirsOnly});
    const QString chosen = chosen_paths(dialog).value(0);
    remember_chooser_folder(chosen, true);
    return chosen;
}

QString WidgetPrompter::open_file(QWidget* parent, const QString& title, const QString& start_dir,
                                  const QString& filter) {
    QFileDialog& dialog = kept_chooser(parent, {title,
                                                chooser_start_path(start_dir),
                                                filter,
                                                QFileDialog::ExistingFile,
                                                QFileDialog::AcceptOpen,
                                                {}});
    const QString chosen = chosen_paths(dialog).value(0);
    remember_chooser_folder(chosen, false);
    return chosen;
}

QStringList WidgetPrompter::open_files(QWidget* parent, const QString& title, const QString& start_dir,
                                       const QString& filter) {
    QFileDialog& dialog = kept_chooser(parent, {title,
                                                chooser_start_path(start_dir),
                                                filter,
                                                QFileDialog::ExistingFiles,
                                                QFileDialog::AcceptOpen,
                                                {}});
    const QStringList chosen = chosen_paths(dialog);
    if (!chosen.isEmpty()) {
        remember_chooser_folder(chosen.front(), false);
    }
    return chosen;
}

QString WidgetPrompter::save_file(QWidget* parent, const QString& title, const QString& start_path,
                                  const QString& filter) {
    QFileDialog& dialog = kept_chooser(
        parent,
        {title, chooser_start_path(start_path), filter, QFileDialog::AnyFile, QFileDialog::AcceptSave, {}});
    // The chosen filter's extension goes onto a name typed without one before the chooser asks about
    // replacing an existing file, so that it asks about the file that will be written.
    dialog.setDefaultSuffix(filter_extension(dialog.selectedNameFilter()));
    const QObject this_choice; // the suffix follows the filter for this choice only
    QObject::connect(&dialog, &QFileDialog::filterSelected, &this_choice, [&dialog](const QString& selected) {
        dialog.setDefaultSuffix(filter_extension(selected));
    });
    QString chosen;
    const QStringList paths = chosen_paths(dialog);
    if (!paths.isEmpty()) {
        chosen = completed_save_path(paths.front(), dialog.selectedNameFilter());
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
    const QString chosen = completed_save_path(prompter().save_file(parent, title, proposed, filter), filter);
    // Whatever writes there (ours or the web view's downloads) would replace a database SQLite works on.
    try {
        if (!chosen.isEmpty()) {
            files::refuse_database_in_use(chosen.toStdString());
        }
    } catch (const std::exception& refused) {
        prompter().message(parent, Prompter::Icon::Warning, QStringLiteral("不能保存到这里"),
                           QString::fromStdString(refused.what()));
        return {};
    }
    return chosen;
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
