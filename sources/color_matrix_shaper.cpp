#include "color_matrix_shaper.h"

#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <new>

namespace zentrova {

namespace {

// lcms2's 1.14 fixed point of a double: the nearest, halves up.
std::int32_t Fixed14(double Value) {
    return std::int32_t(std::floor(Value * 16384.0 + 0.5));
}

// lcms2's rounding of a double to a 16-bit word, saturated: it adds a half and floors through a
// magic number that first rounds to the nearest 2^-16 (halves to even), so a value within 2^-17
// below a whole number floors to that number, not below it.
std::uint16_t SaturatedWord(double Value) {
    Value += 0.5;
    if (Value <= 0)
        return 0;
    if (Value >= 65535.0)
        return 0xFFFF;
    const auto Steps = std::int64_t(std::nearbyint((Value - 32767.0) * 65536.0));
    return std::uint16_t((Steps >> 16) + 32767);
}

// lcms2's 16-bit word to the nearest 8-bit sample.
std::uint8_t WordToByte(std::uint16_t Word) {
    return std::uint8_t((std::uint32_t(Word) * 65281u + 8388608u) >> 24);
}

// The input curve at the 256 samples, as lcms2 tabulates it in single precision; values past
// 8 (2^17 in 1.14) become the largest number, as in lcms2.
void FillInputShaper(std::int32_t* Table, const cmsToneCurve* Curve) {
    for (int Sample = 0; Sample < 256; ++Sample) {
        const float Linear = cmsEvalToneCurveFloat(Curve, float(Sample / 255.0));
        Table[Sample] = Linear < 131072.0 ? Fixed14(Linear) : 0x7FFFFFFF;
    }
}

void FillOutputShaper(std::uint8_t* Table, const cmsToneCurve* Curve) {
    for (int Step = 0; Step <= 16384; ++Step) {
        const float Value =
            std::clamp(cmsEvalToneCurveFloat(Curve, float(Step / 16384.0)), 0.f, 1.f);
        Table[Step] = WordToByte(SaturatedWord(Value * 65535.0));
    }
}

const cmsToneCurve* const* CurvesOf(cmsStage* Stage) {
    const auto* Data = static_cast<const _cmsStageToneCurvesData*>(cmsStageData(Stage));
    return Data->nCurves == 3 ? Data->TheCurves : nullptr;
}

// The matrix and offset that lcms2's matrix-shaper optimisation takes from the pipeline, or false
// where it takes none: a first matrix with an offset, or a product that is the identity (lcms2
// then joins the curves instead).
bool MatrixOf(cmsStage* First, cmsStage* Second, cmsMAT3& Matrix, const double*& Offset) {
    const auto* One = static_cast<const _cmsStageMatrixData*>(cmsStageData(First));
    if (Second) {
        const auto* Two = static_cast<const _cmsStageMatrixData*>(cmsStageData(Second));
        if (One->Offset)
            return false;
        cmsMAT3 A, B;
        std::memcpy(&A, Two->Double, sizeof A);
        std::memcpy(&B, One->Double, sizeof B);
        _cmsMAT3per(&Matrix, &A, &B);
        Offset = Two->Offset;
    } else {
        std::memcpy(&Matrix, One->Double, sizeof Matrix);
        Offset = One->Offset;
    }
    return !(_cmsMAT3isIdentity(&Matrix) && !Offset);
}

TMatrixShaper* ShaperOf(cmsPipeline* Pipeline, cmsUInt32Number InputFormat,
                        cmsUInt32Number OutputFormat) {
    if (T_CHANNELS(InputFormat) != 3 || T_CHANNELS(OutputFormat) != 3 ||
        T_BYTES(InputFormat) != 1 || T_BYTES(OutputFormat) != 1 || T_FLOAT(OutputFormat))
        return nullptr;
    cmsStage *InCurves = nullptr, *First = nullptr, *Second = nullptr, *OutCurves = nullptr;
    if (!cmsPipelineCheckAndRetreiveStages(
            Pipeline, 4, cmsSigCurveSetElemType, cmsSigMatrixElemType, cmsSigMatrixElemType,
            cmsSigCurveSetElemType, &InCurves, &First, &Second, &OutCurves) &&
        !cmsPipelineCheckAndRetreiveStages(Pipeline, 3, cmsSigCurveSetElemType,
                                           cmsSigMatrixElemType, cmsSigCurveSetElemType, &InCurves,
                                           &First, &OutCurves))
        return nullptr;
    cmsMAT3 Matrix;
    const double* Offset = nullptr;
    const cmsToneCurve* const* In = CurvesOf(InCurves);
    const cmsToneCurve* const* Out = CurvesOf(OutCurves);
    if (!In || !Out || !MatrixOf(First, Second, Matrix, Offset))
        return nullptr;
    auto* Shaper = new (std::nothrow) TMatrixShaper{};
    if (!Shaper)
        return nullptr;
    for (int C = 0; C < 3; ++C) {
        FillInputShaper(Shaper->Shapers[C], In[C]);
        FillOutputShaper(Shaper->Outputs[C], Out[C]);
        for (int K = 0; K < 3; ++K)
            Shaper->Matrix[C][K] = Fixed14(Matrix.v[C].n[K]);
        Shaper->Offset[C] = Offset ? Fixed14(Offset[C]) : 0;
    }
    return Shaper;
}

// The transform CreateShapedTransform is making on this thread: lcms2 optimises its pipeline
// last, after those of the transforms it makes on the side (to find the black points), which
// have other formats.
struct TWatch {
    cmsUInt32Number InputFormat, OutputFormat;
    std::unique_ptr<TMatrixShaper> Shaper;
};
thread_local TWatch* Watching = nullptr;

// Reads and returns false, leaving the optimisation to lcms2. No exception may leave it.
extern "C" cmsBool WatchOptimisation(cmsPipeline** Pipeline, cmsUInt32Number,
                                     cmsUInt32Number* InputFormat, cmsUInt32Number* OutputFormat,
                                     cmsUInt32Number*) {
    if (Watching && *InputFormat == Watching->InputFormat &&
        *OutputFormat == Watching->OutputFormat)
        Watching->Shaper.reset(ShaperOf(*Pipeline, *InputFormat, *OutputFormat));
    return FALSE;
}

cmsPluginOptimization WatchPlugin = {
    {cmsPluginMagicNumber, LCMS_VERSION, cmsPluginOptimizationSig, nullptr}, WatchOptimisation};

// Channel C of each pixel of a group: red, green or blue per Order.
constexpr int SampleOf(TRgbOrder Order, int C) {
    return Order == TRgbOrder::Rgb ? C : 2 - C;
}

template <TRgbOrder Order>
void ConvertPortable(const TMatrixShaper& Shaper, const std::uint8_t* In, std::uint8_t* Bgr,
                     std::size_t Pixels) {
    for (std::size_t Pixel = 0; Pixel < Pixels; ++Pixel, In += 3, Bgr += 3) {
        std::uint32_t Linear[3];
        for (int C = 0; C < 3; ++C)
            Linear[C] = std::uint32_t(Shaper.Shapers[C][In[SampleOf(Order, C)]]);
        std::uint8_t Out[3];
        for (int C = 0; C < 3; ++C) {
            // lcms2 sums in 32-bit integers; unsigned ones wrap as its do where a curve's
            // value is past the products' range.
            const std::uint32_t Sum = std::uint32_t(Shaper.Matrix[C][0]) * Linear[0] +
                                      std::uint32_t(Shaper.Matrix[C][1]) * Linear[1] +
                                      std::uint32_t(Shaper.Matrix[C][2]) * Linear[2] +
                                      std::uint32_t(Shaper.Offset[C]) + 0x2000u;
            Out[C] = Shaper.Outputs[C][std::clamp(std::int32_t(Sum) >> 14, 0, 16384)];
        }
        Bgr[0] = Out[2], Bgr[1] = Out[1], Bgr[2] = Out[0];
    }
}

// Eight pixels a step: the samples spread to 32-bit lanes by one shuffle a channel, the tables
// read by gathers. Each step loads 28 bytes (24 of them its pixels') before it stores its 24, so
// In may be Bgr; the last pixels, fewer than ten, go the portable way.
template <TRgbOrder Order>
__attribute__((target("avx2"))) void ConvertAvx2(const TMatrixShaper& Shaper,
                                                 const std::uint8_t* In, std::uint8_t* Bgr,
                                                 std::size_t Pixels) {
    __m256i Spread[3], Matrix[3][3], Offset[3];
    for (int C = 0; C < 3; ++C) {
        const char S = char(SampleOf(Order, C));
        Spread[C] = _mm256_setr_epi8(S, -1, -1, -1, char(S + 3), -1, -1, -1, char(S + 6), -1, -1,
                                     -1, char(S + 9), -1, -1, -1, S, -1, -1, -1, char(S + 3), -1,
                                     -1, -1, char(S + 6), -1, -1, -1, char(S + 9), -1, -1, -1);
        for (int K = 0; K < 3; ++K)
            Matrix[C][K] = _mm256_set1_epi32(Shaper.Matrix[C][K]);
        Offset[C] = _mm256_set1_epi32(Shaper.Offset[C] + 0x2000);
    }
    const __m256i Pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i Zero = _mm256_setzero_si256(), One = _mm256_set1_epi32(16384),
                  Byte = _mm256_set1_epi32(0xFF);
    std::size_t Pixel = 0;
    for (; Pixel + 10 <= Pixels; Pixel += 8) {
        const std::uint8_t* From = In + 3 * Pixel;
        const __m256i Samples = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(From + 12),
                                                    reinterpret_cast<const __m128i*>(From));
        __m256i Linear[3], Out[3];
        for (int C = 0; C < 3; ++C)
            Linear[C] = _mm256_i32gather_epi32(Shaper.Shapers[C],
                                               _mm256_shuffle_epi8(Samples, Spread[C]), 4);
        for (int C = 0; C < 3; ++C) {
            __m256i Sum = _mm256_add_epi32(_mm256_mullo_epi32(Matrix[C][0], Linear[0]), Offset[C]);
            Sum = _mm256_add_epi32(Sum, _mm256_mullo_epi32(Matrix[C][1], Linear[1]));
            Sum = _mm256_add_epi32(Sum, _mm256_mullo_epi32(Matrix[C][2], Linear[2]));
            const __m256i Step =
                _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(Sum, 14), Zero), One);
            Out[C] = _mm256_and_si256(
                _mm256_i32gather_epi32(reinterpret_cast<const int*>(Shaper.Outputs[C]), Step, 1),
                Byte);
        }
        const __m256i Pixels32 = _mm256_or_si256(
            _mm256_or_si256(Out[2], _mm256_slli_epi32(Out[1], 8)), _mm256_slli_epi32(Out[0], 16));
        const __m256i Packed = _mm256_shuffle_epi8(Pixels32, Pack);
        std::uint8_t* To = Bgr + 3 * Pixel;
        // The first four pixels' 12 bytes and 4 spare, which the next four's overwrite.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(To), _mm256_castsi256_si128(Packed));
        const __m128i High = _mm256_extracti128_si256(Packed, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(To + 12), High);
        const std::uint32_t Last = std::uint32_t(_mm_extract_epi32(High, 2));
        std::memcpy(To + 20, &Last, 4);
    }
    ConvertPortable<Order>(Shaper, In + 3 * Pixel, Bgr + 3 * Pixel, Pixels - Pixel);
}

} // namespace

