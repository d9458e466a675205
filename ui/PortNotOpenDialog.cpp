#include "ui/PortNotOpenDialog.h"

#include "ui/DialogKit.h"

TForm4* Form4 = nullptr;

TForm4::TForm4(QWidget* parent) : QDialog(parent)
{
    Form4 = this;
    SetUpDialog(this, QStringLiteral("Form4"), QStringLiteral("ERROR"), 468, 184);
    Label1 = MakeDialogLabel(this, QStringLiteral("NOT OPEN COM PORT"), 120, 49);
    Button1 = MakeOkButton(this, 192, 112);
}

TForm4::~TForm4()
{
    if (Form4 == this)
        Form4 = nullptr;
}

void TForm4::setVisible(bool visible)
{
    if (visible)
        PlaceDialogOnce(this, placed_, DialogPlace::OnScreen);
    QDialog::setVisible(visible);
}
