// The loopback capture on Windows: WASAPI in shared mode with the loopback flag on the default
// render endpoint, through COM on the capture thread (a multithreaded apartment). Everything
// acquired here is released by the device's destructor in reverse order, on the same thread.
#include <windows.h>
// Core Audio after windows.h.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include "audio/loopback.h"
#include "base/format.h"
#include "base/win/wide.h"

namespace orvane::audio {
namespace {

constexpr DWORD kLoopbackFlag = 0x00020000;         // AUDCLNT_STREAMFLAGS_LOOPBACK
constexpr DWORD kSilentFlag = 0x2;                  // AUDCLNT_BUFFERFLAGS_SILENT
constexpr REFERENCE_TIME kBufferDuration = 200000;  // 20 ms in 100 ns units
static_assert(kLoopbackFlag == AUDCLNT_STREAMFLAGS_LOOPBACK);
static_assert(kSilentFlag == AUDCLNT_BUFFERFLAGS_SILENT);

// The text of a failed COM call: the system's message, else the result code.
std::string HResultText(HRESULT hr) {
  // FormatMessageW allocates this buffer itself, so it goes back through LocalFree. When the
  // system knows no text for the code, n is 0 and the bare code is returned below.
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, DWORD(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) out = win::Narrow(std::wstring_view(text, n));
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break, which would split the longer error line.
  // "Access is denied.\r\n" becomes "access is denied (0x80070005)".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) return Format("%#x", uint32_t(hr));
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return Format("%s (%#x)", out, uint32_t(hr));
}

template <class T>
void Release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Open stores each resource in a member as soon as it has it, so the destructor can clean up after
// a failure at any step: whatever was not reached is still null or false and is skipped.
class WasapiLoopback final : public LoopbackDevice {
 public:
  ~WasapiLoopback() override {
    if (started_) client_->Stop();
    Release(capture_);
    if (format_block_) CoTaskMemFree(format_block_);
    Release(client_);
    Release(device_);
    Release(enumerator_);
    // Comes last because the interface pointers must be released while COM is still initialised on
    // this thread.
    if (com_) CoUninitialize();
  }

  Result<> Open() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE means COM was already initialised on this thread. It still counts as a success that
    // CoUninitialize must balance, whereas a failure must not be balanced, so com_ stays false
    // then.
    if (hr != S_OK && hr != S_FALSE) return Errorf("CoInitializeEx: %s", HResultText(hr));
    com_ = true;
    hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                          __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator_));
    if (FAILED(hr)) return Errorf("device enumerator: %s", HResultText(hr));
    // Loopback records from a render endpoint, so the output device is asked for here, not a
    // microphone.
    hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device_);
    if (FAILED(hr)) return Errorf("default output: %s", HResultText(hr));
    hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                           reinterpret_cast<void**>(&client_));
    if (FAILED(hr)) return Errorf("activate: %s", HResultText(hr));
    hr = client_->GetMixFormat(&format_block_);
    if (FAILED(hr)) return Errorf("mix format: %s", HResultText(hr));
    format_.channels = format_block_->nChannels;
    format_.sample_rate = int(format_block_->nSamplesPerSec);
    format_.block_align = format_block_->nBlockAlign;
    format_.bits = format_block_->wBitsPerSample;
    // Runs before Initialize, so an unsupported mix is refused before a stream is set up. The
    // format block stays allocated because Initialize needs it.
    ORV_TRY(CheckMixFormat(format_));
    // Shared mode takes the engine's own mix format unchanged, and requires the periodicity
    // argument to be 0.
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackFlag, kBufferDuration, 0,
                             format_block_, nullptr);
    if (FAILED(hr)) return Errorf("initialize: %s", HResultText(hr));
    // The capture service exists only on an initialised client, so this cannot move above
    // Initialize.
    hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_));
    if (FAILED(hr)) return Errorf("capture client: %s", HResultText(hr));
    hr = client_->Start();
    if (FAILED(hr)) return Errorf("start: %s", HResultText(hr));
    // Set only after Start succeeded, so the destructor stops only a stream that runs.
    started_ = true;
    return {};
  }

  MixFormat Format() const override { return format_; }

  Result<uint32_t> NextPacketSize() override {
    UINT32 frames = 0;
    HRESULT hr = capture_->GetNextPacketSize(&frames);
    if (FAILED(hr)) return Fail(HResultText(hr));
    return uint32_t(frames);
  }

  Result<CapturePacket> GetBuffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    // An empty buffer is reported with a success code, so it passes the FAILED check and yields a
    // packet of 0 frames.
    HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) return Fail(HResultText(hr));
    CapturePacket p;
    // Points into the device's own buffer and is valid only until ReleaseBuffer, so samples must
    // be used or copied before that call.
    p.data = data;
    p.frames = frames;
    p.silent = (flags & kSilentFlag) != 0;
    return p;
  }

  Result<> ReleaseBuffer(uint32_t frames) override {
    // WASAPI accepts either the whole frame count GetBuffer returned, or 0 to leave the packet for
    // the next read.
    HRESULT hr = capture_->ReleaseBuffer(frames);
    if (FAILED(hr)) return Fail(HResultText(hr));
    return {};
  }

 private:
  bool com_ = false;
  bool started_ = false;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* device_ = nullptr;
  IAudioClient* client_ = nullptr;
  WAVEFORMATEX* format_block_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  MixFormat format_;
};

}  // namespace

Result<std::unique_ptr<LoopbackDevice>> OpenLoopback() {
  auto device = std::make_unique<WasapiLoopback>();
  // On an error the unique_ptr destroys the half-opened device, which releases what Open had
  // acquired.
  ORV_TRY(device->Open());
  return std::unique_ptr<LoopbackDevice>(std::move(device));
}

}  // namespace orvane::audio
