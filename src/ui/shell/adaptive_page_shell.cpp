/*
 * Builds the frame around a page's content: an outer row with margins holds one styled body
 * widget, whose column layout receives the content. bind_adaptive_body fills a page with such a
 * frame and hands back that inner column.
 */
#include "ui/shell/adaptive_page_shell.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace zorvan {

AdaptivePageShell::AdaptivePageShell(QWidget* parent, std::optional<int> max_content) : QWidget(parent) {
    setObjectName(QStringLiteral("adaptivePageShell"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 6, 14, 10);
    layout->setSpacing(0);

    auto* body_widget = new QWidget(this);
    body_widget->setObjectName(QStringLiteral("adaptivePageBody"));
    // The white panel comes from the application sheet; a plain QWidget paints it only when styled.
    body_widget->setAttribute(Qt::WA_StyledBackground, true);
    body_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    body_layout_ = new QVBoxLayout(body_widget);
    body_layout_->setContentsMargins(16, 14, 16, 14);
    body_layout_->setSpacing(10);

    if (max_content.has_value()) {
        // A limit below 640 is raised to it: 500 gives 640, while 900 stays 900.
        body_widget->setMaximumWidth(std::max(640, *max_content));
        layout->addStretch(1);
        // With stretches 1:100:1 the body takes nearly all the width, about 1000 of 1020 pixels.
        // Once it reaches its maximum, the two sides share the rest equally and keep it centred.
        layout->addWidget(body_widget, 100);
        layout->addStretch(1);
    } else {
        layout->addWidget(body_widget, 1);
    }
}

QVBoxLayout* bind_adaptive_body(QWidget* page, std::optional<int> max_content) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* shell = new AdaptivePageShell(page, max_content);
    layout->addWidget(shell, 1);
    return shell->body_layout();
}

} // namespace zorvan
