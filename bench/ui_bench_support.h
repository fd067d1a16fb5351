#pragma once

// What the window benchmarks share: an event-loop probe of the GUI thread, running the loop until
// something shows, the process's memory and the GUI thread's CPU time, private user folders, and the
// benchmark running itself again as a second process (one makes the series, another measures it, so
// that neither the maker's heap nor its project lock is in the figures).

#include "core/json.h"
#include "services/project/project_context.h"
#include "services/project/project_manifest.h"
#include "services/project/recent_project_service.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zorvan::ui_bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A 5 ms timer on the GUI thread: how late it fires is how long the thread stayed away from its loop.
class StallProbe {
public:
    static constexpr int PROBE_MS = 5;
    static constexpr double TRACE_MS = 15.0;
    struct Stall {
        double at_ms; // from restart()
        double ms;
    };

    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(PROBE_MS);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            const double late = std::chrono::duration<double, std::milli>(now - last_).count() - PROBE_MS;
            worst_ = std::max(worst_, late);
            if (late >= TRACE_MS) {
                stalls_.push_back({std::chrono::duration<double, std::milli>(last_ - since_).count(), late});
            }
            last_ = now;
        });
    }
    void start() {
        last_ = Clock::now();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    void restart() {
        worst_ = 0.0;
        stalls_.clear();
        since_ = Clock::now();
    }
    double worst() const { return worst_; }
    // The stalls of at least TRACE_MS since restart().
    const std::vector<Stall>& stalls() const { return stalls_; }

private:
    QTimer timer_;
    Clock::time_point last_ = Clock::now();
    Clock::time_point since_ = Clock::now();
    double worst_ = 0.0;
    std::vector<Stall> stalls_;
};

inline void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds; the milliseconds from `from` when it did.
inline std::optional<double> run_until(const std::function<bool()>& done, Clock::time_point from,
                                       int bound_ms) {
    if (done()) {
        return ms_since(from);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    std::optional<double> took;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            took = ms_since(from);
            loop.quit();
        } else if (Clock::now() > deadline) {
            loop.quit();
        }
    });
    check.start();
    loop.exec();
    return took;
}

// A figure of /proc/self/status in kB: "VmRSS:" now, "VmHWM:" the most so far.
inline long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::char_traits<char>::length(field);
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + length, nullptr, 10);
        }
    }
    return 0;
}

inline long resident_kb() {
    return status_kb("VmRSS:");
}

// Anonymous resident memory (the heap and the threads' stacks): what the program itself holds, without
// the mapped libraries (under Xvfb the software OpenGL stack alone maps some 55 MB).
inline long anon_kb() {
    return status_kb("RssAnon:");
}

// The most anonymous resident memory seen while it runs, sampled on the GUI thread's loop.
class AnonPeak {
public:
    static constexpr int SAMPLE_MS = 5;
    AnonPeak() {
        timer_.setInterval(SAMPLE_MS);
        QObject::connect(&timer_, &QTimer::timeout, [this] { peak_ = std::max(peak_, anon_kb()); });
    }
    void start() {
        peak_ = anon_kb();
        timer_.start();
    }
    // The most seen since start(), this moment included.
    long stop() {
        timer_.stop();
        peak_ = std::max(peak_, anon_kb());
        return peak_;
    }

private:
    QTimer timer_;
    long peak_ = 0;
};

inline double mb(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

// CPU time (user + system) of the calling thread, in milliseconds.
inline double thread_cpu_ms() {
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) * 1000.0 + static_cast<double>(spent.tv_nsec) / 1e6;
}

// CPU time (user + system) of every thread of the process, in milliseconds.
inline double process_cpu_ms() {
    timespec spent{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) * 1000.0 + static_cast<double>(spent.tv_nsec) / 1e6;
}

// The samples of one kind of action: one slow sample is told apart from a slow action by the median
// and the 95th percentile (nearest rank) beside the worst.
class Samples {
public:
    void add(double value) { values_.push_back(value); }
    void add_all(const Samples& other) {
        values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    }
    std::size_t count() const { return values_.size(); }
    double max() const { return values_.empty() ? 0.0 : *std::max_element(values_.begin(), values_.end()); }
    double median() const { return percentile(50.0); }
    double p95() const { return percentile(95.0); }
    // The value at or below which `percent` of the samples lie (nearest rank); 0 without samples.
    double percentile(double percent) const {
        if (values_.empty()) {
            return 0.0;
        }
        std::vector<double> sorted = values_;
        std::sort(sorted.begin(), sorted.end());
        const auto rank =
            static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    }
    // "name n=.. median_ms=.. p95_ms=.. max_ms=.."
    std::string summary(const std::string& name) const {
        return fmt::format("{} n={} median_ms={:.0f} p95_ms={:.0f} max_ms={:.0f}", name, count(), median(),
                           p95(), max());
    }

private:
    std::vector<double> values_;
};

