// The step-2 page: opening, the duration modes, the advanced-settings dialog, the source reference and
// saving, driven through its widgets.
#include "db/session.h"
#include "page_fixture.h"
#include "support/named_child.h"
#include "support/shown_button.h"
#include "ui/planning/requirements_page.h"
#include "ui/shell/compact_spin_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace zorvan::test {
namespace {

// A spin box of the page by the label beside it (the spin boxes share their object name, which is their
// style).
CompactSpinBox* spin(const QWidget& page, const char* label) {
    // The text must match exactly, and the first label that matches decides; its buddy is the spin
    // box, so a field is found here only while its label has it set as buddy. A buddy of another
    // type comes back as null from the cast.
    for (QLabel* found : page.findChildren<QLabel*>()) {
        if (found->text() == QString::fromUtf8(label)) {
            return qobject_cast<CompactSpinBox*>(found->buddy());
        }
    }
    // Callers use the result at once without a null check, so the label is recorded first to show
    // which field was not found.
    ADD_FAILURE() << label;
    return nullptr;
}

// Found by its caption, since this button saves and then moves on, unlike "requirementsSave",
// which saves and stays on the page.
QPushButton* continue_button(const QWidget& page) {
    return shown_button<QPushButton>(page, QStringLiteral("保存并进入第3步｜改编方案"));
}

// Reads the four fields in the member order of DurationRanges: total minutes first (least, most),
// then seconds per episode (shortest, longest). The expected values in the tests follow the same
// order.
DurationRanges ranges_of(const RequirementsPage& page) {
    return {spin(page, "总时长最少")->value(), spin(page, "总时长最多")->value(),
            spin(page, "单集最短")->value(), spin(page, "单集最长")->value()};
}

// The enabled state of the four range fields, which always agree.
bool ranges_editable(const RequirementsPage& page) {
    // The first field stands for all four. The others are compared with it by EXPECT, so one that
    // differs fails the test but still lets it run on.
    const bool first = spin(page, "总时长最少")->isEnabled();
    EXPECT_EQ(spin(page, "总时长最多")->isEnabled(), first);
    EXPECT_EQ(spin(page, "单集最短")->isEnabled(), first);
    EXPECT_EQ(spin(page, "单集最长")->isEnabled(), first);
    return first;
}

// Selects by the stored code, such as "RANGE", and not by the Chinese caption. ASSERT leaves only
// this helper when the code is not in the list; the calling test carries on with the selection
// unchanged.
void choose(QComboBox* combo, const char* value) {
    const int index = combo->findData(QString::fromLatin1(value));
    ASSERT_GE(index, 0) << value;
    combo->setCurrentIndex(index);
}

// Adds a way to store ranges that do not match their duration mode. A page reads the stored
// requirement while it is constructed, so each test prepares the project before it creates the
// page.
class RequirementsPageTest : public PlanningPageTest {
protected:
    // Stores a requirement and then overwrites its stored ranges, so that a recomputation shows.
    void save_with_stored_ranges(const std::string& mode, DurationRanges stored) {
        // Saving through the service comes first because the UPDATE below needs a row to change.
        // The UPDATE has no WHERE clause, so it changes every stored requirement.
        RequirementInput in = valid_input();
        in.duration_mode = mode;
        save_requirement(in);
        write([&](db::Connection& c) {
            db::execute(c,
                        "UPDATE requirements SET min_total_minutes = ?, max_total_minutes = ?, "
                        "min_episode_seconds = ?, max_episode_seconds = ?",
                        stored.min_total_minutes, stored.max_total_minutes, stored.min_episode_seconds,
                        stored.max_episode_seconds);
        });
    }
};

// Pins the whole opening state with nothing stored and no novel. The numbers fit together: a
// target of 20 minutes gives 18 to 22 minutes (10% either way), 60 seconds gives 45 to 75 (15
// either way), and 20 minutes at 60 seconds make 20 episodes.
TEST_F(RequirementsPageTest, NewProjectWithoutNovelOpensWithTheDefaults) {
    RequirementsPage page(ctx);
    EXPECT_EQ(spin(page, "成片总时长（约）")->value(), 20);
    EXPECT_EQ(spin(page, "建议单集时长")->value(), 60);
    EXPECT_EQ(ranges_of(page), (DurationRanges{18, 22, 45, 75}));
    EXPECT_FALSE(ranges_editable(page));
    EXPECT_FALSE(page.loading());
    EXPECT_EQ(page.duration_mode(), "SMART");
    EXPECT_EQ(named<QComboBox>(page, "adaptationCombo")->currentData().toString(), "COMPRESSION");
    EXPECT_EQ(named<QComboBox>(page, "retentionCombo")->currentData().toString(), "HIGH");
    EXPECT_EQ(named<QComboBox>(page, "pacingCombo")->currentData().toString(), "FAST");
    EXPECT_EQ(named<QComboBox>(page, "dialogueCombo")->currentData().toString(), "MEDIUM");
    EXPECT_EQ(named<QComboBox>(page, "narrationCombo")->currentData().toString(), "LOW");
    EXPECT_EQ(named<QComboBox>(page, "actionCombo")->currentData().toString(), "AUTO");
    EXPECT_EQ(named<QComboBox>(page, "actionCombo")->currentText(), "智能判断（推荐）");
    EXPECT_FALSE(named<QCheckBox>(page, "expansionCheck")->isChecked());
    EXPECT_TRUE(named<QCheckBox>(page, "hookCheck")->isChecked());
    EXPECT_EQ(spin(page, "成片总时长（约）")->suffix(), " 分钟");
    EXPECT_EQ(spin(page, "建议单集时长")->suffix(), " 秒");
    EXPECT_EQ(named<QPlainTextEdit>(page, "requestEdit")->placeholderText(),
              "例如：想做20分钟左右，不要删太狠，前三集要抓人。");
    EXPECT_EQ(named<QLabel>(page, "sourceReference")->text(),
              "原文参考：尚未读取到小说规模。请返回第1步导入小说并确认授权。");
    EXPECT_EQ(named<QLabel>(page, "episodeEstimate")->text(),
              "预计约 20 集（规划参考 18–22 集，最终按剧情确定）");
    EXPECT_EQ(named<QLabel>(page, "durationHint")->text(),
              "系统将按剧情安排每集 45–75 秒，成片总时长控制在约 18–22 分钟；转折集可以稍长，过渡集自动缩短，"
              "不为凑时长注水。");
    // Plain text, so that the label shows characters such as angle brackets as they are and does
    // not read them as markup.
    EXPECT_EQ(named<QLabel>(page, "sourceReference")->textFormat(), Qt::PlainText);
    EXPECT_EQ(named<QPushButton>(page, "advancedToggleButton")->objectName(), "advancedToggleButton");
    // The panel is looked up by type, so that its object name is what gets tested.
    EXPECT_EQ(named<AdvancedSettingsDialog>(page, "advancedSettingsDialog")
                  ->findChild<ResponsiveAdvancedPanel*>()
                  ->objectName(),
              "advancedPanel");
}

// Only chapter 1 of the two is authorised, so the estimate must rest on 3,000 of the 6,000
// characters, while the reference text still names both figures.
TEST_F(RequirementsPageTest, AuthorisedTextPresetsTheTargetAndTheRangesFollow) {
    add_two_chapter_novel();
    authorize(1, 1);
    RequirementsPage page(ctx);
    // 3,000 authorised characters at 60 s: 8-10 episodes, centre 9, so 9 minutes.
    EXPECT_EQ(spin(page, "成片总时长（约）")->value(), 9);
    // The ranges follow the preset target: 90% and 110% of 9 minutes are 8.1 and 9.9, shown as 8
    // and 10. Seconds per episode do not depend on the target and stay at 45 to 75.
    EXPECT_EQ(ranges_of(page), (DurationRanges{8, 10, 45, 75}));
    EXPECT_EQ(named<QLabel>(page, "sourceReference")->text(),
              "原文规模：共6,000字 / 2章；其中正式授权约3,000字 / 1章。按当前每集60秒粗略参考，约8–10集"
              "（总时长约8–10分钟，建议中心值约9分钟）。这是依据当前改编类型、剧情保留、节奏和旁白设置得出的"
              "容量基线，不是客户硬性合约；下一步还会结合真实事件密度与戏剧边界复核。");
    EXPECT_EQ(named<QLabel>(page, "episodeEstimate")->text(),
              "预计约 9 集（规划参考 8–10 集，最终按剧情确定）");
}

// Without an authorised range the estimate falls back to all 6,000 characters, and the reference
// text has to say so.
TEST_F(RequirementsPageTest, WithoutRightsTheWholeNovelIsEstimated) {
    add_two_chapter_novel();
    RequirementsPage page(ctx);
    // 6,000 characters: 15-20 episodes, centre 18.
    EXPECT_EQ(spin(page, "成片总时长（约）")->value(), 18);
    // Only the start is compared, up to the episode range. The full text is streamed because
    // EXPECT_TRUE alone would print no more than "false".
    EXPECT_TRUE(named<QLabel>(page, "sourceReference")
                    ->text()
                    .startsWith("原文规模：共6,000字 / "
                                "2章；尚无正式授权范围，暂按全部原文估算。按当前每集60秒粗略参考，约15–20集"))
        << named<QLabel>(page, "sourceReference")->text().toStdString();
}

// The novel is added and authorised so that a preset from the source would be possible; the saved
// values must win over it.
TEST_F(RequirementsPageTest, SavedRangeRequirementKeepsItsRangesAndStaysEditable) {
    add_two_chapter_novel();
    authorize(1, 2);
    // Each value set below differs from what a new page shows (HYBRID against COMPRESSION, 15 to
    // 25 minutes against 18 to 22, and so on), so a field that is not loaded keeps its default and
    // fails the test.
    RequirementInput in = valid_input();
    in.raw_request = "客户原话";
    in.duration_mode = "RANGE";
    in.min_total_minutes = 15;
    in.max_total_minutes = 25;
    in.min_episode_seconds = 40;
    in.max_episode_seconds = 80;
    in.adaptation_type = "HYBRID";
    in.dialogue_level = "HIGH";
    in.narration_level = "NONE";
    in.action_emphasis = "SHOWCASE";
    in.expansion_allowed = true;
    in.strengthen_opening_hook = false;
    save_requirement(in);

    RequirementsPage page(ctx);
    EXPECT_EQ(named<QPlainTextEdit>(page, "requestEdit")->toPlainText(), "客户原话");
    // The saved target stays: no preset from the source figures.
    EXPECT_EQ(spin(page, "成片总时长（约）")->value(), 20);
    EXPECT_EQ(page.duration_mode(), "RANGE");
    EXPECT_EQ(ranges_of(page), (DurationRanges{15, 25, 40, 80}));
    EXPECT_TRUE(ranges_editable(page));
    EXPECT_EQ(named<QComboBox>(page, "adaptationCombo")->currentData().toString(), "HYBRID");
    EXPECT_EQ(named<QComboBox>(page, "dialogueCombo")->currentData().toString(), "HIGH");
    EXPECT_EQ(named<QComboBox>(page, "narrationCombo")->currentData().toString(), "NONE");
    EXPECT_EQ(named<QComboBox>(page, "actionCombo")->currentData().toString(), "SHOWCASE");
    EXPECT_TRUE(named<QCheckBox>(page, "expansionCheck")->isChecked());
    EXPECT_FALSE(named<QCheckBox>(page, "hookCheck")->isChecked());
    EXPECT_EQ(named<QLabel>(page, "episodeEstimate")->text(),
              "预计约 20 集（规划参考 15–25 集，最终按剧情确定）");
}

// In SMART and FIXED mode the ranges are derived from the target and the preferred seconds, so the
// stored 3, 90, 20 and 300 must not appear. Only RANGE mode keeps stored ranges.
TEST_F(RequirementsPageTest, SavedSmartOrFixedRequirementRecomputesItsRanges) {
    save_with_stored_ranges("SMART", {3, 90, 20, 300});
    {
        RequirementsPage page(ctx);
        EXPECT_EQ(page.duration_mode(), "SMART");
        EXPECT_EQ(ranges_of(page), (DurationRanges{18, 22, 45, 75}));
        EXPECT_FALSE(ranges_editable(page));
    }
    save_with_stored_ranges("FIXED", {3, 90, 20, 300});
    RequirementsPage page(ctx);
    EXPECT_EQ(page.duration_mode(), "FIXED");
    // FIXED allows no spread in total time, so both ends equal the target of 20. The episode range
    // is uneven around 60 seconds: 5 below and 8 above.
    EXPECT_EQ(ranges_of(page), (DurationRanges{20, 20, 55, 68}));
    EXPECT_FALSE(ranges_editable(page));
}

// The codes are written straight to the table, where no list entry matches them. FAST and AUTO are
// also what a new project opens with, so the unmatched codes must not clear the selection.
TEST_F(RequirementsPageTest, UnknownStoredChoiceLeavesTheListAsItWas) {
    save_requirement();
    exec("UPDATE requirements SET pacing = 'WARP', action_emphasis = 'LOUD'");
    RequirementsPage page(ctx);
    EXPECT_EQ(named<QComboBox>(page, "pacingCombo")->currentData().toString(), "FAST");
    EXPECT_EQ(named<QComboBox>(page, "actionCombo")->currentData().toString(), "AUTO");
}

// The same change of target is made in both modes: SMART recomputes the ranges, while RANGE leaves
// what the user entered.
TEST_F(RequirementsPageTest, TargetChangeMovesSmartRangesButNotUserRanges) {
    RequirementsPage page(ctx);
    spin(page, "成片总时长（约）")->setValue(50);
    EXPECT_EQ(ranges_of(page), (DurationRanges{45, 56, 45, 75}));
    EXPECT_EQ(named<QLabel>(page, "episodeEstimate")->text(),
              "预计约 50 集（规划参考 45–56 集，最终按剧情确定）");

    // Back to 20 before the mode changes, because RANGE takes over the numbers on show; they would
    // otherwise start at 45 to 56.
    spin(page, "成片总时长（约）")->setValue(20);
    choose(named<QComboBox>(page, "durationModeCombo"), "RANGE");
    EXPECT_TRUE(ranges_editable(page));
    EXPECT_EQ(ranges_of(page), (DurationRanges{18, 22, 45, 75}));
    // A value SMART would not give for 20 minutes, so any later recomputation would show.
    spin(page, "总时长最多")->setValue(30);
    spin(page, "成片总时长（约）")->setValue(50);
    spin(page, "建议单集时长")->setValue(90);
    EXPECT_EQ(ranges_of(page), (DurationRanges{18, 30, 45, 75}));
    // The episode figures still follow the new target and seconds. 50 minutes at 90 seconds are
    // 33.3 episodes, rounded up to 34; the entered 18 to 30 minutes give 12 to 20. The estimate
    // can therefore lie outside the reference range, as the target is not held within the ranges.
    EXPECT_EQ(named<QLabel>(page, "episodeEstimate")->text(),
              "预计约 34 集（规划参考 12–20 集，最终按剧情确定）");
}

// Switches the mode with the page open, where the ranges must be recomputed and locked at once, in
// both directions.
TEST_F(RequirementsPageTest, SmartToFixedNarrowsAndLocksTheRanges) {
    RequirementsPage page(ctx);
    choose(named<QComboBox>(page, "durationModeCombo"), "FIXED");
    EXPECT_EQ(ranges_of(page), (DurationRanges{20, 20, 55, 68}));
    EXPECT_FALSE(ranges_editable(page));
    EXPECT_EQ(
        named<QLabel>(page, "durationHint")->text(),
        "平台目标：总时长约20分钟，每集以60秒为中心，剧本正常允许55–68秒；优先保证剧情完整，最后几秒由剪辑"
        "处理。");
    // The episode range scales with the preferred seconds: 92 and 113 for 100, against 55 and 68
    // for 60, both about 92% and 113%. SMART keeps a fixed 15 seconds either way, as the 85 to 115
    // below shows.
    spin(page, "建议单集时长")->setValue(100);
    EXPECT_EQ(ranges_of(page), (DurationRanges{20, 20, 92, 113}));
    // Back to SMART: the ranges follow the SMART formula again.
    choose(named<QComboBox>(page, "durationModeCombo"), "SMART");
    EXPECT_EQ(ranges_of(page), (DurationRanges{18, 22, 85, 115}));
}

// Changing a duration in the advanced dialog and saving it turns the mode to RANGE. The target
// then becomes the middle of the total range.
TEST_F(RequirementsPageTest, DialogDurationsSwitchToRangeWithTheMiddleAsTarget) {
    RequirementsPage page(ctx);
    AdvancedSettingsDialog* dialog = named<AdvancedSettingsDialog>(page, "advancedSettingsDialog");
    bool editable_inside = false;
    // The click returns only once the dialog has closed; the second function runs inside its modal
    // loop. The checks after this call therefore see the page as the dialog left it.
    while_modal(
        dialog, [&] { named<QPushButton>(page, "advancedToggleButton")->click(); },
        [&] {
            // The page opened in SMART mode, where the ranges are locked, but the dialog opens
            // them for editing. The result is kept for a check after the dialog has closed.
            editable_inside = ranges_editable(page) && spin(page, "建议单集时长")->isEnabled();
            // Entered the wrong way round on purpose, with the least above the most; the saved
            // pair must come out in order as 18 and 23.
            spin(page, "总时长最少")->setValue(23);
            spin(page, "总时长最多")->setValue(18);
            shown_button<QPushButton>(*dialog, QStringLiteral("保存高级设置"))->click();
        });
    EXPECT_TRUE(editable_inside);
    EXPECT_EQ(page.duration_mode(), "RANGE");
    EXPECT_EQ(ranges_of(page), (DurationRanges{18, 23, 45, 75}));
    // (18 + 23) / 2 = 20.5, which rounds to the even 20.
    EXPECT_EQ(spin(page, "成片总时长（约）")->value(), 20);
    EXPECT_EQ(spin(page, "建议单集时长")->value(), 60);
    EXPECT_TRUE(ranges_editable(page));
    EXPECT_EQ(named<QLabel>(page, "episodeEstimate")->text(),
              "预计约 20 集（规划参考 18–23 集，最终按剧情确定）");

    // Preferred seconds changed in SMART mode: the ranges recompute live, then stay as entered.
    RequirementsPage second(ctx);
    AdvancedSettingsDialog* second_dialog = named<AdvancedSettingsDialog>(second, "advancedSettingsDialog");
    // Taken inside the dialog, between the two edits, to tell the live recomputation apart from
    // the values saved later.
    DurationRanges live;
    while_modal(
        second_dialog, [&] { named<QPushButton>(second, "advancedToggleButton")->click(); },
        [&] {
            spin(second, "建议单集时长")->setValue(90);
            live = ranges_of(second);
            // Comes after the preferred seconds, which set this field to 105. Only this end
            // changes, so the saved range is 75 to 120 and the shortest keeps its recomputed
            // value.
            spin(second, "单集最长")->setValue(120);
            shown_button<QPushButton>(*second_dialog, QStringLiteral("保存高级设置"))->click();
        });
    EXPECT_EQ(live, (DurationRanges{18, 22, 75, 105}));
    EXPECT_EQ(second.duration_mode(), "RANGE");
    EXPECT_EQ(ranges_of(second), (DurationRanges{18, 22, 75, 120}));
    EXPECT_EQ(spin(second, "建议单集时长")->value(), 90);
    // The total range was not touched, so its middle, (18 + 22) / 2, is still 20.
    EXPECT_EQ(spin(second, "成片总时长（约）")->value(), 20);
}

// Saving the dialog does not switch to RANGE by itself; only a changed duration does. The new
// adaptation type stays, and the ranges are locked again although the dialog had opened them.
TEST_F(RequirementsPageTest, DialogWithoutDurationChangeKeepsModeAndDurations) {
    RequirementsPage page(ctx);
    AdvancedSettingsDialog* dialog = named<AdvancedSettingsDialog>(page, "advancedSettingsDialog");
    while_modal(
        dialog, [&] { named<QPushButton>(page, "advancedToggleButton")->click(); },
        [&] {
            choose(named<QComboBox>(page, "adaptationCombo"), "EXPANSION");
            shown_button<QPushButton>(*dialog, QStringLiteral("保存高级设置"))->click();
        });
    EXPECT_EQ(named<QComboBox>(page, "adaptationCombo")->currentData().toString(), "EXPANSION");
    EXPECT_EQ(page.duration_mode(), "SMART");
    EXPECT_EQ(spin(page, "成片总时长（约）")->value(), 20);
    EXPECT_EQ(spin(page, "建议单集时长")->value(), 60);
    EXPECT_EQ(ranges_of(page), (DurationRanges{18, 22, 45, 75}));
    EXPECT_FALSE(ranges_editable(page));
}

// Cancelling must undo more than what was typed: the preferred seconds recompute the ranges live,
// and several choices feed the source reference.
TEST_F(RequirementsPageTest, CancellingRestoresEveryControl) {
    add_two_chapter_novel();
    authorize(1, 2);
    RequirementsPage page(ctx);
    // Captured before the dialog opens, since both depend on the novel and on the settings that
    // are about to change.
    const QString reference = named<QLabel>(page, "sourceReference")->text();
    const DurationRanges before = ranges_of(page);
    AdvancedSettingsDialog* dialog = named<AdvancedSettingsDialog>(page, "advancedSettingsDialog");
    while_modal(
        dialog, [&] { named<QPushButton>(page, "advancedToggleButton")->click(); },
        [&] {
            spin(page, "建议单集时长")->setValue(120);
            spin(page, "总时长最少")->setValue(2);
            spin(page, "总时长最多")->setValue(300);
            spin(page, "单集最短")->setValue(30);
            spin(page, "单集最长")->setValue(500);
            choose(named<QComboBox>(page, "adaptationCombo"), "HYBRID");
            choose(named<QComboBox>(page, "dialogueCombo"), "LOW");
            choose(named<QComboBox>(page, "narrationCombo"), "HIGH");
            choose(named<QComboBox>(page, "actionCombo"), "CONCISE");
            named<QCheckBox>(page, "expansionCheck")->setChecked(true);
            named<QPushButton>(*dialog, "advancedCancel")->click();
        });
    EXPECT_EQ(spin(page, "建议单集时长")->value(), 60);
    EXPECT_EQ(ranges_of(page), before);
    EXPECT_EQ(named<QComboBox>(page, "adaptationCombo")->currentData().toString(), "COMPRESSION");
    EXPECT_EQ(named<QComboBox>(page, "dialogueCombo")->currentData().toString(), "MEDIUM");
    EXPECT_EQ(named<QComboBox>(page, "narrationCombo")->currentData().toString(), "LOW");
    EXPECT_EQ(named<QComboBox>(page, "actionCombo")->currentData().toString(), "AUTO");
    EXPECT_FALSE(named<QCheckBox>(page, "expansionCheck")->isChecked());
    EXPECT_EQ(page.duration_mode(), "SMART");
    EXPECT_FALSE(ranges_editable(page));
    // Unlike the ranges, the preferred seconds can be edited in SMART mode, so locking the ranges
    // again must not lock this field too.
    EXPECT_TRUE(spin(page, "建议单集时长")->isEnabled());
    // The reference quotes the seconds per episode and depends on the narration level. Both were
    // changed in the dialog, so this text must return along with the controls.
    EXPECT_EQ(named<QLabel>(page, "sourceReference")->text(), reference);

    // The close button rejects too.
    while_modal(
        dialog, [&] { named<QPushButton>(page, "advancedToggleButton")->click(); },
        [&] {
            spin(page, "总时长最多")->setValue(99);
            dialog->close_button()->click();
        });
    EXPECT_EQ(ranges_of(page), before);
}

// Dialogue and action level have no part in the capacity estimate, so changing them leaves the
// reference text as it is. The narration level does have a part.
TEST_F(RequirementsPageTest, OnlyStyleInputsOfTheEstimateMoveTheReference) {
    add_two_chapter_novel();
    authorize(1, 2);
    RequirementsPage page(ctx);
    const QString reference = named<QLabel>(page, "sourceReference")->text();
    choose(named<QComboBox>(page, "dialogueCombo"), "HIGH");
    choose(named<QComboBox>(page, "actionCombo"), "SHOWCASE");
    EXPECT_EQ(named<QLabel>(page, "sourceReference")->text(), reference);
    // Going from LOW to NONE raises the estimate for the same 6,000 characters from 15 to 20
    // episodes to 17 to 21.
    choose(named<QComboBox>(page, "narrationCombo"), "NONE");
    EXPECT_NE(named<QLabel>(page, "sourceReference")->text(), reference);
    EXPECT_TRUE(named<QLabel>(page, "sourceReference")->text().contains("约17–21集"))
        << named<QLabel>(page, "sourceReference")->text().toStdString();
}

// Follows one page through a refused save, a plain save and a save that continues. The callback
// counts how often the page moved on.
TEST_F(RequirementsPageTest, SavingReportsAndContinuesOnlyAfterSuccess) {
    int continued = 0;
    RequirementsPage page(ctx, [&] { ++continued; });
    continue_button(page)->click();
    // ASSERT, because the next line reads the last message and there must be one.
    ASSERT_EQ(messages(), (std::vector<QString>{"需求无法保存|请填写客户的原始需求。"}));
    EXPECT_EQ(prompts->messages.back().icon, Prompter::Icon::Warning);
    EXPECT_EQ(continued, 0);
    EXPECT_FALSE(RequirementService().get(ctx).has_value());

    // The spaces around the text check that the request is stored trimmed.
    named<QPlainTextEdit>(page, "requestEdit")->setPlainText("  想做20分钟左右  ");
    choose(named<QComboBox>(page, "durationModeCombo"), "RANGE");
    spin(page, "总时长最多")->setValue(30);
    // The plain save reports its success in a message box and stays on the page, so the count
    // remains 0.
    named<QPushButton>(page, "requirementsSave")->click();
    EXPECT_EQ(messages().back(),
              "需求已保存|客户需求已保存，预计约 20 集；最终集数和每集时长会根据剧情密度智能安排。");
    EXPECT_EQ(continued, 0);
    const auto stored = RequirementService().get(ctx);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->raw_request, "想做20分钟左右");
    EXPECT_EQ(stored->duration_mode, "RANGE");
    EXPECT_EQ(stored->max_total_minutes, 30);
    EXPECT_EQ(project_status(), "REQUIREMENTS_CONFIRMED");

