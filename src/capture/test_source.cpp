/*
 * Joins a generated FFmpeg input to the shared output arguments and starts the result as a capture
 * stream. StartVideo and StartAudio hand over a callback that builds the command line for a given
 * port, and the Instance they return wraps the running stream.
 */
#include "capture/test_source.h"

#include "base/format.h"
#include "capture/args.h"
#include "capture/ffmpeg.h"

namespace orvane::capture {
namespace {

// "-re" paces the generated input at its own rate, as a screen or a sound card would deliver it.
std::vector<std::string> GeneratedInput(const std::string& lavfi) {
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i", lavfi};
}

Result<Instance> StartWith(const std::string& program, const ArgBuilder& args,
                           proto::PacketSink sink) {
  auto stream = ORV_TRY(Start(program, args, false, std::move(sink)));
  // The stop function holds its own copy of the stream pointer, so it can still be called after
  // the instance has ended.
  return Instance{[stream] { stream->Stop(); }, stream->Done()};
}

}  // namespace

TestSource::TestSource(TestSourceOptions opts) : opts_(std::move(opts)) {}

std::vector<std::string> TestSource::VideoArgs(int port) const {
  std::string picture = Format("testsrc2=size=%dx%d:rate=%d", opts_.width, opts_.height, opts_.fps);
  // The comma chains a filter onto the source: with the default options and noise on, the input is
  // "testsrc2=size=640x360:rate=30,noise=alls=30:allf=t".
  if (opts_.noise) picture += ",noise=alls=30:allf=t";
  auto out = GeneratedInput(picture);
  auto tail = VideoOutputArgs(kSoftwareEncoder, opts_.bitrate_kbps, opts_.fps, port);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<std::string> TestSource::AudioArgs(int port) const {
  auto out = GeneratedInput("sine=frequency=440:sample_rate=48000");
  auto tail = OpusOutputArgs(port);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Result<Instance> TestSource::StartVideo(const proto::Monitor&, proto::PacketSink sink) {
  return StartWith(
      opts_.ffmpeg, [this](int port) { return VideoArgs(port); }, std::move(sink));
}

Result<Instance> TestSource::StartAudio(proto::PacketSink sink) {
  return StartWith(
      opts_.ffmpeg, [this](int port) { return AudioArgs(port); }, std::move(sink));
}

}  // namespace orvane::capture
