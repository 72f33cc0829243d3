// A bare Qt Widgets window, the yardstick for the monitor's start-up figures.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("bare window"));
    label.show();
    return QApplication::exec();
}