    // Continuing after a successful save moves on without a message of its own, so the number of
    // messages must not grow.
    const std::size_t shown = prompts->messages.size();
    continue_button(page)->click();
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(prompts->messages.size(), shown);
}

// A disk that takes no write: the page names it (never SQLite's own text), keeps the typed text and does
// not continue.
TEST_F(RequirementsPageTest, AReadOnlyOrFullDiskIsNamedAndTheTextStays) {
    int continued = 0;
    RequirementsPage page(ctx, [&] { ++continued; });
    // Long enough that the database must grow to hold it.
    const QString typed = QStringLiteral("想做20分钟左右") + QString(200000, QLatin1Char('x'));
    named<QPlainTextEdit>(page, "requestEdit")->setPlainText(typed);
    struct Case {
        const char* pragma;
        const char* message_start;
    };
    // query_only refuses every write. SQLite does not set max_page_count below the current size of
    // the database, so a limit of 1 means no further growth, and the long text then fails for lack
    // of space.
    for (const Case& c : {Case{"PRAGMA query_only=ON", "需求无法保存|项目文件夹没有写入权限"},
                          Case{"PRAGMA max_page_count=1", "需求无法保存|磁盘空间不足"}}) {
        SCOPED_TRACE(c.pragma);
        db::connect_hook_for_tests() = [&](db::Connection& conn) { conn.exec(c.pragma); };
        continue_button(page)->click();
        // Cleared straight after the click: the hook refers to the loop's variable, and the later
        // read should open its connection without the limit.
        db::connect_hook_for_tests() = nullptr;
        EXPECT_TRUE(messages().back().startsWith(c.message_start)) << messages().back().toStdString();
        EXPECT_EQ(named<QPlainTextEdit>(page, "requestEdit")->toPlainText(), typed);
        EXPECT_EQ(continued, 0);
    }
    EXPECT_FALSE(RequirementService().get(ctx).has_value());
}

