/*
 * Turns slider positions into a rewritten master prompt while the user drags, and hands the chosen
 * steps back to the opener. The constructor parses the starting steps, builds the widgets, records
 * where the sliders stand and then fills the captions and the prompt, and these steps depend on
 * that order. The slider widgets themselves hold the current steps: refreshing, committing and the
 * check on closing read them from there. The reference picture arrives later from a background
 * read and has no influence on the prompt. Committing stores the steps before the dialog is
 * accepted, so the opener can read them once the modal run returns.
 */
#include "ui/storyboard/face_sculpt_dialog.h"

#include "core/pictures.h"
#include "ui/shell/background_call.h"
#include "ui/shell/local_files.h"
#include "ui/shell/popup_placement.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

namespace zorvan {

namespace {

// One value serves as the label's minimum size, the bound given to the decoder and the box the
// picture is scaled into, so these stay in agreement.
constexpr int PREVIEW_SIDE = 280;

// QLabel guesses the format of its text by default, and a text containing tags would be rendered
// as rich text. Fixing the format shows such characters as they were written.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The setter and the runner share this one function object through the returned reference. It
// starts empty, which makes run_face_sculpt_dialog fall back to exec.
std::function<int(FaceSculptDialog&)>& runner_override() {
    static std::function<int(FaceSculptDialog&)> runner;
    return runner;
}

// A sculpt that is no object, or that lacks the key, counts as KEEP, so an incomplete set of steps
// moves the absent dimensions to the neutral step. A value that is present passes through _clamp
// before it reaches a slider.
int step_of(const FaceSculptSliders& sliders, const std::string& key) {
    if (!sliders.is_object()) {
        return FaceSculptService::KEEP;
    }
    auto it = sliders.find(key);
    return it == sliders.end() ? FaceSculptService::KEEP : FaceSculptService::_clamp(*it);
}

} // namespace

// Stands both for a missing reference and for one that could not be read; load_preview shows the
// same text in the two cases.
const QString FaceSculptDialog::PREVIEW_HINT = QStringLiteral("还没有母版图\n仍可用五官描述捏脸");
const QString FaceSculptDialog::LOADING_TEXT = QStringLiteral("正在读取母版图……");

FaceSculptDialog::FaceSculptDialog(const QString& character_name, const Json& descriptor,
                                   const QString& baseline_prompt, const QString& reference_image,
                                   QWidget* parent)
    : QDialog(parent), descriptor_(descriptor.is_object() ? descriptor : Json::object()),
      baseline_prompt_(baseline_prompt) {
    // A blank name is replaced by a general title, so the window title does not end in a bare
    // separator.
    const QString name = character_name.trimmed();
    setWindowTitle(QStringLiteral("捏脸｜%1").arg(name.isEmpty() ? QStringLiteral("人物母版") : name));
    setModal(true);
    resize(860, 720);
    // Fitted to a smaller screen, its buttons in view (the sliders scroll).
    keep_window_inside_screen(this);
    // Has to run before the three calls that follow: it fills rows_, which current_sliders reads,
    // and creates the preview label and the prompt view that load_preview and refresh write to.
    build_layout(FaceSculptService::parse_sliders(descriptor_, baseline_prompt_.toStdString()));
    // Read back from the widgets and not taken from the parse result, so that reject later
    // compares like with like: values that went through step_of and the slider's range.
    opening_sliders_ = current_sliders();
    load_preview(reference_image);
    // The sliders got their values before their signals were connected, so captions and prompt are
    // still empty until this call.
    refresh();
    theme::install_light_scrollbars(this);
}

void FaceSculptDialog::build_layout(const FaceSculptSliders& start) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(10);

    auto* tip_label =
        plain_label(QStringLiteral("以当前人物母版的五官描述为基础。中间档是保持母版原文；拉开后只改这一项，"
                                   "其余仍用母版参数。有母版图时，下一步生图会自动带上这张图当参考。"),
                    this);
    tip_label->setWordWrap(true);
    tip_label->setStyleSheet(QStringLiteral("color: #475467;"));
    root->addWidget(tip_label);

