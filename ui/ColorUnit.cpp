#include "ColorUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QActionGroup>
#include <QProgressDialog>
#include <QSignalBlocker>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QLocale>
#include <QTimer>
#include <QToolTip>
#include <QCloseEvent>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFont>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QScrollArea>
#include <QUrl>

#include "AboutUnit.h"
#include "Unit3.h"
#include "Design.h"
#include "Dialogs.h"
#include "Drawing.h"
#include "Failures.h"
#include "FileListBox.h"
#include "Icons.h"
#include "ImageView.h"
#include "InputBlocker.h"
#include "MatchCounter.h"
#include "ColorText.h"
#include "IntegerText.h"
#include "PanelWidgets.h"
#include "PictureFile.h"
#include "PrintableText.h"
#include "PictureLoader.h"
#include "PreviewWorker.h"

namespace vantrel::ui {

namespace {

// A file's name as the window shows it: escaped as the command escapes it, so that no name can
// break a line, reverse the text around it or pass for another.
QString Display(const std::string& path) { return QString::fromStdString(PrintableText(path)); }
std::string Local(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The local files of a drag, as full paths in the order it reports them.
std::vector<std::string> LocalFilesOf(const QMimeData* mime) {
    std::vector<std::string> paths;
    if (mime == nullptr || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) paths.push_back(Local(url.toLocalFile()));
    return paths;
}

// A label sized to its text at its place; a label that ends at a field (`fieldLeft`) keeps two
// pixels clear of it, moving left as far as its text needs when this font is wider.
QLabel* PanelLabel(QWidget* panel, const char* name, const char* text, QPoint place, int fieldLeft = INT_MAX) {
    auto* label = new QLabel(QString::fromLatin1(text), panel);
    label->setObjectName(name);
    label->adjustSize();
    label->move(std::min(place.x(), fieldLeft - 2 - label->width()), place.y());
    return label;
}

QLineEdit* PanelField(QWidget* panel, const char* name, QPoint place) {
    auto* edit = new QLineEdit(QStringLiteral("255"), panel);
    edit->setObjectName(name);
    edit->setGeometry(place.x(), place.y(), 25, 21);
    return edit;
}

QLineEdit* HexField(QWidget* panel, const char* name, QRect place) {
    auto* edit = new QLineEdit(QStringLiteral("#FFFFFF"), panel);
    edit->setObjectName(name);
    edit->setGeometry(place);
    edit->setMaxLength(9);
    edit->setTextMargins(0, 0, 0, 0);
    // A size smaller than the other fields: "#RRGGBB" fits in the room beside them.
    QFont font = edit->font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.85);
    else
        font.setPixelSize(std::max(6, font.pixelSize() * 85 / 100));
    edit->setFont(font);
    edit->setToolTip(QStringLiteral("colour as #RRGGBB"));
    return edit;
}

ImageButton* PanelButton(QWidget* panel, const char* name, ImageButton::Drawing drawing, QPoint place,
                         const char* hint) {
    auto* button = new ImageButton(std::move(drawing), panel);
    button->setObjectName(name);
    button->setGeometry(place.x(), place.y(), 25, 25);
    button->setToolTip(QString::fromLatin1(hint));
    return button;
}

std::int32_t FieldValue(const QLineEdit* edit) { return FieldTextToInt(edit->text().toStdString()); }

// Sets the hourglass over the window's four areas, and the default pointer back when it goes,
// whichever way the command ends.
class BusyPointer {
public:
    explicit BusyPointer(std::initializer_list<QWidget*> widgets) : widgets_(widgets) {
        for (QWidget* widget : widgets_) widget->setCursor(Qt::WaitCursor);
    }
    ~BusyPointer() {
        for (QWidget* widget : widgets_) widget->unsetCursor();
    }
    BusyPointer(const BusyPointer&) = delete;
    BusyPointer& operator=(const BusyPointer&) = delete;

private:
    std::vector<QWidget*> widgets_;
};

// Connects `action` to `handler`, run inside the guard that shows any failure.
template <typename Handler>
void Wire(QAction* action, TForm1* form, Handler handler) {
    QObject::connect(action, &QAction::triggered, form, [form, handler] { Guarded([&] { (form->*handler)(); }); });
}

}  // namespace

TForm1::TForm1(const std::vector<std::string>& args, QWidget* parent) : QMainWindow(parent) {
    setObjectName("Form1");
    setWindowTitle(QStringLiteral("Vantrel"));
    setFont(DesignFont());
    setAcceptDrops(true);

    BuildMenus();
    BuildClientArea();
    previewWorker_ = std::make_unique<PreviewWorker>();
    connect(previewWorker_.get(), &PreviewWorker::Ready, this,
            [this](quint64 generation, const QImage& preview, const QImage& scaled, quint64 matches, quint64 edges,
                   bool rough) { Guarded([&] { ShowRenderedPreview(generation, preview, scaled, matches, edges, rough); });
            });
    connect(previewWorker_.get(), &PreviewWorker::Failed, this, [this](quint64 generation, const QString& message) {
        if (generation == previewGeneration_ && Preview1->isChecked()) ShowPreviewStatus(message);
    });

    counter_ = std::make_unique<MatchCounter>();
    connect(counter_.get(), &MatchCounter::Counted, this,
            [this](quint64 generation, quint64 index, const QByteArray& path, quint64 matches, quint64 pixels) {
                ShowCount(generation, index, path, matches, pixels, {});
            });
    connect(counter_.get(), &MatchCounter::Failed, this,
            [this](quint64 generation, quint64 index, const QByteArray& path, const QByteArray& message) {
                ShowCount(generation, index, path, std::nullopt, 0, QString::fromLocal8Bit(message));
            });

    loader_ = std::make_unique<PictureLoader>();
    connect(loader_.get(), &PictureLoader::Loaded, this,
            [this](quint64 generation, const QByteArray& path, const QImage& image, QSize size, quint64 frames,
                   quint64 frame) { Guarded([&] { ShowLoaded(generation, path, image, size, frames, frame); });
            });
    connect(loader_.get(), &PictureLoader::Failed, this,
            [this](quint64 generation, const QByteArray&, const QByteArray& message) {
                ShowLoadFailure(generation, message);
            });
    LoadingLabel1 = new QLabel(QStringLiteral("Loading ..."), ScrollBox1);
    LoadingLabel1->setObjectName("LoadingLabel1");
    LoadingLabel1->setAutoFillBackground(true);
    LoadingLabel1->setMargin(4);
    LoadingLabel1->move(8, 8);
    LoadingLabel1->adjustSize();
    LoadingLabel1->hide();

    // The design's client area under the menu bar, centred on the screen.
    resize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
    CentreOnScreen(*this);

    FormCreate(args);
}

TForm1::~TForm1() {
    // The preview, counting and reading threads end before the window they answer goes.
    previewWorker_.reset();
    counter_.reset();
    loader_.reset();
}

void TForm1::BuildMenus() {
    MainMenu1 = menuBar();
    MainMenu1->setObjectName("MainMenu1");

    File1 = MainMenu1->addMenu(QStringLiteral("File"));
    File1->setObjectName("File1");
    Open1 = File1->addAction(LoadFilesIcon(), QStringLiteral("Load Files"));
    Open1->setObjectName("Open1");
    ClearList1 = File1->addAction(QStringLiteral("Clear List"));
    ClearList1->setObjectName("ClearList1");
    N1 = File1->addSeparator();
    N1->setObjectName("N1");
    Exit1 = File1->addAction(ExitIcon(), QStringLiteral("Exit"));
    Exit1->setObjectName("Exit1");

    View1 = MainMenu1->addMenu(QStringLiteral("View"));
    View1->setObjectName("View1");
    Preview1 = View1->addAction(QStringLiteral("Preview"));
    Preview1->setObjectName("Preview1");
    Preview1->setCheckable(true);
    Preview1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    FitToWindow1 = View1->addAction(QStringLiteral("Fit to Window"));
    FitToWindow1->setObjectName("FitToWindow1");
    FitToWindow1->setCheckable(true);
    FitToWindow1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    ZoomIn1 = View1->addAction(QStringLiteral("Zoom In"));
    ZoomIn1->setObjectName("ZoomIn1");
    ZoomIn1->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    ZoomOut1 = View1->addAction(QStringLiteral("Zoom Out"));
    ZoomOut1->setObjectName("ZoomOut1");
    ZoomOut1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
    ActualSize1 = View1->addAction(QStringLiteral("Actual Size"));
    ActualSize1->setObjectName("ActualSize1");
    ActualSize1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    View1->addSeparator();
    NextFrame1 = View1->addAction(QStringLiteral("Next Frame"));
    NextFrame1->setObjectName("NextFrame1");
    NextFrame1->setShortcut(QKeySequence(Qt::Key_PageDown));
    PreviousFrame1 = View1->addAction(QStringLiteral("Previous Frame"));
    PreviousFrame1->setObjectName("PreviousFrame1");
    PreviousFrame1->setShortcut(QKeySequence(Qt::Key_PageUp));
    // Page Down and Up step frames only in the view: the list and the tolerance bar keep them.
    for (QAction* step : {NextFrame1, PreviousFrame1}) {
        step->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        step->setEnabled(false);
    }

    Options1 = MainMenu1->addMenu(QStringLiteral("Options"));
    Options1->setObjectName("Options1");
    JpegQuality1 = Options1->addAction(QStringLiteral("Quality for JPEG and WebP..."));
    JpegQuality1->setObjectName("JpegQuality1");
    KeepBlocks1 = Options1->addAction(QStringLiteral("Keep Untouched JPEG Blocks"));
    KeepBlocks1->setObjectName("KeepBlocks1");
    KeepBlocks1->setCheckable(true);
    KeepBlocks1->setToolTip(QStringLiteral("JPEG files: only the blocks under changed pixels are encoded anew"));
    SoftEdges1 = Options1->addAction(QStringLiteral("Soft Edges"));
    SoftEdges1->setObjectName("SoftEdges1");
    SoftEdges1->setCheckable(true);
    SoftEdges1->setToolTip(QStringLiteral("Anti-aliased edges of FROM become the same edges of TO, with no fringe"));
    FillTransparency1 = Options1->addAction(QStringLiteral("Fill Transparency..."));
    FillTransparency1->setObjectName("FillTransparency1");
    FillTransparency1->setCheckable(true);
    FillTransparency1->setToolTip(QStringLiteral("Transparent pixels are laid over a colour, and the files lose their transparency"));
    ColourPairs1 = Options1->addAction(QStringLiteral("Colour Pairs..."));
    ColourPairs1->setObjectName("ColourPairs1");
    ColourPairs1->setToolTip(QStringLiteral("More FROM and TO pairs, changed in the same pass as the panel's"));
    Matching1 = Options1->addMenu(QStringLiteral("Matching"));
    Matching1->setObjectName("Matching1");
    auto* measures = new QActionGroup(Matching1);
    MatchBox1 = Matching1->addAction(QStringLiteral("Box"));
    MatchBox1->setObjectName("MatchBox1");
    MatchBox1->setToolTip(QStringLiteral("Red, green and blue each within the tolerance of FROM's"));
    MatchFuzz1 = Matching1->addAction(QStringLiteral("Fuzz %"));
    MatchFuzz1->setObjectName("MatchFuzz1");
    MatchFuzz1->setToolTip(QStringLiteral("The root mean square difference within a percentage (10 % = 25.5 levels)"));
    MatchOklab1 = Matching1->addAction(QStringLiteral("Perceptual"));
    MatchOklab1->setObjectName("MatchOklab1");
    MatchOklab1->setToolTip(QStringLiteral("Colours that look alike: OKLab distance x 100 (2 is barely seen)"));
    for (QAction* measure : {MatchBox1, MatchFuzz1, MatchOklab1}) {
        measure->setCheckable(true);
        measures->addAction(measure);
    }
    MatchBox1->setChecked(true);
    Matching1->addSeparator();
    Except1 = Matching1->addAction(QStringLiteral("Everything Except FROM"));
    Except1->setObjectName("Except1");
    Except1->setCheckable(true);
    Except1->setToolTip(QStringLiteral("Every colour that does not match FROM becomes TO"));

    Help1 = MainMenu1->addMenu(QStringLiteral("Help"));
    Help1->setObjectName("Help1");
    About1 = Help1->addAction(QStringLiteral("About"));
    About1->setObjectName("About1");

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    ClearSelected1 = PopupMenu1->addAction(QStringLiteral("Clear Selected"));
    ClearSelected1->setObjectName("ClearSelected1");
    Clearall1 = PopupMenu1->addAction(QStringLiteral("Clear all"));
    Clearall1->setObjectName("Clearall1");

    Wire(Open1, this, &TForm1::Open1Click);
    Wire(ClearList1, this, &TForm1::ClearList1Click);
    Wire(Exit1, this, &TForm1::Exit1Click);
    Wire(About1, this, &TForm1::About1Click);
    Wire(JpegQuality1, this, &TForm1::JpegQuality1Click);
    Wire(ColourPairs1, this, &TForm1::ColourPairs1Click);
    Wire(FillTransparency1, this, &TForm1::FillTransparency1Click);
    connect(MatchBox1, &QAction::triggered, this, [this] { Guarded([&] { SetMeasure(MatchMeasure::Box); }); });
    connect(MatchFuzz1, &QAction::triggered, this, [this] { Guarded([&] { SetMeasure(MatchMeasure::Fuzz); }); });
    connect(MatchOklab1, &QAction::triggered, this, [this] { Guarded([&] { SetMeasure(MatchMeasure::Oklab); }); });
    connect(Except1, &QAction::toggled, this, [this] { Guarded([&] { UpdatePreview(); }); });
    Wire(Preview1, this, &TForm1::Preview1Click);
    connect(SoftEdges1, &QAction::toggled, this, [this] { Guarded([&] { UpdatePreview(); }); });
    Wire(FitToWindow1, this, &TForm1::FitToWindow1Click);
    connect(ZoomIn1, &QAction::triggered, this, [this] { Guarded([&] { Zoom(1); }); });
    connect(ZoomOut1, &QAction::triggered, this, [this] { Guarded([&] { Zoom(-1); }); });
    Wire(ActualSize1, this, &TForm1::ActualSize1Click);
    connect(NextFrame1, &QAction::triggered, this, [this] { Guarded([&] { StepFrame(1); }); });
    connect(PreviousFrame1, &QAction::triggered, this, [this] { Guarded([&] { StepFrame(-1); }); });
    Wire(ClearSelected1, this, &TForm1::ClearSelected1Click);
    Wire(Clearall1, this, &TForm1::Clearall1Click);
}

void TForm1::BuildClientArea() {
    ClientArea = new QWidget(this);
    ClientArea->setObjectName("ClientArea");
    setCentralWidget(ClientArea);
    ClientArea->installEventFilter(this);

    ListBox1 = new FileListBox(ClientArea);
    ListBox1->setObjectName("ListBox1");
    ListBox1->setGeometry(0, 0, 177, kClientHeight);
    ListBox1->setFont(DesignFixedFont());
    connect(ListBox1, &FileListBox::MousePressed, this,
            [this](QMouseEvent* event) { Guarded([&] { ListBox1MouseDown(event); }); });
    connect(ListBox1, &FileListBox::KeyPressed, this,
            [this](QKeyEvent* event) { Guarded([&] { ListBox1KeyDown(event); }); });
    connect(ListBox1, &FileListBox::ContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(at); });

