#include "services/project/project_service.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "db/mapping.h"
#include "db/models.h"
#include "db/schema.h"
#include "db/session.h"
#include "services/project/project_lock.h"
#include "services/project/project_manifest.h"
#include "services/project/story_dossier_service.h"
#include "services/project/workflow_task_service.h"

#include <SQLiteCpp/Backup.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <set>
#include <unistd.h>

namespace zorvan {

namespace fs = std::filesystem;
using db::Connection;

const std::array<const char*, 9> ProjectService::REQUIRED_DIRS = {
    "source/original",  "source/imported", "exports/txt", "exports/docx", "exports/pdf",
    "exports/delivery", "backups",         "cache",       "logs",
};

namespace {

constexpr const char* DB_FILE_NAME = "project.db";

const std::set<std::string> STEP7_STATUSES = {
    project_status::ASSET_LIBRARY_READY, project_status::STORYBOARD_COMPLETED,
    project_status::STORYBOARD_ASSET_READY, project_status::ASSET_EXTRACTION_STARTED,
    project_status::STORYBOARD_ASSET_STARTED};

const std::set<std::string> AI_PLAN_STATUSES = {"AI_BALANCED", "AI_BALANCED_COUNT_REVIEW",
                                                "AI_BALANCED_WITH_FALLBACK",
                                                "AI_BALANCED_WITH_BOUNDARY_FALLBACK"};

fs::path normal_folder(const fs::path& p) {
    fs::path out = fs::absolute(p).lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
        out = out.parent_path();
    }
    return out;
}

void make_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec || !fs::is_directory(p)) {
        throw OSError("无法创建项目目录：" + p.string() + "\n" + errno_message(ec ? ec.value() : ENOTDIR));
    }
}

bool plans_pass_as_whole(Connection& c, const std::string& project_id) {
    auto plans = db::query<db::EpisodePlan>(c, "WHERE project_id = ?", project_id);
    if (plans.empty()) {
        return false;
    }
    for (const auto& p : plans) {
        if (!AI_PLAN_STATUSES.count(p.plan_status) ||
            !ProjectService::_episode_plan_passed_current_quality_gate(p.planning_notes_json)) {
            return false;
        }
    }
    return true;
}

bool manifest_schema_is_current(const Json& manifest) {
    auto it = manifest.find("db_schema_version");
    return it != manifest.end() && it->is_number() && !it->is_boolean() &&
           it->get<double>() == static_cast<double>(config::DB_SCHEMA_VERSION);
}

bool manifest_version_is_current(const Json& manifest) {
    auto it = manifest.find("app_version");
    return it != manifest.end() && it->is_string() && it->get<std::string>() == config::APP_VERSION;
}

void step_done(std::string_view step) {
    if (auto& hook = create_project_step_hook_for_tests()) {
        hook(step);
    }
}

// A project is built in a hidden sibling named after the creating process and moved into place whole,
// so that a creation killed half-way leaves no folder that blocks the name.
constexpr std::string_view STAGING_PREFIX = ".zorvan-creating-";

// Staging folders in `parent` whose creating process is gone.
void clear_abandoned_creations(const fs::path& parent) {
    std::error_code ec;
    std::vector<fs::path> abandoned;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (!text::starts_with(name, STAGING_PREFIX)) {
            continue;
        }
        const std::string rest = name.substr(STAGING_PREFIX.size());
        long pid = 0;
        try {
            pid = std::stol(rest.substr(0, rest.find('-')));
        } catch (const std::exception&) {
            continue;
        }
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            abandoned.push_back(entry.path());
        }
    }
    for (const auto& p : abandoned) {
        std::error_code ec2;
        fs::remove_all(p, ec2);
    }
}

// A database backup is copied to "<target>.part-<pid>-<hex>" and renamed into place; a kill leaves that part
// and SQLite's side files behind.
constexpr std::string_view BACKUP_PART_MARK = ".part-";

