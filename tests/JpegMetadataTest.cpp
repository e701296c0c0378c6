// What a JPEG file carries besides its pixels: which markers go into the re-encoded file and which
// are left out, byte for byte; the JFIF resolution; the EXIF thumbnail, recoloured with the
// picture; damaged metadata dropped with a warning. exiftool, a reader independent of the engine,
// checks the written files.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "Batch.h"
#include "Error.h"
#include "JpegSupport.h"
#include "PictureFile.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

using test::Bytes;
using test::Coding;
using test::ColorJpeg;
using test::HeaderSegments;
using test::MakeJpeg;
using test::PatternPicture;
using test::ReadBytes;
using test::ReferenceEncode;
using test::Segment;
using test::TempDir;
using test::WithoutMetadata;
using test::WriteBytes;

constexpr std::uint8_t kApp0 = 0xE0, kApp1 = 0xE1, kApp2 = 0xE2, kApp5 = 0xE5, kApp13 = 0xED, kApp14 = 0xEE,
                       kCom = 0xFE;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ----- Fixtures -----

// An ICC profile of `size` bytes for the colour space `space` ("RGB ", "GRAY", "CMYK"), cut into
// APP2 chunks of at most `chunk` bytes, numbered in order.
std::vector<JpegMarker> IccChunks(const std::string& space, std::size_t size, std::size_t chunk) {
    Bytes profile(size);
    for (std::size_t i = 0; i < size; ++i) profile[i] = std::uint8_t(i * 7 + 3);
    profile[0] = std::uint8_t(size >> 24);
    profile[1] = std::uint8_t(size >> 16);
    profile[2] = std::uint8_t(size >> 8);
    profile[3] = std::uint8_t(size);
    std::copy(space.begin(), space.end(), profile.begin() + 16);
    std::copy_n("acsp", 4, profile.begin() + 36);
    const std::size_t count = (size + chunk - 1) / chunk;
    std::vector<JpegMarker> chunks;
    for (std::size_t n = 0; n < count; ++n) {
        Bytes data = Text(std::string("ICC_PROFILE") + '\0');
        data.push_back(std::uint8_t(n + 1));
        data.push_back(std::uint8_t(count));
        data.insert(data.end(), profile.begin() + std::ptrdiff_t(n * chunk),
                    profile.begin() + std::ptrdiff_t(std::min(size, (n + 1) * chunk)));
        chunks.push_back({kApp2, data});
    }
    return chunks;
}

// A 16 x 12 thumbnail: red above, blue below.
Bitmap24 ThumbnailPicture() {
    Bitmap24 picture(16, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) picture.SetPixel(x, y, y < 6 ? ColorRGB{255, 0, 0} : ColorRGB{0, 0, 255});
    return picture;
}

// Noise that JPEG codes badly, every eighth row red.
Bitmap24 NoiseWithRedRows(int width, int height) {
    Bitmap24 picture = PatternPicture(width, height, 7);
    for (int y = 0; y < height; y += 8)
        for (int x = 0; x < width; ++x) picture.SetPixel(x, y, {255, 0, 0});
    return picture;
}

// An EXIF APP1 segment with an orientation, a camera make and, when given, a thumbnail, as a
// camera writes it (little-endian TIFF).
JpegMarker ExifSegment(std::uint16_t orientation, const Bytes& thumbnail = {}) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Orientation"] = orientation;
    exif["Exif.Image.Make"] = "Vantrel Test Camera";
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
    if (!thumbnail.empty()) Exiv2::ExifThumb(exif).setJpegThumbnail(thumbnail.data(), long(thumbnail.size()));
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return {kApp1, Concat(Text(std::string("Exif") + '\0' + '\0'), blob)};
}

const JpegMarker kXmp{kApp1, Concat(Text(std::string("http://ns.adobe.com/xap/1.0/") + '\0'),
                                    Text("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>"))};
