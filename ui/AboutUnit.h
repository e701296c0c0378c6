#pragma once
// The About box.

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

namespace vantrel::ui {

// The project's web page, named in the About box.
inline constexpr const char* kProjectWebAddress = "https://vantrel.org/";
inline constexpr const char* kVersionText = "Version 1.1";
inline constexpr const char* kCreditText = "by the Vantrel developers";
inline constexpr const char* kReleaseDate = "December 2026";

class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);

    QFrame* Panel1 = nullptr;
    QLabel* Label1 = nullptr;  // the program's name
    QLabel* Label5 = nullptr;  // version
    QLabel* Label2 = nullptr;  // credit line
    QLabel* Label4 = nullptr;  // web address: a click opens it
    QLabel* Label3 = nullptr;  // release date
    QPushButton* BitBtn1 = nullptr;

    // Hands the web address to the desktop's default program; the box stays open.
    void Label4Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vantrel::ui
