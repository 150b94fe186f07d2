// Choosing a wave device by name (exact names, "Default" and unknown names
// for the wave mapper, alternatives in order, capability errors), naming new
// alternatives, product names, and the device error path with its message:
// a failed open said in words that name the device the user picked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/ALAudioDevice.h"
#include "devices/ALAudioIn.h"
#include "devices/ALAudioOut.h"
#include "test_audio_support.h"
#include "test_held_listing_support.h"

using namespace kv;
using kvtest::Clock;
using kvtest::HeldListing;
using kvtest::PickingSide;
using kvtest::SecondsSince;
using kvtest::SideCase;

namespace {

// A device family served from a table; device FailAt answers FailCode.
class FakeDevice final : public TALAudioDeviceBase {
public:
  explicit FakeDevice(std::vector<std::string> ANames)
      : TALAudioDeviceBase(nullptr, NewChangeNotifyLock(),
                           [this](const std::string& AText, int32_t ACode) {
                             Warnings.push_back(AText + " " + std::to_string(ACode));
                           }),
        Names(std::move(ANames)) {}

  std::vector<std::string> Names;
  int FailAt = -1;
  uint32_t FailCode = 0;
  int32_t MapperAt = -1;  // the device the wave mapper opens
  mutable std::vector<std::string> Warnings;

protected:
  int32_t GetMapperDevice() const override { return MapperAt; }
  uint32_t GetNumDevs() const override { return uint32_t(Names.size()); }
  uint32_t GetProductName(uint32_t ADevice, std::string& AName) const override {
    if (int(ADevice) == FailAt) return FailCode;
    AName = Names.at(ADevice);
    return 0;
  }
};

const std::vector<std::string> kDevices = {"Speakers (USB)", "Default", "Line Out", "speakers (usb)", "Y"};

struct SelectCase {
  const char* Label;
  std::string Name;
  std::vector<std::string> Alternatives;
  int32_t Expected;
};

std::ostream& operator<<(std::ostream& o, const SelectCase& c) { return o << c.Label; }

class DeviceSelect : public ::testing::TestWithParam<SelectCase> {};

}  // namespace

// The device a stream uses: the named one, or for the wave mapper (any
// spelling of "Default", a name that matches nothing) the mapper's device.
TEST(DeviceInEffect, NamedDeviceOrTheMappersDevice) {
  const struct {
    std::string Name;
    int32_t MapperAt, Expected;
  } table[] = {{"Default", 2, 2}, {"dEfAuLt", 4, 4}, {"Line Out", 4, 2},  {"Y", 0, 4},
               {"no such", 3, 3}, {"Default", -1, -1}, {"no such", -1, -1}, {"speakers (usb)", -1, 3}};
  for (const auto& c : table) {
    FakeDevice d(kDevices);
    d.MapperAt = c.MapperAt;
    d.SetDeviceName(c.Name);
    EXPECT_EQ(d.GetDeviceInEffect(), c.Expected) << c.Name << " " << c.MapperAt;
  }
}

