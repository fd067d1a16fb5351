#pragma once

#include <QComboBox>

class QStyleOptionComboBox;

namespace zorvan {

// A chooser whose shown text ends in "…" where it is too long for the box, instead of being cut off.
class ElidingComboBox : public QComboBox {
    Q_OBJECT

public:
    using QComboBox::QComboBox;

    // The text the closed box shows at its current width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString shown_text(const QStyleOptionComboBox& option) const;
};

} // namespace zorvan
