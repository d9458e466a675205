// What the three small dialogs have in common: the fixed window, the label,
// the "ОК" button and the placing on first showing.
#pragma once

#include <QDialog>
#include <QFont>

class QLabel;
class QPushButton;

enum class DialogPlace { OnMainWindow, OnScreen };

// A fixed dialog window with a title bar but no title-bar buttons, the
// given client size, caption and base font.
void SetUpDialog(QDialog* dialog, const QString& name, const QString& caption, int width, int height);
// The dialog's label: Arial bold 21 pixels, black, sized to its text.
QLabel* MakeDialogLabel(QDialog* dialog, const QString& text, int x, int y);
// "ОК" (Cyrillic) in Arial Black bold 21 pixels, 89 x 33; closes the dialog
// with the result Accepted.
QPushButton* MakeOkButton(QDialog* dialog, int x, int y);
// Puts a dialog about to be shown for the first time where it belongs;
// later showings keep the place it had.
void PlaceDialogOnce(QDialog* dialog, bool& placed, DialogPlace where);
// The big font of the dialogs' labels and the port list.
QFont DialogLabelFont();
// Black text, whatever the style says.
void PaintBlack(QWidget* widget);

// An error notice: the caption "ERROR", one label and "ОК", placed where
// it belongs when first shown. The two error dialogs are this with their
// own sizes and texts.
class TErrorDialog : public QDialog {
    Q_OBJECT
public:
    struct Layout {
        const char* name;
        int width, height;
        const char* text;
        int labelX, labelY;
        int okX, okY;
        DialogPlace place;
    };
    TErrorDialog(const Layout& layout, QWidget* parent);

    QLabel* Label1 = nullptr;
    QPushButton* Button1 = nullptr;

    void setVisible(bool visible) override;

private:
    DialogPlace place_;
    bool placed_ = false;
};
