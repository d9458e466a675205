/*
 * A fixed-text error dialog whose global pointer, Form3, is cleared when it is destroyed.
 */
#include "ui/NoPortDialog.h"

TForm3* Form3 = nullptr;

TForm3::TForm3(QWidget* parent)
    : TErrorDialog({"Form3", 316, 197, "NO COM PORT", 88, 65, 120, 136, DialogPlace::OnMainWindow}, parent)
{
    Form3 = this;
}

TForm3::~TForm3()
{
    if (Form3 == this)
        Form3 = nullptr;
}
