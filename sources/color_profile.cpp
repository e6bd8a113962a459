/*
 * Builds the converter from a source's pixels to sRGB and runs it. ProfileFor opens the profile in
 * an lcms2 context of its own, turns away what cannot be used, makes the transform, and only then
 * prepares a faster way: a table of 256 levels for grey, a TRgbConversion for large RGB images.
 * ToBgr takes whichever of these is there and otherwise calls the transform itself. The lcms2
 * handles live in one THandles, which gathers the library's error text while they are being made
 * and frees them with the profile.
 */
#include "color_profile.h"

#include "color_matrix_shaper.h"
#include "errors.h"

#include <lcms2.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>

namespace zentrova {

namespace {

// lcms2's first complaint while the profile is read and the transform made, for the refusal:
// the later ones follow from it ("Couldn't link the profiles"). Transforms never call it once
// made.
extern "C" void OnLcmsError(cmsContext Context, cmsUInt32Number, const char* Text) {
    auto* First = static_cast<std::string*>(cmsGetContextUserData(Context));
    if (First && First->empty() && Text)
        *First = Text;
}

cmsUInt32Number FormatOf(TProfiledSamples Samples) {
    switch (Samples) {
    case TProfiledSamples::Rgb:
        return TYPE_RGB_8;
    case TProfiledSamples::Bgr:
        return TYPE_BGR_8;
    case TProfiledSamples::Grey:
        return TYPE_GRAY_8;
    case TProfiledSamples::GreyInBgr:
        // One grey channel followed by two bytes to skip: lcms2 reads the first byte of each
        // 3-byte pixel, so the replicated copies never count as colour.
        return COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(1) | EXTRA_SH(2);
    case TProfiledSamples::Cmyk:
        return TYPE_CMYK_8;
    case TProfiledSamples::InvertedCmyk:
        return TYPE_CMYK_8_REV;
    }
    return TYPE_RGB_8;
}

cmsColorSpaceSignature SpaceOf(TProfiledSamples Samples) {
    switch (Samples) {
    case TProfiledSamples::Grey:
    case TProfiledSamples::GreyInBgr:
        return cmsSigGrayData;
    case TProfiledSamples::Cmyk:
    case TProfiledSamples::InvertedCmyk:
        return cmsSigCmykData;
    default:
        return cmsSigRgbData;
    }
}

std::string SpaceName(cmsColorSpaceSignature Space) {
    switch (Space) {
    case cmsSigRgbData:
        return "RGB";
    case cmsSigGrayData:
        return "grey";
    case cmsSigCmykData:
        return "CMYK";
    case cmsSigLabData:
        return "Lab";
    default: {
        // The signature's four characters, as the profile stores them.
        std::string Name;
        // Takes the highest byte first: 0x58595A20 gives "XYZ ", and the loop after it trims the
        // padding to "XYZ". A byte that is not printable ASCII becomes '?', so the refusal stays
        // one readable line.
        for (int Shift = 24; Shift >= 0; Shift -= 8) {
            const char C = char((unsigned(Space) >> Shift) & 0xFF);
            Name += C >= ' ' && C <= '~' ? C : '?';
        }
        while (!Name.empty() && Name.back() == ' ')
            Name.pop_back();
        return "\"" + Name + "\"";
    }
    }
}

std::string Hex64(std::uint64_t Value) {
    // 16 digits and the closing null; zero padding keeps the length fixed, so 0xAB gives
    // 00000000000000ab.
    char Text[17];
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(Value));
    return Text;
}

} // namespace

// Each handle stays null until ProfileFor fills it, so a refusal thrown half way frees just what
// was made. The context holds the address of LastError, so the object must neither be copied nor
// move while the context lives; passing its unique_ptr on leaves it in place.
struct TColorProfile::THandles {
    std::string LastError; // the context's user data: lcms2's first complaint
    cmsContext Context = nullptr;
    cmsHPROFILE Source = nullptr;
    cmsHPROFILE Srgb = nullptr;
    cmsHTRANSFORM Transform = nullptr;

    THandles() {
        // The watch plugin has to be in the context from the start: without it
        // CreateShapedTransform would still make a transform but hand back no tables.
        Context = cmsCreateContext(MatrixShaperWatch(), &LastError);
        if (Context)
            cmsSetLogErrorHandlerTHR(Context, OnLcmsError);
    }
    // The context goes last, since the transform and both profiles were made in it.
    ~THandles() {
        if (Transform)
            cmsDeleteTransform(Transform);
        if (Srgb)
            cmsCloseProfile(Srgb);
        if (Source)
            cmsCloseProfile(Source);
        if (Context)
            cmsDeleteContext(Context);
    }
    THandles(const THandles&) = delete;
    THandles& operator=(const THandles&) = delete;

