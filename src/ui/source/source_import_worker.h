#pragma once

#include "services/project/project_context.h"
#include "services/source/source_service.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class QThread;

namespace zorvan {

// Imports the project's novel on its own thread. Exactly one of `imported` and `failed` ends a run; the
// worker object is back on the GUI thread when `finished` arrives, so the page can delete it then.
class SourceImportWorker : public QObject {
    Q_OBJECT
public:
    SourceImportWorker(const ProjectContext& ctx, QString source_path,
                       std::shared_ptr<SourceService> service = nullptr, QObject* parent = nullptr);
    ~SourceImportWorker() override;

    void start();
    bool is_running() const;
    bool wait(int ms);

signals:
    void progress_changed(int percent, const QString& stage_code, const QString& stage_label);
    void imported(const zorvan::ImportResult& result);
    void failed(const QString& message);
    void finished();

private:
    void run();

    ProjectContext ctx_;
    QString source_path_;
    std::shared_ptr<SourceService> service_;
    QThread* thread_ = nullptr;
};

} // namespace zorvan

Q_DECLARE_METATYPE(zorvan::ImportResult)
