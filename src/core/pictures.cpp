#include "core/pictures.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QSize>
#include <QString>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvan::pictures {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
// The IEND chunk: no data, and its CRC is always the same.
constexpr std::string_view IEND_CHUNK("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
// How much of a PNG's end is searched for it before the chunks are walked.
constexpr qint64 PNG_TAIL_BYTES = 4096;
// A chunk's length field is at most 2^31 - 1.
constexpr std::uint32_t MAX_PNG_CHUNK = 0x7FFFFFFFu;

// Per kind, in the order of Kind: the extension, the media type and the reader's format name.
struct KindNames {
    const char* extension;
    const char* mime_type;
    const char* format;
};
constexpr KindNames NAMES[] = {
    {".png", "image/png", "png"}, {".jpg", "image/jpeg", "jpeg"}, {".webp", "image/webp", "webp"}};

const KindNames& names_of(Kind kind) {
    return NAMES[static_cast<std::size_t>(kind)];
}

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::uint32_t little_endian(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Reads `count` bytes at `position` into `out`; false when they are not all there.
using ReadAt = std::function<bool(qint64 position, char* out, qint64 count)>;

// A whole PNG ends with its IEND chunk, mostly at the very end of the file: one read of the tail says so.
// Otherwise the chunk lengths are walked up to IEND without reading their data, so that bytes after IEND
// still do not count while a copy cut off anywhere before its end is refused.
bool png_is_whole(qint64 size, const ReadAt& read_at) {
    const qint64 tail = std::min<qint64>(size - static_cast<qint64>(PNG_SIGNATURE.size()), PNG_TAIL_BYTES);
    std::string end(static_cast<std::size_t>(std::max<qint64>(tail, 0)), '\0');
    if (tail >= static_cast<qint64>(IEND_CHUNK.size()) && read_at(size - tail, end.data(), tail) &&
        end.find(IEND_CHUNK) != std::string::npos) {
        return true;
    }
    qint64 position = static_cast<qint64>(PNG_SIGNATURE.size());
    unsigned char head[8];
    while (position + 12 <= size) {
        if (!read_at(position, reinterpret_cast<char*>(head), 8)) {
            return false;
        }
        const std::uint32_t length = big_endian(head);
        if (length > MAX_PNG_CHUNK) {
            return false;
        }
        position += 12 + static_cast<qint64>(length);
        if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) == "IEND") {
            return position <= size;
        }
    }
    return false;
}

// The RIFF header names the length of the whole file: a shorter file was cut off.
bool webp_is_whole(qint64 size, const ReadAt& read_at) {
    unsigned char head[12];
    if (!read_at(0, reinterpret_cast<char*>(head), 12)) {
        return false;
    }
    const std::uint32_t riff_length = little_endian(head + 4);
    return riff_length >= 4 && static_cast<qint64>(riff_length) + 8 <= size;
}

// libjpeg only warns about a premature end and fills what is missing grey: a JPEG is whole when its
// markers lead to its end-of-image marker. Segments are skipped by their lengths and the entropy-coded
// data searched for the next marker, so that the end marker of an embedded thumbnail does not count and
// bytes after the end (a phone's motion photo) do not matter.
bool jpeg_is_whole(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t at = 2; // after the start-of-image marker
    while (at < size) {
        const void* found = std::memchr(data + at, 0xFF, size - at);
        if (found == nullptr) {
            return false;
        }
        // Between segments anything before the next marker is skipped, as libjpeg does; inside a scan,
        // a stuffed zero is data and a restart marker belongs to the scan.
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
        while (at < size && data[at] == 0xFF) {
            ++at; // fill bytes
        }
        if (at >= size) {
            return false;
        }
        const unsigned char marker = data[at++];
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            continue;
        }
        if (marker == 0xD9) {
            return true;
        }
        if (at + 2 > size) {
            return false;
        }
        const std::size_t length = (std::size_t(data[at]) << 8) | data[at + 1];
        if (length < 2 || length > size - at) {
            return false;
        }
        at += length;
    }
    return false;
}

