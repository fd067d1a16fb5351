/*
 * Chooses an icon and a type description from a file's name, touching the file system only to tell
 * drives and folders from files. Both methods ask one helper for a MIME type and fall back to a
 * generic answer when it finds none or, for icons, when the theme has no picture for it.
 */
#include "ui/shell/name_only_icon_provider.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>
#include <QMimeType>

namespace zorvan {

namespace {

// The type the name suggests; nothing (the default type) when the name suggests none.
QMimeType type_by_name(const QFileInfo& info) {
    const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(info.fileName());
    return types.isEmpty() ? QMimeType() : types.front();
}

} // namespace

QIcon NameOnlyIconProvider::icon(const QFileInfo& info) const {
    // A root is a directory too, so it has to be tested first to get the drive icon.
    if (info.isRoot()) {
        return icon(QAbstractFileIconProvider::Drive);
    }
    if (info.isDir()) {
        return icon(QAbstractFileIconProvider::Folder);
    }
    const QMimeType mime = type_by_name(info);
    if (mime.isValid()) {
        QIcon themed = QIcon::fromTheme(mime.iconName());
        if (themed.isNull()) {
            themed = QIcon::fromTheme(mime.genericIconName());
        }
        if (!themed.isNull()) {
            return themed;
        }
    }
    return icon(QAbstractFileIconProvider::File);
}

QString NameOnlyIconProvider::type(const QFileInfo& info) const {
    if (!info.isFile()) {
        return QFileIconProvider::type(info); // drives, folders and links: no content is read
    }
    const QMimeType mime = type_by_name(info);
    if (mime.isValid()) {
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
    const QString suffix = info.suffix();
    // With no matching type, "notes.qqz" reads "qqz File" before translation.
    return suffix.isEmpty() ? QCoreApplication::translate("QAbstractFileIconProvider", "File")
                            : QCoreApplication::translate("QAbstractFileIconProvider", "%1 File").arg(suffix);
}

} // namespace zorvan
