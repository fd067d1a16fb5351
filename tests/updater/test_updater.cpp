/*
 * Tests the separate updater, from single functions up to whole runs of the built program on an
 * invented installation made of shell scripts. A test builds a signed zip from a `PackageRecipe`,
 * passes it with its digest and signature either to `install_with_rollback` in this process or to
 * an updater executable, and then looks at the installation, the work paths beside it and the log
 * that the started scripts write. The shared rule is that a refused or rejected update leaves the
 * old version in place. The last large test kills the updater at one file-system call after
 * another and checks that recovery settles on one whole version.
 */
#include "core/config.h"
#include "embedded_key.h"
#include "signing_context.h"
#include "update_crypto.h"
#include "update_recovery.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zorvan::updater {
namespace {

using namespace std::chrono_literals;

// ---- helpers --------------------------------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        // `mkdtemp` replaces the six X in the buffer itself, so the pattern has to be a writable
        // string and holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "zorvan-updater-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, as a destructor must
        // not.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty string. Tests that poll a log or a /proc entry
// rely on this, so an empty result does not prove that the file exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders first. The permissions are set after writing and explicitly, so the
// umask of the test run has no influence on them.
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

std::string sha256_hex(const std::string& data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return to_hex(h.finish());
}

std::string test_public_key() {
    return std::string(EMBEDDED_UPDATE_PUBLIC_KEY, EMBEDDED_UPDATE_PUBLIC_KEY_SIZE);
}

std::string base64(const std::string& raw) {
    // Four characters for every three bytes begun, plus one for the zero that `EVP_EncodeBlock`
    // appends. A signature of 64 bytes needs 4 × 22 + 1 = 89; `n` is then 88 and the resize cuts
    // the zero off.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Signs context + digest with the build-time test key, as the signing side outside the project does.
std::string sign_digest_hex(const std::string& digest_hex) {
    FILE* f = std::fopen(UPDATER_TEST_PRIVATE_KEY, "r");
    EXPECT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string message(UPDATE_SIGNING_CONTEXT);
    for (std::size_t i = 0; i < digest_hex.size(); i += 2) {
        message.push_back(static_cast<char>(std::stoi(digest_hex.substr(i, 2), nullptr, 16)));
    }
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest type is given: Ed25519 does its own hashing and signs the whole message in one
    // call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return base64(std::string(reinterpret_cast<char*>(sig), len));
}

// `name` is the full path in the archive and is written as it stands, so a test can use names that
// a proper package would not contain.
struct Entry {
    std::string name;
    std::string content;
    std::optional<std::uint32_t> unix_mode; // external attributes of a zip made on Unix
};

// A package under construction: entries in archive order and the manifest that goes with them.
struct PackageRecipe {
    std::vector<Entry> entries;
    Json manifest;
    bool with_manifest = true;
    std::optional<std::string> raw_manifest; // manifest bytes as they are, instead of `manifest`

    // Adds a payload file and lists it in the manifest.
    void add(const std::string& rel, const std::string& content, std::optional<std::uint32_t> mode = {}) {
        entries.push_back({"payload/" + rel, content, mode});
        manifest["files"][rel] = Json{{"size", content.size()}, {"sha256", sha256_hex(content)}};
    }
};

void build_zip(const fs::path& path, const PackageRecipe& pkg) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    std::vector<std::string> keep; // libzip reads the buffers at zip_close
    // The sources below point into these strings. Without the reservation a growing vector would
    // move them, and short strings keep their characters inside the object, so the pointers would
    // dangle by the time of `zip_close`. The extra place is for the manifest.
    keep.reserve(pkg.entries.size() + 1);
    auto add = [&](const std::string& name, const std::string& content, std::optional<std::uint32_t> mode) {
        keep.push_back(content);
        // The last argument 0 tells libzip not to free the buffer, which belongs to `keep`.
        zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0) << zip_strerror(z);
        if (mode) {
            // Zips made on Unix hold the file mode in the upper 16 bits of the external
            // attributes, hence the shift: 0100755 marks a regular file with mode 0755.
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             *mode << 16);
        }
    };
    if (pkg.with_manifest) {
        add(MANIFEST_NAME, pkg.raw_manifest ? *pkg.raw_manifest : pkg.manifest.dump(), std::nullopt);
    }
    for (const auto& e : pkg.entries) {
        add(e.name, e.content, e.unix_mode);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// A process id that belonged to a process which has already ended.
long long gone_pid() {
    // The child is reaped below, so its number names no process at all. Without that it would stay
    // a zombie, which still answers `kill(pid, 0)`.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The caller owns the process and has to reap it, after killing it if it should not run to its
// end.
pid_t start_sleeper(const char* seconds) {
    pid_t pid = -1;
    const char* argv[] = {"/bin/sleep", seconds, nullptr};
    ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
    return pid;
}

struct ProgramResult {
    int exit_code = -1;
    std::string err;
};

// Runs a program with the test's environment changed by `env` (nullopt removes a variable).
ProgramResult run_program(const fs::path& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const fs::path& out_dir) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Variables named in `env` are left out here and added below if they have a value. The
        // child then sees each of them once, with the new value, and not at all for nullopt.
        if (!env.count(entry.substr(0, entry.find('=')))) {
            env_text.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            env_text.push_back(name + "=" + *value);
        }
    }
    // These pointers lead into the strings of `env_text`, so that vector must be complete before
    // the first one is taken; the same holds for `argv_text` below.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Output goes to files: a started desktop stand-in inherits them and may outlive the updater.
    const fs::path out = out_dir / "updater.out";
    const fs::path err = out_dir / "updater.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramResult result;
    // A program that could not be started keeps the exit code -1 and an empty error text.
    if (rc != 0) {
        return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal also gives -1. KillPointTest uses this to tell that its kill struck.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = read_text(err);
    return result;
}

// Waits (bounded) until `predicate` holds; for effects of processes the updater leaves running.
bool eventually(const std::function<bool()>& predicate) {
    // Up to 500 pauses of 10 ms, about five seconds, and one last look after them. A predicate
    // that holds at once costs no wait.
    for (int i = 0; i < 500; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// ---- fixture: a fake installation beside which the updater works ---------------------------------

// A version the installed one (the test updater's own build) is older than.
const std::string NEWER_VERSION = std::string(config::APP_VERSION) + ".1";

class UpdaterTest : public ::testing::Test {
protected:
    // The order matters: the script text contains the log's path, and the installation is written
    // from the script text. The timings set here serve tests that call the updater's functions
    // directly; runs of the program get theirs through an environment variable.
    void SetUp() override {
        work = tmp.path() / "apps";
        install = work / "ZorvanAIGC";
        log = tmp.path() / "events.log";
        local_app_data = tmp.path() / "local";
        // `${...-unset}` prints "unset" only if the variable does not exist, so the log shows
        // whether a start of the old version was given a marker path.
        old_script = script("echo \"old cwd=$(pwd) health=${ZORV_UPDATE_HEALTH_FILE-unset}\" >> '" +
                            log.string() + "'");
        make_old_installation();
        settings.public_key_pem = test_public_key();
        settings.installed_version = config::APP_VERSION;
        settings.timings.process_wait = 5s;
        settings.timings.rename_timeout = 200ms;
        settings.timings.rename_step = 20ms;
        settings.timings.acceptance = 10s;
        settings.timings.acceptance_step = 20ms;
        settings.timings.end_wait = 1s;
        settings.timings.trust = 10s;
        // Without the margin the free-space check asks only for what the small test package needs.
        settings.limits.free_space_margin = 0;
    }

    // The installation folder as the previous package left it, an empty log and no error file.
    void make_old_installation() {
        // Called again by KillPointTest before each kill, so it also resets the log and the error
        // folder, which lie outside `work` and survive its removal.
        write_text(log, "");
        std::error_code ec;
        fs::remove_all(local_app_data, ec);
        write_text(install / MAIN_EXE, old_script, fs::perms(0755));
        write_text(install / "old.txt", "old data");
        // The old installation came from a package too: its manifest says which files it put there.
        write_text(install / MANIFEST_NAME,
                   Json{{"format", PACKAGE_FORMAT},
                        {"main_executable", MAIN_EXE},
                        {"version", config::APP_VERSION},
                        {"files", {{MAIN_EXE, Json::object()}, {"old.txt", Json::object()}}}}
                       .dump());
        old_manifest = read_text(install / MANIFEST_NAME);
    }

    // The newline at the end matters because tests compare whole file contents with the text
    // returned here.
    std::string script(const std::string& body) const { return "#!/bin/sh\n" + body + "\n"; }

    // The new version's main program: records its start, then does `then`.
    std::string new_main(const std::string& then) const {
        // The pid in this line lets a test check later whether that process still runs. `then`
        // comes after the line, so a version that fails at once has still logged its start.
        return script("echo \"new pid=$$ cwd=$(pwd) health=$ZORV_UPDATE_HEALTH_FILE\" >> '" + log.string() +
                      "'\n" + then);
    }
    // The script ends right after writing the marker, which makes it a version that passes
    // acceptance and exits cleanly.
    std::string writes_marker() const {
        return new_main("echo '{\"ok\": true}' > \"$ZORV_UPDATE_HEALTH_FILE\"");
    }

    PackageRecipe good_recipe(const std::string& main_script) const {
        // The order of the files is relied on elsewhere: entry 0 is the main program, which some
        // cases erase, and entry 1 is `lib/data.txt`, which another test swaps. Add new files
        // after these.
        PackageRecipe pkg;
        pkg.manifest = Json{{"format", PACKAGE_FORMAT},
                            {"main_executable", MAIN_EXE},
                            {"version", NEWER_VERSION},
                            {"files", Json::object()}};
        pkg.add(MAIN_EXE, main_script, 0100644);      // not executable in the zip: the updater sets the mode
        pkg.add("lib/data.txt", "new data", 0104755); // setuid bit never survives
        pkg.add("runtime/ZorvanAIGC更新器", "tool", 0100755); // executable stays executable
        return pkg;
    }

    // Builds the package and returns (digest hex, signature).
    std::pair<std::string, std::string> make_package(const PackageRecipe& pkg) {
        // The digest covers the zip as it is now. Changes to the recipe after this call do not
        // reach the file.
        build_zip(package, pkg);
        std::string digest = sha256_hex(read_text(package));
        return {digest, sign_digest_hex(digest)};
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(work)) {
            // Work paths of the updater carry this prefix and lie directly beside the
            // installation, so an empty result means that a run cleaned up after itself.
            if (e.path().filename().string().rfind(".zorv-", 0) == 0) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }

    std::vector<std::string> events() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(log));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    bool old_installation_in_place() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(install)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        // The names are compared as a sorted list, so an extra or a lost entry counts as a change
        // just as an altered main program or manifest does. The expected names must be kept in
        // sorted order.
        return names == std::vector<std::string>{MAIN_EXE, "old.txt", MANIFEST_NAME} &&
               read_text(install / MAIN_EXE) == old_script &&
               read_text(install / MANIFEST_NAME) == old_manifest;
    }

    std::vector<std::string> args(const std::string& digest, const std::string& signature,
                                  long long pid) const {
        return {"--archive",         package.string(), "--install-root", install.string(), "--pid",
                std::to_string(pid), "--sha256",       digest,           "--signature",    signature};
    }

    // Runs the build of the updater that trusts the test key. `timings` holds `name=value` pairs
    // in milliseconds separated by commas, and names left out keep their defaults.
    ProgramResult run_testkey_updater(const std::vector<std::string>& argv, const std::string& timings) {
        return run_program(UPDATER_TESTKEY_EXE, argv,
                           {{"LOCALAPPDATA", local_app_data.string()}, {TEST_TIMINGS_ENV, timings}},
                           tmp.path());
    }

    fs::path error_file() const { return local_app_data / APP_DATA_NAME / ERROR_FILE_NAME; }

    // Has to come before `package`, whose initialiser uses its path.
    TempDir tmp;
    fs::path work, install, log, local_app_data;
    fs::path package = tmp.path() / "update.zip";
    std::string old_script;
    std::string old_manifest;
    Settings settings;
};

// ---- whole runs of the program ------------------------------------------------------------------

TEST_F(UpdaterTest, GoodPackageIsInstalledStartedAndKept) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    auto result =
        run_testkey_updater(args(digest, signature, gone_pid()), "acceptance=20000,acceptance_step=20");

    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The main program was stored without executable bits, so the log line checked below also
    // shows that the updater set them before the start.
    EXPECT_EQ(read_text(install / MAIN_EXE), writes_marker());
    EXPECT_EQ(read_text(install / "lib/data.txt"), "new data");
    EXPECT_FALSE(fs::exists(install / "old.txt")) << "the old installation is gone";
    EXPECT_EQ(Json::parse(read_text(install / MANIFEST_NAME)).at("version"), NEWER_VERSION);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(error_file()));

    auto perms = [&](const std::string& rel) { return fs::status(install / rel).permissions(); };
    EXPECT_EQ(perms(MAIN_EXE), fs::perms(0755));
    EXPECT_EQ(perms("lib/data.txt"), fs::perms(0755)); // executable bits kept, setuid dropped
    EXPECT_EQ(perms("runtime/ZorvanAIGC更新器"), fs::perms(0755));

    auto lines = events();
    ASSERT_EQ(lines.size(), 1u);
    // The blank after the path keeps a longer path that merely begins with the installation's from
    // matching.
    EXPECT_NE(lines[0].find("cwd=" + install.string() + " "), std::string::npos) << lines[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("health=(.*)$")));
    // The marker belongs beside the installation, not inside it, under a name with a token of 32
    // hex digits.
    EXPECT_EQ(fs::path(m[1].str()).parent_path(), work);
    EXPECT_TRUE(std::regex_match(fs::path(m[1].str()).filename().string(),
                                 std::regex(R"(\.zorv-health-[0-9a-f]{32}\.json)")));
}