// A picture's size fitted into max_side × max_side, never enlarged.
QSize fitted(const QSize& size, int max_side) {
    if (size.width() <= max_side && size.height() <= max_side) {
        return size;
    }
    const double factor = static_cast<double>(max_side) / std::max(size.width(), size.height());
    return QSize(std::max(1, static_cast<int>(std::lround(size.width() * factor))),
                 std::max(1, static_cast<int>(std::lround(size.height() * factor))));
}

bool within_limits(const QSize& size) {
    return size.width() <= MAX_SIDE && size.height() <= MAX_SIDE &&
           static_cast<long long>(size.width()) * size.height() <= MAX_PIXELS;
}

// The header of `bytes`: their kind, and a reader positioned on `device` with its size known; the
// problem otherwise.
struct Header {
    Checked checked; // its size as shown, the orientation applied
    QSize stored;    // the size the reader decodes and scales in, before the orientation
    std::unique_ptr<QImageReader> reader;
};

Header read_header(qint64 size, const ReadAt& read_at, QIODevice& device) {
    Header header;
    char head[12];
    const qint64 got = std::min<qint64>(size, sizeof head);
    const std::optional<Kind> kind =
        read_at(0, head, got) ? signature_kind(std::string_view(head, static_cast<std::size_t>(got)))
                              : std::nullopt;
    if (!kind || (*kind == Kind::png && !png_is_whole(size, read_at)) ||
        (*kind == Kind::webp && !webp_is_whole(size, read_at))) {
        return header;
    }
    // The format is fixed by the signature, so no other handler gets a say.
    header.reader = std::make_unique<QImageReader>(&device, names_of(*kind).format);
    header.reader->setDecideFormatFromContent(false);
    if (!header.reader->canRead()) {
        return header;
    }
    const QSize dimensions = header.reader->size();
    if (!dimensions.isValid() || dimensions.isEmpty()) {
        return header;
    }
    header.stored = dimensions;
    // A phone stores an upright photo sideways with an orientation tag: it is shown, measured and
    // re-encoded as it is meant to be seen.
    header.reader->setAutoTransform(true);
    const QSize shown = header.reader->transformation() & QImageIOHandler::TransformationRotate90
                            ? dimensions.transposed()
                            : dimensions;
    header.checked.width = shown.width();
    header.checked.height = shown.height();
    if (!within_limits(dimensions)) {
        header.checked.problem = Problem::too_many_pixels;
        return header;
    }
    header.checked.kind = kind;
    header.checked.problem = Problem::none;
    return header;
}

Header read_header(std::string_view bytes, QIODevice& device) {
    const qint64 size = static_cast<qint64>(bytes.size());
    auto read_at = [bytes, size](qint64 position, char* out, qint64 count) {
        if (position < 0 || count < 0 || position > size || count > size - position) {
            return false;
        }
        std::memcpy(out, bytes.data() + position, static_cast<std::size_t>(count));
        return true;
    };
    return read_header(size, read_at, device);
}

// Reads the whole of a regular file through its descriptor; false on a read error.
bool read_descriptor(int fd, std::uintmax_t size, std::string& out) {
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break; // the file shrank meanwhile: what was read is what is checked
        }
        done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return true;
}

// Bytes held in memory as a device, and their header read on it: a decode reads `header.reader`.
struct InMemory {
    explicit InMemory(std::string_view bytes)
        : data(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))), device(&data) {
        allow_pictures_up_to_the_limits();
        if (device.open(QIODevice::ReadOnly)) {
            header = read_header(bytes, device);
        }
        if (header.checked.kind == Kind::jpeg && !jpeg_is_whole(bytes)) {
            header.checked.kind.reset();
            header.checked.problem = Problem::unreadable;
        }
    }
    QByteArray data;
    QBuffer device;
    Header header;
};

