#include "AboutUnit.h"

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>

#include "Design.h"
#include "Dialogs.h"
#include "Failures.h"

namespace vantrel::ui {

namespace {
// A label sized to its text, centred where the design's box for it is centred: the texts differ
// in length from the design's, and the box's lines stay centred under the name.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect design) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->adjustSize();
    label->move(design.left() + (design.width() - label->width()) / 2, design.top());
    return label;
}
}  // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
    setObjectName("Form2");
    MakeFixedDialog(*this, QStringLiteral("About"), {233, 210});

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(8, 8, 217, 161);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Sunken);

    // The name is centred in its own fixed box.
    Label1 = new QLabel(QStringLiteral("Vantrel"), Panel1);
    Label1->setObjectName("Label1");
    Label1->setGeometry(30, 16, 155, 24);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setFont(DesignFont(19));
    QPalette navy = Label1->palette();
    navy.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x80));
    Label1->setPalette(navy);

    Label5 = MakeLabel(Panel1, "Label5", QString::fromLatin1(kVersionText), {80, 48, 53, 13});
    Label2 = MakeLabel(Panel1, "Label2", QString::fromLatin1(kCreditText), {56, 80, 107, 13});
    Label4 = MakeLabel(Panel1, "Label4", QString::fromLatin1(kProjectWebAddress), {8, 104, 200, 13});
    QPalette blue = Label4->palette();
    blue.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0xFF));
    Label4->setPalette(blue);
    Label4->setCursor(Qt::PointingHandCursor);
    Label4->installEventFilter(this);
    Label3 = MakeLabel(Panel1, "Label3", QString::fromLatin1(kReleaseDate), {72, 136, 70, 13});

    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("&Close"), this);
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setGeometry(80, 176, 75, 25);
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
}

void TForm2::Label4Click() { CurrentDialogs().OpenAddress(QUrl(QString::fromLatin1(kProjectWebAddress))); }

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
    // A click: the button goes down and comes up again over the label.
    if (watched == Label4 && event->type() == QEvent::MouseButtonRelease) {
        const auto* release = static_cast<QMouseEvent*>(event);
        if (release->button() == Qt::LeftButton && Label4->rect().contains(release->position().toPoint()))
            Guarded([&] { Label4Click(); });
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace vantrel::ui
