/*
 * Gives the codec one way to report failure: an int code wrapped in an exception at the point of
 * error. The code passes up the stack unchanged until codecGuard in IFCodec.h catches it and
 * returns it as a plain result. Success is simply 0 and has no constant here.
 */
#pragma once

// The codec's one exception and its result codes. Every entry function and
// interface operation turns an H264Exception into its code (see IFCodec.h).

#include <exception>

namespace com::morvane::h264 {

// codecGuard catches this type ahead of its catch-all handler. With the order reversed, each codec
// error would come back as OutOfMemory and its own code would be lost.
class H264Exception : public std::exception {
public:
    explicit H264Exception(int code) noexcept : m_code(code) {}
    int code() const noexcept { return m_code; }
    // The text is the same for every error, so a handler that sees only std::exception cannot tell
    // failures apart. The detail is in code().
    const char* what() const noexcept override { return "H264Exception"; }

private:
    int m_code;
};

// Result codes: 0 is success.
namespace err {
// These numbers leave the codec as return values, so changing one changes what callers compare
// against.
constexpr int OutOfMemory = 0x1000;
constexpr int InvalidConfig = 0x2000;             // also CABAC mb_type value 56 or more
constexpr int BadEncoderSize = 0x4202F;
constexpr int SliceGroups = 0x2003;
constexpr int InitQP = 0x200A;                    // pic_init_qp / pic_init_qs outside 0..51
constexpr int PicWidth = 0x200B;
constexpr int PicHeight = 0x200C;
constexpr int ChromaFormat = 0x200E;
constexpr int PPSId = 0x2010;
constexpr int Profile = 0x2012;
constexpr int CabacInitIdc = 0x2014;
constexpr int SliceTypeSPSI = 0x2016;
constexpr int RefCount = 0x2019;
constexpr int SliceQP = 0x201A;
constexpr int ModificationIdc = 0x201C;
constexpr int MarkingOp = 0x201D;
constexpr int Deblocking = 0x2027;
constexpr int ProfileTool = 0x202D;
constexpr int DecoderPacketType = 0x202E;
constexpr int Cropping = 0x202F;
constexpr int DecoderState = 0x4000;
constexpr int Syntax = 0x4001;
constexpr int NeedIDR = 0x400F;
constexpr int FirstMb = 0x4017;
constexpr int ReorderMissing = 0x401C;
constexpr int MbType = 0x401E;
constexpr int CodedBlockPattern = 0x401F;
constexpr int RefIdxL0 = 0x4021;
constexpr int RefIdxL1 = 0x4022;
constexpr int SubMbType = 0x4023;
constexpr int MbTypeSlice = 0x4029;
constexpr int IntraModeUnavailable = 0x402C;
constexpr int LevelPrefix = 0x402E;               // also: no reusable picture in the store
constexpr int IntraChromaPredMode = 0x4035;
constexpr int SkipRun = 0x4037;
constexpr int NalUnitType = 0x1002D;
constexpr int ParamSetId = 0x40002E;
constexpr int ParamSetLength = 0x40002F;
constexpr int MissingParamSet = 0x100000;
constexpr int ConcealmentPending = 0x1000000;
constexpr int RtpShort = 0x100002F;
constexpr int RtpFragmentEmpty = 0x200002F;
constexpr int RtpAggregation = 0x400002F;
constexpr int RtpUnitOpen = 0x2000032;
constexpr int RtpTooManyFragments = 0x2000033;
constexpr int RtpTimestamp = 0x2000034;
constexpr int RateControlGop = 0x10000000;
constexpr int EncoderPictureType = 0x40000;
} // namespace err

// [[noreturn]] lets a function that returns a value end in this call without a dummy return after
// it.
[[noreturn]] inline void throwH264(int code) { throw H264Exception(code); }

} // namespace com::morvane::h264
