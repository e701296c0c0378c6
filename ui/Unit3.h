#pragma once
// The JPEG quality dialog. It is made at start-up and kept hidden: JPEG files are always written at
// quality 90, so no command opens it and its value goes nowhere.

#include <QDialog>

class QLabel;
class QPushButton;
class QScrollBar;

namespace vantrel::ui {

class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QScrollBar* ScrollBar1 = nullptr;
    QLabel* Label2 = nullptr;  // the position, followed by " %"
    QPushButton* Button1 = nullptr;

    void ScrollBar1Change();
    void Button1Click();
};

}  // namespace vantrel::ui