    Panel2 = new QFrame(ClientArea);
    Panel2->setObjectName("Panel2");
    Panel2->setGeometry(184, 0, 340, 145);
    Panel2->setFrameShape(QFrame::Panel);
    Panel2->setFrameShadow(QFrame::Raised);
    Panel2->setVisible(false);

    ScrollBox1 = new QScrollArea(ClientArea);
    ScrollBox1->setObjectName("ScrollBox1");
    ScrollBox1->setGeometry(184, 152, 340, 305);
    ScrollBox1->setWidgetResizable(false);
    ScrollBox1->viewport()->installEventFilter(this);  // Ctrl+wheel zooms
    ScrollBox1->addActions({NextFrame1, PreviousFrame1});
    auto* canvas = new QWidget;
    canvas->setObjectName("ScrollBox1Canvas");
    ScrollBox1->setWidget(canvas);
    Image1 = new ImageView(canvas);
    Image1->setObjectName("Image1");
    Image1->setGeometry(0, 0, 105, 105);
    canvas->resize(105, 105);

    BuildPanel();
    // The hex fields come after the design's own controls.
    setTabOrder(CheckBox1, FromHex);
    setTabOrder(FromHex, ToHex);
    setTabOrder(ToHex, ScrollBox1);
    setTabOrder(ScrollBox1, ListBox1);
    connect(Image1, &ImageView::Pressed, this,
            [this](Qt::MouseButton button, int x, int y) { Guarded([&] { Image1MouseDown(button, x, y); }); });
}

