// Message boxes with long texts: the body shows about 15 lines (and a short closing paragraph), the
// rest is in the open, scrolling detail area, and the box fits a 1360×880 screen.
#include "ui/shell/prompter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

using namespace zorvan;

namespace {

// Upper limit for box heights here. One test checks the size hint and the widget's height, another
// the height with the window frame.
constexpr int SCREEN_HEIGHT = 880;

// Puts the numbers 1 to `count` into the pattern and joins the lines without a trailing newline,
// so 40 lines split back into exactly 40. The last line carries the number `count`, which the
// check for the 40th line below relies on.
QString numbered(int count, const QString& pattern) {
    QStringList lines;
    for (int i = 1; i <= count; ++i) {
        lines << pattern.arg(i);
    }
    return lines.join(QLatin1Char('\n'));
}

// Showing a box queues layout and paint events, and handling those can queue more, so one pass may
// not be enough before sizes are read.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// QMessageBox creates its text edit when it is given detailed text, so null here means the box has
// no details.
QTextEdit* detail_area(const QMessageBox& box) {
    return box.findChild<QTextEdit*>();
}

struct LongCase {
    const char* name;
    QString text;
    QString closing; // the paragraph that stays in the body under the list, if any
};

class LongMessageBox : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongMessageBox, ShowsTheHeadInTheBodyAndEveryLineInTheDetails) {
    const LongCase& c = GetParam();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("不能导出"), QString(), QMessageBox::Ok);
    set_box_text(box, c.text);
    box.show();
    settle();

    EXPECT_LE(box.sizeHint().height(), SCREEN_HEIGHT);
    EXPECT_LE(box.height(), SCREEN_HEIGHT);
    // With automatic detection, a text that looks like markup would be rendered as rich text and
    // its line breaks lost.
    EXPECT_EQ(box.textFormat(), Qt::PlainText);
    const QStringList shown = box.text().split(QLatin1Char('\n'));
    // split() keeps empty parts, so a blank line before the closing paragraph counts towards this
    // limit too.
    EXPECT_LE(shown.size(), MESSAGE_BOX_MAX_LINES + 1);
    if (!c.closing.isEmpty()) {
        EXPECT_TRUE(box.text().endsWith(QStringLiteral("\n\n") + c.closing)) << box.text().toStdString();
    }

    // The detail area is open, scrolls, and with the body holds every line of the text.
    QTextEdit* details = detail_area(box);
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    EXPECT_TRUE(details->isReadOnly());
    // A maximum above 0 means the content is taller than the viewport. The value depends on the
    // layout, hence the show() and settle() beforehand.
    EXPECT_GT(details->verticalScrollBar()->maximum(), 0);
    const QStringList hidden = box.detailedText().split(QLatin1Char('\n'));
    for (const QString& line : c.text.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) {
            // Whole lines are compared, so a line cut between body and details would fail. Blank
            // separator lines are exempt.
            EXPECT_TRUE(shown.contains(line) || hidden.contains(line)) << line.toStdString();
        }
    }
    // The number in the notice must equal the number of detail lines, with blank ones counted.
    EXPECT_TRUE(shown.contains(QStringLiteral("……其余%1行列在下方详情中。").arg(hidden.size())));
}

const QString CLOSING = QStringLiteral("请先上传、生成或跳过这些资产。");

