// The panel's entry: the application, its style and title, the windows, the
// event loop. SIGINT and SIGTERM close the main window as its close button
// does (timers off, port closed, port stored), also while a dialog is open.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>

#include "control/CloseSignals.h"
#include "link/PortUnit.h"
#include "ui/Style.h"
#include "ui/Toolkit.h"
#include "ui/MainWindow.h"
#include "ui/PortDialog.h"

namespace {

const QString StyleName = QStringLiteral("Ruby Graphite");

// A close was asked for by a signal; before the event loop runs, the entry
// carries it out once the first showing is over.
bool closeRequested = false;
bool eventLoopRunning = false;

// The message dialog for a missing style: error kind, one Close button.
void ShowStyleNotFound(const QString& name)
{
    const QString caption = QStringLiteral("Error");
    const QString text = QStringLiteral("Style '%1' not found").arg(name);
    if (MessageHook) {
        MessageHook(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Close);
    ShowModal(&box);
}

// Dismisses every modal window, innermost first, so that the loops they run
// return.
void CloseModalWindows()
{
    for (int i = 0; i < 16; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

void OnCloseRequest()
{
    closeRequested = true;
    CloseModalWindows();
    if (eventLoopRunning && Form1)
        Form1->close();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("kalvenor"));
    CatchCloseSignals(&app, OnCloseRequest);

    if (!ApplyStyle(StyleName))
        ShowStyleNotFound(StyleName);
    ApplicationTitle = QStringLiteral("Kalvenor");
    SetReaderCallback(WakeUiThread);

    // The main window first (its creation handler runs now), then the
    // dialogs, all hidden.
    TForm1 form1;
    CreateDialogs();

    ShowMainForm();
    int result = 0;
    if (closeRequested) {
        form1.close();
    } else {
        eventLoopRunning = true;
        result = app.exec();
        eventLoopRunning = false;
    }
    // Whatever was still under way when the loop ended leaves no link open.
    ClosePort();
    return result;
}