void TForm1::BuildPanel() {
    QPalette navy = Panel2->palette();
    navy.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x80));
    Label7 = PanelLabel(Panel2, "Label7", "FROM", {12, 34});
    Label7->setPalette(navy);
    Label1 = PanelLabel(Panel2, "Label1", "Red", {64, 11}, 88);
    Label4 = PanelLabel(Panel2, "Label4", "Green", {56, 34}, 88);
    Label5 = PanelLabel(Panel2, "Label5", "Blue", {64, 58}, 88);
    Edit1 = PanelField(Panel2, "Edit1", {88, 8});
    Edit2 = PanelField(Panel2, "Edit2", {88, 32});
    Edit3 = PanelField(Panel2, "Edit3", {88, 56});
    Image7 = new Swatch(Panel2);
    Image7->setObjectName("Image7");
    Image7->setGeometry(113, 8, 25, 69);
    Image3 = PanelButton(Panel2, "Image3", DrawSelectColour, {144, 16}, "select colour");
    Image4 = PanelButton(Panel2, "Image4", DrawPickColour, {144, 48}, "pick colour from image");

    Label8 = PanelLabel(Panel2, "Label8", "TO", {184, 34});
    Label8->setPalette(navy);
    Label2 = PanelLabel(Panel2, "Label2", "Red", {224, 11}, 248);
    Label3 = PanelLabel(Panel2, "Label3", "Green", {216, 34}, 248);
    Label6 = PanelLabel(Panel2, "Label6", "Blue", {224, 58}, 248);
    Edit4 = PanelField(Panel2, "Edit4", {248, 8});
    Edit5 = PanelField(Panel2, "Edit5", {248, 32});
    Edit6 = PanelField(Panel2, "Edit6", {248, 56});
    Image8 = new Swatch(Panel2);
    Image8->setObjectName("Image8");
    Image8->setGeometry(273, 8, 25, 69);
    Image2 = PanelButton(Panel2, "Image2", DrawSelectColour, {304, 16}, "select colour");
    Image5 = PanelButton(Panel2, "Image5", DrawPickColour, {304, 48}, "pick colour from image");
    Image6 = PanelButton(Panel2, "Image6", DrawSwapColours, {8, 80}, "swap colours");
    // The hex fields sit under each side's caption, left of its fields.
    FromHex = HexField(Panel2, "FromHex", {4, 56, 54, 21});
    ToHex = HexField(Panel2, "ToHex", {170, 56, 50, 21});

    CheckBox1 = new QCheckBox(QStringLiteral("Overwrite Files"), Panel2);
    CheckBox1->setObjectName("CheckBox1");
    // As wide as its caption needs where this font is wider than the design's.
    CheckBox1->setGeometry(72, 88, std::max(97, CheckBox1->sizeHint().width()), 17);
    TransparentTo1 = new QCheckBox(QStringLiteral("Transparent TO"), Panel2);
    TransparentTo1->setObjectName("TransparentTo1");
    TransparentTo1->setToolTip(
        QStringLiteral("Matched pixels become fully transparent (PNG, GIF, WebP, ICO, CUR and TIFF files)"));
    TransparentTo1->setGeometry(72, 104, std::max(97, TransparentTo1->sizeHint().width()), 16);
    Button1 = new QPushButton(QStringLiteral("CHANGE"), Panel2);
    Button1->setObjectName("Button1");
    Button1->setGeometry(184, 82, 97, 31);
    ScrollBar1 = new KeyScrollBar(Qt::Horizontal, Panel2);
    ScrollBar1->setObjectName("ScrollBar1");
    ScrollBar1->setGeometry(8, 120, 321, 16);
    ScrollBar1->setRange(0, 255);
    // The thumb stays as small as it goes; a click in the empty track and PageUp/PageDown move the
    // bar by one position (a page of 0 would move it by nothing).
    ScrollBar1->setPageStep(1);
    ScrollBar1->setValue(0);
    ScrollBar1->setToolTip(QStringLiteral("colour tollerance control"));
    ScrollBar1->setFocusPolicy(Qt::StrongFocus);

    // Both swatches start white, as the fields' "255" say; the change handlers are connected only
    // now, so they do not run at start-up.
    Image7->Fill(0xFFFFFF);
    Image8->Fill(0xFFFFFF);
    const std::pair<QLineEdit*, void (TForm1::*)()> fields[] = {
        {Edit1, &TForm1::Edit1Change}, {Edit2, &TForm1::Edit2Change}, {Edit3, &TForm1::Edit3Change},
        {Edit4, &TForm1::Edit4Change}, {Edit5, &TForm1::Edit5Change}, {Edit6, &TForm1::Edit6Change}};
    for (const auto& [edit, handler] : fields)
        connect(edit, &QLineEdit::textChanged, this, [this, handler = handler] { Guarded([&] { (this->*handler)(); }); });
    const std::pair<ImageButton*, void (TForm1::*)()> buttons[] = {{Image3, &TForm1::Image3Click},
                                                                    {Image2, &TForm1::Image2Click},
                                                                    {Image4, &TForm1::Image4Click},
                                                                    {Image5, &TForm1::Image5Click},
                                                                    {Image6, &TForm1::Image6Click}};
    for (const auto& [button, handler] : buttons)
        connect(button, &ImageButton::Clicked, this, [this, handler = handler] { Guarded([&] { (this->*handler)(); }); });
    connect(CheckBox1, &QCheckBox::toggled, this, [this] { Guarded([&] { CheckBox1Click(); }); });
    for (const Side side : {Side::From, Side::To})
        connect(HexOf(side), &QLineEdit::textEdited, this, [this, side] { Guarded([&] { HexEdited(side); }); });
    // Leaving a hex field shows the colour the fields hold, in the field's own form.
    for (const Side side : {Side::From, Side::To})
        connect(HexOf(side), &QLineEdit::editingFinished, this, [this, side] { Guarded([&] { ShowHex(side); }); });
    // The preview follows every change of a field (typed, picked, swapped or chosen) and every move
    // of the tolerance bar.
    for (QLineEdit* edit : {Edit1, Edit2, Edit3, Edit4, Edit5, Edit6})
        connect(edit, &QLineEdit::textChanged, this, [this] { Guarded([&] { UpdatePreview(); }); });
    connect(TransparentTo1, &QCheckBox::toggled, this, [this] { Guarded([&] { TransparentTo1Click(); }); });
    connect(ScrollBar1, &QScrollBar::valueChanged, this, [this] { Guarded([&] { UpdatePreview(); }); });
    // A drag of the bar over a large picture is followed by rough previews; its release makes the
    // full one.
    connect(ScrollBar1, &QScrollBar::sliderReleased, this, [this] {
        Guarded([&] {
            if (roughSince_ != 0) UpdatePreview();
        });
    });
    // While the bar moves, its value shows beside it.
    connect(ScrollBar1, &QScrollBar::valueChanged, this, [this](int value) { ShowToleranceTip(value); });
    // A click in the track moves the bar on the press; the release would hide the value again.
    connect(static_cast<KeyScrollBar*>(ScrollBar1), &KeyScrollBar::MouseReleased, this,
            [this] { ShowToleranceTip(ScrollBar1->value()); });
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([&] { Button1Click(); }); });

    // The keyboard goes through the panel in this order, then on to the picture and the list.
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, Edit4);
    setTabOrder(Edit4, Edit5);
    setTabOrder(Edit5, Edit6);
    setTabOrder(Edit6, Button1);
    setTabOrder(Button1, ScrollBar1);
    setTabOrder(ScrollBar1, CheckBox1);
}