TEST_F(UpdaterTest, MarkerWrittenLateWithinTheWindowIsAccepted) {
    // The marker comes after half a second of a window of three seconds. `exec` lets the last
    // sleep take over the shell's process, so the version stays one process under the logged pid
    // and then ends with code 0.
    auto [digest, signature] = make_package(good_recipe(new_main("sleep 0.5\n"
                                                                 "echo '{}' > \"$ZORV_UPDATE_HEALTH_FILE\"\n"
                                                                 "exec sleep 0.5")));
    auto result =
        run_testkey_updater(args(digest, signature, gone_pid()), "acceptance=3000,acceptance_step=20");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_text(install / "lib/data.txt"), "new data");
    EXPECT_TRUE(leftovers().empty());
}

struct RejectedCase {
    const char* label;
    std::string behaviour; // what the new main program does after recording its start
    std::string timings;
    std::string message; // expected start of the error file
};

class RejectedVersionTest : public UpdaterTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedVersionTest, OldVersionIsRestoredAndStarted) {
    const auto& c = GetParam();
    // This behaviour is a keyword and not shell text: the main program gets an interpreter that
    // does not exist, so starting it fails and it never logs a pid.
    const bool bad_start = c.behaviour == "BAD_INTERPRETER";
    auto pkg = good_recipe(bad_start ? "#!/nonexistent/interpreter\n" : new_main(c.behaviour));
    auto [digest, signature] = make_package(pkg);
    const auto started = std::chrono::steady_clock::now();
    auto result = run_testkey_updater(args(digest, signature, gone_pid()), c.timings);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_text(error_file()).rfind(c.message, 0), 0u) << read_text(error_file());
    EXPECT_TRUE(old_installation_in_place());
    EXPECT_TRUE(leftovers().empty());
    // The updater starts the old version and does not wait for it, so its log line may come after
    // the updater has ended.
    ASSERT_TRUE(eventually([&] { return read_text(log).find("old cwd=") != std::string::npos; }));
    auto lines = events();
    // The last line must be the old version's start, without a marker path: it is an ordinary
    // start and not one on trial.
    EXPECT_NE(lines.back().find("old cwd=" + install.string() + " health=unset"), std::string::npos)
        << lines.back();
    if (!bad_start) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines.front(), m, std::regex("new pid=([0-9]+)")));
        // ESRCH means that no process has this number, not even a zombie, so the updater both
        // ended the rejected version and collected it.
        EXPECT_TRUE(::kill(std::stoi(m[1]), 0) != 0 && errno == ESRCH) << "the rejected version was ended";
    }
    // Some cases allow 30 seconds for acceptance or trust. Staying below 15 shows that the end of
    // the process was noticed and not waited out.
    EXPECT_LT(elapsed, 15s) << "a version that ended is rolled back without waiting out the window";
}

