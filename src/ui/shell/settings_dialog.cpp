/*
 * Builds the modal settings window and the viewer it opens for legal texts. The constructor
 * creates one service per kind of setting, builds the pages in the order of the navigation titles,
 * and then fills the route and proxy widgets from the stored values. Edits live only in the
 * widgets until _save passes them to the services, so cancelling or opening the canvas drops them.
 * Model lists are fetched through BackgroundCall, whose work function returns a closure that
 * updates the widgets. Key status comes from has_key followed at once by unread_key_reason,
 * because the second reports on the read made by the first.
 */
#include "ui/shell/settings_dialog.h"

#include "core/config.h"
#include "core/system_messages.h"
#include "services/ai/ai_credential_service.h"
#include "services/ai/ai_provider_config.h"
#include "services/ai/ai_route_preference_service.h"
#include "services/ai/network_settings_service.h"
#include "services/ai/relay_api_service.h"
#include "services/ai/relay_model_preference_service.h"
#include "services/canvas/infinite_canvas_runtime.h"
#include "services/project/storage_settings_service.h"
#include "services/project/ui_theme_preference_service.h"
#include "ui/shell/background_call.h"
#include "ui/shell/failure_text.h"
#include "ui/shell/legal_documents.h"
#include "ui/shell/prompter.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_check.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace zorvan {

namespace {

// The selectors match object names, so a name passed to setObjectName below must stay equal to its
// selector here or the widget loses its rule. The sheet is appended after LIGHT_MODAL_STYLE, so at
// equal specificity these rules win.
const QString SETTINGS_STYLE = QStringLiteral(R"(
QFrame#settingsNav { background: #f5f7fb; border: 1px solid #e4e7ec; border-radius: 12px; }
QPushButton#settingsNavButton { text-align: left; padding: 0px 12px; color: #475467; background: transparent;
    border: none; border-radius: 8px; font-size: 13px; }
QPushButton#settingsNavButton:checked { color: #174ea6; background: #e8f0fe; font-weight: bold; }
QPushButton#settingsCanvasButton { min-height: 38px; padding: 0px 12px; color: white; background: #255dcc;
    border: none; border-radius: 8px; font-size: 13px; font-weight: bold; }
QPushButton#settingsCanvasButton:hover { background: #1f4fb3; }
QPushButton#settingsCanvasButton:pressed { background: #19459f; }
QLabel#sectionTitle { color: #172033; font-size: 15px; font-weight: bold; }
QLabel#sectionHint, QLabel#engineStatus, QLabel#autodlStatus, QLabel#agnesStatus, QLabel#proxyStatus {
    color: #667085; font-size: 12px; }
QComboBox, QLineEdit { min-height: 36px; padding: 0px 10px; border: 1px solid #d0d5dd; border-radius: 8px;
    background: white; }
QPushButton#proxyChoice { min-width: 72px; min-height: 32px; border: 1px solid #d0d5dd; border-radius: 8px;
    background: white; color: #344054; }
QPushButton#proxyChoice:checked { background: #e8f0fe; color: #174ea6; border: 1px solid #2f6fed; font-weight: bold; }
QPushButton#themeChoice { min-height: 64px; text-align: left; padding: 8px 14px; border: 1px solid #d0d5dd;
    border-radius: 10px; background: white; color: #344054; }
QPushButton#themeChoice:checked { border: 2px solid #2f6fed; background: #e8f0fe; color: #174ea6; font-weight: bold; }
QFrame#storageCard, QFrame#aboutCard { background: #f7f9fc; border: 1px solid #d7dee8; border-radius: 10px; }
QPushButton#storageBrowse, QPushButton#settingsCancel { min-width: 88px; min-height: 34px; border-radius: 8px;
    background: white; color: #344054; border: 1px solid #d0d5dd; }
QLabel#aboutName { color: #172033; font-size: 17px; font-weight: bold; }
QPushButton#checkUpdate { min-width: 96px; min-height: 34px; border-radius: 8px; background: white; color: #344054;
    border: 1px solid #d0d5dd; font-weight: 600; }
QPushButton#checkUpdate:hover { background: #f2f4f7; }
QPushButton#legalDocumentButton { min-height: 42px; padding: 0px 14px; text-align: left; border: 1px solid #d0d5dd;
    border-radius: 8px; background: white; color: #344054; font-weight: 600; }
QPushButton#legalDocumentButton:hover { color: #174ea6; border: 1px solid #2f6fed; background: #f5f8ff; }
QScrollArea#contactScroll, QScrollArea#apiPageScroll { border: none; background: transparent; }
QWidget#contactContent { background: transparent; }
QFrame#contactCard { background: #f7f9fc; border: 1px solid #d7dee8; border-radius: 8px; }
QLabel#contactTitle { color: #172033; font-size: 14px; font-weight: bold; }
QLabel#contactQr { background: white; border: 1px solid #e4e7ec; border-radius: 6px; }
QLabel#contactNotice { color: #667085; font-size: 12px; padding: 10px 12px; border: 1px solid #e4e7ec;
    border-radius: 8px; background: #f9fafb; }
QPushButton#comboPopupButton { min-width: 38px; max-width: 38px; min-height: 36px; max-height: 36px; padding: 0px;
    border: 1px solid #d0d5dd; border-radius: 8px; background: white; color: #344054; font-size: 14px; }
QPushButton#comboPopupButton:hover { border: 1px solid #2f6fed; background: #f5f8ff; }
QPushButton#settingsSave { min-width: 88px; min-height: 34px; border-radius: 8px; background: #255dcc; color: white;
    border: none; font-weight: bold; }
QPushButton#settingsSave:hover { background: #1f4fb3; }
)");

// Used by LegalDocumentDialog alone, after LIGHT_MODAL_STYLE. Both ids here are set in that
// dialog's constructor.
const QString LEGAL_STYLE = QStringLiteral(R"(
QTextBrowser#legalDocumentView { padding: 16px; color: #344054; background: white; border: 1px solid #d0d5dd;
    border-radius: 8px; font-size: 13px; }
QPushButton#legalClose { min-width: 88px; min-height: 34px; border: none; border-radius: 8px; color: white;
    background: #255dcc; font-weight: bold; }
QPushButton#legalClose:hover { background: #1f4fb3; }
)");

QLabel* section_title(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("sectionTitle"));
    return label;
}

// Wraps long text, so a hint grows in height instead of widening its page. Several status labels
// are made here and then renamed, which is why SETTINGS_STYLE lists names such as engineStatus
// beside sectionHint.
QLabel* section_hint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("sectionHint"));
    label->setWordWrap(true);
    return label;
}