// The per-user folders of the measuring process point into `base`: the user's own are never touched.
inline void use_private_user_folders(const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    for (const char* name : {"local", "projects", "config", "data", "cache", "runtime"}) {
        fs::create_directories(base / name);
    }
    fs::permissions(base / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
    ::setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
    ::setenv("PELMORA_PROJECTS_DIR", (base / "projects").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
    ::unsetenv("PELMORA_UI_THEME");
    if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

// The project in `root` as its manifest names it.
inline ProjectContext context_of(const std::filesystem::path& root) {
    const Json manifest = ProjectManifest::read(root);
    return ProjectContext{manifest.value("project_id", ""), manifest.value("project_name", ""), root,
                          root / "project.db"};
}

// Runs this benchmark again with `args`; its exit code.
inline int run_self(const std::vector<std::string>& args) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> all{self};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return 127;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The project folder that a maker left inside `folder`.
inline std::optional<std::filesystem::path> project_in(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "project.db")) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// What a measuring process gives: its line (with " FAILED" when `failed`) written to `result_file`, or
// printed when none is named.
inline void hand_in(const std::optional<std::filesystem::path>& result_file, const std::string& line,
                    bool failed) {
    if (result_file) {
        std::ofstream(*result_file) << line << (failed ? " FAILED" : "") << "\n";
    } else {
        fmt::print("{}{}\n", line, failed ? " FAILED" : "");
    }
}

// Makes a series of `episodes` in `folder` with one process of this benchmark (--make-project) and
// measures it with another (--measure, --episodes, --result, then `measure_args`). `line` is the
// measuring process's line, or "<tag> episodes=N FAILED..." when none came; the exit code.
inline int make_then_measure(const std::filesystem::path& folder, const std::string& tag, int episodes,
                             const std::vector<std::string>& measure_args, std::string& line) {
    const Clock::time_point started = Clock::now();
    if (run_self({"--make-project", folder.string(), "--episodes", std::to_string(episodes)}) != 0) {
        line = fmt::format("{} episodes={} FAILED: the series was not made", tag, episodes);
        return 1;
    }
    fmt::print("made the series of {} episodes in {:.0f} s\n", episodes, ms_since(started) / 1000.0);
    const std::filesystem::path result = folder / "result.txt";
    std::vector<std::string> args{"--measure",  project_in(folder).value_or(folder).string(),
                                  "--episodes", std::to_string(episodes),
                                  "--result",   result.string()};
    args.insert(args.end(), measure_args.begin(), measure_args.end());
    int code = run_self(args);
    line.clear();
    std::getline(std::ifstream(result), line);
    if (line.empty()) {
        line = fmt::format("{} episodes={} FAILED", tag, episodes);
        code = code != 0 ? code : 1;
    }
    return code;
}

// The options every window benchmark takes beside its own: where a maker makes the series and the user
// folder it is listed in as the last project, and which project a measuring process measures and where
// it writes its line.
struct ProcessOptions {
    std::optional<std::filesystem::path> make_into, local_app_data, measure_root, result_file;

    // Takes `--option value` when it is one of these; false for any other option.
    bool take(const std::string& option, const std::string& value) {
        std::optional<std::filesystem::path>* target = option == "--make-project"     ? &make_into
                                                       : option == "--local-app-data" ? &local_app_data
                                                       : option == "--measure"        ? &measure_root
                                                       : option == "--result"         ? &result_file
                                                                                      : nullptr;
        if (target != nullptr) {
            *target = std::filesystem::absolute(value);
        }
        return target != nullptr;
    }
};

// What a benchmark's process does when it is a maker or a measurer (`make` makes a series of `episodes`
// in a folder; `measure` measures the project in one); nothing when it is neither. A maker prints
// "PROJECT episodes=N root=…" and lists the project in the user folder it was given.
inline std::optional<int>
run_as_maker_or_measurer(const ProcessOptions& options, int episodes,
                         const std::function<ProjectContext(const std::filesystem::path&, int)>& make,
                         const std::function<int(const std::filesystem::path&)>& measure) {
    try {
        if (options.make_into) {
            if (options.local_app_data) {
                ::setenv("LOCALAPPDATA", options.local_app_data->c_str(), 1);
            }
            const ProjectContext ctx = make(*options.make_into, episodes);
            if (options.local_app_data) {
                RecentProjectService().remember(ctx);
            }
            fmt::print("PROJECT episodes={} root={}\n", episodes, ctx.root.string());
            return 0;
        }
        if (options.measure_root) {
            return measure(*options.measure_root);
        }
    } catch (const std::exception& error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
    return std::nullopt;
}

} // namespace zorvan::ui_bench