    auto* columns = new QHBoxLayout();
    columns->setSpacing(14);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* rows_layout = new QVBoxLayout(content);
    rows_layout->setContentsMargins(0, 0, 6, 0);
    rows_layout->setSpacing(10);
    QGroupBox* group = nullptr;
    QVBoxLayout* group_layout = nullptr;
    std::string current_group;
    for (const auto& dimension : FaceSculptService::DIMENSIONS()) {
        // A new box opens whenever the group differs from that of the dimension before it, so
        // dimensions of one group must stand next to each other. The order A, A, B, A would give
        // three boxes, two of them titled A.
        if (group == nullptr || dimension.group != current_group) {
            current_group = dimension.group;
            group = new QGroupBox(QString::fromStdString(dimension.group), content);
            group_layout = new QVBoxLayout(group);
            group_layout->setSpacing(8);
            rows_layout->addWidget(group);
        }
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        auto* label = plain_label(QString::fromStdString(dimension.label), group);
        label->setMinimumWidth(48);
        row->addWidget(label);
        auto* left = plain_label(QString::fromStdString(dimension.left_end), group);
        left->setStyleSheet(QStringLiteral("color: #667085;"));
        row->addWidget(left);
        // Found by the dimension's key.
        const QString key = QString::fromStdString(dimension.key);
        auto* slider = new QSlider(Qt::Horizontal, group);
        slider->setObjectName(key);
        slider->setRange(0, 4);
        slider->setSingleStep(1);
        // The default page step of 10 exceeds the whole range of 0 to 4, so a click in the groove
        // or a page key would jump to an end.
        slider->setPageStep(1);
        slider->setTickInterval(1);
        slider->setTickPosition(QSlider::TicksBelow);
        // Set before valueChanged is connected below. Otherwise a starting value other than the
        // slider's initial 0 would call refresh while prompt_view_ is still null.
        slider->setValue(step_of(start, dimension.key));
        row->addWidget(slider, 1);
        auto* right = plain_label(QString::fromStdString(dimension.right_end), group);
        right->setStyleSheet(QStringLiteral("color: #667085;"));
        row->addWidget(right);
        auto* caption = plain_label(QString(), group);
        caption->setObjectName(key + QStringLiteral("Caption"));
        caption->setMinimumWidth(88);
        caption->setStyleSheet(QStringLiteral("color: #1769e0;"));
        row->addWidget(caption);
        group_layout->addLayout(row);
        // The row keeps plain pointers; the widgets belong to their Qt parents and are destroyed
        // with the dialog.
        rows_.push_back({dimension.key, slider, caption});
        // The new value is not passed on, because refresh reads the sliders again for the complete
        // prompt.
        connect(slider, &QSlider::valueChanged, this, [this] { refresh(); });
    }
    rows_layout->addStretch(1);
    scroll->setWidget(content);
    columns->addWidget(scroll, 5);

    auto* right_column = new QVBoxLayout();
    right_column->setSpacing(8);
    auto* preview_title = plain_label(QStringLiteral("母版参考图"), this);
    preview_title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    right_column->addWidget(preview_title);
    preview_label_ = plain_label(PREVIEW_HINT, this);
    preview_label_->setObjectName(QStringLiteral("faceSculptPreview"));
    preview_label_->setAlignment(Qt::AlignCenter);
    preview_label_->setMinimumSize(PREVIEW_SIDE, PREVIEW_SIDE);
    preview_label_->setStyleSheet(
        QStringLiteral("QLabel#faceSculptPreview { background: #f5f6f8; border: 1px solid "
                       "#d8dde6; border-radius: 8px; color: #7a8493; }"));
    right_column->addWidget(preview_label_);
    auto* prompt_title = plain_label(QStringLiteral("捏脸后的母版提示词"), this);
    prompt_title->setStyleSheet(QStringLiteral("font-weight: 700;"));
    right_column->addWidget(prompt_title);
    prompt_view_ = new QPlainTextEdit(this);
    prompt_view_->setObjectName(QStringLiteral("faceSculptPrompt"));
    prompt_view_->setReadOnly(true);
    // It scrolls: at its least it shows a few lines, so that the window fits 1280 × 720 at 125 %.
    prompt_view_->setMinimumHeight(48);
    right_column->addWidget(prompt_view_, 1);
    columns->addLayout(right_column, 4);
    root->addLayout(columns, 1);

