// Pictures of the canvas dialogs for a person to look at: runs only when ZORVAN_SCREENSHOT_DIR names a
// folder (ZORVAN_SCREENSHOT_THEME "dark" for the dark theme), best under xvfb-run.
#include "support/named_child.h"
#include "ui/canvas/canvas_push_result_dialog.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui/shell/theme.h"
#include "ui_shell/dialog_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>

#include <cstdlib>

namespace zorvan {
namespace {

// Shows the widget, lets pending events run, grabs it into "<folder>/<name>.png" and hides it
// again, so that one dialog is not left open behind the next.
void save(QWidget& widget, const QString& folder, const QString& name) {
    widget.show();
    test::spin_until([] { return true; }, 0);
    // Handling an event can post further ones, such as layout and repaint requests, so a single
    // pass may not be enough before the grab.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
    // Saving returns false when the folder does not exist or cannot be written; the test then
    // fails, but goes on to the next picture.
    EXPECT_TRUE(widget.grab().save(folder + "/" + name + ".png"));
    widget.hide();
}

TEST(CanvasScreenshots, PushDialogsAddressDialogAndVideoWindow) {
    const char* folder_env = std::getenv("ZORVAN_SCREENSHOT_DIR");
    // An empty value counts as unset. An ordinary run is reported as skipped, not failed.
    if (folder_env == nullptr || *folder_env == '\0') {
        GTEST_SKIP() << "ZORVAN_SCREENSHOT_DIR not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_env);
    const char* theme_env = std::getenv("ZORVAN_SCREENSHOT_THEME");
    // Applied before the first dialog is built. The returned name ends each file name, so light
    // and dark runs can share a folder.
    const QString theme =
        theme::apply_application_theme(QString::fromLocal8Bit(theme_env ? theme_env : "light"));

    // The middle row has neither title nor reasons, so the picture includes the fallback texts
    // too.
    const Json conflicts =
        Json::array({Json{{"unit_index", 3},
                          {"unit_key", "1:3"},
                          {"title", "雨夜追车"},
                          {"reasons", Json::array({"提示词已在画布中修改", "参考图已替换"})}},
                     Json{{"unit_index", 5}, {"unit_key", "1:5"}, {"title", ""}, {"reasons", Json::array()}},
                     Json{{"unit_index", 8},
                          {"unit_key", "1:8"},
                          {"title", "天台对峙"},
                          {"reasons", Json::array({"连线已修改"})}}});
    CanvasPushConflictDialog conflict(nullptr, conflicts);
    // adjustSize() takes the size the content asks for; the fitting step comes after it and so has
    // the last word.
    conflict.adjustSize();
    conflict._fit_to_available_area();
    save(conflict, folder, "push_conflict_" + theme);

    CanvasPushResultDialog result(
        nullptr, QStringLiteral("http://127.0.0.1:3000/static/smart-canvas.html?id=board-1"), false,
        Json{{"created", 1}, {"updated", 2}, {"preserved", 0}, {"overwritten", 1}});
    result.adjustSize();
    result._fit_to_available_area();
    save(result, folder, "push_result_" + theme);

    // With an empty address this is the variant without address field and copy button.
    CanvasPushResultDialog reused(nullptr, QString(), true, Json{{"updated", 3}});
    reused.adjustSize();
    reused._fit_to_available_area();
    save(reused, folder, "push_result_reused_" + theme);

    InfiniteCanvasSettingsDialog address;
    save(address, folder, "canvas_address_" + theme);

    CanvasVideoDialog video;
    // The label is filled by hand, so the window has a realistic title without any video being
    // opened.
    test::named<QLabel>(video, "canvasVideoTitle")->setText(QStringLiteral("第1集 · 分镜3 · 雨夜追车"));
    save(video, folder, "canvas_video_" + theme);
}

} // namespace
} // namespace zorvan
