// The preview and the fitted view in real widgets with real events, dialogs answered by the test.

#include <QAction>
#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QTest>
#include <QWheelEvent>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>

#include "ColorUnit.h"
#include "Dialogs.h"
#include "FileListBox.h"
#include "EditBitmap.h"
#include "GifSupport.h"
#include "IcoSupport.h"
#include "FakeDialogs.h"
#include "PairsDialog.h"
#include "FilePreviewLabel.h"
#include "WindowTesting.h"
#include "ImageView.h"
#include "PanelWidgets.h"
#include "Cancel.h"
#include "PictureFile.h"
#include "Png.h"
#include "PngSupport.h"
#include "PreviewWorker.h"
#include "Recolor.h"
#include "Svg.h"
#include "SoftEdges.h"
#include "TestSupport.h"

using namespace vantrel;
using namespace vantrel::ui;
using vantrel::ui::test::Click;
using vantrel::ui::test::FakeDialogs;
using vantrel::ui::test::Form;
using vantrel::ui::test::Press;
using vantrel::ui::test::WaitForLoading;
using vantrel::ui::test::Type;

namespace {



// The picture CHANGE would write with `settings`, and how many pixels match.
QImage Expected(const std::string& path, const RecolorSettings& settings, quint64* matches) {
    LoadedPicture loaded = LoadPicture(path);
    *matches = 0;
    for (int y = 0; y < loaded.Picture.Height(); ++y)
        for (int x = 0; x < loaded.Picture.Width(); ++x) {
            const ColorRGB c = loaded.Picture.Pixel(x, y);
            *matches += std::abs(c.Red - settings.From.Red) <= settings.Tolerance &&
                        std::abs(c.Green - settings.From.Green) <= settings.Tolerance &&
                        std::abs(c.Blue - settings.From.Blue) <= settings.Tolerance;
        }
    EditBitmapReference(*loaded.Picture.AsBitmap(), settings);
    return ImageOf(std::move(loaded.Picture)).copy();
}

// Where the tolerance bar's handle is, as its style draws it.
QRect HandleOf(const QScrollBar* bar) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_None;
    option.activeSubControls = QStyle::SC_None;
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->invertedAppearance();
    if (bar->orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
}

// How a test moves the tolerance bar.
enum class BarMove { HandleDrag, Key, TrackClick };

}  // namespace

Q_DECLARE_METATYPE(BarMove)

class ViewTest : public QObject {
    Q_OBJECT

private:
    FakeDialogs dialogs_;
    std::unique_ptr<ScopedDialogs> scoped_;
    QTemporaryDir dir_;

    std::string File(const std::string& name) const { return (dir_.path() + "/").toStdString() + name; }

    void Picture(const std::string& name, int width, int height, unsigned seed) {
        PictureTraits traits;
        Bitmap24 picture = vantrel::test::PatternPicture(width, height, seed);
        for (int y = 0; y < height / 3; ++y)
            for (int x = 0; x < width / 3; ++x) picture.SetPixel(x, y, {200, 100, 50});
        SavePicture(File(name), picture, traits);
    }


    // A 4 x 2 GIF of three frames (or the first `frames`): the first with a transparent corner, the
    // second a 3 x 1 rectangle of blue, red, blue, the third all blue.
    void AnimatedGif(const std::string& name, std::size_t frames = 3) {
        using vantrel::test::GifFramePlan;
        vantrel::test::GifPlan plan;
        plan.Width = 4;
        plan.Height = 2;
        plan.GlobalTable = {{255, 0, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};
        plan.Loops = 0;
        GifFramePlan first{0, 0, 4, 2, {}, false, 3, 10, 0, false, {3, 0, 0, 1, 2, 2, 0, 3}};
        GifFramePlan second{1, 0, 3, 1, {}, false, -1, 10, 0, false, {1, 0, 1}};
        GifFramePlan third{0, 0, 4, 2, {}, false, -1, 10, 0, false, {1, 1, 1, 1, 1, 1, 1, 1}};
        plan.Frames = {first, second, third};
        plan.Frames.resize(frames);
        vantrel::test::WriteBytes(File(name), vantrel::test::MakeGif(plan));
    }

    void SetPanel(TForm1& form, QStringList fields, int tolerance) {
        QLineEdit* edits[] = {form.Edit1, form.Edit2, form.Edit3, form.Edit4, form.Edit5, form.Edit6};
        for (int i = 0; i < 6; ++i) Type(edits[i], fields[i]);
        form.ScrollBar1->setValue(tolerance);
    }

    // The status line after the tolerance it starts with, which must be the bar's.
    static QString Status(const TForm1& form) {
        const QString text = form.StatusLabel1 ? form.StatusLabel1->text() : QString();
        const QString tolerance = TForm1::ToleranceText(form.ScrollBar1->value()) + QStringLiteral("  |  ");
        if (text.isEmpty()) return text;
        return text.startsWith(tolerance) ? text.mid(tolerance.size()) : QStringLiteral("(no tolerance) ") + text;
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir_.isValid());
        scoped_ = std::make_unique<ScopedDialogs>(dialogs_);
        Picture("small.bmp", 60, 45, 1);
        Picture("wide.bmp", 800, 100, 2);
        Picture("tall.bmp", 100, 900, 3);
        Picture("large.bmp", 1300, 1000, 4);
    }

    void init() { dialogs_ = FakeDialogs(); }

    // The view's image of every layout and depth a file gives, with and without a key colour and
    // with indices beyond the palette, is the engine's colour of each pixel with its opacity.
    void theViewShowsEveryLayoutAsTheEngineReadsIt() {
        struct Case {
            const char* name;
            PixelLayout layout;
            int bits;
            bool keyed;
        };
        const Case cases[] = {
            {"gray 8", PixelLayout::Gray, 8, false},          {"gray 8 keyed", PixelLayout::Gray, 8, true},
            {"gray 16 keyed", PixelLayout::Gray, 16, true},    {"gray+alpha 8", PixelLayout::GrayAlpha, 8, false},
            {"gray+alpha 16", PixelLayout::GrayAlpha, 16, false}, {"rgb 8 keyed", PixelLayout::Rgb, 8, true},
            {"rgb 16", PixelLayout::Rgb, 16, false},           {"rgb 16 keyed", PixelLayout::Rgb, 16, true},
            {"rgba 8", PixelLayout::Rgba, 8, false},           {"rgba 16", PixelLayout::Rgba, 16, false},
            {"palette", PixelLayout::Indexed, 8, false},
        };
        for (const Case& c : cases) {
            Raster raster = Raster::Uninitialized(c.layout, c.bits, 37, 5);
            // Few distinct values, so that the key colour turns up among them.
            std::uint32_t seed = 17;
            const unsigned top = c.layout == PixelLayout::Indexed ? 12 : c.bits == 8 ? 255 : 65535;
            for (int y = 0; y < raster.Height(); ++y)
                for (int x = 0; x < raster.Width(); ++x)
                    for (int s = 0; s < raster.Samples(); ++s) {
                        seed = seed * 1664525u + 1013904223u;
                        raster.SetSample(x, y, s, (seed >> 30) * top / 3);
                    }
            if (c.keyed) raster.Key = KeyColor{std::uint16_t(top / 3), std::uint16_t(top / 3), std::uint16_t(top / 3)};
            if (c.layout == PixelLayout::Indexed)  // indices 0 to 12, of which 0 to 8 in the palette
                for (int i = 0; i < 9; ++i)
                    raster.Palette.push_back({std::uint8_t(20 * i), std::uint8_t(255 - 9 * i), std::uint8_t(i), std::uint8_t(30 * i)});
            const QImage image = ImageOf(raster);
            QCOMPARE(image.format(), QImage::Format_RGBA64);
            int transparent = 0;
            for (int y = 0; y < raster.Height(); ++y)
                for (int x = 0; x < raster.Width(); ++x) {
                    const Color16 want = PixelColor(raster, x, y);
                    const auto* got = reinterpret_cast<const std::uint16_t*>(image.constScanLine(y)) + 4 * x;
                    QVERIFY2(got[0] == want.Red && got[1] == want.Green && got[2] == want.Blue && got[3] == want.Alpha,
                             qPrintable(QStringLiteral("%1 at %2,%3").arg(c.name).arg(x).arg(y)));
                    transparent += want.Alpha == 0 ? 1 : 0;
                }
            if (c.keyed) QVERIFY2(transparent > 0, c.name);
            // A picture given up to the view (16-bit RGBA is taken over as it is) shows the same.
            Raster copy = Raster::Uninitialized(c.layout, c.bits, raster.Width(), raster.Height());
            std::copy(raster.Bytes().begin(), raster.Bytes().end(), copy.Bytes().begin());
            copy.Palette = raster.Palette;
            copy.Key = raster.Key;
            QVERIFY2(ImageOf(Image(std::move(copy))) == image, c.name);
        }
    }

