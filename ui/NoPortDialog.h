// "NO COM PORT": shown at start-up when no port could be opened at all.
#pragma once

#include "ui/DialogKit.h"

class TForm3 : public TErrorDialog {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);
    ~TForm3() override;
};

extern TForm3* Form3;
