#include "platform/settings_store.h"

#include "core/errors.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <mutex>

namespace zorvan::settings_store {

namespace {

std::mutex g_lock;
std::filesystem::path g_override;

std::filesystem::path default_file() {
    // QSettings' own default for organisation "Pelmora", written as an explicit ini path so that it
    // does not depend on the application object having been created.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) {
        base = QDir::homePath() + "/.config";
    }
    return std::filesystem::path(base.toStdString()) / "Pelmora" / "Pelmora.ini";
}

std::unique_ptr<QSettings> open_locked() {
    std::filesystem::path p = g_override.empty() ? default_file() : g_override;
    auto s = std::make_unique<QSettings>(QString::fromStdString(p.string()), QSettings::IniFormat);
    return s;
}

// Values directly under "Software\Pelmora" sit in the ini section [Pelmora]. A value of a sub-key
// ("ServiceHosts/apikl") sits in the section named by the sub-key ([ServiceHosts], apikl=...), which is
// the form a user writes by hand.
QString key_of(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return QString::fromStdString(name);
    }
    return QString::fromStdString("Pelmora/" + name);
}

// Where earlier builds kept sub-key values: inside [Pelmora] ("ServiceHosts\apikl=...").
std::optional<QString> legacy_key_of(const std::string& name) {
    if (name.find('/') == std::string::npos) {
        return std::nullopt;
    }
    return QString::fromStdString("Pelmora/" + name);
}

} // namespace

std::optional<std::string> read(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto s = open_locked();
    if (s->status() != QSettings::NoError) {
        return std::nullopt;
    }
    QVariant v = s->value(key_of(name));
    if (!v.isValid()) {
        if (const auto legacy = legacy_key_of(name)) {
            v = s->value(*legacy);
        }
    }
    if (!v.isValid()) {
        return std::nullopt;
    }
    return v.toString().toStdString();
}

void write(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto s = open_locked();
    s->setValue(key_of(name), QString::fromStdString(value));
    s->sync();
    if (s->status() != QSettings::NoError) {
        throw OSError("无法保存设置：" + s->fileName().toStdString());
    }
}

void remove(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto s = open_locked();
    s->remove(key_of(name));
    if (const auto legacy = legacy_key_of(name)) {
        s->remove(*legacy);
    }
    s->sync();
}

bool available() { return true; }

void set_file_for_tests(const std::filesystem::path& ini_file) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_override = ini_file;
}

std::filesystem::path file_path() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_override.empty() ? default_file() : g_override;
}

} // namespace zorvan::settings_store
