#pragma once
// The main window: the file list, the colour panel, the image view and the menus, with the
// program's state. Its handlers stay thin: the rules live in the file list model and the engine.

#include <QColor>
#include <QMainWindow>
#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Batch.h"
#include "FileListModel.h"
#include "Jpeg.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollBar;
class QStatusBar;
class QMenu;
class QMenuBar;
class QScrollArea;
class QKeyEvent;
class QMouseEvent;

namespace vantrel::ui {

class FileListBox;
class ImageButton;
class ImageView;
class InputBlocker;
class MatchCounter;
class PictureLoader;
class PreviewWorker;
class Swatch;
class TForm2;
class TForm3;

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
    QMenu* View1 = nullptr;
    QAction* Preview1 = nullptr;      // checkable: show the change before it is made
    QAction* FitToWindow1 = nullptr;  // checkable: scale large pictures down to the area
    QAction* ZoomIn1 = nullptr;       // the view one scale larger (Ctrl++, Ctrl+wheel)
    QAction* ZoomOut1 = nullptr;      // one scale smaller (Ctrl+-)
    QAction* ActualSize1 = nullptr;   // one screen pixel a picture pixel (Ctrl+0)
    QAction* NextFrame1 = nullptr;    // an animation's next frame (Page Down in the view)
    QAction* PreviousFrame1 = nullptr;  // its frame before (Page Up in the view)
    QMenu* Options1 = nullptr;
    QAction* JpegQuality1 = nullptr;
    QAction* KeepBlocks1 = nullptr;   // checkable: JPEG files keep their untouched blocks
    QAction* SoftEdges1 = nullptr;    // checkable: the anti-aliased rims of FROM shapes become TO's
    QAction* FillTransparency1 = nullptr;  // checkable: transparency filled with FillColour first
    QAction* ColourPairs1 = nullptr;  // the pairs after the panel's (Colour Pairs dialog)
    QMenu* Matching1 = nullptr;       // how near a colour must lie to FROM to match
    QAction* MatchBox1 = nullptr;     // checked one of three: each of red, green, blue within the tolerance
    QAction* MatchFuzz1 = nullptr;    // the root mean square difference within a percentage
    QAction* MatchOklab1 = nullptr;   // within a perceptual distance
    QAction* Except1 = nullptr;       // checkable: every colour but FROM becomes TO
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
    QStatusBar* StatusBar1 = nullptr;  // under the window, while the preview is on
    QLabel* StatusLabel1 = nullptr;

    // The colour panel's controls.
    QLabel* Label7 = nullptr;  // "FROM"
    QLabel* Label1 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* Edit1 = nullptr;  // FROM red, green, blue
    QLineEdit* Edit2 = nullptr;
    QLineEdit* Edit3 = nullptr;
    Swatch* Image7 = nullptr;       // FROM swatch
    ImageButton* Image3 = nullptr;  // FROM colour dialog
    ImageButton* Image4 = nullptr;  // FROM pick
    QLabel* Label8 = nullptr;  // "TO"
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* Edit4 = nullptr;  // TO red, green, blue
    QLineEdit* Edit5 = nullptr;
    QLineEdit* Edit6 = nullptr;
    Swatch* Image8 = nullptr;       // TO swatch
    ImageButton* Image2 = nullptr;  // TO colour dialog
    ImageButton* Image5 = nullptr;  // TO pick
    ImageButton* Image6 = nullptr;  // swap
    // Each side's colour as "#RRGGBB", in step with its three fields both ways: typing a valid
    // colour writes the fields, a change of the fields rewrites it; invalid text changes nothing.
    QLineEdit* FromHex = nullptr;
    QLineEdit* ToHex = nullptr;
    QCheckBox* CheckBox1 = nullptr;  // "Overwrite Files"
    // "Transparent TO": matched pixels become fully transparent; the TO fields, its dialog and
    // its pick are off while it is ticked, and its swatch shows a checkerboard.
    QCheckBox* TransparentTo1 = nullptr;
    QPushButton* Button1 = nullptr;  // "CHANGE"
    QScrollBar* ScrollBar1 = nullptr;  // tolerance

