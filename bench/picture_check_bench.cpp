// The picture check that every bind, image answer, canvas pull and export runs before it takes a file
// decodes the whole picture (a PNG's compressed data and checksums included); a preview reads the picture
// scaled. Measured on a phone photo (12 MP, as PNG, JPEG and WEBP), a 54-megapixel camera JPEG and a
// 25-megapixel PNG, each made here: the check, a full decode and a 280-pixel preview, with the peak memory
// that each adds (peak_mb, from the kernel's high-water mark, reset before each measured run).
// Aims: a 54 MP JPEG is checked in under a second and previewed in under half a second with under 100 MB
// more; a 25 MP PNG checked in under a second and a half. All of it runs off the GUI thread.

#include "support/test_support.h"

#include "core/files.h"
#include "core/pictures.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

struct Made {
    const char* format;
    int width;
    int height;
    bool noise; // a camera's grain keeps the file as large as a real photo's
};

const fs::path& picture(const std::string& key, const Made& made) {
    static test::TempDir dir;
    static std::map<std::string, fs::path> done;
    auto found = done.find(key);
    if (found != done.end()) {
        return found->second;
    }
    QImage image(made.width, made.height, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb smooth = qRgb(x * 255 / made.width, y * 255 / made.height, (x + y) & 255);
            line[x] = made.noise ? (smooth ^ (random() & 0x0F0F0F)) | 0xFF000000u : smooth;
        }
    }
    const fs::path path = dir / (key + "." + QString::fromLatin1(made.format).toLower().toStdString());
    image.save(QString::fromStdString(path.string()), made.format, 90);
    return done.emplace(key, path).first->second;
}

const std::map<std::string, Made>& kinds() {
    static const std::map<std::string, Made> all = {
        {"phone_png", {"PNG", 4000, 3000, true}},      {"phone_jpeg", {"JPEG", 4000, 3000, true}},
        {"phone_webp", {"WEBP", 4000, 3000, true}},    {"camera54mp_jpeg", {"JPEG", 9000, 6000, true}},
        {"large25mp_png", {"PNG", 5000, 5000, false}},
    };
    return all;
}

long long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoll(line.substr(std::string(field).size()));
        }
    }
    return 0;
}

// Runs `work` once more with the peak reset, and reports what it added to the resident size.
template <typename Work> void report_peak(benchmark::State& state, Work work) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long long before = status_kb("VmRSS:");
    work();
    state.counters["peak_mb"] = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
}

void BM_Check(benchmark::State& state, const char* key) {
    const fs::path& path = picture(key, kinds().at(key));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pictures::check_file(path));
    }
    report_peak(state, [&] { benchmark::DoNotOptimize(pictures::check_file(path)); });
    state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}

void BM_FullDecode(benchmark::State& state, const char* key) {
    const fs::path& path = picture(key, kinds().at(key));
    pictures::allow_pictures_up_to_the_limits();
    const QString name = QString::fromStdString(path.string());
    for (auto _ : state) {
        benchmark::DoNotOptimize(QImageReader(name).read());
    }
    report_peak(state, [&] { benchmark::DoNotOptimize(QImageReader(name).read()); });
}

void BM_Preview(benchmark::State& state, const char* key) {
    const fs::path& path = picture(key, kinds().at(key));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pictures::read_preview(path, 280));
    }
    report_peak(state, [&] { benchmark::DoNotOptimize(pictures::read_preview(path, 280)); });
}

// The quick look of the export's listing, which decodes nothing.
void BM_HeaderOnly(benchmark::State& state, const char* key) {
    const fs::path& path = picture(key, kinds().at(key));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pictures::check_file_header(path));
    }
}

#define PICTURE_BENCHMARKS(key)                                                                              \
    BENCHMARK_CAPTURE(BM_Check, key, #key)->Unit(benchmark::kMillisecond)->MinTime(0.5);                     \
    BENCHMARK_CAPTURE(BM_FullDecode, key, #key)->Unit(benchmark::kMillisecond)->MinTime(0.5);                \
    BENCHMARK_CAPTURE(BM_Preview, key, #key)->Unit(benchmark::kMillisecond)->MinTime(0.5);                   \
    BENCHMARK_CAPTURE(BM_HeaderOnly, key, #key)->Unit(benchmark::kMillisecond)

PICTURE_BENCHMARKS(phone_png);
PICTURE_BENCHMARKS(phone_jpeg);
PICTURE_BENCHMARKS(phone_webp);
PICTURE_BENCHMARKS(camera54mp_jpeg);
PICTURE_BENCHMARKS(large25mp_png);

} // namespace

BENCHMARK_MAIN();
