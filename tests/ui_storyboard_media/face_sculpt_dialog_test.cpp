// The face-sculpt dialog driven directly: rows and groups, start steps, captions, preview, reset and the
// two commits.
#include "media_fixture.h"

#include "core/files.h"
#include "support/named_child.h"
#include "support/test_support.h"
#include "ui/storyboard/face_sculpt_dialog.h"

#include <sys/stat.h>

#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>

namespace zorvan::test {
namespace {

// Built anew on each call, so a test can hand the same data to the dialog and to FaceSculptService
// and compare the two results. The wording matters: the first test expects 鹅蛋脸 to start face_shape
// at step 1 and 白皙 to start skin at step 0.
Json descriptor() {
    return Json{{"asset_id", "CHR_LINWAN"},
                {"name", "林晚"},
                {"age", "17岁"},
                {"face_shape", "鹅蛋脸，下颌线柔和"},
                {"brows_eyes", "细眉，丹凤眼"},
                {"nose_mouth", "鼻梁挺直，薄唇"},
                {"skin_tone", "白皙"},
                {"hairstyle", "黑色齐肩短发"},
                {"body_proportions", "身材高挑"},
                {"master_prompt", "17岁少女，鹅蛋脸，细眉丹凤眼，黑色齐肩短发"}};
}

const QString BASELINE = QStringLiteral("人物五官母版，17岁少女，鹅蛋脸");

// Tests reach widgets by object name: a slider by its dimension's key, its label by that key plus
// "Caption". Renaming either in the dialog breaks the lookups here.
class FaceSculptDialogTest : public MediaTest {
protected:
    // The dialog, with its master's picture read (off the GUI thread) and shown.
    std::unique_ptr<FaceSculptDialog> make(const QString& reference = {}) {
        auto dialog =
            std::make_unique<FaceSculptDialog>(QStringLiteral("林晚"), descriptor(), BASELINE, reference);
        // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a
        // function returning void. If the wait fails, the failure is recorded and the dialog is
        // still returned.
        EXPECT_TRUE(spin_until([&] { return !dialog->loading_preview(); }));
        return dialog;
    }

    // The slider of the dimension `key` (the sliders are named by their dimension's key).
    static QSlider* slider_of(FaceSculptDialog& dialog, const std::string& key) {
        return named<QSlider>(dialog, key.c_str());
    }

    static QLabel* caption_of(FaceSculptDialog& dialog, const std::string& key) {
        // The joined string is a temporary that lives until the end of the full expression, so the
        // pointer from c_str() stays valid for the whole lookup.
        return named<QLabel>(dialog, (key + "Caption").c_str());
    }
};

TEST_F(FaceSculptDialogTest, RowsFollowTheDimensionsInTwoGroupsStartingFromTheMasterText) {
    auto dialog = make();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("捏脸｜林晚"));
    EXPECT_EQ(dialog->size(), QSize(860, 720));
    // The checks by index rely on the 五官 group coming before the other one among the dialog's
    // children.
    const QList<QGroupBox*> groups = dialog->findChildren<QGroupBox*>();
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0]->title(), QStringLiteral("五官"));
    EXPECT_EQ(groups[1]->title(), QStringLiteral("身高肤色体型"));
    EXPECT_EQ(groups[0]->findChildren<QSlider*>().size(), 5);
    EXPECT_EQ(groups[1]->findChildren<QSlider*>().size(), 3);

    const auto& dimensions = FaceSculptService::DIMENSIONS();
    // One slider per dimension, shown in their order.
    const QList<QSlider*> sliders = dialog->findChildren<QSlider*>();
    // Fatal on purpose: the loop below indexes the sliders by dimension, so a shorter list would
    // be read past its end. Together with the 5 and 3 above, it also pins the table to eight
    // dimensions if no slider sits outside a group.
    ASSERT_EQ(sliders.size(), static_cast<int>(dimensions.size()));
    // Parsed from the same descriptor and baseline the dialog received, so the loop checks that
    // the dialog carries the service's steps over. The literal steps after the loop pin the
    // parsing itself.
    const FaceSculptSliders start = FaceSculptService::parse_sliders(descriptor(), BASELINE.toStdString());
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
        const std::string& key = dimensions[i].key;
        QSlider* slider = sliders[static_cast<int>(i)];
        EXPECT_EQ(slider->objectName().toStdString(), key);
        EXPECT_EQ(slider->minimum(), 0);
        EXPECT_EQ(slider->maximum(), 4);
        EXPECT_EQ(slider->tickPosition(), QSlider::TicksBelow);
        EXPECT_EQ(slider->value(), start.at(key).get<int>()) << key;
        EXPECT_EQ(caption_of(*dialog, key)->text().toStdString(),
                  FaceSculptService::slider_caption(key, slider->value()));
    }
    // The master's own words decide: an oval face is the slight round step, plain skin keeps its wording.
    EXPECT_EQ(slider_of(*dialog, "face_shape")->value(), 1);
    // Step 0 is a real choice with its own caption, 浅白肤色, and must not be taken for "nothing set";
    // that state is KEEP, captioned 保持母版.
    EXPECT_EQ(slider_of(*dialog, "skin")->value(), 0);
    EXPECT_EQ(slider_of(*dialog, "mouth")->value(), 0);
    EXPECT_EQ(named<QLabel>(*dialog, "skinCaption")->text(), QStringLiteral("浅白肤色"));
    EXPECT_EQ(named<QPlainTextEdit>(*dialog, "faceSculptPrompt")->toPlainText().toStdString(),
              FaceSculptService::build_master_prompt(descriptor(), dialog->current_sliders()));
    EXPECT_TRUE(named<QPlainTextEdit>(*dialog, "faceSculptPrompt")->isReadOnly());

    // With no name the title falls back to 人物母版, and with no text to parse each slider starts at
    // KEEP. Built without make() because nothing checked here depends on the picture.
    auto unnamed = std::make_unique<FaceSculptDialog>(QString(), Json::object());
    EXPECT_EQ(unnamed->windowTitle(), QStringLiteral("捏脸｜人物母版"));
    for (const auto& dimension : dimensions) {
        EXPECT_EQ(slider_of(*unnamed, dimension.key)->value(), FaceSculptService::KEEP);
        EXPECT_EQ(caption_of(*unnamed, dimension.key)->text(), QStringLiteral("保持母版"));
    }
}