void TForm1::FormCreate(const std::vector<std::string>& args) {
    const filelist::StartupIntake intake = filelist::DecideStartupIntake(args);
    for (const std::string& path : intake.Listed) AddPath(path);
    if (intake.Message != filelist::StartupIntake::Notice::None)
        CurrentDialogs().ShowNotice(QString::fromLatin1(filelist::NoticeText(intake.Message)));
    terminateRequested_ = intake.Terminate;
    // A first file that cannot be shown is reported here; the window still opens with the list,
    // and its scroll extent still follows what was listed.
    if (intake.ShowFirst) ShowFile(Files[0]);
    UpdateScrollExtent();
    // With files listed the panel is there, and typing starts in its first field.
    if (!Files.Empty()) Edit1->setFocus(Qt::OtherFocusReason);
}

void TForm1::SetImage(const std::string& path) {
    DropLoading();
    Panel2->setVisible(true);
    LoadedPicture loaded = LoadPicture(path);
    const std::size_t frames = loaded.Picture.FrameCount();
    if (IsDrawing(loaded.Traits.Kind)) {
        auto drawing = std::make_shared<const LoadedPicture>(loaded);
        QImage drawn = ViewImageOf(std::move(loaded), FitBox());
        const QSize size = drawn.size();
        Image1->SetPicture(std::move(drawn), size);
        drawing_ = std::move(drawing);
        drawnBox_ = FitBox();
    } else {
        Image1->SetPicture(std::move(loaded.Picture));
        drawing_.reset();
    }
    ShownFrames = frames;
    ShownFrame = 0;
    EnableFrameSteps();
    Center();
    CurrentFile = path;
    UpdatePreview();
}

QSize TForm1::FitBox() const {
    // Centred by the area's outer size, a picture sits clear of the frame on both sides when it is
    // no larger than the outer size less twice the frame on each side.
    const int frame = ScrollBox1->frameWidth();
    return (ScrollBox1->size() - QSize(4 * frame, 4 * frame)).expandedTo(QSize(1, 1));
}

void TForm1::FitView() { Image1->SetFitBox(FitToWindow1->isChecked() ? FitBox() : QSize()); }

void TForm1::Center() {
    // The scroll area's outer size, its border included, is what the view is centred in.
    const QSize area = ScrollBox1->size();
    const QSize view = Image1->size();
    const int left = view.width() < area.width() ? (area.width() - view.width()) / 2 : 0;
    const int top = view.height() < area.height() ? (area.height() - view.height()) / 2 : 0;
    Image1->move(left, top);
    ScrollBox1->widget()->resize(left + view.width(), top + view.height());
}

void TForm1::FormResize() {
    // Below the panel's corner the areas would have no room; they shrink to nothing then.
    const QSize client = ClientArea->size();
    ScrollBox1->resize(std::max(0, client.width() - 184), std::max(0, client.height() - 152));
    ListBox1->resize(ListBox1->width(), client.height());
    if (FitToWindow1->isChecked()) FitView();
    Center();
    if (drawing_ && FitBox() != drawnBox_) {
        RedrawDrawing();
        UpdatePreview();
    }
}

void TForm1::ShowFile(const std::string& path) {
    Panel2->setVisible(true);
    loading_ = path;
    frameAsked_.reset();
    // A drawing is drawn to fill the view's area.
    askedBox_ = FitBox();
    loader_->Request(path, ++loadGeneration_, askedBox_);
    LoadingLabel1->show();
    LoadingLabel1->raise();
}

bool TForm1::ReadingForView() const { return loader_ && loader_->Busy(); }

void TForm1::DropLoading() {
    if (!loading_) return;
    loader_->Drop();
    ++loadGeneration_;
    loading_.reset();
    frameAsked_.reset();
    LoadingLabel1->hide();
}

void TForm1::ShowLoaded(quint64 generation, const QByteArray& path, const QImage& image, QSize size, quint64 frames,
                        quint64 frame) {
    if (generation != loadGeneration_ || !loading_) return;
    loading_.reset();
    frameAsked_.reset();
    LoadingLabel1->hide();
    Panel2->setVisible(true);
    Image1->SetPicture(image, size);
    drawing_ = loader_->Drawing(generation);
    drawnBox_ = askedBox_;
    ShownFrames = std::size_t(frames);
    ShownFrame = std::size_t(frame);
    EnableFrameSteps();
    Center();
    CurrentFile = path.toStdString();
    RedrawDrawing();  // the area may have changed while it was read
    UpdatePreview();
}

void TForm1::RedrawDrawing() {
    if (!drawing_ || FitBox() == drawnBox_) return;
    drawnBox_ = FitBox();
    QImage drawn = ViewImageOf(LoadedPicture(*drawing_), drawnBox_);
    const QSize size = drawn.size();
    Image1->SetPicture(std::move(drawn), size);
    Center();
}

void TForm1::EnableFrameSteps() {
    const bool animated = ShownFrames > 1 && Image1->HasPicture();
    NextFrame1->setEnabled(animated);
    PreviousFrame1->setEnabled(animated);
}

void TForm1::StepFrame(int steps) {
    // While another file is being read the frames shown are not its; while a frame is, steps go on
    // from that frame.
    if (ShownFrames <= 1 || CurrentFile.empty() || (Loading() && !frameAsked_)) return;
    const auto count = std::int64_t(ShownFrames);
    const std::int64_t from = std::int64_t(frameAsked_.value_or(ShownFrame));
    const std::int64_t frame = ((from + steps) % count + count) % count;
    loading_ = CurrentFile;
    frameAsked_ = std::size_t(frame);
    loader_->RequestFrame(CurrentFile, std::size_t(frame), ++loadGeneration_);
    LoadingLabel1->show();
    LoadingLabel1->raise();
}

void TForm1::ShowLoadFailure(quint64 generation, const QByteArray& message) {
    if (generation != loadGeneration_ || !loading_) return;
    const std::string path = *loading_;
    loading_.reset();
    frameAsked_.reset();
    LoadingLabel1->hide();
    // The box names the file, unless the message does already ("Cannot open file ...").
    std::string text = message.toStdString();
    if (text.find(FullPath(path)) == std::string::npos) text = path + ": " + text;
    ShowFailure(text);
}

void TForm1::ClearView() {
    DropLoading();
    Image1->ClearPicture();
    drawing_.reset();
    ShownFrames = 1;
    ShownFrame = 0;
    EnableFrameSteps();
    UpdatePreview();
}

void TForm1::AddPath(std::string path) {
    ListBox1->addItem(Display(path));
    Files.AddPath(std::move(path));
    ScheduleCounts();
}

void TForm1::UpdateScrollExtent() { ListBox1->SetScrollExtent(Files.ScrollExtent()); }

void TForm1::Open1Click() {
    if (const std::optional<QStringList> chosen = CurrentDialogs().ChooseFiles(this)) {
        std::vector<std::string> paths;
        for (const QString& path : *chosen) paths.push_back(Local(path));
        for (std::string& path : filelist::LoadFilesOrder(std::move(paths))) AddPath(std::move(path));
    }
    UpdateScrollExtent();
    Panel2->setVisible(true);
    if (!Files.Empty()) ShowFile(Files[0]);
}

void TForm1::ClearList1Click() {
    Files.Clear();
    ListBox1->clear();
    ClearView();
    ScheduleCounts();
}

void TForm1::Clearall1Click() { ClearList1Click(); }

void TForm1::ClearSelected1Click() {
    RemoveSelectedEntries();
    ShowFirstOrClear();
}

void TForm1::Exit1Click() { close(); }

void TForm1::About1Click() {
    if (AboutBox != nullptr) AboutBox->exec();
}

void TForm1::JpegQuality1Click() {
    if (QualityBox == nullptr) return;
    // The dialog starts at the quality in use; only OK makes its value the new one.
    QualityBox->ScrollBar1->setValue(JpegQuality);
    if (QualityBox->exec() == QDialog::Accepted) JpegQuality = QualityBox->ScrollBar1->value();
}

