#pragma once
// Keeps the user's input (mouse presses, keys, wheel, drops, closing) away from some widgets
// without greying them out, for as long as it lives. Painting and everything else goes on.

#include <QObject>
#include <functional>

namespace vantrel::ui {

class InputBlocker : public QObject {
public:
    // `blocked` says whether input meant for a widget is kept away.
    explicit InputBlocker(std::function<bool(const QWidget*)> blocked);
    ~InputBlocker() override;

    // Whether `widget` is `ancestor` or lies inside it.
    static bool Within(const QWidget* widget, const QWidget* ancestor);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool(const QWidget*)> blocked_;
};

}  // namespace vantrel::ui
