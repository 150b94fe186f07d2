// Audio pins, the wave-start operation and the audio converters end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "data/ALStreamTypes.h"
#include "data/StreamRegistration.h"

using namespace kv;

namespace {

struct AudioStreamOwner : IOWPinOwner {};

struct AudioStreamRecorder {
  std::vector<TOWOperationRef> Ops;
  TOWBasicPinNotificationEvent Handler() {
    return [this](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef& AOp) -> TOWNotifyResult {
      Ops.push_back(AOp);
      // Every operation is kept by reference in arrival order, whatever its type or state, and the
      // handler always answers 0.
      return 0;
    };
  }
  // Returns nullptr when the index is past the recorded operations or the operation is of another
  // type, so tests can compare against nullptr without a bounds check.
  template <class T>
  T* At(size_t i) const { return i < Ops.size() ? dynamic_cast<T*>(Ops[i].get()) : nullptr; }
};

TALWaveFormatExtensible AudioStreamFormat(uint32_t ARate, uint16_t AChannels, uint16_t ABits) {
  TALWaveFormatExtensible f{};
  f.Format.nChannels = AChannels;
  f.Format.nSamplesPerSec = ARate;
  f.wValidBitsPerSample = ABits;
  // One mask bit per channel from bit 0 up, so 2 channels give 0b11 = 3; the shift needs fewer
  // than 32 channels.
  f.dwChannelMask = (1u << AChannels) - 1u;
  // Only the channel count, rate and valid bits are set by hand; the rest of the header is left to
  // ALRecomputeWaveFormat.
  ALRecomputeWaveFormat(f);
  return f;
}

// Channel 0 of interleaved little-endian PCM at integer scale, decoded by hand.
std::vector<int64_t> Channel0(const std::vector<uint8_t>& ABytes, int ABits, int AChannels) {
  // Bytes per sample come from the bit width, so 24 bits reads three bytes; the loop stops before
  // a trailing partial frame, and samples are assembled low byte first.
  const int bytes = ABits / 8;
  std::vector<int64_t> v;
  for (size_t f = 0; (f + 1) * size_t(bytes * AChannels) <= ABytes.size(); ++f) {
    const uint8_t* p = &ABytes[f * size_t(bytes * AChannels)];
    uint64_t u = 0;
    for (int b = 0; b < bytes; ++b) u |= uint64_t(p[b]) << (8 * b);
    int64_t s;
    // 8-bit samples are offset by 127, so 0xFF gives 128 and 0x7F gives 0; wider samples with the
    // top bit set are sign-extended, so 16-bit 0xFFFF gives 65535 - 65536 = -1.
    if (ABits == 8) s = int64_t(u) - 127;
    else if (u >> (ABits - 1)) s = int64_t(u) - (int64_t(1) << ABits);
    else s = int64_t(u);
    v.push_back(s);
  }
  return v;
}

class AudioStreams : public ::testing::Test {
protected:
  // Registration runs ahead of every test, before any pin of the test body is created.
  void SetUp() override { KvRegisterStreaming(); }
  AudioStreamOwner O;
};

}  // namespace

