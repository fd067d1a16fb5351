#pragma once

#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace zorvan {

// A line icon drawn in code: "announcement" gives a megaphone, any other kind a gear.
QIcon _line_icon(const QString& kind, const QColor& colour, int size = 18);

// A 30 x 30 header button showing one line icon.
class HeaderIconButton : public QPushButton {
    Q_OBJECT
public:
    HeaderIconButton(const QString& kind, const QString& tooltip, QWidget* parent = nullptr);
    QString kind() const { return kind_; }

private:
    QString kind_;
};

// The announcement and settings buttons shown at the top right of the home page and the workflow header.
class HeaderActionsBar : public QWidget {
    Q_OBJECT
public:
    explicit HeaderActionsBar(QWidget* parent = nullptr);
    HeaderIconButton* announcement_button() const { return announcement_button_; }
    HeaderIconButton* settings_button() const { return settings_button_; }

signals:
    void announcement_clicked();
    void settings_clicked();

private:
    HeaderIconButton* announcement_button_ = nullptr;
    HeaderIconButton* settings_button_ = nullptr;
};

} // namespace zorvan
