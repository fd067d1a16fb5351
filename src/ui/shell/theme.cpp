/*
 * Turns light style sheets into dark ones by swapping colours through look-up tables, and switches
 * the running application between the two looks. apply_application_theme stores the theme in the
 * ThemeRuntime, installs the control style, sheet and palette, then converts the windows that
 * exist; widgets shown later are converted by the runtime's event filter. A converted widget
 * carries its light sheet in a property, from which the way back to light is made. A proxy style
 * draws some kinds of control with Fusion, and small helpers set names and sizes on controls.
 */
#include "ui/shell/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QHash>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace zorvan::theme {

// The line and arrow parts get zero size, which removes the step buttons and leaves a bare handle.
// The text is darkened as part of APP_STYLESHEET, so the three handle greys need their entries in
// background_map.
const QString LIGHT_SCROLLBAR_STYLE = QStringLiteral(
    "QScrollBar:vertical { background: transparent; width: 14px; margin: 4px 2px 4px 2px; border: none; }"
    "QScrollBar::handle:vertical { background: #c5cdd6; min-height: 36px; border-radius: 4px; margin: 0px "
    "3px; }"
    "QScrollBar::handle:vertical:hover { background: #98a2b3; }"
    "QScrollBar::handle:vertical:pressed { background: #7d8796; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
    " { width: 0px; height: 0px; background: none; border: none; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"
    "QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical { width: 0px; height: 0px; background: "
    "none; }"
    "QScrollBar:horizontal { background: transparent; height: 14px; margin: 2px 4px 2px 4px; border: none; }"
    "QScrollBar::handle:horizontal { background: #c5cdd6; min-width: 36px; border-radius: 4px; margin: 3px "
    "0px; }"
    "QScrollBar::handle:horizontal:hover { background: #98a2b3; }"
    "QScrollBar::handle:horizontal:pressed { background: #7d8796; }"
    "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal"
    " { width: 0px; height: 0px; background: none; border: none; }"
    "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }"
    "QScrollBar::left-arrow:horizontal, QScrollBar::right-arrow:horizontal"
    " { width: 0px; height: 0px; background: none; }");

