// The colour panel and CHANGE in real widgets with real events, dialogs answered by the test.

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QToolTip>
#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <memory>
#include <semaphore>

#include "Batch.h"
#include "ColorUnit.h"
#include "Dialogs.h"
#include "Startup.h"
#include "FakeDialogs.h"
#include "WindowTesting.h"
#include "Failures.h"
#include "FileListBox.h"
#include "ImageView.h"
#include "PanelWidgets.h"
#include "PictureFile.h"
#include "TestSupport.h"

using namespace vantrel;
using namespace vantrel::ui;
using vantrel::ui::test::Click;
using vantrel::ui::test::FakeDialogs;
using vantrel::ui::test::Form;
using vantrel::ui::test::Press;
using vantrel::ui::test::WaitForLoading;
using vantrel::ui::test::Type;
namespace fs = std::filesystem;

namespace {



// Collects the texts in the order given, so comparing the result with a QStringList also checks
// which field holds which value.
QStringList Texts(std::initializer_list<const QLineEdit*> edits) {
    QStringList texts;
    for (const QLineEdit* edit : edits) texts << edit->text();
    return texts;
}

// Packs red into the low byte, green into the next and blue into bits 16 to 23, the layout that
// PixelAt returns. For example, (0, 255, 136) gives 0x88FF00. Nothing is masked, so a channel
// above 255 spills into the next one.
std::uint32_t Packed(int red, int green, int blue) { return std::uint32_t(red | green << 8 | blue << 16); }

// Lists only the top level of the folder and sorts the names, so two folders can be compared
// whatever order the directory iterator yields.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Checks for the arrow shape, which a finished run or pick is expected to restore after showing
// another pointer.
bool HasDefaultPointer(const QWidget* widget) { return widget->cursor().shape() == Qt::ArrowCursor; }

}  // namespace

// QtTest calls initTestCase once, then init before each test function and each data row. Every
// test builds its own window over the pictures in a fresh folder.
class PanelTest : public QObject {
    Q_OBJECT

private:
    // The fake that ScopedDialogs is given in initTestCase. init resets it by assignment rather
    // than building a new object, so the same object keeps serving every test.
    FakeDialogs dialogs_;
    std::unique_ptr<RunOnlySettings> runOnly_;
    std::unique_ptr<ScopedDialogs> scoped_;
    // Replaced in init. Dropping the previous QTemporaryDir removes that test's folder and
    // everything written into it.
    std::unique_ptr<QTemporaryDir> dir_;

    // Joins the folder and the name with a slash. The name is used exactly as given, escapes and
    // all.
    std::string File(const std::string& name) const { return (dir_->path() + "/").toStdString() + name; }

    // Writes a pattern picture whose top-left quarter is the known colour (200, 100, 50). A 40 by
    // 30 picture gets a 20 by 15 block, so the points (1, 1) and (3, 4) fall inside it and (35,
    // 25) falls outside.
    void Picture(const std::string& name, int width, int height, PictureKind kind, unsigned seed) {
        PictureTraits traits;
        traits.Kind = kind;
        Bitmap24 picture = vantrel::test::PatternPicture(width, height, seed);
        // A block of one known colour, for picks and matches.
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) picture.SetPixel(x, y, {200, 100, 50});
        // The traits carry only the kind, which selects the encoding written.
        SavePicture(File(name), picture, traits);
    }


    // Both lists need at least three entries. The values go in through Type, so each field's
    // handlers run just as they would for a user typing.
    void SetColours(TForm1& form, QStringList from, QStringList to) {
        QLineEdit* edits[] = {form.Edit1, form.Edit2, form.Edit3, form.Edit4, form.Edit5, form.Edit6};
        for (int i = 0; i < 3; ++i) Type(edits[i], from[i]);
        for (int i = 0; i < 3; ++i) Type(edits[3 + i], to[i]);
    }

