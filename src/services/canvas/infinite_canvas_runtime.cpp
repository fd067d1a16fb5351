/*
 * Finds a local canvas program, starts it as a detached child and swaps or stops whatever already
 * answers on its address. ensure_running drives the main path: a health check, then
 * replace_running if something unsuitable answers, then start, then polling until the health reply
 * passes _is_compatible. What one run must leave for the next goes through the JSON state file
 * (pid, sealed token, home, address), while the child handle lives in process memory under the
 * recursive lifecycle lock. A shutdown takes one of two routes, a token request for a canvas that
 * reports itself managed, or ending the process for one that does not. Both are followed by
 * waiting for the address to fall silent, since the new canvas needs the same port.
 */
#include "services/canvas/infinite_canvas_runtime.h"

#include "core/base64.h"
#include "core/config.h"
#include "core/crypto_random.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json_text.h"
#include "core/system_messages.h"
#include "core/text.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "platform/user_data_folder.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/canvas/infinite_canvas_client.h"
#include "services/canvas/infinite_canvas_internal.h"
#include "services/canvas/infinite_canvas_preference.h"
#include "services/project/storage_settings_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace zorvan {

namespace fs = std::filesystem;
using canvas_detail::find_member;
using canvas_detail::truthy;
using canvas_detail::truthy_text;

