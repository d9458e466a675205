#include "ui/SettingsReport.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSaveFile>

#include "heater/Report.h"
#include "ui/MainWindow.h"

std::function<QString(const QString&)> SaveDialogHook;

namespace {
// The name the save dialog returned last time in this run.
QString lastSaveName;

QString AskForFileName(const QString& startName)
{
    if (SaveDialogHook)
        return SaveDialogHook(startName);
    QFileDialog dialog(Form1);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("txt (*.txt)"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setWindowTitle(QString());
    if (!startName.isEmpty())
        dialog.selectFile(startName);
    if (ShowModal(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}
} // namespace

QString ForceTxtExtension(const QString& name)
{
    // The extension is the file name's own: a dot in a folder's name does
    // not count. QFileInfo knows the platform's separators (and drives).
    const QString base = QFileInfo(name).fileName();
    const qsizetype dot = base.lastIndexOf(u'.');
    if (dot < 0)
        return name + QStringLiteral(".txt");
    return name.left(name.size() - base.size() + dot) + QStringLiteral(".txt");
}

void SaveReport(const QString& fileName, const QStringList& lines)
{
    const QString path = QFileInfo(fileName).absoluteFilePath();
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += line.toLatin1();
        bytes += "\r\n";
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw EToolkitError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw EToolkitError(QStringLiteral("Cannot write file \"%1\". %2").arg(path, file.errorString()));
}

void TForm1::TabSheet4Show()
{
    FillSettingsLog();
}

void TForm1::Image2Click()
{
    const QString chosen = AskForFileName(lastSaveName);
    if (chosen.isEmpty())
        return;
    lastSaveName = chosen;
    // Built afresh: a read-back may have come since the tab was shown, or
    // while the dialog was open.
    FillSettingsLog();
    const QString text = Memo1->toPlainText();
    SaveReport(ForceTxtExtension(chosen), text.isEmpty() ? QStringList() : text.split(u'\n'));
}