QImage decode_preview(std::string_view bytes, int max_side) {
    InMemory picture(bytes);
    Header& header = picture.header;
    if (!header.checked) {
        return {};
    }
    // Scaled as stored, turned upright afterwards.
    const QSize& size = header.stored;
    if (fitted(size, max_side) != size) {
        header.reader->setScaledSize(fitted(size, max_side));
    }
    return header.reader->read();
}

} // namespace

std::optional<Kind> signature_kind(std::string_view head) {
    if (head.substr(0, PNG_SIGNATURE.size()) == PNG_SIGNATURE) {
        return Kind::png;
    }
    if (head.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) {
        return Kind::jpeg;
    }
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") {
        return Kind::webp;
    }
    return std::nullopt;
}

void allow_pictures_up_to_the_limits() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(DECODE_ALLOCATION_LIMIT_MB); });
}

Checked check_bytes(std::string_view bytes) {
    if (bytes.size() > MAX_FILE_BYTES) {
        Checked refused;
        refused.problem = Problem::too_many_bytes;
        return refused;
    }
    InMemory picture(bytes);
    Header& header = picture.header;
    if (!header.checked) {
        return header.checked;
    }
    // A JPEG decoded at an eighth of its size still has every block of its data decoded, at a fraction
    // of the memory; PNG and WEBP are decoded whole, which checks PNG's compressed data and checksums.
    if (*header.checked.kind == Kind::jpeg) {
        header.reader->setScaledSize(
            QSize((header.stored.width() + 7) / 8, (header.stored.height() + 7) / 8));
    }
    if (header.reader->read().isNull()) {
        Checked refused;
        refused.width = header.checked.width;
        refused.height = header.checked.height;
        return refused;
    }
    return header.checked;
}

namespace {

// The bytes of a regular file, read once; `problem` is none when they were read (the check is the
// caller's).
Loaded read_regular_file(const fs::path& file) {
    Loaded loaded;
    if (files::database_in_use(file)) {
        return loaded; // never opened: closing it would drop SQLite's locks
    }
    // Non-blocking, so that a pipe put where the file was never holds the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        loaded.checked.problem = errno == ENOENT || errno == ENOTDIR ? Problem::missing : Problem::unreadable;
        return loaded;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return loaded;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        loaded.checked.problem = Problem::not_regular;
        return loaded;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_FILE_BYTES) {
        ::close(fd);
        loaded.checked.problem = Problem::too_many_bytes;
        return loaded;
    }
    const bool read = read_descriptor(fd, static_cast<std::uintmax_t>(info.st_size), loaded.bytes);
    ::close(fd);
    if (!read) {
        loaded.bytes.clear();
        return loaded;
    }
    loaded.checked.problem = Problem::none;
    return loaded;
}

} // namespace

Loaded load_file(const fs::path& file) {
    Loaded loaded = read_regular_file(file);
    if (loaded.checked.problem == Problem::none) {
        loaded.checked = check_bytes(loaded.bytes);
    }
    return loaded;
}

Checked check_file_header(const fs::path& file) {
    Checked refused;
    if (files::database_in_use(file)) {
        return refused; // never opened: closing it would drop SQLite's locks
    }
    // Non-blocking, so that a pipe never holds the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refused.problem = errno == ENOENT || errno == ENOTDIR ? Problem::missing : Problem::unreadable;
        return refused;
    }
    QFile device;
    if (!device.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refused;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return refused;
    }
    if (!S_ISREG(info.st_mode)) {
        refused.problem = Problem::not_regular;
        return refused;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > MAX_FILE_BYTES) {
        refused.problem = Problem::too_many_bytes;
        return refused;
    }
    // The PNG walk reads eight bytes per chunk, thousands in a photo: straight from the descriptor.
    auto read_at = [fd](qint64 position, char* out, qint64 count) {
        while (count > 0) {
            const ssize_t got =
                ::pread(fd, out, static_cast<std::size_t>(count), static_cast<off_t>(position));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            out += got;
            position += got;
            count -= got;
        }
        return true;
    };
    return read_header(static_cast<qint64>(info.st_size), read_at, device).checked;
}

