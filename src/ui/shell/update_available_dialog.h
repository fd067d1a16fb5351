#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

namespace zorvan {

// The dark "new version" dialog of the update check: accepted means "立即更新", rejected means later.
// "稍后" is the default button.
class UpdateAvailableDialog : public QDialog {
    Q_OBJECT
public:
    UpdateAvailableDialog(QWidget* parent, const QString& current_version, const QString& latest_version,
                          const QString& notes);

    // Dims the parent while the dialog runs; the dimming layer goes on every way out.
    int exec() override;

    static QString _version_label(const QString& version);

private:
    QPointer<QWidget> dim_;
};

} // namespace zorvan
