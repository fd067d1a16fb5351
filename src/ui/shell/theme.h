#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <optional>

class QComboBox;
class QProgressBar;
class QPushButton;
class QStyle;
class QWidget;

// The program's look: one light application style sheet, a dark variant derived from it by colour
// substitution, and a runtime that recolours the widgets' own (light) sheets when they are shown under
// the dark theme. The theme is chosen once per process, at start.
namespace zorvan::theme {

extern const QString LIGHT_SCROLLBAR_STYLE;
extern const QString CONTROL_STYLE;
extern const QString APP_STYLESHEET;
extern const QString DARK_STYLESHEET;

// "dark" in any letter case means dark; everything else means light.
QString normalize_theme(const QString& name);

// The sheet with its light colours replaced by dark ones; sizes, selectors and states stay.
QString darken_stylesheet(const QString& sheet);
QString application_stylesheet(const QString& theme_name);

// The dark theme's decision for a light colour written for a style-sheet property (background, color,
// border-*, gridline-color, ...): its dark replacement, the colour itself where the dark theme keeps it on
// purpose, or nullopt when the dark table does not know it.
std::optional<QString> dark_color(const QString& property, const QString& light);
// A colour painted in code, through the same table while the dark theme is on ("background" for fills,
// "border" for lines, "color" for marks); the light colour otherwise.
QColor painted_color(const char* property, const QColor& light);

// Sets the theme on the running application (creating the theme runtime once); returns the normalised name.
QString apply_application_theme(const QString& theme_name);
// Applies the theme only when no theme has been applied in this process yet.
QString ensure_application_theme(const QString& theme_name);

QPushButton* style_primary_button(QPushButton* button);
QPushButton* style_secondary_button(QPushButton* button);
QPushButton* style_accent_button(QPushButton* button);
QComboBox* style_combo(QComboBox* combo, int min_width = 160);
QProgressBar* style_progress_bar(QProgressBar* bar);
// Gives combo boxes, spin boxes and progress bars inside the widget the sizes of the program's controls
// (their Fusion look, and the scroll bars' light look, come from the application: see below).
void install_light_scrollbars(QWidget* widget);
// Makes scroll bars, combo boxes, spin boxes and progress bars of the whole application draw in the Fusion
// style, once: where the platform's style is not Fusion, the application's style becomes one proxy that
// hands those controls to Fusion. Done by apply_application_theme.
void install_light_controls_style();
// That proxy over `base` (which it owns); made by install_light_controls_style where it is needed.
QStyle* light_controls_style(QStyle* base);

// The Fusion style shared by the restyled controls (owned by the application).
QStyle* fusion_style();

// Property names under which the runtime remembers a recoloured widget's sheets.
inline constexpr const char* SOURCE_STYLE_PROPERTY = "_uiThemeSourceStyle";
inline constexpr const char* APPLIED_STYLE_PROPERTY = "_uiThemeAppliedStyle";

// The sheet the widget was last given, as it was given (the runtime may show it recoloured). A sheet set
// again restyles the widget even when it is the same: compare with this first.
QString source_sheet(const QWidget* widget);

// One per application object: holds the theme and recolours every widget on its Show event.
class ThemeRuntime : public QObject {
    Q_OBJECT
public:
    explicit ThemeRuntime(QObject* parent);
    QString theme() const { return theme_; }
    void set_theme(const QString& theme) { theme_ = theme; }
    void apply_widget(QWidget* widget) const;
    void apply_tree(QWidget* widget) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString theme_ = QStringLiteral("light");
};

// The runtime of the running application, or nullptr before the first apply_application_theme.
ThemeRuntime* theme_runtime();

} // namespace zorvan::theme
