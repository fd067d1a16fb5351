/*
 * Replaces the display text of a file dialog's size and date columns and passes other columns and
 * roles through untouched. install_on sets the proxy on a dialog, and data then answers for its
 * cells, reading the raw size or time from the QFileSystemModel beneath through the mapped source
 * index.
 */
#include "ui/shell/chooser_columns_model.h"

#include "core/system_messages.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLocale>

namespace zorvan {

namespace {

// The columns of QFileSystemModel.
constexpr int SIZE_COLUMN = 1;
constexpr int DATE_COLUMN = 3;

} // namespace

QVariant ChooserColumnsModel::data(const QModelIndex& index, int role) const {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || files == nullptr ||
        (index.column() != SIZE_COLUMN && index.column() != DATE_COLUMN)) {
        return QIdentityProxyModel::data(index, role);
    }
    const QModelIndex source = mapToSource(index);
    if (index.column() == SIZE_COLUMN) {
        // Folders show an empty size. A negative file size is raised to 0 first, because the
        // unsigned cast would turn it into a huge number.
        return files->isDir(source)
                   ? QString()
                   : QString::fromStdString(
                         size_text(static_cast<std::uintmax_t>(std::max<qint64>(0, files->size(source)))));
    }
    const QDateTime modified = files->lastModified(source);
    return modified.isValid() ? QLocale(QLocale::Chinese, QLocale::China)
                                    .toString(modified, QStringLiteral("yyyy/M/d HH:mm"))
                              : QString();
}

void ChooserColumnsModel::install_on(QFileDialog& dialog) {
    // A dialog that already has this proxy is left alone; a new proxy is owned by the dialog.
    if (qobject_cast<ChooserColumnsModel*>(dialog.proxyModel()) == nullptr) {
        dialog.setProxyModel(new ChooserColumnsModel(&dialog));
    }
}

} // namespace zorvan
