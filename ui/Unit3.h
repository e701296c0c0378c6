#pragma once
// The JPEG quality dialog, made hidden at start-up and opened by Options > JPEG Quality. It starts
// at the quality in use, 90; OK closes it and makes its value the quality of later CHANGE runs.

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