    // The Load Files dialog's preview reads files as CHANGE does: what Qt's own plugins would show
    // (a PNG under a JPEG's name, a JPEG under a BMP's name, a picture over the pixel limit) shows
    // nothing, and a picture the engine reads shows scaled down to the preview's box.
    void loadFilesPreviewReadsFilesAsChangeDoes() {
        const QSize box(156, 156);
        const QImage small = FilePreview(QString::fromStdString(File("small.bmp")), box);
        QCOMPARE(small.size(), QSize(60, 45));
        QCOMPARE(small.pixel(1, 1), qRgb(200, 100, 50));
        QCOMPARE(FilePreview(QString::fromStdString(File("wide.bmp")), box).size(), QSize(156, 19));

        QImage png(8, 8, QImage::Format_RGB32);
        png.fill(qRgb(1, 2, 3));
        QVERIFY(png.save(QString::fromStdString(File("png.jpg")), "PNG"));
        QVERIFY(png.save(QString::fromStdString(File("jpeg.bmp")), "JPEG"));
        struct Unread {
            const char* name;
            bool qtReadsIt;
        };
        for (const Unread& u : {Unread{"png.jpg", true}, Unread{"jpeg.bmp", true}, Unread{"missing.bmp", false}}) {
            const QString path = QString::fromStdString(File(u.name));
            QCOMPARE(QImageReader(path).canRead(), u.qtReadsIt);
            QVERIFY2(FilePreview(path, box).isNull(), u.name);
        }
        SetMaxPixels(100);  // small.bmp is now over the limit
        const bool overLimitShown = !FilePreview(QString::fromStdString(File("small.bmp")), box).isNull();
        SetMaxPixels(kMaxPixels);
        QVERIFY(!overLimitShown);
    }

    // The label beside the Load Files dialog's list says "Loading ..." at once and shows the
    // picture once its thread has read it, as FilePreview gives it; a file the engine cannot read
    // shows nothing.
    void loadFilesPreviewLabelShowsThePictureOnceRead() {
        FilePreviewLabel label;
        const auto shown = [&] { return label.pixmap().toImage().convertToFormat(QImage::Format_RGB32); };
        for (const char* name : {"wide.bmp", "tall.bmp", "small.bmp"}) {
            const QString path = QString::fromStdString(File(name));
            label.Show(path);
            QCOMPARE(label.text(), QStringLiteral("Loading ..."));
            QTRY_VERIFY(!label.pixmap().isNull());
            QVERIFY(label.text().isEmpty());
            const QImage expected = FilePreview(path, FilePreviewLabel::Box()).convertToFormat(QImage::Format_RGB32);
            QVERIFY(expected.width() <= FilePreviewLabel::Box().width() && expected.height() <= FilePreviewLabel::Box().height());
            QCOMPARE(shown(), expected);
        }
        QImage png(8, 8, QImage::Format_RGB32);
        png.fill(qRgb(1, 2, 3));
        QVERIFY(png.save(QString::fromStdString(File("png.jpg")), "PNG"));
        for (const char* name : {"png.jpg", "missing.bmp"}) {
            label.Show(QString::fromStdString(File(name)));
            QCOMPARE(label.text(), QStringLiteral("Loading ..."));
            QTRY_VERIFY(label.text().isEmpty());
            QVERIFY2(label.pixmap().isNull(), name);
        }
        // A selection of nothing (a folder, say) drops a picture read meanwhile, even one whose
        // answer is already on its way.
        label.Show(QString::fromStdString(File("small.bmp")));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        label.Show(QString());
        QTRY_VERIFY(!label.Reading());
        QTest::qWait(50);
        QVERIFY(label.pixmap().isNull());
        QVERIFY(label.text().isEmpty());
    }

    // A selection while a large picture is being read stops that read and shows the newer file;
    // the large one never replaces it.
    void aNewerSelectionStopsTheLoadFilesPreviewsReadInHand() {
        const vantrel::test::NoCancelGrace noGrace;
        // Noise, 2000 x 2000: a PNG file that takes a while to inflate.
        const std::string large = File("noise.png");
        vantrel::test::WriteBytes(large, EncodePng(vantrel::test::PatternPicture(2000, 2000, 5), PngTraits{}));
        const QString small = QString::fromStdString(File("small.bmp"));
        FilePreviewLabel label;
        const std::uint64_t stopsBefore = CancelWatch::Stops();
        label.Show(QString::fromStdString(large));
        // Once the read has begun (watched without the event loop, which would take its answer).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!label.Reading() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        QVERIFY(label.Reading());
        label.Show(small);
        QTRY_VERIFY(!label.pixmap().isNull());
        QVERIFY2(CancelWatch::Stops() > stopsBefore, "the large picture was read to its end");
        const QImage expected = FilePreview(small, FilePreviewLabel::Box()).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(label.pixmap().toImage().convertToFormat(QImage::Format_RGB32), expected);
        QTRY_VERIFY(!label.Reading());
        QTest::qWait(50);  // whatever the reader still sends is dropped
        QCOMPARE(label.pixmap().toImage().convertToFormat(QImage::Format_RGB32), expected);

        // A label that goes while it reads stops the read and waits for its thread.
        auto going = std::make_unique<FilePreviewLabel>();
        going->Show(QString::fromStdString(large));
        while (!going->Reading() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        QVERIFY(going->Reading());
        const std::uint64_t stopsBeforeGoing = CancelWatch::Stops();
        going.reset();
        QVERIFY(CancelWatch::Stops() > stopsBeforeGoing);
    }

    void previewIsOffAtStartAndTheWindowKeepsItsDesign() {
        auto form = Form({File("small.bmp")});
        QVERIFY(form);
        QVERIFY(!form->Preview1->isChecked());
        QVERIFY(!form->FitToWindow1->isChecked());
        QVERIFY(form->statusBar() == nullptr || !form->statusBar()->isVisible());
        QCOMPARE(form->ClientArea->size(), QSize(524, 457));
        QStringList menus;
        for (const QAction* action : form->MainMenu1->actions()) menus << action->text();
        QCOMPARE(menus, (QStringList{"File", "View", "Options", "Help"}));
        QVERIFY(!form->Preview1->shortcut().isEmpty());
        // Turning the preview on adds the status line under the client area, which keeps its size.
        form->Preview1->trigger();
        QVERIFY(form->StatusBar1 && form->StatusBar1->isVisible());
        QTRY_COMPARE(form->ClientArea->size(), QSize(524, 457));
        form->Preview1->trigger();
        QVERIFY(!form->StatusBar1->isVisible());
        QTRY_COMPARE(form->ClientArea->size(), QSize(524, 457));
        QVERIFY(!form->Image1->ShowsPreview());
    }

    void previewShowsTheChangeAndCountsIt_data() {
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<int>("tolerance");
        QTest::newRow("exact colour") << QStringList{"200", "100", "50", "0", "0", "255"} << 0;
        QTest::newRow("everything") << QStringList{"0", "0", "0", "1", "2", "3"} << 255;
        QTest::newRow("near colours") << QStringList{"190", "110", "60", "9", "9", "9"} << 30;
        QTest::newRow("low eight bits") << QStringList{"456", "-156", "$32", "0", "0", "0"} << 0;
    }

    void previewShowsTheChangeAndCountsIt() {
        QFETCH(QStringList, fields);
        QFETCH(int, tolerance);
        auto form = Form({File("small.bmp")});
        QVERIFY(form);
        form->Preview1->trigger();
        SetPanel(*form, fields, tolerance);
        const RecolorSettings settings = form->PanelSettings();
        quint64 matches = 0;
        const QImage expected = Expected(File("small.bmp"), settings, &matches);
        QVERIFY(form->Image1->ShowsPreview());
        QCOMPARE(form->Image1->Shown(), expected);
        QCOMPARE(Status(*form), TForm1::MatchCountText(matches, 60 * 45));
        // The file's own picture is still what picks read.
        QCOMPARE(form->Image1->Image().pixel(0, 0), qRgb(200, 100, 50));
    }

    void aFieldWithoutANumberShowsThePlainPictureWithoutABox() {
        auto form = Form({File("small.bmp")});
        QVERIFY(form);
        Type(form->Edit5, "abc");
        dialogs_.Errors.clear();
        form->Preview1->trigger();
        QVERIFY(!form->Image1->ShowsPreview());
        QCOMPARE(Status(*form), QStringLiteral("No preview: 'abc' is not a valid integer value"));
        QVERIFY(dialogs_.Errors.isEmpty());
        Type(form->Edit5, "7");
        QVERIFY(form->Image1->ShowsPreview());
    }

    void theCountReadsAsPeopleWriteNumbers() {
        QCOMPARE(TForm1::MatchCountText(12345, 480000), QStringLiteral("12,345 of 480,000 pixels (2.6 %)"));
        QCOMPARE(TForm1::MatchCountText(0, 0), QStringLiteral("0 of 0 pixels (0.0 %)"));
    }

    void everyWayOfChangingTheSettingsUpdatesThePreview() {
        auto form = Form({File("small.bmp")});
        QVERIFY(form);
        form->Preview1->trigger();
        SetPanel(*form, {"200", "100", "50", "0", "0", "0"}, 0);
        const auto corner = [&] { return form->Image1->Shown().pixel(0, 0); };
        QCOMPARE(corner(), qRgb(0, 0, 0));
        // Typing.
        Type(form->Edit4, "17");
        QCOMPARE(corner(), qRgb(17, 0, 0));
        // The colour dialog.
        dialogs_.ColorAnswers.push_back(QColor(1, 2, 3));
        Click(form->Image2);
        QCOMPARE(corner(), qRgb(1, 2, 3));
        // The swap: FROM is now 1,2,3, which no pixel of the corner block is.
        Click(form->Image6);
        QCOMPARE(corner(), qRgb(200, 100, 50));
        // A pick of FROM on the corner block, whose TO is now 200,100,50 again: the corner stays.
        Click(form->Image5);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
        const QRgb picked = form->Image1->Image().pixel(40, 40);
        QCOMPARE(form->Edit4->text(), QString::number(qRed(picked)));
        Click(form->Image4);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
        QCOMPARE(form->Edit1->text(), QStringLiteral("200"));
        QCOMPARE(corner(), picked);
        // The bar: its arrow widens the tolerance to take in a neighbour of the corner colour.
        Type(form->Edit1, "201");
        QCOMPARE(corner(), qRgb(200, 100, 50));
        const QPoint arrow(form->ScrollBar1->width() - 4, form->ScrollBar1->height() / 2);
        QTest::mouseClick(form->ScrollBar1, Qt::LeftButton, Qt::NoModifier, arrow);
        QCOMPARE(form->ScrollBar1->value(), 1);
        QCOMPARE(corner(), picked);
    }

    // A PNG icon with graded transparency (its top left pixel fully transparent, in the red of its
    // top rows): the view shows it over a light checkerboard, the preview recolours and counts the
    // visible matching pixels only, and a pick reads the stored colour, transparent or not.
    void aPngWithTransparencyIsPreviewedOverACheckerboard() {
        const std::vector<std::uint8_t> bytes = vantrel::test::ReadBytes((vantrel::test::PngSuite() / "basn6a08.png").string());
        vantrel::test::WriteBytes(File("icon.png"), bytes);
        auto form = Form({File("icon.png")});
        QVERIFY(form);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Where the picture is transparent, the checkerboard's light square shows.
        QCOMPARE(form->Image1->grab().toImage().pixel(0, 0), qRgb(0xE4, 0xE4, 0xE4));
        QCOMPARE(form->Image1->grab().toImage().pixel(0, 8), qRgb(0xFF, 0xFF, 0xFF));

        form->Preview1->trigger();
        SetPanel(*form, {"255", "0", "8", "0", "0", "255"}, 10);
        const vantrel::test::ReferencePng source = vantrel::test::ReadWithLibpng(bytes);
        quint64 matches = 0;
        for (int y = 0; y < source.Height; ++y)
            for (int x = 0; x < source.Width; ++x) {
                const std::uint16_t* p = source.At(x, y);
                matches += p[3] != 0 && std::abs(p[0] - 257 * 255) <= 2570 && std::abs(p[1] - 0) <= 2570 &&
                           std::abs(p[2] - 257 * 8) <= 2570;
            }
        QVERIFY(matches > 0);
        QCOMPARE(Status(*form), TForm1::MatchCountText(matches, 32 * 32));
        const QImage& shown = form->Image1->Shown();
        QCOMPARE(shown.pixelColor(0, 0).rgba64(), qRgba64(65535, 0, 8 * 257, 0));  // not seen: not changed
        QCOMPARE(shown.pixelColor(1, 0).rgba64(), qRgba64(0, 0, 65535, 8 * 257));

        Click(form->Image4);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(0, 1));  // (0, 0) is the centre
        QCOMPARE(form->Edit1->text() + "," + form->Edit2->text() + "," + form->Edit3->text(), QStringLiteral("255,31,8"));
    }

