#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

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

    QLabel* title_label() const { return title_; }
    QLabel* versions_label() const { return versions_; }
    QPlainTextEdit* notes_view() const { return notes_; }
    QPushButton* close_button() const { return close_; }
    QPushButton* later_button() const { return later_; }
    QPushButton* now_button() const { return now_; }
    // The dimming layer while the dialog runs, else nullptr.
    QWidget* dim_layer() const { return dim_.data(); }

private:
    QLabel* title_ = nullptr;
    QLabel* versions_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* now_ = nullptr;
    QPointer<QWidget> dim_;
};

} // namespace zorvan
