#pragma once

#include <QFileIconProvider>

namespace zorvan {

// Icons and type names for the file choosers, taken from names alone. The toolkit's own provider reads a
// file's first bytes to learn its type; opening and closing the project's database that way would drop
// the locks SQLite holds on it in this process.
class NameOnlyIconProvider : public QFileIconProvider {
public:
    using QFileIconProvider::icon;
    QIcon icon(const QFileInfo& info) const override;
    QString type(const QFileInfo& info) const override;
};

} // namespace zorvan
