#pragma once

// The widgets the parts of the step-7 page build alike: plain labels, tool buttons, empty states, read-only
// lists above their text, and the "更多…工具" menus.

#include <QString>
#include <QStringList>

#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTableView;
class QWidget;

namespace zorvan::storyboard_ui {

// The look of a "更多…工具" button.
extern const QString TOOL_MENU_LOOK;

QLabel* plain_label(const QString& text, QWidget* parent);
QPushButton* tool_button(const QString& text, const QString& tooltip, bool enabled, QWidget* parent);
// A dashed box that says why a list is empty.
QLabel* empty_state(const QString& text, QWidget* parent);
// Gives `table` (its model set) the look of the read-only lists: whole rows, one selected, no editing.
void make_read_only(QTableView* table);
// The height at which `table` shows its header and `rows` rows of one line.
int list_minimum_height(QTableView* table, int rows);
// A list above its text in a vertical splitter: the list takes the height the page has to spare and keeps
// room for three rows; the text below starts at two whole lines and never shows less (the user drags it
// taller, and the page keeps that). Both are made inside the splitter (it is their parent).
void fill_two_pane_splitter(QSplitter* splitter, QTableView* top, QPlainTextEdit* bottom);
// Makes `menu_button` open a menu of `tools`, which stay alive in the hidden `panel`.
void bind_tool_menu(QPushButton* menu_button, QWidget* panel, const std::vector<QPushButton*>& tools);

} // namespace zorvan::storyboard_ui
