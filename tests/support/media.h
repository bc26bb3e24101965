// Turning captured RTP back into pictures and sound for tests: H.264 packets (RFC 6184: single
// NAL units, STAP-A, FU-A) into an Annex B stream, Opus packets into an Ogg Opus file, and the
// ffmpeg program decoding either into raw samples. A missing ffmpeg fails the test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proto/rtp.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace orvane::testing {

inline void AppendNAL(std::string& out, const uint8_t* p, size_t n) {
  out.append("\0\0\0\1", 4);
  out.append(reinterpret_cast<const char*>(p), n);
}

// Annex B bytes of the H.264 payloads, in arrival order.
inline std::string H264AnnexB(const std::vector<proto::RtpPacket>& packets) {
  std::string out;
  for (const auto& pkt : packets) {
    auto pl = pkt.payload();
    if (pl.empty()) continue;
    uint8_t type = pl[0] & 0x1f;
    if (type >= 1 && type <= 23) {
      AppendNAL(out, pl.data(), pl.size());
    } else if (type == 24) {  // STAP-A: 16-bit sizes, then the units
      size_t i = 1;
      while (i + 2 <= pl.size()) {
        size_t n = size_t(pl[i]) << 8 | pl[i + 1];
        i += 2;
        if (i + n > pl.size()) break;
        AppendNAL(out, pl.data() + i, n);
        i += n;
      }
    } else if (type == 28 && pl.size() > 2) {  // FU-A
      bool start = pl[1] & 0x80;
      if (start) {
        out.append("\0\0\0\1", 4);
        out.push_back(char((pl[0] & 0xe0) | (pl[1] & 0x1f)));
      }
      out.append(reinterpret_cast<const char*>(pl.data() + 2), pl.size() - 2);
    }
  }
  return out;
}

inline uint32_t OggCRC(const std::string& page) {
  uint32_t crc = 0;
  for (unsigned char c : page) {
    crc ^= uint32_t(c) << 24;
    for (int k = 0; k < 8; ++k) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

inline void OggPage(std::string& out, const std::string& packet, uint8_t flags, uint64_t granule,
                    uint32_t seq) {
  std::string page = "OggS";
  page.push_back(0);
  page.push_back(char(flags));
  for (int i = 0; i < 8; ++i) page.push_back(char(granule >> (8 * i)));
  for (int i = 0; i < 4; ++i) page.push_back(char(0x4f525631u >> (8 * i)));  // serial
  for (int i = 0; i < 4; ++i) page.push_back(char(seq >> (8 * i)));
  page.append(4, '\0');  // CRC, filled below
  std::string lacing;
  size_t n = packet.size();
  while (n >= 255) {
    lacing.push_back(char(255));
    n -= 255;
  }
  lacing.push_back(char(n));
  page.push_back(char(lacing.size()));
  page += lacing;
  page += packet;
  uint32_t crc = OggCRC(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = char(crc >> (8 * i));
  out += page;
}

// An Ogg Opus file of stereo 10 ms packets.
inline std::string OggOpus(const std::vector<proto::RtpPacket>& packets) {
  std::string out;
  std::string head = "OpusHead";
  head += std::string("\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 11);
  OggPage(out, head, 0x02, 0, 0);
  std::string tags = "OpusTags";
  tags += std::string("\x04\x00\x00\x00test\x00\x00\x00\x00", 12);
  OggPage(out, tags, 0, 0, 1);
  uint64_t granule = 0;
  uint32_t seq = 2;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto pl = packets[i].payload();
    granule += 480;
    OggPage(out, std::string(reinterpret_cast<const char*>(pl.data()), pl.size()),
            i + 1 == packets.size() ? 0x04 : 0, granule, seq++);
  }
  return out;
}

// Runs /usr/bin/ffmpeg with args; its output (standard error) when it fails.
inline bool RunFFmpeg(const std::vector<std::string>& args, std::string* errors) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv);
  int status = c.Wait(std::chrono::seconds(120));
  *errors = c.Output();
  return status == 0;
}

struct Picture {
  int w = 0, h = 0;
  std::string rgb;  // w * h * 3 bytes
  // The share of pixels within tolerance of (r, g, b).
  double Share(int r, int g, int b, int tolerance = 40) const {
    size_t match = 0, n = rgb.size() / 3;
    for (size_t i = 0; i < n; ++i) {
      auto px = reinterpret_cast<const unsigned char*>(rgb.data() + 3 * i);
      if (std::abs(px[0] - r) <= tolerance && std::abs(px[1] - g) <= tolerance &&
          std::abs(px[2] - b) <= tolerance) {
        ++match;
      }
    }
    return n ? double(match) / double(n) : 0;
  }
};

// The first picture of an H.264 Annex B stream.
inline bool DecodePicture(const TempDir& dir, const std::string& annexb, Picture* pic,
                          std::string* errors) {
  WriteFile(dir / "video.h264", annexb);
  if (!RunFFmpeg({"-f", "h264", "-i", dir / "video.h264", "-frames:v", "1", "-f", "image2", "-c:v",
                  "ppm", dir / "last.ppm"},
                 errors)) {
    return false;
  }
  std::string ppm = ReadFile(dir / "last.ppm");
  int maxval = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &pic->w, &pic->h, &maxval, &used) != 3) {
    *errors = "not a PPM picture";
    return false;
  }
  pic->rgb = ppm.substr(size_t(used) + 1);
  return pic->rgb.size() == size_t(pic->w) * size_t(pic->h) * 3;
}

// Decoded sound: mono 48 kHz samples of an Ogg Opus file.
inline bool DecodeOpus(const TempDir& dir, const std::string& ogg, std::vector<int16_t>* samples,
                       std::string* errors) {
  WriteFile(dir / "sound.opus", ogg);
  if (!RunFFmpeg(
          {"-i", dir / "sound.opus", "-ac", "1", "-ar", "48000", "-f", "s16le", dir / "sound.raw"},
          errors)) {
    return false;
  }
  std::string raw = ReadFile(dir / "sound.raw");
  samples->resize(raw.size() / 2);
  std::memcpy(samples->data(), raw.data(), samples->size() * 2);
  return true;
}

inline double RMS(const std::vector<int16_t>& s, size_t from = 0) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
  return s.size() > from ? std::sqrt(sum / double(s.size() - from)) : 0;
}

// A tone's frequency: the median distance between rising crossings (with hysteresis, so that
// noise near zero and short gaps do not count).
inline double ToneHz(const std::vector<int16_t>& s, int rate, size_t from = 0) {
  const int kBand = 500;
  std::vector<size_t> rises;
  bool low = false;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] < -kBand) low = true;
    if (low && s[i] > kBand) {
      rises.push_back(i);
      low = false;
    }
  }
  if (rises.size() < 3) return 0;
  std::vector<size_t> gaps;
  for (size_t i = 1; i < rises.size(); ++i) gaps.push_back(rises[i] - rises[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return double(rate) / double(gaps[gaps.size() / 2]);
}

}  // namespace orvane::testing
