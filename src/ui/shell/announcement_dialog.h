#pragma once

#include "core/json.h"
#include "ui/shell/light_modal_dialog.h"

#include <memory>

class QScrollArea;
class QVBoxLayout;

namespace zorvan {

class ServiceGateway;

// The vendor's system announcements, shown as a column of notices. The request starts when the dialog is
// built and runs on its own thread; until its answer arrives the dialog shows "正在读取系统公告……".
class AnnouncementDialog : public LightModalDialog {
    Q_OBJECT
public:
    explicit AnnouncementDialog(QWidget* parent = nullptr, std::shared_ptr<ServiceGateway> gateway = nullptr);

    // The reply's items, or one placeholder notice carrying the failure message. Blocks: never on the GUI
    // thread.
    Json _load_items();
    static Json load_items(const ServiceGateway& gateway);
    bool is_loading() const { return loading_; }
    void _render(const Json& items);

    // "%m/%d %H:%M" in local time; empty stays empty; text that is not an ISO-8601 time stays as it is.
    static QString _format_published_at(const QString& published_at);
    // The notice body as rich text: every character escaped, only line breaks become "<br>".
    static QString _body_html(const QString& body);

signals:
    // The list has arrived and is shown.
    void loaded();

private:
    void render_loading();

    std::shared_ptr<ServiceGateway> gateway_;
    bool loading_ = true;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
};

} // namespace zorvan