// The first text has 1 + 40 + 1 + 1 = 43 lines. The third has just 12, fewer than the 14 short
// lines that stay whole in the next test, so it needs details because its lines wrap. In the last,
// a single newline precedes the final sentence, so it is not expected as a separate closing
// paragraph.
INSTANTIATE_TEST_SUITE_P(
    Texts, LongMessageBox,
    ::testing::Values(
        LongCase{"FortyLinesAndAClosingParagraph",
                 QStringLiteral("以下资产还没有参考图：\n") +
                     numbered(40, QStringLiteral("第%1个单元｜人物｜林晚（雨夜湿发）")) + "\n\n" + CLOSING,
                 CLOSING},
        LongCase{"FortyPlainLines", numbered(40, QStringLiteral("第%1行")), QString()},
        LongCase{"LongLinesThatWrap",
                 numbered(12, QStringLiteral("第%1项：") + QString(60, QChar(0x5b57))), QString()},
        LongCase{"OneParagraphTallerThanTheBody", QString(2000, QChar(0x5b57)) + "\n" + CLOSING, QString()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShortMessageBox, KeepsItsTextWithoutDetails) {
    const QString text = numbered(12, QStringLiteral("第%1行")) + "\n\n" + CLOSING;
    QMessageBox box;
    set_box_text(box, text);
    EXPECT_EQ(box.text(), text);
    EXPECT_TRUE(box.detailedText().isEmpty());
    EXPECT_EQ(detail_area(box), nullptr);
}

// The real boxes of the prompter (message, both questions, save/discard/cancel) all fit.
TEST(WidgetPrompterLongText, EveryBoxFitsTheScreen) {
    const QString text = numbered(40, QStringLiteral("第%1个单元缺少参考图"));
    WidgetPrompter prompter;
    const std::vector<std::function<void()>> asks{
        [&] { prompter.message(nullptr, Prompter::Icon::Warning, QStringLiteral("不能导出"), text); },
        [&] { prompter.question(nullptr, QStringLiteral("继续吗"), text); },
        [&] { prompter.question_default_no(nullptr, QStringLiteral("继续吗"), text); },
        [&] { prompter.save_discard_cancel(nullptr, QStringLiteral("保存吗"), text); },
        [&] { prompter.save_discard_stay(nullptr, QStringLiteral("保存吗"), text); },
        [&] { prompter.notify(nullptr, QStringLiteral("提示"), text, true); },
    };
    for (std::size_t i = 0; i < asks.size(); ++i) {
        int height = 0;
        QString details;
        // The ask blocks in the box's own event loop, so the timer is armed first and fires inside
        // that loop. Without the reject() the ask would not return.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            height = box->frameGeometry().height();
            details = box->detailedText();
            box->reject();
        });
        asks[i]();
        // Height stays 0 if the timer found no message box.
        EXPECT_GT(height, 0) << i;
        EXPECT_LE(height, SCREEN_HEIGHT) << i;
        EXPECT_TRUE(details.endsWith(QStringLiteral("第40个单元缺少参考图"))) << i;
    }
}

// The unsaved-text questions: Escape stays on both; the default answer saves, or stays where staying is
// the default.
TEST(WidgetPrompterSaveQuestion, EscapeAndTheDefaultAnswer) {
    using Choice = Prompter::SaveChoice;
    using Ask = Choice (WidgetPrompter::*)(QWidget*, const QString&, const QString&);
    struct Case {
        const char* name;
        Ask ask;
        Qt::Key key;
        Choice expected;
    };
    const Case cases[] = {
        {"save default, Return", &WidgetPrompter::save_discard_cancel, Qt::Key_Return, Choice::Save},
        {"save default, Escape", &WidgetPrompter::save_discard_cancel, Qt::Key_Escape, Choice::Cancel},
        {"stay default, Return", &WidgetPrompter::save_discard_stay, Qt::Key_Return, Choice::Cancel},
        {"stay default, Escape", &WidgetPrompter::save_discard_stay, Qt::Key_Escape, Choice::Cancel},
    };
    WidgetPrompter prompter;
    for (const Case& c : cases) {
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // sendEvent() handles the press before it returns, so an event on the stack is enough.
            // It goes to the box itself, which maps Return to its default button and Escape to its
            // cancelling one.
            QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
            QApplication::sendEvent(box, &press);
        });
        // Calls through the member pointer, and returns once the key press has closed the box.
        EXPECT_EQ((prompter.*c.ask)(nullptr, QStringLiteral("剧本尚未保存"), QStringLiteral("是否先保存？")),
                  c.expected)
            << c.name;
    }
}

} // namespace
