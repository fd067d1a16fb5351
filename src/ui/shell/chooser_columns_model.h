#pragma once

#include <QIdentityProxyModel>

class QFileDialog;

namespace zorvan {

// The file chooser's size and date columns as the rest of the program writes them ("850 KB",
// "2026/3/4 17:06"): the toolkit formats them in the system's locale, which is English ("19.4 KiB",
// "4 Mar 2026") on most systems whatever language the program speaks.
class ChooserColumnsModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Puts the model between `dialog` and its file-system model (once).
    static void install_on(QFileDialog& dialog);
};

} // namespace zorvan