// Write colours here as six hex digits, or as the word white for fills and text. The patterns that
// darken the sheet do not match a short form such as #fff or an rgb() value, so these would stay
// light in the dark theme.
const QString CONTROL_STYLE = QStringLiteral(
    "QMainWindow { background: #f4f6f9; }"
    "QWidget#appSurface, QWidget#adaptivePageShell { background: transparent; color: #182230; }"
    "QWidget#adaptivePageBody { background: #ffffff; color: #182230; border: 1px solid #cbd3de;"
    " border-radius: 12px; }"
    "QLabel { color: #182230; }"
    "QPushButton { min-height: 36px; padding: 0px 16px; border-radius: 8px; background: #ffffff; color: "
    "#263244;"
    " border: 1px solid #c3cbd6; font-size: 13px; }"
    "QPushButton:hover { background: #f7f9fc; border: 1px solid #8793a3; }"
    "QPushButton:pressed { background: #edf1f6; }"
    "QPushButton:disabled { color: #98a2b3; background: #f3f5f8; border: 1px solid #d8dee7; }"
    "QPushButton#primaryButton, QPushButton[buttonRole=\"primary\"] { background: #255dcc; color: #ffffff; "
    "border: 1px solid #255dcc;"
    " font-weight: 700; }"
    "QPushButton#primaryButton:hover, QPushButton[buttonRole=\"primary\"]:hover { background: #1f4fb3; "
    "border: 1px solid #1f4fb3; }"
    "QPushButton#primaryButton:pressed, QPushButton[buttonRole=\"primary\"]:pressed { background: #183f91; "
    "border: 1px solid #183f91; }"
    "QPushButton#primaryButton:disabled, QPushButton[buttonRole=\"primary\"]:disabled { background: #b6c9f0; "
    "color: #ffffff; border: 1px solid #b6c9f0; }"
    "QPushButton#accentButton, QPushButton[buttonRole=\"accent\"] { background: #99610a; color: #ffffff; "
    "border: 1px solid #99610a;"
    " font-weight: 700; }"
    "QPushButton#accentButton:hover, QPushButton[buttonRole=\"accent\"]:hover { background: #805108; border: "
    "1px solid #805108; }"
    "QPushButton#accentButton:pressed, QPushButton[buttonRole=\"accent\"]:pressed { background: #6f4607; "
    "border: 1px solid #6f4607; }"
    "QPushButton#accentButton:disabled, QPushButton[buttonRole=\"accent\"]:disabled { background: #e4c48a; "
    "color: #ffffff; border: 1px solid #e4c48a; }"
    "QPushButton#headerIconButton { min-width: 30px; max-width: 30px; min-height: 30px; max-height: 30px;"
    " padding: 0px; }"
    "QComboBox { min-height: 36px; min-width: 140px; padding: 0px 10px; border-radius: 8px; background: "
    "#ffffff;"
    " color: #263244; border: 1px solid #c3cbd6; }"
    "QComboBox:hover { border: 1px solid #8793a3; }"
    "QComboBox:focus { border: 1px solid #2f6fed; }"
    "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 28px;"
    " border: none; }"
    "QComboBox QAbstractItemView { background: #ffffff; color: #263244; border: 1px solid #b9c3d0;"
    " border-radius: 8px; selection-background-color: #e8f0fe; selection-color: #174ea6; padding: 4px;"
    " outline: none; }"
    "QSpinBox, QDoubleSpinBox { min-height: 36px; min-width: 72px; padding: 0px 8px; border-radius: 8px;"
    " background: #ffffff; color: #263244; border: 1px solid #c3cbd6; }"
    "QSpinBox:hover, QDoubleSpinBox:hover { border: 1px solid #8793a3; }"
    "QSpinBox:focus, QDoubleSpinBox:focus { border: 1px solid #2f6fed; }"
    "QSpinBox#compactSpinBox { min-height: 30px; max-height: 30px; padding: 0px 18px 0px 6px; }"
    "QProgressBar { min-height: 18px; max-height: 18px; border: 1px solid #cbd3de; border-radius: 9px;"
    " background: #f2f4f7; text-align: center; color: #344054; }"
    "QProgressBar::chunk { border-radius: 8px; background: #2f9e44; }"
    "QLineEdit, QTextEdit, QPlainTextEdit { color: #182230; background: #ffffff; border: 1px solid #c3cbd6;"
    " border-radius: 8px; padding: 7px 10px; selection-background-color: #dce9ff; selection-color: #173b74; }"
    "QLineEdit:hover, QTextEdit:hover, QPlainTextEdit:hover { border: 1px solid #8793a3; }"
    "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 1px solid #2f6fed; }"
    "QGroupBox { color: #263244; background: #ffffff; border: 1px solid #cbd3de; border-radius: 10px;"
    " margin-top: 12px; padding: 14px 12px 12px 12px; font-weight: 600; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 12px; padding: 0px "
    "6px;"
    " color: #344054; background: #ffffff; }"
    "QScrollArea { background: transparent; border: none; }"
    "QTabWidget::pane { background: #ffffff; border: 1px solid #cbd3de; border-radius: 10px; top: -1px; }"
    "QTabBar::tab { min-height: 34px; padding: 0px 16px; margin-right: 4px; color: #5d6b7c; background: "
    "#edf1f6;"
    " border: 1px solid #cbd3de; border-bottom: none; border-top-left-radius: 8px;"
    " border-top-right-radius: 8px; }"
    "QTabBar::tab:selected { color: #2459a9; background: #ffffff; font-weight: 700; }"
    "QTableView, QTreeView, QListView { color: #182230; background: #ffffff; alternate-background-color: "
    "#f8fafc;"
    " border: 1px solid #cbd3de; border-radius: 8px; gridline-color: #e5eaf0; outline: none;"
    " selection-background-color: #e8f0fe; selection-color: #174ea6; }"
    "QTableView::item, QTreeView::item, QListView::item { padding: 5px 8px; }"
    "QHeaderView::section { min-height: 34px; padding: 0px 10px; color: #344054; background: #f4f7fa;"
    " border: none; border-right: 1px solid #e3e8ef; border-bottom: 1px solid #d9e0e8; font-weight: 600; }"
    "QCheckBox { color: #344054; spacing: 8px; }"
    "QCheckBox::indicator { width: 16px; height: 16px; }"
    "QSplitter::handle { background: #e1e6ed; }"
    "QSplitter::handle:horizontal { width: 5px; margin: 4px 1px; }"
    "QSplitter::handle:vertical { height: 5px; margin: 1px 4px; }"
    "QSplitter::handle:hover { background: #aeb9c7; }"
    "QToolTip { color: #ffffff; background: #263244; border: 1px solid #263244; padding: 5px 7px; }"
    "QMenu { color: #263244; background: #ffffff; border: 1px solid #b9c3d0; border-radius: 8px; padding: "
    "5px; }"
    "QMenu::item { min-height: 28px; padding: 2px 18px 2px 10px; border-radius: 5px; }"
    "QMenu::item:selected { color: #174ea6; background: #e8f0fe; }"
    // The menu's own colour would otherwise paint a disabled entry like an enabled one.
    "QMenu::item:disabled { color: #98a2b3; }");

// Objects at namespace scope in one source file are initialised in the order written, so this must
// stand below its two parts and above DARK_STYLESHEET, which is computed from it.
const QString APP_STYLESHEET = LIGHT_SCROLLBAR_STYLE + CONTROL_STYLE;

