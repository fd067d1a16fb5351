#include "core/pictures.h"

#include "core/errors.h"
#include "core/text.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QString>

#include <cstdint>

namespace zorvan::pictures {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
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

// Walks the chunk lengths up to IEND without reading their data: a copy cut off anywhere before its end
// is refused. Bytes after IEND do not count.
bool png_is_whole(QIODevice& device) {
    const qint64 size = device.size();
    qint64 position = static_cast<qint64>(PNG_SIGNATURE.size());
    unsigned char head[8];
    while (position + 12 <= size) {
        if (!device.seek(position) || device.read(reinterpret_cast<char*>(head), 8) != 8) {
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
bool webp_is_whole(QIODevice& device) {
    unsigned char head[12];
    if (!device.seek(0) || device.read(reinterpret_cast<char*>(head), 12) != 12) {
        return false;
    }
    const std::uint32_t riff_length = little_endian(head + 4);
    return riff_length >= 4 && static_cast<qint64>(riff_length) + 8 <= device.size();
}

std::optional<Kind> kind_of_device(QIODevice& device) {
    char head[12];
    const qint64 got = device.read(head, sizeof head);
    const std::optional<Kind> kind = signature_kind(std::string_view(head, got > 0 ? std::size_t(got) : 0));
    if (!kind) {
        return std::nullopt;
    }
    if ((*kind == Kind::png && !png_is_whole(device)) || (*kind == Kind::webp && !webp_is_whole(device))) {
        return std::nullopt;
    }
    if (!device.seek(0)) {
        return std::nullopt;
    }
    // The format is fixed by the signature, so no other handler gets a say; the size comes from the
    // header alone.
    QImageReader reader(&device, names_of(*kind).format);
    reader.setDecideFormatFromContent(false);
    if (!reader.canRead()) {
        return std::nullopt;
    }
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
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
    // Unbuffered: the PNG walk reads eight bytes per chunk, not a buffer's worth.
    QFile device(QString::fromStdString(file.string()));
    if (!device.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return std::nullopt;
    }
    return kind_of_device(device);
}

std::optional<Kind> kind_of_bytes(std::string_view bytes) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer device(&data);
    if (!device.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return kind_of_device(device);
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
