// Theme: dark colour substitution, the recolouring runtime and the stylers.
#include "ui/shell/theme.h"

#include "ui/shell/check_item_delegate.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTableWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include <memory>

using namespace zorvan;

namespace {

struct DarkCase {
    const char* light;
    const char* dark;
};

class DarkenStylesheet : public ::testing::TestWithParam<DarkCase> {};

TEST_P(DarkenStylesheet, ReplacesOnlyTheColoursOfItsTables) {
    EXPECT_EQ(theme::darken_stylesheet(QString::fromUtf8(GetParam().light)).toStdString(), GetParam().dark);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DarkenStylesheet,
    ::testing::Values(
        DarkCase{"background: #FFFFFF;", "background: #1b1f27;"},
        DarkCase{"background: white", "background: #1b1f27"}, DarkCase{"color: #ffffff", "color: #ffffff"},
        DarkCase{"color: white", "color: white"},
        DarkCase{"border: 1px solid #cbd3de;", "border: 1px solid #46515f;"},
        DarkCase{"border-bottom: 1px solid #d9e0e8;", "border-bottom: 1px solid #46515f;"},
        DarkCase{"border-color: #8793a3", "border-color: #8793a3"},
        // Table grid lines go through the border table.
        DarkCase{"gridline-color: #e5eaf0", "gridline-color: #343c47"},
        DarkCase{"QTableView { gridline-color: #eef0f4; }", "QTableView { gridline-color: #343c47; }"},
        // The step-1 help box.
        DarkCase{"background: #eef6ff; color: #2459a9; border: 1px solid #cfe1fa;",
                 "background: #172a43; color: #8bb7ff; border: 1px solid #2a4a75;"},
        DarkCase{"alternate-background-color: #f8fafc", "alternate-background-color: #20242d"},
        DarkCase{"selection-color: #174ea6", "selection-color: #8bb7ff"},
        DarkCase{"selection-background-color:#E8F0FE;", "selection-background-color:#263a5c;"},
        DarkCase{"background: #eaf2ff; color: #174ea6", "background: #263a5c; color: #8bb7ff"},
        DarkCase{"background: rgba(23, 32, 51, 88)", "background: rgba(23, 32, 51, 88)"},
        DarkCase{"background: #fff", "background: #fff"},
        // Only the first colour of a border declaration, and only up to the declaration's end.
        DarkCase{"border:1px solid #c3cbd6; color:#182230;", "border:1px solid #4b5563; color:#e8ecf2;"},
        DarkCase{"QLabel{color:#344054}QFrame{background-color : #f4f6f9 }",
                 "QLabel{color:#d3dae5}QFrame{background-color : #101319 }"},
        // The border table knows #e8f0fe; the background table's white is not a border colour.
        DarkCase{"border: 2px solid white; border-top: 1px solid #e8f0fe",
                 "border: 2px solid white; border-top: 1px solid #263a5c"},
        DarkCase{"", ""}));

// Every colour written in a style sheet anywhere in the program's widgets has a decision in the dark
// table (a replacement, or kept on purpose); a new light colour without one would stay light under the
// dark theme.
TEST(DarkStylesheet, EveryColourOfTheSheetsIsMappedByTheDarkTable) {
    const std::filesystem::path ui =
        std::filesystem::path(ZORVAN_SOURCE_RESOURCES_DIR).parent_path() / "src" / "ui";
    ASSERT_TRUE(std::filesystem::is_directory(ui));
    static const QRegularExpression declaration(
        QStringLiteral(
            "(selection-background-color|alternate-background-color|background-color|background|"
            "selection-color|gridline-color|border(?:-[a-z-]+)?|(?<![-\\w])color)\\s*:([^;{}\"]*)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression colour(QStringLiteral("#[0-9a-fA-F]{6}|\\bwhite\\b"));
    int seen = 0;
    QStringList unmapped;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const QString text = QString::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
        auto it = declaration.globalMatch(text);
        while (it.hasNext()) {
            const auto match = it.next();
            const QString property = match.captured(1);
            const auto found = colour.match(match.captured(2));
            if (!found.hasMatch()) {
                continue;
            }
            ++seen;
            if (!theme::dark_color(property, found.captured(0))) {
                unmapped << QString::fromStdString(entry.path().filename().string()) + ": " + property +
                                ": " + found.captured(0);
            }
        }
    }
    EXPECT_GT(seen, 100);
    EXPECT_TRUE(unmapped.isEmpty()) << unmapped.join("\n").toStdString();
}

TEST(DarkStylesheet, PaintedColoursFollowTheTheme) {
    theme::apply_application_theme("light");
    EXPECT_EQ(theme::painted_color("border", QColor("#b9c3d0")), QColor("#b9c3d0"));
    theme::apply_application_theme("dark");
    EXPECT_EQ(theme::painted_color("border", QColor("#b9c3d0")), QColor("#4b5563"));
    EXPECT_EQ(theme::painted_color("background", QColor("#ffffff")), QColor("#1b1f27"));
    EXPECT_EQ(theme::painted_color("color", QColor("#123456")), QColor("#123456"));
    theme::apply_application_theme("light");
}

TEST(DarkStylesheet, KeepsSizesAndAddsTheDialogRules) {
    EXPECT_EQ(theme::application_stylesheet("DARK"), theme::DARK_STYLESHEET);
    EXPECT_EQ(theme::application_stylesheet("blue"), theme::APP_STYLESHEET);
    EXPECT_TRUE(theme::APP_STYLESHEET.startsWith(theme::LIGHT_SCROLLBAR_STYLE));
    EXPECT_TRUE(
        theme::DARK_STYLESHEET.contains("QDialog, QMessageBox { background: #151920; color: #e8ecf2; }"));
    EXPECT_TRUE(theme::DARK_STYLESHEET.contains("QMainWindow { background: #101319; }"));
    EXPECT_FALSE(theme::DARK_STYLESHEET.contains("#f4f6f9"));
    EXPECT_EQ(theme::DARK_STYLESHEET.count("min-height: 36px"),
              theme::APP_STYLESHEET.count("min-height: 36px"));
}

// Puts the application back to the light theme after a test that switched it.
struct LightAfterwards {
    ~LightAfterwards() { theme::apply_application_theme("light"); }
};

// How far the pixel of `area` (in the image's own pixels) that differs most from `reference` lies from
// it, summed over red, green and blue: the contrast of what is drawn there.
int largest_distance(const QImage& image, const QRect& area, const QColor& reference) {
    int best = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            best =
                std::max(best, std::abs(c.red() - reference.red()) + std::abs(c.green() - reference.green()) +
                                   std::abs(c.blue() - reference.blue()));
        }
    }
    return best;
}

