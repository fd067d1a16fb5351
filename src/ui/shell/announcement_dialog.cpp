/*
 * Shows service announcements as a scrolling column of labels. The constructor builds the scroll
 * area, puts a loading line in it and starts a background request; load_items turns the reply or a
 * failure into a JSON array, and _render replaces the column with it on the GUI thread. Service
 * text reaches the labels either as plain text or through _body_html, which escapes it.
 */
#include "ui/shell/announcement_dialog.h"

#include "core/json_text.h"
#include "core/py_values.h"
#include "core/system_messages.h"
#include "services/ai/service_api_client.h"
#include "ui/shell/background_call.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_check.h"

#include <QDateTime>
#include <QLabel>
#include <QScrollArea>
#include <QTimeZone>
#include <QVBoxLayout>

namespace zorvan {

AnnouncementDialog::AnnouncementDialog(QWidget* parent, std::shared_ptr<ServiceGateway> gateway)
    : LightModalDialog(parent, QStringLiteral("系统公告"), 520), gateway_(std::move(gateway)) {
    if (!gateway_) {
        // Later code dereferences the gateway without a check, so a null argument is replaced
        // here.
        gateway_ = std::make_shared<ServiceGateway>();
    }
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("announceScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setMinimumHeight(240);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea#announceScroll { background: transparent; border: none; }") +
                           theme::LIGHT_SCROLLBAR_STYLE);
    content_ = new QWidget(scroll_);
    content_->setObjectName(QStringLiteral("announceContent"));
    content_->setStyleSheet(QStringLiteral("QWidget#announceContent { background: transparent; }"));
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, 0, 8, 0);
    column_->setSpacing(16);
    // The column is already installed on content_: QScrollArea needs the layout in place before
    // setWidget, or the content would not become visible.
    scroll_->setWidget(content_);
    scroll_->viewport()->setAutoFillBackground(false);
    body()->addWidget(scroll_);
    theme::install_light_scrollbars(scroll_);

    // The request runs on its own thread: a service that accepts and never answers must not hold the
    // window. The dialog shows at once with its loading line and renders the list when it arrives.
    render_loading();
    // The worker holds its own share of the gateway and calls only the static load_items, so it
    // can finish after the dialog has been closed. The dialog itself is touched only in the
    // returned closure.
    BackgroundCall::start(this, [this, service = gateway_]() -> std::function<void()> {
        Json items = load_items(*service);
        return [this, items = std::move(items)] {
            _render(items);
            // Cleared before the signal, so that slots of loaded() already see is_loading() as
            // false.
            loading_ = false;
            emit loaded();
        };
    });
}

Json AnnouncementDialog::_load_items() {
    return load_items(*gateway_);
}

void AnnouncementDialog::render_loading() {
    auto* line = new QLabel(QStringLiteral("正在读取系统公告……"), content_);
    line->setObjectName(QStringLiteral("announceLoading"));
    line->setStyleSheet(QStringLiteral("color: #667085; font-size: 13px;"));
    column_->addWidget(line);
    // Keeps the line at the top of the column; _render removes this stretch together with the
    // label.
    column_->addStretch(1);
}

Json AnnouncementDialog::load_items(const ServiceGateway& gateway) {
    try {
        const Json reply = gateway.list_announcements();
        // The end iterator stands in when the reply is not an object, so find is not called on
        // another JSON type. A missing "items" or one that is not an array, such as null, gives an
        // empty array, which _render shows as the empty notice.
        auto it = reply.is_object() ? reply.find("items") : reply.end();
        if (!reply.is_object() || it == reply.end() || !it->is_array()) {
            return Json::array();
        }
        return *it;
    } catch (const std::exception& e) {
        // A failed request never stops the dialog: it shows the failure as its one notice.
        return Json::array(
            {Json{{"title", "暂时读不到系统公告"}, {"published_at", ""}, {"body", user_message(e)}}});
    }
}

