#pragma once

#include <QScrollArea>

class QLabel;

namespace zorvan {

// A status line that shows its whole text up to a few lines, then scrolls: a long failure report must not
// push what lies below it out of sight.
class StatusLineArea : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int MAX_LINES = 3;

    // Takes `label` as its widget; the area is named `object_name` (its sheet keeps it transparent).
    StatusLineArea(QLabel* label, const QString& object_name, QWidget* parent);

    // Call after the label's text changed.
    void refit() { updateGeometry(); }

    QSize sizeHint() const override;
    // The page body scrolls when the window is short, so the line keeps every line it shows.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int lines_height(int count) const;

    QLabel* label_;
};

} // namespace zorvan
