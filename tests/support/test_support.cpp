/*
 * Gives tests a disposable folder and environment, probes of what the process and a project folder
 * hold, and pictures built in memory. The two guard classes do their work in constructor and
 * destructor, so their scope decides how long a change lasts. The folder search reads the database
 * through SQL first and then the files as bytes, handing files SQLite is using to a forked child.
 * The picture cases start from images Qt encodes, take a PNG apart into chunks, damage or replace
 * them, and reassemble them with matching CRCs. That case table is built once per process and
 * handed out by reference.
 */
#include "support/test_support.h"

#include "core/files.h"
#include "core/text.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorvan::test {

TempDir::TempDir() : path_(files::make_private_temp_dir("zorvan-test-")) {}

TempDir::~TempDir() {
    // The error-code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The child's exit code carries the outcome: 0 when `fn` returned, 3 when it threw, which the
// parent reports as -1. A child ended by kill_self comes back as 9, the number of SIGKILL. When
// the fork itself fails the result is -2 and `fn` has not run.
int run_in_child(const std::function<void()>& fn) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -2;
    }
    if (pid == 0) {
        // Catching everything here keeps an exception from unwinding into the child's copy of the
        // test's own frames.
        try {
            fn();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    // A signal handled by the parent can interrupt the wait with EINTR; the child is still there
    // then, so the wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int posix_locks_held(const std::vector<std::filesystem::path>& files) {
    // A file is named by its device and inode: inode numbers repeat across file systems, and the process
    // may hold locks elsewhere (settings or caches under another mount).
    std::vector<std::string> names;
    for (const auto& file : files) {
        struct stat info {};
        // A file that cannot be examined adds no name, so it cannot match a line of the table.
        if (::stat(file.c_str(), &info) == 0) {
            char name[64];
            // The same spelling as the kernel's table: major and minor in hex with at least two
            // digits, the inode in decimal. Device 8:2 with inode 1311 gives "08:02:1311"; any
            // other padding would make the string comparison below miss.
            std::snprintf(name, sizeof name, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                          static_cast<unsigned long long>(info.st_ino));
            names.emplace_back(name);
        }
    }
    // "1: POSIX  ADVISORY  READ 4242 08:02:1311 128 128"; a waiter's line has "->" after the number.
    std::ifstream table("/proc/locks");
    int held = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        fields >> number >> kind;
        // A waiter is queued for a lock and does not hold it. Its extra token would also shift the
        // fields read next.
        if (kind == "->") {
            continue;
        }
        fields >> mode >> access >> pid >> device;
        if (kind != "POSIX" || pid != std::to_string(::getpid())) {
            continue;
        }
        // Each remaining line is one lock of this process, so two ranges locked in one file count
        // 2. A path passed twice in `files` is counted twice as well.
        held += static_cast<int>(std::count(names.begin(), names.end(), device));
    }
    return held;
}

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(9); // not reached
}