void TForm1::ColourPairs1Click() {
    // The dialog shows the panel's pair as it stands; a panel field without a number shows as 0.
    ColorPair panel;
    try {
        const RecolorSettings settings = PanelSettings();
        panel = {settings.From, settings.To};
    } catch (const Error&) {
    }
    std::optional<std::vector<ColorPair>> chosen = CurrentDialogs().ChoosePairs(this, panel, MorePairs);
    if (!chosen) return;
    MorePairs = std::move(*chosen);
    UpdatePreview();
}

void TForm1::FillTransparency1Click() {
    if (FillTransparency1->isChecked()) {
        const ColorRGB last = FillColour.value_or(ColorRGB{255, 255, 255});
        const std::optional<QColor> chosen = CurrentDialogs().ChooseColor(this, QColor(last.Red, last.Green, last.Blue));
        if (!chosen) {
            FillTransparency1->setChecked(false);
            return;
        }
        FillColour = ColorRGB{std::uint8_t(chosen->red()), std::uint8_t(chosen->green()), std::uint8_t(chosen->blue())};
    } else {
        FillColour.reset();
    }
    UpdatePreview();
}

void TForm1::TransparentTo1Click() {
    const bool transparent = TransparentTo1->isChecked();
    for (QWidget* control : std::initializer_list<QWidget*>{Edit4, Edit5, Edit6, ToHex, Image2, Image5})
        control->setEnabled(!transparent);
    Image8->ShowTransparent(transparent);
    UpdatePreview();
}

void TForm1::ListBox1MouseDown(QMouseEvent* event) {
    if (Files.Empty()) return;
    const QListWidgetItem* item = ListBox1->itemAt(event->position().toPoint());
    if (item == nullptr) return;  // the empty space below the last entry
    const int row = ListBox1->row(item);
    if (row >= 0 && std::size_t(row) < Files.Size()) ShowFile(Files[std::size_t(row)]);
}

void TForm1::ListBox1KeyDown(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete) RemoveSelectedEntries();
    // Whatever the key, the first entry is shown (an arrow key does not show the entry it moves to).
    ShowFirstOrClear();
}

void TForm1::WMDropFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : filelist::AcceptedDrops(paths)) AddPath(path);
    UpdateScrollExtent();
}

void TForm1::RemoveSelectedEntries() {
    std::vector<std::size_t> rows;
    for (const QListWidgetItem* item : ListBox1->selectedItems()) rows.push_back(std::size_t(ListBox1->row(item)));
    Files.RemoveRows(rows);
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (std::size_t row : rows) delete ListBox1->takeItem(int(row));
    ScheduleCounts();
}

void TForm1::ShowFirstOrClear() {
    if (const std::optional<std::size_t> first = Files.EntryToShow())
        ShowFile(Files[*first]);
    else
        ClearView();
}

void TForm1::ShowColor(Swatch* image, std::int64_t color) { image->Fill(color); }

std::array<QLineEdit*, 3> TForm1::Fields(Side side) const {
    return side == Side::From ? std::array{Edit1, Edit2, Edit3} : std::array{Edit4, Edit5, Edit6};
}

Swatch* TForm1::SwatchOf(Side side) const { return side == Side::From ? Image7 : Image8; }

bool& TForm1::PickFlag(Side side) { return side == Side::From ? PickFrom : PickTo; }

void TForm1::WriteFields(Side side, const QColor& color) {
    // Each field's change handler runs as it is written; one that fails is shown, and the rest is
    // written all the same.
    const auto [red, green, blue] = Fields(side);
    red->setText(QString::number(color.red()));
    green->setText(QString::number(color.green()));
    blue->setText(QString::number(color.blue()));
}

void TForm1::SideFieldChanged(Side side, const QLineEdit* changed) {
    if (changed->text().isEmpty()) return;
    const auto [red, green, blue] = Fields(side);
    // The swatch shows the colour of the values as typed, not yet reduced to bytes.
    const std::int64_t packed =
        std::int64_t(FieldValue(red)) + std::int64_t(FieldValue(green)) * 256 + std::int64_t(FieldValue(blue)) * 65536;
    ShowColor(SwatchOf(side), packed);
    if (hexTyping_ != side) ShowHex(side);
}

void TForm1::ShowHex(Side side) {
    const auto [red, green, blue] = Fields(side);
    QLineEdit* hex = HexOf(side);
    hex->setText(QString::fromStdString(
        HexColorText({std::uint8_t(FieldValue(red)), std::uint8_t(FieldValue(green)), std::uint8_t(FieldValue(blue))})));
    hex->setCursorPosition(0);  // the "#" stays in sight in the narrow field
    hex->setPalette(QApplication::palette());
}

QLineEdit* TForm1::HexOf(Side side) const { return side == Side::From ? FromHex : ToHex; }

void TForm1::HexEdited(Side side) {
    QLineEdit* hex = HexOf(side);
    const std::optional<ColorRGB> color = ParseHexColor(hex->text().toStdString());
    // Text that is no colour shows in red and leaves the fields as they are.
    QPalette palette = hex->palette();
    palette.setColor(QPalette::Text, color ? QApplication::palette().color(QPalette::Text) : QColor(Qt::red));
    hex->setPalette(palette);
    if (!color) return;
    hexTyping_ = side;
    struct Done {
        std::optional<Side>& typing;
        ~Done() { typing.reset(); }
    } done{hexTyping_};
    WriteFields(side, QColor(color->Red, color->Green, color->Blue));
}

void TForm1::Edit1Change() { SideFieldChanged(Side::From, Edit1); }
void TForm1::Edit2Change() { SideFieldChanged(Side::From, Edit2); }
void TForm1::Edit3Change() { SideFieldChanged(Side::From, Edit3); }
void TForm1::Edit4Change() { SideFieldChanged(Side::To, Edit4); }
void TForm1::Edit5Change() { SideFieldChanged(Side::To, Edit5); }
void TForm1::Edit6Change() { SideFieldChanged(Side::To, Edit6); }

void TForm1::ChooseColor(Side side) {
    const auto [red, green, blue] = Fields(side);
    const QColor start(FieldValue(red) & 255, FieldValue(green) & 255, FieldValue(blue) & 255);
    const QColor chosen = CurrentDialogs().ChooseColor(this, start).value_or(start);
    WriteFields(side, chosen);
    ShowColor(SwatchOf(side), PackColor({std::uint8_t(chosen.red()), std::uint8_t(chosen.green()),
                                         std::uint8_t(chosen.blue())}));
}

void TForm1::Image3Click() { ChooseColor(Side::From); }
void TForm1::Image2Click() { ChooseColor(Side::To); }

void TForm1::StartPick(Side side) {
    setCursor(Qt::PointingHandCursor);
    Image1->setCursor(Qt::PointingHandCursor);
    PickFlag(side) = true;
    // The panel takes no input until the pick ends, but is not drawn greyed.
    if (!panelBlocker_)
        panelBlocker_ = std::make_unique<InputBlocker>(
            [panel = Panel2](const QWidget* widget) { return InputBlocker::Within(widget, panel); });
}

void TForm1::Image4Click() { StartPick(Side::From); }
void TForm1::Image5Click() { StartPick(Side::To); }

void TForm1::FinishPick(Side side, QRgb color) {
    WriteFields(side, QColor(color));
    panelBlocker_.reset();
    PickFlag(side) = false;
    unsetCursor();
    Image1->unsetCursor();
    ShowColor(SwatchOf(side), PackColor({std::uint8_t(qRed(color)), std::uint8_t(qGreen(color)),
                                         std::uint8_t(qBlue(color))}));
}

void TForm1::Image1MouseDown(Qt::MouseButton, int x, int y) {
    if (!PickFrom && !PickTo) return;
    // An empty view is given a white picture of its size first, so a pick on it reads white.
    Image1->FillWhiteIfEmpty();
    const QImage& picture = Image1->Image();
    const QRgb color = picture.valid(x, y) ? picture.pixel(x, y) : qRgb(255, 255, 255);
    if (PickFrom) FinishPick(Side::From, color);
    if (PickTo) FinishPick(Side::To, color);
}

void TForm1::Image6Click() {
    const std::uint32_t from = Image7->PixelAt(1, 1);
    const std::uint32_t to = Image8->PixelAt(1, 1);
    const QString fromTexts[] = {Edit1->text(), Edit2->text(), Edit3->text()};
    Edit1->setText(Edit4->text());
    Edit2->setText(Edit5->text());
    Edit3->setText(Edit6->text());
    Edit4->setText(fromTexts[0]);
    Edit5->setText(fromTexts[1]);
    Edit6->setText(fromTexts[2]);
    ShowColor(Image7, to);
    ShowColor(Image8, from);
}