    // The profile's own name for itself, when it has one.
    std::string Description() const {
        char Text[256] = {};
        if (!Source ||
            cmsGetProfileInfoASCII(Source, cmsInfoDescription, "en", "US", Text, sizeof Text) == 0)
            return "";
        return Text;
    }
};

TColorProfile::TColorProfile(std::unique_ptr<THandles> Handles, TProfiledSamples Samples,
                             std::string Checksum)
    : FHandles(std::move(Handles)), FSamples(Samples), FChecksum(std::move(Checksum)) {}

// Defined here, where THandles is complete, as deleting it through the unique_ptr needs.
TColorProfile::~TColorProfile() = default;

int TColorProfile::SampleBytes() const {
    switch (FSamples) {
    case TProfiledSamples::Grey:
        return 1;
    case TProfiledSamples::Cmyk:
    case TProfiledSamples::InvertedCmyk:
        return 4;
    default:
        return 3;
    }
}

bool TColorProfile::IsGrey() const {
    return FSamples == TProfiledSamples::Grey || FSamples == TProfiledSamples::GreyInBgr;
}

void TColorProfile::FillGrey() {
    // Sized for 3 bytes a pixel. For GreyInBgr, level 7 fills bytes 21 to 23; for Grey it is byte
    // 7 alone and the rest of Levels stays unused. Needs the transform, and writes FGrey, so it
    // runs before the profile is handed out.
    std::uint8_t Levels[256 * 3], Out[256 * 3];
    for (int Level = 0; Level < 256; ++Level)
        std::fill_n(Levels + SampleBytes() * Level, SampleBytes(), std::uint8_t(Level));
    cmsDoTransform(FHandles->Transform, Levels, Out, 256);
    for (int Level = 0; Level < 256; ++Level)
        std::copy_n(Out + 3 * Level, 3, FGrey[Level].begin());
}