// Covers the three answers to the question asked on leaving: Cancel stays, Discard leaves without
// storing, Save stores and then leaves.
TEST_F(RequirementsPageTest, LeavingWithUnsavedChangesAsks) {
    using Choice = Prompter::SaveChoice;
    const QString question = "客户需求尚未保存|客户需求有未保存的修改。是否先保存？";
    struct Case {
        const char* name;
        Choice answer;
        bool leaves;
        bool stored;
    };
    for (const Case c :
         {Case{"stay", Choice::Cancel, false, false}, Case{"discard", Choice::Discard, true, false},
          Case{"save", Choice::Save, true, true}}) {
        SCOPED_TRACE(c.name);
        // Each round starts without a stored requirement and with a new page, so that the result
        // of one answer cannot carry over to the next.
        write([](db::Connection& conn) { db::execute(conn, "DELETE FROM requirements"); });
        prompts->save_questions.clear();
        RequirementsPage page(ctx);
        // Nothing typed: nothing asked.
        EXPECT_TRUE(page.confirm_leave());
        EXPECT_TRUE(prompts->save_questions.empty());

        named<QPlainTextEdit>(page, "requestEdit")->setPlainText("想做20分钟左右的悬疑短剧");
        // Queued before confirm_leave, which takes its answer from here without showing a dialog.
        prompts->save_choices = {c.answer};
        EXPECT_EQ(page.confirm_leave(), c.leaves);
        EXPECT_EQ(prompts->save_questions, std::vector<QString>{question});
        EXPECT_EQ(RequirementService().get(ctx).has_value(), c.stored);
        EXPECT_EQ(named<QPlainTextEdit>(page, "requestEdit")->toPlainText(), "想做20分钟左右的悬疑短剧");
        // After Discard the typed text is still in the field but no longer counts as unsaved.
        // After Cancel it does, so leaving would ask again.
        EXPECT_EQ(page.has_unsaved_changes(), !c.leaves);
    }
}