void TForm1::CheckBox1Click() { OverwriteFiles = CheckBox1->isChecked(); }

RecolorSettings TForm1::PanelSettings() const {
    RecolorSettings settings;
    settings.Measure = measure_;
    if (measure_ == MatchMeasure::Box)
        settings.Tolerance = std::uint8_t(ScrollBar1->value());
    else
        settings.MeasureTolerance = measure_ == MatchMeasure::Oklab ? ScrollBar1->value() / 10.0 : ScrollBar1->value();
    settings.Except = Except1->isChecked();
    // Only the low eight bits of each field count: 256 is 0, -1 is 255.
    settings.From.Red = std::uint8_t(FieldValue(Edit1));
    settings.From.Green = std::uint8_t(FieldValue(Edit2));
    settings.From.Blue = std::uint8_t(FieldValue(Edit3));
    settings.To.Red = std::uint8_t(FieldValue(Edit4));
    settings.To.Green = std::uint8_t(FieldValue(Edit5));
    settings.To.Blue = std::uint8_t(FieldValue(Edit6));
    settings.Overwrite = OverwriteFiles;
    settings.SoftEdges = SoftEdges1->isChecked();
    settings.MorePairs = MorePairs;
    settings.ToTransparent = TransparentTo1->isChecked();
    settings.Fill = FillColour;
    return settings;
}

struct TForm1::RunOutcome {
    std::exception_ptr Failure;  // of the run itself (a field without a number), not of a file
    bool Cancelled = false;
    std::size_t Written = 0;
    QStringList Failed;     // "file: why it could not be read or written"
    QStringList Unmatched;  // "file: no matching pixel", written all the same
    QStringList Warnings;   // "file: what it lacks", in the order they came
};

void TForm1::Button1Click() {
    if (Files.Empty()) return;
    const BusyPointer busy{this, Image1, Panel2, ScrollBox1};

    // The settings are read here, before the run leaves this thread. A field that holds no number
    // fails where the run asks for the settings: after the first file is read, before anything is
    // written.
    std::optional<RecolorSettings> settings;
    std::exception_ptr settingsFailure;
    try {
        settings = PanelSettings();
    } catch (...) {
        settingsFailure = std::current_exception();
    }
    const RunOutcome outcome = RunChange([settings, settingsFailure]() -> RecolorSettings {
        if (settingsFailure) std::rethrow_exception(settingsFailure);
        return *settings;
    });
    if (closeAfterRun_) {
        // The window was closed during the run: it stopped after the file in hand, and now goes.
        closeAfterRun_ = false;
        close();
        return;
    }
    // A failure of the run itself stopped it before anything was written.
    if (outcome.Failure) std::rethrow_exception(outcome.Failure);
    // The picture shown, and any listed file, may have been written over.
    if (!CurrentFile.empty()) ShowFile(CurrentFile);
    counting_.reset();
    ScheduleCounts();
    ShowRunSummary(outcome);
}

QString TForm1::RunSummaryHeading(std::size_t written, std::size_t unmatched, std::size_t failed, bool cancelled,
                                  bool overwrite) {
    QString heading = QStringLiteral("%1 %2 written").arg(written).arg(written == 1 ? "file" : "files");
    if (unmatched > 0) heading += QStringLiteral(", %1 with no matching pixel").arg(unmatched);
    if (failed > 0) heading += QStringLiteral(", %1 failed").arg(failed);
    if (!overwrite && written > 0) heading += QStringLiteral(" (written with the prefix 'edited_')");
    if (cancelled) heading += QStringLiteral("; the run was cancelled before the other files");
    return heading + u'.';
}

// A run in which every file was written and changed says so in the notice; any other end is told
// in one summary: how many files were written, how many of them had no pixel to change and how
// many failed, with each failed file, each file left unchanged and what each written file lacks.
void TForm1::ShowRunSummary(const RunOutcome& outcome) {
    if (outcome.Failed.isEmpty() && outcome.Unmatched.isEmpty() && outcome.Warnings.isEmpty()) {
        if (!outcome.Cancelled && !OverwriteFiles)
            CurrentDialogs().ShowNotice(QStringLiteral("files have been edited and saved with the prefix 'edited_'"));
        return;
    }
    CurrentDialogs().ShowWarnings(RunSummaryHeading(outcome.Written, std::size_t(outcome.Unmatched.size()),
                                                    std::size_t(outcome.Failed.size()), outcome.Cancelled,
                                                    OverwriteFiles),
                                  outcome.Failed + outcome.Unmatched + outcome.Warnings);
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (running_) {
        // A run in progress stops after the file in hand, as with Cancel; the window closes then.
        event->ignore();
        closeAfterRun_ = true;
        if (runCancel_ != nullptr) *runCancel_ = true;
        return;
    }
    QMainWindow::closeEvent(event);
}

void TForm1::ShowToleranceTip(int value) {
    const QScrollBar* bar = ScrollBar1;
    // Above the thumb's place on the bar.
    const int span = std::max(1, bar->maximum() - bar->minimum());
    const int x = bar->width() * (value - bar->minimum()) / span;
    QToolTip::showText(bar->mapToGlobal(QPoint(x, -bar->height() - 28)), ToleranceText(measure_, value), ScrollBar1);
}

QString TForm1::ToleranceText(int value) { return QStringLiteral("Tolerance: %1").arg(value); }

QString TForm1::ToleranceText(MatchMeasure measure, int value) {
    switch (measure) {
        case MatchMeasure::Box:
            return ToleranceText(value);
        case MatchMeasure::Fuzz:
            return QStringLiteral("Tolerance: %1 %").arg(value);
        case MatchMeasure::Oklab:
            return QStringLiteral("Tolerance: \u0394E %1").arg(value / 10.0, 0, 'f', 1);
    }
    return ToleranceText(value);
}

void TForm1::SetMeasure(MatchMeasure measure) {
    QAction* entry = measure == MatchMeasure::Box ? MatchBox1 : measure == MatchMeasure::Fuzz ? MatchFuzz1 : MatchOklab1;
    entry->setChecked(true);
    if (measure == measure_) return;
    barValues_[std::size_t(measure_)] = ScrollBar1->value();
    measure_ = measure;
    {
        // One preview for the change, not one for each step of it.
        const QSignalBlocker quiet(ScrollBar1);
        ScrollBar1->setRange(0, measure == MatchMeasure::Box ? 255 : measure == MatchMeasure::Fuzz ? 100 : 1000);
        ScrollBar1->setValue(barValues_[std::size_t(measure)]);
    }
    UpdatePreview();
}

