// "NOT OPEN COM PORT": the chosen port could not be opened.
#pragma once

#include "ui/DialogKit.h"

class TForm4 : public TErrorDialog {
    Q_OBJECT
public:
    explicit TForm4(QWidget* parent = nullptr);
    ~TForm4() override;
};

extern TForm4* Form4;
