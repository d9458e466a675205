/*
 * Supplies modal windows, the error box, the up-down and radio button wiring. Errors caught by
 * Guarded handlers reach ShowToolkitError, which goes to MessageHook or through ShowModal. In the
 * up-down, arrow clicks and code share Press, while SetPosition changes the value silently; both
 * refresh the edit through Show.
 */
#include "Toolkit.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QToolButton>

QString ApplicationTitle = QStringLiteral("Kalvenor");
std::function<int(QDialog*)> ModalHook;
std::function<void(const QString&, const QString&)> MessageHook;

void ShowToolkitError(const QString& text)
{
    QString shown = text;
    // Compares character codes: "COM3" ends in 51, above the full stop's 46, and gains one;
    // "Failed!" ends in 33 and does not.
    if (!shown.isEmpty() && shown.back().unicode() > u'.')
        shown += u'.';
    if (MessageHook) {
        MessageHook(ApplicationTitle, shown);
        return;
    }
    QMessageBox box(QMessageBox::Critical, ApplicationTitle, shown, QMessageBox::Ok, QApplication::activeWindow());
    ShowModal(&box);
}

int ShowModal(QDialog* dialog)
{
    if (ModalHook)
        return ModalHook(dialog);
    return dialog->exec();
}

UpDown::UpDown(const QString& name, QLineEdit* edit, int min, int max, int position, QWidget* parent)
    : QWidget(parent), edit_(edit), min_(min), max_(max), position_(min)
{
    setObjectName(name);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    down_ = new QToolButton(this);
    down_->setObjectName(name + QStringLiteral("Down"));
    down_->setArrowType(Qt::LeftArrow);
    up_ = new QToolButton(this);
    up_->setObjectName(name + QStringLiteral("Up"));
    up_->setArrowType(Qt::RightArrow);
    for (auto* b : {down_, up_}) {
        b->setAutoRepeat(true);
        b->setAutoRepeatDelay(400);
        b->setAutoRepeatInterval(100);
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(b);
    }
    // With auto-repeat on, a held arrow emits clicked again and again, so each repeat is a full
    // Press with its own range check.
    connect(up_, &QToolButton::clicked, this, [this] { Press(UDBtn::Up); });
    connect(down_, &QToolButton::clicked, this, [this] { Press(UDBtn::Down); });
    if (edit_) {
        edit_->setReadOnly(true);
        edit_->setFocusPolicy(Qt::NoFocus);
    }
    // Limits the starting position and fills the edit; it needs edit_ and the range already set.
    SetPosition(position);
}

void UpDown::SetPosition(int position)
{
    // std::clamp requires min_ to be no greater than max_.
    position_ = std::clamp(position, min_, max_);
    Show();
}

void UpDown::Press(UDBtn button)
{
    if (!isEnabled())
        return;
    const int next = button == UDBtn::Up ? position_ + 1 : position_ - 1;
    // At a limit nothing changes and no Click follows: with a range of 0 to 5, Up at 5 gives 6 and
    // returns here.
    if (next < min_ || next > max_)
        return;
    // Position and edit are updated before Click, so its handlers already read the new value.
    position_ = next;
    Show();
    emit Click(button);
}

void UpDown::changeEvent(QEvent* event)
{
    // A disabled up-down also stops an arrow that is being held.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        up_->setDown(false);
        down_->setDown(false);
    }
    QWidget::changeEvent(event);
}

void UpDown::Show()
{
    if (edit_)
        edit_->setText(QString::number(position_));
}

void OnRadioClick(QRadioButton* button, std::function<void()> handler)
{
    // toggled fires only on a change, so clicking a button already checked does not run handler.
    QObject::connect(button, &QRadioButton::toggled, button, Guarded([handler](bool checked) {
                         if (checked)
                             handler();
                     }));
}
