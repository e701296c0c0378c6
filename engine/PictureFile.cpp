/*
 * Reads and writes picture files by choosing one row of a per-format table from the kind that a
 * path's extension names. Each row holds the format's size cap, decoder, encoder, optional
 * metadata recolouring and its reasons for refusing soft edges or transparency. Loading picks the
 * row, reads the whole file up to that row's cap, decodes it into a LoadedPicture, and only then
 * records who may access the file. Encoding wraps an Image or a Bitmap24 in a borrowed view; each
 * encoder checks the view for the shape its format can hold before encoding into an owning buffer.
 * CheckSettingsFor, PixelSettings and RecolorMetadata use the same table, along with the list of
 * drawing formats, to refuse or trim recolour settings.
 */
#include "PictureFile.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "Error.h"
#include "FormatNames.h"
#include "Paths.h"

namespace vantrel {
namespace {

// What reading a file asks of its format beyond the bytes.
struct DecodeRequest {
    // Passed through to every decoder that takes a watch; the BMP and SVG decoders are given none.
    CancelWatch* Cancel = nullptr;
    // Only the JPEG decoder reads this flag: when it is set, the file's bytes are kept in the
    // traits for EncodeJpegKeepingBlocks.
    bool KeepSourceFile = false;
};

// Each string is moved, so `warnings` is left holding moved-from strings. The strings already in
// `to` stay first, and the new ones follow in their own order.
void AddWarnings(std::vector<std::string>& to, std::vector<std::string>&& warnings) {
    to.insert(to.end(), std::make_move_iterator(warnings.begin()), std::make_move_iterator(warnings.end()));
}

EncodedPicture Owning(std::vector<std::uint8_t>&& file) {
    EncodedPicture encoded;
    // The vector is moved in before Body is set, so Body views the bytes stored in this
    // EncodedPicture rather than the argument it was moved from.
    encoded.OwnedBody = std::move(file);
    encoded.Body = encoded.OwnedBody;
    return encoded;
}

// The picture given to an encoder, borrowed: its first frame, a Bitmap24 or a Raster, and the
// frames after it.
struct PictureView {
    const Bitmap24* Bitmap = nullptr;
    const Raster* Pixels = nullptr;
    std::span<const Raster> LaterFrames;

    // The view only borrows, so the Image and its frames must outlive the encode call.
    static PictureView Of(const Image& image) { return {image.AsBitmap(), image.AsRaster(), image.LaterFrames}; }
    // A lone Bitmap24 has no later frames.
    static PictureView Of(const Bitmap24& bitmap) { return {&bitmap, nullptr, {}}; }
};

// A format that holds only what a Bitmap24 holds refuses any other picture.
const Bitmap24& BitmapOnly(const PictureView& picture) {
    // Throws for a Raster picture and for any animation: for example, a three-frame GIF picture
    // saved under a BMP name fails here.
    if (picture.Bitmap == nullptr || !picture.LaterFrames.empty()) throw Error(msg::BitmapNotValid);
    return *picture.Bitmap;
}

// ---- BMP

void DecodeBmpFile(ByteBuffer&& file, const DecodeRequest&, LoadedPicture& loaded) {
    // The BMP decoder reports a single warning for a damaged file, which goes to loaded.Warning
    // rather than to the traits' list.
    DecodedBmp decoded = DecodeBmp(std::move(file));
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Bmp = std::move(decoded.Traits);
    loaded.Warning = std::move(decoded.Warning);
}

EncodedPicture EncodeBmpFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions&, CancelWatch*) {
    return EncodeBmp(BitmapOnly(picture), traits.Bmp);
}

// ---- JPEG

void DecodeJpegFile(ByteBuffer&& file, const DecodeRequest& request, LoadedPicture& loaded) {
    // The buffer is passed without being moved, so it is still whole when it may be kept below.
    DecodedJpeg decoded = DecodeJpeg(file, request.Cancel);
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Jpeg = std::move(decoded.Traits);
    AddWarnings(loaded.Traits.Warnings, std::move(decoded.Warnings));
    loaded.Warning = std::move(decoded.Warning);
    // Held as shared and const so that every copy of the traits shares one buffer of source bytes.
    if (request.KeepSourceFile) loaded.Traits.SourceFile = std::make_shared<const ByteBuffer>(std::move(file));
}

EncodedPicture EncodeJpegFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions& options,
                              CancelWatch* cancel) {
    const Bitmap24& bitmap = BitmapOnly(picture);
    // Falls back to a fresh encode whenever the source bytes were not kept, even with the option
    // on.
    if (options.KeepUntouchedJpegBlocks && traits.SourceFile) {
        KeptBlocksJpeg kept =
            EncodeJpegKeepingBlocks(bitmap, *traits.SourceFile, traits.Jpeg, options.Quality, cancel);
        // Block-keeping reports what it could not keep, and those warnings travel with the encoded
        // file.
        EncodedPicture encoded = Owning(std::move(kept.File));
        encoded.Warnings = std::move(kept.Warnings);
        return encoded;
    }
    return Owning(EncodeJpeg(bitmap, traits.Jpeg, options.Quality, cancel));
}