// `exec sleep 30` outlasts its window of 400 ms and ends on the first request. The script that
// traps TERM does not, so after `end_wait` it has to be killed outright. The last two cases write
// a marker and then fail, once by exit code and once by a signal. The labels become test names and
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Updater, RejectedVersionTest,
    ::testing::Values(
        RejectedCase{"ExitsAtOnce", "exit 3", "acceptance=30000,acceptance_step=20", MSG_ACCEPTANCE_FAILED},
        RejectedCase{"NeverWritesMarker", "exec sleep 30", "acceptance=400,acceptance_step=20,end_wait=2000",
                     MSG_ACCEPTANCE_FAILED},
        RejectedCase{"IgnoresSigterm", "trap '' TERM\nwhile :; do sleep 0.05; done",
                     "acceptance=300,acceptance_step=20,end_wait=500", MSG_ACCEPTANCE_FAILED},
        RejectedCase{"CannotStart", "BAD_INTERPRETER", "acceptance=30000", "无法启动"},
        // A marker is not enough: a version that fails soon after it is not kept.
        RejectedCase{"FailsAfterItsMarker", "echo '{}' > \"$ZORV_UPDATE_HEALTH_FILE\"\nsleep 0.2\nexit 1",
                     "acceptance=30000,acceptance_step=20,trust=30000", MSG_ACCEPTANCE_FAILED},
        RejectedCase{"KilledAfterItsMarker",
                     "echo '{}' > \"$ZORV_UPDATE_HEALTH_FILE\"\nsleep 0.2\nkill -9 $$",
                     "acceptance=30000,acceptance_step=20,trust=30000", MSG_ACCEPTANCE_FAILED}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdaterTest, ProgramReportsRefusalInTheXdgDataFolderWhenLocalAppDataIsUnset) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    const fs::path xdg = tmp.path() / "xdg";
    // Called directly because the helper would set LOCALAPPDATA. The signature is made with the
    // right key but for another digest, so the refusal is about the signature.
    auto result =
        run_program(UPDATER_TESTKEY_EXE, args(digest, sign_digest_hex(std::string(64, '0')), gone_pid()),
                    {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", xdg.string()}}, tmp.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_text(xdg / APP_DATA_NAME / ERROR_FILE_NAME), MSG_BAD_SIGNATURE);
    EXPECT_TRUE(old_installation_in_place());
}

// A new version is kept once it has exited cleanly after its marker or run through the trust period;
// until then the old copy stays, and the marker's space was set aside before the swap.
struct KeptCase {
    const char* label;
    std::string after_marker; // "WORK" and "LOG" stand for the folder beside the installation and the log
    std::string timings;
    bool still_runs;
};

// GoogleTest finds this overload through the type's namespace and prints the label instead of the
// bytes of the struct.
void PrintTo(const KeptCase& c, std::ostream* os) {
    *os << c.label;
}

class KeptVersionTest : public UpdaterTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptVersionTest, OldCopyStaysUntilTheNewVersionIsTrusted) {
    const auto& c = GetParam();
    // The folder and log paths exist only at run time, so the static case table holds the two
    // words and they are replaced here.
    const std::string after_marker =
        std::regex_replace(std::regex_replace(c.after_marker, std::regex("WORK"), work.string()),
                           std::regex("LOG"), log.string());
    // The size of the reserved `.tmp` file is logged before the marker is written, which shows
    // that its space was already taken when the new version started.
    auto [digest, signature] = make_package(good_recipe(
        new_main("echo \"reserved=$(stat -c %s \"$ZORV_UPDATE_HEALTH_FILE.tmp\")\" >> '" + log.string() +
                 "'\n" + "echo '{}' > \"$ZORV_UPDATE_HEALTH_FILE\"\n" + after_marker)));
    auto result = run_testkey_updater(args(digest, signature, gone_pid()), c.timings);
    EXPECT_EQ(result.exit_code, 0) << read_text(error_file());
    EXPECT_EQ(read_text(install / "lib/data.txt"), "new data");
    EXPECT_TRUE(leftovers().empty());
    const auto lines = events();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "reserved=" + std::to_string(MARKER_RESERVE_BYTES));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("new pid=([0-9]+)")));
    if (c.still_runs) {
        // The process was started by the updater and is not a child of this test, so it can be
        // probed and killed but not reaped here.
        EXPECT_EQ(::kill(std::stoi(m[1]), 0), 0) << "the kept version still runs";
        ::kill(std::stoi(m[1]), SIGKILL);
    } else {
        // The script wrote this line only if it found the rollback folder after its marker, so the
        // old copy was still there at that point.
        EXPECT_EQ(lines.back(), "rollback=kept");
    }
}

// The first case is settled by a clean exit. The second sleeps for 30 seconds, so only the end of
// its 300 ms trust period can settle it.
INSTANTIATE_TEST_SUITE_P(
    Updater, KeptVersionTest,
    ::testing::Values(KeptCase{"ExitsCleanlyAfterItsMarker",
                               "ls -d 'WORK'/.zorv-rollback-* >/dev/null && echo rollback=kept >> 'LOG'",
                               "acceptance=20000,acceptance_step=20", false},
                      KeptCase{"RunsThroughItsTrustPeriod", "exec sleep 30",
                               "acceptance=20000,acceptance_step=20,trust=300", true}),
    [](const auto& info) { return std::string(info.param.label); });

// A refusal after the program has handed over and closed: the installed version starts again (it shows
// the error file), and the hand-over's package and updater copy are gone.
struct HandOverRefusal {
    const char* label;
    std::function<void(PackageRecipe&)> change_package;
    // Runs after signing and gets the package's path, so a case can damage the file and sign it
    // again. Either function may be null, which leaves that part as it is.
    std::function<void(const fs::path& package, std::string& digest, std::string& signature)> change_args;
    std::string message; // start of the error file
};

void PrintTo(const HandOverRefusal& c, std::ostream* os) {
    *os << c.label;
}

class HandOverRefusalTest : public UpdaterTest, public ::testing::WithParamInterface<HandOverRefusal> {};

TEST_P(HandOverRefusalTest, InstalledVersionStartsAgainAndTheHandOverFilesGo) {
    const auto& c = GetParam();
    // Both folders are named with the prefixes of a real hand-over, and the test expects the
    // updater to remove both at the end.
    const fs::path package_folder = tmp.path() / (std::string(PACKAGE_FOLDER_PREFIX) + "a1b2c3");
    const fs::path copy_folder = tmp.path() / (std::string(UPDATER_COPY_FOLDER_PREFIX) + "d4e5f6");
    fs::create_directories(copy_folder);
    // The updater runs from this copy and so removes the folder it was started from, which Linux
    // allows for a running program.
    fs::copy_file(UPDATER_TESTKEY_EXE, copy_folder / "ZorvanAIGC更新器");
    package = package_folder / PACKAGE_FILE_NAME;
    fs::create_directories(package_folder);
    PackageRecipe pkg = good_recipe(writes_marker());
    if (c.change_package) {
        c.change_package(pkg);
    }
    auto [digest, signature] = make_package(pkg);
    if (c.change_args) {
        c.change_args(package, digest, signature);
    }
    pid_t desktop = start_sleeper("0.3"); // still closing when the updater starts
    auto result = run_program(copy_folder / "ZorvanAIGC更新器", args(digest, signature, desktop),
                              {{"LOCALAPPDATA", local_app_data.string()}}, tmp.path());
    ::waitpid(desktop, nullptr, 0);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_text(error_file()).rfind(c.message, 0), 0u) << read_text(error_file());
    EXPECT_TRUE(old_installation_in_place());
    EXPECT_TRUE(leftovers().empty());
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    // Exact equality: the old version starts once, without a marker path, and the new one never
    // does.
    EXPECT_EQ(events(), std::vector<std::string>{"old cwd=" + install.string() + " health=unset"});
    EXPECT_FALSE(fs::exists(package_folder));
    EXPECT_FALSE(fs::exists(copy_folder));
}