const JpegMarker kPhotoshop{kApp13, Concat(Text(std::string("Photoshop 3.0") + '\0'),
                                           Bytes{'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 4, 0x1C, 2, 0, 0})};
const JpegMarker kComment{kCom, Text("taken on the quay at dawn")};
const JpegMarker kOtherApp{kApp5, Bytes{'V', 'e', 'n', 'd', 'o', 'r', 0, 1, 2, 3, 0xFF, 0}};
// The last application marker, APP15, is as much the vendor's as any other.
const JpegMarker kApp15Vendor{0xEF, Bytes{'L', 'a', 's', 't', 0, 9, 8, 7}};
const JpegMarker kMpf{kApp2, Concat(Text(std::string("MPF") + '\0'), Bytes{'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0})};
const JpegMarker kJfxx{kApp0, Concat(Text(std::string("JFXX") + '\0'), Bytes{0x13, 1, 1, 0})};
const JpegMarker kAdobe{kApp14, Bytes{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}};

// The application and comment segments of a file after its JFIF header, in order.
std::vector<JpegMarker> WrittenMarkers(const Bytes& file) {
    std::vector<JpegMarker> markers;
    const std::vector<Segment> segments = HeaderSegments(file);
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == kCom) markers.push_back({s.marker, s.payload});
    }
    return markers;
}

std::vector<JpegMarker> Join(std::initializer_list<std::vector<JpegMarker>> parts) {
    std::vector<JpegMarker> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The standard output of a shell command.
std::string Output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
}

bool HaveExiftool() { return Output("command -v exiftool").find("exiftool") != std::string::npos; }

// ----- Markers -----

TEST(JpegMetadata, MarkersAreCarriedOrLeftOutByteForByte) {
    const Bitmap24 picture = PatternPicture(40, 24, 4);
    const std::vector<JpegMarker> rgbProfile = IccChunks("RGB ", 150000, 65519);  // three chunks
    ASSERT_EQ(rgbProfile.size(), 3u);
    const std::vector<JpegMarker> grayProfile = IccChunks("GRAY", 400, 65519);
    const std::vector<JpegMarker> cmykProfile = IccChunks("CMYK", 70000, 65519);
    const JpegMarker exif = ExifSegment(6);
    // The chunks of one profile in another order than their numbers: still one whole profile.
    const std::vector<JpegMarker> shuffled = {rgbProfile[2], rgbProfile[0], rgbProfile[1]};

    Bytes rgb, gray(40 * 24), cmyk;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) {
            const ColorRGB c = picture.Pixel(x, y);
            rgb.insert(rgb.end(), {c.Red, c.Green, c.Blue});
            gray[std::size_t(y * 40 + x)] = c.Green;
            cmyk.insert(cmyk.end(), {c.Red, c.Green, c.Blue, 200});
        }
    struct Case {
        const char* name;
        Bytes source;
        std::vector<JpegMarker> carried;
        JfifDensity density;
        bool warned = false;
    };
    const JfifDensity dpi300{1, 300, 300};
    const Case cases[] = {
        {"colour photo with everything",
         MakeJpeg(40, 24, rgb,
                  {.density = dpi300,
                   .markers = Join({{exif, kXmp}, rgbProfile,
                                    {kPhotoshop, kComment, kOtherApp, kMpf, kJfxx, kApp15Vendor}})}),
         Join({{exif, kXmp}, rgbProfile, {kPhotoshop, kComment, kOtherApp, kApp15Vendor}}), dpi300},
        {"progressive, profile chunks out of order, resolution per centimetre",
         MakeJpeg(40, 24, rgb,
                  {.progressive = true, .density = {2, 118, 59}, .markers = Join({{kComment}, shuffled, {kAdobe}})}),
         Join({{kComment}, shuffled}), {2, 118, 59}},
        {"no JFIF header: an aspect ratio of 1:1",
         MakeJpeg(40, 24, rgb, {.jfif = false, .markers = {exif, kComment}}), {exif, kComment}, {}},
        {"gray with a gray profile",
         MakeJpeg(40, 24, gray, {.components = 1, .input = JCS_GRAYSCALE, .markers = Join({grayProfile, {kComment}})}),
         {kComment}, {}},
        {"CMYK with Adobe's marker and a CMYK profile",
         MakeJpeg(40, 24, cmyk,
                  {.components = 4, .input = JCS_CMYK, .adobeMarker = true, .markers = Join({cmykProfile, {kXmp}})}),
         {kXmp}, {}},
        {"CMYK without Adobe's marker",
         MakeJpeg(40, 24, cmyk, {.components = 4, .input = JCS_CMYK, .adobeMarker = false, .markers = cmykProfile}),
         {}, {}},
        {"a profile missing its last chunk",
         MakeJpeg(40, 24, rgb, {.markers = {rgbProfile[0], rgbProfile[1], kComment}}), {kComment}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedJpeg decoded = DecodeJpeg(c.source);
        EXPECT_EQ(decoded.Traits.Markers, c.carried);
        EXPECT_EQ(decoded.Traits.Density, c.density);
        EXPECT_EQ(!decoded.Warnings.empty(), c.warned);

        const Bytes written = EncodeJpeg(decoded.Picture, decoded.Traits);
        const std::vector<Segment> segments = HeaderSegments(written);
        ASSERT_FALSE(segments.empty());
        // The new JFIF header comes first, with the source's resolution.
        const Bytes jfif = {'J', 'F', 'I', 'F', 0, 1, 1, c.density.Unit,
                            std::uint8_t(c.density.X >> 8), std::uint8_t(c.density.X),
                            std::uint8_t(c.density.Y >> 8), std::uint8_t(c.density.Y), 0, 0};
        EXPECT_EQ(segments[0].marker, kApp0);
        EXPECT_EQ(segments[0].payload, jfif);
        EXPECT_EQ(WrittenMarkers(written), c.carried);
        // Tables, frame and scans are those of libjpeg alone with the same settings.
        EXPECT_EQ(WithoutMetadata(written),
                  ReferenceEncode(decoded.Picture, decoded.Traits.MultiScan, JDCT_FLOAT, c.density));
        // Read back, the file gives the same markers again.
        EXPECT_EQ(DecodeJpeg(written).Traits.Markers, c.carried);
    }
}

// ----- The EXIF thumbnail -----

// Recolours the file at `source` through the batch run; the warnings it reports are returned.
std::vector<std::string> Recolour(const std::string& source, const RecolorSettings& settings) {
    std::vector<std::string> warnings;
    BatchOptions options;
    options.OnWarning = [&](std::size_t, const std::string&, const std::string& warning) { warnings.push_back(warning); };
    RunBatch({source}, [&] { return settings; }, options);
    return warnings;
}

TEST(JpegMetadata, TheExifThumbnailIsRecolouredWithThePicture) {
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
    TempDir dir;
    const std::string source = dir.File("photo.jpg");
    const Bytes thumbnail = ColorJpeg(ThumbnailPicture(), {.quality = 95});
    const Bitmap24 picture = ThumbnailPicture();  // the picture has the thumbnail's colours too
    WriteBytes(source, ColorJpeg(picture, {.markers = {ExifSegment(6, thumbnail), kComment}}));

    const RecolorSettings redToGreen{{255, 0, 0}, {0, 255, 0}, 40, false};
    EXPECT_TRUE(Recolour(source, redToGreen).empty());
    const std::string output = dir.File("edited_photo.jpg");

    // exiftool sees the tags as they were and a thumbnail in the new colours.
    EXPECT_EQ(Output("exiftool -s3 -n -Orientation -Make -DateTimeOriginal '" + output + "'"),
              "6\nVantrel Test Camera\n2024:05:06 07:08:09\n");
    const std::string extracted = dir.File("thumbnail.jpg");
    Output("exiftool -b -ThumbnailImage '" + output + "' > '" + extracted + "'");
    const Bitmap24 recoloured = DecodeJpeg(ReadBytes(extracted)).Picture;
    ASSERT_EQ(recoloured.Width(), 16);
    ASSERT_EQ(recoloured.Height(), 12);
    const ColorRGB top = recoloured.Pixel(8, 1), bottom = recoloured.Pixel(8, 10);
    EXPECT_LT(top.Red, 30);
    EXPECT_GT(top.Green, 220);
    EXPECT_GT(bottom.Blue, 220) << "the blue half is not the colour changed";
    // And the picture itself went the same way.
    EXPECT_GT(DecodeJpeg(ReadBytes(output)).Picture.Pixel(8, 1).Green, 220);

    // A recolouring that changes no pixel of the thumbnail leaves the EXIF data byte for byte.
    WriteBytes(source, ColorJpeg(picture, {.markers = {ExifSegment(3, thumbnail)}}));
    const RecolorSettings unused{{10, 200, 10}, {1, 2, 3}, 5, false};
    EXPECT_TRUE(Recolour(source, unused).empty());
    EXPECT_EQ(WrittenMarkers(ReadBytes(output)), (std::vector<JpegMarker>{ExifSegment(3, thumbnail)}));

    // Several pairs act on the thumbnail as on the picture: red and blue exchanged.
    const RecolorSettings exchange{{255, 0, 0}, {0, 0, 255}, 40, false, {{{0, 0, 255}, {255, 0, 0}}}};
    EXPECT_TRUE(Recolour(source, exchange).empty());
    Output("exiftool -b -ThumbnailImage '" + output + "' > '" + extracted + "'");
    const Bitmap24 exchanged = DecodeJpeg(ReadBytes(extracted)).Picture;
    ASSERT_EQ(exchanged.Width(), 16);
    for (const auto& [y, red] : {std::pair{1, false}, std::pair{10, true}}) {
        const ColorRGB c = exchanged.Pixel(8, y);
        EXPECT_EQ(c.Red > 220, red) << "row " << y;
        EXPECT_EQ(c.Blue > 220, !red) << "row " << y;
    }
}

TEST(JpegMetadata, MetadataThatCannotBeCarriedIsDroppedWithAWarningAndThePictureWritten) {
    struct Case {
        const char* name;
        std::vector<JpegMarker> markers;
        std::vector<JpegMarker> carried;
        std::string warning;
    };
    const Bytes notAJpeg = Text("these bytes are no JPEG thumbnail");
    const JpegMarker broken{kApp1, Concat(Text(std::string("Exif") + '\0' + '\0'), Text("XY not a TIFF header"))};
    const Case cases[] = {
        {"EXIF that is no TIFF structure", {broken, kComment}, {kComment}, "the EXIF data is damaged and was left out"},
        {"a thumbnail that is no JPEG", {ExifSegment(8, notAJpeg), kComment}, {ExifSegment(8), kComment},
         "the EXIF thumbnail could not be recoloured and was removed"},
        // A large noisy thumbnail at quality 40 comes back at quality 90 far larger than a segment holds.
        {"a recoloured thumbnail too large for its segment",
         {ExifSegment(8, ColorJpeg(NoiseWithRedRows(400, 300), {.quality = 40})), kComment},
         {ExifSegment(8), kComment}, "the recoloured EXIF thumbnail did not fit in the file and was removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteBytes(dir.File("photo.jpg"), ColorJpeg(ThumbnailPicture(), {.markers = c.markers}));
        EXPECT_EQ(Recolour(dir.File("photo.jpg"), {{255, 0, 0}, {0, 255, 0}, 40, false}),
                  std::vector<std::string>{c.warning});
        const std::vector<JpegMarker> written = WrittenMarkers(ReadBytes(dir.File("edited_photo.jpg")));
        ASSERT_EQ(written.size(), c.carried.size());
        EXPECT_EQ(written.back(), kComment);
        if (c.carried.size() == 2) {
            // The thumbnail's tags are gone and the others are read as before.
            Exiv2::ExifData exif;
            const Bytes& data = written.front().Data;
            Exiv2::ExifParser::decode(exif, data.data() + 6, std::uint32_t(data.size() - 6));
            EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormat")), exif.end());
            ASSERT_NE(exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")), exif.end());
            EXPECT_EQ(exif["Exif.Image.Orientation"].toLong(), 8);
        }
    }
}

TEST(JpegMetadata, TheCommandWarnsOnStandardErrorAndWritesThePicture) {
    TempDir dir;
    const JpegMarker broken{kApp1, Concat(Text(std::string("Exif") + '\0' + '\0'), Text("XY not a TIFF header"))};
    WriteBytes(dir.File("photo.jpg"), ColorJpeg(ThumbnailPicture(), {.markers = {broken, kComment}}));
    const std::string err = dir.File("stderr.txt");
    const std::string out = Output(std::string("'") + VANTREL_BATCH_EXE + "' --from 255,0,0 --to 0,255,0 '" +
                                   dir.File("photo.jpg") + "' 2>'" + err + "'; echo \"status $?\"");
    EXPECT_EQ(out, "status 0\n");
    const Bytes message = ReadBytes(err);
    EXPECT_EQ(std::string(message.begin(), message.end()),
              "vantrel-batch: warning: " + dir.File("photo.jpg") + ": the EXIF data is damaged and was left out\n");
    EXPECT_EQ(WrittenMarkers(ReadBytes(dir.File("edited_photo.jpg"))), std::vector<JpegMarker>{kComment});
}

}  // namespace
}  // namespace vantrel
