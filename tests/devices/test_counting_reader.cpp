// The count reader the sound tests judge a road by: a hole that takes both
// streams' frames (the sink's) and ends right where the count's own value
// wraps to 0 is that long, not a frame longer, and that last frame, read 0
// with the other stream's mark on it, is a count, not silence.
#include <gtest/gtest.h>

#include <cstdint>

#include "test_counting_support.h"

namespace {

// A frame of count AC (0: silence), with the other stream's mark or not,
// on both channels of a 16-bit stream whose lowest bit is the mark.
void Feed(kvtest::TCountReader& AReader, uint64_t AC, bool AMarked) {
  const uint32_t v = uint32_t(((AC & 0x7FFF) << 1) | (AMarked ? 1 : 0));
  AReader.Frame(v, v);
}

struct HoleCase {
  const char* Name;
  uint64_t HoleEnd;  // the first count after the hole
};
std::ostream& operator<<(std::ostream& o, const HoleCase& c) { return o << c.Name; }

class CountReaderHole : public ::testing::TestWithParam<HoleCase> {};

TEST_P(CountReaderHole, IsAsLongAsTheCountsItTook) {
  kvtest::TCountReader reader(16, 48000, 1);
  const uint64_t end = GetParam().HoleEnd, begin = end - 100;
  for (uint64_t c = 1; c < begin; ++c) Feed(reader, c, true);
  for (uint64_t c = begin; c < end; ++c) Feed(reader, 0, false);  // both streams' frames gone
  for (uint64_t c = end; c < end + 50; ++c) Feed(reader, c, true);
  const auto r = reader.Report();
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(r.Channels[ch].Silent, 100u) << r.Text();
    EXPECT_EQ(r.Channels[ch].SilentWithoutMark, 100u) << r.Text();
    EXPECT_EQ(r.Channels[ch].Missing, 100u) << r.Text();
    EXPECT_EQ(r.Channels[ch].Counted, begin - 1 + 50) << r.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, CountReaderHole,
                         ::testing::Values(HoleCase{"AtAWrap", 32768}, HoleCase{"OffAWrap", 20000}),
                         [](const ::testing::TestParamInfo<HoleCase>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
