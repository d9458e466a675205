// The main window as built: every control by its object name, with its
// kind, parent, caption, font, range, starting value, visibility and place;
// the tabs, the menu, the timers, the fixed client size, the pictures and the
// style.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "support/TestSupport.h"
#include "ui/Pictures.h"
#include "ui/Style.h"
#include "ui/MainWindow.h"

namespace {

// The client area every place below is laid out in.
const QSize ClientSize(814, 424);

// Matches exactly what the program asked for. QFont::family() gives the requested name, not the
// font the system put in its place, so these checks pass on a machine that has no Arial or Tahoma.
// pixelSize() is -1 for a font set in points, so such a font fails here even if it looks the same
// size.
bool IsFont(const QFont& font, const QString& family, int pixels, bool bold, bool italic = false)
{
    return font.family() == family && font.pixelSize() == pixels && font.bold() == bold && font.italic() == italic;
}

// The font of the labels, edits, radio buttons, tab captions and log. It is not italic, since the
// default argument of IsFont applies.
bool IsBigFont(const QFont& font)
{
    return IsFont(font, QStringLiteral("Arial"), 21, true);
}

// Two pixels smaller than the big font. The push buttons use it, and the style test asks for it
// again once a style sheet is loaded.
bool IsButtonFont(const QFont& font)
{
    return IsFont(font, QStringLiteral("Arial"), 19, true);
}

// Mean luminance (0..255) of the pixels of `image` inside `area`.
double Luminance(const QImage& image, const QRect& area)
{
    // Weighted by how bright the eye sees each primary. The three weights add up to 1, so pure
    // white gives 255, black 0 and pure green about 182.
    double sum = 0;
    int count = 0;
    // QRect::bottom() and right() are the last row and column inside the rectangle, hence <=. For
    // QRect(24, 270, 700, 4) the rows are 270 to 273. The area is in image pixels and has to lie
    // within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            sum += 0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue();
            ++count;
        }
    // An empty area has no pixels; it gives 0 instead of a division by zero.
    return count ? sum / count : 0;
}

} // namespace

// All tests look at one window, built once in initTestCase. Qt Test runs the slots in the order
// they are declared, so a test that changes the window or the application has to put things back
// or stand at the end, as the style tests do. The _data slots fill the table for the test of the
// same name, and their row names are the object names of the controls to look up.
class UiLayoutTest : public QObject {
    Q_OBJECT
    IsolatedFolders* folders = nullptr;
    // Owned by the test: made in initTestCase, deleted in cleanupTestCase and used by the tests
    // between.
    TForm1* form = nullptr;

    // Searches the whole tree below the tab widget, because QTabWidget keeps its pages in an inner
    // stack and not as direct children. An unknown name gives null.
    QWidget* Page(const QString& name) const { return form->PageControl1->findChild<QWidget*>(name); }

private slots:
    // Runs once before the tests. If a check here fails, Qt Test does not run the test functions,
    // so they can use the form without testing the pointer.
    void initTestCase()
    {
        // Before the form, so that the window is built and shown with the isolated folders already
        // in place.
        folders = new IsolatedFolders;
        // The places and fonts are checked without a style sheet first; a sheet could change the
        // height of the menu bar and the size of the pages.
        qApp->setStyleSheet(QString());
        form = new TForm1;
        form->show();
        // Sizes and tab rectangles are only dependable once the window has been laid out and
        // exposed.
        QVERIFY(QTest::qWaitForWindowExposed(form));
    }

    void cleanupTestCase()
    {
        // A failed check leaves its test function at once, so the style test may not have reached
        // its own reset. Clearing the sheet here covers that case.
        qApp->setStyleSheet(QString());
        // The form goes before the folders, so that its destructor still runs with them in place.
        delete form;
        form = nullptr;
        delete folders;
        folders = nullptr;
    }

    // ---- The window -------------------------------------------------------

    void windowCaptionIconAndFont()
    {
        QCOMPARE(form->windowTitle(), QStringLiteral("Calidor"));
        QVERIFY(!form->windowIcon().isNull());
        // The window's own font. Controls that should differ from it carry their own, as the
        // checks on labels and buttons show.
        QVERIFY(IsFont(form->font(), QStringLiteral("Tahoma"), 11, false));
    }

    // The fixed size belongs to the client area. The window is taller by the menu bar, whose
    // height depends on font and style and is therefore measured: a bar of 22 pixels would make
    // the window 814 x 446.
    void clientAreaIsFixed814x424BelowTheMenuBar()
    {
        QWidget* client = form->centralWidget();
        QVERIFY(client);
        QCOMPARE(client->size(), ClientSize);
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        QCOMPARE(form->size(), form->minimumSize());
        QCOMPARE(form->width(), ClientSize.width());
        QCOMPARE(form->height(), ClientSize.height() + form->menuBar()->height());
        // QRect::bottom() is the last row inside the bar, so the client area starts one further
        // down: a bar over rows 0 to 21 puts it at y = 22, with neither gap nor overlap.
        QCOMPARE(client->y(), form->menuBar()->geometry().bottom() + 1);
    }

