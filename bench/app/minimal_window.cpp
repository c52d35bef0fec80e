// The yardstick for the board's start: one window with one focused button, nothing else.
#include <QApplication>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal"));
    window.setFixedSize(747, 470);
    auto* button = new QPushButton(QStringLiteral("Button1"), &window);
    button->setGeometry(16, 72, 97, 30);
    button->setFocus();
    window.show();
    window.activateWindow();
    return QApplication::exec();
}
