#include "ui/Unit2.h"

#include <algorithm>

#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include "ui/Unit1.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"

TForm2* Form2 = nullptr;

namespace {

constexpr int Width = 266;
constexpr int Height = 187;
constexpr int ListLeft = 104;
constexpr int ListTop = 62;
constexpr int ListWidth = 121;
// Room kept right of the list, as in the dialog's original proportions.
constexpr int ListRightMargin = Width - ListLeft - ListWidth;

QFont MakeFont(const QString& family, int pixels, bool bold)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The big font of the dialogs' labels and the port list.
QFont LabelFont()
{
    return MakeFont(QStringLiteral("Arial"), 21, true);
}

void PaintBlack(QWidget* widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::ButtonText, Qt::black);
    widget->setPalette(palette);
}

} // namespace

void SetUpDialog(QDialog* dialog, const QString& name, const QString& caption, int width, int height)
{
    // Where Arial Black is missing, the free look-alikes stand in (the
    // main window registers the same for Arial and Tahoma).
    QFont::insertSubstitutions(QStringLiteral("Arial Black"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    dialog->setObjectName(name);
    dialog->setWindowTitle(caption);
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setFont(MakeFont(QStringLiteral("Tahoma"), 11, false));
    dialog->setFixedSize(width, height);
    dialog->setModal(true);
}

QLabel* MakeDialogLabel(QDialog* dialog, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, dialog);
    label->setObjectName(QStringLiteral("Label1"));
    label->setFont(LabelFont());
    PaintBlack(label);
    label->adjustSize();
    label->move(x, y);
    return label;
}

QPushButton* MakeOkButton(QDialog* dialog, int x, int y)
{
    // The caption is the Cyrillic letters O and K.
    auto* button = new QPushButton(QStringLiteral(u"\u041E\u041A"), dialog);
    button->setObjectName(QStringLiteral("Button1"));
    button->setFont(MakeFont(QStringLiteral("Arial Black"), 21, true));
    button->setGeometry(x, y, 89, 33);
    button->setDefault(true);
    QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::accept);
    return button;
}

void PlaceDialogOnce(QDialog* dialog, bool& placed, DialogPlace where)
{
    if (placed)
        return;
    placed = true;
    QScreen* screen = Form1 ? Form1->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    QPoint centre;
    if (where == DialogPlace::OnMainWindow && Form1) {
        // Before its first showing the main window is still at its initial
        // place, the top left corner.
        const QRect main = Form1->isVisible() ? Form1->frameGeometry() : QRect(Form1->pos(), Form1->sizeHint());
        centre = main.center();
    } else {
        centre = available.center();
    }
    QPoint topLeft = centre - QPoint(dialog->width() / 2, dialog->height() / 2);
    if (available.isValid()) {
        topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() - dialog->width())));
        topLeft.setY(std::clamp(topLeft.y(), available.top(), std::max(available.top(), available.bottom() - dialog->height())));
    }
    dialog->move(topLeft);
}

TForm2::TForm2(QWidget* parent) : QDialog(parent)
{
    Form2 = this;
    SetUpDialog(this, QStringLiteral("Form2"), QStringLiteral("Config"), Width, Height);
    Label1 = MakeDialogLabel(this, QStringLiteral("PORT"), 24, 65);

    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setEditable(false); // pick only
    ComboBox1->setFont(LabelFont());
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

void CreateDialogs()
{
    if (!Form2)
        new TForm2(Form1);
    if (!Form3)
        new TForm3(Form1);
    if (!Form4)
        new TForm4(Form1);
}
