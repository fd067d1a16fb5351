#include "app/startup.h"

#include "app/config.h"
#include "ui/main_window.h"

#include <QApplication>

namespace zorvan {

int run_application(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(config::APP_NAME));
    MainWindow window;
    window.show();
    return app.exec();
}

} // namespace zorvan