void RecolorJpegFileMetadata(PictureTraits& traits, const RecolorSettings& settings) {
    // Whatever the metadata recolouring cannot carry over is added to the traits' warnings.
    AddWarnings(traits.Warnings, RecolorJpegMetadata(traits.Jpeg, settings));
}

// ---- PNG

void DecodePngFile(ByteBuffer&& file, const DecodeRequest& request, LoadedPicture& loaded) {
    DecodedPng decoded = DecodePng(std::move(file), request.Cancel);
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Png = std::move(decoded.Traits);
    AddWarnings(loaded.Traits.Warnings, std::move(decoded.Warnings));
}

EncodedPicture EncodePngFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions&,
                             CancelWatch* cancel) {
    // Only animations are refused; either a Bitmap24 or a single Raster goes through.
    if (!picture.LaterFrames.empty()) throw Error(msg::BitmapNotValid);
    if (picture.Bitmap != nullptr) return Owning(EncodePng(*picture.Bitmap, traits.Png, cancel));
    return Owning(EncodePng(*picture.Pixels, traits.Png, cancel));
}

// ---- GIF

void DecodeGifFile(ByteBuffer&& file, const DecodeRequest& request, LoadedPicture& loaded) {
    // A GIF decode adds no warnings of its own to the traits.
    DecodedGif decoded = DecodeGif(std::move(file), request.Cancel);
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Gif = std::move(decoded.Traits);
}

EncodedPicture EncodeGifFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions&,
                             CancelWatch* cancel) {
    // GIF needs a Raster: a Bitmap24 view, which has a null Pixels, is refused here.
    if (picture.Pixels == nullptr) throw Error(msg::BitmapNotValid);
    // The frames are pointers into the borrowed view, the first frame first, and are valid only
    // during this call.
    std::vector<const Raster*> frames{picture.Pixels};
    for (const Raster& frame : picture.LaterFrames) frames.push_back(&frame);
    return Owning(EncodeGif(frames, traits.Gif, cancel));
}

void RecolorGifFileMetadata(PictureTraits& traits, const RecolorSettings& settings) {
    // Only the global colour table held in the traits is recoloured here, for the file written
    // later.
    RecolorGifGlobalTable(traits.Gif, settings);
}

// ---- WebP

void DecodeWebpFile(ByteBuffer&& file, const DecodeRequest& request, LoadedPicture& loaded) {
    DecodedWebp decoded = DecodeWebp(file, request.Cancel);
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Webp = std::move(decoded.Traits);
    AddWarnings(loaded.Traits.Warnings, std::move(decoded.Warnings));
}

EncodedPicture EncodeWebpFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions& options,
                              CancelWatch* cancel) {
    // A still Bitmap24 takes its own overload. A Bitmap24 with later frames falls through to the
    // raster path below.
    if (picture.Bitmap != nullptr && picture.LaterFrames.empty())
        return Owning(EncodeWebp(*picture.Bitmap, traits.Webp, options.Quality, cancel));
    if (picture.Pixels == nullptr) throw Error(msg::BitmapNotValid);
    return Owning(EncodeWebp(*picture.Pixels, picture.LaterFrames, traits.Webp, options.Quality, cancel));
}

// ---- ICO and CUR

void DecodeIcoFile(ByteBuffer&& file, const DecodeRequest& request, LoadedPicture& loaded) {
    DecodedIco decoded = DecodeIco(std::move(file), request.Cancel);
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Ico = std::move(decoded.Traits);
    AddWarnings(loaded.Traits.Warnings, std::move(decoded.Warnings));
}

