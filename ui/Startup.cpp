#include "Startup.h"

#include <QDir>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include "AboutUnit.h"
#include "ColorUnit.h"
#include "Icons.h"
#include "Failures.h"
#include "Jpeg.h"
#include "Unit3.h"

namespace vantrel::ui {

RunOnlySettings::RunOnlySettings() {
    // Without a folder of its own the run points Qt at one that cannot exist, which is read as
    // empty and cannot be written either.
    folder_ = dir_.isValid() ? dir_.path() : QStringLiteral("/nonexistent/vantrel-settings");
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, folder_);
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    Guarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

Windows::Windows() = default;
Windows::Windows(Windows&&) noexcept = default;
Windows::~Windows() = default;

Windows CreateWindows(const std::vector<std::string>& args) {
    Windows windows;
    windows.Form1 = std::make_unique<TForm1>(args);
    windows.Form2 = std::make_unique<TForm2>();
    windows.Form3 = std::make_unique<TForm3>();
    windows.Form1->AboutBox = windows.Form2.get();
    return windows;
}

int RunProgram(int argc, char** argv) {
    RunOnlySettings settings;
    Application app(argc, argv);  // takes Qt's own options (-platform, -style, ...) out of argv
    QGuiApplication::setWindowIcon(ApplicationIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vantrel.Vantrel"));
    SetApplicationTitle(ApplicationTitleFrom(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString()));

    // A screen of 256 colours or fewer gets colour JPEG pictures reduced to 236 colours.
    const QScreen* screen = QGuiApplication::primaryScreen();
    SetReduceColorsTo236(screen != nullptr && screen->depth() <= 8);

    const std::vector<std::string> args(argv + 1, argv + argc);
    Windows windows = CreateWindows(args);
    return RunEventLoop(windows);
}

int RunEventLoop(Windows& windows) {
    windows.Form1->show();
    if (windows.Form1->TerminateRequested())
        QTimer::singleShot(0, windows.Form1.get(), [] { QCoreApplication::exit(1); });
    return QApplication::exec();
}

}  // namespace vantrel::ui
