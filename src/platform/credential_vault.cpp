#include "platform/credential_vault.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <chrono>
#include <future>

namespace zorvan::credential_vault {

namespace {

// The one thread on which every keychain job runs. QtKeychain queues its jobs in an executor object
// that lives on the thread of the first job; keeping that thread alive for the whole process keeps the
// queue working. The thread is never destroyed (destroying a running QThread aborts the process).
QObject* vault_context() {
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

struct JobResult {
    QKeychain::Error error = QKeychain::NoError;
    std::string error_text;
    std::string data;
};

enum class JobKind { read, write, remove };

JobResult run_job(JobKind kind, const std::string& service, const std::string& account, const std::string& secret,
                  double wait_seconds) {
    // Qt's event loops need the application object; a process without one (tools, tests) has no vault.
    if (!QCoreApplication::instance()) {
        throw VaultUnavailableError("系统凭据保管库不可用。");
    }
    auto promise = std::make_shared<std::promise<JobResult>>();
    std::future<JobResult> future = promise->get_future();
    QString qservice = QString::fromStdString(service);
    QString qaccount = QString::fromStdString(account);
    QByteArray qsecret = QByteArray::fromStdString(secret);
    bool posted = QMetaObject::invokeMethod(
        vault_context(),
        [kind, qservice, qaccount, qsecret, promise]() {
            QKeychain::Job* job = nullptr;
            if (kind == JobKind::read) {
                job = new QKeychain::ReadPasswordJob(qservice);
            } else if (kind == JobKind::write) {
                auto* w = new QKeychain::WritePasswordJob(qservice);
                w->setBinaryData(qsecret);
                job = w;
            } else {
                job = new QKeychain::DeletePasswordJob(qservice);
            }
            job->setAutoDelete(false);
            job->setInsecureFallback(false);
            job->setKey(qaccount);
            QObject::connect(job, &QKeychain::Job::finished, [promise, kind](QKeychain::Job* done) {
                JobResult r;
                r.error = done->error();
                r.error_text = done->errorString().toStdString();
                if (kind == JobKind::read && r.error == QKeychain::NoError) {
                    r.data = static_cast<QKeychain::ReadPasswordJob*>(done)->binaryData().toStdString();
                }
                promise->set_value(std::move(r));
                done->deleteLater();
            });
            job->start();
        },
        Qt::QueuedConnection);
    if (!posted) {
        throw VaultUnavailableError("系统凭据保管库不可用。");
    }
    if (future.wait_for(std::chrono::duration<double>(wait_seconds)) != std::future_status::ready) {
        throw VaultError("系统凭据保管库没有响应，请解锁密钥环后重试。");
    }
    return future.get();
}

[[noreturn]] void throw_for(const JobResult& r) {
    switch (r.error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        throw VaultUnavailableError("系统凭据保管库不可用。");
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        throw VaultError("系统凭据保管库拒绝了访问。");
    default:
        throw VaultError("系统凭据保管库操作失败：" + r.error_text);
    }
}

} // namespace

KeychainVault::KeychainVault(double wait_seconds) : wait_seconds_(wait_seconds) {}

bool KeychainVault::available() {
    // A read of an entry that normally does not exist tells whether a keyring answers at all.
    try {
        JobResult r = run_job(JobKind::read, "PELMORA_VAULT_PROBE", "probe", {}, wait_seconds_);
        return r.error == QKeychain::NoError || r.error == QKeychain::EntryNotFound;
    } catch (const VaultError&) {
        return false;
    }
}

std::optional<std::string> KeychainVault::read(const std::string& service, const std::string& account) {
    JobResult r = run_job(JobKind::read, service, account, {}, wait_seconds_);
    if (r.error == QKeychain::EntryNotFound) {
        return std::nullopt;
    }
    if (r.error != QKeychain::NoError) {
        throw_for(r);
    }
    return r.data;
}

void KeychainVault::write(const std::string& service, const std::string& account, const std::string& secret) {
    JobResult r = run_job(JobKind::write, service, account, secret, wait_seconds_);
    if (r.error != QKeychain::NoError) {
        throw_for(r);
    }
}

bool KeychainVault::remove(const std::string& service, const std::string& account) {
    JobResult r = run_job(JobKind::remove, service, account, {}, wait_seconds_);
    if (r.error == QKeychain::EntryNotFound) {
        return false;
    }
    if (r.error != QKeychain::NoError) {
        throw_for(r);
    }
    return true;
}

bool InMemoryVault::available() {
    std::lock_guard<std::mutex> g(lock_);
    return available_;
}

void InMemoryVault::check_locked() const {
    if (!available_) {
        throw VaultUnavailableError("系统凭据保管库不可用。");
    }
    if (!failure_.empty()) {
        throw VaultError(failure_);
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

void InMemoryVault::fail_with(const std::string& message) {
    std::lock_guard<std::mutex> g(lock_);
    failure_ = message;
}

std::size_t InMemoryVault::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}

namespace {
std::mutex g_vault_lock;
std::shared_ptr<CredentialVault> g_vault;
} // namespace

std::shared_ptr<CredentialVault> vault() {
    std::lock_guard<std::mutex> g(g_vault_lock);
    if (!g_vault) {
        g_vault = std::make_shared<KeychainVault>();
    }
    return g_vault;
}

void set_vault_for_tests(std::shared_ptr<CredentialVault> vault) {
    std::lock_guard<std::mutex> g(g_vault_lock);
    g_vault = std::move(vault);
}

} // namespace zorvan::credential_vault