bool process_is_gone(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// True when some process holds a POSIX lock on the file, as SQLite does on a database it is writing.
bool file_is_locked(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    const bool locked = ::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

bool is_hex8(std::string_view s) {
    return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
           });
}

// Backup parts in `backups` (with their journals) whose writer is gone: the part names a process that no
// longer exists, or, written by an earlier version without a pid, no process holds a lock on it. A part
// of a live process is never touched.
void clear_abandoned_backup_parts(const fs::path& backups) {
    std::error_code ec;
    std::vector<fs::path> abandoned;
    for (const auto& entry : fs::directory_iterator(backups, ec)) {
        const std::string name = entry.path().filename().string();
        const std::size_t mark = name.rfind(BACKUP_PART_MARK);
        if (mark == std::string::npos || !text::starts_with(name, "project_")) {
            continue;
        }
        std::string tag = name.substr(mark + BACKUP_PART_MARK.size());
        std::string part_name = name;
        for (std::string_view side : {"-journal", "-wal", "-shm"}) {
            if (text::ends_with(tag, side)) {
                tag = tag.substr(0, tag.size() - side.size());
                part_name = part_name.substr(0, part_name.size() - side.size());
                break;
            }
        }
        const std::size_t dash = tag.find('-');
        bool gone = false;
        if (dash == std::string::npos) {
            gone = is_hex8(tag) && !file_is_locked(backups / part_name);
        } else if (is_hex8(tag.substr(dash + 1)) && dash > 0 && dash <= 10 &&
                   std::all_of(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(dash),
                               [](char ch) { return ch >= '0' && ch <= '9'; })) {
            const long pid = std::stol(tag.substr(0, dash));
            gone = pid != static_cast<long>(::getpid()) && process_is_gone(pid);
        }
        if (gone) {
            abandoned.push_back(entry.path());
        }
    }
    for (const auto& p : abandoned) {
        std::error_code ec2;
        fs::remove(p, ec2);
    }
}

// The name a refused opening gives the project: the manifest's, else the folder's.
std::string project_name_for_message(const fs::path& root) {
    try {
        const Json manifest = ProjectManifest::read(root);
        auto it = manifest.find("project_name");
        if (it != manifest.end() && it->is_string() && !it->get<std::string>().empty()) {
            return it->get<std::string>();
        }
    } catch (const std::exception&) {
        // An unreadable manifest names nothing: the folder's name stands in.
    }
    return root.filename().string();
}

// Takes this process's lock on the project, or refuses the opening while another live copy of the
// program has it open: its running tasks are not this copy's to recover.
void hold_project(const fs::path& root) {
    const ProjectLockAttempt attempt = take_project_lock(root);
    if (attempt.taken) {
        return;
    }
    const std::string holder =
        attempt.holder_pid > 0 ? "（进程 " + std::to_string(attempt.holder_pid) + "）" : std::string();
    throw ProjectInUseError("该项目正在另一个窗口中打开：" + project_name_for_message(root) + holder +
                                "。\n为保护那里正在进行的任务，这里不会打开它。请回到那个窗口继续工作；"
                                "那个窗口关闭后，即可在这里打开。",
                            attempt.holder_pid);
}

// The folders where the project's own atomic writes go, relative to the project folder: the manifest, the
// per-project preference files and the rule-pack pins.
constexpr std::array<const char*, 3> WRITE_FOLDERS = {"", "cache", "cache/rule_locks"};

// root / relative when each folder on the way is a folder of its own, not a link to one elsewhere.
std::optional<fs::path> real_folder(const fs::path& root, const fs::path& relative) {
    fs::path path = root;
    for (const auto& part : relative) {
        path /= part;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(path, ec))) {
            return std::nullopt;
        }
    }
    return path;
}