EncodedPicture EncodeIcoFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions&,
                             CancelWatch* cancel) {
    // ICO and CUR frames must be Rasters, for the same reason as GIF.
    if (picture.Pixels == nullptr) throw Error(msg::BitmapNotValid);
    std::vector<const Raster*> frames{picture.Pixels};
    for (const Raster& frame : picture.LaterFrames) frames.push_back(&frame);
    std::vector<std::string> warnings;
    // EncodeIco reports through an out-parameter, whose warnings are moved into the result once
    // the bytes are owned.
    EncodedPicture encoded = Owning(EncodeIco(frames, traits.Ico, warnings, cancel));
    encoded.Warnings = std::move(warnings);
    return encoded;
}

// ---- TIFF

void DecodeTiffFile(ByteBuffer&& file, const DecodeRequest& request, LoadedPicture& loaded) {
    DecodedTiff decoded = DecodeTiff(file, request.Cancel);
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Tiff = std::move(decoded.Traits);
    AddWarnings(loaded.Traits.Warnings, std::move(decoded.Warnings));
}

EncodedPicture EncodeTiffFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions& options,
                              CancelWatch* cancel) {
    std::vector<std::string> warnings;
    EncodedPicture encoded;
    if (picture.Bitmap != nullptr && picture.LaterFrames.empty()) {
        // The TIFF encoder takes only rasters, so a Bitmap24 is converted with RgbRasterOf and
        // given an empty list of later frames.
        encoded = Owning(EncodeTiff(RgbRasterOf(*picture.Bitmap), {}, traits.Tiff, options.Quality, &warnings, cancel));
    } else {
        if (picture.Pixels == nullptr) throw Error(msg::BitmapNotValid);
        encoded = Owning(EncodeTiff(*picture.Pixels, picture.LaterFrames, traits.Tiff, options.Quality, &warnings, cancel));
    }
    encoded.Warnings = std::move(warnings);
    return encoded;
}
// ---- SVG

void DecodeSvgFile(ByteBuffer&& file, const DecodeRequest&, LoadedPicture& loaded) {
    DecodedSvg decoded = DecodeSvg(std::move(file));
    loaded.Picture = std::move(decoded.Picture);
    loaded.Traits.Svg = std::move(decoded.Traits);
    AddWarnings(loaded.Traits.Warnings, std::move(decoded.Warnings));
}

EncodedPicture EncodeSvgFile(const PictureView& picture, const PictureTraits& traits, const EncodeOptions&,
                             CancelWatch*) {
    // SVG needs exactly one Raster, whose values are written back into the source text that the
    // traits point to.
    if (picture.Pixels == nullptr || !picture.LaterFrames.empty()) throw Error(msg::BitmapNotValid);
    return Owning(EncodeSvg(*picture.Pixels, traits.Svg));
}

// Wraps the constant in a function so the SVG row fits the same LargestFile signature as the
// others.
std::uint64_t LargestSvgFile() { return kLargestSvgFile; }

// How each format is read and written: one row per format. A format whose files carry nothing
// drawn from the picture has no metadata step.
struct PictureCodec {
    PictureKind Kind;
    // The cap handed to ReadWholeFile. It is a function so the cap is worked out when the file is
    // read.
    std::uint64_t (*LargestFile)();
    void (*Decode)(ByteBuffer&& file, const DecodeRequest& request, LoadedPicture& loaded);
    EncodedPicture (*Encode)(const PictureView& picture, const PictureTraits& traits, const EncodeOptions& options,
                             CancelWatch* cancel);
    // Null for formats with no metadata step; RecolorMetadata then does nothing.
    void (*RecolorMetadata)(PictureTraits& traits, const RecolorSettings& settings);
    // Why the format's pixels do not take soft edges, or null when they do.
    const char* NoSoftEdges;
    // Why the format's files cannot be made transparent (a TO colour that is transparent), or null
    // when they can: such a file fails, and nothing is written for it. (A format without
    // transparency has none to fill: a fill leaves its pictures as they are.)
    const char* NoTransparency;
};

// A GIF file is written back as it was read, but for its colour tables: its pixels never change.
constexpr const char* kGifKeepsItsPixels =
    "written without soft edges: a GIF file keeps its pixels and changes its colour tables alone";

