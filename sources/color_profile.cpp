#include "color_profile.h"

#include "available_cores.h"
#include "errors.h"

#include <lcms2.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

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
    char Text[17];
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(Value));
    return Text;
}

} // namespace

struct TColorProfile::THandles {
    std::string LastError; // the context's user data: lcms2's first complaint
    cmsContext Context = nullptr;
    cmsHPROFILE Source = nullptr;
    cmsHPROFILE Srgb = nullptr;
    cmsHTRANSFORM Transform = nullptr;

    THandles() {
        Context = cmsCreateContext(nullptr, &LastError);
        if (Context)
            cmsSetLogErrorHandlerTHR(Context, OnLcmsError);
    }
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

bool TColorProfile::UsesTable() const {
    switch (FSamples) {
    case TProfiledSamples::Grey:
    case TProfiledSamples::GreyInBgr:
        return true;
    case TProfiledSamples::Rgb:
    case TProfiledSamples::Bgr:
        return FPixels >= std::uint64_t(1) << 24;
    default:
        return false;
    }
}

// Rows of 256 colours that differ in their last sample, shared out among the cores.
void TColorProfile::FillTable() const {
    const bool Grey = FSamples == TProfiledSamples::Grey || FSamples == TProfiledSamples::GreyInBgr;
    const unsigned Rows = Grey ? 1 : 1 << 16;
    FTable = TLargeBuffer(std::size_t(Rows) * 256 * sizeof(std::uint32_t));
    auto* Table = reinterpret_cast<std::uint32_t*>(FTable.Data());
    const auto Fill = [&](unsigned First, unsigned Step) {
        std::uint8_t In[256 * 3], Out[256 * 3];
        for (unsigned Row = First; Row < Rows; Row += Step) {
            const std::uint8_t Red = std::uint8_t(Row >> 8), Green = std::uint8_t(Row);
            for (unsigned Last = 0; Last < 256; ++Last) {
                std::uint8_t* Pixel = In + SampleBytes() * Last;
                if (Grey)
                    Pixel[0] = std::uint8_t(Last);
                else if (FSamples == TProfiledSamples::Rgb)
                    Pixel[0] = Red, Pixel[1] = Green, Pixel[2] = std::uint8_t(Last);
                else
                    Pixel[0] = std::uint8_t(Last), Pixel[1] = Green, Pixel[2] = Red;
            }
            cmsDoTransform(FHandles->Transform, In, Out, 256);
            for (unsigned Last = 0; Last < 256; ++Last)
                Table[std::size_t(Row) * 256 + Last] =
                    Out[3 * Last] | Out[3 * Last + 1] << 8 | std::uint32_t(Out[3 * Last + 2]) << 16;
        }
    };
    const unsigned Threads = Grey ? 1 : std::max(1u, AvailableCores());
    std::vector<std::thread> Others;
    for (unsigned Thread = 1; Thread < Threads; ++Thread)
        Others.emplace_back(Fill, Thread, Threads);
    Fill(0, Threads);
    for (std::thread& Other : Others)
        Other.join();
}

namespace {

// The colour's number of a pixel's samples loaded as W, the low byte first.
constexpr auto RgbColor = [](std::uint32_t W) {
    return (W & 0xFF) << 16 | (W & 0xFF00) | (W >> 16 & 0xFF);
};
constexpr auto BgrColor = [](std::uint32_t W) { return W & 0xFFFFFF; };
constexpr auto FirstByte = [](std::uint32_t W) { return W & 0xFF; };

// One load and one store a pixel. Pixels of 3 bytes are loaded as 4, and each pixel's 4-byte
// store reaches into the next one, which has been loaded by then, so that In may be Bgr; no load
// meets a store (a load that overlaps the last store waits for it: reading the store's bytes
// back held the lookups to a quarter of their speed). The last pixel is stored as 3 bytes, so
// that nothing reaches past the buffers.
template <int InStep, class TColorOf>
void LookUpPixels(const std::uint32_t* Table, const std::uint8_t* In, std::uint8_t* Bgr,
                  std::size_t Pixels, TColorOf ColorOf) {
    if (Pixels == 0)
        return;
    constexpr int LoadBytes = InStep == 1 ? 1 : 4;
    std::uint32_t W = 0;
    std::memcpy(&W, In, Pixels > 1 ? LoadBytes : InStep);
    for (std::size_t Pixel = 1; Pixel < Pixels; ++Pixel) {
        std::uint32_t Next = 0;
        if (Pixel + 1 < Pixels)
            std::memcpy(&Next, In + InStep * Pixel, LoadBytes);
        else
            std::memcpy(&Next, In + InStep * Pixel, InStep);
        std::memcpy(Bgr + 3 * (Pixel - 1), &Table[ColorOf(W)], 4);
        W = Next;
    }
    std::memcpy(Bgr + 3 * (Pixels - 1), &Table[ColorOf(W)], 3);
}

} // namespace

void TColorProfile::LookUp(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const {
    const auto* Table = reinterpret_cast<const std::uint32_t*>(FTable.Data());
    switch (FSamples) {
    case TProfiledSamples::Grey:
        return LookUpPixels<1>(Table, In, Bgr, Pixels, FirstByte);
    case TProfiledSamples::GreyInBgr:
        return LookUpPixels<3>(Table, In, Bgr, Pixels, FirstByte);
    case TProfiledSamples::Rgb:
        return LookUpPixels<3>(Table, In, Bgr, Pixels, RgbColor);
    default:
        return LookUpPixels<3>(Table, In, Bgr, Pixels, BgrColor);
    }
}

void TColorProfile::ToBgr(const std::uint8_t* In, std::uint8_t* Bgr, std::size_t Pixels) const {
    if (UsesTable()) {
        std::call_once(FFilled, [this] { FillTable(); });
        return LookUp(In, Bgr, Pixels);
    }
    constexpr std::size_t Most = std::size_t(1) << 30; // lcms2 counts pixels in 32 bits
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
    if (Icc.empty() || Handling == TColorHandling::AsStored)
        return nullptr;
    const std::string Where = "Cannot read file \"" + FileName + "\". Its embedded ICC profile";
    const std::string Otherwise = "; cut it with --keep-colors to take the pixels as stored";
    if (Icc.size() > MostProfileBytes)
        throw EBitmapFormatError(Where + " takes " + std::to_string(Icc.size()) +
                                 " bytes, more than the " + std::to_string(MostProfileBytes) +
                                 " a source may carry" + Otherwise);
    auto Handles = std::make_unique<TColorProfile::THandles>();
    if (!Handles->Context)
        throw EOutOfMemory("Out of memory");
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
    const cmsProfileClassSignature Class = cmsGetDeviceClass(Handles->Source);
    if (Class == cmsSigLinkClass || Class == cmsSigAbstractClass || Class == cmsSigNamedColorClass)
        throw EBitmapFormatError(Named + " describes no device's colours" + Otherwise);
    const cmsColorSpaceSignature Space = cmsGetColorSpace(Handles->Source);
    if (Space != SpaceOf(Samples))
        throw EBitmapFormatError(Named + " is for " + SpaceName(Space) +
                                 " colours, but the pixels are " + SpaceName(SpaceOf(Samples)) +
                                 Otherwise);
    Handles->Srgb = cmsCreate_sRGBProfileTHR(Handles->Context);
    if (!Handles->Srgb)
        throw EOutOfMemory("Out of memory");
    Handles->Transform = cmsCreateTransformTHR(
        Handles->Context, Handles->Source, FormatOf(Samples), Handles->Srgb, TYPE_BGR_8,
        INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
    if (!Handles->Transform)
        throw Damaged();
    std::shared_ptr<TColorProfile> Profile(
        new TColorProfile(std::move(Handles), Samples, Hex64(XXH3_64bits(Icc.data(), Icc.size()))));
    Profile->FPixels = Pixels;
    return Profile;
}

void RefuseCmykAsStored(const std::string& What, bool HasProfile) {
    if (HasProfile)
        throw EBitmapFormatError(What + " is cut only through its embedded ICC profile, which "
                                        "--keep-colors leaves aside: nothing else says which "
                                        "colours its inks make");
    throw EBitmapFormatError(What + " without an embedded ICC profile is not supported: the "
                                    "profile is what says which colours its inks make");
}

} // namespace zentrova