namespace {

using ColorMap = QHash<QString, QString>;

// Entries are keyed by the light colour, in lower case because the look-ups lower a colour before
// searching. A key inserted again replaces the earlier value, so the later group wins.
void add_group(ColorMap& map, const char* dark, std::initializer_list<const char*> lights) {
    for (const char* light : lights) {
        map.insert(QString::fromLatin1(light), QString::fromLatin1(dark));
    }
}

// Every colour the light sheets use has a decision here: a dark replacement in one of the three tables,
// or a place in the kept list below (colours that already read well on the dark surfaces). A test walks
// the sheets of the program and fails on any colour without a decision.
const ColorMap& background_map() {
    // Filled on the first call. DARK_STYLESHEET needs the table while static objects are still
    // being initialised, and a local static is ready whenever it is first asked for, wherever it
    // stands in the file.
    static const ColorMap map = [] {
        ColorMap m;
        add_group(m, "#1b1f27", {"white", "#ffffff", "#fbfcfe"});
        add_group(m, "#20242d", {"#f9fafb", "#f8fafc", "#f7f9fc", "#f5f7fb"});
        add_group(m, "#242933", {"#f6f7f9", "#f5f6f8", "#f3f5f8"});
        add_group(m, "#252b35", {"#f4f7fa", "#f2f4f7", "#f0f2f5"});
        add_group(m, "#101319", {"#f4f6f9"});
        add_group(m, "#1b2633", {"#f4f8fd"});
        // The image window's reference box.
        add_group(m, "#182a2e", {"#f4fbfc"});
        add_group(m, "#1a2940", {"#f3f7ff", "#f5f8ff"});
        add_group(m, "#2a303b", {"#edf1f6", "#eef3f8"});
        // #eaf2ff is the current step of the workflow header: left light, it sat under pale-blue text.
        add_group(m, "#263a5c",
                  {"#e8f0fe", "#dfeaff", "#eef4ff", "#cfe2ff", "#eaf2ff", "#dce9ff", "#dceaff"});
        add_group(m, "#39424e", {"#e1e6ed", "#e3e8ef", "#e4e7ec"});
        add_group(m, "#343c47", {"#e5eaf0", "#eef0f4"});
        add_group(m, "#173326", {"#edf8f1", "#eef8f2", "#f0f7f2", "#e9f7ed", "#ecfdf3", "#e9f8ef"});
        // The step-5 page's soft green button: hover and pressed fills.
        add_group(m, "#1d3d2d", {"#dff2e5"});
        add_group(m, "#234a36", {"#d2ebda"});
        // #eef6ff is the step-1 help box.
        add_group(m, "#172a43", {"#f0f7ff", "#eef6ff", "#eff8ff", "#eef5ff"});
        add_group(m, "#392b14", {"#fff8e8", "#fffaf0"});
        add_group(m, "#2b261d", {"#fffdf7"});
        add_group(m, "#402b12", {"#fff4df"});
        add_group(m, "#3b2020", {"#fff1f0", "#fef3f2", "#fef2f2"});
        add_group(m, "#3a2416", {"#fff7ed"});
        // Scroll-bar handles, splitter hover and disabled fills: light greys that glared on the dark panels.
        add_group(m, "#4b5563", {"#c5cdd6"});
        add_group(m, "#556072", {"#aeb9c7"});
        add_group(m, "#5b6574", {"#98a2b3"});
        add_group(m, "#6b7585", {"#7d8796"});
        add_group(m, "#46515f", {"#d0d5dd"});
        add_group(m, "#2c3d5c", {"#b6c9f0", "#98c8f5"});
        add_group(m, "#5a4520", {"#e4c48a"});
        return m;
    }();
    return map;
}

// Kept apart from the fills because one light value can need opposite answers in the two roles. As
// text, #263244 becomes the pale #e2e7ee; as the tooltip's background it is in kept_backgrounds
// and stays dark.
const ColorMap& foreground_map() {
    static const ColorMap map = [] {
        ColorMap m;
        add_group(m, "#e8ecf2", {"#182230", "#1f2937", "#1d2939"});
        add_group(m, "#f0f3f7", {"#172033", "#161b26"});
        add_group(m, "#e2e7ee", {"#263244"});
        add_group(m, "#d3dae5", {"#344054", "#374151"});
        add_group(m, "#bac3cf", {"#475467"});
        add_group(m, "#aeb8c5", {"#5d6b7c", "#687386", "#7b8494", "#55717b", "#7a8493"});
        add_group(m, "#9faaba", {"#667085", "#6b7280", "#8a94a5"});
        add_group(m, "#8bb7ff", {"#174ea6", "#2459a9", "#2f6fed", "#2459b8", "#175cd3", "#1769e0"});
        add_group(m, "#9bc3ff", {"#234f87"});
        add_group(m, "#cfe0ff", {"#173b74"});
        add_group(m, "#72d69a",
                  {"#137333", "#125c33", "#176b32", "#16743b", "#167d32", "#176b3a", "#087443"});
        add_group(m, "#6f9a80", {"#7f9d89"});
        add_group(m, "#8bc9a3", {"#39704f"});
        add_group(m, "#f1c36d", {"#8a5700", "#9a6700"});
        add_group(m, "#f1b96a", {"#8a4b08", "#7a4a0b", "#b45309", "#b36b00"});
        add_group(m, "#ffa37a", {"#c2410c"});
        add_group(m, "#ff9b94", {"#b42318", "#c62828"});
        add_group(m, "#f6ad7b", {"#9a3412"});
        return m;
    }();
    return map;
}

const ColorMap& border_map() {
    static const ColorMap map = [] {
        // Starts from a copy of the fills, so an outline in the shade of a panel darkens along
        // with it: #e3e8ef becomes #39424e in both roles. The changes below touch only the copy.
        ColorMap m = background_map();
        // As borders these four get no entry: border_pass leaves them as written, and dark_color
        // gives no value for them instead of taking over the fill's shade.
        for (const char* skip : {"white", "#dfeaff", "#eef4ff", "#cfe2ff"}) {
            m.remove(QString::fromLatin1(skip));
        }
        add_group(m, "#4b5563", {"#c3cbd6", "#b9c3d0", "#b8c0cc", "#b8c2cf"});
        add_group(m, "#46515f",
                  {"#c8d1dc", "#cbd3de", "#d0d5dd", "#d5dde7", "#d7dee8", "#dce3ee", "#d9e0e8"});
        add_group(m, "#424b58", {"#d8dee7", "#dfe5ee", "#d8dde6"});
        add_group(m, "#2f6b47", {"#add9bd", "#a9d8b5", "#abefc6", "#b8ddc5", "#b9ddc5", "#8bd5a8"});
        add_group(m, "#3f8a5c", {"#78bd8b"});
        add_group(m, "#2a4536", {"#d2e5d7"});
        add_group(m, "#7a5a26", {"#f5b95b", "#f2c66d"});
        add_group(m, "#2a4a75", {"#cfe1f5", "#cfe1fa", "#b2ddff", "#bfd4f3"});
        add_group(m, "#6e3030", {"#fecdca", "#f3a6a0"});
        add_group(m, "#7a4a1f", {"#fdba74"});
        add_group(m, "#5a4520", {"#ecd8a4", "#e6c77d"});
        add_group(m, "#5b6574", {"#9eabb9"});
        return m;
    }();
    return map;
}

// Colours the dark theme keeps as written, per pass: brand and state colours of filled buttons, the
// tooltip, the progress chunk, focus and hover accents, white text on coloured fills, and the panels
// that are dark in both themes (the home page's banner, the update dialog, the dark sheet's own rules).
const QSet<QString>& kept_backgrounds() {
    // Only dark_color reads this list. substitute_colors leaves a colour without a table entry as
    // written anyway, so adding one here records the decision and does not change a sheet.
    static const QSet<QString> set = {"#151920", "#171d2d", "#172033", "#183f91", "#19459f", "#1f1f1f",
                                      "#1f4fb3", "#253149", "#255dcc", "#263244", "#27334d", "#2b2b2b",
                                      "#198754", "#2f9e44", "#303e59", "#315b92", "#353535", "#6f4607",
                                      "#805108", "#99610a", "#c4a36a", "#d4b57c", "#1769e0"};
    return set;
}

const QSet<QString>& kept_foregrounds() {
    static const QSet<QString> set = {"#ffffff", "white",   "#e8ecf2", "#687384", "#8390a7", "#98a2b3",
                                      "#aeb9cc", "#dce4f3", "#2a2418", "#b0b0b0", "#c9c9c9", "#f3f3f3"};
    return set;
}

const QSet<QString>& kept_borders() {
    static const QSet<QString> set = {"#171d2d", "#183f91", "#1f4fb3", "#255dcc", "#263244",
                                      "#2f6fed", "#2f80ed", "#3a4964", "#3d3d3d", "#6a6a6a",
                                      "#6f4607", "#7098d7", "#805108", "#8793a3", "#99610a",
                                      "#c4a36a", "#6f9ee8", "#c58a1c", "#6b9bd2", "#36b8c8"};
    return set;
}

// Replaces captured group 2 (a colour) of every match through the table; unknown colours stay as written.
QString substitute_colors(const QString& text, const QRegularExpression& pattern, const ColorMap& map) {
    // Copies the text in pieces: the stretch since the last replacement, then the new colour. In
    // "color: #182230;" the colour spans 7 to 14, so "color: " and #e8ecf2 are written, last
    // becomes 14 and the final append adds the semicolon. A skipped colour leaves last alone and
    // is copied with the next piece.
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const auto found = map.constFind(match.captured(2).toLower());
        if (found == map.constEnd()) {
            continue;
        }
        out += QStringView(text).mid(last, match.capturedStart(2) - last);
        out += *found;
        last = match.capturedEnd(2);
    }
    out += QStringView(text).mid(last);
    return out;
}

