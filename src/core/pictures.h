#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Whether a file or a reply really holds a PNG, JPEG or WEBP picture, whatever its name says. Every place
// where a picture enters a project or is handed on asks here, so that a text file named .png is refused
// alike everywhere and no file is stored under a name that misstates its kind.
namespace zorvan::pictures {

enum class Kind { png, jpeg, webp };

// The user's messages of a refused reference picture.
inline constexpr const char* UNSUPPORTED_TEXT = "参考图仅支持 PNG、JPG、JPEG 或 WEBP。";
// "“{name}”" is put in front.
inline constexpr const char* NOT_READABLE_TEXT = "不是可读取的图片，请选择 PNG、JPG、JPEG 或 WEBP 图片。";

// The kind that the first bytes announce (the signature alone); nothing for anything else.
std::optional<Kind> signature_kind(std::string_view head);

// The kind of a PNG, JPEG or WEBP picture whose signature and header read with a size and, for PNG and
// WEBP, whose declared length the file holds (a cut-off copy is refused); nothing otherwise. Reads the
// header and the PNG chunk lengths only, never the pixels, so that a large picture costs no more than a
// small one. A JPEG cut off after its header still counts: decoders show what it holds.
std::optional<Kind> kind_of_file(const std::filesystem::path& file);
std::optional<Kind> kind_of_bytes(std::string_view bytes);

// ".png", ".jpg" or ".webp".
std::string extension_of(Kind kind);
// "image/png", "image/jpeg" or "image/webp".
std::string mime_type_of(Kind kind);
// Whether an extension (with its dot, any case) is one of ".png", ".jpg", ".jpeg" and ".webp".
bool is_picture_extension(std::string_view extension);
// The extension a picture of this kind is stored under: the given one in lower case when it names the
// kind (".jpeg" stays), else the kind's (a JPEG named .png is stored as .jpg).
std::string stored_extension(std::string_view extension, Kind kind);

// For a picture the user hands in as a reference: its stored extension, or a ValueError with
// UNSUPPORTED_TEXT (another extension) or "“{name}”" NOT_READABLE_TEXT (the content is no such picture).
std::string reference_extension(const std::filesystem::path& file);

} // namespace zorvan::pictures
