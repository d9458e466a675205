// The main window's controls: every one at its fixed place, with its caption,
// font, range and starting value. Handlers are connected afterwards by the
// constructor, so nothing set here runs a handler.
#include "ui/MainWindow.h"

#include <QAction>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>

#include "ui/Pictures.h"

namespace {

// Sizes are in pixels and not points, so the text keeps its size against the fixed pixel
// coordinates below whatever the screen's font scaling; in points it could outgrow its place.
QFont MakeFont(const QString& family, int pixels, bool bold, bool italic = false)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

// The panel was laid out with Microsoft fonts; where they are missing the
// metric-compatible free ones take their place, so captions keep their size.
void RegisterFontSubstitutes()
{
    QFont::insertSubstitutions(QStringLiteral("Arial"), {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Times New Roman"),
                               {QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")});
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
}

// The big font: labels, edits, tab captions.
QFont BigFont()
{
    return MakeFont(QStringLiteral("Arial"), 21, true);
}

// The font of every button.
QFont ButtonFont()
{
    return MakeFont(QStringLiteral("Arial"), 19, true);
}

// A label at (x, y) sized to its text, in the big font and black unless
// `black` is false (then the window text colour).
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, int x, int y, bool black = true)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(BigFont());
    label->setText(text);
    if (black) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Qt::black);
        label->setPalette(palette);
    }
    // The size comes from the font and the text, so both must be set before this. No layout
    // manages the label: a longer text set later is cut off at this width unless the label is
    // sized again.
    label->adjustSize();
    label->move(x, y);
    return label;
}

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& text, const QRect& geometry)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFont(ButtonFont());
    button->setAutoDefault(false);
    button->setGeometry(geometry);
    return button;
}

// Bars show a level without its percentage. The zero is set after the range because a new
// QProgressBar starts below its minimum, as not yet begun, and would report -1.
QProgressBar* MakeBar(QWidget* parent, const QString& name, int max, const QRect& geometry)
{
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, max);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setGeometry(geometry);
    return bar;
}

// A read-only edit at `edit` with its up-down at `arrows`.
UpDown* MakeUpDown(QWidget* parent, const QString& editName, QLineEdit*& edit, const QString& name, int min,
                   int max, int position, const QPoint& at)
{
    // The edit comes first because the up-down's constructor takes it. It is handed back through
    // the reference, so one call fills both members of a pair, such as Edit1 and UpDown1.
    edit = new QLineEdit(parent);
    edit->setObjectName(editName);
    edit->setFont(BigFont());
    edit->setGeometry(at.x(), at.y(), 50, 32);
    auto* upDown = new UpDown(name, edit, min, max, position, parent);
    // The arrows touch the edit's right side: at x 240 the edit covers 240 to 290 and the arrows
    // 290 to 337, which leaves 15 pixels before a label at 352.
    upDown->setGeometry(at.x() + 50, at.y(), 47, 32);
    return upDown;
}

// The page is made without a parent; addTab gives it to the tab widget, which then owns it. Tabs
// appear in the order of the calls.
QWidget* MakePage(QTabWidget* tabs, const QString& name, const QString& caption)
{
    auto* page = new QWidget;
    page->setObjectName(name);
    tabs->addTab(page, caption);
    return page;
}

} // namespace

