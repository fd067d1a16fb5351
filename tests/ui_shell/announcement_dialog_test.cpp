#include "fakes/fake_vendor_service.h"
#include "services/ai/service_api_client.h"
#include "support/named_child.h"
#include "ui/shell/announcement_dialog.h"
#include "ui/shell/background_call.h"
#include "ui_shell/dialog_test_support.h"

#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QTimer>

#include <ctime>
#include <gtest/gtest.h>

using namespace zorvan;

namespace {

// The labels of the rendered column, top to bottom, as (object name, text).
std::vector<std::pair<QString, QString>> shown(const AnnouncementDialog& dialog) {
    std::vector<std::pair<QString, QString>> out;
    QLayout* column = test::named<QWidget>(dialog, "announceContent")->layout();
    for (int i = 0; i < column->count(); ++i) {
        if (auto* label = qobject_cast<QLabel*>(column->itemAt(i)->widget())) {
            out.emplace_back(label->objectName(), label->text());
        }
    }
    return out;
}

std::shared_ptr<ServiceGateway> gateway_for(const std::string& base_url) {
    return std::make_shared<ServiceGateway>(ServiceApiClient(base_url, 5.0, [] { return false; }));
}

// Local time of the test process set to UTC+8 for the scope.
class ChinaTime {
public:
    ChinaTime() { tzset(); }
    ~ChinaTime() { tzset(); }

private:
    test::EnvGuard tz{"TZ", "CST-8"};
};

} // namespace

TEST(AnnouncementDialogTest, RendersTheVendorItemsInOrderAsPlainText) {
    test::DialogFixture fixture;
    ChinaTime china;
    test::FakeVendorService vendor;
    vendor.set_announcements(Json::array({
        Json{{"title", "维护通知"}, {"published_at", "2026-03-07T06:05:00Z"}, {"pinned", true},
             {"body", "第一行\\n第二行 <b>粗体</b> & \"引号\" 'x'"}},
        Json{{"title", ""}, {"published_at", ""}, {"pinned", true}, {"body", "  "}},
        Json{{"title", "<i>标题</i>"}, {"published_at", "yesterday"}, {"body", "正文"}},
        Json{{"title", "无时间"}, {"body", "正文"}},
    }));
    AnnouncementDialog dialog(nullptr, gateway_for(vendor.base_url()));
    ASSERT_TRUE(test::spin_until([&] { return !dialog.is_loading(); }));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("系统公告"));
    EXPECT_GE(test::named<QScrollArea>(dialog, "announceScroll")->minimumHeight(), 240);
    EXPECT_EQ(vendor.count("/v1/announcements"), 1);

    const std::vector<std::pair<QString, QString>> expected = {
        {"announceTitle", "维护通知"},
        {"announceTime", "置顶 · 03/07 14:05"},
        {"announceBody", "第一行<br>第二行 &lt;b&gt;粗体&lt;/b&gt; &amp; &quot;引号&quot; &#x27;x&#x27;"},
        {"announceTitle", "系统公告"},
        {"announceTime", "置顶"},
        {"announceBody", "暂无正文。"},
        {"announceTitle", "<i>标题</i>"},
        {"announceTime", "yesterday"},
        {"announceBody", "正文"},
        {"announceTitle", "无时间"},
        {"announceBody", "正文"},
    };
    EXPECT_EQ(shown(dialog), expected);
    // Titles are plain text; the escaped body is the only rich text, and it shows the characters.
    for (auto* label : test::named<QWidget>(dialog, "announceContent")
                           ->findChildren<QLabel*>(QStringLiteral("announceTitle"))) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