TEST_F(AudioStreams, WaveStartCarriesTheHeader) {
  const TALWaveFormatExtensible f = AudioStreamFormat(48000, 2, 24);
  TOWStartWaveOperation op(&f, false);
  EXPECT_EQ(op.SampleRate, 48000.0);
  EXPECT_EQ(op.Rate, 48000.0);
  EXPECT_EQ(std::memcmp(&op.WaveFormat, &f, sizeof f), 0);
  EXPECT_FALSE(op.Paused);
  EXPECT_TRUE(op.IsType<TOWStartSampleRateOperation>());

  TOWStartWaveOperation def(nullptr, true);
  // With no format given, the test expects this default rate; the byte rate 44096 equals 11024
  // times the block align of 4.
  EXPECT_EQ(def.SampleRate, 11024.0);
  EXPECT_EQ(def.WaveFormat.Format.nAvgBytesPerSec, 44096u);
  EXPECT_EQ(def.WaveFormat.Format.nBlockAlign, 4);
  EXPECT_EQ(def.WaveFormat.Format.wFormatTag, 0xFFFE);
  EXPECT_EQ(def.WaveFormat.dwChannelMask, 3u);
  EXPECT_TRUE(def.Paused);

  // A plain header with 3 channels is widened to the extensible form, and its mask comes out as (1
  // << 3) - 1 = 7.
  tWAVEFORMATEX plain{1, 3, 44100, 44100 * 6, 6, 16, 0};
  auto w = TOWStartWaveOperation::CreateWave(1234.5f, &plain, false);
  EXPECT_EQ(w->SampleRate, 1234.5);
  EXPECT_EQ(w->WaveFormat.Format.wFormatTag, 0xFFFE);
  EXPECT_EQ(w->WaveFormat.Format.cbSize, 22);
  EXPECT_EQ(w->WaveFormat.wValidBitsPerSample, 16);
  EXPECT_EQ(w->WaveFormat.dwChannelMask, 7u);
  EXPECT_EQ(std::memcmp(&w->WaveFormat.SubFormat, &kPcmSubFormat, 16), 0);
}

TEST_F(AudioStreams, ResumeIsReplayedToLateSinksUntilAStop) {
  TALOWAudioSourcePin src(&O, nullptr, nullptr, {});
  const TALWaveFormatExtensible f = AudioStreamFormat(48000, 2, 16);
  src.Notify(TOWOperationRef(new TOWStartWaveOperation(&f, false)));
  TOWOperationRef resume(new TOWSLResumeOperation());
  src.Notify(resume);

  AudioStreamRecorder late;
  TALOWAudioSinkPin sink(&O, nullptr, late.Handler());
  ASSERT_TRUE(src.Connect(sink));
  EXPECT_EQ(src.LinkDataType(sink), IID_IOWALAudioStream);
  ASSERT_EQ(late.Ops.size(), 2u);  // one start (replayed once), then the resume
  EXPECT_NE(late.At<TOWStartWaveOperation>(0), nullptr);
  EXPECT_EQ(late.Ops[1].get(), resume.get());

  // After Stop, the remembered start and resume are no longer replayed, so a sink linked later
  // receives nothing.
  src.Stop();
  AudioStreamRecorder after;
  TALOWAudioSinkPin sink2(&O, nullptr, after.Handler());
  ASSERT_TRUE(src.Connect(sink2));
  EXPECT_TRUE(after.Ops.empty());
  src.DisconnectAll();
}

TEST_F(AudioStreams, PinsShowTheAudioName) {
  TALOWAudioSourcePin src(&O, nullptr, nullptr, {});
  TALOWAudioSinkPin sink(&O, nullptr, {});
  // Only the known pin names are shortened to the audio names; any other name is shown as given.
  struct Case { TOWPin* Pin; const char* Given; const char* Shown; } cases[] = {
      {&src, "OutputPin", "Audio"}, {&src, "RawOutputPin", "RawAudio"}, {&src, "Other", "Other"},
      {&sink, "InputPin", "Audio"}, {&sink, "RawInputPin", "RawAudio"}};
  for (const Case& c : cases) {
    c.Pin->SetName(c.Given);
    EXPECT_EQ(c.Pin->ShortName(), c.Shown);
  }
}