    // Reads the application's table of substitutes, so it shows that the replacements are
    // registered, not that they are installed here. Case is ignored because font family names are
    // matched without regard to it.
    void fontSubstitutesCoverMissingMicrosoftFonts()
    {
        const QStringList arial = QFont::substitutes(QStringLiteral("Arial"));
        QVERIFY(arial.contains(QStringLiteral("Liberation Sans"), Qt::CaseInsensitive));
        QVERIFY(arial.contains(QStringLiteral("DejaVu Sans"), Qt::CaseInsensitive));
        const QStringList times = QFont::substitutes(QStringLiteral("Times New Roman"));
        QVERIFY(times.contains(QStringLiteral("Liberation Serif"), Qt::CaseInsensitive));
        QVERIFY(times.contains(QStringLiteral("DejaVu Serif"), Qt::CaseInsensitive));
        const QStringList tahoma = QFont::substitutes(QStringLiteral("Tahoma"));
        QVERIFY(tahoma.contains(QStringLiteral("DejaVu Sans"), Qt::CaseInsensitive));
        QVERIFY(tahoma.contains(QStringLiteral("Liberation Sans"), Qt::CaseInsensitive));
    }

    void cyrillicCaptionsHaveGlyphs()
    {
        // The radio button stands for the Cyrillic captions of the FAN page.
        const QFontMetrics metrics(form->RadioButton2->font());
        // Holds every letter of the group title and of the two radio captions. A caption that
        // brings in a new letter needs it added here.
        for (const QChar c : QStringLiteral("ВЕНТИЛАТОРКУПЕПСЯДГ"))
            QVERIFY2(metrics.inFont(c), qPrintable(QString(c)));
    }

    void menuBarHoldsOneClickableConfigEntry()
    {
        auto* config = form->findChild<QAction*>(QStringLiteral("Config1"));
        QVERIFY(config);
        QCOMPARE(config, form->Config1);
        QCOMPARE(config->text(), QStringLiteral("Config"));
        // Without a submenu, a click on the entry triggers the action itself instead of opening a
        // list.
        QVERIFY(config->menu() == nullptr);
        QVERIFY(config->isEnabled());
        QCOMPARE(form->menuBar()->actions().size(), 1);
        QCOMPARE(form->menuBar()->actions().first(), config);
        // The geometry is valid only if the action has a place on the bar, so this also catches an
        // entry that exists but is not shown.
        QVERIFY(form->menuBar()->actionGeometry(config).isValid());
    }

    // Showing the window must not start a timer. Each one is found by its object name as well as
    // through its member, and none is single-shot, so once started it keeps firing at its
    // interval.
    void timersHaveTheirIntervalsAndAreOff()
    {
        const std::pair<TTimer*, int> timers[] = {{form->Timer1, 1000}, {form->Timer2, 300}, {form->Timer3, 333}};
        int index = 1;
        for (const auto& [timer, interval] : timers) {
            // The names are counted up from Timer1, so the order of the table matters.
            const QString name = QStringLiteral("Timer%1").arg(index++);
            QVERIFY(timer);
            QCOMPARE(form->findChild<TTimer*>(name), timer);
            QCOMPARE(timer->objectName(), name);
            QCOMPARE(timer->interval(), interval);
            QVERIFY(!timer->isActive());
            QVERIFY(!timer->isSingleShot());
        }
    }