// The shared minimum width of 96 makes the input fields of successive rows start at the same x
// position, as long as the label text itself is not wider.
QLabel* row_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setMinimumWidth(96);
    return label;
}

// A page: margins 4, spacing 10, its title and (usually) a hint.
QVBoxLayout* page_layout(QWidget* page, const QString& title, const QString& hint) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(10);
    layout->addWidget(section_title(title, page));
    // An empty hint adds no label at all, so the page does not get an empty line with its extra
    // spacing.
    if (!hint.isEmpty()) {
        layout->addWidget(section_hint(hint, page));
    }
    return layout;
}

// Converts as UTF-8, the inverse of toStdString, so a route id stored as combo box data comes back
// unchanged from selected_route.
QString q(const std::string& text) { return QString::fromStdString(text); }

// A scroll area that asks for its content's full size, so that the dialog opens as tall as the content
// and scrolls only where the screen is too short for it.
class ContentSizedScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // The stock QScrollArea hint is capped to a modest size based on the font, which would open
    // the dialog too short. This one returns the content's hint plus the frame on both sides: a
    // 500 x 700 content with a frame width of 1 asks for 502 x 702. Without a content widget the
    // stock hint is used.
    QSize sizeHint() const override {
        return widget() != nullptr ? widget()->sizeHint() + QSize(2 * frameWidth(), 2 * frameWidth())
                                   : QScrollArea::sizeHint();
    }
};

} // namespace

// ---- legal document viewer ---------------------------------------------------------------------

LegalDocumentDialog::LegalDocumentDialog(QWidget* parent, const QString& title, const QString& content)
    : LightModalDialog(parent, title, 680, 920) {
    setStyleSheet(LIGHT_MODAL_STYLE + LEGAL_STYLE);
    auto* view = new QTextBrowser(this);
    view->setObjectName(QStringLiteral("legalDocumentView"));
    view->setReadOnly(true);
    // With both link switches off, a click in the text neither navigates the view nor starts a
    // browser.
    view->setOpenLinks(false);
    view->setOpenExternalLinks(false);
    // Set as plain text, so characters such as < in a document are displayed and not parsed as
    // markup.
    view->setPlainText(content);
    // Line height 1.6 (style sheets cannot set it).
    QTextCursor cursor(view->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
    // Merging changes the line height alone and keeps the other block properties. It has to follow
    // setPlainText, which replaces the blocks that carry the format. The value 160 is a percentage
    // of the normal line height.
    cursor.mergeBlockFormat(format);
    // The selection above was made on a separate cursor, so the view shows no highlighted text;
    // this call puts the view's own cursor at the top.
    view->moveCursor(QTextCursor::Start);
    body()->addWidget(view, 1);

    auto* footer = new QHBoxLayout();
    footer->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("legalClose"));
    close->setCursor(Qt::PointingHandCursor);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(close);
    body()->addLayout(footer);
    resize(820, 680);
}

// ---- settings dialog ---------------------------------------------------------------------------

const std::vector<std::string>& SettingsDialog::MODEL_LIST_PROVIDERS() {
    // Holds the ids of the provider rows flagged as relay, collected once on the first call. A
    // route in this list gets the model row in _refresh_engine, may fetch models, and cannot be
    // saved without a key.
    static const std::vector<std::string> routes = [] {
        std::vector<std::string> out;
        for (const auto& row : ai_providers()) {
            if (row.relay) {
                out.emplace_back(row.id);
            }
        }
        return out;
    }();
    return routes;
}

// Pairs the id and label of the provider rows flagged as fixed_route, in the order of the provider
// table. That order is also the order of the route combo box, so the first pair is the route shown
// when the stored one is not found.
const std::vector<std::pair<std::string, QString>>& SettingsDialog::ROUTE_LABELS() {
    static const std::vector<std::pair<std::string, QString>> labels = [] {
        std::vector<std::pair<std::string, QString>> out;
        for (const auto& row : ai_providers()) {
            if (row.fixed_route) {
                out.emplace_back(row.id, QString::fromUtf8(row.label));
            }
        }
        return out;
    }();
    return labels;
}

// The position in this list is the index shared by the navigation and the stack: button i opens
// stack page i, and the page builders fetch their heading with at(0) to at(5). Moving or inserting
// a title therefore also means changing the addWidget order in the constructor and those indexes.
const QStringList& SettingsDialog::NAV_TITLES() {
    static const QStringList titles = {QStringLiteral("界面主题"), QStringLiteral("API设置"), QStringLiteral("网络代理"),
                                       QStringLiteral("保存设置"), QStringLiteral("关于我们"), QStringLiteral("联系我们")};
    return titles;
}