// Every text of the manifest, taken as a path: a temporary that the manifest names is not a leftover.
void add_named_paths(const Json& value, const fs::path& root, std::set<fs::path>& named) {
    if (value.is_string()) {
        const fs::path p(value.get<std::string>());
        named.insert((p.is_absolute() ? p : root / p).lexically_normal());
    } else if (value.is_structured()) {
        for (const auto& item : value) {
            add_named_paths(item, root, named);
        }
    }
}

// Removes the temporaries that writes killed midway left in the project's own folders. A file that a row
// or the manifest names always stays, and a folder reached through a link is left alone. Best effort: a
// folder that cannot be tidied still opens.
void clear_interrupted_writes(const ProjectContext& ctx) {
    try {
        std::set<fs::path> named;
        db::make_session_factory(ctx.db_path).read([&](Connection& c) {
            SQLite::Statement st(c, "SELECT stored_path FROM source_documents");
            while (st.executeStep()) {
                const std::string stored = st.getColumn(0).getString();
                if (!stored.empty()) {
                    named.insert((ctx.root / stored).lexically_normal());
                }
            }
        });
        add_named_paths(ProjectManifest::read(ctx.root), ctx.root, named);
        for (const char* folder : WRITE_FOLDERS) {
            if (const auto path = real_folder(ctx.root, folder)) {
                files::remove_leftover_temporaries(*path, named);
            }
        }
    } catch (const std::exception& e) {
        log_failure("removing leftover temporary files", e);
    }
}

// The manifest of a project whose manifest.json was left empty or unreadable, rebuilt from its database
// (one project row); nullopt when the database is not sound enough to trust. Its rule_locks start empty:
// the rule packs' own recovery mirrors the pins into it.
std::optional<Json> rebuilt_manifest(const fs::path& db_path) {
    std::vector<db::Project> rows;
    try {
        auto conn = db::make_engine(db_path).connect();
        if (conn->execAndGet("PRAGMA quick_check").getString() != "ok" ||
            !db::existing_tables(*conn).count("projects")) {
            return std::nullopt;
        }
        rows = db::query<db::Project>(*conn, "ORDER BY rowid");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (rows.size() != 1) {
        return std::nullopt;
    }
    const db::Project& row = rows.front();
    Json manifest = Json::object();
    manifest["project_id"] = row.id;
    manifest["project_name"] = row.name;
    manifest["app_version"] = row.app_version;
    manifest["created_app_version"] = row.app_version;
    manifest["db_schema_version"] = row.db_schema_version;
    manifest["rule_locks"] = Json::object();
    manifest["created_at"] = iso_utc(row.created_at);
    manifest["updated_at"] = iso_utc(utcnow());
    return manifest;
}

} // namespace

ProjectService::ProjectService(std::vector<Recovery> recoveries) : recoveries_(std::move(recoveries)) {}

std::function<void(std::string_view)>& create_project_step_hook_for_tests() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

bool is_project_folder(const fs::path& root) {
    return fs::is_regular_file(root / ProjectManifest::FILE_NAME) && fs::is_regular_file(root / DB_FILE_NAME);
}

std::string ProjectService::entered_name(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            kept.push_back(c);
        }
    }
    return text::trim(kept);
}

std::string ProjectService::_safe_dir_name(const std::string& name) {
    return files::safe_file_name(name, 0, "未命名项目");
}

bool ProjectService::_episode_plan_passed_current_quality_gate(const std::string& planning_notes_json) {
    Json notes;
    try {
        notes = json_text::loads(planning_notes_json.empty() ? std::string("{}") : planning_notes_json);
    } catch (const std::exception&) {
        return false;
    }
    if (!notes.is_object()) {
        return false;
    }
    auto it = notes.find("quality_gate_version");
    return it != notes.end() && it->is_string() &&
           it->get<std::string>() == config::EPISODE_PLAN_QUALITY_GATE_VERSION;
}

