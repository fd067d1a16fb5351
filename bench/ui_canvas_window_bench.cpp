// The canvas window as it appears: the real web view showing a page of small pictures, as a board shows
// them, under the display the process gets (the real window: QT_QPA_PLATFORM=xcb under Xvfb; offscreen
// otherwise). Blocks are the lateness of a 5 ms timer on the GUI thread, from the moment the window is
// shown until its page has loaded and painted, and a second more. Each of REPEATS windows is a new one,
// the first paying for the web engine's start. That is the window drawn in this process, as it is only
// when its own process cannot be started. Then the same for the window as the program opens it, in its
// own process, on a loopback canvas page: the blocks are those of the program's GUI thread. Aim: every
// block of the program under 50 ms. Last line:
//   CANVAS-WINDOW repeats=.. block_ms_max=.. block_ms_median=.. first_window_block_ms=.. load_ms_median=..
//     process_block_ms_max=.. process_block_ms_median=.. process_load_ms_median=..
#include "fakes/fake_canvas_service.h"
#include "ui/canvas/canvas_window_process.h"
#include "ui/canvas/infinite_canvas_dialog.h"
#include "ui_bench_support.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QUrl>
#include <QWebEngineView>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace zorvan;
using namespace zorvan::ui_bench;
namespace fs = std::filesystem;

namespace {

constexpr int REPEATS = 6;
constexpr int PICTURES = 12;
constexpr int SETTLE_MS = 1000;

// A page of small pictures in `folder`, as the canvas shows pushed references.
QString picture_page(const fs::path& folder) {
    QString html = QStringLiteral("<html><body style='background:#1e1f24'>");
    for (int i = 0; i < PICTURES; ++i) {
        QImage image(320, 180, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 30) % 360, 160, 200));
        const fs::path file = folder / ("picture_" + std::to_string(i) + ".png");
        image.save(QString::fromStdString(file.string()), "PNG");
        html += QStringLiteral("<img style='margin:8px' src='%1'>")
                    .arg(QString::fromStdString(file.filename().string()));
    }
    return html + QStringLiteral("</body></html>");
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    prepare_canvas_toolkit();
    QApplication app(argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("canvas_window_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const QString page = picture_page(folder);

    StallProbe probe;
    probe.start();
    Samples blocks;
    Samples loads;
    double first = 0.0;
    for (int repeat = 0; repeat < REPEATS; ++repeat) {
        auto* window = new CanvasWebDialog(QStringLiteral("about:blank"));
        bool loaded = false;
        QObject::connect(window->view(), &QWebEngineView::loadFinished, window,
                         [&](bool ok) { loaded = ok; });
        run_until([&] { return loaded; }, Clock::now(), 20000);
        loaded = false;
        window->view()->setHtml(page, QUrl::fromLocalFile(QString::fromStdString(folder.string()) + "/"));
        probe.restart();
        const Clock::time_point shown = Clock::now();
        window->show();
        const std::optional<double> took = run_until([&] { return loaded; }, shown, 20000);
        run_for(SETTLE_MS);
        loads.add(took.value_or(-1.0));
        blocks.add(probe.worst());
        if (repeat == 0) {
            first = probe.worst();
        }
        for (const StallProbe::Stall& stall : probe.stalls()) {
            std::printf("window %d: block of %.0f ms at %.0f ms\n", repeat + 1, stall.ms, stall.at_ms);
        }
        window->close();
        run_for(200);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);

    test::FakeCanvasService fake;
    const QString canvas_page = QString::fromStdString(fake.base_url()) + "/static/smart-canvas.html?id=1";
    Samples process_blocks;
    Samples process_loads;
    for (int repeat = 0; repeat < REPEATS; ++repeat) {
        auto parent = std::make_unique<QWidget>();
        probe.restart();
        const Clock::time_point shown = Clock::now();
        show_canvas_page(parent.get(), canvas_page);
        auto* process = qobject_cast<CanvasWindowProcess*>(
            parent->property(CANVAS_PROCESS_PROPERTY).value<QPointer<QObject>>().data());
        if (process == nullptr) {
            std::printf("the window process could not be started\n");
            return 1;
        }
        const std::optional<double> took =
            run_until([&] { return !process->loaded_url().isEmpty(); }, shown, 20000);
        run_for(SETTLE_MS);
        process_loads.add(took.value_or(-1.0));
        process_blocks.add(probe.worst());
        for (const StallProbe::Stall& stall : probe.stalls()) {
            std::printf("process window %d: block of %.0f ms at %.0f ms\n", repeat + 1, stall.ms,
                        stall.at_ms);
        }
        parent.reset();
    }
    std::printf("CANVAS-WINDOW repeats=%d block_ms_max=%.0f block_ms_median=%.0f first_window_block_ms=%.0f "
                "load_ms_median=%.0f process_block_ms_max=%.0f process_block_ms_median=%.0f "
                "process_load_ms_median=%.0f\n",
                REPEATS, blocks.max(), blocks.median(), first, loads.median(), process_blocks.max(),
                process_blocks.median(), process_loads.median());
    return 0;
}