// An SVG file is recoloured in its text: it has no pixels to take rims or fills.
constexpr const char* kSvgHasNoPixels =
    "written without soft edges: an SVG file is recoloured in its text and has no pixels";

// BMP files are written with 24 bits a pixel, JPEG files have no alpha at all.
constexpr const char* kBmpOpaque =
    "BMP files cannot be transparent: the file is left as it is (PNG, GIF, WebP, ICO, CUR, TIFF and SVG files can be)";
constexpr const char* kJpegOpaque =
    "JPEG files cannot be transparent: the file is left as it is (PNG, GIF, WebP, ICO, CUR, TIFF and SVG files can be)";

// CodecFor searches this table linearly by Kind, so the order of the rows carries no meaning, and
// a kind without a row makes CodecFor throw. Only the JPEG and GIF rows have a metadata step; only
// GIF and SVG refuse soft edges; only BMP and JPEG refuse transparency.
constexpr PictureCodec kCodecs[] = {
    {PictureKind::Bmp, LargestPictureFile, DecodeBmpFile, EncodeBmpFile, nullptr, nullptr, kBmpOpaque},
    {PictureKind::Jpeg, LargestPictureFile, DecodeJpegFile, EncodeJpegFile, RecolorJpegFileMetadata, nullptr,
     kJpegOpaque},
    {PictureKind::Png, LargestPngFile, DecodePngFile, EncodePngFile, nullptr, nullptr, nullptr},
    {PictureKind::Gif, LargestGifFile, DecodeGifFile, EncodeGifFile, RecolorGifFileMetadata, kGifKeepsItsPixels,
     nullptr},
    {PictureKind::Webp, LargestWebpFile, DecodeWebpFile, EncodeWebpFile, nullptr, nullptr, nullptr},
    {PictureKind::Ico, LargestIcoFile, DecodeIcoFile, EncodeIcoFile, nullptr, nullptr, nullptr},
    {PictureKind::Tiff, LargestTiffFile, DecodeTiffFile, EncodeTiffFile, nullptr, nullptr, nullptr},
    {PictureKind::Svg, LargestSvgFile, DecodeSvgFile, EncodeSvgFile, nullptr, kSvgHasNoPixels, nullptr},
};

// The formats whose picture is not pixels but the colour values of a drawing kept as text, and why
// a fill of transparency does not apply to them.
struct DrawingFormat {
    PictureKind Kind;
    const char* NoFill;
};

// SVG is the only drawing format, so IsDrawing is true for SVG alone.
constexpr std::array<DrawingFormat, 1> kDrawings{{
    {PictureKind::Svg, "transparency not filled: an SVG file is recoloured in its text and has no pixels"},
}};

const DrawingFormat* DrawingFor(PictureKind kind) {
    const auto* drawing = std::ranges::find(kDrawings, kind, &DrawingFormat::Kind);
    // Returns a pointer into the constant table, or null when the kind is not a drawing.
    return drawing == std::end(kDrawings) ? nullptr : drawing;
}

const PictureCodec& CodecFor(PictureKind kind) {
    const auto* codec = std::ranges::find(kCodecs, kind, &PictureCodec::Kind);
    // A kind with no row fails as an unusable picture rather than returning a null row.
    if (codec == std::end(kCodecs)) throw Error(msg::BitmapNotValid);
    return *codec;
}

}  // namespace

PictureKind PictureKindOf(std::string_view path) {
    // A name no format claims is read as JPEG, which says in its own words what it found instead.
    const FormatNames* format = FormatNamedBy(path);
    // A path with no recognised extension is decoded as JPEG, so the JPEG decoder's own error
    // describes whatever the file really holds.
    return format ? format->Kind : PictureKind::Jpeg;
}

LoadedPicture LoadPicture(const std::string& path) { return LoadPicture(Folder(path), path); }

