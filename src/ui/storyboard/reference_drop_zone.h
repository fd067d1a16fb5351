#pragma once

#include <QFrame>
#include <QString>

class QLabel;

namespace zorvan {

// The framed box of the asset panel that takes a reference image by a click or a dropped file. While
// disabled it takes neither.
class ReferenceDropZone : public QFrame {
    Q_OBJECT
public:
    static const QString DEFAULT_MESSAGE;

    explicit ReferenceDropZone(QWidget* parent = nullptr);
    void set_message(const QString& text);
    QLabel* label() const { return label_; }

signals:
    void clicked();
    // Files are dragged over the box (a drop may follow).
    void drag_entered();
    // The local path of the first dropped local file.
    void file_dropped(const QString& path);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QLabel* label_ = nullptr;
};

} // namespace zorvan