const QRegularExpression& background_pattern() {
    // A match needs the colour straight after the colon, so background: none and gradients pass
    // by. The look-ahead after white keeps a longer word such as whitesmoke from being half
    // replaced.
    static const QRegularExpression re(
        QStringLiteral("(selection-background-color|alternate-background-color|background-color|background)"
                       "\\s*:\\s*(#[0-9a-fA-F]{6}|white(?![\\w-]))"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& foreground_pattern() {
    // The look-behind keeps a bare color from matching the end of background-color or
    // border-color, which belong to the other passes. Without it a kept fill such as
    // background-color: #263244 would be turned into the pale text colour #e2e7ee.
    static const QRegularExpression re(
        QStringLiteral("(selection-color|(?<!-)color)\\s*:\\s*(#[0-9a-fA-F]{6}|white(?![\\w-]))"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Borders and table grid lines: the first colour of the declaration.
const QRegularExpression& border_declaration_pattern() {
    // The value is taken whole because width and style usually stand before the colour.
    // border-radius and border: none match as well; border_pass drops them when it finds no hex
    // colour in the value.
    static const QRegularExpression re(
        QStringLiteral("(border(?:-[a-zA-Z-]+)?|gridline-color)\\s*:([^;{}]*)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Searches twice where substitute_colors searches once: for the declaration, then for a hex colour
// within its value. A named colour such as white is not found and stays as written.
QString border_pass(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("#[0-9a-fA-F]{6}"));
    const ColorMap& map = border_map();
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    auto it = border_declaration_pattern().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const QString value = match.captured(2);
        const auto colour = hex.match(value);
        if (!colour.hasMatch()) {
            continue;
        }
        const auto found = map.constFind(colour.captured(0).toLower());
        if (found == map.constEnd()) {
            continue;
        }
        // The colour's position counts from the start of the value, so both offsets are added. In
        // "border: 1px solid #cbd3de" the value starts at 7 and the colour at 11 within it, which
        // gives 18 in the whole text.
        const qsizetype start = match.capturedStart(2) + colour.capturedStart(0);
        out += QStringView(text).mid(last, start - last);
        out += *found;
        last = start + colour.capturedLength(0);
    }
    out += QStringView(text).mid(last);
    return out;
}

// Serves what is drawn from the palette and not from a sheet rule, in shades the dark sheet also
// uses: Base is the #1b1f27 that white fills turn into, Highlight the #315b92 of the selection
// rule in DARK_STYLESHEET. Change such a pair together.
QPalette dark_palette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x15, 0x19, 0x20));
    palette.setColor(QPalette::WindowText, QColor(0xe8, 0xec, 0xf2));
    palette.setColor(QPalette::Base, QColor(0x1b, 0x1f, 0x27));
    palette.setColor(QPalette::AlternateBase, QColor(0x20, 0x24, 0x2d));
    palette.setColor(QPalette::Text, QColor(0xe8, 0xec, 0xf2));
    palette.setColor(QPalette::Button, QColor(0x20, 0x24, 0x2d));
    palette.setColor(QPalette::ButtonText, QColor(0xe2, 0xe7, 0xee));
    palette.setColor(QPalette::Highlight, QColor(0x31, 0x5b, 0x92));
    palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    return palette;
}

void style_role_button(QPushButton* button) {
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    button->setMinimumHeight(36);
}

} // namespace

// The extra rules are joined on after darkening because they are already written in dark colours.
// They must come last: between equally specific selectors the later rule wins, which is how a
// disabled menu entry gets #687384 instead of the #98a2b3 carried over from the light sheet.
const QString DARK_STYLESHEET =
    darken_stylesheet(APP_STYLESHEET) +
    QStringLiteral(
        "QDialog, QMessageBox { background: #151920; color: #e8ecf2; }"
        "* { selection-background-color: #315b92; selection-color: #ffffff; }"
        "QMenu::item:disabled { color: #687384; }"
        // White text on the darkened fill read as an enabled button.
        "QPushButton#primaryButton:disabled, QPushButton#accentButton:disabled,"
        " QPushButton[buttonRole=\"primary\"]:disabled, QPushButton[buttonRole=\"accent\"]:disabled"
        " { color: #98a2b3; }");

// " Dark " gives dark; an empty string, a misspelling or any other word gives light, so the result
// is one of two names and needs no further check.
QString normalize_theme(const QString& name) {
    return name.trimmed().toLower() == QLatin1String("dark") ? QStringLiteral("dark")
                                                             : QStringLiteral("light");
}

// Works on the text of the sheet without parsing it. The three passes look at separate sets of
// properties, so a colour written by one pass is not picked up and changed again by the next.
QString darken_stylesheet(const QString& sheet) {
    if (sheet.isEmpty()) {
        return QString();
    }
    QString text = substitute_colors(sheet, background_pattern(), background_map());
    text = substitute_colors(text, foreground_pattern(), foreground_map());
    return border_pass(text);
}

// Answers for one colour in one role, from the same tables as the sheets. For color and #263244
// the result is #e2e7ee; for background and #263244 it is the colour itself, as a kept one. No
// value means that the property has no table or the colour has no decision in that role.
std::optional<QString> dark_color(const QString& property, const QString& light) {
    const QString prop = property.trimmed().toLower();
    const QString colour = light.trimmed().toLower();
    const ColorMap* map = nullptr;
    const QSet<QString>* kept = nullptr;
    if (prop == QLatin1String("background") || prop == QLatin1String("background-color") ||
        prop == QLatin1String("selection-background-color") ||
        prop == QLatin1String("alternate-background-color")) {
        map = &background_map();
        kept = &kept_backgrounds();
    } else if (prop == QLatin1String("color") || prop == QLatin1String("selection-color")) {
        map = &foreground_map();
        kept = &kept_foregrounds();
    } else if (prop.startsWith(QLatin1String("border")) || prop == QLatin1String("gridline-color")) {
        map = &border_map();
        kept = &kept_borders();
    } else {
        return std::nullopt;
    }
    if (const auto found = map->constFind(colour); found != map->constEnd()) {
        return *found;
    }
    if (kept->contains(colour)) {
        return colour;
    }
    return std::nullopt;
}

// For colours that code paints with itself, which no style sheet reaches. The theme is read at
// each call, so fetch the colour when painting; one stored earlier would not follow a change of
// theme.
QColor painted_color(const char* property, const QColor& light) {
    const ThemeRuntime* runtime = theme_runtime();
    if (runtime == nullptr || runtime->theme() != QLatin1String("dark")) {
        return light;
    }
    const auto dark = dark_color(QString::fromLatin1(property), light.name());
    return dark ? QColor(*dark) : light;
}

QString application_stylesheet(const QString& theme_name) {
    return theme_name.toLower() == QLatin1String("dark") ? DARK_STYLESHEET : APP_STYLESHEET;
}

ThemeRuntime::ThemeRuntime(QObject* parent) : QObject(parent) {
    // theme_runtime finds the object by this name among the application's direct children, so the
    // name must match there and the parent must be the application.
    setObjectName(QStringLiteral("themeRuntime"));
}

// Brings one widget's own sheet in line with theme_. Two dynamic properties hold the state: the
// light sheet as it was found, and the dark text put in its place. Comparing the dark text with
// the current sheet tells a finished widget from one that has been given a new sheet since.
void ThemeRuntime::apply_widget(QWidget* widget) const {
    if (widget == nullptr) {
        return;
    }
    const QString current = widget->styleSheet();
    if (theme_ == QLatin1String("dark")) {
        if (current.isEmpty()) {
            return;
        }
        const QVariant applied = widget->property(APPLIED_STYLE_PROPERTY);
        // Without this test a second run would record the dark sheet as the source, and the switch
        // back to light would restore dark colours.
        if (applied.isValid() && applied.toString() == current) {
            return;
        }
        const QString dark = darken_stylesheet(current);
        widget->setProperty(SOURCE_STYLE_PROPERTY, current);
        widget->setProperty(APPLIED_STYLE_PROPERTY, dark);
        // A sheet that darkening did not change is not set again, which spares a restyling. The
        // properties are recorded all the same, so the next run ends at the test above.
        if (dark != current) {
            widget->setStyleSheet(dark);
        }
        return;
    }
    const QVariant source = widget->property(SOURCE_STYLE_PROPERTY);
    if (!source.isValid()) {
        return;
    }
    // Setting an invalid QVariant removes a dynamic property. The next change to dark then starts
    // afresh and records the sheet found at that time.
    widget->setProperty(SOURCE_STYLE_PROPERTY, QVariant());
    widget->setProperty(APPLIED_STYLE_PROPERTY, QVariant());
    if (source.toString() != current) {
        widget->setStyleSheet(source.toString());
    }
}

// Gives the recorded light sheet of a converted widget and the plain sheet of any other. On a
// converted widget styleSheet() would return the dark text.
QString source_sheet(const QWidget* widget) {
    const QVariant source = widget->property(SOURCE_STYLE_PROPERTY);
    return source.isValid() ? source.toString() : widget->styleSheet();
}

void ThemeRuntime::apply_tree(QWidget* widget) const {
    if (widget == nullptr) {
        return;
    }
    // findChildren returns descendants at every depth, hidden ones included, but not the widget
    // itself, hence the separate call.
    apply_widget(widget);
    const auto children = widget->findChildren<QWidget*>();
    for (QWidget* child : children) {
        apply_widget(child);
    }
}

bool ThemeRuntime::eventFilter(QObject* watched, QEvent* event) {
    // Catches widgets built after the last change of theme, which apply_tree never saw. The filter
    // sits on the application and gets events of other objects as well, so isWidgetType must hold
    // before the cast. The event is only observed; returning true would stop its delivery.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        apply_widget(static_cast<QWidget*>(watched));
    }
    return false;
}

ThemeRuntime* theme_runtime() {
    if (qApp == nullptr) {
        return nullptr;
    }
    return qApp->findChild<ThemeRuntime*>(QStringLiteral("themeRuntime"), Qt::FindDirectChildrenOnly);
}

// The order matters here. The runtime gets the theme first because apply_widget and painted_color
// read it, and the control style goes in before the palette, since the light palette is asked from
// the style then in use. Without a widget application only the normalised name is returned.
QString apply_application_theme(const QString& theme_name) {
    const QString theme = normalize_theme(theme_name);
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        return theme;
    }
    ThemeRuntime* runtime = theme_runtime();
    if (runtime == nullptr) {
        runtime = new ThemeRuntime(app);
        app->installEventFilter(runtime);
    }
    runtime->set_theme(theme);
    install_light_controls_style();
    app->setStyleSheet(application_stylesheet(theme));
    QApplication::setPalette(theme == QLatin1String("dark") ? dark_palette()
                                                            : app->style()->standardPalette());
    // Widgets already on screen get no new show event, so they are converted here. update() asks
    // for a repaint, which lets a window that draws with painted_color pick up the new colours.
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        runtime->apply_tree(window);
        window->update();
    }
    return theme;
}

