// The picture check that every bind, image answer, canvas pull and export runs before it takes a file: a
// 12-megapixel photo must cost no more than a thumbnail, as only the header and the end of the file are
// read (the PNG chunks are walked only when the end does not close the picture), never the pixels (aim:
// under 5 ms per check of the large PNG, JPEG and WEBP, where decoding them takes hundreds).

#include "support/test_support.h"

#include "core/pictures.h"

#include <QImage>
#include <QString>

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>

using namespace zorvan;
namespace fs = std::filesystem;

namespace {

// Noise, so that the files stay as large as a camera's.
const fs::path& picture(const char* format) {
    static test::TempDir dir;
    static std::map<std::string, fs::path> made;
    auto found = made.find(format);
    if (found != made.end()) {
        return found->second;
    }
    QImage image(4000, 3000, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] = random() | 0xFF000000u;
        }
    }
    const fs::path path = dir / (std::string("photo.") + format);
    image.save(QString::fromStdString(path.string()), format, 95);
    return made.emplace(format, path).first->second;
}

void BM_CheckLargePicture(benchmark::State& state, const char* format) {
    const fs::path& path = picture(format);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pictures::kind_of_file(path));
    }
    state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(BM_CheckLargePicture, png, "png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckLargePicture, jpeg, "jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckLargePicture, webp, "webp")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
