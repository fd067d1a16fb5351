#pragma once

#include <QPushButton>
#include <QSpinBox>

namespace zorvan {

// One painted step arrow of a CompactSpinBox.
class _SpinArrowButton : public QPushButton {
    Q_OBJECT
public:
    enum class Direction { Up, Down };
    _SpinArrowButton(Direction direction, QWidget* parent);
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
    _SpinArrowButton* up_button() const { return up_; }
    _SpinArrowButton* down_button() const { return down_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    _SpinArrowButton* up_ = nullptr;
    _SpinArrowButton* down_ = nullptr;
};

} // namespace zorvan