    // State.
    filelist::FileListModel Files;  // what ListBox1 shows, entry for entry
    std::string CurrentFile;        // the file last shown, exactly as listed
    std::size_t ShownFrames = 1;    // the frames of the picture shown
    std::size_t ShownFrame = 0;     // which of them the view shows, picks read and the preview covers
    TForm2* AboutBox = nullptr;     // shown by About; set at start-up
    TForm3* QualityBox = nullptr;   // shown by JPEG Quality; set at start-up
    int JpegQuality = kDefaultJpegQuality;  // of the JPEG files CHANGE writes, as last confirmed
    bool PickFrom = false;          // a press on the picture sets the FROM colour
    bool PickTo = false;            // a press on the picture sets the TO colour
    bool OverwriteFiles = false;    // the Overwrite Files box as last clicked
    // The pairs CHANGE, the preview and the counts take after the panel's, in order; none at
    // start, and none kept from one session to the next.
    std::vector<ColorPair> MorePairs;
    // The colour transparency is filled with before the pairs work, while Fill Transparency is on.
    std::optional<ColorRGB> FillColour;

    // How long a run of CHANGE goes before its progress dialog shows.
    int ProgressDelayMs = 500;
    // Called on the run's own thread after each file of a CHANGE run is written; for tests that
    // need to act at a given point of a run.
    std::function<void(std::size_t index)> FileWrittenHook;
    // True while a run of CHANGE is going on.
    bool Running() const { return running_; }
    // Whether the colour panel takes input: not while a pick is pending.
    bool PanelTakesInput() const { return !panelBlocker_; }

    // True when start-up found nothing usable on the command line: the program ends as soon as
    // its event loop starts.
    bool TerminateRequested() const { return terminateRequested_; }

    // Start-up intake from the command line.
    void FormCreate(const std::vector<std::string>& args);
    // Shows the file at `path` and makes it current. Throws the engine's Error when the file
    // cannot be read; the view and CurrentFile then stay as they were. Reads on this thread.
    void SetImage(const std::string& path);
    // The same, read beside the window: the view says "Loading ..." until the picture is ready,
    // then shows it and makes the file current; a failure is shown in the error box and changes
    // nothing. A newer request (or SetImage, or an emptied view) stops and drops an older one.
    void ShowFile(const std::string& path);
    // True while a file asked for by ShowFile is being read.
    bool Loading() const { return loading_.has_value(); }
    // True while a file is being read for the view at this moment, not merely asked for.
    bool ReadingForView() const;
    QLabel* LoadingLabel1 = nullptr;  // "Loading ...", over the view while a file is read
    // Places the view in its scroll area: centred where it is smaller, at the edge otherwise.
    void Center();
    // Follows a new client size: the scroll area and the list take what the panel leaves.
    void FormResize();
    // Draws the drawing shown (SVG) again to fill the view's area, when that is no longer the size
    // it was drawn for.
    void RedrawDrawing();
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
    void JpegQuality1Click();
    // Opens the Colour Pairs dialog; what it confirms becomes MorePairs.
    void ColourPairs1Click();
    // Turning Fill Transparency on asks for its colour (cancelled: it stays off); off, no fill.
    void FillTransparency1Click();
    void TransparentTo1Click();
    void ListBox1MouseDown(QMouseEvent* event);
    void ListBox1KeyDown(QKeyEvent* event);
    // Files dropped from a file manager, as full paths in the order the drop reports them.
    void WMDropFiles(const std::vector<std::string>& paths);