// Works in three steps that depend on each other: create the services, build the pages (which
// already read stored keys, theme and paths from them), then select the stored route and refresh
// the route and proxy displays. The refresh calls use widgets made by the page builders, so they
// must stay at the end.
SettingsDialog::SettingsDialog(QWidget* parent)
    : LightModalDialog(parent, QStringLiteral("软件设置"), 720, 1200),
      credentials_(std::make_unique<AiCredentialService>()),
      relay_models_(std::make_unique<RelayModelPreferenceService>()),
      routes_(std::make_unique<AiRoutePreferenceService>()), network_(std::make_unique<NetworkSettingsService>()),
      themes_(std::make_unique<UiThemePreferenceService>()), storage_(std::make_unique<StorageSettingsService>()) {
    setStyleSheet(LIGHT_MODAL_STYLE + SETTINGS_STYLE);

    auto* row = new QHBoxLayout();
    row->setSpacing(16);

    auto* nav = new QFrame(this);
    nav->setObjectName(QStringLiteral("settingsNav"));
    nav->setFixedWidth(168);
    auto* nav_column = new QVBoxLayout(nav);
    nav_column->setContentsMargins(8, 8, 8, 8);
    nav_column->setSpacing(6);
    for (int i = 0; i < NAV_TITLES().size(); ++i) {
        auto* button = new QPushButton(NAV_TITLES().at(i), nav);
        button->setObjectName(QStringLiteral("settingsNavButton"));
        button->setCheckable(true);
        button->setMinimumHeight(36);
        button->setCursor(Qt::PointingHandCursor);
        // Push buttons inside a dialog are auto-default unless told otherwise, so Enter could
        // press one of them. Turning it off on the other buttons leaves Enter to the save button.
        button->setAutoDefault(false);
        // The index is captured by value, since the loop variable is gone by the time the button
        // is clicked.
        connect(button, &QPushButton::clicked, this, [this, i] { _show_page(i); });
        nav_column->addWidget(button);
        nav_buttons_.push_back(button);
    }
    nav_column->addStretch(1);
    canvas_button_ = new QPushButton(QStringLiteral("打开智能画布"), nav);
    canvas_button_->setObjectName(QStringLiteral("settingsCanvasButton"));
    canvas_button_->setMinimumHeight(38);
    canvas_button_->setCursor(Qt::PointingHandCursor);
    canvas_button_->setAutoDefault(false);
    connect(canvas_button_, &QPushButton::clicked, this, &SettingsDialog::_open_infinite_canvas);
    nav_column->addWidget(canvas_button_);
    row->addWidget(nav);

    stack_ = new QStackedWidget(this);
    stack_->setObjectName(QStringLiteral("settingsStack"));
    stack_->addWidget(build_theme_page());
    // The API page is the tallest: in a dialog shorter than its content it scrolls instead of squeezing
    // (and clipping) its rows.
    auto* api_scroll = new ContentSizedScrollArea(this);
    api_scroll->setObjectName(QStringLiteral("apiPageScroll"));
    // The content follows the width of the viewport, which is what allows the horizontal scroll
    // bar to be switched off below.
    api_scroll->setWidgetResizable(true);
    api_scroll->setFrameShape(QFrame::NoFrame);
    api_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    api_scroll->setWidget(build_api_page());
    // QScrollArea::setWidget switches autoFillBackground on for its content, so these two calls
    // must come after it. They let the dialog's own background show through the page.
    api_scroll->viewport()->setAutoFillBackground(false);
    api_scroll->widget()->setAutoFillBackground(false);
    stack_->addWidget(api_scroll);
    stack_->addWidget(build_proxy_page());
    stack_->addWidget(build_storage_page());
    stack_->addWidget(build_about_page());
    stack_->addWidget(build_contact_page());
    row->addWidget(stack_, 1);
    body()->addLayout(row, 1);

    auto* footer = new QHBoxLayout();
    footer->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setObjectName(QStringLiteral("settingsCancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    save_ = new QPushButton(QStringLiteral("保存设置"), this);
    save_->setObjectName(QStringLiteral("settingsSave"));
    // Makes Enter in a line edit trigger the save.
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, &SettingsDialog::_save);
    footer->addWidget(cancel_);
    footer->addWidget(save_);
    body()->addLayout(footer);

    theme::install_light_scrollbars(this);

    // Goes through _show_page and not straight to the stack, so that the first navigation button
    // is marked as checked too.
    _show_page(0);
    const std::string stored_route = routes_->get_provider();
    int index = route_combo_->findData(q(stored_route));
    // A stored route that is not offered falls back to the first entry. That entry is then what
    // selected_route returns, so saving stores it as the new fixed route if it has a key.
    route_combo_->setCurrentIndex(index >= 0 ? index : 0);
    // Connected only after the stored route has been selected, so that selection does not trigger
    // a refresh with its keyring read. The explicit call below does the first fill, and it is
    // needed in any case: selecting the index that is already current emits no signal.
    connect(route_combo_, &QComboBox::currentIndexChanged, this, [this](int) { _refresh_engine(); });
    _refresh_engine();
    _refresh_proxy();
}

// Defined here, where the included service headers make the types held by the unique_ptr members
// complete; deleting them needs the full types.
SettingsDialog::~SettingsDialog() = default;

// Reads the id kept as item data, not the visible label. With no item selected the data is invalid
// and the result is an empty string.
std::string SettingsDialog::selected_route() const { return route_combo_->currentData().toString().toStdString(); }

// An id without an entry in ROUTE_LABELS is returned as its own label, so the status line still
// names the route.
QString SettingsDialog::route_label(const std::string& route) const {
    for (const auto& [key, label] : ROUTE_LABELS()) {
        if (key == route) {
            return label;
        }
    }
    return q(route);
}

// Returns true only for a key that was read and is not empty. A missing key, an empty one and an
// exception all give false, so a caller that must tell a failed read from an absent key asks
// unread_key_reason next.
bool SettingsDialog::has_key(const std::string& provider) const {
    try {
        auto key = credentials_->get_api_key(provider);
        return key.has_value() && !key->empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Describes the latest failure recorded by credentials_ and takes no provider, so it must be
// called right after has_key for the provider in question, before another key is read. An empty
// result means that no failure is recorded.
QString SettingsDialog::unread_key_reason() const {
    // A keyring that cannot be read is not "no key": the key may well be stored.
    const auto& failure = credentials_->last_vault_failure();
    if (!failure) {
        return {};
    }
    return failure->locked ? QStringLiteral("系统密钥环已锁定") : QStringLiteral("无法读取系统密钥环");
}

QWidget* SettingsDialog::build_theme_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page, NAV_TITLES().at(0),
                               QStringLiteral("只改变软件外观，不会改变任何按钮功能、项目数据或AI任务。保存后重新打开软件生效。"));
    // The exclusive group keeps one of the two buttons checked, which lets _save look at
    // theme_dark_ alone and treat everything else as light.
    auto* group = new QButtonGroup(page);
    group->setExclusive(true);
    auto make = [&](const QString& text) {
        auto* button = new QPushButton(text, page);
        button->setObjectName(QStringLiteral("themeChoice"));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        group->addButton(button);
        layout->addWidget(button);
        return button;
    };
    theme_light_ = make(QStringLiteral("标准浅色\n明亮清晰，适合白天使用"));
    theme_dark_ = make(QStringLiteral("暗夜模式\n深色工作台，降低夜间眩光"));
    // Any stored value other than DARK selects the light button, so one choice is marked whatever
    // the service returns.
    const bool dark = themes_->get_theme() == UiThemePreferenceService::DARK;
    (dark ? theme_dark_ : theme_light_)->setChecked(true);
    layout->addStretch(1);
    return page;
}

// Builds two kinds of content. The route part at the top is left without status text, because
// _refresh_engine fills it at the end of the constructor and again on each route change. The
// AutoDL and Agnes parts read their keys here, once, so their first status text shows the state at
// the moment the dialog was opened.
QWidget* SettingsDialog::build_api_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page, NAV_TITLES().at(1),
                               QStringLiteral("选择后，后续任务固定使用该线路。线路失败时会停止并提示，不会自动切换。"));

    auto* route_row = new QHBoxLayout();
    route_row->addWidget(row_label(QStringLiteral("固定线路"), page));
    route_combo_ = new QComboBox(page);
    route_combo_->setObjectName(QStringLiteral("routeCombo"));
    for (const auto& [key, label] : ROUTE_LABELS()) {
        // The label is what the user sees and the id is the item data; findData in the constructor
        // and selected_route both rely on that split.
        route_combo_->addItem(label, q(key));
    }
    route_row->addWidget(route_combo_, 1);
    layout->addLayout(route_row);

    auto* key_row = new QHBoxLayout();
    key_row->addWidget(row_label(QStringLiteral("API密钥"), page));
    key_edit_ = new QLineEdit(page);
    key_edit_->setObjectName(QStringLiteral("apiKeyEdit"));
    key_edit_->setEchoMode(QLineEdit::Password);
    key_row->addWidget(key_edit_, 1);
    layout->addLayout(key_row);

    // The row is a widget of its own and not just a layout, so _refresh_engine can hide the label,
    // the list and both buttons with a single setVisible.
    model_row_ = new QWidget(page);
    model_row_->setObjectName(QStringLiteral("modelRow"));
    auto* model_layout = new QHBoxLayout(model_row_);
    // A nested layout on a widget brings its own margins; zero keeps this row aligned with the
    // route and key rows above.
    model_layout->setContentsMargins(0, 0, 0, 0);
    model_layout->addWidget(row_label(QStringLiteral("模型选择"), model_row_));
    model_combo_ = new QComboBox(model_row_);
    model_combo_->setObjectName(QStringLiteral("modelCombo"));
    model_combo_->setEditable(false);
    model_combo_->setPlaceholderText(QStringLiteral("请先点击右侧按钮获取模型"));
    model_layout->addWidget(model_combo_, 1);
    model_popup_ = new QPushButton(QStringLiteral("▼"), model_row_);
    model_popup_->setObjectName(QStringLiteral("comboPopupButton"));
    model_popup_->setToolTip(QStringLiteral("展开模型列表"));
    model_popup_->setFixedSize(38, 36);
    model_popup_->setAutoDefault(false);
    connect(model_popup_, &QPushButton::clicked, model_combo_, &QComboBox::showPopup);
    model_layout->addWidget(model_popup_);
    refresh_models_ = new QPushButton(QStringLiteral("获取模型并测试"), model_row_);
    refresh_models_->setObjectName(QStringLiteral("refreshModels"));
    theme::style_secondary_button(refresh_models_);
    refresh_models_->setAutoDefault(false);
    connect(refresh_models_, &QPushButton::clicked, this, &SettingsDialog::_refresh_relay_models);
    model_layout->addWidget(refresh_models_);
    layout->addWidget(model_row_);

    engine_status_ = section_hint(QString(), page);
    engine_status_->setObjectName(QStringLiteral("engineStatus"));
    layout->addWidget(engine_status_);
    keyring_notice_ = section_hint(QString(), page);
    keyring_notice_->setObjectName(QStringLiteral("keyringNotice"));
    keyring_notice_->setTextFormat(Qt::PlainText); // the detail is the system's own text
    // Hidden until _refresh_engine has a keyring failure to explain, so the empty label takes no
    // space on the page.
    keyring_notice_->hide();
    layout->addWidget(keyring_notice_);
    // Remembers the first canvas key the keyring would not give, with what to do about it.
    const auto note_canvas_key = [this](const char* provider) {
        // The AutoDL key is read before the Agnes key, so if both reads fail the AutoDL text is
        // kept and the Agnes one is dropped. The notice is not reset afterwards, so
        // _refresh_engine can show it for any route that has no failure of its own.
        if (!canvas_key_notice_ && credentials_->last_vault_failure()) {
            canvas_key_notice_ =
                AiCredentialService::vault_failure_text(*credentials_->last_vault_failure(), provider);
        }
    };

    // Video keys of the canvas program.
    layout->addSpacing(6);
    layout->addWidget(section_title(QStringLiteral("AutoDL H3 生视频"), page));
    layout->addWidget(section_hint(QStringLiteral("用于智能画布的 AutoDL H3 线路，支持文生视频、多图和多音频。Token "
                                                  "保存到系统凭据库，保存时不会提交付费任务。"),
                                   page));
    // The read, the reason and the notice belong together and must finish before the Agnes key is
    // read below, since both helpers look at the latest recorded failure.
    const bool autodl_stored = has_key(provider::AUTODL);
    const QString autodl_unread = autodl_stored ? QString() : unread_key_reason();
    note_canvas_key(provider::AUTODL);
    auto* autodl_row = new QHBoxLayout();
    autodl_row->addWidget(row_label(QStringLiteral("ComfyUI Token"), page));
    autodl_edit_ = new QLineEdit(page);
    autodl_edit_->setObjectName(QStringLiteral("autodlKeyEdit"));
    autodl_edit_->setEchoMode(QLineEdit::Password);
    // The stored token is not put into the field; the placeholder only tells that one exists. An
    // empty field therefore means "keep what is stored", and _save skips it.
    autodl_edit_->setPlaceholderText(autodl_stored ? QStringLiteral("已配置（留空继续使用）")
                                                   : QStringLiteral("请粘贴 AutoDL ComfyUI 分组 Token"));
    autodl_row->addWidget(autodl_edit_, 1);
    layout->addLayout(autodl_row);
    // Picks the first state that applies: a stored token, then a keyring that could not be read,
    // then no token. The middle case keeps an unreadable keyring from being reported as not
    // configured.
    autodl_status_ = section_hint(autodl_stored ? QStringLiteral("已配置｜下次启动智能画布时生效")
                                  : autodl_unread.isEmpty() ? QStringLiteral("尚未配置")
                                                            : autodl_unread,
                                  page);
    autodl_status_->setObjectName(QStringLiteral("autodlStatus"));
    layout->addWidget(autodl_status_);

    layout->addSpacing(6);
    layout->addWidget(section_title(QStringLiteral("Agnes生视频(暂时免费)"), page));
    layout->addWidget(section_hint(QStringLiteral("填写 Agnes API Key 后可读取账号实际开放的视频模型。确认模型 ID "
                                                  "前暂不接入画布生成，避免调用错误模型。"),
                                   page));
    // Same order as for AutoDL: read the key, ask for the reason, then offer the failure to the
    // notice, which ignores it if AutoDL already left one.
    const bool agnes_stored = has_key(provider::AGNES);
    const QString agnes_unread = agnes_stored ? QString() : unread_key_reason();
    note_canvas_key(provider::AGNES);
    auto* agnes_row = new QHBoxLayout();
    agnes_row->addWidget(row_label(QStringLiteral("API Key"), page));
    agnes_edit_ = new QLineEdit(page);
    agnes_edit_->setObjectName(QStringLiteral("agnesKeyEdit"));
    agnes_edit_->setEchoMode(QLineEdit::Password);
    agnes_edit_->setPlaceholderText(agnes_stored ? QStringLiteral("已配置（留空继续使用）")
                                                 : QStringLiteral("请粘贴 Agnes API Key"));
    agnes_row->addWidget(agnes_edit_, 1);
    layout->addLayout(agnes_row);
    auto* agnes_models_row = new QHBoxLayout();
    agnes_models_row->addWidget(row_label(QStringLiteral("可用模型"), page));
    agnes_combo_ = new QComboBox(page);
    agnes_combo_->setObjectName(QStringLiteral("agnesModelCombo"));
    agnes_combo_->setPlaceholderText(QStringLiteral("点击右侧按钮读取视频模型"));
    // No selection makes the combo box show its placeholder until _refresh_agnes_models has filled
    // the list.
    agnes_combo_->setCurrentIndex(-1);
    agnes_models_row->addWidget(agnes_combo_, 1);
    agnes_refresh_ = new QPushButton(QStringLiteral("读取可用模型"), page);
    agnes_refresh_->setObjectName(QStringLiteral("agnesRefresh"));
    theme::style_secondary_button(agnes_refresh_);
    agnes_refresh_->setAutoDefault(false);
    connect(agnes_refresh_, &QPushButton::clicked, this, &SettingsDialog::_refresh_agnes_models);
    agnes_models_row->addWidget(agnes_refresh_);
    layout->addLayout(agnes_models_row);
    agnes_status_ = section_hint(agnes_stored ? QStringLiteral("API Key 已配置｜可点击“读取可用模型”验证")
                                 : agnes_unread.isEmpty() ? QStringLiteral("尚未配置")
                                                          : agnes_unread,
                                 page);
    agnes_status_->setObjectName(QStringLiteral("agnesStatus"));
    layout->addWidget(agnes_status_);
    layout->addStretch(1);
    return page;
}

