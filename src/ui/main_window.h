/*
 * Declares the application's top-level window, a plain QMainWindow with its own constructor.
 */
#pragma once

#include <QMainWindow>

namespace zorvan {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

} // namespace zorvan