INSTANTIATE_TEST_SUITE_P(
    Updater, HandOverRefusalTest,
    ::testing::Values(
        HandOverRefusal{"BadSignature", nullptr,
                        [](const fs::path&, auto&, auto& s) { s = sign_digest_hex(sha256_hex("other")); },
                        MSG_BAD_SIGNATURE},
        HandOverRefusal{"SignedButTruncated", nullptr,
                        [](const fs::path& package, auto& d, auto& s) {
                            // Half of the file is kept, then hashed and signed again. Digest and
                            // signature are therefore right, and the refusal has to come from
                            // opening the zip.
                            fs::resize_file(package, fs::file_size(package) / 2);
                            d = sha256_hex(read_text(package));
                            s = sign_digest_hex(d);
                        },
                        "更新包无法作为 zip 打开"},
        HandOverRefusal{"OlderVersion", [](auto& s) { s.manifest["version"] = "0.0.9"; }, nullptr,
                        not_newer_message("0.0.9", config::APP_VERSION)},
        HandOverRefusal{"PathLeavingThePayload",
                        [](auto& s) {
                            // The manifest lists the entry with its true size and digest, so
                            // nothing but the path itself can be the reason for the refusal.
                            s.entries.push_back({"payload/../evil", "x", std::nullopt});
                            s.manifest["files"]["../evil"] = Json{{"size", 1}, {"sha256", sha256_hex("x")}};
                        },
                        nullptr, MSG_BAD_PATH},
        HandOverRefusal{"NoMainProgram",
                        [](auto& s) {
                            s.entries.erase(s.entries.begin());
                            s.manifest["files"].erase(MAIN_EXE);
                        },
                        nullptr, MSG_NO_MAIN_EXE}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdaterTest, ShippedUpdaterCarriesTheProjectKeyNotTheTestKey) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    // The package is the one that the test-key build accepts, so the only difference is the key
    // built into the program.
    auto result = run_program(UPDATER_REAL_EXE, args(digest, signature, gone_pid()),
                              {{"LOCALAPPDATA", local_app_data.string()}}, tmp.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_text(error_file()), MSG_BAD_SIGNATURE);
    EXPECT_TRUE(old_installation_in_place());
}

TEST_F(UpdaterTest, DesktopProgramThatDoesNotExitCancelsTheUpdate) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    pid_t desktop = start_sleeper("30");
    // The sleeper lasts 30 seconds and the updater waits 300 ms. Nothing is started afterwards,
    // since the desktop program is still open.
    auto result = run_testkey_updater(args(digest, signature, desktop), "process_wait=300");
    ::kill(desktop, SIGKILL);
    ::waitpid(desktop, nullptr, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_text(error_file()), MSG_MAIN_STILL_RUNNING);
    EXPECT_TRUE(old_installation_in_place());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(UpdaterTest, BadCommandLinesExitWithTwoAndUsage) {
    // The complaints must match word for word. The first case names the required options in their
    // fixed order, and the second shows that only those not given are listed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, "the following arguments are required: --archive, --install-root, --pid, --sha256, --signature"},
        {{"--archive", "a", "--install-root", "b", "--pid", "1", "--sha256", "c"},
         "the following arguments are required: --signature"},
        {{"--archive", "a", "--install-root", "b", "--pid", "x1", "--sha256", "c", "--signature", "d"},
         "argument --pid: invalid int value: 'x1'"},
        {{"--archive", "a", "--install-root", "b", "--pid", "1", "--sha256", "c", "--signature", "d",
          "extra"},
         "unrecognized arguments: extra"},
        {{"--archive"}, "argument --archive: expected one argument"},
    };
    for (const auto& [argv, complaint] : cases) {
        auto result = run_testkey_updater(argv, "");
        EXPECT_EQ(result.exit_code, 2) << complaint;
        EXPECT_EQ(result.err.rfind("usage: ZorvanAIGC更新器 [-h] --archive ARCHIVE", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("error: " + complaint), std::string::npos) << result.err;
    }
    // A wrong command line is reported on the error stream only and leaves no error file for the
    // desktop program to show.
    EXPECT_FALSE(fs::exists(error_file()));
    auto help = run_testkey_updater({"--help"}, "");
    EXPECT_EQ(help.exit_code, 0);
    // Help goes to standard output, which `run_program` does not return but leaves in this file.
    EXPECT_NE(read_text(tmp.path() / "updater.out").find(PARSER_DESCRIPTION), std::string::npos);
}

// ---- refusals: nothing changes, nothing starts ----------------------------------------------------

struct RefusalCase {
    const char* label;
    std::function<void(PackageRecipe&)> change_package;
    std::function<void(std::string& digest, std::string& signature)> change_args;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}
void PrintTo(const RejectedCase& c, std::ostream* os) {
    *os << c.label;
}

