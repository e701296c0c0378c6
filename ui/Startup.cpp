#include "Startup.h"

#include <QDir>
#include <QScreen>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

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
    windows.Form1->QualityBox = windows.Form3.get();
    return windows;
}

namespace {

int g_signalWriter = -1;

extern "C" void PassSignalOn(int /*signal*/) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalWriter, &byte, 1);
    errno = saved;
}

}  // namespace

// SIGINT, SIGTERM and SIGHUP end the program as File > Exit does, so that a run in progress stops
// after the file in hand and the run-only settings folder is removed. The handler only writes a
// byte into a pipe; the event loop reads it. A signal that comes before the loop runs waits in the
// pipe until it does.
class ExitOnSignals {
public:
    ExitOnSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_signalWriter = fds_[1];
        struct sigaction action {};
        action.sa_handler = PassSignalOn;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    }
    ~ExitOnSignals() {
        notifier_.reset();
        if (fds_[0] < 0) return;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
        g_signalWriter = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    ExitOnSignals(const ExitOnSignals&) = delete;
    ExitOnSignals& operator=(const ExitOnSignals&) = delete;

    // Once the application exists: every window is asked to close, as their close boxes would be.
    void Listen() {
        if (fds_[0] < 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            char bytes[64];
            while (::read(fds_[0], bytes, sizeof bytes) > 0) {
            }
            QApplication::closeAllWindows();
        });
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

int RunProgram(int argc, char** argv) {
    ExitOnSignals exitOnSignals;
    // A file larger than the limit set for the process (ulimit -f) fails to be written, with its
    // reason in the error box, instead of ending the program and leaving its temporary file.
    ::signal(SIGXFSZ, SIG_IGN);
    RunOnlySettings settings;
    Application app(argc, argv);  // takes Qt's own options (-platform, -style, ...) out of argv
    exitOnSignals.Listen();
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
