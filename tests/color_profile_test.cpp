// The refusals of profiles that no test file of the colour test carries: one past the size limit,
// a device link, and the kinds of pixels a profile may not describe. Each must be one
// EBitmapFormatError line that names the file, before any pixel is converted. Then the
// conversions of large images, judged over all 2^24 colours against a transform of lcms2's own
// that knows nothing of ours: the matrix-shaper arithmetic for matrix profiles of every kind of
// curve, and the table it falls back to when its tables do not give lcms2's bytes.
#include "color_matrix_shaper.h"
#include "color_profile.h"
#include "color_rgb_conversion.h"
#include "errors.h"
#include "support/test_profiles.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentrova {
namespace {

std::vector<std::uint8_t> SrgbDeviceLink() {
    cmsHPROFILE Srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM Transform =
        cmsCreateTransform(Srgb, TYPE_RGB_8, Srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHPROFILE Link = cmsTransform2DeviceLink(Transform, 4.3, 0);
    cmsUInt32Number Size = 0;
    cmsSaveProfileToMem(Link, nullptr, &Size);
    std::vector<std::uint8_t> Bytes(Size);
    cmsSaveProfileToMem(Link, Bytes.data(), &Size);
    cmsCloseProfile(Link);
    cmsDeleteTransform(Transform);
    cmsCloseProfile(Srgb);
    return Bytes;
}

struct TRefusal {
    const char* Name;
    std::vector<std::uint8_t> Icc;
    TProfiledSamples Samples;
    std::string Says;
};

TEST(ColorProfile, RefusesProfilesItCannotConvertThrough) {
    const TRefusal Refusals[] = {
        {"past the limit", test::WideRgbProfile(MostProfileBytes), TProfiledSamples::Rgb,
         "more than the 8388608 a source may carry"},
        {"a device link", SrgbDeviceLink(), TProfiledSamples::Rgb, "describes no device's colours"},
        {"grey on RGB pixels", test::GreyProfile(), TProfiledSamples::Bgr,
         "(\"Zentrova test grey 1.8\") is for grey colours, but the pixels are RGB"},
        {"RGB on CMYK pixels", test::WideRgbProfile(), TProfiledSamples::InvertedCmyk,
         "is for RGB colours, but the pixels are CMYK"},
        {"CMYK on grey pixels", test::CmykProfile(), TProfiledSamples::GreyInBgr,
         "is for CMYK colours, but the pixels are grey"},
        {"no profile at all", std::vector<std::uint8_t>(500, 7), TProfiledSamples::Rgb,
         "is damaged"},
    };
    for (const TRefusal& Refusal : Refusals) {
        SCOPED_TRACE(Refusal.Name);
        try {
            ProfileFor(Refusal.Icc, Refusal.Samples, 1, "in.tif", TColorHandling::ToSrgb);
            ADD_FAILURE() << "accepted";
        } catch (const EBitmapFormatError& Error) {
            const std::string Message = Error.what();
            EXPECT_EQ(Message.rfind("Cannot read file \"in.tif\". Its embedded ICC profile", 0), 0u)
                << Message;
            EXPECT_NE(Message.find(Refusal.Says), std::string::npos) << Message;
            EXPECT_EQ(Message.find('\n'), std::string::npos) << Message;
        }
    }
}

// The limit is on the profile, not on the file: one just inside it converts.
TEST(ColorProfile, TakesAProfileAtTheLimit) {
    std::vector<std::uint8_t> Icc = test::WideRgbProfile(1);
    Icc = test::WideRgbProfile(MostProfileBytes - Icc.size() + 1);
    ASSERT_EQ(Icc.size(), MostProfileBytes);
    EXPECT_NE(ProfileFor(Icc, TProfiledSamples::Rgb, 1, "in.tif", TColorHandling::ToSrgb), nullptr);
}

TEST(ColorProfile, KeepingColoursReadsNoProfile) {
    const std::vector<std::uint8_t> Damaged(500, 7);
    EXPECT_EQ(ProfileFor(Damaged, TProfiledSamples::Rgb, 1, "in.tif", TColorHandling::AsStored),
              nullptr);
}

std::vector<std::uint8_t> Saved(cmsHPROFILE Profile) {
    cmsUInt32Number Size = 0;
    cmsSaveProfileToMem(Profile, nullptr, &Size);
    std::vector<std::uint8_t> Bytes(Size);
    cmsSaveProfileToMem(Profile, Bytes.data(), &Size);
    cmsCloseProfile(Profile);
    return Bytes;
}

const cmsCIExyY D50 = {0.3457, 0.3585, 1.0};

// ProPhoto's primaries under D50, wider than sRGB everywhere, with a tabulated curve (lcms2
// interpolates it, where a parametric one is computed): gamma 1.8 with a linear toe, as ROMM RGB
// has, in 1024 entries.
std::vector<std::uint8_t> TableCurveProfile() {
    std::vector<cmsUInt16Number> Entries(1024);
    for (std::size_t At = 0; At < Entries.size(); ++At) {
        const double X = double(At) / double(Entries.size() - 1);
        const double Y = X < 16 * 0.001953 ? X / 16 : std::pow(X, 1.8);
        Entries[At] = cmsUInt16Number(Y * 65535 + 0.5);
    }
    cmsToneCurve* Curve =
        cmsBuildTabulatedToneCurve16(nullptr, cmsUInt32Number(Entries.size()), Entries.data());
    cmsToneCurve* Curves[3] = {Curve, Curve, Curve};
    const cmsCIExyYTRIPLE Primaries = {
        {0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}};
    cmsHPROFILE Profile = cmsCreateRGBProfile(&D50, &Primaries, Curves);
    cmsFreeToneCurve(Curve);
    return Saved(Profile);
}

// Display P3's primaries and sRGB's curve, a parametric one of five parameters (a power with a
// linear segment), each channel its own curve object; saved as an ICC v2 profile.
std::vector<std::uint8_t> DisplayP3LikeProfile() {
    const double Srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* Curves[3];
    for (cmsToneCurve*& Curve : Curves)
        Curve = cmsBuildParametricToneCurve(nullptr, 4, Srgb);
    const cmsCIExyY D65 = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE Primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    cmsHPROFILE Profile = cmsCreateRGBProfile(&D65, &Primaries, Curves);
    cmsSetProfileVersion(Profile, 2.1);
    for (cmsToneCurve* Curve : Curves)
        cmsFreeToneCurve(Curve);
    return Saved(Profile);
}

// Every colour once, as 3 bytes in Samples' order.
std::vector<std::uint8_t> EveryColour(TProfiledSamples Samples) {
    std::vector<std::uint8_t> Colours(3 << 24);
    for (std::size_t Color = 0; Color < std::size_t(1) << 24; ++Color)
        for (int Sample = 0; Sample < 3; ++Sample) {
            const int Shift = Samples == TProfiledSamples::Rgb ? 16 - 8 * Sample : 8 * Sample;
            Colours[3 * Color + Sample] = std::uint8_t(Color >> Shift);
        }
    return Colours;
}

// lcms2 on its own, in its default context: the oracle.
struct TLcmsOracle {
    cmsHPROFILE Source, Srgb;
    cmsHTRANSFORM Transform;
    TLcmsOracle(const std::vector<std::uint8_t>& Icc, TProfiledSamples Samples)
        : Source(cmsOpenProfileFromMem(Icc.data(), cmsUInt32Number(Icc.size()))),
          Srgb(cmsCreate_sRGBProfile()),
          Transform(cmsCreateTransform(
              Source, Samples == TProfiledSamples::Rgb ? TYPE_RGB_8 : TYPE_BGR_8, Srgb, TYPE_BGR_8,
              INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE)) {}
    ~TLcmsOracle() {
        cmsDeleteTransform(Transform);
        cmsCloseProfile(Srgb);
        cmsCloseProfile(Source);
    }
    std::vector<std::uint8_t> Convert(const std::vector<std::uint8_t>& Colours) const {
        std::vector<std::uint8_t> Bgr(Colours.size());
        cmsDoTransform(Transform, Colours.data(), Bgr.data(), cmsUInt32Number(Colours.size() / 3));
        return Bgr;
    }
};

const char* NameOf(TColorProfile::TPath Path) {
    switch (Path) {
    case TColorProfile::TPath::Lcms:
        return "lcms2";
    case TColorProfile::TPath::Table:
        return "table";
    default:
        return "matrix-shaper";
    }
}

// A large image's colours, converted in place as the JPEG rows are, against the oracle; the path
// it takes is Want's, when there is one.
void ExpectLcmsBytesForEveryColour(const std::vector<std::uint8_t>& Icc,
                                   std::optional<TColorProfile::TPath> Want,
                                   const std::string& Name) {
    for (const TProfiledSamples Samples : {TProfiledSamples::Rgb, TProfiledSamples::Bgr}) {
        const char* Order = Samples == TProfiledSamples::Rgb ? "RGB" : "BGR";
        SCOPED_TRACE(Name + ", " + Order);
        const std::vector<std::uint8_t> Colours = EveryColour(Samples);
        const std::vector<std::uint8_t> Expected = TLcmsOracle(Icc, Samples).Convert(Colours);
        const auto Profile = ProfileFor(Icc, Samples, 1 << 24, "in.tif", TColorHandling::ToSrgb);
        std::vector<std::uint8_t> InPlace = Colours;
        Profile->ToBgr(InPlace.data(), InPlace.data(), std::size_t(1) << 24);
        EXPECT_TRUE(InPlace == Expected);
        EXPECT_FALSE(Expected == Colours) << "the profile changed no colour";
        if (Want) {
            EXPECT_STREQ(NameOf(Profile->Path()), NameOf(*Want));
        }
        std::cout << Name << ", " << Order << ": " << NameOf(Profile->Path()) << "\n";
    }
}

// The matrix-shaper arithmetic for matrix profiles of each kind of curve lcms2 evaluates its own
// way: a power (parametric, one parameter), a tabulated curve, and sRGB's five-parameter curve in
// an ICC v2 profile.
TEST(ColorProfile, LargeImagesTakeTheMatrixShaperWithLcmsBytes) {
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Icc;
    } Profiles[] = {{"wide RGB, gamma 563/256", test::WideRgbProfile()},
                    {"ProPhoto primaries, tabulated curve", TableCurveProfile()},
                    {"Display P3 primaries, sRGB's curve, v2", DisplayP3LikeProfile()}};
    for (const auto& Profile : Profiles)
        ExpectLcmsBytesForEveryColour(Profile.Icc, TColorProfile::TPath::MatrixShaper,
                                      Profile.Name);
}

// Profiles from the machine's colour folder when they are installed (icc-profiles-free, the
// benchmark's Adobe RGB among them; ghostscript's): whatever path each takes, lcms2's bytes. The
// path is printed for bench/RESULTS.md.
TEST(ColorProfile, InstalledRgbProfilesGiveLcmsBytes) {
    const std::filesystem::path Folder = "/usr/share/color/icc";
    int Tried = 0;
    for (const char* File :
         {"compatibleWithAdobeRGB1998.icc", "sRGB.icc", "LStar-RGB.icc", "ghostscript/a98.icc",
          "ghostscript/rommrgb.icc", "ghostscript/esrgb.icc", "ghostscript/srgb.icc"}) {
        std::ifstream In(Folder / File, std::ios::binary);
        if (!In)
            continue;
        const std::vector<std::uint8_t> Icc{std::istreambuf_iterator<char>(In), {}};
        ++Tried;
        ExpectLcmsBytesForEveryColour(Icc, std::nullopt, File);
    }
    if (Tried == 0)
        GTEST_SKIP() << "no RGB profile installed in " << Folder;
}

// A transform of our own context with the derived tables, for the tests that change them.
struct TShaped {
    cmsContext Context = cmsCreateContext(MatrixShaperWatch(), nullptr);
    cmsHPROFILE Source = nullptr, Srgb = cmsCreate_sRGBProfileTHR(Context);
    cmsHTRANSFORM Transform = nullptr;
    std::unique_ptr<TMatrixShaper> Shaper;
    TShaped(const std::vector<std::uint8_t>& Icc, cmsUInt32Number Format) {
        Source = cmsOpenProfileFromMemTHR(Context, Icc.data(), cmsUInt32Number(Icc.size()));
        Transform = CreateShapedTransform(
            Context, Source, Format, Srgb, TYPE_BGR_8, INTENT_RELATIVE_COLORIMETRIC,
            cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE, Shaper);
    }
    ~TShaped() {
        cmsDeleteTransform(Transform);
        cmsCloseProfile(Srgb);
        cmsCloseProfile(Source);
        cmsDeleteContext(Context);
    }
};

// The check must be able to fail: tables that stray from lcms2's anywhere (an output curve, an
// input curve, the matrix, the offset) are refused in favour of the table of every colour, which
// still gives lcms2's bytes. The tables as derived pass it.
TEST(ColorProfile, TablesThatStrayFromLcmsFallBackToTheTableOfEveryColour) {
    const std::vector<std::uint8_t> Icc = test::WideRgbProfile();
    const std::vector<std::uint8_t> Colours = EveryColour(TProfiledSamples::Rgb);
    const std::vector<std::uint8_t> Expected =
        TLcmsOracle(Icc, TProfiledSamples::Rgb).Convert(Colours);
    const TShaped Shaped(Icc, TYPE_RGB_8);
    ASSERT_NE(Shaped.Shaper, nullptr) << "lcms2 took another optimisation";
    const struct {
        const char* Name;
        std::function<void(TMatrixShaper&)> Stray;
        TRgbConversion::TPath Want;
    } Cases[] = {
        {"as derived", [](TMatrixShaper&) {}, TRgbConversion::TPath::MatrixShaper},
        {"one level more from green's output curve",
         [](TMatrixShaper& S) {
             for (std::uint8_t& Level : S.Outputs[1])
                 Level = std::uint8_t(std::min(Level + 1, 255));
         },
         TRgbConversion::TPath::Table},
        {"red's input curve at 128 a step higher", [](TMatrixShaper& S) { ++S.Shapers[0][128]; },
         TRgbConversion::TPath::Table},
        {"blue into blue 1/1024 more", [](TMatrixShaper& S) { S.Matrix[2][2] += 16; },
         TRgbConversion::TPath::Table},
        {"an offset of a level on red", [](TMatrixShaper& S) { S.Offset[0] += 16384 * 64; },
         TRgbConversion::TPath::Table},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Strayed = std::make_unique<TMatrixShaper>(*Shaped.Shaper);
        Case.Stray(*Strayed);
        const TRgbConversion Conversion(Shaped.Transform, TRgbOrder::Rgb, std::move(Strayed));
        std::vector<std::uint8_t> Out(Colours.size());
        Conversion.ToBgr(Colours.data(), Out.data(), std::size_t(1) << 24);
        EXPECT_EQ(Conversion.Path(), Case.Want);
        EXPECT_TRUE(Out == Expected);
    }
}

// A red colorant at the far ends of what an XYZ tag holds makes a matrix that lcms2's 1.14 fixed
// point cannot hold (its own conversion of such a number is undefined): no tables are derived,
// and the table of every colour that lcms2 fills gives its bytes.
TEST(ColorProfile, MatricesPastTheFixedPointTakeTheTable) {
    const std::vector<std::uint8_t> Wide = test::WideRgbProfile();
    cmsHPROFILE Built = cmsOpenProfileFromMem(Wide.data(), cmsUInt32Number(Wide.size()));
    const cmsCIEXYZ FarRed = {32767.0, -32768.0, 0.0};
    cmsWriteTag(Built, cmsSigRedColorantTag, &FarRed);
    const std::vector<std::uint8_t> Icc = Saved(Built);
    EXPECT_EQ(TShaped(Icc, TYPE_RGB_8).Shaper, nullptr);
    ExpectLcmsBytesForEveryColour(Icc, TColorProfile::TPath::Table, "red colorant at the ends");
}

// Rows converted on many threads at once from the start, as a TIFF's tile threads do: one settles
// while the others go through lcms2, and every row comes out as lcms2's.
TEST(ColorProfile, ConvertsOnManyThreadsWhileItSettles) {
    const std::vector<std::uint8_t> Icc = test::WideRgbProfile();
    const std::vector<std::uint8_t> Colours = EveryColour(TProfiledSamples::Bgr);
    const std::vector<std::uint8_t> Expected =
        TLcmsOracle(Icc, TProfiledSamples::Bgr).Convert(Colours);
    const auto Profile =
        ProfileFor(Icc, TProfiledSamples::Bgr, 1 << 24, "in.jpg", TColorHandling::ToSrgb);
    std::vector<std::uint8_t> InPlace = Colours;
    constexpr std::size_t Row = 4096, Threads = 8;
    std::vector<std::thread> Converting;
    for (std::size_t Thread = 0; Thread < Threads; ++Thread)
        Converting.emplace_back([&, Thread] {
            for (std::size_t First = Thread * Row; First < std::size_t(1) << 24;
                 First += Threads * Row)
                Profile->ToBgr(&InPlace[3 * First], &InPlace[3 * First], Row);
        });
    for (std::thread& Thread : Converting)
        Thread.join();
    EXPECT_TRUE(InPlace == Expected);
    EXPECT_EQ(Profile->Path(), TColorProfile::TPath::MatrixShaper);
}

} // namespace
} // namespace zentrova