void AnnouncementDialog::_render(const Json& items) {
    // takeAt hands over the layout item but not its widget, so the two are deleted separately.
    // Stretches have no widget. The old labels go through deleteLater and disappear once the event
    // loop runs.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->deleteLater();
        }
        delete item;
    }
    // Counts rendered objects rather than array entries, so an array like [1, "x"] still ends in
    // the empty notice.
    int shown = 0;
    for (const Json& item : items) {
        if (!item.is_object()) {
            continue;
        }
        ++shown;
        QString title =
            QString::fromStdString(json_text::member_text(item, "title", json_text::Profile::compact))
                .trimmed();
        if (title.isEmpty()) {
            title = QStringLiteral("系统公告");
        }
        auto* title_label = new QLabel(title, content_);
        title_label->setObjectName(QStringLiteral("announceTitle"));
        // Keeps Qt from detecting markup in a title, which is shown literally.
        title_label->setTextFormat(Qt::PlainText);
        title_label->setWordWrap(true);
        title_label->setStyleSheet(QStringLiteral("color: #172033; font-size: 16px; font-weight: bold;"));
        column_->addWidget(title_label);

        QString time_line = _format_published_at(QString::fromStdString(
            json_text::member_text(item, "published_at", json_text::Profile::compact)));
        // A missing "pinned" reads as null and leaves the time line alone. A pinned notice with no
        // time still gets a line holding just the mark; an unpinned one with no time gets no line
        // at all.
        if (py::truthy(item.value("pinned", Json()))) {
            time_line = time_line.isEmpty() ? QStringLiteral("置顶") : QStringLiteral("置顶 · ") + time_line;
        }
        if (!time_line.isEmpty()) {
            auto* time_label = new QLabel(time_line, content_);
            time_label->setObjectName(QStringLiteral("announceTime"));
            time_label->setTextFormat(Qt::PlainText);
            time_label->setStyleSheet(QStringLiteral("color: #98a2b3; font-size: 12px;"));
            column_->addWidget(time_label);
        }

        auto* body_label = new QLabel(_body_html(QString::fromStdString(
                                          json_text::member_text(item, "body", json_text::Profile::compact))),
                                      content_);
        body_label->setObjectName(QStringLiteral("announceBody"));
        // Set explicitly because _body_html returns entities and break tags even for simple text;
        // as plain text they would show up literally.
        body_label->setTextFormat(Qt::RichText);
        body_label->setWordWrap(true);
        body_label->setOpenExternalLinks(false);
        body_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        body_label->setStyleSheet(QStringLiteral("color: #344054; font-size: 13px;"));
        column_->addWidget(body_label);
    }
    if (shown == 0) {
        auto* empty = new QLabel(QStringLiteral("暂时没有系统公告。"), content_);
        empty->setObjectName(QStringLiteral("announceEmpty"));
        empty->setStyleSheet(QStringLiteral("color: #667085; font-size: 13px;"));
        column_->addWidget(empty);
    }
    column_->addStretch(1);
}

// Times with an offset are converted: "2024-05-01T00:30:00Z" shows as "05/01 08:30" at UTC+8. A
// time without an offset is taken as local, so its clock time stays the same.
QString AnnouncementDialog::_format_published_at(const QString& published_at) {
    const QString text = published_at.trimmed();
    if (text.isEmpty()) {
        return {};
    }
    // Index 10 is the separator between date and time. The size test keeps at(10) in range, and a
    // bare ten-character date goes to the parser unchanged.
    QString iso = text;
    // "YYYY-MM-DD HH:MM..." is ISO-8601 too.
    if (iso.size() > 10 && iso.at(10) == QLatin1Char(' ')) {
        iso[10] = QLatin1Char('T');
    }
    QDateTime when = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!when.isValid()) {
        when = QDateTime::fromString(iso, Qt::ISODate);
    }
    if (!when.isValid()) {
        // Gives back the argument itself, not the trimmed copy.
        return published_at;
    }
    return when.toLocalTime().toString(QStringLiteral("MM/dd HH:mm"));
}

QString AnnouncementDialog::_body_html(const QString& body) {
    QString text = body.trimmed();
    // Turns a literal backslash followed by n into a real line break. This must come before the
    // loop, which then treats both kinds alike.
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    if (text.isEmpty()) {
        text = QStringLiteral("暂无正文。");
    }
    QString html;
    html.reserve(text.size() + 16);
    // Each input character is escaped once into a separate string, so the ampersands of added
    // entities are not escaped again.
    for (const QChar ch : text) {
        switch (ch.unicode()) {
        case '&': html += QStringLiteral("&amp;"); break;
        case '<': html += QStringLiteral("&lt;"); break;
        case '>': html += QStringLiteral("&gt;"); break;
        case '"': html += QStringLiteral("&quot;"); break;
        case '\'': html += QStringLiteral("&#x27;"); break;
        // Dropped so that a "\r\n" pair yields one break, from its "\n".
        case '\r': break;
        case '\n': html += QStringLiteral("<br>"); break;
        default: html += ch;
        }
    }
    return html;
}

} // namespace zorvan
