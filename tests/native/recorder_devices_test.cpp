// Input devices as the page lists them, and system-audio detection.
#include <gtest/gtest.h>

#include <string>

#include "recorder/devices.h"
#include "support/fake_audio.h"

namespace tallow::recorder {
namespace {

using testing::FakeAudioBackend;

TEST(InputDevices, SystemAudioMarkers) {
  const std::pair<std::string, bool> cases[] = {
      {"BlackHole 2ch", true},
      {"Soundflower (2ch)", true},
      {"Loopback Audio", true},
      {"Aggregate Device", true},
      {"SOUNDFLOWER", true},
      {"Monitor of Built-in Audio Analog Stereo", true},
      {"MacBook Pro Microphone", false},
      {"Black Hole", false},
      {"Sine source at 440 Hz", false},
      {"\xC3\x84 AGGREGATE \xC3\x96", true},  // non-ASCII around the marker
      {"", false},
  };
  for (const auto& [name, flagged] : cases) EXPECT_EQ(is_system_audio_name(name), flagged) << name;
}

TEST(InputDevices, ListingFollowsTheSystemOrderAndSkipsWhatIsNotAnInput) {
  FakeAudioBackend b;
  b.add("Sine source at 440 Hz");
  b.add("Speakers")->input = false;     // output only
  b.add(std::nullopt);                  // name cannot be read
  b.add(std::string("bad \xFF name"));  // not UTF-8: cannot be read either
  b.add("Monitor of Built-in Audio Analog Stereo");
  b.add("Sine source at 440 Hz");  // same name as the default: both flagged
  b.default_device = b.list[0];

  auto list = enumerate_input_devices(&b);
  ASSERT_TRUE(list) << list.error();
  Json j = Json::array();
  for (const auto& d : *list) j.push_back(input_device_json(d));
  EXPECT_EQ(
      j.dump(),
      R"([{"id":"Sine source at 440 Hz","name":"Sine source at 440 Hz","default":true,"system_audio":false},)"
      R"({"id":"Monitor of Built-in Audio Analog Stereo","name":"Monitor of Built-in Audio Analog Stereo","default":false,"system_audio":true},)"
      R"({"id":"Sine source at 440 Hz","name":"Sine source at 440 Hz","default":true,"system_audio":false}])");
  EXPECT_EQ(find_system_audio_device(&b), "Monitor of Built-in Audio Analog Stereo");
}

TEST(InputDevices, DefaultFlagAndDetectionEdges) {
  FakeAudioBackend b;
  b.add("Mic");
  b.add("BlackHole 2ch");
  b.add("Loopback Audio");
  // No default input device: nothing with a name is flagged.
  auto list = enumerate_input_devices(&b);
  ASSERT_TRUE(list);
  for (const auto& d : *list) EXPECT_FALSE(d.is_default) << d.name;
  // The first of two system-audio devices wins.
  EXPECT_EQ(find_system_audio_device(&b), "BlackHole 2ch");
  // A default whose name cannot be read flags nothing with a name either.
  b.default_device = std::make_shared<testing::FakeAudioDevice>(std::nullopt);
  auto unnamed_default = enumerate_input_devices(&b);
  ASSERT_TRUE(unnamed_default);
  for (const auto& d : *unnamed_default) EXPECT_FALSE(d.is_default);

  FakeAudioBackend plain;
  plain.add("Mic");
  EXPECT_EQ(find_system_audio_device(&plain), std::nullopt);
}

TEST(InputDevices, ListingFailures) {
  FakeAudioBackend b;
  b.add("BlackHole 2ch");
  b.fail_list = "Connection refused";
  auto list = enumerate_input_devices(&b);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "enumerate input devices: Connection refused");
  // An audio system that cannot be reached is asked once: a sound server that does not
  // answer holds the window's thread for one wait, not one per question.
  EXPECT_EQ(b.asked, 1);
  EXPECT_EQ(find_system_audio_device(&b), std::nullopt);

  auto none = enumerate_input_devices(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "enumerate input devices: no audio system available");
}

}  // namespace
}  // namespace tallow::recorder