// The old value is read before the new one is set, since setenv would replace it. A variable that
// was set but empty is kept as an empty string, which the destructor restores as set, apart from
// one that was absent.
EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) {
        old_ = std::string(v);
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

EnvGuard::~EnvGuard() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// A text stored in the database can be reported twice, once as a table cell and once as the path
// of project.db, because the file walk covers the database too. The raw read also finds bytes that
// no query returns any more, such as those left in freed pages.
std::vector<std::string> places_holding(const std::filesystem::path& project_root,
                                        const std::string& needle) {
    std::vector<std::string> places;
    const std::filesystem::path db_path = project_root / "project.db";
    // The connection lives only in this block, so it is closed before the file walk asks which
    // databases are in use.
    if (std::filesystem::is_regular_file(db_path)) {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        std::vector<std::string> tables;
        SQLite::Statement list(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (list.executeStep()) {
            tables.push_back(list.getColumn(0).getString());
        }
        // Table and column names cannot be bound as parameters, so they are quoted as SQL
        // identifiers with inner quotes doubled: a"b becomes "a""b".
        const auto quoted = [](const std::string& name) {
            std::string out = "\"";
            for (char ch : name) {
                out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            }
            return out + "\"";
        };
        for (const std::string& table : tables) {
            std::vector<std::string> columns;
            SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
            info.bind(1, table);
            while (info.executeStep()) {
                columns.push_back(info.getColumn(0).getString());
            }
            for (const std::string& column : columns) {
                // The cast lets numbers and blobs be searched like text. The needle is bound, so
                // quotes or wildcards in it have no meaning; instr gives a position from 1, and 0
                // means absent.
                SQLite::Statement hits(db, "SELECT rowid FROM " + quoted(table) + " WHERE instr(CAST(" +
                                               quoted(column) + " AS TEXT), ?) > 0");
                hits.bind(1, needle);
                while (hits.executeStep()) {
                    places.push_back(table + "." + column + " rowid " + hits.getColumn(0).getString());
                }
            }
        }
    }
    auto holds = [&needle](const std::filesystem::path& file) {
        if (!files::database_in_use(file)) {
            return files::read_bytes(file).find(needle) != std::string::npos;
        }
        // A database SQLite works on is read raw by a child: closing a descriptor of it here would drop
        // this process's locks on it. The child fails when it finds the needle.
        return run_in_child([&] {
                   std::ifstream in(file, std::ios::binary);
                   const std::string bytes{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};
                   if (bytes.find(needle) != std::string::npos) {
                       throw std::runtime_error("found");
                   }
               }) != 0;
    };
    std::error_code ec;
    // With the error code, a root that cannot be opened gives an empty walk in place of an
    // exception.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(project_root, ec)) {
        if (entry.is_regular_file() && holds(entry.path())) {
            places.push_back(entry.path().string());
        }
    }
    return places;
}

std::filesystem::path test_data_dir() {
    // A variable that names something other than a directory counts as unset, so a caller has only
    // the empty path to check for.
    if (const char* v = std::getenv("ZORVAN_TEST_DATA")) {
        if (std::filesystem::is_directory(v)) {
            return v;
        }
    }
    return {};
}

Json archive_answer(const std::string& premise, const std::string& tone, const std::string& character,
                    const std::string& identity) {
    return Json{{"story_premise", premise},
                {"genre_tone", tone},
                {"world_rules", Json::array()},
                {"characters", Json::array({Json{{"name", character}, {"identity", identity}}})},
                {"timeline", Json::array()},
                {"chapter_map", Json::array()},
                {"global_foreshadowing", Json::array()},
                {"prohibited_changes", Json::array()},
                {"uncertainties", Json::array()},
                {"interpretations", Json::array()},
                {"source_evidence_index", Json::array()}};
}

// The pixels follow from position and shade alone, so equal arguments give the same image to
// encode. With shade 0, pixel (1, 2) is red 31, green 34 and blue 15, from (1 ^ 2) * 5. Shade
// moves red and blue and leaves green as it is.
std::string picture_bytes(const char* format, int width, int height, int shade) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb((x * 31 + shade) & 255, (y * 17) & 255, ((x ^ y) * 5 + shade) & 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        throw std::runtime_error(std::string("cannot write a test picture as ") + format);
    }
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The segment goes in by plain byte insertion, so the compressed picture stays untouched.
std::string jpeg_with_orientation(const std::string& jpeg, int orientation) {
    // APP1 "Exif": a big-endian TIFF header and one IFD with the single entry Orientation (0x0112, SHORT).
    const std::string tiff = std::string("MM\0\x2A\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                             std::string("\x01\x12\0\x03\0\0\0\x01", 8) +
                             std::string{'\0', static_cast<char>(orientation), '\0', '\0'} +
                             std::string(4, '\0');
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 bytes of payload
    // give 34, stored as 00 22.
    const std::size_t length = payload.size() + 2;
    const std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                                static_cast<char>(length & 0xFF) + payload;
    // Right after the two-byte start marker, unless a JFIF segment (FF E0) comes first. That one
    // must stay first, so its length is added to the 4 bytes before it: a length of 16 puts the
    // insertion at byte 20.
    std::size_t at = 2;
    if (jpeg.size() > 6 && static_cast<unsigned char>(jpeg[2]) == 0xFF &&
        static_cast<unsigned char>(jpeg[3]) == 0xE0) {
        at = 4 +
             ((std::size_t(static_cast<unsigned char>(jpeg[4])) << 8) | static_cast<unsigned char>(jpeg[5]));
    }
    return jpeg.substr(0, at) + segment + jpeg.substr(at);
}

std::pair<int, int> upright_size(const std::string& bytes) {
    QByteArray data = QByteArray::fromStdString(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Must be set before read(), which is where the orientation is applied; without it a sideways
    // photo would report its stored width and height.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    return {image.width(), image.height()};
}

std::filesystem::path write_picture(const std::filesystem::path& path, int shade) {
    const std::string extension = text::to_lower(path.extension().string());
    const char* format = extension == ".png"                           ? "PNG"
                         : extension == ".jpg" || extension == ".jpeg" ? "JPEG"
                         : extension == ".webp"                        ? "WEBP"
                         : extension == ".bmp"                         ? "BMP"
                                                                       : nullptr;
    // Checked before anything is written, so an extension without a format leaves no file behind.
    if (format == nullptr) {
        throw std::runtime_error("no picture format for " + path.string());
    }
    files::write_bytes(path, picture_bytes(format, 8, 6, shade));
    return path;
}

} // namespace zorvan::test

namespace zorvan::test {

namespace {

// The CRC-32 that PNG uses, worked a byte at a time through a table filled on the first call. The
// register starts with all bits set and is inverted at the end.
std::uint32_t crc32_of(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// Each cast keeps the low eight bits of the shifted value: 60000 is 0x0000EA60 and becomes 00 00
// EA 60.
std::string big_endian_bytes(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The chunks of a PNG written by Qt, {type, data}.
std::vector<std::pair<std::string, std::string>> chunks_of(const std::string& png) {
    std::vector<std::pair<std::string, std::string>> chunks;
    // Skips the eight-byte signature. Each chunk then takes 12 bytes besides its data (length,
    // type, CRC), so a 13-byte IHDR moves the position from 8 to 33. The CRC is dropped, as
    // png_of_chunks computes a new one.
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::size_t length = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                                   (std::size_t(p[2]) << 8) | std::size_t(p[3]);
        chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, length));
        at += 12 + length;
    }
    return chunks;
}

// Four bytes a pixel make 134,400,000 bytes when decoded, about 128.2 MiB.
std::string big_photo_jpeg() {
    // Smooth, so that it is quick to write and small, yet decodes as the 33.6 megapixels it has.
    QImage image(6000, 5600, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The divisors keep each channel within a byte across the whole picture: at most 5999
            // / 24 = 249, 5599 / 22 = 254 and 11598 / 46 = 252.
            line[x] = qRgb(x / 24, y / 22, (x + y) / 46);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

std::string png_of_chunks(const std::vector<std::pair<std::string, std::string>>& chunks) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    for (const auto& [type, data] : chunks) {
        // The CRC covers type and data but not the length. Data is taken as given, so a chunk may
        // hold nonsense and still be well formed.
        png += big_endian_bytes(static_cast<std::uint32_t>(data.size())) + type + data +
               big_endian_bytes(crc32_of(type + data));
    }
    return png;
}

// A refusal without the placeholder, such as the one for a file named .gif, is a whole message and
// comes back unchanged.
std::string refusal_for(const PictureCase& c, const std::string& name) {
    return text::replace_all(c.refusal, "{name}", "“" + name + "”");
}

const std::vector<PictureCase>& picture_cases(bool with_big_photo) {
    static const std::vector<PictureCase> small = [] {
        const std::string unreadable = "{name}不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。";
        const std::string png = picture_bytes("PNG", 64, 48);
        const auto chunks = chunks_of(png);
        std::string ihdr;
        std::string idat;
        for (const auto& [type, data] : chunks) {
            if (type == "IHDR") {
                ihdr = data;
            } else if (type == "IDAT") {
                // The IDAT chunks of a PNG together form one compressed stream, so their data is
                // joined before it is damaged.
                idat += data;
            }
        }
        // Compressed data that is no deflate stream, under a correct CRC.
        std::string garbage = idat.substr(0, 2) + std::string(idat.size() - 2, '\xFF');
        const std::string broken_zlib = png_of_chunks({{"IHDR", ihdr}, {"IDAT", garbage}, {"IEND", ""}});
        // One bit of the pixel data changed, the CRC left as it was.
        std::string wrong_crc = png;
        const std::size_t idat_at = png.find("IDAT");
        // Four bytes past the chunk's type its data begins; the XOR flips a single bit halfway
        // through the stream's length.
        wrong_crc[idat_at + 4 + idat.size() / 2] ^= 0x10;
        // The download that stopped half-way through the pixel data, closed as if whole.
        const std::string cut =
            png_of_chunks({{"IHDR", ihdr}, {"IDAT", idat.substr(0, idat.size() / 2)}, {"IEND", ""}});
        // A header that promises 60000 × 60000 (14 GB of pixels) and a few bytes of data.
        std::string bomb_header =
            big_endian_bytes(60000) + big_endian_bytes(60000) + std::string("\x08\x02\0\0\0", 5);
        const std::string bomb =
            png_of_chunks({{"IHDR", bomb_header},
                           {"IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)},
                           {"IEND", ""}});
        // A photo whose download stopped at 60 %: libjpeg decodes it with a grey lower part and a warning.
        const std::string photo = picture_bytes("JPEG", 160, 120);
        const std::string cut_photo = photo.substr(0, photo.size() * 6 / 10);
        // A real 1 × 1 GIF.
        static const char GIF_BYTES[] =
            "GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0"
            "\x01\0\x01\0\0\x02\x02\x44\x01\0;";
        // The array holds zero bytes, so its size is passed, less the literal's own terminator.
        const std::string gif(GIF_BYTES, sizeof GIF_BYTES - 1);
        // Fields are label, name, bytes, stored extension and refusal. The extension follows the
        // content, not the name: a JPEG handed in as photo.png is stored as .jpg, while b.JPEG
        // keeps its kind and becomes .jpeg.
        return std::vector<PictureCase>{
            {"png", "a.png", png, ".png", ""},
            {"jpeg named .jpeg", "b.JPEG", picture_bytes("JPEG", 64, 48), ".jpeg", ""},
            {"jpeg named .png", "photo.png", picture_bytes("JPEG", 64, 48), ".jpg", ""},
            {"webp", "c.webp", picture_bytes("WEBP", 64, 48), ".webp", ""},
            {"phone photo stored sideways (orientation 6)", "upright.jpg",
             jpeg_with_orientation(picture_bytes("JPEG", 64, 48), 6), ".jpg", ""},
            {"jpeg with bytes after its end", "motion.jpg", photo + std::string(3000, 'm'), ".jpg", ""},
            {"jpeg cut at 60 %", "half.jpg", cut_photo, "", unreadable},
            {"png whose data is no deflate stream", "broken_zlib.png", broken_zlib, "", unreadable},
            {"png with a wrong CRC", "wrong_crc.png", wrong_crc, "", unreadable},
            {"png cut in its data, IEND appended", "cut.png", cut, "", unreadable},
            {"header-only bomb of 60000 × 60000", "bomb.png", bomb, "",
             "{name}太大，无法使用：图片每边最多 20000 像素、总共最多 1 亿像素，这张是 60000 × 60000。"},
            {"text named .png", "notes.png", "这不是图片，只是文字。", "", unreadable},
            {"gif named .png", "moving.png", gif, "", unreadable},
            {"bmp named .jpg", "old.jpg", picture_bytes("BMP", 64, 48), "", unreadable},
            {"empty file", "empty.webp", "", "", unreadable},
            {"gif under its own name", "moving.gif", gif, "", "参考图仅支持 PNG、JPG、JPEG 或 WEBP。"},
        };
    }();
    // The large photo is encoded only once a caller asks for it, so tests that pass false do not
    // pay for it.
    if (!with_big_photo) {
        return small;
    }
    static const std::vector<PictureCase> all = [] {
        std::vector<PictureCase> cases = small;
        cases.push_back({"33.6-megapixel photo", "photo6000.jpg", big_photo_jpeg(), ".jpg", ""});
        return cases;
    }();
    return all;
}

} // namespace zorvan::test
