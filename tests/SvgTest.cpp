// SVG drawings: every colour value of the text recoloured by the pixels' rule, every other byte kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Batch.h"
#include "Error.h"
#include "Paths.h"
#include "PictureFile.h"
#include "Recolor.h"
#include "RunCommand.h"
#include "Svg.h"
#include "TestSupport.h"

namespace vantrel {
namespace {

// Every case recolours pure red to pure blue, so expected text holds #0000ff wherever a matched
// value was.
constexpr ColorRGB kRed{255, 0, 0}, kBlue{0, 0, 255};

// Copies between text and byte containers, used to feed DecodeSvg and to read written files.
ByteBuffer Bytes(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }
std::vector<std::uint8_t> FileOf(std::string_view text) { return {text.begin(), text.end()}; }
std::string TextOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Red to blue at the given tolerance, with all other settings at their defaults.
RecolorSettings RedToBlue(std::uint8_t tolerance = 0) {
    RecolorSettings settings;
    settings.From = kRed;
    settings.To = kBlue;
    settings.Tolerance = tolerance;
    return settings;
}

// Recolours the drawing `svg` as a run does, in memory; the warnings of reading and of the settings
// the format takes land in `warnings`.
std::string Recolour(std::string_view svg, const RecolorSettings& settings,
                     std::vector<std::string>* warnings = nullptr) {
    // The decoded traits are moved into traits for encoding, while Picture stays in decoded to be
    // edited in place.
    DecodedSvg decoded = DecodeSvg(Bytes(svg));
    PictureTraits traits;
    traits.Kind = PictureKind::Svg;
    traits.Svg = std::move(decoded.Traits);
    std::vector<std::string> said = std::move(decoded.Warnings);
    // PixelSettings gets the same warning list as reading, so settings the format cannot use are
    // reported after reading's warnings, in one list.
    EditPicture(decoded.Picture, PixelSettings(PictureKind::Svg, settings, &said), &said);
    // EncodePicture writes the text back from the edited picture and the traits taken at reading.
    const EncodedPicture encoded = EncodePicture(decoded.Picture, traits);
    // Warnings are handed back only when the caller asks for them.
    if (warnings != nullptr) *warnings = said;
    return TextOf(test::FileBytes(encoded));
}

struct Place {
    const char* Name;
    const char* Source;
    const char* Expected;
};

// Red becomes blue, wherever and however it is written; what is not a colour value of the
// drawing's paint stays as it is.
const Place kPlaces[] = {
    {"HexLong", R"x(<svg fill="#ff0000"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"HexShortUpper", R"x(<svg fill="#F00"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"HexShortAlpha", R"x(<svg fill="#f008"/>)x", R"x(<svg fill="#0000ff88"/>)x"},
    {"HexLongAlpha", R"x(<svg fill="#FF000080"/>)x", R"x(<svg fill="#0000ff80"/>)x"},
    {"HexOpaqueAlpha", R"x(<svg fill="#ff0000ff"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"RgbCommas", R"x(<svg fill="rgb(255, 0, 0)"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"RgbSpaces", R"x(<svg fill="rgb( 255 0 0 )"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"RgbPercent", R"x(<svg fill="rgb(100%,0%,0%)"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"RgbUpperCase", R"x(<svg fill="RGB(255,0,0)"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"RgbaCommas", R"x(<svg fill="rgba(255,0,0,0.5)"/>)x", R"x(<svg fill="#0000ff80"/>)x"},
    {"RgbSlashPercent", R"x(<svg fill="rgb(255 0 0 / 25%)"/>)x", R"x(<svg fill="#0000ff40"/>)x"},
    {"RgbaOpaque", R"x(<svg fill="rgba(255,0,0,1)"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"Hsl", R"x(<svg fill="hsl(0, 100%, 50%)"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"HslaTurnSlash", R"x(<svg fill="hsla(1turn 100% 50% / .25)"/>)x", R"x(<svg fill="#0000ff40"/>)x"},
    {"HslDegrees", R"x(<svg fill="hsl(360deg,100%,50%)"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"Named", R"x(<svg fill="red"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"NamedMixedCase", R"x(<svg fill="Red"/>)x", R"x(<svg fill="#0000ff"/>)x"},
    {"SpacesKept", "<svg fill=\" \tred \"/>", "<svg fill=\" \t#0000ff \"/>"},
    {"SingleQuotes", R"x(<svg fill='red'/>)x", R"x(<svg fill='#0000ff'/>)x"},
    {"EveryProperty",
     R"x(<svg><filter><feFlood flood-color="red"/><feDiffuseLighting lighting-color="red"/></filter><g color="red" stroke="red"/></svg>)x",
     R"x(<svg><filter><feFlood flood-color="#0000ff"/><feDiffuseLighting lighting-color="#0000ff"/></filter><g color="#0000ff" stroke="#0000ff"/></svg>)x"},
    {"StyleAttribute", R"x(<svg style="stroke:red;fill : #f00 !important;opacity:.5"/>)x",
     R"x(<svg style="stroke:#0000ff;fill : #0000ff !important;opacity:.5"/>)x"},
    {"StylePropertyCase", R"x(<svg style="FILL:red"/>)x", R"x(<svg style="FILL:#0000ff"/>)x"},
    {"Sheet", "<svg><style>.a{fill:red}\n#b > path { stroke: rgb(255,0,0); }</style></svg>",
     "<svg><style>.a{fill:#0000ff}\n#b > path { stroke: #0000ff; }</style></svg>"},
    {"SheetInCdata", R"x(<svg><style><![CDATA[.a{fill:red;stroke:blue}]]></style></svg>)x",
     R"x(<svg><style><![CDATA[.a{fill:#0000ff;stroke:blue}]]></style></svg>)x"},
    {"SheetNestedRules",
     "<svg><style>@media (min-width: 10px) { a:hover { fill: red } } @keyframes k { 50% { fill: red } }</style></svg>",
     "<svg><style>@media (min-width: 10px) { a:hover { fill: #0000ff } } @keyframes k { 50% { fill: #0000ff } }</style></svg>"},
    {"SheetCommentsAndStrings",
     R"x(<svg><style>/* fill: red */ .a[title="red"] { content: "red"; fill: /* red */ red }</style></svg>)x",
     R"x(<svg><style>/* fill: red */ .a[title="red"] { content: "red"; fill: /* red */ #0000ff }</style></svg>)x"},
    {"SheetOtherProperties", R"x(<svg><style>.a { background: red; --brand: red; border-color: red }</style></svg>)x",
     R"x(<svg><style>.a { background: red; --brand: red; border-color: red }</style></svg>)x"},
    {"GradientStops",
     R"x(<svg><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" style="stop-color:#ff0000;stop-opacity:1"/></linearGradient><rect fill="url(#g)"/></svg>)x",
     R"x(<svg><linearGradient id="g"><stop offset="0" stop-color="#0000ff"/><stop offset="1" style="stop-color:#0000ff;stop-opacity:1"/></linearGradient><rect fill="url(#g)"/></svg>)x"},
    {"NestedGroups", R"x(<svg><g fill="red"><g stroke="red"><path d="M0 0" fill="currentColor"/></g></g></svg>)x",
     R"x(<svg><g fill="#0000ff"><g stroke="#0000ff"><path d="M0 0" fill="currentColor"/></g></g></svg>)x"},
    {"UrlWithFallback", R"x(<svg fill="url(#red) red"/>)x", R"x(<svg fill="url(#red) #0000ff"/>)x"},
    {"KeywordsLeft", R"x(<svg><g fill="currentColor" stroke="none" color="inherit"/><g fill="transparent"/></svg>)x",
     R"x(<svg><g fill="currentColor" stroke="none" color="inherit"/><g fill="transparent"/></svg>)x"},
    {"CommentsLeft", R"x(<svg><!-- <g fill="red"/> --><g fill="red"/></svg>)x",
     R"x(<svg><!-- <g fill="red"/> --><g fill="#0000ff"/></svg>)x"},
    {"CdataOutsideSheetLeft", R"x(<svg><text><![CDATA[<g fill="red"/>]]></text><script>fill="red"</script></svg>)x",
     R"x(<svg><text><![CDATA[<g fill="red"/>]]></text><script>fill="red"</script></svg>)x"},
    {"ProcessingInstructionsLeft", R"x(<?xml version="1.0"?><?xml-stylesheet fill="red"?><svg fill="red"/>)x",
     R"x(<?xml version="1.0"?><?xml-stylesheet fill="red"?><svg fill="#0000ff"/>)x"},
    {"OtherAttributesLeft", R"x(<svg id="red" class="red" data-fill="red" ink:fill="red"><text>red</text></svg>)x",
     R"x(<svg id="red" class="red" data-fill="red" ink:fill="red"><text>red</text></svg>)x"},
    {"ReferenceLeft", R"x(<svg fill="&#x23;f00" stroke="&brand;"/>)x", R"x(<svg fill="&#x23;f00" stroke="&brand;"/>)x"},
    {"NotQuiteColoursLeft",
     R"x(<svg><g fill="#ff000"/><g fill="rgb(255,0 0)"/><g fill="rgb(255 0 0 0.5)"/><g fill="redx"/><g fill="-red"/></svg>)x",
     R"x(<svg><g fill="#ff000"/><g fill="rgb(255,0 0)"/><g fill="rgb(255 0 0 0.5)"/><g fill="redx"/><g fill="-red"/></svg>)x"},
    {"FunctionRunningOn", R"x(<svg fill="rgb(255,0,0)red" stroke="rgb(255,0,0)#f00"/>)x",
     R"x(<svg fill="rgb(255,0,0)#0000ff" stroke="rgb(255,0,0)#0000ff"/>)x"},
    {"NearColourLeftAtZero", R"x(<svg fill="#fe0000"/>)x", R"x(<svg fill="#fe0000"/>)x"},
    {"InvisibleLeft", R"x(<svg fill="rgba(255,0,0,0)"/>)x", R"x(<svg fill="rgba(255,0,0,0)"/>)x"},
    {"OtherColoursLeft", R"x(<svg fill="lime" stroke="#00F"/>)x", R"x(<svg fill="lime" stroke="#00F"/>)x"},
};

// Fixture for the table of places; each Place becomes one test.
class SvgPlaces : public testing::TestWithParam<Place> {};

TEST_P(SvgPlaces, RedBecomesBlueWhereverItIsPaint) {
    const Place& place = GetParam();
    // The whole written text must equal Expected, so any byte that moved outside the changed
    // values fails here.
    EXPECT_EQ(Recolour(place.Source, RedToBlue()), place.Expected);
    // What is written reads as the same values in the same places: a value written anew never
    // makes its neighbour a colour value or stops it being one.
    EXPECT_EQ(DecodeSvg(Bytes(place.Expected)).Traits.Values.size(),
              DecodeSvg(Bytes(place.Source)).Traits.Values.size());
}

// The generator names each test by its Place's Name, so a failure reads like
// Svg/SvgPlaces.RedBecomesBlueWhereverItIsPaint/HexShortAlpha.
INSTANTIATE_TEST_SUITE_P(Svg, SvgPlaces, testing::ValuesIn(kPlaces),
                         [](const testing::TestParamInfo<Place>& p) { return std::string(p.param.Name); });

TEST(SvgColor, ReadsEverySyntaxAsSvgDoes) {
    struct Case {
        const char* Text;
        PaletteEntry Color;
    };
    // Worked values: #abc doubles each digit to aa, bb, cc; rgb(300, -5, 2.6) clamps to 255 and 0
    // and rounds 2.6 to 3; 50% of 255 is 127.5, read as 128; alpha 0.2 and 20% both give 51; hue
    // -120 wraps to 240, which is blue; 3.14159265rad and 200grad are each half a turn, cyan;
    // lightness 25% at full saturation gives 127.5, read as 128.
    const Case cases[] = {
        {"#1a2B3c", {0x1a, 0x2b, 0x3c, 255}},
        {"#abc", {0xaa, 0xbb, 0xcc, 255}},
        {"#abcd", {0xaa, 0xbb, 0xcc, 0xdd}},
        {"#01020304", {1, 2, 3, 4}},
        {"rgb(1,2,3)", {1, 2, 3, 255}},
        {"rgb(300, -5, 2.6)", {255, 0, 3, 255}},
        {"rgb(50%, 0%, 100%)", {128, 0, 255, 255}},
        {"rgba(1 2 3 / 0.2)", {1, 2, 3, 51}},
        {"rgba(1,2,3,20%)", {1, 2, 3, 51}},
        {"rgb(1e1 2E1 +3)", {10, 20, 3, 255}},
        {"hsl(120, 100%, 25%)", {0, 128, 0, 255}},
        {"hsl(240 100 50)", {0, 0, 255, 255}},
        {"hsl(-120, 100%, 50%)", {0, 0, 255, 255}},
        {"hsl(3.14159265rad, 100%, 50%)", {0, 255, 255, 255}},
        {"hsl(200grad 100% 50%)", {0, 255, 255, 255}},
        {"hsla(60, 100%, 50%, 0.5)", {255, 255, 0, 128}},
        {"hsl(0, 0%, 50%)", {128, 128, 128, 255}},
        {"aliceblue", {0xf0, 0xf8, 0xff, 255}},
        {"LightGoldenrodYellow", {0xfa, 0xfa, 0xd2, 255}},
        {"yellowgreen", {0x9a, 0xcd, 0x32, 255}},
        {"grey", {128, 128, 128, 255}},
        {"rebeccapurple", {0x66, 0x33, 0x99, 255}},
    };
    for (const Case& c : cases) {
        const auto color = ParseSvgColor(c.Text);
        ASSERT_TRUE(color.has_value()) << c.Text;
        EXPECT_EQ(*color, c.Color) << c.Text;
    }
    // Refused: the wrong number of hex digits or arguments, commas mixed with spaces, a slash with
    // commas, a trailing comma, a unit on an rgb number, bare numbers where comma-separated hsl
    // needs percentages, an unknown angle unit, an infinite number, keywords that name no fixed
    // colour, a url, an unknown name and two colours at once.
    for (const char* text : {"#ab", "#abcde", "#abcdefg", "rgb(1,2)", "rgb(1,2,3,4,5)", "rgb(1 2 3 4)", "rgb(1,2,3 / 1)",
                             "rgb(1 2, 3)", "rgb(1,2,3,)", "rgb(1px,2,3)", "hsl(1, 2, 3)", "hsl(1foo 2% 3%)",
                             "rgb(inf,0,0)", "currentColor", "none", "transparent", "url(#a)", "reddish", "red red"})
        EXPECT_FALSE(ParseSvgColor(text).has_value()) << text;
}

// Brand appears twice, in the sheet's .brand fill and the group's stroke, and nearBrand twice, in
// the gradient stop and the circle's style. The other values, grey, white, currentColor and the
// url, never match, so a run counts 2 values at tolerance 0 and 4 once nearBrand is caught.
std::string SvgFileOfIcons(int index, std::string_view brand, std::string_view nearBrand) {
    // An icon as drawing programs export them: declaration, comment, a sheet, groups, a gradient.
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
                      "<!-- Created for the icon set, icon " + std::to_string(index) + " -->\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"\n"
                      "     width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">\n"
                      "  <defs>\n"
                      "    <style>.brand { fill: " + std::string(brand) + "; } .muted{fill:#9E9E9E}</style>\n"
                      "    <linearGradient id=\"shine" + std::to_string(index) + "\" x1=\"0\" x2=\"1\">\n"
                      "      <stop offset=\"0\" stop-color=\"" + std::string(nearBrand) + "\"/>\n"
                      "      <stop offset=\"1\" stop-color=\"#ffffff\" stop-opacity=\"0\"/>\n"
                      "    </linearGradient>\n"
                      "  </defs>\n"
                      "  <g id=\"layer1\" stroke=\"" + std::string(brand) + "\" stroke-width=\"2\">\n"
                      "    <path class=\"brand\" d=\"M4 4h" + std::to_string(index % 16 + 1) + "v16H4z\"/>\n"
                      "    <circle cx=\"12\" cy=\"12\" r=\"4\" style=\"fill:" + std::string(nearBrand) +
                      ";stroke:none\"/>\n"
                      "    <rect class=\"muted\" x=\"2\" y=\"2\" width=\"3\" height=\"3\" fill=\"currentColor\"/>\n"
                      "    <rect x=\"6\" y=\"18\" width=\"12\" height=\"2\" fill=\"url(#shine" + std::to_string(index) +
                      ")\"/>\n"
                      "  </g>\n"
                      "</svg>\n";
    return svg;
}

// A brand colour changed across a set of icons, each writing it its own way, by a run: at
// tolerance 0 only the brand colour itself changes, at tolerance 2 its near neighbour too.
TEST(SvgIconSet, BrandColourChangesAcrossTheSet) {
    test::TempDir dir;
    // Each pair gives the brand in one syntax and, in another, a value 1 or 2 levels off it in
    // some channel; rgba(23,101,192,0.5), for example, is 2 off in red and half transparent.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"#1565C0", "#1666c0"}, {"#1565c0", "rgb(22,102,192)"}, {"rgb(21, 101, 192)", "#1564c1"},
        {"rgb(21 101 192 / 100%)", "rgba(23,101,192,0.5)"}};
    FileList files;
    for (int i = 0; i < 12; ++i) {
        // Twelve icons cycle through the four spellings, three of each.
        const auto& [brand, nearBrand] = spellings[std::size_t(i) % spellings.size()];
        files.push_back(dir.File("icon" + std::to_string(i) + ".svg"));
        test::WriteBytes(files.back(), FileOf(SvgFileOfIcons(i, brand, nearBrand)));
    }
    RecolorSettings settings;
    settings.From = {0x15, 0x65, 0xc0};
    settings.To = {0xe6, 0x51, 0x00};
    // With Overwrite false the result goes to OutputPath(file, false), so both tolerance runs read
    // the same unedited icons.
    settings.Overwrite = false;
    for (const std::uint8_t tolerance : {std::uint8_t(0), std::uint8_t(2)}) {
        settings.Tolerance = tolerance;
        std::vector<std::uint64_t> counts(files.size());
        BatchOptions options;
        // OnCounted reports each file's number of matched values by its index in files.
        options.OnCounted = [&](std::size_t index, std::uint64_t matches) { counts[index] = matches; };
        const BatchResult result = RunBatch(files, [&] { return settings; }, options);
        ASSERT_EQ(result.Written, files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [brand, nearBrand] = spellings[i % spellings.size()];
            const std::string written = TextOf(test::ReadBytes(OutputPath(files[i], false)));
            // At tolerance 0 the near value keeps its own spelling; at 2 it is rewritten as TO in
            // hex, keeping the rgba spelling's half alpha as 80.
            const std::string nearTo = tolerance == 0                 ? nearBrand
                                       : nearBrand.starts_with("rgba") ? "#e6510080"
                                                                       : "#e65100";
            // The brand, however it was spelled, becomes the same lower-case #e65100, and nothing
            // else in the file differs.
            EXPECT_EQ(written, SvgFileOfIcons(int(i), "#e65100", nearTo)) << files[i] << " T=" << int(tolerance);
            EXPECT_EQ(counts[i], tolerance == 0 ? 2u : 4u) << files[i];
        }
    }
}

// A file with a bit of everything: the bytes between the colour values are the source's, one for
// one, and the values that changed are exactly the matching ones.
TEST(SvgBytes, EveryOtherByteStaysAsItWas) {
    // Holds three leading bytes before the declaration, CRLF line ends, a DOCTYPE with an internal
    // subset, entity references, CDATA inside and outside the sheet, comments, a processing
    // instruction and an embedded data picture, none of which may change.
    const std::string source =
        "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\r\n"
        "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" [\n"
        "  <!ENTITY ns_svg \"http://www.w3.org/2000/svg\">\n"
        "  <!-- a comment in the subset with <!ENTITY x SYSTEM \"no\"> in it -->\n"
        "  <!ATTLIST svg xmlns CDATA #FIXED \"&ns_svg;\">\n"
        "]>\r\n"
        "<svg xmlns=\"&ns_svg;\"\tversion = '1.1' >\r\n"
        "\t<title>Red &amp; friends: fill=\"red\"</title>\n"
        "<style type=\"text/css\">\n"
        "  <![CDATA[ .st0{fill:#F00;}.st1{fill:#FF0000;stroke:RGB(255,0,0);stroke-width:2} ]]>\n"
        "  .st2 { fill : hsl( 0 , 100% , 50% ) } /* fill: red */\n"
        "</style>\n"
        "<g   fill = \"red\"  ><path  d='M 0,0 L 10,10' fill='#00ff00' stroke=\"rgb(254,1,0)\"/></g>\n"
        "<image href=\"data:image/png;base64,iVBORw0KGgo=\"/>\n"
        "<!-- <rect fill=\"red\"/> --><![CDATA[ red ]]><?pi fill=\"red\"?>\n"
        "<text x=\"1\" style='font-family:&quot;Red Hat&quot;;fill:red'>red</text>\n"
        "</svg>\r\n<!-- after -->\n";
    // Tolerance 1 lets rgb(254,1,0) match red, while #00ff00 does not.
    RecolorSettings settings = RedToBlue(1);
    std::vector<std::string> warnings;
    const std::string written = Recolour(source, settings, &warnings);

    const DecodedSvg before = DecodeSvg(Bytes(source));
    const DecodedSvg after = DecodeSvg(Bytes(written));
    // The eight values are the sheet's four, the group's fill, the path's fill and stroke, and the
    // fill in the text's style; the title, comments, loose CDATA and processing instruction hold
    // none.
    ASSERT_EQ(before.Traits.Values.size(), 8u);
    ASSERT_EQ(after.Traits.Values.size(), before.Traits.Values.size());
    // Walks the values in order, each time comparing the gap since the previous value in source
    // with the same gap in written.
    std::size_t previousBefore = 0, previousAfter = 0;
    for (std::size_t i = 0; i < before.Traits.Values.size(); ++i) {
        const SvgColorValue& a = before.Traits.Values[i];
        const SvgColorValue& b = after.Traits.Values[i];
        EXPECT_EQ(source.substr(previousBefore, a.Offset - previousBefore),
                  written.substr(previousAfter, b.Offset - previousAfter))
            << "before value " << i;
        // The same box as tolerance 1 around pure red.
        const bool matched = a.Color.Green <= 1 && a.Color.Blue <= 1 && a.Color.Red >= 254;
        const std::string_view was = std::string_view(source).substr(a.Offset, a.Length);
        const std::string_view now = std::string_view(written).substr(b.Offset, b.Length);
        if (matched) {
            // A matched value is rewritten as #0000ff whatever its syntax; an unmatched one keeps
            // its exact text.
            EXPECT_EQ(now, "#0000ff") << was;
        } else {
            EXPECT_EQ(now, was);
        }
        previousBefore = a.Offset + a.Length;
        previousAfter = b.Offset + b.Length;
    }
    // The bytes after the last value must match too.
    EXPECT_EQ(source.substr(previousBefore), written.substr(previousAfter));
    // The single warning is the one about the embedded picture.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("embedded picture"), std::string::npos);
}

TEST(SvgEntities, ExpandingAndOutsideEntitiesAreRefused) {
    const char* refused[] = {
        // The billion laughs.
        "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY lol \"lol\"><!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;\">]><svg><text>&lol2;</text></svg>",
        // Files and addresses from outside.
        "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><svg><text>&x;</text></svg>",
        "<!DOCTYPE svg [<!ENTITY x PUBLIC \"-//X//EN\" \"http://example.invalid/x\">]><svg>&x;</svg>",
        // Parameter entities, declared or used.
        "<!DOCTYPE svg [<!ENTITY % p SYSTEM \"http://example.invalid/p.dtd\"> %p;]><svg/>",
        "<!DOCTYPE svg [ %p; ]><svg/>",
        // Markup or references inside an entity's text.
        "<!DOCTYPE svg [<!ENTITY a '<g fill=\"red\"/>'>]><svg>&a;</svg>",
        "<!DOCTYPE svg [<!ENTITY a \"&#38;#38;\">]><svg>&a;</svg>",
    };
    // Each must throw Error with exactly the SvgEntities message; returning normally counts as a
    // failure.
    for (const char* svg : refused) {
        try {
            DecodeSvg(Bytes(svg));
            ADD_FAILURE() << svg;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), msg::SvgEntities) << svg;
        }
    }
    // Plain text referred to so often that it would come to megabytes.
    std::string blowup = "<!DOCTYPE svg [<!ENTITY a \"" + std::string(4000, 'a') + "\">]><svg>";
    // A 4000-byte entity referred to 600 times, 300 in attributes and 300 in text, would expand to
    // 2.4 million bytes; this is refused with Error, whose message is not checked.
    for (int i = 0; i < 300; ++i) blowup += "<text id=\"&a;\">&a;</text>";
    blowup += "</svg>";
    EXPECT_THROW(DecodeSvg(Bytes(blowup)), Error);

    // Entities of plain text, as drawing programs write them, and an external DTD (never read).
    const std::string plain =
        "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" ["
        "<!ENTITY ns_svg \"http://www.w3.org/2000/svg\"><!ENTITY ns_flows 'http://ns.adobe.com/Flows/1.0/'>]>"
        "<svg xmlns=\"&ns_svg;\" xmlns:x=\"&ns_flows;\"><path fill=\"red\"/></svg>";
    // Plain-text entities are allowed, and the fill after them is still found.
    EXPECT_EQ(DecodeSvg(Bytes(plain)).Traits.Values.size(), 1u);
}

// Functions nested deep, or opened and never closed, are read in one pass: a few hundred kilobytes
// of them take milliseconds, not the hours of reading each function's arguments again.
TEST(SvgFile, DeepAndUnclosedFunctionsAreReadInOnePass) {
    // 100000 nested var( around red, then a stroke of functions never closed, then a sheet of
    // rules never closed.
    std::string deep = "<svg fill=\"";
    for (int i = 0; i < 100000; ++i) deep += "var(";
    deep += "red";
    for (int i = 0; i < 100000; ++i) deep += ")";
    deep += "\" stroke=\"";
    for (int i = 0; i < 100000; ++i) deep += "rgb(url(hsl(";
    deep += "\"><style>";
    for (int i = 0; i < 100000; ++i) deep += "a{fill:(b{";
    deep += "</style></svg>";
    const DecodedSvg decoded = DecodeSvg(Bytes(deep));
    ASSERT_EQ(decoded.Traits.Values.size(), 1u);
    // The one value is the red inside the var calls: 11 bytes of <svg fill=" followed by 100000
    // copies of var(, 4 bytes each. The unclosed functions and rules yield nothing.
    EXPECT_EQ(decoded.Traits.Values[0].Offset, 11u + 4 * 100000);
}

TEST(SvgFile, WhatIsNotAnSvgDrawingIsRefused) {
    struct Case {
        std::string Text;
        const char* Message;
    };
    // NotSvg is for text that is no SVG drawing at all. SvgDamaged is for text that starts as SVG
    // and breaks: an unclosed comment, attribute or CDATA, an unquoted value, markup inside a
    // sheet, or a raw < in a value.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\n", msg::NotSvg},
        {"", msg::NotSvg},
        {"<html><svg fill=\"red\"/></html>", msg::NotSvg},
        {"<?xml version=\"1.0\"?><!-- only a comment -->", msg::NotSvg},
        {std::string("\xFF\xFE<\0s\0v\0g\0", 10), msg::NotSvg},
        {"<svg><!-- cut short", msg::SvgDamaged},
        {"<svg fill=\"red", msg::SvgDamaged},
        {"<svg fill=red/>", msg::SvgDamaged},
        {"<svg><style>.a{fill:red}<g/></style></svg>", msg::SvgDamaged},
        {"<svg><![CDATA[ open", msg::SvgDamaged},
        {"<svg fill=\"<\"/>", msg::SvgDamaged},
    };
    // Each case must throw Error with exactly its message.
    for (const Case& c : cases) {
        try {
            DecodeSvg(Bytes(c.Text));
            ADD_FAILURE() << c.Text;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), c.Message) << c.Text;
        }
    }
}

TEST(SvgSettings, TransparentExceptPairsAndMeasures) {
    // Four values: a red fill, a half-transparent red stroke, a blue fill, and a stroke 1 level
    // off red in each channel.
    const std::string svg = R"x(<svg><g fill="red" stroke="rgba(255,0,0,.5)"/><g fill="blue" stroke="#fe0101"/></svg>)x";
    {
        RecolorSettings settings = RedToBlue();
        // A matched value becomes FROM with alpha 0, #ff000000, whatever its own alpha was;
        // #fe0101 at tolerance 0 stays.
        settings.ToTransparent = true;
        EXPECT_EQ(Recolour(svg, settings),
                  R"x(<svg><g fill="#ff000000" stroke="#ff000000"/><g fill="blue" stroke="#fe0101"/></svg>)x");
        // A transparent TO is accepted for SVG.
        EXPECT_NO_THROW(CheckSettingsFor(PictureKind::Svg, settings));
    }
    {
        // Red and blue exchanged in one run.
        RecolorSettings settings = RedToBlue(1);
        // Each value is recoloured once, so the blue fill becomes red and is not turned back.
        // #fe0101, within 1 of red, becomes blue, and the half-transparent stroke keeps its alpha
        // as 80.
        settings.MorePairs.push_back({kBlue, kRed});
        EXPECT_EQ(Recolour(svg, settings),
                  R"x(<svg><g fill="#0000ff" stroke="#0000ff80"/><g fill="#ff0000" stroke="#0000ff"/></svg>)x");
    }
    {
        RecolorSettings settings = RedToBlue();
        settings.To = {0, 128, 0};
        // Except recolours what does not match: the blue fill and the near-red stroke become
        // green, and the reds stay.
        settings.Except = true;
        EXPECT_EQ(Recolour(svg, settings),
                  R"x(<svg><g fill="red" stroke="rgba(255,0,0,.5)"/><g fill="#008000" stroke="#008000"/></svg>)x");
    }
    {
        RecolorSettings settings = RedToBlue();
        // With the Oklab measure at tolerance 2, #fe0101 counts as red while blue still does not.
        settings.Measure = MatchMeasure::Oklab;
        settings.MeasureTolerance = 2;
        EXPECT_EQ(Recolour(svg, settings),
                  R"x(<svg><g fill="#0000ff" stroke="#0000ff80"/><g fill="blue" stroke="#0000ff"/></svg>)x");
    }
    {
        // Soft edges and fills need pixels: left out, each with a warning.
        RecolorSettings settings = RedToBlue();
        // The values change as in the plain red-to-blue pass; the soft-edges warning comes first,
        // then the fill's.
        settings.SoftEdges = true;
        settings.Fill = ColorRGB{255, 255, 255};
        std::vector<std::string> warnings;
        EXPECT_EQ(Recolour(svg, settings, &warnings),
                  R"x(<svg><g fill="#0000ff" stroke="#0000ff80"/><g fill="blue" stroke="#fe0101"/></svg>)x");
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_NE(warnings[0].find("soft edges"), std::string::npos);
        EXPECT_NE(warnings[1].find("not filled"), std::string::npos);
    }
    // SVG counts as a drawing and PNG does not; the count's wording names colour values for SVG
    // and pixels for GIF.
    EXPECT_TRUE(IsDrawing(PictureKind::Svg));
    EXPECT_FALSE(IsDrawing(PictureKind::Png));
    EXPECT_EQ(CountedMany(PictureKind::Svg), "colour values");
    EXPECT_EQ(CountedOne(PictureKind::Gif), "pixel");
}

// The command on drawings: written as text, the transparent TO form, the warnings, and a drawing
// without a match left alone.
TEST(SvgCommand, RecoloursDrawingsAndSaysWhatDoesNotApply) {
    test::TempDir dir;
    // The upper-case extension of b.SVG is still taken as SVG.
    const std::string a = dir.File("a.svg"), b = dir.File("b.SVG");
    test::WriteBytes(a, FileOf(R"x(<svg><path fill="#FF0000" style="stroke:red"/></svg>)x"));
    test::WriteBytes(b, FileOf(R"x(<svg><path fill="green"/></svg>)x"));
    // Transparent TO, soft edges and a flatten colour, with unmatched files skipped, each file
    // reported, and sources overwritten.
    const test::Outcome run = test::RunCommand(
        {"--from", "255,0,0", "--to", "transparent", "--soft-edges", "--flatten", "#ffffff", "--skip-unmatched",
         "--verbose", "--overwrite", a, b},
        dir);
    EXPECT_EQ(run.Status, 0) << run.Err;
    // a is rewritten in place, with transparent FROM for both of its values.
    EXPECT_EQ(TextOf(test::ReadBytes(a)), R"x(<svg><path fill="#ff000000" style="stroke:#ff000000"/></svg>)x");
    // b has no red, so --skip-unmatched leaves it byte for byte.
    EXPECT_EQ(TextOf(test::ReadBytes(b)), R"x(<svg><path fill="green"/></svg>)x");
    // With --verbose, standard output says why b was not written.
    EXPECT_NE(run.Out.find("b.SVG: no colour value matches; not written"), std::string::npos) << run.Out;
    // The two warnings for settings that do not apply to drawings go to standard error.
    EXPECT_NE(run.Err.find("soft edges: an SVG file"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("transparency not filled"), std::string::npos) << run.Err;
}

}  // namespace
}  // namespace vantrel