    // The colour panel.
    void Edit1Change();
    void Edit2Change();
    void Edit3Change();
    void Edit4Change();
    void Edit5Change();
    void Edit6Change();
    void Image3Click();
    void Image2Click();
    void Image4Click();
    void Image5Click();
    void Image1MouseDown(Qt::MouseButton button, int x, int y);
    void Image6Click();
    void CheckBox1Click();
    void Button1Click();
    // Fills a swatch with a packed colour.
    void ShowColor(Swatch* image, std::int64_t color);
    // What a run of CHANGE works with: the tolerance bar, then the six fields in order.
    RecolorSettings PanelSettings() const;

    // The preview and the fitted view.
    void Preview1Click();
    void FitToWindow1Click();
    // Zooming leaves a fitted view; the picture pixel at `anchor` (in the view's coordinates, the
    // middle of the visible part when none is given) stays where it was on the screen.
    void Zoom(int steps, std::optional<QPoint> anchor = std::nullopt);
    void ActualSize1Click();
    // Shows the animation's frame `steps` on (back when negative), going round at either end; the
    // frame is read beside the window as ShowFile reads a file.
    void StepFrame(int steps);
    // Shows the picture as CHANGE would write it with the panel as it stands, or the plain picture
    // when the preview is off; the status line counts the matching pixels.
    void UpdatePreview();
    // The largest size a fitted picture takes in the scroll area, so that it sits centred there
    // without scroll bars.
    QSize FitBox() const;
    // Pictures up to this many pixels get their preview at once, on this thread; larger ones on the
    // preview thread.
    static constexpr qint64 kPreviewAtOncePixels = 1'000'000;
    // While the tolerance bar is dragged, pictures of more than this many pixels are previewed
    // roughly, from a copy reduced to at most as many, so that the view keeps up with the bar; the
    // full preview follows the bar's release.
    static constexpr qint64 kRoughPreviewPixels = 2'000'000;
    // How many of a picture's `pixels` match, judged from `matches` of the `reducedPixels` of its
    // reduced copy: rounded to four significant digits, as a rough count is no more exact.
    static quint64 RoughMatches(quint64 matches, quint64 reducedPixels, quint64 pixels);
    // The status line's text for a count of matching pixels.
    // With soft edges, `edges` rim pixels change besides the matches: "1,516 of 4,096 pixels
    // (37.0 %, 312 on edges)".
    // `unit` names what is counted: "pixels", or "colour values" for a drawing (SVG).
    static QString MatchCountText(quint64 matches, quint64 pixels, std::optional<quint64> edges = std::nullopt,
                                  const QString& unit = QStringLiteral("pixels"));
    // The same for the picture shown, which for an animation is one frame of several.
    QString ShownCountText(quint64 matches, quint64 pixels, std::optional<quint64> edges = std::nullopt) const;

    // The heading of the box that ends a run which did not simply change every file: "27 files
    // written, 2 with no matching pixel, 1 failed (written with the prefix 'edited_')."
    static QString RunSummaryHeading(std::size_t written, std::size_t unmatched, std::size_t failed, bool cancelled,
                                     bool overwrite);

    // "Tolerance: 37", as the bar's tip and the status line show it.
    static QString ToleranceText(int value);
    // The same under any measure: "Tolerance: 37", "Tolerance: 10 %", "Tolerance: ΔE 5.0" (the
    // bar then counts tenths).
    static QString ToleranceText(MatchMeasure measure, int value);
    // The measure the panel's tolerance is of; a change sets the bar's range and gives it back the
    // value it last had under that measure.
    MatchMeasure Measure() const { return measure_; }
    void SetMeasure(MatchMeasure measure);

