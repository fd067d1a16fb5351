#pragma once

#include <QScrollArea>

class QStackedWidget;

namespace zorvan {

// A scroll area whose page draws no focus of its own: taking or losing the keyboard focus repaints
// nothing. (Qt repaints a widget on every focus change, and for a scroll area that is the whole page it
// holds. A click on a label of the page gives the area the focus, so the next click on a button would
// repaint the page.)
class QuietFocusScrollArea : public QScrollArea {
    Q_OBJECT
public:
    using QScrollArea::QScrollArea;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The main window's page area around its page stack. The current page fills the area; a page that needs
// more room than the window gives it (its minimum width, and its minimum height at the width it gets,
// wrapped texts included) keeps that room and scrolls as a whole. So no page raises the window's minimum
// size, going from page to page never resizes the window, and every control stays reachable.
class PageScrollArea : public QuietFocusScrollArea {
    Q_OBJECT
public:
    explicit PageScrollArea(QStackedWidget* stack, QWidget* parent = nullptr);

protected:
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The room the current page needs when it is `width` wide.
    QSize needed_size(int width) const;
    // Gives the stack the area's room, or what the current page needs where that is more.
    void fit_stack();

    QStackedWidget* stack_ = nullptr;
    bool fitting_ = false;
};

} // namespace zorvan