// Fills the control members, which are null until this has run, so nothing may use them earlier.
// Controls get their parent on creation or through addTab, and Qt deletes them with the window.
// Coordinates are pixels within the parent page or panel, not within the window.
void TForm1::CreateControls()
{
    // Must come before the first label is made, since MakeLabel measures its text with whatever
    // font is found at that moment.
    RegisterFontSubstitutes();

    setWindowTitle(QStringLiteral("Calidor"));
    setWindowIcon(ProgramIcon());
    setFont(MakeFont(QStringLiteral("Tahoma"), 11, false));

    // The menu bar holds one clickable entry.
    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    Config1 = MainMenu1->addAction(QStringLiteral("Config"));
    Config1->setObjectName(QStringLiteral("Config1"));

    // The client area has a fixed size; the window takes it plus the menu bar
    // and cannot be resized.
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("Client"));
    // The tabs take the upper 309 pixels and Panel1 the 115 below them, 424 together, so a change
    // to one height needs the others adjusted.
    client->setFixedSize(814, 424);
    setCentralWidget(client);
    // The window's size follows the layout's size hint, so the menu bar's height, which depends on
    // the style, need not be known here.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // Bottom panel: the heater state and the two configuration buttons.
    Panel1 = new QWidget(client);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(0, 309, 814, 115);
    LabelPechka = new QLabel(QStringLiteral("HEATER OFF"), Panel1);
    LabelPechka->setObjectName(QStringLiteral("LabelPechka"));
    LabelPechka->setFont(MakeFont(QStringLiteral("Arial"), 29, true));
    LabelPechka->setAlignment(Qt::AlignCenter);
    // A fixed box instead of a size taken from the text: a state text of another length stays
    // centred. It leaves 17 pixels on both sides (17 + 780 + 17 = 814), as the two buttons below
    // do.
    LabelPechka->setGeometry(17, 6, 780, 48);
    Button11 = MakeButton(Panel1, QStringLiteral("Button11"), QStringLiteral("WRITE CONFIG TO HEATER"), {17, 60, 379, 33});
    Button12 = MakeButton(Panel1, QStringLiteral("Button12"), QStringLiteral("RESTORE FACTORY SETTINGS"), {418, 60, 379, 33});

    PageControl1 = new QTabWidget(client);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setGeometry(0, 0, 814, 309);
    PageControl1->tabBar()->setFont(BigFont());
    PageControl1->setUsesScrollButtons(false);

    // HEATER.
    TabSheet1 = MakePage(PageControl1, QStringLiteral("TabSheet1"), QStringLiteral("HEATER"));
    Label1 = MakeLabel(TabSheet1, QStringLiteral("Label1"), QStringLiteral("HEATER"), 24, 26);
    Button1 = MakeButton(TabSheet1, QStringLiteral("Button1"), QStringLiteral("START"), {222, 25, 99, 33});
    Button2 = MakeButton(TabSheet1, QStringLiteral("Button2"), QStringLiteral("STOP"), {336, 22, 99, 34});
    Label2 = MakeLabel(TabSheet1, QStringLiteral("Label2"), QStringLiteral("PLUG"), 24, 74);
    Button3 = MakeButton(TabSheet1, QStringLiteral("Button3"), QStringLiteral("ON"), {222, 73, 99, 33});
    Button4 = MakeButton(TabSheet1, QStringLiteral("Button4"), QStringLiteral("OFF"), {336, 73, 99, 33});
    ProgressBar1 = MakeBar(TabSheet1, QStringLiteral("ProgressBar1"), 255, {456, 73, 321, 33});
    Label5 = MakeLabel(TabSheet1, QStringLiteral("Label5"), QStringLiteral("WATER PUMP"), 24, 122);
    // The higher number is ON here and in the FUEL pair (Button16 ON, Button15 OFF). In the PLUG,
    // TURBINE and FAN pairs the lower number is ON, so check the caption before connecting or
    // changing a handler.
    Button10 = MakeButton(TabSheet1, QStringLiteral("Button10"), QStringLiteral("ON"), {222, 121, 99, 33});
    Button9 = MakeButton(TabSheet1, QStringLiteral("Button9"), QStringLiteral("OFF"), {336, 121, 99, 33});
    ProgressBar4 = MakeBar(TabSheet1, QStringLiteral("ProgressBar4"), 255, {456, 121, 321, 33});
    Label9 = MakeLabel(TabSheet1, QStringLiteral("Label9"), QStringLiteral("POWER"), 24, 170);
    Label6 = MakeLabel(TabSheet1, QStringLiteral("Label6"), QStringLiteral("12.5v"), 380, 170);
    ProgressBar8 = MakeBar(TabSheet1, QStringLiteral("ProgressBar8"), 255, {456, 170, 321, 33});
    Label10 = MakeLabel(TabSheet1, QStringLiteral("Label10"), QStringLiteral("TEMPERATURE"), 24, 218);
    Label11 = MakeLabel(TabSheet1, QStringLiteral("Label11"), QStringLiteral("25.1c"), 380, 218);
    ProgressBar9 = MakeBar(TabSheet1, QStringLiteral("ProgressBar9"), 100, {456, 218, 321, 33});
    // The WATER PUMP, POWER and TEMPERATURE rows start hidden, leaving HEATER and PLUG. The
    // controls still exist, so their values can be set through the members. An explicit hide also
    // outlasts the showing of the page: each one appears only after its own show call.
    for (QWidget* w : std::initializer_list<QWidget*>{Label5, Button10, Button9, ProgressBar4, Label9, Label6,
                                                      ProgressBar8, Label10, Label11, ProgressBar9})
        w->hide();
    LabelKalvenor = new QLabel(QStringLiteral("Calidor"), TabSheet1);
    LabelKalvenor->setObjectName(QStringLiteral("LabelKalvenor"));
    LabelKalvenor->setFont(MakeFont(QStringLiteral("Times New Roman"), 37, true, true));
    LabelKalvenor->setGeometry(451, 13, 253, 43);
    Image1 = new TImage(QStringLiteral("Image1"), FlamePicture(), TabSheet1);
    Image1->setGeometry(720, 8, 57, 59);

    // FUEL.
    TabFuel = MakePage(PageControl1, QStringLiteral("TabFuel"), QStringLiteral("FUEL"));
    Label8 = MakeLabel(TabFuel, QStringLiteral("Label8"), QStringLiteral("FUEL PUMP"), 16, 26);
    Button16 = MakeButton(TabFuel, QStringLiteral("Button16"), QStringLiteral("ON"), {238, 23, 99, 33});
    Button15 = MakeButton(TabFuel, QStringLiteral("Button15"), QStringLiteral("OFF"), {352, 23, 99, 33});
    ProgressBar3 = MakeBar(TabFuel, QStringLiteral("ProgressBar3"), 255, {472, 23, 321, 33});
    // The three setting rows are 56 pixels apart: captions at y 90, 146 and 202, edits at 82, 138
    // and 194. The 8 pixels between them bring a caption level with the text in its taller edit.
    Label16 = MakeLabel(TabFuel, QStringLiteral("Label16"), QStringLiteral("MODE KINDLING"), 16, 90);
    // The numbers do not follow the rows: kindling, burning 1 and burning 2 are UpDown1, UpDown4
    // and UpDown5 here, and UpDown7, UpDown3 and UpDown6 on the TURBINE tab. Match a row by its
    // caption, not by its number.
    UpDown1 = MakeUpDown(TabFuel, QStringLiteral("Edit1"), Edit1, QStringLiteral("UpDown1"), 10, 100, 70, {240, 82});
    Label17 = MakeLabel(TabFuel, QStringLiteral("Label17"), QStringLiteral("7.1 Hz"), 352, 85);
    Label19 = MakeLabel(TabFuel, QStringLiteral("Label19"), QStringLiteral("MODE BURNING 1"), 16, 146);
    UpDown4 = MakeUpDown(TabFuel, QStringLiteral("Edit4"), Edit4, QStringLiteral("UpDown4"), 10, 100, 70, {240, 138});
    Label18 = MakeLabel(TabFuel, QStringLiteral("Label18"), QStringLiteral("7.1 Hz"), 352, 141);
    Label21 = MakeLabel(TabFuel, QStringLiteral("Label21"), QStringLiteral("MODE BURNING 2"), 14, 202);
    UpDown5 = MakeUpDown(TabFuel, QStringLiteral("Edit5"), Edit5, QStringLiteral("UpDown5"), 10, 100, 70, {238, 194});
    Label20 = MakeLabel(TabFuel, QStringLiteral("Label20"), QStringLiteral("7.1 Hz"), 350, 197);

    // TURBINE.
    TabSheet3 = MakePage(PageControl1, QStringLiteral("TabSheet3"), QStringLiteral("TURBINE"));
    Label4 = MakeLabel(TabSheet3, QStringLiteral("Label4"), QStringLiteral("TURBINE"), 16, 26);
    Button7 = MakeButton(TabSheet3, QStringLiteral("Button7"), QStringLiteral("ON"), {238, 23, 99, 33});
    Button8 = MakeButton(TabSheet3, QStringLiteral("Button8"), QStringLiteral("OFF"), {352, 23, 99, 33});
    ProgressBar5 = MakeBar(TabSheet3, QStringLiteral("ProgressBar5"), 255, {472, 23, 321, 33});
    Label27 = MakeLabel(TabSheet3, QStringLiteral("Label27"), QStringLiteral("MODE KINDLING"), 16, 90);
    UpDown7 = MakeUpDown(TabSheet3, QStringLiteral("Edit7"), Edit7, QStringLiteral("UpDown7"), 0, 10, 5, {240, 82});
    Label15 = MakeLabel(TabSheet3, QStringLiteral("Label15"), QStringLiteral("DEGREE"), 352, 85);
    Label24 = MakeLabel(TabSheet3, QStringLiteral("Label24"), QStringLiteral("MODE BURNING 1"), 16, 146);
    UpDown3 = MakeUpDown(TabSheet3, QStringLiteral("Edit3"), Edit3, QStringLiteral("UpDown3"), 0, 10, 5, {240, 138});
    Label28 = MakeLabel(TabSheet3, QStringLiteral("Label28"), QStringLiteral("DEGREE"), 352, 141);
    Label22 = MakeLabel(TabSheet3, QStringLiteral("Label22"), QStringLiteral("MODE BURNING 2"), 14, 202);
    UpDown6 = MakeUpDown(TabSheet3, QStringLiteral("Edit6"), Edit6, QStringLiteral("UpDown6"), 0, 10, 5, {240, 194});
    Label30 = MakeLabel(TabSheet3, QStringLiteral("Label30"), QStringLiteral("DEGREE"), 352, 194);

    // FAN. The two radio buttons are siblings on the page, drawn over the
    // group's frame, and exclude each other as siblings do.
    TabSheet5 = MakePage(PageControl1, QStringLiteral("TabSheet5"), QStringLiteral("FAN"));
    Label7 = MakeLabel(TabSheet5, QStringLiteral("Label7"), QStringLiteral("FAN"), 16, 26);
    Button13 = MakeButton(TabSheet5, QStringLiteral("Button13"), QStringLiteral("ON"), {238, 23, 99, 33});
    Button14 = MakeButton(TabSheet5, QStringLiteral("Button14"), QStringLiteral("OFF"), {358, 23, 99, 33});
    ProgressBar6 = MakeBar(TabSheet5, QStringLiteral("ProgressBar6"), 255, {472, 23, 321, 33});
    RadioGroup1 = new QGroupBox(QStringLiteral("ВЕНТИЛАТОР КУПЕ"), TabSheet5);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1->setFont(BigFont());
    RadioGroup1->setGeometry(8, 80, 449, 177);
    // Made after the group box, so it is stacked above the frame and can be clicked. As a sibling
    // and not a child it does not follow the group's hiding or showing, so all three have to be
    // switched one by one.
    RadioButton2 = new QRadioButton(QStringLiteral("ВЕНТИЛАТОР КУПЕ ПОСТОЯННО"), TabSheet5);
    RadioButton2->setObjectName(QStringLiteral("RadioButton2"));
    RadioButton2->setFont(BigFont());
    RadioButton2->setGeometry(32, 136, 411, 17);
    RadioButton1 = new QRadioButton(QStringLiteral("ВЕНТИЛАТОР КУПЕ НАД 50 ГРАДУСА"), TabSheet5);
    RadioButton1->setObjectName(QStringLiteral("RadioButton1"));
    RadioButton1->setFont(BigFont());
    RadioButton1->setGeometry(32, 184, 411, 17);
    RadioButton2->setChecked(true);
    RadioGroup1->hide();
    RadioButton2->hide();
    RadioButton1->hide();

    // OPTIONS.
    TabSheet2 = MakePage(PageControl1, QStringLiteral("TabSheet2"), QStringLiteral("OPTIONS"));
    Label13 = MakeLabel(TabSheet2, QStringLiteral("Label13"), QStringLiteral("TIME TO WORK"), 24, 34);
    UpDown2 = MakeUpDown(TabSheet2, QStringLiteral("Edit2"), Edit2, QStringLiteral("UpDown2"), 0, 99, 60, {264, 34});
    Label14 = MakeLabel(TabSheet2, QStringLiteral("Label14"), QStringLiteral("Minutes"), 386, 34);

    // LOG FILE.
    TabSheet4 = MakePage(PageControl1, QStringLiteral("TabSheet4"), QStringLiteral("LOG FILE"));
    Memo1 = new QPlainTextEdit(TabSheet4);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setFont(BigFont());
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setGeometry(0, 0, 641, 270);
    Label12 = MakeLabel(TabSheet4, QStringLiteral("Label12"), QStringLiteral("WRITE"), 672, 24, false);
    // Only the picture raises Click; the WRITE caption above it is a plain label. At 92 x 97 the
    // diskette is drawn at half its 184 x 194 pixels.
    Image2 = new TImage(QStringLiteral("Image2"), DiskettePicture(), TabSheet4);
    Image2->setGeometry(672, 62, 92, 97);

    PageControl1->setCurrentIndex(0);

    // Polling and the blink; both off until the panel switches them on. The
    // reply timer, Timer2, comes with the heater session (MainWindow.cpp).
    Timer1 = new TTimer(QStringLiteral("Timer1"), 1000, this);
    Timer3 = new TTimer(QStringLiteral("Timer3"), 333, this);
}

