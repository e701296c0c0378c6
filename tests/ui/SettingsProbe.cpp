// Opens the real Load Files and colour dialogs, answering them itself, and prints the first custom
// colour the colour dialog offered at start. With --no-isolation it runs without the program's
// run-only settings, to show what Qt would read and write otherwise.

#include <QApplication>
#include <QColorDialog>
#include <QFileDialog>
#include <QTimer>
#include <cstring>
#include <iostream>
#include <optional>

#include "Dialogs.h"
#include "Startup.h"

namespace {
// Answers the next modal dialog that opens.
template <typename Dialog, typename Answer>
void AnswerNext(Answer answer) {
    QTimer::singleShot(50, [answer] {
        if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget()))
            answer(*dialog);
        else
            AnswerNext<Dialog>(answer);
    });
}
}  // namespace

int main(int argc, char** argv) {
    const bool isolated = !(argc > 1 && std::strcmp(argv[1], "--no-isolation") == 0);
    std::optional<vantrel::ui::RunOnlySettings> settings;
    if (isolated) settings.emplace();
    QApplication app(argc, argv);
    vantrel::ui::QtDialogs dialogs;

    AnswerNext<QFileDialog>([](QFileDialog& dialog) {
        dialog.setDirectory(QDir::homePath());
        dialog.reject();
    });
    dialogs.ChooseFiles(nullptr);

    const QColor first = QColorDialog::customColor(0);
    AnswerNext<QColorDialog>([](QColorDialog& dialog) {
        QColorDialog::setCustomColor(1, QColor(0x20, 0x40, 0x60));
        dialog.setCurrentColor(Qt::green);
        dialog.accept();
    });
    const std::optional<QColor> chosen = dialogs.ChooseColor(nullptr, Qt::red);
    if (!chosen || *chosen != QColor(Qt::green)) return 3;
    std::cout << "first custom colour " << first.name().toStdString() << std::endl;
    return 0;
}
