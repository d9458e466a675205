// "Config": the port dialog.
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
