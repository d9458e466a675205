/*
 * Builds the common parts of the small dialogs and decides where they appear. An error dialog is
 * put together in its constructor from a Layout: SetUpDialog() fixes the window, then the label
 * and the button are added as its children, so the dialog deletes them. Placing waits until the
 * first showing, because it depends on where the main window is by then. The flag that remembers
 * this belongs to the caller, so each dialog is placed once for itself.
 */
#include "ui/DialogKit.h"

#include <algorithm>

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include "ui/MainWindow.h"

namespace {

// The size is in pixels, not points, so the text does not grow with the screen's DPI and keeps
// fitting the fixed dialog sizes.
QFont MakeFont(const QString& family, int pixels, bool bold)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

} // namespace

QFont DialogLabelFont()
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


void SetUpDialog(QDialog* dialog, const QString& name, const QString& caption, int width, int height)
{
    // Where Arial Black is missing, the free look-alikes stand in (the
    // main window registers the same for Arial and Tahoma).
    QFont::insertSubstitutions(QStringLiteral("Arial Black"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    dialog->setObjectName(name);
    dialog->setWindowTitle(caption);
    // CustomizeWindowHint switches off the default title-bar buttons; only the title asked for
    // here remains.
    dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setFont(MakeFont(QStringLiteral("Tahoma"), 11, false));
    dialog->setFixedSize(width, height);
    dialog->setModal(true);
}

QLabel* MakeDialogLabel(QDialog* dialog, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, dialog);
    label->setObjectName(QStringLiteral("Label1"));
    label->setFont(DialogLabelFont());
    PaintBlack(label);
    // Comes after the font is set, since the size of the text depends on it.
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
        // Keeps the dialog on the screen. With an available area from 0 to 1919 and a dialog 300
        // wide centred on 1900, the left edge would be 1750 and is pulled back to 1619. The inner
        // max keeps the upper bound from falling below the lower one, which std::clamp requires,
        // when the dialog is wider than the screen.
        topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() - dialog->width())));
        topLeft.setY(std::clamp(topLeft.y(), available.top(), std::max(available.top(), available.bottom() - dialog->height())));
    }
    dialog->move(topLeft);
}

TErrorDialog::TErrorDialog(const Layout& layout, QWidget* parent) : QDialog(parent), place_(layout.place)
{
    SetUpDialog(this, QString::fromLatin1(layout.name), QStringLiteral("ERROR"), layout.width, layout.height);
    Label1 = MakeDialogLabel(this, QString::fromLatin1(layout.text), layout.labelX, layout.labelY);
    Button1 = MakeOkButton(this, layout.okX, layout.okY);
}

// show() and exec() both come through here, so the dialog is moved before it becomes visible and
// does not jump. Hiding leaves its place alone.
void TErrorDialog::setVisible(bool visible)
{
    if (visible)
        PlaceDialogOnce(this, placed_, place_);
    QDialog::setVisible(visible);
}