// The two buttons are not in a button group; _set_proxy_choice keeps them opposite to each other.
// The status label stays empty here because _refresh_proxy sets it, together with the checked
// button, at the end of the constructor.
QWidget* SettingsDialog::build_proxy_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page, NAV_TITLES().at(2), QStringLiteral("代理端口不通时会自动改为直连，避免软件卡住。"));
    auto* choice_row = new QHBoxLayout();
    choice_row->addStretch(1);
    proxy_direct_ = new QPushButton(QStringLiteral("直连"), page);
    proxy_system_ = new QPushButton(QStringLiteral("代理"), page);
    for (QPushButton* button : {proxy_direct_, proxy_system_}) {
        button->setObjectName(QStringLiteral("proxyChoice"));
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        choice_row->addWidget(button);
    }
    connect(proxy_direct_, &QPushButton::clicked, this, [this] { _set_proxy_choice(false); });
    connect(proxy_system_, &QPushButton::clicked, this, [this] { _set_proxy_choice(true); });
    layout->addLayout(choice_row);
    proxy_status_ = section_hint(QString(), page);
    proxy_status_->setObjectName(QStringLiteral("proxyStatus"));
    layout->addWidget(proxy_status_);
    layout->addStretch(1);
    return page;
}

// Returns the finished card and also hands its line edit back through field, so the caller's
// member points to it from then on. The card is created under the dialog and moves to the page
// when the caller adds it to the page layout.
QWidget* SettingsDialog::storage_card(const QString& heading, const QString& hint, const QString& path,
                                      const QString& title, QLineEdit*& field) {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("storageCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(7);
    column->addWidget(section_title(heading, card));
    column->addWidget(section_hint(hint, card));
    auto* path_row = new QHBoxLayout();
    field = new QLineEdit(path, card);
    // The path cannot be typed; it changes through the folder dialog alone, so a half-typed path
    // never reaches _save.
    field->setReadOnly(true);
    // Shows a long path from its beginning instead of its end.
    field->setCursorPosition(0);
    path_row->addWidget(field, 1);
    auto* browse = new QPushButton(QStringLiteral("选择文件夹"), card);
    browse->setObjectName(QStringLiteral("storageBrowse"));
    browse->setAutoDefault(false);
    // The click handler keeps a copy of this pointer, so each browse button stays tied to the
    // field of its own card.
    QLineEdit* target = field;
    connect(browse, &QPushButton::clicked, this, [this, target, title] { _choose_storage_directory(target, title); });
    path_row->addWidget(browse);
    column->addLayout(path_row);
    return card;
}

QWidget* SettingsDialog::build_storage_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page, NAV_TITLES().at(3),
                               QStringLiteral("路径只在点击“保存设置”后生效。软件不会自动改动；以后如需迁移，必须由用户重新选择并确认。"));
    layout->addWidget(storage_card(QStringLiteral("软件项目固定保存路径"),
                                   QStringLiteral("以后新建项目会直接保存在该目录，不再逐次询问保存位置。"),
                                   QString::fromStdString(storage_->project_root().string()),
                                   QStringLiteral("选择项目保存目录"), project_root_edit_));
    layout->addWidget(storage_card(
        QStringLiteral("画布结果保存目录"),
        QStringLiteral("画布里新生成的图片和视频会直接保存到这里；分镜工作台拉回时也用这个目录。画布自己的任务记录和登录缓存"
                       "仍在软件数据目录。已打开的画布会尝试立即改目录，若仍写到旧位置请关掉画布再从软件打开。"),
        QString::fromStdString(storage_->canvas_results_root().string()), QStringLiteral("选择画布结果保存目录"),
        canvas_root_edit_));
    // The members are assigned inside the storage_card calls, so the names can be set only after
    // both cards exist.
    project_root_edit_->setObjectName(QStringLiteral("projectRootEdit"));
    canvas_root_edit_->setObjectName(QStringLiteral("canvasRootEdit"));
    layout->addStretch(1);
    return page;
}

