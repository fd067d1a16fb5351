/*
 * Builds the top-level window with the configured title and a starting size.
 */
#include "ui/main_window.h"

#include "app/config.h"

namespace zorvan {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QString::fromUtf8(config::APP_NAME));
    resize(1280, 820);
}

} // namespace zorvan
