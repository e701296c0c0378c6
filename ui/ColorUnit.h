#pragma once
// The main window: the file list, the colour panel, the image view and the menus, with the
// program's state. Its handlers stay thin: the rules live in the file list model and the engine.

#include <QMainWindow>
#include <string>
#include <vector>

#include "FileListModel.h"

class QAction;
class QFrame;
class QMenu;
class QMenuBar;
class QScrollArea;
class QKeyEvent;
class QMouseEvent;

namespace vantrel::ui {

class FileListBox;
class ImageView;
class TForm2;

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window at its design size, centred on the screen, and runs FormCreate with the
    // command-line arguments (without the program's name), exactly as the system handed them over.
    explicit TForm1(const std::vector<std::string>& args, QWidget* parent = nullptr);
    ~TForm1() override;

    // The design's size of the client area under the menu bar.
    static constexpr int kClientWidth = 524;
    static constexpr int kClientHeight = 457;

    // Controls.
    QMenuBar* MainMenu1 = nullptr;
    QMenu* File1 = nullptr;
    QAction* Open1 = nullptr;
    QAction* ClearList1 = nullptr;
    QAction* N1 = nullptr;
    QAction* Exit1 = nullptr;
    QMenu* Help1 = nullptr;
    QAction* About1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* ClearSelected1 = nullptr;
    QAction* Clearall1 = nullptr;
    QWidget* ClientArea = nullptr;  // everything under the menu bar, in the design's coordinates
    FileListBox* ListBox1 = nullptr;
    QFrame* Panel2 = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    ImageView* Image1 = nullptr;

    // State.
    filelist::FileListModel Files;  // what ListBox1 shows, entry for entry
    std::string CurrentFile;        // the file last shown, exactly as listed
    TForm2* AboutBox = nullptr;     // shown by About; set at start-up

    // True when start-up found nothing usable on the command line: the program ends as soon as
    // its event loop starts.
    bool TerminateRequested() const { return terminateRequested_; }

    // Start-up intake from the command line.
    void FormCreate(const std::vector<std::string>& args);
    // Shows the file at `path` and makes it current. Throws the engine's Error when the file
    // cannot be read; the view and CurrentFile then stay as they were.
    void SetImage(const std::string& path);
    // Places the view in its scroll area: centred where it is smaller, at the edge otherwise.
    void Center();
    // Follows a new client size: the scroll area and the list take what the panel leaves.
    void FormResize();
    // Removes the picture from the view.
    void ClearView();
    void AddPath(std::string path);
    void UpdateScrollExtent();

    // Handlers. They may throw; the window's connections run each inside Guarded().
    void Open1Click();
    void ClearList1Click();
    void Clearall1Click();
    void ClearSelected1Click();
    void Exit1Click();
    void About1Click();
    void ListBox1MouseDown(QMouseEvent* event);
    void ListBox1KeyDown(QKeyEvent* event);
    // Files dropped from a file manager, as full paths in the order the drop reports them.
    void WMDropFiles(const std::vector<std::string>& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void BuildMenus();
    void BuildClientArea();
    void RemoveSelectedEntries();
    void ShowFirstOrClear();

    bool terminateRequested_ = false;
};

}  // namespace vantrel::ui
