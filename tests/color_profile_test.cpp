// The refusals of profiles that no test file of the colour test carries: one past the size limit,
// a device link, and the kinds of pixels a profile may not describe. Each must be one
// EBitmapFormatError line that names the file, before any pixel is converted.
#include "color_profile.h"
#include "errors.h"
#include "support/test_profiles.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <string>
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

// Large images look their colours up in a table lcms2 fills; it must give lcms2's own bytes for
// every colour, whichever order the samples come in, and in place.
TEST(ColorProfile, TableGivesLcmsBytesForEveryColour) {
    const std::vector<std::uint8_t> Icc = test::WideRgbProfile();
    std::vector<std::uint8_t> Colours(3 << 24);
    for (std::size_t Color = 0; Color < std::size_t(1) << 24; ++Color)
        for (int Sample = 0; Sample < 3; ++Sample)
            Colours[3 * Color + Sample] = std::uint8_t(Color >> (16 - 8 * Sample));
    for (const TProfiledSamples Samples : {TProfiledSamples::Rgb, TProfiledSamples::Bgr}) {
        const auto Direct = ProfileFor(Icc, Samples, 1, "in.tif", TColorHandling::ToSrgb);
        const auto Table = ProfileFor(Icc, Samples, 1 << 24, "in.tif", TColorHandling::ToSrgb);
        std::vector<std::uint8_t> Expected(Colours.size()), InPlace = Colours;
        Direct->ToBgr(Colours.data(), Expected.data(), std::size_t(1) << 24);
        Table->ToBgr(InPlace.data(), InPlace.data(), std::size_t(1) << 24);
        EXPECT_TRUE(InPlace == Expected) << (Samples == TProfiledSamples::Rgb ? "RGB" : "BGR");
        EXPECT_FALSE(Expected == Colours) << "the profile changed no colour";
    }
}

} // namespace
} // namespace zentrova