ProjectContext ProjectService::create_project(const fs::path& parent, const std::string& name,
                                              const std::string& customer_note) const {
    const std::string trimmed = entered_name(name);
    if (trimmed.empty()) {
        throw ValueError("项目名称不能为空");
    }
    if (trimmed.size() > MAX_NAME_BYTES) {
        throw ValueError(NAME_TOO_LONG_MESSAGE);
    }
    const fs::path parent_dir = normal_folder(parent);
    const fs::path root = parent_dir / _safe_dir_name(trimmed);
    // An existing empty folder is used: the finished project replaces it.
    if (fs::exists(root) || fs::is_symlink(root)) {
        if (!fs::is_directory(root) || !fs::is_empty(root)) {
            throw FileExistsError("项目目录已存在且非空：" + root.string());
        }
    }
    // The highest folder this call makes, so that a failure can take back exactly what it made.
    fs::path first_created;
    for (fs::path p = parent_dir; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        first_created = p;
        if (p == p.parent_path()) {
            break;
        }
    }
    fs::path staging;

    try {
        make_dirs(parent_dir);
        clear_abandoned_creations(parent_dir);
        staging = parent_dir /
                  (std::string(STAGING_PREFIX) + std::to_string(::getpid()) + "-" + uuid4_hex().substr(0, 8));
        make_dirs(staging);
        // Held from the start, so the new project is this window's before it has its name.
        hold_project(staging);
        for (const char* dir : REQUIRED_DIRS) {
            make_dirs(staging / dir);
        }
        step_done("folders");
        const fs::path staging_db = staging / DB_FILE_NAME;
        db::initialize_database(staging_db);

        db::Project row;
        row.id = new_id("PRJ");
        row.name = trimmed;
        const std::string note = text::trim(customer_note);
        if (!note.empty()) {
            row.customer_note = note;
        }
        row.project_status = project_status::NEW;
        row.app_version = config::APP_VERSION;
        row.db_schema_version = config::DB_SCHEMA_VERSION;
        db::make_session_factory(staging_db).write([&](Connection& c) { db::insert(c, row); });
        step_done("database");

        Json manifest = Json::object();
        manifest["project_id"] = row.id;
        manifest["project_name"] = trimmed;
        manifest["app_version"] = config::APP_VERSION;
        manifest["created_app_version"] = config::APP_VERSION;
        manifest["db_schema_version"] = config::DB_SCHEMA_VERSION;
        manifest["rule_locks"] = Json::object();
        manifest["created_at"] = iso_utc(utcnow());
        ProjectManifest::write(staging, manifest);
        step_done("manifest");

        StoryDossierService().ensure(ProjectContext{row.id, trimmed, staging, staging_db}, false);
        step_done("dossier");
        backup_database(staging, backup_reason::INITIAL);
        step_done("backup");

        // Into place whole (over the empty folder that may stand there); nothing holds the database open
        // (the connections kept for later work let it go first).
        db::drop_kept_connections();
        if (::rename(staging.c_str(), root.c_str()) != 0) {
            const int err = errno;
            throw OSError("无法创建项目目录：" + root.string() + "\n" + errno_message(err));
        }
        files::sync_folder(parent_dir);
        return ProjectContext{row.id, trimmed, root, root / DB_FILE_NAME};
    } catch (...) {
        std::error_code ec;
        if (!staging.empty()) {
            fs::remove_all(staging, ec);
        }
        if (!first_created.empty()) {
            fs::remove_all(first_created, ec);
        }
        throw;
    }
}

