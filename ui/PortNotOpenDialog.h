// "NOT OPEN COM PORT": the chosen port could not be opened.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TForm4 : public QDialog {
    Q_OBJECT
public:
    explicit TForm4(QWidget* parent = nullptr);
    ~TForm4() override;

    QLabel* Label1 = nullptr;
    QPushButton* Button1 = nullptr;

    void setVisible(bool visible) override;

private:
    bool placed_ = false;
};

extern TForm4* Form4;
