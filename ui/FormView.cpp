#include "ui/FormView.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>

#include "ui/MainWindow.h"

template <class T>
T* FormView::Control(std::string_view name) const
{
    // Within the window's client area: the dialogs, children of the window
    // too, have controls named Button1 and Label1 of their own.
    const QObject* root = form_->centralWidget() ? static_cast<QObject*>(form_->centralWidget()) : form_;
    return root->findChild<T*>(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
}

namespace {
void SetLabel(QLabel* label, const QString& text)
{
    label->setText(text);
    label->adjustSize();
}
} // namespace

void FormView::SetStatusText(const QString& text)
{
    form_->LabelPechka->setText(text);
}

void FormView::SetReading(Reading which, const QString& text, int bar)
{
    if (which == Reading::Voltage) {
        SetLabel(form_->Label6, text);
        form_->ProgressBar8->setValue(bar);
    } else {
        SetLabel(form_->Label11, text);
        form_->ProgressBar9->setValue(bar);
    }
}

int FormView::SettingPosition(const SettingInfo& setting) const
{
    const UpDown* upDown = Control<UpDown>(setting.upDown);
    return upDown ? upDown->Position() : setting.initial;
}

void FormView::SetSettingPosition(const SettingInfo& setting, int position)
{
    if (UpDown* upDown = Control<UpDown>(setting.upDown))
        upDown->SetPosition(position);
}

void FormView::SetSettingLabel(const SettingInfo& setting, const QString& text)
{
    // The label right of each up-down: a fuel pump's frequency, the run
    // time's unit.
    if (setting.label.empty())
        return;
    if (auto* label = Control<QLabel>(setting.label))
        SetLabel(label, text);
}

bool FormView::CabinFanChecked(bool above50) const
{
    return (above50 ? form_->RadioButton1 : form_->RadioButton2)->isChecked();
}

void FormView::SetCabinFanChecked(bool above50, bool checked)
{
    (above50 ? form_->RadioButton1 : form_->RadioButton2)->setChecked(checked);
}

void FormView::SetIndicator(const ActuatorInfo& actuator, int value)
{
    if (auto* bar = Control<QProgressBar>(actuator.bar))
        bar->setValue(value);
}

void FormView::SetControlEnabled(std::string_view control, bool enabled)
{
    if (auto* widget = Control<QWidget>(control))
        widget->setEnabled(enabled);
}

void FormView::SetBlinking(bool on)
{
    form_->Timer3->SetEnabled(on);
}

bool FormView::ProductLabelVisible() const
{
    // The label's own flag, not whether it is on screen: the HEATER tab may
    // be behind another one, or the window not shown yet.
    return !form_->LabelKalvenor->isHidden();
}

void FormView::SetProductLabelVisible(bool visible)
{
    form_->LabelKalvenor->setVisible(visible);
}

void FormView::SetFlameVisible(bool visible)
{
    form_->Image1->setVisible(visible);
}

void FormView::ShowReport(const QStringList& lines)
{
    form_->Memo1->clear();
    for (const QString& line : lines)
        form_->Memo1->appendPlainText(line);
}