class RefusalTest : public UpdaterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, InstallationIsUntouched) {
    const auto& c = GetParam();
    PackageRecipe pkg = good_recipe(writes_marker());
    if (c.change_package) {
        c.change_package(pkg);
    }
    auto [digest, signature] = make_package(pkg);
    if (c.change_args) {
        c.change_args(digest, signature);
    }
    try {
        // Runs in this process with the fixture's settings and a pid that has already ended, so no
        // wait for the desktop program gets in the way of the refusal.
        install_with_rollback(package, install, gone_pid(), digest, signature, settings);
        FAIL() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(old_installation_in_place());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(events().empty());
}

void set_manifest(PackageRecipe& s, const char* key, Json value) {
    s.manifest[key] = std::move(value);
}
// `name` is used in full, without "payload/" being added, so the entry may also lie outside the
// payload.
void add_unlisted(PackageRecipe& s, const std::string& name) {
    s.entries.push_back({name, "x", std::nullopt});
}
// An entry under `name` that the manifest lists as `key`.
void add_listed(PackageRecipe& s, const std::string& name, const std::string& key) {
    // The size 1 and the digest match the content "x", so the checks of size and digest cannot be
    // what refuses the entry.
    s.entries.push_back({name, "x", std::nullopt});
    s.manifest["files"][key] = Json{{"size", 1}, {"sha256", sha256_hex("x")}};
}

// Worked cases: "new data" has 8 bytes, so the sizes 9 and -8 are both refused. A signature of 64
// bytes has 88 characters with two '=' at the end, and cutting at the first leaves 86. The name
// with backslashes equals its listed key once they are read as slashes, so it is refused for
// leaving the payload. The 3 GiB exist only in the manifest, which shows that declared sizes are
// judged before extraction.
INSTANTIATE_TEST_SUITE_P(
    Updater, RefusalTest,
    ::testing::Values(
        RefusalCase{"WrongDigest", nullptr, [](auto& d, auto&) { d = sha256_hex("other"); }, MSG_DIGEST_MISMATCH},
        RefusalCase{"SignatureOfOtherDigest", nullptr,
                    [](auto&, auto& s) { s = sign_digest_hex(sha256_hex("other")); }, MSG_BAD_SIGNATURE},
        RefusalCase{"SignatureWithWhiteSpace", nullptr, [](auto&, auto& s) { s = s.substr(0, 40) + "\n" + s.substr(40); },
                    MSG_BAD_SIGNATURE},
        RefusalCase{"SignatureWithTrailingSpace", nullptr, [](auto&, auto& s) { s += " "; }, MSG_BAD_SIGNATURE},
        RefusalCase{"SignatureWithoutPadding", nullptr, [](auto&, auto& s) { s = s.substr(0, s.find('=')); },
                    MSG_BAD_SIGNATURE},
        RefusalCase{"SignatureOutsideAlphabet", nullptr, [](auto&, auto& s) { s[3] = '-'; }, MSG_BAD_SIGNATURE},
        RefusalCase{"ManifestMissing", [](auto& s) { s.with_manifest = false; }, nullptr, MSG_NO_MANIFEST},
        RefusalCase{"ManifestNotJson", [](auto& s) { s.raw_manifest = "{\"format\": "; }, nullptr, MSG_NO_MANIFEST},
        RefusalCase{"ManifestNotUtf8", [](auto& s) { s.raw_manifest = "{\"format\": \"\xff\xfe\"}"; }, nullptr,
                    MSG_NO_MANIFEST},
        RefusalCase{"WrongFormat", [](auto& s) { set_manifest(s, "format", "zorv-frozen-update-v2"); }, nullptr,
                    MSG_BAD_MANIFEST},
        RefusalCase{"WrongMainExecutable", [](auto& s) { set_manifest(s, "main_executable", "ZorvanAIGC.exe"); },
                    nullptr, MSG_BAD_MANIFEST},
        RefusalCase{"FilesEmpty",
                    [](auto& s) {
                        // The entries go too; otherwise they would be payload files that the
                        // manifest does not list, a different refusal.
                        s.entries.clear();
                        set_manifest(s, "files", Json::object());
                    },
                    nullptr, MSG_BAD_MANIFEST},
        RefusalCase{"FilesNotObject", [](auto& s) { set_manifest(s, "files", Json::array({"a"})); }, nullptr,
                    MSG_BAD_MANIFEST},
        RefusalCase{"EntryOutsidePayload", [](auto& s) { add_unlisted(s, "extra.txt"); }, nullptr,
                    MSG_OUTSIDE_PAYLOAD},
        RefusalCase{"DotDotInside", [](auto& s) { add_listed(s, "payload/a/../b", "a/../b"); }, nullptr,
                    MSG_BAD_PATH},
        RefusalCase{"DotDotLeavingPayload", [](auto& s) { add_listed(s, "payload/../evil", "../evil"); }, nullptr,
                    MSG_BAD_PATH},
        RefusalCase{"BackslashDotDot", [](auto& s) { add_listed(s, "payload\\..\\..\\evil", "../../evil"); }, nullptr,
                    MSG_BAD_PATH},
        RefusalCase{"AbsolutePath", [](auto& s) { add_listed(s, "payload//tmp/evil", "/tmp/evil"); }, nullptr,
                    MSG_BAD_PATH},
        RefusalCase{"DriveColon", [](auto& s) { add_listed(s, "payload/C:x", "C:x"); }, nullptr, MSG_BAD_PATH},
        RefusalCase{"Unlisted", [](auto& s) { add_unlisted(s, "payload/unlisted.txt"); }, nullptr, MSG_BAD_PATH},
        RefusalCase{"RepeatedAfterNormalising",
                    [](auto& s) { s.entries.push_back({"payload\\lib\\data.txt", "new data", std::nullopt}); },
                    nullptr, MSG_BAD_PATH},
        RefusalCase{"FileEntryNotObject", [](auto& s) { s.manifest["files"]["lib/data.txt"] = 8; }, nullptr,
                    MSG_BAD_FILE_ENTRY},
        RefusalCase{"SizeDiffers", [](auto& s) { s.manifest["files"]["lib/data.txt"]["size"] = 9; }, nullptr,
                    std::string(MSG_SIZE_PREFIX) + "lib/data.txt"},
        RefusalCase{"SizeMissing", [](auto& s) { s.manifest["files"]["lib/data.txt"].erase("size"); }, nullptr,
                    std::string(MSG_SIZE_PREFIX) + "lib/data.txt"},
        RefusalCase{"SizeNegative", [](auto& s) { s.manifest["files"]["lib/data.txt"]["size"] = -8; }, nullptr,
                    std::string(MSG_SIZE_PREFIX) + "lib/data.txt"},
        RefusalCase{"DigestOfFileDiffers",
                    [](auto& s) { s.manifest["files"]["lib/data.txt"]["sha256"] = sha256_hex("other"); }, nullptr,
                    std::string(MSG_FILE_CHECK_PREFIX) + "lib/data.txt"},
        RefusalCase{"ListedFileMissing",
                    [](auto& s) { s.manifest["files"]["lib/missing.txt"] = Json{{"size", 0}, {"sha256", ""}}; },
                    nullptr, MSG_FILES_MISMATCH},
        RefusalCase{"NoMainProgram",
                    [](auto& s) {
                        // Entry 0 is the main program. It is taken out of the archive and out of
                        // the manifest, so both still agree and only its absence is left to
                        // refuse.
                        s.entries.erase(s.entries.begin());
                        s.manifest["files"].erase(MAIN_EXE);
                    },
                    nullptr, MSG_NO_MAIN_EXE},
        // The signed manifest's version decides: no downgrade, no replay of the installed version.
        RefusalCase{"OlderVersion", [](auto& s) { set_manifest(s, "version", "0.1.9"); }, nullptr,
                    not_newer_message("0.1.9", config::APP_VERSION)},
        RefusalCase{"SameVersion", [](auto& s) { set_manifest(s, "version", config::APP_VERSION); }, nullptr,
                    not_newer_message(config::APP_VERSION, config::APP_VERSION)},
        RefusalCase{"VersionMissing", [](auto& s) { s.manifest.erase("version"); }, nullptr, MSG_BAD_MANIFEST},
        RefusalCase{"VersionWithoutNumber", [](auto& s) { set_manifest(s, "version", "beta"); }, nullptr,
                    MSG_BAD_MANIFEST},
        RefusalCase{"VersionNotText", [](auto& s) { set_manifest(s, "version", 3); }, nullptr, MSG_BAD_MANIFEST},
        // An expansion far beyond the installation's own size is refused before anything is written.
        RefusalCase{"ExpandsToGigabytes",
                    [](auto& s) { s.manifest["files"]["lib/data.txt"]["size"] = 3221225472ULL; }, nullptr,
                    MSG_TOO_LARGE_EXTRACTED},
        // The payload cannot take the name of the manifest the installation keeps.
        RefusalCase{"PayloadNamedLikeTheKeptManifest", [](auto& s) { add_listed(s, "payload/update-manifest.json", "update-manifest.json"); },
                    nullptr, MSG_BAD_PATH}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdaterTest, InstallRootMustHoldTheMainProgramAndNotBeARoot) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    fs::create_directories(work / "empty");
    // Three different reasons for one message: the root of the file system, a folder without the
    // main program, and a folder that does not exist.
    for (const fs::path& root : {fs::path("/"), work / "empty", work / "absent"}) {
        try {
            install_with_rollback(package, root, gone_pid(), digest, signature, settings);
            ADD_FAILURE() << root;
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), MSG_BAD_INSTALL_ROOT) << root;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, UpperCaseDigestIsAccepted) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    // The signature covers the digest's bytes and not its text, so the letter case does not affect
    // it; only the comparison of the digests has to ignore case.
    for (char& ch : digest)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    install_with_rollback(package, install, gone_pid(), digest, signature, settings);
    EXPECT_EQ(read_text(install / "lib/data.txt"), "new data");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, SignatureNeedsAnEd25519Key) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    // A well-formed public key of another type. It shows that being readable is not enough and
    // that the key must be Ed25519.
    EVP_PKEY* ec_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec_key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into memory that the BIO owns, so the text is copied before the BIO is freed.
    const std::string ec_pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(ec_key);
    for (const std::string& key : {std::string(), std::string("garbage"), ec_pem}) {
        Settings s = settings;
        s.public_key_pem = key;
        PackageFile file(package);
        try {
            verify_archive(file, digest, signature, s);
            ADD_FAILURE() << "accepted with key " << key;
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), MSG_BAD_SIGNATURE);
        }
    }
}

TEST_F(UpdaterTest, PackageSwappedAfterTheDigestCheckIsNotExtracted) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    // Opened once and used for both the check and the extraction. That is what the test is about:
    // what was verified is what gets unpacked, whatever the path names later.
    PackageFile file(package);
    verify_archive(file, digest, signature, settings);

    // Another package takes the path between the check and the extraction.
    PackageRecipe other = good_recipe(writes_marker());
    other.entries[1].content = "swapped";
    // "swapped" has 7 bytes and the manifest is brought in line, so this package would pass its
    // own size and digest checks. Only reading from the file opened earlier gives "new data".
    other.manifest["files"]["lib/data.txt"] = Json{{"size", 7}, {"sha256", sha256_hex("swapped")}};
    build_zip(tmp.path() / "other.zip", other);
    // The rename puts another file under the path and leaves the first one untouched for whoever
    // has it open.
    fs::rename(tmp.path() / "other.zip", package);

    const fs::path staging = work / ".zorv-staging-t";
    fs::create_directory(staging);
    extract_payload(file, staging);
    EXPECT_EQ(read_text(staging / "lib/data.txt"), "new data");
}

// ---- size caps ----------------------------------------------------------------------------------------

TEST_F(UpdaterTest, PackageSizeCapIsInclusive) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    const auto size = fs::file_size(package);
    PackageFile file(package);
    EXPECT_EQ(file_sha256(file, size), digest);
    try {
        // A cap equal to the file's size passes above; one byte less refuses. Tests of the digest
        // itself are not affected by the cap.
        file_sha256(file, size - 1);
        ADD_FAILURE() << "one byte over the cap was hashed";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), MSG_PACKAGE_TOO_LARGE);
    }
}

