#pragma once

#include "services/project/project_context.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zorvan {

// The setup card of the step-7 page: the storyboard mode chooser with its start guide and the visual and
// camera style row. The choices belong to the project and live in its files; the bar keeps no copy of
// them. The card also holds the page's episode chooser and its two run buttons, which the page drives.
class StoryboardModeBar : public QFrame {
    Q_OBJECT
public:
    // One item of the storyboard mode chooser.
    struct Mode {
        QString text;
        std::string rule_pack_id;
        int duration_seconds = 10;
        std::string prompt_variant;
    };
    // The five mode items after the placeholder, in chooser order.
    static const std::vector<Mode>& MODES();

    // `may_redraw_prompt` asks the page whether the shown prompt may be drawn again in a new camera style
    // (its unsaved text is asked about first).
    StoryboardModeBar(const ProjectContext& ctx, std::function<bool()> may_redraw_prompt,
                      QWidget* parent = nullptr);

    QComboBox* episode_chooser() const { return episode_combo_; }
    QPushButton* generate_button() const { return generate_button_; }
    QPushButton* rebuild_button() const { return rebuild_dossier_button_; }

    // The chooser's mode, or nothing for the placeholder.
    std::optional<Mode> selected_mode() const;
    // Shows the stored mode again.
    void restore_mode();
    // The guide for an episode with or without units, and whether the visual archive exists.
    void refresh_start_guide(bool episode_has_units, bool archive_built);
    bool guide_hidden() const;
    bool custom_style_chosen() const;
    // The saved custom style ("" in AUTO mode), or nothing when the preference was not saved.
    std::optional<std::string> save_visual_style(bool show_message = false);
    // The bar's own choosers locked (a run or an edit holds the page) or free.
    void set_locked(bool locked);
    // The controls set_locked disables (to hold the focus of one of them).
    std::vector<QWidget*> controls() const;

signals:
    // The camera style was stored: the prompt shows it.
    void camera_style_changed();

private:
    void build();
    QWidget* build_style_row();
    void on_mode_changed();
    void restore_visual_style();
    void update_visual_style_controls();
    void toggle_style_options(bool ticked);
    void apply_visual_style_preset();
    void on_visual_style_mode_changed();
    void on_camera_style_changed();
    void warn(const QString& title, const QString& text);

    ProjectContext ctx_;
    std::function<bool()> may_redraw_prompt_;
    // What the guide was last told of the page.
    bool episode_has_units_ = false;
    bool archive_built_ = false;

    QLabel* start_guide_ = nullptr;
    QComboBox* episode_combo_ = nullptr;
    QComboBox* duration_combo_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QPushButton* style_options_button_ = nullptr;
    QPushButton* rebuild_dossier_button_ = nullptr;
    QWidget* style_wrap_ = nullptr;
    QComboBox* visual_style_combo_ = nullptr;
    QLineEdit* visual_style_edit_ = nullptr;
    QComboBox* visual_style_preset_ = nullptr;
    QComboBox* camera_style_combo_ = nullptr;
    QPushButton* visual_style_save_button_ = nullptr;
};

} // namespace zorvan
