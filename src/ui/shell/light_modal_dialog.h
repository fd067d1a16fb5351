#pragma once

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QVector>

#include <optional>
#include <utility>

class QLabel;
class QSizeGrip;
class QVBoxLayout;

namespace zorvan {

// The frame's own sheet; a subclass that sets a sheet on the dialog puts this first.
extern const QString LIGHT_MODAL_STYLE;

// The close button: a plain button that paints its own cross, so that the sign shows whatever the font.
class LightCloseButton : public QPushButton {
    Q_OBJECT
public:
    explicit LightCloseButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Frameless, rounded, dimming modal dialog that most dialogs of the program derive from. Subclasses fill
// `body` and end it with a right-aligned button row (secondary -> reject, primary -> accept).
class LightModalDialog : public QDialog {
    Q_OBJECT
public:
    LightModalDialog(QWidget* parent, const QString& title, int min_width = 520, int max_width = 960);

    // Dims the host window, fits and centres the dialog, runs it modally; the overlay goes on every way out.
    int exec() override;
    // A separate message box centred on this dialog (never a box parented to the translucent frame).
    void notify(const QString& title, const QString& text, bool warning = false);

    QWidget* header_widget() const { return header_widget_; }
    QLabel* title_label() const { return title_label_; }
    QVBoxLayout* body() const { return body_; }
    QPushButton* close_button() const { return close_button_; }
    QSizeGrip* size_grip() const { return size_grip_; }
    int preferred_min_width() const { return preferred_min_width_; }
    int responsive_max_width() const { return responsive_max_width_; }
    // The dimming overlay while the dialog runs, else nullptr.
    QWidget* overlay() const { return overlay_.data(); }

    void _fit_to_available_area();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* host_window() const;
    void remove_overlay();

    QWidget* header_widget_ = nullptr;
    QLabel* title_label_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QPushButton* close_button_ = nullptr;
    QSizeGrip* size_grip_ = nullptr;
    int preferred_min_width_ = 360;
    int responsive_max_width_ = 960;
    QPointer<QWidget> overlay_;
    std::optional<QPoint> drag_offset_;
};

// A ready-made confirmation: summary, optional sections and warning, cancel and confirm buttons.
class LightConfirmDialog : public LightModalDialog {
    Q_OBJECT
public:
    struct Options {
        QVector<std::pair<QString, QString>> sections;
        QString warning;
        QString confirm_text = QStringLiteral("确认");
        QString cancel_text = QStringLiteral("取消");
        int min_width = 600;
        int max_width = 720;
    };

    LightConfirmDialog(QWidget* parent, const QString& title, const QString& summary);
    LightConfirmDialog(QWidget* parent, const QString& title, const QString& summary, const Options& options);

    QLabel* summary_label() const { return summary_label_; }
    QLabel* warning_label() const { return warning_label_; }
    QPushButton* confirm_button() const { return confirm_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

private:
    QLabel* summary_label_ = nullptr;
    QLabel* warning_label_ = nullptr;
    QPushButton* confirm_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

} // namespace zorvan
