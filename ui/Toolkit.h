// The thin layer over Qt's widgets: the up-down with its read-only edit,
// radio buttons whose becoming checked raises their click, the standard
// error box for errors raised inside the toolkit layer, and seams through
// which the tests answer modal windows. Nested dispatch and the timers are
// the engine's (heater/EventLoop.h).
#pragma once

#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "heater/EventLoop.h"

class QDialog;
class QToolButton;

// The application title: caption of the standard error box.
extern QString ApplicationTitle;

// An error raised inside the toolkit layer (a store value of the wrong type,
// a file that cannot be written). It ends the handler it occurs in and is
// shown in the standard error box; the program goes on.
class EToolkitError : public std::runtime_error {
public:
    explicit EToolkitError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

// The standard error box: the text, with a full stop added when the text's
// last character is coded above the full stop; ApplicationTitle as caption;
// error icon; OK.
void ShowToolkitError(const QString& text);

// Wraps a handler so that an error raised inside it ends it and is shown in
// the standard error box instead of crossing Qt's event loop. A handler that
// takes no arguments ignores the signal's.
template <class F>
auto Guarded(F handler)
{
    return [handler](auto&&... args) {
        try {
            if constexpr (std::is_invocable_v<const F&, decltype(args)...>)
                handler(std::forward<decltype(args)>(args)...);
            else
                handler();
        } catch (const EToolkitError& e) {
            ShowToolkitError(e.Message());
        } catch (const std::exception& e) {
            ShowToolkitError(QString::fromLocal8Bit(e.what()));
        }
    };
}

// Seams for the tests. When set, they stand in for the real modal window.
// ModalHook gets the dialog and returns its modal result.
extern std::function<int(QDialog*)> ModalHook;
// MessageHook gets the caption and text of a message box.
extern std::function<void(const QString& caption, const QString& text)> MessageHook;

// Shows a dialog modally (or hands it to ModalHook).
int ShowModal(QDialog* dialog);

enum class UDBtn { Up, Down };

// A horizontal up-down attached to a read-only edit that always shows its
// position. The right arrow steps up, the left one down, by 1, repeating
// while held, within the range and without wrap-around. Click is raised only
// when the operator's press moved the position.
class UpDown : public QWidget {
    Q_OBJECT
public:
    UpDown(const QString& name, QLineEdit* edit, int min, int max, int position, QWidget* parent);

    int Position() const { return position_; }
    // From code: limited to the range, raises no Click.
    void SetPosition(int position);
    int Min() const { return min_; }
    int Max() const { return max_; }
    QLineEdit* Edit() const { return edit_; }
    QToolButton* UpArrow() const { return up_; }
    QToolButton* DownArrow() const { return down_; }

    // As the operator pressing an arrow once.
    void Press(UDBtn button);

signals:
    void Click(UDBtn button);

protected:
    void changeEvent(QEvent* event) override;

private:
    void Show();

    QLineEdit* edit_;
    QToolButton* down_;
    QToolButton* up_;
    int min_;
    int max_;
    int position_;
};

// Connects a radio button so that its becoming checked, by code or by the
// operator, raises handler once; becoming unchecked raises nothing.
void OnRadioClick(QRadioButton* button, std::function<void()> handler);
