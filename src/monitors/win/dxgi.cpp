// The monitors of the Windows desktop through DXGI, with the indices under which FFmpeg's
// Desktop Duplication grabber finds them. The DPI functions are looked up at run time: older
// systems lack them, and then every size is what the system reports and the scale is 100 %.
#include <windows.h>
// DXGI after windows.h.
#include <dxgi.h>

#include "base/format.h"
#include "base/win/dll.h"
#include "base/win/wide.h"
#include "monitors/monitors.h"

namespace orvane::monitors {
namespace {

using SetAwarenessFn = BOOL(WINAPI*)(HANDLE);
using GetDpiFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

constexpr intptr_t kPerMonitorAwareV2 = -4;  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
constexpr int kEffectiveDPI = 0;             // MDT_EFFECTIVE_DPI

std::string UpToZero(const wchar_t* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return win::Narrow(std::wstring_view(text, n));
}

GetDpiFn DpiForMonitor() {
  static GetDpiFn fn = [] {
    // Kept loaded: the function is called for the rest of the process.
    GetDpiFn found = nullptr;
    auto shcore = win::Dll::FromSystem("shcore.dll");
    if (shcore && shcore->Resolve("GetDpiForMonitor", found)) shcore->Keep();
    return found;
  }();
  return fn;
}

int MonitorDPI(HMONITOR mon) {
  GetDpiFn fn = DpiForMonitor();
  UINT x = 0, y = 0;
  if (!fn || FAILED(fn(mon, kEffectiveDPI, &x, &y))) return 0;
  return int(x);
}

}  // namespace

void SetDPIAware() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  auto fn =
      reinterpret_cast<SetAwarenessFn>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"));
  if (fn) fn(reinterpret_cast<HANDLE>(kPerMonitorAwareV2));  // result ignored
}

Result<std::vector<Monitor>> List() {
  SetDPIAware();
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return Errorf("CreateDXGIFactory1: %#x", uint32_t(hr));

  std::vector<OutputInfo> outputs;
  IDXGIAdapter* adapter = nullptr;
  // Any failure ends an enumeration, not only DXGI_ERROR_NOT_FOUND.
  for (UINT a = 0; factory->EnumAdapters(a, &adapter) == S_OK; ++a) {
    DXGI_ADAPTER_DESC desc{};
    adapter->GetDesc(&desc);
    std::string gpu = UpToZero(desc.Description, 128);
    IDXGIOutput* output = nullptr;
    for (UINT o = 0; adapter->EnumOutputs(o, &output) == S_OK; ++o) {
      DXGI_OUTPUT_DESC od{};
      HRESULT got = output->GetDesc(&od);
      output->Release();
      if (FAILED(got)) continue;
      OutputInfo info;
      info.name = UpToZero(od.DeviceName, 32);
      info.gpu = gpu;
      info.adapter = int(a);
      info.output = int(o);
      info.left = od.DesktopCoordinates.left;
      info.top = od.DesktopCoordinates.top;
      info.right = od.DesktopCoordinates.right;
      info.bottom = od.DesktopCoordinates.bottom;
      info.attached = od.AttachedToDesktop != FALSE;
      if (info.attached) info.dpi = MonitorDPI(od.Monitor);
      outputs.push_back(info);
    }
    adapter->Release();
  }
  factory->Release();
  return FromOutputs(outputs);
}

}  // namespace orvane::monitors