// Needs no project, only the panel. Laying out again is tied to crossing the width limit and not
// to each resize, which layout_count makes visible.
TEST(AdvancedPanel, LaysOutAgainOnlyWhenCompactnessChanges) {
    QWidget host; // a visible parent without a layout, so that resizes reach the panel at once
    std::vector<std::pair<QString, QWidget*>> pairs;
    std::vector<QWidget*> fields;
    for (int k = 0; k < 10; ++k) {
        fields.push_back(new QLabel(QString::number(k)));
        pairs.emplace_back(QStringLiteral("字段%1").arg(k), fields.back());
    }
    // The host is its parent and deletes it, so the test does not.
    auto* panel = new ResponsiveAdvancedPanel(pairs, &host);
    host.resize(900, 600);
    panel->resize(700, 400);
    host.show();
    EXPECT_EQ(panel->title(), "高级设置");
    EXPECT_FALSE(panel->is_compact());
    EXPECT_EQ(panel->layout_count(), 1);
    // Gives the grid cell of field k as (row, column). The spans are read only because
    // getItemPosition asks for them.
    auto position = [&](int k) {
        int row = -1, column = -1, rows = 0, columns = 0;
        panel->grid()->getItemPosition(panel->grid()->indexOf(fields[static_cast<std::size_t>(k)]), &row,
                                       &column, &rows, &columns);
        return std::make_pair(row, column);
    };
    // Wide: pair k in row k div 2, its field in column 1 or 3.
    EXPECT_EQ(position(3), std::make_pair(1, 3));
    EXPECT_EQ(position(8), std::make_pair(4, 1));
    int left = 0, top = 0, right = 0, bottom = 0;
    panel->grid()->getContentsMargins(&left, &top, &right, &bottom);
    EXPECT_EQ(std::vector<int>({left, top, right, bottom}), std::vector<int>({14, 12, 14, 12}));
    EXPECT_EQ(panel->grid()->horizontalSpacing(), 18);
    EXPECT_EQ(panel->grid()->verticalSpacing(), 9);

    // The limit lies at 620: 640 is still wide and lays out nothing new, 619 is compact. Going on
    // to 500 stays compact, so the count is 2 and not 3.
    panel->resize(640, 400);
    EXPECT_EQ(panel->layout_count(), 1);
    panel->resize(619, 400);
    EXPECT_TRUE(panel->is_compact());
    panel->resize(500, 400);
    EXPECT_EQ(panel->layout_count(), 2);
    // Compact puts one pair in each row, so field 3 moves from row 1, column 3 to row 3, column 1.
    EXPECT_EQ(position(3), std::make_pair(3, 1));
    // 620 itself already counts as wide, and the way back costs one more layout.
    panel->resize(620, 400);
    EXPECT_FALSE(panel->is_compact());
    EXPECT_EQ(panel->layout_count(), 3);
}

} // namespace
} // namespace zorvan::test
