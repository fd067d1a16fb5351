#pragma once

#include "ui/shell/elided_label.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace zorvan {

class HeaderActionsBar;

// One recent-project card as the home page shows it.
struct RecentProjectView {
    QString name;
    QString root;
    QString step_label;        // caption of the resume step, or "项目位置已变化"
    QString last_opened_label; // "03月05日 14:07 使用" or "最近使用"
    bool available = true;
    QString problem{}; // why an available entry cannot be worked on now (a read-only folder), else empty
};

// The first page of the main window: the sidebar with the two ways to start, the continue panel for
// the most recent project and the list of recent-project cards. It holds no project data of its own.
class ProjectHomePage : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> on_new;
        std::function<void()> on_open;
        std::function<void(const QString&)> on_recent;
        std::function<void(const QString&)> on_remove_recent;
        std::function<void()> on_announcement; // absent: the header button does nothing
        std::function<void()> on_settings;
    };

    explicit ProjectHomePage(Actions actions, QWidget* parent = nullptr);

    void set_recent_projects(const std::vector<RecentProjectView>& projects);
    void _open_latest();

    const QString& latest_root() const { return latest_root_; }

private:
    QFrame* _create_project_card(const RecentProjectView& project);
    QFrame* create_empty_state();

    Actions actions_;
    QString latest_root_;
    QPushButton* new_button_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QFrame* continue_panel_ = nullptr;
    ElidedLabel* continue_name_ = nullptr;
    QLabel* continue_detail_ = nullptr;
    QPushButton* continue_button_ = nullptr;
    QLabel* count_label_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* cards_container_ = nullptr;
    QVBoxLayout* cards_layout_ = nullptr;
    HeaderActionsBar* actions_bar_ = nullptr;
};

} // namespace zorvan
