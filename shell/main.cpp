#include "shell/app.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication qapp(argc, argv);
    CPalaverApp app;
    if (!app.InitInstance())
        return 1;
    return qapp.exec();
}
