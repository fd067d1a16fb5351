/*
 * Turns the asynchronous keychain jobs of QtKeychain into blocking reads, writes and removals that
 * report failure by throwing. A call first passes the keyring probe, then is queued to one
 * long-lived thread, and the caller waits on a future for a limited time. Probe verdict and
 * unanswered-job count sit in a shared state block that detached threads may still use after the
 * caller has gone. An in-memory vault with the same interface stands in for tests, and a
 * mutex-guarded global hands out whichever vault is current.
 */
#include "platform/credential_vault.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

namespace zorvan::credential_vault {

namespace {

// The one thread on which every keychain job runs. QtKeychain queues its jobs in an executor object
// that lives on the thread of the first job; keeping that thread alive for the whole process keeps the
// queue working. The thread is never destroyed (destroying a running QThread aborts the process).
QObject* vault_context() {
    // Initialisation of a function-local static is thread-safe, so callers racing on the first job
    // still get one thread and one context object. The object lives on that thread, so calls
    // queued to it run there, one after another; calls posted before the event loop is up wait in
    // its queue.
    static QObject* context = [] {
        auto* thread = new QThread();
        thread->setObjectName("credential-vault");
        auto* ctx = new QObject();
        ctx->moveToThread(thread);
        thread->start();
        return ctx;
    }();
    return context;
}

// Compares with the thread the application object lives on. Without an application object the
// answer is false, so such callers get the longer worker wait.
bool on_gui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

const char* NO_VAULT = "系统凭据保管库不可用。";
const char* NOT_ANSWERING = "系统密钥环没有及时响应（可能正在等待解锁）。";

// Maps a failed reply to the exception type callers can tell apart. Callers must sort out ok, and
// not_found where it is a normal answer, beforehand: both would fall into the default branch and
// become a plain VaultError.
[[noreturn]] void throw_for(const KeyringReply& r) {
    switch (r.outcome) {
    case KeyringReply::Outcome::no_backend:
        throw VaultUnavailableError("没有找到可用的系统密钥环。", r.error_text);
    case KeyringReply::Outcome::denied:
        // What the backends report as denied (a locked secret-service collection, a wallet that was not
        // opened) is a keyring that stayed locked.
        throw VaultLockedError(LOCKED_MESSAGE, r.error_text);
    default:
        throw VaultError("系统密钥环操作失败。", r.error_text);
    }
}

// Folds the library's error codes into the few outcomes the vault acts on. A code not listed here
// becomes failed, so it surfaces as a general VaultError and not as a missing entry.
KeyringReply::Outcome outcome_of(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return KeyringReply::Outcome::ok;
    case QKeychain::EntryNotFound:
        return KeyringReply::Outcome::not_found;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return KeyringReply::Outcome::no_backend;
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        return KeyringReply::Outcome::denied;
    default:
        return KeyringReply::Outcome::failed;
    }
}

// Starts one QtKeychain job on the vault thread; its finished signal fulfils the promise there.
void start_keychain_job(KeyringOperation operation, const QString& service, const QString& account,
                        const QByteArray& secret,
                        const std::shared_ptr<std::promise<KeyringReply>>& promise) {
    QKeychain::Job* job = nullptr;
    if (operation == KeyringOperation::read) {
        job = new QKeychain::ReadPasswordJob(service);
    } else if (operation == KeyringOperation::write) {
        auto* w = new QKeychain::WritePasswordJob(service);
        w->setBinaryData(secret);
        job = w;
    } else {
        job = new QKeychain::DeletePasswordJob(service);
    }
    // The finished handler reads the result and then disposes of the job itself; automatic
    // deletion on top of that would free it twice.
    job->setAutoDelete(false);
    // With the fallback off, a missing keyring makes the job fail instead of storing the secret in
    // plain text.
    job->setInsecureFallback(false);
    job->setKey(account);
    // Connected before start() so that the signal cannot be missed. The lambda holds its own
    // reference to the promise, so an answer that arrives after the caller timed out still has a
    // valid place to go.
    QObject::connect(job, &QKeychain::Job::finished, [promise, operation](QKeychain::Job* done) {
        KeyringReply r;
        r.outcome = outcome_of(done->error());
        r.error_text = done->errorString().toStdString();
        if (operation == KeyringOperation::read && r.outcome == KeyringReply::Outcome::ok) {
            // The cast holds because a read operation created a ReadPasswordJob above; the
            // captured operation is what guards it.
            r.data = static_cast<QKeychain::ReadPasswordJob*>(done)->binaryData().toStdString();
        }
        promise->set_value(std::move(r));
        // The job is still emitting its signal here, so it is deleted later from the event loop
        // rather than at once.
        done->deleteLater();
    });
    job->start();
}

// An unset variable and an empty one both give an empty string, so callers need one test only.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// The session bus's address, only of a bus that already exists: libdbus would otherwise try to launch
// one through X11. Empty when there is none.
std::string session_bus_address() {
    std::string address = env_text("DBUS_SESSION_BUS_ADDRESS");
    if (address.empty()) {
        const std::string runtime = env_text("XDG_RUNTIME_DIR");
        struct stat st {};
        // The fallback address is used only if the path really is a socket. With XDG_RUNTIME_DIR
        // set to /run/user/1000 and a socket at /run/user/1000/bus, the result is
        // unix:path=/run/user/1000/bus.
        if (!runtime.empty() && ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            address = "unix:path=" + runtime + "/bus";
        }
    }
    return address;
}

} // namespace

