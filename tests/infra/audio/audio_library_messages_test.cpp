/*
 * Opens an ALSA device that does not exist and checks that the library's complaint reaches the
 * "audio" log at debug level and not stderr. Routing must be installed before the open that
 * provokes the message.
 */
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "infra/audio/audio_library_messages.h"
#include "support/log_capture.h"

namespace delvanook {
namespace {

TEST(AudioLibraryMessages, AlsaComplaintsGoToTheDebugLogNotTheTerminal) {
  route_audio_library_messages_to_log();
  test::LogCapture log("audio");
  testing::internal::CaptureStderr();
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, "delvanook_no_such_device", SND_PCM_STREAM_CAPTURE, 0);
  const std::string terminal = testing::internal::GetCapturedStderr();
  // Closes the handle before the assertion, because ASSERT_LT returns from the test and would leak
  // it if the open had succeeded.
  if (err == 0) snd_pcm_close(pcm);
  ASSERT_LT(err, 0);
  EXPECT_EQ(terminal.find("ALSA lib"), std::string::npos) << terminal;
  EXPECT_TRUE(log.contains("debug|ALSA lib ")) << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("delvanook_no_such_device")) << testing::PrintToString(log.lines());
  // JACK is kept from starting a server of its own.
  ASSERT_NE(std::getenv("JACK_NO_START_SERVER"), nullptr);
}

}  // namespace
}  // namespace delvanook
