/*
 * Decodes a media file into one growing vector of mono floats, trying the plain WAV reader first
 * for a ".wav" name and FFmpeg otherwise. In the FFmpeg path one Decoder opens the file, then
 * moves packets through the codec into frames and frames through the resampler into samples_. The
 * end of input must be flushed in that same order, codec before resampler, or the last samples are
 * lost. Damage along the way is counted and tolerated, and run() decides at the end whether the
 * result is usable.
 */
#include "infra/media/media_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "common/logging.h"
#include "common/status.h"
#include "common/text.h"
#include "common/wav_file.h"
#include "infra/audio/downmix_resample.h"
#include "infra/media/ffmpeg_handles.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace ffmpeg {

std::string error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buffer, sizeof buffer) < 0) return fmt::format("error {}", code);
  return buffer;
}

int check(int code, const std::string& what) {
  if (code < 0) throw StatusError(what + ": " + error_text(code), ErrorKind::invalid_argument);
  return code;
}

}  // namespace ffmpeg

namespace {

// Demuxers that read the files or addresses a playlist names: a request names one file to read.
constexpr std::string_view REFUSED_FORMATS[] = {"concat", "hls", "dash", "ffmetadata", "tee"};

// Good for one run() only, since that call moves samples_ out. The progress callback is held by
// reference and must outlive the object.
class Decoder {
 public:
  Decoder(const fs::path& path, const DecodeProgress& progress) : path_(path), progress_(progress) {}

  std::vector<float> run() {
    open();
    ffmpeg::Packet packet(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet || !frame_) throw StatusError("out of memory", ErrorKind::out_of_memory);
    // A size that is unknown or negative turns progress reports off in the loop, which also keeps
    // avio_tell() from being called without an I/O context.
    const std::int64_t size = input_->pb ? avio_size(input_->pb) : -1;
    double reported = 0.0;
    for (;;) {
      const int read = av_read_frame(input_.get(), packet.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) {
        // A damaged tail: keep what was decoded and say so below.
        read_error_ = ffmpeg::error_text(read);
        break;
      }
      if (packet->stream_index == stream_index_) send(packet.get());
      // av_read_frame() hands over a new reference each time, so packets of other streams must be
      // released here too.
      av_packet_unref(packet.get());
      if (progress_ && size > 0) {
        const double fraction = std::clamp(static_cast<double>(avio_tell(input_->pb)) / static_cast<double>(size), 0.0, 1.0);
        // Reports only steps of at least one percent: after 0.012 was reported, 0.020 is skipped
        // and 0.023 goes out. A backward move in the file is never reported, so the values keep
        // rising.
        if (fraction - reported >= 0.01) {
          reported = fraction;
          progress_(fraction);
        }
      }
    }
    // A null packet puts the codec into draining mode, which releases the frames it was still
    // holding back.
    send(nullptr);
    // The resampler's own delay.
    convert(nullptr, 0);
    if (samples_.empty()) {
      if (!read_error_.empty())
        throw StatusError(fmt::format("{}: reading failed before any audio was decoded ({})", path_.string(), read_error_),
                          ErrorKind::invalid_argument);
      throw StatusError(fmt::format("No audio decoded from {}", path_.string()), ErrorKind::invalid_argument);
    }
    // Runs before the warning, so a damaged file that also lost too much audio is refused instead
    // of returned in part.
    check_complete();
    if (!read_error_.empty() || bad_packets_ > 0)
      get_logger("media")->warn("media: {} is damaged after {:.1f}s ({}, {} packets skipped); using what was decoded",
                                path_.string(), static_cast<double>(samples_.size()) / DECODED_SAMPLE_RATE,
                                read_error_.empty() ? "no read error" : read_error_, bad_packets_);
    if (progress_) progress_(1.0);
    return std::move(samples_);
  }