// Applies a theme only if none has been applied so far. The return value is the request, not the
// theme in force: with dark running, asking for light returns light and changes nothing.
QString ensure_application_theme(const QString& theme_name) {
    const QString theme = normalize_theme(theme_name);
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr && theme_runtime() == nullptr) {
        return apply_application_theme(theme);
    }
    return theme;
}

QStyle* fusion_style() {
    // One Fusion style is shared, with the application as its parent. When the application deletes
    // it the QPointer turns null, so a later call creates another instead of using a dangling
    // pointer. The result is null if the factory cannot supply Fusion.
    static QPointer<QStyle> style;
    if (style.isNull()) {
        style = QStyleFactory::create(QStringLiteral("Fusion"));
        if (style != nullptr && qApp != nullptr) {
            style->setParent(qApp);
        }
    }
    return style.data();
}

// Call this before the button is first shown: Qt does not restyle a widget by itself when a
// property used in a selector changes later. The object name is overwritten, so a name of one's
// own has to be set afterwards.
QPushButton* style_primary_button(QPushButton* button) {
    button->setObjectName(QStringLiteral("primaryButton"));
    // The look follows the role, so a button named afterwards for the tests keeps it.
    button->setProperty("buttonRole", QStringLiteral("primary"));
    style_role_button(button);
    return button;
}

