/*
 * Checks two dialogs around pushing units to a canvas: one asks what to do with units changed
 * there, the other reports the outcome. Conflicts go in as JSON built by conflict(), and the
 * choices come back from decisions() as a map from unit key to "preserve" or "overwrite". Widgets
 * are found by object name or by button text, so both are part of what is fixed here. Where the
 * result code matters, exec() runs with a zero-delay timer queued beforehand that presses a button
 * from inside the dialog's own event loop.
 */
#include "support/named_child.h"
#include "support/shown_button.h"
#include "ui/canvas/canvas_push_result_dialog.h"
#include "ui_shell/dialog_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace zorvan {
namespace {

// The episode is fixed at 1, so unit 3 gets the key "1:3", under which decisions() later answers.
// The reasons are passed on as any Json, which lets a test hand over a string where a list
// belongs.
Json conflict(long long unit, const std::string& title, Json reasons) {
    return Json{{"episode_index", 1}, {"unit_index", unit},   {"unit_key", "1:" + std::to_string(unit)},
                {"title", title},     {"status", "conflict"}, {"reasons", std::move(reasons)},
                {"state_token", "t"}};
}

// The conflict rows, in the order shown.
QList<QFrame*> rows(const CanvasPushConflictDialog& dialog) {
    // The search covers all descendants and follows Qt's child lists, so index 0 is the first
    // conflict only while the dialog parents its rows in input order.
    return dialog.findChildren<QFrame*>(QStringLiteral("canvasConflictRow"));
}

TEST(CanvasPushConflictDialog, RowsChoicesAndDecisions) {
    // Units 3, 1, 7 are deliberately unsorted, so sorted rows would fail below. The titles are
    // filled, empty and blank; the reasons are two strings, an empty list and a value that is no
    // list.
    const Json conflicts = Json::array({conflict(3, "雨夜", Json::array({"提示词已修改", "参考图已修改"})),
                                        conflict(1, "", Json::array()), conflict(7, "  ", "not a list")});
    CanvasPushConflictDialog dialog(nullptr, conflicts);
    EXPECT_EQ(dialog.windowTitle(), "画布中有分镜被修改");
    EXPECT_EQ(dialog.preferred_min_width(), 680);
    EXPECT_EQ(dialog.responsive_max_width(), 820);
    EXPECT_EQ(test::named<QLabel>(dialog, "canvasConflictIntro")->text(),
              "检测到3个分镜在画布中被修改。为避免丢失画布内容，默认保留画布修改；未冲突的分镜会正常更新。");

    // Three rows in the given order; a missing title or reason has its fallback.
    const QList<QFrame*> shown = rows(dialog);
    // Must stop the test on failure, since the rows are indexed up to 2 below.
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(test::named<QLabel>(*shown[0], "canvasConflictHeading")->text(), "第3分镜｜雨夜");
    EXPECT_EQ(test::named<QLabel>(*shown[0], "canvasConflictReasons")->text(), "提示词已修改；参考图已修改");
    // An empty title drops the "｜" separator as well, leaving only the unit number.
    EXPECT_EQ(test::named<QLabel>(*shown[1], "canvasConflictHeading")->text(), "第1分镜");
    EXPECT_EQ(test::named<QLabel>(*shown[1], "canvasConflictReasons")->text(), "画布内容已修改");
    // A title of two spaces counts as missing, and reasons of the wrong type get the same fallback
    // as an empty list.
    EXPECT_EQ(test::named<QLabel>(*shown[2], "canvasConflictHeading")->text(), "第7分镜");
    EXPECT_EQ(test::named<QLabel>(*shown[2], "canvasConflictReasons")->text(), "画布内容已修改");
    // A title is free text; with a plain format, markup in it is shown literally instead of being
    // rendered.
    EXPECT_EQ(test::named<QLabel>(*shown[0], "canvasConflictHeading")->textFormat(), Qt::PlainText);

    QComboBox* first = test::named<QComboBox>(*shown[0], "canvasConflictChoice"); // unit 1:3
    // The order matters to the selection by index further down: 0 preserves, 1 overwrites.
    ASSERT_EQ(first->count(), 2);
    EXPECT_EQ(first->itemText(0), "保留画布修改（推荐）");
    EXPECT_EQ(first->itemText(1), "使用助手内容覆盖");
    EXPECT_GE(first->minimumWidth(), 210);
    // Nothing has been chosen yet, so confirming at once would preserve all three units.
    EXPECT_EQ(dialog.decisions(), (Json{{"1:3", "preserve"}, {"1:1", "preserve"}, {"1:7", "preserve"}}));

    test::named<QPushButton>(dialog, "canvasOverwriteAll")->click();
    EXPECT_EQ(dialog.decisions(), (Json{{"1:3", "overwrite"}, {"1:1", "overwrite"}, {"1:7", "overwrite"}}));
    // After the bulk button a single row can still be changed by itself.
    test::named<QComboBox>(*shown[2], "canvasConflictChoice")->setCurrentIndex(0); // unit 1:7
    EXPECT_EQ(dialog.decisions().at("1:7"), "preserve");
    test::named<QPushButton>(dialog, "canvasKeepAll")->click();
    EXPECT_EQ(dialog.decisions(), (Json{{"1:3", "preserve"}, {"1:1", "preserve"}, {"1:7", "preserve"}}));
    // A value that no box holds must leave the selection alone; setting a combo box to index -1
    // would empty it and leave the unit without a decision.
    dialog._set_all(QStringLiteral("update")); // offered by no box: nothing changes
    EXPECT_EQ(dialog.decisions().at("1:3"), "preserve");

    EXPECT_EQ(test::named<QLabel>(dialog, "canvasConflictWarning")->text(),
              "选择覆盖会替换该分镜的提示词、参考图和助手连线，操作无法自动撤销。");
    EXPECT_EQ(test::shown_button<QPushButton>(dialog, QStringLiteral("取消推送"))->text(), "取消推送");
    EXPECT_EQ(test::shown_button<QPushButton>(dialog, QStringLiteral("确认并继续"))->text(), "确认并继续");
    // Enter presses the default button, and with each box starting on "preserve" that overwrites
    // nothing.
    EXPECT_TRUE(test::shown_button<QPushButton>(dialog, QStringLiteral("确认并继续"))->isDefault());
    EXPECT_EQ(test::shown_button<QPushButton>(dialog, QStringLiteral("确认并继续"))->objectName(),
              "primaryButton");
    EXPECT_EQ(test::shown_button<QPushButton>(dialog, QStringLiteral("取消推送"))->objectName(),
              "secondaryButton");
}

TEST(CanvasPushConflictDialog, ButtonsAndCloseDecideThePush) {
    // Declared before the dialogs, so it outlives them: a parent destroyed first would delete its
    // stack-allocated children.
    QWidget host;
    host.resize(1000, 700);
    host.show();
    const Json conflicts = Json::array({conflict(2, "x", Json::array())});
    // One way of leaving the dialog and the code exec() must return for it. Closing and cancelling
    // share Rejected, so only the confirm button lets a push go on.
    struct Case {
        const char* name;
        std::function<void(CanvasPushConflictDialog&)> press;
        int result;
    };
    const std::vector<Case> cases{
        {"close", [](CanvasPushConflictDialog& d) { d.close_button()->click(); }, QDialog::Rejected},
        {"cancel",
         [](CanvasPushConflictDialog& d) {
             test::shown_button<QPushButton>(d, QStringLiteral("取消推送"))->click();
         },
         QDialog::Rejected},
        {"confirm",
         [](CanvasPushConflictDialog& d) {
             test::shown_button<QPushButton>(d, QStringLiteral("确认并继续"))->click();
         },
         QDialog::Accepted},
    };
    for (const auto& c : cases) {
        CanvasPushConflictDialog dialog(&host, conflicts);
        // Queued before exec(), which blocks until the dialog ends; the timer fires once that
        // inner loop runs. The references it captures stay valid because exec() returns within the
        // same iteration.
        QTimer::singleShot(0, &dialog, [&] { c.press(dialog); });
        EXPECT_EQ(dialog.exec(), c.result) << c.name;
    }
    // Whatever the shape of the list, the dialog opens.
    CanvasPushConflictDialog odd(nullptr, Json{{"not", "a list"}});
    // An object in place of the array yields no rows rather than an exception.
    EXPECT_TRUE(rows(odd).empty());
    // A number, a null and an object whose unit index is an array each still take a row, so three
    // entries give three rows.
    CanvasPushConflictDialog junk(nullptr, Json::array({1, nullptr, Json{{"unit_index", Json::array()}}}));
    EXPECT_EQ(rows(junk).size(), 3);
}

TEST(CanvasPushResultDialog, CountsAddressAndCopy) {
    EXPECT_EQ(CanvasPushResultDialog::counts_text(
                  Json{{"created", 1}, {"updated", 2}, {"preserved", 0}, {"overwritten", 1}}),
              "新建1个，自动更新2个，保留0个，确认覆盖1个。已生成结果和画布操作设置会保留。");
    // "x" is no number and two keys are absent: all three read as 0, while the valid 4 is kept.
    EXPECT_EQ(CanvasPushResultDialog::counts_text(Json{{"created", "x"}, {"updated", 4}}),
              "新建0个，自动更新4个，保留0个，确认覆盖0个。已生成结果和画布操作设置会保留。");
    EXPECT_EQ(CanvasPushResultDialog::counts_text(Json()),
              "新建0个，自动更新0个，保留0个，确认覆盖0个。已生成结果和画布操作设置会保留。");

    const QString address = QStringLiteral("http://127.0.0.1:3000/static/smart-canvas.html?id=abc");
    // The address is padded with blanks, and the expectations below want it trimmed. The false
    // selects the wording for a newly created canvas; true, used further down, selects the wording
    // for an updated one.
    CanvasPushResultDialog fresh(nullptr, "  " + address + " ", false, Json{{"created", 2}});
    EXPECT_EQ(fresh.windowTitle(), "已送到智能画布");
    EXPECT_EQ(test::named<QLabel>(fresh, "canvasPushHeading")->text(), "当前单元已推送成功");
    EXPECT_EQ(fresh.preferred_min_width(), 560);
    EXPECT_EQ(fresh.responsive_max_width(), 650);
    auto* address_edit = fresh.findChild<QLineEdit*>(QStringLiteral("canvasPushAddress"));
    ASSERT_NE(address_edit, nullptr);
    EXPECT_EQ(address_edit->text(), address);
    EXPECT_TRUE(address_edit->isReadOnly());
    // With the cursor at 0 a long address shows its beginning, not its end.
    EXPECT_EQ(address_edit->cursorPosition(), 0);
    EXPECT_EQ(address_edit->toolTip(), address);

    // The copy button copies the same address every time and keeps saying so.
    for (int i = 0; i < 2; ++i) {
        // Overwriting the clipboard before each click proves that the second click copies again,
        // rather than finding the first copy still there.
        QApplication::clipboard()->setText(QStringLiteral("other"));
        test::named<QPushButton>(fresh, "canvasPushCopy")->click();
        EXPECT_EQ(QApplication::clipboard()->text(), address);
        EXPECT_EQ(test::named<QPushButton>(fresh, "canvasPushCopy")->text(), "已复制");
    }
    EXPECT_EQ(test::shown_button<QPushButton>(fresh, QStringLiteral("返回智能画布"))->text(), "返回智能画布");
    EXPECT_EQ(test::shown_button<QPushButton>(fresh, QStringLiteral("返回智能画布"))->objectName(),
              "primaryButton");

    // Three blanks trim to nothing, so neither the address field nor the copy button is created.
    CanvasPushResultDialog reused(nullptr, QStringLiteral("   "), true, Json::object());
    EXPECT_EQ(reused.windowTitle(), "智能画布已更新");
    EXPECT_EQ(test::named<QLabel>(reused, "canvasPushHeading")->text(), "当前单元已更新到原画布");
    EXPECT_EQ(reused.findChild<QLineEdit*>(QStringLiteral("canvasPushAddress")), nullptr);
    EXPECT_EQ(reused.findChild<QPushButton*>(QStringLiteral("canvasPushCopy")), nullptr);
    QTimer::singleShot(0, &reused, [&] {
        test::shown_button<QPushButton>(reused, QStringLiteral("返回智能画布"))->click();
    });
    EXPECT_EQ(reused.exec(), QDialog::Accepted);
}

} // namespace
} // namespace zorvan