QWidget* SettingsDialog::build_about_page() {
    auto* page = new QWidget(this);
    auto* layout =
        page_layout(page, NAV_TITLES().at(4), QStringLiteral("查看当前软件版本，并主动检查是否有可用更新。"));
    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("aboutCard"));
    auto* card_row = new QHBoxLayout(card);
    card_row->setContentsMargins(16, 14, 16, 14);
    auto* names = new QVBoxLayout();
    auto* name = new QLabel(QString::fromUtf8(config::APP_NAME), card);
    name->setObjectName(QStringLiteral("aboutName"));
    names->addWidget(name);
    names->addWidget(section_hint(QStringLiteral("当前版本：v") + QString::fromUtf8(config::APP_VERSION), card));
    card_row->addLayout(names, 1);
    // Kept as a member because _check_for_updates passes the button on to the update check.
    check_update_ = new QPushButton(QStringLiteral("检查更新"), card);
    check_update_->setObjectName(QStringLiteral("checkUpdate"));
    check_update_->setCursor(Qt::PointingHandCursor);
    check_update_->setAutoDefault(false);
    connect(check_update_, &QPushButton::clicked, this, &SettingsDialog::_check_for_updates);
    card_row->addWidget(check_update_, 0, Qt::AlignVCenter);
    layout->addWidget(card);

    layout->addSpacing(6);
    layout->addWidget(section_title(QStringLiteral("法律文件"), page));
    layout->addWidget(section_hint(QStringLiteral("请阅读以下协议和特别提示，了解服务规则与数据处理方式。"), page));
    for (const auto& [title, content] : legal::LEGAL_DOCUMENTS()) {
        // Title and content are converted into local strings that the click handler copies, so
        // each button carries its own document after the loop has ended.
        const QString doc_title = q(title);
        const QString doc_content = q(content);
        auto* button = new QPushButton(QStringLiteral("《%1》    查看").arg(doc_title), page);
        button->setObjectName(QStringLiteral("legalDocumentButton"));
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this,
                [this, doc_title, doc_content] { _show_legal_document(doc_title, doc_content); });
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return page;
}

