// The main window: the whole visible panel. Its controls are made in
// MainWindowLayout.cpp; each handler is a short call into the heater control
// (panel/, heater/), which reports back through FormView; start-up, shutdown and the
// port dialog flow are in MainWindowLifecycle.cpp, the report's saving in
// SettingsReport.cpp.
#pragma once

#include <QMainWindow>

#include <memory>

#include "ui/Toolkit.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QWidget;
class FormView;
class HeaterSession;

// A picture that raises Click when the operator clicks it.
class TImage : public QWidget {
    Q_OBJECT
public:
    TImage(const QString& name, const QPixmap& picture, QWidget* parent);
    void SetPicture(const QPixmap& picture);
signals:
    void Click();
protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
private:
    QPixmap picture_;
};

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Menu.
    QMenuBar* MainMenu1 = nullptr;
    QAction* Config1 = nullptr;

    // Bottom panel.
    QWidget* Panel1 = nullptr;
    QLabel* LabelPechka = nullptr;
    QPushButton* Button11 = nullptr;
    QPushButton* Button12 = nullptr;

    // Tabs.
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr; // HEATER
    QWidget* TabFuel = nullptr;   // FUEL
    QWidget* TabSheet3 = nullptr; // TURBINE
    QWidget* TabSheet5 = nullptr; // FAN
    QWidget* TabSheet2 = nullptr; // OPTIONS
    QWidget* TabSheet4 = nullptr; // LOG FILE

    // HEATER tab.
    QLabel* Label1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* Label5 = nullptr;
    QPushButton* Button10 = nullptr;
    QPushButton* Button9 = nullptr;
    QProgressBar* ProgressBar4 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* Label6 = nullptr;
    QProgressBar* ProgressBar8 = nullptr;
    QLabel* Label10 = nullptr;
    QLabel* Label11 = nullptr;
    QProgressBar* ProgressBar9 = nullptr;
    QLabel* LabelKalvenor = nullptr;
    TImage* Image1 = nullptr;

    // FUEL tab.
    QLabel* Label8 = nullptr;
    QPushButton* Button16 = nullptr;
    QPushButton* Button15 = nullptr;
    QProgressBar* ProgressBar3 = nullptr;
    QLabel* Label16 = nullptr;
    QLineEdit* Edit1 = nullptr;
    UpDown* UpDown1 = nullptr;
    QLabel* Label17 = nullptr;
    QLabel* Label19 = nullptr;
    QLineEdit* Edit4 = nullptr;
    UpDown* UpDown4 = nullptr;
    QLabel* Label18 = nullptr;
    QLabel* Label21 = nullptr;
    QLineEdit* Edit5 = nullptr;
    UpDown* UpDown5 = nullptr;
    QLabel* Label20 = nullptr;

    // TURBINE tab.
    QLabel* Label4 = nullptr;
    QPushButton* Button7 = nullptr;
    QPushButton* Button8 = nullptr;
    QProgressBar* ProgressBar5 = nullptr;
    QLabel* Label27 = nullptr;
    QLineEdit* Edit7 = nullptr;
    UpDown* UpDown7 = nullptr;
    QLabel* Label15 = nullptr;
    QLabel* Label24 = nullptr;
    QLineEdit* Edit3 = nullptr;
    UpDown* UpDown3 = nullptr;
    QLabel* Label28 = nullptr;
    QLabel* Label22 = nullptr;
    QLineEdit* Edit6 = nullptr;
    UpDown* UpDown6 = nullptr;
    QLabel* Label30 = nullptr;

    // FAN tab.
    QLabel* Label7 = nullptr;
    QPushButton* Button13 = nullptr;
    QPushButton* Button14 = nullptr;
    QProgressBar* ProgressBar6 = nullptr;
    QGroupBox* RadioGroup1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QRadioButton* RadioButton1 = nullptr;

    // OPTIONS tab.
    QLabel* Label13 = nullptr;
    QLineEdit* Edit2 = nullptr;
    UpDown* UpDown2 = nullptr;
    QLabel* Label14 = nullptr;

    // LOG FILE tab.
    QPlainTextEdit* Memo1 = nullptr;
    QLabel* Label12 = nullptr;
    TImage* Image2 = nullptr;

    // Timers: polling, reply timer, blink. Timer2, the reply timer, is the
    // heater session's (its tick goes to ReplyTimerTick).
    TTimer* Timer1 = nullptr;
    TTimer* Timer2 = nullptr;
    TTimer* Timer3 = nullptr;

    // The window's hold on the heater: the port, the reply timer, the
    // reader's wake-up and this window as the control's view.
    HeaterSession& Session() { return *session_; }

    // Handlers.
    void FormCreate();
    void FormShow();
    void FormClose();
    void Timer1Timer();
    void Timer2Timer();
    void Timer3Timer();
    void Config1Click();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button7Click();
    void Button8Click();
    void Button9Click();
    void Button10Click();
    void Button13Click();
    void Button14Click();
    void Button15Click();
    void Button16Click();
    void Button11Click();
    void Button12Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void UpDown1Click(UDBtn button);
    void UpDown2Click(UDBtn button);
    void UpDown3Click(UDBtn button);
    void UpDown4Click(UDBtn button);
    void UpDown5Click(UDBtn button);
    void UpDown6Click(UDBtn button);
    void UpDown7Click(UDBtn button);
    void TabSheet4Show();
    void Image2Click();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void ConnectHandlers();
    bool closed_ = false;
    std::unique_ptr<FormView> view_;
    std::unique_ptr<HeaterSession> session_;
};

extern TForm1* Form1;

// Creates Form2, Form3 and Form4, hidden, in that order, owned by the main
// window (they live as long as it does). Call after Form1 exists; dialogs
// that exist already are kept.
void CreateDialogs();

// Runs the first showing of the main window (port discovery and opening),
// then shows it.
void ShowMainForm();