TEST_F(FaceSculptDialogTest, MovingASliderRewritesCaptionAndPrompt) {
    auto dialog = make();
    const QString before = named<QPlainTextEdit>(*dialog, "faceSculptPrompt")->toPlainText();
    QSlider* height = slider_of(*dialog, "height");
    // setValue emits valueChanged before it returns, so caption and prompt can be read straight
    // away without running the event loop.
    height->setValue(0);
    EXPECT_EQ(named<QLabel>(*dialog, "heightCaption")->text(), QStringLiteral("身材偏矮"));
    const QString after = named<QPlainTextEdit>(*dialog, "faceSculptPrompt")->toPlainText();
    EXPECT_NE(after, before);
    EXPECT_TRUE(after.contains(QStringLiteral("身材偏矮")));
    EXPECT_EQ(after.toStdString(),
              FaceSculptService::build_master_prompt(descriptor(), dialog->current_sliders()));
    // Step 2 is the neutral one for height: the caption returns to 保持母版 instead of naming a
    // height.
    height->setValue(2);
    EXPECT_EQ(named<QLabel>(*dialog, "heightCaption")->text(), QStringLiteral("保持母版"));
}

TEST_F(FaceSculptDialogTest, PreviewShowsTheMasterImageOrTheTwoLineHint) {
    auto without = make();
    EXPECT_EQ(named<QLabel>(*without, "faceSculptPreview")->text(),
              QStringLiteral("还没有母版图\n仍可用五官描述捏脸"));
    EXPECT_TRUE(named<QLabel>(*without, "faceSculptPreview")->pixmap().isNull());

    // Writes a real picture first to get a valid path, then replaces its content with four bytes
    // of plain text. The name still ends in .png, so only the content can give it away.
    auto broken_path = write_image("assets/reference/not_a_picture.png");
    {
        std::FILE* out = std::fopen(broken_path.toStdString().c_str(), "wb");
        std::fputs("text", out);
        // Closing flushes the buffered bytes; the dialog below must find the text already on disk.
        std::fclose(out);
    }
    EXPECT_TRUE(named<QLabel>(*make(broken_path), "faceSculptPreview")->pixmap().isNull());

    auto with = make(write_image("assets/reference/master.png", 600, 300));
    const QPixmap shown = named<QLabel>(*with, "faceSculptPreview")->pixmap();
    ASSERT_FALSE(shown.isNull());
    // The longer side is scaled to 280 and the ratio kept: 600x300 becomes 280 wide and 300 * 280
    // / 600 = 140 high.
    EXPECT_EQ(shown.size(), QSize(280, 140));

    // While the picture is read the dialog says so and is already usable.
    FaceSculptDialog opening(QStringLiteral("林晚"), descriptor(), BASELINE,
                             write_image("assets/reference/other.png", 600, 300));
    // This dialog is constructed directly because make() waits for the picture to be read, by
    // which time the loading text would be gone.
    EXPECT_EQ(named<QLabel>(opening, "faceSculptPreview")->text(), FaceSculptDialog::LOADING_TEXT);
    EXPECT_TRUE(named<QPushButton>(opening, "faceSculptReset")->isEnabled());
    ASSERT_TRUE(spin_until([&] { return !opening.loading_preview(); }));
    EXPECT_FALSE(named<QLabel>(opening, "faceSculptPreview")->pixmap().isNull());
}