TEST_F(UpdaterTest, ExtractedSizeCapIsInclusive) {
    PackageRecipe pkg = good_recipe(writes_marker());
    make_package(pkg);
    // Adds up the sizes listed in the manifest, which covers the payload files but not the
    // manifest itself. That sum is accepted as the cap and one byte less is refused.
    std::uint64_t total = 0;
    for (const auto& [rel, meta] : pkg.manifest["files"].items())
        total += meta["size"].get<std::uint64_t>();
    PackageFile file(package);
    fs::create_directory(work / ".zorv-staging-a");
    EXPECT_NO_THROW(extract_payload(file, work / ".zorv-staging-a", Limits{MAX_PACKAGE_BYTES, total}));
    // A second folder, so the attempt that must fail does not meet the files of the one that
    // succeeded.
    fs::create_directory(work / ".zorv-staging-b");
    try {
        extract_payload(file, work / ".zorv-staging-b", Limits{MAX_PACKAGE_BYTES, total - 1});
        ADD_FAILURE() << "over the cap was extracted";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), MSG_TOO_LARGE_EXTRACTED);
    }
}

TEST_F(UpdaterTest, ExpandedSizeIsCappedByTheInstallationsOwnSize) {
    std::uint64_t installed = 0;
    for (const auto& e : fs::recursive_directory_iterator(install)) {
        installed += e.is_regular_file() ? e.file_size() : 0;
    }
    Limits limits;
    // With no lower bound the cap is the factor times the installed bytes. A lower bound of
    // 1000000 then lifts it for this small installation, and a maximum of 999 wins over both, so
    // the absolute maximum is applied last.
    limits.min_extracted_cap = 0;
    EXPECT_EQ(extracted_size_cap(install, limits), EXTRACTED_SIZE_FACTOR * installed);
    limits.min_extracted_cap = 1000000;
    EXPECT_EQ(extracted_size_cap(install, limits), 1000000u);
    limits.max_extracted_bytes = 999;
    EXPECT_EQ(extracted_size_cap(install, limits), 999u);

    // The same cap for the whole run: a payload just over four times the installation is refused.
    PackageRecipe pkg = good_recipe(writes_marker());
    // This file alone has exactly the size of the cap, so the main program and the other files
    // push the total over it.
    pkg.add("lib/big.bin", std::string(EXTRACTED_SIZE_FACTOR * installed, 'b'));
    auto [digest, signature] = make_package(pkg);
    // With the default lower bound the cap of this tiny installation might be far higher and let
    // the package through.
    settings.limits.min_extracted_cap = 0;
    try {
        install_with_rollback(package, install, gone_pid(), digest, signature, settings);
        ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), MSG_TOO_LARGE_EXTRACTED);
    }
    EXPECT_TRUE(old_installation_in_place());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, FreeSpaceIsCheckedBeforeExtracting) {
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    settings.limits.free_space_margin = std::uint64_t(1) << 62; // more than any disk holds
    try {
        install_with_rollback(package, install, gone_pid(), digest, signature, settings);
        ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
        // Only the start is compared, because the amounts that follow depend on the package and
        // the disk.
        EXPECT_EQ(std::string(e.what()).rfind("安装目录所在磁盘的空间不足：更新需要约 ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(old_installation_in_place());
    EXPECT_TRUE(leftovers().empty());
}

TEST(UpdaterVersions, CompareByTheirNumbers) {
    // Numbers are compared one by one: 10 beats 9, a number that is absent counts as 0, so v1.2
    // equals 1.2.0, and 09 equals 9. "beta" has no number and equals 0. In 1.0-rc2 the third
    // number is 2, less than 10. The last pair has twenty digits, beyond 64 bits, so the
    // comparison must not overflow.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"0.10", "0.9", 1},
                 {"v1.2", "1.2.0", 0},
                 {"1.2.1", "1.2", 1},
                 {"0.2.0", "0.2.0.1", -1},
                 {"2026.09.12", "2026.9.12", 0},
                 {"beta", "0", 0},
                 {"1.0-rc2", "1.0-rc10", -1},
                 {"99999999999999999999.1", "99999999999999999999.0", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // The same pair the other way round must give the opposite sign, and equal versions 0
        // again.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// What the administrator put into the installation outlives the update, and a rejected update as well.
struct CarryCase {
    const char* label;
    bool accepted;
};

void PrintTo(const CarryCase& c, std::ostream* os) {
    *os << c.label;
}

class CarryOverTest : public UpdaterTest, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(CarryOverTest, AdministratorFilesAndSettingsSurvive) {
    const bool accepted = GetParam().accepted;
    write_text(install / RELEASE_SETTINGS, R"({"service_api_base": "https://admin.example/api",
        "theme_song_url": "https://music.example/create", "rules_mode": "local", "admin_note": 1})");
    write_text(install / "canvas/app/index.js", "canvas program");
    // An empty folder and a symbolic link are included because a carry-over that copied only
    // regular files would lose both.
    fs::create_directories(install / "canvas/results");
    fs::create_symlink("app/index.js", install / "canvas/entry.js");
    // The settings file is listed as coming from the old package, so it is not kept merely as an
    // unknown file: its values have to be merged. The canvas files stay unlisted and count as the
    // administrator's.
    Json listed = Json::parse(old_manifest);
    listed["files"][RELEASE_SETTINGS] = Json::object();
    write_text(install / MANIFEST_NAME, listed.dump());

    PackageRecipe pkg = good_recipe(accepted ? writes_marker() : new_main("exit 3"));
    pkg.add(RELEASE_SETTINGS,
            R"({"service_api_base": "", "theme_song_url": "", "rules_mode": "cloud", "new_key": true})");
    auto [digest, signature] = make_package(pkg);
    try {
        install_with_rollback(package, install, gone_pid(), digest, signature, settings);
        // Reached only if nothing was thrown, so it fails when an update that should be rejected
        // goes through; the catch below covers the opposite.
        EXPECT_TRUE(accepted);
    } catch (const UpdateError& e) {
        EXPECT_FALSE(accepted) << e.what();
    }

    EXPECT_EQ(read_text(install / MAIN_EXE), accepted ? writes_marker() : old_script);
    EXPECT_EQ(read_text(install / "canvas/app/index.js"), "canvas program");
    EXPECT_TRUE(fs::is_directory(install / "canvas/results"));
    EXPECT_EQ(fs::read_symlink(install / "canvas/entry.js"), "app/index.js");
    // After an accepted update the administrator's two addresses and own key `admin_note` stay,
    // `rules_mode` takes the package's "cloud", and `new_key` arrives. After a rejected one the
    // old file is back with "local" and without the new key.
    const Json release = Json::parse(read_text(install / RELEASE_SETTINGS));
    EXPECT_EQ(release.at("service_api_base"), "https://admin.example/api");
    EXPECT_EQ(release.at("theme_song_url"), "https://music.example/create");
    EXPECT_EQ(release.at("admin_note"), 1);
    EXPECT_EQ(release.at("rules_mode"), accepted ? "cloud" : "local");
    EXPECT_EQ(release.contains("new_key"), accepted);
    // old.txt came with the previous package, which the new one replaces.
    EXPECT_EQ(fs::exists(install / "old.txt"), !accepted);
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Updater, CarryOverTest,
                         ::testing::Values(CarryCase{"Accepted", true}, CarryCase{"Rejected", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpdaterTest, WithoutThePreviousManifestEveryFileTheNewPackageDoesNotReplaceStays) {
    // Without this list nothing tells whether `old.txt` came from a package or from the
    // administrator, so the updater keeps it.
    fs::remove(install / MANIFEST_NAME);
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    install_with_rollback(package, install, gone_pid(), digest, signature, settings);
    EXPECT_EQ(read_text(install / "old.txt"), "old data");
    EXPECT_EQ(read_text(install / "lib/data.txt"), "new data");
}

TEST_F(UpdaterTest, AdministratorFileWhereThePackageNeedsAFolderCancelsTheUpdate) {
    // `lib` is a plain file here, while the package brings `lib/data.txt` and needs a folder of
    // that name. The update stops and names the path; it does not overwrite the file.
    write_text(install / "lib", "the administrator's");
    auto [digest, signature] = make_package(good_recipe(writes_marker()));
    try {
        install_with_rollback(package, install, gone_pid(), digest, signature, settings);
        ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(MSG_CONFLICT_PREFIX) + "lib");
    }
    EXPECT_EQ(read_text(install / "lib"), "the administrator's");
    // The main program is compared by itself, because the extra `lib` would make
    // `old_installation_in_place` report a change.
    EXPECT_EQ(read_text(install / MAIN_EXE), old_script);
    EXPECT_TRUE(leftovers().empty());
}

// ---- recovery of a run that was cut off ----------------------------------------------------------

TEST_F(UpdaterTest, RecoveryLeavesOtherInstallationsAndLiveRunsAlone) {
    // Another installation's run that was cut off, and leftovers of an updater that kept no journal.
    const std::string other_token(32, 'a');
    const fs::path other = work / "Other";
    write_text(other / MAIN_EXE, "other");
    write_text(work / (".zorv-staging-" + other_token) / "file", "theirs");
    // The journal ties the token to the other installation by its path and file id. This is what
    // protects that staging folder from a recovery run for `install`.
    write_journal(work, Journal{other_token, other, *file_id(other), false});
    const std::string orphan(32, 'b');
    write_text(work / (".zorv-staging-" + orphan) / "file", "x");
    write_text(work / (".zorv-health-" + orphan + ".json.tmp"), "");

    {
        // A wait of 0 ms means the lock is either taken at once or not held. While it is held,
        // recovery must not even touch leftovers without a journal, since they may belong to the
        // running update.
        WorkFolderLock running(work, 0ms); // an update run in progress
        ASSERT_TRUE(running.held());
        EXPECT_FALSE(recover_at_program_start(install));
        EXPECT_TRUE(fs::exists(work / (".zorv-staging-" + orphan)));
    }
    // The lock is released at the end of the block above. Now the leftovers without a journal go,
    // and the result is false because no old version had to be put back.
    EXPECT_FALSE(recover_at_program_start(install));
    EXPECT_FALSE(fs::exists(work / (".zorv-staging-" + orphan)));
    EXPECT_FALSE(fs::exists(work / (".zorv-health-" + orphan + ".json.tmp")));
    EXPECT_EQ(read_text(work / (".zorv-staging-" + other_token) / "file"), "theirs");
    EXPECT_TRUE(fs::exists(WorkPaths::of(work, other_token).journal));
    EXPECT_TRUE(old_installation_in_place());
}

// ---- a kill at every file-system call -----------------------------------------------------------------

// The calls that open or change files; a kill at any other call finds the disk as the call before left it.
const char* const FILE_SYSTEM_CALLS =
    "openat,open,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,"
    "rmdir,write,pwrite64,fsync,fdatasync,syncfs,ftruncate,fchmod,fchmodat,flock";

// strace when it is installed and may trace here.
std::optional<fs::path> usable_strace(const fs::path& scratch) {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
        // Being executable does not prove that tracing is allowed, for example in a container, so
        // a trivial program is traced first.
        if (::access(candidate, X_OK) == 0 &&
            run_program(candidate, {"-o", "/dev/null", "/bin/true"}, {}, scratch).exit_code == 0) {
            return fs::path(candidate);
        }
    }
    return std::nullopt;
}

struct TracedCall {
    std::string name;
    std::string text; // the call as strace shows it
};

// Keeps the lines that start with a call name and a bracket, in order, and drops signal and exit
// notes. The position in this list is later used to number the calls, so the order must not
// change.
std::vector<TracedCall> read_trace(const fs::path& file) {
    std::vector<TracedCall> calls;
    std::istringstream in(read_text(file));
    const std::regex call(R"(^([a-z0-9_]+)\()");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call)) {
            calls.push_back({m[1].str(), line});
        }
    }
    return calls;
}

struct KillPath {
    const char* label;
    bool healthy; // the new version writes its marker and exits cleanly, or it fails at once
};

void PrintTo(const KillPath& c, std::ostream* os) {
    *os << c.label;
}

class KillPointTest : public UpdaterTest, public ::testing::WithParamInterface<KillPath> {
protected:
    // "old", "new", or what is wrong with the installation folder.
    std::string version_in_place() const {
        // Only files and links are collected; folders show through the relative paths. The error
        // code lets the walk end quietly if the installation folder is not there.
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(install, ec);
             !ec && it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_directory()) {
                names.push_back(it->path().lexically_relative(install).generic_string());
            }
        }
        std::sort(names.begin(), names.end());
        if (old_installation_in_place()) {
            return "old";
        }
        // Must stay in sorted order, as it is compared with the sorted names.
        const std::vector<std::string> new_names{MAIN_EXE, "lib/data.txt", "runtime/ZorvanAIGC更新器",
                                                 MANIFEST_NAME};
        if (names == new_names && read_text(install / MAIN_EXE) == new_script &&
            read_text(install / "lib/data.txt") == "new data" &&
            !Json::parse(read_text(install / MANIFEST_NAME)).empty()) {
            return "new";
        }
        // An installation with some files but neither whole version is "partial", the state that
        // no kill may leave behind.
        return names.empty() ? "missing" : "partial";
    }

    // Waits for new versions that a killed run had started: they write to the log as they go. Nobody may
    // reap them, so a process that has ended is gone or a zombie.
    void wait_for_started_versions() {
        for (const std::string& line : events()) {
            std::smatch m;
            if (std::regex_search(line, m, std::regex("^new pid=([0-9]+)"))) {
                const fs::path stat = "/proc/" + m[1].str() + "/stat";
                EXPECT_TRUE(eventually([&] {
                    // In /proc the state letter follows the program name in brackets. That name
                    // may contain a bracket itself, so the last ')' is looked for, and ") Z " then
                    // marks a zombie. An entry that is gone reads as an empty text.
                    const std::string text = read_text(stat);
                    const auto end = text.rfind(')');
                    return text.empty() || (end != std::string::npos && text.compare(end, 4, ") Z ") == 0);
                })) << line;
            }
        }
    }

    std::string new_script;
};

