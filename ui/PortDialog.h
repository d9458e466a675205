// "Config": the port dialog.
#pragma once

#include <QDialog>
#include <QString>

#include <vector>

#include "link/PortDiscovery.h"

class QComboBox;
class QLabel;
class QPushButton;

// "Config": the port list. ComboBox1 holds the ports found when the main
// window was first shown, read again each time "Config" opens it; its
// selected item is the port the panel opens. A port that cannot be used is
// listed greyed, with the reason, and cannot be chosen; each item's tooltip
// says what the system knows about the device.
class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    QLabel* Label1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QPushButton* Button1 = nullptr;

    void setVisible(bool visible) override;

    // Fills the list with what discovery found, in that order, and selects
    // the usable item whose port is `keep` (none if it is not there).
    void FillPortList(const std::vector<PortCandidate>& ports, const QString& keep);
    // The port an item stands for; its text may add a description.
    QString PortAt(int index) const;
    bool UsableAt(int index) const;
    int UsableCount() const;
    // Selects the first usable item; false if there is none.
    bool SelectFirstUsable();
    // The selected item's port; empty when none is selected.
    QString SelectedPort() const;

private:
    void FitPortList();
    bool placed_ = false;
};

extern TForm2* Form2;
