// The panel's entry: the application, its style and title, the windows, the
// event loop.
#include <QApplication>

#include "link/PortUnit.h"
#include "ui/Toolkit.h"
#include "ui/Unit1.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    ApplicationTitle = QStringLiteral("Kalvenor");
    SetReaderCallback(WakeUiThread);
    TForm1 form1;
    ShowMainForm();
    return app.exec();
}
