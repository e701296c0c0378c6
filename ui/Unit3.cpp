#include "Unit3.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

#include "Design.h"
#include "Jpeg.h"

namespace vantrel::ui {

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
    setObjectName("Form3");
    // The quality set here is that of JPEG files and of lossy WebP files alike, and says so.
    MakeFixedDialog(*this, QStringLiteral("Quality for JPEG and WebP"), {208, 130});

    Label1 = new QLabel(QStringLiteral("JPEG Quality"), this);
    Label1->setObjectName("Label1");
    Label1->move(72, 16);
    Label1->adjustSize();

    ScrollBar1 = new QScrollBar(Qt::Horizontal, this);
    ScrollBar1->setObjectName("ScrollBar1");
    ScrollBar1->setGeometry(24, 40, 161, 16);
    ScrollBar1->setRange(0, 100);
    // As the tolerance bar: a click in the track or PageUp/PageDown moves it by one.
    ScrollBar1->setPageStep(1);
    ScrollBar1->setValue(kDefaultJpegQuality);

    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");
    Label2->move(88, 64);
    ScrollBar1Change();

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(64, 96, 75, 25);
    connect(ScrollBar1, &QScrollBar::valueChanged, this, &TForm3::ScrollBar1Change);
    connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
}

void TForm3::ScrollBar1Change() {
    Label2->setText(QString::number(ScrollBar1->value()) + QStringLiteral(" %"));
    Label2->adjustSize();
}

void TForm3::Button1Click() { accept(); }

}  // namespace vantrel::ui
