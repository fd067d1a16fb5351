#pragma once

#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace zorvan {

// The page frame every step page puts its content into: a transparent shell with side margins around
// the white rounded body panel.
class AdaptivePageShell : public QWidget {
    Q_OBJECT
public:
    explicit AdaptivePageShell(QWidget* parent = nullptr, std::optional<int> max_content = std::nullopt);
    QVBoxLayout* body_layout() const { return body_layout_; }

private:
    QVBoxLayout* body_layout_ = nullptr;
};

// Gives `page` (which must not have a layout yet) an adaptive shell and returns the layout that receives
// all of the page's content.
QVBoxLayout* bind_adaptive_body(QWidget* page, std::optional<int> max_content = std::nullopt);

} // namespace zorvan