TEST_P(KillPointTest, EveryKillLeavesAVersionThatStarts) {
    const auto strace = usable_strace(tmp.path());
    if (!strace) {
        GTEST_SKIP() << "strace is missing or may not trace here; scripts/setup.sh installs it";
    }
    // Stored in the fixture because `version_in_place` compares the installed main program with
    // it.
    new_script = GetParam().healthy ? writes_marker() : new_main("exit 3");
    auto [digest, signature] = make_package(good_recipe(new_script));
    const std::vector<std::string> updater_args = args(digest, signature, gone_pid());
    const std::map<std::string, std::optional<std::string>> env{
        {"LOCALAPPDATA", local_app_data.string()}, {TEST_TIMINGS_ENV, "acceptance=20000,acceptance_step=5"}};
    // strace is not told to follow children, so only the updater's own calls are listed, counted
    // and killed. The started versions run on untouched.
    auto traced = [&](std::vector<std::string> strace_args) {
        strace_args.insert(strace_args.end(),
                           {"-qq", "-e", "signal=none", "-e", std::string("trace=") + FILE_SYSTEM_CALLS, "--",
                            UPDATER_TESTKEY_EXE});
        strace_args.insert(strace_args.end(), updater_args.begin(), updater_args.end());
        return run_program(*strace, strace_args, env, tmp.path());
    };

    // One whole run shows the calls; the kill points are those from the first that reaches the folder
    // beside the installation.
    const fs::path trace_file = tmp.path() / "trace.txt";
    // The run without a kill also proves the expected end: exit code 0 for the healthy version and
    // 1 for the rejected one.
    ASSERT_EQ(traced({"-o", trace_file.string()}).exit_code, GetParam().healthy ? 0 : 1);
    const std::vector<TracedCall> calls = read_trace(trace_file);
    std::size_t first = 0;
    // Calls before this one concern loading the program and reading its input, and do not touch
    // the folder beside the installation.
    while (first < calls.size() && calls[first].text.find(work.string()) == std::string::npos) {
        ++first;
    }
    ASSERT_LT(first, calls.size());
    // Kills after the journal says the new version is trusted keep it.
    std::size_t trusted_from = calls.size();
    const std::regex trusted_rename(R"(^rename.*\.zorv-journal-[0-9a-f]{32}\.trusted\.tmp", ".*\.json")");
    for (std::size_t i = first; i < calls.size(); ++i) {
        if (std::regex_search(calls[i].text, trusted_rename)) {
            // The kill strikes on entry, so at the rename itself the journal does not say trusted
            // yet. If the rename is call 40, a kill at 40 must end with the old version and one at
            // 41 with the new. A rejected version has no such rename, so every kill must end with
            // the old one.
            trusted_from = i + 1;
        }
    }
    const std::regex token("[0-9a-f]{32}");

    std::ostringstream table;
    for (std::size_t k = first; k < calls.size(); ++k) {
        // Has to come before the folders are removed: a version left over from the last kill could
        // otherwise write into the fresh log or installation.
        wait_for_started_versions();
        fs::remove_all(work);
        make_old_installation();
        const auto& call = calls[k];
        // strace counts the calls of one name, so the position in the whole list is turned into a
        // count of that name up to and including k. With openat, write, openat and k = 2 this
        // gives 2. It works only if each run makes the same calls in the same order.
        const long long nth = std::count_if(calls.begin(), calls.begin() + static_cast<long>(k) + 1,
                                            [&](const TracedCall& c) { return c.name == call.name; });
        const auto killed = traced(
            {"-o", "/dev/null", "-e", "inject=" + call.name + ":signal=KILL:when=" + std::to_string(nth)});
        // The result is cut off and the random token replaced, so the same call reads alike in
        // every run.
        const std::string shown =
            std::regex_replace(call.text.substr(0, call.text.find(") = ")), token, "<t>");
        SCOPED_TRACE(shown);
        // strace ends itself with the signal that killed its program, and `run_program` reports
        // death by a signal as -1. Another value means the run got past the chosen call.
        EXPECT_EQ(killed.exit_code, -1) << "not killed";

        // Checked before recovery, because the program in the folder must be able to start to
        // begin a recovery at all.
        const std::string left = version_in_place();
        EXPECT_TRUE(left == "old" || left == "new") << left;
        const bool restored = recover_at_program_start(install);
        const std::string settled = version_in_place();
        // Recovery has to agree with the journal: before the trusted entry it goes back to the old
        // version even if the new one is already in place.
        EXPECT_EQ(settled, k >= trusted_from ? "new" : "old");
        EXPECT_TRUE(leftovers().empty());
        // The start is told apart by the marker path it gets (a run killed after its own restart of the
        // installed version may still be writing to the log).
        const std::string ours = (tmp.path() / ("start-" + std::to_string(k))).string();
        // Really starts the version that was left. It is not enough that the files look right.
        run_program(install / MAIN_EXE, {}, {{HEALTH_FILE_ENV, ours}}, tmp.path());
        const auto lines = events();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.rfind(settled == "old" ? "old cwd=" : "new pid=", 0) == 0 &&
                                           line.ends_with("health=" + ours);
                                }),
                  1)
            << read_text(log);
        table << k - first + 1 << " | " << std::regex_replace(shown, std::regex(tmp.path().string()), "…")
              << " | " << left << " | " << (restored ? "old put back" : "") << " | " << settled << "\n";
    }
    std::cout << table.str();
}

