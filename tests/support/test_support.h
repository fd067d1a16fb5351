#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::test {

// A private temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope of the guard.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The user's message of the Error that `fn` raises, or "(no error)".
template <class F> std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Runs `fn` in a forked child, as a separate process that a test can kill at an exact point, and waits
// for it. Returns the signal that ended the child, or 0 when `fn` returned (-1 when it threw). The child
// leaves with _exit and never runs the rest of the test.
int run_in_child(const std::function<void()>& fn);
// How many POSIX record locks this process holds on `files` (as /proc/locks lists them; SQLite takes its
// locks on a database and its "-shm" this way). Files that are not there count nothing.
int posix_locks_held(const std::vector<std::filesystem::path>& files);
// Ends the calling process at once with SIGKILL, as a crash or a power cut would: no clean-up runs.
[[noreturn]] void kill_self();

// Every place under a project folder that holds `needle`: "<table>.<column> rowid <n>" for each text
// value of each table of project.db, and the path of each file (any file, read as bytes). Empty when none.
std::vector<std::string> places_holding(const std::filesystem::path& project_root, const std::string& needle);

// The model's story-archive answer for a short novel: its premise, tone and one character, every other
// list the archive asks for present and empty.
Json archive_answer(const std::string& premise, const std::string& tone, const std::string& character,
                    const std::string& identity);

// The shared test data folder (shared/data beside the repository); empty when absent.
std::filesystem::path test_data_dir();

// The bytes of a small real picture in `format` ("PNG", "JPEG", "WEBP", "BMP", as QImage names them);
// `shade` varies its pixels, so that two pictures can differ.
std::string picture_bytes(const char* format, int width = 8, int height = 6, int shade = 0);
// `jpeg` with an EXIF orientation tag (1 to 8) after its JFIF header, as a phone writes one: 6 stores an
// upright photo turned a quarter anticlockwise, to be turned clockwise when shown.
std::string jpeg_with_orientation(const std::string& jpeg, int orientation);
// The size of the picture in `bytes` as it is meant to be seen (its orientation tag applied), by Qt's own
// decode; an empty size for what Qt cannot read.
std::pair<int, int> upright_size(const std::string& bytes);
// Writes such a picture of the kind its extension names (.png, .jpg, .jpeg, .webp, .bmp, any case),
// creating the parents, and returns its path.
std::filesystem::path write_picture(const std::filesystem::path& path, int shade = 0);

// The files every route that takes a picture is tried with: what each is, the name it is handed in under,
// its bytes, and the extension it is stored under when accepted ("" when refused; `refusal` then says
// why in the user's words, "{name}" standing for the quoted file name, or is the whole message).
struct PictureCase {
    std::string label;
    std::string name;
    std::string bytes;
    std::string stored_extension;
    std::string refusal;
};
// Made once per process. `with_big_photo` adds a JPEG of 6000 × 5600 (33.6 megapixels, just past what Qt
// decodes by default).
const std::vector<PictureCase>& picture_cases(bool with_big_photo = true);
// A PNG made of `chunks` ({type, data}), each with its length and CRC, after the signature.
std::string png_of_chunks(const std::vector<std::pair<std::string, std::string>>& chunks);
// The refusal of a case with the quoted name put in.
std::string refusal_for(const PictureCase& c, const std::string& name);

} // namespace zorvan::test
