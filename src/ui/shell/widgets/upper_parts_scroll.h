#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace zorvan {

class BottomFade;

// The parts above a page's table in a scroll area: as tall as they need while the window has room, and
// the first to give up height when it has not, so that the smallest window still shows the table's few
// rows and the buttons below it. Its objects are named `<prefix>ScrollArea`, `<prefix>ScrollViewport` and
// `<prefix>ScrollContent`.
class UpperPartsScroll : public QScrollArea {
    Q_OBJECT
public:
    UpperPartsScroll(const QString& name_prefix, QWidget* parent);

    QVBoxLayout* content_layout() const { return layout_; }

    // The whole of the parts at the area's width.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Every part at its minimum, wrapped texts at their full height for `width`.
    int needed_height(int width) const;
    void fit();
    void place_fade();

    QVBoxLayout* layout_ = nullptr;
    BottomFade* fade_ = nullptr;
};

} // namespace zorvan