TEST_P(DeviceSelect, DeviceID) {
  const SelectCase& c = GetParam();
  FakeDevice d(kDevices);
  d.SetDeviceName(c.Name);
  for (const auto& alt : c.Alternatives) d.AlternativeDevices().Add().SetDeviceName(alt);
  EXPECT_EQ(d.GetDeviceID(), c.Expected);
  // The same look-up tells which name found the device: the name itself,
  // an alternative, or none (the wave mapper).
  const TALDeviceChoice choice = d.GetDeviceChoice();
  EXPECT_EQ(choice.Id, c.Expected);
  EXPECT_EQ(choice.Picked, c.Name);
  if (c.Expected < 0) {
    EXPECT_EQ(choice.Used, "");
  } else {
    EXPECT_EQ(d.GetDeviceIDByName(choice.Used), c.Expected);
  }
  EXPECT_TRUE(d.Warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, DeviceSelect,
    ::testing::Values(
        SelectCase{"DefaultIsTheMapper", "Default", {}, -1},
        SelectCase{"DefaultLowerCase", "default", {}, -1},
        SelectCase{"DefaultUpperCase", "DEFAULT", {}, -1},
        SelectCase{"DefaultMixedCase", "dEfAuLt", {}, -1},
        SelectCase{"ExactName", "Line Out", {}, 2},
        SelectCase{"ExactNameFirstOfTwoSpellings", "Speakers (USB)", {}, 0},
        SelectCase{"ExactNameSecondOfTwoSpellings", "speakers (usb)", {}, 3},
        SelectCase{"CaseDifferenceMatchesNothing", "SPEAKERS (USB)", {}, -1},
        SelectCase{"CaseDifferenceFallsBackToAlternatives", "LINE OUT", {"Y"}, 4},
        SelectCase{"UnknownNameIsTheMapper", "Headphones", {}, -1},
        SelectCase{"EmptyNameIsTheMapper", "", {}, -1},
        SelectCase{"NameBeforeAlternatives", "Line Out", {"Y"}, 2},
        SelectCase{"FirstAlternativeThatExists", "Gone", {"Missing", "Line Out", "Y"}, 2},
        SelectCase{"DefaultAlternativeStopsTheWalk", "Gone", {"X", "DEFAULT", "Y"}, -1},
        SelectCase{"WithoutDefaultTheWalkGoesOn", "Gone", {"X", "Y"}, 4},
        SelectCase{"NoAlternativeExists", "Gone", {"X", "Z"}, -1}),
    [](const ::testing::TestParamInfo<SelectCase>& i) { return std::string(i.param.Label); });

// A device whose product name is "Default" is never chosen by its name.
TEST(DeviceSelectName, DeviceNamedDefaultCannotBeSelected) {
  FakeDevice d({"Default", "default"});
  for (const char* name : {"Default", "default"}) {
    d.SetDeviceName(name);
    EXPECT_EQ(d.GetDeviceID(), -1) << name;
  }
  EXPECT_EQ(d.GetDeviceIDByName("default"), 1);  // only the literal look-up finds it
}

TEST(DeviceSelectName, ListInDeviceOrderAppends) {
  FakeDevice d(kDevices);
  std::vector<std::string> list{"kept"};
  d.GetDeviceList(list);
  std::vector<std::string> expected{"kept"};
  expected.insert(expected.end(), kDevices.begin(), kDevices.end());
  EXPECT_EQ(list, expected);
}

// A capabilities error: the warning, then device 0 for a look-up and a
// shortened list for a listing; neither raises.
TEST(DeviceSelectName, CapabilityErrors) {
  FakeDevice d(kDevices);
  d.FailAt = 1;
  d.FailCode = 6;

  d.SetDeviceName("Line Out");  // behind the failing device
  EXPECT_EQ(d.GetDeviceID(), 0);
  EXPECT_EQ(d.Warnings, (std::vector<std::string>{"Can't get device capabilities. 6"}));

  d.Warnings.clear();
  d.SetDeviceName("Speakers (USB)");  // found before it
  EXPECT_EQ(d.GetDeviceID(), 0);
  EXPECT_TRUE(d.Warnings.empty());

  d.SetDeviceName("DEFAULT");  // no look-up at all
  EXPECT_EQ(d.GetDeviceID(), -1);
  EXPECT_TRUE(d.Warnings.empty());

  EXPECT_EQ(d.GetDeviceList(), (std::vector<std::string>{"Speakers (USB)"}));
  EXPECT_EQ(d.Warnings, (std::vector<std::string>{"Can't get device capabilities. 6"}));
}

// A new alternative takes the first device used least by the items so far.
TEST(DeviceSelectName, NewAlternativeTakesTheLeastUsedDevice) {
  FakeDevice d({"A", "", "B", "C"});
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back(d.AlternativeDevices().Add().DeviceName());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "A"}));
  d.AlternativeDevices().Item(1).SetDeviceName("A");  // A: 3, B: 0, C: 1
  EXPECT_EQ(d.AlternativeDevices().Add().DeviceName(), "B");

  FakeDevice none({});
  EXPECT_EQ(none.AlternativeDevices().Add().DeviceName(), "Default");
  EXPECT_FALSE(FakeDevice({}).AlternativeDevicesStored());
  EXPECT_TRUE(none.AlternativeDevicesStored());
}

TEST(DeviceSelectName, AssignCopiesNameAndAlternatives) {
  FakeDevice a(kDevices), b(kDevices);
  a.SetDeviceName("Line Out");
  a.AlternativeDevices().Add().SetDeviceName("Y");
  a.AlternativeDevices().Add().SetDeviceName("Z");
  b.AlternativeDevices().Add();
  b.Assign(a);
  EXPECT_EQ(b.DeviceName(), "Line Out");
  EXPECT_EQ(b.AlternativeDevices().Names(), (std::vector<std::string>{"Y", "Z"}));
}

