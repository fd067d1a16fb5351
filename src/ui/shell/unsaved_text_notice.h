#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace zorvan {

// The notice on an editor whose record changed under text typed and not yet saved: a line saying what
// happened and the user's two choices, keeping the typed text or taking the newer version. Nothing is
// written or dropped until one is pressed.
class UnsavedTextNotice : public QFrame {
    Q_OBJECT
public:
    static const QString KEEP_TEXT;
    static const QString TAKE_TEXT;

    explicit UnsavedTextNotice(QWidget* parent = nullptr);

    // Shows the notice with `text`.
    void show_text(const QString& text);
    // The notice lies across the top of its parent (an editor) and follows its size, instead of taking
    // a place in a layout.
    void float_over_parent();

    QLabel* label() const { return label_; }
    QPushButton* keep_button() const { return keep_button_; }
    QPushButton* take_button() const { return take_button_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    bool floating_ = false;
    QLabel* label_ = nullptr;
    QPushButton* keep_button_ = nullptr;
    QPushButton* take_button_ = nullptr;
};

} // namespace zorvan