private slots:
    // Test mode sends QStandardPaths to test locations, so nothing is written into the user's own
    // folders.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        // As in the program: Qt's dialogs read and write no settings that outlive the run.
        runOnly_ = std::make_unique<RunOnlySettings>();
        // From here on, the window code shows its dialogs through dialogs_ instead of real ones.
        scoped_ = std::make_unique<ScopedDialogs>(dialogs_);
    }

    // Runs before every test. The reset empties all queued answers and recorded calls, so what one
    // test leaves behind cannot be read by the next.
    void init() {
        dialogs_ = FakeDialogs();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // a.bmp is 40 by 30 and b.jpg is 48 by 32. The different seeds give the two files
        // different patterns outside the shared block.
        Picture("a.bmp", 40, 30, PictureKind::Bmp, 1);
        Picture("b.jpg", 48, 32, PictureKind::Jpeg, 2);
    }

    // Checks the exact geometry, captions, hints, ranges and starting values of the panel's
    // controls.
    void panelHasItsDesignLayout() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        struct Control {
            QWidget* widget;
            QRect geometry;
        };
        // Each control is paired with its expected rectangle of x, y, width and height, relative
        // to its parent.
        for (const Control& c : std::initializer_list<Control>{
                 {form->Edit1, {88, 8, 25, 21}},    {form->Edit2, {88, 32, 25, 21}},   {form->Edit3, {88, 56, 25, 21}},
                 {form->Image7, {113, 8, 25, 69}},  {form->Image3, {144, 16, 25, 25}}, {form->Image4, {144, 48, 25, 25}},
                 {form->Edit4, {248, 8, 25, 21}},   {form->Edit5, {248, 32, 25, 21}},  {form->Edit6, {248, 56, 25, 21}},
                 {form->Image8, {273, 8, 25, 69}},  {form->Image2, {304, 16, 25, 25}}, {form->Image5, {304, 48, 25, 25}},
                 {form->Image6, {8, 80, 25, 25}},   {form->FromHex, {4, 56, 54, 21}},  {form->ToHex, {170, 56, 50, 21}},
                 {form->Button1, {184, 82, 97, 31}}, {form->ScrollBar1, {8, 120, 321, 16}}})
            QCOMPARE(c.widget->geometry(), c.geometry);
        QCOMPARE(form->Label7->text(), QStringLiteral("FROM"));
        QCOMPARE(form->Label8->text(), QStringLiteral("TO"));
        QCOMPARE(form->Label7->pos(), QPoint(12, 34));
        // The check box grows only where its caption needs it, and the labels keep clear of the fields.
        QCOMPARE(form->CheckBox1->pos(), QPoint(72, 88));
        // The check box may be wider than its designed 97 pixels, but its right edge must stay
        // left of the CHANGE button.
        QVERIFY(form->CheckBox1->width() >= 97 && form->CheckBox1->geometry().right() < form->Button1->x());
        for (const QLabel* label : {form->Label1, form->Label4, form->Label5})
            QVERIFY(label->geometry().right() < form->Edit1->x());
        for (const QLabel* label : {form->Label2, form->Label3, form->Label6})
            QVERIFY(label->geometry().right() < form->Edit4->x());
        QCOMPARE(form->Label4->text(), QStringLiteral("Green"));
        QCOMPARE(form->CheckBox1->text(), QStringLiteral("Overwrite Files"));
        QVERIFY(!form->CheckBox1->isChecked());
        QCOMPARE(form->Button1->text(), QStringLiteral("CHANGE"));
        QCOMPARE(form->Image3->toolTip(), QStringLiteral("select colour"));
        QCOMPARE(form->Image5->toolTip(), QStringLiteral("pick colour from image"));
        QCOMPARE(form->Image6->toolTip(), QStringLiteral("swap colours"));
        QCOMPARE(form->ScrollBar1->toolTip(), QStringLiteral("colour tollerance control"));
        QCOMPARE(form->ScrollBar1->minimum(), 0);
        QCOMPARE(form->ScrollBar1->maximum(), 255);
        QCOMPARE(form->ScrollBar1->value(), 0);
        // All six fields start at 255, which is why both swatches below read white, 0xFFFFFF.
        QCOMPARE(Texts({form->Edit1, form->Edit2, form->Edit3, form->Edit4, form->Edit5, form->Edit6}),
                 QStringList(6, "255"));
        QCOMPARE(form->Image7->PixelAt(1, 1), 0xFFFFFFu);
        QCOMPARE(form->Image8->PixelAt(1, 1), 0xFFFFFFu);
        // The keyboard's order through the panel.
        const QList<QWidget*> order{form->Edit1,     form->Edit2,   form->Edit3,      form->Edit4,
                                    form->Edit5,     form->Edit6,   form->Button1,    form->ScrollBar1,
                                    form->CheckBox1, form->FromHex, form->ToHex};
        // Walks the focus chain from each widget to the next one that Tab can reach, skipping
        // labels and swatches. Because of the i + 1 bound, the last widget is never checked for
        // wrapping round to the first.
        for (int i = 0; i + 1 < order.size(); ++i) {
            // The loop below assumes that another tab-focusable widget follows. If none followed,
            // it would walk the chain without end.
            QWidget* next = order[i]->nextInFocusChain();
            while (!(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
            QCOMPARE(next, order[i + 1]);
        }
    }

    // Each side's hex field follows its three fields, and a colour typed into it writes them; text
    // that is no colour is marked and changes nothing.
    void hexFieldsFollowTheFieldsBothWays() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        // The fields start at 255, 255, 255, so the hex field starts as #FFFFFF.
        QCOMPARE(form->FromHex->text(), QStringLiteral("#FFFFFF"));
        SetColours(*form, {"200", "100", "50"}, {"1", "2", "300"});
        // 200, 100 and 50 are C8, 64 and 32 in hex.
        QCOMPARE(form->FromHex->text(), QStringLiteral("#C86432"));
        // 300 is 0x12C, and its low byte is 0x2C, which is 44.
        QCOMPARE(form->ToHex->text(), QStringLiteral("#01022C"));  // 300 counts by its low eight bits
        // Typed: each valid step writes the fields; the field typed in keeps its text as typed.
        form->ToHex->selectAll();
        // The short form doubles each digit: 0 becomes 00, f becomes FF and 8 becomes 88, which
        // gives 0, 255 and 136.
        QTest::keyClicks(form->ToHex, "#0f8");
        QCOMPARE(Texts({form->Edit4, form->Edit5, form->Edit6}), (QStringList{"0", "255", "136"}));
        QCOMPARE(form->ToHex->text(), QStringLiteral("#0f8"));
        QCOMPARE(form->Image8->PixelAt(1, 1), 0x88FF00u);
        // Four digits after the hash form no colour, so the fields keep their last values and the
        // text is drawn in red.
        QTest::keyClicks(form->ToHex, "8");  // "#0f88": no colour
        QCOMPARE(Texts({form->Edit4, form->Edit5, form->Edit6}), (QStringList{"0", "255", "136"}));
        QCOMPARE(form->ToHex->palette().color(QPalette::Text), QColor(Qt::red));
        QTest::keyClicks(form->ToHex, "0a0");  // "#0f880a0": still none
        QTest::keyClick(form->ToHex, Qt::Key_Backspace);  // "#0f880a"
        // "#0f880a" reads as 0x0F, 0x88 and 0x0A, which are 15, 136 and 10.
        QCOMPARE(Texts({form->Edit4, form->Edit5, form->Edit6}), (QStringList{"15", "136", "10"}));
        QVERIFY(form->ToHex->palette().color(QPalette::Text) != QColor(Qt::red));
        // The settings a run would use are read from the fields, not from the hex text.
        QCOMPARE(form->PanelSettings().To, (ColorRGB{15, 136, 10}));
        // Swapping the sides carries the hex fields along.
        Click(form->Image6);
        QCOMPARE(form->FromHex->text(), QStringLiteral("#0F880A"));
        QCOMPARE(form->ToHex->text(), QStringLiteral("#C86432"));
        QVERIFY(dialogs_.Errors.isEmpty());
    }

    // The swatch is painted from the raw typed numbers, while a run reduces each number to a byte.
    void typingPaintsTheSwatchFromTheValuesAsTyped() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        Type(form->Edit2, "0");
        Type(form->Edit3, "0");
        // 300 is 256 plus 44. Unmasked, it reaches the swatch as red 44 with 1 carried into green.
        Type(form->Edit1, "300");
        QCOMPARE(dialogs_.Errors, QStringList{});
        // 300 is red 44 and green 1 on the swatch, while a run reads red 44 and green 0.
        QCOMPARE(form->Image7->PixelAt(1, 1), Packed(44, 1, 0));
        const RecolorSettings settings = form->PanelSettings();
        QCOMPARE(settings.From, (ColorRGB{44, 0, 0}));
        // A minus sign alone is not a number yet: the field says so as it is typed.
        Type(form->Edit6, "-1");
        QCOMPARE(dialogs_.Errors, QStringList{"'-' is not a valid integer value."});
        QCOMPARE(form->PanelSettings().To.Blue, 255);
        dialogs_.Errors.clear();

        // Emptying a field leaves the swatch; typing beside an empty field names the empty text.
        Type(form->Edit2, "");
        QCOMPARE(form->Image7->PixelAt(1, 1), Packed(44, 1, 0));
        QVERIFY(dialogs_.Errors.isEmpty());
        Type(form->Edit1, "7");
        QCOMPARE(dialogs_.Errors, QStringList{"'' is not a valid integer value."});
        QCOMPARE(form->Image7->PixelAt(1, 1), Packed(44, 1, 0));
        // A hexadecimal value is a number too.
        Type(form->Edit2, "$10");
        QCOMPARE(form->Image7->PixelAt(1, 1), Packed(7, 16, 0));
    }

    // The same run is checked once writing prefixed copies and once overwriting the originals.
    void changeWritesEveryListedFile_data() {
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("edited copies") << false;
        QTest::newRow("overwriting") << true;
    }

    // a.bmp is listed twice, so the list the window runs on matches the reference list entry for
    // entry.
    void changeWritesEveryListedFile() {
        QFETCH(bool, overwrite);
        // The same run done by the engine directly, on copies in a folder of its own.
        QTemporaryDir referenceDir;
        for (const char* name : {"a.bmp", "b.jpg"})
            fs::copy_file(File(name), (referenceDir.path() + "/" + name).toStdString());
        const std::vector<std::string> names{"a.bmp", "b.jpg", "a.bmp"};
        FileList reference;
        for (const std::string& name : names) reference.push_back((referenceDir.path() + "/").toStdString() + name);
        RecolorSettings settings;
        settings.From = {200, 100, 50};
        settings.To = {1, 2, 3};
        settings.Tolerance = 12;
        settings.Overwrite = overwrite;
        // The engine runs directly on copies in another folder with the same settings. Its output
        // is the expected result for the window's run.
        RunBatch(reference, [&] { return settings; });

        auto form = Form({File("a.bmp"), File("b.jpg"), File("a.bmp")});
        QVERIFY(form);
        SetColours(*form, {"200", "100", "50"}, {"1", "2", "3"});
        // Twelve presses on the bar's right arrow.
        const QPoint arrow(form->ScrollBar1->width() - 4, form->ScrollBar1->height() / 2);
        for (int i = 0; i < 12; ++i) QTest::mouseClick(form->ScrollBar1, Qt::LeftButton, Qt::NoModifier, arrow);
        QCOMPARE(form->ScrollBar1->value(), 12);
        // With the focus on it, the keyboard moves the bar as well.
        form->ScrollBar1->setFocus();
        // Right, left, left moves 12 to 13, then 12, then 11. The next right brings it back to 12.
        QTest::keyClick(form->ScrollBar1, Qt::Key_Right);
        QTest::keyClick(form->ScrollBar1, Qt::Key_Left);
        QTest::keyClick(form->ScrollBar1, Qt::Key_Left);
        QCOMPARE(form->ScrollBar1->value(), 11);
        QTest::keyClick(form->ScrollBar1, Qt::Key_Right);
        QCOMPARE(form->ScrollBar1->value(), 12);
        // The box starts unchecked, so a single click turns overwriting on.
        if (overwrite) Click(form->CheckBox1);
        QCOMPARE(form->OverwriteFiles, overwrite);
        Click(form->Button1);

        QVERIFY(dialogs_.Errors.isEmpty());
        // Only the prefixed-copy run ends with a notice. An overwriting run that changed every
        // file shows nothing.
        QCOMPARE(dialogs_.Notices, overwrite ? QStringList{}
                                             : QStringList{"files have been edited and saved with the prefix 'edited_'"});
        // Each output file must match the engine's own output byte for byte.
        for (const char* name : {"a.bmp", "b.jpg"}) {
            const std::string out = overwrite ? name : std::string("edited_") + name;
            QCOMPARE(vantrel::test::ReadBytes(File(out)),
                     vantrel::test::ReadBytes((referenceDir.path() + "/").toStdString() + out));
        }
        // Equal name sets in both folders mean the window left no extra or temporary files behind.
        QCOMPARE(Names(dir_->path().toStdString()), Names(referenceDir.path().toStdString()));
        // The current file is shown again from disk: with overwriting, as edited.
        QCOMPARE(form->CurrentFile, File("a.bmp"));
        const QRgb shown = form->Image1->Image().pixel(0, 0);
        QCOMPARE(shown == qRgb(1, 2, 3), overwrite);
        QVERIFY(HasDefaultPointer(form->Image1) && HasDefaultPointer(form.get()));
    }

    // A click in the track and PageUp or PageDown each move the bar by a single step. Each move
    // updates the tooltip and, with the preview on, the status line.
    void toleranceBarMovesByOnePositionAndShowsItsValue() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        QScrollBar* bar = form->ScrollBar1;
        // A click in the empty track moves the bar one position towards the click, each time.
        const QPoint track(bar->width() * 3 / 4, bar->height() / 2);
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, track);
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, track);
        QCOMPARE(bar->value(), 2);
        QCOMPARE(QToolTip::text(), QStringLiteral("Tolerance: 2"));
        // So do PageDown and PageUp.
        bar->setFocus();
        QTest::keyClick(bar, Qt::Key_PageDown);
        QTest::keyClick(bar, Qt::Key_PageDown);
        // From 2, two PageDowns give 4 and one PageUp gives 3.
        QTest::keyClick(bar, Qt::Key_PageUp);
        QCOMPARE(bar->value(), 3);
        QCOMPARE(QToolTip::text(), QStringLiteral("Tolerance: 3"));
        // The hint stays for a pointer resting on the bar.
        QCOMPARE(bar->toolTip(), QStringLiteral("colour tollerance control"));
        // With the preview on, the status line starts with the tolerance.
        form->Preview1->trigger();
        QVERIFY(form->StatusLabel1->text().startsWith(QStringLiteral("Tolerance: 3  |  ")));
        // End moves to the maximum, 255.
        QTest::keyClick(bar, Qt::Key_End);
        QVERIFY(form->StatusLabel1->text().startsWith(QStringLiteral("Tolerance: 255  |  ")));
    }

    void typingStartsInTheFirstFieldWhenFilesAreListed() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->Edit1));
        // The caret goes to the end and Backspace removes the last "5" of "255", so typing "7"
        // leaves "257".
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QTest::keyClicks(QApplication::focusWidget(), "7");
        QCOMPARE(form->Edit1->text(), QStringLiteral("257"));
    }

    // The real colour dialog: a custom colour added and then cancelled is gone the next time.
    void customColoursAreKeptOnlyWhenTheDialogIsConfirmed() {
        // This test uses the real Qt colour dialog, not the fake.
        QtDialogs real;
        // The zero-delay timer fires once the dialog's own event loop is running. It clicks every
        // push button whose caption contains "Custom", then accepts or rejects the dialog. If no
        // colour dialog is modal at that moment, it does nothing.
        const auto addCustomThen = [](bool confirm) {
            QTimer::singleShot(0, [confirm] {
                auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
                if (dialog == nullptr) return;
                for (QPushButton* button : dialog->findChildren<QPushButton*>())
                    if (button->text().contains(QStringLiteral("Custom"))) Click(button);
                confirm ? dialog->accept() : dialog->reject();
            });
        };
        // Reads QColorDialog's application-wide list of custom colours, which the real dialog
        // changes.
        const auto customColours = [] {
            QList<QColor> colours;
            for (int i = 0; i < QColorDialog::customCount(); ++i) colours << QColorDialog::customColor(i);
            return colours;
        };
        const QList<QColor> before = customColours();
        QVERIFY(!before.contains(QColor(10, 20, 30)));
        addCustomThen(false);
        // A cancelled dialog gives no colour and must leave the custom list exactly as it was
        // before.
        QCOMPARE(real.ChooseColor(nullptr, QColor(10, 20, 30)), std::optional<QColor>());
        QCOMPARE(customColours(), before);
        addCustomThen(true);
        // Nothing else is chosen in the dialog, so confirming returns the starting colour.
        QCOMPARE(real.ChooseColor(nullptr, QColor(10, 20, 30)), std::optional<QColor>(QColor(10, 20, 30)));
        QVERIFY(customColours().contains(QColor(10, 20, 30)));
    }

    // A run that did not simply change every file ends with one summary: how many files were
    // written, how many had no pixel to change and how many failed, then each failed file with
    // the library's explanation, each unchanged file and what each written file lacks. A failing
    // file no longer stops the run. Names are shown escaped, in the list as in the box.
    void aRunEndsWithASummaryOfWhatEachFileGot() {
        // A JPEG cut short is read and written all the same, with a warning.
        const std::vector<std::uint8_t> whole = vantrel::test::ReadBytes(File("b.jpg"));
        // Only the first two thirds of the JPEG's bytes are kept.
        vantrel::test::WriteBytes(File("cut.jpg"), {whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * 2 / 3)});
        // A PNG whose image data fails its CRC, under a name with a right-to-left override.
        PictureTraits png;
        png.Kind = PictureKind::Png;
        std::vector<std::uint8_t> bad = vantrel::test::FileBytes(EncodePicture(vantrel::test::PatternPicture(16, 8, 3), png));
        // Flips all eight bits of the byte 17 places from the end, so the file no longer passes
        // its check.
        bad[bad.size() - 12 - 5] ^= 0xFF;
        vantrel::test::WriteBytes(File("bad\xe2\x80\xaegnp.png"), bad);
        // The same path, but with those bytes written out as backslash escapes. This is how the
        // list box and the summary are expected to show the name.
        const QString badShown = QString::fromStdString(File("bad\\xe2\\x80\\xaegnp.png"));
        // A picture without the FROM colour.
        Bitmap24 plain(20, 10);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) plain.SetPixel(x, y, {10, 10, 10});
        // Every pixel is (10, 10, 10), so nothing matches FROM even at tolerance 40.
        SavePicture(File("plain.bmp"), plain, PictureTraits{});

        auto form = Form({File("a.bmp"), File("bad\xe2\x80\xaegnp.png"), File("plain.bmp"), File("cut.jpg"), File("b.jpg")});
        QVERIFY(form);
        QCOMPARE(form->ListBox1->item(1)->text(), badShown);
        SetColours(*form, {"200", "100", "50"}, {"1", "2", "3"});
        // setValue moves the bar without any mouse or key events.
        form->ScrollBar1->setValue(40);
        // The reset drops everything recorded while the files loaded and the fields were typed, so
        // only the run's dialogs are counted.
        dialogs_ = FakeDialogs();
        Click(form->Button1);
        QCOMPARE(dialogs_.Events, QStringList{"warnings"});
        QCOMPARE(dialogs_.WarningBoxes.size(), std::size_t(1));
        const QStringList& box = dialogs_.WarningBoxes.front();
        // Heading plus three lines: the failed PNG, the unmatched plain.bmp and the cut JPEG. The
        // two files that changed cleanly get no line.
        QCOMPARE(box.size(), 4);
        // Written are a.bmp, plain.bmp, cut.jpg and b.jpg. Only the PNG failed.
        QCOMPARE(box[0], QStringLiteral("4 files written, 1 with no matching pixel, 1 failed (written with the prefix 'edited_')."));
        // The library's explanation sits in brackets and must add more than 40 characters beyond
        // the name.
        QVERIFY2(box[1].startsWith(badShown + ": failed: The PNG file is damaged (") && box[1].endsWith(")") &&
                     box[1].size() > badShown.size() + 40,
                 qPrintable(box[1]));
        QCOMPARE(box[2], QString::fromStdString(File("plain.bmp")) + ": no matching pixel");
        QVERIFY2(box[3].startsWith(QString::fromStdString(File("cut.jpg")) + ": read although cut short"), qPrintable(box[3]));
        for (const char* name : {"edited_a.bmp", "edited_plain.bmp", "edited_cut.jpg", "edited_b.jpg"})
            QVERIFY2(fs::exists(File(name)), name);
        // A failed file gets no edited copy.
        QVERIFY(!fs::exists(File("edited_bad\xe2\x80\xaegnp.png")));

        // A run that changed every file it wrote says so in the notice alone.
        dialogs_ = FakeDialogs();
        // Clearing the list and dropping one file in leaves a run in which every file is changed.
        form->ClearList1->trigger();
        QVERIFY(WaitForLoading(*form));
        form->WMDropFiles({File("a.bmp")});
        QVERIFY(WaitForLoading(*form));
        Click(form->Button1);
        QCOMPARE(dialogs_.Events, QStringList{"notice"});
    }

    // Each row feeds the counts and flags to the heading builder and gives the exact text expected
    // back.
    void summaryHeadingCountsWhatHappened_data() {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("unmatched");
        QTest::addColumn<int>("failed");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("heading");
        QTest::newRow("one unmatched, overwriting") << 1 << 1 << 0 << false << true << "1 file written, 1 with no matching pixel.";
        QTest::newRow("only failures") << 0 << 0 << 2 << false << false << "0 files written, 2 failed.";
        QTest::newRow("cancelled") << 3 << 0 << 1 << true << false
                                   << "3 files written, 1 failed (written with the prefix 'edited_'); the run was "
                                      "cancelled before the other files.";
    }

    // The heading is built by a static call, without opening any window.
    void summaryHeadingCountsWhatHappened() {
        QFETCH(int, written);
        QFETCH(int, unmatched);
        QFETCH(int, failed);
        QFETCH(bool, cancelled);
        QFETCH(bool, overwrite);
        QFETCH(QString, heading);
        QCOMPARE(TForm1::RunSummaryHeading(std::size_t(written), std::size_t(unmatched), std::size_t(failed), cancelled,
                                           overwrite),
                 heading);
    }

    // Six files are listed and the window is closed while the second one is being handled. Only
    // the first two should end up written.
    void closingTheWindowDuringARunStopsItAfterTheFileInHand() {
        std::vector<std::string> files;
        for (int i = 0; i < 6; ++i) {
            const std::string name = "p" + std::to_string(i) + ".bmp";
            Picture(name, 64, 48, PictureKind::Bmp, unsigned(20 + i));
            files.push_back(File(name));
        }
        auto form = Form(files);
        QVERIFY(form);
        std::atomic<bool> reached{false};
        std::binary_semaphore resume(0);
        // Holds the run inside the hook after the file with index 1 until the watcher releases it.
        // reached is atomic because the hook sets it and the timer slot reads it.
        form->FileWrittenHook = [&](std::size_t index) {
            if (index != 1) return;
            reached = true;
            resume.acquire();
        };
        // Polls every 10 ms on the test's thread until the hook has been reached.
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            if (!reached) return;
            watcher.stop();
            // The window is closed before the hook is released, so the run sees the close as soon
            // as it leaves file 1.
            form->close();  // as the close box or Alt+F4 does
            resume.release();
        });
        watcher.start(10);
        // The checks that follow expect the run to be over once this click returns.
        Click(form->Button1);
        QVERIFY(!form->Running());
        QVERIFY(!form->isVisible());
        QVERIFY(dialogs_.Notices.isEmpty() && dialogs_.Errors.isEmpty());
        // Only files 0 and 1 have edited copies.
        for (std::size_t i = 0; i < files.size(); ++i)
            QCOMPARE(fs::exists(File("edited_p" + std::to_string(i) + ".bmp")), i <= 1);
        // The prefix test uses rfind at position 0, so no file name starting with ".vantrel" may
        // remain.
        for (const std::string& name : Names(dir_->path().toStdString()))
            QVERIFY2(name.rfind(".vantrel", 0) != 0, name.c_str());
    }

    // Errors raised while typing are cleared, so only what the run itself reports is compared.
    void aFieldWithoutANumberStopsTheRunBeforeAnythingIsWritten() {
        auto form = Form({File("a.bmp"), File("b.jpg")});
        QVERIFY(form);
        Type(form->Edit5, "12x");
        dialogs_.Errors.clear();
        Type(form->Edit2, "abc");
        dialogs_.Errors.clear();
        Click(form->Button1);
        // The first field in the order of reading names itself.
        QCOMPARE(dialogs_.Errors, QStringList{"'abc' is not a valid integer value."});
        QVERIFY(dialogs_.Notices.isEmpty());
        QCOMPARE(Names(dir_->path().toStdString()), (std::vector<std::string>{"a.bmp", "b.jpg"}));
        // The pointer comes back after a failed run too.
        QVERIFY(HasDefaultPointer(form->Image1) && HasDefaultPointer(form->Panel2) && HasDefaultPointer(form.get()));
    }

    // The button is clicked by its own method rather than a mouse event. An empty list must show
    // no dialog at all.
    void changeOnAnEmptyListDoesNothing() {
        auto form = Form({});
        QVERIFY(form);
        form->Button1->click();
        QVERIFY(dialogs_.Notices.isEmpty() && dialogs_.Errors.isEmpty());
    }

    // Image4 starts a pick for FROM and Image5 starts one for TO. The next press on the picture
    // ends the pick.
    void pickingTakesThePixelUnderThePointer() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        Click(form->Image4);
        QVERIFY(form->PickFrom);
        QCOMPARE(form->Image1->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(form->cursor().shape(), Qt::PointingHandCursor);
        // While the pick is pending the panel takes no input, though it is not greyed.
        QVERIFY(form->Panel2->isEnabled());
        QVERIFY(!form->PanelTakesInput());
        // While the pick is pending, both the typed key and the swap are ignored, so the fields
        // stay at 255.
        QTest::keyClicks(form->Edit1, "9");
        Click(form->Image6);
        QCOMPARE(form->Edit1->text(), QStringLiteral("255"));
        QCOMPARE(form->Edit4->text(), QStringLiteral("255"));

        // The right button also completes a pick. (3, 4) lies in the known block.
        QTest::mouseClick(form->Image1, Qt::RightButton, Qt::NoModifier, QPoint(3, 4));
        QCOMPARE(Texts({form->Edit1, form->Edit2, form->Edit3}), (QStringList{"200", "100", "50"}));
        QCOMPARE(form->Image7->PixelAt(1, 1), Packed(200, 100, 50));
        QVERIFY(!form->PickFrom && form->PanelTakesInput());
        QVERIFY(HasDefaultPointer(form->Image1) && HasDefaultPointer(form.get()));

        // TO from another pixel; a press with no pick pending does nothing.
        Click(form->Image5);
        // (35, 25) is outside the block, so the expected values come from the pattern itself.
        const QColor pixel = form->Image1->Image().pixelColor(35, 25);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(35, 25));
        QCOMPARE(Texts({form->Edit4, form->Edit5, form->Edit6}),
                 (QStringList{QString::number(pixel.red()), QString::number(pixel.green()), QString::number(pixel.blue())}));
        // No pick is pending now, so this press changes nothing.
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(3, 4));
        QCOMPARE(form->Edit4->text(), QString::number(pixel.red()));

        // On a cleared view the pick reads white, and the view shows white.
        form->ClearList1->trigger();
        QVERIFY(WaitForLoading(*form));
        Click(form->Image4);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        QCOMPARE(Texts({form->Edit1, form->Edit2, form->Edit3}), QStringList(3, "255"));
        QCOMPARE(form->Image1->Image().size(), QSize(40, 30));
        QCOMPARE(form->Image1->Image().pixel(39, 29), qRgb(255, 255, 255));
    }

    void swappingTwiceRestoresBothSides() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        // The 300 is swapped as text, unreduced, and comes back unchanged after the second swap.
        SetColours(*form, {"10", "20", "300"}, {"40", "50", "60"});
        const std::uint32_t from = form->Image7->PixelAt(1, 1);
        const std::uint32_t to = form->Image8->PixelAt(1, 1);
        Click(form->Image6);
        QCOMPARE(Texts({form->Edit1, form->Edit2, form->Edit3, form->Edit4, form->Edit5, form->Edit6}),
                 (QStringList{"40", "50", "60", "10", "20", "300"}));
        QCOMPARE(form->Image7->PixelAt(1, 1), to);
        QCOMPARE(form->Image8->PixelAt(1, 1), from);
        Click(form->Image6);
        QCOMPARE(Texts({form->Edit1, form->Edit2, form->Edit3, form->Edit4, form->Edit5, form->Edit6}),
                 (QStringList{"10", "20", "300", "40", "50", "60"}));
        QCOMPARE(form->Image7->PixelAt(1, 1), from);
        QCOMPARE(form->Image8->PixelAt(1, 1), to);
        QVERIFY(dialogs_.Errors.isEmpty());
    }

    void colourDialogConfirmedOrCancelled() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        // 300 reduces to 44 and -1 reduces to 255, its low eight bits. The dialog starts from
        // those reduced values.
        SetColours(*form, {"300", "0", "-1"}, {"1", "2", "3"});
        // Cancelled: the side's fields are written back reduced to bytes.
        dialogs_.ColorAnswers.push_back(std::nullopt);
        Click(form->Image3);
        QCOMPARE(dialogs_.ColorDialogStarts.back(), QColor(44, 0, 255));
        QCOMPARE(Texts({form->Edit1, form->Edit2, form->Edit3}), (QStringList{"44", "0", "255"}));
        QCOMPARE(form->Image7->PixelAt(1, 1), Packed(44, 0, 255));
        // Confirmed: the colour chosen, on the TO side only.
        dialogs_.ColorAnswers.push_back(QColor(9, 8, 7));
        // Image2 opens the dialog for TO. The FROM fields keep what the cancel wrote.
        Click(form->Image2);
        QCOMPARE(dialogs_.ColorDialogStarts.back(), QColor(1, 2, 3));
        QCOMPARE(Texts({form->Edit4, form->Edit5, form->Edit6}), (QStringList{"9", "8", "7"}));
        QCOMPARE(form->Image8->PixelAt(1, 1), Packed(9, 8, 7));
        QCOMPARE(form->Edit1->text(), QStringLiteral("44"));
        // A side holding no number does not open the dialog.
        Type(form->Edit5, "z");
        dialogs_.Errors.clear();
        const std::size_t opened = dialogs_.ColorDialogStarts.size();
        Click(form->Image2);
        QCOMPARE(dialogs_.ColorDialogStarts.size(), opened);
        QCOMPARE(dialogs_.Errors, QStringList{"'z' is not a valid integer value."});
    }

    // Edit3 holds "q". The pick then writes the three FROM fields in order.
    void aWrittenFieldThatFailsIsShownAndTheWritingGoesOn() {
        auto form = Form({File("a.bmp")});
        QVERIFY(form);
        Type(form->Edit3, "q");
        dialogs_.Errors.clear();
        // The pick writes Edit1 and Edit2, whose handlers fail on Edit3, then Edit3 itself.
        Click(form->Image4);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
        // The handlers for Edit1 and Edit2 each fail on Edit3. Once "50" is written into Edit3, no
        // third error follows.
        QCOMPARE(dialogs_.Errors, QStringList(2, "'q' is not a valid integer value."));
        QCOMPARE(Texts({form->Edit1, form->Edit2, form->Edit3}), (QStringList{"200", "100", "50"}));
        QVERIFY(!form->PickFrom && form->PanelTakesInput());
        QCOMPARE(form->Image7->PixelAt(1, 1), Packed(200, 100, 50));
    }

    // The same cancelled run is checked with copies and with overwriting.
    void aLongRunShowsProgressAndCanBeCancelled_data() {
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("edited copies") << false;
        QTest::newRow("overwriting") << true;
    }

    void aLongRunShowsProgressAndCanBeCancelled() {
        QFETCH(bool, overwrite);
        std::vector<std::string> files;
        for (int i = 0; i < 8; ++i) {
            const std::string name = "p" + std::to_string(i) + ".bmp";
            Picture(name, 64, 48, PictureKind::Bmp, unsigned(10 + i));
            files.push_back(File(name));
        }
        std::vector<std::vector<std::uint8_t>> before;
        for (const std::string& file : files) before.push_back(vantrel::test::ReadBytes(file));

        auto form = Form(files);
        QVERIFY(form);
        SetColours(*form, {"200", "100", "50"}, {"0", "0", "0"});
        if (overwrite) Click(form->CheckBox1);
        // A zero delay makes the progress dialog appear at once, not only for slow runs.
        form->ProgressDelayMs = 0;
        // The run waits after its second file until the test has pressed Cancel.
        std::atomic<bool> reached{false};
        std::binary_semaphore resume(0);
        form->FileWrittenHook = [&](std::size_t index) {
            if (index != 1) return;
            reached = true;
            resume.acquire();
        };
        bool sawProgress = false;
        int progressValue = -1;
        bool inputKept = false;
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            if (!reached) return;
            watcher.stop();
            // The dialog is found by its object name.
            auto* progress = form->findChild<QProgressDialog*>("RunProgress");
            sawProgress = progress != nullptr && progress->isVisible();
            // Two files are written: the dialog says so once it has looked again.
            for (int waited = 0; progress != nullptr && progress->value() != 2 && waited < 1000; waited += 10)
                QTest::qWait(10);
            progressValue = progress != nullptr ? progress->value() : -1;
            // Nothing but the progress dialog takes input while the run goes on.
            Click(form->Button1);
            Press(form->ListBox1, Qt::Key_Delete);
            inputKept = form->Files.Size() == files.size() && form->Running();
            if (progress != nullptr)
                if (auto* cancel = progress->findChild<QPushButton*>()) Click(cancel);
            resume.release();
        });
        watcher.start(10);
        Click(form->Button1);

        QVERIFY(sawProgress);
        QCOMPARE(progressValue, 2);
        QVERIFY(inputKept);
        QVERIFY(!form->Running());
        QVERIFY(dialogs_.Errors.isEmpty());
        QVERIFY(dialogs_.Notices.isEmpty());
        // Only files 0 and 1 are changed: rewritten in place when overwriting, otherwise given
        // edited copies while the originals stay byte for byte the same.
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string edited = File("edited_p" + std::to_string(i) + ".bmp");
            const bool written = i <= 1;
            if (overwrite) {
                QCOMPARE(vantrel::test::ReadBytes(files[i]) != before[i], written);
            } else {
                QCOMPARE(fs::exists(edited), written);
                QCOMPARE(vantrel::test::ReadBytes(files[i]), before[i]);
            }
        }
        for (const std::string& name : Names(dir_->path().toStdString()))
            QVERIFY2(name.rfind(".vantrel", 0) != 0, name.c_str());
        // The current file is shown again, and the pointer is back.
        QCOMPARE(form->CurrentFile, files[0]);
        // Pixel (0, 0) is in the known block, which TO (0, 0, 0) turns black only in the rewritten
        // file.
        QCOMPARE(form->Image1->Image().pixel(0, 0) == qRgb(0, 0, 0), overwrite);
        QVERIFY(HasDefaultPointer(form->Image1) && HasDefaultPointer(form.get()));
    }
};

// Creates the application object that the widgets need and runs the private slots in order.
QTEST_MAIN(PanelTest)
#include "PanelTest.moc"