TEST(AnnouncementDialogTest, EmptyListAndFailuresStillOpen) {
    test::DialogFixture fixture;
    test::FakeVendorService vendor;
    vendor.set_announcements(Json::array());
    {
        AnnouncementDialog dialog(nullptr, gateway_for(vendor.base_url()));
        ASSERT_TRUE(test::spin_until([&] { return !dialog.is_loading(); }));
        const std::vector<std::pair<QString, QString>> expected = {{"announceEmpty", "暂时没有系统公告。"}};
        EXPECT_EQ(shown(dialog), expected);
    }
    // Not configured, refused by the service, unreachable: one placeholder notice with the message.
    vendor.set_reply("/v1/announcements", 200, R"({"ok": false, "error": "X", "message": "公告服务维护中"})");
    struct Case {
        std::string base_url;
        QString message;
        bool stop_first;
    } cases[] = {
        {"", QString::fromUtf8(ServiceApiClient::NOT_CONFIGURED_MESSAGE), false},
        {vendor.base_url(), QStringLiteral("公告服务维护中"), false},
        {vendor.base_url(), QString::fromUtf8(ServiceApiClient::UNREACHABLE_MESSAGE), true},
    };
    for (const auto& c : cases) {
        if (c.stop_first) {
            vendor.stop();
        }
        AnnouncementDialog dialog(nullptr, gateway_for(c.base_url));
        ASSERT_TRUE(test::spin_until([&] { return !dialog.is_loading(); }));
        const std::vector<std::pair<QString, QString>> expected = {
            {"announceTitle", "暂时读不到系统公告"}, {"announceBody", c.message}};
        EXPECT_EQ(shown(dialog), expected) << c.base_url;
    }
}

// A service that accepts and never answers: the dialog is up at once with its loading line, the window
// stays responsive, and the failure replaces the line once the request ends. The server answers nothing
// until it is closed below, so a dialog that waited for it on this thread would show the failure, not the
// loading line, at its first turn of the event loop.
TEST(AnnouncementDialogTest, AStalledServiceNeverHoldsTheWindow) {
    test::DialogFixture fixture;
    test::StalledServer stalled;
    AnnouncementDialog dialog(nullptr, gateway_for(stalled.url()));
    bool turned = false;
    std::vector<std::pair<QString, QString>> first_view;
    QTimer::singleShot(0, &dialog, [&] {
        turned = true;
        EXPECT_TRUE(dialog.isVisible());
        first_view = shown(dialog);
        dialog.reject();
    });
    dialog.exec();
    EXPECT_TRUE(turned);
    const std::vector<std::pair<QString, QString>> loading = {{"announceLoading", "正在读取系统公告……"}};
    EXPECT_EQ(first_view, loading);
    EXPECT_TRUE(dialog.is_loading());

    stalled.close();
    ASSERT_TRUE(test::spin_until([&] { return !dialog.is_loading(); }));
    const std::vector<std::pair<QString, QString>> failed = {
        {"announceTitle", "暂时读不到系统公告"},
        {"announceBody", QString::fromUtf8(ServiceApiClient::UNREACHABLE_MESSAGE)}};
    EXPECT_EQ(shown(dialog), failed);
}

// A dialog closed before its answer arrives drops the answer.
TEST(AnnouncementDialogTest, AnAnswerForAClosedDialogIsDropped) {
    test::DialogFixture fixture;
    test::StalledServer stalled;
    { AnnouncementDialog dialog(nullptr, gateway_for(stalled.url())); }
    stalled.close();
    EXPECT_TRUE(wait_for_background_calls(20000));
    QCoreApplication::processEvents();
}

TEST(AnnouncementDialogTest, PublishedTimeFormat) {
    ChinaTime china;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"2026-03-07T06:05:00Z", "03/07 14:05"},
        {"2026-03-07T06:05:00.250Z", "03/07 14:05"},
        {"2026-03-07T06:05:00+00:00", "03/07 14:05"},
        {"2026-03-07T23:30:00-02:00", "03/08 09:30"},
        // No offset: already local time.
        {"2026-03-07T06:05:00", "03/07 06:05"},
        {"2026-03-07 06:05:00", "03/07 06:05"},
        {"yesterday", "yesterday"},
        {"2026-13-40T00:00:00Z", "2026-13-40T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnnouncementDialog::_format_published_at(QString::fromUtf8(c.in)), QString::fromUtf8(c.out))
            << c.in;
    }
}