    auto* buttons = new QHBoxLayout();
    reset_button_ = new QPushButton(QStringLiteral("重置回母版"), this);
    reset_button_->setObjectName(QStringLiteral("faceSculptReset"));
    theme::style_secondary_button(reset_button_);
    buttons->addWidget(reset_button_);
    buttons->addStretch(1);
    apply_button_ = new QPushButton(QStringLiteral("应用到母版提示词"), this);
    apply_button_->setObjectName(QStringLiteral("faceSculptApply"));
    theme::style_secondary_button(apply_button_);
    buttons->addWidget(apply_button_);
    apply_generate_button_ = new QPushButton(QStringLiteral("应用并用母版图生图"), this);
    apply_generate_button_->setObjectName(QStringLiteral("faceSculptGenerateButton"));
    apply_generate_button_->setCursor(Qt::PointingHandCursor);
    apply_generate_button_->setMinimumHeight(36);
    apply_generate_button_->setStyleSheet(QStringLiteral(
        "QPushButton#faceSculptGenerateButton { background: #1769e0; color: #ffffff; border: none;"
        " border-radius: 6px; padding: 8px 14px; font-weight: 700; }"));
    buttons->addWidget(apply_generate_button_);
    close_button_ = new QPushButton(QStringLiteral("关闭"), this);
    close_button_->setObjectName(QStringLiteral("faceSculptClose"));
    theme::style_secondary_button(close_button_);
    buttons->addWidget(close_button_);
    root->addLayout(buttons);

    connect(reset_button_, &QPushButton::clicked, this, &FaceSculptDialog::reset_sliders);
    connect(apply_button_, &QPushButton::clicked, this, &FaceSculptDialog::apply_only);
    connect(apply_generate_button_, &QPushButton::clicked, this, &FaceSculptDialog::apply_and_generate);
    // QDialog::reject is virtual, so the click ends up in the override below, with its question
    // about moved sliders.
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
}