TEST(ThemeRuntime, RecoloursOwnSheetsOnShowAndOnlyOnce) {
    LightAfterwards restore;
    EXPECT_EQ(theme::apply_application_theme("Dark"), "dark");
    ASSERT_NE(theme::theme_runtime(), nullptr);

    QWidget window;
    auto* styled = new QLabel("x", &window);
    styled->setStyleSheet("QLabel{color:#344054;background:#ffffff;}");
    auto* plain = new QLabel("y", &window);
    window.show();
    EXPECT_EQ(styled->styleSheet(), "QLabel{color:#d3dae5;background:#1b1f27;}");
    EXPECT_EQ(styled->property(theme::SOURCE_STYLE_PROPERTY).toString(),
              "QLabel{color:#344054;background:#ffffff;}");
    EXPECT_TRUE(plain->styleSheet().isEmpty());

    // Applying again changes nothing: the dark sheet is never darkened a second time.
    theme::theme_runtime()->apply_tree(&window);
    EXPECT_EQ(styled->styleSheet(), "QLabel{color:#d3dae5;background:#1b1f27;}");

    // A sheet set while visible keeps its light colours until the widget is shown again.
    styled->setStyleSheet("QLabel{background:#f4f7fa;}");
    EXPECT_EQ(styled->styleSheet(), "QLabel{background:#f4f7fa;}");
    styled->hide();
    styled->show();
    EXPECT_EQ(styled->styleSheet(), "QLabel{background:#252b35;}");

    // Back to light: the stored source returns.
    theme::apply_application_theme("light");
    EXPECT_EQ(styled->styleSheet(), "QLabel{background:#f4f7fa;}");
    EXPECT_FALSE(styled->property(theme::SOURCE_STYLE_PROPERTY).isValid());
}

