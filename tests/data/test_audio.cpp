/*
 * Tests a PCM audio buffer and its format records. Buffers built from a size, from data and from a
 * wave-format record are checked for header size, derived container width, block alignment and
 * speaker mask, and samples are checked at each bit width. Later tests cover whole-buffer,
 * per-channel and buffer-to-buffer arithmetic, copies across widths and layouts, and resizing.
 * Audio and Samples write and read raw values through SetSample and GetSample, so every
 * expectation is a raw sample. Several tests add a second holder with CreateEx and check that
 * writes through one leave the other's samples unchanged. The last tests cover the format object's
 * defaults, clamping, change notification and owner lock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "data/ALSimpleAudioBuffer.h"

using namespace kv;

namespace {

// Returns the what() text of any std::exception that f throws, or an empty string if nothing is
// thrown, so tests can compare exact messages.
template <class F>
std::string AudioMessageOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

using Frames = std::vector<std::vector<int32_t>>;

// A buffer of the given samples (raw values as GetSample reads them).
TRef<TALAudioBuffer> Audio(int bits, TALSpeakers mask, const Frames& f) {
  // The channel count comes from the first frame and every frame is assumed to be that wide. An
  // empty table gives one channel and zero frames.
  const int ch = static_cast<int>(f.empty() ? 1 : f[0].size());
  auto b = TALAudioBuffer::CreateSizeEx(48000, bits, ch, static_cast<int>(f.size()), mask);
  for (uint32_t i = 0; i < f.size(); ++i)
    for (uint32_t c = 0; c < f[i].size(); ++c) b->SetSample(i, c, f[i][c]);
  return b;
}

Frames Samples(TALAudioBuffer& b) {
  // Reading through GetSample keeps raw forms. 8-bit values are unsigned, and 24-bit values come
  // back in the range 0 to 2^24 - 1.
  Frames r(b.GetSize(), std::vector<int32_t>(b.GetChannels()));
  for (uint32_t i = 0; i < b.GetSize(); ++i)
    for (uint32_t c = 0; c < b.GetChannels(); ++c) r[i][c] = b.GetSample(i, c);
  return r;
}

const TALSpeakers kStereo{TALSpeaker::spFrontLeft, TALSpeaker::spFrontRight};
const TALSpeakers kLeft{TALSpeaker::spFrontLeft};

TEST(AudioFormatRecord, LayoutOfTheHeader) {
  // A zero mask yields the default stereo mask 3 (dwChannelMask below).
  auto b = TALAudioBuffer::CreateSizeEx(48000, 16, 2, 1024, TALSpeakers(0));
  const auto* h = reinterpret_cast<const uint8_t*>(b->DataContainer()->GetData());
  const uint8_t expect[40] = {0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 16, 0, 22, 0, 16, 0,
                              3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  EXPECT_EQ(std::memcmp(h, expect, 40), 0);
  // 4136 = the 40-byte wave-format record + 1024 frames * 2 channels * 2 bytes. The average rate
  // is 48000 * 4 = 192000 bytes per second.
  EXPECT_EQ(b->DataContainer()->GetSize(), 4136u);
  EXPECT_EQ(b->GetByteSize(), 4096u);
  EXPECT_EQ(b->GetSize(), 1024u);
  EXPECT_EQ(b->GetDataStep(), 4u);
  EXPECT_EQ(b->GetWaveFormatSize(), 40u);
  TALWaveFormatExtensible w;
  b->GetWaveFormat(w);
  EXPECT_EQ(w.Format.nAvgBytesPerSec, 192000u);
  EXPECT_EQ(w.dwChannelMask, 3u);
}

TEST(AudioBuffer, ConstructionTable) {
  struct Case { int rate, bits, channels, frames; uint32_t mask; uint32_t container, align, block, expectMask; };
  const Case cases[] = {
      {48000, 20, 2, 10, 0, 24, 6, 100, 3},
      {44100, 12, 1, 4, 0, 16, 2, 48, 1},
      {8000, 1, 3, 2, 0, 8, 3, 46, 7},
      {48000, 16, 1, 1, 3, 16, 2, 42, 1},   // trimmed to the lowest set bit
      {48000, 16, 3, 1, 3, 16, 6, 46, 3},   // fewer bits than channels: kept
      {48000, 32, 4, 0, 0, 32, 16, 40, 15},
      {48000, 8, 0, 5, 3, 8, 0, 40, 0},     // no channels: mask 0
  };
  for (const auto& c : cases) {
    auto b = TALAudioBuffer::CreateSizeEx(c.rate, c.bits, c.channels, c.frames, TALSpeakers(c.mask));
    EXPECT_EQ(b->GetSampleBitWidth(), c.container) << c.bits;
    EXPECT_EQ(b->GetBitsPerSample(), static_cast<uint32_t>(c.bits));
    EXPECT_EQ(b->GetDataStep(), c.align);
    EXPECT_EQ(b->DataContainer()->GetSize(), c.block);
    EXPECT_EQ(b->GetChannelMask().Mask, c.expectMask);
  }
  // 32 channels get mask 0, and ALDefaultMask(33) gives 1. ALTrimMask keeps only the lowest set
  // bits up to the count: three of 0x7 | bit 20 leaves 7, while four keeps all four bits.
  EXPECT_EQ(TALAudioBuffer::CreateSize(48000, 16, 32, 1)->GetChannelMask().Mask, 0u);
  EXPECT_EQ(ALDefaultMask(33), 1u);
  EXPECT_EQ(ALTrimMask(0x7u | (1u << 20), 3), 7u);
  EXPECT_EQ(ALTrimMask(0x3u | (1u << 20), 4), 0x3u | (1u << 20));
  // A default buffer is empty: one channel, 8 bits, 11025 Hz and mask 1.
  auto d = TALAudioBuffer::Create();
  EXPECT_EQ(d->GetByteSize(), 0u);
  EXPECT_EQ(d->GetSize(), 0u);
  EXPECT_EQ(d->GetChannels(), 1u);
  EXPECT_EQ(d->GetBitsPerSample(), 8u);
  EXPECT_EQ(d->GetSampleRate(), 11025u);
  EXPECT_EQ(d->GetChannelMask().Mask, 1u);
  const int16_t pcm[4] = {1, -2, 3, -4};
  // The pcm values are interleaved frames. The mask 0x30 has exactly two bits for two channels, so
  // it is kept.
  auto e = TALAudioBuffer::CreateDataEx(pcm, 48000, 16, 2, 2, TALSpeakers(0x30));
  EXPECT_EQ(e->GetChannelMask().Mask, 0x30u);  // unchanged
  EXPECT_EQ(Samples(*e), (Frames{{1, -2}, {3, -4}}));
  TALWaveFormatExtensible w;
  e->GetWaveFormat(w);
  // A wave-format record read back with a new frame count of 7 keeps the mask.
  auto f = TALAudioBuffer::CreateWaveFormat(&w, 7);
  EXPECT_EQ(f->GetSize(), 7u);
  EXPECT_EQ(f->GetChannelMask().Mask, 0x30u);
  EXPECT_THROW(TALAudioBuffer::CreateData(nullptr, 48000, 16, 2, 2), EAssertionFailed);
  // A frame count this large makes the size fail with EOutOfMemory.
  EXPECT_THROW(TALAudioBuffer::CreateSize(48000, 32, 32, 0x7FFFFFFF), EOutOfMemory);
  // the component order of the arguments gives the same buffer
  auto g = TALAudioBuffer::CreateSizeEx(44100, kStereo, 16, 2, 24);
  EXPECT_EQ(g->GetSize(), 16u);
  EXPECT_EQ(g->GetBitsPerSample(), 24u);
}

TEST(AudioBuffer, SamplesRoundTripEveryWidth) {
  struct Case { int bits; int32_t in, out; };
  // Writes are cut to the width. At 8 bits 300 keeps its low byte, 44. At 16 bits 40000 reads back
  // signed as -25536. At 24 bits -1 reads back unsigned as 16777215.
  const Case cases[] = {{8, 300, 44}, {8, 127, 127}, {16, -1, -1}, {16, 40000, -25536},
                        {24, -1, 16777215}, {24, 8388607, 8388607}, {32, INT32_MIN, INT32_MIN}, {32, -5, -5}};
  for (const auto& c : cases) {
    auto b = TALAudioBuffer::CreateSize(48000, c.bits, 2, 3);
    b->SetSample(2, 1, c.in);
    EXPECT_EQ(b->GetSample(2, 1), c.out) << c.bits << " " << c.in;
  }
  auto s = TALAudioBuffer::CreateSize(48000, 16, 2, 1024);
  // Both the frame and the channel are out of range; the message reports the channel.
  EXPECT_EQ(AudioMessageOf([&] { s->GetSample(5000, 2); }), "Channel out of range = 2");
  EXPECT_EQ(AudioMessageOf([&] { s->GetSample(1024, 0); }), "Index out of range = 1024");
  // A default buffer has no frames, so every value compares equal.
  EXPECT_TRUE(TALAudioBuffer::Create()->IsEqualToValue(3));
}

TEST(AudioBuffer, ClearSetAndChannelValues) {
  auto b = TALAudioBuffer::CreateSize(48000, 8, 2, 4);
  // 8-bit silence is 127, and SetValue(1) at 8 bits stores 128, one above that centre.
  b->Clear();
  EXPECT_TRUE(b->IsEqualToValue(127));
  b->SetChannelValue(1, 0);
  EXPECT_TRUE(b->IsChannelEqualToValue(1, 0));
  EXPECT_TRUE(b->IsChannelEqualToValue(0, 127));
  b->SetValue(1);
  EXPECT_TRUE(b->IsEqualToValue(128));
  for (int bits : {16, 24, 32}) {
    auto x = Audio(bits, kStereo, {{1, 2}, {3, 4}});
    x->SetValue(-3);
    // -3 stored at 24 bits reads back as 2^24 - 3.
    EXPECT_EQ(Samples(*x)[1][0], bits == 24 ? 16777213 : -3) << bits;
    x->Clear();
    EXPECT_TRUE(x->IsEqualToValue(0)) << bits;
  }
  auto sat = Audio(16, kLeft, {{32767}});
  // AddValue saturates at 32767 instead of wrapping to -32768.
  sat->AddValue(1);
  EXPECT_EQ(sat->GetSample(0, 0), 32767);
}

TEST(AudioBuffer, ChannelArithmeticLeavesTheSharedHolder) {
  for (int bits : {8, 16, 24, 32}) {
    auto a = Audio(bits, kStereo, {{10, 20}, {30, 40}});
    // The second holder shares the samples. Arithmetic through a must leave other's values as they
    // were.
    auto other = TALAudioBuffer::CreateEx(*a);
    a->AddChannelValue(1, 5);
    a->MultiplyChannelValue(0, 2);
    // Channel 1 + 5 gives 25 and 45, and channel 0 * 2 gives 20 and 60, at every width.
    EXPECT_EQ(Samples(*a), (Frames{{20, 25}, {60, 45}})) << bits;
    EXPECT_EQ(Samples(*other), (Frames{{10, 20}, {30, 40}})) << bits;
    a->SubtractChannelValue(0, 20);
    a->DivideChannelValue(1, 5);
    // 20 - 20 = 0, 60 - 20 = 40, 25 / 5 = 5 and 45 / 5 = 9.
    EXPECT_EQ(Samples(*a), (Frames{{0, 5}, {40, 9}})) << bits;
  }
  auto r = Audio(16, kStereo, {{1, 2}});
  EXPECT_EQ(AudioMessageOf([&] { r->AddChannelValue(2, 1); }), "Channel out of range = 2");
}

TEST(AudioBuffer, WholeBufferValuesSharedAndPrivate) {
  for (int bits : {8, 16, 24, 32}) {
    for (bool shared : {false, true}) {
      auto a = Audio(bits, kStereo, {{10, 20}, {30, 41}});
      TRef<TALAudioBuffer> other;
      if (shared) other = TALAudioBuffer::CreateEx(*a);
      a->AddValue(3);
      a->SubtractValue(1);
      a->MultiplyValue(3);
      a->DivideValue(2);
      // (x + 3 - 1) * 3 / 2, truncated
      EXPECT_EQ(Samples(*a), (Frames{{18, 33}, {48, 64}})) << bits << shared;
      if (shared) {
        EXPECT_EQ(Samples(*other), (Frames{{10, 20}, {30, 41}})) << bits;
      }
      if (shared) {
        EXPECT_EQ(a->GetSampleRate(), 48000u);
      }
    }
  }
}

TEST(AudioBuffer, IntegerDivisionFaultsRaise) {
  for (int bits : {24, 32}) {
    auto a = Audio(bits, kLeft, {{9}, {8}});
    EXPECT_THROW(a->DivideValue(0), EDivByZero) << bits;
    EXPECT_THROW(a->DivideChannelValue(0, 0), EDivByZero) << bits;
    auto d = Audio(bits, kLeft, {{9}, {8}, {7}});
    // Divide works sample by sample: 9 / 3 is written, the zero divisor raises, and the third
    // sample keeps 7.
    EXPECT_THROW(d->Divide(TRef<IALAudioBuffer>(Audio(bits, kLeft, {{3}, {0}, {7}}))), EDivByZero);
    EXPECT_EQ(d->GetSample(0, 0), 3);  // the samples before the fault are divided
    EXPECT_EQ(d->GetSample(2, 0), 7);
  }
  auto m = Audio(32, kLeft, {{8}, {INT32_MIN}});
  // INT32_MIN / -1 overflows 32 bits. The first sample, 8 / -1 = -8, is already written.
  EXPECT_THROW(m->DivideChannelValue(0, -1), EIntOverflow);
  EXPECT_EQ(m->GetSample(0, 0), -8);
  auto z = Audio(16, kLeft, {{8}});
  auto zs = TALAudioBuffer::CreateEx(*z);
  z->DivideValue(0);  // refused by the 16-bit kernel: samples kept
  EXPECT_EQ(z->GetSample(0, 0), 8);
}

TEST(AudioBuffer, ArithmeticWithAnotherBufferPairsSpeakers) {
  // a mono source goes into every channel, whatever its mask
  auto st = Audio(16, kStereo, {{1, 2}, {3, 4}, {5, 6}});
  // The two-frame source is shorter than the target, so frame 2 keeps 5 and 6.
  st->Add(TRef<IALAudioBuffer>(Audio(16, TALSpeakers{TALSpeaker::spFrontRight}, {{10}, {20}})));
  EXPECT_EQ(Samples(*st), (Frames{{11, 12}, {23, 24}, {5, 6}}));
  auto side = Audio(16, TALSpeakers{TALSpeaker::spFrontLeft, TALSpeaker::spSideRight}, {{1, 2}});
  // Only the front-left speakers match, so the source's right channel is dropped and side right
  // keeps 2.
  side->Add(TRef<IALAudioBuffer>(Audio(16, kStereo, {{10, 20}})));
  EXPECT_EQ(Samples(*side), (Frames{{11, 2}}));
  // 8-bit samples centre on 127
  auto b8 = Audio(8, kLeft, {{130}, {120}, {200}});
  b8->Multiply(TRef<IALAudioBuffer>(Audio(8, kLeft, {{129}, {125}, {127}})));
  EXPECT_EQ(Samples(*b8), (Frames{{133}, {141}, {127}}));  // (3*2)+127, (-7*-2)+127, 0+127
  for (int bits : {24, 32}) {
    // (-100 - 50) * -2 = 300 and (7 + 3) * 3 = 30 at both widths.
    auto x = Audio(bits, kStereo, {{-100, 7}});
    x->Subtract(TRef<IALAudioBuffer>(Audio(bits, kStereo, {{50, -3}})));
    x->Multiply(TRef<IALAudioBuffer>(Audio(bits, kStereo, {{-2, 3}})));
    Frames expect = {{300, 30}};
    EXPECT_EQ(Samples(*x), expect) << bits;
  }
  auto mix = Audio(16, kStereo, {{1, 1}});
  // Buffers of different widths are rejected with EAssertionFailed.
  EXPECT_THROW(mix->Add(TRef<IALAudioBuffer>(Audio(24, kStereo, {{1, 1}}))), EAssertionFailed);
}

TEST(AudioBuffer, MultiplyByFloatRoundsHalfToEven) {
  auto b = Audio(16, kStereo, {{3, 5}, {-3, 7}});
  auto shared = TALAudioBuffer::CreateEx(*b);
  // 1.5 rounds to 2, 2.5 to 2, -1.5 to -2 and 3.5 to 4.
  b->MultiplyByFloat(0.5);
  EXPECT_EQ(Samples(*b), (Frames{{2, 2}, {-2, 4}}));
  EXPECT_EQ(Samples(*shared), (Frames{{3, 5}, {-3, 7}}));
  auto e = Audio(8, kLeft, {{127}, {255}});
  // 8-bit samples scale about 127: 127 stays 127, and (255 - 127) * 0.5 + 127 = 191.
  e->MultiplyByFloat(0.5);
  EXPECT_EQ(Samples(*e), (Frames{{127}, {191}}));
  auto t = Audio(24, kLeft, {{-5}});
  t->MultiplyByFloat(3.0);
  EXPECT_EQ(t->GetSample(0, 0), 16777216 - 15);
  const uint8_t* before = t->Read();
  t->MultiplyByFloat(1.0);
  // A factor of 1.0 leaves the sample block at the same address.
  EXPECT_EQ(before, t->Read());
}

TEST(AudioBuffer, ExtractChannels) {
  auto b8 = Audio(8, kStereo, {{127, 0}, {255, 1}});
  // The real channel subtracts the 127 centre: 127 gives 0 and 255 gives 128.
  auto r = b8->ExtractRealChannel(0);
  EXPECT_EQ(r->GetItem(0), 0.0);
  EXPECT_EQ(r->GetItem(1), 128.0);
  auto b24 = Audio(24, kStereo, {{1, -8388608}, {2, 8388607}});
  // The integer channel sign-extends 24-bit samples, unlike the raw GetSample.
  auto i = b24->ExtractIntegerChannel(1);
  EXPECT_EQ(i->GetItem(0), -8388608);
  EXPECT_EQ(i->GetItem(1), 8388607);
  EXPECT_EQ(AudioMessageOf([&] { b24->ExtractRealChannel(2); }), "Channel out of range = 2");
}

// Copies between layouts and widths against hand-computed samples.
TEST(AudioBuffer, MappedCopyConvertsWidthsAndLayouts) {
  struct Case { int sbits, dbits; int32_t in, out; };
  const Case cases[] = {
      {16, 24, 1000, 1000 * 8388607LL / 32767},
      {16, 24, -32767, -8388607 + 16777216},
      {16, 32, -2, static_cast<int32_t>(-2LL * 2147483647 / 32767)},
      {24, 16, 8388607, 32767},
      {24, 32, -4, static_cast<int32_t>(-4LL * 2147483647 / 8388607)},
      {32, 16, 2147483647, 32767},
      {32, 24, -2147483647, -8388607 + 16777216},
      {8, 24, 255, static_cast<int32_t>(((128LL * 8388607 / 127) & 0xFFFFFF))},
      {24, 8, -8388607, -127 + 127},
      {16, 16, -7, -7},
      {24, 24, 123456, 123456},
      {8, 8, 200, 200},
  };
  for (const auto& c : cases) {
    int32_t in = c.in;
    auto src = Audio(c.sbits, kStereo, {{in, 9}, {in, 9}});
    auto dst = TALAudioBuffer::CreateSizeEx(48000, c.dbits, 1, 2, kLeft);
    // Copies one frame, frame 1 of the source, into frame 0 of the mono destination. Only the
    // source's left channel maps to it.
    src->CopySamplesTo(1, TRef<ISLDataBuffer>(dst), 0, 1);
    EXPECT_EQ(dst->GetSample(0, 0), c.out) << c.sbits << "->" << c.dbits << " " << c.in;
  }
  // mono into stereo: left copied, right cleared over the copied frames
  auto mono = Audio(16, kLeft, {{5}, {6}});
  auto stereo = Audio(16, kStereo, {{1, 1}, {1, 1}, {1, 1}});
  // Mono frames 0 and 1 go to stereo frames 1 and 2. Frame 0 keeps both of its 1s.
  mono->CopyMappedChannels(0, TRef<ISLDataBuffer>(stereo), 1, 2);
  EXPECT_EQ(Samples(*stereo), (Frames{{1, 1}, {5, 0}, {6, 0}}));
  // Starting at mono frame 1 with 2 frames runs past the source's two frames.
  EXPECT_THROW(mono->CopyMappedChannels(1, TRef<ISLDataBuffer>(stereo), 0, 2), ERangeError);
  // within one buffer: the source frames are read before they are overwritten
  auto self = Audio(32, kLeft, {{1}, {2}, {3}, {4}});
  self->CopySamplesTo(0, TRef<ISLDataBuffer>(self), 1, 3);
  // A front-to-back copy would give 1, 1, 1, 1. The result shows the overlapping source is read
  // first.
  EXPECT_EQ(Samples(*self), (Frames{{1}, {1}, {2}, {3}}));
}

TEST(AudioBuffer, ResizeKeepsFormatAndOtherHolders) {
  auto a = Audio(16, kStereo, {{1, 2}, {3, 4}, {5, 6}});
  const uint8_t* block = a->Read();
  // Shrinking keeps the same block. A size of 0 is ignored and the buffer stays at 2 frames.
  a->Resize(2, true);
  EXPECT_EQ(a->GetSize(), 2u);
  EXPECT_EQ(a->Read(), block);
  a->Resize(0, true);
  EXPECT_EQ(a->GetSize(), 2u);
  auto other = TALAudioBuffer::CreateEx(*a);
  // With a second holder, growing moves a to a new block. a keeps its first two frames, and other
  // keeps its size and samples.
  a->Resize(5, true);
  EXPECT_EQ(a->GetSize(), 5u);
  EXPECT_NE(a->Read(), other->Read());
  EXPECT_EQ(a->GetSample(1, 1), 4);
  EXPECT_EQ(a->GetChannels(), 2u);
  EXPECT_EQ(other->GetSize(), 2u);
  a->SetSample(0, 0, 77);
  EXPECT_EQ(other->GetSample(0, 0), 1);
}

TEST(AudioFormat, DefaultsClampsAndNotification) {
  int changes = 0;
  TALOptionalAudioFormat f(nullptr, [&] { ++changes; });
  // Defaults: 2 channels of 16 bits at 11025 Hz, so the block align is 4 and the rate is 11025 * 4
  // = 44100 bytes per second.
  EXPECT_EQ(f.GetChannels(), 2u);
  EXPECT_EQ(f.GetBits(), 16u);
  EXPECT_EQ(f.GetSampleRate(), 11025u);
  EXPECT_EQ(f.GetChannelMask().Mask, 3u);
  EXPECT_EQ(f.GetBufferSize(), 1024u);
  EXPECT_FALSE(f.GetEnabled());
  EXPECT_EQ(f.GetWaveFormat()->Format.nBlockAlign, 4u);
  EXPECT_EQ(f.GetWaveFormat()->Format.nAvgBytesPerSec, 44100u);
  struct Case { uint32_t in, stored; };
  // Channels and bits share one clamp to 1..32. 65538 stores 2, the value of its low 16 bits.
  for (const Case c : {Case{0, 1}, Case{33, 32}, Case{65538, 2}}) {
    f.SetCountChannels(c.in);
    EXPECT_EQ(f.GetChannels(), c.stored);
    f.SetBits(c.in);
    EXPECT_EQ(f.GetBits(), c.stored);
  }
  f.SetCountChannels(2);
  struct Bits { uint32_t bits, container, align; };
  // The container rounds up to a whole byte, and the align is 2 channels * container / 8.
  for (const Bits b : {Bits{12, 16, 4}, Bits{20, 24, 6}, Bits{1, 8, 2}}) {
    f.SetBits(b.bits);
    EXPECT_EQ(f.GetWaveFormat()->Format.wBitsPerSample, b.container);
    EXPECT_EQ(f.GetWaveFormat()->Format.nBlockAlign, b.align);
  }
  f.SetSampleRate(0);
  EXPECT_EQ(f.GetWaveFormat()->Format.nAvgBytesPerSec, 0u);
  changes = 0;
  // Setting a value already held sends no notice. SetBufferSize(0) is clamped to 1 and notifies
  // once.
  f.SetSampleRate(0);
  f.SetBits(1);
  EXPECT_EQ(changes, 0);
  f.SetBufferSize(0);
  EXPECT_EQ(f.GetBufferSize(), 1u);
  EXPECT_EQ(changes, 1);
  TALAudioFormat g;
  // Assign copies the clamped buffer size and the 1-bit width.
  g.Assign(f);
  EXPECT_EQ(g.GetBufferSize(), 1u);
  EXPECT_EQ(g.GetBits(), 1u);
  auto b = TALAudioBuffer::CreateWaveFormat(g.GetWaveFormat(), 3);
  EXPECT_EQ(b->GetSampleBitWidth(), 8u);
}

// An owner lock that can refuse its write section.
struct TFakeLock : IBasicLock {
  bool Refuse = false;
  int Held = 0;
  bool WriteLock() override {
    if (Refuse) return false;
    ++Held;
    return true;
  }
  void WriteUnlock() override { --Held; }
  TLockHold UnlockAll() override { return {}; }
  void Restore(const TLockHold&) override {}
};

TEST(AudioFormat, WritesGoThroughTheOwnerLock) {
  TFakeLock lock;
  int changes = 0;
  TALAudioFormat f(&lock, [&] {
    ++changes;
    EXPECT_EQ(lock.Held, 0);  // the owner hears of the change outside its lock
  });
  f.SetSampleRate(48000);
  EXPECT_EQ(changes, 1);
  lock.Refuse = true;
  // With the lock refused, both setters drop their values and send no notice.
  f.SetSampleRate(96000);
  f.SetBufferSize(7);
  EXPECT_EQ(f.GetSampleRate(), 48000u);
  EXPECT_EQ(f.GetBufferSize(), 1024u);
  EXPECT_EQ(changes, 1);
}

}  // namespace
