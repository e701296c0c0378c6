#pragma once
// Start-up: the application object, the windows in their order of creation, and a run that keeps
// nothing between runs.

#include <QApplication>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::ui {

class TForm1;
class TForm2;
class TForm3;

// Vantrel keeps no settings between runs, but Qt's file and colour dialogs read and write a
// settings file of their own (last folder, custom colours). While this lives, every settings file
// Qt would use is in a folder that is removed when the run ends. Make it before any dialog exists.
class RunOnlySettings {
public:
    RunOnlySettings();
    const QString& Folder() const { return folder_; }

private:
    QTemporaryDir dir_;
    QString folder_;
};

// The application object. A failure that a handler let through is shown like any other rather
// than reaching the event loop.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

struct Windows {
    std::unique_ptr<TForm1> Form1;
    std::unique_ptr<TForm2> Form2;
    std::unique_ptr<TForm3> Form3;
    Windows();
    Windows(Windows&&) noexcept;
    ~Windows();
};

// The main window (which reads the command line as it is made), then the About box and the JPEG
// quality dialog, hidden.
Windows CreateWindows(const std::vector<std::string>& args);

// Shows the main window and runs the event loop until it closes; returns the exit status. When
// start-up found nothing usable, the loop ends as soon as it starts, with status 1.
int RunEventLoop(Windows& windows);

// The whole program: returns the exit status.
int RunProgram(int argc, char** argv);

}  // namespace vantrel::ui
