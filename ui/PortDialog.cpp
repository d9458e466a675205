/*
 * Lets the operator pick one of the discovered ports. FillPortList rebuilds the list with each
 * path as the item's data and disables refused ports; UsableAt reads that same flag back, so
 * UsableCount and SelectFirstUsable rest on the list's model and no second list is kept.
 * SelectedPort gives the path for the caller to open; the dialog opens nothing itself. Each
 * showing first fits the list and the dialog to the longest entry. Form2 points to the latest
 * instance until that one is destroyed.
 */
#include "ui/PortDialog.h"

#include <algorithm>

#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>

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
    // This entry holds the place until FillPortList clears the list. It has no item data, so
    // PortAt gives its text.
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
    // Fitted at each showing, because the list may have been filled again, and before the placing,
    // so the dialog already has its final size by then.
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
    // On a screen 1920 wide the dialog may grow to 1880 and the list to 1880 - 104 - 41 = 1735.
    // The lower limit of 266 leaves the list 121, equal to ListWidth, so the clamp's upper bound
    // cannot fall below its lower one on a tiny screen.
    const int maxDialogWidth = screen ? std::max(Width, screen->availableGeometry().width() - 40) : 1000;
    const int listWidth = std::clamp(ComboBox1->sizeHint().width(), ListWidth,
                                     maxDialogWidth - ListLeft - ListRightMargin);
    const int width = std::max(Width, ListLeft + listWidth + ListRightMargin);
    ComboBox1->setGeometry(ListLeft, ListTop, listWidth, ComboBox1->sizeHint().height());
    Button1->move((width - Button1->width()) / 2, Button1->y());
    setFixedSize(width, Height);
}

namespace {
QString FromLocal(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

void TForm2::FillPortList(const std::vector<PortCandidate>& ports, const QString& keep)
{
    ComboBox1->clear();
    auto* model = qobject_cast<QStandardItemModel*>(ComboBox1->model());
    for (const PortCandidate& port : ports) {
        const QString path = FromLocal(port.path);
        const QString description = FromLocal(port.description);
        QString text = path;
        QStringList tip;
        if (!description.isEmpty())
            tip << description;
        if (!port.Usable()) {
            const QString reason = FromLocal(port.refusal);
            text += QStringLiteral(" (cannot be used: %1)").arg(reason);
            tip << QStringLiteral("Cannot be used: %1").arg(reason);
        }
        ComboBox1->addItem(text, path);
        const int index = ComboBox1->count() - 1;
        if (!tip.isEmpty())
            ComboBox1->setItemData(index, tip.join(u'\n'), Qt::ToolTipRole);
        if (!port.Usable() && model)
            if (QStandardItem* item = model->item(index))
                item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    }
    // Qt selects the first entry added to an empty list, even one refused a moment later, so the
    // selection is cleared. If `keep` matches no usable port it stays at -1 and SelectedPort
    // returns an empty string.
    ComboBox1->setCurrentIndex(-1);
    for (int i = 0; i < ComboBox1->count(); ++i)
        if (UsableAt(i) && !keep.isEmpty() && PortAt(i) == keep) {
            ComboBox1->setCurrentIndex(i);
            break;
        }
}

QString TForm2::PortAt(int index) const
{
    const QVariant port = ComboBox1->itemData(index);
    return port.isValid() ? port.toString() : ComboBox1->itemText(index);
}

bool TForm2::UsableAt(int index) const
{
    const auto* model = qobject_cast<const QStandardItemModel*>(ComboBox1->model());
    const QStandardItem* item = model ? model->item(index) : nullptr;
    return item && item->isEnabled();
}

int TForm2::UsableCount() const
{
    int usable = 0;
    for (int i = 0; i < ComboBox1->count(); ++i)
        usable += UsableAt(i) ? 1 : 0;
    return usable;
}

// Replaces any selection kept by FillPortList; without a usable port it returns false and leaves
// the selection alone.
bool TForm2::SelectFirstUsable()
{
    for (int i = 0; i < ComboBox1->count(); ++i)
        if (UsableAt(i)) {
            ComboBox1->setCurrentIndex(i);
            return true;
        }
    return false;
}

QString TForm2::SelectedPort() const
{
    const int index = ComboBox1->currentIndex();
    return index < 0 ? QString() : PortAt(index);
}
