// The main window in real widgets with real events, its dialogs answered by the test.

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <QDir>
#include <memory>

#include "AboutUnit.h"
#include "Batch.h"
#include "ColorUnit.h"
#include "FakeDialogs.h"
#include "WindowTesting.h"
#include "Failures.h"
#include "FileListBox.h"
#include "Icons.h"
#include "ImageView.h"
#include "PictureFile.h"
#include "Startup.h"
#include "TestSupport.h"
#include "Unit3.h"

using namespace vantrel;
using namespace vantrel::ui;
using vantrel::ui::test::Click;
using vantrel::ui::test::FakeDialogs;
using vantrel::ui::test::Form;
using vantrel::ui::test::Press;
using vantrel::ui::test::WaitForLoading;
using vantrel::ui::test::Type;

namespace {

using Args = std::vector<std::string>;

// Collects the texts the list widget shows, in row order, so a test compares exactly what a person
// sees; paired with ModelOf it checks that the widget and the Files model hold the same paths
// after every change.
QStringList Listed(const TForm1& form) {
    QStringList items;
    for (int i = 0; i < form.ListBox1->count(); ++i) items << form.ListBox1->item(i)->text();
    return items;
}

// Reads the paths from Files.Entries() in their order; comparing this with Listed catches the
// widget and the model falling out of step after an add or a removal.
QStringList ModelOf(const TForm1& form) {
    QStringList entries;
    for (const std::string& path : form.Files.Entries()) entries << QString::fromStdString(path);
    return entries;
}

// Presses the mouse on entry `row` of the list, as a person would.
void PressEntry(TForm1& form, int row, Qt::MouseButton button = Qt::LeftButton) {
    // The click goes to the viewport, where an item view takes its mouse events, at the centre of
    // the row's rectangle, so the row is hit whatever its height.
    const QRect rect = form.ListBox1->visualItemRect(form.ListBox1->item(row));
    QTest::mouseClick(form.ListBox1->viewport(), button, Qt::NoModifier, rect.center());
    // Waits for any picture the press started to finish, so the caller can check CurrentFile and
    // Image1 at once; the result is ignored here and callers check the state themselves.
    WaitForLoading(form);
}

// Drops `urls` on `target` the way a file manager does: drag enter, then the drop itself.
bool DropUrls(QWidget* target, const QList<QUrl>& urls) {
    // The mime data lives on the stack and both events only point at it; this works because
    // sendEvent delivers each event before returning.
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A widget that refuses the drag enter would never get a drop from a real drag, so none is
    // sent and false comes back; the last check of the drop test relies on this for a URL with no
    // local file.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // True only when the drop handler accepted the event, so callers learn whether the window took
    // the URLs.
    return drop.isAccepted();
}

// Counts what a list box's layout does: layout requests, scroll bars shown or hidden, the viewport
// resized, delayed-layout timers. A list that has settled does none of these.
class LayoutActivity : public QObject {
public:
    // Installs this object as a filter on the list, its viewport, both scroll bars and the widgets
    // those bars sit in, so layout work anywhere around the list is counted; destroying the object
    // removes the filters again, which the settling loop relies on.
    explicit LayoutActivity(QListWidget& list) {
        for (QWidget* widget : {static_cast<QWidget*>(&list), list.viewport(),
                                static_cast<QWidget*>(list.horizontalScrollBar()),
                                static_cast<QWidget*>(list.verticalScrollBar()), list.horizontalScrollBar()->parentWidget(),
                                list.verticalScrollBar()->parentWidget()})
            widget->installEventFilter(this);
    }
    // Number of matching events seen since construction; zero over a stretch means the list did no
    // layout work in it.
    int events = 0;

protected:
    // Only counts: returning false lets every event reach its widget unchanged, so the list
    // behaves as it would unwatched; every timer event delivered to these widgets is counted,
    // whatever timer sent it.
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        switch (event->type()) {
            case QEvent::LayoutRequest:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ShowToParent:
            case QEvent::HideToParent:
            case QEvent::Resize:
            case QEvent::Timer: ++events; break;
            default: break;
        }
        return false;
    }
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    // Holds the pictures made in initTestCase; every test reads them through File and Q, and
    // QTemporaryDir removes the folder when the test object goes away.
    QTemporaryDir dir_;
    // Records what the window's dialogs were asked (Notices, Errors, Opened addresses, the number
    // of file dialogs) and holds the queued FileAnswers a file dialog returns; init clears it
    // before each test.
    FakeDialogs dialogs_;
    // Made once in initTestCase from dialogs_ and kept for the whole run, so every test's dialogs
    // go to the same dialogs_.
    std::unique_ptr<ScopedDialogs> scoped_;

    // Builds a path under dir_ without creating anything, so names that do not exist, such as
    // "missing.bmp", are built the same way.
    std::string File(const char* name) const { return (dir_.path() + "/" + name).toStdString(); }

    // 8000 x 8000 gray pixels, a few hundred kilobytes of PNG file.
    void LargePng(const char* name) const {
        // 8000 x 8000 at 8 bits is 64,000,000 bytes to decode, large enough that reading it takes
        // long enough to be watched and interrupted.
        vantrel::Raster gray = vantrel::Raster::Uninitialized(vantrel::PixelLayout::Gray, 8, 8000, 8000);
        // Uninitialized leaves the bytes undefined, so they are all set to one value before
        // saving, which also makes every run write the same file.
        std::fill(gray.Bytes().begin(), gray.Bytes().end(), std::uint8_t(90));
        PictureTraits png;
        png.Kind = PictureKind::Png;
        SavePicture(File(name), vantrel::Image(std::move(gray)), png);
    }
    // Same path as File, as a QString for comparing with list texts and dialog answers.
    QString Q(const char* name) const { return dir_.path() + "/" + name; }

    // The seed gives each file its own pattern, so files of equal size still differ in content.
    void Picture(const char* name, int width, int height, PictureKind kind, unsigned seed = 1) {
        PictureTraits traits;
        traits.Kind = kind;
        SavePicture(File(name), vantrel::test::PatternPicture(width, height, seed), traits);
    }


private slots:
    void initTestCase() {
        // Test mode sends QStandardPaths locations to test folders instead of the user's own.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir_.isValid());
        // Made only after dir_ is checked, so a failed temporary folder stops the run before any
        // dialog is routed.
        scoped_ = std::make_unique<ScopedDialogs>(dialogs_);
        // Sizes here are checked later: a.bmp shows as 120 x 90, b.jpg as 64 x 48, hundred.bmp and
        // wide.bmp in the centring rows.
        Picture("a.bmp", 120, 90, PictureKind::Bmp, 1);
        Picture("b.jpg", 64, 48, PictureKind::Jpeg, 2);
        Picture("wide.bmp", 500, 40, PictureKind::Bmp, 3);
        Picture("hundred.bmp", 100, 50, PictureKind::Bmp, 4);
        // An upper-case extension, to show that the accepted types are matched without regard to
        // case.
        Picture("c.BMP", 30, 20, PictureKind::Bmp, 5);
        // A zero-byte BMP, shown as an empty picture by anEmptyBmpIsShownAsAnEmptyPicture.
        vantrel::test::WriteBytes(File("empty.bmp"), {});
        // Four bytes that open like a BMP under a .jpg name, so the JPEG reader refuses it with
        // its own message.
        vantrel::test::WriteBytes(File("notjpeg.jpg"), {'B', 'M', 0, 0});
    }