QPushButton* style_secondary_button(QPushButton* button) {
    // A name given earlier is kept. CONTROL_STYLE has no rule for secondaryButton, so the look is
    // that of a plain QPushButton with or without this name.
    if (button->objectName().isEmpty()) {
        button->setObjectName(QStringLiteral("secondaryButton"));
    }
    style_role_button(button);
    return button;
}

QPushButton* style_accent_button(QPushButton* button) {
    button->setObjectName(QStringLiteral("accentButton"));
    button->setProperty("buttonRole", QStringLiteral("accent"));
    style_role_button(button);
    return button;
}

QComboBox* style_combo(QComboBox* combo, int min_width) {
    combo->setMinimumWidth(min_width);
    combo->setMaximumWidth(QWIDGETSIZE_MAX);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo->setMinimumHeight(36);
    return combo;
}

QProgressBar* style_progress_bar(QProgressBar* bar) {
    // Drawn by Fusion through the application's style (install_light_controls_style).
    bar->setTextVisible(true);
    bar->setMinimumHeight(18);
    return bar;
}

namespace {

// The controls drawn in the Fusion look whatever the platform's style is.
bool fusion_control(const QWidget* widget) {
    return widget != nullptr && (qobject_cast<const QScrollBar*>(widget) != nullptr ||
                                 qobject_cast<const QComboBox*>(widget) != nullptr ||
                                 qobject_cast<const QSpinBox*>(widget) != nullptr ||
                                 qobject_cast<const QProgressBar*>(widget) != nullptr);
}

// The application's one style where the platform's is not Fusion: scroll bars, combo boxes, spin boxes
// and progress bars are drawn by Fusion, everything else by the platform's style. One style for the whole
// application spares every page a style of its own for each of those controls.
class LightControlsStyle : public QProxyStyle {
public:
    // The proxy takes ownership of base, as QProxyStyle does. fusion is only borrowed:
    // fusion_style gives it to the application, so it is not deleted here.
    LightControlsStyle(QStyle* base, QStyle* fusion) : QProxyStyle(base), fusion_(fusion) {}