    // Every member holds the control of its own name.
    void membersHoldTheControlsOfTheirNames()
    {
        // Also the full list of controls the window may hold: the loop at the end of this test
        // fails for a label, button, bar or edit whose name is missing here. A control added to
        // the window therefore needs a row in this table.
        const std::pair<QObject*, const char*> members[] = {
            {form->Panel1, "Panel1"},           {form->LabelPechka, "LabelPechka"},   {form->Button11, "Button11"},
            {form->Button12, "Button12"},       {form->PageControl1, "PageControl1"}, {form->TabSheet1, "TabSheet1"},
            {form->TabFuel, "TabFuel"},         {form->TabSheet3, "TabSheet3"},       {form->TabSheet5, "TabSheet5"},
            {form->TabSheet2, "TabSheet2"},     {form->TabSheet4, "TabSheet4"},       {form->Label1, "Label1"},
            {form->Button1, "Button1"},         {form->Button2, "Button2"},           {form->Label2, "Label2"},
            {form->Button3, "Button3"},         {form->Button4, "Button4"},           {form->ProgressBar1, "ProgressBar1"},
            {form->Label5, "Label5"},           {form->Button10, "Button10"},         {form->Button9, "Button9"},
            {form->ProgressBar4, "ProgressBar4"}, {form->Label9, "Label9"},           {form->Label6, "Label6"},
            {form->ProgressBar8, "ProgressBar8"}, {form->Label10, "Label10"},         {form->Label11, "Label11"},
            {form->ProgressBar9, "ProgressBar9"}, {form->LabelKalvenor, "LabelKalvenor"}, {form->Image1, "Image1"},
            {form->Label8, "Label8"},           {form->Button16, "Button16"},         {form->Button15, "Button15"},
            {form->ProgressBar3, "ProgressBar3"}, {form->Label16, "Label16"},         {form->Edit1, "Edit1"},
            {form->UpDown1, "UpDown1"},         {form->Label17, "Label17"},           {form->Label19, "Label19"},
            {form->Edit4, "Edit4"},             {form->UpDown4, "UpDown4"},           {form->Label18, "Label18"},
            {form->Label21, "Label21"},         {form->Edit5, "Edit5"},               {form->UpDown5, "UpDown5"},
            {form->Label20, "Label20"},         {form->Label4, "Label4"},             {form->Button7, "Button7"},
            {form->Button8, "Button8"},         {form->ProgressBar5, "ProgressBar5"}, {form->Label27, "Label27"},
            {form->Edit7, "Edit7"},             {form->UpDown7, "UpDown7"},           {form->Label15, "Label15"},
            {form->Label24, "Label24"},         {form->Edit3, "Edit3"},               {form->UpDown3, "UpDown3"},
            {form->Label28, "Label28"},         {form->Label22, "Label22"},           {form->Edit6, "Edit6"},
            {form->UpDown6, "UpDown6"},         {form->Label30, "Label30"},           {form->Label7, "Label7"},
            {form->Button13, "Button13"},       {form->Button14, "Button14"},         {form->ProgressBar6, "ProgressBar6"},
            {form->RadioGroup1, "RadioGroup1"}, {form->RadioButton2, "RadioButton2"}, {form->RadioButton1, "RadioButton1"},
            {form->Label13, "Label13"},         {form->Edit2, "Edit2"},               {form->UpDown2, "UpDown2"},
            {form->Label14, "Label14"},         {form->Memo1, "Memo1"},               {form->Label12, "Label12"},
            {form->Image2, "Image2"},           {form->Timer1, "Timer1"},             {form->Timer2, "Timer2"},
            {form->Timer3, "Timer3"},           {form->Config1, "Config1"},
        };
        QSet<QString> names;
        for (const auto& [member, name] : members) {
            // Null first, since the next line reads the object's name; the message tells which
            // member is not set.
            QVERIFY2(member, name);
            QCOMPARE(member->objectName(), QString::fromLatin1(name));
            // findChild returns the first match in the tree. If another object with the same name
            // came before it, the pointers would differ.
            QCOMPARE(form->findChild<QObject*>(QString::fromLatin1(name)), member);
            // Catches a row entered twice.
            QVERIFY2(!names.contains(QString::fromLatin1(name)), name);
            names.insert(QString::fromLatin1(name));
        }
        // No other labels, buttons, bars or edits in the window.
        for (QWidget* w : form->findChildren<QWidget*>()) {
            // The search also returns children that are windows of their own, such as popups.
            // Their contents are not controls of this form.
            if (w->window() != form)
                continue;
            // qobject_cast also accepts subclasses, so a derived label or button is caught too.
            // Qt's own helpers, such as the scroll bars of the memo or the tool buttons of the tab
            // bar, are of other kinds and pass without a name in the list.
            if (qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w) || qobject_cast<QProgressBar*>(w)
                || qobject_cast<QLineEdit*>(w) || qobject_cast<QRadioButton*>(w) || qobject_cast<QGroupBox*>(w)
                || qobject_cast<QPlainTextEdit*>(w) || qobject_cast<TImage*>(w) || qobject_cast<UpDown*>(w))
                QVERIFY2(names.contains(w->objectName()), qPrintable(w->objectName()));
        }
    }

    // ---- The bottom panel ------------------------------------------------

    void bottomPanel()
    {
        QWidget* panel = form->Panel1;
        QCOMPARE(panel->parentWidget(), form->centralWidget());
        // The tabs take y 0 to 308 and the panel starts at 309. 309 + 115 is 424, so the two fill
        // the client area exactly.
        QCOMPARE(panel->geometry(), QRect(0, 309, 814, 115));
        QVERIFY(!panel->isHidden());

        QLabel* state = form->LabelPechka;
        QCOMPARE(state->parentWidget(), panel);
        QCOMPARE(state->text(), QStringLiteral("HEATER OFF"));
        // Spans x 17 to 796, the same left and right edges as the pair of buttons below it: 17 for
        // the first, and 418 + 379 = 797 as the end of the second.
        QCOMPARE(state->geometry(), QRect(17, 6, 780, 48));
        QCOMPARE(state->alignment(), Qt::AlignCenter);
        QVERIFY(IsFont(state->font(), QStringLiteral("Arial"), 29, true));
        QVERIFY(!state->isHidden());
    }

    // ---- The tabs ----------------------------------------------------------

    void tabsInOrderWithCaptionsFirstActive()
    {
        QTabWidget* tabs = form->PageControl1;
        QCOMPARE(tabs->parentWidget(), form->centralWidget());
        QCOMPARE(tabs->geometry(), QRect(0, 0, 814, 309));
        // In the order of the tabs, which is not the order of the numbers in the names: TabSheet5
        // is the FAN page and comes before TabSheet2, the OPTIONS page. The tables below refer to
        // pages by these names.
        const std::pair<QWidget*, QString> pages[] = {
            {form->TabSheet1, QStringLiteral("HEATER")},  {form->TabFuel, QStringLiteral("FUEL")},
            {form->TabSheet3, QStringLiteral("TURBINE")}, {form->TabSheet5, QStringLiteral("FAN")},
            {form->TabSheet2, QStringLiteral("OPTIONS")}, {form->TabSheet4, QStringLiteral("LOG FILE")},
        };
        // Checked before the loop, because widget(i) is null for an index past the end.
        QCOMPARE(tabs->count(), 6);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(tabs->widget(i), pages[i].first);
            QCOMPARE(tabs->tabText(i), pages[i].second);
            QVERIFY(tabs->isTabEnabled(i));
            QVERIFY(tabs->isTabVisible(i));
        }
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->currentWidget(), form->TabSheet1);
        QVERIFY(IsBigFont(tabs->tabBar()->font()));
        // All six captions are on the bar at once.
        QVERIFY(tabs->tabBar()->tabRect(5).right() < tabs->width());
    }

    void pagesHoldTheirWidestControls()
    {
        // Only the shown page is laid out; every page gets the same area.
        const QRect area = form->PageControl1->currentWidget()->rect();
        // The bars on the FUEL, TURBINE and FAN pages reach furthest right, to 472 + 321 = 793.
        QVERIFY(area.width() >= 800);
        for (int i = 0; i < form->PageControl1->count(); ++i) {
            QWidget* page = form->PageControl1->widget(i);
            // Direct children only: a geometry is relative to the parent, so that of a deeper
            // widget could not be compared with the area of the page.
            for (QWidget* child : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                QVERIFY2(area.contains(child->geometry()),
                         qPrintable(child->objectName() + QStringLiteral(" sticks out of ") + page->objectName()));
        }
    }

    // ---- Labels ------------------------------------------------------------

    void labels_data()
    {
        // One row for each label with black text of its own. LabelPechka, LabelKalvenor and
        // Label12 are checked in other tests, as their size, font or colour follows other rules.
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<bool>("visible");

        const struct {
            const char* name;
            const char* page;
            const char* text;
            int x, y;
            // Whether the label starts out shown. The rows with false belong to the water pump,
            // power and temperature lines of the HEATER page, whose buttons and bars are hidden as
            // well.
            bool visible;
        } rows[] = {
            {"Label1", "TabSheet1", "HEATER", 24, 26, true},
            {"Label2", "TabSheet1", "PLUG", 24, 74, true},
            {"Label5", "TabSheet1", "WATER PUMP", 24, 122, false},
            {"Label9", "TabSheet1", "POWER", 24, 170, false},
            {"Label6", "TabSheet1", "12.5v", 380, 170, false},
            {"Label10", "TabSheet1", "TEMPERATURE", 24, 218, false},
            {"Label11", "TabSheet1", "25.1c", 380, 218, false},
            {"Label8", "TabFuel", "FUEL PUMP", 16, 26, true},
            {"Label16", "TabFuel", "MODE KINDLING", 16, 90, true},
            {"Label17", "TabFuel", "7.1 Hz", 352, 85, true},
            {"Label19", "TabFuel", "MODE BURNING 1", 16, 146, true},
            {"Label18", "TabFuel", "7.1 Hz", 352, 141, true},
            {"Label21", "TabFuel", "MODE BURNING 2", 14, 202, true},
            {"Label20", "TabFuel", "7.1 Hz", 350, 197, true},
            {"Label4", "TabSheet3", "TURBINE", 16, 26, true},
            {"Label27", "TabSheet3", "MODE KINDLING", 16, 90, true},
            {"Label15", "TabSheet3", "DEGREE", 352, 85, true},
            {"Label24", "TabSheet3", "MODE BURNING 1", 16, 146, true},
            {"Label28", "TabSheet3", "DEGREE", 352, 141, true},
            {"Label22", "TabSheet3", "MODE BURNING 2", 14, 202, true},
            {"Label30", "TabSheet3", "DEGREE", 352, 194, true},
            {"Label7", "TabSheet5", "FAN", 16, 26, true},
            {"Label13", "TabSheet2", "TIME TO WORK", 24, 34, true},
            {"Label14", "TabSheet2", "Minutes", 386, 34, true},
        };
        for (const auto& r : rows)
            QTest::newRow(r.name) << QString::fromLatin1(r.page) << QString::fromLatin1(r.text) << QPoint(r.x, r.y)
                                  << r.visible;
    }

    void labels()
    {
        QFETCH(QString, page);
        QFETCH(QString, text);
        QFETCH(QPoint, at);
        QFETCH(bool, visible);
        // The row name doubles as the object name, so a wrong name shows up as a null pointer in
        // the next check.
        auto* label = form->findChild<QLabel*>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(label);
        QCOMPARE(label->parentWidget(), Page(page));
        QCOMPARE(label->text(), text);
        QCOMPARE(label->pos(), at);
        // No width is written down, since the size of a text depends on the fonts installed; the
        // label only has to be as large as its own hint.
        QCOMPARE(label->size(), label->sizeHint()); // sized to its text
        // isHidden() tells whether the control itself was hidden. isVisible() would be false for
        // everything on the pages that are not in front, so it could not be used here.
        QCOMPARE(label->isHidden(), !visible);
        QVERIFY(IsBigFont(label->font()));
        // The attribute is set when a widget is given a palette of its own. That makes the black
        // belong to the label instead of being inherited, so it can hold when the window's text
        // colour changes.
        QVERIFY(label->testAttribute(Qt::WA_SetPalette));
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::black));
    }

    // The counterpart of the labels with black text: these two have no palette of their own and
    // follow the window's text colour.
    void labelsInTheWindowTextColour()
    {
        QLabel* title = form->LabelKalvenor;
        QCOMPARE(title->parentWidget(), form->TabSheet1);
        QCOMPARE(title->text(), QStringLiteral("Calidor"));
        // Ends at 451 + 253 = 704, left of the flame picture, which starts at x = 720.
        QCOMPARE(title->geometry(), QRect(451, 13, 253, 43));
        QVERIFY(IsFont(title->font(), QStringLiteral("Times New Roman"), 37, true, true));
        QVERIFY(!title->isHidden());
        QVERIFY(!title->testAttribute(Qt::WA_SetPalette));

        QLabel* write = form->Label12;
        QCOMPARE(write->parentWidget(), form->TabSheet4);
        QCOMPARE(write->text(), QStringLiteral("WRITE"));
        QCOMPARE(write->pos(), QPoint(672, 24));
        QCOMPARE(write->size(), write->sizeHint());
        QVERIFY(IsBigFont(write->font()));
        QVERIFY(!write->isHidden());
        QVERIFY(!write->testAttribute(Qt::WA_SetPalette));
    }

    // ---- Buttons -----------------------------------------------------------

    void buttons_data()
    {
        // The parent is given by name because two of the buttons sit on the bottom panel, which
        // Page() does not find: it searches only below the tab widget.
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("visible");

        // The places are not a regular grid, so do not even them out here. STOP sits 3 pixels
        // higher than START and is 1 taller, and the OFF button on the FAN page starts at x = 358,
        // not 352 as on FUEL and TURBINE.
        const struct {
            const char* name;
            const char* parent;
            const char* text;
            QRect geometry;
            bool visible;
        } rows[] = {
            {"Button11", "Panel1", "WRITE CONFIG TO HEATER", {17, 60, 379, 33}, true},
            {"Button12", "Panel1", "RESTORE FACTORY SETTINGS", {418, 60, 379, 33}, true},
            {"Button1", "TabSheet1", "START", {222, 25, 99, 33}, true},
            {"Button2", "TabSheet1", "STOP", {336, 22, 99, 34}, true},
            {"Button3", "TabSheet1", "ON", {222, 73, 99, 33}, true},
            {"Button4", "TabSheet1", "OFF", {336, 73, 99, 33}, true},
            {"Button10", "TabSheet1", "ON", {222, 121, 99, 33}, false},
            {"Button9", "TabSheet1", "OFF", {336, 121, 99, 33}, false},
            {"Button16", "TabFuel", "ON", {238, 23, 99, 33}, true},
            {"Button15", "TabFuel", "OFF", {352, 23, 99, 33}, true},
            {"Button7", "TabSheet3", "ON", {238, 23, 99, 33}, true},
            {"Button8", "TabSheet3", "OFF", {352, 23, 99, 33}, true},
            {"Button13", "TabSheet5", "ON", {238, 23, 99, 33}, true},
            {"Button14", "TabSheet5", "OFF", {358, 23, 99, 33}, true},
        };
        for (const auto& r : rows)
            QTest::newRow(r.name) << QString::fromLatin1(r.parent) << QString::fromLatin1(r.text) << r.geometry
                                  << r.visible;
    }

    void buttons()
    {
        QFETCH(QString, parent);
        QFETCH(QString, text);
        QFETCH(QRect, geometry);
        QFETCH(bool, visible);
        auto* button = form->findChild<QPushButton*>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(button);
        QCOMPARE(button->parentWidget()->objectName(), parent);
        QCOMPARE(button->text(), text);
        QCOMPARE(button->geometry(), geometry);
        QCOMPARE(button->isHidden(), !visible);
        QVERIFY(button->isEnabled());
        // ON and OFF are plain push buttons; neither stays pressed to show a state.
        QVERIFY(!button->isCheckable());
        QVERIFY(IsButtonFont(button->font()));
    }

    // ---- Progress bars -----------------------------------------------------

    void progressBars_data()
    {
        // The row name is the bar's object name. A bar is hidden exactly when the labels on its
        // line are: those at y = 121, 170 and 218 on the HEATER page.
        QTest::addColumn<QString>("page");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("visible");

        QTest::newRow("ProgressBar1") << "TabSheet1" << 255 << QRect(456, 73, 321, 33) << true;
        QTest::newRow("ProgressBar4") << "TabSheet1" << 255 << QRect(456, 121, 321, 33) << false;
        QTest::newRow("ProgressBar8") << "TabSheet1" << 255 << QRect(456, 170, 321, 33) << false;
        // The bar on the TEMPERATURE line is the one with a range to 100; the others run to 255.
        QTest::newRow("ProgressBar9") << "TabSheet1" << 100 << QRect(456, 218, 321, 33) << false;
        QTest::newRow("ProgressBar3") << "TabFuel" << 255 << QRect(472, 23, 321, 33) << true;
        QTest::newRow("ProgressBar5") << "TabSheet3" << 255 << QRect(472, 23, 321, 33) << true;
        QTest::newRow("ProgressBar6") << "TabSheet5" << 255 << QRect(472, 23, 321, 33) << true;
    }

    void progressBars()
    {
        QFETCH(QString, page);
        QFETCH(int, maximum);
        QFETCH(QRect, geometry);
        QFETCH(bool, visible);
        auto* bar = form->findChild<QProgressBar*>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(bar);
        QCOMPARE(bar->parentWidget(), Page(page));
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), maximum);
        // Empty at the start. A new QProgressBar would report -1, so the window has to set the 0
        // itself.
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->orientation(), Qt::Horizontal);
        QCOMPARE(bar->geometry(), geometry);
        QCOMPARE(bar->isHidden(), !visible);
    }

    // ---- Edits with their up-downs -----------------------------------------

    void upDowns_data()
    {
        // The row is named after the up-down and gives the edit that belongs to it. Only the
        // edit's corner is listed; both rectangles are worked out from it in the test.
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("position");

        QTest::newRow("UpDown1") << "Edit1" << "TabFuel" << QPoint(240, 82) << 10 << 100 << 70;
        QTest::newRow("UpDown4") << "Edit4" << "TabFuel" << QPoint(240, 138) << 10 << 100 << 70;
        QTest::newRow("UpDown5") << "Edit5" << "TabFuel" << QPoint(238, 194) << 10 << 100 << 70;
        QTest::newRow("UpDown7") << "Edit7" << "TabSheet3" << QPoint(240, 82) << 0 << 10 << 5;
        QTest::newRow("UpDown3") << "Edit3" << "TabSheet3" << QPoint(240, 138) << 0 << 10 << 5;
        QTest::newRow("UpDown6") << "Edit6" << "TabSheet3" << QPoint(240, 194) << 0 << 10 << 5;
        QTest::newRow("UpDown2") << "Edit2" << "TabSheet2" << QPoint(264, 34) << 0 << 99 << 60;
    }

    void upDowns()
    {
        QFETCH(QString, edit);
        QFETCH(QString, page);
        QFETCH(QPoint, at);
        QFETCH(int, minimum);
        QFETCH(int, maximum);
        QFETCH(int, position);
        auto* upDown = form->findChild<UpDown*>(QString::fromLatin1(QTest::currentDataTag()));
        auto* field = form->findChild<QLineEdit*>(edit);
        QVERIFY(upDown);
        QVERIFY(field);
        QCOMPARE(upDown->parentWidget(), Page(page));
        QCOMPARE(field->parentWidget(), Page(page));
        // The link between the two. It is checked apart from the places, since an up-down could
        // stand beside one edit and drive another.
        QCOMPARE(upDown->Edit(), field);
        QCOMPARE(upDown->Min(), minimum);
        QCOMPARE(upDown->Max(), maximum);
        QCOMPARE(upDown->Position(), position);
        // The edit shows the bare number with no unit. The units are in the separate labels to the
        // right.
        QCOMPARE(field->text(), QString::number(position));
        // The user cannot type into the edit, so typed text cannot put it out of step with the
        // up-down.
        QVERIFY(field->isReadOnly());
        QVERIFY(IsBigFont(field->font()));
        QCOMPARE(field->geometry(), QRect(at, QSize(50, 32)));
        // Joined to the edit without a gap. For UpDown1 the edit covers x 240 to 289, and the
        // up-down starts at 290 and ends at 336.
        QCOMPARE(upDown->geometry(), QRect(at + QPoint(50, 0), QSize(47, 32)));
        QVERIFY(!field->isHidden());
        QVERIFY(!upDown->isHidden());
        QVERIFY(upDown->isEnabled());
    }

    // ---- FAN ---------------------------------------------------------------

    void fanChoiceIsHiddenWithConstantFanChecked()
    {
        QGroupBox* group = form->RadioGroup1;
        QCOMPARE(group->parentWidget(), form->TabSheet5);
        QCOMPARE(group->title(), QStringLiteral("ВЕНТИЛАТОР КУПЕ"));
        QCOMPARE(group->geometry(), QRect(8, 80, 449, 177));
        QVERIFY(IsBigFont(group->font()));
        QVERIFY(!group->isCheckable());
        QVERIFY(group->isHidden());
        // The group is only a frame with a title. The radio buttons are its siblings on the page,
        // which is why their places are in page coordinates and why hiding the group does not hide
        // them.
        QVERIFY(group->findChildren<QRadioButton*>().isEmpty());

        const struct {
            QRadioButton* button;
            const char* name;
            QString text;
            QRect geometry;
            bool checked;
        } radios[] = {
            {form->RadioButton2, "RadioButton2", QStringLiteral("ВЕНТИЛАТОР КУПЕ ПОСТОЯННО"), {32, 136, 411, 17}, true},
            {form->RadioButton1, "RadioButton1", QStringLiteral("ВЕНТИЛАТОР КУПЕ НАД 50 ГРАДУСА"), {32, 184, 411, 17}, false},
        };
        for (const auto& r : radios) {
            QVERIFY2(r.button, r.name);
            QCOMPARE(r.button->parentWidget(), form->TabSheet5);
            QCOMPARE(r.button->text(), r.text);
            QCOMPARE(r.button->geometry(), r.geometry);
            QCOMPARE(r.button->isChecked(), r.checked);
            // Exclusive among siblings: Qt unchecks the other auto-exclusive button with the same
            // parent. Both must therefore stay on the same page for the choice to work.
            QVERIFY(r.button->autoExclusive());
            // Each is hidden by itself, as it is not inside the hidden group. Code that shows the
            // choice has to show all three widgets.
            QVERIFY(r.button->isHidden());
            QVERIFY(IsBigFont(r.button->font()));
        }
        // Drawn over the group's frame.
        const QObjectList& order = form->TabSheet5->children();
        // Siblings are painted in the order of this list, later ones on top. The buttons lie
        // inside the group's rectangle (x 8 to 456, y 80 to 256), so in the other order the group
        // would cover them.
        QVERIFY(order.indexOf(group) < order.indexOf(form->RadioButton2));
        QVERIFY(order.indexOf(group) < order.indexOf(form->RadioButton1));
    }

    // ---- LOG FILE ----------------------------------------------------------

    void logMemo()
    {
        QPlainTextEdit* memo = form->Memo1;
        QCOMPARE(memo->parentWidget(), form->TabSheet4);
        // Leaves the right part of the page free for the WRITE label and the diskette picture,
        // which both start at x = 672.
        QCOMPARE(memo->geometry(), QRect(0, 0, 641, 270));
        QVERIFY(memo->isReadOnly());
        QVERIFY(memo->toPlainText().isEmpty());
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // A long line runs on to the right, so one line of the log stays one row on the screen.
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
        QVERIFY(IsBigFont(memo->font()));
        QVERIFY(!memo->isHidden());
    }

    // ---- Pictures ----------------------------------------------------------

    void picturesInPlace()
    {
        QCOMPARE(form->Image1->parentWidget(), form->TabSheet1);
        QCOMPARE(form->Image1->geometry(), QRect(720, 8, 57, 59));
        QVERIFY(!form->Image1->isHidden());
        QCOMPARE(form->Image2->parentWidget(), form->TabSheet4);
        QCOMPARE(form->Image2->geometry(), QRect(672, 62, 92, 97));
        QVERIFY(!form->Image2->isHidden());

        // Both show something in their middle.
        for (TImage* image : {form->Image1, form->Image2}) {
            QImage shot(image->size(), QImage::Format_ARGB32);
            shot.fill(Qt::transparent);
            // DrawChildren alone leaves out the window background. The image starts transparent,
            // so a pixel with some alpha in the middle can only come from the picture. Rendering
            // also works for Image2, whose page is not in front.
            image->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
            QVERIFY2(qAlpha(shot.pixel(image->width() / 2, image->height() / 2)) > 0, qPrintable(image->objectName()));
        }
    }

    void picturesAreDrawn()
    {
        const QPixmap flame = FlamePicture();
        const QPixmap diskette = DiskettePicture();
        QVERIFY(!flame.isNull());
        QVERIFY(!diskette.isNull());
        // Without an alpha channel the pictures would show as filled rectangles on the page.
        QVERIFY(flame.hasAlphaChannel());
        QVERIFY(diskette.hasAlphaChannel());
        const QIcon icon = ProgramIcon();
        QVERIFY(!icon.isNull());
        // The smallest and largest sizes asked for; the icon may hold others between them.
        QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
    }

    void imageStretchesProportionallyAndCentres()
    {
        // Twice as wide as high, so the width decides in a square: the scale is the smaller of 100
        // / 20 and 100 / 10, which is 5. The result is 100 x 50, and the 50 rows left over are
        // split into 25 above and 25 below.
        QPixmap wide(20, 10);
        wide.fill(Qt::red);
        TImage image(QStringLiteral("Probe"), wide, nullptr);
        image.resize(100, 100);
        QImage shot(image.size(), QImage::Format_ARGB32);
        shot.fill(Qt::transparent);
        image.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        // Shown 100 x 50 from y = 25.
        QCOMPARE(QColor(shot.pixel(50, 50)), QColor(Qt::red));
        // This point and the next lie near opposite corners of the picture, which covers y 25 to
        // 74. They are one or two pixels inside the edge, so a softened border does not matter.
        QCOMPARE(QColor(shot.pixel(1, 27)), QColor(Qt::red));
        QCOMPARE(QColor(shot.pixel(98, 73)), QColor(Qt::red));
        // Above and below the picture the widget paints nothing; the image keeps its transparent
        // fill.
        QCOMPARE(qAlpha(shot.pixel(50, 20)), 0);
        QCOMPARE(qAlpha(shot.pixel(50, 80)), 0);

        // The same case turned on its side: the height decides, the scale is again 5, and the free
        // columns are split into 25 left and 25 right.
        QPixmap tall(10, 20);
        tall.fill(Qt::blue);
        image.SetPicture(tall);
        // Needed again, because the first picture filled the full width: its red at (20, 50) and
        // (80, 50) would otherwise remain and fail the alpha checks below.
        shot.fill(Qt::transparent);
        image.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        // Shown 50 x 100 from x = 25.
        QCOMPARE(QColor(shot.pixel(50, 50)), QColor(Qt::blue));
        QCOMPARE(QColor(shot.pixel(27, 1)), QColor(Qt::blue));
        QCOMPARE(qAlpha(shot.pixel(20, 50)), 0);
        QCOMPARE(qAlpha(shot.pixel(80, 50)), 0);
    }

    void imageClickIsALeftReleaseInside()
    {
        TImage image(QStringLiteral("Probe"), FlamePicture(), nullptr);
        image.resize(60, 60);
        // Shown as a window of its own, since it has no parent, and waited for so that the mouse
        // events reach it.
        image.show();
        QVERIFY(QTest::qWaitForWindowExposed(&image));
        QSignalSpy clicks(&image, &TImage::Click);

        QTest::mouseClick(&image, Qt::LeftButton, {}, QPoint(30, 30));
        QCOMPARE(clicks.count(), 1);
        QTest::mouseClick(&image, Qt::RightButton, {}, QPoint(30, 30));
        // Still 1: the right button does not count as a click.
        QCOMPARE(clicks.count(), 1);
        QTest::mousePress(&image, Qt::LeftButton, {}, QPoint(30, 30));
        // Pressed inside but released at x = 90, beyond the width of 60. Dragging off the picture
        // cancels the click, as it does for a push button.
        QTest::mouseRelease(&image, Qt::LeftButton, {}, QPoint(90, 30));
        QCOMPARE(clicks.count(), 1);
        // The lowest pixel of the left edge: a height of 60 covers y 0 to 59, so this still counts
        // as inside.
        QTest::mouseClick(&image, Qt::LeftButton, {}, QPoint(0, 59));
        QCOMPARE(clicks.count(), 2);
    }

    // ---- The style (last: it changes the whole application) ---------------

    void unknownStyleIsRefused()
    {
        // Starts from an empty sheet, so the last check can tell that a refused name, the empty
        // one included, changed nothing.
        qApp->setStyleSheet(QString());
        QVERIFY(!ApplyStyle(QStringLiteral("No Such Style")));
        QVERIFY(!ApplyStyle(QString()));
        QVERIFY(qApp->styleSheet().isEmpty());
    }

    void rubyGraphiteLoadsAndKeepsTheWindowReadable()
    {
        QVERIFY(ApplyStyle(QStringLiteral("Ruby Graphite")));
        // The sheet must have a rule for disabled buttons; the comparison of brightness further
        // down shows its effect.
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("QPushButton:disabled")));
        // The sheet and its images come from the program's built-in resources (the ":/" paths), so
        // they do not depend on files beside the executable.
        QVERIFY(QFile::exists(QStringLiteral(":/styles/RubyGraphite.qss")));
        QVERIFY(QFile::exists(QStringLiteral(":/styles/images/arrow-left.png")));
        // Lets the event loop run, so that the new style and the layout that follows from it are
        // in place before anything is measured.
        QTest::qWait(50);

        // Still 814 x 424 below the menu bar, whatever the bar's new height.
        QCOMPARE(form->centralWidget()->size(), ClientSize);
        QCOMPARE(form->minimumSize(), form->maximumSize());
        // The style may change the height of the menu bar, and the window has to be fixed again at
        // the new sum so that the client area keeps its 424 rows.
        QCOMPARE(form->height(), ClientSize.height() + form->menuBar()->height());
        // The places are the program's, not the style's.
        QCOMPARE(form->Button1->geometry(), QRect(222, 25, 99, 33));
        QCOMPARE(form->Label1->pos(), QPoint(24, 26));
        QCOMPARE(form->Memo1->geometry(), QRect(0, 0, 641, 270));
        QVERIFY(IsButtonFont(form->Button1->font()));
        QVERIFY(IsBigFont(form->Label1->font()));
        // The style may give the tab widget thicker borders and so shrink its pages. The page must
        // still have room for the memo's 641 x 270.
        QVERIFY(form->PageControl1->currentWidget()->rect().contains(form->Memo1->geometry()));

        // Black labels sit on a light card; the labels themselves stay black.
        const QImage page = form->TabSheet1->grab().toImage();
        // A strip of bare page, rows 270 to 273, below the lowest control there: the last bar ends
        // at 218 + 33 = 251. Only the background is measured, and a mean above 150 of 255 is light
        // enough for black text.
        QVERIFY(Luminance(page, QRect(24, 270, 700, 4)) > 150);
        const QImage panel = form->Panel1->grab().toImage();
        // Rows 100 to 109 of the panel, below its buttons, which end at 60 + 33 = 93, and above
        // its lower edge at 115.
        QVERIFY(Luminance(panel, QRect(2, 100, 800, 10)) > 150);
        QCOMPARE(form->Label1->palette().color(QPalette::WindowText), QColor(Qt::black));

        // A disabled button looks different from an enabled one.
        const QImage enabled = form->Button1->grab().toImage();
        // Enabled again right after the picture is taken, with no check between that could leave
        // the function early, so the shared window is left as it was found.
        form->Button1->setEnabled(false);
        const QImage disabled = form->Button1->grab().toImage();
        form->Button1->setEnabled(true);
        // Compares the mean over the whole button, text included, so the difference has to be
        // plain to see and not just a slightly paler caption.
        QVERIFY(qAbs(Luminance(enabled, enabled.rect()) - Luminance(disabled, disabled.rect())) > 40);

        qApp->setStyleSheet(QString());
    }
};

// Creates the QApplication before the test object, so qApp and widgets can be used from
// initTestCase on. The moc file is included below because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_MAIN(UiLayoutTest)
#include "ui_layout_test.moc"
