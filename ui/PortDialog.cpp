#include "ui/PortDialog.h"

#include <algorithm>

#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include "ui/DialogKit.h"

TForm2* Form2 = nullptr;

namespace {

constexpr int Width = 266;
constexpr int Height = 187;
constexpr int ListLeft = 104;
constexpr int ListTop = 62;
constexpr int ListWidth = 121;
// Room kept right of the list, as in the dialog's original proportions.
constexpr int ListRightMargin = Width - ListLeft - ListWidth;

} // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent)
{
    Form2 = this;
    SetUpDialog(this, QStringLiteral("Form2"), QStringLiteral("Config"), Width, Height);
    Label1 = MakeDialogLabel(this, QStringLiteral("PORT"), 24, 65);

    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setEditable(false); // pick only
    ComboBox1->setFont(DialogLabelFont());
    PaintBlack(ComboBox1);
    ComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ComboBox1->addItem(QStringLiteral("COM1"));
    ComboBox1->setCurrentIndex(0);
    ComboBox1->setGeometry(ListLeft, ListTop, ListWidth, ComboBox1->sizeHint().height());

    Button1 = MakeOkButton(this, 88, 136);
}

TForm2::~TForm2()
{
    if (Form2 == this)
        Form2 = nullptr;
}

void TForm2::setVisible(bool visible)
{
    if (visible) {
        FitPortList();
        PlaceDialogOnce(this, placed_, DialogPlace::OnMainWindow);
    }
    QDialog::setVisible(visible);
}

// Port names here are paths (/dev/serial/by-id/usb-..., the runtime folder's
// virtual ports), far longer than a COM name: the list widens to show the
// longest in full, as far as the screen allows, and the dialog with it.
void TForm2::FitPortList()
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const int maxDialogWidth = screen ? std::max(Width, screen->availableGeometry().width() - 40) : 1000;
    const int listWidth = std::clamp(ComboBox1->sizeHint().width(), ListWidth,
                                     maxDialogWidth - ListLeft - ListRightMargin);
    const int width = std::max(Width, ListLeft + listWidth + ListRightMargin);
    ComboBox1->setGeometry(ListLeft, ListTop, listWidth, ComboBox1->sizeHint().height());
    Button1->move((width - Button1->width()) / 2, Button1->y());
    setFixedSize(width, Height);
}