    // Drawing, sizes, part rectangles and mouse hits must come from one style for a given control,
    // so the overrides share the same test. Mixed, an arrow could be painted in one place and
    // react in another.
    void drawPrimitive(PrimitiveElement e, const QStyleOption* o, QPainter* p,
                       const QWidget* w) const override {
        fusion_control(w) ? fusion_->drawPrimitive(e, o, p, w) : QProxyStyle::drawPrimitive(e, o, p, w);
    }
    void drawControl(ControlElement e, const QStyleOption* o, QPainter* p, const QWidget* w) const override {
        fusion_control(w) ? fusion_->drawControl(e, o, p, w) : QProxyStyle::drawControl(e, o, p, w);
    }
    void drawComplexControl(ComplexControl c, const QStyleOptionComplex* o, QPainter* p,
                            const QWidget* w) const override {
        fusion_control(w) ? fusion_->drawComplexControl(c, o, p, w)
                          : QProxyStyle::drawComplexControl(c, o, p, w);
    }
    QSize sizeFromContents(ContentsType t, const QStyleOption* o, const QSize& s,
                           const QWidget* w) const override {
        return fusion_control(w) ? fusion_->sizeFromContents(t, o, s, w)
                                 : QProxyStyle::sizeFromContents(t, o, s, w);
    }
    QRect subElementRect(SubElement e, const QStyleOption* o, const QWidget* w) const override {
        return fusion_control(w) ? fusion_->subElementRect(e, o, w) : QProxyStyle::subElementRect(e, o, w);
    }
    QRect subControlRect(ComplexControl c, const QStyleOptionComplex* o, SubControl sc,
                         const QWidget* w) const override {
        return fusion_control(w) ? fusion_->subControlRect(c, o, sc, w)
                                 : QProxyStyle::subControlRect(c, o, sc, w);
    }
    SubControl hitTestComplexControl(ComplexControl c, const QStyleOptionComplex* o, const QPoint& pos,
                                     const QWidget* w) const override {
        return fusion_control(w) ? fusion_->hitTestComplexControl(c, o, pos, w)
                                 : QProxyStyle::hitTestComplexControl(c, o, pos, w);
    }
    int styleHint(StyleHint h, const QStyleOption* o, const QWidget* w, QStyleHintReturn* r) const override {
        return fusion_control(w) ? fusion_->styleHint(h, o, w, r) : QProxyStyle::styleHint(h, o, w, r);
    }
    int pixelMetric(PixelMetric m, const QStyleOption* o, const QWidget* w) const override {
        return fusion_control(w) ? fusion_->pixelMetric(m, o, w) : QProxyStyle::pixelMetric(m, o, w);
    }
    // What a style sets up in polish its unpolish has to undo, so both go to the same style.
    // Overriding these two hides the overloads for QPalette and QApplication, which the using
    // lines bring back.
    void polish(QWidget* w) override { fusion_control(w) ? fusion_->polish(w) : QProxyStyle::polish(w); }
    void unpolish(QWidget* w) override {
        fusion_control(w) ? fusion_->unpolish(w) : QProxyStyle::unpolish(w);
    }
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

private:
    QStyle* fusion_;
};

} // namespace

