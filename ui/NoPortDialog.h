// "NO COM PORT": shown at start-up when no port could be opened at all.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);
    ~TForm3() override;

    QLabel* Label1 = nullptr;
    QPushButton* Button1 = nullptr;

    void setVisible(bool visible) override;

private:
    bool placed_ = false;
};

extern TForm3* Form3;
