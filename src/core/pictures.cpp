#include "core/pictures.h"

#include "core/errors.h"
#include "core/text.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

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

// `device` holds `size` bytes, which `read_at` reads without moving it.
std::optional<Kind> kind_of_device(QIODevice& device, qint64 size, const ReadAt& read_at) {
    char head[12];
    const qint64 got = std::min<qint64>(size, sizeof head);
    if (!read_at(0, head, got)) {
        return std::nullopt;
    }
    const std::optional<Kind> kind = signature_kind(std::string_view(head, static_cast<std::size_t>(got)));
    if (!kind || (*kind == Kind::png && !png_is_whole(size, read_at)) ||
        (*kind == Kind::webp && !webp_is_whole(size, read_at))) {
        return std::nullopt;
    }
    // The format is fixed by the signature, so no other handler gets a say; the size comes from the
    // header alone.
    QImageReader reader(&device, names_of(*kind).format);
    reader.setDecideFormatFromContent(false);
    if (!reader.canRead()) {
        return std::nullopt;
    }
    const QSize dimensions = reader.size();
    if (!dimensions.isValid() || dimensions.isEmpty()) {
        return std::nullopt;
    }
    return kind;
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

std::optional<Kind> kind_of_file(const fs::path& file) {
    QFile device(QString::fromStdString(file.string()));
    if (!device.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The PNG walk reads eight bytes per chunk, thousands in a photo: straight from the descriptor, and
    // not a buffer's worth each time.
    const int fd = device.handle();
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
    return kind_of_device(device, device.size(), read_at);
}

std::optional<Kind> kind_of_bytes(std::string_view bytes) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer device(&data);
    if (!device.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const qint64 size = static_cast<qint64>(bytes.size());
    auto read_at = [bytes, size](qint64 position, char* out, qint64 count) {
        if (position < 0 || count < 0 || position > size || count > size - position) {
            return false;
        }
        std::memcpy(out, bytes.data() + position, static_cast<std::size_t>(count));
        return true;
    };
    return kind_of_device(device, size, read_at);
}

std::string extension_of(Kind kind) {
    return names_of(kind).extension;
}

std::string mime_type_of(Kind kind) {
    return names_of(kind).mime_type;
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

std::string reference_extension(const fs::path& file) {
    const std::string extension = file.extension().string();
    if (!is_picture_extension(extension)) {
        throw ValueError(UNSUPPORTED_TEXT);
    }
    const std::optional<Kind> kind = kind_of_file(file);
    if (!kind) {
        throw ValueError("“" + file.filename().string() + "”" + NOT_READABLE_TEXT);
    }
    return stored_extension(extension, *kind);
}

} // namespace zorvan::pictures