// A disabled menu entry is painted dimmer than an enabled one in both themes: an entry that looks
// clickable and does nothing reads as a click the program missed.
TEST(ThemeRuntime, DisabledMenuEntriesLookDisabled) {
    LightAfterwards restore;
    for (const char* name : {"light", "dark"}) {
        SCOPED_TRACE(name);
        theme::apply_application_theme(name);
        QMenu menu;
        menu.addAction(QStringLiteral("重新生成本单元分镜词"));
        menu.addAction(QStringLiteral("重新生成本单元分镜词"))->setEnabled(false);
        menu.popup(QPoint(0, 0));
        const QImage image = menu.grab().toImage();
        const QList<QAction*> actions = menu.actions();
        // The contrast of an entry's text against the menu's background.
        const QColor background = image.pixelColor(menu.actionGeometry(actions[0]).right() - 2,
                                                   menu.actionGeometry(actions[0]).center().y());
        auto ink = [&](QAction* action) {
            return largest_distance(image, menu.actionGeometry(action), background);
        };
        EXPECT_LT(ink(actions[1]) * 10, ink(actions[0]) * 7);
        menu.close();
    }
}

// A disabled primary or accent button shows its text dimmer against its fill than an enabled one does,
// in both themes (white on the darkened fill looked enabled).
// Runs `check` once in each theme for each filled role (false: primary, true: accent).
void in_each_theme_and_filled_role(const std::function<void(bool accent)>& check) {
    LightAfterwards restore;
    for (const char* name : {"light", "dark"}) {
        for (const bool accent : {false, true}) {
            SCOPED_TRACE(std::string(name) + (accent ? " accent" : " primary"));
            theme::apply_application_theme(name);
            check(accent);
        }
    }
}

TEST(ThemeRuntime, DisabledFilledButtonsLookDisabled) {
    in_each_theme_and_filled_role([](bool accent) {
        QWidget window;
        auto* enabled = new QPushButton(QStringLiteral("确认本集并进入下一集"), &window);
        auto* disabled = new QPushButton(QStringLiteral("确认本集并进入下一集"), &window);
        for (QPushButton* button : {enabled, disabled}) {
            if (accent) {
                button->setObjectName(QStringLiteral("accentButton"));
            } else {
                theme::style_primary_button(button);
            }
            button->resize(220, 40);
        }
        disabled->move(0, 50);
        disabled->setEnabled(false);
        window.resize(240, 100);
        window.show();
        auto ink = [](QPushButton* button) {
            const QImage image = button->grab().toImage();
            const QColor fill = image.pixelColor(6, image.height() / 2);
            return largest_distance(image, QRect(10, 0, image.width() - 20, image.height()), fill);
        };
        EXPECT_LT(ink(disabled) * 10, ink(enabled) * 7);
    });
}

// A filled button named afterwards (for its page or its tests) keeps its fill: the step-4 and step-7
// start buttons had lost theirs and looked like every other button.
TEST(ThemeRuntime, FilledButtonsKeepTheirLookWhenNamedAfterwards) {
    in_each_theme_and_filled_role([](bool accent) {
        QWidget window;
        auto* styled = new QPushButton(QStringLiteral("开始"), &window);
        auto* renamed = new QPushButton(QStringLiteral("开始"), &window);
        auto* plain = new QPushButton(QStringLiteral("开始"), &window);
        for (QPushButton* button : {styled, renamed}) {
            accent ? theme::style_accent_button(button) : theme::style_primary_button(button);
        }
        renamed->setObjectName(QStringLiteral("balanceButton"));
        int x = 0;
        for (QPushButton* button : {styled, renamed, plain}) {
            button->setGeometry(x, 0, 120, 40);
            x += 130;
        }
        window.resize(400, 50);
        window.show();
        const auto fill = [](QPushButton* button) {
            const QImage image = button->grab().toImage();
            return image.pixelColor(image.width() / 2, 4);
        };
        EXPECT_EQ(fill(renamed), fill(styled));
        EXPECT_NE(fill(renamed), fill(plain));
    });
}

// An unticked box of a table's check column stands out from its cell in both themes: on the dark base
// the style's own outline all but vanished, and the column read as having no boxes.
TEST(ThemeRuntime, UntickedBoxesOfCheckColumnsAreVisible) {
    LightAfterwards restore;
    for (const char* name : {"light", "dark"}) {
        SCOPED_TRACE(name);
        theme::apply_application_theme(name);
        QTableWidget table(1, 1);
        table.setItemDelegateForColumn(0, new CheckItemDelegate(&table));
        auto* item = new QTableWidgetItem(QStringLiteral("第2个10秒单元"));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        table.setItem(0, 0, item);
        table.resize(360, 120);
        table.setColumnWidth(0, 300);
        table.show();
        QStyleOptionViewItem option;
        option.initFrom(table.viewport());
        option.widget = &table;
        option.rect = table.visualRect(table.model()->index(0, 0));
        const QRect box = CheckItemDelegate::check_rect(option);
        const QImage image = table.viewport()->grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        auto pixels = [ratio](const QRect& r) {
            return QRect(QPoint(static_cast<int>(r.left() * ratio), static_cast<int>(r.top() * ratio)),
                         QPoint(static_cast<int>(r.right() * ratio), static_cast<int>(r.bottom() * ratio)));
        };
        const QPoint in_cell =
            pixels(QRect(option.rect.right() - 4, option.rect.center().y(), 1, 1)).topLeft();
        EXPECT_GE(largest_distance(image, pixels(box), image.pixelColor(in_cell)), 150);
    }
}

