// A meeting on the Linux desktop pack records the default output's monitor as its system
// track: a private sound server with a null sink, a tone played into it, the real recorder.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/wav_file.h"
#include "core/meeting/meeting_harness.h"
#include "core/meeting/meeting_recorder.h"
#include "platform/linux/private_pulse.h"
#include "platform/linux/pulse_loopback.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

TEST(LinuxMeetingLoopbackTest, RecordsTheDefaultOutputAsTheSystemTrack) {
  test::PrivatePulse pulse;
  if (const std::string why = pulse.start({"module-null-sink sink_name=speakers rate=48000 channels=2"}); !why.empty())
    GTEST_SKIP() << "sound server test skipped: " << why;
  ASSERT_EQ(pulse.run("pactl set-default-sink speakers"), 0);
  const auto tone = pulse.work_dir() / "tone.wav";
  ASSERT_EQ(pulse.run("sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth 1.0 sine 440 vol 0.5"), 0);

  test::TempDir dir;
  auto mic = std::make_shared<test::PushSource::Channel>();
  MeetingRecorderOptions o;
  o.transcribe_fn = [](std::span<const float>) { return std::string("words"); };
  o.sessions_dir = dir.path();
  o.segment_minutes = 1.0;
  o.loopback_device_id = std::nullopt;  // the default output
  o.make_microphone = test::push_source_factory(mic);
  o.loopback = std::make_shared<linux_pack::PulseLoopbackCapture>();
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  ASSERT_TRUE(rec.loopback_active());
  // The microphone delivers silence in real time while the tone plays through the speakers.
  std::thread player([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pulse.run("paplay '" + tone.string() + "'"), 0);
  });
  const std::vector<float> block(1600, 0.0f);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(mic->push(block));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  player.join();
  ASSERT_TRUE(rec.stop().has_value());
  const auto loop = read_wav(*rec.session_dir() / "seg000_loop.wav");
  std::size_t loud = 0;
  for (float v : loop.samples) loud += std::fabs(v) > 0.2f;
  EXPECT_GT(loud, 16000u / 4) << "the tone reached the system track";
  const auto events = read_segment_events(*rec.session_dir());
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].loop_wav_path.has_value());
  // Dual track: the microphone's self turn, then the single remote turn (no diarizer).
  ASSERT_EQ(events[0].turns.size(), 2u);
  EXPECT_EQ(events[0].turns[0].speaker_id, SELF_SPEAKER_ID);
  EXPECT_EQ(events[0].turns[1].speaker_id, 0);
}

}  // namespace
}  // namespace delvanook
