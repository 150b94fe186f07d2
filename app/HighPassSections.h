// The high-pass of the measurement window: six biquad sections, B0 B1 B2 A0
// A1 A2 each, a 12th-order Butterworth high-pass at 1600 Hz for 48000 Hz.
// Two in cascade per channel remove the fundamental before the spectrum.
// Plain data (no Qt), shared by the window, its tests and the benchmarks.
#pragma once

#include <string>
#include <vector>

namespace kv::app {

inline const std::vector<double> kHighPassSections = {
    0.8200371127758072, -1.64007422555161,  0.8200371127758072, 1.0, -1.62195648998632, 0.6581919611169101,
    0.829700483186592,  -1.65940096637318,  0.829700483186592,  1.0, -1.64106972834228, 0.677732204404086,
    0.849028694367898,  -1.6980573887358,   0.849028694367898,  1.0, -1.67929911749743, 0.716815659974164,
    0.877952554759271,  -1.75590510951854,  0.877952554759271,  1.0, -1.73650780025698, 0.775302418780102,
    0.916178630893058,  -1.83235726178612,  0.916178630893058,  1.0, -1.81211539269955, 0.8525991308726861,
    0.96294157091896,   -1.92588314183792,  0.96294157091896,   1.0, -1.90460810382448, 0.947158179851364,
};

// The design notes stored with the filter (read and dropped at run time).
inline const std::vector<std::string> kHighPassDesign = {"Type=1",           "Window=0",   "Order=12",
                                                         "SampleRate=48000", "SampleRateScale=0", "PassLow=1600",
                                                         "PassLowScale=0",   "PassHigh=-1", "PassHighScale=0"};

}  // namespace kv::app