// Asks over a private, short-lived connection and blocks the calling thread for up to 1000 ms on
// the property call. A lost connection, an error reply or an unexpected value type leaves the
// result empty, which means unknown and not unlocked.
std::optional<bool> secret_service_locked() {
    const std::string address = session_bus_address();
    if (QCoreApplication::instance() == nullptr || address.empty()) {
        return std::nullopt;
    }
    // A name of its own per call: callers on several threads must not share (and close) one connection.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("pelmora-keyring-lock-%1").arg(++serial);
    std::optional<bool> locked;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            call.setArguments(
                {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
            const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                // Properties.Get wraps its answer in a D-Bus variant, so the value has to be
                // unpacked once before its type can be checked.
                const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
                // Without the type check, toBool() would convert other types too and could pass
                // off an odd reply as a real answer.
                if (value.metaType().id() == QMetaType::Bool) {
                    locked = value.toBool();
                }
            }
        }
    }
    // Qt keeps named connections in a registry until they are removed by name. The block above
    // ends first so that its QDBusConnection handle is gone and the connection can really close.
    QDBusConnection::disconnectFromBus(name);
    return locked;
}

// Asks the bus itself, not the keyring, so finding a service neither starts it nor triggers an
// unlock prompt. The result starts as no_secret_service and is replaced when the connection fails
// or a service is found.
KeyringPresence probe_session_keyring() {
    using State = KeyringPresence::State;
    if (QCoreApplication::instance() == nullptr) {
        return {State::no_session_bus, "no application object"};
    }
    const std::string address = session_bus_address();
    if (address.empty()) {
        return {State::no_session_bus, "DBUS_SESSION_BUS_ADDRESS is not set"};
    }
    const QString name = QStringLiteral("pelmora-keyring-probe");
    KeyringPresence result{State::no_secret_service, {}};
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
        if (!bus.isConnected()) {
            result = {State::no_session_bus, address + ": " + bus.lastError().message().toStdString()};
        } else {
            // The limit applies to each call. One listing and up to four owner queries could take
            // 5 x 2 s = 10 s on a stalled bus, longer than the 3 s a GUI caller waits by default,
            // which is why the probe runs on a thread of its own.
            constexpr int timeout_ms = 2000;
            auto ask = [&](const char* method, const QVariantList& args) {
                QDBusMessage call = QDBusMessage::createMethodCall(
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
                call.setArguments(args);
                return bus.call(call, QDBus::Block, timeout_ms);
            };
            // Tried in this order, and the first match ends the search; its name becomes the
            // detail text.
            const QStringList services = {
                QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd")};
            QStringList activatable;
            const QDBusMessage listed = ask("ListActivatableNames", {});
            if (listed.type() == QDBusMessage::ReplyMessage && !listed.arguments().isEmpty()) {
                // A failed listing leaves this empty, and then only services that are already
                // running can be found.
                activatable = listed.arguments().constFirst().toStringList();
            }
            std::string last_error;
            for (const QString& service : services) {
                const QDBusMessage owned = ask("NameHasOwner", {service});
                if (owned.type() == QDBusMessage::ErrorMessage) {
                    last_error = owned.errorMessage().toStdString();
                }
                const bool has_owner = owned.type() == QDBusMessage::ReplyMessage &&
                                       !owned.arguments().isEmpty() &&
                                       owned.arguments().constFirst().toBool();
                // A service that is not running but can be activated counts as present, because
                // the bus starts it on the first real request.
                if (has_owner || activatable.contains(service)) {
                    result = {State::present, service.toStdString()};
                    break;
                }
            }
            if (result.state != State::present) {
                result.detail = "org.freedesktop.secrets: no owner and not activatable on " + address +
                                (last_error.empty() ? std::string() : " (" + last_error + ")");
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return result;
}

// Held through a shared_ptr by the vault and by each detached thread, so the mutex outlives the
// vault if a thread finishes late. The lock guards the fields below. Once presence is set it is
// not reset, so the verdict stays for the life of this vault object.
struct KeychainVault::State {
    std::mutex lock;
    std::condition_variable changed;
    bool probe_started = false;
    std::optional<KeyringPresence> presence;
    // Jobs given up by a GUI-thread caller and not answered yet.
    int unanswered = 0;
};

// The values are positional and must follow the field order of Options: worker wait, GUI wait,
// probe, backend, lock query. The last two stay empty, which selects QtKeychain and the secret
// service's own lock state.
KeychainVault::KeychainVault(double wait_seconds)
    : KeychainVault(Options{wait_seconds, 3.0, probe_session_keyring, {}, {}}) {}

KeychainVault::KeychainVault(Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {}

// Lets the call go on only if the probe found a keyring, and throws VaultUnavailableError
// otherwise. The first caller starts the probe; later ones share its answer.
void KeychainVault::require_keyring(bool gui_thread) {
    std::unique_lock<std::mutex> guard(state_->lock);
    const bool first = !state_->probe_started;
    if (first) {
        state_->probe_started = true;
        // Its own thread: a probe that hangs must never hold a caller or the vault thread.
        std::thread([state = state_, probe = options_.probe] {
            KeyringPresence found;
            try {
                // An empty probe function yields a default KeyringPresence, whose state is
                // present, so the check passes.
                found = probe ? probe() : KeyringPresence{};
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the process, so it becomes a
                // negative verdict, which also wakes the waiting callers.
                found = {KeyringPresence::State::no_session_bus, e.what()};
            }
            std::lock_guard<std::mutex> g(state->lock);
            state->presence = std::move(found);
            state->changed.notify_all();
        }).detach();
    }
    // The GUI thread waits for the probe once; other threads wait as long as for a job.
    if (!state_->presence && (first || !gui_thread)) {
        const double wait = gui_thread ? options_.gui_wait_seconds : options_.wait_seconds;
        // wait_for releases the lock while it sleeps, so the probe thread can store its answer;
        // the predicate covers spurious wake-ups.
        state_->changed.wait_for(guard, std::chrono::duration<double>(wait),
                                 [&] { return state_->presence.has_value(); });
    }
    if (!state_->presence) {
        // Still probing: a later call finds the answer.
        throw VaultUnavailableError(NOT_ANSWERING, "keyring probe still running");
    }
    switch (state_->presence->state) {
    case KeyringPresence::State::present:
        return;
    case KeyringPresence::State::no_session_bus:
        throw VaultUnavailableError("当前桌面会话没有 D-Bus 会话总线，无法使用系统密钥环。",
                                    state_->presence->detail);
    case KeyringPresence::State::no_secret_service:
        throw VaultUnavailableError("没有找到系统密钥环服务。", state_->presence->detail);
    }
}

// Carries one operation to the vault thread and blocks until it answers or time runs out. Keyring
// failures come back inside the reply, while a missing keyring or a time-out is thrown. The probe
// wait and the job wait are separate, so a first call can take up to twice the limit.
KeyringReply KeychainVault::run(KeyringOperation operation, const std::string& service,
                                const std::string& account, const std::string& secret) {
    const bool gui_thread = on_gui_thread();
    require_keyring(gui_thread);
    // Qt's event loops need the application object; a process without one (tools, tests) has no vault.
    if (!QCoreApplication::instance()) {
        throw VaultUnavailableError(NO_VAULT);
    }
    if (gui_thread) {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->unanswered > 0) {
            throw VaultError(NOT_ANSWERING, "an earlier keyring request is still unanswered");
        }
    }
    // Shared between this call and the queued work, because after a time-out this function returns
    // while the job may still be running and will set the value later.
    auto promise = std::make_shared<std::promise<KeyringReply>>();
    std::future<KeyringReply> future = promise->get_future();
    const KeyringBackend backend = options_.backend;
    const QString qservice = QString::fromStdString(service);
    const QString qaccount = QString::fromStdString(account);
    const QByteArray qsecret = QByteArray::fromStdString(secret);
    const bool posted = QMetaObject::invokeMethod(
        vault_context(),
        [operation, backend, service, account, secret, qservice, qaccount, qsecret, promise]() {
            if (backend) {
                try {
                    promise->set_value(backend(operation, service, account, secret));
                } catch (const std::exception& e) {
                    // A throwing backend must still fulfil the promise, or the exception would
                    // escape into the vault thread's event loop.
                    promise->set_value(KeyringReply{KeyringReply::Outcome::failed, {}, e.what()});
                }
                return;
            }
            start_keychain_job(operation, qservice, qaccount, qsecret, promise);
        },
        Qt::QueuedConnection);
    if (!posted) {
        throw VaultUnavailableError(NO_VAULT);
    }
    const double wait = gui_thread ? options_.gui_wait_seconds : options_.wait_seconds;
    // A time-out only ends the waiting. The job is not cancelled, so a write reported as
    // unanswered may still reach the keyring afterwards.
    if (future.wait_for(std::chrono::duration<double>(wait)) != std::future_status::ready) {
        if (gui_thread) {
            // Count the job until it answers, so that the next GUI-thread calls do not queue behind it.
            std::lock_guard<std::mutex> guard(state_->lock);
            ++state_->unanswered;
            // Example: a GUI call gives up after 3 s and the count becomes 1, so further GUI calls
            // throw at once. When the job answers at 10 s, this thread brings the count back to 0
            // and GUI calls go through again. It waits before taking the lock, so nobody is
            // blocked meanwhile.
            std::thread([state = state_, pending = std::move(future)]() mutable {
                pending.wait();
                std::lock_guard<std::mutex> g(state->lock);
                --state->unanswered;
            }).detach();
        }
        throw VaultError(NOT_ANSWERING);
    }
    return future.get();
}

// Uses run() rather than read(), so a reply of not_found counts as a working keyring without the
// extra lock query. A denied or failed reply, a missing keyring and a time-out all give false.
bool KeychainVault::available() {
    // A read of an entry that normally does not exist tells whether a keyring answers at all.
    try {
        const KeyringReply r = run(KeyringOperation::read, "PELMORA_VAULT_PROBE", "probe", {});
        return r.outcome == KeyringReply::Outcome::ok || r.outcome == KeyringReply::Outcome::not_found;
    } catch (const VaultError&) {
        return false;
    }
}

std::optional<std::string> KeychainVault::read(const std::string& service, const std::string& account) {
    KeyringReply r = run(KeyringOperation::read, service, account, {});
    if (r.outcome == KeyringReply::Outcome::not_found) {
        // An explicit query wins. With a replaced backend and no query nothing is asked, so tests
        // do not touch the real bus; otherwise the secret service is asked.
        const std::function<std::optional<bool>()> locked =
            options_.locked
                ? options_.locked
                : (options_.backend ? std::function<std::optional<bool>()>() : secret_service_locked);
        // An unknown lock state counts as unlocked, so the missing entry is then reported as
        // nullopt.
        if (locked && locked().value_or(false)) {
            throw VaultLockedError(LOCKED_MESSAGE,
                                   r.error_text + (r.error_text.empty() ? "" : "; ") +
                                       "org.freedesktop.secrets: the default collection is locked");
        }
        return std::nullopt;
    }
    if (r.outcome != KeyringReply::Outcome::ok) {
        throw_for(r);
    }
    return std::move(r.data);
}

void KeychainVault::write(const std::string& service, const std::string& account, const std::string& secret) {
    const KeyringReply r = run(KeyringOperation::write, service, account, secret);
    if (r.outcome != KeyringReply::Outcome::ok) {
        throw_for(r);
    }
}

bool KeychainVault::remove(const std::string& service, const std::string& account) {
    const KeyringReply r = run(KeyringOperation::remove, service, account, {});
    if (r.outcome == KeyringReply::Outcome::not_found) {
        return false;
    }
    if (r.outcome != KeyringReply::Outcome::ok) {
        throw_for(r);
    }
    return true;
}

bool InMemoryVault::available() {
    std::lock_guard<std::mutex> g(lock_);
    return available_;
}

// The caller must already hold lock_; the mutex is not recursive, so it is not taken here. The
// order sets precedence: unavailable beats locked, and locked beats a set failure.
void InMemoryVault::check_locked() const {
    if (!available_) {
        throw VaultUnavailableError("系统凭据保管库不可用。");
    }
    if (locked_) {
        throw VaultLockedError(LOCKED_MESSAGE, failure_detail_);
    }
    if (!failure_.empty()) {
        throw VaultError(failure_, failure_detail_);
    }
}

std::optional<std::string> InMemoryVault::read(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> g(lock_);
    check_locked();
    auto it = entries_.find({service, account});
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void InMemoryVault::write(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> g(lock_);
    check_locked();
    entries_[{service, account}] = secret;
}

bool InMemoryVault::remove(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> g(lock_);
    check_locked();
    return entries_.erase({service, account}) > 0;
}

void InMemoryVault::set_available(bool available) {
    std::lock_guard<std::mutex> g(lock_);
    available_ = available;
}

// The detail text shares one field with set_locked, so the later of the two calls decides what
// either error carries.
void InMemoryVault::fail_with(const std::string& message, const std::string& detail) {
    std::lock_guard<std::mutex> g(lock_);
    failure_ = message;
    failure_detail_ = detail;
}

void InMemoryVault::set_locked(bool locked, const std::string& detail) {
    std::lock_guard<std::mutex> g(lock_);
    locked_ = locked;
    failure_detail_ = detail;
}

std::size_t InMemoryVault::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}

namespace {
std::mutex g_vault_lock;
std::shared_ptr<CredentialVault> g_vault;
} // namespace

// Creates the keychain vault on first use, under the lock, so that racing callers get the same
// one. The returned shared_ptr keeps a vault alive for its user even if another is installed
// meanwhile.
std::shared_ptr<CredentialVault> vault() {
    std::lock_guard<std::mutex> g(g_vault_lock);
    if (!g_vault) {
        g_vault = std::make_shared<KeychainVault>();
    }
    return g_vault;
}

void set_vault_for_tests(std::shared_ptr<CredentialVault> vault) {
    std::lock_guard<std::mutex> g(g_vault_lock);
    // After a null pointer, the next vault() call builds a new KeychainVault with fresh state, so
    // the keyring is probed again.
    g_vault = std::move(vault);
}

} // namespace zorvan::credential_vault
