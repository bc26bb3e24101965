// Child processes on Windows: CreateProcessW without a console window, inheriting exactly its
// three standard handles (an explicit handle list, so that a process started at the same time
// on another thread cannot inherit our pipe ends and keep them open), created suspended and put
// into a job object that kills it when the host closes the job, also when the host dies.
#include "base/process.h"

#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "base/win/wide.h"
#include "capture/process.h"

namespace orvane::capture {
namespace {

// These checks tie the plain numbers in capture/process.h to the Windows constants; a mismatch
// stops the build.
static_assert(kCreateNoWindow == CREATE_NO_WINDOW);
static_assert(kWindowsCreationFlags ==
              (CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED));

// Turns a Windows error code into text that fits inside a longer message: trailing line breaks and
// full stops are dropped and a leading capital is lowered, so "Access is denied.\r\n" becomes
// "access is denied". A code without a system text gives "error" and its number.
std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) out = win::Narrow(std::wstring_view(text, n));
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) return Format("error %d", int(code));
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return out;
}

// Owns the process, the job and our pipe ends; stdin_ and stderr_ are null when no pipe was asked
// for. mu_ guards stdin_, stdin_closing_ and writers_, while the other handles stay the same until
// the destructor and are used without it.
class WinProcess final : public Process {
 public:
  WinProcess(HANDLE process, HANDLE job, HANDLE stdin_w, HANDLE stderr_r)
      : process_(process), job_(job), stdin_(stdin_w), stderr_(stderr_r) {}

  ~WinProcess() override {
    // Kill has to come before Wait, which has no time limit and would otherwise last as long as
    // the child runs.
    Kill();
    Wait();
    CloseStdin();
    if (stderr_) CloseHandle(stderr_);
    CloseHandle(process_);
    if (job_) CloseHandle(job_);
  }

  // The write itself runs without mu_, because WriteFile can block for as long as the child does
  // not read. writers_ keeps the handle open meanwhile: CloseStdin leaves it alone while the count
  // is above 0, and the last writer to finish closes it.
  Result<> WriteStdin(std::span<const uint8_t> data) override {
    HANDLE h;
    {
      std::lock_guard lock(mu_);
      if (!stdin_ || stdin_closing_) return Fail("write stdin: pipe closed");
      ++writers_;
      h = stdin_;
    }
    DWORD err = 0;
    size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      // Pieces of at most 1 MiB keep the length within a DWORD; 2.5 MiB takes at least three
      // writes.
      DWORD chunk = DWORD(std::min<size_t>(data.size() - done, 1 << 20));
      if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
        err = GetLastError();
        break;
      }
      done += n;
    }
    {
      std::lock_guard lock(mu_);
      if (--writers_ == 0 && stdin_closing_ && stdin_) {
        CloseHandle(stdin_);
        stdin_ = nullptr;
      }
    }
    // Both codes mean that the reading end is gone, so they share one message.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) return Fail("write stdin: broken pipe");
    if (err != 0) return Errorf("write stdin: %s", SystemMessage(err));
    return {};
  }

  // Does not wait for a write in progress: it sets the flag, which refuses new writes, and leaves
  // the closing to the last writer.
  void CloseStdin() override {
    std::lock_guard lock(mu_);
    stdin_closing_ = true;
    if (writers_ == 0 && stdin_) {
      CloseHandle(stdin_);
      stdin_ = nullptr;
    }
  }

  size_t ReadStderr(char* buf, size_t size) override {
    if (!stderr_) return 0;
    DWORD n = 0;
    // ReadFile fails with a broken pipe once every write end is closed, so a failed read is
    // reported as the end of the output.
    if (!ReadFile(stderr_, buf, DWORD(size), &n, nullptr)) return 0;
    return n;
  }

  // The process handle keeps the process object alive, so this never hits another process.
  void Kill() override { TerminateProcess(process_, 1); }

  int Wait() override {
    WaitForSingleObject(process_, INFINITE);
    return ExitCode();
  }

  std::optional<int> WaitFor(std::chrono::milliseconds timeout) override {
    if (WaitForSingleObject(process_, DWORD(timeout.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    return ExitCode();
  }

 private:
  // Called after a wait, since Windows reports STILL_ACTIVE for a process that has not exited. A
  // child ended by Kill gives 1, the code passed to TerminateProcess.
  int ExitCode() {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return int(code);
  }

  const HANDLE process_;
  // Null when the job could not be set up.
  const HANDLE job_;
  std::mutex mu_;
  HANDLE stdin_;
  bool stdin_closing_ = false;
  int writers_ = 0;
  const HANDLE stderr_;
};

// Returns nullptr on failure instead of INVALID_HANDLE_VALUE, so that CloseAll and the null checks
// can treat it like the pipe handles.
HANDLE OpenNull(DWORD access, SECURITY_ATTRIBUTES* sa) {
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, sa, OPEN_EXISTING, 0,
                         nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void CloseAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles) {
    if (h) CloseHandle(h);
  }
}

}  // namespace

// Opens the child's three standard handles, starts it suspended, places it in the job and then
// lets it run. Each failure path closes the handles opened so far; on success our pipe ends, the
// process and the job pass to the WinProcess.
Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("no program");
  const std::string& program = spec.argv[0];
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};

  // The child's ends are inheritable, ours are not.
  HANDLE child_in = nullptr, in_w = nullptr, child_out = nullptr, child_err = nullptr,
         err_r = nullptr;
  bool ok = true;
  if (spec.pipe_stdin) {
    ok = CreatePipe(&child_in, &in_w, &sa, 0) && SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  } else {
    ok = (child_in = OpenNull(GENERIC_READ, &sa)) != nullptr;
  }
  ok = ok && (child_out = OpenNull(GENERIC_WRITE, &sa)) != nullptr;
  if (ok && spec.pipe_stderr) {
    ok = CreatePipe(&err_r, &child_err, &sa, 0) &&
         SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  } else if (ok) {
    ok = (child_err = OpenNull(GENERIC_WRITE, &sa)) != nullptr;
  }
  if (!ok) {
    DWORD e = GetLastError();
    CloseAll({child_in, in_w, child_out, child_err, err_r});
    return Errorf("%q: pipe: %s", program, SystemMessage(e));
  }

  // The attribute list refers to this array and does not copy it, so the array must live until the
  // list is deleted.
  HANDLE inherit[3] = {child_in, child_out, child_err};
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    DWORD e = GetLastError();
    CloseAll({child_in, in_w, child_out, child_err, err_r});
    return Errorf("%q: %s", program, SystemMessage(e));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = attrs;
  std::wstring line = win::Wide(process::WindowsCommandLine(spec.argv));
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify the command line in place, hence the writable buffer of line.
  BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, kWindowsCreationFlags,
                                nullptr, nullptr, &si.StartupInfo, &pi);
  // Read before the cleanup below, which could replace the last error.
  DWORD create_error = created ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // Our copies of the child's ends have to go: while we held the write end of the error pipe,
  // ReadStderr would not see its end after the child exits.
  CloseAll({child_in, child_out, child_err});
  if (!created) {
    CloseAll({in_w, err_r});
    return Errorf("%q: %s", program, SystemMessage(create_error));
  }

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, pi.hProcess)) {
      // Without the job the process still runs and is killed by Stop; only a crash of the host
      // would leave it behind.
      CloseHandle(job);
      job = nullptr;
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return std::unique_ptr<Process>(new WinProcess(pi.hProcess, job, in_w, err_r));
}

}  // namespace orvane::capture