    void init() {
        // Runs before every test: earlier tests' records are cleared so comparisons see only this
        // test's dialogs, and with no FileAnswers queued a file dialog is cancelled, as the
        // cancelling test needs.
        dialogs_.Notices.clear();
        dialogs_.Errors.clear();
        dialogs_.Opened.clear();
        dialogs_.FileAnswers.clear();
        dialogs_.FileDialogs = 0;
    }

    void windowHasItsDesignLayout() {
        auto form = Form();
        QVERIFY(form);
        QCOMPARE(form->windowTitle(), QStringLiteral("Vantrel"));
        // The areas tile the client area: ListBox1 is 177 wide, Panel2 and ScrollBox1 start 7
        // pixels right at 184, so 184 + 340 = 524; ScrollBox1 starts 7 below the panel's 145 at
        // 152, so 152 + 305 = 457.
        QCOMPARE(form->ClientArea->size(), QSize(524, 457));
        QCOMPARE(form->ListBox1->geometry(), QRect(0, 0, 177, 457));
        QCOMPARE(form->Panel2->geometry(), QRect(184, 0, 340, 145));
        QCOMPARE(form->ScrollBox1->geometry(), QRect(184, 152, 340, 305));
        QCOMPARE(form->Image1->size(), QSize(105, 105));
        // On a start with no files the panel is hidden; Load Files shows it, even when cancelled.
        QVERIFY(!form->Panel2->isVisible());
        QCOMPARE(form->ListBox1->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(form->ListBox1->font().pixelSize(), 11);
        // Paths line up: a narrow and a wide letter take the same room.
        const QFontMetrics listFont(form->ListBox1->font());
        // Equal advances for 'i' and 'W' mean a fixed-pitch font, so path characters line up in
        // columns.
        QCOMPARE(listFont.horizontalAdvance(QLatin1Char('i')), listFont.horizontalAdvance(QLatin1Char('W')));
        // Every control is found by its name.
        for (const char* name : {"ListBox1", "Panel2", "ScrollBox1", "Image1"})
            QVERIFY2(form->findChild<QWidget*>(name) != nullptr, name);
        for (const char* name : {"Open1", "ClearList1", "Exit1", "About1", "ClearSelected1", "Clearall1"})
            QVERIFY2(form->findChild<QAction*>(name) != nullptr, name);
        // The menus as a person sees them.
        QCOMPARE(form->File1->title(), QStringLiteral("File"));
        // Separators are listed as "-" so the whole File menu, order included, is compared in one
        // value.
        QStringList fileEntries;
        for (const QAction* action : form->File1->actions())
            fileEntries << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(fileEntries, (QStringList{"Load Files", "Clear List", "-", "Exit"}));
        QVERIFY(!form->Open1->icon().isNull());
        // The program's own icon is built in, at the sizes a desktop asks for.
        QCOMPARE(ApplicationIcon().pixmap(QSize(48, 48)).size(), QSize(48, 48));
        QVERIFY(!form->Exit1->icon().isNull());
        QCOMPARE(form->Help1->title(), QStringLiteral("Help"));
        QCOMPARE(form->About1->text(), QStringLiteral("About"));
        QCOMPARE(form->ClearSelected1->text(), QStringLiteral("Clear Selected"));
        QCOMPARE(form->Clearall1->text(), QStringLiteral("Clear all"));
    }

    // Rows run the command-line intake: refused names are dropped with a notice, the rest keep
    // their order, duplicates stay, and an empty first argument means nothing is listed even when
    // a good path follows.
    void startupIntake_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("notices");
        QTest::addColumn<bool>("panelVisible");
        QTest::addColumn<bool>("terminates");
        const QString a = Q("a.bmp");
        const QString c = Q("c.BMP");
        QTest::newRow("mixed") << QStringList{c, "b.xcf", a} << QStringList{c, a}
                               << QStringList{"at least one of the files was an unsupported file type"} << true << false;
        QTest::newRow("all refused") << QStringList{"notes.txt"} << QStringList{}
                                     << QStringList{"unsupported file type"} << false << true;
        QTest::newRow("no arguments") << QStringList{} << QStringList{} << QStringList{} << false << false;
        // The empty first argument stops all intake: a.bmp after it is neither listed nor
        // reported.
        QTest::newRow("empty first argument") << QStringList{"", a} << QStringList{} << QStringList{} << false << false;
        QTest::newRow("all accepted") << QStringList{a, a} << QStringList{a, a} << QStringList{} << true << false;
    }