// Product names come as at most 32 UTF-16 units up to a terminating zero.
TEST(DeviceSelectName, ProductNamesToUtf8) {
  const char16_t accents[32] = u"Haut-parleurs (Réalité)";
  EXPECT_EQ(ALProductNameToString(accents, 32), "Haut-parleurs (R\xC3\xA9" "alit\xC3\xA9)");
  const char16_t astral[32] = {u'A', 0xD83C, 0xDFB5, u'B', 0};  // U+1F3B5
  EXPECT_EQ(ALProductNameToString(astral, 32), "A\xF0\x9F\x8E\xB5" "B");
  char16_t full[32];
  for (auto& c : full) c = u'x';
  EXPECT_EQ(ALProductNameToString(full, 32), std::string(32, 'x'));
  const char16_t lone[32] = {0xDC00, u'z', 0};
  EXPECT_EQ(ALProductNameToString(lone, 32), "\xEF\xBF\xBD" "z");
}

// ---------------------------------------------------------------- errors

TEST(DeviceErrors, MessageFormat) {
  struct Case {
    int32_t Code;
    const char* Expected;
  };
  const Case cases[] = {
      {32, "Can't open audio device. - 32 - 20"},
      {0, "Can't open audio device. - 0 - 0"},
      {11259375, "Can't open audio device. - 11259375 - ABCDEF"},
      {-1, "Can't open audio device. - 4294967295 - FFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(ALFormatDeviceError("Can't open audio device.", c.Code), c.Expected);
}

TEST(DeviceErrors, OnErrorDecidesWhetherTheErrorRaises) {
  auto owner = NewComponent<TLockComponent>();
  TALDeviceErrorPath path(owner.get());

  // No handler: raised, with the formatted message.
  try {
    path.DoError("Can't start audio device.", 32);
    FAIL() << "no exception";
  } catch (const ESLException& e) {
    EXPECT_STREQ(e.what(), "Can't start audio device. - 32 - 20");
  }

  // A handler that leaves Handled False: called, then raised.
  std::vector<std::string> seen;
  bool handle = false;
  path.SetOnError([&](TLockComponent* ASender, const std::string& AText, int32_t ACode, bool& AHandled) {
    EXPECT_EQ(ASender, owner.get());
    EXPECT_FALSE(AHandled);
    seen.push_back(AText + " " + std::to_string(ACode));
    AHandled = handle;
  });
  EXPECT_THROW(path.DoError("Can't open audio device.", 2), ESLException);
  // Handled: the caller goes on.
  handle = true;
  EXPECT_NO_THROW(path.DoError("Can't pause audio device.", 5));
  EXPECT_EQ(seen, (std::vector<std::string>{"Can't open audio device. 2", "Can't pause audio device. 5"}));
}

TEST(DeviceErrors, WarningsNeverRaise) {
  auto owner = NewComponent<TLockComponent>();
  TALDeviceErrorPath path(owner.get());
  EXPECT_NO_THROW(path.DoWarning(kALCantGetCaps, 2));
  int calls = 0;
  path.SetOnWarning([&](TLockComponent*, const std::string& AText, int32_t ACode) {
    ++calls;
    EXPECT_EQ(AText, "Can't get device capabilities.");
    EXPECT_EQ(ACode, 2);
    throw std::runtime_error("handler failure");
  });
  EXPECT_NO_THROW(path.DoWarning(kALCantGetCaps, 2));
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------- words of a failed open

// The words of a failed open name the device the user picked, and the device
// tried in its place when the name is not listed.
TEST(DeviceErrors, AFailedOpenIsSaidOfTheDevicePicked) {
  const wave::WAVEOPENFAILURE mapperRefused{"the default output device", "format refused", "the device", false};
  const wave::WAVEOPENFAILURE mapperGone{"the default output device",
                                         "no sound server answered, and ALSA's default device: no such device", "",
                                         false};
  const wave::WAVEOPENFAILURE namedSilent{"\"Ext96\"", "an earlier call to the sound server has not answered",
                                          "the sound server", true};
  const wave::WAVEOPENFAILURE altBusy{"\"Line Out\"", "device busy", "the device", false};
  const struct {
    const char* Name;
    TALDeviceChoice Choice;
    wave::WAVEOPENFAILURE Failure;
    std::string Note;
    std::string Words;
  } table[] = {
      {"default picked", {-1, "Default", ""}, mapperRefused, "", "the default output device: format refused"},
      {"default in another case", {-1, "dEfAuLt", ""}, mapperRefused, "", "the default output device: format refused"},
      {"named and listed", {4, "Ext96", "Ext96"}, namedSilent, "",
       "\"Ext96\": an earlier call to the sound server has not answered"},
      {"not listed: the mapper in its place", {-1, "Ext96", ""}, mapperGone, "no sound server answered",
       "\"Ext96\": no sound server answered; the default output device, tried in its place: no sound server "
       "answered, and ALSA's default device: no such device"},
      {"not listed, no note", {-1, "Ext96", ""}, mapperRefused, "",
       "\"Ext96\": no such device; the default output device, tried in its place: format refused"},
      {"not listed: an alternative in its place", {2, "Ext96", "Line Out"}, altBusy, "",
       "\"Ext96\": no such device; \"Line Out\", tried in its place: device busy"},
      {"no failure known", {4, "Ext96", "Ext96"}, wave::WAVEOPENFAILURE{}, "", ""},
  };
  for (const auto& c : table) EXPECT_EQ(ALOpenFailureWords(c.Choice, c.Failure, c.Note), c.Words) << c.Name;
}

namespace {

// The loopback, whose listings say that a server's devices are missing
// while Note is set.
class NotingBackend final : public wave::IWaveBackend {
public:
  explicit NotingBackend(std::shared_ptr<wave::TWaveLoopback> ALoop) : Loop(std::move(ALoop)) {}
  std::vector<wave::WaveDeviceEntry> Enumerate(wave::WaveDirection ADir) override {
    if (!Note.empty()) wave::detail::NoteOpenFailure(Note);
    return Loop->Enumerate(ADir);
  }
  wave::MMRESULT Open(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice,
                      const TALWaveFormatExtensible& AFormat, std::unique_ptr<wave::IWaveStream>& AStream) override {
    return Loop->Open(ADir, ADevice, AFormat, AStream);
  }
  std::unique_ptr<wave::IWaveStream> OpenNull(wave::WaveDirection ADir, const TALWaveFormatExtensible& AFormat) override {
    return Loop->OpenNull(ADir, AFormat);
  }
  wave::WaveConnection ConnectionOf(wave::WaveDirection ADir, const wave::WaveDeviceEntry* ADevice) override {
    return Loop->ConnectionOf(ADir, ADevice);
  }
  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::string Note;
};

class PickedDevice : public ::testing::Test {
protected:
  void SetUp() override {
    kvtest::KvRegisterStreaming();
    SetMainThread();
    wave::TLoopbackConfig c = wave::DefaultLoopbackConfig();
    c.DefaultOutput = -1;  // the wave mapper has no device
    c.DefaultInput = -1;
    Loop = wave::InstallLoopback(c);
    Backend = std::make_shared<NotingBackend>(Loop);
    wave::SetBackendForTesting(Backend);
  }
  void TearDown() override {
    DrainMainThreadCalls();
    EXPECT_TRUE(Loop->Settle());
    wave::RemoveLoopback();
  }
  std::shared_ptr<wave::TWaveLoopback> Loop;
  std::shared_ptr<NotingBackend> Backend;
};

}  // namespace

// The device list says why it lacks devices when a backend noted it, for
// as long as it is the list of the last count.
TEST_F(PickedDevice, TheDeviceListSaysWhyItLacksDevices) {
  Backend->Note = "no sound server answered";
  EXPECT_EQ(wave::waveOutGetNumDevs(), 1u);
  EXPECT_EQ(wave::waveOutGetListNote(), "no sound server answered");
  EXPECT_EQ(wave::waveInGetListNote(), "");  // not listed since
  EXPECT_EQ(wave::waveInGetNumDevs(), 1u);
  EXPECT_EQ(wave::waveInGetListNote(), "no sound server answered");
  Backend->Note.clear();
  EXPECT_EQ(wave::waveOutGetNumDevs(), 1u);
  EXPECT_EQ(wave::waveOutGetListNote(), "");
  EXPECT_EQ(wave::waveInGetListNote(), "no sound server answered");
}

// A device picked by a name the list no longer holds: the sound components
// try the wave mapper in its place (here it has no device either), and
// their report names the device picked, why it is missing, and the device
// tried in its place.
TEST_F(PickedDevice, ANameNoLongerListedIsReportedAsPicked) {
  Backend->Note = "no sound server answered";
  std::vector<std::string> reports;
  const auto note = [&](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
    reports.push_back(ALFormatDeviceError(AText, ACode) + " | " + ALLastOpenFailure().Words);
    AHandled = true;
  };
  auto out = NewComponent<TALAudioOut>();
  kvtest::TestOwner owner;
  TALOWAudioSourcePin source{&owner, nullptr, nullptr,
                             [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult {
                               return 0;
                             }};
  ASSERT_TRUE(source.Connect(out->InputPin()));
  out->SetEnabled(false);
  const auto format = kvtest::MakeAudioFormat(48000);
  source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  out->SetRetryInterval(0);
  out->SetOnError(note);
  out->Device().SetDeviceName("Ext96");
  out->SetEnabled(true);
  EXPECT_FALSE(out->IsOpen());

  auto in = NewComponent<TALAudioIn>();
  in->SetRetryInterval(0);
  in->SetOnError(note);
  in->Device().SetDeviceName("Monitor of Ext96");
  in->SetEnabled(true);
  EXPECT_FALSE(in->IsCapturing());

  EXPECT_EQ(reports, (std::vector<std::string>{
                         "Can't open audio device. - 6 - 6 | \"Ext96\": no sound server answered; the default output "
                         "device, tried in its place: no such device, or it does not answer",
                         "Can't open audio device. - 6 - 6 | \"Monitor of Ext96\": no sound server answered; the "
                         "default input device, tried in its place: no such device, or it does not answer"}));
  source.DisconnectAll();
  in.reset();
  out.reset();
}

// A listing that does not answer keeps the devices of the last answer, and
// says that it has not answered (it may lack a device listed since) until a
// listing answers again.
TEST_F(HeldListing, AListingThatDoesNotAnswerSaysSo) {
  ASSERT_EQ(wave::waveOutGetNumDevs(), 1u);
  EXPECT_EQ(wave::waveOutGetListNote(), "");
  Loop->SetDevices(wave::WaveDirection::Output, {Named("Loopback Out"), Named("Ext96")}, 0);
  Backend->Hold(true);
  EXPECT_EQ(wave::waveOutGetNumDevs(), 1u);  // after the bound
  EXPECT_EQ(wave::waveOutGetListNote(), "the device list has not answered");
  EXPECT_EQ(wave::waveOutGetNumDevs(), 1u);  // at once: the last call still hangs
  EXPECT_EQ(wave::waveOutGetListNote(), "the device list has not answered");
  Backend->Hold(false);
  EXPECT_TRUE(kvtest::PollUntil([] { return wave::waveOutGetNumDevs() == 2u; }));
  EXPECT_EQ(wave::waveOutGetListNote(), "");
}

// A device picked while the listing does not answer, which the last
// listing that answered lacks (it came since): nothing is opened in its
// place (the wave mapper's device, here stalled too, answers meanwhile), its
// words say that the list has not answered, not that there is no such
// device, and it is opened once the listing answers.
TEST_F(HeldListing, APickTheListCannotVouchForWaitsForItsDevice) {
  ASSERT_EQ(wave::waveOutGetNumDevs(), 1u);
  Loop->SetDevices(wave::WaveDirection::Output, {Named("Loopback Out"), Named("Ext96")}, 0);
  Backend->Hold(true);
  Loop->StallDevice(wave::WaveDirection::Output, 0, true);
  std::vector<std::string> reports;
  auto out = NewComponent<TALAudioOut>();
  kvtest::TestOwner owner;
  TALOWAudioSourcePin source{&owner, nullptr, nullptr,
                             [](TOWPin&, const TGUID&, TOWNotifyState, const TOWOperationRef&) -> TOWNotifyResult {
                               return 0;
                             }};
  ASSERT_TRUE(source.Connect(out->InputPin()));
  out->SetEnabled(false);
  const auto format = kvtest::MakeAudioFormat(48000);
  source.Notify(TOWOperationRef(new TOWStartWaveOperation(&format, false)));
  out->SetOpenPatience(200);
  out->SetOnError([&](TLockComponent*, const std::string& AText, int32_t ACode, bool& AHandled) {
    reports.push_back(ALFormatDeviceError(AText, ACode) + " | " + ALLastOpenFailure().Words);
    AHandled = true;
  });
  out->Device().SetDeviceName("Ext96");
  out->SetEnabled(true);
  EXPECT_TRUE(out->Opening());
  ASSERT_TRUE(MainThreadUntil([&] { return !reports.empty(); }, 5000)) << "the patience is not reported";
  EXPECT_EQ(reports.front(), "Can't open audio device. - 6 - 6 | \"Ext96\": the device list has not answered");
  // The mapper's device answers: it is not taken in the place of Ext96.
  Loop->StallDevice(wave::WaveDirection::Output, 0, false);
  MainThreadUntil([] { return false; }, 1500);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0);
  EXPECT_FALSE(out->IsOpen());
  EXPECT_TRUE(out->Opening());
  // The listing answers: Ext96 is opened.
  Backend->Hold(false);
  EXPECT_TRUE(MainThreadUntil([&] { return out->IsOpen() && !out->Opening(); }, 5000));
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 1), 1);
  EXPECT_EQ(Loop->OpenStreams(wave::WaveDirection::Output, 0), 0);
  EXPECT_EQ(reports.size(), 1u);
  source.DisconnectAll();
  out.reset();
}

namespace {

class HeldListingOf : public HeldListing, public ::testing::WithParamInterface<SideCase> {
protected:
  wave::WaveDirection Dir() const {
    return GetParam().Output ? wave::WaveDirection::Output : wave::WaveDirection::Input;
  }
  std::string DefaultName() const { return GetParam().Output ? "Loopback Out" : "Loopback In"; }
  // The loopback's devices of the side: the default (device 0), and Ext96
  // (device 1) when AExt.
  void ListExt(bool AExt) {
    std::vector<wave::TLoopbackDevice> list{Named(DefaultName())};
    if (AExt) list.push_back(Named("Ext96"));
    Loop->SetDevices(Dir(), list, 0);
  }
  wave::UINT NumDevs() const {
    return GetParam().Output ? wave::waveOutGetNumDevs() : wave::waveInGetNumDevs();
  }
  // Runs the main thread's calls for AMs; whether the default device had a
  // stream meanwhile.
  bool DefaultUsedWithin(int AMs) {
    return MainThreadUntil([&] { return Loop->OpenStreams(Dir(), 0) != 0; }, AMs);
  }
};

std::string SideName(const ::testing::TestParamInfo<SideCase>& AInfo) { return AInfo.param.Name; }

}  // namespace

// A device picked while the listing does not answer, which the last
// listing that answered lacks, with the default device answering at once:
// nothing is opened in its place, not for a moment; the pick goes on and
// is opened once the listing answers.
TEST_P(HeldListingOf, APickTheListingCannotVouchForOpensNothingInItsPlace) {
  ASSERT_EQ(NumDevs(), 1u);
  ListExt(true);
  Backend->Hold(true);
  PickingSide side(GetParam().Output);
  side.SetTimes(1000, 60000, 10000);
  const int opensBefore = Loop->OpenAttempts();
  side.Pick("Ext96");
  EXPECT_EQ(Loop->OpenStreams(Dir(), 0), 0) << "the default device was opened in the place of Ext96";
  EXPECT_FALSE(side.IsOpen());
  EXPECT_TRUE(side.Opening());
  // The listing holds for 1.5 s: no device is asked meanwhile.
  EXPECT_FALSE(DefaultUsedWithin(1500)) << "the default device was opened in the place of Ext96";
  EXPECT_EQ(Loop->OpenAttempts(), opensBefore) << "a device was asked while the listing held";
  EXPECT_TRUE(side.Opening());
  Backend->Hold(false);
  const auto answered = Clock::now();
  ASSERT_TRUE(MainThreadUntil([&] { return side.IsOpen() && !side.Opening(); }, 10000)) << "Ext96 is not opened";
  const double after = SecondsSince(answered);
  GTEST_LOG_(INFO) << "Ext96 opened " << after << " s after the listing answered";
  // A listing that came back late leaves the next ones giving up for a
  // second, the tries come every second, and a busy machine slows the
  // try's listing, open and take: 1 + 1 + 1.5 s.
  EXPECT_LT(after, 1.0 + 1.0 + 1.5);
  EXPECT_EQ(Loop->OpenStreams(Dir(), 1), 1);
  EXPECT_EQ(Loop->OpenStreams(Dir(), 0), 0);
  EXPECT_TRUE(side.Reports.empty()) << side.Reports.front();
}

INSTANTIATE_TEST_SUITE_P(Sides, HeldListingOf,
                         ::testing::Values(SideCase{"Output", true}, SideCase{"Input", false}), SideName);
