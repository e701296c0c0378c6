/*
 * Filters input across the whole application for as long as the object lives. Key, mouse, wheel,
 * shortcut, context-menu, drag-and-drop and input-method events meant for a widget that the
 * predicate picks are swallowed before they reach it. All other events go through, painting
 * included.
 */
#include "InputBlocker.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace vantrel::ui {

InputBlocker::InputBlocker(std::function<bool(const QWidget*)> blocked) : blocked_(std::move(blocked)) {
    // A filter on the application sees each object's events before the object does, so a blocked
    // widget's own handlers never run.
    QApplication::instance()->installEventFilter(this);
}

InputBlocker::~InputBlocker() { QApplication::instance()->removeEventFilter(this); }

bool InputBlocker::Within(const QWidget* widget, const QWidget* ancestor) {
    // Walks up the parent chain. A null widget gives false.
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget())
        if (w == ancestor) return true;
    return false;
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            // Tab still moves the focus on, so the keyboard is never caught in a blocked area.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Tab || key == Qt::Key_Backtab) return false;
            [[fallthrough]];
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::InputMethod: {
            // Events for objects that are not widgets are let through.
            const auto* widget = qobject_cast<const QWidget*>(watched);
            if (widget != nullptr && blocked_(widget)) {
                event->ignore();
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

}  // namespace vantrel::ui