    // An animated GIF shows its first frame, its transparent index over the checkerboard; Page Down
    // and Up in the view step through its frames (going round at either end), and the view, the
    // pick and the preview follow the frame shown, the status line saying which it is.
    void anAnimatedGifStepsThroughItsFrames() {
        AnimatedGif("anim.gif");
        AnimatedGif("still.gif", 1);

        auto form = Form({File("anim.gif")});
        QVERIFY(form);
        const QImage& original = form->Image1->Image();
        QCOMPARE(original.size(), QSize(4, 2));
        QCOMPARE(original.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(original.pixelColor(1, 0).rgba(), qRgb(255, 0, 0));
        QCOMPARE(form->Image1->grab().toImage().pixel(0, 0), qRgb(0xE4, 0xE4, 0xE4));
        QVERIFY(form->NextFrame1->isEnabled() && form->PreviousFrame1->isEnabled());

        form->Preview1->trigger();
        SetPanel(*form, {"255", "0", "0", "0", "255", "0"}, 0);
        QCOMPARE(Status(*form), TForm1::MatchCountText(3, 8) + QStringLiteral(" in frame 1 of 3"));
        QCOMPARE(form->Image1->Shown().pixelColor(1, 0).rgba(), qRgb(0, 255, 0));

        // The second frame is its own 3 x 1 rectangle: blue, red, blue.
        form->ScrollBox1->setFocus();
        Press(form->ScrollBox1, Qt::Key_PageDown);
        QCOMPARE(form->ShownFrame, std::size_t(1));
        QCOMPARE(form->Image1->Image().size(), QSize(3, 1));
        QCOMPARE(Status(*form), TForm1::MatchCountText(1, 3) + QStringLiteral(" in frame 2 of 3"));
        QCOMPARE(form->Image1->Shown().pixelColor(1, 0).rgba(), qRgb(0, 255, 0));
        QCOMPARE(form->Image1->Shown().pixelColor(0, 0).rgba(), qRgb(0, 0, 255));
        // A pick reads the frame shown.
        Click(form->Image4);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(2, 0));
        QCOMPARE(form->Edit1->text() + "," + form->Edit2->text() + "," + form->Edit3->text(), QStringLiteral("0,0,255"));
        QCOMPARE(Status(*form), TForm1::MatchCountText(2, 3) + QStringLiteral(" in frame 2 of 3"));

        Press(form->ScrollBox1, Qt::Key_PageDown);
        QCOMPARE(Status(*form), TForm1::MatchCountText(8, 8) + QStringLiteral(" in frame 3 of 3"));
        // Past the last frame comes the first again, and before the first the last.
        Press(form->ScrollBox1, Qt::Key_PageDown);
        QCOMPARE(form->ShownFrame, std::size_t(0));
        QCOMPARE(Status(*form), TForm1::MatchCountText(1, 8) + QStringLiteral(" in frame 1 of 3"));
        Press(form->ScrollBox1, Qt::Key_PageUp);
        QCOMPARE(form->ShownFrame, std::size_t(2));
        form->PreviousFrame1->trigger();
        QVERIFY(WaitForLoading(*form));
        QCOMPARE(form->ShownFrame, std::size_t(1));

        // Page Down in the list is the list's own: the frame stays.
        form->ListBox1->setFocus();
        Press(form->ListBox1, Qt::Key_PageDown);
        QCOMPARE(form->ShownFrame, std::size_t(0));  // the list's keys show its first entry anew

        form->SetImage(File("still.gif"));
        QCOMPARE(Status(*form), TForm1::MatchCountText(1, 8));
        QVERIFY(!form->NextFrame1->isEnabled());
        Press(form->ScrollBox1, Qt::Key_PageDown);
        QCOMPARE(form->ShownFrame, std::size_t(0));
    }

    // An icon's images step like an animation's frames, each at its own size, a masked-out pixel
    // shown transparent.
    void anIconStepsThroughItsImages() {
        vantrel::test::WriteBytes(File("app.ico"), vantrel::test::SmallIcon({255, 0, 0}));
        auto form = Form({File("app.ico")});
        QVERIFY(form);
        QCOMPARE(form->Image1->Image().size(), QSize(16, 16));
        QCOMPARE(form->Image1->Image().pixelColor(0, 0).alpha(), 0);
        QCOMPARE(form->Image1->Image().pixelColor(0, 5).rgba(), qRgb(255, 0, 0));
        QVERIFY(form->NextFrame1->isEnabled());
        // Red below the diagonal, but for the two pixels of it in the masked-out corner.
        form->Preview1->trigger();
        SetPanel(*form, {"255", "0", "0", "0", "0", "255"}, 0);
        QCOMPARE(Status(*form), TForm1::MatchCountText(118, 256) + QStringLiteral(" in frame 1 of 2"));
        form->ScrollBox1->setFocus();
        Press(form->ScrollBox1, Qt::Key_PageDown);
        QCOMPARE(form->ShownFrame, std::size_t(1));
        QCOMPARE(form->Image1->Image().size(), QSize(32, 32));
        QCOMPARE(Status(*form), TForm1::MatchCountText(494, 1024) + QStringLiteral(" in frame 2 of 2"));
        QCOMPARE(form->Image1->Shown().pixelColor(0, 5).rgba(), qRgb(0, 0, 255));
    }