 private:
  void open() {
    // "file:" keeps FFmpeg from taking a name such as "concat:a|b" or "http://..." as a
    // protocol; the whitelist keeps nested opens (playlists, references) on local files too.
    const std::string url = "file:" + fs::absolute(path_).string();
    // avformat_open_input() frees the dictionary it is given and leaves the unused entries in its
    // place. The owning handle therefore lets go before the call and takes back whatever pointer
    // remains, so the entries are freed on success and on failure.
    AVDictionary* raw_options = nullptr;
    av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
    std::unique_ptr<AVDictionary, ffmpeg::DictionaryFreer> options(raw_options);
    AVFormatContext* raw = nullptr;
    raw_options = options.release();
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &raw_options);
    options.reset(raw_options);
    // On failure FFmpeg has already freed the context, so input_ takes ownership only after this
    // check.
    if (opened < 0)
      throw StatusError(fmt::format("cannot read {} as audio or video ({})", path_.string(), ffmpeg::error_text(opened)),
                        ErrorKind::invalid_argument);
    input_.reset(raw);
    const std::string_view format = input_->iformat ? input_->iformat->name : "";
    for (const auto refused : REFUSED_FORMATS)
      if (format == refused)
        throw StatusError(fmt::format("{} is a {} list of other media, not a media file", path_.string(), format),
                          ErrorKind::invalid_argument);
    ffmpeg::check(avformat_find_stream_info(input_.get(), nullptr), "cannot read the streams of " + path_.string());
    const AVCodec* codec = nullptr;
    // The result is either a stream index or a negative error code, and the code tells a missing
    // decoder from a missing stream.
    stream_index_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_index_ < 0 || !codec) {
      if (stream_index_ == AVERROR_DECODER_NOT_FOUND)
        throw StatusError(fmt::format("No decoder for the audio stream in {}", path_.string()), ErrorKind::invalid_argument);
      throw StatusError(fmt::format("No audio stream in {}", path_.string()), ErrorKind::invalid_argument);
    }
    const AVStream* stream = input_->streams[stream_index_];
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw StatusError("out of memory", ErrorKind::out_of_memory);
    ffmpeg::check(avcodec_parameters_to_context(codec_.get(), stream->codecpar), "bad audio parameters in " + path_.string());
    ffmpeg::check(avcodec_open2(codec_.get(), codec, nullptr), "cannot open the audio decoder for " + path_.string());
  }

  // A file cut short (an interrupted download or copy) is refused rather than transcribed in
  // part: the audio stream's own header says how long it is. A length the demuxer only guessed
  // from the bit rate tells nothing.
  void check_complete() const {
    const AVStream* stream = input_->streams[stream_index_];
    if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0 ||
        input_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
      return;
    const double declared = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    const double decoded = static_cast<double>(samples_.size()) / DECODED_SAMPLE_RATE;
    // Tolerates a gap of one second or a tenth of the declared length, whichever is larger. With
    // 600 s declared the limit is 60 s, so 545 s passes and 530 s is refused; with 5 s declared
    // the limit is 1 s.
    if (declared - decoded > std::max(1.0, 0.1 * declared))
      throw StatusError(fmt::format("{} is cut short: it declares {:.1f}s of audio but ends after {:.1f}s",
                                    path_.string(), declared, decoded),
                        ErrorKind::invalid_argument);
  }

  // Feeds one packet and empties the codec of every frame it can give. Because the loop ends only
  // when the codec wants more input, is drained or fails, the next packet normally finds room.
  void send(const AVPacket* packet) {
    const int sent = avcodec_send_packet(codec_.get(), packet);
    // A damaged packet is skipped; the decoder picks up at the next one.
    if (sent < 0 && sent != AVERROR_EOF) {
      ++bad_packets_;
      return;
    }
    for (;;) {
      const int received = avcodec_receive_frame(codec_.get(), frame_.get());
      // EAGAIN means the codec needs another packet, and EOF means draining is complete; neither
      // counts as damage.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) {
        ++bad_packets_;
        return;
      }
      ensure_resampler(*frame_);
      convert(const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
      av_frame_unref(frame_.get());
    }
  }

  // Set up from the first decoded frame, not from the stream header, so the input rate and sample
  // format are those the codec really outputs. Later calls return at once.
  void ensure_resampler(const AVFrame& frame) {
    if (resampler_) return;
    if (frame.sample_rate <= 0 || frame.ch_layout.nb_channels <= 0)
      throw StatusError(fmt::format("{}: the audio stream has no rate or no channels", path_.string()),
                        ErrorKind::invalid_argument);
    AVChannelLayout in_layout;
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&in_layout, frame.ch_layout.nb_channels);
    else
      ffmpeg::check(av_channel_layout_copy(&in_layout, &frame.ch_layout), "channel layout");
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, DECODED_SAMPLE_RATE, &in_layout,
                                         static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    // Owned before the checks below, so a throw frees the context. resampler_ is assigned only
    // after swr_init() succeeds, and convert() relies on a non-null resampler_ being ready.
    ffmpeg::Resampler resampler(raw);
    ffmpeg::check(made, "cannot set up the resampler");
    // Down-mixed channels are scaled so that the mix cannot exceed full scale (2 channels: their mean).
    av_opt_set_double(resampler.get(), "rematrix_maxval", 1.0, 0);
    ffmpeg::check(swr_init(resampler.get()), "cannot start the resampler");
    resampler_ = std::move(resampler);
  }

  // Appends resampled audio to samples_. A null input with count 0 flushes what the resampler
  // still buffers, and without a resampler, when no frame was ever decoded, nothing happens.
  void convert(const std::uint8_t** in, int count) {
    if (!resampler_) return;
    // This is an upper bound that includes buffered input, so the vector grows to it first and is
    // then cut to the count really written. For example, 1024 samples at 48 kHz yield about 341 at
    // 16 kHz.
    const int room = swr_get_out_samples(resampler_.get(), count);
    if (room <= 0) return;
    const std::size_t before = samples_.size();
    samples_.resize(before + static_cast<std::size_t>(room));
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(samples_.data() + before);
    const int made = swr_convert(resampler_.get(), &out, room, in, count);
    // A negative result counts as zero here, restoring the earlier length before the check throws.
    samples_.resize(before + static_cast<std::size_t>(std::max(made, 0)));
    ffmpeg::check(made, "resampling failed");
  }

  fs::path path_;
  const DecodeProgress& progress_;
  ffmpeg::Input input_;
  ffmpeg::Codec codec_;
  ffmpeg::Resampler resampler_;
  ffmpeg::Frame frame_;
  int stream_index_ = -1;
  int bad_packets_ = 0;
  std::string read_error_;
  std::vector<float> samples_;
};

