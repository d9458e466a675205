/*
 * Keeps Form4 pointing at the latest TForm4 built, until that one is destroyed.
 */
#include "ui/PortNotOpenDialog.h"

TForm4* Form4 = nullptr;

TForm4::TForm4(QWidget* parent)
    : TErrorDialog({"Form4", 468, 184, "NOT OPEN COM PORT", 120, 49, 192, 112, DialogPlace::OnScreen}, parent)
{
    Form4 = this;
}

TForm4::~TForm4()
{
    if (Form4 == this)
        Form4 = nullptr;
}