ProjectContext ProjectService::open_project(const fs::path& root_in) const {
    const fs::path root = normal_folder(root_in);
    if (!is_project_folder(root)) {
        throw FileNotFoundError("不是有效的项目目录：缺少 manifest.json 或 project.db");
    }
    // Opening writes (versions, upgrades, recoveries): a folder that cannot be written is named as such
    // before SQLite reports it as a file it cannot open.
    if (!folder_writable(root, root / DB_FILE_NAME)) {
        throw SystemFailure(SystemTrouble::read_only, trouble_message(SystemTrouble::read_only));
    }
    hold_project(root);
    clear_abandoned_backup_parts(root / "backups");
    const fs::path db_path = root / DB_FILE_NAME;
    Json manifest;
    try {
        manifest = ProjectManifest::read(root);
    } catch (const ValueError&) {
        // Empty or not JSON (an earlier version rewrote it in place and was killed mid-write): the
        // database still knows the project, so the manifest is rebuilt rather than the project lost.
        std::optional<Json> rebuilt = rebuilt_manifest(db_path);
        if (!rebuilt) {
            throw;
        }
        ProjectManifest::write(root, *rebuilt);
        manifest = std::move(*rebuilt);
    }
    auto id_it = manifest.find("project_id");
    if (id_it == manifest.end() || !id_it->is_string() || id_it->get<std::string>().empty()) {
        throw ValueError("项目清单缺少 project_id。");
    }
    const std::string project_id = id_it->get<std::string>();

    bool missing_table = false;
    {
        auto conn = db::make_engine(db_path).connect();
        const auto present = db::existing_tables(*conn);
        for (const auto& t : db::table_names()) {
            if (!present.count(t)) {
                missing_table = true;
                break;
            }
        }
    }
    if (missing_table || !manifest_schema_is_current(manifest)) {
        backup_database(root, backup_reason::BEFORE_SCHEMA_UPGRADE);
    }
    db::initialize_database(db_path);

    ProjectContext ctx = db::make_session_factory(db_path).write([&](Connection& c) {
        auto row = db::get_by_id<db::Project>(c, project_id);
        if (!row) {
            throw RuntimeError("项目清单与数据库不一致");
        }
        row->db_schema_version = config::DB_SCHEMA_VERSION;
        row->app_version = config::APP_VERSION;
        db::update(c, *row);
        return ProjectContext{row->id, row->name, root, db_path};
    });

    if (!manifest_schema_is_current(manifest) || !manifest_version_is_current(manifest)) {
        ProjectManifest::update(root, [](Json& m) {
            m["db_schema_version"] = config::DB_SCHEMA_VERSION;
            m["app_version"] = config::APP_VERSION;
            m["updated_at"] = iso_utc(utcnow());
            auto created = m.find("created_app_version");
            if (created == m.end() || created->is_null() ||
                (created->is_string() && created->get<std::string>().empty())) {
                m["created_app_version"] = config::APP_VERSION;
            }
        });
    }

    clear_interrupted_writes(ctx);
    StoryDossierService().ensure(ctx, true);
    WorkflowTaskService().recover_interrupted(ctx);
    for (const Recovery& recover : recoveries_) {
        recover(ctx);
    }
    return ctx;
}