// Runs the batch on a thread of its own while this one goes on painting the window. Input is kept
// away from everything but the progress dialog, which shows once the run has lasted a moment and
// whose Cancel stops the run after the file in hand.
TForm1::RunOutcome TForm1::RunChange(const SettingsSource& settingsFor) {
    const FileList files = Files.Entries();
    const std::size_t total = files.size();

    QProgressDialog progress(this);
    progress.setObjectName("RunProgress");
    progress.setWindowTitle(QString::fromStdString(ApplicationTitle()));
    progress.setWindowModality(Qt::WindowModal);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setRange(0, int(std::min<std::size_t>(total, INT_MAX)));
    progress.setMinimumDuration(ProgressDelayMs);
    progress.setValue(0);
    const InputBlocker blocker([dialog = &progress](const QWidget* widget) { return !InputBlocker::Within(widget, dialog); });

    std::atomic<bool> cancel{false};
    runCancel_ = &cancel;
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> inHand{0};
    connect(&progress, &QProgressDialog::canceled, this, [&cancel] { cancel = true; });
    const auto showProgress = [&] {
        const std::size_t done = written.load();
        const std::size_t current = std::min(inHand.load(), total - 1);
        progress.setLabelText(QStringLiteral("%1 of %2\n%3").arg(current + 1).arg(total).arg(Display(files[current])));
        if (!progress.wasCanceled()) progress.setValue(int(std::min<std::size_t>(done, INT_MAX)));
    };
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, showProgress);
    ticker.start(50);
    showProgress();

    QEventLoop loop;
    RunOutcome outcome;
    BatchOptions options;
    options.Jobs = 0;
    options.Cancel = &cancel;
    options.Encode.Quality = JpegQuality;
    options.Encode.KeepUntouchedJpegBlocks = KeepBlocks1->isChecked();
    options.OnStarting = [&](std::size_t index, const std::string&) { inHand = index; };
    // Gathered on the run's thread, read here once it has ended.
    options.OnWarning = [&](std::size_t, const std::string& path, const std::string& warning) {
        outcome.Warnings << Display(path) + QStringLiteral(": ") + QString::fromStdString(PrintableText(warning));
    };
    // A file that fails is told at the end, with the library's own explanation as the command
    // gives it; the other files are written all the same.
    options.KeepGoing = true;
    options.OnFailure = [&](std::size_t index, const std::string& path, const Error& error) {
        written = index + 1;  // done with, for the progress
        std::string reason = error.what();
        if (!error.Detail().empty()) reason += " (" + error.Detail() + ")";
        outcome.Failed << Display(path) + QStringLiteral(": failed: ") + QString::fromStdString(PrintableText(reason));
    };
    options.OnCounted = [&](std::size_t index, std::uint64_t matches) {
        if (matches == 0)
            outcome.Unmatched << Display(files[index]) + QStringLiteral(": no matching ") +
                                     QString::fromUtf8(CountedOne(PictureKindOf(files[index])));
    };
    options.OnWritten = [&](std::size_t index, const std::string&) {
        written = index + 1;
        ++outcome.Written;
        if (FileWrittenHook) FileWrittenHook(index);
    };
    running_ = true;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                outcome.Cancelled = RunBatch(files, settingsFor, options).Cancelled;
            } catch (...) {
                outcome.Failure = std::current_exception();
            }
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        running_ = false;
        runCancel_ = nullptr;
        throw Error(msg::OutOfResources);
    }
    // Closing the window now cancels the run; so does a close asked for before the run began.
    if (closeAfterRun_) cancel = true;
    loop.exec();
    worker.join();
    running_ = false;
    runCancel_ = nullptr;
    return outcome;
}

void TForm1::Preview1Click() {
    const bool on = Preview1->isChecked();
    if (on && StatusBar1 == nullptr) {
        StatusBar1 = new QStatusBar(this);
        StatusBar1->setObjectName("StatusBar1");
        StatusBar1->setSizeGripEnabled(false);
        StatusLabel1 = new QLabel(StatusBar1);
        StatusLabel1->setObjectName("StatusLabel1");
        StatusBar1->addWidget(StatusLabel1, 1);
        setStatusBar(StatusBar1);
        StatusBar1->hide();
    }
    // The status line is added under the client area, which keeps its size.
    if (StatusBar1 != nullptr && StatusBar1->isVisible() != on) {
        const int line = StatusBar1->sizeHint().height();
        StatusBar1->setVisible(on);
        if (!isMaximized() && !isFullScreen()) resize(width(), height() + (on ? line : -line));
    }
    UpdatePreview();
}

void TForm1::Zoom(int steps, std::optional<QPoint> anchor) {
    if (FitToWindow1->isChecked()) {
        FitToWindow1->setChecked(false);
        FitView();
    }
    const QSize before = Image1->size();
    QScrollBar* horizontal = ScrollBox1->horizontalScrollBar();
    QScrollBar* vertical = ScrollBox1->verticalScrollBar();
    // Where the anchor is on the screen (in the viewport), and which fraction of the view it is at.
    const QPoint at = anchor.value_or(Image1->mapFrom(ScrollBox1->viewport(), ScrollBox1->viewport()->rect().center()));
    const QPoint onScreen = Image1->mapTo(ScrollBox1->viewport(), at);
    const double fx = before.width() > 0 ? (at.x() + 0.5) / before.width() : 0.5;
    const double fy = before.height() > 0 ? (at.y() + 0.5) / before.height() : 0.5;
    if (!Image1->StepZoom(steps)) return;
    Center();
    // The same place of the picture goes back under the anchor's place on the screen.
    const QSize after = Image1->size();
    horizontal->setValue(Image1->x() + int(fx * after.width()) - onScreen.x());
    vertical->setValue(Image1->y() + int(fy * after.height()) - onScreen.y());
    UpdatePreview();
}

void TForm1::ActualSize1Click() {
    if (FitToWindow1->isChecked()) {
        FitToWindow1->setChecked(false);
        FitView();
    }
    Image1->ResetZoom();
    Center();
    UpdatePreview();
}

void TForm1::FitToWindow1Click() {
    FitView();
    Center();
    UpdatePreview();
}

bool TForm1::SoftEdgesShown() const {
    // A format that keeps its pixels (GIF) takes no soft edges.
    return SoftEdges1->isChecked() && (CurrentFile.empty() || TakesSoftEdges(PictureKindOf(CurrentFile)));
}

std::optional<quint64> TForm1::EdgesShown(quint64 edges) const {
    if (!SoftEdgesShown()) return std::nullopt;
    return edges;
}

std::optional<quint64> TForm1::RoughEdges(quint64 edges, quint64 reducedPixels, quint64 pixels) const {
    if (!SoftEdgesShown()) return std::nullopt;
    return RoughMatches(edges, reducedPixels, pixels);
}

QString TForm1::ShownCountText(quint64 matches, quint64 pixels, std::optional<quint64> edges) const {
    const QString unit = CurrentFile.empty() ? QStringLiteral("pixels")
                                             : QString::fromUtf8(CountedMany(PictureKindOf(CurrentFile)));
    const QString count = MatchCountText(matches, pixels, edges, unit);
    if (ShownFrames <= 1) return count;
    const QLocale english(QLocale::English);
    return count + QStringLiteral(" in frame %1 of %2")
                       .arg(english.toString(qulonglong(ShownFrame + 1)), english.toString(qulonglong(ShownFrames)));
}

QString TForm1::MatchCountText(quint64 matches, quint64 pixels, std::optional<quint64> edges, const QString& unit) {
    const QLocale english(QLocale::English);
    const quint64 changed = matches + edges.value_or(0);
    const double share = pixels == 0 ? 0.0 : 100.0 * double(changed) / double(pixels);
    if (edges)
        return QStringLiteral("%1 of %2 %5 (%3 %, %4 on edges)")
            .arg(english.toString(changed), english.toString(pixels), english.toString(share, 'f', 1),
                 english.toString(*edges), unit);
    return QStringLiteral("%1 of %2 %4 (%3 %)")
        .arg(english.toString(matches), english.toString(pixels), english.toString(share, 'f', 1), unit);
}

void TForm1::ShowPreviewStatus(const QString& text) {
    if (StatusLabel1 == nullptr) return;
    // The line starts with the tolerance whenever the preview is on.
    // and says how many pairs there are when there are more than the panel's.
    QString pairs = MorePairs.empty() ? QString() : QStringLiteral("%1 pairs  |  ").arg(1 + MorePairs.size());
    if (FillColour)
        pairs = QStringLiteral("Fill #%1  |  ")
                    .arg(QStringLiteral("%1").arg((unsigned(FillColour->Red) << 16) | (unsigned(FillColour->Green) << 8) | FillColour->Blue, 6, 16, QLatin1Char('0')).toUpper()) +
                pairs;
    StatusLabel1->setText(text.isEmpty() ? text : ToleranceText(measure_, ScrollBar1->value()) + QStringLiteral("  |  ") + pairs + text);
}

