// The port dialog, and what the three small dialogs have in common.
#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;

// "Config": the port list. ComboBox1 holds the ports found at start-up; its
// selected item is the port the panel opens.
class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    QLabel* Label1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QPushButton* Button1 = nullptr;

    void setVisible(bool visible) override;

private:
    void FitPortList();
    bool placed_ = false;
};

extern TForm2* Form2;

// Creates Form2, Form3 and Form4, hidden, in that order, owned by the main
// window (they live as long as it does). Call after Form1 exists; dialogs
// that exist already are kept.
void CreateDialogs();

// The pieces the three dialogs share.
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
