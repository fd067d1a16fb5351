/*
 * Finds the projects folder and the canvas results folder, and checks and saves new choices for
 * them. Reading takes the environment variable first, then the saved setting, then the default,
 * and neither creates nor tests the folder. Saving does not change that order, so a saved folder
 * has no effect while its environment variable is set. Typed paths pass through
 * _normalize_absolute and then _ensure_writable, which may create the folder.
 */
#include "services/project/storage_settings_service.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "platform/settings_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zorvan {

namespace fs = std::filesystem;

namespace {

// Only "~" alone or a leading "~/" is expanded; "~name/x" comes back unchanged. The slash is cut
// off with the tilde because joining an absolute path would replace the home folder instead of
// extending it.
std::string expand_user(const std::string& value) {
    if (value == "~") {
        return files::home_dir().string();
    }
    if (value.rfind("~/", 0) == 0) {
        return (files::home_dir() / value.substr(2)).string();
    }
    return value;
}

// Absolute, normalised, links followed where they exist; the folder need not exist.
fs::path absolute_normalized(const std::string& value) {
    // Each step has a fallback for a file system error: the value as given, then a purely textual
    // normalisation that leaves links unresolved.
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(value), ec);
    if (ec) {
        p = fs::path(value);
    }
    fs::path canon = fs::weakly_canonical(p, ec);
    if (ec) {
        canon = p.lexically_normal();
    }
    // Drop a trailing separator so that "a/b/" and "a/b" are the same folder.
    std::string s = canon.string();
    // The size test keeps "/" from becoming an empty path.
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return fs::path(s);
}

fs::path read_location(const char* env_name, const char* value_name, const fs::path& fallback) {
    std::string chosen;
    // A blank value counts as unset, so the search moves on to the next source.
    if (const char* env = std::getenv(env_name); env && !text::is_blank(env)) {
        chosen = text::trim(env);
    } else if (auto saved = settings_store::read(value_name); saved && !text::is_blank(*saved)) {
        chosen = text::trim(*saved);
    } else {
        chosen = fallback.string();
    }
    return absolute_normalized(expand_user(chosen));
}

std::string fill_label(const std::string& templ, const std::string& label) {
    return text::replace_all(templ, "{label}", label);
}

} // namespace

fs::path StorageSettingsService::project_root() const {
    return read_location(PROJECTS_ENV, PROJECTS_VALUE, config::default_projects_dir());
}

fs::path StorageSettingsService::canvas_results_root() const {
    return read_location(CANVAS_ENV, CANVAS_VALUE, config::default_canvas_results_dir());
}

fs::path StorageSettingsService::_normalize_absolute(const std::string& value, const std::string& label) {
    std::string trimmed = text::trim(value);
    if (trimmed.empty()) {
        throw ValueError(fill_label("请选择{label}。", label));
    }
    std::string expanded = expand_user(trimmed);
    // This must be tested before absolute_normalized, which would turn "films" into a folder below
    // the current working directory instead of rejecting it.
    if (!fs::path(expanded).is_absolute()) {
        throw ValueError(fill_label("{label}必须使用完整路径。", label));
    }
    return absolute_normalized(expanded);
}

void StorageSettingsService::_ensure_writable(const fs::path& folder, const std::string& label) {
    // Always throws, so the code after each call can rely on the check having passed.
    auto fail = [&](const std::string& cause) {
        throw OSError(label + "无法写入：" + folder.string() + "\n" + cause);
    };
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        fail(errno_message(ec.value()));
    }
    if (!fs::is_directory(folder, ec)) {
        fail(errno_message(ENOTDIR));
    }
    // Creating a real file tests what permission bits alone cannot show, such as a read-only
    // mount. With O_EXCL and a random name, a file already there is never opened or overwritten.
    // The probe must also be removable, or the folder is refused.
    fs::path probe = folder / (".write_test_" + uuid4_hex().substr(0, 12));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(errno_message(errno));
    }
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) {
        fail(errno_message(errno));
    }
}

fs::path StorageSettingsService::ensure_directory(const std::string& path, const std::string& label) {
    fs::path folder = _normalize_absolute(path, label);
    _ensure_writable(folder, label);
    return folder;
}

void StorageSettingsService::set_locations(const std::string& projects_root,
                                           const std::string& canvas_results_root) const {
    // Both paths are normalised before they are compared, so "/data/a/" and "/data/a" count as the
    // same folder. Only equal folders are refused; one inside the other passes. Nothing is saved
    // until both folders have passed their checks, so a bad second path leaves the first setting
    // unchanged, though a folder created by then remains.
    fs::path projects = _normalize_absolute(projects_root, PROJECTS_LABEL);
    fs::path canvas = _normalize_absolute(canvas_results_root, CANVAS_LABEL);
    // Paths are compared as this platform compares them: case-sensitive, after normalisation.
    if (projects == canvas) {
        throw ValueError("项目保存路径和画布结果目录不能是同一个文件夹。");
    }
    _ensure_writable(projects, PROJECTS_LABEL);
    _ensure_writable(canvas, CANVAS_LABEL);
    if (!settings_store::available()) {
        throw RuntimeError("当前系统不支持保存目录设置。");
    }
    settings_store::write(PROJECTS_VALUE, projects.string());
    settings_store::write(CANVAS_VALUE, canvas.string());
}

} // namespace zorvan
