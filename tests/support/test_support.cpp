#include "support/test_support.h"

#include "core/files.h"
#include "core/text.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace zorvan::test {

TempDir::TempDir() : path_(files::make_private_temp_dir("zorvan-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int run_in_child(const std::function<void()>& fn) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -2;
    }
    if (pid == 0) {
        try {
            fn();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(9); // not reached
}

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

std::vector<std::string> places_holding(const std::filesystem::path& project_root,
                                        const std::string& needle) {
    std::vector<std::string> places;
    const std::filesystem::path db_path = project_root / "project.db";
    if (std::filesystem::is_regular_file(db_path)) {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        std::vector<std::string> tables;
        SQLite::Statement list(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (list.executeStep()) {
            tables.push_back(list.getColumn(0).getString());
        }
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
                SQLite::Statement hits(db, "SELECT rowid FROM " + quoted(table) + " WHERE instr(CAST(" +
                                               quoted(column) + " AS TEXT), ?) > 0");
                hits.bind(1, needle);
                while (hits.executeStep()) {
                    places.push_back(table + "." + column + " rowid " + hits.getColumn(0).getString());
                }
            }
        }
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(project_root, ec)) {
        if (entry.is_regular_file() && files::read_bytes(entry.path()).find(needle) != std::string::npos) {
            places.push_back(entry.path().string());
        }
    }
    return places;
}

std::filesystem::path test_data_dir() {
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

std::filesystem::path write_picture(const std::filesystem::path& path, int shade) {
    const std::string extension = text::to_lower(path.extension().string());
    const char* format = extension == ".png"                           ? "PNG"
                         : extension == ".jpg" || extension == ".jpeg" ? "JPEG"
                         : extension == ".webp"                        ? "WEBP"
                         : extension == ".bmp"                         ? "BMP"
                                                                       : nullptr;
    if (format == nullptr) {
        throw std::runtime_error("no picture format for " + path.string());
    }
    files::write_bytes(path, picture_bytes(format, 8, 6, shade));
    return path;
}

} // namespace zorvan::test