QWidget* SettingsDialog::contact_card(const QString& title, const QString& line, const QString& picture) {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("contactCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* title_label = new QLabel(title, card);
    title_label->setObjectName(QStringLiteral("contactTitle"));
    title_label->setAlignment(Qt::AlignCenter);
    column->addWidget(title_label);
    auto* line_label = section_hint(line, card);
    line_label->setAlignment(Qt::AlignCenter);
    column->addWidget(line_label);
    auto* qr = new QLabel(card);
    qr->setObjectName(QStringLiteral("contactQr"));
    // The label has a fixed size, so both cards keep the same shape whether or not their picture
    // loads.
    qr->setFixedSize(200, 356);
    qr->setAlignment(Qt::AlignCenter);
    QPixmap pixmap(QString::fromStdString((config::resources_dir() / picture.toStdString()).string()));
    // A file that is missing or not a readable image gives a null pixmap; the card then shows a
    // message in place of the picture.
    if (pixmap.isNull()) {
        qr->setText(QStringLiteral("二维码资源加载失败"));
    } else {
        // Scales to fit inside 200 x 356 without distortion. A 1000 x 1000 picture becomes 200 x
        // 200 and is centred in the label.
        qr->setPixmap(pixmap.scaled(qr->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    column->addWidget(qr, 0, Qt::AlignHCenter);
    return card;
}

QWidget* SettingsDialog::build_contact_page() {
    auto* page = new QWidget(this);
    auto* layout = page_layout(page, NAV_TITLES().at(5),
                               QStringLiteral("扫码加入交流群或添加企业微信，获取使用帮助与问题反馈。"));
    // The cards and the notice sit inside a vertical scroll area, so the tall pictures do not
    // force the dialog to grow on a small screen. The title and hint stay outside it and remain
    // visible.
    contact_scroll_ = new QScrollArea(page);
    contact_scroll_->setObjectName(QStringLiteral("contactScroll"));
    contact_scroll_->setWidgetResizable(true);
    contact_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    contact_scroll_->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(contact_scroll_);
    content->setObjectName(QStringLiteral("contactContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(12);
    auto* cards = new QHBoxLayout();
    cards->setSpacing(12);
    // Both cards are added with stretch 1, so they share the width equally.
    cards->addWidget(contact_card(QStringLiteral("QQ交流群｜用户交流"), QStringLiteral("扫码加入 ZorvanAIGC 用户交流群"),
                                  QStringLiteral("contact_qq_group.png")),
                     1);
    cards->addWidget(contact_card(QStringLiteral("企业微信｜客服咨询"), QStringLiteral("扫码添加企业微信"),
                                  QStringLiteral("contact_wecom.png")),
                     1);
    column->addLayout(cards);
    auto* notice = new QLabel(
        QStringLiteral("安全提示：反馈问题时请勿发送完整API密钥、账号密码、短信验证码或其他敏感凭证。"), content);
    notice->setObjectName(QStringLiteral("contactNotice"));
    notice->setWordWrap(true);
    column->addWidget(notice);
    column->addStretch(1);
    contact_scroll_->setWidget(content);
    contact_scroll_->viewport()->setAutoFillBackground(false);
    layout->addWidget(contact_scroll_, 1);
    return page;
}

// ---- behaviour ---------------------------------------------------------------------------------

void SettingsDialog::_show_page(int index) {
    // An index outside the stack is ignored, which leaves both the page and the checked button as
    // they were.
    if (index < 0 || index >= stack_->count()) {
        return;
    }
    stack_->setCurrentIndex(index);
    // A click toggles a checkable button before this runs, so clicking the button of the current
    // page would leave it unchecked. Writing the state of all the buttons corrects that and clears
    // the previous one.
    for (int i = 0; i < nav_buttons_.size(); ++i) {
        nav_buttons_[i]->setChecked(i == index);
    }
}

// Brings all that depends on the selected route up to date: the key placeholder, the model row,
// the status line and the keyring notice. It runs once at the end of the constructor and then on
// each route change. It reads the stored key and model again each time but writes nothing to the
// services.
void SettingsDialog::_refresh_engine() {
    const std::string route = selected_route();
    // A key typed for one route never carries over to another.
    if (shown_route_ && *shown_route_ != route) {
        key_edit_->clear();
    }
    // On the first run no route has been recorded yet, so the key field is left alone. A later
    // refresh of the same route also keeps what was typed.
    shown_route_ = route;
    const bool configured = has_key(route);
    key_edit_->setPlaceholderText(configured ? QStringLiteral("已配置密钥（留空即可继续使用）")
                                             : QStringLiteral("请粘贴该线路API密钥"));
    const auto& list_routes = MODEL_LIST_PROVIDERS();
    const bool model_list = std::find(list_routes.begin(), list_routes.end(), route) != list_routes.end();
    model_row_->setVisible(model_list);
    // Asked only when no key was found, and before any other key is read, so the reason belongs to
    // this route.
    const QString unread = configured ? QString() : unread_key_reason();
    QString status = QStringLiteral("当前：") + route_label(route) + QStringLiteral("｜") +
                     (configured          ? QStringLiteral("密钥已配置")
                      : !unread.isEmpty() ? unread
                                          : QStringLiteral("尚未配置密钥"));
    // What to do, and the system's own text: the route's failure first, else a canvas key's.
    std::optional<std::string> notice = canvas_key_notice_;
    if (!unread.isEmpty()) {
        // A non-empty unread means that last_vault_failure held a value a moment ago, and no key
        // has been read since, so it can be dereferenced here.
        notice = AiCredentialService::vault_failure_text(*credentials_->last_vault_failure(), route);
    }
    keyring_notice_->setText(notice ? q(*notice) : QString());
    // Without a notice the label is hidden, which also removes a notice left over from the route
    // shown before.
    keyring_notice_->setVisible(notice.has_value());
    if (model_list) {
        std::optional<std::string> model;
        try {
            model = relay_models_->get_model(route);
        } catch (const std::exception& e) {
            // Shown as no stored choice (below).
            log_failure("reading the route's stored model", e);
        }
        // A route whose default is a real model shows it; a DogBee route waits for the user's choice.
        if ((!model || model->empty()) &&
            default_model(route).value_or(DOGBEE_MODEL_REQUIRED) != DOGBEE_MODEL_REQUIRED) {
            // The test above uses value_or to treat a route without a default like one whose
            // default is DOGBEE_MODEL_REQUIRED. Neither gets here, so the marker is not offered as
            // if it were a model name.
            model = default_model(route);
        }
        // Drops whatever the previous route left in the list, including models fetched for it.
        // Until the user fetches again, the list holds at most one entry, the stored or default
        // model.
        model_combo_->clear();
        if (model && !model->empty()) {
            model_combo_->addItem(q(*model));
            model_combo_->setCurrentIndex(0);
            status += QStringLiteral("｜模型：") + q(*model);
        } else {
            model_combo_->setCurrentIndex(-1);
            status += QStringLiteral("｜尚未选择模型");
        }
    }
    engine_status_->setText(status);
}

// Fetches the model list of the selected route, which also tests the connection and the key. The
// button doubles as the busy flag: it is disabled while a request runs, and a call that finds it
// disabled returns at once, so requests do not overlap. Nothing is saved here; the chosen model is
// stored by _save.
void SettingsDialog::_refresh_relay_models() {
    const std::string route = selected_route();
    const auto& list_routes = MODEL_LIST_PROVIDERS();
    if (std::find(list_routes.begin(), list_routes.end(), route) == list_routes.end() ||
        !refresh_models_->isEnabled()) {
        return;
    }
    // A typed key takes priority over the stored one, so a new key can be tried before it is
    // saved. Key and route are read from the widgets here and passed on as copies.
    std::string key = key_edit_->text().trimmed().toStdString();
    if (key.empty()) {
        key = credentials_->get_api_key(route).value_or("");
    }
    // The request runs on its own thread: a relay that never answers must not freeze the window.
    refresh_models_->setEnabled(false);
    // The work function uses only its copies of the key and route; widgets are touched in the
    // closure it returns, one for success and one for failure. The return type is spelled out
    // because the two closures have different types, and deduction would not compile.
    BackgroundCall::start(this, [this, key, route]() -> std::function<void()> {
        try {
            std::vector<std::string> ids = RelayApiService().list_models(key, route);
            return [this, ids = std::move(ids)] {
                refresh_models_->setEnabled(true);
                // Remembered before the list is cleared, so a model that is still offered stays
                // selected. If the earlier model is not in the new list, findText gives -1 and
                // nothing is selected, leaving the choice to the user.
                const QString previous = model_combo_->currentText();
                model_combo_->clear();
                for (const auto& id : ids) {
                    model_combo_->addItem(q(id));
                }
                model_combo_->setCurrentIndex(previous.isEmpty() ? -1 : model_combo_->findText(previous));
                notify(QStringLiteral("线路连接成功"),
                       QStringLiteral("已读取 %1 个可用模型，请选择后保存设置。")
                           .arg(static_cast<int>(ids.size())));
                model_combo_->showPopup();
            };
        } catch (const std::exception& e) {
            // The text is extracted now and moved into the closure, because the exception object
            // does not outlive this catch block.
            return [this, message = failure_text(e)] {
                refresh_models_->setEnabled(true);
                notify(QStringLiteral("模型连接测试失败"), message, true);
            };
        }
    });
}

// Follows the same pattern as _refresh_relay_models, with a fixed provider and its own status
// label. The disabled button again stands for a request in progress. The selected model is for
// looking at only: _save does not read agnes_combo_.
void SettingsDialog::_refresh_agnes_models() {
    if (!agnes_refresh_->isEnabled()) {
        return;
    }
    // The typed key is tried first and the stored one is used only when the field is blank or
    // holds nothing but spaces.
    std::string key = agnes_edit_->text().trimmed().toStdString();
    if (key.empty()) {
        key = credentials_->get_api_key(provider::AGNES).value_or("");
    }
    agnes_refresh_->setEnabled(false);
    agnes_status_->setText(QStringLiteral("正在读取视频模型……"));
    BackgroundCall::start(this, [this, key]() -> std::function<void()> {
        try {
            std::vector<std::string> ids = RelayApiService().list_models(key, provider::AGNES);
            return [this, ids = std::move(ids)] {
                agnes_refresh_->setEnabled(true);
                agnes_combo_->clear();
                for (const auto& id : ids) {
                    agnes_combo_->addItem(q(id));
                }
                // Selects the first model when there is one, unlike the relay list, which keeps
                // the earlier choice. An empty answer leaves the placeholder visible.
                agnes_combo_->setCurrentIndex(ids.empty() ? -1 : 0);
                const int n = static_cast<int>(ids.size());
                agnes_status_->setText(
                    QStringLiteral("已读取 %1 个视频模型｜选择结果仅用于确认模型 ID").arg(n));
                notify(QStringLiteral("Agnes 连接成功"),
                       QStringLiteral("已读取 %1 个视频模型。确认模型 ID 后再接入画布生成。").arg(n));
                agnes_combo_->showPopup();
            };
        } catch (const std::exception& e) {
            // The failure closure re-enables the button as well; without that, one failed request
            // would block further attempts while the dialog is open.
            return [this, message = failure_text(e)] {
                agnes_refresh_->setEnabled(true);
                agnes_status_->setText(QStringLiteral("模型读取失败"));
                notify(QStringLiteral("Agnes 模型读取失败"), message, true);
            };
        }
    });
}

// Changes the display only; the choice is stored when _save reads proxy_system_. A click has
// already toggled the button itself, so clicking the active one would switch it off if both states
// were not written here. setChecked does not emit clicked, so the handlers are not entered again.
void SettingsDialog::_set_proxy_choice(bool enabled) {
    proxy_system_->setChecked(enabled);
    proxy_direct_->setChecked(!enabled);
    proxy_status_->setText(enabled ? QStringLiteral("当前：代理模式（系统代理可用时走代理）")
                                   : QStringLiteral("当前：直连模式（不走代理）"));
}

// Shows the stored choice through the same path as a click, so the buttons and the status text
// cannot disagree.
void SettingsDialog::_refresh_proxy() { _set_proxy_choice(network_->use_system_proxy()); }

// Opens the folder dialog at the path now in the field and writes the result back to the field.
// The storage service is not told until _save.
void SettingsDialog::_choose_storage_directory(QLineEdit* field, const QString& title) {
    const QString chosen = prompter().existing_directory(this, title, field->text());
    // An empty result means that no folder was chosen, and the old path stays.
    if (chosen.isEmpty()) {
        return;
    }
    field->setText(chosen);
    field->setCursorPosition(0);
}

// The viewer lives on the stack: exec blocks until it is closed, and it is destroyed on return.
void SettingsDialog::_show_legal_document(const QString& title, const QString& content) {
    LegalDocumentDialog dialog(this, title, content);
    dialog.exec();
}

void SettingsDialog::_check_for_updates() {
    // The window offered for closing is the parent, which this dialog was opened over; without a
    // parent the dialog itself takes that role.
    QWidget* window_to_close = parentWidget() != nullptr ? parentWidget() : this;
    start_manual_update_check(this, window_to_close, check_update_);
}

void SettingsDialog::_open_infinite_canvas() {
    // The opener runs later from the event loop, when the parent may already be destroyed.
    // QPointer then yields null, where a raw pointer would dangle.
    QPointer<QWidget> parent(parentWidget());
    accept();
    // After the dialog has gone: unsaved edits are discarded and the canvas opens over the main window.
    if (const std::function<void(QWidget*)> open = canvas_opener()) {
        // A zero timer runs once control is back in the event loop, after accept has closed the
        // dialog. The application object is the context because a timer tied to this dialog would
        // be cancelled if the dialog were destroyed first. The opener is captured as a copy, and
        // an unset one means the dialog just closes.
        QTimer::singleShot(0, qApp, [parent, open] { open(parent.data()); });
    }
}

// Stores the settings in a fixed order: route key, model, canvas keys, then the remaining
// preferences. The first failure shows a message and returns with the dialog still open, so the
// user can correct it and save again. Steps already done are not rolled back: if the AutoDL token
// cannot be stored, the route key and model before it stay saved.
void SettingsDialog::_save() {
    const std::string route = selected_route();
    const auto fail = [this](const char* title, const std::exception& e) {
        notify(QString::fromUtf8(title), failure_text(e), true);
    };

    const std::string key = key_edit_->text().trimmed().toStdString();
    // A blank field means the stored key is kept, as the placeholder promises; there is no way
    // here to erase a key.
    if (!key.empty()) {
        try {
            credentials_->save_api_key(key, route);
        } catch (const std::exception& e) {
            return fail("密钥无法保存", e);
        }
    }

    const auto& list_routes = MODEL_LIST_PROVIDERS();
    if (std::find(list_routes.begin(), list_routes.end(), route) != list_routes.end()) {
        // Checked after the typed key has been stored, so a key entered just now counts. Routes
        // outside MODEL_LIST_PROVIDERS skip this block and can be saved without a key.
        if (!has_key(route)) {
            notify(QStringLiteral("线路尚未配置"), QStringLiteral("请先填写该线路的 API Key。"), true);
            return;
        }
        try {
            relay_models_->set_model(route, model_combo_->currentText().toStdString());
        } catch (const std::exception& e) {
            return fail("模型无法保存", e);
        }
    }

    // The canvas keys are saved whatever route is selected, and a blank field leaves the stored
    // value untouched, as with the route key.
    const std::string autodl = autodl_edit_->text().trimmed().toStdString();
    if (!autodl.empty()) {
        try {
            credentials_->save_api_key(autodl, provider::AUTODL);
        } catch (const std::exception& e) {
            return fail("AutoDL Token 无法保存", e);
        }
    }
    const std::string agnes = agnes_edit_->text().trimmed().toStdString();
    if (!agnes.empty()) {
        try {
            credentials_->save_api_key(agnes, provider::AGNES);
        } catch (const std::exception& e) {
            return fail("Agnes API Key 无法保存", e);
        }
    }

    // Read once, so the storage service and a running canvas are given the same folder.
    const std::string canvas_root = canvas_root_edit_->text().toStdString();
    try {
        // A route without a key never becomes the fixed route; the previous one stays.
        if (has_key(route)) {
            // A relay route without a key was already turned back above, so this condition is
            // there for the other routes. Their remaining settings are still saved when the route
            // itself is not.
            routes_->set_provider(route);
        }
        // These writes share one handler, so they report the same title on failure. A throw from
        // set_theme, for example, leaves the route and proxy stored but skips the folders and the
        // canvas call below.
        network_->set_use_system_proxy(proxy_system_->isChecked());
        themes_->set_theme(theme_dark_->isChecked() ? UiThemePreferenceService::DARK : UiThemePreferenceService::LIGHT);
        storage_->set_locations(project_root_edit_->text().toStdString(), canvas_root);
    } catch (const std::exception& e) {
        return fail("设置无法保存", e);
    }

    try {
        // Called only after set_locations has succeeded, so the canvas is not sent to a folder
        // that was not stored. An error here does not undo the save or keep the dialog open, and
        // calling an empty hook throws bad_function_call, which is swallowed in the same way.
        canvas_results_sync()(canvas_root);
    } catch (...) {
        // A running canvas that cannot be told keeps its folder until it is restarted.
    }
    accept();
}

// Returns a reference to a function-local static, so other code can install the function that
// opens the canvas without this dialog knowing about it. It starts empty, and
// _open_infinite_canvas tests it before use.
std::function<void(QWidget*)>& SettingsDialog::canvas_opener() {
    static std::function<void(QWidget*)> open;
    return open;
}

// A replaceable hook like canvas_opener, but with a working default, which creates a temporary
// InfiniteCanvasRuntime for each call. Assigning another function through the returned reference
// changes what _save calls from then on.
std::function<void(const std::string&)>& SettingsDialog::canvas_results_sync() {
    static std::function<void(const std::string&)> sync = [](const std::string& folder) {
        InfiniteCanvasRuntime().sync_generated_results_dir(folder);
    };
    return sync;
}

} // namespace zorvan