    // With the preview on, every listed file is counted beside the window, all its frames, and its
    // entry says how many pixels CHANGE would change ("no match" for none), grey while not known;
    // a change of the settings or of the list counts again, and the preview off says nothing.
    void everyListedFileIsCountedUnderThePanelsSettings() {
        std::vector<std::string> files;
        for (int k = 0; k < 20; ++k) {
            // File k holds k pixels of (200, 100, 50) and k more of (204, 100, 50); PNG and BMP in turn.
            Bitmap24 picture(8, 6);
            for (int i = 0; i < 48; ++i) picture.SetPixel(i % 8, i / 8, {10, 20, 30});
            for (int i = 0; i < k; ++i) picture.SetPixel(i % 8, i / 8, {200, 100, 50});
            for (int i = 0; i < k; ++i) picture.SetPixel(7 - i % 8, 5 - i / 8, {204, 100, 50});
            PictureTraits traits;
            traits.Kind = k % 2 ? PictureKind::Png : PictureKind::Bmp;
            files.push_back(File("count" + std::to_string(k) + (k % 2 ? ".png" : ".bmp")));
            SavePicture(files.back(), vantrel::Image(vantrel::Bitmap24(picture)), traits);
        }
        vantrel::test::WriteBytes(File("broken.png"), {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0});
        files.push_back(File("broken.png"));
        auto form = Form(files);
        QVERIFY(form);
        QCOMPARE(form->ListBox1->CountOf(0), FileListBox::CountState::None);  // preview off

        const auto checkCounts = [&](const RecolorSettings& settings) {
            QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 30000);
            for (int row = 0; row < 20; ++row) {
                const quint64 expected = CountMatches(LoadPicture(files[std::size_t(row)]).Picture, settings);
                const QListWidgetItem* entry = form->ListBox1->item(row);
                QCOMPARE(form->ListBox1->CountOf(row), FileListBox::CountState::Counted);
                QCOMPARE(entry->data(FileListBox::kMatchesRole).toULongLong(), expected);
                QCOMPARE(entry->data(FileListBox::kCountTextRole).toString(), TForm1::EntryCountText(expected));
            }
            QCOMPARE(form->ListBox1->CountOf(20), FileListBox::CountState::Failed);
            QVERIFY(form->ListBox1->item(20)->toolTip().contains(QStringLiteral("PNG")));
        };
        form->Preview1->trigger();
        SetPanel(*form, {"200", "100", "50", "0", "0", "0"}, 0);
        checkCounts(form->PanelSettings());
        QCOMPARE(form->ListBox1->item(0)->data(FileListBox::kCountTextRole).toString(), QStringLiteral("no match"));
        QCOMPARE(form->ListBox1->item(7)->data(FileListBox::kCountTextRole).toString(), QStringLiteral("7 px"));

        // A wider tolerance takes the second colour in too.
        form->ScrollBar1->setValue(4);
        checkCounts(form->PanelSettings());
        QCOMPARE(form->ListBox1->item(7)->data(FileListBox::kMatchesRole).toULongLong(), 14u);