LoadedPicture LoadPicture(const Folder& folder, const std::string& path, CancelWatch* cancel, bool keepSourceFile) {
    FileAccess access;
    LoadedPicture loaded;
    // Kind is set first because it selects the codec, and saving later writes in the same kind.
    loaded.Traits.Kind = PictureKindOf(path);
    const PictureCodec& codec = CodecFor(loaded.Traits.Kind);
    // The read is bounded by the codec's cap before any decoding starts.
    ByteBuffer file = ReadWholeFile(folder, path, &access, codec.LargestFile());
    codec.Decode(std::move(file), DecodeRequest{cancel, keepSourceFile}, loaded);
    // Access is recorded only after decoding succeeds; a failure throws before anything is
    // returned.
    loaded.Traits.Source = access;
    return loaded;
}

// False only for GIF and SVG, whose rows give a reason.
bool TakesSoftEdges(PictureKind kind) { return CodecFor(kind).NoSoftEdges == nullptr; }

bool IsDrawing(PictureKind kind) { return DrawingFor(kind) != nullptr; }

// For example, an SVG picture counts "colour value"/"colour values", while a PNG picture counts
// "pixel"/"pixels".
std::string_view CountedOne(PictureKind kind) { return IsDrawing(kind) ? "colour value" : "pixel"; }
std::string_view CountedMany(PictureKind kind) { return IsDrawing(kind) ? "colour values" : "pixels"; }

void CheckSettingsFor(PictureKind kind, const RecolorSettings& settings) {
    const PictureCodec& codec = CodecFor(kind);
    // The thrown message is the row's own string, so the user reads, for example, "JPEG files
    // cannot be transparent: ...".
    if (codec.NoTransparency != nullptr && settings.MakesTransparent()) throw Error(codec.NoTransparency);
}

// Refuses first, then trims. Example: a GIF with SoftEdges and Fill keeps its fill and loses soft
// edges with one warning. An SVG loses both, giving two warnings, soft edges first.
RecolorSettings PixelSettings(PictureKind kind, const RecolorSettings& settings, std::vector<std::string>* warnings) {
    CheckSettingsFor(kind, settings);
    const PictureCodec& codec = CodecFor(kind);
    const DrawingFormat* drawing = DrawingFor(kind);
    // Works on a copy, so the caller's settings stay as they were.
    RecolorSettings taken = settings;
    if (settings.SoftEdges && codec.NoSoftEdges != nullptr) {
        taken.SoftEdges = false;
        // The warnings are optional; with a null pointer the settings are still trimmed, just
        // silently.
        if (warnings != nullptr) warnings->push_back(codec.NoSoftEdges);
    }
    if (settings.Fill && drawing != nullptr) {
        // A run that does nothing but fill changes nothing in a drawing.
        taken.Fill.reset();
        if (warnings != nullptr) warnings->push_back(drawing->NoFill);
    }
    return taken;
}

void RecolorMetadata(PictureTraits& traits, const RecolorSettings& settings) {
    const PictureCodec& codec = CodecFor(traits.Kind);
    // Runs only for JPEG and GIF, and only when the settings replace colours.
    if (codec.RecolorMetadata != nullptr && settings.Replaces) codec.RecolorMetadata(traits, settings);
}

EncodedPicture EncodePicture(const Image& picture, const PictureTraits& traits, const EncodeOptions& options,
                             CancelWatch* cancel) {
    // The Image view may carry a Bitmap24 or a Raster with frames; the encoder of the traits' kind
    // decides which of them it accepts.
    return CodecFor(traits.Kind).Encode(PictureView::Of(picture), traits, options, cancel);
}

EncodedPicture EncodePicture(const Bitmap24& picture, const PictureTraits& traits, const EncodeOptions& options,
                             CancelWatch* cancel) {
    // A Bitmap24 view is refused by the GIF, ICO and SVG encoders, which need a Raster.
    return CodecFor(traits.Kind).Encode(PictureView::Of(picture), traits, options, cancel);
}

void SavePicture(const std::string& path, const Bitmap24& picture, const PictureTraits& traits,
                 const EncodeOptions& options) {
    const EncodedPicture encoded = EncodePicture(picture, traits, options);
    // The whole file is encoded in memory before anything is written. Source, when present, keeps
    // the new file no more accessible than the one it was read from.
    WriteFileSafely(path, encoded.Chunks(), traits.Source);
}

void SavePicture(const std::string& path, const Image& picture, const PictureTraits& traits,
                 const EncodeOptions& options) {
    const EncodedPicture encoded = EncodePicture(picture, traits, options);
    WriteFileSafely(path, encoded.Chunks(), traits.Source);
}

}  // namespace vantrel
