#pragma once

#include <QLabel>

namespace zorvan {

// A one-line plain-text label that shows as much of its text as its width allows, ending in "…", and the
// whole text in its tooltip: a long name never widens the layout around it. text() stays the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // Sets the text and the tooltip.
    void set_full_text(const QString& text);
    // The text as it shows at the label's width.
    QString shown_text() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect text_area() const;
};

} // namespace zorvan