Checked check_file(const fs::path& file) {
    return load_file(file).checked;
}

std::optional<Kind> kind_of_file(const fs::path& file) {
    return check_file(file).kind;
}

std::optional<Kind> kind_of_bytes(std::string_view bytes) {
    return check_bytes(bytes).kind;
}

std::string display_name(const fs::path& file) {
    const std::string name = file.filename().string();
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toStdString();
}

std::string refusal_text(const Checked& checked, std::string_view name) {
    const std::string quoted = "“" + std::string(name) + "”";
    switch (checked.problem) {
    case Problem::missing:
        return MISSING_TEXT;
    case Problem::not_regular:
        return quoted + "不是普通文件（可能是文件夹、管道或设备），请选择 PNG、JPG、JPEG 或 WEBP 图片。";
    case Problem::too_many_pixels:
    case Problem::too_many_bytes:
        return quoted + past_limits_text(checked);
    case Problem::none:
    case Problem::unreadable:
        break;
    }
    return quoted + NOT_READABLE_TEXT;
}

std::string past_limits_text(const Checked& checked) {
    switch (checked.problem) {
    case Problem::too_many_pixels:
        return fmt::format("太大，无法使用：图片每边最多 {} 像素、总共最多 1 亿像素，这张是 {} × {}。",
                           MAX_SIDE, checked.width, checked.height);
    case Problem::too_many_bytes:
        return fmt::format("太大，无法使用：图片文件最多 {} MB。", MAX_FILE_BYTES / (1024 * 1024));
    default:
        return {};
    }
}

std::string extension_of(Kind kind) {
    return names_of(kind).extension;
}

std::string mime_type_of(Kind kind) {
    return names_of(kind).mime_type;
}

const char* format_of(Kind kind) {
    return names_of(kind).format;
}

bool is_picture_extension(std::string_view extension) {
    const std::string lower = text::to_lower(extension);
    return lower == ".png" || lower == ".jpg" || lower == ".jpeg" || lower == ".webp";
}

std::string stored_extension(std::string_view extension, Kind kind) {
    const std::string lower = text::to_lower(extension);
    if (lower == extension_of(kind) || (kind == Kind::jpeg && lower == ".jpeg")) {
        return lower;
    }
    return extension_of(kind);
}

Reference load_reference(const fs::path& file) {
    const std::string name = display_name(file);
    // Gone or no file at all is said first: a folder has no picture's extension either.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            throw FileNotFoundError(MISSING_TEXT);
        }
        throw ValueError(refusal_text(Checked{}, name));
    }
    if (!S_ISREG(info.st_mode)) {
        Checked checked;
        checked.problem = Problem::not_regular;
        throw ValueError(refusal_text(checked, name));
    }
    const std::string extension = file.extension().string();
    if (!is_picture_extension(extension)) {
        throw ValueError(UNSUPPORTED_TEXT);
    }
    Loaded loaded = load_file(file);
    if (!loaded.checked) {
        if (loaded.checked.problem == Problem::missing) {
            throw FileNotFoundError(MISSING_TEXT);
        }
        throw ValueError(refusal_text(loaded.checked, name));
    }
    Reference reference;
    reference.kind = *loaded.checked.kind;
    reference.extension = stored_extension(extension, reference.kind);
    reference.bytes = std::move(loaded.bytes);
    return reference;
}

std::string reference_extension(const fs::path& file) {
    return load_reference(file).extension;
}

QImage read_preview(const fs::path& file, int max_side) {
    // The preview is the check's decode at a smaller size: checking first would decode twice.
    const Loaded loaded = read_regular_file(file);
    return loaded.checked.problem == Problem::none ? decode_preview(loaded.bytes, max_side) : QImage();
}

QImage read_preview_of_bytes(std::string_view bytes, int max_side) {
    return decode_preview(bytes, max_side);
}

} // namespace zorvan::pictures
