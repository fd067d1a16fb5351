#pragma once

#include "core/json.h"
#include "ui/shell/light_modal_dialog.h"

#include <memory>

class QScrollArea;
class QVBoxLayout;

namespace zorvan {

class ServiceGateway;

// The vendor's system announcements, fetched when the dialog is built and shown as a column of notices.
class AnnouncementDialog : public LightModalDialog {
    Q_OBJECT
public:
    explicit AnnouncementDialog(QWidget* parent = nullptr, std::shared_ptr<ServiceGateway> gateway = nullptr);

    // The reply's items, or one placeholder notice carrying the failure message.
    Json _load_items();
    void _render(const Json& items);

    // "%m/%d %H:%M" in local time; empty stays empty; text that is not an ISO-8601 time stays as it is.
    static QString _format_published_at(const QString& published_at);
    // The notice body as rich text: every character escaped, only line breaks become "<br>".
    static QString _body_html(const QString& body);

    QScrollArea* scroll_area() const { return scroll_; }
    QWidget* content() const { return content_; }

private:
    std::shared_ptr<ServiceGateway> gateway_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
};

} // namespace zorvan
