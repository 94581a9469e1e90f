#include "host.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <boost/asio/post.hpp>

#include <ext/stdio_filebuf.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "log.h"
#include "windows_text.h"

namespace kavrod::host {
namespace {

namespace asio = boost::asio;
using kavro::windows_text::SystemText;
using kavro::windows_text::Utf8;
using kavro::windows_text::Wide;

// Defined in service/CMakeLists.txt, which gives the installer the same.
constexpr wchar_t kServiceName[] = L"" KAVROD_SERVICE_NAME;
constexpr wchar_t kDisplayName[] = L"" KAVROD_SERVICE_DISPLAY_NAME;
constexpr wchar_t kServiceDescription[] = L"" KAVROD_SERVICE_DESCRIPTION;
// What the service control manager is told to allow for a stop: the command
// on the line finishes, the rest is canceled, the clients are closed.
constexpr DWORD kStopWaitHintMs = 10000;
constexpr DWORD kStartWaitHintMs = 10000;
// A log larger than this at the service's start is kept as kavrod.log.1.
constexpr ULONGLONG kLogKeepBytes = 10ULL * 1024 * 1024;

// %ProgramData%\Kavro: the service's configuration and log.
std::wstring DataFolder() {
  std::wstring base;
  wchar_t *known = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK && known != nullptr)
    base = known;
  CoTaskMemFree(known);
  if (base.empty()) {
    wchar_t env[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", env, MAX_PATH);
    base = n > 0 && n < MAX_PATH ? env : L"C:\\ProgramData";
  }
  return base + L"\\Kavro";
}

std::wstring DefaultConfigFile() { return DataFolder() + L"\\kavrod.json"; }

const char *ConsoleEventName(DWORD type) {
  switch (type) {
  case CTRL_C_EVENT: return "CTRL_C_EVENT";
  case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
  case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
  case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
  case CTRL_SHUTDOWN_EVENT: return "CTRL_SHUTDOWN_EVENT";
  default: return "console event";
  }
}

const char *ServiceControlName(DWORD control) {
  return control == SERVICE_CONTROL_SHUTDOWN ? "SERVICE_CONTROL_SHUTDOWN" : "SERVICE_CONTROL_STOP";
}

// The part both sessions share: a stop request from another thread (the
// console's control thread, the service's handler) posted to the loop once
// it runs, at most once; and the end of the serve, which a close event
// waits for.
class StopGate {
public:
  // Until the returned watch goes (before io does).
  std::shared_ptr<void> Watch(asio::io_context &io,
                              std::function<void(const nlohmann::json &)> stop) {
    const std::lock_guard<std::mutex> lock(mutex_);
    io_ = &io;
    stop_ = std::move(stop);
    return std::shared_ptr<void>(nullptr, [this](void *) { Done(); });
  }

  // False when there is nothing to stop (not serving yet, or done).
  bool Request(const char *control) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (io_ == nullptr || done_) return false;
    if (requested_) return true;
    requested_ = true;
    asio::post(*io_, [stop = stop_, control] { stop({{"control", control}}); });
    return true;
  }

  void Done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    io_ = nullptr;
    cv_.notify_all();
  }

  // Waits until the serve has returned, at most timeout.
  void WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return done_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  asio::io_context *io_ = nullptr;
  std::function<void(const nlohmann::json &)> stop_;
  bool requested_ = false;
  bool done_ = false;
};

// In a console: Ctrl+C, Ctrl+Break and closing the window (or logging off,
// shutting down) take the stop path SIGTERM takes on Linux.
class ConsoleSession final : public Session {
public:
  ConsoleSession() {
    current_ = this;
    SetConsoleCtrlHandler(&ConsoleSession::Handler, TRUE);
  }
  ~ConsoleSession() override {
    SetConsoleCtrlHandler(&ConsoleSession::Handler, FALSE);
    current_ = nullptr;
  }
  std::shared_ptr<void> WatchStop(asio::io_context &io,
                                  std::function<void(const nlohmann::json &)> stop) override {
    return gate_.Watch(io, std::move(stop));
  }
  void Done() { gate_.Done(); }

private:
  static BOOL WINAPI Handler(DWORD type) {
    ConsoleSession *self = current_;
    if (self == nullptr || !self->gate_.Request(ConsoleEventName(type))) return FALSE;
    // The system ends the process once this returns from a close, log-off
    // or shutdown event: the stop finishes first (the system's own limit
    // still applies).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
      self->gate_.WaitDone(std::chrono::milliseconds(kStopWaitHintMs));
    return TRUE;
  }

  static inline ConsoleSession *current_ = nullptr;
  StopGate gate_;
};

// Under the service control manager: START_PENDING until it listens, then
// RUNNING; a stop or shutdown control gives STOP_PENDING with a checkpoint
// every second while the stop runs, then STOPPED with the exit code.
class ServiceSession final : public Session {
public:
  void SetHandle(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }
  ~ServiceSession() override {
    if (ticker_.joinable()) ticker_.join();
  }

