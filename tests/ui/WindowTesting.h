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

// A main window started with `args` and shown; nothing when it never appears.
inline std::unique_ptr<TForm1> Form(const std::vector<std::string>& args = {}) {
    auto form = std::make_unique<TForm1>(args);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) return nullptr;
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

// A left click in the middle of `widget`.
inline void Click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

}  // namespace vantrel::ui::test
