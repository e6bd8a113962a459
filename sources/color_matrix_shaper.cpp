#include "color_matrix_shaper.h"

#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace zentrova {

namespace {

// lcms2's 1.14 fixed point of a double: the nearest, halves up.
std::int32_t Fixed14(double Value) {
    return std::int32_t(std::floor(Value * 16384.0 + 0.5));
}

// Whether Fixed14 can take Value. A profile is outside input: where lcms2 would convert a number
// past 32 bits (its behaviour undefined), no tables are derived and every colour is looked up.
bool FitsFixed14(double Value) {
    const double Fixed = std::floor(Value * 16384.0 + 0.5);
    return Fixed >= -2147483648.0 && Fixed <= 2147483647.0;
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
// 8 (2^17 in 1.14) become the largest number, as in lcms2. False for a value lcms2 cannot take.
bool FillInputShaper(std::int32_t* Table, const cmsToneCurve* Curve) {
    for (int Sample = 0; Sample < 256; ++Sample) {
        const float Linear = cmsEvalToneCurveFloat(Curve, float(Sample / 255.0));
        if (!(Linear < 131072.0)) {
            Table[Sample] = 0x7FFFFFFF;
            continue;
        }
        if (!FitsFixed14(Linear))
            return false;
        Table[Sample] = Fixed14(Linear);
    }
    return true;
}

// False where the curve gives no number, which lcms2 would round as no defined value.
bool FillOutputShaper(std::uint8_t* Table, const cmsToneCurve* Curve) {
    for (int Step = 0; Step <= 16384; ++Step) {
        const float Value = cmsEvalToneCurveFloat(Curve, float(Step / 16384.0));
        if (std::isnan(Value))
            return false;
        Table[Step] = WordToByte(SaturatedWord(std::clamp(Value, 0.f, 1.f) * 65535.0));
    }
    return true;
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
    for (int C = 0; C < 3; ++C)
        for (int K = 0; K < 3; ++K)
            if (!FitsFixed14(Matrix.v[C].n[K]) || (Offset && !FitsFixed14(Offset[C])))
                return nullptr;
    std::unique_ptr<TMatrixShaper> Shaper(new (std::nothrow) TMatrixShaper{});
    if (!Shaper)
        return nullptr;
    for (int C = 0; C < 3; ++C) {
        if (!FillInputShaper(Shaper->Shapers[C], In[C]) ||
            !FillOutputShaper(Shaper->Outputs[C], Out[C]))
            return nullptr;
        for (int K = 0; K < 3; ++K)
            Shaper->Matrix[C][K] = Fixed14(Matrix.v[C].n[K]);
        Shaper->Offset[C] = Offset ? Fixed14(Offset[C]) : 0;
    }
    return Shaper.release();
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

// The channel of a pixel's byte Byte: 0 red, 1 green, 2 blue.
int ChannelOf(TRgbOrder Order, int Byte) {
    return Order == TRgbOrder::Rgb ? Byte : 2 - Byte;
}

} // namespace

TShaperEvaluator::TShaperEvaluator(const TMatrixShaper& Shaper, TRgbOrder Order) {
    for (int Byte = 0; Byte < 3; ++Byte) {
        const int Channel = ChannelOf(Order, Byte);
        for (int Sample = 0; Sample < 256; ++Sample) {
            std::uint32_t* Sums = FProducts[Byte][Sample];
            for (int Out = 0; Out < 3; ++Out)
                Sums[Out] = std::uint32_t(Shaper.Matrix[Out][Channel]) *
                                std::uint32_t(Shaper.Shapers[Channel][Sample]) +
                            (Byte == 0 ? std::uint32_t(Shaper.Offset[Out]) + 0x2000u : 0u);
            Sums[3] = 0;
        }
    }
    std::memcpy(FOutputs, Shaper.Outputs, sizeof FOutputs);
}

#ifdef __SSE2__

// SSE2, which every x86-64 processor has: the clamp and the lane reads take two instructions
// each where SSE4.1 takes one, at the same pace on this machine.
void TShaperEvaluator::Convert(const std::uint8_t* In, std::uint8_t* Bgr,
                               std::size_t Pixels) const {
    const __m128i Most = _mm_set1_epi32(16384);
    const auto Products = [this](int Byte, std::uint8_t Sample) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(FProducts[Byte][Sample]));
    };
    for (std::size_t Pixel = 0; Pixel < Pixels; ++Pixel, In += 3, Bgr += 3) {
        const __m128i Sums = _mm_add_epi32(_mm_add_epi32(Products(0, In[0]), Products(1, In[1])),
                                           Products(2, In[2]));
        __m128i Steps = _mm_srai_epi32(Sums, 14);
        Steps = _mm_andnot_si128(_mm_srai_epi32(Steps, 31), Steps);
        const __m128i Over = _mm_cmpgt_epi32(Steps, Most);
        Steps = _mm_or_si128(_mm_andnot_si128(Over, Steps), _mm_and_si128(Over, Most));
        // Steps of at most 16384 fit the low 16 bits of their lanes.
        const std::uint8_t Red = FOutputs[0][_mm_extract_epi16(Steps, 0)];
        const std::uint8_t Green = FOutputs[1][_mm_extract_epi16(Steps, 2)];
        Bgr[0] = FOutputs[2][_mm_extract_epi16(Steps, 4)], Bgr[1] = Green, Bgr[2] = Red;
    }
}

#else

void TShaperEvaluator::Convert(const std::uint8_t* In, std::uint8_t* Bgr,
                               std::size_t Pixels) const {
    for (std::size_t Pixel = 0; Pixel < Pixels; ++Pixel, In += 3, Bgr += 3) {
        std::uint8_t Out[3];
        for (int C = 0; C < 3; ++C) {
            const std::uint32_t Sum =
                FProducts[0][In[0]][C] + FProducts[1][In[1]][C] + FProducts[2][In[2]][C];
            Out[C] = FOutputs[C][std::clamp(std::int32_t(Sum) >> 14, 0, 16384)];
        }
        Bgr[0] = Out[2], Bgr[1] = Out[1], Bgr[2] = Out[0];
    }
}

#endif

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