  std::shared_ptr<void> WatchStop(asio::io_context &io,
                                  std::function<void(const nlohmann::json &)> stop) override {
    return gate_.Watch(io, std::move(stop));
  }
  void Running() override { Report(SERVICE_RUNNING, NO_ERROR, 0, 0); }
  void Stopping() override {
    Report(SERVICE_STOP_PENDING, NO_ERROR, 0, kStopWaitHintMs);
    if (ticker_.joinable()) return;
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!finished_) {
        if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; })) break;
        if (status_.dwCurrentState != SERVICE_STOP_PENDING) continue;
        ++status_.dwCheckPoint;
        SetServiceStatus(handle_, &status_);
      }
    });
  }

  void Starting() { Report(SERVICE_START_PENDING, NO_ERROR, 0, kStartWaitHintMs); }

  // The serve has returned with code: STOPPED, with a service-specific
  // error for a failure (2: the configuration).
  void Finished(int code) {
    gate_.Done();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    Report(SERVICE_STOPPED, code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR,
           static_cast<DWORD>(code), 0);
  }

  DWORD Control(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (gate_.Request(ServiceControlName(control)))
        Report(SERVICE_STOP_PENDING, NO_ERROR, 0, kStopWaitHintMs);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

private:
  void Report(DWORD state, DWORD exit_code, DWORD specific, DWORD wait_hint) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    if (state != status_.dwCurrentState) status_.dwCheckPoint = 0;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++status_.dwCheckPoint;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status_.dwWin32ExitCode = exit_code;
    status_.dwServiceSpecificExitCode = specific;
    status_.dwWaitHint = wait_hint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) status_.dwCheckPoint = 0;
    SetServiceStatus(handle_, &status_);
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  SERVICE_STATUS status_{};
  bool finished_ = false;
  std::thread ticker_;
  StopGate gate_;
};

const Serve *g_serve = nullptr;
int g_service_code = 0;

DWORD WINAPI ServiceHandler(DWORD control, DWORD, void *, void *context) {
  return static_cast<ServiceSession *>(context)->Control(control);
}

// The service's log and every message go to %ProgramData%\Kavro\kavrod.log, appended; a log over
// kLogKeepBytes is first renamed kavrod.log.1 (replacing the one before).
void LogToFile() {
  const std::wstring folder = DataFolder();
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring path = folder + L"\\kavrod.log";
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
      ((ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow) > kLogKeepBytes)
    MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  // A service has no standard handles: the log lines and the messages
  // written to std::cerr (a bad configuration) go to the file instead.
  std::FILE *file = _wfopen(path.c_str(), L"a");
  if (file == nullptr) return;
  log::SetOutput(file);
  static __gnu_cxx::stdio_filebuf<char> buffer(file, std::ios::out);
  std::cerr.rdbuf(&buffer);
}

void WINAPI ServiceMain(DWORD, wchar_t **) {
  // Until the service runs, no control is accepted: the handler has its
  // session before any can come.
  ServiceSession s;
  ServiceSession *session = &s;
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kServiceName, &ServiceHandler, session);
  if (handle == nullptr) {
    g_service_code = 1;
    return;
  }
  session->SetHandle(handle);
  session->Starting();
  LogToFile();
  int code = 1;
  try {
    code = (*g_serve)(*session);
  } catch (const std::exception &e) {
    log::Error("service failed", {{"error", e.what()}});
  }
  g_service_code = code;
  session->Finished(code);
}

int RunService(const Serve &serve) {
  g_serve = &serve;
  std::wstring name = kServiceName;
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      std::cerr << "kavrod: --service is what the service control manager runs; in a console, "
                   "run kavrod.exe without it\n";
    else
      std::cerr << "kavrod: cannot start as a service: " << SystemText(error) << "\n";
    return static_cast<int>(error);
  }
  return g_service_code;
}

// The failure of a service control call as a message; the exit code is the
// system's error code.
int Failed(const std::string &what, DWORD error) {
  std::cerr << "kavrod: " << what << ": " << SystemText(error);
  if (error == ERROR_ACCESS_DENIED) std::cerr << " (run it from an elevated, administrator prompt)";
  std::cerr << "\n";
  return static_cast<int>(error);
}

struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

