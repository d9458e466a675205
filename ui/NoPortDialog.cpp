#include "ui/NoPortDialog.h"

#include "ui/DialogKit.h"

TForm3* Form3 = nullptr;

TForm3::TForm3(QWidget* parent) : QDialog(parent)
{
    Form3 = this;
    SetUpDialog(this, QStringLiteral("Form3"), QStringLiteral("ERROR"), 316, 197);
    Label1 = MakeDialogLabel(this, QStringLiteral("NO COM PORT"), 88, 65);
    Button1 = MakeOkButton(this, 120, 136);
}

TForm3::~TForm3()
{
    if (Form3 == this)
        Form3 = nullptr;
}

void TForm3::setVisible(bool visible)
{
    if (visible)
        PlaceDialogOnce(this, placed_, DialogPlace::OnMainWindow);
    QDialog::setVisible(visible);
}