void require_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a directory or a failed lookup ends in the same
  // not_found error as a missing file.
  if (!fs::is_regular_file(path, ec))
    throw StatusError(fmt::format("No such file: {}", path.string()), ErrorKind::not_found);
}

}  // namespace

std::vector<float> decode_with_ffmpeg(const fs::path& path, const DecodeProgress& progress) {
  require_file(path);
  // This level applies to the whole process. Failures still reach the caller, through the status
  // codes turned into StatusError and the warning in run().
  av_log_set_level(AV_LOG_QUIET);
  return Decoder(path, progress).run();
}

std::vector<float> decode_audio_file(const fs::path& path, const DecodeProgress& progress) {
  require_file(path);
  if (text::to_lower_ascii(path.extension().string()) == ".wav") {
    try {
      WavAudio wav = read_wav(path, {.integer_pcm_only = true, .refuse_truncated = true});
      if (progress) progress(1.0);
      // The samples are a member of a local object, so without the explicit move they would be
      // copied.
      if (wav.sample_rate == DECODED_SAMPLE_RATE) return std::move(wav.samples);
      return downmix_resample(std::span<const float>(wav.samples), wav.sample_rate, DECODED_SAMPLE_RATE);
    } catch (const StatusError& e) {
      // Only the unavailable kind falls through to FFmpeg. Other errors, such as a truncated file,
      // are rethrown so that the WAV reader's own reason reaches the caller.
      if (e.kind() != ErrorKind::unavailable) throw;
      get_logger("media")->info("media: {}; decoding it with FFmpeg", e.what());
    }
  }
  return decode_with_ffmpeg(path, progress);
}

}  // namespace delvanook
