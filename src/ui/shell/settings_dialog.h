#pragma once

#include "ui/shell/light_modal_dialog.h"

#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;

namespace zorvan {

class AiCredentialService;
class AiRoutePreferenceService;
class NetworkSettingsService;
class RelayModelPreferenceService;
class StorageSettingsService;
class UiThemePreferenceService;

// Read-only viewer of one legal document.
class LegalDocumentDialog : public LightModalDialog {
    Q_OBJECT
public:
    LegalDocumentDialog(QWidget* parent, const QString& title, const QString& content);
};

// The program's settings: theme, text-model route and key, relay model, canvas video keys, proxy,
// storage folders, version and update check, legal documents, contact. Nothing is stored before "保存设置".
class SettingsDialog : public LightModalDialog {
    Q_OBJECT
public:
    static const std::vector<std::string>& MODEL_LIST_PROVIDERS();
    // (route, label) in the order of the route list.
    static const std::vector<std::pair<std::string, QString>>& ROUTE_LABELS();
    static const QStringList& NAV_TITLES();

    explicit SettingsDialog(QWidget* parent = nullptr);

    // Tells a running canvas program the saved results folder (a new InfiniteCanvasRuntime); tests
    // replace it to record the call.
    static std::function<void(const std::string&)>& canvas_results_sync();
    // Opens the canvas over the given window. The canvas installs it at start-up (the shell knows no
    // feature); while none is installed the canvas button only closes the dialog.
    static std::function<void(QWidget*)>& canvas_opener();
    ~SettingsDialog() override;

    void _show_page(int index);
    void _refresh_engine();
    // Both listings run on their own thread; the button stays disabled until the answer is shown.
    void _refresh_relay_models();
    void _refresh_agnes_models();
    void _set_proxy_choice(bool enabled);
    void _refresh_proxy();
    void _choose_storage_directory(QLineEdit* field, const QString& title);
    void _show_legal_document(const QString& title, const QString& content);
    void _check_for_updates();
    void _open_infinite_canvas();
    void _save();

private:
    std::string selected_route() const;
    QString route_label(const std::string& route) const;
    bool has_key(const std::string& provider) const;
    // After has_key gave false: why, when the keyring could not be read ("系统密钥环已锁定" or
    // "无法读取系统密钥环"); empty for a key that is simply missing.
    QString unread_key_reason() const;
    QWidget* build_theme_page();
    QWidget* build_api_page();
    QWidget* build_proxy_page();
    QWidget* build_storage_page();
    QWidget* build_about_page();
    QWidget* build_contact_page();
    QWidget* storage_card(const QString& heading, const QString& hint, const QString& path, const QString& title,
                          QLineEdit*& field);
    QWidget* contact_card(const QString& title, const QString& line, const QString& picture);

    std::unique_ptr<AiCredentialService> credentials_;
    std::unique_ptr<RelayModelPreferenceService> relay_models_;
    std::unique_ptr<AiRoutePreferenceService> routes_;
    std::unique_ptr<NetworkSettingsService> network_;
    std::unique_ptr<UiThemePreferenceService> themes_;
    std::unique_ptr<StorageSettingsService> storage_;

    std::optional<std::string> shown_route_;

    QStackedWidget* stack_ = nullptr;
    QVector<QPushButton*> nav_buttons_;
    QPushButton* canvas_button_ = nullptr;
    QPushButton* theme_light_ = nullptr;
    QPushButton* theme_dark_ = nullptr;
    QComboBox* route_combo_ = nullptr;
    QLineEdit* key_edit_ = nullptr;
    QWidget* model_row_ = nullptr;
    QComboBox* model_combo_ = nullptr;
    QPushButton* model_popup_ = nullptr;
    QPushButton* refresh_models_ = nullptr;
    QLabel* engine_status_ = nullptr;
    QLabel* keyring_notice_ = nullptr;
    // The first canvas key that the keyring would not give when the page was built, for the notice.
    std::optional<std::string> canvas_key_notice_;
    QLineEdit* autodl_edit_ = nullptr;
    QLabel* autodl_status_ = nullptr;
    QLineEdit* agnes_edit_ = nullptr;
    QComboBox* agnes_combo_ = nullptr;
    QPushButton* agnes_refresh_ = nullptr;
    QLabel* agnes_status_ = nullptr;
    QPushButton* proxy_direct_ = nullptr;
    QPushButton* proxy_system_ = nullptr;
    QLabel* proxy_status_ = nullptr;
    QLineEdit* project_root_edit_ = nullptr;
    QLineEdit* canvas_root_edit_ = nullptr;
    QPushButton* check_update_ = nullptr;
    QScrollArea* contact_scroll_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

} // namespace zorvan