void FaceSculptDialog::load_preview(const QString& reference_image) {
    const QString path = reference_image.trimmed();
    if (path.isEmpty()) {
        preview_label_->setText(PREVIEW_HINT);
        return;
    }
    // A large master takes a while to decode: it is read off the GUI thread, at the preview's size, while
    // the dialog is already usable.
    preview_label_->setText(LOADING_TEXT);
    // Counted up here and down in the returned function, so loading_preview stays true from the
    // start of the read until its result is shown.
    ++preview_loads_;
    BackgroundCall::start(this, [this, path]() -> std::function<void()> {
        // Only a real PNG, JPEG or WEBP picture stands for the master, whatever its name says.
        const QImage image = pictures::read_preview(local_file_path(path), PREVIEW_SIDE);
        return [this, image] {
            --preview_loads_;
            if (image.isNull()) {
                preview_label_->setText(PREVIEW_HINT);
                return;
            }
            // The proportions are kept and smaller pictures are enlarged: 140 × 70 becomes 280 ×
            // 140. Setting the pixmap also replaces the loading text.
            preview_label_->setPixmap(QPixmap::fromImage(image).scaled(
                PREVIEW_SIDE, PREVIEW_SIDE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        };
    });
}

FaceSculptSliders FaceSculptDialog::current_sliders() const {
    Json sliders = Json::object();
    for (const SliderRow& row : rows_) {
        sliders[row.key] = row.slider->value();
    }
    return sliders;
}

// Builds the prompt from descriptor_ and not from the text already shown, so steps do not pile up:
// moving a slider away and back gives the prompt for the old position again.
void FaceSculptDialog::refresh() {
    const FaceSculptSliders sliders = current_sliders();
    for (const SliderRow& row : rows_) {
        row.caption->setText(
            QString::fromStdString(FaceSculptService::slider_caption(row.key, Json(row.slider->value()))));
    }
    prompt_view_->setPlainText(
        QString::fromStdString(FaceSculptService::build_master_prompt(descriptor_, sliders)));
}

// Leaves opening_sliders_ as the constructor recorded it, which is why closing still asks if the
// steps set here differ from the opening ones.
void FaceSculptDialog::set_sliders(const FaceSculptSliders& sliders) {
    for (const SliderRow& row : rows_) {
        // Without the blocker each changed slider would rebuild the prompt from a half-updated set
        // of steps; one refresh after the loop covers them together.
        const QSignalBlocker quiet(row.slider);
        row.slider->setValue(step_of(sliders, row.key));
    }
    refresh();
}

void FaceSculptDialog::reset_sliders() {
    // Parses the same two inputs as the constructor, so a reset returns to the opening steps and
    // not to KEEP throughout. If a dimension opened at step 1, it goes back to 1.
    const FaceSculptSliders start =
        FaceSculptService::parse_sliders(descriptor_, baseline_prompt_.toStdString());
    for (const SliderRow& row : rows_) {
        const QSignalBlocker quiet(row.slider);
        row.slider->setValue(step_of(start, row.key));
    }
    refresh();
}

void FaceSculptDialog::commit(bool generate) {
    // A blank result keeps the dialog open and leaves applied_sliders_ unset, so closing
    // afterwards still counts the moved sliders as unapplied.
    if (prompt_view_->toPlainText().trimmed().isEmpty()) {
        prompter().message(this, Prompter::Icon::Information, QStringLiteral("还没有提示词"),
                           QStringLiteral("当前捏脸结果没有生成可用的母版提示词。"));
        return;
    }
    // Both results are stored before accept, because the opener may read them as soon as the
    // dialog reports its end.
    applied_sliders_ = current_sliders();
    generate_after_ = generate;
    accept();
}

void FaceSculptDialog::apply_only() {
    commit(false);
}

void FaceSculptDialog::apply_and_generate() {
    commit(true);
}

void FaceSculptDialog::reject() {
    // Sliders moved and then put back compare equal to the opening steps, so no question is asked.
    if (!applied_sliders_ && current_sliders() != opening_sliders_) {
        switch (
            prompter().save_discard_stay(this, QStringLiteral("捏脸结果尚未应用"),
                                         QStringLiteral("滑块的调整还没有应用到母版提示词。是否先应用？"))) {
        case Prompter::SaveChoice::Save:
            // Leaves through accept and not through the rejection below. If commit refuses a blank
            // prompt, the dialog simply stays open.
            commit(false);
            return;
        case Prompter::SaveChoice::Discard:
            break;
        case Prompter::SaveChoice::Cancel:
            return;
        }
    }
    QDialog::reject();
}

int run_face_sculpt_dialog(FaceSculptDialog& dialog) {
    // An empty std::function tests false. A runner that is set replaces the modal loop completely,
    // and its return value is passed on as the dialog's result.
    if (runner_override()) {
        return runner_override()(dialog);
    }
    return dialog.exec();
}

void set_face_sculpt_runner_for_tests(std::function<int(FaceSculptDialog&)> runner) {
    // The replacement holds for the whole process until the next call, so a test has to pass an
    // empty function to bring exec back.
    runner_override() = std::move(runner);
}

} // namespace zorvan