void ConvertThroughShaper(const TMatrixShaper& Shaper, TRgbOrder Order, const std::uint8_t* In,
                          std::uint8_t* Bgr, std::size_t Pixels) {
    static const bool HasAvx2 = __builtin_cpu_supports("avx2");
    if (Order == TRgbOrder::Rgb)
        return HasAvx2 ? ConvertAvx2<TRgbOrder::Rgb>(Shaper, In, Bgr, Pixels)
                       : ConvertPortable<TRgbOrder::Rgb>(Shaper, In, Bgr, Pixels);
    return HasAvx2 ? ConvertAvx2<TRgbOrder::Bgr>(Shaper, In, Bgr, Pixels)
                   : ConvertPortable<TRgbOrder::Bgr>(Shaper, In, Bgr, Pixels);
}

void* MatrixShaperWatch() {
    return &WatchPlugin;
}

cmsHTRANSFORM CreateShapedTransform(cmsContext Context, cmsHPROFILE Input,
                                    cmsUInt32Number InputFormat, cmsHPROFILE Output,
                                    cmsUInt32Number OutputFormat, cmsUInt32Number Intent,
                                    cmsUInt32Number Flags, std::unique_ptr<TMatrixShaper>& Shaper) {
    TWatch Watch{InputFormat, OutputFormat, nullptr};
    TWatch* const Outer = Watching;
    Watching = &Watch;
    cmsHTRANSFORM Transform =
        cmsCreateTransformTHR(Context, Input, InputFormat, Output, OutputFormat, Intent, Flags);
    Watching = Outer;
    Shaper = Transform ? std::move(Watch.Shaper) : nullptr;
    return Transform;
}

} // namespace zentrova