        // An animation counts every frame; a removed entry takes its count with it.
        AnimatedGif("counted.gif");
        form->WMDropFiles({File("counted.gif")});
        QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 30000);
        QCOMPARE(form->ListBox1->item(21)->data(FileListBox::kMatchesRole).toULongLong(),
                 CountMatches(LoadPicture(File("counted.gif")).Picture, form->PanelSettings()));
        form->ListBox1->clearSelection();
        form->ListBox1->item(0)->setSelected(true);
        form->ClearSelected1->trigger();
        QVERIFY(WaitForLoading(*form));
        files.erase(files.begin());
        QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 30000);
        QCOMPARE(form->ListBox1->item(0)->data(FileListBox::kMatchesRole).toULongLong(), 2u);

        // A field without a number, or the preview off: no counts.
        Type(form->Edit1, QString());
        QTRY_COMPARE(form->ListBox1->CountOf(0), FileListBox::CountState::None);
        Type(form->Edit1, QStringLiteral("200"));
        QTRY_COMPARE(form->ListBox1->CountOf(0), FileListBox::CountState::Counted);
        form->Preview1->trigger();
        QTRY_COMPARE(form->ListBox1->CountOf(0), FileListBox::CountState::None);
    }

    void aRoughPreviewsCopyKeepsTheProportionsWithinTheLimit_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<qint64>("limit");
        QTest::newRow("24 MP photo") << QSize(6000, 4000) << qint64(2'000'000);
        QTest::newRow("a little over") << QSize(1800, 1200) << qint64(2'000'000);
        QTest::newRow("one pixel over") << QSize(2'000'001, 1) << qint64(2'000'000);
        QTest::newRow("one column") << QSize(1, 3'000'000) << qint64(2'000'000);
        QTest::newRow("largest picture") << QSize(16384, 16384) << qint64(2'000'000);
        QTest::newRow("at the limit") << QSize(1600, 1250) << qint64(2'000'000);
        QTest::newRow("under the limit") << QSize(60, 45) << qint64(2'000'000);
    }

    void aRoughPreviewsCopyKeepsTheProportionsWithinTheLimit() {
        QFETCH(QSize, picture);
        QFETCH(qint64, limit);
        const QSize rough = RoughSize(picture, limit);
        const qint64 pixels = qint64(picture.width()) * picture.height();
        const qint64 roughPixels = qint64(rough.width()) * rough.height();
        if (pixels <= limit) {
            QCOMPARE(rough, picture);
            return;
        }
        QVERIFY(rough.width() >= 1 && rough.height() >= 1);
        QVERIFY(rough.width() <= picture.width() && rough.height() <= picture.height());
        QVERIFY2(roughPixels <= limit, qPrintable(QStringLiteral("%1 pixels").arg(roughPixels)));
        QVERIFY2(roughPixels >= limit * 99 / 100, qPrintable(QStringLiteral("%1 pixels").arg(roughPixels)));
        // The same proportions, to a pixel.
        QVERIFY(std::abs(qint64(rough.width()) * picture.height() - qint64(rough.height()) * picture.width()) <=
                std::max(picture.width(), picture.height()));
    }

    void aRoughCountScalesTheCopysShare_data() {
        QTest::addColumn<quint64>("matches");
        QTest::addColumn<quint64>("reduced");
        QTest::addColumn<quint64>("pixels");
        QTest::addColumn<quint64>("expected");
        QTest::newRow("four digits") << quint64(100'333) << quint64(2'000'000) << quint64(24'000'000) << quint64(1'204'000);
        QTest::newRow("rounded up") << quint64(123'457) << quint64(1'000'000) << quint64(100'000'000) << quint64(12'350'000);
        QTest::newRow("small counts to the unit") << quint64(7) << quint64(2'000'000) << quint64(2'160'000) << quint64(8);
        QTest::newRow("none") << quint64(0) << quint64(1'998'728) << quint64(24'000'000) << quint64(0);
        QTest::newRow("all") << quint64(1'998'728) << quint64(1'998'728) << quint64(24'000'000) << quint64(24'000'000);
        QTest::newRow("all of an odd size") << quint64(1'999'999) << quint64(1'999'999) << quint64(268'435'455)
                                            << quint64(268'435'455);
    }

    void aRoughCountScalesTheCopysShare() {
        QFETCH(quint64, matches);
        QFETCH(quint64, reduced);
        QFETCH(quint64, pixels);
        QFETCH(quint64, expected);
        QCOMPARE(TForm1::RoughMatches(matches, reduced, pixels), expected);
    }

    // The tolerance bar over a picture of more than 2 MP: while its handle is dragged, the view
    // shows rough previews from a reduced copy (the newest step's, the count "about"), and the
    // release makes the full-size preview with the exact count. A key, a click in the track, or a
    // drag over a picture of 2 MP runs the full pass at once.
    void theBarsHandleDraggedOverALargePictureShowsRoughPreviews_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<BarMove>("move");
        QTest::addColumn<bool>("rough");
        QTest::newRow("handle dragged, 2.16 MP") << "drag.bmp" << QSize(1800, 1200) << BarMove::HandleDrag << true;
        QTest::newRow("key, 2.16 MP") << "drag.bmp" << QSize(1800, 1200) << BarMove::Key << false;
        QTest::newRow("click in the track, 2.16 MP") << "drag.bmp" << QSize(1800, 1200) << BarMove::TrackClick << false;
        QTest::newRow("handle dragged, 2.00 MP") << "two.bmp" << QSize(1600, 1250) << BarMove::HandleDrag << false;
    }

    void theBarsHandleDraggedOverALargePictureShowsRoughPreviews() {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(BarMove, move);
        QFETCH(bool, rough);
        const std::string path = File(name.toStdString());
        {
            // Noise, with a block of the FROM colour at the top left and one 70 levels of blue
            // away at the bottom right: both keep their colour in a reduced copy.
            Bitmap24 picture = vantrel::test::PatternPicture(size.width(), size.height(), 9);
            for (int y = 0; y < size.height() / 3; ++y)
                for (int x = 0; x < size.width() / 3; ++x) {
                    picture.SetPixel(x, y, {200, 100, 50});
                    picture.SetPixel(size.width() - 1 - x, size.height() - 1 - y, {200, 100, 120});
                }
            SavePicture(path, picture, PictureTraits{});
        }
        auto form = Form({path});
        QVERIFY(form);
        LoadedPicture loaded = LoadPicture(path);
        const QRgb blue = qRgb(0, 0, 255);
        form->Preview1->trigger();
        SetPanel(*form, {"200", "100", "50", "0", "0", "255"}, 0);
        QScrollBar* bar = form->ScrollBar1;
        const auto exactStatus = [&] {
            RecolorSettings settings = form->PanelSettings();
            const quint64 pixels = quint64(size.width()) * quint64(size.height());
            return TForm1::MatchCountText(CountMatches(loaded.Picture, settings), pixels);
        };
        QTRY_COMPARE(Status(*form), exactStatus());

        const QPoint handle = HandleOf(bar).center();
        QPoint pointer = handle + QPoint(40, 0);
        switch (move) {
        case BarMove::HandleDrag:
            QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, handle);
            QVERIFY(bar->isSliderDown());
            QTest::mouseMove(bar, pointer);
            break;
        case BarMove::Key:
            bar->setFocus();
            QTest::keyClick(bar, Qt::Key_Right);
            break;
        case BarMove::TrackClick:
            QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(HandleOf(bar).right() + 30, handle.y()));
            break;
        }
        QVERIFY(bar->value() > 0);
        QVERIFY(bar->value() < 70);
        if (rough) {
            QTRY_VERIFY(form->Image1->ShowsRoughPreview());
            QVERIFY(Status(*form).startsWith(QStringLiteral("about ")));
            QCOMPARE(form->Image1->Shown().size(), RoughSize(size, TForm1::kRoughPreviewPixels));
            QCOMPARE(form->Image1->Image().size(), size);  // what picks read
            const QImage& shown = form->Image1->Shown();
            QCOMPARE(shown.pixel(0, 0), blue);
            QVERIFY(shown.pixel(shown.width() - 1, shown.height() - 1) != blue);
            // The next step reaches the second block: the rough preview follows the bar.
            pointer = handle + QPoint(120, 0);
            QTest::mouseMove(bar, pointer);
            QVERIFY(bar->value() >= 70);
            QTRY_COMPARE(form->Image1->Shown().pixel(shown.width() - 1, shown.height() - 1), blue);
            QVERIFY(form->Image1->ShowsRoughPreview());
            QVERIFY(Status(*form).startsWith(QStringLiteral("about ")));
        } else {
            // At once the full pass, with the exact count.
            QTRY_COMPARE(Status(*form), exactStatus());
            QVERIFY(!form->Image1->ShowsRoughPreview());
        }
        if (move == BarMove::HandleDrag) QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, pointer);
        QVERIFY(!bar->isSliderDown());
        QTRY_COMPARE(Status(*form), exactStatus());
        QVERIFY(!form->Image1->ShowsRoughPreview());
        quint64 matches = 0;
        QCOMPARE(form->Image1->Shown(), Expected(path, form->PanelSettings(), &matches));
    }

    // Options > Soft Edges: the preview recolours the rims of FROM shapes as CHANGE then writes
    // them, the status line says how many pixels lie on edges, the per-file counts include them,
    // and a GIF file, which keeps its pixels, is previewed without them.
    // Red, blue and green stripes of 10 x 10 pixels each, and one of grey.
    static Bitmap24 Stripes() {
        Bitmap24 picture(40, 10);
        const ColorRGB colours[] = {{255, 0, 0}, {0, 0, 255}, {0, 160, 0}, {128, 128, 128}};
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 40; ++x) picture.SetPixel(x, y, colours[x / 10]);
        return picture;
    }

    void thePairsDialogAddsMovesAndRemovesPairsAfterThePanels() {
        const ColorPair panel{{255, 0, 0}, {0, 0, 255}}, other{{0, 0, 255}, {255, 0, 0}};
        PairsDialog dialog(panel, {other});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const auto clickRow = [&](int row) {
            QTest::mouseClick(dialog.List->viewport(), Qt::LeftButton, Qt::NoModifier,
                              dialog.List->visualItemRect(dialog.List->item(row)).center());
        };
        QCOMPARE(dialog.List->count(), 2);
        QVERIFY(dialog.List->item(0)->text().startsWith(PairsDialog::PairText(panel)));
        QCOMPARE(dialog.List->item(1)->text(), QStringLiteral("0, 0, 255 (#0000FF) to 255, 0, 0 (#FF0000)"));
        // The panel's pair stays where it is.
        clickRow(0);
        QVERIFY(!dialog.RemoveButton->isEnabled() && !dialog.UpButton->isEnabled() && !dialog.DownButton->isEnabled());
        // Add takes the panel's pair, at the end, and selects it; it can go up, not past the panel's.
        QTest::mouseClick(dialog.AddButton, Qt::LeftButton);
        QCOMPARE(dialog.MorePairs(), (std::vector<ColorPair>{other, panel}));
        QCOMPARE(dialog.List->currentRow(), 2);
        QVERIFY(dialog.UpButton->isEnabled() && !dialog.DownButton->isEnabled());
        QTest::mouseClick(dialog.UpButton, Qt::LeftButton);
        QCOMPARE(dialog.MorePairs(), (std::vector<ColorPair>{panel, other}));
        QCOMPARE(dialog.List->currentRow(), 1);
        QVERIFY(!dialog.UpButton->isEnabled() && dialog.DownButton->isEnabled());
        QTest::mouseClick(dialog.DownButton, Qt::LeftButton);
        QCOMPARE(dialog.MorePairs(), (std::vector<ColorPair>{other, panel}));
        // Removing the last pair selects the one before it.
        QTest::mouseClick(dialog.RemoveButton, Qt::LeftButton);
        QCOMPARE(dialog.MorePairs(), std::vector<ColorPair>{other});
        QCOMPARE(dialog.List->currentRow(), 1);
        QTest::mouseClick(dialog.RemoveButton, Qt::LeftButton);
        QVERIFY(dialog.MorePairs().empty());
        QCOMPARE(dialog.List->currentRow(), 0);
        QVERIFY(!dialog.RemoveButton->isEnabled());
    }

    void severalPairsArePreviewedCountedAndWrittenInOnePass() {
        const Bitmap24 stripes = Stripes();
        PictureTraits traits;
        SavePicture(File("stripes.bmp"), stripes, traits);
        traits.Kind = PictureKind::Png;
        SavePicture(File("stripes.png"), vantrel::Image(RgbRasterOf(stripes)), traits);

        auto form = Form({File("stripes.bmp"), File("stripes.png")});
        QVERIFY(form);
        form->Preview1->trigger();
        SetPanel(*form, {"255", "0", "0", "0", "0", "255"}, 0);
        QCOMPARE(Status(*form), TForm1::MatchCountText(100, 400));

        // Red and blue exchanged, green to white: three pairs in one pass.
        const ColorPair swap{{0, 0, 255}, {255, 0, 0}}, green{{0, 160, 0}, {255, 255, 255}};
        dialogs_.PairAnswers.push_back(std::vector<ColorPair>{swap, green});
        form->ColourPairs1->trigger();
        QCOMPARE(dialogs_.PairDialogStarts.back(), std::vector<ColorPair>{ColorPair({{255, 0, 0}, {0, 0, 255}})});
        const RecolorSettings settings = form->PanelSettings();
        QCOMPARE(settings.MorePairs, (std::vector<ColorPair>{swap, green}));
        // The BMP file is previewed at 8 bits a sample, the PNG file at 16: both take every pair.
        for (int row : {0, 1}) {
            const QRect entry = form->ListBox1->visualItemRect(form->ListBox1->item(row));
            QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::NoModifier, entry.center());
            QVERIFY(WaitForLoading(*form));
            QTRY_COMPARE(Status(*form), QStringLiteral("3 pairs  |  ") + TForm1::MatchCountText(300, 400));
            const QImage shown = form->Image1->Shown().convertToFormat(QImage::Format_RGB32);
            QCOMPARE(shown.pixel(5, 5), qRgb(0, 0, 255));
            QCOMPARE(shown.pixel(15, 5), qRgb(255, 0, 0));
            QCOMPARE(shown.pixel(25, 5), qRgb(255, 255, 255));
            QCOMPARE(shown.pixel(35, 5), qRgb(128, 128, 128));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 30000);
        QCOMPARE(form->ListBox1->item(1)->data(FileListBox::kMatchesRole).toULongLong(), 300ull);

        // A cancelled dialog changes nothing; the next one starts with the pairs as they are.
        form->ColourPairs1->trigger();
        QCOMPARE(dialogs_.PairDialogStarts.back().size(), std::size_t(3));
        QCOMPARE(form->MorePairs.size(), std::size_t(2));

        // CHANGE writes what the engine writes for the same pairs, in every file.
        Click(form->Button1);
        for (const char* name : {"stripes.bmp", "stripes.png"}) {
            LoadedPicture source = LoadPicture(File(name));
            EditPicture(source.Picture, settings);
            const EncodedPicture wanted = EncodePicture(source.Picture, source.Traits);
            std::vector<std::uint8_t> bytes = wanted.Head;
            bytes.insert(bytes.end(), wanted.Body.begin(), wanted.Body.end());
            QCOMPARE(vantrel::test::ReadBytes(File(std::string("edited_") + name)), bytes);
        }

        // No pairs after the panel's: one pair again, and the status line says nothing of pairs.
        dialogs_.PairAnswers.push_back(std::vector<ColorPair>{});
        form->ColourPairs1->trigger();
        QVERIFY(form->PanelSettings().MorePairs.empty());
        QTRY_COMPARE(Status(*form), TForm1::MatchCountText(100, 400));
    }

    void theMatchingMenuChangesTheMeasureTheBarAndExcept() {
        // FROM, colours 20 levels off on every channel (root mean square 20: inside 10 %), 40 off
        // on one (23.1: inside), 30 off on every one (outside), and far ones.
        Bitmap24 picture(20, 10);
        const ColorRGB colours[] = {{200, 100, 50}, {220, 120, 70}, {240, 100, 50}, {230, 130, 80}, {10, 200, 240}};
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) picture.SetPixel(x, y, colours[(x + y) % 5]);
        PictureTraits traits;
        SavePicture(File("measures.bmp"), picture, traits);
        auto form = Form({File("measures.bmp")});
        QVERIFY(form);
        form->Preview1->trigger();
        SetPanel(*form, {"200", "100", "50", "0", "0", "0"}, 0);
        const QString pixels = TForm1::MatchCountText(40, 200);
        QCOMPARE(form->StatusLabel1->text(), QStringLiteral("Tolerance: 0  |  ") + pixels);

        form->MatchFuzz1->trigger();
        QCOMPARE(form->Measure(), MatchMeasure::Fuzz);
        QCOMPARE(form->ScrollBar1->maximum(), 100);
        QCOMPARE(form->ScrollBar1->value(), 10);
        QTRY_COMPARE(form->StatusLabel1->text(), QStringLiteral("Tolerance: 10 %  |  ") + TForm1::MatchCountText(120, 200));
        QCOMPARE(form->PanelSettings().MeasureTolerance, 10.0);

        form->MatchOklab1->trigger();
        QCOMPARE(form->ScrollBar1->maximum(), 1000);
        QVERIFY(form->StatusLabel1->text().startsWith(QStringLiteral("Tolerance: \u0394E 5.0  |  ")));
        form->ScrollBar1->setValue(5);  // 0.5: FROM alone
        QTRY_COMPARE(form->StatusLabel1->text(), QStringLiteral("Tolerance: \u0394E 0.5  |  ") + pixels);

        // Everything but FROM: the other 160 pixels.
        form->Except1->trigger();
        QTRY_COMPARE(form->StatusLabel1->text(), QStringLiteral("Tolerance: \u0394E 0.5  |  ") + TForm1::MatchCountText(160, 200));
        const QImage shown = form->Image1->Shown().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shown.pixel(0, 0), qRgb(200, 100, 50));
        QCOMPARE(shown.pixel(1, 0), qRgb(0, 0, 0));
        form->Except1->trigger();

        // Back to the box: the bar as it was left under it; Fuzz again: 10 % as it was left.
        form->MatchBox1->trigger();
        QCOMPARE(form->ScrollBar1->maximum(), 255);
        QCOMPARE(form->ScrollBar1->value(), 0);
        form->MatchFuzz1->trigger();
        QCOMPARE(form->ScrollBar1->value(), 10);

        // CHANGE writes what the engine writes under the same measure.
        const RecolorSettings settings = form->PanelSettings();
        Click(form->Button1);
        vantrel::Image wanted{Bitmap24(picture)};
        EditPicture(wanted, settings);
        const Bitmap24 written = *LoadPicture(File("edited_measures.bmp")).Picture.AsBitmap();
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) QCOMPARE(written.Pixel(x, y), wanted.AsBitmap()->Pixel(x, y));
        QCOMPARE(written.Pixel(1, 0), (ColorRGB{0, 0, 0}));   // 20 off on each: inside 10 %
        QCOMPARE(written.Pixel(3, 0), (ColorRGB{230, 130, 80}));  // 30 off on each: outside
    }

    void aTransparentToAndAFillShowInThePreviewAndAreWritten() {
        // Red on the left, blue at half opacity on the right, of an RGBA PNG; and a BMP file.
        Raster icon = Raster::Uninitialized(PixelLayout::Rgba, 8, 20, 10);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x) {
                const unsigned rgba[4] = {x < 10 ? 255u : 0u, 0, x < 10 ? 0u : 255u, x < 10 ? 255u : 128u};
                for (int s = 0; s < 4; ++s) icon.SetSample(x, y, s, rgba[s]);
            }
        PictureTraits png;
        png.Kind = PictureKind::Png;
        SavePicture(File("icon.png"), vantrel::Image(Raster(icon)), png);
        SavePicture(File("flat.bmp"), Stripes(), PictureTraits{});

        auto form = Form({File("icon.png"), File("flat.bmp")});
        QVERIFY(form);
        form->Preview1->trigger();
        SetPanel(*form, {"255", "0", "0", "0", "255", "0"}, 0);
        QTest::mouseClick(form->TransparentTo1, Qt::LeftButton, Qt::NoModifier, QPoint(8, form->TransparentTo1->height() / 2));
        QVERIFY(form->TransparentTo1->isChecked());
        QVERIFY(!form->Edit4->isEnabled() && !form->ToHex->isEnabled() && !form->Image5->isEnabled());
        QVERIFY(form->Image8->ShowsTransparent());
        QVERIFY(form->PanelSettings().ToTransparent);
        QTRY_COMPARE(Status(*form), TForm1::MatchCountText(100, 200));
        QImage shown = form->Image1->Shown().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(qAlpha(shown.pixel(2, 2)), 0);   // red: now transparent
        QCOMPARE(qAlpha(shown.pixel(15, 2)), 128);  // blue: as it was

        // The BMP file cannot be transparent: no preview, and its entry says why.
        const QRect bmp = form->ListBox1->visualItemRect(form->ListBox1->item(1));
        QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::NoModifier, bmp.center());
        QVERIFY(WaitForLoading(*form));
        QTRY_VERIFY(Status(*form).startsWith(QStringLiteral("No preview: BMP files cannot be transparent")));
        QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 30000);
        QCOMPARE(form->ListBox1->item(1)->data(FileListBox::kCountTextRole).toString(), QStringLiteral("cannot be transparent"));

        // Fill Transparency asks for its colour; cancelled, it stays off.
        form->FillTransparency1->trigger();
        QVERIFY(!form->FillTransparency1->isChecked() && !form->FillColour);
        dialogs_.ColorAnswers.push_back(QColor(255, 255, 255));
        form->FillTransparency1->trigger();
        QVERIFY(form->FillTransparency1->isChecked());
        QCOMPARE(form->FillColour, std::optional<ColorRGB>(ColorRGB{255, 255, 255}));
        const QRect first = form->ListBox1->visualItemRect(form->ListBox1->item(0));
        QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::NoModifier, first.center());
        QVERIFY(WaitForLoading(*form));
        QTRY_VERIFY(form->StatusLabel1->text().contains(QStringLiteral("Fill #FFFFFF  |  ")));
        // Filled first, then the pairs: red is opaque and matched (transparent again); the blue,
        // laid over white, is opaque and light.
        shown = form->Image1->Shown().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(qAlpha(shown.pixel(2, 2)), 0);
        QCOMPARE(shown.pixel(15, 2), qRgba(127, 127, 255, 255));

        // CHANGE writes the PNG as the engine does and names the BMP file in the box that ends it.
        const RecolorSettings settings = form->PanelSettings();
        Click(form->Button1);
        vantrel::Image wanted{Raster(icon)};
        EditPicture(wanted, settings);
        QCOMPARE(ImageOf(LoadPicture(File("edited_icon.png")).Picture), ImageOf(std::move(wanted)));
        QVERIFY(!std::filesystem::exists(File("edited_flat.bmp")));
        QCOMPARE(dialogs_.WarningBoxes.size(), std::size_t(1));
        QVERIFY(dialogs_.WarningBoxes.front().join('\n').contains(QStringLiteral("BMP files cannot be transparent")));
    }

    void softEdgesShowInThePreviewAsChangeWritesThem() {
        const ColorRGB from{30, 60, 170};
        // A disc of FROM drawn anti-aliased over white.
        Bitmap24 disc =
            vantrel::test::AntiAliasedDisc(40, 30, 19.6, 14.8, 9.3, from, [](int, int) { return ColorRGB{255, 255, 255}; });
        PictureTraits traits;
        SavePicture(File("disc.bmp"), disc, traits);
        traits.Kind = PictureKind::Png;
        SavePicture(File("disc.png"), vantrel::Image(RgbRasterOf(disc)), traits);
        AnimatedGif("soft.gif");

        auto form = Form({File("disc.bmp"), File("disc.png"), File("soft.gif")});
        QVERIFY(form);
        QVERIFY(!form->SoftEdges1->isChecked());
        form->Preview1->trigger();
        SetPanel(*form, {"30", "60", "170", "220", "40", "90"}, 3);
        form->SoftEdges1->trigger();
        RecolorSettings settings = form->PanelSettings();
        QVERIFY(settings.SoftEdges);
        const RecolorCount count = *RecolorSoftEdges(SampleRows::Of(disc), settings, false);
        QVERIFY(count.Edge > 20);
        QCOMPARE(Status(*form), TForm1::MatchCountText(count.Core, 40 * 30, count.Edge));
        QVERIFY(Status(*form).contains(QStringLiteral(" on edges)")));
        const QImage shownBmp = form->Image1->Shown().copy();
        QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 30000);
        QCOMPARE(form->ListBox1->item(0)->data(FileListBox::kMatchesRole).toULongLong(), count.Total());
        QCOMPARE(form->ListBox1->item(1)->data(FileListBox::kMatchesRole).toULongLong(), count.Total());

        const auto press = [&](int row) {
            const QRect rect = form->ListBox1->visualItemRect(form->ListBox1->item(row));
            QTest::mouseClick(form->ListBox1->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
            QVERIFY(WaitForLoading(*form));
        };
        press(1);
        const QImage shownPng = form->Image1->Shown().copy();
        QCOMPARE(Status(*form), TForm1::MatchCountText(count.Core, 40 * 30, count.Edge));

        // A GIF file is previewed as CHANGE writes it: without soft edges.
        press(2);
        RecolorSettings plain = settings;
        plain.SoftEdges = false;
        QCOMPARE(Status(*form), TForm1::MatchCountText(0, 8) + QStringLiteral(" in frame 1 of 3"));

        Click(form->Button1);
        const QImage writtenBmp = ImageOf(LoadPicture(File("edited_disc.bmp")).Picture).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shownBmp.convertToFormat(QImage::Format_RGB32), writtenBmp);
        // The PNG's preview is made at 16 bits a sample, the file at 8: within a level.
        const QImage writtenPng = ImageOf(LoadPicture(File("edited_disc.png")).Picture).convertToFormat(QImage::Format_RGB32);
        const QImage previewPng = shownPng.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const QRgb a = writtenPng.pixel(x, y), b = previewPng.pixel(x, y);
                QVERIFY2(std::abs(qRed(a) - qRed(b)) <= 1 && std::abs(qGreen(a) - qGreen(b)) <= 1 &&
                             std::abs(qBlue(a) - qBlue(b)) <= 1,
                         qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
        QCOMPARE(ImageOf(LoadPicture(File("edited_soft.gif")).Picture),
                 [&] {
                     LoadedPicture gif = LoadPicture(File("soft.gif"));
                     EditPicture(gif.Picture, plain);
                     return ImageOf(std::move(gif.Picture));
                 }());
    }

    void aLargePictureIsPreviewedOffTheWindowsThread() {
        auto form = Form({File("large.bmp")});
        QVERIFY(form);
        form->Preview1->trigger();
        SetPanel(*form, {"200", "100", "50", "5", "6", "7"}, 3);
        const RecolorSettings settings = form->PanelSettings();
        quint64 matches = 0;
        const QImage expected = Expected(File("large.bmp"), settings, &matches);
        QTRY_COMPARE(Status(*form), TForm1::MatchCountText(matches, 1300 * 1000));
        QCOMPARE(form->Image1->Shown(), expected);
        // A quick run of changes ends on the last one's preview.
        for (int t = 0; t <= 40; t += 4) form->ScrollBar1->setValue(t);
        RecolorSettings last = settings;
        last.Tolerance = 40;
        const QImage expectedLast = Expected(File("large.bmp"), last, &matches);
        QTRY_COMPARE(Status(*form), TForm1::MatchCountText(matches, 1300 * 1000));
        QTRY_COMPARE(form->Image1->Shown(), expectedLast);
    }

    void fitToWindowScalesLargePicturesDown_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("picture");
        QTest::newRow("wider") << "wide.bmp" << QSize(800, 100);
        QTest::newRow("taller") << "tall.bmp" << QSize(100, 900);
        QTest::newRow("smaller") << "small.bmp" << QSize(60, 45);
    }

    void fitToWindowScalesLargePicturesDown() {
        QFETCH(QString, name);
        QFETCH(QSize, picture);
        auto form = Form({File(name.toStdString())});
        QVERIFY(form);
        QCOMPARE(form->Image1->size(), picture);
        form->FitToWindow1->trigger();
        const QSize box = form->FitBox();
        const QSize view = form->Image1->size();
        if (picture.width() <= box.width() && picture.height() <= box.height()) {
            QCOMPARE(view, picture);  // never enlarged
        } else {
            QVERIFY(view.width() <= box.width() && view.height() <= box.height());
            QVERIFY(view.width() == box.width() || view.height() == box.height());
            QVERIFY(std::abs(view.width() * picture.height() - view.height() * picture.width()) <=
                    std::max(picture.width(), picture.height()));
        }
        // Centred as any picture, and no scroll bar is needed.
        const QSize area = form->ScrollBox1->size();
        QCOMPARE(form->Image1->pos(), QPoint((area.width() - view.width()) / 2, (area.height() - view.height()) / 2));
        QTRY_COMPARE(form->ScrollBox1->horizontalScrollBar()->maximum(), 0);
        QTRY_COMPARE(form->ScrollBox1->verticalScrollBar()->maximum(), 0);
        // A larger window fits the picture anew; turning it off shows it whole again.
        form->resize(form->size() + QSize(150, 150));
        QTRY_COMPARE(form->ScrollBox1->size(), area + QSize(150, 150));
        QCOMPARE(form->Image1->size(), form->Image1->ViewSizeFor(picture));
        form->FitToWindow1->trigger();
        QCOMPARE(form->Image1->size(), picture);
    }

    // A large picture with transparency fitted to the window: the scaled picture and its scaled
    // preview keep the transparency, so the checkerboard still shows through.
    void aFittedPngKeepsItsTransparency() {
        Raster raster = Raster::Uninitialized(PixelLayout::Rgba, 8, 1200, 900);
        for (int y = 0; y < 900; ++y)
            for (int x = 0; x < 1200; ++x) {
                const unsigned rgba[4] = {200, 10, 10, x < 600 ? 0u : 255u};
                for (int s = 0; s < 4; ++s) raster.SetSample(x, y, s, rgba[s]);
            }
        vantrel::test::WriteBytes(File("half.png"), EncodePng(raster, PngTraits{6, 8, false, {}}));
        auto form = Form({File("half.png")});
        QVERIFY(form);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->FitToWindow1->trigger();
        const QSize view = form->Image1->size();
        QVERIFY(view.width() < 1200);
        const auto seen = [&](int x, int y) { return form->Image1->grab().toImage().pixel(x, y); };
        const QRgb board = seen(2, view.height() / 2);
        QVERIFY(board == qRgb(0xE4, 0xE4, 0xE4) || board == qRgb(0xFF, 0xFF, 0xFF));
        QCOMPARE(seen(view.width() - 3, view.height() / 2), qRgb(200, 10, 10));
        form->Preview1->trigger();
        SetPanel(*form, {"200", "10", "10", "0", "0", "255"}, 0);
        QTRY_VERIFY(form->Image1->ShowsPreview());
        QCOMPARE(Status(*form), TForm1::MatchCountText(600 * 900, 1200 * 900));
        QCOMPARE(seen(2, view.height() / 2), board);
        QCOMPARE(seen(view.width() - 3, view.height() / 2), qRgb(0, 0, 255));
    }

    // Zooming enlarges each pixel to a square, so that one pixel of a small picture can be picked:
    // the pick reads the pixel under the pointer. The keys step the scale, Actual Size returns to
    // one screen pixel a picture pixel, and zooming a fitted view leaves the fit.
    void zoomShowsPixelsAsSquaresAndAPickReadsThePixelUnderThePointer() {
        auto form = Form({File("small.bmp")});
        QVERIFY(form);
        QTest::keyClick(form.get(), Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyClick(form.get(), Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyClick(form.get(), Qt::Key_Plus, Qt::ControlModifier);
        QCOMPARE(form->Image1->Zoom(), 4.0);
        QCOMPARE(form->Image1->size(), QSize(240, 180));
        // Every screen pixel of a picture pixel's square shows that pixel.
        const QImage shown = form->Image1->grab().toImage();
        const QImage& picture = form->Image1->Image();
        for (const QPoint p : {QPoint(0, 0), QPoint(3, 3), QPoint(4, 0), QPoint(7, 5), QPoint(239, 179), QPoint(101, 62)})
            QCOMPARE(shown.pixel(p) & 0xFFFFFF, picture.pixel(p.x() / 4, p.y() / 4) & 0xFFFFFF);
        // A pick at the last screen pixel of a square reads that square's picture pixel.
        Click(form->Image4);
        form->ScrollBox1->horizontalScrollBar()->setValue(0);
        form->ScrollBox1->verticalScrollBar()->setValue(0);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(4 * 13 + 3, 4 * 7 + 3));
        const QRgb pixel = picture.pixel(13, 7);
        QCOMPARE((QStringList{form->Edit1->text(), form->Edit2->text(), form->Edit3->text()}),
                 (QStringList{QString::number(qRed(pixel)), QString::number(qGreen(pixel)), QString::number(qBlue(pixel))}));
        QTest::keyClick(form.get(), Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(form->Image1->size(), QSize(180, 135));
        QTest::keyClick(form.get(), Qt::Key_0, Qt::ControlModifier);
        QCOMPARE(form->Image1->size(), QSize(60, 45));
        // A fitted view gives way to the zoom.
        form->FitToWindow1->trigger();
        QVERIFY(form->FitToWindow1->isChecked());
        form->ZoomIn1->trigger();
        QVERIFY(!form->FitToWindow1->isChecked());
        QCOMPARE(form->Image1->size(), QSize(120, 90));
    }

    // Ctrl and the wheel zoom about the pointer: the picture pixel under it stays under it.
    void wheelZoomKeepsThePixelUnderThePointer() {
        auto form = Form({File("large.bmp")});
        QVERIFY(form);
        QWidget* viewport = form->ScrollBox1->viewport();
        const QPoint pointer(100, 120);  // in the viewport
        const auto pixelUnder = [&] {
            const QPoint at = form->Image1->mapFrom(viewport, pointer);
            const double zoom = double(form->Image1->width()) / form->Image1->Image().width();
            return QPoint(int(at.x() / zoom), int(at.y() / zoom));
        };
        const QPoint before = pixelUnder();
        for (int i = 0; i < 3; ++i) {
            QWheelEvent wheel(QPointF(pointer), viewport->mapToGlobal(QPointF(pointer)), QPoint(), QPoint(0, 120),
                              Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &wheel);
        }
        QCOMPARE(form->Image1->Zoom(), 4.0);
        const QPoint after = pixelUnder();
        QVERIFY2((after - before).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("(%1, %2) then (%3, %4)").arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
    }

    void aPickOnAFittedPreviewReadsTheFilesPixel() {
        auto form = Form({File("tall.bmp")});
        QVERIFY(form);
        form->FitToWindow1->trigger();
        form->Preview1->trigger();
        SetPanel(*form, {"0", "0", "0", "9", "9", "9"}, 255);
        QVERIFY(form->Image1->ShowsPreview());
        QCOMPARE(form->Image1->Shown().pixel(5, 5), qRgb(9, 9, 9));
        const QSize view = form->Image1->size();
        QVERIFY(view.height() < 900);
        // The press at the view's middle lands on the picture's middle pixel.
        Click(form->Image4);
        const QPoint at(view.width() / 2, view.height() / 2);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, at);
        const QRgb pixel = form->Image1->Image().pixel(at.x() * 100 / view.width(), at.y() * 900 / view.height());
        QCOMPARE((QStringList{form->Edit1->text(), form->Edit2->text(), form->Edit3->text()}),
                 (QStringList{QString::number(qRed(pixel)), QString::number(qGreen(pixel)), QString::number(qBlue(pixel))}));
        // A pick in the recoloured corner reads the file's colour, not the preview's.
        Click(form->Image5);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
        QCOMPARE((QStringList{form->Edit4->text(), form->Edit5->text(), form->Edit6->text()}),
                 (QStringList{"200", "100", "50"}));
    }
    // An SVG drawing is drawn by QtSvg to fill the view's area over the checkerboard; a pick reads
    // the drawn pixel; the preview draws the recoloured text, and the counts are of colour values.
    void aDrawingIsDrawnPickedAndPreviewedFromItsText() {
        const std::string svg = File("drawing.svg");
        const std::string text =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\" viewBox=\"0 0 40 30\">"
            "<rect width=\"20\" height=\"30\" fill=\"#C86432\"/>"
            "<rect x=\"20\" width=\"10\" height=\"30\" style=\"fill:blue\"/>"
            "<rect x=\"30\" width=\"10\" height=\"15\" fill=\"hsl(120, 100%, 25%)\"/></svg>";
        vantrel::test::WriteBytes(svg, std::vector<std::uint8_t>(text.begin(), text.end()));
        auto form = Form({svg});
        QVERIFY(form);
        const QImage& drawn = form->Image1->Image();
        // Drawn at the view's size, larger than its own 40 x 30, with its proportions.
        QVERIFY2(drawn.width() > 200, qPrintable(QString::number(drawn.width())));
        QVERIFY(std::abs(drawn.width() * 3 - drawn.height() * 4) <= 4);
        const int w = drawn.width(), h = drawn.height();
        QCOMPARE(drawn.pixelColor(w / 4, h / 2).rgba(), qRgb(200, 100, 50));
        QCOMPARE(drawn.pixelColor(w * 5 / 8, h / 2).rgba(), qRgb(0, 0, 255));
        // Colours QtSvg does not know itself are drawn as the file means them.
        QCOMPARE(drawn.pixelColor(w * 7 / 8, h / 4).rgba(), qRgb(0, 128, 0));
        QCOMPARE(drawn.pixelColor(w * 7 / 8, h * 3 / 4).alpha(), 0);  // the checkerboard shows there

        // A pick reads the drawn pixel under the pointer.
        QCOMPARE(form->Image1->size(), drawn.size());
        Click(form->Image4);
        QTest::mouseClick(form->Image1, Qt::LeftButton, Qt::NoModifier, QPoint(w * 5 / 8, h / 3));
        QCOMPARE((QStringList{form->Edit1->text(), form->Edit2->text(), form->Edit3->text()}),
                 (QStringList{"0", "0", "255"}));

        // The preview is the text recoloured and drawn; the file is left as it is.
        form->Preview1->trigger();
        SetPanel(*form, {"200", "100", "50", "0", "255", "0"}, 0);
        QVERIFY(form->Image1->ShowsPreview());
        QCOMPARE(form->Image1->Shown().size(), drawn.size());
        QCOMPARE(form->Image1->Shown().pixelColor(w / 4, h / 2).rgba(), qRgb(0, 255, 0));
        QCOMPARE(form->Image1->Shown().pixelColor(w * 5 / 8, h / 2).rgba(), qRgb(0, 0, 255));
        QCOMPARE(form->Image1->Image().pixelColor(w / 4, h / 2).rgba(), qRgb(200, 100, 50));
        QCOMPARE(Status(*form), QStringLiteral("1 of 3 colour values (33.3 %)"));
        QTRY_VERIFY_WITH_TIMEOUT(!form->Counting(), 30000);
        QCOMPARE(form->ListBox1->item(0)->data(FileListBox::kCountTextRole).toString(), QStringLiteral("1 value"));
        QVERIFY(form->ListBox1->item(0)->toolTip().contains(QStringLiteral("1 of 3 colour values change")));
        QCOMPARE(vantrel::test::ReadBytes(svg), std::vector<std::uint8_t>(text.begin(), text.end()));

        // A TO that is transparent: the recoloured rectangle shows the checkerboard.
        form->TransparentTo1->click();
        QCOMPARE(form->Image1->Shown().pixelColor(w / 4, h / 2).alpha(), 0);

        // A larger window draws it again, larger, to fill the view's area; the preview follows.
        form->resize(form->width() + 160, form->height() + 120);
        QTRY_VERIFY(form->Image1->Image().width() > w);
        const QImage& larger = form->Image1->Image();
        QVERIFY(std::abs(larger.width() * 3 - larger.height() * 4) <= 4);
        QCOMPARE(larger.pixelColor(larger.width() / 4, larger.height() / 2).rgba(), qRgb(200, 100, 50));
        QCOMPARE(form->Image1->Shown().size(), larger.size());
        QCOMPARE(form->Image1->Shown().pixelColor(larger.width() / 4, larger.height() / 2).alpha(), 0);

        // The Load Files preview draws it too, fitted to its box.
        const QImage small = FilePreview(QString::fromStdString(svg), QSize(80, 80));
        QCOMPARE(small.size(), QSize(80, 60));
        QCOMPARE(small.pixelColor(20, 30).rgba(), qRgb(200, 100, 50));
    }

    // The colour names the SVG reader knows are QColor's, colour for colour.
    void drawingColourNamesAreQtsOwn() {
        int names = 0;
        for (const QString& name : QColor::colorNames()) {
            if (name == QStringLiteral("transparent")) continue;
            const auto color = ParseSvgColor(name.toStdString());
            QVERIFY2(color.has_value(), qPrintable(name));
            const QColor qt(name);
            QCOMPARE(qRgb(color->Red, color->Green, color->Blue), qt.rgb());
            ++names;
        }
        QVERIFY(names >= 147);  // the SVG names (Qt 6.4 lacks CSS's rebeccapurple)
    }
};

QTEST_MAIN(ViewTest)
#include "ViewTest.moc"
