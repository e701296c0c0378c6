#include "ColorUnit.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QUrl>

#include "AboutUnit.h"
#include "Dialogs.h"
#include "Failures.h"
#include "FileListBox.h"
#include "Icons.h"
#include "ImageView.h"
#include "PictureFile.h"

namespace vantrel::ui {

namespace {

QString Display(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
std::string Local(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The local files of a drag, as full paths in the order it reports them.
std::vector<std::string> LocalFilesOf(const QMimeData* mime) {
    std::vector<std::string> paths;
    if (mime == nullptr || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) paths.push_back(Local(url.toLocalFile()));
    return paths;
}

// Connects `action` to `handler`, run inside the guard that shows any failure.
template <typename Handler>
void Wire(QAction* action, TForm1* form, Handler handler) {
    QObject::connect(action, &QAction::triggered, form, [form, handler] { Guarded([&] { (form->*handler)(); }); });
}

}  // namespace

TForm1::TForm1(const std::vector<std::string>& args, QWidget* parent) : QMainWindow(parent) {
    setObjectName("Form1");
    setWindowTitle(QStringLiteral("Vantrel"));
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(11);
    setFont(font);
    setAcceptDrops(true);

    BuildMenus();
    BuildClientArea();

    // The design's client area under the menu bar, centred on the screen.
    resize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));

    FormCreate(args);
}

TForm1::~TForm1() = default;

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
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(11);
    ListBox1->setFont(fixed);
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
    auto* canvas = new QWidget;
    canvas->setObjectName("ScrollBox1Canvas");
    ScrollBox1->setWidget(canvas);
    Image1 = new ImageView(canvas);
    Image1->setObjectName("Image1");
    Image1->setGeometry(0, 0, 105, 105);
    canvas->resize(105, 105);

    setTabOrder(Panel2, ScrollBox1);
    setTabOrder(ScrollBox1, ListBox1);
}

void TForm1::FormCreate(const std::vector<std::string>& args) {
    const filelist::StartupIntake intake = filelist::DecideStartupIntake(args);
    for (const std::string& path : intake.Listed) AddPath(path);
    if (intake.Message != filelist::StartupIntake::Notice::None)
        CurrentDialogs().ShowNotice(QString::fromLatin1(filelist::NoticeText(intake.Message)));
    terminateRequested_ = intake.Terminate;
    // A first file that cannot be shown is reported here; the window still opens with the list,
    // and its scroll extent still follows what was listed.
    if (intake.ShowFirst) Guarded([&] { SetImage(Files[0]); });
    UpdateScrollExtent();
}

void TForm1::SetImage(const std::string& path) {
    Panel2->setVisible(true);
    LoadedPicture loaded = LoadPicture(path);
    Image1->SetPicture(std::move(loaded.Picture));
    Center();
    CurrentFile = path;
}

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
    Center();
}

void TForm1::ClearView() { Image1->ClearPicture(); }

void TForm1::AddPath(std::string path) {
    ListBox1->addItem(Display(path));
    Files.AddPath(std::move(path));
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
    if (!Files.Empty()) SetImage(Files[0]);
}

void TForm1::ClearList1Click() {
    Files.Clear();
    ListBox1->clear();
    ClearView();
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

void TForm1::ListBox1MouseDown(QMouseEvent* event) {
    if (Files.Empty()) return;
    const QListWidgetItem* item = ListBox1->itemAt(event->position().toPoint());
    if (item == nullptr) return;  // the empty space below the last entry
    const int row = ListBox1->row(item);
    if (row >= 0 && std::size_t(row) < Files.Size()) SetImage(Files[std::size_t(row)]);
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
}

void TForm1::ShowFirstOrClear() {
    if (const std::optional<std::size_t> first = Files.EntryToShow())
        SetImage(Files[*first]);
    else
        ClearView();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ClientArea && event->type() == QEvent::Resize) Guarded([&] { FormResize(); });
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