void TColorProfile::GreyToBgr(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const {
    const int Step = SampleBytes();
    for (std::size_t Pixel = 0; Pixel < Pixels; ++Pixel, In += Step, Bgr += 3) {
        // The sample is read before its pixel is written, so 3-byte grey converts in place.
        // One-byte grey needs a separate output: writing 3 bytes for each one read would overrun
        // samples still to come.
        const auto& Colour = FGrey[*In];
        Bgr[0] = Colour[0], Bgr[1] = Colour[1], Bgr[2] = Colour[2];
    }
}

TColorProfile::TPath TColorProfile::Path() const {
    if (IsGrey())
        return TPath::Table;
    if (!FRgb)
        return TPath::Lcms;
    return FRgb->Path() == TRgbConversion::TPath::MatrixShaper ? TPath::MatrixShaper : TPath::Table;
}

void TColorProfile::ToBgr(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const {
    if (IsGrey())
        return GreyToBgr(In, Bgr, Pixels);
    if (FRgb)
        return FRgb->ToBgr(In, Bgr, Pixels);
    constexpr std::size_t Most = std::size_t(1) << 30; // lcms2 counts pixels in 32 bits
    // Cuts long runs into calls whose count fits: 2.5 x 2^30 pixels go as 2^30, 2^30 and 2^29. No
    // pixels, no call.
    for (std::size_t Done = 0; Done < Pixels; Done += Most) {
        const std::size_t Count = std::min(Most, Pixels - Done);
        cmsDoTransform(FHandles->Transform, In + Done * SampleBytes(), Bgr + 3 * Done,
                       cmsUInt32Number(Count));
    }
}

std::shared_ptr<const TColorProfile> ProfileFor(std::span<const std::uint8_t> Icc,
                                                TProfiledSamples Samples, std::uint64_t Pixels,
                                                const std::string& FileName,
                                                TColorHandling Handling) {
    // Comes before every check, so with AsStored even an oversized or damaged profile refuses
    // nothing here.
    if (Icc.empty() || Handling == TColorHandling::AsStored)
        return nullptr;
    const std::string Where = "Cannot read file \"" + FileName + "\". Its embedded ICC profile";
    const std::string Otherwise = "; cut it with --keep-colors to take the pixels as stored";
    // Also keeps the size within 32 bits for the cast in the open call below.
    if (Icc.size() > MostProfileBytes)
        throw EBitmapFormatError(Where + " takes " + std::to_string(Icc.size()) +
                                 " bytes, more than the " + std::to_string(MostProfileBytes) +
                                 " a source may carry" + Otherwise);
    auto Handles = std::make_unique<TColorProfile::THandles>();
    if (!Handles->Context)
        throw EOutOfMemory("Out of memory");
    // Reads LastError when called, not when defined, so it reports what lcms2 said in the step
    // that just failed. It reaches through Handles and may not be called once that is moved from.
    const auto Damaged = [&] {
        const std::string& Cause = Handles->LastError;
        return EBitmapFormatError(Where + " is damaged" +
                                  (Cause.empty() ? "" : " (" + Cause + ")") + Otherwise);
    };
    Handles->Source =
        cmsOpenProfileFromMemTHR(Handles->Context, Icc.data(), cmsUInt32Number(Icc.size()));
    if (!Handles->Source)
        throw Damaged();
    const std::string Description = Handles->Description();
    const std::string Named = Where + (Description.empty() ? "" : " (\"" + Description + "\")");
    // These classes hold a finished link between devices, an effect on colours or a list of named
    // colours, none of which says what a pixel's samples look like.
    const cmsProfileClassSignature Class = cmsGetDeviceClass(Handles->Source);
    if (Class == cmsSigLinkClass || Class == cmsSigAbstractClass || Class == cmsSigNamedColorClass)
        throw EBitmapFormatError(Named + " describes no device's colours" + Otherwise);
    const cmsColorSpaceSignature Space = cmsGetColorSpace(Handles->Source);
    // Checked before the transform is made, so that a mismatch is reported with both colour spaces
    // instead of as damage.
    if (Space != SpaceOf(Samples))
        throw EBitmapFormatError(Named + " is for " + SpaceName(Space) +
                                 " colours, but the pixels are " + SpaceName(SpaceOf(Samples)) +
                                 Otherwise);
    Handles->Srgb = cmsCreate_sRGBProfileTHR(Handles->Context);
    if (!Handles->Srgb)
        throw EOutOfMemory("Out of memory");
    // Only an RGB image of as many pixels as there are colours converts through anything but
    // lcms2 or the grey levels' table (TRgbConversion), so only its tables are derived.
    const bool Large = (Samples == TProfiledSamples::Rgb || Samples == TProfiledSamples::Bgr) &&
                       Pixels >= std::uint64_t(1) << 24;
    // Stays null for small images, and for large ones whose pipeline yields no tables;
    // TRgbConversion is given it either way.
    std::unique_ptr<TMatrixShaper> Shaper;
    const cmsUInt32Number Flags = cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE;
    Handles->Transform = Large ? CreateShapedTransform(Handles->Context, Handles->Source,
                                                       FormatOf(Samples), Handles->Srgb, TYPE_BGR_8,
                                                       INTENT_RELATIVE_COLORIMETRIC, Flags, Shaper)
                               : cmsCreateTransformTHR(Handles->Context, Handles->Source,
                                                       FormatOf(Samples), Handles->Srgb, TYPE_BGR_8,
                                                       INTENT_RELATIVE_COLORIMETRIC, Flags);
    if (!Handles->Transform)
        throw Damaged();
    // Copied out first, because Handles is empty after the move below. The handle stays valid for
    // FRgb: the profile owns both, and FRgb, declared after FHandles, is destroyed before it.
    const cmsHTRANSFORM Transform = Handles->Transform;
    std::shared_ptr<TColorProfile> Profile(
        new TColorProfile(std::move(Handles), Samples, Hex64(XXH3_64bits(Icc.data(), Icc.size()))));
    // CMYK and smaller RGB images take neither branch; FRgb stays null and ToBgr calls lcms2 for
    // them.
    if (Profile->IsGrey())
        Profile->FillGrey();
    else if (Large)
        Profile->FRgb = std::make_unique<TRgbConversion>(
            Transform, Samples == TProfiledSamples::Rgb ? TRgbOrder::Rgb : TRgbOrder::Bgr,
            std::move(Shaper));
    return Profile;
}

// Throws either way; HasProfile only picks the reason given, a profile set aside or none at all.
void RefuseCmykAsStored(const std::string& What, bool HasProfile) {
    if (HasProfile)
        throw EBitmapFormatError(What + " is cut only through its embedded ICC profile, which "
                                        "--keep-colors leaves aside: nothing else says which "
                                        "colours its inks make");
    throw EBitmapFormatError(What + " without an embedded ICC profile is not supported: the "
                                    "profile is what says which colours its inks make");
}

} // namespace zentrova
