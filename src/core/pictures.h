#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class QImage;

// What counts as a picture, everywhere a picture enters a project or is handed on: a PNG, JPEG or WEBP
// file that decodes completely (for PNG its compressed data and every checksum included) within the
// limits below, whatever its name says. A picture past the limits is refused from its header alone,
// before any pixel is decoded; everything the program does with an accepted picture works up to them.
//
// A check decodes the whole picture and so takes as long as showing it (a 50-megapixel photo: about half
// a second): no caller on the GUI thread checks or decodes; previews read scaled.
namespace zorvan::pictures {

enum class Kind { png, jpeg, webp };

// The limits of an accepted picture.
inline constexpr int MAX_SIDE = 20000;
inline constexpr long long MAX_PIXELS = 100'000'000;
inline constexpr std::uintmax_t MAX_FILE_BYTES = 512ull * 1024 * 1024;
// Qt refuses to decode into more than this (its default, 128 MB, stops at about 33 megapixels): a
// picture at the limits, 16 bits a channel, fits.
inline constexpr int DECODE_ALLOCATION_LIMIT_MB = 800;

// The user's messages of a refused reference picture.
inline constexpr const char* UNSUPPORTED_TEXT = "参考图仅支持 PNG、JPG、JPEG 或 WEBP。";
// "“{name}”" is put in front.
inline constexpr const char* NOT_READABLE_TEXT = "不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。";
inline constexpr const char* MISSING_TEXT = "没有找到选择的参考图。";

// Why a file or reply is no picture.
enum class Problem { none, missing, not_regular, unreadable, too_many_pixels, too_many_bytes };

struct Checked {
    std::optional<Kind> kind; // set exactly when the picture is accepted
    Problem problem = Problem::unreadable;
    int width = 0;  // from the header, when it could be read, as the picture is shown (its orientation
    int height = 0; // tag applied: a phone's upright photo stored sideways is taller than wide)
    explicit operator bool() const { return kind.has_value(); }
};

// The kind that the first bytes announce (the signature alone); nothing for anything else.
std::optional<Kind> signature_kind(std::string_view head);

// The full check of bytes held in memory.
Checked check_bytes(std::string_view bytes);

// A file read once and checked: `bytes` are exactly what was checked (empty when refused before reading),
// so that a caller keeps what it checked even when the file changes afterwards. A link is followed; a
// folder, pipe or device is refused without being read (a pipe never blocks).
struct Loaded {
    std::string bytes;
    Checked checked;
};
Loaded load_file(const std::filesystem::path& file);
Checked check_file(const std::filesystem::path& file);

// Shorthands: the kind of an accepted picture, nothing otherwise.
std::optional<Kind> kind_of_file(const std::filesystem::path& file);
std::optional<Kind> kind_of_bytes(std::string_view bytes);

// A quick look that decodes nothing: the kind a regular file's header announces with a size within the
// limits (for PNG and WEBP, the file also as long as its chunks say), or why not. A picture it accepts may
// still fail the full check (a JPEG cut short, for one); for listing what is there before the work that
// checks.
Checked check_file_header(const std::filesystem::path& file);

// The file's name as valid UTF-8 for a message (a byte that is no UTF-8 shows as U+FFFD).
std::string display_name(const std::filesystem::path& file);
// The user's message for a refused picture named `name` (MISSING_TEXT for a missing file).
std::string refusal_text(const Checked& checked, std::string_view name);
// What follows the name in that message for a picture past the limits ("太大，无法使用：…", its size
// included); empty for any other problem.
std::string past_limits_text(const Checked& checked);

// ".png", ".jpg" or ".webp".
std::string extension_of(Kind kind);
// "image/png", "image/jpeg" or "image/webp".
std::string mime_type_of(Kind kind);
// "png", "jpeg" or "webp", as Qt's image readers and writers name the format.
const char* format_of(Kind kind);
// Whether an extension (with its dot, any case) is one of ".png", ".jpg", ".jpeg" and ".webp".
bool is_picture_extension(std::string_view extension);
// The extension a picture of this kind is stored under: the given one in lower case when it names the
// kind (".jpeg" stays), else the kind's (a JPEG named .png is stored as .jpg).
std::string stored_extension(std::string_view extension, Kind kind);

// A picture the user hands in as a reference, read once: its bytes, kind and stored extension; or a
// ValueError with UNSUPPORTED_TEXT (another extension, checked first) or refusal_text, a
// FileNotFoundError with MISSING_TEXT when the file is gone.
struct Reference {
    std::string bytes;
    Kind kind = Kind::png;
    std::string extension;
};
Reference load_reference(const std::filesystem::path& file);
// The same, keeping only the stored extension.
std::string reference_extension(const std::filesystem::path& file);

// Raises Qt's decode allocation limit to DECODE_ALLOCATION_LIMIT_MB. Every decode below does it; the
// program also does it at start, for decodes elsewhere.
void allow_pictures_up_to_the_limits();

// A preview: the picture read scaled so that it fits `max_side` × `max_side` (never enlarged), its
// orientation applied; a null image for anything that is no accepted picture's header or fails to
// decode. A JPEG is decoded at the reduced size directly, so that it costs a preview's memory.
QImage read_preview(const std::filesystem::path& file, int max_side);
QImage read_preview_of_bytes(std::string_view bytes, int max_side);

} // namespace zorvan::pictures
