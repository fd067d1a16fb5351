// Entry point of the widget tests: an offscreen QApplication around GoogleTest.
#include "core/background_work.h"
#include "ui/canvas/infinite_canvas_dialog.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // The canvas window tests run the web engine, which as root needs its sandbox switched off.
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    zorvan::prepare_canvas_toolkit();
    zorvan::install_settings_canvas_opener();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    // Background writers drained and caches let go before static destruction begins, as in the program.
    zorvan::background_work::stop_all();
    return code;
}
