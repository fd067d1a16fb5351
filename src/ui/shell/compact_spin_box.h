#pragma once

#include <QPushButton>
#include <QSpinBox>

namespace zorvan {

// One painted step arrow of a CompactSpinBox.
class SpinArrowButton : public QPushButton {
    Q_OBJECT
public:
    enum class Direction { Up, Down };
    SpinArrowButton(Direction direction, QWidget* parent);
    Direction direction() const { return direction_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Direction direction_;
};

// A 30-px integer spin box whose step arrows are painted buttons (they look alike on every platform).
class CompactSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit CompactSpinBox(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    SpinArrowButton* up_button() const { return up_; }
    SpinArrowButton* down_button() const { return down_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    SpinArrowButton* up_ = nullptr;
    SpinArrowButton* down_ = nullptr;
};

} // namespace zorvan