fs::path ProjectService::backup_database(const fs::path& root, const std::string& reason) const {
    const fs::path source = root / DB_FILE_NAME;
    // Room for the part's mark, process id and tag, and for SQLite's "-journal" beside the part.
    constexpr std::size_t PART_SUFFIX_BYTES = BACKUP_PART_MARK.size() + 10 + 1 + 8 + 8;
    const fs::path target =
        root / "backups" /
        files::safe_file_name("project_" + local_time_text(utcnow(), "%Y%m%d_%H%M%S") + "_" + reason + ".db",
                              PART_SUFFIX_BYTES);
    if (!fs::is_regular_file(source)) {
        throw FileNotFoundError("数据库备份失败：找不到项目数据库 " + source.string());
    }
    // Through SQLite's backup API: committed pages still in the write-ahead log are part of the copy,
    // which a plain file copy would miss. The copy goes to a sibling first and then replaces the target.
    clear_abandoned_backup_parts(target.parent_path());
    const fs::path partial =
        target.parent_path() / (target.filename().string() + std::string(BACKUP_PART_MARK) +
                                std::to_string(::getpid()) + "-" + uuid4_hex().substr(0, 8));
    try {
        {
            auto src = db::make_engine(source).connect();
            SQLite::Database dest(partial.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            SQLite::Backup backup(dest, *src);
            backup.executeStep(-1);
            // A backup is one self-contained file, not a write-ahead database with side files.
            dest.exec("PRAGMA journal_mode=DELETE");
        }
        std::error_code ec;
        fs::last_write_time(partial, fs::last_write_time(source), ec);
        fs::rename(partial, target);
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove(partial, ec);
        fs::remove(fs::path(partial.string() + "-journal"), ec);
        throw SystemFailure(classify_failure(e),
                            "数据库备份失败：" + target.string() + "\n" + user_message(e));
    }
    return target;
}

void ProjectService::confirm_episode_plan(const ProjectContext& ctx) const {
    db::make_session_factory(ctx.db_path).write([&](Connection& c) {
        auto row = db::get_by_id<db::Project>(c, ctx.project_id);
        if (!row) {
            throw RuntimeError("找不到当前项目。");
        }
        if (!plans_pass_as_whole(c, ctx.project_id)) {
            throw ValueError("第4步AI分集尚未通过当前事实语义校验，请重新运行AI智能分集后再进入剧本生成。");
        }
        row->project_status = project_status::EPISODE_PLAN_CONFIRMED;
        db::update(c, *row);
    });
}

bool is_storyboard_status(const std::string& status) {
    return STEP7_STATUSES.count(status) > 0;
}

int ProjectService::get_resume_step(const ProjectContext& ctx) const {
    return db::make_session_factory(ctx.db_path).read([&](Connection& c) {
        const std::string& pid = ctx.project_id;
        const auto project = db::get_by_id<db::Project>(c, pid);
        const std::string status = project ? project->project_status : std::string();
        if (STEP7_STATUSES.count(status)) {
            return 7;
        }
        const auto plan_count =
            db::scalar_int(c, "SELECT COUNT(*) FROM episode_plans WHERE project_id = ?", pid).value_or(0);
        const auto revision_count =
            db::scalar_int(c, "SELECT COUNT(*) FROM episode_script_revisions WHERE project_id = ?", pid)
                .value_or(0);
        if (plan_count > 0 && revision_count > 0) {
            // Plans whose latest revision is approved and either linked to a story profile or imported.
            const auto ready =
                db::scalar_int(c,
                               "SELECT COUNT(*) FROM episode_plans p JOIN episode_script_revisions r ON "
                               "r.episode_plan_id = p.id "
                               "WHERE p.project_id = ? AND r.project_id = ? "
                               "AND r.version_no = (SELECT MAX(version_no) FROM episode_script_revisions x "
                               "WHERE x.episode_plan_id = p.id AND x.project_id = ?) "
                               "AND r.human_review_status = 'APPROVED' "
                               "AND (r.model = ? OR EXISTS (SELECT 1 FROM episode_script_context_links l "
                               "WHERE l.episode_script_revision_id = r.id))",
                               pid, pid, pid, std::string(MANUAL_IMPORT_MODEL));
            return ready.value_or(0) == plan_count ? 6 : 5;
        }
        if (plan_count > 0) {
            const bool confirmed = status == project_status::SCRIPTS_APPROVED ||
                                   status == project_status::EPISODE_PLAN_CONFIRMED;
            return confirmed && plans_pass_as_whole(c, pid) ? 5 : 4;
        }
        if (db::scalar_int(c, "SELECT COUNT(*) FROM adaptation_plan_selections WHERE project_id = ?", pid)
                .value_or(0)) {
            return 4;
        }
        if (db::scalar_int(c, "SELECT COUNT(*) FROM requirements WHERE project_id = ?", pid).value_or(0)) {
            return 3;
        }
        if (db::scalar_int(c, "SELECT COUNT(*) FROM license_ranges WHERE project_id = ? AND is_active = 1",
                           pid)
                .value_or(0)) {
            return 2;
        }
        return 1;
    });
}

} // namespace zorvan