    void startupIntake() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, notices);
        QFETCH(bool, panelVisible);
        QFETCH(bool, terminates);
        // Arguments are passed as std::string, as the program's startup receives them.
        Args raw;
        for (const QString& arg : args) raw.push_back(arg.toStdString());
        auto form = Form(raw);
        QVERIFY(form);
        QCOMPARE(Listed(*form), listed);
        QCOMPARE(ModelOf(*form), listed);
        QCOMPARE(dialogs_.Notices, notices);
        QVERIFY(dialogs_.Errors.isEmpty());
        QCOMPARE(form->Panel2->isVisible(), panelVisible);
        QCOMPARE(form->TerminateRequested(), terminates);
        // The first listed file is the one shown; with nothing listed CurrentFile stays empty.
        QCOMPARE(QString::fromStdString(form->CurrentFile), listed.isEmpty() ? QString() : listed.front());
        // The first file's size: c.BMP is 30 x 20 and a.bmp adds 90 and 70 to reach 120 x 90; the
        // bool converts to 0 or 1 to pick between them.
        if (!listed.isEmpty()) QCOMPARE(form->Image1->size(), QSize(30 + (listed.front() == Q("a.bmp")) * 90,
                                                                    20 + (listed.front() == Q("a.bmp")) * 70));
        // The extent follows the longest path ever listed, 7 pixels per character plus 4, and the
        // rule is checked on the empty rows too.
        QCOMPARE(form->ListBox1->ScrollExtent(), 7 * int(form->Files.LongestPath()) + 4);
    }

    void startupWithAnUnreadableFirstFileStillOpensAndSetsTheExtent() {
        const std::string missing = File("missing.bmp");
        // The missing file is first, so its failure is what the start shows; a.bmp behind it is
        // listed but not shown in its place.
        auto form = Form({missing, File("a.bmp")});
        QVERIFY(form);
        QCOMPARE(dialogs_.Errors, QStringList{"Cannot open file \"" + QString::fromStdString(missing) +
                                              "\". No such file or directory."});
        // Both paths stay listed: a file that cannot be read is still an entry.
        QCOMPARE(form->Files.Size(), std::size_t(2));
        QVERIFY(form->CurrentFile.empty());
        QVERIFY(form->Panel2->isVisible());
        // The missing path is the longer of the two names, so it sets the extent.
        QCOMPARE(form->ListBox1->ScrollExtent(), 7 * int(missing.size()) + 4);
    }

    void unsupportedCommandLineEndsTheProgramWithAFailureStatus() {
        // Builds all three forms as the program does; with only a refused argument the main form
        // asks to end before the loop runs.
        Windows windows = CreateWindows({"notes.txt"});
        QVERIFY(windows.Form1->TerminateRequested());
        QVERIFY(windows.Form2 && !windows.Form2->isVisible());
        QVERIFY(windows.Form3 && !windows.Form3->isVisible());
        // The main form's AboutBox points at the same TForm2 the windows own.
        QCOMPARE(windows.Form1->AboutBox, windows.Form2.get());
        // The loop ends at once for a start that asked to terminate, with status 1.
        QCOMPARE(RunEventLoop(windows), 1);
    }

    void loadFilesAppendsTheFirstChosenLastAndShowsTheFirstEntry() {
        auto form = Form();
        QVERIFY(form);
        // One queued answer with three files; the file dialog returns them in this order.
        dialogs_.FileAnswers.push_back(QStringList{Q("a.bmp"), Q("b.jpg"), Q("wide.bmp")});
        form->Open1->trigger();
        QVERIFY(WaitForLoading(*form));
        QCOMPARE(dialogs_.FileDialogs, 1);
        // The first chosen file goes to the end: b.jpg and wide.bmp keep their order, a.bmp
        // follows them.
        QCOMPARE(Listed(*form), (QStringList{Q("b.jpg"), Q("wide.bmp"), Q("a.bmp")}));
        QCOMPARE(form->CurrentFile, File("b.jpg"));
        QCOMPARE(form->Image1->size(), QSize(64, 48));
        QVERIFY(form->Panel2->isVisible());
        // Whatever the dialog returns is listed, a name the list would refuse from a drop included.
        dialogs_.FileAnswers.push_back(QStringList{Q("notes.txt")});
        form->Open1->trigger();
        QVERIFY(WaitForLoading(*form));
        QCOMPARE(Listed(*form).back(), Q("notes.txt"));
        // The list was not empty, so adding leaves the current picture as it was.
        QCOMPARE(form->CurrentFile, File("b.jpg"));
        // The new path is one character longer than wide.bmp's, so the extent grows to it.
        QCOMPARE(form->ListBox1->ScrollExtent(), 7 * int(File("notes.txt").size()) + 4);
    }

    void cancellingLoadFilesOnAnEmptyListShowsThePanelAndNothingElse() {
        auto form = Form();
        QVERIFY(form);
        // No answer is queued, so the dialog is cancelled.
        form->Open1->trigger();
        QVERIFY(WaitForLoading(*form));
        QCOMPARE(dialogs_.FileDialogs, 1);
        QVERIFY(form->Panel2->isVisible());
        QVERIFY(form->Files.Empty());
        QVERIFY(!form->Image1->HasPicture());
        QVERIFY(dialogs_.Notices.isEmpty() && dialogs_.Errors.isEmpty());
    }

    void dropsListAcceptedFilesSilentlyAndShowNothing() {
        auto form = Form();
        QVERIFY(form);
        // Five URLs: the .xcf name and the web URL are refused; the other three are taken though
        // none exists in dir_, as a drop only lists paths and reads nothing.
        const QList<QUrl> urls{QUrl::fromLocalFile(Q("c.jpg")), QUrl::fromLocalFile(Q("d.xcf")),
                               QUrl::fromLocalFile(Q("e.bmp")), QUrl("https://example.org/f.bmp"),
                               QUrl::fromLocalFile(Q("g.PNG"))};
        // Anywhere on the window: the list, the picture's area, the window itself.
        for (QWidget* target : {static_cast<QWidget*>(form->ListBox1->viewport()),
                                static_cast<QWidget*>(form->ScrollBox1->viewport()), static_cast<QWidget*>(form.get())})
            QVERIFY(DropUrls(target, urls));
        QStringList expected;
        // Each of the three drops appends the same three accepted paths in order.
        for (int i = 0; i < 3; ++i) expected << Q("c.jpg") << Q("e.bmp") << Q("g.PNG");
        QCOMPARE(Listed(*form), expected);
        // A drop never shows a picture or the panel, even on an empty list.
        QVERIFY(!form->Panel2->isVisible());
        QVERIFY(form->CurrentFile.empty());
        QVERIFY(dialogs_.Notices.isEmpty() && dialogs_.Errors.isEmpty());
        // The three accepted paths have the same length, so any one of them gives the extent.
        QCOMPARE(form->ListBox1->ScrollExtent(), 7 * int(File("c.jpg").size()) + 4);
        // Something with no local file is not taken at all.
        QVERIFY(!DropUrls(form.get(), {QUrl("https://example.org/g.bmp")}));
    }

    // A large picture is read beside the window: the press that asks for it returns while it is
    // still being read ("Loading ..." over the view, the file shown before still current), and a
    // press on another entry meanwhile stops that read and shows the other file; the large one
    // never replaces it.
    void aLargePictureIsReadBesideTheWindowAndANewerPressWins() {
        const vantrel::test::NoCancelGrace noGrace;
        LargePng("large.png");
        auto form = Form({File("a.bmp"), File("large.png"), File("b.jpg")});
        QVERIFY(form);
        // Read before the press, so a rise later shows that the large read was stopped.
        const std::uint64_t stopsBefore = vantrel::CancelWatch::Stops();
        const QRect large = form->ListBox1->visualItemRect(form->ListBox1->item(1));
        // A bare click with no waiting, so the test sees the window while the read is still
        // running.
        QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::NoModifier, large.center());
        QVERIFY(form->Loading());
        QVERIFY(form->LoadingLabel1->isVisible());
        // Up to 60 seconds for the reader to start, for slow machines.
        QTRY_VERIFY_WITH_TIMEOUT(form->ReadingForView(), 60000);  // the read has begun
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        // The selection moves at once, while CurrentFile still names the file shown before.
        QCOMPARE(form->ListBox1->currentRow(), 1);  // the list answered at once
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        // The newer press on b.jpg; PressEntry waits until it is shown.
        PressEntry(*form, 2);
        QCOMPARE(form->CurrentFile, File("b.jpg"));
        QCOMPARE(form->Image1->size(), QSize(64, 48));
        QVERIFY(!form->LoadingLabel1->isVisible());
        QVERIFY2(vantrel::CancelWatch::Stops() > stopsBefore, "the large picture was read to its end");
        // Results the stopped reader may still post arrive during this wait and must not change
        // the view.
        QTest::qWait(100);  // whatever the reader still sends is dropped
        QCOMPARE(form->CurrentFile, File("b.jpg"));
        QVERIFY(dialogs_.Errors.isEmpty());
        // Asked for alone, it is shown once it is read.
        PressEntry(*form, 1);
        QCOMPARE(form->CurrentFile, File("large.png"));
        // The view holds the picture at its full 8000 x 8000, not a scaled copy.
        QCOMPARE(form->Image1->Image().size(), QSize(8000, 8000));
    }

    // While a large picture is read (and read again by the per-file count), every click and key
    // is answered at once: the event loop never stands still for long, however the entries are
    // pressed, the fields typed in and the picture asked for again.
    void theWindowAnswersEveryEventWhileALargePictureIsRead() {
        LargePng("large.png");
        auto form = Form({File("a.bmp"), File("large.png"), File("b.jpg")});
        QVERIFY(form);
        form->Preview1->trigger();
        // Fit to window makes every paint scale the large picture, so painting is timed too.
        form->FitToWindow1->trigger();  // the large picture is drawn scaled down
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        // A 5 ms timer measures the loop: any gap between two timeouts much longer than the
        // interval means the loop was blocked for that long.
        QTimer tick;
        tick.setInterval(5);
        connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            // The first gap is measured from clock.start(), so a stall before the first tick
            // counts as well.
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        tick.start();
        // Presses without waiting for the load to finish, so requests pile on top of a running
        // read.
        const auto click = [&](int row) {
            const QRect rect = form->ListBox1->visualItemRect(form->ListBox1->item(row));
            QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
            QTest::qWait(20);
        };
        // Three rounds: ask for the large file, type into Edit4, press another entry, erase what
        // was typed.
        for (int round = 0; round < 3; ++round) {
            click(1);
            QTest::keyClicks(form->Edit4, QStringLiteral("12"));
            QTest::qWait(30);
            // Round 0 presses row 0, round 1 row 2, round 2 row 0 again.
            click(round % 2 == 0 ? 0 : 2);
            QTest::keyClick(form->Edit4, Qt::Key_Backspace);
            QTest::keyClick(form->Edit4, Qt::Key_Backspace);
            QTest::qWait(30);
        }
        click(1);
        // The last press on the large file is left to finish before the counting steps.
        QVERIFY(WaitForLoading(*form));
        QCOMPARE(form->CurrentFile, File("large.png"));
        // Typing into Edit1 starts the per-file count over the large picture; the wait lasts until
        // it ends.
        QTest::keyClicks(form->Edit1, QStringLiteral("9"));
        QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 120000);
        QTest::keyClick(form->Edit1, Qt::Key_Backspace);  // a preview of the large picture
        QTRY_VERIFY_WITH_TIMEOUT(form->Image1->ShowsPreview(), 120000);
        QTest::qWait(50);
        tick.stop();
        // 100 ms, multiplied by kSanitizerSlowdown for runs with a sanitizer.
        const qint64 limit = 100 * vantrel::test::kSanitizerSlowdown;
        // The longest gap is logged whether or not the check passes.
        qInfo("longest %lld", longest);
        QVERIFY2(longest < limit, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longest)));
    }

    void pressingAnEntryShowsIt() {
        auto form = Form({File("a.bmp"), File("b.jpg"), File("wide.bmp")});
        QVERIFY(form);
        PressEntry(*form, 1);
        QCOMPARE(form->CurrentFile, File("b.jpg"));
        QCOMPARE(form->Image1->size(), QSize(64, 48));
        // A right press shows the entry too, and the list's pop-up menu opens.
        PressEntry(*form, 2, Qt::RightButton);
        QCOMPARE(form->CurrentFile, File("wide.bmp"));
        const QPoint at = form->ListBox1->visualItemRect(form->ListBox1->item(2)).center();
        // QTest's click does not raise a context menu event, so one is sent to the viewport at the
        // entry's centre.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, form->ListBox1->viewport()->mapToGlobal(at));
        QApplication::sendEvent(form->ListBox1->viewport(), &menu);
        QTRY_VERIFY(form->PopupMenu1->isVisible());
        // The pop-up holds exactly these two actions, in this order.
        QCOMPARE(form->PopupMenu1->actions(), (QList<QAction*>{form->ClearSelected1, form->Clearall1}));
        form->PopupMenu1->hide();
        // Below the last entry nothing is shown.
        QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(20, form->ListBox1->viewport()->height() - 5));
        QCOMPARE(form->CurrentFile, File("wide.bmp"));
    }

    void clearingCommands() {
        auto form = Form({File("a.bmp"), File("b.jpg"), File("c.BMP"), File("wide.bmp")});
        QVERIFY(form);
        // Saved before clearing, to show later that clearing never shrinks the extent.
        const int extent = form->ListBox1->ScrollExtent();

        // Clear Selected: the second and fourth go, the first of the rest is shown.
        PressEntry(*form, 1);
        const QRect fourth = form->ListBox1->visualItemRect(form->ListBox1->item(3));
        // Control adds the fourth entry to the selection the first press made.
        QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::ControlModifier, fourth.center());
        form->ClearSelected1->trigger();
        QVERIFY(WaitForLoading(*form));
        QCOMPARE(Listed(*form), (QStringList{Q("a.bmp"), Q("c.BMP")}));
        QCOMPARE(ModelOf(*form), Listed(*form));
        // After Clear Selected the first remaining entry is shown.
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        QVERIFY(form->Image1->HasPicture());

        // Clear all and Clear List: everything goes, the view is cleared, the rest stays.
        form->Clearall1->trigger();
        QVERIFY(WaitForLoading(*form));
        QVERIFY(form->Files.Empty() && form->ListBox1->count() == 0);
        QVERIFY(!form->Image1->HasPicture());
        // The view keeps a.bmp's size and CurrentFile keeps its name, though no picture is left.
        QCOMPARE(form->Image1->size(), QSize(120, 90));
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        QCOMPARE(form->ListBox1->ScrollExtent(), extent);
        QVERIFY(form->Panel2->isVisible());

        // WMDropFiles adds the path as a drop would, without building drag events.
        form->WMDropFiles({File("a.bmp")});

        QVERIFY(WaitForLoading(*form));
        form->ClearList1->trigger();
        QVERIFY(WaitForLoading(*form));
        QVERIFY(form->Files.Empty() && form->ListBox1->count() == 0);

        // Clear Selected on what empties the list clears the view.
        form->WMDropFiles({File("b.jpg")});
        QVERIFY(WaitForLoading(*form));
        PressEntry(*form, 0);
        QVERIFY(form->Image1->HasPicture());
        form->ClearSelected1->trigger();
        QVERIFY(WaitForLoading(*form));
        QVERIFY(form->Files.Empty());
        QVERIFY(!form->Image1->HasPicture());
    }

    void deleteAndOtherKeysShowTheFirstEntry() {
        auto form = Form({File("a.bmp"), File("b.jpg"), File("wide.bmp")});
        QVERIFY(form);
        PressEntry(*form, 2);
        QCOMPARE(form->CurrentFile, File("wide.bmp"));
        // An arrow key moves the selection but shows the first entry, not the one it moves to.
        Press(form->ListBox1, Qt::Key_Up);
        QCOMPARE(form->ListBox1->currentRow(), 1);
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        // Delete removes the selection; the first entry is shown again.
        PressEntry(*form, 0);
        // Only row 0 is selected, so only a.bmp goes and the new first entry, b.jpg, is shown.
        Press(form->ListBox1, Qt::Key_Delete);
        QCOMPARE(Listed(*form), (QStringList{Q("b.jpg"), Q("wide.bmp")}));
        QCOMPARE(form->CurrentFile, File("b.jpg"));
        // Every selected entry goes at once; an empty list clears the view.
        Press(form->ListBox1, Qt::Key_A, Qt::ControlModifier);
        Press(form->ListBox1, Qt::Key_Delete);
        QVERIFY(form->Files.Empty());
        QVERIFY(!form->Image1->HasPicture());
        QVERIFY(dialogs_.Errors.isEmpty());
    }

    // Three ways a file can fail: missing, wrong content for its name, and a folder; each row
    // gives the exact message the error dialog receives.
    void aFileThatCannotBeShownLeavesTheViewAsItWas_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "gone.bmp"
                                 << "Cannot open file \"" + Q("gone.bmp") + "\". No such file or directory.";
        // A file the message does not name is named before it, with the library's explanation.
        QTest::newRow("a BMP named .jpg") << "notjpeg.jpg"
                                          << Q("notjpeg.jpg") + ": JPEG error #53 (Not a JPEG file: starts with 0x42 0x4d)";
        // An empty name selects dir_ itself, so the path is a folder.
        QTest::newRow("a folder") << "" << "Cannot open file \"" + dir_.path() + "\". Is a directory.";
    }

    void aFileThatCannotBeShownLeavesTheViewAsItWas() {
        QFETCH(QString, name);
        QFETCH(QString, message);
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        const QPoint place = form->Image1->pos();
        // A folder row uses dir_'s own path; the others a file under it.
        const std::string path = name.isEmpty() ? dir_.path().toStdString() : File(qPrintable(name));
        // Appended as the second entry, so pressing row 1 tries it.
        form->AddPath(path);
        PressEntry(*form, 1);
        // Exactly one error, while the view keeps a.bmp's size, place and picture.
        QCOMPARE(dialogs_.Errors, QStringList{message});
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        QCOMPARE(form->Image1->size(), QSize(120, 90));
        QCOMPARE(form->Image1->pos(), place);
        QVERIFY(form->Image1->HasPicture());
        // Called directly, the failure goes to the caller and changes nothing either.
        QVERIFY_THROWS_EXCEPTION(Error, form->SetImage(path));
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        QCOMPARE(form->Image1->size(), QSize(120, 90));
    }

    void anEmptyBmpIsShownAsAnEmptyPicture() {
        auto form = Form({File("empty.bmp")});
        QVERIFY(form);
        QVERIFY(dialogs_.Errors.isEmpty());
        QCOMPARE(form->CurrentFile, File("empty.bmp"));
        // The empty picture has size 0 x 0 and is placed at the centre: 340 / 2 = 170, and 305 / 2
        // = 152 with integer division.
        QCOMPARE(form->Image1->size(), QSize(0, 0));
        QCOMPARE(form->Image1->pos(), QPoint(170, 152));
    }

    void centring_data() {
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QPoint>("place");
        // Centre = (area - picture) / 2 with integer division: (340 - 120) / 2 = 110 and (305 -
        // 90) / 2 = 107; for hundred.bmp (341 - 100) / 2 = 120, (305 - 50) / 2 = 127; wide.bmp is
        // wider than 340, so x is 0 and (305 - 40) / 2 = 132.
        QTest::newRow("smaller") << QSize(340, 305) << "a.bmp" << QPoint(110, 107);
        QTest::newRow("odd excess") << QSize(341, 305) << "hundred.bmp" << QPoint(120, 127);
        QTest::newRow("wider, less tall") << QSize(340, 305) << "wide.bmp" << QPoint(0, 132);
    }

    void centring() {
        QFETCH(QSize, area);
        QFETCH(QString, picture);
        QFETCH(QPoint, place);
        auto form = Form();
        QVERIFY(form);
        form->ScrollBox1->resize(area);
        form->SetImage(File(qPrintable(picture)));
        QCOMPARE(form->Image1->pos(), place);
        const bool scrollsSideways = form->Image1->width() > form->ScrollBox1->viewport()->width();
        // QTRY because the scroll range is updated after the layout runs; the bar has range only
        // when the picture is wider than the viewport.
        QTRY_COMPARE(form->ScrollBox1->horizontalScrollBar()->maximum() > 0, scrollsSideways);
    }

    void resizingKeepsTheAreasAndCentresAgain() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        const QSize extra(200, 120);
        // The window grows 200 wide and 120 tall.
        form->resize(form->size() + extra);
        QTRY_COMPARE(form->ClientArea->size(), QSize(524, 457) + extra);
        // The picture area takes all the extra width and height, the list only the height, and the
        // panel keeps its size and place.
        QCOMPARE(form->ScrollBox1->geometry(), QRect(184, 152, 340 + 200, 305 + 120));
        QCOMPARE(form->ListBox1->geometry(), QRect(0, 0, 177, 457 + 120));
        QCOMPARE(form->Panel2->geometry(), QRect(184, 0, 340, 145));
        // Re-centred in the grown area: (540 - 120) / 2 = 210 and (425 - 90) / 2 = 167.
        QCOMPARE(form->Image1->pos(), QPoint((540 - 120) / 2, (425 - 90) / 2));
        // Below the panel's corner the picture's area has no room left, and nothing breaks.
        form->resize(150, 100);
        QTRY_COMPARE(form->ScrollBox1->size(), QSize(0, 0));
        // The list still fills the client area's height.
        QCOMPARE(form->ListBox1->height(), form->ClientArea->height());
    }

    // The empty list says how to fill it, in light text; a listed file takes its place.
    void theEmptyListCarriesAHint() {
        // How much is drawn on the list's background, and how dark its darkest pixel is.
        struct Drawn {
            // Pixels that differ from the list's base colour.
            int pixels = 0;
            // Lightness of the darkest such pixel; 255 when nothing is drawn.
            int darkest = 255;
        };
        const auto drawn = [](FileListBox* list) {
            // Grabs the viewport as painted and compares every pixel with the palette's Base
            // colour, so anything drawn counts, hint or entry.
            const QImage shot = list->viewport()->grab().toImage();
            const QColor base = list->palette().color(QPalette::Base);
            Drawn d;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    if (c == base) continue;
                    ++d.pixels;
                    d.darkest = std::min(d.darkest, c.lightness());
                }
            return d;
        };
        auto form = Form();
        QVERIFY(form);
        // The disabled text colour's lightness is the yardstick for the hint's light text.
        const int light = form->ListBox1->palette().color(QPalette::Disabled, QPalette::Text).lightness();
        QCOMPARE(FileListBox::EmptyHint(), QStringLiteral("Drop pictures here, or use File > Load Files"));
        const Drawn empty = drawn(form->ListBox1);
        QVERIFY(empty.pixels > 50);
        // Antialiased edges blend toward the base and are lighter still, so no pixel darker than
        // the hint colour, minus a margin of 8, may appear.
        QVERIFY(empty.darkest >= light - 8);  // light text only
        form->WMDropFiles({File("a.bmp")});
        QVERIFY(WaitForLoading(*form));
        // QTRY because the entry is painted after the drop; its text is much darker than the hint.
        QTRY_VERIFY(drawn(form->ListBox1).darkest < light - 40);  // the entry, in the list's own text
        form->ClearList1->trigger();
        QVERIFY(WaitForLoading(*form));
        // Once the list is empty again the hint is drawn again.
        QVERIFY(drawn(form->ListBox1).pixels > 50);
    }

    void theListScrollsSidewaysToItsExtent() {
        auto form = Form();
        QVERIFY(form);
        // A 65-character path: "/", 60 x, ".bmp"; 7 * 65 + 4 = 459.
        form->WMDropFiles({"/" + std::string(60, 'x') + ".bmp"});
        QVERIFY(WaitForLoading(*form));
        const int extent = 7 * 65 + 4;
        QCOMPARE(form->ListBox1->ScrollExtent(), extent);
        // The bar scrolls exactly far enough to bring the extent's right edge into the viewport.
        QTRY_COMPARE(form->ListBox1->horizontalScrollBar()->maximum(),
                     extent - form->ListBox1->viewport()->width());
        // The extent never shrinks: after Clear List a short entry still scrolls as far.
        form->ClearList1->trigger();
        QVERIFY(WaitForLoading(*form));
        // "/s.bmp" has 6 characters, yet the extent stays 459 from the longer path listed earlier.
        form->WMDropFiles({"/s.bmp"});
        QVERIFY(WaitForLoading(*form));
        QCOMPARE(form->ListBox1->ScrollExtent(), extent);
        QTRY_COMPARE(form->ListBox1->horizontalScrollBar()->maximum(),
                     extent - form->ListBox1->viewport()->width());
    }

    // Whatever the paths' lengths, once an entry joins or leaves the list its layout settles: the
    // event loop goes quiet and the scroll bar keeps its state.
    void theListSettlesAfterEveryChange_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("step");
        // Lengths around the list's width are tried with every way an entry is added or removed,
        // 35 rows in all.
        for (int length : {12, 25, 26, 32, 40, 55, 70})
            for (const char* step : {"start", "Clear List", "Clear all", "Clear Selected", "Delete"})
                QTest::addRow("%d, %s", length, step) << length << QString(step);
    }

    void theListSettlesAfterEveryChange() {
        QFETCH(int, length);
        QFETCH(QString, step);
        // "/", length - 5 x, and ".bmp" make exactly `length` characters, which holds for every
        // length here, all at least 5.
        const std::string longPath = "/" + std::string(std::size_t(length) - 5, 'x') + ".bmp";
        // Except on "start", c.BMP comes first, so the long path is entry 1, the one the removal
        // steps press.
        std::unique_ptr<TForm1> form = Form(step == "start" ? Args{longPath} : Args{File("c.BMP"), longPath});
        QVERIFY(form);
        FileListBox* list = form->ListBox1;
        if (step == "Clear List") {
            form->ClearList1->trigger();
            QVERIFY(WaitForLoading(*form));
        } else if (step == "Clear all") {
            form->Clearall1->trigger();
            QVERIFY(WaitForLoading(*form));
        } else if (step == "Clear Selected") {
            PressEntry(*form, 1);
            form->ClearSelected1->trigger();
            QVERIFY(WaitForLoading(*form));
        } else if (step == "Delete") {
            PressEntry(*form, 1);
            // Delete needs no WaitForLoading here, as the removal shows nothing that must load
            // first.
            Press(list, Qt::Key_Delete);
        }
        // Settled: a stretch of 300 ms with no layout activity at all, and the scroll bar as it
        // was before it. A list that lays itself out again and again never gets there; a busy
        // machine only takes longer, so the stretch is looked for up to 40 times.
        QScrollBar* bar = list->horizontalScrollBar();
        bool settled = false;
        // Each attempt builds a fresh counter that starts at 0; it is destroyed at the end of the
        // attempt, which removes its filters.
        for (int attempt = 0; attempt < 40 && !settled; ++attempt) {
            LayoutActivity activity(*list);
            const bool visible = bar->isVisible();
            const int maximum = bar->maximum();
            QTest::qWait(300);
            // An attempt counts only if no event was seen and the bar's visibility and maximum are
            // what they were when it began.
            settled = activity.events == 0 && bar->isVisible() == visible && bar->maximum() == maximum;
        }
        QVERIFY(settled);
        // The extent never shrinks, so it follows the longest path listed at any time, c.BMP's
        // full path included even after it is removed.
        const int longest = step == "start" ? length : std::max(length, int(File("c.BMP").size()));
        QCOMPARE(list->ScrollExtent(), 7 * longest + 4);
    }

    // A full stop is added after a letter, a digit or a slash, never after an existing full stop,
    // closing quote, closing parenthesis or comma, and never to an empty message; "\r\n" becomes
    // "\n" before the rule applies.
    void errorBoxAddsAFullStopByTheRule_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Stream read error" << "Stream read error.";
        QTest::newRow("digit") << "JPEG error #42" << "JPEG error #42.";
        QTest::newRow("full stop") << "Done." << "Done.";
        QTest::newRow("closing quote") << "named 'x'" << "named 'x'";
        QTest::newRow("closing double quote") << "Say \"x\"" << "Say \"x\"";
        QTest::newRow("closing parenthesis") << "JPEG error #53 (Not a JPEG file)" << "JPEG error #53 (Not a JPEG file)";
        QTest::newRow("comma") << "a," << "a,";
        QTest::newRow("slash") << "dir/" << "dir/.";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("system error") << "System Error.  Code: 12.\r\nCannot allocate memory"
                                      << "System Error.  Code: 12.\nCannot allocate memory.";
    }

    void errorBoxAddsAFullStopByTheRule() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        // Guarded catches the thrown Error and hands its text to the error dialog, which records
        // it in dialogs_.Errors.
        Guarded([&] { throw Error(message.toStdString()); });
        QCOMPARE(dialogs_.Errors, QStringList{shown});
    }

    void guardShowsEveryKindOfFailureAndGoesOn() {
        Guarded([] { throw std::runtime_error("plain failure"); });
        // A failed allocation is shown as the system error text, with the full stop rule applied.
        Guarded([] { throw std::bad_alloc(); });
        bool ran = false;
        // A body that throws nothing just runs, and adds no error.
        Guarded([&] { ran = true; });
        QVERIFY(ran);
        QCOMPARE(dialogs_.Errors,
                 (QStringList{"plain failure.", "System Error.  Code: 12.\nCannot allocate memory."}));
    }

    void applicationTitle_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("title");
        // The title is the last path component cut at its first dot, with one capital letter
        // followed by lower case: "VANTREL.EXE" becomes "Vantrel" and "my.prog.bin" "My".
        QTest::newRow("plain") << "/usr/bin/vantrel" << "Vantrel";
        QTest::newRow("capitals and extension") << "C/VANTREL.EXE" << "Vantrel";
        QTest::newRow("first dot cuts") << "my.prog.bin" << "My";
        // The dot sits in a folder, not in the last component, so it cuts nothing.
        QTest::newRow("dot in a folder") << "/opt/a.b/vantrel" << "Vantrel";
    }

    void applicationTitle() {
        QFETCH(QString, program);
        QFETCH(QString, title);
        QCOMPARE(QString::fromStdString(ApplicationTitleFrom(program.toStdString())), title);
    }

    void aboutBoxShowsItsTextsAndOpensTheAddress() {
        // Built with all three forms so the main form's About action opens this TForm2.
        Windows windows = CreateWindows({});
        TForm2& about = *windows.Form2;
        QCOMPARE(about.windowTitle(), QStringLiteral("About"));
        QCOMPARE(about.size(), QSize(233, 210));
        QCOMPARE(about.Panel1->geometry(), QRect(8, 8, 217, 161));
        QCOMPARE(about.Label1->text(), QStringLiteral("Vantrel"));
        QCOMPARE(about.Label5->text(), QStringLiteral("Version 1.1"));
        QCOMPARE(about.Label4->text(), QString::fromLatin1(kProjectWebAddress));
        QCOMPARE(about.BitBtn1->geometry(), QRect(80, 176, 75, 25));
        QCOMPARE(about.BitBtn1->text(), QStringLiteral("&Close"));
        QVERIFY(!about.Label2->text().isEmpty() && !about.Label3->text().isEmpty());

        // About opens the box modally; a click on the address opens it and leaves the box open;
        // Close ends it.
        bool wasModal = false;
        bool stayedOpen = false;
        // Queued before the trigger: trigger blocks in the box's modal loop, and that loop runs
        // the lambda, which finds the box modal, clicks the address and then Close.
        QTimer::singleShot(0, [&] {
            wasModal = QApplication::activeModalWidget() == &about;
            QTest::mouseClick(about.Label4, Qt::LeftButton);
            stayedOpen = about.isVisible();
            QTest::mouseClick(about.BitBtn1, Qt::LeftButton);
        });
        windows.Form1->About1->trigger();
        QVERIFY(wasModal);
        QVERIFY(stayedOpen);
        // Checked after trigger returns, which happens only once Close has ended the modal box.
        QVERIFY(!about.isVisible());
        // Exactly one address was opened, the one the label shows.
        QCOMPARE(dialogs_.Opened, std::vector<QUrl>{QUrl(QString::fromLatin1(kProjectWebAddress))});
    }

    void qualityDialogIsMadeHiddenAndFollowsItsBar() {
        Windows windows = CreateWindows({});
        TForm3& quality = *windows.Form3;
        QVERIFY(!quality.isVisible());
        QCOMPARE(quality.windowTitle(), QStringLiteral("Quality for JPEG and WebP"));
        QCOMPARE(quality.size(), QSize(208, 130));
        // It starts at the quality files are written at, not at 100.
        QCOMPARE(quality.ScrollBar1->value(), 90);
        QCOMPARE(quality.Label2->text(), QStringLiteral("90 %"));
        // The label follows the bar at once, with no event loop between.
        quality.ScrollBar1->setValue(37);
        QCOMPARE(quality.Label2->text(), QStringLiteral("37 %"));
        QCOMPARE(quality.ScrollBar1->maximum(), 100);
    }

    // Options > Quality for JPEG and WebP opens the dialog at the quality in use; OK makes its value the
    // quality of later runs, closing it otherwise leaves it.
    void theQualityDialogSetsTheQualityOfLaterRuns() {
        Windows windows = CreateWindows({File("b.jpg")});
        TForm1& form = *windows.Form1;
        TForm3& box = *windows.Form3;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QStringList menus;
        for (const QAction* action : form.MainMenu1->actions()) menus << action->text();
        QCOMPARE(menus, (QStringList{"File", "View", "Options", "Help"}));
        QStringList options;
        for (const QAction* action : form.Options1->actions()) options << action->text();
        QCOMPARE(options, (QStringList{"Quality for JPEG and WebP...", "Keep Untouched JPEG Blocks", "Soft Edges",
                                       "Fill Transparency...", "Colour Pairs...", "Matching"}));
        QStringList matching;
        for (const QAction* action : form.Matching1->actions()) matching << action->text();
        QCOMPARE(matching, (QStringList{"Box", "Fuzz %", "Perceptual", "", "Everything Except FROM"}));
        QCOMPARE(form.JpegQuality1->text(), QStringLiteral("Quality for JPEG and WebP..."));
        // Queues the answer on the box before it is opened; the modal loop the trigger starts runs
        // it, setting the bar and then accepting with Button1 or rejecting.
        const auto answer = [&box](int value, bool ok) {
            QTimer::singleShot(0, &box, [&box, value, ok] {
                box.ScrollBar1->setValue(value);
                ok ? Click(box.Button1) : box.reject();
            });
        };
        // Rejected: the 50 on the bar is not kept and the quality stays 90.
        answer(50, false);
        form.JpegQuality1->trigger();
        QCOMPARE(form.JpegQuality, 90);
        answer(50, true);
        form.JpegQuality1->trigger();
        QCOMPARE(form.JpegQuality, 50);
        // Opened again, it shows the quality in use.
        QTimer::singleShot(0, &box, [&box] { box.reject(); });
        form.JpegQuality1->trigger();
        QCOMPARE(box.ScrollBar1->value(), 50);

        // CHANGE writes at that quality: as the engine's run at 50 does, not at 90.
        QTemporaryDir copies;
        const std::string copy = (copies.path() + "/b.jpg").toStdString();
        std::filesystem::copy_file(File("b.jpg"), copy);
        RecolorSettings settings;  // the panel's start: white to white
        // From and To both white, as the panel starts.
        settings.From = settings.To = {255, 255, 255};
        BatchOptions at50;
        at50.Encode.Quality = 50;
        // The reference: the engine run at quality 50 writes edited_b.jpg next to the copy.
        RunBatch({copy}, [&] { return settings; }, at50);
        // Removes any earlier output, so the bytes read below come from this click.
        std::filesystem::remove(File("edited_b.jpg"));
        Click(form.Button1);
        const auto written = vantrel::test::ReadBytes(File("edited_b.jpg"));
        // The window's output matches the quality 50 reference byte for byte.
        QCOMPARE(written, vantrel::test::ReadBytes((copies.path() + "/edited_b.jpg").toStdString()));
        // A run with default options rewrites the reference; that it differs shows the quality
        // setting changes the output at all.
        RunBatch({copy}, [&] { return settings; });
        QVERIFY(written != vantrel::test::ReadBytes((copies.path() + "/edited_b.jpg").toStdString()));
        std::filesystem::remove(File("edited_b.jpg"));

        // Keep Untouched JPEG Blocks, off at start: CHANGE then writes as the engine does with it.
        QCOMPARE(form.KeepBlocks1->text(), QStringLiteral("Keep Untouched JPEG Blocks"));
        // A checkable action, unchecked at start; triggering it below turns it on.
        QVERIFY(form.KeepBlocks1->isCheckable() && !form.KeepBlocks1->isChecked());
        form.KeepBlocks1->trigger();
        BatchOptions keep;
        keep.Encode.KeepUntouchedJpegBlocks = true;
        // Reference run with KeepUntouchedJpegBlocks set, to compare with the window's output.
        RunBatch({copy}, [&] { return settings; }, keep);
        Click(form.Button1);
        QCOMPARE(vantrel::test::ReadBytes(File("edited_b.jpg")),
                 vantrel::test::ReadBytes((copies.path() + "/edited_b.jpg").toStdString()));
        std::filesystem::remove(File("edited_b.jpg"));
    }

    void exitClosesTheWindow() {
        auto form = Form();
        QVERIFY(form);
        form->Exit1->trigger();
        // Exit hides the window.
        QVERIFY(!form->isVisible());
    }

    void settingsFilesAreNeitherReadNorWritten_data() {
        QTest::addColumn<bool>("isolated");
        QTest::newRow("without isolation the probe sees and writes settings") << false;
        QTest::newRow("the program's own run") << true;
    }

    // The real file and colour dialogs, in a program of their own so that whatever Qt writes when
    // the program ends is seen too.
    void settingsFilesAreNeitherReadNorWritten() {
        QFETCH(bool, isolated);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.path() + "/config";
        // The folder Qt's own settings may go into, made up front so the probe finds it in place.
        QVERIFY(QDir().mkpath(config + "/QtProject"));
        {
            QSettings planted(config + "/QtProject.conf", QSettings::IniFormat);
            // A planted custom colour: a run that reads settings reports it, one that does not
            // reports white.
            planted.setValue("Qt/customColors/0", 0x123456u);
            planted.sync();
        }
        // Snapshot of the whole home folder before the probe, to see whether anything was written.
        const QByteArray before = Snapshot(home.path());

        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME and XDG_CONFIG_HOME point into the temporary home, so the probe's settings files
        // are looked for and written only there.
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", config);
        // The offscreen platform lets the probe build its dialogs without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        probe.setProcessEnvironment(env);
        // The isolated row passes no arguments; the other passes "--no-isolation" to show that the
        // planted colour and the snapshot would catch reads and writes.
        probe.start(QStringLiteral(VANTREL_SETTINGS_PROBE), isolated ? QStringList{} : QStringList{"--no-isolation"});
        QVERIFY(probe.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed();
        // On failure the message carries the probe's output and its error stream.
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
                 qPrintable(output + probe.readAllStandardError()));
        const QByteArray after = Snapshot(home.path());
        if (isolated) {
            // Isolated: the planted colour is not read and the home folder is unchanged, byte for
            // byte.
            QCOMPARE(output, QStringLiteral("first custom colour #ffffff"));
            QCOMPARE(after, before);
        } else {
            // Not isolated: the planted colour is read and something is written, so both checks
            // can see a difference.
            QCOMPARE(output, QStringLiteral("first custom colour #123456"));
            QVERIFY(after != before);
        }
    }

    void signalsEndTheProgramLikeExit_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    // The program itself, sent a signal once it runs: it ends normally and leaves no folder of
    // its own behind.
    void signalsEndTheProgramLikeExit() {
        QFETCH(int, signal);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QTemporaryDir runtime;  // Qt's own, kept apart
        // The program's temporary files go into temp, so its own folder can be watched appearing
        // and going.
        env.insert("TMPDIR", temp.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        // Started on a.bmp, so the window opens with a picture.
        program.start(QStringLiteral(VANTREL_PROGRAM), QStringList{Q("a.bmp")});
        QVERIFY(program.waitForStarted(10000));
        // Its run-only settings folder exists once it is up, and the window a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(temp.path()).isEmpty(), 10000);
        // A further 300 ms so the window is up before the signal arrives.
        QTest::qWait(300);
        ::kill(pid_t(program.processId()), signal);
        QVERIFY(program.waitForFinished(10000));
        // Ending normally with status 0 is the same outcome as Exit.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        // The folder must be gone; if not, the message lists what was left.
        QVERIFY2(QDir(temp.path()).isEmpty(), qPrintable(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ')));
    }

private:
    // Every file under `folder` with its content, as one comparable value.
    static QByteArray Snapshot(const QString& folder) {
        // Each path followed by a newline, and for a regular file its content, so an added,
        // removed or changed file changes the value; a file that cannot be opened adds only its
        // path.
        QByteArray all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.toStdString())) {
            all += QByteArray::fromStdString(entry.path().string()) + '\n';
            if (entry.is_regular_file()) {
                QFile file(QString::fromStdString(entry.path().string()));
                if (file.open(QIODevice::ReadOnly)) all += file.readAll() + '\n';
            }
        }
        return all;
    }
};

// QTEST_MAIN builds the application and runs every private slot in order; the moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