// Every audio width through the integer, real and binary converters: channel 0
// at integer scale (8 bits: byte - 127), and the raw bytes for binary sinks.
TEST_F(AudioStreams, ConvertersEndToEnd) {
  // A fixed seed keeps the random samples the same on every run.
  std::mt19937 rng(7);
  for (int bits : {8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    const int channels = 2, frames = 1024;
    std::vector<uint8_t> raw(size_t(frames * channels * bits / 8));
    for (auto& b : raw) b = uint8_t(rng());
    // Pin down the edge samples in frames 0..2 of channel 0.
    const int step = channels * bits / 8;
    std::memset(&raw[0], 0xFF, size_t(bits / 8));              // 255 / -1
    std::memset(&raw[size_t(step)], 0x00, size_t(bits / 8));    // 0 / 0
    std::memset(&raw[size_t(2 * step)], 0x7F, size_t(bits / 8));  // 127 / large positive
    // The expected values are decoded after the edge samples are written, so they include 255/-1,
    // 0 and 127.
    const auto want = Channel0(raw, bits, channels);
    auto audio = TALAudioBuffer::CreateDataEx(raw.data(), 48000, bits, channels, frames, TALSpeakers(3));

    TALOWAudioSourcePin src(&O, nullptr, nullptr, {});
    AudioStreamRecorder real, integer, binary;
    TSLOWComboRealSinkPin realSink(&O, nullptr, real.Handler());
    TSLOWIntegerSinkPin intSink(&O, nullptr, integer.Handler());
    TSLOWBinarySinkPin binSink(&O, nullptr, binary.Handler());
    for (TOWPin* p : {static_cast<TOWPin*>(&realSink), static_cast<TOWPin*>(&intSink), static_cast<TOWPin*>(&binSink)}) {
      ASSERT_TRUE(src.Connect(*p));
    }
    // The source chooses a different converter for each sink type on the same pin.
    EXPECT_NE(dynamic_cast<TOWAudioToRealFormatConverter*>(src.LinkConverter(realSink)), nullptr);
    EXPECT_NE(dynamic_cast<TOWAudioToIntFormatConverter*>(src.LinkConverter(intSink)), nullptr);
    EXPECT_NE(dynamic_cast<TOWAudioToBinaryFormatConverter*>(src.LinkConverter(binSink)), nullptr);

    const TALWaveFormatExtensible f = AudioStreamFormat(48000, uint16_t(channels), uint16_t(bits));
    TOWOperationRef start(new TOWStartWaveOperation(&f, false));
    TOWOperationRef pause(new TOWSLPauseOperation());
    src.Notify(start);
    src.SubmitBuffer(TRef<ISLData>(audio));
    src.Notify(pause);
    src.Stop();

    for (AudioStreamRecorder* r : {&real, &integer, &binary}) {
      // Each sink gets four operations: the start, the converted buffer, the pause, and a stop
      // produced by src.Stop().
      ASSERT_EQ(r->Ops.size(), 4u);
      EXPECT_EQ(r->Ops[0].get(), start.get());  // passed unchanged
      EXPECT_EQ(r->Ops[2].get(), pause.get());
      EXPECT_NE(r->At<TOWStopOperation>(3), nullptr);
    }
    // The real sink receives the same start object, so its rate is still 48000.
    EXPECT_EQ(real.At<TOWStartSampleRateOperation>(0)->SampleRate, 48000.0);

    auto rb = SLOperationData(real.Ops[1]).As<ISLRealBuffer>();
    ASSERT_TRUE(rb);
    // Only channel 0 reaches the real and integer sinks, so each holds one item per frame, not per
    // sample.
    ASSERT_EQ(rb->GetSize(), uint32_t(frames));
    auto ib = SLOperationData(integer.Ops[1]).As<ISLIntegerBuffer>();
    ASSERT_TRUE(ib);
    ASSERT_EQ(ib->GetSize(), uint32_t(frames));
    for (int i = 0; i < frames; ++i) {
      ASSERT_EQ(rb->GetItem(i), double(want[size_t(i)])) << i;
      ASSERT_EQ(int64_t(ib->GetItem(i)), want[size_t(i)]) << i;
    }
    // Frame 0 holds all-ones bytes, so 8 bits give 128 and wider widths give -1; frame 2 at 8 bits
    // is 0x7F, which gives 0.
    if (bits == 8) {
      EXPECT_EQ(rb->GetItem(0), 128.0);
      EXPECT_EQ(rb->GetItem(2), 0.0);
    } else {
      EXPECT_EQ(rb->GetItem(0), -1.0);
    }
    auto bb = SLOperationData(binary.Ops[1]).As<ISLBlockBuffer>();
    ASSERT_TRUE(bb);
    // The binary sink gets every raw byte of both channels, unchanged.
    ASSERT_EQ(bb->GetSize(), uint32_t(raw.size()));
    EXPECT_EQ(std::memcmp(bb->Read(), raw.data(), raw.size()), 0);
    src.DisconnectAll();
  }
}