TEST(ThemeRuntime, EnsureDoesNothingOnceAThemeWasApplied) {
    theme::apply_application_theme("light");
    EXPECT_EQ(theme::ensure_application_theme("dark"), "dark");
    EXPECT_EQ(theme::theme_runtime()->theme(), "light");
    EXPECT_EQ(qApp->styleSheet(), theme::APP_STYLESHEET);
}

TEST(Stylers, SetRolesAndSizes) {
    QPushButton named;
    named.setObjectName("cancelButton");
    theme::style_secondary_button(&named);
    EXPECT_EQ(named.objectName(), "cancelButton");
    QPushButton unnamed;
    theme::style_secondary_button(&unnamed);
    EXPECT_EQ(unnamed.objectName(), "secondaryButton");
    QPushButton primary;
    EXPECT_EQ(theme::style_primary_button(&primary), &primary);
    EXPECT_EQ(primary.objectName(), "primaryButton");
    EXPECT_EQ(primary.minimumHeight(), 36);
    EXPECT_EQ(primary.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    QComboBox combo;
    theme::style_combo(&combo);
    EXPECT_EQ(combo.minimumWidth(), 160);
    EXPECT_EQ(combo.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    theme::style_combo(&combo, 220);
    EXPECT_EQ(combo.minimumWidth(), 220);
}

TEST(Stylers, InstallLightScrollbarsSizesTheControlsAndLeavesTheStyleToTheApplication) {
    QWidget root;
    auto* bar = new QScrollBar(&root);
    auto* compact = new QSpinBox(&root);
    compact->setObjectName("compactSpinBox");
    auto* normal = new QSpinBox(&root);
    theme::install_light_scrollbars(&root);
    // No style or sheet of its own: the application's sheet and style draw it.
    EXPECT_TRUE(bar->styleSheet().isEmpty());
    EXPECT_EQ(bar->style(), normal->style());
    EXPECT_EQ(compact->buttonSymbols(), QAbstractSpinBox::NoButtons);
    EXPECT_EQ(compact->height(), 30);
    EXPECT_EQ(compact->maximumHeight(), 30);
    EXPECT_EQ(normal->minimumHeight(), 36);
    EXPECT_NE(normal->buttonSymbols(), QAbstractSpinBox::NoButtons);
}

// Where the platform's style is another one, the application's one style hands scroll bars, combo boxes,
// spin boxes and progress bars to Fusion and everything else to the platform's style.
TEST(Stylers, TheLightControlsStyleDrawsTheControlsInFusionAndTheRestInThePlatformsStyle) {
    std::unique_ptr<QStyle> style(theme::light_controls_style(QStyleFactory::create("Windows")));
    ASSERT_NE(style, nullptr);
    std::unique_ptr<QStyle> windows(QStyleFactory::create("Windows"));
    QStyle* fusion = theme::fusion_style();
    QScrollBar bar;
    QSpinBox spin;
    QPushButton button;
    QCheckBox check;
    for (const QStyle::PixelMetric metric : {QStyle::PM_ScrollBarExtent, QStyle::PM_ScrollBarSliderMin}) {
        EXPECT_EQ(style->pixelMetric(metric, nullptr, &bar), fusion->pixelMetric(metric, nullptr, &bar));
    }
    EXPECT_EQ(style->pixelMetric(QStyle::PM_SpinBoxFrameWidth, nullptr, &spin),
              fusion->pixelMetric(QStyle::PM_SpinBoxFrameWidth, nullptr, &spin));
    ASSERT_NE(windows->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &check),
              fusion->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &check));
    EXPECT_EQ(style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &check),
              windows->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &check));
    EXPECT_EQ(style->styleHint(QStyle::SH_ScrollBar_MiddleClickAbsolutePosition, nullptr, &bar),
              fusion->styleHint(QStyle::SH_ScrollBar_MiddleClickAbsolutePosition, nullptr, &bar));
    EXPECT_EQ(style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &button),
              windows->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &button));
}

} // namespace