// The shared table of files as the master's picture: an accepted picture is shown at the preview's size
// (the big photo too), anything else leaves the hint; a pipe never holds the dialog.
TEST_F(FaceSculptDialogTest, EveryPictureCaseAsTheMasterShowsOrLeavesTheHint) {
    const auto folder = project.root / "assets" / "reference";
    std::filesystem::create_directories(folder);
    for (const test::PictureCase& c : test::picture_cases()) {
        const auto file = folder / c.name;
        files::write_bytes(file, c.bytes);
        auto dialog = make(QString::fromStdString(file.string()));
        const QPixmap shown = named<QLabel>(*dialog, "faceSculptPreview")->pixmap();
        // An empty stored_extension marks a case that must be refused; the other cases must be
        // shown.
        if (!c.stored_extension.empty()) {
            ASSERT_FALSE(shown.isNull()) << c.label;
            EXPECT_LE(std::max(shown.width(), shown.height()), 280) << c.label;
            // Upright as it is meant to be seen: the phone's photo, stored wide, shows tall.
            const auto [width, height] = test::upright_size(c.bytes);
            // Compares orientation only, since scaling changes the numbers. A photo stored 400x300
            // with a quarter turn is 300x400 upright, so both sides must be false.
            EXPECT_EQ(shown.width() > shown.height(), width > height) << c.label;
        } else {
            EXPECT_TRUE(shown.isNull()) << c.label;
            EXPECT_EQ(named<QLabel>(*dialog, "faceSculptPreview")->text(), FaceSculptDialog::PREVIEW_HINT)
                << c.label;
        }
    }
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // A dialog that simply opened it would stay loading and fail the wait in make().
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    auto piped = make(QString::fromStdString((folder / "pipe.png").string()));
    EXPECT_EQ(named<QLabel>(*piped, "faceSculptPreview")->text(), FaceSculptDialog::PREVIEW_HINT);
}

TEST_F(FaceSculptDialogTest, ResetBringsBackTheParsedStepsAndRefreshesOnce) {
    auto dialog = make();
    const FaceSculptSliders start = dialog->current_sliders();
    const QString start_prompt = named<QPlainTextEdit>(*dialog, "faceSculptPrompt")->toPlainText();
    slider_of(*dialog, "nose")->setValue(0);
    slider_of(*dialog, "skin")->setValue(4);
    slider_of(*dialog, "body")->setValue(3);
    // Makes sure the moves really changed something; otherwise the comparison after the reset
    // would pass without the reset doing any work.
    ASSERT_NE(dialog->current_sliders(), start);

    int refreshes = 0;
    // Connected after the three moves, so only changes made by the reset are counted. Three
    // sliders go back at once, yet the prompt may be rewritten just once, not once per slider.
    QObject::connect(named<QPlainTextEdit>(*dialog, "faceSculptPrompt"), &QPlainTextEdit::textChanged,
                     [&] { ++refreshes; });
    named<QPushButton>(*dialog, "faceSculptReset")->click();
    EXPECT_EQ(dialog->current_sliders(), start);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(named<QPlainTextEdit>(*dialog, "faceSculptPrompt")->toPlainText(), start_prompt);
    EXPECT_EQ(named<QLabel>(*dialog, "skinCaption")->text(), QStringLiteral("浅白肤色"));
}