void install_light_controls_style() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    QStyle* fusion = fusion_style();
    if (app == nullptr || fusion == nullptr) {
        return;
    }
    QStyle* current = QApplication::style();
    // Fusion already draws everything (the usual case on Linux), or the style is in place.
    if (current == nullptr || current->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0 ||
        dynamic_cast<LightControlsStyle*>(current) != nullptr) {
        return;
    }
    // The base is a fresh instance made by name, not the current style: the proxy takes ownership
    // of its base, while setStyle deletes the style it replaces. If the factory does not know the
    // name, the current style stays.
    if (QStyle* base = QStyleFactory::create(current->name())) {
        QApplication::setStyle(light_controls_style(base));
    }
}

QStyle* light_controls_style(QStyle* base) {
    return base != nullptr ? new LightControlsStyle(base, fusion_style()) : nullptr;
}

void install_light_scrollbars(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    // The Fusion look comes from the application's style (install_light_controls_style); what is left
    // per widget are the sizes the pages rely on.
    for (QComboBox* combo : widget->findChildren<QComboBox*>()) {
        // A combo box that its page made compact (a fixed height below the standard one) keeps it.
        if (combo->maximumHeight() >= 36) {
            combo->setMinimumHeight(36);
        }
    }
    for (QSpinBox* spin : widget->findChildren<QSpinBox*>()) {
        // The name also selects the QSpinBox#compactSpinBox rule, which sets the same 30 pixels,
        // so both places must agree. It has to be set before this runs, or the box gets the 36
        // pixel minimum.
        if (spin->objectName() == QLatin1String("compactSpinBox")) {
            spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
            spin->setFixedHeight(30);
        } else {
            spin->setMinimumHeight(36);
        }
    }
    for (QProgressBar* bar : widget->findChildren<QProgressBar*>()) {
        bar->setTextVisible(true);
    }
}

} // namespace zorvan::theme
