#pragma once
// What the window tests share: a main window shown offscreen, and typing and clicking as a
// person would.

#include <QLineEdit>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "ColorUnit.h"

namespace vantrel::ui::test {

// Lets the window's event loop run until the file it is reading for the view is shown (or its
// failure is); false when it is still reading after a minute, which no test file needs.
inline bool WaitForLoading(TForm1& form) {
    for (int waited = 0; form.Loading() && waited < 60000; waited += 5) QTest::qWait(5);
    return !form.Loading();
}

// A main window started with `args`, shown, with its first file read; nothing when it never
// appears.
inline std::unique_ptr<TForm1> Form(const std::vector<std::string>& args = {}) {
    auto form = std::make_unique<TForm1>(args);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()) || !WaitForLoading(*form)) return nullptr;
    return form;
}

// Replaces a field's text by typing: all of it selected, then the keys of the new text (or
// Delete, to leave it empty).
inline void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Delete);
    else
        QTest::keyClicks(edit, text);
}

// A left click in the middle of `widget`, and whatever file it has the window read shown.
inline void Click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    if (auto* form = qobject_cast<TForm1*>(widget->window())) WaitForLoading(*form);
}

// A key pressed in `widget`, and whatever file it has the window read shown.
inline void Press(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(widget, key, modifiers);
    if (auto* form = qobject_cast<TForm1*>(widget->window())) WaitForLoading(*form);
}

}  // namespace vantrel::ui::test