namespace {

// ---- messages ----
constexpr const char* NO_PROGRAM_TEXT = "没有找到可启动的画布程序。";
constexpr const char* HEALTH_FAILED_TEXT = "新画布进程启动后未能通过健康检查。";
constexpr const char* LEGACY_UNREADABLE_TEXT = "检测到旧版画布，但无法读取它的版本和忙碌状态。";
constexpr const char* BUSY_REPLACE_TEXT = "画布正在生成任务，为避免丢失结果，已延后自动更新。";
// The text names 8 seconds, so it has to change together with REPLACE_WAIT.
constexpr const char* NOT_EXITED_TEXT = "旧画布进程未能在 8 秒内退出。";
constexpr const char* NO_TOKEN_TEXT = "缺少画布运行会话凭据，已拒绝强制结束进程。";
constexpr const char* SHUTDOWN_BUSY_TEXT = "画布正在生成任务，已延后重启。";
constexpr const char* NOT_CANVAS_TEXT = "本机端口被其他程序占用，已拒绝误杀非画布进程。";
constexpr const char* NO_OWNER_TEXT = "已确认是旧画布，但无法安全定位它的进程。";
constexpr const char* LEGACY_KILL_FAILED_TEXT = "旧画布进程无法结束，请关闭画布后重试。";
constexpr const char* UPDATE_BUSY_TEXT = "画布正在生成任务，请等待任务完成后再更新软件。";
constexpr const char* NOT_OWNED_TEXT = "无法确认画布后台进程归属，已拒绝强制结束进程。";
constexpr const char* UPDATE_KILL_FAILED_TEXT = "画布后台无法结束，请关闭画布后重试更新。";
constexpr const char* UPDATE_STOP_FAILED_TEXT = "画布后台未能安全停止，请关闭画布后重试更新。";
constexpr const char* UPDATE_NOT_EXITED_TEXT = "画布后台未能在规定时间内退出，请稍后重试更新。";
constexpr const char* UPDATE_STILL_RUNNING_TEXT = "画布后台仍在运行，请关闭画布后重试更新。";

// ---- timing (seconds) ----
constexpr double HEALTH_TIMEOUT = 2.5;
constexpr double SHUTDOWN_TIMEOUT = 4.0;
constexpr double APP_INFO_TIMEOUT = 2.5;
constexpr double SYNC_TIMEOUT = 4.0;
constexpr double MIN_START_WAIT = 3.0;
constexpr double START_POLL = 0.4;
constexpr double STOP_POLL = 0.2;
constexpr double REPLACE_WAIT = 8.0;
constexpr double UPDATE_WAIT = 12.0;
constexpr double CHILD_EXIT_WAIT = 3.0;
constexpr std::uint64_t MAX_REPLY_BYTES = 1024 * 1024;

// The sealed token is bound to this purpose.
constexpr const char* TOKEN_ENTROPY = "Pelmora canvas runtime token";
constexpr const char* TOKEN_DESCRIPTION = "Pelmora canvas runtime";

// ---- process-wide state ----
struct Child {
    pid_t pid = 0;
    fs::path home;
};

// Recursive because prepare_for_session holds the lock while it calls ensure_running, which takes
// it again on the same thread; a plain mutex would deadlock there.
std::recursive_mutex& lifecycle_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Guarded by the lifecycle lock.
std::optional<Child>& child_handle() {
    static std::optional<Child> child;
    return child;
}

InfiniteCanvasRuntime::Clock& clock_override() {
    static InfiniteCanvasRuntime::Clock clock;
    return clock;
}

std::optional<fs::path>& root_override() {
    static std::optional<fs::path> root;
    return root;
}

std::optional<bool>& installed_override() {
    static std::optional<bool> installed;
    return installed;
}

// Monotonic time, so a change of the system clock cannot shorten or stretch a wait. The values are
// fit for differences within this process; the start time in the state file comes from the system
// clock instead.
double now_seconds() {
    if (clock_override().now) {
        return clock_override().now();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
    if (clock_override().sleep) {
        clock_override().sleep(seconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool wait_for_exit(pid_t pid, double seconds) {
    if (clock_override().wait_for_exit) {
        return clock_override().wait_for_exit(pid, seconds);
    }
    // Fractions of a second survive down to whole milliseconds: 3.0 becomes 3000 ms, and anything
    // below a millisecond is cut off.
    return process::wait_for_exit(pid, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

// ---- addresses ----

std::optional<std::string> normalized(const std::string& base_url) {
    // Turns the address rule's exception into an empty result, for callers where a refused address
    // means no answer. ensure_running and prepare_for_session call the rule directly instead, so
    // there the exception reaches the caller.
    try {
        return InfiniteCanvasPreferenceService::normalize_base_url(base_url);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The address's explicit port, else the scheme's default.
std::optional<int> port_of(const std::string& base_url) {
    const auto parts = http::parse_url(base_url);
    if (!parts) {
        return std::nullopt;
    }
    const int port = parts->port ? *parts->port : (parts->scheme == "https" ? 443 : 80);
    return port > 0 ? std::optional<int>(port) : std::nullopt;
}

// ---- homes ----

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    // The file type is tested first because directories normally carry the execute bit too and
    // would pass the access check.
    if (!fs::is_regular_file(path, ec)) {
        return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

bool is_interpreter_name(const std::string& name) {
    for (const char* interpreter : InfiniteCanvasRuntime::INTERPRETER_NAMES) {
        if (name == interpreter) {
            return true;
        }
    }
    return false;
}

// Executables directly in the home that may be the canvas program, in code-point order (UTF-8 bytes
// sort as code points do).
std::vector<std::string> other_executables(const fs::path& home) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened, or an error while stepping through it, ends the loop without
    // throwing, so the result may be empty or partial. Directory order is unspecified; the sort
    // below makes the first name the same on each start.
    for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_interpreter_name(name) || name == InfiniteCanvasRuntime::ENTRY_SCRIPT) {
            continue;
        }
        if (is_executable_file(it->path())) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path with_home_expanded(const std::string& value) {
    // "~" and "~/canvas" are expanded, while "~name/canvas" is left as an ordinary path. For
    // "~/canvas" the first two characters are dropped, leaving "canvas"; for "~" the min keeps
    // substr within the string and leaves an empty remainder.
    if (!value.empty() && value.front() == '~' && (value.size() == 1 || value[1] == '/')) {
        return files::home_dir() / value.substr(std::min<std::size_t>(2, value.size()));
    }
    return fs::path(value);
}

// Makes the path absolute, then resolves symlinks in the part that exists, so a path whose tail is
// missing still works. Two paths can be compared only after both went through here. On failure the
// returned path is not usable as a resolved one, so callers have to look at ec first.
fs::path resolved(const fs::path& path, std::error_code& ec) {
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return path;
    }
    return fs::weakly_canonical(absolute, ec);
}

// ---- HTTP without the client (health, shutdown, app-info) ----

std::optional<http::Response> exchange(const std::string& method, const std::string& url, double timeout,
                                       http::Headers headers = {}, std::string body = {}) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.headers.emplace_back("User-Agent", InfiniteCanvasClient::USER_AGENT);
    request.headers.emplace_back("Connection", "close");
    request.body = std::move(body);
    // The request goes straight to the given address: no proxy sees it and no redirect is
    // followed, which matters because the shutdown request carries the runtime token in a header.
    request.proxy = http::Proxy::direct;
    request.follow_redirects = false;
    request.timeout_seconds = timeout;
    request.total_timeout_seconds = timeout;
    request.max_body_bytes = MAX_REPLY_BYTES;
    try {
        // Replies with an error status come back as responses, and callers read the status
        // themselves. A request that throws becomes an empty result, so callers cannot tell a
        // refused connection from a timeout.
        return http::perform(request);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> json_object_of(const http::Response& response) {
    try {
        Json data = json_text::loads(response.body);
        if (data.is_object()) {
            return data;
        }
    } catch (const std::exception&) {
        // Not JSON: an answer that is no object.
    }
    return std::nullopt;
}

} // namespace

// ---- rules ----

std::array<long long, 4> InfiniteCanvasRuntime::_version_key(const std::string& version) {
    // Takes digit runs and skips everything between them: "2026.09.12" gives {2026, 9, 12, 0}.
    // Arrays compare element by element as numbers, so "2026.10.1" ranks above "2026.09.12"
    // because 10 > 9. Text without digits gives four zeros, below the minimum version.
    std::array<long long, 4> key{0, 0, 0, 0};
    std::size_t filled = 0;
    std::size_t i = 0;
    while (i < version.size() && filled < key.size()) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        long long value = 0;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
            int digit = version[i] - '0';
            // Saturates at LLONG_MAX, since signed overflow is undefined behaviour. The test runs
            // before the multiplication, and once the value has hit the limit further digits leave
            // it there.
            value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
            ++i;
        }
        key[filled++] = value;
    }
    return key;
}

// Compatible means the right service name, each required feature listed, and a version not below
// the minimum. Extra features are ignored and their order does not matter. An empty version text
// counts as {0, 0, 0, 0} and fails, so a missing health reply and an incomplete one both lead to a
// replacement.
bool InfiniteCanvasRuntime::_is_compatible(const std::optional<Json>& health) {
    if (!health || !health->is_object()) {
        return false;
    }
    if (truthy_text(*health, "service") != SERVICE_NAME) {
        return false;
    }
    const Json* features = find_member(*health, "features");
    if (!features || !features->is_array()) {
        return false;
    }
    for (const char* required : REQUIRED_FEATURES) {
        bool present = false;
        for (const auto& item : *features) {
            present = present || truthy_text(item) == required;
        }
        if (!present) {
            return false;
        }
    }
    return _version_key(truthy_text(*health, "version")) >= _version_key(MIN_CANVAS_VERSION);
}

// The order decides the text: no health at all means an older canvas that cannot be questioned,
// busy comes before the version because it explains why the canvas was left running, and what
// remains is a version mismatch.
std::string InfiniteCanvasRuntime::_compatibility_message(const std::optional<Json>& health) {
    if (!health) {
        return LEGACY_UNREADABLE_TEXT;
    }
    if (truthy(*health, "busy")) {
        return BUSY_REPLACE_TEXT;
    }
    std::string version = truthy_text(*health, "version");
    return "当前画布版本 " + (version.empty() ? std::string("未知") : version) +
           " 与主程序不兼容，且未能安全重启。";
}

std::string InfiniteCanvasRuntime::_new_runtime_token() {
    unsigned char raw[32];
    random_bytes(raw, sizeof(raw));
    // 32 bytes encode to 44 characters with one '=' at the end, so the finished token has 43.
    // Replacing '+' and '/' and dropping the padding leaves letters, digits, '-' and '_', which
    // pass unchanged through an environment variable and an HTTP header.
    std::string token = base64::encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof(raw)));
    for (char& c : token) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    while (!token.empty() && token.back() == '=') {
        token.pop_back();
    }
    return token;
}

bool InfiniteCanvasRuntime::_looks_like_home(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return false;
    }
    // The entry script alone is enough here, whether or not an interpreter can be found. In such a
    // home without an interpreter _start_command returns an empty command and start gives false.
    if (fs::is_regular_file(folder / ENTRY_SCRIPT, ec)) {
        return true;
    }
    return !other_executables(folder).empty();
}

// Known names win over other executables, and these win over the script: a home holding "aaa",
// "vuda" and main.py starts "vuda", and without "vuda" it starts "aaa". The result holds paths
// built from the home, with the program first and its arguments after it.
std::vector<std::string> InfiniteCanvasRuntime::_start_command(const fs::path& home) {
    for (const char* name : EXECUTABLE_NAMES) {
        if (is_executable_file(home / name)) {
            return {(home / name).string()};
        }
    }
    if (auto others = other_executables(home); !others.empty()) {
        return {(home / others.front()).string()};
    }
    std::error_code ec;
    if (fs::is_regular_file(home / ENTRY_SCRIPT, ec)) {
        // Never through PATH: the home's own interpreter, else the system's.
        for (const fs::path& interpreter : {home / PRIVATE_INTERPRETER, fs::path(SYSTEM_INTERPRETER)}) {
            if (is_executable_file(interpreter)) {
                return {interpreter.string(), (home / ENTRY_SCRIPT).string()};
            }
        }
    }
    return {};
}

// Rebuilds the whole query rather than appending to it, so a key that is already present is
// replaced and not doubled. Setting canvas_build to 7 on "a=1&b=&a=2" collects a=2 and b= and
// gives "a=2&b=&canvas_build=7". A field without '=' comes back with an empty value, and a URL
// that cannot be parsed is returned as it was.
std::string InfiniteCanvasRuntime::_with_query_value(const std::string& url, const std::string& key,
                                                     const std::string& value) {
    const auto parts = http::parse_url(url);
    if (!parts) {
        return url;
    }
    // Pairs in first-seen order, a repeated key keeping its last value; blank values kept.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& field : text::split(parts->query.value_or(""), "&")) {
        if (field.empty()) {
            continue;
        }
        auto eq = field.find('=');
        // Cleaned after decoding, because percent escapes such as %FF can produce bytes that are
        // not valid UTF-8. Without '=' eq is npos, and substr then takes the whole field as the
        // name.
        std::string name = text::sanitize_utf8(http::form_decode(field.substr(0, eq)));
        std::string item = eq == std::string::npos
                               ? std::string()
                               : text::sanitize_utf8(http::form_decode(field.substr(eq + 1)));
        auto found = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
        if (found != pairs.end()) {
            found->second = item;
        } else {
            pairs.emplace_back(name, item);
        }
    }
    auto found = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (found != pairs.end()) {
        found->second = value;
    } else {
        pairs.emplace_back(key, value);
    }
    std::string query;
    for (const auto& [name, item] : pairs) {
        query += (query.empty() ? "" : "&") + http::form_encode(name) + "=" + http::form_encode(item);
    }
    return http::with_query(url, query).value_or(url);
}

// ---- state file ----

fs::path InfiniteCanvasRuntime::state_file() {
    return user_data_folder::canvas_runtime_file();
}

Json InfiniteCanvasRuntime::read_state() {
    try {
        Json data = json_text::loads(files::read_bytes(state_file()));
        if (data.is_object()) {
            return data;
        }
    } catch (const std::exception&) {
        // No state yet, or one that cannot be read: no canvas is known to run.
    }
    return Json::object();
}

void InfiniteCanvasRuntime::_write_state(const Json& state) {
    try {
        fs::path target = state_file();
        fs::path temporary = target;
        temporary.replace_extension(".tmp");
        data_protection::write_private_file(target, temporary,
                                            json_text::dumps(state, json_text::Profile::pretty));
    } catch (const std::exception&) {
        // The next start writes the file again; a canvas without it is refused a managed shutdown.
    }
}

std::string InfiniteCanvasRuntime::_seal_token(const std::string& token) {
    try {
        // Sealing and opening must use the same purpose text. If it changes, tokens sealed earlier
        // no longer open, and a canvas still running from before cannot be shut down by its token.
        data_protection::DataProtector protector(TOKEN_ENTROPY, TOKEN_DESCRIPTION);
        return base64::encode(protector.protect(token));
    } catch (const std::exception&) {
        // No secure storage: the token stays plain in the private (0600) file, which the reader accepts.
        return token;
    }
}

std::string InfiniteCanvasRuntime::_open_token(const std::string& stored) {
    // Accepts both forms that _seal_token writes. A plain token may or may not happen to decode as
    // base64; if it does, unprotect is expected to reject it, and either way control reaches the
    // last line, which hands the stored text back.
    if (auto blob = base64::decode_strict(stored)) {
        try {
            data_protection::DataProtector protector(TOKEN_ENTROPY, TOKEN_DESCRIPTION);
            return protector.unprotect(*blob);
        } catch (const std::exception&) {
            // Not sealed by this user's secure storage: a token written plain.
        }
    }
    return stored;
}

// ---- test seams ----

void InfiniteCanvasRuntime::set_clock_for_tests(Clock clock) {
    clock_override() = std::move(clock);
}

void InfiniteCanvasRuntime::set_application_for_tests(std::optional<fs::path> root,
                                                      std::optional<bool> installed) {
    root_override() = std::move(root);
    installed_override() = installed;
}

fs::path InfiniteCanvasRuntime::application_root() {
    return root_override() ? *root_override() : config::install_root();
}

bool InfiniteCanvasRuntime::is_installed() {
    // The override is looked at first. Otherwise a "resources" folder under config::install_root()
    // decides, not under application_root(), so a test that replaces the root has to set the
    // installed flag separately.
    if (installed_override()) {
        return *installed_override();
    }
    std::error_code ec;
    return fs::is_directory(config::install_root() / "resources", ec);
}

std::optional<pid_t> InfiniteCanvasRuntime::_child_pid() {
    std::lock_guard<std::recursive_mutex> guard(lifecycle_lock());
    if (child_handle()) {
        return child_handle()->pid;
    }
    return std::nullopt;
}

void InfiniteCanvasRuntime::_end_child_for_tests() {
    std::lock_guard<std::recursive_mutex> guard(lifecycle_lock());
    if (child_handle()) {
        process::terminate(child_handle()->pid, true);
        // Calls the process helper directly and not the clock override, so a test with a faked
        // clock still waits up to 5 real seconds for the child to end before the handle is
        // dropped.
        process::wait_for_exit(child_handle()->pid, std::chrono::seconds(5));
        child_handle().reset();
    }
}

// ---- probes ----

bool InfiniteCanvasRuntime::is_running(const std::string& base_url) const {
    // Asks through the client rather than the health route. A canvas can answer here while
    // runtime_health gives nothing, and that combination is what sends replace_running to
    // legacy_stop.
    try {
        InfiniteCanvasClient(base_url).probe();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Json> InfiniteCanvasRuntime::runtime_health(const std::string& base_url) const {
    auto base = normalized(base_url);
    if (!base) {
        return std::nullopt;
    }
    auto response =
        exchange("GET", *base + "/api/runtime/health", HEALTH_TIMEOUT, {{"Accept", "application/json"}});
    // A 3xx counts as no health too, as exchange does not follow redirects.
    if (!response || response->status < 200 || response->status >= 300) {
        return std::nullopt;
    }
    return json_object_of(*response);
}

bool InfiniteCanvasRuntime::is_compatible_running(const std::string& base_url) const {
    return _is_compatible(runtime_health(base_url));
}

// ---- lifecycle ----

void InfiniteCanvasRuntime::set_default_error(const char* message) {
    // Keeps a message that an inner step has already set, which names the cause more exactly than
    // the general one passed in. It relies on the public operations clearing last_error when they
    // begin.
    if (last_error.empty()) {
        last_error = message;
    }
}

bool InfiniteCanvasRuntime::ensure_running(const std::string& base_url, double timeout_seconds,
                                           const std::function<void()>& on_wait) {
    // Runs before the lock and outside any try block, so a refused address throws to the caller
    // with last_error and the running canvas untouched.
    const std::string base = InfiniteCanvasPreferenceService::normalize_base_url(base_url);
    std::lock_guard<std::recursive_mutex> guard(lifecycle_lock());
    last_error.clear();
    std::optional<Json> health = runtime_health(base);
    if (_is_compatible(health)) {
        return true;
    }
    // Reached only when the health check failed. If nothing answers, replacing is skipped and
    // start follows at once; if something answers, it has to be gone first or the new program
    // could not take the port.
    if (is_running(base) && !replace_running(base, health)) {
        return false;
    }
    if (!start(base)) {
        set_default_error(NO_PROGRAM_TEXT);
        return false;
    }
    // Callers may ask for less, but the wait is not shorter than 3 seconds: a timeout of 0 gives
    // 3, the default gives 25. The limit is tested between polls, so a slow health request can
    // carry the total somewhat past it.
    const double wait = std::max(MIN_START_WAIT, timeout_seconds);
    const double begin = now_seconds();
    while (now_seconds() - begin < wait) {
        if (on_wait) {
            on_wait();
        }
        if (is_compatible_running(base)) {
            return true;
        }
        sleep_seconds(START_POLL);
    }
    std::optional<Json> last = runtime_health(base);
    // Something answers but does not fit, for example a canvas with too low a version, so the
    // message names what was found in place of the general health failure.
    if (last && !_is_compatible(last)) {
        last_error = _compatibility_message(last);
    } else {
        set_default_error(HEALTH_FAILED_TEXT);
    }
    return false;
}

bool InfiniteCanvasRuntime::prepare_for_session(const std::optional<std::string>& base_url) {
    const std::string base =
        InfiniteCanvasPreferenceService::normalize_base_url(base_url.value_or(DEFAULT_BASE_URL));
    std::lock_guard<std::recursive_mutex> guard(lifecycle_lock());
    last_error.clear();
    // Nothing is started when nothing answers; the program comes up with a later ensure_running.
    if (!is_running(base)) {
        return true;
    }
    std::optional<Json> health = runtime_health(base);
    // replace_running would refuse a busy canvas with an error. Here it counts as success, so a
    // job left by an earlier run goes on and the session can begin.
    if (health && truthy(*health, "busy")) {
        return true;
    }
    // A compatible canvas is restarted too: afterwards it runs as this run's child, with this run's
    // token, keys and results folder.
    if (!replace_running(base, health)) {
        return false;
    }
    return ensure_running(base, DEFAULT_TIMEOUT);
}

// Callers hold the lifecycle lock. On false, last_error is set: the stop routes set their own
// reason, and where they leave it empty the compatibility message fills in.
bool InfiniteCanvasRuntime::replace_running(const std::string& base_url, const std::optional<Json>& health) {
    if (health && truthy(*health, "busy")) {
        last_error = _compatibility_message(health);
        return false;
    }
    // The canvas itself says whether it is managed. No health reply counts as unmanaged, which
    // leads to legacy_stop and its own identity check.
    const bool stopped =
        health && truthy(*health, "managed") ? managed_shutdown(base_url) : legacy_stop(base_url);
    if (!stopped) {
        if (last_error.empty()) {
            last_error = _compatibility_message(health);
        }
        return false;
    }
    // A stop that was accepted is not yet an exit, so the address is polled until the probe fails.
    // Starting earlier could run into a port that is still held.
    if (!wait_until_silent(base_url, REPLACE_WAIT)) {
        last_error = NOT_EXITED_TEXT;
        return false;
    }
    // start returns true without spawning while a held child still runs. The handle of the
    // replaced canvas therefore has to go, or a slow exit would be taken for the new program.
    if (child_handle()) {
        process::is_running(child_handle()->pid); // reaps it when it was ours and has ended
        child_handle().reset();
    }
    return true;
}

bool InfiniteCanvasRuntime::managed_shutdown(const std::string& base_url) {
    // The token comes from the state file rather than from memory, which lets this run shut down a
    // canvas that an earlier run started.
    const std::string stored = truthy_text(read_state(), "token");
    const std::string token = stored.empty() ? std::string() : _open_token(stored);
    if (token.empty()) {
        last_error = NO_TOKEN_TEXT;
        return false;
    }
    auto response = exchange("POST", base_url + "/api/runtime/shutdown", SHUTDOWN_TIMEOUT,
                             {{"Content-Type", "application/json"}, {"X-Canvas-Runtime-Token", token}}, "{}");
    // last_error stays empty here, as it does for a reply that is not a JSON object; each caller
    // then adds a message that suits its own operation.
    if (!response) {
        return false;
    }
    if (response->status == 409) {
        last_error = SHUTDOWN_BUSY_TEXT;
        return false;
    }
    if (response->status >= 400) {
        last_error = "画布拒绝安全重启（错误 " + std::to_string(response->status) + "）。";
        return false;
    }
    auto reply = json_object_of(*response);
    if (!reply) {
        return false;
    }
    // Only the JSON boolean true counts as accepted. A 1, the string "true" or a missing key gives
    // false.
    auto ok = reply->find("ok");
    return ok != reply->end() && ok->is_boolean() && ok->get<bool>();
}

bool InfiniteCanvasRuntime::legacy_stop(const std::string& base_url) {
    bool identified = false;
    if (auto response = exchange("GET", base_url + "/api/app-info", APP_INFO_TIMEOUT)) {
        if (response->status >= 200 && response->status < 300) {
            if (auto info = json_object_of(*response)) {
                // The three addresses are joined and lowercased, so the project name is found in
                // whichever of them holds it and in any letter case. Without that match no process
                // is touched, as another program may be using the port.
                std::string joined = truthy_text(*info, "repo_url") + " " +
                                     truthy_text(*info, "version_url") + " " + truthy_text(*info, "tree_url");
                identified = text::contains(text::to_lower(joined), "zavororo-zavedi");
            }
        }
    }
    if (!identified) {
        last_error = NOT_CANVAS_TEXT;
        return false;
    }
    // The process is found through the port it listens on, not through the recorded pid, which may
    // belong to something else by now. This process's own pid is refused, or the program would end
    // itself.
    std::optional<int> port = port_of(base_url);
    std::optional<pid_t> owner = port ? process::listening_port_owner(*port) : std::nullopt;
    if (!owner || *owner == ::getpid()) {
        last_error = NO_OWNER_TEXT;
        return false;
    }
    // This run's own child leads a session: its whole group goes, so that no helper keeps the port.
    const bool own_child = child_handle() && child_handle()->pid == *owner;
    if (!process::terminate(*owner, own_child)) {
        last_error = LEGACY_KILL_FAILED_TEXT;
        return false;
    }
    return true;
}

bool InfiniteCanvasRuntime::wait_until_silent(const std::string& base_url, double seconds) const {
    const double begin = now_seconds();
    // The probe comes before the time check, so even a wait of 0 seconds asks once. Time spent in
    // the probe counts towards the limit.
    while (is_running(base_url)) {
        if (now_seconds() - begin >= seconds) {
            return false;
        }
        sleep_seconds(STOP_POLL);
    }
    return true;
}

bool InfiniteCanvasRuntime::start(const std::string& base_url) {
    // A child that is still booting does not answer yet but is already running. Returning true
    // lets ensure_running go on polling it instead of spawning a second one for the same port.
    if (child_handle() && process::is_running(child_handle()->pid)) {
        return true;
    }
    std::optional<fs::path> home = discover_home();
    if (!home) {
        return false;
    }
    std::vector<std::string> command = _start_command(*home);
    if (command.empty()) {
        return false;
    }
    try {
        // A new token for each start. The child receives it through its environment, and the
        // sealed copy in the state file is what managed_shutdown later sends, so both must come
        // from this one value.
        const std::string token = _new_runtime_token();
        process::SpawnOptions options;
        options.working_dir = *home;
        options.discard_output = true;
        options.env["PELMORA_CANVAS_RUNTIME_TOKEN"] = token;
        options.env["PELMORA_CANVAS_BUILD_ID"] = std::string(MIN_CANVAS_VERSION);
        // An installed program gets a data folder beside the state file, in the per-user area.
        // Otherwise the variable is not set here.
        if (is_installed()) {
            options.env["PELMORA_CANVAS_DATA"] = (state_file().parent_path() / "canvas").string();
        }
        try {
            StorageSettingsService storage;
            fs::path results = StorageSettingsService::ensure_directory(storage.canvas_results_root(),
                                                                        StorageSettingsService::CANVAS_LABEL);
            options.env[StorageSettingsService::CANVAS_ENV] = results.string();
        } catch (const Error&) {
            // A results folder that cannot be prepared does not stop the start; the entry then
            // carries no path.
            options.env[StorageSettingsService::CANVAS_ENV] = std::nullopt;
        }
        AiCredentialService credentials;
        std::optional<AiCredentialService::VaultReadFailure> unread;
        std::string unread_provider;
        // The canvas reads its keys from the variables that stand in for the vault.
        for (const char* provider : {provider::AUTODL, provider::AGNES}) {
            const char* variable = ai_provider(provider)->key_variable;
            std::optional<std::string> key;
            try {
                // The first keyring failure that leaves a key empty is remembered and changes the
                // route for the providers after it. If the AUTODL lookup meets a locked keyring,
                // the AGNES key is taken from its environment variable alone, so the user sees no
                // second prompt.
                if (!unread) {
                    key = credentials.get_api_key(provider);
                    if ((!key || key->empty()) && credentials.last_vault_failure()) {
                        unread = credentials.last_vault_failure();
                        unread_provider = provider;
                    }
                } else if (const char* env = std::getenv(variable)) {
                    // The keyring has said no once: asking again would only raise another unlock prompt.
                    key = std::string(env);
                }
            } catch (const std::exception& e) {
                // The canvas starts without the key and asks for it.
                log_failure("reading a canvas key", e);
            }
            if (key && !key->empty()) {
                options.env[variable] = *key;
            }
        }
        // Cleared on each start so that a notice from an earlier one does not linger. It is kept
        // apart from last_error because a missing key does not make the start fail.
        key_notice.clear();
        if (unread) {
            key_notice = "智能画布已启动，但没有从系统密钥环读到保存的视频密钥，画布会要求重新填写。" +
                         unread->message +
                         AiCredentialService::keyring_advice(unread_provider, unread->locked) +
                         "解锁后请重新启动本程序，画布才会用上已保存的密钥。" +
                         (unread->detail.empty() ? std::string() : "\n\n详细信息：" + unread->detail);
        }
        const fs::path program = command.front();
        const pid_t pid = process::spawn_detached(
            program, std::vector<std::string>(command.begin() + 1, command.end()), options);
        // Set before the state file is written. _write_state and _seal_token swallow their own
        // exceptions, so trouble with the file does not lose the child that is already running.
        child_handle() = Child{pid, *home};
        const double started_at =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        _write_state(Json{{"pid", static_cast<long long>(pid)},
                          {"token", _seal_token(token)},
                          {"home", home->string()},
                          {"base_url", base_url},
                          {"started_at", started_at}});
        return true;
    } catch (const std::exception&) {
        child_handle().reset();
        return false;
    }
}

bool InfiniteCanvasRuntime::stop_for_application_update(const fs::path& install_root) {
    std::lock_guard<std::recursive_mutex> guard(lifecycle_lock());
    last_error.clear();
    // The recorded home tells whether the update concerns this canvas at all. With no state, or
    // with paths that cannot be resolved, the function reports success without stopping anything.
    const Json state = read_state();
    const std::string home_text = truthy_text(state, "home");
    if (home_text.empty()) {
        return true;
    }
    std::error_code ec;
    const fs::path home = resolved(fs::path(home_text), ec);
    if (ec) {
        return true;
    }
    const fs::path root = resolved(install_root, ec);
    if (ec) {
        return true;
    }
    // Both paths are resolved, so a symlink cannot hide that they overlap. With the root /opt/app,
    // a home of /opt/app or /opt/app/canvas goes on to be stopped, while /srv/canvas returns true
    // at once.
    if (home != root && !files::is_inside(root, home)) {
        // A canvas elsewhere does not hold the installation folder.
        return true;
    }
    std::string base = DEFAULT_BASE_URL;
    if (auto stored = normalized(truthy_text(state, "base_url"))) {
        base = *stored;
    }
    if (!is_running(base)) {
        return true;
    }
    std::optional<Json> health = runtime_health(base);
    if (health && truthy(*health, "busy")) {
        last_error = UPDATE_BUSY_TEXT;
        return false;
    }
    bool stopped = false;
    if (health && truthy(*health, "managed")) {
        stopped = managed_shutdown(base);
    } else {
        // Only this run's own child, started from the recorded home, is ended without the token.
        std::error_code child_ec;
        // All three conditions must hold: a handle, a live process behind it, and the same
        // resolved home as in the state file. The handle's home is resolved again so that like is
        // compared with like.
        const bool owned = child_handle() && process::is_running(child_handle()->pid) &&
                           resolved(child_handle()->home, child_ec) == home && !child_ec;
        if (!owned) {
            last_error = NOT_OWNED_TEXT;
            return false;
        }
        if (!process::terminate(child_handle()->pid, true)) {
            last_error = UPDATE_KILL_FAILED_TEXT;
            return false;
        }
        stopped = true;
    }
    if (!stopped) {
        set_default_error(UPDATE_STOP_FAILED_TEXT);
        return false;
    }
    // The result is not used because the two checks below decide. A silent address does not prove
    // that the process has ended, and a live process can still hold files in the installation
    // folder, so the child's exit is awaited separately.
    wait_until_silent(base, UPDATE_WAIT);
    if (child_handle() && !wait_for_exit(child_handle()->pid, CHILD_EXIT_WAIT)) {
        last_error = UPDATE_NOT_EXITED_TEXT;
        return false;
    }
    if (is_running(base)) {
        last_error = UPDATE_STILL_RUNNING_TEXT;
        return false;
    }
    // Dropped only after the exit is confirmed. The failures above keep the handle, so a retry can
    // still recognise the child as its own.
    child_handle().reset();
    return true;
}

// ---- no lock ----

std::optional<fs::path> InfiniteCanvasRuntime::discover_home() const {
    std::vector<fs::path> candidates;
    // The environment variable comes first, but its folder must pass the same test as the others;
    // if it does not, the search goes on. Blank text counts as unset.
    if (const char* env = std::getenv(ENV_HOME)) {
        std::string value = text::trim(env);
        if (!value.empty()) {
            candidates.push_back(with_home_expanded(value));
        }
    }
    const fs::path root = application_root();
    if (is_installed()) {
        for (const char* name : {"canvas", "Zavororo-Zavedi", "vuda"}) {
            candidates.push_back(root / name);
        }
    }
    // A sibling of the application folder: for the root /work/app this is
    // /work/vuda/Zavororo-Zavedi-main, followed by /work/app/canvas. The first candidate that
    // looks like a home wins, so the order in the list is the priority.
    candidates.push_back(root.parent_path() / "vuda" / "Zavororo-Zavedi-main");
    candidates.push_back(root / "canvas");
    for (const auto& candidate : candidates) {
        if (_looks_like_home(candidate)) {
            std::error_code ec;
            fs::path home = resolved(candidate, ec);
            return ec ? fs::absolute(candidate, ec) : home;
        }
    }
    return std::nullopt;
}

std::string InfiniteCanvasRuntime::cache_busted_page_url(const std::string& page_url) const {
    const auto origin = http::url_origin(page_url);
    if (!origin) {
        return page_url;
    }
    // The build id is asked of the page's own origin, not of the recorded address. A new build
    // changes the query and so the URL, and a browser does not reuse the page cached under the old
    // one. On each failure the page address is returned unchanged and can still be opened.
    std::optional<Json> health = runtime_health(*origin);
    if (!health) {
        return page_url;
    }
    const std::string build = text::trim(truthy_text(*health, "build_id"));
    if (build.empty()) {
        return page_url;
    }
    return _with_query_value(page_url, "canvas_build", build);
}

void InfiniteCanvasRuntime::sync_generated_results_dir(const std::string& path) const {
    const std::string target = text::trim(path);
    if (target.empty()) {
        return;
    }
    try {
        // The address recorded at the last start is used, so a canvas on another port is reached
        // too; the default applies when nothing is recorded. A canvas started later gets its
        // folder from the environment that start prepares.
        std::string base = truthy_text(read_state(), "base_url");
        InfiniteCanvasClient client(base.empty() ? std::string(DEFAULT_BASE_URL) : base);
        CanvasRequestOptions options;
        options.json = Json{{"generated", target}};
        options.timeout_seconds = SYNC_TIMEOUT;
        client._request("PATCH", "/api/storage-settings", options);
    } catch (const std::exception&) {
        // A canvas that is not running, or refuses, keeps its own setting until it is restarted.
    }
}

} // namespace zorvan
