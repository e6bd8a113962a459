/*
 * Builds three ICC profiles in memory with lcms2 and returns their bytes. Each builder creates a
 * profile, writes its tags and passes it last to Saved, which serialises and closes it, so no
 * builder may touch the handle afterwards. The CMYK one fills its colour table through the
 * SampleInks callback.
 */
#include "test_profiles.h"

#include <lcms2.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zentrova::test {

namespace {

// Saves twice: with no buffer, lcms2 only reports the size; the second call fills a vector of that
// size.
std::vector<std::uint8_t> Saved(cmsHPROFILE Profile) {
    cmsUInt32Number Size = 0;
    if (!Profile || !cmsSaveProfileToMem(Profile, nullptr, &Size))
        throw std::runtime_error("lcms2 did not build a test profile");
    std::vector<std::uint8_t> Bytes(Size);
    cmsSaveProfileToMem(Profile, Bytes.data(), &Size);
    cmsCloseProfile(Profile);
    return Bytes;
}

void Describe(cmsHPROFILE Profile, const char* Text) {
    cmsMLU* Description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(Description, "en", "US", Text);
    cmsWriteTag(Profile, cmsSigProfileDescriptionTag, Description);
    cmsMLUfree(Description);
}

const cmsCIExyY D65 = {0.3127, 0.3290, 1.0};

// Cyan, magenta and yellow take away red, green and blue, each with a little of the others, and
// black darkens all three; the colours are sRGB's, taken to Lab.
struct TInkModel {
    cmsHTRANSFORM ToLab;
};

// lcms2 calls this for each table node, with ink amounts from 0 to 65535. No ink gives red, green
// and blue of 1, which is white; full cyan alone gives 0, 0.85 and 1; full black alone gives 0, 0
// and 0.1.
extern "C" cmsInt32Number SampleInks(const cmsUInt16Number In[], cmsUInt16Number Out[],
                                     void* Cargo) {
    const auto* Model = static_cast<const TInkModel*>(Cargo);
    const double C = In[0] / 65535.0, M = In[1] / 65535.0, Y = In[2] / 65535.0, K = In[3] / 65535.0;
    const double Rgb[3] = {(1 - C) * (1 - 0.1 * M) * (1 - K), (1 - M) * (1 - 0.15 * C) * (1 - K),
                           (1 - Y) * (1 - 0.2 * M) * (1 - 0.9 * K)};
    cmsCIELab Lab;
    cmsDoTransform(Model->ToLab, Rgb, &Lab, 1);
    cmsFloat2LabEncoded(Out, &Lab);
    // A false result would stop the sampling.
    return TRUE;
}

} // namespace

std::vector<std::uint8_t> WideRgbProfile(std::size_t PaddingBytes) {
    const cmsCIExyYTRIPLE Primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* Gamma = cmsBuildGamma(nullptr, 563.0 / 256);
    // The three channels share one curve, so it is freed once.
    cmsToneCurve* Curves[3] = {Gamma, Gamma, Gamma};
    cmsHPROFILE Profile = cmsCreateRGBProfile(&D65, &Primaries, Curves);
    cmsFreeToneCurve(Gamma);
    Describe(Profile, PaddingBytes ? "Zentrova test wide RGB, padded" : "Zentrova test wide RGB");
    if (PaddingBytes) {
        std::vector<std::uint8_t> Padding(PaddingBytes);
        // Bytes run 0, 31, 62 and wrap at 256, so the tenth is 279 - 256 = 23; the pattern repeats
        // only after 256 bytes.
        for (std::size_t At = 0; At < Padding.size(); ++At)
            Padding[At] = std::uint8_t(At * 31);
        cmsWriteRawTag(Profile, cmsTagSignature(0x7A6E7476), Padding.data(),
                       cmsUInt32Number(Padding.size()));
    }
    return Saved(Profile);
}

std::vector<std::uint8_t> GreyProfile() {
    cmsToneCurve* Gamma = cmsBuildGamma(nullptr, 1.8);
    cmsHPROFILE Profile = cmsCreateGrayProfile(&D65, Gamma);
    cmsFreeToneCurve(Gamma);
    Describe(Profile, "Zentrova test grey 1.8");
    return Saved(Profile);
}

std::vector<std::uint8_t> CmykProfile() {
    cmsHPROFILE Srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE Lab = cmsCreateLab4Profile(nullptr);
    TInkModel Model{
        cmsCreateTransform(Srgb, TYPE_RGB_DBL, Lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)};
    cmsPipeline* Pipeline = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* Table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    // Runs over all 9 x 9 x 9 x 9 = 6,561 nodes before it returns, so the transform in Model has
    // to exist by now and is not needed by the table later.
    cmsStageSampleCLut16bit(Table, SampleInks, &Model, 0);
    // The pipeline owns the stage from here, and cmsPipelineFree releases both.
    cmsPipelineInsertStage(Pipeline, cmsAT_END, Table);
    cmsHPROFILE Profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(Profile, 2.1); // a lut16 table, as most print profiles carry
    cmsSetDeviceClass(Profile, cmsSigOutputClass);
    cmsSetColorSpace(Profile, cmsSigCmykData);
    cmsSetPCS(Profile, cmsSigLabData);
    Describe(Profile, "Zentrova test CMYK");
    cmsWriteTag(Profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsWriteTag(Profile, cmsSigAToB0Tag, Pipeline);
    std::vector<std::uint8_t> Bytes = Saved(Profile);
    cmsPipelineFree(Pipeline);
    cmsDeleteTransform(Model.ToLab);
    cmsCloseProfile(Lab);
    cmsCloseProfile(Srgb);
    return Bytes;
}

} // namespace zentrova::test
