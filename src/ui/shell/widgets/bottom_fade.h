#pragma once

#include <QWidget>

namespace zorvan {

// Fades the bottom edge of a scroll area's view into the panel while more lies below, so that the cut
// through a half-shown row reads as "scroll for more". Its owner places and shows it.
class BottomFade : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 16;

    explicit BottomFade(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace zorvan
