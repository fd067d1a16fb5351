#pragma once

#include "core/json.h"
#include "services/storyboard/assets/face_sculpt_service.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSlider;

// The face-sculpt dialog of step 7: eight five-step sliders over a character's identity master, with
// the rewritten master prompt beside them. It only collects the slider steps; the opener writes them
// back through the storyboard engine.
namespace zorvan {

// Run modally. Accepted means committed: `applied_sliders` holds the steps and `generate_after` says
// whether the opener should open the image window with the new master prompt right afterwards.
// Rejected ("关闭", Escape or the window's close button): no result, nothing to write; sliders moved
// since the dialog opened are asked about first (apply, drop or stay).
class FaceSculptDialog : public QDialog {
    Q_OBJECT
public:
    // The dialog works on its own copy of `descriptor`; `baseline_prompt` is the asset's current image
    // prompt, `reference_image` the master's picture (empty when none).
    FaceSculptDialog(const QString& character_name, const Json& descriptor,
                     const QString& baseline_prompt = {}, const QString& reference_image = {},
                     QWidget* parent = nullptr);

    FaceSculptSliders current_sliders() const;
    // Puts the sliders at `sliders` (a sculpt whose write failed, opened again); closing still asks.
    void set_sliders(const FaceSculptSliders& sliders);
    void reset_sliders();
    void apply_only();
    void apply_and_generate();
    // Closing asks about moved sliders before they are dropped.
    void reject() override;

    const std::optional<FaceSculptSliders>& applied_sliders() const { return applied_sliders_; }
    bool generate_after() const { return generate_after_; }

    static const QString PREVIEW_HINT;
    // Shown while the master's picture is read.
    static const QString LOADING_TEXT;
    // True while the master's picture is being read.
    bool loading_preview() const { return preview_loads_ > 0; }

private:
    void build_layout(const FaceSculptSliders& start);
    void load_preview(const QString& reference_image);
    void refresh();
    void commit(bool generate);

    Json descriptor_;
    int preview_loads_ = 0;
    QString baseline_prompt_;
    FaceSculptSliders opening_sliders_;
    std::optional<FaceSculptSliders> applied_sliders_;
    bool generate_after_ = false;
    // One row per dimension, in FaceSculptService::DIMENSIONS order.
    struct SliderRow {
        std::string key;
        QSlider* slider = nullptr;
        QLabel* caption = nullptr;
    };
    std::vector<SliderRow> rows_;
    QLabel* preview_label_ = nullptr;
    QPlainTextEdit* prompt_view_ = nullptr;
    QPushButton* reset_button_ = nullptr;
    QPushButton* apply_button_ = nullptr;
    QPushButton* apply_generate_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

// Runs the dialog modally (exec) and returns its result; the opener goes through this so that page
// tests can answer the dialog.
int run_face_sculpt_dialog(FaceSculptDialog& dialog);
// Replaces the modal run (tests): the function gets the built dialog and returns the result it leaves
// (it may drive the dialog first). An empty function restores exec.
void set_face_sculpt_runner_for_tests(std::function<int(FaceSculptDialog&)> runner);

} // namespace zorvan