    // Per-file counts: while the preview is on, every listed file (all its frames) is counted
    // beside the window under the panel's settings, and its entry says "1,204 px" or "no match"
    // (grey while not known yet). A change of the settings or of the list starts the count again.
    // A drawing's entry counts its colour values: "12 values", "1 value".
    static QString EntryCountText(quint64 matches, bool drawing = false);
    // True while some listed file's count is not known yet, or a new count is about to start.
    bool Counting() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Closing the window during a run of CHANGE stops the run after the file in hand, then closes.
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void BuildMenus();
    void BuildClientArea();
    void BuildPanel();
    void RemoveSelectedEntries();
    void ShowFirstOrClear();
    enum class Side { From, To };
    // A side's red, green and blue fields, its swatch, and its pick flag.
    std::array<QLineEdit*, 3> Fields(Side side) const;
    Swatch* SwatchOf(Side side) const;
    bool& PickFlag(Side side);
    // Writes a colour's red, green and blue into the side's fields, in that order.
    void WriteFields(Side side, const QColor& color);
    void SideFieldChanged(Side side, const QLineEdit* changed);
    QLineEdit* HexOf(Side side) const;
    void HexEdited(Side side);
    void ShowHex(Side side);
    std::optional<Side> hexTyping_;  // the side whose hex field is being typed in
    void ChooseColor(Side side);
    void StartPick(Side side);
    void FinishPick(Side side, QRgb color);
    struct RunOutcome;
    RunOutcome RunChange(const SettingsSource& settingsFor);

    void ShowRunSummary(const RunOutcome& outcome);
    void ShowToleranceTip(int value);

    MatchMeasure measure_ = MatchMeasure::Box;
    // The bar's value under each measure, as it was last left: 0 levels, 10 %, ΔE 5.0.
    std::array<int, 3> barValues_{0, 10, 50};
    bool terminateRequested_ = false;
    bool running_ = false;
    bool closeAfterRun_ = false;               // the window was closed during a run
    std::atomic<bool>* runCancel_ = nullptr;   // the running batch's cancel flag
    std::unique_ptr<InputBlocker> panelBlocker_;  // while a pick is pending
    std::unique_ptr<PreviewWorker> previewWorker_;
    std::unique_ptr<PictureLoader> loader_;
    quint64 loadGeneration_ = 0;
    // The drawing shown (SVG) as the engine read it, which the preview recolours; null for a
    // picture of pixels.
    std::shared_ptr<const LoadedPicture> drawing_;
    QSize drawnBox_;    // the area drawing_ was drawn to fill
    QSize askedBox_;    // the area the drawing being read is drawn to fill
    std::optional<std::string> loading_;  // the file being read for the view
    std::optional<std::size_t> frameAsked_;  // the frame of the file shown being read, when one is
    void DropLoading();
    void ShowLoaded(quint64 generation, const QByteArray& path, const QImage& image, QSize size, quint64 frames,
                    quint64 frame);
    void EnableFrameSteps();
    void ShowLoadFailure(quint64 generation, const QByteArray& message);
    quint64 previewGeneration_ = 0;
    std::unique_ptr<MatchCounter> counter_;
    quint64 countGeneration_ = 0;
    struct CountRequest {
        std::vector<std::string> Paths;
        RecolorSettings Settings;
    };
    std::optional<CountRequest> counting_;  // what the counts in the list are of
    bool countsDue_ = false;                // a refresh is queued for the event loop
    void ScheduleCounts();
    void RefreshCounts();
    void ShowCount(quint64 generation, quint64 index, const QByteArray& path, std::optional<quint64> matches,
                   quint64 pixels, const QString& failure);
    // The first rough preview asked for in the run of them going on (0: none goes on), and the
    // picture it is of; rough previews of this run are shown as they come, in order.
    quint64 roughSince_ = 0;
    qint64 roughPicture_ = 0;
    void ShowRenderedPreview(quint64 generation, const QImage& preview, const QImage& scaled, quint64 matches,
                             quint64 edges, bool rough);
    // The rim count the status line shows: none without soft edges, or for a file that takes none.
    bool SoftEdgesShown() const;
    std::optional<quint64> EdgesShown(quint64 edges) const;
    std::optional<quint64> RoughEdges(quint64 edges, quint64 reducedPixels, quint64 pixels) const;
    void ShowPreviewStatus(const QString& text);
    void FitView();
};

}  // namespace vantrel::ui