TEST_F(FaceSculptDialogTest, ClosingAsksAboutMovedSlidersAndCommitsOnlyWhenTold) {
    using Choice = Prompter::SaveChoice;
    // One row per way of closing: whether a slider was moved and what the prompter answers, then
    // whether the question is asked, the dialog closes and the sliders are applied.
    struct Case {
        const char* name;
        bool moved;
        Choice answer;
        bool asked;
        bool closed;
        bool applied;
    };
    for (const Case c : {Case{"untouched", false, Choice::Cancel, false, true, false},
                         Case{"stay", true, Choice::Cancel, true, false, false},
                         Case{"discard", true, Choice::Discard, true, true, false},
                         Case{"apply", true, Choice::Save, true, true, true}}) {
        SCOPED_TRACE(c.name);
        // The prompter outlives each round of the loop, so a question left from the previous case
        // would be counted again.
        prompter->save_questions.clear();
        // The untouched case is given Cancel as well: were the question asked by mistake, that
        // answer would keep the dialog open and the case would fail.
        prompter->save_choices = {c.answer};
        auto dialog = make();
        // Needed for the isVisible() check below, since a dialog never shown would look closed in
        // every case.
        dialog->show();
        if (c.moved) {
            slider_of(*dialog, "eyes")->setValue(4);
        }
        named<QPushButton>(*dialog, "faceSculptClose")->click();
        EXPECT_EQ(
            prompter->save_questions,
            c.asked ? std::vector<QString>{"捏脸结果尚未应用|滑块的调整还没有应用到母版提示词。是否先应用？"}
                    : std::vector<QString>{});
        EXPECT_EQ(dialog->isVisible(), !c.closed);
        EXPECT_EQ(dialog->applied_sliders().has_value(), c.applied);
        if (c.closed) {
            EXPECT_EQ(dialog->result(), c.applied ? QDialog::Accepted : QDialog::Rejected);
        }
        if (c.applied) {
            EXPECT_EQ(dialog->applied_sliders()->at("eyes"), 4);
        }
        // Holds for the apply case too: saving on the way out commits the sliders but does not ask
        // for a generation.
        EXPECT_FALSE(dialog->generate_after());
    }
}

TEST_F(FaceSculptDialogTest, BothCommitsCarryTheSlidersAndTheChoice) {
    struct Case {
        bool generate;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        auto dialog = make();
        slider_of(*dialog, "eyes")->setValue(4);
        (c.generate ? named<QPushButton>(*dialog, "faceSculptGenerateButton")
                    : named<QPushButton>(*dialog, "faceSculptApply"))
            ->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        // Fatal because the next lines dereference the optional.
        ASSERT_TRUE(dialog->applied_sliders().has_value());
        EXPECT_EQ(*dialog->applied_sliders(), dialog->current_sliders());
        EXPECT_EQ(dialog->applied_sliders()->at("eyes"), 4);
        EXPECT_EQ(dialog->generate_after(), c.generate);
    }
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(FaceSculptDialogTest, AnEmptyPromptKeepsTheDialogOpen) {
    auto dialog = make();
    dialog->show();
    // Read-only stops typing, not setPlainText. The sliders stay untouched, so the refusal has to
    // come from the text in the field, where spaces and a line break count as empty.
    named<QPlainTextEdit>(*dialog, "faceSculptPrompt")->setPlainText("  \n ");
    named<QPushButton>(*dialog, "faceSculptGenerateButton")->click();
    EXPECT_EQ(message_lines(),
              std::vector<QString>{QStringLiteral("还没有提示词|当前捏脸结果没有生成可用的母版提示词。")});
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->applied_sliders().has_value());
    EXPECT_FALSE(dialog->generate_after());
}

TEST_F(FaceSculptDialogTest, TheModalRunCanBeAnsweredByATest) {
    // The runner stands in for the modal run, which would otherwise wait for a user. It moves a
    // slider, clicks apply and returns the result that run_face_sculpt_dialog hands back.
    set_face_sculpt_runner_for_tests([](FaceSculptDialog& dialog) {
        named<QSlider>(dialog, "face_shape")->setValue(4);
        named<QPushButton>(dialog, "faceSculptApply")->click();
        return dialog.result();
    });
    auto dialog = make();
    EXPECT_EQ(run_face_sculpt_dialog(*dialog), QDialog::Accepted);
    EXPECT_EQ(dialog->applied_sliders()->at("face_shape"), 4);
    // The runner is set through a free function and not held by the fixture, so it is emptied here
    // to keep it from answering dialogs in later tests. The checks above are non-fatal, so a
    // failed one still reaches this line.
    set_face_sculpt_runner_for_tests({});
}

} // namespace
} // namespace zorvan::test
