// The FFmpeg command lines, argument by argument.
#include "capture/args.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "capture/encoders.h"
#include "capture/process.h"

namespace orvane::capture {
namespace {

// Arguments written as one text; no argument of these lines holds a blank.
std::vector<std::string> Split(const std::string& line) {
  // Extraction with >> skips runs of blanks, so an empty literal or a doubled blank between two
  // pieces adds no empty argument. A blank forgotten between adjoining literals joins two
  // arguments into one, and the comparison fails.
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string a; in >> a;) out.push_back(a);
  return out;
}

// The tail shared by the video lines at 60 fps and port 5004. The key frame distance follows the
// frame rate, 4 * 60 = 240 frames, so the X11 lines below, at 30 fps, can't use this text and
// spell out -g 120.
const char kRTP[] =
    "-bf 0 -g 240 -bsf:v dump_extra -strict experimental -flush_packets 1 -f rtp -pkt_size 1200 "
    "-payload_type 96 rtp://127.0.0.1:5004";

// Base options that the video tests adjust. Adapter and output have different numbers, so a mix-up
// shows: 1 must end up in d3d11va=dx:1 and 2 in output_idx=2.
VideoOptions Monitor1080() {
  VideoOptions o;
  o.port = 5004;
  o.adapter = 1;
  o.output = 2;
  o.fps = 60;
  o.bitrate_k = 20000;
  o.codec = "h264";
  o.width = 1920;
  o.height = 1080;
  return o;
}

// The limit applies to the height, and the width follows from the aspect. For 1366x768 limited to
// 720 the width is 1366 * 720 / 768 = 1280.6, cut to 1280. Limited to 719, the height becomes 718
// and the width 1277.07, cut to 1277 and raised to 1278. A height at or under the limit, a limit
// of 0 and a width of 0 give false: no scaling.
TEST(ScaledSize, KeepsAspectAndEvenSides) {
  struct Case {
    int w, h, max;
    bool scaled;
    Size want;
  } cases[] = {
      {2560, 1440, 1080, true, {1920, 1080}},
      {1366, 768, 720, true, {1280, 720}},
      {1920, 1080, 720, true, {1280, 720}},
      {1366, 768, 719, true, {1278, 718}},  // odd limit rounds down; odd quotient 1277 rounds up
      {1920, 1080, 1080, false, {}},
      {1920, 1080, 1440, false, {}},
      {1920, 1080, 0, false, {}},
      {0, 1080, 720, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.max);
    Size got;
    ASSERT_EQ(ScaledSize(c.w, c.h, c.max, &got), c.scaled);
    if (c.scaled) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The rate buffer holds two frames' worth of bits, rate * 2 / fps cut to whole kilobits: 20000 * 2
// / 60 = 666, 5000 * 2 / 144 = 69. NVENC and libx264 work from a quality value with -maxrate as
// the ceiling, while AMF and VAAPI get the rate as both target and ceiling. The whole list is
// compared, so a change of order fails too.
TEST(EncoderArgs, EveryFamily) {
  struct Case {
    std::string encoder;
    int rate, fps;
    std::string want;
  } cases[] = {
      {"h264_nvenc", 20000, 60,
       "-c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -rc vbr -cq 23 -b:v 0 "
       "-maxrate 20000k -bufsize 666k -profile:v high"},
      {"hevc_nvenc", 8000, 30,
       "-c:v hevc_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -rc vbr -cq 23 -b:v 0 "
       "-maxrate 8000k -bufsize 533k -profile:v main"},
      {"av1_nvenc", 8000, 30,
       "-c:v av1_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -rc vbr -cq 23 -b:v 0 "
       "-maxrate 8000k -bufsize 533k"},
      {"h264_amf", 10000, 60,
       "-c:v h264_amf -usage ultralowlatency -quality speed -rc vbr_peak -b:v 10000k -maxrate "
       "10000k -bufsize 333k"},
      {"hevc_amf", 8000, 30,
       "-c:v hevc_amf -usage ultralowlatency -quality speed -rc vbr_peak -b:v 8000k -maxrate "
       "8000k -bufsize 533k"},
      {"av1_amf", 5000, 144,
       "-c:v av1_amf -usage ultralowlatency -quality speed -rc vbr_peak -b:v 5000k -maxrate 5000k "
       "-bufsize 69k"},
      {"libx264", 20000, 60,
       "-c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 20000k -bufsize 666k "
       "-pix_fmt yuv420p -profile:v baseline"},
      {"h264_vaapi", 20000, 30,
       "-c:v h264_vaapi -rc_mode VBR -b:v 20000k -maxrate 20000k -bufsize 1333k -profile:v high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    EXPECT_EQ(EncoderArgs(c.encoder, c.rate, c.fps), Split(c.want));
  }
}

// A hardware encoder takes the D3D11 frames of ddagrab where they are, so scaling stays on the
// GPU. libx264 reads system memory: hwdownload and format=bgra must come before the plain scale
// filter, and they stay when nothing is scaled. Where a case gives 0 for frame rate and bitrate,
// the defaults 60 and 20000 appear, and 60 also leads to the -g 240 of the shared tail.
TEST(DesktopDuplicationArgs, WholeCommandLines) {
  struct Case {
    std::string name;
    std::string encoder;
    int fps, rate, max_height;
    bool cursor;
    std::string want;
  } cases[] = {
      {"hardware encoder scales on the GPU", "h264_nvenc", 60, 20000, 720, true,
       "-hide_banner -loglevel error -nostdin -init_hw_device d3d11va=dx:1 -filter_hw_device dx "
       "-filter_complex "
       "ddagrab=output_idx=2:framerate=60:draw_mouse=1:dup_frames=1,scale_d3d11=width=1280:"
       "height=720 -fps_mode vfr -c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -rc "
       "vbr -cq 23 "
       "-b:v 0 -maxrate 20000k -bufsize 666k -profile:v high " +
           std::string(kRTP)},
      {"software encoder downloads, then scales", "libx264", 60, 20000, 720, true,
       "-hide_banner -loglevel error -nostdin -init_hw_device d3d11va=dx:1 -filter_hw_device dx "
       "-filter_complex "
       "ddagrab=output_idx=2:framerate=60:draw_mouse=1:dup_frames=1,hwdownload,format=bgra,"
       "scale=1280:720 -fps_mode vfr -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 "
       "-maxrate "
       "20000k -bufsize 666k -pix_fmt yuv420p -profile:v baseline " +
           std::string(kRTP)},
      {"defaults for frame rate and bitrate, no scaling at the monitor height", "h264_amf", 0, 0,
       1080, false,
       "-hide_banner -loglevel error -nostdin -init_hw_device d3d11va=dx:1 -filter_hw_device dx "
       "-filter_complex ddagrab=output_idx=2:framerate=60:draw_mouse=0:dup_frames=1 -fps_mode vfr "
       "-c:v h264_amf "
       "-usage ultralowlatency -quality speed -rc vbr_peak -b:v 20000k -maxrate 20000k -bufsize "
       "666k " +
           std::string(kRTP)},
      {"software encoder without scaling", "libx264", 60, 20000, 0, true,
       "-hide_banner -loglevel error -nostdin -init_hw_device d3d11va=dx:1 -filter_hw_device dx "
       "-filter_complex "
       "ddagrab=output_idx=2:framerate=60:draw_mouse=1:dup_frames=1,hwdownload,format=bgra "
       "-fps_mode vfr -c:v libx264 -preset ultrafast -tune zerolatency -crf 23 -maxrate 20000k "
       "-bufsize 666k "
       "-pix_fmt yuv420p -profile:v baseline " +
           std::string(kRTP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoOptions o = Monitor1080();
    o.fps = c.fps;
    o.bitrate_k = c.rate;
    o.max_height = c.max_height;
    o.draw_cursor = c.cursor;
    EXPECT_EQ(DesktopDuplicationArgs(o, c.encoder), Split(c.want));
  }
}

// The monitor is a rectangle of the X screen: its size goes to -video_size and its corner behind
// the display name, so :7 with x 1280 and y 0 gives :7+1280,0. Frames arrive in system memory, so
// libx264 needs no download, and NVENC without scaling has no -filter_complex at all. VAAPI needs
// nv12 frames uploaded before scale_vaapi can work on them.
TEST(X11GrabArgs, GrabsTheMonitorRectangle) {
  struct Case {
    std::string name;
    std::string encoder;
    int max_height;
    std::string want;
  } cases[] = {
      {"software encoder, scaled", "libx264", 720,
       "-hide_banner -loglevel error -nostdin -f x11grab -draw_mouse 1 -framerate 30 -video_size "
       "1920x1080 -i :7+1280,0 -filter_complex scale=1280:720 -fps_mode vfr -c:v libx264 -preset "
       "ultrafast -tune zerolatency -crf 23 -maxrate 6000k -bufsize 400k -pix_fmt yuv420p "
       "-profile:v baseline -bf 0 -g 120 -bsf:v dump_extra -strict experimental -flush_packets 1 "
       "-f rtp -pkt_size 1200 -payload_type 96 rtp://127.0.0.1:5004"},
      {"NVENC takes the grabbed frames as they are", "h264_nvenc", 0,
       "-hide_banner -loglevel error -nostdin -f x11grab -draw_mouse 1 -framerate 30 -video_size "
       "1920x1080 -i :7+1280,0 -fps_mode vfr -c:v h264_nvenc -preset p1 -tune ull "
       "-zerolatency 1 -delay 0 -rc vbr -cq 23 -b:v 0 -maxrate 6000k -bufsize 400k -profile:v "
       "high -bf 0 -g 120 -bsf:v dump_extra -strict experimental -flush_packets 1 -f rtp "
       "-pkt_size 1200 -payload_type 96 rtp://127.0.0.1:5004"},
      {"VAAPI uploads and scales on the GPU", "h264_vaapi", 720,
       "-hide_banner -loglevel error -nostdin -f x11grab -draw_mouse 1 -framerate 30 -video_size "
       "1920x1080 -i :7+1280,0 -init_hw_device vaapi=va:/dev/dri/renderD128 -filter_hw_device va "
       "-filter_complex format=nv12,hwupload,scale_vaapi=w=1280:h=720 -fps_mode vfr -c:v "
       "h264_vaapi "
       ""
       "-rc_mode VBR -b:v 6000k -maxrate 6000k -bufsize 400k -profile:v high -bf 0 -g 120 -bsf:v "
       "dump_extra -strict experimental -flush_packets 1 -f rtp -pkt_size 1200 -payload_type 96 "
       "rtp://127.0.0.1:5004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoOptions o = Monitor1080();
    o.fps = 30;
    o.bitrate_k = 6000;
    o.max_height = c.max_height;
    o.display = ":7";
    o.x = 1280;
    o.y = 0;
    EXPECT_EQ(X11GrabArgs(o, c.encoder), Split(c.want));
  }
}

// Windows starts a program from one command string, so the list has to be joined and quoted. The
// blanks in the program path force quotes around it; the other arguments hold none and stay bare.
TEST(DesktopDuplicationArgs, WindowsCommandLine) {
  VideoOptions o = Monitor1080();
  o.max_height = 720;
  std::vector<std::string> argv = {"C:\\Program Files\\Orvane Remote\\ffmpeg.exe"};
  auto args = DesktopDuplicationArgs(o, "h264_amf");
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(process::WindowsCommandLine(argv),
            "\"C:\\Program Files\\Orvane Remote\\ffmpeg.exe\" -hide_banner -loglevel error "
            "-nostdin -init_hw_device d3d11va=dx:1 -filter_hw_device dx -filter_complex "
            "ddagrab=output_idx=2:framerate=60:draw_mouse=1:dup_frames=1,scale_d3d11=width=1280:"
            "height=720 -fps_mode vfr -c:v h264_amf -usage ultralowlatency -quality speed -rc "
            "vbr_peak -b:v 20000k -maxrate 20000k -bufsize 666k " +
                std::string(kRTP));
  // The value of CREATE_NO_WINDOW in the Windows API: without it, a console program such as FFmpeg
  // started by a host that has no console gets a window of its own.
  EXPECT_EQ(kCreateNoWindow, 0x08000000u);
  EXPECT_EQ(kWindowsCreationFlags & kCreateNoWindow, kCreateNoWindow);
}

// The expected line comes from X11GrabArgs, so this holds for a build that grabs through X11.
TEST(VideoArgs, UsesTheGivenEncoderWithTheGrabberOfThisSystem) {
  VideoOptions o = Monitor1080();
  o.encoder = "h264_nvenc";
  o.display = ":3";
  EXPECT_EQ(VideoArgs(o), X11GrabArgs(o, "h264_nvenc"));
}

// Raw samples carry no header, so format, rate and channels must stand before -i to describe the
// input; the resampling to 48000 and -ac 2 after it shape the output, whatever came in. Unlike the
// video lines these have no -nostdin, as the sound arrives on pipe:0.
TEST(AudioArgs, RawSamplesToOpus) {
  struct Case {
    std::string format;
    int rate, channels;
    std::string want;
  } cases[] = {
      {"f32le", 48000, 2,
       "-hide_banner -loglevel error -probesize 32 -analyzeduration 0 -f f32le -ar 48000 -ac 2 "
       "-i pipe:0 -af aresample=48000 -ac 2 "
       "-c:a libopus -b:a 128k -application lowdelay -frame_duration 10 -flush_packets 1 -f rtp "
       "-payload_type 111 rtp://127.0.0.1:6000"},
      {"s16le", 44100, 6,
       "-hide_banner -loglevel error -probesize 32 -analyzeduration 0 -f s16le -ar 44100 -ac 6 "
       "-i pipe:0 -af aresample=48000 -ac 2 "
       "-c:a libopus -b:a 128k -application lowdelay -frame_duration 10 -flush_packets 1 -f rtp "
       "-payload_type 111 rtp://127.0.0.1:6000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(AudioArgs(c.format, c.rate, c.channels, 6000), Split(c.want));
  }
}

// The profile is empty for the HEVC and AV1 encoders. For H.264 it has to fit what the encoder is
// told to produce: h264_nvenc and h264_vaapi both get -profile:v high from EncoderArgs and share
// one value, while libx264 gets baseline and has another.
TEST(Encoders, FamiliesAndOfferedProfiles) {
  struct Case {
    std::string encoder, family, profile;
  } cases[] = {
      {"h264_nvenc", "nvenc", "640032"}, {"hevc_nvenc", "nvenc", ""},
      {"h264_amf", "amf", "4d0032"},     {"av1_amf", "amf", ""},
      {"h264_vaapi", "vaapi", "640032"}, {"libx264", "software", "42e032"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    EXPECT_EQ(FamilyOf(c.encoder), c.family);
    EXPECT_TRUE(InFamily(c.encoder, c.family));
    EXPECT_FALSE(InFamily(c.encoder, "turbo"));
    EXPECT_EQ(H264ProfileLevelID(c.encoder), c.profile);
  }
  EXPECT_FALSE(InFamily("hevc_nvenc", "software"));
}

// Order is part of the result, as the lists are compared item by item. On Windows libx264 closes
// the H.264 list, and HEVC and AV1 have no software entry to fall back on.
TEST(Encoders, WindowsCatalogueOrder) {
  Catalogue want = {{"h264", {"h264_nvenc", "h264_amf", "libx264"}},
                    {"hevc", {"hevc_nvenc", "hevc_amf"}},
                    {"av1", {"av1_nvenc", "av1_amf"}}};
  EXPECT_EQ(WindowsCatalogue(), want);
  EXPECT_EQ(LinuxCatalogue().front().second.back(), "libx264");
  // The probe encodes one generated black frame and throws the result away, so it needs neither a
  // screen nor a port.
  EXPECT_EQ(ProbeArgs("h264_amf"),
            Split("-hide_banner -loglevel error -f lavfi -i color=c=black:s=256x256 -frames:v 1 "
                  "-c:v h264_amf -f null -"));
}

}  // namespace
}  // namespace orvane::capture