quint64 TForm1::RoughMatches(quint64 matches, quint64 reducedPixels, quint64 pixels) {
    if (reducedPixels == 0) return 0;
    // Every pixel of the copy: every pixel of the picture, however the rounding goes.
    if (matches >= reducedPixels) return pixels;
    const double share = std::min(1.0, double(matches) / double(reducedPixels));
    quint64 estimate = quint64(std::llround(share * double(pixels)));
    quint64 unit = 1;
    for (quint64 rest = estimate; rest >= 10'000; rest /= 10) unit *= 10;
    estimate = (estimate + unit / 2) / unit * unit;
    return std::min(estimate, pixels);
}

void TForm1::ShowRenderedPreview(quint64 generation, const QImage& preview, const QImage& scaled, quint64 matches,
                                 quint64 edges, bool rough) {
    if (!Preview1->isChecked()) return;
    const QImage& original = Image1->Image();
    const quint64 pixels = quint64(original.width()) * quint64(original.height());
    if (rough) {
        // Every rough preview of the drag going on, as it comes; none once the full one is asked.
        if (roughSince_ == 0 || generation < roughSince_ || original.cacheKey() != roughPicture_) return;
        Image1->SetRoughPreview(preview, scaled);
        const quint64 reduced = quint64(preview.width()) * quint64(preview.height());
        ShowPreviewStatus(QStringLiteral("about ") + ShownCountText(RoughMatches(matches, reduced, pixels), pixels,
                                                                    RoughEdges(edges, reduced, pixels)));
        return;
    }
    if (generation != previewGeneration_) return;
    Image1->SetPreview(preview, scaled);
    ShowPreviewStatus(ShownCountText(matches, pixels, EdgesShown(edges)));
}

void TForm1::UpdatePreview() {
    ScheduleCounts();  // the counts follow whatever the preview follows
    ++previewGeneration_;
    previewWorker_->Drop();
    const quint64 roughSince = std::exchange(roughSince_, 0);
    const bool on = Preview1->isChecked();
    const QImage& original = Image1->Image();
    if (!on || original.isNull()) {
        Image1->ClearPreview();
        // An empty (0 x 0) picture is a picture with nothing to match.
        ShowPreviewStatus(!on                       ? QString()
                          : Image1->HasPicture()    ? MatchCountText(0, 0)
                                                    : QStringLiteral("No picture"));
        return;
    }
    RecolorSettings settings;
    try {
        settings = PanelSettings();
    } catch (const Error& error) {
        // No number, no preview: the plain picture, and the reason in the status line.
        Image1->ClearPreview();
        ShowPreviewStatus(QStringLiteral("No preview: ") + QString::fromLocal8Bit(error.what()));
        return;
    }
    // What the file's format takes of them (a GIF file keeps its pixels: no soft edges); a file
    // that cannot take them at all (a JPEG file made transparent) has no preview.
    try {
        if (!CurrentFile.empty()) settings = PixelSettings(PictureKindOf(CurrentFile), settings);
    } catch (const Error& error) {
        Image1->ClearPreview();
        ShowPreviewStatus(QStringLiteral("No preview: ") + QString::fromLocal8Bit(error.what()));
        return;
    }
    if (drawing_) {
        // A drawing's preview is its recoloured text, drawn at the size of the drawing shown; its
        // count is of colour values.
        const DrawingPreview drawn = PreviewDrawing(*drawing_, settings, original.size());
        Image1->SetPreview(drawn.Preview);
        ShowPreviewStatus(ShownCountText(drawn.Matches, quint64(drawing_->Picture.Width())));
        return;
    }
    const quint64 pixels = quint64(original.width()) * quint64(original.height());
    const QSize scaledSize = Image1->size() == original.size() ? QSize() : Image1->size();
    if (pixels > quint64(kRoughPreviewPixels) && ScrollBar1->isSliderDown()) {
        roughSince_ = roughSince != 0 && roughPicture_ == original.cacheKey() ? roughSince : previewGeneration_;
        roughPicture_ = original.cacheKey();
        previewWorker_->RequestRough(original, settings, Image1->size(), kRoughPreviewPixels, previewGeneration_);
        return;
    }
    if (pixels > quint64(kPreviewAtOncePixels)) {
        previewWorker_->Request(original, settings, scaledSize, previewGeneration_);
        return;
    }
    const std::optional<RenderedPreview> rendered = RenderPreview(original, settings, scaledSize, 1);
    Image1->SetPreview(rendered->Preview, rendered->Scaled);
    ShowPreviewStatus(ShownCountText(rendered->Matches, pixels, EdgesShown(rendered->Edges)));
}

QString TForm1::EntryCountText(quint64 matches, bool drawing) {
    if (matches == 0) return QStringLiteral("no match");
    if (!drawing) return QLocale(QLocale::English).toString(matches) + QStringLiteral(" px");
    return QLocale(QLocale::English).toString(matches) + (matches == 1 ? QStringLiteral(" value") : QStringLiteral(" values"));
}

bool TForm1::Counting() const {
    if (countsDue_) return true;
    for (int row = 0; row < ListBox1->count(); ++row)
        if (ListBox1->CountOf(row) == FileListBox::CountState::Unknown) return true;
    return false;
}

void TForm1::ScheduleCounts() {
    // Files are added one by one and fields change in bursts: one refresh once they are done.
    if (countsDue_) return;
    countsDue_ = true;
    QTimer::singleShot(0, this, [this] {
        countsDue_ = false;
        RefreshCounts();
    });
}

namespace {
bool SameSettings(const RecolorSettings& a, const RecolorSettings& b) {
    return a.From == b.From && a.To == b.To && a.Tolerance == b.Tolerance && a.MorePairs == b.MorePairs &&
           a.SoftEdges == b.SoftEdges && a.Measure == b.Measure && a.MeasureTolerance == b.MeasureTolerance &&
           a.Except == b.Except && a.ToTransparent == b.ToTransparent && a.Replaces == b.Replaces && a.Fill == b.Fill;
}
}  // namespace

void TForm1::RefreshCounts() {
    std::optional<RecolorSettings> settings;
    if (Preview1->isChecked()) {
        try {
            settings = PanelSettings();
        } catch (const Error&) {
            // A field without a number: nothing to count with.
        }
    }
    if (!settings) {
        counter_->Drop();
        ++countGeneration_;
        counting_.reset();
        for (int row = 0; row < ListBox1->count(); ++row) ListBox1->SetCount(row, FileListBox::CountState::None);
        return;
    }
    const std::vector<std::string>& paths = Files.Entries();
    if (counting_ && counting_->Paths == paths && SameSettings(counting_->Settings, *settings)) return;
    counting_ = CountRequest{paths, *settings};
    for (int row = 0; row < ListBox1->count(); ++row) ListBox1->SetCount(row, FileListBox::CountState::Unknown);
    counter_->Request(paths, *settings, ++countGeneration_);
}

void TForm1::ShowCount(quint64 generation, quint64 index, const QByteArray& path, std::optional<quint64> matches,
                       quint64 pixels, const QString& failure) {
    if (generation != countGeneration_ || index >= Files.Size() || Files[index] != path.toStdString()) return;
    const int row = int(index);
    if (!matches) {
        // A file read well that its format cannot write as asked says so, not that it is unreadable.
        bool refused = false;
        try {
            if (counting_) CheckSettingsFor(PictureKindOf(Files[index]), counting_->Settings);
        } catch (const Error&) {
            refused = true;
        }
        ListBox1->SetCount(row, FileListBox::CountState::Failed,
                           refused ? QStringLiteral("cannot be transparent") : QStringLiteral("cannot be read"), failure);
        return;
    }
    const QLocale english(QLocale::English);
    const PictureKind kind = PictureKindOf(Files[index]);
    const QString tip = QStringLiteral("%1 of %2 %3 change")
                            .arg(english.toString(*matches), english.toString(pixels),
                                 QString::fromUtf8(CountedMany(kind)));
    ListBox1->SetCount(row, FileListBox::CountState::Counted, EntryCountText(*matches, IsDrawing(kind)), tip,
                       *matches);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ClientArea && event->type() == QEvent::Resize) Guarded([&] { FormResize(); });
    if (ScrollBox1 != nullptr && watched == ScrollBox1->viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            const int steps = wheel->angleDelta().y() > 0 ? 1 : wheel->angleDelta().y() < 0 ? -1 : 0;
            const QPoint at = Image1->mapFrom(ScrollBox1->viewport(), wheel->position().toPoint());
            if (steps != 0) Guarded([&] { Zoom(steps, at); });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!LocalFilesOf(event->mimeData()).empty()) event->acceptProposedAction();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
    if (!LocalFilesOf(event->mimeData()).empty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
    const std::vector<std::string> paths = LocalFilesOf(event->mimeData());
    event->acceptProposedAction();
    Guarded([&] { WMDropFiles(paths); });
}

}  // namespace vantrel::ui