int InstallService(const std::string &config_path) {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Failed("cannot find kavrod.exe's own path", GetLastError());
  std::wstring config = config_path.empty() ? DefaultConfigFile() : Wide(config_path);
  wchar_t full[MAX_PATH];
  const DWORD f = GetFullPathNameW(config.c_str(), MAX_PATH, full, nullptr);
  if (f == 0 || f >= MAX_PATH) return Failed("the configuration path", GetLastError());
  const std::wstring command =
      L"\"" + std::wstring(exe) + L"\" --service --config \"" + std::wstring(full) + L"\"";
  const ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
  if (scm.h == nullptr)
    return Failed("cannot install the service: the service control manager", GetLastError());
  // LocalSystem (no account named): it opens the serial ports and writes
  // the log under %ProgramData%\Kavro; it listens on loopback only.
  const ScHandle service{CreateServiceW(scm.h, kServiceName, kDisplayName, SERVICE_CHANGE_CONFIG,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                        SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                        nullptr, nullptr, nullptr)};
  if (service.h == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_EXISTS)
      std::cerr << "kavrod: the service kavrod is already installed; remove it first with "
                   "kavrod.exe --uninstall-service\n";
    else if (error == ERROR_SERVICE_MARKED_FOR_DELETE)
      std::cerr << "kavrod: the service kavrod is still being removed; close the programs "
                   "holding it (services.msc) and try again\n";
    else
      return Failed("cannot install the service kavrod", error);
    return static_cast<int>(error);
  }
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t *>(kServiceDescription)};
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
  std::cout << "kavrod: installed the service kavrod (automatic start, LocalSystem): "
            << Utf8(command) << "\nkavrod: start it with: net start kavrod\n";
  return 0;
}

int UninstallService() {
  const ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr)
    return Failed("cannot remove the service: the service control manager", GetLastError());
  const ScHandle service{
      OpenServiceW(scm.h, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (service.h == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      std::cerr << "kavrod: the service kavrod is not installed\n";
      return static_cast<int>(error);
    }
    return Failed("cannot remove the service kavrod", error);
  }
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    std::cout << "kavrod: stopping the service kavrod\n";
    if (status.dwCurrentState != SERVICE_STOP_PENDING &&
        !ControlService(service.h, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return Failed("cannot stop the service kavrod", GetLastError());
    // Its own wait hint, with room: the stop finishes the command on the line.
    for (int i = 0; i < 600 && QueryServiceStatus(service.h, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i)
      Sleep(100);
    if (status.dwCurrentState != SERVICE_STOPPED) {
      std::cerr << "kavrod: the service kavrod did not stop within a minute; not removed\n";
      return static_cast<int>(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
  }
  if (!DeleteService(service.h)) return Failed("cannot remove the service kavrod", GetLastError());
  std::cout << "kavrod: removed the service kavrod\n";
  return 0;
}

} // namespace

const char *Description() {
  return "kavrod: card units as a local device service. Each unit is a WebSocket service at "
         "ws://HOST:PORT/xfs4iot/v1.0/<unit>, the publisher at /xfs4iot/v1.0/. Without --config or "
         "--unit "
         "it reads %ProgramData%\\Kavro\\kavrod.json, whose units name their serial ports "
         "(\"port\": \"COM3\"). Not in the Windows build: the built-in simulated unit (@sim) and "
         "the MQTT bridge. Ctrl+C, Ctrl+Break or closing the console stops it as a service stop "
         "does.";
}

void AddOptions(CLI::App &app, HostOptions &o) {
  app.add_flag("--install-service", o.install_service,
               "register kavrod as the Windows service 'kavrod' (automatic start, LocalSystem) "
               "with this --config (default %ProgramData%\\Kavro\\kavrod.json), then exit");
  app.add_flag("--uninstall-service", o.uninstall_service,
               "stop and remove the Windows service 'kavrod', then exit");
  // What the service control manager runs; not for a console.
  app.add_flag("--service", o.run_as_service)->group("");
}

std::optional<std::string> DefaultConfigPath() {
  const std::wstring path = DefaultConfigFile();
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::cerr << "kavrod: no configuration: " << Utf8(path)
              << " does not exist. Name one with kavrod.exe --config FILE, whose \"units\" name "
                 "the serial port, e.g. {\"units\": [{\"name\": \"CardReader1\", \"port\": "
                 "\"COM3\"}]} (the built-in simulated unit is not in the Windows build)\n";
    return std::nullopt;
  }
  return Utf8(path);
}

bool StartSimulatedUnits(const Config &config, std::vector<std::shared_ptr<void>> &,
                         std::vector<std::string> &lines) {
  for (const UnitConfig &u : config.units) {
    if (u.port == kBuiltinSimPort) {
      std::cerr << "kavrod: unit " << u.name << ": the built-in simulated unit (" << kBuiltinSimPort
                << ") is not in the Windows build: name its serial port, e.g. \"port\": "
                   "\"COM3\"\n";
      return false;
    }
    lines.push_back(u.port);
  }
  return true;
}

int Run(const HostOptions &options, const std::string &config_path, const Serve &serve) {
  if (options.install_service) return InstallService(config_path);
  if (options.uninstall_service) return UninstallService();
  if (options.run_as_service) return RunService(serve);
  ConsoleSession session;
  const int code = serve(session);
  session.Done();
  return code;
}

} // namespace kavrod::host