TImage::TImage(const QString& name, const QPixmap& picture, QWidget* parent) : QWidget(parent), picture_(picture)
{
    setObjectName(name);
}

void TImage::SetPicture(const QPixmap& picture)
{
    // QPixmap is implicitly shared, so the copy is cheap. The update only queues a repaint, and
    // several changes before the next one paint once.
    picture_ = picture;
    update();
}

void TImage::paintEvent(QPaintEvent*)
{
    if (picture_.isNull() || width() <= 0 || height() <= 0)
        return;
    // As large as fits, keeping the picture's proportions, centred.
    const QSizeF shown = QSizeF(picture_.deviceIndependentSize()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    // The space left over is split evenly. The 114 x 118 flame in a 100 x 50 widget becomes about
    // 48.3 x 50 and starts at x 25.8; in Image1's 57 x 59 it fits exactly.
    const QRectF target(QPointF((width() - shown.width()) / 2.0, (height() - shown.height()) / 2.0), shown);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The source rectangle is in the pixmap's own pixels while the target is in widget units, so a
    // high-density pixmap is still drawn whole.
    painter.drawPixmap(target, picture_, QRectF(picture_.rect()));
}

void TImage::mouseReleaseEvent(QMouseEvent* event)
{
    // Qt sends the release to the widget that took the press, even if the pointer has left it. The
    // position test therefore lets the operator cancel a click by dragging off the picture.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        emit Click();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}