INSTANTIATE_TEST_SUITE_P(Updater, KillPointTest,
                         ::testing::Values(KillPath{"Install", true}, KillPath{"Rejection", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- waiting, renaming, cleaning up ------------------------------------------------------------------

TEST(UpdaterProcess, WaitForTheDesktopProgram) {
    // With a wait of zero any pause would time out, so the check for the process has to come
    // before the deadline.
    EXPECT_NO_THROW(wait_for_process_exit(gone_pid(), 0ms)) << "a process that is gone needs no wait";
    // A pid of 0 names no desktop program to wait for.
    EXPECT_NO_THROW(wait_for_process_exit(0, 0ms));

    pid_t running = start_sleeper("30");
    try {
        wait_for_process_exit(running, 100ms);
        ADD_FAILURE() << "did not time out";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), MSG_MAIN_STILL_RUNNING);
    }
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);

    // The sleeper is a child of this test and is reaped only after the call. When it ends it
    // becomes a zombie, so the wait has to count a zombie as ended or it would run into its limit
    // of ten seconds.
    pid_t short_lived = start_sleeper("0.2");
    EXPECT_NO_THROW(wait_for_process_exit(short_lived, 10s));
    ::waitpid(short_lived, nullptr, 0);
}

TEST(UpdaterRename, RetriesOnlyWhileBusy) {
    int calls = 0;
    // Calls 1 and 2 report EBUSY and call 3 succeeds, hence the count of three below.
    auto busy_twice = [&](const fs::path&, const fs::path&) { return ++calls <= 2 ? EBUSY : 0; };
    EXPECT_NO_THROW(_replace_with_retry("a", "b", 1s, 1ms, busy_twice));
    EXPECT_EQ(calls, 3);

    calls = 0;
    // The comma counts the call and then returns EBUSY. With 30 ms in steps of 5 ms there is time
    // for several tries before the message about the busy folder.
    auto always_busy = [&](const fs::path&, const fs::path&) { return ++calls, EBUSY; };
    try {
        _replace_with_retry("a", "b", 30ms, 5ms, always_busy);
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), MSG_FOLDER_BUSY);
    }
    EXPECT_GT(calls, 1);

    calls = 0;
    auto denied = [&](const fs::path&, const fs::path&) { return ++calls, EACCES; };
    // The whole second is still available, yet only one try is made: a denied rename will not
    // succeed by waiting, whereas a busy folder may be released.
    EXPECT_THROW(_replace_with_retry("a", "b", 1s, 1ms, denied), std::runtime_error);
    EXPECT_EQ(calls, 1) << "other errors fail at once";
}

TEST(UpdaterRename, NeverReplacesAnExistingFolder) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "src");
    fs::create_directories(tmp.path() / "dst"); // empty: a plain rename(2) would replace it
    // The outcome comes back as an errno value and not as an exception, the same form that the
    // retry tests above feed in.
    EXPECT_EQ(rename_no_replace(tmp.path() / "src", tmp.path() / "dst"), EEXIST);
    EXPECT_TRUE(fs::exists(tmp.path() / "src"));
    EXPECT_EQ(rename_no_replace(tmp.path() / "src", tmp.path() / "moved"), 0);
    EXPECT_TRUE(fs::exists(tmp.path() / "moved"));
}

TEST(UpdaterSafeRemove, DeletesOnlyWorkPathsBesideTheInstallation) {
    TempDir tmp;
    const fs::path work = tmp.path() / "apps";
    // One path that may be deleted and three that may not: a nested path with the prefix, a folder
    // without the prefix, and a link with the prefix that leads outside.
    write_text(work / ".zorv-staging-x/file", "x");
    write_text(work / "ZorvanAIGC/.zorv-nested/file", "x");
    write_text(work / "other/file", "x");
    write_text(tmp.path() / "outside/.zorv-target/file", "x");
    fs::create_directory_symlink(tmp.path() / "outside/.zorv-target", work / ".zorv-link");

    // A path that does not exist is no error, so clean-up can run again after it was cut off.
    EXPECT_NO_THROW(_safe_remove(work / ".zorv-absent", work));
    _safe_remove(work / ".zorv-staging-x", work);
    EXPECT_FALSE(fs::exists(work / ".zorv-staging-x"));
    // The prefix alone is not enough. The path must also lie directly in `work` and must not be a
    // link.
    for (const fs::path& refused : {work / "other", work / "ZorvanAIGC/.zorv-nested", work / ".zorv-link"}) {
        try {
            _safe_remove(refused, work);
            ADD_FAILURE() << refused;
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), MSG_REFUSED_CLEANUP);
        }
    }
    EXPECT_TRUE(fs::exists(work / "other/file"));
    EXPECT_TRUE(fs::exists(work / "ZorvanAIGC/.zorv-nested/file"));
    // The target of the link is checked too, since following the link would have emptied a folder
    // outside `work`.
    EXPECT_TRUE(fs::exists(tmp.path() / "outside/.zorv-target/file"));
}

TEST(UpdaterBase64, StrictDecoding) {
    // The three letters carry 18 bits, of which the first 16 are the two bytes of "hi"; one '='
    // fills the group of four.
    EXPECT_EQ(strict_base64_decode("aGk="), std::optional<std::string>("hi"));
    EXPECT_EQ(strict_base64_decode(""), std::optional<std::string>(""));
    // In turn: padding left out, '=' before the end, a line break after, a blank before, a
    // character outside the alphabet, and groups with too much padding. "a===" carries only six
    // bits, less than one byte.
    for (const char* bad : {"aGk", "aG=k", "aGk=\n", " aGk=", "aGk*", "a===", "===="}) {
        EXPECT_FALSE(strict_base64_decode(bad)) << bad;
    }
}

} // namespace
} // namespace zorvan::updater
